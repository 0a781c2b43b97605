#include "server/advertise.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "rovel/record.h"
#include "server/status_test_support.h"
#include "standin_collector.h"
#include "velmarkit/daemon/advertise.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/daemon/test_options.h"

namespace server {
namespace {

using namespace std::chrono_literals;

SyncStatus status(std::string kind, std::string source, bool caughtUp) {
  SyncStatus s;
  s.Kind = std::move(kind);
  s.Source = std::move(source);
  s.CaughtUp = caughtUp;
  return s;
}

const TimePoint kT0 = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(CaughtUpTrigger, Observations) {
  // Each step: the statuses seen at t0 + at, and whether a nudge follows.
  struct Step {
    std::chrono::milliseconds at;
    std::vector<SyncStatus> statuses;
    bool nudge;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const SyncStatus upA = status("history", "/spool/a", true), downA = status("history", "/spool/a", false);
  const SyncStatus upB = status("history", "/spool/b", true), downB = status("history", "/spool/b", false);
  const Case cases[] = {
      {"caught up at start nudges at once", {{0ms, {upA}, true}, {2s, {upA}, false}}},
      {"a new source behind is no change", {{0ms, {downA}, false}, {2s, {downA}, false}}},
      {"no sources", {{0ms, {}, false}}},
      {"a source without a kind is not tracked", {{0ms, {status("", "/spool/a", true)}, false}}},
      {"three changes within the spacing give one more nudge, at the first poll 15 s on",
       {{0ms, {upA}, true},
        {2s, {downA}, false},
        {4s, {upA}, false},
        {6s, {downA}, false},
        {8s, {downA}, false},
        {14s, {downA}, false},
        {14999ms, {downA}, false},
        {16s, {downA}, true},
        {18s, {downA}, false}}},
      {"a change exactly 15 s after the nudge is announced", {{0ms, {upA}, true}, {15s, {downA}, true}}},
      {"a change back and forth between polls goes unseen", {{0ms, {upA}, true}, {20s, {upA}, false}}},
      {"two paths of one kind are tracked apart",
       {{0ms, {upA, downB}, true}, {20s, {upA, upB}, true}, {40s, {upA, upB}, false}}},
      {"kinds are tracked apart", {{0ms, {downA}, false}, {2s, {downA, status("job_epoch", "/spool/a", true)}, true}}},
      {"a source that disappears keeps its flag",
       {{0ms, {upA}, true}, {20s, {}, false}, {40s, {upA}, false}, {60s, {downA}, true}}},
  };
  for (const Case& c : cases) {
    caughtUpTrigger t;
    for (std::size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      EXPECT_EQ(t.observe(s.statuses, kT0 + s.at), s.nudge) << c.what << ", step " << i;
    }
  }
}

TEST(AdvertiseEnabled, Setting) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},       {"  \t", true},   {"TRUE", true},  {"1", true},
      {" yes ", true},      {"t", true},      {"no", false},    {"false", false}, {"0", false},
      {"off", false},       {"maybe", false}, {"yes please", false},
  };
  for (const auto& [value, want] : cases) {
    velmarkit::config::Config cfg;
    if (value) cfg.Set("VELMARDB_ADVERTISE", *value);
    EXPECT_EQ(advertiseEnabled(cfg), want) << value.value_or("<unset>");
  }
}

// A history file of 100 bytes fully read: caught up by the live rule.
struct CaughtUpSource {
  base::TempDir dir;
  std::string path = dir.Join("history");
  CaughtUpSource() {
    std::ofstream(path) << std::string(100, 'x');
  }
  SourcesFunc sources() const {
    SyncStatus s = status("history", path, false);
    s.Offset = 100;
    auto src = std::make_shared<testing::FixedSource>(s);
    return [src] { return std::vector<StatusSourcePtr>{src}; };
  }
};

TEST(CaughtUpTrigger, TheTaskNudgesForASourceCaughtUpAtStart) {
  CaughtUpSource src;
  velmarkit::daemon::NudgeQueue nudge;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread task([&, ctx = ctx] { runCaughtUpTrigger(ctx, src.sources(), nudge); });
  // The first poll nudges; a nudge already waiting absorbs any further one.
  EXPECT_EQ(nudge.waitUntil(base::Context::Background(), std::chrono::steady_clock::now() + 5s),
            velmarkit::daemon::NudgeQueue::Wake::kNudged);
  cancel();
  task.join();
  EXPECT_EQ(nudge.waitUntil(base::Context::Background(), std::chrono::steady_clock::now()),
            velmarkit::daemon::NudgeQueue::Wake::kTimeout);
}

TEST(CaughtUpTrigger, TheTaskEndsWithItsContext) {
  velmarkit::daemon::NudgeQueue nudge;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread task([&, ctx = ctx] { runCaughtUpTrigger(ctx, nullptr, nudge); });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  cancel();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

struct DaemonFixture {
  base::TempDir dir;
  std::string cfgPath = dir.Join("velmar_config");
  std::string logPath = dir.Join("log");
  std::unique_ptr<velmarkit::daemon::Daemon> daemon;

  explicit DaemonFixture(const std::string& text) {
    {
      std::ofstream out(cfgPath, std::ios::trunc);
      out << "DROP_PRIVILEGES = false\nFULL_HOSTNAME = node01.example.org\n" << text;
    }
    auto opts = velmarkit::testing::TestOptions(cfgPath, logPath);
    EXPECT_TRUE(opts.has_value());
    if (!opts) return;
    auto d = velmarkit::daemon::Daemon::New(std::move(*opts));
    EXPECT_TRUE(d.has_value()) << d.error().message();
    if (d) daemon = std::move(*d);
  }
  std::string log() const { return base::ReadFile(logPath).value_or(""); }
};

AugmentFunc markAugment() {
  return [](rovel::Rovel& r) {
    r.InsertAttrString("MyAddress", "<127.0.0.1:1>");
    r.InsertAttrBool("WatchSupported", true);
  };
}

TEST(CollectorAdvertise, ACaughtUpSourceBringsASecondRecordAtOnceAndShutdownWithdrawsIt) {
  velmarkit::standins::StandInCollector collector;
  DaemonFixture f("COLLECTOR_HOST = " + collector.Addr() + "\n");
  ASSERT_TRUE(f.daemon);
  CaughtUpSource src;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ads = startCollectorAdvertise(ctx, *f.daemon, *f.daemon->Config(), src.sources(), markAugment());
  ASSERT_TRUE(ads);
  // The interval is 300 s: a second record this soon comes from the nudge.
  ASSERT_TRUE(collector.WaitFor([](const auto& v) { return v.size() >= 2; }, 10s));
  auto got = collector.Received();
  // Each update travels on its own connection, so two sent close together
  // may arrive in either order; the sequence numbers tell them apart.
  std::sort(got.begin(), got.begin() + 2, [](const auto& a, const auto& b) {
    return a.record->EvaluateAttrInt("UpdateSequenceNumber").value_or(0) <
           b.record->EvaluateAttrInt("UpdateSequenceNumber").value_or(0);
  });
  for (std::size_t i = 0; i < 2; i++) {
    EXPECT_EQ(got[i].command, 58);
    EXPECT_EQ(got[i].record->EvaluateAttrString("MyType"), "VelmarDB");
    EXPECT_EQ(got[i].record->EvaluateAttrInt("UpdateSequenceNumber"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(got[i].record->EvaluateAttrString("MyAddress"), "<127.0.0.1:1>");
    EXPECT_EQ(got[i].record->EvaluateAttr("WatchSupported").BoolValue(), true);
  }
  cancel();
  ads.reset();  // waits until the withdrawal is sent
  // The collector records it on its own connection thread.
  ASSERT_TRUE(collector.WaitFor([](const auto& v) { return v.size() >= 3; }, 10s));
  got = collector.Received();
  EXPECT_EQ(got.back().command, 59);
  EXPECT_EQ(got.back().record->EvaluateAttrString("TargetType"), "VelmarDB");
  // No nudge beyond the one: the source stayed caught up.
  EXPECT_EQ(got.size(), 3u);
}

TEST(CollectorAdvertise, TurnedOffStartsNothing) {
  velmarkit::standins::StandInCollector collector;
  DaemonFixture f("COLLECTOR_HOST = " + collector.Addr() + "\nVELMARDB_ADVERTISE = off\n");
  ASSERT_TRUE(f.daemon);
  auto ads = startCollectorAdvertise(base::Context::Background(), *f.daemon, *f.daemon->Config(), nullptr,
                                     markAugment());
  EXPECT_FALSE(ads);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(collector.Received().empty());
  EXPECT_EQ(f.log().find("advertising to collector"), std::string::npos);
}

TEST(CollectorAdvertise, WithoutCollectorsNothingIsSentAndTheTriggerStillRuns) {
  DaemonFixture f("");
  ASSERT_TRUE(f.daemon);
  CaughtUpSource src;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ads = startCollectorAdvertise(ctx, *f.daemon, *f.daemon->Config(), src.sources(), markAugment());
  ASSERT_TRUE(ads);
  for (int i = 0; i < 100 && f.log().find("no COLLECTOR_HOST configured; not advertising") == std::string::npos; i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(f.log().find("no COLLECTOR_HOST configured; not advertising"), std::string::npos) << f.log();
  // The trigger task outlives the ended advertiser until its context ends.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  cancel();
  ads.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace server
