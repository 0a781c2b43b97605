// The check of one table: the order of its steps over real directories, the
// verdict rules, and the report's text line by line.
#include "rovel/collections/fsck/fsck.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crc.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/dict_registry.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_list_fail_fs.h"
#include "rovel/collections/testing/test_seg_bytes.h"
#include "rovel/collections/testing/test_store_files.h"

namespace rovel::collections {
namespace {

using testing::ListFailFs;
using testing::SegBytes;
using testing::TempDir;
using testing::TrainTestDict;
using testing::WriteTestFile;

// Builds a segment with no finding on it: a sidecar that reads "ok", a record count, and a path in
// shard 0 of one made-up table. A test case then sets just the fields it is about, so a line of
// expected text or a changed count can be traced to those fields.
FsckSegment Seg(std::string name, std::int64_t records) {
  FsckSegment s;
  s.Path = "/db/tables/jobs/0/" + name;
  s.Records = records;
  s.Sidecar = "ok";
  return s;
}

// Wraps segments in a report whose Dir is the table that Seg's paths lie under. kHead repeats the
// same directory, so a change to one of the three has to be made in the others too.
FsckReport Report(std::vector<FsckSegment> segs) {
  FsckReport r;
  r.Dir = "/db/tables/jobs";
  r.Segments = std::move(segs);
  return r;
}

// The first line of the text for a report built by Report; EveryLine puts it in front of the
// expected text, so the cases leave it out.
const char kHead[] = "fsck /db/tables/jobs\n";
// The line for a columnarized segment that repair will not touch. Two cases expect it, one for a
// damaged run and one for a columnar mismatch. They wrap it in std::string because two character
// arrays cannot be joined with +.
const char kColumnarized[] =
    "    columnarized: repair leaves this segment alone; its records cannot move without rewriting its columnar "
    "payload\n";

// One report and the exact text expected for it; the name appears in the failure message.
struct TextCase {
  const char* name;
  FsckReport report;
  std::string want;  // after kHead
};

// Builds the reports by hand, without touching the disk, so that findings which would be hard to
// produce together in real files can be put side by side in one text.
std::vector<TextCase> TextCases() {
  std::vector<TextCase> cases;
  // A table without segments still gets both summary lines, with zero counts.
  cases.push_back({"empty", Report({}), "  0 segment(s), 0 record(s) readable\n  no damage found\n"});

  {
    // The summary adds 10 and 4 to 14 readable records. Of the two damage entries, the one at 64
    // counts as a damaged run with 2 records, while the one flagged as a torn tail gets its own
    // wording and stays out of that total. The healthy seg-2 adds to the counts but gets no line
    // of its own.
    FsckSegment s = Seg("seg-1.d0.dat", 10);
    s.ExtentTrusted = true;
    // A nonzero count selects the note about damaged spans that the sidecar itself records. With
    // zero, as in the next case, the note says instead that a normal open will not notice.
    s.SidecarDamage = 2;
    s.Columnarized = true;
    // The fields are offset, length, record count, torn-tail flag and reason. A count of 0 on the
    // torn tail is printed as an unknown count, not as "0 record(s)".
    s.Damage = {{64, 80, 2, false, "crc"}, {4096, 512, 0, true, "framing"}};
    cases.push_back({"a damaged run and a torn tail in the trusted extent", Report({s, Seg("seg-2.d0.dat", 4)}),
                     "  2 segment(s), 14 record(s) readable\n"
                     "  1 damaged run(s), 2 record(s) unreadable\n"
                     "  seg-1.d0.dat: 10 records, sidecar ok\n"
                     "    DAMAGE at 64 (+80 bytes, 2 record(s), crc)\n"
                     "    torn tail at 4096 (+512 bytes, record count unknown (framing lost), framing)\n" +
                         std::string(kColumnarized) +
                         "    note: inside the sidecar's trusted extent, which records 2 damaged span(s) that a normal "
                         "open skips\n"});
  }
  {
    FsckSegment s = Seg("seg-2.d0.dat", 5);
    s.ExtentTrusted = true;
    s.Columnarized = true;  // a torn tail alone does not pin a columnarized segment
    // The 3 records of a torn tail are shown on its line but not summed as unreadable, and the
    // summary still says that no damage was found.
    s.Damage = {{800, 24, 3, true, "crc"}};
    cases.push_back({"only a torn tail", Report({s}),
                     "  1 segment(s), 5 record(s) readable\n"
                     "  no damage found\n"
                     "  seg-2.d0.dat: 5 records, sidecar ok\n"
                     "    torn tail at 800 (+24 bytes, 3 record(s), crc)\n"
                     "    note: inside the sidecar's trusted extent -- a normal open will not notice\n"});
  }
  {
    // The 7 records of a segment whose dictionary is unusable are left out of the readable total,
    // which is therefore 3, and are reported on a line of their own. That segment gets no detail
    // line here.
    FsckSegment lost = Seg("seg-1.d5.dat", 7);
    lost.DictID = 5;
    lost.DictUnusable = true;
    FsckSegment bare = Seg("seg-2.d0.dat", 3);
    // An absent sidecar is enough to have a segment listed, even when nothing else is wrong with
    // it.
    bare.Sidecar = "absent";
    FsckReport r = Report({lost, bare});
    // Three ids cover the three outcomes. Dictionary 5 has a copy in a segment and one in the
    // attic, and the segment copy decides the advice; 6 is in the attic alone; 8 is in neither
    // place and is reported as missing.
    r.DictsMissing = {5, 6, 8};
    r.DictsInSegments = {5};
    r.DictsInAttic = {5, 6};
    cases.push_back({"missing dictionaries", r,
                     "  2 segment(s), 3 record(s) readable\n"
                     "  1 segment(s), 7 record(s) UNDECODABLE: their compression dictionary is missing or does not "
                     "load\n"
                     "  no damage found\n"
                     "  seg-2.d0.dat: 3 records, sidecar absent\n"
                     "  RECOVERABLE dictionary 5: a copy is carried in a segment -- reopening the store restores it\n"
                     "  RECOVERABLE dictionary 6: in dicts/attic/6.zst -- move it back to dicts/ to read those "
                     "segments\n"
                     "  MISSING dictionary 8: segments naming it cannot be decoded\n"});
  }
  {
    // Readable records here are 2 + 3 + 1 + 0 = 6, from a, b, d and e. The 4 of c and the 6 of f
    // make the 10 unreadable ones, because a lost attribute dictionary takes its whole segment. A
    // columnar mismatch, damaged list columns or an unsupported payload leaves the count alone.
    FsckSegment a = Seg("a.dat", 2);
    // With a mismatch the segment also gets the kColumnarized line, although it has no damaged
    // run.
    a.Columnarized = true;
    a.ColumnarMismatch = "row 1 names offset 64, not after row 0's 64";
    a.ColumnarMismatchRows = 2;
    FsckSegment b = Seg("b.dat", 3);
    b.ListSectionDamage = "block 0's list columns (Tags) do not parse";
    FsckSegment c = Seg("c.dat", 4);
    c.Sidecar = "extent does not match the segment; recovery will rewalk";
    c.DictDamaged = true;
    // In order: path, offset of the damage, sound records left unloaded, damaged spans, whether
    // the attribute dictionary and the columnar payload lie past the damage, whether the framing
    // beyond it is proven, and the records loaded after it. Here the framing is proven, so the
    // text says that the open goes on and loads 3 records.
    c.OpenStop = OpenDamageStop{c.Path, 128, 0, 1, true, false, true, 3};
    FsckSegment d = Seg("d.dat", 1);
    d.ColumnarUnsupported = true;
    d.ColumnarVersion = 6;
    // A reason is printed in brackets after the version range; segment e has none, and its line
    // leaves the brackets out.
    d.ColumnarUnsupportedReason = "unsupported columnar payload version 6";
    FsckSegment e = Seg("e.dat", 0);
    e.ColumnarUnsupported = true;
    e.ColumnarVersion = 7;
    FsckSegment keyed = Seg("f.dat", 6);  // a dictionary lost without a damaged run
    keyed.DictDamaged = true;
    cases.push_back(
        {"payload and attribute dictionary findings", Report({a, b, c, d, e, keyed}),
         "  6 segment(s), 6 record(s) readable\n"
         "  1 segment(s) whose columnar payload does not match its records\n"
         "  2 segment(s) with a damaged attribute dictionary, 10 record(s) unreadable\n"
         "  a.dat: 2 records, sidecar ok\n"
         "    COLUMNAR PAYLOAD DOES NOT MATCH ITS RECORDS (2 row(s) or record(s)): row 1 names offset 64, not after "
         "row 0's 64; read through it, records would return other records' values; if a repair rewrote this "
         "segment, the original is in quarantine/\n" +
             std::string(kColumnarized) +
             "  b.dat: 3 records, sidecar ok\n"
             "    LIST COLUMNS DAMAGED: block 0's list columns (Tags) do not parse; the records of that block hold "
             "placeholders for lists stored only there, so reading them fails; repair leaves this segment alone\n"
             "  c.dat: 4 records, sidecar extent does not match the segment; recovery will rewalk\n"
             "    DICTIONARY DAMAGED: every record of this segment is keyed by its attribute dictionary, so none can "
             "be read; repair leaves this segment alone\n"
             "    note: no trusted extent, so a normal open walks to the damage at 128; the framing past it is "
             "proven, so the open continues and loads the 3 readable record(s) after it, setting 1 damaged span(s) "
             "aside; the attribute dictionary is among them, so the segment's records cannot be read\n"
             "  d.dat: 1 records, sidecar ok\n"
             "    UNSUPPORTED columnar payload format version 6 (this build reads 0-5) [unsupported columnar payload "
             "version 6]: not damage; open the collection with a build that reads it, and repair will not touch "
             "this segment\n"
             "  e.dat: 0 records, sidecar ok\n"
             "    UNSUPPORTED columnar payload format version 7 (this build reads 0-5): not damage; open the "
             "collection with a build that reads it, and repair will not touch this segment\n"
             "  f.dat: 6 records, sidecar ok\n"
             "    DICTIONARY DAMAGED: every record of this segment is keyed by its attribute dictionary, so none can "
             "be read; repair leaves this segment alone\n"});
  }
  {
    // Damaged list columns leave the 3 records in the readable count but suppress the "no damage
    // found" line.
    FsckSegment s = Seg("seg-1.d0.dat", 3);
    s.ListSectionDamage = "block 2's list columns do not decompress: corrupted block";
    cases.push_back({"list columns alone are not \"no damage\"", Report({s}),
                     "  1 segment(s), 3 record(s) readable\n"
                     "  seg-1.d0.dat: 3 records, sidecar ok\n"
                     "    LIST COLUMNS DAMAGED: block 2's list columns do not decompress: corrupted block; the records "
                     "of that block hold placeholders for lists stored only there, so reading them fails; repair "
                     "leaves this segment alone\n"});
  }
  {
    // The sidecar field is free text that the report copies after the word "sidecar", so the same
    // string serves as input and as expectation.
    const std::string unsure = "unreadable trailer; recovery will rewalk and rebuild";
    std::vector<FsckSegment> segs;
    // The two flags say whether the attribute dictionary and the columnar payload lie past the
    // stop. Segment a has both, and its line names the dictionary alone, so the dictionary takes
    // precedence; b shows the payload clause and c shows neither.
    for (auto [name, dict, payload] : {std::tuple{"a.dat", true, true}, std::tuple{"b.dat", false, true},
                                       std::tuple{"c.dat", false, false}}) {
      FsckSegment s = Seg(name, 1);
      s.Sidecar = unsure;
      // The 9 sound records after the stop exceed the 1 record each segment holds. The note prints
      // 9 as given, but the summary counts 1 + 1 + 1 = 3 rather than 27, which leaves 0 readable
      // instead of a negative number.
      s.OpenStop = OpenDamageStop{s.Path, 256, 9, 2, dict, payload, false, 0};
      segs.push_back(s);
    }
    const std::string stop = "    note: no trusted extent, so a normal open stops at 256 and does not load the 9 "
                             "readable record(s) after it";
    // What the open will not load counts as unreadable: nothing of a and b
    // (the record they need lies past the stop) and c's one record.
    cases.push_back({"an open that stops at the damage", Report(segs),
                     "  3 segment(s), 0 record(s) readable\n"
                     "  3 sound record(s) past damage that a normal open does not load\n"
                     "  a.dat: 1 records, sidecar " + unsure + "\n" + stop +
                         "; the attribute dictionary is past it too, so the records before it cannot be read either\n"
                         "  b.dat: 1 records, sidecar " + unsure + "\n" + stop +
                         "; the columnar payload is past it too, so the records before it cannot be read either\n"
                         "  c.dat: 1 records, sidecar " + unsure + "\n" + stop + "\n"});
  }
  {
    FsckReport r = Report({});
    // The heading over the superseded records prints this number. It also explains the second
    // entry below, whose 90 lies beyond commit 40.
    r.MaxSeq = 40;
    // The first key holds a quote and a newline to show that keys are printed escaped, so one
    // record stays on one line. These lines shorten the segment's path to its file name, while the
    // stray line keeps the full path.
    r.Supersede = {{"/db/tables/jobs/0/seg-1.d0.dat", 64, "a\"b\n", 12, 12, "superseded at or before the commit that wrote it"},
                   {"/db/tables/jobs/1/seg-2.d0.dat", 8, "", 3, 90, "superseded by a commit that never happened"}};
    r.Strays = {{"/db/tables/jobs/0/notes.txt", "not a segment data file; recovery ignores it"}};
    r.DictsDamaged = {{2, "/db/tables/jobs/dicts/2.zst", "empty file"}};
    // The zeros at the end give the case in which no record could be sampled, so the text reports
    // the mismatch as unsettled.
    r.DictChecks = {{"/db/tables/jobs/0/seg-3.d3.dat", 3, true, false, 0, 0}};
    r.DictsMislabelled = {{"/db/tables/jobs/dicts/7.zst", 7, 9}};
    // An entry with a reason and no section list concerns the whole trailer. One with an empty
    // reason and a list names the damaged sections and says that the rest is intact.
    r.Trailers = {{"/db/tables/jobs/0/seg-4.d1.dat", "a trailer was written and its directory does not verify", {}},
                  {"/db/tables/jobs/0/seg-5.d1.dat", "", {1, 2}}};
    // Thin dictionaries are found by comparing the present ids with their copies in segments,
    // against a target of 3. Dictionary 1 has 3 copies and gets no line, 2 has 1, and 3 has no
    // entry in the map, which counts as 0.
    r.DictsPresent = {1, 2, 3};
    r.DictReplicas = {{1, 3}, {2, 1}};
    cases.push_back(
        {"table-wide findings", r,
         "  0 segment(s), 0 record(s) readable\n  no damage found\n"
         "  2 record(s) with an impossible supersededBySeq (highest commit seen: 40):\n"
         "    seg-1.d0.dat@64 key=\"a\\\"b\\n\" seq=12 supersededBy=12 -- superseded at or before the commit that "
         "wrote it\n"
         "    seg-2.d0.dat@8 key=\"\" seq=3 supersededBy=90 -- superseded by a commit that never happened\n"
         "    That field is not covered by the record checksum, and it alone\n"
         "    decides whether a record is live, so such a key may simply not be\n"
         "    returned. Repair is a JUDGEMENT CALL and fsck will not make it: a\n"
         "    corrupted tombstone is indistinguishable from a real delete, so\n"
         "    restoring the record could un-delete data someone removed.\n"
         "  IGNORED /db/tables/jobs/0/notes.txt: not a segment data file; recovery ignores it\n"
         "  DAMAGED dictionary 2: /db/tables/jobs/dicts/2.zst -- empty file\n"
         "  DICTIONARY MISMATCH seg-3.d3.dat: the recorded fingerprint of dictionary 3 does not match the file, and "
         "no record could be sampled to settle it\n"
         "  MISLABELLED /db/tables/jobs/dicts/7.zst: it carries dictionary id 9, not 7 -- the segments naming 7 "
         "would decode to nothing\n"
         "  DAMAGED trailer seg-4.d1.dat: a trailer was written and its directory does not verify (the segment's "
         "records are unaffected)\n"
         "  DAMAGED trailer section(s) [1 2] in seg-5.d1.dat (the rest of the trailer is intact)\n"
         "  THIN dictionary 2: 1 of 3 segment copies -- losing dicts/2.zst would take the segments naming it\n"
         "  THIN dictionary 3: 0 of 3 segment copies -- losing dicts/3.zst would take the segments naming it\n"});
  }
  return cases;
}

TEST(FsckReportText, EveryLine) {
  // The whole text is compared, not parts of it, so a change in the order, spacing or wording of a
  // line has to be made in the cases as well.
  for (const TextCase& c : TextCases()) EXPECT_EQ(c.report.String(), kHead + c.want) << c.name;
}

// Which findings make a table DAMAGED, and how its records are counted.
TEST(FsckVerdict, DamagedAndCounts) {
  // The verdict and the two counts are stated separately because they do not follow from each
  // other: a segment can be damaged with no record unreadable.
  struct Case {
    const char* name;
    FsckReport report;
    bool damaged;
    std::int64_t readable, unreadable;
  };
  // Changes the first of two segments, which hold 10 and 5 records. The untouched 5 show that a
  // finding in one segment does not reach the other: when the first is lost as a whole, 5 remain
  // readable.
  auto with = [](auto change) {
    FsckSegment s = Seg("seg-1.d0.dat", 10);
    change(s);
    return Report({s, Seg("seg-2.d0.dat", 5)});
  };
  // Same two segments, but the change is made to the report, for findings that belong to the table
  // and not to one segment.
  auto table = [](auto change) {
    FsckReport r = Report({Seg("seg-1.d0.dat", 10), Seg("seg-2.d0.dat", 5)});
    change(r);
    return r;
  };
  // Some rows by number: a damaged run of 2 beside a torn tail of 1 gives 2 unreadable, as the
  // tail is not counted. A stop with 4 sound records behind it gives 15 - 4 = 11 readable. If the
  // attribute dictionary lies behind that stop too, the segment's full 10 are unreadable, not 4.
  const Case cases[] = {
      {"clean", with([](FsckSegment&) {}), false, 15, 0},
      {"torn tail", with([](FsckSegment& s) { s.Damage = {{0, 8, 2, true, "crc"}}; }), false, 15, 0},
      {"damaged run", with([](FsckSegment& s) { s.Damage = {{0, 8, 2, false, "crc"}, {64, 8, 1, true, "crc"}}; }),
       true, 15, 2},
      {"columnar mismatch", with([](FsckSegment& s) { s.ColumnarMismatch = "x"; }), true, 15, 0},
      {"list columns", with([](FsckSegment& s) { s.ListSectionDamage = "x"; }), true, 15, 0},
      {"attribute dictionary", with([](FsckSegment& s) { s.DictDamaged = true; }), true, 5, 10},
      {"attribute dictionary of an undecodable segment", with([](FsckSegment& s) {
         // With both flags set the 10 records count as undecodable, a total kept apart, so
         // unreadable stays 0. The lost attribute dictionary still makes the table damaged.
         s.DictDamaged = true;
         s.DictUnusable = true;
       }),
       true, 5, 0},
      {"undecodable", with([](FsckSegment& s) { s.DictUnusable = true; }), false, 5, 0},
      {"unsupported payload", with([](FsckSegment& s) { s.ColumnarUnsupported = true; }), false, 15, 0},
      {"stray", table([](FsckReport& r) { r.Strays = {{"/x", "y"}}; }), true, 15, 0},
      {"crash leftover", table([](FsckReport& r) { r.Leftovers = {{"/0/dir.snap.tmp", "y"}}; }), false, 15, 0},
      // What a normal open will not load past damage is unreadable, whatever
      // its checksums say.
      {"open stops short of sound records",
       with([](FsckSegment& s) { s.OpenStop = OpenDamageStop{"p", 64, 4, 0, false, false, false, 0}; }), true, 11,
       4},
      {"open proves its way past the damage",
       with([](FsckSegment& s) { s.OpenStop = OpenDamageStop{"p", 64, 0, 1, false, false, true, 4}; }), false, 15,
       0},
      {"the attribute dictionary lies past the stop",
       with([](FsckSegment& s) { s.OpenStop = OpenDamageStop{"p", 64, 4, 0, true, false, false, 0}; }), true, 5,
       10},
      {"segment lost since the last clean close",
       table([](FsckReport& r) { r.SnapshotLosses = {{"/t/0/seg-3.d0.dat", 4096, 0, 7}}; }), true, 15, 7},
      {"missing dictionary", table([](FsckReport& r) { r.DictsMissing = {4}; }), true, 15, 0},
      {"thin, mislabelled, trailers, checks, supersede, damaged file", table([](FsckReport& r) {
         // None of the six findings set here changes the verdict or the counts, even when they
         // occur together. Dictionary 1 has no recorded copy in a segment, which makes it thin.
         r.DictsPresent = {1};
         r.DictsMislabelled = {{"/d/1.zst", 1, 2}};
         r.Trailers = {{"/s", "", {1}}};
         r.DictChecks = {{"/s", 1, true, false, 1, 0}};
         r.Supersede = {{"/s", 0, "k", 2, 1, "w"}};
         r.DictsDamaged = {{3, "/d/3.zst", "empty file"}};
       }),
       false, 15, 0},
  };
  // The three functions are checked on the same report, so a rule changed in one without the
  // others shows up under the name of its case.
  for (const Case& c : cases) {
    EXPECT_EQ(fsckDamaged(c.report), c.damaged) << c.name;
    EXPECT_EQ(fsckReadableRecords(c.report), c.readable) << c.name;
    EXPECT_EQ(fsckUnreadableRecords(c.report), c.unreadable) << c.name;
  }
}

// Gives each test an empty temporary table directory. The tests write files into it and run Fsck
// on the real file system.
class FsckTable : public ::testing::Test {
 protected:
  // Returns the bytes of a dictionary with its own id stamped in, so that a file named after the
  // same id is accepted. The id also goes to the training helper.
  std::string dict(std::uint32_t id) { return *stampDictID(TrainTestDict(static_cast<int>(id)), id); }
  // Turns a path relative to the table into the full path, the form in which Fsck reports files.
  std::string at(const std::string& rel) const { return dir_ / rel; }
  TempDir dir_;
};

// The walk of the table directory: which entries are shards, which files are
// segments and strays, and where missing dictionaries are found.
TEST_F(FsckTable, WalksShardsAndDictionaries) {
  // Three states of a dictionary file: 1 is valid and in place, 2 exists but is empty, and 7 is
  // valid but lies in the attic.
  WriteTestFile(at("dicts/1.zst"), dict(1));
  WriteTestFile(at("dicts/2.zst"), "");
  WriteTestFile(at("dicts/attic/7.zst"), dict(7));
  WriteTestFile(at("quarantine/seg-9.d0.dat"), "");  // not a shard
  WriteTestFile(at("notes"), "x");                    // files of the table directory are not looked at
  // The files are empty, so their names decide how they are sorted. The sidecar and dir.snap are
  // passed over silently, junk.txt, seg-a and .old are strays, and .tmp and .retired are
  // leftovers. The number after ".d" is the dictionary a segment needs; seg-4.d1.datx.dat is
  // accepted as a segment needing dictionary 1.
  for (const char* f : {"0/seg-1.d0.dat", "0/seg-1.d0.dat.idx", "0/dir.snap", "0/junk.txt", "0/seg-a.d0.dat",
                        "0/seg-3.d7.dat", "1/seg-2.d9.dat", "1/seg-4.d1.datx.dat", "1/seg-5.d0.dat.old",
                        "0/dir.snap.tmp", "1/seg-8.d0.dat.retired"}) {
    WriteTestFile(at(f), "");
  }
  // The link's name is that of a valid segment but its target does not exist, so opening it fails
  // while listing the shard still shows it.
  std::filesystem::create_symlink(at("gone"), at("0/seg-6.d0.dat"));  // a segment that cannot be read
  auto r = Fsck(base::PosixFs(), dir_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Dir, dir_.path());
  // The segments are expected by shard and then by name. The unreadable link is missing from this
  // list because it is reported as a stray.
  std::vector<std::string> paths;
  for (const FsckSegment& s : r->Segments) paths.push_back(s.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{at("0/seg-1.d0.dat"), at("0/seg-3.d7.dat"), at("1/seg-2.d9.dat"),
                                             at("1/seg-4.d1.datx.dat")}));
  std::vector<bool> unusable;
  for (const FsckSegment& s : r->Segments) unusable.push_back(s.DictUnusable);
  // In the order of the paths above: dictionary 0 needs no file, 7 is unusable although a copy
  // lies in the attic, 9 exists nowhere, and 1 is in place.
  EXPECT_EQ(unusable, (std::vector<bool>{false, true, true, false}));
  // A name that starts and ends like a segment's but has no number gets this longer reason, since
  // the dictionary it may depend on cannot be told from its name.
  const std::string noMatch =
      "does not match seg-<n>.d<dict>.dat; recovery ignores it, and the dictionary it needs may be pruned at the "
      "next open";
  // The size is asserted first because the next lines index the list and erase from it.
  ASSERT_EQ(r->Strays.size(), 4u);
  EXPECT_EQ(r->Strays[1].Path, at("0/seg-6.d0.dat"));
  EXPECT_TRUE(r->Strays[1].Why.starts_with("cannot read: ")) << r->Strays[1].Why;
  // The link's reason ends in an error text from the system, so its prefix is checked above and
  // the entry removed. The remaining three can then be compared exactly.
  r->Strays.erase(r->Strays.begin() + 1);
  EXPECT_EQ(r->Strays, (std::vector<FsckStray>{{at("0/junk.txt"), "not a segment data file; recovery ignores it"},
                                               {at("0/seg-a.d0.dat"), noMatch},
                                               {at("1/seg-5.d0.dat.old"), "not a segment data file; recovery ignores it"}}));
  // What a crash leaves and the open removes is named, not counted as damage.
  ASSERT_EQ(r->Leftovers.size(), 2u);
  EXPECT_EQ(r->Leftovers[0].Path, at("0/dir.snap.tmp"));
  EXPECT_EQ(r->Leftovers[1].Path, at("1/seg-8.d0.dat.retired"));
  EXPECT_NE(r->String().find("  LEFTOVER " + at("0/dir.snap.tmp") + ": "), std::string::npos);
  EXPECT_EQ(r->DictsPresent, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r->DictsDamaged, (std::vector<FsckDictFile>{{2, at("dicts/2.zst"), "empty file"}}));
  // Missing are the ids that segments name and that are not in place, hence 7 and 9. Dictionary 2
  // is reported as damaged and not here, as no segment names it.
  EXPECT_EQ(r->DictsMissing, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(r->DictsInAttic, (std::vector<std::uint32_t>{7}));
  // The segments are empty files and cannot carry a copy of a dictionary.
  EXPECT_TRUE(r->DictsInSegments.empty());
  EXPECT_TRUE(fsckDamaged(*r));
}

// A directory that does not exist is a valid, empty table and no error, unlike one that exists and
// cannot be listed, which the next test covers.
TEST_F(FsckTable, AbsentTableDirectoryIsEmpty) {
  auto r = Fsck(base::PosixFs(), at("nothing"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Segments.empty());
  EXPECT_FALSE(fsckDamaged(*r));
}

// A directory of the table that exists but cannot be listed ends its check.
TEST_F(FsckTable, UnlistableDirectoryFails) {
  // The shard and the attic have to exist, because the check would not fail on a directory that it
  // has no reason to list.
  WriteTestFile(at("dicts/attic/7.zst"), dict(7));
  WriteTestFile(at("0/seg-1.d0.dat"), "");
  // The empty string stands for the table directory itself. The others start with a slash because
  // they are appended directly to its path.
  for (const char* rel : {"", "/0", "/dicts", "/dicts/attic"}) {
    const std::string refused = dir_.path() + rel;
    ListFailFs fs({refused});
    auto r = Fsck(fs, dir_.path());
    ASSERT_FALSE(r) << refused;
    // The message names the directory that failed and then the system's error, so a failure below
    // the table directory can be told from one of the table itself.
    EXPECT_EQ(r.error().message(), "fsck: reading " + refused + ": " + base::SysError("open " + refused, EACCES).message())
        << refused;
  }
}

// Every file under dir with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // A map ordered by path makes two trees comparable whatever order the directory iterator
  // returns.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    // For an empty file this sets the stream's fail bit, but str() still returns an empty string,
    // so the file is recorded with no bytes.
    ss << in.rdbuf();
    out[e.path().string()] = ss.str();
  }
  return out;
}

// A directory snapshot that names commit sequence seq.
std::string DirSnap(std::uint64_t seq) {
  // The header is 16 bytes: the four letters, a 32-bit 1 at offset 4 and the 64-bit sequence at
  // offset 8. A 4-byte checksum follows, for 20 bytes in total.
  std::string b(16, '\0');
  b.replace(0, 4, "DIRS");
  StoreU32(b.data() + 4, 1);
  StoreU64(b.data() + 8, seq);
  std::string crc(4, '\0');
  // The checksum covers the 16 header bytes, so it has to be computed after they are filled in.
  StoreU32(crc.data(), base::Crc32(b));
  return b + crc;
}

// Real segment files: what the walk counts readable and unreadable, and that
// the check leaves every byte as it was.
TEST_F(FsckTable, CountsRealSegments) {
  // One segment for each outcome: clean has no damage, hurt has a bad record between two good
  // ones, and keyed has two good records whose attribute dictionary is bad.
  SegBytes clean, hurt, keyed;
  for (std::uint64_t seq : {1, 2, 3}) clean.frame(seq, "k" + std::to_string(seq), "body");
  // Zero bytes behind the last record are no damage: the segment is still expected to have 3
  // records and an empty damage list.
  clean.fill(64, '\0');
  hurt.frame(4, "k4", "body");
  // bad returns the offset of the broken frame, from which the expected damage entry and text are
  // built, so the test does not depend on frame sizes.
  const std::int64_t badAt = hurt.bad(5, "k5");
  hurt.frame(6, "k6", "body");
  keyed.frame(7, "k7", "body");
  keyed.frame(8, "k8", "body");
  // The dictionary frame comes after the records that need it, so the walk has passed k7 and k8
  // before it finds that they cannot be read.
  const std::int64_t dictAt = keyed.bad(0, "", kFlagsDict);
  WriteTestFile(at("0/seg-1.d0.dat"), clean.b);
  WriteTestFile(at("0/seg-2.d0.dat"), hurt.b);
  WriteTestFile(at("1/seg-3.d0.dat"), keyed.b);
  // Taken after the last write and before the check, so a difference found later can come from
  // Fsck alone.
  const auto before = Tree(dir_.path());

  auto r = Fsck(base::PosixFs(), dir_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Tree(dir_.path()), before);
  ASSERT_EQ(r->Segments.size(), 3u);
  EXPECT_EQ(r->Segments[0].Records, 3);
  EXPECT_TRUE(r->Segments[0].Damage.empty());
  // The run is 1 record long and not a torn tail, since the sound k6 follows it.
  EXPECT_EQ(r->Segments[1].Damage, (std::vector<FsckDamage>{{badAt, hurt.len(badAt), 1, false, "crc"}}));
  EXPECT_TRUE(r->Segments[2].DictDamaged);
  EXPECT_TRUE(fsckDamaged(*r));
  // k6 verifies, but a normal open stops at the damage before it.
  EXPECT_EQ(fsckReadableRecords(*r), 4);
  // The sum is k5, which is broken; k6, which lies past the stop; k7 and k8, which lack their
  // dictionary; and the dictionary frame itself. The 4 readable ones are the 3 of the clean
  // segment and k4.
  EXPECT_EQ(fsckUnreadableRecords(*r), 1 + 1 + 2 + 1);
  const std::string text = r->String();
  // The three summary lines are searched as one string, which also fixes their order and that
  // nothing stands between them.
  EXPECT_NE(text.find("  3 segment(s), 4 record(s) readable\n  2 damaged run(s), 2 record(s) unreadable\n"
                      "  1 sound record(s) past damage that a normal open does not load\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("    DAMAGE at {} (+{} bytes, 1 record(s), crc)\n", badAt, hurt.len(badAt))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("    DAMAGE at {} (+{} bytes, 1 record(s), crc)\n", dictAt, keyed.len(dictAt))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  seg-1.d0.dat: 3 records, sidecar absent\n"), std::string::npos) << text;
}

// A store closed cleanly, then a segment deleted, one cut to a quarter and
// one emptied: fsck reports each against the directory snapshot, and the
// store's open reports the same files and records as lost.
TEST_F(FsckTable, SegmentsLostSinceTheLastCleanCloseAgreeWithTheOpen) {
  Options o;
  // A single shard puts the segments into one directory, and the small segment size spreads the
  // 300 records over several files.
  o.Shards = 1;
  o.SegmentSize = 4096;
  o.Dir = dir_.path();
  {
    // The inner scope ends the store's lifetime before the test alters its files. The clean Close
    // matters as well, because the losses are measured against the snapshot it leaves.
    auto c = Open(o, base::PosixFs());
    ASSERT_TRUE(c) << c.error().message();
    // The keys differ, so no put replaces another and 300 records are expected in the store at the
    // end.
    for (int i = 0; i < 300; i++) ASSERT_TRUE((*c)->putBody("k" + std::to_string(i), "body-" + std::to_string(i)));
    ASSERT_TRUE((*c)->Close());
  }
  std::vector<std::pair<int, std::string>> segs;
  for (const auto& e : std::filesystem::directory_iterator(at("0"))) {
    const std::string n = e.path().filename();
    // Keeps the data files and passes over sidecars, whose names end in .idx. The number is parsed
    // so that seg-10 sorts after seg-2, which comparing the names as text would reverse.
    if (n.starts_with("seg-") && n.ends_with(".dat")) segs.emplace_back(std::stoi(n.substr(4)), e.path());
  }
  std::sort(segs.begin(), segs.end());
  // Three segments are about to be damaged, so a fourth has to exist for some records to survive.
  ASSERT_GE(segs.size(), 4u);
  // Three ways to lose records: the file is gone, it is cut to 1024 of at most about 4096 bytes,
  // or it is there but empty.
  std::filesystem::remove(segs[0].second);
  std::filesystem::resize_file(segs[1].second, 1024);
  std::filesystem::resize_file(segs[2].second, 0);

  // The check runs before the store is reopened, because an open may change the directory, for
  // instance by removing leftovers.
  auto r = Fsck(base::PosixFs(), dir_.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fsckDamaged(*r));
  ASSERT_EQ(r->SnapshotLosses.size(), 3u);
  std::uint64_t lost = 0;
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(r->SnapshotLosses[i].path, segs[i].second);
    // Even the deleted and the emptied segment must show a number of lost records, which can come
    // from the snapshot but not from the file.
    EXPECT_GT(r->SnapshotLosses[i].records, 0u) << i;
    lost += r->SnapshotLosses[i].records;
  }
  const std::string text = r->String();
  EXPECT_NE(text.find("3 segment(s) deleted or cut short since the last clean close"), std::string::npos) << text;
  EXPECT_NE(text.find("  LOST " + segs[0].second + ": "), std::string::npos) << text;
  EXPECT_EQ(text.find("no damage found"), std::string::npos) << text;

  OpenReport rep;
  auto c = Open(o, base::PosixFs(), &rep);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(rep.shards.size(), 1u);
  ASSERT_EQ(rep.shards[0].lost.size(), 3u);
  // Both sides must name the same files in the same order with the same counts, so that a user who
  // runs the check first is told what the open will then report.
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(rep.shards[0].lost[i].path, r->SnapshotLosses[i].path);
    EXPECT_EQ(rep.shards[0].lost[i].records, r->SnapshotLosses[i].records);
  }
  // What is stored and what is lost must add up to the 300 records written, with one record of
  // slack below. A record counted both as stored and as lost would push the sum above 300.
  EXPECT_LE((*c)->StoredLen() + static_cast<std::int64_t>(lost), 300);
  EXPECT_GE((*c)->StoredLen() + static_cast<std::int64_t>(lost), 299);
  ASSERT_TRUE((*c)->Close());
}

// Which impossible superseded-by sequences the table keeps: one at or before
// its own commit always, one past every commit only when a snapshot gives the
// highest commit.
TEST_F(FsckTable, SupersedeAgainstTheHighestCommit) {
  SegBytes a, b;
  // The last argument is the superseding sequence: the first record names its own commit 5, the
  // second names 50, which is later than its commit 10.
  a.frame(5, "same", "body", 0, 5);
  b.frame(10, "ahead", "body", 0, 50);
  WriteTestFile(at("0/seg-1.d0.dat"), a.b);
  WriteTestFile(at("1/seg-2.d0.dat"), b.b);
  // Both entries have offset 0 because each record is the first in its segment.
  const FsckSupersede atOrBefore{at("0/seg-1.d0.dat"), 0, "same", 5, 5,
                                 "superseded at or before the commit that wrote it"};
  const FsckSupersede ahead{at("1/seg-2.d0.dat"), 0, "ahead", 10, 50, "superseded by a commit that never happened"};
  // An empty snap means that no snapshot file is written. The other fields say whether the highest
  // commit counts as known, what it is, and which entries are kept.
  struct Case {
    std::optional<std::uint64_t> snap;
    bool known;
    std::uint64_t maxSeq;
    std::vector<FsckSupersede> want;
  };
  // Without a snapshot the records give 10, but that is not known to be the highest commit, so 50
  // is not reported. A snapshot at 30 proves 50 impossible and one at 60 allows it. A snapshot at
  // 4 lies below the record at 10, so the maximum becomes 10 and 50 is reported again.
  const Case cases[] = {
      {std::nullopt, false, 10, {atOrBefore}},
      {30, true, 30, {atOrBefore, ahead}},
      {60, true, 60, {atOrBefore}},
      {4, true, 10, {atOrBefore, ahead}},
  };
  for (const Case& c : cases) {
    // Removes the snapshot of the previous case, which would otherwise still apply to a case
    // without one. Removing a file that does not exist is no error.
    std::filesystem::remove(at("1/dir.snap"));
    // The snapshot goes into shard 1 alone, and that is enough for the highest commit to count as
    // known.
    if (c.snap) WriteTestFile(at("1/dir.snap"), DirSnap(*c.snap));
    auto r = Fsck(base::PosixFs(), dir_.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->CommitSeqKnown, c.known) << c.maxSeq;
    EXPECT_EQ(r->MaxSeq, c.maxSeq) << c.maxSeq;
    EXPECT_EQ(r->Supersede, c.want) << c.maxSeq;
    EXPECT_FALSE(fsckDamaged(*r));
  }
}

// The table keeps the first 64 entries by path and offset, whatever the
// order of the shards.
TEST_F(FsckTable, SupersedeKeepsSixtyFour) {
  SegBytes first, second;
  std::vector<std::int64_t> offs;
  // The records have sequence 100 and are superseded by 1, which is impossible without a snapshot
  // to prove it. With 30 here and 40 below there are 70 entries for 64 places.
  for (int i = 0; i < 30; i++) second.frame(100, "s" + std::to_string(i), "b", 0, 1);
  for (int i = 0; i < 40; i++) offs.push_back(first.frame(100, "f" + std::to_string(i), "b", 0, 1));
  // The file of shard 1 has the lower segment number and is written first, yet shard 0 has to come
  // first in the result, as the whole path is compared and not the segment number.
  WriteTestFile(at("1/seg-1.d0.dat"), second.b);
  WriteTestFile(at("0/seg-9.d0.dat"), first.b);
  auto r = Fsck(base::PosixFs(), dir_.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Supersede.size(), kFsckSupersedeMax);
  // The 40 entries of shard 0 fill the first places in the order in which they were appended,
  // which is also the order of their offsets.
  for (std::size_t i = 0; i < 40; i++) {
    EXPECT_EQ(r->Supersede[i].Path, at("0/seg-9.d0.dat"));
    EXPECT_EQ(r->Supersede[i].Off, offs[i]);
  }
  EXPECT_EQ(r->Supersede[40].Path, at("1/seg-1.d0.dat"));
  // After those 40 there is room for 24 of shard 1, s0 to s23, so index 63 holds s23 and the last
  // six are dropped.
  EXPECT_EQ(r->Supersede[63].Key, "s23");
  // The heading gives the number of entries kept, 64. The highest commit of 100 comes from the
  // records, as no snapshot exists here.
  EXPECT_EQ(r->String().find("  64 record(s) with an impossible supersededBySeq (highest commit seen: 100):\n") !=
                std::string::npos,
            true);
}

}  // namespace
}  // namespace rovel::collections
