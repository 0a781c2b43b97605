/*
 * Carries out the shell's dot commands for looking at tables and maintaining them.
 * Session::runDiagMeta finds the handler for a command word and passes it the rest of the line;
 * the handler splits that text, calls the session's executor and writes the outcome to the given
 * stream. Failures are printed there and not returned. Table actions such as compact or truncate
 * go through Session::adminTable, which Session::maintenance repeats when all tables are asked
 * for. The handlers share the session's currentTable: .use sets it, and several commands fall back
 * on it when no table is named.
 */
#include "repl/shell/shell_diag.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/shell/shell_session.h"
#include "rovel/builtins/builtins_case.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/diag.h"

namespace repl {

namespace {

// Tests the ASCII blanks by value, so the result does not depend on the locale and bytes of
// non-ASCII characters count as part of a word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void printError(std::ostream& w, const base::Error& err) { fmt::print(w, "error: {}\n", err.message()); }

// A duration text in nanoseconds, "0" included; nullopt when it does not parse.
std::optional<int64_t> parseDurationText(std::string_view text) {
  // A bare zero has no unit, so it is answered before the parser is asked. The optional keeps a
  // valid 0 apart from a text that does not parse.
  if (text == "0" || text == "+0" || text == "-0") return 0;
  int64_t ns = 0;
  // A true result from parseDuration means failure; ns is only used after a false one.
  if (parseDuration(text, ns)) return std::nullopt;
  return ns;
}

// A positive duration rounded to a multiple of m, halves up; saturates at the top.
int64_t roundTo(int64_t d, int64_t m) {
  const int64_t r = d % m;
  // With m = 10000, d = 1234567 leaves r = 4567, and 9134 is below m, so it goes down to 1230000.
  // For d = 1235000 the doubled remainder equals m and the result is 1240000.
  if (r + r < m) return d - r;
  // Compared before the addition, because signed overflow would be undefined.
  if (d > std::numeric_limits<int64_t>::max() - (m - r)) return std::numeric_limits<int64_t>::max();
  return d + m - r;
}

void printHint(std::ostream& w, const base::Error& err) {
  if (std::string hint = HintFor(err); !hint.empty()) fmt::print(w, "  hint: {}\n", hint);
}

// No other letter folds to a, l or their capitals, so ASCII folding is exact here.
bool equalsAll(std::string_view word) { return base::AsciiEqualFold(word, "all"); }

// Works on the current table only; the words after `on` are durations, never a table name.
void runTimeTravel(Session& s, std::ostream& w, std::string_view rest) {
  const auto words = splitWords(rest);
  if (words.empty()) {
    w << "usage: .timetravel on <window> [checkpoint] | off   (e.g. .timetravel on 168h 1m)\n";
    return;
  }
  // Lower-cased for the comparisons only; the error below quotes the word as typed.
  const std::string sub = rovel::toLowerKeepBytes(words[0]);
  if (sub == "off" || sub == "disable") {
    s.adminTable(w, s.currentTable, "timetravel.disable", {});
    return;
  }
  if (sub != "on" && sub != "enable") {
    fmt::print(w, "unknown .timetravel subcommand {} (use: on <window> [checkpoint] | off)\n", base::Quote(words[0]));
    return;
  }
  if (words.size() < 2) {
    w << "usage: .timetravel on <window> [checkpoint]  (e.g. .timetravel on 168h 1m)\n";
    return;
  }
  auto window = parseDurationText(words[1]);
  // A window must be greater than zero, whereas the checkpoint further down may be zero.
  if (!window || *window <= 0) {
    fmt::print(w, "error: bad window {} (use a duration like 168h)\n", base::Quote(words[1]));
    return;
  }
  // The request carries whole seconds, and the division drops any fraction: 168h is sent as
  // 604800.
  std::vector<std::string> args{std::to_string(*window / 1000000000)};
  // The second argument is added only when it was typed, so the receiver sees one argument or two.
  if (words.size() >= 3) {
    auto checkpoint = parseDurationText(words[2]);
    if (!checkpoint || *checkpoint < 0) {
      fmt::print(w, "error: bad checkpoint interval {}\n", base::Quote(words[2]));
      return;
    }
    args.push_back(std::to_string(*checkpoint / 1000000000));
  }
  s.adminTable(w, s.currentTable, "timetravel.enable", args);
}

// One command both sets and shows. Arguments left after the table word are sent as the new
// retention; with none the present setting is printed.
void runRetention(Session& s, std::ostream& w, std::string_view rest) {
  auto [table, args] = s.tableWord(rest);
  if (!args.empty()) {
    s.adminTable(w, table, "retention.set", args);
    return;
  }
  // Capturing table by reference works because withBasicDiag calls the function before it returns.
  s.withBasicDiag(w, table, [&table](std::ostream& out, const rovel::dbrpc::Diagnostics& d) {
    if (!d.Archive) {
      fmt::print(out, "{} is not an archive; retention applies to append-only history tables\n", table);
      return;
    }
    fmt::print(out, "retention ({}): {}\n", table, retentionSummary(d.Retention.value_or(rovel::dbrpc::Retention{})));
    fmt::print(out, "  set: .retention {} <maxSegments> <maxBytes> [maxAgeAttr maxAgeSeconds]   (0 = no bound)\n",
               table);
  });
}

// The table has to be named, as for .memory; there is no fallback to the current table for an
// action that empties it.
void runTruncate(Session& s, std::ostream& w, std::string_view rest) {
  const auto words = splitWords(rest);
  if (words.empty()) {
    w << "usage: .truncate <table>   (empties the table; DAEMON-authorized, destructive)\n";
    return;
  }
  if (!s.executor.tableExists(words[0])) {
    fmt::print(w, "no such table: {}\n", words[0]);
    return;
  }
  s.adminTable(w, words[0], "truncate", {});
}

// Dropping a table's on-disk backing loses its rows at the next restart, so the
// table must be named: an empty line never converts the current table.
void runMemory(Session& s, std::ostream& w, std::string_view rest) {
  if (rest.empty()) {
    w << "usage: .memory <table>   (makes the table memory-only: on-disk backing dropped, data gone after a "
         "daemon restart)\n";
    return;
  }
  if (auto st = s.executor.ConvertTableToMemory(rest); !st) {
    printError(w, st.error());
    printHint(w, st.error());
    return;
  }
  fmt::print(w, "table {} is now memory-only (on-disk backing dropped; data gone after a daemon restart)\n",
             base::Quote(rest));
}

void runResync(Session& s, std::ostream& w, std::string_view rest) {
  if (rest.empty()) {
    w << "usage: .resync <jobs|history|epoch|exporter-name>   (re-read/re-export a sync source from the start; "
         "non-destructive)\n";
    return;
  }
  if (auto st = s.executor.Resync(rest); !st) {
    printError(w, st.error());
    return;
  }
  fmt::print(w, "resync requested for {}\n", base::Quote(rest));
}

// The executor may answer with an empty text, and then a line of our own confirms the request so
// that success is never silent.
void runRetire(Session& s, std::ostream& w, std::string_view rest) {
  if (rest.empty()) {
    w << "usage: .retire <jobqd-name>   (federation hub: delete that AP's rows from the mutable tables now)\n";
    return;
  }
  auto r = s.executor.Retire(rest);
  if (!r) {
    printError(w, r.error());
    return;
  }
  if (r->empty()) fmt::print(w, "retired {}\n", base::Quote(rest));
  else w << *r << '\n';
}

// Prints a finished report exactly as received, without adding a line end, unlike the one-line
// answers of the other handlers.
void runReport(std::ostream& w, const base::Result<std::string>& r) {
  if (!r) {
    printError(w, r.error());
    return;
  }
  w << *r;
}

void runTables(Session& s, std::ostream& w) {
  auto names = s.executor.Tables();
  if (!names) {
    printError(w, names.error());
    return;
  }
  for (const auto& n : *names) fmt::print(w, "{}{}\n", n == s.currentTable ? "* " : "  ", n);
}

// With no name it only shows the current table. A given name is stored without asking the executor
// whether the table exists.
void runUse(Session& s, std::ostream& w, std::string_view rest) {
  if (rest.empty()) {
    fmt::print(w, "current table: {}\n", s.currentTable);
    return;
  }
  s.currentTable = std::string(rest);
  fmt::print(w, "using table: {}\n", s.currentTable);
}

}  // namespace

// Pads to a width counted in UTF-8 characters, not bytes. With right set the blanks go after the
// text, otherwise before it; text that is already wide enough comes back uncut.
std::string padChars(std::string_view s, size_t width, bool right) {
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte "é" counts as
  // one and gets three blanks at width 4.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) chars++;
  if (chars >= width) return std::string(s);
  std::string fill(width - chars, ' ');
  return right ? std::string(s) + fill : fill + std::string(s);
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // Trailing blanks leave start at the end of the text; this test keeps them from adding an
    // empty word. Callers may therefore index words[0] as soon as the list is not empty.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// ---- Shared text helpers ----

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int k = 0;
  // Each round moves up one unit. For 5242880, q starts at 5120, so div becomes 1048576 and k
  // becomes 1, and the result is "5.0 MiB". The largest int64_t stops at k = 5, the last letter,
  // with div still in range.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++k;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[k]);
}

// Drops digits that do not matter at the given size: steps of 10 ms from a second up, 10 µs from a
// millisecond, 10 ns from a microsecond. So 1234567890 ns is shown as 1.23s.
std::string fmtDur(int64_t ns) {
  constexpr int64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (ns >= kSecond) return base::FormatDuration(roundTo(ns, 10 * kMilli));
  if (ns >= kMilli) return base::FormatDuration(roundTo(ns, 10 * kMicro));
  // Zero and negative values also leave here unrounded, so roundTo receives only positive ones.
  if (ns < kMicro) return base::FormatDuration(ns);
  return base::FormatDuration(roundTo(ns, 10));
}

std::string humanSince(int64_t seconds) {
  // A negative age is shown as zero.
  if (seconds < 0) seconds = 0;
  // An age beyond what nanoseconds can hold saturates rather than wraps.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMax) return base::FormatDuration(std::numeric_limits<int64_t>::max());
  return base::FormatDuration(seconds * 1000000000);
}

// Commas, spaces and tabs all separate names and empty pieces are dropped, so "a, b,,c" gives a, b
// and c.
std::vector<std::string> splitAttrs(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one position past the last character, so the end of the text closes the final
  // piece without code of its own.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') continue;
    std::string_view piece = base::TrimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::string retentionSummary(const rovel::dbrpc::Retention& r) {
  if (r.MaxSegments == 0 && r.MaxBytes == 0 && r.MaxAgeAttr.empty() && r.MaxAge == 0 && r.MinAgeAttr.empty() &&
      r.MinAge == 0 && r.EvictByAttr.empty() && r.TargetBytes == 0)
    return "unbounded (keep everything; set with .retention <table> ...)";
  std::vector<std::string> parts;
  if (r.MaxSegments > 0) parts.push_back(fmt::format("max {} segments", r.MaxSegments));
  if (r.MaxBytes > 0) parts.push_back("max " + humanBytes(r.MaxBytes));
  // An age bound needs both the attribute to measure and a positive age; one without the other is
  // not printed.
  if (!r.MaxAgeAttr.empty() && r.MaxAge > 0) {
    // An unbounded age is written as the record language writes infinity.
    const std::string age = std::isinf(r.MaxAge) ? "+Inf" : fmt::format("{:.0f}", r.MaxAge);
    parts.push_back(fmt::format("age {} > {}s", r.MaxAgeAttr, age));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// ---- The session's shared paths ----

void Session::withDiag(std::ostream& w, std::string_view table, const DiagDisplay& display) {
  // The display function runs only when the request succeeded. It receives a reference to a local
  // result, so it must not keep it after returning.
  auto d = executor.Diagnostics(table);
  if (!d) {
    printError(w, d.error());
    return;
  }
  display(w, *d);
}

void Session::withBasicDiag(std::ostream& w, std::string_view table, const DiagDisplay& display) {
  auto d = executor.DiagnosticsBasic(table);
  if (!d) {
    printError(w, d.error());
    return;
  }
  display(w, *d);
}

// Sends one action for one table and prints the answer. The direct request is tried first; only a
// read-only refusal of one of three actions is sent again through sync control, and then that
// second outcome is the one printed.
void Session::adminTable(std::ostream& w, std::string_view table, std::string_view action,
                         const std::vector<std::string>& args) {
  auto r = executor.Admin(table, action, args);
  if (r) {
    w << *r << '\n';
    return;
  }
  // A table kept by a writer inside the server refuses these from clients; its
  // owner carries them out when asked through sync control.
  if (base::Is(r.error(), rovel::dbrpc::ErrTableReadOnly) &&
      (action == "rotate" || action == "truncate" || action == "retention.set") && executor.HasSyncControl()) {
    auto routed = executor.SyncControl(action, table, args);
    if (!routed) printError(w, routed.error());
    else w << *routed << '\n';
    return;
  }
  // Reached by other errors, by other actions on a read-only table, and when there is no sync
  // control to turn to.
  printError(w, r.error());
  printHint(w, r.error());
  explainOwner(w, r.error());
}

// Runs an action on one table or on all of them. The word after the command decides: `all` in any
// letter case or `-all` means every table, and this is tested before table names are looked up.
void Session::maintenance(std::ostream& w, std::string_view rest, std::string_view action) {
  auto words = splitWords(rest);
  if (!words.empty() && (words[0] == "-all" || equalsAll(words[0]))) {
    auto names = executor.Tables();
    if (!names) {
      printError(w, names.error());
      return;
    }
    if (names->empty()) {
      w << "no tables\n";
      return;
    }
    // Words after `all` are passed unchanged to every table.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    for (const auto& n : *names) {
      fmt::print(w, "[{}] ", n);
      // adminTable prints its own errors, so a table that fails does not stop the ones after it.
      // The bracketed name above has no line end, so the answer follows on the same line.
      adminTable(w, n, action, args);
    }
    return;
  }
  auto [table, args] = tableWord(rest);
  adminTable(w, table, action, args);
}

// Splits off an optional leading table name. If the first word is an existing table, it is
// returned with the remaining words; otherwise every word is an argument and the current table
// applies, so `.retention 10 0` sets the current table when no table is called 10.
std::pair<std::string, std::vector<std::string>> Session::tableWord(std::string_view rest) {
  auto words = splitWords(rest);
  if (!words.empty() && executor.tableExists(words[0])) {
    // The name is moved out before the erase, which shifts the later words down over it.
    std::string table = std::move(words[0]);
    words.erase(words.begin());
    return {std::move(table), std::move(words)};
  }
  return {currentTable, std::move(words)};
}

// ---- The dispatcher ----

bool Session::runDiagMeta(const base::ContextPtr&, std::ostream& w, std::string_view cmd, std::string_view rest) {
  using Fn = void (*)(Session&, std::ostream&, std::string_view);
  struct Entry {
    std::string_view name;
    Fn fn;
  };
  // Lambdas without captures convert to plain function pointers, which lets handlers of other
  // shapes share this constant table. A new command needs one entry here; if a name appeared
  // twice, the search would take the first.
  static constexpr Entry kTable[] = {
      {".tables", [](Session& s, std::ostream& o, std::string_view) { runTables(s, o); }},
      {".use", runUse},
      {".stats", cmdStats},
      {".index", cmdIndexes},
      {".indexes", cmdIndexes},
      {".hot", cmdHot},
      {".suggest", cmdSuggest},
      {".explain", cmdExplain},
      {".addindex", cmdAddIndex},
      {".dropindex", cmdDropIndex},
      {".addhot", [](Session& s, std::ostream& o, std::string_view r) {
         s.adminTable(o, s.currentTable, "hot.add", splitAttrs(r));
       }},
      {".refreshhot", cmdRefreshHot},
      {".analyze", [](Session& s, std::ostream& o, std::string_view r) { s.maintenance(o, r, "analyze"); }},
      {".compact", [](Session& s, std::ostream& o, std::string_view r) { s.maintenance(o, r, "compact"); }},
      {".rewrite", [](Session& s, std::ostream& o, std::string_view r) { s.maintenance(o, r, "rewrite"); }},
      {".retrain", [](Session& s, std::ostream& o, std::string_view r) { s.maintenance(o, r, "codec.retrain"); }},
      {".reindex", [](Session& s, std::ostream& o, std::string_view r) { s.maintenance(o, r, "index.reindex"); }},
      {".rotate", [](Session& s, std::ostream& o, std::string_view r) { s.maintenance(o, r, "rotate"); }},
      {".truncate", runTruncate},
      {".retention", runRetention},
      {".timetravel", runTimeTravel},
      {".memory", runMemory},
      {".resync", runResync},
      {".retire", runRetire},
      {".backup", [](Session& s, std::ostream& o, std::string_view r) { runReport(o, s.executor.Backup(r)); }},
      {".verify", [](Session& s, std::ostream& o, std::string_view r) { runReport(o, s.executor.Verify(r)); }},
      {".schema", cmdSchema},
      {".slow", cmdSlow},
      {".views", cmdViews},
      {".export", cmdExport},
      {".exporters", cmdExporters},
      {".exporter", cmdExporter},
      {".schedules", [](Session& s, std::ostream& o, std::string_view) { s.showSchedules(o); }},
  };
  for (const auto& e : kTable) {
    if (e.name == cmd) {
      e.fn(*this, w, rest);
      return true;
    }
  }
  return false;
}

}  // namespace repl
