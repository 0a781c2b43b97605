// The 128-bit vector instructions. A v128 is two stack words, its low half
// first, so its 16 bytes lie in memory order; lanes are little-endian.
// Lane arithmetic uses the compiler's vector types: their comparisons give
// the all-ones or zero lanes the instructions want, and integer lanes are
// unsigned where they may wrap.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "rovel/collections/wasm/internal.h"

namespace rovel::wasm {
namespace {

using u8x16 = uint8_t __attribute__((vector_size(16)));
using i8x16 = int8_t __attribute__((vector_size(16)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using i16x8 = int16_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u64x2 = uint64_t __attribute__((vector_size(16)));
using i64x2 = int64_t __attribute__((vector_size(16)));
using f32x4 = float __attribute__((vector_size(16)));
using f64x2 = double __attribute__((vector_size(16)));

// No primary definition exists, so asking for the vector of another lane type fails to compile
// instead of picking a wrong width.
template <class T> struct VecOf;
template <> struct VecOf<uint8_t> { using type = u8x16; };
template <> struct VecOf<int8_t> { using type = i8x16; };
template <> struct VecOf<uint16_t> { using type = u16x8; };
template <> struct VecOf<int16_t> { using type = i16x8; };
template <> struct VecOf<uint32_t> { using type = u32x4; };
template <> struct VecOf<int32_t> { using type = i32x4; };
template <> struct VecOf<uint64_t> { using type = u64x2; };
template <> struct VecOf<int64_t> { using type = i64x2; };
template <> struct VecOf<float> { using type = f32x4; };
template <> struct VecOf<double> { using type = f64x2; };
template <class T>
using Vec = typename VecOf<T>::type;
// Indexing a vector yields a reference to a lane; stripping the reference and const leaves the
// plain lane type, uint8_t for u8x16 for example.
template <class V>
using LaneOf = std::remove_cvref_t<decltype(std::declval<V&>()[0])>;

// Stack words are aligned for uint64_t only, while a vector type expects 16 bytes, so the value is
// copied bytewise instead of being read through a cast pointer.
template <class V>
V Get(const uint64_t* p) {
  V v;
  std::memcpy(&v, p, 16);
  return v;
}
// The bytes go in unchanged whatever the lane type, so a result written as i16x8 can be read back
// later as u8x16 without conversion.
template <class V>
void Put(uint64_t* p, const V& v) {
  std::memcpy(p, &v, 16);
}

template <class T>
constexpr int Lanes() {
  return 16 / int(sizeof(T));
}

// Lane by lane through a function, for what the vector types cannot say.
template <class V, class F>
V Map(V a, F f) {
  V r;
  for (int i = 0; i < Lanes<LaneOf<V>>(); ++i) r[i] = f(a[i]);
  return r;
}
// For functions that change the lane type. The loop counts the lanes of R, so a must have at least
// that many; the callers here pair four lanes with four.
template <class R, class V, class F>
Vec<R> MapTo(V a, F f) {
  Vec<R> r;
  for (int i = 0; i < Lanes<R>(); ++i) r[i] = f(a[i]);
  return r;
}
template <class V, class F>
V Map2(V a, V b, F f) {
  V r;
  for (int i = 0; i < Lanes<LaneOf<V>>(); ++i) r[i] = f(a[i], b[i]);
  return r;
}

// The caller computes in int64_t, where the exact result fits, and the clamp brings it back:
// Sat<uint8_t>(-5) is 0 and Sat<int8_t>(200) is 127. T's own limits must fit int64_t as well.
template <class T>
T Sat(int64_t v) {
  return T(std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}


// Truncation toward zero, saturated at the integer's ends, NaN to 0.
template <class I, class F>
I TruncSat(F x) {
  // NaN has to go first: it fails both range tests below and also x < 0, so it would otherwise
  // come out as the maximum.
  if (std::isnan(x)) return 0;
  F t = std::trunc(x);
  constexpr int bits = std::numeric_limits<I>::digits;
  // This is 2^31 for int32_t and 2^32 for uint32_t. A power of two is exact in F, whereas
  // 2147483647 is not a float and would round up, so the range test uses a strict t < hi.
  F hi = std::ldexp(F(1), bits);
  if constexpr (std::is_signed_v<I>) {
    if (t >= -hi && t < hi) return I(t);
  } else {
    // The test looks at the truncated value, so -0.5 becomes -0 and converts to 0. From -1 down
    // the value falls through to the minimum, which is also 0 here.
    if (t > F(-1) && t < hi) return I(t);
  }
  return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// The bit of each lane's top bit, lane 0 lowest.
template <class V>
uint32_t Bitmask(V a) {
  using S = std::make_signed_t<LaneOf<V>>;
  // Reading the lane as signed makes its top bit the sign. A u64x2 holding {1, 2^63} gives 2,
  // since only lane 1 is negative.
  uint32_t r = 0;
  for (int i = 0; i < Lanes<S>(); ++i)
    if (S(a[i]) < 0) r |= 1u << i;
  return r;
}
// One zero lane settles the answer, so the loop stops there. The result is the i32 0 or 1 and not
// a mask.
template <class V>
uint32_t AllTrue(V a) {
  for (int i = 0; i < Lanes<LaneOf<V>>(); ++i)
    if (a[i] == 0) return 0;
  return 1;
}

// Lanes of half width widened: from the low or the high half of a.
template <class Wide, class V>
Vec<Wide> Extend(V a, bool high) {
  Vec<Wide> r;
  // The wide lane count is half the narrow one, so it is also the index where the high half
  // starts: 8 when i8x16 widens to int16_t.
  int off = high ? Lanes<Wide>() : 0;
  // The lane type of V decides how the new bits are filled: byte 0xFF becomes -1 from an i8x16 but
  // 255 from a u8x16.
  for (int i = 0; i < Lanes<Wide>(); ++i) r[i] = Wide(a[i + off]);
  return r;
}
template <class Wide, class V>
Vec<Wide> ExtMul(V a, V b, bool high) {
  using UW = std::make_unsigned_t<Wide>;
  // Both inputs are widened before the multiplication, so the product keeps its upper half: 255 *
  // 255 = 65025 fits a uint16_t lane, though not a byte.
  Vec<Wide> x = Extend<Wide>(a, high), y = Extend<Wide>(b, high);
  Vec<Wide> r;
  for (int i = 0; i < Lanes<Wide>(); ++i) r[i] = Wide(UW(x[i]) * UW(y[i]));
  return r;
}
// Neighbouring lanes 2i and 2i + 1 are widened before they are added, so the sum cannot overflow:
// bytes 255 and 255 give 510 in a 16-bit lane.
template <class Wide, class V>
Vec<Wide> ExtAddPairwise(V a) {
  Vec<Wide> r;
  for (int i = 0; i < Lanes<Wide>(); ++i) r[i] = Wide(Wide(a[2 * i]) + Wide(a[2 * i + 1]));
  return r;
}
// Narrowing with saturation: lanes of a then of b.
template <class Out, class V>
Vec<Out> Narrow(V a, V b) {
  Vec<Out> r;
  // Each input has n lanes and the result 2n, so b's lanes start at n. The callers pass signed
  // inputs even for unsigned outputs: narrowing to uint8_t takes 300 to 255 and -5 to 0.
  constexpr int n = Lanes<LaneOf<V>>();
  for (int i = 0; i < n; ++i) {
    r[i] = Sat<Out>(a[i]);
    r[i + n] = Sat<Out>(b[i]);
  }
  return r;
}

// The sum is formed in int64_t, which holds it exactly for the 8- and 16-bit lanes used here:
// int8_t 100 + 100 is 200 and comes back as 127.
template <class V>
V AddSat(V a, V b) {
  using L = LaneOf<V>;
  return Map2(a, b, [](L x, L y) { return Sat<L>(int64_t(x) + int64_t(y)); });
}
template <class V>
V SubSat(V a, V b) {
  using L = LaneOf<V>;
  return Map2(a, b, [](L x, L y) { return Sat<L>(int64_t(x) - int64_t(y)); });
}
template <class V>
V Avgr(V a, V b) {
  using L = LaneOf<V>;
  // The added 1 rounds halves up, and 32 bits leave room for the carry: bytes 255 and 254 give
  // (255 + 254 + 1) >> 1 = 255.
  return Map2(a, b, [](L x, L y) { return L((uint32_t(x) + uint32_t(y) + 1) >> 1); });
}
// Wrapping abs and neg: the lane's most negative value stays.
template <class V>
V Abs(V a) {
  using S = LaneOf<V>;
  using U = std::make_unsigned_t<S>;
  // Subtracting through the unsigned type avoids negating the minimum as a signed value. For
  // int8_t -128 the difference cast back is -128 again.
  return Map(a, [](S x) { return x < 0 ? S(U(0) - U(x)) : x; });
}
template <class V>
V Neg(V a) {
  using S = LaneOf<V>;
  using U = std::make_unsigned_t<S>;
  return Map(a, [](S x) { return S(U(0) - U(x)); });
}
template <class V>
V MinV(V a, V b) {
  using L = LaneOf<V>;
  return Map2(a, b, [](L x, L y) { return std::min(x, y); });
}
template <class V>
V MaxV(V a, V b) {
  using L = LaneOf<V>;
  return Map2(a, b, [](L x, L y) { return std::max(x, y); });
}
// Shift counts are taken modulo the lane width.
template <class V>
V Shl(V a, uint32_t n) {
  using L = LaneOf<V>;
  // C++ leaves a shift by the operand's width or more undefined, so the count is reduced first: 9
  // on a byte lane shifts by 1. Callers pass unsigned lanes, since the left shift is the same for
  // either sign.
  return Map(a, [n](L x) { return L(x << (n % (8 * sizeof(L)))); });
}
template <class V>
V Shr(V a, uint32_t n) {
  using L = LaneOf<V>;
  // The lane type chooses the kind of shift: byte 0x80 shifted right by 1 is 0xC0 as int8_t, which
  // copies the sign, and 0x40 as uint8_t.
  return Map(a, [n](L x) { return L(x >> (n % (8 * sizeof(L)))); });
}

}  // namespace

// Runs one vector instruction on the operand stack and returns null, or the message of the trap.
// sp points one word past the top and is updated in place. Operand counts and types are not
// checked here; the caller must pass code that validation has accepted, with in.a and in.b as
// Checker::Simd emitted them.
const char* RunSimd(const Instr& in, uint64_t*& sp, uint8_t* mem, uint64_t msize, const uint64_t* pool) {
  const uint32_t sub = in.op - kOpPrefixFD;
  // A memory range of n bytes at the popped address plus the offset.
  auto at = [&](uint64_t base, uint64_t n) -> uint8_t* {
    // The popped word is cut to 32 bits and the sum is formed in 64, so address 0xFFFFFFFF with
    // offset 1 is compared as 0x100000000 and does not wrap to 0.
    uint64_t ea = uint32_t(base) + uint64_t(in.a);
    // The test covers the whole range before memory is touched, so a failing store writes nothing,
    // and the callers return with sp as it was.
    if (ea + n > msize) return nullptr;
    return mem + ea;
  };
  constexpr const char* kOob = "out of bounds memory access";
  // Both pointers are fixed on entry and do not follow sp. v2 means an operand only for
  // instructions that have two vectors on top; the shifts and lane replacements address sp - 3
  // themselves.
  uint64_t* const v1 = sp - 2;  // the top v128
  uint64_t* const v2 = sp - 4;  // the one below it
  // Binary: the result replaces the lower operand.
#define B(T, expr)                           \
  {                                          \
    T a = Get<T>(v2), b = Get<T>(v1);        \
    Put(v2, T(expr));                        \
    sp -= 2;                                 \
    return nullptr;                          \
  }
// A unary result overwrites its operand, so sp stays put. Like the other macros, this one returns
// from RunSimd, which is why the one-line cases below need no break.
#define U(T, expr)                           \
  {                                          \
    T a = Get<T>(v1);                        \
    Put(v1, T(expr));                        \
    return nullptr;                          \
  }
  // Comparisons: masks come back as signed lanes of the same width.
#define C(T, expr)                           \
  {                                          \
    T a = Get<T>(v2), b = Get<T>(v1);        \
    auto r = (expr);                         \
    Put(v2, r);                              \
    sp -= 2;                                 \
    return nullptr;                          \
  }
  // To an i32: the v128 becomes one word.
#define T32(T, expr)                         \
  {                                          \
    T a = Get<T>(v1);                        \
    sp -= 1;                                 \
    sp[-1] = uint32_t(expr);                 \
    return nullptr;                          \
  }
  // Shifts: (v128, i32).
#define SH(T, expr)                          \
  {                                          \
    uint32_t n = uint32_t(sp[-1]);           \
    T a = Get<T>(sp - 3);                    \
    Put(sp - 3, T(expr));                    \
    sp -= 1;                                 \
    return nullptr;                          \
  }
  switch (sub) {
    // The one-word address gives way to a two-word vector starting in the same slot, so the copy
    // goes to sp - 1 and the stack grows by one word. The other loads below do the same.
    case 0: {
      uint8_t* p = at(sp[-1], 16);
      if (!p) return kOob;
      std::memcpy(sp - 1, p, 16);
      sp += 1;
      return nullptr;
    }
    // These read 8 bytes and widen them to 16. Odd numbers sign-extend and even ones zero-extend,
    // from 8, 16 and 32 bits in turn; the pieces are copied out by memcpy, as the address may be
    // unaligned.
    case 1: case 2: case 3: case 4: case 5: case 6: {
      uint8_t* p = at(sp[-1], 8);
      if (!p) return kOob;
      uint8_t b[8];
      std::memcpy(b, p, 8);
      u8x16 r{};
      auto put = [&](auto wide) { std::memcpy(&r, &wide, 16); };
      switch (sub) {
        case 1: { i16x8 w; for (int i = 0; i < 8; ++i) w[i] = int8_t(b[i]); put(w); break; }
        case 2: { i16x8 w; for (int i = 0; i < 8; ++i) w[i] = b[i]; put(w); break; }
        case 3: { i32x4 w; for (int i = 0; i < 4; ++i) { int16_t x; std::memcpy(&x, b + 2 * i, 2); w[i] = x; } put(w); break; }
        case 4: { i32x4 w; for (int i = 0; i < 4; ++i) { uint16_t x; std::memcpy(&x, b + 2 * i, 2); w[i] = x; } put(w); break; }
        case 5: { i64x2 w; for (int i = 0; i < 2; ++i) { int32_t x; std::memcpy(&x, b + 4 * i, 4); w[i] = x; } put(w); break; }
        default: { i64x2 w; for (int i = 0; i < 2; ++i) { uint32_t x; std::memcpy(&x, b + 4 * i, 4); w[i] = x; } put(w); break; }
      }
      Put(sp - 1, r);
      sp += 1;
      return nullptr;
    }
    case 7: case 8: case 9: case 10: {  // load and splat
      // The element size doubles with the number: 7 loads 1 byte, 8 loads 2, 9 loads 4 and 10
      // loads 8. Only that many bytes must be in bounds, not 16.
      int n = 1 << (sub - 7);
      uint8_t* p = at(sp[-1], uint64_t(n));
      if (!p) return kOob;
      uint8_t r[16];
      for (int i = 0; i < 16; i += n) std::memcpy(r + i, p, size_t(n));
      std::memcpy(sp - 1, r, 16);
      sp += 1;
      return nullptr;
    }
    case 92: case 93: {  // load and zero the rest
      int n = sub == 92 ? 4 : 8;
      uint8_t* p = at(sp[-1], uint64_t(n));
      if (!p) return kOob;
      // The zero initializer supplies the upper lanes, since the copy below fills just the first 4
      // or 8 bytes.
      uint8_t r[16] = {};
      std::memcpy(r, p, size_t(n));
      std::memcpy(sp - 1, r, 16);
      sp += 1;
      return nullptr;
    }
    // The address was pushed before the vector, so it lies under its two words at sp[-3]. All
    // three words are popped.
    case 11: {
      uint8_t* p = at(sp[-3], 16);
      if (!p) return kOob;
      std::memcpy(p, sp - 2, 16);
      sp -= 3;
      return nullptr;
    }
    case 84: case 85: case 86: case 87: case 88: case 89: case 90: case 91: {
      // 84 to 87 load a lane and 88 to 91 store one, in the same order of widths; 86 and 90 both
      // give 1 << 2 = 4 bytes.
      int n = 1 << ((sub - 84) & 3);
      uint8_t* p = at(sp[-3], uint64_t(n));
      if (!p) return kOob;
      uint8_t* lane = reinterpret_cast<uint8_t*>(sp - 2) + in.b * uint64_t(n);
      if (sub < 88) {
        std::memcpy(lane, p, size_t(n));
        // The changed vector moves down one word over the popped address. Source and destination
        // share 8 bytes, so this must be memmove.
        std::memmove(sp - 3, sp - 2, 16);
        sp -= 1;
      } else {
        std::memcpy(p, lane, size_t(n));
        sp -= 3;
      }
      return nullptr;
    }
    case 12:
      // in.a is the index of the first of the two words that Checker::Bytes16 put into the pool,
      // the low half first.
      sp[0] = pool[in.a];
      sp[1] = pool[in.a + 1];
      sp += 2;
      return nullptr;
    case 13: {  // shuffle
      uint8_t ab[32], r[16], idx[16];
      // The two operands are adjacent on the stack, so one copy fetches both: bytes 0 to 15 are
      // the lower operand and 16 to 31 the upper. The copies also keep the inputs intact while the
      // result replaces them.
      std::memcpy(ab, v2, 32);
      std::memcpy(idx, pool + in.a, 16);
      for (int i = 0; i < 16; ++i) r[i] = ab[idx[i]];
      std::memcpy(v2, r, 16);
      sp -= 2;
      return nullptr;
    }
    case 14: {  // swizzle
      uint8_t a[16], s[16], r[16];
      std::memcpy(a, v2, 16);
      std::memcpy(s, v1, 16);
      // Unlike shuffle, the indices are run-time data, so each is tested; 16 and above select 0.
      for (int i = 0; i < 16; ++i) r[i] = s[i] < 16 ? a[s[i]] : 0;
      std::memcpy(v2, r, 16);
      sp -= 2;
      return nullptr;
    }
    case 15: case 16: case 17: case 18: case 19: case 20: {  // splat
      // The scalar is copied out first because the result overwrites its slot. Floats are held as
      // raw bits, so copying the low n bytes serves integers and floats alike.
      uint64_t x = sp[-1];
      int n = sub == 15 ? 1 : sub == 16 ? 2 : (sub == 17 || sub == 19) ? 4 : 8;
      uint8_t r[16];
      for (int i = 0; i < 16; i += n) std::memcpy(r + i, &x, size_t(n));
      std::memcpy(sp - 1, r, 16);
      sp += 1;
      return nullptr;
    }
    case 21: case 22: case 24: case 25: case 27: case 29: case 31: case 33: {  // extract
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(v1);
      uint64_t r = 0;
      switch (sub) {
        // The sign is extended to 32 bits and no further: lane 0xFF becomes the word
        // 0x00000000FFFFFFFF, with the upper half zero as for the i32 constants that the checker
        // emits.
        case 21: r = uint32_t(int32_t(int8_t(bytes[in.b]))); break;
        case 22: r = bytes[in.b]; break;
        case 24: { int16_t x; std::memcpy(&x, bytes + 2 * in.b, 2); r = uint32_t(int32_t(x)); break; }
        case 25: { uint16_t x; std::memcpy(&x, bytes + 2 * in.b, 2); r = x; break; }
        case 27: case 31: { uint32_t x; std::memcpy(&x, bytes + 4 * in.b, 4); r = x; break; }
        default: std::memcpy(&r, bytes + 8 * in.b, 8); break;
      }
      sp -= 1;
      sp[-1] = r;
      return nullptr;
    }
    case 23: case 26: case 28: case 30: case 32: case 34: {  // replace
      // The scalar is on top and the vector lies under it at sp - 3, so the lane is patched in
      // place and only the scalar is popped.
      int n = sub == 23 ? 1 : sub == 26 ? 2 : (sub == 28 || sub == 32) ? 4 : 8;
      uint64_t x = sp[-1];
      std::memcpy(reinterpret_cast<uint8_t*>(sp - 3) + in.b * uint64_t(n), &x, size_t(n));
      sp -= 1;
      return nullptr;
    }

    // Equality does not depend on sign, so one unsigned form serves both. The ordered comparisons
    // come in signed and unsigned pairs, because 0xFF is -1 in one and 255 in the other.
    case 35: C(u8x16, a == b);
    case 36: C(u8x16, a != b);
    case 37: C(i8x16, a < b);
    case 38: C(u8x16, a < b);
    case 39: C(i8x16, a > b);
    case 40: C(u8x16, a > b);
    case 41: C(i8x16, a <= b);
    case 42: C(u8x16, a <= b);
    case 43: C(i8x16, a >= b);
    case 44: C(u8x16, a >= b);
    case 45: C(u16x8, a == b);
    case 46: C(u16x8, a != b);
    case 47: C(i16x8, a < b);
    case 48: C(u16x8, a < b);
    case 49: C(i16x8, a > b);
    case 50: C(u16x8, a > b);
    case 51: C(i16x8, a <= b);
    case 52: C(u16x8, a <= b);
    case 53: C(i16x8, a >= b);
    case 54: C(u16x8, a >= b);
    case 55: C(u32x4, a == b);
    case 56: C(u32x4, a != b);
    case 57: C(i32x4, a < b);
    case 58: C(u32x4, a < b);
    case 59: C(i32x4, a > b);
    case 60: C(u32x4, a > b);
    case 61: C(i32x4, a <= b);
    case 62: C(u32x4, a <= b);
    case 63: C(i32x4, a >= b);
    case 64: C(u32x4, a >= b);
    // Float comparisons follow IEEE: a lane with a NaN on either side gives zeros, except for !=,
    // which gives ones.
    case 65: C(f32x4, a == b);
    case 66: C(f32x4, a != b);
    case 67: C(f32x4, a < b);
    case 68: C(f32x4, a > b);
    case 69: C(f32x4, a <= b);
    case 70: C(f32x4, a >= b);
    case 71: C(f64x2, a == b);
    case 72: C(f64x2, a != b);
    case 73: C(f64x2, a < b);
    case 74: C(f64x2, a > b);
    case 75: C(f64x2, a <= b);
    case 76: C(f64x2, a >= b);

    // Bitwise operations do not care about lane boundaries, so two 64-bit lanes stand for every
    // width.
    case 77: U(u64x2, ~a);
    case 78: B(u64x2, a & b);
    case 79: B(u64x2, a & ~b);
    case 80: B(u64x2, a | b);
    case 81: B(u64x2, a ^ b);
    // The mask c was pushed last. Where its bit is 1 the result takes a, the deepest operand, and
    // elsewhere b; three vectors become one, hence sp drops by four words.
    case 82: {  // bitselect
      u64x2 a = Get<u64x2>(sp - 6), b = Get<u64x2>(v2), c = Get<u64x2>(v1);
      Put(sp - 6, u64x2((a & c) | (b & ~c)));
      sp -= 4;
      return nullptr;
    }
    // True if at least one bit is set anywhere, so lane width does not matter, unlike AllTrue,
    // which needs the right lanes.
    case 83: T32(u64x2, (a[0] | a[1]) != 0);

    case 94: {  // demote, the upper lanes zero
      f64x2 a = Get<f64x2>(v1);
      f32x4 r = {float(a[0]), float(a[1]), 0.0f, 0.0f};
      Put(v1, r);
      return nullptr;
    }
    case 95: {
      f32x4 a = Get<f32x4>(v1);
      f64x2 r = {double(a[0]), double(a[1])};
      Put(v1, r);
      return nullptr;
    }

    case 96: U(i8x16, Abs(a));
    case 97: U(i8x16, Neg(a));
    case 98: U(u8x16, Map(a, [](uint8_t x) { return uint8_t(std::popcount(x)); }));
    case 99: T32(u8x16, AllTrue(a));
    case 100: T32(u8x16, Bitmask(a));
    // Narrow returns lanes of half the width; the cast to T inside the macro merely relabels the
    // same 16 bytes.
    case 101: B(i16x8, (Narrow<int8_t>(a, b)));
    case 102: B(i16x8, (Narrow<uint8_t>(a, b)));
    case 103: U(f32x4, Map(a, [](float x) { return std::ceil(x); }));
    case 104: U(f32x4, Map(a, [](float x) { return std::floor(x); }));
    case 105: U(f32x4, Map(a, [](float x) { return std::trunc(x); }));
    case 106: U(f32x4, Map(a, [](float x) { return Nearest(x); }));
    case 107: SH(u8x16, (Shl(a, n)));
    case 108: SH(i8x16, Shr(a, n));
    case 109: SH(u8x16, Shr(a, n));
    // Wrapping addition gives the same bits for signed and unsigned lanes, so a single case
    // suffices, while the saturating forms that follow need one for each sign.
    case 110: B(u8x16, a + b);
    case 111: B(i8x16, AddSat(a, b));
    case 112: B(u8x16, AddSat(a, b));
    case 113: B(u8x16, a - b);
    case 114: B(i8x16, SubSat(a, b));
    case 115: B(u8x16, SubSat(a, b));
    case 116: U(f64x2, Map(a, [](double x) { return std::ceil(x); }));
    case 117: U(f64x2, Map(a, [](double x) { return std::floor(x); }));
    case 118: B(i8x16, (MinV(a, b)));
    case 119: B(u8x16, (MinV(a, b)));
    case 120: B(i8x16, (MaxV(a, b)));
    case 121: B(u8x16, (MaxV(a, b)));
    case 122: U(f64x2, Map(a, [](double x) { return std::trunc(x); }));
    case 123: B(u8x16, Avgr(a, b));
    case 124: { i8x16 a = Get<i8x16>(v1); Put(v1, ExtAddPairwise<int16_t>(a)); return nullptr; }
    case 125: { u8x16 a = Get<u8x16>(v1); Put(v1, ExtAddPairwise<uint16_t>(a)); return nullptr; }
    case 126: { i16x8 a = Get<i16x8>(v1); Put(v1, ExtAddPairwise<int32_t>(a)); return nullptr; }
    case 127: { u16x8 a = Get<u16x8>(v1); Put(v1, ExtAddPairwise<uint32_t>(a)); return nullptr; }

    case 128: U(i16x8, Abs(a));
    case 129: U(i16x8, Neg(a));
    // Fixed-point product with 15 fraction bits; 0x4000 is half a unit and rounds. 16384 * 16384
    // gives 8192. Only -32768 * -32768 leaves the range, giving 32768, which Sat brings to 32767.
    case 130: B(i16x8, Map2(a, b, [](int16_t x, int16_t y) {
                return Sat<int16_t>((int64_t(x) * int64_t(y) + 0x4000) >> 15);
              }));
    case 131: T32(u16x8, AllTrue(a));
    case 132: T32(u16x8, Bitmask(a));
    case 133: B(i32x4, (Narrow<int16_t>(a, b)));
    case 134: B(i32x4, (Narrow<uint16_t>(a, b)));
    case 135: { i8x16 a = Get<i8x16>(v1); Put(v1, Extend<int16_t>(a, false)); return nullptr; }
    case 136: { i8x16 a = Get<i8x16>(v1); Put(v1, Extend<int16_t>(a, true)); return nullptr; }
    case 137: { u8x16 a = Get<u8x16>(v1); Put(v1, Extend<uint16_t>(a, false)); return nullptr; }
    case 138: { u8x16 a = Get<u8x16>(v1); Put(v1, Extend<uint16_t>(a, true)); return nullptr; }
    case 139: SH(u16x8, (Shl(a, n)));
    case 140: SH(i16x8, Shr(a, n));
    case 141: SH(u16x8, Shr(a, n));
    case 142: B(u16x8, a + b);
    case 143: B(i16x8, AddSat(a, b));
    case 144: B(u16x8, AddSat(a, b));
    case 145: B(u16x8, a - b);
    case 146: B(i16x8, SubSat(a, b));
    case 147: B(u16x8, SubSat(a, b));
    case 148: U(f64x2, Map(a, [](double x) { return Nearest(x); }));
    case 149: B(u16x8, a * b);
    case 150: B(i16x8, (MinV(a, b)));
    case 151: B(u16x8, (MinV(a, b)));
    case 152: B(i16x8, (MaxV(a, b)));
    case 153: B(u16x8, (MaxV(a, b)));
    case 155: B(u16x8, Avgr(a, b));
    case 156: B(i8x16, (ExtMul<int16_t>(a, b, false)));
    case 157: B(i8x16, (ExtMul<int16_t>(a, b, true)));
    case 158: B(u8x16, (ExtMul<uint16_t>(a, b, false)));
    case 159: B(u8x16, (ExtMul<uint16_t>(a, b, true)));

    case 160: U(i32x4, Abs(a));
    case 161: U(i32x4, Neg(a));
    case 163: T32(u32x4, AllTrue(a));
    case 164: T32(u32x4, Bitmask(a));
    case 167: { i16x8 a = Get<i16x8>(v1); Put(v1, Extend<int32_t>(a, false)); return nullptr; }
    case 168: { i16x8 a = Get<i16x8>(v1); Put(v1, Extend<int32_t>(a, true)); return nullptr; }
    case 169: { u16x8 a = Get<u16x8>(v1); Put(v1, Extend<uint32_t>(a, false)); return nullptr; }
    case 170: { u16x8 a = Get<u16x8>(v1); Put(v1, Extend<uint32_t>(a, true)); return nullptr; }
    case 171: SH(u32x4, (Shl(a, n)));
    case 172: SH(i32x4, Shr(a, n));
    case 173: SH(u32x4, Shr(a, n));
    case 174: B(u32x4, a + b);
    case 177: B(u32x4, a - b);
    case 181: B(u32x4, a * b);
    case 182: B(i32x4, (MinV(a, b)));
    case 183: B(u32x4, (MinV(a, b)));
    case 184: B(i32x4, (MaxV(a, b)));
    case 185: B(u32x4, (MaxV(a, b)));
    case 186: {  // dot product of pairs
      i16x8 a = Get<i16x8>(v2), b = Get<i16x8>(v1);
      i32x4 r;
      // The two products are added as unsigned so that the one overflowing case wraps: four inputs
      // of -32768 give 2^30 + 2^30 = 2^31, stored as -2^31.
      for (int i = 0; i < 4; ++i)
        r[i] = int32_t(uint32_t(int32_t(a[2 * i]) * b[2 * i]) + uint32_t(int32_t(a[2 * i + 1]) * b[2 * i + 1]));
      Put(v2, r);
      sp -= 2;
      return nullptr;
    }
    case 188: B(i16x8, (ExtMul<int32_t>(a, b, false)));
    case 189: B(i16x8, (ExtMul<int32_t>(a, b, true)));
    case 190: B(u16x8, (ExtMul<uint32_t>(a, b, false)));
    case 191: B(u16x8, (ExtMul<uint32_t>(a, b, true)));

    case 192: U(i64x2, Abs(a));
    case 193: U(i64x2, Neg(a));
    case 195: T32(u64x2, AllTrue(a));
    case 196: T32(u64x2, Bitmask(a));
    case 199: { i32x4 a = Get<i32x4>(v1); Put(v1, Extend<int64_t>(a, false)); return nullptr; }
    case 200: { i32x4 a = Get<i32x4>(v1); Put(v1, Extend<int64_t>(a, true)); return nullptr; }
    case 201: { u32x4 a = Get<u32x4>(v1); Put(v1, Extend<uint64_t>(a, false)); return nullptr; }
    case 202: { u32x4 a = Get<u32x4>(v1); Put(v1, Extend<uint64_t>(a, true)); return nullptr; }
    case 203: SH(u64x2, (Shl(a, n)));
    case 204: SH(i64x2, Shr(a, n));
    case 205: SH(u64x2, Shr(a, n));
    case 206: B(u64x2, a + b);
    case 209: B(u64x2, a - b);
    case 213: B(u64x2, a * b);
    case 214: C(u64x2, a == b);
    case 215: C(u64x2, a != b);
    case 216: C(i64x2, a < b);
    case 217: C(i64x2, a > b);
    case 218: C(i64x2, a <= b);
    case 219: C(i64x2, a >= b);
    case 220: B(i32x4, (ExtMul<int64_t>(a, b, false)));
    case 221: B(i32x4, (ExtMul<int64_t>(a, b, true)));
    case 222: B(u32x4, (ExtMul<uint64_t>(a, b, false)));
    case 223: B(u32x4, (ExtMul<uint64_t>(a, b, true)));

    // Absolute value and negation work on the sign bit alone, through integer lanes, so NaN
    // payloads and zeros keep their other bits.
    case 224: U(u32x4, a & 0x7FFFFFFFu);
    case 225: U(u32x4, a ^ 0x80000000u);
    case 227: U(f32x4, Map(a, [](float x) { return std::sqrt(x); }));
    case 228: B(f32x4, a + b);
    case 229: B(f32x4, a - b);
    case 230: B(f32x4, a * b);
    case 231: B(f32x4, a / b);
    case 232: B(f32x4, Map2(a, b, [](float x, float y) { return FMin(x, y); }));
    case 233: B(f32x4, Map2(a, b, [](float x, float y) { return FMax(x, y); }));
    // These two spell out the comparison instead of calling FMin and FMax: when either lane is NaN
    // the test is false and x, the first operand, is returned. Equal values, such as 0 and -0,
    // also give x.
    case 234: B(f32x4, Map2(a, b, [](float x, float y) { return y < x ? y : x; }));
    case 235: B(f32x4, Map2(a, b, [](float x, float y) { return x < y ? y : x; }));
    case 236: U(u64x2, a & 0x7FFFFFFFFFFFFFFFull);
    case 237: U(u64x2, a ^ 0x8000000000000000ull);
    case 239: U(f64x2, Map(a, [](double x) { return std::sqrt(x); }));
    case 240: B(f64x2, a + b);
    case 241: B(f64x2, a - b);
    case 242: B(f64x2, a * b);
    case 243: B(f64x2, a / b);
    case 244: B(f64x2, Map2(a, b, [](double x, double y) { return FMin(x, y); }));
    case 245: B(f64x2, Map2(a, b, [](double x, double y) { return FMax(x, y); }));
    case 246: B(f64x2, Map2(a, b, [](double x, double y) { return y < x ? y : x; }));
    case 247: B(f64x2, Map2(a, b, [](double x, double y) { return x < y ? y : x; }));

    case 248: { f32x4 a = Get<f32x4>(v1); Put(v1, MapTo<int32_t>(a, [](float x) { return TruncSat<int32_t>(x); })); return nullptr; }
    case 249: { f32x4 a = Get<f32x4>(v1); Put(v1, MapTo<uint32_t>(a, [](float x) { return TruncSat<uint32_t>(x); })); return nullptr; }
    // Above 2^24 not every integer is a float, so the conversion rounds: 16777217 becomes 16777216
    // in the default rounding mode.
    case 250: { i32x4 a = Get<i32x4>(v1); Put(v1, MapTo<float>(a, [](int32_t x) { return float(x); })); return nullptr; }
    case 251: { u32x4 a = Get<u32x4>(v1); Put(v1, MapTo<float>(a, [](uint32_t x) { return float(x); })); return nullptr; }
    case 252: case 253: {  // from two f64 lanes, the upper lanes zero
      f64x2 a = Get<f64x2>(v1);
      u32x4 r = {0, 0, 0, 0};
      // Two doubles give only two 32-bit results. The signed result is cast to uint32_t so that
      // both forms share r; the bits are unchanged.
      for (int i = 0; i < 2; ++i)
        r[i] = sub == 252 ? uint32_t(TruncSat<int32_t>(a[i])) : TruncSat<uint32_t>(a[i]);
      Put(v1, r);
      return nullptr;
    }
    // Only the two low lanes are converted, as a double takes twice the room. Each 32-bit integer
    // is exact in a double, so nothing rounds.
    case 254: { i32x4 a = Get<i32x4>(v1); f64x2 r = {double(a[0]), double(a[1])}; Put(v1, r); return nullptr; }
    case 255: { u32x4 a = Get<u32x4>(v1); f64x2 r = {double(a[0]), double(a[1])}; Put(v1, r); return nullptr; }
    default:
      return "invalid instruction";
  }
#undef B
#undef U
#undef C
#undef T32
#undef SH
}

}  // namespace rovel::wasm
