// Subqueries answered by the store. A SELECT whose WHERE holds EXISTS, NOT EXISTS,
// IN or NOT IN subqueries that each tie the inner row to the outer one by a key
// pair is sent as one semi or anti join (a chain of them for several), so the inner
// keys never cross the wire and no IN list is built. A semi join never multiplies
// rows, so the arm needs no placement model: it is taken whenever the statement can
// be expressed and the server advertises the join. A store without the join, or
// without the reply form asked for, costs one refused call and the subqueries are
// then resolved here.
#include "repl/exec/substore.h"

#include <cstddef>
#include <optional>

#include "base/ascii.h"
#include "base/format.h"
#include "fmt/format.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/exec.h"
#include "repl/exec/join/join_calls.h"
#include "repl/exec/join/joinstore.h"
#include "repl/exec/subquery.h"
#include "repl/exec/values.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {

namespace {

bool negatedKind(SubqueryKind k) { return k == SubNotExists || k == SubNotIn; }

joinreq::JoinKind semiKind(const subPlan& p) { return negatedKind(p.sub.Kind) ? joinreq::JoinReqAnti : joinreq::JoinReqSemi; }

bool blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// Adds a filter to a constraint: "(" c ") && (" f ")" when both are there.
std::string andFilter(const std::string& c, const std::string& f) {
  if (blank(f)) return c;
  if (blank(c)) return f;
  return "(" + c + ") && (" + f + ")";
}

bool peerSupports(const Executor& e, std::string_view feature) { return e.c && e.c->SupportsNewer(feature); }

// The text a plain item groups by.
const std::string& itemText(const SelectItem& it) { return it.Expr.empty() ? it.Col : it.Expr; }

std::string qualified(std::string_view alias, std::string_view attr) {
  std::string out(alias);
  out += '.';
  out += attr;
  return out;
}

// Whether an expression over aggregates reads anything but its aggregates. The
// store's groups come back under the outer alias, where a bare column read in HAVING
// or beside an aggregate would find nothing and decide every group wrongly.
bool readsGroupColumn(std::string_view text) {
  for (const auto& ref : joinExprRefs(text))
    if (!ref.starts_with("__agg_")) return true;
  return false;
}

JoinStatsReport* statsTarget(explainTrace* trace) { return trace ? &trace->joinStats : nullptr; }

base::Error noMember(std::string_view alias) {
  return base::Error::New(fmt::format(
      "the joined row carries no {} member; a semi join's row should carry exactly the side it kept",
      base::Quote(alias)));
}

// Whether a join call's error means that form of reply is not served here.
bool wireDeclined(const base::Error& err) { return base::Is(err, ErrJoinWireUnavailable) || base::Is(err, ErrJoinUnsupported); }
bool textDeclined(const base::Error& err) { return base::Is(err, ErrJoinUnsupported); }

// The kept rows of one join call. `call` makes the request with a per-row function
// that turns one row into the kept record or fails; a row error is remembered, stops
// the stream and takes precedence over the call's own error.
template <typename Row, typename Call, typename Keep>
base::Result<std::optional<std::vector<rovel::RovelPtr>>> keptRows(const Call& call, const Keep& keep,
                                                                   bool (*declined)(const base::Error&)) {
  std::vector<rovel::RovelPtr> rows;
  std::optional<base::Error> bad;
  base::Status st = call([&](Row row) {
    auto kept = keep(row);
    if (!kept) {
      bad = std::move(kept).error();
      return false;
    }
    rows.push_back(std::move(*kept));
    return true;
  });
  if (!st && declined(st.error())) return std::optional<std::vector<rovel::RovelPtr>>{};
  if (bad) return std::unexpected(std::move(*bad));
  if (!st) return std::unexpected(st.error());
  return std::optional<std::vector<rovel::RovelPtr>>{std::move(rows)};
}

}  // namespace

// ---- Plain pieces ----

std::string bareAttrOf(std::string_view text) {
  auto e = rovel::parser::ParseExpr(text);
  if (!e || !*e) return "";
  const rovel::ast::Node* n = unwrapParens(e->get());
  if (!n || n->kind() != rovel::ast::NodeKind::AttributeReference) return "";
  const auto& ref = static_cast<const rovel::ast::AttributeReference&>(*n);
  if (ref.Scope != rovel::ast::ScopeNone || base::AsciiEqualFold(ref.Name, "CurrentTime")) return "";
  return ref.Name;
}

std::string chainName(const std::vector<subPlan>& plans) {
  std::string out;
  for (const auto& p : plans) {
    if (!out.empty()) out += " then ";
    out += negatedKind(p.sub.Kind) ? "anti join" : "semi join";
    out += " on ";
    base::AppendQuote(out, p.innerTable);
  }
  return out;
}

bool chainKeysQualifiable(const std::vector<subPlan>& plans) {
  for (size_t i = 1; i < plans.size(); i++)
    if (bareAttrOf(plans[i].outerKey).empty()) return false;
  return true;
}

std::pair<std::vector<GroupCol>, std::vector<AggSpec>> subqueryAggShape(const Statement& s, std::string_view alias) {
  // The grouping terms in the order the group rows are read back: the GROUP BY
  // terms when there are some, else the plain items.
  std::vector<GroupCol> cols;
  for (const auto& t : joinGroupTerms(s)) {
    GroupCol g;
    g.Attr = qualified(alias, bareAttrOf(t.text));
    cols.push_back(std::move(g));
  }
  std::vector<AggSpec> aggs = aggSpecsFor(s).value_or(std::vector<AggSpec>{});
  for (auto& a : aggs) {
    if (a.Arg.empty() || a.Arg == "*") continue;
    const std::string attr = bareAttrOf(a.Arg);
    a.Arg = qualified(alias, attr.empty() ? a.Arg : attr);
    a.Expr.clear();
  }
  return {std::move(cols), std::move(aggs)};
}

base::Result<rovel::ast::RovelPtr> unwrapSemiRow(const rovel::ast::Rovel& row, std::string_view alias) {
  for (const auto& a : row.Attributes) {
    if (!a || !base::AsciiEqualFold(a->Name, alias)) continue;
    const rovel::ast::ExprPtr& v = a->Value;
    if (v && v->kind() == rovel::ast::NodeKind::Rovel) return std::static_pointer_cast<const rovel::ast::Rovel>(v);
    if (v && v->kind() == rovel::ast::NodeKind::RecordLiteral) {
      const auto& lit = static_cast<const rovel::ast::RecordLiteral&>(*v);
      if (lit.Record) return lit.Record;
    }
    return std::unexpected(
        base::Error::New(fmt::format("the joined row's {} member is not an ad", base::Quote(alias))));
  }
  return std::unexpected(noMember(alias));
}

base::Result<rovel::RovelPtr> unwrapSemiAd(const rovel::Rovel& row, std::string_view alias) {
  const rovel::Value v = row.EvaluateAttr(alias);
  if (v.IsRovel())
    if (rovel::RovelPtr kept = v.rovelPtr()) return kept;
  return std::unexpected(noMember(alias));
}

// ---- The arm ----

std::string Executor::unsendableSubqueryAggWhy(const Statement& s) {
  if (std::string why = unsendableJoinAggWhy(*this, s); !why.empty()) return why;
  if (projectionAttrs(s)) return "the outer side carries a column projection, which the reduction does not scan";
  for (const auto& it : s.Items)
    if (!it.GroupLevel() && bareAttrOf(itemText(it)).empty())
      return "a selected column groups by an expression rather than an attribute, which cannot be qualified against "
             "the joined row";
  // The terms the store groups by, which GROUP BY may name through an item's alias.
  for (const auto& t : joinGroupTerms(s))
    if (bareAttrOf(t.text).empty())
      return "a selected column groups by an expression rather than an attribute, which cannot be qualified against "
             "the joined row";
  for (const auto& call : aggCalls(s)) {
    if (!call.Filter.empty())
      return "a conditional aggregate's FILTER reads the row as an expression, which cannot be qualified against the "
             "joined row";
    if (!call.Arg.empty() && call.Arg != "*" && bareAttrOf(call.Arg).empty())
      return "an aggregate reads an expression rather than an attribute, which cannot be qualified against the "
             "joined row";
  }
  bool readsColumn = readsGroupColumn(s.Having);
  for (const auto& it : s.Items) readsColumn = readsColumn || (!it.Aggs.empty() && readsGroupColumn(it.Expr));
  if (readsColumn)
    return "an expression over the aggregates reads a column, which the reduction's groups carry only under the "
           "joined row's alias";
  return "";
}

std::string Executor::unsendableSubqueryWhy(const Statement& s, const std::vector<subPlan>& plans) {
  if (placement == PlaceClient) return "the session forces the pairing to happen here";
  if (plans.empty()) return "the statement has no subquery predicate";
  for (const auto& p : plans)
    if (!p.correlated()) return "a predicate does not depend on the outer row, so one row settles it";
  if (plans.size() > 1 && !peerSupports(*this, "joinchain") && !serverJoin)
    return "this server does not advertise a join over more than two tables";
  if (plans.size() > 1 && !chainKeysQualifiable(plans))
    return "a predicate past the first correlates on an expression rather than an attribute, which cannot be "
           "qualified against the joined row";
  if (!s.AsOf.empty()) return "AS OF reads both sides at one instant, which the join opcode cannot ask for";
  if (s.Distinct && !effectiveGroupBy(s).empty())
    return "DISTINCT over named columns groups them, which the single-table aggregate answers server-side";
  if (joinAggregates(s))
    if (std::string why = unsendableSubqueryAggWhy(s); !why.empty()) return why;
  for (const auto& it : s.Items)
    if (!it.Window.empty()) return "the statement ranks rows with a window function";
  if (s.IsJoin()) return "the statement already joins tables";
  // Every table the join would read: a committed-state join must not stand in for
  // a read that has to see the open transaction's writes, whichever table it is.
  bool inTx = txReads(s.Table);
  for (const auto& p : plans) inTx = inTx || txReads(p.innerTable);
  if (inTx)
    return "a read inside a transaction must see that transaction's own writes, and the store joins committed state";
  if (!peerSupports(*this, "join") && !serverJoin) return "this server does not advertise a server-side join";
  return "";
}

JoinSpec Executor::subqueryJoinRequest(const Statement& s, const std::vector<subPlan>& plans) {
  JoinSpec spec;
  const std::string alias = statementAlias(s);
  std::string constraint = blank(s.Where) ? "" : s.Where;
  for (const auto& p : plans) constraint = andFilter(constraint, p.outerWhere);
  spec.Left.Table = s.Table;
  spec.Left.Alias = alias;
  spec.Left.Constraint = std::move(constraint);
  spec.Left.Project = projectionAttrs(s);
  if (plans.size() == 1) {
    const subPlan& p = plans[0];
    spec.Kind = semiKind(p);
    spec.Right = JoinSide{p.innerTable, p.innerAlias, p.innerWhere, std::nullopt};
    spec.Equi.push_back(JoinEqui{p.outerKey, p.innerKey});
  } else {
    spec.Kind = joinreq::JoinReqInner;
    for (size_t i = 0; i < plans.size(); i++) {
      const subPlan& p = plans[i];
      JoinStep step;
      step.Kind = semiKind(p);
      step.Side = JoinSide{p.innerTable, p.innerAlias, p.innerWhere, std::nullopt};
      // A later step joins against the joined row, where the outer record stands
      // under its alias.
      step.Equi.push_back(JoinEqui{i == 0 ? p.outerKey : qualified(alias, p.outerKey), p.innerKey});
      spec.Steps.push_back(std::move(step));
    }
  }
  if (s.Limit >= 1 && s.OrderBy.empty() && !s.Distinct && !joinAggregates(s)) spec.Limit = s.Limit;
  return spec;
}

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::semiJoinWireRows(const JoinSpec& request) {
  const std::string& alias = request.Left.Alias;
  auto rows = keptRows<std::string_view>(
      [&](const JoinWireRowFn& onRow) {
        return joins().JoinWireStats(ctx(), false, onRow, statsTarget(explain), request, JoinLimits{});
      },
      [&](std::string_view bytes) -> base::Result<rovel::RovelPtr> {
        VELMAR_TRY(holdRow(bytes.size(), request.Left.Table));
        auto tree = rovel::wire::DecodeInline(bytes);
        if (!tree) return std::unexpected(base::Error::Wrap("joined row did not decode", std::move(tree).error()));
        VELMAR_ASSIGN_OR_RETURN(rovel::ast::RovelPtr kept, unwrapSemiRow(**tree, alias));
        return rovel::RovelPtr(rovel::Rovel::FromAST(std::move(kept)));
      },
      wireDeclined);
  if (rows && *rows && explain) explain->joinStatsAsked = true;
  return rows;
}

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::semiJoinTextRows(const JoinSpec& request) {
  const std::string& alias = request.Left.Alias;
  auto rows = keptRows<std::string_view>(
      [&](const JoinTextRowFn& onRow) {
        return joins().JoinStats(ctx(), onRow, statsTarget(explain), request, JoinLimits{});
      },
      [&](std::string_view text) -> base::Result<rovel::RovelPtr> {
        VELMAR_TRY(holdRow(text.size(), request.Left.Table));
        auto rec = rovel::Parse(text);
        if (!rec) return std::unexpected(base::Error::Wrap("joined row did not parse", std::move(rec).error()));
        return unwrapSemiAd(**rec, alias);
      },
      textDeclined);
  if (rows && *rows && explain) explain->joinStatsAsked = true;
  return rows;
}

base::Result<std::optional<Result>> Executor::trySubqueryStoreArm(Statement& s, bool textFormAllowed) {
  VELMAR_TRY(foldScalarSubqueries(s));
  VELMAR_ASSIGN_OR_RETURN(std::vector<subPlan> plans, planSubqueries(s));
  if (std::string why = unsendableSubqueryWhy(s, plans); !why.empty()) {
    if (explain) explain->subqueryArm = "membership (" + why + ")";
    return std::optional<Result>{};
  }
  // The kept outer rows are held for what comes after the join.
  auto holding = holdingFor(s.Distinct ? "DISTINCT" : !s.OrderBy.empty() ? "sort" : "result");
  const JoinSpec request = subqueryJoinRequest(s, plans);

  if (joinAggregates(s)) {
    auto [cols, aggs] = subqueryAggShape(s, request.Left.Alias);
    VELMAR_ASSIGN_OR_RETURN(std::optional<Result> reduced, reduceInStore(s, cols, aggs, request));
    if (!reduced) {
      if (explain) explain->subqueryArm = "membership (the store does not reduce a join)";
      return std::optional<Result>{};
    }
    if (explain) explain->subqueryArm = "store-side " + chainName(plans) + ", reduced in the store";
    s.Subqueries.clear();
    return reduced;
  }

  VELMAR_ASSIGN_OR_RETURN(auto rows, semiJoinWireRows(request));
  if (!rows && textFormAllowed) {
    VELMAR_ASSIGN_OR_RETURN(rows, semiJoinTextRows(request));
  }
  if (!rows) {
    if (explain)
      explain->subqueryArm =
          "membership (the store did not serve wire-form joined rows, and the rendered reply costs more than "
          "inlining the keys)";
    return std::optional<Result>{};
  }
  std::vector<rovel::RovelPtr> records = std::move(*rows);
  if (explain) {
    explain->subqueryArm = "store-side " + chainName(plans);
    if (textFormAllowed) explain->subqueryArm += " (rendered reply: the key set is past the inlining cap)";
    explain->rowsFetched = static_cast<int64_t>(records.size());
  }
  s.Subqueries.clear();
  VELMAR_TRY(holdOrdering(s, records.size()));
  if (s.Distinct) records = dedupeAds(records);
  if (!s.OrderBy.empty()) VELMAR_TRY(sortAds(records, s.OrderBy, ctx()));
  if (s.Limit >= 1 && static_cast<uint64_t>(s.Limit) < records.size()) records.resize(static_cast<size_t>(s.Limit));
  if (explain) explain->rowsReturned = static_cast<int64_t>(records.size());
  VELMAR_ASSIGN_OR_RETURN(Result res, renderSelectRows(keyAttr, s, records, ctx()));
  return std::optional<Result>{std::move(res)};
}

// ---- EXPLAIN ----

std::pair<std::vector<std::string>, bool> Executor::subqueryPlanLines(const Statement& s) {
  std::vector<std::string> lines;
  if (s.Subqueries.empty()) return {lines, false};
  auto plans = planSubqueries(s);
  if (!plans) {
    lines.push_back("  subquery: " + plans.error().message());
    return {lines, false};
  }
  for (const auto& p : *plans) {
    const char* kind = SubqueryKindString(p.sub.Kind);
    if (p.correlated())
      lines.push_back(fmt::format("  subquery: {} over {} on {} == {}", kind, base::Quote(p.innerTable), p.outerKey,
                                  p.innerKey));
    else
      lines.push_back(fmt::format(
          "  subquery: {} over {} is uncorrelated; one row of it settles the predicate for every row", kind,
          base::Quote(p.innerTable)));
    if (!p.innerWhere.empty()) lines.push_back("    subquery filter: " + p.innerWhere);
  }
  if (std::string why = unsendableSubqueryWhy(s, *plans); !why.empty()) {
    lines.push_back("    arm: membership constraint, because " + why);
    lines.push_back(fmt::format(
        "    (the subquery's key column is read here and inlined, up to {} distinct values)", maxInListValues()));
    return {lines, false};
  }
  lines.push_back(fmt::format(
      "  path: store-side {} (neither side's rows cross the wire; a semi join never expands, so no link capacity "
      "makes pairing here cheaper)",
      chainName(*plans)));
  if (joinAggregates(s)) {
    auto [cols, aggs] = subqueryAggShape(s, statementAlias(s));
    lines.push_back(fmt::format(
        "  grouping: in the store, one row per group ({} group column(s), {} aggregate(s)); the joined rows never "
        "cross the wire",
        cols.size(), aggs.size()));
  }
  if (auto attrs = projectionAttrs(s)) {
    std::string line = "  attrs: [";
    for (size_t i = 0; i < attrs->size(); i++) line += (i ? ", " : "") + (*attrs)[i];
    lines.push_back(line + "]");
  }
  return {lines, true};
}

}  // namespace repl
