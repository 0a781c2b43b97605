/*
 * Checks join requests from the spec through the compiled plan down to key lookup. Each spec test
 * starts from a small valid request, changes one thing and expects an exact message, a compiled
 * plan or a field of that plan. The key tests pin the bytes of equality values, because the hash
 * index built on them compares bytes and knows nothing of types. Where there is a fast way to an
 * answer (direct comparisons, borrowed reads, the ASCII shortcut, the probe index, stack keys), it
 * runs beside a slower one and both must agree. Random input comes from a fixed seed.
 */
#include "rovel/db/join/join_compile.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "rovel/builtins/builtins_case.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/db/join/join_walk.h"
#include "rovel/operators.h"

namespace rovel::db {
namespace {

// The smallest valid request in the two-table spelling; callers alter the copy they get. In an
// equality the first name is the row half and the second the table half. The row half may be a
// plain `k` here because the first step reads plain names from side 0.
JoinSpec twoTable(JoinKind kind = JoinInner) {
  JoinSpec s;
  s.Kind = kind;
  s.Left = side("ta", "a");
  s.Right = side("tb", "b");
  s.Equi = {{"k", "k"}};
  return s;
}

// The same kind of request in the chain spelling, with Kind, Right, Cond and Equi left untouched
// because a spec that sets them beside Steps is refused. The second step has to write `b.k`: by
// then the row holds two sides, and a plain name would not say which one it reads.
JoinSpec threeChain() {
  JoinSpec s;
  s.Left = side("ta", "a");
  s.Steps = {JoinStep{JoinInner, side("tb", "b"), {}, {{"k", "k"}}, {}},
             JoinStep{JoinInner, side("tc", "c"), {}, {{"b.k", "k"}}, {}}};
  return s;
}

TEST(JoinLimits, ClampLowersButNeverRaises) {
  struct tc {
    int64_t requested;
    int64_t want;
  } cases[] = {{0, 500000}, {-1, 500000}, {600000, 500000}, {500000, 500000}, {1000, 1000}, {1, 1}};
  for (const auto& c : cases) {
    // One number goes into all four limits, which shows that each is clamped on its own. A request
    // of 600000 is cut to 500000 for MaxHashRows but stays 600000 for the other three, whose
    // defaults are higher. Zero and negative requests mean the default.
    JoinLimits got = clamp(kDefaultJoinLimits, JoinLimits{c.requested, c.requested, c.requested, c.requested});
    EXPECT_EQ(got.MaxHashRows, c.want) << c.requested;
    EXPECT_EQ(got.MaxHashBytes, c.requested > 0 && c.requested < 268435456 ? c.requested : 268435456);
    EXPECT_EQ(got.MaxPairs, c.requested > 0 && c.requested < 20000000 ? c.requested : 20000000);
    EXPECT_EQ(got.MaxRows, c.requested > 0 && c.requested < 1000000 ? c.requested : 1000000);
  }
}

TEST(JoinSpecChecks, KindsAndSpellings) {
  struct tc {
    const char* name;
    std::function<void(JoinSpec&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"kind 5 on the two-table spelling", [](JoinSpec& s) { s.Kind = JoinRight; }, "join: unknown join kind 5"},
      {"step with kind 7",
       [](JoinSpec& s) {
         s = threeChain();
         s.Steps[1].Kind = static_cast<JoinKind>(7);
       },
       "join: step 1 has unknown join kind 7"},
      {"first offending step reported",
       [](JoinSpec& s) {
         s = threeChain();
         // Both steps are given a bad kind, so the expected text shows that checking goes in step
         // order and stops at the first one.
         s.Steps[0].Kind = static_cast<JoinKind>(9);
         s.Steps[1].Kind = static_cast<JoinKind>(7);
       },
       "join: step 0 has unknown join kind 9"},
      {"steps and Cond",
       [](JoinSpec& s) {
         s = threeChain();
         s.Cond = {"a.x == 1"};
       },
       "a join spec carries both the two-table spelling and a chain of steps; use one or the other"},
      {"steps and a Right holding only an empty Project",
       [](JoinSpec& s) {
         s = threeChain();
         // The list is present but empty, which differs from no list at all. The test for a mixed
         // spelling therefore has to look at whether Project is set, not at how many names it
         // holds.
         s.Right.Project = std::vector<std::string>{};
       },
       "a join spec carries both the two-table spelling and a chain of steps; use one or the other"},
      {"steps and a kind",
       [](JoinSpec& s) {
         s = threeChain();
         s.Kind = JoinLeft;
       },
       "a join spec carries both the two-table spelling and a chain of steps; use one or the other"},
      {"steps and Post accepted",
       [](JoinSpec& s) {
         s = threeChain();
         // Post is the one field both spellings share, since WHERE applies to the finished row
         // whichever way the steps were written. Setting it beside Steps is thus no conflict.
         s.Post = {"a.x > 1"};
       },
       ""},
  };
  for (const auto& c : cases) {
    JoinSpec s = twoTable();
    c.change(s);
    std::string got;
    if (auto v = validateJoinKinds(s); !v) got = v.error().message();
    // The chain is built only when the kinds passed, so `got` holds the first refusal of the two
    // checks. It stays empty only if both accept the spec.
    if (got.empty()) {
      if (auto ch = chain(s); !ch) got = ch.error().message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JoinSpecChecks, TwoTableSpellingBecomesOneStep) {
  JoinSpec s = twoTable(JoinLeft);
  s.Cond = {"a.x < b.y"};
  s.Right.Project = std::vector<std::string>{"y"};
  auto ch = chain(s);
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->sides.size(), 2u);
  // Two sides make one step: side 0 is the left table and the side of step k is side k + 1. The
  // right table is therefore found both as sides[1] and as the side of step 0.
  ASSERT_EQ(ch->steps.size(), 1u);
  EXPECT_EQ(ch->sides[0].Alias, "a");
  EXPECT_EQ(ch->sides[1].Alias, "b");
  EXPECT_EQ(ch->steps[0].Kind, JoinLeft);
  EXPECT_EQ(ch->steps[0].Side.Table, "tb");
  EXPECT_EQ(ch->steps[0].Cond, std::vector<std::string>{"a.x < b.y"});
  ASSERT_EQ(ch->steps[0].Equi.size(), 1u);
  EXPECT_EQ(ch->steps[0].Side.Project, s.Right.Project);
  // Semi and anti joins only test whether a partner row exists, so their side adds nothing to the
  // row. The refusals for reading such a side later rest on this distinction.
  EXPECT_FALSE(carriesSide(JoinSemi));
  EXPECT_FALSE(carriesSide(JoinAnti));
  EXPECT_TRUE(carriesSide(JoinRight));
  EXPECT_TRUE(carriesSide(JoinCross));
}

TEST(JoinCompile, RefusalsWithTheirTexts) {
  struct tc {
    const char* name;
    std::function<void(JoinSpec&)> change;
    std::string want;  // exact text, or the prefix when wantPrefix
    bool wantPrefix = false;
  } cases[] = {
      {"missing alias", [](JoinSpec& s) { s.Right.Alias = ""; }, "a join needs an alias for each side"},
      {"aliases differing in case", [](JoinSpec& s) { s.Right.Alias = "A"; },
       "two sides of the join are named \"A\""},
      {"semi side with an empty Project",
       [](JoinSpec& s) {
         s.Kind = JoinSemi;
         // Even an empty Project is refused for a semi side: the request is judged by whether a
         // projection was given, not by what it would select.
         s.Right.Project = std::vector<std::string>{};
       },
       "a semi join contributes no attributes, so b may not be projected from; drop its Project"},
      {"WHERE reading a semi side",
       [](JoinSpec& s) {
         s.Kind = JoinSemi;
         s.Post = {"s.x > 1"};
         s.Right.Alias = "s";
       },
       "WHERE term \"s.x > 1\" reads s, which a semi join tests but does not fold in; its attributes are in "
       "no row"},
      {"later ON reading an anti side",
       [](JoinSpec& s) {
         s = threeChain();
         s.Steps[0].Kind = JoinAnti;
         s.Steps[1].Cond = {"b.v == c.v"};
       },
       "ON term \"b.v == c.v\" reads b, which an anti join tests but does not fold in; its attributes are in "
       "no row"},
      {"later equality reading a semi side",
       [](JoinSpec& s) {
         s = threeChain();
         // Changing the first step is enough to break the spec, because threeChain's second step
         // already has `b.k` as its row half and a semi join leaves b out of the row.
         s.Steps[0].Kind = JoinSemi;
       },
       "join equality term \"b.k\" reads b, which a semi join tests but does not fold in; its attributes "
       "are in no row"},
      {"bad WHERE term", [](JoinSpec& s) { s.Post = {"a.x >"}; }, "WHERE term \"a.x >\": ", true},
      {"bad ON term", [](JoinSpec& s) { s.Cond = {"(("}; }, "ON term \"((\": ", true},
      {"ON forward reference",
       [](JoinSpec& s) {
         s = threeChain();
         s.Steps[0].Cond = {"c.v > 1"};
       },
       "ON term \"c.v > 1\" reads c, which a later step folds in; SQL does not allow a forward reference"},
      {"row half reading its own side",
       [](JoinSpec& s) {
         s = threeChain();
         // The row half is computed from the rows joined before the step, so the step's own side
         // counts as not yet folded in. That is why c gets the forward-reference text although it
         // belongs to this very step.
         s.Steps[1].Equi = {{"c.k", "k"}};
       },
       "join equality term \"c.k\" reads c, which a later step folds in; SQL does not allow a forward "
       "reference"},
      {"bad row half", [](JoinSpec& s) { s.Equi = {{"k +", "k"}}; }, "join equality 0 of step 0, row half \"k +\": ",
       true},
      {"bad table half",
       [](JoinSpec& s) { s.Equi = {{"k", "k"}, {"j", "]"}}; },
       "join equality 1 of step 0, table half \"]\": ", true},
      {"row half naming no side past the first step",
       [](JoinSpec& s) {
         s = threeChain();
         s.Steps[1].Equi = {{"x", "k"}};
       },
       "join equality row half \"x\" names no side; past the first step the row holds several, so it must "
       "say which one (a, b, c)"},
      {"too many sides",
       [](JoinSpec& s) {
         s = threeChain();
         // threeChain has three sides and the loop adds 70, which gives the 73 in the message. The
         // limit matters because the walk recurses once per step.
         for (int i = 0; i < 70; ++i) s.Steps.push_back(JoinStep{JoinCross, side("t", "x" + std::to_string(i)), {}, {}, {}});
       },
       "a join may fold in at most 64 sides, this one has 73; split it"},
      {"band on a cross join",
       [](JoinSpec& s) {
         s.Kind = JoinCross;
         s.Band = {JoinBand{"t", "a.lo", "a.hi", false, false}};
       },
       "a cross join pairs every row with every row, so it has no band to window on; drop the band or give "
       "b a condition"},
      {"band without an attribute",
       [](JoinSpec& s) { s.Band = {JoinBand{"t", "a.lo", "", false, false}, JoinBand{"  ", "1", "", false, false}}; },
       "band 1 of b names no attribute to window on"},
      {"band bounded at neither end",
       [](JoinSpec& s) { s.Band = {JoinBand{" t ", " ", "", false, false}}; },
       "band 0 of b bounds t at neither end, so it admits every row; drop it"},
      {"band lower bound that does not parse",
       [](JoinSpec& s) { s.Band = {JoinBand{"t", "a.lo +", "", false, false}}; },
       "band 0 of b, lower bound \"a.lo +\": ", true},
      {"band upper bound that does not parse",
       [](JoinSpec& s) { s.Band = {JoinBand{"t", "1", "((", false, true}}; },
       "band 0 of b, upper bound \"((\": ", true},
      {"band bound reading its own side",
       [](JoinSpec& s) { s.Band = {JoinBand{"t", "b.t - 1", "", false, false}}; },
       "band bound term \"b.t - 1\" reads b, which a later step folds in; SQL does not allow a forward "
       "reference"},
      {"band bound reading a later side",
       [](JoinSpec& s) {
         s = threeChain();
         s.Steps[0].Band = {JoinBand{"t", "", "c.t", false, false}};
       },
       "band bound term \"c.t\" reads c, which a later step folds in; SQL does not allow a forward "
       "reference"},
  };
  for (const auto& c : cases) {
    JoinSpec s = twoTable();
    c.change(s);
    auto plan = compileJoin(kDefaultJoinLimits, s);
    ASSERT_FALSE(plan) << c.name;
    // Texts that end in the parser's own cause are compared by prefix only, so that the parser's
    // wording may change. The size check below still demands that some cause follows the prefix.
    if (c.wantPrefix) {
      EXPECT_TRUE(plan.error().message().starts_with(c.want)) << c.name << ": " << plan.error().message();
      EXPECT_GT(plan.error().message().size(), c.want.size()) << c.name << ": the cause is kept";
    } else {
      EXPECT_EQ(plan.error().message(), c.want) << c.name;
    }
  }
}

TEST(JoinCompile, AcceptedScopes) {
  struct tc {
    const char* name;
    std::function<void(JoinSpec&)> change;
  } cases[] = {
      {"semi step's own ON reads its side",
       [](JoinSpec& s) {
         // The counterpart of the refusals above: a semi side can be read by the ON terms of its
         // own step, where its row is at hand, but not by later steps or by WHERE.
         s.Kind = JoinSemi;
         s.Cond = {"b.v > a.v"};
       }},
      {"first-step row half as a plain name", [](JoinSpec& s) { s.Equi = {{"x", "k"}}; }},
      {"WHERE reading every carried side",
       [](JoinSpec& s) {
         s = threeChain();
         s.Post = {"a.v + b.v + c.v > 0"};
       }},
      {"ON of a step reading its own side", [](JoinSpec& s) { s.Cond = {"b.v > a.v"}; }},
  };
  for (const auto& c : cases) {
    JoinSpec s = twoTable();
    c.change(s);
    auto plan = compileJoin(kDefaultJoinLimits, s);
    EXPECT_TRUE(plan) << c.name << ": " << (plan ? "" : plan.error().message());
  }
}

TEST(JoinCompile, RowHalfForms) {
  struct tc {
    std::string left;
    std::string rowAttr;  // equiRowAttr of the first step
    bool aliased;         // the row half compiled alias-native
  } cases[] = {
      {"x", "x", false},
      {"(MY.x)", "x", false},
      {"CurrentTime", "", false},
      {"a.x", "", true},
      {"a.x + 1", "", true},
      {"x + 1", "", false},
  };
  for (const auto& c : cases) {
    JoinSpec s = twoTable();
    s.Equi = {{c.left, "k"}};
    auto plan = compileJoin(kDefaultJoinLimits, s);
    ASSERT_TRUE(plan) << c.left;
    const auto& st = (*plan)->steps[0];
    // Three outcomes are possible. A bare attribute such as `(MY.x)` fills equiRowAttr and is
    // looked up by name; `a.x + 1` compiles with the aliases; `x + 1` and `CurrentTime` do neither
    // and are evaluated against side 0's record.
    EXPECT_EQ(st.equiRowAttr[0], c.rowAttr) << c.left;
    EXPECT_EQ(st.rowAliased[0] != nullptr, c.aliased) << c.left;
    // True for every form, since on the first step side 0 is the only side joined so far, whether
    // or not the half names it.
    EXPECT_TRUE(st.rowReadsOnlySide0);
  }
  EXPECT_EQ(bareAttrName("  "), "");
  EXPECT_EQ(bareAttrName("((Cpus))"), "Cpus");
  // Only the MY. prefix is stripped. A name with another prefix does not belong to the row itself,
  // so it must not be turned into a plain lookup of `x`.
  EXPECT_EQ(bareAttrName("TARGET.x"), "");
  EXPECT_EQ(bareAttrName("currenttime"), "");
}

std::string keyOf(const Value& v) {
  std::string k;
  // The marker stands for a value without key bytes. It cannot be mistaken for a key, as the keys
  // expected here begin with `n` for numbers and booleans or `s` for strings.
  if (!appendKeyValue(k, v)) return "<none>";
  return k;
}

TEST(JoinKeys, KeyBytes) {
  struct tc {
    Value v;
    std::string want;
  } cases[] = {
      {NewIntValue(3), "n3"},
      {NewRealValue(3.0), "n3"},
      {NewRealValue(2.5), "n2.5"},
      {NewIntValue(123456), "n123456"},
      {NewIntValue(1000000), "n1e+06"},
      {NewIntValue(1234567), "n1.234567e+06"},
      {NewIntValue(999999), "n999999"},
      {NewIntValue(-999999), "n-999999"},
      {NewIntValue(-1000000), "n-1e+06"},
      {NewRealValue(-123456.0), "n-123456"},
      {NewRealValue(999999.5), "n999999.5"},
      {NewRealValue(-7.0), "n-7"},
      {NewRealValue(0.00001), "n1e-05"},
      {NewRealValue(0.0001), "n0.0001"},
      {NewRealValue(-0.5), "n-0.5"},
      {NewRealValue(1e300), "n1e+300"},
      {NewBoolValue(true), "n1"},
      {NewBoolValue(false), "n0"},
      {NewIntValue(1), "n1"},
      {NewIntValue(0), "n0"},
      {NewRealValue(-0.0), "n-0"},
      {NewRealValue(std::numeric_limits<double>::quiet_NaN()), "nNaN"},
      {NewRealValue(std::numeric_limits<double>::infinity()), "n+Inf"},
      {NewRealValue(-std::numeric_limits<double>::infinity()), "n-Inf"},
      {NewStringValue("Alice"), "salice"},
      {NewStringValue("ÄBC"), "säbc"},
      {NewStringValue(std::string("a\0b", 3)), std::string("sa\x01\x01" "b", 5)},
      {NewStringValue(std::string("a\x01" "b", 3)), std::string("sa\x01\x02" "b", 5)},
      {NewUndefinedValue(), "<none>"},
      {NewErrorValue(), "<none>"},
      {NewListValue({NewIntValue(1)}), "<none>"},
      {NewRovelValue(Rovel::New()), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyOf(c.v), c.want) << c.v.String();
  // Integers beyond double precision share a key.
  EXPECT_EQ(keyOf(NewIntValue(9007199254740993)), keyOf(NewIntValue(9007199254740992)));
  EXPECT_EQ(keyOf(NewStringValue("ABC")), keyOf(NewStringValue("abc")));
}

// The key of a string as lowering every code point writes it, without the
// ASCII shortcut: what the shortcut must reproduce byte for byte.
std::string keyByLowering(std::string_view s) {
  std::string k = "s";
  LowerBytes lb(s);
  for (int c = lb.Next(); c >= 0; c = lb.Next()) {
    // The byte 1 introduces the escapes, so it needs an escape too. Were it written as it is, a
    // string of two 1 bytes would get the same key as a string of one zero byte.
    if (c == 0) {
      k += "\x01\x01";
    } else if (c == 1) {
      k += "\x01\x02";
    } else {
      k += static_cast<char>(c);
    }
  }
  return k;
}

TEST(JoinKeys, AsciiStringsKeyAsFullLoweringDoes) {
  // Letters past ASCII sit at the start, in the middle and at the end, so the shortcut is left at
  // different points and nothing it has already written may be lost or doubled. The Kelvin sign
  // shrinks from three bytes to the one byte `k`, so a key can be shorter than its string.
  const std::string cases[] = {
      "",
      "node00001.example.org",
      "NODE00001.Example.ORG",
      "@[\\]^_`{|}~ AZaz09",
      std::string("a\0B\x01" "c\x7f", 6),
      "\xc3\x84" "BC",              // Ä first
      "abc\xc3\x84",                // Ä last
      "Stra\xc3\x9f" "E",           // ß inside
      "\xe2\x84\xaa",              // the Kelvin sign
      "x\xe2\x84\xaaY",
      "\xc7\x85z",                  // titlecase Dz
      "ab\xff\xfe" "CD",            // bytes that are no UTF-8
      "AB\xc3",                      // cut in a code point
      std::string("\xc3\x89\0Q", 4),
  };
  for (const auto& c : cases) EXPECT_EQ(keyOf(NewStringValue(c)), keyByLowering(c)) << c;
}

// An exact key match must mean == holds, for the join skips testing the
// equality then; the pairs that meet in the hash but differ under == show why
// the others are not exact.
TEST(JoinKeys, ExactKeysMeetOnlyEqualValues) {
  // Up to this magnitude each integer has a double of its own, so equal keys mean equal integers.
  // 2^53 + 1 rounds to 2^53 as a double and gets the same key, which is why it is not exact.
  constexpr int64_t k53 = int64_t{1} << 53;
  struct tc {
    Value v;
    bool exact;
  } cases[] = {
      {NewStringValue("k"), true},
      {NewStringValue("K"), true},
      {NewStringValue("\xe2\x84\xaa"), false},  // Kelvin: lowers to k
      {NewStringValue("node7.Example.org"), true},
      {NewStringValue("NODE7.example.ORG"), true},
      {NewStringValue("\xc3\x89"), false},
      {NewStringValue("\xc3\xa9"), false},
      {NewStringValue(""), true},
      {NewIntValue(3), true},
      {NewRealValue(3.0), false},
      {NewBoolValue(true), false},
      {NewIntValue(1), true},
      {NewIntValue(k53), true},
      {NewIntValue(-k53), true},
      {NewIntValue(k53 + 1), false},
      {NewRealValue(static_cast<double>(k53)), false},
      {NewUndefinedValue(), false},
      {NewErrorValue(), false},
      {NewListValue({NewIntValue(1)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(exactKey(c.v), c.exact) << c.v.String();
  int sharedButUnequal = 0;
  for (const auto& a : cases) {
    for (const auto& b : cases) {
      const std::string ka = keyOf(a.v), kb = keyOf(b.v);
      // Values without a key never meet in the hash and are passed over. The remaining pairs are
      // taken in both orders and include each value with itself.
      if (ka == "<none>" || ka != kb) continue;
      const bool eq = isTrue(applyBinaryValues(ast::BinaryOperator::Eq, a.v, b.v));
      if (exactKey(a.v) && exactKey(b.v)) {
        EXPECT_TRUE(eq) << a.v.String() << " == " << b.v.String();
      } else if (!eq) {
        // Counting these pairs keeps the test from passing emptily. The Kelvin sign alone adds
        // four, as it shares its key with both `k` and `K` in either order, and É with é adds two
        // more.
        ++sharedButUnequal;
      }
    }
  }
  // Kelvin and k, 2^53+1 and 2^53, true and 1, É and é: each both ways.
  EXPECT_GE(sharedButUnequal, 8);
}

// A wire row's borrowed reads answer as its copying reads do, and say which
// came from a literal of the wire form.
TEST(JoinKeys, BorrowedWireReadsMatchCopies) {
  auto tree = parseRec(
      "[ s = \"Node\"; long = \"a string too long for any small-string buffer\"; i = 7; r = 2.5; "
      "b = true; u = undefined; e = error; l = { 1, 2 }; x = i + 1; empty = \"\" ]");
  ASSERT_TRUE(tree);
  std::string bytes;
  ASSERT_TRUE(wire::EncodeInline(bytes, tree.get()));
  joinRow d(Rovel::FromAST(tree));
  struct tc {
    const char* name;
    bool literal;
  } cases[] = {{"s", true},  {"long", true}, {"i", true}, {"r", true},  {"b", true},     {"u", true},
               {"e", true},  {"l", false},   {"x", false}, {"missing", true}, {"empty", true}};
  for (const auto& c : cases) {
    // A fresh row each time: a read that needs the record decodes the row for good.
    joinRow w(bytes);
    // Starts as the opposite of what is expected, so a read that leaves the flag unset fails the
    // check below.
    bool literal = !c.literal;
    const Value got = w.evalBorrowed(c.name, &literal);
    EXPECT_EQ(got.String(), w.eval(c.name).String()) << c.name;
    EXPECT_EQ(got.String(), d.eval(c.name).String()) << c.name;
    // An attribute that is absent also counts as a literal: the wire form alone is enough to
    // answer undefined. The list and the expression `i + 1` do not count, since they need the
    // decoded record.
    EXPECT_EQ(literal, c.literal) << c.name;
    EXPECT_EQ(keyOf(got), keyOf(d.eval(c.name))) << c.name;
    // Starts true for the same reason: a decoded row has no wire literals to report, and the read
    // has to write false itself.
    bool fromDecoded = true;
    (void)d.evalBorrowed(c.name, &fromDecoded);
    EXPECT_FALSE(fromDecoded) << c.name;
  }
}

// Keys of whole rows, with the separator between equalities: a string's zero
// byte must not fake a second value.
TEST(JoinKeys, SeveralEqualitiesDoNotRunTogether) {
  JoinSpec s = twoTable();
  s.Equi = {{"x", "x"}, {"y", "y"}};
  auto plan = compileJoin(kDefaultJoinLimits, s);
  ASSERT_TRUE(plan);
  const auto& st = (*plan)->steps[0];
  auto rowFrom = [](std::string text) { return joinRow(Rovel::FromAST(parseRec(text))); };
  std::string k;
  joinRow mixed = rowFrom("[ x = 1; y = \"x\" ]");
  ASSERT_TRUE((*plan)->sideKey(st, mixed, k));
  // The values follow in the order of the equalities with a single zero byte between them. The
  // length is given because the literal contains that zero byte and would otherwise end at it.
  EXPECT_EQ(k, std::string("n1\0sx", 5));

  // ("a\0sb", "c") and ("a", "b\0sc") would both give sa 00 sb 00 sc unescaped.
  auto tree1 = Rovel::New();
  tree1->InsertAttrString("x", std::string("a\0sb", 4));
  tree1->InsertAttrString("y", "c");
  auto tree2 = Rovel::New();
  tree2->InsertAttrString("x", "a");
  tree2->InsertAttrString("y", std::string("b\0sc", 4));
  joinRow a{RovelPtr(tree1)}, b{RovelPtr(tree2)};
  std::string ka, kb;
  ASSERT_TRUE((*plan)->sideKey(st, a, ka));
  ASSERT_TRUE((*plan)->sideKey(st, b, kb));
  // With the escape, the first row's key holds 01 01 after `sa` and a bare zero byte after `sb`;
  // the second row's key has them the other way round. A bare zero byte can thus only be a
  // separator.
  EXPECT_NE(ka, kb);

  // One value without key bytes is enough to leave the whole row without a key: here y is
  // undefined, and in the next row x is a list. Such a row matches nothing.
  joinRow undef = rowFrom("[ x = 1 ]");
  EXPECT_FALSE((*plan)->sideKey(st, undef, k));
  joinRow list = rowFrom("[ x = {1}; y = 2 ]");
  EXPECT_FALSE((*plan)->sideKey(st, list, k));
}

TEST(JoinConditions, AliasedAndTreeFormsAgree) {
  // Each term through the compiled form and through the record row.
  struct tc {
    std::string term;
    bool want;
  } cases[] = {
      {"a.x == b.y", true},
      {"a.x < b.y", false},
      {"x > 1", false},  // a plain name reads nothing
      {"true", true},
      {"a.s =?= \"Ab\"", true},
      {"a.missing is undefined", true},
      {"strcat(a.s, b.s) == \"AbCd\"", true},
      {"a.x + b.y == 4", true},
      {"a.w == 4", true},
      // A side's attribute naming the other side's alias reads its own record,
      // where no such name is.
      {"a.r is undefined", true},
      {"a.t is undefined", true},
  };
  // Side a holds x = 2, so `x > 1` would be true if a condition read plain names from side 0, as
  // the row half of a first-step equality does. The expected false shows that conditions do not.
  auto ra = Rovel::FromAST(parseRec("[ x = 2; s = \"Ab\"; w = x * 2; r = b; t = a.x ]"));
  auto rb = Rovel::FromAST(parseRec("[ y = 2; s = \"Cd\" ]"));
  joinRow a{RovelPtr(ra)}, b{RovelPtr(rb)};
  for (const auto& c : cases) {
    JoinSpec s = twoTable();
    s.Cond = {c.term};
    auto plan = compileJoin(kDefaultJoinLimits, s);
    ASSERT_TRUE(plan) << c.term;
    joinSlots rows{&a, &b};
    // The resolver is given the address of the slots, so `rows` has to stay in place for as long
    // as `resolve` is used.
    auto resolve = sideResolver(&rows);
    EXPECT_EQ((*plan)->condHolds((*plan)->steps[0], rows, resolve), c.want) << c.term;
    // The tree fallback over the record row gives the same answer.
    auto rec = (*plan)->recordRow(rows);
    auto e = parser::ParseExpr(c.term);
    ASSERT_TRUE(e);
    EXPECT_EQ(isTrue(rec->EvaluateExpr(*e)), c.want) << c.term << " (record row)";
  }
}


// Comparisons of two side attributes are judged without the compiled program;
// over random values of every kind, in decoded and wire rows, the answer is
// the program's and the record row's.
TEST(JoinConditions, DirectComparisonsAgreeWithTheProgram) {
  // The values are picked to meet where rules differ: neighbouring integers that are one double,
  // strings that differ only in case or by a trailing space, both zeros, NaN. When y draws `y + 1`
  // or s draws `s`, the attribute refers to itself, and the forms still have to agree.
  const std::vector<std::string> vals = {
      "1", "2", "-3", "9007199254740993", "9007199254740992", "2.0", "1.5", "-0.0", "0.0", "\"ab\"", "\"AB\"",
      "\"aB \"", "\"\"", "\"\\u00e9\"", "\"\\u00c9\"", "true", "false", "undefined", "error", "{1, 2}",
      "[ q = 1 ]", "y + 1", "s", "real(\"NaN\")", "real(\"inf\")", "\"2\"", "b"};
  const std::vector<std::string> ops = {"==", "!=", "<", "<=", ">", ">=", "is", "isnt", "=?=", "=!="};
  const std::vector<std::string> names = {"x", "y", "s", "Missing"};
  uint64_t seed = 12345;
  auto next = [&](size_t n) {
    // A linear congruential generator that relies on unsigned wraparound at 2^64. The result is
    // taken from the upper bits, because the lowest bits of such a generator repeat after very few
    // steps. `n` must not be zero.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  auto record = [&] {
    return "[ x = " + vals[next(vals.size())] + "; y = " + vals[next(vals.size())] + "; s = " +
           vals[next(vals.size())] + " ]";
  };
  // Values that name other attributes ("b", "s", "y + 1") are read in the
  // side's own record by both: an alias of the row is no name of a side.
  int direct = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string ta = record(), tb = record();
    std::vector<std::string> terms;
    const size_t nterms = 1 + next(2);
    for (size_t t = 0; t < nterms; ++t) {
      // Each half draws its side on its own, so a term may compare two attributes of the same
      // side, such as `a.x < a.s`, or even an attribute with itself.
      const std::string l = std::string(next(2) ? "a." : "b.") + names[next(names.size())];
      const std::string r = std::string(next(2) ? "b." : "a.") + names[next(names.size())];
      terms.push_back(next(4) == 0 ? "(" + l + " " + ops[next(ops.size())] + " " + r + ")"
                                   : l + " " + ops[next(ops.size())] + " " + r);
    }
    JoinSpec s = twoTable();
    s.Cond = terms;
    // The same terms serve as ON and as WHERE, so condHolds and postHolds must give one answer
    // over the same rows.
    s.Post = terms;
    auto plan = compileJoin(kDefaultJoinLimits, s);
    ASSERT_TRUE(plan) << terms[0];
    const auto& st = (*plan)->steps[0];
    ASSERT_TRUE(st.condAlias) << terms[0];
    if (st.condDirect) ++direct;
    auto ra = Rovel::FromAST(parseRec(ta));
    auto rb = Rovel::FromAST(parseRec(tb));
    std::string wa, wb;
    ASSERT_TRUE(wire::EncodeInline(wa, ra->tree().get()));
    ASSERT_TRUE(wire::EncodeInline(wb, rb->tree().get()));
    joinRow da{RovelPtr(ra)}, db{RovelPtr(rb)}, xa{wa}, xb{wb};
    // Both rows decoded, both in wire form, and one of each, since the two halves of a comparison
    // may come from rows held in different forms.
    for (auto rows : {joinSlots{&da, &db}, joinSlots{&xa, &xb}, joinSlots{&da, &xb}}) {
      auto resolve = sideResolver(&rows);
      bool want = true;
      auto rec = (*plan)->recordRow(rows);
      for (const auto& t : terms) {
        auto e = parser::ParseExpr(t);
        ASSERT_TRUE(e);
        // Only true counts as holding: a term that gives undefined or error fails the row just as
        // false does.
        want = want && isTrue(rec->EvaluateExpr(*e));
      }
      auto [prog, decided] = st.condAlias->holds(resolve);
      ASSERT_TRUE(decided) << terms[0];
      EXPECT_EQ(prog, want) << ta << " " << tb << " " << terms[0];
      // condHolds tries the direct comparisons first where the step has them, so this line sets
      // them against the compiled program called above.
      EXPECT_EQ((*plan)->condHolds(st, rows, resolve), prog) << ta << " " << tb << " " << terms[0];
      EXPECT_EQ((*plan)->postHolds(rows, resolve), prog) << ta << " " << tb << " " << terms[0];
    }
  }
  // Without this floor the loop would also pass if no round ever used the direct form. More than
  // half of the 600 rounds have to use it.
  EXPECT_GT(direct, 300);
  // Other shapes keep the program.
  for (std::string term : {"a.x + 1 == b.y", "a.x == 1", "a.CurrentTime > b.y", "x == b.y", "a.x == b.y && true"}) {
    // Each term lacks something the direct form needs: arithmetic or a constant stands where an
    // attribute should, CurrentTime is no ordinary attribute, `x` names no side, or two conditions
    // are joined by `&&`.
    JoinSpec s = twoTable();
    s.Cond = {term};
    auto plan = compileJoin(kDefaultJoinLimits, s);
    ASSERT_TRUE(plan) << term;
    EXPECT_FALSE((*plan)->steps[0].condDirect) << term;
  }
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// The probe index answers every key as the bucket map does: short keys held
// in the slot and long ones compared in the map, single rows and lists, keys
// it lacks (among them prefixes and extensions of held ones), over enough keys
// that probes run on past taken slots and wrap around the table.
TEST(JoinProbeIndex, AnswersAsTheMapDoes) {
  std::vector<joinRow> rows(8);
  absl::flat_hash_map<std::string, rowList> buckets;
  std::vector<std::string> keys = {"", "sk", std::string("s\x01\x01", 3), std::string(36, 'a'), std::string(37, 'a'),
                                   "s" + std::string(200, 'z')};
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("snode{:05}.example.org", i));
  for (size_t i = 0; i < keys.size(); ++i) {
    rowList& b = buckets[keys[i]];
    // Key i gets i % 3 + 1 rows, so lists of one, two and three take turns. Of the 3006 different
    // keys, 1002 hold a single row. The stored pointers stay valid because `rows` was given its
    // full size at the start.
    for (size_t n = 0; n <= i % 3; ++n) b.push_back(&rows[(i + n) % rows.size()]);
  }
  std::vector<std::string> probes = keys;
  // Near misses: a prefix of a held key, an extension, one that differs only in case, and the
  // number just past the last node. Keys are lowered when they are made, so the index itself
  // compares bytes exactly and `sK` must not find `sk`.
  for (const char* miss : {"s", "sK", "skk", "snode03000.example.org", "snode00001.example.or"}) probes.push_back(miss);
  probes.push_back(std::string(35, 'a'));
  probes.push_back(std::string(38, 'a'));
  probes.push_back("s" + std::string(199, 'z'));
  // Hashes narrowed: whole, every key on one chain under one tag, one chain
  // with tags apart, spread under one tag, a few places and tags.
  for (const uint64_t mask : {~uint64_t{0}, uint64_t{0}, uint64_t{0xffffffff00000000}, uint64_t{0xffffffff},
                              uint64_t{0x0000000300000003}}) {
    bucketIndex index;
    EXPECT_TRUE(index.empty());
    // Built only after the map is complete, since the index goes back to the map for its long
    // keys.
    index.build(buckets, mask);
    ASSERT_FALSE(index.empty());
    uint32_t singles = 0;
    std::vector<bool> ordSeen(keys.size());
    for (const auto& p : probes) {
      bucketIndex::rows got;
      uint32_t ord = 0;
      const bool found = index.find(p, got, ord);
      auto it = buckets.find(p);
      ASSERT_EQ(found, it != buckets.end()) << p << " mask " << std::hex << mask;
      // Compared a word at a time, zeros after it, the same answer.
      std::string padded = p;
      // Rounds the length up to whole eight-byte words and adds one word of zeros: 2 bytes become
      // 16, and 8 also become 16. The view passed on keeps the key's own length, so the zeros are
      // there to be read but are no part of the key.
      padded.resize((p.size() + 7) / 8 * 8 + 8, '\0');
      bucketIndex::rows wordGot;
      uint32_t wordOrd = 0;
      ASSERT_EQ(index.find(std::string_view(padded.data(), p.size()), wordGot, wordOrd, true), found) << p;
      if (!found) continue;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), wordGot.begin(), wordGot.end())) << p;
      EXPECT_EQ(wordOrd, ord) << p;
      EXPECT_EQ(std::vector<const joinRow*>(got.begin(), got.end()), it->second) << p << " mask " << std::hex << mask;
      // A single row's number is its own, below singles(); a list has none.
      if (it->second.size() != 1) {
        EXPECT_EQ(ord, bucketIndex::kNoOrd) << p;
        continue;
      }
      ASSERT_LT(ord, index.singles()) << p;
      // Numbers that never repeat and stay below singles(), together with the matching count after
      // the loop, mean that the single rows are numbered 0 to singles() - 1 without gaps.
      EXPECT_FALSE(ordSeen[ord]) << p;
      ordSeen[ord] = true;
      ++singles;
    }
    EXPECT_EQ(singles, index.singles()) << std::hex << mask;
  }
  bucketIndex none;
  // The empty map is a temporary that is gone once this statement ends, so the lookup below has to
  // answer `not found` without it.
  none.build({});
  bucketIndex::rows got;
  EXPECT_FALSE(none.find("sk", got));
}

// A probe key made on the stack is appendKeyString's key byte for byte, and
// is refused exactly where that key is not the string lowered: bytes 0x00 and
// 0x01 (escaped), bytes past ASCII (lowered by code point), strings too long
// for the buffer. Lengths cross the eight-byte words, letters sit at every
// position of a word and next to the range's ends ('@', '[', '`', '{').
TEST(JoinProbeIndex, StackKeysAreTheKeyBytes) {
  // The last string pairs the largest ASCII byte with 0x02, the smallest byte that is written
  // without an escape. Both must be accepted and left unchanged.
  std::vector<std::string> strs = {"", "a", "Z", "@[`{", "AZaz09@[`{~\x7f", "Node0001.Example.ORG", "\x7f\x02"};
  for (size_t n = 1; n <= 66; ++n) {
    std::string up, mixed;
    for (size_t i = 0; i < n; ++i) {
      up += static_cast<char>('A' + i % 26);
      mixed += static_cast<char>(i % 2 ? 'a' + i % 26 : 'A' + (i * 7) % 26);
    }
    strs.push_back(up);
    strs.push_back(mixed);
  }
  for (const std::string& bad : {std::string("ab\0cd", 5), std::string("\x01"), std::string("Stra\xc3\x9f" "e"),
                                 std::string("\xe2\x84\xaa"), std::string("abcdefg\x80")}) {
    strs.push_back(bad);
  }
  for (const std::string& str : strs) {
    std::string want;
    const bool ascii = appendKeyString(want, str);
    // Bytes 0 and 1 are ASCII but get escaped, so the ASCII answer alone is not enough. The cast
    // makes the upper bound hold on platforms where char is signed and on those where it is not.
    const bool plainBytes =
        std::all_of(str.begin(), str.end(), [](char c) { return c > 1 && static_cast<unsigned char>(c) < 0x80; });
    plainKey k;
    const bool made = k.make(str);
    // The length must be strictly below kMax because the key is one byte longer than the string:
    // the leading `s` needs room too.
    EXPECT_EQ(made, ascii && plainBytes && str.size() < plainKey::kMax) << str;
    if (!made) continue;
    EXPECT_EQ(k.view(), want) << str;
    EXPECT_EQ(keyHash(k.view()), keyHash(want)) << str;
    // The hash made beside the key is the held key's, which the index
    // was built with.
    EXPECT_EQ(k.hash(), keyHash(want)) << str;
  }
}

}  // namespace
}  // namespace rovel::db
