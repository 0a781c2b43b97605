// The grouped aggregates of a DB-backed table: the table's own strategy ladder.
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {

base::Result<AggRows> DBTable::AggregateCols(const AggQuery& q, bool redact) {
  static const std::vector<collections::GroupCol> noGroups;
  static const std::vector<collections::AggSpec> noAggs;
  const auto& groups = q.Groups ? *q.Groups : noGroups;
  const auto& aggs = q.Aggs ? *q.Aggs : noAggs;
  return redact ? db->AggregateColsStatsRedacted(q.Constraint, groups, aggs, q.Stats, q.Stop)
                : db->AggregateColsStats(q.Constraint, groups, aggs, q.Stats, q.Stop);
}

}  // namespace rovel::dbrpc
