#include "base/crc.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <isa-l/crc.h>

namespace base {
namespace {

TEST(BaseCrc, CheckValues) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // The iSCSI test vectors.
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::string(32, '\xff')), 0x62A8AB43u);
}

TEST(BaseCrc, EmptyInputReturnsSeed) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32c("", 0x12345678), 0x12345678u);
  EXPECT_EQ(Crc32("", 0x12345678), 0x12345678u);
}

TEST(BaseCrc, IncrementalEqualsWhole) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  const std::string_view all = data;
  const std::uint32_t wantC = Crc32c(all);
  const std::uint32_t want = Crc32(all);
  // Every split point, so the accelerated paths' block boundaries are crossed.
  for (std::size_t split = 0; split <= all.size(); ++split) {
    const std::string_view a = all.substr(0, split);
    const std::string_view b = all.substr(split);
    EXPECT_EQ(Crc32c(b, Crc32c(a)), wantC) << split;
    EXPECT_EQ(Crc32(b, Crc32(a)), want) << split;
  }
}

// Short inputs take the processor's instruction instead of ISA-L: every
// length on both sides of the switch, at every alignment and with a seed,
// gives what ISA-L gives.
TEST(BaseCrc, ShortInputsAgreeWithIsal) {
  std::string data;
  for (int i = 0; i < 700; ++i) data.push_back(static_cast<char>(i * 131 + 7));
  for (const std::uint32_t seed : {0u, 0x12345678u, 0xFFFFFFFFu})
    for (std::size_t at = 0; at < 8; ++at)
      for (std::size_t n = 0; n + at <= 600; ++n) {
        const std::string_view s = std::string_view(data).substr(at, n);
        auto* bytes = reinterpret_cast<unsigned char*>(data.data() + at);
        ASSERT_EQ(Crc32c(s, seed), ~crc32_iscsi(bytes, static_cast<int>(n), ~seed)) << n << " at " << at;
      }
}

}  // namespace
}  // namespace base
