// CurrentTime proofs kept in sealed segments' sidecars: a rewrite of the
// proof crashing at every file-system call (and with what was not synced
// dropped) leaves each sidecar old, new or absent, and the store opens and
// answers as before; a proof that reached the disk is adopted at open, and a
// sidecar's recorded extent is used by the opener only where the segment
// agrees with it.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/fs.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/ct_proof.h"
#include "rovel/collections/testing/open_store.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::MustOpen;
using testing::TempDir;
using Op = base::FaultFs::Op;

constexpr int kRecords = 120;

Options StoreOptions(const std::string& dir) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 4096;
  o.Dir = dir;
  return o;
}

void ExpectAnswers(const Collection& c) {
  EXPECT_EQ(c.Len(), kRecords);
  for (int i = 0; i < kRecords; i += 7) {
    std::string out;
    ASSERT_TRUE(c.getBody("k" + std::to_string(i), out)) << i;
    EXPECT_EQ(out, "body-" + std::to_string(i) + std::string(60, 'b'));
  }
}

// The sealed segments of the store's one shard, pinned by the caller's list.
std::vector<std::shared_ptr<Segment>> Sealed(Collection& c) {
  PinnedSegments p = c.shard(0).pinSealed(nullptr);
  std::vector<std::shared_ptr<Segment>> out(p.segments().begin(), p.segments().end());
  return out;
}

// A sidecar as the sealing steps would write it: a key index without a
// proof, and a section this build does not know.
std::string FirstSidecar(const Collection& c, const Segment& seg) {
  sidecarSections s;
  auto key = c.segKeyIndex(seg);
  EXPECT_TRUE(key.has_value());
  s.key = *key;
  const std::string unknown = "carried unchanged";
  s.unknown.push_back({40, unknown});
  s.used = static_cast<std::int64_t>(seg.used());
  return *buildSidecar(s);
}

TEST(CTProof, RewriteCrashesAtEveryCall) {
  for (Op op : {Op::kOpen, Op::kMap, Op::kWrite, Op::kFsync, Op::kRename}) {
    for (int skip = 0;; skip++) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " skip " << skip);
      TempDir dir;
      base::FaultFs fs(base::PosixFs());
      const Options o = StoreOptions(dir.path());
      auto c = MustOpen(o, fs);
      ASSERT_NE(c, nullptr);
      for (int i = 0; i < kRecords; i++)
        ASSERT_TRUE(c->putBody("k" + std::to_string(i), "body-" + std::to_string(i) + std::string(60, 'b')));
      ASSERT_TRUE(c->syncAll());
      auto segs = Sealed(*c);
      ASSERT_GE(segs.size(), 2u);
      std::vector<std::string> oldBytes;
      for (const auto& s : segs) {
        oldBytes.push_back(FirstSidecar(*c, *s));
        ASSERT_TRUE(writeFileAtomic(fs, s->path() + ".idx", oldBytes.back()));
        // Proven over its whole extent, as a proof scan would leave it.
        raiseCTProof(*s, static_cast<std::int64_t>(s->used()));
      }
      ASSERT_TRUE(fs.SyncDir(base::DirName(segs[0]->path())));

      const int before = fs.Calls(op);
      fs.FailCalls(op, EIO, skip);
      int failed = 0;
      for (const auto& s : segs) failed += c->persistCTProof(*s) ? 0 : 1;
      const bool injected = fs.Calls(op) - before > skip;
      fs.Heal();
      EXPECT_EQ(failed > 0, injected);
      std::vector<std::string> paths;
      for (const auto& s : segs) paths.push_back(s->path());
      segs.clear();
      ASSERT_TRUE(c->Close());
      c.reset();
      fs.DropUnsynced();

      // Each sidecar is the old one, the new one (proof flags 1) or absent.
      for (std::size_t i = 0; i < paths.size(); i++) {
        auto m = mapFile(fs, paths[i] + ".idx");
        if (!m) continue;
        const sidecarSections s = parseSidecar(m->bytes());
        ASSERT_TRUE(s.ok) << paths[i];
        if (m->bytes() == oldBytes[i]) continue;
        auto k = parseKeyIndex(s.key);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->flags & kKeyFlagCTMask, kKeyFlagCTProven);
        ASSERT_EQ(s.unknown.size(), 1u);
        EXPECT_EQ(s.unknown[0].body, "carried unchanged");
      }
      auto again = MustOpen(o, fs);
      ASSERT_NE(again, nullptr);
      ExpectAnswers(*again);
      // A proof that reached the disk is taken at open.
      for (const auto& s : Sealed(*again)) {
        auto m = mapFile(fs, s->path() + ".idx");
        const bool newer =
            m && (parseKeyIndex(parseSidecar(m->bytes()).key).value_or(mmapKeyIndex{}).flags & kKeyFlagCTMask) ==
                     kKeyFlagCTProven;
        EXPECT_EQ(ctProven(*s, s->used()), newer) << s->path();
      }
      ASSERT_TRUE(again->Close());
      if (!injected) break;
    }
  }
}

TEST(CTProof, AProofOnDiskIsAdoptedAtOpen) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  for (int i = 0; i < kRecords; i++)
    ASSERT_TRUE(c->putBody("k" + std::to_string(i), "body-" + std::to_string(i) + std::string(60, 'b')));
  ASSERT_TRUE(c->syncAll());
  auto segs = Sealed(*c);
  ASSERT_GE(segs.size(), 2u);
  // The first segment proven, the second defining CurrentTime, the rest
  // unknown (as if the writer had never tracked them).
  for (std::size_t i = 0; i < segs.size(); i++) {
    segs[i]->ctTrack.store(0);
    ASSERT_TRUE(writeFileAtomic(fs, segs[i]->path() + ".idx", FirstSidecar(*c, *segs[i])));
    if (i == 0) raiseCTProof(*segs[i], static_cast<std::int64_t>(segs[i]->used()));
    if (i == 1) segs[i]->ctDefines.store(true);
    ASSERT_TRUE(c->persistCTProof(*segs[i]));
  }
  ASSERT_TRUE(fs.SyncDir(base::DirName(segs[0]->path())));
  segs.clear();
  ASSERT_TRUE(c->Close());
  c.reset();
  fs.DropUnsynced();
  auto again = MustOpen(o, fs);
  ExpectAnswers(*again);
  auto loaded = Sealed(*again);
  ASSERT_GE(loaded.size(), 2u);
  EXPECT_TRUE(ctProven(*loaded[0], loaded[0]->used()));
  EXPECT_TRUE(loaded[1]->ctDefines.load());
  EXPECT_FALSE(ctProven(*loaded[1], loaded[1]->used()));
  for (std::size_t i = 0; i < loaded.size(); i++) {
    EXPECT_TRUE(loaded[i]->ctOpened.load());
    EXPECT_EQ(loaded[i]->ctPersisted.load(), i < 2) << i;
  }
  loaded.clear();
  ASSERT_TRUE(again->Close());
}

TEST(CTProof, RefusesASidecarThatDoesNotCoverTheSegment) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = MustOpen(StoreOptions(dir.path()), fs);
  for (int i = 0; i < kRecords; i++)
    ASSERT_TRUE(c->putBody("k" + std::to_string(i), "body-" + std::to_string(i) + std::string(60, 'b')));
  auto segs = Sealed(*c);
  ASSERT_FALSE(segs.empty());
  const Segment& seg = *segs[0];
  const std::string path = seg.path() + ".idx";
  EXPECT_FALSE(c->persistCTProof(*segs[0]));  // no sidecar
  sidecarSections s;
  auto key = buildKeyIndex(std::string_view(seg.data(), seg.used()), seg.used() - 8, *DefaultHasher(), nullptr, 0);
  ASSERT_TRUE(key.has_value());
  s.key = *key;
  s.used = static_cast<std::int64_t>(seg.used());
  const std::string bytes = *buildSidecar(s);
  ASSERT_TRUE(writeFileAtomic(fs, path, bytes));
  EXPECT_FALSE(c->persistCTProof(*segs[0]));
  auto m = mapFile(fs, path);
  EXPECT_EQ(m->bytes(), bytes);
  segs.clear();
  ASSERT_TRUE(c->Close());
}

// A rewrite describes the segment as it is now: tail hints the old sidecar
// held (a dictionary or columnar payload record the segment does not have)
// are not carried into the new one.
TEST(CTProof, RewriteRefreshesTheTailHints) {
  struct Case {
    std::uint32_t dictRec, colRec;
  };
  for (const Case& tc : {Case{0, 8}, Case{8, 0}, Case{16, 24}}) {
    SCOPED_TRACE(::testing::Message() << "dict " << tc.dictRec << " col " << tc.colRec);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto c = MustOpen(StoreOptions(dir.path()), fs);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < kRecords; i++)
      ASSERT_TRUE(c->putBody("k" + std::to_string(i), "body-" + std::to_string(i) + std::string(60, 'b')));
    auto segs = Sealed(*c);
    ASSERT_FALSE(segs.empty());
    Segment& seg = *segs[0];
    ASSERT_EQ(seg.dict.load(), nullptr);
    ASSERT_EQ(seg.colNative.load(), nullptr);
    sidecarSections old;
    const std::string key = *c->segKeyIndex(seg);
    old.key = key;
    old.used = static_cast<std::int64_t>(seg.used());
    old.dictRec = tc.dictRec;
    old.colRec = tc.colRec;
    const std::string path = seg.path() + ".idx";
    ASSERT_TRUE(writeFileAtomic(fs, path, *buildSidecar(old)));
    raiseCTProof(seg, static_cast<std::int64_t>(seg.used()));
    ASSERT_TRUE(c->persistCTProof(seg));
    auto m = mapFile(fs, path);
    ASSERT_TRUE(m.has_value());
    const sidecarSections now = parseSidecar(m->bytes());
    ASSERT_TRUE(now.ok);
    EXPECT_EQ(now.dictRec, 0u);
    EXPECT_EQ(now.colRec, 0u);
    EXPECT_EQ(now.used, static_cast<std::int64_t>(seg.used()));
    segs.clear();
    ASSERT_TRUE(c->Close());
  }
}

}  // namespace
}  // namespace rovel::collections
