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

TEST(CollectionIndexTest, NoIndexes) {
  Options o;
  o.Shards = 1;
  auto c = Collection::New(o);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->spec()->any());
}

}  // namespace
}  // namespace rovel::collections
