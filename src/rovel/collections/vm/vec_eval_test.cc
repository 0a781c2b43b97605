// The vector engine must give, row for row, what the row interpreter gives for each
// record, or give up: a table of expressions over columns of every shape.
#include "rovel/collections/vm/vec_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/collections/vm/vec_test_source.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

using testing::MemSource;

// 150 is 64 + 64 + 22, so loops that work on 64-bit words also have to handle a last word that is
// only partly used.
constexpr int64_t kRows = 150;  // two whole words and a tail
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The type number goes in front of the printed text, so two values of different types stay unequal
// even if they print alike. Comparing text also lets a NaN match a NaN, which comparing the
// numbers would not.
std::string show(const Value& v) { return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String(); }

// The same data held twice: as columns in `src` for the vector engine, and by name in `rows` for
// the row interpreter. Both must be filled with equal values for a name, or the tests report a
// disagreement that lies in the data.
struct Table {
  MemSource src{kRows};
  std::map<std::string, std::vector<Value>> rows;  // what each record holds

  void put(const std::string& name, std::vector<Value> vals) { rows[name] = std::move(vals); }

  // Turns the columns into one record per row. It indexes without a check, so every vector given
  // to put needs at least kRows entries.
  std::vector<std::shared_ptr<Rovel>> records() const {
    std::vector<std::shared_ptr<Rovel>> out;
    for (int64_t i = 0; i < kRows; i++) {
      auto r = Rovel::New();
      for (const auto& [name, vals] : rows) {
        const Value& v = vals[static_cast<size_t>(i)];
        // An undefined value is expressed by leaving the attribute out of the record; an error
        // value is stored like any other.
        if (!v.IsUndefined()) r->InsertValue(name, v);
      }
      out.push_back(std::move(r));
    }
    return out;
  }
};

// The value lists have different lengths, so columns pair up in many ways. Lengths 10 and 9 share
// no factor, so the pairs of `i` and `x` repeat only after 90 rows and all of them occur within
// 150. `x` and `m` both repeat every 9 rows and so meet in fixed pairs.
Table makeTable() {
  Table t;
  std::vector<Value> iv, xv, sv, mv, bv, kv, ksv;
  std::vector<int64_t> w, u, q;
  std::vector<std::string> ds;
  const char* const kStrs[] = {"abc", "ABC", "Abd", "", "zz", "m", "q", "abc "};
  const double kReals[] = {0.0, -0.0, 1.5, -2.25, 1e308, -1e308, std::nan(""), 3.0, 1e-300};
  // Includes values whose results leave the 64-bit range: kMax under `i + 1`, kMin under `i - 1`
  // and `-i`, and 4611686018427387904, which is 2^62, under `i * 2`.
  const int64_t kInts[] = {0, 1, -1, 2, 5, kMax, kMin, 1000, -77, 4611686018427387904};
  for (int64_t i = 0; i < kRows; i++) {
    iv.push_back(NewIntValue(kInts[i % 10]));
    xv.push_back(NewRealValue(kReals[i % 9]));
    sv.push_back(NewStringValue(kStrs[i % 8]));
    // Stepping by 3 through 8 strings still reaches all of them but in another order than `s`. The
    // two columns hold the same string when i is a multiple of 4: at row 4 both use index 4, at
    // row 1 they use 1 and 3.
    ds.push_back(kStrs[(i * 3) % 8]);
    // Ranges from -100 to 99 without a repeat in 150 rows. Row 0 gives -100 and row 3 gives 111 -
    // 100 = 11, so the literals in `w <= -100` and `w == 11` each have a row that meets them
    // exactly.
    w.push_back((i * 37) % 200 - 100);
    // Stays within 0 to 255, the range of one unsigned byte, to suit the one-byte plane it is
    // loaded into below.
    u.push_back((i * 53) % 256);
    // Signs alternate by row. The largest magnitude is 149 x 1000003 = 149000447, which fits the
    // four-byte plane; larger multipliers must keep to that limit.
    q.push_back(i % 2 ? -(i * 1000003) : i * 7919);
    switch (i % 9) {
      case 0:
        mv.push_back(NewIntValue(3));
        break;
      case 1:
        mv.push_back(NewRealValue(3.0));
        break;
      case 2:
        mv.push_back(NewBoolValue(true));
        break;
      case 3:
        mv.push_back(Value{});
        break;
      case 4:
        mv.push_back(NewErrorValue());
        break;
      case 5:
        mv.push_back(NewStringValue("3"));
        break;
      case 6:
        mv.push_back(NewIntValue(0));
        break;
      case 7:
        mv.push_back(NewRealValue(std::nan("")));
        break;
      default:
        // 70 bytes is above the 64 from which a string is charged in script mode, so this cell
        // costs 70 / 64 = 1 unit there.
        mv.push_back(NewStringValue(std::string(70, 'x')));
        break;
    }
    switch (i % 4) {
      case 0:
        bv.push_back(NewBoolValue(true));
        break;
      case 1:
        bv.push_back(NewBoolValue(false));
        break;
      case 2:
        bv.push_back(Value{});
        break;
      default:
        bv.push_back(NewErrorValue());
        break;
    }
    // `k` and `ks` are given to the source as one constant each, so every record must hold that
    // same value.
    kv.push_back(NewIntValue(7));
    ksv.push_back(NewStringValue("Abc"));
  }
  auto ints = [](const std::vector<int64_t>& xs) {
    std::vector<Value> out;
    for (int64_t x : xs) out.push_back(NewIntValue(x));
    return out;
  };
  t.src.data("i", iv);
  t.put("i", iv);
  t.src.data("x", xv);
  t.put("x", xv);
  t.src.data("s", sv);
  t.put("s", sv);
  t.src.data("m", mv);
  t.put("m", mv);
  t.src.mask("b", bv);
  t.put("b", bv);
  t.src.constant("k", kv[0]);
  t.put("k", kv);
  t.src.constant("ks", ksv[0]);
  t.put("ks", ksv);
  t.src.raw("w", w, 2, false);
  t.put("w", ints(w));
  t.src.raw("u", u, 1, true);
  t.put("u", ints(u));
  t.src.raw("q", q, 4, false);
  t.put("q", ints(q));
  t.src.dict("d", ds);
  std::vector<Value> lv;
  // Covers an undefined row, an empty list, a value that is not a list, and lists of three
  // integers. The sums stay in range: row 3 gives 3 - 100 + kMax, which is kMax - 97.
  for (int64_t i = 0; i < kRows; i++) {
    switch (i % 5) {
      case 0:
        lv.emplace_back();
        break;
      case 1:
        lv.push_back(NewListValue({}));
        break;
      case 2:
        lv.push_back(NewStringValue("notalist"));
        break;
      default:
        lv.push_back(NewListValue({NewIntValue(i % 7), NewIntValue(-100), NewIntValue(kMax)}));
        break;
    }
  }
  t.src.list("li", lv, 0);
  t.put("li", lv);
  std::vector<Value> dv;
  for (const std::string& s : ds) dv.push_back(NewStringValue(s));
  t.put("d", dv);
  return t;
}

// Expressions the engine covers: it must answer them, and agree row for row.
const char* const kCovered[] = {
    // Raw planes against integer literals, every operator and both sides.
    "w < 5", "w <= -100", "w > 50", "w >= 0", "w == 11", "w != 11", "5 > w", "-3 <= w",
    "u < 128", "u >= 255", "u == 0", "u > -1", "u < 256", "w < 40000", "w > -40000", "q < 0",
    "q == 7919", "q != -1000003", "q >= 2147483647", "q < 2147483648", "w < 2.5", "w == w",
    "w < u", "w + 1 < 3", "u * 2", "w - q",
    // Integers, reals and mixed rows.
    "i + 1", "i - 1", "i * 2", "i * -1", "i + i", "x * 10.0", "x + 1", "x - i", "i < x",
    "x == 0", "x != x", "x >= -0.0", "i / 2", "i % 3", "i << 1", "i & 6", "-i", "-x", "+i",
    "~i", "m + 1", "m * 2.0", "m < 3", "m == 3", "m >= \"3\"", "-m", "!m", "m - m",
    // Strings and dictionary codes, case folded, either side.
    "s == \"abc\"", "s < \"b\"", "s != \"ABC\"", "d == \"ABC\"", "\"abc\" == d", "\"ABD\" > d",
    "d < \"m\"", "d >= \"abc\"", "d != \"zz\"", "d == \"nosuch\"", "d < \"\"", "d == s", "s >= d",
    "d < ks", "ks == d", "ks == s", "s == 1", "d + 1", "d == m",
    // Identity.
    "m is 3", "m isnt undefined", "i is x", "s is \"abc\"", "d is \"abc\"", "d is s", "m is m",
    "b is true", "undefined is undefined", "x =?= x", "m =!= error",
    // Logic over masks and data.
    "b && w < 3", "b || m", "!b", "b && b", "b || !b", "undefined && false", "undefined || true",
    "error || true", "m && b", "(u > 10) && (d == \"abc\" || s == \"zz\")", "!(w < 0)",
    // Constants and calls.
    "k + w", "k * 3", "1 + 2", "size(s)", "size(d)", "substr(s, 1)", "strcmp(s, d)", "toUpper(\"ab\")",
    "toUpper(d)", "int(x)", "real(i)", "floor(x)", "isUndefined(m)", "isError(b)", "pow(w, 2)",
    "member(w, { 1, 2, 3, -100 })", "member(d, { \"abc\", \"Q\" })", "identicalMember(d, { \"abc\" })",
    "member(m, { 3 })", "identicalMember(m, { 3, undefined })", "stringListMember(d, \"abc, q\")",
    "stringListMember(s, \"zz;m\", \";\")", "stringListMember(m, \"3\")", "member(k, { 7 })",
    "nosuch", "MY.w < 5",
    // Conditionals and list functions.
    "b ? 1 : 2", "w ?: 1", "ifThenElse(b, 1, 2)", "m ?: d", "ifThenElse(m, s, d)", "(w > 0) ? w : -w",
    "size(li)", "sum(li)", "member(w, li)", "li is undefined",
};

// Expressions the engine must decline.
const char* const kDeclined[] = {
    "CurrentTime > 0", "{ 1, 2 }[w]", "s[0]", "li", "b ? li : 1",
    "eval(\"w\")", "TARGET.w < 1", "split(s)", "[ a = 1 ].a",
};

// Runs each covered expression over the whole table and each record alone, then expects the
// declined ones to be refused. An expression moved from one table to the other changes what the
// engine is required to do, not just what it is tried on.
TEST(VecEval, AgreesWithRowInterpreter) {
  Table t = makeTable();
  auto recs = t.records();
  VecScratch scratch;
  int agreed = 0;
  for (const char* text : kCovered) {
    auto q = Parse(text);
    ASSERT_TRUE(q.has_value()) << text;
    // The result lives in the shared scratch, so all its rows are compared before the next
    // expression is evaluated.
    auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(res->Len(), kRows);
    Matcher m = (*q)->Matcher();
    for (int64_t i = 0; i < kRows; i++) {
      Value want = m.Eval(recs[static_cast<size_t>(i)].get());
      ASSERT_EQ(show(res->value(i)), show(want)) << text << " row " << i << " in "
                                                 << recs[static_cast<size_t>(i)]->String();
    }
    ++agreed;
  }
  EXPECT_EQ(agreed, static_cast<int>(std::size(kCovered)));
  for (const char* text : kDeclined) {
    auto q = Parse(text);
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_FALSE(VecEval(**q, &t.src, kRows, &scratch).second) << text;
  }
}

// Random expressions over every column shape: whatever the engine answers must agree
// with the row interpreter row for row, in query and in script mode.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Builds an expression at most `depth` operations deep: each recursion passes depth - 1, and a
  // leaf is taken at 0 or, before that, one time in four. Binary operators get three of the nine
  // cases. Results are put in parentheses, so operator precedence does not change the tree that
  // was drawn.
  std::string expr(int depth) {
    if (depth <= 0 || pick(4) == 0) return kLeaves[pick(std::size(kLeaves))];
    switch (pick(9)) {
      case 0:
      case 1:
      case 2:
        return "(" + expr(depth - 1) + " " + kBin[pick(std::size(kBin))] + " " + expr(depth - 1) + ")";
      case 3:
        // The parentheses keep an operator apart from a leaf that starts with a sign: `-` on `-1`
        // becomes `-(-1)`, not `--1`.
        return std::string(kUn[pick(std::size(kUn))]) + "(" + expr(depth - 1) + ")";
      case 4: {
        const char* f = kFns1[pick(std::size(kFns1))];
        return std::string(f) + "(" + expr(depth - 1) + ")";
      }
      case 5:
        return pick(2) ? "member(" + expr(depth - 1) + ", { 3, \"abc\", 2.5, -100 })"
                       : "stringListMember(" + expr(depth - 1) + ", \"abc, zz, 3\")";
      case 6:
        switch (pick(3)) {
          case 0:
            return "((" + expr(depth - 1) + ") ? (" + expr(depth - 1) + ") : (" + expr(depth - 1) + "))";
          case 1:
            return "((" + expr(depth - 1) + ") ?: (" + expr(depth - 1) + "))";
          default:
            return "ifThenElse(" + expr(depth - 1) + ", " + expr(depth - 1) + ", " + expr(depth - 1) + ")";
        }
      case 7:
        // `li` appears only in forms like these, where its load is directly followed by the test
        // or call that fuses with it. It is absent from kLeaves because a bare `li` makes the
        // engine give up.
        return pick(2) ? std::string(kListFns[pick(std::size(kListFns))]) + "(li)"
                       : pick(2) ? "(li is undefined)" : "(li isnt undefined)";
      default:
        // The generated value comes first and `li` last, so the list's load stays next to the call
        // whatever the first argument is.
        return (pick(2) ? "member(" : "identicalMember(") + expr(depth - 1) + ", li)";
    }
  }

 private:
  static constexpr const char* kBin[] = {"+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=",
                                         "is", "isnt", "&&", "||", "&", "<<"};
  static constexpr const char* kUn[] = {"-", "!", "~", "+"};
  static constexpr const char* kListFns[] = {"size", "isList", "isUndefined", "sum", "avg", "min", "max"};
  static constexpr const char* kFns1[] = {"size", "toUpper", "int", "real", "isUndefined", "floor", "sqrt", "string"};
  static constexpr const char* kLeaves[] = {"w", "u", "q", "i", "x", "s", "d", "m", "b", "k", "ks", "0", "1",
                                            "-1", "5", "2.5", "\"abc\"", "\"ZZ\"", "true", "undefined", "error",
                                            "40000", "9223372036854775807"};
  // n must be at least 1, because n - 1 on an unsigned zero would wrap to the largest index.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// Compiles each text by hand, once as a query and once as a script, and compares execVec with exec
// on the very same program. Refusing is allowed for a single expression; the counts at the end
// catch an engine that refuses too many.
TEST(VecEval, GeneratedAgreeWithRowInterpreter) {
  Table t = makeTable();
  auto recs = t.records();
  VecScratch scratch;
  Evaluator vev;
  Gen g(515);
  int answered = 0, answeredScript = 0, answeredCond = 0, answeredList = 0;
  const int kExprs = 1500;
  for (int e = 0; e < kExprs; e++) {
    // Depths run through 1, 2, 3 and 4, so small and nested expressions are drawn equally often.
    std::string text = g.expr(1 + e % 4);
    auto tree = parser::ParseExpr(text);
    ASSERT_TRUE(tree.has_value()) << text;
    for (bool script : {false, true}) {
      compiler c;
      // The mode is set on the compiler before emit and on the program afterwards, so that code
      // generation and execution agree on it.
      c.script = script;
      c.emit(*tree);
      c.p->script = script;
      // These fields are worked out from the finished code and references, so they must follow
      // emit; execVec is called directly and gets the program as it is prepared here.
      c.p->vops = vopPrefix(c.p->code);
      auto [slots, nslots] = colSlots(c.p->refs);
      c.p->refSlots = slots;
      c.p->nColSlots = nslots;
      // A program with any nodes is left out of the comparison and does not count as answered.
      if (!c.p->nodes.empty()) continue;
      // The budget is 150 x 4,194,304 = 629,145,600 steps, the same allowance per row that VecEval
      // gives.
      auto [res, ok] = execVec(*c.p, vev, &t.src, kRows, scratch, kRows << 22);
      if (!ok) continue;
      (script ? answeredScript : answered)++;
      // None of the generated operators contains a question mark, so one in the text means a
      // conditional. This count and the next add up both modes, so they can reach twice kExprs.
      answeredCond += text.find('?') != std::string::npos || text.find("ifThenElse") != std::string::npos;
      // `li)` finds calls that end in the list, such as `size(li)`; `li is` finds both `li is
      // undefined` and `li isnt undefined`.
      answeredList += text.find("li)") != std::string::npos || text.find("li is") != std::string::npos;
      std::vector<Value> stack;
      for (int64_t i = 0; i < kRows; i++) {
        Evaluator ev(recs[static_cast<size_t>(i)].get());
        ExecResult want = exec(*c.p, ev, stack);
        // The interpreter must finish wherever the engine has answered; an answer for a record on
        // which the interpreter stops would be a disagreement too.
        ASSERT_TRUE(want.ok) << text;
        ASSERT_EQ(show(res->value(i)), show(want.value))
            << text << (script ? " (script)" : "") << " row " << i << " in " << recs[static_cast<size_t>(i)]->String();
      }
    }
  }
  // The engine covers most of these shapes.
  EXPECT_GT(answered, kExprs * 3 / 4);
  // At least 1126 of the 1500 expressions must be answered in each mode, since 1500 x 3 / 4 is
  // 1125 and the test is strict.
  EXPECT_GT(answeredScript, kExprs * 3 / 4);
  // Conditionals and fused list functions are among them.
  EXPECT_GT(answeredCond, kExprs / 4) << answeredCond;
  EXPECT_GT(answeredList, kExprs / 10) << answeredList;
}

TEST(VecEval, MemberOverLargeDictionary) {
  // 300 distinct entries: a set of one or two strings is resolved by range searches.
  constexpr int64_t n = 600;
  std::vector<std::string> vals;
  // The letter depends on i % 3 and 300 is a multiple of 3, so rows i and i + 300 hold the same
  // string and the dictionary has 300 entries, not 600. Entry 7 is `v7` and entry 9 is `V9`, the
  // exact spellings that the identicalMember case looks for.
  for (int64_t i = 0; i < n; i++) vals.push_back((i % 3 ? "v" : "V") + std::to_string(i % 300));
  MemSource src(n);
  src.dict("d", vals);
  VecScratch scratch;
  // Besides plain hits, the sets include a string that is not in the dictionary, a number beside a
  // string, and no elements at all.
  for (const char* text : {"member(d, { \"v7\" })", "identicalMember(d, { \"v7\", \"V9\" })",
                           "member(d, { \"nosuch\", 3 })", "member(d, {})"}) {
    auto q = Parse(text);
    auto [res, ok] = VecEval(**q, &src, n, &scratch);
    ASSERT_TRUE(ok) << text;
    Matcher m = (*q)->Matcher();
    for (int64_t i = 0; i < n; i++) {
      auto r = Rovel::New();
      r->InsertAttrString("d", vals[static_cast<size_t>(i)]);
      ASSERT_EQ(show(res->value(i)), show(m.Eval(r.get()))) << text << " row " << i;
    }
  }
}

TEST(VecEval, RepeatedReferenceLoadsOnce) {
  Table t = makeTable();
  VecScratch scratch;
  auto q = Parse("s == \"abc\" || s == \"zz\" || s == \"m\"");
  ASSERT_TRUE(q.has_value());
  // Zeroed just before the evaluation, so the count covers this expression alone: three uses of
  // `s`, one load.
  t.src.loads = 0;
  ASSERT_TRUE(VecEval(**q, &t.src, kRows, &scratch).second);
  EXPECT_EQ(t.src.loads, 1);
  // A raw plane is cheap: loaded again at each use instead of copied.
  auto r = Parse("w < 1 || w > 5");
  t.src.loads = 0;
  ASSERT_TRUE(VecEval(**r, &t.src, kRows, &scratch).second);
  EXPECT_EQ(t.src.loads, 2);
}

TEST(VecEval, ConstantCallComputedOnce) {
  Table t = makeTable();
  VecScratch scratch;
  auto q = Parse("toUpper(\"ab\")");
  auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
  ASSERT_TRUE(ok);
  // A constant result keeps a single value for the batch, so reading the last row below must lead
  // to that value.
  EXPECT_TRUE(res->Const);
  EXPECT_EQ(res->value(kRows - 1).String(), "\"AB\"");
}

TEST(VecEval, OverflowRowsGoThroughTheEvaluator) {
  MemSource src(3);
  src.data("i", {NewIntValue(1), NewIntValue(kMax), NewIntValue(-5)});
  src.data("x", {NewRealValue(1e308), NewRealValue(-1e308), NewRealValue(2)});
  VecScratch scratch;
  auto q = Parse("i + 1");
  auto [res, ok] = VecEval(**q, &src, 3, &scratch);
  ASSERT_TRUE(ok);
  EXPECT_EQ(res->value(1).String(), std::to_string(kMin));  // the language's sum wraps
  EXPECT_EQ(res->value(2).String(), "-4");
  auto r = Parse("x * 10.0");
  auto [rx, okx] = VecEval(**r, &src, 3, &scratch);
  ASSERT_TRUE(okx);
  // 1e308 x 10 is beyond the largest double. The language gives error for the positive overflow,
  // while the negative one stays a real infinity.
  EXPECT_TRUE(rx->value(0).IsError());
  EXPECT_TRUE(std::isinf(rx->value(1).AsReal()));
}

TEST(VecEval, PerRowBudgetIndependentOfBatchSize) {
  MemSource src(1000);
  VecScratch scratch;
  auto q = Parse("1");
  ASSERT_TRUE(VecEval(**q, &src, 1000, &scratch).second);
  // 1000 x 4,194,304 steps over 1000 rows leaves each row 4,194,304, just as a batch of one would.
  EXPECT_EQ(scratch.perRecord, defaultStepBudget);
}

// Three reasons to give up: a result that is a list, a reference through PARENT, and a batch of
// zero rows. In the last case the unknown attribute is not what counts, since `nosuch` is among
// the covered expressions.
TEST(VecEval, RefusedSourceAndListResultGiveUp) {
  MemSource src(4);
  VecScratch scratch;
  auto q = Parse("split(\"a b\")");
  EXPECT_FALSE(VecEval(**q, &src, 4, &scratch).second);
  auto r = Parse("PARENT.a");
  EXPECT_FALSE(VecEval(**r, &src, 4, &scratch).second);
  auto z = Parse("a + 1");
  EXPECT_FALSE(VecEval(**z, &src, 0, &scratch).second);
}

TEST(VecEval, ScriptStringWorkIsChargedPerRow) {
  MemSource src(2);
  src.data("s", {NewStringValue(std::string(640, 'a')), NewStringValue("b")});
  // The program is copied before its mode is changed, so the query's own program stays as it was
  // compiled.
  auto p = std::make_shared<Program>(*(*Parse("s + s"))->Program());
  p->script = true;
  VecScratch scratch;
  Evaluator ev;
  auto [res, ok] = execVec(*p, ev, &src, 2, scratch, 2 * defaultStepBudget);
  ASSERT_TRUE(ok);
  // Each operand costs 640 / 64 = 10 and there are two, so row 0 is charged 20; a string of one
  // byte costs 1 / 64 = 0. Under the small budget below a row has 30 steps, and 20 is more than
  // half of that.
  EXPECT_EQ(scratch.laneWork[0], 20);
  EXPECT_EQ(scratch.laneWork[1], 0);
  // A tiny budget: the lane work is over half the per-row allowance.
  EXPECT_FALSE(execVec(*p, ev, &src, 2, scratch, 2 * 30).second);
}

// The evaluator a scratch state keeps serves batch after batch; each batch has
// the evaluation work afresh, so the charges of compiled patterns never add up
// across batches to refuse every later one.
TEST(VecEval, EachBatchHasItsOwnEvaluationWork) {
  SetEvalWorkLimit(int64_t{1} << 16);  // about ten of the patterns below
  MemSource src(4);
  VecScratch scratch;
  for (int i = 0; i < 30; i++) {
    // The number makes every pattern a different one, so no batch can reuse what an earlier batch
    // compiled. Thirty of them together cost about three times the limit.
    auto q = Parse("regexp(\"a{1000}#" + std::to_string(i) + "\", \"b\")");
    auto [res, ok] = VecEval(**q, &src, 4, &scratch);
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(res->value(3).String(), "false");
  }
  // Restores the default, so that tests run later in the same process do not work under the small
  // limit.
  SetEvalWorkLimit(kDefaultEvalWorkLimit);
}

}  // namespace
}  // namespace rovel::vm
