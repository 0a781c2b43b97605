// Columnarization of one sealed segment: the rewrite into remnant frames,
// the carried markers and one columnar payload record, and its commit
// through the crash-safe rewrite of the seal migrations (swapResealed, which
// carries chain fields, supersede marks and key-directory entries over).
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>

#include "base/fs.h"
#include "rovel/collections/colconv/col_parts.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/held.h"
#include "rovel/collections/columnar/list_col.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/subset.h"
#include "rovel/collections/wire/transcode.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {
namespace {

// Removes a rewrite that never took a place in its shard.
void discardSegment(const std::shared_ptr<Segment>& s) {
  if (s->retire()) (void)s->reapAndHook();
}

// One surviving record of the rewrite.
struct remnantRec {
  std::uint32_t off = 0;  // source frame
  std::uint64_t seq = 0;
  std::string key;
  std::string body;  // the remnant, plain until it is stored with the segment's codec
  std::uint32_t raw = 0;  // kFlagRaw when the body is stored as it is
};

// A carried marker frame.
struct carried {
  std::uint32_t off = 0;
  std::uint64_t seq = 0;
  std::uint32_t flags = 0;
  std::string body;
};

// For a store in memory, whose segments have no sidecar to hold one: the
// posting index of the converted segment now at seg's place in shard idx,
// sealed into its in-memory form when the store seals in RAM. Published
// only over no index, so a reindex running meanwhile wins.
void colSealIndexRAM(Collection& c, std::size_t idx, const Segment& seg) {
  if (!c.storeDir().empty() || idx >= c.shardCount()) return;
  const IndexSpecPtr defs = c.spec();
  if (defs == nullptr || !defs->any()) return;
  Shard& sh = c.shard(idx);
  std::shared_ptr<Segment> now;
  {
    std::shared_lock l(sh.mu());
    if (seg.id() >= sh.segs().size()) return;
    now = sh.segs()[seg.id()];
    if (now == nullptr || now.get() == &seg || now->colNative.load() == nullptr) return;
    now->pin();
  }
  struct unpin {
    Segment& s;
    ~unpin() { s.unpin(); }
  } pinned{*now};
  if (now->idx.load(std::memory_order_acquire) != nullptr) return;
  const auto used = static_cast<std::uint32_t>(now->used());
  std::shared_ptr<const segIndex> built = buildSegIndex(*now, used, *defs, nullptr, c.VerifyingReads());
  std::shared_ptr<const readIndex> none;
  if (!now->idx.compare_exchange_strong(none, std::shared_ptr<const readIndex>(built), std::memory_order_acq_rel))
    return;
  Segment::countIndexChange();
  if (c.sealsRAM()) sealSegmentIndexAnon(*now, built.get());
}

}  // namespace

bool computedBehind(Collection& c, const Segment& seg) {
  const std::shared_ptr<const colNative> nat = seg.colNative.load();
  if (nat == nullptr || nat->seg.blocks.empty() || !nat->seg.blocks[0]->schema) return false;
  const colSegment& form = nat->seg;
  for (const auto& b : form.blocks) {
    if (!heldView(*b).haveSet) return false;
  }
  const adSchema& s = *form.blocks[0]->schema;
  cellComputer computer(&c.internTable(), [&c](std::string_view n) { return c.shouldEncrypt(n); });
  const std::string_view arena(seg.data(), seg.used());
  const Codec* codec = seg.codec() != nullptr ? seg.codec() : IdentityCodec();
  std::string scratch, interned;
  int total = 0;
  bool behind = false;
  for (std::size_t f = 0; f < s.fields.size() && total < 16 && !behind; f++) {
    int perField = 0;
    for (const auto& b : form.blocks) {
      if (perField >= 4 || total >= 16 || behind) break;
      const computedCol* col = computedColOf(*b, static_cast<int>(f));
      (void)heldEachOf(*b, s.fields[f].id, [&](int row) {
        if (col && row / 8 < static_cast<int>(col->bits.size()) &&
            (static_cast<std::uint8_t>(col->bits[row / 8]) >> (row % 8)) & 1)
          return true;
        // A misfit was computed too: counting it would convert the segment
        // again at every pass.
        if (col && computedNode(*b, row, static_cast<int>(f), nat->cache)) return true;
        total++;
        perField++;
        const std::uint32_t off = form.offsetAt(static_cast<std::size_t>(b->segBase + row));
        auto whole = recordWireIn(nat.get(), seg.colDamaged.load(), arena, off, codec, scratch);
        if (whole) {
          std::optional<std::string_view> rec = *whole;
          if (!wire::Ad(*whole).Interned()) rec = c.recordToInternedDict(nullptr, interned, *whole);
          if (rec) {
            for (const computedCell& cell : computer.cells(*rec, s)) behind = behind || cell.idx == static_cast<int>(f);
          }
        }
        return !behind && perField < 4 && total < 16;
      });
    }
  }
  return behind;
}

bool Collection::columnarizeSealedSegment(std::size_t idx, const std::shared_ptr<Segment>& seg, const schemaRef& schema,
                                          const std::vector<int>& hot) {
  if (idx >= shards_.size() || seg == nullptr || schema == nullptr || schema->fields.empty()) return false;
  // A store in memory rewrites into a new arena and swaps it in under the
  // shard lock; one with a directory through the crash-safe file rewrite.
  const bool mem = dir_.empty();
  if (!mem && (!inline_ || fs_ == nullptr || idx >= segNums_.size())) return false;
  // A row segment naming attributes through its own dictionary is read
  // through it; columns of one that is already columnar keep that
  // dictionary's ids, which the conversion does not carry.
  if (seg->colDamaged.load() || seg->dictUnusable.load()) return false;
  if (seg->dict.load() && seg->colNative.load()) return false;
  if (mem && seg->keysEvicted.load() != nullptr) return false;
  Shard& sh = *shards_[idx];
  // A superseded delta is dropped only when the write that replaced it is
  // durable: until its sync the delta holds the only durable copy of its
  // version. Read before the floor, so that it never runs ahead of it.
  const std::uint64_t durable = mem ? kSupCurrent : sh.syncedSeq();
  std::uint64_t used = 0, floor = 0;
  {
    std::shared_lock l(sh.mu());
    if (seg->id() >= sh.segs().size() || sh.segs()[seg->id()] != seg || sh.act() == seg) return false;
    used = seg->used();
    floor = std::min(sh.retainFloorLocked(), durable);
  }
  if (used == 0) return false;
  std::vector<Shard::Reloc> relocs;
  std::string tmpName;
  std::shared_ptr<Segment> out = stageColumnarized(idx, seg, used, floor, schema, hot, mem, relocs, tmpName);
  if (!out) return false;
  if (mem) {
    auto t = sh.lockWrite();
    const bool swapped = sh.swapResealedLocked(seg, out, relocs);
    sh.unlockWrite(t);
    if (!swapped) {
      discardSegment(out);
      return false;
    }
    if (seg->retire()) (void)seg->reapAndHook();
    colSealIndexRAM(*this, idx, *seg);
    return true;
  }
  // Keys evicted from the key directory are found through the segment's key
  // index: the rewrite takes its place with its own, in the same step.
  std::unique_ptr<const KeyIndex> keys;
  const bool evicted = seg->keysEvicted.load() != nullptr;
  if (evicted && (keys = copyKeyIndex(*out)) == nullptr) {
    discardSegment(out);
    return false;
  }
  const auto takeKeys = [&] {
    if (evicted) adoptCopyKeys(*out, std::move(keys));
  };
  if (!swapResealed(idx, seg, out, relocs, tmpName, takeKeys)) return false;
  sealRewrittenSegment(*this, *fs_, idx, *out);
  return true;
}

std::shared_ptr<Segment> Collection::columnarizeStaged(std::size_t idx, const std::shared_ptr<Segment>& staged,
                                                       std::string* tmpName,
                                                       std::vector<std::vector<Shard::Reloc>>* relocs) {
  if (!staged || shards_.empty() || idx >= shards_.size() || !shards_[0]->config().appendOnly) return staged;
  if (staged->colNative.load() != nullptr || staged->dictUnusable.load() || !columnarModeOn()) return staged;
  if (!dir_.empty() && (!inline_ || fs_ == nullptr || idx >= segNums_.size())) return staged;
  const std::shared_ptr<const schemaScanState> st = schemaScanNow();
  if (!st || !st->schema || st->schema->fields.empty()) return staged;
  std::vector<Shard::Reloc> moved;
  std::string name;
  std::shared_ptr<Segment> out =
      stageColumnarized(idx, staged, staged->used(), 0, st->schema, st->hot, dir_.empty(), moved, name);
  if (!out) return staged;
  if (auto p = staged->profile.load()) out->profile.store(std::move(p));
  // The row form's frames moved once more.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> where;
  where.reserve(moved.size());
  for (const Shard::Reloc& r : moved) where.emplace(r.oldOff, r.newOff);
  if (relocs != nullptr) {
    for (auto& list : *relocs) {
      for (Shard::Reloc& r : list) {
        if (r.newOff == Shard::kRelocDropped) continue;
        auto it = where.find(r.newOff);
        r.newOff = it == where.end() ? Shard::kRelocDropped : it->second;
      }
    }
  }
  if (tmpName != nullptr) *tmpName = std::move(name);
  discardSegment(staged);
  return out;
}

std::shared_ptr<Segment> Collection::stageColumnarized(std::size_t idx, const std::shared_ptr<Segment>& seg,
                                                       std::uint64_t used, std::uint64_t floor,
                                                       const schemaRef& schema, const std::vector<int>& hot, bool mem,
                                                       std::vector<Shard::Reloc>& relocs, std::string& tmpName) {
  const std::string_view arena(seg->data(), used);
  const std::shared_ptr<const colNative> nat = seg->colNative.load();
  const Codec* codec = seg->codec() != nullptr ? seg->codec() : IdentityCodec();
  // Records that name attributes by the ids of the segment's own dictionary
  // are taken in the store's inline names; the result carries no dictionary.
  const std::shared_ptr<const segDictHandle> ownNames = nat == nullptr ? seg->dict.load() : nullptr;
  std::string inlined;

  // Source records, whole, and what each keeps.
  std::vector<remnantRec> rems;
  std::vector<carried> markers;
  std::vector<std::string> colRecs;
  bool ok = true;
  std::string scratch, part, interned, full;
  // The names the remnants hold, by lower-case form, in the first spelling.
  std::map<std::string, std::string, std::less<>> remNames;
  std::string low;
  const auto sealed = [this](std::string_view n) { return shouldEncrypt(n); };
  repeatedNames twice;
  const auto colPart = [&](std::string_view n, std::string_view v) { return !twice.has(n) && toColumns(n, v, sealed); };
  const auto remPart = [&](std::string_view n, std::string_view v) {
    if (!twice.has(n) && toColumns(n, v, sealed)) return false;
    low.assign(n);
    for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!remNames.contains(low)) remNames.emplace(low, std::string(n));
    return true;
  };
  // The attributes of a whole record that keep takes, as an inline-names
  // record; a store naming attributes by id resolves them through its
  // intern table (it seals nothing at rest).
  wire::SubsetScratch subsetScratch;
  const wire::Resolver& resolve = intern_->resolve();
  const auto subset = [&](std::string& dst, std::string_view whole, wire::KeepFn keep, bool stored) {
    if (!inline_) return wire::AppendAdSubsetInlineFromInterned(dst, whole, &resolve, keep, subsetScratch, nullptr);
    return stored ? wire::AppendAdSubsetInlineStored(dst, whole, keep)
                  : wire::AppendAdSubsetInline(dst, whole, keep, nullptr);
  };
  std::string remBody;
  // The list values of every record, for the blocks' list columns; ids of
  // list attributes other segments hold give every block a column for them.
  std::vector<listRow> listRows;
  std::set<std::uint32_t> knownLists;
  if (auto k = knownListFields()) knownLists.insert(k->begin(), k->end());
  std::string listRec;
  int listCap = 64;
  // The computed cells of each record that goes to the columns, in row
  // order; evaluated over the whole record with interned names.
  cellComputer computer(intern_.get(), sealed);
  std::vector<rowCells> cellRows;
  std::string cellBuf;
  walkSegFrames(*seg, used, [&](std::uint32_t off, std::uint32_t len, std::uint32_t flags) {
    (void)len;
    const std::uint64_t seq = LoadU64(arena.data() + off + kOffSeq);
    if (flags & kFlagNotData) {
      if (IsMarker(flags)) {
        markers.push_back({off, seq, flags, std::string(recBody(arena, off, codec).body)});
      } else {
        // The attribute dictionary and an earlier payload: not carried.
        relocs.push_back({off, Shard::kRelocDropped});
      }
      return true;
    }
    const bool delta = (flags & kFlagDelta) != 0;
    if (delta) {
      // A delta nobody can read any longer is left out.
      const std::uint64_t sup = LoadSup(arena.data(), off);
      if (sup != kSupCurrent && sup <= floor) {
        relocs.push_back({off, Shard::kRelocDropped});
        return true;
      }
    }
    auto key = recKey(arena, off);
    if (!key) {
      ok = false;
      return false;
    }
    std::string_view whole;
    if (delta) {
      // One that must stay readable is stored as its full record as it
      // stood at its commit: its chain ends here from now on.
      // Keyless: sealed values stay sealed, as stored.
      if (materializeAt(idx, hash(*key), *key, seq, full, true) != kReasonNone) {
        ok = false;
        return false;
      }
      whole = full;
    } else {
      auto w = recordWireIn(nat.get(), seg->colDamaged.load(), arena, off, codec, scratch);
      if (!w) {
        ok = false;
        return false;
      }
      auto in = recordInInlineNames(ownNames.get(), *w, inlined);
      if (!in) {
        ok = false;
        return false;
      }
      whole = *in;
    }
    remnantRec r;
    r.off = off;
    r.seq = seq;
    r.key = std::string(*key);
    part.clear();
    twice.read([&](const auto& note) { (void)subset(part, whole, note, true); });
    part.clear();
    if (!subset(part, whole, remPart, true)) {
      ok = false;
      return false;
    }
    // The remnant keeps the store's own form of names.
    std::string_view rem = part;
    if (!inline_) {
      remBody.clear();
      if (!wire::AppendInternedFromInline(remBody, part, *intern_, nullptr)) {
        ok = false;
        return false;
      }
      rem = remBody;
    }
    // Stored with the codec once held sections and dictionaries are made.
    r.body.assign(rem);
    {
      std::optional<std::string_view> ids;
      if (inline_) {
        listRec.clear();
        ids = recordToInternedDict(nullptr, listRec, whole);
      } else {
        ids = whole;
      }
      if (!ids) {
        ok = false;
        return false;
      }
      listRow lr = captureListRow(*ids, listCap);
      listCap = static_cast<int>(lr.ids.size());
      listRows.push_back(std::move(lr));
    }
    part.clear();
    if (!subset(part, whole, colPart, false)) {
      ok = false;
      return false;
    }
    interned.clear();
    std::optional<std::string_view> in;
    if (inline_) {
      in = recordToInternedDict(nullptr, interned, part);
    } else if (wire::AppendInternedFromInline(interned, part, *intern_, nullptr)) {
      in = interned;
    }
    if (!in) {
      ok = false;
      return false;
    }
    colRecs.emplace_back(*in);
    std::optional<std::string_view> iw = whole;
    if (inline_) iw = recordToInternedDict(nullptr, cellBuf, whole);
    cellRows.push_back(iw ? computer.cells(*iw, *schema) : rowCells{});
    rems.push_back(std::move(r));
    return true;
  });
  if (!ok || rems.empty()) return nullptr;

  // The blocks, built with the source offsets first.
  // The installed groups go with the installed schema only.
  std::vector<colGroup> groups;
  if (auto st = schemaScanNow(); st != nullptr && st->schema == schema) groups = st->groups;
  colBuildOptions o;
  o.schema = schema;
  o.hot = hot;
  o.groups = groups;
  const std::int64_t rg = rowGroupBytes_.load(std::memory_order_relaxed);
  o.grouping.targetBytes = rg > 0 ? static_cast<int>(std::min<std::int64_t>(rg, 1 << 30)) : 131072;
  o.grouping.maxRows = kColMaxRows;
  o.cellsFor = [&cellRows](std::size_t first, std::size_t end) {
    if (first > end || end > cellRows.size()) return std::vector<rowCells>(end - std::min(first, end));
    return std::vector<rowCells>(cellRows.begin() + static_cast<std::ptrdiff_t>(first),
                                 cellRows.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // Blocks, list columns and remnant dictionaries are compressed with the
  // region codec, so a later record codec (a retrained dictionary) leaves
  // them readable; the payload's flags say so to its readers. Remnant bodies
  // stay in the segment's codec, as every record of the segment.
  const Codec* region = regionCodec();
  colBuild b(region, o);
  for (std::size_t i = 0; i < rems.size(); i++) b.feed(rems[i].off, colRecs[i]);
  std::vector<std::string>().swap(colRecs);
  colBuildResult built = b.finish();
  std::vector<rowCells>().swap(cellRows);
  if (built.blocks.empty() || built.offs.size() != rems.size()) return nullptr;

  // Held sections from the remnants as they are, before lists move out of
  // them and dictionaries rewrite them.
  std::vector<std::string> remRaw;
  remRaw.reserve(rems.size());
  for (auto& r : rems) remRaw.push_back(std::move(r.body));
  std::shared_ptr<const std::string> heldBytes;
  {
    colSegment probe = makeColSegment(built, groups);
    const auto idsOf = [this](std::string_view rem, std::vector<std::uint32_t>& ids) {
      if (!inline_) {
        return wire::Ad(rem).ForEachIDNode([&](std::uint32_t id, std::string_view) {
          ids.push_back(id);
          return true;
        });
      }
      bool known = true;
      const bool walked = wire::Ad(rem).ForEachNameNode([&](std::string_view n, std::string_view) {
        auto [id, found] = intern_->LookupID(n);
        known = found;
        if (found) ids.push_back(id);
        return found;
      });
      return walked && known;
    };
    if (attachHeldSections(probe, remRaw, idsOf)) heldBytes = probe.heldOwn;
  }
  const colNamer nameOf = [this](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, known] = intern_->Name(id);
    return known ? std::optional<std::string_view>(n) : std::nullopt;
  };
  // List columns, block by block; sealed attributes get none.
  const listNameFn listName = [this](std::uint32_t id) -> std::optional<std::string> {
    auto [n, known] = intern_->Name(id);
    if (!known || shouldEncrypt(n)) return std::nullopt;
    return std::string(n);
  };
  {
    std::size_t b0 = 0;
    for (auto& blk : built.blocks) {
      const auto n = static_cast<std::size_t>(blk->n);
      if (b0 + n > listRows.size()) break;
      std::vector<listRow> rows(std::make_move_iterator(listRows.begin() + static_cast<std::ptrdiff_t>(b0)),
                                std::make_move_iterator(listRows.begin() + static_cast<std::ptrdiff_t>(b0 + n)));
      attachBlockLists(blk.get(), rows, *region, listName, knownLists);
      if (blk->ext && !blk->ext->listIDs.empty()) {
        knownLists.insert(blk->ext->listIDs.begin(), blk->ext->listIDs.end());
        listHint.note(blk->ext->listIDs);
      }
      b0 += n;
    }
    std::vector<listRow>().swap(listRows);
  }
  // Remnant lists the columns render byte for byte become placeholders;
  // then the remnant dictionaries, which rewrite what is left; then each
  // remnant is stored with the codec.
  if (listMoves_ >= 0) {
    const remnantIDFn remID = [this](std::string_view part, bool inlineNames) -> std::optional<std::uint32_t> {
      auto k = remnantKey(part, inlineNames);
      if (!k) return std::nullopt;
      if (!inlineNames) return k->first;
      auto [id, found] = intern_->LookupID(k->second);
      return found ? std::optional<std::uint32_t>(id) : std::nullopt;
    };
    moveBlockLists(built.blocks, remRaw, *region, remID);
  }
  if (remDict_ >= 0) attachRemnantDicts(built.blocks, remRaw, region);
  // A remnant the codec does not shrink (most are a few bytes once lists
  // moved and expressions went to the dictionaries) is stored as it is.
  bool anyRaw = false;
  for (std::size_t i = 0; i < rems.size(); i++) {
    rems[i].body.clear();
    rems[i].raw = storeBody(codec, rems[i].body, remRaw[i], true) & kFlagRaw;
    anyRaw |= rems[i].raw != 0;
  }
  std::vector<std::string>().swap(remRaw);
  remnantSet names;
  for (auto& [k, v] : remNames) names.names.push_back(std::move(v));
  std::sort(names.names.begin(), names.names.end());
  std::map<std::string, std::string, std::less<>>().swap(remNames);
  const auto formOf = [&](colBuildResult r) {
    colSegment cs = makeColSegment(std::move(r), groups);
    cs.remnants = names;
    cs.rawRecords = anyRaw;
    cs.regionCodec = true;
    if (heldBytes) {
      cs.heldOwn = heldBytes;
      cs.heldSec = *heldBytes;
      cs.heldBitmaps = true;
      cs.heldSecBytes = static_cast<std::uint32_t>(heldBytes->size() + 4);
    }
    return cs;
  };
  const std::size_t payloadLen = marshalColPayload(formOf(built), nameOf).size();
  if (payloadLen == 0) return nullptr;

  // The rewrite, sized exactly and never grown.
  std::uint64_t size = FrameLen(0, payloadLen) + 32;
  for (const auto& r : rems) size += FrameLen(r.key.size(), r.body.size());
  for (const auto& m : markers) size += FrameLen(0, m.body.size());
  if (size > kMaxFrameLen) return nullptr;
  std::shared_ptr<Segment> out;
  if (mem) {
    out = Segment::NewMemory(seg->id(), size, codec, sealRAM_);
  } else {
    const std::string shardDir = dir_ + "/" + std::to_string(idx);
    const std::uint32_t dictID = dicts_ ? dicts_->reg.idFor(codec).value_or(0) : 0;
    const std::uint64_t n = segNums_[idx]->fetch_add(1, std::memory_order_relaxed) + 1;
    tmpName = std::string(kRewriteTmpPrefix) + std::to_string(n) + ".d" + std::to_string(dictID) + ".dat";
    auto fresh = Segment::NewMmap(*fs_, seg->id(), size, codec, shardDir + "/" + tmpName);
    if (!fresh) return nullptr;
    out = std::move(*fresh);
  }
  std::vector<std::uint32_t> newOffs;
  newOffs.reserve(rems.size());
  for (const auto& r : rems) {
    auto at = out->appendFlagged(r.seq, kNoSeg, 0, r.key, kFlagColumnar | r.raw, r.body);
    if (!at) {
      discardSegment(out);
      return nullptr;
    }
    newOffs.push_back(*at);
    relocs.push_back({r.off, *at});
  }
  for (const auto& m : markers) {
    auto at = out->appendFlagged(m.seq, kNoSeg, 0, {}, m.flags, m.body);
    if (!at) {
      discardSegment(out);
      return nullptr;
    }
    out->addDead(static_cast<std::int64_t>(LoadU32(out->data() + *at + kOffFrameLen)));
    relocs.push_back({m.off, *at});
  }
  built.offs = std::move(newOffs);
  const std::string payload = marshalColPayload(formOf(std::move(built)), nameOf);
  const auto payOff = static_cast<std::uint32_t>(out->used());
  if (payload.size() != payloadLen || !out->appendCol(payload) || !out->msyncRange(0, out->used())) {
    discardSegment(out);
    return nullptr;
  }
  if (auto z = seg->zones.load()) out->zones.store(z);
  if (!publishColRecord(*out, payOff) || out->colNative.load() == nullptr || out->colDamaged.load()) {
    discardSegment(out);
    return nullptr;
  }
  return out;
}

}  // namespace rovel::collections
