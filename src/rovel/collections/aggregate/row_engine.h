// The row aggregation engine: groups a sequence of projected rows by their
// group columns and folds each row's argument into one accumulator per
// aggregate and group. It answers every request, so every ladder ends in it,
// and views, join aggregates and the SQL shell run it over their own rows.
//
// Memory is bounded by the groups and by what a function must keep: SUM, AVG,
// MIN, MAX, COUNT and STDDEV keep running states; COUNT DISTINCT keeps the
// distinct texts; the distinct-count estimator is sparse while small; the exact
// MEDIAN and PERCENTILE values of one call are bounded together by the
// process-wide budget; LIST by the caller's bound. Groups and COUNT DISTINCT
// texts are charged to the request's memory account when the layout has one.
//
// One call runs on its caller's thread; calls share only the budget and the
// registered user aggregates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/memory_budget.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/value.h"

namespace rovel::collections {

using AggRowConsumer = std::function<bool(const std::vector<Value>&)>;
using AggRowSource = std::function<void(const AggRowConsumer&)>;
using AggStop = std::function<bool()>;

inline const base::Error ErrListUnbounded = base::Error::Sentinel(
    "a list-valued aggregate needs a bound on its list, which this request has no field for");
inline const base::Error ErrExactBudget =
    base::Error::Sentinel("an exact MEDIAN/PERCENTILE would keep more values than it may");

// Values the exact distribution aggregates of one call may keep, over all
// groups and aggregates; read once when a call begins.
inline std::atomic<std::int64_t> maxExactValues{10'000'000};

// The failure of a user aggregate: "aggregate %q panicked: %v".
struct udafPanic {
  std::string name;
  std::string val;
  std::string Error() const;
};
// The UserFunc of every user aggregate, in order, joined by ", ".
std::string userAggName(const std::vector<AggSpec>& aggs);
// The error an aggregation reports for a caught user-aggregate failure.
base::Error udafPanicError(const std::vector<AggSpec>& aggs, std::string_view what);

struct aggLayout {
  std::vector<AggSpec> aggs;
  std::vector<std::int64_t> groupIdx;
  std::vector<std::int64_t> argIdx;
  std::vector<std::int64_t> filterIdx;  // empty, or per aggregate a row column holding its filter result
  // Above 0: the fold stops as soon as it makes a group beyond this many, and
  // the aggregation fails with ErrTooManyGroups (no group beyond it is held).
  std::int64_t maxGroups = 0;
  // When given, every new group and every new COUNT DISTINCT text is charged
  // to it before it is built (a batch at a time, so the account's lock is not
  // taken per group); a refusal stops the fold and the aggregation fails with
  // the account's error. Parts of one request share one account.
  base::MemoryAccount* mem = nullptr;
};

inline const base::Error ErrTooManyGroups =
    base::Error::Sentinel("the aggregation made more groups than it may return");

// Refuses LIST, then aggregateValues with no LIST bound and no filter columns.
[[nodiscard]] base::Result<std::vector<AggRow>> AggregateValues(
    const AggRowSource& rows, const std::vector<std::string>& cols,
    const std::vector<GroupCol>& groupCols, const AggStop& stop, const std::vector<AggSpec>& aggs,
    const std::vector<std::int64_t>& groupIdx, const std::vector<std::int64_t>& argIdx,
    base::MemoryAccount* mem = nullptr);

[[nodiscard]] base::Result<std::vector<AggRow>> aggregateValues(const AggRowSource& rows,
                                                                const std::vector<std::string>& cols,
                                                                const std::vector<GroupCol>& groupCols,
                                                                const AggStop& stop,
                                                                std::int64_t maxList,
                                                                const aggLayout& layout);

struct rowFold;

// The fold of one contiguous part of a row sequence, for a scan that walks its
// parts on several threads and merges them in sequence order. The merged
// result equals the serial fold's exactly when exact() holds after merging;
// otherwise the caller folds the whole sequence serially. Rows handed to add
// may borrow their strings for the call only.
class partFold {
 public:
  // Requests whose states all merge: no filter, expression, LIST, user
  // aggregate, STDDEV or approximate quantile.
  static bool takes(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs);
  // kept counts the exact distribution values of all parts of one call.
  static base::Result<std::unique_ptr<partFold>> make(const std::vector<std::string>& cols,
                                                      const std::vector<GroupCol>& groupCols,
                                                      const std::vector<AggSpec>& aggs,
                                                      const std::vector<std::int64_t>& groupIdx,
                                                      const std::vector<std::int64_t>& argIdx,
                                                      std::atomic<std::int64_t>* kept,
                                                      base::MemoryAccount* mem = nullptr);
  // With a whole layout: filter columns (a row counts under a filter only on
  // boolean true) and a group bound, past which add stops the part.
  static base::Result<std::unique_ptr<partFold>> make(const std::vector<std::string>& cols,
                                                      const std::vector<GroupCol>& groupCols,
                                                      const aggLayout& layout,
                                                      std::atomic<std::int64_t>* kept);
  explicit partFold(std::unique_ptr<rowFold> f);
  ~partFold();
  partFold(const partFold&) = delete;
  partFold& operator=(const partFold&) = delete;

  // False to stop this part: over the budget, or a value whose fold depends
  // on the order of parts.
  bool add(const std::vector<Value>& row);
  // add, with in group the number of the row's group in this part (kNoGroup
  // when it took part in none), which addTo takes for a later row of the
  // same group values without finding the group again.
  static constexpr std::uint32_t kNoGroup = UINT32_MAX;
  bool addFind(const std::vector<Value>& row, std::uint32_t& group);
  bool addTo(std::uint32_t group, const std::vector<Value>& row);
  // add(row) n times, at once when the rows are only counted (no groups,
  // every aggregate an unfiltered COUNT(*)).
  bool addRows(const std::vector<Value>& row, std::int64_t n);
  // Folds the part that follows this one in sequence order into this one.
  void mergeLater(partFold& later);
  bool exact() const;
  // The memory account's refusal that stopped this part or a merged one.
  const std::optional<base::Error>& refused() const;
  std::size_t groups() const;
  [[nodiscard]] base::Result<std::vector<AggRow>> finish();

 private:
  std::unique_ptr<rowFold> f_;
};

}  // namespace rovel::collections
