/*
 * Runs the command line shared by the exporter programs. Main hands the arguments to runShell,
 * which answers help first, then passes the rest to create, drop, list or run and turns the
 * resulting status into exit code 0, 1 or 2. The server is reached through the dialer in ShellIO,
 * by default dial, which loads the configuration, finds the address and connects. run repeats
 * runOnce with growing waits until an attempt succeeds or the context ends. Whoever dials a
 * session here also closes it.
 */
#include "plugins/shell/shell.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/flags.h"
#include "base/format.h"
#include "dbconnect/connect.h"
#include "plugins/runloop/jsonread.h"
#include "rovel/dbrpc/client/catalog_client.h"

namespace plugins {
namespace {

// An unset variable and a blank one both become the empty string, so locateDaemon treats them
// alike and moves on to its next source.
std::string trimmed(const std::optional<std::string>& v) {
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

struct commonFlags {
  std::string addr;
  std::string name;
  bool debug = false;
};

// Registers just the flags the subcommand takes, so -debug given to drop or -name given to list is
// refused as undefined and not silently ignored.
base::Status parseCommon(const std::string& sub, const std::vector<std::string>& args, commonFlags& f,
                         bool withName, bool withDebug) {
  base::FlagSet fs(sub);
  fs.String(&f.addr, "addr", "", "velmardb address (host:port)");
  if (withName) fs.String(&f.name, "name", "", "exporter name (required)");
  if (withDebug) fs.Bool(&f.debug, "debug", false, "verbose logging");
  return fs.Parse(args);
}

}  // namespace

// The result refers into p, so p must outlive it.
const std::string& programName(const Program& p) { return p.name.empty() ? p.prefix : p.name; }

// ErrUsage is attached as a cause, which leaves the message as it is while letting runShell
// recognise the error and exit with 2.
base::Error UsageError(std::string message) { return base::Error::WithCauses(std::move(message), {base::ErrUsage}); }

std::string usageText(const Program& p) {
  const std::string& x = programName(p);
  return p.usageFirst + "\n\n" + p.createLine + "\n  " + x + " list\n  " + x + " drop -name N\n  " + x +
         " run  -name N\n\nCommon: -addr HOST:PORT (else VELMARDB_ADDRESS_FILE / LOG/.velmardb_address / "
         "VELMARDB_HOST).\n";
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = text.find(',');
    // When no comma is left, substr takes npos as "to the end", so the last piece needs no case of
    // its own.
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<std::string> locateDaemon(const velmarkit::config::ConfigGetter& cfg, std::string_view addr) {
  if (!addr.empty()) return std::string(addr);
  // A non-blank VELMARDB_ADDRESS_FILE settles which file is read. If that file cannot be opened or
  // holds nothing but blank lines, LOG is not tried and the search goes on to VELMARDB_HOST.
  std::string file = trimmed(cfg.Get("VELMARDB_ADDRESS_FILE"));
  if (file.empty()) {
    if (std::string log = trimmed(cfg.Get("LOG")); !log.empty()) file = log + "/.velmardb_address";
  }
  if (!file.empty()) {
    std::ifstream in(file);
    std::string line;
    while (in && std::getline(in, line)) {
      if (!base::TrimSpace(line).empty()) return std::string(base::TrimSpace(line));
    }
  }
  if (std::string host = trimmed(cfg.Get("VELMARDB_HOST")); !host.empty()) return host;
  return std::unexpected(
      base::Error::New("cannot locate velmardb: pass -addr, or set VELMARDB_ADDRESS_FILE / VELMARDB_HOST"));
}

base::Result<velmarkit::config::Config> loadToolConfig() {
  velmarkit::config::ConfigOptions opts;
  opts.Subsystem = "TOOL";
  auto cfg = velmarkit::config::NewWithOptions(opts);
  if (!cfg) return std::unexpected(base::Error::Wrap("loading config", cfg.error()));
  return cfg;
}

base::Result<Dialed> connect(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                             const std::string& address) {
  return dbconnect::Connect(ctx, cfg, address, {.resumeInherited = true});
}

base::Result<Dialed> dial(const base::ContextPtr& ctx, const std::string& addr) {
  VELMAR_ASSIGN_OR_RETURN(auto cfg, loadToolConfig());
  VELMAR_ASSIGN_OR_RETURN(std::string address, locateDaemon(cfg, addr));
  return connect(ctx, cfg, address);
}

base::Status createDefinition(const base::ContextPtr& ctx, const DialFunc& dialer, const std::string& addr,
                              const std::string& name, std::string_view kind, std::string_view config,
                              std::string_view line, std::FILE* out) {
  // A failed dial returns here, with no session to close. After this line close runs whether or
  // not the definition was stored.
  VELMAR_ASSIGN_OR_RETURN(Dialed d, dialer(ctx, addr));
  auto st = rovel::dbrpc::CreateExporter(d.client, ctx, name, kind, config);
  if (st) {
    // The line is a string_view and need not end in a null character, hence a write by length.
    std::fwrite(line.data(), 1, line.size(), out);
    // Made is not started: the server's exporter manager starts it.
    std::fprintf(out,
                 "  the server starts it within its poll interval (30 s by default); list shows whether it runs, "
                 "the server's log why not\n");
  }
  d.close();
  return st;
}

std::string runStateText(const std::optional<std::string>& state, std::int64_t now, std::int64_t liveness) {
  constexpr std::string_view kNever = "not running: no status beat yet (the server's log says why it has not started)";
  if (!state || state->empty()) return std::string(kNever);
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object, so it ends in the same answer as a state without a beat.
  const nlohmann::json j = nlohmann::json::parse(*state, nullptr, false);
  const nlohmann::json* status = j.is_object() ? member(j, "status") : nullptr;
  const nlohmann::json* beat = status != nullptr && status->is_object() ? member(*status, "beat") : nullptr;
  // A missing beat becomes 0 and a beat that jsonInt refuses becomes an error; the next line
  // answers both as never started.
  auto at = beat != nullptr ? jsonInt(*beat, "beat") : base::Result<std::int64_t>(0);
  if (!at || *at <= 0) return std::string(kNever);
  // A beat ahead of this clock counts as 0 s old, so clock skew cannot give a negative age. The
  // limit itself still counts as running: with now 1000 and a limit of 90, a beat of 910 runs and
  // one of 909 does not.
  const std::int64_t ago = now > *at ? now - *at : 0;
  if (ago > liveness) return fmt::format("not running: last status beat {}s ago", ago);
  return fmt::format("running (last status beat {}s ago)", ago);
}

namespace {

base::Status drop(const base::ContextPtr& ctx, const std::vector<std::string>& args, const ShellIO& io) {
  commonFlags f;
  VELMAR_TRY(parseCommon("drop", args, f, true, false));
  // Checked before dialing, so an incomplete command line never opens a connection.
  if (f.name.empty()) return std::unexpected(UsageError("drop: -name required"));
  VELMAR_ASSIGN_OR_RETURN(Dialed d, io.dialer(ctx, f.addr));
  auto st = rovel::dbrpc::DropExporter(d.client, ctx, f.name);
  if (st) std::fprintf(io.out, "dropped exporter %s\n", base::Quote(f.name).c_str());
  d.close();
  return st;
}

base::Status list(const base::ContextPtr& ctx, const std::vector<std::string>& args, const ShellIO& io) {
  commonFlags f;
  VELMAR_TRY(parseCommon("list", args, f, false, false));
  VELMAR_ASSIGN_OR_RETURN(Dialed d, io.dialer(ctx, f.addr));
  auto all = rovel::dbrpc::ListExporters(d.client, ctx);
  if (!all) {
    d.close();
    return std::unexpected(all.error());
  }
  if (all->empty()) std::fprintf(io.out, "no exporters\n");
  // The clock is read once, so all rows are measured from the same moment even when the state
  // calls take time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const auto& e : *all) {
    // Whether it runs, from the status its child saves (a caller without
    // the right to read exporter state sees the definitions alone).
    std::string run;
    // A failed state call leaves the last column blank and the listing goes on. A state that is
    // not found is passed as nullopt and reads as not running.
    if (auto st = rovel::dbrpc::GetExporterState(d.client, ctx, e.Name); st) {
      run = runStateText(st->Found ? std::optional<std::string>(st->State) : std::nullopt, now, 90);
    }
    std::fprintf(io.out, "%-24s %-12s %s\n", e.Name.c_str(), e.Kind.c_str(), run.c_str());
  }
  d.close();
  return {};
}

base::Status runOnce(const Program& p, const base::ContextPtr& ctx, const ShellIO& io, const std::string& addr,
                     const std::string& name, Logger& log) {
  VELMAR_ASSIGN_OR_RETURN(Dialed d, io.dialer(ctx, addr));
  // Closes a session on each way out of runOnce, including the early returns inside the macros. It
  // holds a reference, so the session must be declared before its closer. Locals are destroyed in
  // reverse order, so the watch session closes before the first one.
  struct closer {
    Dialed& d;
    ~closer() {
      if (d.close) d.close();
    }
  } closeAtEnd{d};
  VELMAR_ASSIGN_OR_RETURN(auto def, rovel::dbrpc::GetExporter(d.client, ctx, name));
  // To run this is a failure like the others: it is logged and tried again, so a definition
  // created later is found by a later attempt.
  if (!def.Found) return std::unexpected(base::Errorf("no exporter named {}", base::Quote(name)));
  // Dialed after the definition is found, so a wrong name costs one connection and not two.
  VELMAR_ASSIGN_OR_RETURN(Dialed w, io.dialer(ctx, addr));
  closer closeWatch{w};
  return p.run(ctx, name, def.Config, d.client, w.client, log);
}

base::Status run(const Program& p, const std::vector<std::string>& args, const ShellIO& io) {
  commonFlags f;
  VELMAR_TRY(parseCommon("run", args, f, true, true));
  if (f.name.empty()) return std::unexpected(UsageError("run: -name required"));
  Logger log(io.err, f.debug ? Level::Debug : Level::Info);
  // Filled when the caller gives no context. It lives in this function, so the signals stay
  // blocked and watched until run returns.
  std::optional<SignalContext> sig;
  base::ContextPtr ctx = io.ctx;
  if (!ctx) {
    sig.emplace();
    ctx = sig->ctx;
  }
  std::chrono::nanoseconds wait = std::chrono::seconds(1);
  while (!ctx->Done()) {
    auto st = runOnce(p, ctx, io, f.addr, f.name, log);
    // The context is looked at again because it may have ended during the attempt; the error that
    // follows from that is not logged as a stopped exporter.
    if (st || ctx->Done()) break;
    log.Warn(p.prefix + ": exporter stopped; reconnecting", {{"err", st.error().message()}});
    if (!io.sleep(ctx, wait)) break;
    // The limit is tested before doubling, so 16 s still doubles and the wait then stays at 32 s.
    if (wait < std::chrono::seconds(30)) wait *= 2;
  }
  // Ending through the context is a success and gives exit status 0; the errors of failed attempts
  // appear in the log alone.
  return {};
}

}  // namespace

int runShell(const Program& p, const std::vector<std::string>& args, const ShellIO& io) {
  const std::string& who = programName(p);
  // A help request, alone or among a subcommand's flags, is answered with the
  // usage on standard output.
  bool help = args.empty() || args[0] == "help";
  for (const auto& a : args) help = help || base::IsHelpArg(a);
  if (help) {
    std::string u = usageText(p);
    std::fwrite(u.data(), 1, u.size(), io.out);
    return 0;
  }
  // An empty command line has been answered as help above, so args[0] exists and begin() + 1 is in
  // range.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // This fallback serves create, drop and list. run looks at io.ctx itself, since a missing
  // context there means that signals are to end it.
  const base::ContextPtr ctx = io.ctx ? io.ctx : base::Context::Background();
  base::Status st;
  if (args[0] == "create") {
    st = p.create(ctx, rest, io.dialer, io.out);
  } else if (args[0] == "drop") {
    st = drop(ctx, rest, io);
  } else if (args[0] == "list") {
    st = list(ctx, rest, io);
  } else if (args[0] == "run") {
    st = run(p, rest, io);
  } else {
    st = std::unexpected(
        UsageError(fmt::format("unknown subcommand {} (want create|drop|list|run)", base::Quote(args[0]))));
  }
  if (st) return 0;
  std::fprintf(io.err, "%s: %s\n", who.c_str(), st.error().message().c_str());
  if (base::Is(st.error(), base::ErrUsage)) {
    std::fprintf(io.err, "Run %s -h for the usage.\n", who.c_str());
    return 2;
  }
  return 1;
}

int Main(const Program& p, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return runShell(p, args, ShellIO{});
}

SignalContext::SignalContext() {
  std::tie(ctx, cancel_) = base::Context::WithCancel(base::Context::Background());
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // The signals must be blocked before the thread starts: the waiter inherits the mask, and the
  // signals stay pending for sigtimedwait instead of ending the process. Threads that already run
  // keep their own masks.
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  waiter_ = std::thread([this] {
    while (!stop_.load()) {
      // The 200 ms timeout bounds how long the destructor waits in join, since stop_ is looked at
      // between waits.
      timespec ts{0, 200 * 1000 * 1000};
      // The loop goes on after a signal, so a second one is also taken here and does not kill the
      // process while it shuts down.
      if (sigtimedwait(&set_, nullptr, &ts) > 0) cancel_();
    }
  });
}

// The thread uses the members, so it is joined before they are destroyed. pthread_sigmask acts on
// the calling thread, so the object has to be destroyed in the thread that made it for the old
// mask to return to its owner.
SignalContext::~SignalContext() {
  stop_.store(true);
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace plugins
