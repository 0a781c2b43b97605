// The server's maintenance and compaction loops, their log records, the
// query-statistics switch and the propose hooks.
#include <limits>

#include "base/format.h"
#include "base/log.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/server/server.h"

namespace rovel::dbrpc {
namespace {

using std::chrono::nanoseconds;

// StartMaintenance falls back to this for an interval of zero or less; the compaction default
// below stands in for exactly zero, since a negative value there means no compaction loop.
constexpr nanoseconds kDefaultMaintainInterval = std::chrono::minutes(15);
constexpr nanoseconds kDefaultCompactInterval = std::chrono::minutes(2);

std::string tookText(nanoseconds d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

void stopQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool stopQueue::closed() {
  std::lock_guard l(mu_);
  return closed_;
}

// True means closed and false means the time ran out. The predicate is tested before sleeping, so
// a queue that is already closed returns at once, and a spurious wake-up goes back to waiting.
bool stopQueue::waitFor(nanoseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

// The steady clock keeps a change of the wall clock from distorting a measured pass.
LoopClock LoopClock::Real() {
  return LoopClock{
      [] { return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); },
      [](stopQueue& q, nanoseconds d) { return q.waitFor(d); }};
}

// Keeps maintenance to about one percent of the time by waiting a hundred times the last pass, but
// no less than the interval. With 15 minutes, a 30 s pass gives 3000 s, so 50 minutes; a 5 s pass
// gives 500 s, so the interval stands. The cap is applied while the value is still a double,
// because converting one beyond the int64 range is undefined.
nanoseconds maintenanceRearm(nanoseconds interval, nanoseconds took) {
  const double scaled = static_cast<double>(took.count()) / 0.01;
  const double cap = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  const nanoseconds hundred(scaled >= cap ? static_cast<int64_t>(cap) : static_cast<int64_t>(scaled));
  return std::max(interval, hundred);
}

// The word is used as the attribute key, so the name is logged under "table" or "archive".
void logAutoTune(std::string_view name, std::string_view word, const db::AutoTuneResult& r) {
  if (!r.Changed || r.Changes.empty()) return;
  for (const auto& c : r.Changes)
    base::LogInfo(c.Action == "drop" ? "maintenance dropped an index" : "maintenance added an index",
                  {{std::string(word), std::string(name)}, {"attr", c.Attr}, {"index", c.Kind}, {"reason", c.Reason}});
}

void logRotate(std::string_view name, const db::RotateResult& r) {
  if (r.Err) {
    base::LogWarn("archive rotation failed", {{"archive", std::string(name)},
                                              {"err", r.Err->message()},
                                              {"segments_dropped", std::to_string(r.Dropped)},
                                              {"took", tookText(r.Took)}});
    return;
  }
  base::LogInfo("rotated archive", {{"archive", std::string(name)},
                                    {"segments_dropped", std::to_string(r.Dropped)},
                                    {"took", tookText(r.Took)}});
}

// A declined retrain is logged as information, while a failed rotation is a warning.
void logRetrain(std::string_view name, const db::RetrainResult& r) {
  if (r.Err) {
    base::LogInfo("archive dictionary retrain declined",
                  {{"archive", std::string(name)}, {"err", r.Err->message()}, {"took", tookText(r.Took)}});
    return;
  }
  base::LogInfo("retrained archive dictionary", {{"archive", std::string(name)},
                                                 {"dict_bytes", std::to_string(r.DictBytes)},
                                                 {"took", tookText(r.Took)}});
}

// The result is never null and its target is const, so a loop can go on reading it after the lock
// is released.
std::shared_ptr<const db::MaintainOptions> Server::maintainOptions() const {
  std::lock_guard l(optsMu_);
  if (!maintainOpts_) return std::make_shared<const db::MaintainOptions>();
  return maintainOpts_;
}

// The stop callback and the thread share ownership of the queue, and the callback is registered
// before the thread starts.
void Server::startBG(std::function<void(std::shared_ptr<stopQueue>)> body) {
  auto q = std::make_shared<stopQueue>();
  addStopBG([q] { q->close(); });
  std::lock_guard l(bgMu_);
  bg_.emplace_back([q, body = std::move(body)] { body(q); });
}

// The list is swapped out so that the joins run without bgMu_. The queues must be closed first, or
// a join waits for a loop that has no reason to end.
void Server::joinBG() {
  std::vector<std::thread> ts;
  {
    std::lock_guard l(bgMu_);
    ts.swap(bg_);
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

void Server::StartMaintenance(nanoseconds interval, const db::MaintainOptions& options) {
  {
    // The options must be stored before startBG, because maintenanceLoop fetches them once, when
    // it begins.
    std::lock_guard l(optsMu_);
    maintainOpts_ = std::make_shared<const db::MaintainOptions>(options);
  }
  if (interval <= nanoseconds::zero()) interval = kDefaultMaintainInterval;
  startBG([this, interval](std::shared_ptr<stopQueue> q) { maintenanceLoop(std::move(q), interval); });
  nanoseconds compact = options.CompactInterval;
  if (compact < nanoseconds::zero()) return;
  if (compact == nanoseconds::zero()) compact = kDefaultCompactInterval;
  startBG([this, compact](std::shared_ptr<stopQueue> q) { compactionLoop(std::move(q), compact); });
}

// Waits first, so the first pass comes one interval after the start. A pass covers tables, then
// archives, and its whole length sets the next wait.
void Server::maintenanceLoop(std::shared_ptr<stopQueue> stop, nanoseconds interval) {
  const auto opts = maintainOptions();
  nanoseconds wait = interval;
  for (;;) {
    if (maintClock.waitOrStop(*stop, wait)) return;
    const nanoseconds start = maintClock.now();
    for (const auto& name : cat_->Tables()) {
      if (stop->closed()) return;
      auto t = cat_->Table(name);
      if (!t) continue;
      // The shared options are const and the callback carries this table's name, so each table
      // gets its own copy.
      db::MaintainOptions o = *opts;
      o.OnAutoTune = [name](const db::AutoTuneResult& r) { logAutoTune(name, "table", r); };
      // Taken per table, so the lock is free between two of them.
      std::lock_guard l(maintainMu_);
      t->Maintain(o);
    }
    if (stop->closed()) return;
    if (!maintainArchives(*stop, *opts)) return;
    wait = maintenanceRearm(interval, maintClock.now() - start);
  }
}

// Returns false when stopped partway, which ends the calling loop. The three callbacks set here
// replace the caller's, while others such as OnSealMigrate pass through.
bool Server::maintainArchives(stopQueue& stop, const db::MaintainOptions& options) {
  for (const auto& name : cat_->ArchiveTables()) {
    if (stop.closed()) return false;
    auto a = cat_->ArchiveTable(name);
    if (!a) continue;
    db::MaintainOptions o = options;
    o.OnAutoTune = [name](const db::AutoTuneResult& r) { logAutoTune(name, "archive", r); };
    o.OnRetrain = [name](const db::RetrainResult& r) { logRetrain(name, r); };
    o.OnRotate = [name](const db::RotateResult& r) { logRotate(name, r); };
    std::lock_guard l(maintainMu_);
    a->Maintain(o);
  }
  return true;
}

// The interval is fixed, however long a pass takes, and maintainMu_ is not taken, so compaction
// can run beside maintenance.
void Server::compactionLoop(std::shared_ptr<stopQueue> stop, nanoseconds interval) {
  for (;;) {
    if (maintClock.waitOrStop(*stop, interval)) return;
    for (const auto& name : cat_->Tables())
      if (auto t = cat_->Table(name)) t->Compact();
  }
}

void Server::SetProposeHook(ProposeFunc hook) {
  propose_ = std::move(hook);
  proposeWire_ = false;
  ops_->setProposeHook(propose_, false);
}

void Server::SetProposeHookWire(ProposeFunc hook) {
  propose_ = std::move(hook);
  // Tests propose_ because hook has been moved from; an empty hook leaves the flag false.
  proposeWire_ = static_cast<bool>(propose_);
  ops_->setProposeHook(propose_, proposeWire_);
}

}  // namespace rovel::dbrpc
