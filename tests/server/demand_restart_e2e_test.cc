// The workload demand of a table across a restart of the real velmardb: a
// client queries an attribute, an analyze pass saves the demand, the server
// is stopped with SIGTERM and started again, and the demand is still there
// as the client's diagnostics and the hot set chosen from it show. The
// attribute-types report leaves private attributes out for a connection
// without private access. Every process started is stopped on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

bool contains(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Attribute to (equality, range) demand, as the diagnostics' suggestions
// report it.
std::map<std::string, std::pair<int64_t, int64_t>> suggested(const dbrpc::Diagnostics& d) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (const auto& s : d.Suggestions) out[s.Attr] = {s.QueriesEq, s.QueriesRange};
  return out;
}

class DemandRestart : public velmardb_home::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // alice may run the administrative actions; she holds no DAEMON level,
    // so her connections do not see private attributes.
    home_->configure("ALLOW_ADMINISTRATOR = alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n");
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    if (server_.running()) velmardb_home::Terminate(server_, 60s);
  }

  std::shared_ptr<dbrpc::Client> client_;
  Process server_;
};

TEST_F(DemandRestart, DemandOutlivesACleanRestartAndPrivateAttributesStayHidden) {
  client_ = startAndConnect(server_);
  ASSERT_TRUE(client_);
  ASSERT_TRUE(dbrpc::CreateTable(client_, kCtx, "jobs").has_value());
  {
    auto tx = dbrpc::BeginTable(client_, kCtx, "jobs");
    ASSERT_TRUE(tx) << tx.error().message();
    // Every attribute in every record: without demand no attribute stands
    // out, and the hot set falls to the first name.
    for (int i = 0; i < 60; i++) {
      const std::string k = "job" + std::to_string(i) + ".submit01.example.org";
      ASSERT_TRUE(tx->NewRovel(kCtx, k,
                               "Alpha = " + std::to_string(i) + "\nOwner = \"" + (i % 2 ? "alice" : "bob") +
                                   "\"\nClaimId = \"c-" + std::to_string(i) + "\"\nZed = " + std::to_string(i % 7) +
                                   "\n")
                      .has_value());
    }
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }
  for (int i = 0; i < 25; i++) {
    auto rows = dbrpc::QueryTable(client_, kCtx, "jobs", "Zed == 3", 0);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_FALSE(rows->empty());
  }
  // An analyze pass ends with the demand save.
  auto analyzed = dbrpc::AdminTable(client_, kCtx, "jobs", "analyze", {});
  ASSERT_TRUE(analyzed) << analyzed.error().message();
  std::string file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_->dbDir()))
    if (e.path().filename() == "demand.json") file = e.path().string();
  ASSERT_FALSE(file.empty()) << "no demand.json under " << home_->dbDir();
  auto before = dbrpc::DiagnosticsTable(client_, kCtx, "jobs");
  ASSERT_TRUE(before) << before.error().message();

  // The types report, before and after the restart alike, leaves the
  // private attribute out for this connection.
  auto checkTypes = [&] {
    auto types = dbrpc::AttrTypeProfiles(client_, kCtx, "jobs", 100);
    ASSERT_TRUE(types) << types.error().message();
    EXPECT_EQ(types->Sampled, 60);
    std::vector<std::string> names;
    for (const auto& p : types->Profiles) names.push_back(p.Name);
    EXPECT_TRUE(contains(names, "Zed")) << ::testing::PrintToString(names);
    EXPECT_TRUE(contains(names, "Owner")) << ::testing::PrintToString(names);
    EXPECT_FALSE(contains(names, "ClaimId")) << ::testing::PrintToString(names);
    auto evaluated = dbrpc::AttrTypeProfilesEvaluated(client_, kCtx, "jobs", 100);
    ASSERT_TRUE(evaluated) << evaluated.error().message();
    for (const auto& p : evaluated->Profiles) EXPECT_NE(p.Name, "ClaimId");
  };
  checkTypes();

  (void)client_->Close();
  client_.reset();
  ASSERT_EQ(velmardb_home::Terminate(server_, 120s), 0) << home_->log();

  client_ = startAndConnect(server_);
  ASSERT_TRUE(client_);
  // Nothing is queried before these checks: the demand seen is the saved one.
  auto after = dbrpc::DiagnosticsTable(client_, kCtx, "jobs");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(suggested(*after), suggested(*before));
  // The hot set is rechosen by read demand: only the restored reads of Zed
  // make it the one name chosen over Alpha.
  auto refreshed = dbrpc::AdminTable(client_, kCtx, "jobs", "hot.refresh", {"60", "1"});
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  auto hot = dbrpc::DiagnosticsTable(client_, kCtx, "jobs");
  ASSERT_TRUE(hot) << hot.error().message();
  EXPECT_TRUE(contains(hot->Hot, "Zed")) << ::testing::PrintToString(hot->Hot);
  EXPECT_FALSE(contains(hot->Hot, "Alpha")) << ::testing::PrintToString(hot->Hot);
  checkTypes();
}

}  // namespace
