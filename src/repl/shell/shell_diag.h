// The shell's diagnostic and administration commands: the text helpers they
// share and one entry point per command group, called by the dispatcher
// (Session::runDiagMeta in shell_diag.cc). Every command prints on the
// terminal writer it is given, never on the .output target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::dbrpc {
struct Retention;
}

namespace repl {

class Session;

// ---- Shared text helpers ----
[[nodiscard]] std::string humanBytes(int64_t n);
[[nodiscard]] std::string fmtDur(int64_t nanoseconds);
[[nodiscard]] std::string humanSince(int64_t seconds);
[[nodiscard]] std::vector<std::string> splitAttrs(std::string_view text);
// s padded with blanks to width characters, counted as UTF-8 code points so
// that a name with accents lines up as an ASCII one does; on the left when
// right is false. Never cut.
[[nodiscard]] std::string padChars(std::string_view s, size_t width, bool right = true);
// The words of text split at white space.
[[nodiscard]] std::vector<std::string> splitWords(std::string_view text);
[[nodiscard]] std::string retentionSummary(const rovel::dbrpc::Retention& r);

// ---- Command entry points; rest is the line after the command word, trimmed ----
// Indexes, hot attributes and suggestions (shell_diag_index.cc).
void cmdIndexes(Session& s, std::ostream& w, std::string_view rest);     // .index, .indexes
void cmdHot(Session& s, std::ostream& w, std::string_view rest);         // .hot
void cmdSuggest(Session& s, std::ostream& w, std::string_view rest);     // .suggest
void cmdAddIndex(Session& s, std::ostream& w, std::string_view rest);    // .addindex
void cmdDropIndex(Session& s, std::ostream& w, std::string_view rest);   // .dropindex
void cmdRefreshHot(Session& s, std::ostream& w, std::string_view rest);  // .refreshhot
// Table statistics and EXPLAIN (shell_diag_stats.cc).
void cmdStats(Session& s, std::ostream& w, std::string_view rest);    // .stats
void cmdExplain(Session& s, std::ostream& w, std::string_view rest);  // .explain
// Views and exporters (shell_diag_views.cc).
void cmdViews(Session& s, std::ostream& w, std::string_view rest);      // .views
void cmdExport(Session& s, std::ostream& w, std::string_view rest);     // .export
void cmdExporters(Session& s, std::ostream& w, std::string_view rest);  // .exporters
void cmdExporter(Session& s, std::ostream& w, std::string_view rest);   // .exporter
// Base schema (shell_diag_schema.cc).
void cmdSchema(Session& s, std::ostream& w, std::string_view rest);  // .schema
// Query-shape report (shell_diag_slow.cc).
void cmdSlow(Session& s, std::ostream& w, std::string_view rest);  // .slow

}  // namespace repl
