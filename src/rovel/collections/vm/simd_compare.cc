// The wide kernels are compiled once per instruction set that Highway targets
// (foreach_target re-includes this file) and chosen at run time. Only Highway's
// headers are used: its library, once loaded, times its clock for some
// milliseconds in every program that links it (each shell start paid that), so
// the processor is asked here and the kernels are chosen from its answer.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target, so it must name this very
// file and be defined before that header is reached.
#define HWY_TARGET_INCLUDE "rovel/collections/vm/simd_compare.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <atomic>
#include <cstring>
#include <limits>

// From here to HWY_AFTER_NAMESPACE functions are compiled with the current target's instructions,
// so ordinary headers must be included before this point.
HWY_BEFORE_NAMESPACE();
namespace rovel::vm::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One output word: 64 rows from `p` (rows at or beyond `lim` are left to the caller).
template <typename T>
HWY_INLINE uint64_t wordBits(int base, const T* HWY_RESTRICT p, T c, int64_t rows) {
  // The cap of 64 lanes keeps one vector's mask within one output word: 8-bit elements fill a word
  // with two 32-lane AVX2 vectors or a single AVX-512 one.
  const hn::CappedTag<T, 64> d;
  const auto vc = hn::Set(d, c);
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  uint64_t bits = 0;
  // Only whole vectors are loaded, so nothing beyond rows is read. L is a power of two no greater
  // than 64, so with rows at 64 the loop covers the word exactly.
  for (int64_t e = 0; e + L <= rows; e += L) {
    const auto x = hn::LoadU(d, p + e);
    const auto m = base == 0 ? hn::Lt(x, vc) : base == 1 ? hn::Gt(x, vc) : hn::Eq(x, vc);
    // StoreMaskBits may write fewer than eight bytes, so the word starts at zero to keep stray
    // bits out of the OR below.
    uint64_t lane = 0;
    hn::StoreMaskBits(d, m, reinterpret_cast<uint8_t*>(&lane));
    bits |= lane << e;
  }
  return bits;
}

template <typename T>
void kernel(int base, const uint8_t* raw, int64_t c, int64_t n, uint64_t* out, int64_t* done) {
  const T* p = reinterpret_cast<const T*>(raw);
  // The cast is exact only because simdBaseMask has already checked that c fits T; 200 cast to
  // int8_t would become -56 and give wrong answers.
  const T lit = static_cast<T>(c);
  const int64_t L = static_cast<int64_t>(hn::Lanes(hn::CappedTag<T, 64>()));
  const int64_t full = n / 64;
  // Each base is its own loop, so the comparison is chosen once per plane.
  switch (base) {
    case 0:
      for (int64_t w = 0; w < full; w++) out[w] = wordBits<T>(0, p + w * 64, lit, 64);
      break;
    case 1:
      for (int64_t w = 0; w < full; w++) out[w] = wordBits<T>(1, p + w * 64, lit, 64);
      break;
    default:
      for (int64_t w = 0; w < full; w++) out[w] = wordBits<T>(2, p + w * 64, lit, 64);
      break;
  }
  // The last partial word: whole vectors, then the rows the caller reads one by one.
  int64_t rest = n - full * 64;
  // With 100 rows of int16_t on AVX2, L is 16 and rest is 36, so vecRows is 32, done becomes 96
  // and rows 96 to 99 are left to the caller.
  int64_t vecRows = rest / L * L;
  // This write is needed even when vecRows is 0: it then stores a zero word, into which the caller
  // ORs its tail bits. When n is a multiple of 64 there is no such word and out[full] must not be
  // touched.
  if (rest > 0) out[full] = wordBits<T>(base, p + full * 64, lit, vecRows);
  *done = full * 64 + vecRows;
}

void BaseMaskTarget(int base, const uint8_t* raw, int width, bool isUnsigned, int64_t c, int64_t n,
                    uint64_t* out, int64_t* done) {
  // Width and sign are packed into one case value: 2-byte signed is 4, 4-byte unsigned is 9 and
  // takes the default. Widths other than 1, 2 and 4 must be turned away by the caller.
  switch (width * 2 + (isUnsigned ? 1 : 0)) {
    case 2:
      return kernel<int8_t>(base, raw, c, n, out, done);
    case 3:
      return kernel<uint8_t>(base, raw, c, n, out, done);
    case 4:
      return kernel<int16_t>(base, raw, c, n, out, done);
    case 5:
      return kernel<uint16_t>(base, raw, c, n, out, done);
    case 8:
      return kernel<int32_t>(base, raw, c, n, out, done);
    default:
      return kernel<uint32_t>(base, raw, c, n, out, done);
  }
}

// Rows whose code d lies in [a, a + width), as (d - a) < width unsigned; whole words
// only, the rest left to the caller.
void CodesInRangeTarget(const int64_t* codes, int64_t n, uint64_t a, uint64_t width, uint64_t* out, int64_t* done) {
  const hn::CappedTag<uint64_t, 64> d;
  const auto va = hn::Set(d, a), vw = hn::Set(d, width);
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto* p = reinterpret_cast<const uint64_t*>(codes);
  const int64_t full = n / 64;
  for (int64_t w = 0; w < full; w++) {
    uint64_t bits = 0;
    for (int64_t e = 0; e < 64; e += L) {
      // A code below a wraps to a huge unsigned number, so one comparison checks both bounds. For
      // the range 3 to 9 the width is 6: code 8 gives 5 and matches, while code 2 gives 2^64 - 1
      // and does not.
      const auto m = hn::Lt(hn::Sub(hn::LoadU(d, p + w * 64 + e), va), vw);
      uint64_t lane = 0;
      hn::StoreMaskBits(d, m, reinterpret_cast<uint8_t*>(&lane));
      bits |= lane << e;
    }
    out[w] = bits;
  }
  *done = full * 64;
}

}  // namespace rovel::vm::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "rovel/collections/vm/simd_compare.h"
#include "rovel/collections/vm/vec.h"

namespace rovel::vm {

namespace {

// SSE targets are left out on purpose: their kernels can be compiled and chosen, but do not make
// simdAvailable true.
constexpr int64_t kWideTargets = HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL;

bool holds(int64_t x, CmpBase b, int64_t c) {
  return b == kBaseLess ? x < c : b == kBaseGreater ? x > c : x == c;
}

// Elements are widened to int64_t before comparing, which keeps the value of every T used here, so
// a literal outside T's range still gets the right answer. The memcpy lets the plane start at any
// address.
template <typename T>
void scalarTyped(CmpBase base, const uint8_t* raw, int64_t c, int64_t n, uint64_t* out) {
  for (int64_t w = 0; w * 64 < n; w++) {
    uint64_t bits = 0;
    int64_t end = std::min<int64_t>(n, w * 64 + 64);
    for (int64_t r = w * 64; r < end; r++) {
      T x;
      std::memcpy(&x, raw + r * static_cast<int64_t>(sizeof(T)), sizeof(T));
      // The bool becomes 64 bits wide before the shift, which can be as large as 63.
      bits |= uint64_t{holds(static_cast<int64_t>(x), base, c)} << (r - w * 64);
    }
    out[w] = bits;
  }
}

}  // namespace

// The index in this table is the operator code that cmpBaseOf looks up, so both orders must stay
// the same.
int cmpOpCode(std::string_view op) {
  static constexpr std::string_view kOps[] = {"<", "<=", ">", ">=", "==", "!="};
  for (int i = 0; i < 6; i++) {
    if (op == kOps[i]) return i;
  }
  return -1;
}

// Three base comparisons serve six operators, since integers have no unordered values: "<=" (code
// 1) is "greater" inverted. The code indexes the tables unchecked, so callers must reject -1 and
// anything above 5 first.
CmpBase cmpBaseOf(int code, bool* inverted) {
  static constexpr CmpBase kBase[] = {kBaseLess, kBaseGreater, kBaseGreater, kBaseLess, kBaseEqual, kBaseEqual};
  static constexpr bool kInv[] = {false, true, false, true, false, true};
  *inverted = kInv[code];
  return kBase[code];
}

void invertMask(std::span<uint64_t> out, int64_t n) {
  int64_t w = MaskWords(n);
  for (int64_t k = 0; k < w; k++) out[static_cast<size_t>(k)] = ~out[static_cast<size_t>(k)];
  // Complementing also sets the bits past the last row, so they are cleared again: for n = 100 the
  // last word keeps its low 36 bits. A multiple of 64 has to be skipped, because its mask would be
  // 0 and would wipe a full word.
  if (w > 0 && n % 64 != 0) out[static_cast<size_t>(w - 1)] &= (uint64_t{1} << (n % 64)) - 1;
}

namespace {

// The instruction sets each kernel target is compiled for (Highway's target
// strings), as the processor reports them with the register state the system
// saves for them; a target runs only where all of its sets do.
int64_t askProcessor() {
  // The supports queries below read data that this call fills in; repeating it does no harm.
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3");
  const bool sse4 = ssse3 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes");
  const bool avx2 = sse4 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
  // The static target is the one the whole program is built for, so it is included without asking.
  // Each later level also requires the one before it.
  int64_t t = HWY_STATIC_TARGET;
  if (ssse3) t |= HWY_SSSE3;
  if (sse4) t |= HWY_SSE4;
  if (avx2) t |= HWY_AVX2;
  if (avx3) t |= HWY_AVX3;
  return t;
}

// Asking the processor is slow (an exit to the hypervisor on a virtual machine), so
// the answer is kept: -1 until first asked.
std::atomic<int64_t> gTargets{-1};
// A nonzero value replaces the processor's answer in targets(); 0 means nothing is forced.
std::atomic<int64_t> gTestTargets{0};

// A forced set wins over the kept answer. Two threads may both find -1 and ask the processor, but
// they store the same result, so relaxed ordering is enough.
int64_t targets() {
  if (const int64_t forced = gTestTargets.load(std::memory_order_relaxed); forced != 0) return forced;
  int64_t t = gTargets.load(std::memory_order_relaxed);
  if (t < 0) {
    t = askProcessor();
    gTargets.store(t, std::memory_order_relaxed);
  }
  return t;
}

// The kernels of the best target both compiled here and in targets, which always
// holds the static one.
struct kernels {
  decltype(&HWY_STATIC_DISPATCH(BaseMaskTarget)) baseMask;
  decltype(&HWY_STATIC_DISPATCH(CodesInRangeTarget)) codesInRange;
  int64_t target;
};

// The checks run from the widest target down, so the first match is the best one. Each sits under
// #if because a target's namespace exists only when it was compiled; a bit in t without a compiled
// kernel falls through to the next check.
kernels kernelsFor(int64_t t) {
#if HWY_TARGETS & HWY_AVX3
  if (t & HWY_AVX3) return {&N_AVX3::BaseMaskTarget, &N_AVX3::CodesInRangeTarget, HWY_AVX3};
#endif
#if HWY_TARGETS & HWY_AVX2
  if (t & HWY_AVX2) return {&N_AVX2::BaseMaskTarget, &N_AVX2::CodesInRangeTarget, HWY_AVX2};
#endif
#if HWY_TARGETS & HWY_SSE4
  if (t & HWY_SSE4) return {&N_SSE4::BaseMaskTarget, &N_SSE4::CodesInRangeTarget, HWY_SSE4};
#endif
#if HWY_TARGETS & HWY_SSSE3
  if (t & HWY_SSSE3) return {&N_SSSE3::BaseMaskTarget, &N_SSSE3::CodesInRangeTarget, HWY_SSSE3};
#endif
  return {&HWY_STATIC_DISPATCH(BaseMaskTarget), &HWY_STATIC_DISPATCH(CodesInRangeTarget), HWY_STATIC_TARGET};
}

}  // namespace

bool simdAvailable() { return (targets() & kWideTargets) != 0; }

// A set forced by simdSetTargetsForTest stays in force; only the kept answer is dropped, and the
// next targets() call that needs it asks again.
void simdRedetect() { gTargets.store(-1, std::memory_order_relaxed); }

int64_t simdProcessorTargets() { return targets() & HWY_TARGETS; }

// The set is taken as given, so kernels may be run afterwards only if the processor has the
// targets named.
void simdSetTargetsForTest(int64_t t) { gTestTargets.store(t, std::memory_order_relaxed); }

const char* simdTargetName() { return hwy::TargetName(kernelsFor(targets()).target); }

// These are the widths simdBaseMask accepts. The literal is not known here, so a later comparison
// can still be declined for its range.
bool RawColumnUseful(int64_t width) { return simdAvailable() && (width == 1 || width == 2 || width == 4); }

uint64_t scalarTailInt(CmpBase base, const uint8_t* raw, int64_t width, bool isUnsigned, int64_t c,
                       int64_t from, int64_t n, int64_t wordStart) {
  uint64_t bits = 0;
  // Rows before from leave zero bits, so the result can be ORed into a partly filled word. from
  // must not be below wordStart, or the shift would be negative.
  for (int64_t r = from; r < n && r < wordStart + 64; r++) {
    bits |= uint64_t{holds(widenTyped(raw + r * width, width, isUnsigned), base, c)} << (r - wordStart);
  }
  return bits;
}

void scalarBaseMaskRaw(CmpBase base, const uint8_t* raw, int64_t width, bool isUnsigned, int64_t c,
                       int64_t n, uint64_t* out) {
  // The common widths read typed elements; the others byte by byte.
  switch (width * 2 + (isUnsigned ? 1 : 0)) {
    case 2:
      return scalarTyped<int8_t>(base, raw, c, n, out);
    case 3:
      return scalarTyped<uint8_t>(base, raw, c, n, out);
    case 4:
      return scalarTyped<int16_t>(base, raw, c, n, out);
    case 5:
      return scalarTyped<uint16_t>(base, raw, c, n, out);
    case 8:
      return scalarTyped<int32_t>(base, raw, c, n, out);
    case 9:
      return scalarTyped<uint32_t>(base, raw, c, n, out);
    case 16:
      return scalarTyped<int64_t>(base, raw, c, n, out);
    default:
      // Widths 3, 5, 6 and 7 and unsigned 8 end up here, one whole word per call.
      for (int64_t w = 0; w * 64 < n; w++) out[w] = scalarTailInt(base, raw, width, isUnsigned, c, w * 64, n, w * 64);
  }
}

void scalarBaseMaskInts(CmpBase base, const int64_t* ints, int64_t c, int64_t n, uint64_t* out) {
  for (int64_t w = 0; w * 64 < n; w++) {
    uint64_t bits = 0;
    int64_t end = std::min<int64_t>(n, w * 64 + 64);
    for (int64_t r = w * 64; r < end; r++) bits |= uint64_t{holds(ints[r], base, c)} << (r - w * 64);
    out[w] = bits;
  }
}

bool simdBaseMask(CmpBase base, const uint8_t* raw, int64_t width, bool isUnsigned, int64_t c,
                  int64_t n, uint64_t* out) {
  if (!simdAvailable()) return false;
  // A literal outside the element type's range cannot be held in a vector lane, so it is declined
  // before anything is written to out.
  bool fits;
  switch (width) {
    case 1:
      fits = isUnsigned ? (c >= 0 && c <= 255) : (c >= -128 && c <= 127);
      break;
    case 2:
      fits = isUnsigned ? (c >= 0 && c <= 65535) : (c >= -32768 && c <= 32767);
      break;
    case 4:
      fits = isUnsigned ? (c >= 0 && c <= 4294967295LL) : (c >= -2147483648LL && c <= 2147483647LL);
      break;
    default:
      fits = false;
  }
  if (!fits) return false;
  // The check comes after the range test, so an empty column gets the same verdict as a full one
  // with that width and literal.
  if (n <= 0) return true;
  int64_t done = 0;
  kernelsFor(targets()).baseMask(base, raw, static_cast<int>(width), isUnsigned, c, n, out, &done);
  // The tail is ORed into the word holding row done, keeping the bits the kernel put there. For n
  // = 100 and done = 96 that is word 1, whose bits 32 to 35 are added.
  if (done < n) out[done / 64] |= scalarTailInt(base, raw, width, isUnsigned, c, done, n, done / 64 * 64);
  return true;
}

void codesInRange(const int64_t* codes, int64_t n, int64_t a, int64_t b, uint64_t* out) {
  if (n <= 0) return;
  const auto ua = static_cast<uint64_t>(a);
  // An empty or reversed range gets width 0, which no unsigned difference is below, so its rows
  // come out clear. Subtracting as unsigned also avoids signed overflow for far-apart bounds.
  const uint64_t width = b > a ? static_cast<uint64_t>(b) - ua : 0;
  int64_t done = 0;
  // The set is read once, so the test and the kernel choice agree. Without a wide target done
  // stays 0 and the loop below does all rows; otherwise it does just the last partial word.
  if (const int64_t t = targets(); (t & kWideTargets) != 0) kernelsFor(t).codesInRange(codes, n, ua, width, out, &done);
  for (int64_t w = done / 64; w * 64 < n; w++) {
    uint64_t bits = 0;
    for (int64_t r = w * 64; r < n && r < w * 64 + 64; r++) {
      bits |= uint64_t{static_cast<uint64_t>(codes[r]) - ua < width} << (r - w * 64);
    }
    out[w] = bits;
  }
}

bool CompareRawPlane(std::string_view op, std::span<const uint8_t> raw, int64_t width, bool isUnsigned,
                     int64_t c, int64_t n, std::span<uint64_t> out) {
  int code = cmpOpCode(op);
  if (code < 0 || width < 1 || width > 8 || n < 0) return false;
  // Dividing the plane's size, instead of multiplying n by width, cannot overflow for a huge n.
  if (static_cast<int64_t>(raw.size()) / width < n || static_cast<int64_t>(out.size()) < MaskWords(n)) return false;
  bool inv;
  CmpBase base = cmpBaseOf(code, &inv);
  if (!simdBaseMask(base, raw.data(), width, isUnsigned, c, n, out.data())) return false;
  // Inversion has to follow the base comparison, and it leaves the bits past row n clear.
  if (inv) invertMask(out, n);
  return true;
}

bool CompareIntsPlane(std::string_view op, std::span<const int64_t> ints, int64_t c, int64_t n,
                      std::span<uint64_t> out) {
  int code = cmpOpCode(op);
  if (code < 0 || n < 0 || static_cast<int64_t>(ints.size()) < n ||
      static_cast<int64_t>(out.size()) < MaskWords(n)) {
    return false;
  }
  bool inv;
  CmpBase base = cmpBaseOf(code, &inv);
  // Both sides are full 64-bit integers here, so no literal has to be declined for its range.
  scalarBaseMaskInts(base, ints.data(), c, n, out.data());
  if (inv) invertMask(out, n);
  return true;
}

bool simdCompareRaw(int code, Vec* v, int64_t c) {
  const int64_t n = v->n;
  if (code < 0 || code > 5 || v->RawWidth < 1 || v->RawWidth > 8) return false;
  // A constant vector needs only one stored row, whatever its row count. Both checks come before
  // the first change to v, which is what leaves it untouched on false.
  if (static_cast<int64_t>(v->Raw.size()) / v->RawWidth < (v->Const ? 1 : n)) return false;
  if (v->Const) {
    // One row stands for all: compare it and fill the planes.
    v->ensureInts();
    bool inv;
    CmpBase base = cmpBaseOf(code, &inv);
    // Comparing with inv flips the base result for "<=", ">=" and "!=", as invertMask does for
    // whole masks.
    bool h = holds(v->I[0], base, c) != inv;
    v->fillMaskConst(h ? kMaskTrue : kMaskFalse);
    return true;
  }
  auto w = static_cast<size_t>(MaskWords(n));
  v->Lo.resize(w);
  v->Hi.assign(w, 0);
  bool inv;
  CmpBase base = cmpBaseOf(code, &inv);
  // A declined kernel has written nothing, so the scalar form fills every word from the widened
  // integers, for instance for an 8-byte column or an out-of-range literal.
  if (!simdBaseMask(base, v->Raw.data(), v->RawWidth, v->RawUnsigned, c, n, v->Lo.data())) {
    v->ensureInts();
    scalarBaseMaskInts(base, v->I.data(), c, n, v->Lo.data());
  }
  if (inv) invertMask(v->Lo, n);
  v->Mask = true;
  v->Const = false;
  // The kernel reads straight from the raw plane, so it can be let go only after the words are
  // written.
  v->dropRaw();
  return true;
}

}  // namespace rovel::vm
#endif  // HWY_ONCE
