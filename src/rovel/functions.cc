/*
 * Turns a function name written in an expression into a call: built-in functions first, then
 * functions registered at run time. An evaluated call lowers its name, finds the entry, checks the
 * argument count, and then either hands the unevaluated call to a special form or evaluates the
 * arguments and applies the function. Registered functions live in one process-wide registry;
 * registrations take a lock, while lookups read a table that each thread caches and refreshes when
 * a generation counter moves. The special forms at the end evaluate their own arguments, because
 * they skip some, read an attribute's definition, or evaluate in another record's scope.
 */
#include "rovel/functions.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "rovel/builtins/builtins.h"
#include "rovel/call_budget.h"
#include "rovel/evaluator.h"
#include "rovel/internal.h"
#include "rovel/operators.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel {

namespace {

// The lower-case form of a called name without allocating for short ASCII names.
class LowerName {
 public:
  // A name of up to 64 bytes is lowered into the inline buffer. The first byte of 0x80 or above
  // abandons that attempt, and the whole name goes through ast::LowerName instead, as do longer
  // names.
  explicit LowerName(std::string_view name) {
    if (name.size() <= sizeof buf_) {
      bool ascii = true;
      for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
          ascii = false;
          break;
        }
        buf_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      if (ascii) {
        view_ = std::string_view(buf_, name.size());
        return;
      }
    }
    heap_ = ast::LowerName(name);
    view_ = heap_;
  }
  // view_ may point into this object's own buf_, so a member-wise copy would keep a view of the
  // source object's buffer.
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buf_[64];
  std::string heap_;
  std::string_view view_;
};

using BuiltinIndex = internal::NameTable<BuiltinFunction>;

// Built once, on first use, and only read afterwards, so lookups need no lock. It stores pointers
// to the elements of BuiltinFunctions(), which therefore have to stay in place for the life of the
// process.
const BuiltinIndex& Builtins() {
  static const BuiltinIndex index = [] {
    BuiltinIndex m;
    m.Reserve(kBuiltinCount);
    for (const BuiltinFunction& f : BuiltinFunctions()) m.Insert(f.name, &f);
    return m;
  }();
  return index;
}

// Names that RegisterFunction refuses with ErrNameReserved, compared in lower case. The list plays
// no part in resolving a call.
constexpr std::array<std::string_view, 5> kScriptBuiltinNames = {"append", "attrs", "concat", "sort", "sqrt"};

// ---- The user-function registry ----

struct udfEntry {
  std::string lower;  // the key
  std::string name;   // as registered
  funcArity arity;
  Func fn;
  uint64_t hash = 0;  // of `lower`
};

// Counts UdfTable objects not yet destroyed. Relaxed order is enough because no other data is
// published through it.
std::atomic<int64_t> versionsAlive{0};

// The registry's name table: open addressing over entry pointers, at most half
// full. A registration fills a free slot of the current table in place, which a
// lookup sees whole or not at all; only a table that would pass half full is
// replaced, by one twice the size, so n registrations copy O(n) slots in all.
class UdfTable {
 public:
  // The capacity must be a power of two, since `hash & mask_` stands in for a modulo: 16 gives
  // mask 15 and slots 0 to 15. Growth by doubling keeps this true.
  explicit UdfTable(size_t capacity)
      : mask_(capacity - 1), slots_(std::make_unique<std::atomic<const udfEntry*>[]>(capacity)) {
    for (size_t i = 0; i < capacity; i++) slots_[i].store(nullptr, std::memory_order_relaxed);
    versionsAlive.fetch_add(1, std::memory_order_relaxed);
  }
  UdfTable(const UdfTable&) = delete;
  UdfTable& operator=(const UdfTable&) = delete;
  ~UdfTable() { versionsAlive.fetch_sub(1, std::memory_order_relaxed); }

  // Probes linearly from the hash's home slot and stops at the first free one, which is valid
  // because entries are never removed. The hash is compared first, so the strings are compared
  // only on a full hash match.
  const udfEntry* Find(std::string_view lower) const {
    const uint64_t h = internal::NameHash(lower);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const udfEntry* e = slots_[i].load(std::memory_order_acquire);
      if (!e) return nullptr;  // a free slot always exists
      if (e->hash == h && e->lower == lower) return e;
    }
  }

  // Keeps the table at most half full after the insert. With capacity 16 and 7 entries, 8 * 2 = 16
  // fits; with 8 entries, 9 * 2 = 18 does not, so the ninth registration builds a table of 32.
  bool HasRoomForOneMore() const { return (size_ + 1) * 2 <= mask_ + 1; }
  size_t Capacity() const { return mask_ + 1; }

  // Under the registry's lock, with room for one more, `e` not present.
  void Insert(const udfEntry* e) {
    size_t i = e->hash & mask_;
    while (slots_[i].load(std::memory_order_relaxed)) i = (i + 1) & mask_;
    // The release store pairs with the acquire load in Find: a reader that sees the pointer also
    // sees the finished entry behind it. The entry must be complete, hash included, before this
    // point.
    slots_[i].store(e, std::memory_order_release);
    size_++;
  }

 private:
  const size_t mask_;
  std::unique_ptr<std::atomic<const udfEntry*>[]> slots_;
  size_t size_ = 0;  // read and written under the registry's lock only
};

struct Registry {
  // Readers load `current` once per call and look a name up in it without a lock;
  // a replaced table goes when its last reader lets it go. Entries are kept for the
  // life of the process: callers keep the entry a lookup returned.
  std::atomic<std::shared_ptr<UdfTable>> current;
  std::mutex mu;  // guards `entries`, the current table's inserts; serializes registrations
  std::vector<std::unique_ptr<const udfEntry>> entries;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Bumped after every replacement of the current table.
std::atomic<uint64_t> tableGeneration{0};

const udfEntry* lookupUDF(std::string_view lowerName) {
  // Every call of a user function, from every query task at once, looks its
  // name up: an atomic load of the shared table would make them all write one
  // reference count. Each thread keeps the table it last loaded and reloads
  // only when the generation has moved on.
  struct cached {
    uint64_t generation = ~uint64_t{0};
    std::shared_ptr<const UdfTable> table;
  };
  thread_local cached c;
  // The generation is read before the table. If a replacement lands between the two loads, the
  // thread holds a newer table under an older number and merely reloads at its next lookup.
  // Inserts in place need no bump, because the cached pointer refers to the same slots.
  const uint64_t g = tableGeneration.load(std::memory_order_acquire);
  if (g != c.generation) {
    c.table = TheRegistry().current.load(std::memory_order_acquire);
    c.generation = g;
  }
  // No function has been registered yet. The first registration creates a table and bumps the
  // generation, so this cached null does not last.
  if (!c.table) return nullptr;
  return c.table->Find(lowerName);
}

// Whatever a user function throws becomes the error value, except the two exceptions passed on,
// which concern the evaluation around the call rather than this one result.
Value callUDF(const udfEntry& e, std::span<const Value> args) {
  try {
    return e.fn(args);
  } catch (const cyclicEvalError&) {
    throw;
  } catch (const UserFunctionLimit&) {
    // The query's budget is spent: the query ends, not just this call.
    throw;
  } catch (...) {
    return NewErrorValue();
  }
}

// Accepts ASCII letters, digits and underscores, with no leading digit: "f2" passes, while "2f",
// "a.b" and the empty name do not.
bool validUDFName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Evaluated call arguments, inline for the usual few.
class ArgValues {
 public:
  // Evaluates the arguments from left to right without stopping at an undefined or error value. Up
  // to six stay in the inline array; a seventh moves them all to the heap vector, reserved in
  // advance.
  ArgValues(Evaluator& ev, const std::vector<ast::ExprPtr>& args, size_t count) {
    if (count > kInline) heap_.reserve(count);
    for (size_t i = 0; i < count; i++) {
      Value v = ev.Evaluate(args[i]);
      if (count > kInline) {
        heap_.push_back(std::move(v));
      } else {
        inline_[i] = std::move(v);
      }
    }
    // The span points into this object's own storage, so the object has to outlive the call that
    // receives the span.
    span_ = count > kInline ? std::span<const Value>(heap_) : std::span<const Value>(inline_.data(), count);
  }
  std::span<const Value> span() const { return span_; }

 private:
  static constexpr size_t kInline = 6;
  std::array<Value, kInline> inline_;
  std::vector<Value> heap_;
  std::span<const Value> span_;
};

}  // namespace

// Expects a name already in lower case; null means that no built-in has it.
const BuiltinFunction* FindBuiltin(std::string_view lowerName) { return Builtins().Find(lowerName); }

// ---- Call path ----

Value Evaluator::evaluateFunctionCall(const ast::FunctionCall& call) {
  // The built-in table is asked first, and a name found there never falls through to the registry,
  // even when the argument count is wrong.
  LowerName lower(call.Name);
  const int64_t n = static_cast<int64_t>(call.Args.size());
  const BuiltinFunction* b = FindBuiltin(lower.view());
  if (!b) {
    const udfEntry* u = lookupUDF(lower.view());
    // The count is checked before any argument is evaluated, so a call with a wrong count costs no
    // evaluation and runs no nested function.
    if (!u || !u->arity.accepts(n)) return NewErrorValue();
    ArgValues args(*this, call.Args, call.Args.size());
    return callUDF(*u, args.span());
  }
  if (!b->arity.accepts(n)) return NewErrorValue();
  // `special` wins over `apply` when a built-in has both. strcat relies on this: its special form
  // evaluates the arguments and then reaches `apply` through applyBuiltin.
  if (b->special) return b->special(*this, call);
  if (!b->apply) return NewErrorValue();
  ArgValues args(*this, call.Args, call.Args.size());
  return b->apply(*this, args.span());
}

// For arguments that are already values. A built-in that has only a special form gives the error
// value here, since there is no call node to pass to it.
Value applyBuiltin(Evaluator& ev, std::string_view lowerName, std::span<const Value> args) {
  const BuiltinFunction* b = FindBuiltin(lowerName);
  if (!b || !b->apply) return NewErrorValue();
  if (!b->arity.accepts(static_cast<int64_t>(args.size()))) return NewErrorValue();
  return b->apply(ev, args);
}

// An unknown name also ends in applyBuiltin, which finds nothing and returns the error value.
Value ApplyFunction(Evaluator& ev, std::string_view name, std::span<const Value> args) {
  LowerName lower(name);
  if (!FindBuiltin(lower.view())) {
    if (const udfEntry* u = lookupUDF(lower.view())) return callUDF(*u, args);
  }
  return applyBuiltin(ev, lower.view(), args);
}

// A built-in answers by its own flag, a registered function counts as strict, and both must accept
// `argc`. An unknown name is not strict.
bool StrictFunction(std::string_view name, int64_t argc) {
  LowerName lower(name);
  if (const BuiltinFunction* b = FindBuiltin(lower.view())) return b->strict && b->arity.accepts(argc);
  if (const udfEntry* u = lookupUDF(lower.view())) return u->arity.accepts(argc);
  return false;
}

bool BuiltinFunctionName(std::string_view name) {
  LowerName lower(name);
  return FindBuiltin(lower.view()) != nullptr;
}

bool KnownFunctionName(std::string_view name) {
  LowerName lower(name);
  return FindBuiltin(lower.view()) != nullptr || lookupUDF(lower.view()) != nullptr;
}

bool ReadsWholeAd(std::string_view name) {
  LowerName lower(name);
  return lower.view() == "eval" || lower.view() == "textmatchall";
}

base::Status RegisterFunction(std::string_view name, int64_t min, int64_t max, Func fn) {
  std::string q = base::Quote(name);
  if (!fn) {
    return std::unexpected(
        base::Error::Wrap(fmt::format("RegisterFunction({}): nil function", q), ErrInvalidFunctionRegistration));
  }
  if (!validUDFName(name)) {
    return std::unexpected(base::Error::Wrap(
        fmt::format("RegisterFunction({}): not a name an expression can call", q), ErrInvalidFunctionRegistration));
  }
  // A negative `max` passes whatever `min` is: 2..-1 is accepted here, 2..1 is refused.
  if (min < 0 || (max >= 0 && max < min)) {
    return std::unexpected(base::Error::Wrap(fmt::format("RegisterFunction({}): bad arity {}..{}", q, min, max),
                                             ErrInvalidFunctionRegistration));
  }
  std::string lower = ast::LowerName(name);
  if (FindBuiltin(lower)) {
    return std::unexpected(base::Error::Wrap(fmt::format("RegisterFunction({})", q), ErrNameIsBuiltin));
  }
  for (std::string_view s : kScriptBuiltinNames) {
    if (s == lower) {
      return std::unexpected(base::Error::Wrap(fmt::format("RegisterFunction({})", q), ErrNameReserved));
    }
  }
  Registry& reg = TheRegistry();
  // Held from the duplicate check to the insert, so two threads registering the same name cannot
  // both find it absent.
  std::lock_guard lock(reg.mu);
  std::shared_ptr<UdfTable> table = reg.current.load(std::memory_order_acquire);
  if (table) {
    if (const udfEntry* found = table->Find(lower)) {
      return std::unexpected(base::Error::Wrap(
          fmt::format("RegisterFunction({}): registered as {}", q, base::Quote(found->name)),
          ErrFunctionAlreadyRegistered));
    }
  }
  auto entry = std::make_unique<udfEntry>(udfEntry{lower, std::string(name), {min, max}, std::move(fn), 0});
  // Hashed from the stored lower-case key with the same function Find uses; a different input
  // would make the entry unreachable.
  entry->hash = internal::NameHash(entry->lower);
  const udfEntry* added = entry.get();
  // Added before the table is touched, because the rebuild below walks `entries` and has to
  // include the new one. The vector may reallocate, but the entries sit behind unique_ptr and keep
  // their addresses.
  reg.entries.push_back(std::move(entry));
  if (!table || !table->HasRoomForOneMore()) {
    auto bigger = std::make_shared<UdfTable>(table ? table->Capacity() * 2 : 16);
    for (const auto& e : reg.entries) bigger->Insert(e.get());
    // The table is stored before the generation is bumped. In the other order a thread could
    // record the new generation with the old table and miss the new name until the next
    // replacement.
    reg.current.store(std::move(bigger), std::memory_order_release);
    tableGeneration.fetch_add(1, std::memory_order_release);
  } else {
    table->Insert(added);
  }
  return {};
}

// Can exceed one after growth: a thread keeps its replaced table alive until its next lookup
// notices the new generation, or until the thread ends.
int64_t RegistryVersionsAlive() { return versionsAlive.load(std::memory_order_relaxed); }

// ---- Special forms ----

namespace {

// Returns null when the evaluator has no scope or the requested relative does not exist, so
// callers check the result before using it.
const Rovel* RecordForScope(Evaluator& ev, ast::AttributeScope scope) {
  const Rovel* cur = ev.scope();
  switch (scope) {
    case ast::ScopeTarget:
      return cur ? ev.targetOf(cur) : nullptr;
    case ast::ScopeParent:
      return cur ? cur->GetParent().get() : nullptr;
    case ast::ScopeRoot:
      return Evaluator::rootOf(cur);
    default:
      return cur;
  }
}

std::string LowerOfRef(const ast::AttributeReference& ref) {
  if (const std::string* c = ref.CachedNormalizedName()) return *c;
  return ast::LowerName(ref.Name);
}

// The truth of a count: boolean true, a non-zero integer, a non-zero real (NaN too).
bool boolEquiv(const Value& v) {
  if (v.IsBool()) return v.intVal != 0;
  if (v.IsInteger()) return v.intVal != 0;
  if (v.IsReal()) return v.AsReal() != 0 || std::isnan(v.AsReal());
  return false;
}

// Shared body of the counting and the listing form: evaluates the first argument once per list
// element, in that element's scope.
Value evaluateEvalInEach(Evaluator& ev, const ast::FunctionCall& call, bool counting) {
  if (call.Args.size() != 2) return NewErrorValue();
  const ast::ExprPtr* expr = &call.Args[0];
  const ast::Expr* inner = expr->get();
  while (inner && inner->kind() == ast::NodeKind::ParenExpr) inner = ast::As<ast::ParenExpr>(*inner).Inner.get();
  // A plain attribute reference, parenthesized or not, is replaced by its definition. With `req =
  // x > 1` in the current record, passing `req` evaluates `x > 1` against each element, so `x` is
  // the element's. If the attribute is not found, the reference itself is evaluated in each
  // element.
  if (inner && inner->kind() == ast::NodeKind::AttributeReference) {
    const auto& ref = ast::As<ast::AttributeReference>(*inner);
    const Rovel* rec = ref.Scope == ast::ScopeTarget ? RecordForScope(ev, ast::ScopeTarget) : ev.scope();
    if (rec) {
      if (const ast::ExprPtr* slot = rec->lookupNorm(LowerOfRef(ref))) expr = slot;
    }
  }
  Value list = ev.Evaluate(call.Args[1]);
  // An undefined list counts as zero matches but stays undefined in the listing form; any other
  // non-list is an error in both.
  if (list.IsUndefined()) return counting ? NewIntValue(0) : NewUndefinedValue();
  if (!list.IsList()) return NewErrorValue();
  auto elems = ev.ListElements(list);
  std::vector<Value> results;
  int64_t count = 0;
  for (const Value& e : *elems) {
    Value r;
    if (e.IsRovel()) {
      Evaluator c = ev.child(e.rovel());
      r = c.Evaluate(*expr);
    } else if (e.IsUndefined()) {
      r = NewUndefinedValue();
    } else {
      // An element that is neither a record nor undefined yields an error for its own position
      // only. In the counting form it adds nothing, as boolEquiv is false for it.
      r = NewErrorValue();
    }
    if (counting) {
      count += boolEquiv(r) ? 1 : 0;
    } else {
      results.push_back(std::move(r));
    }
  }
  return counting ? NewIntValue(count) : NewListValue(std::move(results));
}

}  // namespace

// Only the chosen branch is evaluated, so an error or a costly call in the other one has no
// effect. An undefined condition gives undefined, and one without a logical value gives error.
Value evaluateIfThenElse(Evaluator& ev, const ast::FunctionCall& call) {
  if (call.Args.size() != 3) return NewErrorValue();
  Value c = ev.Evaluate(call.Args[0]);
  switch (logicalView(c)) {
    case kStateUndefined:
      return NewUndefinedValue();
    case kStateTrue:
      return ev.Evaluate(call.Args[1]);
    case kStateFalse:
      return ev.Evaluate(call.Args[2]);
    default:
      return NewErrorValue();
  }
}

Value evaluateEval(Evaluator& ev, const ast::FunctionCall& call) {
  if (call.Args.size() != 1) return NewErrorValue();
  Value v = ev.Evaluate(call.Args[0]);
  if (v.IsUndefined() || v.IsError()) return NewErrorValue();
  // The value is wrapped as the single attribute of a record so that the record parser can read
  // it. A string is inserted as source text; other values are unparsed first.
  std::string text = "[__eval_tmp = ";
  if (v.IsString()) {
    text.append(v.StringView());
  } else {
    std::optional<std::string> t = UnparseValue(v);
    if (!t) return NewErrorValue();
    text.append(*t);
  }
  text.push_back(']');
  auto parsed = parser::ParseRovel(text);
  // Exactly one attribute is required. The string "1; b = 2" becomes `[__eval_tmp = 1; b = 2]`,
  // which has two, and gives error.
  if (!parsed || !*parsed || (*parsed)->Attributes.size() != 1) return NewErrorValue();
  return ev.evaluateWithoutPartial((*parsed)->Attributes[0]->Value);
}

// The argument is never evaluated: the result is the text of the attribute's definition, so for `a
// = 1 + 1` it is "(1 + 1)", not 2. The argument must be a bare reference; a parenthesized one is
// an error.
Value evaluateUnparse(Evaluator& ev, const ast::FunctionCall& call) {
  if (call.Args.size() != 1 || !call.Args[0] || call.Args[0]->kind() != ast::NodeKind::AttributeReference) {
    return NewErrorValue();
  }
  const auto& ref = ast::As<ast::AttributeReference>(*call.Args[0]);
  const Rovel* rec = RecordForScope(ev, ref.Scope);
  if (!rec) return NewUndefinedValue();
  const ast::ExprPtr* slot = rec->lookupNorm(LowerOfRef(ref));
  if (!slot) return NewUndefinedValue();
  return NewStringValue((*slot)->String());
}

Value evaluateStrcat(Evaluator& ev, const ast::FunctionCall& call) {
  std::vector<Value> vals;
  vals.reserve(call.Args.size());
  for (const ast::ExprPtr& a : call.Args) {
    vals.push_back(ev.Evaluate(a));
    // Stops at the first undefined or error value, so later arguments are not evaluated. That
    // value stays last in the shortened list, where the built-in's `apply` still sees it.
    if (vals.back().IsUndefined() || vals.back().IsError()) break;
  }
  return applyBuiltin(ev, "strcat", vals);
}

Value evaluateCountMatches(Evaluator& ev, const ast::FunctionCall& call) {
  return evaluateEvalInEach(ev, call, true);
}

Value evaluateEvalInEachContext(Evaluator& ev, const ast::FunctionCall& call) {
  return evaluateEvalInEach(ev, call, false);
}

}  // namespace rovel
