// A little-endian reading position over stored bytes that fails for good at
// the first read past the end, so a run of reads is checked once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace rovel::collections {

// A little-endian reading position that fails for good at the first read
// past the end; a run of reads is checked once.
struct leCursor {
  std::string_view b;
  std::size_t pos = 0;
  bool ok = true;

  std::size_t left() const { return b.size() - pos; }
  std::uint32_t u32() {
    if (!ok || left() < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v;
    std::memcpy(&v, b.data() + pos, 4);
    pos += 4;
    return v;
  }
  std::uint16_t u16() {
    if (!ok || left() < 2) {
      ok = false;
      return 0;
    }
    std::uint16_t v;
    std::memcpy(&v, b.data() + pos, 2);
    pos += 2;
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t lo = u32();
    return lo | (std::uint64_t{u32()} << 32);
  }
  std::string_view take(std::uint64_t n) {
    if (!ok || left() < n) {
      ok = false;
      return {};
    }
    auto v = b.substr(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return v;
  }
  std::string_view field() { return take(u32()); }
  // A count of entries of at least each bytes that the rest can hold.
  bool fits(std::uint64_t count, std::uint64_t each) const { return ok && count * each <= left(); }
};

}  // namespace rovel::collections
