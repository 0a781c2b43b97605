// The join-statistics trailer (reply status 5): one JSON object of a join
// run's counters and planner reasons, with the run's error text under "Err"
// when it had one.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "rovel/db/join/join_spec.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

// The status-5 frame of stats; none when it cannot be encoded.
std::optional<std::string> joinStatsTrailer(uint64_t id, const db::JoinStats& stats);

struct JoinStatsRead {
  db::JoinStats Stats;
  std::string Err;
};
// Reads a trailer body; none when it is short or does not decode.
std::optional<JoinStatsRead> readJoinStats(reader& r);

}  // namespace rovel::dbrpc
