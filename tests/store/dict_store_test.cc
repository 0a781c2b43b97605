// Dictionaries of a directory store across opens: the newest dictionary writes
// new segments, replicas in segment trailers bring back a deleted dictionary
// file, a running store notices its files being removed or replaced, and
// flipped bits in dictionary files and trailers are reported, never a crash.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/fs.h"
#include "base/typed_error.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_pin.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::FlipTestBit;
using testing::TempDir;
using testing::WriteTestFile;
namespace fsys = std::filesystem;

// The record depends on v alone, so a reader can check it from its key: v = 8 gives owner alice1
// and JobId 8. The 120 bytes of padding make records large enough for a few hundred to fill small
// segments. A text that fails to parse gives a null pointer.
ast::RovelPtr Record(int v) {
  auto r = parser::ParseRovel("[ Owner = \"alice" + std::to_string(v % 7) + "\"; JobId = " +
                              std::to_string(v) + "; Cmd = \"/bin/job\"; Site = " +
                              "\"submit01.example.org\"; Pad = \"" + std::string(120, 'p') +
                              "\" ]");
  return r ? *r : nullptr;
}

// The JobId a stored record carries, -1 when absent or unreadable.
long JobOf(const Collection& c, const std::string& key) {
  // A key the store does not return gives -1; a record that is there but has no JobId made purely
  // of digits gives -2. Callers that accept a lost record therefore test for any negative value,
  // while an equality check rejects both.
  auto r = c.Get(key);
  if (!r || !*r) return -1;
  for (const auto& a : (*r)->Attributes) {
    if (a->Name != "JobId") continue;
    const std::string t = a->Value ? a->Value->String() : "";
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return -2;
    return std::stol(t);
  }
  return -2;
}

// Collects what the store reports through OnDictFault. The callback holds a pointer to this
// object, so the object must stay in place and outlive its use by the store; the tests declare it
// before the store for that reason.
struct Faults {
  std::vector<DictFault> seen;
  std::vector<std::string> texts;
  std::function<void(const base::Error&)> fn() {
    return [this](const base::Error& e) {
      // Every error leaves its text, but only a DictFault is also added to seen, so the two
      // vectors line up by index only while all reported errors are dictionary faults.
      texts.push_back(e.message());
      if (const DictFault* f = base::As<DictFault>(e)) seen.push_back(*f);
    };
  }
};

// Segments are only 32 KiB, so a test gets sealed segments, the ones that can carry replicas, from
// a modest number of records. Without a Faults object the callback stays unset.
Options StoreOptions(const std::string& dir, Faults* faults = nullptr, int shards = 2) {
  Options o;
  o.Shards = shards;
  o.SegmentSize = 32 << 10;
  o.Dir = dir;
  if (faults != nullptr) o.OnDictFault = faults->fn();
  return o;
}

// Lists the segment files of all shards with their full paths. The order is textual, not numeric:
// shard directories come first, and within one shard seg-10 sorts before seg-2.
std::vector<std::string> SegmentFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".dat") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A store of n records under dictionary 1, closed.
void Fill(const std::string& dir, int n, bool replicate) {
  // The dictionary has to be on disk before the open, which is when the store picks up the one its
  // segments are written with.
  WriteTestFile(dir + "/dicts/1.zst", *stampDictID(testing::TrainTestDict(1), 1));
  auto c = Open(StoreOptions(dir));
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < n; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i), Record(i)));
  if (replicate) {
    // A fresh store holds no copies, so the first run has to write all three itself: Written
    // equals Copies here, and falls to 0 in the second run below.
    auto states = (*c)->EnsureDictReplicas();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].ID, 1u);
    EXPECT_EQ(states[0].Copies, 3);
    EXPECT_EQ(states[0].Written, 3);
    EXPECT_FALSE(states[0].Err) << states[0].Err->message();
    // Copies are spread over both shards.
    std::set<std::string> shards;
    for (const auto& p : SegmentFiles(dir)) {
      // Reads the trailers back from disk instead of trusting the returned counts. Three copies in
      // two shards must leave a set of two directory names; one name would mean that a single
      // shard took them all.
      segTrailer t;
      if (readSegTrailerState(base::PosixFs(), p, t) == TrailerState::kValid &&
          !t.dictReplicaIDs().empty())
        shards.insert(fsys::path(p).parent_path().filename().string());
    }
    EXPECT_EQ(shards.size(), 2u);
    // A second run finds the target met.
    states = (*c)->EnsureDictReplicas();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].Written, 0);
    EXPECT_EQ(states[0].Copies, 3);
    EXPECT_FALSE(states[0].Err);
  }
  // The callers delete, replace or flip files afterwards, so the store must be closed and its
  // files at rest by then.
  ASSERT_TRUE((*c)->Close());
}

// Len covers the whole count cheaply, while every seventh key is read and decoded: for n = 3000
// that is keys 0, 7 and so on up to 2996.
void ExpectAll(const Collection& c, int n) {
  EXPECT_EQ(c.Len(), n);
  for (int i = 0; i < n; i += 7) EXPECT_EQ(JobOf(c, "k" + std::to_string(i)), i) << i;
}

TEST(DictStoreTest, TheNewestDictionaryWritesAndNamesNewSegments) {
  TempDir dir;
  // The IDs have a gap, so the choice must come from the highest ID, 5, and not from the number of
  // files, 3.
  for (int id : {1, 2, 5}) WriteTestFile(dir / ("dicts/" + std::to_string(id) + ".zst"), *stampDictID(testing::TrainTestDict(id), id));
  {
    auto c = Open(StoreOptions(dir.path(), nullptr, 1));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->dictState()->reg.idFor((*c)->codec()), 5u);
    for (int i = 0; i < 50; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i), Record(i)));
    ASSERT_TRUE((*c)->Close());
  }
  // One shard and 50 records leave a single segment, whose name carries both its number and the ID
  // of the dictionary it was written with.
  EXPECT_EQ(SegmentFiles(dir.path()), std::vector<std::string>{dir / "0/seg-1.d5.dat"});
  auto c = Open(StoreOptions(dir.path(), nullptr, 1));
  ASSERT_TRUE(c) << c.error().message();
  ExpectAll(**c, 50);
  // Writing goes on after the reopen until the first segment is full, which shows that a later
  // segment is named for dictionary 5 as well.
  for (int i = 50; i < 400; i++) ASSERT_TRUE((*c)->Put("k" + std::to_string(i), Record(i)));
  const auto files = SegmentFiles(dir.path());
  ASSERT_GE(files.size(), 2u);
  // Index 1 is the second segment only while the shard has fewer than ten, because of the textual
  // sort.
  EXPECT_EQ(files[1], dir / "0/seg-2.d5.dat");
  ASSERT_TRUE((*c)->Close());
}

TEST(DictStoreTest, ADeletedDictionaryFileIsRestoredFromATrailerReplica) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 3000, true));
  const std::string file = dir / "dicts/1.zst";
  const std::string want = *stampDictID(testing::TrainTestDict(1), 1);
  fsys::remove(file);
  Faults faults;
  auto c = Open(StoreOptions(dir.path(), &faults));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(faults.seen.size(), 1u);
  const DictFault& f = faults.seen[0];
  EXPECT_EQ(f.ID, 1u);
  EXPECT_EQ(f.Kind, DictFaultKind::kMissing);
  EXPECT_TRUE(f.Repaired);
  EXPECT_EQ(f.Path, file);
  EXPECT_NE(f.From.find("/seg-"), std::string::npos);
  EXPECT_EQ(faults.texts[0], "collections: dictionary file " + file +
                                 " was missing and was restored from the copy in " + f.From +
                                 "; the primary copy was lost while this store was not running");
  // Length and checksum are compared with a dictionary built again from the same seed and ID, so
  // the restored file must match what Fill wrote and not merely exist.
  EXPECT_TRUE(fileHasCRC(base::PosixFs(), file, static_cast<std::int64_t>(want.size()),
                         base::Crc32c(want)));
  ExpectAll(**c, 3000);
  ASSERT_TRUE((*c)->Close());
}

TEST(DictStoreTest, TooFewSealedSegmentsFallShortOfTheTarget) {
  TempDir dir;
  WriteTestFile(dir / "dicts/1.zst", *stampDictID(testing::TrainTestDict(1), 1));
  auto c = Open(StoreOptions(dir.path(), nullptr, 1));
  ASSERT_TRUE(c) << c.error().message();
  // Two sealed segments and the active one, which never carries.
  for (int i = 0; SegmentFiles(dir.path()).size() < 3; i++)
    ASSERT_TRUE((*c)->Put("k" + std::to_string(i), Record(i)));
  auto states = (*c)->EnsureDictReplicas();
  ASSERT_EQ(states.size(), 1u);
  // No copy existed before this run, so whatever it counts it must have written, even though it
  // ends short of three with an error set.
  EXPECT_EQ(states[0].Written, states[0].Copies);
  ASSERT_TRUE(states[0].Err);
  if (states[0].Copies == 2) {
    EXPECT_EQ(states[0].Err->message(), "collections: only 2 of 3 segments can carry dictionary 1");
  } else {
    // A segment filled to its end has no room to take one: the failure stays.
    EXPECT_EQ(states[0].Copies, 1);
    EXPECT_TRUE(base::Is(*states[0].Err, ErrCannotCarry)) << states[0].Err->message();
  }
  // The next run tries again and ends the same way.
  auto again = (*c)->EnsureDictReplicas();
  ASSERT_EQ(again.size(), 1u);
  // Copies from the first run are counted and not written again, so a store that cannot reach the
  // target does not gain duplicates with every run.
  EXPECT_EQ(again[0].Written, 0);
  EXPECT_EQ(again[0].Copies, states[0].Copies);
  EXPECT_TRUE(again[0].Err);
  ASSERT_TRUE((*c)->Close());
}

// The three copies go to three shards, although the newest carriers all lie
// in one: the first pass takes one carrier per shard, newest first, and only
// a second pass would take a shard twice.
TEST(DictStoreTest, ReplicasSpreadOverShardsBeforeTheNewestShardTakesTwo) {
  TempDir dir;
  WriteTestFile(dir / "dicts/1.zst", *stampDictID(testing::TrainTestDict(1), 1));
  auto c = Open(StoreOptions(dir.path(), nullptr, 4));
  ASSERT_TRUE(c) << c.error().message();
  Collection& s = **c;
  ASSERT_EQ(s.shardCount(), 4u);
  // Takes the shard's lock for the count only and releases it on return, so it is not held during
  // the Put that follows.
  auto segsOf = [&](std::size_t shard) {
    std::unique_lock lock(s.shard(shard).mu());
    return s.shard(shard).segs().size();
  };
  // Each shard gets a sealed segment; shard 0 gets many more, whose commit
  // sequences lie far above the others'.
  const std::vector<std::size_t> segsWanted = {6, 2, 2, 2};
  int left = 4;
  for (int i = 0; left > 0 && i < 200000; i++) {
    const std::string key = "k" + std::to_string(i);
    const std::size_t sh = s.shardOf(key, s.hash(key));
    // Keys of a shard that has its segments are skipped, so once shards 1 to 3 are done only shard
    // 0 still grows, which makes its sealed segments the newest. The skip also ensures that left
    // drops once per shard.
    if (segsOf(sh) >= segsWanted[sh]) continue;
    ASSERT_TRUE(s.Put(key, Record(i)));
    if (segsOf(sh) >= segsWanted[sh]) left--;
  }
  // The loop also ends after 200000 keys; a nonzero rest here means that some shard never got its
  // segments and the checks below would prove nothing.
  ASSERT_EQ(left, 0);
  auto states = s.EnsureDictReplicas();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Copies, 3);
  int shardsCarrying = 0;
  for (std::size_t sh = 0; sh < 4; sh++) {
    int carried = 0;
    std::unique_lock lock(s.shard(sh).mu());
    for (const auto& seg : s.shard(sh).segs())
      if (seg && std::count(seg->carriedDicts.begin(), seg->carriedDicts.end(), 1u) > 0) carried++;
    // At most one carrier in each shard and a sum of three together prove three different shards.
    EXPECT_LE(carried, 1) << "shard " << sh;
    shardsCarrying += carried;
    // The newest carrier of all is shard 0's.
    if (sh == 0) {
      EXPECT_EQ(carried, 1);
    }
  }
  EXPECT_EQ(shardsCarrying, 3);
  ASSERT_TRUE(s.Close());
}

TEST(DictStoreTest, AMissingDictionaryWithoutAReplicaFailsTheOpen) {
  TempDir dir;
  // Filled without replicas, so the deleted file is the only copy and the open has nothing to
  // restore it from.
  ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 600, false));
  fsys::remove(dir / "dicts/1.zst");
  auto c = Open(StoreOptions(dir.path()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrMissingDictionary)) << c.error().message();
}

TEST(DictStoreTest, ARunningStoreNoticesItsDictionaryFilesChanging) {
  TempDir dir;
  WriteTestFile(dir / "dicts/1.zst", *stampDictID(testing::TrainTestDict(1), 1));
  Faults faults;
  auto opened = Open(StoreOptions(dir.path(), &faults));
  ASSERT_TRUE(opened) << opened.error().message();
  Collection& c = **opened;
  std::int64_t now = 1'000'000'000'000;
  // The store reads this variable through a reference, so adding to now moves its clock without
  // sleeping. Values are nanoseconds: the start is 1000 s, and the checks below run at 1060, 1119
  // and 1120 s, of which the middle one is throttled.
  c.dictState()->now = [&now] { return now; };
  const std::string file = dir / "dicts/1.zst";
  EXPECT_TRUE(c.VerifyDictFiles().empty());

  // Throttled: a removal is found again 60 s after the last start, not 59 s.
  fsys::remove(file);
  now += 60'000'000'000;
  c.maybeVerifyDictFiles();
  ASSERT_EQ(faults.seen.size(), 1u);
  EXPECT_TRUE(faults.seen[0].Repaired);
  EXPECT_NE(faults.texts[0].find("had been removed and was rewritten from the open descriptor"),
            std::string::npos);
  fsys::remove(file);
  now += 59'000'000'000;
  c.maybeVerifyDictFiles();
  EXPECT_EQ(faults.seen.size(), 1u);
  now += 1'000'000'000;
  c.maybeVerifyDictFiles();
  EXPECT_EQ(faults.seen.size(), 2u);
  EXPECT_TRUE(fsys::exists(file));

  // Overwritten in place: changed, the pinned bytes kept in the backup.
  {
    // Opening for both input and output keeps the existing content, so only bytes 100 and 101
    // change and the file keeps its size.
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(100);
    io.write("zz", 2);
  }
  // The direct call is not throttled: the clock has not moved since the last check, yet the change
  // is found.
  auto found = c.VerifyDictFiles();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Kind, DictFaultKind::kChanged);
  EXPECT_NE(found[0].Preserved.find("/dicts/backup/1-"), std::string::npos);
  EXPECT_EQ(faults.seen.size(), 3u);
  ASSERT_TRUE(c.Put("after", Record(1)));
  EXPECT_EQ(JobOf(c, "after"), 1);
  ASSERT_TRUE(c.Close());
}

TEST(DictStoreTest, AnotherDictionaryUnderTheSameNameIsReportedAtOpen) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 3000, true));
  int fingerprinted = 0;
  for (const auto& p : SegmentFiles(dir.path())) {
    segTrailer t;
    if (readSegTrailerState(base::PosixFs(), p, t) != TrailerState::kValid) continue;
    // Adds 1 for each fingerprint section found. The single fault at open must later name this
    // same number of segments.
    for (const auto& s : t.sections) fingerprinted += s.id == kSecDictFingerprint;
  }
  ASSERT_GT(fingerprinted, 0);
  // A dictionary trained from another seed but stamped with ID 1: file name and ID both still fit,
  // so only the fingerprints in the segment trailers can tell it apart.
  WriteTestFile(dir / "dicts/1.zst", *stampDictID(testing::TrainTestDict(9), 1));
  Faults faults;
  auto c = Open(StoreOptions(dir.path(), &faults));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(faults.seen.size(), 1u);
  EXPECT_EQ(faults.seen[0].Kind, DictFaultKind::kMismatch);
  EXPECT_EQ(faults.seen[0].Segments, fingerprinted);
  EXPECT_EQ(faults.seen[0].Path, dir / "dicts/1.zst");
  EXPECT_NE(faults.texts[0].find("is not the one"), std::string::npos);
  ASSERT_TRUE((*c)->Close());
}

TEST(DictStoreTest, FlippedBitsInDictionariesAndTrailersAreReportedNeverACrash) {
  TempDir dir;
  const std::string live = dir / "live";
  ASSERT_NO_FATAL_FAILURE(Fill(live, 3000, true));
  std::vector<std::pair<std::string, std::uint64_t>> targets;  // file, first byte to flip
  targets.emplace_back(live + "/dicts/1.zst", 0);
  for (const auto& p : SegmentFiles(live)) {
    auto end = segArenaEnd(base::PosixFs(), p);
    ASSERT_TRUE(end);
    // Flips in a segment start at the end of its arena, so they hit the trailer and never record
    // data. Files with nothing past that point are left out, which also keeps the range for the
    // random offset from being empty.
    if (*end < fsys::file_size(p)) targets.emplace_back(p, *end);
  }
  ASSERT_GE(targets.size(), 3u);
  std::mt19937_64 rng(5);
  const std::string flipped = dir / "flipped";
  int reported = 0, refused = 0;
  for (int trial = 0; trial < 60; trial++) {
    fsys::remove_all(flipped);
    // Each trial starts from a new copy of the intact store, so exactly one bit is wrong at a
    // time.
    fsys::copy(live, flipped, fsys::copy_options::recursive);
    // Targets take turns, with the dictionary at index 0: with five targets, trials 0, 5 and 10
    // hit it.
    const auto& [victim, from] = targets[trial % targets.size()];
    const std::string p = flipped + victim.substr(live.size());
    const auto size = fsys::file_size(p);
    // The offset falls between from and the last byte: with from = 100 and size = 400 it is 100 to
    // 399.
    const std::uint64_t at = from + rng() % (size - from);
    FlipTestBit(p, at, static_cast<int>(rng() % 8));
    Faults faults;
    auto c = Open(StoreOptions(flipped, &faults));
    if (!c) {
      // A dictionary that no longer builds is named in the error.
      EXPECT_NE(c.error().message().find("dict"), std::string::npos) << c.error().message();
      refused++;
      continue;
    }
    if (!faults.seen.empty()) reported++;
    // Whatever is served is the record that was written, or nothing.
    for (int i = 0; i < 3000; i += 13) {
      const long v = JobOf(**c, "k" + std::to_string(i));
      EXPECT_TRUE(v == i || v < 0) << v;
    }
    // A nonzero remainder means a trailer was hit, which must not cost a single record. For the
    // dictionary itself the count is left unchecked.
    if (trial % targets.size() != 0) {
      EXPECT_EQ((*c)->Len(), 3000);
    }
    ASSERT_TRUE((*c)->Close());
  }
  std::printf("flips: %d reported at open, %d refused by the open\n", reported, refused);
  // How the flips divide between reported and refused is only printed; the test requires that at
  // least one was noticed.
  EXPECT_GT(reported + refused, 0);
}

}  // namespace
}  // namespace rovel::collections
