/*
 * Runs dedupState, twinWindow, identityBudget and probeGate against a real archive table in a
 * temporary directory, with records built from text. The later tests share one fixture that wires
 * a state to its archive, metrics, gates and budget, then call scan, probe, holdsAt,
 * loadIdentities or loadFloor directly. Results are checked from the outside: returned counts,
 * slots in use, budget used, metric counters and captured log lines. The cancellation tests swap
 * the state's context before starting the work, since that context is what ends a scan or a wait
 * for a slot.
 */
#include "server/federate/dedup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/federate/log_capture_test_support.h"
#include "base/temp_dir.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace federate {
namespace {

using rovel::replicate::Change;

// The parse result is dereferenced unchecked, so the text passed in must be a valid record.
rovel::ast::RovelPtr rec(std::string_view text) { return *rovel::parser::ParseRovel(text); }

std::string hist(std::string_view jobqd, std::string_view gid, std::int64_t t) {
  return "[JobqdName = \"" + std::string(jobqd) + "\"; GlobalJobId = \"" + std::string(gid) +
         "\"; EnteredHistoryTime = " + std::to_string(t) + "]";
}

Change up(const std::string& text) {
  Change c;
  c.Kind = "upsert";
  c.Ad = rec(text);
  return c;
}

// The destructor body runs before the members are destroyed, so the archive is closed while its
// temporary directory still exists.
struct fixture {
  base::TempDir root;
  std::shared_ptr<rovel::db::ArchiveTable> arch;
  testing::LogCapture capture;
  dedupState d;

  explicit fixture(std::string table = "history") {
    arch = *rovel::db::openArchiveTable(root.Join("a"), std::nullopt, rovel::db::ArchiveConfig{});
    d.arch = arch;
    d.table = std::move(table);
    d.jobqd = "Sub-A";
    d.metrics = NewMetrics();
    // Two probe slots and one load slot: the blocking tests below take exactly that many by hand
    // to make the next caller wait, so changing these sizes breaks them.
    d.gate = std::make_shared<probeGate>(2);
    d.loadGate = std::make_shared<probeGate>(1);
    d.budget = std::make_shared<identityBudget>();
  }
  ~fixture() { (void)arch->Close(); }
  // The federation's lines of the process log.
  std::vector<base::LogRecord> logs() {
    std::vector<base::LogRecord> out;
    for (auto& r : capture.records())
      if (r.message.starts_with("federate: ")) out.push_back(std::move(r));
    return out;
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves this helper alone; the
  // calling test runs on.
  void add(const std::string& text, int copies = 1) {
    for (int k = 0; k < copies; k++) ASSERT_TRUE(arch->Append(rec(text)));
  }
  // The label values are positional: table, jobqd, kind. They are read from the state at call
  // time, so a test that changes d.jobqd looks at another counter afterwards.
  double probes(std::string_view kind) {
    return d.metrics->DedupProbes.WithLabelValues({d.table, d.jobqd, kind})->Value();
  }
};

TEST(TwinWindow, CountsDropsAndForgets) {
  twinWindow w;
  Digest a{1}, b{2};
  w.record(a, 1);
  w.record(b, 2);
  w.record(a, 3);
  EXPECT_EQ(w.count(a), 2);
  EXPECT_EQ(w.count(b), 1);
  // Entries with a receive number above 1 are dropped: a at 3 and b at 2 go, a at 1 stays.
  w.forgetAfter(1);
  EXPECT_EQ(w.count(a), 1);
  EXPECT_EQ(w.count(b), 0);
  EXPECT_EQ(w.size(), 1u);
  // Past 4096 entries the oldest ones go.
  for (std::uint64_t k = 0; k < twinWindow::kMaxEntries; k++) w.record(b, 10 + k);
  // One entry was left before the loop, so adding kMaxEntries more overflows by one. The entry
  // pushed out is a at 1, and the front becomes the b received at 10.
  EXPECT_EQ(w.size(), twinWindow::kMaxEntries);
  EXPECT_EQ(w.count(a), 0);
  EXPECT_EQ(w.count(b), static_cast<std::int64_t>(twinWindow::kMaxEntries));
  EXPECT_EQ(w.ents().front().recv, 10u);
  w.reset();
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.count(b), 0);
}

TEST(IdentityBudget, ReserveAndRelease) {
  identityBudget b(10);
  EXPECT_EQ(b.limit(), 10);
  EXPECT_TRUE(b.reserve(6));
  // With 6 of 10 taken, 5 more would make 11. The refusal must take nothing, or the next request
  // for 4 would not fit exactly.
  EXPECT_FALSE(b.reserve(5));
  EXPECT_TRUE(b.reserve(4));
  EXPECT_EQ(b.used(), 10);
  // Zero and negative releases change nothing; subtracting -3 as it stands would raise the use
  // instead.
  b.release(0);
  b.release(-3);
  EXPECT_EQ(b.used(), 10);
  b.release(7);
  EXPECT_EQ(b.used(), 3);
  b.release(100);  // never below 0
  EXPECT_EQ(b.used(), 0);
  EXPECT_FALSE(b.reserve(std::numeric_limits<std::int64_t>::max()));
  // At the 80 bytes per identity that the budget warning reports further down, this comes to
  // 1,073,741,760 bytes, just under 1 GiB.
  EXPECT_EQ(identityBudget().limit(), 13'421'772);
}

TEST(ProbeGate, AbsentGateAndCancelledWait) {
  // A null gate means no limit: acquire succeeds at once and release does nothing, so callers need
  // no check of their own.
  EXPECT_TRUE(probeGate::acquire(nullptr, base::Context::Background()));
  probeGate::release(nullptr);
  probeGate g(2);
  ASSERT_TRUE(probeGate::acquire(&g, base::Context::Background()));
  ASSERT_TRUE(probeGate::acquire(&g, base::Context::Background()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // Both slots are taken and the context has already ended, so the wait fails with the context's
  // error. The count must stay at 2, because a failed acquire owns no slot to release.
  auto s = probeGate::acquire(&g, ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
  EXPECT_EQ(g.inUse(), 2);
}

TEST(Dedup, ScanStopsAtItsLimitAndAtTheFilter) {
  fixture f;
  f.add(hist("Sub-A", "g-1", 100), 10);
  // A last argument of 0 means no limit, so all ten rows are counted; the same scan with 3 stops
  // at three.
  auto all = f.d.scan("JobqdName == \"Sub-A\"", {"EnteredHistoryTime"}, nullptr, nullptr, 0);
  EXPECT_EQ(all.count, 10);
  EXPECT_FALSE(all.err);
  EXPECT_EQ(f.d.scan("JobqdName == \"Sub-A\"", {"EnteredHistoryTime"}, nullptr, nullptr, 3).count, 3);
  int seen = 0;
  auto filtered = f.d.scan("JobqdName == \"Sub-A\"", {"EnteredHistoryTime"}, nullptr,
                           [&](const std::vector<rovel::Value>&) { return ++seen < 4; }, 0);
  EXPECT_EQ(filtered.count, 4);  // the refused row is counted, then the scan stops
  // A probe stops counting at what it needs.
  EXPECT_EQ(f.d.probe(kProbeTail, "JobqdName == \"Sub-A\"", 2).count, 2);
  // A constraint that does not parse comes back as an error inside the result, with a count of 0,
  // so callers must look at err before trusting the count.
  auto bad = f.d.scan("JobqdName ==", {"EnteredHistoryTime"}, nullptr, nullptr, 0);
  EXPECT_EQ(bad.count, 0);
  ASSERT_TRUE(bad.err);
}

TEST(Dedup, ScanEndsWithTheStreamsContext) {
  fixture f;
  f.add(hist("Sub-A", "g-1", 100), 10);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.d.ctx = ctx;
  // The interval bounds how many rows are still read after a cancel. With 2, the cancel made in
  // row 3 is noticed at row 4.
  f.d.cancelEvery = 2;
  int seen = 0;
  auto c = f.d.scan("JobqdName == \"Sub-A\"", {"EnteredHistoryTime"}, nullptr,
                    [&](const std::vector<rovel::Value>&) {
                      if (++seen == 3) cancel();
                      return true;
                    },
                    0);
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(base::Is(*c.err, base::ErrCanceled));
  EXPECT_EQ(c.count, 4);  // checked at the next multiple of cancelEvery
  // A probe of an ended stream returns at once, before the gate.
  auto p = f.d.probe(kProbeRecord, "JobqdName == \"Sub-A\"", 0);
  ASSERT_TRUE(p.err);
  EXPECT_TRUE(base::Is(*p.err, base::ErrCanceled));
  // A probe that ends before it gets a slot is not counted in the metric.
  EXPECT_EQ(f.probes(kProbeRecord), 0);
}

TEST(Dedup, AProbeWaitsForASlotAndEndsWhenTheStreamStops) {
  fixture f;
  f.add(hist("Sub-A", "g-1", 100), 3);
  // Two other probes hold the hub's two slots.
  ASSERT_TRUE(probeGate::acquire(f.d.gate.get(), base::Context::Background()));
  ASSERT_TRUE(probeGate::acquire(f.d.gate.get(), base::Context::Background()));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.d.ctx = ctx;
  // The other thread reads f.d, so the context is set before the launch and not replaced until
  // get() has returned.
  auto waiting = std::async(std::launch::async, [&] { return f.d.probe(kProbeRecord, "JobqdName == \"Sub-A\"", 0); });
  // Scanning three records takes far less than 200 ms, so a timeout here shows that the probe is
  // blocked on the gate.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel();
  Counted c = waiting.get();
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(base::Is(*c.err, base::ErrCanceled));
  // Both slots still belong to this test. A cancelled waiter that released one would let more than
  // two probes run at a time.
  EXPECT_EQ(f.d.gate->inUse(), 2);

  // Once a slot frees, a waiting probe runs and gives its slot back.
  f.d.ctx = base::Context::Background();
  auto next = std::async(std::launch::async, [&] { return f.d.probe(kProbeRecord, "JobqdName == \"Sub-A\"", 0); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  probeGate::release(f.d.gate.get());
  c = next.get();
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.count, 3);
  // Two slots were held, one was released above, and the probe took and returned that one, which
  // leaves 1.
  EXPECT_EQ(f.d.gate->inUse(), 1);
  // Of the two probes started here, the one cancelled while waiting does not count.
  EXPECT_EQ(f.probes(kProbeRecord), 1);
  EXPECT_GT(f.d.metrics->DedupProbeWaitSeconds.WithLabelValues({"history", "Sub-A", kProbeRecord})->Value(), 0);
  EXPECT_EQ(f.d.metrics->DedupProbeRecords.WithLabelValues({"history", "Sub-A", kProbeRecord})->Value(), 3);
  EXPECT_GT(f.d.metrics->DedupProbeSegments.WithLabelValues({"history", "Sub-A", kProbeRecord})->Value(), 0);
  probeGate::release(f.d.gate.get());
}

TEST(Dedup, ARefusedProbeGivesItsSlotBack) {
  fixture f;
  auto c = f.d.probe(kProbeRecord, "JobqdName ==", 0);
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.count, 0);
  // A slot kept on the error path would never come back; with two slots, two such failures would
  // block all later probes.
  EXPECT_EQ(f.d.gate->inUse(), 0);
}

TEST(Dedup, CountHeldCountsThisJobqdsCopies) {
  fixture f;
  f.add(hist("Sub-A", "g-17", 100), 2);
  f.add(hist("sub-a", "G-17", 101));  // jobqd names and string parts compare without case
  f.add(hist("Sub-B", "g-17", 100));
  f.add(hist("Sub-A", "g-18", 100));
  // The identity is built from a record with time 1 yet finds copies stored at 100 and 101, so
  // EnteredHistoryTime plays no part in it.
  auto id = archiveIdentity("history", rovel::Rovel::FromAST(rec(hist("Sub-A", "g-17", 1))).get());
  ASSERT_TRUE(id);
  Counted c = f.d.countHeld(*id);
  EXPECT_FALSE(c.err);
  // Two exact copies plus the one that differs in case; the Sub-B record and g-18 are left out.
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(f.probes(kProbeRecord), 1);
}

// The last record of a batch is held when the hub's copies, less the twins in the window, cover
// all its twins in the batch. Hub 3, window 1, batch 3 leaves 2 for 3, so it is not held; hub 4
// leaves 3, so it is.
TEST(Dedup, HeldTestNeedsEveryTwin) {
  struct Case {
    int hubCopies;
    int windowTwins;
    int batch;  // identical records in the batch; the last one is the subject
    bool held;
  } cases[] = {
      {1, 0, 1, true}, {0, 0, 1, false}, {2, 0, 3, false}, {3, 0, 3, true},
      {3, 1, 3, false}, {4, 1, 3, true}, {5, 0, 1, true},
  };
  for (const auto& c : cases) {
    fixture f;
    const std::string r = hist("Sub-A", "g-17", 1700000000);
    f.add(r, c.hubCopies);
    // If these two were counted as twins, the case with no hub copies would find 2 for a batch of
    // 1 and wrongly report the record as held.
    f.add(hist("Sub-A", "g-17", 1700000001), 2);  // not twins: another retention term
    auto k = twinKey("history", rovel::Rovel::FromAST(rec(r)).get());
    for (int n = 0; n < c.windowTwins; n++) f.d.window.record(k->key, static_cast<std::uint64_t>(n));
    std::vector<Change> batch;
    // Placed first because the subject is the last record. Counted as a twin, it would raise the
    // need in the {1, 0, 1} case to 2 and turn the answer to false.
    batch.push_back(up(hist("Sub-A", "g-99", 1700000000)));  // another identity in the batch
    for (int n = 0; n < c.batch; n++) batch.push_back(up(r));
    auto held = f.d.holdsAt(kProbeTail, batch);
    // Two layers: the outer result says whether the test could be made, the inner bool is its
    // answer.
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, c.held) << c.hubCopies << " " << c.windowTwins << " " << c.batch;
    EXPECT_EQ(f.probes(kProbeTail), 1);
  }
}

TEST(Dedup, HeldTestWithoutIdentityOrTermAndPinnedRetention) {
  fixture f;
  // Without GlobalJobId there is no identity to look up, and in the next case no term to narrow
  // by. Both answer "not held" as a success, and the counter below shows that no probe was spent
  // on them.
  auto none = f.d.holdsAt(kProbeRecord, std::vector<Change>{up("[JobqdName = \"Sub-A\"; EnteredHistoryTime = 5]")});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto noTerm = f.d.holdsAt(kProbeRecord, std::vector<Change>{up("[JobqdName = \"Sub-A\"; GlobalJobId = \"g\"]")});
  ASSERT_TRUE(noTerm);
  EXPECT_FALSE(*noTerm);
  EXPECT_EQ(f.probes(kProbeRecord), 0);

  // job_metrics pins SampleTime in its identity: the probe has no extra term.
  fixture m("job_metrics");
  const std::string sample =
      "[JobqdName = \"Sub-A\"; Key = \"k1\"; RunInstanceID = 3; SampleTime = 1700000000; LogSeq = 5]";
  m.add(sample);
  auto held = m.d.holdsAt(kProbeRecord, std::vector<Change>{up(sample)});
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
}

TEST(Dedup, IdentitySetLoads) {
  fixture f;
  f.add(hist("Sub-A", "g-1", 1), 3);
  f.add(hist("Sub-A", "G-2", 1));
  f.add(hist("Sub-A", "", 1));  // no identity: skipped
  f.add(hist("Sub-B", "g-3", 1));
  // Budget is reserved in chunks of this size. One chunk of 4 is enough here, hence 4 held and
  // used for just two identities.
  f.d.identityChunk = 4;
  // The jobqd name "x" and the lower-case "g-2" still give the digest of the stored "G-2" of
  // Sub-A: the name is not part of it and case does not matter.
  auto id2 = archiveIdentity("history", rovel::Rovel::FromAST(rec(hist("x", "g-2", 1))).get())->digest();
  f.d.remaining[id2] = 7;  // met earlier in this catch-up: keeps its count
  ASSERT_TRUE(f.d.loadIdentities());
  EXPECT_TRUE(f.d.setLoaded);
  EXPECT_FALSE(f.d.setGaveUp);
  auto id1 = archiveIdentity("history", rovel::Rovel::FromAST(rec(hist("x", "g-1", 1))).get())->digest();
  // The size is checked before the lookups because operator[] inserts a missing key and would
  // change it.
  EXPECT_EQ(f.d.remaining.size(), 2u);
  EXPECT_EQ(f.d.remaining[id1], 3);
  EXPECT_EQ(f.d.remaining[id2], 7);
  EXPECT_EQ(f.d.identityHeld, 4);
  EXPECT_EQ(f.d.budget->used(), 4);
  EXPECT_EQ(f.probes(kProbeIdentitySet), 1);
  EXPECT_EQ(f.d.loadGate->inUse(), 0);
  ASSERT_EQ(f.logs().size(), 1u);
  EXPECT_EQ(f.logs()[0].message, "federate: catch-up is a full replay; loaded the hub's identities for it");
  EXPECT_EQ(testing::attr(f.logs()[0], "identities"), "2");
  // The end of the catch-up returns the reservation.
  f.d.resetCatchup();
  EXPECT_EQ(f.d.budget->used(), 0);
  EXPECT_EQ(f.d.identityHeld, 0);
  EXPECT_TRUE(f.d.remaining.empty());
  EXPECT_FALSE(f.d.setLoaded);
}

TEST(Dedup, AnIdentitySetOverTheBudgetIsDroppedWhole) {
  fixture f;
  for (int k = 0; k < 10; k++) f.add(hist("Sub-A", "g-" + std::to_string(k), 1));
  // One unit is taken by the other share, so chunks of 2 bring the use to 3 and then 5. The next
  // chunk does not fit, and the load gives up.
  f.d.budget = std::make_shared<identityBudget>(5);
  ASSERT_TRUE(f.d.budget->reserve(1));  // another sink's share
  f.d.identityChunk = 2;
  Digest before{9};
  // An entry from before the load; undoing the load must remove its own additions and leave this
  // one with its count.
  f.d.remaining[before] = 1;
  ASSERT_TRUE(f.d.loadIdentities());
  EXPECT_TRUE(f.d.setGaveUp);
  EXPECT_FALSE(f.d.setLoaded);
  EXPECT_EQ(f.d.identityHeld, 0);
  EXPECT_EQ(f.d.budget->used(), 1);  // only the other sink's share is left
  ASSERT_EQ(f.d.remaining.size(), 1u);
  EXPECT_EQ(f.d.remaining[before], 1);
  ASSERT_EQ(f.logs().size(), 1u);
  EXPECT_EQ(f.logs()[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(f.logs()[0].message,
            "federate: the hub's identity budget cannot hold this AP's set; probing the replay instead");
  EXPECT_EQ(testing::attr(f.logs()[0], "loaded"), "5");
  EXPECT_EQ(testing::attr(f.logs()[0], "budget_identities"), "5");
  EXPECT_EQ(testing::attr(f.logs()[0], "approx_bytes_per_identity"), "80");
  EXPECT_EQ(f.d.loadGate->inUse(), 0);
  // Not tried again in this catch-up; the next one may.
  ASSERT_TRUE(f.d.loadIdentities());
  // The second call succeeds without a new probe or log line, because setGaveUp ends it early.
  EXPECT_EQ(f.probes(kProbeIdentitySet), 1);
  EXPECT_EQ(f.logs().size(), 1u);
  // Besides clearing setGaveUp, the reset empties the counts: the next load ends with 10 entries,
  // without the old one.
  f.d.resetCatchup();
  EXPECT_FALSE(f.d.setGaveUp);
  f.d.budget = std::make_shared<identityBudget>();
  ASSERT_TRUE(f.d.loadIdentities());
  EXPECT_TRUE(f.d.setLoaded);
  EXPECT_EQ(f.d.remaining.size(), 10u);
}

TEST(Dedup, AnIdentitySetLoadEndsWithTheStream) {
  fixture f;
  for (int k = 0; k < 10; k++) f.add(hist("Sub-A", "g-" + std::to_string(k), 1));
  // Waiting for the load slot.
  ASSERT_TRUE(probeGate::acquire(f.d.loadGate.get(), base::Context::Background()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.d.ctx = ctx;
  auto load = std::async(std::launch::async, [&] { return f.d.loadIdentities(); });
  EXPECT_EQ(load.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  auto s = load.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
  probeGate::release(f.d.loadGate.get());
  EXPECT_EQ(f.d.budget->used(), 0);
  // A cancelled load sets neither flag, so it is recorded neither as done nor as given up.
  EXPECT_FALSE(f.d.setLoaded || f.d.setGaveUp);
}

TEST(Dedup, RetentionFloor) {
  fixture f;
  f.add(hist("Sub-A", "g-1", 300));
  f.add(hist("Sub-A", "g-2", 200));
  f.add(hist("Sub-B", "g-3", 100));
  ASSERT_TRUE(f.arch->Flush());
  // Without limits nothing can have been dropped: no floor.
  f.d.floorOK = true;
  // The flag was set to true beforehand to show that the load clears a stale value.
  ASSERT_TRUE(f.d.loadFloor());
  EXPECT_FALSE(f.d.floorOK);
  EXPECT_TRUE(f.logs().empty());
  // An age limit always reads one.
  rovel::collections::Retention r;
  // A hundred years, so long that records stamped 200 and 300 are still within the limit and the
  // floor comes from records that remain.
  r.MaxAge = std::chrono::hours(24 * 365 * 100);
  r.MaxAgeAttr = "EnteredHistoryTime";
  ASSERT_TRUE(f.arch->SetRetention(r));
  ASSERT_TRUE(f.d.loadFloor());
  EXPECT_TRUE(f.d.floorOK);
  // The floor is the oldest time among this jobqd's records; the 100 of Sub-B does not lower it.
  EXPECT_EQ(f.d.floor, 200);
  ASSERT_EQ(f.logs().size(), 1u);
  EXPECT_EQ(f.logs()[0].message,
            "federate: replaying into a capped archive; records older than the hub retains are skipped");
  EXPECT_EQ(testing::attr(f.logs()[0], "attr"), "EnteredHistoryTime");
  // A jobqd with no records: the floor stays unknown.
  f.d.jobqd = "Sub-C";
  ASSERT_TRUE(f.d.loadFloor());
  // The value read for Sub-A would be wrong for this jobqd, so the flag has to drop even though
  // the call succeeds.
  EXPECT_FALSE(f.d.floorOK);
}

}  // namespace
}  // namespace federate
