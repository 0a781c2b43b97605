// COUNT(*) of a numeric range on one value-indexed attribute answered from
// the postings: a record posted under a number the range admits matches
// without being read, once its frame says it is visible at the snapshot and
// a user record. Only what the postings cannot vouch for is read and judged
// on the query: the attribute's exceptions (values that are not literals),
// the keys 0 and 1 (a boolean is posted as one), keys past 2^53 (one double
// for several integers), delta and damaged frames, the extent past an
// index's coverage and windows without one.
//
// Declines (none) unless the query is exactly a conjunction of comparisons
// (<, <=, >, >=, ==) of that attribute with one number each; for a table
// whose records inherit from parents, a query that reads CurrentTime, a
// sealed attribute, a keyless reader who may not see the attribute, or when
// more than maxReadShare of the records (and more than a small bound) would
// have to be read, or checked one by one on their frames (by the planner's
// estimate first, then as the walk counts them): past that share the
// parallel scan is the faster answer.
//
// Threads: any number of calls at once; each runs on its caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/collections/query/query_phases.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

class Collection;

// The largest shares of a table an aggregate driven by an index may visit
// on one thread: past them the scan folded on every worker costs less. Each
// is set near where the two cost the same over 1,000,000 records on 16
// shards (bench/index_agg_bench), measured against the planner's estimates,
// which the ladder and EXPLAIN both decide on.
//
// A read of the records an index names (any aggregate; a count of the
// records the postings hold no number for): the scan caught up between 7%
// (SUM) and 15% (COUNT with a conjunct no index decides) of the table.
inline constexpr double kIndexedAggMaxShare = 0.1;
// A COUNT(*) from postings only checks most records on their frames, a
// fraction of a read: the scan caught up at about a fifth of the table.
inline constexpr double kPostingsCountMaxShare = 0.2;

// Whether an aggregate may read the records an index names, given the
// planner's estimate of the records that read visits out of the table's.
bool IndexedReadWithin(std::int64_t visited, std::int64_t records, double share = kIndexedAggMaxShare);

// How many records a count from postings over a table of that many records
// may check one by one before it declines. Small tables are always counted.
std::uint64_t PostingsCheckLimit(std::int64_t records, double share = kPostingsCountMaxShare);

// Whether an aggregate is one COUNT(*) with no grouping, the only one the
// counts below answer.
bool OneCountStar(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs);

// The shape of a query the counts below may answer, judged on the query
// alone (the table may still decline): the attribute and which count.
struct postingsShape {
  std::string attr;  // empty: neither count takes the query
  bool noNumber = false;  // CountNoNumber's form, else CountFromPostings'
};
postingsShape PostingsCountShape(const vm::Query& q);

struct postingsCount {
  std::int64_t n = 0;
  // Of n, the records counted from postings without a read.
  std::int64_t fromPostings = 0;
};

// stats, when given, gets the windows served by an index and the records read.
std::optional<postingsCount> CountFromPostings(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                               bool keyless, ScanStats* stats,
                                               double maxReadShare = kPostingsCountMaxShare);

// COUNT(*) of the records whose value of one value-indexed attribute x is no
// number, in the form a top-k bound asks it:
//   ((isInteger(x) || isReal(x)) && x OP L) =!= true && (x NEG L) =!= true
// with OP one of <, <=, >, >= and NEG its negation over the same number L.
// Every record posted under a number that is no boolean key fails it, so
// only the rest is read and judged: the records the postings hold no number
// for (no value, or one that is no literal number, NaN among them), those
// under the keys 0 and 1 (a boolean is posted as one), delta and uncovered
// frames. Declines as CountFromPostings does, and for a window with damage.
std::optional<postingsCount> CountNoNumber(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                           bool keyless, ScanStats* stats,
                                           double maxReadShare = kIndexedAggMaxShare);

}  // namespace rovel::collections
