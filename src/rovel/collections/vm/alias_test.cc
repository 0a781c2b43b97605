/*
 * Expressions are parsed and compiled against small alias lists, or handed straight to the hiding,
 * scanning and delegation functions, and the results are compared as text. Besides the values, the
 * tests check what is left behind: callbacks must be gone after a call, a refused program must
 * leave the evaluator on its record, and a tree with nothing to hide must come back as the same
 * object.
 */
#include "rovel/collections/vm/alias.h"

#include <gtest/gtest.h>

#include "rovel/collections/vm/interp.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/test_deep.h"

namespace rovel::vm {
namespace {

ast::ExprPtr parse(std::string_view text) {
  // A parse failure is recorded without ending the test, and the null that follows goes on to the
  // function under test.
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : nullptr;
}

// An empty list becomes a null index, so that case also covers compiling with no aliases at all.
std::shared_ptr<Program> compileWith(std::string_view text, std::vector<std::string> aliases) {
  return compileProgramAliases(parse(text), aliasIndexOf(aliases));
}

std::string refsText(const Program& p) {
  std::string s;
  for (const AliasRef& r : aliasRefsOf(&p)) s += "(" + std::to_string(r.Alias) + "," + r.Name + ")";
  return s;
}

TEST(VmAlias, AliasReferences) {
  struct Case {
    const char* text;
    std::vector<std::string> aliases;
    const char* refs;
    bool native;
  } cases[] = {
      {"a.Owner == b.Owner", {"a", "b"}, "(0,Owner)(1,Owner)", true},
      {"a.x", {"A"}, "(0,x)", true},
      {"A.x + a.y", {"a", "A"}, "(0,x)(0,y)", true},
      {"b.x", {"a", "b", "B"}, "(1,x)", true},
      {"(a).x", {"a"}, "", false},
      {"MY.a.x", {"a"}, "", false},
      {"a.x", {}, "", false},
      {"c.x", {"a"}, "", false},
  };
  // The refused cases show up twice: they leave no alias reference, and the selection is
  // delegated, which makes the program not native.
  for (const auto& c : cases) {
    auto p = compileWith(c.text, c.aliases);
    EXPECT_EQ(refsText(*p), c.refs) << c.text;
    EXPECT_EQ(aliasedProgram(p.get()), std::string(c.refs) != "") << c.text;
    EXPECT_EQ(aliasNativeProgram(p.get()), c.native) << c.text;
  }
  EXPECT_FALSE(aliasedProgram(nullptr));
  EXPECT_FALSE(aliasNativeProgram(nullptr));
  EXPECT_TRUE(aliasRefsOf(nullptr).empty());
}

TEST(VmAlias, EvalAliased) {
  // Traced: Owner is ann for alias 0 and ANN for alias 1, which == takes as equal because it
  // ignores case. Mine has no alias and goes to the other callback, which gives 2 > 1, so the
  // whole is true.
  auto p = compileWith("a.Owner == b.Owner && Mine > 1", {"a", "b"});
  Evaluator ev;
  std::vector<Value> stack;
  auto byAlias = [](int64_t alias, std::string_view name) {
    return name == "Owner" ? NewStringValue(alias == 0 ? "ann" : "ANN") : Value{};
  };
  auto rest = [](std::string_view name, ast::AttributeScope) {
    return name == "Mine" ? NewIntValue(2) : Value{};
  };
  auto [v, ok] = evalAliased(*p, ev, stack, byAlias, rest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.String(), "true");
  // The callbacks are gone: the kept selection node answers without them.
  auto q = compileWith("a.Owner", {"a"});
  EXPECT_EQ(exec(*q, ev, stack).value.String(), "undefined");
  EXPECT_FALSE(ev.ResolveAlias(0, "Owner").second);

  // A delegating program is refused and the evaluator left on its record.
  auto rec = Rovel::FromAST(*parser::ParseRovel("[ x = 1 ]"));
  Evaluator ev2(rec.get());
  // The alias selection compiles, but the list literal is left to the tree evaluator, and one such
  // node is enough for evalAliased to refuse the program.
  auto d = compileWith("a.x + { 1 }[0]", {"a"});
  ASSERT_FALSE(aliasNativeProgram(d.get()));
  auto [dv, dok] = evalAliased(*d, ev2, stack, byAlias, rest);
  EXPECT_FALSE(dok);
  EXPECT_TRUE(dv.IsUndefined());
  EXPECT_EQ(ev2.scope(), rec.get());
}

TEST(VmAlias, Hiding) {
  // The predicate compares exactly, so the cases write the name in lower case; the folding tested
  // here is that of the shadowing names.
  auto secret = [](std::string_view n) { return n == "secret"; };
  struct Case {
    const char* text;
    bool changed;
    const char* out;  // the copy's text when changed
  } cases[] = {
      {"secret > 1", true, "(undefined > 1)"},
      {"[ secret = 2; y = secret ].y > 1", false, ""},
      {"MY.secret + strcat(secret, x.secret)", true, "(undefined + strcat(undefined, x.secret))"},
      {"member(1, { secret }) ?: (-secret)", true, "(member(1, {undefined}) ?: (-undefined))"},
      {"x > 1", false, ""},
      {"[ y = [ secret = 1 ]; z = secret ].z", true, "[y = [secret = 1]; z = undefined].z"},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.text);
    auto [copy, changed] = hideExpr(tree, secret);
    EXPECT_EQ(changed, c.changed) << c.text;
    if (changed) {
      EXPECT_EQ(copy->String(), c.out) << c.text;
    }
  }
  // A predicate that accepts nothing and a missing predicate must both report no change.
  auto none = hideExpr(parse("secret > 1"), [](std::string_view) { return false; });
  EXPECT_FALSE(none.second);
  auto absent = hideExpr(parse("secret > 1"), nullptr);
  EXPECT_FALSE(absent.second);
}

// Each deep shape with the hidden name at its bottom, as high as hostile requests
// built them: the copy reads undefined there. Records that define the name shadow
// it at any depth, and nothing then changes.
TEST(VmAlias, HidingDeepTrees) {
  auto secret = [](std::string_view n) { return n == "secret"; };
  for (const auto& s : deep::HostileShapes("secret")) {
    auto tree = parse(s.text);
    auto [copy, changed] = hideExpr(tree, secret);
    EXPECT_TRUE(changed) << s.name;
    std::string want = tree->String();
    // Replaces the first occurrence, 6 being the length of the name, and so builds the expected
    // text from the tree's own printing.
    want.replace(want.find("secret"), 6, "undefined");
    EXPECT_EQ(copy->String(), want) << s.name;
  }

  // The 100000 nested records each define the name, so the reference at the bottom is shadowed
  // however deep the scopes go.
  const std::string shadowing = deep::Records(100000, "secret", "secret");
  auto tree = parse(shadowing);
  auto [copy, changed] = hideExpr(tree, secret);
  EXPECT_FALSE(changed);
  // Compares pointers, not text.
  EXPECT_EQ(copy, tree);  // nothing rebuilt
  // The last reference stands after the records have closed, so it is hidden. The .secret before
  // it is the attribute of a selection, not a reference, and stays.
  auto outside = hideExpr(parse(shadowing + ".secret + secret"), secret);
  EXPECT_TRUE(outside.second);
  EXPECT_TRUE(outside.first->String().ends_with(".secret + undefined)")) << outside.first->String().substr(0, 80);
}

TEST(VmAlias, ScanDelegatedLocals) {
  // The keys must be folded already, since the scan lowers the names it looks up but not the keys.
  std::unordered_map<std::string, int32_t> locals{{"x", 0}, {"y", 1}};
  struct Case {
    const char* text;
    const char* binds;    // name:slot joined
    const char* capture;  // the captured local, "" for none
  } cases[] = {
      {"{ x }", "", "x"},
      {"countMatches(x > 1, y)", "y:1", "x"},
      {"countmatches(z, x)", "x:0", ""},
      {"evalInEachContext(y, X)", "X:0", "y"},
      {"f(x, X, y) + x", "x:0 y:1", ""},
      {"{ x, y }", "", "x"},
      {"[ a = y ] ", "", "y"},
      {"MY.x + x[y]", "x:0 y:1", ""},
      {"(x ? y : z) ?: q.w", "x:0 y:1", ""},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.text);
    DelegatedLocals got = scanDelegatedLocals(tree, locals);
    std::string binds;
    // A binding prints the spelling of its first occurrence, which is why evalInEachContext(y, X)
    // expects X:0 and not x:0.
    for (const localBind& b : got.binds) binds += (binds.empty() ? "" : " ") + b.name + ":" + std::to_string(b.reg);
    EXPECT_EQ(binds, c.binds) << c.text;
    EXPECT_EQ(got.capture ? got.capture->Local : "", c.capture) << c.text;
    if (got.capture) {
      // The error must quote the whole expression given to the scan, even when the local sits deep
      // inside it.
      EXPECT_EQ(got.capture->Expr, tree->String()) << c.text;
    }
  }
}

TEST(VmAlias, EvalDelegated) {
  auto rec = Rovel::FromAST(*parser::ParseRovel("[ x = 100; z = 5 ]"));
  Evaluator ev(rec.get());
  // x is bound to slot 1, which holds 2, so X + z is 2 + 5 = 7, while MY.x skips the binding and
  // gives 100 + 5 = 105. Slot 7 lies beyond the two registers, so w is undefined.
  std::vector<localBind> binds{{"x", 1}, {"w", 7}};
  std::vector<Value> regs{NewIntValue(1), NewIntValue(2)};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"X + z", "7"}, {"MY.x + z", "105"}, {"w", "undefined"}, {"z", "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evalDelegated(ev, parse(c.text), binds, regs).String(), c.want) << c.text;
    // Removed again: the record's own x answers.
    EXPECT_EQ(ev.Evaluate(parse("x")).String(), "100") << c.text;
  }
  // With no bindings no callback is installed, and x comes from the record in spite of the
  // registers.
  EXPECT_EQ(evalDelegated(ev, parse("x"), {}, regs).String(), "100");
}

}  // namespace
}  // namespace rovel::vm
