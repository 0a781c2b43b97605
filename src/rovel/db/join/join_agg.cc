/*
 * Compiles a grouped aggregate over a join into numbered columns, then folds the joined rows into
 * one row per group. Compilation gives each distinct expression text a column index, and the
 * group, argument and filter lists refer to columns by that index. The fold is first tried in
 * lanes, with partial folds merged into one. If that attempt gives no answer, the statistics are
 * put back and the join runs again through a single serial fold. Both attempts share the same
 * layout, memory account and statistics, so the serial fold must start only after the lane attempt
 * has returned.
 */
#include "rovel/db/join/join_agg.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "base/format.h"
#include "base/memory_budget.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/db/join/join_columns.h"
#include "rovel/db/join/join_stream.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"


namespace rovel::db {

namespace {

// Zero and negative requests mean the default, not the minimum. For groups, 0 gives 100000,
// 5000000 is cut to 1000000, and 1 stays 1.
int64_t bounded(int64_t v, int64_t dflt, int64_t most) {
  if (v < 1) return dflt;
  return v > most ? most : v;
}

}  // namespace

int64_t joinAggMaxGroups(int64_t requested) { return bounded(requested, kJoinAggDefaultGroups, kJoinAggMostGroups); }
int64_t joinAggMaxList(int64_t requested) { return bounded(requested, kJoinAggDefaultList, kJoinAggMostList); }

std::string freeFilterName(const std::unordered_map<std::string, size_t>& columns, size_t aggIndex) {
  // Keys in the map are lowered, so the candidate is lowered before the lookup. If a group column
  // is already written __joinfilter0_0, the filter of aggregate 0 gets __joinfilter0_1.
  for (size_t k = 0;; ++k) {
    std::string name = fmt::format("__joinfilter{}_{}", aggIndex, k);
    if (!columns.contains(ast::LowerName(name))) return name;
  }
}

// Grouping by j.Owner with one COUNT of * filtered by j.Open gives attrs {j.Owner,
// __joinfilter0_0}, groupCol {0}, aggCol {-1} and filterCol {1}.
base::Result<joinAggPlan> compileJoinAgg(const JoinAggSpec& spec) {
  VELMAR_TRY(collections::refuseGroupExpr("a join aggregate (put the expression in Attr)", spec.GroupCols));
  VELMAR_TRY(collections::refuseAggExpr("a join aggregate (put the expression in Arg)", spec.Aggs));
  joinAggPlan p;
  std::unordered_map<std::string, size_t> cols;
  auto column = [&](std::string_view what, const std::string& text) -> base::Result<int64_t> {
    const std::string lower = ast::LowerName(text);
    if (auto it = cols.find(lower); it != cols.end()) return static_cast<int64_t>(it->second);
    auto e = parser::ParseExpr(text);
    if (!e) return std::unexpected(base::Error::Wrap(fmt::format("{} {}", what, base::Quote(text)), e.error()));
    // The index is taken before the pushes, and attrs and exprs must grow together, since one
    // index addresses both. A text that fails to parse returns earlier and leaves no entry.
    cols.emplace(lower, p.attrs.size());
    p.attrs.push_back(text);
    p.exprs.push_back(std::move(*e));
    return static_cast<int64_t>(p.attrs.size() - 1);
  };
  for (const auto& g : spec.GroupCols) {
    VELMAR_ASSIGN_OR_RETURN(int64_t c, column("GROUP BY", g.Attr));
    p.groupCol.push_back(c);
  }
  p.aggs = spec.Aggs;
  for (size_t i = 0; i < spec.Aggs.size(); ++i) {
    const auto& a = spec.Aggs[i];
    // Placeholders go in first so that aggCol, filterCol and filters stay parallel to aggs even
    // when an aggregate has no argument column or no filter.
    p.aggCol.push_back(-1);
    p.filterCol.push_back(-1);
    p.filters.push_back(nullptr);
    if (a.Arg != "*") {
      VELMAR_ASSIGN_OR_RETURN(p.aggCol[i], column("aggregate argument", a.Arg));
    }
    if (!a.Filter.empty()) {
      auto f = parser::ParseExpr(a.Filter);
      if (!f) {
        return std::unexpected(base::Error::Wrap(fmt::format("aggregate filter {}", base::Quote(a.Filter)), f.error()));
      }
      std::string name = freeFilterName(cols, i);
      cols.emplace(ast::LowerName(name), p.attrs.size());
      p.filterCol[i] = static_cast<int64_t>(p.attrs.size());
      p.attrs.push_back(name);
      // The null keeps exprs aligned with attrs; the parsed filter is kept in filters and put into
      // this slot by JoinAggregate before a run.
      p.exprs.push_back(nullptr);
      p.filters[i] = std::move(*f);
      p.aggs[i].Filter = std::move(name);
    }
  }
  return p;
}

namespace {

// The rows folded where the lanes walk them, each chunk of scan rows into a
// part of its own, the parts merged in scan order. Answers only when that
// equals the serial fold exactly: no failure, refusal, stop or bound reached
// on the way (the serial fold then gives the answer, and the error, itself).
std::optional<std::vector<collections::AggRow>> foldInLanes(Catalog& cat, const JoinLimits& limits, JoinStats& st,
                                                            const std::function<bool()>& stop,
                                                            const JoinAggSpec& spec, const joinAggPlan& plan,
                                                            const collections::aggLayout& layout,
                                                            const joinColumnsOut& given) {
  if (spec.Join.Limit > 0 || !collections::partFold::takes(spec.GroupCols, layout.aggs)) return std::nullopt;
  // One counter is handed to the whole fold and to each part, so it is declared before them and
  // outlives them.
  std::atomic<int64_t> kept{0};
  auto made = collections::partFold::make(plan.attrs, spec.GroupCols, layout, &kept);
  if (!made) return std::nullopt;
  std::unique_ptr<collections::partFold> whole = std::move(*made);
  joinStreamOptions opts;
  opts.orderFree = true;
  auto run = joinStream(cat, spec.Join, limits, &st, opts);
  if (!run) return std::nullopt;
  // Works on a copy because the callbacks set below capture locals of this function; the caller's
  // columns must stay free of them for the serial run.
  joinColumnsOut cols = given;
  std::vector<Value> row(plan.attrs.size());
  bool refused = false;
  const JoinColumnsConsumer take = [&](std::span<Value> vals) {
    if (stop && stop()) return false;
    std::move(vals.begin(), vals.end(), row.begin());
    if (whole->add(row)) return true;
    // Separates a row the fold would not take from a stop request, as both answer false to the
    // walk.
    refused = true;
    return false;
  };
  cols.consume = &take;
  cols.part = [&]() -> std::unique_ptr<collections::partFold> {
    auto p = collections::partFold::make(plan.attrs, spec.GroupCols, layout, &kept);
    return p ? std::move(*p) : nullptr;
  };
  cols.merge = [&](collections::partFold& part) {
    whole->mergeLater(part);
    return !(stop && stop());
  };
  cols.goOn = [&] { return !(stop && stop()); };
  joinOutput out;
  out.columns = &cols;
  const JoinEnd end = (*run)(out);
  // A partial fold must never pass for an answer, so each early ending discards the groups made so
  // far.
  if (end.Err || end.Stopped || end.LimitReached || refused || cols.foldAbandoned || (stop && stop()))
    return std::nullopt;
  // Exactly maxGroups groups are accepted; one more leaves the refusal and its message to the
  // serial fold.
  if (!whole->exact() || (layout.maxGroups > 0 && static_cast<int64_t>(whole->groups()) > layout.maxGroups))
    return std::nullopt;
  auto rows = whole->finish();
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

}  // namespace

base::Result<std::vector<collections::AggRow>> JoinAggregate(Catalog& cat, JoinLimits limits, JoinStats* stats,
                                                             const std::function<bool()>& stop,
                                                             const JoinAggSpec& spec) {
  VELMAR_ASSIGN_OR_RETURN(joinAggPlan plan, compileJoinAgg(spec));
  const int64_t maxGroups = joinAggMaxGroups(spec.MaxGroups);
  const int64_t maxList = joinAggMaxList(spec.MaxListValues);
  JoinStats own;
  JoinStats& st = stats ? *stats : own;
  const JoinLimits clamped = clamp(kJoinAggLimits, limits);

  // The groups and COUNT DISTINCT sets draw from the server's memory budget
  // as a table's aggregate does, in both folds; the lanes' parts share the
  // account and return what they drew when they are dropped.
  base::MemoryAccount mem(base::MemoryBudget::Server(), "aggregate");
  // The engine reads each filter's value from its column, strictly: only a
  // boolean true counts the row.
  collections::aggLayout layout{plan.aggs, plan.groupCol, plan.aggCol, plan.filterCol, maxGroups, &mem};
  // The filter stays reachable through filterCol. This must precede foldInLanes, which shows these
  // aggregates to the partial fold.
  for (auto& a : layout.aggs) a.Filter.clear();
  // The engine's columns are filled inside the walk: plain side attributes
  // straight from the rows, the rest over the composite record.
  joinColumnsOut cols;
  cols.exprs = plan.exprs;
  cols.groupCols = plan.groupCol;
  // True only when each aggregate is a plain unfiltered COUNT of * without grouping, in which case
  // the plan has no columns at all. The check for an empty list matters because the loop below
  // would otherwise leave it true.
  cols.countsRows = spec.GroupCols.empty() && !spec.Aggs.empty();
  for (const auto& a : spec.Aggs) {
    cols.countsRows = cols.countsRows && a.Func == collections::AggCount && a.Arg == "*" && a.Expr.empty() &&
                      a.Filter.empty();
  }
  for (size_t i = 0; i < plan.filters.size(); ++i) {
    if (plan.filters[i]) cols.exprs[static_cast<size_t>(plan.filterCol[i])] = plan.filters[i];
  }

  // Taken before the lane attempt, which writes to the same statistics; without restoring it, the
  // second run would add to the first run's counts.
  const JoinStats before = st;
  if (auto folded = foldInLanes(cat, clamped, st, stop, spec, plan, layout, cols)) {
    st.Groups = static_cast<int64_t>(folded->size());
    return std::move(*folded);
  }
  // Run again from the start, so that every count and message is the serial fold's.
  st = before;

  joinStreamOptions opts;
  opts.orderFree = true;
  VELMAR_ASSIGN_OR_RETURN(joinRunSeq run, joinStream(cat, spec.Join, clamped, &st, opts));
  // Lives outside the source callback because that callback returns nothing, so the join's own
  // ending reaches the checks below only through this variable.
  JoinEnd end;
  collections::AggRowSource values = [&](const collections::AggRowConsumer& consume) {
    // One buffer serves all rows, its values overwritten by each move, so its length must cover
    // the columns the walk delivers.
    std::vector<Value> row(plan.attrs.size());
    const JoinColumnsConsumer take = [&](std::span<Value> vals) {
      std::move(vals.begin(), vals.end(), row.begin());
      return consume(row);
    };
    cols.consume = &take;
    joinOutput out;
    out.columns = &cols;
    end = run(out);
  };
  auto rows = collections::aggregateValues(values, plan.attrs, spec.GroupCols, stop, maxList, layout);
  if (!rows && base::Is(rows.error(), collections::ErrTooManyGroups)) {
    // The true total is unknown because the run ends at the first group too many; with a bound of
    // 100000 the message reports 100001.
    st.Groups = maxGroups + 1;
    return std::unexpected(base::Error::New(fmt::format(
        "the join aggregate produced {} groups, more than the {} it may return; group by something coarser, or "
        "raise JoinAggSpec.MaxGroups (up to {})",
        st.Groups, maxGroups, kJoinAggMostGroups)));
  }
  if (!rows) return std::unexpected(rows.error());
  // The fold may succeed over rows cut short by a join failure, so its result counts only once the
  // join's ending has been checked.
  if (end.Err) return std::unexpected(*end.Err);
  if (stop && stop()) return std::unexpected(base::Error::New("the join aggregate was abandoned before it finished"));
  st.Groups = static_cast<int64_t>(rows->size());
  return rows;
}

}  // namespace rovel::db
