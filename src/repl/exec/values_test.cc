/*
 * Checks the value, ordering and rendering functions of the SQL executor against small records and
 * statements written as text. The helpers turn that text into records and statements, the function
 * under test runs on them, and results are mostly compared as display text, with types checked
 * separately where two kinds show the same text. The two comparators go through a shared
 * exhaustive order check before single pairs are pinned down, since the sorts rely on them. The
 * sorting tests reuse one vector or result across calls, so a later expectation starts from the
 * order the earlier sort left. No state is shared between tests.
 */
#include "repl/exec/values.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repl/parse/sql.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using rovel::Value;
using rovel::ValueType;

// A text that does not parse marks the test failed but still yields an empty record, so callers
// can dereference the result without a check. The streamed r.error() is evaluated only when the
// expectation fails, that is, when there is an error to read.
rovel::RovelPtr rec(std::string_view text) {
  auto r = rovel::Parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return r ? *r : rovel::Rovel::New();
}

// Like rec, falls back to a default Statement after a failed parse, so that `*parse(...)` in the
// tests never dereferences null.
std::unique_ptr<Statement> parse(std::string_view sql) {
  auto s = Parse(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().message();
  return s ? std::move(*s) : std::make_unique<Statement>();
}

// Sets the column name and direction and leaves Expr and Agg at their defaults, which makes the
// term a plain column. Tests that need a computed or aggregate term fill those fields by hand.
OrderTerm colTerm(std::string col, bool desc = false) {
  OrderTerm t;
  t.Item.Col = std::move(col);
  t.Desc = desc;
  return t;
}

// Reads one attribute from each record in vector order. With a distinct attribute such as k, the
// resulting list shows the permutation a sort produced, ties included.
std::vector<std::string> attrTexts(const std::vector<rovel::RovelPtr>& rs, std::string_view attr) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(valueDisplay(r->EvaluateAttr(attr)));
  return out;
}

TEST(IsPlainNumber, Table) {
  // The sign rule is one-sided: "-+5" passes because the minus comes first, while "+-5" below does
  // not. The exponent follows the same rule, hence "1e-+5" against "1e+-5". A digit may be missing
  // on one side of the point, but "." alone has none and fails.
  for (const char* yes : {"12", "-1.5", "+3", ".5", "5.", "1e10", "2.5E-3", "-+5", "1e-+5", "0"}) {
    EXPECT_TRUE(isPlainNumber(yes)) << yes;
  }
  for (const char* no : {"", "-", "+", "-+", "1.2.3", "1e", "e5", "0x10", "1_000", "Inf", "NaN",
                         "+-5", "1e+-5", ".", "1e5.0", " 1", "1 "}) {
    EXPECT_FALSE(isPlainNumber(no)) << no;
  }
}

TEST(CellValue, Table) {
  struct Case {
    const char* text;
    ValueType type;
    std::string shown;  // valueDisplay of the value
  };
  // Keywords match in exact case, so "True" stays a string. An integer that does not fit 64 bits
  // falls through to a real: 9223372036854775808 is one above the maximum and shows as
  // 9.223372036854776e+18. A text that no reader takes ends up as a string with its spelling
  // untouched.
  const Case cases[] = {
      {"undefined", ValueType::Undefined, "undefined"},
      {"error", ValueType::Error, "error"},
      {"true", ValueType::Boolean, "true"},
      {"false", ValueType::Boolean, "false"},
      {"True", ValueType::String, "True"},
      {"Undefined", ValueType::String, "Undefined"},
      {"2", ValueType::Integer, "2"},
      {"+5", ValueType::Integer, "5"},
      {"-9223372036854775808", ValueType::Integer, "-9223372036854775808"},
      {"9223372036854775808", ValueType::Real, "9.223372036854776e+18"},
      {"1e+06", ValueType::Real, "1e+06"},
      {"2.5", ValueType::Real, "2.5"},
      {".5", ValueType::Real, "0.5"},
      {"1_000", ValueType::String, "1_000"},
      {"NaN", ValueType::String, "NaN"},
      {"+Inf", ValueType::String, "+Inf"},
      {"0x10", ValueType::String, "0x10"},
      {"-+5", ValueType::String, "-+5"},   // plain by shape, but no reader takes it
      {"1e999", ValueType::String, "1e999"},  // beyond the range of a real
      {"", ValueType::String, ""},
  };
  // Type and text are both needed: the string "2" and the integer 2 would show the same, so the
  // text alone could not tell a number from an unread string.
  for (const auto& c : cases) {
    Value v = CellValue(c.text);
    EXPECT_EQ(v.Type(), c.type) << c.text;
    EXPECT_EQ(valueDisplay(v), c.shown) << c.text;
  }
  EXPECT_EQ(*CellValue("1e+06").RealValue(), 1e6);
  EXPECT_EQ(*CellValue("2").IntValue(), 2);
}

TEST(ValueDisplay, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string text;
  };
  // Reals show the fewest digits that read back to the same value and drop a zero fraction, so 2.0
  // shows as "2". Large and small magnitudes switch to an exponent of at least two digits: 123456
  // stays plain but 1000000 becomes 1e+06, and 0.0001 stays plain but 0.000015 becomes 1.5e-05.
  // Strings come out without quotes or escapes.
  const Case cases[] = {
      {rovel::NewUndefinedValue(), "undefined"},
      {rovel::NewErrorValue(), "error"},
      {rovel::NewBoolValue(true), "true"},
      {rovel::NewBoolValue(false), "false"},
      {rovel::NewIntValue(-42), "-42"},
      {rovel::NewIntValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {rovel::NewRealValue(2.0), "2"},
      {rovel::NewRealValue(1000000.0), "1e+06"},
      {rovel::NewRealValue(123456.0), "123456"},
      {rovel::NewRealValue(1.5e-5), "1.5e-05"},
      {rovel::NewRealValue(0.0001), "0.0001"},
      {rovel::NewRealValue(0.1), "0.1"},
      {rovel::NewRealValue(1.0 / 3), "0.3333333333333333"},
      {rovel::NewRealValue(-2.5e300), "-2.5e+300"},
      {rovel::NewRealValue(0.0), "0"},
      {rovel::NewRealValue(std::nan("")), "NaN"},
      {rovel::NewRealValue(inf), "+Inf"},
      {rovel::NewRealValue(-inf), "-Inf"},
      {rovel::NewStringValue("say \"hi\" \\ {a} && b\nc"), "say \"hi\" \\ {a} && b\nc"},
      {rovel::NewListValue({rovel::NewIntValue(1), rovel::NewStringValue("a")}),
       rovel::NewListValue({rovel::NewIntValue(1), rovel::NewStringValue("a")}).String()},
  };
  for (const auto& c : cases) EXPECT_EQ(valueDisplay(c.v), c.text);
  auto r = rec("[a = 1; b = \"x\"]");
  EXPECT_EQ(valueDisplay(rovel::NewRovelValue(r)), r->String());
}

TEST(ValueDisplay, RealsReadBackExactly) {
  // The set includes the smallest subnormal and the largest finite double. The literal
  // 9007199254740993.0 has no exact double and is already 9007199254740992 when the loop starts,
  // so that is the value that must survive the trip.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 123456.789, 9007199254740993.0, 5e-324, 1.7976931348623157e308}) {
    Value back = CellValue(valueDisplay(rovel::NewRealValue(d)));
    // Only being a number is required, not being a real: a whole real such as 2.0 shows as "2",
    // which CellValue reads as an integer.
    ASSERT_TRUE(back.IsNumber()) << d;
    EXPECT_EQ(*back.NumberValue(), d);
  }
}

// A comparator a sort may use: irreflexive, asymmetric, transitive, and with a
// transitive equivalence. Checked over every triple.
template <typename T, typename Cmp>
void expectStrictWeakOrder(const std::vector<T>& xs, Cmp cmp, auto name) {
  // The work grows with the cube of the list: 28 values give 21952 triples, so keep the lists
  // short. A failed ASSERT leaves this helper only; the calling test goes on with its remaining
  // checks.
  const size_t n = xs.size();
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(cmp(xs[i], xs[i]), 0) << name(xs[i]);
    for (size_t j = 0; j < n; ++j) {
      // Swapping the arguments must negate the result exactly. This also catches a comparator that
      // reports "less" in both directions.
      ASSERT_EQ(cmp(xs[i], xs[j]), -cmp(xs[j], xs[i])) << name(xs[i]) << " vs " << name(xs[j]);
      for (size_t k = 0; k < n; ++k) {
        const int ij = cmp(xs[i], xs[j]);
        const int jk = cmp(xs[j], xs[k]);
        const int ik = cmp(xs[i], xs[k]);
        if (ij < 0 && jk < 0) {
          ASSERT_LT(ik, 0) << name(xs[i]) << " " << name(xs[j]) << " " << name(xs[k]);
        }
        // Equality through a rounded conversion breaks here. If the integer 2^53+1 were turned
        // into a double it would equal the real 2^53, which equals the integer 2^53, yet the two
        // integers differ. A sort given such a comparator has no defined result.
        if (ij == 0 && jk == 0) {
          ASSERT_EQ(ik, 0) << name(xs[i]) << " " << name(xs[j]) << " " << name(xs[k]);
        }
      }
    }
  }
}

TEST(CompareValues, StrictWeakOrderOverMixedValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // From 2^53 upwards neighbouring integers no longer each have their own double; 2^53+1 is the
  // first without one.
  const int64_t two53 = int64_t{1} << 53;
  // The reals near the 64-bit limits are chosen for the edges of conversion: 9223372036854775808.0
  // is 2^63, one above the largest int64 and not convertible to it, and 9223372036854774784.0 is
  // the largest double below 2^63. Both zeros and NaNs of both signs are present because each pair
  // must compare equal.
  std::vector<Value> vs = {
      rovel::NewIntValue(0), rovel::NewIntValue(1), rovel::NewIntValue(-1),
      rovel::NewIntValue(two53), rovel::NewIntValue(two53 + 1), rovel::NewIntValue(two53 - 1),
      rovel::NewIntValue(std::numeric_limits<int64_t>::max()),
      rovel::NewIntValue(std::numeric_limits<int64_t>::min()),
      rovel::NewRealValue(0.0), rovel::NewRealValue(-0.0), rovel::NewRealValue(0.5),
      rovel::NewRealValue(static_cast<double>(two53)), rovel::NewRealValue(9223372036854775808.0),
      rovel::NewRealValue(-9223372036854775808.0), rovel::NewRealValue(9223372036854774784.0),
      rovel::NewRealValue(inf), rovel::NewRealValue(-inf), rovel::NewRealValue(std::nan("")),
      rovel::NewRealValue(-std::nan("")), rovel::NewRealValue(1e308),
      rovel::NewStringValue(""), rovel::NewStringValue("a"), rovel::NewStringValue("B"),
      rovel::NewStringValue("10"), rovel::NewUndefinedValue(), rovel::NewErrorValue(),
      rovel::NewBoolValue(true), rovel::NewListValue({}),
  };
  expectStrictWeakOrder(vs, compareValues, [](const Value& v) { return v.String(); });

  // The fixed places: NaN after +Inf and equal to NaN, numbers before strings.
  const Value nan = rovel::NewRealValue(std::nan(""));
  EXPECT_EQ(compareValues(rovel::NewRealValue(inf), nan), -1);
  EXPECT_EQ(compareValues(nan, rovel::NewIntValue(std::numeric_limits<int64_t>::max())), 1);
  EXPECT_EQ(compareValues(nan, rovel::NewRealValue(-std::nan(""))), 0);
  EXPECT_EQ(compareValues(nan, rovel::NewStringValue("")), -1);
  // Exact comparison of an integer beside a real.
  EXPECT_EQ(compareValues(rovel::NewIntValue(two53 + 1), rovel::NewRealValue(static_cast<double>(two53))), 1);
  // Converting the largest int64 to double rounds it up to 2^63, which would make this pair equal;
  // compared exactly, the integer is smaller by one.
  EXPECT_EQ(compareValues(rovel::NewIntValue(std::numeric_limits<int64_t>::max()),
                          rovel::NewRealValue(9223372036854775808.0)),
            -1);
  EXPECT_EQ(compareValues(rovel::NewIntValue(0), rovel::NewRealValue(-0.0)), 0);
  // Byte order puts upper case first: "B" is 0x42 and "a" is 0x61.
  EXPECT_EQ(compareValues(rovel::NewStringValue("B"), rovel::NewStringValue("a")), -1);
  EXPECT_EQ(compareValues(rovel::NewBoolValue(true), rovel::NewUndefinedValue()), 0);
}

TEST(CompareCells, StrictWeakOrderOverMixedTexts) {
  // Mixing number order with byte order pair by pair would make a cycle in this list: "9" is below
  // "10" as numbers, "10" below "1a" as bytes, and "1a" below "9" as bytes. Placing every number
  // before every other text removes it, so "1a" comes after both.
  std::vector<std::string> cells = {
      "0", "-0", "0.0", "-0.0", "+0", "1", "9", "10", "-5", "3", "9a", "1a", "10a", "abc", "ABC", "",
      "nan", "NaN", "-nan", "inf", "-Infinity", "INF", "1e999", "-1e999", "1e-400", "0x1p3", "0X10",
      "8", "8.0", "9223372036854775807", "9223372036854775808", "-9223372036854775809",
      "9007199254740993", "9007199254740992", "9007199254740992.0", "1e+06", "1000000", "nan(1)",
      "true", "undefined", " 1",
  };
  expectStrictWeakOrder(cells, [](const std::string& a, const std::string& b) { return compareCells(a, b); },
                        [](const std::string& s) { return "\"" + s + "\""; });
}

TEST(CompareCells, Table) {
  // `want` is the result for (a, b); the loop also expects its negation for (b, a), so a pair
  // needs one row.
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Cell comparison reads more spellings as numbers than CellValue does: "0x1p3" equals 8 and
  // "nan" equals "NaN", though CellValue keeps "NaN" as a string. A value too small for a real,
  // such as 1e-400, counts as zero.
  const Case cases[] = {
      {"9", "10", -1},    {"10", "9a", -1},  {"-5", "3", -1},     {"3", "-5", 1},
      {"abc", "abd", -1}, {"B", "a", -1},     {"1e+06", "1000000", 0}, {"8", "0x1p3", 0},
      {"inf", "nan", -1}, {"nan", "NaN", 0},  {"NaN", "abc", -1},   {"1e999", "abc", -1},
      {"9007199254740993", "9007199254740992.0", 1},  // exact, not through a rounded real
      {"-0", "0.0", 0},   {"+7", "7", 0},     {"1e-400", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareCells(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareCells(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Neither function converts across kinds beyond integer to real: the whole real 7.0 is not taken
// as an integer, and neither the string "7" nor a boolean is taken as a number.
TEST(IntOfNumOf, Kinds) {
  EXPECT_EQ(intOf(rovel::NewIntValue(7)), std::make_pair(int64_t{7}, true));
  EXPECT_FALSE(intOf(rovel::NewRealValue(7.0)).second);
  EXPECT_EQ(numOf(rovel::NewIntValue(7)), std::make_pair(7.0, true));
  EXPECT_EQ(numOf(rovel::NewRealValue(2.5)), std::make_pair(2.5, true));
  EXPECT_FALSE(numOf(rovel::NewStringValue("7")).second);
  EXPECT_FALSE(numOf(rovel::NewBoolValue(true)).second);
}

TEST(DedupeAds, FirstOfEachTextInOrder) {
  // Records list their attributes in one canonical order, so the written order of
  // the attributes does not make two records distinct; spelling and values do.
  std::vector<rovel::RovelPtr> in = {rec("[a = 1; b = 2]"), rec("[b = 2; a = 1]"), rec("[a = 2]"),
                                     rec("[A = 1; b = 2]"), rec("[a = 2]"), rec("[a = 1; b = \"2\"]")};
  // Inputs 1 and 4 repeat inputs 0 and 2. Input 3 stays because its attribute is spelled A, and
  // input 5 because its b is the string "2" and not the integer.
  auto out = dedupeAds(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], in[2]);
  EXPECT_EQ(out[2], in[3]);
  EXPECT_EQ(out[3], in[5]);
  EXPECT_TRUE(dedupeAds({}).empty());
}

TEST(SortAds, MixedKindsAscending) {
  std::vector<rovel::RovelPtr> rs = {rec("[k = 1; v = 10]"), rec("[k = 2; v = \"abc\"]"),
                                     rec("[k = 3; v = 2.5]"), rec("[k = 4]"), rec("[k = 5; v = true]")};
  // Ascending, 2.5 and 10 come first by value, then "abc". The missing v of record 4 evaluates to
  // undefined and ties with the boolean of record 5, so those two keep their input order.
  ASSERT_TRUE(sortAds(rs, {colTerm("v")}));
  EXPECT_THAT(attrTexts(rs, "k"), ElementsAre("3", "1", "2", "4", "5"));
  ASSERT_TRUE(sortAds(rs, {colTerm("v", true)}));
  // Descending keeps equal records (undefined, true) in their order.
  EXPECT_THAT(attrTexts(rs, "k"), ElementsAre("4", "5", "2", "1", "3"));
}

TEST(SortAds, NaNHasOnePlace) {
  std::vector<rovel::RovelPtr> rs;
  // NaN and infinity are written as real("...") calls, so these keys exist only once the attribute
  // is evaluated.
  const char* vals[] = {"real(\"NaN\")", "3", "real(\"NaN\")", "-1", "real(\"INF\")", "0.5"};
  for (size_t i = 0; i < std::size(vals); ++i) {
    rs.push_back(rec("[k = " + std::to_string(i) + "; v = " + vals[i] + "]"));
  }
  // Under the plain `<` of doubles a NaN is neither below nor above a number and would count as
  // equal to all of them, so the result would depend on the input order. Here records 0 and 2 go
  // to the end, after infinity, and keep their order.
  ASSERT_TRUE(sortAds(rs, {colTerm("v")}));
  EXPECT_THAT(attrTexts(rs, "k"), ElementsAre("3", "5", "1", "4", "0", "2"));
}

TEST(SortAds, TermsExpressionsAndStability) {
  std::vector<rovel::RovelPtr> rs = {rec("[k = 1; g = \"b\"; Cpus = 4]"), rec("[k = 2; g = \"a\"; Cpus = 8]"),
                                     rec("[k = 3; g = \"b\"; Cpus = 1]"), rec("[k = 4; g = \"a\"; Cpus = 8]")};
  // For a computed term Expr is the text that is parsed and evaluated per record, while Col only
  // labels it.
  OrderTerm byExpr;
  byExpr.Item.Col = "Cpus * 2";
  byExpr.Item.Expr = "(Cpus * 2)";
  byExpr.Desc = true;
  // Group a holds records 2 and 4, both with the key 16, so they stay in input order. Group b
  // gives 8 for record 1 and 2 for record 3, and the descending second term puts record 1 first.
  ASSERT_TRUE(sortAds(rs, {colTerm("g"), byExpr}));
  EXPECT_THAT(attrTexts(rs, "k"), ElementsAre("2", "4", "1", "3"));
  // A name that is only a select alias reads the record attribute of that name.
  ASSERT_TRUE(sortAds(rs, {colTerm("total")}));
  EXPECT_THAT(attrTexts(rs, "k"), ElementsAre("2", "4", "1", "3"));
}

TEST(SortAds, Errors) {
  std::vector<rovel::RovelPtr> rs = {rec("[a = 2]"), rec("[a = 1]")};
  OrderTerm agg;
  // The message is put together from Agg and Col, giving COUNT(*).
  agg.Item.Agg = "COUNT";
  agg.Item.Col = "*";
  auto r = sortAds(rs, {agg});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot ORDER BY the aggregate COUNT(*) in a non-aggregate query");
  OrderTerm bad;
  bad.Item.Col = "x";
  bad.Item.Expr = "(a +";
  r = sortAds(rs, {bad});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("ORDER BY \"(a +\": "));
  EXPECT_THAT(attrTexts(rs, "a"), ElementsAre("2", "1"));  // left as it was
}

// The Cpus cells are chosen so that the orders differ: by number they run -5, 9, 10 and then the
// text 9a, while pure byte order would put "10" before "9".
Result rowsResult() {
  Result r;
  r.IsSelect = true;
  r.Columns = {"Name", "Cpus"};
  r.Rows = {{"c", "10"}, {"a", "9"}, {"b", "9a"}, {"d", "-5"}};
  return r;
}

TEST(SortRows, CellsByNumberThenBytes) {
  Result r = rowsResult();
  std::vector<rovel::RovelPtr> proj = {rec("[n = \"c\"]"), rec("[n = \"a\"]"), rec("[n = \"b\"]"), rec("[n = \"d\"]")};
  r.Projected = proj;
  // One record beside four rows cannot be permuted by row positions, as positions 1 to 3 would lie
  // past its end.
  r.Ads = std::vector<rovel::RovelPtr>{rec("[x = 1]")};  // not one per row: stays
  // The lower-case name finds the heading Cpus. Projected has one record per row and must move
  // with the rows, or later readers would pair a row with another row's record.
  ASSERT_TRUE(sortRows(r, {colTerm("cpus")}));
  std::vector<std::string> names;
  for (const auto& row : r.Rows) names.push_back(row[0]);
  EXPECT_THAT(names, ElementsAre("d", "a", "c", "b"));
  EXPECT_THAT(attrTexts(*r.Projected, "n"), ElementsAre("d", "a", "c", "b"));
  EXPECT_EQ(r.Ads->size(), 1u);

  // This sorts the already reordered result, so the names are read again from the rows.
  ASSERT_TRUE(sortRows(r, {colTerm("NAME", true)}));
  names.clear();
  for (const auto& row : r.Rows) names.push_back(row[0]);
  EXPECT_THAT(names, ElementsAre("d", "c", "b", "a"));
}

TEST(SortRows, UnknownColumnAndShortRows) {
  Result r = rowsResult();
  auto s = sortRows(r, {colTerm("Mem")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ORDER BY Mem is not a selected column");
  // The row of "y" is shorter than the headings and has no cell at the Cpus position, so the sort
  // must not index it directly.
  r.Rows = {{"x", "2"}, {"y"}, {"z", "1"}};
  ASSERT_TRUE(sortRows(r, {colTerm("Cpus")}));
  EXPECT_EQ(r.Rows[0][0], "z");
  EXPECT_EQ(r.Rows[1][0], "x");
  EXPECT_EQ(r.Rows[2][0], "y");  // a missing cell sorts as empty text, after numbers
}

// A cancelled statement computes no further expression values; plain columns
// cost nothing and still render.
TEST(SortAndRender, StopOnceTheContextEnds) {
  // Cancelling before the first call keeps the outcome free of timing. With only two records, the
  // ended context has to be noticed right away and not after some larger batch.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  std::vector<rovel::RovelPtr> rs = {rec("[Key = \"k1\"; Cpus = 4]"), rec("[Key = \"k2\"; Cpus = 8]")};
  OrderTerm byExpr;
  byExpr.Item.Col = "Cpus * 2";
  byExpr.Item.Expr = "(Cpus * 2)";
  byExpr.Desc = true;
  // The failure comes back as the context's own error, recognisable with base::Is, so a caller can
  // tell cancellation from a bad expression.
  auto sorted = sortAds(rs, {byExpr}, ctx);
  ASSERT_FALSE(sorted);
  EXPECT_TRUE(base::Is(sorted.error(), base::ErrCanceled));
  EXPECT_THAT(attrTexts(rs, "Key"), ElementsAre("k1", "k2"));  // left as it was
  auto computed = renderSelectRows("Key", *parse("SELECT Key, Cpus * 2 AS c FROM t"), rs, ctx);
  ASSERT_FALSE(computed);
  EXPECT_TRUE(base::Is(computed.error(), base::ErrCanceled));
  auto plain = renderSelectRows("Key", *parse("SELECT Key, Cpus FROM t"), rs, ctx);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Rows.size(), 2u);
}

TEST(StarColumns, KeyFirstThenByteOrder) {
  std::vector<rovel::RovelPtr> rs = {rec("[b = 1; a = 2]"), rec("[Key = \"k1\"; B = 3]"), rec("[key = \"k2\"]")};
  // Across records names are compared exactly, so b and B give two headings, with B first by byte
  // order. The key is the exception: the third record's "key" adds no second heading.
  EXPECT_THAT(starColumns("Key", rs), ElementsAre("Key", "B", "a", "b"));
  EXPECT_THAT(starColumns("Key", {}), ElementsAre("Key"));
  // One record alone: the same order, the key attribute first whatever its
  // spelling there, a name written twice once, in its first spelling.
  EXPECT_THAT(starColumns("Key", {rec("[b = 1; KEY = \"k1\"; a = 2; C = 3; B = 4]")}),
              ElementsAre("Key", "C", "a", "b"));
  EXPECT_THAT(starColumns("Key", {rec("[Key = \"k1\"]")}), ElementsAre("Key"));
}

TEST(RenderSelectRows, Star) {
  auto s = parse("SELECT * FROM t");
  std::vector<rovel::RovelPtr> rs = {rec("[Key = \"k1\"; b = 1.0]"), rec("[Key = \"k2\"; a = \"x\"]")};
  // The headings are the union over the records, so each row lacks an attribute the other has, and
  // that cell shows undefined. Ads carries the source records while Projected stays unset, which
  // sets a star result apart from one with listed columns.
  auto r = renderSelectRows("Key", *s, rs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->IsSelect);
  EXPECT_TRUE(r->Star);
  EXPECT_FALSE(r->Projected.has_value());
  ASSERT_TRUE(r->Ads.has_value());
  EXPECT_EQ(r->Ads->size(), 2u);
  EXPECT_THAT(r->Columns, ElementsAre("Key", "a", "b"));
  EXPECT_THAT(r->Rows, ElementsAre(ElementsAre("k1", "undefined", "1"), ElementsAre("k2", "x", "undefined")));

  auto none = renderSelectRows("Key", *s, {});
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Columns, ElementsAre("Key"));
  EXPECT_TRUE(none->Rows.empty());
  EXPECT_FALSE(none->Projected.has_value());
}

// Each cell of a star row and of a plain-column row shows what evaluating the
// attribute shows, for every kind of value a record may hold.
TEST(RenderSelectRows, CellsShowTheEvaluatedValue) {
  // big lies above 2^53 and would change if its cell went through a double. sum and ref have to be
  // evaluated in the record's scope. now depends on the clock, but its comparison gives the same
  // answer at each evaluation, so cells rendered at different moments still agree.
  const auto r = rec(
      "[Key = \"k1\"; s = \"a \\\"q\\\" b\"; e = \"\"; i = 42; n = -7; big = 9223372036854775807; "
      "x = 0.1; y = 1e300; z = -0.0; w = 2.0; t = true; f = false; u = undefined; er = error; l = {1, \"a\"}; "
      "r = [p = 1]; sum = i + 1; ref = s; now = CurrentTime > 0]");
  ASSERT_NE(r, nullptr);
  const char* names[] = {"Key", "s", "e", "i", "n", "big", "x", "y", "z", "w", "t", "f",
                         "u", "er", "l", "r", "sum", "ref", "now", "missing"};
  // Builds the select list from the names, joined by commas. The last one, missing, is in no
  // record, so the plain query also covers an absent attribute, which a star query has no heading
  // for.
  std::string cols;
  for (const char* n : names) cols += std::string(cols.empty() ? "" : ", ") + n;
  auto star = renderSelectRows("Key", *parse("SELECT * FROM t"), {r});
  auto plain = renderSelectRows("Key", *parse("SELECT " + cols + " FROM t"), {r});
  ASSERT_TRUE(star && plain);
  ASSERT_EQ(star->Rows.size(), 1u);
  ASSERT_EQ(plain->Rows.size(), 1u);
  for (size_t k = 0; k < star->Columns.size(); k++)
    EXPECT_EQ(star->Rows[0][k], valueDisplay(r->EvaluateAttr(star->Columns[k]))) << star->Columns[k];
  for (size_t k = 0; k < std::size(names); k++)
    EXPECT_EQ(plain->Rows[0][k], valueDisplay(r->EvaluateAttr(names[k]))) << names[k];
  // The loops compare against valueDisplay and would pass if both sides were wrong in the same
  // way, so two cells are also held to fixed texts: s at position 1 and x at position 6.
  EXPECT_EQ(plain->Rows[0][1], "a \"q\" b");
  EXPECT_EQ(plain->Rows[0][6], "0.1");
}

TEST(RenderSelectRows, ItemsAndProjectedRecords) {
  auto s = parse("SELECT Owner, owner, Cpus * 2 AS twice, Mem FROM t");
  std::vector<rovel::RovelPtr> rs = {rec("[Owner = \"alice\"; Cpus = 4; Mem = 2.0]"), rec("[Owner = \"bob\"; Cpus = 1.5]")};
  auto r = renderSelectRows("Key", *s, rs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Star);
  EXPECT_THAT(r->Columns, ElementsAre("Owner", "owner", "twice", "Mem"));
  // The rows keep both Owner columns, and both read the same attribute because names match without
  // case. Cpus * 2 is 8 for 4 and 3.0 for 1.5, shown as "3".
  EXPECT_THAT(r->Rows, ElementsAre(ElementsAre("alice", "alice", "8", "2"), ElementsAre("bob", "bob", "3", "undefined")));
  ASSERT_TRUE(r->Projected.has_value());
  ASSERT_EQ(r->Projected->size(), 2u);
  const auto& p = (*r->Projected)[0];
  // The repeated heading is one attribute, spelled as first written.
  EXPECT_THAT(p->GetAttributes(), ::testing::UnorderedElementsAre("Owner", "twice", "Mem"));
  // The record's 2.0 shows as "2" in its cell, and reading that text back would give an integer.
  // The projected record must therefore take its value from the source record, not from the cell.
  EXPECT_EQ(p->EvaluateAttr("Mem").Type(), ValueType::Real);
  EXPECT_EQ(p->EvaluateAttr("twice").Type(), ValueType::Integer);
  EXPECT_EQ((*r->Projected)[1]->EvaluateAttr("Mem").Type(), ValueType::Undefined);

  auto empty = renderSelectRows("Key", *s, {});
  ASSERT_TRUE(empty);
  // Without rows Projected is present and empty, unlike a star result, where it is absent.
  ASSERT_TRUE(empty->Projected.has_value());
  EXPECT_TRUE(empty->Projected->empty());
}

TEST(RenderSelectRows, BadExpression) {
  // Building the statement by hand puts the broken text straight into renderSelectRows without
  // passing through Parse.
  Statement s;
  SelectItem it;
  it.Col = "x";
  it.Expr = "(1 +";
  s.Items.push_back(it);
  auto r = renderSelectRows("Key", s, {rec("[a = 1]")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("SELECT expression \"(1 +\": "));
}

TEST(InsertValue, ByKind) {
  auto r = rovel::Rovel::New();
  insertValue(*r, "u", rovel::NewUndefinedValue());
  insertValue(*r, "e", rovel::NewErrorValue());
  insertValue(*r, "b", rovel::NewBoolValue(true));
  insertValue(*r, "i", rovel::NewIntValue(-3));
  insertValue(*r, "f", rovel::NewRealValue(0.25));
  // Quotes, a backslash and a newline have to be escaped in the stored literal; the check below
  // evaluates the attribute and expects the same bytes back.
  insertValue(*r, "s", rovel::NewStringValue("a \"q\" \\ {x} && y\nz"));
  insertValue(*r, "l", rovel::NewListValue({rovel::NewIntValue(1), rovel::NewStringValue("a")}));
  insertValue(*r, "n", rovel::NewRovelValue(rec("[x = 1]")));
  // A record value holding a null pointer has no text to store, so the error literal takes its
  // place.
  insertValue(*r, "none", rovel::NewRovelValue(nullptr));
  // An absent attribute evaluates to undefined as well, so evaluation could not show that u was
  // stored. Lookup and Unparse look at the stored expression itself.
  EXPECT_EQ(r->Lookup("u")->Unparse(), "undefined");
  EXPECT_EQ(r->Lookup("e")->Unparse(), "error");
  EXPECT_EQ(r->EvaluateAttr("b").Type(), ValueType::Boolean);
  EXPECT_EQ(*r->EvaluateAttr("i").IntValue(), -3);
  EXPECT_EQ(*r->EvaluateAttr("f").RealValue(), 0.25);
  EXPECT_EQ(*r->EvaluateAttr("s").StringValue(), "a \"q\" \\ {x} && y\nz");
  Value l = r->EvaluateAttr("l");
  ASSERT_TRUE(l.IsList());
  EXPECT_EQ(valueDisplay(l), valueDisplay(rovel::NewListValue({rovel::NewIntValue(1), rovel::NewStringValue("a")})));
  EXPECT_EQ(r->EvaluateAttr("n").Type(), ValueType::Rovel);
  // Reaching x through n shows that the record was stored as a nested record and not as its text.
  EXPECT_EQ(*rovel::ParseExpr("n.x")->Eval(r.get()).IntValue(), 1);
  EXPECT_EQ(r->Lookup("none")->Unparse(), "error");
  // Replacement in place, any case.
  insertValue(*r, "I", rovel::NewIntValue(9));
  EXPECT_EQ(*r->EvaluateAttr("i").IntValue(), 9);
  // The attributes were inserted in the order u, e, b, i, so position 3 is i. Replacing it through
  // "I" changes the value but keeps both its place and its first spelling.
  EXPECT_EQ(r->GetAttributes()[3], "i");
}

TEST(InsertLiteral, ParsesOrStoresError) {
  auto r = rovel::Rovel::New();
  insertLiteral(*r, "a", "1 + 2");
  insertLiteral(*r, "b", "(1 +");
  // The expression is stored and evaluated on reading, giving 3. For b the literal is checked too,
  // since an expression that merely evaluates to error would also pass IsError.
  EXPECT_EQ(*r->EvaluateAttr("a").IntValue(), 3);
  EXPECT_TRUE(r->EvaluateAttr("b").IsError());
  EXPECT_EQ(r->Lookup("b")->Unparse(), "error");
}

TEST(BucketExprNumber, Cases) {
  auto r = rec("[ts = 100; s = \"x\"]");
  // The whole pair is compared: an integer result arrives converted, 200 as 200.0, and a failure
  // must carry 0 along with false.
  EXPECT_EQ(bucketExprNumber("ts * 2", r.get()), std::make_pair(200.0, true));
  EXPECT_EQ(bucketExprNumber("ts / 8.0", r.get()), std::make_pair(12.5, true));
  EXPECT_EQ(bucketExprNumber("s", r.get()), std::make_pair(0.0, false));
  EXPECT_EQ(bucketExprNumber("(ts +", r.get()), std::make_pair(0.0, false));
}

TEST(RowStreamer, PlainGroupedAndErrors) {
  auto plain = parse("SELECT Owner, Cpus * 2 AS twice FROM t");
  auto rs = RowStreamer(*plain);
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_TRUE(rs->headings.has_value());
  EXPECT_THAT(*rs->headings, ElementsAre("Owner", "twice"));
  // The row holds one typed value per heading, in heading order. The record pointer ends with this
  // statement, so the values read below must stand on their own.
  auto row = rs->row(*rec("[Owner = \"alice\"; Cpus = 3]"));
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(valueDisplay(row[0]), "alice");
  EXPECT_EQ(valueDisplay(row[1]), "6");

  // These are valid SELECTs, so the call succeeds; absent headings and an empty row function tell
  // the caller that rows cannot be made record by record. An error is kept for statements that
  // cannot produce rows or do not parse.
  for (const char* sql : {"SELECT DISTINCT a FROM t", "SELECT * FROM t", "SELECT COUNT(*) FROM t",
                          "SELECT a FROM t GROUP BY a", "SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1"}) {
    auto g = RowStreamer(*parse(sql));
    ASSERT_TRUE(g) << sql;
    EXPECT_FALSE(g->headings.has_value()) << sql;
    EXPECT_FALSE(static_cast<bool>(g->row)) << sql;
  }
  auto branches = parse("SELECT a FROM t");
  // The same SELECT without a branch would stream; adding one union branch is enough to turn
  // streaming off.
  branches->SetBranches.push_back(SetBranch{SetUnion, false, std::make_shared<Statement>()});
  auto u = RowStreamer(*branches);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->headings.has_value());

  Statement del;
  del.Kind = StmtDelete;
  auto e = RowStreamer(del);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "only SELECT produces rows");
  // A default Statement counts as a SELECT, so this one gets past the statement kind check and
  // fails on its expression.
  Statement bad;
  SelectItem it;
  it.Col = "x";
  it.Expr = "(1 +";
  bad.Items.push_back(it);
  e = RowStreamer(bad);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), HasSubstr("SELECT expression \"(1 +\": "));
}

}  // namespace
}  // namespace repl
