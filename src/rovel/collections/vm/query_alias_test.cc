/*
 * Checks queries compiled with a list of alias names: `a.x` becomes a reference numbered by the
 * alias's position in that list, and callbacks can answer it in place of a record. The tests
 * follow text through ParseAliases to a Query, then through its Matcher to a value, and compare
 * the results with the free functions underneath. They also cover Hiding, which returns a
 * recompiled copy when a reference was hidden and the same query when none was. The helpers at the
 * top are shared by all tests; each test builds its own queries and records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/vm/alias.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/test_deep.h"

namespace rovel::vm {
namespace {

// Serves as the explicit pin for compileAt, and in the pinning test as a floor that the wall clock
// must exceed.
constexpr int64_t kT = 1700000000;

// A parse failure is recorded without stopping the test, and null is returned.
ast::ExprPtr parse(std::string_view text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : nullptr;
}

// The position of a name in `aliases` is the number its references carry. A failure yields null,
// so callers assert on the result before using it.
QueryPtr withAliases(std::string_view text, const std::vector<std::string>& aliases) {
  auto q = ParseAliases(text, aliases);
  EXPECT_TRUE(q.has_value()) << text;
  return q ? *q : nullptr;
}

// One string lets a single comparison cover order, alias number and spelling; no references give
// the empty string.
std::string refsText(const std::vector<AliasRef>& refs) {
  std::string s;
  for (const AliasRef& r : refs) s += "(" + std::to_string(r.Alias) + "," + r.Name + ")";
  return s;
}

// The type number goes in front so that values of different types with the same text do not
// compare equal.
std::string show(const Value& v) { return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String(); }

TEST(VmQueryAlias, ParseAliasesAndAccessors) {
  struct Case {
    const char* text;
    std::vector<std::string> aliases;
    const char* refs;
    bool native;       // Native: neither delegated nodes nor alias references
    bool aliasNative;  // AliasNative: no delegated nodes
  } cases[] = {
      {"a.Owner == b.Owner", {"a", "b"}, "(0,Owner)(1,Owner)", false, true},
      {"a.x", {"A"}, "(0,x)", false, true},
      {"A.x + a.y", {"a", "A"}, "(0,x)(0,y)", false, true},
      {"(a).x", {"a"}, "", false, false},
      {"MY.a.x", {"a"}, "", false, false},
      {"a.x", {}, "", false, false},
      {"x > 1", {"a"}, "", true, true},
      {"a.x + { 1 }[0]", {"a"}, "(0,x)", false, false},
  };
  // Alias names match without regard to case, and the first match wins: with {"a", "A"} both `A.x`
  // and `a.y` get number 0. Only a bare name before the dot counts, so `(a).x` and `MY.a.x` stay
  // ordinary selections. An alias reference alone rules out Native but not AliasNative; the
  // subscript in `a.x + { 1 }[0]` rules out both.
  for (const auto& c : cases) {
    QueryPtr q = withAliases(c.text, c.aliases);
    ASSERT_TRUE(q) << c.text;
    EXPECT_EQ(refsText(q->AliasRefs()), c.refs) << c.text;
    // Wrapping `refs` in a std::string compares the text; two char pointers would compare
    // addresses.
    EXPECT_EQ(q->Aliased(), std::string(c.refs) != "") << c.text;
    EXPECT_EQ(q->Native(), c.native) << c.text;
    EXPECT_EQ(q->AliasNative(), c.aliasNative) << c.text;
    // Each accessor is the free function over the query's program, and the program
    // is the one compiled with the same alias index.
    const Program* p = q->Program().get();
    EXPECT_EQ(refsText(q->AliasRefs()), refsText(aliasRefsOf(p))) << c.text;
    EXPECT_EQ(q->Aliased(), aliasedProgram(p)) << c.text;
    EXPECT_EQ(q->AliasNative(), aliasNativeProgram(p)) << c.text;
    auto direct = compileProgramAliases(parse(c.text), aliasIndexOf(c.aliases));
    EXPECT_EQ(refsText(q->AliasRefs()), refsText(aliasRefsOf(direct.get()))) << c.text;
    // Aliases change only the program: the expression kept by the query still prints as a plain
    // parse does.
    EXPECT_EQ(q->Expr()->String(), parse(c.text)->String()) << c.text;
  }
}

TEST(VmQueryAlias, ParseAliasesErrorsAndPinning) {
  auto bad = ParseAliases("a.x +", std::vector<std::string>{"a"});
  ASSERT_FALSE(bad.has_value());
  auto direct = parser::ParseExpr("a.x +");
  ASSERT_FALSE(direct.has_value());
  // Alias parsing has to report a syntax error with the same message as the plain parser.
  EXPECT_EQ(bad.error().message(), direct.error().message());

  struct Case {
    const char* text;
    bool pinned;
    bool foldNow;
  } cases[] = {
      {"a.x == b.x", false, false},
      {"a.t < CurrentTime", true, true},
      {"a.CurrentTime > 1", true, false},
      {"TARGET.currenttime > 1", true, false},
  };
  // Pinning and folding are separate. Any mention of the time pins the query, even as a selected
  // name or under TARGET, and in any letter case. Only a read in the query's own scope, as in `a.t
  // < CurrentTime`, sets ReadsCurrentTime and gives a folded twin.
  for (const auto& c : cases) {
    QueryPtr q = withAliases(c.text, {"a", "b"});
    ASSERT_TRUE(q) << c.text;
    if (c.pinned) {
      EXPECT_GT(q->Now(), kT) << c.text;  // the wall clock
    } else {
      // Zero stands for no pin.
      EXPECT_EQ(q->Now(), 0) << c.text;
    }
    EXPECT_EQ(q->ReadsCurrentTime(), c.foldNow) << c.text;
    EXPECT_EQ(q->Folded() != nullptr, c.foldNow) << c.text;
  }
}

TEST(VmQueryAlias, AbsentProgram) {
  // With nothing to compile, the accessors answer empty or false, Hiding returns its receiver, and
  // evaluation is refused with an undefined value, even when both callbacks are null.
  auto q = std::make_shared<const Query>(nullptr);
  EXPECT_TRUE(q->AliasRefs().empty());
  EXPECT_FALSE(q->Aliased());
  EXPECT_FALSE(q->AliasNative());
  EXPECT_EQ(q->Hiding([](std::string_view) { return true; }), q);
  EXPECT_EQ(Hiding(nullptr, [](std::string_view) { return true; }), nullptr);
  auto [v, ok] = q->Matcher().EvalAliased(nullptr, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(v.IsUndefined());

  // A query not held through a QueryPtr still hands back itself.
  Query local(nullptr);
  // The returned pointer refers to a stack object, so it must not own it: an owning pointer would
  // delete `local` as soon as this expression ends.
  EXPECT_EQ(local.Hiding([](std::string_view) { return true; }).get(), &local);
}

TEST(VmQueryAlias, Hiding) {
  auto secret = [](std::string_view n) { return n == "secret"; };
  auto clock = [](std::string_view n) { return n == "CurrentTime"; };
  struct Case {
    const char* text;
    int64_t now;
    HideFn hide;
    bool changed;
    int64_t wantNow;  // the new query's pinned time
  } cases[] = {
      {"secret > 1", 0, secret, true, 0},
      {"[ secret = 2; y = secret ].y > 1", 0, secret, false, 0},
      {"[ y = [ secret = 1 ]; z = secret ].z", 0, secret, true, 0},
      {"MY.secret + TARGET.secret > x.secret", 0, secret, true, 0},
      {"secret > CurrentTime", kT, secret, true, kT},
      {"CurrentTime > secret", kT, clock, true, 0},  // nothing left to pin
      {"TARGET.CurrentTime > secret", kT, secret, true, kT},
      {"secret > 1", 0, [](std::string_view) { return false; }, false, 0},
      {"secret > 1", kT, nullptr, false, 0},
      {"x > 1", 0, secret, false, 0},
  };
  // A reference is left alone when a record literal around it defines the name, as in `[ secret =
  // 2; y = secret ].y`. In `[ y = [ secret = 1 ]; z = secret ].z` the definition sits in a sibling
  // record that does not enclose the reference, so it is hidden. A null or always-false `hide`
  // changes nothing.
  for (const auto& c : cases) {
    auto e = parse(c.text);
    QueryPtr q = compileAt(e, c.now);
    QueryPtr h = q->Hiding(c.hide);
    ASSERT_TRUE(h) << c.text;
    // Running the rewrite directly gives the expected expression and change flag against which the
    // query's copy is checked.
    auto [copy, changed] = hideExpr(q->Expr(), c.hide);
    EXPECT_EQ(changed, c.changed) << c.text;
    if (!c.changed) {
      // Callers can tell by pointer identity that nothing was hidden.
      EXPECT_EQ(h, q) << c.text;  // the very same query
      EXPECT_EQ(Hiding(q, c.hide), q) << c.text;
      continue;
    }
    EXPECT_NE(h, q) << c.text;
    EXPECT_EQ(h->Expr()->String(), copy->String()) << c.text;
    // The pin survives only while the copy still mentions the time: hiding CurrentTime in
    // `CurrentTime > secret` turns kT into 0, while hiding `secret` there would keep it.
    EXPECT_EQ(h->Now(), c.wantNow) << c.text;
    EXPECT_EQ(h->ReadsCurrentTime(), compileAt(copy, c.now)->ReadsCurrentTime()) << c.text;
    EXPECT_EQ(q->Expr()->String(), e->String()) << c.text;  // the receiver is unchanged
  }
}

TEST(VmQueryAlias, HiddenReferenceReadsUndefined) {
  auto r = Rovel::FromAST(*parser::ParseRovel("[ secret = 5; x = 1 ]"));
  auto secret = [](std::string_view n) { return n == "secret"; };
  const std::pair<const char*, const char*> cases[] = {
      {"secret > 1", "undefined"},
      {"secret", "undefined"},
      {"x + 1", "2"},
      {"secret =?= undefined", "true"},
      {"[ secret = 2; y = secret ].y", "2"},
  };
  // The record sets `secret` to 5, so without hiding `secret > 1` would be true. A hidden
  // reference reads as undefined, not as an error, which `=?=` confirms by giving true. The
  // literal's own `secret = 2` is still read.
  for (const auto& [text, want] : cases) {
    QueryPtr h = compileAt(parse(text), 0)->Hiding(secret);
    EXPECT_EQ(h->Eval(r.get()).String(), want) << text;
    EXPECT_FALSE(h->Eval(r.get()).IsError()) << text;
  }
  // The copy is compiled without the alias index: its alias references are gone.
  QueryPtr aliased = withAliases("a.x > secret", {"a"});
  ASSERT_TRUE(aliased->Aliased());
  QueryPtr h = aliased->Hiding(secret);
  EXPECT_NE(h, aliased);
  EXPECT_FALSE(h->Aliased());
}

// Hiding a query as high as hostile requests built: the copy compiles and reads the
// hidden attribute as undefined, as a shallow one does.
TEST(VmQueryAlias, HidingDeepQueries) {
  auto r = Rovel::FromAST(*parser::ParseRovel("[ secret = 5; x = 1 ]"));
  auto secret = [](std::string_view n) { return n == "secret"; };
  struct Case {
    std::string text;
    const char* plain;   // the query's value
    const char* hidden;  // the value of its hiding copy
  } cases[] = {
      {deep::And(1000000, "secret"), "true", "undefined"},
      {deep::Or(100000, "secret"), "true", "undefined"},
      {deep::And(100000, "secret") + "&& x == 1", "true", "undefined"},
      {deep::Plus(5000, "secret"), "error", "error"},  // beyond the depth limit
      {deep::Neg(1000000, "secret"), "error", "error"},
  };
  // The long `&&` and `||` chains still evaluate, so hiding shows as a change from true to
  // undefined. The `+` and negation chains end in error before and after hiding.
  for (const auto& c : cases) {
    QueryPtr q = compileAt(parse(c.text), 0);
    QueryPtr h = q->Hiding(secret);
    ASSERT_NE(h, q);
    // These texts can be megabytes long, so only the first 40 characters go into a failure
    // message.
    EXPECT_EQ(q->Eval(r.get()).String(), c.plain) << c.text.substr(0, 40);
    EXPECT_EQ(h->Eval(r.get()).String(), c.hidden) << c.text.substr(0, 40);
  }
}

TEST(VmQueryAlias, EvalAliased) {
  // Answers by alias number and name; an empty Value reads as undefined. "ann" and "ANN" differ
  // only in case, which `==` on strings ignores, so `a.Owner == b.Owner` holds.
  auto byAlias = [](int64_t alias, std::string_view name) {
    if (name == "Owner") return NewStringValue(alias == 0 ? "ann" : "ANN");
    if (name == "t") return NewIntValue(alias == 0 ? 10 : 20);
    return Value{};
  };
  auto rest = [](std::string_view name, ast::AttributeScope) {
    return name == "Mine" ? NewIntValue(2) : Value{};
  };
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // String() of the value when ok
  } cases[] = {
      {"a.Owner == b.Owner && Mine > 1", true, "true"},
      {"a.t + b.t + Mine", true, "32"},
      {"a.nope", true, "undefined"},
      {"Other", true, "undefined"},
      {"a.t < CurrentTime", true, "true"},  // CurrentTime reads the pinned time
      {"a.x + { 1 }[0]", false, "undefined"},
  };
  // `a.t + b.t + Mine` is 10 + 20 + 2 = 32, the first two from `byAlias` and the last from `rest`.
  // A name neither callback knows is undefined with ok still true; ok is false only for the query
  // that is not AliasNative.
  for (const auto& c : cases) {
    QueryPtr q = withAliases(c.text, {"a", "b"});
    Matcher m = q->Matcher();
    for (int run = 0; run < 2; ++run) {  // the kept stack serves the next run
      auto [v, ok] = m.EvalAliased(byAlias, rest);
      EXPECT_EQ(ok, c.ok) << c.text;
      EXPECT_EQ(v.String(), c.want) << c.text;
      // The same as the free function with an evaluator pinned alike.
      Evaluator ev;
      // Without the same pin, `a.t < CurrentTime` could differ between the two paths.
      ev.PinCurrentTime(q->Now());
      std::vector<Value> stack;
      auto [fv, fok] = evalAliased(*q->Program(), ev, stack, byAlias, rest);
      EXPECT_EQ(ok, fok) << c.text;
      EXPECT_EQ(show(v), show(fv)) << c.text;
    }
  }
}

TEST(VmQueryAlias, EvalAliasedLeavesNoCallbacks) {
  QueryPtr q = withAliases("a.Owner == Owner && Mine > 1", {"a"});
  auto r = Rovel::FromAST(*parser::ParseRovel("[ a = [ Owner = \"x\" ]; Owner = \"x\"; Mine = 0 ]"));
  Matcher m = q->Matcher();
  // The callbacks contradict the record on purpose: they give "y" == "y" and 5 > 1, hence true,
  // while the record's Mine = 0 makes the same query false. A callback left in place would show in
  // the next Eval.
  auto [v, ok] = m.EvalAliased([](int64_t, std::string_view) { return NewStringValue("y"); },
                               [](std::string_view name, ast::AttributeScope) {
                                 return name == "Owner" ? NewStringValue("y") : NewIntValue(5);
                               });
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.String(), "true");
  // Without callbacks the record answers, the alias through the kept selection.
  EXPECT_EQ(m.Eval(r.get()).String(), "false");
  auto r2 = Rovel::FromAST(*parser::ParseRovel("[ a = [ Owner = \"x\" ]; Owner = \"x\"; Mine = 3 ]"));
  // Here `a` is an ordinary attribute holding a nested record, so `a.Owner` selects "x" from it,
  // and Mine = 3 passes.
  EXPECT_TRUE(m.Matches(r2.get()));

  // A refused run leaves the matcher usable on records.
  QueryPtr d = withAliases("a.Owner + { 1 }[0]", {"a"});
  Matcher md = d->Matcher();
  auto r3 = Rovel::FromAST(*parser::ParseRovel("[ a = [ Owner = 4 ] ]"));
  // 4 + 1 = 5 from the record. If the refused run below left its callback behind, the last Eval
  // would give 101.
  EXPECT_EQ(md.Eval(r3.get()).String(), "5");
  auto [dv, dok] = md.EvalAliased([](int64_t, std::string_view) { return NewIntValue(100); }, nullptr);
  EXPECT_FALSE(dok);
  EXPECT_TRUE(dv.IsUndefined());
  EXPECT_EQ(md.Eval(r3.get()).String(), "5");
}

}  // namespace
}  // namespace rovel::vm
