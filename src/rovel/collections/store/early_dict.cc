// The write path's side of the early dictionary: counting the bytes stored
// with the base codec and starting the one training thread.
#include "rovel/collections/store/early_dict.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_replica.h"

namespace rovel::collections {

namespace {
std::atomic<EarlyDictTrainer> gTrainer{nullptr};
}  // namespace

void setEarlyDictTrainer(EarlyDictTrainer t) { gTrainer.store(t, std::memory_order_release); }

// A mutable store on disk whose base codec is plain zstd and which has no
// trained dictionary yet. An identity table, an archive and a store in
// memory never get one early.
bool Collection::earlyDictEligible() const {
  if (gTrainer.load(std::memory_order_acquire) == nullptr || dicts_ == nullptr || dicts_->reg.dir().empty())
    return false;
  if (shards_.empty() || shards_[0]->config().appendOnly) return false;
  const Codec* base = dicts_->reg.codecFor(0);
  return base != nullptr && codec() == base && base->Name() == "zstd";
}

void Collection::noteStoredBodiesSlow(const Codec* c, std::size_t bytes) {
  int s = earlyDict_.load(std::memory_order_acquire);
  if (s == kEarlyDictUndecided) {
    // Decided on the first write, after the open installed the dictionaries.
    const int to = earlyDictEligible() ? kEarlyDictWatching : kEarlyDictOff;
    if (earlyDict_.compare_exchange_strong(s, to, std::memory_order_acq_rel)) s = to;
  }
  if (s != kEarlyDictWatching || dicts_ == nullptr || c != dicts_->reg.codecFor(0)) return;
  const auto n = static_cast<std::int64_t>(bytes);
  if (earlyDictBytes_.fetch_add(n, std::memory_order_relaxed) + n < kEarlyDictBytes) return;
  // The write that crosses the mark starts the thread; the rest see it off.
  if (!earlyDict_.compare_exchange_strong(s, kEarlyDictOff, std::memory_order_acq_rel)) return;
  std::lock_guard l(earlyDictMu_);
  if (earlyDictStopped_ || Closed()) return;
  if (earlyDictThread_.joinable()) earlyDictThread_.join();  // a finished try that re-armed
  earlyDictThread_ = std::thread([this] { runEarlyDict(); });
}

void Collection::runEarlyDict() {
  const EarlyDictTrainer train = gTrainer.load(std::memory_order_acquire);
  auto got = train(*this);
  // Too little to train on, or another pass in the way: tried again after as
  // many bytes more, a few times at most.
  if (got && *got > 0) return;
  if (++earlyDictTries_ >= kEarlyDictTries || MaintenanceStopping() || !earlyDictEligible()) return;
  earlyDictBytes_.store(0, std::memory_order_relaxed);
  earlyDict_.store(kEarlyDictWatching, std::memory_order_release);
}

void Collection::stopEarlyDict() {
  std::thread t;
  {
    std::lock_guard l(earlyDictMu_);
    earlyDictStopped_ = true;
    t = std::move(earlyDictThread_);
  }
  earlyDict_.store(kEarlyDictOff, std::memory_order_release);
  if (t.joinable()) t.join();
}

}  // namespace rovel::collections
