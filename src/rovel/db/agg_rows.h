// Row-scan forms of top-k and grouped aggregates: the strategies that answer
// any request by reading projected rows one at a time. Views run them over
// their backing table and their sealed archive; the faster strategies
// (column statistics, zone walks) sit in front of them elsewhere.
//
// Every function is safe from several threads at once; one call runs on its
// caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/db/agg_types.h"
#include "rovel/db/db.h"
#include "rovel/value.h"

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::db {

class ArchiveTable;

using Row = std::vector<Value>;
using RowSource = Seq<Row>;

// ---- bucket keys ----
// The start of the width-wide bucket holding v: width * floor(v / width), the
// division and floor in reals, the product in 64-bit integers. None for a
// value that is no number, NaN, an infinity, or whose start leaves the 64-bit
// range.
std::optional<std::int64_t> bucketStart(const Value& v, std::int64_t width);

// ---- top-k ----
struct OrderProjection {
  NameList attrs;         // what a row carries
  std::size_t orderIndex;  // where the order attribute stands in it
  bool added;             // the order attribute was appended
};
// attrs unchanged when an entry equals orderAttr without regard to case, else
// attrs followed by orderAttr.
OrderProjection withOrderAttr(const NameList& attrs, std::string_view orderAttr);

// The best k rows of the source by the number at orderIndex (largest first
// when desc), best first; earlier rows win ties. Rows whose order value is no
// number or NaN never take part. k <= 0 reads nothing and gives nothing.
// dropOrder: each returned row loses its last value.
std::vector<Row> topKResult(const RowSource& rows, std::size_t orderIndex, bool desc,
                            std::int64_t k, bool dropOrder);

// Top-k of a mutable table by a projected scan. With stats carrying a phase
// recorder, the scan is booked as one top-k projection step; the scan's
// counters are not added to stats.
[[nodiscard]] base::Result<std::vector<Row>> topKRun(DB& db, std::string_view constraint,
                                                     const NameList& attrs,
                                                     std::string_view orderAttr, bool desc,
                                                     std::int64_t k,
                                                     collections::ScanStats* stats,
                                                     bool redacted);
// The same over an archive table.
[[nodiscard]] base::Result<std::vector<Row>> topKRunAs(ArchiveTable& a,
                                                       std::string_view constraint,
                                                       const NameList& attrs,
                                                       std::string_view orderAttr, bool desc,
                                                       std::int64_t k,
                                                       collections::ScanStats* stats,
                                                       bool redacted);

// ---- grouped aggregates ----
struct AggLayout {
  NameList cols;                    // attributes a projected row carries
  std::vector<std::int64_t> groupIdx;  // per group column; -1 with an expression
  std::vector<std::int64_t> argIdx;    // per aggregate; -1 for "*" or an expression
};
// The attributes a projected scan must read for the request, and where each
// group column and aggregate argument stands in a row.
AggLayout AggProjection(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs);

// Groups the rows by the group columns and aggregates each group, in order of
// first appearance. Functions (case ignored): COUNT, SUM, AVG, MIN, MAX,
// COUNT DISTINCT, STDDEV; any other is refused. stop, when set, is asked
// before each row: once it answers true the groups so far are the result.
[[nodiscard]] base::Result<std::vector<AggRow>> AggregateValues(
    const RowSource& rows, const NameList& cols, const std::vector<GroupCol>& groupCols,
    const std::function<bool()>& stop, const std::vector<AggSpec>& aggs,
    const std::vector<std::int64_t>& groupIdx, const std::vector<std::int64_t>& argIdx);

// The text of an aggregate's result: reals in shortest form, strings bare,
// lists and records in their display text.
std::string ValueText(const Value& v);

}  // namespace rovel::db
