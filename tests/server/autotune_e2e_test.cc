// Automatic tuning through the real velmardb: queries on unindexed
// attributes sent by a protocol client make the diagnostics suggest
// indexes; a maintenance pass (the analyze command) creates them as
// automatic and logs each one; the same queries are then planned on the
// indexes and return the same rows. The server runs in a temporary
// directory on a free loopback port and is stopped on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/dbrpc/server/explain_client.h"
#include "served_fixture.h"
#include "velmardb_home.h"

namespace {

namespace dbrpc = rovel::dbrpc;
const base::ContextPtr kCtx = base::Context::Background();

const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin"};

// Job-like records: a cluster id per record, an owner among five, a status
// among four.
std::vector<std::string> jobs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back("ClusterId = " + std::to_string(1000 + i) + "\nOwner = \"" + kOwners[i % 5] +
                  "\"\nJobStatus = " + std::to_string(i % 4) + "\nCmd = \"/bin/job" + std::to_string(i % 9) + "\"");
  }
  return out;
}

class AutoTuneE2E : public served_fixture::ServedTest {
 protected:
  std::string extraConfig() override {
    // The analyze pass is an administrative command.
    return velmardb_home::LocalUserAccess(true);
  }

  std::size_t rows(std::string_view constraint) {
    auto r = dbrpc::QueryTable(client_, kCtx, "jobs", constraint, 0);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->size() : 0;
  }
};

constexpr const char* kByCluster = "ClusterId == 1234";
constexpr const char* kByOwnerStatus = "Owner == \"bob\" && JobStatus == 1";

TEST_F(AutoTuneE2E, DemandedAttributesGetAutomaticIndexesThatQueriesUse) {
  fill("jobs", jobs(2000));

  auto before = dbrpc::ExplainTable(client_, kCtx, "jobs", kByOwnerStatus);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->IndexUsable, 0);

  // The default least demand of a maintenance pass is 10 probes.
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(rows(kByCluster), 1u);
    EXPECT_EQ(rows(kByOwnerStatus), 100u);  // bob is i % 5 == 1, status 1 is i % 4 == 1: i % 20 == 1
  }

  auto diag = dbrpc::DiagnosticsTable(client_, kCtx, "jobs");
  ASSERT_TRUE(diag.has_value()) << diag.error().message();
  std::set<std::pair<std::string, std::string>> suggested;
  for (const auto& s : diag->Suggestions) suggested.insert({s.Attr, s.Kind});
  EXPECT_EQ(suggested, (std::set<std::pair<std::string, std::string>>{
                           {"ClusterId", "value"}, {"JobStatus", "value"}, {"Owner", "categorical"}}));
  for (const auto& s : diag->Suggestions) EXPECT_EQ(s.QueriesEq, 12) << s.Attr;

  auto analyzed = dbrpc::AdminTable(client_, kCtx, "jobs", "analyze", {});
  ASSERT_TRUE(analyzed.has_value()) << analyzed.error().message();

  // Each index added is logged with its table, attribute, kind and reason.
  for (const char* attr : {"ClusterId", "JobStatus", "Owner"})
    EXPECT_EQ(home_->countLines({"maintenance added an index", "jobs", attr, "demand"}), 1) << attr << "\n"
                                                                                           << home_->log();

  auto after = dbrpc::DiagnosticsTable(client_, kCtx, "jobs");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_TRUE(after->Suggestions.empty());
  std::set<std::pair<std::string, bool>> indexed;
  for (const auto& s : after->IndexSizes.PerIndex) indexed.insert({s.Attr + " " + s.Kind, s.Auto});
  EXPECT_TRUE(indexed.contains({"ClusterId value", true}));
  EXPECT_TRUE(indexed.contains({"Owner categorical", true}));
  EXPECT_TRUE(indexed.contains({"JobStatus value", true}));

  for (const char* q : {kByCluster, kByOwnerStatus}) {
    auto ex = dbrpc::ExplainTable(client_, kCtx, "jobs", q);
    ASSERT_TRUE(ex.has_value()) << ex.error().message();
    EXPECT_GT(ex->IndexUsable, 0) << q;
    EXPECT_TRUE(ex->Plan.starts_with("indexed")) << q << ": " << ex->Plan;
  }
  EXPECT_EQ(rows(kByCluster), 1u);
  EXPECT_EQ(rows(kByOwnerStatus), 100u);

  // The conjunction asked for the two together: the next pass adds the
  // composite over the two single indexes.
  ASSERT_TRUE(dbrpc::AdminTable(client_, kCtx, "jobs", "analyze", {}).has_value());
  EXPECT_EQ(home_->countLines({"maintenance added an index", "jobs", "JobStatus+Owner", "composite"}), 1)
      << home_->log();
  ASSERT_TRUE(dbrpc::AdminTable(client_, kCtx, "jobs", "analyze", {}).has_value());
  EXPECT_EQ(home_->countLines({"maintenance added an index"}), 4) << home_->log();
}

// The indexes tuning made, and the demand that made them, outlive a clean
// restart: after it nothing calls them unused.
TEST_F(AutoTuneE2E, AutomaticIndexesAndTheirDemandOutliveARestart) {
  fill("jobs", jobs(500));
  for (int i = 0; i < 12; i++) EXPECT_EQ(rows(kByCluster), 1u);
  ASSERT_TRUE(dbrpc::AdminTable(client_, kCtx, "jobs", "analyze", {}).has_value());
  EXPECT_EQ(home_->countLines({"maintenance added an index", "jobs", "ClusterId", "value"}), 1) << home_->log();

  (void)client_->Close();
  client_.reset();
  ASSERT_EQ(velmardb_home::Terminate(server_, std::chrono::seconds(120)), 0) << home_->log();
  auto c = home_->startAndConnect(server_, &addr_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  client_ = *c;

  auto d = dbrpc::DiagnosticsTable(client_, kCtx, "jobs");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  bool found = false;
  for (const auto& s : d->IndexSizes.PerIndex)
    if (s.Attr == "ClusterId") found = s.Auto;
  EXPECT_TRUE(found) << "ClusterId is no longer an automatic index";
  for (const auto& s : d->DropSuggestions) EXPECT_NE(s.Attr, "ClusterId") << s.Reason;
  auto ex = dbrpc::ExplainTable(client_, kCtx, "jobs", kByCluster);
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_GT(ex->IndexUsable, 0);
  EXPECT_EQ(rows(kByCluster), 1u);
}

}  // namespace
