/*
 * Turns aggregate, archive, key and insert calls into request frames and reads the replies back.
 * The aggregate calls classify the request, run the refusals against what the server advertised,
 * and only then pick the op and the width given to putAggSpecs. Their frame builder goes to
 * readAggStream, which must be told the same group count, aggregate count and typed flag the frame
 * was built with. Calls with a single reply go through callCtx and check its status before reading
 * the body. Nothing is kept here between calls; the Client is the shared object.
 */
#include "rovel/dbrpc/client/agg_client.h"

#include <fmt/core.h>

#include "base/format.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/db/archive_config.h"
#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/client/catalog_client.h"

namespace rovel::dbrpc {

namespace {

constexpr std::string_view kNotAdvertised = ": the server advertised its features and this was not among them";

// A range test, so it relies on the distribution functions being numbered in one run from
// AggMedian to AggStddev. A function numbered inside that run is treated as one of them, which
// makes it need "quantiles" and an expression op.
bool distribution(const AggSpec& a) { return a.Func >= collections::AggMedian && a.Func <= collections::AggStddev; }

// Lifts bare names into group columns with bucket width 0 and no expression, so calls that take
// only names can share the code written for full group columns.
std::vector<GroupCol> plainGroups(const std::vector<std::string>& attrs) {
  std::vector<GroupCol> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) out.push_back(GroupCol{a, 0, ""});
  return out;
}

// Reads an aggregate reply stream: rows, a statistics trailer for stats, and
// the end; -4 maps through onBad; any other status ends the call.
base::Result<AggRowList> readAggStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                       const FrameFn& frameFn, size_t groups, size_t aggs, bool typed,
                                       const base::Error& onBad, std::string_view unexpected,
                                       collections::ScanStats* stats, AggRowList* partial,
                                       bool* statsCame = nullptr) {
  // A stream that cannot be opened returns from here, before any row exists, and leaves *partial
  // untouched.
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, frameFn, true));
  AggRowList rows;
  // The error exits below go through this, so *partial receives the rows read so far, possibly
  // none. It moves rows out, so the caller of fail has to return at once. A successful call never
  // writes *partial.
  auto fail = [&](base::Error e) -> base::Result<AggRowList> {
    if (partial) *partial = std::move(rows);
    return std::unexpected(std::move(e));
  };
  std::string frame;
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      // The context ended while the stream was still open, so the entry is given up before
      // leaving, and the context's own error is what the caller sees.
      c->abandon(call.entry);
      return fail(*ctx->Err());
    }
    if (got == pending::Got::Closed) {
      // A closed stream is not yet a success: streamEnd decides whether it ended properly, and the
      // rows count as complete only when it reports no error.
      if (auto st = c->streamEnd(call.entry); !st) return fail(st.error());
      return rows;
    }
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call.entry);
      return fail(head.error());
    }
    switch (head->status) {
      case kStatusItem: {
        // The row is decoded with the counts and typed flag of the request. Passing values that
        // differ from the frame sent would misread the body.
        auto row = readAggRow(head->body, groups, aggs, typed);
        if (!row) {
          c->abandon(call.entry);
          return fail(row.error());
        }
        rows.push_back(std::move(*row));
        break;
      }
      case kStatusScanStats:
        if (stats) {
          collections::ScanStats s;
          readScanStats(head->body, s);
          // The whole struct is replaced next, so the Phases the caller already had are carried
          // over first.
          s.Phases = stats->Phases;
          *stats = s;
          // Set to true only, never back to false, and only when stats was given; the caller has
          // to start it at false.
          if (statsCame) *statsCame = true;
        }
        break;
      case kStatusError: return fail(statusErr(head->status, head->body));
      case kStatusBadRequest:
        // A refused request has no meaningful partial result, so *partial ends up empty here,
        // unlike on kStatusError. The error shows the message of onBad and carries both onBad and
        // ErrBadRequest as causes.
        rows.clear();
        return fail(base::Error::WithCauses(onBad.message(), {onBad, ErrBadRequest}));
      default:
        // An unknown status says nothing about the stream being over, so the entry is abandoned as
        // for an undecodable frame.
        c->abandon(call.entry);
        return fail(base::Error::New(fmt::format("{} {}", unexpected, head->status)));
    }
  }
}

}  // namespace

// Only a definite No refuses. Every other answer lets the request go out, and a server that cannot
// serve it is then recognised by its bad-request reply.
base::Status refuseUnadvertised(const Client& c, std::string_view feature, const base::Error& err) {
  if (c.Supports(feature) != Support::No) return {};
  return std::unexpected(base::Error::WithCauses(err.message() + std::string(kNotAdvertised), {err}));
}

// Distribution functions count even with an empty Expr, so MEDIAN over a plain attribute still
// travels under an expression op at width 3.
bool needsExprOps(const std::vector<AggSpec>& aggs) {
  for (const auto& a : aggs)
    if (!a.Expr.empty() || distribution(a)) return true;
  return false;
}

// Also true when no group has an expression but the aggregates need an expression op, because that
// op's frame carries an expression string for each group, empty or not. Callers therefore test
// needsExprOps first when choosing the op.
bool hasGroupExprs(const std::vector<GroupCol>& groups, const std::vector<AggSpec>& aggs) {
  for (const auto& g : groups)
    if (!g.Expr.empty()) return true;
  return needsExprOps(aggs);
}

// A user aggregate settles the answer at once, while level 1 keeps looking because a later entry
// may raise it: a filtered COUNT followed by AggUser gives 2, the filtered COUNT alone gives 1.
int extensionLevel(const std::vector<AggSpec>& aggs) {
  int level = 0;
  for (const auto& a : aggs) {
    if (a.Func == collections::AggUser) return 2;
    if (!a.Filter.empty() || a.Func >= collections::AggCountDistinct) level = 1;
  }
  return level;
}

base::Status refuseUnservableGroupExpr(const Client& c, const std::vector<GroupCol>& groups) {
  for (const auto& g : groups)
    if (!g.Expr.empty()) return refuseUnadvertised(c, "groupexpr", ErrGroupExprUnsupported);
  return {};
}

// Distribution functions are looked for first, and the first one found decides by "quantiles"
// alone. The needsExprOps test after the loop is thus reached only without them, and is true just
// for expression arguments.
base::Status refuseUnservableAggExpr(const Client& c, const std::vector<AggSpec>& aggs) {
  for (const auto& a : aggs)
    if (distribution(a)) return refuseUnadvertised(c, "quantiles", ErrQuantilesUnsupported);
  if (needsExprOps(aggs)) return refuseUnadvertised(c, "aggexpr", ErrAggExprUnsupported);
  return {};
}

// AggList is refused whatever the level, without asking the server. The missing name of a user
// aggregate is reported before "namedagg" is checked, since no server could resolve it.
base::Status refuseUnservableAggregate(const Client& c, const std::vector<AggSpec>& aggs, int level) {
  for (const auto& a : aggs)
    if (a.Func == collections::AggList)
      return std::unexpected(base::Error::WithCauses(collections::ErrListUnbounded.message() + ": over a single table",
                                                     {collections::ErrListUnbounded}));
  if (level <= 1) return {};
  for (const auto& a : aggs)
    if (a.Func == collections::AggUser && a.UserFunc.empty())
      return std::unexpected(
          base::Error::New("dbrpc: a user-defined aggregate over " + base::Quote(a.Arg) + " names no aggregate"));
  return refuseUnadvertised(c, "namedagg", ErrNamedAggUnsupported);
}

// Expression work is handed to the bucketed call, as no op chosen here can carry it. What remains
// picks between four ops by typed and level.
base::Result<AggRowList> AggregateTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                        std::string_view table, std::string_view where,
                                        const std::vector<std::string>& attrs, const std::vector<AggSpec>& aggs,
                                        AggRowList* partial, collections::ScanStats* stats, bool* statsCame) {
  if (needsExprOps(aggs))
    return AggregateBucketedTable(c, ctx, table, where, plainGroups(attrs), aggs, partial, stats, statsCame);
  const int level = extensionLevel(aggs);
  VELMAR_TRY(refuseUnservableAggregate(*c, aggs, level));
  const bool typed = c->SupportsNewer("typedgroups");
  // The typed op uses the width-2 layout even at level 0, so width may exceed level: a plain COUNT
  // to a server with typed groups has level 0 and width 2.
  const int width = typed ? 2 : level;
  const op o = typed ? op::AggregateTyped : level == 0 ? op::Aggregate : level == 1 ? op::AggregateFiltered
                                                                                    : op::AggregateNamed;
  FrameFn frame = [&](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    putStr(f, where);
    putU32(f, static_cast<uint32_t>(attrs.size()));
    for (const auto& a : attrs) {
      putStr(f, a);
      // Only the plain Aggregate op sends bare names. The other ops here expect a bucket width
      // after each name, and 0 stands for no bucketing.
      if (o != op::Aggregate) putU64(f, 0);
    }
    putAggSpecs(f, aggs, width);
    // The stats byte is an optional tail: without stats nothing is written, not a 0.
    if (stats) putU8(f, 1);
    return f;
  };
  // Typed groups widen the request without user aggregates in it: a refusal of
  // that request names the filter shape, not the named one.
  const base::Error& bad = level == 2 ? ErrNamedAggUnsupported : width >= 1 ? ErrAggFilterUnsupported : ErrAggBadRequest;
  return readAggStream(c, ctx, frame, attrs.size(), aggs.size(), typed, bad, "dbrpc: unexpected aggregate status",
                       stats, partial, statsCame);
}

base::Result<AggRowList> AggregateBucketedTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                std::string_view table, std::string_view where,
                                                const std::vector<GroupCol>& groups, const std::vector<AggSpec>& aggs,
                                                AggRowList* partial, collections::ScanStats* stats, bool* statsCame) {
  const bool exprOps = needsExprOps(aggs);
  const bool groupExprs = hasGroupExprs(groups, aggs);
  VELMAR_TRY(refuseUnservableGroupExpr(*c, groups));
  VELMAR_TRY(refuseUnservableAggExpr(*c, aggs));
  const int level = extensionLevel(aggs);
  VELMAR_TRY(refuseUnservableAggregate(*c, aggs, level));
  // Group expressions imply typed group values in the reply, whatever the server says about
  // "typedgroups".
  const bool typed = groupExprs || c->SupportsNewer("typedgroups");
  const int width = exprOps ? 3 : typed ? 2 : level;
  // Tested from the most demanding shape down, and the order matters because exprOps implies
  // groupExprs, which implies typed. A group expression with a plain SUM gives exprOps false,
  // groupExprs true, width 2 and AggregateGroupExpr.
  const op o = exprOps      ? op::AggregateExpr
               : groupExprs ? op::AggregateGroupExpr
               : typed      ? op::AggregateTyped
               : width == 0 ? op::AggregateBucketed
               : width == 1 ? op::AggregateFiltered
                            : op::AggregateNamed;
  FrameFn frame = [&](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, table);
    putStr(f, where);
    putU32(f, static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) {
      putStr(f, g.Attr);
      putU64(f, static_cast<uint64_t>(g.BucketWidth));
      if (groupExprs) putStr(f, g.Expr);
    }
    putAggSpecs(f, aggs, width);
    if (stats) putU8(f, 1);
    return f;
  };
  // Chosen by level, not width, so a typed request with only buckets is still reported as
  // ErrBucketedAggUnsupported.
  const base::Error& bad = exprOps      ? ErrAggExprUnsupported
                           : groupExprs ? ErrGroupExprUnsupported
                           : level == 2 ? ErrNamedAggUnsupported
                           : level == 1 ? ErrAggFilterUnsupported
                                        : ErrBucketedAggUnsupported;
  return readAggStream(c, ctx, frame, groups.size(), aggs.size(), typed, bad, "dbrpc: unexpected aggregate status",
                       stats, partial, statsCame);
}

// Passes neither partial nor stats, so rows received before a server error are dropped.
base::Result<AggRowList> Aggregate(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                   std::string_view where, const std::vector<std::string>& groupAttrs,
                                   const std::vector<AggSpec>& aggs) {
  return AggregateTable(c, ctx, "ads", where, groupAttrs, aggs);
}

base::Result<AggRowList> AggregateBucketed(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                           std::string_view where, const std::vector<GroupCol>& groups,
                                           const std::vector<AggSpec>& aggs) {
  return AggregateBucketedTable(c, ctx, "ads", where, groups, aggs);
}

// ---- archive tables ----

namespace {

// For operations whose reply is just a status; the body is read only to build the error.
base::Status singleStatus(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, const FrameFn& frame) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, frame));
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  return {};
}

// The archive aggregates: stats null asks for no trailer unless always.
base::Result<AggRowList> archiveAgg(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                    std::string_view name, std::string_view where, const std::vector<GroupCol>& groups,
                                    const std::vector<AggSpec>& aggs, bool withStats,
                                    collections::ScanStats* stats) {
  VELMAR_TRY(refuseUnservableGroupExpr(*c, groups));
  VELMAR_TRY(refuseUnservableAggExpr(*c, aggs));
  const int level = extensionLevel(aggs);
  VELMAR_TRY(refuseUnservableAggregate(*c, aggs, level));
  const bool exprOps = needsExprOps(aggs);
  const bool groupExprs = hasGroupExprs(groups, aggs);
  const bool typed = groupExprs || c->SupportsNewer("typedgroups");
  int width = 0;
  op o = op::ArchiveAggregate;
  if (exprOps) {
    width = 3;
    o = op::ArchiveAggregateExpr;
  } else if (groupExprs) {
    width = 2;
    o = op::ArchiveAggregateGroupExpr;
  } else if (typed) {
    width = 2;
    o = op::ArchiveAggregateTyped;
  } else {
    bool bucketed = false;
    for (const auto& g : groups) bucketed = bucketed || g.BucketWidth != 0;
    // Width 0 has no room for bucket widths or a stats request, so either one lifts a level-0
    // request to 1. One group with BucketWidth 60, no filter and no stats gives level 0, width 1
    // and ArchiveAggregateFiltered.
    width = level > 0 ? level : (withStats || bucketed) ? 1 : 0;
    // At width 1 the stats request is expressed by the op itself; at width 2 the named op carries
    // it in a flag byte. Width 0 cannot occur with stats.
    if (withStats) o = width == 1 ? op::ArchiveAggregateStats : op::ArchiveAggregateNamed;
    else o = width == 0 ? op::ArchiveAggregate : width == 1 ? op::ArchiveAggregateFiltered : op::ArchiveAggregateNamed;
  }
  FrameFn frame = [&](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, name);
    putStr(f, where);
    putU32(f, static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) {
      putStr(f, g.Attr);
      // Leaving the width out at 0 loses nothing, since a nonzero bucket has already raised width
      // to 1.
      if (width >= 1) putU64(f, static_cast<uint64_t>(g.BucketWidth));
      if (groupExprs) putStr(f, g.Expr);
    }
    putAggSpecs(f, aggs, width);
    // From width 2 on the flag is always written, 0 or 1, unlike the optional tail of the table
    // aggregates.
    if (width >= 2) putU8(f, withStats ? 1 : 0);
    return f;
  };
  // Uses level rather than width, so a request lifted to width 1 only by buckets or stats is
  // reported as lacking archive aggregation, not filters.
  const int refusal = exprOps ? 3 : level;
  const base::Error& bad = refusal > 2    ? ErrAggExprUnsupported
                           : groupExprs   ? ErrGroupExprUnsupported
                           : refusal > 1  ? ErrNamedAggUnsupported
                           : refusal == 0 ? ErrArchiveAggUnsupported
                                          : ErrAggFilterUnsupported;
  return readAggStream(c, ctx, frame, groups.size(), aggs.size(), typed, bad,
                       "dbrpc: unexpected archive aggregate status", stats, nullptr);
}

}  // namespace

base::Status CreateArchiveTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name,
                                const ArchiveConfig& config) {
  // A config that cannot be encoded fails here, before anything is sent.
  VELMAR_ASSIGN_OR_RETURN(std::string body, db::encodeConfig(config));
  return singleStatus(c, ctx, [&](uint64_t id) {
    std::string f = req(id, op::ArchiveCreate);
    putStr(f, name);
    putStr(f, body);
    return f;
  });
}

base::Status ArchiveAppend(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name,
                           std::string_view recordText) {
  return singleStatus(c, ctx, [&](uint64_t id) {
    std::string f = req(id, op::ArchiveAppend);
    putStr(f, name);
    putStr(f, recordText);
    return f;
  });
}

base::Result<std::vector<std::string>> ArchiveQuery(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                    std::string_view name, std::string_view where, int64_t limit) {
  return c->streamCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::ArchiveQuery);
    putStr(f, name);
    // The wire field has 32 bits. The casts keep the low bits and the sign of a small negative
    // limit, so -1 still arrives as -1.
    putI32(f, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(limit))));
    putStr(f, where);
    return f;
  });
}

base::Result<std::vector<std::string>> ArchiveTables(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [](uint64_t id) { return req(id, op::ArchiveList); }));
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  return decodeNameList(rep.body());
}

base::Result<int32_t> ArchiveRotate(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                    std::string_view name) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::ArchiveRotate);
    putStr(f, name);
    return f;
  }));
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  reader body = rep.body();
  const int32_t n = body.i32();
  // Checked after the read: a body too short for the count gives ErrShortFrame instead of a
  // made-up number.
  if (body.failed()) return std::unexpected(ErrShortFrame);
  return n;
}

base::Result<AggRowList> ArchiveAggregate(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                          std::string_view name, std::string_view where,
                                          const std::vector<std::string>& groupAttrs,
                                          const std::vector<AggSpec>& aggs) {
  return archiveAgg(c, ctx, name, where, plainGroups(groupAttrs), aggs, false, nullptr);
}

base::Result<AggRowList> ArchiveAggregateBucketed(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view name, std::string_view where,
                                                  const std::vector<GroupCol>& groups,
                                                  const std::vector<AggSpec>& aggs) {
  return archiveAgg(c, ctx, name, where, groups, aggs, false, nullptr);
}

base::Result<AggRowList> ArchiveAggregateStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                               std::string_view name, std::string_view where,
                                               collections::ScanStats* stats, const std::vector<GroupCol>& groups,
                                               const std::vector<AggSpec>& aggs) {
  return archiveAgg(c, ctx, name, where, groups, aggs, true, stats);
}

// ---- primary keys and the grouped insert ----

base::Result<std::vector<std::string>> PrimaryKey(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view table) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::PrimaryKey);
    putStr(f, table);
    return f;
  }));
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  return decodeNameList(rep.body());
}

// The names go out behind their count, so an empty list is a count of 0 with nothing after it.
base::Status SetPrimaryKey(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
                           const std::vector<std::string>& names) {
  return singleStatus(c, ctx, [&](uint64_t id) {
    std::string f = req(id, op::SetPrimaryKey);
    putStr(f, table);
    putU32(f, static_cast<uint32_t>(names.size()));
    for (const auto& n : names) putStr(f, n);
    return f;
  });
}

namespace {
// The signed 64-bit count of a writing operation's reply.
base::Result<int64_t> rowsWritten(const Reply& rep) {
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  reader body = rep.body();
  // The count travels as 64 raw bits and is reinterpreted as signed.
  const int64_t n = static_cast<int64_t>(body.u64());
  if (body.failed()) return std::unexpected(ErrShortFrame);
  return n;
}
}  // namespace

base::Result<int64_t> InsertSelect(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                   std::string_view target, std::string_view source, std::string_view where,
                                   const std::vector<GroupCol>& groups, const std::vector<AggSpec>& aggs,
                                   const std::vector<std::string>& names) {
  // Level 2 is passed whatever the aggregates are, because the specs are written at width 2 or
  // more; even a plain COUNT is refused when "namedagg" is known to be missing.
  VELMAR_TRY(refuseUnservableAggregate(*c, aggs, 2));
  bool exprs = needsExprOps(aggs);
  for (const auto& g : groups) exprs = exprs || !g.Expr.empty();
  VELMAR_TRY(refuseUnservableAggExpr(*c, aggs));
  // A group expression alone also needs "aggexpr" here, since InsertSelectExpr is the one op that
  // carries either kind of expression.
  if (exprs) VELMAR_TRY(refuseUnadvertised(*c, "aggexpr", ErrAggExprUnsupported));
  const op o = exprs ? op::InsertSelectExpr : op::InsertSelect;
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, o);
    putStr(f, target);
    putStr(f, source);
    putStr(f, where);
    putU32(f, static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) {
      putStr(f, g.Attr);
      putU64(f, static_cast<uint64_t>(g.BucketWidth));
      if (exprs) putStr(f, g.Expr);
    }
    putAggSpecs(f, aggs, exprs ? 3 : 2);
    // Names follow the specs, group columns first: two groups and one aggregate take three names.
    putU32(f, static_cast<uint32_t>(names.size()));
    for (const auto& n : names) putStr(f, n);
    return f;
  }));
  // Handled before rowsWritten, which would turn it into a general status error without naming the
  // unsupported shape.
  if (rep.status == kStatusBadRequest) {
    const base::Error& e = exprs ? ErrAggExprUnsupported : ErrInsertSelectUnsupported;
    return std::unexpected(base::Error::WithCauses(e.message(), {e, ErrBadRequest}));
  }
  return rowsWritten(rep);
}

base::Result<int64_t> InsertRows(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                 std::string_view target, std::string_view source, std::string_view where,
                                 const std::vector<std::string>& attrs, const std::vector<std::string>& names) {
  // The frame loop below indexes names by the length of attrs, so equal lengths are needed before
  // it runs. Two empty lists pass and send a count of 0, the whole-record copy.
  if (attrs.size() != names.size()) {
    return std::unexpected(base::Errorf("dbrpc: a row copy pairs each source attribute with a target name; "
                                        "{} attributes were given with {} names",
                                        attrs.size(), names.size()));
  }
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::InsertRows);
    putStr(f, target);
    putStr(f, source);
    putStr(f, where);
    putU32(f, static_cast<uint32_t>(attrs.size()));
    for (size_t i = 0; i < attrs.size(); ++i) {
      putStr(f, attrs[i]);
      putStr(f, names[i]);
    }
    return f;
  }));
  if (rep.status == kStatusBadRequest) {
    return std::unexpected(
        base::Error::WithCauses(ErrInsertRowsUnsupported.message(), {ErrInsertRowsUnsupported, ErrBadRequest}));
  }
  return rowsWritten(rep);
}

}  // namespace rovel::dbrpc
