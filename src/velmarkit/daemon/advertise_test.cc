#include "velmarkit/daemon/advertise.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "rovel/record.h"
#include "standin_collector.h"
#include "tolvan/stream/net.h"
#include "velmarkit/config/config.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/daemon/test_options.h"
#include "velmarkit/logging/logger.h"

namespace velmarkit::daemon {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  base::TempDir dir;
  std::string cfgPath = dir.Join("velmar_config");
  std::string logPath = dir.Join("log");

  base::Result<std::unique_ptr<Daemon>> make(const std::string& text) {
    {
      std::ofstream out(cfgPath, std::ios::trunc);
      out << "DROP_PRIVILEGES = false\nFULL_HOSTNAME = node01.example.org\n" << text;
    }
    auto made = testing::TestOptions(cfgPath, logPath);
    if (!made) return std::unexpected(made.error());
    Options opts = std::move(*made);
    return Daemon::New(std::move(opts));
  }
  int count(std::string_view msg) const {
    std::string text = base::ReadFile(logPath).value_or("");
    int n = 0;
    for (size_t at = 0; (at = text.find(msg, at)) != std::string::npos; at += msg.size()) n++;
    return n;
  }
  std::string log() const { return base::ReadFile(logPath).value_or(""); }
};

std::vector<std::string> order(const rovel::Rovel& r) {
  std::vector<std::string> out;
  for (const auto& a : r.tree()->Attributes) out.push_back(a->Name);
  return out;
}

TEST(DaemonAdvertise, Helpers) {
  EXPECT_EQ(splitConfigList(" a,b\tc\n,, d "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(splitConfigList(" , ").empty());
  auto m = readMemoryFigures("Name:\tx\nVmPeak:\t  9 kB\nVmSize:\t  2048 kB\nVmRSS:\t   512 kB\n");
  EXPECT_EQ(m.imageKiB, 2048);
  EXPECT_EQ(m.residentKiB, 512);
  EXPECT_EQ(readMemoryFigures("garbage").imageKiB, 0);
  auto own = ownMemoryFigures();
  EXPECT_GT(own.imageKiB, 0);
  EXPECT_GT(own.residentKiB, 0);
}

TEST(DaemonAdvertise, UpdateInterval) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"TESTD_UPDATE_INTERVAL = 0\nUPDATE_INTERVAL = 60\n", 60s},
      {"", 300s},
      {"UPDATE_INTERVAL = abc\n", 300s},
      {"TESTD_UPDATE_INTERVAL = 7\nUPDATE_INTERVAL = 60\n", 7s},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto d = f.make(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ((*d)->updateInterval(), c.want) << c.text;
  }
}

TEST(DaemonAdvertise, TheDaemonRecord) {
  Fixture f;
  auto d = f.make(
      "TESTD_ATTRS = A, B\nTESTD_EXPRS = B C Name MyType\nA = 1 + 2\nB = \"text\"\nC = 1 +\n"
      "Name = \"configured\"\nMyType = \"Other\"\n");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  AdvertiseOptions o;
  o.AdType = "VelmarDB";
  o.Augment = [](rovel::Rovel& r) { r.InsertAttr("Extra", 9); };
  auto r = (*d)->buildAdvertisement(o, 1);
  EXPECT_EQ(r->EvaluateAttrInt("UpdateSequenceNumber"), 1);
  EXPECT_EQ(r->EvaluateAttrString("MyType"), "VelmarDB");
  EXPECT_EQ(r->EvaluateAttrString("Name"), "configured");
  EXPECT_EQ(r->EvaluateAttrString("Machine"), "node01.example.org");
  EXPECT_EQ(r->EvaluateAttrString("VelmarPlatform"), "$VelmarPlatform: amd64_linux $");
  EXPECT_EQ(r->EvaluateAttrString("VelmarVersion"), VelmarVersion());
  EXPECT_EQ(r->EvaluateAttrInt("A"), 3);
  EXPECT_EQ(r->Lookup("A")->String().find("+") != std::string::npos, true);
  EXPECT_EQ(r->EvaluateAttrString("B"), "text");
  EXPECT_EQ(r->EvaluateAttrString("C"), "1 +");
  EXPECT_EQ(r->EvaluateAttrInt("Extra"), 9);
  EXPECT_GT(r->EvaluateAttrInt("MonitorSelfImageSize").value_or(0), 0);
  EXPECT_GT(r->EvaluateAttrInt("MonitorSelfResidentSetSize").value_or(0), 0);
  EXPECT_EQ(r->EvaluateAttrInt("MonitorSelfTime"), r->EvaluateAttrInt("MyCurrentTime"));
  EXPECT_GE(r->EvaluateAttrInt("MonitorSelfAge").value_or(-1), 0);
  EXPECT_FALSE(r->Lookup("DaemonLastReconfigTime").has_value());
  auto names = order(*r);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("MyCurrentTime"), pos("VelmarVersion"));
  EXPECT_LT(pos("Name"), pos("MonitorSelfTime"));
  EXPECT_LT(pos("A"), pos("B"));
  EXPECT_LT(pos("B"), pos("C"));
  EXPECT_LT(pos("C"), pos("UpdateSequenceNumber"));

  Fixture plain;
  auto p = plain.make("");
  ASSERT_TRUE(p.has_value());
  auto pr = (*p)->buildAdvertisement(o, 4);
  EXPECT_EQ(pr->EvaluateAttrString("Name"), "testd@node01.example.org");
  EXPECT_EQ(pr->EvaluateAttrInt("UpdateSequenceNumber"), 4);
}

TEST(DaemonAdvertise, ShutdownExpressions) {
  struct Case {
    std::string text;
    std::string knob;
  };
  const Case cases[] = {
      {"DAEMON_SHUTDOWN = MonitorSelfAge >= 0\n", "DAEMON_SHUTDOWN"},
      {"DAEMON_SHUTDOWN = MonitorSelfAge >= 0\nDAEMON_SHUTDOWN_FAST = true\n", "DAEMON_SHUTDOWN_FAST"},
      {"DAEMON_SHUTDOWN = MonitorSelfAge < 0\n", ""},
      {"DAEMON_SHUTDOWN = 1 +\n", ""},
      {"DAEMON_SHUTDOWN = 5\n", ""},
      {"DAEMON_SHUTDOWN = undefinedThing == 1\n", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto d = f.make(c.text);
    ASSERT_TRUE(d.has_value());
    AdvertiseOptions o;
    o.AdType = "VelmarDB";
    auto [knob, hit] = (*d)->daemonShutdownTriggered(*(*d)->buildAdvertisement(o, 1));
    EXPECT_EQ(knob, c.knob) << c.text;
    EXPECT_EQ(hit, !c.knob.empty()) << c.text;
  }
}

TEST(DaemonAdvertise, WithoutCollectorsTheLoopReturnsAtOnce) {
  Fixture f;
  auto d = f.make("COLLECTOR_HOST = \t \n");
  ASSERT_TRUE(d.has_value());
  AdvertiseOptions o;
  o.AdType = "VelmarDB";
  (*d)->Advertise(base::Context::Background(), o);
  EXPECT_EQ(f.count("no COLLECTOR_HOST configured; not advertising"), 1);
}

TEST(DaemonAdvertise, CyclesTicksNudgesAndTheInvalidation) {
  standins::StandInCollector one, two;
  Fixture f;
  auto d = f.make("COLLECTOR_HOST = " + one.Addr() + ", " + two.Addr() + "\n");
  ASSERT_TRUE(d.has_value());
  auto nudge = std::make_shared<NudgeQueue>();
  AdvertiseOptions o;
  o.AdType = "VelmarDB";
  o.Interval = 300ms;
  o.Nudge = nudge;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&d, o, ctx = ctx] { (*d)->Advertise(ctx, o); });
  auto seqOf = [](const standins::CollectorReceived& r) { return r.record->EvaluateAttrInt("UpdateSequenceNumber"); };
  // The first cycle at once, then two ticks, then a nudge.
  ASSERT_TRUE(one.WaitFor([](const auto& v) { return v.size() >= 3; }, 5s));
  nudge->Nudge();
  nudge->Nudge();
  ASSERT_TRUE(one.WaitFor([](const auto& v) { return v.size() >= 4; }, 5s));
  auto got = one.Received();
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(seqOf(got[i]), static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].command, 58);
  }
  EXPECT_TRUE(two.WaitFor([](const auto& v) { return v.size() >= 4; }, 5s));
  EXPECT_NE(f.log().find("collectors=2"), std::string::npos) << f.log();

  // A closed queue: no more nudges, and no cycles without pause.
  nudge->Close();
  EXPECT_FALSE(nudge->Nudge());
  size_t before = one.Received().size();
  std::this_thread::sleep_for(700ms);
  size_t after = one.Received().size();
  EXPECT_LE(after - before, 4u);
  EXPECT_GE(after - before, 1u);

  cancel();
  loop.join();
  for (auto* c : {&one, &two}) {
    ASSERT_TRUE(c->WaitFor([](const auto& v) { return v.back().command == 59; }, 5s));
    auto last = c->Received().back();
    EXPECT_EQ(last.command, 59);
    EXPECT_EQ(last.record->EvaluateAttrString("MyType"), "Query");
    EXPECT_EQ(last.record->EvaluateAttrString("TargetType"), "VelmarDB");
    EXPECT_EQ(last.record->EvaluateAttrString("Name"), "testd@node01.example.org");
  }
}

TEST(DaemonAdvertise, AnUnreachableCollectorCostsAWarningPerCycle) {
  standins::StandInCollector live;
  auto dead = tolvan::stream::Listener::Listen("127.0.0.1:0").value();
  std::string deadAddr = dead->Addr();
  dead->Close();
  Fixture f;
  auto d = f.make("COLLECTOR_HOST = " + deadAddr + "," + live.Addr() + "\nDAEMON_SHUTDOWN = true\n");
  ASSERT_TRUE(d.has_value());
  AdvertiseOptions o;
  o.AdType = "VelmarDB";
  o.Interval = 10s;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&d, o, ctx = ctx] { (*d)->Advertise(ctx, o); });
  ASSERT_TRUE(live.WaitFor([](const auto& v) { return !v.empty(); }, 5s));
  cancel();
  loop.join();
  EXPECT_GE(f.count("collector advertise failed"), 1);
  EXPECT_GE(f.count("collector invalidate failed"), 1);
  EXPECT_EQ(f.count("daemon shutdown expression is true; requesting shutdown"), 1);
  EXPECT_NE(f.log().find("knob=DAEMON_SHUTDOWN"), std::string::npos);
  EXPECT_TRUE(live.WaitFor([](const auto& v) { return v.back().command == 59; }, 5s));
}

}  // namespace
}  // namespace velmarkit::daemon
