// velmardb-history-import: runs one import job. The server's importer
// supervision starts it as "run -name <job> -addr <server> -cursor-file
// <file> -status-file <file>" with a session minted for it; an operator can
// run it by hand. It reads its job from the Velmar configuration, connects
// to the server as a database client (retrying with waits of 1 s doubling
// to 32 s), and imports until SIGINT or SIGTERM. Exit status 0 after a
// signal or the usage text, 3 when the target table belongs to another
// writer in the server (the supervision then leaves it stopped), 1 for any
// other error.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/shell/shell.h"

namespace historyimport {

inline constexpr std::string_view kUsage =
    "velmardb-history-import \xe2\x80\x94 pull jobqd history from a pool into velmardb\n"
    "\n"
    "  velmardb-history-import run -name <job> [-addr HOST:PORT] [-cursor-file PATH] [-debug]\n"
    "\n"
    "The job's settings come from VELMAR_CONFIG (VELMARDB_HISTORY_IMPORT_<NAME>_*).\n"
    "-addr defaults to VELMARDB_ADDRESS_FILE / $(LOG)/.velmardb_address / VELMARDB_HOST.\n"
    "-cursor-file defaults to $(LOG)/history-import-<name>.cursors.json.\n";

// How long the jobqd may wait for the importer to take its records: the
// whole of a first import, not the query client's default of 5 s, so that an
// import slower than the jobqd's sending still runs to its end.
inline constexpr std::chrono::hours kImportWriteTimeout{24};

struct ProgramIO {
  std::FILE* out = stdout;  // the usage, when asked for
  std::FILE* err = stderr;
  base::ContextPtr ctx;  // none: one that ends on SIGINT or SIGTERM
  // Waits between connection attempts; returns true when ctx ended.
  std::function<bool(const base::ContextPtr&, std::chrono::nanoseconds)> sleep;
};

// The whole command line after the program name; the exit status.
[[nodiscard]] int Main(const std::vector<std::string>& args, const ProgramIO& io);

// Finds the server (addrFlag when given, else the environment, address file
// or configuration) and connects as a database client; failures read
// "... -- or pass -addr" and "connecting to velmardb at ADDR: ...".
[[nodiscard]] base::Result<plugins::Dialed> dialDaemon(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                                       const std::string& addrFlag);

// The cursor file when -cursor-file is not given: LOG, else TMPDIR, else /tmp.
[[nodiscard]] std::string defaultCursorFile(std::string_view log, const char* tmpdir, std::string_view job);
// The skipped-record directory beside the cursor file.
[[nodiscard]] std::string defaultSkippedDir(const std::string& cursorFile, std::string_view job);
// The waits between failed connection attempts: 1, 2, 4 ... 32, 32, ... s.
[[nodiscard]] std::chrono::seconds nextWait(std::chrono::seconds wait);

}  // namespace historyimport
