/*
 * Reads lines from a LineReader and runs each as a meta command, a watch or a statement, until the
 * input ends, a quit command comes or the context ends. Results go to the session's current
 * output, a file or the terminal, while messages go to the terminal writer. Each statement runs
 * under its own context, which Ctrl+C or CancelRunningStatement cancels, and a failed one is
 * reported without ending the loop. A parse error in a WHERE clause is mapped from the server's
 * translated text back to the text as typed, to set a caret under it. A closed connection is
 * remembered and reopened before the next line.
 */
#include "repl/shell/shell_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <utf8proc.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/fs.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/parse/sql.h"
#include "repl/parse/statement.h"
#include "repl/shell/shell_interrupt.h"
#include "rovel/builtins/builtins_case.h"
#include "rovel/dbrpc/client/client.h"

namespace repl {

std::string release = "v0.36.1";

namespace {

// An output stream over a descriptor it owns; closing the stream closes it.
class FdStream final : public std::ostream {
 public:
  // The base is built before buf_ exists, so it starts with no buffer; rdbuf then attaches buf_
  // and also clears the bad state that the null buffer set.
  explicit FdStream(int fd) : std::ostream(nullptr), buf_(fd, std::ios::out) { rdbuf(&buf_); }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

// Spelled out rather than left to isspace, which depends on the locale and is undefined for the
// negative values a char above 0x7F may have.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The contents of the double-quoted literal at the start of text (as the server
// quotes names); false when text does not begin with a whole one.
bool leadingQuoted(std::string_view text, std::string* out) {
  // Callers read out only when this returns true; on a false return it may hold part of the
  // literal.
  if (text.empty() || text[0] != '"') return false;
  out->clear();
  // There is no step in the loop head, because each branch moves i by the length it has read: 1
  // for a plain byte, 2 for an escape, plus its digits.
  for (size_t i = 1; i < text.size();) {
    char c = text[i];
    if (c == '"') return true;
    if (c == '\n') return false;
    if (c != '\\') {
      *out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    char e = text[i + 1];
    i += 2;
    size_t digits = 0;
    switch (e) {
      case 'a': *out += '\a'; continue;
      case 'b': *out += '\b'; continue;
      case 'f': *out += '\f'; continue;
      case 'n': *out += '\n'; continue;
      case 'r': *out += '\r'; continue;
      case 't': *out += '\t'; continue;
      case 'v': *out += '\v'; continue;
      case '\\': *out += '\\'; continue;
      case '"': *out += '"'; continue;
      // The numeric escapes break out of the switch to the shared digit loop below; the others
      // have added their byte and continue with the for loop.
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    // i is already past the backslash and the letter, so this asks that all the digits lie inside
    // text before any is read.
    if (i + digits > text.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = hexDigit(text[i + k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      *out += static_cast<char>(v);
      continue;
    }
    auto cp = static_cast<utf8proc_int32_t>(v);
    // The range is tested on the unsigned v, since eight hex digits can make cp negative.
    // Surrogates and values past the last code point become U+FFFD, so the encoder gets a valid
    // code point and needs at most the 4 bytes of enc.
    if (v > 0x10FFFF || !utf8proc_codepoint_valid(cp)) cp = 0xFFFD;
    utf8proc_uint8_t enc[4];
    out->append(reinterpret_cast<const char*>(enc), static_cast<size_t>(utf8proc_encode_char(cp, enc)));
  }
  return false;
}

void printError(std::ostream& w, const base::Error& err) { fmt::print(w, "error: {}\n", err.message()); }

}  // namespace

// Output starts as the terminal writer, borrowed and not owned, so term must outlive the session.
// closeOutput returns to this same state.
Session::Session(Executor& ex, std::ostream& term, LineReader reader)
    : executor(ex), terminal(term), output(&term), readLine(std::move(reader)) {}

Session::~Session() { closeOutput(); }

// Returns true only for a quit command, which makes Run return; an unknown or failed command
// prints its message and returns false.
bool Session::runMeta(const base::ContextPtr& ctx, std::ostream& w, std::string_view line) {
  line = base::TrimSpace(line);
  size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  // Only the command word is folded, as the names below are in lower case. The argument keeps its
  // case because it may be a path: ".OUTPUT Res.txt" opens Res.txt.
  const std::string cmd = rovel::toLowerKeepBytes(line.substr(0, end));
  const std::string_view arg = base::TrimSpace(line.substr(end));

  if (cmd == ".help" || cmd == ".h" || cmd == "\\?" || cmd == "\\h") {
    if (auto text = helpTopic(base::AsciiLower(arg))) {
      writePaged(w, *text);
    } else {
      fmt::print(w, "no help topic {} (try .help sql, .help meta, .help load or .help all)\n", base::Quote(arg));
    }
  } else if (cmd == ".quit" || cmd == ".exit" || cmd == ".q" || cmd == "\\q") {
    return true;
  } else if (cmd == ".output" || cmd == ".out" || cmd == "\\o") {
    setOutput(w, arg);
  } else if (cmd == ".format" || cmd == ".mode") {
    setFormat(w, arg);
  } else if (cmd == ".dialect") {
    setDialect(w, arg);
  } else if (cmd == ".version" || cmd == ".ver") {
    // Tried last: a false return from runDiagMeta is what makes a command unknown, so a name
    // handled above does not reach it.
    runVersion(w);
  } else if (!runDiagMeta(ctx, w, cmd, arg)) {
    fmt::print(w, "unknown command {} (try .help)\n", base::Quote(cmd));
  }
  return false;
}

// With no argument this just reports the format. A name that does not parse leaves the format as
// it was.
void Session::setFormat(std::ostream& w, std::string_view arg) {
  if (!arg.empty()) {
    auto f = ParseFormat(arg);
    if (!f) {
      printError(w, f.error());
      return;
    }
    format = *f;
  }
  fmt::print(w, "format: {}\n", String(format));
}

void Session::setDialect(std::ostream& w, std::string_view arg) {
  if (arg.empty()) {
    fmt::print(w, "dialect: {}\n", String(executor.dialect));
    return;
  }
  auto d = ParseDialect(arg);
  if (!d) {
    printError(w, d.error());
    return;
  }
  // The dialect is kept in the executor, not in the session, so Run reads it from there when it
  // places an error in a WHERE clause.
  executor.SetDialect(*d);
  fmt::print(w, "dialect: {}\n", String(*d));
  if (*d == DialectANSI)
    w << "  WHERE is read as ANSI SQL over the columns some record of the table holds; a column no record "
         "holds is refused. `.dialect rovel` to go back.\n";
}

void Session::setOutput(std::ostream& w, std::string_view arg) {
  // The old file goes first. If the same path is opened again, its buffered rows are written
  // before O_TRUNC empties the file, not into the new contents; and if the open fails, output is
  // already back on the terminal.
  closeOutput();
  if (arg.empty() || base::AsciiEqualFold(arg, "stdout") || arg == "-") {
    w << "output: stdout\n";
    return;
  }
  // One pair of quotes around the name is dropped, so .output "my rows.txt" opens my rows.txt.
  std::string path = stripQuotes(arg);
  // A name with a NUL byte would open a shorter name than the one reported.
  int fd = path.find('\0') == std::string::npos
               ? ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
               : (errno = EINVAL, -1);
  if (fd < 0) {
    printError(w, base::SysError("open " + path, errno));
    return;
  }
  outputFile = std::make_unique<FdStream>(fd);
  // A copy for the device check in outputIsCharDevice; the stream owns the descriptor and closes
  // it.
  outputFd = fd;
  output = outputFile.get();
  outputPath = std::move(path);
  arrowWritten = false;
  fmt::print(w, "output: {}\n", outputPath);
}

void Session::closeOutput() {
  if (outputFile) outputFile->flush();
  // Destroying the stream closes the descriptor, and output still points at it until it is reset
  // below, so nothing may be written in between.
  outputFile.reset();
  outputFd = -1;
  outputPath.clear();
  output = &terminal;
  arrowWritten = false;
}

bool Session::outputIsCharDevice() const {
  if (outputFile) return isCharDevice(outputFd);
  // The terminal writer is a file only when it is the process's standard output.
  return output == &std::cout && isCharDevice(STDOUT_FILENO);
}

// The Arrow bytes go to the current output and every message to w. A result that is not from a
// SELECT is shown on w as a table instead.
void Session::writeArrow(std::ostream& w, std::string_view text, const Result& r) {
  if (!r.IsSelect) {
    FormatResult(w, r, Format::Table);
    return;
  }
  if (outputIsCharDevice()) {
    w << "error: arrow output is binary; redirect it first (`.output results.arrows`) or use `.format table`\n";
    return;
  }
  // Only the text is passed in, and running a statement may change its parsed form, so the
  // statement is parsed afresh for WriteArrow.
  auto stmt = executor.ParseStatement(text);
  if (!stmt) {
    printError(w, stmt.error());
    return;
  }
  if (arrowWritten)
    fmt::print(w,
               "note: appending a second Arrow stream to {}; most readers will see only the first. "
               "`.output <file>` again to start a new one\n",
               outputPath.empty() ? std::string("stdout") : outputPath);
  auto written = executor.WriteArrow(*output, **stmt, r);
  output->flush();
  if (!written) {
    printError(w, written.error());
    return;
  }
  // Set only after a whole stream was written. The next SELECT to the same output then gets the
  // note above but is still appended; .output clears the flag.
  arrowWritten = true;
  fmt::print(w, "arrow: {} row(s)\n", r.Rows.size());
}

void Session::showSchedules(std::ostream& w) {
  auto tables = executor.Tables();
  if (!tables) {
    printError(w, tables.error());
    return;
  }
  bool found = false;
  // The table list is checked before the query, so a database without the table answers "no
  // schedules" and the query is not run.
  for (const auto& t : *tables) found = found || base::AsciiEqualFold(t, "schedules");
  if (!found) {
    w << "no schedules\n";
    return;
  }
  auto r = executor.ExecString(
      "SELECT Name, EveryText, Target, Runs, Failures, Skips, LastStart, LastSuccess, CoveredThrough, LastRows, "
      "LastError, Unusable FROM schedules");
  if (!r) {
    printError(w, r.error());
    return;
  }
  if (r->Rows.empty()) {
    w << "no schedules\n";
    return;
  }
  // The rows follow .output and .format like those of a typed SELECT, while the notices and errors
  // above stay on w.
  FormatResult(*output, *r, format);
  output->flush();
}

// Adds a line under an error that is already printed, so each failure here, from a table name that
// can't be read to an empty owner, ends it silently.
void Session::explainOwner(std::ostream& w, const base::Error& err) {
  std::string table = ReadOnlyTable(err);
  if (table.empty() || !executor.HasSyncControl()) return;
  auto owner = executor.SyncControl("owner", table, {});
  if (!owner || owner->empty()) return;
  fmt::print(w, "  owner: {}\n", *owner);
}

namespace {

// Runs one statement as the loop parsed it (parsing the line again was a
// share of the shell's own work per statement) under a context of its own, which a Ctrl+C cancels when interruptible; *interrupted
// tells whether one came. It is not the session's: a line read before a signal
// ended a piped session still runs; one running when the signal comes is
// cancelled through CancelRunningStatement.
base::Result<Result> execStatement(Executor& executor, base::Result<std::unique_ptr<Statement>>& parsed,
                                   bool interruptible, bool* interrupted) {
  // A parse error comes back the same way as a run error, so Run has one place that reports both.
  if (!parsed) return std::unexpected(parsed.error());
  auto [stmtCtx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto restore = executor.SetOpContext(stmtCtx);
  std::optional<InterruptCatch> ctrlC;
  std::optional<RunningStatement> running;
  // Just one of the two is set. An interactive shell cancels on SIGINT; otherwise the cancel is
  // registered for CancelRunningStatement and SIGINT is left alone.
  if (interruptible) {
    ctrlC.emplace(cancel);
  } else {
    running.emplace(cancel);
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = executor.Exec(**parsed);
  if (r) {
    // The time covers Exec alone, not the parsing, and is set only on a result.
    r->Duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  }
  if (ctrlC) {
    // Release comes before the flag is read: it joins the waiting thread, which first handles an
    // interrupt still in the pipe. After it the flag is final and notify can't run any more.
    ctrlC->release();
    *interrupted = ctrlC->interrupted();
  }
  // The executor gets its earlier context back before this one is cancelled, so it is not left
  // holding a cancelled context.
  restore();
  cancel();
  return r;
}

// whereErrorOffset over the statement as parsed: running it may have changed
// its WHERE (subqueries folded in, another dialect lowered).
std::optional<size_t> whereErrorOffsetAsTyped(std::string_view line, const base::Error& err, Dialect dialect) {
  // Text that does not parse in this dialect gives no offset, and the caller prints the plain
  // message.
  auto parsed = ParseIn(dialect, line);
  return parsed ? whereErrorOffset(line, **parsed, err) : std::nullopt;
}

}  // namespace

// Returns success at the end of input or on a quit command, and an error when ctx has ended or
// reading fails. Errors of single statements are printed and the loop goes on.
base::Status Run(const base::ContextPtr& ctx, Executor& executor, LineReader readLine, std::ostream& terminal,
                 bool interruptible, ReconnectFn reconnect) {
  Session s(executor, terminal, std::move(readLine));
  bool lost = false;  // the last statement found the connection closed
  for (;;) {
    // Looked at between lines; a statement that is running has a context of its own and is not
    // ended by this one.
    if (auto err = ctx->Err()) return std::unexpected(*err);
    auto line = s.readLine();
    if (!line) {
      if (base::Is(line.error(), ErrEndOfInput)) return {};
      return std::unexpected(line.error());
    }
    std::string_view text = base::TrimSpace(*line);
    if (text.empty()) continue;
    // Reconnecting waits for the next line that is not blank, and comes before meta commands too,
    // as they may use the connection.
    if (lost && reconnect) {
      lost = false;
      // Read before reconnect is called, since the question is whether the old connection had a
      // transaction open.
      const bool inTx = executor.InTransaction();
      if (auto addr = reconnect()) {
        fmt::print(terminal, "reconnected to velmardb at {}\n", *addr);
        if (inTx) terminal << "  the open transaction was lost with the old connection; nothing of it was committed\n";
      } else {
        printError(terminal, base::Error::Wrap("the connection to the server closed, and reconnecting failed",
                                               addr.error()));
        // The line is still handled after this message; the flag is set again so that a later line
        // can try once more.
        lost = true;
      }
      terminal.flush();
    }
    if (text[0] == '.' || text[0] == '\\') {
      // Ctrl+C in a pager or during a long diagnostic ends that, not the shell.
      auto [metaCtx, cancel] = base::Context::WithCancel(base::Context::Background());
      auto restore = executor.SetOpContext(metaCtx);
      std::optional<InterruptCatch> ctrlC;
      if (interruptible) ctrlC.emplace(cancel);
      bool quit = s.runMeta(ctx, terminal, text);
      // Ends the catch first, joining its thread, so that no late Ctrl+C calls cancel while the
      // executor's context is being put back.
      ctrlC.reset();
      restore();
      cancel();
      terminal.flush();
      if (quit) return {};
      continue;
    }
    auto parsed = executor.ParseStatement(text);
    // A parse error is not reported here: it falls through to execStatement, which returns it.
    if (parsed && (*parsed)->Kind == StmtWatch) {
      s.runWatch(ctx, terminal, **parsed);
      terminal.flush();
      continue;
    }
    bool interrupted = false;
    const bool parsedOK = parsed.has_value();
    auto r = execStatement(executor, parsed, interruptible, &interrupted);
    // Only a failed statement is reported as cancelled. One that finished in spite of a Ctrl+C
    // still shows its result.
    if (!r && interrupted) {
      terminal << "cancelled: the statement was interrupted (Ctrl+C)\n";
    } else if (!r) {
      // True means the caret form was printed. That is a syntax error in the WHERE clause, so the
      // connection test, the hint and the owner line are skipped.
      if (!WriteStatementError(terminal, text, parsedOK, r.error(), "error: ", executor.dialect)) {
        lost = base::Is(r.error(), rovel::dbrpc::ErrConnClosed);
        if (lost && reconnect) terminal << "  the connection to the server closed; the next statement reconnects first\n";
        if (std::string hint = HintFor(r.error()); !hint.empty()) fmt::print(terminal, "  hint: {}\n", hint);
        s.explainOwner(terminal, r.error());
      }
    } else if (s.format == Format::Arrow) {
      s.writeArrow(terminal, text, *r);
    } else {
      FormatResult(*s.output, std::move(*r), s.format);
      s.output->flush();
    }
    terminal.flush();
  }
}

namespace {

// text is a view into the string that was cut, so that string must outlive the tokens.
struct textToken {
  std::string_view text;
  size_t at;  // byte offset in the text it was cut from
};

// The dot keeps a.b and 1.5 whole, and bytes from 0x80 up keep a UTF-8 name in one token.
bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || (static_cast<unsigned char>(c) & 0x80) != 0;
}

// A coarse cut of SQL or record-language text into words, quoted strings and
// operators, enough to line the two spellings of one clause up.
std::vector<textToken> cutTokens(std::string_view t) {
  std::vector<textToken> out;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (c == '\'' || c == '"') {
      while (j < t.size() && t[j] != c) j += (t[j] == '\\' && j + 1 < t.size()) ? 2 : 1;
      // Steps over the closing quote. A literal that is not closed has left j at the end of the
      // text, and the min keeps it there.
      j = std::min(j + 1, t.size());
    } else if (wordByte(c)) {
      while (j < t.size() && wordByte(t[j])) ++j;
    } else {
      // A byte that starts none of these stays a token of its own. "=!=" is listed so that it is
      // not cut into "=" and "!=".
      for (std::string_view op : {"==", "!=", "<>", "<=", ">=", "&&", "||", "=?=", "=!="})
        if (t.substr(i, op.size()) == op) j = std::max(j, i + op.size());
    }
    out.push_back({t.substr(i, j - i), i});
    i = j;
  }
  return out;
}

// Whether a token as typed and its translation are the same token.
bool sameToken(std::string_view typed, std::string_view translated) {
  if (typed == translated) return true;
  const bool quoted = !typed.empty() && (typed[0] == '\'' || typed[0] == '"');
  // The contents are not compared, because quoting and escapes may differ between the two
  // spellings: 'bob' matches any token that starts with a double quote.
  if (quoted) return !translated.empty() && translated[0] == '"';
  struct Spelling {
    std::string_view sql, rovel;
  };
  // The typed side matches in any case, so "and" pairs with "&&". IS with "isnt" serves the token
  // the parser stopped in; for tokens before it, whereErrorOffset also asks for the NOT.
  for (const Spelling& sp : {Spelling{"=", "=="}, Spelling{"<>", "!="}, Spelling{"AND", "&&"}, Spelling{"OR", "||"},
                             Spelling{"NOT", "!"}, Spelling{"IS", "is"}, Spelling{"IS", "isnt"},
                             Spelling{"NULL", "undefined"}})
    if (base::AsciiEqualFold(typed, sp.sql) && translated == sp.rovel) return true;
  return false;
}

}  // namespace

// Gives the byte offset in line where the server's parser stopped. Any doubt on the way gives
// nullopt, as no caret is better than one in the wrong place.
std::optional<size_t> whereErrorOffset(std::string_view line, const Statement& s, const base::Error& err) {
  if (s.Where.empty() || s.WhereRaw.empty()) return std::nullopt;
  const std::string& msg = err.message();
  constexpr std::string_view kBad = "bad constraint ";
  const size_t bad = msg.find(kBad);
  std::string constraint;
  // The constraint quoted in the message must equal this statement's translated clause; otherwise
  // its column counts in some other text.
  if (bad == std::string::npos || !leadingQuoted(std::string_view(msg).substr(bad + kBad.size()), &constraint) ||
      constraint != s.Where)
    return std::nullopt;
  constexpr std::string_view kAt = ": parse error at line 1, col ";
  const size_t at = msg.find(kAt, bad);
  if (at == std::string::npos) return std::nullopt;
  size_t col = 0;
  // The bound on col ends the loop before a long run of digits could overflow a 64-bit size_t.
  for (size_t i = at + kAt.size(); i < msg.size() && msg[i] >= '0' && msg[i] <= '9' && col < (size_t{1} << 32); ++i)
    col = col * 10 + static_cast<size_t>(msg[i] - '0');
  // Columns count from 1, so 0 means that no digits were there.
  if (col == 0 || constraint.find('\n') != std::string::npos) return std::nullopt;
  const size_t rawAt = line.find(s.WhereRaw);
  if (rawAt == std::string::npos) return std::nullopt;

  const std::vector<textToken> typed = cutTokens(s.WhereRaw);
  const std::vector<textToken> translated = cutTokens(constraint);
  const size_t stop = col - 1;
  size_t t = 0;
  size_t k = 0;
  // Walks both token lists in step up to the column. With "a = 1 )" typed, "a == 1 )" translated
  // and col 8, stop is 7; three tokens end by then, the fourth ends at 8 and breaks the loop, and
  // the ")" typed at offset 6 is the place.
  for (; k < translated.size(); ++k) {
    if (translated[k].at + translated[k].text.size() > stop) break;  // the token the parser stopped in
    // IS NOT NULL is two tokens translated: "isnt undefined".
    if (t + 1 < typed.size() && base::AsciiEqualFold(typed[t].text, "IS") && translated[k].text == "isnt") {
      if (!base::AsciiEqualFold(typed[t + 1].text, "NOT")) return std::nullopt;
      t += 2;
      continue;
    }
    if (t >= typed.size() || !sameToken(typed[t].text, translated[k].text)) return std::nullopt;
    ++t;
  }
  // The parser read every token and wanted more, so the caret goes just past the clause.
  if (k == translated.size()) return rawAt + s.WhereRaw.size();  // at the end of the clause
  if (t >= typed.size() || !sameToken(typed[t].text, translated[k].text)) return std::nullopt;
  return rawAt + typed[t].at;
}

// text must be the statement as typed and parsed must tell whether it parsed, since a caret is
// tried only then. Returns true when the caret form was written.
bool WriteStatementError(std::ostream& w, std::string_view text, bool parsed, const base::Error& err,
                         std::string_view lead, Dialect dialect) {
  if (auto offset = parsed ? whereErrorOffsetAsTyped(text, err, dialect) : std::nullopt) {
    // As psql does: the statement as typed, and a caret under the place.
    const std::string& msg = err.message();
    const size_t colAt = msg.find(", col ");
    const size_t reasonAt = colAt == std::string::npos ? std::string::npos : msg.find(": ", colAt);
    std::string reason = reasonAt == std::string::npos ? std::string("syntax error") : msg.substr(reasonAt + 2);
    reason = reason.substr(0, reason.find('\n'));
    // Both lines have the same two-space indent, and the padding is the display width of the text
    // before the offset, not its byte count, so the caret lines up under text that is not ASCII.
    fmt::print(w, "{}the WHERE clause does not parse: {}\n  {}\n  {}^\n", lead, reason, text,
               std::string(displayWidth(text.substr(0, *offset)), ' '));
    return true;
  }
  fmt::print(w, "{}{}\n", lead, statementErrorText(err));
  return false;
}

std::string statementErrorText(const base::Error& err) {
  std::string_view text = err.message();
  // Prefixes may be nested in any order, so passes repeat until one removes nothing: "dbrpc:
  // rovel-db: dbrpc: x" becomes "x". A message that is only a prefix is kept, so the result is not
  // emptied.
  for (bool more = true; more;) {
    more = false;
    for (std::string_view prefix : {"dbrpc: ", "rovel-db: "}) {
      if (text.starts_with(prefix) && text.size() > prefix.size()) {
        text.remove_prefix(prefix.size());
        more = true;
      }
    }
  }
  return std::string(text);
}

// An empty string means there is no hint. The read-only table error is known by its kind, the
// read-only connection only by words in its message.
std::string HintFor(const base::Error& err) {
  if (base::Is(err, rovel::dbrpc::ErrTableReadOnly))
    return "the table is maintained by a writer inside the daemon (jobqd sync, replication, or a managed history "
           "importer), or written only by the identities its VELMARDB_TABLE_<NAME>_OWNER setting names, so every "
           "other client -- DAEMON included -- may read and watch it but not modify it. Write to another table. "
           "Operators: `.truncate`, `.rotate` and `.retention` on it are routed through its owner, and `.resync` "
           "rebuilds a jobqd-sync table from the jobqd's files.";
  if (err.message().find("read-only connection") != std::string::npos)
    return "the daemon authorized this connection READ-only, so writes are refused. Writing (INSERT/UPDATE/DELETE) "
           "needs WRITE authorization: check the daemon's ALLOW_WRITE / DENY_WRITE and that your client "
           "authenticated (an anonymous client typically only gets READ). If the daemon is a leader-follower "
           "follower or a consistent replica it serves reads only -- direct writes to the leader (or use "
           "-consistent).";
  return "";
}

// Gives the table name only when both the error kind and the start of the server's message fit:
// read-only table "jobs" gives jobs. An empty string tells explainOwner to stop.
std::string ReadOnlyTable(const base::Error& err) {
  if (!base::Is(err, rovel::dbrpc::ErrTableReadOnly)) return "";
  const rovel::dbrpc::ServerError* se = rovel::dbrpc::AsServerError(err);
  constexpr std::string_view kPrefix = "read-only table ";
  if (se == nullptr || !std::string_view(se->Msg).starts_with(kPrefix)) return "";
  std::string table;
  if (!leadingQuoted(std::string_view(se->Msg).substr(kPrefix.size()), &table)) return "";
  return table;
}

std::string stripQuotes(std::string_view text) {
  text = base::TrimSpace(text);
  // Removes one matching pair and leaves escapes as they are. The size test keeps a lone quote,
  // which is both front and back, from being cut as a pair.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

void writePaged(std::ostream& w, std::string_view text) {
  std::string pager = "less -FRX";
  // An unset PAGER keeps the default; one set to blanks turns paging off below.
  if (const char* p = std::getenv("PAGER"); p != nullptr) pager = p;
  if (&w != &std::cout || base::TrimSpace(pager).empty() || !::isatty(STDOUT_FILENO)) {
    w << text;
    return;
  }
  // Text still in the stream's buffer must reach the terminal before the pager writes there.
  w.flush();
  // A pager left before the end closes the pipe: the rest is dropped, and the
  // write fails instead of raising SIGPIPE.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old);
  FILE* p = ::popen(pager.c_str(), "w");
  if (p == nullptr) {
    ::sigaction(SIGPIPE, &old, nullptr);
    w << text;
    return;
  }
  (void)std::fwrite(text.data(), 1, text.size(), p);
  // Waits for the pager to end. It also writes what stdio still holds, which can hit a closed
  // pipe, so SIGPIPE must stay ignored until it returns.
  const int status = ::pclose(p);
  ::sigaction(SIGPIPE, &old, nullptr);
  // A pager that could not be started (sh's 127) leaves the text unshown.
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127) w << text;
}

// True for a terminal, but also for other character devices such as /dev/null. A negative or
// closed descriptor gives false.
bool isCharDevice(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace repl
