/*
 * Drives the start-up timer with a hand-set clock and a hand-fired ticker and compares the
 * captured log records and status lines with exact text. The progress tests lay out a catalog of
 * dummy segment files, start the progress on it, feed in shard reports and finished opens, then
 * read the line or the records back. Rates follow from the durations passed in, while elapsed
 * times follow from the fake clock, so a test can set the two independently. The scanning, label,
 * rate and version helpers are checked without a timer. Field order and rounding are part of the
 * expected strings, so a changed log format fails here too.
 */
#include "server/startup_timer.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rovel/db/features.h"
#include "server/timer_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using rovel::collections::OpenIndexDiag;
using rovel::collections::OpenProgress;
using testing::CapturedLog;
using testing::FakeClock;

// Makes dir/sub/name with n segment files spread over two shard folders.
void MakeEntry(const std::string& dir, const std::string& sub, const std::string& name, int n) {
  // Files alternate between the folders: with n = 3, s0 gets seg0 and seg2 and s1 gets seg1, so a
  // correct count has to add up several subdirectories.
  for (int i = 0; i < n; ++i) {
    auto shard = std::filesystem::path(dir) / sub / name / ("s" + std::to_string(i % 2));
    // An ofstream does not create missing directories, so the shard folder has to exist before the
    // file is opened.
    std::filesystem::create_directories(shard);
    std::ofstream(shard / ("seg" + std::to_string(i) + ".dat")) << "x";
  }
  // Needed for n = 0, where the loop makes nothing: the entry must still exist as an empty
  // directory.
  std::filesystem::create_directories(std::filesystem::path(dir) / sub / name);
}

// Keeps the records whose message is exactly msg. The quotes on both sides matter: "opening the
// catalog" must not also pick up "still opening the catalog; ...".
std::vector<std::string> WithMessage(const std::vector<std::string>& records, const std::string& msg) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.find("msg=\"" + msg + "\"") != std::string::npos) out.push_back(r);
  }
  return out;
}

struct Fixture {
  CapturedLog log;
  FakeClock clock;
  Ticker ticker{0ns};
  base::TempDir dir;
  // Must stay the last member. Its initializer uses log, clock and ticker, and members are
  // destroyed in reverse order, so the timer goes first and its destructor ends the beat while
  // those objects still exist.
  std::unique_ptr<startupTimer> timer = std::make_unique<startupTimer>(log.log(), TimerOptions{clock.clock(), &ticker});

  // Makes the tables of the given sizes and starts the progress on them.
  void Start(const std::vector<std::pair<std::string, int>>& tables) {
    for (const auto& [name, segs] : tables) MakeEntry(dir.path(), "tables", name, segs);
    timer->startProgress(dir.path());
  }
  // Reports done of total for one shard directory, given relative to the catalog. elapsed is the
  // running time of that shard's phase, not the time since its previous report.
  void Progress(const std::string& shard, int done, int total, std::chrono::nanoseconds elapsed,
                const std::string& phase = "map_segments") {
    timer->onOpenProgress({dir.Join(shard), phase, done, total, elapsed});
  }
};

// Checks that the status line holds every one of wants.
void ExpectLineHas(const std::string& line, const std::vector<std::string>& wants) {
  for (const std::string& w : wants) EXPECT_NE(line.find(w), std::string::npos) << line << "\nlacks " << w;
}

TEST(ScanCatalogEntries, TablesThenArchivesInNameOrder) {
  base::TempDir dir;
  // Created before "ads" so that the expected order can't come from the order of creation. "ads"
  // has no segment files and must still be listed, with a count of 0.
  MakeEntry(dir.path(), "tables", "jobs", 3);
  MakeEntry(dir.path(), "tables", "ads", 0);
  MakeEntry(dir.path(), "archives", "history", 2);
  // Lies inside a shard folder but lacks the ".dat" ending, so the count of "jobs" stays 3.
  std::ofstream(dir.Join("tables/jobs/s0/notes.txt")) << "x";
  std::ofstream(dir.Join("tables/stray.dat")) << "x";  // not a directory: no entry
  std::filesystem::create_directories(dir.Join("other/x"));
  EXPECT_EQ(scanCatalogEntries(dir.path()), (std::vector<catalogEntry>{
                                                {"table", "ads", 0}, {"table", "jobs", 3}, {"archive", "history", 2}}));
  EXPECT_TRUE(scanCatalogEntries("").empty());
  EXPECT_TRUE(scanCatalogEntries(dir.Join("missing")).empty());
}

TEST(EntryLabel, OnlyTablesAndArchivesBelowTheDirectory) {
  struct Case {
    std::string dir, path, want;
  };
  // A shard path and the entry's own directory give the same label, and a trailing slash on dir
  // changes nothing. "/d/../e/tables/x" begins with "/d/" as text but leads outside it, so a plain
  // prefix comparison would not be enough.
  for (const Case& c : std::vector<Case>{
           {"/d", "/d/tables/jobs/s0", "table jobs"},
           {"/d", "/d/tables/jobs", "table jobs"},
           {"/d/", "/d/archives/x/shard/3", "archive x"},
           {"/d", "/d/tables", ""},
           {"/d", "/d/other/x", ""},
           {"/d", "/e/tables/x", ""},
           {"/d", "/d/../e/tables/x", ""},
           {"", "tables/x", ""},
       }) {
    EXPECT_EQ(entryLabel(c.dir, c.path), c.want) << c.dir << " " << c.path;
  }
}

TEST(OpenLabels, FourShownThenACount) {
  // Uses segs as the remaining count as well. A non-empty detail replaces the "N segs" text, as
  // entry "a" shows.
  auto entry = [](std::string name, std::int64_t segs, std::string detail = "") {
    return outstandingEntry{{"table", std::move(name), segs}, segs, 0, std::move(detail)};
  };
  std::vector<outstandingEntry> list = {entry("a", 3, "map_segments 1/4"), entry("b", 2), entry("c", 1), entry("d", 0)};
  EXPECT_EQ(openLabels(list), "table a(map_segments 1/4), table b(2 segs), table c(1 segs), table d(0 segs)");
  // The fifth entry is the first to be folded: four are shown without a suffix, five as four and
  // "+1 more".
  list.push_back(entry("e", 9));
  EXPECT_EQ(openLabels(list), "table a(map_segments 1/4), table b(2 segs), table c(1 segs), table d(0 segs), +1 more");
  EXPECT_EQ(openLabels({}), "");
}

TEST(FormatRatePhase, WithAndWithoutPhase) {
  EXPECT_EQ(formatRatePhase("", 10), "10.0 segments/s");
  EXPECT_EQ(formatRatePhase("map_segments", 20.04), "20.0 segments/s (map_segments)");
}

TEST(StartupTimer, SlowPhasesAndSteps) {
  Fixture f;
  // Each phase runs from the previous mark, so the clock steps are the phase lengths. The limit
  // for a slow phase is inclusive at 1s: 999ms is kept in phases() but not logged.
  f.clock.Advance(999ms);
  f.timer->mark("security-config");
  f.clock.Advance(1s);
  f.timer->mark("authz-policy");
  // Steps carry their own duration and don't depend on the clock; the same inclusive 1s limit
  // applies to them.
  f.timer->record("catalog-open", 1s);
  f.timer->record("ensure-tables", 999ms);
  EXPECT_EQ(f.log.log() != nullptr, true);
  EXPECT_EQ(f.log.Records(), (std::vector<std::string>{
                                 "level=INFO msg=\"startup phase slow\" phase=authz-policy took=1s",
                                 "level=INFO msg=\"startup step slow\" step=catalog-open took=1s",
                             }));
  EXPECT_EQ(f.timer->phases(), (std::vector<phaseTime>{{"security-config", 999ms}, {"authz-policy", 1s}}));
  EXPECT_EQ(f.timer->detail().size(), 2u);
}

TEST(StartupTimer, SlowTableOpenThreshold) {
  Fixture f;
  // The limit for a single open is 250ms, inclusive, and lower than the 1s used for phases and
  // steps.
  f.timer->recordTableOpen("table", "a", 249ms);
  f.timer->recordTableOpen("archive", "b", 250ms);
  EXPECT_EQ(f.log.Records(),
            (std::vector<std::string>{"level=INFO msg=\"slow table open\" kind=archive name=b took=250ms"}));
}

TEST(StartupTimer, SummaryKeepsTheFiveSlowestOpens) {
  Fixture f;
  f.clock.Advance(2s);
  f.timer->mark("security-config");
  // Marked without moving the clock, which gives a phase of 0s. It ties with "listener" in the
  // summary, where equal phases keep their call order.
  f.timer->mark("authz-policy");
  f.clock.Advance(3s);
  f.timer->mark("open-database");
  f.timer->mark("listener");
  int i = 0;
  // Six opens for five places: "e" with 100ms drops out of the slowest list but still counts in
  // opened=6 and in the sum of 2.4s. "b" and "d" tie at 500ms and stay in the order they were
  // recorded.
  for (auto d : {300ms, 500ms, 400ms, 500ms, 100ms, 600ms}) {
    f.timer->recordTableOpen("table", std::string(1, static_cast<char>('a' + i++)), d);
  }
  f.timer->record("catalog-open", 20ms);
  f.timer->record("rpc-server", 30ms);
  f.timer->done();
  auto r = f.log.Records();
  EXPECT_EQ(WithMessage(r, "startup timing"),
            (std::vector<std::string>{"level=INFO msg=\"startup timing\" total=5s phases=\"open-database=3s, "
                                      "security-config=2s, authz-policy=0s, listener=0s\""}));
  EXPECT_EQ(WithMessage(r, "startup catalog opens"),
            (std::vector<std::string>{"level=INFO msg=\"startup catalog opens\" opened=6 cpu=2.4s slowest=\"table "
                                      "f=600ms, table b=500ms, table d=500ms, table c=400ms, table a=300ms\""}));
  EXPECT_EQ(WithMessage(r, "startup detail"),
            (std::vector<std::string>{"level=INFO msg=\"startup detail\" steps=\"rpc-server=30ms, catalog-open=20ms\""}));
}

TEST(StartupTimer, SealMigrationResults) {
  struct Case {
    const char* name;
    rovel::db::MigrateSealedResult r;
    std::vector<std::string> records;  // the result's own record, then the summary's
  };
  const std::string done = "encrypted private attributes written before encryption was always on; later starts skip this";
  const std::string partial =
      "encryption of private attributes written before encryption was always on is incomplete; the next start "
      "resumes it";
  // The result's values are, in order, segments rewritten, segments examined, complete and
  // resumed. A complete run that rewrote nothing logs nothing. An incomplete one warns even with 0
  // segments, and is then counted in incomplete_tables but not in tables.
  const std::vector<Case> cases = {
      {"nothing to do", {0, 7, true, false}, {}},
      {"nothing rewritten but incomplete",
       {0, 7, false, true},
       {"level=WARN msg=\"" + partial + "\" table=jobs segments=0 examined=7 resumed=true",
        "level=WARN msg=\"encryption of pre-existing private attributes is incomplete; the next start resumes it\" "
        "tables=0 segments=0 incomplete_tables=1"}},
      {"rewritten",
       {5, 9, true, false},
       {"level=INFO msg=\"" + done + "\" table=jobs segments=5 examined=9 resumed=false",
        "level=INFO msg=\"encryption of pre-existing private attributes completed; later starts skip it\" tables=1 "
        "segments=5"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.timer->recordSealMigration("jobs", c.r);
    f.timer->done();
    auto r = f.log.Records();
    // done() logs the timing summary in every case, so it is removed before comparing.
    std::erase_if(r, [](const std::string& l) { return l.find("msg=\"startup timing\"") != std::string::npos; });
    EXPECT_EQ(r, c.records) << c.name;
  }
}

// The worked numbers: "map_segments" measured at 20 segments/s, one entry
// 120 of 400 through it, one entry of 35 segment files without progress.
TEST(StartupTimer, StatusLineWorkedNumbers) {
  Fixture f;
  f.Start({{"big", 1}, {"small", 35}});
  // 120 segments in 6s give 20 segments/s. Table big has 400 - 120 = 280 left in this phase plus
  // 400 for load_sidecars, which makes 680; with the 35 of table small the total is 715. The time
  // is 280 / 20 + 400 / 10 (seeded) = 14 + 40 = 54s, for the largest entry alone, because entries
  // open concurrently.
  f.Progress("tables/big/s0", 120, 400, 6s);
  // Elapsed is rounded to whole seconds: 1.6s shows as 2s, and 3.6s after the later advance as 4s.
  f.clock.Advance(1600ms);
  EXPECT_EQ(f.timer->statusLine(),
            "opening the catalog: elapsed=2s opened=0 of=2 open=\"table big(map_segments 120/400), table small(35 "
            "segs)\" segments_remaining=715 estimate_remaining=54s estimate_of=\"table big, 680 segments\" "
            "rate=\"20.0 segments/s (map_segments)\" rate_source=measured");
  // The finished table leaves the open list and its progress no longer counts. For table small, 35
  // segments at the seeded 10/s would take 3.5s; the expected 2s matches 35 / 20 = 1.75s, although
  // the rate shown is the seed.
  f.timer->recordTableOpen("table", "big", 3s);
  f.clock.Advance(2s);
  EXPECT_EQ(f.timer->statusLine(),
            "opening the catalog: elapsed=4s opened=1 of=2 open=\"table small(35 segs)\" segments_remaining=35 "
            "estimate_remaining=2s estimate_of=\"table small, 35 segments\" rate=\"10.0 segments/s\" "
            "rate_source=seeded last=\"table big\" since_last_table=2s");
  f.timer->recordTableOpen("table", "small", 1s);
  EXPECT_EQ(f.timer->statusLine(),
            "opening the catalog: elapsed=4s opened=2 of=2 last=\"table small\" since_last_table=0s");
  f.timer->stopProgress();
  EXPECT_EQ(WithMessage(f.log.Records(), "opening the catalog"),
            (std::vector<std::string>{
                "level=INFO msg=\"opening the catalog\" entries=2 segments=36 largest=\"table small\" "
                "largest_segments=35 estimate=4s rate=\"10.0 segments/s\" rate_source=seeded note=\"estimate is the "
                "largest entry at the current rate, which is refined from this machine's own progress as the open "
                "runs; entries open concurrently\""}));
}

TEST(StartupTimer, ShardSumsAndLaterPhases) {
  Fixture f;
  f.Start({{"t", 4}});
  // One shard has gone through rebuild_dir, so it counts for the other too.
  f.Progress("tables/t/s0", 1, 2, 5s, "rebuild_dir");
  // Only shards in the shown phase enter its counts: s1 and s2 add up to 30/100, while s0, still
  // in rebuild_dir, is left out.
  f.Progress("tables/t/s1", 10, 40, 5s);
  f.Progress("tables/t/s2", 20, 60, 5s);
  // map_segments: 2 /s, then 0.7 * 2 + 0.3 * 4 = 2.6 /s; rebuild_dir 0.2 /s.
  // remaining = (100 - 30) + 100 (rebuild_dir) + 100 (load_sidecars);
  // est = 70 / 2.6 + 100 / 0.2 + 100 / 10 (seeded) = 27 + 500 + 10.
  ExpectLineHas(f.timer->statusLine(),
                {"open=\"table t(map_segments 30/100)\" segments_remaining=270 estimate_remaining=8m57s",
                 "rate=\"2.6 segments/s (map_segments)\" rate_source=measured"});
  // A later report of the same shard and phase is measured from the last:
  // 0.7 * 2.6 + 0.3 * 3 = 2.72 /s.
  f.Progress("tables/t/s1", 40, 40, 15s);
  ExpectLineHas(f.timer->statusLine(), {"open=\"table t(map_segments 60/100)\" segments_remaining=240",
                                        "rate=\"2.7 segments/s (map_segments)\""});
}

TEST(StartupTimer, AVerySlowRateKeepsTheEstimateInRange) {
  Fixture f;
  f.Start({{"t", 1}});
  // One segment in about 292 years would put the estimate far beyond any duration. It is held at
  // 9223372036s, the whole seconds that fit in a 64-bit count of nanoseconds, which prints as
  // 2562047h47m16s.
  f.Progress("tables/t/s0", 1, 2'000'000'000, std::chrono::nanoseconds(INT64_MAX));
  ExpectLineHas(f.timer->statusLine(), {"estimate_remaining=2562047h47m16s"});
}

TEST(StartupTimer, EntryRateNeedsMoreThanFifteenSegments) {
  Fixture f;
  f.Start({{"a15", 15}, {"b16", 16}, {"c100", 100}});
  // 15 segments in 1s are too few to set a rate, so 100 segments are still estimated at the seeded
  // 10/s. The 16 of b16 are enough, giving 100 / 16 = 6.25s, shown as 6s.
  f.timer->recordTableOpen("table", "a15", 1s);
  ExpectLineHas(f.timer->statusLine(), {"estimate_remaining=10s estimate_of=\"table c100, 100 segments\""});
  f.timer->recordTableOpen("table", "b16", 1s);
  // 100 segments at 16 segments/s; the shown rate stays the seed.
  ExpectLineHas(f.timer->statusLine(), {"estimate_remaining=6s", "rate=\"10.0 segments/s\" rate_source=seeded"});
}

TEST(StartupTimer, FirstEntryWithoutProgressShowsTheSeed) {
  Fixture f;
  f.Start({{"x", 50}, {"y", 2}});
  // Table y has 9 + 10 = 19 segments left, fewer than the 50 of x, so x stays first. The line's
  // rate belongs to that first entry, so the rate measured on y must not appear there.
  f.Progress("tables/y/s0", 1, 10, 1s);
  ExpectLineHas(f.timer->statusLine(),
                {"open=\"table x(50 segs), table y(map_segments 1/10)\"",
                 "estimate_of=\"table x, 50 segments\" rate=\"10.0 segments/s\" rate_source=seeded"});
}

TEST(StartupTimer, FiveOutstandingEntriesShowAFifthItem) {
  for (int n : {4, 5}) {
    Fixture f;
    std::vector<std::pair<std::string, int>> tables;
    // Sizes grow with the names, so the expected order, d before a, shows sorting by remaining
    // segments and not by name.
    for (int i = 0; i < n; ++i) tables.emplace_back(std::string(1, static_cast<char>('a' + i)), i);
    f.Start(tables);
    ExpectLineHas(f.timer->statusLine(),
                  {n == 4 ? "open=\"table d(3 segs), table c(2 segs), table b(1 segs), table a(0 segs)\""
                          : "open=\"table e(4 segs), table d(3 segs), table c(2 segs), table b(1 segs), +1 more\""});
  }
}

TEST(StartupTimer, InMemoryDatabase) {
  Fixture f;
  // With an empty directory there is nothing to scan: no opening record is logged and the line has
  // no of= field. The beat still runs, and the report that follows matches no entry.
  f.timer->startProgress("");
  f.timer->onOpenProgress({"/tables/t/s0", "map_segments", 1, 10, 1s});
  f.clock.Advance(1s);
  EXPECT_EQ(f.timer->statusLine(), "opening the catalog: elapsed=1s opened=0");
  f.ticker.Fire();
  f.timer->stopProgress();
  EXPECT_EQ(f.log.Records(),
            (std::vector<std::string>{"level=INFO msg=\"still opening the catalog; nothing finished since the last "
                                      "report\" elapsed=1s opened=0 since_last_beat=0"}));
  EXPECT_EQ(statusLine(nullptr), "opening the catalog");
}

TEST(StartupTimer, BeatsUntilStopped) {
  Fixture f;
  MakeEntry(f.dir.path(), "tables", "a", 1);
  MakeEntry(f.dir.path(), "archives", "h", 2);
  f.timer->startProgress(f.dir.path());
  f.clock.Advance(15s);
  f.ticker.Fire();
  // The first beat must already have read the state here, since its record expects opened=0. At
  // 200ms the open stays under the slow limit and adds no record of its own, which keeps the count
  // at four.
  f.timer->recordTableOpen("archive", "h", 200ms);
  f.clock.Advance(15s);
  f.ticker.Fire();
  f.clock.Advance(15s);
  f.ticker.Fire();
  f.timer->stopProgress();
  f.ticker.Fire();  // no beat any more
  f.Progress("tables/a/s0", 1, 10, 1s);
  // A second stop must be harmless; the destructor will stop the beat once more.
  f.timer->stopProgress();
  const std::string still = "level=INFO msg=\"still opening the catalog; nothing finished since the last report\" ";
  const std::string a = "open=\"table a(1 segs)\" segments_remaining=1 estimate_remaining=0s "
                        "estimate_of=\"table a, 1 segments\" rate=\"10.0 segments/s\" rate_source=seeded";
  const std::string h = "open=\"archive h(2 segs), table a(1 segs)\" segments_remaining=3 estimate_remaining=0s "
                        "estimate_of=\"archive h, 2 segments\" rate=\"10.0 segments/s\" rate_source=seeded";
  auto r = f.log.Records();
  // The record from startProgress and three beats. since_last_beat counts the opens since the
  // previous beat, and 0 selects the "still opening" message.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], still + "elapsed=15s opened=0 since_last_beat=0 of=2 " + h);
  EXPECT_EQ(r[2], "level=INFO msg=\"opening the catalog\" elapsed=30s opened=1 since_last_beat=1 of=2 " + a +
                      " last=\"archive h\" since_last_table=15s");
  EXPECT_EQ(r[3], still + "elapsed=45s opened=1 since_last_beat=0 of=2 " + a +
                      " last=\"archive h\" since_last_table=30s");
  ExpectLineHas(f.timer->statusLine(), {"table a(1 segs)"});  // the report was dropped
}

TEST(StartupTimer, WithoutALogNothingIsLoggedOrStarted) {
  FakeClock clock;
  Ticker ticker(0ns);
  base::TempDir dir;
  MakeEntry(dir.path(), "tables", "a", 1);
  startupTimer t(nullptr, {clock.clock(), &ticker});
  // Has no effect without a log, not even the scan: the final line has no of= although the
  // directory holds a table. Opens are still counted.
  t.startProgress(dir.path());
  t.recordTableOpen("table", "a", 2s);
  t.mark("security-config");
  t.done();
  EXPECT_EQ(t.statusLine(), "opening the catalog: elapsed=0s opened=1 last=\"table a\" since_last_table=0s");
}

TEST(StartupTimer, OpenDiagnostics) {
  Fixture f;
  OpenIndexDiag d;
  d.Dir = "/db/tables/t/s0";
  // 500ms + 499ms = 999ms stays just below the 1s at which phase timing is logged. Adding
  // ZoneRecompute would wrongly reach 1399ms. The later 1ms of LoadDemand brings the sum to
  // exactly 1s.
  d.Timing.MapSegments = 500ms;
  d.Timing.LoadSidecars = 499ms;
  d.Timing.ZoneRecompute = 400ms;  // inside LoadSidecars, not added
  f.timer->onOpenDiag(d);
  EXPECT_TRUE(f.log.Records().empty());
  d.Timing.LoadDemand = 1ms;
  // Three sealed segments with only two key indexes and one attribute index adopted count as
  // incomplete adoption, which is logged whatever the timing. The reasons are printed in name
  // order.
  d.SealedSegments = 3;
  d.SidecarFiles = 2;
  d.KeyIndexAdopted = 2;
  d.AttrIndexAdopted = 1;
  d.Reasons = {{"sidecar-rejected", 1}, {"no-sidecar-file", 1}};
  d.StrandedSealedDeltas = 2;
  d.StrandedSealedKeys = {"k1", "k2"};
  f.timer->onOpenDiag(d);
  EXPECT_EQ(f.log.Records(),
            (std::vector<std::string>{
                "level=INFO msg=\"columnar index adoption at open\" dir=/db/tables/t/s0 sealed=3 sidecarFiles=2 "
                "keyAdopted=2 attrAdopted=1 reasons=\"map[no-sidecar-file:1 sidecar-rejected:1]\"",
                "level=WARN msg=\"stranded delta fragments in sealed segments\" dir=/db/tables/t/s0 count=2 "
                "keys=\"[k1 k2]\"",
                "level=INFO msg=\"table open phase timing\" dir=/db/tables/t/s0 sealed=3 mapSegments=500ms "
                "dirRestore=0s dirRebuilt=false publishDict=0s publishColumns=0s loadSidecars=499ms "
                "zoneRecompute=400ms zoneRecomputed=0 zoneUpgraded=0 zoneUpgradeFailed=0 zoneRecomputeOutlook=none "
                "reindex=0s rebuildOrdered=0s adoptSchema=0s loadDicts=0s loadDemand=1ms",
            }));
}

TEST(OpenTimingFields, ZoneRecomputeOutlook) {
  struct Case {
    int recomputed, upgraded, failed;
    const char* want;
  };
  // "one-time" needs at least one recomputed zone, as many upgraded as recomputed, and no failure.
  // With nothing recomputed the outlook is "none", even after a failed upgrade.
  for (const Case& c : std::vector<Case>{{0, 0, 0, "none"}, {2, 2, 0, "one-time"}, {2, 1, 0, "recurring"},
                                         {2, 2, 1, "recurring"}, {0, 0, 1, "none"}}) {
    OpenIndexDiag d;
    d.Timing.ZoneRecomputed = c.recomputed;
    d.Timing.ZoneUpgraded = c.upgraded;
    d.Timing.ZoneUpgradeFailed = c.failed;
    LogFields f = openTimingFields(d);
    ASSERT_EQ(f.size(), 18u);
    // The field is checked by position, so inserting a field before it breaks this test. The size
    // assertion above keeps the index in range.
    EXPECT_EQ(f[12], (LogField{"zoneRecomputeOutlook", c.want})) << c.recomputed << c.upgraded << c.failed;
  }
}

TEST(BuildIdentity, VersionTexts) {
  using velmarkit::version::BuildInfo;
  BuildInfo devel{{"velmardb", "(devel)", false}, {{"rovel", "v0.9.0", false}}, {{"vcs.revision", "0123456789abcdef"}}};
  BuildInfo shortRev{{"velmardb", "", false}, {}, {{"vcs.revision", "0123"}}};
  BuildInfo released{{"velmardb", "v1.2.0", false}, {{"tolvan", "v3", false}}, {}};
  struct Case {
    std::string builtIn;
    std::optional<BuildInfo> info;
    std::pair<std::string, std::string> want;
  };
  // A built-in text other than "dev" wins. For "dev", a released module version is used, and
  // "(devel)" becomes "devel+" with the first 12 characters of the revision. The second text is
  // the version of the "rovel" dependency, or "unknown" when it is not listed.
  for (const Case& c : std::vector<Case>{
           {"v0.36.1", devel, {"v0.36.1", "v0.9.0"}},
           {"dev", devel, {"devel+0123456789ab", "v0.9.0"}},
           {"", shortRev, {"", "unknown"}},
           {"dev", released, {"v1.2.0", "unknown"}},
           {"dev", std::nullopt, {"dev", "unknown"}},
       }) {
    EXPECT_EQ(buildIdentityOf(c.builtIn, c.info), c.want) << c.builtIn;
  }
  // Pins the version built into the program, so this line has to change together with it.
  EXPECT_EQ(buildIdentity().first, "v0.36.1");
}

}  // namespace
}  // namespace server
