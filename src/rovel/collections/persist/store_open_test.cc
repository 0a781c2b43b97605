#include "rovel/collections/persist/store_open.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "base/log.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/persist/horizon.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
namespace fsys = std::filesystem;

Options StoreOptions(const std::string& dir, int shards = 4) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = 4096;
  o.Dir = dir;
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o, base::Fs& fs = base::PosixFs(),
                                     OpenReport* rep = nullptr) {
  auto c = Open(o, fs, rep);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

std::string Get(const Collection& c, const std::string& key) {
  std::string out;
  return c.getBody(key, out) ? out : "<absent>";
}

void Fill(Collection& c, int n) {
  for (int i = 0; i < n; i++)
    ASSERT_TRUE(c.putBody("k" + std::to_string(i), "body-" + std::to_string(i)));
  ASSERT_TRUE(c.syncAll());
}

// The segment files of a shard directory, by segment number.
std::vector<std::string> SegmentFiles(const std::string& shardDir) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& e : fsys::directory_iterator(shardDir)) {
    const std::string n = e.path().filename();
    if (n.starts_with("seg-") && n.ends_with(".dat")) found.emplace_back(std::stoi(n.substr(4)), e.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [num, path] : found) out.push_back(std::move(path));
  return out;
}

int SnapshotFiles(const std::string& dir, int shards) {
  int n = 0;
  for (int s = 0; s < shards; s++)
    n += fsys::exists(dir + "/" + std::to_string(s) + "/" + kDirSnapFile) ? 1 : 0;
  return n;
}

TEST(StoreOpenTest, TheDataKeyIsCheckedBeforeAnythingIsCreated) {
  TempDir dir;
  for (std::size_t len : {31u, 33u}) {
    Options o = StoreOptions(dir / "s");
    o.DataKey = crypt::ShareSecret(std::string(len, 'k'));
    auto c = Open(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "collections: invalid data key: " + std::to_string(len) + " bytes, want 32 (AES-256)");
    EXPECT_TRUE(base::Is(c.error(), ErrInvalidDataKey));
    EXPECT_FALSE(fsys::exists(dir / "s"));
  }
  // An empty directory name gives a memory store and touches no file, with a
  // key checked all the same.
  Options mem = StoreOptions("");
  mem.DataKey = crypt::ShareSecret(std::string(31, 'k'));
  EXPECT_FALSE(Open(mem));
  mem.DataKey = nullptr;
  auto c = MustOpen(mem);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Persistent());
  EXPECT_TRUE(fsys::is_empty(dir.path()));
  EXPECT_TRUE(c->Close());
}

TEST(StoreOpenTest, ANewDirectoryGetsItsLayoutAndACleanReopenRebuildsNothing) {
  TempDir dir;
  const std::string d = dir / "store";
  OpenDiagFn seen;
  std::vector<OpenIndexDiag> diags;
  SetOnOpenDiag([&](const OpenIndexDiag& g) { diags.push_back(g); });
  {
    auto c = MustOpen(StoreOptions(d));
    ASSERT_TRUE(c);
    for (int s = 0; s < 4; s++) EXPECT_TRUE(fsys::is_directory(d + "/" + std::to_string(s)));
    EXPECT_TRUE(fsys::is_directory(d + "/dicts"));
    Fill(*c, 200);
    ASSERT_TRUE(c->Close());
    EXPECT_TRUE(c->Close());  // a second close does nothing
    EXPECT_FALSE(c->putBody("late", "x"));
  }
  EXPECT_EQ(SnapshotFiles(d, 4), 4);
  OpenReport rep;
  auto c = MustOpen(StoreOptions(d), base::PosixFs(), &rep);
  ASSERT_TRUE(c);
  EXPECT_FALSE(rep.diag.Timing.DirRebuilt);
  EXPECT_EQ(rep.diag.Timing.RecordsWalked, 0);
  EXPECT_FALSE(rep.rebuiltAnything());
  EXPECT_EQ(SnapshotFiles(d, 4), 0);
  EXPECT_EQ(c->StoredLen(), 200);
  EXPECT_EQ(Get(*c, "k7"), "body-7");
  // New segments are named after the highest number found.
  Fill(*c, 400);
  EXPECT_EQ(Get(*c, "k399"), "body-399");
  ASSERT_TRUE(c->Close());
  {
    // Snapshots whose removal cannot be made durable are not used.
    base::FaultFs ffs(base::PosixFs());
    ffs.FailCalls(base::FaultFs::Op::kSyncDir, EIO);
    OpenReport unsynced;
    auto u = MustOpen(StoreOptions(d), ffs, &unsynced);
    ASSERT_TRUE(u);
    EXPECT_TRUE(unsynced.diag.Timing.DirRebuilt);
    EXPECT_EQ(SnapshotFiles(d, 4), 0);
    EXPECT_EQ(u->StoredLen(), 400);
    ffs.Heal();
  }
  c = MustOpen(StoreOptions(d));
  ASSERT_TRUE(c);
  c.reset();  // abandoned: no snapshot
  OpenReport again;
  c = MustOpen(StoreOptions(d), base::PosixFs(), &again);
  ASSERT_TRUE(c);
  EXPECT_TRUE(again.diag.Timing.DirRebuilt);
  EXPECT_GT(again.diag.Timing.RecordsWalked, 0);
  EXPECT_EQ(c->StoredLen(), 400);
  EXPECT_EQ(Get(*c, "k399"), "body-399");
  SetOnOpenDiag(nullptr);
  ASSERT_EQ(diags.size(), 5u);
  EXPECT_EQ(diags[1].Dir, d);
  EXPECT_FALSE(diags[1].Timing.DirRebuilt);
  EXPECT_TRUE(diags[4].Timing.DirRebuilt);
}

TEST(StoreOpenTest, AnEmptySegmentFileLeftByACrashIsRemovedAtOpen) {
  TempDir dir;
  const std::string d = dir / "store";
  {
    auto c = MustOpen(StoreOptions(d, 1));
    ASSERT_TRUE(c);
    Fill(*c, 50);
    c.reset();  // no clean close, as after a crash
  }
  // The crash came after the next segment file was created, before it was sized.
  const std::vector<std::string> segs = SegmentFiles(d + "/0");
  ASSERT_FALSE(segs.empty());
  const std::string sample = fsys::path(segs.back()).filename();
  const int highest = std::stoi(sample.substr(4));
  const std::string rest = sample.substr(sample.find('.'));
  const std::string empty = d + "/0/seg-" + std::to_string(highest + 1) + rest;
  std::ofstream(empty).close();
  ASSERT_TRUE(fsys::exists(empty));
  auto c = MustOpen(StoreOptions(d, 1));
  ASSERT_TRUE(c);
  EXPECT_FALSE(fsys::exists(empty));
  EXPECT_EQ(c->StoredLen(), 50);
  Fill(*c, 120);
  EXPECT_EQ(Get(*c, "k119"), "body-119");
  ASSERT_TRUE(c->Close());
}

// The log records written from its making until Stop.
class LogCapture {
 public:
  LogCapture()
      : previous_(base::SetLogSink([this](const base::LogRecord& r) {
          std::lock_guard l(mu_);
          records_.push_back(r);
        })) {}
  ~LogCapture() { Stop(); }
  void Stop() {
    if (previous_) base::SetLogSink(std::exchange(previous_, std::nullopt).value());
  }
  // Whether an error record names text.
  bool ErrorNames(const std::string& text) {
    std::lock_guard l(mu_);
    return std::any_of(records_.begin(), records_.end(), [&](const base::LogRecord& r) {
      return r.level == base::LogLevel::kError && base::FormatLogRecord(r).find(text) != std::string::npos;
    });
  }

 private:
  std::mutex mu_;
  std::vector<base::LogRecord> records_;
  std::optional<base::LogSink> previous_;
};

// After a clean close the directory snapshot says what exists; a segment
// deleted or cut short since then is reported as lost (file, bytes, records)
// in the load's result and in the log, not dropped without a word. A snapshot
// left half written by a crash is removed.
TEST(StoreOpenTest, SegmentsLostSinceTheLastCleanCloseAreReportedAndLogged) {
  TempDir dir;
  const std::string d = dir / "store";
  {
    auto c = MustOpen(StoreOptions(d, 1));
    ASSERT_TRUE(c);
    Fill(*c, 200);
    ASSERT_TRUE(c->Close());
  }
  const std::vector<std::string> segs = SegmentFiles(d + "/0");
  ASSERT_GE(segs.size(), 3u);
  fsys::remove(segs[0]);
  fsys::resize_file(segs[1], 1024);
  std::ofstream(d + "/0/dir.snap.tmp") << "half";

  LogCapture logs;
  OpenReport rep;
  auto c = MustOpen(StoreOptions(d, 1), base::PosixFs(), &rep);
  logs.Stop();
  ASSERT_TRUE(c);
  EXPECT_FALSE(fsys::exists(d + "/0/dir.snap.tmp"));
  ASSERT_EQ(rep.shards.size(), 1u);
  const auto& lost = rep.shards[0].lost;
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].path, segs[0]);
  EXPECT_EQ(lost[0].present, 0u);
  EXPECT_GT(lost[0].records, 0u);
  EXPECT_EQ(lost[1].path, segs[1]);
  EXPECT_EQ(lost[1].present, 1024u);
  EXPECT_GT(lost[1].records, 0u);
  // The one record the cut went through starts before it, so it is counted
  // by the damage walk rather than as past the end.
  const std::int64_t accounted = c->StoredLen() + static_cast<std::int64_t>(lost[0].records + lost[1].records);
  EXPECT_GE(accounted, 199);
  EXPECT_LE(accounted, 200);
  for (const auto& seg : {segs[0], segs[1]}) EXPECT_TRUE(logs.ErrorNames(seg)) << seg;
  ASSERT_TRUE(c->Close());
}

// A frame damaged after a clean close is found at the next open although the
// close recorded the segment whole: the loss is counted and the file named in
// the log, and the key is served the version before the damaged one, never
// the damaged bytes.
TEST(StoreOpenTest, AFrameDamagedSinceACleanCloseIsCountedLoggedAndNeverServed) {
  TempDir dir;
  const std::string d = dir / "store";
  constexpr int kKeys = 400;
  const auto newer = [](int i) { return "newer-" + std::to_string(i) + ";"; };
  // Segments large enough that the close records each one's extent.
  Options o = StoreOptions(d, 1);
  o.SegmentSize = 16384;
  {
    auto c = MustOpen(o);
    ASSERT_TRUE(c);
    Fill(*c, kKeys);
    for (int i = 0; i < kKeys; i++) ASSERT_TRUE(c->putBody("k" + std::to_string(i), newer(i)));
    ASSERT_TRUE(c->syncAll());
    ASSERT_TRUE(c->Close());
  }
  ASSERT_TRUE(fsys::exists(d + "/0/" + kDirSnapFile));
  // The newer version of k7, in a segment the close sealed.
  const std::vector<std::string> segs = SegmentFiles(d + "/0");
  std::string victim;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i + 1 < segs.size() && victim.empty(); i++) {
    std::ifstream in(segs[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto pos = bytes.find(newer(7)); pos != std::string::npos) {
      victim = segs[i];
      at = pos + 6;
    }
  }
  ASSERT_FALSE(victim.empty()) << "k7's newer body is in no sealed segment";
  testing::FlipTestBit(victim, at, 0);

  LogCapture logs;
  OpenReport rep;
  auto c = MustOpen(o, base::PosixFs(), &rep);
  logs.Stop();
  ASSERT_TRUE(c);
  EXPECT_TRUE(rep.rebuiltAnything());
  EXPECT_GE(c->DamagedAtOpen(), 1);
  EXPECT_EQ(Get(*c, "k7"), "body-7");
  for (int i = 0; i < kKeys; i++) {
    const std::string got = Get(*c, "k" + std::to_string(i));
    EXPECT_TRUE(got == newer(i) || got == "body-" + std::to_string(i)) << i << ": " << got;
  }
  EXPECT_TRUE(logs.ErrorNames(victim)) << victim;
  ASSERT_TRUE(c->Close());
}

TEST(StoreOpenTest, AFailingShardLoadLeavesNothingMapped) {
  TempDir dir;
  const std::string d = dir / "store";
  {
    auto c = MustOpen(StoreOptions(d));
    ASSERT_TRUE(c);
    Fill(*c, 100);
    ASSERT_TRUE(c->Close());
  }
  {
    // A segment naming a dictionary the store lacks fails before any shard maps.
    std::ofstream(d + "/2/seg-40.d9.dat") << "x";
    base::FaultFs ffs(base::PosixFs());
    auto c = Open(StoreOptions(d), ffs);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("missing dicts/9.zst"), std::string::npos)
        << c.error().message();
    EXPECT_EQ(ffs.Calls(base::FaultFs::Op::kMap), 0);
    std::filesystem::remove(d + "/2/seg-40.d9.dat");
  }
  // Mapping fails after the first shard mapped: the open fails and a second
  // open of the same files still serves every record.
  {
    base::FaultFs ffs(base::PosixFs());
    ffs.FailCalls(base::FaultFs::Op::kMap, EIO, 1);
    auto c = Open(StoreOptions(d), ffs);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind("recover shard ", 0), 0u) << c.error().message();
    EXPECT_GT(ffs.Calls(base::FaultFs::Op::kMap), 1);
  }
  auto again = MustOpen(StoreOptions(d));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Len(), 100);
}

TEST(StoreOpenTest, ALostFramingOrAWriteErrorWritesNoSnapshot) {
  TempDir dir;
  const std::string d = dir / "store";
  {
    auto c = MustOpen(StoreOptions(d, 1));
    ASSERT_TRUE(c);
    Fill(*c, 20);
    c->shard(0).segs()[0]->framingLost = true;
    ASSERT_TRUE(c->Close());
  }
  EXPECT_EQ(SnapshotFiles(d, 1), 0);
  base::FaultFs ffs(base::PosixFs());
  {
    auto c = MustOpen(StoreOptions(d, 1), ffs);
    ASSERT_TRUE(c);
    ffs.FailCalls(base::FaultFs::Op::kMsync, EIO);
    EXPECT_FALSE(c->putBody("x", "y") && c->syncAll());
    EXPECT_FALSE(c->Close());  // the failed sync is reported
    ffs.Heal();
  }
  EXPECT_EQ(SnapshotFiles(d, 1), 0);
  auto c = MustOpen(StoreOptions(d, 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(Get(*c, "k19"), "body-19");
}

TEST(StoreOpenTest, DiscardSavesNothingAndWaitsForTheLastReader) {
  TempDir dir;
  const std::string d = dir / "store";
  auto c = MustOpen(StoreOptions(d));
  ASSERT_TRUE(c);
  Fill(*c, 50);
  ASSERT_TRUE(c->AcquireRead());
  EXPECT_TRUE(c->Discard());
  EXPECT_FALSE(c->AcquireRead());
  // The reader still inside reads on.
  EXPECT_EQ(Get(*c, "k3"), "body-3");
  c->ReleaseRead();
  EXPECT_EQ(Get(*c, "k3"), "<absent>");
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(SnapshotFiles(d, 4), 0);
}

TEST(StoreOpenTest, CloseStopsAndWaitsForRunningMaintenance) {
  TempDir dir;
  auto c = MustOpen(StoreOptions(dir / "store"));
  ASSERT_TRUE(c);
  Fill(*c, 100);
  std::atomic<bool> running{false}, sawStop{false};
  std::atomic<int> readsAfterStop{0};
  std::thread pass([&] {
    auto lock = c->BeginMaintenance();
    ASSERT_TRUE(lock.owns_lock());
    running = true;
    // A pass that reads the segments until it is told to stop, and a little
    // after that (finishing its current step).
    while (!c->MaintenanceStopping()) {
      EXPECT_EQ(Get(*c, "k42"), "body-42");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sawStop = true;
    for (int i = 0; i < 20; i++) {
      Shard& s = c->shard(0);
      std::shared_lock l(s.mu());
      for (const auto& seg : s.segs()) {
        if (seg->used() > 0) (void)seg->data()[seg->used() - 1];
      }
      readsAfterStop++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (!running) std::this_thread::yield();
  ASSERT_TRUE(c->Close());
  // Close returned only after the pass was done with the segments.
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(readsAfterStop, 20);
  pass.join();
  // No pass starts on a closed store.
  EXPECT_FALSE(c->BeginMaintenance().owns_lock());
}


// A converted segment written as a file beside a store's own: an attribute
// dictionary, two remnants keeping "Key" inline, a marker, and a payload that
// keeps "Cpus" in a column and "Owner" in row 0's cold tail under its
// dictionary id (no names table of its own).
void WriteConvertedSegment(const std::string& path) {
  using namespace coltest;
  auto t = wire::NewInternTable();
  const std::uint32_t cpus = t->Intern("Cpus"), owner = t->Intern("Owner");
  const std::vector<std::string> dictNames = {"Pad0", "Pad1", "Pad2", "Pad3", "Owner", "Cpus"};
  auto seg = Segment::NewMmap(base::PosixFs(), 0, 1 << 16, IdentityCodec(), path);
  ASSERT_TRUE(seg);
  std::string dict;
  ASSERT_TRUE((*seg)->appendDict(appendSegDict(dict, dictNames)));
  std::vector<std::uint32_t> offs;
  for (int i = 0; i < 2; i++) {
    const std::string k = "c" + std::to_string(i);
    const std::string rec = std::string("\xCA\x01\x02\x00", 4) + Uv(1) + Uv(3) + "Key" + NStr(k);
    auto off = (*seg)->appendFlagged(10 + i, kNoSeg, 0, k, kFlagColumnar, rec);
    ASSERT_TRUE(off);
    offs.push_back(*off);
  }
  ASSERT_TRUE((*seg)->appendMarkerBody(12, "12345678"));
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(cpus, kFieldInt, 4)}));
  o.hot = {0};
  o.toLocal = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
    if (id == owner) return 4;
    if (id == cpus) return 5;
    return std::nullopt;
  };
  colBuild b(IdentityCodec(), o);
  b.feed(offs[0], Rec({{cpus, NInt(8)}, {owner, NStr("ann")}}));
  b.feed(offs[1], Rec({{cpus, NInt(16)}}));
  colSegment cs = makeColSegment(b.finish(), {});
  cs.dictKeyed = true;
  ASSERT_TRUE((*seg)->appendCol(marshalColPayload(cs, [&](std::uint32_t id) {
    auto [n, ok] = t->Name(id);
    return ok ? std::optional<std::string_view>(n) : std::nullopt;
  })));
  ASSERT_TRUE((*seg)->flush());
  ASSERT_TRUE((*seg)->closeUnmap());
}

TEST(StoreOpenTest, AConvertedSegmentIsReadThroughItsOwnDictionary) {
  TempDir dir;
  const std::string d = dir / "store";
  {
    auto c = MustOpen(StoreOptions(d, 1));
    ASSERT_TRUE(c);
    Fill(*c, 3);
    ASSERT_TRUE(c->Close());
  }
  WriteConvertedSegment(d + "/0/seg-100.d0.dat");
  if (HasFatalFailure()) return;
  auto c = MustOpen(StoreOptions(d, 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(Get(*c, "k1"), "body-1");
  std::string rec;
  ASSERT_TRUE(c->getBody("c0", rec));
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_TRUE(wire::Ad(rec).ForEachNameNode([&](std::string_view name, std::string_view node) {
    got.emplace_back(name, node);
    return true;
  }));
  using coltest::NInt, coltest::NStr;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Key", NStr("c0")}, {"Cpus", NInt(8)}, {"Owner", NStr("ann")}}));
  ASSERT_TRUE(c->getBody("c1", rec));
  ASSERT_TRUE(c->Close());
}

}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// What an open syncs: a shard that comes from a clean close's snapshot was
// synced whole by that close, so its open waits on no msync; a shard rebuilt
// after a crash has every segment synced before its horizon moves. Either
// way, a crash after the open loses no acknowledged write, superseded-by
// words included.
TEST(StoreOpenTest, AnOpenSyncsOnlyWhatNoCleanCloseSynced) {
  struct Case {
    const char* name;
    bool closeFirst;  // a clean close before the reopen, else a crash
  };
  const Case cases[] = {{"after a clean close", true}, {"after a crash", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string d = dir / "store";
    base::FaultFs fs(base::PosixFs());
    {
      auto c = MustOpen(StoreOptions(d), fs);
      ASSERT_TRUE(c);
      Fill(*c, 300);
      if (tc.closeFirst) {
        ASSERT_TRUE(c->Close());
      } else {
        c.reset();  // abandoned: no snapshot
        fs.DropUnsynced();
      }
    }
    const int before = fs.Calls(base::FaultFs::Op::kMsync);
    OpenReport rep;
    auto c = MustOpen(StoreOptions(d), fs, &rep);
    ASSERT_TRUE(c);
    const int synced = fs.Calls(base::FaultFs::Op::kMsync) - before;
    EXPECT_EQ(rep.diag.Timing.DirRebuilt, !tc.closeFirst);
    std::size_t segments = 0;
    for (std::size_t s = 0; s < 4; s++) segments += SegmentFiles(d + "/" + std::to_string(s)).size();
    if (tc.closeFirst) {
      EXPECT_EQ(synced, 0);
    } else {
      EXPECT_GE(synced, static_cast<int>(segments));
    }
    // Every shard's horizon is its commit sequence, in memory and on disk.
    std::vector<std::uint64_t> seqs;
    for (std::size_t s = 0; s < 4; s++) {
      seqs.push_back(c->shard(s).commitSeq());
      EXPECT_EQ(c->shard(s).horizon(), seqs.back());
    }
    EXPECT_EQ(readHorizons(fs, d, 4), seqs);
    for (int i : {0, 150, 299}) EXPECT_EQ(Get(*c, "k" + std::to_string(i)), "body-" + std::to_string(i));
    // New versions supersede the loaded ones, then a crash.
    for (int i = 0; i < 300; i += 3) ASSERT_TRUE(c->putBody("k" + std::to_string(i), "new-" + std::to_string(i)));
    ASSERT_TRUE(c->syncAll());
    c.reset();
    fs.DropUnsynced();
    auto after = MustOpen(StoreOptions(d), fs);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->StoredLen(), 300);
    for (int i = 0; i < 300; i++) {
      const std::string want = (i % 3 == 0 ? "new-" : "body-") + std::to_string(i);
      ASSERT_EQ(Get(*after, "k" + std::to_string(i)), want) << "k" << i;
    }
    ASSERT_TRUE(after->Close());
  }
}

}  // namespace
}  // namespace rovel::collections
