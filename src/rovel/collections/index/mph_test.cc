#include "rovel/collections/index/mph.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace rovel::collections {
namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return std::vector<std::string_view>(v.begin(), v.end());
}

TEST(MinimalPerfectHash, EdgeCases) {
  // No keys: no levels and two zero words.
  auto none = buildMPH({});
  std::string b;
  appendMPH(b, none.hash);
  EXPECT_EQ(hex(b), "0000000000000000");
  EXPECT_FALSE(mphLookupBytes(b, 0, "x"));

  // One key: level 1 of 64 bits, slot 0.
  auto one = buildMPH({"only"});
  ASSERT_EQ(one.hash.levels.size(), 1u);
  EXPECT_EQ(one.hash.levels[0].m, 64u);
  EXPECT_EQ(one.hash.nAssigned, 1u);
  EXPECT_EQ(one.slots, std::vector<std::int64_t>{0});

  // Equal keys collide in every level and are never placed.
  auto twins = buildMPH({"same", "same", "other"});
  EXPECT_EQ(twins.slots[0], -1);
  EXPECT_EQ(twins.slots[1], -1);
  EXPECT_EQ(twins.slots[2], 0);
  EXPECT_EQ(twins.hash.nAssigned, 1u);
  EXPECT_EQ(twins.hash.levels.size(), 7u);
}

TEST(MinimalPerfectHash, GoldenBytes) {
  auto h = buildMPH({"alpha", "beta", "gamma"});
  std::string b;
  appendMPH(b, h.hash);
  // The keys fall on bits 62, 35 and 19 of one 64-bit level; slots by rank.
  EXPECT_EQ(hex(b),
            "03000000"             // assigned
            "01000000"             // one level
            "40000000"             // m = 64
            "00000000"             // base 0
            "01000000"             // one word
            "02000000"             // two rank entries
            "0000080008000040"     // bits 19, 35, 62
            "00000000"             // rank before word 0
            "03000000");           // total
  EXPECT_EQ(h.slots, (std::vector<std::int64_t>{2, 1, 0}));
}

TEST(MinimalPerfectHash, SlotsArePermutationAndLookupsAgree) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {2u, 100u, 4096u, 20000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; i++) keys.push_back("key-" + std::to_string(rng()));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto built = buildMPH(views(keys));
    // The hash sits at a nonzero offset, behind other bytes.
    std::string buf = "prefix";
    appendMPH(buf, built.hash);
    std::vector<bool> seen(built.hash.nAssigned, false);
    std::size_t placed = 0;
    for (std::size_t i = 0; i < keys.size(); i++) {
      auto got = mphLookupBytes(buf, 6, keys[i]);
      if (built.slots[i] < 0) {
        // Unplaced: found nowhere, or on another key's slot.
        if (got) {
          EXPECT_LT(*got, built.hash.nAssigned);
        }
        continue;
      }
      placed++;
      ASSERT_TRUE(got) << keys[i];
      EXPECT_EQ(*got, built.slots[i]);
      ASSERT_LT(*got, seen.size());
      EXPECT_FALSE(seen[*got]);
      seen[*got] = true;
    }
    EXPECT_EQ(placed, built.hash.nAssigned) << n;
    EXPECT_GT(placed, keys.size() * 9 / 10) << n;
  }
}

TEST(MinimalPerfectHash, DamagedBytesFindNothingAndReadNoFurther) {
  auto built = buildMPH({"a", "b", "c", "d"});
  std::string buf;
  appendMPH(buf, built.hash);
  for (std::size_t cut = 0; cut < buf.size(); cut++) {
    // A copy of exactly cut bytes, so a read past it shows under ASan.
    std::string shortBuf = buf.substr(0, cut);
    for (std::string_view k : {"a", "b", "c", "d", "zz"}) (void)mphLookupBytes(shortBuf, 0, k);
  }
  std::string zeroM = buf;
  zeroM[8] = zeroM[9] = zeroM[10] = zeroM[11] = 0;  // level 1's m
  EXPECT_FALSE(mphLookupBytes(zeroM, 0, "a"));
  std::string manyLevels = buf;
  manyLevels[4] = '\xff';
  for (std::string_view k : {"a", "b", "c", "d", "zz"}) (void)mphLookupBytes(manyLevels, 0, k);
}

}  // namespace
}  // namespace rovel::collections
