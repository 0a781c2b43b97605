/*
 * Drives the federation hub with a scripted discoverer and a dialer that refuses connections. Most
 * tests open the hub's tables through the fixture, then call applySnapshot, discover, retire or
 * revalidateRestored on the test thread in place of the hub's own task, and read sources, runners
 * and cursor directories directly. That is sound only while Run is not active. The test that
 * starts Run on a second thread reaches hub state through Retire and through the discoverer's
 * callback. Log texts, attributes and error messages are compared word for word, so rewording them
 * in the hub means changing them here too.
 */
#include "server/federate/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"
#include "server/federate/cursor_store.h"
#include "server/federate/hub_key.h"
#include "server/federate/log_capture_test_support.h"
#include "server/federate/metrics.h"

namespace federate {
namespace {

using namespace std::chrono_literals;
using testing::attr;
using testing::LogCapture;

// Dereferences the parse result unchecked, so pass only text that is known to parse.
rovel::ast::RovelPtr rec(std::string_view text) { return *rovel::parser::ParseRovel(text); }

// A discoverer whose passes the test sets; it can also judge restored
// addresses. Called only on the hub's task.
class fakeDiscoverer final : public Discoverer, public RestoreValidator {
 public:
  std::string Constraint() const override { return "fake"; }
  // The callback runs with mu held, and std::mutex is not recursive, so onDiscover must not call
  // set or waitCalls. Because waiters need the same lock, a waiter that sees call n also sees the
  // finished work of callback n.
  DiscoverResult Discover(const base::ContextPtr&) override {
    std::lock_guard l(mu);
    calls++;
    if (onDiscover) onDiscover();
    cv.notify_all();
    return next;
  }
  // Reads validAddress without the lock, so a test sets it before the hub can ask. The refusal
  // text ends up in the source's unverified message and in the log's reason.
  Verdict ValidateRestored(const base::ContextPtr&, std::string_view, std::string_view address) override {
    if (address == validAddress) return {"", true};
    return {"the configured static spoke for this jobqd is " + validAddress + ", not " + std::string(address),
            false};
  }
  // Takes effect with the next Discover; a pass already under way keeps the copy it was given. The
  // result stays in place for later passes until it is replaced.
  void set(DiscoverResult r) {
    std::lock_guard l(mu);
    next = std::move(r);
  }
  // Waits until Discover has run n times in all.
  bool waitCalls(int n) {
    std::unique_lock l(mu);
    // The time limit turns a stuck hub into a failed assertion instead of a hang. The count runs
    // from construction, so callers pass totals and not increments.
    return cv.wait_for(l, 5min, [&] { return calls >= n; });
  }

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  DiscoverResult next;
  int calls = 0;
  std::function<void()> onDiscover;
  std::string validAddress;
};

// A discoverer without the restore check.
class plainDiscoverer final : public Discoverer {
 public:
  std::string Constraint() const override { return ""; }
  // This class does not derive from RestoreValidator, which is what makes the hub find no
  // validator in the restore test.
  DiscoverResult Discover(const base::ContextPtr&) override { return {}; }
};

// Dials that always fail, counted per address.
struct fakeDial {
  std::mutex mu;  // guards calls
  std::map<std::string, int> calls;
  // Works in two stages: the hub asks for a dial per address, and the inner function then runs
  // once per connection attempt, so only attempts are counted. Both lambdas keep a raw this, so
  // the object has to outlive the runners that dial through it.
  DialFunc func() {
    return [this](const std::string& address) -> tolvansync::Dial {
      return [this, address](const base::ContextPtr&) -> base::Result<tolvansync::DialSession> {
        {
          std::lock_guard l(mu);
          calls[address]++;
        }
        return std::unexpected(base::Error::New("dial " + address + ": refused"));
      };
    };
  }
  int count(const std::string& address) {
    std::lock_guard l(mu);
    // An address that was never dialed gets a zero entry here, so the answer is 0 and not an
    // error.
    return calls[address];
  }
};

// Matched names are added to Present as well, since a jobqd has to advertise to match. For
// example, matched Ap1 with present Ap2 gives Matched {Ap1} and Present {Ap1, Ap2}. MatchKnown and
// PresentKnown keep their defaults; tests that need them false change the result afterwards.
Snapshot snapOf(std::initializer_list<std::string> matched, std::initializer_list<std::string> present,
                std::map<std::string, Spoke, std::less<>> spokes = {}) {
  Snapshot s;
  for (const auto& m : matched) {
    s.Matched.insert(m);
    s.Present.insert(m);
  }
  for (const auto& p : present) s.Present.insert(p);
  s.Spokes = std::move(spokes);
  return s;
}

Spoke spokeAt(std::string jobqd, std::string address, bool isStatic = false) {
  // jobqd is copied because it is used twice: Ap1 yields the spoke name spoke-Ap1. A static spoke
  // has an empty name.
  return Spoke{jobqd, std::move(address), isStatic ? "" : "spoke-" + jobqd, isStatic};
}

// Member order matters. Members are destroyed in reverse, so the hub goes before the clock,
// dialer, catalog and temporary directory that its config refers to.
struct fixture {
  base::TempDir tmp;
  std::unique_ptr<rovel::db::Catalog> cat;
  std::shared_ptr<fakeDiscoverer> disc = std::make_shared<fakeDiscoverer>();
  fakeDial dial;
  // Atomic because the hub reads it through Config::Now, possibly on another thread, while a test
  // moves it forward.
  std::atomic<std::int64_t> clockSec{1'700'000'000};
  std::unique_ptr<Hub> hub;
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  fixture() {
    rovel::db::CatalogConfig c;
    c.Dir = tmp.Join("db");
    auto opened = rovel::db::Catalog::OpenCatalogConfig(std::move(c));
    EXPECT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
  }
  ~fixture() {
    // Cancelling first tells work bound to ctx to stop before close is called. The hub pointer is
    // null in tests that keep their hub in a local variable.
    cancel();
    if (hub) hub->close();
  }
  // Builds a fresh Config on each call, but the catalog, discoverer, dialer and cursor directory
  // are shared, so a second hub from the same fixture would see the first one's data.
  Config config(NameList tables = {"jobs", "history", "syncstatus"}) {
    Config c;
    c.Catalog = cat.get();
    c.Tables = std::move(tables);
    c.Discovery = disc;
    c.Dial = dial.func();
    c.CursorDir = tmp.Join("federate");
    // Reads the clock at call time, so a change to clockSec is visible to the hub at once.
    c.Now = [this] { return Time{} + std::chrono::seconds(clockSec.load()); };
    return c;
  }
  // A hub whose tables are open, driven by the test as its own task.
  Hub& open(Config c) {
    auto h = Hub::New(std::move(c));
    EXPECT_TRUE(h) << h.error().message();
    hub = std::move(*h);
    auto st = hub->open(ctx);
    EXPECT_TRUE(st) << st.error().message();
    return *hub;
  }
  Hub& open() { return open(config()); }
  Time now() const { return Time{} + std::chrono::seconds(clockSec.load()); }
  std::size_t cursorDirs() {
    std::size_t n = 0;
    std::error_code ec;
    // If the directory does not exist yet, ec is set and the loop body never runs, giving 0.
    for (auto it = std::filesystem::directory_iterator(tmp.Join("federate"), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      n++;
    return n;
  }
};

// Table names are compared with their case, so Jobs is refused although jobs is accepted. With
// several bad names the message gives only the first, and control characters appear escaped: the
// tab in the unknown case comes back as a backslash and a t.
TEST(HubNew, Validation) {
  struct Case {
    const char* name;
    NameList tables;
    bool dropCatalog;
    std::string wantErr;  // empty: created
  } cases[] = {
      {"missing catalog", {}, true, "federate: Catalog, Discovery and Dial are required"},
      {"default tables", {}, false, ""},
      {"all five", {"jobs", "history", "syncstatus", "job_metrics", "epoch_history"}, false, ""},
      {"case differs", {"jobs", "Jobs"}, false,
       "federate: cannot federate table \"Jobs\" (want jobs, history, epoch_history, job_metrics, syncstatus)"},
      {"unknown", {"jobs", "ma\tchine", "alsobad"}, false,
       "federate: cannot federate table \"ma\\tchine\" (want jobs, history, epoch_history, job_metrics, "
       "syncstatus)"},
      {"sources table", {"federation_sources"}, false,
       "federate: cannot federate table \"federation_sources\" (want jobs, history, epoch_history, job_metrics, "
       "syncstatus)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    Config cfg = f.config(c.tables);
    if (c.dropCatalog) cfg.Catalog = nullptr;
    auto h = Hub::New(std::move(cfg));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(h) << h.error().message();
      // An empty list is not an error; it stands for the three default tables.
      if (c.tables.empty()) {
        EXPECT_EQ((*h)->tables, (NameList{"jobs", "history", "syncstatus"}));
      }
      // The fixture's config sets neither value, so these are the defaults: 168 hours, which is
      // seven days, and 60 seconds.
      EXPECT_EQ((*h)->cfg.RetireAfter, std::chrono::hours(168));
      EXPECT_EQ((*h)->freshSeconds(), 60);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.wantErr);
    }
  }
  fixture f;
  // The table above leaves out only the catalog; these two show that a missing dialer or
  // discoverer is refused as well.
  Config noDial = f.config();
  noDial.Dial = nullptr;
  EXPECT_FALSE(Hub::New(std::move(noDial)));
  Config noDisc = f.config();
  noDisc.Discovery = nullptr;
  EXPECT_FALSE(Hub::New(std::move(noDisc)));
}

TEST(HubNew, SyncstatusWarningOnce) {
  const std::string msg = "federate: syncstatus is not federated; no source can be measured fresh";
  {
    // The capture starts before the hub is made, because the warning comes from Hub::New itself
    // and not from a later pass.
    LogCapture logs;
    fixture f;
    auto h = Hub::New(f.config({"jobs", "history"}));
    ASSERT_TRUE(h);
    auto got = logs.with(msg);
    ASSERT_EQ(got.size(), 1u);
    // The list is logged in brackets with spaces between names, in the order configured.
    EXPECT_EQ(attr(got[0], "tables"), "[jobs history]");
  }
  {
    LogCapture logs;
    fixture f;
    ASSERT_TRUE(Hub::New(f.config()));
    EXPECT_TRUE(logs.with(msg).empty());
  }
}

// Jobqd names are compared without regard to case. The first spelling stays the source's name and
// later ones are only added to spellings, so a change of case neither adds a second source nor
// moves the cursors.
TEST(HubDiscover, TwoSpellingsOneSourceAndOneCursorDirectory) {
  fixture f;
  Hub& h = f.open();
  h.applySnapshot(snapOf({"Ap1Queue"}, {}, {{"Ap1Queue", spokeAt("Ap1Queue", "<127.0.0.1:9001>")}}), f.now());
  const std::string dir = cursorDir(h.cfg.CursorDir, "Ap1Queue");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  h.applySnapshot(snapOf({"AP1QUEUE"}, {}, {{"AP1QUEUE", spokeAt("AP1QUEUE", "<127.0.0.1:9001>")}}), f.now());
  ASSERT_EQ(h.sources.size(), 1u);
  const source& s = h.sources.begin()->second;
  // The map key is the lower-case form, which is why other tests look sources up as ap1.
  EXPECT_EQ(h.sources.begin()->first, "ap1queue");
  EXPECT_EQ(s.jobqd, "Ap1Queue");
  EXPECT_EQ(s.spellings, (std::vector<std::string>{"Ap1Queue", "AP1QUEUE"}));
  EXPECT_EQ(cursorDir(h.cfg.CursorDir, "AP1QUEUE"), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(f.cursorDirs(), 1u);
  // One runner per federated table, and the default config has three. The second spelling did not
  // add more.
  EXPECT_EQ(s.runners.size(), 3u);
}

TEST(HubDiscover, FoldSnapshot) {
  // Several spellings of one name are given in one snapshot, so folding has to pick a winner for
  // the spelling, the spoke and the untrusted entry separately.
  Snapshot s;
  s.Matched = {"bQ", "Bq"};
  s.Present = {"BQ", "other"};
  s.Spokes = {{"BQ", spokeAt("BQ", "addr-upper")}, {"bq", spokeAt("bq", "addr-lower", true)}};
  s.Untrusted = {{"Zed", "z1"}, {"zed", "z2"}};
  auto f = foldSnapshot(s);
  EXPECT_EQ(f.snap.Matched, (NameSet{"bq"}));
  EXPECT_EQ(f.snap.Present, (NameSet{"bq", "other"}));
  // B is byte 66 and b is 98, so BQ sorts ahead of Bq, bQ and bq.
  EXPECT_EQ(f.spelling.at("bq"), "BQ");  // the smallest spelling, bytewise
  ASSERT_EQ(f.snap.Spokes.size(), 1u);
  EXPECT_EQ(f.snap.Spokes.at("bq").Address, "addr-lower");  // the static one replaces the other
  // Two entries collapse into one; which of the values survives is left open here.
  EXPECT_EQ(f.snap.Untrusted.size(), 1u);
  EXPECT_TRUE(f.snap.Untrusted.contains("zed"));

  // With no static spoke to prefer, the first in map order stays: AQ comes before aq bytewise.
  Snapshot two;
  two.Spokes = {{"AQ", spokeAt("AQ", "first")}, {"aq", spokeAt("aq", "second")}};
  EXPECT_EQ(foldSnapshot(two).snap.Spokes.at("aq").Address, "first");
}

TEST(HubDiscover, AddressChangeRestartsRunnersOnTheSameCursors) {
  fixture f;
  Hub& h = f.open();
  // A cursor saved earlier for the jobs stream of this jobqd.
  {
    // The block ends this store's life before the hub opens its own store for the same stream.
    auto store = cursorStore(f.tmp.Join("federate"), "Ap1", {"Ap1"}, "jobs");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Save("cursor-7"));
  }
  h.applySnapshot(snapOf({"Ap1"}, {}, {{"Ap1", spokeAt("Ap1", "addr-a")}}), f.now());
  // This reference is used across later passes, so the hub has to update the entry in place;
  // erasing and adding it again would leave the reference dangling.
  source& s = h.sources.at("ap1");
  ASSERT_EQ(s.runners.size(), 3u);
  // A copy of the shared pointer keeps the old runner alive after the map lets go of it, so its
  // done signal can still be checked.
  auto oldJobs = s.runners.at("jobs");
  EXPECT_EQ(oldJobs->address, "addr-a");
  EXPECT_EQ(oldJobs->sink->Cursor(), "cursor-7");

  LogCapture logs;
  h.applySnapshot(snapOf({"Ap1"}, {}, {{"Ap1", spokeAt("Ap1", "addr-b")}}), f.now());
  // Checked without waiting: the old runner must have finished by the time applySnapshot returns,
  // before anything relies on its successor's cursor.
  EXPECT_TRUE(oldJobs->done->closed());
  ASSERT_EQ(s.runners.size(), 3u);
  for (const auto& [table, r] : s.runners) {
    EXPECT_EQ(r->address, "addr-b") << table;
    EXPECT_FALSE(r->done->closed()) << table;
  }
  // The cursor survives because it is stored by jobqd and table and does not depend on the
  // address.
  EXPECT_EQ(s.runners.at("jobs")->sink->Cursor(), "cursor-7");
  EXPECT_EQ(s.spokeAddress, "addr-b");
  auto changed = logs.with("federate: spoke address changed; restarting runners");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(attr(changed[0], "from"), "addr-a");
  EXPECT_EQ(attr(changed[0], "to"), "addr-b");
  EXPECT_EQ(f.cursorDirs(), 1u);

  // The new runners try the new address and their status shows it.
  auto jobs = s.runners.at("jobs")->runner;
  // Polls up to 3000 times 100 ms, five minutes in all, and stops at the first session or error.
  // As dials are refused, the error is what ends it.
  for (int i = 0; i < 3000 && jobs->Status().Sessions == 0 && jobs->Status().LastErrorTime == Time{}; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(jobs->Status().LastErrorTime, Time{});
  EXPECT_GT(f.dial.count("addr-b"), 0);

  // The same address again leaves the runners as they are.
  auto keep = s.runners.at("history");
  h.applySnapshot(snapOf({"Ap1"}, {}, {{"Ap1", spokeAt("Ap1", "addr-b")}}), f.now());
  // Compares pointers: an equal one means the runner was not replaced, not merely that a similar
  // one exists.
  EXPECT_EQ(s.runners.at("history"), keep);
  // A pass without a spoke for the jobqd keeps its address and runners.
  h.applySnapshot(snapOf({"Ap1"}, {}), f.now());
  EXPECT_EQ(s.spokeAddress, "addr-b");
  EXPECT_EQ(s.runners.at("history"), keep);
}

// One pass admits Ap1 and a second, a minute later, takes its match away or leaves it unknown. A
// discovered source retires only if it is known to advertise and known not to match; silence alone
// may be an outage, so it keeps its runners. A static source retires as soon as it is gone from
// the configuration.
TEST(HubDiscover, RetiringMarks) {
  struct Case {
    const char* name;
    bool isStatic;
    Snapshot second;
    bool wantRetiring;
    bool wantRunners;
    std::string wantReason;
  } cases[] = {
      {"still advertises, no longer matches", false, snapOf({"other"}, {"Ap1"}), true, false,
       "the jobqd no longer matches the constraint"},
      {"stops advertising", false, snapOf({"other"}, {}), false, true, ""},
      {"static spoke removed", true, snapOf({"other"}, {}), true, false,
       "the static spoke was removed from VELMARDB_FEDERATE_SPOKES"},
      {"presence unknown", false,
       [] {
         // Present still lists Ap1, but with PresentKnown false that may not count as proof that
         // it advertises, so the source leaves the set without being marked.
         auto s = snapOf({"other"}, {"Ap1"});
         s.PresentKnown = false;
         return s;
       }(),
       false, true, ""},
      {"match unknown", false,
       [] {
         // With MatchKnown false the empty Matched set says nothing about Ap1, so it even stays in
         // the set.
         auto s = snapOf({}, {"Ap1"});
         s.MatchKnown = false;
         return s;
       }(),
       false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    Hub& h = f.open();
    h.applySnapshot(snapOf({"Ap1"}, {}, {{"Ap1", spokeAt("Ap1", "addr-a", c.isStatic)}}), f.now());
    ASSERT_EQ(h.sources.at("ap1").runners.size(), 3u);
    EXPECT_EQ(h.sources.at("ap1").isStatic, c.isStatic);
    // Moving the clock separates the two passes: retiringSince has to be 1700000060, the time of
    // the second, and not that of the first.
    f.clockSec += 60;
    LogCapture logs;
    h.applySnapshot(c.second, f.now());
    const source& s = h.sources.at("ap1");
    EXPECT_EQ(s.retiring(), c.wantRetiring);
    EXPECT_EQ(!s.runners.empty(), c.wantRunners);
    // Leaving the set and retiring are separate: the source that stops advertising has inSet false
    // yet is not retiring. Only an unknown match leaves inSet true.
    EXPECT_EQ(s.inSet, !c.second.MatchKnown);
    auto got = logs.with("federate: source leaving the AP set; retiring");
    if (c.wantRetiring) {
      EXPECT_EQ(s.retiringSince, f.now());
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(attr(got[0], "reason"), c.wantReason);
      // The retention period is the 168-hour default, written as hours, minutes and seconds.
      EXPECT_EQ(attr(got[0], "deleted_after"), "168h0m0s");
      EXPECT_EQ(attr(got[0], "jobqd"), "Ap1");
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(HubDiscover, MatchingAgainClearsRetiring) {
  fixture f;
  Hub& h = f.open();
  const auto paired = snapOf({"Ap1"}, {}, {{"Ap1", spokeAt("Ap1", "addr-a")}});
  h.applySnapshot(paired, f.now());
  // Ap1 advertises but does not match, so this pass marks it and stops its runners. Its address
  // stays in the source, which the next pass depends on.
  h.applySnapshot(snapOf({}, {"Ap1"}), f.now());
  ASSERT_TRUE(h.sources.at("ap1").retiring());
  ASSERT_TRUE(h.sources.at("ap1").runners.empty());
  LogCapture logs;
  // Matched without a spoke in this pass: the known address serves again.
  h.applySnapshot(snapOf({"Ap1"}, {}), f.now());
  const source& s = h.sources.at("ap1");
  EXPECT_FALSE(s.retiring());
  EXPECT_TRUE(s.inSet);
  EXPECT_EQ(s.runners.size(), 3u);
  EXPECT_EQ(logs.with("federate: source matches again; no longer retiring").size(), 1u);
}

TEST(HubDiscover, FailedDiscoveryChangesNothing) {
  fixture f;
  Hub& h = f.open();
  h.applySnapshot(snapOf({"Ap1", "Ap2"}, {}, {{"Ap1", spokeAt("Ap1", "a1")}, {"Ap2", spokeAt("Ap2", "a2")}}),
                  f.now());
  h.applySnapshot(snapOf({}, {"Ap1"}), f.now());  // Ap1 retiring, Ap2 absent
  ASSERT_TRUE(h.sources.at("ap1").retiring());
  ASSERT_FALSE(h.sources.at("ap2").inSet);
  ASSERT_FALSE(h.sources.at("ap2").retiring());
  // Copies the map of shared pointers, so the comparison at the end shows whether the very same
  // runners are still there.
  auto ap2Runners = h.sources.at("ap2").runners;

  DiscoverResult failed;
  // The failed result carries a tempting snapshot: applied, it would clear Ap1's mark, bring Ap2
  // back and add Ap3. The checks below would notice any of these.
  failed.snapshot = snapOf({"Ap1", "Ap2", "Ap3"}, {});
  failed.err = base::Error::New("querying jobqd ads: collector down");
  f.disc->set(failed);
  LogCapture logs;
  h.discover();
  auto got = logs.with("federate: discovery failed; keeping the current source set");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(attr(got[0], "err"), "querying jobqd ads: collector down");
  EXPECT_EQ(h.sources.size(), 2u);
  EXPECT_TRUE(h.sources.at("ap1").retiring());
  EXPECT_FALSE(h.sources.at("ap2").inSet);
  EXPECT_FALSE(h.sources.at("ap2").retiring());
  EXPECT_EQ(h.sources.at("ap2").runners, ap2Runners);
}

TEST(HubDiscover, EmptyMatchWarnsOnceAndRejectionsCount) {
  fixture f;
  // A variable called std does not hide the namespace: a name in front of a double colon is looked
  // up only among namespaces and types, so std::string further down still means the library. The
  // real Discovery is used so that the log has its constraint text; snapshots are still handed
  // over by the test.
  auto std = std::make_shared<Discovery>();
  std->JobqdConstraint = "TotalRunningJobs > 0";
  Config c = f.config();
  c.Discovery = std;
  Hub& h = f.open(std::move(c));
  LogCapture logs;
  Snapshot none = snapOf({}, {"Ap1", "Ap2"});
  none.Rejected.push_back({"Ap1", "spoke-x", "<10.0.0.9:9618>", std::string(kRejectHostMismatch), "wrong host"});
  // The same snapshot twice shows the difference: the empty-match warning is logged once for the
  // whole spell, while a rejection is counted and logged on both passes.
  h.applySnapshot(none, f.now());
  h.applySnapshot(none, f.now());
  auto warn = logs.with(
      "federate: the jobqd constraint matches none of the jobqds advertising to the collector; the hub will federate "
      "nothing");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(attr(warn[0], "jobqds_present"), "2");
  EXPECT_EQ(attr(warn[0], "constraint"), "TotalRunningJobs > 0");
  EXPECT_EQ(h.metrics->RejectedSpokes.WithLabelValues({"host_mismatch"})->Value(), 2);
  auto rejected = logs.with("federate: spoke rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(attr(rejected[0], "address"), "<10.0.0.9:9618>");
  EXPECT_EQ(attr(rejected[0], "reason"), "host_mismatch");
  EXPECT_EQ(attr(rejected[0], "detail"), "wrong host");
  // A pass that matched nothing still counts as a completed discovery.
  EXPECT_TRUE(h.discoveryDone);

  h.applySnapshot(snapOf({"Ap1"}, {"Ap2"}), f.now());
  auto again = logs.with("federate: the jobqd constraint matches again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(attr(again[0], "matched"), "1");
}

TEST(HubRetire, UnknownNameAndRowOnly) {
  fixture f;
  Hub& h = f.open();
  // The lower-case retire works directly on hub state and must run on the hub's task, which the
  // test stands in for. Retire, used further down, hands the request over instead.
  auto st = h.retire("Nope", "admin request");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no federated source named \"Nope\"");

  // Known only as a row: its row, cursors and mutable rows go.
  {
    auto t = h.hub.sources->Begin();
    // The row key is the folded name, while JobqdName keeps the spelling. No entry in h.sources
    // exists for it, so retire has to find it through the table.
    t->NewRovel("gone", rec("[JobqdName = \"Gone\"; State = \"absent\"]"));
    ASSERT_TRUE(t->Commit());
    auto j = h.hub.mutables.at("jobs")->Begin();
    j->NewRovel(HubKey("Gone", "1.0"), rec("[JobqdName = \"Gone\"; ClusterId = 1]"));
    // A row of another jobqd in the same table; it has to survive, which the length of 1 below
    // confirms.
    j->NewRovel(HubKey("Kept", "1.0"), rec("[JobqdName = \"Kept\"; ClusterId = 1]"));
    ASSERT_TRUE(j->Commit());
    // Opening the store is enough to create the directory whose removal is checked later.
    ASSERT_TRUE(cursorStore(h.cfg.CursorDir, "Gone", {"Gone"}, "jobs"));
  }
  ASSERT_TRUE(std::filesystem::exists(cursorDir(h.cfg.CursorDir, "Gone")));
  LogCapture logs;
  // A third spelling shows that the lookup folds the name it is given.
  st = h.retire("GONE", "admin request");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(h.hub.sources->LookupRovel("gone"));
  EXPECT_EQ(h.hub.mutables.at("jobs")->Len(), 1);
  EXPECT_FALSE(std::filesystem::exists(cursorDir(h.cfg.CursorDir, "Gone")));
  auto got = logs.with("federate: source retired");
  ASSERT_EQ(got.size(), 1u);
  // Mutable tables are listed even with nothing deleted. History is missing from the list because
  // archive rows are not touched.
  EXPECT_EQ(attr(got[0], "deleted_rows"), "map[jobs:1 syncstatus:0]");
  EXPECT_EQ(attr(got[0], "reason"), "admin request");
  EXPECT_EQ(attr(got[0], "note"), "archive rows are kept and age out with retention");
  EXPECT_EQ(h.metrics->Retired.Value(), 1);
}

TEST(HubRetire, DeletedRowsText) {
  EXPECT_EQ(deletedRowsText({}), "map[]");
  // Entries come out in name order, so the result does not depend on the order given or on the
  // counts.
  EXPECT_EQ(deletedRowsText({{"syncstatus", 1}, {"jobs", 12}}), "map[jobs:12 syncstatus:1]");
}

// A persisted address may be dialed only after the discoverer has confirmed it or a new pass has
// paired it. Until then the reason is kept in unverified, and startRunners must start nothing.
TEST(HubRestore, RevalidatedAddressWaitsForDiscovery) {
  struct Case {
    const char* name;
    bool withValidator;
    std::string restored;
    std::string wantReason;  // empty: valid
  } cases[] = {
      {"static address unchanged", true, "addr-new", ""},
      {"static address changed", true, "addr-old",
       "the configured static spoke for this jobqd is addr-new, not addr-old"},
      {"no validator", false, "addr-old", "no validator for persisted spoke addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.disc->validAddress = "addr-new";
    Config cfg = f.config();
    if (!c.withValidator) cfg.Discovery = std::make_shared<plainDiscoverer>();
    Hub& h = f.open(std::move(cfg));
    // Built by hand to look like a source loaded from its saved row, and stored under the folded
    // key as the hub would do.
    source restored;
    restored.jobqd = "Ap1";
    restored.spellings = {"Ap1"};
    restored.spokeAddress = c.restored;
    restored.isStatic = true;
    h.sources.emplace("ap1", restored);
    LogCapture logs;
    h.revalidateRestored();
    source& s = h.sources.at("ap1");
    // Called in every case on purpose: the guard against an unverified address has to sit in
    // startRunners itself.
    h.startRunners(s);
    if (c.wantReason.empty()) {
      EXPECT_TRUE(s.unverified.empty());
      EXPECT_EQ(s.runners.size(), 3u);
      // A confirmed address has nothing to wait for, so the remaining checks do not apply.
      continue;
    }
    EXPECT_EQ(s.unverified, "persisted spoke address " + c.restored + " not revalidated (" + c.wantReason +
                                "); waiting for discovery");
    EXPECT_TRUE(s.runners.empty());
    auto got = logs.with("federate: not resuming a persisted spoke address until discovery pairs it again");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(attr(got[0], "reason"), c.wantReason);
    EXPECT_EQ(attr(got[0], "spoke"), c.restored);
    // Discovery pairs it with the configured spoke.
    h.applySnapshot(snapOf({"Ap1"}, {}, {{"Ap1", spokeAt("Ap1", "addr-new", true)}}), f.now());
    // The pairing clears the hold and replaces the saved address even where no validator exists.
    EXPECT_TRUE(s.unverified.empty());
    EXPECT_EQ(s.spokeAddress, "addr-new");
    EXPECT_EQ(s.runners.size(), 3u);
  }
}

TEST(HubRun, RetireThroughTheRunningHubAndCancel) {
  fixture f;
  Config cfg = f.config({"jobs", "syncstatus", "history"});
  // Short intervals keep the test quick, as it waits for several passes.
  cfg.StateInterval = 10ms;
  cfg.DiscoverInterval = 20ms;
  auto made = Hub::New(std::move(cfg));
  ASSERT_TRUE(made);
  f.hub = std::move(*made);
  Hub* hub = f.hub.get();
  // Set before Run starts, so the very first pass admits both jobqds.
  f.disc->set(DiscoverResult{
      snapOf({"Ap1", "Ap2"}, {}, {{"Ap1", spokeAt("Ap1", "a1")}, {"Ap2", spokeAt("Ap2", "a2")}}), std::nullopt});
  // The discoverer runs on the hub's task, so it may look at the runners.
  std::vector<std::shared_ptr<doneSignal>> dones;
  // Collects the done signals at each pass, so runners replaced in between are covered too and
  // duplicates do no harm. The first pass finds no sources yet. The test reads the list only after
  // run.get(), when the hub's thread has ended.
  f.disc->onDiscover = [&] {
    for (auto& [k, s] : hub->sources)
      for (auto& [t, r] : s.runners) dones.push_back(r->done);
  };
  auto run = std::async(std::launch::async, [&] { return hub->Run(f.ctx); });
  // The second call comes after the first pass was applied.
  ASSERT_TRUE(f.disc->waitCalls(2));
  // Ap1 stops advertising: still a source, and no pass admits it again.
  f.disc->set(DiscoverResult{snapOf({"Ap2"}, {}, {{"Ap2", spokeAt("Ap2", "a2")}}), std::nullopt});
  // Counts from the start of the run, so this waits for passes three and four and not for four
  // more.
  ASSERT_TRUE(f.disc->waitCalls(4));

  // Rows of Ap1 in a mutable table and in the archive.
  auto [jobs, jobsFound] = f.cat->Table("jobs");
  ASSERT_TRUE(jobsFound);
  {
    auto t = jobs->Begin();
    t->NewRovel(HubKey("Ap1", "1.0"), rec("[JobqdName = \"Ap1\"; ClusterId = 1]"));
    t->NewRovel(HubKey("Ap2", "1.0"), rec("[JobqdName = \"Ap2\"; ClusterId = 1]"));
    ASSERT_TRUE(t->Commit());
  }
  auto [arch, archFound] = f.cat->ArchiveTable("history");
  ASSERT_TRUE(archFound);
  auto appended = arch->Append(rec("[JobqdName = \"Ap1\"; ClusterId = 1; ProcId = 0; CompletionDate = 1700000000]"));
  ASSERT_TRUE(appended) << appended.error().message();
  ASSERT_TRUE(std::filesystem::exists(cursorDir(f.tmp.Join("federate"), "Ap1")));

  // Retire returns only after the hub's task has done the work, so the checks below need no
  // waiting.
  auto st = hub->Retire(base::Context::Background(), "ap1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(jobs->LookupRovel(HubKey("Ap1", "1.0")));
  EXPECT_TRUE(jobs->LookupRovel(HubKey("Ap2", "1.0")));
  // The archived row stays: archives lose rows only through their retention.
  EXPECT_EQ(arch->CountConstraint("JobqdName == \"Ap1\"").first, 1);
  // Holds only because Ap1 had left the matched set; a pass that still matched it would create the
  // directory again.
  EXPECT_FALSE(std::filesystem::exists(cursorDir(f.tmp.Join("federate"), "Ap1")));
  EXPECT_TRUE(std::filesystem::exists(cursorDir(f.tmp.Join("federate"), "Ap2")));

  // A caller whose context has ended gets its error.
  auto [dead, kill] = base::Context::WithCancel(base::Context::Background());
  kill();
  auto late = hub->Retire(dead, "ap2");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrCanceled));

  // Cancelling the context is the normal way to stop, so Run reports success and not a
  // cancellation error.
  f.cancel();
  auto ended = run.get();
  EXPECT_TRUE(ended) << ended.error().message();
  EXPECT_FALSE(dones.empty());
  for (auto& d : dones) EXPECT_TRUE(d->closed());
  // Nobody will take requests any more, so Retire must answer at once; this context has no
  // deadline to end a wait.
  auto after = hub->Retire(base::Context::Background(), "ap2");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the federation hub is not running");
  EXPECT_TRUE(base::Is(after.error(), ErrHubNotRunning));
}

}  // namespace
}  // namespace federate

namespace federate {
namespace {

TEST(HubRun, TableErrorEndsTheRun) {
  fixture f;
  // A mutable table holds the archive's name.
  ASSERT_TRUE(f.cat->CreateTable("history"));
  auto made = Hub::New(f.config());
  ASSERT_TRUE(made);
  // Runs on the test thread, as it returns as soon as the tables cannot be opened.
  auto st = (*made)->Run(f.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("federate: creating archive history")) << st.error().message();
  // Tables are opened before the first discovery, so a failure there means the discoverer was
  // never asked.
  EXPECT_EQ(f.disc->calls, 0);
  // A run that ended with an error must release callers of Retire just like one that was
  // cancelled.
  auto after = (*made)->Retire(base::Context::Background(), "ap1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrHubNotRunning));
}

TEST(HubRetire, CallerGivesUpBeforeTheHubTakesTheRequest) {
  fixture f;
  auto made = Hub::New(f.config());
  ASSERT_TRUE(made);
  // No Run: nobody takes the request.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto st = (*made)->Retire(ctx, "ap1");
  cancel();
  ASSERT_FALSE(st);
  // Before any Run the request just waits, so the caller's own deadline ends it. ErrHubNotRunning
  // is reserved for a hub whose run is over.
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().message();
}

}  // namespace
}  // namespace federate
