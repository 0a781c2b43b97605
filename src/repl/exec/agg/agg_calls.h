// The server's aggregate calls as the executor makes them: grouped, bucketed and
// expression aggregates over a table or an archive, and the server-side INSERT ...
// SELECT. The executor holds them behind one interface so that a test can put a
// scripted double in their place.
//
// NewClientAggCalls sends each call to the server through the client library,
// which refuses before sending what the server's advertised features lack and
// turns a bad-request answer into the error of the shape it sent. The checks and
// the refusal of each request shape are also plain functions here, so a double
// can give the same answers.
//
// An AggCalls is used by one statement at a time of its executor; the client
// calls keep no state of their own and are safe from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repl/exec/agg/aggfuncs.h"
#include "rovel/dbrpc/client/agg_client.h"

namespace rovel::dbrpc {
class Client;
}
namespace rovel::collections {
struct ScanStats;
}

namespace repl {

// Refusals of the aggregate calls: the client's own, so that a refusal made
// here and one the client makes compare alike.
using rovel::dbrpc::ErrAggBadRequest;
using rovel::dbrpc::ErrAggExprUnsupported;
using rovel::dbrpc::ErrAggFilterUnsupported;
using rovel::dbrpc::ErrArchiveAggUnsupported;
using rovel::dbrpc::ErrBucketedAggUnsupported;
using rovel::dbrpc::ErrGroupExprUnsupported;
using rovel::dbrpc::ErrInsertSelectUnsupported;
using rovel::dbrpc::ErrNamedAggUnsupported;
using rovel::dbrpc::ErrQuantilesUnsupported;

// Limits of one server-side INSERT ... SELECT request.
inline constexpr size_t kInsertSelectMaxGroupCols = 64;
inline constexpr size_t kInsertSelectMaxNames = 1024;

class AggCalls {
 public:
  virtual ~AggCalls() = default;

  // Grouped aggregates over a mutable table, grouped by attribute names; one row
  // without group columns.
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> AggregateTable(const base::ContextPtr& ctx,
                                                                         std::string_view table,
                                                                         std::string_view constraint,
                                                                         const std::vector<std::string>& groupCols,
                                                                         const std::vector<AggSpec>& specs) = 0;
  // The same with group columns that may be time buckets or expressions.
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> AggregateBucketedTable(
      const base::ContextPtr& ctx, std::string_view table, std::string_view constraint,
      const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs) = 0;
  // AggregateTable and AggregateBucketedTable asking the server for its scan
  // counters as well (EXPLAIN ANALYZE); came says whether they came back. These
  // ask for none unless overridden.
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> AggregateTableStats(
      const base::ContextPtr& ctx, std::string_view table, std::string_view constraint,
      const std::vector<std::string>& groupCols, const std::vector<AggSpec>& specs,
      rovel::collections::ScanStats& stats, bool& came) {
    (void)stats;
    came = false;
    return AggregateTable(ctx, table, constraint, groupCols, specs);
  }
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> AggregateBucketedTableStats(
      const base::ContextPtr& ctx, std::string_view table, std::string_view constraint,
      const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs,
      rovel::collections::ScanStats& stats, bool& came) {
    (void)stats;
    came = false;
    return AggregateBucketedTable(ctx, table, constraint, groupCols, specs);
  }
  // Aggregates over an archive table.
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> ArchiveAggregateBucketed(
      const base::ContextPtr& ctx, std::string_view archive, std::string_view constraint,
      const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs) = 0;
  // As ArchiveAggregateBucketed; the reply's scan counters fill stats.
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> ArchiveAggregateStats(
      const base::ContextPtr& ctx, std::string_view archive, std::string_view constraint,
      rovel::collections::ScanStats& stats, const std::vector<GroupCol>& groupCols,
      const std::vector<AggSpec>& specs) = 0;
  // Groups the source's matching records, aggregates each group and writes one
  // record per group into target under names (group columns first, then the
  // aggregates); the number of records written.
  [[nodiscard]] virtual base::Result<int64_t> InsertSelect(const base::ContextPtr& ctx, std::string_view target,
                                                           std::string_view source, std::string_view constraint,
                                                           const std::vector<GroupCol>& groupCols,
                                                           const std::vector<AggSpec>& specs,
                                                           const std::vector<std::string>& names) = 0;

  // ArchiveAggregateBucketed with plain group columns.
  [[nodiscard]] base::Result<std::vector<AggRow>> ArchiveAggregate(const base::ContextPtr& ctx,
                                                                   std::string_view archive,
                                                                   std::string_view constraint,
                                                                   const std::vector<std::string>& groupCols,
                                                                   const std::vector<AggSpec>& specs);
};

// The calls over the client (see the top of this file).
std::shared_ptr<AggCalls> NewClientAggCalls(std::shared_ptr<rovel::dbrpc::Client> c);

// Plain group columns: one GroupCol with only Attr set per name.
std::vector<GroupCol> plainGroupCols(const std::vector<std::string>& names);

// ---- Refusals before sending, from the server's advertised features ----
// A refusal for a feature the server's advertised list lacks is the error wrapped
// as "%w: the server advertised its features and this was not among them"; a
// server that advertised no list is sent everything.

// The refusal of a request the server would not understand, made before sending
// when the server's advertised list lacks the feature; none otherwise.
using rovel::dbrpc::refuseUnadvertised;
// Whether a call may go ahead: a client is there and the context is not done.
[[nodiscard]] base::Status liveCall(const rovel::dbrpc::Client* c, const base::ContextPtr& ctx);
// err as the answer to a request the server rejected as a bad request.
base::Error badRequest(const base::Error& err);

// AggregateTable: a user aggregate without a name, then "namedagg".
[[nodiscard]] base::Status checkAggregateTable(const rovel::dbrpc::Client& c, const std::vector<AggSpec>& specs);
// The bucketed and archive calls: "groupexpr", "quantiles", "aggexpr", then the
// checks of AggregateTable.
[[nodiscard]] base::Status checkAggregateBucketed(const rovel::dbrpc::Client& c,
                                                  const std::vector<GroupCol>& groupCols,
                                                  const std::vector<AggSpec>& specs);
// InsertSelect: the request limits, then "aggexpr" when a group column or an
// aggregate carries an expression.
[[nodiscard]] base::Status checkInsertSelect(const rovel::dbrpc::Client& c, const std::vector<GroupCol>& groupCols,
                                             const std::vector<AggSpec>& specs,
                                             const std::vector<std::string>& names);

// ---- What each call answers when the server rejected the request as a bad
// request; every one passes base::Is for rovel::dbrpc::ErrBadRequest too ----
// typedGroups: the request asked for typed group values.
base::Error aggregateTableBadRequest(const std::vector<AggSpec>& specs, bool typedGroups);
base::Error bucketedBadRequest(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs);
base::Error archiveBadRequest(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs);
base::Error insertSelectBadRequest();

// Whether the request carries an expression argument (Expr set); whether it holds
// a distribution aggregate (MEDIAN to STDDEV); whether it groups by an expression.
bool specsHaveExpr(const std::vector<AggSpec>& specs);
bool specsHaveDistribution(const std::vector<AggSpec>& specs);
bool groupColsHaveExpr(const std::vector<GroupCol>& groupCols);

// ---- Error classes of the aggregation ladder ----
// The server cannot evaluate the statement's group or argument expressions or its
// distribution aggregates.
bool exprPushdownUnsupported(const base::Error& err);
// The server cannot answer the bucketed request (buckets, archive aggregation,
// per-aggregate FILTER).
bool bucketPushdownUnsupported(const base::Error& err);

}  // namespace repl
