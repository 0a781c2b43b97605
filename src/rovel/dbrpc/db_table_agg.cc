// The grouped aggregates of a DB-backed table (the table's own strategy
// ladder) and the grouped insert into it.
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/db/copy_rows.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {

base::Result<AggRows> DBTable::AggregateCols(const AggQuery& q, bool redact) {
  // These stand in for null Groups or Aggs pointers. Being static and empty, they give the
  // references below something to bind to for the whole call.
  static const std::vector<collections::GroupCol> noGroups;
  static const std::vector<collections::AggSpec> noAggs;
  const auto& groups = q.Groups ? *q.Groups : noGroups;
  const auto& aggs = q.Aggs ? *q.Aggs : noAggs;
  // Both calls take the same arguments, so redact selects only which DB method runs; Stats and
  // Stop reach it either way.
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

base::Result<int64_t> DBTable::CopyRowsInto(const RecordSeqFn& rows, const std::vector<std::string>& attrs,
                                            const std::vector<std::string>& names,
                                            const std::function<bool()>& stop) {
  db::CopySpec spec;
  spec.Attrs = attrs;
  spec.Names = names;
  // This adapts one callback shape to the other. It holds rows by reference, so seq may be used
  // only while this call runs. The inner lambda must return what visit returns, since that is how
  // the consumer's answer gets back to rows.
  db::Seq<ast::RovelPtr> seq = [&rows](const db::Consumer<ast::RovelPtr>& visit) {
    rows([&](const std::shared_ptr<const ast::Rovel>& r) { return visit(r); });
  };
  // The copy runs under default limits; stop is handed on and not polled here.
  return db->CopyRowsInto(seq, spec, db::CopyLimits{}, stop);
}

}  // namespace rovel::dbrpc
