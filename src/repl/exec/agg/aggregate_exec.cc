// Aggregate SELECTs over one table. A ladder of strategies picks the narrowest server
// request that carries the statement (grouped, archive, bucketed or expression-keyed
// aggregates); a server that lacks a needed feature or rejects the request as one it
// cannot serve makes the executor fetch the matching records and group them here.
// Over an archive, a fallback that would evaluate expressions on every matching record
// is refused instead. Every strategy ends in the same shaping: the group projector
// makes the cells and the projected record, HAVING filters, ORDER BY and LIMIT last.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "base/ascii.h"
#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/agg/aggstream.h"
#include "repl/exec/exec.h"
#include "repl/exec/rowstream.h"
#include "repl/parse/sql.h"
#include "repl/exec/values.h"
#include "rovel/ast/ast.h"
#include "rovel/db/agg_rows.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/expr.h"
#include "rovel/record.h"

namespace repl {

namespace {

using Clock = std::chrono::steady_clock;
using nameIndex = std::unordered_map<std::string, int>;

bool hasBucketItem(const Statement& s) {
  for (const auto& it : s.Items)
    if (it.Bucket) return true;
  return false;
}

bool hasBucketExprItem(const Statement& s) {
  for (const auto& it : s.Items)
    if (it.Bucket && it.BucketExpr) return true;
  return false;
}

// Whether the statement groups by buckets or a computed key, which only the bucketed
// request or the client-side buckets carry.
bool bucketShaped(const Statement& s) { return hasBucketItem(s) || groupByHasBucket(s) || computedGroupKey(s); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool distributionCall(const AggCall& a) {
  const std::string name = upper(a.Func);
  if (name != "MEDIAN" && name != "STDDEV" && name != "PERCENTILE" && name != "APPROX_MEDIAN" &&
      name != "APPROX_PERCENTILE")
    return false;
  return aggFunc(name) != AggUser;
}

// The features the statement needs of the server, in the order they are asked.
std::vector<std::string> exprFeatures(const Statement& s) {
  std::vector<std::string> out;
  if (computedGroupKey(s) || hasBucketExprItem(s)) out.emplace_back("groupexpr");
  bool argExpr = false, distribution = false;
  for (const auto& a : aggCalls(s)) {
    argExpr = argExpr || a.ArgExpr;
    distribution = distribution || distributionCall(a);
  }
  if (argExpr || distribution) out.emplace_back("aggexpr");
  if (distribution) out.emplace_back("quantiles");
  return out;
}

nameIndex indexNames(const std::vector<std::string>& names) {
  nameIndex index;
  for (size_t i = 0; i < names.size(); i++) index.emplace(rovel::ast::LowerName(names[i]), static_cast<int>(i));
  return index;
}

// The request specs and the lower-cased group name index.
std::pair<std::vector<AggSpec>, nameIndex> aggSpecs(const Statement& s, const std::vector<std::string>& groupCols) {
  return {aggSpecsFor(s).value_or(std::vector<AggSpec>{}), indexNames(groupCols)};
}

// Group items found by name among the group columns.
base::Result<aggProjector> namedGroupProjector(const Statement& s, const std::vector<std::string>& groupCols,
                                               const nameIndex& index) {
  std::vector<int> at;
  at.reserve(s.Items.size());
  for (const auto& it : s.Items) {
    if (it.GroupLevel()) {
      at.push_back(-1);
      continue;
    }
    auto f = index.find(rovel::ast::LowerName(it.Col));
    at.push_back(f == index.end() ? -1 : f->second);
  }
  return newAggProjector(s, std::move(at), groupCols);
}

}  // namespace

bool archiveRefusesFallback(const Statement& s) {
  if (hasBucketExprItem(s)) return true;
  for (const auto& a : aggCalls(s)) {
    if (a.ArgExpr) return true;
    const AggFunc f = aggFunc(upper(a.Func));
    if (f >= AggMedian && f <= AggStddev) return true;
  }
  return false;
}

// Group columns are the non-aggregate items, in item order.
base::Result<aggProjector> positionalGroupProjector(const Statement& s) {
  std::vector<int> at;
  std::vector<std::string> cols;
  for (const auto& it : s.Items) {
    if (it.GroupLevel()) {
      at.push_back(-1);
      continue;
    }
    at.push_back(static_cast<int>(cols.size()));
    cols.push_back(it.Col);
  }
  return newAggProjector(s, std::move(at), std::move(cols));
}

Result newAggResult(const aggProjector& p) {
  Result res;
  res.IsSelect = true;
  res.Columns = p.columns();
  res.Projected.emplace();
  return res;
}

void addAggRow(Result& res, const aggProjector& p, const std::vector<std::string>& keys,
               const std::vector<rovel::Value>& keyVals, const std::vector<std::string>& aggTexts) {
  auto row = p.project(keys, keyVals, aggTexts);
  res.Rows.push_back(std::move(row.cells));
  if (row.record && res.Projected) res.Projected->push_back(std::move(row.record));
}

// Projected records for every row or for none; then ORDER BY and LIMIT.
base::Result<Result> finishAggRows(Result res, const Statement& s) {
  if (res.Projected && res.Projected->size() != res.Rows.size()) res.Projected.reset();
  if (!s.OrderBy.empty()) VELMAR_TRY(sortRows(res, s.OrderBy));
  if (s.Limit > 0 && static_cast<uint64_t>(s.Limit) < res.Rows.size()) {
    const auto n = static_cast<size_t>(s.Limit);
    res.Rows.resize(n);
    if (res.Projected && res.Projected->size() > n) res.Projected->resize(n);
  }
  return res;
}

namespace {

base::Result<Result> formatAggResult(const Statement& s, const nameIndex& index, const std::vector<AggRow>& rows) {
  VELMAR_ASSIGN_OR_RETURN(auto p, namedGroupProjector(s, s.GroupBy, index));
  Result res = newAggResult(p);
  for (const auto& r : rows)
    if (p.keep(r.Group, r.Values)) addAggRow(res, p, r.Group, r.GroupValues, r.Values);
  return finishAggRows(std::move(res), s);
}

// Client-side groups in first-seen order; each member record is shared, not copied.
struct clientGroup {
  std::vector<std::string> keys;
  std::vector<rovel::Value> keyVals;
  std::vector<rovel::RovelPtr> ads;
};

// The key parts of one record are gathered in scratch buffers reused from record to
// record (start, part, then join); a group copies them only when it is new.
class groupTable {
 public:
  void start() {
    keys_.clear();
    vals_.clear();
  }
  void part(std::string text, rovel::Value v) {
    keys_.push_back(std::move(text));
    vals_.push_back(std::move(v));
  }
  void part(rovel::Value v) {
    std::string text = v.String();
    part(std::move(text), std::move(v));
  }
  // The record joins the group of the parts given since start.
  void join(const rovel::RovelPtr& ad) {
    key_.clear();
    for (size_t i = 0; i < keys_.size(); i++) {
      if (i > 0) key_.push_back('\0');
      key_ += keys_[i];
    }
    auto it = at_.find(key_);
    if (it == at_.end()) {
      it = at_.emplace(key_, groups_.size()).first;
      groups_.push_back(clientGroup{keys_, vals_, {}});
    }
    groups_[it->second].ads.push_back(ad);
  }
  void addEmpty() { groups_.push_back(clientGroup{}); }
  const std::vector<clientGroup>& groups() const { return groups_; }

 private:
  std::unordered_map<std::string, size_t> at_;
  std::vector<clientGroup> groups_;
  std::vector<std::string> keys_;
  std::vector<rovel::Value> vals_;
  std::string key_;
};

// Reduces each group, keeps what HAVING accepts.
base::Status reduceGroups(Result& res, const aggProjector& p, const Statement& s, const groupTable& groups) {
  for (const auto& g : groups.groups()) {
    VELMAR_ASSIGN_OR_RETURN(auto texts, reduceAggs(s, g.ads));
    if (p.keep(g.keys, texts)) addAggRow(res, p, g.keys, g.keyVals, texts);
  }
  return {};
}

// The groups of a finished stream as result rows, kept as HAVING says.
// The groups a streamed aggregate keeps draw from the statement's charge as
// they appear: the first refusal is kept to be returned, and ends the keeping.
bool keepOrRefuse(base::Status& kept, base::Status held) {
  if (held) return true;
  kept = std::move(held);
  return false;
}

void streamRows(Result& res, const aggProjector& p, const aggStream& st) {
  for (size_t g = 0; g < st.groupCount(); g++) {
    auto texts = st.texts(g);
    if (p.keep(st.keys(g), texts)) addAggRow(res, p, st.keys(g), st.keyVals(g), texts);
  }
}

}  // namespace

base::Status Executor::streamClientScan(const Statement& s, const std::function<bool(std::string_view)>& onWire,
                                        const std::function<void(const rovel::Rovel&)>& onRecord,
                                        const std::function<void()>& onRestart) {
  const auto attrs = scanAttrs(s);
  if (!attrs) {
    // Whole records: wire rows when queryAdsAsOf would read them, else its answer.
    if (s.AsOf.empty() && wireEligible(s.Table)) {
      auto st = queryRowsWire(s.Table, s.Where, {}, 0, onWire, [&](rovel::RovelPtr r) { onRecord(*r); });
      if (st) return {};
      if (!wireFallback(st.error())) return std::unexpected(st.error());
      onRestart();
      VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsText(s.Table, s.Where, 0));
      for (const auto& r : records) onRecord(*r);
      return {};
    }
    VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsAsOf(s.Table, s.Where, 0, s.AsOf));
    for (const auto& r : records) onRecord(*r);
    return {};
  }
  if (wireEligible(s.Table)) {
    auto st = queryRowsWire(s.Table, s.Where, *attrs, 0, onWire, [&](rovel::RovelPtr r) { onRecord(*r); });
    if (st) return {};
    if (!wireFallback(st.error())) return std::unexpected(st.error());
    onRestart();
  }
  VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsProjectedText(s.Table, s.Where, *attrs, 0));
  for (const auto& r : records) onRecord(*r);
  return {};
}

base::Result<Result> Executor::execAggregateSelect(const Statement& s) {
  const bool asOf = !s.AsOf.empty();
  // The archive requests carry no instant: an answer would describe now.
  if (asOf && isArchive(s.Table))
    return std::unexpected(
        base::Error::New("AS OF is not supported on the append-only " + base::Quote(s.Table) + " table"));
  const std::vector<std::string> groupCols = effectiveGroupBy(s);
  // The transaction's own writes are seen only through its records.
  const bool clientOnly = asOf || txReads(s.Table);
  if (!clientOnly) {
    auto [feature, missing] = missingExprFeature(s);
    if (missing) return exprFallback(s, groupCols, "the server did not advertise " + base::Quote(feature));
  }
  if (!bucketShaped(s)) return isArchive(s.Table) ? execArchiveAggregate(s, groupCols) : execAggregate(s, groupCols);
  if (!clientOnly) {
    auto res = execAggregateBucketServer(s);
    if (res) return res;
    if (exprPushdownUnsupported(res.error())) return exprFallback(s, groupCols, res.error().message());
    if (!bucketPushdownUnsupported(res.error())) return res;
  }
  return execAggregateBucket(s);
}

std::pair<std::string, bool> Executor::missingExprFeature(const Statement& s) {
  if (!c) return {"", false};
  for (auto& f : exprFeatures(s))
    if (c->Supports(f) == rovel::dbrpc::Support::No) return {std::move(f), true};
  return {"", false};
}

base::Result<Result> Executor::execAggregate(const Statement& s, const std::vector<std::string>& groupCols) {
  if (!s.AsOf.empty() || txReads(s.Table)) return execAggregateAsOf(s, groupCols);
  auto [specs, index] = aggSpecs(s, groupCols);
  auto rows = tableAggregateRows(s.Table, constraintOf(s.Where), groupCols, specs);
  if (!rows) {
    const base::Error& err = rows.error();
    // A server that cannot run this request shape is answered here; a user
    // aggregate it cannot run stays the statement's error.
    if (exprPushdownUnsupported(err) || bucketPushdownUnsupported(err) || base::Is(err, ErrAggBadRequest))
      return exprFallback(s, groupCols, err.message());
    return std::unexpected(err);
  }
  return formatAggResult(s, index, *rows);
}

base::Result<Result> Executor::execArchiveAggregate(const Statement& s, const std::vector<std::string>& groupCols) {
  auto [specs, index] = aggSpecs(s, groupCols);
  auto rows = archiveAggregateRows(s.Table, constraintOf(s.Where), groupCols, specs);
  if (!rows) {
    const base::Error& err = rows.error();
    if (exprPushdownUnsupported(err)) return exprFallback(s, groupCols, err.message());
    if (base::Is(err, ErrArchiveAggUnsupported)) return execAggregateAsOf(s, groupCols);
    return std::unexpected(err);
  }
  return formatAggResult(s, index, *rows);
}

base::Result<std::vector<AggRow>> Executor::archiveAggregateRows(std::string_view table, std::string_view constraint,
                                                                 const std::vector<std::string>& groupCols,
                                                                 const std::vector<AggSpec>& specs) {
  return archiveAggregateColRows(table, constraint, plainGroupCols(groupCols), specs);
}

namespace {

void noteScan(explainTrace& trace, const rovel::collections::ScanStats& stats) {
  trace.scan = stats;
  trace.scan.Phases = nullptr;
  trace.scanOK = true;
}

// Outside EXPLAIN ANALYZE the plain call; under it the call that asks the
// server for its scan counters, which go into the trace when they came back.
template <class Plain, class Counted>
base::Result<std::vector<AggRow>> withCounters(explainTrace* trace, Plain plain, Counted counted) {
  if (!trace) return plain();
  rovel::collections::ScanStats stats;
  bool came = false;
  auto rows = counted(stats, came);
  if (rows && came) noteScan(*trace, stats);
  return rows;
}

}  // namespace

base::Result<std::vector<AggRow>> Executor::archiveAggregateColRows(std::string_view table,
                                                                    std::string_view constraint,
                                                                    const std::vector<GroupCol>& groupCols,
                                                                    const std::vector<AggSpec>& specs) {
  if (!explain) return aggs().ArchiveAggregateBucketed(ctx(), table, constraint, groupCols, specs);
  rovel::collections::ScanStats stats;
  auto rows = aggs().ArchiveAggregateStats(ctx(), table, constraint, stats, groupCols, specs);
  if (rows) {
    noteScan(*explain, stats);
    return rows;
  }
  if (base::Is(rows.error(), ErrArchiveAggUnsupported) || base::Is(rows.error(), ErrAggFilterUnsupported))
    return aggs().ArchiveAggregateBucketed(ctx(), table, constraint, groupCols, specs);
  return rows;
}

// Under EXPLAIN ANALYZE the server is asked for its scan counters too; one
// that sends none leaves the trace without them.
base::Result<std::vector<AggRow>> Executor::tableAggregateRows(std::string_view table, std::string_view constraint,
                                                               const std::vector<std::string>& groupCols,
                                                               const std::vector<AggSpec>& specs) {
  return withCounters(
      explain, [&] { return aggs().AggregateTable(ctx(), table, constraint, groupCols, specs); },
      [&](rovel::collections::ScanStats& stats, bool& came) {
        return aggs().AggregateTableStats(ctx(), table, constraint, groupCols, specs, stats, came);
      });
}

base::Result<std::vector<AggRow>> Executor::tableAggregateColRows(std::string_view table, std::string_view constraint,
                                                                  const std::vector<GroupCol>& groupCols,
                                                                  const std::vector<AggSpec>& specs) {
  return withCounters(
      explain, [&] { return aggs().AggregateBucketedTable(ctx(), table, constraint, groupCols, specs); },
      [&](rovel::collections::ScanStats& stats, bool& came) {
        return aggs().AggregateBucketedTableStats(ctx(), table, constraint, groupCols, specs, stats, came);
      });
}

base::Result<Result> Executor::execAggregateAsOf(const Statement& s, const std::vector<std::string>& groupCols) {
  VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsAsOf(s.Table, s.Where, 0, s.AsOf));
  return aggregateOverAds(s, groupCols, records);
}

base::Result<Result> Executor::execAggregateBucketServer(const Statement& s) {
  VELMAR_ASSIGN_OR_RETURN(auto p, positionalGroupProjector(s));
  const std::vector<AggSpec> specs = aggSpecsFor(s).value_or(std::vector<AggSpec>{});
  std::vector<GroupCol> cols;
  for (const auto& it : s.Items) {
    if (it.GroupLevel()) continue;
    GroupCol g;
    g.Attr = it.Col;
    g.BucketWidth = it.BucketWidth;
    if (!it.Expr.empty())
      g.Expr = it.Expr;
    else if (it.Bucket && it.BucketExpr)
      g.Expr = it.Col;
    cols.push_back(std::move(g));
  }
  const std::string_view constraint = constraintOf(s.Where);
  VELMAR_ASSIGN_OR_RETURN(auto rows, isArchive(s.Table)
                                         ? archiveAggregateColRows(s.Table, constraint, cols, specs)
                                         : tableAggregateColRows(s.Table, constraint, cols, specs));
  Result res = newAggResult(p);
  for (const auto& r : rows)
    if (p.keep(r.Group, r.Values)) addAggRow(res, p, r.Group, r.GroupValues, r.Values);
  return finishAggRows(std::move(res), s);
}

base::Result<Result> Executor::exprFallback(const Statement& s, const std::vector<std::string>& groupCols,
                                            std::string_view reason) {
  if (isArchive(s.Table) && archiveRefusesFallback(s))
    return std::unexpected(base::Error::New(
        fmt::format("this query evaluates expressions the server cannot ({}); computing them here would fetch every "
                    "matching record of archive {}, so it is refused -- upgrade the server",
                    reason, base::Quote(s.Table))));
  if (explain) explain->fallback = "client-side reduction: " + std::string(reason);
  if (bucketShaped(s)) return execAggregateBucket(s);
  // Outside EXPLAIN ANALYZE, which times the fetch apart, the groups are reduced
  // as the rows arrive.
  if (!explain) {
    if (auto st = aggStream::named(s, groupCols)) {
      auto holding = holdingFor("GROUP BY");
      base::Status kept;
      if (memoryBudget != nullptr)
        st->setAdmit([&](size_t bytes) { return keepOrRefuse(kept, hold(static_cast<int64_t>(bytes), s.Table)); });
      VELMAR_TRY(streamClientScan(
          s, [&](std::string_view row) { return st->addWire(row); },
          [&](const rovel::Rovel& r) { st->addRecord(r); }, [&] { st->reset(); }));
      VELMAR_TRY(kept);
      // An ungrouped aggregate over nothing is still one row (COUNT(*) gives 0).
      if (groupCols.empty() && st->groupCount() == 0) st->addEmptyGroup();
      VELMAR_ASSIGN_OR_RETURN(auto p, namedGroupProjector(s, groupCols, indexNames(groupCols)));
      Result res = newAggResult(p);
      streamRows(res, p, *st);
      return finishAggRows(std::move(res), s);
    }
  }
  VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsForClientScan(s));
  return aggregateOverAds(s, groupCols, records);
}

base::Result<Result> Executor::aggregateOverAds(const Statement& s, const std::vector<std::string>& groupCols,
                                                const std::vector<rovel::RovelPtr>& records) {
  const nameIndex index = indexNames(groupCols);
  groupTable groups;
  for (const auto& ad : records) {
    groups.start();
    for (const auto& col : groupCols) groups.part(ad->EvaluateAttr(col));
    groups.join(ad);
  }
  // An ungrouped aggregate over nothing is still one row (COUNT(*) gives 0).
  if (groupCols.empty() && records.empty()) groups.addEmpty();
  VELMAR_ASSIGN_OR_RETURN(auto p, namedGroupProjector(s, groupCols, index));
  Result res = newAggResult(p);
  VELMAR_TRY(reduceGroups(res, p, s, groups));
  VELMAR_ASSIGN_OR_RETURN(auto out, finishAggRows(std::move(res), s));
  if (explain) explain->rowsReturned = static_cast<int64_t>(out.Rows.size());
  return out;
}

base::Result<Result> Executor::execAggregateBucket(const Statement& s) {
  if (!explain) {
    if (auto st = aggStream::positional(s)) {
      auto holding = holdingFor("GROUP BY");
      base::Status kept;
      if (memoryBudget != nullptr)
        st->setAdmit([&](size_t bytes) { return keepOrRefuse(kept, hold(static_cast<int64_t>(bytes), s.Table)); });
      VELMAR_TRY(streamClientScan(
          s, [&](std::string_view row) { return st->addWire(row); },
          [&](const rovel::Rovel& r) { st->addRecord(r); }, [&] { st->reset(); }));
      VELMAR_TRY(kept);
      VELMAR_ASSIGN_OR_RETURN(auto p, positionalGroupProjector(s));
      Result res = newAggResult(p);
      streamRows(res, p, *st);
      return finishAggRows(std::move(res), s);
    }
  }
  VELMAR_ASSIGN_OR_RETURN(auto records, queryAdsForClientScan(s));
  const auto fetchEnd = Clock::now();

  // One key part per item without an aggregate; expressions parsed once.
  struct keyPart {
    const SelectItem* item;
    std::optional<rovel::Expr> expr;  // a computed key, or the expression a bucket reads
  };
  std::vector<keyPart> parts;
  for (const auto& it : s.Items) {
    if (it.GroupLevel()) continue;
    keyPart part{&it, std::nullopt};
    if (it.Bucket) {
      if (it.BucketExpr) {
        // A bucket expression that does not parse gives no number, so no group.
        if (auto e = rovel::ParseExpr(it.Col)) part.expr = std::move(*e);
      }
    } else if (!it.Expr.empty()) {
      auto e = rovel::ParseExpr(it.Expr);
      if (!e)
        return std::unexpected(base::Error::Wrap("GROUP BY expression " + base::Quote(it.Col), std::move(e).error()));
      part.expr = std::move(*e);
    }
    parts.push_back(std::move(part));
  }

  groupTable groups;
  for (const auto& ad : records) {
    groups.start();
    bool member = true;
    for (const auto& part : parts) {
      const SelectItem& it = *part.item;
      if (it.Bucket) {
        rovel::Value v;
        if (it.BucketExpr) {
          if (part.expr) v = part.expr->Eval(ad.get());
        } else {
          v = ad->EvaluateAttr(it.Col);
        }
        // No number, a width of 0 or less, or a start outside the 64-bit range
        // (NaN and infinities included): the record belongs to no group.
        auto start = it.BucketWidth > 0 ? rovel::db::bucketStart(v, it.BucketWidth) : std::nullopt;
        if (!start) {
          member = false;
          break;
        }
        groups.part(std::to_string(*start), rovel::NewIntValue(*start));
        continue;
      }
      groups.part(part.expr ? part.expr->Eval(ad.get()) : ad->EvaluateAttr(it.Col));
    }
    if (member) groups.join(ad);
  }

  VELMAR_ASSIGN_OR_RETURN(auto p, positionalGroupProjector(s));
  Result res = newAggResult(p);
  VELMAR_TRY(reduceGroups(res, p, s, groups));
  const auto sortStart = Clock::now();
  if (explain) explain->groupDur = sortStart - fetchEnd;
  VELMAR_ASSIGN_OR_RETURN(auto out, finishAggRows(std::move(res), s));
  if (explain) {
    explain->sortDur = Clock::now() - sortStart;
    explain->rowsReturned = static_cast<int64_t>(out.Rows.size());
  }
  return out;
}

}  // namespace repl
