// Reads of a persistent store's sealed segments skip a frame's checksum once a
// walk has checked the whole segment. Whatever those marks say, every reader
// must serve exactly what a check of each frame's own bytes allows: these
// tests damage frames of loaded segments, before and after a first walk, and
// compare every reader with a reference that checks each frame itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;

// One visible frame as a reader should see it: its key and whether its bytes
// may be served (sound: no damage, checksum matches).
struct seenFrame {
  std::string key;
  bool sound = false;
  bool operator==(const seenFrame&) const = default;
};

// The visible frames of one shard in walk order, each judged on its own bytes.
std::vector<seenFrame> Reference(const Collection& c, std::size_t shard) {
  std::vector<seenFrame> out;
  auto snap = c.shard(shard).snapshot();
  (void)forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow& w, std::uint32_t off) {
    auto key = recKey(w.data, off);
    if (!key || (!key->empty() && (*key)[0] == '\0')) return true;
    const bool sound = !w.seg->inDamage(off) && recVerifyCRC(w.data, off);
    out.push_back({std::string(*key), sound});
    return true;
  });
  return out;
}

// The same frames through the store's record reader.
std::vector<seenFrame> ThroughReader(const Collection& c, std::size_t shard) {
  std::vector<seenFrame> out;
  std::string scratch;
  auto snap = c.shard(shard).snapshot();
  (void)forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow& w, std::uint32_t off) {
    auto key = recKey(w.data, off);
    if (!key || (!key->empty() && (*key)[0] == '\0')) return true;
    auto b = c.wireAt(snap.seq, scratch, false, w, off);
    // A refusal names the checksum or the damage, as before any mark.
    if (!b) {
      EXPECT_TRUE(Is(b.error(), ErrRecordChecksum) || Is(b.error(), ErrRecordDamaged))
          << b.error().message();
    }
    out.push_back({std::string(*key), b.has_value()});
    return true;
  });
  return out;
}

// The keys a whole scan of the shard serves, in its order.
std::vector<std::string> Scanned(const Collection& c, std::size_t shard) {
  std::vector<std::string> out;
  EXPECT_TRUE(scanShard(c, shard, [&](std::string_view k, std::string_view) {
    out.emplace(out.end(), k);
    return true;
  }, ScanPlan{}));
  return out;
}

std::vector<std::string> SoundKeys(const std::vector<seenFrame>& ref) {
  std::vector<std::string> out;
  for (const seenFrame& f : ref) {
    if (f.sound) out.push_back(f.key);
  }
  return out;
}

// Sealed segments, or every segment a walk marks: all of them, however
// little of the arena is filled.
std::size_t Segments(const Collection& c, bool sealedOnly) {
  std::size_t n = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    auto snap = c.shard(s).snapshot();
    for (const SegWindow& w : snap.windows) n += sealedOnly ? (w.active ? 0 : 1) : 1;
  }
  return n;
}

// Of the segments a snapshot sees: how many carry checksum marks, how many
// of those cover the whole window, and how many arena bytes they cover.
struct markCounts {
  std::size_t marked = 0;
  std::size_t covering = 0;
  std::uint64_t bytes = 0;
};
markCounts Marks(const Collection& c) {
  markCounts n;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    auto snap = c.shard(s).snapshot();
    for (const SegWindow& w : snap.windows) {
      const CrcMarks* m = w.seg->crcMarks.load();
      if (m == nullptr) continue;
      n.marked++;
      n.covering += m->end.load() >= w.used ? 1 : 0;
      n.bytes += m->end.load();
      // The marks grow with the filled bytes: a large arena filled a
      // little has a map of far less than the whole of it.
      if (w.seg->capacity() >= (1u << 20) && w.used < w.seg->capacity() / 8) {
        EXPECT_LT(m->words * 512, w.seg->capacity() / 2);
      }
    }
  }
  return n;
}
std::size_t MarkedSegments(const Collection& c) { return Marks(c).marked; }

// Flips one byte inside the body of `count` visible frames drawn at random,
// sealed and active segments alike, through the segment's shared mapping;
// only frames no walk has checked yet, as a frame's bytes never change once
// written.
std::set<std::string> Damage(Collection& c, std::mt19937& rng, int count) {
  std::vector<std::pair<const SegWindow*, std::uint32_t>> frames;
  std::vector<Shard::Snapshot> snaps;
  for (std::size_t s = 0; s < c.shardCount(); s++) snaps.push_back(c.shard(s).snapshot());
  for (const auto& snap : snaps) {
    (void)forEachVisibleRef(snap.seq, snap.windows, [&](const SegWindow& w, std::uint32_t off) {
      auto key = recKey(w.data, off);
      const CrcMarks* m = w.seg->crcMarks.load();
      const bool checked = m != nullptr && off < m->end.load();
      if (key && !key->empty() && (*key)[0] != '\0' && !checked) frames.emplace_back(&w, off);
      return true;
    });
  }
  std::set<std::string> hit;
  for (int i = 0; i < count && !frames.empty(); i++) {
    auto [w, off] = frames[rng() % frames.size()];
    const RecBody b = recBody(w->data, off, w->segCodec);
    if (b.body.empty()) continue;
    char* p = w->seg->data() + (b.body.data() - w->data.data()) + rng() % b.body.size();
    *p = static_cast<char>(*p ^ (1 + rng() % 255));
    hit.emplace(*recKey(w->data, off));
  }
  return hit;
}

struct verifyCase {
  const char* name;
  bool reverse;
  std::int64_t parallelism;
  std::int64_t segmentSize;
  std::size_t minSealed;  // sealed segments the load leaves at least
  int grow;               // records written between the two damage steps
};

TEST(VerifiedReadsTest, MarkedAndUnmarkedReadsServeTheSameFrames) {
  const verifyCase cases[] = {
      {"forward serial", false, 1, 16 * 1024, 5, 60},
      {"reverse serial", true, 1, 16 * 1024, 5, 60},
      {"forward parallel", false, 4, 16 * 1024, 5, 60},
      // Arenas the load fills to a few percent: only active segments, each
      // marked by the first walk as the sealed ones are; the last grows past
      // the bytes its first map covers, which is then replaced.
      {"small active segments", false, 1, 4 << 20, 0, 60},
      {"small active segments reverse", true, 1, 4 << 20, 0, 60},
      {"small active segments grown past their map", false, 4, 4 << 20, 0, 3000},
  };
  for (const verifyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    Options o;
    o.Dir = dir / "s";
    o.Shards = 2;
    o.SegmentSize = tc.segmentSize;
    o.ReverseScan = tc.reverse;
    o.QueryParallelism = tc.parallelism;
    o.WatchHistory = 64;
    std::mt19937 rng(11);
    {
      auto made = Open(o, base::PosixFs());
      ASSERT_TRUE(made) << made.error().message();
      Collection& c = **made;
      for (int i = 0; i < 600; i++) {
        ASSERT_TRUE(c.Put("k" + std::to_string(i % 450),
                          ParseAd("[ N = " + std::to_string(i) + "; Pad = \"" +
                                  std::string(40 + rng() % 400, 'a' + i % 26) + "\" ]")));
      }
      for (int i = 0; i < 450; i += 13) ASSERT_TRUE(c.Delete("k" + std::to_string(i)));
      ASSERT_TRUE(c.Close());
    }
    // Each round opens the store afresh, so its segments start unmarked:
    // round 0 damages frames before any walk, round 1 damages more after
    // round 0's walks marked the segments of the earlier load. Within a
    // round, records written after the first walks grow the marked active
    // segments, and some of those new frames are damaged too.
    int next = 600;
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      auto made = Open(o, base::PosixFs());
      ASSERT_TRUE(made) << made.error().message();
      Collection& c = **made;
      ASSERT_TRUE(c.VerifyingReads());
      ASSERT_GE(Segments(c, true), tc.minSealed);
      ASSERT_EQ(MarkedSegments(c), 0u);
      for (int grown = 0; grown < 2; grown++) {
        SCOPED_TRACE(grown);
        if (grown == 1) {
          for (int i = 0; i < tc.grow; i++, next++) {
            ASSERT_TRUE(c.Put("k" + std::to_string(next % 500),
                              ParseAd("[ N = " + std::to_string(next) + "; Pad = \"" +
                                      std::string(40 + rng() % 200, 'q') + "\" ]")));
          }
        }
        const std::set<std::string> hit = Damage(c, rng, 6);
        ASSERT_FALSE(hit.empty());
        std::vector<std::vector<seenFrame>> ref;
        std::size_t unsound = 0;
        for (std::size_t s = 0; s < c.shardCount(); s++) {
          ref.push_back(Reference(c, s));
          for (const seenFrame& f : ref.back()) unsound += f.sound ? 0 : 1;
        }
        EXPECT_GT(unsound, 0u);
        auto pointReads = [&] {
          for (std::size_t s = 0; s < c.shardCount(); s++) {
            for (const seenFrame& f : ref[s]) {
              EXPECT_EQ(c.Get(f.key).has_value(), f.sound) << f.key;
            }
          }
        };
        // Point reads check each frame and mark nothing.
        const markCounts before = Marks(c);
        pointReads();
        EXPECT_EQ(Marks(c).marked, before.marked);
        EXPECT_EQ(Marks(c).bytes, before.bytes);
        for (int pass = 0; pass < 3; pass++) {
          SCOPED_TRACE(pass);
          // The replay of the whole table (a first key proof's read) serves
          // the sound frames alike: on the first pass before any walk marked
          // the segments, after it over the marks the scans left.
          std::vector<std::vector<std::string>> parts(2);
          ASSERT_TRUE(c.ReplayCurrent(nullptr, false, parts.size(), [&](std::size_t part, const WatchEvent& e) {
            if (part < parts.size()) parts[part].push_back(e.Key);
            return true;
          }));
          std::vector<std::string> replayed, sound;
          for (auto& p : parts) replayed.insert(replayed.end(), p.begin(), p.end());
          for (const auto& r : ref)
            for (auto& k : SoundKeys(r)) sound.push_back(k);
          std::sort(replayed.begin(), replayed.end());
          std::sort(sound.begin(), sound.end());
          EXPECT_EQ(replayed, sound);
          resetReadFailuresForTest();
          for (std::size_t s = 0; s < c.shardCount(); s++) {
            EXPECT_EQ(ThroughReader(c, s), ref[s]);
            std::vector<std::string> want = SoundKeys(ref[s]);
            std::vector<std::string> got = Scanned(c, s);
            if (tc.reverse) std::reverse(want.begin(), want.end());
            if (tc.parallelism > 1) {
              std::sort(want.begin(), want.end());
              std::sort(got.begin(), got.end());
            }
            EXPECT_EQ(got, want);
          }
          // Every refused frame is counted by the scan as before, once per pass.
          EXPECT_EQ(UnreadableRecordReasons()["record-crc"], unsound);
          pointReads();
          // The first scan marked every segment it walked, the active
          // ones too, and extended the marks of those grown since.
          EXPECT_EQ(Marks(c).marked, Segments(c, false));
          EXPECT_EQ(Marks(c).covering, Segments(c, false));
        }
      }
      ASSERT_TRUE(c.Close());
    }
  }
}

}  // namespace
}  // namespace rovel::collections
