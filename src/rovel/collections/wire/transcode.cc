/*
 * Converts records between interned ids and inline names in one pass over the encoded bytes,
 * without building a tree. NodeCopier walks a value and copies what does not depend on the key
 * form; Inliner and Transcoder derive from it and rewrite the names in their own direction. A
 * failed read stays recorded in the cursor's ok, so several reads can share one check. The walk
 * may leave partial output behind on failure, and the record-level functions cut dst back or build
 * in a separate buffer. Source hot tables are skipped, because their offsets no longer fit once
 * keys change length.
 */
#include "rovel/collections/wire/transcode.h"

#include <optional>

#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/internal/decoder.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire {

using internal::AppendBytes;
using internal::AppendUvarint;
using internal::Cursor;

namespace internal {

// Writes n over five bytes that must already exist at `at`. The first four keep their continuation
// bit even when the rest is zero, so the width never depends on n: 300 becomes AC 82 80 80 00.
// Values up to 35 bits fit.
void PatchUvarint5(std::string& dst, size_t at, uint64_t n) {
  dst[at] = static_cast<char>((n & 0x7F) | 0x80);
  dst[at + 1] = static_cast<char>(((n >> 7) & 0x7F) | 0x80);
  dst[at + 2] = static_cast<char>(((n >> 14) & 0x7F) | 0x80);
  dst[at + 3] = static_cast<char>(((n >> 21) & 0x7F) | 0x80);
  dst[at + 4] = static_cast<char>((n >> 28) & 0x7F);
}

}  // namespace internal

namespace {

// Each entry is two varints. The loop also ends when a read fails, so a huge count in a short
// record stops at the end of the bytes; the caller sees the failure in c.ok.
void SkipHot(Cursor& c) {
  const uint64_t hot = c.uvarint();
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    c.uvarint();
    c.uvarint();
  }
}

// Copies the bytes the cursor passed since `start`.
void CopyFrom(const Cursor& c, size_t start, std::string& out) {
  out.append(c.b.substr(start, c.pos - start));
}

// What a direction does with a tag the shared walk leaves to it.
enum class Keyed { kCopy, kDone, kFail };

// The node walk both directions share: scalars and operators are copied as they
// stand, lists, records and the fixed-arity forms are rebuilt around their
// children; `Self` handles the keyed tags (references, calls, selections, sealed
// values) through keyed() and the keys of nested record bodies through bodyKey().
// Recursion is bounded by the nesting limit.
template <typename Self>
struct NodeCopier {
  // The copier owns its cursor by value. A caller that starts it from another cursor must go on
  // reading through this one, since the original does not move.
  Cursor c;
  std::string* out;

  static Keyed done(bool ok) { return ok ? Keyed::kDone : Keyed::kFail; }

  // Here d is the depth of the children themselves. Nothing is reserved for n, which comes from
  // the input: every child needs at least a tag byte, so a count larger than the data fails at the
  // first missing child.
  bool kids(uint64_t n, int d) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!node(d)) return false;
    }
    return true;
  }

  // A nested record body whose values stand at `depth`; its hot table is dropped.
  bool adBody(int depth) {
    // Checked here as well as in node(), because an empty body never calls node() and would
    // otherwise pass one level too deep.
    if (depth > kMaxDepth) return false;
    SkipHot(c);
    const uint64_t n = c.uvarint();
    if (!c.ok) return false;
    out->push_back(0);
    AppendUvarint(*out, n);
    for (uint64_t i = 0; i < n; ++i) {
      if (!static_cast<Self*>(this)->bodyKey() || !node(depth)) return false;
    }
    return true;
  }

  bool node(int depth) {
    if (depth > kMaxDepth) return false;
    // Taken before the tag is read, so the copy at the end of the function includes the tag along
    // with its payload.
    const size_t start = c.pos;
    const uint8_t tag = c.byteAt();
    if (!c.ok) return false;
    const int d = depth + 1;
    switch (tag) {
      case TagUndefined:
      case TagError:
      case TagFalse:
      case TagTrue:
        break;
      case TagInt:
        c.uvarint();
        break;
      case TagReal:
        c.skip(8);
        break;
      case TagString:
        c.readNameBytes();
        break;
      case TagBinOp:
      case TagUnOp:
        c.byteAt();
        if (!c.ok) return false;
        // Only the tag and the operator byte are copied here. The operands follow them in the
        // source and go through the walk, since they may hold names to rewrite.
        CopyFrom(c, start, *out);
        return kids(tag == TagBinOp ? 2 : 1, d);
      case TagBinOpText:
      case TagUnOpText:
        c.readNameBytes();
        if (!c.ok) return false;
        CopyFrom(c, start, *out);
        return kids(tag == TagBinOpText ? 2 : 1, d);
      case TagList: {
        const uint64_t n = c.uvarint();
        if (!c.ok) return false;
        out->push_back(static_cast<char>(tag));
        AppendUvarint(*out, n);
        return kids(n, d);
      }
      case TagRecord:
        out->push_back(static_cast<char>(tag));
        return adBody(d);
      case TagCond:
        out->push_back(static_cast<char>(tag));
        return kids(3, d);
      case TagElvis:
      case TagSubscript:
        out->push_back(static_cast<char>(tag));
        return kids(2, d);
      case TagParen:
        out->push_back(static_cast<char>(tag));
        return kids(1, d);
      default:
        // On kCopy the handler has only moved the cursor and the code below copies the bytes it
        // passed. On kDone it has already written its own output, so copying again would duplicate
        // the value.
        switch (static_cast<Self*>(this)->keyed(tag, d)) {
          case Keyed::kDone:
            return true;
          case Keyed::kFail:
            return false;
          case Keyed::kCopy:
            break;
        }
        break;
    }
    // One check covers the payload reads of every tag that reaches this point, and it comes before
    // the copy so that a truncated value is not appended.
    if (!c.ok) return false;
    CopyFrom(c, start, *out);
    return true;
  }
};

// Interned to inline.
struct Inliner : NodeCopier<Inliner> {
  const Resolver* resolve;

  // The id is usually read in the argument, so c.ok is tested first and an id from a failed read
  // never reaches the resolver. A missing resolver fails only here, which lets values without ids
  // pass.
  bool name(uint32_t id) {
    if (!c.ok || resolve == nullptr || !*resolve) return false;
    auto [n, found] = (*resolve)(id);
    if (!found) return false;
    AppendBytes(*out, n);
    return true;
  }

  Keyed keyed(uint8_t tag, int d) {
    switch (tag) {
      case TagAttrRefName:
        c.byteAt();
        c.readNameBytes();
        return Keyed::kCopy;
      // Both parts of a sealed value are passed over and copied as stored, so names inside it stay
      // as they are. AppendSubsetInlineFromInterned deals with a sealed attribute value itself
      // before this walk would see it.
      case TagSealed:
        c.readNameBytes();
        c.readNameBytes();
        return Keyed::kCopy;
      case TagAttrRefID: {
        const uint8_t scope = c.byteAt();
        const uint32_t id = c.id32();
        out->push_back(static_cast<char>(TagAttrRefName));
        out->push_back(static_cast<char>(scope));
        return done(name(id));
      }
      case TagCallID:
      case TagCallName: {
        uint32_t id = 0;
        std::string_view text;
        if (tag == TagCallID) {
          id = c.id32();
        } else {
          text = c.readNameBytes();
        }
        const uint64_t n = c.uvarint();
        if (!c.ok) return Keyed::kFail;
        out->push_back(static_cast<char>(TagCallName));
        if (tag == TagCallID) {
          if (!name(id)) return Keyed::kFail;
        } else {
          AppendBytes(*out, text);
        }
        AppendUvarint(*out, n);
        return done(kids(n, d));
      }
      case TagSelectID:
      case TagSelectName: {
        out->push_back(static_cast<char>(TagSelectName));
        // The operand is stored ahead of the selected name, so it is walked first; only then does
        // the cursor stand at the id or the text.
        if (!node(d)) return Keyed::kFail;
        if (tag == TagSelectID) return done(name(c.id32()));
        const std::string_view text = c.readNameBytes();
        if (!c.ok) return Keyed::kFail;
        AppendBytes(*out, text);
        return Keyed::kDone;
      }
      default:
        return Keyed::kFail;
    }
  }

  // A nested record body's key, rewritten.
  bool bodyKey() { return name(c.id32()); }
};

// Inline to interned.
struct Transcoder : NodeCopier<Transcoder> {
  NameInterner* interner;

  // A name the interner refuses is recorded in the cursor like a bad read, so the rest of the walk
  // fails too. Names interned before a later failure are not taken back, even though the output
  // is.
  bool nameID(std::string_view name) {
    if (!c.ok) return false;
    auto [id, ok] = interner->InternName(name);
    if (!ok) {
      c.ok = false;
      return false;
    }
    AppendUvarint(*out, id);
    return true;
  }

  Keyed keyed(uint8_t tag, int d) {
    switch (tag) {
      case TagAttrRefName: {
        const uint8_t scope = c.byteAt();
        const std::string_view name = c.readNameBytes();
        out->push_back(static_cast<char>(TagAttrRefID));
        out->push_back(static_cast<char>(scope));
        return done(nameID(name));
      }
      case TagCallName: {
        const std::string_view name = c.readNameBytes();
        const uint64_t n = c.uvarint();
        out->push_back(static_cast<char>(TagCallID));
        // nameID tests c.ok before interning, which also covers the two reads above: a call cut
        // off in its name or count adds nothing to the interner.
        if (!nameID(name)) return Keyed::kFail;
        AppendUvarint(*out, n);
        return done(kids(n, d));
      }
      case TagSelectName: {
        out->push_back(static_cast<char>(TagSelectID));
        if (!node(d)) return Keyed::kFail;
        return done(nameID(c.readNameBytes()));
      }
      default:  // id forms, sealed values and unknown tags
        return Keyed::kFail;
    }
  }

  bool bodyKey() { return nameID(c.readNameBytes()); }
};

// A sealed value's plaintext in inline form: rewritten when it is an interned-form
// node, copied when it reads only as an inline-form node.
bool AppendSealedPlainInline(std::string& out, std::string_view plain, const Resolver* resolve) {
  // The interned reading is tried first and must use up the whole plaintext; trailing bytes count
  // as a failure. Its partial output is then cut off before the decoder checks whether the bytes
  // are a valid inline-form node.
  const size_t mark = out.size();
  Inliner in{{Cursor{plain, 0, true, false}, &out}, resolve};
  if (in.node(0) && in.c.ok && in.c.pos == plain.size()) return true;
  out.resize(mark);
  internal::Decoder dec{};
  dec.resolve = resolve;
  bool inlineForm = false;
  auto r = dec.ReadSealedPlain(plain, 0, &inlineForm);
  if (!r || !inlineForm) return false;
  out.append(plain);
  return true;
}

// Opens the value, converts the plaintext in scratch.plainBuf and seals it again. Nothing is
// appended to dst until sealing has succeeded, so a failure leaves dst as it was on entry.
base::Status ResealInline(std::string& dst, std::string_view node, const Resolver* resolve,
                          const Sealer& sealer, SubsetScratch& scratch) {
  std::optional<std::string> plain = OpenEncryptedNode(node, &sealer);
  if (!plain) return std::unexpected(ErrCarriedUnopened);
  scratch.plainBuf.clear();
  const bool converted = AppendSealedPlainInline(scratch.plainBuf, *plain, resolve);
  // Both plaintext buffers are wiped before any result is examined, so the error returns below
  // pass through the wipes as well. An early return placed above them would leave plaintext
  // behind.
  WipeString(*plain);
  // Stays empty when the conversion failed, because Seal is then not called. The test of converted
  // must therefore come before sealed is read.
  std::optional<base::Result<SealedParts>> sealed;
  if (converted) sealed = sealer.Seal(scratch.plainBuf);
  WipeString(scratch.plainBuf);
  if (!converted) return std::unexpected(ErrCarriedUnparsed);
  if (!*sealed) {
    const base::Error& cause = sealed->error();
    return std::unexpected(base::Error::WithCauses(
        ErrSealFailed.message() + ": re-sealing a carried value: " + cause.message(),
        {ErrSealFailed, cause}));
  }
  dst.push_back(static_cast<char>(TagSealed));
  AppendBytes(dst, (*sealed)->a);
  AppendBytes(dst, (*sealed)->b);
  return {};
}

}  // namespace

namespace internal {

// Returns how many values were resealed, not how many were written. With reseal set, a sealed
// value that cannot be opened fails the call; without it, that attribute is left out and an opened
// one is written in the clear.
base::Result<int64_t> AppendSubsetInlineFromInterned(std::string& dst, std::string_view src,
                                                     const Resolver* resolve, KeepFn keep,
                                                     const Sealer* sealer, bool reseal,
                                                     SubsetScratch& scratch) {
  Cursor c;
  uint8_t flags = 0;
  // BodyStartIn has to run before the tests of flags and c.inlineKeys, since it fills both in; the
  // order of the conditions matters.
  if (resolve == nullptr || !*resolve || !BodyStartIn(src, c, &flags) ||
      (flags & FlagStandalone) || c.inlineKeys) {
    return std::unexpected(ErrInternedToInline);
  }
  const size_t mark = dst.size();
  auto stop = [&](base::Error err) -> base::Result<int64_t> {
    dst.resize(mark);
    return std::unexpected(std::move(err));
  };
  SkipHot(c);
  const uint64_t n = c.uvarint();
  if (!c.ok) return stop(ErrInternedToInline);
  dst.append({static_cast<char>(kMagic), static_cast<char>(kVersion),
              static_cast<char>(FlagInlineNames), 0});
  const size_t countAt = dst.size();
  // The number of entries is known only after filtering, so five bytes are held here and patched
  // at the end. If three entries are read and one is left out, they become 82 80 80 80 00.
  dst.append(kCountPlaceholder);
  int64_t written = 0;
  int64_t resealed = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t id = c.id32();
    const size_t start = c.pos;
    // The skip finds where the value ends and fails on a damaged one before keep is shown the
    // node. Rejected attributes are checked this way too.
    SkipNode(c, 0);
    if (!c.ok) return stop(ErrInternedToInline);
    const std::string_view node = src.substr(start, c.pos - start);
    auto [name, found] = (*resolve)(id);
    if (!found) return stop(ErrInternedToInline);
    // The name is copied because resolve may be called again while the value is rewritten, and the
    // name is still needed afterwards for the error text.
    scratch.nameBuf.assign(name);
    if (keep && !keep(scratch.nameBuf, node)) continue;
    if (!IsEncryptedNode(node)) {
      AppendBytes(dst, scratch.nameBuf);
      Inliner in{{Cursor{node, 0, true, false}, &dst}, resolve};
      if (!in.node(0)) return stop(ErrInternedToInline);
    } else if (reseal) {
      // The key may be written before the value is known to convert, because every failure on this
      // path goes through stop(), which removes it.
      AppendBytes(dst, scratch.nameBuf);
      if (sealer == nullptr) return stop(ErrCarriedUnopened);
      auto st = ResealInline(dst, node, resolve, *sealer, scratch);
      if (!st) return stop(base::Error::Wrap("attribute " + scratch.nameBuf, st.error()));
      ++resealed;
    } else {
      std::optional<std::string> plain = OpenEncryptedNode(node, sealer);
      // This attribute is dropped without failing the call, so the test must come before the key
      // is appended; otherwise a key without a value would stay in the output.
      if (!plain) continue;
      AppendBytes(dst, scratch.nameBuf);
      const bool ok = AppendSealedPlainInline(dst, *plain, resolve);
      WipeString(*plain);
      if (!ok) return stop(ErrInternedToInline);
    }
    ++written;
  }
  PatchUvarint5(dst, countAt, static_cast<uint64_t>(written));
  return resealed;
}

}  // namespace internal

// Converts the whole record with sealed values copied as bytes. No entry is left out, so the
// source count can be written at once without a placeholder, and the delta flag is the only source
// flag carried over.
bool AppendInlineFromInternedUnopened(std::string& dst, std::string_view src,
                                      const Resolver* resolve) {
  Cursor c;
  uint8_t flags = 0;
  if (resolve == nullptr || !*resolve || !internal::BodyStartIn(src, c, &flags) ||
      (flags & FlagStandalone) || c.inlineKeys) {
    return false;
  }
  SkipHot(c);
  const uint64_t n = c.uvarint();
  if (!c.ok) return false;
  const size_t mark = dst.size();
  dst.append({static_cast<char>(kMagic), static_cast<char>(kVersion),
              static_cast<char>((flags & FlagDelta) | FlagInlineNames), 0});
  AppendUvarint(dst, n);
  Inliner in{{c, &dst}, resolve};
  for (uint64_t i = 0; i < n; ++i) {
    // The id is read through in.c, the copier's own cursor, which node() then moves on to the next
    // key. Reading through c would return the first id each time.
    if (!in.name(in.c.id32()) || !in.node(0)) {
      dst.resize(mark);
      return false;
    }
  }
  return true;
}

ResealResult AppendAdInlineFromInternedResealedErr(std::string& dst, std::string_view src,
                                                   const Resolver* resolve, KeepFn keep,
                                                   SubsetScratch& scratch, const Sealer* sealer) {
  ResealResult res;
  Cursor c;
  if (!internal::BodyStartIn(src, c)) {
    res.err = std::unexpected(Malformed("unreadable ad header"));
    return res;
  }
  if (c.inlineKeys) {
    res.err = std::unexpected(Malformed("src is an inline-names ad, not an interned one"));
    return res;
  }
  // A missing sealer is refused up front, even for a record that holds no sealed value, so the
  // outcome does not depend on the contents.
  if (sealer == nullptr) {
    res.err = std::unexpected(base::Error::WithCauses(
        ErrSealFailed.message() + ": no sealer to re-seal with", {ErrSealFailed}));
    return res;
  }
  // The count of values resealed before a failure is not kept by the shared body,
  // which leaves dst as it was; a failed call reports 0.
  auto r = internal::AppendSubsetInlineFromInterned(dst, src, resolve, keep, sealer, true, scratch);
  if (!r) {
    res.err = std::unexpected(r.error());
  } else {
    res.resealed = *r;
  }
  return res;
}

namespace {

// Checks the header of an inline source and leaves c at its attribute count.
bool InlineSource(std::string_view src, Cursor& c, uint64_t* n) {
  uint8_t flags = 0;
  if (!internal::BodyStartIn(src, c, &flags) || (flags & FlagStandalone) || !c.inlineKeys) {
    return false;
  }
  SkipHot(c);
  *n = c.uvarint();
  // The count has been read by now, so on success c stands at the key of the first entry. When the
  // result is false, n must not be used.
  return c.ok;
}

}  // namespace

// The output has flags 0 and an empty hot table, so a delta source loses that mark. One sealed
// value anywhere makes the whole call fail, because Transcoder has no inline-to-interned form for
// it.
bool AppendInternedFromInlineWith(std::string& dst, std::string_view src, NameInterner& interner) {
  Cursor c;
  uint64_t n = 0;
  if (!InlineSource(src, c, &n)) return false;
  const size_t mark = dst.size();
  dst.append({static_cast<char>(kMagic), static_cast<char>(kVersion), 0, 0});
  AppendUvarint(dst, n);
  Transcoder t{{c, &dst}, &interner};
  for (uint64_t i = 0; i < n; ++i) {
    if (!t.nameID(t.c.readNameBytes()) || !t.node(0)) {
      dst.resize(mark);
      return false;
    }
  }
  return true;
}

bool AppendInternedFromInline(std::string& dst, std::string_view src, InternTable& table,
                              const HotIDSet* hot) {
  if (hot == nullptr || hot->empty()) return AppendInternedFromInlineWith(dst, src, table);
  Cursor c;
  uint64_t n = 0;
  if (!InlineSource(src, c, &n)) return false;
  // The hot table precedes the body but holds offsets into it, so the body is built separately
  // first. This also keeps dst untouched until everything has succeeded, and no rollback is
  // needed.
  std::string body = getScratch();
  std::vector<hotPair> pairs;
  Transcoder t{{c, &body}, &table};
  bool ok = true;
  for (uint64_t i = 0; i < n && ok; ++i) {
    const std::string_view name = t.c.readNameBytes();
    if (!t.c.ok) {
      ok = false;
      break;
    }
    const uint32_t id = table.InternBytes(name);
    AppendUvarint(body, id);
    // The offset points at the value, just past the id, counted from the start of the body. A
    // first entry whose id takes one byte gets offset 1.
    const size_t off = body.size();
    // hotPair stores the offset in 32 bits; a larger one would be cut short by the cast below and
    // point to the wrong value.
    if (off > UINT32_MAX) {
      ok = false;
      break;
    }
    ok = t.node(0);
    if (ok && hot->contains(id)) pairs.push_back({id, static_cast<uint32_t>(off)});
  }
  if (ok) {
    // The exact size of the record, so dst grows at most once. With one pair (id 5, offset 1), one
    // attribute and a body of 3 bytes it is 3 + 1 + 1 + 3, plus 2 for the pair, which makes 10.
    size_t size = 3 + internal::UvarintLen(pairs.size()) + internal::UvarintLen(n) + body.size();
    for (const hotPair& p : pairs) size += internal::UvarintLen(p.id) + internal::UvarintLen(p.off);
    dst.reserve(dst.size() + size);
    dst.append({static_cast<char>(kMagic), static_cast<char>(kVersion), 0});
    AppendUvarint(dst, pairs.size());
    for (const hotPair& p : pairs) {
      AppendUvarint(dst, p.id);
      AppendUvarint(dst, p.off);
    }
    AppendUvarint(dst, n);
    dst.append(body);
  }
  // The loop leaves by break or by its condition, never by return, so the buffer is handed back on
  // failure too. The copier still points at body and must not be used after this.
  putScratch(std::move(body));
  return ok;
}

}  // namespace rovel::wire
