// Checksums for stored and transmitted data, hardware-accelerated through
// ISA-L. Crc32c is CRC-32C (Castagnoli, as iSCSI and ext4 use it); Crc32 is
// the IEEE CRC-32 of zlib, gzip and PNG. Both take and return the finished
// (inverted) checksum, so a checksum is extended by passing the previous one
// as seed:  Crc32c(b, Crc32c(a)) == Crc32c(a + b), and the seed 0 starts
// afresh. Check values: Crc32c("123456789") == 0xE3069283 and
// Crc32("123456789") == 0xCBF43926.
//
// Both functions are pure and safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

[[nodiscard]] std::uint32_t Crc32c(std::string_view data, std::uint32_t seed = 0);
[[nodiscard]] std::uint32_t Crc32(std::string_view data, std::uint32_t seed = 0);

}  // namespace base
