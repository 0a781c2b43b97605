// The seal migration of a sharded store: every segment that holds an
// unsealed value of a sealed attribute, or is compressed with a retired
// dictionary, is rewritten with its records decoded and encoded again, and the
// result is certified in the done marker.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/fs.h"
#include "rovel/collections/shard/damage.h"
#include "rovel/collections/shard/segment_ct.h"
#include "rovel/collections/shard/time_index.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/open_pool.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/store/seal_migrate.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/seg_profile.h"

namespace rovel::collections {

namespace {

struct sealJob {
  std::size_t shard = 0;
  std::shared_ptr<Segment> seg;
  std::uint64_t used = 0;
  bool carries = false;
};

// Removes an output that never took a place in its shard.
void discardSegment(const std::shared_ptr<Segment>& s) {
  if (s->retire()) (void)s->reapAndHook();
}

}  // namespace

bool Collection::shardHasLiveDelta(const Shard& sh) const {
  if (!deltaRead_) return false;
  std::vector<std::string> keys;
  if (sh.act() && sh.liveDeltaKeysLocked(*sh.act(), keys, 1) > 0) return true;
  for (const auto& seg : sh.segs()) {
    if (seg && seg != sh.act() && sh.liveDeltaKeysLocked(*seg, keys, 1) > 0) return true;
  }
  return false;
}

std::optional<Collection::resealed> Collection::resealSegmentsFiltered(std::size_t idx,
                                                                      const std::vector<resealSource>& sources,
                                                                      const Codec* codec, bool intern) {
  if (dir_.empty() || fs_ == nullptr || idx >= segNums_.size() || codec == nullptr) return std::nullopt;
  std::vector<resealSource> srcs;
  std::uint64_t total = 0;
  for (const resealSource& s : sources) {
    if (!s.seg || s.used == 0) continue;
    // Records coded through a segment's own name dictionary are read through
    // it; one whose dictionary was lost cannot be read at all. A columnarized
    // segment's records are read whole and come out in row form. A segment
    // whose framing is lost would lose the records past the break.
    if (s.seg->dictUnusable.load() || s.seg->colDamaged.load()) return std::nullopt;
    if (s.seg->dict.load() && s.seg->colNative.load()) return std::nullopt;
    if (!verifyForRewrite(s.seg.get())) return std::nullopt;
    // An interned source is copied interned, so that a rewrite never takes
    // back what the interning pass did.
    if (inline_ && s.seg->dict.load()) intern = true;
    srcs.push_back(s);
    total += s.used;
  }
  if (srcs.empty()) return std::nullopt;
  // A superseded delta is dropped only once the write that replaced it is
  // durable: until its sync the delta holds the only durable copy of its
  // version, which this rewrite cannot store whole.
  const std::uint64_t durable = shards_[idx]->syncedSeq();
  const std::string shardDir = dir_ + "/" + std::to_string(idx);
  const std::uint32_t dictID = dicts_ ? dicts_->reg.idFor(codec).value_or(0) : 0;

  std::uint64_t cap = total + total / 2 + (1 << 20);
  for (int attempt = 0; attempt < 4; attempt++, cap *= 2) {
    const std::uint64_t n = segNums_[idx]->fetch_add(1, std::memory_order_relaxed) + 1;
    resealed r;
    r.tmpName = std::string(kRewriteTmpPrefix) + std::to_string(n) + ".d" + std::to_string(dictID) + ".dat";
    auto fresh = Segment::NewMmap(*fs_, srcs.front().seg->id(), std::min<std::uint64_t>(cap, kMaxFrameLen), codec,
                                  shardDir + "/" + r.tmpName);
    if (!fresh) return std::nullopt;
    std::shared_ptr<Segment> out = std::move(*fresh);
    bool ok = true, full = false;
    std::string plain, enc, body, inlined;
    // Interning codes names by the ids of the copy's own dictionary.
    wire::InternTable local;
    for (const resealSource& src : srcs) {
      const Segment& old = *src.seg;
      const std::shared_ptr<const colNative> nat = old.colNative.load();
      const std::shared_ptr<const segDictHandle> names = old.dict.load();
      const std::string_view arena(old.data(), src.used);
      std::vector<Shard::Reloc>& relocs = r.relocs.emplace_back();
      walkSegFrames(old, src.used, [&](std::uint32_t off, std::uint32_t len, std::uint32_t flags) {
        (void)len;
        const std::uint64_t seq = LoadU64(arena.data() + off + kOffSeq);
        if (flags & kFlagNotData) {
          if (!IsMarker(flags)) {
            // A dictionary or columnar payload record: nothing the new
            // segment's inline records need.
            relocs.push_back({off, Shard::kRelocDropped});
            return true;
          }
          RecBody b = recBody(arena, off, old.codec());
          auto at = out->appendFlagged(seq, kNoSeg, 0, {}, flags, b.body);
          if (!at) {
            full = true;
            return false;
          }
          out->addDead(static_cast<std::int64_t>(LoadU32(out->data() + *at + kOffFrameLen)));
          relocs.push_back({off, *at});
          return true;
        }
        const std::uint64_t sup = LoadSup(arena.data(), off);
        const bool superseded = sup != kSupCurrent;
        if (flags & kFlagDelta) {
          if (superseded && sup <= durable) {
            relocs.push_back({off, Shard::kRelocDropped});
            return true;
          }
          ok = false;  // a live delta must be collapsed first, a replaced one synced
          return false;
        }
        auto key = recKey(arena, off);
        if (!key) {
          ok = false;
          return false;
        }
        auto whole = recordWireIn(nat.get(), false, arena, off, old.codec(), plain);
        if (!whole) {
          ok = false;
          return false;
        }
        // In the store's inline names, sealed values still sealed.
        const auto rec = recordInInlineNames(names.get(), *whole, inlined);
        if (!rec) {
          ok = false;
          return false;
        }
        auto tree = decodeWire(*rec);
        enc.clear();
        if (!tree ||
            !(intern ? encodeInterned(enc, tree->get(), local, nullptr) : encodeAdInto(enc, tree->get()))) {
          ok = false;
          return false;
        }
        body.clear();
        codec->Compress(body, enc);
        auto at = out->appendFlagged(seq, kNoSeg, 0, *key, 0, body);
        if (!at) {
          full = true;
          return false;
        }
        relocs.push_back({off, *at});
        return true;
      });
      if (!ok || full) break;
    }
    if (intern && ok && !full) {
      std::string dict;
      appendSegDict(dict, local.Names());
      auto at = out->appendDict(dict);
      if (!at) {
        full = true;
      } else if (!publishSegDictRec(*out, *at)) {
        ok = false;
      }
    }
    if (full && ok) {
      discardSegment(out);
      continue;
    }
    if (!ok) {
      discardSegment(out);
      return std::nullopt;
    }
    std::vector<std::shared_ptr<Segment>> olds;
    olds.reserve(srcs.size());
    for (const resealSource& src : srcs) olds.push_back(src.seg);
    carryRewriteState(idx, olds, *out);
    r.seg = std::move(out);
    return r;
  }
  return std::nullopt;
}

void Collection::carryRewriteState(std::size_t idx, const std::vector<std::shared_ptr<Segment>>& sources,
                                   Segment& out) {
  if (sources.empty()) return;
  // The copy holds the same records, so their CurrentTime state.
  ctInheritAll(out, sources);
  // In an archive the copy takes its sources' zone maps, less the attributes
  // now sealed at rest, and their value profiles; what a source lacks is
  // computed from the copy's own records.
  bool appendOnly;
  {
    std::shared_lock l(shard(idx).mu());
    appendOnly = shard(idx).config().appendOnly;
  }
  if (!appendOnly || !hasZones()) return;
  const std::string attr = profileAttr();
  const bool profiled = !attr.empty() && !shouldEncrypt(attr);
  std::vector<std::shared_ptr<const zoneMap>> zs;
  std::vector<std::shared_ptr<const segProfile>> ps;
  for (const auto& s : sources) {
    if (auto z = s->zones.load(std::memory_order_acquire)) zs.push_back(std::move(z));
    if (auto p = s->profile.load(std::memory_order_acquire)) ps.push_back(std::move(p));
  }
  const bool allProfiles = ps.size() == sources.size();
  std::optional<profileAcc> acc;
  if (zs.size() == sources.size()) {
    zoneMap kept;
    const std::shared_ptr<const zoneMap> joined = joinZones(zs);
    for (const auto& [id, range] : *joined) {
      if (!shouldEncrypt(internTable().Name(id).first)) kept.emplace(id, range);
    }
    out.zones.store(std::make_shared<const zoneMap>(std::move(kept)), std::memory_order_release);
    if (profiled && !allProfiles) {
      acc.emplace().attr = attr;
      (void)computeSegZones(out, out.used(), &*acc);
    }
  } else {
    if (profiled && !allProfiles) acc.emplace().attr = attr;
    if (auto z = computeSegZones(out, out.used(), acc ? &*acc : nullptr))
      out.zones.store(std::move(z), std::memory_order_release);
  }
  if (!profiled) return;
  std::optional<segProfile> p;
  if (allProfiles) {
    std::vector<const segProfile*> in;
    in.reserve(ps.size());
    for (const auto& sp : ps) in.push_back(sp.get());
    p = mergeProfiles(in, profileBucket(), attr);
  }
  if (!p && acc) {
    const std::int64_t now = StoreMillis() / 1000;
    p = acc->finish(profileBucket(), now, now);
  }
  if (p) out.profile.store(std::make_shared<const segProfile>(std::move(*p)), std::memory_order_release);
}

bool Collection::resealOneSegment(std::size_t idx, const std::shared_ptr<Segment>& old,
                                  std::uint64_t used, const Codec* codec,
                                  std::shared_ptr<Segment>* made, bool intern) {
  SegPin pin(old);
  auto r = resealSegmentsFiltered(idx, {{old, used}}, codec, intern);
  if (!r) return false;
  const std::shared_ptr<Segment>& out = r->seg;
  // Keys evicted from the key directory are found through the segment's key
  // index: the copy takes its place with its own, in the same step.
  std::unique_ptr<const KeyIndex> keys;
  const bool evicted = old->keysEvicted.load() != nullptr;
  if (evicted && (keys = copyKeyIndex(*out)) == nullptr) {
    discardSegment(out);
    return false;
  }
  const auto takeKeys = [&] {
    if (evicted) adoptCopyKeys(*out, std::move(keys));
  };
  // An archive's copy gets its sidecar before it can replace the source:
  // its keys (and an interned copy's records) are found through it after
  // a crash that follows the swap.
  const auto sidecarFirst = [&] {
    const std::string finalPath = dir_ + "/" + std::to_string(idx) + "/" + rewriteFinalName(r->tmpName);
    out->setRenamed(finalPath);
    // With its postings, so that the indexes answer for it at once, and for
    // an interned copy through its own dictionary's ids.
    std::unique_ptr<segIndex> built;
    if (const IndexSpecPtr sp = spec(); sp && sp->any())
      built = buildSegIndexInOwnNames(*out, static_cast<std::uint32_t>(out->used()), *sp, verifyReads_);
    sealSegmentIndex(*this, *fs_, *out, built.get());
    return fs_->Exists(finalPath + ".idx");
  };
  if (!swapResealed(idx, old, out, r->relocs.front(), r->tmpName, takeKeys,
                    appendOnly_ ? sidecarFirst : std::function<bool()>()))
    return false;
  if (made != nullptr) *made = out;
  return true;
}

bool Collection::swapResealed(std::size_t idx, const std::shared_ptr<Segment>& old,
                              const std::shared_ptr<Segment>& out,
                              const std::vector<Shard::Reloc>& relocs,
                              const std::string& tmpName, const std::function<void()>& atSwap,
                              const std::function<bool()>& beforeCommit) {
  return swapResealedRun(idx, {old}, out, {relocs}, tmpName, atSwap, beforeCommit);
}

bool Collection::swapResealedRun(std::size_t idx, const std::vector<std::shared_ptr<Segment>>& olds,
                                 const std::shared_ptr<Segment>& out,
                                 const std::vector<std::vector<Shard::Reloc>>& relocs,
                                 const std::string& tmpName, const std::function<void()>& atSwap,
                                 const std::function<bool()>& beforeCommit) {
  if (olds.empty() || relocs.size() != olds.size()) {
    discardSegment(out);
    return false;
  }
  Shard& sh = *shards_[idx];
  const std::string shardDir = dir_ + "/" + std::to_string(idx);
  bool swapped = false;
  RewriteHooks hooks;
  // The copy is durable before a marker can name it and before the old
  // segments can go.
  hooks.prepare = [&] { return static_cast<bool>(out->flush()) && (!beforeCommit || beforeCommit()); };
  hooks.swap = [&](const std::string& finalPath) {
    out->setRenamed(finalPath);
    auto t = sh.lockWrite();
    swapped = olds.size() == 1 ? sh.swapResealedLocked(olds.front(), out, relocs.front())
                               : sh.swapMergedLocked(olds, out, relocs);
    if (swapped && atSwap) atSwap();
    sh.unlockWrite(t);
    return swapped;
  };
  hooks.discardOutput = [&](const std::string& path) {
    out->setRenamed(path);
    discardSegment(out);
    // A sidecar written ahead under the final name goes with it.
    if (beforeCommit) (void)fs_->Unlink(shardDir + "/" + rewriteFinalName(tmpName) + ".idx");
  };
  hooks.deleteSources = [&] {
    for (const auto& old : olds) {
      // The old segment's sidecar goes with it, as a recovery that rolls the
      // rewrite forward removes it; a reader that mapped it keeps the mapping.
      (void)fs_->Unlink(old->path() + ".idx");
      // A reader still holding the old segment keeps its bytes, but not its
      // name: after a crash its records must not come back beside their copies.
      if (old->retire()) {
        (void)old->reapAndHook();
      } else {
        (void)old->renameRetired();
      }
    }
  };
  std::vector<std::string> names;
  names.reserve(olds.size());
  for (const auto& old : olds) names.emplace_back(base::BaseName(old->path()));
  if (!commitRewriteFiles(*fs_, shardDir, tmpName, names, hooks)) return false;
  // The marks carried over at the swap.
  (void)out->msyncRange(0, out->used());
  return swapped;
}

Collection::MigrateSealedResult Collection::MigrateSealedAttrsWith(
    const MigrateSealedOptions& opts) {
  MigrateSealedResult res;
  if (!sealer_ || dir_.empty() || fs_ == nullptr) {
    res.Complete = true;
    return res;
  }
  const std::uint64_t gen = sealGen();
  const std::string stamp = sealMigrationStamp();
  if (sealMarkerCertifies(stamp)) {
    setSealCleanGen(static_cast<std::int64_t>(gen));
    res.Complete = true;
    return res;
  }
  auto maint = BeginMaintenance();
  if (!maint.owns_lock()) return res;  // closing
  int workers = opts.Workers;
  if (workers <= 0) {
    workers = static_cast<int>(std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 4));
  }
  collapseLiveChains(true);
  const sealDictChoice dc = sealMigrationDict(stamp);
  res.Resumed = dc.resumed;
  bool complete = true;
  std::mutex resMu;  // guards res and complete while jobs run

  auto carriesRetired = [&](const Segment& seg) {
    if (!dc.rotate) return false;
    return std::any_of(seg.carriedDicts.begin(), seg.carriedDicts.end(),
                       [&](std::uint32_t id) { return id != 0 && id < dc.below; });
  };
  // Collects the jobs of every shard; with onlyNew, only segments not met
  // before (the writes that arrived while earlier rounds ran).
  std::set<std::pair<std::size_t, std::uint32_t>> met;  // (shard, segment id)
  auto collect = [&](bool onlyNew) {
    std::vector<sealJob> jobs;
    for (std::size_t i = 0; i < shards_.size(); i++) {
      if (MaintenanceStopping()) {
        complete = false;
        break;
      }
      Shard& sh = *shards_[i];
      auto t = sh.lockWrite();
      if (shardHasLiveDelta(sh)) {
        sh.unlockWrite(t);
        complete = false;
        continue;
      }
      sh.closeActiveLocked();
      for (const auto& seg : sh.segs()) {
        if (!seg || seg->used() == 0) continue;
        if (!met.insert({i, seg->id()}).second && onlyNew) continue;
        jobs.push_back({i, seg, seg->used(), carriesRetired(*seg)});
      }
      sh.unlockWrite(t);
      // Commits so far are durable before any segment is replaced.
      if (!sh.sync()) {
        std::erase_if(jobs, [&](const sealJob& j) { return j.shard == i; });
        complete = false;
      }
    }
    return jobs;
  };
  auto run = [&](const std::vector<sealJob>& jobs) {
    std::unique_ptr<openProgressReporter> prog;
    if (opts.ReportProgress && !jobs.empty())
      prog = std::make_unique<openProgressReporter>(ReportOpenProgress, dir_, kPhaseSealMigrate,
                                                    static_cast<int>(jobs.size()));
    std::atomic<std::size_t> next{0};
    int done = 0;
    bool unsealedLeft = false;
    auto work = [&] {
      for (;;) {
        const std::size_t k = next.fetch_add(1);
        if (k >= jobs.size()) return;
        const sealJob& j = jobs[k];
        bool ok = true, needed = false;
        if (MaintenanceStopping()) {
          ok = false;
        } else {
          needed = onRetiredDict(*j.seg, dc.rotate, dc.below) || j.carries ||
                   segmentHasUnsealedValue(*j.seg, j.used);
          if (needed) ok = resealOneSegment(j.shard, j.seg, j.used, dc.codec);
        }
        std::lock_guard l(resMu);
        res.Examined++;
        if (needed && ok) res.Rewritten++;
        if (needed) unsealedLeft = true;
        if (!ok) complete = false;
        if (prog) prog->step(++done);
      }
    };
    std::vector<std::thread> ts;
    const std::size_t nw = std::min<std::size_t>(static_cast<std::size_t>(workers), jobs.size());
    for (std::size_t w = 1; w < nw; w++) ts.emplace_back(work);
    work();
    for (auto& t : ts) t.join();
    return unsealedLeft;
  };

  run(collect(false));
  // Writes prepared under the old set may have landed after their shard's
  // active segment was closed; they are resealed too before anything is
  // certified.
  bool fresh = complete;
  for (int round = 0; fresh && round < 3; round++) {
    auto more = collect(true);
    fresh = !more.empty() && run(more);
  }
  if (fresh) complete = false;

  if (res.Rewritten > 0 || dc.rotate) pruneDicts();
  if (complete && dc.rotate && deleteDictsBelow(dc.below)) complete = false;
  if (complete && markSealMigrationDone(stamp)) {
    setSealCleanGen(static_cast<std::int64_t>(gen));
    (void)fs_->Unlink(dir_ + "/" + std::string(kSealProgressFile));
    res.Complete = true;
  }
  return res;
}

int Collection::MigrateSealedAttrs(int workers) {
  MigrateSealedOptions o;
  o.Workers = workers;
  return MigrateSealedAttrsWith(o).Rewritten;
}

}  // namespace rovel::collections
