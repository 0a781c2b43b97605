// Time travel settings and AS OF resolution (see collection.h).
#include "base/format.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {

void Collection::SetTimeTravel(std::optional<TimeTravelOptions> opts) {
  if (!opts || opts->MaxDistance.count() <= 0) {
    tt_.store(nullptr, std::memory_order_release);
    return;
  }
  // Versions read as of a time are kept whole: deltas end here, then the
  // chains already stored are rewritten whole (in that order, so no delta
  // written meanwhile is left behind the collapse).
  deltaMax_.store(0, std::memory_order_relaxed);
  if (deltaRead_) collapseLiveChains(true);
  Duration interval = opts->CheckpointInterval;
  if (interval.count() <= 0) interval = std::chrono::seconds(60);
  tt_.store(std::make_shared<const TtConfig>(TtConfig{opts->MaxDistance, interval}),
            std::memory_order_release);
}

std::pair<TimeTravelOptions, bool> Collection::TimeTravelConfig() const {
  auto tt = tt_.load(std::memory_order_acquire);
  if (!tt) return {TimeTravelOptions{}, false};
  return {TimeTravelOptions{tt->maxDistance, tt->interval}, true};
}

void Collection::SetWatchRetain(Duration d) {
  for (auto& s : shards_) s->setWatchRetain(d);
}

base::Result<std::vector<std::uint64_t>> Collection::resolveAsOf(
    std::chrono::system_clock::time_point t) const {
  auto tt = tt_.load(std::memory_order_acquire);
  if (!tt)
    return std::unexpected(
        base::Error::New("collections: time travel is not enabled on this collection"));
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::int64_t now = StoreMillis();
  std::vector<std::uint64_t> seqs(shards_.size());
  if (ms >= now) {
    // Now or later: the newest state, not the newest checkpoint, which may be
    // up to an interval old.
    for (std::size_t i = 0; i < shards_.size(); i++) seqs[i] = shards_[i]->commitSeq();
    return seqs;
  }
  const std::uint64_t window = wholeMillis(tt->maxDistance);
  const std::int64_t lower =
      now <= 0 || window >= static_cast<std::uint64_t>(now) ? 0
                                                           : now - static_cast<std::int64_t>(window);
  // A time before 1970 is older than any window.
  if (ms < lower || ms < 0) {
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return std::unexpected(base::Errorf("collections: AS OF {} is older than the {} time-travel window",
                                        base::FormatRFC3339(secs),
                                        base::FormatDuration(tt->maxDistance)));
  }
  for (std::size_t i = 0; i < shards_.size(); i++)
    seqs[i] = shards_[i]->timeIndex().seqAt(static_cast<std::uint64_t>(ms)).value_or(0);
  return seqs;
}

}  // namespace rovel::collections
