// Tiered merging of an append-only store: a pass picks runs of adjacent
// small sealed segments of the first shard and replaces each by one segment,
// within a budget of merges and bytes. A merge concatenates the sources'
// columnar payloads where that applies (concat.cc), else rewrites their
// records; either way the new segment is staged as a "tmp-merge-" file and
// replaces its sources through the crash-safe rewrite, taking the oldest
// source's place so that the order of segments stays the order of records.
#include "rovel/collections/maintain/merge.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <thread>

#include "base/fs.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/sidecar_lifecycle.h"

namespace rovel::collections {

std::int64_t mergeTier(const MergeOptions& o, std::int64_t maxBytes, std::int64_t segSize) {
  if (o.TargetSegmentBytes <= 0) return 0;
  std::int64_t t = std::min(o.TargetSegmentBytes, o.MaxSegmentBytes);
  if (maxBytes > 0) t = std::min(t, maxBytes / 32);
  // Segments that are large beside the tier would make every run a single
  // segment's worth: the count rule alone applies.
  if (segSize > 0 && t < 4 * segSize) return 0;
  return t;
}

std::optional<mergeRun> pickTierRun(const std::vector<mergeCand>& sealed, std::int64_t tier,
                                    const MergeOptions& o) {
  const auto c = static_cast<std::int64_t>(sealed.size());
  if (tier <= 0 || c <= o.KeepRecent) return std::nullopt;
  const auto eligible = static_cast<std::size_t>(c - o.KeepRecent);
  mergeRun run;
  std::int64_t sum = 0;
  const auto restart = [&] {
    run.count = 0;
    sum = 0;
  };
  for (std::size_t i = 0; i < eligible; i++) {
    const mergeCand& s = sealed[i];
    if (s.used >= tier / 2 || s.refused) {
      if (run.count >= 2) return run;
      restart();
      continue;
    }
    if (run.count > 0 && (sum + s.used > o.MaxSegmentBytes || static_cast<std::int64_t>(run.count) >= o.MaxRun)) {
      if (run.count >= 2) return run;
      restart();
    }
    if (run.count == 0) run.first = i;
    run.count++;
    sum += s.used;
    if (sum >= tier && run.count >= 2) return run;
  }
  // A run still below the tier waits for more segments or one that closes it.
  return std::nullopt;
}

std::optional<mergeRun> pickCountRun(const std::vector<mergeCand>& sealed, std::int64_t budget,
                                     const MergeOptions& o) {
  const auto c = static_cast<std::int64_t>(sealed.size());
  if (c <= o.TargetSegments || c <= o.KeepRecent || c - o.KeepRecent < 2) return std::nullopt;
  std::int64_t total = 0;
  for (const mergeCand& s : sealed) total += s.used;
  const std::int64_t cap = budget > 0 && budget < o.MaxSegmentBytes ? budget : o.MaxSegmentBytes;
  std::int64_t aim = total / o.TargetSegments;
  aim = std::max(aim, o.MinMergeBytes);
  aim = std::min(aim, o.MaxSegmentBytes);
  aim = std::min(aim, cap);
  const auto eligible = static_cast<std::size_t>(c - o.KeepRecent);
  mergeRun run;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < eligible; i++) {
    const mergeCand& s = sealed[i];
    if (run.count == 0 && s.used >= aim) continue;
    if (s.refused) {
      if (run.count >= 2) break;
      run.count = 0;
      sum = 0;
      continue;
    }
    if (run.count > 0 && (sum + s.used > cap || static_cast<std::int64_t>(run.count) >= o.MaxRun)) break;
    if (run.count == 0) run.first = i;
    run.count++;
    sum += s.used;
    if (sum >= aim && run.count >= 2) break;
  }
  if (run.count < 2) return std::nullopt;
  return run;
}

namespace {

// The sealed segments of a shard, oldest first; the shard's read lock is held.
std::vector<std::shared_ptr<Segment>> sealedOf(const Shard& sh) {
  std::vector<std::shared_ptr<Segment>> out;
  for (const auto& s : sh.segs()) {
    if (s && s != sh.act() && s->used() > 0) out.push_back(s);
  }
  return out;
}

std::vector<mergeCand> candsOf(const std::vector<std::shared_ptr<Segment>>& segs) {
  std::vector<mergeCand> out;
  out.reserve(segs.size());
  for (const auto& s : segs) {
    out.push_back({static_cast<std::int64_t>(s->used()), s->mergeRefused.load(std::memory_order_acquire)});
  }
  return out;
}

std::vector<std::shared_ptr<Segment>> runOf(const std::vector<std::shared_ptr<Segment>>& segs,
                                            const std::optional<mergeRun>& r) {
  if (!r) return {};
  return {segs.begin() + static_cast<std::ptrdiff_t>(r->first),
          segs.begin() + static_cast<std::ptrdiff_t>(r->first + r->count)};
}

std::int64_t runBytes(const std::vector<std::shared_ptr<Segment>>& run) {
  std::int64_t n = 0;
  for (const auto& s : run) n += static_cast<std::int64_t>(s->used());
  return n;
}

// Pins segments for the life of the object.
class runPins {
 public:
  explicit runPins(const std::vector<std::shared_ptr<Segment>>& run) : run_(run) {
    for (const auto& s : run_) s->pin();
  }
  ~runPins() {
    for (const auto& s : run_) s->unpin();
  }
  runPins(const runPins&) = delete;
  runPins& operator=(const runPins&) = delete;

 private:
  std::vector<std::shared_ptr<Segment>> run_;
};

}  // namespace

std::int64_t Collection::sealedSegmentCount() const {
  if (shards_.empty()) return 0;
  std::shared_lock l(shards_[0]->mu());
  return static_cast<std::int64_t>(sealedOf(*shards_[0]).size());
}

std::int64_t Collection::mergeTierSize(const MergeOptions& opts) const {
  std::int64_t segSize = 0;
  if (!shards_.empty()) {
    std::shared_lock l(shards_[0]->mu());
    segSize = static_cast<std::int64_t>(shards_[0]->config().segSize);
  }
  return mergeTier(opts, ret_.MaxBytes, segSize);
}

std::vector<std::shared_ptr<Segment>> Collection::nextTierRun(std::int64_t tier, const MergeOptions& opts) const {
  if (shards_.empty()) return {};
  std::shared_lock l(shards_[0]->mu());
  const auto segs = sealedOf(*shards_[0]);
  return runOf(segs, pickTierRun(candsOf(segs), tier, opts));
}

std::vector<std::shared_ptr<Segment>> Collection::nextMergeRun(std::int64_t budget, const MergeOptions& opts) const {
  if (shards_.empty()) return {};
  std::shared_lock l(shards_[0]->mu());
  const auto segs = sealedOf(*shards_[0]);
  return runOf(segs, pickCountRun(candsOf(segs), budget, opts));
}

bool Collection::mergeSegments(std::size_t idx, const std::vector<std::shared_ptr<Segment>>& run) {
  if (run.size() < 2 || idx >= shards_.size() || dir_.empty() || fs_ == nullptr) return false;
  Shard& sh = *shards_[idx];
  std::vector<resealSource> srcs;
  {
    std::shared_lock l(sh.mu());
    if (!sh.persistent() || !sh.config().appendOnly) return false;
    for (const auto& s : run) {
      if (!s || s->id() >= sh.segs().size() || sh.segs()[s->id()] != s || sh.act() == s || s->used() == 0)
        return false;
      srcs.push_back({s, s->used()});
    }
  }
  runPins pins(run);
  const sealCapture cap = captureSealRewrite();
  std::string tmpName;
  std::vector<std::vector<Shard::Reloc>> relocs(run.size());
  std::shared_ptr<Segment> out = concatColumnarRun(idx, run, cap);
  if (out) {
    tmpName = std::string(base::BaseName(out->path()));
  } else {
    auto r = resealSegmentsFiltered(idx, srcs, codec(), false);
    if (!r) return false;
    if (r->relocs.size() != run.size()) {
      if (r->seg->retire()) (void)r->seg->reapAndHook();
      return false;
    }
    tmpName = std::move(r->tmpName);
    relocs = std::move(r->relocs);
    out = columnarizeStaged(idx, r->seg, &tmpName, &relocs);
  }
  // The merged segment gets its sidecar before it can replace the run: its
  // keys are found through it after a crash that follows the swap.
  const auto sidecarFirst = [&] {
    const std::string finalPath = dir_ + "/" + std::to_string(idx) + "/" + rewriteFinalName(tmpName);
    out->setRenamed(finalPath);
    sealSegmentIndex(*this, *fs_, *out, nullptr);
    return fs_->Exists(finalPath + ".idx");
  };
  if (!swapResealedRun(idx, run, out, relocs, tmpName, {}, sidecarFirst)) return false;
  (void)noteSealVerifiedRewrite(idx, out, cap);
  return true;
}

std::int64_t Collection::mergePass(const MergeOptions& opts) {
  if (shards_.empty() || !shards_[0]->config().appendOnly) return 0;
  auto lock = BeginMaintenance();
  if (!lock.owns_lock()) return 0;
  std::int64_t tier = mergeTierSize(opts);
  const std::int64_t sealed = sealedSegmentCount();
  const bool counting = sealed >= opts.TriggerSegments;
  if (tier <= 0 && !counting) return 0;
  std::vector<std::shared_ptr<Segment>> run;
  if (tier > 0) run = nextTierRun(tier, opts);
  if (run.empty() && counting) run = nextMergeRun(opts.MaxBytesPerPass, opts);
  if (run.empty()) return 0;

  maintPass pass = beginMaint("merge", opts.MaxMerges);
  std::int64_t attempts = 0, merged = 0, bytes = 0;
  for (;;) {
    const std::int64_t r = runBytes(run);
    // The first run is tried whatever its size.
    if (attempts > 0 && bytes + r > opts.MaxBytesPerPass) break;
    bytes += r;
    if (mergeSegments(0, run)) {
      pass.step();
      merged++;
    } else {
      for (const auto& s : run) s->mergeRefused.store(true, std::memory_order_release);
    }
    attempts++;
    if (attempts >= opts.MaxMerges || bytes >= opts.MaxBytesPerPass || MaintenanceStopping()) break;
    // A waiting rotation or high-water pass runs between merges.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
    if (MaintenanceStopping() || gate_.isClosed()) break;
    tier = mergeTierSize(opts);
    run.clear();
    if (tier > 0) run = nextTierRun(tier, opts);
    if (run.empty() && counting) run = nextMergeRun(opts.MaxBytesPerPass - bytes, opts);
    if (run.empty()) break;
  }
  if (merged > 0) (void)Reindex();
  return merged;
}

}  // namespace rovel::collections
