// The letters that bring a benchmark's job record to about 1 KB: a fixed
// xorshift sequence of lower-case letters, which compresses like real job
// arguments do, somewhat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The first n letters of the sequence (the same for every n's prefix).
inline std::string JobFiller(std::size_t n) {
  std::string s;
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += static_cast<char>('a' + x % 26);
  }
  return s;
}

}  // namespace bench
