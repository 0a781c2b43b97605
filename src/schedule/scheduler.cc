/*
 * Keeps the schedules in a map, mirrors their status into table rows and turns due entries into
 * detached threads. Start's loop calls Tick, which passes due entries to startLocked; runTask
 * calls the runner without the lock, then hands the outcome to finish, which locks again. Create,
 * Drop and Snapshots pass the same usableLocked gate as Tick, so whichever comes first loads the
 * table. busy_ and settled_ outlive an unload of entries_, because a run can end after its entry
 * has gone. The catalog must stay open until Close has returned, since Close waits for the loop
 * and the runs.
 */
#include "schedule/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "base/format.h"
#include "base/typed_error.h"
#include "repl/parse/statement.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "schedule/validate.h"

namespace schedule {

namespace lg = velmarkit::logging;

namespace {

// The private key under which a run's context carries the scheduler's context.
const char kShutdownKey = 0;

constexpr Duration kMinRetry = std::chrono::seconds(60);

Time systemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

Time wholeSecond(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Rows keep times to the second; so do the texts that quote them.
std::string rfc3339(Time t) {
  // The zero time means "not set" and becomes an empty text rather than a formatted date.
  if (IsZero(t)) return "";
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Keys that start with a NUL byte are not schedules; loadLocked steps over them.
bool isSystemKey(std::string_view key) { return !key.empty() && key.front() == '\0'; }

}  // namespace

base::ContextPtr WithShutdown(const base::ContextPtr& ctx, const base::ContextPtr& sched) {
  // The key is the address of kShutdownKey, not its value, so no other code can collide with it.
  // The value is a heap copy of the pointer, which is why ShutdownContext reads back a ContextPtr
  // and not a Context.
  return base::Context::WithValue(ctx, &kShutdownKey, std::make_shared<const base::ContextPtr>(sched));
}

base::ContextPtr ShutdownContext(const base::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* held = static_cast<const base::ContextPtr*>(ctx->Value(&kShutdownKey));
  return held != nullptr ? *held : nullptr;
}

// With every = 90 s: n = 1 skips the loop and gives 60 s; n = 2 doubles once to 120 s, which the
// final min cuts to 90 s. The loop ends as soon as d reaches every, so a very large n adds no
// further doublings.
Duration retryDelay(Duration every, int64_t n) {
  Duration d = kMinRetry;
  while (n > 1 && d < every) {
    d *= 2;
    --n;
  }
  return std::min(d, every);
}

std::shared_ptr<Scheduler> Scheduler::New(Config cfg) {
  if (!cfg.Now) cfg.Now = systemNow;
  if (!cfg.Trust) cfg.Trust = std::make_shared<TrustStore>("");
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(cfg)));
}

// Catalog is dereferenced here, so it must be set before New is called. ctx_ is the parent of the
// run contexts, so the one cancel_ reaches the tick loop and the runs together.
Scheduler::Scheduler(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.Logger) {
  validator_ = std::make_shared<Validator>(*cfg_.Catalog, cfg_.Owned);
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

Scheduler::~Scheduler() { Close(); }

Time Scheduler::now() const { return cfg_.Now(); }

bool Scheduler::Active() const { return !cfg_.Active || cfg_.Active(); }

void Scheduler::Start(Duration period) {
  std::lock_guard l(mu_);
  if (closed_ || started_) return;
  started_ = true;
  loop_ = std::thread([this, period] { loop(period); });
}

void Scheduler::loop(Duration period) {
  // The loop keeps to the system clock: Config.Now serves the runs' records.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    Tick(systemNow());
    // The next tick is counted from the planned time, not from the end of the last one, so the
    // time a tick takes does not add up: with a 1 s period and a 0.3 s tick the wait is 0.7 s.
    next += period;
    auto wait = next - std::chrono::steady_clock::now();
    if (wait < Duration::zero()) {
      // A tick that took longer than the period is not followed by a burst.
      next = std::chrono::steady_clock::now();
      wait = Duration::zero();
    }
    // Waiting on the context instead of sleeping lets cancel_ in Close end the loop in the middle
    // of a period.
    if (ctx_->WaitFor(wait)) return;
  }
}

void Scheduler::Close() {
  std::thread loop;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // The thread is moved out under the lock but joined after it is released: the loop's Tick
    // needs mu_, so joining with it held could deadlock. A second Close finds an empty thread and
    // skips the join.
    loop = std::move(loop_);
  }
  // closed_ is already set at this point. finish needs to see it together with the cancelled
  // context to mark an interrupted run for resumption instead of counting a failure.
  cancel_();
  if (loop.joinable()) loop.join();
  std::unique_lock w(wgMu_);
  wgCv_.wait(w, [this] { return wg_ == 0; });
}

void Scheduler::Tick(Time t) {
  {
    std::lock_guard l(mu_);
    // Checked before Active(): on a closed scheduler deactivate would clear entries_, and a run
    // still finishing could then no longer record its outcome.
    if (closed_) return;
  }
  if (!Active()) {
    deactivate();
    return;
  }
  std::lock_guard l(mu_);
  if (!usableLocked()) return;
  tickLocked(t);
}

void Scheduler::deactivate() {
  std::lock_guard l(mu_);
  // Unloaded already, so repeated ticks on a paused node log the message once.
  if (!loaded_) return;
  for (auto& [key, e] : entries_)
    if (e->running && e->cancel) e->cancel();
  // The rows are left as they are, since this node may not write them; a row can therefore keep
  // InProgress. finish notes such a run in settled_, and the next load uses that to tell it from a
  // crash.
  entries_.clear();
  loaded_ = false;
  say(lg::kLevelInfo, "schedules paused: this node no longer accepts writes");
}

void Scheduler::Disable(std::string reason) {
  std::lock_guard l(mu_);
  disabled_ = std::move(reason);
  entries_.clear();
  loaded_ = true;
  say(lg::kLevelWarn, "schedules are disabled", "reason", disabled_);
}

base::Status Scheduler::usableLocked() {
  if (closed_) return std::unexpected(ErrShutdown);
  // Loading comes before the disabled check, but Disable sets loaded_ itself, so a disabled
  // scheduler does not read the table on this path unless a pause has unloaded it.
  if (!loaded_) loadLocked();
  if (!disabled_.empty()) return std::unexpected(base::Errorf("schedules are disabled on this daemon: {}", disabled_));
  return {};
}

std::vector<std::string> Scheduler::sortedKeysLocked() const {
  // std::map over std::string already orders keys byte by byte.
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& [key, e] : entries_) keys.push_back(key);
  return keys;
}

void Scheduler::tickLocked(Time t) {
  for (const auto& key : sortedKeysLocked()) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    const entryPtr e = it->second;
    if (!e->broken.empty()) continue;
    // A due time equal to t counts as due, and a zero nextDue is due at once.
    if (!IsZero(e->nextDue) && e->nextDue > t) continue;
    if (!e->running) {
      auto b = busy_.find(Key(e->def.Target));
      // The target may still be held by a run whose entry was dropped or unloaded. nextDue stays
      // untouched, so the schedule starts on the first tick after the target is free.
      if (b != busy_.end() && b->second > 0) continue;
      startLocked(e, t);
      continue;
    }
    e->status.Skips++;
    // Moving the due time on makes this one skip per interval, not one per tick.
    e->nextDue = t + e->def.Every;
    say(lg::kLevelWarn, "schedule skipped: its previous run is still going", "name", e->def.Name, "started",
        rfc3339(e->status.LastStart), "skips", e->status.Skips);
    persistOrLogLocked(*e);
  }
}

void Scheduler::startLocked(const entryPtr& e, Time t) {
  auto checked = checkStored(e->def);
  if (!checked) {
    markBrokenLocked(*e, checked.error());
    return;
  }
  e->status.LastStart = t;
  // Counted before the checks below, so a refused run also appears in Runs.
  e->status.Runs++;
  // Counted from this tick, not from the previous due time, so missed intervals are not made up:
  // an hourly schedule due at 10:00 but started at 12:30 is next due at 13:30.
  e->nextDue = t + e->def.Every;

  if (auto ok = validator_->checkTarget(checked->target, checked->columns); !ok) {
    refuseLocked(e, ok.error());
    return;
  }
  auto retention = validator_->checkRetention(checked->source, checked->where);
  if (!retention) {
    e->status.RetentionWarning = retention.error().message();
    e->status.RetentionExceeded = true;
    refuseLocked(e, base::Error::Wrap("refused", retention.error()));
    return;
  }
  std::string warning = std::move(*retention);
  constexpr std::string_view kPrefix = "warning: ";
  // The prefix is cut before the comparison and the store, so the status holds the bare text and
  // an unchanged warning is not logged again at the next run.
  if (std::string_view(warning).starts_with(kPrefix)) warning.erase(0, kPrefix.size());
  if (!warning.empty() && warning != e->status.RetentionWarning)
    say(lg::kLevelWarn, "schedule window cannot be shown to stay within the source's retention", "name",
        e->def.Name, "warning", warning);
  e->status.RetentionWarning = std::move(warning);
  e->status.RetentionExceeded = false;

  e->running = true;
  e->status.InProgress = true;
  // The row says InProgress before the thread exists. If the daemon dies during the run,
  // dueAfterLoad recognises the crash by this mark.
  persistOrLogLocked(*e);

  auto [runCtx, runCancel] = base::Context::WithCancel(ctx_);
  auto ctx = WithShutdown(runCtx, ctx_);
  e->cancel = runCancel;

  std::string target = Key(e->def.Target);
  busy_[target]++;
  {
    std::lock_guard w(wgMu_);
    // Counted before the thread starts, and with mu_ held, so once Close has set closed_ it cannot
    // miss a run that is about to begin.
    wg_++;
  }
  std::thread(&Scheduler::runTask, this, e, std::move(target), t, checked->stmt, e->def, std::move(ctx),
              std::move(runCancel))
      .detach();
}

void Scheduler::refuseLocked(const entryPtr& e, const base::Error& err) {
  // The runner was not called, so the run ends where it started, with zero duration. failStreak
  // and nextDue are left alone: a refusal waits the full interval set in startLocked instead of
  // retrying after 60 s.
  e->status.LastFinish = e->status.LastStart;
  e->status.LastDuration = Duration::zero();
  e->status.Failures++;
  e->status.LastError = err.message();
  say(lg::kLevelError, "schedule run refused", "name", e->def.Name, "err", err);
  persistOrLogLocked(*e);
}

void Scheduler::runTask(entryPtr e, std::string target, Time start, std::shared_ptr<repl::Statement> stmt,
                        Definition def, base::ContextPtr ctx, base::CancelFunc cancel) {
  base::Result<int64_t> r = std::unexpected(base::Error::New("schedule: no runner is configured"));
  if (cfg_.Run) {
    // An exception that left this detached thread would end the whole process, so it becomes an
    // ordinary failed result.
    try {
      r = cfg_.Run(ctx, def, *stmt);
    } catch (const std::exception& ex) {
      r = std::unexpected(base::Errorf("schedule: the run failed: {}", ex.what()));
    } catch (...) {
      r = std::unexpected(base::Error::New("schedule: the run failed"));
    }
  }
  // Read before the cancel() below, which would otherwise make every run look cancelled.
  const bool cancelled = ctx->Done();
  base::Status st;
  if (!r) st = std::unexpected(r.error());
  finish(e, target, start, r ? *r : 0, cancelled, st);
  cancel();
  // The last touch of this object: Close may return as soon as the count drops.
  std::lock_guard w(wgMu_);
  wg_--;
  // Notified with wgMu_ held, so Close cannot wake, return and let the condition variable be
  // destroyed during the call.
  wgCv_.notify_all();
}

void Scheduler::finish(const entryPtr& e, const std::string& target, Time start, int64_t rows, bool cancelled,
                       const base::Status& err) {
  const Time t = now();
  std::lock_guard l(mu_);
  // The target is released before the entry is looked up, so it also becomes free when the
  // schedule was dropped or unloaded during the run.
  if (auto b = busy_.find(target); b != busy_.end() && --b->second < 1) busy_.erase(b);
  e->running = false;
  e->cancel = nullptr;

  auto it = entries_.find(e->key);
  // After a drop and a new Create, or a reload, the same key can lead to a different entry. The
  // pointer comparison keeps this run's outcome out of it.
  if (it == entries_.end() || it->second != e) {
    if (it == entries_.end()) settleOrphanLocked(e->key, start);
    return;
  }
  e->status.InProgress = false;
  // Needs both a failed result and a cancelled context during shutdown. A run that succeeded
  // despite the cancellation falls through and is recorded as a success.
  if (closed_ && !err.has_value() && cancelled) {
    e->status.Resume = true;
    persistOrLogLocked(*e);
    return;
  }
  e->status.Crashes = 0;
  e->status.LastFinish = t;
  e->status.LastDuration = t - start;
  if (!err) {
    e->status.Failures++;
    e->status.LastError = err.error().message();
    e->failStreak++;
    const Time retry = t + retryDelay(e->def.Every, e->failStreak);
    // The retry can only bring the due time forward. Hourly, started and failed at 10:00: the
    // retry at 10:01 replaces 11:00; from the seventh failure in a row the delay is the full hour.
    if (retry < e->nextDue) e->nextDue = retry;
    say(lg::kLevelError, "schedule run failed", "name", e->def.Name, "target", e->def.Target, "duration",
        e->status.LastDuration, "retry_at", rfc3339(e->nextDue), "err", err.error());
  } else {
    e->failStreak = 0;
    e->status.LastSuccess = t;
    // Taken from the start, not the finish, and cut to the second: a run started at 10:00:00.7
    // covers through 10:00:00.
    e->status.CoveredThrough = wholeSecond(start);
    e->status.LastRows = rows;
    e->status.LastError.clear();
    say(lg::kLevelInfo, "schedule run finished", "name", e->def.Name, "target", e->def.Target, "rows", rows,
        "duration", e->status.LastDuration);
  }
  persistOrLogLocked(*e);
}

void Scheduler::settleOrphanLocked(const std::string& key, Time start) { settled_[key] = start; }

void Scheduler::loadLocked() {
  entries_.clear();
  // Set before the early returns, so a table that is missing or may not be run is not read again
  // on every tick.
  loaded_ = true;
  if (auto msg = Adoptable(); !msg.empty()) {
    foreign_ = msg;
    say(lg::kLevelWarn, "schedules are unavailable until the table is dropped or renamed", "reason", msg);
    return;
  }
  auto [table, ok] = cfg_.Catalog->Table(kSchedulesTable);
  if (!ok || !table) return;
  for (const auto& key : table->Keys()) {
    if (isSystemKey(key)) continue;
    auto tree = table->LookupRovel(key);
    if (!tree || !*tree) continue;
    auto rec = rovel::Rovel::FromAST(*tree);
    if (!rec) continue;
    auto e = std::make_shared<entry>();
    e->key = key;
    std::tie(e->def, e->status) = fromAd(*rec);
    if (e->def.Name.empty()) e->def.Name = key;
    // Stored before the check, so a row with an unusable statement still shows in Snapshots, can
    // be dropped and keeps its hold on its target.
    entries_[key] = e;
    if (auto checked = checkStored(e->def); !checked) {
      markBrokenLocked(*e, checked.error());
      continue;
    }
    auto [due, changed] = dueAfterLoad(*e);
    e->nextDue = due;
    if (changed) persistOrLogLocked(*e);
  }
  settled_.clear();
}

// Sorts a loaded row into one of these: not yet started, interrupted by shutdown, settled while
// unloaded, finished, or crashed. A true second value tells loadLocked to write the changed status
// back.
std::pair<Time, bool> Scheduler::dueAfterLoad(entry& e) {
  const Time t = now();
  Status& st = e.status;
  if (IsZero(st.LastStart)) return {kZeroTime, false};
  if (st.Resume) {
    st.Resume = false;
    return {kZeroTime, true};
  }
  if (st.InProgress) {
    auto s = settled_.find(e.key);
    // Compared by whole seconds because the row has lost the fraction that settled_ still has.
    if (s != settled_.end() && wholeSecond(s->second) == wholeSecond(st.LastStart)) {
      st.InProgress = false;
      return {st.LastStart + e.def.Every, true};
    }
  } else {
    Time due = st.LastStart + e.def.Every;
    if (!st.LastError.empty()) {
      // The streak is not read from the row, so the ladder begins again at its first step: a run
      // that failed at 10:01 is due at 10:02, if that is before the regular time.
      e.failStreak = 1;
      if (!IsZero(st.LastFinish)) due = std::min(due, st.LastFinish + std::min(e.def.Every, kMinRetry));
    }
    // The cap matters when the clock was set back: with LastStart five hours ahead, an hourly
    // schedule waits one hour and not six.
    return {std::min(due, t + e.def.Every), false};
  }
  // The daemon stopped during the run.
  st.InProgress = false;
  st.Crashes++;
  st.Failures++;
  st.LastFinish = t;
  st.LastError = fmt::format("the daemon stopped during the run started at {}, before it finished ({} run(s) in a row)",
                             rfc3339(st.LastStart), st.Crashes);
  e.failStreak = st.Crashes;
  say(lg::kLevelError, "schedule run did not finish: the daemon stopped during it", "name", e.def.Name, "started",
      rfc3339(st.LastStart), "in_a_row", st.Crashes);
  // The first crash reruns at once. The second in a row waits 60 s and the third 120 s, so a
  // statement that brings the daemon down cannot do so in a tight loop.
  if (st.Crashes <= 1) return {kZeroTime, true};
  return {t + retryDelay(e.def.Every, st.Crashes - 1), true};
}

base::Result<std::shared_ptr<rovel::db::DB>> Scheduler::tableLocked() {
  VELMAR_ASSIGN_OR_RETURN_CTX(auto meta, cfg_.Catalog->CreateTable(kMetaTable), fmt::format("opening {}", kMetaTable));
  std::shared_ptr<rovel::Rovel> rec;
  if (auto tree = meta->LookupRovel(kMetaKey); tree && *tree) rec = rovel::Rovel::FromAST(*tree);
  // The meta record is stamped before the schedules table is created, and again when the store
  // does not accept the one found.
  if (!rec || !cfg_.Trust->Trusts(rec.get())) VELMAR_TRY(stampMeta(*meta, *cfg_.Trust, now()));
  return cfg_.Catalog->CreateTable(kSchedulesTable);
}

base::Status Scheduler::persistLocked(const entry& e) {
  VELMAR_ASSIGN_OR_RETURN(auto table, tableLocked());
  auto rec = ad(e.def, e.status);
  if (!e.broken.empty()) rec->InsertAttrString("Unusable", e.broken);
  auto txn = table->Begin();
  txn->NewRovel(e.key, rec->AST());
  return txn->Commit();
}

void Scheduler::persistOrLogLocked(const entry& e) {
  // A failed write is only logged: the state in memory stays ahead of the row until a later write
  // succeeds.
  if (auto ok = persistLocked(e); !ok) say(lg::kLevelError, "writing schedule status", "name", e.def.Name, "err", ok.error());
}

void Scheduler::markBrokenLocked(entry& e, const base::Error& err) {
  e.broken = err.message();
  const auto* u = base::As<UnusableError>(err);
  e.brokenClass = u != nullptr ? u->Class : "statement";
  say(lg::kLevelError, "schedule is unusable and will not run; DROP SCHEDULE removes it", "name", e.def.Name, "key",
      e.key, "reason", e.broken);
  persistOrLogLocked(e);
}

Scheduler::entryPtr Scheduler::findLocked(std::string_view name) const {
  if (auto it = entries_.find(Key(name)); it != entries_.end()) return it->second;
  // Falls back to the name, because a row written by hand can have a key that differs from
  // Key(name).
  for (const auto& [key, e] : entries_)
    if (equalFold(e->def.Name, name)) return e;
  return nullptr;
}

base::Result<std::string> Scheduler::Create(std::string_view name, std::string_view everyText,
                                            std::string_view statement, std::string_view dialect,
                                            std::string_view by) {
  if (!Active()) return std::unexpected(ErrNotWritable);
  {
    std::lock_guard l(mu_);
    VELMAR_TRY(usableLocked());
    VELMAR_TRY(recheckForeignLocked());
  }
  // define reads the catalog; the lock stays free meanwhile.
  VELMAR_ASSIGN_OR_RETURN(Defined d, validator_->define(name, everyText, statement, dialect, by, now()));
  Definition& def = d.def;

  // The lock was free while define ran, so a Close, a Disable or another Create may have happened;
  // the checks are repeated before anything is stored.
  std::lock_guard l(mu_);
  VELMAR_TRY(usableLocked());
  if (auto existing = findLocked(def.Name))
    return std::unexpected(base::Errorf("schedule {} already exists (DROP SCHEDULE {} first to change it)",
                                        existing->def.Name, existing->def.Name));
  for (const auto& [key, e] : entries_)
    if (equalFold(e->def.Target, def.Target))
      return std::unexpected(base::Errorf(
          "schedule {} already writes {}; one schedule owns a target table, because a rerun replaces whole rows "
          "and two schedules would overwrite each other's columns",
          e->def.Name, e->def.Target));
  if (auto b = busy_.find(Key(def.Target)); b != busy_.end() && b->second > 0)
    return std::unexpected(base::Errorf(
        "a cancelled run on {} is still finishing; it does not stop mid-write, so a new schedule on that table "
        "waits for it -- try again shortly",
        def.Target));

  auto e = std::make_shared<entry>();
  e->key = Key(def.Name);
  e->def = def;
  // Stored first and added to the map second, so a failed write leaves no schedule that would
  // vanish at the next restart. nextDue is still zero, which makes the first tick run it.
  if (auto ok = persistLocked(*e); !ok)
    return std::unexpected(base::Error::Wrap(fmt::format("storing schedule {}", def.Name), ok.error()));
  entries_[e->key] = e;
  say(lg::kLevelInfo, "schedule created", "name", def.Name, "every", def.EveryText, "target", def.Target, "source",
      def.Source, "by", std::string(by));
  std::string note = fmt::format("CREATE SCHEDULE {} EVERY '{}' (writes {} from {}; first run within a few seconds)",
                                 def.Name, def.EveryText, def.Target, def.Source);
  if (!d.warning.empty()) note += "\n" + d.warning;
  return note;
}

base::Result<std::string> Scheduler::Drop(std::string_view name) {
  if (!Active()) return std::unexpected(ErrNotWritable);
  std::lock_guard l(mu_);
  VELMAR_TRY(usableLocked());
  if (auto ok = recheckForeignLocked(); !ok) {
    auto cls = AdoptionState().first;
    // Classes other than "foreign" still allow a drop, which dropHeldLocked carries out.
    if (cls.empty() || cls == "foreign") return std::unexpected(ok.error());
    return dropHeldLocked(name);
  }
  auto e = findLocked(name);
  if (!e) return std::unexpected(base::Errorf("no such schedule: {}", name));
  VELMAR_ASSIGN_OR_RETURN(auto table, tableLocked());
  auto txn = table->Begin();
  txn->DestroyRovel(e->key);
  if (auto ok = txn->Commit(); !ok)
    return std::unexpected(base::Error::Wrap(fmt::format("removing schedule {}", name), ok.error()));
  // Erased only after the commit, so a failed removal leaves the schedule working. The local e
  // keeps the entry alive for the rest of the method.
  entries_.erase(e->key);
  std::string note = fmt::format("DROP SCHEDULE {} (the rows it wrote to {} stay)", e->def.Name, e->def.Target);
  if (e->running) {
    if (e->cancel) e->cancel();
    note += "; its run in progress cannot be stopped mid-write, so the server finishes it unrecorded and " +
            e->def.Target + " stays held until it has";
  }
  say(lg::kLevelInfo, "schedule dropped", "name", e->def.Name);
  return note;
}

std::vector<Snapshot> Scheduler::Snapshots() {
  if (!Active()) return {};
  std::lock_guard l(mu_);
  // Looks like a plain read, but it may load the table and thereby write rows whose status the
  // load changed.
  if (!usableLocked()) return {};
  std::vector<Snapshot> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_)
    out.push_back(Snapshot{e->def, e->status, e->running, e->broken, e->brokenClass});
  return out;
}

}  // namespace schedule
