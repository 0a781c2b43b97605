/*
 * Checks the sync control command by exact text: joinSentences and parseRetention run through
 * tables of inputs, and syncController runs against a real catalog in a temporary directory and a
 * real ownership registry. The fixture offers two sets of dependencies, bare with no optional
 * writer and full with fakes whose actions are logged in calls. A controller is built from one of
 * them and driven through handle, which reads and builds records, or directly through act.
 * Rewording a note or refusal in the command means changing it here too. The last test checks only
 * who may send the command.
 */
#include "server/sync_command.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/catalog.h"
#include "rovel/record.h"
#include "tolvan/server/server.h"

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(SyncControl, JoinSentences) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  // Trimming comes before the check for a final period: " a. " becomes "a." and gets no second
  // one, while "b" gains its own. A part that is blank after trimming leaves no trace, not even a
  // double blank.
  const Case cases[] = {
      {{}, ""},
      {{"", "  "}, ""},
      {{"a"}, "a."},
      {{" a. ", "b"}, "a. b."},
      {{"one", "", "two."}, "one. two."},
  };
  for (const auto& c : cases) EXPECT_EQ(joinSentences(c.parts), c.want);
}

TEST(SyncControl, ParseRetention) {
  struct Case {
    std::string args;
    std::int64_t segments;
    std::int64_t bytes;
    std::string ageAttr;
    std::chrono::nanoseconds age;
  };
  // Decimal and binary size units differ: 10GiB is 10 * 1024^3 = 10737418240 bytes, 10GB is 10 *
  // 1000^3 = 10000000000, and 1k is 1000. Numbers are read from the front of a word, so "5abc"
  // counts as 5 and "604800junk" as 604800 seconds. Fractions of a second survive (0.5 gives
  // 500ms), and zeros are accepted.
  const Case cases[] = {
      {"100 10GiB", 100, 10737418240, "", 0s},
      {" 100\t10GB  QDate 604800 ", 100, 10000000000, "QDate", 604800s},
      {"5abc 1k", 5, 1000, "", 0s},
      {"0 0 Age 0.5", 0, 0, "Age", 500ms},
      {"+3 1,000 Age +7e1", 3, 1000, "Age", 70s},
      {"1 1 Age 604800junk", 1, 1, "Age", 604800s},
  };
  for (const auto& c : cases) {
    auto r = parseRetention(c.args);
    ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message();
    EXPECT_EQ(r->MaxSegments, c.segments) << c.args;
    EXPECT_EQ(r->MaxBytes, c.bytes) << c.args;
    EXPECT_EQ(r->MaxAgeAttr, c.ageAttr) << c.args;
    EXPECT_EQ(r->MaxAge, c.age) << c.args;
    // Args can express only segments, bytes and a maximum age; the other retention settings must
    // keep their zero values, or a command would switch on eviction that nobody asked for.
    EXPECT_TRUE(r->MinAgeAttr.empty() && r->MinAge == std::chrono::nanoseconds(0) && r->EvictByAttr.empty() &&
                r->TargetBytes == 0)
        << c.args;
  }
}

TEST(SyncControl, ParseRetentionRefusals) {
  struct Case {
    std::string args;
    std::string err;
  };
  // Two or four words are accepted; one, three or five get this text, so an age attribute cannot
  // come without its seconds.
  const std::string usage = "retention.set needs <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]";
  // Sizes fail at two limits: 9223372036854775808 is 2^63, one more than a signed 64-bit count
  // holds, and 16ei is 16 * 2^60 = 2^64, too large even unsigned. "GB" has no digits, hence the
  // empty string in its message. NaN needs its own rows because a plain test for below zero is
  // false for it. 1e999 overflows a double to infinity; 1e12 is finite, but a signed 64-bit
  // nanosecond count ends at 9223372036 whole seconds.
  const Case cases[] = {
      {"100", usage},
      {"", usage},
      {"1 2 3", usage},
      {"1 2 3 4 5", usage},
      {"-1 10GB", "maxSegments must be a non-negative integer, got \"-1\""},
      {"many 10GB", "maxSegments must be a non-negative integer, got \"many\""},
      {"99999999999999999999 1", "maxSegments must be a non-negative integer, got \"99999999999999999999\""},
      {"1 3XB", "maxBytes: unhandled size name: xb"},
      {"1 16ei", "maxBytes: too large: 16ei"},
      {"1 9223372036854775808", "maxBytes: too large: 9223372036854775808"},
      {"1 GB", "maxBytes: parsing \"\": invalid syntax"},
      {"1 1 Age -1", "maxAgeSeconds must be a non-negative number, got \"-1\""},
      {"1 1 Age soon", "maxAgeSeconds must be a non-negative number, got \"soon\""},
      {"1 1 Age nan", "maxAgeSeconds must be a non-negative number, got \"nan\""},
      {"1 1 Age NaN", "maxAgeSeconds must be a non-negative number, got \"NaN\""},
      {"1 1 Age inf", "maxAgeSeconds must be a non-negative number, got \"inf\""},
      {"1 1 Age +Inf", "maxAgeSeconds must be a non-negative number, got \"+Inf\""},
      {"1 1 Age 1e999", "maxAgeSeconds must be a non-negative number, got \"1e999\""},
      {"1 1 Age 1e12", "maxAgeSeconds must be at most 9223372036, got \"1e12\""},
  };
  for (const auto& c : cases) {
    auto r = parseRetention(c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().message(), c.err) << c.args;
  }
}

// A catalog with a mutable table and two archive tables, and an ownership
// registry in which in-server writers hold some of them.
class SyncControlActions : public ::testing::Test {
 protected:
  // Catalog and registry are filled independently, and the cases depend on where they differ:
  // "jobs" has an owner but no table here, plain_arch is an archive without an owner, and fedjobs
  // is owned but not an archive. Adding or renaming an entry can move a case to another refusal.
  void SetUp() override {
    rovel::db::CatalogConfig cc;
    cc.Dir = tmp.path();
    auto c = rovel::db::Catalog::OpenCatalogConfig(cc);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cat = std::move(*c);
    ASSERT_TRUE(cat->CreateTable("fedjobs").has_value());
    ASSERT_TRUE(cat->CreateArchiveTable("history_arch", rovel::db::ArchiveConfig{}).has_value());
    ASSERT_TRUE(cat->CreateArchiveTable("plain_arch", rovel::db::ArchiveConfig{}).has_value());
    owners = TableOwners::NewTableOwners();
    owners.Set("jobqd-sync", {"jobs", "history_arch"});
    owners.Set("federation", {"fedjobs"});
    // The table "nobody" has no identities, so ClaimIdentities skips it and it stays unowned;
    // "jobs2" gets a rule that names ops.
    ASSERT_TRUE(owners.ClaimIdentities("identity", {{"jobs2", {"ops"}}, {"nobody", {}}}).has_value());
    // Set does not look for other holders, so "both" has two owners after the next call; Claim
    // would refuse the second. The truncate case for "both" needs this to see both writers named
    // in one sentence.
    owners.Set("replication", {"both", "mirror"});
    owners.Set("history-import", {"both", "imported"});
    owners.Set("schedules", {"sched"});
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when cat may still be null.
    if (cat) (void)cat->Close();
  }

  // Deps of a server running none of the optional writers.
  syncDeps bare() {
    syncDeps d;
    d.owners = owners;
    d.catalog = cat.get();
    return d;
  }
  // Deps with every writer present, recording what was asked.
  syncDeps full() {
    // jobqdRunning stays empty, so mirroring counts as running because resyncJobqd is set. The
    // logging fakes capture this, so a controller made from these deps must not be used after the
    // fixture is gone.
    syncDeps d = bare();
    d.resyncJobqd = [this](std::string_view t) -> base::Status {
      calls.push_back("jobqd resync " + std::string(t));
      return {};
    };
    d.truncateJobqd = [this](const base::ContextPtr& ctx, std::string_view t) -> base::Result<std::string> {
      calls.push_back("jobqd truncate " + std::string(t) + (ctx->Deadline() ? " with deadline" : ""));
      return std::string("truncated ") + std::string(t);
    };
    d.resyncExporter = [this](std::string_view name) -> base::Status {
      calls.push_back("exporter resync " + std::string(name));
      if (name == "nosuch") {
        return std::unexpected(base::Error::New(
            "no such managed exporter \"nosuch\" (is it registered and managed by this daemon?)"));
      }
      return {};
    };
    d.replicationSourcesFor = [](std::string_view t) {
      return t == "both" ? std::vector<std::string>{"east", "west"} : std::vector<std::string>{};
    };
    d.importJobsFor = [](std::string_view t) {
      return t == "both" || t == "imported" ? std::vector<std::string>{"pool1"} : std::vector<std::string>{};
    };
    d.retireFederated = [this](const base::ContextPtr&, std::string_view name) -> base::Status {
      calls.push_back("retire " + std::string(name));
      return {};
    };
    return d;
  }

  base::TempDir tmp;
  std::unique_ptr<rovel::db::Catalog> cat;
  TableOwners owners;
  std::vector<std::string> calls;
};

// Each row goes through handle as a full request record. The rows share one catalog and registry,
// so a retention.set on history_arch stays in force for the rows after it; none of the expected
// texts depends on that.
TEST_F(SyncControlActions, Cases) {
  struct Case {
    const char* what;
    bool fullDeps;
    std::string action, target, args;
    bool ok;
    std::string text;  // the Note or the Error
  };
  // Ends the owner note of a jobqd-sync table, where imported, replicated and identity tables get
  // a "To modify it, first ..." sentence. It mentions .rotate and .retention itself, so the
  // general sentence that they still work is absent from that note.
  const std::string jobqdInstead =
      "Use `.resync <jobs|history|epoch>` to rebuild it from the jobqd's files, or `.truncate`/`.rotate`/`.retention` "
      "(routed through jobqd sync); to write it yourself, use another table.";
  const std::string fedRelease =
      "To remove one access point's rows, use `.retire <jobqd>` (its archive rows age out with retention); to stop "
      "federating, remove VELMARDB_FEDERATE_JOBQD_CONSTRAINT and VELMARDB_FEDERATE_SPOKES and velmar_reconfig.";
  // Case matters in actions and resync targets but not in table names: "Resync" is unknown, "Jobs"
  // is taken for an exporter because only jobs, history and epoch name mirrors, yet truncating
  // "JOBS" finds the owner of "jobs". Ownership is checked before the catalog, so rotating "t" is
  // refused as unowned and not as a non-archive. The two owners of "both" share one sentence, with
  // a release step for each. Durations print with six significant digits: 604800 stays whole,
  // 1000000 becomes 1e+06. A "?" replaces the source list when replicationSourcesFor is empty.
  const Case cases[] = {
      // resync
      {"no action, jobqd target, not configured", false, "", "history", "", false,
       "jobqd-sync is not configured on this daemon"},
      {"no action, exporter target, no manager", false, "", "Jobs", "", false,
       "the exporter manager is not running on this daemon"},
      {"no action resyncs the history mirror", true, "", "history", "", true, "resync requested for \"history\""},
      {"Jobs names an exporter", true, "resync", "Jobs", "", true, "resync requested for \"Jobs\""},
      {"unknown exporter", true, "resync", "nosuch", "", false,
       "no such managed exporter \"nosuch\" (is it registered and managed by this daemon?)"},
      {"resync without target", true, "resync", "", "", false,
       "resync requires a target (jobs, history, epoch, or an exporter name)"},
      // actions and their names
      {"unknown action", false, "Resync", "jobs", "", false,
       "unknown sync action \"Resync\" (want resync, truncate, rotate, retention.set, owner, or retire)"},
      // the ownership check
      {"truncate without table", false, "truncate", "", "", false, "truncate requires a table"},
      {"rotate an unowned table", false, "rotate", "t", "", false,
       "table \"t\" is not owned by a writer in this daemon; rotate it directly"},
      {"retention.set on an unowned archive", false, "retention.set", "plain_arch", "1 1", false,
       "table \"plain_arch\" is not owned by a writer in this daemon; retention.set it directly"},
      {"truncate an identity table", false, "truncate", "jobs2", "", false,
       "table \"jobs2\" is maintained by the identities VELMARDB_TABLE_JOBS2_OWNER names (ops); only a client "
       "authenticated as one of them may truncate it, with the admin action. To modify it, first unset "
       "VELMARDB_TABLE_JOBS2_OWNER, then velmar_reconfig; the table is then an ordinary table."},
      // truncate
      {"truncate a mirrored table, not configured", false, "truncate", "jobs", "", false,
       "table \"jobs\" is maintained by jobqd sync (mirrored from the jobqd's job_queue.log / history files); "
       "truncating it here would leave it permanently missing those records."},
      {"truncate a mirrored table", true, "truncate", "JOBS", "", true, "truncated JOBS"},
      {"truncate a replicated and imported table", true, "truncate", "both", "", false,
       "table \"both\" is maintained by history import (VELMARDB_HISTORY_IMPORT jobs: pool1) and replication "
       "(VELMARDB_REPLICATE_SOURCES: east, west); truncating it here would leave it permanently missing those "
       "records. To modify it, first remove its source from VELMARDB_REPLICATE_SOURCES (and delete <db "
       "dir>/tolvansync/<source>.cursor to replicate it again from the start) and remove its job from "
       "VELMARDB_HISTORY_IMPORT (and delete $(LOG)/history-import-<job>.cursors.json to import it again from the "
       "start), then velmar_reconfig; the table is then an ordinary table."},
      // rotate and retention.set
      {"rotate a federated mutable table", true, "rotate", "fedjobs", "", false,
       "\"fedjobs\" is not an archive table; rotate applies to archives"},
      {"rotate a mirrored archive", false, "rotate", "history_arch", "", true, "rotated: dropped 0 segment(s)"},
      {"retention.set on a non-archive", false, "retention.set", "jobs", "1 1", false,
       "\"jobs\" is not an archive table; retention applies to archives"},
      {"retention.set with bad args", false, "retention.set", "history_arch", "1", false,
       "retention.set needs <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]"},
      {"retention.set with nan", false, "retention.set", "history_arch", "1 1 QDate nan", false,
       "maxAgeSeconds must be a non-negative number, got \"nan\""},
      {"retention.set with an age", false, "retention.set", "history_arch", "100 10GB QDate 604800", true,
       "retention set on history_arch (maxSegments=100 maxBytes=10000000000 maxAge=604800s on QDate); note: jobqd "
       "sync re-applies its configured size cap (VELMARDB_ARCHIVE_MAX_BYTES and the per-table *_MAX_BYTES knobs) "
       "when the daemon restarts or a reconfigure changes them -- set it there to keep it"},
      {"retention.set with a large age", false, "retention.set", "history_arch", "1 1 QDate 1000000", true,
       "retention set on history_arch (maxSegments=1 maxBytes=1 maxAge=1e+06s on QDate); note: jobqd sync re-applies "
       "its configured size cap (VELMARDB_ARCHIVE_MAX_BYTES and the per-table *_MAX_BYTES knobs) when the daemon "
       "restarts or a reconfigure changes them -- set it there to keep it"},
      // owner
      {"owner of an unowned table", false, "owner", "t", "", true, "table \"t\" is not owned by a writer in this daemon"},
      {"owner without target", false, "owner", "", "", true, "table \"\" is not owned by a writer in this daemon"},
      {"owner of a mirrored table", false, "owner", "jobs", "", true,
       "table \"jobs\" is maintained by jobqd sync (mirrored from the jobqd's job_queue.log / history files); clients "
       "may read and watch it but not modify it. " + jobqdInstead},
      {"owner of an imported table", true, "owner", "imported", "", true,
       "table \"imported\" is maintained by history import (VELMARDB_HISTORY_IMPORT jobs: pool1); clients may read "
       "and watch it but not modify it. `.rotate` and `.retention` still work (routed through the daemon). To modify "
       "it, first remove its job from VELMARDB_HISTORY_IMPORT (and delete $(LOG)/history-import-<job>.cursors.json "
       "to import it again from the start), then velmar_reconfig; the table is then an ordinary table."},
      {"owner of an identity table", false, "owner", "jobs2", "", true,
       "table \"jobs2\" is maintained by the identities VELMARDB_TABLE_JOBS2_OWNER names (ops); clients may read and "
       "watch it but not modify it. Only a client authenticated as one of those identities may modify it. To modify "
       "it, first unset VELMARDB_TABLE_JOBS2_OWNER, then velmar_reconfig; the table is then an ordinary table."},
      {"owner of a federated table", false, "owner", "fedjobs", "", true,
       "table \"fedjobs\" is maintained by the federation hub (replicated from its spokes; "
       "VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES); clients may read and watch it but not modify "
       "it. `.rotate` and `.retention` still work (routed through the daemon). " + fedRelease},
      {"owner of a replicated table without sources", false, "owner", "mirror", "", true,
       "table \"mirror\" is maintained by replication (VELMARDB_REPLICATE_SOURCES: ?); clients may read and watch it "
       "but not modify it. `.rotate` and `.retention` still work (routed through the daemon). To modify it, first "
       "remove its source from VELMARDB_REPLICATE_SOURCES (and delete <db dir>/tolvansync/<source>.cursor to "
       "replicate it again from the start), then velmar_reconfig; the table is then an ordinary table."},
      {"owner of a table another writer owns", false, "owner", "sched", "", true,
       "table \"sched\" is maintained by schedules; clients may read and watch it but not modify it. `.rotate` and "
       "`.retention` still work (routed through the daemon)."},
      // retire
      {"retire without target", true, "retire", "", "", false, "retire requires a target (a federated jobqd name)"},
      {"retire on a server without a hub", false, "retire", "ap1", "", false, "this daemon is not a federation hub"},
      {"retire", true, "retire", "ap1", "", true,
       "retired \"ap1\": its jobs/syncstatus/federation_sources rows are deleted; archive rows age out with "
       "retention. If it is still in the AP set it returns at the next discovery, replayed from scratch"},
  };
  for (const auto& c : cases) {
    syncController ctl(c.fullDeps ? full() : bare());
    auto req = rovel::Rovel::New();
    // Empty values are left out of the record, so the rows without an action check that an absent
    // Action means "resync".
    if (!c.action.empty()) req->InsertAttrString("Action", c.action);
    if (!c.target.empty()) req->InsertAttrString("Target", c.target);
    if (!c.args.empty()) req->InsertAttrString("Args", c.args);
    auto r = ctl.handle(*req);
    // A missing or non-boolean Ok falls back to the opposite of what is wanted, so it fails the
    // check instead of passing by luck.
    EXPECT_EQ(r->EvaluateAttrBool("Ok").value_or(!c.ok), c.ok) << c.what;
    const char* attr = c.ok ? "Note" : "Error";
    EXPECT_EQ(r->EvaluateAttrString(attr).value_or("<none>"), c.text) << c.what;
    // Ok and either Note or Error, nothing else: a reply that carried both texts would fail here.
    EXPECT_EQ(r->tree()->Attributes.size(), 2u) << c.what;
  }
}

TEST_F(SyncControlActions, RetentionIsReplacedOnlyWhenEveryCheckPasses) {
  auto [arch, ok] = cat->ArchiveTable("history_arch");
  ASSERT_TRUE(ok);
  syncController ctl(bare());
  ASSERT_TRUE(ctl.act("retention.set", "history_arch", "100 10GiB Age 604800").has_value());
  EXPECT_EQ(arch->Retention().MaxSegments, 100);
  EXPECT_EQ(arch->Retention().MaxBytes, 10737418240);
  EXPECT_EQ(arch->Retention().MaxAgeAttr, "Age");
  EXPECT_EQ(arch->Retention().MaxAge, std::chrono::nanoseconds(604800s));

  // A refused value changes nothing.
  for (const char* args : {"7 1 Age inf", "7 1 Age nan", "7 1 Age -5", "-7 1"}) {
    // Three of the four start with a valid 7, so limits applied before the age was checked would
    // show as MaxSegments 7 instead of 100.
    EXPECT_FALSE(ctl.act("retention.set", "history_arch", args).has_value()) << args;
    EXPECT_EQ(arch->Retention().MaxSegments, 100) << args;
    EXPECT_EQ(arch->Retention().MaxAge, std::chrono::nanoseconds(604800s)) << args;
  }

  // Two words switch age-based retention off.
  ASSERT_TRUE(ctl.act("retention.set", "history_arch", "5 1MiB").has_value());
  // The new retention replaces the old one whole: besides the 5 segments and 1024^2 = 1048576
  // bytes, the age limit set earlier is gone. Merging the values would keep the 604800 seconds.
  EXPECT_EQ(arch->Retention().MaxSegments, 5);
  EXPECT_EQ(arch->Retention().MaxBytes, 1048576);
  EXPECT_TRUE(arch->Retention().MaxAgeAttr.empty());
  EXPECT_EQ(arch->Retention().MaxAge, std::chrono::nanoseconds(0));
}

TEST_F(SyncControlActions, RoutedCallsCarryTheirDeadline) {
  syncController ctl(full());
  ASSERT_TRUE(ctl.act("truncate", "jobs", "").has_value());
  // The default action is applied in act itself, so a caller that bypasses handle gets "resync"
  // too.
  ASSERT_TRUE(ctl.act("", "epoch", "").has_value());
  ASSERT_TRUE(ctl.act("retire", "ap1", "").has_value());
  // Checks order as well as content. The fake truncate adds " with deadline" only when its context
  // has one, which proves that the controller set it.
  EXPECT_EQ(calls, (std::vector<std::string>{"jobqd truncate jobs with deadline", "jobqd resync epoch", "retire ap1"}));
}

// The manager is always there; while mirroring is off a resync says so
// rather than naming a missing target.
TEST_F(SyncControlActions, ResyncWhileMirroringIsOff) {
  bool running = false;
  syncDeps d = full();
  // Captured by reference, so flipping running below changes the answer of the same controller; it
  // has to ask on each request rather than remember the state it was built with.
  d.jobqdRunning = [&running] { return running; };
  syncController ctl(d);
  auto off = ctl.act("resync", "history", "");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message(), "jobqd-sync is not configured on this daemon");
  running = true;
  EXPECT_TRUE(ctl.act("resync", "history", "").has_value());
  // The single entry shows that the refused request never reached the mirror.
  EXPECT_EQ(calls, (std::vector<std::string>{"jobqd resync history"}));
}

TEST(SyncControlRegistration, DaemonOnly) {
  auto commands = tolvan::server::Server::New(std::make_shared<tolvan::security::SecurityConfig>());
  registerSyncControl(*commands, syncDeps{});
  // Compares the whole list, so granting a further permission beside DAEMON fails the test.
  EXPECT_EQ(commands->CommandPerms(kSyncControlCommand), std::vector<std::string>{"DAEMON"});
}

}  // namespace
}  // namespace server
