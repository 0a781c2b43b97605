// The probe rows' keys and columns read straight from their encoded form
// against the same joins over sides read whole (decoded records, every value
// evaluated): random tables whose keys are of every kind the join meets, with
// duplicates on both sides, records updated and deleted after their segments
// sealed, and empty sides. COUNT, SUM, MAX and GROUP BY over the join, and the
// joined rows themselves, must come out the same.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/db/join/join_agg.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/db/txn.h"

namespace rovel::db {
namespace {

using collections::AggCount;
using collections::AggMax;
using collections::AggSpec;
using collections::AggSum;
using collections::GroupCol;

// A key of any kind, or none: ASCII strings in three letter cases (equal under
// ==), strings past ASCII whose cases == tells apart though the key bytes
// lower them alike, integers beside equal and unequal reals, integers past
// 2^53 that are equal as reals only, booleans, undefined, a list, the name in
// another letter case, and an expression over the record's own C.
std::string keyOf(std::mt19937& rng, int n) {
  static const char* ascii[] = {"node{:03}.example.org", "NODE{:03}.EXAMPLE.ORG", "Node{:03}.Example.Org"};
  // The Kelvin sign lowers to an ASCII k in the key bytes, though == does not fold it.
  static const char* wide[] = {"n\xc3\xb6" "de{:03}", "N\xc3\x96" "DE{:03}", "\xe2\x84\xaa" "ey{:03}"};
  switch (rng() % 13) {
    case 0:
    case 1:
    case 2: return "K = \"" + fmt::format(fmt::runtime(ascii[rng() % 3]), n) + "\"; ";
    case 3: return "K = \"" + fmt::format(fmt::runtime(wide[rng() % 3]), n % 20) + "\"; ";
    case 4: return fmt::format("K = {}; ", n);
    case 5: return fmt::format("k = {}; ", n);
    case 6: return fmt::format("K = {}.{}; ", n, rng() % 2 ? "0" : "5");
    case 7: return fmt::format("K = {}; ", (int64_t{1} << 53) + static_cast<int64_t>(n % 3));
    case 8: return "";
    case 9: return rng() % 2 ? "K = undefined; " : (n % 2 ? "K = true; " : "K = false; ");
    case 10: return fmt::format("K = {{ {} }}; ", n);
    case 11: return "K = \"\"; ";
    default: return fmt::format("K = C + {}; ", n);
  }
}

struct JoinProbeTest : ::testing::TestWithParam<unsigned> {
  void SetUp() override {
    CatalogConfig c;
    c.Dir = dir.path();
    c.QueryPar = 4;
    // Small segments: most records sealed before the updates, many scan tasks.
    c.SegmentSize = 64 << 10;
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    ASSERT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
    std::mt19937 rng(GetParam());
    auto pad = [&] {
      std::string p;
      for (int i = 0; i < 400; ++i) p += "0123456789abcdef"[rng() % 16];
      return p;
    };
    auto probe = [&](int i) {
      const std::string cpart = rng() % 8 ? fmt::format("C = {}; ", static_cast<int>(rng() % 13) - 4) : "";
      return fmt::format("[ {}{}T = \"t{}\"; Pad = \"{}\" ]", keyOf(rng, static_cast<int>(rng() % 60)), cpart, i % 5,
                         pad());
    };
    auto held = [&](int m) { return fmt::format("[ {}G = \"g{}\"; W = {} ]", keyOf(rng, m % 40), m % 7, m); };
    constexpr int kProbe = 3000, kHeld = 160;
    // Keys the key match decides alone (ASCII strings, integers of at most
    // 2^53): the probe keys that only look equal to them in the key bytes must
    // still be tested with ==.
    auto exact = [&](int m) {
      static const char* forms[] = {"K = \"key{:03}\"; ", "K = \"NODE{:03}.example.org\"; ", "K = {}; ", "K = {}; "};
      const int f = m % 4;
      const std::string k = f == 3 ? fmt::format(fmt::runtime(forms[f]), int64_t{1} << 53)
                                   : fmt::format(fmt::runtime(forms[f]), m % 20);
      return fmt::format("[ {}G = \"g{}\"; W = {} ]", k, m % 7, m);
    };
    fill("probe", kProbe, probe);
    fill("held", kHeld, held);
    fill("exact", 80, exact);
    // After sealing: a tenth of each side rewritten with new keys, a tenth deleted.
    change("probe", kProbe, rng, probe);
    change("held", kHeld, rng, held);
  }
  void TearDown() override {
    if (cat) {
      EXPECT_TRUE(cat->Close());
    }
  }

  void fill(const std::string& name, int n, const std::function<std::string(int)>& rec) {
    auto t = cat->CreateTable(name);
    ASSERT_TRUE(t) << t.error().message();
    for (int from = 0; from < n; from += 500) {
      auto tx = (*t)->Begin();
      for (int i = from; i < std::min(n, from + 500); ++i) tx->NewRovel(fmt::format("k{:05}", i), parseRec(rec(i)));
      ASSERT_TRUE(tx->Commit());
    }
  }
  void change(const std::string& name, int n, std::mt19937& rng, const std::function<std::string(int)>& rec) {
    auto [t, found] = cat->Table(name);
    ASSERT_TRUE(found && t);
    for (int k = 0; k < n / 10; ++k) {
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
      ASSERT_TRUE(t->Put(fmt::format("k{:05}", i), parseRec(rec(i))));
    }
    for (int k = 0; k < n / 10; ++k) {
      auto gone = t->Delete(fmt::format("k{:05}", rng() % static_cast<unsigned>(n)));
      ASSERT_TRUE(gone) << gone.error().message();
    }
  }

  base::TempDir dir;
  std::unique_ptr<Catalog> cat;
};

// `on`: the ON term kept beside its key, as the SQL executor sends it, so that
// a key match decides it only where both keys are exact.
JoinSpec spec(JoinKind kind, std::string probeCons, std::string heldCons, std::string heldTable, bool on) {
  JoinSpec s;
  s.Kind = kind;
  // Projected as the SQL executor projects them, so that the sides are read narrowed.
  s.Left = side("probe", "p", std::move(probeCons), std::vector<std::string>{"C", "T"});
  s.Right = side(std::move(heldTable), "h", std::move(heldCons), std::vector<std::string>{"G", "W"});
  s.Equi = {{"K", "K"}};
  if (on) s.Cond = {"p.K == h.K"};
  return s;
}

TEST_P(JoinProbeTest, EncodedProbeRowsAnswerAsRowsReadWhole) {
  struct tc {
    const char* name;
    JoinKind kind;
    std::string probeCons, heldCons;
    std::string held = "held";
    bool on = false;
  };
  const tc cases[] = {
      {"inner", JoinInner, "", ""},
      {"left", JoinLeft, "", ""},
      {"probe records skipped", JoinInner, "C > -2 && T != \"t3\"", ""},
      {"held records skipped", JoinInner, "", "W % 3 != 0"},
      {"empty probe side", JoinInner, "C > 100", ""},
      {"empty held side", JoinInner, "", "W < 0"},
      {"left, empty held side", JoinLeft, "", "W < 0"},
      {"ON term kept", JoinInner, "", "", "held", true},
      {"exact held keys", JoinInner, "", "", "exact"},
      {"exact held keys, ON term kept", JoinInner, "", "", "exact", true},
      {"left, exact held keys, ON term kept", JoinLeft, "", "", "exact", true},
  };
  const std::vector<AggSpec> aggs = {ag(AggCount, "*"), ag(AggSum, "p.C"), ag(AggSum, "h.W"), ag(AggCount, "p.T"),
                                     ag(AggMax, "h.W")};
  const char* exprs[] = {"h.G", "p.C", "h.W", "p.T"};
  for (const auto& c : cases) {
    const JoinSpec js = spec(c.kind, c.probeCons, c.heldCons, c.held, c.on);

    // The reference: every side read whole, each column evaluated over the composite row.
    auto whole = joinWholeReads(*cat, js, {}, nullptr);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message();
    std::vector<std::vector<Value>> vals;
    std::vector<std::string> wantRows;
    std::vector<ast::ExprPtr> parsed;
    for (const char* e : exprs) parsed.push_back(*parser::ParseExpr(e));
    const JoinEnd wend = (*whole)([&](const RovelPtr& r) {
      wantRows.push_back(joinRowText(*r));
      std::vector<Value> row;
      for (const auto& e : parsed) row.push_back(r->EvaluateExpr(e));
      vals.push_back(std::move(row));
      return true;
    });
    ASSERT_FALSE(wend.Err) << c.name << ": " << wend.Err->message();
    if (c.probeCons.empty() && c.heldCons.empty()) {
      EXPECT_FALSE(vals.empty()) << c.name;
    }

    // The joined rows, read narrowed.
    auto narrow = Join(*cat, js, {}, nullptr);
    ASSERT_TRUE(narrow) << c.name << ": " << narrow.error().message();
    std::vector<std::string> gotRows;
    const JoinEnd nend = (*narrow)([&](const RovelPtr& r) {
      gotRows.push_back(joinRowText(*r));
      return true;
    });
    ASSERT_FALSE(nend.Err) << c.name << ": " << nend.Err->message();
    std::sort(wantRows.begin(), wantRows.end());
    std::sort(gotRows.begin(), gotRows.end());
    EXPECT_EQ(gotRows, wantRows) << c.name;

    for (const bool grouped : {true, false}) {
      JoinAggSpec s;
      s.Join = js;
      if (grouped) s.GroupCols = {gc("h.G")};
      s.Aggs = aggs;
      JoinStats st;
      auto got = JoinAggregate(*cat, {}, &st, nullptr, s);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(st.Rows, static_cast<int64_t>(vals.size())) << c.name;

      collections::aggLayout layout{
          {ag(AggCount, "*"), ag(AggSum, "c"), ag(AggSum, "w"), ag(AggCount, "t"), ag(AggMax, "w")},
          grouped ? std::vector<int64_t>{0} : std::vector<int64_t>{},
          {-1, 1, 2, 3, 2},
          {-1, -1, -1, -1, -1}};
      auto want = collections::aggregateValues(
          [&](const collections::AggRowConsumer& consume) {
            for (const auto& r : vals)
              if (!consume(r)) return;
          },
          {"g", "c", "w", "t"}, grouped ? std::vector<GroupCol>{gc("g")} : std::vector<GroupCol>{}, nullptr, 1000,
          layout);
      ASSERT_TRUE(want) << c.name << ": " << want.error().message();
      EXPECT_EQ(sortedAggTexts(*got), sortedAggTexts(*want)) << c.name << (grouped ? ", grouped" : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, JoinProbeTest, ::testing::Values(3u, 17u, 101u));

}  // namespace
}  // namespace rovel::db
