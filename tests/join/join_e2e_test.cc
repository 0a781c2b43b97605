// Joins through the real velmardb and velmardb-cli, run by the server: a
// joined aggregate (COUNT and SUM of job cpus by the owner's group) asked
// through the shell equals the answer reduced from the records and says it was
// grouped in the store; the same through the protocol; wire-form joined rows
// decode to the text join's records; and the server's explanation of the join
// names the planner's decision that a run of it then reports. The server runs
// in a temporary directory on loopback; every process started is stopped also
// when a check fails. A chained join of three tables and a banded join, as
// text and wire rows with statistics and the server's explanation, equal the
// rows worked out from the records; a connection without the right to private
// attributes joins a table holding a private attribute and one sealed at rest
// and sees neither value.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/join_client.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/record.h"
#include "rovel/text.h"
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


// A row of the joined output as the test compares it: the chosen cells'
// texts, in order.
using Tuple = std::vector<std::string>;

std::string cell(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return v.dump();
}

std::vector<Tuple> shellTuples(const std::string& out, const std::vector<std::string>& cols) {
  std::vector<Tuple> got;
  for (const auto& row : jsonRows(out)) {
    Tuple t;
    for (const auto& c : cols) t.push_back(cell(row.value(c, json())));
    got.push_back(std::move(t));
  }
  std::sort(got.begin(), got.end());
  return got;
}

// The cells of a joined record text: each alias's record nested under it.
std::vector<Tuple> recordTuples(const std::vector<std::string>& texts,
                                const std::vector<std::pair<std::string, std::string>>& cols) {
  std::vector<Tuple> got;
  for (const auto& text : texts) {
    auto rec = rovel::Parse(text);
    EXPECT_TRUE(rec.has_value()) << text;
    if (!rec) continue;
    Tuple t;
    for (const auto& [alias, attr] : cols) {
      auto v = (*rec)->EvaluateExprString("[ v = " + alias + "." + attr + " ]");
      auto shown = v ? rovel::UnparseValue(*v) : std::nullopt;
      t.push_back(shown ? *shown : "?");
    }
    got.push_back(std::move(t));
  }
  std::sort(got.begin(), got.end());
  return got;
}

// The explanation of a join through the operation its shape names: a band
// join's request leads with its layout byte.
base::Result<dbrpc::JoinExplain> explainJoin(const std::shared_ptr<dbrpc::Client>& c, const dbrpc::JoinRequest& r,
                                             dbrpc::op o) {
  const uint8_t layout = rovel::dbrpc::joinLayoutOf(r.Spec);
  auto rep = c->callCtx(kCtx, [&](uint64_t id) {
    std::string f = dbrpc::req(id, o);
    if (dbrpc::joinOpLeadsWithLayout(static_cast<uint8_t>(o))) f.push_back(static_cast<char>(layout));
    dbrpc::appendJoinPlan(f, layout, r);
    return f;
  });
  if (!rep) return std::unexpected(rep.error());
  if (rep->status != dbrpc::kStatusOK) return std::unexpected(base::Error::New("explain: status " + std::to_string(rep->status)));
  dbrpc::reader body = rep->body();
  return dbrpc::decodeJoinExplain(body.str());
}

// The joined rows as text and as wire records, both with statistics; the wire
// records are returned as record texts.
struct Served {
  std::vector<std::string> text, wire;
  dbrpc::JoinStatsReport textStats, wireStats;
};
Served serve(const std::shared_ptr<dbrpc::Client>& c, const dbrpc::JoinRequest& r) {
  Served s;
  auto st = dbrpc::JoinStats(c, kCtx, [&](std::string_view row) {
    s.text.emplace_back(row);
    return true;
  }, &s.textStats, r);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto wt = dbrpc::JoinWireStats(c, kCtx, false, [&](std::string_view b) {
    auto tree = rovel::wire::Decode(b, nullptr);
    EXPECT_TRUE(tree.has_value());
    s.wire.push_back(tree ? rovel::Rovel::FromAST(*tree)->String() : "?");
    return true;
  }, &s.wireStats, r);
  EXPECT_TRUE(wt.has_value()) << wt.error().message();
  return s;
}

class ChainAndBandE2E : public served_fixture::ServedTest {
 protected:
  // 300 jobs of 10 owners starting at 3 s steps; 9 owners in 3 teams; 2 of
  // the teams with a floor; 5 windows of start times, one of them empty.
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<std::string> jobs, users, teams, windows;
    for (int i = 0; i < 300; ++i)
      jobs.push_back("Owner = \"user" + std::to_string(i % 10) + "\"\nCpus = " + std::to_string((i * 7) % 9) +
                     "\nStart = " + std::to_string(i * 3));
    for (int u = 0; u < 9; ++u)
      users.push_back("Owner = \"user" + std::to_string(u) + "\"\nTeam = \"t" + std::to_string(u % 3) + "\"");
    for (int t = 0; t < 2; ++t) teams.push_back("Team = \"t" + std::to_string(t) + "\"\nFloor = " + std::to_string(t + 1));
    for (int w = 0; w < 5; ++w)
      windows.push_back("Name = \"w" + std::to_string(w) + "\"\nLo = " + std::to_string(w * 200) + "\nHi = " +
                        std::to_string(w == 4 ? -1 : w * 200 + 40));
    fill("jobs", jobs);
    fill("users", users);
    fill("teams", teams);
    fill("windows", windows);
    for (int i = 0; i < 300; ++i) {
      const int u = i % 10, g = u % 3;
      if (u < 9 && g < 2)
        chain_.push_back({"\"user" + std::to_string(u) + "\"", std::to_string((i * 7) % 9), std::to_string(g + 1)});
      for (int w = 0; w < 4; ++w)
        if (i * 3 >= w * 200 && i * 3 <= w * 200 + 40)
          band_.push_back({"\"w" + std::to_string(w) + "\"", std::to_string(i * 3), "\"user" + std::to_string(u) + "\""});
    }
    std::sort(chain_.begin(), chain_.end());
    std::sort(band_.begin(), band_.end());
  }
  // The shell's answer to sql holds the rows of want, and its EXPLAIN says
  // each of lines.
  void shellAnswers(const std::string& sql, const std::vector<std::string>& cols, const std::vector<Tuple>& want,
                    const std::vector<std::string>& lines) {
    const auto o = cli({"-format", "json", "-e", sql});
    ASSERT_EQ(o.code, 0) << o.err << o.out;
    EXPECT_EQ(shellTuples(o.out, cols), unquoted(want)) << o.out;
    const auto plan = cli({"-e", "EXPLAIN " + sql});
    ASSERT_EQ(plan.code, 0) << plan.err << plan.out;
    for (const auto& l : lines) EXPECT_NE(plan.out.find(l), std::string::npos) << l << "\n" << plan.out;
  }
  // The server's text and wire rows of r hold the rows of want, and both
  // streams' statistics count them.
  Served servedAnswers(const dbrpc::JoinRequest& r, const std::vector<std::pair<std::string, std::string>>& cols,
                       const std::vector<Tuple>& want) {
    Served s = serve(client_, r);
    EXPECT_EQ(recordTuples(s.text, cols), want);
    EXPECT_EQ(recordTuples(s.wire, cols), want);
    for (const auto* rep : {&s.textStats, &s.wireStats}) {
      EXPECT_TRUE(rep->Complete);
      EXPECT_EQ(rep->Stats.Rows, static_cast<int64_t>(want.size()));
    }
    return s;
  }
  // Shell cells are unquoted strings; record cells keep their quotes.
  static std::vector<Tuple> unquoted(std::vector<Tuple> rows) {
    for (auto& t : rows)
      for (auto& c : t)
        if (c.size() >= 2 && c.front() == '"') c = c.substr(1, c.size() - 2);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<Tuple> chain_;  // (owner, cpus, floor)
  std::vector<Tuple> band_;   // (window, start, owner)
};

TEST_F(ChainAndBandE2E, ChainedJoinOfThreeTablesAsTextAndWireWithStatisticsAndExplain) {
  ASSERT_EQ(chain_.size(), 180u);
  const std::string sql =
      "SELECT j.Owner, j.Cpus, t.Floor FROM jobs j JOIN users u ON j.Owner = u.Owner JOIN teams t ON u.Team = "
      "t.Team";
  // The shell pairs a chain itself: its answer is the client-side one.
  shellAnswers(sql, {"j.Owner", "j.Cpus", "t.Floor"}, chain_,
               {"join of 3 tables, left to right: j -> u -> t", "JOIN teams t: hash join", "executed client-side"});

  dbrpc::JoinRequest r;
  r.Spec.Left = rovel::db::JoinSide{"jobs", "j", "", std::vector<std::string>{"Owner", "Cpus"}};
  rovel::db::JoinStep toUsers, toTeams;
  toUsers.Side = rovel::db::JoinSide{"users", "u", "", std::vector<std::string>{"Team"}};
  toUsers.Equi = {{"j.Owner", "Owner"}};
  toTeams.Side = rovel::db::JoinSide{"teams", "t", "", std::vector<std::string>{"Floor"}};
  toTeams.Equi = {{"u.Team", "Team"}};
  r.Spec.Steps = {toUsers, toTeams};
  const Served s = servedAnswers(r, {{"j", "Owner"}, {"j", "Cpus"}, {"t", "Floor"}}, chain_);
  for (const auto* rep : {&s.textStats, &s.wireStats}) EXPECT_GT(rep->Stats.HashRows, 0);

  auto e = explainJoin(client_, r, dbrpc::op::JoinChainExplain);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_EQ(e->Steps.size(), 2u);
  EXPECT_EQ(e->Steps[0].Kind, "inner");
  EXPECT_EQ(e->Steps[1].Kind, "inner");
  EXPECT_EQ(e->AsWritten, (std::vector<std::string>{"j", "u", "t"}));
}

TEST_F(ChainAndBandE2E, BandedJoinAsTextAndWireWithStatisticsAndExplain) {
  ASSERT_EQ(band_.size(), 55u);
  const std::string sql =
      "SELECT w.Name, j.Start, j.Owner FROM windows w JOIN jobs j ON j.Start BETWEEN w.Lo AND w.Hi";
  shellAnswers(sql, {"w.Name", "j.Start", "j.Owner"}, band_,
               {"window: j.Start BETWEEN w.Lo AND w.Hi", "executed in the store"});

  dbrpc::JoinRequest r;
  r.Spec.Left = rovel::db::JoinSide{"windows", "w", "", std::vector<std::string>{"Name", "Lo", "Hi"}};
  r.Spec.Right = rovel::db::JoinSide{"jobs", "j", "", std::vector<std::string>{"Start", "Owner"}};
  r.Spec.Band = {rovel::db::JoinBand{"Start", "w.Lo", "w.Hi", false, false}};
  const Served s = servedAnswers(r, {{"w", "Name"}, {"j", "Start"}, {"j", "Owner"}}, band_);
  for (const auto* rep : {&s.textStats, &s.wireStats}) {
    EXPECT_GT(rep->Stats.BandWindows, 0);
    EXPECT_GE(rep->Stats.BandCandidates, static_cast<int64_t>(band_.size()));
  }

  auto e = explainJoin(client_, r, dbrpc::op::JoinBandExplain);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_TRUE(e->Steps[0].Banded);
  ASSERT_EQ(e->Steps[0].Band.size(), 1u);
}

// Encryption at rest with ClaimId private and PayToken sealed: the test's
// connection and the shell hold no right to private attributes.
using served_fixture::Outcome;

class SealedJoinE2E : public served_fixture::ServedTest {
 protected:
  std::string extraConfig() override {
    const std::string keys = tmp_.Join("keys");
    ::mkdir(keys.c_str(), 0700);
    {
      std::ofstream(keys + "/POOL") << "pool-key-material-for-tests";
    }
    ::chmod((keys + "/POOL").c_str(), 0600);
    return "VELMARDB_ENCRYPT_AT_REST = true\nSEC_PASSWORD_DIRECTORY = " + keys +
           "\nVELMARDB_ENCRYPT_ATTRS = PayToken\n";
  }
};

TEST_F(SealedJoinE2E, AnUnprivilegedJoinSeesNoPrivateOrSealedValue) {
  std::vector<std::string> jobs, users;
  for (int i = 0; i < 40; ++i)
    jobs.push_back("Owner = \"user" + std::to_string(i % 4) + "\"\nClaimId = \"claim-secret-" + std::to_string(i) +
                   "\"\nPayToken = \"token-hidden-" + std::to_string(i) + "\"\nCpus = 2");
  for (int u = 0; u < 4; ++u)
    users.push_back("Owner = \"user" + std::to_string(u) + "\"\nGroup = \"g" + std::to_string(u % 2) +
                    "\"\nPayToken = \"token-hidden-user" + std::to_string(u) + "\"");
  fill("jobs", jobs);
  fill("users", users);
  EXPECT_NE(home_->log().find("encryption at rest enabled"), std::string::npos) << home_->log();
  const auto leaks = [](const std::string& s) {
    return s.find("claim-secret") != std::string::npos || s.find("token-hidden") != std::string::npos;
  };

  // Whole records of both sides, a private attribute asked by name, a sealed
  // one asked by name, and terms testing them.
  for (const std::string& sql :
       {std::string("SELECT * FROM jobs j JOIN users u ON j.Owner = u.Owner"),
        std::string("SELECT j.ClaimId, j.PayToken, u.PayToken FROM jobs j JOIN users u ON j.Owner = u.Owner"),
        std::string("SELECT j.Owner FROM jobs j JOIN users u ON j.Owner = u.Owner WHERE j.PayToken == \"token-hidden-3\""),
        std::string("SELECT u.Group, COUNT(*) AS n FROM jobs j JOIN users u ON j.Owner = u.Owner GROUP BY u.Group")}) {
    SCOPED_TRACE(sql);
    const Outcome o = cli({"-format", "json", "-e", sql});
    EXPECT_FALSE(leaks(o.out + o.err)) << o.out << o.err;
    if (sql.find("WHERE") != std::string::npos) {
      EXPECT_TRUE(jsonRows(o.out).empty()) << o.out;
    }
  }
  {
    const Outcome o = cli({"-format", "json", "-e", "SELECT * FROM jobs j JOIN users u ON j.Owner = u.Owner"});
    ASSERT_EQ(o.code, 0) << o.err;
    const auto rows = jsonRows(o.out);
    EXPECT_EQ(rows.size(), 40u) << o.out;
    // The public attributes still arrive; the sealed one arrives unopened.
    for (const auto& row : rows) {
      EXPECT_TRUE(row.contains("u") && row["u"].contains("Group")) << row.dump();
      EXPECT_TRUE(row.contains("j") && !row["j"].contains("ClaimId")) << row.dump();
    }
  }

  // The protocol's text rows of whole records and wire rows of the sealed
  // attribute asked by name (unprojected wire rows are the privileged form).
  dbrpc::JoinRequest r = jobsToUsers();
  r.Spec.Left.Project = std::vector<std::string>{"Owner", "PayToken"};
  r.Spec.Right.Project = std::vector<std::string>{"Group", "PayToken"};
  const Served s = serve(client_, r);
  EXPECT_EQ(s.text.size(), 40u);
  EXPECT_EQ(s.wire.size(), 40u);
  for (const auto& t : s.text) EXPECT_FALSE(leaks(t)) << t;
  for (const auto& t : s.wire) EXPECT_FALSE(leaks(t)) << t;
  // A term testing the sealed value matches nothing for such a reader.
  r.Spec.Cond = {"j.PayToken == \"token-hidden-3\""};
  const Served none = serve(client_, r);
  EXPECT_TRUE(none.text.empty());
  EXPECT_TRUE(none.wire.empty());
}

}  // namespace
