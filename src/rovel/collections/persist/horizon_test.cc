/*
 * Checks the horizon file's exact bytes, the tests that make a reader fall back to no horizons,
 * and how writes and raises behave when the file system fails. Several cases write through a
 * fault-injecting file system, break one kind of call, and then compare what the file and the
 * slots hold. Counting callbacks stand in for the shard, so the tests can tell a raise that did
 * work from one that returned early.
 */
#include "rovel/collections/persist/horizon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/crc.h"
#include "base/fault_fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

TEST(Horizon, GoldenImage) {
  std::string b = encodeHorizons({5, kNoHorizon});
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end: 4
  // of magic, 4 of version, 4 of count and 8 for the value 5 make 20.
  std::string want("HOZZ\x01\0\0\0\x02\0\0\0\x05\0\0\0\0\0\0\0", 20);
  want += std::string(8, '\xff');
  std::string crc(4, '\0');
  StoreU32(crc.data(), base::Crc32(want));
  EXPECT_EQ(b, want + crc);
}

TEST(Horizon, ReadRefusesMismatches) {
  TempDir dir;
  base::Fs& fs = base::PosixFs();
  const std::vector<std::uint64_t> none(2, kNoHorizon);
  EXPECT_EQ(readHorizons(fs, dir.path(), 2), none);  // missing
  ASSERT_TRUE(writeHorizons(fs, dir.path(), {7, 9}));
  EXPECT_EQ(readHorizons(fs, dir.path(), 2), (std::vector<std::uint64_t>{7, 9}));
  // The file for two horizons is 32 bytes and three need 40, so the size check refuses it.
  EXPECT_EQ(readHorizons(fs, dir.path(), 3), std::vector<std::uint64_t>(3, kNoHorizon));
  EXPECT_FALSE(std::filesystem::exists(dir / "supersede.horizon.tmp"));
  auto corrupt = [&](auto edit) {
    std::string b = encodeHorizons({7, 9});
    edit(b);
    ASSERT_TRUE(base::WriteFileAtomic(fs, dir / kHorizonFile, b));
    EXPECT_EQ(readHorizons(fs, dir.path(), 2), none);
  };
  corrupt([](std::string& b) { b.back() ^= 1; });  // CRC
  corrupt([](std::string& b) { b.push_back('\0'); });  // length
  // Mending the checksum after an edit lets the version and magic checks be reached, as the CRC is
  // tested before them.
  auto recrc = [](std::string& b) {
    StoreU32(b.data() + b.size() - 4, base::Crc32(std::string_view(b).substr(0, b.size() - 4)));
  };
  corrupt([&](std::string& b) { StoreU32(b.data() + 4, 2); recrc(b); });  // version 2
  corrupt([&](std::string& b) { b[0] = 'X'; recrc(b); });                 // magic
}

TEST(Horizon, WriteFailureLeavesOldFileAndNoTemp) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  ASSERT_TRUE(writeHorizons(fs, dir.path(), {1, 2}));
  fs.FailCalls(base::FaultFs::Op::kFsync, EIO);
  EXPECT_FALSE(writeHorizons(fs, dir.path(), {3, 4}));
  fs.Heal();
  EXPECT_EQ(readHorizons(fs, dir.path(), 2), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(std::filesystem::exists(dir / "supersede.horizon.tmp"));
}

TEST(Horizon, NewFileIsDurableAfterDropUnsynced) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  ASSERT_TRUE(writeHorizons(fs, dir.path(), {11}));
  fs.DropUnsynced();
  EXPECT_EQ(readHorizons(fs, dir.path(), 1), (std::vector<std::uint64_t>{11}));
}

struct Calls {
  int syncs = 0, flushes = 0;
};

// The callbacks hold references to c and sticky, so both must outlive the returned ops.
HorizonShardOps Ops(Calls& c, std::optional<base::Error>& sticky) {
  HorizonShardOps ops;
  ops.syncThrough = [&c](std::uint64_t) {
    ++c.syncs;
    return base::Status{};
  };
  ops.flushDeferredSups = [&c] {
    ++c.flushes;
    return base::Status{};
  };
  ops.stickyError = [&sticky] { return sticky; };
  ops.setStickyError = [&sticky](base::Error e) {
    if (!sticky) sticky = e;
  };
  return ops;
}

TEST(Horizon, RaiseSyncsFlushesAndWrites) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Horizons hz(fs, dir.path(), 2);
  Calls c;
  std::optional<base::Error> sticky;
  HorizonShardOps ops = Ops(c, sticky);
  EXPECT_TRUE(hz.raise(1, 10, ops));
  EXPECT_EQ(c.syncs, 1);
  EXPECT_EQ(c.flushes, 1);
  EXPECT_EQ(readHorizons(fs, dir.path(), 2), (std::vector<std::uint64_t>{kNoHorizon, 10}));
  EXPECT_TRUE(hz.raise(1, 10, ops));  // at or below: nothing done
  EXPECT_TRUE(hz.raise(1, 3, ops));
  EXPECT_EQ(c.syncs, 1);
  // A failing write puts the old horizon back.
  fs.FailCalls(base::FaultFs::Op::kRename, EIO);
  // The slot goes to 20, the rename fails, and the slot returns to 10.
  EXPECT_FALSE(hz.raise(1, 20, ops));
  EXPECT_EQ(hz.get(1), 10u);
  fs.Heal();
  // A durability failure while flushing sticks and refuses this and later raises.
  ops.flushDeferredSups = [] { return base::Status(std::unexpected(base::ErrIO)); };
  EXPECT_FALSE(hz.raise(0, 5, ops));
  EXPECT_TRUE(sticky.has_value());
  // These callbacks succeed, so the refusal comes from the sticky error left by the raise before.
  EXPECT_FALSE(hz.raise(0, 6, Ops(c, sticky)));
  EXPECT_EQ(hz.get(0), kNoHorizon);
}

TEST(Horizon, SkipAndPersistAll) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Horizons hz(fs, dir.path(), 2);
  HorizonShardOps skip;
  skip.skip = true;
  EXPECT_TRUE(hz.raise(0, 99, skip));
  EXPECT_FALSE(std::filesystem::exists(dir / kHorizonFile));
  hz.persistAll({4, 8});
  EXPECT_EQ(readHorizons(fs, dir.path(), 2), (std::vector<std::uint64_t>{4, 8}));
  fs.FailCalls(base::FaultFs::Op::kRename, EIO);
  // persistAll returns nothing, so the failure shows just in the slots, which go back to 4 and 8.
  hz.persistAll({40, 80});
  EXPECT_EQ(hz.get(0), 4u);
}

}  // namespace
}  // namespace rovel::collections
