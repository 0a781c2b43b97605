#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bulk_turns.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

constexpr int kRecords = 1'000'000;

std::unique_ptr<Collection> MakeStore(std::int64_t par) {
  Options o;
  o.Shards = 8;
  o.QueryParallelism = par;
  o.SegmentSize = 4 << 20;
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  (*c)->setInlineForOpen(true);
  return std::move(*c);
}

// One store for the whole binary: filling it is the slow part.
class ParallelScanTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = MakeStore(6).release();
    const char* owners[] = {"alice", "bob", "carol"};
    std::vector<AdUpdate> batch;
    for (int i = 0; i < kRecords; i++) {
      std::string t = "[ N = " + std::to_string(i) + "; Owner = \"" + owners[i % 3] +
                      "\"; A = " + std::to_string(i % 10) + " ]";
      auto ad = parser::ParseRovel(t);
      ASSERT_TRUE(ad);
      batch.push_back({"k" + std::to_string(i), *ad});
      if (batch.size() == 10'000) {
        ASSERT_TRUE(store_->Update(batch));
        batch.clear();
      }
    }
    ASSERT_TRUE(store_->Update(batch));
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static Collection* store_;
};
Collection* ParallelScanTest::store_ = nullptr;

std::vector<std::string> Collect(const Collection& c, bool parallel, const ScanPlan& plan) {
  std::vector<std::string> out;
  RecordVisitor v = [&](const ast::RovelPtr& ad) {
    out.push_back(ad->String());
    return true;
  };
  if (parallel) {
    runParallelQuery(c, v, plan);
  } else {
    ScanTasks t = gatherTasksPruned(c, plan);
    scanTasksSerial(c, t.tasks, v, plan);
  }
  return out;
}

// A request's scan of a large table waits for the request's bulk turn; a
// small table's asks for none.
TEST_F(ParallelScanTest, ALargeScanWaitsForItsBulkTurn) {
  base::BulkTurns turns;
  turns.SetCapacity(1);
  ASSERT_TRUE(turns.Take(nullptr));  // the only turn, held by the test
  auto small = MakeStore(6);
  std::vector<AdUpdate> few;
  for (int i = 0; i < 3; i++) few.push_back({"s" + std::to_string(i), *parser::ParseRovel("[ N = 1 ]")});
  ASSERT_TRUE(small->Update(few));
  auto q = vm::Parse("N < 10");
  ASSERT_TRUE(q);
  ScanPlan plan;
  plan.query = *q;
  std::atomic<int> smallRecords{-1}, largeRecords{-1};
  std::atomic<bool> smallHeld{true}, largeHeld{false};
  std::thread([&] {
    base::BulkTurn t(turns, base::Context::Background(), false);
    smallRecords = static_cast<int>(Collect(*small, true, plan).size());
    smallHeld = t.held();
  }).join();
  EXPECT_EQ(smallRecords, 3);
  EXPECT_FALSE(smallHeld);
  std::thread large([&] {
    base::BulkTurn t(turns, base::Context::Background(), false);
    largeRecords = static_cast<int>(Collect(*store_, true, plan).size());
    largeHeld = t.held();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (turns.Waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(turns.Waiting(), 1);
  EXPECT_EQ(largeRecords, -1);
  turns.Give();
  large.join();
  EXPECT_EQ(largeRecords, 10);
  EXPECT_TRUE(largeHeld);
  EXPECT_EQ(turns.Held(), 0);
}

TEST_F(ParallelScanTest, SerialAndSixWorkersReturnTheSameRecords) {
  const Collection& c = *store_;
  auto q = vm::Parse("A == 3 || Owner == \"bob\"");
  ASSERT_TRUE(q);
  ScanStats serialStats, parStats;
  QueryPhases phases;
  parStats.Phases = &phases;
  auto serial = Collect(c, false, ScanPlan{*q, false, &serialStats});
  auto par = Collect(c, true, ScanPlan{*q, false, &parStats});
  EXPECT_EQ(c.querySem().taken(), 0);
  // Tasks are delivered in order serially, in any order in parallel.
  std::vector<std::string> sorted = serial;
  std::sort(sorted.begin(), sorted.end());
  std::sort(par.begin(), par.end());
  EXPECT_EQ(par, sorted);
  EXPECT_EQ(serial.size(), 400'000u);  // A == 3: 100,000; bob: 333,333; both: 33,333
  EXPECT_EQ(parStats.RecordsVisited, kRecords);
  EXPECT_EQ(parStats.RowsMatched, serialStats.RowsMatched);
  EXPECT_EQ(parStats.RecordsVisited, serialStats.RecordsVisited);
  // Segments are counted once, not once per worker.
  EXPECT_EQ(parStats.SegmentsTotal, serialStats.SegmentsTotal);
  EXPECT_GT(parStats.SegmentsTotal, 8);
  EXPECT_GT(phases.Dur[static_cast<int>(Phase::Snapshot)].count(), 0);

  // The decoded-record query of the table takes the parallel path too.
  std::atomic<std::int64_t> n{0};
  Query(c, *q)([&](const ast::RovelPtr&) {
    n++;
    return true;
  });
  EXPECT_EQ(n.load(), 400'000);
}

TEST_F(ParallelScanTest, StopAfterTheFirstRecordDeliversNothingMore) {
  int seen = 0;
  runParallelQuery(*store_, [&](const ast::RovelPtr&) {
    seen++;
    return false;
  }, ScanPlan{});
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(store_->querySem().taken(), 0);
}

TEST_F(ParallelScanTest, AFailingWorkerSurfacesAfterSlotsAndWindowsAreReleased) {
  std::atomic<int> produced{0};
  int delivered = 0;
  try {
    runParallelQueryWith(
        *store_, [&](const ast::RovelPtr&) {
          delivered++;
          return true;
        },
        ScanPlan{}, [&](std::string_view, std::string_view) -> std::optional<ast::RovelPtr> {
          if (produced.fetch_add(1) == 5000) throw std::runtime_error("worker broke");
          return std::nullopt;
        });
    FAIL() << "no failure raised";
  } catch (const WorkerPanic& p) {
    EXPECT_NE(std::string(p.what()).find("worker broke"), std::string::npos) << p.what();
    // Raised after the slots were given back.
    EXPECT_EQ(store_->querySem().taken(), 0);
  }
  EXPECT_EQ(delivered, 0);
  // The store reads on normally afterwards.
  int seen = 0;
  runParallelQuery(*store_, [&](const ast::RovelPtr&) { return ++seen < 10; }, ScanPlan{});
  EXPECT_EQ(seen, 10);
}

TEST(ParallelScanSmallTest, SlotsAndThresholdDecideSerial) {
  auto c = MakeStore(6);
  // An empty table: no tasks, no visits.
  int seen = 0;
  runParallelQuery(*c, [&](const ast::RovelPtr&) { return ++seen > 0; }, ScanPlan{});
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(gatherTasksPruned(*c, ScanPlan{}).tasks.empty());
  for (int i = 0; i < 100; i++) {
    auto ad = parser::ParseRovel("[ A = " + std::to_string(i) + " ]");
    ASSERT_TRUE(ad);
    ASSERT_TRUE(c->Put("k" + std::to_string(i), *ad));
  }
  // Under 1 MiB of windows: serial, whatever the free slots; no slot kept.
  ScanTasks t = gatherTasksPruned(*c, ScanPlan{});
  EXPECT_GE(t.tasks.size(), 2u);
  EXPECT_LT(t.bytes, 1u << 20);
  t.release();
  EXPECT_TRUE(t.tasks.empty());
  seen = 0;
  runParallelQuery(*c, [&](const ast::RovelPtr&) { return ++seen > 0; }, ScanPlan{});
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(c->querySem().taken(), 0);
}

// Many small windows: the calling thread walks the first one itself and the
// workers start only once it has handed over a batch.
TEST(ParallelScanHeadTest, CallerWalksTheFirstWindowAndWorkersTheRest) {
  Options o;
  o.Shards = 8;
  o.QueryParallelism = 6;
  o.SegmentSize = 64 << 10;
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made) << made.error().message();
  auto& c = **made;
  c.setInlineForOpen(true);
  constexpr int kN = 200'000;
  std::vector<AdUpdate> batch;
  for (int i = 0; i < kN; i++) {
    auto ad = parser::ParseRovel("[ N = " + std::to_string(i) + "; A = " + std::to_string(i % 10) + " ]");
    ASSERT_TRUE(ad);
    batch.push_back({"k" + std::to_string(i), *ad});
    if (batch.size() == 10'000) {
      ASSERT_TRUE(c.Update(batch));
      batch.clear();
    }
  }
  ScanTasks t = gatherTasksPruned(c, ScanPlan{});
  ASSERT_GE(t.tasks.size(), 64u);
  ASSERT_LE(t.tasks[0].win->used * 32, t.bytes);
  t.release();

  // Every match exactly once, and the counters of one walk.
  for (const char* text : {"A == 3", "N == 123456", "N < 0"}) {
    SCOPED_TRACE(text);
    auto q = vm::Parse(text);
    ASSERT_TRUE(q);
    ScanStats serialStats, parStats;
    auto serial = Collect(c, false, ScanPlan{*q, false, &serialStats});
    auto par = Collect(c, true, ScanPlan{*q, false, &parStats});
    std::sort(serial.begin(), serial.end());
    std::sort(par.begin(), par.end());
    EXPECT_EQ(par, serial);
    EXPECT_EQ(parStats.RecordsVisited, kN);
    EXPECT_EQ(parStats.RowsMatched, serialStats.RowsMatched);
    EXPECT_EQ(parStats.SegmentsTotal, serialStats.SegmentsTotal);
    EXPECT_EQ(c.querySem().taken(), 0);
  }
  // A caller that stops gets exactly what it took, before and after the
  // workers start, and no slot stays taken.
  for (int want : {1, 10, 63, 64, 65, 1000, 50'000}) {
    SCOPED_TRACE(want);
    int seen = 0;
    runParallelQuery(c, [&](const ast::RovelPtr&) { return ++seen < want; }, ScanPlan{});
    EXPECT_EQ(seen, want);
    EXPECT_EQ(c.querySem().taken(), 0);
  }
  // Texts are made where records are decoded, workers included, and are
  // those of the records; a caller that stops gets what it took.
  auto q = vm::Parse("A == 3");
  ASSERT_TRUE(q);
  std::mutex mu;
  std::set<std::thread::id> renderers;
  const TextRender render = [&](const ast::RovelPtr& ad) {
    std::lock_guard lock(mu);
    renderers.insert(std::this_thread::get_id());
    return ad->String();
  };
  std::vector<std::string> texts;
  queryTextAs(c, *q, false, render)([&](std::string_view t) {
    texts.emplace_back(t);
    return true;
  });
  auto want = Collect(c, false, ScanPlan{*q, false, nullptr});
  std::sort(texts.begin(), texts.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(texts, want);
  EXPECT_GT(renderers.size(), 1u);
  int took = 0;
  queryTextAs(c, *q, false, render)([&](std::string_view) { return ++took < 5; });
  EXPECT_EQ(took, 5);
  EXPECT_EQ(c.querySem().taken(), 0);

  // A failure while the caller walks its window is raised as it is; one in
  // a worker afterwards as the worker's.
  for (int at : {10, 150'000}) {
    SCOPED_TRACE(at);
    std::atomic<int> produced{0};
    EXPECT_ANY_THROW(runParallelQueryWith(
        c, [&](const ast::RovelPtr&) { return true; }, ScanPlan{},
        [&](std::string_view, std::string_view rec) -> std::optional<ast::RovelPtr> {
          if (produced.fetch_add(1) == at) throw std::runtime_error("produce broke");
          return decodeRecord(c, false, rec);
        }));
    EXPECT_EQ(c.querySem().taken(), 0);
  }
}

TEST(QuerySlotsTest, TakesWithoutWaitingUpToCapacity) {
  QuerySlots s;
  s.setCapacity(2);
  EXPECT_TRUE(s.tryTake());
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
  s.give(1);
  EXPECT_TRUE(s.tryTake());
  s.give(2);
  EXPECT_EQ(s.taken(), 0);
  QuerySlots none;
  EXPECT_FALSE(none.tryTake());
}

}  // namespace
}  // namespace rovel::collections
