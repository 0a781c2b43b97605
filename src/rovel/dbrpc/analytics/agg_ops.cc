/*
 * Serves the analytics opcodes and passes the ones it does not know to next_, if there is one. For
 * an aggregate, streamed() turns the opcode into decoding flags, the payload is read strictly in
 * wire order, and a caller without the private-attribute right is checked before any table or
 * archive is looked up. The result is then sent as item frames, an optional statistics frame and
 * the end frame. A refusal or failure sends a single error reply instead, and a cancelled request
 * simply stops without an end frame.
 */
#include "rovel/dbrpc/analytics/agg_ops.h"

#include <chrono>

#include "rovel/collections/query/query_phases.h"
#include "rovel/db/constraint_refs.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/agg_reads.h"
#include "rovel/dbrpc/join_codec.h"
#include "rovel/dbrpc/private_ref.h"
#include "rovel/dbrpc/read_table.h"
#include "rovel/dbrpc/reads/read_log.h"
#include "rovel/dbrpc/reads/read_ops.h"
#include "rovel/private_attrs.h"

namespace rovel::dbrpc {


// The name is also examined as constraint text, so a spelling that only the constraint check
// recognises as a private reference is refused too.
bool privateName(std::string_view name) {
  return IsPrivateAttribute(name) || !db::PrivateConstraintRef(name).Name.empty();
}

// True means the error reply has been written and the caller must send nothing more. Only the
// first offending entry is reported. An entry with an expression is judged by that expression
// alone, and its Attr is not looked at.
bool refusePrivateGroups(uint64_t id, const std::vector<GroupCol>& groups, const FrameWriter& w) {
  for (const auto& g : groups) {
    if (!g.Expr.empty()) {
      const db::PrivateRef ref = db::PrivateConstraintRef(g.Expr);
      if (!ref.Name.empty()) {
        w(respErr(id, "cannot group by private attribute " + ref.Name));
        return true;
      }
      // A dynamic reference gives no name that could be checked in advance, so it is refused
      // whatever it might resolve to.
      if (ref.Dynamic) {
        w(respErr(id, "cannot use a dynamic attribute reference in a group expression"));
        return true;
      }
      continue;
    }
    if (privateName(g.Attr)) {
      w(respErr(id, "cannot group by private attribute " + g.Attr));
      return true;
    }
  }
  return false;
}

bool refusePrivateAggExprs(uint64_t id, const std::vector<AggSpec>& aggs, const FrameWriter& w) {
  for (const auto& a : aggs) {
    // Entries without an expression are left to refusePrivateAggArgs, which tests their Arg.
    if (a.Expr.empty()) continue;
    const db::PrivateRef ref = db::PrivateConstraintRef(a.Expr);
    if (!ref.Name.empty()) {
      w(respErr(id, "cannot aggregate private attribute " + ref.Name));
      return true;
    }
    if (ref.Dynamic) {
      w(respErr(id, "cannot use a dynamic attribute reference in an aggregate argument"));
      return true;
    }
  }
  return false;
}

bool refusePrivateAggArgs(uint64_t id, const std::vector<AggSpec>& aggs, const FrameWriter& w) {
  for (const auto& a : aggs) {
    // "*" names no attribute, and an entry with an expression was covered by
    // refusePrivateAggExprs. The filter below is checked for these entries as well.
    if (a.Arg != "*" && a.Expr.empty() && privateName(a.Arg)) {
      w(respErr(id, "cannot aggregate private attribute " + a.Arg));
      return true;
    }
    if (a.Filter.empty()) continue;
    const db::PrivateRef ref = db::PrivateConstraintRef(a.Filter);
    if (!ref.Name.empty()) {
      w(respErr(id, "cannot filter on private attribute " + ref.Name));
      return true;
    }
    if (ref.Dynamic) {
      w(respErr(id, "cannot use a dynamic attribute reference in a filter"));
      return true;
    }
  }
  return false;
}

bool refusePrivateAggRequest(collections::QueryPhases* phases, uint64_t id, std::string_view constraint,
                             const std::vector<GroupCol>& groups, const std::vector<AggSpec>& aggs,
                             const FrameWriter& w) {
  // The short circuit keeps the request to one reply: the first check that refuses has written it,
  // and the rest do not run. The constraint check is passed false for the private right because
  // callers come here only without it.
  return refusePrivateConstraintTimed(phases, id, constraint, false, w) || refusePrivateGroups(id, groups, w) ||
         refusePrivateAggExprs(id, aggs, w) || refusePrivateAggArgs(id, aggs, w);
}

base::Result<AggRows> aggregateResolved(const ResolvedTable& res, const AggQuery& q, bool redact) {
  switch (res.kind) {
    case 1: return res.table->AggregateCols(q, redact);
    case 2:
      if (res.sealed) {
        // Live rows and sealed ones, each read as this connection may read
        // it: values sealed at rest stay closed without the right.
        TableReader* const sources[] = {res.reader, res.sealed.get()};
        // The live reader comes first because aggregateReaders gives q.Stats to the first source
        // only, so the scan counters describe the live rows.
        return aggregateReaders(sources, q, redact);
      }
      return res.table->AggregateCols(q, redact);
    case 3: return res.archive->AggregateCols(q, redact);
    default: return std::unexpected(base::Error::New("no such table"));
  }
}

// Either pointer may be null: lookups test cat_ and the forwarding methods test next_ before use.
AnalyticsOps::AnalyticsOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next)
    : cat_(std::move(cat)), next_(std::move(next)) {}

void AnalyticsOps::streamed(Request& r, const FrameWriter& w) {
  switch (static_cast<op>(r.code)) {
    case op::Aggregate: return streamAggregate(r, w);
    case op::AggregateBucketed: return streamAggregateWidths(r, w, 0, false, false);
    case op::AggregateFiltered: return streamAggregateWidths(r, w, 1, false, false);
    case op::AggregateNamed: return streamAggregateWidths(r, w, 2, false, false);
    case op::AggregateTyped: return streamAggregateWidths(r, w, 2, true, false);
    case op::AggregateGroupExpr: return streamAggregateWidths(r, w, 2, true, true);
    case op::AggregateExpr: return streamAggregateWidths(r, w, 3, true, true);
    // The archive arguments are list width, statistics mode, typed cells and group expressions.
    // ArchiveAggregateStats, for example, reads the same lists as ArchiveAggregateFiltered but
    // always returns statistics.
    case op::ArchiveAggregate: return archiveAggregate(r, w, 0, 0, false, false);
    case op::ArchiveAggregateFiltered: return archiveAggregate(r, w, 1, 0, false, false);
    case op::ArchiveAggregateStats: return archiveAggregate(r, w, 1, 1, false, false);
    case op::ArchiveAggregateNamed: return archiveAggregate(r, w, 2, 2, false, false);
    case op::ArchiveAggregateTyped: return archiveAggregate(r, w, 2, 2, true, false);
    case op::ArchiveAggregateGroupExpr: return archiveAggregate(r, w, 2, 2, true, true);
    case op::ArchiveAggregateExpr: return archiveAggregate(r, w, 3, 2, true, true);
    case op::ArchiveQuery: return streamArchiveQuery(r, w);
    case op::Join: return streamJoin(r, w, 0);
    case op::JoinChain: return streamJoin(r, w, kJoinLayoutChain);
    case op::JoinBand: return streamJoin(r, w, 0);
    case op::JoinWire: return streamJoinWire(r, w, 0);
    case op::JoinChainWire: return streamJoinWire(r, w, kJoinLayoutChain);
    case op::JoinBandWire: return streamJoinWire(r, w, 0);
    case op::JoinAggregate: return streamJoinAggregate(r, w);
    case op::PrimaryKey: return primaryKey(r, w);
    case op::SetPrimaryKey: return setPrimaryKey(r, w);
    case op::InsertSelect: return insertSelect(r, w, false);
    case op::InsertSelectExpr: return insertSelect(r, w, true);
    case op::InsertRows: return insertRows(r, w);
    default:
      if (next_) return next_->streamed(r, w);
      w(resp(r.id, kStatusBadRequest));
  }
}

std::string AnalyticsOps::handle(Request& r) {
  switch (static_cast<op>(r.code)) {
    case op::JoinExplain: return explainJoin(r, 0);
    case op::JoinChainExplain: return explainJoin(r, kJoinLayoutChain);
    case op::JoinBandExplain: return explainJoin(r, 0);
    default: return next_ ? next_->handle(r) : resp(r.id, kStatusBadRequest);
  }
}
void AnalyticsOps::connEnded(uint64_t conn) {
  if (next_) next_->connEnded(conn);
}
std::optional<std::string> AnalyticsOps::txnTable(uint64_t id) {
  return next_ ? next_->txnTable(id) : std::nullopt;
}
void AnalyticsOps::stopWatch(uint64_t conn, uint64_t id) {
  if (next_) next_->stopWatch(conn, id);
}
bool AnalyticsOps::runsShort(uint8_t code, std::string_view payload) {
  return next_ && next_->runsShort(code, payload);
}
void AnalyticsOps::setProposeHook(ProposeFunc hook, bool wire) {
  if (next_) next_->setProposeHook(std::move(hook), wire);
}

namespace {

// A table aggregate request may end in one byte asking for the scan-statistics
// trailer (EXPLAIN ANALYZE); older clients send nothing after the aggregates.
bool wantsScanStats(Request& r) { return r.payload.remaining() > 0 && r.payload.u8() != 0; }

}  // namespace

// The two strings are read without a test of their own. If either is cut short the reader stays
// failed and readGroupCols returns nullopt; group entries cut short are caught by the last test in
// readAggSpecs.
void AnalyticsOps::streamAggregate(Request& r, const FrameWriter& w) {
  const std::string table = r.payload.str();
  const std::string where = r.payload.str();
  auto groups = readGroupCols(r.payload, false, false);
  if (!groups) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto aggs = readAggSpecs(r.payload, r.id, w, 0);
  // readAggSpecs has already sent the reply, so a second one must not follow.
  if (!aggs) return;
  aggregate(r, w, table, where, *groups, *aggs, false, wantsScanStats(r));
}

void AnalyticsOps::streamAggregateWidths(Request& r, const FrameWriter& w, int width, bool typed, bool groupExprs) {
  const std::string table = r.payload.str();
  const std::string where = r.payload.str();
  auto groups = readGroupCols(r.payload, true, groupExprs);
  if (!groups) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto aggs = readAggSpecs(r.payload, r.id, w, width);
  if (!aggs) return;
  // The statistics byte is the last thing in the payload, so it can be read only once both lists
  // have been consumed.
  aggregate(r, w, table, where, *groups, *aggs, typed, wantsScanStats(r));
}

namespace {

// Records the encode phase of a traced request from mark on.
void recordEncode(collections::QueryPhases* phases, const collections::PhaseMark& mark, int64_t rows) {
  if (!phases) return;
  collections::QueryPhases::Record(phases, collections::Phase::Encode, mark);
  collections::StepSpan span;
  span.Step = collections::Step::Encode;
  // The span's row count is 32 bits wide, so a larger total is capped instead of wrapping.
  span.Rows = static_cast<int32_t>(std::min<int64_t>(rows, INT32_MAX));
  collections::QueryPhases::AddStep(phases, mark, span);
}

}  // namespace

void AnalyticsOps::aggregate(Request& r, const FrameWriter& w, const std::string& table, const std::string& where,
                             const std::vector<GroupCol>& groups, const std::vector<AggSpec>& aggs, bool typed,
                             bool wantStats) {
  readLog rq(r, wantStats);
  if (r.phases) r.phases->Start = rq.start;
  // The log fields are set before the first early return, so a refused request already carries its
  // table, constraint and lists.
  rq.log.Op = "Aggregate";
  rq.log.Table = table;
  rq.log.Constraint = where;
  rq.log.Groups = groups;
  rq.log.Aggs = aggs;
  if (!r.includePrivate && refusePrivateAggRequest(r.phases, r.id, where, groups, aggs, w)) return;

  const bool redact = !r.includePrivate;
  const base::ContextPtr ctx = r.ctx;
  // q points at the caller's lists, which must outlive it. The stop function holds its own copy of
  // ctx and treats a null one as not cancelled.
  AggQuery q{where, &groups, &aggs, rq.scan(), [ctx] { return ctx && ctx->Done(); }};
  ResolvedTable res = resolveTableIn(cat_.get(), table);
  if (res.kind == 0) {
    w(respErr(r.id, "no such table: " + table));
    return;
  }
  // Only the lookup shows that the name is an archive, so the operation is renamed here.
  if (res.kind == 3) rq.log.Op = "ArchiveAggregate";
  base::Result<AggRows> rows = aggregateResolved(res, q, redact);
  if (!rows) {
    w(respErr(r.id, aggErrMsg(rows.error())));
    return;
  }
  // The aggregation was given the same stop condition, so its rows may be incomplete; nothing is
  // sent, not even an end frame.
  if (r.ctx && r.ctx->Done()) return;
  rq.log.Rows = static_cast<int64_t>(rows->size());
  const auto mark = collections::QueryPhases::Mark(r.phases);
  // The rows are all in hand: one write per row would cost a system call each.
  CorkedFrames corked(r);
  // An empty stop function makes this write every row, so the result needs no test.
  writeAggRowFrames(r.id, *rows, typed, w, {});
  recordEncode(r.phases, mark, rq.log.Rows);
  // The statistics must precede the end frame, which closes the reply.
  if (wantStats) {
    std::string f = resp(r.id, kStatusScanStats);
    putScanStats(f, *rq.stats);
    w(std::move(f));
  }
  w(resp(r.id, kStatusEnd));
}

void AnalyticsOps::archiveAggregate(Request& r, const FrameWriter& w, int width, int statistics, bool typed,
                                    bool groupExprs) {
  // The clock starts before decoding. The log object can be built only once wantStats is known, so
  // this earlier time is put into it afterwards.
  const auto start = std::chrono::steady_clock::now();
  if (r.phases) r.phases->Start = start;
  const std::string name = r.payload.str();
  const std::string where = r.payload.str();
  // At width 0 the group entries carry no bucket width, and reading one would shift every later
  // field.
  auto groups = readGroupCols(r.payload, width >= 1, groupExprs);
  if (!groups) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  auto aggs = readAggSpecs(r.payload, r.id, w, width);
  if (!aggs) return;
  // There are three cases. Statistics mode 1 always reports, with no byte in the payload. From
  // width 2 on a final byte decides and must be present, unlike the optional one of table
  // requests. Otherwise nothing is reported.
  bool wantStats = statistics == 1;
  if (width >= 2) {
    const uint8_t b = r.payload.u8();
    if (r.payload.failed()) {
      w(resp(r.id, kStatusBadRequest));
      return;
    }
    wantStats = b != 0;
  }
  readLog rq(r, wantStats);
  rq.start = start;
  rq.log.Op = "ArchiveAggregate";
  rq.log.Table = name;
  rq.log.Constraint = where;
  rq.log.Groups = *groups;
  rq.log.Aggs = *aggs;
  if (!r.includePrivate && refusePrivateAggRequest(r.phases, r.id, where, *groups, *aggs, w)) return;
  auto archive = cat_ ? cat_->ArchiveTable(name) : nullptr;
  if (!archive) {
    w(respErr(r.id, "no such archive: " + name));
    return;
  }
  const base::ContextPtr ctx = r.ctx;
  auto done = [ctx] { return ctx && ctx->Done(); };
  AggQuery q{where, &*groups, &*aggs, rq.scan(), done};
  auto rows = archive->AggregateCols(q, !r.includePrivate);
  if (!rows) {
    w(respErr(r.id, aggErrMsg(rows.error())));
    return;
  }
  if (done()) return;
  rq.log.Rows = static_cast<int64_t>(rows->size());
  const auto mark = collections::QueryPhases::Mark(r.phases);
  CorkedFrames corked(r);  // as the table's rows
  // Cancellation is asked about again before each row, so a reply can break off midway, and then
  // neither statistics nor an end frame follows.
  if (!writeAggRowFrames(r.id, *rows, typed, w, done)) return;
  recordEncode(r.phases, mark, rq.log.Rows);
  if (wantStats) {
    std::string f = resp(r.id, kStatusScanStats);
    putScanStats(f, *rq.stats);
    w(std::move(f));
  }
  w(resp(r.id, kStatusEnd));
}

void AnalyticsOps::streamArchiveQuery(Request& r, const FrameWriter& w) {
  readLog rq(r, false);
  rq.log.Op = "ArchiveQuery";
  const std::string name = r.payload.str();
  const int32_t limit = r.payload.i32();
  const std::string where = r.payload.str();
  rq.log.Table = name;
  rq.log.Constraint = where;
  rq.log.Limit = limit;
  // One test covers all three reads above, since a failed reader stays failed.
  if (r.payload.failed()) {
    w(resp(r.id, kStatusBadRequest));
    return;
  }
  if (refusePrivateConstraintTimed(nullptr, r.id, where, r.includePrivate, w)) return;
  auto archive = cat_ ? cat_->ArchiveTable(name) : nullptr;
  if (!archive) {
    w(respErr(r.id, "no such archive: " + name));
    return;
  }
  auto seq = archive->QueryLimit(where, limit, !r.includePrivate);
  if (!seq) {
    w(respErr(r.id, seq.error().message()));
    return;
  }
  // Tells a cancelled scan from one that ran out of rows, because only the latter may be closed
  // with an end frame.
  bool stopped = false;
  (*seq)([&](const ast::RovelPtr& ad) {
    if (r.ctx && r.ctx->Done()) {
      stopped = true;
      return false;
    }
    // Each row goes out as it is visited, so the result is never held in memory as a whole, and
    // log.Rows counts the frames written so far.
    std::string f = resp(r.id, kStatusItem);
    putStr(f, adString(ad, r.includePrivate));
    w(std::move(f));
    ++rq.log.Rows;
    return true;
  });
  if (stopped) return;
  w(resp(r.id, kStatusEnd));
}

}  // namespace rovel::dbrpc
