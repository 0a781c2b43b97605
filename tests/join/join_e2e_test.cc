// Joins through the real velmardb and velmardb-cli, run by the server: a
// joined aggregate (COUNT and SUM of job cpus by the owner's group) asked
// through the shell equals the answer reduced from the records and says it was
// grouped in the store; the same through the protocol; wire-form joined rows
// decode to the text join's records; and the server's explanation of the join
// names the planner's decision that a run of it then reports. The server runs
// in a temporary directory on loopback; every process started is stopped also
// when a check fails.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/join_client.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/record.h"
#include "served_fixture.h"

namespace {

namespace dbrpc = rovel::dbrpc;
namespace agg = rovel::collections;
using nlohmann::json;

const base::ContextPtr kCtx = base::Context::Background();

class JoinE2E : public served_fixture::ServedTest {
 protected:
  // 600 jobs of 12 owners; owners in 4 groups, one owner without a group row.
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<std::string> jobs, users;
    for (int i = 0; i < 600; ++i) {
      const int owner = i % 12;
      const int cpus = (i * 7) % 9;
      jobs.push_back("Owner = \"user" + std::to_string(owner) + "\"\nCpus = " + std::to_string(cpus) +
                     "\nHost = \"submit01.example.org\"");
      if (owner == 11) continue;
      auto& [n, s] = want_["\"g" + std::to_string(owner % 4) + "\""];
      n += 1;
      s += cpus;
    }
    for (int owner = 0; owner < 11; ++owner)
      users.push_back("Owner = \"user" + std::to_string(owner) + "\"\nGroup = \"g" + std::to_string(owner % 4) + "\"");
    fill("jobs", jobs);
    fill("users", users);
  }
  std::map<std::string, std::pair<int64_t, int64_t>> want_;  // group text: (count, cpus)
};

std::vector<json> jsonRows(const std::string& out) {
  std::vector<json> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    json row = json::parse(line, nullptr, false);
    if (!row.is_discarded()) rows.push_back(std::move(row));
  }
  return rows;
}

int64_t number(const json& v) {
  if (v.is_number()) return v.get<int64_t>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return -1;
}

dbrpc::JoinRequest jobsToUsers() {
  dbrpc::JoinRequest r;
  r.Spec.Left = rovel::db::JoinSide{"jobs", "j", "", std::nullopt};
  r.Spec.Right = rovel::db::JoinSide{"users", "u", "", std::nullopt};
  r.Spec.Equi = {{"j.Owner", "Owner"}};
  return r;
}

TEST_F(JoinE2E, JoinedAggregateThroughTheShellIsGroupedByTheServer) {
  const std::string sql =
      "SELECT u.Group, COUNT(*) AS n, SUM(j.Cpus) AS s FROM jobs j JOIN users u ON j.Owner = u.Owner GROUP BY u.Group";
  const auto plan = cli({"-e", "EXPLAIN " + sql});
  ASSERT_EQ(plan.code, 0) << plan.err << plan.out;
  EXPECT_NE(plan.out.find("grouping: in the store"), std::string::npos) << plan.out;
  const auto o = cli({"-format", "json", "-e", sql});
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  const auto rows = jsonRows(o.out);
  ASSERT_EQ(rows.size(), want_.size()) << o.out;
  for (const auto& row : rows) {
    ASSERT_TRUE(row.contains("u.Group")) << row.dump();
    const std::string g = "\"" + row["u.Group"].get<std::string>() + "\"";
    ASSERT_TRUE(want_.contains(g)) << row.dump();
    EXPECT_EQ(number(row.value("n", json())), want_[g].first) << row.dump();
    EXPECT_EQ(number(row.value("s", json())), want_[g].second) << row.dump();
  }

  // The same request through the protocol, with its statistics.
  dbrpc::JoinAggRequest req;
  req.Spec.Join = jobsToUsers().Spec;
  agg::GroupCol g;
  g.Attr = "u.Group";
  req.Spec.GroupCols = {g};
  agg::AggSpec count, sum;
  count.Func = agg::AggCount;
  count.Arg = "*";
  sum.Func = agg::AggSum;
  sum.Arg = "j.Cpus";
  req.Spec.Aggs = {count, sum};
  dbrpc::JoinStatsReport report;
  auto got = dbrpc::JoinAggregateStats(client_, kCtx, &report, req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(report.Stats.Groups, static_cast<int64_t>(want_.size()));
  ASSERT_EQ(got->size(), want_.size());
  for (const auto& r : *got) {
    ASSERT_EQ(r.Group.size(), 1u);
    ASSERT_TRUE(want_.contains(r.Group[0])) << r.Group[0];
    EXPECT_EQ(r.Values[0], std::to_string(want_[r.Group[0]].first));
    EXPECT_EQ(r.Values[1], std::to_string(want_[r.Group[0]].second));
  }
}

TEST_F(JoinE2E, WireRowsAndTheExplanationFromTheServer) {
  dbrpc::JoinRequest r = jobsToUsers();
  r.Spec.Left.Project = std::vector<std::string>{"Owner", "Cpus"};
  r.Spec.Right.Project = std::vector<std::string>{"Group"};
  auto texts = dbrpc::JoinRows(client_, kCtx, r);
  ASSERT_TRUE(texts.has_value()) << texts.error().message();
  EXPECT_EQ(texts->size(), 550u);
  std::vector<std::string> rows;
  dbrpc::JoinStatsReport report;
  auto st = dbrpc::JoinWireStats(client_, kCtx, false, [&](std::string_view b) {
    auto tree = rovel::wire::Decode(b, nullptr);
    EXPECT_TRUE(tree.has_value());
    rows.push_back(tree ? rovel::Rovel::FromAST(*tree)->String() : "?");
    return true;
  }, &report, r);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(rows, *texts);

  // The explanation: op 76 with the plan, one JSON reply.
  auto rep = client_->callCtx(kCtx, [&](uint64_t id) {
    std::string f = dbrpc::req(id, dbrpc::op::JoinExplain);
    dbrpc::appendJoinPlan(f, 0, jobsToUsers());
    return f;
  });
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  ASSERT_EQ(rep->status, dbrpc::kStatusOK);
  dbrpc::reader body = rep->body();
  auto e = dbrpc::decodeJoinExplain(body.str());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Planner, "build-side");
  EXPECT_EQ(e->AsWritten, (std::vector<std::string>{"j", "u"}));
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_EQ(e->Steps[0].Kind, "inner");
  EXPECT_EQ(e->HashWhy, "the plan holds at most ~11 rows, within the 500000 this join may hold");
  dbrpc::JoinStatsReport run;
  ASSERT_TRUE(dbrpc::JoinStats(client_, kCtx, [](std::string_view) { return true; }, &run, jobsToUsers()).has_value());
  EXPECT_EQ(e->OrderWhy, run.Stats.BuildSideWhy);
}

}  // namespace
