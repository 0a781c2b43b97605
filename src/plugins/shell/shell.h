// The command shell the exporter plug-in programs share: the subcommands
// create, drop, list and run, finding the server, and connecting to it with
// the session the server minted for its child. Each program fills a Program
// with its texts, its create command and how one run attempt exports a
// definition; the shell does the rest alike for all of them.
//
// run alternates an attempt (connect, read the definition, build the output,
// run the kind's Runner) with a wait of 1 s doubling to 32 s, until SIGINT or
// SIGTERM; nothing survives from one attempt to the next but the state stored
// in the server.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbconnect/connect.h"
#include "plugins/runloop/log.h"
#include "plugins/runloop/runner.h"
#include "velmarkit/config/config.h"

namespace rovel::dbrpc {
class Client;
}

namespace plugins {

// A context that ends on the first SIGINT or SIGTERM, for as long as it
// lives. The signals are blocked in every thread started after it and taken
// by one waiting thread.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  base::ContextPtr ctx;

 private:
  base::CancelFunc cancel_;
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// A database session and how to close it (the client first, then the
// Tolvan connection).
using Dialed = dbconnect::Session;
// Loads the configuration, finds the server (addr when given) and connects.
using DialFunc = std::function<base::Result<Dialed>(const base::ContextPtr&, const std::string& addr)>;

struct Program {
  std::string prefix;      // "kafkasync": messages and logs
  std::string name;        // "velmardb-plugin-kafka": the usage and the fatal error line (empty: prefix)
  std::string kind;        // "kafka": the kind stored in definitions
  std::string usageFirst;  // the usage text's first line
  std::string createLine;  // the usage text's create line
  // The create subcommand over its arguments; prints its confirmation to out.
  std::function<base::Status(const base::ContextPtr&, const std::vector<std::string>&, const DialFunc&, std::FILE*)>
      create;
  // One attempt's export of the named definition's configuration over two
  // connected clients: calls for the state, and the watch alone on the
  // other (one connection's frames are read in order, so a full watch queue
  // would hold back the reply to a state call the session waits for while
  // the watch waits for the session); returns the Runner's result.
  std::function<base::Status(const base::ContextPtr&, const std::string& name, std::string_view config,
                             const std::shared_ptr<rovel::dbrpc::Client>& calls,
                             const std::shared_ptr<rovel::dbrpc::Client>& watch, Logger&)>
      run;
};

[[nodiscard]] std::string usageText(const Program& p);

// A refusal of the command line, which the program answers with status 2.
[[nodiscard]] base::Error UsageError(std::string message);

// The server's address: addr when not empty, else the first non-blank line
// of the address file (VELMARDB_ADDRESS_FILE, else LOG/.velmardb_address),
// else VELMARDB_HOST.
[[nodiscard]] base::Result<std::string> locateDaemon(const velmarkit::config::ConfigGetter& cfg,
                                                     std::string_view addr);

// The configuration the plug-ins read (subsystem TOOL).
[[nodiscard]] base::Result<velmarkit::config::Config> loadToolConfig();

// Connects to address for the database command, resuming the inherited
// session when there is one; the limit covers the handshake only.
[[nodiscard]] base::Result<Dialed> connect(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                           const std::string& address);
// loadToolConfig, locateDaemon, connect.
[[nodiscard]] base::Result<Dialed> dial(const base::ContextPtr& ctx, const std::string& addr);

// Stores a definition as create does after its checks: dial, CreateExporter,
// print line to out, close.
[[nodiscard]] base::Status createDefinition(const base::ContextPtr& ctx, const DialFunc& dialer,
                                            const std::string& addr, const std::string& name,
                                            std::string_view kind, std::string_view config, std::string_view line,
                                            std::FILE* out);

// What list says of an exporter's run, from the state its child saves (none:
// no state yet), the time now and the liveness limit, both in seconds.
[[nodiscard]] std::string runStateText(const std::optional<std::string>& state, std::int64_t now,
                                       std::int64_t liveness);

// Pieces at commas, trimmed, the empty ones dropped.
[[nodiscard]] std::vector<std::string> splitCSV(std::string_view text);

struct ShellIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  DialFunc dialer = dial;
  SleepFunc sleep = sleepCtx;
  // The run's context; none makes one that ends on SIGINT or SIGTERM.
  base::ContextPtr ctx;
};

// The whole command line after the program name; the exit status.
[[nodiscard]] int runShell(const Program& p, const std::vector<std::string>& args, const ShellIO& io);
[[nodiscard]] int Main(const Program& p, int argc, char** argv);

}  // namespace plugins
