/*
 * Exercises the operators by two routes: expression text that is evaluated and shown as a string,
 * and operators applied directly to values built in the test. Tables of text go through one
 * helper, while nested loops cover grids of operands and mostly check the kind of the result. For
 * arithmetic, bitwise and relational operators an error operand wins over undefined, and undefined
 * wins over a kind mismatch; identity and logical operators follow their own tables. The final
 * test evaluates the same comparison by both routes and requires equal results. In shown text a
 * leading r marks a real, so "r3.5" is a real and "3" an integer.
 */
#include "rovel/operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rovel/record.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::Eval;
using testing::Record;
using testing::Show;
using testing::ShowEval;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of a table: the expression text and the exact string its result must show as, kind
// marker included.
struct TextCase {
  const char* expr;
  const char* want;
};

// Evaluates each row against `scope`, or without a record when it is null. A failed row does not
// stop the loop, and since each failure reports this same source line, the expression is streamed
// to tell the rows apart.
void ExpectAll(std::initializer_list<TextCase> cases, const Rovel* scope = nullptr) {
  for (const auto& c : cases) EXPECT_EQ(ShowEval(c.expr, scope), c.want) << c.expr;
}

TEST(OpArithmetic, OverflowDivisionModulo) {
  ExpectAll({
      {"9223372036854775807 + 1", "-9223372036854775808"},
      {"-9223372036854775808 - 1", "9223372036854775807"},
      {"9223372036854775807 * 2", "-2"},
      {"-9223372036854775808 * -1", "-9223372036854775808"},
      {"1e308 * 10.0", "error"},
      {"-1e308 * 10.0", "r-Inf"},
      {"true + true", "2"},
      {"1 + 2.5", "r3.5"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"7 / 0", "error"},
      {"7.0 / 2", "r3.5"},
      {"-9223372036854775808 / -1", "9223372036854775807"},
      {"1 / 0.0", "error"},
      {"-1 / 0.0", "r-Inf"},
      {"0 / 0.0", "rNaN"},
      {"7 % 0", "error"},
      {"7 % -1", "0"},
      {"-9223372036854775808 % -1", "0"},
      {"-7 % 3", "-1"},
      {"7.5 % 2", "error"},
      {"true % 2", "1"},
      {"\"a\" + 1", "error"},
      {"undefined + \"a\"", "undefined"},
      {"error + undefined", "error"},
  });
}

// The rows for << and for a non-negative left operand fit a count taken modulo 64: 8 >> 65 equals
// 8 >> 1, which is 4, and 1 << -1 moves the bit to position 63. A negative left operand has rows
// of its own: -8 >> -3 leaves -8, and -8 >>> 0 and -8 >>> 64 both give 0 while counts 1 and 65
// agree. Unlike in arithmetic, a boolean operand is an error.
TEST(OpBitwise, ShiftsOfEveryCount) {
  ExpectAll({
      {"1 << 64", "1"},
      {"1 << -1", "-9223372036854775808"},
      {"-8 >> 1", "-4"},
      {"-8 >> 100", "-1"},
      {"-8 >> 0", "-8"},
      {"-8 >> -3", "-8"},
      {"8 >> 65", "4"},
      {"-8 >>> 0", "0"},
      {"-8 >>> 1", "9223372036854775804"},
      {"-8 >>> 64", "0"},
      {"-8 >>> 65", "9223372036854775804"},
      {"8 >>> 1", "4"},
      {"true & 1", "error"},
      {"6 & 3", "2"},
      {"6 | 3", "7"},
      {"6 ^ 3", "5"},
      {"1.0 | 1", "error"},
      {"undefined << 1", "undefined"},
  });
}

// Every count against every interesting left operand: results must be integers and
// the sanitizers must see no undefined behaviour.
TEST(OpBitwise, ShiftGridHasNoUndefinedBehaviour) {
  const int64_t xs[] = {0, 1, -1, -8, 8, kMin, kMax};
  // The counts sit on both sides of 0, 64 and -64 and at the ends of the range, because C++ leaves
  // a shift by a negative count or by 64 and more undefined for a 64-bit integer, and subtracting
  // from kMin would overflow.
  const int64_t ns[] = {kMin, kMin + 1, -65, -64, -63, -1, 0, 1, 62, 63, 64, 65, 127, 128, kMax};
  const ast::BinaryOperator ops[] = {ast::BinaryOperator::Shl, ast::BinaryOperator::Shr, ast::BinaryOperator::UShr};
  for (int64_t x : xs) {
    for (int64_t n : ns) {
      for (auto op : ops) {
        Value v = applyBinaryValues(op, NewIntValue(x), NewIntValue(n));
        // Only the kind is checked over the grid; the values of three corner cases are pinned
        // after the loops.
        EXPECT_TRUE(v.IsInteger()) << x << " " << static_cast<int>(op) << " " << n;
      }
    }
  }
  // An arithmetic shift keeps the sign: -2^63 divided by 2^62 is -2.
  EXPECT_EQ(applyBinaryValues(ast::BinaryOperator::Shr, NewIntValue(kMin), NewIntValue(62)).intVal, -2);
  // The sign bit moves from position 63 down to position 0, leaving 1.
  EXPECT_EQ(applyBinaryValues(ast::BinaryOperator::UShr, NewIntValue(kMin), NewIntValue(63)).intVal, 1);
  // The low six bits of kMin are zero, so this count behaves like the 0 in "-8 >>> 0", which also
  // gives 0.
  EXPECT_EQ(applyBinaryValues(ast::BinaryOperator::UShr, NewIntValue(-1), NewIntValue(kMin)).intVal, 0);
}

// Pairs the ends of the integer range with the small values around zero, which reaches overflow in
// Add, Sub and Mul as well as kMin / -1 and kMin % -1, both of which trap or are undefined in
// plain C++.
TEST(OpArithmetic, ExtremesHaveNoUndefinedBehaviour) {
  const int64_t xs[] = {kMin, kMin + 1, -1, 0, 1, kMax};
  const ast::BinaryOperator ops[] = {ast::BinaryOperator::Add, ast::BinaryOperator::Sub, ast::BinaryOperator::Mul,
                                     ast::BinaryOperator::Div, ast::BinaryOperator::Mod};
  for (int64_t a : xs) {
    for (int64_t b : xs) {
      for (auto op : ops) {
        Value v = applyBinaryValues(op, NewIntValue(a), NewIntValue(b));
        // A zero right operand may give an error, as Div and Mod need; with any other right
        // operand the result must be an integer.
        EXPECT_TRUE(v.IsInteger() || (b == 0 && v.IsError())) << a << " op " << b;
      }
    }
  }
  // 2^63 does not fit in 64 signed bits, so negating kMin wraps back to kMin.
  EXPECT_EQ(applyUnaryValue(ast::UnaryOperator::Neg, NewIntValue(kMin)).intVal, kMin);
  EXPECT_EQ(applyUnaryValue(ast::UnaryOperator::BitNot, NewIntValue(kMin)).intVal, kMax);
  // Reals at the ends of the range stay reals; only positive infinity is an error.
  EXPECT_TRUE(applyBinaryValues(ast::BinaryOperator::Add, NewRealValue(kNaN), NewIntValue(kMin)).IsReal());
  EXPECT_TRUE(applyBinaryValues(ast::BinaryOperator::Mul, NewRealValue(kInf), NewIntValue(1)).IsError());
  EXPECT_TRUE(applyBinaryValues(ast::BinaryOperator::Mul, NewRealValue(-kInf), NewIntValue(1)).IsReal());
}

// Relational operators and == ignore the case of ASCII letters and mix numbers with booleans,
// while `is` demands the same kind and the same case: true == 1 holds but true is 1 does not. An
// integer compared with a real is compared as a real, so 9007199254740993 (2^53 + 1) rounds to
// 2^53 and is not greater than 9007199254740992.0, though it is greater than the integer. Lists
// and records have no equality, so comparing two of the same kind is an error even with `is` and
// `isnt`.
TEST(OpComparison, StringsNumbersAndIdentity) {
  ExpectAll({
      {"\"abc\" < \"ABD\"", "true"},
      {"\"abc\" == \"ABC\"", "true"},
      {"\"abc\" != \"ABC\"", "false"},
      {"\"abc\" is \"ABC\"", "false"},
      {"\"abc\" =?= \"abc\"", "true"},
      {"\"abc\" =!= \"ABC\"", "true"},
      {"\"ab\" < \"abc\"", "true"},
      {"\"\xC3\xA9\" > \"z\"", "true"},
      {"\"a\" < 1", "error"},
      {"undefined == 1", "undefined"},
      {"error == undefined", "error"},
      {"undefined is undefined", "true"},
      {"error is error", "true"},
      {"undefined isnt 1", "true"},
      {"{1} == {1}", "error"},
      {"{1} is {1}", "error"},
      {"{1} isnt {1}", "error"},
      {"{1} is 1", "false"},
      {"[a = 1] is [a = 1]", "error"},
      {"1 is 1.0", "false"},
      {"true is 1", "false"},
      {"true == 1", "true"},
      {"1 == 1.0", "true"},
      {"false < true", "true"},
      {"true > 0", "true"},
      {"0.0 == -0.0", "true"},
      {"0.0 is -0.0", "true"},
      {"9007199254740993 > 9007199254740992.0", "false"},
      {"9007199254740993 > 9007199254740992", "true"},
  });
  // NaN is unordered and not even identical to itself: each operator in this loop gives false, and
  // only the Ne check after it gives true. The values are passed directly to the operator, so no
  // expression has to produce a NaN.
  Value nan = NewRealValue(kNaN);
  for (auto op : {ast::BinaryOperator::Lt, ast::BinaryOperator::Le, ast::BinaryOperator::Gt,
                  ast::BinaryOperator::Ge, ast::BinaryOperator::Eq, ast::BinaryOperator::Is}) {
    EXPECT_EQ(Show(applyBinaryValues(op, nan, nan)), "false") << static_cast<int>(op);
    EXPECT_EQ(Show(applyBinaryValues(op, nan, NewIntValue(1))), "false") << static_cast<int>(op);
  }
  EXPECT_EQ(Show(applyBinaryValues(ast::BinaryOperator::Ne, nan, nan)), "true");
}

// The result is exactly -1, 0 or 1, and a string that is a prefix of the other sorts first.
TEST(OpComparison, CompareStringsFoldOrder) {
  EXPECT_EQ(CompareStringsFold("abc", "ABC"), 0);
  EXPECT_EQ(CompareStringsFold("abc", "ABD"), -1);
  EXPECT_EQ(CompareStringsFold("b", "A"), 1);
  EXPECT_EQ(CompareStringsFold("a", "ab"), -1);
  EXPECT_EQ(CompareStringsFold("", ""), 0);
  // Only A-Z fold; other bytes compare unsigned as they are.
  EXPECT_EQ(CompareStringsFold("\xC3\x89", "\xC3\xA9"), -1);
  EXPECT_EQ(CompareStringsFold("[", "a"), -1);  // '[' is 0x5B, below 'a' but above 'A'
  // Pins the direction of folding: 'A' becomes 'a' (0x61), which is above '[' (0x5B). Folding to
  // upper case would compare 0x5B with 0x41 and give 1.
  EXPECT_EQ(CompareStringsFold("[", "A"), -1);
}

// Called directly, valuesEqual answers undefined for an undefined left and an error right value,
// whereas the == operator gives error for an error and undefined. For strings and numbers it
// agrees with ==: case is ignored and 1 equals 1.0.
TEST(OpComparison, ValuesEqualOutsideEvaluation) {
  EXPECT_TRUE(valuesEqual(NewUndefinedValue(), NewErrorValue()).IsUndefined());
  EXPECT_TRUE(valuesEqual(NewErrorValue(), NewErrorValue()).IsError());
  EXPECT_EQ(Show(valuesEqual(NewStringValue("A"), NewStringValue("a"))), "true");
  EXPECT_EQ(Show(valuesEqual(NewIntValue(1), NewRealValue(1.0))), "true");
}

// The kind of the result for every pair of kinds, per operator family.
TEST(OpPropagation, EveryKindPair) {
  auto rec = Rovel::New();
  const Value samples[] = {
      NewUndefinedValue(), NewErrorValue(), NewBoolValue(true), NewIntValue(3),
      NewRealValue(2.5),   NewStringValue("s"), NewListValue({NewIntValue(1)}), NewRovelValue(rec),
  };
  // Booleans count as numbers for arithmetic, ordering and equality, and as integers for Mod, but
  // the bitwise check further down asks for IsInteger on both sides and so leaves them out.
  auto numeric = [](const Value& v) { return v.IsBool() || v.IsNumber(); };
  auto intLike = [](const Value& v) { return v.IsBool() || v.IsInteger(); };
  using T = ValueType;
  using O = ast::BinaryOperator;
  for (const Value& a : samples) {
    for (const Value& b : samples) {
      // Adds both operands to a failure message, which would otherwise show only the two kinds.
      SCOPED_TRACE(a.String() + " , " + b.String());
      bool err = a.IsError() || b.IsError();
      bool undef = a.IsUndefined() || b.IsUndefined();
      // The order of the tests is the rule itself: error first, then undefined, then the kind
      // check. Testing kinds first would expect an error for undefined + "s", which must be
      // undefined.
      T arith = err ? T::Error : undef ? T::Undefined : !(numeric(a) && numeric(b)) ? T::Error
                : intLike(a) && intLike(b) ? T::Integer : T::Real;
      for (O op : {O::Add, O::Sub, O::Mul}) EXPECT_EQ(applyBinaryValues(op, a, b).Type(), arith);
      T mod = err ? T::Error : undef ? T::Undefined : intLike(a) && intLike(b) ? T::Integer : T::Error;
      EXPECT_EQ(applyBinaryValues(O::Mod, a, b).Type(), mod);
      T bits = err ? T::Error : undef ? T::Undefined : a.IsInteger() && b.IsInteger() ? T::Integer : T::Error;
      for (O op : {O::BitAnd, O::BitOr, O::BitXor, O::Shl, O::Shr, O::UShr}) {
        EXPECT_EQ(applyBinaryValues(op, a, b).Type(), bits);
      }
      T rel = err ? T::Error : undef ? T::Undefined
              : (numeric(a) && numeric(b)) || (a.IsString() && b.IsString()) ? T::Boolean : T::Error;
      for (O op : {O::Lt, O::Le, O::Gt, O::Ge}) EXPECT_EQ(applyBinaryValues(op, a, b).Type(), rel);
      // Beyond what the numeric test already admits, this adds string against string. Two lists or
      // two records fall through to Error.
      bool sameScalar = a.Type() == b.Type() && (a.IsBool() || a.IsNumber() || a.IsString());
      T eq = err ? T::Error : undef ? T::Undefined
             : sameScalar || (numeric(a) && numeric(b)) ? T::Boolean : T::Error;
      for (O op : {O::Eq, O::Ne}) EXPECT_EQ(applyBinaryValues(op, a, b).Type(), eq);
      // Identity answers with a boolean even for undefined and error operands; the exceptions are
      // two lists or two records, which give an error.
      bool noIdentity = a.Type() == b.Type() && (a.IsList() || a.IsRovel());
      for (O op : {O::Is, O::Isnt}) {
        EXPECT_EQ(applyBinaryValues(op, a, b).Type(), noIdentity ? T::Error : T::Boolean);
      }
    }
  }
}

// The tables are not symmetric: false && error is false because the left side decides, but error
// && false is error. An undefined left side still lets the right side decide, so undefined &&
// false is false and undefined || true is true. Each cell is checked twice, on values and on
// evaluated text. The rows after the loops show that numbers serve as conditions while strings and
// records give an error.
TEST(OpLogical, TruthTables) {
  const Value states[] = {NewBoolValue(false), NewBoolValue(true), NewUndefinedValue(), NewErrorValue()};
  // Rows: left operand, columns: right operand, in the order false true undefined error.
  const char* andWant[4][4] = {{"false", "false", "false", "false"},
                               {"false", "true", "undefined", "error"},
                               {"false", "undefined", "undefined", "error"},
                               {"error", "error", "error", "error"}};
  const char* orWant[4][4] = {{"false", "true", "undefined", "error"},
                              {"true", "true", "true", "true"},
                              {"undefined", "true", "undefined", "error"},
                              {"error", "error", "error", "error"}};
  const char* texts[] = {"false", "true", "undefined", "error"};
  for (int l = 0; l < 4; l++) {
    for (int r = 0; r < 4; r++) {
      EXPECT_EQ(applyBinaryValues(ast::BinaryOperator::And, states[l], states[r]).String(), andWant[l][r]);
      EXPECT_EQ(applyBinaryValues(ast::BinaryOperator::Or, states[l], states[r]).String(), orWant[l][r]);
      std::string a = std::string(texts[l]) + " && " + texts[r];
      std::string o = std::string(texts[l]) + " || " + texts[r];
      EXPECT_EQ(ShowEval(a), andWant[l][r]) << a;
      EXPECT_EQ(ShowEval(o), orWant[l][r]) << o;
    }
  }
  ExpectAll({
      {"1 && 2", "true"},
      {"0.0 || 0", "false"},
      {"\"x\" || true", "error"},
      {"undefined && false", "false"},
      {"undefined || true", "true"},
      {"{} && true", "error"},
  });
}

// The right operand is not evaluated when the left decides: a cyclic right operand
// would otherwise turn the result into error.
TEST(OpLogical, ShortCircuitSkipsTheRightOperand) {
  // Evaluating c needs c itself, so it gives an error whenever it is reached. "false && c" can
  // therefore be false only if c was skipped, and "undefined || c" is an error because undefined
  // does not decide.
  auto r = Record("[c = c + 1]");
  ExpectAll(
      {
          {"false && c", "false"},
          {"true || c", "true"},
          {"error && c", "error"},
          {"true && c", "error"},
          {"undefined || c", "error"},
          {"(false && c) || (true || c)", "true"},
      },
      r.get());
  // ShortCircuit returns a value and a flag telling whether the left operand alone decides the
  // result; false decides && but true does not, and an operator such as + is never decided this
  // way.
  Evaluator ev;
  EXPECT_EQ(Show(ev.ShortCircuit("&&", NewBoolValue(false)).first), "false");
  EXPECT_TRUE(ev.ShortCircuit("&&", NewBoolValue(false)).second);
  EXPECT_FALSE(ev.ShortCircuit("&&", NewBoolValue(true)).second);
  EXPECT_TRUE(ev.ShortCircuit("||", NewStringValue("x")).first.IsError());
  EXPECT_FALSE(ev.ShortCircuit("+", NewBoolValue(true)).second);
  // The states are 0 for true, 1 for false, 2 for undefined and 3 for a value that cannot be a
  // condition. NaN counts as true because it is not equal to zero.
  EXPECT_EQ(ConditionState(NewIntValue(2)), 0);
  EXPECT_EQ(ConditionState(NewRealValue(0.0)), 1);
  EXPECT_EQ(ConditionState(NewRealValue(kNaN)), 0);
  EXPECT_EQ(ConditionState(NewUndefinedValue()), 2);
  EXPECT_EQ(ConditionState(NewStringValue("")), 3);
}

// Each text holds 5000 operators, so evaluation that went one level deeper per operator would run
// into the depth limit and fail to give the expected boolean.
TEST(OpLogical, LongChainsDoNotCountTowardTheDepthLimit) {
  for (const char* op : {" && ", " || "}) {
    std::string text = "false";
    for (int i = 0; i < 5000; i++) text += std::string(op) + "true";
    // The operator text starts with a space, so its character 1 tells && from ||. The leading
    // false settles the && chain as false, while the first true settles the || chain as true.
    EXPECT_EQ(ShowEval(text), op[1] == '&' ? "false" : "true");
    std::string allTrue = "true";
    for (int i = 0; i < 5000; i++) allTrue += std::string(op) + "true";
    EXPECT_EQ(ShowEval(allTrue), "true");
  }
  // Parentheses around the left operand keep the chain going.
  std::string nested = "true";
  for (int i = 0; i < 3000; i++) nested = "(" + nested + " && true)";
  EXPECT_EQ(ShowEval(nested), "true");
}

TEST(OpUnary, EveryKind) {
  ExpectAll({
      {"!0", "true"},
      {"!5", "false"},
      {"!0.0", "true"},
      {"!-0.0", "true"},
      {"!true", "false"},
      {"!\"x\"", "error"},
      {"!undefined", "undefined"},
      {"-true", "error"},
      {"+true", "error"},
      {"~1.0", "error"},
      {"~0", "-1"},
      {"-(2.5)", "r-2.5"},
      {"+\"s\"", "error"},
      {"-error", "error"},
      {"-undefined", "undefined"},
      {"- {1}", "error"},
  });
  // NaN counts as true, in line with ConditionState, so its negation is false.
  EXPECT_EQ(Show(applyUnaryValue(ast::UnaryOperator::Not, NewRealValue(kNaN))), "false");
  EXPECT_TRUE(applyUnaryValue("?", NewIntValue(1)).IsError());
  // Expression text accepts =?= as an operator, but as an operator name passed to this function it
  // is unknown and gives an error, like "?" above.
  EXPECT_TRUE(applyBinaryValues("=?=", NewIntValue(1), NewIntValue(1)).IsError());
}

// The literal fast path and the general path (operands evaluated, then the operator)
// give the same value for every operand shape.
TEST(OpComparison, FastPathAgreesWithGeneralPath) {
  // The record holds plain literals (i, r, s, t, b), attributes that must be computed (ni, ns), a
  // list, and a cycle (cyc), so that operand shapes that can and cannot be read directly meet in
  // the loops.
  auto r = Record(R"([
      i = 1; r = 1.0; s = "Abc"; t = "abc"; b = true; u = undefined; e = error;
      ni = 0 + 1; ns = strcat("a"); l = {1}; cyc = cyc
  ])");
  const char* operands[] = {"1",  "1.0", "\"abc\"", "true", "undefined", "error", "i",    "r",   "s",
                            "t",  "b",   "u",       "e",    "ni",        "ns",    "l",    "cyc", "missing",
                            "self", "my", "MY.i",   "TARGET.i", "PARENT.i", ".i", "-1", "(i)"};
  const char* ops[] = {"<", "<=", ">", ">=", "==", "!=", "is", "isnt"};
  Evaluator general(r.get());
  for (const char* a : operands) {
    for (const char* b : operands) {
      for (const char* op : ops) {
        std::string text = std::string(a) + " " + op + " " + b;
        Value fast = Eval(text, r.get());
        // The general path evaluates each operand on its own and only then applies the operator.
        // RecoverCyclic surrounds it because operands such as cyc refer to themselves.
        Value slow = general.RecoverCyclic([&] {
          Value l = general.Evaluate(testing::ParseE(a));
          Value rr = general.Evaluate(testing::ParseE(b));
          return general.ApplyBinaryOp(op, l, rr);
        });
        // One evaluator serves all the combinations, so its scope is set back to the record before
        // the next one.
        general.SetScope(r.get());
        EXPECT_EQ(Show(fast), Show(slow)) << text;
      }
    }
  }
  // A record without self or my attributes: self is the record itself.
  EXPECT_EQ(ShowEval("self == 1", r.get()), "error");
  EXPECT_EQ(ShowEval("my is undefined", r.get()), "false");
  // An attribute named self takes precedence over the built-in meaning, so the comparison sees 1
  // rather than a record.
  auto s = Record("[self = 1]");
  EXPECT_EQ(ShowEval("self == 1", s.get()), "true");
}

}  // namespace
}  // namespace rovel
