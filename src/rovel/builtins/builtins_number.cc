/*
 * Computes the numeric built-ins over already evaluated arguments. Rounding shares one argument
 * check and differs in the rounding function passed in; pow and quantize stay in 64-bit integers
 * while both operands are integers and otherwise go through reals. The aggregates are templates
 * over an element accessor, so the same loops serve a list walked with an evaluator and a plain
 * span of values. Random numbers come from a single atomic counter, the one piece of mutable state
 * shared between calls.
 */
#include "rovel/builtins/builtins_number.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "rovel/builtins/builtins_convert.h"
#include "rovel/builtins/builtins_internal.h"

namespace rovel {

namespace {

using builtins_internal::ListWalker;

constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// ---- Rounding ----

double RoundHalfEven(double x) {
  // Truncates, then steps one away from zero when the fraction is above a half, or is a half and t
  // is odd: 2.5 gives 2, 3.5 gives 4. fmod keeps the sign of t, hence the test against 0 and not
  // 1. NaN and infinities fail both comparisons and come back unchanged.
  double t = std::trunc(x);
  double frac = std::fabs(x - t);  // exact for every finite x
  if (frac > 0.5 || (frac == 0.5 && std::fmod(t, 2.0) != 0)) return t + std::copysign(1.0, x);
  return t;
}

template <typename F>
Value RoundWith(std::span<const Value> args, F round) {
  if (args.size() != 1) return NewErrorValue();
  const Value& v = args[0];
  // Integers leave before the conversion to double, which would lose low bits above 2^53.
  if (v.IsInteger()) return v;
  std::optional<double> x = coerceToReal(v);
  if (!x) return NewErrorValue();
  return NewIntValue(roundedRealToInt64(round(*x)));
}

// ---- Random ----

uint64_t Seed() {
  uint64_t s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device rd;
    // s changes after both draws have succeeded, so a throw from either leaves the clock value
    // intact.
    s ^= (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No entropy source: the clock alone seeds the generator.
  }
  return s;
}

// SplitMix64 over one atomic counter: each draw claims its own step with a single
// fetch_add, so threads never lock or see the same number twice.
std::atomic<uint64_t>& RandomState() {
  // Seeded once, at the first draw; the language makes this initialization safe between threads.
  static std::atomic<uint64_t> state{Seed()};
  return state;
}

// ---- Power ----

// The exact power when it fits 64 bits; otherwise the real power lies outside the
// integer range and converts to the smallest integer.
int64_t IntPow(int64_t base, int64_t exp) {
  // Square and multiply over the bits of exp: for 3^5 result goes 1, 3, 243 while base goes 3, 9,
  // 81. exp must not be negative, because shifting a negative number right never reaches 0;
  // BuiltinPow checks this.
  int64_t result = 1;
  while (true) {
    if ((exp & 1) != 0 && __builtin_mul_overflow(result, base, &result)) return kMinI64;
    exp >>= 1;
    // Leaving before the next squaring matters: 4294967296^1 fits, but squaring its base once more
    // would report an overflow.
    if (exp == 0) return result;
    // A square that overflows would still be multiplied in later (exp > 0), and
    // |result| >= 1 then, so the whole power overflows.
    if (__builtin_mul_overflow(base, base, &base)) return kMinI64;
  }
}

// ---- Quantize ----

// (a + d - 1) / d * d with wrapping arithmetic and truncating division.
int64_t QuantizeInt(int64_t a, int64_t d) {
  // d must not be 0. The sum is done unsigned because signed overflow is undefined: for a = 7, d =
  // 3 it is 9, the quotient 3 and the result 9.
  auto n = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(d) - 1);
  int64_t q = (n == kMinI64 && d == -1) ? kMinI64 : n / d;  // the one quotient that wraps
  return static_cast<int64_t>(static_cast<uint64_t>(q) * static_cast<uint64_t>(d));
}

// x is a already converted to a real. The result is an integer when both a and d are integers,
// otherwise a real; a zero step returns a itself, keeping its type, so a string stays a string.
Value QuantizeScalar(const Value& a, double x, const Value& d) {
  std::optional<double> r = coerceToReal(d);
  if (!r) return NewErrorValue();
  if (d.IsInteger()) {
    if (d.intVal == 0) return a;
    if (a.IsInteger()) return NewIntValue(QuantizeInt(a.intVal, d.intVal));
    return NewRealValue(*r * std::ceil(x / *r));
  }
  // Steps this close to zero count as zero. NaN fails both tests and goes on to give NaN.
  if (*r >= -1e-8 && *r <= 1e-8) return a;
  return NewRealValue(std::ceil(x / *r) * *r);
}

// ---- Aggregates ----

// `at(i, scratch)` gives element i (see ListWalker::at).

int64_t IntOf(const Value& v) { return v.IsBool() ? (v.intVal != 0 ? 1 : 0) : v.intVal; }
double RealOf(const Value& v) { return v.IsReal() ? v.AsReal() : static_cast<double>(IntOf(v)); }

// Integer and real totals run side by side because a real may turn up late: {1, 2.5} ends with
// ints 1 and reals 3.5, and anyReal picks the second.
struct Totals {
  uint64_t ints = 0;  // wraps
  double reals = 0;
  int64_t counted = 0;
  bool anyReal = false;
  bool firstIsBool = false;
  bool firstBool = false;
};

// False when an element refuses (error or a kind that is not numeric).
template <typename At>
bool Accumulate(int64_t n, At&& at, Totals& t) {
  Value scratch;
  for (int64_t i = 0; i < n; i++) {
    const Value& e = at(i, scratch);
    switch (e.valueType) {
      case ValueType::Undefined:
        // Skips the counting below, so undefined elements do not enter the average's divisor or
        // take the place of the first element.
        continue;
      case ValueType::Boolean:
      case ValueType::Integer: {
        int64_t v = IntOf(e);
        t.ints += static_cast<uint64_t>(v);
        t.reals += static_cast<double>(v);
        break;
      }
      case ValueType::Real:
        t.reals += e.AsReal();
        t.anyReal = true;
        break;
      default:
        return false;
    }
    if (t.counted == 0 && e.IsBool()) {
      t.firstIsBool = true;
      t.firstBool = e.intVal != 0;
    }
    t.counted++;
  }
  return true;
}

// One counted boolean stays a boolean, so {true} sums to true but {true, true} to 2. Nothing
// counted gives integer 0.
template <typename At>
Value SumOf(int64_t n, At&& at) {
  Totals t;
  if (!Accumulate(n, at, t)) return NewErrorValue();
  if (t.anyReal) return NewRealValue(t.reals);
  if (t.counted == 1 && t.firstIsBool) return NewBoolValue(t.firstBool);
  return NewIntValue(static_cast<int64_t>(t.ints));
}

// The division uses the real total, so large integers do not wrap here as they do in a sum.
template <typename At>
Value AvgOf(int64_t n, At&& at) {
  Totals t;
  if (!Accumulate(n, at, t)) return NewErrorValue();
  if (t.counted == 0) return NewIntValue(0);
  return NewRealValue(t.reals / static_cast<double>(t.counted));
}

// Ties keep the earlier element. The result's type depends on the whole list: one real makes it a
// real, and several elements turn a winning boolean into an integer.
template <bool kMax, typename At>
Value ExtremeOf(int64_t n, At&& at) {
  Value scratch, cand;
  int64_t counted = 0;
  bool anyReal = false;
  for (int64_t i = 0; i < n; i++) {
    const Value& e = at(i, scratch);
    switch (e.valueType) {
      case ValueType::Undefined:
        continue;
      case ValueType::Boolean:
      case ValueType::Integer:
      case ValueType::Real:
        break;
      default:
        return NewErrorValue();
    }
    anyReal = anyReal || e.IsReal();
    if (counted++ == 0) {
      // A copy, since e may refer to scratch, which the next step can overwrite.
      cand = e;
      continue;
    }
    bool replace;
    // Integers are compared as integers; as doubles, 9223372036854775807 and 9223372036854775806
    // would be equal.
    if (!cand.IsReal() && !e.IsReal()) {
      replace = kMax ? IntOf(e) > IntOf(cand) : IntOf(e) < IntOf(cand);
    } else {
      // A NaN on either side compares false: it neither replaces nor is replaced.
      replace = kMax ? RealOf(e) > RealOf(cand) : RealOf(e) < RealOf(cand);
    }
    if (replace) cand = e;
  }
  if (counted == 0) return NewUndefinedValue();
  // Converted after the loop because the real may have lost: min of {2, 3.5} is 2.0.
  if (anyReal) return NewRealValue(RealOf(cand));
  if (counted > 1 && cand.IsBool()) return NewIntValue(IntOf(cand));
  return cand;
}

// Has the call shape of the list accessor but ignores scratch. The lambda copies the span, not the
// values, so they must outlive it.
auto SpanAt(std::span<const Value> values) {
  return [values](int64_t i, Value&) -> const Value& { return values[static_cast<size_t>(i)]; };
}

// The list argument of an aggregate: undefined gives undefined, any other non-list
// error; otherwise `agg` over the walked elements.
template <typename Agg>
Value OverListArg(Evaluator& ev, std::span<const Value> args, Agg agg) {
  if (args.size() != 1) return NewErrorValue();
  const Value& list = args[0];
  if (list.IsUndefined()) return NewUndefinedValue();
  if (!list.IsList()) return NewErrorValue();
  ListWalker w(&ev, list);
  // The accessor holds w by reference, so agg has to finish with it before returning.
  return agg(w.size(), [&w](int64_t i, Value& scratch) -> const Value& { return w.at(i, scratch); });
}

}  // namespace

double randomUnit() {
  constexpr uint64_t kGamma = 0x9E3779B97F4A7C15u;
  // fetch_add returns the old counter, so the step is added again to get the claimed value.
  // Relaxed order is enough: distinct values matter, not their order against other memory.
  uint64_t z = RandomState().fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1p-53;  // 53 random bits: [0, 1)
}

Value Sum(std::span<const Value> values) { return SumOf(static_cast<int64_t>(values.size()), SpanAt(values)); }
Value Avg(std::span<const Value> values) { return AvgOf(static_cast<int64_t>(values.size()), SpanAt(values)); }
Value Min(std::span<const Value> values) {
  return ExtremeOf<false>(static_cast<int64_t>(values.size()), SpanAt(values));
}
Value Max(std::span<const Value> values) {
  return ExtremeOf<true>(static_cast<int64_t>(values.size()), SpanAt(values));
}

Value BuiltinFloor(Evaluator&, std::span<const Value> args) {
  return RoundWith(args, [](double x) { return std::floor(x); });
}

Value BuiltinCeiling(Evaluator&, std::span<const Value> args) {
  return RoundWith(args, [](double x) { return std::ceil(x); });
}

Value BuiltinRound(Evaluator&, std::span<const Value> args) { return RoundWith(args, RoundHalfEven); }

// Booleans and strings are errors here, not converted as in floor. A negative argument x gives a
// value from x up to and including 0.
Value BuiltinRandom(Evaluator&, std::span<const Value> args) {
  if (args.empty()) return NewRealValue(randomUnit());
  if (args.size() != 1) return NewErrorValue();
  const Value& x = args[0];
  if (x.IsUndefined()) return NewUndefinedValue();
  if (x.IsInteger()) return NewRealValue(randomUnit() * static_cast<double>(x.intVal));
  if (x.IsReal()) return NewRealValue(randomUnit() * x.AsReal());
  return NewErrorValue();
}

Value BuiltinPow(Evaluator&, std::span<const Value> args) {
  if (args.size() != 2) return NewErrorValue();
  const Value& a = args[0];
  const Value& b = args[1];
  if (a.IsUndefined() || b.IsUndefined() || a.IsError() || b.IsError()) return NewErrorValue();
  // A negative integer exponent falls through to the real power: pow(2, -1) is 0.5.
  if (a.IsInteger() && b.IsInteger() && b.intVal >= 0) return NewIntValue(IntPow(a.intVal, b.intVal));
  std::optional<double> x = coerceToReal(a);
  std::optional<double> y = coerceToReal(b);
  if (!x || !y) return NewErrorValue();
  return NewRealValue(std::pow(*x, *y));
}

Value BuiltinQuantize(Evaluator& ev, std::span<const Value> args) {
  if (args.size() != 2) return NewErrorValue();
  const Value& a = args[0];
  const Value& q = args[1];
  if (a.IsUndefined() || a.IsError() || q.IsUndefined() || q.IsError()) return NewErrorValue();
  std::optional<double> x = coerceToReal(a);
  if (!x) return NewErrorValue();
  if (!q.IsList()) return QuantizeScalar(a, *x, q);
  ListWalker w(&ev, q);
  const int64_t n = w.size();
  if (n == 0) return a;
  Value scratch, last;
  // Takes the first element not below x in list order, without sorting, and leaves later ones
  // unread. If none qualifies, the last element becomes the step: 20 with {4, 8, 16} gives 32.
  for (int64_t i = 0; i < n; i++) {
    const Value& e = w.at(i, scratch);
    std::optional<double> r = coerceToReal(e);
    if (!r) return NewErrorValue();
    if (*r >= *x) return e;
    if (i == n - 1) last = e;
  }
  return QuantizeScalar(a, *x, last);
}

Value BuiltinSum(Evaluator& ev, std::span<const Value> args) {
  // A generic lambda, because a function template cannot itself be passed as an argument.
  return OverListArg(ev, args, [](int64_t n, auto at) { return SumOf(n, at); });
}

Value BuiltinAvg(Evaluator& ev, std::span<const Value> args) {
  return OverListArg(ev, args, [](int64_t n, auto at) { return AvgOf(n, at); });
}

Value BuiltinMin(Evaluator& ev, std::span<const Value> args) {
  return OverListArg(ev, args, [](int64_t n, auto at) { return ExtremeOf<false>(n, at); });
}

Value BuiltinMax(Evaluator& ev, std::span<const Value> args) {
  return OverListArg(ev, args, [](int64_t n, auto at) { return ExtremeOf<true>(n, at); });
}

}  // namespace rovel
