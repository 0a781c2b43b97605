#include "rovel/collections/tuning/recent_samples.h"

#include <algorithm>
#include <random>
#include <vector>

#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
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

bool regionRaw(const columnarBlock& b, int kind, std::string& scratch, std::string_view& out) {
  colSpan span;
  switch (kind) {
    case kRegionColdNum: span = b.coldNumCompS; break;
    case kRegionStrings: span = b.strCompS; break;
    case kRegionCold: span = b.coldCompS; break;
    default: return false;
  }
  out = {};
  if (span.n == 0) return true;
  const std::string_view bytes = b.bytes(span);
  if (bytes.empty() || b.codec == nullptr) return false;
  auto raw = b.codec->Decompress(scratch, bytes);
  if (!raw) return false;
  out = *raw;
  return true;
}

std::vector<std::string> sampleKind(const std::vector<const columnarBlock*>& blocks, int kind, std::int64_t budget) {
  std::vector<std::string> out;
  if (budget <= 0 || blocks.empty()) return out;
  const auto total = static_cast<std::uint64_t>(budget);
  const std::uint64_t share =
      std::max<std::uint64_t>(total / blocks.size(), kRegionPiece);
  std::uint64_t taken = 0;
  std::string scratch;
  for (const columnarBlock* b : blocks) {
    if (taken >= total) break;
    std::string_view raw;
    if (!regionRaw(*b, kind, scratch, raw) || raw.empty()) continue;
    std::uint64_t fromBlock = 0;
    for (std::size_t at = 0; at < raw.size() && taken < total && fromBlock < share; at += 2 * kRegionPiece) {
      std::string piece(raw.substr(at, kRegionPiece));
      taken += piece.size();
      fromBlock += piece.size();
      out.push_back(std::move(piece));
    }
  }
  return out;
}

std::vector<std::string> Collection::CollectRegionSamples(std::int64_t pieceBudget, std::int64_t segLimit) const {
  std::vector<std::string> out;
  if (pieceBudget <= 0) return out;
  // Every shard's windows stay pinned until the pieces are copied: a block's
  // bytes may lie in its segment's mapping, which a released segment gives up.
  std::vector<Shard::Snapshot> snaps;
  snaps.reserve(shards_.size());
  for (const auto& s : shards_) snaps.push_back(s->snapshot());
  std::vector<const columnarBlock*> blocks;
  std::vector<std::shared_ptr<const colSegment>> forms;  // kept while the blocks are read
  std::uint64_t total = 0;
  bool full = false;
  for (const Shard::Snapshot& snap : snaps) {
    const auto& wins = snap.windows.windows();
    for (std::size_t i = wins.size(); i-- > 0 && !full;) {
      const SegWindow& w = wins[i];
      if (w.active || w.used == 0 || w.seg == nullptr) continue;
      auto cs = w.seg->colblk.load(std::memory_order_acquire);
      if (cs == nullptr || cs->blocks.empty()) continue;
      for (const auto& b : cs->blocks) blocks.push_back(b.get());
      forms.push_back(std::move(cs));
      total += w.used;
      if (segLimit > 0 && total >= static_cast<std::uint64_t>(segLimit)) full = true;
    }
    if (full) break;
  }
  if (blocks.empty()) return out;
  for (int kind : {kRegionColdNum, kRegionStrings, kRegionCold}) {
    auto part = sampleKind(blocks, kind, pieceBudget / 3);
    for (std::string& p : part) out.push_back(std::move(p));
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
