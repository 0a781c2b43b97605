#include "base/crc.h"

#include <algorithm>
#include <cstddef>

#include <cstring>

#include <isa-l/crc.h>
#include <nmmintrin.h>

namespace base {

namespace {

// Below this many bytes the processor's own CRC-32C instruction beats
// ISA-L, whose set-up dominates a short buffer: a stored frame's checksum
// covers an 8-byte sequence and a body of a hundred bytes or so.
constexpr std::size_t kShortCrc = 256;

__attribute__((target("sse4.2"))) std::uint32_t crc32cShort(const char* p, std::size_t n, std::uint32_t crc) {
  std::uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; p++, n--) c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p));
  return c32;
}

// Set during static initialization, possibly before libgcc's own: the
// processor is asked first (a false answer would only leave ISA-L's path).
const bool hasSse42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();

}  // namespace

std::uint32_t Crc32c(std::string_view data, std::uint32_t seed) {
  if (data.size() < kShortCrc && hasSse42) return ~crc32cShort(data.data(), data.size(), ~seed);
  // crc32_iscsi works on the raw register: it neither inverts the initial
  // value nor the result, so both inversions happen here. It takes an int
  // length, hence the chunks. It does not write to the buffer despite its
  // non-const parameter.
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  std::uint32_t crc = ~seed;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxChunk);
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    crc = crc32_iscsi(bytes, static_cast<int>(n), crc);
    data.remove_prefix(n);
  }
  return ~crc;
}

std::uint32_t Crc32(std::string_view data, std::uint32_t seed) {
  // crc32_gzip_refl inverts on entry and exit itself, so the finished
  // checksum is its seed.
  return crc32_gzip_refl(seed, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace base
