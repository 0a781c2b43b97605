/*
 * Drives the replication manager end to end against an in-process read server holding two small
 * tables. Each fixture test opens a catalog, builds the manager over a dial function that counts
 * its calls and knows a single address, applies settings and polls until a runner's status or the
 * log shows the outcome. Runners are collected through the onRunner hook, so their status stays
 * readable after the manager has dropped them. The checks then compare session, dial and log
 * counts, the claims in the ownership registry and the rows in the local catalog.
 */
#include "server/tolvansync/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/record.h"
#include "server/timer_test_support.h"
#include "server/tolvansync/test_log.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::pair<std::string, std::string>>;

using CapturedLog = tolvansync::testing::CapturedLog;

// Polls every 5 ms for up to 24000 rounds, about 120 seconds of sleeping, because the runners work
// on their own tasks. The condition is asked once more for the result, so it should stay true once
// reached; a timeout returns false.
template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 24000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

class TolvanSyncManagerTest : public ::testing::Test {
 protected:
  // Each table gets one row of alice and one of bob, so a constraint on the owner lets exactly one
  // row of a table through.
  void SetUp() override {
    source_.add("history");
    source_.add("jobs");
    source_.put("1.0", "[ Owner = \"alice\"; ClusterId = 1 ]", "history");
    source_.put("2.0", "[ Owner = \"bob\"; ClusterId = 2 ]", "history");
    source_.put("7.0", "[ Owner = \"alice\"; JobStatus = 2 ]", "jobs");
    source_.put("8.0", "[ Owner = \"bob\"; JobStatus = 1 ]", "jobs");
    owners_ = TableOwners::NewTableOwners();
  }
  // The manager goes first, while the server, counters and runner list that its hooks capture
  // still exist. It is null when open failed before building it.
  void TearDown() override {
    if (m_) m_->Stop();
    m_.reset();
  }

  // Uses the same directory that cfg puts into VELMARDB_DIR, so cursor files land under the
  // catalog's own directory. Memory-only leaves the catalog's Dir unset.
  void open(bool memoryOnly = false) {
    rovel::db::CatalogConfig cc;
    if (!memoryOnly) cc.Dir = dbDir();
    auto c = rovel::db::Catalog::OpenCatalogConfig(cc);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    catalog_ = std::move(*c);
    tolvanSyncManager::Options o;
    o.dialFor = [this](const velmarkit::config::Config&, const std::string& address) -> tolvansync::Dial {
      return [this, address](const base::ContextPtr&) -> base::Result<tolvansync::DialSession> {
        // Counted before the address is looked at, so refused dials count too.
        ++dials_;
        if (address != "<127.0.0.1:9618>")
          return std::unexpected(base::Error::New("tolvan-sync: connecting to " + address + ": refused"));
        // The release function shares ownership of the client, which keeps it alive until the
        // session has closed it.
        std::shared_ptr<rovel::dbrpc::Client> cl = source_.connect();
        return tolvansync::DialSession{cl, [cl] { (void)cl->Close(); }};
      };
    };
    // Called from the manager's building task while the test thread may be reading the list, hence
    // the lock.
    o.onRunner = [this](const replicateSource& src, const std::shared_ptr<tolvansync::Runner>& r) {
      std::lock_guard l(mu_);
      runners_.emplace_back(src.Name, r);
    };
    m_ = std::make_unique<tolvanSyncManager>(base::Context::Background(), *catalog_, log_.log(), owners_, o);
  }

  std::string dbDir() { return dir_.Join("db"); }

  // Without the directory the settings describe a memory-only database, to go with open(true).
  velmarkit::config::Config cfg(const Keys& keys, bool withDir = true) {
    velmarkit::config::Config c;
    if (withDir) c.Set("VELMARDB_DIR", dbDir());
    for (const auto& [k, v] : keys) c.Set(k, v);
    return c;
  }

  // The status of the latest runner made for the source.
  tolvansync::Status status(const std::string& name) {
    std::lock_guard l(mu_);
    // Searches from the back, since a reconfiguration adds a second runner under the same name.
    for (auto it = runners_.rbegin(); it != runners_.rend(); ++it)
      if (it->first == name) return it->second->Status();
    // A source whose runner is not made yet gives an empty status, so a poll may start before the
    // building task has got that far.
    return {};
  }
  // Counts the runners of all generations, stopped ones included.
  std::size_t runnersMade() {
    std::lock_guard l(mu_);
    return runners_.size();
  }
  bool synced(const std::string& name) { return status(name).Synced; }

  base::TempDir dir_;
  rovel::dbrpc::testing::ReadServer source_;
  std::unique_ptr<rovel::db::Catalog> catalog_;
  TableOwners owners_;
  CapturedLog log_;
  // Atomic because the runners' tasks dial while the test thread reads the count.
  std::atomic<int> dials_{0};
  std::mutex mu_;  // guards runners_
  std::vector<std::pair<std::string, std::shared_ptr<tolvansync::Runner>>> runners_;
  std::unique_ptr<tolvanSyncManager> m_;
};

// The source list must stay the first entry: one test rewrites keys[0] to add a source.
const Keys kHist1 = {{"VELMARDB_REPLICATE_SOURCES", "hist1"},
                     {"VELMARDB_REPLICATE_HIST1_ADDRESS", "<127.0.0.1:9618>"}};

TEST(ResolveTolvanSyncSettings, DefaultsAndSignature) {
  velmarkit::config::Config c;
  c.Set("VELMARDB_DIR", "/var/lib/velmardb");
  // Names are split at blanks and tabs and keep their spelling, while their settings are looked up
  // in upper case: Jobs1 reads VELMARDB_REPLICATE_JOBS1_ADDRESS.
  c.Set("VELMARDB_REPLICATE_SOURCES", "  hist1\tJobs1 ");
  c.Set("VELMARDB_REPLICATE_HIST1_ADDRESS", "<a:1>");
  // A blank value counts as unset: the table falls back to history, and the target then follows
  // the table.
  c.Set("VELMARDB_REPLICATE_HIST1_TABLE", "  ");
  c.Set("VELMARDB_REPLICATE_JOBS1_ADDRESS", "<b:2>");
  c.Set("VELMARDB_REPLICATE_JOBS1_TABLE", "jobs");
  c.Set("VELMARDB_REPLICATE_JOBS1_TARGET", "copy");
  c.Set("VELMARDB_REPLICATE_JOBS1_CONSTRAINT", "Owner == \"alice\"");
  c.Set("VELMARDB_REPLICATE_JOBS1_SRC", "pool-b");
  c.Set("VELMARDB_REPLICATE_JOBS1_TYPE", "TABLE");
  auto s = resolveTolvanSyncSettings(c);
  ASSERT_TRUE(s.enabled);
  EXPECT_EQ(s.posDir, "/var/lib/velmardb");
  ASSERT_EQ(s.sources.size(), 2u);
  const auto& h = s.sources[0];
  EXPECT_EQ(h.Name, "hist1");
  EXPECT_EQ(h.Source, "history");
  EXPECT_EQ(h.Target, "history");
  EXPECT_EQ(h.Src, "hist1");
  EXPECT_EQ(h.Type, "archive");
  EXPECT_EQ(h.Constraint, "");
  const auto& j = s.sources[1];
  EXPECT_EQ(j.Name, "Jobs1");
  EXPECT_EQ(j.Target, "copy");
  EXPECT_EQ(j.Src, "pool-b");
  EXPECT_EQ(j.Type, "table");
  // The signature decides whether a reconfiguration restarts anything, so it holds resolved
  // values: the defaults filled in and TABLE already lower-cased. The empty constraint of hist1
  // shows as two adjacent bars.
  EXPECT_EQ(s.sig,
            "hist1|<a:1>|history|history||hist1|archive\n"
            "Jobs1|<b:2>|jobs|copy|Owner == \"alice\"|pool-b|table\n");
  EXPECT_EQ(s.targets(), (std::vector<std::string>{"history", "copy"}));
  EXPECT_EQ(replicationCursorPath(s.posDir, "hist1"), "/var/lib/velmardb/tolvansync/hist1.cursor");

  velmarkit::config::Config none;
  auto off = resolveTolvanSyncSettings(none);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.sig, "");
}

TEST_F(TolvanSyncManagerTest, OnlyTheAddressReplicatesHistoryIntoAnArchive) {
  open();
  ASSERT_TRUE(m_->apply(cfg(kHist1)));
  ASSERT_TRUE(waitFor([&] { return synced("hist1"); })) << status("hist1").LastError;
  auto [arch, ok] = catalog_->ArchiveTable("history");
  ASSERT_TRUE(ok);
  EXPECT_EQ(arch->Count(), 2);
  // Each archived row carries the source's label, which defaults to the source name.
  EXPECT_EQ(arch->CountConstraint("Src == \"hist1\"").first, 2);
  const std::string cursorFile = dbDir() + "/tolvansync/hist1.cursor";
  // The cursor file may appear later than the synced status, so it is polled for instead of
  // checked at once.
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(cursorFile); }));
  EXPECT_GT(std::filesystem::file_size(cursorFile), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dbDir() + "/tolvansync").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(owners_.Held("replication"), std::vector<std::string>{"history"});
  EXPECT_EQ(log_.Count("tolvan-sync: enabled"), 1);
  EXPECT_EQ(log_.Count("tolvan-sync: replicating"), 1);

  m_->Stop();
  EXPECT_TRUE(owners_.Held("replication").empty());
  EXPECT_TRUE(m_->SourcesFor("history").empty());
}

TEST_F(TolvanSyncManagerTest, RefusedSettingsLeaveTheRunningRunners) {
  open();
  ASSERT_TRUE(m_->apply(cfg(kHist1)));
  ASSERT_TRUE(waitFor([&] { return synced("hist1"); }));
  struct Case {
    std::string name;
    Keys keys;
    std::string want;
  };
  // The first case pairs a valid source with a faulty one, so starting the good part alone would
  // show. Heap is reported as heap because the type is lower-cased before the check, and HIST1
  // repeats hist1 because both spellings read the same settings.
  const Case cases[] = {
      {"no address",
       {{"VELMARDB_REPLICATE_SOURCES", "hist1 other"}, {"VELMARDB_REPLICATE_HIST1_ADDRESS", "<127.0.0.1:9618>"}},
       "VELMARDB_REPLICATE_OTHER_ADDRESS is required"},
      {"bad type",
       {{"VELMARDB_REPLICATE_SOURCES", "hist1"},
        {"VELMARDB_REPLICATE_HIST1_ADDRESS", "<127.0.0.1:9618>"},
        {"VELMARDB_REPLICATE_HIST1_TYPE", "Heap"}},
       "VELMARDB_REPLICATE_HIST1_TYPE=\"heap\" (want archive or table)"},
      {"listed twice",
       {{"VELMARDB_REPLICATE_SOURCES", "hist1 jobs1 HIST1"},
        {"VELMARDB_REPLICATE_HIST1_ADDRESS", "<127.0.0.1:9618>"},
        {"VELMARDB_REPLICATE_JOBS1_ADDRESS", "<127.0.0.1:9618>"}},
       "VELMARDB_REPLICATE_SOURCES lists the source HIST1 more than once; list each source once"},
  };
  for (const auto& tc : cases) {
    auto st = m_->apply(cfg(tc.keys));
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message(), tc.want) << tc.name;
    EXPECT_EQ(status("hist1").Sessions, 1) << tc.name;
    EXPECT_TRUE(status("hist1").Connected) << tc.name;
    EXPECT_EQ(m_->SourcesFor("history"), std::vector<std::string>{"hist1"}) << tc.name;
  }
  // A restarted generation would have a fresh runner whose own session count could also read 1;
  // the single log line rules that out.
  EXPECT_EQ(log_.Count("tolvan-sync: enabled"), 1);
}

TEST_F(TolvanSyncManagerTest, TypeTableIsAcceptedAndSourcesForIgnoresCase) {
  open();
  Keys keys = kHist1;
  keys[0].second = "hist1 jobs1";
  keys.insert(keys.end(), {{"VELMARDB_REPLICATE_JOBS1_ADDRESS", "<127.0.0.1:9618>"},
                           {"VELMARDB_REPLICATE_JOBS1_TABLE", "jobs"},
                           {"VELMARDB_REPLICATE_JOBS1_TYPE", "TABLE"},
                           {"VELMARDB_REPLICATE_JOBS1_CONSTRAINT", "Owner == \"alice\""}});
  ASSERT_TRUE(m_->apply(cfg(keys)));
  // Synced follows the catch-up, so only from here on does a missing row mean that it was filtered
  // out.
  ASSERT_TRUE(waitFor([&] { return synced("hist1") && synced("jobs1"); }));
  // The lookup goes by target table, not by source name.
  EXPECT_EQ(m_->SourcesFor("HISTORY"), std::vector<std::string>{"hist1"});
  EXPECT_EQ(m_->SourcesFor("Jobs"), std::vector<std::string>{"jobs1"});
  EXPECT_TRUE(m_->SourcesFor("nothing").empty());
  auto [jobs, ok] = catalog_->Table("jobs");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(jobs->LookupRovel("7.0").has_value());
  EXPECT_FALSE(jobs->LookupRovel("8.0").has_value());  // filtered by the constraint
  EXPECT_EQ(owners_.Held("replication"), (std::vector<std::string>{"history", "jobs"}));
}

TEST_F(TolvanSyncManagerTest, IdenticalSettingsKeepRunnersAndAConstraintChangeRestartsThem) {
  open();
  ASSERT_TRUE(m_->apply(cfg(kHist1)));
  ASSERT_TRUE(waitFor([&] { return synced("hist1"); }));
  // A plain copy of the counter, to compare with after the second apply.
  const int dialled = dials_;
  ASSERT_TRUE(m_->apply(cfg(kHist1)));
  EXPECT_TRUE(status("hist1").Connected);
  EXPECT_EQ(status("hist1").Sessions, 1);
  EXPECT_EQ(dials_, dialled);
  EXPECT_EQ(log_.Count("tolvan-sync: enabled"), 1);

  Keys changed = kHist1;
  changed.emplace_back("VELMARDB_REPLICATE_HIST1_CONSTRAINT", "Owner == \"alice\"");
  ASSERT_TRUE(m_->apply(cfg(changed)));
  EXPECT_EQ(log_.Count("tolvan-sync: enabled"), 2);
  // Apply waited for the old runner, which clears Synced when its session ends, so only the new
  // runner can satisfy this poll.
  ASSERT_TRUE(waitFor([&] { return synced("hist1"); }));
  EXPECT_GT(dials_, dialled);
  // The new runner resumed from the committed cursor: nothing appended twice.
  auto [arch, ok] = catalog_->ArchiveTable("history");
  ASSERT_TRUE(ok);
  // Bob's row, archived before the constraint came, stays: the filter drops arriving upserts and
  // removes nothing already stored.
  EXPECT_EQ(arch->Count(), 2);

  // All sources removed: stopped and the claim dropped.
  ASSERT_TRUE(m_->apply(cfg({})));
  // Reads the stopped runner, which the fixture still holds.
  EXPECT_FALSE(status("hist1").Connected);
  EXPECT_TRUE(m_->SourcesFor("history").empty());
  EXPECT_TRUE(owners_.Held("replication").empty());
  EXPECT_EQ(log_.Count("tolvan-sync: disabled"), 1);
}

TEST_F(TolvanSyncManagerTest, MemoryOnlyDatabaseFollowsTablesAndSkipsArchives) {
  open(/*memoryOnly=*/true);
  const Keys keys = {{"VELMARDB_REPLICATE_SOURCES", "hist1 jobs1"},
                     {"VELMARDB_REPLICATE_HIST1_ADDRESS", "<127.0.0.1:9618>"},
                     {"VELMARDB_REPLICATE_JOBS1_ADDRESS", "<127.0.0.1:9618>"},
                     {"VELMARDB_REPLICATE_JOBS1_TABLE", "jobs"},
                     {"VELMARDB_REPLICATE_JOBS1_TYPE", "table"}};
  ASSERT_TRUE(m_->apply(cfg(keys, /*withDir=*/false)));
  ASSERT_TRUE(waitFor([&] { return synced("jobs1"); }));
  // The archive target cannot be built without a directory, so hist1 is skipped before a runner
  // exists, and jobs1 runs regardless.
  EXPECT_EQ(runnersMade(), 1u);
  EXPECT_EQ(log_.Count("tolvan-sync: cannot build target; skipping source"), 1);
  EXPECT_NE(log_.With("tolvan-sync: cannot build target; skipping source").find("name=hist1"), std::string::npos);
  auto [jobs, ok] = catalog_->Table("jobs");
  ASSERT_TRUE(ok);
  EXPECT_EQ(jobs->Keys().size(), 2u);
  // A skipped source's target stays claimed.
  EXPECT_EQ(owners_.Held("replication"), (std::vector<std::string>{"history", "jobs"}));
  // Not even a cursor directory appears, as there is no database directory to put it under.
  EXPECT_FALSE(std::filesystem::exists(dbDir()));
}

TEST_F(TolvanSyncManagerTest, AnOwnershipConflictLeavesTheOldGeneration) {
  open();
  ASSERT_TRUE(m_->apply(cfg(kHist1)));
  ASSERT_TRUE(waitFor([&] { return synced("hist1"); }));
  // Another owner takes jobs first, so moving hist1's target there must collide.
  ASSERT_TRUE(owners_.Claim("federation", {"jobs"}));
  Keys moved = kHist1;
  moved.emplace_back("VELMARDB_REPLICATE_HIST1_TARGET", "jobs");
  auto st = m_->apply(cfg(moved));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("tolvan-sync: ")) << st.error().message();
  // The prefix wraps the registry's error, which stays recognisable through the chain of causes.
  EXPECT_TRUE(base::Is(st.error(), ErrTableHeld));
  EXPECT_TRUE(status("hist1").Connected);
  EXPECT_EQ(status("hist1").Sessions, 1);
  // The refused claim has not cost the old one: history is still held.
  EXPECT_EQ(owners_.Held("replication"), std::vector<std::string>{"history"});
  EXPECT_EQ(m_->SourcesFor("history"), std::vector<std::string>{"hist1"});
}

TEST_F(TolvanSyncManagerTest, ABadConstraintSkipsTheSourceButKeepsItsTarget) {
  open();
  Keys keys = kHist1;
  keys.emplace_back("VELMARDB_REPLICATE_HIST1_CONSTRAINT", "Owner ==");
  // Apply succeeds although the constraint lacks its right-hand side: it is parsed only when the
  // runner is built, so the failure shows in the log.
  ASSERT_TRUE(m_->apply(cfg(keys)));
  ASSERT_TRUE(waitFor([&] { return log_.Count("tolvan-sync: bad source config; skipping") == 1; }));
  EXPECT_EQ(runnersMade(), 0u);
  // The target is created before the runner is attempted, so the archive exists although nothing
  // fills it.
  EXPECT_TRUE(catalog_->ArchiveTable("history").second);
  EXPECT_EQ(owners_.Held("replication"), std::vector<std::string>{"history"});
}

}  // namespace
}  // namespace server
