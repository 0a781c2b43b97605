// Columnar concatenation of a merge run: joins the sources' columnar
// payloads into one segment without decoding rows. Every remnant frame is
// copied with its sequence, key and superseded mark, the column blocks and
// group blocks are concatenated in run order, and one new payload covers
// all records. At the first check that fails the concatenation refuses
// (none, the staged output discarded) and the merge rewrites the rows; a
// refusal is not an error.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <shared_mutex>

#include "base/fs.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/held.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_profile.h"
#include "rovel/collections/maintain/concat.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

// Folds byte by byte; the cast to unsigned char matters because std::tolower is undefined for a
// negative char, which bytes above 127 can be.
std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Whether an undamaged columnar payload record starts at off (the check a
// payload's publication makes).
bool payloadRecordAt(const Segment& seg, std::uint32_t off) {
  const std::uint64_t used = seg.used();
  // The sum is made in 64 bits so that an offset near the 32-bit limit cannot wrap and pass; the
  // whole header must fit before its length and flags are loaded.
  if (std::uint64_t{off} + kFrameHeader > used || seg.inDamage(off)) return false;
  const std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
  if (len == 0 || std::uint64_t{off} + len > used) return false;
  // Compared with the whole mask, so a record carrying only some of the payload bits does not
  // pass.
  return (LoadU32(seg.data() + off + kOffFlags) & kFlagsColPayload) == kFlagsColPayload;
}

// The returned function holds names by reference, so the table must outlive it.
colNamer internNamer(const wire::InternTable& names) {
  return [&names](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, ok] = names.Name(id);
    if (!ok) return std::nullopt;
    return n;
  };
}

// Schemas are compared as these marshalled bytes, with field ids passed through nameOf.
std::string schemaBytes(const adSchema& s, const colNamer& nameOf) {
  std::string out;
  marshalAdSchema(out, s, nameOf);
  return out;
}

// Holds pins on the run's segments while the concatenation reads them.
struct runPins {
  // A segment is added right after its pin() call, so the destructor gives back exactly one pin
  // for each entry on whichever path the scope is left.
  std::vector<std::shared_ptr<Segment>> segs;
  ~runPins() {
    for (auto& s : segs) s->unpin();
  }
};

// A staged output that has not been handed to the caller.
struct stagedOut {
  std::shared_ptr<Segment> seg;
  ~stagedOut() {
    // Runs on every early return after staging. After release() the pointer is null, so an output
    // handed to the caller is left alone.
    if (seg && seg->retire()) (void)seg->reapAndHook();
  }
  std::shared_ptr<Segment> release() { return std::move(seg); }
};

}  // namespace

// Checks the segment's state, parses its payload, proves the payload can be written back
// unchanged, then walks the frames to match each data record with its row. Nothing in the segment
// is changed, but names in the payload are interned into the collection's table even when a later
// check refuses.
std::optional<colMergeSource> parseColMergeSource(Collection& c, const std::shared_ptr<Segment>& seg) {
  if (seg == nullptr || seg->dictUnusable.load() || seg->colDamaged.load() || !verifyForRewrite(seg.get()))
    return std::nullopt;
  // A damage set that exists but lists no spans does not refuse the segment.
  if (const DamageSet* d = seg->damage.load(); d != nullptr && !d->spans().empty()) return std::nullopt;
  const std::shared_ptr<const colNative> nat = seg->colNative.load();
  if (nat == nullptr || !payloadRecordAt(*seg, nat->rec)) return std::nullopt;
  // The used length is read once, and the arena view and the frame walk are both bounded by that
  // value.
  const std::uint64_t used = seg->used();
  const std::string_view arena(seg->data(), static_cast<std::size_t>(used));
  colMergeSource src;
  src.seg = seg;
  // The codec is dereferenced below and compared by pointer between sources, so a segment without
  // one gets the identity codec instead of null.
  src.codec = seg->codec() != nullptr ? seg->codec() : IdentityCodec();
  // The payload lies after the header and the (empty) key: its length, then it.
  const std::string_view payload = recBody(arena, nat->rec, nullptr).body;
  wire::InternTable& names = c.intern();
  auto parsed = unmarshalColPayload(payload, *src.codec, [&names](std::string_view n) { return names.Intern(n); },
                                    c.regionCodec());
  // Later steps read the schema of the first block as the shape of the whole source, so it must
  // exist.
  if (!parsed || parsed->blocks.empty() || !parsed->blocks[0] || !parsed->blocks[0]->schema) return std::nullopt;
  // Only a payload this build writes back byte for byte can be joined.
  auto split = splitColPayload(payload);
  if (!split) return std::nullopt;
  std::string again;
  // Written in the version the payload itself carries, so a difference in version alone does not
  // make the bytes differ.
  if (!appendColSegmentAs(again, *parsed, internNamer(names), split->version) || again != split->payload)
    return std::nullopt;
  src.cs = std::move(*parsed);
  const std::size_t rows = src.cs.rows();
  src.offs.reserve(rows);
  // Walks the frames from the start of the segment. The data frame found in place n must sit at
  // the offset the payload gives for row n: with row offsets 0 and 64, a second data frame found
  // at 72 refuses.
  std::uint64_t off = 0;
  while (off + kFrameHeader <= used) {
    const std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
    if (len == 0) break;
    // off is at most used here, so the subtraction cannot wrap, while off + len is never formed
    // from an unchecked length.
    if (len % 8 != 0 || len > used - off) return std::nullopt;
    const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
    // Frames that are not data, such as the payload itself, have no row; they are stepped over by
    // their length alone.
    if (!(flags & kFlagNotData)) {
      if (flags & kFlagDelta) return std::nullopt;
      // The count is tested first, so offsetAt is never asked for a row past the last one.
      if (src.offs.size() >= rows || src.cs.offsetAt(src.offs.size()) != off) return std::nullopt;
      src.offs.push_back(static_cast<std::uint32_t>(off));
    }
    off += len;
  }
  // The walk refuses surplus data frames as it meets them; this catches the opposite case, rows
  // left without a frame.
  if (src.offs.size() != rows) return std::nullopt;
  if (const std::shared_ptr<const segDictHandle> dict = seg->dict.load()) {
    src.hasDict = true;
    const std::uint32_t n = segDictCount(dict->body());
    src.dict.reserve(n);
    for (std::uint32_t i = 0; i < n; i++) {
      auto name = segDictName(dict->body(), i);
      // A name's position in src.dict is its id, so one unreadable name refuses the source;
      // skipping it would shift the ids of all names after it.
      if (!name) return std::nullopt;
      src.dict.emplace_back(*name);
    }
  } else if (src.cs.dictKeyed && hasColdTail(src.cs)) {
    // Cold data keyed by a dictionary cannot be named without that dictionary. Without cold data
    // there is nothing to name and the source passes.
    return std::nullopt;
  }
  return src;
}

bool colMergeSealClean(Collection& c, std::size_t shard, const std::vector<std::shared_ptr<Segment>>& run,
                       const Collection::sealCapture& seal) {
  if (!seal.captured) return false;
  // A marker for this stamp is enough by itself; the segments of the run are then not looked at
  // one by one.
  if (c.sealMarkerCertifies(seal.stamp)) return true;
  const std::optional<sealProgress> prog = c.loadSealProgress();
  // Progress saved under another stamp says nothing about this one, so it is ignored as a whole.
  if (!prog || prog->stamp != seal.stamp) return false;
  const std::set<std::string> verified(prog->verified.begin(), prog->verified.end());
  for (const auto& s : run) {
    // An empty progress name cannot be looked up, so it counts as not verified.
    const std::string name = Collection::sealProgName(shard, *s);
    if (name.empty() || !verified.contains(name)) return false;
  }
  return true;
}

std::shared_ptr<const segProfile> joinProfiles(const std::vector<std::shared_ptr<const segProfile>>& profiles) {
  if (profiles.empty() || profiles[0] == nullptr) return nullptr;
  // Starts from a copy of the first profile, so the profiles of the live segments stay as they
  // are.
  auto out = std::make_shared<segProfile>(*profiles[0]);
  for (std::size_t i = 1; i < profiles.size(); i++) {
    const segProfile* p = profiles[i].get();
    // One missing profile drops the result: a join of the others would leave out that source's
    // bytes.
    if (p == nullptr || p->attr != out->attr || p->bucketBytes != out->bucketBytes) return nullptr;
    // Each break stands for one bucket of its source's bytes at or above its
    // value, so the sorted union counts the buckets below any bound.
    out->breaks.insert(out->breaks.end(), p->breaks.begin(), p->breaks.end());
    out->totalBytes += p->totalBytes;
    out->unknownBytes += p->unknownBytes;
    // A profile without values adds its byte counts but not its range, whose fields hold no
    // observed value. If nothing has been seen so far, the range is taken over as it stands.
    if (p->haveValues) {
      out->valueMin = out->haveValues ? std::min(out->valueMin, p->valueMin) : p->valueMin;
      out->valueMax = out->haveValues ? std::max(out->valueMax, p->valueMax) : p->valueMax;
      out->haveValues = true;
    }
    out->recvMin = std::min(out->recvMin, p->recvMin);
    out->recvMax = std::max(out->recvMax, p->recvMax);
  }
  // Sorted once after all breaks are appended: {10, 40} joined with {20} is {10, 40, 20} before
  // this and {10, 20, 40} after, so a bound of 30 has two buckets below it.
  std::sort(out->breaks.begin(), out->breaks.end());
  return out;
}

// Compares first blocks and groups between sources, then every block of every source, the first
// one's included. The steps that follow rely on this and take schemas, group ids and null checks
// from it without testing again.
bool concatShapesAgree(const std::vector<colMergeSource>& srcs, const colNamer& nameOf) {
  if (srcs.empty() || srcs[0].cs.blocks.empty() || !srcs[0].cs.blocks[0] || !srcs[0].cs.blocks[0]->schema)
    return false;
  const colSegment& first = srcs[0].cs;
  const std::string firstSchema = schemaBytes(*first.blocks[0]->schema, nameOf);
  std::vector<std::string> firstGroups;
  for (const auto& g : first.groups) {
    if (!g.schema) return false;
    firstGroups.push_back(schemaBytes(*g.schema, nameOf));
  }
  for (std::size_t i = 1; i < srcs.size(); i++) {
    const colSegment& cs = srcs[i].cs;
    if (cs.blocks.empty() || !cs.blocks[0] || !cs.blocks[0]->schema) return false;
    if (schemaBytes(*cs.blocks[0]->schema, nameOf) != firstSchema) return false;
    if (cs.blocks[0]->layout.hotFields != first.blocks[0]->layout.hotFields) return false;
    // Must come before the loop below, which indexes firstGroups by this source's group number.
    if (cs.groups.size() != first.groups.size()) return false;
    for (std::size_t g = 0; g < cs.groups.size(); g++) {
      if (!cs.groups[g].schema || schemaBytes(*cs.groups[g].schema, nameOf) != firstGroups[g]) return false;
    }
  }
  // The merged payload states one schema and layout for all its blocks, and
  // every group has a group block per block.
  for (const auto& s : srcs) {
    // Blocks and group blocks are paired by position. With sources of 2 and 3 blocks the merged
    // payload has 5 of each, and the second source's first block is number 2 in both lists only if
    // no count is off.
    for (const auto& g : s.cs.groups) {
      if (g.blocks.size() != s.cs.blocks.size()) return false;
    }
    for (const auto& b : s.cs.blocks) {
      if (!b || !b->schema || schemaBytes(*b->schema, nameOf) != firstSchema ||
          b->layout.hotFields != first.blocks[0]->layout.hotFields)
        return false;
    }
  }
  return true;
}

bool columnsSealed(const colSegment& first, const wire::InternTable& names, const FoldedSet* sealed) {
  if (sealed == nullptr || sealed->empty()) return false;
  const auto sealedField = [&](const adSchema& s) {
    for (const auto& f : s.fields) {
      auto [n, ok] = names.Name(f.id);
      // A field whose id has no name counts as sealed, so doubt leads to a refusal.
      if (!ok || sealed->contains(lowerName(n))) return true;
    }
    return false;
  };
  // Only the first source is looked at; concatShapesAgree must have run before, so that its
  // schemas stand for all the others.
  if (!first.blocks.empty() && first.blocks[0] && first.blocks[0]->schema && sealedField(*first.blocks[0]->schema))
    return true;
  for (const auto& g : first.groups) {
    if (g.schema && sealedField(*g.schema)) return true;
  }
  return false;
}

namespace {
// The same remap is set on the segment form, its blocks and its group blocks, so that no level
// keeps an outdated one. Blocks are not tested for null, as concatShapesAgree has refused such
// sources; a group block may have none.
void setRemap(colSegment& cs, const std::shared_ptr<const idRemap>& rm) {
  cs.remap = rm;
  for (auto& b : cs.blocks) b->remap = rm;
  for (auto& g : cs.groups) {
    for (auto& gb : g.blocks) {
      if (gb.blk) gb.blk->remap = rm;
    }
  }
}
}  // namespace

// With any dictionary present, the merged dictionary becomes the key space and sources that do not
// fit it are re-keyed. Without one, the collection's intern table is the key space. The sources
// are changed on the way, so after false they must be dropped.
bool unifyKeySpaces(std::vector<colMergeSource>& srcs, wire::InternTable& names,
                    std::unique_ptr<wire::InternTable>& merged) {
  if (srcs.empty()) return false;
  const colSegment& first = srcs[0].cs;
  const bool anyDict = std::any_of(srcs.begin(), srcs.end(), [](const colMergeSource& s) { return s.hasDict; });
  if (anyDict) {
    std::vector<const std::vector<std::string>*> dicts;
    for (const auto& s : srcs) dicts.push_back(s.hasDict ? &s.dict : nullptr);
    const std::vector<std::string> base = chooseBaseDict(dicts);
    merged = wire::NewInternTableWithPrivacy(names.Privacy());
    // Interned in base order, so that the base names take the ids they have by position and
    // sources whose dictionary is a prefix can keep their stored ids.
    for (const auto& n : base) (void)merged->Intern(n);
    // Two names of the base that fold together cannot both keep their ids.
    if (merged->Len() < base.size()) return false;
    for (auto& s : srcs) {
      // With base {a, b, c}, a source with {a, b} keeps its ids, while one with {a, c} must be
      // transcoded because its second id would now read as b.
      if (!s.hasDict || !isPrefixOf(s.dict, base)) {
        s.transcode = true;
      } else if (!s.cs.dictKeyed) {
        // This source is not re-keyed, so its cold data must already use dictionary ids; otherwise
        // its ids would be read in the wrong key space.
        return false;
      }
    }
    // Column names go in after the base and so do not move its ids. The first source's fields
    // suffice, since the shapes agree.
    const auto internFields = [&](const adSchema& sch) {
      for (const auto& f : sch.fields) {
        auto [n, ok] = names.Name(f.id);
        if (ok) (void)merged->Intern(n);
      }
    };
    if (!first.blocks.empty() && first.blocks[0] && first.blocks[0]->schema) internFields(*first.blocks[0]->schema);
    for (const auto& g : first.groups) {
      if (g.schema) internFields(*g.schema);
    }
    for (auto& s : srcs) {
      if (!s.transcode) continue;
      // Taken before the remap is cleared below: a source without a dictionary gets its names
      // through that remap.
      auto sn = storedName(s, names);
      if (!sn) return false;
      const storedNameFn nameFn = std::move(*sn);
      if (!rekeyColdTails(s.cs, [&](std::uint32_t id) -> std::optional<std::uint32_t> {
            auto n = nameFn(id);
            if (!n) return std::nullopt;
            return merged->Intern(*n);
          }))
        return false;
      // Its cold tails now hold ids of the merged dictionary.
      s.cs.dictKeyed = true;
      // The old remap translates ids that the cold tails no longer hold.
      setRemap(s.cs, nullptr);
    }
    return true;
  }
  // When the remaps already agree, no cold tail is rewritten.
  if (globalRemapsAgree(names, srcs)) return true;
  for (auto& s : srcs) {
    // Such a source has neither a dictionary nor cold data here, as parseColMergeSource refuses
    // that mix, so there is nothing to rename.
    if (s.cs.dictKeyed) continue;
    auto sn = storedName(s, names);
    if (!sn) return false;
    const storedNameFn nameFn = std::move(*sn);
    std::set<std::uint32_t> given;
    if (!rekeyColdTails(s.cs, [&](std::uint32_t id) -> std::optional<std::uint32_t> {
          auto n = nameFn(id);
          if (!n) return std::nullopt;
          const std::uint32_t to = names.Intern(*n);
          given.insert(to);
          return to;
        }))
      return false;
    auto rm = std::make_shared<idRemap>();
    // The cold tails now store current ids, so the new remap is the identity over the ids used. If
    // stored id 5 named a field whose current id is 9, the tail now holds 9 and the remap takes 9
    // to 9.
    for (std::uint32_t id : given) {
      rm->toStored[id] = id;
      rm->toCurrent[id] = id;
    }
    setRemap(s.cs, rm);
  }
  // Agreement is tested again after the rewrite; sources that still disagree are refused.
  return globalRemapsAgree(names, srcs);
}

std::shared_ptr<Segment> Collection::concatColumnarRun(std::size_t shard,
                                                       const std::vector<std::shared_ptr<Segment>>& run,
                                                       const sealCapture& seal) {
  // The empty test comes first because the append-only setting is read from the first shard.
  if (shards_.empty() || shard >= shards_.size() || !shards_[0]->config().appendOnly || !inline_) return nullptr;
  if (run.size() < 2) return nullptr;
  // A cheap look before any segment is pinned or parsed; the parse loads the columnar form again
  // and repeats the test.
  for (const auto& s : run) {
    if (s == nullptr || s->colNative.load() == nullptr) return nullptr;
  }
  // Staged files need the shard's directory.
  if (dir_.empty() || fs_ == nullptr || shard >= segNums_.size() || !dicts_) return nullptr;
  const stageFn stage = [this, shard](std::uint32_t id, std::uint64_t size,
                                      const Codec* codec) -> std::shared_ptr<Segment> {
    // The file name carries the codec's registry id, so a codec without one cannot be staged.
    const std::optional<std::uint32_t> dictID = dicts_->reg.idFor(codec);
    if (!dictID) return nullptr;
    // With the counter at 7 this takes number 8 and leaves the counter at 8. Relaxed order is
    // enough, as only the number's uniqueness counts. A staging that fails later still uses its
    // number up.
    const std::uint64_t fileNo = segNums_[shard]->fetch_add(1, std::memory_order_relaxed) + 1;
    const std::string tmpName =
        std::string(kRewriteTmpPrefix) + std::to_string(fileNo) + ".d" + std::to_string(*dictID) + ".dat";
    auto fresh = Segment::NewMmap(*fs_, id, ArenaSize(size), codec, dir_ + "/" + std::to_string(shard) + "/" + tmpName);
    if (!fresh) return nullptr;
    return std::move(*fresh);
  };
  return concatColumnar(*this, shard, run, seal, stage);
}

// Everything that can be decided from the sources is decided before stage is called; the output is
// then filled, synced and read back before it is returned. Each return of null cleans up through
// the destructors of pins and staged.
std::shared_ptr<Segment> concatColumnar(Collection& c, std::size_t shard, const std::vector<std::shared_ptr<Segment>>& run,
                                        const Collection::sealCapture& seal, const stageFn& stage) {
  // Declared before the other locals and so destroyed last: the pins outlast the views into the
  // segments taken below.
  runPins pins;
  for (const auto& s : run) {
    s->pin();
    pins.segs.push_back(s);
  }
  wire::InternTable& names = c.intern();
  const colNamer nameOf = internNamer(names);

  // 1. Sealing.
  const bool seals = c.SealsValues();
  if (seals && !colMergeSealClean(c, shard, run, seal)) return nullptr;
  const std::shared_ptr<const FoldedSet> encAtStart = c.encAttrsSnapshot();

  // 2. Parse, and compare shapes with the first source.
  std::vector<colMergeSource> srcs;
  srcs.reserve(run.size());
  for (const auto& s : run) {
    auto p = parseColMergeSource(c, s);
    if (!p) return nullptr;
    srcs.push_back(std::move(*p));
  }
  if (!concatShapesAgree(srcs, nameOf)) return nullptr;
  // 3. No column may hold an attribute sealed at rest.
  if (columnsSealed(srcs[0].cs, names, encAtStart.get())) return nullptr;
  // 4. Key spaces.
  const bool anyDict = std::any_of(srcs.begin(), srcs.end(), [](const colMergeSource& s) { return s.hasDict; });
  std::unique_ptr<wire::InternTable> merged;
  if (!unifyKeySpaces(srcs, names, merged)) return nullptr;
  // Refers into srcs, which must not grow from here on.
  const colSegment& first = srcs[0].cs;

  // 5. Codec. Bodies are copied as stored, so only sources of one record
  // codec can share a segment; the merged payload names one codec for all
  // its streams, so the sources' streams must all be in the region codec or
  // all in that segment codec.
  const Codec* outCodec = srcs[0].codec;
  for (const auto& s : srcs) {
    if (s.codec != outCodec || s.cs.regionCodec != srcs[0].cs.regionCodec) return nullptr;
  }

  // 6. Record bodies.
  // The store keeps no raw-record setting of its own: raw bodies stay raw.
  const bool allowRaw = true;
  // One compressor serves all sources, so a body that occurs in several of them can come from its
  // cache.
  bodyCompressor comp(outCodec, allowRaw);
  std::vector<std::vector<colMergeBody>> bodies;
  bodies.reserve(srcs.size());
  for (auto& s : srcs) {
    std::optional<std::vector<colMergeBody>> b;
    if (s.transcode) {
      b = transcodeBodies(s, *merged, comp, c.remDictSetting() >= 0);
    } else {
      b = copyBodies(s, allowRaw, comp);
    }
    // The loops below index the bodies by record number, so each source must have exactly one per
    // record.
    if (!b || b->size() != s.offs.size()) return nullptr;
    bodies.push_back(std::move(*b));
  }
  bool anyRaw = false;
  for (const auto& per : bodies) {
    for (const auto& b : per) anyRaw = anyRaw || (b.flag & kFlagRaw);
  }

  // 7 to 10. The merged form.
  colSegment out;
  out.rawRecords = anyRaw;
  out.regionCodec = srcs[0].cs.regionCodec;
  // With a dictionary, every source left by unifyKeySpaces is dictionary-keyed. Without one, the
  // output may claim it only if all sources do.
  out.dictKeyed = anyDict || std::all_of(srcs.begin(), srcs.end(), [](const colMergeSource& s) { return s.cs.dictKeyed; });
  std::vector<const colSegment*> parsedForms, liveForms;
  std::vector<std::uint64_t> rowCounts;
  std::vector<std::shared_ptr<const colNative>> natHold;
  for (const auto& s : srcs) {
    // liveForms points into these objects. Holding them keeps the pointers valid even if a segment
    // swaps its columnar form meanwhile.
    natHold.push_back(s.seg->colNative.load());
    parsedForms.push_back(&s.cs);
    liveForms.push_back(natHold.back() ? &natHold.back()->seg : nullptr);
    rowCounts.push_back(s.offs.size());
  }
  (void)mergeHeldSections(out, parsedForms, liveForms, rowCounts);
  std::size_t totalRows = 0;
  for (const auto& s : srcs) {
    // Source by source, in the order the records are appended later, so that rows and blocks stay
    // aligned.
    for (const auto& b : s.cs.blocks) out.blocks.push_back(b);
    totalRows += s.offs.size();
  }
  for (std::size_t g = 0; g < first.groups.size(); g++) {
    colGroup grp;
    grp.schema = first.groups[g].schema;
    grp.ids = first.groups[g].ids;
    for (const auto& s : srcs) {
      for (const auto& gb : s.cs.groups[g].blocks) grp.blocks.push_back(gb);
    }
    out.groups.push_back(std::move(grp));
  }
  if (!out.blocks.empty()) out.remap = out.blocks[0]->remap;
  {
    std::map<std::string, std::string, std::less<>> remNames;
    bool anyRemnants = false;
    for (const auto& s : srcs) {
      if (!s.cs.remnants) continue;
      anyRemnants = true;
      // The first spelling met wins: Host from one source and host from a later one leave only
      // Host.
      for (const auto& n : s.cs.remnants->names) remNames.try_emplace(lowerName(n), n);
    }
    if (anyRemnants) {
      remnantSet rs;
      for (auto& [low, n] : remNames) rs.names.push_back(n);
      // The map is ordered by folded names, which is not the order of the names themselves: b and
      // C come out as b, C, but sort by bytes as C, b.
      std::sort(rs.names.begin(), rs.names.end());
      out.remnants = std::move(rs);
    }
  }

  // 11. Size, exactly: the payload is marshalled once with zero offsets.
  auto offBytes = std::make_shared<std::string>(totalRows * 4, '\0');
  // A view into offBytes, which keep holds alive. The placeholder has the final length, 4 bytes a
  // row, so 3 rows take 12.
  out.offsB = *offBytes;
  out.keep = offBytes;
  const colNamer outNamer = nameOf;
  const std::size_t payloadLen = marshalColPayload(out, outNamer).size();
  if (payloadLen == 0) return nullptr;
  std::string dictBody;
  const std::string_view reuseDict = [&]() -> std::string_view {
    if (!anyDict) return {};
    // Must be read after the bodies are made, because transcoding can add names to merged.
    const std::vector<std::string> full = merged->Names();
    for (const auto& s : srcs) {
      // The order must match as well, since a name's position is its id.
      if (s.hasDict && s.dict == full) {
        if (auto h = s.seg->dict.load()) return h->body();
      }
    }
    appendSegDict(dictBody, full);
    return dictBody;
  }();
  std::uint64_t size = FrameLen(0, payloadLen) + 32;
  for (std::size_t i = 0; i < srcs.size(); i++) {
    const std::string_view arena(srcs[i].seg->data(), static_cast<std::size_t>(srcs[i].seg->used()));
    for (std::size_t r = 0; r < srcs[i].offs.size(); r++) {
      auto key = recKey(arena, srcs[i].offs[r]);
      if (!key) return nullptr;
      size += FrameLen(key->size(), bodies[i][r].b.size());
    }
  }
  if (anyDict) size += FrameLen(0, reuseDict.size());
  // Markers are collected while sizing because their frames count towards the size, which must be
  // known before staging.
  std::vector<std::pair<std::uint64_t, std::string>> markers;
  std::vector<std::uint32_t> markerFlags;
  for (const auto& s : srcs) {
    const std::string_view arena(s.seg->data(), static_cast<std::size_t>(s.seg->used()));
    walkSegFrames(*s.seg, s.seg->used(), [&](std::uint32_t off, std::uint32_t, std::uint32_t flags) {
      if (IsMarker(flags)) {
        markers.emplace_back(LoadU64(arena.data() + off + kOffSeq), std::string(recBody(arena, off, s.codec).body));
        // The key length bits are cleared because the marker is written again with an empty key.
        markerFlags.push_back(flags & ~kKeyLenMask);
        size += FrameLen(0, markers.back().second.size());
      }
      return true;
    });
  }
  // The total is summed in 64 bits, so an oversized run is seen here as it is, before a file is
  // created.
  if (size > kMaxFrameLen) return nullptr;

  // 12 and 13. The staged output.
  stagedOut staged{stage(run[0]->id(), size, outCodec)};
  if (staged.seg == nullptr) return nullptr;
  Segment& o = *staged.seg;

  // 14. Records, in run order.
  std::string newOffs;
  newOffs.reserve(totalRows * 4);
  for (std::size_t i = 0; i < srcs.size(); i++) {
    const std::string_view arena(srcs[i].seg->data(), static_cast<std::size_t>(srcs[i].seg->used()));
    for (std::size_t r = 0; r < srcs[i].offs.size(); r++) {
      const colMergeBody& b = bodies[i][r];
      // Of the body's flags only the raw bit is taken over, and the columnar bit is set on every
      // record.
      auto at = o.appendRawRecordFlags(arena, srcs[i].offs[r], b.b, (b.flag & kFlagRaw) | kFlagColumnar);
      if (!at) return nullptr;
      // Offsets are added in row order: after a source of 3 records, the second record of the next
      // source is entry 4, counting from 0.
      appendU32(newOffs, *at);
    }
  }
  // 15. Markers, with their own flags (a delete marker of the empty key keeps its bit).
  for (std::size_t m = 0; m < markers.size(); m++) {
    auto at = o.appendFlagged(markers[m].first, kNoSeg, 0, {}, markerFlags[m], markers[m].second);
    if (!at) return nullptr;
    // A marker holds no live record, so its whole frame counts as dead space from the start.
    o.addDead(static_cast<std::int64_t>(LoadU32(o.data() + *at + kOffFrameLen)));
  }
  // 16. The dictionary.
  if (anyDict) {
    auto at = o.appendDict(reuseDict);
    if (!at) return nullptr;
    // Views the copy inside the new segment, past the frame header and the 4-byte length, so the
    // handle does not depend on the source or the local buffer behind reuseDict.
    const std::string_view body(o.data() + *at + kFrameHeader + 4, reuseDict.size());
    o.dict.store(std::make_shared<const segDictHandle>(body, *at));
    Segment::countIndexChange();
  }
  // 17. The payload with the real offsets.
  *offBytes = newOffs;
  // Taken again because the assignment may have replaced the string's buffer, which would leave
  // the earlier view dangling.
  out.offsB = *offBytes;
  const std::string payload = marshalColPayload(out, outNamer);
  // Read before the append: the end of the used bytes is where the payload's frame will start.
  const auto payOff = static_cast<std::uint32_t>(o.used());
  // The segment was sized from the zero-offset payload, so a different length now means the size
  // was wrong, and it refuses.
  if (payload.size() != payloadLen || !o.appendCol(payload)) return nullptr;
  // 18.
  if (!o.msyncRange(0, o.used())) return nullptr;
  // 19. Read back as a reader will.
  if (!c.publishColRecord(o, payOff)) return nullptr;
  const std::shared_ptr<const colNative> pub = o.colNative.load();
  if (pub == nullptr || o.colDamaged.load() || pub->seg.rows() != totalRows) return nullptr;
  // Its key index must build and read back; it is published with the
  // sidecar the commit writes (a published key index would stop that write).
  auto section = c.segKeyIndex(o);
  if (!section) return nullptr;
  // The parsed index is dropped; only whether it parses matters here.
  auto parsedKeys = parseKeyIndex(*section);
  if (!parsedKeys) return nullptr;
  // 20. The seal policy must not have moved meanwhile.
  if (seals && (c.sealGen() != seal.gen || c.sealMigrationStamp() != seal.stamp)) return nullptr;
  // Compares pointers, so a replaced attribute set refuses even if its contents are equal.
  // encAtStart keeps the old set alive, so its address cannot be reused by a new one.
  if (c.encAttrsSnapshot() != encAtStart) return nullptr;
  // 21.
  std::vector<std::shared_ptr<const zoneMap>> zones;
  std::vector<std::shared_ptr<const segProfile>> profiles;
  for (const auto& s : run) {
    zones.push_back(s->zones.load(std::memory_order_acquire));
    profiles.push_back(s->profile.load(std::memory_order_acquire));
  }
  if (auto z = joinZones(zones)) o.zones.store(std::move(z), std::memory_order_release);
  // A missing joined profile is not a refusal; the output just goes without one.
  if (auto p = joinProfiles(profiles)) o.profile.store(std::move(p), std::memory_order_release);
  ctInheritAll(o, run);
  // Empties staged, so its destructor does not retire the segment that is returned.
  return staged.release();
}

}  // namespace rovel::collections
