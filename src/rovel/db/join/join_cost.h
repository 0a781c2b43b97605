// The estimates the join planners decide from: how many records a side's
// read visits, whether an equality attribute of a side can be looked up in an
// index now, how wide a side's records are, how many records a probe reaches,
// and what streaming one side and hashing the other costs. Every estimate is a
// count of records (index lookups counted as records), taken from the
// counters and plans the stores already keep; the only records read are a
// width sample of at most 32 per side.
//
// Threads: read-only; the figures are those of the moment and may be stale by
// the time the join runs. No lock is held across calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/match/query_explain.h"
#include "rovel/db/join/join_spec.h"

namespace rovel::db {

class Catalog;
struct joinStepPlan;

// Planner constants, each named on its own so that they can be tuned apart.
inline constexpr double joinCostMargin = 1.2;
inline constexpr int64_t buildSideSmallRows = 1024;
inline constexpr int64_t chainSmallRows = 1024;
inline constexpr int64_t outerBatchKeys = 64;
inline constexpr int64_t probeLookupCost = 1;
inline constexpr int64_t probeMaxKeys = 1024;
inline constexpr int64_t probeKeyCost = 4;
inline constexpr double probeScanShare = 0.135;
inline constexpr int64_t probeMinRows = 1024;

struct joinSideFacts {
  int64_t records = 0;
  int64_t segments = 0;
  bool probeable = false;  // an index lookup answers the attribute now
  bool indexed = false;    // an index is configured for it
  bool ok = false;         // a mutable table or an archive table
};

// Counts of a table (an empty attr matches no index list).
joinSideFacts joinSideStats(Catalog& cat, std::string_view table, std::string_view attr);

// The query plan of the side's constraint ("true" when blank) on its table.
[[nodiscard]] base::Status explainSide(Catalog& cat, const JoinSide& side, collections::QueryExplain& out);

struct sizedRows {
  int64_t records = 0;
  std::string why;  // non-empty: the side could not be sized
};
sizedRows constrainedRows(Catalog& cat, int64_t records, const JoinSide& side);
sizedRows sideRows(Catalog& cat, int64_t records, const JoinSide& side);

struct readSize {
  int64_t records = 0;
  bool ok = false;
};
readSize sideReadSize(Catalog& cat, const JoinSide& side);

// The plain attribute names of the chosen halves of the equalities, in order.
std::vector<std::string> equiHashAttrs(const std::vector<JoinEqui>& equi, bool left);

struct orientationEstimate {
  int64_t cost = 0;
  int64_t hashedRecords = 0;
  bool fits = false;
  bool ok = false;
};
// `left`: the hashed side's halves are the equalities' Left texts.
orientationEstimate orientationCost(Catalog& cat, const std::vector<JoinEqui>& equi, bool left,
                                    bool probes, const JoinSide& streamed, const JoinSide& hashed,
                                    const JoinLimits& limits);

struct sideWidth {
  int64_t width = 0;
  bool ok = false;
};
// The mean attribute count of up to 32 records of the side's table, rounded up.
sideWidth sideAdWidth(Catalog& cat, const JoinSide& side);

// The records `keys` distinct values of a single probe attribute reach on the
// side's table; not ok without exactly one candidate or a distinct estimate.
struct pairEstimate {
  int64_t records = 0;
  bool ok = false;
};
pairEstimate probePairEstimate(Catalog& cat, const std::vector<JoinSide>& sides, int side,
                               const std::vector<std::string>& candidateAttrs, int64_t keys);

// Both parenthesised, so that a disjunction stays one conjunct.
std::string andConstraints(std::string_view own, std::string_view extra);

// The composite index of the table whose names are the same set as `names`.
struct compositeMatch {
  std::vector<std::string> names;
  bool ok = false;
};
compositeMatch joinSideComposite(Catalog& cat, std::string_view table, const std::vector<std::string>& names);

// Same length, every name matching a different one ignoring case.
bool sameAttrSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace rovel::db
