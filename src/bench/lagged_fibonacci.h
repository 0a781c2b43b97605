// The seeded pseudo-random source of the benchmark dataset: an additive lagged
// Fibonacci generator, x[n] = x[n-607] + x[n-273] modulo 2^64. Its 607 words of
// state are filled from the seed by SplitMix64, so every seed, zero included,
// starts from a well-mixed state, and equal seeds give equal streams on every
// platform.
//
// A source is not safe for concurrent use: each user holds its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bench {

class LaggedFibonacci {
 public:
  static constexpr size_t kLongLag = 607;
  static constexpr size_t kShortLag = 273;

  explicit LaggedFibonacci(int64_t seed);

  // The next word of the stream.
  uint64_t Uint64();
  // A uniform integer in [0, n) without modulo bias, taken from the high bits of
  // the words (the low bits of an additive generator are its weakest). Draws one
  // word, and another only in the rare case that the first would bias the result.
  // n must be positive; 0 is returned for any other n, without a draw.
  int64_t Intn(int64_t n);
  // A uniform real in [0, 1) from the word's top 53 bits.
  double Float();

 private:
  std::array<uint64_t, kLongLag> state_{};
  // The slot of x[n-607], which x[n] overwrites.
  size_t next_ = 0;
};

}  // namespace bench
