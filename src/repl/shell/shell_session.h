// The shell's read-eval loop: one line at a time, dot-commands handled by the
// session itself, WATCH statements run as live tails, every other statement
// through the Executor, results printed in the session's format to its output
// target. Errors never end a session; they print with an explanatory hint.
#pragma once

#include <iosfwd>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repl/exec/format.h"
#include "repl/shell/line_source.h"
#include "velmarkit/version/version.h"

namespace rovel::dbrpc {
struct Diagnostics;
}

namespace repl {

class Executor;
struct Statement;
struct Result;
enum Dialect : int;

// The state of one run of the loop, handed to every dot-command.
class Session {
 public:
  Session(Executor& executor, std::ostream& terminal, LineReader readLine);
  ~Session();  // closes the output file
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one dot-command line; true means end the session.
  bool runMeta(const base::ContextPtr& ctx, std::ostream& w, std::string_view line);
  void setFormat(std::ostream& w, std::string_view arg);
  void setDialect(std::ostream& w, std::string_view arg);
  void setOutput(std::ostream& w, std::string_view arg);
  void closeOutput();
  // Arrow output of one result of statement text under format arrow.
  void writeArrow(std::ostream& w, std::string_view text, const Result& r);
  // The .schedules listing.
  void showSchedules(std::ostream& w);
  // The "  owner: " line of a read-only-table error, when the server names one.
  void explainOwner(std::ostream& w, const base::Error& err);

  // Runs one WATCH statement to its end (Ctrl+C, its limit, the end of the
  // stream or of ctx); prints its own errors.
  void runWatch(const base::ContextPtr& ctx, std::ostream& w, const Statement& s);

  // The diagnostic and administration commands; false when cmd is none of them.
  bool runDiagMeta(const base::ContextPtr& ctx, std::ostream& w, std::string_view cmd, std::string_view arg);

  // The shared paths of the diagnostic commands (shell_diag.cc). withDiag and
  // withBasicDiag fetch the full or basic diagnostics record of table and call
  // display with it; on failure they print the error and call nothing.
  using DiagDisplay = std::function<void(std::ostream&, const rovel::dbrpc::Diagnostics&)>;
  void withDiag(std::ostream& w, std::string_view table, const DiagDisplay& display);
  void withBasicDiag(std::ostream& w, std::string_view table, const DiagDisplay& display);
  // Runs one admin action and prints its outcome.
  void adminTable(std::ostream& w, std::string_view table, std::string_view action,
                  const std::vector<std::string>& args);
  // Runs one admin action on one table or, with "all" / "-all", on every table.
  void maintenance(std::ostream& w, std::string_view rest, std::string_view action);
  // The table-word convention: the first word when it names an existing table,
  // else the current table; the remaining words as arguments.
  std::pair<std::string, std::vector<std::string>> tableWord(std::string_view rest);

  // Whether statement results go to a character device (the terminal itself).
  bool outputIsCharDevice() const;

  Executor& executor;
  std::ostream& terminal;         // messages, errors, hints, dot-command and WATCH output
  std::ostream* output;           // statement results; the terminal or the output file
  std::unique_ptr<std::ostream> outputFile;  // opened by .output
  int outputFd = -1;              // its descriptor, for the character-device test
  std::string outputPath;         // as given
  bool arrowWritten = false;      // an Arrow stream went to the current output target
  Format format = Format::Table;
  std::string currentTable = "ads";
  LineReader readLine;
};

// The loop. No error at end of input and after a quit command; the reader's
// error otherwise; the context's error when it was cancelled. With
// interruptible, a SIGINT (Ctrl+C) while a statement runs cancels that
// statement, which then reports that it was cancelled, and the loop goes on.
//
// reconnect, when given, opens a new session to the server (located again)
// and hands it to the executor, giving the address it reached. After a
// statement fails because the connection closed, the loop calls it once
// before the next statement or dot-command and says what came of it.
using ReconnectFn = std::function<base::Result<std::string>()>;
[[nodiscard]] base::Status Run(const base::ContextPtr& ctx, Executor& executor, LineReader readLine,
                               std::ostream& terminal, bool interruptible = false, ReconnectFn reconnect = nullptr);

// A statement's error as the user is shown it: without the prefixes that name
// the client's internal layers ("dbrpc: ", "rovel-db: ") at its start.
[[nodiscard]] std::string statementErrorText(const base::Error& err);
// Where in the statement line a WHERE clause error of the server points: the
// byte offset in line of the token the server's parser stopped at in the
// translated constraint, found by lining up the tokens of the clause as typed
// with those of its translation; nullopt when err is no such error or the two
// do not line up token for token.
[[nodiscard]] std::optional<size_t> whereErrorOffset(std::string_view line, const Statement& s,
                                                     const base::Error& err);
// Writes a statement's error as a session shows it, after lead: a WHERE
// clause the server cannot parse as the statement typed with a caret under
// the place (true), else the error without its layers' prefixes (false),
// when the caller may add what it knows. The text is read again in dialect
// (Dialect{} is the default, rovel) to find the place.
bool WriteStatementError(std::ostream& w, std::string_view text, bool parsed, const base::Error& err,
                         std::string_view lead = "error: ", Dialect dialect = Dialect{});
// An explanatory hint for err, or empty.
[[nodiscard]] std::string HintFor(const base::Error& err);
// The table a read-only-table error names, or empty.
[[nodiscard]] std::string ReadOnlyTable(const base::Error& err);
// Trimmed text without one pair of matching single or double quotes around it.
[[nodiscard]] std::string stripQuotes(std::string_view text);
// Whether the descriptor is open on a character device.
[[nodiscard]] bool isCharDevice(int fd);
// Every help topic, as .help all prints it.
[[nodiscard]] std::string_view helpText();
// The text of one .help topic (empty: the overview that lists them); nullopt
// for a topic there is none of.
[[nodiscard]] std::optional<std::string_view> helpTopic(std::string_view topic);
// Writes text to w, through $PAGER (default "less -FRX"; empty: none) when w
// is the process's standard output and that is a terminal.
void writePaged(std::ostream& w, std::string_view text);

// The .version report.
void runVersion(std::ostream& w);
// The report of the given build information (present: the program carries any).
void writeVersion(std::ostream& w, const velmarkit::version::BuildInfo& info, bool present);

// The program's release string (".version", "-version"); set by the program
// before the session starts.
extern std::string release;

}  // namespace repl
