// Compiled and tree evaluation must agree on every expression: a fixed corpus of
// edge cases and a seeded stream of generated expressions over the operators and
// built-ins, each run against several records through both engines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/collections/vm/lower.h"
#include "rovel/collections/vm/reg_interp.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

const char* const kRecords[] = {
    "[ a = 2; b = 2.5; s = \"Abc\"; l = { 1, 2, 3 }; r = [ x = 7; y = \"q\" ]; n = \"yes\"; "
    "z = 0; f = false; c = c + 1; big = 9223372036854775807; neg = -3 ]",
    "[ a = -7; b = 0.0; s = \"\"; l = {}; r = [ x = a ]; n = undefined; z = error; f = true; "
    "c = d; d = c; big = -9223372036854775807 - 1; neg = 1e300 ]",
    "[ a = \"2\"; b = a; s = \"abc\"; l = { \"a\", undefined, error }; r = { [ x = 1 ], [ x = 2 ] }; "
    "n = 1; z = 3.0; f = 1; big = 64; neg = -0.0 ]",
    // Names written twice, in either case: the last one counts.
    "[ a = 1; A = 2; s = \"x\"; s = \"Abc\"; l = { 1 }; L = { 1, 2, 3 }; f = true; f = 0; r = [ x = 1; X = 7 ] ]",
    "[ ]",
};

const char* const kCorpus[] = {
    "a && b", "a || undefined", "undefined && false", "error || true", "x[1]", "x[c]",
    "l[1]", "l[a]", "l[-1]", "l[3]", "r[\"x\"]", "r[s]", "s[0]", "error[undefined]",
    "undefined[error]", "ifThenElse(n, 1, 2)", "ifThenElse(u, 1, 2)", "ifThenElse(a, s, l)",
    "ifThenElse(z, 1, 2)", "ifThenElse(c, 1, 2)", "ifThenElse(1, 2)", "a ? b : s", "u ? 1 : 2",
    "n ? 1 : 2", "z ? c : 2", "a ?: b", "u ?: l", "error ?: 1", "c ?: 1", "big + 1", "big * 2",
    "big / -1", "big % -1", "1e308 * 10", "1 / 0", "1.0 / 0", "a << 70", "a >>> 1", "neg >> 1",
    "-big", "~a", "!b", "!s", "+s", "-(-(a))", "a == s", "s == \"ABC\"", "s =?= \"ABC\"",
    "s is \"Abc\"", "u isnt undefined", "a < b", "s < \"b\"", "f == 1", "f =?= 1",
    "size(l) + size(s)", "strcat(s, a, b)", "member(a, l)", "member(2, { 1, 2 })",
    "identicalMember(\"abc\", { \"ABC\" })", "toUpper(s) + 1", "int(b) + real(a)", "pow(a, 2)",
    "floor(b) - ceiling(b)", "isUndefined(u) && isError(c)", "substr(s, 1)", "substr(s, a, 1)",
    "r.x", "r.y + 1", "l.x", "[ q = a + 1 ].q", "{ a, b }[1]", "eval(\"a + 1\")",
    "MY.a + TARGET.a", "PARENT.a", ".a", "CurrentTime > 0", "regexp(\"b\", s)", "c", "c + 1",
    "d && true", "stringListMember(\"b\", \"a, b\")", "string(l)", "split(\"a b\")[1]",
    "max(l)", "sum(l) + avg(l)", "bool(n)", "(a)", "((((a))))", "a ?: (-b)",
    // Member sets.
    "member(a, { 2, \"x\" })", "member(b, { 2.5, true })", "member(f, { 1 })",
    "member(f, { 1.0 })", "member(z, { 3 })", "member(z, { 0.0, -0.0 })", "member(s, { \"ABC\" })",
    "identicalMember(s, { \"ABC\", \"abc\" })", "identicalMember(n, { undefined })",
    "identicalMember(z, { error })", "member(z, { error })", "member(n, { undefined })",
    "member(l, { 1 })", "member(r, { 1 })", "identicalMember(a, { 2.0, true })",
    "identicalMember(f, { true, 1 })", "member(big, { 9223372036854775807.0 })",
    "member(neg, { -3, 1e300 })", "member(c, { 1 })", "member(a, ({ -(-2) }))",
    "member(a, { !0, ~1, -\"q\" })", "member(s, {})", "stringListMember(s, \"abc, Abc\")",
    "stringListMember(n, \"yes no\")", "stringListMember(a, \"2\")",
    "stringListMember(s, \"x;Abc\", \";\")", "stringListMember(s, \" , \")",
    "stringListMember(u, \"a,,b\", \",\")", "stringListMember(r.y, \"q\", (\"\"))",
};

// Alias programs run without an alias resolver read the kept selection node, so they
// agree with the tree evaluator on the same text.
const char* const kAliasCorpus[] = {
    "r.x", "r.y == \"Q\"", "R.x + l.x", "(r).x", "MY.r.x", "r.x ?: 1", "member(r.x, { 7, 1 })",
};

std::string ShowValue(const Value& v) {
  return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String();
}

// Opcodes met by the programs checked, so that the generator is known to reach the
// compiled forms and not only delegation.
uint64_t gSeenOps = 0;

// text with every ten-digit number within two minutes of the wall clock
// written as "<now>": paths that read the clock whatever the pin may read it
// a second apart.
std::string wallClockMasked(const std::string& text) {
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') j++;
    if (j - i == 10 && (i == 0 || text[i - 1] < '0' || text[i - 1] > '9') &&
        std::llabs(std::atoll(text.substr(i, 10).c_str()) - now) <= 120) {
      out += "<now>";
      i = j;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void checkAgree(std::string_view text, std::vector<std::shared_ptr<Rovel>>& recs, int& checked,
                std::shared_ptr<const AliasIndex> aliases = nullptr) {
  auto tree = parser::ParseExpr(text);
  ASSERT_TRUE(tree.has_value()) << text;
  auto prog = compileProgramAliases(*tree, aliases);
  for (const Instr& in : prog->code) gSeenOps |= uint64_t{1} << in.Op;
  Evaluator ev;
  std::vector<Value> stack;
  // The register form has no alias instruction; alias programs run on the stack only.
  const bool lowerable = prog->aliasRefs.empty();
  auto rp = lowerWithInit(prog, localsNeedingInit(*prog));
  ASSERT_TRUE(rp.has_value() || !lowerable) << text << ": " << (rp ? "" : rp.error().message());
  std::vector<Value> regs;
  const bool clocked = text.find("CurrentTime") != std::string_view::npos;
  for (auto& r : recs) {
    // The tree side runs with the same time pin so CurrentTime cannot differ.
    prog->now = 1700000000;
    Evaluator tev(r.get());
    tev.PinCurrentTime(prog->now);
    Value want = tev.RecoverCyclic([&] { return tev.Evaluate(*tree); });
    // Some paths read the wall clock whatever the pin (a record subscripted
    // with "CurrentTime", lazily evaluated list elements); a second may turn
    // between two evaluations, so such texts may also agree with a later one.
    // Empty when got agrees with want, else both as shown.
    auto same = [&](const Value& got) {
      const std::string g = ShowValue(got);
      const std::string w = ShowValue(want);
      if (g == w) return std::string();
      if (clocked) {
        if (wallClockMasked(g) == wallClockMasked(w)) return std::string();
        Value later = tev.RecoverCyclic([&] { return tev.Evaluate(*tree); });
        if (ShowValue(later) == g) return std::string();
      }
      return g + " against " + w;
    };
    Value got = Run(*prog, r.get());
    ASSERT_EQ(same(got), "") << text << " in " << r->String();
    // The reused-evaluator path gives the same.
    ev.SetScope(r.get());
    ev.PinCurrentTime(prog->now);
    ExecResult e = exec(*prog, ev, stack);
    ASSERT_TRUE(e.ok) << text;
    ASSERT_EQ(same(e.value), "") << text << " (exec) in " << r->String();
    // The register form agrees with the stack form.
    if (!lowerable) {
      ++checked;
      continue;
    }
    Evaluator rev(r.get());
    rev.PinCurrentTime(prog->now);
    regs.assign(static_cast<size_t>((*rp)->nregs), Value{});
    FaultReport rep;
    Value rv = rev.RecoverCyclic([&] { return execReg(**rp, rev, regs, defaultStepBudget, rep).value; });
    ASSERT_EQ(same(rv), "") << text << " (registers) in " << r->String();
    ++checked;
  }
}

std::vector<std::shared_ptr<Rovel>> records() {
  std::vector<std::shared_ptr<Rovel>> out;
  for (const char* t : kRecords) {
    auto tree = parser::ParseRovel(t);
    EXPECT_TRUE(tree.has_value()) << t;
    out.push_back(Rovel::FromAST(tree ? *tree : nullptr));
  }
  return out;
}

// Values that hold themselves nest down to the depth limit; both engines must meet it
// at the same place, wherever the reference stands in the expression.
TEST(VmDifferential, SelfHoldingValuesMeetTheDepthLimitAlike) {
  std::vector<std::shared_ptr<Rovel>> recs;
  for (const char* t : {"[ f = { f }; g = { 1, g }; h = [ x = h ]; p = { (p) }; q = { ifThenElse(true, q, 1) } ]",
                        "[ f = { { f } }; g = { g, 2 }; h = [ x = [ y = h ] ]; p = { -p }; q = { q ?: 1 } ]"}) {
    auto tree = parser::ParseRovel(t);
    ASSERT_TRUE(tree.has_value()) << t;
    recs.push_back(Rovel::FromAST(*tree));
  }
  int checked = 0;
  const char* const exprs[] = {
      "f", "(f)", "((f))", "g", "p", "q", "f[0]", "f[0][0]", "g[1][1][1]", "{ f }", "{ { g } }",
      "ifThenElse(true, f, 0)", "f ?: 1", "true ? g : 1", "size(f) + size(g)", "member(1, g)",
      "h.x.x", "h.x.y", "string(f)", "isList(f) && isList(g)", "-(-(f))", "f[0] ?: (g)",
  };
  for (const char* text : exprs) checkAgree(text, recs, checked);
  EXPECT_EQ(checked, static_cast<int>(std::size(exprs) * recs.size()));
}

TEST(VmDifferential, Corpus) {
  auto recs = records();
  int checked = 0;
  for (const char* text : kCorpus) checkAgree(text, recs, checked);
  EXPECT_EQ(checked, static_cast<int>(std::size(kCorpus) * recs.size()));
}

TEST(VmDifferential, AliasCorpus) {
  auto recs = records();
  auto aliases = std::make_shared<const AliasIndex>(AliasIndex{{"r", 0}, {"l", 1}});
  int checked = 0;
  for (const char* text : kAliasCorpus) checkAgree(text, recs, checked, aliases);
  EXPECT_EQ(checked, static_cast<int>(std::size(kAliasCorpus) * recs.size()));
  EXPECT_TRUE(gSeenOps >> OpAliasRef & 1);
}

// Random expression text of bounded depth over the compiled and delegated forms.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  std::string expr(int depth) {
    if (depth <= 0 || pick(4) == 0) return leaf();
    switch (pick(11)) {
      case 0:
      case 1:
        return "(" + expr(depth - 1) + " " + kBin[pick(std::size(kBin))] + " " + expr(depth - 1) + ")";
      case 2:
        return std::string(kUn[pick(std::size(kUn))]) + "(" + expr(depth - 1) + ")";
      case 3:
        return "(" + expr(depth - 1) + " ? " + expr(depth - 1) + " : " + expr(depth - 1) + ")";
      case 4:
        return "(" + expr(depth - 1) + " ?: (" + expr(depth - 1) + "))";
      case 5:
        return "(" + expr(depth - 1) + ")[" + expr(depth - 1) + "]";
      case 6:
        return "ifThenElse(" + expr(depth - 1) + ", " + expr(depth - 1) + ", " + expr(depth - 1) + ")";
      case 7: {
        const Fn& f = kFns[pick(std::size(kFns))];
        std::string s = std::string(f.name) + "(";
        for (int i = 0; i < f.argc; ++i) s += (i ? ", " : "") + expr(depth - 1);
        return s + ")";
      }
      case 8:
        return "{ " + expr(depth - 1) + ", " + expr(depth - 1) + " }";
      case 9: {
        std::string s = std::string(pick(2) ? "member(" : "identicalMember(") + expr(depth - 1) + ", {";
        for (size_t i = 0, k = pick(4); i < k; ++i) s += (i ? ", " : " ") + std::string(kConsts[pick(std::size(kConsts))]);
        return s + " })";
      }
      default:
        return "stringListMember(" + expr(depth - 1) + ", \"" + kStrLists[pick(std::size(kStrLists))] +
               (pick(2) ? "\")" : "\", \";\")");
    }
  }

 private:
  struct Fn {
    const char* name;
    int argc;
  };
  static constexpr const char* kBin[] = {"+",  "-",  "*",  "/",  "%",   "<",  "<=", ">",  ">=",
                                         "==", "!=", "=?=", "=!=", "&&", "||", "&",  "|",  "^",
                                         "<<", ">>", ">>>", "is", "isnt"};
  static constexpr const char* kUn[] = {"-", "+", "!", "~"};
  static constexpr Fn kFns[] = {
      {"size", 1},     {"strcat", 2},  {"strcat", 3},   {"member", 2},   {"isUndefined", 1},
      {"isError", 1},  {"int", 1},     {"real", 1},     {"string", 1},   {"toLower", 1},
      {"floor", 1},    {"round", 1},   {"pow", 2},      {"substr", 2},   {"strcmp", 2},
      {"isList", 1},   {"max", 1},     {"sum", 1},      {"identicalMember", 2},
      {"ifThenElse", 2}, {"nosuch", 1}, {"eval", 1},
  };
  static constexpr const char* kLeaves[] = {
      "a", "b", "s", "l", "r", "n", "z", "f", "c", "u", "big", "neg", "MY.a", "TARGET.b",
      "r.x", "l.x", "0", "1", "-1", "2", "3.5", "0.0", "1e308", "\"Abc\"", "\"\"", "\"a\"",
      "true", "false", "undefined", "error", "{ 1, 2 }", "[ x = 1 ]", "CurrentTime",
  };
  static constexpr const char* kConsts[] = {
      "0", "1", "-1", "2", "2.0", "3.5", "-0.0", "true", "false", "undefined", "error",
      "\"abc\"", "\"Abc\"", "\"\"", "\"yes\"", "\"2\"", "-(7)", "!true", "-\"a\"",
  };
  static constexpr const char* kStrLists[] = {"abc, Abc", "a;b c", "", " , ", "yes,2,q"};
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string leaf() { return kLeaves[pick(std::size(kLeaves))]; }
  std::mt19937 rng_;
};

TEST(VmDifferential, Generated) {
  auto recs = records();
  Gen g(20240611);
  int checked = 0;
  for (int i = 0; i < 4000; ++i) checkAgree(g.expr(1 + i % 5), recs, checked);
  EXPECT_EQ(checked, 4000 * static_cast<int>(recs.size()));
  for (Opcode op : {OpConst, OpTrue, OpFalse, OpUndefined, OpError, OpRef, OpBinary, OpUnary,
                    OpAndTest, OpOrTest, OpAnd, OpOr, OpElvis, OpJump, OpBranch, OpCall,
                    OpDelegate, OpGuardContainer, OpSubscript, OpTernaryTest, OpTernaryTrue,
                    OpTernaryFalse, OpMember, OpStrListMember}) {
    EXPECT_TRUE(gSeenOps >> op & 1) << static_cast<int>(op);
  }
}

}  // namespace
}  // namespace rovel::vm
