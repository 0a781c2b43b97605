#include "rovel/collections/persist/store_open.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/persist/horizon.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/persist/txn_floor.h"
#include "rovel/collections/persist/txn_recover.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"

namespace rovel::collections {

namespace {

// The store's own key hash, as the shards were written with it.
class StoreHasher final : public Hasher {
 public:
  explicit StoreHasher(const Collection& c) : c_(c) {}
  std::uint64_t Hash(std::string_view key) const override { return c_.hash(key); }

 private:
  const Collection& c_;
};

// The watch epoch of a cleanly closed predecessor (read, removed, directory
// synced) before anything can be written.
base::Status claimWatchEpochAtOpen(Collection& c, base::Fs& fs, const std::string& dir) {
  return c.claimWatchEpoch(fs, dir);
}

// Unmaps the segments of the shards loaded so far and clears those shards;
// the release errors joined into one, or none.
std::optional<base::Error> releaseLoaded(Collection& c, std::size_t upto) {
  std::optional<base::Error> joined;
  for (std::size_t i = 0; i < upto && i < c.shardCount(); i++) {
    Shard& s = c.shard(i);
    std::unique_lock lock(s.mu());
    if (auto st = s.teardownLocked(); !st)
      joined = joined ? base::Error::New(joined->message() + "; " + st.error().message())
                      : st.error();
  }
  return joined;
}

base::Error withRelease(base::Error err, const std::optional<base::Error>& rel) {
  if (!rel) return err;
  return base::Error::Wrap(err.message() + "; release segments", *rel);
}

// Every loss the load saw is said in the log, with the file and the reason:
// the open itself carries on with what is readable.
void logShardLosses(const ShardLoadResult& r) {
  for (const LostSegment& l : r.lost) {
    base::LogError(l.present == 0 ? "collections: a segment the last clean close recorded is missing; its records are lost"
                                  : "collections: a segment is shorter than the last clean close recorded; the records past its end are lost",
                   {{"file", l.path},
                    {"recorded_bytes", std::to_string(l.recorded)},
                    {"present_bytes", std::to_string(l.present)},
                    {"current_records_lost", std::to_string(l.records)}});
  }
  for (const DamageStop& st : r.rebuild.DamageStops) {
    base::LogError(st.Recovered ? "collections: damaged records skipped at open; the frames after them were recovered"
                                : "collections: damaged records at open; the segment is read only up to them",
                   {{"file", st.Path},
                    {"offset", std::to_string(st.Offset)},
                    {"damaged_spans", std::to_string(st.Damaged)},
                    {"records_not_loaded", std::to_string(st.Records)}});
  }
  for (const std::string& f : r.ignoredFiles)
    base::LogWarn("collections: file ignored at open: its name is not a segment's", {{"file", f}});
}

// The records of a shard the load could not bring back: those logged above.
std::uint64_t recordsNotLoaded(const ShardLoadResult& r) {
  std::uint64_t n = r.rebuild.RecordsNotLoaded;
  for (const LostSegment& l : r.lost) n += l.records;
  return n;
}

void addShardDiag(OpenIndexDiag& d, const ShardLoadResult& r, std::chrono::nanoseconds took) {
  for (const auto& f : r.ignoredFiles) d.addIgnoredFile(f);
  for (const DamageStop& st : r.rebuild.DamageStops)
    d.addDamageStop(OpenDamageStop{st.Path, static_cast<std::int64_t>(st.Offset), 0,
                                   static_cast<int>(st.Damaged), false, false, st.Recovered, 0});
  d.ChainLinksRepaired += static_cast<int>(r.rebuild.ChainLinksRepaired);
  d.SupersessionsUndone += static_cast<int>(r.rebuild.SupersessionsUndone);
  d.DeletesReplayed += static_cast<int>(r.rebuild.DeletesReplayed);
  d.Timing.DirRestore += took;
  d.Timing.DirRebuilt = d.Timing.DirRebuilt || r.dirRebuilt;
  d.Timing.RecordsWalked += static_cast<std::int64_t>(r.rebuild.FramesWalked);
}

// The time index of a loaded shard rebuilt, the dictionary and columnar
// payload records of its segments published, then the sealed segments'
// sidecars (which also puts back the directory entries the load held aside). A segment whose sidecar
// covers it exactly gives the records' offsets, or says it has none, in its
// tail and key index flags; only the others walk their frames, once for
// both records.
base::Status publishShardRecords(Collection& c, base::Fs& fs, Shard& sh, const std::vector<SegTimeMarkers>& markers) {
  sh.rebuildTimeIndex(markers);
  std::vector<std::shared_ptr<Segment>> segs;
  {
    std::unique_lock lock(sh.mu());
    segs = sh.segs();
  }
  struct hints {
    std::uint32_t dict = 0, col = 0;
    std::uint16_t flags = 0;
  };
  std::vector<hints> found(segs.size());
  for (std::size_t k = 0; k < segs.size(); k++) {
    const auto& seg = segs[k];
    if (seg == nullptr) continue;
    hints& f = found[k];
    if (seg->persistent() && !seg->path().empty()) {
      const trailerHints h = readSidecarTrailer(fs, seg->path() + ".idx");
      if (h.used > 0 && static_cast<std::uint64_t>(h.used) == seg->used()) {
        f.dict = h.dictHint;
        f.col = h.colHint;
        f.flags = h.flags & (kAbsentDict | kAbsentColDamage);
      }
    }
    const bool needDict = f.dict == 0 && !(f.flags & kAbsentDict);
    const bool needCol = f.col == 0 && !(f.flags & kAbsentColDamage);
    if (needDict || needCol) {
      const specialFrames w = findSpecialFrames(*seg, kFlagsColPayload);
      if (needDict) {
        f.dict = w.dict.value_or(0);
        if (!w.dict) f.flags |= kAbsentDict;
      }
      if (needCol) {
        f.col = w.col.value_or(0);
        if (!w.col) f.flags |= kAbsentColDamage;
      }
    }
    (void)publishSegDictAt(seg.get(), f.dict, f.flags & kAbsentDict);
    (void)markSegDictNeed(*seg);
  }
  // A segment's attribute dictionary comes first: a payload keyed by it is
  // bound to it.
  for (std::size_t k = 0; k < segs.size(); k++) {
    const auto& seg = segs[k];
    if (seg == nullptr) continue;
    VELMAR_TRY(c.publishColNative(seg.get(), found[k].col, found[k].flags & kAbsentColDamage));
  }
  publishSidecarsAtOpen(c, fs, sh);
  return {};
}

}  // namespace

std::uint64_t OpenReport::damageStops() const {
  std::uint64_t n = 0;
  for (const auto& s : shards) n += s.rebuild.DamageStops.size();
  return n;
}

bool OpenReport::rebuiltAnything() const {
  for (const auto& s : shards) {
    const RebuildReport& r = s.rebuild;
    if (r.SupersessionsUndone || r.MarksRecomputed || r.DeletesReplayed || r.OrphansSuperseded ||
        r.DamagedRecords || r.FramingCuts || r.NewSegmentStarted || r.UnfinishedTxnFrames)
      return true;
  }
  return false;
}

base::Result<std::unique_ptr<Collection>> Open(Options opts, base::Fs& fs, OpenReport* report) {
  VELMAR_TRY(checkDataKey(opts.DataKey ? opts.DataKey->view() : std::string_view()));
  const std::string dir = opts.Dir;
  if (dir.empty()) {
    VELMAR_ASSIGN_OR_RETURN(auto c, Collection::New(std::move(opts)));
    c->NoteOpenedEmpty();
    return c;
  }
  VELMAR_TRY(fs.MkdirAll(dir, 0755));
  OpenReport local;
  if (report == nullptr) report = &local;
  report->diag.Dir = dir;
  VELMAR_ASSIGN_OR_RETURN(auto c, Collection::New(std::move(opts)));
  c->setInlineForOpen(true);
  c->setFsForOpen(&fs);
  VELMAR_TRY(c->initDeltaMode(fs, dir));
  VELMAR_TRY(fs.MkdirAll(dir + "/dicts", 0755));
  VELMAR_TRY(claimWatchEpochAtOpen(*c, fs, dir));

  const StoreHasher hasher(*c);
  const Codec* base = c->codec() != nullptr ? c->codec() : IdentityCodec();
  VELMAR_TRY(openDicts(*c, fs, dir, base));
  storeDictState* dicts = c->dictState();
  const CodecLookup codecs = [dicts](std::uint32_t id) { return dicts->reg.codecFor(id); };
  const std::vector<std::uint64_t> horizons = readHorizons(fs, dir, c->shardCount());
  std::vector<std::string> shardDirs;
  for (std::size_t i = 0; i < c->shardCount(); i++) shardDirs.push_back(dir + "/" + std::to_string(i));
  auto snaps = claimDirSnapshots(fs, shardDirs);
  const std::size_t n = c->shardCount();
  for (std::size_t i = 0; i < n; i++) {
    if (auto st = fs.MkdirAll(shardDirs[i], 0755); !st) return std::unexpected(st.error());
    c->shard(i).setHorizon(horizons[i]);
  }

  // Shards share nothing while they load, so they load side by side; the
  // results are taken in shard order, so nothing depends on scheduling.
  std::vector<std::optional<base::Result<ShardLoadResult>>> loads(n);
  std::vector<std::chrono::nanoseconds> took(n);
  auto eachShard = [&](const auto& fn) {
    const std::size_t workers =
        std::min<std::size_t>({n, std::max(1u, std::thread::hardware_concurrency()), 16});
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        const auto began = std::chrono::steady_clock::now();
        fn(i);
        took[i] += std::chrono::steady_clock::now() - began;
      }
    };
    std::vector<std::thread> ts;
    for (std::size_t w = 1; w < workers; w++) ts.emplace_back(work);
    work();
    for (auto& t : ts) t.join();
  };
  eachShard([&](std::size_t i) {
    loads[i] = loadShardSegments(c->shard(i), fs, shardDirs[i], hasher, codecs, dicts,
                                 std::move(snaps[i]), true);
  });
  // A transaction over several shards counts only when each of them holds
  // its whole part: every shard's marks are looked at before any directory
  // is rebuilt.
  // A shard cut short by damage is read past it for its marks, and where
  // it could not be read may hide a mark (txn_recover.h).
  std::vector<std::optional<std::vector<std::pair<TxnMark, std::uint64_t>>>> marks(n);
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> unread(n);
  // Each shard's walk reads only its own segments: they walk side by side.
  eachShard([&](std::size_t i) {
    if (!*loads[i] || !(*loads[i])->rebuildPending) return;
    const RebuildReport& cut = (*loads[i])->extentReport;
    if (cut.FramingCuts == 0 && cut.DamageStops.empty()) {
      marks[i] = DirRebuild::scanTxnMarks(c->shard(i), n);
    } else {
      TxnMarkSurvey s = DirRebuild::surveyTxnMarks(c->shard(i), n);
      marks[i] = std::move(s.marks);
      unread[i] = std::move(s.unread);
    }
  });
  auto floors = readTxnFloors(fs, dir, n);
  if (!floors) {
    (void)releaseLoaded(*c, n);
    return std::unexpected(floors.error());
  }
  const auto dropSeqs = unfinishedTxnParts(marks, unread, &*floors);
  for (std::size_t i = 0; i < n; i++) {
    // Held until the next settling writes them down: until then the old
    // floors stand, which keep every mark these decisions rest on.
    c->shard(i).setTxnFloor(floors->floor[i]);
    c->shard(i).setTxnLeftOut(dropSeqs[i]);
  }
  eachShard([&](std::size_t i) {
    if (*loads[i] && (*loads[i])->rebuildPending)
      rebuildLoadedShard(c->shard(i), hasher, **loads[i], dropSeqs[i]);
  });
  std::uint64_t notLoaded = 0, unfinishedFrames = 0, unfinishedShards = 0;
  for (std::size_t i = 0; i < n; i++) {
    auto& loaded = *loads[i];
    if (!loaded) {
      return std::unexpected(withRelease(
          base::Error::Wrap("recover shard " + std::to_string(i), loaded.error()),
          releaseLoaded(*c, n)));
    }
    logShardLosses(*loaded);
    notLoaded += recordsNotLoaded(*loaded);
    if (loaded->rebuild.UnfinishedTxnFrames > 0) {
      unfinishedFrames += loaded->rebuild.UnfinishedTxnFrames;
      unfinishedShards++;
    }
  }
  // Once per open: a commit the crash cut short was never acknowledged.
  if (unfinishedFrames > 0)
    base::LogWarn("collections: transactions over several shards had not finished their commit at the "
                  "crash (never acknowledged); their records were left out",
                  {{"records_left_out", std::to_string(unfinishedFrames)},
                   {"shards", std::to_string(unfinishedShards)}});
  // Converted segments are read through their columns from now on; a
  // payload of a format this build cannot read stops the open. Shards do
  // this side by side; the first error in shard order is the open's.
  std::vector<base::Status> published(n);
  eachShard([&](std::size_t i) {
    const std::vector<SegTimeMarkers> none;
    published[i] = publishShardRecords(*c, fs, c->shard(i), *loads[i] ? (*loads[i])->timeMarkers : none);
  });
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;
  std::vector<bool> closedClean(n, false);
  for (std::size_t i = 0; i < n; i++) {
    if (!published[i]) {
      return std::unexpected(withRelease(
          base::Error::Wrap("recover shard " + std::to_string(i), published[i].error()), releaseLoaded(*c, n)));
    }
    auto& loaded = *loads[i];
    addShardDiag(report->diag, *loaded, took[i]);
    counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(loaded->highest));
    closedClean[i] = !loaded->dirRebuilt;
    report->shards.push_back(std::move(*loaded));
  }
  c->setDamagedAtOpen(static_cast<std::int64_t>(std::min<std::uint64_t>(notLoaded, INT64_MAX)));
  c->adoptWatchEpochAtOpen();
  // Snapshot leases do not survive a restart, so nothing older than what was
  // loaded is known to be kept: cursors of earlier snapshots have expired.
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    Shard& sh = c->shard(i);
    std::unique_lock lock(sh.mu());
    sh.setGcFloorLocked(sh.commitSeq());
  }
  c->reportDictMismatches();
  c->rebuildOrdered();
  c->setSegNumsForOpen(counters);
  if (auto st = persistOpenHorizons(*c, fs, dir, closedClean); !st) {
    releaseLoaded(*c, c->shardCount());
    return std::unexpected(st.error());
  }
  c->setSegmentAllocForOpen([&fs, &dir, &counters, dicts](std::uint32_t shard) -> SegmentAlloc {
    const std::string shardDir = dir + "/" + std::to_string(shard);
    auto counter = counters[shard];
    return [&fs, shardDir, counter, dicts](
               std::uint32_t id, std::uint64_t size,
               const Codec* codec) -> base::Result<std::shared_ptr<Segment>> {
      const std::uint64_t n = counter->fetch_add(1, std::memory_order_relaxed) + 1;
      // A segment that could not be made gives its number back unless a later
      // one was taken meanwhile, so that a full disk leaves no gaps.
      auto giveBack = [&] {
        std::uint64_t taken = n;
        (void)counter->compare_exchange_strong(taken, n - 1, std::memory_order_relaxed);
      };
      const std::uint32_t dictID = dicts->reg.idFor(codec).value_or(0);
      const std::string path =
          shardDir + "/seg-" + std::to_string(n) + ".d" + std::to_string(dictID) + ".dat";
      auto seg = Segment::NewMmap(fs, id, size, codec, path);
      if (!seg) {
        giveBack();
        return std::unexpected(seg.error());
      }
      // The new name must survive a crash with the acknowledged writes in it.
      if (auto st = fs.SyncDir(shardDir); !st) {
        (void)(*seg)->closeUnmap();
        (void)fs.Unlink(path);
        giveBack();
        return std::unexpected(st.error());
      }
      return std::move(*seg);
    };
  });
  // Deltas must live only in active segments; any found elsewhere are
  // rewritten whole now.
  std::size_t stranded = 0;
  auto strandedKeys = c->checkSealCollapseInvariant(10'000, &stranded);
  if (stranded > 0) {
    report->diag.StrandedSealedDeltas = static_cast<int>(std::min<std::size_t>(stranded, INT32_MAX));
    report->diag.StrandedSealedKeys.assign(
        strandedKeys.begin(), strandedKeys.begin() + std::min<std::size_t>(strandedKeys.size(), 20));
    c->repairStrandedSealedDeltas(strandedKeys);
  }
  c->certifySealedAtOpen();
  // What was loaded is durable; a sync pass over nothing dirty says so, so
  // that readers' snapshots start at the loaded commit sequence.
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    Shard& sh = c->shard(i);
    (void)sh.syncFor(sh.commitSeq());
  }
  // Everything loaded is durable once the horizons say so: every transaction
  // in it is settled, finished or left out (txn_floor.h).
  bool durable = true;
  for (std::size_t i = 0; i < c->shardCount(); i++)
    durable = durable && c->shard(i).horizon() == c->shard(i).commitSeq();
  if (durable) (void)settleTxnFloors(*c, fs, dir);
  {
    const auto began = std::chrono::steady_clock::now();
    c->loadDemand();
    report->diag.Timing.LoadDemand += std::chrono::steady_clock::now() - began;
  }
  ReportOpenDiag(report->diag);
  c->NoteOpenedEmpty();
  return c;
}

}  // namespace rovel::collections
