// Control flow in the vector engine: short-circuits, elvis, ifThenElse, ternaries and
// script statements (if, while, stores into locals under a mask, faulting conditions)
// must give, row for row, what a row-at-a-time run gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/collections/vm/member_set.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/steps.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/vm/vec_test_source.h"
#include "rovel/operators.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::vm {
namespace {

using testing::MemSource;

// The type number in front keeps values of different types apart when they print alike.
std::string show(const Value& v) { return std::to_string(static_cast<int>(v.valueType)) + ":" + v.String(); }

// Statement programs laid out as the script compiler lays them out: condition,
// branch, then-code, jump, else-code, jump, fault, end; a loop's header, condition,
// branch, body, jump back, fault, end.
struct Stmts {
  compiler c;
  std::unordered_map<std::string, int32_t> names;
  Stmts() {
    // The compiler points into this object, so copying or moving a Stmts would leave the new one
    // tied to the old one's names.
    c.locals = &names;
    c.script = true;
    c.noAd = true;
    c.p->script = true;
    c.p->hasStatements = true;
  }
  // A failed assertion returns from this function alone; the caller goes on with nothing emitted
  // for the text.
  void expr(const std::string& text) {
    auto tree = parser::ParseExpr(text);
    ASSERT_TRUE(tree.has_value()) << text;
    c.emit(*tree);
  }
  // Emits the value, then the store. The first use of a name appends a slot, whose index is also
  // the name's place in the program's locals; later uses store into the same slot.
  void let(const std::string& name, const std::string& text) {
    expr(text);
    auto it = names.find(name);
    int32_t slot;
    if (it == names.end()) {
      slot = static_cast<int32_t>(c.p->locals.size());
      c.p->locals.push_back(name);
      names[name] = slot;
    } else {
      slot = it->second;
    }
    c.put(OpStoreLocal, slot);
  }
  // Returns the index that OpFault carries. The ordinal is one more than the number of earlier
  // sites of that kind, so it starts at 1 for each kind.
  int32_t site(const char* kind) {
    int ord = 1;
    for (const faultSite& f : c.p->faultSites) ord += f.kind == kind;
    c.p->faultSites.push_back({FaultClass::Condition, kind, ord});
    return static_cast<int32_t>(c.p->faultSites.size() - 1);
  }
  // With the condition in 0 to 2, the branch at 3, a then-arm of two instructions and no else, the
  // jump is 6, onFalse is 7, the fault is 8 and the end is 9.
  void ifs(const std::string& cond, const std::function<void()>& then, const std::function<void()>& els = {}) {
    expr(cond);
    // The entry is kept by index: then and els may add conditions of their own and move the
    // vector, so a reference taken here could dangle.
    auto ci = static_cast<int32_t>(c.p->conds.size());
    c.p->conds.emplace_back();
    c.put(OpBranchStmt, ci);
    if (then) then();
    int32_t j1 = c.put(OpGoto, -1);
    int32_t elseAt = c.here();
    if (els) els();
    // Needed even with an empty else-arm, since the next instruction is the fault and rows that
    // are false must jump over it.
    int32_t j2 = c.put(OpGoto, -1);
    int32_t f = c.put(OpFault, site("if"));
    int32_t e = c.here();
    // The targets are known at this point, after both arms and the fault have been emitted.
    condTargets& t = c.p->conds[static_cast<size_t>(ci)];
    t.onFalse = elseAt;
    t.onUndef = t.onError = f;
    t.end = e;
    c.patch(j1, e);
    c.patch(j2, e);
  }
  void whiles(const std::string& cond, const std::function<void()>& body) {
    // Taken before the condition is emitted, so that the jump back evaluates the condition again
    // on each trip.
    int32_t h = c.here();
    expr(cond);
    auto ci = static_cast<int32_t>(c.p->conds.size());
    c.p->conds.emplace_back();
    c.put(OpBranchStmt, ci);
    if (body) body();
    c.put(OpGoto, h);
    int32_t f = c.put(OpFault, site("while"));
    int32_t e = c.here();
    condTargets& t = c.p->conds[static_cast<size_t>(ci)];
    // A false condition leaves past the fault instruction, which is reached through onUndef and
    // onError.
    t.onFalse = e;
    t.onUndef = t.onError = f;
    t.end = e;
    t.loop = true;
    // The header identifies the loop to stepLoop, and the code from header to end gives the cost
    // of a trip.
    t.header = h;
  }
  // Call this last: the prefix sums and column slots are computed from the finished code and
  // references, and anything emitted afterwards would not be in them.
  std::shared_ptr<Program> done(const std::string& result) {
    expr(result);
    c.p->vops = vopPrefix(c.p->code);
    auto [slots, nslots] = colSlots(c.p->refs);
    c.p->refSlots = slots;
    c.p->nColSlots = nslots;
    return c.p;
  }
};

// A row-at-a-time run of a statement program, as the register form runs it: a
// statement condition that is neither true nor false stops the run with the error
// value. The expression opcodes mean what they mean in the stack interpreter.
Value rowRun(const Program& p, Evaluator& ev) {
  // Locals start as default values, which are undefined, matching a masked store into a local not
  // yet set.
  std::vector<Value> st, locals(p.locals.size());
  int32_t pc = 0;
  const auto len = static_cast<int32_t>(p.code.size());
  int64_t guard = 0;
  while (pc < len) {
    // Turns an endless program into an error value instead of a hanging test.
    if (++guard > 10'000'000) return NewErrorValue();
    // pc moves on before the instruction runs, so a jump simply overwrites it.
    const Instr in = p.code[static_cast<size_t>(pc++)];
    const auto a = static_cast<size_t>(in.A);
    switch (in.Op) {
      case OpConst:
        st.push_back(p.consts[a]);
        break;
      case OpTrue:
      case OpFalse:
        st.push_back(NewBoolValue(in.Op == OpTrue));
        break;
      case OpUndefined:
        st.emplace_back();
        break;
      case OpError:
        st.push_back(NewErrorValue());
        break;
      case OpRef:
        st.push_back(ev.ResolveRefNode(*p.refs[a].node));
        break;
      case OpBinary: {
        // The right operand is on top; the left one beneath it is overwritten by the result.
        Value r = st.back();
        st.pop_back();
        st.back() = applyBinop(ev, p.opKinds[a], p.ops[a], st.back(), r).value;
        break;
      }
      case OpUnary: {
        const opKind& k = p.opKinds[a];
        st.back() = k.kind == opKind::kUnary ? ev.ApplyUnaryOp(static_cast<ast::UnaryOperator>(k.code), st.back())
                                             : ev.ApplyUnaryOp(p.ops[a], st.back());
        break;
      }
      case OpAndTest:
      case OpOrTest: {
        auto [v, decided] =
            ev.ShortCircuit(in.Op == OpAndTest ? ast::BinaryOperator::And : ast::BinaryOperator::Or, st.back());
        // If the left side settles the result, the jump passes the right operand and the joining
        // instruction. Otherwise the left value stays on the stack for that instruction.
        if (decided) {
          st.back() = v;
          pc = in.A;
        }
        break;
      }
      case OpAnd:
      case OpOr: {
        Value r = st.back();
        st.pop_back();
        st.back() = ev.ApplyBinaryOp(in.Op == OpAnd ? ast::BinaryOperator::And : ast::BinaryOperator::Or, st.back(), r);
        break;
      }
      case OpElvis:
        // An undefined left value is dropped and the right side runs in its place; any other value
        // stays and the right side is jumped over.
        if (st.back().IsUndefined()) {
          st.pop_back();
        } else {
          pc = in.A;
        }
        break;
      case OpJump:
      case OpGoto:
        pc = in.A;
        break;
      case OpBranch:
      case OpBranchStmt: {
        const condTargets& c = p.conds[a];
        int s = ConditionState(st.back());
        st.pop_back();
        // A true condition changes nothing and falls through into the code after the branch.
        if (s == kCondFalse) pc = c.onFalse;
        if (s == kCondUndefined) pc = c.onUndef;
        if (s == kCondError) pc = c.onError;
        break;
      }
      case OpFault:
        // Ends the whole run, so later statements cannot replace the error; the vector engine gets
        // the same outcome by marking the row faulted.
        return NewErrorValue();
      case OpCall: {
        const funcInfo& f = p.funcs[a];
        // The arguments are the top argc entries, in order. The span looks into the stack, so the
        // stack is cut after the call has returned.
        const size_t base = st.size() - static_cast<size_t>(f.argc);
        Value v = applyFunc(ev, f, std::span<const Value>(st.data() + base, static_cast<size_t>(f.argc))).value;
        st.resize(base);
        st.push_back(v);
        break;
      }
      case OpMember:
        st.back() = p.members[a]->eval(st.back());
        break;
      case OpStrListMember:
        st.back() = p.strLists[a]->eval(st.back());
        break;
      case OpLoadLocal:
        st.push_back(locals[a]);
        break;
      case OpStoreLocal:
        locals[a] = st.back();
        st.pop_back();
        break;
      case OpTernaryTest: {
        // The condition stays on the stack for the next two ternary instructions. True and
        // undefined go on into the true arm, false jumps to the other arm, and error becomes the
        // result at once.
        int s = ConditionState(st.back());
        if (s == kCondFalse) pc = p.conds[a].onFalse;
        if (s == kCondError) {
          st.back() = NewErrorValue();
          pc = p.conds[a].end;
        }
        break;
      }
      case OpTernaryTrue: {
        Value v = st.back();
        st.pop_back();
        // A true condition is replaced by the arm's value and the ternary ends. An undefined one
        // discards that value and goes on to the false arm.
        if (ConditionState(st.back()) == kCondTrue) {
          st.back() = v;
          pc = p.conds[a].end;
        }
        break;
      }
      case OpTernaryFalse: {
        Value v = st.back();
        st.pop_back();
        // Reached with a false or an undefined condition; the undefined one gives undefined
        // although both arms ran.
        st.back() = ConditionState(st.back()) == kCondUndefined ? Value{} : v;
        break;
      }
      default:
        // An opcode this run does not know fails the test, so agreement cannot rest on two
        // matching error values.
        ADD_FAILURE() << "opcode " << static_cast<int>(in.Op) << " has no reference form";
        return NewErrorValue();
    }
  }
  return st.empty() ? Value{} : st.back();
}

// 130 rows make masks of three words with two bits in use in the last, which brings the tail
// handling into play.
constexpr int64_t kRows = 130;

// The same rows twice: as columns for the vector engine and as records for the row-at-a-time run.
struct Rows {
  MemSource src{kRows};
  std::vector<std::shared_ptr<Rovel>> recs;
};

// i: integers -3..; b: true, false, undefined, error, 0, 2.5; s: strings with an
// undefined row; d: dictionary codes.
Rows makeRows() {
  Rows t;
  std::vector<Value> iv, bv, sv;
  std::vector<std::string> ds;
  const char* const kStrs[] = {"abc", "ABC", "zz", "m"};
  for (int64_t r = 0; r < kRows; r++) {
    // Cycles through -3 to 7: row 0 holds -3, row 3 holds 0 and row 4 holds 1.
    iv.push_back(NewIntValue(r % 11 - 3));
    // The tests below name rows by this cycle: 0 true, 1 false, 2 undefined, 3 error, 4 the
    // integer 0 and 5 the real 2.5.
    switch (r % 6) {
      case 0:
        bv.push_back(NewBoolValue(true));
        break;
      case 1:
        bv.push_back(NewBoolValue(false));
        break;
      case 2:
        bv.emplace_back();
        break;
      case 3:
        bv.push_back(NewErrorValue());
        break;
      case 4:
        bv.push_back(NewIntValue(0));
        break;
      default:
        bv.push_back(NewRealValue(2.5));
        break;
    }
    // Rows 3, 10, 17 and so on have no string.
    sv.push_back(r % 7 == 3 ? Value{} : NewStringValue(kStrs[r % 4]));
    // Rows 0 to 3 get abc, m, zz and ABC, so d equals s in some rows and differs in others.
    ds.push_back(kStrs[(r * 3) % 4]);
  }
  t.src.data("i", iv);
  t.src.data("b", bv);
  t.src.data("s", sv);
  t.src.dict("d", ds);
  for (int64_t r = 0; r < kRows; r++) {
    auto rec = Rovel::New();
    auto put = [&](const char* name, const Value& v) {
      // An undefined value is left out, so the record run meets it as a missing attribute.
      if (!v.IsUndefined()) rec->InsertValue(name, v);
    };
    put("i", iv[static_cast<size_t>(r)]);
    put("b", bv[static_cast<size_t>(r)]);
    put("s", sv[static_cast<size_t>(r)]);
    put("d", NewStringValue(ds[static_cast<size_t>(r)]));
    t.recs.push_back(std::move(rec));
  }
  return t;
}

// Compares type and text row by row. The scratch belongs to the caller and is reused from program
// to program, so state left behind by one of them would show up in the next.
void expectAgree(const Program& p, Rows& t, VecScratch& scratch, const std::string& what) {
  Evaluator vev;
  auto [res, ok] = execVec(p, vev, &t.src, kRows, scratch, kRows << 22);
  ASSERT_TRUE(ok) << what;
  for (int64_t r = 0; r < kRows; r++) {
    // A fresh evaluator for each row keeps the reference runs independent of each other.
    Evaluator ev(t.recs[static_cast<size_t>(r)].get());
    ASSERT_EQ(show(res->value(r)), show(rowRun(p, ev))) << what << " row " << r;
  }
}

TEST(VecControl, ValueConditionalsAgree) {
  Rows t = makeRows();
  VecScratch scratch;
  for (const char* text : {
           "b ? i : 100", "b ? s : d", "(i > 0) ? i * 2 : -i", "b ?: i", "s ?: d", "s ?: (b ?: 7)",
           "ifThenElse(b, i, s)", "ifThenElse(i > 2, d, \"no\")", "ifThenElse(b, b ? 1 : 2, i ?: 3)",
           "b && i > 0", "b || i > 0", "(i > 0 && s == \"abc\") || d == \"zz\"", "(b ? i : 0) > 1 ? \"x\" : d",
           "i > 100 && s", "i > -100 || s", "ifThenElse(i > 100, 1, 2)", "ifThenElse(true, i, 1 + s)",
           "undefined ? 1 : 2", "error ? 1 : 2", "i ?: 1", "b ? (s ?: \"u\") : (d ?: \"v\")",
           // Arms in mask form blend 64 rows at a time.
           "b ? i > 0 : s == \"abc\"", "ifThenElse(i > 2, b && true, i < 0)", "(b && true) ?: (i > 0)",
           "ifThenElse(b, true, false)", "(i > 0) ? undefined : error",
       }) {
    auto q = Parse(text);
    ASSERT_TRUE(q.has_value()) << text;
    expectAgree(*(*q)->Program(), t, scratch, text);
  }
}

TEST(VecControl, MaskArmsGiveAMask) {
  Rows t = makeRows();
  VecScratch scratch;
  auto q = Parse("b ? i > 0 : d == \"zz\"");
  auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
  ASSERT_TRUE(ok);
  // b itself is a data column: blend needs just the arms in mask form, because it can split a
  // condition of any form into its four states.
  EXPECT_TRUE(res->Mask);
  EXPECT_TRUE(res->value(2).IsUndefined());  // b undefined
  EXPECT_TRUE(res->value(3).IsError());      // b error
}

TEST(VecControl, ShortCircuitSkipsTheRightOperand) {
  Rows t = makeRows();
  VecScratch scratch;
  // No live row reaches the right operand, so the column that cannot be loaded is
  // never asked for.
  auto q = Parse("i > 100 && TARGET.x");
  auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
  ASSERT_TRUE(ok);
  // The selection covers three full words; its bits past row 130 must not add to the count.
  EXPECT_EQ(res->CountTrue(std::vector<uint64_t>(3, ~uint64_t{0})), 0);
  // The comparison is true everywhere, so no row is undefined and the right side is skipped.
  auto e = Parse("i > -100 ?: TARGET.x");
  EXPECT_TRUE(VecEval(**e, &t.src, kRows, &scratch).second);
  // Some row does: the load is asked for and refused.
  auto r = Parse("i > 5 && TARGET.x");
  EXPECT_FALSE(VecEval(**r, &t.src, kRows, &scratch).second);
}

TEST(VecControl, EmptyArmsGetPlaceholders) {
  Rows t = makeRows();
  VecScratch scratch;
  // Under a constant true condition the false arm has no rows, so its column is not loaded and a
  // placeholder stands in for it.
  auto q = Parse("ifThenElse(true, i, TARGET.x)");
  auto [res, ok] = VecEval(**q, &t.src, kRows, &scratch);
  ASSERT_TRUE(ok);
  EXPECT_EQ(res->value(4).String(), "1");
  // A blend still pending here would mean that its end was not reached.
  EXPECT_TRUE(scratch.blends.empty());
}

TEST(VecControl, StatementsAgree) {
  Rows t = makeRows();
  VecScratch scratch;
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Program>()> build;
  };
  const Case cases[] = {
      {"if with else", [] {
         Stmts s;
         // x ends up holding integers in some rows and dictionary strings in others.
         s.ifs("i > 2", [&] { s.let("x", "i * 10"); }, [&] { s.let("x", "d"); });
         return s.done("x");
       }},
      {"if without else keeps the earlier value", [] {
         Stmts s;
         s.let("x", "s");
         s.ifs("i > 2", [&] { s.let("x", "i"); });
         return s.done("x");
       }},
      {"store under a mask into a local never set", [] {
         Stmts s;
         // i is 0 in rows 3, 14, 25 and so on; all other rows must read y as undefined.
         s.ifs("i == 0", [&] { s.let("y", "\"zero\""); });
         return s.done("y");
       }},
      {"faulting condition", [] {
         Stmts s;
         s.ifs("b", [&] { s.let("x", "1"); }, [&] { s.let("x", "2"); });
         return s.done("x");
       }},
      {"nested ifs and a fault inside", [] {
         Stmts s;
         s.let("x", "0");
         s.ifs("i > 0", [&] {
           // Rows where b is undefined or error fault here, and the multiplication after the inner
           // if must not revive them.
           s.ifs("b", [&] { s.let("x", "x + 1"); }, [&] { s.let("x", "x + 2"); });
           s.let("x", "x * 10");
         }, [&] { s.let("x", "d"); });
         return s.done("x");
       }},
      {"while loop counting", [] {
         Stmts s;
         s.let("k", "0");
         s.let("acc", "1");
         // Rows leave after different numbers of trips, from none for i up to 0 to seven for i =
         // 7. For i = 2, acc goes 1, 3, 8 and the result is 802.
         s.whiles("k < i", [&] {
           s.let("k", "k + 1");
           s.let("acc", "acc * 2 + k");
         });
         return s.done("acc * 100 + k");
       }},
      {"loop with an if in the body", [] {
         Stmts s;
         s.let("k", "0");
         s.let("n", "0");
         s.whiles("k < 6", [&] {
           // Adds the even k below i: with i = 7 that is 0 + 2 + 4 = 6, with i = 3 it is 2.
           s.ifs("k % 2 == 0 && i > k", [&] { s.let("n", "n + k"); });
           s.let("k", "k + 1");
         });
         return s.done("n");
       }},
      {"loop whose condition faults on some rows", [] {
         Stmts s;
         s.let("k", "0");
         // Row 0 makes two trips and ends with k = 2, while row 2 has an undefined b and faults
         // before its first trip.
         s.whiles("k < 2 && b", [&] { s.let("k", "k + 1"); });
         return s.done("k");
       }},
      {"value conditionals inside statements", [] {
         Stmts s;
         // In row 3 s is undefined, so the condition is false and the else-arm runs; i is 0 there,
         // which picks s, and the final elvis turns the undefined x into the string none.
         s.ifs("s ?: false", [&] { s.let("x", "b ? 1 : 2"); }, [&] { s.let("x", "ifThenElse(i > 0, d, s)"); });
         return s.done("x ?: \"none\"");
       }},
  };
  for (const Case& c : cases) {
    auto p = c.build();
    // One scratch serves all cases, so locals stored by an earlier program must count as unset in
    // the next.
    expectAgree(*p, t, scratch, c.what);
  }
}

TEST(VecControl, FaultedRowsEndAsError) {
  Rows t = makeRows();
  VecScratch scratch;
  Stmts s;
  s.ifs("b", [&] { s.let("x", "1"); }, [&] { s.let("x", "2"); });
  auto p = s.done("x");
  Evaluator ev;
  auto [res, ok] = execVec(*p, ev, &t.src, kRows, scratch, kRows << 22);
  ASSERT_TRUE(ok);
  EXPECT_EQ(res->value(0).String(), "1");      // true
  EXPECT_EQ(res->value(1).String(), "2");      // false
  EXPECT_TRUE(res->value(2).IsError());        // undefined
  EXPECT_TRUE(res->value(3).IsError());        // error
  EXPECT_EQ(res->value(4).String(), "2");      // 0
  EXPECT_EQ(res->value(5).String(), "1");      // 2.5
  // The flag can still be read after the run; it is cleared when the predicates are next set up or
  // reset.
  EXPECT_TRUE(scratch.anyFault);
}

TEST(VecControl, LoopRestoresTheEntryMask) {
  Rows t = makeRows();
  VecScratch scratch;
  Stmts s;
  s.let("k", "0");
  // All rows make three trips and leave together, so the mask is empty when the loop ends and has
  // to come back from the saved entry state.
  s.whiles("k < 3", [&] { s.let("k", "k + 1"); });
  auto p = s.done("k + i");
  Evaluator ev;
  auto [res, ok] = execVec(*p, ev, &t.src, kRows, scratch, kRows << 22);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(scratch.liveAll);
  EXPECT_EQ(scratch.liveCount, kRows);
  // k is 3 and i is -3 in row 0.
  EXPECT_EQ(res->value(0).String(), "0");
}

TEST(VecControl, SparseLoopGivesUp) {
  constexpr int64_t n = 10000;
  MemSource src(n);
  std::vector<Value> lim(n, NewIntValue(1));
  // After the first trip row 17 alone keeps running. The charge then grows by one row per trip
  // while the cost of whole columns grows by 10000, which soon falls under the quarter that
  // stepLoop asks for.
  lim[17] = NewIntValue(100000);
  src.data("lim", lim);
  Stmts s;
  s.let("k", "0");
  s.whiles("k < lim", [&] { s.let("k", "k + 1"); });
  auto p = s.done("k");
  VecScratch scratch;
  Evaluator ev;
  EXPECT_FALSE(execVec(*p, ev, &src, n, scratch, n << 22).second);
  // The same loop where every row keeps running is answered.
  src.data("lim", std::vector<Value>(n, NewIntValue(20)));
  // Uses the scratch of the run that gave up in the middle of a loop, so whatever that run left
  // behind must not disturb this one.
  auto [res, ok] = execVec(*p, ev, &src, n, scratch, n << 22);
  ASSERT_TRUE(ok);
  EXPECT_EQ(res->value(n - 1).String(), "20");
}

TEST(VecControl, EndlessLoopEndsAtTheRowBudget) {
  Rows t = makeRows();
  VecScratch scratch;
  Evaluator ev;
  Stmts s;
  s.let("k", "0");
  // The condition is constant and the body changes nothing, so the budget is what ends the loop.
  s.whiles("true", [&] { s.let("k", "k"); });
  auto p = s.done("k");
  // A budget of 1000 per row, far below that of the other tests, is used up after few trips.
  EXPECT_FALSE(execVec(*p, ev, &t.src, kRows, scratch, kRows * 1000).second);
}

TEST(VecControl, BreakAndStrayJumpsGiveUp) {
  Rows t = makeRows();
  VecScratch scratch;
  Evaluator ev;
  Stmts s;
  s.let("k", "0");
  s.whiles("k < 3", [&] { s.let("k", "k + 1"); });
  auto p = s.done("k");
  // The loop by itself is one the engine can answer; the flag alone makes the run give up.
  p->hasLoopJump = true;
  EXPECT_FALSE(execVec(*p, ev, &t.src, kRows, scratch, kRows << 22).second);
  Stmts g;
  g.expr("1");
  // The jump belongs to no open if or loop, so there is no arm it could close.
  g.c.put(OpGoto, 0);
  auto q = g.done("2");
  EXPECT_FALSE(execVec(*q, ev, &t.src, kRows, scratch, kRows << 22).second);
}

TEST(VecControl, ChargesOnlyLiveRows) {
  MemSource src(4);
  src.data("c", {NewBoolValue(true), NewBoolValue(false), NewBoolValue(true), NewBoolValue(false)});
  src.data("s", std::vector<Value>(4, NewStringValue(std::string(640, 'a'))));
  // The program is copied before it is changed, which leaves the one held by the parsed query as
  // it was.
  auto p = std::make_shared<Program>(*(*Parse("c ? s + s : 1"))->Program());
  p->script = true;
  VecScratch scratch;
  Evaluator ev;
  ASSERT_TRUE(execVec(*p, ev, &src, 4, scratch, 4 * defaultStepBudget).second);
  // Row 0 takes the arm that joins the two long strings and is charged for it. Row 1 takes the
  // constant and is charged nothing, although the same instructions ran over the whole batch.
  EXPECT_EQ(scratch.laneWork[0], 20);
  EXPECT_EQ(scratch.laneWork[1], 0);
}

}  // namespace
}  // namespace rovel::vm
