// The tree evaluator: walks a syntax tree and computes its Value in the scope of a
// record. It resolves attribute references through the record, its parent chain and
// its target, consults optional resolver callbacks, supplies CurrentTime, detects
// cyclic references and runaway nesting, applies operators and dispatches function
// calls.
//
// The entry points (Rovel::EvaluateAttr, Expr::Eval, ...) make a fresh Evaluator per
// evaluation and never throw. The compiled engine keeps one Evaluator per worker and
// drives it through the hooks below; those hooks may raise cyclicEvalError (a cyclic
// reference, or nesting depth 2000), which the caller turns into the error value with
// RecoverCyclic. State changed on the way (scope, detached partial resolver, active
// references) is restored while the abort unwinds.
//
// Threads: an Evaluator belongs to one thread at a time. The records, trees and values
// it reads are shared read-only; callbacks run on the evaluating thread. Records given
// to an evaluator by pointer are borrowed: they must stay alive while it uses them
// (values it returns hold their own references).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/limits.h"
#include "rovel/operators.h"
#include "rovel/value.h"

namespace rovel {

class Rovel;

// The abort raised on a cyclic reference, at the depth limit or when the work
// limit is used up. It carries no data.
class cyclicEvalError final : public std::exception {
 public:
  const char* what() const noexcept override { return "rovel: cyclic evaluation"; }
};

inline constexpr int64_t kEvalDepthLimit = 2000;
inline constexpr int kInlineActiveSlots = 6;

// Answers every attribute reference; its answer is final. Receives the name as written.
using Resolver = std::function<Value(std::string_view name, ast::AttributeScope scope)>;
// Answers the references it knows (found); the others are resolved as usual.
struct PartialAnswer {
  Value value;
  bool found = false;
};
using PartialResolver = std::function<PartialAnswer(std::string_view name, ast::AttributeScope scope)>;
// Used only through ResolveAlias.
using AliasResolver = std::function<Value(int64_t alias, std::string_view name)>;

// Overrides the target links of records for one evaluation: the target of `a` is
// `b`, and with `symmetric` the target of `b` is `a`. Borrowed pointers.
struct TargetBinding {
  const Rovel* a = nullptr;
  const Rovel* b = nullptr;
  bool symmetric = false;
};

// One entry of the active-reference set: attribute `norm` of record `ad` is being
// evaluated. `norm` views a lower-case name that outlives the entry.
struct activeAttr {
  const Rovel* ad;
  std::string_view norm;
};

struct CaptureResult {
  Value value;
  int64_t work = 0;
  bool ok = false;
};

class Evaluator {
 public:
  explicit Evaluator(const Rovel* record = nullptr) : rovel_(record) {}
  // Copies carry the live part of the active set only (the inline slots beyond it
  // are never read, and are left unset so that making an evaluator stays cheap).
  Evaluator(const Evaluator& other);
  Evaluator(Evaluator&& other) noexcept;
  Evaluator& operator=(const Evaluator& other);
  Evaluator& operator=(Evaluator&& other) noexcept;
  ~Evaluator() = default;

  // ---- Settings ----

  // Sets the record, resets the depth to 0 and empties the active set; resolvers,
  // binding, pinned time and the no-clock flag stay.
  void SetScope(const Rovel* record);
  void SetResolver(Resolver f) { resolver_ = std::move(f); }
  void SetPartialResolver(PartialResolver f) { partial_ = std::move(f); }
  void SetAliasResolver(AliasResolver f) { alias_ = std::move(f); }
  // Pins CurrentTime to `t` (Unix seconds); 0 unpins.
  void PinCurrentTime(int64_t t) { now_ = t; }
  // CurrentTime without a defining attribute becomes undefined; cannot be undone.
  void DisableCurrentTime() { noClock_ = true; }
  void SetTargetBinding(const TargetBinding& b) {
    bind_ = b;
    hasBind_ = true;
  }
  void ClearTargetBinding() { hasBind_ = false; }

  const Rovel* scope() const { return rovel_; }
  int64_t depth() const { return depth_; }
  // Whether this evaluation (its children and lazy lists included) has used up
  // its work (EvalWorkLimit); its result is then the error value.
  bool workExhausted() const { return *work_ < 0; }
  // Takes `units` of this evaluation's work for a built-in whose cost is not one
  // node; raises cyclicEvalError when the work is used up.
  void chargeWork(int64_t units) {
    if (units > 0 && (*work_ -= units) < 0) throw cyclicEvalError();
  }
  bool noClock() const { return noClock_; }
  int64_t pinnedTime() const { return now_; }
  const TargetBinding* binding() const { return hasBind_ ? &bind_ : nullptr; }

  // ---- Evaluation hooks (may raise cyclicEvalError) ----

  // The value of `e`; null gives undefined.
  Value Evaluate(const ast::ExprPtr& e);
  // A reference node's value, exactly as evaluating it but without the depth step.
  Value ResolveRefNode(const ast::AttributeReference& ref);
  Value ResolveRef(std::string_view name, ast::AttributeScope scope);
  // For compiled programs, which take no depth steps of their own: Evaluate(e) and
  // evaluating the reference node, for a node that the tree evaluator meets at
  // nesting `level` (1 for the root) below the current depth, so that both meet the
  // depth limit at the same place. The depth is the same afterwards.
  Value EvaluateAt(const ast::ExprPtr& e, int64_t level);
  Value ResolveRefNodeAt(const ast::AttributeReference& ref, int64_t level);
  // (undefined, false) without an alias resolver, else (its answer, true).
  std::pair<Value, bool> ResolveAlias(int64_t alias, std::string_view name);
  Value ApplyBinaryOp(ast::BinaryOperator op, const Value& left, const Value& right);
  Value ApplyBinaryOp(std::string_view op, const Value& left, const Value& right);
  Value ApplyUnaryOp(ast::UnaryOperator op, const Value& v);
  Value ApplyUnaryOp(std::string_view op, const Value& v);
  // For && and ||: (result, true) when the left value decides alone, else
  // (undefined, false).
  std::pair<Value, bool> ShortCircuit(ast::BinaryOperator op, const Value& left);
  std::pair<Value, bool> ShortCircuit(std::string_view op, const Value& left);
  // Attribute `name` of a record value, or of each element of a list value.
  Value ApplySelect(const Value& v, std::string_view name);
  // List element by integer index, record attribute by string name.
  Value ApplySubscript(const Value& container, const Value& index);
  // The elements of a list, lazy ones evaluated in this evaluator's context (a cyclic
  // element becomes that element's error value); "value is not a list" otherwise.
  base::Result<std::vector<Value>> ListElements(const Value& v);
  // Element i of a list, evaluated as ListElements does, without building the
  // whole list: the way for built-ins to walk a list without allocating. Error when
  // `v` is not a list or i is out of range.
  Value ListElementAt(const Value& v, int64_t i);
  // Detaches `v` from any evaluator: lazy lists inside are evaluated and
  // materialized, within `maxWork` work units and `maxBytes` bytes of footprint.
  CaptureResult Capture(const Value& v, int64_t maxWork, int64_t maxBytes);

  // Runs `body`; a cyclicEvalError raised inside becomes the error value. Any other
  // exception passes on.
  template <typename F>
  Value RecoverCyclic(F&& body) {
    try {
      return std::forward<F>(body)();
    } catch (const cyclicEvalError&) {
      return NewErrorValue();
    }
  }

  // The expression with constant sub-expressions folded (operators, conditionals and
  // ifThenElse over literals); references, calls and list literals stay. FoldConstants
  // keeps CurrentTime; FoldConstantsAt replaces it with the integer `t`. Null gives
  // null. Never throws; trees deeper than the depth limit are folded down to it.
  static ast::ExprPtr FoldConstants(const ast::ExprPtr& expr);
  static ast::ExprPtr FoldConstantsAt(const ast::ExprPtr& expr, int64_t t);

  static bool IsCurrentTimeName(std::string_view name);
  // Unscoped or MY. scoped, with lower-case name currenttime.
  static bool IsCurrentTimeRef(const ast::AttributeReference& ref);

  // ---- For the function-call path and the lazy lists ----

  // A new evaluator on `record` sharing depth, binding, active set, pinned time and
  // the no-clock flag; no resolvers.
  Evaluator child(const Rovel* record) const;
  const Rovel* targetOf(const Rovel* r) const;
  static const Rovel* rootOf(const Rovel* r);
  // The owning form of the current binding, for values that outlive the evaluation.
  ListBinding owningBinding() const;
  // Evaluates `e` with the partial resolver detached (restored on every way out).
  Value evaluateWithoutPartial(const ast::ExprPtr& e);
  // Evaluates `e`; a cyclic abort inside gives the error value and restores the
  // depth. An abort for used-up work passes on, so the whole evaluation gives error.
  Value evalRecoveringCyclic(const ast::ExprPtr& e);
  // The evaluator for the lazy elements of `d`, requested by `requester` (or by no
  // evaluator at all).
  static Evaluator lazyEvaluator(const ListData& d, const Evaluator* requester);
  void setDepth(int64_t d) { depth_ = d; }
  void setNoClock(bool b) { noClock_ = b; }

 private:
  friend class ActiveGuard;
  friend class CapturePass;
  struct Operand;

  Value evalNode(const ast::ExprPtr& e);
  Value evaluateReference(std::string_view name, std::string_view lower, ast::AttributeScope scope);
  Value resolveAttributeReference(std::string_view name, std::string_view lower,
                                  ast::AttributeScope scope);
  Value evaluateCurrentTime(std::string_view name, ast::AttributeScope scope);
  Value evalAttrIn(const Rovel* r, std::string_view lower);
  Value evalAttrExpr(const Rovel* r, std::string_view lower, const ast::ExprPtr& expr);
  bool resolveBareScopeName(const Rovel* r, std::string_view lower, Value* out) const;
  Value nowValue() const;
  Value evaluateList(const ast::ExprPtr& e);
  Value evaluateConditional(const ast::ConditionalExpr& c);
  Value evaluateSpine(const ast::BinaryOp& root);
  Value evaluateComparison(const ast::BinaryOp& node) { return mapState(comparisonState(node)); }
  LogicalState comparisonState(const ast::BinaryOp& node);
  [[gnu::noinline]] LogicalState comparisonStateGeneral(const ast::BinaryOp& node);
  LogicalState chainOperandState(const ast::ExprPtr& e);
  bool quickOperand(const ast::Expr* e, ScalarOperand* s) const;
  void operandLiteral(const ast::ExprPtr& e, Operand& out);
  void refOperand(const ast::AttributeReference& ref, std::string_view lower, Operand& out);
  void boundOperand(const Rovel* r, std::string_view lower, const ast::ExprPtr& expr, Operand& out);
  Value projectList(const Value& v, std::string_view name, int level);
  Value selectAttr(const Value& v, std::string_view name, int level);
  Value evaluateFunctionCall(const ast::FunctionCall& call);  // functions.cc

  bool isActive(const Rovel* r, std::string_view lower) const;
  void pushActive(const Rovel* r, std::string_view lower);
  void popActive();
  bool partialActive() const { return partial_ && !partialDetached_; }
  void copyActive(const Evaluator& other);

  const Rovel* rovel_ = nullptr;
  int64_t depth_ = 0;
  Resolver resolver_;
  PartialResolver partial_;
  bool partialDetached_ = false;  // inside an attribute definition or eval()
  AliasResolver alias_;
  TargetBinding bind_;
  bool hasBind_ = false;
  activeAttr active_[kInlineActiveSlots];  // the first min(nActive_, 6) are set
  int64_t nActive_ = 0;
  std::vector<activeAttr> activeMore_;
  int64_t now_ = 0;
  bool noClock_ = false;
  // Work left; a child evaluator and the lazy lists a request evaluates charge the
  // requester's, so one evaluation has one account whatever its shape.
  int64_t workOwn_ = EvalWorkLimit();
  int64_t* work_ = &workOwn_;
};

inline Evaluator NewEvaluator(const Rovel* record) { return Evaluator(record); }

}  // namespace rovel
