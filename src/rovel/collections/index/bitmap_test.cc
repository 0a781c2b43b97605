#include "rovel/collections/index/bitmap.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

namespace rovel::collections {
namespace {

using values = std::vector<std::uint32_t>;

values span(std::uint32_t from, std::uint32_t n, std::uint32_t step = 1) {
  values v;
  for (std::uint32_t i = 0; i < n; i++) v.push_back(from + i * step);
  return v;
}

values join(std::initializer_list<values> parts) {
  values v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

values randomSet(std::uint32_t seed, std::size_t n, std::uint32_t below) {
  std::mt19937 rng(seed);
  values v;
  for (std::size_t i = 0; i < n; i++) v.push_back(rng() % below);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Roaring's own portable bytes of the set, added value by value as the
// library builds it.
std::string roaringBytes(const values& v) {
  roaring_bitmap_t* r = roaring_bitmap_create();
  if (!v.empty()) roaring_bitmap_add_many(r, v.size(), v.data());
  std::string out(roaring_bitmap_portable_size_in_bytes(r), '\0');
  out.resize(roaring_bitmap_portable_serialize(r, out.data()));
  roaring_bitmap_free(r);
  return out;
}

struct setCase {
  const char* name;
  values v;
};

std::vector<setCase> cases() {
  return {
      {"empty", {}},
      {"one value", {7}},
      {"zero and the largest", {0, 0xFFFFFFFFu}},
      {"a full container", span(3u << 16, 65536)},
      {"a run", span(1000, 3000)},
      {"runs in two containers", join({span(100, 500), span((1u << 16) + 5, 700)})},
      {"straddling a container boundary", span(65536 - 40, 80)},
      {"4095 in one container", span(0, 4095, 3)},
      {"4096 in one container (the largest array)", span(0, 4096, 3)},
      {"4097 in one container (the smallest bitset)", span(0, 4097, 3)},
      {"a bitset beside arrays", join({span(10, 20), span(1u << 16, 5000, 2), span(5u << 16, 1)})},
      {"every other value of a container", span(9u << 16, 32768, 2)},
      {"sparse over many containers", span(12345, 300, 70001)},
      {"random, small", randomSet(1, 50, 1u << 20)},
      {"random, dense", randomSet(2, 200000, 1u << 20)},
      {"random, wide", randomSet(3, 20000, 0xFFFFFFFFu)},
  };
}

// A set held as bytes writes exactly Roaring's portable serialization of it,
// and reads as the set Roaring builds.
TEST(Bitmap, HeldSetsWriteRoaringsBytes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string want = roaringBytes(c.v);
    const Bitmap held = Bitmap::heldSorted(c.v.data(), c.v.size());
    EXPECT_EQ(held.cardinality(), c.v.size());
    EXPECT_EQ(held.empty(), c.v.empty());
    EXPECT_EQ(held.portableSize(), want.size());
    EXPECT_EQ(held.portable(), want);
    std::string appended = "xy";
    held.appendPortable(appended);
    EXPECT_EQ(appended, "xy" + want);
    // The eager form of the same set writes the same bytes, and its
    // containers are counted alike.
    const Bitmap eager = Bitmap::fromSorted(c.v.data(), c.v.size());
    EXPECT_EQ(eager.portable(), want);
    const Bitmap::containerSizes hs = held.sizes(), es = eager.sizes();
    EXPECT_EQ(hs.containers, es.containers);
    EXPECT_EQ(hs.arrayBytes, es.arrayBytes);
    EXPECT_EQ(hs.bitsetBytes, es.bitsetBytes);
    EXPECT_EQ(hs.runBytes, es.runBytes);
    // Read: the Roaring form made from the bytes is the set.
    EXPECT_EQ(held.values(), c.v);
    Bitmap added;
    added.addMany(c.v.data(), c.v.size());
    EXPECT_TRUE(held == added);
    for (std::uint32_t x : {0u, 7u, 65535u, 65536u, 1000u, 0xFFFFFFFFu})
      EXPECT_EQ(held.contains(x), std::binary_search(c.v.begin(), c.v.end(), x)) << x;
    // After its Roaring form is made the bytes are still what it writes.
    EXPECT_EQ(held.portable(), want);
    auto back = Bitmap::fromPortable(want);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == held);
  }
}

// Values that do not ascend strictly are taken as a set all the same.
TEST(Bitmap, HeldUnorderedValuesAreTheSet) {
  const std::vector<setCase> unordered = {
      {"duplicates", {5, 5, 9}},
      {"descending", {9, 5, 1}},
      {"out of order across containers", {1u << 17, 3, 1u << 16}},
  };
  for (const auto& c : unordered) {
    SCOPED_TRACE(c.name);
    values sorted = c.v;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const Bitmap held = Bitmap::heldSorted(c.v.data(), c.v.size());
    EXPECT_EQ(held.values(), sorted);
    EXPECT_EQ(held.cardinality(), sorted.size());
    EXPECT_EQ(held.portable(), roaringBytes(sorted));
  }
}

// The changes of a set by another, each as a test applies it.
struct setOp {
  const char* name;
  void (*apply)(Bitmap&, const Bitmap&);
};
const setOp kSetOps[] = {
    {"or", [](Bitmap& x, const Bitmap& y) { x.orWith(y); }},
    {"and", [](Bitmap& x, const Bitmap& y) { x.andWith(y); }},
    {"and not", [](Bitmap& x, const Bitmap& y) { x.andNotWith(y); }},
    {"add", [](Bitmap& x, const Bitmap&) { x.add(3); }},
    {"add many", [](Bitmap& x, const Bitmap&) {
       const std::uint32_t more[] = {1, 70000, 80000};
       x.addMany(more, 3);
     }},
    {"optimize", [](Bitmap& x, const Bitmap&) { x.optimize(); }},
};

// A held set changed, copied or moved behaves as the Roaring set would: a
// change is not undone by the bytes it was held as.
TEST(Bitmap, HeldSetsChangeAndCopyAsSets) {
  const values a = span(0, 5000, 2), b = span(1000, 3000);
  const Bitmap heldA = Bitmap::heldSorted(a.data(), a.size());
  const Bitmap heldB = Bitmap::heldSorted(b.data(), b.size());
  const Bitmap eagerA = Bitmap::fromSorted(a.data(), a.size());
  const Bitmap eagerB = Bitmap::fromSorted(b.data(), b.size());
  for (const auto& o : kSetOps) {
    SCOPED_TRACE(o.name);
    Bitmap want = eagerA;
    o.apply(want, eagerB);
    Bitmap got = heldA;  // a copy of a held set
    o.apply(got, heldB);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got.cardinality(), want.cardinality());
    EXPECT_EQ(got.portable(), want.portable());
    EXPECT_EQ(got.values(), want.values());
    // The copied-from set is unchanged.
    EXPECT_EQ(heldA.values(), a);
    Bitmap moved = std::move(got);
    EXPECT_EQ(moved.portable(), want.portable());
    Bitmap assigned;
    assigned = heldB;
    EXPECT_EQ(assigned.values(), b);
    assigned = moved;
    EXPECT_EQ(assigned.portable(), want.portable());
  }
  EXPECT_EQ(Bitmap::andCardinality(heldA, heldB), Bitmap::andCardinality(eagerA, eagerB));
  const Bitmap un = Bitmap::orMany({&heldA, &heldB});
  const Bitmap unEager = Bitmap::orMany({&eagerA, &eagerB});
  EXPECT_TRUE(un == unEager);
}

// A new set, not yet made in Roaring form, answers every operation as a
// made empty set does, on either side, and a moved-from set is empty.
TEST(Bitmap, UnmadeEmptySetsActAsEmpty) {
  const values a = span(0, 5000, 2);
  const Bitmap eagerA = Bitmap::fromSorted(a.data(), a.size());
  const Bitmap heldA = Bitmap::heldSorted(a.data(), a.size());
  auto madeEmpty = [] {
    Bitmap m;
    m.add(7);
    Bitmap one;
    one.add(7);
    m.andNotWith(one);
    return m;
  };
  for (const auto& o : kSetOps) {
    for (const Bitmap* other : {&eagerA, &heldA}) {
      SCOPED_TRACE(o.name);
      // Empty on the left.
      Bitmap want = madeEmpty();
      o.apply(want, *other);
      Bitmap got;
      o.apply(got, *other);
      EXPECT_TRUE(got == want);
      EXPECT_EQ(got.values(), want.values());
      EXPECT_EQ(got.portable(), want.portable());
      // Empty on the right.
      Bitmap wantR = eagerA;
      o.apply(wantR, madeEmpty());
      Bitmap gotR = *other;
      o.apply(gotR, Bitmap());
      EXPECT_EQ(gotR.values(), wantR.values());
      EXPECT_EQ(gotR.cardinality(), wantR.cardinality());
    }
  }
  const Bitmap fresh;
  const Bitmap made = madeEmpty();
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(fresh.cardinality(), 0u);
  EXPECT_FALSE(fresh.contains(0));
  EXPECT_TRUE(fresh.values().empty());
  EXPECT_TRUE(fresh == made);
  EXPECT_EQ(fresh.portable(), made.portable());
  EXPECT_EQ(fresh.portableSize(), made.portableSize());
  EXPECT_EQ(Bitmap::andCardinality(fresh, eagerA), 0u);
  EXPECT_EQ(Bitmap::orMany({&fresh, &eagerA}).values(), a);
  EXPECT_TRUE(Bitmap(fresh).empty());
  auto back = Bitmap::fromPortable(fresh.portable());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  Bitmap from = eagerA;
  Bitmap to = std::move(from);
  EXPECT_EQ(to.values(), a);
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): what a moved-from set reads as
  Bitmap heldFrom = heldA;
  Bitmap heldTo = std::move(heldFrom);
  EXPECT_EQ(heldTo.values(), a);
  EXPECT_TRUE(heldFrom.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(heldFrom.cardinality(), 0u);  // NOLINT(bugprone-use-after-move)
}

// A set of at most the limit appends its members in order, held, made or
// held and read since; a larger one appends nothing and says so.
TEST(Bitmap, FewMembersAppendOnlyUpToTheLimit) {
  constexpr std::uint64_t kMost = 64;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const bool few = c.v.size() <= kMost;
    const Bitmap held = Bitmap::heldSorted(c.v.data(), c.v.size());
    const Bitmap made = Bitmap::fromSorted(c.v.data(), c.v.size());
    Bitmap heldRead = Bitmap::heldSorted(c.v.data(), c.v.size());
    (void)heldRead.contains(0);  // makes its Roaring form beside the bytes
    for (const Bitmap* b : {&held, &made, static_cast<const Bitmap*>(&heldRead)}) {
      values out = {42};
      EXPECT_EQ(b->appendFewMembers(out, kMost), few);
      values want = {42};
      if (few) want.insert(want.end(), c.v.begin(), c.v.end());
      EXPECT_EQ(out, want);
    }
  }
  values out;
  EXPECT_TRUE(Bitmap().appendFewMembers(out, 0));
  EXPECT_TRUE(out.empty());
  const values run = span(500, 40);  // held as a run container, not arrays
  Bitmap runs = Bitmap::fromSorted(run.data(), run.size());
  runs.optimize();
  const std::string bytes = runs.portable();
  const auto fromRuns = Bitmap::fromPortable(bytes);
  ASSERT_TRUE(fromRuns);
  EXPECT_TRUE(fromRuns->appendFewMembers(out, kMost));
  EXPECT_EQ(out, run);
}

// The first readers of a shared held set race to make its Roaring form; each
// reads the whole set.
TEST(Bitmap, HeldSetReadByManyThreadsAtOnce) {
  const values v = randomSet(4, 30000, 1u << 22);
  for (int round = 0; round < 20; round++) {
    auto shared = std::make_shared<const Bitmap>(Bitmap::heldSorted(v.data(), v.size()));
    std::vector<std::uint64_t> seen(6, 0);
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < seen.size(); t++) {
      ts.emplace_back([&, t] {
        std::uint64_t n = 0;
        for (std::uint32_t x : v) n += shared->contains(x) ? 1 : 0;
        seen[t] = n;
      });
    }
    for (auto& t : ts) t.join();
    for (std::uint64_t n : seen) EXPECT_EQ(n, v.size());
  }
}

}  // namespace
}  // namespace rovel::collections
