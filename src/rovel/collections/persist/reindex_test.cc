// Reindex and backfill over sealed segments: a reindex seals every sealed
// segment's sidecar and evicts its keys, a definition change is backfilled
// newest segments first within a byte limit, a sidecar replaced while the
// process dies (or the machine crashes) is the old one or the new one, and
// reindexing while writers, readers, the catch-up and a close run neither
// deadlocks nor loses records.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_records.h"
#include "rovel/collections/testing/test_shard.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
using Op = base::FaultFs::Op;

constexpr int kRecords = 150;

Options StoreOptions(const std::string& dir, std::size_t shards = 1) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = 4096;
  o.Dir = dir;
  o.CategoricalAttrs = {"Owner"};
  o.ValueAttrs = {"Cpus"};
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs) {
  auto c = Open(o, fs);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

std::string Rec(int i) {
  return "[Owner = \"user" + std::to_string(i % 9) + "\"; Cpus = " + std::to_string(i % 5) + "; State = \"s" +
         std::to_string(i % 4) + "\"; Pad = \"" + std::string(40, 'x') + "\"]";
}

void Fill(Collection& c, int from, int to) {
  for (int i = from; i < to; i++) ASSERT_TRUE(c.Put("k" + std::to_string(i), testing::ParseRecord(Rec(i))));
}

std::vector<std::shared_ptr<Segment>> Sealed(Collection& c, std::size_t shard = 0) {
  PinnedSegments p = c.shard(shard).pinSealed(nullptr);
  return std::vector<std::shared_ptr<Segment>>(p.segments().begin(), p.segments().end());
}

const mmapSegIndex* Mapped(const Segment& s, std::shared_ptr<const readIndex>& hold) {
  hold = s.idx.load();
  return dynamic_cast<const mmapSegIndex*>(hold.get());
}

usableProbe CatProbe(const Collection& c, std::string_view attr, std::string v) {
  usableProbe p;
  p.attrID = *c.spec()->resolveIndexed(&c.internTable(), attr);
  p.cat = true;
  p.op = "==";
  p.svals = {std::move(v)};
  return p;
}

// Every record readable by key, and every sealed segment's index answering
// as one built from its records now. Returns how many answered mapped.
int ExpectAnswers(Collection& c, int records = kRecords) {
  EXPECT_EQ(c.Len(), records);
  for (int i = 0; i < records; i++) {
    std::string out;
    EXPECT_TRUE(c.getBody("k" + std::to_string(i), out)) << i;
  }
  std::vector<probeList> probes = {{CatProbe(c, "Owner", "user3")}, {CatProbe(c, "Owner", "nobody")}};
  if (c.spec()->resolveIndexed(&c.internTable(), "State")) probes.push_back({CatProbe(c, "State", "s2")});
  int mapped = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    for (const auto& s : Sealed(c, sh)) {
      std::shared_ptr<const readIndex> hold;
      const mmapSegIndex* mm = Mapped(*s, hold);
      if (mm == nullptr) continue;
      mapped++;
      auto fresh = buildSegIndex(*s, static_cast<std::uint32_t>(s->used()), *c.spec(), nullptr, false);
      for (const auto& l : probes) {
        if (!mm->covers(l)) continue;
        auto a = mm->candidateOffsets(l);
        auto b = fresh->candidateOffsets(l);
        EXPECT_TRUE(a && b && a->values() == b->values()) << s->path();
      }
    }
  }
  return mapped;
}

TEST(Reindex, SealsSidecarsAndEvictsKeys) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  Fill(*c, 0, kRecords);
  ASSERT_TRUE(c->syncAll());
  EXPECT_GT(c->Reindex(), 0);
  const auto sealed = Sealed(*c);
  ASSERT_GE(sealed.size(), 3u);
  for (const auto& s : sealed) {
    std::shared_ptr<const readIndex> hold;
    EXPECT_NE(Mapped(*s, hold), nullptr) << s->path();
    ASSERT_NE(s->keyIdx.load(), nullptr) << s->path();
    EXPECT_EQ(s->keysEvicted.load(), s->keyIdx.load()) << s->path();
    EXPECT_TRUE(fs.Exists(s->path() + ".idx"));
  }
  EXPECT_EQ(ExpectAnswers(*c), static_cast<int>(sealed.size()));
  // Nothing is due a second time.
  const auto renames = fs.Calls(Op::kRename);
  (void)c->Reindex();
  EXPECT_EQ(fs.Calls(Op::kRename), renames);
  // Writes over evicted keys find their old versions through the key index.
  for (int i = 0; i < kRecords; i += 3) ASSERT_TRUE(c->Put("k" + std::to_string(i), testing::ParseRecord(Rec(i + 1))));
  EXPECT_EQ(c->Len(), kRecords);
  SCOPED_TRACE("before close");
  (void)ExpectAnswers(*c);
  ASSERT_TRUE(c->Close());
  c.reset();
  auto again = MustOpen(o, fs);
  SCOPED_TRACE("reopened");
  // The segments sealed by the last writes got no index before the close.
  EXPECT_GE(ExpectAnswers(*again), static_cast<int>(sealed.size()));
  ASSERT_TRUE(again->Close());
}

// Keys evicted before a close are found at the next open also when the
// sidecars they were evicted for are gone (lost to a crash, since their names
// are not synced, or removed).
TEST(Reindex, EvictedKeysSurviveLostSidecars) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  Fill(*c, 0, kRecords);
  ASSERT_TRUE(c->syncAll());
  (void)c->Reindex();
  std::vector<std::string> paths;
  for (const auto& s : Sealed(*c)) {
    ASSERT_EQ(s->keysEvicted.load(), s->keyIdx.load());
    paths.push_back(s->path());
  }
  ASSERT_TRUE(c->Close());
  c.reset();
  for (const auto& p : paths) ASSERT_TRUE(fs.Unlink(p + ".idx"));
  auto again = MustOpen(o, fs);
  EXPECT_EQ(ExpectAnswers(*again), 0);
  ASSERT_TRUE(again->Close());
}

// The bodies of keys, absent ones left out.
std::map<std::string, std::string> Bodies(Collection& c, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> m;
  for (const auto& k : keys) {
    std::string out;
    if (c.getBody(k, out)) m[k] = out;
  }
  return m;
}

// A close after keys were evicted writes a directory snapshot holding them,
// and the next open installs it instead of walking the segments, with the
// sidecars there or gone; where a key written after the eviction shares its
// hash with an evicted one, no snapshot is written and the open walks.
TEST(Reindex, EvictedKeysGoIntoTheDirectorySnapshot) {
  struct tc {
    const char* name;
    bool collide;      // "a" is sealed and evicted, then "b" (same hash) written
    bool bothSealed;   // "a" and "b" both written before the eviction
    int dropEvery;     // 0: no sidecar lost; 1: every one; 2: every other one
    bool wantSnapshot;
  };
  const tc cases[] = {
      {"plain", false, false, 0, true},
      {"sidecars lost", false, false, 1, true},
      {"every other sidecar lost", false, false, 2, true},
      {"colliding key after the eviction", true, false, 1, false},
      {"colliding keys both evicted", true, true, 1, false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    Options o = StoreOptions(dir.path());
    o.Hasher = &testing::kCollidingHasher;
    auto c = MustOpen(o, fs);
    std::vector<std::string> keys;
    for (int i = 0; i < kRecords; i++) keys.push_back("k" + std::to_string(i));
    keys.push_back("a");
    keys.push_back("b");
    if (t.collide) { ASSERT_TRUE(c->Put("a", testing::ParseRecord(Rec(1)))); }
    if (t.bothSealed) { ASSERT_TRUE(c->Put("b", testing::ParseRecord(Rec(2)))); }
    Fill(*c, 0, kRecords);
    ASSERT_TRUE(c->syncAll());
    (void)c->Reindex();
    const auto sealed = Sealed(*c);
    ASSERT_GE(sealed.size(), 3u);
    for (const auto& s : sealed) { ASSERT_EQ(s->keysEvicted.load(), s->keyIdx.load()); }
    // Rewrites and deletes of evicted keys, and new keys, after the eviction.
    for (int i = 0; i < kRecords; i += 7) {
      ASSERT_TRUE(c->Put("k" + std::to_string(i), testing::ParseRecord(Rec(i + 3))));
    }
    for (int i = 3; i < kRecords; i += 11) { ASSERT_TRUE(c->Delete("k" + std::to_string(i))); }
    for (int i = kRecords; i < kRecords + 5; i++) {
      keys.push_back("k" + std::to_string(i));
      ASSERT_TRUE(c->Put(keys.back(), testing::ParseRecord(Rec(i))));
    }
    if (t.collide && !t.bothSealed) { ASSERT_TRUE(c->Put("b", testing::ParseRecord(Rec(2)))); }
    const auto want = Bodies(*c, keys);
    const std::int64_t len = c->Len();
    ASSERT_EQ(len, static_cast<std::int64_t>(want.size()));
    ASSERT_TRUE(c->Close());
    c.reset();
    // Every sidecar, those the close wrote included: one left would send
    // lookups to the sealed segments and hide a key the directory lacks.
    if (t.dropEvery > 0) {
      std::vector<std::string> idx;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.path().extension() == ".idx") idx.push_back(e.path().string());
      std::sort(idx.begin(), idx.end());
      for (std::size_t i = 0; i < idx.size(); i += static_cast<std::size_t>(t.dropEvery)) {
        ASSERT_TRUE(fs.Unlink(idx[i]));
      }
    }
    OpenReport rep;
    auto again = Open(o, fs, &rep);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(rep.shards.size(), 1u);
    EXPECT_EQ(rep.shards[0].dirRebuilt, !t.wantSnapshot);
    EXPECT_EQ((*again)->Len(), len);
    EXPECT_EQ(Bodies(**again, keys), want);
    // Published sidecars take the keys out of the directory again, and no
    // directory entry is left in a segment whose keys its key index serves.
    if (t.dropEvery == 0) {
      for (const auto& s : Sealed(**again)) EXPECT_EQ(s->keysEvicted.load(), s->keyIdx.load()) << s->path();
    }
    {
      Shard& sh = (*again)->shard(0);
      std::shared_lock l(sh.mu());
      int inEvicted = 0;
      sh.directory().forEach([&](std::uint64_t, std::uint32_t seg, std::uint32_t) {
        if (seg < sh.segs().size() && sh.segs()[seg] && sh.segs()[seg]->keysEvicted.load() != nullptr) inEvicted++;
      });
      EXPECT_EQ(inEvicted, 0);
    }
    ASSERT_TRUE((*again)->Close());
  }
}

// Shards close side by side, each writing its sidecars and its directory
// snapshot (evicted keys included): a close failing at any call, with what
// was not synced dropped or kept, leaves a store whose next open serves every
// key as it was, whichever shards got their files written.
TEST(Reindex, ClosingShardsSideBySideFailsAtAnyCall) {
  constexpr int kKeys = 100;
  for (bool drop : {false, true}) {
    for (Op op : {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename}) {
      for (int skip = 0;; skip++) {
        SCOPED_TRACE(::testing::Message() << "drop " << drop << " op " << static_cast<int>(op) << " skip " << skip);
        TempDir dir;
        base::FaultFs fs(base::PosixFs());
        const Options o = StoreOptions(dir.path(), 2);
        auto c = MustOpen(o, fs);
        ASSERT_NE(c, nullptr);
        Fill(*c, 0, kKeys);
        ASSERT_TRUE(c->syncAll());
        (void)c->Reindex();
        for (std::size_t sh = 0; sh < c->shardCount(); sh++) {
          const auto sealed = Sealed(*c, sh);
          ASSERT_FALSE(sealed.empty());
          ASSERT_NE(sealed[0]->keysEvicted.load(), nullptr);
        }
        // Rewrites and deletes after the eviction, synced before the close.
        for (int i = 0; i < kKeys; i += 5) ASSERT_TRUE(c->Put("k" + std::to_string(i), testing::ParseRecord(Rec(i + 1))));
        for (int i = 2; i < kKeys; i += 9) ASSERT_TRUE(c->Delete("k" + std::to_string(i)));
        ASSERT_TRUE(c->syncAll());
        std::vector<std::string> keys;
        for (int i = 0; i < kKeys; i++) keys.push_back("k" + std::to_string(i));
        const auto want = Bodies(*c, keys);
        const int before = fs.Calls(op);
        fs.FailCalls(op, EIO, skip);
        (void)c->Close();
        const bool injected = fs.Calls(op) - before > skip;
        fs.Heal();
        c.reset();
        if (drop) fs.DropUnsynced();
        auto again = MustOpen(o, fs);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->Len(), static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(Bodies(*again, keys), want);
        ASSERT_TRUE(again->Close());
        if (!injected) break;
      }
    }
  }
}

TEST(Reindex, DefinitionChangesAreBackfilledNewestFirst) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path(), 4);
  auto c = MustOpen(o, fs);
  // Every shard's active segment holds records, so each shard's newest
  // sealed segment ranks second.
  int n = kRecords * 3;
  Fill(*c, 0, n);
  auto activeEmpty = [&] {
    for (std::size_t sh = 0; sh < c->shardCount(); sh++)
      if (c->shard(sh).act()->used() == 0) return true;
    return false;
  };
  while (activeEmpty()) Fill(*c, n, n + 1), n++;
  ASSERT_TRUE(c->syncAll());
  (void)c->Reindex();
  EXPECT_EQ(c->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  ASSERT_TRUE(c->setIndexedAttrs({"Owner", "State"}, {"Cpus"}));
  std::int64_t segs = 0, bytes = 0;
  std::vector<std::shared_ptr<Segment>> newest;
  for (std::size_t sh = 0; sh < c->shardCount(); sh++) {
    const auto s = Sealed(*c, sh);
    segs += static_cast<std::int64_t>(s.size());
    for (const auto& g : s) bytes += static_cast<std::int64_t>(g->used());
    newest.push_back(s.back());
  }
  ASSERT_EQ(newest.size(), 4u);
  ASSERT_GE(segs, 8);
  EXPECT_EQ(c->IndexBackfillPending(), std::make_pair(segs, bytes));

  struct step {
    std::int64_t limit;
    std::int64_t wantRebuilt;  // -1: the rest
  };
  const step steps[] = {
      {1, 1}, {static_cast<std::int64_t>(newest[1]->used() + newest[2]->used() + newest[3]->used()), 3}, {0, -1}};
  std::int64_t done = 0;
  for (const step& st : steps) {
    SCOPED_TRACE(st.limit);
    const IndexBackfillResult r = c->BackfillIndexes(st.limit);
    const std::int64_t want = st.wantRebuilt < 0 ? segs - done : st.wantRebuilt;
    EXPECT_EQ(r.Rebuilt, want);
    EXPECT_EQ(r.Failed, 0);
    done += r.Rebuilt;
    EXPECT_EQ(r.PendingSegments, segs - done);
    EXPECT_EQ(r.JSON().find("failed"), std::string::npos);
    if (st.limit == 1) {
      // The newest segment of the first shard went first.
      std::shared_ptr<const readIndex> hold;
      ASSERT_NE(Mapped(*newest[0], hold), nullptr);
      EXPECT_TRUE(Mapped(*newest[0], hold)->coversSpec(*c->spec()));
      EXPECT_FALSE(Mapped(*newest[1], hold)->coversSpec(*c->spec()));
    }
    if (st.limit > 1) {
      std::shared_ptr<const readIndex> hold;
      for (const auto& n : newest) EXPECT_TRUE(Mapped(*n, hold)->coversSpec(*c->spec()));
    }
  }
  EXPECT_EQ(c->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(ExpectAnswers(*c, n), segs);
  // Keys stay evicted across the replacements, which keep their key counts.
  for (const auto& n : newest) EXPECT_EQ(n->keysEvicted.load(), n->keyIdx.load());
  newest.clear();
  ASSERT_TRUE(c->Close());
  c.reset();
  auto again = MustOpen(o, fs);
  ASSERT_TRUE(again->setIndexedAttrs({"Owner", "State"}, {"Cpus"}));
  EXPECT_EQ(again->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(ExpectAnswers(*again, n), segs);
  ASSERT_TRUE(again->Close());
}

// A progress read while a backfill or a reindex rebuilds sidecars (taken
// from inside the file calls of the rebuild) shows that pass and how far it
// got; once it ends, no pass shows, and the backfill timed only its
// rebuilds while the reindex counted as one.
TEST(Reindex, ProgressShowsTheBackfillAndTheReindexWhileTheyRun) {
  TempDir dir;
  base::FaultFs fault(base::PosixFs());
  testing::imagingFs fs(fault);
  const Options o = StoreOptions(dir.path(), 2);
  auto c = MustOpen(o, fs);
  Fill(*c, 0, kRecords * 2);
  ASSERT_TRUE(c->syncAll());
  (void)c->Reindex();
  std::mutex mu;
  std::vector<MaintProgress> seen;  // guarded by mu
  auto watch = [&] {
    const MaintProgress p = c->MaintProgress();
    std::lock_guard l(mu);
    if (p.Active) seen.push_back(p);
  };
  fs.setHook(watch);
  fs.setMsyncHook(watch);
  struct pass {
    const char* phase;
    std::vector<std::string> cat;  // the definition it follows
    bool backfill;
  };
  const pass passes[] = {{"backfill", {"Owner", "State"}, true}, {"reindex", {"Owner"}, false}};
  for (const pass& ps : passes) {
    SCOPED_TRACE(ps.phase);
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    ASSERT_TRUE(c->setIndexedAttrs(ps.cat, {"Cpus"}));
    const std::int64_t pending = c->IndexBackfillPending().first;
    const OpStats before = c->OpStats();
    if (ps.backfill) {
      ASSERT_GE(pending, 2);
      const IndexBackfillResult r = c->BackfillIndexes(0);
      EXPECT_EQ(r.Rebuilt, pending);
    } else {
      // A narrower definition leaves nothing to backfill, only stale
      // sidecars for the reindex.
      EXPECT_EQ(pending, 0);
      EXPECT_GT(c->StaleIndexSegments().first, 0);
      (void)c->Reindex();
      EXPECT_EQ(c->StaleIndexSegments().first, 0);
    }
    const OpStats after = c->OpStats();
    std::lock_guard l(mu);
    ASSERT_FALSE(seen.empty()) << "no progress read ran during the pass";
    std::int64_t lastDone = 0;
    for (const MaintProgress& p : seen) {
      EXPECT_EQ(p.Phase, ps.phase);
      EXPECT_NE(p.Started, std::chrono::system_clock::time_point{});
      if (ps.backfill) {
        // Announced up front, one step a segment, each read after its step.
        EXPECT_EQ(p.Total, pending);
        EXPECT_GE(p.Done, std::max<std::int64_t>(lastDone, 1));
        EXPECT_LE(p.Done, pending);
        lastDone = p.Done;
      } else {
        EXPECT_EQ(p.Total, 0);
        EXPECT_EQ(p.Done, 0);
      }
    }
    if (ps.backfill) {
      EXPECT_EQ(lastDone, pending);
      EXPECT_EQ(after.IndexBackfill.Count - before.IndexBackfill.Count, pending);
      EXPECT_EQ(after.Reindex.Count, before.Reindex.Count);
    } else {
      EXPECT_EQ(after.Reindex.Count - before.Reindex.Count, 1);
      EXPECT_EQ(after.IndexBackfill.Count, before.IndexBackfill.Count);
    }
    EXPECT_FALSE(c->MaintProgress().Active);
    EXPECT_TRUE(c->MaintProgress().Phase.empty());
  }
  fs.setHook(nullptr);
  fs.setMsyncHook(nullptr);
  EXPECT_EQ(ExpectAnswers(*c, kRecords * 2), static_cast<int>(Sealed(*c, 0).size() + Sealed(*c, 1).size()));
  ASSERT_TRUE(c->Close());
}

TEST(Reindex, ReplacementLeavesTheOldSidecarOrTheNew) {
  for (bool drop : {false, true}) {
    for (Op op : {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kMap}) {
      for (int skip = 0;; skip++) {
        SCOPED_TRACE(::testing::Message() << "drop " << drop << " op " << static_cast<int>(op) << " skip " << skip);
        TempDir dir;
        base::FaultFs fs(base::PosixFs());
        const Options o = StoreOptions(dir.path());
        auto c = MustOpen(o, fs);
        ASSERT_NE(c, nullptr);
        Fill(*c, 0, kRecords);
        ASSERT_TRUE(c->syncAll());
        (void)c->Reindex();
        std::vector<std::string> paths;
        for (const auto& s : Sealed(*c)) paths.push_back(s->path());
        ASSERT_TRUE(fs.SyncDir(base::DirName(paths[0])));
        ASSERT_TRUE(c->setIndexedAttrs({"Owner", "State"}, {"Cpus"}));
        const int before = fs.Calls(op);
        fs.FailCalls(op, EIO, skip);
        const IndexBackfillResult r = c->ReindexAll();
        const bool injected = fs.Calls(op) - before > skip;
        fs.Heal();
        // The process dies here: no close writes anything more.
        (void)c->Discard();
        c.reset();
        if (drop) fs.DropUnsynced();
        // Each sidecar is whole: the old one (without State) or the new one.
        for (const auto& p : paths) {
          auto m = mapFile(fs, p + ".idx");
          if (!m) continue;
          const sidecarSections s = parseSidecar(m->bytes());
          ASSERT_TRUE(s.ok) << p;
          EXPECT_TRUE(parseKeyIndex(s.key)) << p;
          EXPECT_TRUE(sidecarCRCValid(s.attr)) << p;
        }
        auto again = MustOpen(o, fs);
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(again->setIndexedAttrs({"Owner", "State"}, {"Cpus"}));
        (void)ExpectAnswers(*again);
        const IndexBackfillResult after = again->ReindexAll();
        EXPECT_EQ(after.Failed, 0);
        EXPECT_EQ(after.PendingSegments, 0);
        EXPECT_EQ(ExpectAnswers(*again), static_cast<int>(paths.size()));
        ASSERT_TRUE(again->Close());
        if (!injected) {
          EXPECT_EQ(r.Failed, 0);
          break;
        }
      }
    }
  }
}

// The reindex, the backfill, the catch-up, writers, readers and a close at
// once: a lock taken out of order here hangs the test (or trips the thread
// sanitizer); every record written stays readable.
TEST(Reindex, RunsBesideWritersReadersAndClose) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    const Options o = StoreOptions(dir.path(), 2);
    auto c = MustOpen(o, fs);
    Fill(*c, 0, kRecords);
    std::atomic<bool> stop{false};
    std::atomic<int> written{kRecords};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
      for (int i = kRecords; !stop.load(); i++) {
        if (!c->Put("k" + std::to_string(i), testing::ParseRecord(Rec(i)))) break;
        written.store(i + 1);
      }
    });
    ts.emplace_back([&] {
      for (int i = 0; !stop.load(); i++) {
        std::string out;
        (void)c->getBody("k" + std::to_string(i % written.load()), out);
      }
    });
    ts.emplace_back([&] {
      for (int i = 0; !stop.load(); i++) {
        (void)c->setIndexedAttrs(i % 2 ? NameList{"Owner", "State"} : NameList{"Owner"}, {"Cpus"});
        (void)c->ReindexAll();
      }
    });
    ts.emplace_back([&] {
      while (!stop.load()) {
        (void)c->catchUpIndexesOver(0, true);
        (void)c->BackfillIndexes(4096);
      }
    });
    while (written.load() < kRecords * 4) std::this_thread::yield();
    stop.store(true);
    for (auto& t : ts) t.join();
    const int n = written.load();
    ASSERT_TRUE(c->Close());
    c.reset();
    auto again = MustOpen(o, fs);
    (void)again->Reindex();
    EXPECT_EQ(again->Len(), n);
    for (int i = 0; i < n; i++) {
      std::string out;
      EXPECT_TRUE(again->getBody("k" + std::to_string(i), out)) << i;
    }
    ASSERT_TRUE(again->Close());
  }
}

// A close while a reindex runs waits for it or stops it; it never tears the
// store down under it.
TEST(Reindex, CloseDuringReindex) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path(), 2);
  auto c = MustOpen(o, fs);
  Fill(*c, 0, kRecords * 2);
  ASSERT_TRUE(c->setIndexedAttrs({"Owner", "State"}, {"Cpus"}));
  std::thread t([&] { (void)c->ReindexAll(); });
  ASSERT_TRUE(c->Close());
  t.join();
  c.reset();
  auto again = MustOpen(o, fs);
  EXPECT_EQ(again->Len(), kRecords * 2);
  ASSERT_TRUE(again->Close());
}

}  // namespace
}  // namespace rovel::collections
