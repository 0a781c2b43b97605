// Schedule statements: the interval grammar and the test of what may be scheduled.
// The parser reads CREATE SCHEDULE with them, and the server's scheduler uses the
// same two calls on the interval text and statement text of a control request, so
// that a schedule defined either way obeys the same rules.
//
// Threads: both calls are pure functions and may run on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/parse/statement.h"

namespace repl {

// Interval limits in seconds.
inline constexpr int64_t kMinScheduleInterval = 60;
inline constexpr int64_t kMaxScheduleInterval = 366 * 86400;

// A count with one unit (s, m, h, d, w; S, H, D, W too), such as "15m" or "1d", in
// seconds, between the limits above.
[[nodiscard]] base::Result<int64_t> ParseScheduleInterval(std::string_view text);

// A statement that may be scheduled and the attributes it stores into.
struct ScheduledInsert {
  std::unique_ptr<Statement> Stmt;  // an INSERT whose Source is a SELECT
  // The target attribute names: the grouping columns' first, then the aggregates'.
  std::vector<std::string> Names;
};

// Parses the text and checks that it is an INSERT ... SELECT that can run unattended:
// one grouped summary of one table, without a subquery.
[[nodiscard]] base::Result<ScheduledInsert> ScheduledStatement(std::string_view text);

}  // namespace repl
