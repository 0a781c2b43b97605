/*
 * Sends aggregate requests to the server and names the reason when one is refused. clientAggCalls
 * checks the client and the context, then forwards each request to dbrpc. The check functions
 * refuse a request before it is sent when the server does not advertise what it needs, and the
 * BadRequest functions choose an error from the shape of the request. Two tests then sort these
 * errors into expression and bucket refusals. The Executor methods at the end create the call
 * object on first use and count rows through it.
 */
#include "repl/exec/agg/agg_calls.h"

#include <charconv>
#include <optional>

#include <fmt/core.h>

#include "base/format.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/client.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;



// The client is tested before the context, so a missing client gives ErrConnClosed even when the
// context has ended too. A null context is accepted and skips the test for cancellation.
base::Status liveCall(const dbrpc::Client* c, const base::ContextPtr& ctx) {
  if (!c) return std::unexpected(dbrpc::ErrConnClosed);
  if (ctx)
    if (auto err = ctx->Err()) return std::unexpected(*err);
  return {};
}

// Keeps the message of err and gives the result two causes, so base::Is matches both the
// particular refusal and the general ErrBadRequest.
base::Error badRequest(const base::Error& err) { return base::Error::WithCauses(err.message(), {err, dbrpc::ErrBadRequest}); }

namespace {

bool hasUser(const std::vector<AggSpec>& specs) {
  for (const auto& s : specs)
    if (s.Func == AggUser) return true;
  return false;
}

// Per-aggregate filters, COUNT DISTINCT and every function numbered after it.
bool hasFilterOrLater(const std::vector<AggSpec>& specs) {
  // The comparison rests on the numeric order of the functions, so the place of a new one decides
  // whether it counts here. AggUser is left out because it has a refusal of its own, which both
  // callers test first.
  for (const auto& s : specs)
    if (!s.Filter.empty() || (s.Func >= AggCountDistinct && s.Func != AggUser)) return true;
  return false;
}

// The server's aggregate calls. The executor's ladder chooses the narrowest
// request; a refusal (advertised before sending, or a bad request after) comes
// back as the client's own error so that the ladder can reduce the rows here.
class clientAggCalls final : public AggCalls {
 public:
  explicit clientAggCalls(std::shared_ptr<dbrpc::Client> c) : c_(std::move(c)) {}

  base::Result<std::vector<AggRow>> AggregateTable(const base::ContextPtr& ctx, std::string_view table,
                                                   std::string_view constraint,
                                                   const std::vector<std::string>& groupCols,
                                                   const std::vector<AggSpec>& specs) override {
    // Each call starts with this check, so a missing client or an ended context is reported before
    // the request reaches dbrpc.
    VELMAR_TRY(live(ctx));
    return dbrpc::AggregateTable(c_, ctx, table, constraint, groupCols, specs);
  }

  base::Result<std::vector<AggRow>> AggregateBucketedTable(const base::ContextPtr& ctx, std::string_view table,
                                                           std::string_view constraint,
                                                           const std::vector<GroupCol>& groupCols,
                                                           const std::vector<AggSpec>& specs) override {
    VELMAR_TRY(live(ctx));
    return dbrpc::AggregateBucketedTable(c_, ctx, table, constraint, groupCols, specs);
  }

  base::Result<std::vector<AggRow>> AggregateTableStats(const base::ContextPtr& ctx, std::string_view table,
                                                        std::string_view constraint,
                                                        const std::vector<std::string>& groupCols,
                                                        const std::vector<AggSpec>& specs,
                                                        rovel::collections::ScanStats& stats, bool& came) override {
    VELMAR_TRY(live(ctx));
    // Cleared before the call, so that a true left over from an earlier request cannot be taken
    // for statistics of this one.
    came = false;
    return dbrpc::AggregateTable(c_, ctx, table, constraint, groupCols, specs, nullptr, &stats, &came);
  }

  base::Result<std::vector<AggRow>> AggregateBucketedTableStats(const base::ContextPtr& ctx, std::string_view table,
                                                                std::string_view constraint,
                                                                const std::vector<GroupCol>& groupCols,
                                                                const std::vector<AggSpec>& specs,
                                                                rovel::collections::ScanStats& stats,
                                                                bool& came) override {
    VELMAR_TRY(live(ctx));
    came = false;
    return dbrpc::AggregateBucketedTable(c_, ctx, table, constraint, groupCols, specs, nullptr, &stats, &came);
  }

  base::Result<std::vector<AggRow>> ArchiveAggregateBucketed(const base::ContextPtr& ctx, std::string_view archive,
                                                             std::string_view constraint,
                                                             const std::vector<GroupCol>& groupCols,
                                                             const std::vector<AggSpec>& specs) override {
    VELMAR_TRY(live(ctx));
    return dbrpc::ArchiveAggregateBucketed(c_, ctx, archive, constraint, groupCols, specs);
  }

  base::Result<std::vector<AggRow>> ArchiveAggregateStats(const base::ContextPtr& ctx, std::string_view archive,
                                                          std::string_view constraint,
                                                          rovel::collections::ScanStats& stats,
                                                          const std::vector<GroupCol>& groupCols,
                                                          const std::vector<AggSpec>& specs) override {
    VELMAR_TRY(live(ctx));
    return dbrpc::ArchiveAggregateStats(c_, ctx, archive, constraint, &stats, groupCols, specs);
  }

  base::Result<int64_t> InsertSelect(const base::ContextPtr& ctx, std::string_view target, std::string_view source,
                                     std::string_view constraint, const std::vector<GroupCol>& groupCols,
                                     const std::vector<AggSpec>& specs,
                                     const std::vector<std::string>& names) override {
    VELMAR_TRY(live(ctx));
    // The request limits are checked here so that an oversized request is never sent.
    VELMAR_TRY(checkInsertSelect(*c_, groupCols, specs, names));
    return dbrpc::InsertSelect(c_, ctx, target, source, constraint, groupCols, specs, names);
  }

 private:
  base::Status live(const base::ContextPtr& ctx) const { return liveCall(c_.get(), ctx); }

  std::shared_ptr<dbrpc::Client> c_;
};

}  // namespace

// Plain column names are wrapped as GroupCol and take the bucketed call, so an AggCalls
// implementation handles both forms of archive grouping in ArchiveAggregateBucketed.
base::Result<std::vector<AggRow>> AggCalls::ArchiveAggregate(const base::ContextPtr& ctx, std::string_view archive,
                                                             std::string_view constraint,
                                                             const std::vector<std::string>& groupCols,
                                                             const std::vector<AggSpec>& specs) {
  return ArchiveAggregateBucketed(ctx, archive, constraint, plainGroupCols(groupCols), specs);
}

std::shared_ptr<AggCalls> NewClientAggCalls(std::shared_ptr<dbrpc::Client> c) {
  return std::make_shared<clientAggCalls>(std::move(c));
}

// Sets Attr and leaves the other members at their defaults, so the result has no group expressions
// and asks for nothing beyond plain grouping. Order and duplicates are kept.
std::vector<GroupCol> plainGroupCols(const std::vector<std::string>& names) {
  std::vector<GroupCol> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    GroupCol g;
    g.Attr = n;
    out.push_back(std::move(g));
  }
  return out;
}

bool specsHaveExpr(const std::vector<AggSpec>& specs) {
  for (const auto& s : specs)
    if (!s.Expr.empty()) return true;
  return false;
}

bool specsHaveDistribution(const std::vector<AggSpec>& specs) {
  // Relies on the distribution functions being numbered without a gap from AggMedian to AggStddev;
  // a function inserted between them would be counted as one too.
  for (const auto& s : specs)
    if (s.Func >= AggMedian && s.Func <= AggStddev) return true;
  return false;
}

bool groupColsHaveExpr(const std::vector<GroupCol>& groupCols) {
  for (const auto& g : groupCols)
    if (!g.Expr.empty()) return true;
  return false;
}

base::Status checkAggregateTable(const dbrpc::Client& c, const std::vector<AggSpec>& specs) {
  // A user aggregate without a name is a malformed request, not a feature the server lacks, so it
  // gets a plain error that the two pushdown tests below do not match. This comes first, so the
  // missing name is reported whatever the server advertises.
  for (const auto& s : specs)
    if (s.Func == AggUser && s.UserFunc.empty())
      return std::unexpected(base::Error::New(
          fmt::format("dbrpc: a user-defined aggregate over {} names no aggregate", base::Quote(s.Arg))));
  if (hasUser(specs)) return refuseUnadvertised(c, "namedagg", ErrNamedAggUnsupported);
  return {};
}

base::Status checkAggregateBucketed(const dbrpc::Client& c, const std::vector<GroupCol>& groupCols,
                                    const std::vector<AggSpec>& specs) {
  // The order decides which refusal the caller sees when several apply: a request with both a
  // group expression and a median is tested for groupexpr first, and quantiles are looked at if
  // that passes.
  if (groupColsHaveExpr(groupCols)) VELMAR_TRY(refuseUnadvertised(c, "groupexpr", ErrGroupExprUnsupported));
  if (specsHaveDistribution(specs)) VELMAR_TRY(refuseUnadvertised(c, "quantiles", ErrQuantilesUnsupported));
  if (specsHaveExpr(specs)) VELMAR_TRY(refuseUnadvertised(c, "aggexpr", ErrAggExprUnsupported));
  // User aggregates come last and follow the same rules as in the plain table call.
  return checkAggregateTable(c, specs);
}

base::Status checkInsertSelect(const dbrpc::Client& c, const std::vector<GroupCol>& groupCols,
                               const std::vector<AggSpec>& specs, const std::vector<std::string>& names) {
  // Both limits are inclusive: a request with exactly the maximum passes, and one more is refused.
  // The errors are plain ones, so an oversized request is not mistaken for an unsupported
  // pushdown.
  if (groupCols.size() > kInsertSelectMaxGroupCols)
    return std::unexpected(base::Error::New(fmt::format(
        "dbrpc: INSERT ... SELECT with {} group columns; at most {} are allowed", groupCols.size(),
        kInsertSelectMaxGroupCols)));
  if (names.size() > kInsertSelectMaxNames)
    return std::unexpected(base::Error::New(fmt::format("dbrpc: INSERT ... SELECT with {} names; at most {} are allowed",
                                                        names.size(), kInsertSelectMaxNames)));
  // Expressions in the group columns and in the aggregates depend on the one feature aggexpr here,
  // whereas checkAggregateBucketed asks for groupexpr and aggexpr separately.
  if (groupColsHaveExpr(groupCols) || specsHaveExpr(specs))
    return refuseUnadvertised(c, "aggexpr", ErrAggExprUnsupported);
  return {};
}

// Chooses the refusal from what the request contains, the user aggregate first. A COUNT DISTINCT
// over plain groups, for example, gives ErrAggFilterUnsupported; ErrAggBadRequest is left for a
// request with none of these features.
base::Error aggregateTableBadRequest(const std::vector<AggSpec>& specs, bool typedGroups) {
  if (hasUser(specs)) return badRequest(ErrNamedAggUnsupported);
  if (typedGroups || hasFilterOrLater(specs)) return badRequest(ErrAggFilterUnsupported);
  return badRequest(ErrAggBadRequest);
}

namespace {
// The shape refusals the bucketed and archive calls share, in their order; none
// when the request has none of those shapes.
std::optional<base::Error> shapeBadRequest(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs) {
  // Expressions and distributions share one error here, though checkAggregateBucketed tells them
  // apart; exprPushdownUnsupported accepts either. Since this test comes first, a filtered
  // aggregate over an expression is reported as ErrAggExprUnsupported and not as a filter refusal.
  if (specsHaveExpr(specs) || specsHaveDistribution(specs)) return badRequest(ErrAggExprUnsupported);
  if (groupColsHaveExpr(groupCols)) return badRequest(ErrGroupExprUnsupported);
  if (hasUser(specs)) return badRequest(ErrNamedAggUnsupported);
  if (hasFilterOrLater(specs)) return badRequest(ErrAggFilterUnsupported);
  return std::nullopt;
}
}  // namespace

base::Error bucketedBadRequest(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs) {
  if (auto e = shapeBadRequest(groupCols, specs)) return *e;
  // No special shape accounts for the refusal, so bucketed aggregation itself is reported as
  // unsupported.
  return badRequest(ErrBucketedAggUnsupported);
}

base::Error archiveBadRequest(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& specs) {
  if (auto e = shapeBadRequest(groupCols, specs)) return *e;
  // Same reasoning as for the bucketed call, with aggregation over an archive as the remaining
  // cause.
  return badRequest(ErrArchiveAggUnsupported);
}

// Takes no request, unlike its neighbours: INSERT ... SELECT has one refusal whatever the shape.
base::Error insertSelectBadRequest() { return badRequest(ErrInsertSelectUnsupported); }

// base::Is looks through causes, so an error built by badRequest matches as well as the bare
// sentinel. ErrNamedAggUnsupported is listed neither here nor in bucketPushdownUnsupported, so a
// refused user aggregate has to be tested for separately.
bool exprPushdownUnsupported(const base::Error& err) {
  return base::Is(err, ErrGroupExprUnsupported) || base::Is(err, ErrAggExprUnsupported) ||
         base::Is(err, ErrQuantilesUnsupported);
}

// The filter refusal belongs to this group because shapeBadRequest returns it for bucketed and
// archive requests that hold a filter or a later function.
bool bucketPushdownUnsupported(const base::Error& err) {
  return base::Is(err, ErrBucketedAggUnsupported) || base::Is(err, ErrArchiveAggUnsupported) ||
         base::Is(err, ErrAggFilterUnsupported);
}

// An aggOps that is already set is used as it is, which lets another implementation take the place
// of the client. Once made, the object keeps the client it was given, so a later change of c does
// not reach it.
AggCalls& Executor::aggs() {
  if (!aggOps) aggOps = NewClientAggCalls(c);
  return *aggOps;
}

// The flag tells whether the count can be used. Each failure gives {0, false} and drops the error,
// so a caller must not take that 0 for an empty table, which gives {0, true}.
std::pair<int64_t, bool> Executor::cheapRowCount(std::string_view table) {
  if (rowCounts) {
    // A cached count is returned without asking the server, so it is as old as the call that
    // stored it. A null rowCounts turns caching off.
    auto it = rowCounts->find(std::string(table));
    if (it != rowCounts->end()) return {it->second, true};
  }
  AggSpec count;
  count.Func = AggCount;
  count.Arg = "*";
  const std::vector<AggSpec> specs{count};
  // The constraint "true" admits each row, and with no group columns the answer should be a single
  // row holding one value.
  auto rows = isArchive(table) ? aggs().ArchiveAggregate(ctx(), table, "true", {}, specs)
                               : aggs().AggregateTable(ctx(), table, "true", {}, specs);
  if (!rows || rows->empty() || (*rows)[0].Values.empty()) return {0, false};
  const std::string& text = (*rows)[0].Values[0];
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one non-negative number. "42" passes; "42.0" leaves text unread, "-1"
  // is negative, and an empty or overflowing number sets ec, so those are refused.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return {0, false};
  // Stored after the checks, so a failed count is not remembered and the next call asks again.
  if (rowCounts) (*rowCounts)[std::string(table)] = n;
  return {n, true};
}

}  // namespace repl
