/*
 * Tests the heartbeat row at two levels. The HeartbeatRow tests pass plain values to BuildAd,
 * LagSeconds and cutUTF8 around a fixed time, so names and ages can be compared exactly. The
 * HeartbeatWriter tests give a Writer a real table and read the stored row back after each beat,
 * with the source, clock or ticker replaced where a test must control it. The tests of Run put it
 * on a thread of its own and drive it through the ticker's Fire.
 */
#include "server/heartbeat.h"

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/beat.h"
#include "server/status_test_support.h"
#include "server/timer_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// A whole second, so that times such as kNow - 30s convert to Unix seconds without rounding.
const TimePoint kNow = std::chrono::system_clock::from_time_t(1'800'000'000);

using testing::boolOf;
using testing::stringOf;
using testing::writtenNames;

// The lag in bytes is fixed at 0 or 4096 to match caughtUp. Without lastSync the source counts as
// never synced. The path is only text: BuildAd learns about missing files from its caller.
SyncStatus source(std::string kind, bool caughtUp, TimePoint lastSync = {}) {
  SyncStatus s;
  s.Kind = std::move(kind);
  s.Source = "/spool/" + s.Kind;
  s.CaughtUp = caughtUp;
  s.LastSync = lastSync;
  s.LagBytes = caughtUp ? 0 : 4096;
  return s;
}

TEST(HeartbeatRow, HeadAttributes) {
  auto r = BuildAd("jobqd@submit01.example.org", "<10.0.0.1:9618>", "v0.36.1", "rovel 2.1", 7, kNow, 1500ms, {}, {},
                   {});
  // The whole list is compared, order included, which also proves that no source attributes and no
  // SpokeLagSeconds appear when there are no sources.
  EXPECT_EQ(writtenNames(*r), (std::vector<std::string>{"MirroredJobqdName", "MirroredJobqdAddress", "SpokeVersion",
                                                 "SpokeRovelVersion", "HeartbeatSeq", "HeartbeatTime",
                                                 "HeartbeatIntervalSeconds"}));
  EXPECT_EQ(stringOf(*r, "MirroredJobqdName"), "jobqd@submit01.example.org");
  EXPECT_EQ(stringOf(*r, "MirroredJobqdAddress"), "<10.0.0.1:9618>");
  EXPECT_EQ(r->EvaluateAttrInt("HeartbeatSeq"), 7);
  EXPECT_EQ(r->EvaluateAttrInt("HeartbeatTime"), 1'800'000'000);
  // Rounded up; no sources give no SpokeLagSeconds.
  EXPECT_EQ(r->EvaluateAttrInt("HeartbeatIntervalSeconds"), 2);

  // Name and address are independent; empty versions are left out.
  auto bare = BuildAd("", "<10.0.0.1:9618>", "", "", 1, kNow, 5s, {}, {}, {});
  EXPECT_EQ(writtenNames(*bare), (std::vector<std::string>{"MirroredJobqdAddress", "HeartbeatSeq", "HeartbeatTime",
                                                    "HeartbeatIntervalSeconds"}));
  // An exact 2 s must stay 2, while a single millisecond more gives 3.
  EXPECT_EQ(BuildAd("", "", "", "", 1, kNow, 2s, {}, {}, {})->EvaluateAttrInt("HeartbeatIntervalSeconds"), 2);
  EXPECT_EQ(BuildAd("", "", "", "", 1, kNow, 2001ms, {}, {}, {})->EvaluateAttrInt("HeartbeatIntervalSeconds"), 3);
}

TEST(HeartbeatRow, Sources) {
  // The two references differ so that the lag tells which one was used: 30 means the source's own
  // last sync, 90 the time it was last seen caught up.
  const TimePoint synced = kNow - 30s;
  const TimePoint seenUp = kNow - 90s;
  struct Case {
    const char* what;
    std::vector<SyncStatus> statuses;
    // Entry i of this list and of caughtUpAt belongs to statuses[i]; an empty entry in caughtUpAt
    // is the zero time, meaning never seen caught up.
    std::vector<bool> missing;
    std::vector<TimePoint> caughtUpAt;
    std::vector<std::string> want;  // attribute names after the head
    // nullopt requires the attribute to be absent, which is not the same as a lag of 0.
    std::optional<std::int64_t> spokeLag;
  };
  SyncStatus gap = source("history", true, synced);
  gap.Resyncs = 2;
  SyncStatus erring = source("job_queue.log", false, synced);
  erring.LastError = "read: input/output error";
  // The two cases with a missing file differ in what they do to the spoke's lag. A history file
  // never read is passed over, so the queue's 30 remains; a queue log never read withholds the
  // value although history has a lag of 30. The unpublished kind is skipped too, but the list of
  // statuses is not empty, so the spoke's lag is still written, as 0.
  const Case cases[] = {
      {"caught up: lag from its own last sync",
       {source("history", true, synced)}, {false}, {seenUp},
       {"HistoryCaughtUp", "HistoryLagBytes", "HistoryLastSyncTime", "HistoryLagSeconds", "HistoryGapDetected"},
       30},
      {"behind: lag from the last sync seen caught up",
       {source("job_epoch", false, synced)}, {false}, {seenUp},
       {"EpochCaughtUp", "EpochLagBytes", "EpochLastSyncTime", "EpochLagSeconds", "EpochGapDetected"}, 90},
      {"never seen caught up: no lag, none for the spoke",
       {source("job_queue.log", false, synced)}, {false}, {TimePoint{}},
       {"JobQueueCaughtUp", "JobQueueLagBytes", "JobQueueLastSyncTime"}, std::nullopt},
      {"a missing history file never read gives only FilePresent",
       {source("history", false), source("job_queue.log", true, synced)}, {true, false}, {{}, {}},
       {"HistoryFilePresent", "JobQueueCaughtUp", "JobQueueLagBytes", "JobQueueLastSyncTime", "JobQueueLagSeconds"},
       30},
      {"a missing queue log never read withholds the spoke's lag",
       {source("job_queue.log", false), source("history", true, synced)}, {true, false}, {{}, {}},
       {"JobQueueFilePresent", "HistoryCaughtUp", "HistoryLagBytes", "HistoryLastSyncTime", "HistoryLagSeconds",
        "HistoryGapDetected"},
       std::nullopt},
      {"a missing file that was read before keeps the full set",
       {source("job_queue.log", false, synced)}, {true}, {seenUp},
       {"JobQueueCaughtUp", "JobQueueLagBytes", "JobQueueLastSyncTime", "JobQueueLagSeconds"}, 90},
      {"the largest lag is the spoke's",
       {source("history", true, kNow - 5s), source("job_epoch", false, synced)}, {false, false}, {{}, kNow - 400s},
       {"HistoryCaughtUp", "HistoryLagBytes", "HistoryLastSyncTime", "HistoryLagSeconds", "HistoryGapDetected",
        "EpochCaughtUp", "EpochLagBytes", "EpochLastSyncTime", "EpochLagSeconds", "EpochGapDetected"},
       400},
      {"a kind not published adds nothing and the spoke's lag is 0",
       {source("mirror", true, synced)}, {false}, {{}}, {}, 0},
      {"a last sync ahead of now gives 0", {source("history", true, kNow + 10s)}, {false}, {{}},
       {"HistoryCaughtUp", "HistoryLagBytes", "HistoryLastSyncTime", "HistoryLagSeconds", "HistoryGapDetected"}, 0},
      {"gaps and errors", {gap, erring}, {false, false}, {{}, seenUp},
       {"HistoryCaughtUp", "HistoryLagBytes", "HistoryLastSyncTime", "HistoryLagSeconds", "HistoryGapDetected",
        "JobQueueCaughtUp", "JobQueueLagBytes", "JobQueueLastError", "JobQueueLastSyncTime", "JobQueueLagSeconds"},
       90},
  };
  for (const Case& c : cases) {
    auto r = BuildAd("", "", "", "", 1, kNow, 5s, c.statuses, c.missing, c.caughtUpAt);
    auto got = writtenNames(*r);
    std::vector<std::string> want = {"HeartbeatSeq", "HeartbeatTime", "HeartbeatIntervalSeconds"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // BuildAd adds this attribute after all the sources, so it belongs at the end of the expected
    // list.
    if (c.spokeLag) want.push_back("SpokeLagSeconds");
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(r->EvaluateAttrInt("SpokeLagSeconds"), c.spokeLag) << c.what;
  }

  // The loop above compares mostly names; this row checks values. The third status repeats the
  // history kind as a missing file, which adds only HistoryFilePresent and so leaves the values of
  // the first status in place.
  auto r = BuildAd("", "", "", "", 1, kNow, 5s, {gap, erring, source("history", false)}, {false, false, true},
                   {{}, seenUp, {}});
  EXPECT_EQ(boolOf(*r, "HistoryGapDetected"), true);
  EXPECT_EQ(boolOf(*r, "HistoryCaughtUp"), true);
  EXPECT_EQ(r->EvaluateAttrInt("HistoryLagBytes"), 0);
  EXPECT_EQ(r->EvaluateAttrInt("HistoryLastSyncTime"), 1'800'000'000 - 30);
  EXPECT_EQ(boolOf(*r, "JobQueueCaughtUp"), false);
  EXPECT_EQ(r->EvaluateAttrInt("JobQueueLagBytes"), 4096);
  EXPECT_EQ(stringOf(*r, "JobQueueLastError"), "read: input/output error");
  EXPECT_EQ(boolOf(*r, "HistoryFilePresent"), false);
}

// Lag is cut to whole seconds, so 2500 ms gives 2, whereas the interval in the row is rounded up.
// In the "behind" case the last sync is only 1 s old, but the source was not caught up then, so
// the lag counts from seenUp and is 60.
TEST(HeartbeatRow, LagSeconds) {
  const TimePoint seenUp = kNow - 60s;
  struct Case {
    const char* what;
    bool caughtUp;
    TimePoint lastSync;
    TimePoint caughtUpAt;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"caught up, synced", true, kNow - 2500ms, seenUp, 2},
      {"caught up, never synced", true, {}, seenUp, 60},
      {"caught up, never synced, never seen up", true, {}, {}, std::nullopt},
      {"behind", false, kNow - 1s, seenUp, 60},
      {"behind, never seen up", false, kNow - 1s, {}, std::nullopt},
      {"reference ahead of now", false, {}, kNow + 5s, 0},
  };
  for (const Case& c : cases) {
    SyncStatus s;
    s.CaughtUp = c.caughtUp;
    s.LastSync = c.lastSync;
    EXPECT_EQ(LagSeconds(c.caughtUpAt, kNow, s), c.want) << c.what;
  }
}

TEST(HeartbeatRow, LastErrorIsCutAtACharacterStart) {
  // A two-byte character on bytes 511 and 512: the cut falls before it.
  std::string twoByte = std::string(511, 'a') + "\xc3\xa9" + std::string(87, 'b');
  // 511 + 2 + 87 bytes. The check confirms that each escape is a single byte, on which the
  // position of the cut depends.
  ASSERT_EQ(twoByte.size(), 600u);
  EXPECT_EQ(cutUTF8(twoByte, 512), std::string(511, 'a'));
  // A one-byte character on byte 512: the first 512 bytes.
  std::string oneByte = std::string(510, 'a') + "\xc3\xa9" + std::string(88, 'b');
  // The two-byte character fills bytes 510 and 511 and is kept whole; the first dropped byte is a
  // 'b', so the cut does not move back.
  EXPECT_EQ(cutUTF8(oneByte, 512), oneByte.substr(0, 512));
  EXPECT_EQ(cutUTF8("short", 512), "short");
  // A text of exactly the maximum length comes back whole, with no look at the byte after its end.
  EXPECT_EQ(cutUTF8(std::string(512, 'x'), 512), std::string(512, 'x'));

  // Shows that BuildAd applies the cut to LastError with the same limit of 512 bytes.
  SyncStatus s = source("history", true, kNow);
  s.LastError = twoByte;
  auto r = BuildAd("", "", "", "", 1, kNow, 5s, {s}, {false}, {{}});
  EXPECT_EQ(stringOf(*r, "HistoryLastError"), std::string(511, 'a'));
}

// A source whose status the test changes between writes.
class MutableSource : public StatusSource {
 public:
  explicit MutableSource(SyncStatus s) : s_(std::move(s)) {}
  // Returns a copy made under the lock, so a later set does not change a status already handed
  // out.
  SyncStatus Status() const override {
    std::lock_guard l(mu_);
    return s_;
  }
  void set(SyncStatus s) {
    std::lock_guard l(mu_);
    s_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;  // guards s_
  SyncStatus s_;
};

std::shared_ptr<rovel::db::DB> openTable() {
  auto db = rovel::db::DB::OpenConfig({});
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void. After a failure the caller gets a null pointer.
  EXPECT_TRUE(db.has_value());
  return db ? *db : nullptr;
}

// Gives null when there is no row, so a test can tell that from a row lacking an attribute.
std::shared_ptr<rovel::Rovel> stored(rovel::db::DB& table) {
  auto row = table.LookupRovel(kHeartbeatKey);
  return row ? rovel::Rovel::FromAST(*row) : nullptr;
}

// The text must parse, since the result is dereferenced unchecked. An ASSERT that fails in here
// leaves only this helper; the calling test goes on.
void put(rovel::db::DB& table, std::string_view text) {
  auto tx = table.Begin();
  tx->NewRovel(kHeartbeatKey, *rovel::parser::ParseRovel(text));
  ASSERT_TRUE(tx->Commit().has_value());
}

// The stored attribute is evaluated, so 40 + 1 counts as 41 and the next beat is 42. A string or a
// real number is no integer and the count starts at 1, as it does without a row. The largest
// 64-bit value cannot be increased and starts over at 1 as well.
TEST(HeartbeatWriter, TheSequenceContinuesFromTheStoredRow) {
  struct Case {
    const char* stored;
    std::int64_t first;
  } cases[] = {
      {"[ HeartbeatSeq = 41; Other = 1 ]", 42},
      {"[ HeartbeatSeq = 40 + 1 ]", 42},
      {"[ HeartbeatSeq = \"41\" ]", 1},
      {"[ HeartbeatSeq = 4.5 ]", 1},
      {"[ Other = 1 ]", 1},
      {nullptr, 1},
      {"[ HeartbeatSeq = 9223372036854775807 ]", 1},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that no row is left over from the case before.
    auto table = openTable();
    if (c.stored) put(*table, c.stored);
    Writer w;
    w.Table = table;
    ASSERT_TRUE(w.WriteOnce().has_value());
    auto row = stored(*table);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->EvaluateAttrInt("HeartbeatSeq"), c.first) << (c.stored ? c.stored : "<none>");
    // The whole record is replaced.
    EXPECT_FALSE(row->Lookup("Other").has_value());
    // The second beat of the same Writer goes on from its own count: after the largest value the
    // row holds 1 and then 2.
    ASSERT_TRUE(w.WriteOnce().has_value());
    EXPECT_EQ(stored(*table)->EvaluateAttrInt("HeartbeatSeq"), c.first + 1);
  }
}

// Follows one source through being caught up, falling behind, a new Writer and the loss of its
// file. The new Writer continues the sequence from the table but knows nothing of earlier
// caught-up times, which are not stored in the row.
TEST(HeartbeatWriter, CaughtUpTimesLiveAsLongAsTheWriter) {
  base::TempDir dir;
  const std::string path = dir.Join("job_queue.log");
  std::ofstream(path) << std::string(100, 'x');
  SyncStatus up;
  up.Kind = "job_queue.log";
  up.Source = path;
  // CaughtUp is left unset in the status. The row still says true, because it is worked out from
  // this offset and the size of the file, here 100 of 100 bytes.
  up.Offset = 100;
  up.LastSync = kNow - 3s;
  auto src = std::make_shared<MutableSource>(up);
  auto table = openTable();
  TimePoint now = kNow;
  auto writer = [&] {
    auto w = std::make_unique<Writer>();
    w->Table = table;
    w->Sources = [src] { return std::vector<StatusSourcePtr>{src}; };
    w->Mirrored = [] { return std::pair<std::string, std::string>{"jobqd@submit01.example.org", ""}; };
    w->Version = "v0.36.1";
    // Reads the test's variable at each beat, so assigning to now moves the clock of both writers.
    w->Now = [&now] { return now; };
    return w;
  };
  auto w = writer();
  ASSERT_TRUE(w->WriteOnce().has_value());
  auto row = stored(*table);
  EXPECT_EQ(boolOf(*row, "JobQueueCaughtUp"), true);
  EXPECT_EQ(row->EvaluateAttrInt("JobQueueLagSeconds"), 3);
  EXPECT_EQ(row->EvaluateAttrInt("SpokeLagSeconds"), 3);
  EXPECT_EQ(stringOf(*row, "MirroredJobqdName"), "jobqd@submit01.example.org");
  EXPECT_FALSE(row->Lookup("MirroredJobqdAddress").has_value());
  EXPECT_EQ(stringOf(*row, "SpokeVersion"), "v0.36.1");
  // Interval was left at 0, so the row shows the default of 5 seconds.
  EXPECT_EQ(row->EvaluateAttrInt("HeartbeatIntervalSeconds"), 5);

  // The source falls 2 MiB behind; its lag counts from the last caught-up sync.
  SyncStatus behind = up;
  std::ofstream(path, std::ios::app) << std::string(2 << 20, 'y');
  // This newer sync did not catch up and must not become the reference. The last caught-up sync
  // was at kNow - 3s and the clock moves to kNow + 20s, so the lag is 23; counting from this sync
  // would give 15.
  behind.LastSync = kNow + 5s;
  src->set(behind);
  now = kNow + 20s;
  ASSERT_TRUE(w->WriteOnce().has_value());
  row = stored(*table);
  EXPECT_EQ(boolOf(*row, "JobQueueCaughtUp"), false);
  EXPECT_EQ(row->EvaluateAttrInt("JobQueueLagBytes"), 2 << 20);
  EXPECT_EQ(row->EvaluateAttrInt("JobQueueLagSeconds"), 23);
  EXPECT_EQ(row->EvaluateAttrInt("HeartbeatSeq"), 2);

  // A new writer has seen nothing caught up: no lag, and none for the spoke.
  auto fresh = writer();
  ASSERT_TRUE(fresh->WriteOnce().has_value());
  row = stored(*table);
  EXPECT_EQ(row->EvaluateAttrInt("HeartbeatSeq"), 3);
  EXPECT_FALSE(row->Lookup("JobQueueLagSeconds").has_value());
  EXPECT_FALSE(row->Lookup("SpokeLagSeconds").has_value());

  // The file goes away: read before, so the full set stays.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The status still carries a LastSync, and that keeps the full set of attributes although the
  // file is gone.
  ASSERT_TRUE(fresh->WriteOnce().has_value());
  EXPECT_TRUE(stored(*table)->Lookup("JobQueueCaughtUp").has_value());

  // Never read and missing: only FilePresent.
  SyncStatus never;
  never.Kind = "job_queue.log";
  never.Source = path;
  src->set(never);
  ASSERT_TRUE(fresh->WriteOnce().has_value());
  row = stored(*table);
  EXPECT_EQ(boolOf(*row, "JobQueueFilePresent"), false);
  EXPECT_FALSE(row->Lookup("JobQueueCaughtUp").has_value());
  EXPECT_FALSE(row->Lookup("SpokeLagSeconds").has_value());
}

TEST(HeartbeatWriter, RunWritesAtOnceThenOnEveryTick) {
  auto table = openTable();
  // The exact sequence numbers below need beats that come only from Fire.
  auto ticker = std::make_shared<Ticker>(std::chrono::nanoseconds::zero());
  // Starts at a value that Run would not ask for, so the check at the end also proves that the
  // factory was called.
  std::chrono::nanoseconds asked{-1};
  Writer w;
  w.Table = table;
  w.Interval = 1500ms;
  w.NewTicker = [&](std::chrono::nanoseconds d) {
    asked = d;
    return ticker;
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread keeps its own copy of the context pointer but only a reference to w, so w must live
  // until the join.
  std::thread task([&w, ctx = ctx] { w.Run(ctx); });
  // Run writes the first row on the other thread, so the test polls for it, up to 200 times 10 ms,
  // or about 2 seconds.
  for (int i = 0; i < 200 && !table->LookupRovel(kHeartbeatKey); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stored(*table));
  EXPECT_EQ(stored(*table)->EvaluateAttrInt("HeartbeatSeq"), 1);
  EXPECT_EQ(stored(*table)->EvaluateAttrInt("HeartbeatIntervalSeconds"), 2);
  ticker->Fire();  // returns once the tick is handled
  ticker->Fire();
  // One row at the start and one for each of the two ticks.
  EXPECT_EQ(stored(*table)->EvaluateAttrInt("HeartbeatSeq"), 3);
  cancel();
  task.join();
  // The factory sets asked on the other thread; reading it after the join avoids a data race.
  EXPECT_EQ(asked, 1500ms);
  ticker->Fire();  // no task: nothing happens
  EXPECT_EQ(stored(*table)->EvaluateAttrInt("HeartbeatSeq"), 3);
}

TEST(HeartbeatWriter, AFailedWriteIsLoggedAndTheLoopGoesOn) {
  testing::CapturedLog log;
  auto table = openTable();
  // The table is closed but not null, so WriteOnce passes its check for a table and the failure
  // comes from the table itself.
  ASSERT_TRUE(table->Close().has_value());
  auto ticker = std::make_shared<Ticker>(std::chrono::nanoseconds::zero());
  Writer w;
  w.Table = table;
  w.Logger = log.log();
  w.NewTicker = [&](std::chrono::nanoseconds) { return ticker; };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread task([&w, ctx = ctx] { w.Run(ctx); });
  ticker->Fire();
  ticker->Fire();
  cancel();
  task.join();
  int failures = 0;
  for (const auto& r : log.Records()) {
    // Must match the message in Run word for word; a changed text there would bring the count
    // below to 0.
    if (r.find("msg=\"syncstatus: writing heartbeat row failed\"") != std::string::npos) {
      failures++;
      EXPECT_NE(r.find("level=WARN"), std::string::npos) << r;
      EXPECT_NE(r.find("err="), std::string::npos) << r;
    }
  }
  // The write at the start and the two ticks each fail and each log once, which shows that a
  // failure does not end the loop.
  EXPECT_EQ(failures, 3);
}

}  // namespace
}  // namespace server
