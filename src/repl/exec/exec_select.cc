// A plain SELECT over one table: top-k when it applies, otherwise one read of the
// matching records (projected where the statement allows), then DISTINCT, ORDER BY
// and LIMIT here, and the rows rendered. Joins, aggregates and windows are handed on.
#include <chrono>
#include <unordered_set>

#include "repl/exec/exec.h"
#include "repl/exec/values.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"

namespace repl {

// True only for an item that is nothing but a named column. projectionAttrs turns down anything
// else, because only then does the name alone say what to fetch.
bool plainColumn(const SelectItem& it) {
  return !it.Star && it.Agg.empty() && it.Aggs.empty() && !it.Bucket && it.Window.empty() && it.Expr.empty() &&
         !it.Col.empty();
}

namespace {

using Clock = std::chrono::steady_clock;

// Names gathered once each, compared lower-cased; the first spelling stays.
struct nameList {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  void add(const std::string& n) {
    // Neither an empty name nor "*" names an attribute, so a statement whose only argument is "*"
    // leaves the list empty.
    if (n.empty() || n == "*") return;
    // The set holds the lower-cased name and the list the spelling given: "Cpus" followed by
    // "cpus" leaves the single entry "Cpus".
    if (seen.insert(rovel::ast::LowerName(n)).second) names.push_back(n);
  }
};

// The attributes a compiled expression reads; false when it does not compile.
bool exprAttrs(std::string_view text, nameList& out) {
  auto q = rovel::vm::Parse(text);
  if (!q) return false;
  for (const auto& n : rovel::collections::RowReadAttrs(*q)) out.add(n);
  return true;
}

// False means the attributes cannot be listed, for a star or an expression that does not compile,
// and the caller then gives up its whole list. A bucket with BucketExpr set keeps expression text
// in Col; otherwise Col is taken as a name.
bool itemAttrs(const SelectItem& it, nameList& out) {
  if (it.Star) return false;
  if (!it.Expr.empty()) return exprAttrs(it.Expr, out);
  if (it.Bucket && it.BucketExpr) return exprAttrs(it.Col, out);
  out.add(it.Col);
  return true;
}

bool aggCallAttrs(const std::string& arg, bool argExpr, const std::string& filter, nameList& out) {
  if (argExpr) {
    if (!exprAttrs(arg, out)) return false;
  } else {
    out.add(arg);
  }
  return filter.empty() || exprAttrs(filter, out);
}

// execSelect asks this before it looks for windows, so a statement with both goes to
// execAggregateSelect.
bool aggregates(const Statement& s) {
  if (!effectiveGroupBy(s).empty() || !s.Having.empty()) return true;
  for (const auto& it : s.Items)
    if (!it.Agg.empty() || !it.Aggs.empty()) return true;
  return false;
}

}  // namespace

// An empty optional means that whole records must be read. DISTINCT is refused because dedupeAds
// is given the records and not the select list, so a projected read would change what it compares.
std::optional<std::vector<std::string>> Executor::projectionAttrs(const Statement& s) {
  if (!s.AsOf.empty() || s.Distinct || txReads(s.Table) || s.Items.empty()) return std::nullopt;
  if (s.Items.size() == 1 && s.Items[0].Star) return std::nullopt;
  nameList out;
  for (const auto& it : s.Items) {
    if (!plainColumn(it)) return std::nullopt;
    out.add(it.Col);
  }
  // finishSelect sorts the fetched records, so the sort columns must be fetched too: SELECT a with
  // ORDER BY b asks for both a and b.
  for (const auto& t : s.OrderBy) {
    if (!plainColumn(t.Item)) return std::nullopt;
    out.add(t.Item.Col);
  }
  return std::move(out.names);
}

// Looser than projectionAttrs: an expression is allowed and contributes the attributes it reads. A
// single star or uncompilable expression still gives up the list.
std::optional<std::vector<std::string>> Executor::scanAttrs(const Statement& s) {
  if (!s.AsOf.empty() || txReads(s.Table)) return std::nullopt;
  nameList out;
  for (const auto& it : s.Items) {
    if (!it.Window.empty()) {
      for (const auto& p : it.WinPartition) out.add(p);
      for (const auto& t : it.WinOrder)
        if (!itemAttrs(t.Item, out)) return std::nullopt;
    } else if (it.Agg.empty()) {
      if (!itemAttrs(it, out)) return std::nullopt;
    }
  }
  for (const auto& it : s.Items) {
    // An item with Agg set describes one call in its own fields. Otherwise its calls, if it has
    // some, are in Aggs.
    if (!it.Agg.empty()) {
      if (!aggCallAttrs(it.Col, it.AggArgExpr, it.AggFilter, out)) return std::nullopt;
      continue;
    }
    for (const auto& a : it.Aggs)
      if (!aggCallAttrs(a.Arg, a.ArgExpr, a.Filter, out)) return std::nullopt;
  }
  for (const auto& a : s.HavingAggs)
    if (!aggCallAttrs(a.Arg, a.ArgExpr, a.Filter, out)) return std::nullopt;
  for (const auto& g : s.GroupBy) {
    auto e = rovel::parser::ParseExpr(g);
    if (!e || !*e || (*e)->kind() != rovel::ast::NodeKind::AttributeReference) continue;
    const auto& ref = rovel::ast::As<rovel::ast::AttributeReference>(**e);
    if (ref.Scope == rovel::ast::ScopeNone) out.add(ref.Name);
  }
  for (const auto& t : s.OrderBy) {
    if (!t.Item.Window.empty()) continue;
    if (!itemAttrs(t.Item, out)) return std::nullopt;
  }
  // A statement that names no attribute gets no list at all, so callers never receive an empty
  // projection.
  if (out.names.empty()) return std::nullopt;
  return std::move(out.names);
}

base::Result<Result> Executor::execSelect(Statement& s) {
  if (s.IsJoin()) return execJoin(s);
  if (aggregates(s)) return execAggregateSelect(s);
  for (const auto& it : s.Items)
    if (!it.Window.empty()) return execSelectWindow(s);

  // The rows are held for what comes after the read.
  auto holding = holdingFor(s.Distinct ? "DISTINCT" : !s.OrderBy.empty() ? "sort" : "result");
  std::vector<rovel::RovelPtr> records;
  auto fetchStart = Clock::now();
  // A key read yields records and not a finished result, so DISTINCT, ORDER BY and LIMIT still
  // have to run in finishSelect.
  VELMAR_ASSIGN_OR_RETURN(auto byKey, readByKey(s, nullptr));
  if (byKey) {
    records = std::move(*byKey);
    if (explain) {
      explain->fetchDur = Clock::now() - fetchStart;
      explain->rowsFetched = static_cast<int64_t>(records.size());
    }
    return finishSelect(s, std::move(records));
  }
  if (!inTopKBound) {
    VELMAR_ASSIGN_OR_RETURN(auto bounded, tryTopKBound(s));
    if (bounded) return std::move(*bounded);
  }

  // LIMIT may go to the read only when no later step reorders or drops rows. LIMIT 10 alone gives
  // 10; with ORDER BY or DISTINCT it gives 0, which leaves the read unlimited.
  const int64_t readLimit = s.Limit >= 1 && s.OrderBy.empty() && !s.Distinct ? s.Limit : 0;
  // The clock restarts so that the fetch time leaves out the key read and top-k attempts that gave
  // no answer.
  fetchStart = Clock::now();
  {
    auto wire = selectWireCells(s, readLimit);
    // There are three outcomes: a finished result, an empty optional that passes the statement on,
    // or an error. An error ends the statement unless wireFallback accepts it, and then the text
    // read is tried.
    if (wire && *wire) return std::move(**wire);
    if (!wire && !wireFallback(wire.error())) return std::unexpected(wire.error());
    // Where the projection below reads old-syntax text rows.
    if (!wire || !wireEligible(s.Table)) {
      auto text = selectTextCells(s, readLimit);
      if (!text) return std::unexpected(text.error());
      if (*text) return std::move(**text);
    }
  }
  if (auto attrs = projectionAttrs(s)) {
    VELMAR_ASSIGN_OR_RETURN(records, queryAdsProjected(s.Table, s.Where, *attrs, readLimit));
  } else {
    VELMAR_ASSIGN_OR_RETURN(records, queryAdsAsOf(s.Table, s.Where, readLimit, s.AsOf));
  }
  if (explain) {
    explain->fetchDur = Clock::now() - fetchStart;
    explain->rowsFetched = static_cast<int64_t>(records.size());
  }
  return finishSelect(s, std::move(records));
}

// The order of steps matters: duplicates go before the cut, so LIMIT counts distinct rows, and
// sorting comes before it too, so the first rows in order are kept.
base::Result<Result> Executor::finishSelect(const Statement& s, std::vector<rovel::RovelPtr> records) {
  VELMAR_TRY(holdOrdering(s, records.size()));
  if (s.Distinct) records = dedupeAds(records);
  const auto sortStart = Clock::now();
  if (!s.OrderBy.empty()) VELMAR_TRY(sortAds(records, s.OrderBy, ctx()));
  if (explain) explain->sortDur = Clock::now() - sortStart;
  // A Limit below 1 cuts nothing. That test comes first, which also keeps a negative value from
  // turning into a huge unsigned one.
  if (s.Limit >= 1 && static_cast<uint64_t>(s.Limit) < records.size()) records.resize(static_cast<size_t>(s.Limit));
  if (explain) explain->rowsReturned = static_cast<int64_t>(records.size());
  return renderSelectRows(keyAttr, s, records, ctx());
}

}  // namespace repl
