/*
 * Walks expression trees and computes their values against a record, its parents and its target.
 * Evaluate is the gate for general recursion: it checks depth, work and stack, and throws
 * cyclicEvalError, which entry points turn into an error value. References go through
 * evaluateReference to a resolver or the record chain, and ActiveGuard marks attributes in
 * progress so that cycles are caught. Logical chains and comparisons take shorter paths that must
 * give the same answers as the general one. Lists stay unevaluated, with their scope, depth and
 * binding, until elements are requested or Capture turns them into plain values.
 */
#include "rovel/evaluator.h"

#include <absl/container/flat_hash_map.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>

#include "rovel/internal.h"
#include "rovel/operators.h"
#include "rovel/record.h"

namespace rovel {

namespace {

constexpr std::string_view kCurrentTime = "currenttime";

// Lists nested deeper than this (only host-built lists can be) are not captured.
constexpr int kMaxCaptureNesting = 2 * kEvalDepthLimit;

bool IsLowerCurrentTime(std::string_view lower) { return lower == kCurrentTime; }

// The depth limit keeps an evaluation within an ordinary thread's stack (8 MiB, and
// the larger frames of a sanitized build included). A thread with a smaller stack
// ends an evaluation that comes within this much of the stack's end with error, as
// at the depth limit, rather than overflowing.
constexpr uintptr_t kStackReserve = uintptr_t{256} << 10;

// The lowest stack address an evaluation on this thread may reach; 0 when the stack
// is unknown.
uintptr_t StackFloor() {
  // Looked up once per thread and then kept. The marker is 1 because 0 already means that the
  // stack is unknown.
  thread_local uintptr_t floor = 1;  // 1: not looked up yet
  if (floor == 1) {
    // Set before the system calls, so any failure leaves 0, below which no frame address lies, and
    // the stack check is then off for this thread.
    floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        // The reserve sits above the lowest address because the stack grows down. An 8 MiB stack
        // keeps 256 KiB back; a 512 KiB stack keeps a quarter, 128 KiB, so that small stacks
        // remain usable.
        floor = reinterpret_cast<uintptr_t>(addr) + std::min<uintptr_t>(kStackReserve, size / 4);
      }
      pthread_attr_destroy(&attr);
    }
  }
  return floor;
}

bool StackNearEnd() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < StackFloor(); }

// A scalar literal evaluates without going deeper, so it needs no look at the
// stack: the first look on the main thread reads the process's memory map,
// which costs a short-lived client more than all its evaluations of the
// literal values that handshakes and replies carry.
bool scalarLeaf(ast::NodeKind k) {
  switch (k) {
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::IntegerLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::UndefinedLiteral: return true;
    default: return false;
  }
}

}  // namespace

// Marks an attribute of a record as being evaluated, and makes that record the scope
// with the partial resolver detached; everything is put back on every way out.
class ActiveGuard {
 public:
  ActiveGuard(Evaluator& ev, const Rovel* r, std::string_view lower)
      : ev_(ev), savedRovel_(ev.rovel_), savedDetached_(ev.partialDetached_) {
    // The old scope and flag were saved in the initializer list. If this push throws, nothing has
    // been changed yet, which matters because the destructor will not run.
    ev.pushActive(r, lower);
    ev.rovel_ = r;
    ev.partialDetached_ = true;
  }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  ~ActiveGuard() {
    ev_.rovel_ = savedRovel_;
    ev_.partialDetached_ = savedDetached_;
    ev_.popActive();
  }

 private:
  Evaluator& ev_;
  const Rovel* savedRovel_;
  bool savedDetached_;
};

// A comparison operand: a literal read in place (no value built), or a value held
// here and viewed by `s`.
struct Evaluator::Operand {
  ScalarOperand s;
  Value held;

  // The value is moved into held first, since s must view the copy that stays alive with this
  // operand.
  void Set(Value v) {
    held = std::move(v);
    s = scalarOf(held);
  }
};

namespace {

using internal::LiteralScalar;

}  // namespace

namespace internal {

// Writes *s only when it returns true. Integer and string literals also get false here, like any
// node not listed. A real travels as its bit pattern, so 1.5 is stored as 0x3FF8000000000000 and
// not as a rounded integer.
bool RareLiteralScalar(const ast::Expr* e, ScalarOperand* s) {
  switch (e->kind()) {
    case ast::NodeKind::RealLiteral:
      *s = {ValueType::Real, std::bit_cast<int64_t>(ast::As<ast::RealLiteral>(*e).Value), {}};
      return true;
    case ast::NodeKind::BooleanLiteral:
      *s = {ValueType::Boolean, ast::As<ast::BooleanLiteral>(*e).Value ? 1 : 0, {}};
      return true;
    case ast::NodeKind::UndefinedLiteral:
      *s = {};
      return true;
    case ast::NodeKind::ErrorLiteral:
      *s = {ValueType::Error, 0, {}};
      return true;
    default:
      return false;
  }
}

}  // namespace internal

// ---- Settings and small helpers ----

void Evaluator::copyActive(const Evaluator& other) {
  // Only the inline slots are copied, although nActive_ counts the overflow entries too. Each
  // caller therefore has to copy or move activeMore_ itself, or popActive would pop from a vector
  // that is too short.
  int64_t n = std::min<int64_t>(other.nActive_, kInlineActiveSlots);
  for (int64_t i = 0; i < n; i++) active_[i] = other.active_[i];
  nActive_ = other.nActive_;
}

// work_ points either at this object's own counter or at one shared with another evaluator. A
// source counting on its own gives the copy a separate counter holding the same remainder, while a
// shared counter stays shared. Copying the pointer as it is would leave it aimed inside the
// source.
Evaluator::Evaluator(const Evaluator& o)
    : rovel_(o.rovel_),
      depth_(o.depth_),
      resolver_(o.resolver_),
      partial_(o.partial_),
      partialDetached_(o.partialDetached_),
      alias_(o.alias_),
      bind_(o.bind_),
      hasBind_(o.hasBind_),
      activeMore_(o.activeMore_),
      now_(o.now_),
      noClock_(o.noClock_),
      workOwn_(o.workOwn_),
      work_(o.work_ == &o.workOwn_ ? &workOwn_ : o.work_) {
  copyActive(o);
}

Evaluator::Evaluator(Evaluator&& o) noexcept
    : rovel_(o.rovel_),
      depth_(o.depth_),
      resolver_(std::move(o.resolver_)),
      partial_(std::move(o.partial_)),
      partialDetached_(o.partialDetached_),
      alias_(std::move(o.alias_)),
      bind_(o.bind_),
      hasBind_(o.hasBind_),
      activeMore_(std::move(o.activeMore_)),
      now_(o.now_),
      noClock_(o.noClock_),
      workOwn_(o.workOwn_),
      work_(o.work_ == &o.workOwn_ ? &workOwn_ : o.work_) {
  copyActive(o);
}

Evaluator& Evaluator::operator=(const Evaluator& o) {
  // The copy is finished before this object changes, so a copy that throws leaves it as it was.
  // The temporary's private counter is then re-aimed by the move assignment.
  if (this != &o) *this = Evaluator(o);
  return *this;
}

Evaluator& Evaluator::operator=(Evaluator&& o) noexcept {
  rovel_ = o.rovel_;
  depth_ = o.depth_;
  resolver_ = std::move(o.resolver_);
  partial_ = std::move(o.partial_);
  partialDetached_ = o.partialDetached_;
  alias_ = std::move(o.alias_);
  bind_ = o.bind_;
  hasBind_ = o.hasBind_;
  activeMore_ = std::move(o.activeMore_);
  now_ = o.now_;
  noClock_ = o.noClock_;
  workOwn_ = o.workOwn_;
  // In the copy assignment above, o is a temporary about to be destroyed, so a pointer to its
  // workOwn_ must become one to ours.
  work_ = o.work_ == &o.workOwn_ ? &workOwn_ : o.work_;
  copyActive(o);
  return *this;
}

// Starts afresh on another record: depth, active attributes and the work budget are reset, and a
// counter shared with another evaluator is let go. Resolvers, the target binding and the clock
// settings stay.
void Evaluator::SetScope(const Rovel* record) {
  rovel_ = record;
  depth_ = 0;
  workOwn_ = EvalWorkLimit();
  work_ = &workOwn_;
  nActive_ = 0;
  activeMore_.clear();
}

// Folds ASCII letters one at a time and so needs no lowered copy of the name. The length test
// makes the indexing into kCurrentTime valid.
bool Evaluator::IsCurrentTimeName(std::string_view name) {
  if (name.size() != kCurrentTime.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != kCurrentTime[i]) return false;
  }
  return true;
}

bool Evaluator::IsCurrentTimeRef(const ast::AttributeReference& ref) {
  // TARGET., PARENT. and ROOT. references do not count, even when they name CurrentTime.
  if (ref.Scope != ast::ScopeNone && ref.Scope != ast::ScopeMy) return false;
  if (const std::string* c = ref.CachedNormalizedName()) return IsLowerCurrentTime(*c);
  return IsLowerCurrentTime(ref.NormalizedName());
}

bool Evaluator::isActive(const Rovel* r, std::string_view lower) const {
  for (const activeAttr& a : activeMore_) {
    // The record's address is part of the key, so attributes of the same name in two records do
    // not look like a cycle.
    if (a.ad == r && a.norm == lower) return true;
  }
  int64_t inlineCount = std::min<int64_t>(nActive_, kInlineActiveSlots);
  for (int64_t i = 0; i < inlineCount; i++) {
    if (active_[i].ad == r && active_[i].norm == lower) return true;
  }
  return false;
}

void Evaluator::pushActive(const Rovel* r, std::string_view lower) {
  // Entries fill the inline array first and then the vector, in strict stack order; popActive
  // relies on this.
  if (nActive_ < kInlineActiveSlots) {
    active_[nActive_] = {r, lower};
  } else {
    activeMore_.push_back({r, lower});
  }
  nActive_++;
}

void Evaluator::popActive() {
  // After the decrement nActive_ is the index of the entry being removed. With one entry beyond
  // the inline slots it equals kInlineActiveSlots, so the vector gives up its last entry; below
  // that the slot is just left for reuse.
  nActive_--;
  if (nActive_ >= kInlineActiveSlots) activeMore_.pop_back();
}

Evaluator Evaluator::child(const Rovel* record) const {
  Evaluator c(record);
  c.depth_ = depth_;
  c.bind_ = bind_;
  c.hasBind_ = hasBind_;
  c.copyActive(*this);
  c.activeMore_ = activeMore_;
  c.now_ = now_;
  c.noClock_ = noClock_;
  // The pointer is shared, so work done in the child uses up the same budget. The child must
  // therefore not outlive the evaluator that owns the counter. Resolvers are not passed on, so the
  // child reads real records.
  c.work_ = work_;
  return c;
}

const Rovel* Evaluator::targetOf(const Rovel* r) const {
  // A bound pair overrides the records' own targets. When r is bind_.a the answer is bind_.b even
  // if that is null; any record outside the pair falls back to its own link.
  if (hasBind_) {
    if (r == bind_.a) return bind_.b;
    if (bind_.symmetric && r == bind_.b) return bind_.a;
  }
  return r ? r->GetTarget().get() : nullptr;
}

const Rovel* Evaluator::rootOf(const Rovel* r) {
  if (!r) return nullptr;
  while (r->GetParent()) r = r->GetParent().get();
  return r;
}

ListBinding Evaluator::owningBinding() const {
  if (!hasBind_) return {};
  ListBinding b;
  // The evaluator holds plain pointers, but a list may be evaluated long after it is gone, so the
  // list gets owning ones. This needs records that are managed by shared_ptr.
  if (bind_.a) b.a = bind_.a->shared_from_this();
  if (bind_.b) b.b = bind_.b->shared_from_this();
  b.symmetric = bind_.symmetric;
  b.present = true;
  return b;
}

Value Evaluator::nowValue() const {
  // Switching the clock off wins over a fixed time. A now_ of 0 means that none was set, so the
  // system clock is read, in whole seconds.
  if (noClock_) return NewUndefinedValue();
  if (now_ != 0) return NewIntValue(now_);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return NewIntValue(static_cast<int64_t>(secs.count()));
}

// ---- Evaluate ----

Value Evaluator::Evaluate(const ast::ExprPtr& e) {
  if (!e) return NewUndefinedValue();
  // The work counter is charged only when the depth test passes. With 1 left the count drops to 0
  // and evaluation goes on; the next step makes it -1 and aborts.
  if (depth_ >= kEvalDepthLimit || --*work_ < 0 || (!scalarLeaf(e->kind()) && StackNearEnd()))
    throw cyclicEvalError();
  ++depth_;
  Value v = evalNode(e);
  --depth_;  // an abort leaves the depth raised; recovery points restore it
  return v;
}

Value Evaluator::evalRecoveringCyclic(const ast::ExprPtr& e) {
  int64_t saved = depth_;
  try {
    return Evaluate(e);
  } catch (const cyclicEvalError&) {
    // Used-up work ends the whole evaluation, not only this element.
    if (workExhausted()) throw;
    // ActiveGuard has already unwound the scope and the active list, but Evaluate leaves depth_
    // raised when it throws. Without this line each failed element would push the following ones
    // closer to the limit.
    depth_ = saved;
    return NewErrorValue();
  }
}

Value Evaluator::evaluateWithoutPartial(const ast::ExprPtr& e) {
  // A destructor puts the flag back, so an abort thrown by Evaluate cannot leave the partial
  // resolver detached.
  struct Restore {
    Evaluator& ev;
    bool saved;
    ~Restore() { ev.partialDetached_ = saved; }
  } restore{*this, partialDetached_};
  partialDetached_ = true;
  return Evaluate(e);
}

Value Evaluator::evalNode(const ast::ExprPtr& e) {
  using ast::As;
  using ast::NodeKind;
  switch (e->kind()) {
    case NodeKind::StringLiteral:
      return NewSharedStringValue(e, As<ast::StringLiteral>(*e).Value);
    case NodeKind::IntegerLiteral:
      return NewIntValue(As<ast::IntegerLiteral>(*e).Value);
    case NodeKind::RealLiteral:
      return NewRealValue(As<ast::RealLiteral>(*e).Value);
    case NodeKind::BooleanLiteral:
      return NewBoolValue(As<ast::BooleanLiteral>(*e).Value);
    case NodeKind::UndefinedLiteral:
      return NewUndefinedValue();
    case NodeKind::ListLiteral:
      return evaluateList(e);
    case NodeKind::RecordLiteral:
      return NewRovelValue(Rovel::NewView(As<ast::RecordLiteral>(*e).Record));
    case NodeKind::ParenExpr:
      return Evaluate(As<ast::ParenExpr>(*e).Inner);
    case NodeKind::AttributeReference:
      return ResolveRefNode(As<ast::AttributeReference>(*e));
    case NodeKind::SelectExpr: {
      const auto& s = As<ast::SelectExpr>(*e);
      Value v = Evaluate(s.Record);
      return ApplySelect(v, s.Attr);
    }
    case NodeKind::SubscriptExpr: {
      const auto& s = As<ast::SubscriptExpr>(*e);
      Value c = Evaluate(s.Container);
      // Returning here means the index is never evaluated for such a container, so an abort inside
      // the index cannot occur either.
      if (c.IsUndefined() || c.IsError()) return c;
      Value i = Evaluate(s.Index);
      return ApplySubscript(c, i);
    }
    case NodeKind::ConditionalExpr:
      return evaluateConditional(As<ast::ConditionalExpr>(*e));
    case NodeKind::ElvisExpr: {
      const auto& x = As<ast::ElvisExpr>(*e);
      Value l = Evaluate(x.Left);
      // Only undefined moves on to the right side; an error on the left is the result.
      if (!l.IsUndefined()) return l;
      return Evaluate(x.Right);
    }
    case NodeKind::UnaryOp: {
      const auto& u = As<ast::UnaryOp>(*e);
      Value v = Evaluate(u.Operand);
      return applyUnaryValue(u.Op, v);
    }
    case NodeKind::BinaryOp: {
      const auto& b = As<ast::BinaryOp>(*e);
      if (b.Op == ast::BinaryOperator::And || b.Op == ast::BinaryOperator::Or) return evaluateSpine(b);
      // The comparison path steps past some of Evaluate's per-node checks, so it needs eight
      // levels to spare. Closer to the limit, both operands go through Evaluate and the abort
      // comes at the usual level.
      if (comparisonKind(b.Op) != 0 && depth_ + 8 < kEvalDepthLimit) return evaluateComparison(b);
      Value l = Evaluate(b.Left);
      Value r = Evaluate(b.Right);
      return applyBinaryValues(b.Op, l, r);
    }
    case NodeKind::FunctionCall:
      return evaluateFunctionCall(As<ast::FunctionCall>(*e));
    default:  // error literals, bare tree records
      return NewErrorValue();
  }
}

Value Evaluator::evaluateList(const ast::ExprPtr& e) {
  // No element is evaluated here. The value records the scope, depth and target binding of this
  // moment, which lazyEvaluator later uses to evaluate the elements as if on the spot.
  const auto& lit = ast::As<ast::ListLiteral>(*e);
  // The element list is shared with the literal node, not copied.
  std::shared_ptr<const std::vector<ast::ExprPtr>> exprs(e, &lit.Elements);
  RovelPtr scope = rovel_ ? rovel_->shared_from_this() : nullptr;
  return Value{ValueType::List, 0,
               internal::MakeListData(std::move(exprs), std::move(scope), depth_, owningBinding())};
}

Value Evaluator::evaluateConditional(const ast::ConditionalExpr& c) {
  Value cond = Evaluate(c.Condition);
  switch (logicalView(cond)) {
    case kStateFalse:
      return Evaluate(c.FalseExpr);
    case kStateTrue:
      return Evaluate(c.TrueExpr);
    case kStateUndefined:
      // Both results are thrown away, but the branches still run: they use up work, and an abort
      // in either one ends the evaluation instead of giving undefined.
      Evaluate(c.TrueExpr);
      Evaluate(c.FalseExpr);
      return NewUndefinedValue();
    default:
      return NewErrorValue();
  }
}

// ---- References ----

Value Evaluator::ResolveRefNode(const ast::AttributeReference& ref) {
  // The cached lowered name avoids building a string for every visit to the node.
  if (const std::string* c = ref.CachedNormalizedName()) return evaluateReference(ref.Name, *c, ref.Scope);
  std::string lower = ast::LowerName(ref.Name);
  return evaluateReference(ref.Name, lower, ref.Scope);
}

namespace {

// Puts an evaluator's depth back on every way out.
class DepthRestore {
 public:
  explicit DepthRestore(int64_t& depth) : depth_(depth), saved_(depth) {}
  DepthRestore(const DepthRestore&) = delete;
  DepthRestore& operator=(const DepthRestore&) = delete;
  ~DepthRestore() { depth_ = saved_; }
  int64_t saved() const { return saved_; }

 private:
  int64_t& depth_;
  const int64_t saved_;
};

}  // namespace

Value Evaluator::EvaluateAt(const ast::ExprPtr& e, int64_t level) {
  DepthRestore restore(depth_);
  // Level 1 leaves the depth as it is and level 3 adds 2, so e meets the limit as if it sat that
  // far down in a larger tree. restore puts the depth back even when Evaluate throws.
  depth_ = restore.saved() + level - 1;
  return Evaluate(e);
}

Value Evaluator::ResolveRefNodeAt(const ast::AttributeReference& ref, int64_t level) {
  DepthRestore restore(depth_);
  depth_ = restore.saved() + level - 1;
  // The reference node's own step, as Evaluate takes it.
  if (depth_ >= kEvalDepthLimit) throw cyclicEvalError();
  // ResolveRefNode does not count a step of its own, so the step is taken here; restore undoes it.
  ++depth_;
  return ResolveRefNode(ref);
}

Value Evaluator::ResolveRef(std::string_view name, ast::AttributeScope scope) {
  // Folding into this stack buffer saves an allocation; if foldIntoScratch gives nothing, a heap
  // string is built instead.
  char buf[128];
  if (auto lower = foldIntoScratch(name, buf)) return evaluateReference(name, *lower, scope);
  std::string lower = ast::LowerName(name);
  return evaluateReference(name, lower, scope);
}

std::pair<Value, bool> Evaluator::ResolveAlias(int64_t alias, std::string_view name) {
  // The flag says whether an alias resolver is installed, not whether the alias has a value.
  if (!alias_) return {NewUndefinedValue(), false};
  return {alias_(alias, name), true};
}

Value Evaluator::evaluateReference(std::string_view name, std::string_view lower,
                                   ast::AttributeScope scope) {
  if (IsLowerCurrentTime(lower)) return evaluateCurrentTime(name, scope);
  return resolveAttributeReference(name, lower, scope);
}

Value Evaluator::resolveAttributeReference(std::string_view name, std::string_view lower,
                                           ast::AttributeScope scope) {
  // The partial resolver may decline by leaving found unset, and the search goes on. The full
  // resolver below has the last word: even its undefined is returned without a look at the
  // records.
  if (partialActive()) {
    PartialAnswer a = partial_(name, scope);
    if (a.found) return a.value;
  }
  if (resolver_) return resolver_(name, scope);
  switch (scope) {
    case ast::ScopeMy:
      // A scoped reference looks in one record only; parents are walked just for unscoped names.
      return evalAttrIn(rovel_, lower);
    case ast::ScopeTarget:
      return rovel_ ? evalAttrIn(targetOf(rovel_), lower) : NewUndefinedValue();
    case ast::ScopeParent:
      return rovel_ ? evalAttrIn(rovel_->GetParent().get(), lower) : NewUndefinedValue();
    case ast::ScopeRoot:
      return evalAttrIn(rootOf(rovel_), lower);
    default:
      break;
  }
  for (const Rovel* r = rovel_; r; r = r->GetParent().get()) {
    // At each record an attribute comes before the scope word, so an attribute called parent hides
    // the word. The words match at any record, so without such an attribute they resolve at the
    // first one, relative to the current scope.
    if (const ast::ExprPtr* slot = internal::LookupNorm(r, lower)) return evalAttrExpr(r, lower, *slot);
    Value v;
    if (resolveBareScopeName(r, lower, &v)) return v;
  }
  // The target side is tried last and belongs to the starting record, not to the parents just
  // walked. Scope words are not looked for there.
  if (rovel_) {
    for (const Rovel* t = targetOf(rovel_); t; t = t->GetParent().get()) {
      if (const ast::ExprPtr* slot = internal::LookupNorm(t, lower)) return evalAttrExpr(t, lower, *slot);
    }
  }
  return NewUndefinedValue();
}

bool Evaluator::resolveBareScopeName(const Rovel* r, std::string_view lower, Value* out) const {
  switch (lower.size()) {
    case 2:
      if (lower != "my") return false;
      break;
    case 4:
      if (lower == "self") break;
      if (lower != "root") return false;
      *out = NewRovelValue(rootOf(r)->shared_from_this());
      return true;
    case 6:
      if (lower != "parent") return false;
      *out = r->GetParent() ? NewRovelValue(r->GetParent()) : NewUndefinedValue();
      return true;
    case 8:
      if (lower != "toplevel") return false;
      *out = NewRovelValue(rootOf(r)->shared_from_this());
      return true;
    default:
      return false;
  }
  *out = NewRovelValue(r->shared_from_this());  // my, self
  return true;
}

Value Evaluator::evalAttrIn(const Rovel* r, std::string_view lower) {
  if (!r) return NewUndefinedValue();
  if (const ast::ExprPtr* slot = internal::LookupNorm(r, lower)) return evalAttrExpr(r, lower, *slot);
  return NewUndefinedValue();
}

Value Evaluator::evalAttrExpr(const Rovel* r, std::string_view lower, const ast::ExprPtr& expr) {
  // A literal refers to nothing, so it cannot be part of a cycle and needs no marking.
  if (isLiteralExpr(expr.get())) return Evaluate(expr);
  // With a = b and b = a, evaluating a from outside marks b, then a, then meets b while it is
  // still marked and aborts.
  if (isActive(r, lower)) throw cyclicEvalError();
  ActiveGuard guard(*this, r, lower);
  return Evaluate(expr);
}

Value Evaluator::evaluateCurrentTime(std::string_view name, ast::AttributeScope scope) {
  if (partialActive()) {
    PartialAnswer a = partial_(name, scope);
    if (a.found) return a.value;
  }
  if (resolver_) {
    Value v = resolver_(name, scope);
    // An undefined answer falls back to the clock only for unscoped and MY. references; with the
    // other scopes the resolver's undefined stands.
    if (!v.IsUndefined() || (scope != ast::ScopeNone && scope != ast::ScopeMy)) return v;
    return nowValue();
  }
  const Rovel* start;
  switch (scope) {
    case ast::ScopeTarget:
      if (!rovel_) return NewUndefinedValue();
      start = targetOf(rovel_);
      break;
    case ast::ScopeParent:
      if (!rovel_) return NewUndefinedValue();
      start = rovel_->GetParent().get();
      break;
    default:
      if (!rovel_) return nowValue();
      start = rovel_;
      break;
  }
  // A missing target or parent gives undefined, whereas a target that exists but has no
  // CurrentTime still gets the clock at the end.
  if (!start) return NewUndefinedValue();
  for (const Rovel* r = start; r; r = r->GetParent().get()) {
    if (const ast::ExprPtr* slot = r->lookupNorm(kCurrentTime)) return evalAttrExpr(r, kCurrentTime, *slot);
    // Tested after the view's own lookup, so a CurrentTime attribute in the selected record itself
    // still counts.
    if (r->lexicalParent()) break;  // a selection view: its parent is not searched
  }
  return nowValue();
}

// ---- Logical chains ----

Value Evaluator::evaluateSpine(const ast::BinaryOp& root) {
  // The chain of && / || nodes down the left operands (through parentheses), kept in
  // a local buffer while short.
  constexpr size_t kInline = 16;
  const ast::BinaryOp* inlineNodes[kInline];
  std::vector<const ast::BinaryOp*> more;
  size_t n = 0;
  // Walking down in a loop lets a long a && b && c chain cost no recursion per operator. For a &&
  // b || c the list holds || first and && second.
  for (const ast::BinaryOp* cur = &root;;) {
    if (n < kInline) {
      inlineNodes[n] = cur;
    } else {
      // The seventeenth node moves the sixteen inline ones into the vector, which then holds the
      // whole chain.
      if (n == kInline) more.assign(inlineNodes, inlineNodes + kInline);
      more.push_back(cur);
    }
    n++;
    const ast::Expr* left = cur->Left.get();
    while (left && left->kind() == ast::NodeKind::ParenExpr) left = ast::As<ast::ParenExpr>(*left).Inner.get();
    if (!left || left->kind() != ast::NodeKind::BinaryOp) break;
    const auto& lb = ast::As<ast::BinaryOp>(*left);
    if (lb.Op != ast::BinaryOperator::And && lb.Op != ast::BinaryOperator::Or) break;
    cur = &lb;
  }
  const ast::BinaryOp* const* nodes = n <= kInline ? inlineNodes : more.data();

  // The innermost left operand is evaluated first and the loop then works back up to the root,
  // which keeps left-to-right order.
  LogicalState acc = chainOperandState(nodes[n - 1]->Left);
  for (size_t i = n; i-- > 0;) {
    const ast::BinaryOp* node = nodes[i];
    bool isAnd = node->Op == ast::BinaryOperator::And;
    // Only this node's right side is skipped, not the rest. In a && b || c with a false, b is
    // skipped, acc stays false, and the || node then evaluates c.
    if (acc == kStateError || (isAnd && acc == kStateFalse) || (!isAnd && acc == kStateTrue)) {
      if (acc == kStateError) break;  // every node left would skip it too
      continue;
    }
    LogicalState r = chainOperandState(node->Right);
    acc = isAnd ? evaluateAnd(acc, r) : evaluateOr(acc, r);
  }
  return mapState(acc);
}

// ---- Comparison fast path ----

void Evaluator::operandLiteral(const ast::ExprPtr& e, Operand& out) {
  if (!e) {
    // A missing operand is treated as undefined, as Evaluate does with a null expression.
    out.s = {};
    return;
  }
  // This reads the literal straight from the tree and charges no work.
  if (LiteralScalar(e.get(), &out.s)) return;
  if (e->kind() == ast::NodeKind::AttributeReference) {
    const auto& ref = ast::As<ast::AttributeReference>(*e);
    if (const std::string* c = ref.CachedNormalizedName()) {
      refOperand(ref, *c, out);
    } else {
      std::string lower = ast::LowerName(ref.Name);
      refOperand(ref, lower, out);
    }
    return;
  }
  // Other expressions produce a real value, which out keeps alive for as long as its scalar view
  // is needed.
  out.Set(Evaluate(e));
}

void Evaluator::boundOperand(const Rovel* r, std::string_view lower, const ast::ExprPtr& expr, Operand& out) {
  if (LiteralScalar(expr.get(), &out.s)) return;
  // One depth step, as evaluating the reference node would take.
  if (depth_ >= kEvalDepthLimit || --*work_ < 0) throw cyclicEvalError();
  ++depth_;
  // The cycle check and the active mark are applied here as for any attribute. If this throws,
  // depth_ stays raised for the recovery point to restore.
  out.Set(evalAttrExpr(r, lower, expr));
  --depth_;
}

// Resolves a reference as resolveAttributeReference does, but hands back an attribute
// defined by a literal without evaluating it.
void Evaluator::refOperand(const ast::AttributeReference& ref, std::string_view lower, Operand& out) {
  if (IsLowerCurrentTime(lower)) {
    out.Set(evaluateCurrentTime(ref.Name, ref.Scope));
    return;
  }
  if (partialActive()) {
    PartialAnswer a = partial_(ref.Name, ref.Scope);
    if (a.found) {
      out.Set(std::move(a.value));
      return;
    }
  }
  if (resolver_) {
    out.Set(resolver_(ref.Name, ref.Scope));
    return;
  }
  // From here on the lookup order mirrors resolveAttributeReference. A change to one has to be
  // made in the other, or a comparison would see another value than the same reference elsewhere.
  const Rovel* rec;
  switch (ref.Scope) {
    case ast::ScopeMy:
      rec = rovel_;
      break;
    case ast::ScopeTarget:
      rec = rovel_ ? targetOf(rovel_) : nullptr;
      break;
    case ast::ScopeParent:
      rec = rovel_ ? rovel_->GetParent().get() : nullptr;
      break;
    case ast::ScopeRoot:
      rec = rootOf(rovel_);
      break;
    default: {
      for (const Rovel* r = rovel_; r; r = r->GetParent().get()) {
        if (const ast::ExprPtr* slot = internal::LookupNorm(r, lower)) return boundOperand(r, lower, *slot, out);
        Value v;
        if (resolveBareScopeName(r, lower, &v)) return out.Set(std::move(v));
      }
      if (rovel_) {
        for (const Rovel* t = targetOf(rovel_); t; t = t->GetParent().get()) {
          if (const ast::ExprPtr* slot = internal::LookupNorm(t, lower)) return boundOperand(t, lower, *slot, out);
        }
      }
      out.s = {};  // undefined
      return;
    }
  }
  if (rec) {
    if (const ast::ExprPtr* slot = internal::LookupNorm(rec, lower)) return boundOperand(rec, lower, *slot, out);
  }
  out.s = {};  // undefined
}

// The operand read in place when it needs no evaluation at all: a literal, or an
// unscoped or MY. reference (not to CurrentTime) to an attribute of the current
// record defined by a literal or a negative number. The caller has checked that no
// resolver is installed; false leaves the decision to the general path, which finds
// the same thing.
[[gnu::always_inline]] inline bool Evaluator::quickOperand(const ast::Expr* e, ScalarOperand* s) const {
  if (!e) return false;
  ast::NodeKind kind = e->kind();
  if (kind != ast::NodeKind::AttributeReference) {
    // A negative number such as -5 is an operator applied to a literal, so it needs its own test
    // to be read in place.
    return LiteralScalar(e, s) || internal::NegatedNumberLiteral(e, s);
  }
  const auto& ref = ast::As<ast::AttributeReference>(*e);
  if (ref.Scope != ast::ScopeNone && ref.Scope != ast::ScopeMy) return false;
  const std::string* lower = ref.CachedNormalizedName();
  // A name without a cached lowered form goes to the general path, so this one never allocates.
  if (!lower || IsLowerCurrentTime(*lower)) return false;
  if (const Rovel::Index* idx = rovel_->index()) {
    // The entry caches the value as a literal: one slot line and one entry line.
    const auto* slot = idx->map.FindSlot(*lower);
    // An absent name is not yet undefined: it may be a scope word or live in a parent or the
    // target, so the general path decides.
    if (!slot || !slot->extra.isLit) return false;
    *s = slot->extra.Scalar();
    return true;
  }
  const ast::ExprPtr* slot = rovel_->lookupNorm(*lower);
  return slot && LiteralScalar(slot->get(), s);
}

LogicalState Evaluator::comparisonState(const ast::BinaryOp& node) {
  // quickOperand reads rovel_ without a null check, and an installed resolver has to be asked
  // first, so these conditions guard both.
  if (rovel_ && !resolver_ && !partialActive()) {
    ScalarOperand ql, qr;
    // Both sides must qualify. If only the left does, the general path starts over, which is
    // harmless because a quick read changes nothing.
    if (quickOperand(node.Left.get(), &ql) && quickOperand(node.Right.get(), &qr)) {
      return compareScalarsState(comparisonKind(node.Op), ql, qr);
    }
  }
  return comparisonStateGeneral(node);
}

LogicalState Evaluator::comparisonStateGeneral(const ast::BinaryOp& node) {
  // These two own any computed values, and the scalars compared below may point into them.
  Operand l, r;
  operandLiteral(node.Left, l);
  operandLiteral(node.Right, r);
  return compareScalarsState(comparisonKind(node.Op), l.s, r.s);
}

// The logical state of Evaluate(e), with a comparison operand of a chain decided
// directly: the same depth check, depth step and fast-path condition as Evaluate and
// evalNode apply.
LogicalState Evaluator::chainOperandState(const ast::ExprPtr& e) {
  const ast::Expr* x = e.get();
  if (x && x->kind() == ast::NodeKind::BinaryOp) {
    const auto& b = ast::As<ast::BinaryOp>(*x);
    // The test comes before this method's own depth step, while evalNode tests after Evaluate has
    // taken one. Hence 9 here and 8 there: from depth d both require d + 9 < kEvalDepthLimit.
    if (comparisonKind(b.Op) != 0 && depth_ + 9 < kEvalDepthLimit) {
      ++depth_;
      LogicalState st = comparisonState(b);
      --depth_;
      return st;
    }
  }
  return logicalView(Evaluate(e));
}

// ---- Operators ----

Value Evaluator::ApplyBinaryOp(ast::BinaryOperator op, const Value& left, const Value& right) {
  return applyBinaryValues(op, left, right);
}

Value Evaluator::ApplyBinaryOp(std::string_view op, const Value& left, const Value& right) {
  return applyBinaryValues(op, left, right);
}

Value Evaluator::ApplyUnaryOp(ast::UnaryOperator op, const Value& v) { return applyUnaryValue(op, v); }

Value Evaluator::ApplyUnaryOp(std::string_view op, const Value& v) { return applyUnaryValue(op, v); }

// The second member tells whether the left side alone settles the result. False with && gives
// {false, true}; true with && gives {undefined, false}, and the caller must evaluate the right
// side.
std::pair<Value, bool> Evaluator::ShortCircuit(ast::BinaryOperator op, const Value& left) {
  if (op != ast::BinaryOperator::And && op != ast::BinaryOperator::Or) return {NewUndefinedValue(), false};
  LogicalState s = logicalView(left);
  if (s == kStateError) return {NewErrorValue(), true};
  if (op == ast::BinaryOperator::And && s == kStateFalse) return {NewBoolValue(false), true};
  if (op == ast::BinaryOperator::Or && s == kStateTrue) return {NewBoolValue(true), true};
  return {NewUndefinedValue(), false};
}

std::pair<Value, bool> Evaluator::ShortCircuit(std::string_view op, const Value& left) {
  ast::BinaryOperator o;
  // Text that names no binary operator counts as undecided, not as an error.
  if (!ast::BinaryOperatorFromText(op, &o)) return {NewUndefinedValue(), false};
  return ShortCircuit(o, left);
}

// ---- Selection and subscripts ----

Value Evaluator::ApplySelect(const Value& v, std::string_view name) {
  if (v.IsUndefined()) return NewUndefinedValue();
  if (v.IsError()) return NewErrorValue();
  // Selecting from a list selects from each element: {[a = 1], [a = 2]}.a gives {1, 2}.
  if (v.IsList()) return projectList(v, name, 0);
  return selectAttr(v, name, 0);
}

Value Evaluator::projectList(const Value& v, std::string_view name, int level) {
  // Only host-built lists nest deeper than evaluation can; they abort as too deep.
  if (level > kEvalDepthLimit || StackNearEnd()) throw cyclicEvalError();
  // An element that aborts ends the whole projection here, whereas ListElements turns it into an
  // error element.
  std::vector<Value> elems = internal::listElementsPropagating(v, *this);
  // Each list inside a list raises the level by one, which is what makes the nesting check above
  // take effect.
  for (Value& e : elems) e = selectAttr(e, name, level + 1);
  return NewListValue(std::move(elems));
}

Value Evaluator::selectAttr(const Value& v, std::string_view name, int level) {
  if (v.IsUndefined()) return NewUndefinedValue();
  if (v.IsList()) return projectList(v, name, level);
  const Rovel* rec = v.rovel();
  if (!rec) return NewErrorValue();
  auto view = rec->selectionView(rovel_ ? rovel_->shared_from_this() : nullptr);
  // The child takes over depth, active attributes and work, so a cycle through a selection is
  // still noticed. It holds just a plain pointer to the view, which view keeps alive until the
  // result is ready.
  Evaluator c = child(view.get());
  char buf[128];
  if (auto lower = foldIntoScratch(name, buf)) return c.evaluateReference(name, *lower, ast::ScopeNone);
  std::string lower = ast::LowerName(name);
  return c.evaluateReference(name, lower, ast::ScopeNone);
}

Value Evaluator::ApplySubscript(const Value& container, const Value& index) {
  if (container.IsUndefined()) return NewUndefinedValue();
  if (container.IsError()) return NewErrorValue();
  // The container was judged first, so an undefined container with an error index gives undefined.
  if (index.IsUndefined()) return NewUndefinedValue();
  if (index.IsError()) return NewErrorValue();
  if (container.IsList()) {
    // Valid positions run from 0 to the length less one: in a list of three, both 3 and -1 give
    // error.
    if (!index.IsInteger() || index.intVal < 0 || index.intVal >= container.ListLen()) return NewErrorValue();
    return internal::listElementAt(container, index.intVal, this);
  }
  if (const Rovel* rec = container.rovel()) {
    if (!index.IsString()) return NewErrorValue();
    // The current depth goes along, because this call makes a new evaluator that would otherwise
    // start counting from zero.
    return rec->evaluateAttr(index.StringView(), noClock_, depth_);
  }
  return NewErrorValue();
}

// ---- Lists ----

Evaluator Evaluator::lazyEvaluator(const ListData& d, const Evaluator* requester) {
  if (!requester) {
    // With nobody asking from inside an evaluation, the depth and binding stored at the list's
    // creation are used. Here and below e keeps plain pointers into d, so d must outlive it.
    Evaluator e(d.scope.get());
    e.depth_ = d.depth;
    if (d.bind.present) e.SetTargetBinding({d.bind.a.get(), d.bind.b.get(), d.bind.symmetric});
    return e;
  }
  Evaluator e = requester->child(d.scope.get());
  // Taking the larger depth keeps either side from winning back levels: a list made at depth 40
  // and read at depth 12 is evaluated from 40.
  e.depth_ = std::max(requester->depth_, d.depth);
  // A binding held by the requester wins; the stored one only fills a gap.
  if (!requester->hasBind_ && d.bind.present) {
    e.SetTargetBinding({d.bind.a.get(), d.bind.b.get(), d.bind.symmetric});
  }
  return e;
}

base::Result<std::vector<Value>> Evaluator::ListElements(const Value& v) {
  if (!v.IsList()) return std::unexpected(base::Error::New("value is not a list"));
  return internal::listValueIn(v, this);
}

Value Evaluator::ListElementAt(const Value& v, int64_t i) {
  // The position is checked here because listElementAt indexes without checking.
  if (!v.IsList() || i < 0 || i >= v.ListLen()) return NewErrorValue();
  return internal::listElementAt(v, i, this);
}

namespace internal {

std::vector<Value> listValueIn(const Value& v, Evaluator* ev) {
  const ListData* d = v.listData();
  if (!d) return {};
  if (!d->IsLazy()) return d->vals;
  // A single evaluator serves all elements, so each one must leave its depth as it found it;
  // evalRecoveringCyclic sees to that.
  Evaluator lev = Evaluator::lazyEvaluator(*d, ev);
  std::vector<Value> out;
  out.reserve(d->exprs->size());
  // An element that aborts becomes an error and the rest go on, unless the work budget is used up,
  // which still throws.
  for (const ast::ExprPtr& e : *d->exprs) out.push_back(lev.evalRecoveringCyclic(e));
  return out;
}

std::vector<Value> listElementsPropagating(const Value& v, Evaluator& ev) {
  const ListData* d = v.listData();
  if (!d) return {};
  if (!d->IsLazy()) return d->vals;
  Evaluator lev = Evaluator::lazyEvaluator(*d, &ev);
  std::vector<Value> out;
  out.reserve(d->exprs->size());
  // Unlike listValueIn, this lets the first abort through to the caller.
  for (const ast::ExprPtr& e : *d->exprs) out.push_back(lev.Evaluate(e));
  return out;
}

// Needs a list and a position within it; d is used without a null check. Only the requested
// element of a lazy list is evaluated.
Value listElementAt(const Value& v, int64_t i, Evaluator* ev) {
  const ListData* d = v.listData();
  auto idx = static_cast<size_t>(i);
  if (!d->IsLazy()) return d->vals[idx];
  Evaluator lev = Evaluator::lazyEvaluator(*d, ev);
  return lev.evalRecoveringCyclic((*d->exprs)[idx]);
}

}  // namespace internal

// ---- Capture ----

class CapturePass {
 public:
  CapturePass(Evaluator& ev, int64_t maxWork, int64_t maxBytes) : ev_(ev), maxWork_(maxWork), maxBytes_(maxBytes) {}

  // Returns the value with its lists evaluated, plus its footprint. Once a limit is passed over_
  // stays set, the recursion unwinds with the original value and 0, and Capture discards the
  // result.
  std::pair<Value, int64_t> Run(const Value& v, int level) {
    if (over_) return {v, 0};
    if (v.IsRovel()) {
      int64_t f = v.Footprint();
      // A record is not walked, so its cost is taken from its size: a footprint of 6400 charges
      // 100 units.
      charge(f / 64);
      return {v, f};
    }
    const ListData* d = v.listData();
    if (!d) return {v, v.Footprint()};
    if (d->captured()) return {v, d->footprintOf()};
    // A list reached twice is evaluated and charged once, and both places then share the same
    // captured list.
    if (auto it = done_.find(d); it != done_.end()) return {it->second, it->second.listData()->footprintOf()};
    if (level > kMaxCaptureNesting) {
      over_ = true;
      return {v, 0};
    }
    std::vector<Value> elems;
    if (!d->IsLazy()) {
      charge(static_cast<int64_t>(d->vals.size()));
      elems = d->vals;
    } else {
      charge(static_cast<int64_t>(d->exprs->size()));
      // Checked between the charge and the evaluation, so a list too long for the budget is never
      // evaluated.
      if (over_) return {v, 0};
      elems = internal::listValueIn(v, &ev_);
    }
    int64_t total = 8;
    for (Value& e : elems) {
      auto [captured, f] = Run(e, level + 1);
      e = std::move(captured);
      if (over_) return {v, 0};
      total = satAdd(total, f);
      // Tested after every element, so a result that is too large stops early instead of being
      // built in full.
      if (total > maxBytes_) {
        over_ = true;
        return {v, 0};
      }
    }
    auto nd = std::make_shared<ListData>(std::move(elems));
    // Stored one higher than the total, so a footprint of 8 is kept as 9. The test avoids overflow
    // when satAdd has reached the top of the range, and then nothing is stored.
    if (total < std::numeric_limits<int64_t>::max()) nd->footprint.store(total + 1, std::memory_order_relaxed);
    nd->lazyInside.store(1, std::memory_order_relaxed);
    Value out{ValueType::List, 0, std::shared_ptr<const ListData>(std::move(nd))};
    done_.emplace(d, out);
    return {out, total};
  }

  void charge(int64_t n) {
    // The sum saturates instead of wrapping, so a huge charge cannot turn negative and slip under
    // maxWork_.
    work_ = satAdd(work_, n);
    if (work_ > maxWork_) over_ = true;
  }

  int64_t work() const { return work_; }
  bool over() const { return over_; }

 private:
  Evaluator& ev_;
  int64_t maxWork_;
  int64_t maxBytes_;
  int64_t work_ = 0;
  bool over_ = false;
  absl::flat_hash_map<const ListData*, Value> done_;
};

CaptureResult Evaluator::Capture(const Value& v, int64_t maxWork, int64_t maxBytes) {
  CapturePass pass(*this, maxWork, maxBytes);
  auto [value, footprint] = pass.Run(v, 0);
  // The footprint is compared again because a string or record at the top never reaches the
  // per-element test in Run. The work done is reported on failure as well.
  if (pass.over() || footprint > maxBytes) return {NewErrorValue(), pass.work(), false};
  return {std::move(value), pass.work(), true};
}

}  // namespace rovel
