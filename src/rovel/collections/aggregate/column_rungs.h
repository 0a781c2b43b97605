// The rungs that answer a request from what the columnar blocks of a table
// deliver, without decoding records: grouped COUNT, SUM, AVG, MIN and MAX from
// per-group numeric statistics ("grouped-columns"), per-group numeric cells fed
// into user aggregates that take column cells ("grouped-user-columns"), and one
// attribute's cells over all matching rows into one user aggregate
// ("columnar-user-aggregate"). Each answers the whole request or declines; only
// the user-aggregate rungs can fail (udafPanic).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/collections/colexec/col_group.h"

namespace rovel::collections {

class GroupStatsSource {
 public:
  virtual ~GroupStatsSource() = default;
  virtual GroupStatsResult GroupStatsAllAggs(const std::vector<GroupSpec>& specs,
                                             const std::vector<GroupAggCol>& aggCols,
                                             const std::vector<std::string>& filters) = 0;
  virtual GroupStatsResult GroupStatsConstraintAggs(std::string_view constraint, const std::vector<GroupSpec>& specs,
                                                    const std::vector<GroupAggCol>& aggCols,
                                                    const std::vector<std::string>& filters) = 0;
};

class GroupValuesSource {
 public:
  virtual ~GroupValuesSource() = default;
  virtual GroupValuesResult GroupValuesAllAggs(const std::vector<GroupSpec>& specs,
                                               const std::vector<GroupAggCol>& aggCols, const NewSinkFn& newSink,
                                               const MergeSinksFn& merge, const std::vector<std::string>& filters) = 0;
  virtual GroupValuesResult GroupValuesConstraintAggs(std::string_view constraint,
                                                      const std::vector<GroupSpec>& specs,
                                                      const std::vector<GroupAggCol>& aggCols,
                                                      const std::vector<std::string>& filters,
                                                      const NewSinkFn& newSink, const MergeSinksFn& merge) = 0;
};

std::pair<std::vector<AggRow>, bool> GroupedFromColumns(GroupStatsSource& source, std::string_view constraint,
                                                        const std::vector<GroupCol>& groupCols,
                                                        const std::vector<AggSpec>& aggs);
void mergeGroupStats(GroupStats& into, const GroupStats& from);

AggAnswer GroupedUserFromColumns(GroupValuesSource& source, std::string_view constraint,
                                 const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs);

// One pass over the columns feeding per-group sinks with the aggregate
// columns' numeric cells, the request's constraint bound by the caller;
// nonNumeric counts the cells that hold a value other than a number.
using GroupValuesPassFn = std::function<GroupValuesResult(
    const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols, const NewSinkFn& newSink,
    const MergeSinksFn& merge, std::atomic<std::int64_t>* nonNumeric)>;

// The pass over a store's columns for the rows matching constraint, as a
// caller with or without the
// private-attribute right reads them; its new groups charged to mem when
// given, a refusal declining the pass and kept in memErr.
GroupValuesPassFn GroupValuesPassOver(const Collection& c, std::string constraint, bool redacted,
                                      base::MemoryAccount* mem = nullptr,
                                      std::optional<base::Error>* memErr = nullptr);

// Grouped COUNT, SUM, AVG, MIN and MAX beside exact MEDIAN and PERCENTILE
// of integer attributes ("grouped-distribution-columns"), from one pass
// over the columns. Declines where the row engine's answer could differ: a
// value that is not a number, a boolean or a real in an aggregate column,
// an AVG whose sum could exceed a real's integers, a filter or an
// expression, and past the exact-value budget.
AggAnswer GroupedDistributionsFromColumns(const GroupValuesPassFn& pass, const std::vector<GroupCol>& groupCols,
                                          const std::vector<AggSpec>& aggs);

// The per-group sink of the grouped-user-columns rung.
class udafGroupSink final : public GroupSink {
 public:
  std::vector<std::unique_ptr<Accumulator>> accs;  // each a ColumnAccumulator
  void AddNum(std::size_t i, const NumValue& v) override;
};
void mergeUDAFGroupSinks(const GroupSinkPtr& into, const GroupSinkPtr& from);
void mergeGroupValues(GroupValues& into, const GroupValues& from);

// values(attr, worker factory, finish) streams the attribute's cells over the
// matching rows to workers made by the factory, calls finish after all cells,
// and says whether the columns could answer.
using NumWorker = std::function<void(const NumValue&)>;
using NumValuesFn =
    std::function<bool(const std::string& attr, const std::function<NumWorker()>& newWorker,
                       const std::function<void()>& finish)>;
// Each worker's accumulator is charged to mem, when given, before it is
// made; a refusal fails the request with the account's error.
AggAnswer ColumnarUserAggregate(const NumValuesFn& values, const std::vector<GroupCol>& groupCols,
                                const std::vector<AggSpec>& aggs, base::MemoryAccount* mem = nullptr);

}  // namespace rovel::collections
