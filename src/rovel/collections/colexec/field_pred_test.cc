// Numeric comparisons, their integer lowering, and the narrowing of a
// block's rows from its slots, checked against the value of each row read
// from its record: on every width and signedness, hot and cold columns,
// escaped cells of every kind, with the wide kernels and the scalar path.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "rovel/collections/colexec/field_pred.h"
#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/vm/simd_compare.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// The NaN rows pin down why negated operators are kept apart from their opposites: NaN !< 3 holds
// while NaN >= 3 would not.
TEST(NumCmp, OperatorTable) {
  struct Case {
    const char* op;
    double lit, x;
    bool want;
  };
  const Case cases[] = {
      {"<", 3, 2, true},    {"<", 3, NAN, false},  {"<=", 3, 3, true},   {">", 3, 3, false},
      {">=", 3, 3, true},   {"==", 3, 3, true},    {"==", NAN, NAN, false}, {"!=", NAN, 3, true},
      {"!=", 3, NAN, true}, {"!<", 3, NAN, true},  {"!<", 3, 2, false},  {"!<=", 3, 4, true},
      {"!>", 3, 4, false},  {"!>=", 3, 2, true},   {">", 3, NAN, false},
  };
  for (const Case& c : cases) {
    auto f = numCmp(c.op, c.lit);
    ASSERT_TRUE(f) << c.op;
    EXPECT_EQ((*f)(c.x), c.want) << c.x << " " << c.op << " " << c.lit;
  }
  // Operators that are not plain numeric comparisons must be refused, not mapped to a near match.
  for (const char* op : {"in", "=?=", "is", "=!=", ""}) EXPECT_FALSE(numCmp(op, 1)) << op;
}

// Covers the three outcomes of lowering: a fractional literal moved to its floor, a negated
// operator turned into its opposite, and a refusal. Both limits, 2^62 and -2^62, are themselves
// refused, while 2^61 passes.
TEST(LowerIntTests, Cases) {
  const double big = std::ldexp(1.0, 62);
  struct Case {
    const char* op;
    double v;
    std::optional<intTest> want;
  };
  const Case cases[] = {
      {"==", 3.5, std::nullopt},          {"!=", 3.5, std::nullopt},       {"<", 3.5, intTest{"<=", 3}},
      {">", 3.5, intTest{">", 3}},        {"<=", -3.5, intTest{"<=", -4}}, {">=", 3.5, intTest{">", 3}},
      {"!<", 7, intTest{">=", 7}},        {"!>", 7, intTest{"<=", 7}},     {"!<=", 7, intTest{">", 7}},
      {"!>=", 7, intTest{"<", 7}},        {"<", NAN, std::nullopt},        {"<", big, std::nullopt},
      {"<", -big, std::nullopt},          {"<", big / 2, intTest{"<", std::int64_t{1} << 61}},
      {"==", -2, intTest{"==", -2}},
  };
  for (const Case& c : cases) {
    auto got = lowerIntTests({zoneTest{c.op, {c.v}}});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.op << " " << c.v;
    if (got) {
      EXPECT_EQ(got->at(0), *c.want) << c.op << " " << c.v;
    }
  }
  // All or nothing.
  EXPECT_FALSE(lowerIntTests({zoneTest{">", {1}}, zoneTest{"==", {2.5}}}));
}

// 70 rows are used so that the set spans one full word and a partial one of 6 bits.
TEST(CandSet, BitsAndCounts) {
  candSet c;
  c.setAll(70);
  EXPECT_EQ(c.live, 70);
  EXPECT_EQ(c.w[1], (std::uint64_t{1} << 6) - 1);
  c.clear(3);
  // Neither the repeated clear nor the one past the end may change live, so 70 drops only to 69.
  c.clear(3);
  c.clear(200);
  EXPECT_EQ(c.live, 69);
  EXPECT_FALSE(c.test(3));
  c.andPlane({~std::uint64_t{0}, 1});
  // Word 0 keeps 63 rows, since row 3 is gone, and word 1 keeps only row 64.
  EXPECT_EQ(c.live, 64 - 1 + 1);
  c.reset(5);  // storage reused, cleared
  EXPECT_EQ(c.live, 0);
  EXPECT_EQ(c.w[0], 0u);
}

// A row's value of one field as the record says, for the reference answer:
// nullopt for absent or non-numeric.
std::optional<double> RefValue(const std::string& node) {
  if (node.empty()) return std::nullopt;
  auto v = nodeColVal(node);
  if (!v) return std::nullopt;
  return v->f;
}

// One column shape to test: uns marks unsigned storage, and hot chooses between a hot slot and a
// cold one.
struct Layout {
  const char* name;
  std::uint8_t kind;
  int width;
  bool uns;
  bool hot;
};

// For each layout, builds a block of 700 mixed rows, then runs 60 random predicates and compares
// the surviving rows with answers worked out from the source nodes. Each predicate runs with the
// wide kernels allowed and with them off, and once more through narrowByScan.
TEST(Narrowing, EqualsRecordValuesOnEveryLayout) {
  const Layout layouts[] = {
      {"int1u", kFieldInt, 1, true, true},   {"int1s", kFieldInt, 1, false, false}, {"int2u", kFieldInt, 2, true, false},
      {"int2s", kFieldInt, 2, false, true},  {"int4s", kFieldInt, 4, false, true},  {"int4u", kFieldInt, 4, true, false},
      {"int6s", kFieldInt, 6, false, true},  {"int8s", kFieldInt, 8, false, false}, {"real", kFieldReal, 8, false, true},
  };
  const char* ops[] = {"<", "<=", ">", ">=", "==", "!=", "!<", "!<=", "!>", "!>="};
  // A fixed seed makes a failure repeat with the same rows and predicates.
  std::mt19937_64 rng(77);
  for (const Layout& l : layouts) {
    auto s = std::make_shared<const adSchema>(layoutStoredSchema({F(1, l.kind, l.width, l.uns), F(2, kFieldInt, 8)}));
    const int n = 700;
    std::vector<std::string> nodes(n);
    std::vector<std::string> rows;
    // One past the largest value of the width: 256 for int1u, 128 for int1s. Eight-byte columns
    // take a fixed figure, as the shift would not fit in an int64.
    const std::int64_t span = l.width >= 8 ? 1'000'000 : std::int64_t{1} << (8 * l.width - (l.uns ? 0 : 1));
    for (int r = 0; r < n; r++) {
      // Cases 0 to 5 each take about one row in twenty and supply the odd cells; the rest are
      // ordinary values for the column.
      const int what = static_cast<int>(rng() % 20);
      std::string node;
      if (what == 0) {
        node = NBool(rng() % 2);
      } else if (what == 1) {
        node = NStr("5");
      } else if (what == 2) {
        node = "";  // absent
      } else if (what == 3) {
        node = NReal(std::nan(""));
      } else if (what == 4) {
        // For int1u this gives 255, 511 or 767, so the largest value that fits is tried as well as
        // ones that do not.
        node = NInt(static_cast<std::int64_t>(rng() % 3) * span + span - 1);  // past the width
      } else if (what == 5) {
        // Values from 0 down to -299, which an unsigned column cannot hold when negative and a
        // signed one-byte column cannot hold below -128.
        node = NInt(-static_cast<std::int64_t>(rng() % 300));
      } else if (l.kind == kFieldReal) {
        // Steps of an eighth from -50 to 199.875 are exact in binary, so equality with a literal
        // can really occur. Case 6 puts integers into the real column.
        node = what == 6 ? NInt(static_cast<std::int64_t>(rng() % 100)) : NReal(static_cast<double>(rng() % 2000) / 8 - 50);
      } else {
        const std::int64_t lo = l.uns ? 0 : -span;
        // The remainder by 300 applies before lo is added, so signed columns get values starting
        // at their minimum and unsigned ones start at 0.
        node = NInt(lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span - lo)) % 300);
      }
      nodes[r] = node;
      attrs a;
      // An absent value is left out of the record altogether, so the column has to tell absence
      // from a stored number.
      if (!node.empty()) a.emplace_back(1, node);
      a.emplace_back(2, NInt(r));
      std::string row;
      ASSERT_TRUE(encodeExceptLocal(*s, Rec(a), nullptr, nullptr, row));
      rows.push_back(row);
    }
    const std::vector<int> hot = l.hot ? std::vector<int>{0} : std::vector<int>{};
    blockRef b = encodeColumnarBlock(s, rows, resolveColLayout(*s, hot), nullptr, IdentityCodec());
    ASSERT_TRUE(b) << l.name;
    for (int t = 0; t < 60; t++) {
      fieldPred p;
      p.fieldID = 1;
      // One or two comparisons, so that the ANDing of a second plane is exercised too.
      const int k = 1 + static_cast<int>(rng() % 2);
      for (int j = 0; j < k; j++) {
        const char* op = ops[rng() % std::size(ops)];
        // Literals run from -150 to 349, overlapping the small stored values so that predicates
        // split the rows.
        double lit = static_cast<double>(static_cast<std::int64_t>(rng() % 500) - 150);
        // A half under == or != has no integer form, which sends that predicate down the
        // row-by-row path instead of the planes.
        if (rng() % 4 == 0) lit += 0.5;
        p.cmps.push_back(*numCmp(op, lit));
        p.tests.push_back(zoneTest{op, {lit}});
      }
      auto li = lowerIntTests(p.tests);
      // Set as lowering reports it, because narrowByField uses ints only when intOK is true.
      p.intOK = li.has_value();
      if (li) p.ints = *li;
      std::vector<bool> want(n);
      for (int r = 0; r < n; r++) {
        auto v = RefValue(nodes[r]);
        // Every third row is hidden, so a row that satisfies the predicate must still stay out if
        // it was not a candidate.
        want[r] = v && p.eval(*v) && r % 3 != 0;
      }
      for (bool simd : {true, false}) {
        candSet c;
        predScratch sc;
        sc.simd = simd;
        // The scratch is new in each pass and must be sized before narrowing writes into it.
        sc.size(n);
        // A cell the row lacks is told by its record.
        sc.fallback = [&nodes](int r, std::uint32_t, std::string_view) -> std::pair<colVal, int> {
          const std::string& node = nodes[static_cast<std::size_t>(r)];
          if (node.empty()) return {colVal{}, kCellAbsent};
          if (auto v = nodeColVal(node)) return {*v, kCellNum};
          return {colVal{}, kCellNotNum};
        };
        c.setAll(n);
        for (int r = 0; r < n; r += 3) c.clear(r);  // rows not visible
        ASSERT_TRUE(narrowByField(*b, 0, nullptr, c, sc, p)) << l.name;
        std::int64_t live = 0;
        for (int r = 0; r < n; r++) {
          EXPECT_EQ(c.test(r), want[r]) << l.name << " row " << r << " simd " << simd << " " << p.tests[0].op << " "
                                        << p.tests[0].vals[0];
          live += want[r];
        }
        // Checked apart from the bits, since live is kept as a separate count and could drift from
        // them.
        EXPECT_EQ(c.live, live) << l.name;
        // The record-value path and the column scan agree with the planes.
        candSet c2;
        c2.setAll(n);
        // The first set is already narrowed, so the scan needs its own with the same rows hidden.
        for (int r = 0; r < n; r += 3) c2.clear(r);
        ASSERT_TRUE(narrowByScan(*b, 0, nullptr, c2, p, sc.fallback));
        EXPECT_EQ(c2.live, live) << l.name;
      }
    }
  }
}

// A list is not a literal, so its cell can be judged neither true nor false and the call must
// report failure rather than drop the row.
TEST(Narrowing, ExpressionInAnEscapedCellFails) {
  auto s = std::make_shared<const adSchema>(layoutStoredSchema({F(1, kFieldInt, 2)}));
  std::vector<std::string> rows;
  for (const std::string& node : {NInt(1), NList({NInt(1)}), NInt(5)}) {
    std::string row;
    ASSERT_TRUE(encodeExceptLocal(*s, Rec({{1, node}}), nullptr, nullptr, row));
    rows.push_back(row);
  }
  blockRef b = encodeColumnarBlock(s, rows, resolveColLayout(*s, {0}), nullptr, IdentityCodec());
  fieldPred p;
  p.fieldID = 1;
  p.cmps.push_back(*numCmp(">", 0));
  p.tests.push_back(zoneTest{">", {0}});
  p.ints = *lowerIntTests(p.tests);
  // With integer tests valid on a 2-byte column, the plane is compared first and the escaped row
  // is then corrected in it.
  p.intOK = true;
  candSet c;
  predScratch sc;
  sc.size(3);
  c.setAll(3);
  // No fallback is set, so the undecided cell stays undecided.
  EXPECT_FALSE(narrowByField(*b, 0, nullptr, c, sc, p));
  // Not a candidate: the escaped row is never read.
  c.setAll(3);
  c.clear(1);
  ASSERT_TRUE(narrowByField(*b, 0, nullptr, c, sc, p));
  // Rows 0 and 2 hold 1 and 5, both above 0.
  EXPECT_EQ(c.live, 2);
}

// Checks the pair of match and ok on whole records. Only the list gives ok false; an absent
// attribute, a string and a boolean are decided failures.
TEST(WirePredsMatch, Cases) {
  fieldPred p;
  p.fieldID = 1;
  // With a bound of 2, a string "9" would pass if it were read as a number, so its failure shows
  // that strings are not converted.
  p.cmps.push_back(*numCmp(">=", 2));
  struct Case {
    const char* name;
    attrs rec;
    bool match, ok;
  };
  const Case cases[] = {
      {"absent", {{2, NInt(5)}}, false, true},       {"string", {{1, NStr("9")}}, false, true},
      {"boolean true is 1", {{1, NBool(true)}}, false, true}, {"match", {{1, NReal(2.0)}}, true, true},
      {"expression", {{1, NList({NInt(3)})}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wirePredsMatch(Rec(c.rec), {p}), std::make_pair(c.match, c.ok)) << c.name;
  }
}

}  // namespace
}  // namespace rovel::collections
