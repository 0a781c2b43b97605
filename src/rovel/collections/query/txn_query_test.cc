#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

ast::RovelPtr Job(std::string_view owner, int n) {
  return Parse("[ Owner = \"" + std::string(owner) + "\"; N = " + std::to_string(n) + " ]");
}

std::shared_ptr<const vm::Query> Q(std::string_view text) {
  auto q = vm::Parse(text);
  EXPECT_TRUE(q) << text;
  return *q;
}

std::vector<std::string> Keys(Txn& t, const std::shared_ptr<const vm::Query>& q) {
  std::vector<std::string> out;
  t.KeysWhere(q)([&](std::string_view k) {
    out.emplace_back(k);
    return true;
  });
  return out;
}

std::vector<std::string> Ads(Txn& t, const std::shared_ptr<const vm::Query>& q) {
  std::vector<std::string> out;
  t.Query(q)([&](const ast::RovelPtr& ad) {
    out.push_back(ad->String());
    return true;
  });
  return out;
}

std::set<std::string> StoreAds(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  std::set<std::string> out;
  Query(c, q)([&](const ast::RovelPtr& ad) {
    out.insert(ad->String());
    return true;
  });
  return out;
}

std::unique_ptr<Collection> Make(std::int64_t shards) {
  Options o;
  o.Shards = shards;
  auto made = Collection::New(o);
  EXPECT_TRUE(made) << made.error().message();
  return std::move(*made);
}

class TxnQueryTest : public ::testing::TestWithParam<bool> {};

// Own puts, updates, deletes and patches over committed records; after the
// commit (in either mode) the store answers what the transaction saw.
TEST_P(TxnQueryTest, SeesOwnWritesOverCommittedData) {
  auto store = Make(4);
  Collection& c = *store;
  for (int i = 0; i < 12; i++) ASSERT_TRUE(c.Put("c" + std::to_string(i), Job("alice", i)));
  ASSERT_TRUE(c.Put(std::string("\0sys", 4), Job("alice", 99)));
  auto alice = Q("Owner == \"alice\"");

  auto t = c.Begin();
  t->SetAtomic(GetParam());
  t->Put("z-new", Job("alice", 100));         // new and matching
  t->Put("a-new", Job("alice", 101));         // new, sorts first among buffered
  t->Put("b-other", Job("bob", 102));         // new, not matching
  t->Put("c1", Job("bob", 1));                // update that no longer matches
  t->Put("c2", Job("alice", 200));            // update that still matches
  t->Delete("c3");                            // hides the committed record
  t->Delete("never");                         // deleting a missing key
  t->PatchAttrs("c4", Parse("[ N = 400 ]"), {});  // patch over the committed record
  t->Put(std::string("\0own", 4), Job("alice", 5));  // system keys never show

  // Committed matches first (c0, c5..c11 in shard order), then the buffered
  // matches in key byte order.
  auto keys = Keys(*t, alice);
  ASSERT_EQ(keys.size(), 8u + 4u);
  std::vector<std::string> committed(keys.begin(), keys.end() - 4);
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(committed, (std::vector<std::string>{"c0", "c10", "c11", "c5", "c6", "c7", "c8", "c9"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"a-new", "c2", "c4", "z-new"}));
  auto ads = Ads(*t, alice);
  ASSERT_EQ(ads.size(), keys.size());
  EXPECT_EQ(ads.back(), Job("alice", 100)->String());
  EXPECT_EQ(ads[ads.size() - 2], Parse("[ Owner = \"alice\"; N = 400 ]")->String());

  // A stop ends the sequence at once, in either half.
  int seen = 0;
  t->Query(alice)([&](const ast::RovelPtr&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  seen = 0;
  t->KeysWhere(alice)([&](std::string_view) { return ++seen < 10; });
  EXPECT_EQ(seen, 10);

  // A null query matches everything the transaction sees.
  EXPECT_EQ(Keys(*t, nullptr).size(), 8u + 6u);

  std::set<std::string> sawAds(ads.begin(), ads.end());
  auto res = t->Commit();
  EXPECT_TRUE(res.Conflicts.empty());
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(StoreAds(c, alice), sawAds);
}

INSTANTIATE_TEST_SUITE_P(Modes, TxnQueryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Atomic" : "PerShard"; });

TEST(TxnQueryTest, CommittedRecordsAreReadAtTheTransactionsSnapshots) {
  auto store = Make(2);
  Collection& c = *store;
  auto keyIn = [&](std::size_t shard, std::string_view prefix) {
    for (int i = 0;; i++) {
      std::string k = std::string(prefix) + std::to_string(i);
      if (c.shardOf(k, c.hash(k)) == shard) return k;
    }
  };
  const std::string k0 = keyIn(0, "k"), k1 = keyIn(1, "k");
  ASSERT_TRUE(c.Put(k0, Job("alice", 1)));
  ASSERT_TRUE(c.Put(k1, Job("alice", 2)));
  auto t = c.Begin();
  EXPECT_TRUE(t->Get(k0));  // fixes shard 0's snapshot
  ASSERT_TRUE(c.Put(keyIn(0, "x"), Job("alice", 3)));
  ASSERT_TRUE(c.Delete(k0));
  auto all = Q("true");
  auto keys = Keys(*t, all);
  std::sort(keys.begin(), keys.end());
  // Shard 0 as of the snapshot: k0 still there, the later put not seen.
  std::vector<std::string> want = {k0, k1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  // Shard 1's snapshot was fixed by the walk: later writes there stay unseen.
  ASSERT_TRUE(c.Put(keyIn(1, "m"), Job("alice", 4)));
  EXPECT_EQ(Keys(*t, all).size(), 2u);
  auto fresh = c.Begin();
  EXPECT_EQ(Keys(*fresh, all).size(), 3u);
}

}  // namespace
}  // namespace rovel::collections
