/*
 * Checks the lowering of ANSI predicates by exact text: tables pair a predicate with the
 * constraint or the refusal expected for it, and a loop compares the two character by character,
 * so a change of bracketing, number format or wording shows up here. Fixed predicates go through
 * Lower in one step; those with placeholders go through LowerTemplate and then Bind, which
 * separates refusals that depend on the column from refusals that depend on the value. Most tests
 * take their columns from one helper, and no test leaves state for another, so they can run in any
 * order.
 */
#include "ansi/lower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ansi {
namespace {

// Covers the kinds the tables need, plus two awkward names: "tailattr" is known but has no scalar
// type, and "true" is also a word of the record language. A name added here can change an expected
// refusal; "nosuch" must stay absent, because a row relies on its being unknown.
ColumnLookup cols() {
  return KindsFromNames({{"x", KindInt},
                         {"y", KindReal},
                         {"z", KindBool},
                         {"Owner", KindString},
                         {"qdate", KindTimestamp},
                         {"tailattr", KindNone},
                         {"true", KindInt}});
}

TEST(KindsFromNames, LooksUpWithoutRegardToCase) {
  // Both stored names have a capital, so a lookup that folded only the name asked for would fail
  // on "owner" and "mem".
  ColumnLookup look = KindsFromNames({{"Owner", KindString}, {"Mem", KindInt}});
  EXPECT_EQ(look("owner"), std::make_pair(KindString, true));
  EXPECT_EQ(look("OWNER"), std::make_pair(KindString, true));
  EXPECT_EQ(look("mem"), std::make_pair(KindInt, true));
  // KindNone alone does not mean unknown, since a known column without a scalar type has that kind
  // too. The bool in the pair tells the two apart.
  EXPECT_EQ(look("nosuch"), std::make_pair(KindNone, false));
}

TEST(Unsupported, TextIsThePrefixAndTheReason) {
  base::Error e = Unsupported{"unexpected \"x\" after the predicate"}.Error();
  EXPECT_EQ(e.message(), "unsupported predicate: unexpected \"x\" after the predicate");
  EXPECT_TRUE(IsUnsupported(e));
  // The same prefix on an ordinary error does not make it a refusal: the test goes by the
  // sentinel, not by the text.
  EXPECT_FALSE(IsUnsupported(base::Error::New("unsupported predicate: forged")));
}

TEST(Lower, Lowers) {
  struct Case {
    const char* in;
    // A null pointer means the predicate must be refused; the wording of refusals is checked in
    // the Refuses table.
    const char* want;
  };
  // Brackets in the output follow fixed rules. A written pair is kept, AND and OR add a pair
  // around their two sides, and NOT adds one around its operand, so NOT (x BETWEEN 1 AND 9) ends
  // up with three pairs. Chains group to the left, giving ((a || b) || c), while an IN list is one
  // flat group, and a single-element list has no brackets at all.
  const Case cases[] = {
      {"x = 5 AND (y < 2.5 OR NOT z = TRUE)", "(x == 5 && ((y < 2.5 || !(z == true))))"},
      {"Owner = 'ann''s'", "Owner =?= \"ann's\""},
      {"Owner IN ('a', 'b')", "(Owner =?= \"a\" || Owner =?= \"b\")"},
      {"x IN (1)", "x == 1"},
      {"x IN (1, 2, 3)", "(x == 1 || x == 2 || x == 3)"},
      {"x BETWEEN 1 AND 9", "(x >= 1 && x <= 9)"},
      {"NOT (x BETWEEN 1 AND 9)", "!(((x >= 1 && x <= 9)))"},
      // NOT after the column reads as NOT before the comparison.
      {"x NOT BETWEEN 1 AND 9", "!((x >= 1 && x <= 9))"},
      {"x not between 1 and 9 AND y < 2", "(!((x >= 1 && x <= 9)) && y < 2)"},
      {"x NOT IN (1, 2)", "!((x == 1 || x == 2))"},
      {"NOT x NOT IN (1)", "!(!(x == 1))"},
      {"tailattr IS NOT NULL", "tailattr isnt undefined"},
      {"tailattr IS NULL", "tailattr is undefined"},
      {"Owner is null", "Owner is undefined"},
      {"\"x\" = 1", "x == 1"},
      {"\"NOT\" = 1", nullptr},  // a quoted keyword is the keyword (refused below)
      {"x <> 1", "x != 1"},
      {"x != -1", "x != -1"},
      {"x >= 1 OR x <= 2 OR x > 3", "((x >= 1 || x <= 2) || x > 3)"},
      {"x = 1 AND x = 2 AND x = 3", "((x == 1 && x == 2) && x == 3)"},
      {"x = 1 OR x = 2 AND x = 3", "(x == 1 || (x == 2 && x == 3))"},
      {"((x = 1))", "((x == 1))"},
      {"NOT NOT x = 1", "!(!(x == 1))"},
      {"y = 1e5", "y == 100000"},
      {"y = 1E+6", "y == 1e+06"},
      {"y = 0.00001", "y == 1e-05"},
      {"y = 2.0", "y == 2"},
      // Leading zeros would read as octal in the record language.
      {"x = 010", "x == 10"},
      {"x = -0", "x == 0"},
      {"x > 9223372036854775807", "x > 9223372036854775807"},
      {"x > -9223372036854775808", "x > -9223372036854775808"},
      {"x > 99999999999999999999.0", "x > 1e+20"},
      {"qdate >= 1700000000", "qdate >= 1700000000"},
      {"z = FALSE", "z == false"},
      {"\tx\n=\r1 ", "x == 1"},
  };
  for (const auto& c : cases) {
    auto got = Lower(c.in, cols());
    // This has to come before the comparison below, because comparing a std::string with a null
    // char pointer is undefined.
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line dereferences the result. It leaves the whole
    // test, so rows after a failing one are not run.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Lower, Refuses) {
  struct Case {
    // An owning string, because the nesting rows build their input at run time and a pointer into
    // those temporaries would dangle.
    std::string in;
    std::string reason;
  };
  // Some rows also fix which check comes first. Owner BETWEEN 1 AND x is refused for the kind of
  // Owner, although x is no literal either, so the column is judged before the bounds. In x = 1e
  // the number ends after the 1, and the "e" is reported as left over. The integer rows sit just
  // outside the signed 64-bit range: -9223372036854775808 lowers in the table above, and one less
  // is refused here.
  const Case cases[] = {
      {"NOT (Owner = 'a')",
       "negated equality on the string column \"Owner\": it lowers to Rovel identity, which yields false where SQL "
       "yields NULL -- unobservable under AND and OR, but not under NOT"},
      {"NOT Owner IN ('a')", "negated equality on the string column \"Owner\": it lowers to Rovel identity, which "
                             "yields false where SQL yields NULL -- unobservable under AND and OR, but not under NOT"},
      {"Owner <> 'a'",
       "inequality on the string column \"Owner\": it needs a three-valued guard whose index behaviour is "
       "unverified, and an unindexed inequality over a large table is better introduced deliberately than "
       "discovered"},
      {"Owner < 'm'",
       "ordering comparison \"<\" on the string column \"Owner\": Rovel compares strings case-insensitively and "
       "SQL does not, and the two orderings are neither a subset nor a superset of one another, so there is no "
       "faithful lowering"},
      {"Owner BETWEEN 1 AND x",
       "BETWEEN on the string column \"Owner\": it is a pair of ordering comparisons, and Rovel orders strings "
       "case-insensitively while SQL does not, so neither bound can be lowered faithfully"},
      {"tailattr = 1",
       "column \"tailattr\" exists but has no declared scalar type, so a comparison on it cannot be lowered; it is "
       "available as text in the untyped tail"},
      {"nosuch IS NULL",
       "unknown column \"nosuch\"; a predicate on an attribute the schema does not describe cannot be lowered, "
       "because which lowering is correct depends on its type"},
      {"x = y", "expected a literal, got the identifier \"y\"; comparing two columns is not supported yet"},
      {"x = 1.2.3", "\"1.2.3\" is not a number"},
      {"y = 1e999", "\"1e999\" is not a number"},
      {"x = 1e", "unexpected \"e\" after the predicate"},
      {"\"a b\" = 1", "expected a column name, got \"a b\""},
      {"\"\" = 1", "expected a column name, got \"\""},
      {"\"x = 1", "expected a column name, got \"unterminated quoted identifier\""},
      {"", "expected a column name, got \"\""},
      {"Owner = 'abc", "expected a literal, got \"unterminated string\""},
      {"x = 'a'", "comparing the numeric column \"x\" against a non-numeric literal"},
      {"Owner = 1", "comparing the string column \"Owner\" against a non-string literal"},
      {"z = 1", "comparing the boolean column \"z\" against a non-boolean literal"},
      {"x = ?", "this predicate has 1 placeholder(s), and only a prepared statement can supply a value for one"},
      {"x IS 5", "expected NULL after IS"},
      {"x IN 5", "expected ( after IN"},
      {"x IN (1, 2", "missing ) after an IN list"},
      {"x BETWEEN 1 OR 2", "expected AND in BETWEEN"},
      {"x LIKE 1", "expected a comparison operator, got \"LIKE\""},
      {"x == 1", "expected a literal, got \"=\""},
      {"(x = 1", "missing closing parenthesis"},
      {"x = 1)", "unexpected \")\" after the predicate"},
      {"x = 1 x", "unexpected \"x\" after the predicate"},
      {"x = NULL", "expected a literal, got the identifier \"NULL\"; comparing two columns is not supported yet"},
      {"x = #", "expected a literal, got \"#\""},
      {"x NOT = 1", "expected BETWEEN or IN after \"x\" NOT, got \"=\""},
      {"x NOT", "expected BETWEEN or IN after \"x\" NOT, got \"\""},
      {"Owner NOT IN ('a')", "negated equality on the string column \"Owner\": it lowers to Rovel identity, which "
                             "yields false where SQL yields NULL -- unobservable under AND and OR, but not under NOT"},
      {"Owner NOT BETWEEN 1 AND 2",
       "BETWEEN on the string column \"Owner\": it is a pair of ordering comparisons, and Rovel orders strings "
       "case-insensitively while SQL does not, so neither bound can be lowered faithfully"},
      {"x ! 1", "expected a comparison operator, got \"!\""},
      // An integer beyond 64 bits would be read as 0 by the record language.
      {"x > 99999999999999999999",
       "the integer 99999999999999999999 does not fit in 64 bits, and the record language would read it as 0; "
       "write it with a decimal point to compare against it as a real"},
      {"x < -9223372036854775809",
       "the integer -9223372036854775809 does not fit in 64 bits, and the record language would read it as 0; "
       "write it with a decimal point to compare against it as a real"},
      {"true = 1",
       "the column \"true\" is spelled like a word of the record language, which would read it as that word rather "
       "than as the column; rename the attribute to filter on it"},
      {std::string(1001, '(') + "x = 1" + std::string(1001, ')'),
       "the predicate nests parentheses and NOT more than 1000 levels deep; write it with fewer levels"},
      {[] {
         std::string s;
         // One NOT more than kMaxNesting, to show that NOT runs into the same bound and message as
         // parentheses.
         for (int i = 0; i < 1001; ++i) s += "NOT ";
         return s + "x = 1";
       }(),
       "the predicate nests parentheses and NOT more than 1000 levels deep; write it with fewer levels"},
  };
  for (const auto& c : cases) {
    auto got = Lower(c.in, cols());
    // The dereference in the message is evaluated only when the assertion fails, which is when a
    // value is there to print.
    ASSERT_FALSE(got) << c.in << " lowered to " << *got;
    EXPECT_TRUE(IsUnsupported(got.error())) << c.in;
    // The input is cut to 80 characters so that a failing nesting row does not print thousands of
    // them.
    EXPECT_EQ(got.error().message(), "unsupported predicate: " + c.reason) << c.in.substr(0, 80);
  }
}

TEST(Lower, NestingUpToTheBoundIsRead) {
  const std::string deep = std::string(1000, '(') + "x = 1" + std::string(1000, ')');
  auto got = Lower(deep, cols());
  ASSERT_TRUE(got) << got.error().message();
  // Written brackets are not collapsed, so 1000 pairs in give 1000 pairs out.
  EXPECT_EQ(*got, std::string(1000, '(') + "x == 1" + std::string(1000, ')'));
  // A million open parentheses are refused, not recursed into.
  EXPECT_FALSE(Lower(std::string(1000000, '('), cols()));
  // Long flat lists are read without recursion and in linear time.
  std::string wide = "x = 0";
  // Odd steps add an OR and even ones an AND, giving 100000 comparisons with 50000 ORs. Since ORs
  // group to the left, the result opens with thousands of brackets, although the input has none:
  // the nesting bound counts what is written, not the depth of the output. Copying the left side
  // again at each OR would make the work quadratic.
  for (int i = 1; i < 100000; ++i) wide += i % 2 ? " OR x = 1" : " AND x = 2";
  EXPECT_TRUE(Lower(wide, cols()));
}

TEST(Lower, WithoutLookupKnowsNoColumn) {
  // Calling an empty std::function throws, so the lowering has to notice the empty lookup before
  // using it.
  auto got = Lower("x = 1", ColumnLookup{});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("unknown column \"x\""), std::string::npos);
}

TEST(RovelString, Escapes) {
  EXPECT_EQ(RovelString("a\tb\\\""), "\"a\\tb\\\\\\\"\"");
  // Five characters become ten: the two quotes, a and b as they are, and two characters each for
  // the tab, the backslash and the double quote.
  EXPECT_EQ(RovelString("a\tb\\\"").size(), 10u);
  // The single quote stays bare because the literal is delimited by double quotes.
  EXPECT_EQ(RovelString("l\nr\r'"), "\"l\\nr\\r'\"");
}

TEST(Template, ParamsAndBinding) {
  auto t = LowerTemplate("x = ? AND y IN (?, ?)", KindsFromNames({{"x", KindInt}, {"y", KindInt}}));
  ASSERT_TRUE(t) << t.error().message();
  // A column is listed once per placeholder, so y appears twice for its IN list; merging
  // duplicates would break the match between slots and values.
  EXPECT_EQ(t->Params(), (std::vector<Param>{{"x", KindInt}, {"y", KindInt}, {"y", KindInt}}));
  auto got = t->Bind({int64_t{1}, int64_t{2}, int64_t{3}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "(x == 1 && (y == 2 || y == 3))");
  auto two = t->Bind({int64_t{1}, int64_t{2}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "the statement takes 3 parameter(s) and 2 were bound");
  // A wrong count is the caller's mistake and says nothing about the predicate, so it must not
  // pass for a refusal.
  EXPECT_FALSE(IsUnsupported(two.error()));
  // The template is unchanged by a failed binding.
  EXPECT_TRUE(t->Bind({int64_t{1}, int64_t{2}, int64_t{3}}));
}

TEST(Template, BindsValues) {
  struct Case {
    const char* pred;
    // The explicit types in the rows select the variant alternative, and the outcome depends on
    // it: int8_t{-8} binds, while uint8_t{1} is refused.
    std::vector<BindValue> values;
    const char* want;  // nullptr: refused with reason
    const char* reason = nullptr;
  };
  // A null must drop the rows SQL would drop. NOT (x BETWEEN 1 AND null) becomes !(x >= 1 &&
  // true): for x = 5 that is false, where SQL has NULL, and for x = 0 it is true, as in SQL. Had
  // the null become false, x = 5 would match. The float 0.1f is widened to double before printing,
  // hence its long digits. The unsigned limit lies at 9223372036854775807, since one more would
  // wrap to a negative number.
  const Case cases[] = {
      // A null is false where asserted and true where negated; BETWEEN's
      // bounds follow the polarity they stand under.
      {"x = ?", {std::monostate{}}, "false"},
      {"NOT (x = ?)", {std::monostate{}}, "!((true))"},
      {"NOT x = ?", {std::monostate{}}, "!(true)"},
      {"NOT NOT x = ?", {std::monostate{}}, "!(!(false))"},
      {"x BETWEEN ? AND ?", {std::monostate{}, int64_t{5}}, "(false && x <= 5)"},
      {"NOT (x BETWEEN ? AND ?)", {int64_t{1}, std::monostate{}}, "!(((x >= 1 && true)))"},
      {"NOT x IN (?, 2)", {std::monostate{}}, "!((true || x == 2))"},
      {"Owner = ?", {std::monostate{}}, "false"},
      {"x = ?", {uint64_t{9223372036854775807ull}}, "x == 9223372036854775807"},
      {"x = ?", {uint64_t{9223372036854775808ull}}, nullptr,
       "the bound value 9223372036854775808 is too large for a signed 64-bit comparison, and wrapping it would match "
       "the wrong rows"},
      {"y = ?", {std::nan("")}, nullptr,
       "NaN cannot be bound as a parameter: engines disagree on how it compares, so there is no lowering that is "
       "right everywhere"},
      {"y = ?", {std::numeric_limits<double>::infinity()}, nullptr,
       "an infinite value cannot be bound as a parameter: Rovel has no literal for it"},
      {"y = ?", {-std::numeric_limits<double>::infinity()}, nullptr,
       "an infinite value cannot be bound as a parameter: Rovel has no literal for it"},
      {"y = ?", {1e300}, "y == 1e+300"},
      {"y = ?", {0.1f}, "y == 0.10000000149011612"},
      {"y = ?", {0.0001}, "y == 0.0001"},
      {"y = ?", {0.00001}, "y == 1e-05"},
      {"y = ?", {100000.0}, "y == 100000"},
      {"y = ?", {1000000.0}, "y == 1e+06"},
      {"y = ?", {2.0}, "y == 2"},
      {"y = ?", {-2.5}, "y == -2.5"},
      {"x = ?", {std::string("a")}, nullptr, "the numeric column \"x\" was bound a non-numeric value"},
      {"x = ?", {1.5}, "x == 1.5"},
      {"x = ?", {int8_t{-8}}, "x == -8"},
      {"x = ?", {int16_t{16}}, "x == 16"},
      {"x = ?", {int32_t{-32}}, "x == -32"},
      {"x = ?", {uint32_t{4000000000u}}, "x == 4000000000"},
      {"x = ?", {uint8_t{1}}, nullptr, "a uint8 cannot be bound as a parameter"},
      {"x = ?", {uint16_t{1}}, nullptr, "a uint16 cannot be bound as a parameter"},
      {"x = ?", {Bytes{"a"}}, nullptr, "a []byte cannot be bound as a parameter"},
      {"z = ?", {true}, "z == true"},
      {"z = ?", {int64_t{1}}, nullptr, "the boolean column \"z\" was bound a non-boolean value"},
      {"Owner = ?", {std::string("ann's")}, "Owner =?= \"ann's\""},
      {"Owner = ?", {int64_t{1}}, nullptr, "the string column \"Owner\" was bound a non-string value"},
      {"qdate > ?", {int64_t{1700000000}}, "qdate > 1700000000"},
      {"x = 1", {}, "x == 1"},
  };
  for (const auto& c : cases) {
    auto t = LowerTemplate(c.pred, cols());
    // Building succeeds even for rows that expect a refusal: their column and operator are fine,
    // and only the value given to Bind is not.
    ASSERT_TRUE(t) << c.pred << ": " << t.error().message();
    auto got = t->Bind(c.values);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.pred << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.pred;
      continue;
    }
    ASSERT_FALSE(got) << c.pred << " bound to " << *got;
    EXPECT_TRUE(IsUnsupported(got.error())) << c.pred;
    // A row without a wanted text must therefore give a reason, as appending a null pointer to a
    // string is undefined.
    EXPECT_EQ(got.error().message(), std::string("unsupported predicate: ") + c.reason) << c.pred;
  }
}

TEST(Template, PlaceholdersAreTestedWhenBuilt) {
  // These fail whatever value would be bound, because the kind of the column and the operator
  // already rule them out, so the error comes before any value is asked for.
  for (const char* pred : {"Owner <> ?", "Owner < ?", "NOT (Owner = ?)", "tailattr = ?", "Owner BETWEEN ? AND ?"}) {
    auto t = LowerTemplate(pred, cols());
    ASSERT_FALSE(t) << pred;
    EXPECT_TRUE(IsUnsupported(t.error())) << pred;
  }
  auto t = LowerTemplate("x = 1", cols());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Params().empty());
  // A predicate without placeholders still makes a template, one that takes an empty list; a
  // surplus value is an error just as a shortage is.
  EXPECT_EQ(t->Bind({int64_t{1}}).error().message(), "the statement takes 0 parameter(s) and 1 were bound");
}

}  // namespace
}  // namespace ansi
