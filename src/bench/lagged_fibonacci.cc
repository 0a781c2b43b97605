#include "bench/lagged_fibonacci.h"

namespace bench {

namespace {

__extension__ using u128 = unsigned __int128;  // the GCC extension, for one wide multiply

uint64_t splitMix64(uint64_t& x) {
  x += 0x9E3779B97F4A7C15u;
  uint64_t z = x;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

LaggedFibonacci::LaggedFibonacci(int64_t seed) {
  uint64_t x = static_cast<uint64_t>(seed);
  for (uint64_t& word : state_) word = splitMix64(x);
  // The full period needs at least one odd word in the state.
  state_[0] |= 1;
}

uint64_t LaggedFibonacci::Uint64() {
  // x[n-273] lies 607-273 slots after x[n-607] in the ring.
  size_t tap = next_ + (kLongLag - kShortLag);
  if (tap >= kLongLag) tap -= kLongLag;
  uint64_t v = state_[next_] + state_[tap];
  state_[next_] = v;
  if (++next_ == kLongLag) next_ = 0;
  return v;
}

int64_t LaggedFibonacci::Intn(int64_t n) {
  if (n <= 0) return 0;
  // The high word of v * n is uniform over [0, n) once the products whose low word
  // falls below 2^64 mod n are rejected.
  const auto un = static_cast<uint64_t>(n);
  u128 m = static_cast<u128>(Uint64()) * un;
  auto low = static_cast<uint64_t>(m);
  if (low < un) {
    const uint64_t threshold = (0 - un) % un;
    while (low < threshold) {
      m = static_cast<u128>(Uint64()) * un;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(m >> 64);
}

double LaggedFibonacci::Float() { return static_cast<double>(Uint64() >> 11) * 0x1p-53; }

}  // namespace bench
