#include "rovel/evaluator.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "rovel/functions.h"
#include "rovel/record.h"
#include "rovel/test_deep.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::Eval;
using testing::ParseE;
using testing::Record;
using testing::Show;
using testing::ShowEval;

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Within a few seconds of the wall clock.
bool IsNow(const Value& v) { return v.IsInteger() && std::abs(v.intVal - WallNow()) <= 5; }

struct Case {
  const char* expr;
  const char* want;
};

void ExpectAll(const Rovel* scope, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(ShowEval(c.expr, scope), c.want) << c.expr;
}

TEST(EvalCycles, CyclicReferencesBecomeError) {
  EXPECT_TRUE(Record("[A = A + 1]")->EvaluateAttr("A").IsError());
  EXPECT_TRUE(Record("[A = B; B = A]")->EvaluateAttr("a").IsError());
  EXPECT_EQ(Show(Record("[A = B; B = 1]")->EvaluateAttr("A")), "1");
  // The same attribute may be read twice when it is not its own ancestor.
  EXPECT_EQ(Show(Record("[a = b + b; b = c * 2; c = 3]")->EvaluateAttr("a")), "12");
  // Deeper than the inline slots of the active set.
  EXPECT_EQ(Show(Record("[a = b; b = c; c = d; d = e; e = f; f = g; g = h; h = 7]")->EvaluateAttr("a")), "7");
  EXPECT_TRUE(Record("[a = b; b = c; c = d; d = e; e = f; f = g; g = h; h = a]")->EvaluateAttr("a").IsError());
  // A record reaching itself through subscripts meets the depth limit.
  EXPECT_TRUE(Record("[x = my[\"x\"]]")->EvaluateAttr("x").IsError());
}

// a0 = 1; a1 = a0 + a0; ... : the value of a<n> takes 2^n reference evaluations.
std::string DoublingChain(int n) {
  std::string t = "[a0 = 1";
  for (int i = 1; i <= n; i++) t += "; a" + std::to_string(i) + " = a" + std::to_string(i - 1) + " + a" + std::to_string(i - 1);
  return t + "]";
}

// Lowers the work limit for one test and puts the default back.
struct WorkLimit {
  explicit WorkLimit(int64_t n) { SetEvalWorkLimit(n); }
  ~WorkLimit() { SetEvalWorkLimit(kDefaultEvalWorkLimit); }
};

TEST(EvalWork, ExponentialReferencesEndInError) {
  auto r = Record(DoublingChain(100));
  {
    WorkLimit limit(100000);
    EXPECT_TRUE(r->EvaluateAttr("a100").IsError());
    EXPECT_EQ(ShowEval("a10 * 2", r.get()), "2048");
    EXPECT_EQ(ShowEval("a100 == 1", r.get()), "error");
    // An element's abort recovered inside still makes the whole evaluation error.
    EXPECT_EQ(ShowEval("member(1, {a100, 1})", r.get()), "error");
    EXPECT_EQ(ShowEval("member(1, {a10, 1})", r.get()), "true");
    // Each evaluation has its own account.
    EXPECT_EQ(Show(r->EvaluateAttr("a12")), "4096");
    EXPECT_EQ(Show(r->EvaluateAttr("a12")), "4096");
  }
  // The default limit ends it too.
  EXPECT_TRUE(r->EvaluateAttr("a100").IsError());
}

ast::ExprPtr NestedParens(int n) {
  ast::ExprPtr e = std::make_shared<ast::IntegerLiteral>(1);
  for (int i = 0; i < n; i++) e = ast::Parenthesize(std::move(e));
  return e;
}

TEST(EvalCycles, DepthLimit) {
  EXPECT_TRUE(Expr(NestedParens(2000)).Eval(nullptr).IsError());
  EXPECT_EQ(Show(Expr(NestedParens(1999)).Eval(nullptr)), "1");
  // An evaluator reused after an abort is reset by SetScope.
  Evaluator ev;
  Value v = ev.RecoverCyclic([&] { return ev.Evaluate(NestedParens(2000)); });
  EXPECT_TRUE(v.IsError());
  EXPECT_GT(ev.depth(), 0);
  ev.SetScope(nullptr);
  EXPECT_EQ(ev.depth(), 0);
  EXPECT_EQ(Show(ev.Evaluate(NestedParens(1999))), "1");
  // Comparisons deep down leave the fast path and agree with it.
  EXPECT_EQ(Show(Expr(std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Eq, NestedParens(1995),
                                                      std::make_shared<ast::IntegerLiteral>(1)))
                     .Eval(nullptr)),
            "true");
  EXPECT_TRUE(Expr(std::make_shared<ast::BinaryOp>(ast::BinaryOperator::Eq, NestedParens(1999),
                                                   std::make_shared<ast::IntegerLiteral>(1)))
                  .Eval(nullptr)
                  .IsError());
}

// Each deep shape ten times as high as the depth limit and as high as hostile
// requests built it, evaluated: a value where the nodes do not count toward the
// depth limit (the && chain, record and list literals), the error value of the
// depth limit everywhere else.
TEST(EvalCycles, DeepShapesGiveTheirValues) {
  struct Case {
    const char* leaf;
    const char* want;
  };
  const std::map<std::string, Case> cases = {
      {"plus", {"1", "error"}},        {"and", {"true", "true"}},      {"or", {"false", "false"}},
      {"parens", {"1", "error"}},      {"calls", {"1", "error"}},      {"ternary", {"1", "error"}},
      {"records", {"1", "record"}},    {"neg", {"1", "error"}},        {"not", {"true", "error"}},
      {"lists", {"1", "list"}},        {"selects", {"x", "error"}},    {"subscripts", {"x", "error"}},
      {"elvis", {"1", "error"}},       {"and-right", {"true", "error"}},
  };
  auto r = Record("[x = [a = 1]]");
  for (const auto& k : deep::Kinds()) {
    const Case& c = cases.at(k.name);
    for (size_t n : {size_t{20000}, deep::HostileSize(k.name)}) {
      Value v = Expr(ParseE(k.make(n, c.leaf))).Eval(r.get());
      const std::string got = v.IsRovel() ? "record" : v.IsList() ? "list" : v.String();
      EXPECT_EQ(got, c.want) << k.name << " " << n;
    }
  }
  // A long chain of conjunctions does not count toward the depth limit; the shallow
  // forms of the others still evaluate.
  EXPECT_EQ(ShowEval(deep::And(5000)), "true");
  EXPECT_EQ(ShowEval(deep::Plus(1998)), "1998");
  EXPECT_EQ(ShowEval(deep::Calls(1999, "\"x\"", "strcat")), "\"x\"");
}

// Runs body on a thread of its own with a stack of the given size.
void OnStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Within the depth limit an evaluation may need a few MiB of stack (more in a
// sanitized build). On a thread whose stack is too small for it, it ends with the
// error value near the end of the stack rather than overflowing; with room, it has
// its value.
TEST(EvalCycles, SmallStacksEndInError) {
  const std::pair<std::string, const char*> cases[] = {
      {deep::Calls(1999, "\"x\"", "strcat"), "\"x\""},
      {deep::Repeat("ifThenElse(true, ", 1998) + "3" + deep::Repeat(", 0)", 1998), "3"},
      {deep::Parens(1998, "2"), "2"},
      {deep::Not(1998, "false"), "false"},
  };
  for (const auto& [text, want] : cases) {
    const Expr e(ParseE(text));
    std::string roomy, tight;
    OnStack(size_t{64} << 20, [&] { roomy = Show(e.Eval(nullptr)); });
    OnStack(size_t{128} << 10, [&] { tight = Show(e.Eval(nullptr)); });
    EXPECT_EQ(roomy, want) << text.substr(0, 40);
    EXPECT_EQ(tight, "error") << text.substr(0, 40);
  }
  const Expr shallow(ParseE(deep::Calls(20, "\"y\"", "strcat")));
  std::string got;
  OnStack(size_t{128} << 10, [&] { got = Show(shallow.Eval(nullptr)); });
  EXPECT_EQ(got, "\"y\"");
}

TEST(EvalScopes, BareScopeNames) {
  auto r = Record("[X = 1; Y = self; Z = my; inner = [p = parent; t = toplevel; q = root.X]]");
  Value y = r->EvaluateAttr("Y");
  ASSERT_TRUE(y.IsRovel());
  EXPECT_EQ(y.rovel(), r.get());
  ExpectAll(r.get(), {
                         {"self.X", "1"},
                         {"Z.X", "1"},
                         {"parent", "undefined"},
                         {"root.X", "1"},
                         {"inner.p.X", "1"},
                         {"inner.t.X", "1"},
                         {"inner.q", "1"},
                         {"inner[\"p\"]", "undefined"},
                     });
  EXPECT_EQ(Eval("root", r.get()).rovel(), r.get());
}

TEST(EvalScopes, ParentChainsAndTargets) {
  auto top = Record("[a = 1; shadow = \"top\"]");
  auto mid = Record("[b = 2; shadow = \"mid\"]");
  auto leaf = Record("[c = 3]");
  ASSERT_TRUE(mid->SetParent(top));
  ASSERT_TRUE(leaf->SetParent(mid));
  auto tgt = Record("[t = 10; c = 99]");
  auto tgtParent = Record("[tp = 20]");
  ASSERT_TRUE(tgt->SetParent(tgtParent));
  leaf->SetTarget(tgt);
  ExpectAll(leaf.get(), {
                            {"a + b + c", "6"},
                            {"shadow", "\"mid\""},
                            {"PARENT.shadow", "\"mid\""},
                            {"PARENT.a", "undefined"},
                            {".shadow", "\"top\""},
                            {"MY.a", "undefined"},
                            {"t", "10"},          // the target after the parent chain
                            {"tp", "20"},         // and the target's parents
                            {"c", "3"},           // the record itself first
                            {"TARGET.c", "99"},
                            {"TARGET.tp", "undefined"},
                            {"nothing", "undefined"},
                        });
  // Bare scope names are not tried in the target chain.
  auto withSelf = Record("[x = 1]");
  withSelf->SetTarget(Record("[y = 2]"));
  EXPECT_EQ(Eval("self", withSelf.get()).rovel(), withSelf.get());
  EXPECT_EQ(ShowEval("TARGET.x", nullptr), "undefined");
  EXPECT_EQ(ShowEval("PARENT.x", nullptr), "undefined");
  EXPECT_EQ(ShowEval("x", nullptr), "undefined");
}

TEST(EvalScopes, TargetBindings) {
  auto R = Record("[X = \"R\"; ask = TARGET.X]");
  auto S = Record("[X = \"S\"; ask = TARGET.X]");
  auto T = Record("[X = \"T\"]");
  S->SetTarget(T);
  Evaluator ev(R.get());
  ev.SetTargetBinding({R.get(), S.get(), false});
  EXPECT_EQ(Show(ev.Evaluate(ParseE("TARGET.X"))), "\"S\"");
  ev.SetScope(S.get());
  EXPECT_EQ(Show(ev.Evaluate(ParseE("TARGET.X"))), "\"T\"");
  ev.SetTargetBinding({R.get(), S.get(), true});
  EXPECT_EQ(Show(ev.Evaluate(ParseE("TARGET.X"))), "\"R\"");
  EXPECT_EQ(Show(ev.Evaluate(ParseE("TARGET.ask"))), "\"S\"");

  // EvalWithContext overrides the link for one evaluation only.
  auto U = Record("[X = \"U\"]");
  R->SetTarget(U);
  Expr e(ParseE("TARGET.X"));
  EXPECT_EQ(Show(e.EvalWithContext(R.get(), nullptr)), "\"U\"");
  EXPECT_EQ(Show(e.EvalWithContext(R.get(), T.get())), "\"T\"");
  EXPECT_EQ(Show(R->EvaluateExprWithTarget(&e, S.get())), "\"S\"");
  EXPECT_TRUE(R->EvaluateExprWithTarget(nullptr, S.get()).IsUndefined());
  EXPECT_EQ(Show(e.Eval(R.get())), "\"U\"");

  // EvaluateExprAgainst binds both ways.
  auto req = Record("[z = 1]");
  auto cand = Record("[y = TARGET.z]");
  EXPECT_EQ(Show(req->EvaluateExprAgainst(ParseE("TARGET.y == 1"), cand.get())), "true");
  EXPECT_EQ(Show(req->EvaluateExprAgainst(ParseE("TARGET.y"), nullptr)), "undefined");
}

TEST(EvalScopes, LazyListsKeepTheirScopeAndBinding) {
  auto r = Record("[a = 1; l = {a, TARGET.t}]");
  auto t = Record("[t = 2]");
  Value l = r->EvaluateExprAgainst(ParseE("l"), t.get());
  EXPECT_EQ(Show(l), "[1 2]");
  // A nested list inside an attribute definition sees that attribute's record.
  auto outer = Record("[a = 5; sub = [a = 6; l = {a}]; pick = sub.l]");
  EXPECT_EQ(ShowEval("pick", outer.get()), "[6]");
  EXPECT_EQ(ShowEval("{a, a + 1}[1]", outer.get()), "6");
}

TEST(EvalConditional, BranchesAndUndefined) {
  auto r = Record("[c = c; ok = 1]");
  ExpectAll(r.get(), {
                         {"true ? 1 : c", "1"},
                         {"false ? c : 2", "2"},
                         {"undefined ? ok : ok", "undefined"},
                         {"undefined ? c : 2", "error"},  // both branches are evaluated
                         {"\"s\" ? c : c", "error"},
                         {"2.0 ? 1 : 2", "1"},
                         {"(0 / 0.0) ? 1 : 2", "1"},
                         {"undefined ?: 5", "5"},
                         {"error ?: 5", "error"},
                         {"ok ?: c", "1"},
                     });
}

TEST(EvalSubscripts, ListsAndRecords) {
  auto r = Record("[l = {1, 2}; rec = [a = 1; b = a + 1]]");
  ExpectAll(r.get(), {
                         {"l[2]", "error"},
                         {"l[-1]", "error"},
                         {"l[1]", "2"},
                         {"l[1.0]", "error"},
                         {"l[\"1\"]", "error"},
                         {"l[undefined]", "undefined"},
                         {"[a = 1][\"A\"]", "1"},
                         {"[a = 1][1]", "error"},
                         {"rec[\"b\"]", "2"},
                         {"rec[\"zz\"]", "undefined"},
                         {"undefined[c]", "undefined"},
                         {"error[c]", "error"},
                         {"5[0]", "error"},
                         {"\"abc\"[0]", "error"},
                     });
}

// A nested record sees its enclosing record through selection, not through subscript.
TEST(EvalSelect, SelectionSeesTheSelectingRecord) {
  auto r = Record("[y = 7; sub = [x = y + 1]; subs = {[v = 1], [v = 2], 3}; deep = {{[v = 4]}}]");
  ExpectAll(r.get(), {
                         {"sub.x", "8"},
                         {"sub[\"x\"]", "undefined"},  // y is not seen: undefined + 1
                         {"sub.y", "7"},
                         {"sub.missing", "undefined"},
                         {"subs.v", "[1 2 error]"},
                         {"deep.v", "[[4]]"},
                         {"undefined.v", "undefined"},
                         {"error.v", "error"},
                         {"(3).v", "error"},
                         {"{}.v", "[]"},
                     });
  // A projection evaluates the elements without recovering them one by one, unlike a
  // subscript: the cyclic element aborts the whole evaluation.
  EXPECT_EQ(ShowEval("x", Record("[l = {x}; x = l.v is error]").get()), "error");
  EXPECT_EQ(ShowEval("x", Record("[l = {x}; x = l[0] is error]").get()), "true");
}

TEST(EvalCurrentTime, ClockPinningAndDefinitions) {
  Evaluator pinned;
  pinned.PinCurrentTime(100);
  EXPECT_EQ(Show(pinned.Evaluate(ParseE("CurrentTime"))), "100");
  EXPECT_EQ(Show(pinned.Evaluate(ParseE("[a = 1].CurrentTime"))), "100");
  EXPECT_TRUE(IsNow(pinned.Evaluate(ParseE("[a = 1][\"CurrentTime\"]"))));
  EXPECT_TRUE(IsNow(Eval("CURRENTTIME")));

  auto defines = Record("[currentTIME = 5; sub = [a = 1]]");
  EXPECT_EQ(ShowEval("CurrentTime", defines.get()), "5");
  EXPECT_EQ(Show(defines->EvaluateAttr("CURRENTTIME")), "5");
  EXPECT_TRUE(IsNow(Record("[a = 1]")->EvaluateAttr("CurrentTime")));
  EXPECT_TRUE(Record("[a = 1]")->EvaluateAttr("CurrentTim").IsUndefined());

  auto plain = Record("[a = 1]");
  Evaluator noClock(plain.get());
  noClock.DisableCurrentTime();
  EXPECT_TRUE(noClock.Evaluate(ParseE("CurrentTime")).IsUndefined());
  auto child = Record("[a = 1]");
  ASSERT_TRUE(child->SetParent(defines));
  Evaluator inChild(child.get());
  inChild.DisableCurrentTime();
  EXPECT_EQ(Show(inChild.Evaluate(ParseE("CurrentTime"))), "5");
  // Selection views stop the search: their parent is the selecting record.
  EXPECT_TRUE(noClock.Evaluate(ParseE("[b = 1].CurrentTime")).IsUndefined());
  Evaluator viaSub(defines.get());
  viaSub.DisableCurrentTime();
  EXPECT_TRUE(viaSub.Evaluate(ParseE("sub.CurrentTime")).IsUndefined());
  EXPECT_EQ(ShowEval("TARGET.CurrentTime", nullptr), "undefined");
}

TEST(EvalResolvers, ResolverAndPartialResolver) {
  auto r = Record("[X = 1; Y = X + 10]");
  Evaluator ev(r.get());
  std::vector<std::string> asked;
  ev.SetPartialResolver([&](std::string_view name, ast::AttributeScope scope) {
    asked.push_back(std::string(name) + "/" + std::to_string(scope));
    if (name == "X") return PartialAnswer{NewIntValue(100), true};
    return PartialAnswer{};
  });
  EXPECT_EQ(Show(ev.Evaluate(ParseE("X"))), "100");
  EXPECT_EQ(Show(ev.Evaluate(ParseE("X == 100"))), "true");
  EXPECT_EQ(Show(ev.Evaluate(ParseE("Y"))), "11");  // not asked inside Y's definition
  EXPECT_EQ(Show(ev.Evaluate(ParseE("MY.Y"))), "11");
  EXPECT_EQ(asked, (std::vector<std::string>{"X/0", "X/0", "Y/0", "Y/1"}));
  ev.SetPartialResolver(nullptr);
  EXPECT_EQ(Show(ev.Evaluate(ParseE("X"))), "1");

  Evaluator full(r.get());
  full.SetResolver([](std::string_view name, ast::AttributeScope scope) {
    if (name == "CurrentTime" && scope == ast::ScopeNone) return NewUndefinedValue();
    return NewStringValue(std::string(name) + "@" + std::to_string(scope));
  });
  EXPECT_EQ(Show(full.Evaluate(ParseE("TARGET.Foo"))), "\"Foo@2\"");
  EXPECT_EQ(Show(full.Evaluate(ParseE("X"))), "\"X@0\"");
  EXPECT_TRUE(IsNow(full.Evaluate(ParseE("CurrentTime"))));
  EXPECT_EQ(Show(full.Evaluate(ParseE("MY.CurrentTime"))), "\"CurrentTime@1\"");
  full.SetResolver([](std::string_view, ast::AttributeScope) { return NewUndefinedValue(); });
  EXPECT_TRUE(full.Evaluate(ParseE("TARGET.CurrentTime")).IsUndefined());
  EXPECT_TRUE(IsNow(full.Evaluate(ParseE("CurrentTime"))));

  EXPECT_EQ(ev.ResolveAlias(3, "a").second, false);
  ev.SetAliasResolver([](int64_t alias, std::string_view name) {
    return NewStringValue(std::to_string(alias) + std::string(name));
  });
  auto [v, ok] = ev.ResolveAlias(3, "a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Show(v), "\"3a\"");
  EXPECT_EQ(Show(ev.ResolveRef("y", ast::ScopeMy)), "11");
}

// The scope, detached partial resolver and active set come back after an abort.
TEST(EvalResolvers, StateIsRestoredWhenAnAbortUnwinds) {
  auto r = Record("[bad = bad; good = 2]");
  Evaluator ev(r.get());
  int asked = 0;
  ev.SetPartialResolver([&](std::string_view, ast::AttributeScope) {
    asked++;
    return PartialAnswer{};
  });
  Value v = ev.RecoverCyclic([&] { return ev.Evaluate(ParseE("bad")); });
  EXPECT_TRUE(v.IsError());
  EXPECT_EQ(ev.scope(), r.get());
  asked = 0;
  EXPECT_EQ(Show(ev.Evaluate(ParseE("good"))), "2");
  EXPECT_EQ(asked, 1);  // attached again
  EXPECT_EQ(Show(ev.Evaluate(ParseE("good"))), "2");  // the active set is empty again
  EXPECT_THROW(ev.Evaluate(ParseE("bad")), cyclicEvalError);
}

TEST(EvalEntryPoints, TypedVariantsAndText) {
  auto r = Record("[r = 2.0; i = 1; s = \"x\"; b = true; a = a + 1]");
  EXPECT_EQ(r->EvaluateAttrInt("r"), std::nullopt);
  EXPECT_EQ(r->EvaluateAttrNumber("r"), 2.0);
  EXPECT_EQ(r->EvaluateAttrNumber("i"), 1.0);
  EXPECT_EQ(r->EvaluateAttrReal("i"), std::nullopt);
  EXPECT_EQ(r->EvaluateAttrBool("i"), std::nullopt);
  EXPECT_EQ(r->EvaluateAttrBool("b"), true);
  EXPECT_EQ(r->EvaluateAttrString("s"), "x");
  EXPECT_EQ(r->EvaluateAttrInt("i"), 1);
  EXPECT_TRUE(r->EvaluateAttr("a").IsError());
  EXPECT_TRUE(r->EvaluateAttr("zz").IsUndefined());
  EXPECT_EQ(r->EvaluateAttrString("zz"), std::nullopt);

  EXPECT_EQ(Show(*Rovel::New()->EvaluateExprString("[x = 1 + 2]")), "3");
  auto parseErr = Rovel::New()->EvaluateExprString("1 + 2");
  ASSERT_FALSE(parseErr.has_value());
  EXPECT_NE(parseErr.error().message().find("parse error"), std::string::npos);
  auto two = Rovel::New()->EvaluateExprString("[a = 1; b = 2]");
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->IsError());
  EXPECT_EQ(Show(*r->EvaluateExprString("[q = i + 1]")), "2");

  Expr none;
  EXPECT_TRUE(none.Eval(r.get()).IsUndefined());
  EXPECT_EQ(Show(r->EvaluateExpr(ParseE("i + 1"))), "2");
  EXPECT_TRUE(r->EvaluateExpr(nullptr).IsUndefined());
  EXPECT_TRUE(r->EvaluateExpr(std::make_shared<ast::Rovel>()).IsError());  // a bare tree record
  auto pe = ParseExpr("1 +");
  EXPECT_FALSE(pe.has_value());
  EXPECT_EQ(Show(ParseExpr("1 + 1")->Eval(nullptr)), "2");
}

TEST(EvalEntryPoints, ListElementsThroughTheEvaluator) {
  auto r = Record("[a = 1; l = {a, a + 1, l}]");
  Evaluator ev(r.get());
  Value l = ev.Evaluate(ParseE("l"));
  auto elems = ev.ListElements(l);
  ASSERT_TRUE(elems.has_value());
  EXPECT_EQ(elems->size(), 3u);
  EXPECT_EQ(Show((*elems)[1]), "2");
  EXPECT_TRUE((*elems)[2].IsList());
  EXPECT_EQ(Show(ev.ListElementAt(l, 0)), "1");
  EXPECT_TRUE(ev.ListElementAt(l, 3).IsError());
  EXPECT_TRUE(ev.ListElementAt(NewIntValue(1), 0).IsError());
  EXPECT_EQ(ev.ListElements(NewIntValue(1)).error().message(), "value is not a list");
  // A list whose element subscripts the list itself nests until the depth limit.
  auto cyc = Record("[l = {l[0]}]");
  Evaluator ev2(cyc.get());
  Value v = ev2.Evaluate(ParseE("l"));
  EXPECT_TRUE(ev2.ListElementAt(v, 0).IsError());
  // Lazy elements see the requester's active attributes.
  EXPECT_TRUE(Record("[l = {x}; x = l[0]]")->EvaluateAttr("x").IsError());
}

// Comparisons read literal attributes straight from the index: every way of changing
// an attribute must show in them.
TEST(EvalScopes, ChangedAttributesShowInComparisons) {
  auto r = Record("[x = 1; y = \"s\"]");
  Expr eq1(ParseE("x == 1")), eq2(ParseE("x == 2")), str(ParseE("x == \"S\"")), lst(ParseE("x is undefined"));
  EXPECT_EQ(Show(eq1.Eval(r.get())), "true");
  r->InsertAttr("X", 2);
  EXPECT_EQ(Show(eq1.Eval(r.get())), "false");
  EXPECT_EQ(Show(eq2.Eval(r.get())), "true");
  r->InsertAttrString("x", "s");
  EXPECT_EQ(Show(str.Eval(r.get())), "true");
  r->Insert("x", ParseE("y"));
  EXPECT_EQ(Show(str.Eval(r.get())), "true");  // no longer a literal: evaluated
  r->InsertAttr("x", 2);
  r->InsertListElement("x", nullptr);
  EXPECT_EQ(Show(eq2.Eval(r.get())), "error");  // a list now
  EXPECT_TRUE(r->Delete("x"));
  EXPECT_EQ(Show(lst.Eval(r.get())), "true");
  r->InsertAttr("x", 1);
  r->Clear();
  EXPECT_EQ(Show(lst.Eval(r.get())), "true");
  r->InsertAttrFloat("x", 2.0);
  EXPECT_EQ(Show(eq2.Eval(r.get())), "true");
}

// Several threads evaluate against one shared record: reads need no locks, and the
// caches published on the way (canonical order, list footprints) stay consistent.
TEST(EvalConcurrency, SharedRecordManyThreads) {
  std::string text = "[Arch = \"X86_64\"; Memory = 4096; Owner = \"alice\"; AllowedUsers = {\"bob\", \"ALICE\"};";
  for (int i = 0; i < 50; i++) text += " Attr" + std::to_string(i) + " = " + std::to_string(i) + ";";
  text += " Rank = Memory / 1024 + Attr7; Requirements = Arch == \"x86_64\" && Memory >= 2048 && Attr3 < 4]";
  std::shared_ptr<const Rovel> rec = Record(text);
  auto req = Record("[Requirements = TARGET.Memory > 1000 && TARGET.Owner == \"Alice\"; Want = TARGET.Rank]");
  Expr requirements(ParseE("Requirements && Arch != \"ARM\" && Memory >= 2048 && Owner is \"alice\""));
  Value shared = NewListValue({rec->EvaluateAttr("AllowedUsers"), NewStringValue("x")});
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        if (Show(requirements.Eval(rec.get())) != "true") failures++;
        if (Show(rec->EvaluateAttr("Rank")) != "11") failures++;
        if (Show(req->EvaluateExprAgainst(ParseE("Requirements"), rec.get())) != "true") failures++;
        if (rec->AST()->Attributes.size() != 56) failures++;
        if (shared.Footprint() != 8 + (8 + 16) + 9) failures++;
        if (Show(rec->EvaluateAttr("AllowedUsers")) != "[\"bob\" \"ALICE\"]") failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace rovel
