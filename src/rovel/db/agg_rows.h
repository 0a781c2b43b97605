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
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/query/zone_topk.h"
#include "rovel/collections/vm/query.h"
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
// The start of the width-wide bucket holding v; none where the value has no
// bucket (bucketKeyValue of the aggregation engine).
inline std::optional<std::int64_t> bucketStart(const Value& v, std::int64_t width) {
  return collections::bucketKeyValue(v, width);
}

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
// when desc), best first; earlier rows win ties. Numbers compare exactly, an
// integer against an integer or a real alike. Rows whose order value is no
// number or NaN never take part. k <= 0 reads nothing and gives nothing.
// dropOrder: each returned row loses its last value.
std::vector<Row> topKResult(const RowSource& rows, std::size_t orderIndex, bool desc,
                            std::int64_t k, bool dropOrder);

// The bounded keeper of top-k: the best k rows by order value (largest
// first when desc), ties to the earlier position; rows kept as offered.
struct krow {
  Value v;  // an integer or a real, never NaN
  collections::ScanPos pos;
  Row row;
};
struct valHeap {
  std::vector<krow> rows;  // a heap whose root is the worst kept row
  bool desc = false;
  bool worse(const krow& a, const krow& b) const;
  // Rows whose order value is no number or NaN are left out.
  void offer(const Row& row, std::size_t orderIndex, const collections::ScanPos& pos, std::int64_t k);
  // Best first; dropOrder: each row loses its last value.
  std::vector<Row> drain(bool dropOrder);
};

// The cutoff and zone walk are tried for k from 1 to this.
inline constexpr std::int64_t kTopKShortcutMax = 65536;

// A zone-ordered walk: more(bound) is asked before each bounded window and
// answers whether it may still hold a better row; emit gets each row. The
// walk answers false when it declined (and emitted nothing).
using ZoneEmit = std::function<bool(const collections::ScanPos&, const Row&)>;
using ZoneWalk = std::function<bool(const collections::ZoneCutoff& more, const ZoneEmit& emit)>;
// The best k rows of a zone-ordered walk, or false when it declined.
std::pair<std::vector<Row>, bool> topKZoneOrdered(const ZoneWalk& walk, std::size_t orderIndex, bool desc,
                                                  std::int64_t k, bool dropOrder);

// The k-th best numeric order value of the matching records, from column
// statistics: n counts the matching numbers seen (booleans and NaN not
// counted). Over every record (null q), a window that a value index of
// orderAttr covers whole is seen only as its best k numbers, from its postings;
// a number past 2^53 posted there may then stand as the next double on its
// worse side, a cutoff no tighter than the exact one. Otherwise value is an
// integer or a real as stored, so that a cutoff past 2^53 holds.
struct Cutoff {
  std::int64_t n = 0;
  bool answered = false;
  Value value;
};
using CutoffFn = std::function<Cutoff(const vm::Query* q)>;  // null q: every record
Cutoff numericCutoff(const collections::Collection& c, const vm::Query* q, std::string_view orderAttr, bool desc,
                     std::int64_t k, bool redacted);
// The constraint compiled (blank: "true"), narrowed to the records whose
// order value is at least (desc) or at most the cutoff when the cutoff saw
// more than k values. A non-finite cutoff narrows nothing.
struct Augmented {
  vm::QueryPtr query;
  std::string text;
  bool cutoffAnswered = false;
  bool narrowed = false;
};
[[nodiscard]] base::Result<Augmented> topKAugment(std::string_view constraint, std::string_view orderAttr,
                                                  bool desc, std::int64_t k, collections::ScanStats* stats,
                                                  const CutoffFn& cutoff);
// orderAttr >= value (desc) or <= value as an expression tree; none for a
// value without a literal form (infinite or NaN).
ast::ExprPtr cutoffComparison(std::string_view orderAttr, bool desc, const Value& value);
// The share of the table's records an index-driven read of q would visit:
// the candidates the planner estimates plus every record of the windows (and
// uncovered tails) no index serves, which that read walks whole. None when
// the read would not go through an index (a disjunctive plan counts only
// with groups), or the share is unknown.
std::optional<double> indexedReadShare(const collections::Collection& c, const vm::QueryPtr& q, bool redacted,
                                       bool groups);
// Integers up to 2^53 in decimal, else the shortest digits that read back
// the same, in exponent form below 1e-4 and from 1e6.
std::string fmtNum(double x);

// Top-k of a mutable table: the column cutoff narrows the scan when it can,
// then a projected scan keeps the best k (through the index when the index
// answers the narrowed scan selectively, else on the scan workers). With stats carrying a phase
// recorder, the scan is booked as one top-k projection step; the scan's
// counters are not added to stats.
[[nodiscard]] base::Result<std::vector<Row>> topKRun(DB& db, std::string_view constraint,
                                                     const NameList& attrs,
                                                     std::string_view orderAttr, bool desc,
                                                     std::int64_t k,
                                                     collections::ScanStats* stats,
                                                     bool redacted);
// The same over an archive table; without a cutoff, a zone-ordered walk
// answers when the archive keeps zone maps of orderAttr.
[[nodiscard]] base::Result<std::vector<Row>> topKRunAs(ArchiveTable& a,
                                                       std::string_view constraint,
                                                       const NameList& attrs,
                                                       std::string_view orderAttr, bool desc,
                                                       std::int64_t k,
                                                       collections::ScanStats* stats,
                                                       bool redacted);

// ---- grouped aggregates ----
// The row engine (rovel/collections/aggregate/row_engine.h) groups projected
// rows; views and the tables' ladders run it.
using collections::AggLayout;
using collections::AggProjection;
using collections::AggregateValues;

}  // namespace rovel::db
