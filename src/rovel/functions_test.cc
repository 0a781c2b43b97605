/*
 * Checks function calls both through expression text, which takes them through parsing and
 * evaluation, and through the direct hooks that compiled evaluation uses. Registered functions
 * outlive the test that added them, so a new test must pick names that no other test here
 * registers in any letter case. Tests that call the shared fnTest functions run RegisterHelpers
 * first. Where the question is whether an argument was evaluated at all, a counting function
 * stands in that argument and its counter is read before and after.
 */
#include "rovel/functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "rovel/record.h"
#include "rovel/test_util.h"

namespace rovel {
namespace {

using testing::Eval;
using testing::ParseE;
using testing::Record;
using testing::Show;
using testing::ShowEval;

// Runs of fnTestCount in the whole process. It is never reset, so tests take a reading first and
// compare against that, not against zero.
std::atomic<int> gCalls{0};

// Registers the helpers once per process (the registry only grows).
void RegisterHelpers() {
  // The initializer of a function-local static runs once, however many tests call this. A second
  // run would have its registrations refused as duplicates and fail the expectation in `ok`.
  static bool once = [] {
    auto ok = [](base::Status s) { EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message()); };
    // Returns its argument count, so a call with two arguments gives 2, and leaves a trace in
    // gCalls that it ran.
    ok(RegisterFunction("fnTestCount", 0, -1, [](std::span<const Value> args) {
      gCalls++;
      return NewIntValue(static_cast<int64_t>(args.size()));
    }));
    // Reads args[0] without a check, relying on the 1..1 arity. ApplyFunction does no arity test
    // for registered functions, so a direct caller must pass one argument itself.
    ok(RegisterFunction("fnTestOne", 1, 1, [](std::span<const Value> args) { return args[0]; }));
    ok(RegisterFunction("fnTestThrow", 0, 0, [](std::span<const Value>) -> Value {
      throw std::runtime_error("boom");
    }));
    // The one exception type that is not turned into an error value; fnTestThrow above covers the
    // ordinary kind.
    ok(RegisterFunction("fnTestCyclic", 0, 0, [](std::span<const Value>) -> Value { throw cyclicEvalError(); }));
    return true;
  }();
  (void)once;
}

TEST(EvalFunctionTable, SeventyBuiltins) {
  auto table = BuiltinFunctions();
  ASSERT_EQ(table.size(), 70u);
  // Three spot checks, at the first, fiftieth and last row, pin the fixed order of the table.
  EXPECT_EQ(table.front().name, "unparse");
  EXPECT_EQ(table[49].name, "countmatches");
  EXPECT_EQ(table.back().name, "textmatchall");
  // The sets drop duplicates, so 70 distinct names at the end prove that no two rows share one.
  std::set<std::string_view> names, nonStrict;
  for (const auto& f : table) {
    names.insert(f.name);
    if (!f.strict) nonStrict.insert(f.name);
    // Lookup takes a lower-case name, so a row with any other spelling could not be found.
    EXPECT_EQ(ast::LowerName(f.name), f.name);
    EXPECT_GE(f.arity.min, 0);
  }
  EXPECT_EQ(names.size(), 70u);
  // A function that moves in or out of this set changes what StrictFunction lets compiled code do
  // with its arguments.
  EXPECT_EQ(nonStrict, (std::set<std::string_view>{"unparse", "eval", "ifthenelse", "strcat", "random", "time",
                                                   "countmatches", "evalineachcontext", "formattime",
                                                   "textmatchall"}));
  EXPECT_EQ(FindBuiltin("join")->arity.max, -1);
  EXPECT_EQ(FindBuiltin("stringlistregexpmember")->arity.max, 4);
  EXPECT_EQ(FindBuiltin("Floor"), nullptr);  // the caller lower-cases
  EXPECT_TRUE(BuiltinFunctionName("FLOOR"));
  // sqrt is reserved against registration yet is no built-in of this table, so the two questions
  // have different answers.
  EXPECT_FALSE(BuiltinFunctionName("sqrt"));
  EXPECT_TRUE(ReadsWholeAd("EVAL"));
  EXPECT_TRUE(ReadsWholeAd("TextMatchAll"));
  EXPECT_FALSE(ReadsWholeAd("textmatch"));
}

TEST(EvalFunctionCalls, ResolutionAndArity) {
  RegisterHelpers();
  for (const char* call : {"fnTestCount(1, 2)", "FNTESTCOUNT(1, 2)", "fntestcount(1, 2)"}) {
    EXPECT_EQ(ShowEval(call), "2") << call;
  }
  EXPECT_EQ(ShowEval("floor(1, 2)"), "error");
  EXPECT_EQ(ShowEval("substr(\"abc\")"), "error");
  EXPECT_EQ(ShowEval("fnTestOne(1, 2)"), "error");
  // The list arrives as one argument, not spread into several, and comes back whole.
  EXPECT_EQ(ShowEval("fnTestOne({1})"), "[1]");
  EXPECT_EQ(ShowEval("noSuchFunction(1)"), "error");
  EXPECT_EQ(ShowEval("fnTestOne(1) + 1"), "2");
  EXPECT_TRUE(KnownFunctionName("FnTestOne"));
  EXPECT_TRUE(KnownFunctionName("member"));
  EXPECT_FALSE(KnownFunctionName("noSuchFunction"));
}

TEST(EvalFunctionCalls, FailingUserFunctions) {
  RegisterHelpers();
  // A failure becomes the call's error value and evaluation goes on.
  EXPECT_EQ(ShowEval("fnTestThrow() is error"), "true");
  // The default after ?: is not taken for an error value, so the result stays error instead of
  // becoming 1.
  EXPECT_EQ(ShowEval("fnTestThrow() ?: 1"), "error");
  // A cyclic abort passes through and ends the whole evaluation.
  EXPECT_EQ(ShowEval("fnTestCyclic() is error"), "error");
  // Calling the hook directly, outside RecoverCyclic, makes the difference visible: the cyclic
  // exception escapes to the caller, while the runtime_error is already an error value on return.
  Evaluator ev;
  EXPECT_THROW(ApplyFunction(ev, "fnTestCyclic", {}), cyclicEvalError);
  EXPECT_TRUE(ApplyFunction(ev, "fnTestThrow", {}).IsError());
}

TEST(EvalSpecialForms, IfThenElse) {
  RegisterHelpers();
  // Attribute c refers to itself, so evaluating it would end in a cyclic abort. The results below
  // can only come out if the branches not taken are left unevaluated.
  auto r = Record("[c = c]");
  int before = gCalls.load();
  EXPECT_EQ(ShowEval("ifthenelse(undefined, c, fnTestCount())", r.get()), "undefined");
  EXPECT_EQ(ShowEval("IfThenElse(true, 1, c)", r.get()), "1");
  EXPECT_EQ(ShowEval("ifThenElse(false, c, 2)", r.get()), "2");
  // The undefined condition in the first call must skip both branches, including the one holding
  // fnTestCount.
  EXPECT_EQ(gCalls.load(), before);
  EXPECT_EQ(ShowEval("ifthenelse(\"yes\", 1, 2)"), "error");
  EXPECT_EQ(ShowEval("ifthenelse(0.0, 1, 2)"), "2");
  // 0 / 0.0 is NaN, which is not equal to zero and therefore counts as true.
  EXPECT_EQ(ShowEval("ifthenelse(0 / 0.0, 1, 2)"), "1");
  EXPECT_EQ(ShowEval("ifthenelse(3, 1, 2)"), "1");
  EXPECT_EQ(ShowEval("ifthenelse(true, 1)"), "error");
  EXPECT_EQ(ShowEval("ifthenelse(error, 1, 2)"), "error");
}

TEST(EvalSpecialForms, Eval) {
  // Attribute t holds text, so eval(t) first reads the string and then evaluates it against the
  // same record: a * 2 with a = 5 gives 10. In the nested case below, that 10 plus a gives 15.
  auto r = Record("[a = 5; t = \"a * 2\"]");
  EXPECT_EQ(ShowEval("eval(\"1 + 2\")"), "3");
  EXPECT_EQ(ShowEval("eval(3)"), "3");
  EXPECT_EQ(ShowEval("eval(2.5)"), "r2.5");
  EXPECT_EQ(ShowEval("eval({1, \"x\"})"), "[1 \"x\"]");
  EXPECT_EQ(ShowEval("eval(undefined)"), "error");
  EXPECT_EQ(ShowEval("eval(error)"), "error");
  // The text must be one complete expression; two parts joined by a semicolon are refused, as is
  // the unfinished sum below.
  EXPECT_EQ(ShowEval("eval(\"1; x = 2\")"), "error");
  EXPECT_EQ(ShowEval("eval(\"1 +\")"), "error");
  EXPECT_EQ(ShowEval("eval(\"a\")", r.get()), "5");
  EXPECT_EQ(ShowEval("eval(t)", r.get()), "10");
  EXPECT_EQ(ShowEval("eval(\"eval(t) + a\")", r.get()), "15");
  // The evaluator's own record and active set: a self-referencing eval is cyclic.
  EXPECT_TRUE(Record("[x = eval(\"x\")]")->EvaluateAttr("x").IsError());
  // The partial resolver is detached for the evaluated text.
  Evaluator ev(r.get());
  // The resolver answers 100 for a while the record holds 5. The outer a takes the resolver's 100
  // and the a inside eval the record's 5, hence 105. The plain read afterwards gives 100, so the
  // resolver is back in place once eval returns.
  ev.SetPartialResolver([](std::string_view name, ast::AttributeScope) {
    return name == "a" ? PartialAnswer{NewIntValue(100), true} : PartialAnswer{};
  });
  EXPECT_EQ(Show(ev.Evaluate(ParseE("a + eval(\"a\")"))), "105");
  EXPECT_EQ(Show(ev.Evaluate(ParseE("a"))), "100");
}

TEST(EvalSpecialForms, Unparse) {
  auto r = Record("[a = b + 1; s = \"x\"; sub = [q = 2]]");
  auto t = Record("[z = 1.5]");
  r->SetTarget(t);
  // The result is the text of the attribute's expression, not its value: b is not defined in this
  // record, yet its name is printed.
  EXPECT_EQ(ShowEval("unparse(a)", r.get()), "\"(b + 1)\"");
  EXPECT_EQ(ShowEval("unparse(A)", r.get()), "\"(b + 1)\"");
  EXPECT_EQ(ShowEval("unparse(s)", r.get()), "\"\\\"x\\\"\"");
  EXPECT_EQ(ShowEval("unparse(TARGET.z)", r.get()), "\"1.5\"");
  EXPECT_EQ(ShowEval("unparse(missing)", r.get()), "undefined");
  // Only a bare attribute reference is accepted; even parentheses around the name make it an
  // error.
  EXPECT_EQ(ShowEval("unparse((a))", r.get()), "error");
  EXPECT_EQ(ShowEval("unparse(a + 1)", r.get()), "error");
  EXPECT_EQ(ShowEval("unparse(a, a)", r.get()), "error");
  EXPECT_EQ(ShowEval("unparse(a)"), "undefined");
}

TEST(EvalSpecialForms, StrcatStopsAtTheFirstUndefined) {
  RegisterHelpers();
  int before = gCalls.load();
  Eval("strcat(\"a\", undefined, fnTestCount())");
  // An error argument ends the call just as undefined does. The counter is compared after both
  // calls, so neither may reach fnTestCount.
  Eval("strcat(error, fnTestCount())");
  EXPECT_EQ(gCalls.load(), before);
  Eval("strcat(\"a\", fnTestCount())");
  EXPECT_EQ(gCalls.load(), before + 1);
}

TEST(EvalSpecialForms, CountMatchesAndEvalInEachContext) {
  auto r = Record(R"([
      Requirements = x > 1;
      Offers = {[x = 2], [x = 0], [x = 5], 3};
      Mixed = {[x = 2], 3, undefined}
  ])");
  // For Requirements against Offers, x is 2, 0 and 5, giving true, false and true, and the element
  // 3 is no record and gives an error, so the count is 2. In the list of x values, 1, NaN and true
  // count while 0.0 and the string do not, giving 3. An undefined list counts as 0 matches but
  // leaves evalineachcontext undefined.
  for (auto [expr, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"countmatches(x > 1, undefined)", "0"},
           {"evalineachcontext(x > 1, undefined)", "undefined"},
           {"countmatches(x > 1, Mixed)", "1"},
           {"evalineachcontext(x > 1, Mixed)", "[true error undefined]"},
           {"countmatches(Requirements, Offers)", "2"},
           {"countmatches((Requirements), Offers)", "2"},
           {"evalInEachContext(Requirements, Offers)", "[true false true error]"},
           {"countmatches(x, {[x = 1], [x = 0.0], [x = 0 / 0.0], [x = \"s\"], [x = true]})", "3"},
           {"countmatches(x > 1, 5)", "error"},
           {"countmatches(x > 1)", "error"},
           {"evalineachcontext(x + y, {[x = 1]})", "[undefined]"},
       }) {
    EXPECT_EQ(ShowEval(expr, r.get()), want) << expr;
  }
  // Elements are evaluated with the caller's pinned time and binding.
  Evaluator ev(r.get());
  // The element record has no CurrentTime of its own, so 42 can only come from the clock pinned on
  // the calling evaluator.
  ev.PinCurrentTime(42);
  EXPECT_EQ(Show(ev.Evaluate(ParseE("evalineachcontext(CurrentTime, {[a = 1]})"))), "[42]");
}

TEST(EvalRegistry, RegisterFunctionRefusals) {
  // `want` is the sentinel that must be found inside the wrapped error, and `message` the full
  // text, which quotes the name as the caller spelled it.
  struct Case {
    const char* name;
    int64_t min, max;
    const base::Error* want;
    const char* message;
  } cases[] = {
      {"sqrt", 0, 1, &ErrNameReserved, "RegisterFunction(\"sqrt\"): rovel: name is reserved for a Rovel Script built-in"},
      {"Floor", 1, 1, &ErrNameIsBuiltin, "RegisterFunction(\"Floor\"): rovel: name is a built-in"},
      {"9lives", 0, 0, &ErrInvalidFunctionRegistration,
       "RegisterFunction(\"9lives\"): not a name an expression can call: rovel: invalid function registration"},
      {"", 0, 0, &ErrInvalidFunctionRegistration,
       "RegisterFunction(\"\"): not a name an expression can call: rovel: invalid function registration"},
      {"caf\xC3\xA9", 0, 0, &ErrInvalidFunctionRegistration,
       "RegisterFunction(\"caf\xC3\xA9\"): not a name an expression can call: rovel: invalid function registration"},
      {"a.b", 0, 0, &ErrInvalidFunctionRegistration,
       "RegisterFunction(\"a.b\"): not a name an expression can call: rovel: invalid function registration"},
      {"fnBadArity", 2, 1, &ErrInvalidFunctionRegistration,
       "RegisterFunction(\"fnBadArity\"): bad arity 2..1: rovel: invalid function registration"},
      {"fnBadMin", -1, 3, &ErrInvalidFunctionRegistration,
       "RegisterFunction(\"fnBadMin\"): bad arity -1..3: rovel: invalid function registration"},
  };
  auto fn = [](std::span<const Value>) { return NewIntValue(1); };
  for (const auto& c : cases) {
    auto st = RegisterFunction(c.name, c.min, c.max, fn);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
  }
  // A null pointer converts to an empty std::function, which is refused at registration instead of
  // failing at the first call.
  auto nil = RegisterFunction("fnNil", 0, 0, nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().message(), "RegisterFunction(\"fnNil\"): nil function: rovel: invalid function registration");

  ASSERT_TRUE(RegisterFunction("regTestMyFn", 0, -1, fn).has_value());
  // Differs from the first registration only in case and arity. The name alone decides, and the
  // message reports the spelling registered first.
  auto dup = RegisterFunction("REGTESTMYFN", 0, 0, fn);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), ErrFunctionAlreadyRegistered));
  EXPECT_EQ(dup.error().message(),
            "RegisterFunction(\"REGTESTMYFN\"): registered as \"regTestMyFn\": rovel: function already registered");
  EXPECT_EQ(ShowEval("regtestmyfn(1, 2, 3, 4, 5, 6, 7, 8, 9)"), "1");
}

TEST(EvalRegistry, ConcurrentRegistrationOfOneName) {
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, already{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Odd and even threads use different spellings of one name, so the race also covers case
      // folding.
      std::string name = t % 2 ? "raceFn" : "RACEFN";
      auto st = RegisterFunction(name, 0, 0, [t](std::span<const Value>) { return NewIntValue(t); });
      if (st) {
        wins++;
      } else if (base::Is(st.error(), ErrFunctionAlreadyRegistered)) {
        already++;
      }
      // Readers run beside the writers.
      for (int i = 0; i < 100; i++) Eval("racefn() + 1");
      // Unlike the contested name, these must all succeed; the lookup after the join shows that no
      // thread's entry was lost when another published its own.
      auto other = RegisterFunction("raceDistinct" + std::to_string(t), 0, 0,
                                    [](std::span<const Value>) { return NewIntValue(0); });
      EXPECT_TRUE(other.has_value());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(already.load(), kThreads - 1);
  for (int t = 0; t < kThreads; t++) EXPECT_TRUE(KnownFunctionName("racedistinct" + std::to_string(t)));
}

TEST(EvalRegistry, ReplacedVersionsAreReclaimed) {
  // Readers call registered functions while many more are registered.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // Registered before the reader starts, so every read must give 7 + 1 = 8 whichever version of
  // the table it sees.
  ASSERT_TRUE(RegisterFunction("manyFnFirst", 0, 0, [](std::span<const Value>) { return NewIntValue(7); }));
  std::thread reader([&] {
    while (!done.load()) {
      if (ShowEval("manyfnfirst() + 1") != "8") wrong++;
    }
  });
  for (int i = 0; i < 2000; i++) {
    ASSERT_TRUE(RegisterFunction("manyFn" + std::to_string(i), 0, 0,
                                 [i](std::span<const Value>) { return NewIntValue(i); }));
  }
  // Has to come before join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // With the reader joined, replaced versions must have been released; without that, up to 2000
  // registrations could leave a long trail of them.
  EXPECT_LE(RegistryVersionsAlive(), 2);
  EXPECT_EQ(ShowEval("manyfn1999() + manyfn0()"), "1999");
}

TEST(EvalRegistry, ManyRegistrationsStayCheap) {
  // Copying the table per registration made this take hours.
  constexpr int kMany = 100000;
  for (int i = 0; i < kMany; i++) {
    ASSERT_TRUE(RegisterFunction("bulkFn" + std::to_string(i), 0, 0,
                                 [i](std::span<const Value>) { return NewIntValue(i); }));
  }
  // 0 + 54321 + 99999 = 154320, which samples the first, a middle and the last entry in three
  // spellings.
  EXPECT_EQ(ShowEval("bulkfn0() + bulkFn54321() + BULKFN99999()"), "154320");
  // The refused duplicate must also leave the first function in place, which the call below
  // confirms by still giving 777.
  EXPECT_FALSE(RegisterFunction("BulkFn777", 0, 0, [](std::span<const Value>) { return NewIntValue(0); }));
  EXPECT_EQ(ShowEval("bulkfn777()"), "777");
  EXPECT_LE(RegistryVersionsAlive(), 1);
}

TEST(EvalRegistry, CompiledEngineHooks) {
  RegisterHelpers();
  EXPECT_FALSE(StrictFunction("random", 0));
  // floor is strict but takes one argument. A wrong count also gives false, so compiled code does
  // not evaluate the arguments itself.
  EXPECT_FALSE(StrictFunction("floor", 2));
  EXPECT_TRUE(StrictFunction("FLOOR", 1));
  EXPECT_FALSE(StrictFunction("strcat", 2));
  EXPECT_TRUE(StrictFunction("fnTestOne", 1));
  EXPECT_FALSE(StrictFunction("fnTestOne", 2));
  EXPECT_FALSE(StrictFunction("nosuch", 0));
  Evaluator ev;
  std::vector<Value> args = {NewBoolValue(true), NewIntValue(1), NewIntValue(2)};
  // The same values written as an ifthenelse call would give 1. Special forms have no body for
  // arguments that are already evaluated, so the hook yields an error instead.
  EXPECT_TRUE(ApplyFunction(ev, "ifthenelse", args).IsError());
  std::vector<Value> text = {NewStringValue("1")};
  EXPECT_TRUE(ApplyFunction(ev, "eval", text).IsError());
  EXPECT_TRUE(ApplyFunction(ev, "countmatches", args).IsError());
  EXPECT_TRUE(ApplyFunction(ev, "floor", args).IsError());  // wrong count
  // The hook falls back to the registry and folds case for registered names too.
  EXPECT_EQ(Show(ApplyFunction(ev, "FnTestCount", args)), "3");
  EXPECT_TRUE(ApplyFunction(ev, "nosuch", args).IsError());
  EXPECT_TRUE(applyBuiltin(ev, "fntestcount", args).IsError());  // built-ins only
}

}  // namespace
}  // namespace rovel
