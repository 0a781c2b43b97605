// The pieces of the hub's state pass that work on plain values: the state
// names, the federation_sources row of a source, and the time conversions
// the row uses. The pass itself and the row writes are methods of Hub
// (hub.h, source_state.cc).
//
// Threads: the functions here are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "rovel/ast/ast.h"
#include "server/federate/hub.h"
#include "server/tolvansync/runner.h"

namespace federate {

inline constexpr std::string_view kStateFresh = "fresh";
inline constexpr std::string_view kStateStale = "stale";
inline constexpr std::string_view kStateAbsent = "absent";
inline constexpr std::string_view kStateUntrusted = "untrusted";
inline constexpr std::string_view kStateRetiring = "retiring";

using streamStatuses = std::map<std::string, tolvansync::Status, std::less<>>;

// The attribute prefix of a federated table's columns in the sources row
// ("Jobs" for jobs); empty for any other name.
std::string_view rowPrefix(std::string_view table);

// The LastError text of a table the spoke lacks.
std::string missingTableError(std::string_view table);

// Whole Unix seconds of t (rounded down).
std::int64_t unixSeconds(Time t);

// The time of whole Unix seconds; the epoch ("never") when secs is not
// above 0 or beyond what the clock holds.
Time fromUnixSeconds(std::int64_t secs);

inline Time later(Time a, Time b) { return a < b ? b : a; }

// Record equality of two rows (attribute names without regard to case,
// order ignored). A null row equals only a null row.
bool sameRow(const rovel::ast::RovelPtr& a, const rovel::ast::RovelPtr& b);

// Whether a lower-cased jobqd name can key a federation_sources row: the
// table keeps its own records under keys beginning with the byte 0, which
// a visit of its rows never shows.
bool rowKeyUsable(std::string_view key);

// The federation_sources row of s: the stable part alone, or with full set
// the staleness and the sighting times too. tables are the federated
// tables; their columns go in ascending byte order of the names.
rovel::ast::RovelPtr sourceRow(const source& s, const NameList& tables, const streamStatuses& statuses,
                               std::string_view state, std::string_view reason, std::int64_t staleness,
                               bool known, bool full);

}  // namespace federate
