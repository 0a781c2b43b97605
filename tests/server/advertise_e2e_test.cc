// The velmardb program advertising itself to a stand-in collector on
// loopback: the record's attributes, one advertisement per update interval,
// table counts that follow the writes, the withdrawal at SIGTERM, and no
// advertising when it is switched off. Every process started is killed and
// reaped also when a check fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"
#include "standin_collector.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::ExitCode;
using velmardb_home::Home;
using velmardb_home::Process;
using Received = std::vector<velmarkit::standins::CollectorReceived>;

const base::ContextPtr kCtx = base::Context::Background();

// The advertisements (command 58) among what the collector received.
Received updates(const Received& all) {
  Received out;
  for (const auto& r : all) {
    if (r.command == 58) out.push_back(r);
  }
  return out;
}

class AdvertiseProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  velmarkit::standins::StandInCollector collector_;
};

TEST_F(AdvertiseProgram, AdvertisesEveryIntervalAndWithdrawsAtShutdown) {
  home_->configure("COLLECTOR_HOST = " + collector_.Addr() +
                   "\nVELMARDB_UPDATE_INTERVAL = 1\nVELMARDB_NAME = velmardb@node01.example.org\n");
  Process p = home_->start();
  ASSERT_TRUE(p.running());
  const std::string addr = home_->waitAddress(p);
  ASSERT_FALSE(addr.empty()) << home_->out() << home_->log();

  ASSERT_TRUE(collector_.WaitFor([](const Received& v) { return updates(v).size() >= 2; }, 30s)) << home_->log();
  Received got = updates(collector_.Received());
  for (std::size_t i = 0; i < got.size(); i++) {
    const rovel::Rovel& r = *got[i].record;
    EXPECT_EQ(r.EvaluateAttrInt("UpdateSequenceNumber"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r.EvaluateAttrString("MyType"), "VelmarDB");
  }
  const rovel::Rovel& first = *got[0].record;
  EXPECT_EQ(first.EvaluateAttrString("Name"), "velmardb@node01.example.org");
  EXPECT_EQ(first.EvaluateAttrString("MyAddress").value_or("").find("<" + addr), 0u)
      << first.EvaluateAttrString("MyAddress").value_or("");
  EXPECT_EQ(first.EvaluateAttr("WatchSupported").BoolValue(), true);
  EXPECT_EQ(first.EvaluateAttr("TimeTravelEnabled").BoolValue(), false);
  EXPECT_EQ(first.EvaluateAttr("Syncing").BoolValue(), false);
  EXPECT_EQ(first.EvaluateAttrInt("NumExporters"), 0);
  EXPECT_EQ(first.EvaluateAttrInt("NumImportJobs"), 0);
  EXPECT_TRUE(first.EvaluateAttrInt("NumTables").has_value());
  EXPECT_TRUE(first.EvaluateAttrInt("DaemonStartTime").has_value());
  EXPECT_FALSE(first.Lookup("FederationConstraint").has_value());
  EXPECT_EQ(home_->countLines({"advertising to collector", "ad_type=VelmarDB", "interval=1s"}), 1) << home_->log();

  // Writes show in the next records' table counts.
  auto c = velmardb_home::Connect(addr);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto tx = rovel::dbrpc::Begin(*c, kCtx);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  for (int i = 0; i < 3; i++) {
    const std::string key = "job" + std::to_string(i) + ".submit01.example.org";
    ASSERT_TRUE(tx->NewRovel(kCtx, key, "Owner = \"alice\"\n").has_value());
  }
  ASSERT_TRUE(tx->Commit(kCtx).has_value());
  EXPECT_TRUE(collector_.WaitFor(
      [](const Received& v) {
        auto u = updates(v);
        return !u.empty() && u.back().record->EvaluateAttrInt("Table_ads_Ads") == 3;
      },
      30s));
  got = updates(collector_.Received());
  EXPECT_EQ(got.back().record->EvaluateAttrInt("TotalAds"), 3);

  // One record a second: a few seconds bring a few more, not a flood.
  const std::size_t before = got.size();
  std::this_thread::sleep_for(3s);
  const std::size_t after = updates(collector_.Received()).size();
  EXPECT_GE(after - before, 1u);
  EXPECT_LE(after - before, 6u);

  p.signal(SIGTERM);
  EXPECT_EQ(ExitCode(p.wait(60s)), 0) << home_->log();
  // The collector records the withdrawal on its own connection thread,
  // possibly after the server has exited.
  EXPECT_TRUE(collector_.WaitFor([](const Received& v) { return !v.empty() && v.back().command == 59; }, 10s));
  const Received all = collector_.Received();
  ASSERT_FALSE(all.empty());
  const auto& last = all.back();
  EXPECT_EQ(last.command, 59);
  EXPECT_EQ(last.record->EvaluateAttrString("MyType"), "Query");
  EXPECT_EQ(last.record->EvaluateAttrString("TargetType"), "VelmarDB");
  EXPECT_EQ(last.record->EvaluateAttrString("Name"), "velmardb@node01.example.org");
}

TEST_F(AdvertiseProgram, SwitchedOffItSendsNothing) {
  home_->configure("COLLECTOR_HOST = " + collector_.Addr() +
                   "\nVELMARDB_UPDATE_INTERVAL = 1\nVELMARDB_ADVERTISE = no\n");
  Process p = home_->start();
  ASSERT_TRUE(p.running());
  ASSERT_FALSE(home_->waitAddress(p).empty()) << home_->out() << home_->log();
  std::this_thread::sleep_for(2500ms);
  p.signal(SIGTERM);
  EXPECT_EQ(ExitCode(p.wait(60s)), 0) << home_->log();
  EXPECT_TRUE(collector_.Received().empty());
  EXPECT_EQ(home_->countLines({"advertising to collector"}), 0) << home_->log();
}

}  // namespace
