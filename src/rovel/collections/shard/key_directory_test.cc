/*
 * Checks the directory against std::map under a long random mix of sets and erases, then checks
 * the calls that must work before any slot exists. The generator has a fixed seed, so a failure
 * repeats.
 */
#include "rovel/collections/shard/key_directory.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace rovel::collections {
namespace {

// Random sets and erases against std::map, with hashes that crowd few slots.
TEST(KeyDirectoryTest, AgreesWithAMap) {
  KeyDirectory dir;
  std::map<std::uint64_t, std::uint32_t> want;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 200000; step++) {
    // Every third step draws a hash below 5000; the others are multiples of 2^32 with all low bits
    // zero.
    const std::uint64_t h = rng() % 5000 * (step % 3 == 0 ? 1 : 0x100000000ull);
    if (rng() % 3 == 0) {
      EXPECT_EQ(dir.erase(h), want.erase(h) == 1);
    } else {
      const auto off = static_cast<std::uint32_t>(rng());
      dir.prefetch(h);
      dir.set(h, 1, off);
      want[h] = off;
    }
  }
  EXPECT_EQ(dir.size(), want.size());
  for (const auto& [h, off] : want) {
    auto* s = dir.find(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->off, off);
  }
  // Also looks up absent hashes, so an entry that erase left behind would show.
  for (std::uint64_t h = 0; h < 5000; h++) {
    EXPECT_EQ(dir.find(h) != nullptr, want.count(h) == 1);
  }
}

TEST(KeyDirectoryTest, Empty) {
  KeyDirectory dir;
  dir.prefetch(1);  // no slots yet: nothing to fetch
  EXPECT_EQ(dir.find(1), nullptr);
  EXPECT_FALSE(dir.erase(1));
}

}  // namespace
}  // namespace rovel::collections
