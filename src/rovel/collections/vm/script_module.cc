/*
 * Turns module text into functions callable with plain values. Parsing scans the text into lines,
 * builds the statement tree and indexes the definitions by lower-cased name. Compiling registers
 * every definition with a fresh Script, expands the chosen one inline, and rejects the result if
 * it needs anything besides its arguments. Calling loads the arguments into registers and runs the
 * program under a step budget shared, through thread-local state, by all script calls nested on
 * the thread.
 */
#include "rovel/collections/vm/script_module.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "rovel/call_budget.h"
#include "rovel/evaluator.h"

namespace rovel::vm {

namespace {

// Walks statements into a Script; the first error a statement causes is reported at
// that statement (the innermost one being compiled when it arose).
class emitter {
 public:
  explicit emitter(const posIndex& pos) : pos_(pos) {}

  // Nested blocks run through the callbacks made by suite, so an inner block sets err_ before
  // control returns to the outer statement. The outer one then finds err_ set and leaves it alone,
  // which keeps the innermost position.
  void block(Script& s, const stmtList& list) {
    if (!list.empty() && s.tooDeep() && !err_) err_ = pos_.errorAt(list[0]->at(), detailOf(s.err()->message()));
    for (const auto& st : list) {
      if (err_) return;
      // Errors in the Script persist, so the state before the statement is needed to tell whether
      // this statement caused one.
      const bool hadCapture = s.capture().has_value();
      const bool hadErr = s.err().has_value();
      one(s, *st);
      // Flushing per statement brings out staged work while st is still the statement to blame.
      s.flush();
      if (err_) continue;
      if (!hadCapture && s.capture()) {
        err_ = pos_.errorAt(st->at(), captureDetail(*s.capture()));
      } else if (!hadErr && s.err()) {
        err_ = pos_.errorAt(st->at(), detailOf(s.err()->message()));
      }
    }
  }

  const std::optional<ScriptSyntaxError>& err() const { return err_; }

 private:
  // The callback refers to the emitter, the Script and the statement list by reference, so all
  // three must outlive compiling. An empty list becomes a null body.
  bodyFn suite(Script& s, const stmtList& list) {
    if (list.empty()) return nullptr;
    return [this, &s, &list] { block(s, list); };
  }

  void one(Script& s, const stmt& st) {
    switch (st.kind) {
      case stmt::Let:
        s.Let(st.name, st.expr);
        break;
      case stmt::If:
        s.If(st.expr, suite(s, st.body), suite(s, st.els));
        break;
      case stmt::While:
        s.While(st.expr, suite(s, st.body));
        break;
      case stmt::For:
        s.For(st.name, st.expr, suite(s, st.body));
        break;
      case stmt::Result:
        s.Result(st.expr);
        break;
      case stmt::Return:
        s.Return(st.expr);
        break;
      case stmt::Break:
        s.Break();
        break;
      case stmt::Continue:
        s.Continue();
        break;
      case stmt::Def:
        break;
    }
  }

  const posIndex& pos_;
  std::optional<ScriptSyntaxError> err_;
};

base::Error syntaxError(const ScriptSyntaxError& e) { return base::Error::New(e.Error()); }

// Attaches ErrScriptReachesAd as a cause as well as in the text, so a caller can recognise this
// kind of refusal without matching words.
base::Error impure(std::string msg) {
  return base::Error::WithCauses(msg + ": " + ErrScriptReachesAd.message(), {ErrScriptReachesAd});
}

}  // namespace

namespace {

// Script functions reach each other through the function registry, where each call
// would get a budget of its own: calls nested on one thread share the outermost
// call's budget instead, and their depth is bounded, so no chain of calls can run
// without limit or exhaust the stack.
constexpr int kMaxNestedCalls = 64;
thread_local int tlsDepth = 0;
// Steps left for the current outermost call on this thread; CallLimited resets it whenever it is
// entered at depth 0.
thread_local int64_t tlsShared = 0;

// The destructor restores the depth even when execReg throws; otherwise the thread would stay at a
// nonzero depth and later calls would not get a fresh budget.
struct depthGuard {
  depthGuard() { ++tlsDepth; }
  ~depthGuard() { --tlsDepth; }
};

}  // namespace

// Failures come back as an error value: wrong argument count, nesting too deep, no steps left, a
// cyclic evaluation, an unfinished run or a recorded fault.
Value ScriptFunc::CallLimited(std::span<const Value> args, int64_t budget) const {
  if (args.size() != static_cast<size_t>(arity_)) return NewErrorValue();
  if (tlsDepth == 0) tlsShared = budget;
  if (tlsDepth >= kMaxNestedCalls) return NewErrorValue();
  // With 1000 steps shared and a nested budget of 400, the nested call may take 400; if it takes
  // 150, the next nested call finds 850 left.
  const int64_t allowed = std::min(budget, tlsShared);
  if (allowed <= 0) return NewErrorValue();
  const RegProgram& rp = sp_->RegProgram();
  std::vector<Value> regs(static_cast<size_t>(rp.nregs));
  for (size_t i = 0; i < args.size(); i++) {
    const auto reg = static_cast<size_t>(paramRegs_[i]);
    // A negative register means the parameter has none in the lowered program, so its argument is
    // dropped.
    if (paramRegs_[i] >= 0 && reg < regs.size()) regs[reg] = args[i];
  }
  const bool outermost = tlsDepth == 0;
  Evaluator ev;
  ev.DisableCurrentTime();
  FaultReport report;
  RegResult r;
  try {
    depthGuard g;
    r = execReg(rp, ev, regs, allowed, report);
  } catch (const cyclicEvalError&) {
    return NewErrorValue();
  }
  // Nested calls already took their own steps from the shared budget.
  tlsShared = std::max<int64_t>(0, tlsShared - std::min(r.steps, allowed));
  // A call that used up its steps counts against the query's budget, as a
  // wasm call that reached its deadline does.
  // A script aggregate's calls come here without a budgeted wrapper: the
  // spent budget ends them here.
  if (!r.ok && outermost) {
    if (CallBudget* b = CallBudget::Current()) {
      b->LimitReached(name_);
      b->Enter(name_);
    }
  }
  // A recorded fault turns the result into an error even if the run itself completed.
  if (!r.ok || report.site >= 0) return NewErrorValue();
  return std::move(r.value);
}

rovel::Func ScriptFunc::Func() const {
  // The callable holds a shared reference, so the compiled function lives as long as any copy of
  // the callable.
  return [f = shared_from_this()](std::span<const Value> args) { return f->Call(args); };
}

base::Result<std::shared_ptr<const ScriptModule>> ParseScriptModule(std::string_view text) {
  std::shared_ptr<ScriptModule> m(new ScriptModule(std::string(text)));
  // Scans the module's own copy of the text, not the caller's view, so the index and the scanned
  // text agree.
  auto scanned = scanLines(m->pos_.src(), m->pos_);
  if (auto* e = std::get_if<ScriptSyntaxError>(&scanned)) return std::unexpected(syntaxError(*e));
  auto& sr = std::get<scanResult>(scanned);
  auto parsed = parseModuleTop(m->pos_, sr.blanked, sr.lines);
  if (auto* e = std::get_if<scriptError>(&parsed)) return std::unexpected(toError(*e));
  for (const auto& d : std::get<stmtList>(parsed)) {
    // Lower-casing makes names case-insensitive: "Add" and "add" collide, and the message quotes
    // both spellings.
    std::string key = ast::LowerName(d->name);
    if (auto it = m->byFn_.find(key); it != m->byFn_.end()) {
      return std::unexpected(syntaxError(m->pos_.errorAt(
          d->at(), base::Quote(d->name) + " is defined twice in this module; it was already defined as " +
                       base::Quote(it->second->name))));
    }
    if (BuiltinFunctionName(key)) {
      return std::unexpected(syntaxError(m->pos_.errorAt(
          d->at(), base::Quote(d->name) +
                       " is a built-in function and a module may not define one: a call inside the module would "
                       "mean something other than the same call outside it")));
    }
    m->byFn_[key] = d;
    m->defs_.push_back(d);
    m->names_.push_back(d->name);
  }
  return m;
}

base::Result<std::shared_ptr<const ScriptFunc>> ScriptModule::Compile(std::string_view name) const {
  auto it = byFn_.find(ast::LowerName(name));
  if (it == byFn_.end()) {
    std::string list;
    for (const auto& n : names_) list += (list.empty() ? "" : ", ") + n;
    return std::unexpected(
        base::Error::New("vm: script module: no function named " + base::Quote(name) + "; it exports " + list));
  }
  Script s;
  emitter em(pos_);
  // All definitions are registered before the entry is expanded, so a function can call one
  // defined later in the module.
  for (const auto& d : defs_) {
    const stmt* def = d.get();
    s.defineFunc(def->name, def->params, [&em, &s, def] { em.block(s, def->body); });
    if (s.err()) return std::unexpected(syntaxError(pos_.errorAt(def->at(), detailOf(s.err()->message()))));
  }
  const stmt& entry = *it->second;
  s.flush();
  s.setEmitting(true);
  // Passing no arguments leaves the parameter slots unfilled; the returned slots are what
  // CallLimited fills on each call.
  std::vector<int32_t> params = s.inlineFunc(*s.findFunc(entry.name), nullptr);
  s.setEmitting(false);
  // The entry's return value serves as the script's result, so it is marked by hand; without a
  // result, compile would refuse the script.
  s.markResult();
  // The emitter's error goes first because it carries a source position, which the Script's own
  // error lacks.
  if (em.err()) return std::unexpected(syntaxError(*em.err()));
  if (s.err()) return std::unexpected(*s.err());
  VELMAR_ASSIGN_OR_RETURN(std::shared_ptr<const ScriptProgram> sp, s.compile(params));
  auto f = std::shared_ptr<ScriptFunc>(new ScriptFunc());
  f->name_ = entry.name;
  f->arity_ = static_cast<int>(entry.params.size());
  f->sp_ = sp;
  // Parameters are known as local slots, but the interpreter works on registers, so each slot is
  // translated once here, in argument order.
  for (int32_t slot : params) f->paramRegs_.push_back(sp->RegProgram().localRegs[static_cast<size_t>(slot)]);
  const Program& p = sp->Program();
  // The checks from here on inspect the finished program, so they cover whatever was expanded into
  // the entry, not just its own body.
  if (!p.readAttrs.empty()) {
    std::string names;
    for (const auto& n : p.readAttrs) names += (names.empty() ? "" : ", ") + n;
    return std::unexpected(impure("vm: " + f->name_ + " reads the attribute " + names +
                                  ": a registered function is given its arguments and nothing else, so pass what "
                                  "it needs as a parameter"));
  }
  for (const auto& r : p.refs) {
    if (r.scope != ast::ScopeNone) {
      return std::unexpected(impure("vm: " + f->name_ + " reads " + r.node->String() +
                                    ": a registered function has no subject ad to resolve that against, so pass "
                                    "the value as a parameter"));
    }
  }
  if (!p.aliasRefs.empty()) {
    return std::unexpected(impure("vm: " + f->name_ +
                                  " reads an aliased attribute, which a registered function has no row to resolve "
                                  "against"));
  }
  // Any expression left to the tree evaluator is refused, and the message shows the first one.
  if (!p.nodes.empty()) {
    return std::unexpected(impure("vm: " + f->name_ + " contains " + p.nodes[0]->String() +
                                  ", which this compiler evaluates against the ad rather than compiling: a "
                                  "registered function has no ad to evaluate it against, and that evaluator need "
                                  "not be deterministic"));
  }
  return std::shared_ptr<const ScriptFunc>(std::move(f));
}

}  // namespace rovel::vm
