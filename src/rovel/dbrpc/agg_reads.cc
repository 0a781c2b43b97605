/*
 * Runs one grouped aggregation over several table readers as if their rows were a single table.
 * Each non-null source is opened with the same constraint and projected columns, then the row
 * sequences are fed in turn to AggregateValues, whose group and argument indexes point into those
 * columns.
 */
#include "rovel/dbrpc/agg_reads.h"

#include "base/ascii.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/read_table.h"

namespace rovel::dbrpc {

base::Result<AggRows> aggregateReaders(std::span<TableReader* const> sources, const AggQuery& q, bool redact) {
  static const std::vector<collections::GroupCol> noGroups;
  static const std::vector<collections::AggSpec> noAggs;
  const auto& groups = q.Groups ? *q.Groups : noGroups;
  const auto& aggs = q.Aggs ? *q.Aggs : noAggs;
  // A blank constraint selects every row.
  const std::string text = base::TrimSpace(q.Constraint).empty() ? std::string("true") : std::string(q.Constraint);
  const collections::AggLayout layout = collections::AggProjection(groups, aggs);
  std::vector<ValueRowSeq> seqs;
  seqs.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i]) continue;
    auto seq = sources[i]->QueryProject(text, layout.cols, redact, i == 0 ? q.Stats : nullptr);
    if (!seq) return std::unexpected(seq.error());
    seqs.push_back(std::move(*seq));
  }
  collections::AggRowSource rows = [&seqs](const collections::AggRowConsumer& visit) {
    for (auto& seq : seqs) {
      bool more = true;
      // The consumer's answer is kept in more, so a false ends this source and also keeps later
      // ones from starting.
      seq([&](const std::vector<Value>& row) { return more = visit(row); });
      if (!more) return;
    }
  };
  return collections::AggregateValues(rows, layout.cols, groups, q.Stop, aggs, layout.groupIdx, layout.argIdx);
}

}  // namespace rovel::dbrpc
