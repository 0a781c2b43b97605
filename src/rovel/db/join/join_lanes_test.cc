#include "rovel/db/join/join_lanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/bulk_turns.h"
#include "base/testing/waits.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

TEST(JoinLanes, TokensByProcessorCount) {
  struct {
    int processors, tokens;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {15, 7}, {16, 8}, {64, 32}};
  for (const auto& c : cases) EXPECT_EQ(joinLaneCapacity(c.processors), c.tokens) << c.processors;
}

struct JoinLanesRun : JoinCatalog {
  void SetUp() override {
    JoinCatalog::SetUp();
    cap = cat->JoinTokenCapacity();
  }
  // from: n rows, x = i; many: each x in [0, matchTo) three times.
  void tables(int n, int matchTo) {
    std::vector<std::string> f, m;
    for (int i = 0; i < n; ++i) f.push_back(fmt::format("[x = {}; i = {}]", i, i));
    for (int i = 0; i < matchTo; ++i) {
      for (int j = 0; j < 3; ++j) m.push_back(fmt::format("[x = {}; j = {}]", i, j));
    }
    table("from", f);
    table("many", m);
  }
  JoinSpec spec() {
    JoinSpec s;
    s.Left = side("from", "f");
    s.Right = side("many", "m");
    s.Equi = {{"f.x", "x"}};
    return s;
  }
  result serial(const JoinSpec& s, JoinLimits lim = {}, JoinStats* st = nullptr, int64_t stopAfter = -1) {
    tuning.lanes = false;
    auto r = run(s, lim, st, false, stopAfter);
    tuning.lanes = true;
    return r;
  }
  // Every token of the pool is free.
  void allTokensBack() {
    int n = 0;
    while (n < cap + 1 && cat->TryTakeJoinToken()) ++n;
    EXPECT_EQ(n, cap);
    for (int i = 0; i < n; ++i) cat->ReturnJoinToken();
  }
  int cap = 1;
};

// One scan row pairing with more rows than a batch may hold: the lanes hand
// their batches over in the middle of the scan row, and the consumer still
// delivers the serial walk's rows, its LIMIT and its row limit.
TEST_F(JoinLanesRun, BatchesSplitInsideAScanRow) {
  tables(40, 1);
  std::vector<std::string> wide;
  for (int i = 0; i < 5000; ++i) wide.push_back(fmt::format("[x = 0; w = {}]", i));
  table("wide", wide);
  JoinSpec base;
  base.Kind = JoinCross;
  base.Left = side("from", "f");
  base.Right = side("wide", "w");
  base.Cond = {"f.i < 3 || w.w < 2"};  // a condition: not a plain cross product
  struct tc {
    int64_t limit;
    JoinLimits lim;
  } cases[] = {{0, {}}, {1, {}}, {7000, {}}, {0, {0, 0, 0, 9000}}};
  for (const auto& c : cases) {
    JoinSpec s = base;
    s.Limit = c.limit;
    auto lanes = run(s, c.lim);
    auto one = serial(s, c.lim);
    EXPECT_EQ(lanes.rows, one.rows) << c.limit;
    EXPECT_EQ(lanes.end.LimitReached, one.end.LimitReached) << c.limit;
    EXPECT_EQ(lanes.end.Err.has_value(), one.end.Err.has_value()) << c.limit;
    if (c.limit == 0 && c.lim.MaxRows == 0) {
      EXPECT_EQ(lanes.rows.size(), 3u * 5000 + 37u * 2);
    }
  }
  allTokensBack();
}

// The lanes and the scanner read under the request's bulk turn: a large
// scan side, which only the scanner reads, waits for the turn; a small join
// asks for none.
TEST_F(JoinLanesRun, ALargeScanSideWaitsForTheRequestsBulkTurn) {
  if (cap < 2) GTEST_SKIP() << "one token: every join runs serially";
  tuning.planners = false;  // no probe reads the FROM side first
  // Letters at random, which the table's compression cannot shrink much.
  std::mt19937 rng(7);
  std::vector<std::string> big, few, many;
  for (int i = 0; i < 3000; ++i) {
    std::string pad(600, 'a');
    for (char& ch : pad) ch = static_cast<char>('a' + rng() % 26);
    big.push_back(fmt::format("[x = {}; i = {}; pad = \"{}\"]", i, i, pad));
  }
  for (int i = 0; i < 3; ++i) few.push_back(fmt::format("[x = {}; i = {}]", i, i));
  for (int i = 0; i < 3; ++i) many.push_back(fmt::format("[x = {}; j = 0]", i));
  table("big", big);
  table("few", few);
  table("many", many);
  base::BulkTurns turns;
  turns.SetCapacity(1);
  ASSERT_TRUE(turns.Take(nullptr));  // the only turn, held by the test
  struct outcome {
    result r;
    bool held = false;
    JoinStats st;
  };
  auto join = [&](const char* from, outcome& out) {
    base::BulkTurn t(turns, base::Context::Background(), false, "alice");
    JoinSpec s = spec();
    s.Left = side(from, "f");
    out.r = run(s, {}, &out.st);
    out.held = t.held();
  };
  outcome small, large;
  std::thread([&] { join("few", small); }).join();
  EXPECT_TRUE(small.r.end.Complete()) << small.r.err;
  EXPECT_EQ(small.r.rows.size(), 3u);
  EXPECT_FALSE(small.held);
  EXPECT_TRUE(base::testing::WaitsForTheTurn(turns, [&] { join("big", large); }));
  EXPECT_TRUE(large.r.end.Complete()) << large.r.err;
  EXPECT_EQ(large.r.rows.size(), 3u);
  EXPECT_TRUE(large.held);
  EXPECT_EQ(turns.Held(), 0);
  allTokensBack();
}

TEST_F(JoinLanesRun, CapacityMatchesTheCatalog) {
  EXPECT_EQ(cap, joinLaneCapacity(static_cast<int>(std::thread::hardware_concurrency())));
}

TEST_F(JoinLanesRun, SerialOrderExactly) {
  tables(1000, 700);
  for (int64_t limit : {0, 5, 100}) {
    JoinSpec s = spec();
    s.Limit = limit;
    JoinStats a, b;
    auto lanes = run(s, {}, &a);
    auto one = serial(s, {}, &b);
    EXPECT_EQ(lanes.rows, one.rows) << limit;
    EXPECT_EQ(lanes.end.LimitReached, one.end.LimitReached);
    EXPECT_EQ(a.Rows, b.Rows);
  }
  allTokensBack();
}

TEST_F(JoinLanesRun, EdgeShapes) {
  tables(33, 33);
  // Empty scan side.
  table("none", {});
  JoinSpec e = spec();
  e.Left = side("none", "f");
  auto empty = run(e);
  EXPECT_TRUE(empty.end.Complete());
  EXPECT_TRUE(empty.rows.empty());

  // 33 rows: two chunks.
  auto r = run(spec());
  EXPECT_TRUE(r.end.Complete());
  EXPECT_EQ(r.rows, serial(spec()).rows);
  EXPECT_EQ(r.rows.size(), 99u);

  // MaxRows of 10 with more qualifying rows.
  auto capped = run(spec(), {0, 0, 0, 10});
  EXPECT_EQ(capped.rows.size(), 10u);
  ASSERT_TRUE(capped.end.Err);
  EXPECT_EQ(capped.end.Err->message(), "the join produced more than 10 rows; narrow it with a constraint");

  // Limit 5 with three rows per scanned row: two scanned rows.
  JoinSpec l = spec();
  l.Limit = 5;
  auto lim = run(l);
  EXPECT_EQ(lim.rows.size(), 6u);
  EXPECT_TRUE(lim.end.LimitReached);
  EXPECT_FALSE(lim.end.Complete() && !lim.end.LimitReached);

  // A stop on the first row ends every task before the call returns.
  auto first = run(spec(), {}, nullptr, false, 1);
  EXPECT_EQ(first.rows.size(), 1u);
  EXPECT_TRUE(first.end.Stopped);
  allTokensBack();
}

TEST_F(JoinLanesRun, TokensDecideTheLanes) {
  if (cap < 2) GTEST_SKIP() << "one token: every join runs serially";
  tables(200, 200);
  // A parallel join holds every free token while it runs.
  bool sawNone = false;
  auto seq = Join(*cat, spec(), {}, nullptr);
  ASSERT_TRUE(seq);
  (*seq)([&](const RovelPtr&) {
    if (!cat->TryTakeJoinToken()) {
      sawNone = true;
    } else {
      cat->ReturnJoinToken();
    }
    return true;
  });
  EXPECT_TRUE(sawNone);
  allTokensBack();

  // With one token free the join gives it back and runs serially.
  for (int i = 0; i < cap - 1; ++i) ASSERT_TRUE(cat->TryTakeJoinToken());
  bool freeDuring = true;
  auto seq2 = Join(*cat, spec(), {}, nullptr);
  ASSERT_TRUE(seq2);
  auto end = (*seq2)([&](const RovelPtr&) {
    if (cat->TryTakeJoinToken()) {
      cat->ReturnJoinToken();
    } else {
      freeDuring = false;
    }
    return true;
  });
  EXPECT_TRUE(end.Complete());
  EXPECT_TRUE(freeDuring);
  for (int i = 0; i < cap - 1; ++i) cat->ReturnJoinToken();
  allTokensBack();
}

// A consumer that throws still ends every lane before the throw arrives,
// and every token comes back.
TEST_F(JoinLanesRun, ThrowingConsumer) {
  tables(500, 500);
  auto seq = Join(*cat, spec(), {}, nullptr);
  ASSERT_TRUE(seq);
  int n = 0;
  EXPECT_THROW((*seq)([&](const RovelPtr&) -> bool {
    if (++n == 5) throw std::runtime_error("consumer failed");
    return true;
  }),
               std::runtime_error);
  allTokensBack();
}

// All pairs fall in the first chunk, so in one lane: the budget is the
// join's whole, as in the serial walk.
TEST_F(JoinLanesRun, PairBudgetIsShared) {
  tables(400, 32);  // 96 pairs, all from scan rows 0 to 31
  JoinStats st;
  auto ok = run(spec(), {0, 0, 100, 0}, &st);
  EXPECT_TRUE(ok.end.Complete()) << (ok.end.Err ? ok.end.Err->message() : "");
  EXPECT_EQ(ok.rows.size(), 96u);
  EXPECT_EQ(st.Pairs, 96);

  auto over = run(spec(), {0, 0, 95, 0});
  auto overSerial = serial(spec(), {0, 0, 95, 0});
  ASSERT_TRUE(over.end.Err);
  ASSERT_TRUE(overSerial.end.Err);
  EXPECT_EQ(over.end.Err->message(),
            "the join examined more than 95 candidate pairs; it needs a more selective condition");
  EXPECT_EQ(over.end.Err->message(), overSerial.end.Err->message());
  EXPECT_LE(over.rows.size(), 95u);
  allTokensBack();
}

TEST_F(JoinLanesRun, PreservedSideAfterLanes) {
  tables(300, 100);
  // A left join exchanged into kind 5: unmatched rows of the held side follow.
  JoinSpec s = spec();
  s.Kind = JoinLeft;
  auto a = run(s);
  auto b = serial(s);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.rows.size(), 300u + 200u);
}

// Many joins at once, their consumers stopping at random points: every run
// ends, and every token comes back.
TEST_F(JoinLanesRun, ConcurrentEarlyStops) {
  tables(2000, 1500);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int k = 0; k < 8; ++k) {
        const int64_t stopAfter = static_cast<int64_t>(rng() % 3000);
        auto seq = Join(*cat, spec(), {}, nullptr);
        if (!seq) {
          ++bad;
          continue;
        }
        int64_t n = 0;
        auto end = (*seq)([&](const RovelPtr&) { return ++n < stopAfter; });
        if (stopAfter >= 1 && n != stopAfter) {
          ADD_FAILURE() << "stop after " << stopAfter << " saw " << n;
          ++bad;
        }
        if (end.Err) {
          ADD_FAILURE() << end.Err->message();
          ++bad;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  allTokensBack();
}

// Planning never changes an answer: the same rows with planners on and off,
// and the same order with lanes on and off.
TEST_F(JoinLanesRun, PlanningKeepsTheAnswer) {
  std::vector<std::string> jobs, owners, machines;
  for (int i = 0; i < 3000; ++i) {
    jobs.push_back(fmt::format("[id = {}; Owner = \"o{}\"; Machine = \"m{}\"; cpus = {}]", i, i % 40, i % 90, i % 7));
  }
  for (int i = 0; i < 60; ++i) owners.push_back(fmt::format("[Owner = \"O{}\"; team = {}]", i, i % 4));
  for (int i = 0; i < 1200; ++i) machines.push_back(fmt::format("[Machine = \"m{}\"; arch = {}]", i % 120, i % 3));
  table("jobs", jobs);
  table("owners", owners);
  table("machines", machines);
  ASSERT_TRUE(cat->Table("jobs").first->AddIndex({"Owner", "Machine"}, {}));
  ASSERT_TRUE(cat->Table("machines").first->AddIndex({"Machine"}, {}));

  auto two = [](JoinKind k, JoinSide l, JoinSide r, std::string le, std::string re) {
    JoinSpec s;
    s.Kind = k;
    s.Left = std::move(l);
    s.Right = std::move(r);
    s.Equi = {{std::move(le), std::move(re)}};
    return s;
  };
  auto stepOf = [](JoinKind k, JoinSide sd, std::string le, std::string re) {
    JoinStep st;
    st.Kind = k;
    st.Side = std::move(sd);
    st.Equi = {{std::move(le), std::move(re)}};
    return st;
  };
  std::vector<JoinSpec> specs;
  for (JoinKind k : {JoinInner, JoinLeft, JoinSemi, JoinAnti}) {
    specs.push_back(two(k, side("owners", "o"), side("jobs", "j"), "o.Owner", "Owner"));
    specs.push_back(two(k, side("jobs", "j", "cpus == 3"), side("owners", "o"), "j.Owner", "Owner"));
    specs.push_back(two(k, side("machines", "m", "arch == 1"), side("jobs", "j"), "m.Machine", "Machine"));
  }
  JoinSpec chain3;
  chain3.Left = side("owners", "o", "team == 2");
  chain3.Steps.push_back(stepOf(JoinInner, side("jobs", "j"), "o.Owner", "Owner"));
  chain3.Steps.push_back(stepOf(JoinInner, side("machines", "m"), "j.Machine", "Machine"));
  specs.push_back(chain3);
  JoinSpec chainLeft = chain3;
  chainLeft.Steps[1].Kind = JoinLeft;
  specs.push_back(chainLeft);
  JoinSpec poor;  // the largest side first
  poor.Left = side("jobs", "j");
  poor.Steps.push_back(stepOf(JoinInner, side("machines", "m"), "j.Machine", "Machine"));
  poor.Steps.push_back(stepOf(JoinInner, side("owners", "o"), "j.Owner", "Owner"));
  specs.push_back(poor);

  for (size_t i = 0; i < specs.size(); ++i) {
    tuning = {false, false};
    auto base = run(specs[i]);
    tuning = {false, true};
    auto lanes = run(specs[i]);
    tuning = {true, false};
    JoinStats st;
    auto planned = run(specs[i], {}, &st);
    tuning = {true, true};
    auto both = run(specs[i]);
    ASSERT_EQ(base.err, "") << i;
    EXPECT_TRUE(base.end.Complete()) << i;
    EXPECT_EQ(lanes.rows, base.rows) << i;
    EXPECT_EQ(both.rows, planned.rows) << i;
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(planned.rows), sorted(base.rows))
        << i << ": " << st.BuildSideWhy << " / " << st.ChainOrderWhy << " / " << st.ProbeWhy;
  }
  allTokensBack();
}

}  // namespace
}  // namespace rovel::db
