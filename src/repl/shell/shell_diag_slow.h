// The query-shape report of .slow, as text: the layout of one report taken at
// a given time, and its small pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace rovel::dbrpc {
struct QueryStatsReport;
}

namespace repl {

// Prints the report for table (empty: all tables), its first n shapes; now is
// the moment the window's age is measured against.
void showQueryStats(std::ostream& w, const rovel::dbrpc::QueryStatsReport& r, std::string_view table, int64_t n,
                    std::chrono::system_clock::time_point now);
// The text with every run of white space made one blank, without blanks at the ends.
[[nodiscard]] std::string oneLine(std::string_view text);

}  // namespace repl
