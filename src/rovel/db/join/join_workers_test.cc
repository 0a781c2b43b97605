// Join aggregates folded in the store's own scan workers against the same
// aggregates over a catalog whose scans never fan out (lanes, or the serial
// walk): the same groups, values, counters and refusals.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/db/join/join_agg.h"
#include "rovel/db/join/join_lanes.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/db/txn.h"

namespace rovel::db {
namespace {

using collections::AggCount;
using collections::AggCountDistinct;
using collections::AggMax;
using collections::AggSpec;
using collections::AggSum;
using collections::GroupCol;

// A key attribute of any kind the join meets, or none: strings in several
// letter cases, integers beside equal and unequal reals, booleans, undefined,
// lists, and an expression over the record's own C.
std::string keyOf(std::mt19937& rng, int n) {
  static const char* cases[] = {"node{:03}.example.org", "NODE{:03}.EXAMPLE.ORG", "Node{:03}.Example.Org"};
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2: return "K = \"" + fmt::format(fmt::runtime(cases[rng() % 3]), n) + "\"; ";
    case 3: return fmt::format("K = {}; ", n);
    case 4: return fmt::format("k = {}; ", n);  // the name in another letter case
    case 5: return fmt::format("K = {}.{}; ", n, rng() % 2 ? "0" : "5");
    case 6: return "";
    case 7: return rng() % 2 ? "K = undefined; " : (n % 2 ? "K = true; " : "K = false; ");
    case 8: return fmt::format("K = {{ {} }}; ", n);
    default: return fmt::format("K = C + {}; ", n);
  }
}

struct JoinWorkersTest : ::testing::Test, parSerCatalogs {
  void SetUp() override {
    // Small segments: many scan tasks, most records sealed before any change.
    open();
    if (HasFatalFailure()) return;
    std::mt19937 rng(29);
    // Random padding, so that the scan side is large enough to fan out.
    auto pad = [&] {
      std::string p;
      for (int i = 0; i < 600; ++i) p += "0123456789abcdef"[rng() % 16];
      return p;
    };
    std::vector<std::string> scan, held;
    for (int i = 0; i < 5000; ++i) {
      // Keys up to 149 against held keys up to 99: some are absent there.
      scan.push_back(fmt::format("[ {}C = {}; T = \"t{}\"; Pad = \"{}\" ]", keyOf(rng, static_cast<int>(rng() % 150)),
                                 i % 13 - 4, i % 5, pad()));
    }
    // Several held rows to most keys.
    // H: strings repeated over many rows, in two letter cases and empty, an
    // expression, missing, an integer; what a walk keeps of a held row's
    // column must group as the row itself does.
    static const char* hs[] = {"H = \"Ab\"; ", "H = \"ab\"; ", "H = \"\"; ", "H = W * 2; ", "", "H = 3; "};
    for (int m = 0; m < 300; ++m) {
      held.push_back(fmt::format("[ {}G = \"g{}\"; W = {}; {}]", keyOf(rng, m % 100), m % 7, m, hs[m % 6]));
    }
    for (Catalog* cat : {par.get(), ser.get()}) {
      fillTableInCommits(*cat, "scan", scan);
      fillTableInCommits(*cat, "held", held);
    }
  }
  void TearDown() override { close(); }
};

TEST_F(JoinWorkersTest, FoldInTheStoresWorkersEqualsTheFoldWithout) {
  struct tc {
    const char* name;
    std::string scanCons, heldCons;
    bool grouped;
    JoinKind kind = JoinInner;
    bool fans = true;  // the scan side is read by the workers
    const char* group = "G";  // the held column grouped by
  };
  const tc cases[] = {
      {"grouped", "", "", true},
      {"ungrouped", "", "", false},
      {"scan records skipped", "C > -2 && T != \"t3\"", "", true},
      {"held records skipped", "", "W % 3 != 0", true},
      {"nothing scanned", "C > 100", "", true},
      {"left", "", "", true, JoinLeft, false},
      {"grouped by a held column of repeated values", "", "", true, JoinInner, true, "H"},
  };
  for (const auto& c : cases) {
    JoinAggSpec s;
    s.Join.Kind = c.kind;
    // Projected as the SQL executor projects them, so that the sides are read narrowed.
    s.Join.Left = side("scan", "s", c.scanCons, std::vector<std::string>{"C", "T"});
    std::vector<std::string> heldAttrs{"G", "W"};
    if (std::string(c.group) != "G") heldAttrs.push_back(c.group);
    s.Join.Right = side("held", "h", c.heldCons, heldAttrs);
    s.Join.Equi = {{"K", "K"}};
    if (c.grouped) s.GroupCols = {gc(std::string("h.") + c.group)};
    s.Aggs = {ag(AggCount, "*"), ag(AggSum, "s.C"), ag(AggCountDistinct, "s.T"), ag(AggMax, "h.W")};

    JoinStats want, got;
    auto w = JoinAggregate(*ser, {}, &want, nullptr, s);
    const int64_t before = joinFoldsInWorkers();
    auto g = JoinAggregate(*par, {}, &got, nullptr, s);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    ASSERT_TRUE(g) << c.name << ": " << g.error().message();
    if (c.fans) {
      EXPECT_EQ(joinFoldsInWorkers(), before + 1) << c.name;
    }
    EXPECT_EQ(sortedAggTexts(*g), sortedAggTexts(*w)) << c.name;
    EXPECT_EQ(got.Rows, want.Rows) << c.name;
    EXPECT_EQ(got.ScanRows, want.ScanRows) << c.name;
    EXPECT_EQ(got.Pairs, want.Pairs) << c.name;
    EXPECT_EQ(got.Groups, want.Groups) << c.name;

    // At the join's own pairs both answer alike; one below, both refuse in the same words.
    JoinLimits atBudget;
    atBudget.MaxPairs = want.Pairs;
    auto at = JoinAggregate(*par, atBudget, nullptr, nullptr, s);
    ASSERT_TRUE(at) << c.name << ": " << at.error().message();
    EXPECT_EQ(sortedAggTexts(*at), sortedAggTexts(*w)) << c.name;
    if (want.Pairs > 0) {
      JoinLimits below;
      below.MaxPairs = want.Pairs - 1;
      auto over = JoinAggregate(*par, below, nullptr, nullptr, s);
      auto overSer = JoinAggregate(*ser, below, nullptr, nullptr, s);
      ASSERT_FALSE(over) << c.name;
      ASSERT_FALSE(overSer) << c.name;
      EXPECT_EQ(over.error().message(), overSer.error().message()) << c.name;
    }
    // Past the row limit the fold gives way to the one that reports it.
    if (want.Rows > 1) {
      JoinLimits rows;
      rows.MaxRows = want.Rows - 1;
      auto over = JoinAggregate(*par, rows, nullptr, nullptr, s);
      auto overSer = JoinAggregate(*ser, rows, nullptr, nullptr, s);
      ASSERT_EQ(static_cast<bool>(over), static_cast<bool>(overSer)) << c.name;
      if (!over) {
        EXPECT_EQ(over.error().message(), overSer.error().message()) << c.name;
      }
    }
  }
}

// A stop asked for while the workers fold ends the aggregate as it ends the
// serial one.
TEST_F(JoinWorkersTest, AbandonedWhileTheWorkersFold) {
  JoinAggSpec s;
  s.Join.Left = side("scan", "s", "", std::vector<std::string>{"C"});
  s.Join.Right = side("held", "h", "", std::vector<std::string>{"G"});
  s.Join.Equi = {{"K", "K"}};
  s.Aggs = {ag(AggCount, "*")};
  int asked = 0;
  const std::function<bool()> stop = [&] { return ++asked > 2; };
  auto got = JoinAggregate(*par, {}, nullptr, stop, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the join aggregate was abandoned before it finished");
}

}  // namespace
}  // namespace rovel::db
