/*
 * Keeps one durable commit sequence per shard in a small checksummed file, and moves those
 * sequences forward while the store runs and when it opens. A raise makes the shard's commits and
 * deferred superseded-by words durable first, then stores the new value in its slot, then writes
 * the file from the slots, and puts the old value back if that write fails. The file holds every
 * shard's value, so each raise that gets that far rewrites it whole under one file lock. A file
 * that fails a check reads as no horizons.
 */
#include "rovel/collections/persist/horizon.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

std::string encodeHorizons(const std::vector<std::uint64_t>& horizons) {
  // Twelve header bytes, eight per horizon and four for the checksum: two horizons give 12 + 16 +
  // 4 = 32 bytes, the 8 * n + 16 that readHorizons expects.
  std::string out(12 + 8 * horizons.size() + 4, '\0');
  StoreU32(out.data(), kHorizonMagic);
  StoreU32(out.data() + 4, 1);
  StoreU32(out.data() + 8, static_cast<std::uint32_t>(horizons.size()));
  for (std::size_t i = 0; i < horizons.size(); ++i) StoreU64(out.data() + 12 + 8 * i, horizons[i]);
  StoreU32(out.data() + out.size() - 4,
           base::Crc32(std::string_view(out).substr(0, out.size() - 4)));
  return out;
}

std::vector<std::uint64_t> readHorizons(base::Fs& fs, const std::string& dir, std::size_t n) {
  std::vector<std::uint64_t> out(n, kNoHorizon);
  auto data = base::ReadSmallFile(fs, dir + "/" + kHorizonFile, 8 * n + 16);
  if (!data) return out;
  const std::string& b = *data;
  if (b.size() != 8 * n + 16) return out;
  if (base::Crc32(std::string_view(b).substr(0, b.size() - 4)) != LoadU32(b.data() + b.size() - 4)) {
    return out;
  }
  if (LoadU32(b.data()) != kHorizonMagic || LoadU32(b.data() + 4) != 1 ||
      LoadU32(b.data() + 8) != n) {
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = LoadU64(b.data() + 12 + 8 * i);
  return out;
}

base::Status writeHorizons(base::Fs& fs, const std::string& dir,
                           const std::vector<std::uint64_t>& horizons) {
  return base::WriteFileAtomic(fs, dir + "/" + kHorizonFile, encodeHorizons(horizons));
}

base::Status msyncSups(const std::vector<SupRef>& refs) {
  std::map<Segment*, std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const SupRef& r : refs) {
    // The offset is widened to 64 bits before the add so that the sum cannot wrap at 32.
    // References at 64 and 4096 in one segment become one range, from 64 + kOffSup to 4096 +
    // kOffSup + 8.
    std::uint64_t from = std::uint64_t{r.off} + kOffSup, to = from + 8;
    auto [it, fresh] = ranges.try_emplace(r.seg.get(), from, to);
    if (!fresh) {
      it->second.first = std::min(it->second.first, from);
      it->second.second = std::max(it->second.second, to);
    }
  }
  base::Status first;
  for (auto& [seg, range] : ranges) {
    base::Status st = seg->msyncRange(range.first, range.second);
    if (!st && first) first = st;
  }
  return first;
}

Horizons::Horizons(base::Fs& fs, std::string dir, std::size_t shards)
    : fs_(fs), dir_(std::move(dir)), slots_(new Slot[shards]), n_(shards) {}

base::Status Horizons::writeLocked() {
  std::vector<std::uint64_t> hs(n_);
  for (std::size_t i = 0; i < n_; ++i) hs[i] = slots_[i].h.load();
  return writeHorizons(fs_, dir_, hs);
}

bool Horizons::raise(std::size_t shard, std::uint64_t seq, const HorizonShardOps& ops) {
  if (ops.skip) return true;
  Slot& s = slots_[shard];
  std::lock_guard lock(s.mu);
  std::uint64_t cur = s.h.load();
  // kNoHorizon is all ones and would pass for a value above any sequence, so it is ruled out
  // before the comparison. The test sits under the slot lock because a raise that held it before
  // may already have covered seq.
  if (cur != kNoHorizon && cur >= seq) return true;
  base::Status st = ops.syncThrough ? ops.syncThrough(seq) : base::Status{};
  if (!st && base::IsDurabilityFailure(st.error()) && ops.setStickyError) {
    ops.setStickyError(st.error());
  }
  base::Status fl = ops.flushDeferredSups ? ops.flushDeferredSups() : base::Status{};
  if (!fl && base::IsDurabilityFailure(fl.error()) && ops.setStickyError) {
    ops.setStickyError(fl.error());
  }
  if (ops.stickyError && ops.stickyError()) return false;
  // A sync failure that did not stick still means seq is not durable.
  if (!st) return false;
  std::lock_guard fileLock(fileMu_);
  // writeLocked builds the image from the slots, so the new value goes in before the write and
  // comes out again if it fails.
  s.h.store(seq);
  if (!writeLocked()) {
    s.h.store(cur);
    return false;
  }
  return true;
}

void Horizons::persistAll(const std::vector<std::uint64_t>& commitSeqs) {
  std::lock_guard fileLock(fileMu_);
  std::vector<std::uint64_t> old(n_);
  for (std::size_t i = 0; i < n_ && i < commitSeqs.size(); ++i) {
    old[i] = slots_[i].h.load();
    slots_[i].h.store(commitSeqs[i]);
  }
  if (!writeLocked()) {
    for (std::size_t i = 0; i < n_ && i < commitSeqs.size(); ++i) slots_[i].h.store(old[i]);
  }
}

base::Status persistOpenHorizons(Collection& c, base::Fs& fs, const std::string& dir,
                                 const std::vector<bool>& closedClean) {
  if (c.shardCount() == 0 || c.shard(0).config().appendOnly) return {};
  std::vector<std::uint64_t> seqs;
  bool allSynced = true;
  bool changed = false;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    Shard& sh = c.shard(i);
    std::shared_lock lock(sh.mu());
    seqs.push_back(sh.commitSeq());
    changed = changed || sh.horizon() != seqs.back();
    // The close that wrote the snapshot this shard came from had synced every
    // segment and superseded-by word first, and this open wrote none of them:
    // an msync of each segment would only wait on the disk for nothing.
    if (i < closedClean.size() && closedClean[i]) continue;
    for (const auto& seg : sh.segs()) {
      if (!seg || !seg->persistent() || seg->used() == 0) continue;
      if (auto st = seg->msyncRange(0, seg->used()); !st) {
        // A durability failure ends the open, while any other sync failure just leaves the
        // horizons as they were.
        if (base::IsDurabilityFailure(st.error())) return st;
        allSynced = false;
      }
    }
  }
  // A horizon vouches for every mark at or below it: only once all is durable.
  if (!allSynced) return {};
  // The shards' horizons move after the file does, so memory does not take on a horizon that the
  // file lacks.
  if (changed && !writeHorizons(fs, dir, seqs)) return {};
  for (std::size_t i = 0; i < seqs.size(); i++) c.shard(i).setHorizon(seqs[i]);
  return {};
}

}  // namespace rovel::collections
