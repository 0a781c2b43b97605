/*
 * Exercises opening, persistence, closing, locking and maintenance options of a table. The tests
 * with a directory write or remove its files by hand between two opens and check what the next
 * open accepts, rebuilds or refuses. The concurrency tests force a particular overlap, such as a
 * drop inside an iteration or a commit behind a held lock, and then look at reader counts and
 * operation statistics. Tables are closed before their files are touched, since the next open has
 * to see the finished state.
 */
#include "rovel/db/db.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/test_files.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

using testfiles::readAll;
using testfiles::writeAll;
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// Records a failure and returns null in place of a table, so a test that could go on after a
// failed open checks the pointer first.
std::shared_ptr<DB> open(TableConfig c) {
  auto db = DB::OpenConfig(std::move(c));
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? *db : nullptr;
}

// A table whose codec file went missing is refused, not opened empty, and
// nothing is written over its files; with the file back every record is there.
// A table written uncompressed opens without it and gets it back.
TEST(DB, MissingCodecFileOfACompressedTableIsRefused) {
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "zstd" : "identity");
    base::TempDir root;
    const std::string dir = root.Join("t");
    std::filesystem::create_directories(dir);
    // Written before the first open, so this file decides which codec the new table uses.
    writeAll(dir + "/basecodec", compressed ? "zstd" : "identity");
    {
      TableConfig c;
      c.Dir = dir;
      auto db = open(std::move(c));
      for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(db->Put("k" + std::to_string(i), rec("[ a = \"some text to compress\" ]")).has_value());
      }
      ASSERT_TRUE(db->Close().has_value());
    }
    std::filesystem::remove(dir + "/basecodec");
    TableConfig c;
    c.Dir = dir;
    auto refused = DB::OpenConfig(c);
    if (compressed) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().message().find("basecodec file is missing"), std::string::npos)
          << refused.error().message();
      // The refused open must not have put the file back itself; a default written here would hide
      // the loss from the next open.
      EXPECT_FALSE(std::filesystem::exists(dir + "/basecodec"));
      // Here the test restores the file by hand, while in the other branch the open has already
      // written it.
      writeAll(dir + "/basecodec", "zstd");
    } else {
      ASSERT_TRUE(refused.has_value()) << refused.error().message();
      (void)(*refused)->Close();
      EXPECT_EQ(readAll(dir + "/basecodec"), "identity");
    }
    auto db = open(c);
    ASSERT_NE(db, nullptr);
    auto tx = db->Begin();
    // Both branches end in the same check: all fifty records are still there after the file was
    // lost.
    for (int i = 0; i < 50; i++) EXPECT_TRUE(tx->Has("k" + std::to_string(i))) << i;
    (void)db->Close();
  }
}

TEST(DB, InMemoryWritesNoFilesAndGetsNewIdentities) {
  auto a = open({});
  auto b = open({});
  EXPECT_TRUE(a->InMemory());
  // Two tables opened with the same empty configuration still get different identities.
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID().size(), 32u);
  EXPECT_EQ(a->InstanceID().size(), 32u);
  EXPECT_FALSE(a->EncryptedAtRest());
}

TEST(DB, DirectoryFilesAndIdentity) {
  base::TempDir root;
  const std::string dir = root.Join("t");
  std::string id;
  {
    TableConfig c;
    c.Dir = dir;
    auto db = open(std::move(c));
    id = db->ID();
    ASSERT_TRUE(db->Put("k", rec("[ a = 1 ]")).has_value());
    ASSERT_TRUE(db->Close().has_value());
  }
  // The file ends in a newline that is not part of the identity.
  EXPECT_EQ(readAll(dir + "/dbid"), id + "\n");
  EXPECT_EQ(readAll(dir + "/basecodec"), "zstd");
  EXPECT_TRUE(std::filesystem::exists(dir + "/masterkey.unprotected"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/indexcfg.json"));
  TableConfig c;
  c.Dir = dir;
  auto db = open(std::move(c));
  EXPECT_EQ(db->ID(), id);
  auto tx = db->Begin();
  EXPECT_TRUE(tx->Has("k"));
  (void)db->Close();

  // Surrounding white space is trimmed, so " abc \n" reads as "abc". A file with nothing but white
  // space counts as having no identity: a new one is made and written back.
  writeAll(dir + "/dbid", " abc \n");
  TableConfig c2;
  c2.Dir = dir;
  // The temporary handle goes away with this statement, before the file is rewritten below.
  EXPECT_EQ(open(std::move(c2))->ID(), "abc");
  writeAll(dir + "/dbid", " \n\t");
  TableConfig c3;
  c3.Dir = dir;
  auto fresh = open(std::move(c3));
  EXPECT_EQ(fresh->ID().size(), 32u);
  EXPECT_EQ(readAll(dir + "/dbid"), fresh->ID() + "\n");
}

TEST(DB, SettingsSurviveReopenAndCorruptFileOpensLikeMissing) {
  base::TempDir root;
  const std::string dir = root.Join("t");
  {
    TableConfig c;
    c.Dir = dir;
    c.EncAttrs = {"Secret"};
    auto db = open(std::move(c));
    // Names that differ only in case are one attribute. The first spelling is kept, and only the
    // name really added is returned.
    EXPECT_EQ(db->AddHotAttrs({"Owner", "owner"}), NameList{"Owner"});
    ASSERT_TRUE(db->Put("k", rec("[ Owner = \"alice\"; Secret = \"s3\" ]")).has_value());
    (void)db->Close();
  }
  // Compared byte for byte. Hot attributes keep their spelling while encrypted names are saved in
  // lower case, and settings without a value are left out altogether.
  EXPECT_EQ(readAll(dir + "/indexcfg.json"),
            "{\n  \"hot\": [\n    \"Owner\"\n  ],\n  \"encrypted\": [\n    \"secret\"\n  ]\n}");
  {
    TableConfig c;
    c.Dir = dir;  // no EncAttrs: the saved list still seals
    auto db = open(std::move(c));
    EXPECT_EQ(db->HotAttrs(), NameList{"Owner"});
    EXPECT_EQ(db->store().EncryptedAttrNames(), NameList{"secret"});
    auto tx = db->Begin();
    // The lookup returns the value as expression text, so a string carries its quotes. The
    // redacted view may return nothing or something else, but not this text.
    EXPECT_EQ(*tx->LookupAttr("k", "secret"), "\"s3\"");
    auto red = db->BeginRedacted();
    EXPECT_NE(red->LookupAttr("k", "secret").value_or(""), "\"s3\"");
    (void)db->Close();
  }
  // Unreadable settings do not stop the open; the table starts with none. The next change then
  // replaces the whole file, which afterwards holds just the new attribute.
  writeAll(dir + "/indexcfg.json", "{not json");
  TableConfig c;
  c.Dir = dir;
  auto db = open(std::move(c));
  EXPECT_TRUE(db->HotAttrs().empty());
  (void)db->AddHotAttrs({"Cmd"});
  EXPECT_EQ(readAll(dir + "/indexcfg.json"), "{\n  \"hot\": [\n    \"Cmd\"\n  ]\n}");
}

TEST(DB, LoadReconcilesIndexesWithFile) {
  base::TempDir root;
  const std::string dir = root.Join("t");
  std::filesystem::create_directories(dir);
  // The settings hold deliberate conflicts: Owner is listed under both kinds, and the automatic
  // mark spells qdate differently from the index. Owner ends up categorical only, and the mark is
  // matched without regard to case and reported as QDate.
  writeAll(dir + "/indexcfg.json",
           R"({"categorical": ["Owner"], "value": ["QDate", "Owner"], "auto": ["qdate"],
               "autoComposites": [["Owner", "QDate"], ["a", "b"]], "text": [["*"]], "schemaRequire": ["Req"],
               "timeTravel": true, "timeTravelMaxSeconds": 90})");
  TableConfig c;
  c.Dir = dir;
  auto db = open(std::move(c));
  auto [cat, val] = db->features().IndexedAttrs();
  EXPECT_EQ(cat, NameList{"Owner"});
  EXPECT_EQ(val, NameList{"QDate"});
  EXPECT_EQ(db->features().AutoIndexNames(), NameList{"QDate"});
  ASSERT_EQ(db->features().TextIndexes().size(), 1u);
  EXPECT_TRUE(db->features().TextIndexes()[0].all);
  // Builds the settings from the live state of the table, so the checks below show what loading
  // really installed and not what the file said.
  auto d = db->deriveIndexConfig({}, {});
  // A composite needs its components indexed: a and b are not.
  EXPECT_EQ(d.AutoComposites, std::vector<NameList>{(NameList{"Owner", "QDate"})});
  EXPECT_EQ(d.Text, std::vector<NameList>{NameList{"*"}});
  EXPECT_EQ(d.SchemaRequire, NameList{"req"});
  EXPECT_TRUE(d.TimeTravel);
  EXPECT_EQ(d.TimeTravelMaxSeconds, 90);

  // "{}" drops every index the store holds.
  (void)db->Close();
  writeAll(dir + "/indexcfg.json", "{}");
  TableConfig c2;
  c2.Dir = dir;
  auto db2 = open(std::move(c2));
  // Added directly to the features, bypassing the file, so that the reload has an index to drop.
  db2->features().addIndex({"x"}, {}, false);
  db2->loadIndexConfig();
  EXPECT_TRUE(db2->features().IndexedAttrs().first.empty());
}

TEST(DB, TimeTravelReachTruncatesToSeconds) {
  auto db = open({});
  // Neither reach is a whole number of seconds. 90900 ms becomes 90 and 1500 ms becomes 1;
  // rounding would give 91 and 2.
  db->store().SetTimeTravel(collections::TimeTravelOptions{std::chrono::milliseconds(90900),
                                                           std::chrono::milliseconds(1500)});
  auto d = db->deriveIndexConfig({}, {});
  EXPECT_TRUE(d.TimeTravel);
  EXPECT_EQ(d.TimeTravelMaxSeconds, 90);
  EXPECT_EQ(d.TimeTravelCheckpointSeconds, 1);
}

TEST(DB, ClosedTableSequencesYieldNothing) {
  auto db = open({});
  ASSERT_TRUE(db->Put("a", rec("[ x = 1 ]")).has_value());
  // The sequence is lazy: each call runs the query again. That is why the one obtained while the
  // table was open can be tried after the close, where it ends without visiting anything.
  auto seq = db->KeysWhere("x == 1");
  ASSERT_TRUE(seq.has_value());
  int n = 0;
  (*seq)([&](const std::string&) { return ++n, true; });
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(db->Close().has_value());
  n = 0;
  (*seq)([&](const std::string&) { return ++n, true; });
  EXPECT_EQ(n, 0);
  // A closed table admits no new readers.
  EXPECT_FALSE(db->AcquireRead());
  EXPECT_TRUE(db->Close().has_value()) << "a second close returns none";
}

TEST(DB, DropDuringIterationCompletesWhenLastReaderLeaves) {
  auto db = open({});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(db->Put("k" + std::to_string(i), rec("[ x = 1 ]")).has_value());
  auto seq = *db->KeysWhere("x == 1");
  int seen = 0;
  bool dropped = false;
  // Two iterations at once: the drop waits for the outer one.
  seq([&](const std::string&) {
    // The inner iteration, and with it the drop, runs only for the outer loop's first record. The
    // inner callback returns false and so ends after one record.
    if (seen++ == 0) {
      seq([&](const std::string&) {
        if (!dropped) {
          dropped = true;
          // The drop returns while both iterations are still inside. If it waited for readers
          // here, it would wait for its own thread and never come back.
          EXPECT_TRUE(db->Drop().has_value());
          EXPECT_FALSE(db->store().gate().readers() == 0);
        }
        return false;
      });
      // The inner iteration has left and the outer one still holds its place, so one reader
      // remains.
      EXPECT_EQ(db->store().gate().readers(), 1);
    }
    return true;
  });
  EXPECT_TRUE(dropped);
  EXPECT_EQ(db->store().gate().readers(), 0);
  EXPECT_FALSE(db->AcquireRead());
}

TEST(DB, SnapshotLockCountsWaitingCommits) {
  auto db = open({});
  EXPECT_EQ(db->OpStats().SnapshotLock.Count, 0);
  // Held so that the writer's commit has to queue behind it.
  auto release = db->lockSnapExclusive();
  std::thread writer([&] { EXPECT_TRUE(db->Put("k", rec("[ a = 1 ]")).has_value()); });
  // Gives the writer time to reach the lock. Reading through Begin does not need the exclusive
  // holder to finish, so the missing key can be observed meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(db->Begin()->Has("k")) << "the commit waits for the exclusive holder";
  release();
  writer.join();
  auto s = db->OpStats();
  EXPECT_EQ(s.SnapshotLock.Count, 1);
  EXPECT_EQ(s.SnapshotLockWait.Count, 1);
  EXPECT_GT(s.SnapshotLockWait.Nanos, 0);
  // Nobody holds the lock now, so the commit passes without waiting and the wait count stays at 1.
  ASSERT_TRUE(db->Put("k2", rec("[ a = 1 ]")).has_value());
  EXPECT_EQ(db->OpStats().SnapshotLockWait.Count, 1) << "an uncontended commit is not counted";
  EXPECT_NE(ToJSON(db->OpStats()).find("\"snapshotLockWait\":{\"count\":1"), std::string::npos)
      << ToJSON(db->OpStats());
}

TEST(DB, DeltaMaxAndMaintenanceOptions) {
  TableConfig c;
  // Zero asks for the default of 16, while a negative value asks for none and is stored as 0.
  c.DeltaMax = 0;
  EXPECT_EQ(open(std::move(c))->store().deltaMax(), 16);
  TableConfig d;
  d.DeltaMax = -5;
  EXPECT_EQ(open(std::move(d))->store().deltaMax(), 0);
  MaintainOptions o;
  // A negative budget turns the backfill off, zero selects the default of 268435456 bytes (256
  // MiB), and a positive number is taken as it is. The flag carries the on or off part.
  o.ArchiveIndexBackfillBytes = -1;
  EXPECT_EQ(o.ArchiveIndexBackfillBudget(), (std::pair<std::int64_t, bool>{0, false}));
  o.ArchiveIndexBackfillBytes = 0;
  EXPECT_EQ(o.ArchiveIndexBackfillBudget(), (std::pair<std::int64_t, bool>{268435456, true}));
  o.ArchiveIndexBackfillBytes = 1000;
  EXPECT_EQ(o.ArchiveIndexBackfillBudget(), (std::pair<std::int64_t, bool>{1000, true}));
  EXPECT_FALSE(o.ArchiveRetrainEvery().second);
}

TEST(DB, MaintenanceStopsAndPeriodicTaskEnds) {
  auto db = open({});
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  Duration seen{};
  // The hook runs while this thread reads the same variables, so mu guards both. It captures
  // locals by reference, and the periodic task must therefore have ended before they go out of
  // scope.
  db->setPeriodicPassHook([&](Duration period) {
    std::lock_guard l(mu);
    passes++;
    seen = period;
    cv.notify_all();
  });
  auto stop = db->StartMaintenance(std::chrono::milliseconds(5), {});
  {
    // Passes come one after another, at the period asked for.
    std::unique_lock l(mu);
    // The minute is only an upper bound for a slow machine; the wait ends as soon as two passes
    // have been seen.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return passes >= 2; }));
    EXPECT_EQ(seen, std::chrono::milliseconds(5));
  }
  stop();
  stop();  // a second call does nothing
  int after = 0;
  {
    std::lock_guard l(mu);
    after = passes;
  }
  // The task has ended: no pass runs once stop has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(passes, after);
  }
  // The returned stop function ends only its own periodic task. StopMaintenance marks the table
  // itself as stopping.
  EXPECT_FALSE(db->MaintenanceStopping());
  db->StopMaintenance();
  EXPECT_TRUE(db->MaintenanceStopping());
  db->Maintain({});
}

TEST(DB, TheDefaultMaintenancePeriodIsFifteenMinutes) {
  // Zero and negative periods both select the default; any positive one, however short, is used
  // unchanged.
  EXPECT_EQ(DB::MaintenancePeriod(Duration::zero()), std::chrono::minutes(15));
  EXPECT_EQ(DB::MaintenancePeriod(-std::chrono::seconds(1)), std::chrono::minutes(15));
  EXPECT_EQ(DB::MaintenancePeriod(std::chrono::milliseconds(5)), std::chrono::milliseconds(5));
}

TEST(DB, SealMigrationCallbacksNotCalledWhenNothingExamined) {
  bool a = false, b = false;
  TableConfig c;
  // A new table in memory has no sealed data to examine, so neither callback may fire during the
  // open.
  c.OnSealMigration = [&](std::int64_t) { a = true; };
  c.OnSealMigrationResult = [&](const MigrateSealedResult&) { b = true; };
  auto db = open(std::move(c));
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
}

}  // namespace
}  // namespace rovel::db
