#include "base/crc.h"

#include <algorithm>
#include <cstddef>

#include <isa-l/crc.h>

namespace base {

std::uint32_t Crc32c(std::string_view data, std::uint32_t seed) {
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
