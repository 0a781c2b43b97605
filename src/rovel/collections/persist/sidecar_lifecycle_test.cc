// Sidecars of sealed segments across close and open: closing writes a first
// sidecar for each sealed segment (with the attribute index of an in-memory
// index that covers it), crashing at every file-system call and with what was
// not synced dropped leaves each sidecar new or absent, the store opens, and
// the mapped indexes answer as indexes built afresh from the records do. A
// sidecar is taken only beside a key index that covers its segment, and a
// segment file made under a name that an old sidecar still has removes it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/atomic_file.h"
#include "base/fs.h"
#include "rovel/collections/index/key_index.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/index/sidecar.h"
#include "rovel/collections/index/attr_section.h"
#include "rovel/collections/index/zone_section.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/store/sidecar_lifecycle.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_records.h"

namespace rovel::collections {
namespace {

using testing::TempDir;
using Op = base::FaultFs::Op;

constexpr int kRecords = 150;

Options StoreOptions(const std::string& dir) {
  Options o;
  o.Shards = 1;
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
  return "[Owner = \"user" + std::to_string(i % 9) + "\"; Cpus = " + std::to_string(i % 5) + "; Pad = \"" +
         std::string(40, 'x') + "\"]";
}

void Fill(Collection& c, int from, int to) {
  for (int i = from; i < to; i++) ASSERT_TRUE(c.Put("k" + std::to_string(i), testing::ParseRecord(Rec(i))));
}

std::vector<std::shared_ptr<Segment>> Sealed(Collection& c) {
  PinnedSegments p = c.shard(0).pinSealed(nullptr);
  return std::vector<std::shared_ptr<Segment>>(p.segments().begin(), p.segments().end());
}

// What the index catch-up leaves on sealed segments: an in-memory index over
// each one's used bytes.
void IndexSealed(Collection& c) {
  for (const auto& s : Sealed(c))
    publishSegIndex(*s, buildSegIndex(*s, static_cast<std::uint32_t>(s->used()), *c.spec(), nullptr, false));
}

std::vector<probeList> Probes(const Collection& c) {
  const std::uint32_t owner = *c.spec()->resolveIndexed(&c.internTable(), "Owner");
  const std::uint32_t cpus = *c.spec()->resolveIndexed(&c.internTable(), "Cpus");
  auto cat = [&](std::string op, std::string v) {
    usableProbe p;
    p.attrID = owner;
    p.cat = true;
    p.op = std::move(op);
    p.svals = {std::move(v)};
    return p;
  };
  auto num = [&](std::string op, double v) {
    usableProbe p;
    p.attrID = cpus;
    p.op = std::move(op);
    p.fvals = {v};
    return p;
  };
  return {{cat("==", "user3")}, {num(">=", 2)}, {cat("!=", "user1"), num("<", 3)}, {cat("==", "nobody")}};
}

// Every record readable, and every mapped index answering as one built now.
// Returns how many segments answered from a mapped index.
int ExpectAnswers(Collection& c) {
  EXPECT_EQ(c.Len(), kRecords);
  for (int i = 0; i < kRecords; i += 7) {
    std::string out;
    EXPECT_TRUE(c.getBody("k" + std::to_string(i), out)) << i;
  }
  int mapped = 0;
  for (const auto& s : Sealed(c)) {
    auto idx = s->idx.load();
    if (dynamic_cast<const mmapSegIndex*>(idx.get()) == nullptr) continue;
    mapped++;
    auto fresh = buildSegIndex(*s, static_cast<std::uint32_t>(s->used()), *c.spec(), nullptr, false);
    for (const auto& l : Probes(c)) {
      auto a = idx->candidateOffsets(l);
      auto b = fresh->candidateOffsets(l);
      EXPECT_TRUE(a && b && a->values() == b->values()) << s->path();
    }
  }
  return mapped;
}

TEST(SidecarLifecycle, CloseWritesAndOpenPublishes) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  Fill(*c, 0, kRecords);
  ASSERT_TRUE(c->syncAll());
  // Sealed segments got provisional key indexes after the writes; the
  // active one none.
  auto sealed = Sealed(*c);
  ASSERT_GE(sealed.size(), 3u);
  for (const auto& s : sealed) EXPECT_NE(s->keyIdxMem.load(), nullptr) << s->path();
  EXPECT_EQ(c->shard(0).act()->keyIdxMem.load(), nullptr);
  IndexSealed(*c);
  // The first sealed segment's index is out of date: its sidecar gets an
  // attribute index built from its records all the same.
  publishSegIndex(*sealed[0], buildSegIndex(*sealed[0], 8, *c->spec(), nullptr, false));
  const std::string firstPath = sealed[0]->path();
  sealed.clear();
  ASSERT_TRUE(c->Close());
  c.reset();

  auto again = MustOpen(o, fs);
  const auto segs = Sealed(*again);
  for (const auto& s : segs) {
    EXPECT_NE(s->keyIdx.load(), nullptr) << s->path();
    auto m = mapFile(fs, s->path() + ".idx");
    ASSERT_TRUE(m) << s->path();
    const sidecarSections sc = parseSidecar(m->bytes());
    ASSERT_TRUE(sc.ok);
    EXPECT_FALSE(sc.attr.empty()) << s->path();
  }
  EXPECT_NE(std::find_if(segs.begin(), segs.end(), [&](const auto& s) { return s->path() == firstPath; }),
            segs.end());
  EXPECT_EQ(ExpectAnswers(*again), static_cast<int>(segs.size()));
  ASSERT_TRUE(again->Close());
}

// A process that dies keeps what it wrote (drop false); a machine that
// crashes keeps only what was synced (drop true: sidecar names are not
// synced, so they go).
TEST(SidecarLifecycle, SealingCrashesAtEveryCall) {
  for (bool drop : {false, true}) {
    for (Op op : {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kMap, Op::kMsync}) {
      for (int skip = 0;; skip++) {
        SCOPED_TRACE(::testing::Message() << "drop " << drop << " op " << static_cast<int>(op) << " skip " << skip);
        TempDir dir;
        base::FaultFs fs(base::PosixFs());
        const Options o = StoreOptions(dir.path());
        auto c = MustOpen(o, fs);
        ASSERT_NE(c, nullptr);
        Fill(*c, 0, kRecords);
        ASSERT_TRUE(c->syncAll());
        IndexSealed(*c);
        std::vector<std::string> paths;
        for (const auto& s : Sealed(*c)) paths.push_back(s->path());
        const int before = fs.Calls(op);
        fs.FailCalls(op, EIO, skip);
        (void)c->Close();
        const bool injected = fs.Calls(op) - before > skip;
        fs.Heal();
        c.reset();
        if (drop) fs.DropUnsynced();

        // Each sidecar is absent or whole, with a key index and an attribute
        // index that pass their checks.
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
        const int mapped = ExpectAnswers(*again);
        ASSERT_TRUE(again->Close());
        if (!injected) {
          if (!drop) {
            EXPECT_GT(mapped, 0);
          }
          break;
        }
      }
    }
  }
}

TEST(SidecarLifecycle, NothingIsTakenWithoutACoveringKeyIndex) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  c->addZoneAttrs({"Cpus"});
  Fill(*c, 0, kRecords);
  ASSERT_TRUE(c->syncAll());
  IndexSealed(*c);
  auto segs = Sealed(*c);
  ASSERT_GE(segs.size(), 2u);
  const std::uint32_t cpus = c->zoneAttrID("Cpus").first;
  const zoneMap zones = {{cpus, zoneRange{100, 200, true}}};  // would prune every query on Cpus
  const auto zone = *buildZoneBlob(&zones, [](std::uint32_t) { return std::make_pair(std::string_view("Cpus"), true); });
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 2; i++) {
    const Segment& s = *segs[i];
    sidecarSections sc;
    // The first sidecar carries no key index of its segment (one an older
    // segment of that name left); the second covers its segment.
    std::string k;
    if (i == 1) {
      auto key = buildKeyIndex(std::string_view(s.data(), s.used()), s.used(), c->hasher(), nullptr, 0);
      ASSERT_TRUE(key);
      k = *key;
    }
    auto attr = buildSidecarIndex(*buildSegIndex(s, static_cast<std::uint32_t>(s.used()), *c->spec(), nullptr, false));
    ASSERT_TRUE(attr);
    sc.key = k;
    sc.attr = *attr;
    sc.zone = zone;
    sc.used = static_cast<std::int64_t>(s.used());
    ASSERT_TRUE(writeFileAtomic(fs, s.path() + ".idx", *buildSidecar(sc)));
    paths.push_back(s.path());
  }
  ASSERT_TRUE(fs.SyncDir(base::DirName(paths[0])));
  segs.clear();
  // Dropped without a close, as a crash would, so nothing seals over them.
  ASSERT_TRUE(c->syncAll());
  (void)c->Discard();
  c.reset();
  fs.DropUnsynced();
  auto again = MustOpen(o, fs);
  again->addZoneAttrs({"Cpus"});
  for (const auto& s : Sealed(*again)) {
    if (s->path() == paths[0]) {
      EXPECT_EQ(s->keyIdx.load(), nullptr);
      EXPECT_EQ(s->zones.load(), nullptr);
      EXPECT_EQ(dynamic_cast<const mmapSegIndex*>(s->idx.load().get()), nullptr);
    } else if (s->path() == paths[1]) {
      EXPECT_NE(s->keyIdx.load(), nullptr);
      ASSERT_NE(s->zones.load(), nullptr);
      EXPECT_NE(dynamic_cast<const mmapSegIndex*>(s->idx.load().get()), nullptr);
    }
  }
  ASSERT_TRUE(again->Close());
}

TEST(SidecarLifecycle, PublicationChecks) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  Fill(*c, 0, kRecords);
  ASSERT_TRUE(c->syncAll());
  auto segs = Sealed(*c);
  ASSERT_GE(segs.size(), 3u);
  auto sidecarOf = [&](const Segment& s, bool attrCRC, std::uint64_t keyUsed) {
    sidecarSections sc;
    auto key = buildKeyIndex(std::string_view(s.data(), s.used()), keyUsed, c->hasher(), nullptr, 0);
    EXPECT_TRUE(key);
    auto attr = buildSidecarIndex(*buildSegIndex(s, static_cast<std::uint32_t>(s.used()), *c->spec(), nullptr, false));
    EXPECT_TRUE(attr);
    std::string a = *attr;
    if (!attrCRC) a[12] = static_cast<char>(a[12] ^ 1);
    sc.key = *key;
    sc.attr = a;
    sc.used = static_cast<std::int64_t>(s.used());
    return *buildSidecar(sc);
  };
  // An attribute index failing its checksum: the key index is published and
  // the segment keeps its in-memory index.
  Segment& bad = *segs[0];
  auto mem = std::make_shared<const segIndex>();
  publishSegIndex(bad, std::const_pointer_cast<segIndex>(mem));
  ASSERT_TRUE(writeFileAtomic(fs, bad.path() + ".idx", sidecarOf(bad, false, bad.used())));
  EXPECT_TRUE(publishSidecar(*c, fs, bad, bad.path() + ".idx"));
  EXPECT_NE(bad.keyIdx.load(), nullptr);
  EXPECT_EQ(bad.idx.load().get(), mem.get());
  // A key index covering fewer bytes than the segment holds: nothing.
  Segment& shortKey = *segs[1];
  ASSERT_TRUE(writeFileAtomic(fs, shortKey.path() + ".idx", sidecarOf(shortKey, true, shortKey.used() - 8)));
  EXPECT_FALSE(publishSidecar(*c, fs, shortKey, shortKey.path() + ".idx"));
  EXPECT_EQ(shortKey.keyIdx.load(), nullptr);
  // Two publications of one sidecar at once: exactly one wins.
  Segment& twice = *segs[2];
  ASSERT_TRUE(writeFileAtomic(fs, twice.path() + ".idx", sidecarOf(twice, true, twice.used())));
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) ts.emplace_back([&] { won += publishSidecar(*c, fs, twice, twice.path() + ".idx") ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_NE(dynamic_cast<const mmapSegIndex*>(twice.idx.load().get()), nullptr);
  // A segment with a published key index is not sealed again.
  const auto before = fs.Calls(Op::kRename);
  sealSegmentIndex(*c, fs, twice, nullptr);
  EXPECT_EQ(fs.Calls(Op::kRename), before);
  segs.clear();
  ASSERT_TRUE(c->Close());
}

TEST(SidecarLifecycle, ANewSegmentFileRemovesAnOldSidecarOfItsName) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const Options o = StoreOptions(dir.path());
  auto c = MustOpen(o, fs);
  Fill(*c, 0, 20);
  const std::string act = c->shard(0).act()->path();
  // The name the next segment will take: one more than the active one's number.
  const std::size_t at = act.rfind("seg-") + 4;
  const std::size_t dot = act.find('.', at);
  const std::string next =
      act.substr(0, at) + std::to_string(std::stoull(act.substr(at, dot - at)) + 1) + act.substr(dot);
  ASSERT_TRUE(writeFileAtomic(fs, next + ".idx", "an old segment's sidecar"));
  Fill(*c, 20, kRecords);
  bool made = false;
  for (const auto& s : c->shard(0).segs()) made = made || (s && s->path() == next);
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs.Exists(next + ".idx"));
  ASSERT_TRUE(c->Close());
}

// An open rewrites the sidecars of an older writer: zones an append-only
// shard's segments lack, or hold in an older form, are computed and written
// in; key flags that lack the absence hints the segment qualifies for are
// re-flagged. Every other section is carried over; a sidecar already
// current is left as it is.
TEST(SidecarLifecycle, OpenUpgradesZonesAndTrailerHints) {
  enum class zone { kKeep, kEmpty, kOld };
  struct tc {
    const char* name;
    bool appendOnly;
    zone z;
    bool clearKeyFlags;
    bool wantRewrite;
  };
  const tc cases[] = {
      {"current", false, zone::kKeep, false, false},
      {"current, append-only", true, zone::kKeep, false, false},
      {"key flags of an older writer", false, zone::kKeep, true, true},
      {"no zone section", true, zone::kEmpty, false, true},
      {"zone section of an older form", true, zone::kOld, false, true},
      {"zones on a shard that takes rewrites are not written", false, zone::kEmpty, false, false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    Options o = StoreOptions(dir.path());
    o.AppendOnly = t.appendOnly;
    if (t.appendOnly) o.ZoneAttrs = {"Cpus"};
    auto c = MustOpen(o, fs);
    Fill(*c, 0, kRecords);
    ASSERT_TRUE(c->syncAll());
    IndexSealed(*c);
    std::vector<std::string> paths;
    for (const auto& s : Sealed(*c)) paths.push_back(s->path() + ".idx");
    ASSERT_GE(paths.size(), 2u);
    ASSERT_TRUE(c->Close());
    c.reset();
    const std::string carried = "a section this build does not know";
    std::vector<std::string> before;
    for (const auto& p : paths) {
      auto bytes = base::ReadSmallFile(fs, p, 1 << 20);
      ASSERT_TRUE(bytes) << p;
      sidecarSections sc = parseSidecar(*bytes).clone();
      ASSERT_TRUE(sc.ok);
      ASSERT_FALSE(sc.attr.empty());
      if (t.appendOnly) {
        ASSERT_FALSE(sc.zone.empty());
      }
      const std::string old = "ZNM2";
      if (t.z == zone::kEmpty) sc.zone = {};
      if (t.z == zone::kOld) sc.zone = old;
      std::string key(sc.key);
      if (t.clearKeyFlags) {
        auto k = reflagKeyIndex(key, 0);
        ASSERT_TRUE(k);
        key = *k;
      }
      sc.key = key;
      sc.unknown.push_back({40, carried});
      auto out = buildSidecar(sc);
      ASSERT_TRUE(out);
      ASSERT_TRUE(writeFileAtomic(fs, p, *out));
      before.push_back(*out);
    }
    auto again = MustOpen(o, fs);
    for (std::size_t i = 0; i < paths.size(); i++) {
      SCOPED_TRACE(paths[i]);
      auto bytes = base::ReadSmallFile(fs, paths[i], 1 << 20);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes != before[i], t.wantRewrite);
      const sidecarSections was = parseSidecar(before[i]);
      const sidecarSections now = parseSidecar(*bytes);
      ASSERT_TRUE(now.ok);
      EXPECT_EQ(now.attr, was.attr);
      EXPECT_EQ(now.profile, was.profile);
      ASSERT_EQ(now.unknown.size(), 1u);
      EXPECT_EQ(now.unknown[0].body, carried);
      auto k = parseKeyIndex(now.key);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->flags & (kAbsentDict | kAbsentColDamage), kAbsentDict | kAbsentColDamage);
      if (t.appendOnly) {
        EXPECT_EQ(parseZoneBlob(now.zone, [&](std::string_view n) { return again->zoneAttrID(n); }).second,
                  zoneStatus::kValid);
      } else {
        EXPECT_EQ(now.zone, was.zone);
      }
    }
    for (const auto& s : Sealed(*again)) {
      EXPECT_NE(s->keyIdx.load(), nullptr);
      if (t.appendOnly) {
        EXPECT_NE(s->zones.load(), nullptr);
      }
    }
    ASSERT_TRUE(again->Close());
  }
}

// A commit whose records seal segments in several shards at once: every
// segment sealed gets its provisional key index, each holding an entry for
// every frame of the segment, as one built afresh does.
TEST(SidecarLifecycle, SegmentsSealedByOneCommitAllGetKeyIndexes) {
  TempDir dir;
  Options o = StoreOptions(dir.path());
  o.Shards = 4;
  auto c = MustOpen(o, base::PosixFs());
  ASSERT_TRUE(c);
  // The first commit leaves each shard's active segment part full; the
  // second does not fit beside it in any shard, so each shard seals it.
  for (const auto& [from, to] : {std::pair{0, kRecords}, std::pair{kRecords, 9 * kRecords}}) {
    auto t = c->Begin();
    for (int i = from; i < to; i++) t->Put("k" + std::to_string(i), testing::ParseRecord(Rec(i)));
    ASSERT_EQ(t->Commit().Committed, to - from);
  }
  int shardsSealed = 0;
  for (std::size_t sh = 0; sh < c->shardCount(); sh++) {
    PinnedSegments p = c->shard(sh).pinSealed(nullptr);
    shardsSealed += p.segments().empty() ? 0 : 1;
    for (const auto& seg : p.segments()) {
      const KeyIndex* got = seg->keyIdxMem.load();
      ASSERT_NE(got, nullptr) << seg->path();
      auto bytes = c->segKeyIndex(*seg);
      ASSERT_TRUE(bytes);
      auto fresh = parseKeyIndex(*bytes);
      ASSERT_TRUE(fresh);
      ASSERT_EQ(got->size(), fresh->count) << seg->path();
      for (std::size_t i = 0; i < got->size(); i++) ASSERT_EQ(got->hashAt(i), fresh->hashAt(i)) << seg->path();
    }
  }
  EXPECT_GE(shardsSealed, 2);
}

}  // namespace
}  // namespace rovel::collections
