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

struct Instance::Frame {
  uint32_t func;    // function index
  uint32_t ret_pc;  // where the caller goes on
  uint32_t locals;  // index of the first local in the value stack
};

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr uint64_t kPage = 65'536;

Error Trap(std::string_view what) { return Error::WithCauses(fmt::format("wasm trap: {}", what), {ErrTrap}); }

inline float F32(uint64_t v) { return std::bit_cast<float>(uint32_t(v)); }
inline double F64(uint64_t v) { return std::bit_cast<double>(v); }
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

template <class F>
F FMin(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
F FMax(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
template <class F>
F Nearest(F a) {
  // Round half to even, whatever the host's rounding mode.
  if (std::isnan(a) || std::isinf(a)) return a + a;
  F r = std::round(a);
  if (std::fabs(a - std::trunc(a)) == F(0.5)) r = F(2) * std::round(a / F(2));
  if (r == 0) return std::copysign(F(0), a);
  return r;
}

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
    return t >= -Pow2<F>(bits) && t < Pow2<F>(bits);
  } else {
    return t > F(-1) && t < Pow2<F>(bits);
  }
}

template <class I, class F>
Result<I> Trunc(F x) {
  if (std::isnan(x)) return std::unexpected(Trap("invalid conversion to integer"));
  F t = std::trunc(x);
  if (!InRange<I>(t)) return std::unexpected(Trap("integer overflow"));
  return I(t);
}

template <class I, class F>
I TruncSat(F x) {
  if (std::isnan(x)) return 0;
  F t = std::trunc(x);
  if (InRange<I>(t)) return I(t);
  return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

bool HasV128(const FuncType& t) {
  auto v = [](ValType x) { return x == ValType::V128; };
  return std::any_of(t.params.begin(), t.params.end(), v) || std::any_of(t.results.begin(), t.results.end(), v);
}

}  // namespace

Instance::~Instance() = default;

std::optional<uint32_t> Instance::ExportedFunc(std::string_view name) const {
  const Export* e = m_->FindExport(name);
  if (!e || e->kind != ExternKind::Func) return std::nullopt;
  return e->index;
}

bool Instance::ExportsMemory(std::string_view name) const {
  const Export* e = m_->FindExport(name);
  return e && e->kind == ExternKind::Memory;
}

std::optional<uint32_t> Instance::GrowMemory(uint32_t pages) {
  if (!has_memory_) return std::nullopt;
  uint64_t old = mem_size_ / kPage;
  if (old + pages > mem_max_) return std::nullopt;
  mem_.resize(size_t((old + pages) * kPage));
  mem_size_ = mem_.size();
  return uint32_t(old);
}

bool Instance::Read(uint32_t addr, std::span<uint8_t> out) const {
  if (uint64_t(addr) + out.size() > mem_size_) return false;
  if (!out.empty()) std::memcpy(out.data(), mem_.data() + addr, out.size());
  return true;
}

bool Instance::Write(uint32_t addr, std::span<const uint8_t> in) {
  if (uint64_t(addr) + in.size() > mem_size_) return false;
  if (!in.empty()) std::memcpy(mem_.data() + addr, in.data(), in.size());
  return true;
}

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
      return uint64_t(e.index) + 1;
    case ConstExpr::Op::GlobalGet:
      if (2 * size_t(e.index) >= globals_.size())
        return std::unexpected(Error::New("wasm: constant reads a global not yet set"));
      return globals_[2 * size_t(e.index)];
  }
  return std::unexpected(Error::New("wasm: bad constant"));
}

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

Status Instance::Init(std::span<const HostImport> host, const base::ContextPtr& ctx) {
  const Module& m = *m_;
  const RuntimeOptions& o = rt_->options();
  if (rt_->closed()) return std::unexpected(ErrRuntimeClosed);
  for (const Import& im : m.imports) {
    if (im.kind != ExternKind::Func)
      return std::unexpected(Error::New(fmt::format("wasm: import {}.{}: the host offers only functions", im.module, im.name)));
    const HostImport* h = nullptr;
    for (const HostImport& c : host)
      if (c.module == im.module && c.name == im.name) h = &c;
    if (!h) return std::unexpected(Error::New(fmt::format("wasm: unknown import {}.{}", im.module, im.name)));
    if (!(m.types[im.func_type] == h->type))
      return std::unexpected(Error::New(fmt::format("wasm: import {}.{} has another type than the host's", im.module, im.name)));
    if (HasV128(h->type))
      return std::unexpected(Error::New(fmt::format("wasm: import {}.{} passes a v128, which the host cannot take", im.module, im.name)));
    host_.push_back(h->fn);
  }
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
    uint64_t hi = 0;
    if (g.init.op == ConstExpr::Op::V128) hi = g.init.hi;
    if (g.init.op == ConstExpr::Op::GlobalGet) hi = globals_[2 * size_t(g.init.index) + 1];
    globals_.push_back(v);
    globals_.push_back(hi);
  }
  for (const TableType& t : m.tables) {
    if (t.limits.min > o.max_table_entries)
      return std::unexpected(Error::New(fmt::format("wasm: a table of {} entries, more than the limit of {}", t.limits.min, o.max_table_entries)));
    tables_.emplace_back(t.limits.min, 0);
  }
  if (!m.memories.empty()) {
    const Limits& l = m.memories[0];
    if (l.min > o.max_memory_pages)
      return std::unexpected(Error::New(fmt::format("wasm: a memory of {} pages, more than the limit of {}", l.min, o.max_memory_pages)));
    has_memory_ = true;
    mem_max_ = std::min<uint32_t>(l.max.value_or(65'536), o.max_memory_pages);
    mem_.assign(size_t(uint64_t(l.min) * kPage), 0);
    mem_size_ = mem_.size();
  }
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
      uint64_t at = uint32_t(off);
      if (at + elems_[i].size() > t.size()) return std::unexpected(Trap("out of bounds table access"));
      std::copy(elems_[i].begin(), elems_[i].end(), t.begin() + ptrdiff_t(at));
    }
    if (s.mode != SegmentMode::Passive) elems_[i].clear();
  }
  for (size_t i = 0; i < m.data.size(); ++i) {
    const DataSegment& d = m.data[i];
    if (d.mode != SegmentMode::Active) continue;
    VELMAR_ASSIGN_OR_RETURN(uint64_t off, EvalConst(d.offset));
    uint64_t at = uint32_t(off);
    if (!has_memory_ || at + d.size > mem_size_) return std::unexpected(Trap("out of bounds memory access"));
    auto bytes = m.DataBytes(d);
    if (!bytes.empty()) std::memcpy(mem_.data() + at, bytes.data(), bytes.size());
    data_dropped_[i] = true;
  }
  if (m.start) {
    uint64_t none = 0;
    VELMAR_TRY(Run(ctx, *m.start, std::span<uint64_t>(&none, 1), std::nullopt));
  }
  return {};
}

Status Instance::Call(const base::ContextPtr& ctx, uint32_t func, std::span<uint64_t> io,
                      std::optional<base::Context::Clock::time_point> deadline) {
  if (func >= m_->func_types.size()) return std::unexpected(Error::New(fmt::format("wasm: no function {}", func)));
  const FuncType& t = m_->TypeOfFunc(func);
  if (HasV128(t)) return std::unexpected(Error::New("wasm: a v128 cannot pass between the host and the guest"));
  if (io.size() < std::max(t.params.size(), t.results.size()))
    return std::unexpected(Error::New("wasm: call with too few words for its parameters or results"));
  if (rt_->closed()) return std::unexpected(ErrRuntimeClosed);
  if (running_) return std::unexpected(Error::New("wasm: the instance is already running a call"));
  running_ = true;
  Status st = Run(ctx, func, io, deadline);
  running_ = false;
  VELMAR_TRY(st);
  for (size_t i = 0; i < t.results.size(); ++i)
    if (t.results[i] == ValType::I32 || t.results[i] == ValType::F32) io[i] = uint32_t(io[i]);
  return {};
}

bool Instance::Reserve(size_t values) {
  const RuntimeOptions& o = rt_->options();
  if (values > vals_cap_) {
    if (values > o.max_stack_values) return false;
    size_t cap = std::min<size_t>(o.max_stack_values, std::max<size_t>(values, vals_cap_ * 2));
    std::unique_ptr<uint64_t[]> n(new uint64_t[cap]);
    if (vals_cap_) std::memcpy(n.get(), vals_.get(), vals_cap_ * sizeof(uint64_t));
    vals_ = std::move(n);
    vals_cap_ = cap;
  }
  return true;
}

Status Instance::Run(const base::ContextPtr& ctx, uint32_t entry, std::span<uint64_t> io,
                     std::optional<base::Context::Clock::time_point> deadline) {
  const Module& m = *m_;
  const uint32_t nimp = m.num_imported_funcs;
  const RuntimeOptions& opts = rt_->options();
  const bool can_end = ctx && ctx->CanEnd();

  frames_.clear();
  uint64_t* vb;  // value stack base
  uint64_t* sp;  // next free word
  uint64_t* fp;  // the frame's first local
  const Function* fn = nullptr;
  const Instr* code = nullptr;
  uint32_t pc = 0;
  uint8_t* mem = mem_.data();
  uint64_t msize = mem_size_;

  uint32_t ticks = 0;
  auto aborted = [&]() -> std::optional<Error> {
    if (rt_->closed()) return ErrRuntimeClosed;
    if (can_end && ctx->Done()) return Error::WithCauses("wasm: call aborted", {ErrAborted, *ctx->Err()});
    if (deadline && (++ticks & 63) == 0 && base::Context::Clock::now() >= *deadline)
      return Error::WithCauses("wasm: call aborted", {ErrAborted, base::ErrDeadlineExceeded});
    return std::nullopt;
  };

  // Entry: a host import runs directly; otherwise its parameters are pushed
  // (one word each: Call refuses a v128 at the host's side).
  {
    if (entry < nimp) {
      Status st = host_[entry](ctx, io);
      if (!st) return std::unexpected(Error::Wrap("wasm: host function", st.error()));
      return {};
    }
    const Function& f = m.functions[entry - nimp];
    if (!Reserve(size_t(f.frame_words) + 1)) return std::unexpected(Trap("call stack exhausted"));
    vb = vals_.get();
    std::copy(io.begin(), io.begin() + ptrdiff_t(f.param_words), vb);
    std::fill(vb + f.param_words, vb + f.local_words, 0);
    fp = vb;
    sp = vb + f.local_words;
    frames_.push_back({entry, 0, 0});
    fn = &f;
    code = f.code.data();
  }

  // Enters function fi with its parameters on the stack; false with err set
  // when it cannot be entered.
  std::optional<Error> err;
  auto enter = [&](uint32_t fi) -> bool {
    if (fuel_ == 0) {
      err = ErrOutOfFuel;
      return false;
    }
    --fuel_;
    if (auto a = aborted()) {
      err = *a;
      return false;
    }
    if (fi < nimp) {
      const FuncType& t = m.TypeOfFunc(fi);
      size_t np = t.params.size(), nr = t.results.size();
      std::span<uint64_t> hio(sp - np, std::max(np, nr));
      Status st = host_[fi](ctx, hio);
      if (!st) {
        err = Error::Wrap("wasm: host function", st.error());
        return false;
      }
      sp = sp - np + nr;
      mem = mem_.data();
      msize = mem_size_;
      return true;
    }
    if (frames_.size() >= opts.max_call_depth) {
      err = Trap("call stack exhausted");
      return false;
    }
    const Function& f = m.functions[fi - nimp];
    size_t at = size_t(sp - vb) - f.param_words;
    if (!Reserve(at + f.frame_words + 1)) {
      err = Trap("call stack exhausted");
      return false;
    }
    vb = vals_.get();
    frames_.back().ret_pc = pc;
    frames_.push_back({fi, 0, uint32_t(at)});
    fp = vb + at;
    std::fill(fp + f.param_words, fp + f.local_words, 0);
    sp = fp + f.local_words;
    fn = &f;
    code = f.code.data();
    pc = 0;
    return true;
  };

  // Leaves the current function with its results on top; false when the
  // entry function returned.
  auto leave = [&]() -> bool {
    uint32_t nr = fn->result_words;
    std::memmove(fp, sp - nr, nr * sizeof(uint64_t));
    sp = fp + nr;
    frames_.pop_back();
    if (frames_.empty()) return false;
    const Frame& up = frames_.back();
    fn = &m.functions[up.func - nimp];
    code = fn->code.data();
    fp = vb + up.locals;
    pc = up.ret_pc;
    return true;
  };

  auto mem_at = [&](uint32_t base, uint32_t off, uint32_t n) -> uint8_t* {
    uint64_t ea = uint64_t(base) + off;
    if (ea + n > msize) return nullptr;
    return mem + ea;
  };

#define TRAP(msg) return std::unexpected(Trap(msg))
#define BIN32(expr)                        \
  {                                        \
    uint32_t b = uint32_t(sp[-1]);         \
    uint32_t a = uint32_t(sp[-2]);         \
    --sp;                                  \
    sp[-1] = uint64_t(uint32_t(expr));     \
  }                                        \
  break
#define BIN64(expr)              \
  {                              \
    uint64_t b = sp[-1];         \
    uint64_t a = sp[-2];         \
    --sp;                        \
    sp[-1] = uint64_t(expr);     \
  }                              \
  break
#define UN32(expr)                        \
  {                                       \
    uint32_t a = uint32_t(sp[-1]);        \
    sp[-1] = uint64_t(uint32_t(expr));    \
  }                                       \
  break
#define UN64(expr)            \
  {                           \
    uint64_t a = sp[-1];      \
    sp[-1] = uint64_t(expr);  \
  }                           \
  break
#define FBIN32(expr)           \
  {                            \
    float b = F32(sp[-1]);     \
    float a = F32(sp[-2]);     \
    --sp;                      \
    sp[-1] = Bits(float(expr)); \
  }                            \
  break
#define FBIN64(expr)             \
  {                              \
    double b = F64(sp[-1]);      \
    double a = F64(sp[-2]);      \
    --sp;                        \
    sp[-1] = Bits(double(expr)); \
  }                              \
  break
#define FCMP32(expr)             \
  {                              \
    float b = F32(sp[-1]);       \
    float a = F32(sp[-2]);       \
    --sp;                        \
    sp[-1] = (expr) ? 1 : 0;     \
  }                              \
  break
#define FCMP64(expr)             \
  {                              \
    double b = F64(sp[-1]);      \
    double a = F64(sp[-2]);      \
    --sp;                        \
    sp[-1] = (expr) ? 1 : 0;     \
  }                              \
  break
#define FUN32(expr)            \
  {                            \
    float a = F32(sp[-1]);     \
    sp[-1] = Bits(float(expr)); \
  }                            \
  break
#define FUN64(expr)             \
  {                             \
    double a = F64(sp[-1]);     \
    sp[-1] = Bits(double(expr)); \
  }                             \
  break
#define LOAD(T, conv)                                   \
  {                                                     \
    uint32_t off = in.a;                                \
    uint8_t* p = mem_at(uint32_t(sp[-1]), off, sizeof(T)); \
    if (!p) TRAP("out of bounds memory access");        \
    T v;                                                \
    std::memcpy(&v, p, sizeof(T));                      \
    sp[-1] = uint64_t(conv(v));                         \
  }                                                     \
  break
#define STORE(T)                                        \
  {                                                     \
    uint32_t off = in.a;                                \
    T v = T(sp[-1]);                                    \
    uint8_t* p = mem_at(uint32_t(sp[-2]), off, sizeof(T)); \
    if (!p) TRAP("out of bounds memory access");        \
    std::memcpy(p, &v, sizeof(T));                      \
    sp -= 2;                                            \
  }                                                     \
  break
#define TRUNC(I, F, conv, W)                   \
  {                                            \
    auto r = Trunc<I>(conv(sp[-1]));           \
    if (!r) return std::unexpected(r.error()); \
    sp[-1] = uint64_t(W(*r));                  \
  }                                            \
  break

  auto u32 = [](auto v) { return uint32_t(v); };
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
#define BACK_BRANCH()                                 \
  {                                                   \
    BRANCH();                                         \
    if (fuel_ == 0) return std::unexpected(ErrOutOfFuel); \
    --fuel_;                                          \
    if (auto a = aborted()) return std::unexpected(*a); \
  }

  for (;;) {
    const Instr& in = code[pc++];
    switch (in.op) {
      case 0x00: TRAP("unreachable");
      case kOpBr: BRANCH(); break;
      case kOpBrLoop: BACK_BRANCH(); break;
      case kOpBrIf:
        if (uint32_t(*--sp)) BRANCH();
        break;
      case kOpBrIfLoop:
        if (uint32_t(*--sp)) BACK_BRANCH();
        break;
      case kOpBrUnless:
        if (!uint32_t(*--sp)) pc = in.a;
        break;
      case kOpJump: pc = in.a; break;
      case kOpBrTable: {
        uint32_t i = uint32_t(*--sp);
        const BranchTarget& t = fn->br_tables[in.a + std::min<uint64_t>(i, in.b)];
        uint64_t* dst = fp + t.height;
        if (t.arity && dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(uint64_t));
        sp = dst + t.arity;
        pc = t.pc;
        if (t.loop) {
          if (fuel_ == 0) return std::unexpected(ErrOutOfFuel);
          --fuel_;
          if (auto a = aborted()) return std::unexpected(*a);
        }
        break;
      }
      case kOpReturn:
        if (!leave()) goto done;
        break;
      case 0x10:
        if (!enter(in.a)) return std::unexpected(*err);
        break;
      case 0x11: {
        uint32_t ti = in.a;
        uint32_t tab = uint32_t(in.b);
        uint32_t i = uint32_t(*--sp);
        const std::vector<uint64_t>& t = tables_[tab];
        if (i >= t.size()) TRAP("undefined element");
        uint64_t ref = t[i];
        if (!ref) TRAP("uninitialized element");
        uint32_t fi = uint32_t(ref - 1);
        if (canon_type_[m.func_types[fi]] != canon_type_[ti]) TRAP("indirect call type mismatch");
        if (!enter(fi)) return std::unexpected(*err);
        break;
      }
      case kOpDrop: sp -= in.a; break;
      case kOpSelect: {
        uint32_t c = uint32_t(*--sp);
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
        break;
      }
      case kOpConst: *sp++ = in.b; break;
      case kOpConst128:
        sp[0] = fn->pool[in.a];
        sp[1] = fn->pool[in.a + 1];
        sp += 2;
        break;
      case kOpLocalGet: *sp++ = fp[in.a]; break;
      case kOpLocalSet: fp[in.a] = *--sp; break;
      case kOpLocalTee: fp[in.a] = sp[-1]; break;
      case kOpLocalGet128:
        sp[0] = fp[in.a];
        sp[1] = fp[in.a + 1];
        sp += 2;
        break;
      case kOpLocalSet128:
        sp -= 2;
        fp[in.a] = sp[0];
        fp[in.a + 1] = sp[1];
        break;
      case kOpLocalTee128:
        fp[in.a] = sp[-2];
        fp[in.a + 1] = sp[-1];
        break;
      case kOpGlobalGet: *sp++ = globals_[2 * size_t(in.a)]; break;
      case kOpGlobalSet: globals_[2 * size_t(in.a)] = *--sp; break;
      case kOpGlobalGet128:
        sp[0] = globals_[2 * size_t(in.a)];
        sp[1] = globals_[2 * size_t(in.a) + 1];
        sp += 2;
        break;
      case kOpGlobalSet128:
        sp -= 2;
        globals_[2 * size_t(in.a)] = sp[0];
        globals_[2 * size_t(in.a) + 1] = sp[1];
        break;
      case 0x25: {
        uint32_t t = in.a;
        uint32_t i = uint32_t(sp[-1]);
        if (i >= tables_[t].size()) TRAP("out of bounds table access");
        sp[-1] = tables_[t][i];
        break;
      }
      case 0x26: {
        uint32_t t = in.a;
        uint32_t i = uint32_t(sp[-2]);
        if (i >= tables_[t].size()) TRAP("out of bounds table access");
        tables_[t][i] = sp[-1];
        sp -= 2;
        break;
      }

      case 0x28: LOAD(uint32_t, u32);
      case 0x29: LOAD(uint64_t, id);
      case 0x2A: LOAD(uint32_t, u32);
      case 0x2B: LOAD(uint64_t, id);
      case 0x2C: LOAD(int8_t, s8_32);
      case 0x2D: LOAD(uint8_t, u32);
      case 0x2E: LOAD(int16_t, s16_32);
      case 0x2F: LOAD(uint16_t, u32);
      case 0x30: LOAD(int8_t, s8_64);
      case 0x31: LOAD(uint8_t, uint64_t);
      case 0x32: LOAD(int16_t, s16_64);
      case 0x33: LOAD(uint16_t, uint64_t);
      case 0x34: LOAD(int32_t, s32_64);
      case 0x35: LOAD(uint32_t, uint64_t);
      case 0x36: STORE(uint32_t);
      case 0x37: STORE(uint64_t);
      case 0x38: STORE(uint32_t);
      case 0x39: STORE(uint64_t);
      case 0x3A: STORE(uint8_t);
      case 0x3B: STORE(uint16_t);
      case 0x3C: STORE(uint8_t);
      case 0x3D: STORE(uint16_t);
      case 0x3E: STORE(uint32_t);
      case 0x3F:
        *sp++ = msize / kPage;
        break;
      case 0x40: {
        auto old = GrowMemory(uint32_t(sp[-1]));
        sp[-1] = old ? *old : 0xFFFFFFFFu;
        mem = mem_.data();
        msize = mem_size_;
        break;
      }
      case 0x45: UN32(a == 0);
      case 0x46: BIN32(a == b);
      case 0x47: BIN32(a != b);
      case 0x48: BIN32(int32_t(a) < int32_t(b));
      case 0x49: BIN32(a < b);
      case 0x4A: BIN32(int32_t(a) > int32_t(b));
      case 0x4B: BIN32(a > b);
      case 0x4C: BIN32(int32_t(a) <= int32_t(b));
      case 0x4D: BIN32(a <= b);
      case 0x4E: BIN32(int32_t(a) >= int32_t(b));
      case 0x4F: BIN32(a >= b);
      case 0x50: UN64(a == 0);
      case 0x51: BIN64(a == b);
      case 0x52: BIN64(a != b);
      case 0x53: BIN64(int64_t(a) < int64_t(b));
      case 0x54: BIN64(a < b);
      case 0x55: BIN64(int64_t(a) > int64_t(b));
      case 0x56: BIN64(a > b);
      case 0x57: BIN64(int64_t(a) <= int64_t(b));
      case 0x58: BIN64(a <= b);
      case 0x59: BIN64(int64_t(a) >= int64_t(b));
      case 0x5A: BIN64(a >= b);
      case 0x5B: FCMP32(a == b);
      case 0x5C: FCMP32(a != b);
      case 0x5D: FCMP32(a < b);
      case 0x5E: FCMP32(a > b);
      case 0x5F: FCMP32(a <= b);
      case 0x60: FCMP32(a >= b);
      case 0x61: FCMP64(a == b);
      case 0x62: FCMP64(a != b);
      case 0x63: FCMP64(a < b);
      case 0x64: FCMP64(a > b);
      case 0x65: FCMP64(a <= b);
      case 0x66: FCMP64(a >= b);

      case 0x67: UN32(a ? std::countl_zero(a) : 32);
      case 0x68: UN32(a ? std::countr_zero(a) : 32);
      case 0x69: UN32(std::popcount(a));
      case 0x6A: BIN32(a + b);
      case 0x6B: BIN32(a - b);
      case 0x6C: BIN32(a * b);
      case 0x6D: {
        int32_t b = int32_t(sp[-1]), a = int32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        if (a == INT32_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = uint32_t(a / b);
        break;
      }
      case 0x6E: {
        uint32_t b = uint32_t(sp[-1]), a = uint32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        break;
      }
      case 0x6F: {
        int32_t b = int32_t(sp[-1]), a = int32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : uint32_t(a % b);
        break;
      }
      case 0x70: {
        uint32_t b = uint32_t(sp[-1]), a = uint32_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        break;
      }
      case 0x71: BIN32(a & b);
      case 0x72: BIN32(a | b);
      case 0x73: BIN32(a ^ b);
      case 0x74: BIN32(a << (b & 31));
      case 0x75: BIN32(uint32_t(int32_t(a) >> (b & 31)));
      case 0x76: BIN32(a >> (b & 31));
      case 0x77: BIN32(std::rotl(a, int(b & 31)));
      case 0x78: BIN32(std::rotr(a, int(b & 31)));

      case 0x79: UN64(a ? std::countl_zero(a) : 64);
      case 0x7A: UN64(a ? std::countr_zero(a) : 64);
      case 0x7B: UN64(std::popcount(a));
      case 0x7C: BIN64(a + b);
      case 0x7D: BIN64(a - b);
      case 0x7E: BIN64(a * b);
      case 0x7F: {
        int64_t b = int64_t(sp[-1]), a = int64_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        if (a == INT64_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = uint64_t(a / b);
        break;
      }
      case 0x80: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        break;
      }
      case 0x81: {
        int64_t b = int64_t(sp[-1]), a = int64_t(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : uint64_t(a % b);
        break;
      }
      case 0x82: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        break;
      }
      case 0x83: BIN64(a & b);
      case 0x84: BIN64(a | b);
      case 0x85: BIN64(a ^ b);
      case 0x86: BIN64(a << (b & 63));
      case 0x87: BIN64(uint64_t(int64_t(a) >> (b & 63)));
      case 0x88: BIN64(a >> (b & 63));
      case 0x89: BIN64(std::rotl(a, int(b & 63)));
      case 0x8A: BIN64(std::rotr(a, int(b & 63)));

      case 0x8B: sp[-1] = uint32_t(sp[-1]) & 0x7FFFFFFFu; break;  // abs
      case 0x8C: sp[-1] = uint32_t(sp[-1]) ^ 0x80000000u; break;  // neg
      case 0x8D: FUN32(std::ceil(a));
      case 0x8E: FUN32(std::floor(a));
      case 0x8F: FUN32(std::trunc(a));
      case 0x90: FUN32(Nearest(a));
      case 0x91: FUN32(std::sqrt(a));
      case 0x92: FBIN32(a + b);
      case 0x93: FBIN32(a - b);
      case 0x94: FBIN32(a * b);
      case 0x95: FBIN32(a / b);
      case 0x96: FBIN32(FMin(a, b));
      case 0x97: FBIN32(FMax(a, b));
      case 0x98: {  // copysign
        uint32_t b = uint32_t(sp[-1]), a = uint32_t(sp[-2]);
        --sp;
        sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
        break;
      }
      case 0x99: sp[-1] &= 0x7FFFFFFFFFFFFFFFull; break;
      case 0x9A: sp[-1] ^= 0x8000000000000000ull; break;
      case 0x9B: FUN64(std::ceil(a));
      case 0x9C: FUN64(std::floor(a));
      case 0x9D: FUN64(std::trunc(a));
      case 0x9E: FUN64(Nearest(a));
      case 0x9F: FUN64(std::sqrt(a));
      case 0xA0: FBIN64(a + b);
      case 0xA1: FBIN64(a - b);
      case 0xA2: FBIN64(a * b);
      case 0xA3: FBIN64(a / b);
      case 0xA4: FBIN64(FMin(a, b));
      case 0xA5: FBIN64(FMax(a, b));
      case 0xA6: {
        uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
        break;
      }

      case 0xA7: sp[-1] = uint32_t(sp[-1]); break;
      case 0xA8: TRUNC(int32_t, float, F32, uint32_t);
      case 0xA9: TRUNC(uint32_t, float, F32, uint32_t);
      case 0xAA: TRUNC(int32_t, double, F64, uint32_t);
      case 0xAB: TRUNC(uint32_t, double, F64, uint32_t);
      case 0xAC: sp[-1] = uint64_t(int64_t(int32_t(sp[-1]))); break;
      case 0xAD: sp[-1] = uint32_t(sp[-1]); break;
      case 0xAE: TRUNC(int64_t, float, F32, uint64_t);
      case 0xAF: TRUNC(uint64_t, float, F32, uint64_t);
      case 0xB0: TRUNC(int64_t, double, F64, uint64_t);
      case 0xB1: TRUNC(uint64_t, double, F64, uint64_t);
      case 0xB2: sp[-1] = Bits(float(int32_t(sp[-1]))); break;
      case 0xB3: sp[-1] = Bits(float(uint32_t(sp[-1]))); break;
      case 0xB4: sp[-1] = Bits(float(int64_t(sp[-1]))); break;
      case 0xB5: sp[-1] = Bits(float(sp[-1])); break;
      case 0xB6: sp[-1] = Bits(float(F64(sp[-1]))); break;
      case 0xB7: sp[-1] = Bits(double(int32_t(sp[-1]))); break;
      case 0xB8: sp[-1] = Bits(double(uint32_t(sp[-1]))); break;
      case 0xB9: sp[-1] = Bits(double(int64_t(sp[-1]))); break;
      case 0xBA: sp[-1] = Bits(double(sp[-1])); break;
      case 0xBB: sp[-1] = Bits(double(F32(sp[-1]))); break;
      case 0xBC: sp[-1] = uint32_t(sp[-1]); break;  // reinterpretations keep the bits
      case 0xBD: break;
      case 0xBE: sp[-1] = uint32_t(sp[-1]); break;
      case 0xBF: break;
      case 0xC0: sp[-1] = uint32_t(int32_t(int8_t(sp[-1]))); break;
      case 0xC1: sp[-1] = uint32_t(int32_t(int16_t(sp[-1]))); break;
      case 0xC2: sp[-1] = uint64_t(int64_t(int8_t(sp[-1]))); break;
      case 0xC3: sp[-1] = uint64_t(int64_t(int16_t(sp[-1]))); break;
      case 0xC4: sp[-1] = uint64_t(int64_t(int32_t(sp[-1]))); break;

      case 0xD1: sp[-1] = sp[-1] == 0; break;

      case kOpPrefixFC + 0: sp[-1] = uint32_t(TruncSat<int32_t>(F32(sp[-1]))); break;
      case kOpPrefixFC + 1: sp[-1] = uint32_t(TruncSat<uint32_t>(F32(sp[-1]))); break;
      case kOpPrefixFC + 2: sp[-1] = uint32_t(TruncSat<int32_t>(F64(sp[-1]))); break;
      case kOpPrefixFC + 3: sp[-1] = uint32_t(TruncSat<uint32_t>(F64(sp[-1]))); break;
      case kOpPrefixFC + 4: sp[-1] = uint64_t(TruncSat<int64_t>(F32(sp[-1]))); break;
      case kOpPrefixFC + 5: sp[-1] = uint64_t(TruncSat<uint64_t>(F32(sp[-1]))); break;
      case kOpPrefixFC + 6: sp[-1] = uint64_t(TruncSat<int64_t>(F64(sp[-1]))); break;
      case kOpPrefixFC + 7: sp[-1] = uint64_t(TruncSat<uint64_t>(F64(sp[-1]))); break;
          case kOpPrefixFC + 8: {  // memory.init
            uint32_t d = in.a;
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            uint64_t have = data_dropped_[d] ? 0 : m.data[d].size;
            if (s + n > have || dst + n > msize) TRAP("out of bounds memory access");
            if (n) std::memcpy(mem + dst, m.DataBytes(m.data[d]).data() + s, n);
            break;
          }
          case kOpPrefixFC + 9: data_dropped_[in.a] = true; break;
          case kOpPrefixFC + 10: {  // memory.copy
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            if (s + n > msize || dst + n > msize) TRAP("out of bounds memory access");
            if (n) std::memmove(mem + dst, mem + s, n);
            break;
          }
          case kOpPrefixFC + 11: {  // memory.fill
            uint64_t n = uint32_t(sp[-1]), dst = uint32_t(sp[-3]);
            uint8_t v = uint8_t(sp[-2]);
            sp -= 3;
            if (dst + n > msize) TRAP("out of bounds memory access");
            if (n) std::memset(mem + dst, v, n);
            break;
          }
          case kOpPrefixFC + 12: {  // table.init
            uint32_t e = in.a;
            uint32_t t = uint32_t(in.b);
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            const auto& seg = elems_[e];
            auto& tab = tables_[t];
            if (s + n > seg.size() || dst + n > tab.size()) TRAP("out of bounds table access");
            std::copy(seg.begin() + ptrdiff_t(s), seg.begin() + ptrdiff_t(s + n), tab.begin() + ptrdiff_t(dst));
            break;
          }
          case kOpPrefixFC + 13: {
            uint32_t e = in.a;
            elems_[e].clear();
            elems_[e].shrink_to_fit();
            break;
          }
          case kOpPrefixFC + 14: {  // table.copy
            uint32_t td = in.a;
            uint32_t ts = uint32_t(in.b);
            uint64_t n = uint32_t(sp[-1]), s = uint32_t(sp[-2]), dst = uint32_t(sp[-3]);
            sp -= 3;
            auto& a = tables_[td];
            auto& b = tables_[ts];
            if (s + n > b.size() || dst + n > a.size()) TRAP("out of bounds table access");
            if (n) std::memmove(a.data() + dst, b.data() + s, n * sizeof(uint64_t));
            break;
          }
          case kOpPrefixFC + 15: {  // table.grow
            uint32_t t = in.a;
            uint64_t n = uint32_t(sp[-1]);
            uint64_t v = sp[-2];
            --sp;
            auto& tab = tables_[t];
            uint64_t old = tab.size();
            uint64_t max = std::min<uint64_t>(m.tables[t].limits.max.value_or(UINT32_MAX), opts.max_table_entries);
            if (old + n > max) {
              sp[-1] = 0xFFFFFFFFu;
            } else {
              tab.resize(size_t(old + n), v);
              sp[-1] = uint32_t(old);
            }
            break;
          }
          case kOpPrefixFC + 16: *sp++ = uint32_t(tables_[in.a].size()); break;
          case kOpPrefixFC + 17: {  // table.fill
            uint32_t t = in.a;
            uint64_t n = uint32_t(sp[-1]), dst = uint32_t(sp[-3]);
            uint64_t v = sp[-2];
            sp -= 3;
            auto& tab = tables_[t];
            if (dst + n > tab.size()) TRAP("out of bounds table access");
            std::fill(tab.begin() + ptrdiff_t(dst), tab.begin() + ptrdiff_t(dst + n), v);
            break;
          }
      default:
        if (in.op >= kOpPrefixFD && in.op < kOpPrefixFD + 256) {
          if (const char* trap = RunSimd(in, sp, mem, msize, fn->pool.data())) TRAP(trap);
          break;
        }
        TRAP("invalid instruction");
    }
  }
done: {
  const FuncType& t = m.TypeOfFunc(entry);
  std::copy(vb, vb + t.results.size(), io.begin());
  return {};
}
#undef TRAP
#undef BIN32
#undef BIN64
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
#undef BACK_BRANCH
}

}  // namespace rovel::wasm
