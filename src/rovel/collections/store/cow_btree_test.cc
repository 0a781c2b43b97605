/*
 * Checks the copy-on-write tree against std::set and against its own clones. The first case
 * applies each random step to both containers, keeps every clone beside the contents it had when
 * taken, and compares them after the tree has changed and again after it is drained. The others
 * pin down where an ascent starts and stops, and that replacing an item leaves an earlier clone as
 * it was.
 */
#include "rovel/collections/store/cow_btree.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace rovel::collections {
namespace {

using Tree = CowBTree<int, std::less<int>>;

std::vector<int> all(const Tree& t) {
  std::vector<int> out;
  t.ascendAll([&](int x) {
    out.push_back(x);
    return true;
  });
  return out;
}

// Random sets and erases against std::set, with clones taken along the way
// that must keep their contents whatever the tree does afterwards.
TEST(CowBTreeTest, MatchesSetAndClonesStayIsolated) {
  std::mt19937 rng(7);
  Tree t;
  std::set<int> ref;
  std::vector<std::pair<Tree, std::vector<int>>> clones;
  for (int step = 0; step < 20000; step++) {
    const int x = static_cast<int>(rng() % 3000);
    if (rng() % 3 == 0) {
      EXPECT_EQ(t.erase(x), ref.erase(x) == 1);
    } else {
      // insert(x).second is true for a new key, while set answers true for a replaced one, hence
      // the negation.
      EXPECT_EQ(t.set(x), !ref.insert(x).second);
    }
    ASSERT_EQ(t.size(), ref.size());
    // Clones are taken after steps 0, 1500 and so on up to 19500, 14 in total.
    if (step % 1500 == 0) {
      Tree c = t.clone();
      clones.emplace_back(std::move(c), std::vector<int>(ref.begin(), ref.end()));
    }
  }
  EXPECT_EQ(all(t), std::vector<int>(ref.begin(), ref.end()));
  for (auto& [c, want] : clones) EXPECT_EQ(all(c), want);
  // Drain completely: merges down to an empty root.
  for (int x : std::vector<int>(ref.begin(), ref.end())) ASSERT_TRUE(t.erase(x));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(all(t).empty());
  for (auto& [c, want] : clones) EXPECT_EQ(all(c), want);
}

TEST(CowBTreeTest, AscendFromPivotIsInclusiveAndStops) {
  Tree t;
  for (int i = 0; i < 500; i += 2) t.set(i);
  std::vector<int> got;
  t.ascendFrom(100, [&](int x) {
    got.push_back(x);
    return got.size() < 3;
  });
  EXPECT_EQ(got, (std::vector<int>{100, 102, 104}));
  got.clear();
  t.ascendFrom(101, [&](int x) {
    got.push_back(x);
    return got.size() < 2;
  });
  EXPECT_EQ(got, (std::vector<int>{102, 104}));
  got.clear();
  // The greatest item is 498, so nothing is visited.
  t.ascendFrom(1000, [&](int x) {
    got.push_back(x);
    return true;
  });
  EXPECT_TRUE(got.empty());
}

// A set of an equal item replaces it in place.
TEST(CowBTreeTest, SetReplacesEqualItem) {
  struct Item {
    int k, v;
  };
  // Only k orders the items, so {42, 7} and {42, 0} are one position.
  struct ByK {
    bool operator()(const Item& a, const Item& b) const { return a.k < b.k; }
  };
  CowBTree<Item, ByK> t;
  for (int i = 0; i < 100; i++) t.set({i, 0});
  auto snap = t.clone();
  EXPECT_TRUE(t.set({42, 7}));
  int now = -1, then = -1;
  t.ascendFrom({42, 0}, [&](const Item& x) {
    now = x.v;
    return false;
  });
  snap.ascendFrom({42, 0}, [&](const Item& x) {
    then = x.v;
    return false;
  });
  EXPECT_EQ(now, 7);
  EXPECT_EQ(then, 0);
  EXPECT_EQ(t.size(), 100u);
}

}  // namespace
}  // namespace rovel::collections
