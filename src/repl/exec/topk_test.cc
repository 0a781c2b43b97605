#include "repl/exec/topk.h"

#include <gtest/gtest.h>

#include <random>

#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/db/db.h"

namespace repl {
namespace {

using testing::ScriptedServer;
using testing::column;
using testing::run;
namespace dbrpc = rovel::dbrpc;

struct TopKTest : ::testing::Test {
  ScriptedServer srv;
  std::unique_ptr<Executor> e;
  void SetUp() override {
    e = NewExecutor(srv.Connect());
    const int cpus[] = {4, 16, 2, 8, 32, 1};
    for (int i = 0; i < 6; ++i) {
      const std::string k = "n" + std::to_string(i);
      ASSERT_TRUE(srv.Put("ads", k,
                          "[ Key = \"" + k + "\"; Name = \"host" + std::to_string(i) + "\"; Cpus = " +
                              std::to_string(cpus[i]) + " ]"));
    }
    ASSERT_TRUE(srv.Table("ads")->AddIndex({}, {"Cpus"}));
    srv.Ops().ClearRequests();
  }
  size_t sent(dbrpc::op o) { return srv.Ops().RequestsOf(o).size(); }
};

TEST_F(TopKTest, OrderedLimitedReadGoesToTheServer) {
  auto r = run(*e, "SELECT Name, Cpus FROM ads ORDER BY Cpus LIMIT 3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), (std::vector<std::string>{"host5", "host2", "host0"}));
  EXPECT_EQ(column(*r, 1), (std::vector<std::string>{"1", "2", "4"}));
  auto calls = srv.Ops().RequestsOf(dbrpc::op::TopK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].Payload.find("Name"), std::string::npos);
  EXPECT_EQ(srv.Ops().Requests().size(), 2u);  // Diagnostics, TopK: the server's rows are the answer
  EXPECT_EQ(sent(dbrpc::op::Diagnostics), 1u);

  // Names compare lower-cased; the attribute goes out as written.
  r = run(*e, "SELECT Name FROM ads ORDER BY cpus LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), (std::vector<std::string>{"host5", "host2"}));
  calls = srv.Ops().RequestsOf(dbrpc::op::TopK);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].Payload.find("cpus"), std::string::npos);
  EXPECT_EQ(sent(dbrpc::op::Diagnostics), 1u);  // remembered per table
}

TEST_F(TopKTest, StatementsThatDoNotQualify) {
  for (const char* sql : {
           "SELECT Name, Cpus FROM ads ORDER BY Cpus DESC",
           "SELECT Name, Cpus FROM ads ORDER BY Cpus DESC, Name LIMIT 3",
           "SELECT DISTINCT * FROM ads ORDER BY Cpus DESC LIMIT 3",
           "SELECT Name FROM ads AS OF '2026-01-01' ORDER BY Cpus DESC LIMIT 3",
           "SELECT * FROM ads ORDER BY Cpus DESC LIMIT 3",
           "SELECT Cpus * 2 FROM ads ORDER BY Cpus DESC LIMIT 3",
           "SELECT Name FROM ads ORDER BY Name LIMIT 3",
       }) {
    auto s = Parse(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().message();
    EXPECT_FALSE(e->topKPlan(**s)) << sql;
  }
  // A star's rows come from the read the server's top-k bounds.
  auto r = run(*e, "SELECT * FROM ads ORDER BY Cpus DESC LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent(dbrpc::op::TopK), 1u);
  EXPECT_EQ(column(*r), (std::vector<std::string>{"n4", "n1"}));
}

TEST_F(TopKTest, DiagnosticsFailureIsAskedAgainButAnEmptyReportIsRemembered) {
  srv.Ops().Refuse(dbrpc::op::Diagnostics);
  auto s = Parse("SELECT Name FROM ads ORDER BY Cpus LIMIT 1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(e->topKPlan(**s));
  EXPECT_FALSE(e->topKPlan(**s));
  EXPECT_EQ(sent(dbrpc::op::Diagnostics), 2u);
  auto r = e->Exec(**s);  // falls to the plain read
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"host5"});

  srv.Ops().Serve(dbrpc::op::Diagnostics);
  srv.AddTable("plain");
  ASSERT_TRUE(srv.Put("plain", "p", "[ Key = \"p\"; Cpus = 3 ]"));
  srv.Ops().ClearRequests();
  auto p = Parse("SELECT Key FROM plain ORDER BY Cpus LIMIT 1");
  ASSERT_TRUE(p);
  EXPECT_FALSE(e->topKPlan(**p));
  EXPECT_FALSE(e->topKPlan(**p));
  EXPECT_EQ(sent(dbrpc::op::Diagnostics), 1u);
}

TEST_F(TopKTest, ServerWithoutTopKGetsThePlainRead) {
  srv.Ops().Refuse(dbrpc::op::TopK);
  auto r = run(*e, "SELECT Name, Cpus FROM ads ORDER BY Cpus DESC LIMIT 3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), (std::vector<std::string>{"host4", "host1", "host3"}));
  EXPECT_EQ(sent(dbrpc::op::TopK), 1u);
  EXPECT_TRUE(r->Note.empty());
}

TEST_F(TopKTest, ExplainAnalyzeUsesTheStatisticsVariantWhenThere) {
  explainTrace trace;
  e->explain = &trace;
  auto r = run(*e, "SELECT Name, Cpus FROM ads ORDER BY Cpus LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), (std::vector<std::string>{"host5", "host2"}));
  EXPECT_EQ(sent(dbrpc::op::TopKStats), 1u);
  EXPECT_EQ(sent(dbrpc::op::TopK), 0u);
  EXPECT_TRUE(trace.scanOK);
  EXPECT_EQ(trace.rowsFetched, 2);
  EXPECT_EQ(trace.rowsReturned, 2);

  explainTrace plain;
  e->explain = &plain;
  srv.Ops().Refuse(dbrpc::op::TopKStats);
  r = run(*e, "SELECT Name, Cpus FROM ads ORDER BY Cpus LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sent(dbrpc::op::TopK), 1u);
  EXPECT_FALSE(plain.scanOK);
  e->explain = nullptr;
}

TEST_F(TopKTest, SeveralTermsAreBoundedByTheFirstTermsTopK) {
  ASSERT_TRUE(srv.Put("ads", "n6", "[ Key = \"n6\"; Name = \"host0b\"; Cpus = 16 ]"));
  // Descending, a record without the number comes first.
  ASSERT_TRUE(srv.Put("ads", "n7", "[ Key = \"n7\"; Name = \"host7\"; Cpus = \"many\" ]"));
  struct Case {
    const char* sql;
    std::vector<std::string> want;
    const char* bound;  // in the bounded read
  };
  const std::vector<Case> cases = {
      {"SELECT Name, Cpus FROM ads ORDER BY Cpus DESC, Name DESC LIMIT 3", {"host7", "host4", "host1"}, "Cpus < 16"},
      {"SELECT Name, Cpus FROM ads ORDER BY Cpus DESC LIMIT 4", {"host7", "host4", "host1", "host0b"}, "Cpus < 8"},
  };
  for (const auto& c : cases) {
    srv.Ops().ClearRequests();
    auto r = run(*e, c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    EXPECT_EQ(column(*r), c.want) << c.sql;
    EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::TopK).size(), 1u) << c.sql;
    bool bounded = false;
    for (const auto& q : srv.Ops().Requests()) bounded = bounded || q.Payload.find(c.bound) != std::string::npos;
    EXPECT_TRUE(bounded) << c.sql;
  }

  auto x = run(*e, "EXPLAIN SELECT Name, Cpus FROM ads ORDER BY Cpus DESC, Name LIMIT 2");
  ASSERT_TRUE(x) << x.error().message();
  bool line = false;
  for (const auto& row : x->Rows)
    for (const auto& cell : row) line = line || cell.find("top-2 by Cpus bounds the read") != std::string::npos;
  EXPECT_TRUE(line);
}

TEST_F(TopKTest, UnreadableRowIsAnError) {
  srv.Ops().Answer(dbrpc::op::TopK, [](dbrpc::Request& q, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(q.id, dbrpc::kStatusItem);
    dbrpc::putStr(f, "Name = ");
    w(std::move(f));
    w(dbrpc::resp(q.id, dbrpc::kStatusEnd));
  });
  auto r = run(*e, "SELECT Name FROM ads ORDER BY Cpus LIMIT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("parsing a TopK row: ", 0), 0u) << r.error().message();
}

// ORDER BY under LIMIT with the server's top-k gives what the full read and
// the client's sort give, over random tables whose first order column mixes
// numbers (integers beyond a double's exact range among them), strings,
// missing values, booleans, undefined and NaN with many ties, in both row
// readers. oneTerm: ORDER BY A alone, else A and one or two further terms.
// The number of statements that asked the server for its top-k.
int fullSortDifferential(unsigned seed, bool oneTerm) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Cells of the first term: mostly few distinct numbers (ties at the k-th).
  auto firstCell = [&]() -> std::string {
    switch (pick(13)) {
      case 0: return "";  // missing
      case 1: return "\"s" + std::to_string(pick(3)) + "\"";
      case 2: return pick(2) ? "true" : "false";
      case 3: return "real(\"NaN\")";
      case 4: return std::to_string(pick(5)) + ".5";
      case 5: return "undefined";
      case 6: return std::to_string((int64_t{1} << 53) + pick(3));  // equal as doubles
      default: return std::to_string(pick(8) - 2);
    }
  };
  auto otherCell = [&]() -> std::string {
    switch (pick(6)) {
      case 0: return "";
      case 1: return "\"" + std::string(1, "aAbB"[pick(4)]) + "\"";
      case 2: return "\"" + std::string(1, "xy"[pick(2)]) + std::to_string(pick(2)) + "\"";
      default: return std::to_string(pick(4));
    }
  };
  const char* seconds[] = {"B", "C", "Key", "B DESC", "C DESC", "Key DESC"};
  const char* items[] = {"Key, Tag, A, B", "Key, Tag, A, B", "A", "*"};
  int server = 0;
  for (int table = 0; table < 6; ++table) {
    ScriptedServer srv;
    const int n = 20 + pick(60);
    for (int i = 0; i < n; ++i) {
      const std::string k = "k" + std::to_string(pick(1000)) + "_" + std::to_string(i);
      std::string text = "[ Key = \"" + k + "\"; Tag = " + std::to_string(i);
      for (auto [name, cell] : {std::pair<const char*, std::string>{"A", firstCell()}, {"B", otherCell()},
                                {"C", otherCell()}})
        if (!cell.empty()) text += std::string("; ") + name + " = " + cell;
      EXPECT_TRUE(srv.Put("ads", k, text + " ]")) << text;
    }
    EXPECT_TRUE(srv.Table("ads")->AddIndex({}, {"A"}));
    auto fast = NewExecutor(srv.Connect());
    auto full = NewExecutor(srv.Connect());
    full->topKBoundsOff = true;
    for (int q = 0; q < 40; ++q) {
      std::string order = std::string("A") + (pick(2) ? " DESC" : "");
      if (!oneTerm) {
        order += std::string(", ") + seconds[pick(6)];
        if (pick(3) == 0) order += std::string(", ") + seconds[pick(6)];
      }
      const std::string where = pick(3) == 0 ? " WHERE Tag % 3 != 1" : "";
      // Up to every record: fewer numbers than k matter in both directions.
      const std::string sql = std::string("SELECT ") + items[pick(4)] + " FROM ads" + where + " ORDER BY " + order +
                              " LIMIT " + std::to_string(1 + pick(n));
      for (bool records : {false, true}) {
        fast->rowCellsOff = full->rowCellsOff = records;
        const size_t before = srv.Ops().RequestsOf(dbrpc::op::TopK).size();
        auto got = run(*fast, sql);
        auto want = run(*full, sql);
        EXPECT_TRUE(got && want) << sql << ": " << (got ? want.error().message() : got.error().message());
        if (!got || !want) continue;
        EXPECT_EQ(got->Columns, want->Columns) << sql;
        EXPECT_EQ(got->Rows, want->Rows) << sql << (records ? " (records)" : " (cells)");
        if (srv.Ops().RequestsOf(dbrpc::op::TopK).size() > before) ++server;
      }
    }
  }
  return server;
}

TEST(TopKBoundTest, SeveralTermsMatchTheFullSort) {
  EXPECT_GT(fullSortDifferential(128, false), 200);  // most statements took the bounded read
}

TEST(TopKBoundTest, OneTermMatchesTheFullSort) {
  EXPECT_GT(fullSortDifferential(124, true), 200);  // most statements asked the server
}

// Descending over the whole table the statement first asks the server to
// count the records whose first order value is no number; a server that
// cannot count (this one serves no aggregates) leaves it to the bounded read
// of every record, with the full sort's answer, while the values are all
// numbers (ties, reals, negatives, integers past 2^53), after deletes and
// overwrites, and with one record whose value is none; for a plain and a
// daemon-level reader. (tests/sql/exec/23_topk.case runs the counted path.)
TEST(TopKBoundTest, DescendingWithoutTheServersCountMatchesTheFullSort) {
  std::mt19937 rng(131);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto number = [&]() -> std::string {
    switch (pick(6)) {
      case 0: return std::to_string((int64_t{1} << 53) + pick(3));
      case 1: return std::to_string(pick(5)) + ".5";
      case 2: return "-" + std::to_string(1 + pick(4));
      default: return std::to_string(pick(8));
    }
  };
  const char* notNumbers[] = {"", "\"many\"", "true", "real(\"NaN\")", "undefined"};
  const char* orders[] = {"A DESC, Key", "A DESC, B DESC, Key", "A DESC, Key DESC", "A DESC"};
  int asked = 0;
  for (int table = 0; table < 5; ++table) {
    ScriptedServer srv;
    const int n = 30 + pick(50);
    auto put = [&](int i, const std::string& a) {
      const std::string k = "k" + std::to_string(i);
      std::string text = "[ Key = \"" + k + "\"; B = " + std::to_string(pick(4));
      if (!a.empty()) text += "; A = " + a;
      EXPECT_TRUE(srv.Put("ads", k, text + " ]")) << text;
    };
    for (int i = 0; i < n; ++i) put(i, number());
    ASSERT_TRUE(srv.Table("ads")->AddIndex({}, {"A"}));
    std::vector<std::unique_ptr<Executor>> fast;
    fast.push_back(NewExecutor(srv.Connect()));
    fast.push_back(NewExecutor(srv.ConnectDaemon()));
    auto full = NewExecutor(srv.Connect());
    full->topKBoundsOff = true;
    // Stages: numbers only; after deletes and overwrites; one record without
    // a number; that record given a number again.
    for (int stage = 0; stage < 4; ++stage) {
      if (stage == 1) {
        for (int i = 0; i < n; i += 5) {
          if (i % 2 == 0) {
            ASSERT_TRUE(srv.Table("ads")->Delete("k" + std::to_string(i)));
          } else {
            put(i, number());
          }
        }
      }
      if (stage == 2) put(1, notNumbers[table % 5]);
      if (stage == 3) put(1, number());
      for (int q = 0; q < 8; ++q) {
        const std::string order = orders[pick(4)];
        const std::string sql =
            "SELECT Key, A, B FROM ads ORDER BY " + order + " LIMIT " + std::to_string(1 + pick(n / 2));
        for (auto& e : fast) {
          srv.Ops().ClearRequests();
          auto got = run(*e, sql);
          bool counted = false, throughIndex = false;
          for (const auto& r : srv.Ops().Requests()) {
            const bool above = r.Payload.find("A >= ") != std::string::npos;
            counted = counted || (above && r.Op == dbrpc::op::AggregateTyped);
            throughIndex = throughIndex || (above && r.Payload.find("=!=") == std::string::npos);
          }
          auto want = run(*full, sql);
          ASSERT_TRUE(got && want) << sql << ": " << (got ? want.error().message() : got.error().message());
          EXPECT_EQ(got->Columns, want->Columns) << sql;
          // Without Key last the order among equal values is the read's.
          if (order == "A DESC") {
            EXPECT_EQ(column(*got, 1), column(*want, 1)) << sql << " stage " << stage;
          } else {
            EXPECT_EQ(got->Rows, want->Rows) << sql << " stage " << stage;
          }
          EXPECT_FALSE(throughIndex) << sql;
          if (counted) ++asked;
        }
      }
    }
  }
  EXPECT_GT(asked, 250);  // nearly every statement asked for the count
}

}  // namespace
}  // namespace repl
