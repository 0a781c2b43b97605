#include "rovel/collections/maintain/compact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colconv/seal_drain.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/hasher.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/testing/imaging_fs.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

// A memory shard; frames of key "kNN" and a body of 4054 bytes take 4096.
struct memShard {
  explicit memShard(std::uint64_t segSize) : sh(config(segSize)) {}
  static ShardConfig config(std::uint64_t segSize) {
    ShardConfig c;
    c.segSize = segSize;
    c.nowMillis = [] { return std::uint64_t{1700000000000}; };
    return c;
  }
  void put(const std::string& key, std::size_t body) {
    std::unique_lock lock(sh.mu());
    const std::uint64_t seq = sh.commitSeq() + 1;
    ASSERT_TRUE(sh.put(FnvHash(key), key, std::string(body, 'x'), seq, IdentityCodec(), {}));
    sh.setCommitSeq(seq);
  }
  void del(const std::string& key) {
    std::unique_lock lock(sh.mu());
    const std::uint64_t seq = sh.commitSeq() + 1;
    ASSERT_TRUE(sh.del(FnvHash(key), key, seq, IdentityCodec()).deleted);
    sh.setCommitSeq(seq);
  }
  bool should() {
    std::shared_lock lock(sh.mu());
    return sh.shouldCompactLocked();
  }
  Shard sh;
};

std::string key(int i) { return fmt::format("k{:02}", i); }

TEST(CompactTest, RewriteThresholds) {
  struct row {
    const char* name;
    int frames4096;     // frames of 4096 bytes
    bool short4088;     // and one of 4088 bytes
    int deleted;        // of the first frames
    bool want;
  };
  const row rows[] = {
      {"exactly 64 KiB, exactly half dead", 16, false, 8, true},
      {"exactly 64 KiB, just under half dead", 16, false, 7, false},
      {"8 bytes under 64 KiB, nearly all dead", 15, true, 14, false},
      {"well over 64 KiB, three quarters dead", 32, false, 24, true},
      {"nothing dead", 32, false, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    memShard m(1 << 20);
    int i = 0;
    for (; i < r.frames4096; i++) m.put(key(i), 4053);
    if (r.short4088) m.put(key(i), 4045);
    for (int d = 0; d < r.deleted; d++) m.del(key(d));
    EXPECT_EQ(m.should(), r.want);
  }
}

TEST(CompactTest, WhollyDeadSegmentsCountNeitherInUsedNorDead) {
  memShard m(65536);
  for (int i = 0; i < 16; i++) m.put(key(i), 4053);  // fills segment 0
  m.put(key(16), 4053);                               // segment 1
  for (int i = 0; i < 16; i++) m.del(key(i));
  std::shared_lock lock(m.sh.mu());
  ASSERT_EQ(m.sh.segs().size(), 2u);
  EXPECT_EQ(m.sh.segs()[0]->dead(), 65536);
  // Counted, the two would give 69,632 used and 65,536 dead.
  EXPECT_FALSE(m.sh.shouldCompactLocked());
  EXPECT_TRUE(m.sh.hasReclaimableSegmentLocked());
}

ast::RovelPtr rec(const std::string& owner, int n, std::size_t pad) {
  return *parser::ParseRovel(
      fmt::format("[ Owner = \"{}\"; N = {}; Pad = \"{}\" ]", owner, n, std::string(pad, 'p')));
}

std::optional<std::int64_t> nOf(const Collection& c, std::string_view k) {
  auto got = c.Get(k);
  if (!got) return std::nullopt;
  return Rovel::FromAST(*got)->EvaluateAttrInt("N");
}

std::optional<std::int64_t> nOfTx(Txn& t, std::string_view k) {
  auto got = t.Get(k);
  if (!got) return std::nullopt;
  return Rovel::FromAST(*got)->EvaluateAttrInt("N");
}

std::int64_t usedBytes(Collection& c) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    std::shared_lock lock(c.shard(i).mu());
    for (const auto& s : c.shard(i).segs())
      if (s) n += static_cast<std::int64_t>(s->used());
  }
  return n;
}

Options dirOptions(const base::TempDir& root, std::int64_t shards, std::int64_t segSize) {
  Options o;
  o.Dir = root.Join("store");
  o.Shards = shards;
  o.SegmentSize = segSize;
  return o;
}

std::unique_ptr<Collection> memStore(std::int64_t shards, std::uint64_t segSize, bool appendOnly = false) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = static_cast<std::int64_t>(segSize);
  o.AppendOnly = appendOnly;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(CompactTest, MemoryStoreKeepsEveryLiveRecordAndGivesSpaceBack) {
  auto c = memStore(2, 16384);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(c->Put(key(i), rec(i % 3 ? "alice" : "bob", i, 500)));
  // No segment becomes wholly dead: a quarter of the keys keeps its first version.
  for (int i = 0; i < 200; i++) {
    if (i % 4 == 1) {
      ASSERT_TRUE(c->Put(key(i), rec("carol", 1000 + i, 500)));
    }
    if (i % 4 >= 2) {
      ASSERT_TRUE(c->Delete(key(i)).value());
    }
  }
  const std::int64_t before = usedBytes(*c);
  EXPECT_EQ(c->Compact(), 2);
  // 100 of 250 versions are left.
  EXPECT_LT(usedBytes(*c), before / 2);
  EXPECT_EQ(c->Len(), 100);
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(key(i));
    if (i % 4 >= 2) {
      EXPECT_FALSE(c->Get(key(i)));
    } else {
      EXPECT_EQ(nOf(*c, key(i)), i % 4 == 1 ? 1000 + i : i);
    }
  }
  // Nothing left to do; writes go on after the rewrite.
  EXPECT_EQ(c->Compact(), 0);
  ASSERT_TRUE(c->Put(key(1), rec("carol", 7, 10)));
  EXPECT_EQ(nOf(*c, key(1)), 7);
  std::int64_t seen = 0;
  c->ForEachAd([&](std::string, ast::RovelPtr) {
    seen++;
    return true;
  });
  EXPECT_EQ(seen, 100);
}

TEST(CompactTest, NextWriteAppendsToTheLastLiveOutput) {
  auto c = memStore(1, 1 << 20);
  for (int i = 0; i < 300; i++) ASSERT_TRUE(c->Put(key(i % 30), rec("alice", i, 200)));
  EXPECT_EQ(c->Compact(), 1);
  Shard& sh = c->shard(0);
  std::size_t slots = 0;
  {
    std::shared_lock lock(sh.mu());
    slots = sh.segs().size();
    ASSERT_TRUE(sh.act());
    EXPECT_EQ(sh.act(), sh.segs().back());
  }
  ASSERT_TRUE(c->Put(key(1), rec("bob", 1, 10)));
  std::shared_lock lock(sh.mu());
  EXPECT_EQ(sh.segs().size(), slots);
}

TEST(CompactTest, AppendOnlyStoreIsLeftAlone) {
  auto c = memStore(1, 4096, true);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(c->Put(key(i), rec("alice", i, 200)));
  const std::int64_t before = usedBytes(*c);
  EXPECT_EQ(c->Compact(), 0);
  EXPECT_EQ(usedBytes(*c), before);
}

TEST(CompactTest, WhollyDeadSegmentsAreReclaimedWithoutARewrite) {
  auto c = memStore(1, 8192);
  for (int i = 0; i < 30; i++) ASSERT_TRUE(c->Put(key(i), rec("alice", i, 400)));
  for (int i = 0; i < 30; i++) ASSERT_TRUE(c->Delete(key(i)).value());
  ASSERT_TRUE(c->Put("kept", rec("bob", 1, 10)));
  EXPECT_EQ(c->Compact(), 1);
  Shard& sh = c->shard(0);
  {
    std::shared_lock lock(sh.mu());
    for (const auto& s : sh.segs()) {
      if (!s) continue;
      EXPECT_TRUE(s == sh.act() || static_cast<std::uint64_t>(s->dead()) < s->used());
    }
  }
  EXPECT_EQ(c->Len(), 1);
  EXPECT_EQ(nOf(*c, "kept"), 1);
}

TEST(CompactTest, StopBeforeThePassLeavesEveryShard) {
  auto c = memStore(2, 8192);
  for (int r = 0; r < 5; r++)
    for (int i = 0; i < 40; i++) ASSERT_TRUE(c->Put(key(i), rec("alice", i, 300)));
  const std::int64_t before = usedBytes(*c);
  c->StopMaintenance();
  EXPECT_EQ(c->Compact(), 0);
  EXPECT_EQ(usedBytes(*c), before);
}

TEST(CompactTest, ShardRewriteChangesTheCodecOfEveryBody) {
  auto c = memStore(1, 1 << 20);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(c->Put(key(i), rec("alice", i, 300)));
  auto z = NewZSTDCodec("");
  ASSERT_TRUE(z);
  {
    auto maint = c->BeginMaintenance();
    c->compactShard(0, z->get());
  }
  Shard& sh = c->shard(0);
  {
    std::shared_lock lock(sh.mu());
    for (const auto& s : sh.segs())
      if (s && s->used() > 0) {
        EXPECT_EQ(s->codec(), z->get());
      }
  }
  for (int i = 0; i < 40; i++) EXPECT_EQ(nOf(*c, key(i)), i);
}

TEST(CompactTest, CopiedBodies) {
  auto z = NewZSTDCodec("");
  ASSERT_TRUE(z);
  const Codec* zc = z->get();
  const std::string plain = std::string(300, 'a') + "tail";
  std::string zbody;
  zc->Compress(zbody, plain);
  struct row {
    const char* name;
    const Codec* segCodec;
    std::string stored;
    std::uint32_t flags;
    const Codec* to;
    const Codec* wantCodec;
    bool wantSameBytes;
  };
  const row rows[] = {
      {"same codec: byte for byte", zc, zbody, 0, zc, zc, true},
      {"identity to zstd: compressed", IdentityCodec(), plain, 0, zc, zc, false},
      {"zstd to identity: decompressed", zc, zbody, 0, IdentityCodec(), IdentityCodec(), false},
      {"raw body, store keeps none: compressed", zc, plain, kFlagRaw, zc, zc, false},
      {"body that does not decompress: kept in its old codec", zc, "not a zstd frame", 0, IdentityCodec(), zc, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto seg = Segment::NewMemory(0, 4096, r.segCodec);
    auto at = seg->appendFlagged(5, kNoSeg, 0, "key", r.flags | 3, r.stored);
    ASSERT_TRUE(at);
    std::string body, scratch, buf;
    auto got = copyRecordBody(*seg, *at, r.to, false, body, scratch, buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->codec, r.wantCodec);
    EXPECT_EQ(got->flags & kFlagRaw, 0u);
    if (r.wantSameBytes) {
      EXPECT_EQ(body, r.stored);
    } else {
      std::string out;
      auto dec = got->codec->Decompress(out, body);
      ASSERT_TRUE(dec);
      EXPECT_EQ(std::string(*dec), plain);
    }
  }
}

// A directory store: compaction, a clean close and a reopen keep every
// record once, and leave no staged file behind.
TEST(CompactTest, DirectoryStoreSurvivesReopen) {
  base::TempDir root;
  Options o = dirOptions(root, 2, 8192);
  {
    auto c = Open(o);
    ASSERT_TRUE(c) << c.error().message();
    for (int i = 0; i < 200; i++) ASSERT_TRUE((*c)->Put(key(i), rec("alice", i, 600)));
    for (int i = 0; i < 200; i++) {
      if (i % 4 == 1) {
        ASSERT_TRUE((*c)->Put(key(i), rec("bob", 1000 + i, 600)));
      }
      if (i % 4 >= 2) {
        ASSERT_TRUE((*c)->Delete(key(i)).value());
      }
    }
    EXPECT_EQ((*c)->Compact(), 2);
    ASSERT_TRUE((*c)->Close());
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(o.Dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-merge")) << e.path();
  }
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  std::int64_t seen = 0;
  (*c)->ForEachAd([&](std::string, ast::RovelPtr) {
    seen++;
    return true;
  });
  EXPECT_EQ(seen, (*c)->Len());
  EXPECT_EQ((*c)->Len(), 100);
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(key(i));
    if (i % 4 >= 2) {
      EXPECT_FALSE((*c)->Get(key(i)));
    } else {
      EXPECT_EQ(nOf(**c, key(i)), i % 4 == 1 ? 1000 + i : i);
    }
  }
  ASSERT_TRUE((*c)->Close());
}

// A rewrite copies older versions into new segments beside newer ones; a
// watch resumed from a cursor taken before the rewrite, which leaves out the
// segments older than its cursor, still gets exactly the records changed
// after the cursor (key and N).
TEST(CompactTest, ResumedWatchAfterARewriteGetsWhatChangedAfterItsCursor) {
  base::TempDir root;
  Options o = dirOptions(root, 1, 8192);
  o.WatchHistory = 100;
  o.WatchRetain = std::chrono::hours(1);
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  std::map<std::string, int> lastWrite;  // key -> N of its last write
  std::vector<std::string> cursors;      // after each write
  auto write = [&](int i, int n) {
    ASSERT_TRUE((*c)->Put(key(i), rec("alice", n, 100)));
    lastWrite[key(i)] = n;
    cursors.push_back(*(*c)->WatchCursor());
  };
  int n = 0;
  for (int i = 0; i < 300; i++) write(i, n++);
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 300; i++)
      if (i % 5 != 0) write(i, n++);
  ASSERT_GT((*c)->Compact(), 0);
  for (int at : {0, 40, 299, 300, 301, 700, n - 2, n - 1}) {
    auto seq = (*c)->Watch(nullptr, cursors[static_cast<std::size_t>(at)]);
    ASSERT_TRUE(seq) << seq.error().message();
    std::map<std::string, int> got;
    seq->Run([&](const WatchEvent& e) {
      if (e.Kind != WatchKind::Upsert) return false;
      got[e.Key] = static_cast<int>(Rovel::FromAST(e.Ad)->EvaluateAttrInt("N").value_or(-1));
      return true;
    });
    std::map<std::string, int> want;
    for (const auto& [k, v] : lastWrite)
      if (v > at) want[k] = v;
    EXPECT_EQ(got, want) << "from the cursor after write " << at;
  }
  ASSERT_TRUE((*c)->Close());
}

// The name of a segment file tells the next open its codec: a rewrite into a
// codec the store does not know is refused and changes nothing.
TEST(CompactTest, DirectoryStoreRefusesAnUnknownCodec) {
  base::TempDir root;
  Options o = dirOptions(root, 1, 8192);
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 40; i++) ASSERT_TRUE((*c)->Put(key(i), rec("alice", i, 300)));
  const std::int64_t before = usedBytes(**c);
  auto z = NewZSTDCodec("");
  ASSERT_TRUE(z);
  {
    auto maint = (*c)->BeginMaintenance();
    (*c)->compactShard(0, z->get());
  }
  EXPECT_EQ(usedBytes(**c), before);
  ASSERT_TRUE((*c)->Close());
  auto re = Open(o);
  ASSERT_TRUE(re) << re.error().message();
  for (int i = 0; i < 40; i++) EXPECT_EQ(nOf(**re, key(i)), i);
  ASSERT_TRUE((*re)->Close());
}

// A failed sync, rename or directory sync anywhere in a pass leaves the store
// as it was: every record readable now and after a reopen.
TEST(CompactTest, InjectedSyncFailureLeavesTheStoreAsItWas) {
  const base::FaultFs::Op ops[] = {base::FaultFs::Op::kMsync,  base::FaultFs::Op::kSyncDir,
                                   base::FaultFs::Op::kRename, base::FaultFs::Op::kFsync,
                                   base::FaultFs::Op::kWrite,  base::FaultFs::Op::kMap,
                                   base::FaultFs::Op::kFallocate};
  auto want = [](int i) -> std::optional<std::int64_t> {
    if (i % 4 >= 2) return std::nullopt;
    return i % 4 == 1 ? 1000 + i : i;
  };
  for (auto op : ops) {
    for (int skip = 0; skip < 6; skip++) {
      SCOPED_TRACE(fmt::format("op {} after {} calls", static_cast<int>(op), skip));
      base::TempDir root;
      base::FaultFs fault(base::PosixFs());
      Options o = dirOptions(root, 1, 8192);
      auto c = Open(o, fault);
      ASSERT_TRUE(c) << c.error().message();
      for (int i = 0; i < 120; i++) ASSERT_TRUE((*c)->Put(key(i), rec("alice", i, 300)));
      for (int i = 0; i < 120; i++) {
        if (i % 4 == 1) {
          ASSERT_TRUE((*c)->Put(key(i), rec("bob", 1000 + i, 300)));
        }
        if (i % 4 >= 2) {
          ASSERT_TRUE((*c)->Delete(key(i)).value());
        }
      }
      ASSERT_TRUE((*c)->shard(0).sync());
      fault.FailCalls(op, EIO, skip);
      (void)(*c)->Compact();
      fault.Heal();
      for (int i = 0; i < 120; i++) EXPECT_EQ(nOf(**c, key(i)), want(i)) << key(i);
      (void)(*c)->Close();
      c = Open(o, fault);
      ASSERT_TRUE(c) << c.error().message();
      for (int i = 0; i < 120; i++) EXPECT_EQ(nOf(**c, key(i)), want(i)) << key(i);
      EXPECT_EQ((*c)->Len(), 60);
      ASSERT_TRUE((*c)->Close());
    }
  }
}

// The segments a shard holds.
std::size_t segmentCount(Shard& sh) {
  std::shared_lock l(sh.mu());
  std::size_t n = 0;
  for (const auto& s : sh.segs()) n += s ? 1 : 0;
  return n;
}

// A one-shard store on the crash-image file system whose next msync, once
// armed, is held.
struct heldSyncStore {
  heldSyncStore() { fs.setMsyncHook([this] { hold(); }); }
  base::TempDir root;
  base::FaultFs fault{base::PosixFs()};
  testing::imagingFs fs{fault};
  testing::msyncHold hold;
  Options o = dirOptions(root, 1, 8192);

  // Opens the store each crash image leaves and checks it.
  void eachCrashImage(const std::vector<testing::crashFiles>& images, const std::function<void(Collection&)>& check) {
    for (std::size_t n = 0; n < images.size(); n++) {
      SCOPED_TRACE(fmt::format("crash image {} of {}", n, images.size()));
      Options ro = o;
      ro.Dir = root.Join("crash" + std::to_string(n));
      ASSERT_TRUE(testing::writeCrashImage(o.Dir, ro.Dir, images[n]));
      auto re = Open(ro);
      ASSERT_TRUE(re) << re.error().message();
      check(**re);
      ASSERT_TRUE((*re)->Close());
    }
  }
};

// A sync pass that took the pending supersede marks and is still writing
// them out: making every mark durable (what a raised horizon vouches for)
// waits for that pass, and starts no other meanwhile.
TEST(CompactTest, SupersedeMarksOfAPassInFlightAreWaitedFor) {
  heldSyncStore st;
  auto c = Open(st.o, st.fs);
  ASSERT_TRUE(c) << c.error().message();
  Shard& sh = (*c)->shard(0);
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; i++) ASSERT_TRUE((*c)->Put(key(i), rec("alice", i, 10)));
  // An update leaves a pending mark on the version before when that lies in
  // a sealed segment; a pass takes them all once 4096 are pending.
  int k = 0;
  while (sh.dirtySup().size() < 4095u) {
    ASSERT_LT(k, kKeys);
    ASSERT_TRUE((*c)->Put(key(k), rec("bob", k, 10)));
    k++;
  }
  ASSERT_EQ(sh.dirtySup().size(), 4095u);
  st.hold.arm();
  std::thread writer([&] { EXPECT_TRUE((*c)->Put(key(k), rec("bob", k, 10))); });
  st.hold.waitHeld();
  std::atomic<bool> done{false};
  std::thread marks([&] {
    EXPECT_TRUE(sh.syncSups());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "returned while a pass still held marks";
  st.hold.release();
  writer.join();
  marks.join();
  EXPECT_TRUE(done.load());
  {
    std::shared_lock l(sh.mu());
    EXPECT_TRUE(sh.dirtySup().empty());
  }
  ASSERT_TRUE((*c)->Close());
}

// An update that replaces the last live version of a sealed segment while a
// reclaim pass raises its horizon is not durable before its own sync. The
// pass leaves that segment, so a crash before the sync still finds the
// version the update replaces.
TEST(CompactTest, ReclaimKeepsTheVersionAnUnsyncedUpdateReplaces) {
  heldSyncStore st;
  auto c = Open(st.o, st.fs);
  ASSERT_TRUE(c) << c.error().message();
  Shard& sh = (*c)->shard(0);
  auto segments = [&] { return segmentCount(sh); };
  // The first segment holds versions of "x" alone (wholly dead once the
  // next one starts), the second "a" beside more of them, the third the
  // last "x".
  int x = 0;
  auto rollWithX = [&](std::size_t to) {
    while (segments() < to) {
      ASSERT_LT(x, 200);
      ASSERT_TRUE((*c)->Put("x", rec("bob", x++, 300)));
    }
  };
  rollWithX(2);
  ASSERT_TRUE((*c)->Put("a", rec("alice", 1, 300)));
  rollWithX(3);
  ASSERT_TRUE(sh.sync());

  const std::string horizonTmp = st.o.Dir + "/supersede.horizon.tmp";
  std::vector<testing::crashFiles> images;
  std::thread writer;
  bool updated = false;
  st.fs.setHook([&] {
    if (!updated && std::filesystem::exists(horizonTmp)) {
      // The pass has raised its horizon: the update lands now and its sync
      // is held.
      updated = true;
      st.hold.arm();
      writer = std::thread([&] { EXPECT_TRUE((*c)->Put("a", rec("alice", 2, 300))); });
      st.hold.waitHeld();
      return;
    }
    if (updated) images.push_back(testing::takeCrashFiles(st.fault));
  });
  EXPECT_GE((*c)->Compact(), 1);
  st.fs.setHook(nullptr);
  ASSERT_TRUE(updated);
  images.push_back(testing::takeCrashFiles(st.fault));
  st.hold.release();
  writer.join();
  EXPECT_EQ(nOf(**c, "a"), 2);
  ASSERT_TRUE((*c)->Close());

  st.eachCrashImage(images, [&](Collection& re) {
    const std::optional<std::int64_t> a = nOf(re, "a");
    EXPECT_TRUE(a == 1 || a == 2) << (a ? std::to_string(*a) : "absent");
    EXPECT_EQ(nOf(re, "x"), x - 1);
  });
}

// Writes committed while a compaction copies the shard (its outputs written,
// not yet published) outlive the publish, a crash at any later instant and a
// reopen: a replaced copied record reads its new value, a deleted one stays
// gone, a new key is there. Transactions begun before the copy and between
// two of those writes still read their snapshots (the versions the writes
// replaced), and a write to a key changed since conflicts.
TEST(CompactTest, WritesDuringTheCopyOutliveThePublish) {
  heldSyncStore st;
  auto c = Open(st.o, st.fs);
  ASSERT_TRUE(c) << c.error().message();
  // Three versions a key: two thirds of the shard dead, a copy worth making.
  for (int r = 0; r < 3; r++)
    for (int i = 0; i < 40; i++) ASSERT_TRUE((*c)->Put(key(i), rec("alice", i, 300)));
  auto tx = (*c)->Begin();
  ASSERT_EQ(nOfTx(*tx, key(0)), 0);
  ASSERT_EQ(nOfTx(*tx, key(1)), 1);
  std::unique_ptr<Txn> mid;  // begun during the copy, between two writes of key(0)

  const std::string shardDir = st.o.Dir + "/0";
  auto copying = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(shardDir, ec))
      if (e.path().filename().string().starts_with(kRewriteTmpPrefix)) return true;
    return false;
  };
  bool wrote = false, inWrite = false;
  std::vector<testing::crashFiles> images;
  st.fs.setHook([&] {
    if (inWrite) return;
    if (!wrote && copying()) {
      inWrite = true;
      EXPECT_TRUE((*c)->Put(key(0), rec("bob", 1000, 300)));
      mid = (*c)->Begin();
      EXPECT_EQ(nOfTx(*mid, key(0)), 1000);
      EXPECT_TRUE((*c)->Put(key(0), rec("bob", 2000, 300)));
      EXPECT_TRUE((*c)->Delete(key(1)).value_or(false));
      EXPECT_TRUE((*c)->Put("fresh", rec("bob", 7, 300)));
      inWrite = false;
      wrote = true;
    }
    if (wrote) images.push_back(testing::takeCrashFiles(st.fault));
  });
  {
    auto maint = (*c)->BeginMaintenance();
    (*c)->compactShard(0, (*c)->codec());
  }
  st.fs.setHook(nullptr);
  ASSERT_TRUE(wrote) << "no write landed during the copy";
  images.push_back(testing::takeCrashFiles(st.fault));

  auto check = [](const Collection& at) {
    EXPECT_EQ(nOf(at, key(0)), 2000);
    EXPECT_FALSE(at.Get(key(1)));
    EXPECT_EQ(nOf(at, "fresh"), 7);
    for (int i = 2; i < 40; i++) EXPECT_EQ(nOf(at, key(i)), i) << key(i);
    EXPECT_EQ(at.Len(), 40);
  };
  {
    SCOPED_TRACE("published");
    check(**c);
  }
  EXPECT_EQ(nOfTx(*tx, key(0)), 0);
  EXPECT_EQ(nOfTx(*tx, key(1)), 1);
  EXPECT_EQ(nOfTx(*tx, "fresh"), std::nullopt);
  ASSERT_TRUE(mid);
  EXPECT_EQ(nOfTx(*mid, key(0)), 1000);
  EXPECT_EQ(nOfTx(*mid, key(1)), 1);
  mid.reset();
  tx->Put(key(0), rec("carol", 5, 10));
  EXPECT_EQ(tx->Commit().Conflicts, std::vector<std::string>{key(0)});
  ASSERT_TRUE((*c)->Close());
  {
    SCOPED_TRACE("reopened");
    auto re = Open(st.o);
    ASSERT_TRUE(re) << re.error().message();
    check(**re);
    ASSERT_TRUE((*re)->Close());
  }
  st.eachCrashImage(images, check);
}

// A wholly dead segment whose versions an open transaction still reads is
// kept whole, off every key chain: that transaction reads them there after
// the compaction, also where no other version went to a history output.
TEST(CompactTest, OpenTransactionReadsTheVersionsOfAKeptDeadSegment) {
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "directory store" : "memory store");
    base::TempDir root;
    std::unique_ptr<Collection> c;
    if (onDisk) {
      auto made = Open(dirOptions(root, 1, 8192));
      ASSERT_TRUE(made) << made.error().message();
      c = std::move(*made);
    } else {
      c = memStore(1, 8192);
    }
    Shard& sh = c->shard(0);
    for (int i = 0; i < 40; i++) ASSERT_TRUE(c->Put(key(i), rec("alice", i, 300)));
    auto tx = c->Begin();
    ASSERT_EQ(nOfTx(*tx, key(0)), 0);
    // The keys of the first segment, and only those, written again.
    auto firstDead = [&] {
      std::shared_lock l(sh.mu());
      return sh.segs()[0]->dead() >= static_cast<std::int64_t>(sh.segs()[0]->used());
    };
    int replaced = 0;
    while (!firstDead()) {
      ASSERT_LT(replaced, 40);
      ASSERT_TRUE(c->Put(key(replaced), rec("bob", 100 + replaced, 300)));
      replaced++;
    }
    {
      auto maint = c->BeginMaintenance();
      c->compactShard(0, c->codec());
    }
    for (int i = 0; i < 40; i++) {
      EXPECT_EQ(nOfTx(*tx, key(i)), i) << key(i);
      EXPECT_EQ(nOf(*c, key(i)), i < replaced ? 100 + i : i) << key(i);
    }
    tx.reset();
    if (onDisk) {
      ASSERT_TRUE(c->Close());
    }
  }
}

// A delta in a sealed segment that a write has replaced, not yet durably
// (here the collapse that stores it whole in the active segment), while
// rewrite rewrites that segment. Every crash image taken meanwhile must
// still find the value the delta wrote.
void rewriteWhileADeltaReplacementSyncs(
    const std::function<bool(Collection&, const std::shared_ptr<Segment>&)>& rewrite) {
  heldSyncStore st;
  st.o.DeltaMax = 8;
  auto c = Open(st.o, st.fs);
  ASSERT_TRUE(c) << c.error().message();
  Shard& sh = (*c)->shard(0);
  auto segments = [&] { return segmentCount(sh); };
  // Samples for the columnar mode; with the drain stopped nothing converts
  // as it seals.
  for (int i = 0; i < 8; i++) ASSERT_TRUE((*c)->Put(key(i), rec("bob", i, 300)));
  ASSERT_TRUE((*c)->BuildAndEnableSchemaScan(100, 2));
  stopColSeal(**c);
  ASSERT_TRUE((*c)->Put("a", rec("alice", 1, 300)));
  {
    auto t = (*c)->Begin();
    t->PutPatch("a", rec("alice", 2, 300), {"N"}, false);
    const CommitResult r = t->Commit();
    ASSERT_FALSE(r.Err);
    ASSERT_TRUE(r.Unapplied.empty());
  }
  const std::optional<Loc> at = sh.dirEntry((*c)->hash("a"));
  ASSERT_TRUE(at);
  std::shared_ptr<Segment> seg;
  {
    std::shared_lock l(sh.mu());
    seg = sh.segs()[at->seg];
    ASSERT_TRUE(LoadU32(seg->data() + at->off + kOffFlags) & kFlagDelta);
  }
  ASSERT_TRUE(sh.sync());

  // The sync of the first write that replaces the delta is held.
  st.fs.setMsyncHook([&] {
    if (LoadSup(seg->data(), at->off) != kSupCurrent) st.hold();
  });
  st.hold.arm();
  int x = 0;
  std::thread writer([&] {
    while (segments() < 2 && x < 200) EXPECT_TRUE((*c)->Put("x", rec("bob", x++, 300)));
  });
  st.hold.waitHeld();
  EXPECT_LT(sh.syncedSeq(), LoadSup(seg->data(), at->off));

  std::vector<testing::crashFiles> images;
  st.fs.setHook([&] { images.push_back(testing::takeCrashFiles(st.fault)); });
  seg->pin();
  EXPECT_TRUE(rewrite(**c, seg));
  seg->unpin();
  st.fs.setHook(nullptr);
  images.push_back(testing::takeCrashFiles(st.fault));
  st.hold.release();
  writer.join();
  EXPECT_EQ(nOf(**c, "a"), 2);
  ASSERT_TRUE((*c)->Close());

  st.eachCrashImage(images, [](Collection& re) {
    const std::optional<std::int64_t> a = nOf(re, "a");
    EXPECT_EQ(a, 2) << (a ? std::to_string(*a) : "absent");
  });
}

// Columnarizing keeps the delta, stored whole.
TEST(ColumnarizeTest, KeepsTheDeltaAnUnsyncedWriteReplaces) {
  rewriteWhileADeltaReplacementSyncs([](Collection& c, const std::shared_ptr<Segment>& seg) {
    const auto scan = c.schemaScanNow();
    return scan != nullptr && c.columnarizeSealedSegment(0, seg, scan->schema, scan->hot);
  });
}

// A record-by-record rewrite (a seal migration's) cannot store the delta
// whole: it leaves the segment as it is.
TEST(ResealTest, LeavesTheDeltaAnUnsyncedWriteReplaces) {
  rewriteWhileADeltaReplacementSyncs([](Collection& c, const std::shared_ptr<Segment>& seg) {
    std::shared_ptr<Segment> made;
    EXPECT_FALSE(c.resealOneSegment(0, seg, seg->used(), c.codec(), &made));
    return true;
  });
}

TEST(RewriteTest, EveryRecordIsWrittenAgainAtANewSequence) {
  auto c = memStore(2, 16384);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(c->Put(key(i), rec("alice", i, 100)));
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < c->shardCount(); i++) before = std::max(before, c->shard(i).commitSeq());
  EXPECT_EQ(c->Rewrite().value_or(-1), 50);
  for (int i = 0; i < 50; i++) {
    std::uint64_t seq = 0;
    auto got = c->Get(key(i));
    ASSERT_TRUE(got);
    const std::uint64_t h = c->hash(key(i));
    std::string body;
    ASSERT_TRUE(c->shard(c->shardOf(key(i), h)).get(h, key(i), body, nullptr, false, nullptr, &seq));
    EXPECT_GT(seq, before) << key(i);
    EXPECT_EQ(nOf(*c, key(i)), i);
  }
  EXPECT_EQ(c->Len(), 50);
  EXPECT_EQ(memStore(1, 4096, true)->Rewrite().value_or(-1), 0);
}

TEST(RetrainTest, EmptyStoreHasNoSamples) {
  base::TempDir root;
  Options o;
  o.Dir = root.Join("store");
  o.Shards = 1;
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  const Codec* before = (*c)->codec();
  auto got = (*c)->RetrainDict(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no samples");
  EXPECT_EQ((*c)->codec(), before);
  ASSERT_TRUE((*c)->Close());
}

TEST(RetrainTest, EverySegmentTakesTheNewDictionaryAndSurvivesReopen) {
  base::TempDir root;
  Options o = dirOptions(root, 2, 16384);
  {
    auto c = Open(o);
    ASSERT_TRUE(c) << c.error().message();
    for (int i = 0; i < 300; i++) ASSERT_TRUE((*c)->Put(key(i), rec(i % 2 ? "alice" : "bob", i, 120)));
    auto got = (*c)->RetrainDict(0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_GT(*got, 0);
    const Codec* now = (*c)->codec();
    EXPECT_NE(now, IdentityCodec());
    for (std::size_t i = 0; i < (*c)->shardCount(); i++) {
      std::shared_lock lock((*c)->shard(i).mu());
      for (const auto& s : (*c)->shard(i).segs())
        if (s && s->used() > 0) {
          EXPECT_EQ(s->codec(), now);
        }
    }
    // A second dictionary leaves the first one unused: it goes to the attic.
    auto again = (*c)->RetrainDict(0);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE((*c)->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(o.Dir + "/dicts/attic/1.zst"));
  EXPECT_TRUE(std::filesystem::exists(o.Dir + "/dicts/2.zst"));
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Len(), 300);
  for (int i = 0; i < 300; i++) EXPECT_EQ(nOf(**c, key(i)), i);
  ASSERT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace rovel::collections
