#include "rovel/collections/persist/txn_floor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/open_store.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/parser/parser.h"

#include "rovel/collections/persist/txn_recover.h"

namespace rovel::collections {
namespace {

using Marks = std::vector<std::optional<std::vector<std::pair<TxnMark, std::uint64_t>>>>;

TxnMark begin(std::uint64_t id, std::vector<TxnPart> parts) { return TxnMark{true, id, std::move(parts)}; }
TxnMark end(std::uint64_t id) { return TxnMark{false, id, {}}; }

TEST(TxnFloors, RoundTripsAndRefusesWhatDoesNotCheck) {
  const TxnFloors f{{7, 0, 12}, {{0, 5}, {2, 9}}};
  const std::string b = encodeTxnFloors(f);
  auto back = decodeTxnFloors(b, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->floor, f.floor);
  EXPECT_EQ(back->leftOut, f.leftOut);
  EXPECT_FALSE(decodeTxnFloors(b, 2));  // another shard count
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, b.size() - 1}) {
    std::string bad = b;
    bad[at] ^= 0x10;
    EXPECT_FALSE(decodeTxnFloors(bad, 3)) << at;
  }
  EXPECT_FALSE(decodeTxnFloors(b.substr(0, b.size() - 5), 3));
}

// Transaction 1 over shards 0 and 1 (parts at 4 and 6); shard 1 lost its
// marks to maintenance. Transaction 2 over the same shards: its part on shard
// 1 never reached the disk.
TEST(TxnFloors, SettledPartsAreHeldAndLeftOutPartsStayOut) {
  const std::vector<TxnPart> p1{{0, 4}, {1, 6}}, p2{{0, 8}, {1, 9}};
  Marks marks(2);
  marks[0] = {{begin(1, p1), 4}, {end(1), 4}, {begin(2, p2), 8}, {end(2), 8}};
  marks[1] = std::vector<std::pair<TxnMark, std::uint64_t>>{};
  struct tc {
    const char* name;
    std::optional<TxnFloors> floors;
    std::vector<std::vector<std::uint64_t>> want;
  };
  const std::vector<tc> cases = {
      {"no floors: both left out", std::nullopt, {{4, 8}, {}}},
      {"floors below both", TxnFloors{{0, 0}, {}}, {{4, 8}, {}}},
      {"the first settled", TxnFloors{{5, 7}, {}}, {{8}, {}}},
      // A later floor covers the second too, but an open listed it.
      {"both settled, the second listed", TxnFloors{{10, 10}, {{0, 8}, {1, 9}}}, {{8}, {9}}},
  };
  for (const tc& c : cases) {
    const auto got = unfinishedTxnParts(marks, {}, c.floors ? &*c.floors : nullptr);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The file is written whole under a new name and renamed over the old, so
// its inode tells whether an open wrote it again.
ino_t FloorInode(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/" + kTxnFloorFile).c_str(), &st) == 0 ? st.st_ino : 0;
}

// An open settles the floors; where they already stand in the file, as at
// every clean open after the first, the file is left alone, and it is written
// again as soon as a commit moved them or the file is gone.
TEST(TxnFloors, AnOpenRewritesTheFileOnlyWhenTheFloorsMoved) {
  testing::TempDir tmp;
  base::Fs& fs = base::PosixFs();
  Options o;
  o.Shards = 4;
  o.SegmentSize = 64 << 10;
  o.Dir = tmp / "store";
  auto commit = [&](Collection& c, int from) {
    auto t = c.Begin();
    t->SetAtomic(true);
    for (int i = from; i < from + 40; i++)
      t->Put("job" + std::to_string(i), *parser::ParseRovel("[ N = " + std::to_string(i) + " ]"));
    ASSERT_FALSE(t->Commit().Err);
  };
  auto reopen = [&](int commitFrom) {
    auto c = testing::MustOpen(o, fs);
    ASSERT_NE(c, nullptr);
    if (commitFrom >= 0) commit(*c, commitFrom);
    ASSERT_TRUE(c->Close());
  };
  reopen(0);
  reopen(-1);
  const ino_t first = FloorInode(o.Dir);
  ASSERT_NE(first, ino_t{0});
  reopen(-1);
  EXPECT_EQ(FloorInode(o.Dir), first) << "a clean open with nothing new rewrote the floors";
  const auto before = readTxnFloors(fs, o.Dir, 4);
  reopen(100);
  reopen(-1);
  const auto after = readTxnFloors(fs, o.Dir, 4);
  ASSERT_TRUE(before && after);
  EXPECT_NE(after->floor, before->floor) << "floors moved by a commit were not written";
  ASSERT_TRUE(fs.Unlink(o.Dir + "/" + kTxnFloorFile));
  reopen(-1);
  EXPECT_NE(FloorInode(o.Dir), ino_t{0}) << "a removed file was not written again";
  auto c = testing::MustOpen(o, fs);
  ASSERT_NE(c, nullptr);
  for (int i : {0, 39, 100, 139}) EXPECT_TRUE(c->Get("job" + std::to_string(i)).has_value()) << i;
  ASSERT_TRUE(c->Close());
}

}  // namespace
}  // namespace rovel::collections
