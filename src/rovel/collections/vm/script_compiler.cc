/*
 * Compiles script statements into stack code and lowers the finished program to registers.
 * Statements are queued by stage and run by compile through flush; while they run, statements
 * issued by a body are emitted in place, so nesting follows the call stack. Loops and calls become
 * jumps in one flat program: For is built on While, and inlineFunc expands a call where it stands,
 * swapping the name scope and loop list while the body is emitted. Forward jumps are put with
 * target -1 and patched once the target is known. The first error is kept and returned by compile.
 */
#include "rovel/collections/vm/script_compiler.h"

#include <limits>
#include <unordered_set>

#include "base/format.h"
#include "rovel/collections/vm/lower.h"
#include "rovel/collections/vm/steps.h"
#include "rovel/collections/vm/vec.h"
#include "rovel/collections/vm/vec_eval.h"

namespace rovel::vm {

namespace {

ast::ExprPtr ref(const std::string& name) { return ast::NewAttributeReference(name, ast::ScopeNone); }
ast::ExprPtr call(std::string name, std::vector<ast::ExprPtr> args) {
  return std::make_shared<ast::FunctionCall>(std::move(name), std::move(args));
}

}  // namespace

std::string ScriptProgram::String() const {
  return "script: " + std::to_string(rp_->code.size()) + " instructions, " + std::to_string(rp_->nregs) +
         " registers, " + std::to_string(p_->locals.size()) + " locals";
}

// Stack a script's nesting may use while it compiles, beyond the expression compiler's
// own bounded recursion at each leaf.
constexpr ptrdiff_t kMaxCompileStack = ptrdiff_t{1} << 20;

// A program with delegated nodes is turned down with (nullptr, false). Without a scratch from the
// caller, one per thread is used, and its evaluator is made once and reused.
std::pair<Vec*, bool> ScriptProgram::VecEval(ColumnSource* source, int64_t n, VecScratch* scratch) const {
  if (!p_->nodes.empty()) return {nullptr, false};
  thread_local VecScratch perThread;
  VecScratch& s = scratch ? *scratch : perThread;
  if (!s.ev) s.ev = std::make_unique<Evaluator>();
  const int64_t budget =
      n > 0 && n <= (std::numeric_limits<int64_t>::max() / defaultStepBudget) ? n * defaultStepBudget : defaultStepBudget;
  return execVec(*p_, *s.ev, source, n, s, budget);
}

// c_ holds a pointer to byName_ and callbacks that capture this, so the object must stay at its
// address. Swapping the map's contents in inlineFunc thereby changes which names the expression
// compiler sees. The frame address is the zero point for tooDeep.
Script::Script() : stackBase_(static_cast<const char*>(__builtin_frame_address(0))) {
  c_.script = true;
  c_.noAd = true;
  c_.p->script = true;
  c_.locals = &byName_;
  c_.inlineCall = [this](const ast::FunctionCall& call) { return expandCall(call); };
  c_.isScriptFunc = [this](std::string_view name) { return isScriptFuncOrBuiltin(name); };
}

// Outside flush a statement is only queued. defineFunc is not queued, so a call may be issued
// before its function is defined.
void Script::stage(std::function<void()> op) {
  if (err_) return;
  if (emitting_) {
    op();
  } else {
    staged_.push_back(std::move(op));
  }
}

void Script::flush() {
  if (emitting_) return;
  emitting_ = true;
  for (size_t i = 0; i < staged_.size(); i++) staged_[i]();
  staged_.clear();
  emitting_ = false;
}

void Script::fail(std::string msg) {
  if (!err_) err_ = base::Error::New(std::move(msg));
}

int32_t Script::newLocal(const std::string& display) {
  c_.p->locals.push_back(display);
  return static_cast<int32_t>(c_.p->locals.size() - 1);
}

// Ordinals count within a kind and start at 1. They follow the order of these calls: If asks for
// its site after both bodies, so an if nested in another gets the lower number.
int32_t Script::faultSite(const char* kind) {
  int ord = 1;
  for (const auto& s : c_.p->faultSites) ord += s.kind == kind ? 1 : 0;
  c_.p->faultSites.push_back({FaultClass::Condition, kind, ord});
  return static_cast<int32_t>(c_.p->faultSites.size() - 1);
}

// The right side of += comes back here, so a nested += on that side is handled the same way. A
// tree of maxCompileHeight or more is delegated, which bounds the compiler's recursion.
void Script::emitExpr(const ast::ExprPtr& expr) {
  if (expr && expr->kind() == ast::NodeKind::BinaryOp) {
    const auto& b = static_cast<const ast::BinaryOp&>(*expr);
    if (b.Op == ast::BinaryOperator::Other && b.Text() == "+=") {
      c_.emit(b.Left);
      emitExpr(b.Right);
      c_.put(OpBinary, c_.p->addOp("+=", false));
      return;
    }
  }
  if (astHeight(expr.get()) < maxCompileHeight) {
    c_.emit(expr);
  } else {
    c_.delegate(expr);
  }
}

void Script::Let(const std::string& name, const ast::ExprPtr& expr) {
  stage([this, name, expr] {
    std::string folded = ast::LowerName(name);
    if (folded.empty()) return fail("vm: empty local name");
    // The value is emitted before the name is bound, so in a first x = x + 1 the x on the right is
    // not yet this local.
    emitExpr(expr);
    auto it = byName_.find(folded);
    int32_t slot;
    if (it == byName_.end()) {
      slot = newLocal((fn_ ? fn_->prefix : "") + name);
      byName_[folded] = slot;
      if (fn_) fn_->bodyRegs.push_back(slot);
    } else {
      slot = it->second;
    }
    c_.put(OpStoreLocal, slot);
  });
}

// Emitted order: condition, branch, then body, jump to the end, else body, jump to the end, fault.
// A true condition falls through the branch into the then body; undefined and error go to the
// fault.
void Script::If(const ast::ExprPtr& cond, bodyFn then, bodyFn els) {
  stage([this, cond, then = std::move(then), els = std::move(els)] {
    Program& p = *c_.p;
    p.hasStatements = true;
    emitExpr(cond);
    p.conds.emplace_back();
    // An index, not a reference: nested bodies append to conds, which may move its elements.
    const auto ci = p.conds.size() - 1;
    c_.put(OpBranchStmt, static_cast<int32_t>(ci));
    if (then) then();
    int32_t j1 = c_.put(OpGoto, -1);
    int32_t elseStart = c_.here();
    if (els) els();
    int32_t j2 = c_.put(OpGoto, -1);
    int32_t f = c_.put(OpFault, faultSite("if"));
    int32_t end = c_.here();
    condTargets& t = c_.p->conds[ci];
    t.onFalse = elseStart;
    t.onUndef = t.onError = f;
    t.end = end;
    c_.patch(j1, end);
    c_.patch(j2, end);
  });
}

void Script::While(const ast::ExprPtr& cond, bodyFn body) {
  stage([this, cond, body = std::move(body)] {
    Program& p = *c_.p;
    int32_t header = c_.here();
    p.hasStatements = true;
    emitExpr(cond);
    p.conds.emplace_back();
    const auto ci = p.conds.size() - 1;
    c_.put(OpBranchStmt, static_cast<int32_t>(ci));
    std::vector<int32_t> breaks;
    if (body) {
      // loops_ serves break and continue and is emptied inside a function body; loopDepth_ is not,
      // so an expansion knows it sits in a loop body even through calls.
      loops_.push_back({header, {}});
      loopDepth_++;
      body();
      loopDepth_--;
      breaks = std::move(loops_.back().breaks);
      loops_.pop_back();
    }
    c_.put(OpGoto, header);
    int32_t f = c_.put(OpFault, faultSite("while"));
    int32_t end = c_.here();
    condTargets& t = c_.p->conds[ci];
    t.onFalse = end;
    t.onUndef = t.onError = f;
    t.end = end;
    t.loop = true;
    t.header = header;
    for (int32_t b : breaks) c_.patch(b, end);
  });
}

// Rewrites the loop as a While over three hidden locals: the list, its length and an index. For a
// value that is not a list the length is an error, so the loop condition stops the script with a
// fault.
void Script::For(const std::string& name, const ast::ExprPtr& seq, bodyFn body) {
  stage([this, name, seq, body = std::move(body)] {
    if (ast::LowerName(name).empty()) return fail("vm: empty loop variable name");
    const std::string base = "for#" + std::to_string(c_.p->locals.size()) + ".";
    const std::string names[3] = {base + "seq", base + "n", base + "i"};
    int32_t slots[3];
    for (int k = 0; k < 3; k++) slots[k] = newLocal(names[k]);
    emitExpr(seq);
    c_.put(OpStoreLocal, slots[0]);
    // The hidden names are bound only now, after seq was emitted, and are taken back once the item
    // and the next index are computed, so the user's body does not see them.
    std::optional<int32_t> before[3];
    for (int k = 0; k < 3; k++) {
      std::string f = ast::LowerName(names[k]);
      if (auto it = byName_.find(f); it != byName_.end()) before[k] = it->second;
      byName_[f] = slots[k];
    }
    c_.emit(call("ifThenElse", {call("isList", {ref(names[0])}), call("size", {ref(names[0])}),
                                std::make_shared<ast::ErrorLiteral>()}));
    c_.put(OpStoreLocal, slots[1]);
    c_.emit(std::make_shared<ast::IntegerLiteral>(0));
    c_.put(OpStoreLocal, slots[2]);
    auto cond = std::make_shared<ast::BinaryOp>("<", ref(names[2]), ref(names[1]));
    While(cond, [this, name, names, slots, before, body] {
      Let(name, std::make_shared<ast::SubscriptExpr>(ref(names[0]), ref(names[2])));
      // The index moves on before the user's body, because continue jumps straight to the header:
      // advanced afterwards, a continue would repeat the same item.
      c_.emit(std::make_shared<ast::BinaryOp>("+", ref(names[2]), std::make_shared<ast::IntegerLiteral>(1)));
      c_.put(OpStoreLocal, slots[2]);
      for (int k = 0; k < 3; k++) {
        std::string f = ast::LowerName(names[k]);
        if (before[k]) {
          byName_[f] = *before[k];
        } else {
          byName_.erase(f);
        }
      }
      if (body) body();
    });
    if (err_) return;
    // While takes its fault site after its body, so the last one marked while belongs to this
    // loop. It is renumbered among the for sites: with one inner for already renamed, the outer
    // becomes number 2.
    for (auto it = c_.p->faultSites.rbegin(); it != c_.p->faultSites.rend(); ++it) {
      if (it->kind == "while") {
        int ord = 1;
        for (const auto& s : c_.p->faultSites) ord += s.kind == "for" ? 1 : 0;
        it->kind = "for";
        it->ord = ord;
        break;
      }
    }
  });
}

void Script::loopJump(bool isBreak) {
  const char* kw = isBreak ? "break" : "continue";
  if (loops_.empty()) {
    std::string k = kw;
    if (fn_) {
      return fail("vm: script: '" + k +
                  "' in a function body with no loop in that body: a call is expanded where it is written, so a '" +
                  k +
                  "' here would leave a loop at the call site and the function would mean something different "
                  "everywhere it is called; put the loop in the body, or return a value and let the caller break");
    }
    return fail("vm: script: '" + k + "' outside a loop");
  }
  c_.p->hasLoopJump = true;
  if (isBreak) {
    loops_.back().breaks.push_back(c_.put(OpGoto, -1));
  } else {
    c_.put(OpGoto, loops_.back().header);
  }
}

void Script::Break() {
  stage([this] { loopJump(true); });
}
void Script::Continue() {
  stage([this] { loopJump(false); });
}

void Script::Result(const ast::ExprPtr& expr) {
  stage([this, expr] {
    if (hasRes_) return fail("vm: Result called twice");
    emitExpr(expr);
    hasRes_ = true;
  });
}

// A call to the function itself, parentheses aside and with the right number of arguments, becomes
// a jump. With a wrong number it goes through emitExpr as an ordinary call. A bare return stores
// nothing in the return register.
void Script::Return(const ast::ExprPtr& expr) {
  stage([this, expr] {
    if (!fn_) return fail("vm: script: 'return' outside a function body");
    const ast::Expr* e = expr.get();
    while (e && e->kind() == ast::NodeKind::ParenExpr) e = static_cast<const ast::ParenExpr*>(e)->Inner.get();
    if (e && e->kind() == ast::NodeKind::FunctionCall) {
      const auto& call = static_cast<const ast::FunctionCall&>(*e);
      if (findFunc(call.Name) == fn_->fd && call.Args.size() == fn_->fd->params.size()) {
        selfTailCall(call);
        return;
      }
    }
    if (expr) {
      emitExpr(expr);
      c_.put(OpStoreLocal, fn_->retReg);
    }
    fn_->retJumps.push_back(c_.put(OpGoto, -1));
  });
}

void Script::selfTailCall(const ast::FunctionCall& call) {
  inlineFrame& f = *fn_;
  const int t = ++f.tails;
  // New arguments go into temporaries first because they may read the old parameters. With a = 1
  // and b = 2, return f(b, a) must give 2 and 1; storing straight into a would make both 2.
  std::vector<int32_t> temps;
  for (size_t i = 0; i < call.Args.size(); i++) {
    int32_t slot = newLocal(f.prefix + "tail" + std::to_string(t) + "." + f.fd->params[i]);
    emitExpr(call.Args[i]);
    c_.put(OpStoreLocal, slot);
    temps.push_back(slot);
  }
  for (size_t i = 0; i < temps.size(); i++) {
    c_.put(OpLoadLocal, temps[i]);
    c_.put(OpStoreLocal, f.paramRegs[i]);
  }
  c_.p->hasStatements = true;
  c_.p->hasTailCall = true;
  f.tailJumps.push_back(c_.put(OpGoto, -1));
}

// The body is only stored here and runs once per expansion, so its errors surface at a call. A
// second definition under the same folded name replaces the first.
void Script::defineFunc(const std::string& name, const std::vector<std::string>& params, bodyFn body) {
  std::unordered_set<std::string> seen;
  for (const auto& p : params) {
    if (!seen.insert(ast::LowerName(p)).second) {
      return fail("vm: script: " + base::Quote(name) + " has two parameters named " + base::Quote(p));
    }
  }
  auto d = std::make_unique<funcDef>();
  d->name = name;
  d->params = params;
  d->body = std::move(body);
  funcs_[ast::LowerName(name)] = std::move(d);
}

funcDef* Script::findFunc(std::string_view name) {
  auto it = funcs_.find(ast::LowerName(name));
  return it == funcs_.end() ? nullptr : it->second.get();
}

bool Script::isScriptFuncOrBuiltin(std::string_view lowerName) const {
  std::string l = ast::LowerName(lowerName);
  return funcs_.contains(l) || lookupScriptBuiltin(l) != nullptr;
}

// Returns false only for a name that is no script function. A refused call still returns true and
// puts OpError, so the stack gets the one value that the surrounding code expects.
bool Script::expandCall(const ast::FunctionCall& call) {
  funcDef* d = findFunc(call.Name);
  if (!d) return false;
  std::string msg;
  if (call.Args.size() != d->params.size()) {
    msg = "vm: script: " + d->name + " takes " + std::to_string(d->params.size()) +
          " argument(s), but this call passes " + std::to_string(call.Args.size());
  } else if (d->active) {
    std::string chain;
    for (const auto& n : inlining_) chain += n + " -> ";
    chain += d->name;
    if (fn_ && fn_->fd == d) {
      msg = "vm: script: " + d->name + " is recursive (" + chain +
            "); a call to itself is compiled only in TAIL POSITION, where `return " + d->name +
            "(...)` is the whole of what the function returns and becomes a jump back to its own entry. This "
            "call's value is needed where it stands, and the only way to have one is an expansion that contains "
            "itself";
    } else {
      msg = "vm: script: " + d->name + " is recursive (" + chain +
            "); Rovel Script expands a call where it is written, and an expansion that contains itself has no "
            "end. Only a function's call to ITSELF, in tail position, is compiled as a jump rather than an "
            "expansion; a cycle through another function has no such form";
    }
  } else if (expansions_ >= kMaxExpansions) {
    msg = "vm: script: more than " + std::to_string(kMaxExpansions) +
          " function calls expanded; every call is expanded where it is written, so calls nested inside calls "
          "multiply";
  }
  if (!msg.empty()) {
    fail(std::move(msg));
    c_.put(OpError);
    return true;
  }
  inlineFunc(*d, &call.Args);
  return true;
}

bool Script::tooDeep() {
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (stackBase_ - here <= kMaxCompileStack) return false;
  fail("vm: script: the script nests too deeply to compile");
  return true;
}

// Expands one call and leaves its result on the stack. With args null nothing is stored in the
// parameter registers, and the caller must fill the ones returned here before the run.
std::vector<int32_t> Script::inlineFunc(funcDef& def, const std::vector<ast::ExprPtr>* args) {
  inlineFrame f;
  f.fd = &def;
  const int n = ++expansions_;
  f.prefix = def.name + "#" + std::to_string(n) + ".";
  f.retReg = newLocal(f.prefix + "return");
  std::unordered_map<std::string, int32_t> scope;
  for (size_t i = 0; i < def.params.size(); i++) {
    int32_t slot = newLocal(f.prefix + def.params[i]);
    if (args) {
      emitExpr((*args)[i]);
      c_.put(OpStoreLocal, slot);
    }
    scope[ast::LowerName(def.params[i])] = slot;
    f.paramRegs.push_back(slot);
  }
  // In a loop body the registers still hold the last round's values, so the code first jumps to a
  // clearing block. That block sits after the body, because bodyRegs is complete only then.
  const bool inLoop = loopDepth_ >= 1;
  int32_t j0 = inLoop ? c_.put(OpGoto, -1) : -1;
  f.entry = c_.here();
  f.firstLocal = static_cast<int32_t>(c_.p->locals.size());
  // The body sees its parameters and own locals, not the caller's, and an empty loop list keeps
  // break and continue from reaching the caller's loops.
  auto savedNames = std::move(byName_);
  byName_ = std::move(scope);
  inlineFrame* savedFn = fn_;
  auto savedLoops = std::move(loops_);
  loops_.clear();
  fn_ = &f;
  // Set only after the arguments were emitted, so f(f(1)) is two expansions and not recursion.
  def.active = true;
  inlining_.push_back(def.name);
  if (def.body && !tooDeep()) def.body();
  inlining_.pop_back();
  def.active = false;
  fn_ = savedFn;
  loops_ = std::move(savedLoops);
  byName_ = std::move(savedNames);
  // Tail calls land at r: the return register and the locals from firstLocal on become undefined,
  // while the parameters, whose slots lie below, keep the values just stored. A body that ends
  // normally jumps over this block through e.
  if (f.tails > 0) {
    int32_t e = c_.put(OpGoto, -1);
    int32_t r = c_.here();
    c_.put(OpUndefined);
    c_.put(OpStoreLocal, f.retReg);
    const auto nlocals = static_cast<int32_t>(c_.p->locals.size());
    for (int32_t s = f.firstLocal; s < nlocals; s++) {
      c_.put(OpUndefined);
      c_.put(OpStoreLocal, s);
    }
    c_.put(OpGoto, f.entry);
    c_.patch(e, c_.here());
    for (int32_t t : f.tailJumps) c_.patch(t, r);
  }
  if (!inLoop) {
    // A return at the very end would jump to the next instruction, so it is removed; taking one
    // away can bring another to the end.
    while (!f.retJumps.empty() && f.retJumps.back() == c_.here() - 1) {
      c_.p->code.pop_back();
      f.retJumps.pop_back();
    }
  } else {
    // The end of the body needs a jump of its own, or it would run into the clearing block.
    f.retJumps.push_back(c_.put(OpGoto, -1));
    c_.patch(j0, c_.here());
    c_.put(OpUndefined);
    c_.put(OpStoreLocal, f.retReg);
    for (int32_t s : f.bodyRegs) {
      c_.put(OpUndefined);
      c_.put(OpStoreLocal, s);
    }
    c_.put(OpGoto, f.entry);
  }
  for (int32_t j : f.retJumps) c_.patch(j, c_.here());
  c_.put(OpLoadLocal, f.retReg);
  return f.paramRegs;
}

std::vector<std::string> Script::scriptReads() const {
  const Program& p = *c_.p;
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& r : p.refs) {
    if (r.scope == ast::ScopeNone && seen.insert(r.name).second) out.push_back(r.name);
  }
  // Delegated nodes have their names collected from the tree, minus those bound to script locals;
  // the result keeps first-seen order without repeats.
  for (size_t i = 0; i < p.nodes.size(); i++) {
    std::unordered_set<std::string> local;
    std::vector<std::string> names;
    collectReads(p.nodes[i].get(), local, names);
    for (const auto& n : names) {
      bool bound = false;
      if (i < p.nodeLocals.size()) {
        for (const auto& b : p.nodeLocals[i]) bound = bound || ast::LowerName(b.name) == ast::LowerName(n);
      }
      if (!bound && seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

base::Result<std::shared_ptr<const ScriptProgram>> Script::compile(const std::vector<int32_t>& paramSlots) {
  flush();
  if (err_) return std::unexpected(*err_);
  if (c_.capture) return std::unexpected(refusalError(*c_.capture));
  if (!hasRes_) return std::unexpected(base::Error::New("vm: script has no result expression"));
  std::shared_ptr<Program> p = c_.p;
  p->readAttrs = scriptReads();
  p->script = true;
  p->vops = vopPrefix(p->code);
  std::tie(p->refSlots, p->nColSlots) = colSlots(p->refs);
  std::vector<bool> need = localsNeedingInit(*p);
  // Parameter slots are written by the caller before the run, so initializing them would wipe the
  // arguments.
  for (int32_t s : paramSlots) {
    if (s >= 0 && static_cast<size_t>(s) < need.size()) need[static_cast<size_t>(s)] = false;
  }
  VELMAR_ASSIGN_OR_RETURN(std::shared_ptr<RegProgram> rp, lowerWithInit(p, need));
  return std::make_shared<const ScriptProgram>(std::move(rp), std::move(p));
}

}  // namespace rovel::vm
