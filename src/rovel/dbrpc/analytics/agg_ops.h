// The analytic operations of the database protocol, served: server-side
// joins as text rows with their statistics trailer (Join, JoinChain,
// JoinBand), grouped and
// bucketed aggregates over a table, a view or an archive table (Aggregate,
// AggregateBucketed, AggregateFiltered, AggregateNamed, AggregateTyped,
// AggregateGroupExpr, AggregateExpr), the archive aggregates with their
// optional scan-statistics trailer (ArchiveAggregate and its six wider
// shapes) and the archive record query (ArchiveQuery). Every other operation
// goes to the next operations in line.
//
// A connection without the private-attribute right has every text that names
// attributes checked before the catalogue is asked anything, and reads every
// source redacted, a view's sealed archive included.
//
// Every method may be called from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::dbrpc {

// The private-attribute checks of a grouped request. Each refusal writes its
// error frame and answers true.
bool privateName(std::string_view name);
bool refusePrivateGroups(uint64_t id, const std::vector<collections::GroupCol>& groups, const FrameWriter& w);
bool refusePrivateAggExprs(uint64_t id, const std::vector<collections::AggSpec>& aggs, const FrameWriter& w);
// The argument and filter checks of each aggregate.
bool refusePrivateAggArgs(uint64_t id, const std::vector<collections::AggSpec>& aggs, const FrameWriter& w);
// All checks of a grouped request in their order, the constraint first (its
// time counted to the parse phase of phases).
bool refusePrivateAggRequest(collections::QueryPhases* phases, uint64_t id, std::string_view constraint,
                             const std::vector<collections::GroupCol>& groups,
                             const std::vector<collections::AggSpec>& aggs, const FrameWriter& w);

struct ResolvedTable;
// The grouped aggregate of a resolved name: a table's own strategies, a
// view's backing table (and its sealed archive, read as the connection may
// read it), an archive table's records.
[[nodiscard]] base::Result<AggRows> aggregateResolved(const ResolvedTable& res, const AggQuery& q, bool redact);

class AnalyticsOps : public Operations {
 public:
  // next serves every operation not served here; null: bad request.
  AnalyticsOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next);

  void streamed(Request& r, const FrameWriter& w) override;
  std::string handle(Request& r) override;
  void connEnded(uint64_t conn) override;
  std::optional<std::string> txnTable(uint64_t id) override;
  void stopWatch(uint64_t conn, uint64_t id) override;
  bool runsShort(uint8_t code, std::string_view payload) override;
  void setProposeHook(ProposeFunc hook, bool wire) override;

 private:
  void streamAggregate(Request& r, const FrameWriter& w);
  void streamAggregateWidths(Request& r, const FrameWriter& w, int width, bool typed, bool groupExprs);
  void aggregate(Request& r, const FrameWriter& w, const std::string& table, const std::string& where,
                 const std::vector<collections::GroupCol>& groups, const std::vector<collections::AggSpec>& aggs,
                 bool typed, bool wantStats);
  void archiveAggregate(Request& r, const FrameWriter& w, int width, int statistics, bool typed, bool groupExprs);
  void streamArchiveQuery(Request& r, const FrameWriter& w);
  // Joined records as text (join_ops.cc); layout: the shape of the
  // operation, read from the payload for the band operation.
  void streamJoin(Request& r, const FrameWriter& w, uint8_t layout);
  // Joined rows as encoded records, many to a frame (operations 71, 73, 82).
  void streamJoinWire(Request& r, const FrameWriter& w, uint8_t layout);
  // The joined aggregate (operation 80).
  void streamJoinAggregate(Request& r, const FrameWriter& w);
  // The join explanation as one reply (operations 76, 77, 83).
  std::string explainJoin(Request& r, uint8_t layout);
  // Primary keys, the grouped insert and the row copy (insert_ops.cc).
  void primaryKey(Request& r, const FrameWriter& w);
  void setPrimaryKey(Request& r, const FrameWriter& w);
  void insertSelect(Request& r, const FrameWriter& w, bool exprs);
  void insertRows(Request& r, const FrameWriter& w);

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> next_;
};

}  // namespace rovel::dbrpc
