// The grouped aggregates of a DB-backed table (the table's own strategy
// ladder) and the grouped insert into it.
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/copy_rows.h"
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

base::Result<int64_t> DBTable::InsertSelectInto(const AggRows& rows, const std::vector<collections::GroupCol>& groups,
                                                const std::vector<collections::AggSpec>& aggs,
                                                const std::vector<std::string>& names) {
  db::InsertSpec spec;
  spec.GroupCols = groups;
  spec.Aggs = aggs;
  spec.Names = names;
  return db->InsertSelectInto(rows, spec);
}

}  // namespace rovel::dbrpc
