/*
 * Exercises the archive table from creation through reopening, indexing, tuning, querying and
 * recovery after faults or a kill. The tests work in a fresh temporary directory, mostly through
 * the open helper, and many open the same directory twice to see which state comes from disk and
 * which from the caller. Two of them simulate a crash: one fails single file system calls while
 * the table is being created, the other kills a child process after a flush.
 */
#include "rovel/db/archive.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/db/test_files.h"
#include "rovel/parser/parser.h"
#include "rovel/value.h"

namespace rovel::db {
namespace {

using testfiles::readAll;
using testfiles::writeAll;

// The parse result is dereferenced unchecked, so a test must pass text that parses.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// A failed open is recorded with EXPECT, because ASSERT can't be used in a function that returns a
// value; the caller then gets null.
std::shared_ptr<ArchiveTable> open(const std::string& dir, ArchiveConfig cfg = {},
                                   std::optional<ArchiveKeyOptions> keys = std::nullopt) {
  auto t = openArchiveTable(dir, keys, std::move(cfg));
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? *t : nullptr;
}

// The consumer returns true to ask for the next record, so the whole sequence is drained.
std::vector<ast::RovelPtr> collect(const Seq<ast::RovelPtr>& seq) {
  std::vector<ast::RovelPtr> out;
  seq([&](const ast::RovelPtr& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

TEST(ArchiveTable, NewTableWritesItsSettingsFile) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  ArchiveConfig cfg;
  cfg.SegmentSize = 1 << 20;
  cfg.HotAttrs = {"Owner"};
  auto t = open(dir, cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(readAll(dir + "/archiveconfig.json"), *encodeConfig(cfg));
  ASSERT_TRUE(t->Close().has_value());
}

TEST(ArchiveTable, OpensBesideMasterKeyFilesOnly) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  std::filesystem::create_directories(dir);
  // This leftover alone doesn't make the directory count as an archive whose settings file was
  // lost, so the open goes ahead and writes the file.
  writeAll(dir + "/masterkeys.json.tmp", "x");
  EXPECT_TRUE(open(dir));
  EXPECT_TRUE(std::filesystem::exists(dir + "/archiveconfig.json"));
}

TEST(ArchiveTable, RefusesADirectoryHoldingOtherFiles) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  std::filesystem::create_directories(dir);
  // A single file the table doesn't recognize is enough: without a settings file next to it, the
  // open must fail and not start a new archive over existing data.
  writeAll(dir + "/notes", "x");
  auto t = openArchiveTable(dir, std::nullopt, {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "archive: " + dir +
                                     "/archiveconfig.json is missing, but the directory already holds the "
                                     "archive's files; the archive cannot be opened until the file is put back "
                                     "(from a backup)");
}

// A creation cut short at any call of any kind, with nothing cleaned up (as
// after a crash) and what was not synced forgotten, leaves a directory that
// opens as a table: never one refused as "already initialized".
TEST(ArchiveTable, ACreationCutShortAnywhereStillOpens) {
  using Op = base::FaultFs::Op;
  ArchiveConfig cfg;
  cfg.SegmentSize = 1 << 20;
  cfg.CategoricalAttrs = {"Cluster"};
  base::TempDir root;
  std::map<Op, int> calls;
  {
    // A fault-free creation counts the calls of each kind, which gives the number of places where
    // the runs below can be cut.
    base::FaultFs clean(base::PosixFs());
    auto t = openArchiveTable(root.Join("clean"), std::nullopt, cfg, &clean);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The counts are taken before Close, so they cover the creation alone.
    for (Op op : {Op::kOpen, Op::kWrite, Op::kFsync, Op::kRename, Op::kSyncDir, Op::kFallocate, Op::kTruncate,
                  Op::kMap, Op::kMsync})
      calls[op] = clean.Calls(op);
    ASSERT_TRUE((*t)->Close().has_value());
  }
  int cases = 0;
  for (const auto& [op, n] : calls) {
    // A kind that was called 3 times gives three cases, with skip at 0, 1 and 2, each in a
    // directory of its own.
    for (int skip = 0; skip < n; skip++) {
      const std::string dir = root.Join("a" + std::to_string(cases++));
      base::FaultFs fs(base::PosixFs());
      fs.FailCalls(op, EIO, skip);
      fs.FailCalls(Op::kUnlink, EIO);  // no clean-up, as after a crash
      auto t = openArchiveTable(dir, std::nullopt, cfg, &fs);
      fs.Heal();
      // One failed call need not fail the open, so both outcomes are accepted here; what counts is
      // the second open.
      if (t) {
        ASSERT_TRUE((*t)->Close().has_value());
      }
      // The faults are lifted first, then everything unsynced is thrown away, so the next open
      // sees only what would have survived a crash.
      fs.DropUnsynced();
      auto again = openArchiveTable(dir, std::nullopt, cfg, &fs);
      ASSERT_TRUE(again.has_value()) << "op " << static_cast<int>(op) << " cut after " << skip
                                     << " calls: " << again.error().message();
      ASSERT_TRUE((*again)->Append(rec("[ Cluster = \"c1\"; Owner = \"alice\" ]")).has_value());
      EXPECT_EQ((*again)->Count(), 1);
      ASSERT_TRUE((*again)->Close().has_value());
    }
  }
  // Without this the test would pass with nothing checked if the counts came back as zero.
  EXPECT_GT(cases, 5);
}

TEST(ArchiveTable, ReopenKeepsTheStoredSettings) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  ArchiveConfig first;
  first.CategoricalAttrs = {"Cluster"};
  first.RowGroupBytes = 4096;
  {
    auto t = open(dir, first);
    ASSERT_TRUE(t->Append(rec("[ Cluster = \"c1\"; Owner = \"alice\" ]")).has_value());
    ASSERT_TRUE(t->SetRowGroupBytes(8192).has_value());
    // The floor is not among the stored settings: 12 is set here and 0 is read after the reopen.
    t->SetGCFloor(12);
    EXPECT_TRUE(t->AddIndex({}, {"QDate"}));
    // A value index gives its attribute zone maps from now on.
    EXPECT_EQ(t->store().ZoneAttrs(), NameList{"QDate"});
    ASSERT_TRUE(t->Close().has_value());
  }
  // Every value here differs from the stored one, and none may win: row groups stay at the 8192
  // set later, neither the 4096 of creation nor the 1 given now.
  ArchiveConfig other;
  other.CategoricalAttrs = {"Owner"};
  other.RowGroupBytes = 1;
  other.Unordered = true;
  auto t = open(dir, other);
  EXPECT_EQ(t->IndexedAttrs().first, NameList{"Cluster"});
  EXPECT_EQ(t->IndexedAttrs().second, NameList{"QDate"});
  EXPECT_EQ(t->RowGroupBytes(), 8192);
  EXPECT_EQ(t->GCFloor(), 0);
  EXPECT_FALSE(t->Unordered());
  EXPECT_EQ(t->Count(), 1);
}

TEST(ArchiveTable, AFileThatIsNotJSONLeavesTheCallerSettings) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  { open(dir); }
  writeAll(dir + "/archiveconfig.json", "{not json");
  ArchiveConfig cfg;
  cfg.Unordered = true;
  auto t = open(dir, cfg);
  EXPECT_TRUE(t->Unordered());
  // Opening leaves the unreadable file as it was; the next change of settings replaces it, writing
  // the caller's Unordered along with the new hot attribute.
  EXPECT_EQ(readAll(dir + "/archiveconfig.json"), "{not json");
  t->AddHotAttrs({"Owner"});
  ArchiveConfig back;
  ASSERT_TRUE(decodeConfig(readAll(dir + "/archiveconfig.json"), back));
  EXPECT_TRUE(back.Unordered);
  EXPECT_EQ(back.HotAttrs, NameList{"Owner"});
}

TEST(ArchiveTable, SealedIndexAttributesAreDeclaredButNotIndexed) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"ENV", "Owner"};
  cfg.ValueAttrs = {"ClaimId", "QDate"};
  // The name env matches the declared ENV whatever its case. ClaimId is sealed although the list
  // doesn't hold it, so only Owner and QDate are left as plain indexes.
  auto t = open(dir, cfg, ArchiveKeyOptions{nullptr, {"env"}});
  EXPECT_EQ(t->IndexedAttrs().first, NameList{"Owner"});
  EXPECT_EQ(t->IndexedAttrs().second, NameList{"QDate"});
  EXPECT_EQ(t->SealedIndexes(), (NameList{"ENV", "ClaimId"}));
  EXPECT_TRUE(t->SealsValues());
  auto stored = t->Settings();
  EXPECT_EQ(stored.CategoricalAttrs, (NameList{"ENV", "Owner"}));
  EXPECT_EQ(stored.ValueAttrs, (NameList{"ClaimId", "QDate"}));
  EXPECT_TRUE(stored.EncryptedAttrs.empty());  // the catalog's default is not written
  EXPECT_TRUE(t->AddIndex({"Cluster"}, {}));
  // The file must keep the sealed names too. Had AddIndex written only the attributes that are
  // really indexed, ENV and ClaimId would be lost at the next open.
  ArchiveConfig back;
  ASSERT_TRUE(decodeConfig(readAll(dir + "/archiveconfig.json"), back));
  EXPECT_EQ(back.CategoricalAttrs, (NameList{"ENV", "Owner", "Cluster"}));
  EXPECT_EQ(back.ValueAttrs, (NameList{"ClaimId", "QDate"}));
}

TEST(ArchiveTable, AutoTuneWithoutAHorizonChangesNothing) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.IndexBackfillBytes = -1;
  auto t = open(root.Join("a"), cfg);
  auto r = t->AutoTune({});
  EXPECT_FALSE(r.Changed);
  EXPECT_TRUE(r.Changes.empty());
}

TEST(ArchiveTable, AutoTuneAddsNeverDropsAndTheMarksSurviveReopen) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  {
    auto t = open(dir);
    for (int i = 0; i < 40; i++)
      ASSERT_TRUE(t->Append(rec("[ Owner = \"u" + std::to_string(i % 4) + "\"; Site = \"s" + std::to_string(i % 3) +
                                "\" ]")));
    ASSERT_TRUE(t->Flush());
    std::vector<vm::Probe> both(2);
    both[0].Attr = "Owner";
    both[1].Attr = "Site";
    for (auto& p : both) {
      p.Op = "==";
      p.Vals.push_back(NewStringValue(std::string("x")));
    }
    // Demand names both attributes together, so it speaks for an index on each and for one over
    // the pair.
    for (int i = 0; i < 3; i++) t->store().RecordDemand(both);
    AutoTuneOptions o;
    o.Reindex = true;
    // The first pass adds the two single indexes and the second the composite; a single pass
    // doesn't do both.
    EXPECT_EQ(t->AutoTune(o).Changes.size(), 2u);  // Owner and Site
    const auto r = t->AutoTune(o);
    ASSERT_EQ(r.Changes.size(), 1u);
    EXPECT_EQ(r.Changes[0].Attr, "Owner+Site");
    // Nothing queries them now, yet an archive's indexes are never dropped.
    ASSERT_TRUE(t->AddIndex({"Cmd"}, {}));
    // Dropping is switched on with both minimums negative, and the pass must still leave the
    // unqueried Cmd index alone.
    o.DropUnused = true;
    o.DropUnusedMinWindow = std::chrono::nanoseconds(-1);
    o.DropUnusedMinQueries = -1;
    EXPECT_TRUE(t->AutoTune(o).Changes.empty());
    ASSERT_TRUE(t->Close().has_value());
  }
  auto t = open(dir);
  // Cmd is absent because it was added by hand; only the indexes the tuning made carry the mark.
  EXPECT_EQ(t->store().AutoIndexNames(), (NameList{"Owner", "Site"}));
  EXPECT_EQ(t->store().AutoCompositeNames(), (std::vector<NameList>{{"Owner", "Site"}}));
  EXPECT_EQ(t->CompositeAttrs(), (std::vector<NameList>{{"Owner", "Site"}}));
  ASSERT_TRUE(t->Close().has_value());
}

TEST(ArchiveTable, QueriesCountsAndLimits) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(t->Append(rec("[ N = " + std::to_string(i) + "; ClaimId = \"s\" ]")).has_value());
  }
  EXPECT_EQ(t->Count(), 10);
  // The values 5 to 9 match, so the count is 5; the second member turns false when the constraint
  // doesn't parse.
  EXPECT_EQ(t->CountConstraint("N >= 5"), (std::pair<std::int64_t, bool>{5, true}));
  EXPECT_FALSE(t->CountConstraint("N >=").second);
  // A limit of zero or below means no limit.
  for (std::int64_t limit : {0, -1}) EXPECT_EQ(collect(*t->QueryLimit("true", limit)).size(), 10u);
  EXPECT_EQ(collect(*t->QueryLimit("N < 8", 3)).size(), 3u);
  // Redaction takes ClaimId out of each record and leaves N as the only attribute.
  for (const auto& r : collect(*t->QueryLimitRedacted("true", 0))) {
    ASSERT_EQ(r->Attributes.size(), 1u);
    EXPECT_EQ(r->Attributes[0]->Name, "N");
  }
  auto bad = t->Query("N >");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("archive: parsing constraint: ")) << bad.error().message();
  std::int64_t sum = 0;
  (*t->QueryProject("N < 3", {"N"}))([&](const std::vector<Value>& row) {
    sum += *row.at(0).IntValue();
    return true;
  });
  EXPECT_EQ(sum, 3);
  // The sequence is made before Close but run after it, and must then end without yielding a
  // record.
  auto q = *t->Query("true");
  ASSERT_TRUE(t->Close().has_value());
  EXPECT_TRUE(collect(q).empty());
}

TEST(ArchiveTable, AppendOldParsesTheLineForm) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  ASSERT_TRUE(t->AppendOld("Owner = \"alice\"\nCpus = 4\n").has_value());
  EXPECT_EQ(t->CountConstraint("Cpus == 4").first, 1);
  auto bad = t->AppendOld("Owner = = =\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("archive: parsing ad: ")) << bad.error().message();
  // The line that failed to parse stored nothing.
  EXPECT_EQ(t->Count(), 1);
}

TEST(ArchiveTable, MaintainAfterStopDoesNothingButDemand) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  int rotations = 0;
  MaintainOptions o;
  o.OnRotate = [&](const RotateResult&) { ++rotations; };
  t->Maintain(o);
  t->StopMaintenance();
  EXPECT_TRUE(t->MaintenanceStopping());
  t->Maintain(o);
  EXPECT_EQ(rotations, 0);
}

// A child appends deferred records, flushes and reports; the parent kills it
// without warning and reopens the table.
TEST(ArchiveTable, DeferredAppendsSurviveAKillAfterFlush) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  { ASSERT_TRUE(open(dir)); }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kRecords = 3000;
  // The table was created and released before the fork, so the child inherits no open table. The
  // child leaves through _exit, which skips the destructors and so keeps it from removing the
  // parent's temporary directory.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto t = openArchiveTable(dir, std::nullopt, {});
    if (!t) _exit(2);
    for (int i = 0; i < kRecords; ++i) {
      if (!(*t)->AppendDeferred(rec("[ N = " + std::to_string(i) + " ]"))) _exit(3);
    }
    if (!(*t)->Flush()) _exit(4);
    char ok = 'k';
    if (write(fds[1], &ok, 1) != 1) _exit(5);
    // The child never closes the table, so the flush alone has to account for the records found
    // later.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0 and
  // the test fail, where it would otherwise wait forever.
  close(fds[1]);
  char got = 0;
  ASSERT_EQ(read(fds[0], &got, 1), 1);
  close(fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // This tells a child that was killed from one that left early with one of the codes 2 to 5.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto t = open(dir);
  EXPECT_EQ(t->Count(), kRecords);
  EXPECT_EQ(t->CountConstraint("N == 2999").first, 1);
}

}  // namespace
}  // namespace rovel::db
