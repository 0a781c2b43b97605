// The shell's diagnostic and administration commands against the real
// velmardb: the server in a temporary directory on a free loopback port, the
// shell run with piped input (its results and error lines on standard
// output). The tables are set up through the shell and, for what SQL cannot
// make (an archive table, an exporter), through a protocol client. Every
// refusal is followed by a command that still answers, and the tables it
// named are read back unchanged. Every process is stopped on every way out.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/diag_client.h"
#include "rovel/dbrpc/frame.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using shell_e2e::Lines;
using shell_e2e::Ran;
using velmardb_home::Process;
using Screen = std::vector<std::string>;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

std::string joined(const Screen& s) {
  std::string out;
  for (const auto& l : s) out += l + "\n";
  return out;
}

bool hasPart(const Screen& s, const std::string& part) {
  return std::any_of(s.begin(), s.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The lines after the first one equal to marker (all of them when none is).
Screen after(const Screen& s, const std::string& marker) {
  auto it = std::find(s.begin(), s.end(), marker);
  return it == s.end() ? s : Screen(it + 1, s.end());
}

// A line that ends a piped run, so that a refusal can be seen to leave the
// session going.
constexpr const char* kStill = ".use";
constexpr const char* kStillLine = "current table: ads";

class AdminE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::mkdir((tmp_.path() + "/server").c_str(), 0755), 0);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path() + "/server");
    configure(true);
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    velmardb_home::Terminate(server_, 60s);
  }

  // The policy: alice (the protocol client, which the server may leave
  // unauthenticated) and this Unix user (the shell,
  // proved through the file system) may do everything, the shell only read
  // when !shellAdmin. With owned, the table "owned" belongs to an identity
  // that is neither of them (a table that only its owner may create).
  void configure(bool shellAdmin, bool owned = false) {
    const std::string alice = "alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1";
    const std::string local = me() + "@example.org/127.0.0.1";
    const std::string all = alice + ", " + local;
    const std::string writers = shellAdmin ? all : alice;
    std::string extra = "ALLOW_READ = " + all + "\n" + "ALLOW_WRITE = " + writers + "\n" +
                        "ALLOW_ADMINISTRATOR = " + writers + "\n" + "ALLOW_DAEMON = " + writers + "\n";
    if (owned) extra += "VELMARDB_TABLE_OWNED_OWNER = carol@example.org\n";
    if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
    home_->configure(extra);
  }

  void startServer() {
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void restartServer() {
    (void)client_->Close();
    client_.reset();
    ASSERT_EQ(velmardb_home::Terminate(server_), 0) << home_->log();
    ASSERT_NO_FATAL_FAILURE(startServer());
  }

  // The shell over input to its end; its standard output as lines.
  Screen shell(const std::string& input) {
    const std::vector<std::string> env = velmardb_home::ChildEnv(
        {"VELMAR_CONFIG=" + home_->configPath(), "HOME=" + tmp_.path()});
    const Ran r = shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", addr_}, env, input, tmp_.path());
    EXPECT_EQ(r.code, 0) << "input:\n" << input << "out:\n" << r.out << "err:\n" << r.err;
    return Lines(r.out);
  }

  // jobs (three rows), scratch (two rows), owned (empty), the archive
  // history (one record) and the view owners over jobs.
  void setUpTables() {
    const Screen out = shell(
        "CREATE TABLE jobs\n"
        "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('j1', 'alice', 2)\n"
        "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('j2', 'bob', 4)\n"
        "INSERT INTO jobs (Key, Owner, Cpus) VALUES ('j3', 'alice', 8)\n"
        "CREATE TABLE scratch\n"
        "INSERT INTO scratch (Key, Owner) VALUES ('s1', 'dave')\n"
        "INSERT INTO scratch (Key, Owner) VALUES ('s2', 'erin')\n");
    ASSERT_FALSE(hasPart(out, "error: ")) << joined(out);
    auto owned = dbrpc::CreateTable(client_, kCtx, "owned");
    ASSERT_TRUE(owned.has_value()) << owned.error().message();
    auto created = client_->callCtx(kCtx, [](uint64_t id) {
      std::string f = dbrpc::req(id, dbrpc::op::ArchiveCreate);
      dbrpc::putStr(f, "history");
      dbrpc::putStr(f, "");
      return f;
    });
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_EQ(created->status, dbrpc::kStatusOK);
  }

  dbrpc::Diagnostics diag(const std::string& table) {
    auto d = dbrpc::DiagnosticsBasicTable(client_, kCtx, table);
    EXPECT_TRUE(d.has_value()) << table << ": " << (d ? "" : d.error().message());
    return d ? *d : dbrpc::Diagnostics{};
  }
  int64_t rows(const std::string& table) { return diag(table).Stats.Ads; }

  // The lines .tables prints with current marked.
  Screen tablesListing(const std::string& current) {
    auto names = dbrpc::Tables(client_, kCtx);
    EXPECT_TRUE(names.has_value());
    Screen out;
    for (const auto& n : names.value_or(std::vector<std::string>{})) out.push_back((n == current ? "* " : "  ") + n);
    return out;
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  Process server_;
  std::string addr_;
  std::shared_ptr<dbrpc::Client> client_;
};

// Commands whose whole output is fixed by the state set up.
TEST_F(AdminE2E, ListingsAndTheCurrentTable) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setUpTables());
  const Screen listing = tablesListing("ads");
  ASSERT_FALSE(listing.empty());
  for (const char* t : {"  jobs", "  scratch", "  owned", "  history"})
    EXPECT_NE(std::find(listing.begin(), listing.end(), t), listing.end()) << t << "\n" << joined(listing);

  struct Case {
    std::string input;
    Screen want;
  };
  const std::vector<Case> cases = {
      {".tables", listing},
      {".use", {"current table: ads"}},
      {".USE Jobs\n.use", {"using table: Jobs", "current table: Jobs"}},
      {".use jobs\n.tables", [&] {
         Screen s = {"using table: jobs"};
         for (const auto& l : tablesListing("jobs")) s.push_back(l);
         return s;
       }()},
      {".views", {"no materialized views"}},
      {".exporters", {"no exporters"}},
      {".retention jobs", {"jobs is not an archive; retention applies to append-only history tables"}},
      {".retention history",
       {"retention (history): unbounded (keep everything; set with .retention <table> ...)",
        "  set: .retention history <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]   (0 = no bound)"}},
      {".indexes jobs",
       {"categorical (string eq/membership): (none)", "value       (numeric + range):      (none)",
        "text        (words, MATCH AGAINST): (none)"}},
      {".truncate", {"usage: .truncate <table>   (empties the table; DAEMON-authorized, destructive)"}},
      {".explain", {"usage: .explain <Rovel constraint>", "       .explain MATCH KEY '<key>' IN <requests> TO <resources>"}},
      {".slow nosuch",
       {"\"nosuch\" is not a known table or a positive count", "usage: .slow [table] [n]   |   .slow reset [table]"}},
      {".slow jobs 0",
       {"\"0\" is not a known table or a positive count", "usage: .slow [table] [n]   |   .slow reset [table]"}},
      {".schema rebuild 2000", {"usage: .schema rebuild [table] [sampleMax topN]"}},
      {".schema require add",
       {"usage: .schema require add <attr>...  (applies to the current table; `.use <table>` to switch)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Screen got = shell(c.input + "\n");
    EXPECT_EQ(got, c.want) << joined(got);
  }

  // An exporter, then listed (views cannot be created on this server's
  // catalog, so .views stays at its empty line).
  auto made = dbrpc::CreateExporter(client_, kCtx, "jobsout", "dropbox", R"({"table":"jobs"})");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(shell(".exporters\n"), Screen{"  jobsout                  dropbox"});
  const Screen one = shell(".exporter jobsout\n.exporter nosuch\n");
  ASSERT_GE(one.size(), 5u) << joined(one);
  EXPECT_EQ(one[0], "name:   jobsout");
  EXPECT_EQ(one[1], "kind:   dropbox");
  EXPECT_TRUE(one[2].starts_with("config: {")) << joined(one);
  EXPECT_EQ(one[one.size() - 2], "state:  none (not yet checkpointed)") << joined(one);
  EXPECT_EQ(one.back(), "no exporter named \"nosuch\"");

  // The archive's index report: its own layout, ending in the manage lines.
  EXPECT_EQ(shell(".indexes history\n"),
            (Screen{"append-only history archive", "categorical (string eq/membership): (none)",
                    "value       (numeric + range):      (none)", "text        (words, MATCH AGAINST): (none)",
                    "zone-mapped (whole-segment prune):  (none)",
                    "manage: .addindex <table> value|categorical <attr>...  |  .dropindex <table> <attr>...  |  "
                    ".reindex <table>",
                    "  an index change rebuilds each segment's index sidecar in place; segment data is not rewritten"}));
}

TEST_F(AdminE2E, StatsExplainSlowAndSchemaDisplays) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setUpTables());

  const Screen stats = shell(".stats jobs\n");
  ASSERT_GE(stats.size(), 10u) << joined(stats);
  EXPECT_EQ(stats[0], "kind:       mutable table");
  EXPECT_EQ(stats[1], "ads:        3");
  EXPECT_TRUE(stats[2].starts_with("segments:   ")) << stats[2];
  EXPECT_TRUE(stats[3].starts_with("arena:      ") && stats[3].ends_with(" (reserved)")) << stats[3];
  EXPECT_TRUE(stats[6].starts_with("dead:       ") && stats[6].ends_with(" (reclaimable by compaction)")) << stats[6];
  EXPECT_TRUE(hasPart(stats, "disk:       ")) << joined(stats);
  EXPECT_TRUE(hasPart(stats, "codec:      ")) << joined(stats);
  EXPECT_TRUE(hasPart(stats, "encrypted:  off")) << joined(stats);
  const Screen timings = after(stats, "operational timings (cumulative):");
  ASSERT_NE(timings.size(), stats.size()) << joined(stats);
  for (const char* row : {"  shard write wait  n=", "  shard write hold  n=", "  segment alloc     n=",
                          "  sync (msync)      n=", "  compact           n=", "  retrain           n=",
                          "  reindex           n=", "  index backfill    n=", "  snapshot lock     n="})
    EXPECT_TRUE(hasPart(timings, row)) << row << "\n" << joined(stats);

  const Screen archive = shell(".stats history\n");
  ASSERT_GE(archive.size(), 7u) << joined(archive);
  EXPECT_EQ(archive[0], "kind:       append-only history archive");
  EXPECT_TRUE(archive[6].ends_with(" (reclaimed on next retrain/rewrite; rotation drops whole segments)"))
      << joined(archive);

  // Two conjuncts on the current table: the first lines in their order, the
  // probes after them.
  const Screen explain = shell(".use jobs\n.explain Owner == \"alice\" && Cpus > 2\n");
  ASSERT_GE(explain.size(), 7u) << joined(explain);
  EXPECT_EQ(explain[0], "using table: jobs");
  EXPECT_EQ(explain[1], "table:        jobs");
  EXPECT_TRUE(explain[2].starts_with("plan:         ")) << explain[2];
  EXPECT_TRUE(explain[3] == "wire-native:  true" || explain[3] == "wire-native:  false") << explain[3];
  EXPECT_TRUE(explain[4].starts_with("index-usable: ") && explain[4].ends_with(" probe(s)")) << explain[4];
  EXPECT_TRUE(explain[5].starts_with("parallelism:  ") && explain[5].ends_with(" shard(s)")) << explain[5];
  EXPECT_EQ(explain[6], "ads:          3");
  // One probe line per probe the index-usable line counts (the server may
  // report none yet).
  const std::string usable = explain[4].substr(explain[4].find(" of ") + 4);
  const size_t nProbes = std::stoul(usable.substr(0, usable.find(' ')));
  const Screen probes = after(explain, "probes:");
  if (nProbes == 0) {
    EXPECT_EQ(probes.size(), explain.size()) << "no probes: line\n" << joined(explain);
  } else {
    EXPECT_EQ(probes.size(), nProbes) << joined(explain);
    EXPECT_TRUE(hasPart(probes, "  Owner")) << joined(explain);
    EXPECT_TRUE(hasPart(probes, "  Cpus")) << joined(explain);
  }
  // A constraint that does not parse: the server's error (its text may run
  // over several lines), and the session goes on.
  const Screen badExplain = shell(".use jobs\n.explain Owner ==\n.use\n");
  ASSERT_GE(badExplain.size(), 3u) << joined(badExplain);
  EXPECT_TRUE(badExplain[1].starts_with("error: ")) << badExplain[1];
  EXPECT_EQ(badExplain.back(), "current table: jobs");

  // The reads above were recorded; the report ends with its reproduce line.
  (void)shell("SELECT Key FROM jobs WHERE Cpus > 2\n");
  const Screen slow = shell(".slow\n");
  ASSERT_GE(slow.size(), 2u) << joined(slow);
  EXPECT_TRUE(slow[0].starts_with("query shapes (all tables): ")) << slow[0];
  EXPECT_TRUE(slow[0].ends_with(" shape(s) tracked")) << slow[0];
  EXPECT_EQ(slow.back(), "reproduce a shape with the constraint from its exemplar: .explain <constraint>")
      << joined(slow);
  const Screen shape = after(slow, "  ordered by TOTAL time -- a cheap query run constantly outranks one slow outlier");
  ASSERT_NE(shape.size(), slow.size()) << joined(slow);
  ASSERT_GE(shape.size(), 5u) << joined(slow);
  EXPECT_EQ(shape[0], "") << joined(slow);
  EXPECT_TRUE(shape[1].starts_with("#1  ")) << joined(slow);
  EXPECT_TRUE(hasPart(shape, "    where: ")) << joined(slow);
  EXPECT_TRUE(hasPart(shape, "    segments: ")) << joined(slow);
  const Screen reset = shell(".slow reset jobs\n.slow jobs\n");
  ASSERT_FALSE(reset.empty());
  EXPECT_TRUE(reset[0].starts_with("query shapes (jobs): ")) << joined(reset);
  EXPECT_NE(std::find(reset.begin(), reset.end(), "window cleared; aggregation restarts from now"), reset.end())
      << joined(reset);

  // The schema display: off with its three lines, or on with its header.
  const Screen schema = shell(".schema jobs\n");
  ASSERT_FALSE(schema.empty());
  if (schema[0].starts_with("columnar accelerator: off")) {
    EXPECT_EQ(schema, (Screen{"columnar accelerator: off — no derived schema",
                              "  a mutable table builds one during maintenance (or .analyze); an archive",
                              "  only when the server is configured to (ArchiveSchemaScanHotTopN)"}));
  } else {
    EXPECT_TRUE(schema[0].starts_with("columnar accelerator: on — ")) << joined(schema);
    EXPECT_EQ(schema.back(), "  run `.schema fit` to see whether the schema still matches the data") << joined(schema);
  }
  const Screen groups = shell(".schema groups jobs\n");
  ASSERT_FALSE(groups.empty());
  if (groups[0].starts_with("columnar accelerator: off")) {
    EXPECT_EQ(groups, Screen{"columnar accelerator: off — no group schemas"});
  } else {
    EXPECT_EQ(groups.back(),
              "run `.schema groups sample` for a fresh candidate derivation from the current data (needs ADMINISTRATOR "
              "or DAEMON)")
        << joined(groups);
  }
  // The fit is a report when the server sends one, its text otherwise; never
  // an error for a table that exists.
  const Screen fit = shell(".schema fit jobs 100\n.use\n");
  ASSERT_GE(fit.size(), 2u) << joined(fit);
  EXPECT_FALSE(fit[0].starts_with("error: ")) << joined(fit);
  EXPECT_EQ(fit.back(), kStillLine);
  const Screen require = shell(".schema require jobs\n");
  ASSERT_FALSE(require.empty());
  EXPECT_TRUE(require[0] == "no required schema attributes: every field is admitted on presence alone" ||
              require[0].starts_with("required schema attributes ("))
      << joined(require);
}

// Index changes, maintenance, retention and truncation; an added index is
// still there after the server restarts.
TEST_F(AdminE2E, AdministrationChangesTablesAndIndexesSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setUpTables());

  EXPECT_EQ(shell(".addindex jobs value Cpus\n"), Screen{"value index on Cpus (changed; reindexed existing ads)"});
  EXPECT_EQ(shell(".use jobs\n.addindex cat Owner, Name\n"),
            (Screen{"using table: jobs", "categorical index on Owner, Name (changed; reindexed existing ads)"}));
  EXPECT_EQ(shell(".dropindex jobs Name\n"), Screen{"dropped index on Name (changed)"});
  const Screen indexes = shell(".indexes jobs\n");
  ASSERT_GE(indexes.size(), 3u) << joined(indexes);
  EXPECT_EQ(indexes[0], "categorical (string eq/membership): Owner");
  EXPECT_EQ(indexes[1], "value       (numeric + range):      Cpus");
  EXPECT_EQ(indexes[2], "text        (words, MATCH AGAINST): (none)");
  EXPECT_EQ(diag("jobs").ValueIndexes, (std::vector<std::string>{"Cpus"}));

  // .analyze all: one line per table, each reply after its bracketed name.
  auto names = dbrpc::Tables(client_, kCtx);
  ASSERT_TRUE(names.has_value());
  const Screen analyzed = shell(".analyze all\n");
  ASSERT_EQ(analyzed.size(), names->size()) << joined(analyzed);
  for (size_t i = 0; i < names->size(); i++) {
    EXPECT_TRUE(analyzed[i].starts_with("[" + (*names)[i] + "] analyzed: hot set = ")) << analyzed[i];
  }
  // ALL names every table; -ALL is no flag but an argument for the current
  // table.
  const Screen all = shell(".compact ALL\n");
  ASSERT_EQ(all.size(), names->size()) << joined(all);
  for (size_t i = 0; i < names->size(); i++) EXPECT_TRUE(all[i].starts_with("[" + (*names)[i] + "] ")) << all[i];
  const Screen notAll = shell(".compact -ALL\n");
  ASSERT_EQ(notAll.size(), 1u) << joined(notAll);
  EXPECT_FALSE(notAll[0].starts_with("[")) << notAll[0];
  const Screen compacted = shell(".compact jobs\n");
  ASSERT_EQ(compacted.size(), 1u) << joined(compacted);
  EXPECT_TRUE(compacted[0].starts_with("compacted ") && compacted[0].ends_with(" shard(s)")) << compacted[0];
  EXPECT_EQ(rows("jobs"), 3);

  // Retention of the archive: set, then summarised.
  const Screen set = shell(".retention history 10 1MiB\n");
  ASSERT_EQ(set.size(), 1u) << joined(set);
  EXPECT_TRUE(set[0].starts_with("retention: ")) << set[0];
  EXPECT_EQ(shell(".retention history\n"),
            (Screen{"retention (history): max 10 segments, max 1.0 MiB",
                    "  set: .retention history <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]   (0 = no bound)"}));

  // A rewrite of the archive reseals its records and counts them; they are
  // all there after it and after the restart.
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(dbrpc::ArchiveAppend(client_, kCtx, "history",
                                     "Owner = \"alice\"\nCpus = " + std::to_string(i) + "\nPad = \"" +
                                         std::string(200, 'p') + "\"")
                    .has_value());
  const int64_t archived = rows("history");
  ASSERT_GE(archived, 40);
  EXPECT_EQ(shell(".rewrite history\n"),
            Screen{"rewrote " + std::to_string(archived) + " record(s) with the current hot set"});
  EXPECT_EQ(rows("history"), archived);

  EXPECT_EQ(shell(".truncate scratch extra words\n"), Screen{"database truncated"});
  EXPECT_EQ(rows("scratch"), 0);
  EXPECT_EQ(rows("jobs"), 3);

  ASSERT_NO_FATAL_FAILURE(restartServer());
  const Screen back = shell(".indexes jobs\n");
  ASSERT_GE(back.size(), 2u) << joined(back);
  EXPECT_EQ(back[0], "categorical (string eq/membership): Owner");
  EXPECT_EQ(back[1], "value       (numeric + range):      Cpus");
  EXPECT_EQ(rows("jobs"), 3);
  EXPECT_EQ(rows("history"), archived);
}

// Every refusal prints its lines, sends nothing that changes a table, and
// the session answers the next line.
TEST_F(AdminE2E, RefusalsLeaveTheSessionRunningAndTablesUnchanged) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(setUpTables());
  ASSERT_EQ(shell(".addindex jobs value Cpus\n").size(), 1u);
  configure(true, true);
  ASSERT_NO_FATAL_FAILURE(restartServer());

  struct Case {
    std::string input;
    Screen want;  // exact lines; empty: check only the prefix
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {".truncate nosuch", {"no such table: nosuch"}, ""},
      {".addindex jobs Cpus",
       {"usage: .addindex [table] value|categorical|text <attr>[, <attr>...]  (text * = every string attribute)"}, ""},
      {".addindex jobs numeric Cpus", {"unknown index kind \"numeric\" (want value, categorical or text)"}, ""},
      {".dropindex jobs", {"usage: .dropindex [table] [text] <attr>[, <attr>...]"}, ""},
      {".retention history 10", {}, "error: "},
      {".retention history x 1MiB", {}, "error: "},
      {".stats nosuch", {}, "error: "},
      {".indexes nosuch", {}, "error: "},
      {".slow jobs -3",
       {"\"-3\" is not a known table or a positive count", "usage: .slow [table] [n]   |   .slow reset [table]"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Screen got = shell(c.input + "\n" + kStill + "\n");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kStillLine) << joined(got);
    const Screen body(got.begin(), got.end() - 1);
    if (!c.want.empty()) {
      EXPECT_EQ(body, c.want) << joined(got);
    } else {
      ASSERT_FALSE(body.empty());
      EXPECT_TRUE(body[0].starts_with(c.prefix)) << joined(got);
    }
  }
  // An admin action on a table that does not exist names it.
  const Screen none = shell(".use nosuch\n.compact\n");
  ASSERT_EQ(none.size(), 2u) << joined(none);
  EXPECT_TRUE(none[1].starts_with("error: ")) << none[1];
  EXPECT_NE(none[1].find("no such table: nosuch"), std::string::npos) << none[1];

  // The owned table: truncation goes through its owner inside the server,
  // which refuses it for an identity owner; an INSERT prints the error, its
  // hint and the owner line.
  const Screen truncated = shell(".truncate owned\n.use\n");
  ASSERT_EQ(truncated.size(), 2u) << joined(truncated);
  EXPECT_TRUE(truncated[0].starts_with("error: ")) << truncated[0];
  EXPECT_NE(truncated[0].find("only a client authenticated as one of them may truncate it"), std::string::npos)
      << truncated[0];
  EXPECT_EQ(truncated[1], kStillLine);
  const Screen insert = shell("INSERT INTO owned (Key) VALUES ('o1')\n.use\n");
  ASSERT_EQ(insert.size(), 4u) << joined(insert);
  EXPECT_TRUE(insert[0].starts_with("error: ")) << insert[0];
  EXPECT_TRUE(insert[1].starts_with("  hint: the table is maintained by a writer inside the daemon")) << insert[1];
  EXPECT_TRUE(insert[2].starts_with("  owner: ")) << insert[2];
  EXPECT_EQ(insert[3], kStillLine);
  EXPECT_EQ(rows("owned"), 0);

  const dbrpc::Diagnostics d = diag("jobs");
  EXPECT_EQ(d.Stats.Ads, 3);
  EXPECT_EQ(d.ValueIndexes, (std::vector<std::string>{"Cpus"}));
  EXPECT_TRUE(d.CategoricalIndexes.empty());
  EXPECT_FALSE(diag("history").Retention.has_value() && diag("history").Retention->MaxSegments != 0);

  // A shell the server authorizes READ only: an admin action is refused with
  // the error and its hint, and the table keeps its rows and index.
  configure(false, true);
  ASSERT_NO_FATAL_FAILURE(restartServer());
  for (const char* in : {".compact jobs", ".addindex jobs cat Owner", ".truncate jobs"}) {
    SCOPED_TRACE(in);
    const Screen got = shell(std::string(in) + "\n.use\n");
    ASSERT_EQ(got.size(), 3u) << joined(got);
    EXPECT_TRUE(got[0].starts_with("error: ")) << got[0];
    EXPECT_NE(got[0].find("read-only connection"), std::string::npos) << got[0];
    EXPECT_TRUE(got[1].starts_with("  hint: the daemon authorized this connection READ-only, so writes are refused."))
        << got[1];
    EXPECT_EQ(got[2], kStillLine);
  }
  const dbrpc::Diagnostics after = diag("jobs");
  EXPECT_EQ(after.Stats.Ads, 3);
  EXPECT_EQ(after.ValueIndexes, (std::vector<std::string>{"Cpus"}));
  EXPECT_TRUE(after.CategoricalIndexes.empty());
}

}  // namespace
