#include "rovel/collections/persist/txn_floor.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rovel::collections
