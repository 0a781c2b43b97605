#include "cmd/velmardb-cli/run.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "cmd/velmardb-cli/arrow.h"
#include "cmd/velmardb-cli/connect.h"
#include "cmd/velmardb-cli/control.h"
#include "cmd/velmardb-cli/flags.h"
#include "cmd/velmardb-cli/fsck.h"
#include "cmd/velmardb-cli/function.h"
#include "cmd/velmardb-cli/server_aggs.h"
#include "cmd/velmardb-cli/lineedit.h"
#include "cmd/velmardb-cli/load.h"
#include "cmd/velmardb-cli/piped_input.h"
#include "cmd/velmardb-cli/resolve.h"
#include "dbdir/dbdir.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/exec/result.h"
#include "repl/shell/shell_interrupt.h"
#include "repl/shell/shell_session.h"
#include "tolvan/security/security.h"
#include "userfunc/manager.h"
#include "velmarkit/config/config.h"

namespace cli {
namespace {

constexpr int kHistoryLimit = 1000;

// Runs f when the scope ends.
template <typename F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

bool isSubcommand(std::string_view word) {
  return word == "fsck" || word == "load" || word == "arrow" || word == "function";
}

// The session loop over standard input and output, with the line source the
// input calls for.
base::Status runSession(const base::ContextPtr& ctx, repl::Executor& ex, const std::string& address,
                        repl::ReconnectFn reconnect) {
  auto [loopCtx, loopCancel] = base::Context::WithCancel(ctx);
  Defer endLoop{[c = loopCancel] { c(); }};

  std::unique_ptr<LineEditor> editor;
  std::optional<FdLineReader> plain;
  std::optional<SignalCanceller> signals;
  repl::LineReader reader;
  if (isInteractive()) {
    auto ed = OpenLineEditor("velmardb> ", historyFile(), kHistoryLimit);
    if (ed) {
      editor = std::move(*ed);
    } else {
      base::LogDebug("line editor not started; reading plain lines", {{"err", ed.error().message()}});
    }
  } else {
    // A signal ends the session, and the statement running then with it. The
    // session's context ends first: the loop, woken by the statement's end,
    // must find it ended, or it would wait for another line.
    signals.emplace([c = loopCancel] {
      c();
      repl::CancelRunningStatement();
    });
  }
  if (editor) {
    reader = [&editor] { return editor->ReadLine(); };
  } else {
    plain.emplace(STDIN_FILENO);
    reader = [&plain] { return plain->ReadLine(); };
  }

  if (isInteractive()) {
    std::cout << "Connected to velmardb at " << address << ". Type .help for help, .quit to exit.\n";
    std::cout.flush();
  }
  auto st = repl::Run(loopCtx, ex, std::move(reader), std::cout, isInteractive(), std::move(reconnect));
  std::cout.flush();
  // Ending the loop by a signal is how a piped session is meant to stop.
  if (!st && loopCtx->Done() && base::Is(st.error(), base::ErrCanceled)) return {};
  return st;
}

// A flag's value the program cannot use, as a usage error.
std::unexpected<base::Error> usageFault(std::string_view flag, const base::Error& err) {
  return std::unexpected(base::Error::WithCauses(std::string(flag) + ": " + err.message(), {ErrUsage, err}));
}

}  // namespace

base::Status applyDialectFlag(repl::Executor& ex, std::string_view text) {
  if (text.empty()) return {};
  VELMAR_ASSIGN_OR_RETURN(auto d, repl::ParseDialect(text));
  ex.SetDialect(d);
  return {};
}

std::string historyFile() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.velmardb_history";
}

bool isInteractive() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

base::Status run(const std::vector<std::string>& words) {
  VELMAR_ASSIGN_OR_RETURN(const Flags f, parseFlags(words));
  if (f.version) {
    std::cout << "velmardb-cli " << repl::release << "\n";
    return {};
  }
  if (f.help) {
    std::cout << usageText();
    return {};
  }
  base::SetLogLevel(f.debug ? base::LogLevel::kDebug : base::LogLevel::kWarn);

  const std::string first = f.args.empty() ? std::string() : f.args.front();
  const std::string oneShot = isSubcommand(first) ? std::string() : oneShotStatements(f);
  // The output format and the dialect are checked before anything runs: a
  // statement that had already written and then failed on its format would
  // invite running it again.
  repl::Format outFormat = repl::Format::Table;
  if (!f.format.empty()) {
    auto parsed = repl::ParseFormat(f.format);
    if (!parsed) return usageFault("-format", parsed.error());
    outFormat = *parsed;
  }
  if (!f.dialect.empty()) {
    if (auto parsed = repl::ParseDialect(f.dialect); !parsed) return usageFault("-dialect", parsed.error());
  }

  // Every other command connects: the crypto library readies itself for the
  // handshake while the settings are read and the server is found.
  std::optional<std::jthread> cryptoReady;
  if (first != "fsck") cryptoReady.emplace([] { tolvan::security::PrepareHandshakeCrypto(); });

  velmarkit::config::ConfigOptions opts;
  opts.Subsystem = "TOOL";
  auto cfg = velmarkit::config::NewWithOptions(std::move(opts));
  if (!cfg) return std::unexpected(base::Error::Wrap("loading config", cfg.error()));

  if (first == "fsck") {
    std::string dir(base::TrimSpace(f.fsckDir));
    if (dir.empty() && f.args.size() > 1) dir = f.args[1];
    if (dir.empty()) dir = dbdir::Resolve(&*cfg);
    VELMAR_ASSIGN_OR_RETURN(const int damaged,
                            runFsck(std::cout, base::PosixFs(), dir, std::string(base::TrimSpace(f.loadTable))));
    std::cout.flush();
    if (damaged >= 1) return std::unexpected(ErrFsckDamage);
    return {};
  }

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Defer endRun{[c = cancel] { c(); }};

  userfunc::Manager functions(ctx);
  if (auto st = functions.Apply(*cfg); !st) {
    base::LogWarn("user functions not loaded; queries calling one will fail", {{"err", st.error().message()}});
  }

  VELMAR_ASSIGN_OR_RETURN(const std::string located, resolveAddress(ctx, *cfg, f));
  std::vector<std::string> members = splitMembers(located);
  if (members.empty()) members.push_back(located);

  if (first == "load") return runLoad(ctx, *cfg, members.front(), f);
  if (first == "function") return runFunction(ctx, *cfg, members.front(), {f.args.begin() + 1, f.args.end()});
  if (first == "arrow") return runArrow(ctx, *cfg, members.front(), f);

  const std::chrono::milliseconds connectLimit{f.connectTimeoutMs};
  // The session goes to the first member that answers in time; the others
  // stay known to the consistent writer.
  auto connectFirst = [&](const std::vector<std::string>& names) -> base::Result<std::pair<DbSession, std::string>> {
    std::optional<base::Error> last;
    for (const std::string& m : names) {
      auto s = connectDB(ctx, *cfg, m, connectLimit);
      if (s) return std::pair{std::move(*s), m};
      if (names.size() > 1) base::LogWarn("member did not answer; trying the next", {{"err", s.error().message()}});
      last = s.error();
    }
    return std::unexpected(*last);
  };
  auto othersThan = [&](const std::string& chosen) {
    std::vector<std::string> rest;
    for (const std::string& m : members)
      if (m != chosen) rest.push_back(m);
    return rest;
  };
  VELMAR_ASSIGN_OR_RETURN(auto connected, connectFirst(members));
  DbSession session = std::move(connected.first);
  const std::string address = connected.second;
  Defer endSession{[&session] {
    if (session.close) session.close();
  }};
  // Aggregates stored on the server parse as aggregates here, and go to it.
  learnServerAggregates(ctx, session.client);

  ControlClients calls = makeControlClients(ctx, *cfg, address, f.consistent,
                                            {.connectLimit = connectLimit, .members = othersThan(address)});
  auto ex = repl::NewExecutor(session.client, f.keyAttr, {}, f.consistent ? calls.applyBatch : repl::ApplyBatchFn(),
                              {}, calls.backup, calls.verify, calls.syncCtl, calls.schedCtl, {}, false,
                              repl::PlaceDecide, {}, 0, 0);
  VELMAR_TRY(applyDialectFlag(*ex, f.dialect));

  if (!oneShot.empty()) {
    auto res = ex->ExecString(oneShot);
    if (!res) {
      // The hint first, then the error as a session shows it, under the text
      // as typed.
      if (auto hint = repl::HintFor(res.error()); !hint.empty()) std::fprintf(stderr, "hint: %s\n", hint.c_str());
      std::ostringstream shown;
      (void)repl::WriteStatementError(shown, oneShot, true, res.error(), "velmardb-cli: ", ex->dialect);
      std::fputs(shown.str().c_str(), stderr);
      return std::unexpected(base::Error::WithCauses(res.error().message(), {ErrReported, res.error()}));
    }
    repl::FormatResult(std::cout, std::move(*res), outFormat);
    std::cout.flush();
    return {};
  }
  // A server that restarted may listen elsewhere: locate it again, and hand
  // the executor the new session and control clients. A transaction open on
  // the old session ended with it.
  auto reconnect = [&, ctx = ctx]() -> base::Result<std::string> {
    VELMAR_ASSIGN_OR_RETURN(std::string relocated, resolveAddress(ctx, *cfg, f));
    members = splitMembers(relocated);
    if (members.empty()) members.push_back(relocated);
    VELMAR_ASSIGN_OR_RETURN(auto again, connectFirst(members));
    DbSession fresh = std::move(again.first);
    const std::string addr = again.second;
    if (session.close) session.close();
    session = std::move(fresh);
    learnServerAggregates(ctx, session.client);
    ex->resetTxn();
    ex->c = session.client;
    calls = makeControlClients(ctx, *cfg, addr, f.consistent, {.connectLimit = connectLimit, .members = othersThan(addr)});
    if (f.consistent) ex->applyBatch = calls.applyBatch;
    ex->backup = calls.backup;
    ex->verify = calls.verify;
    ex->syncCtl = calls.syncCtl;
    ex->schedCtl = calls.schedCtl;
    return addr;
  };
  return runSession(ctx, *ex, address, reconnect);
}

}  // namespace cli
