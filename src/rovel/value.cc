/*
 * Builds, reads, prints and measures values, and controls how list bodies are allocated and freed.
 * A value is a kind, a 64-bit word (truth value, integer, bits of a real or length of a string)
 * and a shared reference to string bytes, a list body or a record. List bodies use blocks from a
 * per-thread pool, and their destructor passes nested references to a per-thread queue, so deep
 * nesting is freed in a loop. Printing and measuring walk nested lists with explicit stacks for
 * the same reason. Footprints and the answer of captured() are cached in atomics inside the shared
 * list body.
 */
#include "rovel/value.h"

#include <bit>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "rovel/internal.h"
#include "rovel/limits.h"
#include "rovel/record.h"

namespace rovel {

namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Set when a thread's queue or pool is destroyed at thread exit: values released later
// in that thread's exit (by other thread-locals) go straight to the heap. Plain bools
// stay readable for the whole exit.
thread_local bool releaserGone = false;
thread_local bool poolGone = false;

// References whose release is postponed, and whether a drain is already running further up this
// thread's stack.
struct Releaser {
  std::vector<std::shared_ptr<const void>> pending;
  bool draining = false;
  // The destructor body runs before `pending` is destroyed, so list bodies that die with the queue
  // already see the flag and do not push into it.
  ~Releaser() { releaserGone = true; }
};
thread_local Releaser releaser;

// A per-thread free list of the blocks that hold a list body and its reference
// count. Blocks are plain heap blocks, so one freed on another thread simply joins
// that thread's list. Under AddressSanitizer every block goes back to the heap, so
// that use after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMaxPooledBlocks = 0;
#else
constexpr size_t kMaxPooledBlocks = 256;
#endif

// Holds blocks of a single size. blockSize is 0 until the first release fixes it for the life of
// the thread.
struct BlockPool {
  std::vector<void*> free;
  size_t blockSize = 0;
  ~BlockPool() {
    poolGone = true;
    for (void* b : free) ::operator delete(b);
  }
};
thread_local BlockPool blockPool;

// Stateless. allocate_shared rebinds it to its own type, which joins the object and the reference
// counts in one block, so T is not ListData when memory is requested; the converting constructor
// makes that rebinding possible.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}

  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (poolGone) return static_cast<T*>(::operator new(bytes));
    BlockPool& pool = blockPool;
    // Before the first release the free list is empty, so early requests go to the heap.
    if (bytes == pool.blockSize && !pool.free.empty()) {
      void* b = pool.free.back();
      pool.free.pop_back();
      return static_cast<T*>(b);
    }
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, size_t n) {
    size_t bytes = n * sizeof(T);
    if (poolGone) {
      ::operator delete(p);
      return;
    }
    BlockPool& pool = blockPool;
    // The first block released sets the pooled size; blocks of another size go back to the heap,
    // as does each block arriving when the list is full.
    if (pool.blockSize == 0) pool.blockSize = bytes;
    if (bytes == pool.blockSize && pool.free.size() < kMaxPooledBlocks) {
      pool.free.push_back(p);
      return;
    }
    ::operator delete(p);
  }

  // Any instance may free what another allocated, since each block comes from operator new in the
  // end.
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }
};

}  // namespace

namespace internal {

std::shared_ptr<const ListData> MakeListData(std::vector<Value> values) {
  return std::allocate_shared<ListData>(PoolAllocator<ListData>(), std::move(values));
}

// The lazy form: the body keeps unevaluated expressions and the scope they belong to, instead of
// values.
std::shared_ptr<const ListData> MakeListData(std::shared_ptr<const std::vector<ast::ExprPtr>> exprs,
                                             RovelPtr scope, int64_t depth, ListBinding bind) {
  return std::allocate_shared<ListData>(PoolAllocator<ListData>(), std::move(exprs), std::move(scope), depth,
                                        std::move(bind));
}

// Leaves `p` empty in each case. A use count of 1 means that dropping the reference would run the
// destructor here, so it is queued; a shared one only lowers the count.
void ReleaseLater(std::shared_ptr<const void>& p) {
  if (!p) return;
  if (p.use_count() == 1 && !releaserGone) {
    releaser.pending.emplace_back(std::move(p));
  } else {
    p.reset();
  }
}

// Only the outermost call loops. For lists nested three deep, the outer destructor queues the
// middle one and drains; releasing the middle one queues the inner one, and its own nested call
// returns at once because `draining` is set. The stack therefore does not grow with the nesting.
void DrainReleases() {
  if (releaserGone || releaser.draining) return;
  releaser.draining = true;
  while (!releaser.pending.empty()) {
    // Moved out and popped before the release, because the release may push to `pending` and
    // reallocate it.
    std::shared_ptr<const void> p = std::move(releaser.pending.back());
    releaser.pending.pop_back();
    p.reset();  // may hand over more references
  }
  releaser.draining = false;
}

}  // namespace internal

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b gives the
  // direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxI64 : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    // Operands of different sign overflow downwards, others upwards; a zero operand cannot get
    // here.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : kMaxI64;
  }
  return r;
}

// ---- Constructors ----

Value NewUndefinedValue() { return Value{}; }
Value NewErrorValue() { return Value{ValueType::Error, 0, nullptr}; }
Value NewBoolValue(bool b) { return Value{ValueType::Boolean, b ? 1 : 0, nullptr}; }
Value NewIntValue(int64_t i) { return Value{ValueType::Integer, i, nullptr}; }
// The bits are stored unchanged, so -0.0 and NaN survive; AsReal reverses the cast.
Value NewRealValue(double f) { return Value{ValueType::Real, std::bit_cast<int64_t>(f), nullptr}; }

// The reference points at the bytes but owns the whole std::string, and the length goes into the
// integer word. An empty string needs no allocation and has a null reference.
Value NewStringValue(std::string s) {
  if (s.empty()) return Value{ValueType::String, 0, nullptr};
  auto owner = std::make_shared<const std::string>(std::move(s));
  const char* data = owner->data();
  auto len = static_cast<int64_t>(owner->size());
  return Value{ValueType::String, len, std::shared_ptr<const void>(std::move(owner), data)};
}

Value NewStringValue(std::string_view s) { return NewStringValue(std::string(s)); }
Value NewStringValue(const char* s) { return NewStringValue(std::string(s)); }

// Copies nothing: `bytes` must lie in memory that `owner` keeps alive, and must not change while
// the value exists.
Value NewSharedStringValue(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return Value{ValueType::String, 0, nullptr};
  return Value{ValueType::String, static_cast<int64_t>(bytes.size()),
               std::shared_ptr<const void>(std::move(owner), bytes.data())};
}

Value NewListValue(std::vector<Value> elements) {
  return Value{ValueType::List, 0, internal::MakeListData(std::move(elements))};
}

Value NewRovelValue(RovelPtr record) { return Value{ValueType::Rovel, 0, std::move(record)}; }

// ---- Accessors ----

double Value::AsReal() const { return std::bit_cast<double>(intVal); }

RovelPtr Value::rovelPtr() const {
  if (!IsRovel() || !ref) return nullptr;
  // Shares ownership with `ref` while giving the untyped pointer its record type back.
  return RovelPtr(ref, static_cast<const Rovel*>(ref.get()));
}

base::Result<bool> Value::BoolValue() const {
  if (!IsBool()) return std::unexpected(base::Error::New("value is not a boolean"));
  return intVal != 0;
}

base::Result<int64_t> Value::IntValue() const {
  if (!IsInteger()) return std::unexpected(base::Error::New("value is not an integer"));
  return intVal;
}

base::Result<double> Value::RealValue() const {
  if (!IsReal()) return std::unexpected(base::Error::New("value is not a real"));
  return AsReal();
}

base::Result<double> Value::NumberValue() const {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (IsInteger()) return static_cast<double>(intVal);
  if (IsReal()) return AsReal();
  return std::unexpected(base::Error::New("value is not a number"));
}

base::Result<std::string_view> Value::StringValue() const {
  if (!IsString()) return std::unexpected(base::Error::New("value is not a string"));
  return StringView();
}

base::Result<std::vector<Value>> Value::ListValue() const {
  if (!IsList()) return std::unexpected(base::Error::New("value is not a list"));
  return internal::listValueIn(*this, nullptr);
}

base::Result<RovelPtr> Value::RovelValue() const {
  if (!IsRovel()) return std::unexpected(base::Error::New("value is not a Rovel"));
  // A record value without a record succeeds with a null pointer, so callers must check the
  // pointer as well as the result.
  return rovelPtr();
}

int64_t Value::ListLen() const {
  const ListData* d = listData();
  return d ? d->Len() : 0;
}

// ---- Display text ----

namespace {

void AppendScalar(std::string& out, const Value& v) {
  switch (v.valueType) {
    case ValueType::Undefined:
      out.append("undefined");
      return;
    case ValueType::Error:
      out.append("error");
      return;
    case ValueType::Boolean:
      out.append(v.intVal != 0 ? "true" : "false");
      return;
    case ValueType::Integer: {
      // The longest int64_t text, -9223372036854775808, has 20 characters, so the conversion
      // cannot run out of room.
      char tmp[24];
      auto res = std::to_chars(tmp, tmp + sizeof tmp, v.intVal);
      out.append(tmp, static_cast<size_t>(res.ptr - tmp));
      return;
    }
    case ValueType::Real:
      ast::AppendRealG(out, v.AsReal());
      return;
    case ValueType::String:
      base::AppendQuote(out, v.StringView());
      return;
    case ValueType::Rovel:
      if (const Rovel* r = v.rovel()) {
        // String leaves private attributes out, so they do not show up in display text.
        out.append(r->String());
      } else {
        out.append("[]");
      }
      return;
    // Lists would end here too; AppendString handles them before calling this.
    default:
      out.append("unknown");
      return;
  }
}

}  // namespace

// Elements are separated by blanks: a list of 1 and a list of 2 and 3 gives [1 [2 3]].
void Value::AppendString(std::string& out) const {
  if (!IsList()) {
    AppendScalar(out, *this);
    return;
  }
  // Nested lists are printed with an explicit stack: their depth is not bounded by
  // anything but memory when lists are built by the host. A list that holds itself
  // more than once ({ f, f } in f) has a text exponential in its depth, so the text
  // is cut once it passes the bound.
  struct Frame {
    std::vector<Value> elems;
    size_t next = 0;
  };
  // `out` may already hold text from the caller, so the bound counts from here.
  const size_t start = out.size();
  const size_t bound = ListTextBound();
  std::vector<Frame> stack;
  out.push_back('[');
  stack.push_back({internal::listValueIn(*this, nullptr), 0});
  while (!stack.empty()) {
    // Checked once per step, so one element may overshoot before the cut. A cut text has exactly
    // `bound` bytes plus "...", and its open brackets stay unclosed.
    if (out.size() - start > bound) {
      out.resize(start + bound);
      out.append("...");
      return;
    }
    Frame& f = stack.back();
    if (f.next == f.elems.size()) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(' ');
    const Value& e = f.elems[f.next++];
    if (e.IsList()) {
      out.push_back('[');
      std::vector<Value> inner = internal::listValueIn(e, nullptr);
      stack.push_back({std::move(inner), 0});  // `f` is not used after this
    } else {
      AppendScalar(out, e);
    }
  }
}

size_t Value::ListTextBound() {
  // A value that evaluation builds holds at most MaxValueBytes of footprint, and no
  // element's text is more than four bytes for each byte of its footprint.
  const auto limit = static_cast<uint64_t>(MaxValueBytes());
  // Clamped before multiplying, so that a huge limit cannot wrap around to a small bound.
  return limit > SIZE_MAX / 4 ? SIZE_MAX / 4 : static_cast<size_t>(limit * 4);
}

std::string Value::String() const {
  std::string out;
  AppendString(out);
  return out;
}

// ---- Footprint ----

int64_t Value::Footprint() const {
  // Each value costs 8, and a string adds its length: "abc" costs 11.
  switch (valueType) {
    case ValueType::String:
      return satAdd(intVal, 8);
    case ValueType::List:
      return listData()->footprintOf();
    case ValueType::Rovel:
      if (const Rovel* r = rovel()) {
        // Private attributes count as well. The text is written anew on each call, so measuring a
        // large record is not cheap: [a = 1] has 7 characters and costs 15.
        return satAdd(static_cast<int64_t>(r->StringWithPrivate().size()), 8);
      }
      return 8;
    default:
      return 8;
  }
}

namespace {

// The cache holds the footprint plus one, which leaves 0 to mean not yet known; -1 reports that to
// the caller.
int64_t CachedFootprint(const ListData& d) {
  int64_t c = d.footprint.load(std::memory_order_acquire);
  return c != 0 ? c - 1 : -1;
}

void StoreFootprint(const ListData& d, int64_t f) {
  // A saturated footprint has no room for the added one, so it is not cached and is computed again
  // each time.
  if (f < kMaxI64) d.footprint.store(f + 1, std::memory_order_release);
}

}  // namespace

int64_t ListData::footprintOf() const {
  if (int64_t c = CachedFootprint(*this); c >= 0) return c;
  if (IsLazy()) {
    // A lazy list counts 8 per expression plus 8, whatever the expressions yield: three elements
    // cost 32.
    int64_t f = satAdd(satMul(8, static_cast<int64_t>(exprs->size())), 8);
    StoreFootprint(*this, f);
    return f;
  }
  // Post-order walk over nested materialized lists without recursion.
  struct Frame {
    const ListData* d;
    size_t next;
    int64_t total;
  };
  std::vector<Frame> stack;
  // Each total starts with 8 for the list itself, so a list of 1 and "ab" costs 8 + 8 + 10 = 26.
  stack.push_back({this, 0, 8});
  int64_t result = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.d->vals.size()) {
      // Cached as soon as a list is finished, so when the same list appears again in its parent,
      // it is looked up and not walked again.
      StoreFootprint(*f.d, f.total);
      result = f.total;
      stack.pop_back();
      if (!stack.empty()) stack.back().total = satAdd(stack.back().total, result);
      continue;
    }
    const Value& e = f.d->vals[f.next++];
    if (const ListData* inner = e.listData()) {
      if (int64_t c = CachedFootprint(*inner); c >= 0) {
        f.total = satAdd(f.total, c);
      } else if (inner->IsLazy()) {
        f.total = satAdd(f.total, inner->footprintOf());
      } else {
        stack.push_back({inner, 0, 8});  // `f` is not used after this
      }
    } else {
      f.total = satAdd(f.total, e.Footprint());
    }
  }
  return result;
}

// True when neither this list nor any list nested in it is lazy. lazyInside is 0 while unknown, 1
// for true and 2 for false. Records among the elements are not looked into.
bool ListData::captured() const {
  auto known = [](const ListData& d) { return d.lazyInside.load(std::memory_order_acquire); };
  if (int32_t k = known(*this); k != 0) return k == 1;
  if (IsLazy()) {
    lazyInside.store(2, std::memory_order_release);
    return false;
  }
  struct Frame {
    const ListData* d;
    size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({this, 0});
  bool answer = true;  // answer of the frame just finished
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool finished = f.next == f.d->vals.size();
    if (!finished) {
      const ListData* inner = f.d->vals[f.next++].listData();
      if (!inner) continue;
      int32_t k = known(*inner);
      if (k == 0 && inner->IsLazy()) k = 2;
      if (k == 0) {
        // `next` has already moved past this child. If the child turns out true, the parent simply
        // goes on with its next element; if false, the loop at the bottom removes the parent as
        // well.
        stack.push_back({inner, 0});
        continue;
      }
      if (k == 1) continue;
      answer = false;
    } else {
      answer = true;
    }
    // The frame's answer is decided: `answer` (false propagates up at once).
    f.d->lazyInside.store(answer ? 1 : 2, std::memory_order_release);
    stack.pop_back();
    // Each list still on the stack contains the one just found false, so all are marked 2. This
    // empties the stack and ends the walk without looking at the remaining elements.
    while (!answer && !stack.empty()) {
      stack.back().d->lazyInside.store(2, std::memory_order_release);
      stack.pop_back();
    }
  }
  return answer;
}

ListData::~ListData() {
  for (Value& v : vals) {
    // Only lists and records can nest further; other elements are released with the vector.
    if (v.IsList() || v.IsRovel()) internal::ReleaseLater(v.ref);
  }
  // Runs the queue unless a drain is already under way, in which case that outer loop picks up
  // what was just queued.
  internal::DrainReleases();
}

}  // namespace rovel
