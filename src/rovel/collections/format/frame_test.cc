/*
 * Tests the frame format from both sides: the exact bytes WriteFrame produces, and what the
 * readers return for good, altered and truncated frames. Most cases build a frame with the Frame
 * helper, then read it directly or change single fields at fixed offsets. Those offsets follow
 * from the 32-byte header and the key length, so changing a test's key or body moves them.
 */
#include "base/hex.h"
#include "rovel/collections/format/frame.h"

#include <string>

#include <gtest/gtest.h>

#include "rovel/collections/format/codec.h"

namespace rovel::collections {
namespace {

std::string Hex(std::string_view b) { return base::HexLower(b); }

// Also checks in passing that the length WriteFrame returns agrees with FrameLen.
std::string Frame(std::uint64_t seq, std::uint32_t cs, std::uint32_t co, std::string_view key,
                  std::uint32_t flags, std::string_view body, bool crc) {
  // WriteFrame leaves the padding alone, so the zeros in the golden bytes come from here.
  std::string f(FrameLen(key.size(), body.size()), '\0');
  EXPECT_EQ(WriteFrame(f.data(), seq, cs, co, key, flags, body, crc), f.size());
  return f;
}

// The 8-byte time that starts a marker's body.
std::string Millis(std::uint64_t ms) {
  std::string b(8, '\0');
  StoreU64(b.data(), ms);
  return b;
}

struct Golden {
  const char* name;
  std::string frame;
  const char* hex;
};

// Pins the stored layout byte for byte. With a 1-byte key and body, 32+1+4+1+4 is 42 bytes, padded
// to 48, which is the 0x30 in the frameLen field. The chained case fills its 56 bytes (0x38) with
// no padding.
TEST(FrameTest, GoldenBytes) {
  const Golden cases[] = {
      {"data, file-backed", Frame(5, kNoSeg, 0, "k", 0, "v", true),
       "0500000000000000ffffffffffffffffffffffff0000000030000000010000006b01000000760066939600"
       "0000000000"},
      {"data, memory arena (crc 0)", Frame(5, kNoSeg, 0, "k", 0, "v", false),
       "0500000000000000ffffffffffffffffffffffff0000000030000000010000006b01000000760000000000"
       "0000000000"},
      {"time marker", Frame(9, kNoSeg, 0, "", kFlagsMarker, Millis(1700000000000), true),
       "0900000000000000ffffffffffffffffffffffff000000003000000000000080080000000068e5cf8b0100"
       "00177072db"},
      {"delete marker of the empty key",
       Frame(9, kNoSeg, 0, "", kFlagsEmptyKeyDelete, Millis(1700000000000), true),
       "0900000000000000ffffffffffffffffffffffff000000003000000000000088080000000068e5cf8b0100"
       "00cec50f58"},
      {"raw body with a chain", Frame(3, 2, 64, "keyabcde", kFlagRaw, "bodyabcd", true),
       "0300000000000000ffffffffffffffff020000004000000038000000080000086b65796162636465080000"
       "00626f6479616263640a476405"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.frame), c.hex) << c.name;
}

// The formula adds 47 and clears the low three bits: 47 gives 40, 48 stays 48 and 63 gives 56.
TEST(FrameTest, Lengths) {
  EXPECT_EQ(FrameLen(0, 0), 40u);
  EXPECT_EQ(FrameLen(1, 0), 48u);
  EXPECT_EQ(FrameLen(8, 8), 56u);
}

TEST(FrameTest, RefusesWhatTheFormatCannotHold) {
  EXPECT_TRUE(CheckFrameFits(kMaxKeyLen, 0));
  auto key = CheckFrameFits(kMaxKeyLen + 1, 0);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "collections: key of 134217728 bytes is longer than the limit of 134217727 bytes");
  // Lands exactly on the limit: 10 - 50 + 47 is 7 above it, and rounding down takes the 7 away.
  EXPECT_TRUE(CheckFrameFits(10, kMaxFrameLen - 50));
  auto big = CheckFrameFits(10, std::uint64_t{1} << 32);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "collections: record of 4294967306 bytes does not fit in a record frame (limit "
            "4294967288 bytes)");
  // One byte more than fits: -39 + 47 is 8 above the limit, which survives the rounding.
  EXPECT_FALSE(CheckFrameFits(0, kMaxFrameLen - 39));
}

TEST(FrameTest, ChecksumCoversAllButSupChainAndPadding) {
  std::string f = Frame(7, kNoSeg, 0, "key", 0, "body", true);
  // The body ends at 32+3+4+4 = 43 and the crc at 47, leaving byte 47 as padding.
  ASSERT_EQ(f.size(), 48u);  // one byte of padding
  ASSERT_TRUE(recVerifyCRC(f, 0));
  std::string g = f;
  ExchangeSup(g.data(), 0, 9);
  StoreU32(g.data() + kOffChainSeg, 3);
  StoreU32(g.data() + kOffChainOff, 80);
  g.back() = 'x';  // padding
  EXPECT_TRUE(recVerifyCRC(g, 0));
  // seq, frameLen, flags, key, bodyLen, body: every byte counts.
  for (std::size_t i : {0u, 7u, 24u, 28u, 31u, 32u, 34u, 35u, 39u, 42u}) {
    std::string h = f;
    // Some flips fail before any checksum is compared. At byte 31 the key length grows by 16777216
    // and runs past the arena; at byte 28 it drops to 2, so the body length is read one byte early
    // as 1145.
    h[i] ^= 1;
    EXPECT_FALSE(recVerifyCRC(h, 0)) << "byte " << i;
  }
  // Cut at 40 bytes, the arena ends before the body does, so the length check refuses it.
  EXPECT_FALSE(recVerifyCRC(std::string_view(f).substr(0, 40), 0));
}

TEST(FrameTest, MemoryFrameHasZeroCrc) {
  std::string f = Frame(7, kNoSeg, 0, "key", 0, "body!", false);
  // The crc sits at 32+3+4+5 = 44.
  EXPECT_EQ(LoadU32(f.data() + 44), 0u);
}

TEST(FrameTest, MarkersAndDeletedKeys) {
  std::string t = Frame(1, kNoSeg, 0, "", kFlagsMarker, Millis(5), true);
  // A body of just the time, without bit 27, is a time marker and has no deleted key.
  EXPECT_FALSE(recDeleteMarkerKey(t, 0));
  std::string d1 = Frame(1, kNoSeg, 0, "", kFlagsMarker, Millis(5) + "a", true);
  EXPECT_EQ(recDeleteMarkerKey(d1, 0).value_or("?"), "a");
  std::string d0 = Frame(1, kNoSeg, 0, "", kFlagsEmptyKeyDelete, Millis(5), true);
  auto k0 = recDeleteMarkerKey(d0, 0);
  ASSERT_TRUE(k0);
  EXPECT_EQ(*k0, "");
  // The same body as the delete marker above, but with bit 31 clear it is plain data.
  std::string data = Frame(1, kNoSeg, 0, "", 0, Millis(5) + "a", true);
  EXPECT_FALSE(recDeleteMarkerKey(data, 0));
  // Bit 31 is set here too; bit 30 is what keeps a dictionary from counting as a marker.
  std::string dict = Frame(0, kNoSeg, 0, "", kFlagsDict, "dictionary", true);
  EXPECT_FALSE(recDeleteMarkerKey(dict, 0));
}

TEST(FrameTest, BodyAndKeyReaders) {
  std::string f = Frame(1, kNoSeg, 0, "key", kFlagRaw, "body", true);
  // The segment codec passed in is the identity one, so getting the raw codec back shows that the
  // frame's flag overrides it.
  auto b = recBody(f, 0, IdentityCodec());
  EXPECT_EQ(b.body, "body");
  EXPECT_EQ(b.codec, RawCodec());
  EXPECT_EQ(recKey(f, 0).value_or("?"), "key");
  // A body length that runs past the arena reads as empty.
  std::string bad = f;
  // Offset 35 is the body length, right after the 32-byte header and 3-byte key.
  StoreU32(bad.data() + 35, 1000);
  EXPECT_EQ(recBody(bad, 0, IdentityCodec()).body, "");
  EXPECT_FALSE(recVerifyCRC(bad, 0));
  // A key length past the arena.
  StoreU32(bad.data() + kOffFlags, 5000);
  EXPECT_FALSE(recKey(bad, 0));
  // An offset beyond the 48-byte arena is refused before anything is loaded.
  EXPECT_FALSE(recKey(f, 100));
}

}  // namespace
}  // namespace rovel::collections
