/*
 * Checks which steps ArchiveMaintainer runs on its archives, when it runs them, what it logs and
 * how it stops. A fixture joins the maintainer to fake archives that append to one shared call
 * list, a clock whose sleep moves time forward instead of blocking, and a captured log. A test
 * sets the fakes' results, then calls maintainArchivesOnce directly or runs the periodic task for
 * a counted number of passes, and compares the call list and the log text. The last test runs the
 * task through a real Service on the real clock.
 */
#include "server/archive_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/parser/parser.h"
#include "server/service.h"
#include "server/timer_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using rovel::db::SchemaRequireSkip;

// A clock that moves only when the task waits or a test says so. After
// cancelAfter waits it cancels the task's context, so a task runs a known
// number of passes.
struct fakeClock {
  // Both clocks add this one offset to their base, so wall and steady time move together.
  std::atomic<std::int64_t> offset{0};  // nanoseconds since the start
  std::atomic<int> waits{0};
  int cancelAfter = 0;  // 0: never
  base::CancelFunc cancel;
  // A fixed wall time makes the expected rotation times exact: a pass one hour in runs at
  // 1798761600 + 3600 = 1798765200.
  const std::chrono::system_clock::time_point wallBase =
      std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));
  const std::chrono::steady_clock::time_point steadyBase = std::chrono::steady_clock::now();

  void advance(std::chrono::nanoseconds d) { offset += d.count(); }
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(offset.load()); }

  // The returned functions hold this, so the fakeClock must stay in place for as long as they are
  // used.
  MaintenanceClock clock() {
    MaintenanceClock c;
    c.wall = [this] { return wallBase + elapsed(); };
    c.steady = [this] { return steadyBase + elapsed(); };
    c.sleep = [this](const base::ContextPtr& ctx, std::chrono::nanoseconds d) {
      // The count goes up before the comparison, so the first wait is number 1 and a cancelAfter
      // of 0 never matches.
      if (++waits == cancelAfter && cancel) cancel();
      // True reports a wait ended by the context. Time then stays where it was, so the cancelled
      // wait adds no interval.
      if (ctx->Done()) return true;
      advance(d);
      return false;
    };
    return c;
  }
};

// A stand-in archive recording what maintenance asked of it.
struct fakeArchive final : MaintainedArchive {
  std::string name;
  // Must be set before the first call, since each method below records through it; the fixture
  // does so.
  std::vector<std::string>* calls = nullptr;  // shared, in call order
  std::function<base::Result<std::int64_t>(double)> rotate = [](double) -> base::Result<std::int64_t> { return 0; };
  std::vector<SchemaRequireSkip> skipped;
  base::Result<std::int64_t> retrain = 4096;
  std::vector<double> rotatedAt;
  int retrained = 0;

  base::Result<std::int64_t> Rotate(double now) override {
    calls->push_back(name + ":rotate");
    // Noted before rotate runs, so a rotation that fails is recorded too.
    rotatedAt.push_back(now);
    return rotate(now);
  }
  void Reindex() override { calls->push_back(name + ":reindex"); }
  std::vector<SchemaRequireSkip> RequireSkipped() override {
    calls->push_back(name + ":skipped");
    return skipped;
  }
  base::Result<std::int64_t> RetrainDict(std::int64_t limit) override {
    // The limit is part of the entry, so a call with limit 0 reads "jobs:retrain0".
    calls->push_back(name + ":retrain" + std::to_string(limit));
    ++retrained;
    return retrain;
  }
};

// Wires one maintainer to the fakes. Its callbacks hold this and the parts of the fixture, so m is
// declared last: it is then destroyed first, while the archives, clock and log still exist.
struct fixture {
  std::vector<std::string> calls;
  std::map<std::string, std::shared_ptr<fakeArchive>> archives;
  std::vector<std::string> listed;  // names the catalogue lists; empty: the archives' names
  fakeClock clk;
  testing::CapturedLog log;
  std::unique_ptr<ArchiveMaintainer> m;

  explicit fixture(std::initializer_list<std::string> names = {}) {
    for (const auto& n : names) {
      auto a = std::make_shared<fakeArchive>();
      a->name = n;
      a->calls = &calls;
      archives[n] = a;
    }
    ArchiveSource src;
    src.names = [this] {
      if (!listed.empty()) return listed;
      std::vector<std::string> out;
      // The map gives its names sorted, so a fixture built from b and a is maintained a first.
      for (const auto& [n, a] : archives) out.push_back(n);
      return out;
    };
    // A listed name without an entry gives null, which is how a test presents an archive that went
    // away after the listing.
    src.find = [this](const std::string& n) -> std::shared_ptr<MaintainedArchive> {
      auto it = archives.find(n);
      return it == archives.end() ? nullptr : it->second;
    };
    m = std::make_unique<ArchiveMaintainer>(std::move(src), log.log(), clk.clock());
  }

  // Runs the task until it has run passes passes.
  void runPasses(std::chrono::nanoseconds interval, std::chrono::nanoseconds retrain, int passes) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    clk.cancel = cancel;
    // A wait comes before each pass, so 3 passes end at the fourth wait. waits is not reset: call
    // this once per fixture, as a second run of the same length would start beyond cancelAfter and
    // never be cancelled.
    clk.cancelAfter = passes + 1;
    m->RunPeriodicArchiveMaintenanceEvery(ctx, interval, retrain);
    cancel();
  }

  // at() throws for an unknown name, where the map's own operator[] would insert a null archive.
  fakeArchive& operator[](const std::string& n) { return *archives.at(n); }
};

// Keeps the entries ending in suffix, in call order; ":rotate" shows which archives a pass
// reached.
std::vector<std::string> only(const std::vector<std::string>& calls, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.ends_with(suffix)) out.push_back(c);
  }
  return out;
}

// The call has to return by itself: neither the background context nor the fake clock, whose
// cancelAfter is 0, would end a running task.
TEST(ArchiveMaintenanceTask, NoTaskForAPeriodOfZeroOrLess) {
  for (auto interval : {0ns, -1ns, std::chrono::nanoseconds(-1h)}) {
    fixture f({"jobs"});
    f.m->RunPeriodicArchiveMaintenanceEvery(base::Context::Background(), interval, 1h);
    EXPECT_EQ(f.clk.waits, 0);
    EXPECT_TRUE(f.calls.empty());
    // The retraining settings were left alone: still off.
    f.clk.advance(100 * 24h);
    // 100 days are far more than the 1h retraining period given above, so a retraining here would
    // mean that the refused start had still stored its period.
    f.m->maybeRetrainArchive("jobs");
    EXPECT_EQ(f["jobs"].retrained, 0);
    EXPECT_TRUE(f.log.Records().empty());
  }
}

// The first wait precedes the first pass, so the three passes fall 1h, 2h and 3h after the start.
TEST(ArchiveMaintenanceTask, APassEveryIntervalNoneAtStart) {
  fixture f({"b", "a"});
  f.runPasses(1h, 0ns, 3);
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         "a:rotate", "a:reindex", "a:skipped", "b:rotate", "b:reindex", "b:skipped",  //
                         "a:rotate", "a:reindex", "a:skipped", "b:rotate", "b:reindex", "b:skipped",  //
                         "a:rotate", "a:reindex", "a:skipped", "b:rotate", "b:reindex", "b:skipped",
                     }));
  // Each pass rotates at the whole Unix seconds of its tick.
  const double start = 1798761600;
  EXPECT_EQ(f["a"].rotatedAt, (std::vector<double>{start + 3600, start + 7200, start + 10800}));
  EXPECT_TRUE(f.log.Records().empty());
}

TEST(ArchiveMaintenanceTask, TicksDoNotPileUpBehindALongPass) {
  fixture f({"a"});
  std::vector<std::chrono::nanoseconds> startedAt;
  f["a"].rotate = [&](double) -> base::Result<std::int64_t> {
    startedAt.push_back(f.clk.elapsed());
    // The pass begun at 1h ends at 60 + 150 = 210min, beyond the ticks at 2h and 3h. A single pass
    // at 210min stands for both, and the next comes at the regular 4h, not at 270min.
    if (startedAt.size() == 1) f.clk.advance(150min);  // the first pass overruns two ticks and a half
    return 0;
  };
  f.runPasses(1h, 0ns, 4);
  // One pending tick runs at once when the long pass ends; the schedule
  // then goes on from the start.
  EXPECT_EQ(startedAt, (std::vector<std::chrono::nanoseconds>{1h, 210min, 4h, 5h}));
}

// With hourly passes a 24h period is first reached at pass 24, and pass 48 is a full period after
// that attempt. The declined case expects the same passes: a failed attempt restarts the period
// instead of being repeated at pass 25.
TEST(ArchiveMaintenanceTask, RetrainingComesAtTheTwentyFourthHourlyPassAndAFullPeriodAfterEachAttempt) {
  struct Case {
    std::string name;
    base::Result<std::int64_t> retrain;
    std::string logged;
  };
  // took is 0s because the fake clock does not move during a retraining.
  const std::vector<Case> cases = {
      {"retrained", 8192, "level=INFO msg=\"retrained archive dictionary\" archive=jobs dict_bytes=8192 took=0s"},
      {"declined", std::unexpected(base::Error::New("too few records")),
       "level=INFO msg=\"archive dictionary retrain declined\" archive=jobs err=\"too few records\""},
  };
  for (const auto& c : cases) {
    fixture f({"jobs"});
    f["jobs"].retrain = c.retrain;
    std::vector<std::size_t> retrainedAtPass;
    std::size_t pass = 0;
    f["jobs"].rotate = [&](double) -> base::Result<std::int64_t> {
      ++pass;
      return 0;
    };
    f.runPasses(1h, 24h, 50);
    std::size_t n = 0;
    for (const auto& call : f.calls) {
      // Each pass rotates the only archive before it may retrain, so the rotations counted so far
      // give the current pass number.
      if (call == "jobs:rotate") ++n;
      if (call == "jobs:retrain0") retrainedAtPass.push_back(n);
    }
    EXPECT_EQ(pass, 50u) << c.name;
    EXPECT_EQ(retrainedAtPass, (std::vector<std::size_t>{24, 48})) << c.name;
    EXPECT_EQ(f.log.Records(), (std::vector<std::string>{c.logged, c.logged})) << c.name;
  }
}

// Thirty hourly passes go beyond the 24th, and a retraining period of 0 keeps retraining off
// throughout.
TEST(ArchiveMaintenancePass, WithoutRetrainingEveryPassRotatesReindexesAndReports) {
  fixture f({"jobs"});
  f.runPasses(1h, 0ns, 30);
  EXPECT_EQ(only(f.calls, ":rotate").size(), 30u);
  EXPECT_EQ(only(f.calls, ":reindex").size(), 30u);
  EXPECT_EQ(only(f.calls, ":skipped").size(), 30u);
  EXPECT_EQ(f["jobs"].retrained, 0);
}

TEST(ArchiveMaintenancePass, NoArchivesNothingDone) {
  fixture f;
  f.m->maintainArchivesOnce(1e9);
  f.runPasses(1h, 1h, 3);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.log.Records().empty());
}

// A count of 0 is silent, a positive count gives an INFO line and an error a WARN line. Archive b
// keeps the default result of 0, so the expected lines all come from a.
TEST(ArchiveMaintenancePass, RotationResults) {
  struct Case {
    std::string name;
    base::Result<std::int64_t> rotated;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"nothing dropped", 0, {}},
      {"segments dropped", 3, {"level=INFO msg=\"rotated archive\" archive=a segments_dropped=3"}},
      {"failed",
       std::unexpected(base::Error::New("archive: disk gone")),
       {"level=WARN msg=\"archive rotation failed\" archive=a err=\"archive: disk gone\""}},
  };
  for (const auto& c : cases) {
    fixture f({"a", "b"});
    f["a"].rotate = [&](double) { return c.rotated; };
    f.m->maintainArchivesOnce(1e9);
    // A failed rotation stops neither this archive's other steps nor the
    // next archive.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"a:rotate", "a:reindex", "a:skipped", "b:rotate", "b:reindex",
                                                 "b:skipped"}))
        << c.name;
    EXPECT_EQ(f["a"].rotatedAt, std::vector<double>{1e9}) << c.name;
    EXPECT_EQ(f.log.Records(), c.logged) << c.name;
  }
}

TEST(ArchiveMaintenancePass, AnArchiveGoneSinceTheListingIsSkipped) {
  fixture f({"a", "c"});
  // b has no archive behind it, so the lookup gives null in the middle of the pass; c must still
  // be reached.
  f.listed = {"a", "b", "c"};
  f.m->maintainArchivesOnce(1e9);
  EXPECT_EQ(only(f.calls, ":rotate"), (std::vector<std::string>{"a:rotate", "c:rotate"}));
}

// Refusals keep their order and the separator stands only between two of them, so an empty list
// gives an empty text.
TEST(ArchiveMaintenanceReport, RefusedAttributeText) {
  EXPECT_EQ(refusedAttributesText({}), "");
  EXPECT_EQ(refusedAttributesText({{"Owner", "mixed kinds"}}), "Owner: mixed kinds");
  EXPECT_EQ(refusedAttributesText({{"Owner", "mixed kinds"}, {"Cmd", "too wide"}}),
            "Owner: mixed kinds; Cmd: too wide");
}

// The passes of a case share one maintainer, which remembers the last report. In "one then two",
// pass 1 logs Owner, pass 2 is unchanged and silent, pass 3 logs the longer list and pass 4 is
// silent again.
TEST(ArchiveMaintenanceReport, LoggedOnlyWhenTheRefusalsChange) {
  const std::vector<SchemaRequireSkip> none;
  const std::vector<SchemaRequireSkip> owner = {{"Owner", "mixed kinds"}};
  const std::vector<SchemaRequireSkip> two = {{"Owner", "mixed kinds"}, {"Cmd", "too wide"}};
  const std::string refusedOwner =
      "level=WARN msg=\"archive required attributes refused: they are read from whole records, not columns\" "
      "archive=jobs refused=\"Owner: mixed kinds\"";
  const std::string refusedTwo =
      "level=WARN msg=\"archive required attributes refused: they are read from whole records, not columns\" "
      "archive=jobs refused=\"Owner: mixed kinds; Cmd: too wide\"";
  const std::string admitted = "level=INFO msg=\"archive required attributes: all admitted as columns\" archive=jobs";
  struct Case {
    std::string name;
    std::vector<std::vector<SchemaRequireSkip>> passes;
    std::vector<std::string> logged;
  };
  // An archive starts out as if nothing were refused: a first pass without refusals logs nothing,
  // and the admitted line needs an earlier refusal.
  const std::vector<Case> cases = {
      {"refused then admitted", {owner, none, none, none}, {refusedOwner, admitted}},
      {"one then two", {owner, owner, two, two}, {refusedOwner, refusedTwo}},
      {"admitted from the start", {none, none}, {}},
      {"admitted then refused", {none, owner, owner}, {refusedOwner}},
      {"back and forth", {owner, none, owner}, {refusedOwner, admitted, refusedOwner}},
  };
  for (const auto& c : cases) {
    fixture f({"jobs"});
    for (const auto& skipped : c.passes) {
      f["jobs"].skipped = skipped;
      f.m->maintainArchivesOnce(1e9);
    }
    EXPECT_EQ(f.log.Records(), c.logged) << c.name;
  }
}

// Both archives refuse the same attribute for the same reason, so with one shared state b's
// refusal would look unchanged after a's and go unlogged. Separate states give one line each on
// the first pass and none on the second.
TEST(ArchiveMaintenanceReport, EachArchiveHasItsOwnState) {
  fixture f({"a", "b"});
  f["a"].skipped = {{"Owner", "mixed kinds"}};
  f["b"].skipped = {{"Owner", "mixed kinds"}};
  f.m->maintainArchivesOnce(1e9);
  f.m->maintainArchivesOnce(1e9);
  EXPECT_EQ(f.log.Records().size(), 2u);
}

TEST(ArchiveMaintenanceStop, WaitsForTheRunningPassWhichEndsAtTheNextArchive) {
  fixture f({"a", "b"});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f["a"].rotate = [&](double) -> base::Result<std::int64_t> {
    // A promise can be set only once, so this rotation must not run a second time; the attempts
    // after the stop may not reach it.
    entered.set_value();
    released.wait();
    return 0;
  };
  std::thread passer([&] { f.m->maintainArchivesOnce(1e9); });
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    f.m->stop();
    stopped = true;
  });
  // Leaves time for a stop that fails to wait to show itself. A slow stopper thread cannot fail
  // the check, as stopped stays false until stop returns.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped);  // still waiting for archive a
  release.set_value();
  stopper.join();
  // calls has no lock, so the passing thread must have ended before the list is read.
  passer.join();
  EXPECT_TRUE(stopped);
  // Archive a finished its steps; b was never started.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"a:rotate", "a:reindex", "a:skipped"}));

  // Nothing runs after a stop.
  f.calls.clear();
  f.m->maintainArchivesOnce(1e9);
  // Nothing cancels this context, and the fake clock does not cancel either, so the call returns
  // only because the maintainer remembers the stop.
  f.m->RunPeriodicArchiveMaintenanceEvery(base::Context::Background(), 1h, 1h);
  EXPECT_TRUE(f.calls.empty());
}

TEST(ArchiveMaintenanceStop, ACancelledTaskEndsItsPassAtTheNextArchive) {
  fixture f({"a", "b"});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling inside a's rotation places the cancellation in the middle of a pass, before b's
  // turn.
  f["a"].rotate = [&, cancel = cancel](double) -> base::Result<std::int64_t> {
    cancel();
    return 0;
  };
  f.m->RunPeriodicArchiveMaintenanceEvery(ctx, 1h, 0ns);
  EXPECT_EQ(only(f.calls, ":rotate"), (std::vector<std::string>{"a:rotate"}));
}

// The service's task over a real catalogue: its archives are maintained, and
// closing the service stops the task.
TEST(ArchiveMaintenanceService, MaintainsTheCatalogueArchivesUntilClosed) {
  testing::CapturedLog log;
  base::TempDir dir;
  ServiceConfig cfg;
  cfg.Dir = dir.Join("db");
  cfg.Authorize = [](const std::string&, const std::string&, const std::string&) { return false; };
  // The test starts the task itself, with much shorter periods, so the service's own maintenance
  // is switched off.
  cfg.DisableMaintenance = true;
  cfg.Logger = log.log();
  auto opened = Service::New(std::move(cfg));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<Service> svc = std::move(*opened);
  auto archive = svc->catalog().CreateArchiveTable("history", rovel::db::ArchiveConfig{});
  ASSERT_TRUE(archive.has_value()) << archive.error().message();

  svc->maintainArchivesOnce(1e9);  // no retraining before the task starts
  EXPECT_TRUE(log.Records().empty());
  for (int i = 0; i < 300; i++) {
    auto rec = rovel::parser::ParseRovel("[ Id = " + std::to_string(i) + "; Owner = \"" +
                                         (i % 2 ? "alice" : "bob") + "\"; Host = \"submit01.example.org\" ]");
    ASSERT_TRUE(rec.has_value());
    ASSERT_TRUE((*archive)->Append(*rec).has_value());
  }

  // Kept only to compare addresses; it is not dereferenced once a retraining may have replaced the
  // codec.
  const rovel::collections::Codec* before = (*archive)->archive().store().codec();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // With a pass every 1ms and a retraining period of 1ns, a retraining is due at every pass.
  std::thread task([&, ctx = ctx] { svc->RunPeriodicArchiveMaintenanceEvery(ctx, 1ms, 1ns); });
  // The archive's records train its dictionary.
  const std::string retrained = "level=INFO msg=\"retrained archive dictionary\" archive=history dict_bytes=";
  // Polls the real clock for at most 2000 * 5ms = 10s and leaves at the first log line.
  for (int i = 0; i < 2000; ++i) {
    auto r = log.Records();
    if (!r.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(log.Records().empty());
  EXPECT_TRUE(log.Records().front().starts_with(retrained)) << log.Records().front();
  EXPECT_NE((*archive)->archive().store().codec(), before) << "appends compress with the new dictionary";
  EXPECT_TRUE(svc->Close().has_value());
  // The thread uses svc by reference, so it has to end before svc is destroyed.
  task.join();  // ends without the context: Close stopped it
  cancel();
}

}  // namespace
}  // namespace server
