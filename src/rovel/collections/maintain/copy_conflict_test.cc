// Maintenance that writes records back unchanged against the transactions
// that run beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

std::unique_ptr<Collection> Make(Options o = {}) {
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

using testing::ParseAd;

std::int64_t IntOf(const std::optional<ast::RovelPtr>& rec, std::string_view name) {
  if (!rec || !*rec) return -1;
  return Rovel::FromAST(*rec)->EvaluateAttrInt(name).value_or(-1);
}

// Maintenance that writes records back as they are (a rewrite, a delta chain
// collapsed) is no writer to conflict with: a transaction that began before it
// still commits. A real write in between still conflicts, and a copy never
// puts an older value over a newer write.
TEST(TxnTest, MaintenanceCopiesAreNoConflictingWrites) {
  struct Case {
    const char* name;
    std::function<void(Collection&)> maintain;
    // Whether the earlier transaction commits. A rewrite compacts at once,
    // which drops the versions that transaction read: it conflicts, as a
    // writer whose snapshot is gone must.
    bool commits;
  };
  const std::vector<Case> cases = {
      {"collapse", [](Collection& c) { c.collapseLiveChains(true); }, true},
      {"compact", [](Collection& c) { (void)c.Compact(); }, true},
      {"copies", [](Collection& c) {
         for (const std::string& key : c.Keys()) {
           auto tx = c.Begin();
           tx->SetCopiesOnly(true);
           auto rec = tx->Get(key);
           if (rec) tx->Put(key, *rec);
           EXPECT_EQ(tx->Commit().Committed, 1);
         }
       }, true},
      {"rewrite", [](Collection& c) { ASSERT_TRUE(c.Rewrite()); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.Shards = 4;
    o.DeltaMax = 8;
    auto c = Make(o);
    for (int k = 0; k < 20; k++) {
      const std::string key = "k" + std::to_string(k);
      ASSERT_TRUE(c->Put(key, ParseAd("[ V = 0; W = 0 ]")));
      // Delta chains for the collapse to fold.
      for (int i = 1; i <= 3; i++) {
        auto t = c->Begin();
        t->PatchAttrs(key, ParseAd("[ W = " + std::to_string(i) + " ]"), {});
        ASSERT_EQ(t->Commit().Committed, 1);
      }
    }
    auto before = c->Begin();
    for (int k = 0; k < 10; k++) (void)before->Get("k" + std::to_string(k));
    auto raced = c->Begin();
    (void)raced->Get("k10");
    tc.maintain(*c);
    // Another writer's commit after both began.
    ASSERT_TRUE(c->Put("k10", ParseAd("[ V = 7; W = 7 ]")));
    for (int k = 0; k < 10; k++) before->PatchAttrs("k" + std::to_string(k), ParseAd("[ V = 1 ]"), {});
    CommitResult r = before->Commit();
    EXPECT_EQ(r.Conflicts.empty(), tc.commits);
    EXPECT_EQ(r.Committed, tc.commits ? 10 : 0);
    raced->PatchAttrs("k10", ParseAd("[ V = 2 ]"), {});
    EXPECT_EQ(raced->Commit().Conflicts, std::vector<std::string>{"k10"});
    // The patched keys, and the others unchanged by the maintenance.
    for (int k = 0; k < 20; k++) {
      if (k == 10) continue;
      auto got = c->Get("k" + std::to_string(k));
      EXPECT_EQ(IntOf(got, "V"), k < 10 && tc.commits ? 1 : 0) << k;
      EXPECT_EQ(IntOf(got, "W"), 3) << k;
    }
  }
  // A copy made from a snapshot older than another writer's commit loses.
  auto c = Make();
  ASSERT_TRUE(c->Put("k", ParseAd("[ V = 0 ]")));
  auto copy = c->Begin();
  copy->SetCopiesOnly(true);
  auto old = copy->Get("k");
  ASSERT_TRUE(old);
  ASSERT_TRUE(c->Put("k", ParseAd("[ V = 5 ]")));
  copy->Put("k", *old);
  EXPECT_EQ(copy->Commit().Conflicts, std::vector<std::string>{"k"});
  EXPECT_EQ(IntOf(c->Get("k"), "V"), 5);
}

}  // namespace
}  // namespace rovel::collections
