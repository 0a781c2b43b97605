// Publishing a segment's columnar payload, after which its records are read
// back whole from remnant and columns.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

// Tells whether offset o starts a complete columnar payload record. The header must lie within the
// used bytes before its length or flags are read, and the sums are 64-bit so that an offset near
// the 32-bit limit cannot wrap. Both publishing by hint and its fallback rely on a plain false
// here.
bool colRecordAt(const Segment& seg, std::uint32_t o) {
  const std::uint64_t used = seg.used();
  if (std::uint64_t{o} + kFrameHeader > used || seg.inDamage(o)) return false;
  const std::uint32_t len = LoadU32(seg.data() + o + kOffFrameLen);
  if (len == 0 || std::uint64_t{o} + len > used) return false;
  return (LoadU32(seg.data() + o + kOffFlags) & kFlagsColPayload) == kFlagsColPayload;
}

// Walks the remnants of a published segment in row order, expanded, with
// each attribute's id in the intern table. A remnant in damage is skipped;
// one that does not read or names an attribute the table lacks fails.
bool walkSegRemnants(const Segment& seg, const colNative& nat, const wire::InternTable& names,
                     const heldVisit& visit) {
  const colSegment& c = nat.seg;
  const std::string_view arena(seg.data(), seg.used());
  const Codec* codec = seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  std::string buf, exp;
  std::size_t bi = 0;
  const std::size_t rows = c.rows();
  for (std::size_t row = 0; row < rows; row++) {
    const std::uint32_t off = c.offsetAt(row);
    if (std::uint64_t{off} + kFrameHeader > arena.size()) return false;
    if (seg.inDamage(off)) continue;
    while (bi + 1 < nat.blockStarts.size() && static_cast<std::size_t>(nat.blockStarts[bi + 1]) <= row) bi++;
    if (bi >= c.blocks.size()) return false;
    // Rows are walked in ascending order, so bi only moves forward. With two blocks of 100 rows,
    // segBase is 0 and 100, and row 130 is expanded as row 30 of the second block.
    const columnarBlock* b = c.blocks[bi].get();
    RecBody rb = recBody(arena, off, codec);
    auto body = rb.codec->Decompress(buf, rb.body);
    if (!body) return false;
    // Moved lists are put back too: the walk reads every node of the remnant.
    auto ex = expandRemnant(b, *body, static_cast<int>(row) - b->segBase, nat.cache, exp);
    if (!ex) return false;
    // Carries the result of the last name lookup out of the callbacks, so an unknown name fails
    // the walk whatever the walker returns after an early stop.
    bool known = true;
    const auto note = [&](std::uint32_t id) { visit(static_cast<std::uint32_t>(row), id); };
    const wire::Ad ad(ex->first);
    bool walked = false;
    if (!ad.Interned()) {
      walked = ad.ForEachNameNode([&](std::string_view n, std::string_view) {
        auto [id, ok] = names.LookupID(n);
        known = ok;
        if (ok) note(id);
        return ok;
      });
    } else {
      walked = ad.ForEachIDNode([&](std::uint32_t id, std::string_view) {
        // In a segment with a dictionary the remnant's ids are dictionary ids, so each goes
        // through its name to the intern table's id before it is visited. Without a dictionary the
        // ids are visited as they stand.
        if (nat.dictName) {
          auto n = nat.dictName(id);
          auto [gid, ok] = n ? names.LookupID(*n) : std::pair<std::uint32_t, bool>{0, false};
          known = ok;
          if (ok) note(gid);
          return ok;
        }
        note(id);
        return true;
      });
    }
    if (!walked || !known) return false;
  }
  return true;
}

// Reads the whole record of a segment row and hands fn its node lookup by
// name and its node decoder; nullopt when the record does not read.
template <typename Fn>
auto withWholeRecord(const Collection& c, const Segment& seg, const colNative& nat, std::uint32_t row, Fn&& fn)
    -> decltype(fn(std::declval<const nodeLookup&>(), std::declval<const nodeDecoder&>())) {
  const wire::InternTable& names = c.internTable();
  // Lookup and decoding below go through the collection's intern table, while the record of a
  // dictionary-keyed payload comes back under dictionary ids. Such segments are therefore refused,
  // not searched with the wrong ids.
  if (row >= nat.seg.rows() || nat.seg.dictKeyed || seg.dictUnusable.load()) return std::nullopt;
  const std::string_view arena(seg.data(), seg.used());
  const Codec* codec = seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  // The rebuilt record may lie in this buffer, which ends with the call, so fn must not return a
  // view of a node.
  std::string scratch;
  auto whole = recordWireIn(&nat, seg.colDamaged.load(), arena, nat.seg.offsetAt(row), codec, scratch);
  if (!whole) return std::nullopt;
  const wire::Ad ad(*whole);
  const bool interned = ad.Interned();
  // An interned record has to be searched by id. A name the table does not know gives nullopt
  // without touching the record.
  const nodeLookup lookup = [&](std::string_view n) -> std::optional<std::string_view> {
    if (!interned) return ad.LookupByName(n);
    auto [i, ok] = names.LookupID(n);
    if (!ok) return std::nullopt;
    return ad.Lookup(i);
  };
  const nodeDecoder decode = [&](std::string_view node) -> std::optional<ast::ExprPtr> {
    auto e = interned ? wire::DecodeNode(node, &names) : wire::DecodeNodeInline(node);
    if (!e) return std::nullopt;
    return *e;
  };
  return fn(lookup, decode);
}

// The value of attribute id evaluated in the whole record of a segment row.
std::optional<std::string> heldEvalAt(const Collection& c, const Segment& seg, const colNative& nat,
                                      std::uint32_t row, std::uint32_t id) {
  auto [name, known] = c.internTable().Name(id);
  // Checked before the record is read, so an encrypted attribute costs no rebuild. The same test
  // goes along to the evaluation for the names met there.
  if (!known || c.shouldEncrypt(name)) return std::nullopt;
  return withWholeRecord(c, seg, nat, row, [&](const nodeLookup& lookup, const nodeDecoder& decode) {
    return recordValueNode(lookup, decode, [&c](std::string_view n) { return c.shouldEncrypt(n); }, name);
  });
}

// The syntax tree of attribute name as the whole record of a segment row
// holds it; never for a sealed attribute or a sealed value.
std::optional<ast::ExprPtr> recordTreeAt(const Collection& c, const Segment& seg, const colNative& nat,
                                         std::uint32_t row, std::string_view name) {
  if (c.shouldEncrypt(name)) return std::nullopt;
  return withWholeRecord(
      c, seg, nat, row, [&](const nodeLookup& lookup, const nodeDecoder& decode) -> std::optional<ast::ExprPtr> {
        auto node = lookup(name);
        // The empty check must come first because the tag is the node's first byte. A missing
        // attribute and a sealed value both give nullopt, so callers cannot tell them apart.
        if (!node || node->empty() || static_cast<std::uint8_t>((*node)[0]) == wire::TagSealed) return std::nullopt;
        return decode(*node);
      });
}

}  // namespace

// Success does not mean that columns were published: a segment that already has them, has an
// unusable dictionary or holds no payload record also returns success. Callers look at colNative
// for the outcome, and a repeated call leaves the published form in place.
base::Status Collection::publishColNative(Segment* seg, std::uint32_t hint, std::uint16_t flags) {
  if (seg == nullptr || seg->colNative.load() != nullptr || seg->dictUnusable.load() ||
      (flags & kAbsentColDamage))
    return {};
  // A hint of 0 means none. One that does not point at a payload record is ignored and the segment
  // is scanned for the record instead.
  if (hint > 0 && colRecordAt(*seg, hint)) return publishColRecord(*seg, hint);
  if (auto off = firstFrameFlagged(*seg, kFlagsColPayload)) return publishColRecord(*seg, *off);
  return {};
}

// Checks, parses and completes the payload at rec, and stores it in the segment only at the end. A
// bad checksum, malformed body or misfit rows set colDamaged and return success; only an
// unreadable format version returns an error.
base::Status Collection::publishColRecord(Segment& seg, std::uint32_t rec) {
  const std::string_view arena(seg.data(), seg.used());
  if (seg.persistent() && !recVerifyCRC(arena, rec)) {
    seg.colDamaged.store(true);
    return {};
  }
  const std::string_view body = recBody(arena, rec, nullptr).body;
  wire::InternTable& names = intern();
  const Codec* codec = seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  auto parsed = unmarshalColPayload(body, *codec, [&names](std::string_view n) { return names.Intern(n); },
                                    regionCodec());
  if (!parsed) {
    // A version this build cannot read says nothing against the bytes, so colDamaged stays unset
    // and the caller gets the error with the segment's path.
    if (base::Is(parsed.error(), ErrColPayloadVersion))
      return std::unexpected(base::Error::Wrap(fmt::format("segment {}", seg.path()), parsed.error()));
    seg.colDamaged.store(true);
    return {};
  }
  const auto damageEnd = [&seg](std::uint32_t off) -> std::optional<std::uint32_t> {
    std::uint32_t end;
    if (seg.inDamage(off, &end)) return end;
    return std::nullopt;
  };
  // Row offsets have to agree with the record frames, or cells would be joined to the wrong
  // remnants. A plain record between the last row and the marker, for example, fails here.
  if (!colOffsetsFitRecords(arena, static_cast<std::uint32_t>(arena.size()), damageEnd, *parsed)) {
    seg.colDamaged.store(true);
    return {};
  }
  auto nat = std::make_shared<colNative>();
  colSegment& cs = nat->seg;
  // The move into nat comes before any pointer to the segment is taken: the blocks' native
  // pointers and the colblk pointer all refer to this final address.
  cs = std::move(*parsed);
  canonColSchemas(cs);
  cs.schemaOnly = true;
  // segBase is the number of rows in the blocks before: blocks of 3 and 5 rows get 0 and 3.
  int base = 0;
  for (auto& b : cs.blocks) {
    b->native = &cs;
    b->segBase = base;
    base += b->n;
  }
  noteListFields(cs);
  nat->indexBlocks();
  nat->cache = sharedColCache();
  nat->rec = rec;
  nat->nameOf = [&names](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, ok] = names.Name(id);
    if (!ok) return std::nullopt;
    return n;
  };
  // Cold tails of a payload keyed by the segment's dictionary hold its ids;
  // without the remap no current id finds its cell. A payload that needs a
  // dictionary the segment lacks still publishes: the reads it cannot serve
  // fail one by one.
  const std::shared_ptr<const segDictHandle> dict = seg.dict.load();
  (void)bindDictRemap(cs, dict.get());
  if (dict != nullptr) {
    // Sharing ownership here keeps the raw dictionary pointer captured by dictName valid for as
    // long as nat lives.
    nat->dict = dict;
    nat->dictName = [d = dict.get()](std::uint32_t id) { return d->resolve(id); };
    nat->localOf.reserve(256);
    // Maps a column field's current id to its dictionary id. If "Cpus" is entry 6 of the
    // dictionary, its intern id maps to 6; a field the dictionary lacks gets no entry.
    const auto note = [&](const adSchema& s) {
      for (const adField& f : s.fields) {
        if (nat->localOf.contains(f.id)) continue;
        auto [name, ok] = names.Name(f.id);
        if (!ok) continue;
        if (auto local = dict->lookup(name)) nat->localOf.emplace(f.id, *local);
      }
    };
    for (const auto& b : cs.blocks) note(*b->schema);
    for (const auto& g : cs.groups) note(*g.schema);
  }
  cs.heldIdx = std::make_shared<heldIndex>();
  // This callback and the two below are stored inside nat, so they capture a raw pointer to it; a
  // shared one would form a cycle and nat would never be freed. The segment and the collection are
  // borrowed too and must outlive their use.
  cs.remnantWalk = [segp = &seg, natp = nat.get(), &names](const heldVisit& visit) {
    return walkSegRemnants(*segp, *natp, names, visit);
  };
  cs.heldEval = [this, segp = &seg, natp = nat.get()](std::uint32_t row, std::uint32_t id) {
    return heldEvalAt(*this, *segp, *natp, row, id);
  };
  cs.exceptTree = [this, segp = &seg, natp = nat.get()](std::uint32_t row, std::string_view name) {
    return recordTreeAt(*this, *segp, *natp, row, name);
  };
  // The release store comes after all the fields are filled, so a reader that loads the pointer
  // sees the finished form.
  seg.colNative.store(nat, std::memory_order_release);
  // The aliasing pointer shares nat's ownership but points at the segment within it, so holding
  // colblk alone keeps the whole of nat alive.
  installColblk(seg, std::shared_ptr<const colSegment>(nat, &nat->seg));
  return {};
}

// Replaces equal schemas by one shared object, also across segments. It rewrites the blocks in
// place, so it runs before the form is installed.
void Collection::canonColSchemas(colSegment& c) {
  for (auto& b : c.blocks) b->schema = canonSchema(b->schema);
  for (auto& g : c.groups) {
    g.schema = canonSchema(g.schema);
    for (auto& gb : g.blocks) {
      if (gb.blk) gb.blk->schema = canonSchema(gb.blk->schema);
    }
  }
}

void Collection::noteListFields(const colSegment& c) {
  for (const auto& b : c.blocks) {
    if (b->ext && !b->ext->listIDs.empty()) listHint.note(b->ext->listIDs);
  }
}

void Collection::installColblk(Segment& seg, std::shared_ptr<const colSegment> form) {
  // Computed columns are carried unread by this build, so a form names no
  // computed field to record.
  seg.colblk.store(std::move(form), std::memory_order_release);
}

// Installs a sidecar's column section as colblk when the segment has no columns of its own. A copy
// that fails a check is dropped silently: there is no error, and colDamaged is not set.
void Collection::adoptColCopy(Segment& seg, std::string_view section) {
  if (section.empty() || seg.colNative.load() != nullptr || seg.colblk.load() != nullptr ||
      seg.colDamaged.load() || seg.dict.load() != nullptr)
    return;
  const std::uint64_t used = seg.used();
  // Row offsets and the size passed on are 32-bit, so a larger segment would be truncated by the
  // cast.
  if (used == 0 || used > UINT32_MAX) return;
  bool region = false;
  auto body = readColSection(section, static_cast<std::uint32_t>(used), &region);
  if (!body) return;
  // The copy owns its bytes: the sidecar's mapping goes when it is replaced.
  auto owned = std::make_shared<const std::string>(*body);
  wire::InternTable& names = intern();
  // The section's version says which codec its streams are in.
  const Codec* codec = region ? regionCodec() : seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  std::uint32_t unknown = 0;
  auto parsed = unmarshalColSegmentFlags(*owned, *codec, [&names](std::string_view n) { return names.Intern(n); },
                                         1, &unknown);
  // No dictionary remap is bound on this path, so a dictionary-keyed copy is not taken.
  if (!parsed || parsed->blocks.empty() || parsed->dictKeyed) return;
  parsed->regionCodec = region;
  // Every row names a record frame of this segment.
  const std::string_view arena(seg.data(), used);
  std::size_t rows = 0;
  // Negative counts are clamped because they would wrap when made unsigned: 5 and -2 would add up
  // to 3 and match three offsets, whereas clamped they give 5 and the copy is refused.
  for (const auto& b : parsed->blocks) rows += static_cast<std::size_t>(std::max(b->n, 0));
  if (rows != parsed->rows()) return;
  for (std::size_t r = 0; r < parsed->rows(); r++) {
    const std::uint32_t o = parsed->offsetAt(r);
    if (std::uint64_t{o} + kFrameHeader > used || seg.inDamage(o)) return;
    const std::uint32_t len = LoadU32(arena.data() + o + kOffFrameLen);
    if (len < kFrameHeader || std::uint64_t{o} + len > used || (LoadU32(arena.data() + o + kOffFlags) & kFlagNotData))
      return;
  }
  canonColSchemas(*parsed);
  int base = 0;
  for (auto& b : parsed->blocks) {
    b->segBase = base;
    base += b->n;
  }
  // The parsed form may still refer to the bytes it was read from, so it carries their owner with
  // it.
  parsed->keep = owned;
  installColblk(seg, std::make_shared<const colSegment>(std::move(*parsed)));
}

// Builds both directions between dictionary and intern ids, interning names as needed. With
// "Owner" as entry 5, toStored gives 5 for its intern id and toCurrent gives that id for 5.
// Entries without a name are left out.
std::shared_ptr<const idRemap> Collection::segIDRemap(const segDictHandle* dict) {
  if (dict == nullptr) return nullptr;
  auto rm = std::make_shared<idRemap>();
  wire::InternTable& names = intern();
  const std::uint32_t n = segDictCount(dict->body());
  for (std::uint32_t i = 0; i < n; i++) {
    auto name = dict->resolve(i);
    if (!name) continue;
    const std::uint32_t g = names.Intern(*name);
    rm->toStored[g] = i;
    rm->toCurrent[i] = g;
  }
  return rm;
}

// Returns true unchanged for a payload that is not dictionary-keyed. For a keyed one without a
// dictionary it returns false if there is a cold tail, whose cells could not be found; otherwise
// nothing needs translating.
bool Collection::bindDictRemap(colSegment& c, const segDictHandle* dict) {
  if (!c.dictKeyed) return true;
  auto rm = segIDRemap(dict);
  if (rm == nullptr) return !hasColdTail(c);
  // The segment, its blocks and the group blocks present all share one remap object.
  c.remap = rm;
  for (auto& b : c.blocks) b->remap = rm;
  for (auto& g : c.groups) {
    for (auto& gb : g.blocks) {
      if (gb.blk) gb.blk->remap = rm;
    }
  }
  return true;
}

}  // namespace rovel::collections
