#include "rovel/collections/recent_samples.h"

#include <random>

#include "rovel/collections/collection.h"
#include "rovel/collections/read_failures.h"
#include "rovel/collections/walk.h"

namespace rovel::collections {

std::uint64_t processRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

namespace {

// A candidate record: its window (index into the shard's windows) and the
// frame's offset inside it; eight bytes, as a walk of 64 MiB of small frames
// lists a million and more.
struct recordSite {
  std::uint32_t win = 0;
  std::uint32_t off = 0;
};

// One shard's part of a sample, appended to out. The shard's windows are
// pinned only while it is sampled.
void recentRecordSamples(const Collection& c, const Shard& sh, std::int64_t count,
                         std::int64_t byteBudget, std::int64_t scanLimit, const RandomSource& rnd,
                         RecordSamples& out) {
  const Shard::Snapshot snap = sh.snapshot();
  const auto& wins = snap.windows.windows();
  std::vector<recordSite> sites;
  std::uint64_t scanned = 0;
  for (std::size_t i = wins.size(); i-- > 0;) {
    const SegWindow& w = wins[i];
    if (w.used == 0) continue;
    // The walk skips damaged spans, stops at a frame length that does not fit
    // the window, and hands over only data records visible at the snapshot.
    forEachVisibleWindowRef(
        snap.seq,
        [&](const SegWindow&, std::uint32_t off) {
          sites.push_back({static_cast<std::uint32_t>(i), off});
          return true;
        },
        w);
    scanned += w.used;
    if (scanned >= static_cast<std::uint64_t>(scanLimit)) break;
  }
  std::string scratch;
  std::int64_t taken = 0;
  std::uint64_t bytes = 0;
  std::size_t m = sites.size();
  while (m > 0 && bytes < static_cast<std::uint64_t>(byteBudget) && (count <= 0 || taken < count)) {
    // A partial Fisher-Yates shuffle: each candidate is drawn at most once.
    const std::size_t pick = static_cast<std::size_t>(rnd() % m);
    std::swap(sites[pick], sites[m - 1]);
    const recordSite site = sites[--m];
    // The largest sequence merges a delta record onto its base.
    auto rec = c.wireAt(~std::uint64_t{0}, scratch, false, wins[site.win],
                        site.off);
    if (!rec) {
      countUnreadableRecord(readReasonOf(rec.error()));
      continue;
    }
    // Segments carry no attribute-name dictionary in this store, so every
    // record is already self-contained.
    out.add(*rec);
    bytes += rec->size();
    taken++;
  }
}

}  // namespace

RecordSamples Collection::collectSamplesRecent(std::int64_t target, std::int64_t byteBudget,
                                               std::int64_t scanLimit,
                                               const RandomSource& rnd) const {
  RecordSamples out;
  const auto shards = static_cast<std::int64_t>(shards_.size());
  if (shards == 0) return out;
  if (byteBudget <= 0) byteBudget = kSampleDefaultBudget;
  if (scanLimit <= 0) scanLimit = kSampleScanLimit;
  std::int64_t perCount = target / shards;
  if (target > 0 && perCount < 1) perCount = 1;
  std::int64_t perBytes = byteBudget / shards;
  if (perBytes < 1) perBytes = byteBudget;
  for (const auto& s : shards_) recentRecordSamples(*this, *s, perCount, perBytes, scanLimit, rnd, out);
  return out;
}

RecordSamples Collection::CollectSamplesRecent(std::int64_t target, std::int64_t byteBudget,
                                               std::int64_t scanLimit) const {
  return collectSamplesRecent(target, byteBudget, scanLimit, processRandom);
}

RecordSamples Collection::CollectSamplesRecentN(std::int64_t target) const {
  return collectSamplesRecent(target, kSampleCountBudget, 0, processRandom);
}

}  // namespace rovel::collections
