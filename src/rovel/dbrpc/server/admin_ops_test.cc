/*
 * Runs the administrative actions end to end, through a client, a socket pair and a server, and
 * compares the complete reply texts. The adminServer fixture owns the whole chain; its call method
 * encodes a request, callRaw renders the answer as a string, and runSteps plays a list of actions
 * against one table. The steps in a list share that table, so their order is part of the
 * expectation. The size parser and the retention summary are called directly, without a server.
 */
#include "rovel/dbrpc/server/admin_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/hex.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/db_catalog.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/parser/parser.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc {
namespace {

// One key whose material is made from its id, so the same id gives the same key.
std::shared_ptr<const std::vector<crypt::KEK>> pool(std::string_view id) {
  auto v = std::make_shared<std::vector<crypt::KEK>>();
  v->push_back({std::string(id), crypt::Secret("material-of-" + std::string(id))});
  return v;
}

// A catalogue in a temporary directory with the table "jobs" and the archive
// table "history", served over loopback by a server whose only operation
// besides the defaults is Admin.
struct adminServer {
  // Members are destroyed in reverse order, so the directory comes first in order to be removed
  // after the catalogue and tables that keep their files in it.
  base::TempDir dir;
  std::shared_ptr<db::Catalog> cat;
  std::shared_ptr<db::DB> jobs;
  std::shared_ptr<db::ArchiveTable> history;
  std::shared_ptr<AdminOps> ops;
  std::shared_ptr<Server> server;
  std::shared_ptr<MsgConn> serverSide;
  std::shared_ptr<Client> client;
  std::thread serving;

  // Without keys the tables are not encrypted at rest, which the backup key tests use both ways.
  explicit adminServer(ServeOptions opts, std::shared_ptr<const std::vector<crypt::KEK>> keys = nullptr) {
    db::CatalogConfig cfg;
    cfg.Dir = dir.Join("db");
    cfg.PoolKeys = std::move(keys);
    auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    cat = std::move(*opened);
    jobs = cat->CreateTable("jobs").value();
    history = cat->CreateArchiveTable("history", {}).value();
    auto dbc = std::make_shared<DBCatalog>(cat);
    // A null successor selects the default operations, which answer bad request.
    ops = std::make_shared<AdminOps>(dbc, nullptr);
    server = Server::New(dbc, ops);
    // The server takes the operations in its constructor, so they can be bound to it only
    // afterwards. From here on the actions use the server's maintenance options and lock.
    ops->Bind(server);
    // Shortens the default grace of 5 s, so a request that hangs delays the end of a test by much
    // less.
    server->CloseGrace = std::chrono::milliseconds(400);
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    std::shared_ptr<tolvan::stream::NetConn> a = std::move(p->first), b = std::move(p->second);
    serverSide = NewStreamConn(a);
    // The client is handed the server's session attributes directly as those of its peer.
    client = Client::NewClient(NewStreamConn(b), {Client::WithPeerSessionAttrs(server->SessionAttrs())});
    // ServeConnOpts runs its read loop on the calling thread, so it needs one of its own. The
    // options are captured by value because the constructor's parameter is gone before the thread
    // ends.
    serving = std::thread([this, opts] { (void)server->ServeConnOpts(serverSide, opts); });
  }
  ~adminServer() {
    (void)client->Close();
    server->Close();
    // The read loop returns when its transport fails or the server closes. Joining before the two
    // closes above would wait forever.
    serving.join();
    // A request's worker may drop the last hold on the catalogue later than
    // this; its tables are closed here, while the test still runs.
    EXPECT_TRUE(cat->Close().has_value());
  }

  // "ok: <reply>", "error: <refusal>" or "status <n>".
  std::string callRaw(const std::function<std::string(uint64_t)>& fn) {
    // The callback receives the request id and returns the whole frame, which lets a test send a
    // payload that call() would not produce.
    auto r = client->callCtx(base::Context::Background(), fn);
    if (!r) return "call failed: " + r.error().message();
    reader body = r->body();
    // Both a reply and a refusal carry a single string as their body. A bad request is shown by
    // its number alone, as "status -4".
    if (r->status == kStatusOK) return "ok: " + body.str();
    if (r->status == kStatusError) return "error: " + body.str();
    return "status " + std::to_string(r->status);
  }
  // Writes the fields in the order in which serveAdmin reads them: table, action, count,
  // arguments. A change to one side needs the same change to the other.
  std::string call(std::string_view table, std::string_view action, const ArgList& args = {}) {
    return callRaw([&](uint64_t id) {
      std::string f = req(id, op::Admin);
      putStr(f, table);
      putStr(f, action);
      putU32(f, static_cast<uint32_t>(args.size()));
      for (const auto& a : args) putStr(f, a);
      return f;
    });
  }
};

// A connection of the level: administrator or daemon.
ServeOptions level(bool daemon) {
  // Sets exactly one of the two flags, so a test shows what that level can do alone.
  ServeOptions o;
  (daemon ? o.Privileged : o.Administrator) = true;
  return o;
}
ServeOptions administrator() { return level(false); }
ServeOptions daemon() { return level(true); }

// The expected text includes the "ok: " or "error: " prefix that callRaw adds.
struct Step {
  std::string action;
  ArgList args;
  std::string want;
};

void runSteps(adminServer& s, std::string_view table, const std::vector<Step>& steps) {
  for (const auto& st : steps) {
    // Collected for the failure message, because the same action occurs several times in a list
    // with different arguments.
    std::string args;
    for (const auto& a : st.args) args += " " + a;
    // A mismatch does not stop the list. Later steps may then fail as well, since they build on
    // the state left by earlier ones, so the first failure is the one to read.
    EXPECT_EQ(s.call(table, st.action, st.args), st.want) << table << " " << st.action << args;
  }
}

// Covers the replies of a mutable table: the refusals for missing arguments, the changed and
// unchanged forms of the index actions, and the fallbacks to defaults.
TEST(AdminActions, MutableTable) {
  adminServer s(administrator());
  // A single record is enough for the counts expected below, such as one rewritten ad and a schema
  // of two fields. Another record or attribute would change several of them.
  ASSERT_TRUE(s.jobs->Put("k1", *parser::ParseRovel("[ Owner = \"alice\"; Cpus = 4 ]")).has_value());
  // Pairs of equal steps show that the second one changes nothing. For time travel, 99999999999
  // seconds is a valid integer but exceeds the 9223372036 whole seconds that a nanosecond duration
  // holds, so it is refused. Truncate comes last because the steps before it need the record.
  runSteps(s, "jobs",
           {
               {"index.add.categorical", {}, "error: index.add.categorical needs at least one attribute"},
               {"index.add.value", {}, "error: index.add.value needs at least one attribute"},
               {"index.drop", {}, "error: index.drop needs at least one attribute"},
               {"index.add.text", {}, "error: index.add.text needs at least one attribute, or * for every string attribute"},
               {"index.drop.text", {}, "error: index.drop.text needs the indexed attributes, or *"},
               {"hot.add", {}, "error: hot.add needs at least one attribute"},
               {"index.add.categorical", {"Owner"}, "ok: categorical index on Owner (changed; reindexed existing ads)"},
               {"index.add.categorical", {"Owner"}, "ok: categorical index on Owner (no change)"},
               {"index.add.value", {"Cpus", "Memory"}, "ok: value index on Cpus, Memory (changed; reindexed existing ads)"},
               {"index.drop", {"Memory"}, "ok: dropped index on Memory (changed)"},
               {"index.drop", {"Memory"}, "ok: dropped index on Memory (no change)"},
               {"index.add.text", {"Notes"}, "ok: text index on Notes (changed; reindexed existing ads)"},
               {"index.add.text", {"Notes"}, "ok: text index on Notes (no change)"},
               {"index.drop.text", {"Notes"}, "ok: dropped text index on Notes (changed)"},
               {"index.drop.text", {"Notes"}, "ok: dropped text index on Notes (no change)"},
               {"index.reindex", {}, "ok: reindexed"},
               {"hot.add", {"Owner", "Cpus"}, "ok: hot attributes: Owner, Cpus"},
               {"hot.refresh", {"10"}, "error: hot.refresh needs <sampleMax> <topN>"},
               {"hot.refresh", {"10", "x"}, "error: hot.refresh arguments must be integers"},
               // Owner and Cpus from the one record, then Requirements and Rank.
               {"hot.refresh", {"10", "5"}, "ok: refreshed hot set: 4 attribute(s)"},
               {"analyze", {}, "ok: analyzed: hot set = 2 attribute(s)"},
               {"analyze", {"0"}, "ok: analyzed: hot set = 2 attribute(s)"},
               {"analyze", {"many"}, "ok: analyzed: hot set = 2 attribute(s)"},
               {"compact", {}, "ok: compacted 0 shard(s)"},
               {"rewrite", {}, "ok: rewrote 1 ad(s) with the current hot set and compacted"},
               {"codec.retrain", {}, "ok: retrained ZSTD dictionary (164 bytes) and recompressed existing ads"},
               {"codec.retrain", {"-3"}, "ok: retrained ZSTD dictionary (164 bytes) and recompressed existing ads"},
               {"schema.fit", {}, "ok: columnar accelerator not enabled: no schema to measure"},
               {"schema.rebuild", {"1"}, "error: schema.rebuild takes no arguments or <sampleMax> <topN>"},
               // The one record is the sample: the rebuild installs its schema.
               {"schema.rebuild", {},
                "ok: schema rebuilt: 2 field(s), 1 hot, 0/0 sealed segments covered, 0 still row-native, 0 still on "
                "an earlier schema (maintenance converges them)"},
               {"schema.require", {}, R"(ok: {"require":[]})"},
               // The store keeps names folded.
               {"schema.require.add", {"Owner"},
                "ok: required schema attributes: owner (the next maintenance pass adopts the re-derived schema and "
                "converges the sealed segments onto it a budget at a time; schema.rebuild adopts it now)"},
               {"schema.require.add", {"OWNER"}, "ok: required schema attributes unchanged: owner"},
               {"schema.require", {}, R"(ok: {"require":["owner"]})"},
               {"schema.require.drop", {"Owner"},
                "ok: required schema attributes:  (the next maintenance pass adopts the re-derived schema and "
                "converges the sealed segments onto it a budget at a time; schema.rebuild adopts it now)"},
               {"schema.groups", {},
                "ok: sampled 1 ad(s); base schema 2 field(s) covering 100.0% of attribute occurrences\n"
                "no candidate groups: every attribute outside the base schema is either\n"
                "unique to one ad or shares no presence pattern with another\n"},
               {"schema.groups.agree", {}, "ok: no sealed segments to compare against"},
               {"timetravel.enable", {}, "error: timetravel.enable needs <maxDistanceSeconds> [checkpointSeconds]"},
               {"timetravel.enable", {"0"}, "error: timetravel.enable: bad maxDistanceSeconds \"0\""},
               {"timetravel.enable", {"1h"}, "error: timetravel.enable: bad maxDistanceSeconds \"1h\""},
               {"timetravel.enable", {"9223372036854775807"},
                "error: timetravel.enable: bad maxDistanceSeconds \"9223372036854775807\""},
               {"timetravel.enable", {"60", "-1"}, "error: timetravel.enable: bad checkpointSeconds \"-1\""},
               {"timetravel.enable", {"60", "99999999999"},
                "error: timetravel.enable: bad checkpointSeconds \"99999999999\""},
               {"timetravel.enable", {"3600"}, "ok: time travel enabled: window 1h0m0s, checkpoint 1m0s"},
               {"timetravel.enable", {"86400", "30"}, "ok: time travel enabled: window 24h0m0s, checkpoint 30s"},
               {"timetravel.disable", {}, "ok: time travel disabled"},
               {"retention.set", {"0", "0"},
                "error: retention.set applies to archive tables only; this table keeps every live record"},
               {"rotate", {}, "error: rotate applies to archive tables only; this table keeps every live record"},
               {"no.such", {}, "error: unknown admin action \"no.such\""},
               {"truncate", {}, "ok: database truncated"},
           });
  EXPECT_EQ(s.jobs->Len(), 0);
  // Time travel was enabled twice and then disabled; the last step decides.
  EXPECT_FALSE(s.jobs->TimeTravel().Enabled);
  // Truncation removes the records and keeps the index definitions. Memory is missing because a
  // step dropped it, while Owner and Cpus remain.
  auto [cat, val] = s.jobs->IndexedAttrs();
  EXPECT_EQ(cat, std::vector<std::string>{"Owner"});
  EXPECT_EQ(val, std::vector<std::string>{"Cpus"});
}

// A value index keeps numbers: made on an attribute that holds strings, the
// reply names the kind that serves their equality.
TEST(AdminActions, ValueIndexOnStringsNamesTheCategoricalKind) {
  // Owner is a string in both records, so 2 strings against 0 numbers bring the note. Cpus is a
  // number in both and gets the plain reply.
  adminServer s(administrator());
  ASSERT_TRUE(s.jobs->Put("k1", *parser::ParseRovel("[ Owner = \"alice\"; Cpus = 4 ]")).has_value());
  ASSERT_TRUE(s.jobs->Put("k2", *parser::ParseRovel("[ Owner = \"bob\"; Cpus = 2 ]")).has_value());
  runSteps(s, "jobs",
           {
               {"index.add.value", {"Owner"},
                "ok: value index on Owner (changed; reindexed existing ads); Owner hold(s) strings, which a value "
                "index (numbers only) does not serve: for their equality create a categorical index (CREATE "
                "CATEGORICAL INDEX ON <table> (Owner))"},
               {"index.add.value", {"Cpus"}, "ok: value index on Cpus (changed; reindexed existing ads)"},
           });
}

// Runs at the daemon level. The archive has its own wording for several actions and refuses
// compact, time travel and backup.key, which belong to mutable tables.
TEST(AdminActions, ArchiveTable) {
  adminServer s(daemon());
  ASSERT_TRUE(s.history->AppendOld("Owner = \"alice\"\nCpus = 4").has_value());
  // Kept for its identity alone: it is compared with the codec in use after the retraining, never
  // followed.
  const collections::Codec* before = s.history->store().codec();
  // The retention steps replace the policy each time, so the last accepted one is what the checks
  // at the end find. "1.5GiB" is 1.5 * 1073741824 = 1610612736 bytes. An age of 0 is accepted but
  // leaves the summary empty. The final retraining fails because truncate, just before it, has
  // removed the records it would sample.
  runSteps(s, "history",
           {
               {"index.add.categorical", {}, "error: index.add.categorical needs at least one attribute"},
               {"index.drop.text", {}, "error: index.drop.text needs the indexed attributes, or *"},
               {"hot.add", {}, "error: hot.add needs at least one attribute"},
               {"index.add.categorical", {"Owner"}, "ok: categorical index on Owner (changed)"},
               {"index.add.categorical", {"Owner"}, "ok: categorical index on Owner (no change)"},
               {"index.add.value", {"Cpus"}, "ok: value index on Cpus (changed)"},
               {"index.drop", {"Cpus"}, "ok: dropped index on Cpus (changed)"},
               {"index.drop", {"Cpus"}, "ok: dropped index on Cpus (no change)"},
               {"index.add.text", {"Notes"}, "ok: text index on Notes (changed)"},
               {"index.drop.text", {"Notes"}, "ok: dropped text index on Notes (changed)"},
               {"index.drop.text", {"Notes"}, "ok: dropped text index on Notes (no change)"},
               {"index.reindex", {},
                "ok: reindexed; 0 segment(s) beyond the backfill horizon rebuilt to cover every indexed attribute"},
               {"hot.add", {"Owner"}, "ok: hot attributes (new records; older ones as segments merge): Owner"},
               {"hot.refresh", {"1", "2", "3"}, "error: hot.refresh needs <sampleMax> <topN>"},
               {"hot.refresh", {"1", "2"},
                "ok: refreshed hot set: 4 attribute(s), applied to records appended from now on; sealed segments keep "
                "theirs until a merge folds them together"},
               {"analyze", {"5"},
                "ok: analyzed: hot set = 4 attribute(s), applied to new records (older ones as segments merge) "
                "(reindexed selectivity statistics)"},
               {"rewrite", {}, "ok: rewrote 1 record(s) with the current hot set"},
               {"codec.retrain", {"100"}, "ok: retrained ZSTD dictionary (164 bytes) and recompressed the archive"},
               {"schema.fit", {}, "ok: columnar accelerator not enabled: no schema to measure"},
               {"schema.require.add", {"Owner"},
                "ok: required schema attributes: owner (the next maintenance pass adopts the re-derived schema and "
                "converges the sealed segments onto it a budget at a time; schema.rebuild adopts it now)"},
               {"schema.groups", {"1", "2", "x"}, "error: schema.groups takes at most <sampleMax> <k>"},
               {"schema.groups", {}, "ok: no ads sampled; nothing to derive"},
               {"retention.set", {"1"}, "error: retention.set needs <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]"},
               {"retention.set", {"-1", "0"}, "error: maxSegments must be a non-negative integer, got \"-1\""},
               {"retention.set", {"0", "100B"}, "error: maxBytes: invalid size \"100B\""},
               {"retention.set", {"0", "0", "A"}, "error: maxAgeAttr given without maxAgeSeconds"},
               {"retention.set", {"0", "0", "A", "-1"}, "error: maxAgeSeconds must be a non-negative number, got \"-1\""},
               {"retention.set", {"0", "0", "A", "NaN"}, "error: maxAgeSeconds must be a non-negative number, got \"NaN\""},
               {"retention.set", {"0", "0", "A", "inf"}, "error: maxAgeSeconds must be a non-negative number, got \"inf\""},
               {"retention.set", {"0", "0", "A", "1e10"},
                "error: maxAgeSeconds must be a non-negative number, got \"1e10\""},
               {"retention.set", {"0", "0"}, "ok: retention: unbounded (keep everything)"},
               {"retention.set", {"10", "1.5GiB"}, "ok: retention: maxSegments=10, maxBytes=1610612736"},
               {"retention.set", {"0", "0", "A", "2592000"}, "ok: retention: maxAge=2.592e+06s on A"},
               {"retention.set", {"0", "0", "A", "0"}, "ok: retention: "},
               {"retention.set", {"3", "10kib", "EnteredTime", "90.5", "ignored"},
                "ok: retention: maxSegments=3, maxBytes=10240, maxAge=90.5s on EnteredTime"},
               {"rotate", {}, "ok: rotated: dropped 0 segment(s)"},
               {"compact", {}, "error: compact applies to mutable tables only; an archive merges its segments in maintenance"},
               {"timetravel.enable", {"3600"}, "error: unknown archive admin action \"timetravel.enable\""},
               {"timetravel.disable", {}, "error: unknown archive admin action \"timetravel.disable\""},
               {"backup.key", {}, "error: unknown archive admin action \"backup.key\""},
               {"truncate", {}, "ok: archive truncated"},
               {"codec.retrain", {}, "error: retrain: no samples"},
           });
  // The retrained dictionary compresses what is appended from then on.
  EXPECT_NE(s.history->store().codec(), before);
  // The count is zero while the required schema attribute and the retention policy are still
  // there: truncation empties the archive and keeps its configuration.
  EXPECT_EQ(s.history->Count(), 0);
  EXPECT_EQ(s.history->SchemaRequireAttrs(), std::vector<std::string>{"owner"});
  // From "3 10kib EnteredTime 90.5 ignored": 10 * 1024 = 10240 bytes and 90.5 s = 90500 ms. The
  // fifth argument had no effect.
  const auto r = s.history->Retention();
  EXPECT_EQ(r.MaxSegments, 3);
  EXPECT_EQ(r.MaxBytes, 10240);
  EXPECT_EQ(r.MaxAgeAttr, "EnteredTime");
  EXPECT_EQ(r.MaxAge, std::chrono::milliseconds(90500));
}

TEST(AdminActions, LevelsAndResolution) {
  {
    // Neither level is set. Even the unknown action is refused for the missing level, which shows
    // that authorization comes before the action name is looked up.
    adminServer s(ServeOptions{});
    EXPECT_EQ(s.call("jobs", "compact"), "error: admin action \"compact\" requires ADMINISTRATOR or DAEMON authorization");
    EXPECT_EQ(s.call("history", "rotate"), "error: admin action \"rotate\" requires ADMINISTRATOR or DAEMON authorization");
    EXPECT_EQ(s.call("jobs", "no.such"), "error: admin action \"no.such\" requires ADMINISTRATOR or DAEMON authorization");
  }
  // An administrator may run ordinary actions, but the two that deal with encryption need the
  // daemon level. The archive gives the same refusal for backup.key, an action it does not have,
  // since the level is checked first.
  adminServer s(administrator());
  for (const char* table : {"jobs", "history"}) {
    EXPECT_EQ(s.call(table, "encrypt.set", {"A"}), "error: admin action \"encrypt.set\" requires DAEMON authorization");
    EXPECT_EQ(s.call(table, "backup.key"), "error: admin action \"backup.key\" requires DAEMON authorization");
  }
  // Sent with a sufficient level, so the request gets past authorization and fails at the table
  // lookup.
  EXPECT_EQ(s.call("nothing", "compact"), "error: no such table: nothing");
  // 1024 is kMaxAdminArgs, the largest count accepted. index.reindex ignores its arguments, so the
  // count is the one thing tested; one more turns the answer into a bad request.
  EXPECT_EQ(s.call("jobs", "index.reindex", ArgList(1024, "x")), "ok: reindexed");
  EXPECT_EQ(s.call("jobs", "index.reindex", ArgList(1025, "x")), "status -4");
  // Short payloads: no argument count, and fewer arguments than counted.
  EXPECT_EQ(s.callRaw([](uint64_t id) {
              // Ends after the action, so reading the count fails.
              std::string f = req(id, op::Admin);
              putStr(f, "jobs");
              putStr(f, "index.reindex");
              return f;
            }),
            "status -4");
  EXPECT_EQ(s.callRaw([](uint64_t id) {
              std::string f = req(id, op::Admin);
              putStr(f, "jobs");
              putStr(f, "index.add.value");
              // Announces two arguments and sends one. The argument loop fails on the second.
              putU32(f, 2);
              putStr(f, "A");
              return f;
            }),
            "status -4");
  // The truncated request named attribute "A" in full, yet no value index exists: nothing is
  // applied from a request that cannot be read to its end.
  EXPECT_EQ(s.jobs->IndexedAttrs().second, std::vector<std::string>{});
}

TEST(AdminActions, BackupKeyNeedsEncryptionAtRest) {
  // The daemon level is needed to get past authorization; the refusals below then come from the
  // table having no keys.
  adminServer s(daemon());
  EXPECT_EQ(s.call("jobs", "backup.key"), "error: encryption at rest is not enabled");
  EXPECT_EQ(s.call("jobs", "backup.key", {"ignored"}), "error: encryption at rest is not enabled");
  // The table's answer comes back unchanged: this one takes the list without keys.
  EXPECT_EQ(s.call("jobs", "encrypt.set", {"Secret"}), "ok: encrypted attributes: secret");
  // An indexed attribute cannot be sealed: the table's refusal is the reply.
  EXPECT_EQ(s.call("jobs", "index.add.value", {"Cpus"}), "ok: value index on Cpus (changed; reindexed existing ads)");
  // Cpus was indexed by the step before. The text has no prefix of its own because encryptSet
  // returns the table's error as it is.
  EXPECT_EQ(s.call("jobs", "encrypt.set", {"Cpus"}),
            "error: collections: attribute \"Cpus\" cannot be both encrypted and indexed");
}

TEST(AdminActions, BackupKeyOfAnEncryptedTableIsInNoLogLine) {
  // The sink runs on whichever thread logs, including the server's workers, so the mutex guards
  // the collected lines.
  std::vector<std::string> lines;
  std::mutex mu;
  // Lowered to debug so that the more detailed lines are collected too.
  base::SetLogLevel(base::LogLevel::kDebug);
  base::LogSink prev = base::SetLogSink([&](const base::LogRecord& r) {
    std::lock_guard l(mu);
    lines.push_back(base::FormatLogRecord(r));
  });
  std::string hex;
  {
    // The inner scope ends the server before the old sink returns, so lines logged during shutdown
    // are collected and checked as well.
    adminServer s(daemon(), pool("pool-a"));
    ASSERT_TRUE(s.jobs->EncryptedAtRest());
    auto key = s.jobs->BackupKey();
    ASSERT_TRUE(key.has_value());
    hex = base::HexLower(*key);
    // Two hex digits for each byte: the reply carries the whole key.
    EXPECT_EQ(hex.size(), 2 * key->size());
    EXPECT_EQ(s.call("jobs", "backup.key"), "ok: " + hex);
    EXPECT_EQ(s.call("jobs", "encrypt.set", {"Secret", "Token"}), "ok: encrypted attributes: secret, token");
    // No arguments is a valid request here and clears the two names set just before.
    EXPECT_EQ(s.call("jobs", "encrypt.set"), "ok: encrypted attributes: ");
    EXPECT_EQ(s.call("history", "encrypt.set", {"Secret"}), "ok: encrypted attributes: secret");
  }
  base::SetLogSink(prev);
  base::SetLogLevel(base::LogLevel::kInfo);
  // A request's worker may outlast the server's close, so the lines are still read under the lock.
  std::lock_guard l(mu);
  // Looks for the key in the form the reply uses, lowercase hex. A failure prints the offending
  // line.
  for (const auto& line : lines) EXPECT_EQ(line.find(hex), std::string::npos) << line;
}

// Checks accepted sizes by value and refused ones by their full message.
TEST(AdminActions, ByteSizes) {
  // A negative want can mark a refusal because parseByteSize never returns a negative count.
  struct Case {
    std::string text;
    int64_t want;  // -1: refused
    std::string err;
  };
  // The limits are exact: 8388608TiB is 2^23 * 2^40 = 2^63, one past the largest count, and
  // 9223372036854775807 becomes 2^63 when read as a double. Messages quote the text left after the
  // unit is cut off, so "abcMB" is reported as "abc", while "MB" alone is kept whole.
  const Case cases[] = {
      {"0", 0, ""},
      {"10kib", 10240, ""},
      {"1.5 MB", 1500000, ""},
      {"2TiB", 2199023255552, ""},
      {" 3GB ", 3000000000, ""},
      {"1.5GiB", 1610612736, ""},
      {"1e3", 1000, ""},
      {"+7KB", 7000, ""},
      {"0.9", 0, ""},
      {"9223372036854775807", -1, "invalid size \"9223372036854775807\""},
      {"8388608TiB", -1, "invalid size \"8388608\""},
      {"100B", -1, "invalid size \"100B\""},
      {"5K", -1, "invalid size \"5K\""},
      {"MB", -1, "invalid size \"MB\""},
      {"abcMB", -1, "invalid size \"abc\""},
      {"-1KB", -1, "invalid size \"-1\""},
      {"NaN", -1, "invalid size \"NaN\""},
      {"infGB", -1, "invalid size \"inf\""},
      {"1e400", -1, "invalid size \"1e400\""},
      {"", -1, "invalid size \"\""},
  };
  for (const auto& c : cases) {
    auto got = parseByteSize(c.text);
    if (c.want >= 0) {
      // ASSERT rather than EXPECT, because the next line reads the value and would have none after
      // a refusal.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

TEST(AdminActions, RetentionSummaries) {
  // Each field is at its default, the one state described as unbounded.
  collections::Retention r;
  EXPECT_EQ(retentionSummary(r), "unbounded (keep everything)");
  r.TargetBytes = 5;  // set, but not a part the summary lists
  // The policy is no longer unbounded, yet none of the listed parts applies, so the summary is
  // empty.
  EXPECT_EQ(retentionSummary(r), "");
  r.MaxSegments = 4;
  r.MaxAgeAttr = "T";
  // 25 microseconds are 25,000 ns, and 25,000 / 1e9 = 2.5e-05 seconds. Parts that are unset, here
  // the byte limit, are left out.
  r.MaxAge = std::chrono::microseconds(25);
  EXPECT_EQ(retentionSummary(r), "maxSegments=4, maxAge=2.5e-05s on T");
  r.MaxAge = std::chrono::seconds(100000);
  // 100000 seconds print in plain digits, whereas the 2592000 of the archive test prints as
  // 2.592e+06.
  EXPECT_EQ(retentionSummary(r), "maxSegments=4, maxAge=100000s on T");
}

}  // namespace
}  // namespace rovel::dbrpc
