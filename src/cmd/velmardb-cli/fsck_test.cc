// velmardb-cli fsck: the tables it finds, what it prints for each verdict, the
// summary, and a whole run over a database directory on disk.
#include "cmd/velmardb-cli/fsck.h"

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_list_fail_fs.h"
#include "rovel/collections/testing/test_store_files.h"

namespace cli {
namespace {

namespace collections = rovel::collections;
using collections::testing::ListFailFs;
using collections::testing::TempDir;
using collections::testing::WriteTestFile;

// Keeps the order findTables returned, so comparing the result with an expected list checks the
// sorting as well as the selection.
std::vector<std::string> Names(const std::vector<fsckTable>& ts) {
  std::vector<std::string> out;
  for (const fsckTable& t : ts) out.push_back(t.Name);
  return out;
}

// The name "jobs" exists under both "tables" and "archives", which is what lets the cases tell a
// bare name from a full one. Sorting is by the printed name, so "archives/jobs" comes before
// "jobs".
TEST(FindTables, TablesAndArchivesByName) {
  TempDir db;
  for (const char* d : {"tables/jobs/0", "tables/slots", "archives/jobs", "archives/old"}) {
    std::filesystem::create_directories(db / d);
  }
  // A plain file under "tables" is not a table. The empty filter below would list "readme" if
  // findTables took files as well as directories.
  WriteTestFile(db / "tables/readme", "not a table");
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  // "jobs" equals the bare name in both trees and gives two tables, while "archives/jobs" equals
  // one full name and gives one. "old" shows that an archived table is also found without its
  // prefix.
  const Case cases[] = {
      {"", {"archives/jobs", "archives/old", "jobs", "slots"}},
      {"jobs", {"archives/jobs", "jobs"}},
      {"archives/jobs", {"archives/jobs"}},
      {"old", {"archives/old"}},
      {"slots", {"slots"}},
  };
  for (const Case& c : cases) {
    auto ts = findTables(base::PosixFs(), db.path(), c.filter);
    // The assertion leaves the test on an error, so the dereference on the next line is reached
    // only with a value.
    ASSERT_TRUE(ts) << c.filter << ": " << ts.error().message();
    EXPECT_EQ(Names(*ts), c.want) << c.filter;
  }
  auto ts = findTables(base::PosixFs(), db.path(), "archives/jobs");
  ASSERT_TRUE(ts);
  // Dir is the path on disk under the database directory, while Name is relative to it.
  EXPECT_EQ(ts->front().Dir, db / "archives/jobs");
}

// The order of the steps matters: the first two checks need a directory that holds no tables, and
// the last two need "tables" to exist.
TEST(FindTables, Failures) {
  TempDir db;
  // With no filter, finding nothing is an error rather than an empty list, and the message asks
  // about the directory itself.
  EXPECT_EQ(findTables(base::PosixFs(), db.path(), "").error().message(),
            "no tables found under " + db.path() + " (is that the database directory?)");
  // A filter that matches nothing is named in the message, quoted and escaped: a"b is shown as
  // "a\"b".
  EXPECT_EQ(findTables(base::PosixFs(), db.path(), "a\"b").error().message(),
            "no table named \"a\\\"b\" under " + db.path());
  // From here "tables" exists and "archives" still does not. The next error is about the filter,
  // so an absent "archives" does not count as a failed read.
  std::filesystem::create_directories(db / "tables/jobs");
  EXPECT_EQ(findTables(base::PosixFs(), db.path(), "slots").error().message(),
            "no table named \"slots\" under " + db.path());
  // The directory is there but listing it fails. That has to surface as a read error with its
  // cause, not as "no tables found".
  ListFailFs fs({db / "tables"});
  EXPECT_EQ(findTables(fs, db.path(), "").error().message(),
            "reading " + (db / "tables") + ": " + base::SysError("open " + (db / "tables"), EACCES).message());
}

// Builds an undamaged segment; each case then spoils the one field it is about. The directory part
// of Path does not appear in the expected segment lines, which show just the file name.
collections::FsckSegment Seg(std::string name, std::int64_t records) {
  collections::FsckSegment s;
  s.Path = "/db/tables/jobs/0/" + name;
  s.Records = records;
  s.Sidecar = "ok";
  return s;
}

// Builds a table that was read successfully: Report is set and Err is absent. Without further
// changes to the segments or strays there is nothing to report as damage.
fsckTable Table(std::vector<collections::FsckSegment> segs) {
  collections::FsckReport r;
  r.Dir = "/db/tables/jobs";
  r.Segments = std::move(segs);
  return fsckTable{"jobs", r.Dir, r, std::nullopt};
}

// Each case pins both the printed text and what the table adds to the tally, since the two can
// differ: a stray prints "no damage found" and still counts as a damaged table.
TEST(WriteFsckTable, Verdicts) {
  struct Case {
    const char* name;
    fsckTable table;
    std::string want;
    fsckTally tally;
  };
  // Dictionary 1 is the one the segment uses and it is present, so the table stays ok. An
  // unsupported columnar payload does not change the verdict or the 4 readable records either.
  fsckTable thin = Table({Seg("seg-1.d1.dat", 4)});
  thin.Report->Segments[0].DictID = 1;
  thin.Report->DictsPresent = {1};
  thin.Report->Segments[0].ColumnarUnsupported = true;
  // The segment is healthy and its 4 records stay readable. The stray alone turns the verdict to
  // DAMAGED and is counted under ignored.
  fsckTable stray = Table({Seg("seg-1.d0.dat", 4)});
  stray.Report->Strays = {{"/db/tables/jobs/0/x.txt", "not a segment data file; recovery ignores it"}};
  // The fourth field of a damage entry marks a torn tail. The entry at 40 counts as a damaged run
  // with 3 unreadable records; the torn tail at 96 is printed but adds neither a run nor its 1
  // record to the totals. The healthy seg-2 gets no line of its own, yet its 6 records make the
  // readable total 4 + 6 = 10.
  fsckTable runs = Table({Seg("seg-1.d0.dat", 4), Seg("seg-2.d0.dat", 6)});
  runs.Report->Segments[0].Damage = {{40, 16, 3, false, "crc"}, {96, 8, 1, true, "crc"}};
  // A damaged attribute dictionary costs the whole segment, so the 6 records of seg-2 move from
  // readable to unreadable and 4 remain readable.
  fsckTable keyed = Table({Seg("seg-1.d0.dat", 4), Seg("seg-2.d0.dat", 6)});
  keyed.Report->Segments[1].DictDamaged = true;
  // A table that could not be read has Err in place of Report. It adds 1 to damaged and nothing to
  // the record counts, because how many records it holds is unknown.
  fsckTable unread{"archives/old", "/db/archives/old", std::nullopt, base::Error::New("fsck: reading /x: boom")};
  // The last braces of a row follow the member order of fsckTally: damaged, readable, unreadable,
  // ignored.
  const Case cases[] = {
      {"thin dictionary and an unsupported payload stay ok", thin,
       "jobs: ok -- 1 segment(s), 4 record(s) readable\n\n", {0, 4, 0, 0}},
      {"a stray alone is damage", stray,
       "jobs: DAMAGED -- 1 segment(s), 4 record(s) readable\n"
       "    no damage found\n"
       "    IGNORED /db/tables/jobs/0/x.txt: not a segment data file; recovery ignores it\n\n",
       {1, 4, 0, 1}},
      {"a damaged run", runs,
       "jobs: DAMAGED -- 2 segment(s), 10 record(s) readable\n"
       "    1 damaged run(s), 3 record(s) unreadable\n"
       "    seg-1.d0.dat: 4 records, sidecar ok\n"
       "      DAMAGE at 40 (+16 bytes, 3 record(s), crc)\n"
       "      torn tail at 96 (+8 bytes, 1 record(s), crc)\n\n",
       {1, 10, 3, 0}},
      {"a damaged attribute dictionary loses its segment's records", keyed,
       "jobs: DAMAGED -- 2 segment(s), 4 record(s) readable\n"
       "    1 segment(s) with a damaged attribute dictionary, 6 record(s) unreadable\n"
       "    seg-2.d0.dat: 6 records, sidecar ok\n"
       "      DICTIONARY DAMAGED: every record of this segment is keyed by its attribute dictionary, so none can be "
       "read; repair leaves this segment alone\n\n",
       {1, 4, 6, 0}},
      {"unreadable", unread, "archives/old: CANNOT READ: fsck: reading /x: boom\n\n", {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::ostringstream w;
    // writeFsckTable adds to the tally it is given, so each case needs a fresh one or the counts
    // of earlier cases would leak in.
    fsckTally tally;
    writeFsckTable(w, c.table, tally);
    EXPECT_EQ(w.str(), c.want) << c.name;
    EXPECT_EQ(tally.damaged, c.tally.damaged) << c.name;
    EXPECT_EQ(tally.readable, c.tally.readable) << c.name;
    EXPECT_EQ(tally.unreadable, c.tally.unreadable) << c.name;
    EXPECT_EQ(tally.ignored, c.tally.ignored) << c.name;
  }
}

// The table count is passed separately because the tally does not hold it. With no damaged table
// the summary ends in "no damage found"; otherwise it gives the counts and says that nothing was
// changed.
TEST(WriteFsckSummary, CleanAndDamaged) {
  std::ostringstream clean, damaged;
  writeFsckSummary(clean, 2, {0, 12, 0, 0});
  EXPECT_EQ(clean.str(), "summary: 12 record(s) readable across 2 table(s)\nno damage found\n");
  writeFsckSummary(damaged, 3, {2, 12, 5, 1});
  EXPECT_EQ(damaged.str(),
            "summary: 12 record(s) readable across 3 table(s)\n"
            "2 table(s) damaged: 5 unreadable record(s), 1 ignored file(s)\n"
            "nothing was modified; fsck only reads\n");
}

// A whole run: a clean table, one whose dicts cannot be listed, and one with a
// stray file.
TEST(RunFsck, OverADatabaseDirectory) {
  TempDir db;
  // The shard directory is empty, so this table is reported as ok with 0 segments; having no data
  // is not damage.
  std::filesystem::create_directories(db / "tables/jobs/0");
  std::filesystem::create_directories(db / "tables/slots/dicts");
  std::filesystem::create_directories(db / "archives/jobs/0");
  // The name begins like a segment file, but the ".bak" ending makes it a stray.
  WriteTestFile(db / "archives/jobs/0/seg-1.d0.dat.bak", "x");
  // The files the table layer keeps beside a table's shards.
  const std::string key = base::Base64Encode(std::string(32, 'k')) + "\n";
  // These files sit beside the shards and must not be reported as strays. "jobs" has to stay ok,
  // and the archive's one IGNORED line has to be the ".bak" file.
  WriteTestFile(db / "tables/jobs/masterkey.unprotected", key);
  WriteTestFile(db / "archives/jobs/masterkey.unprotected", key);
  WriteTestFile(db / "archives/jobs/archiveconfig.json", "{}");
  // The failed listing concerns one table. The run must record it as CANNOT READ and still finish
  // the other tables and the summary.
  ListFailFs fs({db / "tables/slots/dicts"});
  std::ostringstream w;
  auto n = runFsck(w, fs, db.path(), "");
  ASSERT_TRUE(n) << n.error().message();
  // The two are archives/jobs, for its stray, and slots, which could not be read. They still come
  // back as a value: damage in a table is a result of the run, not an error of it.
  EXPECT_EQ(*n, 2);
  const std::string dicts = db / "tables/slots/dicts";
  EXPECT_EQ(w.str(), "fsck " + db.path() +
                         "\n3 table(s)\n\n"
                         "archives/jobs: DAMAGED -- 0 segment(s), 0 record(s) readable\n"
                         "    no damage found\n"
                         "    IGNORED " + (db / "archives/jobs/0/seg-1.d0.dat.bak") +
                         ": not a segment data file; recovery ignores it\n\n"
                         "jobs: ok -- 0 segment(s), 0 record(s) readable\n\n"
                         "slots: CANNOT READ: fsck: reading " + dicts + ": " +
                         base::SysError("open " + dicts, EACCES).message() +
                         "\n\n"
                         "summary: 0 record(s) readable across 3 table(s)\n"
                         "2 table(s) damaged: 0 unreadable record(s), 1 ignored file(s)\n"
                         "nothing was modified; fsck only reads\n");

  std::ostringstream only;
  auto one = runFsck(only, fs, db.path(), "archives/jobs");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
  // Finds the second newline by searching from just past the first, and so compares the two header
  // lines. The filtered run counts 1 table, and the unreadable slots no longer matters.
  EXPECT_EQ(only.str().substr(0, only.str().find('\n', only.str().find('\n') + 1)), "fsck " + db.path() + "\n1 table(s)");

  std::ostringstream none;
  // An empty directory name is refused before the header is printed, which the empty stream below
  // confirms.
  EXPECT_EQ(runFsck(none, fs, "", "").error().message(),
            "no database directory: pass -dir, or set VELMARDB_DIR or SPOOL");
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace cli
