/*
 * Checks which posting, exception and whole-segment sets a record lands in, how a finished index
 * is published and shared between threads, and the bitmap and prefix-span helpers it relies on.
 * The index tests add records through SegFill, keep the offsets it returns, build with
 * buildSegIndex up to a chosen end and compare the sets with those offsets. The spec shares the
 * fill's intern table and must be complete, composites included, before the build.
 */
#include "rovel/collections/index/seg_index.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/index/index_test_util.h"

namespace rovel::collections {
namespace {

using testing::catP;
using testing::numP;
using testing::SegFill;

// A null bitmap reads as an empty set, so where null itself is the expected answer the tests
// compare the pointer instead.
std::set<std::uint32_t> setOf(const Bitmap* b) {
  if (b == nullptr) return {};
  auto v = b->values();
  return {v.begin(), v.end()};
}

TEST(SegIndexTest, CaseExactSpellings) {
  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"Name"}, {});
  const auto a = f.add("[Name = \"Foo\"]");
  const auto b = f.add("[Name = \"FOO\"]");
  const auto c = f.add("[Name = \"bar\"]");
  const auto d = f.add("[Name = \"Baz\"]");
  const auto e = f.add("[Name = \"foo\"]");
  auto idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  const catPostings* p = idx->catFor(spec.catIDs[0]);
  ASSERT_TRUE(p);
  // The key is the lower-case form, and it gathers the records of all three spellings.
  EXPECT_EQ(setOf(p->post.at("foo").get()), (std::set<std::uint32_t>{a, b, e}));
  // foo is spelt three ways: each spelling keeps its own records.
  EXPECT_EQ(setOf(p->exactBitmap("Foo")), std::set<std::uint32_t>{a});
  EXPECT_EQ(setOf(p->exactBitmap("FOO")), std::set<std::uint32_t>{b});
  EXPECT_EQ(setOf(p->exactBitmap("foo")), std::set<std::uint32_t>{e});
  // A spelling that no record uses gives null; it doesn't fall back to the records of the folded
  // key.
  EXPECT_EQ(p->exactBitmap("fOO"), nullptr);
  // bar only in lower case, Baz only capitalised.
  EXPECT_EQ(setOf(p->exactBitmap("bar")), std::set<std::uint32_t>{c});
  EXPECT_EQ(p->exactBitmap("Bar"), nullptr);
  EXPECT_EQ(setOf(p->exactBitmap("Baz")), std::set<std::uint32_t>{d});
  EXPECT_EQ(p->exactBitmap("baz"), nullptr);
  EXPECT_EQ(p->exactCase.at("baz"), "Baz");
  // Counts go by exact spelling: Baz is found, while baz has no count although it is the folded
  // key.
  EXPECT_EQ(idx->catValueCount(spec.catIDs[0], "Baz"), 1u);
  EXPECT_FALSE(idx->catValueCount(spec.catIDs[0], "baz"));
  EXPECT_FALSE(idx->catValueCount(spec.catIDs[0] + 100, "Baz"));
  std::multiset<std::string> seen;
  EXPECT_TRUE(idx->catCanonicalValues(spec.catIDs[0], [&](std::string_view v) {
    seen.emplace(v);
    return true;
  }));
  // A key with several spellings is reported once as the folded key and once for each spelling, so
  // foo makes four calls and appears twice. With one each for bar and Baz that is six, and a
  // multiset is needed to see the repeat.
  EXPECT_EQ(seen, (std::multiset<std::string>{"foo", "bar", "Baz", "Foo", "FOO", "foo"}));
  int calls = 0;
  // The callback returns true on the first call and false on the second, which must stop the walk
  // at once and make the whole call return false.
  EXPECT_FALSE(idx->catCanonicalValues(spec.catIDs[0], [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(SegIndexTest, PostingRules) {
  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"C"}, {"V"});
  spec.setComposites(&f.intern, {{"C", "V"}}, false);
  struct tc {
    std::string record;
    // where the record lands: cat posted/exc, val posted/exc, composite posted/exc
    bool catPosted, catExc, valPosted, valExc, compPosted, compExc;
  };
  // A usable literal is posted, a value that is there but can't be keyed is an exception, and a
  // missing attribute is in neither set. The composite is posted when both parts are, is an
  // exception when both are there and at least one is an exception, and is in neither when a part
  // is missing. Sums and products of literals aren't worked out, but a negated literal is.
  const std::vector<tc> cases = {
      {"[C = \"x\"; V = 1]", true, false, true, false, true, false},
      {"[C = 5; V = true]", false, true, true, false, false, true},
      {"[C = true; V = -(3)]", true, false, true, false, true, false},
      {"[C = undefined; V = real(\"NaN\")]", false, true, false, true, false, true},
      {"[C = \"x\"]", true, false, false, false, false, false},
      {"[C = \"x\"; V = {1, 2}]", true, false, false, true, false, true},
      {"[Other = 1]", false, false, false, false, false, false},
      {"[C = \"x\" + \"y\"; V = 2 * 3]", false, true, false, true, false, true},
  };
  std::vector<std::uint32_t> offs;
  for (const auto& c : cases) offs.push_back(f.add(c.record));
  // The marker's offset isn't kept; the check that the whole set has exactly as many members as
  // there are cases shows that it was left out.
  f.addBody("\x01\x02", kFlagsMarker);  // a marker frame is in nothing
  auto idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  const catPostings* cp = idx->catFor(spec.catIDs[0]);
  const valPostings* vp = idx->valFor(spec.valIDs[0]);
  const compPostings* mp = idx->comp.at(spec.comps[0].key).get();
  Bitmap compPosted;
  // The composite's posted records are put together from its postings, so that they can be checked
  // like the other two sets.
  for (const auto& [_, b] : mp->post) compPosted.orWith(*b);
  for (std::size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    const auto o = offs[i];
    EXPECT_TRUE(idx->all->contains(o)) << c.record;
    EXPECT_EQ(cp->posted->contains(o), c.catPosted) << c.record;
    EXPECT_EQ(cp->exc->contains(o), c.catExc) << c.record;
    EXPECT_EQ(vp->posted->contains(o), c.valPosted) << c.record;
    EXPECT_EQ(vp->exc->contains(o), c.valExc) << c.record;
    EXPECT_EQ(compPosted.contains(o), c.compPosted) << c.record;
    EXPECT_EQ(mp->exc->contains(o), c.compExc) << c.record;
  }
  EXPECT_EQ(idx->all->cardinality(), cases.size());
  EXPECT_TRUE(vp->post.contains(-3.0));
  EXPECT_TRUE(vp->post.contains(1.0));
  EXPECT_TRUE(cp->post.contains("true"));
  // Three records are posted under V, with 1, true and -(3), but there are only two keys: true is
  // filed as the number 1.
  EXPECT_EQ(vp->sortedKeys, (std::vector<double>{-3, 1}));
  EXPECT_EQ(mp->excN, mp->exc->cardinality());
  EXPECT_EQ(cp->stats.exc, cp->exc->cardinality());
  // Covered means posted or exception: four records are posted under C and three are exceptions,
  // so seven of the eight are covered. The one without C isn't.
  EXPECT_EQ(cp->stats.covered, cp->posted->cardinality() + cp->stats.exc);
  EXPECT_EQ(vp->stats.min, -3);
  EXPECT_EQ(vp->stats.max, 1);
  EXPECT_EQ(idx->specGen, spec.gen);
  EXPECT_EQ(idx->upto, f.used());
}

TEST(SegIndexTest, NegativeZeroAndPaths) {
  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"Job.Owner"}, {"Z"});
  // W is needed only as a part of the composite, so it is declared as a component and not as a
  // value attribute.
  spec.setComponentAttrs(&f.intern, {}, {"W"});
  spec.setComposites(&f.intern, {{"Z", "W"}}, false);
  const auto a = f.add("[Z = 0.0; W = -0.0; Job = [Owner = \"Ann\"]]");
  const auto b = f.add("[Z = -0.0; W = 0.0; Job = \"flat\"]");
  const auto c = f.add("[Z = 1]");
  auto idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  const valPostings* z = idx->valFor(spec.valIDs[0]);
  // Both signs of zero share one key, and the 1 of the third record is the other.
  ASSERT_EQ(z->post.size(), 2u);
  EXPECT_EQ(setOf(z->post.at(0.0).get()), (std::set<std::uint32_t>{a, b}));
  const compPostings* m = idx->comp.begin()->second.get();
  // The first two records differ only in the signs of their zeros and must fall under one
  // composite key. The third has no W and adds none.
  ASSERT_EQ(m->post.size(), 1u);
  EXPECT_EQ(m->post.begin()->second->cardinality(), 2u);
  const catPostings* o = idx->catFor(spec.catIDs[0]);
  EXPECT_EQ(setOf(o->post.at("ann").get()), std::set<std::uint32_t>{a});
  // Job is there but isn't a record, so the path can't be followed and the record is an exception.
  // The third record has no Job at all and is in neither set.
  EXPECT_EQ(setOf(o->exc.get()), std::set<std::uint32_t>{b});
  EXPECT_FALSE(o->posted->contains(c));
  // The component-only attribute has no postings of its own.
  EXPECT_EQ(idx->val.size(), 1u);
}

TEST(SegIndexTest, UnreadableAndDamaged) {
  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"C"}, {});
  const auto good = f.add("[C = \"x\"]");
  const auto bad = f.addBody("not a record");
  const auto col = f.addBody("whatever", kFlagColumnar);
  auto idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  // A body that can't be read and a columnar one still belong to the whole set, though neither is
  // posted.
  EXPECT_EQ(setOf(idx->all.get()), (std::set<std::uint32_t>{good, bad, col}));
  EXPECT_EQ(setOf(idx->catFor(spec.catIDs[0])->posted.get()), std::set<std::uint32_t>{good});
  // A covered extent that ends mid-segment.
  auto part = buildSegIndex(*f.seg, bad, spec, nullptr, false);
  EXPECT_EQ(setOf(part->all.get()), std::set<std::uint32_t>{good});
  EXPECT_EQ(part->upto, bad);
  std::atomic<std::uint64_t> walked{0};
  auto counted = buildSegIndex(*f.seg, f.used(), spec, nullptr, false, {&walked});
  // The counter takes in each frame walked, the damaged and columnar ones too.
  EXPECT_EQ(walked.load(), 3u);
}

TEST(SegIndexTest, PublishedToTheSegment) {
  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"C"}, {});
  f.add("[C = \"x\"]");
  EXPECT_EQ(f.seg->idx.load(), nullptr);
  std::shared_ptr<const segIndex> idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  publishSegIndex(*f.seg, idx);
  std::shared_ptr<const readIndex> got = f.seg->idx.load();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->coveredUpto(), f.used());
  EXPECT_EQ(got->catValueCount(spec.catIDs[0], "x"), 1u);
}

// Readers that find no delta frames kept race to keep theirs: one set wins,
// every reader gets that one, and the others' sets are freed.
TEST(SegIndexTest, DeltaFramesKeptOnceAmongRacingReaders) {
  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"C"}, {});
  f.add("[C = \"x\"]");
  struct tc {
    const char* name;
    bool none;  // the readers found no delta frames
  };
  // Each case builds a fresh index, because a set once kept can't be replaced.
  for (const tc& t : {tc{"some", false}, tc{"none", true}}) {
    SCOPED_TRACE(t.name);
    std::shared_ptr<const segIndex> idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
    EXPECT_EQ(idx->deltaFrames(), nullptr);
    constexpr int kReaders = 8;
    std::vector<const Bitmap*> got(kReaders, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kReaders; i++) {
      ts.emplace_back([&, i] {
        ready.fetch_add(1);
        // The threads spin until all of them have started, so that they reach the index together
        // and really race.
        while (ready.load() < kReaders) {
        }
        // A null answer is tried again, but only a bounded number of times, so a failure shows up
        // as a null in the comparison below instead of a hang. Each thread writes only its own
        // slot, and the slots are read after the joins.
        for (int round = 0; round < 100 && got[i] == nullptr; round++) {
          if (const Bitmap* kept = idx->deltaFrames()) {
            got[i] = kept;
            break;
          }
          std::unique_ptr<Bitmap> mine;
          if (!t.none) {
            mine = std::make_unique<Bitmap>();
            // Each reader offers a different offset, from 16 to 128, so a final size of 1 shows
            // that one set won and that they weren't merged.
            mine->add(static_cast<std::uint32_t>(16 * (i + 1)));
          }
          got[i] = idx->keepDeltaFrames(std::move(mine));
        }
      });
    }
    for (auto& th : ts) th.join();
    const Bitmap* kept = idx->deltaFrames();
    ASSERT_NE(kept, nullptr);
    for (const Bitmap* g : got) EXPECT_EQ(g, kept);
    if (t.none) {
      // Having found none is kept as a shared marker set, because null already means that nobody
      // has looked yet.
      EXPECT_EQ(kept, readIndex::noDeltaFrames());
    } else {
      EXPECT_EQ(kept->cardinality(), 1u);
    }
    // Kept for good: a later reader's set does not replace it.
    auto later = std::make_unique<Bitmap>();
    later->add(8);
    EXPECT_EQ(idx->keepDeltaFrames(std::move(later)), kept);
  }
}

TEST(SegIndexTest, BitmapsFromSortedOffsets) {
  // Array and bitset containers, several of each, and a value at the top.
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < 5000; i++) v.push_back(i * 3);               // dense: a bitset
  for (std::uint32_t i = 0; i < 100; i++) v.push_back(70000 + i * 1000);     // sparse arrays
  for (std::uint32_t i = 0; i < 4097; i++) v.push_back((7u << 16) + i * 16);  // 4097: a bitset
  // The largest 32-bit value, which falls in the very last container.
  v.push_back(0xFFFFFFFFu);
  Bitmap want;
  for (auto x : v) want.add(x);
  EXPECT_EQ(Bitmap::fromSorted(v.data(), v.size()), want);
  // Not ascending: still the same set.
  std::vector<std::uint32_t> unsorted = {5, 3, 3, 9};
  // The repeated 3 is kept once.
  EXPECT_EQ(Bitmap::fromSorted(unsorted.data(), unsorted.size()).values(),
            (std::vector<std::uint32_t>{3, 5, 9}));
  EXPECT_TRUE(Bitmap::fromSorted(nullptr, 0).empty());
}

TEST(SegIndexTest, PrefixSpans) {
  using span = std::pair<std::size_t, std::size_t>;
  const std::vector<std::string> keys = {"ab", "abc", "abd", "b"};
  EXPECT_EQ(strPrefixSpan(keys, "ab"), (span{0, 3}));
  EXPECT_EQ(strPrefixSpan(keys, ""), (span{0, 4}));
  EXPECT_EQ(strPrefixSpan(keys, "c"), (span{4, 4}));
  // The byte 0xff can't be raised by one, so the end of the span can't be found by stepping up the
  // prefix's last byte. For a prefix made only of such bytes the span ends at the end of the list.
  const std::vector<std::string> ff = {std::string("a\xff"), std::string("a\xff" "z"), "b"};
  EXPECT_EQ(strPrefixSpan(ff, "a\xff"), (span{0, 2}));
  EXPECT_EQ(strPrefixSpan(ff, "\xff\xff"), (span{3, 3}));

  SegFill f;
  auto spec = newIndexSpec(&f.intern, {"C"}, {});
  for (const char* v : {"Alpha", "alps", "beta", "al"}) f.add(std::string("[C = \"") + v + "\"]");
  auto idx = buildSegIndex(*f.seg, f.used(), spec, nullptr, false);
  // Alpha counts too, because the prefix is matched against the folded keys. An attribute that
  // isn't indexed, or a probe with two values, has no count.
  EXPECT_EQ(idx->prefixKeyCount(catP(spec.catIDs[0], "prefix", {"al"})), 3u);
  EXPECT_FALSE(idx->prefixKeyCount(catP(spec.catIDs[0] + 1, "prefix", {"al"})));
  EXPECT_FALSE(idx->prefixKeyCount(catP(spec.catIDs[0], "prefix", {"a", "b"})));
  EXPECT_EQ(idx->probeOffsets(catP(spec.catIDs[0], "prefix", {"al"})).cardinality(), 3u);
  EXPECT_EQ(idx->probeOffsets(catP(spec.catIDs[0], "prefix", {""})).cardinality(), 4u);
}

}  // namespace
}  // namespace rovel::collections
