/*
 * Compiles expressions into shared queries, fixes the instant CurrentTime stands for, and
 * evaluates records through a Matcher. Parse, Compile and compileAt all end in Query::pinned,
 * which scans the tree and sets the time before the program becomes read-only. Queries derived
 * from another one are compiled anew at its pinned time, while probes, plans and the folded twin
 * are computed on first request and kept. A Matcher sets its evaluator's scope or callbacks first
 * and then runs the program on its own stack.
 */
#include "rovel/collections/vm/query.h"

#include <chrono>

#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/interp.h"
#include "rovel/parser/parser.h"

namespace rovel::vm {

namespace {

int64_t wallClockSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool isCurrentTimeName(std::string_view name) { return ast::LowerName(name) == "currenttime"; }

// Removes the resolver installed for one run on every way out.
class resolverGuard {
 public:
  explicit resolverGuard(Evaluator& ev) : ev_(ev) {}
  // The guard only removes; the caller installs the resolver before creating it.
  ~resolverGuard() { ev_.SetResolver(nullptr); }
  resolverGuard(const resolverGuard&) = delete;
  resolverGuard& operator=(const resolverGuard&) = delete;

 private:
  Evaluator& ev_;
};

}  // namespace

// Walks the tree with an explicit stack instead of recursion. It can stop at the first foldable
// reference because mentions is set just before foldable, so both facts are then final. A null
// expression is popped and skipped, leaving both false.
currentTimeScan scanCurrentTime(const ast::Expr* expr) {
  using ast::NodeKind;
  currentTimeScan out;
  std::vector<const ast::Expr*> stack{expr};
  auto push = [&stack](const ast::ExprPtr& e) {
    if (e) stack.push_back(e.get());
  };
  while (!stack.empty() && !out.foldable) {
    const ast::Expr* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    switch (n->kind()) {
      case NodeKind::AttributeReference: {
        const auto& r = ast::As<ast::AttributeReference>(*n);
        if (isCurrentTimeName(r.Name)) {
          out.mentions = true;
          if (r.Scope == ast::ScopeNone || r.Scope == ast::ScopeMy) out.foldable = true;
        }
        break;
      }
      case NodeKind::SelectExpr: {
        const auto& s = ast::As<ast::SelectExpr>(*n);
        // A selection such as x.CurrentTime is a mention but never foldable; its record part is
        // still searched.
        if (isCurrentTimeName(s.Attr)) out.mentions = true;
        push(s.Record);
        break;
      }
      case NodeKind::RecordLiteral: {
        const auto& x = ast::As<ast::RecordLiteral>(*n);
        if (x.Record) {
          for (const auto& a : x.Record->Attributes) {
            if (a) push(a->Value);
          }
        }
        break;
      }
      default:
        // The scan's result does not depend on the visiting order. A bare record
        // in expression position is not looked into.
        if (n->kind() == NodeKind::Rovel) break;
        // Record nodes are filtered out before the cast, which treats every remaining child as an
        // expression.
        ast::ForEachChild(*n, [&stack](const ast::Node* c) {
          if (c && c->kind() != NodeKind::Rovel) stack.push_back(static_cast<const ast::Expr*>(c));
        });
        break;
    }
  }
  return out;
}

// ---- Matcher ----

Matcher::Matcher(std::shared_ptr<const vm::Program> p, std::shared_ptr<const encodedPlan> e)
    : prog(std::move(p)), encoded(std::move(e)) {
  // Pinned once for the Matcher's lifetime, so every record it evaluates sees the same instant.
  ev.PinCurrentTime(prog ? prog->now : 0);
  stack.reserve(16);
}

Value Matcher::run() {
  // Without a program the result is undefined, not an error. Otherwise each call passes the full
  // step budget, so one costly record takes nothing from the next.
  if (!prog) return NewUndefinedValue();
  // exec turns the cyclic-reference abort into the error value itself; the guard here
  // covers a cyclic abort raised outside the interpreter loop.
  return ev.RecoverCyclic([&] { return exec(*prog, ev, stack, defaultStepBudget).value; });
}

Value Matcher::Eval(const Rovel* record) {
  ev.SetScope(record);
  return run();
}

Value Matcher::EvalResolved(Resolver resolver) {
  // Unbinds the record left by an earlier Eval, so that the references are answered by the
  // resolver alone.
  ev.SetScope(nullptr);
  ev.SetResolver(std::move(resolver));
  resolverGuard guard(ev);
  return run();
}

std::pair<Value, bool> Matcher::EvalAliased(AliasResolver aliasResolver, Resolver resolver) {
  // Tested before the callbacks are handed over. The returned flag says only that this path was
  // taken: an evaluation that ends in the error value still comes with true.
  if (!prog || !aliasNativeProgram(prog.get())) return {NewUndefinedValue(), false};
  // evalAliased removes its callbacks while a cyclic abort unwinds; the recovery here
  // turns an abort raised outside the interpreter loop into the error value.
  return {ev.RecoverCyclic([&] {
            return evalAliased(*prog, ev, stack, std::move(aliasResolver), std::move(resolver)).first;
          }),
          true};
}

// ---- Query ----

ast::ExprPtr Query::Expr() const { return prog ? prog->expr : nullptr; }

const std::vector<std::string>& Query::ReadAttrs() const {
  // Static, so that the returned reference stays valid when there is no program.
  static const std::vector<std::string> kNone;
  return prog ? prog->readAttrs : kNone;
}

bool Query::Native() const { return prog && prog->nodes.empty() && prog->aliasRefs.empty(); }

QueryPtr Query::And(const ast::ExprPtr& expr) const {
  auto both = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, ast::Parenthesize(Expr()),
                                              ast::Parenthesize(expr));
  // Compiles without aliases. If this query never needed a time, Now() is 0, and an added expr
  // that mentions CurrentTime makes compileAt read the wall clock.
  return compileAt(both, Now());
}

std::vector<QueryPtr> Query::Conjuncts() const {
  std::vector<QueryPtr> out;
  if (!Expr()) return out;
  std::vector<ast::ExprPtr> parts = conjunctsOf(Expr());
  if (parts.size() <= 1) return out;
  for (const auto& c : parts) {
    // Keeps each part an operand of &&, as it was in the whole expression: a && b yields (a) &&
    // true and (b) && true. This matters because isTrue accepts only booleans, so a bare 5 would
    // not match.
    auto e = std::make_shared<ast::BinaryOp>(ast::BinaryOperator::And, ast::Parenthesize(c),
                                             std::make_shared<ast::BooleanLiteral>(true));
    out.push_back(compileAt(e, Now()));
  }
  return out;
}

QueryPtr Query::Folded() const {
  if (!fold) return nullptr;
  // If folding or compiling throws, the guard stays open and the next call tries again. A null
  // result, by contrast, is kept for good.
  fold->once.call([this] {
    ast::ExprPtr folded = Evaluator::FoldConstantsAt(Expr(), prog->now);
    if (scanCurrentTime(folded.get()).foldable) return;
    auto p = compileProgramAliases(folded, nullptr);
    // The time is copied by hand because the twin bypasses pinned. It therefore has no fold of its
    // own, and its Folded() is null.
    p->now = prog->now;
    fold->q = std::make_shared<const Query>(std::move(p));
  });
  return fold->q;
}

QueryPtr Query::Hiding(const HideFn& hide) const {
  auto [copy, changed] = hideExpr(Expr(), hide);
  if (changed) return compileAt(copy, Now());
  // lock() gives null for a query that no shared_ptr owns. The pointer returned in that case is
  // valid only while this object lives.
  if (QueryPtr self = weak_from_this().lock()) return self;
  // A query not owned through a QueryPtr: hand back a non-owning pointer to it.
  return QueryPtr(QueryPtr{}, this);
}

QueryPtr Hiding(const QueryPtr& q, const HideFn& hide) { return q ? q->Hiding(hide) : nullptr; }

Value Query::Eval(const Rovel* record) const {
  if (!prog) return NewUndefinedValue();
  return Run(*prog, record);
}

// Folds again on every call; Probes and ProbePlan keep their results, ExactProbes does not.
ast::ExprPtr Query::probeExpr() const {
  if (!Expr()) return nullptr;
  return prog->foldNow ? Evaluator::FoldConstantsAt(Expr(), prog->now) : Evaluator::FoldConstants(Expr());
}

const std::vector<Probe>& Query::Probes() const {
  probesOnce.call([this] {
    if (Expr()) probes = probesOf(probeExpr(), prog->aliases.get());
  });
  return probes;
}

std::pair<std::vector<Probe>, bool> Query::ExactProbes() const {
  if (!Expr()) return {{}, false};
  auto r = exactProbesOf(probeExpr(), prog->aliases.get());
  // Probes that rest on a pinned CurrentTime are never reported as exact, whatever exactProbesOf
  // found.
  if (prog->foldNow) r.second = false;
  return r;
}

const std::vector<ProbeGroup>& Query::ProbePlan() const {
  // Has its own guard, apart from that of Probes, so asking for one does not compute the other.
  planOnce.call([this] {
    if (Expr()) plan = probePlanOf(probeExpr(), prog->aliases.get());
  });
  return plan;
}

vm::ReadPlan Query::ReadPlan() const { return SelfRefsSafe(Expr()); }

const std::shared_ptr<const encodedPlan>& Query::EncodedPlan() const {
  // Matcher() hands this one plan to each Matcher it makes, so workers of a query share it.
  encodedOnce.call([this] { encoded = encodedPlan::build(prog); });
  return encoded;
}

// ---- Construction ----

QueryPtr compileAt(const ast::ExprPtr& expr, int64_t now) {
  return Query::pinned(compileProgramAliases(expr, nullptr), now);
}

QueryPtr Query::pinned(std::shared_ptr<vm::Program> p, int64_t now) {
  currentTimeScan scan = scanCurrentTime(p->expr.get());
  bool foldNow = false;
  if (scan.mentions || scan.foldable) {
    // 0 means "not given", so it cannot ask for the epoch itself. For CurrentTime > 5 with now 0,
    // the clock is read and foldNow becomes true; for a > 5 with now 1000, the given time is
    // ignored.
    p->now = now != 0 ? now : wallClockSeconds();
    p->foldNow = foldNow = scan.foldable;
  }
  // Time and foldNow must be set by now, since the Query holds the program as const.
  auto q = std::make_shared<Query>(std::move(p));
  if (foldNow) q->fold = std::make_unique<Query::foldedQuery>();
  return q;
}

QueryPtr Compile(const ast::ExprPtr& expr) { return compileAt(expr, 0); }

base::Result<QueryPtr> Parse(std::string_view text) {
  auto tree = parser::ParseExpr(text);
  if (!tree) return std::unexpected(tree.error());
  return Compile(*tree);
}

base::Result<QueryPtr> ParseAliases(std::string_view text, std::span<const std::string> aliases) {
  auto tree = parser::ParseExpr(text);
  if (!tree) return std::unexpected(tree.error());
  // Calls pinned directly because compileAt would compile without the alias index.
  return Query::pinned(compileProgramAliases(*tree, aliasIndexOf(aliases)), 0);
}

}  // namespace rovel::vm
