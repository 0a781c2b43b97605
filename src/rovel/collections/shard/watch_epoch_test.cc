/*
 * Checks the watch epoch record at two levels: its exact bytes, with the inputs the decoder must
 * refuse, and its life as a file that can be consumed once. The byte tests use literal hex, so a
 * format change made alike in encoder and decoder still fails.
 */
#include "rovel/collections/shard/watch_epoch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::Hex;

// Takes the digits in pairs, so "4557" gives the bytes 0x45 and 0x57; an odd last digit is
// ignored.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Eight different bytes make the byte order visible: the record must hold them as 08 07 down to
// 01.
constexpr std::uint64_t kEpoch = 0x0102030405060708;
constexpr std::uint64_t kStamp = 1700000000000123;

TEST(WatchEpochTest, GoldenVersion2) {
  std::string b = encodeWatchEpoch(kEpoch, {5, 9}, kStamp);
  EXPECT_EQ(Hex(b),
            "45574348" "02000000" "0807060504030201" "0200000000000000"
            "0500000000000000" "0900000000000000" "7b401e18240a0600" "b55b2c66");
  auto st = decodeWatchEpoch(b);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->epoch, kEpoch);
  EXPECT_EQ(st->seqs, (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(st->stamp, kStamp);
}

TEST(WatchEpochTest, Version1HasNoStamp) {
  std::string b = Unhex(
      "45574348" "01000000" "0807060504030201" "0200000000000000"
      "0500000000000000" "0900000000000000" "0f55341f");
  // 28 fixed bytes and two sequences of 8; the version 2 record of the same state is 8 longer for
  // its stamp.
  ASSERT_EQ(b.size(), 44u);
  auto st = decodeWatchEpoch(b);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->seqs, (std::vector<std::uint64_t>{5, 9}));
  EXPECT_EQ(st->stamp, 0u);
}

// The loop also reaches the four checksum bytes, where the body is intact but no longer matches.
TEST(WatchEpochTest, AnyFlippedByteInvalidates) {
  const std::string b = encodeWatchEpoch(kEpoch, {5, 9}, kStamp);
  for (std::size_t i = 0; i < b.size(); i++) {
    std::string c = b;
    c[i] = static_cast<char>(c[i] ^ 0x01);
    EXPECT_FALSE(decodeWatchEpoch(c)) << i;
  }
  // One byte short of the smallest record, so the length check refuses it before anything is read.
  EXPECT_FALSE(decodeWatchEpoch(b.substr(0, 27)));
  // The checksum of this record is right; it is refused for its zero epoch alone.
  EXPECT_FALSE(decodeWatchEpoch(encodeWatchEpoch(0, {1}, 1)));
}

TEST(WatchEpochTest, ConsumeReadsOnceAndRemoves) {
  testing::TempDir dir;
  base::Fs& fs = base::PosixFs();
  auto none = consumeWatchEpoch(fs, dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(persistWatchEpochFile(fs, dir.path(), {kEpoch, {3, 4, 5}, 77}));
  // The temporary file must not outlive the write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/watch.epoch.tmp"));
  auto got = consumeWatchEpoch(fs, dir.path());
  ASSERT_TRUE(got);
  // The outer result says that no error occurred, the inner optional that a valid record was
  // found; both are checked before the state is read.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->seqs, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ((*got)->stamp, 77u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/watch.epoch"));
  auto again = consumeWatchEpoch(fs, dir.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A damaged file is ignored and still removed.
  ASSERT_TRUE(base::WriteFileAtomic(fs, dir.path() + "/watch.epoch", "EWCHjunk"));
  // Eight bytes fail the 28-byte minimum, which is a success holding none and not an error.
  auto bad = consumeWatchEpoch(fs, dir.path());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/watch.epoch"));
}

}  // namespace
}  // namespace rovel::collections
