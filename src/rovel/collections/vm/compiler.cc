/*
 * Turns an expression tree into a Program: emit walks the tree and appends instructions whose
 * operand is mostly an index into one of the program's side tables or a jump target filled in
 * later. A subtree without an instruction form goes to delegate, which stores it for the tree
 * evaluator together with the script locals it reads. compileProgramAliases is the entry for plain
 * expressions; it measures the height first because emit recurses, and derives the read list and
 * the column data once the code is complete. A construct that a script may not use is recorded as
 * a refusal, whose texts are built here.
 */
#include "rovel/collections/vm/compiler.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/format.h"
#include "rovel/collections/vm/alias.h"
#include "rovel/collections/vm/steps.h"
#include "rovel/functions.h"

namespace rovel::vm {

using ast::As;
using ast::NodeKind;

// The advice to write MY. works because only unscoped names are looked up among the locals, both
// in emit and in scanDelegatedLocals.
std::string LocalCaptureError::detail() const {
  return fmt::format(
      "{} reads the local {} from a list literal, an ad literal or a per-ad context, each of "
      "which is evaluated in a scope of its own where a local does not exist; write MY.{} if "
      "the attribute was meant. Binding the construct to a local does not help: `x = {}` is "
      "refused in the same place, because its elements still read {}",
      Expr, base::Quote(Local), Local, Expr, base::Quote(Local));
}

std::string ScriptCallCaptureError::detail() const {
  return fmt::format(
      "{} calls {}, but this construct is evaluated against the ad, where a script function or "
      "a script built-in does not exist; call it from a statement and use the local instead",
      Expr, Func);
}

std::string ScriptBuiltinArityError::detail() const {
  std::string arity = Min == Max ? fmt::format("{}", Min) : fmt::format("{} to {}", Min, Max);
  return fmt::format("{} takes {} argument(s), and this call passes {}", Func, arity, Got);
}

std::string refusalText(const CompileRefusal& r) {
  // Visited generically, so a new kind of refusal must offer both Error and detail to compile.
  return std::visit([](const auto& e) { return e.Error(); }, r);
}
base::Error refusalError(const CompileRefusal& r) { return base::Error::New(refusalText(r)); }
std::string captureDetail(const CompileRefusal& r) {
  return std::visit([](const auto& e) { return e.detail(); }, r);
}

namespace {

// The children that count for height and reads: those of the compiled node shapes,
// and the attribute values of a record literal. Absent children are passed as null.
template <typename F>
void forEachCompileChild(const ast::Expr& n, F&& f) {
  switch (n.kind()) {
    case NodeKind::SubscriptExpr:
    case NodeKind::ElvisExpr:
    case NodeKind::BinaryOp:
    case NodeKind::ConditionalExpr:
    case NodeKind::UnaryOp:
    case NodeKind::SelectExpr:
    case NodeKind::ParenExpr:
    case NodeKind::ListLiteral:
    case NodeKind::FunctionCall:
      ast::ForEachChild(n, [&](const ast::Node* c) { f(static_cast<const ast::Expr*>(c)); });
      break;
    case NodeKind::RecordLiteral: {
      const auto& r = As<ast::RecordLiteral>(n);
      if (!r.Record) break;
      // The values are passed as direct children of the literal, so the record inside it adds no
      // level of height.
      for (const auto& a : r.Record->Attributes) f(a ? a->Value.get() : nullptr);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// A leaf has height 1 and a + b has 2. A null tree also gives 1, since the root item is added
// before it is looked at.
int64_t astHeight(const ast::Expr* tree) {
  // Pre-order list with parent links; children then come after their parent, so a
  // reverse pass sees every child before its parent.
  struct Item {
    const ast::Expr* node;
    int64_t parent;
    int64_t height;
  };
  std::vector<Item> items;
  items.push_back({tree, -1, 1});
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].node) continue;
    // Parents are linked by position because push_back may move the items; a pointer to one would
    // not survive the loop.
    forEachCompileChild(*items[i].node, [&](const ast::Expr* c) {
      items.push_back({c, static_cast<int64_t>(i), 1});
    });
  }
  // Runs from the last item down to 1 and leaves out the root, which has no parent. With three
  // items the body sees 2 and then 1.
  for (size_t i = items.size(); i-- > 1;) {
    Item& parent = items[static_cast<size_t>(items[i].parent)];
    parent.height = std::max(parent.height, items[i].height + 1);
  }
  return items[0].height;
}

// Names are told apart as written, so Cpus and cpus are both listed. Both containers belong to the
// caller, and names already in seen are not listed again.
void collectReads(const ast::Expr* tree, std::unordered_set<std::string>& seen,
                  std::vector<std::string>& list) {
  std::vector<const ast::Expr*> stack{tree};
  std::vector<const ast::Expr*> kids;
  while (!stack.empty()) {
    const ast::Expr* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    if (n->kind() == NodeKind::AttributeReference) {
      const auto& r = As<ast::AttributeReference>(*n);
      if (r.Scope == ast::ScopeNone && seen.insert(r.Name).second) list.push_back(r.Name);
      continue;
    }
    kids.clear();
    forEachCompileChild(*n, [&](const ast::Expr* c) { kids.push_back(c); });
    // Pushed in reverse so that the leftmost child is popped first and the list follows the
    // written order.
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
}

// Returns the position of the new instruction, which callers keep when its jump target is known
// only later.
int32_t compiler::put(Opcode op, int32_t a) {
  p->code.push_back({op, a});
  return static_cast<int32_t>(p->code.size() - 1);
}

void compiler::emitConst(Value v) {
  p->consts.push_back(std::move(v));
  put(OpConst, static_cast<int32_t>(p->consts.size() - 1));
}

// Each occurrence gets an entry of its own, even for a name already in the table, because the
// entry also records the nesting level of this one reference.
int32_t compiler::addRef(std::string_view name, ast::AttributeScope scope) {
  refInfo r;
  r.name = std::string(name);
  r.node = ast::NewAttributeReference(r.name, scope);
  r.scope = scope;
  r.curTime = ast::LowerName(name) == "currenttime";
  r.level = level;
  p->refs.push_back(std::move(r));
  return static_cast<int32_t>(p->refs.size() - 1);
}

int32_t compiler::addFunc(std::string_view name, int argc) {
  p->funcs.push_back({ast::LowerName(name), argc, nullptr, script});
  return static_cast<int32_t>(p->funcs.size() - 1);
}

// The instruction is added even when the node is refused, so the code around it keeps its shape; a
// caller must look at the refusal before using the program.
void compiler::delegate(const ast::ExprPtr& node) {
  if (!capture && isScriptFunc && node) {
    // Iterative search for a call the tree evaluator cannot make.
    std::vector<const ast::Node*> stack{node.get()};
    while (!stack.empty() && !capture) {
      const ast::Node* n = stack.back();
      stack.pop_back();
      if (!n) continue;
      if (n->kind() == NodeKind::FunctionCall) {
        const auto& c = As<ast::FunctionCall>(*n);
        if (isScriptFunc(ast::LowerName(c.Name))) {
          refuse(ScriptCallCaptureError{c.Name, node->String()});
        }
      }
      // Descends into all children, not just those that compile, because the tree evaluator will
      // meet calls anywhere in the node.
      ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
    }
  }
  // Script locals the node reads are bound for the tree evaluator; plain expressions
  // have none.
  std::vector<localBind> binds;
  if (locals && node) {
    DelegatedLocals found = scanDelegatedLocals(node, *locals);
    binds = std::move(found.binds);
    if (found.capture) refuse(std::move(*found.capture));
  }
  // The three lists are parallel and share the operand's index, so an entry must be added to all
  // of them at once.
  p->nodes.push_back(node);
  p->nodeLevels.push_back(level);
  p->nodeLocals.push_back(std::move(binds));
  put(OpDelegate, static_cast<int32_t>(p->nodes.size() - 1));
}

void compiler::emit(const ast::ExprPtr& node) {
  // Counts the level down again on whichever return leaves the switch.
  struct Nest {
    int32_t& level;
    explicit Nest(int32_t& l) : level(++l) {}
    ~Nest() { --level; }
  } nest(level);
  if (!node) {
    put(OpUndefined);
    return;
  }
  switch (node->kind()) {
    case NodeKind::UndefinedLiteral:
      put(OpUndefined);
      return;
    case NodeKind::IntegerLiteral:
      emitConst(NewIntValue(As<ast::IntegerLiteral>(*node).Value));
      return;
    case NodeKind::RealLiteral:
      emitConst(NewRealValue(As<ast::RealLiteral>(*node).Value));
      return;
    case NodeKind::StringLiteral:
      // Shares the literal's bytes, as the tree evaluator does.
      emitConst(NewSharedStringValue(node, As<ast::StringLiteral>(*node).Value));
      return;
    case NodeKind::BooleanLiteral:
      put(As<ast::BooleanLiteral>(*node).Value ? OpTrue : OpFalse);
      return;
    case NodeKind::ErrorLiteral:
      put(OpError);
      return;
    case NodeKind::AttributeReference: {
      const auto& r = As<ast::AttributeReference>(*node);
      // A scoped name such as MY.x passes by the locals and reads the attribute even when a local
      // x exists.
      if (r.Scope == ast::ScopeNone && locals) {
        auto it = locals->find(ast::LowerName(r.Name));
        if (it != locals->end()) {
          put(OpLoadLocal, it->second);
          return;
        }
      }
      put(OpRef, addRef(r.Name, r.Scope));
      return;
    }
    case NodeKind::SelectExpr: {
      const auto& s = As<ast::SelectExpr>(*node);
      // Tried first, since otherwise a.x would be compiled as a selection from an attribute named
      // a, or delegated.
      if (emitAliasSelect(node)) return;
      if (script) {
        emit(s.Record);
        p->selAttrs.push_back(s.Attr);
        put(OpSelect, static_cast<int32_t>(p->selAttrs.size() - 1));
        return;
      }
      delegate(node);
      return;
    }
    case NodeKind::ParenExpr:
      emit(As<ast::ParenExpr>(*node).Inner);
      return;
    case NodeKind::SubscriptExpr: {
      const auto& s = As<ast::SubscriptExpr>(*node);
      emit(s.Container);
      int32_t guard = put(OpGuardContainer);
      emit(s.Index);
      put(OpSubscript);
      // The guard is aimed behind OpSubscript, so when it jumps neither the index nor the
      // subscript runs.
      patch(guard, here());
      return;
    }
    case NodeKind::ListLiteral: {
      // With an ad the elements need a scope of their own, which the tree evaluator provides;
      // without one they are compiled in place and gathered by count.
      if (!noAd) {
        delegate(node);
        return;
      }
      const auto& l = As<ast::ListLiteral>(*node);
      for (const auto& e : l.Elements) emit(e);
      put(OpMakeList, static_cast<int32_t>(l.Elements.size()));
      return;
    }
    case NodeKind::FunctionCall:
      emitCall(As<ast::FunctionCall>(*node), node);
      return;
    case NodeKind::UnaryOp: {
      const auto& u = As<ast::UnaryOp>(*node);
      emit(u.Operand);
      put(OpUnary, p->addOp(u.Text(), true, u.Op == ast::UnaryOperator::Other));
      return;
    }
    case NodeKind::ElvisExpr: {
      const auto& e = As<ast::ElvisExpr>(*node);
      emit(e.Left);
      int32_t test = put(OpElvis);
      emit(e.Right);
      patch(test, here());
      return;
    }
    case NodeKind::BinaryOp: {
      const auto& b = As<ast::BinaryOp>(*node);
      if (b.Op == ast::BinaryOperator::And || b.Op == ast::BinaryOperator::Or) {
        bool isAnd = b.Op == ast::BinaryOperator::And;
        emit(b.Left);
        int32_t test = put(isAnd ? OpAndTest : OpOrTest);
        emit(b.Right);
        put(isAnd ? OpAnd : OpOr);
        // The test jumps past the combining instruction too, so a left side that decides the
        // result skips both the right side and OpAnd or OpOr.
        patch(test, here());
        return;
      }
      emit(b.Left);
      emit(b.Right);
      put(OpBinary, p->addOp(b.Text(), false, b.Op == ast::BinaryOperator::Other));
      return;
    }
    case NodeKind::ConditionalExpr: {
      const auto& c = As<ast::ConditionalExpr>(*node);
      p->conds.emplace_back();
      // Kept as an index, not a reference: a conditional nested in one of the parts adds to conds
      // and may move the table. The reference below is taken only after the last emit.
      int32_t ci = static_cast<int32_t>(p->conds.size() - 1);
      emit(c.Condition);
      put(OpTernaryTest, ci);
      int32_t trueStart = here();
      emit(c.TrueExpr);
      int32_t trueEnd = put(OpTernaryTrue, ci);
      int32_t falseStart = here();
      emit(c.FalseExpr);
      put(OpTernaryFalse, ci);
      condTargets& t = p->conds[static_cast<size_t>(ci)];
      // With one instruction per part, starting at 0: the test is at 1, the true part at 2 and 3,
      // the false part at 4 and 5. So onFalse is 4, trueEnd 3, and onError and end are 6. An
      // undefined condition enters at 2, the true part, and does not skip both.
      t.onFalse = falseStart;
      t.onUndef = trueStart;
      t.onError = t.end = here();
      t.trueEnd = trueEnd;
      return;
    }
    default:
      delegate(node);
      return;
  }
}

void compiler::emitCall(const ast::FunctionCall& call, const ast::ExprPtr& node) {
  // The hook goes first and may take over a call of any name; once it returns true, it has dealt
  // with the call.
  if (inlineCall && inlineCall(call)) return;
  std::string lower = ast::LowerName(call.Name);
  const int argc = static_cast<int>(call.Args.size());
  // Another number of arguments falls through to the general cases below.
  if (lower == "ifthenelse" && argc == 3) {
    emit(call.Args[0]);
    p->conds.emplace_back();
    int32_t ci = static_cast<int32_t>(p->conds.size() - 1);
    put(OpBranch, ci);
    emit(call.Args[1]);
    int32_t j1 = put(OpJump);
    int32_t elseStart = here();
    emit(call.Args[2]);
    int32_t j2 = put(OpJump);
    int32_t undef = put(OpUndefined);
    int32_t j3 = put(OpJump);
    int32_t err = put(OpError);
    int32_t end = here();
    // With one instruction per argument, starting at 0: the branch is at 1, the else part at 4,
    // undefined at 6, error at 8 and the end at 9. The jumps at 3, 5 and 7 all go to 9, and the
    // error comes last because it runs into the end without a jump.
    for (int32_t j : {j1, j2, j3}) patch(j, end);
    condTargets& t = p->conds[static_cast<size_t>(ci)];
    t.onFalse = elseStart;
    t.onUndef = undef;
    t.onError = err;
    t.end = end;
    return;
  }
  if (emitMember(call) || emitStrListMember(call)) return;
  if (script && lower == "strcat") {
    // The starting value goes on the stack before the first argument, so a call without arguments
    // still yields a value.
    emitConst(NewStringValue(std::string_view()));
    std::vector<int32_t> steps;
    for (const auto& a : call.Args) {
      emit(a);
      steps.push_back(put(OpStrcatStep));
    }
    // A step can leave for the end, in which case the arguments after it are not evaluated.
    for (int32_t s : steps) patch(s, here());
    return;
  }
  // Comes before the script built-ins, so a strict function of the same name and argument count
  // wins.
  if (StrictFunction(lower, argc)) {
    for (const auto& a : call.Args) emit(a);
    put(OpCall, addFunc(lower, argc));
    return;
  }
  if (script) {
    if (const scriptBuiltin* b = lookupScriptBuiltin(lower)) {
      // A negative max means no upper limit: with min 1 and max -1, five arguments pass and none
      // is refused.
      if (argc < b->min || (b->max >= 0 && argc > b->max)) {
        refuse(ScriptBuiltinArityError{std::string(b->name), b->min, b->max, argc});
        put(OpError);
        return;
      }
      // A built-in without a function gives an error value, and its arguments are not evaluated.
      if (!b->fn) {
        put(OpError);
        return;
      }
      for (const auto& a : call.Args) emit(a);
      // Carries the function pointer found here, unlike addFunc, which leaves it null.
      p->funcs.push_back({std::string(b->name), argc, b->fn, true});
      put(OpCall, static_cast<int32_t>(p->funcs.size() - 1));
      return;
    }
  }
  delegate(node);
}

std::shared_ptr<Program> compileProgramAliases(const ast::ExprPtr& tree,
                                               std::shared_ptr<const AliasIndex> aliases) {
  compiler c;
  c.aliases = aliases;
  // The height is measured without recursion and bounds how deep emit can go. A tree at the limit
  // or above is delegated whole, as node 0.
  if (astHeight(tree.get()) < maxCompileHeight) {
    c.emit(tree);
  } else {
    c.p->nodes.push_back(tree);
    c.p->nodeLevels.push_back(1);
    c.p->nodeLocals.emplace_back();
    c.put(OpDelegate, 0);
  }
  Program& p = *c.p;
  p.aliases = std::move(aliases);
  std::unordered_set<std::string> seen;
  // Collected from the tree and not from the code, so names inside delegated parts are listed too.
  collectReads(tree.get(), seen, p.readAttrs);
  p.expr = tree;
  // Both results are computed from the finished code and references, so nothing may be emitted
  // after this.
  p.vops = vopPrefix(p.code);
  std::tie(p.refSlots, p.nColSlots) = colSlots(p.refs);
  return std::move(c.p);
}

}  // namespace rovel::vm
