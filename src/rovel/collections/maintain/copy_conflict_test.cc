// Maintenance that writes records back unchanged against the transactions
// that run beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/collections/persist/store_open.h"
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

// A directory store of two shards with small segments, for delta chains.
std::unique_ptr<Collection> OpenChainStore(const base::TempDir& root) {
  Options o;
  o.Dir = root.Join("store");
  o.Shards = 2;
  o.DeltaMax = 8;
  o.SegmentSize = 4096;
  auto made = Open(o);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(*made) : nullptr;
}

void CompactAll(Collection& c) {
  for (std::size_t i = 0; i < c.shardCount(); i++) c.compactShard(i, c.codec());
}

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
    // Whether the earlier transaction commits: it does after each, since the
    // versions its snapshot reads are kept while it is open.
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
      {"rewrite", [](Collection& c) { ASSERT_TRUE(c.Rewrite()); }, true},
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

// A transaction reads its snapshot whatever maintenance runs meanwhile: the
// versions it reads are not compacted away under it, and once it ends they are.
TEST(TxnTest, OpenTransactionsReadTheirSnapshotThroughMaintenance) {
  const std::vector<std::pair<const char*, std::function<void(Collection&)>>> cases = {
      {"compact", [](Collection& c) { (void)c.Compact(); }},
      {"rewrite", [](Collection& c) { ASSERT_TRUE(c.Rewrite()); }},
      {"collapse", [](Collection& c) { c.collapseLiveChains(true); }},
  };
  for (const auto& [name, maintain] : cases) {
    SCOPED_TRACE(name);
    Options o;
    o.Shards = 4;
    o.DeltaMax = 8;
    // Small segments, so that the first versions end in segments a
    // compaction could drop whole.
    o.SegmentSize = 4096;
    auto c = Make(o);
    for (int k = 0; k < 40; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), ParseAd("[ V = 0; Pad = \"" + std::string(200, 'p') + "\" ]")));
    auto open = c->Begin();
    for (int k = 0; k < 40; k++) ASSERT_EQ(IntOf(open->Get("k" + std::to_string(k)), "V"), 0);
    // Every key overwritten twice and half of them deleted after the snapshot.
    for (int round = 1; round <= 2; round++) {
      for (int k = 0; k < 40; k++)
        ASSERT_TRUE(c->Put("k" + std::to_string(k), ParseAd("[ V = " + std::to_string(round) + "; Pad = \"" + std::string(200, 'q') + "\" ]")));
    }
    for (int k = 0; k < 40; k += 2) ASSERT_TRUE(c->Delete("k" + std::to_string(k)));
    maintain(*c);
    for (int k = 0; k < 40; k++) {
      EXPECT_EQ(IntOf(open->Get("k" + std::to_string(k)), "V"), 0) << k;
      EXPECT_EQ(IntOf(c->Get("k" + std::to_string(k)), "V"), k % 2 == 0 ? -1 : 2) << k;
    }
    std::size_t held = 0;
    for (std::size_t i = 0; i < c->shardCount(); i++) held += c->shard(i).snapshotHolds();
    EXPECT_EQ(held, c->shardCount());
    open.reset();
    for (std::size_t i = 0; i < c->shardCount(); i++) EXPECT_EQ(c->shard(i).snapshotHolds(), 0u);
  }
}

// On disk, compaction drops the superseded versions of a delta chain, so a
// transaction that read one before a copy of the key (a collapse, a rewrite)
// finds only the copy at its commit. That copy is no other writer's: it
// commits. Another writer's change before the copy still conflicts, though
// the compaction dropped it too, and so does a delete that left no version.
TEST(TxnTest, CopiesOfVersionsCompactionDroppedAreNoConflictingWrites) {
  const auto compactAll = CompactAll;
  struct Case {
    const char* name;
    // Another writer's change of k0 after the transaction read it, or none.
    std::function<void(Collection&)> write;
    std::function<void(Collection&)> maintain;
    bool conflicts;
    bool deletes = false;  // the other writer's change is a delete
  };
  auto none = [](Collection&) {};
  auto patch = [](Collection& c) {
    auto t = c.Begin();
    t->PatchAttrs("k0", ParseAd("[ W = 9 ]"), {});
    ASSERT_EQ(t->Commit().Committed, 1);
  };
  auto put = [](Collection& c) { ASSERT_TRUE(c.Put("k0", ParseAd("[ V = 0; W = 9 ]"))); };
  auto del = [](Collection& c) { ASSERT_TRUE(c.Delete("k0")); };
  auto collapseCompact = [&](Collection& c) {
    c.collapseLiveChains(true);
    compactAll(c);
  };
  auto rewrite = [](Collection& c) { ASSERT_TRUE(c.Rewrite()); };
  const std::vector<Case> cases = {
      {"collapse, compaction", none, collapseCompact, false},
      {"rewrite", none, rewrite, false},
      {"patch, collapse, compaction", patch, collapseCompact, true},
      {"patch, rewrite", patch, rewrite, true},
      {"put, rewrite", put, rewrite, true},
      {"delete, compaction", del, compactAll, true, true},
      {"delete, collapse, compaction", del, collapseCompact, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::TempDir root;
    auto made = OpenChainStore(root);
    ASSERT_TRUE(made);
    Collection& c = *made;
    for (int k = 0; k < 20; k++) {
      const std::string key = "k" + std::to_string(k);
      ASSERT_TRUE(c.Put(key, ParseAd("[ V = 0; W = 0; Pad = \"" + std::string(100, 'p') + "\" ]")));
      for (int i = 1; i <= 3; i++) {
        auto t = c.Begin();
        t->PatchAttrs(key, ParseAd("[ W = " + std::to_string(i) + " ]"), {});
        ASSERT_EQ(t->Commit().Committed, 1);
      }
    }
    auto tx = c.Begin();
    for (int k = 0; k < 10; k++) ASSERT_EQ(IntOf(tx->Get("k" + std::to_string(k)), "W"), 3);
    tc.write(c);
    tc.maintain(c);
    for (int k = 0; k < 10; k++) tx->PatchAttrs("k" + std::to_string(k), ParseAd("[ V = 1 ]"), {});
    const CommitResult r = tx->Commit();
    EXPECT_EQ(r.Conflicts, tc.conflicts ? std::vector<std::string>{"k0"} : std::vector<std::string>{});
    EXPECT_EQ(r.Committed, tc.conflicts ? 9 : 10);
    // Nothing of the other writer's is lost (a delete stays), and no
    // conflicted patch applied.
    if (tc.deletes) {
      EXPECT_FALSE(c.Get("k0"));
    } else {
      EXPECT_EQ(IntOf(c.Get("k0"), "V"), tc.conflicts ? 0 : 1);
      EXPECT_EQ(IntOf(c.Get("k0"), "W"), tc.conflicts ? 9 : 3);
    }
    ASSERT_TRUE(c.Close());
  }
}

// A transaction open across a collapse, a rewrite or a compaction of a
// directory store reads each key as its snapshot held it, also where that
// version was a link of a delta chain that maintenance folded since. (A
// transaction takes each shard's snapshot at its first read of the shard:
// all of them are read here before the maintenance.)
TEST(TxnTest, OpenTransactionsReadDeltaVersionsThroughMaintenance) {
  const auto compactAll = CompactAll;
  const std::vector<std::pair<const char*, std::function<void(Collection&)>>> cases = {
      {"collapse, compaction",
       [&](Collection& c) {
         c.collapseLiveChains(true);
         compactAll(c);
       }},
      {"rewrite", [](Collection& c) { ASSERT_TRUE(c.Rewrite()); }},
      {"rewrite, compaction",
       [&](Collection& c) {
         ASSERT_TRUE(c.Rewrite());
         compactAll(c);
       }},
  };
  for (const auto& [name, maintain] : cases) {
    SCOPED_TRACE(name);
    base::TempDir root;
    auto made = OpenChainStore(root);
    ASSERT_TRUE(made);
    Collection& c = *made;
    auto patch = [&](const std::string& key, int w) {
      auto t = c.Begin();
      t->PatchAttrs(key, ParseAd("[ W = " + std::to_string(w) + " ]"), {});
      ASSERT_EQ(t->Commit().Committed, 1);
    };
    for (int k = 0; k < 20; k++) {
      const std::string key = "k" + std::to_string(k);
      ASSERT_TRUE(c.Put(key, ParseAd("[ V = 0; W = 0; Pad = \"" + std::string(100, 'p') + "\" ]")));
      for (int i = 1; i <= 3; i++) patch(key, i);
    }
    auto tx = c.Begin();
    for (int k = 0; k < 20; k++) ASSERT_EQ(IntOf(tx->Get("k" + std::to_string(k)), "W"), 3) << k;
    // Others' writes after the snapshot: more links, and a delete.
    for (int k = 0; k < 20; k++)
      for (int i = 4; i <= 5; i++) patch("k" + std::to_string(k), i);
    ASSERT_TRUE(c.Delete("k7"));
    maintain(c);
    for (int k = 0; k < 20; k++) {
      const std::string key = "k" + std::to_string(k);
      EXPECT_EQ(IntOf(tx->Get(key), "W"), 3) << key;
      EXPECT_EQ(IntOf(tx->Get(key), "V"), 0) << key;
      EXPECT_EQ(IntOf(c.Get(key), "W"), k == 7 ? -1 : 5) << key;
    }
    tx->ReleaseSnapshots();
    ASSERT_TRUE(c.Close());
  }
}

// Retention drops whole segments of an append-only store, and with them the
// versions a writer's conflict check would find: a transaction whose
// snapshot is older than a write they held conflicts at commit, as after a
// compaction. One whose snapshot is newer than every dropped write commits.
TEST(TxnTest, RetentionDroppedWritesConflictWithOlderSnapshots) {
  const struct {
    const char* name;
    bool readFirst;  // the snapshot (taken at the first read) precedes the other writes
  } cases[] = {{"snapshot older than a dropped write", true}, {"snapshot newer than every dropped write", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.Shards = 1;
    o.AppendOnly = true;
    o.SegmentSize = 4096;
    auto c = Make(o);
    int filled = 0;
    // Enough records to seal the segment that holds the last write.
    auto seal = [&] {
      for (int i = 0; i < 20; i++)
        ASSERT_TRUE(c->Put("f" + std::to_string(filled++), ParseAd("[ V = 0; Pad = \"" + std::string(300, 'p') + "\" ]")));
    };
    ASSERT_TRUE(c->Put("k", ParseAd("[ V = 0 ]")));
    seal();
    auto tx = c->Begin();
    if (tc.readFirst) {
      ASSERT_TRUE(tx->Get("k"));
    }
    // Another writer's commit of k.
    ASSERT_TRUE(c->Put("k", ParseAd("[ V = 5 ]")));
    seal();
    if (!tc.readFirst) {
      ASSERT_TRUE(tx->Get("k"));
    }
    Retention r;
    r.MaxSegments = 1;
    c->SetRetention(r);
    ASSERT_GT(c->Rotate(0).Count, 0);
    ASSERT_FALSE(c->Get("k"));  // every version of k went with its segment
    tx->Put("k", ParseAd("[ V = 1 ]"));
    const CommitResult res = tx->Commit();
    EXPECT_EQ(res.Conflicts, tc.readFirst ? std::vector<std::string>{"k"} : std::vector<std::string>{});
    EXPECT_EQ(res.Committed, tc.readFirst ? 0 : 1);
  }
}

}  // namespace
}  // namespace rovel::collections
