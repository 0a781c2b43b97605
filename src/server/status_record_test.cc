/*
 * Checks how the database part of a record is measured, named and ordered. The AddAttrs tests fill
 * an AdInput by hand and read the attributes back, the LiveStatuses test measures a real file
 * against a fixed time, and the last test drives Augment over a catalog on disk. Order is checked
 * as well as values, through the names as written, because an insert under an existing name keeps
 * the old place. The fixed time makes ages and epoch seconds exact.
 */
#include "server/status_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/status_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;

using testing::boolOf;
using testing::FixedSource;
using testing::stringOf;
using testing::writtenNames;

std::optional<std::int64_t> intOf(const rovel::Rovel& r, std::string_view name) { return r.EvaluateAttrInt(name); }

// The underscores show how many characters were counted: E2 82 AC is one character and gives one,
// while E2 82, cut short, is two bad bytes and gives two.
TEST(Sanitize, Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"jobs-2024.\xc3\xa9", "jobs_2024__"},
      {"a_b", "a_b"},
      {"a-b", "a_b"},
      {"", "_"},
      {"Abc09_Z", "Abc09_Z"},
      {"x y", "x_y"},
      {"\xff\xfe", "__"},             // two invalid bytes, one "_" each
      {"\xe2\x82\xac", "_"},          // one three-byte character
      {"\xe2\x82", "__"},             // a cut sequence: each byte invalid
      {"\xf0\x9f\x98\x80z", "_z"},    // a four-byte character
      {"\xc0\xaf", "__"},             // an overlong form is invalid
      {"\xed\xa0\x80", "___"},        // a surrogate is invalid
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

// The cases sit on both sides of each limit: a lag of 1 MiB passes and one byte more does not, an
// age of 10 s passes and one millisecond more does not. Wherever the file can be measured, the
// reported flag is the opposite of the wanted one, so a status passed through unchanged would
// fail.
TEST(LiveStatuses, CaughtUpRule) {
  base::TempDir dir;
  const std::string file = dir.Join("history");
  const std::int64_t size = 3 << 20;
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, which is enough because the rule uses the file's size
    // and not its content.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // A fixed time, passed to liveStatusesAt; with the real clock the 10 s edge would depend on how
  // long the test takes.
  const TimePoint now = std::chrono::system_clock::from_time_t(1'800'000'000);
  struct Case {
    const char* what;
    std::string source;
    std::int64_t offset;
    TimePoint lastSync;
    bool reportedCaughtUp;
    std::int64_t wantSize, wantLag;
    bool wantCaughtUp;
  };
  const Case cases[] = {
      {"1 MiB behind, synced 10 s ago", file, size - (1 << 20), now - 10s, false, size, 1 << 20, true},
      {"1 MiB + 1 behind", file, size - (1 << 20) - 1, now - 1s, true, size, (1 << 20) + 1, false},
      {"synced 10.001 s ago", file, size - 100, now - 10001ms, true, size, 100, false},
      {"never synced", file, size - 100, TimePoint{}, true, size, 100, false},
      {"no lag, never synced", file, size, TimePoint{}, false, size, 0, true},
      {"file shorter than the offset", file, size + 5, TimePoint{}, false, size, 0, true},
      {"file missing: as reported", dir.Join("gone"), 7, TimePoint{}, true, 0, 0, true},
      {"no source: as reported", "", 7, TimePoint{}, false, 0, 0, false},
  };
  std::vector<StatusSourcePtr> sources;
  for (const auto& c : cases) {
    SyncStatus s;
    s.Kind = "history";
    s.Source = c.source;
    s.Offset = c.offset;
    s.LastSync = c.lastSync;
    s.CaughtUp = c.reportedCaughtUp;
    sources.push_back(std::make_shared<FixedSource>(s));
  }
  auto got = liveStatusesAt([&] { return sources; }, now);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(got[i].FileSize, c.wantSize) << c.what;
    EXPECT_EQ(got[i].LagBytes, c.wantLag) << c.what;
    EXPECT_EQ(got[i].CaughtUp, c.wantCaughtUp) << c.what;
    EXPECT_EQ(got[i].Offset, c.offset) << c.what;
  }
  EXPECT_TRUE(LiveStatuses(nullptr).empty());
}

// The starting point of the AddAttrs tests. What is not set here keeps its default: no address,
// tables, sources, exporters or importers, and no optional part.
AdInput baseInput() {
  AdInput in;
  in.Watch = true;
  in.Now = std::chrono::system_clock::from_time_t(1'800'000'000);
  return in;
}

// The names a-b and a_b both become a_b. The attributes show the later table alone, while the
// totals count both and the archive: 1 + 5 + 9 = 15 ads, 10 + 50 + 0 = 60 live bytes, 11 + 2 + 0 =
// 13 damaged records.
TEST(AddAttrs, TablesShareSanitizedNames) {
  AdInput in = baseInput();
  // Field order after the name: archive flag, ads, live bytes, dead bytes, segments, deltas,
  // fulls, damaged records.
  in.Tables = {
      {"a-b", false, 1, 10, 2, 1, 3, 4, 11},
      {"a_b", false, 5, 50, 6, 2, 7, 8, 2},
      {"old", true, 9, 0, 0, 0, 0, 0, 0},
  };
  auto r = rovel::Rovel::New();
  AddAttrs(*r, in);
  // The later table's values in the earlier's places.
  EXPECT_EQ(intOf(*r, "Table_a_b_Ads"), 5);
  EXPECT_EQ(intOf(*r, "Table_a_b_Fulls"), 8);
  EXPECT_EQ(boolOf(*r, "Table_old_Archive"), true);
  EXPECT_EQ(intOf(*r, "Table_old_Ads"), 9);
  EXPECT_EQ(intOf(*r, "Table_old_LiveBytes"), 0);
  // Counts table entries and not distinct names, so the clash still gives 3.
  EXPECT_EQ(intOf(*r, "NumTables"), 3);
  EXPECT_EQ(intOf(*r, "TotalAds"), 15);
  EXPECT_EQ(intOf(*r, "TotalLiveBytes"), 60);
  EXPECT_EQ(intOf(*r, "TotalDeadBytes"), 8);
  // Summed over every table, the sanitised names' clash aside.
  EXPECT_EQ(intOf(*r, "DamagedRecords"), 13);
  // Three flags, seven names for the two tables that share a_b, seven for old, then NumTables: 18
  // names for three tables.
  const std::vector<std::string> want = {
      "TimeTravelEnabled", "Encrypted", "WatchSupported",
      "Table_a_b_Ads", "Table_a_b_LiveBytes", "Table_a_b_DeadBytes", "Table_a_b_Segments",
      "Table_a_b_Archive", "Table_a_b_Deltas", "Table_a_b_Fulls",
      "Table_old_Ads", "Table_old_LiveBytes", "Table_old_DeadBytes", "Table_old_Segments",
      "Table_old_Archive", "Table_old_Deltas", "Table_old_Fulls", "NumTables"};
  auto names = writtenNames(*r);
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + want.size()), want);
}

// Tested by presence as well as by value, since a part left out must leave no attribute at all,
// not a zero or empty one.
TEST(AddAttrs, OptionalParts) {
  struct Case {
    const char* what;
    std::string address;
    std::optional<Mirrored> mirrored;
    std::optional<Federation> federation;
    std::vector<std::string> present, absent;
  };
  Federation fed{"Region == \"east\"", 4, 1, 1, 1, 1, 0, 30, true};
  Federation fedUnknown = fed;
  // The 30 s stays set, so the missing attribute shows that the flag decides and not the value.
  fedUnknown.MaxStalenessKnown = false;
  const Case cases[] = {
      {"nothing optional", "", std::nullopt, std::nullopt, {"Syncing", "NumExporters", "NumImportJobs"},
       {"MyAddress", "MirroredJobqdName", "MirroredJobqdAddress", "FederationConstraint", "SourcesTotal",
        "SourcesUntrusted", "MaxSourceStaleness", "TimeTravelMaxDistanceSeconds"}},
      {"mirrored address without a name", "", Mirrored{"", "<10.0.0.1:9618>"}, std::nullopt, {},
       {"MirroredJobqdName", "MirroredJobqdAddress"}},
      {"mirrored name only", "", Mirrored{"jobqd@submit01.example.org", ""}, std::nullopt, {"MirroredJobqdName"},
       {"MirroredJobqdAddress"}},
      {"mirrored both", "", Mirrored{"jobqd@submit01.example.org", "<10.0.0.1:9618>"}, std::nullopt,
       {"MirroredJobqdName", "MirroredJobqdAddress"}, {}},
      {"hub", "127.0.0.1:5000", std::nullopt, fed,
       {"MyAddress", "FederationConstraint", "SourcesTotal", "SourcesFresh", "SourcesStale", "SourcesAbsent",
        "SourcesRetiring", "SourcesUntrusted", "MaxSourceStaleness"},
       {}},
      {"hub with unknown staleness", "", std::nullopt, fedUnknown, {"FederationConstraint", "SourcesTotal"},
       {"MaxSourceStaleness"}},
  };
  for (const auto& c : cases) {
    AdInput in = baseInput();
    in.Address = c.address;
    in.Mirrored = c.mirrored;
    in.Federation = c.federation;
    auto r = rovel::Rovel::New();
    AddAttrs(*r, in);
    for (const auto& n : c.present) EXPECT_TRUE(r->Lookup(n).has_value()) << c.what << ": " << n;
    for (const auto& n : c.absent) EXPECT_FALSE(r->Lookup(n).has_value()) << c.what << ": " << n;
    EXPECT_EQ(boolOf(*r, "Syncing"), false) << c.what;
  }
  // Outside the case table the values are checked: an address already in brackets stays whole,
  // query part included, and a bare one gains brackets. The second AddAttrs call writes into the
  // same record and replaces the value.
  AdInput in = baseInput();
  in.Address = "<10.0.0.2:7000?sock=x>";
  in.Federation = fed;
  auto r = rovel::Rovel::New();
  AddAttrs(*r, in);
  EXPECT_EQ(stringOf(*r, "MyAddress"), "<10.0.0.2:7000?sock=x>");
  EXPECT_EQ(intOf(*r, "MaxSourceStaleness"), 30);
  EXPECT_EQ(stringOf(*r, "FederationConstraint"), "Region == \"east\"");
  in.Address = "10.0.0.2:7000";
  AddAttrs(*r, in);
  EXPECT_EQ(stringOf(*r, "MyAddress"), "<10.0.0.2:7000>");
}

// Reasons without a count are published as 0. unknown-key has no entry in the table of reasons, so
// its 9 adds no attribute to the run of names compared at the end.
TEST(AddAttrs, DeltaCounters) {
  AdInput in = baseInput();
  in.Delta.FallbackRemoval = 1;
  in.Delta.UnreadableBase = 3;
  in.Delta.UnreadableReasons = {{"record-crc", 2}, {"sealed-needs-key", 1}, {"unknown-key", 9}};
  in.Delta.LastDecodeStage = "patch";
  // 250 bytes are cut to 200 and given three dots, 203 in all; exactly 200, tried below, is not
  // over the limit and passes unchanged.
  in.Delta.LastDecodeError = std::string(250, 'e');
  auto r = rovel::Rovel::New();
  AddAttrs(*r, in);
  EXPECT_EQ(intOf(*r, "DeltaFallbackRemoval"), 1);
  EXPECT_EQ(intOf(*r, "DeltaUnreadableBase"), 3);
  EXPECT_EQ(intOf(*r, "DeltaUnreadableRecordCRC"), 2);
  EXPECT_EQ(intOf(*r, "DeltaUnreadableSealedNeedsKey"), 1);
  EXPECT_EQ(intOf(*r, "DeltaUnreadableNotVisible"), 0);
  EXPECT_EQ(stringOf(*r, "DeltaLastDecodeStage"), "patch");
  EXPECT_EQ(stringOf(*r, "DeltaLastDecodeError"), std::string(200, 'e') + "...");
  in.Delta.LastDecodeError = std::string(200, 'f');
  AddAttrs(*r, in);
  EXPECT_EQ(stringOf(*r, "DeltaLastDecodeError"), std::string(200, 'f'));
  // The sixteen reasons in their order, between the base count and the stage.
  auto names = writtenNames(*r);
  auto at = std::find(names.begin(), names.end(), "DeltaUnreadableBase");
  ASSERT_NE(at, names.end());
  const std::vector<std::string> want = {
      "DeltaUnreadableNotVisible",       "DeltaUnreadableSegmentGone",     "DeltaUnreadableReassemble",
      "DeltaUnreadableDecode",           "DeltaUnreadableRecordCRC",       "DeltaUnreadableNoVersions",
      "DeltaUnreadableNoBase",           "DeltaUnreadableChainReassemble", "DeltaUnreadableChainDecompress",
      "DeltaUnreadableFlagMismatch",     "DeltaUnreadableChainBaseDecode", "DeltaUnreadableChainPatchDecode",
      "DeltaUnreadableChainBroken",      "DeltaUnreadableIndexPending",    "DeltaUnreadableSealedNeedsKey",
      "DeltaUnreadableSealFailed",       "DeltaLastDecodeStage"};
  // Counts the base attribute itself plus the 17 names after it, the sixteen reasons and the
  // stage, so the range built next stays inside the list.
  ASSERT_GE(names.end() - at, static_cast<std::ptrdiff_t>(want.size() + 1));
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + want.size()), want);
}

// The three sources show the differences by kind: history publishes its resyncs, job_queue.log has
// Resyncs at 4 but gets no attribute for it, and the unknown kind adds nothing.
TEST(AddAttrs, SourcesExportersImporters) {
  AdInput in = baseInput();
  SyncStatus hist;
  hist.Kind = "history";
  hist.Source = "/var/spool/history";
  hist.Offset = 10;
  hist.FileSize = 12;
  hist.LagBytes = 2;
  hist.Resyncs = 1;
  // Half a second off a whole number, to show truncation on both values: the age of 3.5 s becomes
  // 3, while the sync time 1,799,999,996.5 becomes 1,799,999,996, which is now minus 4.
  hist.LastSync = in.Now - 3500ms;
  hist.LastResync = in.Now - 100s;
  SyncStatus queue;
  queue.Kind = "job_queue.log";
  queue.LastError = "read failed";
  queue.Resyncs = 4;
  queue.LastSync = in.Now + 5s;  // a clock step back reads as 0 s since
  SyncStatus other;
  other.Kind = "something-else";
  in.Sources = {hist, queue, other};
  ExporterStatus e;
  e.Name = "kafka-jobs";
  e.Kind = "kafka";
  e.Running = true;
  e.Restarts = 2;
  e.DocsIndexed = 100;
  e.LastBeat = in.Now - 7s;
  // Has an error and no beat, the reverse of the exporter before it, so both optional parts are
  // seen present and absent.
  ExporterStatus idle;
  idle.Name = "drop";
  idle.Kind = "dropbox";
  idle.LastErr = "exit status 3";
  ImporterStatus j;
  j.Name = "east pool";
  j.Jobqds = 3;
  j.LastCycle = in.Now - 60s;
  in.Exporters = {e, idle};
  in.Importers = {j};
  auto r = rovel::Rovel::New();
  AddAttrs(*r, in);

  EXPECT_EQ(boolOf(*r, "Syncing"), true);
  EXPECT_EQ(stringOf(*r, "HistorySource"), "/var/spool/history");
  EXPECT_EQ(intOf(*r, "HistoryLagBytes"), 2);
  EXPECT_EQ(intOf(*r, "HistorySecondsSinceSync"), 3);
  EXPECT_EQ(intOf(*r, "HistoryLastSyncTime"), 1'800'000'000 - 4);
  EXPECT_EQ(boolOf(*r, "HistoryGapDetected"), true);
  EXPECT_EQ(intOf(*r, "HistoryLastResyncTime"), 1'800'000'000 - 100);
  EXPECT_FALSE(r->Lookup("HistoryLastError").has_value());
  EXPECT_FALSE(r->Lookup("JobQueueSource").has_value());
  EXPECT_EQ(stringOf(*r, "JobQueueLastError"), "read failed");
  EXPECT_EQ(intOf(*r, "JobQueueSecondsSinceSync"), 0);
  EXPECT_FALSE(r->Lookup("JobQueueResyncs").has_value());
  EXPECT_FALSE(r->Lookup("JobQueueGapDetected").has_value());

  EXPECT_EQ(intOf(*r, "NumExporters"), 2);
  EXPECT_EQ(stringOf(*r, "Exporter_kafka_jobs_Kind"), "kafka");
  EXPECT_EQ(boolOf(*r, "Exporter_kafka_jobs_Running"), true);
  EXPECT_EQ(intOf(*r, "Exporter_kafka_jobs_SecondsSinceBeat"), 7);
  EXPECT_FALSE(r->Lookup("Exporter_kafka_jobs_LastError").has_value());
  EXPECT_FALSE(r->Lookup("Exporter_drop_LastBeatTime").has_value());
  EXPECT_EQ(stringOf(*r, "Exporter_drop_LastError"), "exit status 3");
  EXPECT_EQ(intOf(*r, "NumImportJobs"), 1);
  EXPECT_EQ(intOf(*r, "ImportJob_east_pool_Jobqds"), 3);
  EXPECT_EQ(intOf(*r, "ImportJob_east_pool_LastCycleTime"), 1'800'000'000 - 60);
  EXPECT_FALSE(r->Lookup("ImportJob_east_pool_LastBeatTime").has_value());

  // Nothing of the unknown kind, and the exporter part follows the sources.
  auto names = writtenNames(*r);
  for (const auto& n : names) EXPECT_EQ(n.find("something"), std::string::npos) << n;
  auto num = std::find(names.begin(), names.end(), "NumExporters");
  ASSERT_NE(num, names.end());
  // The queue ends with its sync age because it has no resync part, and the unknown source after
  // it adds nothing in between.
  EXPECT_EQ(*(num - 1), "JobQueueSecondsSinceSync");
  EXPECT_EQ(names.back(), "ImportJob_east_pool_LastCycleTime");
}

// Names match without regard to case: the new MyAddress changes the value of the existing
// myaddress and leaves its spelling and place alone. Zeta also keeps its place, ahead of the names
// added later.
TEST(AddAttrs, ExistingNamesKeepTheirPlace) {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("MyType", "VelmarDB");
  r->InsertAttrString("myaddress", "<old>");
  r->InsertAttr("Zeta", 1);
  AdInput in = baseInput();
  in.Address = "127.0.0.1:1";
  AddAttrs(*r, in);
  auto names = writtenNames(*r);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "MyType");
  EXPECT_EQ(names[1], "myaddress");
  EXPECT_EQ(names[2], "Zeta");
  EXPECT_EQ(stringOf(*r, "MyAddress"), "<127.0.0.1:1>");
}

// Runs the whole path from stored tables to attributes. jobs is created before a-jobs, so the name
// order checked at the end does not simply repeat the order of creation.
TEST(Augment, FromCatalog) {
  base::TempDir dir;
  rovel::db::CatalogConfig cc;
  cc.Dir = dir.Join("db");
  auto cat = rovel::db::Catalog::OpenCatalogConfig(std::move(cc));
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  auto t = (*cat)->CreateTable("jobs");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE((*t)->Put("k1", *rovel::parser::ParseRovel("[Key = \"k1\"; Owner = \"alice\"]")).has_value());
  ASSERT_TRUE((*t)->Put("k2", *rovel::parser::ParseRovel("[Key = \"k2\"; Owner = \"bob\"]")).has_value());
  (*t)->SetTimeTravel(std::chrono::milliseconds(90'500), std::chrono::seconds(10));
  ASSERT_TRUE((*cat)->CreateTable("a-jobs").has_value());
  auto arch = (*cat)->CreateArchiveTable("history", rovel::db::ArchiveConfig{});
  ASSERT_TRUE(arch.has_value()) << arch.error().message();
  ASSERT_TRUE((*arch)->Append(*rovel::parser::ParseRovel("[Key = \"h1\"]")).has_value());

  int exporterCalls = 0;
  // The null sources and importers give empty lists. The exporter lambda captures exporterCalls by
  // reference, so augment must not run once that variable is gone.
  auto augment = Augment(
      **cat, nullptr,
      [&] {
        exporterCalls++;
        ExporterStatus e;
        e.Name = "x";
        e.Kind = "kafka";
        return std::vector<ExporterStatus>{e};
      },
      nullptr, "127.0.0.1:7001",
      {WithMirrored([] { return std::optional<Mirrored>(Mirrored{"jobqd@submit01.example.org", ""}); }),
       WithFederation([] { return std::optional<Federation>(); })});
  auto r = rovel::Rovel::New();
  augment(*r);
  // A second run into the same record replaces values in place, so the counts below do not double.
  augment(*r);
  EXPECT_EQ(exporterCalls, 2);  // nothing cached between records
  EXPECT_EQ(stringOf(*r, "MyAddress"), "<127.0.0.1:7001>");
  EXPECT_EQ(intOf(*r, "Table_jobs_Ads"), 2);
  EXPECT_GT(*intOf(*r, "Table_jobs_LiveBytes"), 0);
  EXPECT_EQ(intOf(*r, "Table_a_jobs_Ads"), 0);
  EXPECT_EQ(intOf(*r, "Table_history_Ads"), 1);
  EXPECT_EQ(boolOf(*r, "Table_history_Archive"), true);
  EXPECT_EQ(intOf(*r, "NumTables"), 3);
  EXPECT_EQ(boolOf(*r, "TimeTravelEnabled"), true);
  // The 90,500 ms set on jobs, truncated to whole seconds; one table with time travel is enough
  // for the catalog to report it.
  EXPECT_EQ(intOf(*r, "TimeTravelMaxDistanceSeconds"), 90);
  EXPECT_EQ(boolOf(*r, "WatchSupported"), true);
  EXPECT_EQ(boolOf(*r, "Syncing"), false);
  EXPECT_EQ(intOf(*r, "NumExporters"), 1);
  EXPECT_EQ(intOf(*r, "NumImportJobs"), 0);
  EXPECT_EQ(stringOf(*r, "MirroredJobqdName"), "jobqd@submit01.example.org");
  // The federation function is set but returns no value, which leaves the part out just as an
  // absent function does.
  EXPECT_FALSE(r->Lookup("FederationConstraint").has_value());
  // Mutable tables first in name order, then archives.
  auto names = writtenNames(*r);
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Table_a_jobs_Ads"), pos("Table_jobs_Ads"));
  EXPECT_LT(pos("Table_jobs_Fulls"), pos("Table_history_Ads"));
  ASSERT_TRUE((*cat)->Close().has_value());
}

}  // namespace
}  // namespace server
