/*
 * Exercises transactions on a collection: what they read, when their writes conflict, and what a
 * commit reports when the store is closed, full or failing to sync. Begin hands out a transaction,
 * its Put, PatchAttrs and Delete calls stay private to it, and Commit applies them and returns the
 * counts, conflicting keys and unapplied keys. A shard's snapshot is fixed by the transaction's
 * first touch of a key there, not by Begin, so the order of Begin, first touch and outside writes
 * decides each outcome. Tests that need files install a segment allocator right after Make, before
 * the first write.
 */
#include "rovel/collections/store/txn.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/hex.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

// Uses EXPECT because ASSERT returns without a value and would not compile in a function that
// returns one. A failed open is recorded and gives null.
std::unique_ptr<Collection> Make(Options o = {}) {
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

// Keeps the record's order and spelling, so comparing the result with a list checks both.
std::vector<std::string> Names(const ast::RovelPtr& r) {
  std::vector<std::string> out;
  for (const auto& a : r->Attributes) out.push_back(a->Name);
  return out;
}

using V = std::vector<std::string>;

// A record nested deeper than a record may be stored.
ast::RovelPtr TooDeep() {
  std::string deep = "[ X = ";
  // The text must still parse, since Parse reports a failure otherwise; the limit under test is
  // the one applied when the record is stored.
  for (int i = 0; i < wire::kMaxDepth + 5; i++) deep += "{";
  deep += "1";
  for (int i = 0; i < wire::kMaxDepth + 5; i++) deep += "}";
  return Parse(deep + " ]");
}

// ---- reads at a snapshot sequence ----

TEST(ShardAtTest, ReadsTheVersionVisibleAtTheSequence) {
  ShardConfig cfg;
  Shard s(std::move(cfg));
  // An ASSERT that fails in here returns from the lambda only; the test itself goes on.
  auto put = [&](std::string_view k, std::string_view b) {
    ASSERT_TRUE(s.commitOne(PendingPut{FnvHash(k), k, b, IdentityCodec(), 0, false}));
  };
  put("a", "one");  // 1
  put("b", "two");  // 2
  put("a", "three");  // 3
  {
    // The delete is made by hand: del marks b as gone from sequence 4 while the shard's lock is
    // held, and setCommitSeq then moves the shard to 4. The block gives the lock back before the
    // reads.
    std::unique_lock l(s.mu());
    ASSERT_TRUE(s.del(FnvHash("b"), "b", 4, IdentityCodec()).deleted);
    s.setCommitSeq(4);
  }
  // Key a has versions 1 and 3. A read at 2 falls back to version 1, and a read at 3 includes
  // version 3, so the bound is inclusive.
  EXPECT_EQ(s.getAtWhy(FnvHash("a"), "a", 2, false, false).body, "one");
  EXPECT_EQ(s.getAtWhy(FnvHash("a"), "a", 3, false, false).body, "three");
  EXPECT_EQ(s.getAtWhy(FnvHash("b"), "b", 3, false, false).body, "two");  // deleted later
  auto gone = s.getAtWhy(FnvHash("b"), "b", 4, false, false);
  EXPECT_FALSE(gone.found);
  EXPECT_EQ(gone.why, kReasonNotVisible);
  // Sequence 0 lies before the first commit. The key exists by now, yet no version is old enough,
  // which gives the same reason as a key already deleted.
  auto early = s.getAtWhy(FnvHash("a"), "a", 0, false, false);
  EXPECT_FALSE(early.found);
  EXPECT_EQ(early.why, kReasonNotVisible);
  EXPECT_TRUE(s.hasAt(FnvHash("b"), "b", 2));
  EXPECT_FALSE(s.hasAt(FnvHash("b"), "b", 4));
}

// ---- transactions ----

TEST(TxnTest, EmptyCommitTouchesNothing) {
  auto c = Make();
  auto t = c->Begin();
  CommitResult r = t->Commit();
  EXPECT_EQ(r.Committed, 0);
  EXPECT_FALSE(r.Conflicted());
  EXPECT_FALSE(r.HasUnapplied());
}

TEST(TxnTest, ReadsOwnWritesAndIsIsolatedFromLaterCommits) {
  auto c = Make();
  ASSERT_TRUE(c->Put("a", Parse("[ V = 1 ]")));
  auto t = c->Begin();
  ASSERT_TRUE(t->Get("a"));  // fixes the snapshot of a's shard
  // Lands after the snapshot. Were the transaction to read the current record, W would show up in
  // the names below.
  ASSERT_TRUE(c->Put("a", Parse("[ V = 2; W = 3 ]")));
  EXPECT_EQ(Names(*t->Get("a")), (V{"V"}));
  // A whole-record Put hides the snapshot's version entirely, so V is gone from the next read; the
  // Delete after it hides both.
  t->Put("a", Parse("[ Mine = 1 ]"));
  EXPECT_EQ(Names(*t->Get("a")), (V{"Mine"}));
  t->Delete("a");
  EXPECT_FALSE(t->Has("a"));
  EXPECT_FALSE(t->Get("a"));
}

TEST(TxnTest, PatchAppliesOverTheStoredRecord) {
  auto c = Make();
  ASSERT_TRUE(c->Put("a", Parse("[ A = 1; B = 2; C = 3 ]")));
  auto t = c->Begin();
  // Names match without regard to case: b = 20 takes the place of B, C is removed and D goes at
  // the end. A, B, C thus reads as A, b, D inside the transaction, in the patch's spelling.
  t->PatchAttrs("a", Parse("[ b = 20; D = 4 ]"), {"C"});
  EXPECT_EQ(Names(*t->Get("a")), (V{"A", "b", "D"}));
  CommitResult r = t->Commit();
  EXPECT_EQ(r.Committed, 1);
  // A memory store keeps the first spelling of a name it interned.
  EXPECT_EQ(Names(*c->Get("a")), (V{"A", "B", "D"}));
}

struct ConflictCase {
  const char* name;
  bool atomic;
};

class TxnConflictTest : public ::testing::TestWithParam<ConflictCase> {};

// Both transactions touch k while it holds V = 0, so t1's commit makes t2's snapshot of k stale.
// The key named other has no rival and tells the modes apart: it is stored when atomic is false
// and held back along with k when it is true.
TEST_P(TxnConflictTest, SecondWriterOfAKeyConflicts) {
  auto c = Make();
  ASSERT_TRUE(c->Put("k", Parse("[ V = 0 ]")));
  auto t1 = c->Begin();
  auto t2 = c->Begin();
  t1->SetAtomic(GetParam().atomic);
  t2->SetAtomic(GetParam().atomic);
  t1->Put("k", Parse("[ V = 1 ]"));
  t2->Put("k", Parse("[ V = 2 ]"));
  t2->Put("other", Parse("[ V = 2 ]"));
  EXPECT_EQ(t1->Commit().Committed, 1);
  CommitResult r = t2->Commit();
  EXPECT_EQ(r.Conflicts, (V{"k"}));
  EXPECT_EQ(c->Get("other").has_value(), !GetParam().atomic);
}

// The case name becomes part of the test's name, where GoogleTest accepts no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Modes, TxnConflictTest,
                         ::testing::Values(ConflictCase{"PerShard", false},
                                           ConflictCase{"AllOrNothing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TxnTest, ALateFirstTouchSeesEarlierCommitsWithoutConflict) {
  auto c = Make();
  auto t = c->Begin();
  // Comes after Begin but before the transaction's first touch of k, so the snapshot already
  // includes it.
  ASSERT_TRUE(c->Put("k", Parse("[ V = 1 ]")));
  t->Put("k", Parse("[ V = 2 ]"));
  EXPECT_EQ(t->Commit().Committed, 1);
}

TEST(TxnTest, KeyCreatedAndDeletedAfterTheSnapshotConflicts) {
  auto c = Make();
  auto t = c->Begin();
  // A buffered Put counts as a first touch too, and fixes the snapshot with k absent.
  t->Put("k", Parse("[ V = 2 ]"));
  ASSERT_TRUE(c->Put("k", Parse("[ V = 1 ]")));
  ASSERT_TRUE(c->Delete("k"));
  // At commit k is absent, just as at the snapshot. Comparing presence alone would let the write
  // through; the create and delete in between must still count as a change.
  EXPECT_EQ(t->Commit().Conflicts, (V{"k"}));
}

// A key that existed at the snapshot and was deleted since: its version was
// written before the snapshot, so only its superseded-by sequence shows the
// change, and the write conflicts rather than bringing the key back.
TEST(TxnTest, KeyDeletedAfterTheSnapshotConflicts) {
  TempDir dir;
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "directory store" : "memory store");
    auto c = Make();
    if (onDisk) {
      c->setSegmentAllocForOpen([&](std::uint32_t shard) {
        // Copies shard because the outer call's parameter is gone by the time the allocator runs.
        // What is captured by reference, such as dir, has to outlive the collection and is
        // therefore declared before it.
        return [&, shard](std::uint32_t id, std::uint64_t size, const Codec* codec) {
          return Segment::NewMmap(base::PosixFs(), id, size, codec,
                                  dir / ("del-" + std::to_string(shard) + "-" + std::to_string(id)));
        };
      });
    }
    ASSERT_TRUE(c->Put("k", Parse("[ V = 1 ]")));
    auto t = c->Begin();
    ASSERT_TRUE(t->Get("k"));  // fixes the snapshot with k present
    ASSERT_TRUE(c->Delete("k"));
    t->Put("k", Parse("[ V = 2 ]"));
    CommitResult r = t->Commit();
    EXPECT_EQ(r.Conflicts, (V{"k"}));
    EXPECT_EQ(r.Committed, 0);
    EXPECT_FALSE(c->Get("k"));
  }
}

TEST(TxnTest, DeletingAnAbsentKeyCountsButDoesNotAdvanceTheShard) {
  auto c = Make();
  auto t = c->Begin();
  t->Delete("nobody");
  // A delete counts as committed even when there was nothing to remove, but no shard may use up a
  // sequence for it.
  EXPECT_EQ(t->Commit().Committed, 1);
  for (std::size_t i = 0; i < c->shardCount(); i++) EXPECT_EQ(c->shard(i).commitSeq(), 0u);
}

TEST(TxnTest, AtomicCommitWithATooDeepRecordAppliesNothing) {
  auto c = Make();
  auto t = c->Begin();
  t->SetAtomic(true);
  t->Put("ok", Parse("[ V = 1 ]"));
  t->Put("deep", TooDeep());
  CommitResult r = t->Commit();
  EXPECT_EQ(r.Committed, 0);
  EXPECT_EQ(r.Unapplied, (V{"deep"}));
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the reason free.
  EXPECT_EQ(r.UnappliedReasons[0].rfind("too-deep: ", 0), 0u);
  EXPECT_FALSE(r.Conflicted());
  EXPECT_FALSE(c->Get("ok"));
}

// Every kind of write in one transaction, below and above the size from which
// whole records are prepared on several threads: new records, whole records
// of which one attribute changed, pure patches, deletes, old-syntax text and
// one record too deep to store, which alone stays unapplied.
TEST(TxnTest, EveryKindOfWriteAppliesInSmallAndLargeTransactions) {
  // With n = 8, k is 2 and the transaction holds 8 new records, 4 * 2 other writes and the deep
  // one, 17 in all; with n = 6000 it holds 12001.
  for (int n : {8, 6000}) {
    SCOPED_TRACE(n);
    auto c = Make();
    const int k = n / 4;
    for (int i = 0; i < k; i++) {
      const std::string v = std::to_string(i);
      ASSERT_TRUE(c->Put("u" + v, Parse("[ V = " + v + "; W = 1 ]")));
      ASSERT_TRUE(c->Put("p" + v, Parse("[ A = 1; B = 2 ]")));
      ASSERT_TRUE(c->Put("d" + v, Parse("[ V = 0 ]")));
    }
    auto t = c->Begin();
    for (int i = 0; i < n; i++) t->Put("n" + std::to_string(i), Parse("[ N = " + std::to_string(i) + " ]"));
    for (int i = 0; i < k; i++) {
      const std::string v = std::to_string(i);
      // Hands over the whole new record together with the name of the one attribute that differs;
      // W is the same as stored.
      t->PutPatch("u" + v, Parse("[ V = " + std::to_string(i + 1) + "; W = 1 ]"), {"V"}, false);
      t->PatchAttrs("p" + v, Parse("[ C = 3 ]"), {"A"});
      t->Delete("d" + v);
      ASSERT_TRUE(t->PutOld("o" + v, "O = " + v));
    }
    t->Put("deep", TooDeep());
    // The transaction is not set atomic, so the deep record is refused alone and the others go in.
    CommitResult r = t->Commit();
    EXPECT_EQ(r.Unapplied, (V{"deep"}));
    ASSERT_EQ(r.UnappliedReasons.size(), 1u);
    EXPECT_EQ(r.UnappliedReasons[0].rfind("too-deep: ", 0), 0u);
    EXPECT_FALSE(r.Conflicted());
    EXPECT_FALSE(c->Get("deep"));
    for (int i : {0, n / 2, n - 1}) {
      auto got = c->Get("n" + std::to_string(i));
      ASSERT_TRUE(got);
      ASSERT_EQ((*got)->Attributes.size(), 1u);
      EXPECT_EQ(Names(*got), (V{"N"}));
    }
    for (int i : {0, k - 1}) {
      const std::string v = std::to_string(i);
      auto u = c->Get("u" + v);
      ASSERT_TRUE(u);
      auto want = Parse("[ V = " + std::to_string(i + 1) + "; W = 1 ]");
      std::string a, b;
      // Comparing encoded bytes covers values as well as names and order. For u0 the expected
      // record is V = 1, W = 1.
      ASSERT_TRUE(wire::EncodeInline(a, u->get()));
      ASSERT_TRUE(wire::EncodeInline(b, want.get()));
      EXPECT_EQ(a, b) << "u" << v;
      auto p = c->Get("p" + v);
      ASSERT_TRUE(p);
      EXPECT_EQ(Names(*p), (V{"B", "C"}));
      EXPECT_FALSE(c->Get("d" + v));
      auto o = c->Get("o" + v);
      ASSERT_TRUE(o);
      EXPECT_EQ(Names(*o), (V{"O"}));
    }
  }
}

TEST(TxnTest, ClosedStoreLeavesEveryWriteUnapplied) {
  auto c = Make();
  auto t = c->Begin();
  t->Put("a", Parse("[ V = 1 ]"));
  ASSERT_TRUE(c->Close());
  CommitResult r = t->Commit();
  EXPECT_EQ(r.Unapplied, (V{"a"}));
  EXPECT_EQ(r.UnappliedReasons, (V{"collection closed"}));
  // Unapplied, UnappliedReasons and UnappliedErrs run in parallel, one entry per key. The ASSERT
  // guards the dereference that follows.
  ASSERT_TRUE(r.UnappliedErrs[0]);
  EXPECT_TRUE(Is(*r.UnappliedErrs[0], ErrClosed));
}

TEST(TxnTest, DurableCommitReportsAFailedSync) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o;
  o.Shards = 4;
  auto c = Make(o);
  c->setSegmentAllocForOpen([&](std::uint32_t shard) {
    return [&, shard](std::uint32_t id, std::uint64_t size, const Codec* codec) {
      return Segment::NewMmap(fs, id, size, codec,
                              dir / (std::to_string(shard) + "-" + std::to_string(id)));
    };
  });
  auto t = c->Begin();
  for (int i = 0; i < 16; i++) t->Put("k" + std::to_string(i), Parse("[ V = 1 ]"));
  // Commits once while syncs still work, so that the fault set below concerns only the later
  // commit.
  CommitResult ok = t->Commit();
  EXPECT_EQ(ok.Committed, 16);
  EXPECT_FALSE(ok.Err);
  fs.FailCalls(base::FaultFs::Op::kMsync, ENOSPC);
  auto t2 = c->Begin();
  t2->Put("late", Parse("[ V = 1 ]"));
  CommitResult bad = t2->Commit();
  // The write counts as committed although its sync failed. Committed alone does not prove
  // durability; a caller has to look at Err as well.
  EXPECT_EQ(bad.Committed, 1);
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(base::IsDurabilityFailure(*bad.Err));
}

// A snapshot leaves out a commit still syncing, so a write of its key
// conflicts. The refusal returns once that commit is durable: the writer's
// retry then reads it and commits, instead of conflicting again for as long
// as the sync takes.
TEST(TxnTest, AConflictWithASyncingCommitReturnsOnceItIsDurable) {
  TempDir dir;
  base::FaultFs fault(base::PosixFs());
  testing::imagingFs fs(fault);
  testing::msyncHold hold;
  // The hook runs on msync calls, and the hold lets them pass until it is armed, which is why the
  // first Put below completes.
  fs.setMsyncHook([&] { hold(); });
  Options o;
  o.Shards = 1;
  auto c = Make(o);
  c->setSegmentAllocForOpen([&](std::uint32_t shard) {
    return [&, shard](std::uint32_t id, std::uint64_t size, const Codec* codec) {
      return Segment::NewMmap(fs, id, size, codec, dir / (std::to_string(shard) + "-" + std::to_string(id)));
    };
  });
  ASSERT_TRUE(c->Put("k", Parse("[ V = 0 ]")));
  hold.arm();
  std::thread writer([&] { EXPECT_TRUE(c->Put("k", Parse("[ Mine = 1 ]"))); });
  // Waits until the writer is inside its sync, the state the test needs: the commit is under way
  // but not yet durable.
  ASSERT_TRUE(hold.waitHeldFor(std::chrono::seconds(60)));
  std::atomic<bool> refused{false};
  // The pause gives the main thread time to read, patch and enter Commit. The flag is set only
  // once Commit has returned, so finding it set here means the refusal did not wait for the sync.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(refused.load()) << "refused while the commit it conflicts with was still syncing";
    hold.release();
  });
  auto t = c->Begin();
  // The read neither waits for the held commit nor shows it: the name is still V, not Mine.
  EXPECT_EQ(Names(*t->Get("k")), (V{"V"}));
  t->PatchAttrs("k", Parse("[ W = 1 ]"), {});
  const CommitResult r = t->Commit();
  refused = true;
  EXPECT_EQ(r.Conflicts, (V{"k"}));
  auto retry = c->Begin();
  EXPECT_EQ(Names(*retry->Get("k")), (V{"Mine"}));
  retry->PatchAttrs("k", Parse("[ W = 1 ]"), {});
  EXPECT_EQ(retry->Commit().Committed, 1);
  release.join();
  writer.join();
  EXPECT_EQ(Names(*c->Get("k")), (V{"Mine", "W"}));
}

// A commit over shards of which some cannot make their first segment (a full
// disk). All-or-nothing leaves nothing behind; shard by shard, a shard's writes
// go in whole or not at all. Either way the result names the full disk, and
// once there is room again the transaction commits whole.
TEST(TxnTest, ACommitThatFindsNoRoomLeavesNothingHalfApplied) {
  for (const bool atomic : {true, false}) {
    SCOPED_TRACE(atomic ? "all or nothing" : "shard by shard");
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    Options o;
    o.Shards = 4;
    o.SegmentSize = 4096;
    auto c = Make(o);
    c->setSegmentAllocForOpen([&](std::uint32_t shard) {
      return [&, shard](std::uint32_t id, std::uint64_t size, const Codec* codec) {
        return Segment::NewMmap(fs, id, size, codec,
                                dir / (std::to_string(shard) + "-" + std::to_string(id)));
      };
    });
    // Set before the first write, so that it hits the shards while they make their first segments.
    fs.FailCalls(base::FaultFs::Op::kFallocate, ENOSPC, 2);
    auto t = c->Begin();
    t->SetAtomic(atomic);
    for (int i = 0; i < 20; i++) t->Put("k" + std::to_string(i), Parse("[ V = 1 ]"));
    CommitResult bad = t->Commit();
    ASSERT_TRUE(bad.Err);
    EXPECT_TRUE(base::Is(*bad.Err, base::ErrNoSpace)) << bad.Err->message();
    // Groups the keys by the shard they hash to: written counts those sent there, present those
    // that can be read back. A shard with nothing present has no entry and passes; one with 3 of 5
    // keys present fails as half applied.
    std::map<std::size_t, int> present, written;
    for (int i = 0; i < 20; i++) {
      const std::string key = "k" + std::to_string(i);
      const std::size_t shard = c->shardOf(key, c->hash(key));
      written[shard]++;
      if (c->Get(key)) present[shard]++;
    }
    int total = 0;
    for (const auto& [shard, n] : present) {
      EXPECT_EQ(n, written[shard]) << "shard " << shard << " is half applied";
      total += n;
    }
    // Committed has to equal what can be read back, even when the commit failed in part.
    EXPECT_EQ(bad.Committed, total);
    if (atomic) {
      EXPECT_EQ(total, 0);
    }
    fs.Heal();
    auto again = c->Begin();
    again->SetAtomic(atomic);
    for (int i = 0; i < 20; i++) again->Put("k" + std::to_string(i), Parse("[ V = 2 ]"));
    CommitResult ok = again->Commit();
    EXPECT_FALSE(ok.Err);
    EXPECT_EQ(ok.Committed, 20);
    for (int i = 0; i < 20; i++) EXPECT_TRUE(c->Get("k" + std::to_string(i))) << i;
  }
}

// A delta body lists its attributes in canonical order, whatever order the
// patch handed over has: both orders give these bytes.
TEST(DeltaBodyTest, AttributesInCanonicalOrderGolden) {
  auto c = Make();
  // Magic, version, inline names and delta flags, two attributes: "alpha"
  // (the string "x"), then "Zeta" (the integer 1).
  const char* golden = "ca010a000205616c706861060178045a6574610402";
  // alpha comes before Zeta although plain byte order would put Z (0x5a) ahead of a (0x61).
  for (const char* text : {"[ Zeta = 1; alpha = \"x\" ]", "[ alpha = \"x\"; Zeta = 1 ]"}) {
    std::string body;
    ASSERT_TRUE(c->encodeDeltaBody(body, Parse(text).get()));
    EXPECT_EQ(base::HexLower(body), golden) << text;
  }
}

TEST(TxnTest, ConcurrentAtomicCommitsOverManyShardsDoNotDeadlock) {
  Options o;
  o.Shards = 8;
  auto c = Make(o);
  std::vector<std::thread> ts;
  std::atomic<int> committed{0};
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 50; i++) {
        auto t = c->Begin();
        t->SetAtomic(true);
        // Makes the writers overlap in different orders. In round 0 writer 0 buffers k0, k7, k14,
        // k1, k8, k15 and writer 1 buffers k1, k8, k15, k2, k9, k16, so commits that locked shards
        // in buffering order could wait on each other.
        for (int k = 0; k < 6; k++) t->Put("k" + std::to_string((w + k * 7 + i) % 20), Parse("[ V = 1 ]"));
        committed += static_cast<int>(t->Commit().Committed);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Conflicts are legitimate here, so the exact count is open. A deadlock would show as a join
  // above that never returns.
  EXPECT_GT(committed.load(), 0);
}

// Writers that never share a key never conflict, whatever else goes on in the
// shard: durable commits still syncing, segments sealing, delta chains being
// collapsed. Each writer owns its own keys, so every conflict is a false one.
TEST(TxnTest, WritersOfDisjointKeysNeverConflict) {
  TempDir dir;
  for (const std::int64_t deltaMax : {std::int64_t{0}, std::int64_t{4}}) {
    SCOPED_TRACE(deltaMax > 0 ? "delta chains" : "whole records");
    Options o;
    o.Shards = 2;
    o.SegmentSize = 64 << 10;  // seals often
    o.DeltaMax = deltaMax;
    auto c = Make(o);
    c->setSegmentAllocForOpen([&, deltaMax](std::uint32_t shard) {
      return [&, deltaMax, shard](std::uint32_t id, std::uint64_t size, const Codec* codec) {
        // Both passes share one directory, so the file name starts with deltaMax to keep their
        // segments apart.
        return Segment::NewMmap(base::PosixFs(), id, size, codec,
                                dir / (std::to_string(deltaMax) + "-" + std::to_string(shard) + "-" +
                                       std::to_string(id)));
      };
    });
    constexpr int kWriters = 6, kKeys = 40, kRounds = 150;
    auto key = [](int w, int k) { return "w" + std::to_string(w) + "-" + std::to_string(k); };
    for (int w = 0; w < kWriters; w++)
      for (int k = 0; k < kKeys; k++) ASSERT_TRUE(c->Put(key(w, k), Parse("[ V = 0; Pad = \"" + std::string(200, 'p') + "\" ]")));
    std::atomic<int> conflicts{0}, committed{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < kRounds; i++) {
          // 7 and 40 share no factor, so a writer goes through all 40 of its keys before it
          // returns to one; 150 rounds touch each key 3 or 4 times.
          const std::string k = key(w, (i * 7 + w) % kKeys);
          auto t = c->Begin();
          t->SetAtomic(true);
          (void)t->Get(k);
          t->PatchAttrs(k, Parse("[ V = " + std::to_string(i) + " ]"), {});
          CommitResult r = t->Commit();
          conflicts += static_cast<int>(r.Conflicts.size());
          committed += static_cast<int>(r.Committed);
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(conflicts.load(), 0);
    // Each round commits one key, so 6 * 150 gives 900. This also catches a write left unapplied
    // without being listed as a conflict.
    EXPECT_EQ(committed.load(), kWriters * kRounds);
  }
}

}  // namespace
}  // namespace rovel::collections
