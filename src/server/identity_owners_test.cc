/*
 * Runs the owner-key scan, the registry claim and the table union on small inputs. Apart from one
 * test that sets a value directly, configurations are written to a temporary file and loaded
 * through the real parser. The registry tests apply one or more of them to a fresh TableOwners and
 * read back who holds what.
 */
#include "server/identity_owners.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "velmarkit/config/config.h"

namespace server {
namespace {

using V = std::vector<std::string>;
using Map = std::map<std::string, V>;
using velmarkit::config::Config;

// A configuration of exactly text, read as the server reads its own.
Config parsed(const std::string& text) {
  // dir is declared first because the file written below lives in it until the load is done.
  base::TempDir dir;
  velmarkit::config::ConfigOptions opts;
  opts.Subsystem = "VELMARDB";
  opts.LocalName = "DB_A";
  opts.SkipDefaults = true;
  opts.NoLocalAccess = true;
  opts.ConfigFile = dir.Join("velmar_config");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the load reads the file.
  std::ofstream(opts.ConfigFile, std::ios::binary) << text;
  auto cfg = velmarkit::config::NewWithOptions(opts);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  // A failed load is reported above but does not stop the test, which then goes on with an empty
  // Config.
  return cfg.value_or(Config{});
}

TEST(IdentityOwners, OwnerKeys) {
  struct Case {
    const char* name;
    std::string text;
    Map want;
  };
  // With the names set in parsed(), the scopes VELMARDB and DB_A apply and DB_B does not. Two
  // spellings of one key are the same key, so the later line replaces the earlier one instead of
  // adding to its list.
  const Case cases[] = {
      {"upper and lower case keys name one table",
       "VELMARDB_TABLE_JOB_METRICS_OWNER = alice@example.org\nvelmardb_table_job_metrics_owner = bob@example.org\n",
       {{"job_metrics", {"bob@example.org"}}}},
      {"list separators", "VELMARDB_TABLE_Notes_OWNER = alice@example.org,, bob@example.org\tcarol@example.org\n",
       {{"notes", {"alice@example.org", "bob@example.org", "carol@example.org"}}}},
      {"empty name and missing name are ignored",
       "VELMARDB_TABLE__OWNER = alice@example.org\nVELMARDB_TABLE_OWNER = alice@example.org\n", {}},
      {"commas and blanks only", "VELMARDB_TABLE_JOBS_OWNER = , ,  ,\n", {}},
      {"empty value", "VELMARDB_TABLE_JOBS_OWNER =\n", {}},
      {"other keys", "VELMARDB_TABLE_JOBS = alice@example.org\nTABLE_JOBS_OWNER = alice@example.org\n", {}},
      {"subsystem scope wins over the bare key",
       "VELMARDB_TABLE_JOBS_OWNER = alice@example.org\nVELMARDB.VELMARDB_TABLE_JOBS_OWNER = bob@example.org\n",
       {{"jobs", {"bob@example.org"}}}},
      {"local-name scope counts alone", "db_a.VELMARDB_TABLE_HISTORY_OWNER = carol@example.org\n",
       {{"history", {"carol@example.org"}}}},
      {"scope of another server is not ours", "DB_B.VELMARDB_TABLE_HISTORY_OWNER = carol@example.org\n", {}},
      {"macros expand", "WRITER = dave@example.org\nVELMARDB_TABLE_JOBS_OWNER = $(WRITER) erin@example.org\n",
       {{"jobs", {"dave@example.org", "erin@example.org"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identityOwnerTables(parsed(c.text)), c.want) << c.name;
  }
}

TEST(IdentityOwners, CarriageReturnsSeparate) {
  Config cfg;
  // Set goes around the file parser, so the carriage returns reach the splitter unchanged. Neither
  // the "\r\n" pair nor the trailing "\r" may produce an empty identity.
  cfg.Set("VELMARDB_TABLE_JOBS_OWNER", "alice@example.org\r\nbob@example.org\r");
  EXPECT_EQ(identityOwnerTables(cfg), (Map{{"jobs", {"alice@example.org", "bob@example.org"}}}));
}

// One registry receives three configurations in a row: two tables, then jobs alone with another
// identity, then nothing. After each step it must hold just what the latest one names.
TEST(IdentityOwners, ApplyReplacesAndReleases) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(applyIdentityOwners(owners, parsed("VELMARDB_TABLE_JOBS_OWNER = alice@example.org\n"
                                                 "VELMARDB_TABLE_NOTES_OWNER = bob@example.org\n"))
                  .has_value());
  EXPECT_EQ(owners.Held("identity"), (V{"jobs", "notes"}));
  // The table was registered as "jobs"; asking for "JOBS" checks that the lookup ignores case.
  EXPECT_EQ(owners.Identities("JOBS"), V{"alice@example.org"});

  // A key that went away, or whose value is now empty, loses its owner.
  ASSERT_TRUE(applyIdentityOwners(owners, parsed("VELMARDB_TABLE_NOTES_OWNER = ,\n"
                                                 "VELMARDB_TABLE_JOBS_OWNER = carol@example.org\n"))
                  .has_value());
  EXPECT_EQ(owners.Held("identity"), V{"jobs"});
  EXPECT_FALSE(owners.Owned("notes"));
  EXPECT_EQ(owners.Identities("jobs"), V{"carol@example.org"});

  ASSERT_TRUE(applyIdentityOwners(owners, parsed("")).has_value());
  EXPECT_TRUE(owners.Held("identity").empty());
  EXPECT_FALSE(owners.Owned("jobs"));
}

TEST(IdentityOwners, ApplyRefusesATableAnotherOwnerHolds) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(owners.Claim("importer", {"history"}).has_value());
  ASSERT_TRUE(applyIdentityOwners(owners, parsed("VELMARDB_TABLE_JOBS_OWNER = alice@example.org\n")).has_value());
  // This claim mixes a table that identity already holds with one that importer holds, so a partly
  // applied claim would show up in the checks below.
  auto err = applyIdentityOwners(owners, parsed("VELMARDB_TABLE_JOBS_OWNER = alice@example.org\n"
                                                "VELMARDB_TABLE_HISTORY_OWNER = bob@example.org\n"));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), ErrTableHeld));
  EXPECT_EQ(err.error().message(),
            "table is already maintained by another writer in this daemon: \"history\" is held by importer");
  // Still jobs from the earlier claim: the refused one neither added history nor released what was
  // there.
  EXPECT_EQ(owners.Held("identity"), V{"jobs"});
  EXPECT_EQ(owners.Owners("history"), V{"importer"});
}

TEST(IdentityOwners, OnlyTheOwnerIdentityWrites) {
  auto owners = TableOwners::NewTableOwners();
  ASSERT_TRUE(applyIdentityOwners(owners, parsed("VELMARDB_TABLE_NOTES_OWNER = alice@example.org\n")).has_value());
  auto alice = owners.WriteGate(Peer{"s1", "alice@example.org", "192.0.2.10:40000", true});
  auto bob = owners.WriteGate(Peer{"s2", "bob@example.org", "192.0.2.10:40001", true});
  EXPECT_TRUE(alice("notes"));
  EXPECT_FALSE(bob("notes"));
  // No owner is configured for jobs, so the gate lets bob write it.
  EXPECT_TRUE(bob("jobs"));
}

TEST(IdentityOwners, UnionTables) {
  struct Case {
    V first, second, want;
  };
  // The third case shows that first is taken as it is, with its own repeats; only names from
  // second are filtered. In the first case "JOBS" is dropped because "jobs" is there already, and
  // "users" is added once.
  const Case cases[] = {
      {{"jobs", "History"}, {"history", "JOBS", "users", "users"}, {"jobs", "History", "users"}},
      {{}, {"a", "A", "b"}, {"a", "b"}},
      {{"a", "A"}, {"a"}, {"a", "A"}},
      {{"x"}, {}, {"x"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unionTables(c.first, c.second), c.want) << ::testing::PrintToString(c.first) << " + "
                                                      << ::testing::PrintToString(c.second);
  }
}

}  // namespace
}  // namespace server
