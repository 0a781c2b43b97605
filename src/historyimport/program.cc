/*
 * Runs one configured import job as a command-line program. Main parses the arguments, finds the
 * job by name, opens its cursor file and then calls runJob in a loop, which dials the daemon,
 * wires up an importer and stays in the importer's loop until that ends. A failed run is retried
 * on a new connection after a growing wait, except when the table is read-only. The cursors and
 * the status thread live outside that loop and so last across reconnects.
 */
#include "historyimport/program.h"

#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/flags.h"
#include "base/format.h"
#include "historyimport/importer.h"
#include "locate/locate.h"
#include "plugins/runloop/log.h"
#include "plugins/shell/shell.h"
#include "rovel/dbrpc/client/client.h"

namespace historyimport {

// An address given by flag wins, and the configuration is searched only without one. Both failures
// add advice or the address to the message and keep the first error as a cause.
base::Result<plugins::Dialed> dialDaemon(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                              const std::string& addrFlag) {
  std::string addr = addrFlag;
  if (addr.empty()) {
    auto found = locate::Daemon(cfg);
    if (!found) {
      return std::unexpected(base::Error::WithCauses(found.error().message() + " -- or pass -addr", {found.error()}));
    }
    addr = *found;
  }
  auto d = plugins::connect(ctx, cfg, addr);
  if (!d) {
    return std::unexpected(
        base::Error::WithCauses(fmt::format("connecting to velmardb at {}: {}", addr, d.error().message()), {d.error()}));
  }
  return d;
}

namespace {

using namespace std::chrono_literals;

// Folds ASCII letters alone, like the duplicate check in JobsFromConfig, so a name given here
// matches at most one job.
bool equalFold(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

struct runFlags {
  std::string addr, name, cursorFile, skippedDir, statusFile;
  bool debug = false;
};

base::Status parseRun(const std::vector<std::string>& args, runFlags& f) {
  base::FlagSet fs("run");
  fs.String(&f.addr, "addr", "", "velmardb address (host:port)");
  fs.String(&f.name, "name", "", "import job name (required)");
  fs.String(&f.cursorFile, "cursor-file", "", "path to the durable cursor file");
  fs.String(&f.skippedDir, "skipped-dir", "",
            "directory keeping records skipped because the database's archive append cannot carry them exactly, "
            "as an archive dropbox (default: history-import-<name>.skipped beside the cursor file)");
  fs.String(&f.statusFile, "status-file", "", "path to the status/liveness file (the manager sets this)");
  fs.Bool(&f.debug, "debug", false, "verbose logging");
  VELMAR_TRY(fs.Parse(args));
  // Carries ErrUsage so that Main ends with status 2 and the hint about the usage, not with status
  // 1.
  if (f.name.empty()) return std::unexpected(base::Error::WithCauses("run: -name required", {base::ErrUsage}));
  return {};
}

// One connection's run: the importer's loop until it ends.
base::Status runJob(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, const runFlags& f,
                    const Job& job, FileCursors& cursors, SkippedDropbox& skipped, StatusBeater* beater,
                    plugins::Logger& log) {
  // Dials anew on each call, so a retry from Main does not reuse a connection that failed.
  VELMAR_ASSIGN_OR_RETURN(auto d, dialDaemon(ctx, cfg, f.addr));
  DBWriter writer(d.client);
  CollectorDiscovery disc;
  JobqdHistorySource src;
  src.HistorySource = job.Source == kSourceEpoch ? "JOB_EPOCH" : "";
  src.WriteTimeout = kImportWriteTimeout;
  Importer imp;
  imp.Disc = &disc;
  imp.Src = &src;
  imp.W = &writer;
  imp.Cur = &cursors;
  imp.Log = &log;
  imp.Skipped = &skipped;
  // There is no beater without a status file, and OnCycle is then left unset. The lambda holds a
  // plain pointer, which Main keeps alive beyond this call.
  if (beater != nullptr) {
    imp.OnCycle = [beater](const Stats& s, const std::optional<base::Error>& e) { beater->RecordCycle(s, e); };
  }
  log.Info("history-import: starting", {{"job", job.Name},
                                        {"source", job.Source},
                                        {"pool", job.Pool},
                                        {"table", job.Table},
                                        {"interval", fmt::format("{}s", job.Interval)}});
  auto st = imp.RunLoop(ctx, job);
  // The writer uses this connection, so it is closed only after the loop has returned, whether
  // that went well or not.
  d.close();
  return st;
}

}  // namespace

// Falls back from the log directory to tmpdir and then to /tmp, treating an empty value like a
// missing one. With neither set, job main gets /tmp/history-import-main.cursors.json.
std::string defaultCursorFile(std::string_view log, const char* tmpdir, std::string_view job) {
  std::string dir(log);
  if (dir.empty()) dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return (std::filesystem::path(dir) / ("history-import-" + std::string(job) + ".cursors.json")).string();
}

std::string defaultSkippedDir(const std::string& cursorFile, std::string_view job) {
  std::filesystem::path dir = std::filesystem::path(cursorFile).parent_path();
  // A bare file name such as c.json has no parent path, so the current directory is used.
  if (dir.empty()) dir = ".";
  return (dir / ("history-import-" + std::string(job) + ".skipped")).string();
}

// The test comes before the doubling, so waits run 1, 2, 4, 8, 16, 32 and then stay at 32 seconds,
// not 30.
std::chrono::seconds nextWait(std::chrono::seconds wait) { return wait < 30s ? wait * 2 : wait; }

// Returns 0 after help, cancellation or a loop that ended without error, 1 for configuration and
// setup faults, 2 for usage faults and 3 for a read-only table.
int Main(const std::vector<std::string>& args, const ProgramIO& io) {
  auto fail = [&](const base::Error& e, int status = 1) {
    std::fprintf(io.err, "velmardb-history-import: %s\n", e.message().c_str());
    return status;
  };
  // The command line's faults end with status 2 and the way to the usage.
  auto usageFault = [&](const base::Error& e) {
    fail(e);
    std::fputs("Run velmardb-history-import -h for the usage.\n", io.err);
    return 2;
  };
  // An empty argument list counts as help, which is what makes reading args[0] further down valid.
  bool help = args.empty() || args[0] == "help";
  for (const auto& a : args) help = help || base::IsHelpArg(a);
  if (help) {
    std::fputs(std::string(kUsage).c_str(), io.out);
    return 0;
  }
  if (args[0] != "run") return usageFault(base::Errorf("unknown subcommand {} (want run)", base::Quote(args[0])));
  runFlags f;
  if (auto st = parseRun({args.begin() + 1, args.end()}, f); !st) {
    return base::Is(st.error(), base::ErrUsage) ? usageFault(st.error()) : fail(st.error());
  }
  plugins::Logger log(io.err, f.debug ? plugins::Level::Debug : plugins::Level::Info);
  auto cfg = plugins::loadToolConfig();
  if (!cfg) return fail(cfg.error());
  auto jobs = JobsFromConfig([&](std::string_view key) { return cfg->Get(key); });
  if (!jobs) return fail(jobs.error());
  // Points into jobs, which must stay unchanged for as long as the job is in use.
  const Job* job = nullptr;
  for (const auto& j : *jobs) {
    if (equalFold(j.Name, f.name)) {
      job = &j;
      break;
    }
  }
  if (job == nullptr) {
    return fail(base::Errorf("no import job named {} in VELMARDB_HISTORY_IMPORT", base::Quote(f.name)));
  }
  // The default path uses the name as the configuration spells it, so -name MAIN and -name main
  // share one cursor file.
  const std::string cursorFile =
      f.cursorFile.empty()
          ? defaultCursorFile(std::string(base::TrimSpace(cfg->Get("LOG").value_or(""))), std::getenv("TMPDIR"), job->Name)
          : f.cursorFile;
  auto cursors = FileCursors::New(cursorFile);
  if (!cursors) return fail(cursors.error());
  const std::string skippedDir = f.skippedDir.empty() ? defaultSkippedDir(cursorFile, job->Name) : f.skippedDir;

  // Stays empty when the caller supplies a context; otherwise it must live to the end of Main,
  // since ctx comes from it.
  std::optional<plugins::SignalContext> sig;
  base::ContextPtr ctx = io.ctx;
  if (!ctx) {
    sig.emplace();
    ctx = sig->ctx;
  }
  auto sleep = io.sleep ? io.sleep : [](const base::ContextPtr& c, std::chrono::nanoseconds d) { return c->WaitFor(d); };

  std::unique_ptr<StatusBeater> beater;
  std::thread beat;
  // A child of ctx, so the status thread stops on cancellation as well as through stopBeat.
  auto [beatCtx, stopBeat] = base::Context::WithCancel(ctx);
  if (!f.statusFile.empty()) {
    beater = std::make_unique<StatusBeater>(f.statusFile, [] { return std::chrono::system_clock::now(); });
    // The thread reads beater by reference, so it must be joined before beater is destroyed.
    beat = std::thread([&, c = beatCtx] { beater->Run(c, std::chrono::seconds(20)); });
  }
  int status = 0;
  std::chrono::seconds wait = 1s;
  while (!ctx->Done()) {
    SkippedDropbox skipped(skippedDir);
    auto st = runJob(ctx, *cfg, f, *job, **cursors, skipped, beater.get(), log);
    // A cancelled run may also return an error; leaving here keeps status 0 and reports none.
    if (st || ctx->Done()) break;
    // Waiting would not change who owns the table, so this error ends the program instead of
    // leading to a reconnect.
    if (base::Is(st.error(), rovel::dbrpc::ErrTableReadOnly)) {
      status = fail(base::Errorf("job {}: table {} is owned by another writer in the daemon (jobqd sync, "
                                 "replication, or a managed importer) and is read-only to this importer; point "
                                 "TABLE at another archive: {}",
                                 base::Quote(job->Name), base::Quote(job->Table), st.error().message()),
                    3);
      break;
    }
    log.Warn("history-import: stopped; reconnecting", {{"job", job->Name}, {"err", st.error().message()}});
    // A true result means the context ended during the wait, so no further run is started.
    if (sleep(ctx, wait)) break;
    wait = nextWait(wait);
  }
  // Must come before the join: after the read-only exit ctx may still be live, and the thread
  // would have no signal to end.
  stopBeat();
  if (beat.joinable()) beat.join();
  return status;
}

}  // namespace historyimport
