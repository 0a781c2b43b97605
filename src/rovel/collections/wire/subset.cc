/*
 * Builds new inline-name records by copying byte ranges of existing ones, without decoding values
 * into trees. The readers check a source header, step over or load its hot table and then walk the
 * entries, each a key followed by a value node. Output starts with a header, an empty hot table
 * and a count placeholder that is patched once the number of written entries is known. The subset
 * functions choose entries through callbacks and may open sealed values, while the merge functions
 * lay updates over a base. The loops here cut dst back to its earlier length when an entry cannot
 * be read.
 */
#include "rovel/collections/wire/subset.h"

#include <algorithm>
#include <optional>

#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire {

using internal::Cursor;

namespace {

void SkipHot(Cursor& c) {
  const uint64_t hot = c.uvarint();
  // Testing c.ok on each turn ends the loop at the first failed read, however large the count
  // claims to be. Callers check c.ok afterwards.
  for (uint64_t i = 0; i < hot && c.ok; ++i) {
    c.uvarint();
    c.uvarint();
  }
}

// One inline entry: its key bytes, the name, the value node and the whole entry.
struct Entry {
  // All four are views into the source, so they last as long as its bytes. For the entry 01 61 04
  // 02, key is 01 61, name is 61, node is 04 02 and whole is all four bytes.
  std::string_view key;
  std::string_view name;
  std::string_view node;
  std::string_view whole;
};

bool ReadEntry(Cursor& c, Entry* e) {
  const size_t start = c.pos;
  e->name = c.readNameBytes();
  const size_t nodeStart = c.pos;
  internal::SkipNode(c, 0);
  // Must come before the substr calls, because positions are meaningless after a failed read.
  if (!c.ok) return false;
  e->key = c.b.substr(start, nodeStart - start);
  e->node = c.b.substr(nodeStart, c.pos - nodeStart);
  e->whole = c.b.substr(start, c.pos - start);
  return true;
}

// An inline-names source, checked and positioned at its hot table.
bool InlineStart(std::string_view src, Cursor& c) {
  return internal::BodyStartIn(src, c) && c.inlineKeys;
}

// The output header and count placeholder; returns where the count stands.
size_t BeginOut(std::string& dst) {
  // The last 0 is an empty hot table: source offsets would no longer fit once entries are dropped,
  // moved or resized.
  dst.append({static_cast<char>(kMagic), static_cast<char>(kVersion),
              static_cast<char>(FlagInlineNames), 0});
  const size_t at = dst.size();
  dst.append(internal::kCountPlaceholder);
  return at;
}

// Writes an entry of a subset: unchanged, or with a sealed value replaced by its
// plaintext; a sealed value that does not open is left out. True when written.
bool WriteEntry(std::string& dst, const Entry& e, const Sealer* sealer) {
  if (!IsEncryptedNode(e.node)) {
    dst.append(e.whole);
    return true;
  }
  std::optional<std::string> plain = OpenEncryptedNode(e.node, sealer);
  if (!plain) return false;
  // The key is copied apart from the value because the opened node replaces the sealed one and may
  // differ in length.
  dst.append(e.key);
  dst.append(*plain);
  // Wiping has to follow the append, and it clears the temporary copy of the plaintext before it
  // is released.
  WipeString(*plain);
  return true;
}

bool Copied(const SubsetScratch& s, int64_t off) {
  return std::find(s.copied.begin(), s.copied.end(), off) != s.copied.end();
}

// Reads the inline hot table into scratch.hot as (hash, offset) pairs.
bool ReadHot(Cursor& c, SubsetScratch& s) {
  s.hot.clear();
  const uint64_t n = c.uvarint();
  for (uint64_t i = 0; i < n && c.ok; ++i) {
    const uint32_t h = c.id32();
    const uint32_t off = c.id32();
    if (c.ok) {
      // Both halves are stored or neither, so the vector keeps an even length, with offsets at the
      // odd indexes.
      s.hot.push_back(h);
      s.hot.push_back(off);
    }
  }
  return c.ok;
}

// The entry at body offset `off`.
bool EntryAt(std::string_view src, size_t bodyStart, uint32_t off, Entry* e) {
  // Comparing against the remaining length avoids an overflowing sum; bodyStart must not exceed
  // src.size().
  if (off > src.size() - bodyStart) return false;
  Cursor c{src, bodyStart + off, true, true};
  return ReadEntry(c, e);
}

}  // namespace

namespace {

bool subsetInline(std::string& dst, std::string_view src, KeepFn keep, const Sealer* sealer, bool stored) {
  Cursor c;
  if (!InlineStart(src, c)) return false;
  SkipHot(c);
  const uint64_t n = c.uvarint();
  if (!c.ok) return false;
  // Taken after the header checks, so an earlier return has not touched dst and needs no rollback.
  const size_t mark = dst.size();
  const size_t countAt = BeginOut(dst);
  uint64_t written = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Entry e;
    if (!ReadEntry(c, &e)) {
      dst.resize(mark);
      return false;
    }
    if (keep && !keep(e.name, e.node)) continue;
    // Stored mode copies sealed values as they are, without trying to open them.
    if (stored) {
      dst.append(e.whole);
      ++written;
    } else if (WriteEntry(dst, e, sealer)) {
      ++written;
    }
  }
  internal::PatchUvarint5(dst, countAt, written);
  return true;
}

}  // namespace

bool AppendAdSubsetInline(std::string& dst, std::string_view src, KeepFn keep, const Sealer* sealer) {
  return subsetInline(dst, src, keep, sealer, false);
}

bool AppendAdSubsetInlineStored(std::string& dst, std::string_view src, KeepFn keep) {
  return subsetInline(dst, src, keep, nullptr, true);
}

bool AppendAdSubsetInlineHotFirst(std::string& dst, std::string_view src, KeepFn keep,
                                  int64_t wanted, SubsetScratch& scratch, const Sealer* sealer) {
  // Without a positive target there is no way to tell that the hot entries suffice, so the plain
  // walk in body order is used.
  if (wanted < 1) return AppendAdSubsetInline(dst, src, keep, sealer);
  Cursor c;
  if (!InlineStart(src, c) || !ReadHot(c, scratch)) return false;
  const uint64_t n = c.uvarint();
  if (!c.ok) return false;
  const size_t bodyStart = c.pos;
  const size_t mark = dst.size();
  const size_t countAt = BeginOut(dst);
  scratch.copied.clear();
  int64_t written = 0;
  for (size_t i = 0; i + 1 < scratch.hot.size(); i += 2) {
    const uint32_t off = scratch.hot[i + 1];
    Entry e;
    if (!EntryAt(src, bodyStart, off, &e)) {
      dst.resize(mark);
      return false;
    }
    if (keep && !keep(e.name, e.node)) continue;
    // Two hot pairs may name the same offset, and the entry must be written once.
    if (Copied(scratch, off)) continue;
    if (WriteEntry(dst, e, sealer)) {
      // Only entries really written are remembered. A hot entry whose sealed value did not open is
      // tried again in the walk below.
      scratch.copied.push_back(off);
      ++written;
    }
  }
  // When wanted is 3 and the hot pass wrote 3, the body is not walked at all. With 2 written, the
  // whole body is walked and those two are skipped by offset.
  if (written != wanted) {
    for (uint64_t i = 0; i < n; ++i) {
      // Taken before ReadEntry moves the cursor, and measured from the body start as the hot
      // offsets are, so the two can be compared.
      const auto off = static_cast<int64_t>(c.pos - bodyStart);
      Entry e;
      if (!ReadEntry(c, &e)) {
        dst.resize(mark);
        return false;
      }
      if (Copied(scratch, off)) continue;
      if (keep && !keep(e.name, e.node)) continue;
      if (WriteEntry(dst, e, sealer)) ++written;
    }
  }
  internal::PatchUvarint5(dst, countAt, static_cast<uint64_t>(written));
  return true;
}

bool AppendAdSubsetInlineRefs(std::string& dst, std::string_view src, WantFn want, NoteFn note,
                              PendingFn pending, int64_t wanted, const Sealer* sealer,
                              SubsetScratch& scratch) {
  if (!want) return false;
  // Here wanted matters only by being positive; the number itself is not used as a stopping point.
  if (wanted <= 0 || !note || !pending) {
    auto keep = [&](std::string_view name, std::string_view node) {
      return want(name, NameHash32Bytes(name), node);
    };
    return AppendAdSubsetInline(dst, src, keep, sealer);
  }
  Cursor c;
  if (!InlineStart(src, c) || !ReadHot(c, scratch)) return false;
  const uint64_t n = c.uvarint();
  if (!c.ok) return false;
  const size_t bodyStart = c.pos;
  const size_t mark = dst.size();
  const size_t countAt = BeginOut(dst);
  scratch.copied.clear();
  uint64_t written = 0;
  bool grew = false;
  // Writes the entry at `off` when wanted and not yet written.
  auto consider = [&](const Entry& e, int64_t off) {
    // The copied test comes first, so want is not asked about an entry already written. An entry
    // it declined is offered again on the next pass.
    if (Copied(scratch, off) || !want(e.name, NameHash32Bytes(e.name), e.node)) return;
    if (!WriteEntry(dst, e, sealer)) return;
    ++written;
    scratch.copied.push_back(off);
    // A value that was sealed in the source is written but not passed to note, so it cannot cause
    // another pass.
    if (!IsEncryptedNode(e.node) && note(e.node)) grew = true;
  };
  for (size_t i = 0; i + 1 < scratch.hot.size(); i += 2) {
    Entry e;
    if (!EntryAt(src, bodyStart, scratch.hot[i + 1], &e)) {
      dst.resize(mark);
      return false;
    }
    consider(e, scratch.hot[i + 1]);
  }
  // If nothing is pending after the hot entries, the body walk is skipped.
  if (pending() >= 1) {
    do {
      // Noting a late entry may make want accept an earlier one, which only another pass can pick
      // up. A pass repeats only after writing something new, and each offset is written at most
      // once, so the loop ends.
      grew = false;
      // Works on a copy so that c stays at the first entry for the next pass.
      Cursor p = c;
      for (uint64_t i = 0; i < n; ++i) {
        const auto off = static_cast<int64_t>(p.pos - bodyStart);
        Entry e;
        if (!ReadEntry(p, &e)) {
          dst.resize(mark);
          return false;
        }
        consider(e, off);
      }
    } while (grew);
  }
  internal::PatchUvarint5(dst, countAt, written);
  return true;
}

bool AppendAdSubsetInlineFromInterned(std::string& dst, std::string_view src,
                                      const Resolver* resolve, KeepFn keep,
                                      SubsetScratch& scratch, const Sealer* sealer) {
  Cursor c;
  if (!internal::BodyStartIn(src, c)) return false;
  // A source that already has inline names needs no resolver or scratch.
  if (c.inlineKeys) return AppendAdSubsetInline(dst, src, keep, sealer);
  return internal::AppendSubsetInlineFromInterned(dst, src, resolve, keep, sealer, false, scratch)
      .has_value();
}

void MergeScratch::Reset() {
  names.clear();
  ents.clear();
  nodes.clear();
  used.clear();
}

void MergeScratch::Release() {
  for (auto* v : {&names, &ents, &nodes}) {
    // Clearing a vector leaves old views in its spare storage. Growing to the present capacity
    // does not reallocate, so the fill overwrites every slot before Reset empties them.
    v->resize(v->capacity());
    std::fill(v->begin(), v->end(), std::string_view());
  }
  Reset();
}

// Names match regardless of case. The search is linear, so merging costs base entries times
// distinct updated names.
int64_t MergeScratch::find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (FoldEqualBytes(names[i], name)) return static_cast<int64_t>(i);
  }
  return -1;
}

void MergeScratch::set(std::string_view name, std::string_view node, std::string_view entry) {
  const int64_t i = find(name);
  // A later update replaces value and entry but keeps the slot, so the first appearance decides
  // the position among appended names.
  if (i >= 0) {
    ents[static_cast<size_t>(i)] = entry;
    nodes[static_cast<size_t>(i)] = node;
    return;
  }
  names.push_back(name);
  ents.push_back(entry);
  nodes.push_back(node);
  used.push_back(false);
}

namespace {

bool Deleted(std::span<const std::string_view> deletes, std::string_view name) {
  for (std::string_view d : deletes) {
    if (FoldEqualBytes(d, name)) return true;
  }
  return false;
}

// An inline-names record without a standalone table, positioned at its count.
bool MergeSource(std::string_view ad, Cursor& c, uint64_t* n) {
  uint8_t flags = 0;
  if (!internal::BodyStartIn(ad, c, &flags) || !c.inlineKeys || (flags & FlagStandalone)) {
    return false;
  }
  // The source's hot offsets do not apply to the merged body.
  SkipHot(c);
  *n = c.uvarint();
  return c.ok;
}

bool AppendMergedInline(std::string& dst, std::string_view base,
                        std::span<const std::string_view> updates,
                        std::span<const std::string_view> deletes, MergeScratch& s) {
  // Updates are collected before dst is touched, so a bad one needs no rollback. The scratch then
  // holds views into the updates, which must stay alive while it refers to them; base must not
  // view dst, which may reallocate.
  s.Reset();
  for (std::string_view u : updates) {
    Cursor c;
    uint64_t n = 0;
    if (!MergeSource(u, c, &n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      Entry e;
      if (!ReadEntry(c, &e)) return false;
      // A deletion wins over an update of the same name.
      if (Deleted(deletes, e.name)) continue;
      s.set(e.name, e.node, e.whole);
    }
  }
  Cursor c;
  uint64_t n = 0;
  if (!MergeSource(base, c, &n)) return false;
  const size_t mark = dst.size();
  const size_t countAt = BeginOut(dst);
  uint64_t written = 0;
  // Start of the stretch of unchanged base entries not yet copied. Neighbouring entries go out in
  // one append, though written counts them singly. With base a, b, c and updates b, d: a is
  // copied, b replaced, c copied and d appended, giving 4.
  size_t run = c.pos;
  auto closeRun = [&](size_t end) { dst.append(base.substr(run, end - run)); };
  for (uint64_t i = 0; i < n; ++i) {
    const size_t start = c.pos;
    Entry e;
    if (!ReadEntry(c, &e)) {
      dst.resize(mark);
      return false;
    }
    if (Deleted(deletes, e.name)) {
      closeRun(start);
      run = c.pos;
      continue;
    }
    const int64_t idx = s.find(e.name);
    if (idx < 0) {
      ++written;
      continue;
    }
    closeRun(start);
    run = c.pos;
    const auto k = static_cast<size_t>(idx);
    // A repeated base name whose update is already placed is dropped.
    if (s.used[k]) continue;
    // The base spelling of the name survives: Foo = 1 updated by foo = 2 becomes Foo = 2.
    dst.append(e.key);
    dst.append(s.nodes[k]);
    s.used[k] = true;
    ++written;
  }
  closeRun(c.pos);
  // Updates that matched no base entry follow at the end, in first-seen order and with their own
  // spelling.
  for (size_t k = 0; k < s.names.size(); ++k) {
    if (s.used[k]) continue;
    dst.append(s.ents[k]);
    ++written;
  }
  internal::PatchUvarint5(dst, countAt, written);
  return true;
}

}  // namespace

bool AppendAdMergedInline(std::string& dst, std::string_view base,
                          std::span<const std::string_view> updates, MergeScratch& scratch) {
  return AppendMergedInline(dst, base, updates, {}, scratch);
}

bool AppendAdPatchedInline(std::string& dst, std::string_view base,
                           std::span<const std::string_view> updates,
                           std::span<const std::string_view> deletes, MergeScratch& scratch) {
  return AppendMergedInline(dst, base, updates, deletes, scratch);
}

}  // namespace rovel::wire
