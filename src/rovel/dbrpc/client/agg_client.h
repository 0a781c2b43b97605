// Client calls of the grouped aggregates and the archive-table operations.
// Each aggregate call picks the least demanding request shape that carries
// what it asks for (filters, distinct counts, user aggregates, typed group
// values, buckets, group expressions, expression arguments, distribution
// functions), refuses before sending what a server that advertised its
// features lacks, and turns a server's bad-request answer into the precise
// "server does not support" error of the shape it sent.
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/dbrpc/catalog_types.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::dbrpc {

inline const base::Error ErrNamedAggUnsupported =
    base::Error::Sentinel("dbrpc: server does not support user-defined (named) aggregates");
inline const base::Error ErrAggFilterUnsupported =
    base::Error::Sentinel("dbrpc: server does not support per-aggregate FILTER or COUNT DISTINCT");
inline const base::Error ErrAggBadRequest = base::Error::Sentinel("dbrpc: aggregate rejected as a bad request");
inline const base::Error ErrGroupExprUnsupported =
    base::Error::Sentinel("dbrpc: server does not support grouping by an expression");
inline const base::Error ErrQuantilesUnsupported =
    base::Error::Sentinel("dbrpc: server does not support MEDIAN/PERCENTILE/STDDEV aggregates");
inline const base::Error ErrAggExprUnsupported =
    base::Error::Sentinel("dbrpc: server does not support an expression as an aggregate argument");
inline const base::Error ErrBucketedAggUnsupported =
    base::Error::Sentinel("dbrpc: server does not support bucketed aggregation");
inline const base::Error ErrArchiveAggUnsupported =
    base::Error::Sentinel("dbrpc: server does not support archive aggregation");

inline const base::Error ErrInsertSelectUnsupported =
    base::Error::Sentinel("dbrpc: the server does not implement a server-side INSERT ... SELECT");
inline const base::Error ErrInsertRowsUnsupported =
    base::Error::Sentinel("dbrpc: the server does not implement a server-side INSERT ... SELECT row copy");

using AggRowList = std::vector<collections::AggRow>;

// ---- refusals before sending ----
// A feature the server's advertised list lacks: the named error wrapped as
// "%w: the server advertised its features and this was not among them". A
// server that advertised no list is sent the request.
[[nodiscard]] base::Status refuseUnadvertised(const Client& c, std::string_view feature, const base::Error& err);
[[nodiscard]] base::Status refuseUnservableGroupExpr(const Client& c, const std::vector<collections::GroupCol>& groups);
[[nodiscard]] base::Status refuseUnservableAggExpr(const Client& c, const std::vector<collections::AggSpec>& aggs);
// LIST at any level; at level 2 a user aggregate without a name, then "namedagg".
[[nodiscard]] base::Status refuseUnservableAggregate(const Client& c, const std::vector<collections::AggSpec>& aggs,
                                                     int level);

// The classification of a request.
bool needsExprOps(const std::vector<collections::AggSpec>& aggs);
bool hasGroupExprs(const std::vector<collections::GroupCol>& groups, const std::vector<collections::AggSpec>& aggs);
// 2 with a user aggregate; 1 with a filter or a function numbered 5 or above; else 0.
int extensionLevel(const std::vector<collections::AggSpec>& aggs);

// ---- table aggregates (also over a view or an archive table) ----
// Rows in the order the server sent them. On a server error the rows that
// came before it are left in *partial when given. With stats, the server is
// asked for its scan counters; *statsCame says whether they came back (a
// server that predates them sends none).
[[nodiscard]] base::Result<AggRowList> AggregateTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                      std::string_view table, std::string_view where,
                                                      const std::vector<std::string>& groupAttrs,
                                                      const std::vector<collections::AggSpec>& aggs,
                                                      AggRowList* partial = nullptr,
                                                      collections::ScanStats* stats = nullptr,
                                                      bool* statsCame = nullptr);
[[nodiscard]] base::Result<AggRowList> AggregateBucketedTable(const std::shared_ptr<Client>& c,
                                                              const base::ContextPtr& ctx, std::string_view table,
                                                              std::string_view where,
                                                              const std::vector<collections::GroupCol>& groups,
                                                              const std::vector<collections::AggSpec>& aggs,
                                                              AggRowList* partial = nullptr,
                                                              collections::ScanStats* stats = nullptr,
                                                              bool* statsCame = nullptr);
// The same on the table "ads".
[[nodiscard]] base::Result<AggRowList> Aggregate(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                 std::string_view where, const std::vector<std::string>& groupAttrs,
                                                 const std::vector<collections::AggSpec>& aggs);
[[nodiscard]] base::Result<AggRowList> AggregateBucketed(const std::shared_ptr<Client>& c,
                                                         const base::ContextPtr& ctx, std::string_view where,
                                                         const std::vector<collections::GroupCol>& groups,
                                                         const std::vector<collections::AggSpec>& aggs);

// ---- archive tables ----
[[nodiscard]] base::Status CreateArchiveTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                              std::string_view name, const ArchiveConfig& config);
// One record in the old line syntax.
[[nodiscard]] base::Status ArchiveAppend(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view name, std::string_view recordText);
// Record texts; limit 0 or less: every match.
[[nodiscard]] base::Result<std::vector<std::string>> ArchiveQuery(const std::shared_ptr<Client>& c,
                                                                  const base::ContextPtr& ctx, std::string_view name,
                                                                  std::string_view where, int64_t limit);
[[nodiscard]] base::Result<std::vector<std::string>> ArchiveTables(const std::shared_ptr<Client>& c,
                                                                   const base::ContextPtr& ctx);
// The number of segments the retention policy dropped.
[[nodiscard]] base::Result<int32_t> ArchiveRotate(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view name);
[[nodiscard]] base::Result<AggRowList> ArchiveAggregate(const std::shared_ptr<Client>& c,
                                                        const base::ContextPtr& ctx, std::string_view name,
                                                        std::string_view where,
                                                        const std::vector<std::string>& groupAttrs,
                                                        const std::vector<collections::AggSpec>& aggs);
[[nodiscard]] base::Result<AggRowList> ArchiveAggregateBucketed(const std::shared_ptr<Client>& c,
                                                                const base::ContextPtr& ctx, std::string_view name,
                                                                std::string_view where,
                                                                const std::vector<collections::GroupCol>& groups,
                                                                const std::vector<collections::AggSpec>& aggs);
// Always asks for the scan-statistics trailer, stored into *stats when given.
[[nodiscard]] base::Result<AggRowList> ArchiveAggregateStats(const std::shared_ptr<Client>& c,
                                                             const base::ContextPtr& ctx, std::string_view name,
                                                             std::string_view where, collections::ScanStats* stats,
                                                             const std::vector<collections::GroupCol>& groups,
                                                             const std::vector<collections::AggSpec>& aggs);

// ---- primary keys and the grouped insert ----
[[nodiscard]] base::Result<std::vector<std::string>> PrimaryKey(const std::shared_ptr<Client>& c,
                                                                const base::ContextPtr& ctx, std::string_view table);
// No names: the key is cleared.
[[nodiscard]] base::Status SetPrimaryKey(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view table, const std::vector<std::string>& names);
// Groups the source's matching records, aggregates each group and writes one
// record per group into target under names (group columns first); the rows written.
[[nodiscard]] base::Result<int64_t> InsertSelect(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                 std::string_view target, std::string_view source,
                                                 std::string_view where,
                                                 const std::vector<collections::GroupCol>& groups,
                                                 const std::vector<collections::AggSpec>& aggs,
                                                 const std::vector<std::string>& names);
// Copies the source's records matching where into target, whole (attrs
// empty) or as attrs[i] under names[i]; the rows written. attrs and names
// are pairs: lists of different lengths are refused before sending.
[[nodiscard]] base::Result<int64_t> InsertRows(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                               std::string_view target, std::string_view source,
                                               std::string_view where, const std::vector<std::string>& attrs,
                                               const std::vector<std::string>& names);

}  // namespace rovel::dbrpc
