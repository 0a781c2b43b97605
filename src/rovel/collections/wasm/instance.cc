// Instantiation and the interpreter. Bodies run in the form the validator
// decoded them to (Function::code): immediates read once at load, locals as
// word offsets, branches with their target, the height they cut the stack to
// and the words they carry, so blocks cost nothing at run time and a branch
// needs no label stack.
#include "rovel/collections/wasm/instance.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "rovel/collections/wasm/internal.h"

namespace rovel::wasm {

// One guest function in progress; a host function gets no frame. Positions are kept as indices and
// not as pointers, because Reserve may move the value stack while the frame waits.
struct Instance::Frame {
  uint32_t func;    // function index
  // Written into the waiting function's own frame at the moment it calls another, so the value in
  // the top frame has no meaning until then.
  uint32_t ret_pc;  // where the caller goes on
  uint32_t locals;  // index of the first local in the value stack
};

namespace {

using base::Error;
using base::Result;
using base::Status;

// Held in 64 bits so that products don't wrap: the largest memory, 65536 pages, is 2^32 bytes, one
// more than 32 bits can count.
constexpr uint64_t kPage = 65'536;

// ErrTrap goes along as a cause, which lets a caller tell a fault of the guest from running out of
// fuel or being aborted, since those are returned without it.
Error Trap(std::string_view what) { return Error::WithCauses(fmt::format("wasm trap: {}", what), {ErrTrap}); }

// Each stack word has 64 bits. A float lives in the lower half, and whatever is in the upper half
// is ignored.
inline float F32(uint64_t v) { return std::bit_cast<float>(uint32_t(v)); }
inline double F64(uint64_t v) { return std::bit_cast<double>(v); }
// The upper half comes out zero. Which overload runs depends on the argument's type, so the
// arithmetic macros cast their result to float or double before calling it.
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }


// Multiplying by two is exact in float and double for the powers used here, up to 2^64. The bounds
// in InRange rely on that.
template <class F>
constexpr F Pow2(int n) {
  F r = 1;
  while (n-- > 0) r *= 2;
  return r;
}

// Whether an integral float t fits the integer type I.
template <class I, class F>
bool InRange(F t) {
  constexpr int bits = std::numeric_limits<I>::digits;  // 31 for int32_t, 32 for uint32_t
  if constexpr (std::is_signed_v<I>) {
    // The upper bound is a strict comparison with 2^31 or 2^63 because the largest integer may
    // have no exact float: 2147483647 as a float rounds to 2147483648, and a test with <= would
    // let that value through.
    return t >= -Pow2<F>(bits) && t < Pow2<F>(bits);
  } else {
    // Comparing with -1 lets negative zero in, which is what truncating -0.5 gives.
    return t > F(-1) && t < Pow2<F>(bits);
  }
}

template <class I, class F>
Result<I> Trunc(F x) {
  if (std::isnan(x)) return std::unexpected(Trap("invalid conversion to integer"));
  F t = std::trunc(x);
  // The check has to come before the cast, as converting a float that doesn't fit the integer type
  // is undefined in C++.
  if (!InRange<I>(t)) return std::unexpected(Trap("integer overflow"));
  return I(t);
}

// The conversion that doesn't trap: NaN gives 0 and a value out of range gives the nearest end of
// I. For uint32_t, -5.0 gives 0; for int32_t, 1e10 gives 2147483647. Infinities take the same last
// line.
template <class I, class F>
I TruncSat(F x) {
  if (std::isnan(x)) return 0;
  F t = std::trunc(x);
  if (InRange<I>(t)) return I(t);
  return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// A v128 takes two words, while the host passes one word for each value. Init and Call refuse such
// types at that border, which is why Run may treat a count of values as a count of words there.
bool HasV128(const FuncType& t) {
  auto v = [](ValType x) { return x == ValType::V128; };
  return std::any_of(t.params.begin(), t.params.end(), v) || std::any_of(t.results.begin(), t.results.end(), v);
}

}  // namespace

// Defined in this source because Frame, which frames_ holds, is a complete type only here.
Instance::~Instance() = default;

// The index counts imports first, as Call expects it. An export of another kind under this name
// gives nullopt, the same as no export.
std::optional<uint32_t> Instance::ExportedFunc(std::string_view name) const {
  const Export* e = m_->FindExport(name);
  if (!e || e->kind != ExternKind::Func) return std::nullopt;
  return e->index;
}

bool Instance::ExportsMemory(std::string_view name) const {
  const Export* e = m_->FindExport(name);
  return e && e->kind == ExternKind::Memory;
}

// Returns the size before growing, in pages, or nullopt with the memory unchanged. Growing by 0
// just reports the size. The buffer may move, so pointers taken from mem_ earlier have to be
// fetched again, as Run does after memory.grow and after a host call.
std::optional<uint32_t> Instance::GrowMemory(uint32_t pages) {
  if (!has_memory_) return std::nullopt;
  uint64_t old = mem_size_ / kPage;
  // The sum is made in 64 bits, so a request for 0xFFFFFFFF pages is refused and doesn't wrap to a
  // small number.
  if (old + pages > mem_max_) return std::nullopt;
  mem_.resize(size_t((old + pages) * kPage));
  mem_size_ = mem_.size();
  return uint32_t(old);
}

// Copies all of out or nothing. The end is computed in 64 bits, so an address near 2^32 can't wrap
// back into range, and an empty read exactly at the end of memory succeeds.
bool Instance::Read(uint32_t addr, std::span<uint8_t> out) const {
  if (uint64_t(addr) + out.size() > mem_size_) return false;
  // With an empty span or an empty memory the pointers may be null, and memcpy must not be given
  // those even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), mem_.data() + addr, out.size());
  return true;
}

bool Instance::Write(uint32_t addr, std::span<const uint8_t> in) {
  if (uint64_t(addr) + in.size() > mem_size_) return false;
  if (!in.empty()) std::memcpy(mem_.data() + addr, in.data(), in.size());
  return true;
}

// Copies the bytes as they lie in memory. Guest memory is little-endian, so this gives the guest's
// number on a little-endian host. On failure v keeps its old value.
bool Instance::ReadU32(uint32_t addr, uint32_t& v) const {
  return Read(addr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), 4));
}
bool Instance::ReadU64(uint32_t addr, uint64_t& v) const {
  return Read(addr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), 8));
}
bool Instance::WriteU32(uint32_t addr, uint32_t v) {
  return Write(addr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), 4));
}
bool Instance::WriteU64(uint32_t addr, uint64_t v) {
  return Write(addr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), 8));
}

// Gives the value as one stack word. For a v128 that is the lower half, and Init fetches the upper
// one itself.
Result<uint64_t> Instance::EvalConst(const ConstExpr& e) const {
  switch (e.op) {
    case ConstExpr::Op::I32:
      return uint64_t(uint32_t(e.bits));
    case ConstExpr::Op::I64:
    case ConstExpr::Op::V128:
    case ConstExpr::Op::F32:
    case ConstExpr::Op::F64:
      return e.bits;
    case ConstExpr::Op::RefNull:
      return 0;
    case ConstExpr::Op::RefFunc:
      // References are stored as the function index plus one, so that 0 can mean null: function 0
      // becomes 1. call_indirect takes the one off again.
      return uint64_t(e.index) + 1;
    case ConstExpr::Op::GlobalGet:
      // Globals are appended in order with two words each, so the size of globals_ tells which
      // ones have a value. With global 0 set the size is 2, and a read of global 1 fails because 2
      // >= 2.
      if (2 * size_t(e.index) >= globals_.size())
        return std::unexpected(Error::New("wasm: constant reads a global not yet set"));
      return globals_[2 * size_t(e.index)];
  }
  return std::unexpected(Error::New("wasm: bad constant"));
}

// The runtime, module and fuel are put in place before Init, because Init reads the first two and
// a start function draws on the third. If Init fails, the half-built instance is destroyed and the
// caller gets the error alone.
Result<std::unique_ptr<Instance>> Instance::Make(std::shared_ptr<Runtime> rt, std::shared_ptr<const Module> m,
                                                 std::span<const HostImport> host, const base::ContextPtr& ctx,
                                                 uint64_t fuel) {
  std::unique_ptr<Instance> in(new Instance());
  in->rt_ = std::move(rt);
  in->m_ = std::move(m);
  in->fuel_ = fuel;
  VELMAR_TRY(in->Init(host, ctx));
  return in;
}

// Builds the state in the order its parts depend on each other: globals before the segment offsets
// that may read them, tables and memory before the segments copied into them, and the start
// function last, when everything it may touch exists.
Status Instance::Init(std::span<const HostImport> host, const base::ContextPtr& ctx) {
  const Module& m = *m_;
  const RuntimeOptions& o = rt_->options();
  if (rt_->closed()) return std::unexpected(ErrRuntimeClosed);
  for (const Import& im : m.imports) {
    if (im.kind != ExternKind::Func)
      return std::unexpected(Error::New(fmt::format("wasm: import {}.{}: the host offers only functions", im.module, im.name)));
    // The search doesn't stop at the first match, so if the host offers a name twice, the later
    // entry is used.
    const HostImport* h = nullptr;
    for (const HostImport& c : host)
      if (c.module == im.module && c.name == im.name) h = &c;
    if (!h) return std::unexpected(Error::New(fmt::format("wasm: unknown import {}.{}", im.module, im.name)));
    if (!(m.types[im.func_type] == h->type))
      return std::unexpected(Error::New(fmt::format("wasm: import {}.{} has another type than the host's", im.module, im.name)));
    if (HasV128(h->type))
      return std::unexpected(Error::New(fmt::format("wasm: import {}.{} passes a v128, which the host cannot take", im.module, im.name)));
    // Every import has to be a function to get this far, so the position in host_ is also the
    // function's index. Run relies on that.
    host_.push_back(h->fn);
  }
  // Maps each type to the lowest index with an equal type, so that call_indirect can compare two
  // integers in place of two signatures. If types 0 and 2 are equal and 1 differs, the result is
  // 0, 1, 0.
  canon_type_.resize(m.types.size());
  for (size_t i = 0; i < m.types.size(); ++i) {
    canon_type_[i] = uint32_t(i);
    for (size_t j = 0; j < i; ++j)
      if (m.types[j] == m.types[i]) {
        canon_type_[i] = uint32_t(j);
        break;
      }
  }
  for (const Global& g : m.globals) {
    VELMAR_ASSIGN_OR_RETURN(uint64_t v, EvalConst(g.init));
    // Each global gets two words whatever its type, so its place is twice its index. The upper
    // word stays 0 unless the value is a v128 or is copied from another global.
    uint64_t hi = 0;
    if (g.init.op == ConstExpr::Op::V128) hi = g.init.hi;
    // EvalConst has already refused an index whose words aren't there yet, so this read is in
    // range.
    if (g.init.op == ConstExpr::Op::GlobalGet) hi = globals_[2 * size_t(g.init.index) + 1];
    globals_.push_back(v);
    globals_.push_back(hi);
  }
  for (const TableType& t : m.tables) {
    if (t.limits.min > o.max_table_entries)
      return std::unexpected(Error::New(fmt::format("wasm: a table of {} entries, more than the limit of {}", t.limits.min, o.max_table_entries)));
    // Entries start at 0, which is the null reference.
    tables_.emplace_back(t.limits.min, 0);
  }
  if (!m.memories.empty()) {
    const Limits& l = m.memories[0];
    if (l.min > o.max_memory_pages)
      return std::unexpected(Error::New(fmt::format("wasm: a memory of {} pages, more than the limit of {}", l.min, o.max_memory_pages)));
    has_memory_ = true;
    // Without a declared maximum the format's own, 65536 pages, applies; the runtime's limit may
    // lower either. GrowMemory checks against this one value.
    mem_max_ = std::min<uint32_t>(l.max.value_or(65'536), o.max_memory_pages);
    mem_.assign(size_t(uint64_t(l.min) * kPage), 0);
    mem_size_ = mem_.size();
  }
  // All element segments are evaluated before the first is copied to a table. The results stay in
  // elems_ because table.init may still ask for those of passive segments.
  for (const ElemSegment& s : m.elems) {
    std::vector<uint64_t> refs;
    refs.reserve(s.init.size());
    for (const ConstExpr& e : s.init) {
      VELMAR_ASSIGN_OR_RETURN(uint64_t v, EvalConst(e));
      refs.push_back(v);
    }
    elems_.push_back(std::move(refs));
  }
  data_dropped_.assign(m.data.size(), false);
  // Active segments in order; the first that does not fit ends instantiation
  // with what came before it kept, as the standard has it.
  for (size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& s = m.elems[i];
    if (s.mode == SegmentMode::Active) {
      VELMAR_ASSIGN_OR_RETURN(uint64_t off, EvalConst(s.offset));
      std::vector<uint64_t>& t = tables_[s.table];
      // The offset is an unsigned 32-bit number, so i32.const -1 means 4294967295 and fails the
      // bounds check.
      uint64_t at = uint32_t(off);
      if (at + elems_[i].size() > t.size()) return std::unexpected(Trap("out of bounds table access"));
      std::copy(elems_[i].begin(), elems_[i].end(), t.begin() + ptrdiff_t(at));
    }
    // An active segment counts as dropped once it is copied, and a declarative one from the start.
    // Clearing the list makes a later table.init see a segment of length 0.
    if (s.mode != SegmentMode::Passive) elems_[i].clear();
  }
  for (size_t i = 0; i < m.data.size(); ++i) {
    const DataSegment& d = m.data[i];
    if (d.mode != SegmentMode::Active) continue;
    VELMAR_ASSIGN_OR_RETURN(uint64_t off, EvalConst(d.offset));
    uint64_t at = uint32_t(off);
    // An empty segment may lie exactly at the end of memory but not beyond it.
    if (!has_memory_ || at + d.size > mem_size_) return std::unexpected(Trap("out of bounds memory access"));
    auto bytes = m.DataBytes(d);
    if (!bytes.empty()) std::memcpy(mem_.data() + at, bytes.data(), bytes.size());
    // A flag is enough to drop a data segment, as its bytes belong to the module and not to this
    // instance.
    data_dropped_[i] = true;
  }
  if (m.start) {
    // A start function has no parameters or results, so Run copies nothing in or out of this word
    // for a guest function.
    uint64_t none = 0;
    VELMAR_TRY(Run(ctx, *m.start, std::span<uint64_t>(&none, 1), std::nullopt));
  }
  return {};
}

// On entry io holds the parameters and on success the results, one word for each value, so it must
// have room for the larger of the two counts. Everything is checked before the function runs, and
// fuel_ goes on from where the previous call left it.
Status Instance::Call(const base::ContextPtr& ctx, uint32_t func, std::span<uint64_t> io,
                      std::optional<base::Context::Clock::time_point> deadline) {
  if (func >= m_->func_types.size()) return std::unexpected(Error::New(fmt::format("wasm: no function {}", func)));
  const FuncType& t = m_->TypeOfFunc(func);
  if (HasV128(t)) return std::unexpected(Error::New("wasm: a v128 cannot pass between the host and the guest"));
  if (io.size() < std::max(t.params.size(), t.results.size()))
    return std::unexpected(Error::New("wasm: call with too few words for its parameters or results"));
  if (rt_->closed()) return std::unexpected(ErrRuntimeClosed);
  // The value stack and the frames belong to the instance. A host function that called back into
  // the same instance would overwrite those of the call in progress, so that is refused.
  if (running_) return std::unexpected(Error::New("wasm: the instance is already running a call"));
  running_ = true;
  Status st = Run(ctx, func, io, deadline);
  // Cleared before the status is looked at, so that a trap or an abort doesn't leave the instance
  // refusing all later calls.
  running_ = false;
  VELMAR_TRY(st);
  // Guest code may leave anything in the upper half of a 32-bit value. A function that returns its
  // i32 parameter untouched, for example, hands back whatever the caller had above bit 31.
  for (size_t i = 0; i < t.results.size(); ++i)
    if (t.results[i] == ValType::I32 || t.results[i] == ValType::F32) io[i] = uint32_t(io[i]);
  return {};
}

// Makes room for this many words in all, or returns false and changes nothing. When it grows the
// stack the buffer moves, so the caller has to compute vb, fp and sp again.
bool Instance::Reserve(size_t values) {
  const RuntimeOptions& o = rt_->options();
  if (values > vals_cap_) {
    if (values > o.max_stack_values) return false;
    // Doubling keeps the number of copies low in deep recursion, and the runtime's limit caps it.
    // With room for 1000 words a request for 1001 makes room for 2000, if the limit allows it.
    size_t cap = std::min<size_t>(o.max_stack_values, std::max<size_t>(values, vals_cap_ * 2));
    // The new words are not set to zero. Locals are therefore cleared when a function is entered.
    std::unique_ptr<uint64_t[]> n(new uint64_t[cap]);
    // Copies the whole old buffer, since the height in use is known to Run and not here.
    if (vals_cap_) std::memcpy(n.get(), vals_.get(), vals_cap_ * sizeof(uint64_t));
    vals_ = std::move(n);
    vals_cap_ = cap;
  }
  return true;
}

// The dispatch takes the addresses of labels, an extension of GCC and Clang.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
Status Instance::Run(const base::ContextPtr& ctx, uint32_t entry, std::span<uint64_t> io,
                     std::optional<base::Context::Clock::time_point> deadline) {
  const Module& m = *m_;
  // A function index below this is a host import, and the rest index m.functions after subtracting
  // it.
  const uint32_t nimp = m.num_imported_funcs;
  const RuntimeOptions& opts = rt_->options();
  // Asked once, so that a context that can't end costs no more than a test of a local at each
  // check.
  const bool can_end = ctx && ctx->CanEnd();

  // A trap or an abort returns from the middle of the loop and leaves its frames behind, so a new
  // run has to start by removing them.
  frames_.clear();
  uint64_t* vb;  // value stack base
  uint64_t* sp;  // next free word
  uint64_t* fp;  // the frame's first local
  const Function* fn = nullptr;
  const Instr* code = nullptr;
  uint32_t pc = 0;
  // Local copies, which save a load through the instance at each memory access. They go stale when
  // the memory grows, so memory.grow and host calls refresh them.
  uint8_t* mem = mem_.data();
  uint64_t msize = mem_size_;

  uint32_t ticks = 0;
  // Called on each function call and each branch back to a loop, so code that runs on without
  // either isn't interrupted in between.
  auto aborted = [&]() -> std::optional<Error> {
    if (rt_->closed()) return ErrRuntimeClosed;
    if (can_end && ctx->Done()) return Error::WithCauses("wasm: call aborted", {ErrAborted, *ctx->Err()});
    // Reading the clock is the costly part, so it is done on one check in 64. A call may therefore
    // pass its deadline by up to 63 checks before it is seen.
    if (deadline && (++ticks & 63) == 0 && base::Context::Clock::now() >= *deadline)
      return Error::WithCauses("wasm: call aborted", {ErrAborted, base::ErrDeadlineExceeded});
    return std::nullopt;
  };

  // Entry: a host import runs directly; otherwise its parameters are pushed
  // (one word each: Call refuses a v128 at the host's side).
  {
    // A host import as the entry takes no fuel and needs no frame. It reads its parameters from io
    // and writes its results there.
    if (entry < nimp) {
      Status st = host_[entry](ctx, io);
      if (!st) return std::unexpected(Error::Wrap("wasm: host function", st.error()));
      return {};
    }
    const Function& f = m.functions[entry - nimp];
    // The extra word makes the request at least one, so vb points into a real buffer even for a
    // function without locals or operands.
    if (!Reserve(size_t(f.frame_words) + 1)) return std::unexpected(Trap("call stack exhausted"));
    vb = vals_.get();
    std::copy(io.begin(), io.begin() + ptrdiff_t(f.param_words), vb);
    // Locals that aren't parameters start at zero by the standard, while the buffer may hold words
    // from an earlier call.
    std::fill(vb + f.param_words, vb + f.local_words, 0);
    fp = vb;
    sp = vb + f.local_words;
    frames_.push_back({entry, 0, 0});
    fn = &f;
    code = f.code.data();
  }

  // Returns the host address of n bytes at base + off, or null if they don't all lie in memory.
  // Both parts can be near 2^32, so the sum needs 64 bits. It reads mem and msize by reference and
  // so sees them after a refresh.
  auto mem_at = [&](uint32_t base, uint32_t off, uint32_t n) -> uint8_t* {
    uint64_t ea = uint64_t(base) + off;
    if (ea + n > msize) return nullptr;
    return mem + ea;
  };

#define TRAP(msg) return std::unexpected(Trap(msg))
// The right operand b is on top and a lies beneath, so for 7 - 2 the 2 was pushed last. The result
// replaces a, and the cast to uint32_t leaves its upper half zero. NEXT has no semicolon here
// because the place of use supplies it.
#define BIN32(expr)                        \
  {                                        \
    uint32_t b = uint32_t(sp[-1]);         \
    uint32_t a = uint32_t(sp[-2]);         \
    --sp;                                  \
    sp[-1] = uint64_t(uint32_t(expr));     \
  }                                        \
  NEXT
#define BIN64(expr)              \
  {                              \
    uint64_t b = sp[-1];         \
    uint64_t a = sp[-2];         \
    --sp;                        \
    sp[-1] = uint64_t(expr);     \
  }                              \
  NEXT
// The form for a constant right operand, which is in the instruction itself. Only a is on the
// stack, so the height doesn't change.
#define BIN32C(expr)                       \
  {                                        \
    uint32_t b = uint32_t(in.b);           \
    uint32_t a = uint32_t(sp[-1]);         \
    sp[-1] = uint64_t(uint32_t(expr));     \
  }                                        \
  NEXT
#define BIN64C(expr)             \
  {                              \
    uint64_t b = in.b;           \
    uint64_t a = sp[-1];         \
    sp[-1] = uint64_t(expr);     \
  }                              \
  NEXT
#define UN32(expr)                        \
  {                                       \
    uint32_t a = uint32_t(sp[-1]);        \
    sp[-1] = uint64_t(uint32_t(expr));    \
  }                                       \
  NEXT
#define UN64(expr)            \
  {                           \
    uint64_t a = sp[-1];      \
    sp[-1] = uint64_t(expr);  \
  }                           \
  NEXT
// The cast to float rounds the result to single precision and picks the overload of Bits that
// keeps the upper half zero.
#define FBIN32(expr)           \
  {                            \
    float b = F32(sp[-1]);     \
    float a = F32(sp[-2]);     \
    --sp;                      \
    sp[-1] = Bits(float(expr)); \
  }                            \
  NEXT
#define FBIN64(expr)             \
  {                              \
    double b = F64(sp[-1]);      \
    double a = F64(sp[-2]);      \
    --sp;                        \
    sp[-1] = Bits(double(expr)); \
  }                              \
  NEXT
// The C++ comparisons already treat NaN as WebAssembly does: != gives 1 and the others give 0.
#define FCMP32(expr)             \
  {                              \
    float b = F32(sp[-1]);       \
    float a = F32(sp[-2]);       \
    --sp;                        \
    sp[-1] = (expr) ? 1 : 0;     \
  }                              \
  NEXT
#define FCMP64(expr)             \
  {                              \
    double b = F64(sp[-1]);      \
    double a = F64(sp[-2]);      \
    --sp;                        \
    sp[-1] = (expr) ? 1 : 0;     \
  }                              \
  NEXT
#define FUN32(expr)            \
  {                            \
    float a = F32(sp[-1]);     \
    sp[-1] = Bits(float(expr)); \
  }                            \
  NEXT
#define FUN64(expr)             \
  {                             \
    double a = F64(sp[-1]);     \
    sp[-1] = Bits(double(expr)); \
  }                             \
  NEXT
// in.a is the instruction's constant offset and the address is on the stack. The copy works at any
// alignment, as a guest's alignment is a hint and not a promise. conv decides how a narrow value
// is widened.
#define LOAD(T, conv)                                   \
  {                                                     \
    uint32_t off = in.a;                                \
    uint8_t* p = mem_at(uint32_t(sp[-1]), off, sizeof(T)); \
    if (!p) TRAP("out of bounds memory access");        \
    T v;                                                \
    std::memcpy(&v, p, sizeof(T));                      \
    sp[-1] = uint64_t(conv(v));                         \
  }                                                     \
  NEXT
// The value is on top and the address beneath it. Narrowing to T keeps the low bits, and the
// bounds are checked before the copy, so a store that traps writes nothing.
#define STORE(T)                                        \
  {                                                     \
    uint32_t off = in.a;                                \
    T v = T(sp[-1]);                                    \
    uint8_t* p = mem_at(uint32_t(sp[-2]), off, sizeof(T)); \
    if (!p) TRAP("out of bounds memory access");        \
    std::memcpy(p, &v, sizeof(T));                      \
    sp -= 2;                                            \
  }                                                     \
  NEXT
// W is the unsigned type of the same width as I. Going through it gives -1 as an int32_t the word
// 0x00000000FFFFFFFF; a direct cast to 64 bits would fill the upper half with ones.
#define TRUNC(I, F, conv, W)                   \
  {                                            \
    auto r = Trunc<I>(conv(sp[-1]));           \
    if (!r) return std::unexpected(r.error()); \
    sp[-1] = uint64_t(W(*r));                  \
  }                                            \
  NEXT

  auto u32 = [](auto v) { return uint32_t(v); };
  // Widens the sign to 32 bits and leaves the upper half zero: 0x80 becomes 0xFFFFFF80. The
  // versions for 64 bits carry the sign all the way up.
  auto s8_32 = [](int8_t v) { return uint32_t(int32_t(v)); };
  auto s16_32 = [](int16_t v) { return uint32_t(int32_t(v)); };
  auto s8_64 = [](int8_t v) { return uint64_t(int64_t(v)); };
  auto s16_64 = [](int16_t v) { return uint64_t(int64_t(v)); };
  auto s32_64 = [](int32_t v) { return uint64_t(int64_t(v)); };
  auto id = [](auto v) { return v; };

  // A taken branch: the values it carries go down to the label's height.
#define BRANCH()                                                      \
  {                                                                   \
    uint64_t* dst = fp + uint32_t(in.b);                              \
    uint32_t ar = uint32_t(in.b >> 32);                               \
    if (ar && dst != sp - ar) std::memmove(dst, sp - ar, ar * sizeof(uint64_t)); \
    sp = dst + ar;                                                    \
    pc = in.a;                                                        \
  }
// A branch back to a loop takes one unit of fuel and checks for an abort. Together with the same
// steps for loop targets in br_table and for calls in do_call, this bounds code that repeats,
// since repeating needs a loop or a call.
#define BACK_BRANCH()                                 \
  {                                                   \
    BRANCH();                                         \
    if (fuel_ == 0) return std::unexpected(ErrOutOfFuel); \
    --fuel_;                                          \
    if (auto a = aborted()) return std::unexpected(*a); \
  }

  // Calls and returns are written out here rather than in helpers, so that
  // the stack and code pointers stay in registers.
  uint32_t fi = 0;
  // Threaded dispatch: each handler jumps to the next one through this
  // table, which lets the processor predict a loop body's sequence of
  // handlers. Filled once, on the first call.
  static void* const* const kTargets = ({
    static void* t[kOpTableSize];
    for (void*& e : t) e = &&op_invalid;
    t[0x00] = &&op_0;
    t[kOpBr] = &&op_300;
    t[kOpBrLoop] = &&op_301;
    t[kOpBrIf] = &&op_302;
    t[kOpBrIfLoop] = &&op_303;
    t[kOpBrUnless] = &&op_304;
    t[kOpJump] = &&op_305;
    t[kOpBrTable] = &&op_306;
    t[kOpReturn] = &&op_307;
    t[0x10] = &&op_10;
    t[0x11] = &&op_11;
    t[kOpDrop] = &&op_30a;
    t[kOpSelect] = &&op_30b;
    t[kOpConst] = &&op_308;
    t[kOpConst128] = &&op_309;
    t[kOpLocalGet] = &&op_30c;
    t[kOpLocalSet] = &&op_30d;
    t[kOpLocalTee] = &&op_30e;
    t[kOpLocalGet128] = &&op_30f;
    t[kOpLocalSet128] = &&op_310;
    t[kOpLocalTee128] = &&op_311;
    t[kOpGlobalGet] = &&op_312;
    t[kOpGlobalSet] = &&op_313;
    t[kOpGlobalGet128] = &&op_314;
    t[kOpGlobalSet128] = &&op_315;
    t[0x25] = &&op_25;
    t[0x26] = &&op_26;
    t[0x28] = &&op_28;
    t[0x29] = &&op_29;
    t[0x2A] = &&op_2a;
    t[0x2B] = &&op_2b;
    t[0x2C] = &&op_2c;
    t[0x2D] = &&op_2d;
    t[0x2E] = &&op_2e;
    t[0x2F] = &&op_2f;
    t[0x30] = &&op_30;
    t[0x31] = &&op_31;
    t[0x32] = &&op_32;
    t[0x33] = &&op_33;
    t[0x34] = &&op_34;
    t[0x35] = &&op_35;
    t[0x36] = &&op_36;
    t[0x37] = &&op_37;
    t[0x38] = &&op_38;
    t[0x39] = &&op_39;
    t[0x3A] = &&op_3a;
    t[0x3B] = &&op_3b;
    t[0x3C] = &&op_3c;
    t[0x3D] = &&op_3d;
    t[0x3E] = &&op_3e;
    t[0x3F] = &&op_3f;
    t[0x40] = &&op_40;
    t[0x45] = &&op_45;
    t[0x46] = &&op_46;
    t[kOpConstRhs + 0x46] = &&op_446;
    t[0x47] = &&op_47;
    t[kOpConstRhs + 0x47] = &&op_447;
    t[0x48] = &&op_48;
    t[kOpConstRhs + 0x48] = &&op_448;
    t[0x49] = &&op_49;
    t[kOpConstRhs + 0x49] = &&op_449;
    t[0x4A] = &&op_4a;
    t[kOpConstRhs + 0x4A] = &&op_44a;
    t[0x4B] = &&op_4b;
    t[kOpConstRhs + 0x4B] = &&op_44b;
    t[0x4C] = &&op_4c;
    t[kOpConstRhs + 0x4C] = &&op_44c;
    t[0x4D] = &&op_4d;
    t[kOpConstRhs + 0x4D] = &&op_44d;
    t[0x4E] = &&op_4e;
    t[kOpConstRhs + 0x4E] = &&op_44e;
    t[0x4F] = &&op_4f;
    t[kOpConstRhs + 0x4F] = &&op_44f;
    t[0x50] = &&op_50;
    t[0x51] = &&op_51;
    t[kOpConstRhs + 0x51] = &&op_451;
    t[0x52] = &&op_52;
    t[kOpConstRhs + 0x52] = &&op_452;
    t[0x53] = &&op_53;
    t[kOpConstRhs + 0x53] = &&op_453;
    t[0x54] = &&op_54;
    t[kOpConstRhs + 0x54] = &&op_454;
    t[0x55] = &&op_55;
    t[kOpConstRhs + 0x55] = &&op_455;
    t[0x56] = &&op_56;
    t[kOpConstRhs + 0x56] = &&op_456;
    t[0x57] = &&op_57;
    t[kOpConstRhs + 0x57] = &&op_457;
    t[0x58] = &&op_58;
    t[kOpConstRhs + 0x58] = &&op_458;
    t[0x59] = &&op_59;
    t[kOpConstRhs + 0x59] = &&op_459;
    t[0x5A] = &&op_5a;
    t[kOpConstRhs + 0x5A] = &&op_45a;
    t[0x5B] = &&op_5b;
    t[0x5C] = &&op_5c;
    t[0x5D] = &&op_5d;
    t[0x5E] = &&op_5e;
    t[0x5F] = &&op_5f;
    t[0x60] = &&op_60;
    t[0x61] = &&op_61;
    t[0x62] = &&op_62;
    t[0x63] = &&op_63;
    t[0x64] = &&op_64;
    t[0x65] = &&op_65;
    t[0x66] = &&op_66;
    t[0x67] = &&op_67;
    t[0x68] = &&op_68;
    t[0x69] = &&op_69;
    t[0x6A] = &&op_6a;
    t[kOpConstRhs + 0x6A] = &&op_46a;
    t[0x6B] = &&op_6b;
    t[kOpConstRhs + 0x6B] = &&op_46b;
    t[0x6C] = &&op_6c;
    t[kOpConstRhs + 0x6C] = &&op_46c;
    t[0x6D] = &&op_6d;
    t[0x6E] = &&op_6e;
    t[0x6F] = &&op_6f;
    t[0x70] = &&op_70;
    t[0x71] = &&op_71;
    t[kOpConstRhs + 0x71] = &&op_471;
    t[0x72] = &&op_72;
    t[kOpConstRhs + 0x72] = &&op_472;
    t[0x73] = &&op_73;
    t[kOpConstRhs + 0x73] = &&op_473;
    t[0x74] = &&op_74;
    t[kOpConstRhs + 0x74] = &&op_474;
    t[0x75] = &&op_75;
    t[kOpConstRhs + 0x75] = &&op_475;
    t[0x76] = &&op_76;
    t[kOpConstRhs + 0x76] = &&op_476;
    t[0x77] = &&op_77;
    t[kOpConstRhs + 0x77] = &&op_477;
    t[0x78] = &&op_78;
    t[kOpConstRhs + 0x78] = &&op_478;
    t[0x79] = &&op_79;
    t[0x7A] = &&op_7a;
    t[0x7B] = &&op_7b;
    t[0x7C] = &&op_7c;
    t[kOpConstRhs + 0x7C] = &&op_47c;
    t[0x7D] = &&op_7d;
    t[kOpConstRhs + 0x7D] = &&op_47d;
    t[0x7E] = &&op_7e;
    t[kOpConstRhs + 0x7E] = &&op_47e;
    t[0x7F] = &&op_7f;
    t[0x80] = &&op_80;
    t[0x81] = &&op_81;
    t[0x82] = &&op_82;
    t[0x83] = &&op_83;
    t[kOpConstRhs + 0x83] = &&op_483;
    t[0x84] = &&op_84;
    t[kOpConstRhs + 0x84] = &&op_484;
    t[0x85] = &&op_85;
    t[kOpConstRhs + 0x85] = &&op_485;
    t[0x86] = &&op_86;
    t[kOpConstRhs + 0x86] = &&op_486;
    t[0x87] = &&op_87;
    t[kOpConstRhs + 0x87] = &&op_487;
    t[0x88] = &&op_88;
    t[kOpConstRhs + 0x88] = &&op_488;
    t[0x89] = &&op_89;
    t[kOpConstRhs + 0x89] = &&op_489;
    t[0x8A] = &&op_8a;
    t[kOpConstRhs + 0x8A] = &&op_48a;
    t[0x8B] = &&op_8b;
    t[0x8C] = &&op_8c;
    t[0x8D] = &&op_8d;
    t[0x8E] = &&op_8e;
    t[0x8F] = &&op_8f;
    t[0x90] = &&op_90;
    t[0x91] = &&op_91;
    t[0x92] = &&op_92;
    t[0x93] = &&op_93;
    t[0x94] = &&op_94;
    t[0x95] = &&op_95;
    t[0x96] = &&op_96;
    t[0x97] = &&op_97;
    t[0x98] = &&op_98;
    t[0x99] = &&op_99;
    t[0x9A] = &&op_9a;
    t[0x9B] = &&op_9b;
    t[0x9C] = &&op_9c;
    t[0x9D] = &&op_9d;
    t[0x9E] = &&op_9e;
    t[0x9F] = &&op_9f;
    t[0xA0] = &&op_a0;
    t[0xA1] = &&op_a1;
    t[0xA2] = &&op_a2;
    t[0xA3] = &&op_a3;
    t[0xA4] = &&op_a4;
    t[0xA5] = &&op_a5;
    t[0xA6] = &&op_a6;
    t[0xA7] = &&op_a7;
    t[0xA8] = &&op_a8;
    t[0xA9] = &&op_a9;
    t[0xAA] = &&op_aa;
    t[0xAB] = &&op_ab;
    t[0xAC] = &&op_ac;
    t[0xAD] = &&op_ad;
    t[0xAE] = &&op_ae;
    t[0xAF] = &&op_af;
    t[0xB0] = &&op_b0;
    t[0xB1] = &&op_b1;
    t[0xB2] = &&op_b2;
    t[0xB3] = &&op_b3;
    t[0xB4] = &&op_b4;
    t[0xB5] = &&op_b5;
    t[0xB6] = &&op_b6;
    t[0xB7] = &&op_b7;
    t[0xB8] = &&op_b8;
    t[0xB9] = &&op_b9;
    t[0xBA] = &&op_ba;
    t[0xBB] = &&op_bb;
    t[0xBC] = &&op_bc;
    t[0xBD] = &&op_bd;
    t[0xBE] = &&op_be;
    t[0xBF] = &&op_bf;
    t[0xC0] = &&op_c0;
    t[0xC1] = &&op_c1;
    t[0xC2] = &&op_c2;
    t[0xC3] = &&op_c3;
    t[0xC4] = &&op_c4;
    t[0xD1] = &&op_d1;
    t[kOpPrefixFC + 0] = &&op_100;
    t[kOpPrefixFC + 1] = &&op_101;
    t[kOpPrefixFC + 2] = &&op_102;
    t[kOpPrefixFC + 3] = &&op_103;
    t[kOpPrefixFC + 4] = &&op_104;
    t[kOpPrefixFC + 5] = &&op_105;
    t[kOpPrefixFC + 6] = &&op_106;
    t[kOpPrefixFC + 7] = &&op_107;
    t[kOpPrefixFC + 8] = &&op_108;
    t[kOpPrefixFC + 9] = &&op_109;
    t[kOpPrefixFC + 10] = &&op_10a;
    t[kOpPrefixFC + 11] = &&op_10b;
    t[kOpPrefixFC + 12] = &&op_10c;
    t[kOpPrefixFC + 13] = &&op_10d;
    t[kOpPrefixFC + 14] = &&op_10e;
    t[kOpPrefixFC + 15] = &&op_10f;
    t[kOpPrefixFC + 16] = &&op_110;
    t[kOpPrefixFC + 17] = &&op_111;
    t;
  });
  const Instr* ip = nullptr;
// Stands for the instruction being executed. It changes with NEXT, so a handler has to be done
// with its immediates before that.
#define in (*ip)
// pc is already past the current instruction when its handler runs. That makes it the return
// address do_call stores, and a branch simply overwrites it. There is no check against the end of
// the code, so each body must end in an instruction that leaves it.
#define NEXT                  \
  do {                        \
    ip = &code[pc++];         \
    goto* kTargets[ip->op];   \
  } while (0)
  NEXT;
  {
    op_0: TRAP("unreachable");
    // For in.b with 1 in its upper half and 3 in its lower, and sp at fp + 6, the word at fp[5]
    // moves to fp[3] and sp becomes fp + 4. The two words between are discarded.
    op_300: BRANCH(); NEXT;
    op_301: BACK_BRANCH(); NEXT;
    op_302:
        // The condition is popped first, so the values the branch carries are on top when they are
        // moved.
        if (uint32_t(*--sp)) BRANCH();
        NEXT;
    op_303:
        if (uint32_t(*--sp)) BACK_BRANCH();
        NEXT;
    op_304:
        // Jumps without moving any values, so the stack must already have the height that the
        // target expects.
        if (!uint32_t(*--sp)) pc = in.a;
        NEXT;
    op_305: pc = in.a; NEXT;
    op_306: {
        uint32_t i = uint32_t(*--sp);
        // The function's targets for this instruction start at in.a, with the default at position
        // in.b. An index past the list picks the default: with in.b of 2, an index of 7 takes
        // entry 2, and so does -1, which is large when unsigned.
        const BranchTarget& t = fn->br_tables[in.a + std::min<uint64_t>(i, in.b)];
        uint64_t* dst = fp + t.height;
        if (t.arity && dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(uint64_t));
        sp = dst + t.arity;
        pc = t.pc;
        // The target is known only now, so the loop's cost is decided here and not by a separate
        // opcode as for the other branches.
        if (t.loop) {
          if (fuel_ == 0) return std::unexpected(ErrOutOfFuel);
          --fuel_;
          if (auto a = aborted()) return std::unexpected(*a);
        }
        NEXT;
      }
    op_307:
        goto do_return;
    op_10:
        fi = in.a;
        goto do_call;
    op_11: {
        uint32_t ti = in.a;
        uint32_t tab = uint32_t(in.b);
        uint32_t i = uint32_t(*--sp);
        // The index, the null reference and the type are checked in this order, each with its own
        // trap. The type test goes through canon_type_, so equal signatures declared under
        // different indices match.
        const std::vector<uint64_t>& t = tables_[tab];
        if (i >= t.size()) TRAP("undefined element");
        uint64_t ref = t[i];
        if (!ref) TRAP("uninitialized element");
        fi = uint32_t(ref - 1);
        if (canon_type_[m.func_types[fi]] != canon_type_[ti]) TRAP("indirect call type mismatch");
        goto do_call;
      }
    // in.a is the number of words to drop, which is 2 for a v128.
    op_30a: sp -= in.a; NEXT;
    op_30b: {
        uint32_t c = uint32_t(*--sp);
        // in.a is the width of each operand in words. The first operand lies lower and is already
        // in place for a true condition, so only a false one has to copy the second over it.
        if (in.a == 1) {
          --sp;
          if (!c) sp[-1] = sp[0];
        } else {
          sp -= 2;
          if (!c) {
            sp[-2] = sp[0];
            sp[-1] = sp[1];
          }
        }
        NEXT;
      }
    op_308: *sp++ = in.b; NEXT;
    op_309:
        // A v128 doesn't fit in the instruction, so its two halves are taken from the function's
        // pool, where in.a is the position of the lower one.
        sp[0] = fn->pool[in.a];
        sp[1] = fn->pool[in.a + 1];
        sp += 2;
        NEXT;
    op_30c: *sp++ = fp[in.a]; NEXT;
    op_30d: fp[in.a] = *--sp; NEXT;
    op_30e: fp[in.a] = sp[-1]; NEXT;
    // A v128 fills two neighbouring words, lower half first, in locals, globals and on the stack
    // alike.
    op_30f:
        sp[0] = fp[in.a];
        sp[1] = fp[in.a + 1];
        sp += 2;
        NEXT;
    op_310:
        sp -= 2;
        fp[in.a] = sp[0];
        fp[in.a + 1] = sp[1];
        NEXT;
    op_311:
        fp[in.a] = sp[-2];
        fp[in.a + 1] = sp[-1];
        NEXT;
    // The index is doubled because Init gave every global two words, and a one-word type uses the
    // first.
    op_312: *sp++ = globals_[2 * size_t(in.a)]; NEXT;
    op_313: globals_[2 * size_t(in.a)] = *--sp; NEXT;
    op_314:
        sp[0] = globals_[2 * size_t(in.a)];
        sp[1] = globals_[2 * size_t(in.a) + 1];
        sp += 2;
        NEXT;
    op_315:
        sp -= 2;
        globals_[2 * size_t(in.a)] = sp[0];
        globals_[2 * size_t(in.a) + 1] = sp[1];
        NEXT;
    op_25: {
        uint32_t t = in.a;
        uint32_t i = uint32_t(sp[-1]);
        if (i >= tables_[t].size()) TRAP("out of bounds table access");
        sp[-1] = tables_[t][i];
        NEXT;
      }
    op_26: {
        // The new entry is on top and the index beneath it.
        uint32_t t = in.a;
        uint32_t i = uint32_t(sp[-2]);
        if (i >= tables_[t].size()) TRAP("out of bounds table access");
        tables_[t][i] = sp[-1];
        sp -= 2;
        NEXT;
      }

    op_28: LOAD(uint32_t, u32);
    op_29: LOAD(uint64_t, id);
    // Float loads and stores move bits without going through a float value, so a NaN keeps its
    // payload.
    op_2a: LOAD(uint32_t, u32);
    op_2b: LOAD(uint64_t, id);
    op_2c: LOAD(int8_t, s8_32);
    op_2d: LOAD(uint8_t, u32);
    op_2e: LOAD(int16_t, s16_32);
    op_2f: LOAD(uint16_t, u32);
    op_30: LOAD(int8_t, s8_64);
    op_31: LOAD(uint8_t, uint64_t);
    op_32: LOAD(int16_t, s16_64);
    op_33: LOAD(uint16_t, uint64_t);
    op_34: LOAD(int32_t, s32_64);
    op_35: LOAD(uint32_t, uint64_t);
    op_36: STORE(uint32_t);
    op_37: STORE(uint64_t);
    op_38: STORE(uint32_t);
    op_39: STORE(uint64_t);
    op_3a: STORE(uint8_t);
    op_3b: STORE(uint16_t);
    op_3c: STORE(uint8_t);
    op_3d: STORE(uint16_t);
    op_3e: STORE(uint32_t);
    op_3f:
        *sp++ = msize / kPage;
        NEXT;
    op_40: {
        auto old = GrowMemory(uint32_t(sp[-1]));
        // A refused growth isn't a trap: the guest gets 0xFFFFFFFF, which is -1 as an i32, and
        // otherwise the old size in pages.
        sp[-1] = old ? *old : 0xFFFFFFFFu;
        // Growing may have moved the buffer, and the old pointer would then refer to freed memory.
        mem = mem_.data();
        msize = mem_size_;
        NEXT;
      }
    op_45: UN32(a == 0);
    op_46: BIN32(a == b);
    op_446: BIN32C(a == b);
    op_47: BIN32(a != b);
    op_447: BIN32C(a != b);
    // The macros hand over unsigned operands, so the signed comparisons cast them back: 0xFFFFFFFF
    // is less than 1 here and greater than 1 in the unsigned form.
    op_48: BIN32(int32_t(a) < int32_t(b));
    op_448: BIN32C(int32_t(a) < int32_t(b));
    op_49: BIN32(a < b);
    op_449: BIN32C(a < b);
    op_4a: BIN32(int32_t(a) > int32_t(b));
    op_44a: BIN32C(int32_t(a) > int32_t(b));
    op_4b: BIN32(a > b);
    op_44b: BIN32C(a > b);
    op_4c: BIN32(int32_t(a) <= int32_t(b));
    op_44c: BIN32C(int32_t(a) <= int32_t(b));
    op_4d: BIN32(a <= b);
    op_44d: BIN32C(a <= b);
    op_4e: BIN32(int32_t(a) >= int32_t(b));
    op_44e: BIN32C(int32_t(a) >= int32_t(b));
    op_4f: BIN32(a >= b);
    op_44f: BIN32C(a >= b);
    op_50: UN64(a == 0);
    op_51: BIN64(a == b);
    op_451: BIN64C(a == b);
    op_52: BIN64(a != b);
    op_452: BIN64C(a != b);
    op_53: BIN64(int64_t(a) < int64_t(b));
    op_453: BIN64C(int64_t(a) < int64_t(b));
    op_54: BIN64(a < b);
    op_454: BIN64C(a < b);
    op_55: BIN64(int64_t(a) > int64_t(b));
    op_455: BIN64C(int64_t(a) > int64_t(b));
    op_56: BIN64(a > b);
    op_456: BIN64C(a > b);
    op_57: BIN64(int64_t(a) <= int64_t(b));
    op_457: BIN64C(int64_t(a) <= int64_t(b));
    op_58: BIN64(a <= b);
    op_458: BIN64C(a <= b);
    op_59: BIN64(int64_t(a) >= int64_t(b));
    op_459: BIN64C(int64_t(a) >= int64_t(b));
    op_5a: BIN64(a >= b);
    op_45a: BIN64C(a >= b);
    op_5b: FCMP32(a == b);
    op_5c: FCMP32(a != b);
    op_5d: FCMP32(a < b);
    op_5e: FCMP32(a > b);
    op_5f: FCMP32(a <= b);
    op_60: FCMP32(a >= b);
    op_61: FCMP64(a == b);
    op_62: FCMP64(a != b);
    op_63: FCMP64(a < b);
    op_64: FCMP64(a > b);
    op_65: FCMP64(a <= b);
    op_66: FCMP64(a >= b);

    op_67: UN32(a ? std::countl_zero(a) : 32);
    op_68: UN32(a ? std::countr_zero(a) : 32);
    op_69: UN32(std::popcount(a));
    op_6a: BIN32(a + b);
    op_46a: BIN32C(a + b);
    op_6b: BIN32(a - b);
    op_46b: BIN32C(a - b);
    op_6c: BIN32(a * b);
    op_46c: BIN32C(a * b);
    op_6d: {
        int32_t b = int32_t(sp[-1]), a = int32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        // The quotient would be 2^31, which no i32 can hold, and the division is undefined in C++.
        // It therefore has to be caught before it is made.
        if (a == INT32_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = uint32_t(a / b);
        NEXT;
      }
    op_6e: {
        uint32_t b = uint32_t(sp[-1]), a = uint32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        NEXT;
      }
    op_6f: {
        int32_t b = int32_t(sp[-1]), a = int32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        // The remainder by -1 is 0 for every a. Computing it for INT32_MIN is undefined in C++,
        // although WebAssembly defines it as 0 and not as a trap, unlike the division. Otherwise
        // the sign follows the dividend, so -7 by 2 gives -1.
        sp[-1] = b == -1 ? 0 : uint32_t(a % b);
        NEXT;
      }
    op_70: {
        uint32_t b = uint32_t(sp[-1]), a = uint32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        NEXT;
      }
    op_71: BIN32(a & b);
    op_471: BIN32C(a & b);
    op_72: BIN32(a | b);
    op_472: BIN32C(a | b);
    op_73: BIN32(a ^ b);
    op_473: BIN32C(a ^ b);
    // The count is taken modulo the width, as the standard asks, so shifting by 33 shifts by 1.
    // Without the mask such a shift would be undefined in C++.
    op_74: BIN32(a << (b & 31));
    op_474: BIN32C(a << (b & 31));
    // The signed shift copies the sign bit down, so -8 by 1 gives -4. The unsigned one brings in
    // zeros and gives 0x7FFFFFFC.
    op_75: BIN32(uint32_t(int32_t(a) >> (b & 31)));
    op_475: BIN32C(uint32_t(int32_t(a) >> (b & 31)));
    op_76: BIN32(a >> (b & 31));
    op_476: BIN32C(a >> (b & 31));
    op_77: BIN32(std::rotl(a, int(b & 31)));
    op_477: BIN32C(std::rotl(a, int(b & 31)));
    op_78: BIN32(std::rotr(a, int(b & 31)));
    op_478: BIN32C(std::rotr(a, int(b & 31)));

    op_79: UN64(a ? std::countl_zero(a) : 64);
    op_7a: UN64(a ? std::countr_zero(a) : 64);
    op_7b: UN64(std::popcount(a));
    op_7c: BIN64(a + b);
    op_47c: BIN64C(a + b);
    op_7d: BIN64(a - b);
    op_47d: BIN64C(a - b);
    op_7e: BIN64(a * b);
    op_47e: BIN64C(a * b);
    op_7f: {
        int64_t b = int64_t(sp[-1]), a = int64_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        // As for 32 bits, the quotient 2^63 doesn't fit and must not be computed.
        if (a == INT64_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = uint64_t(a / b);
        NEXT;
      }
    op_80: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        NEXT;
      }
    op_81: {
        int64_t b = int64_t(sp[-1]), a = int64_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : uint64_t(a % b);
        NEXT;
      }
    op_82: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        NEXT;
      }
    op_83: BIN64(a & b);
    op_483: BIN64C(a & b);
    op_84: BIN64(a | b);
    op_484: BIN64C(a | b);
    op_85: BIN64(a ^ b);
    op_485: BIN64C(a ^ b);
    op_86: BIN64(a << (b & 63));
    op_486: BIN64C(a << (b & 63));
    op_87: BIN64(uint64_t(int64_t(a) >> (b & 63)));
    op_487: BIN64C(uint64_t(int64_t(a) >> (b & 63)));
    op_88: BIN64(a >> (b & 63));
    op_488: BIN64C(a >> (b & 63));
    op_89: BIN64(std::rotl(a, int(b & 63)));
    op_489: BIN64C(std::rotl(a, int(b & 63)));
    op_8a: BIN64(std::rotr(a, int(b & 63)));
    op_48a: BIN64C(std::rotr(a, int(b & 63)));

    // Sign changes work on the bits and not through float arithmetic, so they do the same to a NaN
    // and leave its payload alone.
    op_8b: sp[-1] = uint32_t(sp[-1]) & 0x7FFFFFFFu; NEXT;  // abs
    op_8c: sp[-1] = uint32_t(sp[-1]) ^ 0x80000000u; NEXT;  // neg
    op_8d: FUN32(std::ceil(a));
    op_8e: FUN32(std::floor(a));
    op_8f: FUN32(std::trunc(a));
    op_90: FUN32(Nearest(a));
    op_91: FUN32(std::sqrt(a));
    op_92: FBIN32(a + b);
    op_93: FBIN32(a - b);
    op_94: FBIN32(a * b);
    op_95: FBIN32(a / b);
    op_96: FBIN32(FMin(a, b));
    op_97: FBIN32(FMax(a, b));
    op_98: {  // copysign
        uint32_t b = uint32_t(sp[-1]), a = uint32_t(sp[-2]);
        --sp;
        // The magnitude comes from a, the first operand, and the sign from b, the one on top.
        sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
        NEXT;
      }
    op_99: sp[-1] &= 0x7FFFFFFFFFFFFFFFull; NEXT;
    op_9a: sp[-1] ^= 0x8000000000000000ull; NEXT;
    op_9b: FUN64(std::ceil(a));
    op_9c: FUN64(std::floor(a));
    op_9d: FUN64(std::trunc(a));
    op_9e: FUN64(Nearest(a));
    op_9f: FUN64(std::sqrt(a));
    op_a0: FBIN64(a + b);
    op_a1: FBIN64(a - b);
    op_a2: FBIN64(a * b);
    op_a3: FBIN64(a / b);
    op_a4: FBIN64(FMin(a, b));
    op_a5: FBIN64(FMax(a, b));
    op_a6: {
        uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
        NEXT;
      }

    // Wrapping to 32 bits keeps the lower half and clears the rest.
    op_a7: sp[-1] = uint32_t(sp[-1]); NEXT;
    op_a8: TRUNC(int32_t, float, F32, uint32_t);
    op_a9: TRUNC(uint32_t, float, F32, uint32_t);
    op_aa: TRUNC(int32_t, double, F64, uint32_t);
    op_ab: TRUNC(uint32_t, double, F64, uint32_t);
    op_ac: sp[-1] = uint64_t(int64_t(int32_t(sp[-1]))); NEXT;
    // Clears the upper half even though most handlers leave it zero, because a parameter word
    // arrives from the host as it was given.
    op_ad: sp[-1] = uint32_t(sp[-1]); NEXT;
    op_ae: TRUNC(int64_t, float, F32, uint64_t);
    op_af: TRUNC(uint64_t, float, F32, uint64_t);
    op_b0: TRUNC(int64_t, double, F64, uint64_t);
    op_b1: TRUNC(uint64_t, double, F64, uint64_t);
    op_b2: sp[-1] = Bits(float(int32_t(sp[-1]))); NEXT;
    op_b3: sp[-1] = Bits(float(uint32_t(sp[-1]))); NEXT;
    // Converted to float in one step. Going through double would round twice and could end on the
    // neighbouring float.
    op_b4: sp[-1] = Bits(float(int64_t(sp[-1]))); NEXT;
    op_b5: sp[-1] = Bits(float(sp[-1])); NEXT;
    op_b6: sp[-1] = Bits(float(F64(sp[-1]))); NEXT;
    op_b7: sp[-1] = Bits(double(int32_t(sp[-1]))); NEXT;
    op_b8: sp[-1] = Bits(double(uint32_t(sp[-1]))); NEXT;
    op_b9: sp[-1] = Bits(double(int64_t(sp[-1]))); NEXT;
    op_ba: sp[-1] = Bits(double(sp[-1])); NEXT;
    op_bb: sp[-1] = Bits(double(F32(sp[-1]))); NEXT;
    op_bc: sp[-1] = uint32_t(sp[-1]); NEXT;  // reinterpretations keep the bits
    // An i64 and an f64 use the same whole word, so there is nothing to do.
    op_bd: NEXT;
    op_be: sp[-1] = uint32_t(sp[-1]); NEXT;
    op_bf: NEXT;
    // Takes the sign from bit 7 of the lowest byte and ignores the bits above it: 0x1280 becomes
    // 0xFFFFFF80.
    op_c0: sp[-1] = uint32_t(int32_t(int8_t(sp[-1]))); NEXT;
    op_c1: sp[-1] = uint32_t(int32_t(int16_t(sp[-1]))); NEXT;
    op_c2: sp[-1] = uint64_t(int64_t(int8_t(sp[-1]))); NEXT;
    op_c3: sp[-1] = uint64_t(int64_t(int16_t(sp[-1]))); NEXT;
    op_c4: sp[-1] = uint64_t(int64_t(int32_t(sp[-1]))); NEXT;

    op_d1: sp[-1] = sp[-1] == 0; NEXT;

    op_100: sp[-1] = uint32_t(TruncSat<int32_t>(F32(sp[-1]))); NEXT;
    op_101: sp[-1] = uint32_t(TruncSat<uint32_t>(F32(sp[-1]))); NEXT;
    op_102: sp[-1] = uint32_t(TruncSat<int32_t>(F64(sp[-1]))); NEXT;
    op_103: sp[-1] = uint32_t(TruncSat<uint32_t>(F64(sp[-1]))); NEXT;
    op_104: sp[-1] = uint64_t(TruncSat<int64_t>(F32(sp[-1]))); NEXT;
    op_105: sp[-1] = uint64_t(TruncSat<uint64_t>(F32(sp[-1]))); NEXT;
    op_106: sp[-1] = uint64_t(TruncSat<int64_t>(F64(sp[-1]))); NEXT;
    op_107: sp[-1] = uint64_t(TruncSat<uint64_t>(F64(sp[-1]))); NEXT;
        op_108: {  // memory.init
            uint32_t d = in.a;
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            // A dropped segment has length 0, so only an empty copy from offset 0 still passes.
            // The length is on top of the stack, then the source, then the destination.
            uint64_t have = data_dropped_[d] ? 0 : m.data[d].size;
            if (s + n > have || dst + n > msize) TRAP("out of bounds memory access");
            if (n) std::memcpy(mem + dst, m.DataBytes(m.data[d]).data() + s, n);
            NEXT;
          }
        op_109: data_dropped_[in.a] = true; NEXT;
        op_10a: {  // memory.copy
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            // Both ranges are checked before a byte moves, so a copy that traps leaves the memory
            // as it was.
            if (s + n > msize || dst + n > msize) TRAP("out of bounds memory access");
            // The ranges may overlap, which memmove allows and memcpy doesn't.
            if (n) std::memmove(mem + dst, mem + s, n);
            NEXT;
          }
        op_10b: {  // memory.fill
            uint64_t n = uint32_t(sp[-1]), dst = uint32_t(sp[-3]);
            uint8_t v = uint8_t(sp[-2]);
            sp -= 3;
            if (dst + n > msize) TRAP("out of bounds memory access");
            if (n) std::memset(mem + dst, v, n);
            NEXT;
          }
        op_10c: {  // table.init
            uint32_t e = in.a;
            uint32_t t = uint32_t(in.b);
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            const auto& seg = elems_[e];
            auto& tab = tables_[t];
            if (s + n > seg.size() || dst + n > tab.size()) TRAP("out of bounds table access");
            std::copy(seg.begin() + ptrdiff_t(s), seg.begin() + ptrdiff_t(s + n), tab.begin() + ptrdiff_t(dst));
            NEXT;
          }
        op_10d: {
            uint32_t e = in.a;
            // An empty list is how elems_ marks a dropped segment, and shrinking it asks for its
            // storage to be released.
            elems_[e].clear();
            elems_[e].shrink_to_fit();
            NEXT;
          }
        op_10e: {  // table.copy
            uint32_t td = in.a;
            uint32_t ts = uint32_t(in.b);
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            auto& a = tables_[td];
            auto& b = tables_[ts];
            if (s + n > b.size() || dst + n > a.size()) TRAP("out of bounds table access");
            // Source and destination may be the same table, in which case a and b are one vector
            // and the ranges can overlap.
            if (n) std::memmove(a.data() + dst, b.data() + s, n * sizeof(uint64_t));
            NEXT;
          }
        op_10f: {  // table.grow
            uint32_t t = in.a;
            uint64_t n = uint32_t(sp[-1]);
            // The value for the new entries lies beneath the count, and the result takes its
            // place.
            uint64_t v = sp[-2];
            --sp;
            auto& tab = tables_[t];
            uint64_t old = tab.size();
            // The smaller of the table's declared maximum and the runtime's limit applies. Past it
            // the result is 0xFFFFFFFF and the table is unchanged; this doesn't trap.
            uint64_t max = std::min<uint64_t>(m.tables[t].limits.max.value_or(UINT32_MAX), opts.max_table_entries);
            if (old + n > max) {
              sp[-1] = 0xFFFFFFFFu;
            } else {
              tab.resize(size_t(old + n), v);
              sp[-1] = uint32_t(old);
            }
            NEXT;
          }
        op_110: *sp++ = uint32_t(tables_[in.a].size()); NEXT;
        op_111: {  // table.fill
            uint32_t t = in.a;
            uint64_t n = uint32_t(sp[-1]), dst = uint32_t(sp[-3]);
            uint64_t v = sp[-2];
            sp -= 3;
            auto& tab = tables_[t];
            if (dst + n > tab.size()) TRAP("out of bounds table access");
            std::fill(tab.begin() + ptrdiff_t(dst), tab.begin() + ptrdiff_t(dst + n), v);
            NEXT;
          }
      op_invalid:
        // Vector instructions have no entry of their own in the table, so they arrive here with
        // all unassigned codes. This range test tells the two apart.
        if (in.op >= kOpPrefixFD && in.op < kOpPrefixFD + 256) {
          // A copy, so that sp itself never has its address taken and
          // stays in a register.
          uint64_t* vsp = sp;
          // A null result means the instruction succeeded, and anything else is the text of its
          // trap. The memory pointer is passed by value, so mem and msize stay as they are.
          const char* trap = RunSimd(in, vsp, mem, msize, fn->pool.data());
          sp = vsp;
          if (trap) TRAP(trap);
          NEXT;
        }
        TRAP("invalid instruction");

  do_call: {
    // Enters function fi with its parameters on the stack.
    if (fuel_ == 0) return std::unexpected(ErrOutOfFuel);
    // A call costs one unit, to a host function as to a guest one, and is paid before anything
    // else happens. Recursion is thus bounded by fuel as well as by depth.
    --fuel_;
    if (auto a = aborted()) return std::unexpected(*a);
    if (fi < nimp) {
      const FuncType& t = m.TypeOfFunc(fi);
      // The host works directly on the operand stack: its parameters are the top np words, and its
      // results replace them from the same start. With 2 parameters and 1 result it sees 2 words
      // and the stack ends 1 lower. Init has refused v128 here, so values and words are the same
      // count.
      size_t np = t.params.size(), nr = t.results.size();
      {
        // Its own scope: the dispatch may not leave one holding the status.
        std::span<uint64_t> hio(sp - np, std::max(np, nr));
        Status st = host_[fi](ctx, hio);
        if (!st) return std::unexpected(Error::Wrap("wasm: host function", st.error()));
      }
      sp = sp - np + nr;
      // The host function may have grown this instance's memory, which can move the buffer.
      mem = mem_.data();
      msize = mem_size_;
      NEXT;
    }
    if (frames_.size() >= opts.max_call_depth) TRAP("call stack exhausted");
    const Function& f = m.functions[fi - nimp];
    // The parameters the caller pushed become the first locals of the new frame without being
    // copied. With 10 words in use and 3 of them parameters, the frame starts at word 7.
    size_t at = size_t(sp - vb) - f.param_words;
    if (!Reserve(at + f.frame_words + 1)) TRAP("call stack exhausted");
    // Reserve may have moved the stack, so all three pointers are rebuilt from vb and the index.
    // The old fp and sp must not be used after it.
    vb = vals_.get();
    // pc already points past the call, and it has to be saved in the caller's frame before the new
    // one is pushed on top.
    frames_.back().ret_pc = pc;
    frames_.push_back({fi, 0, uint32_t(at)});
    fp = vb + at;
    // The parameters are in place already, and the other locals have to start at zero, whatever
    // operands were there before.
    std::fill(fp + f.param_words, fp + f.local_words, 0);
    sp = fp + f.local_words;
    fn = &f;
    code = f.code.data();
    pc = 0;
    NEXT;
  }
  do_return: {
    // Leaves the current function with its results on top.
    uint32_t nr = fn->result_words;
    // The results slide down to where the parameters began, so the caller finds them on its stack
    // in place of the arguments. The two ranges can overlap when there are few locals, hence
    // memmove.
    std::memmove(fp, sp - nr, nr * sizeof(uint64_t));
    sp = fp + nr;
    frames_.pop_back();
    if (frames_.empty()) goto done;
    const Frame& up = frames_.back();
    fn = &m.functions[up.func - nimp];
    code = fn->code.data();
    // Rebuilt from the stored index, because the stack may have moved since this frame was last on
    // top.
    fp = vb + up.locals;
    pc = up.ret_pc;
    NEXT;
  }
  }
done: {
  const FuncType& t = m.TypeOfFunc(entry);
  // The outermost frame starts at vb, so its results were moved there. One word for each value is
  // right because Call refuses v128 and a start function has no results.
  std::copy(vb, vb + t.results.size(), io.begin());
  return {};
}
#undef TRAP
#undef BIN32
#undef BIN64
#undef BIN32C
#undef BIN64C
#undef UN32
#undef UN64
#undef FBIN32
#undef FBIN64
#undef FCMP32
#undef FCMP64
#undef FUN32
#undef FUN64
#undef LOAD
#undef STORE
#undef TRUNC
#undef BRANCH
#undef NEXT
#undef in
#undef BACK_BRANCH
}
#pragma GCC diagnostic pop

}  // namespace rovel::wasm
