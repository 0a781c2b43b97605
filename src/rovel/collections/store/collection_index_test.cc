#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

Options indexed() {
  Options o;
  o.Shards = 1;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  o.CategoricalComponentAttrs = {"Site"};
  o.CompositeAttrs = {{"Owner", "Cpus"}, {"Owner"}, {"Owner", "Nope"}};
  return o;
}

TEST(CollectionIndexTest, NewBuildsTheDefinition) {
  auto c = Collection::New(indexed());
  ASSERT_TRUE(c) << c.error().message();
  IndexSpecPtr s = (*c)->spec();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->inlineIDs);
  EXPECT_EQ(s->catIDs.size(), 1u);
  EXPECT_EQ(s->valIDs.size(), 1u);
  EXPECT_EQ(s->compOnlyIDs.size(), 1u);
  ASSERT_EQ(s->comps.size(), 1u);
  EXPECT_EQ(s->gen, s->signature());
  EXPECT_EQ(s->resolveIndexed(&(*c)->internTable(), "owner"), s->catIDs[0]);
  ASSERT_EQ((*c)->compositeRefusals().size(), 2u);
  EXPECT_EQ((*c)->compositeRefusals()[0].Reason, "too-few-components");
  EXPECT_EQ((*c)->compositeRefusals()[1].String(), "Owner+Nope: unresolvable-component Nope");

  // A directory store's records carry names inline: the ids become hashes.
  (*c)->setInlineForOpen(true);
  IndexSpecPtr in = (*c)->spec();
  EXPECT_TRUE(in->inlineIDs);
  EXPECT_EQ(in->catIDs[0], fnv32Lower("owner"));
  EXPECT_EQ(in->comps.size(), 1u);
}

TEST(CollectionIndexTest, CompareAndSwap) {
  auto c = Collection::New(indexed());
  ASSERT_TRUE(c);
  IndexSpecPtr cur = (*c)->spec();
  indexSpec next = cur->clone();
  next.autoIDs.insert(next.catIDs[0]);
  IndexSpecPtr stale = std::make_shared<const indexSpec>(next);
  IndexSpecPtr expected = cur;
  ASSERT_TRUE((*c)->casSpec(expected, stale));
  // A writer that still holds the old definition loses and gets the new one.
  IndexSpecPtr old = cur;
  EXPECT_FALSE((*c)->casSpec(old, std::make_shared<const indexSpec>(cur->clone())));
  EXPECT_EQ(old, stale);
  EXPECT_EQ((*c)->spec()->gen, cur->gen);
}

// Readers load the definition on every operation while index changes
// replace it: each definition a reader got stays whole while the store
// lives, and the one it sees last is the last one published.
TEST(CollectionIndexTest, DefinitionsReadWhileReplaced) {
  auto c = Collection::New(indexed());
  ASSERT_TRUE(c);
  Collection& col = **c;
  std::atomic<bool> stop{false}, torn{false};
  std::atomic<std::int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const IndexSpecPtr s = col.spec();
        // Every field read, as a probe would.
        if (s == nullptr || s->catIDs.empty() || s->gen != s->signature()) {
          torn.store(true);
          return;
        }
        reads.fetch_add(1);
      }
    });
  }
  const NameList cats[] = {{"Owner"}, {"Owner", "Status"}};
  for (int i = 0; i < 400; i++) EXPECT_TRUE(col.setIndexedAttrs(cats[(i + 1) % 2], {"Cpus"}));
  while (reads.load() < 1000 && !torn.load()) std::this_thread::yield();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(col.spec()->catIDs.size(), 1u);
  // A stale expectation still loses after hundreds of replacements.
  IndexSpecPtr stale = col.spec();
  EXPECT_TRUE(col.setIndexedAttrs(cats[1], {"Cpus"}));
  IndexSpecPtr cur = stale;
  EXPECT_FALSE(col.casSpec(cur, std::make_shared<const indexSpec>(stale->clone())));
  EXPECT_EQ(cur, col.spec());
}

TEST(CollectionIndexTest, NoIndexes) {
  Options o;
  o.Shards = 1;
  auto c = Collection::New(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->spec()->any());
}

}  // namespace
}  // namespace rovel::collections
