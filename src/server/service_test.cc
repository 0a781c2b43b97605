/*
 * Checks the service from the outside in: how a connection's grants and credential limits become a
 * level, how that level becomes serving options, what opening and closing do in which order, and
 * how real sessions behave on loopback. Most tests build a Grants, turn it into a configuration
 * with quietConfig and open a service from it; the Grants must outlive that service, which calls
 * back into it. Tests that need data to survive a reopen, or a log to read, work in a temporary
 * directory. Log files are read only after the service has closed.
 */
#include "server/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <initializer_list>
#include <set>
#include <thread>

#include "base/read_file.h"
#include "base/temp_dir.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/transport.h"
#include "rovel/dbrpc/client/tx.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/logging/logger.h"
#include "server/served_test_support.h"

namespace server {
namespace {

using namespace std::chrono_literals;
const base::ContextPtr kCtx = base::Context::Background();

// An authorization function granting a fixed set of level names to everyone,
// recording every question.
struct Grants {
  // Read at each question, so a test can change what is granted while the service runs; later
  // questions see the new set.
  std::set<std::string> levels;
  std::mutex mu;  // guards asked
  std::vector<std::string> asked;  // "level peer user"

  // The returned function holds this, so the Grants must neither move nor die while a service can
  // still ask. The question is recorded whether or not the level is granted.
  Authorizer fn() {
    return [this](const std::string& level, const std::string& peer, const std::string& user) {
      std::lock_guard lock(mu);
      asked.push_back(level + " " + peer + " " + user);
      return levels.count(level) > 0;
    };
  }
};

// Every part stands somewhere in the file.
void expectLogHas(const std::string& path, std::initializer_list<std::string_view> parts) {
  // A file that cannot be read becomes a text holding none of the parts, so the expectations fail
  // and show why.
  std::string log = base::ReadFile(path).value_or("<unreadable>");
  for (auto part : parts) EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
}

// A debug-level log in a file of dir.
std::shared_ptr<velmarkit::logging::Logger> fileLog(const std::string& path) {
  velmarkit::logging::Config c;
  c.OutputPath = path;
  c.DefaultLevel = 3;
  c.SkipGlobalInstall = true;
  auto log = velmarkit::logging::Logger::New(&c);
  EXPECT_TRUE(log.has_value());
  return log ? *log : nullptr;
}

// Leaves Dir unset; tests that reopen the same data set it themselves. Maintenance is off so that
// no background work runs beside the checks.
ServiceConfig quietConfig(Grants& g) {
  ServiceConfig c;
  c.Authorize = g.fn();
  c.DisableMaintenance = true;
  return c;
}

// Records a failure and returns null rather than ending the test, so callers assert on the pointer
// before using it.
std::unique_ptr<Service> open(ServiceConfig c) {
  auto s = Service::New(std::move(c));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Carries no stream, which is enough to ask for a level; a test that runs a session must add one.
tolvan::server::Conn connFor(std::shared_ptr<tolvan::security::SecurityNegotiation> neg, std::string remote) {
  tolvan::server::Conn c;
  c.Negotiation = std::move(neg);
  c.RemoteAddr = std::move(remote);
  return c;
}

// No limits (nullopt) and an empty list differ: the first leaves the granted level alone, the
// second holds it down to READ.
std::shared_ptr<tolvan::security::SecurityNegotiation> negotiated(
    std::string user, std::optional<std::vector<std::string>> limits = std::nullopt) {
  auto n = std::make_shared<tolvan::security::SecurityNegotiation>();
  n->Authentication = true;
  n->User = std::move(user);
  n->SessionID = "sess-1";
  n->AuthorizationLimits = std::move(limits);
  return n;
}

// The allowed level is the highest one granted; the effective level is the highest that is both
// granted and within the credential's limits. WRITE and DAEMON granted under a limit of WRITE
// gives allowed DAEMON and effective WRITE. READ is the floor, reached even with no grants.
TEST(ServiceLevels, ByGrantsAndLimits) {
  struct Case {
    std::set<std::string> granted;
    std::optional<std::vector<std::string>> limits;
    int allowed, effective;
  };
  const Case cases[] = {
      {{}, std::nullopt, kLevelRead, kLevelRead},
      {{"READ"}, std::nullopt, kLevelRead, kLevelRead},
      {{"WRITE"}, std::nullopt, kLevelWrite, kLevelWrite},
      {{"WRITE", "ADMINISTRATOR"}, std::nullopt, kLevelAdministrator, kLevelAdministrator},
      {{"WRITE", "DAEMON"}, std::nullopt, kLevelDaemon, kLevelDaemon},
      {{"WRITE"}, std::vector<std::string>{"READ"}, kLevelWrite, kLevelRead},
      {{"WRITE", "DAEMON"}, std::vector<std::string>{"WRITE"}, kLevelDaemon, kLevelWrite},
      {{"ADMINISTRATOR"}, std::vector<std::string>{"ADMINISTRATOR", "WRITE"}, kLevelAdministrator,
       kLevelAdministrator},
      // An empty list of limits permits nothing beyond READ.
      {{"WRITE"}, std::vector<std::string>{}, kLevelWrite, kLevelRead},
  };
  for (const auto& c : cases) {
    Grants g;
    g.levels = c.granted;
    auto s = open(quietConfig(g));
    ASSERT_TRUE(s);
    auto conn = connFor(negotiated("alice@example.org", c.limits), "127.0.0.1:4000");
    auto lv = s->effectiveLevel(conn);
    EXPECT_EQ(lv.allowed, c.allowed) << c.granted.size();
    EXPECT_EQ(lv.effective, c.effective) << c.granted.size();
    ASSERT_TRUE(s->Close().has_value());
  }
}

// Levels are asked from the highest down until one is granted. READ is what remains when all are
// refused, so it is never a question.
TEST(ServiceLevels, AskedInOrderAndNeverRead) {
  Grants g;
  auto s = open(quietConfig(g));
  ASSERT_TRUE(s);
  // Drops whatever was asked before this point, so the exact comparison below sees this call
  // alone.
  g.asked.clear();
  EXPECT_EQ(s->levelWithin([](const std::string&) { return true; }, "10.0.0.1:9", "bob@example.org"), kLevelRead);
  EXPECT_EQ(g.asked, (std::vector<std::string>{"DAEMON 10.0.0.1:9 bob@example.org",
                                               "ADMINISTRATOR 10.0.0.1:9 bob@example.org",
                                               "WRITE 10.0.0.1:9 bob@example.org"}));
  g.asked.clear();
  g.levels = {"DAEMON"};
  // DAEMON is the only level granted, but the bound refuses it; ADMINISTRATOR and WRITE are asked
  // and denied, which leaves READ.
  EXPECT_EQ(s->levelWithin([](const std::string& l) { return l != "DAEMON"; }, "p", "u"), kLevelRead);
  EXPECT_EQ(g.asked.size(), 2u);  // a level the bound refuses is not asked
}

// A missing negotiation and one that authenticated nobody are treated alike: the authorizer is
// still asked, under the unmapped user's name. A grant made to everyone therefore reaches such
// peers too.
TEST(ServiceLevels, WithoutNegotiationTheUserIsUnmapped) {
  Grants g;
  g.levels = {"WRITE"};
  auto s = open(quietConfig(g));
  ASSERT_TRUE(s);
  for (auto neg : {std::shared_ptr<tolvan::security::SecurityNegotiation>(),
                   std::make_shared<tolvan::security::SecurityNegotiation>()}) {
    g.asked.clear();
    auto conn = connFor(neg, "192.0.2.7:555");
    auto lv = s->effectiveLevel(conn);
    EXPECT_EQ(lv.effective, kLevelWrite);
    ASSERT_FALSE(g.asked.empty());
    // WRITE is the last question because it is the one granted; nothing is asked after a yes.
    EXPECT_EQ(g.asked.back(), "WRITE 192.0.2.7:555 unauthenticated@unmapped");
  }
}

TEST(ServiceOptions, ByLevelAndForceReadOnly) {
  struct Want {
    bool readOnly, includePrivate, privileged, administrator;
  };
  struct Case {
    int level;
    bool force;
    Want want;
  };
  // A level outside the known ones, such as 7 or -1, gets the options of READ. Forcing read-only
  // changes ReadOnly and nothing else: DAEMON keeps its private and privileged view, and
  // ADMINISTRATOR its mark.
  const Case cases[] = {
      {kLevelRead, false, {true, false, false, false}},
      {kLevelWrite, false, {false, false, false, false}},
      {kLevelAdministrator, false, {false, false, false, true}},
      {kLevelDaemon, false, {false, true, true, false}},
      {7, false, {true, false, false, false}},
      {-1, false, {true, false, false, false}},
      {kLevelRead, true, {true, false, false, false}},
      {kLevelWrite, true, {true, false, false, false}},
      {kLevelAdministrator, true, {true, false, false, true}},
      {kLevelDaemon, true, {true, true, true, false}},
  };
  Grants g;
  for (bool force : {false, true}) {
    auto cfg = quietConfig(g);
    cfg.ForceReadOnly = force;
    auto s = open(cfg);
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
      // The force setting belongs to the service, so each of the two services runs only its own
      // half of the table.
      if (c.force != force) continue;
      auto o = s->ServeOptionsFor(c.level, Peer{});
      SCOPED_TRACE(testing::Message() << "level " << c.level << " force " << force);
      EXPECT_EQ(o.ReadOnly, c.want.readOnly);
      EXPECT_EQ(o.IncludePrivate, c.want.includePrivate);
      EXPECT_EQ(o.Privileged, c.want.privileged);
      EXPECT_EQ(o.Administrator, c.want.administrator);
      ASSERT_TRUE(o.TableWritable);
    }
    ASSERT_TRUE(s->Close().has_value());
  }
}

// Once an owner claims a table, only sessions granted to that owner may write it, whatever their
// level. Names match without regard to case, and unclaimed tables stay open to everyone.
TEST(ServiceOptions, WriteGateIsTheRegistrys) {
  Grants g;
  auto s = open(quietConfig(g));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->owners().Claim("mirror", {"jobs"}).has_value());
  Peer stranger{"", std::string(kUnmappedUser), "127.0.0.1:1", false};
  Peer granted{"sess-9", "svc@example.org", "127.0.0.1:2", true};
  // The grant is tied to the session ID, which is what tells the two peers apart; the stranger has
  // none.
  s->owners().GrantSession("sess-9", "mirror");
  for (int level : {kLevelRead, kLevelWrite, kLevelDaemon}) {
    auto o = s->ServeOptionsFor(level, stranger);
    EXPECT_FALSE(o.TableWritable("jobs"));
    EXPECT_FALSE(o.TableWritable("JOBS"));
    EXPECT_TRUE(o.TableWritable("ads"));
    // True even at READ: the gate speaks only of ownership, while the level's own refusal travels
    // separately in ReadOnly.
    EXPECT_TRUE(s->ServeOptionsFor(level, granted).TableWritable("jobs"));
  }
  // The gate reads the registry as it is when asked.
  auto o = s->ServeOptionsFor(kLevelWrite, stranger);
  // Empties the owner's claim after o was made. The answer changes without new options, so a
  // running session follows changes of ownership.
  s->owners().Set("mirror", {});
  EXPECT_TRUE(o.TableWritable("jobs"));
  ASSERT_TRUE(s->Close().has_value());
}

TEST(ServiceOptions, MaintenanceResolution) {
  struct Case {
    std::int64_t minDemand, backfill;
    bool mergeOff;
    std::int64_t wantDemand, wantBackfill;
  };
  // For the index demand, 0 means the default of 100, a negative value becomes 0, and a positive
  // one is taken as it is. The backfill size and the merge switch pass through unchanged.
  const Case cases[] = {
      {0, 0, false, 100, 0},
      {-5, 0, false, 0, 0},
      {7, 0, false, 7, 0},
      {0, 4096, true, 100, 4096},
  };
  for (const auto& c : cases) {
    ServiceConfig cfg;
    cfg.ArchiveIndexMinDemand = c.minDemand;
    cfg.ArchiveIndexBackfillBytes = c.backfill;
    cfg.ArchiveMergeDisabled = c.mergeOff;
    auto o = resolveMaintainOptions(cfg);
    EXPECT_EQ(o.ArchiveIndexMinDemand, c.wantDemand) << c.minDemand;
    EXPECT_EQ(o.ArchiveIndexBackfillBytes, c.wantBackfill);
    EXPECT_EQ(o.ArchiveMergeDisabled, c.mergeOff);
    EXPECT_EQ(o.HotTopN, 32);
    EXPECT_TRUE(o.Retrain);
    EXPECT_EQ(o.MinIndexDemand, 10);
    EXPECT_DOUBLE_EQ(o.IndexBudgetHighFrac, 0.1);
    EXPECT_EQ(o.SchemaScanHotTopN, 32);
    EXPECT_EQ(o.ArchiveSchemaScanHotTopN, 32);
  }
  // Given options are taken whole, then the overrides apply.
  auto given = std::make_shared<rovel::db::MaintainOptions>();
  // Retrain is left as the struct has it and comes out false, though the service's own defaults
  // turn it on: given options are not filled in from those defaults.
  given->HotTopN = 3;
  ServiceConfig cfg;
  cfg.Maintain = given;
  cfg.ArchiveIndexMinDemand = -1;
  auto o = resolveMaintainOptions(cfg);
  EXPECT_EQ(o.HotTopN, 3);
  EXPECT_FALSE(o.Retrain);
  EXPECT_EQ(o.ArchiveIndexMinDemand, 0);
}

TEST(ServiceOpen, MaintenanceOptionsStoredOnlyWhenStarted) {
  Grants g;
  auto cfg = quietConfig(g);
  cfg.DisableMaintenance = false;
  cfg.ArchiveIndexMinDemand = -5;
  auto s = open(cfg);
  ASSERT_TRUE(s);
  // The service reports the resolved value, 0, not the -5 it was configured with.
  EXPECT_EQ(s->maintainOptions().ArchiveIndexMinDemand, 0);
  EXPECT_EQ(s->maintainOptions().HotTopN, 32);
  ASSERT_TRUE(s->Close().has_value());
}

// The blocks share one directory and build on each other, so their order matters: a failed open
// leaves "db" behind, the next reopens it, and a later one plants the archive table that the
// following open trips over. Each failure must name the step it came from.
TEST(ServiceOpen, Failures) {
  {
    ServiceConfig cfg;
    auto s = Service::New(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "server: an Authorize function is required");
  }
  base::TempDir dir;
  Grants g;
  {
    auto cfg = quietConfig(g);
    cfg.Dir = dir.Join("db");
    // Refused only after the catalog has opened, as the single reported phase shows, so the
    // failing path has an open catalog to close again.
    cfg.SnapshotWriteVersion = 3;
    std::vector<std::string> phases;
    cfg.OnOpenPhase = [&](std::string_view p, std::chrono::nanoseconds) { phases.emplace_back(p); };
    auto s = Service::New(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("server: ")) << s.error().message();
    EXPECT_EQ(phases, std::vector<std::string>{"catalog-open"});
  }
  {
    // Closed again: the directory opens anew, with the default table the
    // failed open had not yet made.
    auto cfg = quietConfig(g);
    cfg.Dir = dir.Join("db");
    auto s = open(cfg);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->catalog().Table("ads").second);
    ASSERT_TRUE(s->Close().has_value());
  }
  {
    // The archive table is made through the catalog directly while no service holds the directory;
    // the next block then asks for an in-memory table of the same name.
    rovel::db::CatalogConfig cc;
    cc.Dir = dir.Join("db");
    auto cat = rovel::db::Catalog::OpenCatalogConfig(cc);
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    ASSERT_TRUE((*cat)->CreateArchiveTable("history", rovel::db::ArchiveConfig{}).has_value());
    ASSERT_TRUE((*cat)->Close().has_value());
  }
  {
    auto cfg = quietConfig(g);
    cfg.Dir = dir.Join("db");
    // "scratch" raises no objection, so the error must name "history", the entry that actually
    // failed.
    cfg.MemoryTables = {"scratch", "history"};
    auto s = Service::New(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("server: ensuring in-memory table \"history\": "))
        << s.error().message();
  }
  {
    auto cfg = quietConfig(g);
    cfg.Dir = dir.Join("db");
    cfg.DefaultTable = "bad name!";
    auto s = Service::New(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("server: ensuring default table: ")) << s.error().message();
  }
  {
    auto cfg = quietConfig(g);
    // The path names a regular file, so no catalog directory can be opened there.
    cfg.Dir = dir.Join("file");
    std::ofstream(dir.Join("file")) << "x";
    auto s = Service::New(cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("server: opening catalog: ")) << s.error().message();
  }
}

// The first run leaves a persistent "jobs" behind. The second asks for "jobs" in memory and must
// leave it as it is, while "scratch", which does not exist yet, is created in memory.
TEST(ServiceOpen, TablesEnsured) {
  base::TempDir dir;
  Grants g;
  {
    auto cfg = quietConfig(g);
    cfg.Dir = dir.Join("db");
    cfg.DefaultTable = "jobs";
    auto s = open(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->defaultTable(), "jobs");
    ASSERT_TRUE(s->Close().has_value());
  }
  auto cfg = quietConfig(g);
  cfg.Dir = dir.Join("db");
  cfg.MemoryTables = {"jobs", "scratch"};
  auto s = open(cfg);
  ASSERT_TRUE(s);
  // The default table belongs to the run's configuration, not the directory: without a setting it
  // is "ads" again, although the last run used "jobs".
  EXPECT_EQ(s->defaultTable(), "ads");
  auto [jobs, jobsFound] = s->catalog().Table("jobs");
  auto [scratch, scratchFound] = s->catalog().Table("scratch");
  ASSERT_TRUE(jobsFound && scratchFound);
  EXPECT_FALSE(jobs->InMemory());  // already persistent: unchanged
  EXPECT_TRUE(scratch->InMemory());
  EXPECT_TRUE(s->catalog().Table("ads").second);
  ASSERT_TRUE(s->Close().has_value());
}

TEST(ServiceOpen, PhasesInOrder) {
  // Disabling maintenance does not drop its phase from the report, so a listener sees the same
  // five names either way.
  for (bool disable : {false, true}) {
    Grants g;
    ServiceConfig cfg;
    cfg.Authorize = g.fn();
    cfg.DisableMaintenance = disable;
    std::vector<std::string> phases;
    cfg.OnOpenPhase = [&](std::string_view p, std::chrono::nanoseconds d) {
      EXPECT_GE(d.count(), 0);
      phases.emplace_back(p);
    };
    auto s = open(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ(phases, (std::vector<std::string>{"catalog-open", "ensure-tables", "rpc-server", "maintenance-start",
                                                "txn-reaper"}));
    ASSERT_TRUE(s->Close().has_value());
  }
}

// Closing twice must succeed. The RPC server is gone after the first close, yet the second still
// reports each phase.
TEST(ServiceClose, PhasesInOrderAndDrainOnce) {
  Grants g;
  auto cfg = quietConfig(g);
  std::vector<std::string> events;
  cfg.OnClosePhaseStart = [&](std::string_view p) { events.push_back("start " + std::string(p)); };
  cfg.OnClosePhase = [&](std::string_view p, std::chrono::nanoseconds d) {
    EXPECT_GE(d.count(), 0);
    events.push_back("end " + std::string(p));
  };
  auto s = open(cfg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->rpcServer());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(events, (std::vector<std::string>{"start stop-reaper", "end stop-reaper", "start drain-rpc",
                                              "end drain-rpc", "start close-catalog", "end close-catalog"}));
  EXPECT_FALSE(s->rpcServer());
  events.clear();
  ASSERT_TRUE(s->Close().has_value());
  // Three phases, each with a start and an end.
  EXPECT_EQ(events.size(), 6u);
}

TEST(ServiceOpen, SnapshotWriteVersionKept) {
  Grants g;
  auto cfg = quietConfig(g);
  cfg.SnapshotWriteVersion = 1;
  auto s = open(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SnapshotWriteVersion(), 1);
  ASSERT_TRUE(s->Close().has_value());
}

TEST(ServiceSession, TraceHookForNamedUsers) {
  struct Case {
    bool hook;
    std::vector<std::string> peers;
    std::string user;
    bool traced;
  };
  const Case cases[] = {
      {false, {"alice@example.org"}, "alice@example.org", false},
      {true, {}, "alice@example.org", false},
      {true, {"alice@example.org"}, "", false},
      {true, {"bob@example.org", "alice@EXAMPLE.org"}, "alice@example.org", true},
      {true, {"alice@example.org"}, "Alice@example.org", false},
      {true, {"alice@example.org"}, std::string(kUnmappedUser), false},
  };
  for (const auto& c : cases) {
    Grants g;
    auto cfg = quietConfig(g);
    if (c.hook) {
      // Does no tracing; the test only asks whether the service hands a hook out for the user.
      cfg.TraceRequest = [](const base::ContextPtr&, const rovel::dbrpc::TracedRequest&) {
        return rovel::dbrpc::TraceFinish();
      };
    }
    cfg.TracePeers = c.peers;
    auto s = open(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ(static_cast<bool>(s->traceHookFor(c.user)), c.traced) << c.user << " " << c.peers.size();
    ASSERT_TRUE(s->Close().has_value());
  }
}

// The service served on loopback; the command server grants what g grants.
class Served : public loopback::servedService {
 public:
  // The command server gets its own function from the same Grants as the service's configuration,
  // so one change to g.levels reaches both.
  Served(ServiceConfig cfg, Grants& g) : servedService(std::move(cfg), g.fn()) {}
};

// Runs a writer and then a read-only user against the same store, and finally checks the log that
// both sessions left.
TEST(ServiceSession, ReadAndWriteOverLoopback) {
  base::TempDir dir;
  Grants g;
  g.levels = {"WRITE"};
  auto cfg = quietConfig(g);
  cfg.Dir = dir.Join("db");
  // Needed for the query lines, with table and constraint, that the log check at the end looks
  // for.
  cfg.LogQueries = true;
  cfg.Logger = fileLog(dir.Join("log"));
  Served sv(cfg, g);
  ASSERT_TRUE(sv.service);
  auto c = sv.dial("alice");
  ASSERT_TRUE(c);
  {
    auto tx = rovel::dbrpc::Begin(c, kCtx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto put = tx->NewRovel(kCtx, "job.1", "Owner = \"alice\"\nCpus = 4");
    ASSERT_TRUE(put.has_value()) << put.error().message();
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
  }
  auto rows = rovel::dbrpc::Query(c, kCtx, "Cpus > 2");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].find("alice"), std::string::npos) << (*rows)[0];
  (void)c->Close();
  c.reset();

  // A READ-only user is refused the write by the protocol server and the
  // session goes on.
  g.levels = {};
  auto r = sv.dial("bob");
  ASSERT_TRUE(r);
  {
    auto tx = rovel::dbrpc::Begin(r, kCtx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto put = tx->NewRovel(kCtx, "job.2", "Owner = \"bob\"");
    // The refusal may surface at the write or only at the commit, and either will do. After a
    // refused write no commit is sent.
    auto done = put ? tx->Commit(kCtx) : put;
    EXPECT_FALSE(done.has_value());
  }
  // Asked on the session that was just refused, which must still answer. The constraint matches
  // every record, so a count of 1 also shows that bob's write left nothing behind.
  auto again = rovel::dbrpc::Query(r, kCtx, "true");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
  (void)r->Close();
  r.reset();

  // Both are stopped before the log is read, so that the line for the closed sessions is in it.
  sv.stop();
  ASSERT_TRUE(sv.service->Close().has_value());
  expectLogHas(dir.Join("log"), {"msg=\"velmardb session opened\"",
                                 "user=alice@example.org level=WRITE read_only=false",
                                 "user=bob@example.org level=READ read_only=true", "msg=\"velmardb query\"",
                                 "table=ads constraint=\"Cpus > 2\"", "user=alice@example.org remote=127.0.0.1:",
                                 "velmardb session closed"});
}

// Calls handleSession directly over a socket pair, since the authorization limits have to be put
// into the negotiation by hand. The grant says WRITE and the credential READ, and the log must
// show both along with the limits.
TEST(ServiceSession, BoundedLevelIsLogged) {
  base::TempDir dir;
  Grants g;
  g.levels = {"WRITE"};
  auto cfg = quietConfig(g);
  cfg.Logger = fileLog(dir.Join("log"));
  auto s = open(cfg);
  ASSERT_TRUE(s);
  auto p = tolvan::stream::SocketPair();
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<tolvan::stream::NetConn> a = std::move(p->first), b = std::move(p->second);
  auto conn = connFor(negotiated("carol@example.org", std::vector<std::string>{"READ"}), "127.0.0.1:7");
  conn.Stream = std::make_shared<tolvan::stream::Stream>(a);
  conn.Stream->FinalizeDigests();
  // The session runs on its own thread while this one closes the far end, which is what lets it
  // finish; no request is sent. Its result is dropped because only the log is checked.
  auto st = std::thread([&] { (void)s->handleSession(kCtx, conn); });
  (void)b->Close();
  st.join();
  ASSERT_TRUE(s->Close().has_value());
  expectLogHas(dir.Join("log"),
               {"msg=\"velmardb session level bounded by the credential's authorization limits\" ",
                "allow_level=WRITE level=READ", "limits=[READ]", "read_only=true"});
}

// Closes the service while three clients hold open watches and query without pause. The close must
// still succeed and every reader must come to an end; how the interrupted queries finish is not
// checked.
TEST(ServiceClose, SessionsAndRequestsInFlight) {
  base::TempDir dir;
  Grants g;
  g.levels = {"WRITE"};
  auto cfg = quietConfig(g);
  cfg.Dir = dir.Join("db");
  Served sv(cfg, g);
  ASSERT_TRUE(sv.service);
  // Set before the first session, so the later close gives requests in flight 50 ms of grace and
  // the test stays short.
  sv.service->rpcServer()->CloseGrace = 50ms;
  {
    auto c = sv.dial("alice");
    ASSERT_TRUE(c);
    auto tx = rovel::dbrpc::Begin(c, kCtx);
    ASSERT_TRUE(tx.has_value());
    // Enough records that each of the readers' queries has something to send.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(tx->NewRovel(kCtx, "k" + std::to_string(i), "N = " + std::to_string(i)).has_value());
    }
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
    (void)c->Close();
  }
  std::vector<std::shared_ptr<rovel::dbrpc::Client>> clients;
  std::vector<rovel::dbrpc::WatchHandle> watches;
  for (int i = 0; i < 3; ++i) {
    auto c = sv.dial("alice");
    ASSERT_TRUE(c);
    auto w = rovel::dbrpc::Watch(c, kCtx, "");
    ASSERT_TRUE(w.has_value()) << w.error().message();
    // Keeps the handle, so the watch is still open when the service closes.
    watches.push_back(std::move(*w));
    clients.push_back(c);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& c : clients) {
    // The client is captured by value, so the thread holds a share of its own. The loop ends at
    // the flag or at the first query that fails, which is what the closing service brings about.
    readers.emplace_back([&stop, c] {
      while (!stop.load()) {
        if (!rovel::dbrpc::Query(c, kCtx, "N >= 0")) break;
      }
    });
  }
  // Lets the readers get going, so that the close meets busy sessions rather than idle ones.
  std::this_thread::sleep_for(50ms);
  // Here the service closes before the server is stopped, the reverse of the loopback test above,
  // because the connections must still be up when the drain begins.
  ASSERT_TRUE(sv.service->Close().has_value());
  stop = true;
  for (auto& t : readers) t.join();
  // The watches are stopped after the service has gone, then their clients are closed, and the
  // server that carried them stops last.
  for (auto& w : watches) w.Stop();
  for (auto& c : clients) (void)c->Close();
  sv.stop();
}

}  // namespace
}  // namespace server
