/*
 * Checks key conversion, range merging, equality folding, spans, the planned-probe lookup and
 * composite tuple keys on small hand-built probes. num and str build numeric and categorical
 * probes from an attribute id, an op and values; hiOp and hiVal are set by hand where a test needs
 * a two-sided range without going through mergeRange.
 */
#include "rovel/collections/index/ranges.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "rovel/collections/index/composite.h"
#include "rovel/collections/index/index_test_util.h"
#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {
namespace {

const auto num = &testing::numP;
const auto str = &testing::catP;

TEST(UsableProbeTest, KeyConversions) {
  EXPECT_EQ(catFold(NewStringValue("Foo")), "foo");
  EXPECT_EQ(catExact(NewStringValue("Foo")), "Foo");
  EXPECT_EQ(catFold(NewBoolValue(true)), "true");
  EXPECT_EQ(catExact(NewBoolValue(true)), "true");
  EXPECT_FALSE(catFold(NewIntValue(7)));
  EXPECT_FALSE(catExact(NewRealValue(1.5)));
  EXPECT_EQ(numericFloat(NewBoolValue(true)), 1.0);
  EXPECT_EQ(numericFloat(NewIntValue(3)), 3.0);
  EXPECT_FALSE(numericFloat(NewStringValue("3")));

  struct tc {
    std::string op;
    Value v;
    std::string want;
    bool inexact, usable;
  };
  // 2^53 + 1 is the first positive integer a double cannot hold; it rounds to 2^53. x<big admits
  // 2^53, whose key equals the rounded bound, so the op is relaxed to <= and marked inexact. big -
  // 2 is held exactly and keeps <.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  for (const tc& c : std::vector<tc>{
           {"<", NewIntValue(big), "<=", true, true},
           {"<", NewIntValue(big - 2), "<", false, true},
           {">", NewIntValue(-big), ">=", true, true},
           {"!=", NewIntValue(-(std::int64_t{1} << 53)), "!=", false, false},
           {"!<=", NewIntValue(big), "!<", true, true},
           {"!>=", NewIntValue(big), "!>", true, true},
           {"==", NewIntValue(big), "==", true, true},
           {"==", NewRealValue(1e300), "==", false, true},
       }) {
    auto r = floatKeyOp(c.op, {c.v});
    EXPECT_EQ(r.usable, c.usable) << c.op;
    if (!c.usable) continue;
    EXPECT_EQ(r.op, c.want) << c.op;
    EXPECT_EQ(r.inexact, c.inexact) << c.op;
  }
}

TEST(RangesTest, Coalescing) {
  struct tc {
    std::string name;
    std::vector<usableProbe> in;
    std::string op;
    double lo;
    std::string hiOp;
    double hi;
    bool contradictory;
  };
  // Bounds that meet at 5 leave the value 5 only if both include it, so >=5 with <=5 is
  // satisfiable and >5 with <=5 is not. Rows with an empty hiOp expect hiVal 0.
  const std::vector<tc> cases = {
      {"x>5 x<3", {num(1, ">", {5}), num(1, "<", {3})}, ">", 5, "<", 3, true},
      {"x>=5 x<=5", {num(1, ">=", {5}), num(1, "<=", {5})}, ">=", 5, "<=", 5, false},
      {"x>5 x<=5", {num(1, ">", {5}), num(1, "<=", {5})}, ">", 5, "<=", 5, true},
      {"x>1 x>3 x<10", {num(1, ">", {1}), num(1, ">", {3}), num(1, "<", {10})}, ">", 3, "<", 10, false},
      {"x>=3 x>3", {num(1, ">=", {3}), num(1, ">", {3})}, ">", 3, "", 0, false},
      {"x>3 x>=3", {num(1, ">", {3}), num(1, ">=", {3})}, ">", 3, "", 0, false},
      {"x<=5 x<5", {num(1, "<=", {5}), num(1, "<", {5})}, "<", 5, "", 0, false},
  };
  for (const auto& c : cases) {
    auto out = coalesceRanges(c.in);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].op, c.op) << c.name;
    EXPECT_EQ(out[0].fvals, std::vector<double>{c.lo}) << c.name;
    EXPECT_EQ(out[0].hiOp, c.hiOp) << c.name;
    EXPECT_EQ(out[0].hiVal, c.hi) << c.name;
    EXPECT_EQ(unsatisfiable(out), c.contradictory) << c.name;
  }
  // Unchanged: one bound, or bounds on different attributes; categorical
  // probes keep their places.
  auto one = coalesceRanges({num(1, "<", {5}), num(2, ">", {2})});
  EXPECT_EQ(one.size(), 2u);
  auto mixed = coalesceRanges({str(9, "==", {"a"}), num(1, ">", {1}), str(9, "==", {"b"}),
                               num(1, "<", {4})});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_TRUE(mixed[0].cat);
  EXPECT_EQ(mixed[1].hiOp, "<");
  EXPECT_TRUE(mixed[2].cat);
  // NaN never replaces a bound already held.
  auto nan = coalesceRanges({num(1, ">", {1}), num(1, ">", {std::nan("")})});
  EXPECT_EQ(nan[0].fvals[0], 1);
}

TEST(RangesTest, FoldEqualities) {
  auto a = foldEqualities({num(1, "==", {3}), num(1, "==", {4})});
  ASSERT_EQ(a.size(), 1u);
  // {3} and {4} share no value; the one remaining probe keeps its place to carry unsat.
  EXPECT_TRUE(a[0].fvals.empty());
  EXPECT_TRUE(a[0].unsat);
  auto b = foldEqualities({num(1, "in", {1, 2, 3}), num(1, "==", {2})});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].op, "in");
  EXPECT_EQ(b[0].fvals, std::vector<double>{2});
  auto c = foldEqualities({num(1, "==", {7}), num(1, "<", {5})});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].op, "==");
  EXPECT_TRUE(c[0].unsat);
  // Both are equalities on attribute 1, but folding covers numeric probes alone, so even
  // contradictory categorical ones stay as two.
  auto d = foldEqualities({str(1, "==", {"a"}), str(1, "==", {"b"})});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_FALSE(d[0].unsat || d[1].unsat);
  EXPECT_FALSE(hasFoldableEqualities({num(1, "<", {1}), num(1, ">", {0})}));
  EXPECT_TRUE(hasFoldableEqualities({num(1, "<", {1}), num(1, "==", {0})}));
}

TEST(RangesTest, GroupsAndSpans) {
  std::vector<std::vector<usableProbe>> groups = {{num(1, "==", {1})}, {num(1, ">", {5}), num(1, "<", {3})}};
  // Apart, x>5 and x<3 can each be met; only the merged probe shows that no value meets both, so
  // the group must be coalesced first.
  groups[1] = coalesceRanges(groups[1]);
  EXPECT_FALSE(unsatisfiableGroups(groups));
  EXPECT_TRUE(anyUnsatisfiableGroup(groups));
  EXPECT_FALSE(unsatisfiableGroups({}));
  EXPECT_FALSE(unsatisfiableGroups({{}}));

  const std::vector<double> keys = {1, 2, 3, 4};
  auto p = num(1, ">", {1});
  p.hiOp = "<=";
  p.hiVal = 3;
  EXPECT_EQ(rangeSpanSorted(keys, p), (std::pair<std::size_t, std::size_t>{1, 3}));
  auto empty = num(1, ">", {3});
  empty.hiOp = "<";
  empty.hiVal = 2;
  auto span = rangeSpanSorted(keys, empty);
  EXPECT_EQ(span.first, span.second);
  EXPECT_EQ(rangeSpanSorted(keys, num(1, "<=", {std::nan("")})).second, 0u);
  EXPECT_TRUE(rangeAdmits(2, p));
  EXPECT_FALSE(rangeAdmits(1, p));
  EXPECT_FALSE(rangeAdmits(1, num(1, "<", {})));
}

TEST(RangesTest, ApplyMerge) {
  absl::flat_hash_map<std::uint32_t, usableProbe> planned;
  auto merged = num(1, ">", {1});
  merged.hiOp = "<";
  merged.hiVal = 5;
  planned[1] = merged;
  bool coalesced = false;
  auto same = applyMerge(&planned, &coalesced, merged);
  EXPECT_FALSE(coalesced);
  EXPECT_EQ(same.hiOp, "<");
  // Same lower bound, but the planned probe also has an upper one, which counts as a difference.
  auto got = applyMerge(&planned, &coalesced, num(1, ">", {1}));
  EXPECT_TRUE(coalesced);
  EXPECT_EQ(got.hiVal, 5);
  // applyMerge does not clear the flag, so the test must.
  coalesced = false;
  // Attribute 1 is planned, yet a categorical probe is returned before the map is searched.
  applyMerge(&planned, &coalesced, str(1, "==", {"a"}));
  applyMerge(nullptr, &coalesced, num(1, ">", {1}));
  EXPECT_FALSE(coalesced);
}

TEST(CompositeProbeTest, TupleKeys) {
  compositeSpec ab;
  ab.ids = {1, 2};
  ab.cats = {true, false};
  // "in" with one value qualifies; with two it does not.
  auto k = compositeTupleKey({num(2, "in", {0}), str(1, "==", {"x"})}, ab);
  ASSERT_TRUE(k);
  // One entry per component in the order of ab.ids, each the place of the probe that serves it:
  // attribute 1 by probe 1, attribute 2 by probe 0.
  EXPECT_EQ(k->used, (std::vector<std::size_t>{1, 0}));
  // The s, four length bytes and x make 6 bytes; the f and an 8-byte double make 9. The explicit
  // 15 is needed because the literal holds zero bytes, where a plain conversion would stop.
  EXPECT_EQ(k->key, std::string("s\x01\0\0\0x" "f\0\0\0\0\0\0\0\0", 15));
  auto neg = compositeTupleKey({str(1, "==", {"x"}), num(2, "==", {-0.0})}, ab);
  ASSERT_TRUE(neg);
  // -0.0 differs from 0.0 in its sign bit, so equal keys show that both zeros are encoded alike.
  EXPECT_EQ(neg->key, k->key);
  EXPECT_FALSE(compositeTupleKey({str(1, "==", {"x"}), num(2, "in", {1, 2})}, ab));
  EXPECT_FALSE(compositeTupleKey({str(1, "==", {"x"})}, ab));
  // A value probe does not serve a categorical component.
  EXPECT_FALSE(compositeTupleKey({num(1, "==", {1}), num(2, "==", {1})}, ab));
  auto unsat = num(2, "==", {1});
  unsat.unsat = true;
  EXPECT_FALSE(compositeEqProbe(unsat));
  auto one = compositeTupleKey({str(1, "==", {"x"}), num(2, "==", {1.5})}, ab);
  // Skips the 6 bytes of the first component; 1.5 is 0x3ff8000000000000, stored high byte first.
  EXPECT_EQ(one->key.substr(6), std::string("f\x3f\xf8\0\0\0\0\0\0", 9));

  compositeMatch m;
  m.used = {0, 1};
  m.excN = 3;
  EXPECT_EQ(m.count(), 3u);
  EXPECT_TRUE(m.candidates().empty());
  // A count of 3 wins against {10, 3} but not against {10, 2}, so a tie with the smaller number is
  // enough.
  EXPECT_TRUE(compositeWins({10, 3}, m));
  EXPECT_FALSE(compositeWins({10, 2}, m));
  m.certainWin = true;
  EXPECT_TRUE(compositeWins({0, 0}, m));
}

}  // namespace
}  // namespace rovel::collections
