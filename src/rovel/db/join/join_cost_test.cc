/*
 * Checks the estimates on small tables whose expected figures follow from their record counts, and
 * the text helpers without a catalog. Each fixture test fills its tables first and then asks for
 * estimates; where an index matters, it is added midway so that the same table is seen before and
 * after.
 */
#include "rovel/db/join/join_cost.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_planners.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

using JoinCost = JoinCatalog;

// The pattern is known only at run time, hence fmt::runtime. It may use {0} more than once: "[k =
// {0}; g = {0} % 5]" with i = 7 gives "[k = 7; g = 7 % 5]".
std::vector<std::string> numbered(int n, const std::string& fmtText) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(fmt::format(fmt::runtime(fmtText), i));
  return out;
}

TEST_F(JoinCost, SideReadSizes) {
  table("t", numbered(50, "[k = {0}; g = {0} % 5]"));
  EXPECT_EQ(joinSideStats(*cat, "t", "").records, 50);
  EXPECT_TRUE(joinSideStats(*cat, "t", "").ok);
  EXPECT_FALSE(joinSideStats(*cat, "nope", "").ok);
  // Blank constraints read the whole live count.
  for (const std::string c : {"", "   ", "\t\n"}) {
    auto r = sideReadSize(*cat, side("t", "a", c));
    EXPECT_TRUE(r.ok) << '"' << c << '"';
    EXPECT_EQ(r.records, 50);
  }
  // A constrained read never counts more than the table holds.
  auto c = constrainedRows(*cat, 50, side("t", "a", "g == 1"));
  // Checked along with the count because a failed plan reports 0 records, which would pass the
  // upper bound by itself.
  EXPECT_EQ(c.why, "");
  EXPECT_LE(c.records, 50);
  // The cap is the count passed in, not the table's own 50. "true" is not blank, so this goes
  // through the plan.
  EXPECT_EQ(constrainedRows(*cat, 3, side("t", "a", "true")).records, 3);

  // The doubled operator does not parse, so planning fails. The message starts with the alias a,
  // not the table name t.
  auto bad = sideRows(*cat, 50, side("t", "a", "g == = 1"));
  EXPECT_EQ(bad.why.rfind("a's own constraint could not be planned (", 0), 0u) << bad.why;
  EXPECT_NE(bad.why.find("), so the scan a membership constraint would replace cannot be priced"),
            std::string::npos);
  EXPECT_FALSE(sideReadSize(*cat, side("t", "a", "g == = 1")).ok);

  QueryExplain ex;
  auto missing = explainSide(*cat, side("v", "x"), ex);
  // A status converts to false on error, and only then may error() be read.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no table named \"v\"");
  EXPECT_FALSE(sideReadSize(*cat, side("v", "x")).ok);
  EXPECT_FALSE(sideAdWidth(*cat, side("v", "x")).ok);
}

TEST_F(JoinCost, IndexFacts) {
  table("t", numbered(20, "[k = {0}; Owner = \"o{0}\"]"));
  auto [db, ok] = cat->Table("t");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(joinSideStats(*cat, "t", "Owner").indexed);
  // Added after the records are in, so the checks below also show that existing records do not
  // delay the index.
  db->AddIndex({"Owner"}, {});
  auto f = joinSideStats(*cat, "t", "owner");  // case ignored
  EXPECT_TRUE(f.indexed);
  EXPECT_TRUE(f.probeable);  // a mutable table's index answers at once
  EXPECT_FALSE(joinSideStats(*cat, "t", "").indexed);

  ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"Owner"};
  auto a = cat->CreateArchiveTable("arc", cfg);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Append(parseRec("[Owner = \"alice\"]")));
  auto af = joinSideStats(*cat, "arc", "Owner");
  EXPECT_TRUE(af.ok);
  EXPECT_TRUE(af.indexed);
  EXPECT_FALSE(af.probeable);  // nothing sealed yet, so no postings
}

// On the right, scoped names, an operation, a call and a text that does not parse are left out,
// while the second Owner is kept. The left halves are all plain names, so all eight survive: a bad
// right half does not discard its pair.
TEST(JoinCostFn, EquiHashAttrs) {
  std::vector<JoinEqui> eq = {{"a", "Owner"},   {"b", "MY.Owner"}, {"c", "TARGET.x"}, {"d", "x + 1"},
                              {"e", "size(x)"}, {"f", "x == = "},  {"g", "Machine"}, {"h", "Owner"}};
  EXPECT_EQ(equiHashAttrs(eq, false), (std::vector<std::string>{"Owner", "Machine", "Owner"}));
  EXPECT_EQ(equiHashAttrs(eq, true), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

// The last case shows why both halves are wrapped: && binds tighter than ||, so a bare disjunction
// would let its second branch escape the own constraint.
TEST(JoinCostFn, AndConstraints) {
  struct {
    std::string own, extra, want;
  } cases[] = {
      {"", "x == 1", "x == 1"},
      {"  ", "x == 1 || x == 2", "x == 1 || x == 2"},
      {"Owner == \"bob\"", " ", "Owner == \"bob\""},
      {"Owner == \"bob\"", "(a == 1 && b == 2) || (a == 3 && b == 4)",
       "(Owner == \"bob\") && ((a == 1 && b == 2) || (a == 3 && b == 4))"},
  };
  for (const auto& c : cases) EXPECT_EQ(andConstraints(c.own, c.extra), c.want) << c.own << " / " << c.extra;
}

TEST_F(JoinCost, Widths) {
  table("empty", {});
  EXPECT_FALSE(sideAdWidth(*cat, side("empty", "e")).ok);
  std::string ten = "[a0=0;a1=1;a2=2;a3=3;a4=4;a5=5;a6=6;a7=7;a8=8;a9=9]";
  std::string eleven = "[a0=0;a1=1;a2=2;a3=3;a4=4;a5=5;a6=6;a7=7;a8=8;a9=9;a10=10]";
  table("w", {ten, eleven, eleven});
  // No record has a0 equal to 99, so applying the constraint would leave an empty sample and a
  // result that is not ok.
  auto w = sideAdWidth(*cat, side("w", "w", "a0 == 99"));  // the sample ignores the side's constraint
  EXPECT_TRUE(w.ok);
  // The widths add up to 10 + 11 + 11 = 32 over 3 records, and 10.67 rounds up to 11.
  EXPECT_EQ(w.width, 11);
}

TEST_F(JoinCost, OrientationCosts) {
  table("s", numbered(3000, "[k = {0}]"));
  table("h", numbered(2000, "[k = {0}; Owner = \"o{0}\"]"));
  JoinLimits lim{2000, 1 << 28, 1000000, 1000000};
  auto plain = orientationCost(*cat, {{"k", "k"}}, false, true, side("s", "s"), side("h", "h"), lim);
  ASSERT_TRUE(plain.ok);
  // Probing is on, but k has no index, so both sides are priced whole: 3000 + 2000.
  EXPECT_EQ(plain.cost, 5000);
  EXPECT_EQ(plain.hashedRecords, 2000);
  EXPECT_TRUE(plain.fits);  // exactly MaxHashRows
  lim.MaxHashRows = 1999;
  EXPECT_FALSE(orientationCost(*cat, {{"k", "k"}}, false, true, side("s", "s"), side("h", "h"), lim).fits);

  cat->Table("h").first->AddIndex({"Owner"}, {});
  // Taken from the table because the expected cost depends on it: one segment gives 1024 lookups,
  // while two or more reach past 2000 and leave the whole read as the price.
  const int64_t segs = joinSideStats(*cat, "h", "Owner").segments;
  auto probed = orientationCost(*cat, {{"k", "Owner"}}, false, true, side("s", "s"), side("h", "h"), lim);
  EXPECT_EQ(probed.cost, 3000 + std::min<int64_t>(2000, segs * 1 * 1024));
  // Probes off, or a hashed half with a scope prefix: the whole side is priced.
  EXPECT_EQ(orientationCost(*cat, {{"k", "Owner"}}, false, false, side("s", "s"), side("h", "h"), lim).cost, 5000);
  EXPECT_EQ(orientationCost(*cat, {{"k", "MY.Owner"}}, false, true, side("s", "s"), side("h", "h"), lim).cost,
            5000);
  EXPECT_FALSE(orientationCost(*cat, {{"k", "k"}}, false, true, side("nope", "s"), side("h", "h"), lim).ok);
}

// Covers the refusals: two candidate attributes, side 2 when the sides are numbered 0 and 1, and
// an attribute that no record carries.
TEST_F(JoinCost, PairEstimate) {
  table("t", numbered(100, "[k = {0}; g = {0} % 4]"));
  std::vector<JoinSide> sides = {side("t", "a"), side("t", "b")};
  EXPECT_FALSE(probePairEstimate(*cat, sides, 1, {"g", "k"}, 10).ok);
  EXPECT_FALSE(probePairEstimate(*cat, sides, 2, {"g"}, 10).ok);
  EXPECT_FALSE(probePairEstimate(*cat, sides, 1, {"nothere"}, 10).ok);
}

}  // namespace
}  // namespace rovel::db
