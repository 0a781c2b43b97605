// Indexed and zone-pruned reads through the real velmardb and velmardb-cli:
// an archive table created with categorical, value and zone attributes, its
// records appended through a protocol client; once the server has indexed
// them, SELECTs through the shell return the rows a scan would, and .explain
// prints the plan, the probes' selectivities and the segment counts. The
// server runs in a temporary directory on a free loopback port and is
// stopped on every way out.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using shell_e2e::Ran;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

constexpr int kRecords = 3000;
const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin"};

struct rec {
  int cpus;
  int qdate;
  std::string owner;
};
rec recordOf(int i) { return {(i * 37) % 100, 100000 + i, kOwners[i % 5]}; }

class IndexE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::mkdir((tmp_.path() + "/server").c_str(), 0755), 0);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path() + "/server");
    const std::string all = "alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, " + me() +
                            "@example.org/127.0.0.1";
    std::string extra = "ALLOW_READ = " + all + "\nALLOW_WRITE = " + all + "\nALLOW_ADMINISTRATOR = " + all +
                        "\nALLOW_DAEMON = " + all + "\n";
    if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
    home_->configure(extra);
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    velmardb_home::Terminate(server_, 60s);
  }

  std::string shell(const std::string& input) {
    const std::vector<std::string> env = velmardb_home::ChildEnv(
        {"VELMAR_CONFIG=" + home_->configPath(), "HOME=" + tmp_.path()});
    const Ran r = shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", addr_}, env, input, tmp_.path());
    EXPECT_EQ(r.code, 0) << "input:\n" << input << "out:\n" << r.out << "err:\n" << r.err;
    return r.out;
  }

  void call(dbrpc::op code, const std::string& a, const std::string& b) {
    auto got = client_->callCtx(kCtx, [&](uint64_t id) {
      std::string f = dbrpc::req(id, code);
      dbrpc::putStr(f, a);
      dbrpc::putStr(f, b);
      return f;
    });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->status, dbrpc::kStatusOK);
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  Process server_;
  std::string addr_;
  std::shared_ptr<dbrpc::Client> client_;
};

// The r<n> keys in the shell's output: an "r" not preceded by a letter or
// digit, then digits up to a non-alphanumeric byte.
std::set<std::string> keysIn(const std::string& out) {
  std::set<std::string> keys;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < out.size(); i++) {
    if (out[i] != 'r' || (i > 0 && alnum(out[i - 1]))) continue;
    std::size_t j = i + 1;
    while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) j++;
    if (j > i + 1 && (j == out.size() || !alnum(out[j]))) keys.insert(out.substr(i, j - i));
  }
  return keys;
}

TEST_F(IndexE2E, IndexedAndZonePrunedReadsAnswerAsAScanAndExplainTheirPlan) {
  ASSERT_NO_FATAL_FAILURE(call(dbrpc::op::ArchiveCreate, "history",
                               R"({"SegmentSize": 65536, "CategoricalAttrs": ["Owner"],)"
                               R"( "ValueAttrs": ["Cpus"], "ZoneAttrs": ["QDate"]})"));
  for (int i = 0; i < kRecords; i++) {
    const rec r = recordOf(i);
    ASSERT_NO_FATAL_FAILURE(call(dbrpc::op::ArchiveAppend, "history",
                                 "K = \"r" + std::to_string(i) + "\"\nOwner = \"" + r.owner + "\"\nCpus = " +
                                     std::to_string(r.cpus) + "\nQDate = " + std::to_string(r.qdate) + "\n"));
  }
  // The server indexes the appended segments in the background.
  dbrpc::QueryExplain ex;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    auto got = dbrpc::ExplainTable(client_, kCtx, "history", "Cpus > 95");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ex = *got;
    if (ex.Plan == "indexed" && ex.UnindexedSegments == 0 && ex.IndexSegments > 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ex.Plan, "indexed") << ex.Reason;
  EXPECT_EQ(ex.UnindexedSegments, 0) << ex.Reason;

  struct Case {
    const char* where;  // SQL
    std::function<bool(const rec&)> want;
  };
  const Case cases[] = {
      {"Cpus > 95", [](const rec& r) { return r.cpus > 95; }},
      {"Owner = 'carol' AND Cpus < 10", [](const rec& r) { return r.owner == "carol" && r.cpus < 10; }},
      {"QDate < 100100", [](const rec& r) { return r.qdate < 100100; }},
      {"QDate >= 102990 AND Owner = 'alice'", [](const rec& r) { return r.qdate >= 102990 && r.owner == "alice"; }},
  };
  for (const Case& k : cases) {
    std::set<std::string> want;
    for (int i = 0; i < kRecords; i++) {
      if (k.want(recordOf(i))) want.insert("r" + std::to_string(i));
    }
    ASSERT_FALSE(want.empty()) << k.where;
    const std::string out = shell(std::string("SELECT K FROM history WHERE ") + k.where + "\n");
    EXPECT_EQ(keysIn(out), want) << k.where << "\n" << out;
  }

  // The plan, the probe selectivity and the segment counts.
  const std::string plan = shell(".use history\n.explain Cpus > 95\n");
  EXPECT_NE(plan.find("plan:         indexed"), std::string::npos) << plan;
  EXPECT_NE(plan.find("segments:     "), std::string::npos) << plan;
  EXPECT_NE(plan.find("index probe on Cpus: "), std::string::npos) << plan;
  EXPECT_NE(plan.find("Cpus"), std::string::npos) << plan;
  // A range on the zone attribute rules sealed segments out by their zone maps.
  const std::string zoned = shell(".use history\n.explain QDate < 100100\n");
  EXPECT_NE(zoned.find("ruled out by their zone maps"), std::string::npos) << zoned;
  auto z = dbrpc::ExplainTable(client_, kCtx, "history", "QDate < 100100");
  ASSERT_TRUE(z.has_value());
  EXPECT_GT(z->ZonePrunedSegments, 0) << z->Reason;
  EXPECT_LT(z->EstVisited, kRecords) << z->Reason;
  // The probe's selectivity as the index estimates it: 4 of 100 values.
  ASSERT_EQ(ex.Probes.size(), 1u);
  EXPECT_TRUE(ex.Probes[0].HasSelectivity);
  EXPECT_NEAR(ex.Probes[0].Selectivity, 0.04, 0.03);
}

}  // namespace
