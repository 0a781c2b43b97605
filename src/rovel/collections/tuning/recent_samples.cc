#include "rovel/collections/tuning/recent_samples.h"

#include <algorithm>
#include <random>
#include <vector>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/shard/walk.h"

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

// Whether the frame at off holds a system record; the walk hands over only
// frames that lie in the window.
bool systemFrame(std::string_view arena, std::uint32_t off) {
  if (arena.size() < off + kFrameHeader + 1) return false;
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  return (flags & kKeyLenMask) > 0 && arena[off + kFrameHeader] == '\0';
}

// Calls visit(window index, frame offset) for every candidate of a shard's
// snapshot: the visible data records of its windows, newest window first,
// until scanLimit bytes of windows have been walked. The walk skips damaged
// spans, stops at a frame length that does not fit the window, and hands over
// only data records visible at the snapshot. System records (keys beginning
// with the byte 0: idempotency markers and the like) are the store's own
// bookkeeping, so they never shape what the table's records look like.
template <typename Visit>
void forEachCandidate(const Shard::Snapshot& snap, std::int64_t scanLimit, Visit&& visit) {
  const auto& wins = snap.windows.windows();
  std::uint64_t scanned = 0;
  for (std::size_t i = wins.size(); i-- > 0;) {
    const SegWindow& w = wins[i];
    if (w.used == 0) continue;
    forEachVisibleWindowRef(
        snap.seq,
        [&](const SegWindow& win, std::uint32_t off) {
          if (systemFrame(win.data, off)) return true;
          visit(i, off);
          return true;
        },
        w);
    scanned += w.used;
    if (scanned >= static_cast<std::uint64_t>(scanLimit)) break;
  }
}

std::int64_t candidateCount(const Shard& sh, std::int64_t scanLimit) {
  const Shard::Snapshot snap = sh.snapshot();
  std::int64_t n = 0;
  forEachCandidate(snap, scanLimit, [&](std::size_t, std::uint32_t) { n++; });
  return n;
}

// Per-shard counts for a target: an even split, except that a shard holding
// fewer candidates than its share passes the rest to the others. A table with
// no more candidates than the target is then sampled whole, so a caller may
// read "fewer samples than asked for" as "every record was seen".
std::vector<std::int64_t> shardQuotas(const std::vector<std::int64_t>& have, std::int64_t target) {
  const std::size_t n = have.size();
  std::vector<std::int64_t> q(n, 0);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n; i++) open.push_back(i);
  std::int64_t left = target;
  // Each round fills the shards that hold no more than the even share of
  // what is left; at most one round per shard.
  while (!open.empty() && left > 0) {
    const std::int64_t share = left / static_cast<std::int64_t>(open.size());
    std::vector<std::size_t> rest;
    for (std::size_t i : open) {
      if (have[i] <= share) {
        q[i] = have[i];
        left -= have[i];
      } else {
        rest.push_back(i);
      }
    }
    if (rest.size() == open.size()) {
      // Every remaining shard holds more than its share: split what is left
      // evenly, the remainder going to the first ones, at least 1 each.
      std::int64_t extra = left % static_cast<std::int64_t>(rest.size());
      for (std::size_t i : rest) {
        q[i] = std::max<std::int64_t>(1, share + (extra > 0 ? 1 : 0));
        if (extra > 0) extra--;
      }
      break;
    }
    open = std::move(rest);
  }
  return q;
}

// One shard's part of a sample, appended to out. The shard's windows are
// pinned only while it is sampled.
void recentRecordSamples(const Collection& c, const Shard& sh, std::int64_t count,
                         std::int64_t byteBudget, std::int64_t scanLimit, const RandomSource& rnd,
                         RecordSamples& out) {
  const Shard::Snapshot snap = sh.snapshot();
  const auto& wins = snap.windows.windows();
  std::vector<recordSite> sites;
  forEachCandidate(snap, scanLimit, [&](std::size_t i, std::uint32_t off) {
    sites.push_back({static_cast<std::uint32_t>(i), off});
  });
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
  if (target <= 0) {
    std::int64_t perBytes = byteBudget / shards;
    if (perBytes < 1) perBytes = byteBudget;
    for (const auto& s : shards_) recentRecordSamples(*this, *s, 0, perBytes, scanLimit, rnd, out);
    return out;
  }
  // A first walk counts each shard's candidates so that the target can be
  // split by what the shards hold; it reads frame headers only.
  std::vector<std::int64_t> have;
  have.reserve(shards_.size());
  for (const auto& s : shards_) have.push_back(candidateCount(*s, scanLimit));
  const std::vector<std::int64_t> quota = shardQuotas(have, target);
  std::int64_t quotaSum = 0;
  for (std::int64_t q : quota) quotaSum += q;
  for (std::size_t i = 0; i < shards_.size(); i++) {
    // A shard whose quota is 0 holds no candidate: skip it rather than pass
    // 0, which means no limit.
    if (quota[i] <= 0) continue;
    // The byte budget follows the count, so a shard that takes more than an
    // even share is not cut short by an even share of the bytes.
    const auto bytes = static_cast<std::int64_t>(static_cast<long double>(byteBudget) * quota[i] / quotaSum);
    recentRecordSamples(*this, *shards_[i], quota[i], std::max<std::int64_t>(bytes, 1), scanLimit, rnd, out);
  }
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
