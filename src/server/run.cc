#include "server/run.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/bulk_turns.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/memory_budget.h"
#include "base/thread_sched.h"
#include "flightsvc/sessions.h"
#include "flightsvc/startup.h"
#include "rovel/changefeed/server.h"
#include "rovel/collections/persist/open_pool.h"
#include "rovel/collections/query/scan_bodies.h"
#include "rovel/collections/vm/simd_compare.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/reads/match_tables.h"
#include "server/address_file.h"
#include "server/advertise.h"
#include "server/backup_command.h"
#include "server/benchmark_client.h"
#include "server/close_timer.h"
#include "server/dirlock.h"
#include "server/federate/manager.h"
#include "server/federate/metrics.h"
#include "server/ha/ha_runtime.h"
#include "server/schedule_control.h"
#include "schedule/scheduler.h"
#include "schedule/trust.h"
#include "server/supervise/exporters.h"
#include "server/control_record.h"
#include "server/identity_owners.h"
#include "server/jobqdsync/manager.h"
#include "server/metrics/backup_schedule.h"
#include "server/metrics/handler.h"
#include "server/mirror_out_manager.h"
#include "server/observability.h"
#include "server/supervise/importer.h"
#include "server/reconfig_retry.h"
#include "server/settings.h"
#include "server/startup_timer.h"
#include "server/status_command.h"
#include "server/sync_command.h"
#include "server/tolvansync/manager.h"
#include "server/tracing/start.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "userfunc/manager.h"
#include "velmarkit/authz/policy.h"
#include "velmarkit/config/config.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/logging/logger.h"
#include "velmarkit/security_config.h"

namespace server {

using velmarkit::config::Config;

namespace {
// Ten years: longer periods would overflow the task's clock arithmetic.
constexpr std::int64_t kMaxSnapshotInterval = 10LL * 365 * 24 * 3600;
}  // namespace

// ---- Command line ----

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  ProgramFlags& f = out.flags;
  base::FlagSet fs("velmardb");
  fs.String(&f.listen, "listen", ":0", "fallback TCP listen address when not inheriting a shared-port endpoint (port 0: any free port)");
  fs.Bool(&f.version, "version", false, "print version and exit");
  fs.String(&f.localName, "local-name", "", "Velmar subsystem local-name; passed by velmar_master");
  fs.String(&f.sock, "sock", "",
            "Velmar shared-port endpoint name; accepted for compatibility (fd inherited via VELMAR_INHERIT)");

  BenchmarkFlags& b = f.bench;
  fs.Bool(&b.enabled, "benchmark", false,
          "run as a throwaway benchmark server on generated data (anonymous reads; requires -benchmark-dir)");
  fs.String(&b.dir, "benchmark-dir", "", "scratch directory for benchmark mode; must be empty or previously used for this");
  fs.Int64(&b.rows, "benchmark-rows", 100000, "rows to generate per table in benchmark mode");
  fs.String(&b.listen, "benchmark-listen", "127.0.0.1:0", "benchmark dbrpc listen address");
  fs.String(&b.flight, "benchmark-flight", "127.0.0.1:0", "benchmark Flight SQL listen address");
  fs.Bool(&b.selfTest, "benchmark-self-test", false,
          "in benchmark mode, measure the store in process and exit instead of serving");
  fs.Int64(&b.seed, "benchmark-seed", 1, "dataset seed; the same seed gives the same data");
  fs.Int64(&b.clients, "benchmark-clients", 1, "concurrent readers, for -benchmark-self-test and -benchmark-client alike");
  fs.Int64(&b.iterations, "benchmark-iterations", 5, "reads per reader; one iteration does not resolve on a small table");

  BenchmarkClientFlags& c = f.benchClient;
  fs.String(&c.client, "benchmark-client", "",
            "measure the server at this dbrpc address (host:port) and exit; the load runs in this process");
  fs.String(&c.clientFlight, "benchmark-client-flight", "",
            "server's Flight SQL address; adds the Arrow arm, which is left out when unset");
  fs.String(&c.table, "benchmark-table", "history",
            "table to read: a benchmark server's jobs/history/epoch_history, or a live server's");
  fs.String(&c.constraint, "benchmark-constraint", "true", "Rovel constraint for the read");
  fs.String(&c.projection, "benchmark-projection", "ClusterId,Owner,JobStatus,MemoryUsage",
            "comma-separated attributes to project; the whole-ad arm ignores it");
  fs.String(&c.sqlWhere, "benchmark-sql-where", "",
            "SQL filter for the Arrow arm, which the caller asserts matches -benchmark-constraint");
  fs.String(&c.limits, "benchmark-limits", "0", "comma-separated result sizes to sweep; 0 means the whole result");
  fs.String(&c.transports, "benchmark-transports", "", "comma-separated transports to measure; empty means all of them");

  auto st = fs.Parse(args);
  if (!st) {
    if (base::Is(st.error(), base::ErrHelp)) {
      out.out = fs.Usage();
      out.exitStatus = 0;
    } else {
      out.err = "velmardb: " + st.error().message() + "\n" + fs.Usage();
      out.exitStatus = 2;
    }
    return out;
  }
  if (f.version) {
    out.out = versionText(columnarSIMDActive());
    out.exitStatus = 0;
  }
  return out;
}

bool columnarSIMDActive() { return rovel::vm::simdAvailable(); }

std::string_view columnarSIMDText(bool active) { return active ? "active" : "not active"; }

std::string versionText(bool simdActive) {
  return fmt::format("velmardb {}\ncolumnar SIMD engine: {}\n", kReleaseVersion, columnarSIMDText(simdActive));
}

// ---- Security and identity ----

std::string databaseAuthentication(std::string_view configured) {
  if (configured == "OPTIONAL") return "PREFERRED";
  return std::string(configured);
}

Authorizer makeAuthorizer(std::shared_ptr<PolicyCell> cell) {
  return [cell = std::move(cell)](const std::string& level, const std::string& peer, const std::string& user) {
    // The security layer lets only inherited sessions carry these names.
    if (level == "DAEMON" && tolvan::security::IsInheritedOnlyUser(user)) return true;
    auto policy = cell->load();
    return policy != nullptr && policy->Authorize(level, peer, user);
  };
}

Authorizer policyAuthorizer(std::shared_ptr<PolicyCell> cell) {
  return [cell = std::move(cell)](const std::string& level, const std::string& peer, const std::string& user) {
    auto policy = cell->load();
    return policy != nullptr && policy->Authorize(level, peer, user);
  };
}

std::function<std::string(const std::string&, const std::string&)> identityMapper(std::string domain) {
  return [domain = std::move(domain)](const std::string& user, const std::string&) {
    if (user.empty() || user.find('@') != std::string::npos) return user;
    return user + "@" + domain;
  };
}

// ---- Settings ----

void applyResourceBounds(const RunSettings& s) {
  base::MemoryBudget& b = base::MemoryBudget::Server();
  b.SetLimit(s.memoryBudget);
  b.SetQueryShare(s.queryMemory);
  rovel::dbrpc::SetMatchMaxPairs(s.matchMaxPairs);
  rovel::collections::setDecodedBodyCacheBytes(s.decodedCache);
  base::SetRequestSlice(std::chrono::microseconds(s.requestSliceUs));
  base::SetBulkNice(static_cast<int>(s.scanWorkerNice));
  base::BulkTurns::Server().SetCapacity(s.bulkRequests < 0 ? base::BulkTurns::DefaultCapacity() : s.bulkRequests);
}

RunSettings readRunSettings(const Config& cfg) {
  RunSettings s;
  s.logQueries = configBool(cfg, "VELMARDB_LOG_QUERIES");
  for (auto [key, into] : {std::pair<std::string_view, std::int64_t*>{"VELMARDB_MAX_SESSIONS", &s.sessions.Max},
                           {"VELMARDB_MAX_SESSIONS_PER_PEER", &s.sessions.PerPeer},
                           {"VELMARDB_SESSION_REQUESTS", &s.sessions.Requests},
                           {"VELMARDB_SESSION_WATCHES", &s.sessions.Watches}}) {
    if (cfg.Get(key).value_or("").empty()) continue;
    if (const std::int64_t n = configInt(cfg, key); n > 0) {
      *into = n;
    } else {
      s.queryNotices.push_back({std::string(key) + " is not a positive count; the default stays", "", ""});
    }
  }
  if (auto [secs, ok] = configSeconds(cfg, "VELMARDB_SESSION_IDLE_TIMEOUT"); ok && secs > 0) {
    s.sessions.Idle = std::chrono::seconds(secs);
  } else if (!ok || !cfg.Get("VELMARDB_SESSION_IDLE_TIMEOUT").value_or("").empty()) {
    s.queryNotices.push_back({"VELMARDB_SESSION_IDLE_TIMEOUT is not a positive duration; the default stays", "", ""});
  }
  s.disableQueryStats = configBoolDefaultTrueIsFalse(cfg, "VELMARDB_QUERY_STATS");
  if (auto tables = splitAttrs(cfg.Get("VELMARDB_MEMORY_TABLES").value_or(""))) s.memoryTables = std::move(*tables);

  s.deltaMax = configInt(cfg, "VELMARDB_DELTA_MAX");
  if (s.deltaMax < 0) s.storeNotices.push_back({"delta records disabled (VELMARDB_DELTA_MAX < 0)", "", ""});
  // The size of a mutable table's new segments: 0 keeps 8 MiB; others are
  // held between 4 KiB and 1 GiB, where frame offsets stay in range.
  const std::uint64_t segBytes = configBytes(cfg, "VELMARDB_SEGMENT_SIZE");
  s.segmentSize = static_cast<std::int64_t>(std::min<std::uint64_t>(segBytes, std::uint64_t{1} << 31));
  if (s.segmentSize > 0 && (s.segmentSize < 4096 || s.segmentSize > (std::int64_t{1} << 30))) {
    s.segmentSize = std::clamp<std::int64_t>(s.segmentSize, 4096, std::int64_t{1} << 30);
    s.storeNotices.push_back({"VELMARDB_SEGMENT_SIZE held at " + std::to_string(s.segmentSize) + " bytes", "", ""});
  }
  s.archiveIndexMinDemand = configInt(cfg, "VELMARDB_ARCHIVE_INDEX_MIN_DEMAND");
  if (s.archiveIndexMinDemand < 0) {
    s.storeNotices.push_back(
        {"archive index auto-tune disabled (VELMARDB_ARCHIVE_INDEX_MIN_DEMAND < 0)", "", ""});
  }
  s.archiveIndexBackfillBytes = archiveIndexBackfillBudget(cfg);
  s.archiveMergeDisabled = configBoolDefaultTrueIsFalse(cfg, "VELMARDB_ARCHIVE_MERGE");
  if (s.archiveMergeDisabled) {
    s.storeNotices.push_back({"archive segment merging disabled (VELMARDB_ARCHIVE_MERGE = false)", "", ""});
  }
  std::uint64_t perPass = configBytes(cfg, "VELMARDB_ARCHIVE_MERGE_BYTES_PER_PASS");
  s.archiveMergeBytesPerPass =
      perPass > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(perPass);
  s.queryParallelism = configInt(cfg, "VELMARDB_QUERY_PARALLELISM");
  auto bytesSetting = [&](std::string_view key) {
    const std::uint64_t v = configBytes(cfg, key);
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  };
  s.memoryBudget = bytesSetting("VELMARDB_MEMORY_BUDGET");
  s.queryMemory = bytesSetting("VELMARDB_QUERY_MEMORY");
  s.matchMaxPairs = std::max<std::int64_t>(configInt(cfg, "VELMARDB_MATCH_MAX_PAIRS"), 0);
  if (!cfg.Get("VELMARDB_DECODED_CACHE").value_or("").empty()) s.decodedCache = bytesSetting("VELMARDB_DECODED_CACHE");
  // How short requests go ahead of bulk work (base/thread_sched.h,
  // base/bulk_turns.h).
  for (auto [key, into, most] : {std::tuple<std::string_view, std::int64_t*, std::int64_t>{
                                     "VELMARDB_REQUEST_SLICE_US", &s.requestSliceUs, 100000},
                                 {"VELMARDB_SCAN_WORKER_NICE", &s.scanWorkerNice, 19},
                                 {"VELMARDB_BULK_REQUESTS", &s.bulkRequests, 65536}}) {
    if (cfg.Get(key).value_or("").empty()) continue;
    if (const std::int64_t n = configInt(cfg, key); n >= 0 && n <= most) {
      *into = n;
    } else {
      s.queryNotices.push_back({fmt::format("{} is not a whole number from 0 to {}; the default stays", key, most), "", ""});
    }
  }

  if (s.logQueries) s.queryNotices.push_back({"per-query logging enabled (VELMARDB_LOG_QUERIES)", "", ""});
  if (s.disableQueryStats) {
    s.queryNotices.push_back(
        {"query aggregation disabled (VELMARDB_QUERY_STATS = false); .slow will report nothing", "", ""});
  }
  if (!s.memoryTables.empty()) {
    s.queryNotices.push_back(
        {"in-memory (non-persistent) tables configured", "tables", fmt::format("{}", fmt::join(s.memoryTables, ","))});
  }
  return s;
}

namespace {

// A period setting in seconds: plain seconds or a duration ("90", "30m",
// "1h", "1h30m", "2d"); 0, which starts nothing, when it is neither. Reading
// only the leading digits would take "1h" for one second.
std::int64_t configPeriod(const Config& cfg, std::string_view key) {
  auto [seconds, ok] = configSeconds(cfg, key);
  return ok ? seconds : 0;
}

}  // namespace

std::optional<SnapshotSchedule> snapshotSchedule(const Config& cfg) {
  SnapshotSchedule s;
  s.dir = cfg.Get("VELMARDB_SNAPSHOT_DIR").value_or("");
  s.intervalSeconds = configPeriod(cfg, "VELMARDB_SNAPSHOT_INTERVAL");
  if (s.dir.empty() || s.intervalSeconds <= 0) return std::nullopt;
  s.keep = configInt(cfg, "VELMARDB_SNAPSHOT_KEEP");
  if (s.keep < 1) s.keep = 7;
  return s;
}

ArchiveMaintenance archiveMaintenance(const Config& cfg) {
  ArchiveMaintenance m;
  if (cfg.Get("VELMARDB_ARCHIVE_ROTATE_INTERVAL")) m.rotateSeconds = configPeriod(cfg, "VELMARDB_ARCHIVE_ROTATE_INTERVAL");
  if (cfg.Get("VELMARDB_ARCHIVE_RETRAIN_INTERVAL")) {
    m.retrainSeconds = configPeriod(cfg, "VELMARDB_ARCHIVE_RETRAIN_INTERVAL");
  }
  return m;
}

void UndoSteps::runAll() {
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

// ---- Start-up ----

namespace {

void logNotices(velmarkit::logging::Logger& log, const std::vector<Notice>& notices) {
  for (const auto& n : notices) {
    if (n.key.empty()) {
      log.Info(0, n.message);
    } else {
      log.Info(0, n.message, n.key, n.value);
    }
  }
}

// A manager started by run and re-applied on reconfiguration, in start order.
struct Managed {
  std::string name;
  bool throughRetry = false;
  std::function<base::Status(const Config&)> apply;
};

// The snapshot recorder's figures as the backup collector reads them (the
// recorder's unset time is the epoch, the collector's the earliest time).
metrics::BackupStats backupMetricsOf(const BackupStats& b) {
  auto at = [](std::chrono::system_clock::time_point t) {
    return isSet(t) ? std::chrono::time_point_cast<std::chrono::nanoseconds>(t) : metrics::Time::min();
  };
  return {b.Total, b.Failures, at(b.LastSuccess), at(b.LastFailure), b.LastBytes, b.LastDuration};
}

}  // namespace

base::Status run(const ProgramFlags& flags) {
  if (flags.bench.enabled) return runBenchmark(base::Context::Background(), std::cout, flags.bench);
  if (!flags.benchClient.client.empty()) {
    auto config = resolve(flags.benchClient, flags.bench.clients, flags.bench.iterations);
    if (!config) return std::unexpected(config.error());
    return runBenchmarkClient(base::Context::Background(), std::cout, std::move(*config));
  }

  // 1. Configuration.
  velmarkit::config::ConfigOptions copts;
  copts.LocalName = flags.localName;
  copts.Subsystem = std::string(kSubsystem);
  auto loaded = velmarkit::config::NewWithOptions(copts);
  if (!loaded) return std::unexpected(base::Error::Wrap("loading config", loaded.error()));
  auto cfg = std::make_shared<const Config>(std::move(*loaded));

  // 2. Daemon.
  velmarkit::daemon::Options dopts;
  dopts.Subsys = std::string(kSubsystem);
  dopts.LocalName = flags.localName;
  dopts.Config = cfg;
  auto made = velmarkit::daemon::Daemon::New(std::move(dopts));
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<velmarkit::daemon::Daemon> daemon = std::move(*made);
  std::shared_ptr<velmarkit::logging::Logger> log = daemon->Logger();

  // Everything below is released by the undo steps, which run before the
  // objects declared here go away. The command server is declared after the
  // service so that it goes first: destroying it joins the connection threads,
  // whose handlers hold the service.
  std::shared_ptr<tolvan::security::SecurityConfig> security;
  std::unique_ptr<Service> service;
  std::unique_ptr<tolvan::server::Server> commands;
  auto closeCell = std::make_shared<closeTimerCell>();

  // 3. Logger, start-up timer, open diagnostics.
  velmarkit::logging::SetDefaultLogger(log);
  auto timer = std::make_shared<startupTimer>(log);
  rovel::collections::SetOnOpenDiag([timer](const rovel::collections::OpenIndexDiag& d) { timer->onOpenDiag(d); });
  UndoSteps undo;
  // The process-wide hooks must not outlive the timer they call.
  undo.add([] {
    rovel::collections::SetOnOpenDiag(nullptr);
    rovel::collections::SetOnOpenProgress(nullptr);
  });

  // 4-6. Security configuration and the command server.
  security = std::make_shared<tolvan::security::SecurityConfig>(
      velmarkit::GetServerSecurityConfig(cfg, kDatabaseCommand, "DAEMON"));
  timer->mark("security-config");
  security->Authentication = databaseAuthentication(security->Authentication);
  security->SessionAttrs = rovel::dbrpc::sessionAttrsFor(rovel::dbrpc::ServerFeatures());
  commands = tolvan::server::Server::New(security);
  commands->KeepAlive = tolvan::stream::KeepAliveConfig{true, std::chrono::seconds(360), std::chrono::seconds(5), 5};
  // A handshake takes a few round trips: seconds are ample, and a peer that
  // holds a connection open without finishing it holds it no longer.
  commands->HandshakeDeadline = std::chrono::seconds(20);
  commands->MaxPendingConnections = 4096;
  // Per address: small enough that a few hundred flooding addresses cannot
  // fill the global cap and lock fresh clients out. A host running tens of
  // clients at once may see a handshake refused; each refusal is logged with
  // its reason.
  commands->MaxPendingPerPeer = 8;

  // 7. Authorization.
  auto policy = velmarkit::authz::NewPolicy(*cfg, kSubsystem);
  if (!policy) return std::unexpected(base::Error::Wrap("building authorization policy", policy.error()));
  timer->mark("authz-policy");
  auto cell = std::make_shared<PolicyCell>(std::shared_ptr<const velmarkit::authz::Policy>(*policy));
  Authorizer authorize = makeAuthorizer(cell);
  commands->Authorizer = authorize;
  if (std::string domain = localUIDDomain(*cfg); !domain.empty()) commands->FQUMapper = identityMapper(domain);
  daemon->OnReconfig([cell, log](const Config& c) {
    auto fresh = velmarkit::authz::NewPolicy(c, kSubsystem);
    if (!fresh) {
      log->Error(0, "reconfigure: keeping old authorization policy", "err", fresh.error());
      return;
    }
    cell->store(std::shared_ptr<const velmarkit::authz::Policy>(*fresh));
    log->Info(0, "reloaded authorization policy on reconfigure");
  });
  timer->mark("server-setup");

  // 8. High availability, before the database opens: a follower's sessions
  // are all read-only. Then encryption at rest.
  auto detected = detectHA(*cfg);
  if (!detected) return std::unexpected(detected.error());
  // Shared with the undo step that closes it; the follower's upsert hook
  // points at it, so it stays where it is.
  auto ha = std::make_shared<haRuntime>(std::move(*detected));
  const bool forcedReadOnly = ha->forceReadOnly;
  auto enc = encryptionConfig(*cfg);
  if (!enc) return std::unexpected(enc.error());
  if (!enc->keks.empty()) {
    log->Info(0, "encryption at rest enabled", "pool_keys", static_cast<std::int64_t>(enc->keks.size()),
              "extra_encrypted_attrs",
              static_cast<std::int64_t>(enc->extraAttrs ? enc->extraAttrs->size() : 0));
  }
  timer->mark("ha-detect");

  // 9-11. Settings and the directory lock.
  RunSettings settings = readRunSettings(*cfg);
  applyResourceBounds(settings);
  log->Info(0, "memory budget and work bounds", "memory_budget",
            base::FormatBytes(base::MemoryBudget::Server().Limit()), "query_memory",
            base::FormatBytes(base::MemoryBudget::Server().QueryShare()), "match_max_pairs",
            rovel::dbrpc::MatchMaxPairs());
  const std::string dir = databaseDir(cfg.get());
  auto release = lockDatabaseDir(dir);
  if (!release) return std::unexpected(release.error());
  undo.add(*release);
  logNotices(*log, settings.storeNotices);

  // 12. Open progress.
  timer->startProgress(dir);
  undo.add([timer] { timer->stopProgress(); });
  rovel::collections::SetOnOpenProgress(
      [timer](const rovel::collections::OpenProgress& p) { timer->onOpenProgress(p); });

  // 13. The observability endpoint, so that /startupz and the profiling
  // routes answer while the catalog opens.
  auto obs = std::make_shared<obsServer>(startObservability(*cfg, log, [timer] { return timer->statusLine(); }));
  undo.add([obs] { obs->Close(); });
  // 14. Request tracing, before any session exists; its shutdown flushes
  // the spans of the last requests after the service has closed.
  TracingStart requestTracing = startTracing(*cfg, log);
  undo.add(requestTracing.shutdown);

  // 15-16. The database service.
  auto snapVersion = snapshotWriteVersion(*cfg);
  if (!snapVersion) return std::unexpected(snapVersion.error());
  ServiceConfig sc;
  sc.Dir = dir;
  sc.Authorize = authorize;
  sc.ForceReadOnly = forcedReadOnly;
  sc.LogQueries = settings.logQueries;
  sc.Sessions = settings.sessions;
  sc.DisableQueryStats = settings.disableQueryStats;
  sc.MemoryTables = settings.memoryTables;
  sc.DeltaMax = settings.deltaMax;
  sc.SegmentSize = settings.segmentSize;
  sc.QueryParallelism = settings.queryParallelism;
  sc.TraceRequest = std::move(requestTracing.hook);
  sc.TracePeers = std::move(requestTracing.peers);
  if (!enc->keks.empty()) sc.PoolKeys = std::make_shared<const std::vector<rovel::crypt::KEK>>(std::move(enc->keks));
  if (enc->extraAttrs) sc.EncryptAttrs = *enc->extraAttrs;
  sc.OnOpenPhase = [timer](std::string_view phase, std::chrono::nanoseconds took) { timer->record(phase, took); };
  sc.OnTableOpen = [timer](std::string_view kind, std::string_view name, std::chrono::nanoseconds took) {
    timer->recordTableOpen(kind, name, took);
  };
  sc.OnSealMigrationResult = [timer](std::string_view table, const rovel::db::MigrateSealedResult& r) {
    timer->recordSealMigration(table, r);
  };
  sc.OnClosePhaseStart = [closeCell](std::string_view phase) { closeCell->begin(phase); };
  sc.OnClosePhase = [closeCell](std::string_view phase, std::chrono::nanoseconds took) {
    closeCell->record(phase, took);
  };
  sc.Logger = log;
  sc.ArchiveIndexMinDemand = settings.archiveIndexMinDemand;
  sc.ArchiveIndexBackfillBytes = settings.archiveIndexBackfillBytes;
  sc.ArchiveMergeDisabled = settings.archiveMergeDisabled;
  sc.ArchiveMergeBytesPerPass = settings.archiveMergeBytesPerPass;
  sc.SnapshotWriteVersion = *snapVersion;
  auto opened = Service::New(std::move(sc));
  if (!opened) return std::unexpected(opened.error());
  service = std::move(*opened);
  undo.add([&service, closeCell, log] { closeStoreStep(*closeCell, log, [&service] { (void)service->Close(); }); });

  // 17.
  logNotices(*log, settings.queryNotices);
  timer->mark("open-database");

  // 18-19. The schedule trust store settles a restore a crash interrupted;
  // a restore on start-up sets the scheduler's meta record aside first, so
  // that a snapshot from another server cannot make its schedules ours.
  auto scheduleTrust = std::make_shared<schedule::TrustStore>(dir);
  ha->scheduleTrust = scheduleTrust;
  if (auto st = scheduleTrust->RecoverSetAside(service->catalog()); !st) return st;
  if (std::string file = cfg->Get("VELMARDB_RESTORE_FILE").value_or(""); !file.empty()) {
    struct stat sb {};
    const bool present = ::stat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
    if (present) {
      if (auto st = scheduleTrust->SetAsideForRestore(service->catalog()); !st) return st;
    }
    auto restored = service->RestoreOnStartup(file);
    // Whatever the restore gave: a failed one puts the set-aside record back.
    if (present) {
      if (auto st = scheduleTrust->FinishRestore(service->catalog()); !st)
        log->Warn(0, "restored schedules are not adopted", "err", st.error());
    }
    if (!restored) return std::unexpected(base::Error::Wrap("restore-on-startup from " + file, restored.error()));
    if (*restored) log->Info(0, "restored database from snapshot", "file", file);
  }
  timer->mark("restore-snapshot");

  // 20. The database command.
  Service* svc = service.get();
  commands->Handle(
      kDatabaseCommand,
      [svc](const base::ContextPtr& ctx, tolvan::server::Conn& conn) { return svc->handleSession(ctx, conn); },
      {"READ"});
  timer->mark("register-commands");

  // 21. The command listener.
  daemon->RegisterDefaultCommands(*commands);
  auto listener = daemon->Listener([&flags]() -> base::Result<velmarkit::daemon::ListenerPtr> {
    auto l = tolvan::stream::Listener::Listen(flags.listen);
    if (!l) return std::unexpected(l.error());
    return velmarkit::daemon::ListenerPtr(std::move(*l));
  });
  if (!listener) {
    log->Error(0, "listener setup failed", "err", listener.error());
    return std::unexpected(listener.error());
  }
  timer->mark("listener");
  timer->stopProgress();
  velmarkit::daemon::ListenerPtr commandListener = *listener;
  undo.add([commandListener] { commandListener->Close(); });

  // 22. The run context, bound by every later background task.
  auto [runCtx, cancelRun] = base::Context::WithCancel(base::Context::Background());
  undo.add([cancel = cancelRun] { cancel(); });

  // 23-24. Periodic snapshots and archive maintenance.
  if (auto snap = snapshotSchedule(*cfg)) {
    const auto interval = std::chrono::seconds(std::min<std::int64_t>(snap->intervalSeconds, kMaxSnapshotInterval));
    auto task = std::make_shared<std::jthread>([svc = service.get(), runCtx, interval, snap = *snap] {
      svc->RunPeriodicSnapshots(runCtx, snap.dir, interval, snap.keep);
    });
    // A snapshot still running stops at its next write and leaves no file
    // under its final name; the store closes only after it has.
    undo.add([svc = service.get(), task, cancel = cancelRun] {
      svc->stopSnapshots();
      cancel();
      task->join();
    });
  }
  if (ArchiveMaintenance maint = archiveMaintenance(*cfg); maint.runs()) {
    auto [maintCtx, cancelMaint] = base::Context::WithCancel(runCtx);
    auto task = std::make_shared<std::jthread>([svc = service.get(), maintCtx, maint] {
      svc->RunPeriodicArchiveMaintenanceEvery(
          maintCtx, std::chrono::seconds(std::min(maint.rotateSeconds, kMaxSnapshotInterval)),
          std::chrono::seconds(std::min(maint.retrainSeconds, kMaxSnapshotInterval)));
    });
    // A running pass ends at its next archive; the store closes only after.
    undo.add([svc = service.get(), task, cancel = cancelMaint] {
      cancel();
      svc->stopArchiveMaintenance();
      task->join();
    });
  }

  // 25. Managers and their reconfiguration hooks, then the retry queue as the
  // last hook.
  auto retry = std::make_shared<reconfigRetry>();
  std::vector<Managed> managers;
  // 25.1. Job queue mirroring. A reload that hands one of its tables over
  // from another writer waits in the retry queue for that writer to let go.
  // Shutdown stops its tasks before the store closes.
  // The mirror-out's manager is made here so that the heartbeat row can list
  // its source after the syncers'; it is applied after the managers below.
  auto mirrorOut = std::make_shared<mirrorOutManager>(runCtx, service->catalog());
  undo.add([mirrorOut] { mirrorOut->stop(); });
  jobqdsync::jobqdSyncManager::Options jobqdOptions;
  jobqdOptions.moreSources = [mirrorOut] { return mirrorOut->Sources(); };
  auto jobqd = std::make_shared<jobqdsync::jobqdSyncManager>(runCtx, service->catalog(), service->owners(), log,
                                                             std::move(jobqdOptions));
  undo.add([jobqd] { jobqd->Stop(); });
  managers.push_back({"jobqd-sync", true, [jobqd](const Config& c) { return jobqd->apply(c); }});
  // 25.3. Exporter plug-ins. Shutdown waits for their children (killing
  // what outlives the grace) before the store closes.
  auto exporters = std::make_shared<exporterManager>(
      runCtx, exporterCatalogOf(service->catalog()), log,
      advertisedAddr(daemon->AdvertisedDaemonAddress().value_or(""), commandListener->Addr()), executableDir());
  undo.add([exporters] { exporters->waitStopped(); });
  managers.push_back({"exporter manager", false, [exporters](const Config& c) { return exporters->apply(c); }});
  // 25.5. The federation hub. Its metric set lives for the whole process,
  // hub or no hub: the metrics endpoint takes it as its first extra
  // collector (step 33). A reload that hands a table over from another
  // writer waits in the retry queue. Shutdown stops the hub (its runners and
  // their sessions) before the store closes.
  std::shared_ptr<federate::Metrics> federationMetrics = federate::NewMetrics();
  auto federation = std::make_shared<federate::federationManager>(runCtx, service->catalog(), service->owners(), log,
                                                                  federationMetrics);
  undo.add([federation] { federation->Stop(); });
  managers.push_back({"federation hub", true, [federation](const Config& c) { return federation->apply(c); }});
  // 25.5a. Pull replication. Its targets belong to "replication"; a reload
  // that hands one over from another writer waits in the retry queue.
  // Shutdown stops its runners (and their sessions) before the store closes.
  auto tolvanSync = std::make_shared<tolvanSyncManager>(runCtx, service->catalog(), log, service->owners());
  undo.add([tolvanSync] { tolvanSync->Stop(); });
  managers.push_back({"tolvan-sync", true, [tolvanSync](const Config& c) { return tolvanSync->apply(c); }});
  // 25.6. History importers. Their tables belong to "history-import"; as
  // for the exporters, shutdown waits for their children.
  auto importers = std::make_shared<importerManager>(
      runCtx, log, advertisedAddr(daemon->AdvertisedDaemonAddress().value_or(""), commandListener->Addr()),
      service->owners(), executableDir());
  undo.add([importers] { importers->waitStopped(); });
  managers.push_back({"importer manager", true, [importers](const Config& c) { return importers->apply(c); }});
  // 25.7. The tables the configuration reserves for named identities.
  managers.push_back({"table owners", true, [owners = service->owners()](const Config& c) {
                        return applyIdentityOwners(owners, c);
                      }});
  for (const auto& m : managers) {
    if (auto st = m.apply(*cfg); !st) return st;
    daemon->OnReconfig([m, retry, log](const Config& c) {
      auto st = m.throughRetry ? retry->run(m.name, c, m.apply) : m.apply(c);
      if (!st) log->Error(0, notReappliedMessage(m.name), "err", st.error());
    });
  }
  // The queue-log mirror-out, after job queue mirroring. Shutdown ends its
  // task (a regeneration under way finishes first) before the store closes.
  if (auto st = mirrorOut->apply(*cfg); !st) return st;
  daemon->OnReconfig([mirrorOut, log](const Config& c) {
    if (auto st = mirrorOut->apply(c); !st) log->Error(0, notReappliedMessage("mirror-out"), "err", st.error());
  });
  // 25.8. User functions: the configured ones first, so that a stored record
  // cannot take a configured name; then the stored ones, whose table only the
  // manager writes, and the control command.
  auto functions = std::make_shared<userfunc::Manager>(runCtx);
  undo.add([functions] { functions->Close(); });
  if (auto st = functions->Apply(*cfg); !st) return st;
  daemon->OnReconfig([functions, log](const Config& c) {
    if (auto st = functions->Apply(c); !st) log->Error(0, notReappliedMessage("user functions"), "err", st.error());
  });
  functions->LoadStored(userfunc::CatalogOf(service->catalog()));
  if (auto st = service->owners().Claim("user-functions", {std::string(userfunc::kTable)}); !st) return st;
  registerPeerControlRecords(*commands, kUserFunctionCommand, {"DAEMON", "ADMINISTRATOR"}, "user functions",
                             [functions](const rovel::Rovel& request, const std::string& peer) {
                               return userfunc::handleControl(*functions, request, peer);
                             });
  // 25.9. The scheduler, after the managers, so that a table one of them
  // holds only disables schedules. Its runs end on every way out, before the
  // managers stop and the store closes.
  std::shared_ptr<schedule::Scheduler> scheduler =
      newScheduler(*service, scheduleTrust, [ha] { return ha->runsSchedules(); }, log);
  undo.add([scheduler] { scheduler->Close(); });
  adoptSchedules(*scheduler, service->owners());
  ha->restrictSchedules(*scheduler);
  registerScheduleControl(*commands, scheduler);
  daemon->OnReconfig([retry, log](const Config& c) {
    for (const auto& [name, err] : retry->flush(c)) log->Error(0, notReappliedMessage(name), "err", err);
  });

  // 26. The HTTP change feed, when an address is set; it keeps its start-up
  // settings across reloads. Its tasks read the catalogue, so shutdown stops
  // it (closing its connections and joining its tasks) before the store closes.
  {
    rovel::changefeed::ChangeFeedOptions feedOpts;
    feedOpts.Config = [&cfg](std::string_view key) { return cfg->Get(key).value_or(""); };
    feedOpts.Catalog = &service->catalog();
    auto feed = rovel::changefeed::startChangeFeed(runCtx, feedOpts);
    if (!feed) return std::unexpected(feed.error());
    if (*feed) undo.add([f = std::shared_ptr<rovel::changefeed::ChangeFeed>(std::move(*feed))] { f->Stop(); });
  }

  // 27. The sync control and backup commands. Of the writers the sync
  // control reaches, job queue mirroring, the exporter manager, pull
  // replication and the federation hub run in this build.
  {
    syncDeps deps;
    deps.resyncJobqd = [jobqd](std::string_view target) { return jobqd->Resync(target); };
    deps.jobqdRunning = [jobqd] { return jobqd->current().enabled; };
    deps.truncateJobqd = [jobqd](const base::ContextPtr& ctx, std::string_view table) {
      return jobqd->Truncate(ctx, table);
    };
    deps.resyncExporter = [exporters](std::string_view name) { return exporters->Resync(name); };
    deps.retireFederated = [federation](const base::ContextPtr& ctx, std::string_view name) {
      return federation->Retire(ctx, name);
    };
    deps.replicationSourcesFor = [tolvanSync](std::string_view table) { return tolvanSync->SourcesFor(table); };
    deps.owners = service->owners();
    deps.catalog = &service->catalog();
    registerSyncControl(*commands, std::move(deps));
    registerBackupControl(*commands, *service, cfg->Get("VELMARDB_SNAPSHOT_DIR").value_or(""), dir);
  }

  // 29. High availability: the follower's replicator or the consensus node
  // with its commands and propose hook. Its close runs on every way out from
  // here, before the store closes.
  undo.add([ha] { ha->close(); });
  {
    const std::string advertisedHA =
        advertisedAddr(daemon->AdvertisedDaemonAddress().value_or(""), commandListener->Addr());
    const std::string nodeID = nodeIdentityFrom(advertisedHA, daemon->SharedPortName(), commandListener->Addr());
    if (auto st = ha->start(runCtx, *daemon, *cfg, *service, *commands, advertisedHA, nodeID); !st) return st;
  }

  // 30. The session attributes become the protocol server's own (after
  // the propose hook, which decides whether wire-form writes are offered).
  if (auto rpc = service->rpcServer()) security->SessionAttrs = rpc->SessionAttrs();
  // 31. The schedules' tick loop, once the node knows whether it runs them.
  scheduler->Start(std::chrono::seconds(5));
  // 32. The Flight SQL endpoint, when an address is set. Its sessions are
  // loopback connections to the protocol server; shutdown stops it (and
  // closes them) before the store closes.
  if (auto rpc = service->rpcServer()) {
    auto flight = flightsvc::startFlightSQL(*cfg, log, flightsvc::CatalogOf(rpc), policyAuthorizer(cell),
                                            std::string(kReleaseVersion));
    if (!flight) return std::unexpected(flight.error());
    if (*flight) undo.add([f = std::shared_ptr<flightsvc::Endpoint>(std::move(*flight))] { f->Stop(); });
  }

  // 28. The status record's database part and the status command, with the
  // mirroring's sources, then the mirror-out's, the mirrored jobqd and the
  // federation summary, read at every record.
  SourcesFunc syncSources = [jobqd, mirrorOut] {
    std::vector<StatusSourcePtr> all = jobqd->Sources();
    for (auto& s : mirrorOut->Sources()) all.push_back(std::move(s));
    return all;
  };
  AugmentFunc augment =
      Augment(service->catalog(), syncSources, [exporters] { return exporters->Statuses(); },
              [importers] { return importers->Statuses(); },
              advertisedAddr(daemon->AdvertisedDaemonAddress().value_or(""), commandListener->Addr()),
              {WithMirrored([jobqd] { return jobqd->Mirrored(); }),
               WithFederation([federation] { return federation->Summary(); })});
  {
    velmarkit::daemon::Daemon* d = daemon.get();
    registerSyncStatus(*commands, [d](rovel::Rovel& r) { d->PublishAd(r); }, augment);
  }

  // 33. The metrics registry, with the federation hub's metric set, the
  // snapshot recorder's figures and the schedules as its extra collectors.
  // It is built whether or not the endpoint exists, as the behind tracker
  // samples in the background either way. Shutdown closes the endpoint here,
  // before the managers and the store it reads stop, rather than at its
  // start-up step: a scrape must not reach a closing catalog.
  {
    Service* svc = service.get();
    auto exposition = metrics::Handler(
        runCtx, &service->catalog(), syncSources, [exporters] { return exporters->Statuses(); },
        [importers] { return importers->Statuses(); },
        {federationMetrics, metrics::newBackupCollector([svc] { return backupMetricsOf(svc->backupStats()); }),
         metrics::newScheduleCollector(scheduleMetrics(scheduler), [] { return std::chrono::system_clock::now(); })});
    if (!exposition) return std::unexpected(exposition.error());
    std::shared_ptr<metrics::Exposition> e = std::move(*exposition);
    obs->SetMetrics([e](const httplib::Request&) {
      metrics::Response r = e->Serve();
      return HttpAnswer{r.Status, std::move(r.ContentType), std::move(r.Body)};
    });
    undo.add([obs, e] {
      obs->Close();
      e->Stop();
    });
  }
  timer->mark("managers");

  // 34. The address file.
  const std::string advertised =
      advertisedAddr(daemon->AdvertisedDaemonAddress().value_or(""), commandListener->Addr());
  if (std::string path = writeAddressFile(*cfg, advertised); !path.empty()) {
    undo.add([path] { ::unlink(path.c_str()); });
  }
  log->Info(0, "command address published; daemon is reachable", "address", advertised);

  // 35. Collector advertising. Shutdown
  // waits for the record's withdrawal from the collectors: the advertiser
  // reads the catalogue and the daemon, which must still be there.
  {
    auto [adCtx, cancelAds] = base::Context::WithCancel(runCtx);
    std::shared_ptr<collectorAdvertising> ads = startCollectorAdvertise(adCtx, *daemon, *cfg, syncSources, augment);
    undo.add([ads, cancel = cancelAds]() mutable {
      cancel();
      ads.reset();
    });
  }

  // 35-36.
  timer->done();
  auto [version, rovelVersion] = buildIdentity();
  log->Info(0, "velmardb starting", "version", version, "rovel", rovelVersion, "columnar_simd",
            columnarSIMDText(columnarSIMDActive()), "listen", commandListener->Addr(), "address", advertised,
            "db_dir", dir, "under_master", daemon->UnderMaster(), "ha_mode", ha->mode, "role", ha->role,
            "read_only", forcedReadOnly);

  // 37. Serve until shutdown.
  tolvan::server::Server* cs = commands.get();
  return daemon->Serve(
      runCtx, [cs](const base::ContextPtr& ctx, tolvan::stream::NetListener& l) { return cs->Serve(ctx, l); },
      commandListener);
}

}  // namespace server
