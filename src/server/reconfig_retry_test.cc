#include "server/reconfig_retry.h"

#include <gtest/gtest.h>

#include "server/identity_owners.h"
#include "server/settings.h"
#include "server/table_owners.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

using V = std::vector<std::string>;
using velmarkit::config::Config;

Config config(std::initializer_list<std::pair<const char*, const char*>> values) {
  Config cfg;
  for (const auto& [k, v] : values) cfg.Set(k, v);
  return cfg;
}

// A manager that claims the tables its key lists together with those it still
// holds, then lets go of the ones no longer listed, as the table-claiming
// managers do.
ReconfigApply claimer(TableOwners owners, std::string owner, std::string key) {
  return [owners, owner, key](const Config& cfg) -> base::Status {
    V wanted = splitAttrList(cfg.Get(key).value_or(""));
    VELMAR_TRY(owners.Claim(owner, unionTables(wanted, owners.Held(owner))));
    owners.Set(owner, wanted);
    return {};
  };
}

struct Hook {
  std::string name;
  bool throughRetry;
  ReconfigApply apply;
};

// One reload as the server runs it: each manager's hook in order, then the
// queue; the error lines it would log.
V reload(reconfigRetry& retry, const std::vector<Hook>& hooks, const Config& cfg) {
  V logged;
  for (const auto& h : hooks) {
    auto st = h.throughRetry ? retry.run(h.name, cfg, h.apply) : h.apply(cfg);
    if (!st) logged.push_back(notReappliedMessage(h.name) + ": " + st.error().message());
  }
  for (const auto& [name, err] : retry.flush(cfg)) logged.push_back(notReappliedMessage(name) + ": " + err.message());
  EXPECT_EQ(retry.pending(), 0u);
  return logged;
}

TEST(ReconfigRetry, RunAppliesAndQueuesOnlyHeldTables) {
  reconfigRetry retry;
  Config cfg;
  int calls = 0;
  EXPECT_TRUE(retry.run("a", cfg, [&](const Config&) -> base::Status {
                     ++calls;
                     return {};
                   }).has_value());
  auto other = retry.run("b", cfg, [&](const Config&) -> base::Status {
    ++calls;
    return std::unexpected(base::Error::New("bad setting"));
  });
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "bad setting");
  EXPECT_EQ(retry.pending(), 0u);

  // A wrapped conflict is queued too, and reported as success.
  EXPECT_TRUE(retry.run("c", cfg, [&](const Config&) -> base::Status {
                     ++calls;
                     return std::unexpected(base::Error::Wrap("claim", ErrTableHeld));
                   }).has_value());
  EXPECT_EQ(retry.pending(), 1u);
  EXPECT_EQ(calls, 3);
}

TEST(ReconfigRetry, TableMovesBetweenOwnersInOneReload) {
  auto owners = TableOwners::NewTableOwners();
  reconfigRetry retry;
  std::vector<Hook> hooks = {
      {"jobqd-sync", true, claimer(owners, "jobqd-sync", "JOBQD_TABLES")},
      {"tolvan-sync", true, claimer(owners, "replication", "PULL_TABLES")},
      {"table owners", true, [owners](const Config& c) { return applyIdentityOwners(owners, c); }},
  };
  Config before = config({{"PULL_TABLES", "t, u"}, {"VELMARDB_TABLE_NOTES_OWNER", "alice@example.org"}});
  EXPECT_EQ(reload(retry, hooks, before), V{});
  EXPECT_EQ(owners.Owners("t"), V{"replication"});

  // T goes from pull replication to jobqd-sync: the earlier hook meets the
  // conflict, the later one lets go, and the retry claims.
  Config after = config({{"JOBQD_TABLES", "jobs T"}, {"PULL_TABLES", "u"},
                         {"VELMARDB_TABLE_NOTES_OWNER", "alice@example.org"}});
  EXPECT_EQ(reload(retry, hooks, after), V{});
  EXPECT_EQ(owners.Owners("t"), V{"jobqd-sync"});
  EXPECT_EQ(owners.Held("jobqd-sync"), (V{"jobs", "T"}));
  EXPECT_EQ(owners.Held("replication"), V{"u"});

  // The same from the identity owner to pull replication.
  Config third = config({{"JOBQD_TABLES", "jobs T"}, {"PULL_TABLES", "u notes"}});
  EXPECT_EQ(reload(retry, hooks, third), V{});
  EXPECT_EQ(owners.Owners("notes"), V{"replication"});
  EXPECT_TRUE(owners.Held("identity").empty());

  // A later hook taking what an earlier one gave up needs no retry.
  Config fourth = config({{"JOBQD_TABLES", "jobs T"}, {"VELMARDB_TABLE_U_OWNER", "bob@example.org"}});
  EXPECT_EQ(reload(retry, hooks, fourth), V{});
  EXPECT_EQ(owners.Owners("u"), V{"identity"});
  EXPECT_TRUE(owners.Held("replication").empty());
}

TEST(ReconfigRetry, ConflictThatPersistsIsLoggedOnceAndNotTriedAgain) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.Claim("user-functions", {"user_functions"}).has_value());
  reconfigRetry retry;
  int attempts = 0;
  ReconfigApply claim = claimer(owners, "jobqd-sync", "JOBQD_TABLES");
  std::vector<Hook> hooks = {
      {"jobqd-sync", true, [&](const Config& c) {
         ++attempts;
         return claim(c);
       }},
      {"mirror-out", false, [](const Config&) -> base::Status { return {}; }},
  };
  Config cfg = config({{"JOBQD_TABLES", "jobs user_functions"}});
  EXPECT_EQ(reload(retry, hooks, cfg),
            V{"reconfigure: jobqd-sync not reapplied: table is already maintained by another writer in this daemon: "
              "\"user_functions\" is held by user-functions"});
  EXPECT_EQ(attempts, 2);
  // The manager stays as it was before the reload.
  EXPECT_TRUE(owners.Held("jobqd-sync").empty());
  EXPECT_TRUE(retry.flush(cfg).empty());
  EXPECT_EQ(attempts, 2);
}

TEST(ReconfigRetry, FlushReportsEveryFailureByNameInQueueOrder) {
  reconfigRetry retry;
  Config cfg;
  V order;
  bool held = true;
  auto entry = [&](std::string name, bool failsAgain) {
    return [&, name, failsAgain](const Config&) -> base::Status {
      order.push_back(name);
      if (held) return std::unexpected(ErrTableHeld);
      if (failsAgain) return std::unexpected(base::Error::New(name + " broke"));
      return {};
    };
  };
  ASSERT_TRUE(retry.run("importer manager", cfg, entry("importer manager", true)).has_value());
  ASSERT_TRUE(retry.run("federation hub", cfg, entry("federation hub", false)).has_value());
  ASSERT_TRUE(retry.run("table owners", cfg, entry("table owners", true)).has_value());
  held = false;
  auto failures = retry.flush(cfg);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures.at("importer manager").message(), "importer manager broke");
  EXPECT_EQ(failures.at("table owners").message(), "table owners broke");
  EXPECT_EQ(order, (V{"importer manager", "federation hub", "table owners", "importer manager", "federation hub",
                      "table owners"}));
}

TEST(ReconfigRetry, MessageForm) { EXPECT_EQ(notReappliedMessage("mirror-out"), "reconfigure: mirror-out not reapplied"); }

}  // namespace
}  // namespace server
