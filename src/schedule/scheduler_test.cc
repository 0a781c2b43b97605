/*
 * Drives the scheduler through Env, which joins a real catalog in a temporary directory to a fake
 * clock and a scripted runner. Most tests set the clock, call tick, wait for the runner with
 * waitCalls and for the bookkeeping with idle, then compare the stored row, the due time and the
 * log. Runs happen on their own threads, so a row may be read for a run's outcome only after idle
 * has returned true. Restarts are played by writing a row with putRow and calling reopen.
 */
#include "schedule/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/temp_dir.h"
#include "repl/parse/statement.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "server/tolvansync/test_log.h"

namespace schedule {

// Reads what the scheduler keeps in memory but does not show in a Snapshot.
struct SchedulerTestPeer {
  // A missing key gives kZeroTime, the same answer as an entry that is due at once, so a test must
  // know that the entry is loaded.
  static Time nextDue(Scheduler& s, const std::string& key) {
    std::lock_guard l(s.mu_);
    auto it = s.entries_.find(key);
    return it == s.entries_.end() ? kZeroTime : it->second->nextDue;
  }
  static int64_t busy(Scheduler& s, const std::string& target) {
    std::lock_guard l(s.mu_);
    auto it = s.busy_.find(target);
    return it == s.busy_.end() ? 0 : it->second;
  }
  static bool loaded(Scheduler& s) {
    std::lock_guard l(s.mu_);
    return s.loaded_;
  }
};

namespace {

using namespace std::chrono_literals;
using rovel::db::Catalog;

// A whole second, because rows drop fractions; times read back can then be compared for equality.
constexpr Time T0 = Time(std::chrono::seconds(1'800'000'000));
constexpr std::string_view kStmt = "INSERT INTO summary SELECT Owner, COUNT(*) AS Jobs FROM history GROUP BY Owner";

// Waits for cond with a generous limit; a loaded machine only slows this down.
bool eventually(const std::function<bool()>& cond) {
  // Polls every 2 ms, so the five minutes are spent only when the condition does not come true.
  const auto until = std::chrono::steady_clock::now() + 5min;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A runner that answers from a script, and holds runs while told to.
class FakeRunner {
 public:
  Runner runner() {
    return [this](const base::ContextPtr& ctx, const Definition& def, const repl::Statement&) {
      // Wakes the wait below when the run's context ends.
      auto id = ctx->AddCallback([this] {
        // Taking the lock before notifying prevents a lost wake-up: without it the signal could
        // fall between a waiter's check of its condition and its sleep.
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      // Declared before the lock below, so it is destroyed after it: the callback is removed with
      // mu_ free, and one that is just waiting for mu_ can go on.
      struct Unhook {
        const base::ContextPtr& ctx;
        base::Context::CallbackId id;
        ~Unhook() { ctx->RemoveCallback(id); }
      } unhook{ctx, id};
      std::unique_lock l(mu_);
      ++calls_;
      ++active_;
      lastCtx_ = ctx;
      names_.push_back(def.Name);
      cv_.notify_all();
      // A held run ignores cancellation unless stopOnCancel was called, which models a write that
      // cannot be interrupted.
      cv_.wait(l, [&] { return !hold_ || (stopOnCancel_ && ctx->Done()); });
      --active_;
      cv_.notify_all();
      // A cancelled run returns before the script is read, so a pushed result stays queued for the
      // next run.
      if (stopOnCancel_ && ctx->Done()) return base::Result<int64_t>(std::unexpected(base::ErrCanceled));
      // With an empty script a run succeeds with 3 rows, the number the tests look for in
      // LastRows.
      if (results_.empty()) return base::Result<int64_t>(3);
      auto r = results_.front();
      results_.pop_front();
      return r;
    };
  }
  void hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Held runs return the cancellation error once their context ends.
  void stopOnCancel() {
    std::lock_guard l(mu_);
    stopOnCancel_ = true;
  }
  void push(base::Result<int64_t> r) {
    std::lock_guard l(mu_);
    results_.push_back(std::move(r));
  }
  int calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  int active() {
    std::lock_guard l(mu_);
    return active_;
  }
  base::ContextPtr lastCtx() {
    std::lock_guard l(mu_);
    return lastCtx_;
  }
  // Waits until n runs have begun in total.
  bool waitCalls(int n) { return eventually([&] { return calls() >= n; }); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool stopOnCancel_ = false;
  int calls_ = 0;
  int active_ = 0;
  base::ContextPtr lastCtx_;
  std::vector<std::string> names_;
  std::deque<base::Result<int64_t>> results_;
};

// A database directory with a keyed target "summary", a source "history", a
// scheduler over it with a clock that moves only when told, a fake runner and a
// captured log.
struct Env {
  // Declared first and so destroyed last: the directory outlives the catalog and the scheduler
  // that use it.
  base::TempDir tmp;
  std::string dir = tmp.Join("db");
  std::unique_ptr<Catalog> cat;
  std::shared_ptr<TrustStore> trust;
  FakeRunner run;
  // Atomic because a run's thread reads it through Config.Now while the test may be setting it.
  std::atomic<int64_t> clock{std::chrono::duration_cast<std::chrono::seconds>(T0.time_since_epoch()).count()};
  std::atomic<bool> active{true};
  tolvansync::testing::CapturedLog log;
  std::shared_ptr<Scheduler> s;

  Env() {
    std::filesystem::create_directories(dir);
    openCatalog();
    auto history = cat->CreateTable("history");
    EXPECT_TRUE(history) << history.error().message();
    auto txn = (*history)->Begin();
    for (const char* owner : {"alice", "bob"}) {
      auto r = rovel::Rovel::New();
      r->InsertAttrString("Owner", owner);
      r->InsertAttr("RemoteWallClockTime", 100);
      txn->NewRovel(std::string("job.") + owner, r->AST());
    }
    EXPECT_TRUE(txn->Commit());
    makeTarget("summary");
    open();
  }
  ~Env() {
    // Waits for the runs, so a test that holds one must release it or call stopOnCancel, otherwise
    // this does not return.
    if (s) s->Close();
  }

  void openCatalog() {
    rovel::db::CatalogConfig c;
    c.Dir = dir;
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    // ASSERT_* leaves only this helper, and the test itself would go on. Callers that cannot bear
    // that wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
    // Made anew with each catalog, so nothing the old store held in memory survives a reopen.
    trust = std::make_shared<TrustStore>(dir);
  }
  void makeTarget(const std::string& name) {
    auto t = cat->CreateTable(name);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE((*t)->SetPrimaryKey({"Owner"}));
  }
  void open() {
    Config c;
    c.Catalog = cat.get();
    c.Run = run.runner();
    c.Active = [this] { return active.load(); };
    c.Now = [this] { return now(); };
    c.Logger = log.log();
    c.Trust = trust;
    s = Scheduler::New(std::move(c));
  }
  // A clean restart of the scheduler and the catalog.
  void reopen() {
    // The scheduler goes first because it holds a bare pointer to the catalog. The fake runner,
    // the clock and the log are kept, so calls() and log counts continue across the restart.
    s->Close();
    s.reset();
    ASSERT_TRUE(cat->Close());
    cat.reset();
    openCatalog();
    open();
  }

  Time now() const { return Time(std::chrono::seconds(clock.load())); }
  void set(Time t) { clock = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
  void tick() { s->Tick(now()); }

  std::string create(std::string_view name = "hourly", std::string_view every = "1h",
                     std::string_view stmt = kStmt) {
    auto note = s->Create(name, every, stmt, "ansi", "alice");
    EXPECT_TRUE(note) << note.error().message();
    return note ? *note : "";
  }

  // Calls Snapshots, which loads the table when it is not loaded; on a paused, closed or disabled
  // scheduler it finds nothing.
  std::optional<Snapshot> snap(std::string_view name) {
    for (auto& sn : s->Snapshots())
      if (equalFold(sn.Def.Name, name)) return sn;
    return std::nullopt;
  }
  // Waits until the schedule has no run going and none writes its target.
  bool idle(std::string_view name = "hourly", std::string_view target = "summary") {
    // Both conditions are needed: a dropped schedule has no snapshot while its run still holds the
    // target. finish frees the target and writes the row under one hold of the lock, so the row is
    // complete once this is true.
    return eventually([&] {
      auto sn = snap(name);
      return (!sn || !sn->Running) && SchedulerTestPeer::busy(*s, std::string(target)) == 0;
    });
  }

  std::shared_ptr<rovel::Rovel> rowRecord(const std::string& key) {
    auto [table, ok] = cat->Table(kSchedulesTable);
    if (!ok) return nullptr;
    auto tree = table->LookupRovel(key);
    if (!tree || !*tree) return nullptr;
    return rovel::Rovel::FromAST(*tree);
  }
  std::optional<std::pair<Definition, Status>> row(const std::string& key) {
    auto r = rowRecord(key);
    if (!r) return std::nullopt;
    return fromAd(*r);
  }
  // Writes a row by hand, as a crash or an earlier run would have left it.
  void putRow(const std::string& key, const Definition& def, const Status& st) {
    // Goes past the scheduler's memory, so a loaded scheduler does not notice the row until a
    // reopen, or a pause followed by a reload. The table must exist already, which an earlier
    // create sees to.
    auto [table, ok] = cat->Table(kSchedulesTable);
    ASSERT_TRUE(ok);
    auto txn = table->Begin();
    txn->NewRovel(key, ad(def, st)->AST());
    ASSERT_TRUE(txn->Commit());
  }
  Time due(const std::string& key) { return SchedulerTestPeer::nextDue(*s, key); }
  // Creates "hourly" and starts a run that the runner holds.
  void startHeld() {
    create();
    // Set before the tick, or the run could finish before it is held.
    run.hold();
    tick();
    ASSERT_TRUE(run.waitCalls(1));
  }
};

TEST(Scheduler, RetryDelayLadder) {
  struct Case {
    Duration every;
    std::vector<int64_t> want;  // seconds after 1, 2, 3 ... failures
  };
  for (const auto& c : std::vector<Case>{
           {1h, {60, 120, 240, 480, 960, 1920, 3600, 3600}},
           {5min, {60, 120, 240, 300, 300}},
           {60s, {60, 60}},
           {90s, {60, 90, 90}},
       }) {
    // The index is one less than the failure count. For 90 s the second failure would give 120 s
    // and is cut to 90.
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(retryDelay(c.every, static_cast<int64_t>(i + 1)), std::chrono::seconds(c.want[i]))
          << "every " << c.every.count() << " failures " << i + 1;
  }
}

TEST(Scheduler, FirstTickRunsAndRecords) {
  Env env;
  auto note = env.create();
  EXPECT_EQ(note,
            "CREATE SCHEDULE hourly EVERY '1h' (writes summary from history; first run within a few seconds)");
  auto created = env.row("hourly");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first.Name, "hourly");
  EXPECT_EQ(created->first.CreatedBy, "alice");
  EXPECT_EQ(created->second.Runs, 0);
  EXPECT_NE(env.log.With("schedule created").find("name=hourly"), std::string::npos) << env.log.With("schedule created");

  env.tick();
  // waitCalls shows that the runner was entered, idle that finish has recorded the result; the row
  // is read after both.
  ASSERT_TRUE(env.run.waitCalls(1));
  ASSERT_TRUE(env.idle());
  auto [def, st] = *env.row("hourly");
  EXPECT_EQ(st.Runs, 1);
  EXPECT_EQ(st.LastRows, 3);
  EXPECT_EQ(st.LastStart, T0);
  EXPECT_EQ(st.LastSuccess, T0);
  EXPECT_EQ(st.CoveredThrough, T0);
  EXPECT_FALSE(st.InProgress);
  EXPECT_EQ(st.LastError, "");
  // Counted from the tick that started the run.
  EXPECT_EQ(env.due("hourly"), T0 + 1h);
  EXPECT_EQ(env.log.Count("schedule run finished"), 1);

  // Not due again before its interval.
  env.set(T0 + 1h - 1s);
  env.tick();
  env.set(T0 + 1h);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(2));
  ASSERT_TRUE(env.idle());
  EXPECT_EQ(env.row("hourly")->second.Runs, 2);
}

TEST(Scheduler, RowMirrorsARunInProgress) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.startHeld());
  EXPECT_TRUE(env.row("hourly")->second.InProgress);
  EXPECT_TRUE(env.snap("hourly")->Running);
  env.run.release();
  ASSERT_TRUE(env.idle());
  EXPECT_FALSE(env.row("hourly")->second.InProgress);
}

TEST(Scheduler, LongRunCountsSkips) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.startHeld());
  env.set(T0 + 1h);
  // The first run is still held, so this tick counts a skip and moves the due time from T0 + 1h to
  // T0 + 2h; the next one moves it to T0 + 3h.
  env.tick();
  env.set(T0 + 2h);
  env.tick();
  auto st = env.row("hourly")->second;
  EXPECT_EQ(st.Skips, 2);
  EXPECT_EQ(env.due("hourly"), T0 + 3h);
  EXPECT_EQ(env.log.Count("schedule skipped: its previous run is still going"), 2);
  EXPECT_NE(env.log.With("schedule skipped: its previous run is still going").find("skips=1"), std::string::npos);
  env.run.release();
  ASSERT_TRUE(env.idle());
  // The end of the long run does not bring the due time forward: the schedule keeps the T0 + 3h
  // set by the second skip.
  env.set(T0 + 3h - 1s);
  env.tick();
  EXPECT_EQ(env.run.calls(), 1);
  env.set(T0 + 3h + 2s);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(2));
  ASSERT_TRUE(env.idle());
}

TEST(Scheduler, FailuresRetryOnTheLadderAndSuccessResets) {
  Env env;
  env.create();
  Time t = T0;
  // Seconds after each failure for an interval of 1h. The seventh step would be 3840 and is capped
  // at 3600, where the retry and the regular due time meet.
  const std::vector<int64_t> ladder = {60, 120, 240, 480, 960, 1920, 3600};
  for (size_t i = 0; i < ladder.size(); ++i) {
    env.run.push(std::unexpected(base::Error::New("boom")));
    env.set(t);
    env.tick();
    ASSERT_TRUE(env.run.waitCalls(static_cast<int>(i + 1)));
    ASSERT_TRUE(env.idle());
    // The clock does not move during the run, so the retry counts from t.
    EXPECT_EQ(env.due("hourly"), t + std::chrono::seconds(ladder[i])) << "after failure " << i + 1;
    // Jumps straight to the retry, so each round adds one failure to the streak.
    t = env.due("hourly");
  }
  auto st = env.row("hourly")->second;
  EXPECT_EQ(st.Failures, 7);
  EXPECT_EQ(st.LastError, "boom");
  EXPECT_NE(env.log.With("schedule run failed").find("retry_at="), std::string::npos);

  env.set(t);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(8));
  ASSERT_TRUE(env.idle());
  st = env.row("hourly")->second;
  EXPECT_EQ(st.LastError, "");
  // Failures is a running total that a success leaves at 7; only the streak behind the ladder goes
  // back to zero.
  EXPECT_EQ(st.Failures, 7);
  EXPECT_EQ(env.due("hourly"), t + 1h);

  env.run.push(std::unexpected(base::Error::New("boom again")));
  env.set(t + 1h);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(9));
  ASSERT_TRUE(env.idle());
  // The first failure after a success waits 60 s again, not the 3600 s the ladder had reached.
  EXPECT_EQ(env.due("hourly"), t + 1h + 60s);
}

TEST(Scheduler, RefusedRunCountsAndWaitsAnInterval) {
  Env env;
  env.create();
  // The target vanishes between Create and the first run, so checkTarget refuses it in
  // startLocked. This happens inside the tick itself, so the row can be read without waiting.
  ASSERT_TRUE(env.cat->DropTable("summary"));
  env.tick();
  auto st = env.row("hourly")->second;
  EXPECT_EQ(st.Runs, 1);
  EXPECT_EQ(st.Failures, 1);
  EXPECT_NE(st.LastError, "");
  EXPECT_FALSE(st.InProgress);
  EXPECT_EQ(st.LastFinish, T0);
  EXPECT_EQ(st.LastDuration, Duration::zero());
  EXPECT_EQ(env.run.calls(), 0);
  EXPECT_EQ(env.due("hourly"), T0 + 1h);
  EXPECT_EQ(env.log.Count("schedule run refused"), 1);

  // The refusal does not climb the retry ladder.
  env.set(T0 + 60s);
  env.tick();
  EXPECT_EQ(env.row("hourly")->second.Runs, 1);
  env.makeTarget("summary");
  env.set(T0 + 1h);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(1));
  ASSERT_TRUE(env.idle());
  EXPECT_EQ(env.row("hourly")->second.LastError, "");
}

// Rows left by an earlier daemon, read at the next start.
TEST(Scheduler, DueTimesAfterLoad) {
  struct Case {
    std::string name;
    std::function<void(Status&)> shape;  // from a finished successful run at T0 - 10min
    Time now;
    Time wantDue;  // kZeroTime: at once
    int64_t wantCrashes;
    bool wantChanged;
  };
  // The base row started ten minutes before T0 and finished a minute later. For "failed" the retry
  // is the finish plus 60 s, so start + 120 s, which is earlier than start + 1h.
  const Time start = T0 - 10min;
  const std::vector<Case> cases = {
      {"success", [](Status&) {}, T0, start + 1h, 0, false},
      {"long stop", [](Status&) {}, T0 + 48h, start + 1h, 0, false},
      {"clock set back", [](Status&) {}, T0 - 5h, T0 - 5h + 1h, 0, false},
      {"start at the end of time",
       [](Status& st) { st.LastStart = st.LastFinish = std::chrono::floor<std::chrono::seconds>(Time::max() - 10min); },
       T0, T0 + 1h, 0, false},
      {"failed", [&](Status& st) { st.LastError = "boom"; }, T0, start + 60s + 60s, 0, false},
      {"resume", [](Status& st) { st.Resume = true; }, T0, kZeroTime, 0, true},
      {"first crash", [](Status& st) { st.InProgress = true; }, T0, kZeroTime, 1, true},
      {"second crash", [](Status& st) { st.InProgress = true; st.Crashes = 1; }, T0, T0 + 60s, 2, true},
      {"third crash", [](Status& st) { st.InProgress = true; st.Crashes = 2; }, T0, T0 + 120s, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.create();
    auto [def, st] = *env.row("hourly");
    st.LastStart = start;
    st.LastFinish = start + 60s;
    st.LastSuccess = start + 60s;
    st.Runs = 1;
    c.shape(st);
    // Replaces the row behind the open scheduler. No run is going, so the Close within reopen does
    // not write over it.
    env.putRow("hourly", def, st);
    const Status before = st;
    // Set before the load, because dueAfterLoad reads the clock for its cap, for LastFinish and
    // for the crash delays.
    env.set(c.now);
    env.reopen();
    // This call also triggers the load; until then the reopened scheduler has no entries and due()
    // would answer zero.
    ASSERT_EQ(env.s->Snapshots().size(), 1u);
    EXPECT_EQ(env.due("hourly"), c.wantDue);
    auto after = env.row("hourly")->second;
    EXPECT_EQ(after.Crashes, c.wantCrashes);
    // The whole status is compared, so a load that should change nothing is also shown to have
    // rewritten nothing that differs.
    EXPECT_EQ(after != before, c.wantChanged);
    EXPECT_FALSE(after.InProgress);
    EXPECT_FALSE(after.Resume);
    if (c.wantCrashes > 0) {
      // Failures is 1 even for the third crash, since these rows begin with 0 and a load adds one;
      // Crashes carries the count in a row.
      EXPECT_EQ(after.Failures, 1);
      EXPECT_EQ(after.LastFinish, c.now);
      EXPECT_EQ(after.LastError, "the daemon stopped during the run started at " +
                                     base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(start)
                                                             .time_since_epoch()
                                                             .count()) +
                                     ", before it finished (" + std::to_string(c.wantCrashes) +
                                     " run(s) in a row)");
      EXPECT_NE(env.log.With("schedule run did not finish: the daemon stopped during it")
                    .find("in_a_row=" + std::to_string(c.wantCrashes)),
                std::string::npos);
    }
  }
}

TEST(Scheduler, CrashWaitNeverExceedsTheInterval) {
  Env env;
  env.create("often", "90s");
  auto [def, st] = *env.row("often");
  st.LastStart = T0 - 1min;
  st.InProgress = true;
  // The load raises this to 3, which asks for retryDelay(90s, 2): 120 s, cut to the interval of 90
  // s.
  st.Crashes = 2;
  env.putRow("often", def, st);
  env.reopen();
  // Called for its side effect, the load that computes the due time.
  env.s->Snapshots();
  EXPECT_EQ(env.due("often"), T0 + 90s);
}

TEST(Scheduler, ShutdownDuringARunMarksItToResume) {
  Env env;
  env.create();
  env.run.hold();
  // Makes the held run return an error once Close cancels its context. Failed, cancelled and
  // closed together are what finish turns into Resume.
  env.run.stopOnCancel();
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(1));
  ASSERT_NE(ShutdownContext(env.run.lastCtx()), nullptr);
  env.s->Close();
  auto st = env.row("hourly")->second;
  EXPECT_TRUE(st.Resume);
  EXPECT_FALSE(st.InProgress);
  // An interrupted run is not a failure: the count and the error text stay as they were.
  EXPECT_EQ(st.Failures, 0);
  EXPECT_EQ(st.LastError, "");

  // Lifts the hold, which would otherwise also catch the second run after the reopen.
  env.run.release();
  env.set(T0 + 5min);
  env.reopen();
  // Only five minutes have passed of the hour, but Resume makes the schedule due at once.
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(2));
  ASSERT_TRUE(env.idle());
  st = env.row("hourly")->second;
  EXPECT_FALSE(st.Resume);
  EXPECT_EQ(st.LastStart, T0 + 5min);
  EXPECT_EQ(st.Crashes, 0);
}

TEST(Scheduler, ARunThatOutlastsShutdownIsRecorded) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.startHeld());
  // The runner keeps going after the scheduler's context ends (an archive read).
  std::thread releaser([&] {
    // Close blocks until the run ends, so another thread has to release it, and only after the
    // shutdown context is done; the run then ends with a cancelled context and yet succeeds.
    eventually([&] { return ShutdownContext(env.run.lastCtx())->Done(); });
    env.run.release();
  });
  env.s->Close();
  releaser.join();
  auto st = env.row("hourly")->second;
  // The context was cancelled during shutdown, but the result was good, so finish records a
  // success and there is nothing to repeat.
  EXPECT_FALSE(st.Resume);
  EXPECT_FALSE(st.InProgress);
  EXPECT_EQ(st.LastRows, 3);
  EXPECT_EQ(st.LastSuccess, T0);
}

TEST(Scheduler, DropDuringARun) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.startHeld());
  // Spelled in another case on purpose: Drop finds the schedule regardless of case, and the note
  // quotes the stored spelling.
  auto note = env.s->Drop("HOURLY");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note,
            "DROP SCHEDULE hourly (the rows it wrote to summary stay); its run in progress cannot be stopped "
            "mid-write, so the server finishes it unrecorded and summary stays held until it has");
  EXPECT_FALSE(env.row("hourly"));
  // The drop cancels the run's context, but this runner was not told to stop on it, so the run
  // keeps summary busy.
  EXPECT_TRUE(env.run.lastCtx()->Done());
  EXPECT_EQ(env.log.Count("schedule dropped"), 1);

  // No schedule writes summary any more; the refusal comes from the count in busy_ alone.
  auto again = env.s->Create("other", "1h", kStmt, "ansi", "bob");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "a cancelled run on summary is still finishing; it does not stop mid-write, so a new schedule on that "
            "table waits for it -- try again shortly");

  env.run.release();
  ASSERT_TRUE(eventually([&] { return SchedulerTestPeer::busy(*env.s, "summary") == 0; }));
  // The late finish finds no entry and must not bring the dropped row back.
  EXPECT_FALSE(env.row("hourly"));
  env.create("other");
  EXPECT_EQ(env.row("other")->second.Runs, 0);

  auto missing = env.s->Drop("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such schedule: nothing");
  auto idleDrop = env.s->Drop("other");
  ASSERT_TRUE(idleDrop);
  EXPECT_EQ(*idleDrop, "DROP SCHEDULE other (the rows it wrote to summary stay)");
}

TEST(Scheduler, CreateRefusals) {
  Env env;
  env.create("Hourly");
  // Gives the first case a target of its own, so that only its name clashes; the second case has a
  // new name, so that only its target clashes.
  env.makeTarget("summary2");
  struct Case {
    std::string name, stmt, want;
  };
  for (const auto& c : std::vector<Case>{
           {"HOURLY", "INSERT INTO summary2 SELECT Owner, COUNT(*) AS Jobs FROM history GROUP BY Owner",
            "schedule Hourly already exists (DROP SCHEDULE Hourly first to change it)"},
           {"second", "INSERT INTO summary SELECT Owner, COUNT(*) AS Jobs FROM history GROUP BY Owner",
            "schedule Hourly already writes summary; one schedule owns a target table, because a rerun replaces "
            "whole rows and two schedules would overwrite each other's columns"},
       }) {
    auto r = env.s->Create(c.name, "1h", c.stmt, "ansi", "bob");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(env.s->Snapshots().size(), 1u);
}

TEST(Scheduler, UnusableRowLoadsButNeverRuns) {
  Env env;
  env.create();
  auto [def, st] = *env.row("hourly");
  // Cut short so that it no longer parses. The row itself stays readable, which is why the
  // schedule is listed instead of left out.
  def.Statement = "INSERT INTO";
  env.putRow("hourly", def, st);
  env.reopen();
  auto sn = env.snap("hourly");
  ASSERT_TRUE(sn);
  EXPECT_NE(sn->Unusable, "");
  EXPECT_EQ(sn->UnusableClass, "statement");
  auto rec = env.rowRecord("hourly");
  ASSERT_TRUE(rec);
  // The reason is also written into the row, so it can be seen from the table without the
  // scheduler.
  EXPECT_EQ(rec->EvaluateAttrString("Unusable").value_or(""), sn->Unusable);
  EXPECT_EQ(env.log.Count("schedule is unusable and will not run; DROP SCHEDULE removes it"), 1);
  env.tick();
  // Far past any due time, to show that a broken entry is passed over for good and its message is
  // not logged again.
  env.set(T0 + 24h);
  env.tick();
  EXPECT_EQ(env.run.calls(), 0);
  EXPECT_EQ(env.log.Count("schedule is unusable and will not run; DROP SCHEDULE removes it"), 1);

  // An unusable schedule still owns its target until it is dropped.
  auto r = env.s->Create("other", "1h", kStmt, "ansi", "bob");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("schedule hourly already writes summary"), std::string::npos);
  ASSERT_TRUE(env.s->Drop("hourly"));
  EXPECT_FALSE(env.row("hourly"));
}

TEST(Scheduler, HandWrittenKeyIsFoundByName) {
  Env env;
  env.create();
  auto [def, st] = *env.row("hourly");
  // Removes the regular row, so that the one written by hand below is the only one left.
  ASSERT_TRUE(env.s->Drop("hourly"));
  def.Name = "Weekly";
  env.putRow("MyKey", def, st);
  env.reopen();
  auto snaps = env.s->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Def.Name, "Weekly");
  // The key made from this name is not in the map, so the match comes from the scan over the
  // stored names.
  auto dup = env.s->Create("WEEKLY", "1h", kStmt, "ansi", "bob");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "schedule Weekly already exists (DROP SCHEDULE Weekly first to change it)");
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(1));
  ASSERT_TRUE(env.idle("weekly"));
  // The status goes back under the row's own key; a write under the key made from the name would
  // leave two rows for one schedule.
  EXPECT_EQ(env.row("MyKey")->second.Runs, 1);
  ASSERT_TRUE(env.s->Drop("weekly"));
  EXPECT_FALSE(env.row("MyKey"));
}

TEST(Scheduler, PauseUnloadsAndReloads) {
  Env env;
  env.create();
  env.active = false;
  // Empty because the node is inactive; the entry is still in memory until the next tick unloads
  // it.
  EXPECT_TRUE(env.s->Snapshots().empty());
  for (auto r : {env.s->Create("x", "1h", kStmt, "ansi", "bob"), env.s->Drop("hourly")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotWritable));
    EXPECT_EQ(r.error().message(),
              "this node does not accept writes (a follower, or not the raft leader); create and drop schedules on "
              "the leader");
  }
  env.tick();
  // The second tick finds the table unloaded already, hence the single log line.
  env.tick();
  EXPECT_EQ(env.log.Count("schedules paused: this node no longer accepts writes"), 1);
  EXPECT_FALSE(SchedulerTestPeer::loaded(*env.s));
  EXPECT_EQ(env.run.calls(), 0);
  // A row written meanwhile (by replication) is seen at the reload.
  auto [def, st] = *env.row("hourly");
  // A value that only the row has. Finding it after the run shows that the status was read afresh
  // and not kept from before the pause.
  st.Skips = 7;
  env.putRow("hourly", def, st);
  env.active = true;
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(1));
  ASSERT_TRUE(env.idle());
  EXPECT_EQ(env.row("hourly")->second.Skips, 7);
}

TEST(Scheduler, PauseDuringARunThenReload) {
  Env env;
  ASSERT_NO_FATAL_FAILURE(env.startHeld());
  env.active = false;
  // Unloads the entries and cancels the held run, which ends only at the release below.
  env.tick();
  EXPECT_TRUE(env.run.lastCtx()->Done());
  env.run.release();
  ASSERT_TRUE(eventually([&] { return SchedulerTestPeer::busy(*env.s, "summary") == 0; }));
  // The paused node did not write the row, so it still looks like that of a crashed daemon.
  EXPECT_TRUE(env.row("hourly")->second.InProgress);
  env.active = true;
  env.set(T0 + 5min);
  env.tick();
  auto st = env.row("hourly")->second;
  EXPECT_FALSE(st.InProgress);
  // settled_ holds T0 for this key, equal to LastStart in the row, so the load clears the mark
  // without counting a crash and keeps the regular T0 + 1h.
  EXPECT_EQ(st.Crashes, 0);
  EXPECT_EQ(st.Failures, 0);
  EXPECT_EQ(env.due("hourly"), T0 + 1h);
  EXPECT_EQ(env.run.calls(), 1);
}

TEST(Scheduler, DisableRefusesEverything) {
  Env env;
  env.create();
  env.s->Disable("consistent mode");
  EXPECT_NE(env.log.With("schedules are disabled").find("reason=\"consistent mode\""), std::string::npos)
      << env.log.With("schedules are disabled");
  for (auto r : {env.s->Create("x", "1h", kStmt, "ansi", "bob"), env.s->Drop("hourly")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "schedules are disabled on this daemon: consistent mode");
  }
  EXPECT_TRUE(env.s->Snapshots().empty());
  env.tick();
  EXPECT_EQ(env.run.calls(), 0);
  // Disabling empties the memory only; the stored schedule stays in its table.
  EXPECT_TRUE(env.row("hourly"));
}

// A source archive that keeps 7 days of CompletionDate.
void makeArchive(Env& env, Duration maxAge) {
  // A second call finds the existing archive and changes nothing but its retention.
  auto [existing, ok] = env.cat->ArchiveTable("hist");
  rovel::db::ArchivePtr a = existing;
  if (!ok) {
    auto made = env.cat->CreateArchiveTable("hist", {});
    ASSERT_TRUE(made) << made.error().message();
    a = *made;
  }
  rovel::collections::Retention r;
  r.MaxAgeAttr = "CompletionDate";
  r.MaxAge = maxAge;
  ASSERT_TRUE(a->SetRetention(r));
}

TEST(Scheduler, RetentionWarningIsLoggedWhenItChanges) {
  Env env;
  makeArchive(env, 7 * 24h);
  auto note = env.create("daily", "1d", "INSERT INTO summary SELECT Owner, COUNT(*) AS Jobs FROM hist GROUP BY Owner");
  EXPECT_NE(note.find(" first run within a few seconds)\nwarning: hist: "), std::string::npos) << note;
  constexpr std::string_view kMsg = "schedule window cannot be shown to stay within the source's retention";
  // Two runs a day apart meet the same warning. The second finds the text already in the status
  // and logs nothing.
  for (int i = 0; i < 2; ++i) {
    env.set(T0 + 24h * i);
    env.tick();
    ASSERT_TRUE(env.run.waitCalls(i + 1));
    ASSERT_TRUE(env.idle("daily"));
  }
  auto st = env.row("daily")->second;
  // Stored without the leading "warning: " that the note of Create shows.
  EXPECT_TRUE(std::string_view(st.RetentionWarning).starts_with("hist: ")) << st.RetentionWarning;
  EXPECT_FALSE(st.RetentionExceeded);
  EXPECT_EQ(env.log.Count(kMsg), 1);

  // A shorter retention changes the text of the warning, so the next run logs it again.
  makeArchive(env, 3 * 24h);
  env.set(T0 + 48h);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(3));
  ASSERT_TRUE(env.idle("daily"));
  EXPECT_EQ(env.log.Count(kMsg), 2);
  EXPECT_NE(env.row("daily")->second.RetentionWarning, st.RetentionWarning);
}

TEST(Scheduler, RetentionRefusalThenRecovery) {
  Env env;
  makeArchive(env, 7 * 24h);
  env.create("daily", "1d",
             "INSERT INTO summary SELECT Owner, COUNT(*) AS Jobs FROM hist WHERE CompletionDate >= time() - 172800 "
             "GROUP BY Owner");
  // The statement looks back 172800 s, two days: within the seven days kept at creation, but more
  // than the one day kept now, so the run is refused and not merely warned about.
  makeArchive(env, 24h);
  env.tick();
  auto st = env.row("daily")->second;
  EXPECT_TRUE(st.RetentionExceeded);
  EXPECT_NE(st.RetentionWarning, "");
  EXPECT_EQ(st.LastError, "refused: " + st.RetentionWarning);
  EXPECT_EQ(st.Failures, 1);
  EXPECT_EQ(env.run.calls(), 0);

  makeArchive(env, 7 * 24h);
  // A refusal waits the full interval, so the next attempt is a day later and not after 60 s.
  env.set(T0 + 24h);
  env.tick();
  ASSERT_TRUE(env.run.waitCalls(1));
  ASSERT_TRUE(env.idle("daily"));
  st = env.row("daily")->second;
  EXPECT_FALSE(st.RetentionExceeded);
  EXPECT_EQ(st.RetentionWarning, "");
  EXPECT_EQ(st.LastError, "");
}

TEST(Scheduler, CloseIsFinal) {
  Env env;
  env.create();
  env.s->Close();
  // The second call finds no loop to join and no runs to wait for.
  env.s->Close();
  // Must not start a thread: after Close nothing would be left to stop it except the destructor.
  env.s->Start(1ms);
  env.tick();
  EXPECT_EQ(env.run.calls(), 0);
  auto r = env.s->Create("x", "1h", kStmt, "ansi", "bob");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrShutdown));
  EXPECT_EQ(r.error().message(), "the scheduler is shutting down");
  EXPECT_TRUE(env.s->Snapshots().empty());
}

TEST(Scheduler, TickLoopRunsDueSchedules) {
  Env env;
  env.create();
  env.s->Start(10ms);
  // The second call does nothing; assigning to a thread that is still running would end the
  // process.
  env.s->Start(10ms);
  // The loop passes the system clock, not Env's, to Tick. That does not matter here, as a schedule
  // that has not yet run is due at any time.
  ASSERT_TRUE(env.run.waitCalls(1));
  env.s->Close();
  // Close has waited for the run, so no runner can still be active.
  EXPECT_EQ(env.run.active(), 0);
}

TEST(Scheduler, ShutdownContextOnlyInRuns) {
  EXPECT_EQ(ShutdownContext(base::Context::Background()), nullptr);
  auto [sched, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ctx = WithShutdown(base::Context::Background(), sched);
  EXPECT_EQ(ShutdownContext(ctx), sched);
  // The scheduler's context is only carried as a value: ending it does not end ctx, and a run has
  // to look it up to learn of the shutdown.
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_TRUE(ShutdownContext(ctx)->Done());
}

}  // namespace
}  // namespace schedule
