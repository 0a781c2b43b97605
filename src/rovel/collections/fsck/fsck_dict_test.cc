// The dictionary checks of the offline checker against real store files and
// damaged copies of them: the file check, mislabelled files, the probe and the
// recorded fingerprint, trailer damage and replica counts, and where a missing
// dictionary can still be found. Every check leaves the files as they were.
#include "rovel/collections/fsck/fsck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/store/dict_replica.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/seg_trailer.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_store_files.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

using testing::FlipTestBit;
using testing::SegmentTestFiles;
using testing::TempDir;
using testing::TrainTestDict;
using testing::WriteTestFile;
namespace fsys = std::filesystem;

base::Fs& Fs() { return base::PosixFs(); }

// The seed picks the dictionary's content and id the number stamped into it. The tests rely on one
// seed giving the same bytes each time, and on Stamped(2, 1) and Stamped(1, 1) sharing an id while
// their bytes differ.
std::string Stamped(int seed, std::uint32_t id) { return *stampDictID(TrainTestDict(seed), id); }

// Binary mode matters: the callers compare bytes and compute offsets from the end of the result.
std::string ReadAllBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file under dir with its bytes, to prove the checks wrote nothing.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Keyed by path and limited to regular files, so a changed, added or removed file makes two maps
  // differ, while an empty directory does not show.
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = ReadAllBytes(e.path().string());
  return out;
}

// A closed two-shard store of n records under dictionary 1.
void Fill(const std::string& dir, int n, bool replicate) {
  // The dictionary has to be on disk before Open, so that the store compresses under id 1 from its
  // first record. A fatal assertion below returns from Fill only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  WriteTestFile(dir + "/dicts/1.zst", Stamped(1, 1));
  Options o;
  o.Shards = 2;
  // Small segments make 3000 records fill several files per store; the survey test needs three
  // that carry a replica.
  o.SegmentSize = 32 << 10;
  o.Dir = dir;
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < n; i++) {
    auto r = parser::ParseRovel("[ Owner = \"alice" + std::to_string(i % 7) + "\"; JobId = " +
                                std::to_string(i) + "; Site = \"submit01.example.org\"; Pad = \"" +
                                std::string(120, 'p') + "\" ]");
    ASSERT_TRUE(r);
    ASSERT_TRUE((*c)->Put("k" + std::to_string(i), *r));
  }
  // Replicas are requested while the store is still open. Without this step the segments hold no
  // copy of the dictionary, which the cases with replicate false depend on.
  if (replicate) (void)(*c)->EnsureDictReplicas();
  ASSERT_TRUE((*c)->Close());
}

// The segments whose verified trailer records a fingerprint.
std::vector<std::string> Fingerprinted(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& p : SegmentTestFiles(dir)) {
    segTrailer t;
    // Segments with an absent or damaged trailer are skipped, because their section list cannot be
    // relied on.
    if (readSegTrailerState(Fs(), p, t) != TrailerState::kValid) continue;
    for (const auto& s : t.sections)
      if (s.id == kSecDictFingerprint) out.push_back(p);
  }
  return out;
}

TEST(FsckDictTest, FileCheckGivesEachReason) {
  TempDir dir;
  const std::string d = dir / "dicts";
  WriteTestFile(d + "/1.zst", Stamped(1, 1));
  WriteTestFile(d + "/2.zst.old", Stamped(2, 2));   // text after ".zst" is not looked at
  // Written before 3 and 4 although its id is higher, so the order of the damaged list below comes
  // from sorting by id.
  WriteTestFile(d + "/5.zst", "");
  WriteTestFile(d + "/3.zst", "abc");
  // The first four bytes get past the magic check that stops "abc"; with the 40 filler bytes they
  // make the 44 bytes named in the expected text.
  WriteTestFile(d + "/4.zst", std::string("\x37\xA4\x30\xEC", 4) + std::string(40, '\x01'));
  WriteTestFile(d + "/6-0000abcd.zst", Stamped(6, 6));  // a backup's name
  WriteTestFile(d + "/notes.txt", "x");
  fsys::create_directories(d + "/attic");
  // A directory with a dictionary's name: the name matches, but reading it as a file fails, which
  // gives the "unreadable" entry for 9.
  fsys::create_directories(d + "/9.zst");

  auto r = fsckDicts(Fs(), d);
  ASSERT_TRUE(r) << r.error().message();
  // Ids come from the leading "<decimal>.zst" alone, so "2.zst.old" counts as 2, while
  // "6-0000abcd.zst", "notes.txt" and "attic" give neither a present id nor a finding.
  EXPECT_EQ(r->present, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(r->damaged.size(), 4u);
  const std::vector<std::pair<std::uint32_t, std::string>> want = {
      {3, "not a zstd dictionary (3 bytes, wrong magic)"},
      // No check file beside it: its header is checked as the open checks it.
      {4, "fails its integrity check: no check file records it, and its 44 byte(s) do not hold whole entropy "
          "tables (zstd refuses it as a dictionary)"},
      {5, "empty file"},
      {9, "unreadable: "},
  };
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(r->damaged[i].ID, want[i].first);
    EXPECT_EQ(r->damaged[i].Path, d + "/" + std::to_string(want[i].first) + ".zst");
    // The text after "unreadable: " is the file system's own cause, so only the prefix is
    // compared; rfind from position 0 is a starts-with test.
    if (want[i].first == 9) {
      EXPECT_EQ(r->damaged[i].Why.rfind(want[i].second, 0), 0u) << r->damaged[i].Why;
    } else {
      EXPECT_EQ(r->damaged[i].Why, want[i].second);
    }
  }
  // Called directly because a directory listing would not contain an absent file; the failure
  // still comes back as a reason text.
  EXPECT_EQ(fsckDictFile(Fs(), d + "/absent.zst").rfind("unreadable: ", 0), 0u);
}

TEST(FsckDictTest, DirectoryThatCannotBeListedFailsOnlyWhenItExists) {
  TempDir dir;
  auto none = fsckDicts(Fs(), dir / "dicts");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->present.empty());
  EXPECT_TRUE(none->damaged.empty());
  // A regular file now stands where the directory should be: the path exists but cannot be listed,
  // which has to be an error and not an empty result.
  WriteTestFile(dir / "dicts", "not a directory");
  auto bad = fsckDicts(Fs(), dir / "dicts");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("fsck: reading " + (dir / "dicts") + ": ", 0), 0u)
      << bad.error().message();
  // This call has no way to report an error, so the same path gives an empty list here.
  EXPECT_TRUE(readDictFileFacts(Fs(), dir / "dicts").empty());
}

TEST(FsckDictTest, FilesFiledUnderAnotherNumberAreMislabelled) {
  TempDir dir;
  const std::string d = dir / "dicts";
  WriteTestFile(d + "/7.zst", Stamped(7, 9));          // names 9, loads
  WriteTestFile(d + "/1.zst", Stamped(1, 1));          // names itself
  WriteTestFile(d + "/2.zst", TrainTestDict(2));       // unstamped: names no store id
  std::string broken = Stamped(3, 8);
  // Forty bytes keep the header with its store id 8 but cut off the rest, so the file is named yet
  // not usable.
  broken.resize(40);
  WriteTestFile(d + "/3.zst", broken);                 // names 8 but does not load
  WriteTestFile(d + "/10-x.zst", Stamped(4, 4));

  auto facts = readDictFileFacts(Fs(), d);
  // "10-x.zst" is not of the "<decimal>.zst" form, hence four facts. The fatal check also keeps
  // the loop below inside the four entries of want.
  ASSERT_EQ(facts.size(), 4u);
  const struct {
    std::uint32_t filedAs, names;
    bool named, usable;
  } want[] = {{1, 1, true, true}, {2, 0, false, false}, {3, 8, true, false}, {7, 9, true, true}};
  for (std::size_t i = 0; i < facts.size(); i++) {
    EXPECT_EQ(facts[i].path, d + "/" + std::to_string(want[i].filedAs) + ".zst");
    EXPECT_EQ(facts[i].filedAs, want[i].filedAs) << i;
    EXPECT_EQ(facts[i].names, want[i].names) << i;
    EXPECT_EQ(facts[i].named, want[i].named) << i;
    EXPECT_EQ(facts[i].usable, want[i].usable) << i;
  }
  // A label finding needs a usable file whose header id differs from its name. Of the four, 1
  // agrees, 2 names no id, and 3 names 8 but does not load, which leaves 7.
  EXPECT_EQ(fsckDictLabels(Fs(), d), (std::vector<FsckDictLabel>{{d + "/7.zst", 7, 9}}));
  // It still passes the file check and stays present under 7.
  auto r = fsckDicts(Fs(), d);
  ASSERT_TRUE(r);
  // The unstamped file 2 passes too: the file check does not ask for a store id. The cut file 3
  // drops out.
  EXPECT_EQ(r->present, (std::vector<std::uint32_t>{1, 2, 7}));
}

TEST(FsckDictTest, VerdictTexts) {
  const struct {
    bool recorded, matches;
    std::int64_t probed, failures;
    std::string text;
  } cases[] = {
      {true, false, 4, 2,
       "the dictionary in dicts/6.zst is not the one these records were written with (the "
       "fingerprint differs and 2 of 4 sample records will not decode)"},
      {true, false, 3, 0,
       "the records decode but the recorded fingerprint of dictionary 6 does not match the file; "
       "the FINGERPRINT is the untrustworthy one here, not the dictionary"},
      {true, false, 0, 0,
       "the recorded fingerprint of dictionary 6 does not match the file, and no record could be "
       "sampled to settle it"},
      {true, true, 4, 1,
       "dictionary 6 is the one recorded, so the RECORDS are damaged, not the dictionary (1 of 4 "
       "sample records will not decode)"},
      {false, false, 4, 4,
       "4 of 4 sample records will not decode with dictionary 6, and this segment records no "
       "fingerprint to settle which of the two is wrong"},
      {true, true, 4, 0, ""},
      {false, false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    // The initialisers follow the field order of FsckDictCheck: path, id, recorded, matches,
    // probed, failures.
    FsckDictCheck k{"/t/0/seg-1.d6.dat", 6, c.recorded, c.matches, c.probed, c.failures};
    EXPECT_EQ(k.Verdict(), c.text) << c.text;
    // Being reported and having a verdict text must go together. With no failures, {true, false,
    // 0, 0} is reported for its fingerprint, but {false, false, 0, 0} is not, since Matches means
    // nothing when no fingerprint was recorded.
    EXPECT_EQ(dictCheckReported(k), !c.text.empty()) << c.text;
  }
}

TEST(FsckDictTest, ProbeDecodesAtMostFourSamples) {
  TempDir dir;
  WriteTestFile(dir / "dicts/1.zst", Stamped(1, 1));
  WriteTestFile(dir / "dicts/2.zst", Stamped(2, 2));
  auto kits = newDictProbeKits(Fs(), dir / "dicts", {1, 2, 3});
  ASSERT_EQ(kits.size(), 2u);  // 3 has no file: no kit
  const dictProbeKit& k1 = kits.at(1);
  const std::string want = Stamped(1, 1);
  EXPECT_EQ(k1.length, want.size());
  const std::string body = "[ Owner = \"alice3\"; JobId = 12; Cmd = \"/bin/job1\" ]";
  std::string good, other;
  k1.codec->Compress(good, body);
  // The same text compressed with dictionary 2, so it is a sound frame that the kit of dictionary
  // 1 must fail to decode.
  kits.at(2).codec->Compress(other, body);
  // A plain zstd frame decodes with any dictionary loaded.
  std::string plain;
  (*NewZSTDCodec(""))->Compress(plain, body);
  // Three bytes short, so the frame starts well and ends early; a decode that stops at the end of
  // its input without checking completeness would miss it.
  const std::string torn = good.substr(0, good.size() - 3);

  // Each pair is {probed, failures}. In the second case only good decodes, and the empty body
  // counts as a failure, giving 3 of 4. Six foreign samples give {4, 4}, because the probe stops
  // after kFsckProbeSamples.
  const struct {
    std::vector<std::string_view> samples;
    dictProbeResult want;
  } cases[] = {
      {{good, good, plain}, {3, 0}},
      {{good, other, "garbage bytes", ""}, {4, 3}},
      {{good, torn}, {2, 1}},
      {{other, other, other, other, other, other}, {4, 4}},
      {{}, {0, 0}},
  };
  for (const auto& c : cases) {
    const dictProbeResult got = runDictProbe(&k1, c.samples);
    EXPECT_EQ(got.probed, c.want.probed);
    EXPECT_EQ(got.failures, c.want.failures);
  }
  const dictProbeResult none = runDictProbe(nullptr, {good, other});
  EXPECT_EQ(none.probed, 0);
  EXPECT_EQ(none.failures, 0);
}

TEST(FsckDictTest, FingerprintOfARealStore) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 3000, true));
  const auto before = Tree(dir.path());
  const auto fp = Fingerprinted(dir.path());
  ASSERT_FALSE(fp.empty());
  const std::string seg = fp[0];

  auto kits = newDictProbeKits(Fs(), dir / "dicts", {1});
  ASSERT_EQ(kits.size(), 1u);
  // The last two arguments are probe counts handed in by the caller, not measured here, so the
  // test can pair a real fingerprint with any probe outcome.
  FsckDictCheck ok = checkSegDict(Fs(), seg, 1, &kits.at(1), 4, 0);
  EXPECT_TRUE(ok.Recorded);
  EXPECT_TRUE(ok.Matches);
  EXPECT_FALSE(dictCheckReported(ok));
  // Probe failures with a matching fingerprint blame the records.
  FsckDictCheck bad = checkSegDict(Fs(), seg, 1, &kits.at(1), 4, 2);
  EXPECT_TRUE(bad.Recorded && bad.Matches);
  EXPECT_EQ(bad.Verdict().rfind("dictionary 1 is the one recorded", 0), 0u);
  // Another id than the one recorded does not match.
  EXPECT_FALSE(checkSegDict(Fs(), seg, 2, &kits.at(1), 0, 0).Matches);
  // A missing dictionary with a recorded fingerprint: no kit, no sample.
  FsckDictCheck missing = checkSegDict(Fs(), seg, 1, nullptr, 0, 0);
  EXPECT_TRUE(missing.Recorded);
  EXPECT_FALSE(missing.Matches);
  EXPECT_EQ(missing.Verdict(),
            "the recorded fingerprint of dictionary 1 does not match the file, and no record "
            "could be sampled to settle it");
  // A segment without a trailer records nothing.
  const std::string bare = dir / "bare.dat";
  WriteTestFile(bare, std::string(200, '\0'));
  FsckDictCheck none = checkSegDict(Fs(), bare, 1, &kits.at(1), 4, 1);
  EXPECT_FALSE(none.Recorded);
  EXPECT_FALSE(none.Matches);
  // The extra file must go before the trees are compared, or it would show up as a change.
  fsys::remove(bare);
  EXPECT_EQ(Tree(dir.path()), before);

  // The same id filed with other bytes: length or CRC differs.
  const std::string file = dir / "dicts/1.zst";
  // Counts the swaps that reach a comparison, since one whose dictionary does not load is skipped.
  int compared = 0;
  for (const std::string& swap : {Stamped(2, 1), [&] {
         std::string s = Stamped(1, 1);
         s[s.size() - 1] ^= 1;  // same length, other CRC
         return s;
       }()}) {
    WriteTestFile(file, swap);
    auto k = newDictProbeKits(Fs(), dir / "dicts", {1});
    if (k.empty()) continue;  // the flipped byte may stop it loading
    // The segment still records the old file's fingerprint and the id is still 1, so the mismatch
    // can come only from length or CRC. With no probe failures, that alone must get it reported.
    FsckDictCheck c = checkSegDict(Fs(), seg, 1, &k.at(1), 4, 0);
    EXPECT_TRUE(c.Recorded);
    EXPECT_FALSE(c.Matches);
    EXPECT_TRUE(dictCheckReported(c));
    ++compared;
  }
  // Without this the loop could skip both swaps and pass having compared nothing.
  EXPECT_GE(compared, 1);
}

// The offset of section i's body and of the directory in a trailer at the end of path.
struct TrailerPlace {
  // Offsets count from the start of the file; size is the file's length.
  std::uint64_t body0, table, size;
};
// The file must end in a trailer. Its last 20 bytes hold the trailer's length t at size - 20 and
// the section count n at size - 12, and the directory of 12-byte entries sits just before them.
// With size 1000, t 300 and n 2, the first body is at 700 and the directory at 1000 - 20 - 24 =
// 956.
TrailerPlace Place(const std::string& path) {
  const std::string b = ReadAllBytes(path);
  const std::uint64_t size = b.size();
  const std::uint64_t t = LoadU64(b.data() + size - 20);
  const std::uint32_t n = LoadU32(b.data() + size - 12);
  return {size - t, size - 20 - 12ull * n, size};
}

TEST(FsckDictTest, TrailerSurveyCountsReplicasAndDamage) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 3000, true));
  // A file without the ".dat" ending in a shard directory must not be taken for a segment with a
  // damaged trailer.
  WriteTestFile(dir / "0/notes.txt", "x");
  auto s = surveyTrailers(Fs(), dir.path());
  EXPECT_EQ(s.replicas, (std::unordered_map<std::uint32_t, std::int64_t>{{1, 3}}));
  EXPECT_TRUE(s.damaged.empty());

  std::vector<std::string> carriers;
  for (const std::string& p : SegmentTestFiles(dir.path())) {
    segTrailer t;
    if (readSegTrailerState(Fs(), p, t) == TrailerState::kValid && !t.dictReplicaIDs().empty())
      carriers.push_back(p);
  }
  ASSERT_EQ(carriers.size(), 3u);
  // A body that fails its checksum: the rest of the trailer stands.
  segTrailer t;
  ASSERT_EQ(readSegTrailerState(Fs(), carriers[0], t), TrailerState::kValid);
  // Read before the flip, so the expected finding can name whichever section comes first.
  const std::uint16_t firstID = t.sections[0].id;
  FlipTestBit(carriers[0], Place(carriers[0]).body0 + 2, 3);
  // A directory that does not verify.
  FlipTestBit(carriers[1], Place(carriers[1]).table + 5, 0);
  const auto before = Tree(dir.path());
  s = surveyTrailers(Fs(), dir.path());
  EXPECT_EQ(Tree(dir.path()), before);
  std::vector<FsckTrailer> want = {
      {carriers[0], "", {firstID}},
      {carriers[1], "a trailer was written and its directory does not verify", {}}};
  // The carriers' order need not be path order, so the expected findings are sorted before
  // comparing.
  std::sort(want.begin(), want.end(),
            [](const FsckTrailer& a, const FsckTrailer& b) { return a.Path < b.Path; });
  EXPECT_EQ(s.damaged, want);
  // Three segments carried the replica. carriers[1] drops out with its directory, leaving 2;
  // carriers[0] drops out as well only if the damaged body was the replica itself, leaving 1.
  EXPECT_EQ(s.replicas.at(1), firstID == kSecDictReplica ? 1 : 2);
}

TEST(FsckDictTest, MissingDictionaryIsFoundInASegmentOrTheAttic) {
  const struct {
    bool replicate, attic;
    std::vector<std::uint32_t> inAttic, inSegments;
  } cases[] = {
      {true, false, {}, {1}},
      {true, true, {1}, {1}},
      {false, true, {1}, {}},
      {false, false, {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 3000, c.replicate));
    const std::string file = dir / "dicts/1.zst";
    // Either branch leaves dicts/ without file 1; they differ in whether a copy survives in the
    // attic.
    if (c.attic) {
      fsys::create_directories(dir / "dicts/attic");
      fsys::rename(file, dir / "dicts/attic/1.zst");
    } else {
      fsys::remove(file);
    }
    const auto before = Tree(dir.path());
    auto present = fsckDicts(Fs(), dir / "dicts");
    ASSERT_TRUE(present);
    EXPECT_TRUE(present->present.empty());
    // In the cases without an attic the directory does not exist, which must read as empty and not
    // fail.
    auto attic = fsckDicts(Fs(), dir / "dicts/attic");
    ASSERT_TRUE(attic);
    // Id 4 belongs to no file or segment, so it stays in missing and must turn up in neither list
    // of places.
    auto m = locateMissingDicts(Fs(), dir.path(), {1, 4}, attic->present);
    EXPECT_EQ(m.missing, (std::vector<std::uint32_t>{1, 4}));
    EXPECT_EQ(m.inAttic, c.inAttic) << c.replicate << c.attic;
    EXPECT_EQ(m.inSegments, c.inSegments) << c.replicate << c.attic;
    EXPECT_EQ(Tree(dir.path()), before);
  }
  TempDir empty;
  auto m = locateMissingDicts(Fs(), empty.path(), {}, {});
  EXPECT_TRUE(m.missing.empty());
}

// The dictionary steps of a table's check over a real store whose dictionary
// file was moved, replaced or filed under another number.
TEST(FsckDictTest, TableStepsOverARealStore) {
  enum Damage { kNone, kToAttic, kReplaced, kRefiled };
  // A replaced file keeps id 1 present, so nothing is missing and no copy is looked for, yet its
  // fingerprint differs. A refiled one makes 2 present and 1 missing, and is mislabelled because
  // its header still names 1.
  const struct {
    Damage damage;
    std::vector<std::uint32_t> present, missing, inAttic, inSegments;
    bool checks;  // every fingerprinted segment gives a check
    std::vector<std::uint32_t> mislabelled;
  } cases[] = {
      {kNone, {1}, {}, {}, {}, false, {}},
      {kToAttic, {}, {1}, {1}, {1}, true, {}},
      {kReplaced, {1}, {}, {}, {}, true, {}},
      {kRefiled, {2}, {1}, {}, {1}, true, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.damage));
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Fill(dir.path(), 3000, true));
    const std::string file = dir / "dicts/1.zst";
    switch (c.damage) {
      case kNone: break;
      case kToAttic:
        fsys::create_directories(dir / "dicts/attic");
        fsys::rename(file, dir / "dicts/attic/1.zst");
        break;
      case kReplaced: WriteTestFile(file, Stamped(2, 1)); break;
      case kRefiled: fsys::rename(file, dir / "dicts/2.zst"); break;
    }
    const auto before = Tree(dir.path());
    FsckReport r;
    // Has to come first: it fills DictsPresent and builds the kits that the segment step below
    // works from.
    auto kits = fsckDictFiles(Fs(), dir.path(), r);
    ASSERT_TRUE(kits) << kits.error().message();
    EXPECT_EQ(kits->size(), c.present.size());
    std::set<std::uint32_t> missing;
    for (const std::string& p : SegmentTestFiles(dir.path())) {
      // Built by hand instead of by the walk, so probed and probeFailures stay 0 and a reported
      // check can come only from the fingerprint.
      FsckSegment seg;
      seg.Path = p;
      seg.DictID = dictIDFromSegmentName(fsys::path(p).filename().string()).value_or(0);
      ASSERT_EQ(seg.DictID, 1u) << p;
      fsckSegmentDict(Fs(), seg, *kits, r, missing);
      EXPECT_EQ(seg.DictUnusable, !c.missing.empty());
      r.Segments.push_back(seg);
    }
    // Runs after the loop because missing must hold the ids of every segment before their copies
    // are looked for.
    ASSERT_TRUE(fsckDictFindings(Fs(), dir.path(), missing, r));
    EXPECT_EQ(Tree(dir.path()), before);
    EXPECT_EQ(r.DictsPresent, c.present);
    EXPECT_EQ(r.DictsMissing, c.missing);
    EXPECT_EQ(r.DictsInAttic, c.inAttic);
    EXPECT_EQ(r.DictsInSegments, c.inSegments);
    EXPECT_TRUE(r.DictsDamaged.empty());
    EXPECT_TRUE(r.Trailers.empty());
    EXPECT_EQ(r.DictReplicas, (std::unordered_map<std::uint32_t, std::int64_t>{{1, 3}}));
    // An undamaged store gives no checks, as a matching fingerprint without probe failures is not
    // reported. In the other cases each segment with a fingerprint gives one.
    EXPECT_EQ(r.DictChecks.size(), c.checks ? Fingerprinted(dir.path()).size() : 0u);
    for (const FsckDictCheck& k : r.DictChecks) {
      EXPECT_TRUE(k.Recorded);
      EXPECT_FALSE(k.Matches);
    }
    std::vector<FsckDictLabel> labels;
    for (std::uint32_t id : c.mislabelled)
      labels.push_back({dir / ("dicts/" + std::to_string(id) + ".zst"), id, 1});
    EXPECT_EQ(r.DictsMislabelled, labels);
  }
}

}  // namespace
}  // namespace rovel::collections
