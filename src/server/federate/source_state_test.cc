/*
 * Exercises the state pass from its parts up to whole passes over a real catalog in a temporary
 * directory. The plain functions are fed parsed records and compared with exact values and texts.
 * The other tests build a hubFixture, place sources directly in the hub's map, set the clock by
 * hand and call refreshState, then look at the stored rows, the summary, the metrics and the
 * captured log lines. Restore tests go the other way: they write rows first and call loadSources.
 * Because the tests reach into the hub's own fields, they depend on lower-cased map keys and on
 * references to sources staying valid between passes.
 */
#include "server/federate/source_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/fault_fs.h"
#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "server/federate/discovery.h"
#include "server/federate/hub_key.h"
#include "server/federate/log_capture_test_support.h"
#include "server/federate/metrics.h"
#include "server/federate/table_sink.h"

namespace federate {
namespace {

using std::chrono::seconds;
using testing::attr;
using testing::LogCapture;

// This is 2027-01-15T08:00:00Z, which is where the dates in the retirement reasons further down
// come from.
constexpr std::int64_t kNow = 1'800'000'000;

Time at(std::int64_t secs) { return Time(seconds(secs)); }

// A text that does not parse fails the test but does not stop it; the caller goes on with a null
// record.
rovel::ast::RovelPtr rec(std::string_view text) {
  auto r = rovel::parser::ParseRovel(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : nullptr;
}

// Its constraint is what the summary test expects to find. Discover gives an empty result, and
// tests that need a finished discovery set discoveryDone themselves.
struct fakeDiscoverer final : Discoverer {
  std::string Constraint() const override { return "Site == \"north\""; }
  DiscoverResult Discover(const base::ContextPtr&) override { return {}; }
};

// A hub over a real catalog in a temporary directory, with its tables open
// and a clock the test sets.
struct hubFixture {
  // The order of the members matters: they are destroyed in reverse, so the hub goes before the
  // catalog, and the catalog before the file system and directory it uses.
  base::TempDir tmp;
  base::FaultFs fs{base::PosixFs()};
  std::unique_ptr<rovel::db::Catalog> cat;
  // Read by the hub through its Now callback, so assigning here moves the hub's clock from the
  // next call on.
  std::int64_t nowSecs = kNow;
  std::unique_ptr<Hub> h;
  std::shared_ptr<Metrics> m = NewMetrics();

  // The default tables have two that can make a source stale and one archive, history, that
  // cannot.
  explicit hubFixture(NameList tables = {"jobs", "syncstatus", "history"}) {
    rovel::db::CatalogConfig c;
    c.Dir = tmp.Join("db");
    c.Fs = &fs;
    auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(c));
    EXPECT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
    h = makeHub(tables);
  }
  std::unique_ptr<Hub> makeHub(const NameList& tables) {
    Config cfg;
    cfg.Catalog = cat.get();
    cfg.Tables = tables;
    cfg.Discovery = std::make_shared<fakeDiscoverer>();
    // Hands out an empty Dial, since the sources added by these tests have no runners unless a
    // test installs one.
    cfg.Dial = [](const std::string&) { return tolvansync::Dial(); };
    cfg.Metrics = m;
    // Captures this, so the fixture must stay where it was built and must not be copied or moved.
    cfg.Now = [this] { return at(nowSecs); };
    auto made = Hub::New(std::move(cfg));
    EXPECT_TRUE(made) << made.error().message();
    auto hub = std::move(*made);
    auto st = hub->open(base::Context::Background());
    EXPECT_TRUE(st) << st.error().message();
    return hub;
  }
  // The source starts in the AP set with an address and without runners. The reference points into
  // the hub's map and is good until the source is retired or replaced.
  source& add(const std::string& jobqd, const std::string& address = "spoke01.example.org:9618") {
    source s;
    s.jobqd = jobqd;
    s.spokeAddress = address;
    s.inSet = true;
    s.spellings = {jobqd};
    // insert_or_assign replaces a source of the same lower-cased name, which lets a loop over
    // cases start clean each time.
    return h->sources.insert_or_assign(Hub::foldName(jobqd), std::move(s)).first->second;
  }
  void heartbeat(const std::string& jobqd, std::string_view text) {
    auto t = h->hub.mutables.at("syncstatus")->Begin();
    // The same key that refreshState looks up, so the record is found as the source's latest
    // heartbeat.
    t->NewRovel(HubKey(jobqd, "status"), rec(text));
    // In a helper an ASSERT leaves only the helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(t->Commit());
  }
  // The key is used as given, so callers pass the lower-cased name. A null result means that there
  // is no such row.
  std::shared_ptr<rovel::Rovel> row(std::string_view key) {
    auto r = h->hub.sources->LookupRovel(key);
    if (!r || !*r) return nullptr;
    return rovel::Rovel::FromAST(*r);
  }
  // Every write of the catalog's files fails until fs.Heal().
  void failWrites() {
    using Op = base::FaultFs::Op;
    for (auto op : {Op::kWrite, Op::kFsync, Op::kMsync, Op::kFallocate, Op::kTruncate, Op::kOpen, Op::kMap,
                    Op::kRename, Op::kSyncDir})
      fs.FailCalls(op, EIO);
  }
  // Writes under exactly the given key, which is how the restore tests produce rows with capitals
  // that the hub itself would not write.
  void putRow(std::string_view key, std::string_view text) {
    auto t = h->hub.sources->Begin();
    t->NewRovel(key, rec(text));
    ASSERT_TRUE(t->Commit());
  }
};

// Two different markers tell a missing row from a missing attribute in a failure message.
std::string str(const std::shared_ptr<rovel::Rovel>& r, std::string_view name) {
  return r ? r->EvaluateAttrString(name).value_or("<none>") : "<no row>";
}
std::optional<std::int64_t> num(const std::shared_ptr<rovel::Rovel>& r, std::string_view name) {
  return r ? r->EvaluateAttrInt(name) : std::nullopt;
}

// The status of a stream in good order; a default Status stands for one that is neither connected
// nor synced.
tolvansync::Status synced() {
  tolvansync::Status st;
  st.Connected = true;
  st.Synced = true;
  return st;
}

// ---- staleness and its reasons ----

TEST(SourceState, Staleness) {
  // Ten seconds before the test's clock, so the usual row gives 10 for the age, 3 for the lag and
  // 5 for the default interval: 18.
  const std::string recv = std::to_string(kNow - 10);
  struct Case {
    std::string row;  // empty: no row
    std::int64_t want;
    bool known;
  } cases[] = {
      {"", 0, false},
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = 3]", 18, true},
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = 3; HeartbeatIntervalSeconds = 7]", 20, true},
      // Not above 0, or not an integer: the interval counts as 5.
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = 3; HeartbeatIntervalSeconds = -4]", 18, true},
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = 3; HeartbeatIntervalSeconds = 0]", 18, true},
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = 3; HeartbeatIntervalSeconds = \"9\"]", 18, true},
      {"[HubReceivedTime = " + std::to_string(kNow) + "; SpokeLagSeconds = 0]", 5, true},
      // Replayed during catch-up: no receipt time.
      {"[SpokeLagSeconds = 3]", 0, false},
      {"[HubReceivedTime = " + recv + "]", 0, false},
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = -1]", 0, false},
      {"[HubReceivedTime = " + recv + "; SpokeLagSeconds = 2.5]", 0, false},
      {"[HubReceivedTime = \"" + recv + "\"; SpokeLagSeconds = 3]", 0, false},
      // The hub's clock is behind the receipt time.
      {"[HubReceivedTime = " + std::to_string(kNow + 1) + "; SpokeLagSeconds = 3]", 0, false},
      // Hostile magnitudes are capped term by term and never overflow.
      {"[HubReceivedTime = -9223372036854775807; SpokeLagSeconds = 9223372036854775807; "
       "HeartbeatIntervalSeconds = 9223372036854775807]",
       3 * 3'153'600'000LL, true},
  };
  for (const auto& c : cases) {
    auto got = Hub::staleness(c.row.empty() ? nullptr : rec(c.row), at(kNow));
    EXPECT_EQ(got.second, c.known) << c.row;
    // The number is compared only when it is meant to be known, because otherwise it has no
    // meaning.
    if (c.known) {
      EXPECT_EQ(got.first, c.want) << c.row;
    }
  }
}

// Takes unmeasuredOf through its exits in turn: no row, no receipt time, a negative lag, a clock
// behind, a measured lag, and then the per-stream problems and their joining.
TEST(SourceState, UnmeasuredReason) {
  const std::string recv = "HubReceivedTime = " + std::to_string(kNow - 10) + "; ";
  // Present only when a stream has a problem to report; without one the text is the general
  // "carries no measured lag".
  const std::string prefix = "the spoke cannot measure its lag: ";
  struct Case {
    std::string row;
    std::string want;
  } cases[] = {
      {"", "no heartbeat received yet"},
      {"[SpokeLagSeconds = 3]", "no live heartbeat received yet"},
      {"[" + recv + "SpokeLagSeconds = -2]", "the spoke's heartbeat carries a negative lag"},
      {"[HubReceivedTime = " + std::to_string(kNow + 5) + "; SpokeLagSeconds = 2]",
       "the hub's clock is behind the last heartbeat's receipt time"},
      {"[" + recv + "SpokeLagSeconds = 2]", ""},
      {"[" + recv + "]", "the spoke's heartbeat carries no measured lag"},
      {"[" + recv + "JobQueueFilePresent = false]", prefix + "the job queue log does not exist"},
      // A missing history or epoch file is no problem of its own.
      {"[" + recv + "HistoryFilePresent = false; EpochFilePresent = false]",
       "the spoke's heartbeat carries no measured lag"},
      {"[" + recv + "JobQueueCaughtUp = 100; JobQueueLastError = \"read failed\"]",
       prefix + "syncing the job queue log fails: read failed"},
      {"[" + recv + "HistoryFilePresent = true; HistoryCaughtUp = 100]",
       prefix + "the history file has not been caught up since the spoke started"},
      {"[" + recv + "EpochCaughtUp = 0; EpochLastError = \"\"]",
       prefix + "the epoch history file has not been caught up since the spoke started"},
      // Caught up with a measured lag: no problem.
      {"[" + recv + "JobQueueCaughtUp = 100; JobQueueLagSeconds = 4]", "the spoke's heartbeat carries no measured lag"},
      // A file known absent is not asked about its catch-up.
      {"[" + recv + "HistoryFilePresent = false; HistoryCaughtUp = 1]", "the spoke's heartbeat carries no measured lag"},
      {"[" + recv + "JobQueueFilePresent = false; HistoryCaughtUp = 1; EpochCaughtUp = 1; EpochLastError = \"gone\"]",
       prefix +
           "the job queue log does not exist; the history file has not been caught up since the spoke started; "
           "syncing the epoch history file fails: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hub::unmeasuredReason(c.row.empty() ? nullptr : rec(c.row), at(kNow)), c.want) << c.row;
}

// ---- states ----

TEST(SourceState, StateOf) {
  // Five tables are federated, while allSynced names just two. That "at the threshold" still comes
  // out fresh shows that the other three are not asked for a stream.
  hubFixture f({"jobs", "history", "syncstatus", "job_metrics", "epoch_history"});
  streamStatuses allSynced{{"jobs", synced()}, {"syncstatus", synced()}};
  // Connected but not synced, which must read as catching up rather than as not connected.
  tolvansync::Status catching;
  catching.Connected = true;
  // Several cases set more than one cause at once, such as unverified together with untrusted, to
  // pin which rule wins.
  struct Case {
    std::string name;
    std::function<void(source&)> setup;
    bool discoveryDone;
    streamStatuses statuses;
    std::int64_t stale;
    bool known;
    std::string unmeasured;
    std::string state, reason;
  } cases[] = {
      {"retiring first", [](source& s) { s.retiringSince = at(kNow - 5); s.inSet = false; }, true, allSynced, 0, true,
       "", "retiring", "left the AP set; rows are deleted when the retirement delay passes"},
      {"not in set after discovery", [](source& s) { s.inSet = false; }, true, allSynced, 0, true, "", "absent",
       "not in the AP set at the last discovery; rows kept"},
      {"not in set before discovery", [](source& s) { s.inSet = false; }, false, allSynced, 0, true, "", "fresh", ""},
      {"unverified", [](source& s) { s.unverified = "persisted spoke address x not revalidated"; s.untrusted = "u"; },
       true, allSynced, 0, true, "", "untrusted", "persisted spoke address x not revalidated"},
      {"untrusted without spoke", [](source& s) { s.spokeAddress.clear(); s.untrusted = "host mismatch"; s.declined = "d"; },
       true, {}, 0, false, "", "untrusted", "host mismatch"},
      {"declined without spoke", [](source& s) { s.spokeAddress.clear(); s.declined = "two spokes tie"; }, true, {}, 0,
       false, "", "absent", "two spokes tie"},
      {"no spoke", [](source& s) { s.spokeAddress.clear(); }, true, {}, 0, false, "", "absent",
       "no spoke advertises MirroredJobqdName for this jobqd"},
      {"unknown staleness", [](source&) {}, true, allSynced, 0, false, "no live heartbeat received yet", "stale",
       "no live heartbeat received yet"},
      {"unknown staleness without reason", [](source&) {}, true, allSynced, 0, false, "", "stale",
       "no heartbeat received yet"},
      {"at the threshold", [](source&) {}, true, allSynced, 60, true, "", "fresh", ""},
      {"over the threshold", [](source&) {}, true, allSynced, 61, true, "", "stale", "staleness exceeds 60s"},
      {"staleness 18", [](source&) {}, true, allSynced, 18, true, "", "fresh", ""},
      {"no jobs stream", [](source&) {}, true, {{"syncstatus", synced()}}, 18, true, "", "stale",
       "the jobs stream is not running"},
      {"jobs catching up", [](source&) {}, true, {{"jobs", catching}, {"syncstatus", synced()}}, 18, true, "", "stale",
       "the jobs stream is catching up"},
      {"jobs not connected", [](source&) {}, true, {{"jobs", {}}, {"syncstatus", synced()}}, 18, true, "", "stale",
       "the jobs stream is not connected"},
      {"no syncstatus stream", [](source&) {}, true, {{"jobs", synced()}}, 18, true, "", "stale",
       "the syncstatus stream is not running"},
      // Archive streams never make a source stale.
      {"archives ignored", [](source&) {}, true, {{"jobs", synced()}, {"syncstatus", synced()}, {"history", {}}}, 18,
       true, "", "fresh", ""},
  };
  for (const auto& c : cases) {
    // Adding "Ap1" again replaces the source, so changes made by the previous case do not leak
    // into this one.
    source& s = f.add("Ap1");
    c.setup(s);
    f.h->discoveryDone = c.discoveryDone;
    // The threshold comes from the hub's default configuration; the cases at 60 and 61 rest on it
    // being 60 seconds.
    auto [state, reason] = f.h->stateOf(s, c.statuses, c.stale, c.known, c.unmeasured, f.h->freshSeconds());
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// ---- the row ----

TEST(SourceState, RowAttributesInOrder) {
  // The tables are given out of order on purpose, so that the sorted columns cannot be an accident
  // of the input.
  hubFixture f({"syncstatus", "jobs", "job_metrics", "history", "epoch_history"});
  source& s = f.add("Ap1Queue");
  s.spokeName = "spoke01";
  s.spokeVersion = "1.2.3";
  // An empty version must leave its attribute out, and SpokeRovelVersion is indeed not among the
  // expected names.
  s.spokeRovelVersion = "";
  s.isStatic = true;
  s.lastCollectorSeen = at(kNow - 30);
  s.lastContact = at(kNow - 20);
  s.lastReset = at(kNow - 100);
  // The count for federation_sources must not show up, as it is no federated table, while the 0
  // for history must.
  s.rows = {{"jobs", 12}, {"history", 0}, {"federation_sources", 4}};
  tolvansync::Status missing;
  missing.SourceMissing = true;
  // This text has to lose against the fixed message for a missing table, which is checked below.
  missing.LastError = "no such table";
  tolvansync::Status failing;
  failing.LastError = "connection refused";
  tolvansync::Status jobs = synced();
  jobs.SyncedAt = at(kNow - 50);
  // history and syncstatus have no status here and still get their Connected and Synced columns.
  streamStatuses st{{"jobs", jobs}, {"job_metrics", missing}, {"epoch_history", failing}};

  // Reads the names from the record's own list, because lookups by name would not reveal the
  // order.
  auto names = [](const rovel::ast::RovelPtr& r) {
    std::vector<std::string> out;
    for (const auto& a : r->Attributes) out.push_back(a->Name);
    return out;
  };
  auto full = sourceRow(s, f.h->tables, st, "stale", "staleness exceeds 60s", 75, true, true);
  // The general attributes come first, then the tables in byte order of their names:
  // epoch_history, history, job_metrics, jobs, syncstatus.
  EXPECT_EQ(names(full),
            (std::vector<std::string>{
                "JobqdName", "State", "Reason", "StalenessSeconds", "LastSeen", "LastCollectorSeen", "LastContact",
                "LastReset", "SpokeAddress", "SpokeName", "SpokeVersion", "Static",
                "EpochHistoryConnected", "EpochHistorySynced", "EpochHistoryLastError",
                "HistoryConnected", "HistorySynced", "HistoryRows",
                "JobMetricsConnected", "JobMetricsSynced", "JobMetricsMissing", "JobMetricsLastError",
                "JobsConnected", "JobsSynced", "JobsSyncedAt", "JobsRows",
                "SyncStatusConnected", "SyncStatusSynced"}));
  auto r = rovel::Rovel::FromAST(full);
  // The later of the two sightings: contact 20 seconds ago against the collector's 30.
  EXPECT_EQ(r->EvaluateAttrInt("LastSeen"), kNow - 20);
  EXPECT_EQ(r->EvaluateAttrInt("StalenessSeconds"), 75);
  EXPECT_EQ(r->EvaluateAttrInt("JobsSyncedAt"), kNow - 50);
  EXPECT_EQ(r->EvaluateAttrInt("JobsRows"), 12);
  EXPECT_EQ(r->EvaluateAttrBool("Static"), true);
  EXPECT_EQ(r->EvaluateAttrBool("JobMetricsMissing"), true);
  EXPECT_EQ(r->EvaluateAttrString("JobMetricsLastError"),
            "the spoke has no job_metrics table (VELMARDB_JOB_METRICS is not enabled on it)");
  EXPECT_EQ(r->EvaluateAttrString("EpochHistoryLastError"), "connection refused");

  auto stable = sourceRow(s, f.h->tables, st, "stale", "staleness exceeds 60s", 75, true, false);
  auto stableNames = names(stable);
  for (auto n : {"StalenessSeconds", "LastSeen", "LastCollectorSeen", "LastContact"})
    EXPECT_EQ(std::count(stableNames.begin(), stableNames.end(), n), 0) << n;
  // Together with the loop above this shows that the stable row lacks those four attributes and
  // nothing else.
  EXPECT_EQ(stableNames.size(), names(full).size() - 4);

  // A fresh source: no reason, no staleness when unknown, no times when zero.
  source bare;
  // Nothing but the name is set, so what remains is the smallest row a source can have with one
  // federated table.
  bare.jobqd = "ap2";
  auto minimal = sourceRow(bare, {"jobs"}, {}, "absent", "", 0, false, true);
  EXPECT_EQ(names(minimal), (std::vector<std::string>{"JobqdName", "State", "Static", "JobsConnected", "JobsSynced"}));
  EXPECT_EQ(missingTableError("epoch_history"), "the spoke has no epoch_history table (it does not sync an epoch history file)");
  EXPECT_EQ(missingTableError("jobs"), "the spoke has no jobs table");
}

// ---- the pass ----

TEST(SourceState, PassWithoutSyncstatusIsStale) {
  // Without syncstatus the pass has no table to read heartbeats from, so the staleness stays
  // unknown whatever else is in order.
  hubFixture f({"jobs", "history"});
  f.add("Ap1");
  f.h->refreshState();
  auto r = f.row("ap1");
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r, "State"), "stale");
  EXPECT_EQ(str(r, "Reason"), "no heartbeat received yet");
  auto sum = f.h->Summary();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Constraint, "Site == \"north\"");
  EXPECT_EQ(sum->Total, 1);
  EXPECT_EQ(sum->Stale, 1);
  EXPECT_FALSE(sum->MaxStalenessKnown);
  EXPECT_EQ(f.m->SourcesByState.WithLabelValues({"stale"})->Value(), 1);
  // The gauge exists with 0 because the pass starts its count for each state at zero.
  EXPECT_EQ(f.m->SourcesByState.WithLabelValues({"fresh"})->Value(), 0);
}

// Each case goes through the whole pass, so the row, the summary and the metric have to agree on
// the same staleness.
TEST(SourceState, PassReadsHeartbeats) {
  struct Case {
    std::string heartbeat;  // empty: none
    std::string reason;
    std::optional<std::int64_t> staleness;
  } cases[] = {
      {"", "no heartbeat received yet", std::nullopt},
      {"[SpokeLagSeconds = 3; HeartbeatSeq = 4]", "no live heartbeat received yet", std::nullopt},
      // Measured, but no runner streams the mutable tables yet.
      {"[HubReceivedTime = " + std::to_string(kNow - 10) + "; SpokeLagSeconds = 3; SpokeVersion = \"2.1\"]",
       "the jobs stream is not running", 18},
      {"[HubReceivedTime = " + std::to_string(kNow - 58) + "; SpokeLagSeconds = 0]", "staleness exceeds 60s", 63},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that gauges and the summary of the previous one cannot
    // satisfy the checks.
    hubFixture f;
    f.add("Sub-A");
    if (!c.heartbeat.empty()) f.heartbeat("Sub-A", c.heartbeat);
    f.h->refreshState();
    auto r = f.row("sub-a");
    EXPECT_EQ(str(r, "State"), "stale") << c.heartbeat;
    EXPECT_EQ(str(r, "Reason"), c.reason) << c.heartbeat;
    // The third case gives 10 + 3 + 5 = 18 and is stale for want of a jobs stream; the fourth
    // gives 58 + 0 + 5 = 63, above 60, and is reported for that before the streams are looked at.
    EXPECT_EQ(num(r, "StalenessSeconds"), c.staleness) << c.heartbeat;
    auto sum = f.h->Summary();
    EXPECT_EQ(sum->MaxStalenessKnown, c.staleness.has_value());
    if (c.staleness) {
      EXPECT_EQ(sum->MaxStaleness, *c.staleness);
      // The label keeps the source's spelling, whereas the row is found under the lower-cased
      // "sub-a".
      EXPECT_EQ(f.m->SourceStaleness.WithLabelValues({"Sub-A"})->Value(), *c.staleness);
    } else {
      // An unknown staleness must give no series at all, not one with the value 0.
      EXPECT_EQ(f.m->SourceStaleness.Size(), 0u);
    }
    if (c.heartbeat.find("SpokeVersion") != std::string::npos) {
      EXPECT_EQ(str(r, "SpokeVersion"), "2.1");
    }
  }
}

TEST(SourceState, PassStatesAndSummary) {
  hubFixture f;
  f.add("ap-none", "");
  f.add("ap-untrusted", "").untrusted = "the spoke's host does not match";
  f.add("ap-retiring").retiringSince = at(kNow - 10);
  // Gives the retiring source a measured staleness of 1 + 1 + 5 = 7, so its absence from the
  // summary is a decision of the pass and not a lack of data.
  f.heartbeat("ap-retiring", "[HubReceivedTime = " + std::to_string(kNow - 1) + "; SpokeLagSeconds = 1]");
  f.h->refreshState();
  EXPECT_EQ(str(f.row("ap-none"), "Reason"), "no spoke advertises MirroredJobqdName for this jobqd");
  EXPECT_EQ(str(f.row("ap-untrusted"), "State"), "untrusted");
  EXPECT_EQ(str(f.row("ap-retiring"), "State"), "retiring");
  // Ten seconds of retirement are far short of the delay, so the source is still there and its row
  // shows when it began.
  EXPECT_EQ(num(f.row("ap-retiring"), "RetiringSince"), kNow - 10);
  auto sum = f.h->Summary();
  EXPECT_EQ(sum->Total, 3);
  EXPECT_EQ(sum->Absent, 1);
  EXPECT_EQ(sum->Untrusted, 1);
  EXPECT_EQ(sum->Retiring, 1);
  // A retiring source's staleness is not reported.
  EXPECT_FALSE(sum->MaxStalenessKnown);
  EXPECT_EQ(f.m->SourceStaleness.Size(), 0u);
  EXPECT_EQ(f.m->SourcesByState.WithLabelValues({"absent"})->Value(), 1);
}

TEST(SourceState, ResetTimesReachTheRow) {
  hubFixture f;
  // An earlier reset already on the source, so the test shows a replacement and not just a first
  // value.
  f.add("Ap1").lastReset = at(kNow - 100);
  {
    std::lock_guard l(f.h->resetMu);
    // The map is keyed by the lower-cased name, the same key that the hub's sources have.
    f.h->resetTimes["ap1"] = at(kNow - 5);
  }
  f.h->refreshState();
  EXPECT_EQ(num(f.row("ap1"), "LastReset"), kNow - 5);
  // An older reset time does not move it back.
  {
    std::lock_guard l(f.h->resetMu);
    f.h->resetTimes["ap1"] = at(kNow - 500);
  }
  f.h->refreshState();
  // Looks at the source instead of the row, since the hub's own value is what later passes compare
  // against.
  EXPECT_EQ(f.h->sources.at("ap1").lastReset, at(kNow - 5));
}

// Calls logSourceState directly, so the sequence of states is under the test's control and no pass
// adds lines of its own.
TEST(SourceState, LogsStateChangesOnce) {
  hubFixture f;
  LogCapture logs;
  source& s = f.add("Ap1");
  f.h->logSourceState(s, "stale", "no heartbeat received yet");
  f.h->logSourceState(s, "stale", "no heartbeat received yet");
  f.h->logSourceState(s, "fresh", "");
  f.h->logSourceState(s, "absent", "gone");
  auto got = logs.with("federate: source state");
  // Four calls but three lines: the second call repeats both state and reason and is dropped.
  ASSERT_EQ(got.size(), 3u);
  auto keys = [](const base::LogRecord& r) {
    std::vector<std::string> out;
    for (const auto& a : r.attrs) out.push_back(a.key);
    return out;
  };
  EXPECT_EQ(got[0].level, base::LogLevel::kWarn);
  // The first line has no "was", because nothing had been logged for this source before.
  EXPECT_EQ(keys(got[0]), (std::vector<std::string>{"jobqd", "state", "reason"}));
  EXPECT_EQ(got[1].level, base::LogLevel::kInfo);
  // Going back to fresh is logged at the lower level and without a reason key, as the reason is
  // empty.
  EXPECT_EQ(keys(got[1]), (std::vector<std::string>{"jobqd", "state", "was"}));
  EXPECT_EQ(attr(got[1], "was"), "stale");
  EXPECT_EQ(keys(got[2]), (std::vector<std::string>{"jobqd", "state", "was", "reason"}));
  EXPECT_EQ(attr(got[2], "jobqd"), "Ap1");
}

// ---- row writes ----

TEST(SourceState, RewritesOnceAMinuteAndAfterTheClockStepsBack) {
  // Without runners the pass records no contact itself, so the contact times set below reach the
  // row unchanged.
  hubFixture f;
  source& s = f.add("Ap1");
  // Runs one pass at the given time. LastContact in the stored row then tells whether that pass
  // wrote it or left the old row in place.
  auto pass = [&](std::int64_t t, std::int64_t contact) {
    f.nowSecs = t;
    s.lastContact = at(contact);  // a full-row attribute: it alone never forces a write
    f.h->refreshState();
    return num(f.row("ap1"), "LastContact");
  };
  struct Step {
    std::int64_t now, contact;
    std::int64_t wantContact;  // the row's LastContact after the pass
  } steps[] = {
      {kNow, 100, 100},         // first write
      {kNow + 30, 200, 100},    // unchanged stable part, 30 s later: kept
      {kNow + 59, 300, 100},
      {kNow + 60, 400, 400},    // a minute later: rewritten
      {kNow + 61, 500, 400},
      {kNow + 50, 600, 600},    // the clock stepped back: rewritten at once
      {kNow + 51, 700, 600},
  };
  // Time is measured from the last write, not from the start: 61 is one second after the rewrite
  // at 60 and is kept, and 50 lies ten seconds before it and is rewritten.
  for (const auto& st : steps) EXPECT_EQ(pass(st.now, st.contact), st.wantContact) << st.now - kNow;

  // A change of the stable part writes at once.
  f.nowSecs = kNow + 52;
  // Only two seconds have passed since the write at 50, so this changed name is the one thing that
  // can cause the write.
  s.spokeName = "spoke02";
  s.lastContact = at(800);
  f.h->refreshState();
  EXPECT_EQ(str(f.row("ap1"), "SpokeName"), "spoke02");
  EXPECT_EQ(num(f.row("ap1"), "LastContact"), 800);
}

// Covers both halves of a failed write: what the source remembers stays as it was, and the next
// pass stores the row although no minute has passed.
TEST(SourceState, FailedWriteIsRetried) {
  hubFixture f;
  source& s = f.add("Ap1");
  f.h->refreshState();
  ASSERT_TRUE(f.row("ap1"));
  // Kept for comparison after the failure; if either value moved, the pending change would be
  // taken as written.
  const auto wrote = s.lastWrite;
  const auto stable = s.lastStable;

  LogCapture logs;
  // Changes the stable part, without which the pass five seconds later would not try to write at
  // all.
  s.spokeName = "spoke02";
  // A table closed under the hub refuses the commit.
  auto closed = *rovel::db::DB::OpenConfig(rovel::db::TableConfig{});
  ASSERT_TRUE(closed->Close());
  // Swaps the closed table in for one pass. The real one is kept aside and put back before the
  // retry.
  auto open = std::exchange(f.h->hub.sources, closed);
  f.nowSecs += 5;
  f.h->refreshState();
  f.h->hub.sources = open;
  auto failed = logs.with("federate: writing federation_sources row failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(attr(failed[0], "jobqd"), "Ap1");
  EXPECT_NE(attr(failed[0], "err"), "<none>");
  EXPECT_EQ(s.lastWrite, wrote);
  EXPECT_TRUE(sameRow(s.lastStable, stable));

  f.nowSecs += 5;
  f.h->refreshState();
  EXPECT_EQ(str(f.row("ap1"), "SpokeName"), "spoke02");
  // Ten seconds after the first write, well within the rewrite period, so it was the unsaved
  // difference that led to this write.
  EXPECT_EQ(s.lastWrite, at(f.nowSecs));
}

TEST(SourceState, RefusesANameTheTableCannotKey) {
  hubFixture f;
  // The length has to be given: built from the literal alone, the string would end at its first
  // byte and be empty.
  const std::string nul("\0Ap9", 4);
  f.add(nul);
  LogCapture logs;
  f.h->refreshState();
  auto refused = logs.with("federate: writing federation_sources row failed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(attr(refused[0], "err"),
            "federate: a jobqd name that is empty or begins with a NUL byte cannot key a federation_sources row");
  // Refused before a transaction is opened, so no row appears under this or another key.
  EXPECT_TRUE(f.h->hub.sources->Keys().empty());
  // Not again at the next pass.
  f.nowSecs += 5;
  // Five seconds later the refused row counts as recently written, and the number of warnings
  // stays at one.
  f.h->refreshState();
  EXPECT_EQ(logs.with("federate: writing federation_sources row failed").size(), 1u);
  EXPECT_TRUE(rowKeyUsable("ap1"));
  EXPECT_FALSE(rowKeyUsable(""));
}

// ---- restore ----

TEST(SourceState, RestoresRows) {
  // epoch_history is left out of the tables, so the EpochHistoryRows in the stored row must be
  // ignored.
  hubFixture f({"jobs", "syncstatus", "history", "job_metrics"});
  f.putRow("ap1", "[JobqdName = \"ap1\"; State = \"fresh\"; SpokeAddress = \"spoke01.example.org:9618\"; "
                  "SpokeName = \"spoke01\"; Static = true; LastCollectorSeen = 100; LastContact = 200; "
                  "LastReset = 50; JobsRows = 7; HistoryRows = 9; JobMetricsRows = \"x\"; EpochHistoryRows = 3; "
                  "SpokeVersion = \"9\"]");
  // LastSeen later than both sightings becomes the last collector sighting.
  f.putRow("ap2", "[JobqdName = \"ap2\"; LastSeen = 900; LastContact = 200; RetiringSince = -5]");
  // Rows without a usable name are skipped.
  f.putRow("x1", "[JobqdName = \"\"]");
  // A name that is not a string is treated like a missing one; the row is skipped and the visit
  // goes on.
  f.putRow("x2", "[JobqdName = 12]");
  f.putRow("x3", "[State = \"fresh\"]");
  LogCapture logs;
  f.h->loadSources();
  // Five rows were written and two have a usable name.
  ASSERT_EQ(f.h->sources.size(), 2u);
  const source& a = f.h->sources.at("ap1");
  EXPECT_EQ(a.jobqd, "ap1");
  EXPECT_EQ(a.spokeAddress, "spoke01.example.org:9618");
  EXPECT_EQ(a.spokeName, "spoke01");
  EXPECT_TRUE(a.isStatic);
  // Being in the AP set is not stored, so a restored source is outside it until a discovery says
  // otherwise.
  EXPECT_FALSE(a.inSet);
  // The stored version is not read back, although the row has one; the pass takes it from
  // heartbeats.
  EXPECT_EQ(a.spokeVersion, "");
  EXPECT_EQ(a.lastCollectorSeen, at(100));
  EXPECT_EQ(a.lastContact, at(200));
  EXPECT_EQ(a.lastReset, at(50));
  // JobMetricsRows is a string in the row and is dropped without affecting the counts beside it.
  EXPECT_EQ(a.rows, (std::map<std::string, std::int64_t, std::less<>>{{"jobs", 7}, {"history", 9}}));
  EXPECT_EQ(a.spellings, (std::vector<std::string>{"ap1"}));
  const source& b = f.h->sources.at("ap2");
  EXPECT_EQ(b.lastCollectorSeen, at(900));
  // The stored -5 reads as "never", not as a time before 1970.
  EXPECT_FALSE(b.retiring());
  auto restored = logs.with("federate: restored persisted sources");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(attr(restored[0], "count"), "2");
  // Both stored names are already lower-cased, so there is nothing to move and no cleanup to
  // report.
  EXPECT_TRUE(logs.with("federate: removing case-variant federation_sources rows").empty());
}

// Two rows that differ only in capitals become one source. The four cases go through the
// combinations of retirement, where a stored 0 means not retiring.
TEST(SourceState, RestoresCaseVariantsAsOne) {
  struct Case {
    std::int64_t upperRetiring, lowerRetiring;
    bool wantRetiring;
  } cases[] = {{100, 200, true}, {100, 0, false}, {0, 200, false}, {0, 0, false}};
  for (const auto& c : cases) {
    hubFixture f;
    // The capitalised key is what an earlier writer used.
    f.putRow("Ap1Queue", "[JobqdName = \"Ap1Queue\"; LastContact = 500; LastCollectorSeen = 100; LastReset = 10; "
                         "SpokeAddress = \"old.example.org:9618\"; RetiringSince = " +
                             std::to_string(c.upperRetiring) + "]");
    // This row has the earlier contact but the later sighting and reset, so a merge that simply
    // took one row whole would fail.
    f.putRow("ap1queue", "[JobqdName = \"ap1queue\"; LastContact = 300; LastCollectorSeen = 400; LastReset = 20; "
                         "SpokeAddress = \"new.example.org:9618\"; Static = true; RetiringSince = " +
                             std::to_string(c.lowerRetiring) + "]");
    f.h->loadSources();
    ASSERT_EQ(f.h->sources.size(), 1u);
    const source& s = f.h->sources.at("ap1queue");
    EXPECT_EQ(s.spellings.size(), 2u);
    // Counted rather than compared as a list, because the order depends on which row the visit
    // reaches first.
    EXPECT_EQ(std::count(s.spellings.begin(), s.spellings.end(), "Ap1Queue"), 1);
    EXPECT_EQ(std::count(s.spellings.begin(), s.spellings.end(), "ap1queue"), 1);
    // The base is the later contact; it takes the later sighting and reset.
    EXPECT_EQ(s.jobqd, "Ap1Queue");
    // From the capitalised row: its contact at 500 beats 300, and the address follows the base.
    EXPECT_EQ(s.spokeAddress, "old.example.org:9618");
    EXPECT_EQ(s.lastContact, at(500));
    EXPECT_EQ(s.lastCollectorSeen, at(400));
    EXPECT_EQ(s.lastReset, at(20));
    EXPECT_TRUE(s.isStatic);
    // Retiring in one row alone is not enough, as the second and third cases show.
    EXPECT_EQ(s.retiring(), c.wantRetiring) << c.upperRetiring << " " << c.lowerRetiring;
    // The row under the capitalised key is gone; the lower-cased one stays.
    EXPECT_FALSE(f.row("Ap1Queue"));
    EXPECT_TRUE(f.row("ap1queue"));
  }
}

// With no lower-cased row to fall back on, deleting the capitalised one would lose the source, so
// its record has to move in the same step.
TEST(SourceState, ACapitalisedRowAloneMovesToItsLowerCasedKey) {
  hubFixture f;
  f.putRow("Ap2", "[JobqdName = \"Ap2\"; LastContact = 500; RetiringSince = 40; JobsRows = 3]");
  f.h->loadSources();
  ASSERT_EQ(f.h->sources.count("ap2"), 1u);
  EXPECT_FALSE(f.row("Ap2"));
  // Nothing is lost if the hub stops before its next row write.
  auto moved = f.row("ap2");
  ASSERT_TRUE(moved);
  // The record moves unchanged, so the name inside it still has its capital although the key has
  // none.
  EXPECT_EQ(str(moved, "JobqdName"), "Ap2");
  EXPECT_EQ(num(moved, "RetiringSince"), 40);
  // Clearing the map and loading again plays a restart that comes before the first pass has
  // written a row.
  f.h->sources.clear();
  f.h->loadSources();
  ASSERT_EQ(f.h->sources.count("ap2"), 1u);
  EXPECT_EQ(f.h->sources.at("ap2").retiringSince, at(40));
  EXPECT_EQ(f.h->sources.at("ap2").rows.at("jobs"), 3);
}

// Calls the merge directly, with equal contact times first and a later b after that, to pin the
// tie and each field's rule.
TEST(SourceState, MergeRestored) {
  source a, b;
  a.jobqd = "A";
  a.lastContact = at(10);
  a.lastCollectorSeen = at(50);
  a.retiringSince = at(5);
  b.jobqd = "a";
  b.lastContact = at(10);
  b.lastReset = at(7);
  b.retiringSince = at(6);
  b.isStatic = true;
  // Equal contacts: a is the base.
  auto m = Hub::mergeRestored(a, b);
  // The tie goes to the first argument, which gives the merged source its name.
  EXPECT_EQ(m.jobqd, "A");
  EXPECT_EQ(m.lastCollectorSeen, at(50));
  EXPECT_EQ(m.lastReset, at(7));
  // The base's own time of 5 and not the later 6; retirement times are not merged like sightings.
  EXPECT_EQ(m.retiringSince, at(5));
  EXPECT_TRUE(m.isStatic);
  b.lastContact = at(11);
  m = Hub::mergeRestored(a, b);
  EXPECT_EQ(m.jobqd, "a");
  // With b's contact at 11 the base changes, and the retirement time changes with it.
  EXPECT_EQ(m.retiringSince, at(6));
  b.retiringSince = Time{};
  // b is the base here and is not retiring, and a's time is not taken over.
  EXPECT_FALSE(Hub::mergeRestored(a, b).retiring());
}

// The sources are built in memory before the cleanup transaction, so its failure must cost a
// warning and nothing more.
TEST(SourceState, RestoreSurvivesAFailedCleanup) {
  hubFixture f;
  f.putRow("Ap1", "[JobqdName = \"Ap1\"]");
  LogCapture logs;
  // Set after the row is committed, so that it is the cleanup's write that fails and not the
  // preparation.
  f.failWrites();
  f.h->loadSources();
  f.fs.Heal();
  EXPECT_EQ(f.h->sources.size(), 1u);
  EXPECT_EQ(logs.with("federate: removing case-variant federation_sources rows").size(), 1u);
}

// ---- retirement triggers ----

TEST(SourceState, RetirementTriggers) {
  // The delay that applies when the configuration names none, as in the fixture. The cases sit
  // exactly on it and one second below it.
  const std::int64_t week = 7 * 24 * 3600;
  struct Case {
    std::string name;
    std::function<void(source&)> setup;
    bool discoveryDone;
    std::int64_t after;  // seconds after the run's start
    std::string reason;  // empty: no retirement
  } cases[] = {
      {"unseen, never contacted", [](source& s) { s.inSet = false; }, true, week,
       "unseen since 1970-01-01T00:00:00Z"},
      {"unseen, not yet", [](source& s) { s.inSet = false; }, true, week - 1, ""},
      {"unseen before discovery", [](source& s) { s.inSet = false; }, false, 2 * week, ""},
      {"unseen since the last sighting",
       [](source& s) {
         s.inSet = false;
         // This sighting is later than the contact and the run's start, so the week is counted
         // from it: due at week + 100, not yet at week + 99.
         s.lastCollectorSeen = at(kNow + 100);
         s.lastContact = at(kNow + 50);
       },
       true, week + 100, "unseen since 2027-01-15T08:01:40Z"},
      {"sighting too recent",
       [](source& s) {
         s.inSet = false;
         s.lastCollectorSeen = at(kNow + 100);
       },
       true, week + 99, ""},
      {"in the set", [](source&) {}, true, 2 * week, ""},
      {"retiring long enough", [](source& s) { s.retiringSince = at(kNow + 5); }, true, week + 5,
       "retiring since 2027-01-15T08:00:05Z"},
      {"retiring not long enough", [](source& s) { s.retiringSince = at(kNow + 5); }, true, week + 4, ""},
  };
  for (const auto& c : cases) {
    hubFixture f;
    source& s = f.add("Ap1");
    c.setup(s);
    f.h->discoveryDone = c.discoveryDone;
    // Moves the clock after the hub was opened, so the run's start stays at kNow.
    f.nowSecs = kNow + c.after;
    LogCapture logs;
    f.h->refreshState();
    auto retired = logs.with("federate: source retired");
    auto failed = logs.with("federate: retirement failed");
    if (c.reason.empty()) {
      EXPECT_TRUE(retired.empty() && failed.empty()) << c.name;
      EXPECT_EQ(f.h->sources.count("ap1"), 1u) << c.name;
      // The remaining checks are for cases where a retirement must have been tried.
      continue;
    }
    // The retirement itself is the hub's; here the trigger and its reason.
    ASSERT_EQ(retired.size() + failed.size(), 1u) << c.name;
    if (!retired.empty()) {
      // In the first case the delay runs from the hub's start, yet the reason names 1970, because
      // the source itself was never seen.
      EXPECT_EQ(attr(retired[0], "reason"), c.reason) << c.name;
      EXPECT_EQ(f.h->sources.count("ap1"), 0u) << c.name;
    } else {
      // A failed attempt still proves the trigger, so the test does not depend on the retirement
      // going through.
      EXPECT_EQ(attr(failed[0], "jobqd"), "Ap1") << c.name;
    }
  }
}

// ---- runners ----

// A runner whose every dial fails, on a table sink over a memory table.
std::shared_ptr<runnerHandle> failingRunner(const std::string& jobqd) {
  auto sink = tableSink::newTableSink(*rovel::db::DB::OpenConfig(rovel::db::TableConfig{}), "jobs", jobqd,
                                      std::make_shared<rovel::replicate::MemCursorStore>(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(sink);
  auto h = std::make_shared<runnerHandle>();
  h->sink = std::shared_ptr<rovel::replicate::Sink>(std::move(*sink));
  tolvansync::Config cfg;
  cfg.Source = "jobs";
  cfg.Src = jobqd;
  // The dial reports its failure as an error value, which gives the runner an attempt to record
  // without touching the network.
  auto r = tolvansync::NewRunner(
      [](const base::ContextPtr&) -> base::Result<tolvansync::DialSession> {
        return std::unexpected(base::Error::New("connection refused"));
      },
      h->sink, nullptr, cfg);
  EXPECT_TRUE(r) << r.error().message();
  h->runner = std::shared_ptr<tolvansync::Runner>(std::move(*r));
  return h;
}

// Follows one runner from never started to having tried, and shows how each stage affects
// retirement and contact.
TEST(SourceState, RunnersTellContactAndAttempts) {
  hubFixture f({"jobs"});
  source& s = f.add("Ap1");
  // Outside the set and, with the clock eight days on, past the delay, so the untried runner is
  // the one thing that holds retirement back.
  s.inSet = false;
  auto h = failingRunner("Ap1");
  s.runners["jobs"] = h;
  f.h->discoveryDone = true;
  f.nowSecs = kNow + 8 * 24 * 3600;

  // A runner that never tried keeps an unseen source from retirement.
  EXPECT_FALSE(f.h->attempted(s));
  // Nothing has changed since the handle was made, so a runner that has not started does not count
  // as contact.
  EXPECT_FALSE(f.h->observeRunners(s));
  LogCapture logs;
  f.h->refreshState();
  EXPECT_TRUE(logs.with("federate: retirement failed").empty());
  EXPECT_TRUE(logs.with("federate: source retired").empty());
  // The stream is reported with 0 and not left out, even though its runner has never run.
  EXPECT_EQ(f.m->StreamConnected.WithLabelValues({"jobs", "Ap1"})->Value(), 0);
  EXPECT_EQ(f.m->StreamConnected.Size(), 1u);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  h->cancel = cancel;
  // The thread holds its own copies of the runner and the context, so it does not rely on the
  // test's variables.
  h->task = std::thread([r = h->runner, ctx = ctx] { (void)r->Run(ctx); });
  // A generous limit for slow machines; the loop normally ends as soon as the first failure is
  // recorded. If it never is, the check after the loop fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!f.h->attempted(s) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Called before the status is read, so that the comparison below works on values that no longer
  // change.
  h->stop();
  EXPECT_TRUE(f.h->attempted(s));
  const auto st = h->runner->Status();
  // A changed session count or event is contact; seen once, it is not again.
  EXPECT_EQ(f.h->observeRunners(s), st.Sessions != 0 || st.LastEvent != Time{});
  // The previous call stored the session count and event time, so without new activity the answer
  // is false.
  EXPECT_FALSE(f.h->observeRunners(s));
}

// ---- row counts ----

TEST(SourceState, CountRowsKeepsADeclinedCount) {
  hubFixture f;
  source& s = f.add("Ap1");
  // Stands for an earlier count. It must be replaced if the table can count, and left alone if it
  // declines.
  s.rows["jobs"] = 99;
  auto t = f.h->hub.mutables.at("jobs")->Begin();
  // The rows spell the name "Ap1" while the constraint has the lower-cased key, so a count also
  // depends on the comparison ignoring case.
  t->NewRovel(HubKey("Ap1", "1.0"), rec("[JobqdName = \"Ap1\"; Owner = \"alice\"]"));
  t->NewRovel(HubKey("Ap1", "2.0"), rec("[JobqdName = \"Ap1\"; Owner = \"bob\"]"));
  ASSERT_TRUE(t->Commit());
  ASSERT_TRUE(f.h->hub.archives.at("history")->Append(rec("[JobqdName = \"Ap1\"; GlobalJobId = \"g1\"]")));
  f.h->countRows();
  // Asks the table the same question as countRows does, so the test holds whether or not the table
  // is willing to count.
  auto [n, ok] = f.h->hub.mutables.at("jobs")->CountConstraint("JobqdName == \"ap1\"");
  EXPECT_EQ(s.rows.at("jobs"), ok ? n : 99);
  // The archive had no earlier count, so a refusal must leave no entry at all instead of a 0.
  auto [an, aok] = f.h->hub.archives.at("history")->CountConstraint("JobqdName == \"ap1\"");
  if (aok)
    EXPECT_EQ(s.rows.at("history"), an);
  else
    EXPECT_EQ(s.rows.count("history"), 0u);
}

}  // namespace
}  // namespace federate
