/*
 * Opens a collection from its directory, or a plain one when no directory is given. Dictionaries
 * are opened first, because loading a shard looks up codecs by dictionary id; then each shard gets
 * its horizon, is loaded and has its time index rebuilt. Once shards are being loaded, a failure
 * releases their segments before the error is returned. Last, an allocator is installed that
 * numbers new segment files after the highest one found.
 */
#include "rovel/collections/store_open.h"

#include <atomic>
#include <memory>

#include "rovel/collections/dict_replica.h"
#include "rovel/collections/horizon.h"
#include "rovel/collections/segment.h"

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

// Unmaps the segments of the first upto shards, each under its shard's lock. Close errors are
// dropped because the callers are already returning the error that stopped the open.
void releaseLoaded(Collection& c, std::size_t upto) {
  for (std::size_t i = 0; i < upto && i < c.shardCount(); i++) {
    Shard& s = c.shard(i);
    std::unique_lock lock(s.mu());
    for (const auto& seg : s.segs())
      if (seg) (void)seg->closeUnmap();
  }
}

}  // namespace

std::uint64_t OpenReport::damageStops() const {
  std::uint64_t n = 0;
  for (const auto& s : shards) n += s.rebuild.DamageStops.size();
  return n;
}

// True as soon as one shard reports any of these repairs. Damage stops are not part of the test;
// damageStops counts them separately.
bool OpenReport::rebuiltAnything() const {
  for (const auto& s : shards) {
    const RebuildReport& r = s.rebuild;
    if (r.SupersessionsUndone || r.MarksRecomputed || r.DeletesReplayed || r.OrphansSuperseded ||
        r.DamagedRecords || r.FramingCuts || r.NewSegmentStarted)
      return true;
  }
  return false;
}

base::Result<std::unique_ptr<Collection>> Open(Options opts, base::Fs& fs, OpenReport* report) {
  // Copied before opts is moved into Collection::New, since the path is needed throughout the
  // open.
  const std::string dir = opts.Dir;
  if (dir.empty()) return Collection::New(std::move(opts));
  VELMAR_TRY(fs.MkdirAll(dir, 0755));
  VELMAR_ASSIGN_OR_RETURN(auto c, Collection::New(std::move(opts)));
  c->setInlineForOpen(true);
  VELMAR_TRY(fs.MkdirAll(dir + "/dicts", 0755));
  VELMAR_TRY(claimWatchEpochAtOpen(*c, fs, dir));

  const StoreHasher hasher(*c);
  const Codec* base = c->codec() != nullptr ? c->codec() : IdentityCodec();
  VELMAR_TRY(openDicts(*c, fs, dir, base));
  storeDictState* dicts = c->dictState();
  const CodecLookup codecs = [dicts](std::uint32_t id) { return dicts->reg.codecFor(id); };
  const std::vector<std::uint64_t> horizons = readHorizons(fs, dir, c->shardCount());
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;
  for (std::size_t i = 0; i < c->shardCount(); i++) {
    const std::string shardDir = dir + "/" + std::to_string(i);
    if (auto st = fs.MkdirAll(shardDir, 0755); !st) {
      // Shard i has not been loaded yet, so only those before it are released; a failure inside
      // loadShard passes i + 1 to include the shard that may be partly loaded.
      releaseLoaded(*c, i);
      return std::unexpected(st.error());
    }
    c->shard(i).setHorizon(horizons[i]);
    auto loaded = loadShard(c->shard(i), fs, shardDir, hasher, codecs, dicts);
    if (!loaded) {
      releaseLoaded(*c, i + 1);
      return std::unexpected(base::Error::Wrap("recover shard " + std::to_string(i), loaded.error()));
    }
    c->shard(i).rebuildTimeIndex();
    // Takes the highest file number before the result is moved into the report. The counter is
    // shared so that it outlives this function inside the shard's allocator.
    counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(loaded->highest));
    if (report != nullptr) report->shards.push_back(std::move(*loaded));
  }
  c->adoptWatchEpochAtOpen();
  c->reportDictMismatches();
  if (auto st = persistOpenHorizons(*c, fs, dir); !st) {
    releaseLoaded(*c, c->shardCount());
    return std::unexpected(st.error());
  }
  c->setSegmentAllocForOpen([&fs, &dir, &counters, dicts](std::uint32_t shard) -> SegmentAlloc {
    const std::string shardDir = dir + "/" + std::to_string(shard);
    auto counter = counters[shard];
    // Keeps its own copies of the directory and the counter, but holds fs by reference, so the
    // file system must outlive the allocator.
    return [&fs, shardDir, counter, dicts](
               std::uint32_t id, std::uint64_t size,
               const Codec* codec) -> base::Result<std::shared_ptr<Segment>> {
      // fetch_add returns the old value, so with a highest number of 7 the first new file gets 8.
      // Relaxed order is enough because the counter only has to give distinct numbers.
      const std::uint64_t n = counter->fetch_add(1, std::memory_order_relaxed) + 1;
      // A codec that the registry does not know gets id 0, so file 8 would be named seg-8.d0.dat.
      const std::uint32_t dictID = dicts->reg.idFor(codec).value_or(0);
      const std::string path =
          shardDir + "/seg-" + std::to_string(n) + ".d" + std::to_string(dictID) + ".dat";
      VELMAR_ASSIGN_OR_RETURN(auto seg, Segment::NewMmap(fs, id, size, codec, path));
      // The new name must survive a crash with the acknowledged writes in it.
      if (auto st = fs.SyncDir(shardDir); !st) {
        (void)seg->closeUnmap();
        (void)fs.Unlink(path);
        return std::unexpected(st.error());
      }
      return seg;
    };
  });
  return c;
}

}  // namespace rovel::collections
