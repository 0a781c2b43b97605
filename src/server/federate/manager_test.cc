/*
 * Drives the federation manager through its public calls against a real catalog in a temporary
 * directory, with fake hubs unless a test asks for real ones. The fixture's factory records the
 * configuration and the hub of each creation, so a second hub shows a restart and held() shows the
 * table claim. Hubs run on tasks of the manager, so tests poll with eventually for what such a
 * task does by itself, but check the results of apply and Stop as soon as the call returns. Order
 * matters in the set-up: windDown_ is read by manager(), prepare_ only when an apply creates a
 * hub.
 */
#include "server/federate/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "server/federate/discovery.h"
#include "server/federate/log_capture_test_support.h"

namespace federate {
namespace {

using federate::testing::attr;
using federate::testing::LogCapture;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Compared with the whole error message, so a change of wording in the manager has to be made here
// too.
const char* const kExclusiveText =
    "VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and VELMARDB_SYNC_JOBQD cannot both be set: a "
    "federation hub and jobqd sync both write the jobs, history and syncstatus tables. Run the hub as a separate "
    "velmardb (its own VELMARDB_DIR and local name)";

// A configuration that remembers every key asked for.
class recordingConfig : public velmarkit::config::Config {
 public:
  // apply takes the configuration as a reference to the base class, so lookups through that
  // reference land here. A key is recorded whether or not it is set, and the lock is released
  // before the base class does the lookup.
  std::optional<std::string> Get(std::string_view key) const override {
    {
      std::lock_guard l(mu_);
      asked_.insert(std::string(key));
    }
    return velmarkit::config::Config::Get(key);
  }
  std::set<std::string> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  // Mutable because Get is const in the base class and still has to record.
  mutable std::mutex mu_;
  mutable std::set<std::string> asked_;
};

// A hub that runs until its context ends (then takes stopDelay to wind
// down), or fails at once with failWith.
class fakeHub final : public runningHub {
 public:
  // The fields that shape the hub are plain, not atomic: prepare_ fills them before the factory
  // hands the hub over, so before the manager can call Run.
  std::chrono::nanoseconds stopDelay{0};
  std::optional<base::Error> failWith;
  std::function<void()> onCancel;  // called on the hub's task once the context ended
  std::optional<server::Federation> summary;
  std::vector<std::string> retired;

  base::Status Run(const base::ContextPtr& ctx) override {
    running = true;
    if (failWith) return std::unexpected(*failWith);
    ctx->Wait();
    if (onCancel) onCancel();
    std::this_thread::sleep_for(stopDelay);
    // Cleared only after the delay, so a test that reads false right after apply or Stop knows
    // that the call waited for the whole wind-down and did not merely cancel the context.
    running = false;
    // Err can be dereferenced here because Wait has returned, which means that the context has
    // ended.
    return std::unexpected(*ctx->Err());
  }
  // The name is recorded before the answer is chosen, so a refused name appears in retired as
  // well.
  base::Status Retire(const base::ContextPtr&, const std::string& jobqd) override {
    retired.push_back(jobqd);
    if (jobqd == "unknown") return std::unexpected(base::Error::New("no such source"));
    return {};
  }
  std::optional<server::Federation> Summary() override { return summary; }

  // Atomic because the hub's task writes it while the test's thread polls it.
  std::atomic<bool> running{false};
};

class FederationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rovel::db::CatalogConfig cc;
    cc.Dir = dir_.Join("db");
    auto c = rovel::db::Catalog::OpenCatalogConfig(cc);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    catalog_ = std::move(*c);
    // The manager gets a copy of this object, while held() and the conflicting claim in a test go
    // through the fixture's own. The checks rely on both copies referring to one registry.
    owners_ = server::TableOwners::NewTableOwners();
  }
  // Ends the manager while the rest of the fixture is intact. Its destructor stops the hub, and a
  // hub being stopped can still run an onCancel that reads owners_ through the fixture.
  void TearDown() override { m_.reset(); }

  // A manager whose hubs are fakeHubs shaped by prepare (unless real).
  federationManager& manager(bool realHubs = false) {
    federationManager::Options o;
    if (!realHubs) {
      o.newHub = [this](Config c) -> base::Result<std::shared_ptr<runningHub>> {
        auto h = std::make_shared<fakeHub>();
        // Held while prepare_ runs, so prepare_ must not call hub(), hubsMade() or hubConfig():
        // they lock the same mutex, which is not recursive.
        std::lock_guard l(mu_);
        configs_.push_back(std::move(c));
        if (prepare_) prepare_(*h);
        hubs_.push_back(h);
        return std::shared_ptr<runningHub>(h);
      };
    }
    o.windDownNotice = windDown_;
    // On a second call in one test the new manager is built first, then the assignment destroys
    // the old one. The old hub has therefore stopped when manager() returns, and references from
    // earlier calls are dangling.
    m_ = std::make_unique<federationManager>(base::Context::Background(), *catalog_, owners_, nullptr,
                                             NewMetrics(), o);
    return *m_;
  }

  // A hub configuration: one static spoke ap1 and the database directory.
  velmarkit::config::Config cfg(const Keys& extra = {}) {
    velmarkit::config::Config c;
    c.Set("VELMARDB_DIR", dir_.Join("db"));
    c.Set("VELMARDB_FEDERATE_SPOKES", "ap1");
    c.Set("VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<127.0.0.1:9618>");
    // Applied last and in order, so an extra key replaces the default above and the later of two
    // equal keys wins.
    for (const auto& [k, v] : extra) c.Set(k, v);
    return c;
  }

  std::size_t hubsMade() {
    std::lock_guard l(mu_);
    return hubs_.size();
  }
  std::shared_ptr<fakeHub> hub(std::size_t i) {
    std::lock_guard l(mu_);
    // at() throws for a hub that was not made, which fails the test instead of reading past the
    // end. The returned pointer keeps the hub alive even if hubs_ is cleared.
    return hubs_.at(i);
  }
  Config hubConfig(std::size_t i) {
    std::lock_guard l(mu_);
    return configs_.at(i);
  }
  std::vector<std::string> held() { return owners_.Held(std::string(kOwner)); }

  // Destruction runs in reverse order of declaration: the manager before the catalog it refers to,
  // and the catalog before the directory that holds its files. Keep m_ last and dir_ first.
  base::TempDir dir_;
  std::unique_ptr<rovel::db::Catalog> catalog_;
  server::TableOwners owners_;
  std::chrono::nanoseconds windDown_ = std::chrono::seconds(2);
  std::function<void(fakeHub&)> prepare_;
  std::mutex mu_;  // guards hubs_, configs_
  std::vector<std::shared_ptr<fakeHub>> hubs_;
  std::vector<Config> configs_;
  std::unique_ptr<federationManager> m_;
};

// Waits (up to minutes) for cond.
template <class F>
bool eventually(F cond) {
  // A true condition ends the wait within about 5 ms, so the long limit costs time only when a
  // test is going to fail.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline, for a condition that became true during the last sleep.
  return cond();
}

TEST_F(FederationManagerTest, StartsAHubWithItsConfigurationAndClaim) {
  LogCapture logs;
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs history"}})));
  ASSERT_EQ(hubsMade(), 1u);
  EXPECT_TRUE(eventually([&] { return hub(0)->running.load(); }));
  // The claim is the configured tables plus federation_sources, which comes first without being
  // listed in the setting.
  EXPECT_EQ(held(), (std::vector<std::string>{"federation_sources", "jobs", "history"}));
  EXPECT_FALSE(m.signature().empty());

  Config c = hubConfig(0);
  EXPECT_EQ(c.Catalog, catalog_.get());
  EXPECT_EQ(c.Tables, (std::vector<std::string>{"jobs", "history"}));
  EXPECT_EQ(c.CursorDir, (std::filesystem::path(dir_.Join("db")) / "federate").string());
  // cfg() sets none of these durations, so these are the defaults. 604800 s is 7 × 24 × 3600,
  // which the log line below shows as 168h0m0s.
  EXPECT_EQ(c.DiscoverInterval, std::chrono::seconds(60));
  EXPECT_EQ(c.StateInterval, std::chrono::seconds(5));
  EXPECT_EQ(c.FreshThreshold, std::chrono::seconds(60));
  EXPECT_EQ(c.RetireAfter, std::chrono::seconds(604800));
  EXPECT_EQ(c.Metrics, m.Metrics());
  EXPECT_TRUE(c.Dial);
  auto* d = dynamic_cast<Discovery*>(c.Discovery.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Collector, nullptr);  // static spokes alone query no collector
  ASSERT_EQ(d->Static.size(), 1u);
  EXPECT_EQ(d->Static[0].Jobqd, "ap1");

  auto running = logs.with("federate: running as a federation hub");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(attr(running[0], "constraint"), "");
  EXPECT_EQ(attr(running[0], "static_spokes"), "1");
  EXPECT_EQ(attr(running[0], "tables"), "jobs,history");
  EXPECT_EQ(attr(running[0], "retire_after"), "168h0m0s");
  EXPECT_EQ(attr(running[0], "fresh_seconds"), "60");
}

// A negative duration counts as unparseable. It costs one error line and the default value, but
// apply still succeeds and the hub starts.
TEST_F(FederationManagerTest, AnUnparseableValueIsLoggedAndFallsBack) {
  LogCapture logs;
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_RETIRE_AFTER", "-5"}})));
  auto bad = logs.with("federate: unparseable configuration value, using the default");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].level, base::LogLevel::kError);
  EXPECT_EQ(attr(bad[0], "knob"), "VELMARDB_FEDERATE_RETIRE_AFTER=-5");
  ASSERT_EQ(hubsMade(), 1u);
  EXPECT_EQ(hubConfig(0).RetireAfter, std::chrono::seconds(604800));
}

TEST_F(FederationManagerTest, AConstraintQueriesTheCollector) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_JOBQD_CONSTRAINT", "true"}, {"COLLECTOR_HOST", "cm.example.org"}})));
  ASSERT_EQ(hubsMade(), 1u);
  auto* d = dynamic_cast<Discovery*>(hubConfig(0).Discovery.get());
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->Collector, nullptr);
  EXPECT_EQ(d->JobqdConstraint, "true");
}

// The second configuration names neither a constraint nor spokes, which turns federation off. Its
// -5 and bogus are traps: reading them would show up as an error line or a failed apply.
TEST_F(FederationManagerTest, FederationOffStopsTheHubAndReadsNoOtherKey) {
  LogCapture logs;
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  ASSERT_EQ(hubsMade(), 1u);
  EXPECT_TRUE(eventually([&] { return hub(0)->running.load(); }));

  recordingConfig off;
  off.Set("VELMARDB_DIR", dir_.Join("db"));
  off.Set("VELMARDB_FEDERATE_RETIRE_AFTER", "-5");
  off.Set("VELMARDB_FEDERATE_TABLES", "bogus");
  ASSERT_TRUE(m.apply(off));
  EXPECT_FALSE(hub(0)->running.load());
  EXPECT_TRUE(held().empty());
  EXPECT_FALSE(m.Summary().has_value());
  EXPECT_TRUE(m.signature().empty());
  // Within the VELMARDB_FEDERATE_ prefix only the two keys that decide whether federation is on
  // may be read. Keys outside the prefix, such as the database directory, are allowed, except the
  // collector host.
  for (const auto& key : off.asked()) {
    EXPECT_TRUE(key == "VELMARDB_FEDERATE_JOBQD_CONSTRAINT" || key == "VELMARDB_FEDERATE_SPOKES" ||
                key.rfind("VELMARDB_FEDERATE_", 0) != 0)
        << key;
    EXPECT_NE(key, "COLLECTOR_HOST");
  }
  EXPECT_TRUE(logs.with("federate: unparseable configuration value, using the default").empty());
}

TEST_F(FederationManagerTest, TheSameConfigurationTwiceKeepsTheHub) {
  LogCapture logs;
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  ASSERT_TRUE(m.apply(cfg()));
  EXPECT_EQ(hubsMade(), 1u);
  EXPECT_EQ(logs.with("federate: running as a federation hub").size(), 1u);
}

// Each case applies a base configuration and then the same one with a single change. The token
// file alone must not restart the hub, because dial reads the latest configuration at each
// connection.
TEST_F(FederationManagerTest, WhichChangesRestartTheHub) {
  struct Case {
    std::string name;
    Keys change;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"collector host", {{"COLLECTOR_HOST", "cm2.example.org"}}, true},
      {"a duration", {{"VELMARDB_FEDERATE_FRESH_SECONDS", "30"}}, true},
      {"the table list", {{"VELMARDB_FEDERATE_TABLES", "jobs"}}, true},
      {"an archive key", {{"VELMARDB_HISTORY_MAX_BYTES", "1GiB"}}, true},
      {"a static spoke", {{"VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS", "<127.0.0.1:9700>"}}, true},
      {"the token file", {{"VELMARDB_FEDERATE_TOKEN_FILE", "/etc/velmar/tokens/hub"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // Starts the count afresh for each case; without this the second case would find hubs of the
      // first in hubsMade(). The previous manager is still alive here and is replaced by the
      // manager() call below.
      std::lock_guard l(mu_);
      hubs_.clear();
      configs_.clear();
    }
    auto& m = manager();
    ASSERT_TRUE(m.apply(cfg({{"COLLECTOR_HOST", "cm.example.org"}})));
    // For the collector case the list ends up with COLLECTOR_HOST twice, first cm and then cm2;
    // cfg() sets them in order, so cm2 is what gets applied.
    Keys changed = {{"COLLECTOR_HOST", "cm.example.org"}};
    for (const auto& kv : tc.change) changed.push_back(kv);
    ASSERT_TRUE(m.apply(cfg(changed)));
    EXPECT_EQ(hubsMade(), tc.restarts ? 2u : 1u);
    if (tc.restarts) {
      EXPECT_FALSE(hub(0)->running.load());
    }
  }
}

// Going from jobs and history to jobs and epoch_history, the claim must cover all three, plus
// federation_sources, until the old hub has ended. Only then is history given up, so no other
// owner can take it while the old hub may still write.
TEST_F(FederationManagerTest, AddingATableClaimsTheUnionBeforeTheOldHubStops) {
  // What the first hub saw held while it was being stopped (the fixture
  // stops the second after the test's end).
  auto heldDuringStop = std::make_shared<std::vector<std::string>>();
  prepare_ = [this, heldDuringStop](fakeHub& h) {
    // Runs on the hub's task while apply holds the manager's mutex and waits for that task. held()
    // asks the registry directly; a call such as Summary() on the manager would deadlock here. The
    // vector is shared because the second hub calls this after the test body has returned.
    h.onCancel = [this, heldDuringStop] {
      if (heldDuringStop->empty()) *heldDuringStop = held();
    };
  };
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs history"}})));
  EXPECT_TRUE(eventually([&] { return hub(0)->running.load(); }));
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs epoch_history"}})));
  // Read without a lock: apply has waited for the first hub's task, which did the writing.
  EXPECT_EQ(*heldDuringStop,
            (std::vector<std::string>{"federation_sources", "jobs", "history", "epoch_history"}));
  EXPECT_EQ(held(), (std::vector<std::string>{"federation_sources", "jobs", "epoch_history"}));
  EXPECT_EQ(hubsMade(), 2u);
}

// The claim is tried before the old hub is stopped, which is why a conflict over history leaves
// that hub running. The claim is all or nothing: the old tables stay held and nothing is added.
TEST_F(FederationManagerTest, AClaimConflictKeepsTheRunningHub) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs"}})));
  ASSERT_TRUE(owners_.Claim("jobqd-sync", {"history"}));
  auto st = m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs history"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), server::ErrTableHeld));
  EXPECT_EQ(st.error().message().rfind("federate: ", 0), 0u) << st.error().message();
  EXPECT_EQ(hubsMade(), 1u);
  EXPECT_TRUE(hub(0)->running.load() || eventually([&] { return hub(0)->running.load(); }));
  EXPECT_EQ(held(), (std::vector<std::string>{"federation_sources", "jobs"}));
}

// Needs the real factory, since the fake accepts any table list. Creation comes after the old hub
// has been stopped, so unlike a claim conflict this failure leaves no hub, no signature and no
// claim.
TEST_F(FederationManagerTest, ABadTableNameStopsTheHubAndLeavesTheManagerOff) {
  auto& m = manager(/*realHubs=*/true);
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs"}}))) << "a real hub over static spokes";
  ASSERT_FALSE(m.signature().empty());
  auto st = m.apply(cfg({{"VELMARDB_FEDERATE_TABLES", "jobs queue"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "federate: cannot federate table \"queue\" (want jobs, history, epoch_history, job_metrics, syncstatus)");
  EXPECT_TRUE(m.signature().empty());
  EXPECT_FALSE(m.Summary().has_value());
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(m.Retire(base::Context::Background(), "ap1").error().message(), "this daemon is not a federation hub");
}

// This error differs from the refusals below: apply returns it, but also stops the running hub and
// drops the claim.
TEST_F(FederationManagerTest, WithoutADatabaseDirectoryTheManagerIsOff) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  velmarkit::config::Config c = cfg();
  c.Set("VELMARDB_DIR", "");
  auto st = m.apply(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "a federation hub needs a persistent database (set VELMARDB_DIR or SPOOL): its archives and cursors "
            "live on disk");
  EXPECT_FALSE(hub(0)->running.load());
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(hubsMade(), 1u);
}

// The refusal comes before anything is touched, so hub, signature and claim stay as they were. The
// claim also shows the default tables: jobs, history and syncstatus.
TEST_F(FederationManagerTest, JobqdSyncOnAHubIsRefusedAndTheHubKeepsRunning) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  const std::string sig = m.signature();
  auto st = m.apply(cfg({{"VELMARDB_SYNC_JOBQD", "Yes"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kExclusiveText);
  EXPECT_EQ(hubsMade(), 1u);
  EXPECT_EQ(m.signature(), sig);
  EXPECT_EQ(held(), (std::vector<std::string>{"federation_sources", "jobs", "history", "syncstatus"}));
}

// The spoke's name is upper-cased into its key, so ap2 needs VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS.
// Settings that cannot be resolved leave the running hub alone.
TEST_F(FederationManagerTest, ResolutionErrorsKeepTheRunningHub) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  auto st = m.apply(cfg({{"VELMARDB_FEDERATE_SPOKES", "ap1, ap2"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VELMARDB_FEDERATE_SPOKE_AP2_ADDRESS is required for static spoke \"ap2\"");
  EXPECT_EQ(hubsMade(), 1u);
  EXPECT_FALSE(m.signature().empty());
}

TEST_F(FederationManagerTest, RetireAndSummaryGoToTheRunningHub) {
  auto& m = manager();
  EXPECT_EQ(m.Retire(base::Context::Background(), "ap1").error().message(), "this daemon is not a federation hub");
  EXPECT_TRUE(base::Is(m.Retire(base::Context::Background(), "ap1").error(), ErrNotHub));
  EXPECT_FALSE(m.Summary().has_value());

  server::Federation f;
  f.Constraint = "true";
  f.Total = 3;
  f.Fresh = 2;
  // Takes effect although the manager exists already, because the factory looks at prepare_ when
  // apply calls it.
  prepare_ = [f](fakeHub& h) { h.summary = f; };
  ASSERT_TRUE(m.apply(cfg()));
  auto got = m.Summary();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Constraint, "true");
  EXPECT_EQ(got->Total, 3);
  EXPECT_EQ(got->Fresh, 2);
  EXPECT_TRUE(m.Retire(base::Context::Background(), "AP1"));
  EXPECT_EQ(m.Retire(base::Context::Background(), "unknown").error().message(), "no such source");
  EXPECT_EQ(hub(0)->retired, (std::vector<std::string>{"AP1", "unknown"}));
}

TEST_F(FederationManagerTest, AHubThatEndsByItselfIsForgottenAndRestartedByTheNextApply) {
  LogCapture logs;
  prepare_ = [](fakeHub& h) { h.failWith = base::Error::New("federate: creating tables: disk full"); };
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  // Polled because the hub's own task makes the manager forget it. The log check that follows does
  // not poll, so it relies on the line being written by the time the signature reads empty.
  ASSERT_TRUE(eventually([&] { return m.signature().empty(); }));
  auto stopped = logs.with("federate: hub stopped; the next reconfigure restarts it");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(attr(stopped[0], "err"), "federate: creating tables: disk full");
  EXPECT_FALSE(m.Summary().has_value());
  EXPECT_EQ(m.Retire(base::Context::Background(), "ap1").error().message(), "this daemon is not a federation hub");
  // The claim stays until the next apply.
  EXPECT_EQ(held().size(), 4u);

  prepare_ = nullptr;
  // The same settings as before, which would restart nothing if the hub were running; the emptied
  // signature is what makes them differ.
  ASSERT_TRUE(m.apply(cfg()));
  EXPECT_EQ(hubsMade(), 2u);
  EXPECT_FALSE(m.signature().empty());
  m.Stop();
  EXPECT_TRUE(held().empty());
}

// The hub takes 400 ms to end and the notice is due after 100 ms, so the waiting line must appear
// once, followed by one that gives the total. sleep_for blocks at least as long as asked, hence
// the lower bound of 0.4 s.
TEST_F(FederationManagerTest, ASlowStopSaysItIsWaiting) {
  LogCapture logs;
  windDown_ = std::chrono::milliseconds(100);
  prepare_ = [](fakeHub& h) { h.stopDelay = std::chrono::milliseconds(400); };
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  EXPECT_TRUE(eventually([&] { return hub(0)->running.load(); }));
  m.Stop();
  EXPECT_FALSE(hub(0)->running.load());
  auto waiting = logs.with("federate: waiting for the hub to wind down before the store closes");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(attr(waiting[0], "waited"), "<none>");
  auto stopped = logs.with("federate: hub stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_GE(std::stod(attr(stopped[0], "seconds")), 0.4);
  EXPECT_TRUE(held().empty());
}

// With no stop delay the hub ends well within the 2 s notice, and then neither of the two lines is
// logged.
TEST_F(FederationManagerTest, AQuickStopLogsNothing) {
  LogCapture logs;
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg()));
  m.Stop();
  EXPECT_TRUE(logs.with("federate: waiting for the hub to wind down before the store closes").empty());
  EXPECT_TRUE(logs.with("federate: hub stopped").empty());
}

// The token file is missing and the port refuses connections. Only the prefix of the message is
// checked, so it does not matter which of the two fails first.
TEST_F(FederationManagerTest, DialNamesTheSpokeInItsErrors) {
  auto& m = manager();
  ASSERT_TRUE(m.apply(cfg({{"VELMARDB_FEDERATE_TOKEN_FILE", dir_.Join("no-such-token")}})));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  // Port 1 on loopback: refused at once.
  auto got = m.dial("127.0.0.1:1")(ctx);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("federate: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace federate
