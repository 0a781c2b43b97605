#include "server/federate/archive_sink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/federate/log_capture_test_support.h"
#include "server/federate/cursor_store_test_support.h"
#include "server/federate/metrics.h"

namespace federate {
namespace {

using rovel::replicate::Change;
using std::chrono::seconds;

constexpr std::int64_t kT0 = 1700000000;

rovel::ast::RovelPtr rec(std::string_view text) { return *rovel::parser::ParseRovel(text); }

// A history record as a spoke sends it (its own JobqdName, which the hub
// replaces), all of one length so that batch sizes can be counted in records.
std::string hist(int i, std::string_view jobqd = "spoke01", bool timed = true, bool identified = true) {
  std::string out = "[JobqdName = \"" + std::string(jobqd) + "\"; Owner = \"alice\"";
  if (identified) out += fmt::format("; GlobalJobId = \"g-{:04}\"", i);
  if (timed) out += fmt::format("; EnteredHistoryTime = {}", kT0 + i);
  return out + "]";
}

Change up(const std::string& text, int i) {
  Change c;
  c.Kind = std::string(rovel::replicate::kUpsert);
  c.Key = fmt::format("k{:04}", i);
  c.Ad = rec(text);
  c.Cursor = fmt::format("c{:04}", i);
  return c;
}

Change ofKind(std::string_view kind, std::string cursor) {
  Change c;
  c.Kind = std::string(kind);
  c.Cursor = std::move(cursor);
  return c;
}

using testing::testStore;

struct fixture {
  base::TempDir root;
  std::shared_ptr<rovel::db::ArchiveTable> arch;
  std::shared_ptr<testStore> store = std::make_shared<testStore>();
  std::shared_ptr<Metrics> m = NewMetrics();
  std::shared_ptr<identityBudget> budget = std::make_shared<identityBudget>();
  testing::LogCapture capture;
  std::string table;
  std::chrono::system_clock::time_point clock{seconds(kT0)};
  std::vector<std::string> events;  // "append", "sync" and "save <cursor>", in order
  int failAppends = 0, failSyncs = 0, resets = 0;
  base::ContextPtr ctx = base::Context::Background();
  std::unique_ptr<archiveSink> sink;

  explicit fixture(std::string tbl = "history") : table(std::move(tbl)) {
    arch = *rovel::db::openArchiveTable(root.Join("a"), std::nullopt, rovel::db::ArchiveConfig{});
    store->onSave = [this](std::string_view c) { events.push_back("save " + std::string(c)); };
    make();
  }
  ~fixture() {
    sink.reset();
    (void)arch->Close();
  }
  void make() {
    sink = *archiveSink::newArchiveSink(ctx, arch, table, "Sub-A", store, m, nullptr, [this] { resets++; }, budget);
    sink->setGates(std::make_shared<probeGate>(2), std::make_shared<probeGate>(1));
    sink->now = [this] { return clock; };
    sink->appendAd = [this](const rovel::ast::RovelPtr& r) -> base::Status {
      events.push_back("append");
      if (failAppends > 0) {
        failAppends--;
        return std::unexpected(base::Error::New("append refused"));
      }
      return arch->AppendDeferred(r);
    };
    sink->syncData = [this]() -> base::Status {
      events.push_back("sync");
      if (failSyncs > 0) {
        failSyncs--;
        return std::unexpected(base::Error::New("sync refused"));
      }
      return arch->Flush();
    };
  }
  // Records as the hub would hold them from an earlier session.
  void seed(int from, int to, int copies = 1) {
    for (int i = from; i < to; i++)
      for (int k = 0; k < copies; k++) ASSERT_TRUE(arch->Append(rec(hist(i, "Sub-A"))));
    ASSERT_TRUE(arch->Flush());
  }
  std::int64_t held(std::string_view constraint = "JobqdName == \"Sub-A\"") {
    return sink->dedup().scan(constraint, {"Owner"}, nullptr, nullptr, 0).count;
  }
  double counter(metrics::CounterVec Metrics::*vec) {
    return (m.get()->*vec).WithLabelValues({table, "Sub-A"})->Value();
  }
  double appended() { return m->EventsApplied.WithLabelValues({table, "Sub-A", kKindUpsert})->Value(); }
  double probes(std::string_view kind) { return m->DedupProbes.WithLabelValues({table, "Sub-A", kind})->Value(); }
  int count(std::string_view what) { return static_cast<int>(std::ranges::count(events, std::string(what))); }
  // Every saved cursor came after a sync of every append before it.
  bool savedAfterSync() {
    bool unsynced = false;
    for (const auto& e : events) {
      if (e == "append") unsynced = true;
      if (e == "sync") unsynced = false;
      if (e.starts_with("save ") && unsynced) return false;
    }
    return true;
  }
  std::int64_t oneBytes = 0;
  // Sets the batch limit to n records of hist's shape (measured on a
  // scratch sink that is thrown away).
  void batchOf(int n) {
    auto scratch = *archiveSink::newArchiveSink(base::Context::Background(), arch, table, "Sub-A",
                                   std::make_shared<rovel::replicate::MemCursorStore>(), NewMetrics(), nullptr,
                                   nullptr, nullptr);
    scratch->BeginSession();
    Change c = up(hist(0), 0);
    EXPECT_TRUE(scratch->Apply(c));
    oneBytes = scratch->batchedBytes();
    ASSERT_GT(oneBytes, 0);
    sink->batchLimit = oneBytes * n;
  }
  // One session of the runner: Cursor, BeginSession, each change, the final
  // Flush and EndSession.
  void session(std::vector<Change> changes) {
    (void)sink->Cursor();
    sink->BeginSession();
    for (auto& c : changes) ASSERT_TRUE(sink->Apply(c)) << c.Key;
    ASSERT_TRUE(sink->Flush());
    sink->EndSession();
  }
};

std::vector<Change> replay(int from, int to, bool synced = true) {
  std::vector<Change> out;
  for (int i = from; i < to; i++) out.push_back(up(hist(i), i));
  if (synced) out.push_back(ofKind(rovel::replicate::kSynced, fmt::format("s{:04}", to)));
  return out;
}

TEST(ArchiveSink, LoadErrorComesBackUnchanged) {
  fixture f;
  f.store->failLoad = true;
  auto s = archiveSink::newArchiveSink(base::Context::Background(), f.arch, "history", "Sub-A", f.store, f.m, nullptr, nullptr,
                          nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "load refused");
}

// Catch-up of a replay of which the hub already holds a prefix: every
// figure follows from the held count, the batch size and the narrowing
// steps of 32 and 4.
TEST(ArchiveSink, SkipAheadFindsTheBoundary) {
  struct tc {
    const char* name;
    int held, total, batch;
    double hits, appended, tailProbes, recordProbes;
  };
  const tc cases[] = {
      // Every tail held: nothing appended, one probe per batch.
      {"held replay", 300, 300, 100, 300, 0, 3, 0},
      // Tail fails; 0..31 held (32-step), 32..63 not; 4-steps prove up to 47,
      // 48..51 not; the record loop drops 48 and 49 and finds 50.
      {"boundary mid-batch", 50, 100, 100, 50, 50, 1 + 2 + 5, 3},
      // Nothing held: two failed narrowing probes, one record probe.
      {"nothing held", 0, 100, 100, 0, 100, 3, 1},
      // One held batch, the boundary in the second, the third unchecked.
      {"boundary in a later batch", 150, 300, 100, 150, 150, 1 + 1 + 2 + 5, 3},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.seed(0, c.held);
    f.batchOf(c.batch);
    f.session(replay(0, c.total));
    EXPECT_EQ(f.counter(&Metrics::DedupHits), c.hits);
    EXPECT_EQ(f.appended(), c.appended);
    EXPECT_EQ(f.probes(kProbeTail), c.tailProbes);
    EXPECT_EQ(f.probes(kProbeRecord), c.recordProbes);
    EXPECT_EQ(f.held(), c.total);
    // Every appended record carries the hub's jobqd name.
    EXPECT_EQ(f.held("JobqdName == \"spoke01\""), 0);
    for (int i = 0; i < c.total; i++)
      ASSERT_EQ(f.held(fmt::format("GlobalJobId == \"g-{:04}\"", i)), 1) << i;
    EXPECT_EQ(f.store->saved(), fmt::format("s{:04}", c.total));
    EXPECT_EQ(f.sink->Cursor(), f.store->saved());
    EXPECT_TRUE(f.savedAfterSync());
    EXPECT_FALSE(f.sink->catchingUp());
  }
}

// No record of the batch is probeable (no retention time): each is checked
// by its identity count; records without identity are appended uncounted.
TEST(ArchiveSink, BatchWithoutProbeableRecord) {
  fixture f;
  for (int i = 1; i < 5; i++) ASSERT_TRUE(f.arch->Append(rec(hist(i, "Sub-A", false))));
  ASSERT_TRUE(f.arch->Flush());
  std::vector<Change> cs;
  cs.push_back(up(hist(0, "spoke01", false, false), 0));  // no identity
  for (int i = 1; i < 5; i++) cs.push_back(up(hist(i, "spoke01", false), i));
  cs.push_back(up(hist(5, "spoke01", false, false), 5));  // no identity
  for (int i = 6; i < 10; i++) cs.push_back(up(hist(i, "spoke01", false), i));
  cs.push_back(ofKind(rovel::replicate::kSynced, "s"));
  base::SetLogLevel(base::LogLevel::kDebug);
  f.session(std::move(cs));
  base::SetLogLevel(base::LogLevel::kInfo);
  EXPECT_EQ(f.probes(kProbeTail), 0);
  EXPECT_EQ(f.counter(&Metrics::MissingIdentity), 2);
  EXPECT_EQ(f.counter(&Metrics::DedupHits), 4);
  // The two without identity and 6..9; 6 is the boundary, 7..9 unchecked.
  EXPECT_EQ(f.appended(), 6);
  EXPECT_EQ(f.probes(kProbeRecord), 5);
  EXPECT_EQ(f.held(), 10);
  EXPECT_EQ(f.capture.with("federate: archive record has no identity; appended without dedup").size(), 2u);
  EXPECT_TRUE(f.savedAfterSync());
}

TEST(ArchiveSink, CleanResumeProbesNothing) {
  fixture f;
  f.session(replay(0, 50));
  double tail = f.probes(kProbeTail), record = f.probes(kProbeRecord);
  EXPECT_TRUE(f.sink->atFrontier());
  // Live records after synced, committed by the final flush.
  f.sink->BeginSession();
  auto live = replay(50, 60);
  for (auto& c : live) ASSERT_TRUE(f.sink->Apply(c));
  Change more = up(hist(60), 60);
  ASSERT_TRUE(f.sink->Apply(more));
  ASSERT_TRUE(f.sink->Flush());
  f.sink->EndSession();
  f.session(replay(61, 80));
  EXPECT_EQ(f.probes(kProbeTail), tail);
  EXPECT_EQ(f.probes(kProbeRecord), record);
  EXPECT_EQ(f.appended(), 80);
  EXPECT_EQ(f.counter(&Metrics::DedupHits), 0);
  EXPECT_EQ(f.held(), 80);
  EXPECT_EQ(f.store->saved(), "s0080");
  EXPECT_TRUE(f.savedAfterSync());
}

// An undecodable upsert counts as received: when its cursor was never
// committed, the next session is no clean resume and probes its replay.
TEST(ArchiveSink, UndecodableCountsAsReceived) {
  fixture f;
  f.session(replay(0, 10));
  f.sink->BeginSession();
  Change u = up(hist(10), 10);
  ASSERT_TRUE(f.sink->ApplyUndecodable(u, base::Error::New("bad bytes")));
  EXPECT_EQ(f.sink->received(), 11u);
  EXPECT_EQ(f.counter(&Metrics::Undecodable), 1);
  f.store->failSaves = 1;
  ASSERT_FALSE(f.sink->Flush());
  f.sink->EndSession();
  EXPECT_EQ(f.store->saved(), "s0010");
  f.session(replay(10, 20));
  EXPECT_GT(f.probes(kProbeTail), 0);
  EXPECT_EQ(f.appended(), 20);
  EXPECT_EQ(f.held(), 20);
  // Committed this time: the next session is a clean resume again.
  double tail = f.probes(kProbeTail);
  f.session(replay(20, 30));
  EXPECT_EQ(f.probes(kProbeTail), tail);
}

TEST(ArchiveSink, DeletesAppendNothing) {
  fixture f;
  f.session(replay(0, 5));
  f.events.clear();
  f.sink->BeginSession();
  for (int i = 0; i < 5; i++) {
    Change d = ofKind(rovel::replicate::kDelete, fmt::format("d{}", i));
    d.Key = fmt::format("k{:04}", i);
    ASSERT_TRUE(f.sink->Apply(d));
  }
  ASSERT_TRUE(f.sink->Flush());
  f.sink->EndSession();
  EXPECT_EQ(f.events, std::vector<std::string>{"save d4"});
  EXPECT_EQ(f.held(), 5);
}

// Full replays after a Reset: identity counts, the identity-set load and
// the retention floor.
TEST(ArchiveSink, FullReplayCountsTwins) {
  fixture f;
  f.session(replay(0, 3));
  f.events.clear();
  double tail = f.probes(kProbeTail);
  // The hub holds g-0007 twice (with the same time: twins).
  ASSERT_TRUE(f.arch->Append(rec(hist(7, "Sub-A"))));
  ASSERT_TRUE(f.arch->Append(rec(hist(7, "Sub-A"))));
  ASSERT_TRUE(f.arch->Flush());
  std::vector<Change> cs;
  cs.push_back(ofKind(rovel::replicate::kReset, ""));
  for (int i = 0; i < 3; i++) cs.push_back(up(hist(i), i));
  for (int k = 0; k < 3; k++) cs.push_back(up(hist(7), 7));
  cs.push_back(ofKind(rovel::replicate::kSynced, "s"));
  f.session(std::move(cs));
  EXPECT_EQ(f.resets, 1);
  EXPECT_EQ(f.counter(&Metrics::Resets), 1);
  EXPECT_EQ(f.counter(&Metrics::DedupHits), 3 + 2);
  EXPECT_EQ(f.held("GlobalJobId == \"g-0007\""), 3);
  EXPECT_EQ(f.held(), 6);
  EXPECT_EQ(f.probes(kProbeTail), tail);
  // The Reset cleared the cursor before anything of the replay was saved.
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.front(), "save ");
  EXPECT_EQ(f.store->saved(), "s");
  EXPECT_TRUE(f.savedAfterSync());
}

TEST(ArchiveSink, FullReplayLoadsTheIdentitySetOnce) {
  struct tc {
    const char* name;
    std::int64_t budget;
    double recordProbes;
  };
  const tc cases[] = {
      // 256 count probes, then the set answers the rest.
      {"fits", identityBudget::kDefaultLimit, 256},
      // The set does not fit: probing goes on, the load is not tried again.
      {"too small", 10, 400},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.budget = std::make_shared<identityBudget>(c.budget);
    f.make();
    f.seed(0, 300);
    std::vector<Change> cs;
    cs.push_back(ofKind(rovel::replicate::kReset, ""));
    auto rest = replay(0, 400);
    cs.insert(cs.end(), rest.begin(), rest.end());
    f.session(std::move(cs));
    EXPECT_EQ(f.probes(kProbeIdentitySet), 1);
    EXPECT_EQ(f.probes(kProbeRecord), c.recordProbes);
    EXPECT_EQ(f.counter(&Metrics::DedupHits), 300);
    EXPECT_EQ(f.appended(), 100);
    EXPECT_EQ(f.held(), 400);
    // The catch-up's end gave the reservation back.
    EXPECT_EQ(f.budget->used(), 0);
  }
}

TEST(ArchiveSink, FullReplayDropsWhatLiesBelowTheFloor) {
  fixture f;
  rovel::collections::Retention r;
  r.MaxAge = std::chrono::hours(24 * 365 * 100);
  r.MaxAgeAttr = "EnteredHistoryTime";
  ASSERT_TRUE(f.arch->SetRetention(r));
  // The hub retains 200..299 (what was older has aged out).
  f.seed(200, 300);
  std::vector<Change> cs;
  cs.push_back(ofKind(rovel::replicate::kReset, ""));
  auto rest = replay(100, 400, false);
  cs.insert(cs.end(), rest.begin(), rest.end());
  // Without the attribute a record is checked as usual: this one is held.
  ASSERT_TRUE(f.arch->Append(rec(hist(5, "Sub-A", false))));
  cs.push_back(up(hist(5, "spoke01", false), 500));
  cs.push_back(up(hist(6, "spoke01", false), 501));
  cs.push_back(ofKind(rovel::replicate::kSynced, "s"));
  f.session(std::move(cs));
  EXPECT_EQ(f.counter(&Metrics::BelowRetention), 100);
  EXPECT_EQ(f.counter(&Metrics::DedupHits), 101);
  EXPECT_EQ(f.appended(), 101);
  EXPECT_EQ(f.held("EnteredHistoryTime < " + std::to_string(kT0 + 200)), 0);
  EXPECT_EQ(f.held(), 100 + 101 + 1);
}

// A batch younger than the drain age stays pending at a runner flush and
// the cursor does not pass it; an old one, or the session's end, drains it.
TEST(ArchiveSink, YoungBatchWaitsAtFlush) {
  struct tc {
    const char* name;
    int age;
    bool endSession;
    bool drained;
  };
  const tc cases[] = {
      {"young at flush", 29, false, false},
      {"old at flush", 30, false, true},
      {"young, drained at the session's end", 5, true, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto cs = replay(0, 10, false);
    f.sink->BeginSession();
    for (auto& ch : cs) ASSERT_TRUE(f.sink->Apply(ch));
    EXPECT_EQ(f.sink->batched(), 10u);
    f.clock += seconds(c.age);
    ASSERT_TRUE(f.sink->Flush());
    if (c.endSession) f.sink->EndSession();
    if (c.drained) {
      EXPECT_EQ(f.sink->batched(), 0u);
      EXPECT_EQ(f.store->saved(), "c0009");
      EXPECT_EQ(f.appended(), 10);
    } else {
      EXPECT_EQ(f.sink->batched(), 10u);
      EXPECT_EQ(f.store->saved(), "");
      EXPECT_EQ(f.sink->Cursor(), "");
      EXPECT_EQ(f.count("append"), 0);
    }
    EXPECT_TRUE(f.savedAfterSync());
  }
}

// Any failure makes the session refuse later changes with the earlier-change
// text; the next session starts afresh and finds what was appended held.
TEST(ArchiveSink, FailuresEndTheSession) {
  struct tc {
    const char* name;
    int appends, syncs, saves;
    std::string err;
  };
  const tc cases[] = {
      {"append", 1, 0, 0, "append refused"},
      {"sync", 0, 1, 0, "federate: syncing history appends from Sub-A: sync refused"},
      {"cursor save", 0, 0, 1, "disk full"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.session(replay(0, 5));
    f.failAppends = c.appends;
    f.failSyncs = c.syncs;
    f.store->failSaves = c.saves;
    f.sink->BeginSession();
    // Live: appended at once, synced and saved at the flush.
    base::Status got;
    for (int i = 5; i < 10 && got; i++) {
      Change ch = up(hist(i), i);
      got = f.sink->Apply(ch);
    }
    if (got) got = f.sink->Flush();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    Change next = up(hist(20), 20);
    auto s = f.sink->Apply(next);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "federate: history from Sub-A: an earlier change failed this session: " + c.err);
    auto fl = f.sink->Flush();
    ASSERT_FALSE(fl);
    EXPECT_EQ(fl.error().message(), c.err);
    f.sink->EndSession();
    EXPECT_EQ(f.store->saved(), "s0005");
    // The next session replays from the saved cursor and appends each record once.
    f.session(replay(5, 10));
    EXPECT_EQ(f.held(), 10);
    for (int i = 5; i < 10; i++) ASSERT_EQ(f.held(fmt::format("GlobalJobId == \"g-{:04}\"", i)), 1) << i;
    EXPECT_EQ(f.store->saved(), "s0010");
    EXPECT_TRUE(f.savedAfterSync());
  }
}

TEST(ArchiveSink, FailedDrainAtTheSessionsEndIsRemembered) {
  fixture f;
  f.sink->BeginSession();
  auto cs = replay(0, 5, false);
  for (auto& c : cs) ASSERT_TRUE(f.sink->Apply(c));
  ASSERT_TRUE(f.sink->Flush());  // young: stays pending
  f.failSyncs = 1;
  f.sink->EndSession();
  auto warn = f.capture.with("federate: draining a catch-up batch at the end of a session");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(testing::attr(warn[0], "err"), "federate: syncing history appends from Sub-A: sync refused");
  EXPECT_EQ(f.store->saved(), "");
  Change c = up(hist(9), 9);
  EXPECT_FALSE(f.sink->Apply(c));
  f.session(replay(0, 5));
  EXPECT_EQ(f.held(), 5);
  EXPECT_EQ(f.store->saved(), "s0005");
}

// Stopping the stream during catch-up fails the probe, and with it the
// change; nothing is appended or saved.
TEST(ArchiveSink, StoppedStreamFailsTheProbe) {
  fixture f;
  f.seed(0, 5);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  f.ctx = ctx;
  f.make();
  cancel();
  f.sink->BeginSession();
  auto cs = replay(0, 10);
  for (std::size_t i = 0; i + 1 < cs.size(); i++) ASSERT_TRUE(f.sink->Apply(cs[i]));
  auto s = f.sink->Apply(cs.back());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().message();
  EXPECT_EQ(f.count("append"), 0);
  EXPECT_EQ(f.store->saved(), "");
  f.sink->EndSession();
  EXPECT_EQ(f.held(), 5);
}

// A Reset drains the pending batch and makes it durable before it clears the
// cursor.
TEST(ArchiveSink, ResetDrainsThePendingBatchFirst) {
  fixture f;
  f.sink->BeginSession();
  auto cs = replay(0, 4, false);
  for (auto& c : cs) ASSERT_TRUE(f.sink->Apply(c));
  Change r = ofKind(rovel::replicate::kReset, "");
  ASSERT_TRUE(f.sink->Apply(r));
  EXPECT_EQ(f.sink->batched(), 0u);
  EXPECT_TRUE(f.sink->fullReplay());
  EXPECT_EQ(f.count("append"), 4);
  EXPECT_EQ(f.events.back(), "save ");
  EXPECT_EQ(f.store->saved(), "");
  EXPECT_TRUE(f.savedAfterSync());
  // The replay of the same records finds them all held.
  auto again = replay(0, 4);
  for (auto& c : again) ASSERT_TRUE(f.sink->Apply(c));
  ASSERT_TRUE(f.sink->Flush());
  f.sink->EndSession();
  EXPECT_EQ(f.counter(&Metrics::DedupHits), 4);
  EXPECT_EQ(f.held(), 4);
  EXPECT_EQ(f.store->saved(), "s0004");
}

TEST(ArchiveSink, TooDeepRecordIsSkipped) {
  fixture f;
  f.sink->BeginSession();
  std::string deep = "1";
  deep = std::string(1100, '{') + deep + std::string(1100, '}');
  Change c = up("[GlobalJobId = \"g-9\"; EnteredHistoryTime = 5; Deep = " + deep + "]", 1);
  auto synced = ofKind(rovel::replicate::kSynced, "s");
  ASSERT_TRUE(f.sink->Apply(synced));
  ASSERT_TRUE(f.sink->Apply(c));
  ASSERT_TRUE(f.sink->Flush());
  EXPECT_EQ(f.counter(&Metrics::TooDeep), 1);
  EXPECT_EQ(f.appended(), 0);
  EXPECT_EQ(f.store->saved(), "c0001");
}

}  // namespace
}  // namespace federate
