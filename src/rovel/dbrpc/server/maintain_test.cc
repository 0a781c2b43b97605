/*
 * Checks the pacing of the background loops, the log records of maintenance results and the effect
 * of propose hooks on the session attributes. The loop tests put a scripted clock into the server:
 * waits return at once and are recorded, fake tables push the time forward as if a pass had taken
 * that long, and the last scripted wait blocks until Close. The loops run on their own threads, so
 * a test sets the clock before StartMaintenance, polls until the expected waits are recorded,
 * closes the server and then compares. The log tests swap the log sink for one that collects
 * records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/server/server.h"

namespace rovel::dbrpc {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(MaintenanceRearm, HundredTimesThePassOrTheInterval) {
  struct Case {
    nanoseconds took, want;
  };
  // 30 s times 100 is 3000 s, or 50 minutes, and 10 minutes become 1000. For 5 s the product is
  // 500 s, below the interval, so 15 minutes win, as they do for a pass of no length.
  const Case cases[] = {
      {seconds(5), minutes(15)},
      {seconds(30), minutes(50)},
      {minutes(10), minutes(1000)},
      {nanoseconds(0), minutes(15)},
  };
  for (const auto& c : cases) EXPECT_EQ(maintenanceRearm(minutes(15), c.took), c.want) << c.took.count();
}

// A fake time line: every wait passes at once, and a pass lasts what the
// script says.
struct FakeTime {
  std::mutex mu;  // guards everything below
  nanoseconds now{0};
  std::vector<nanoseconds> maintWaits, compactWaits;
  // The number of waits recorded per loop; the last of them blocks, so a loop completes one pass
  // fewer than this. At zero the first wait blocks unrecorded.
  size_t stopAfter = 0;

  // The returned functions hold a pointer to this object, so it must outlive the loops; the tests
  // declare it before the server.
  LoopClock clock() {
    return LoopClock{[this] {
                       std::lock_guard l(mu);
                       return now;
                     },
                     [this](stopQueue& q, nanoseconds d) {
                       {
                         std::lock_guard l(mu);
                         // The compaction loop waits its fixed interval.
                         const bool compact = d == minutes(2) || d == seconds(7);
                         auto& list = compact ? compactWaits : maintWaits;
                         if (list.size() < stopAfter) {
                           list.push_back(d);
                           // The last recorded wait lasts until Close.
                           if (list.size() < stopAfter) {
                             // Compaction waits leave the time alone; otherwise they could fall
                             // inside a maintenance pass and lengthen it.
                             if (!compact) now += d;
                             return q.closed();
                           }
                         }
                       }
                       // Reached with mu released, so the test thread can inspect the lists while
                       // the loop is held here. Close ends the wait long before the hour is up.
                       return q.waitFor(std::chrono::hours(1));
                     }};
  }
  void advance(nanoseconds d) {
    std::lock_guard l(mu);
    now += d;
  }
};

class FakeTable : public CatalogTable {
 public:
  FakeTable(FakeTime* t, std::vector<nanoseconds> passes) : time_(t), passes_(std::move(passes)) {}
  void StopMaintenance() override {}
  // Plays the scripted length of the nth pass by moving the fake time, which the loop reads before
  // and after. Passes beyond the script take no time.
  void Maintain(const db::MaintainOptions& o) override {
    const int n = maintained.fetch_add(1);
    if (static_cast<size_t>(n) < passes_.size()) time_->advance(passes_[n]);
    hadAutoTune = static_cast<bool>(o.OnAutoTune);
    hadRotate = static_cast<bool>(o.OnRotate);
    sampleMax = o.SampleMax;
  }
  void Compact() override { compacted.fetch_add(1); }
  // Atomic because the loop threads write them while the test thread may read.
  std::atomic<int> maintained{0}, compacted{0};
  std::atomic<bool> hadAutoTune{false}, hadRotate{false};
  std::atomic<int64_t> sampleMax{0};

 private:
  FakeTime* time_;
  std::vector<nanoseconds> passes_;
};

class FakeArchive : public CatalogArchive {
 public:
  void StopMaintenance() override {}
  void Maintain(const db::MaintainOptions& o) override {
    maintained.fetch_add(1);
    // True when all three callbacks are set, as maintainArchives does for archives.
    hooks = o.OnAutoTune && o.OnRetrain && o.OnRotate;
    keptSeal = static_cast<bool>(o.OnSealMigrate);
  }
  std::atomic<int> maintained{0};
  std::atomic<bool> hooks{false}, keptSeal{false};
};

class FakeCatalog : public Catalog {
 public:
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view) override { return nullptr; }
  std::shared_ptr<CatalogTable> Table(std::string_view n) override { return n == "a" ? table : nullptr; }
  // "gone" is listed but Table returns null for it, which drives the loops through their skip of a
  // name that no longer resolves.
  std::vector<std::string> Tables() override { return {"a", "gone"}; }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view n) override { return n == "c" ? archive : nullptr; }
  std::vector<std::string> ArchiveTables() override { return {"c"}; }
  std::shared_ptr<FakeTable> table;
  std::shared_ptr<FakeArchive> archive = std::make_shared<FakeArchive>();
};

// Polls for about four seconds at least before failing. ASSERT_TRUE returns from this helper
// alone, so the calling test still goes on to Close.
template <typename F>
void waitUntil(F f) {
  for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(f());
}

TEST(Maintenance, PacingFollowsThePassDuration) {
  FakeTime time;
  // Four waits enclose three passes, hence the counts of 3 below.
  time.stopAfter = 4;
  auto cat = std::make_shared<FakeCatalog>();
  cat->table = std::make_shared<FakeTable>(&time, std::vector<nanoseconds>{seconds(5), seconds(30), minutes(10)});
  auto s = Server::New(cat);
  // The loops read the clock without a lock, so it must be in place before they start.
  s->maintClock = time.clock();
  db::MaintainOptions o;
  o.SampleMax = 77;
  o.CompactInterval = seconds(7);
  o.OnSealMigrate = [](const db::MigrateSealedResult&) {};
  // Zero selects the default, seen as the first 15 minutes in maintWaits. The passes of 5 s, 30 s
  // and 10 minutes then give 15, 50 and 1000 minutes.
  s->StartMaintenance(nanoseconds(0), o);
  // The fourth wait is recorded after the third pass has ended, so the counters are settled once
  // both lists are full.
  waitUntil([&] {
    std::lock_guard l(time.mu);
    return time.maintWaits.size() == 4 && time.compactWaits.size() == 4;
  });
  s->Close();
  std::lock_guard l(time.mu);
  EXPECT_EQ(time.maintWaits, (std::vector<nanoseconds>{minutes(15), minutes(15), minutes(50), minutes(1000)}));
  EXPECT_EQ(time.compactWaits, std::vector<nanoseconds>(4, seconds(7)));
  EXPECT_EQ(cat->table->maintained.load(), 3);
  EXPECT_EQ(cat->archive->maintained.load(), 3);
  EXPECT_EQ(cat->table->compacted.load(), 3);
  EXPECT_TRUE(cat->table->hadAutoTune.load());
  // The rotate callback is for archives; a table receives just the auto-tune one.
  EXPECT_FALSE(cat->table->hadRotate.load());
  EXPECT_EQ(cat->table->sampleMax.load(), 77);
  EXPECT_TRUE(cat->archive->hooks.load());
  EXPECT_TRUE(cat->archive->keptSeal.load());
  EXPECT_EQ(s->maintainOptions()->SampleMax, 77);
}

TEST(Maintenance, NegativeCompactIntervalStartsNoCompaction) {
  FakeTime time;
  // Two maintenance waits prove that a full pass ran, so the absence of compaction is not merely a
  // matter of timing.
  time.stopAfter = 2;
  auto cat = std::make_shared<FakeCatalog>();
  cat->table = std::make_shared<FakeTable>(&time, std::vector<nanoseconds>{});
  auto s = Server::New(cat);
  s->maintClock = time.clock();
  db::MaintainOptions o;
  o.CompactInterval = nanoseconds(-1);
  s->StartMaintenance(minutes(1), o);
  waitUntil([&] {
    std::lock_guard l(time.mu);
    return time.maintWaits.size() == 2;
  });
  s->Close();
  EXPECT_EQ(cat->table->compacted.load(), 0);
  std::lock_guard l(time.mu);
  EXPECT_TRUE(time.compactWaits.empty());
}

TEST(Maintenance, ZeroCompactIntervalIsTwoMinutes) {
  FakeTime time;
  time.stopAfter = 1;
  auto cat = std::make_shared<FakeCatalog>();
  cat->table = std::make_shared<FakeTable>(&time, std::vector<nanoseconds>{});
  auto s = Server::New(cat);
  s->maintClock = time.clock();
  // One minute keeps the maintenance wait from being taken for the two-minute compaction wait.
  s->StartMaintenance(minutes(1), db::MaintainOptions{});
  waitUntil([&] {
    std::lock_guard l(time.mu);
    return time.compactWaits.size() == 1;
  });
  s->Close();
  std::lock_guard l(time.mu);
  EXPECT_EQ(time.compactWaits.front(), minutes(2));
}

// Uses the real clock: the loops sit in waits of 15 and 2 minutes, so finishing within 5 s shows
// that Close wakes them.
TEST(Maintenance, CloseStopsLoopsThatWaitForReal) {
  auto cat = std::make_shared<FakeCatalog>();
  auto s = Server::New(cat);
  s->StartMaintenance(minutes(15), db::MaintainOptions{});
  const auto t0 = std::chrono::steady_clock::now();
  s->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
}

// The sink holds a pointer to this object, so the destructor puts the previous sink back before
// the records go away.
struct Captured {
  std::mutex mu;
  std::vector<base::LogRecord> recs;
  base::LogSink prev;
  Captured() {
    prev = base::SetLogSink([this](const base::LogRecord& r) {
      std::lock_guard l(mu);
      recs.push_back(r);
    });
  }
  ~Captured() { base::SetLogSink(prev); }
  // Reads recs without the lock, which fits tests that log from their own thread and then look.
  // The index must be below recs.size().
  std::string attr(size_t i, std::string_view k) {
    for (const auto& a : recs[i].attrs)
      if (a.key == k) return a.value;
    return "(absent)";
  }
};

TEST(MaintenanceLog, AutoTuneChanges) {
  Captured cap;
  db::AutoTuneResult r;
  r.Changes = {{"Owner", "categorical", "drop", "unused"}, {"Cpus", "value", "add", "demand"}};
  // Changed is still false here, so nothing is logged although Changes has entries; both records
  // come from the second call.
  logAutoTune("jobs", "table", r);
  r.Changed = true;
  logAutoTune("jobs", "archive", r);
  ASSERT_EQ(cap.recs.size(), 2u);
  EXPECT_EQ(cap.recs[0].message, "maintenance dropped an index");
  EXPECT_EQ(cap.recs[1].message, "maintenance added an index");
  EXPECT_EQ(cap.recs[0].level, base::LogLevel::kInfo);
  EXPECT_EQ(cap.attr(0, "archive"), "jobs");
  EXPECT_EQ(cap.attr(0, "attr"), "Owner");
  EXPECT_EQ(cap.attr(1, "index"), "value");
  EXPECT_EQ(cap.attr(1, "reason"), "demand");
}

TEST(MaintenanceLog, RotateAndRetrain) {
  Captured cap;
  // 1250.4 ms is rounded to 1250 ms, so the text is "1.25s".
  logRotate("hist", db::RotateResult{3, std::chrono::microseconds(1250400), std::nullopt});
  logRotate("hist", db::RotateResult{0, std::chrono::milliseconds(2), base::Error::New("disk gone")});
  logRetrain("hist", db::RetrainResult{4096, seconds(2), std::nullopt});
  logRetrain("hist", db::RetrainResult{0, nanoseconds(0), base::Error::New("too few records")});
  ASSERT_EQ(cap.recs.size(), 4u);
  EXPECT_EQ(cap.recs[0].message, "rotated archive");
  EXPECT_EQ(cap.attr(0, "segments_dropped"), "3");
  EXPECT_EQ(cap.attr(0, "took"), "1.25s");
  EXPECT_EQ(cap.attr(0, "err"), "(absent)");
  EXPECT_EQ(cap.recs[1].message, "archive rotation failed");
  EXPECT_EQ(cap.recs[1].level, base::LogLevel::kWarn);
  EXPECT_EQ(cap.attr(1, "err"), "disk gone");
  EXPECT_EQ(cap.recs[2].message, "retrained archive dictionary");
  EXPECT_EQ(cap.attr(2, "dict_bytes"), "4096");
  EXPECT_EQ(cap.recs[3].message, "archive dictionary retrain declined");
  EXPECT_EQ(cap.recs[3].level, base::LogLevel::kInfo);
  EXPECT_EQ(cap.attr(3, "took"), "0s");
}

// The attribute is present with no hook and with a wire hook, hidden by a text-only hook, and back
// once that hook is cleared.
TEST(ProposeHook, TextOnlyHookHidesWireWrites) {
  auto has = [](const SessionAttrMap& m) {
    for (const auto& [k, v] : m)
      if (v.find("wirewrites") != std::string::npos) return true;
    return false;
  };
  auto s = Server::New(nullptr);
  EXPECT_TRUE(has(s->SessionAttrs()));
  s->SetProposeHookWire([](std::string_view, const std::vector<WriteOp>&) { return base::Status{}; });
  EXPECT_TRUE(has(s->SessionAttrs()));
  s->SetProposeHook([](std::string_view, const std::vector<WriteOp>&) { return base::Status{}; });
  EXPECT_FALSE(has(s->SessionAttrs()));
  s->SetProposeHook(nullptr);
  EXPECT_TRUE(has(s->SessionAttrs()));
}

}  // namespace
}  // namespace rovel::dbrpc
