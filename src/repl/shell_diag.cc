/*
 * Turns byte counts and durations into text by adding a unit to the plain integer, and defines the
 * session's diagnostic methods, four of which write a single error line and leave the session
 * unchanged.
 */
#include "repl/shell_diag.h"

#include <ostream>

#include "repl/exec.h"
#include "repl/shell_session.h"

namespace repl {

// No scaling takes place: 2048 gives "2048 B", and a negative count keeps its sign.
std::string humanBytes(int64_t n) { return std::to_string(n) + " B"; }
std::string fmtDur(int64_t ns) { return std::to_string(ns) + "ns"; }
std::string humanSince(int64_t seconds) { return std::to_string(seconds) + "s"; }
std::vector<std::string> splitAttrs(std::string_view) { return {}; }
std::string retentionSummary(const rovel::dbrpc::Retention&) { return ""; }

void Session::withDiag(std::ostream& w, std::string_view, const DiagDisplay&) { w << "error: not built yet\n"; }
void Session::withBasicDiag(std::ostream& w, std::string_view, const DiagDisplay&) {
  w << "error: not built yet\n";
}
void Session::adminTable(std::ostream& w, std::string_view, std::string_view, const std::vector<std::string>&) {
  w << "error: not built yet\n";
}
void Session::maintenance(std::ostream& w, std::string_view, std::string_view) { w << "error: not built yet\n"; }
// Returns a copy of the session's current table with an empty word list, whatever the argument
// holds.
std::pair<std::string, std::vector<std::string>> Session::tableWord(std::string_view) { return {currentTable, {}}; }

bool Session::runDiagMeta(const base::ContextPtr&, std::ostream&, std::string_view, std::string_view) {
  return false;
}

}  // namespace repl
