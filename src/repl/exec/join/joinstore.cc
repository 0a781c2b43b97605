// Joins paired in the store and join aggregates. A two-table join may be sent as
// one request; its rows come back as binary records, or as record texts from a
// store without the wire form. A join with aggregates may be reduced in the store
// as well, so only the groups cross the wire. A store without a feature refuses
// before anything is sent, and the join is then paired here: a missing feature
// costs one refused call, never a failed statement.
//
// Joined rows grouped here are grouped by the GROUP BY terms, as one table is,
// whether or not a select item shows them.
#include "repl/exec/join/joinstore.h"

#include <cctype>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/agg/aggproj.h"
#include "repl/exec/exec.h"
#include "repl/exec/join/join_calls.h"
#include "repl/exec/join/joinplace.h"
#include "repl/exec/join/joinplan.h"
#include "repl/parse/sql.h"
#include "repl/exec/values.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/agg_rows.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The text a plain item is evaluated by.
const std::string& itemText(const SelectItem& it) { return it.Expr.empty() ? it.Col : it.Expr; }

bool plainItem(const SelectItem& it) { return !it.Star && !it.GroupLevel(); }

JoinSide sideOf(const joinSide& s) {
  JoinSide out;
  out.Table = s.ref.Table;
  out.Alias = s.ref.Alias;
  out.Constraint = s.where;
  out.Project = s.project;
  return out;
}

// The statement's LIMIT goes along when the store's first rows are the answer.
bool limitTravels(const Statement& s) {
  return s.Limit >= 1 && s.OrderBy.empty() && !s.Distinct && !joinAggregates(s);
}

// The projector over the grouping terms of the statement.
base::Result<aggProjector> joinGroupProjector(const Statement& s, const std::vector<std::string>& texts,
                                              const std::vector<std::string>& names) {
  return newAggProjector(s, joinGroupAt(s, texts), names);
}

std::vector<std::string> textsOf(const std::vector<joinGroupTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(t.text);
  return out;
}

std::vector<std::string> namesOf(const std::vector<joinGroupTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(t.name);
  return out;
}

// The text with MY. and TARGET. read as the first and second table; unchanged
// when it does not parse (its own parse error is reported where it is compiled).
std::string withAliasScopes(const std::string& text, const std::vector<std::string>& aliases) {
  if (aliases.size() != 2) return text;
  auto q = rovel::vm::Parse(text);
  if (!q || !*q) return text;
  const rovel::ast::ExprPtr tree = (*q)->Expr();
  if (!tree) return text;
  const rovel::ast::ExprPtr scoped = aliasScopes(tree, aliases);
  return scoped == tree ? text : scoped->String();
}

std::vector<std::string> joinAliases(const Statement& s) {
  std::vector<std::string> aliases;
  for (const auto& t : tableRefs(s)) aliases.push_back(t.Alias);
  return aliases;
}

joinGroupTerm termOf(const SelectItem& it) {
  if (it.Bucket) return joinGroupTerm{it.Col, it.Col, it.BucketWidth};
  return joinGroupTerm{itemText(it), it.Col, 0};
}

JoinStatsReport* statsTarget(explainTrace* trace) { return trace ? &trace->joinStats : nullptr; }

}  // namespace

joinreq::JoinKind serverJoinKind(JoinKind k) {
  switch (k) {
    case JoinLeft: return joinreq::JoinReqLeft;
    case JoinCross: return joinreq::JoinReqCross;
    default: return joinreq::JoinReqInner;
  }
}

JoinSpec joinSpecOf(const joinPlan& plan) {
  JoinSpec spec;
  if (plan.sides.size() < 2 || plan.steps.empty()) return spec;
  const joinStep& step = plan.steps[0];
  spec.Kind = serverJoinKind(step.kind);
  spec.Left = sideOf(plan.sides[0]);
  spec.Right = sideOf(plan.sides[1]);
  spec.Cond = step.condSrc;
  spec.Post = plan.postSrc;
  for (const auto& e : step.equiSrc) spec.Equi.push_back(JoinEqui{e.accStripped, e.side});
  spec.Band = step.bandSrc;
  return spec;
}

bool joinAggregates(const Statement& s) {
  if (!s.Having.empty() || !s.GroupBy.empty()) return true;
  for (const auto& it : s.Items)
    if (it.GroupLevel()) return true;
  return false;
}

std::vector<joinGroupTerm> joinGroupTerms(const Statement& s) {
  std::vector<joinGroupTerm> out;
  if (s.GroupBy.empty()) {
    for (const auto& it : s.Items)
      if (plainItem(it)) out.push_back(termOf(it));
  } else {
    for (const auto& term : s.GroupBy) {
      const SelectItem* named = nullptr;
      for (const auto& it : s.Items)
        if (plainItem(it) && groupItemMatches(term, it)) {
          named = &it;
          break;
        }
      out.push_back(named ? termOf(*named) : joinGroupTerm{term, term, 0});
    }
  }
  // A joined record holds the tables under their aliases only, so MY. and TARGET.
  // would read nothing and put every row in one group.
  const std::vector<std::string> aliases = joinAliases(s);
  for (auto& t : out) t.text = withAliasScopes(t.text, aliases);
  return out;
}

namespace {

// Every aggregate of the statement over one group of joined rows, in aggregate
// order; MY. and TARGET. in an argument or a FILTER read the first and second
// table, as they do in the group terms.
base::Result<std::vector<std::string>> reduceJoinAggs(const Statement& s, const std::vector<rovel::RovelPtr>& rows) {
  const std::vector<std::string> aliases = joinAliases(s);
  std::vector<std::string> texts;
  for (const auto& call : aggCalls(s)) {
    const std::string arg = call.Arg == "*" ? call.Arg : withAliasScopes(call.Arg, aliases);
    VELMAR_ASSIGN_OR_RETURN(
        auto text, aggregateAds(call.Func, arg, withAliasScopes(call.Filter, aliases), call.Param, rows));
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

std::vector<int> joinGroupAt(const Statement& s, const std::vector<std::string>& groupTexts) {
  std::vector<int> at;
  at.reserve(s.Items.size());
  int next = 0;
  for (const auto& it : s.Items) {
    if (it.GroupLevel()) {
      at.push_back(-1);
      continue;
    }
    int found = -1;
    if (!s.GroupBy.empty()) {
      // The first term the item names; the terms were read through the items, so
      // the item's own text matches its term.
      for (size_t i = 0; i < s.GroupBy.size() && found < 0; i++)
        if (groupItemMatches(s.GroupBy[i], it)) found = static_cast<int>(i);
    } else if (!it.Star) {
      found = next++;
    }
    if (found >= static_cast<int>(groupTexts.size())) found = -1;
    at.push_back(found);
  }
  return at;
}

std::pair<std::vector<GroupCol>, std::vector<AggSpec>> joinAggShape(const Statement& s) {
  std::vector<GroupCol> cols;
  for (const auto& t : joinGroupTerms(s)) {
    GroupCol g;
    g.Attr = t.text;
    cols.push_back(std::move(g));
  }
  return {std::move(cols), aggSpecsFor(s).value_or(std::vector<AggSpec>{})};
}

std::string unsendableJoinAggWhy(Executor& e, const Statement& s) {
  if (!e.c || e.c->Supports("joinagg") != rovel::dbrpc::Support::Yes)
    return "this server does not advertise a server-side join aggregate";
  for (const auto& it : s.Items) {
    if (it.Star) return "`*` beside an aggregate names no group column, so the group tuple and the projection would not line up";
    if (it.Bucket) return "time_bucket floors a time axis into groups, which this reduction does not carry yet";
    if (!it.GroupLevel() && it.Expr.empty() && it.Col.empty()) return "a selected column has no expression to group by";
  }
  if (aggCalls(s).empty()) return "the statement groups but aggregates nothing, which is a DISTINCT over the joined rows";
  return "";
}

std::vector<std::string> joinExprRefs(std::string_view text) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  auto q = rovel::vm::Parse(text);
  if (!q || !*q) return out;
  const rovel::ast::ExprPtr root = (*q)->Expr();
  std::unordered_set<std::string> seen;
  auto keep = [&](std::string name) {
    if (name.empty()) return;
    if (seen.insert(lower(name)).second) out.push_back(std::move(name));
  };
  walkAST(root.get(), [&](const rovel::ast::Node* n) {
    if (n->kind() == rovel::ast::NodeKind::SelectExpr) {
      const auto& sel = static_cast<const rovel::ast::SelectExpr&>(*n);
      const rovel::ast::Node* base = unwrapParens(sel.Record.get());
      if (base && base->kind() == rovel::ast::NodeKind::AttributeReference) {
        const auto& ref = static_cast<const rovel::ast::AttributeReference&>(*base);
        if (ref.Scope == rovel::ast::ScopeNone) {
          if (!ref.Name.empty() && !sel.Attr.empty()) keep(ref.Name + "." + sel.Attr);
          return false;
        }
      }
      return true;
    }
    if (n->kind() == rovel::ast::NodeKind::AttributeReference) {
      const auto& ref = static_cast<const rovel::ast::AttributeReference&>(*n);
      if (ref.Scope == rovel::ast::ScopeNone) keep(ref.Name);
    }
    return true;
  });
  return out;
}

// ---- Joined rows from the store ----

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::joinServerSide(const Statement& s,
                                                                                    const joinPlan& plan) {
  JoinSpec spec = joinSpecOf(plan);
  if (limitTravels(s)) spec.Limit = s.Limit;
  auto rows = joinWireRows(spec);
  if (rows && !*rows) rows = joinTextRows(spec);
  if (rows && *rows && explain) explain->joinStatsAsked = true;
  return rows;
}

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::joinWireRows(const JoinSpec& spec) {
  std::vector<rovel::RovelPtr> rows;
  std::optional<base::Error> bad;
  auto st = joins().JoinWireStats(
      ctx(), false,
      [&](std::string_view bytes) {
        if (auto h = holdRow(bytes.size(), spec.Left.Table); !h) {
          bad = std::move(h.error());
          return false;
        }
        auto tree = rovel::wire::DecodeInline(bytes);
        if (!tree) {
          bad = base::Error::Wrap("joined row did not decode", std::move(tree).error());
          return false;
        }
        rows.push_back(rovel::Rovel::FromAST(std::move(*tree)));
        return true;
      },
      statsTarget(explain), spec, JoinLimits{});
  if (!st && (base::Is(st.error(), ErrJoinWireUnavailable) || base::Is(st.error(), ErrJoinBandUnsupported)))
    return std::optional<std::vector<rovel::RovelPtr>>{};
  if (bad) return std::unexpected(*bad);
  if (!st) return std::unexpected(st.error());
  return std::optional<std::vector<rovel::RovelPtr>>{std::move(rows)};
}

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::joinTextRows(const JoinSpec& spec) {
  std::vector<rovel::RovelPtr> rows;
  std::optional<base::Error> bad;
  auto st = joins().JoinStats(
      ctx(),
      [&](std::string_view text) {
        if (auto h = holdRow(text.size(), spec.Left.Table); !h) {
          bad = std::move(h.error());
          return false;
        }
        auto rec = rovel::Parse(text);
        if (!rec) {
          bad = base::Error::Wrap("joined row did not parse", std::move(rec).error());
          return false;
        }
        rows.push_back(std::move(*rec));
        return true;
      },
      statsTarget(explain), spec, JoinLimits{});
  if (!st && (base::Is(st.error(), ErrJoinUnsupported) || base::Is(st.error(), ErrJoinBandUnsupported)))
    return std::optional<std::vector<rovel::RovelPtr>>{};
  if (bad) return std::unexpected(*bad);
  if (!st) return std::unexpected(st.error());
  return std::optional<std::vector<rovel::RovelPtr>>{std::move(rows)};
}

// ---- Join aggregates ----

joinPlacementDecision Executor::placeJoinAgg(const Statement& s, const joinPlan& plan) {
  joinPlacementDecision d;
  if (std::string why = unsendableJoinWhy(*this, s, plan); !why.empty()) {
    d.why = std::move(why);
    return d;
  }
  if (placement == PlaceClient) {
    d.why = "the session forces the pairing to happen here";
    return d;
  }
  if (std::string why = unsendableJoinAggWhy(*this, s); !why.empty()) {
    d.why = std::move(why);
    return d;
  }
  d.inStore = true;
  d.why =
      "the reduction's reply is one row per group rather than one per pair, so the extra copies of the left side "
      "that place an unreduced join do not exist";
  return d;
}

base::Result<std::optional<Result>> Executor::joinAggregateServerSide(const Statement& s, const JoinSpec& spec) {
  auto [cols, aggs] = joinAggShape(s);
  return reduceInStore(s, cols, aggs, spec);
}

base::Result<std::optional<Result>> Executor::reduceInStore(const Statement& s, const std::vector<GroupCol>& groupCols,
                                                            const std::vector<AggSpec>& aggs, const JoinSpec& spec) {
  JoinAggSpec req;
  req.Join = spec;
  req.Join.Limit = 0;
  req.GroupCols = groupCols;
  req.Aggs = aggs;
  auto rows = joins().JoinAggregateStats(ctx(), statsTarget(explain), req, JoinLimits{});
  if (!rows) {
    // A window the store cannot search is a missing feature too, never a failed
    // statement: the rows are then paired and grouped here.
    if (base::Is(rows.error(), ErrJoinAggUnsupported) || base::Is(rows.error(), ErrJoinBandUnsupported))
      return std::optional<Result>{};
    return std::unexpected(rows.error());
  }
  if (explain) {
    explain->joinStatsAsked = true;
    explain->rowsFetched = static_cast<int64_t>(rows->size());
  }
  std::vector<std::string> texts;
  for (const auto& g : groupCols) texts.push_back(g.Attr);
  VELMAR_ASSIGN_OR_RETURN(auto p, joinGroupProjector(s, texts, texts));
  Result res = newAggResult(p);
  for (const auto& r : *rows)
    if (p.keep(r.Group, r.Values)) addAggRow(res, p, r.Group, r.GroupValues, r.Values);
  VELMAR_ASSIGN_OR_RETURN(auto out, finishAggRows(std::move(res), s));
  if (explain) explain->rowsReturned = static_cast<int64_t>(out.Rows.size());
  return std::optional<Result>{std::move(out)};
}

base::Result<Result> Executor::aggregateJoinRows(const Statement& s, const std::vector<rovel::RovelPtr>& rows) {
  const std::vector<joinGroupTerm> terms = joinGroupTerms(s);
  std::vector<rovel::Expr> compiled;
  compiled.reserve(terms.size());
  for (const auto& t : terms) {
    auto e = rovel::ParseExpr(t.text);
    if (!e) return std::unexpected(base::Error::Wrap("GROUP BY " + base::Quote(t.text), std::move(e).error()));
    compiled.push_back(std::move(*e));
  }

  struct group {
    std::vector<std::string> vals;
    std::vector<rovel::Value> groupVals;
    std::vector<rovel::RovelPtr> rows;
  };
  std::vector<group> groups;
  std::unordered_map<std::string, size_t> at;
  std::vector<std::string> vals;
  std::vector<rovel::Value> groupVals;
  std::string key;
  for (const auto& row : rows) {
    vals.clear();
    groupVals.clear();
    key.clear();
    bool member = true;
    for (size_t i = 0; i < compiled.size() && member; i++) {
      rovel::Value v = compiled[i].Eval(row.get());
      if (terms[i].bucketWidth != 0) {
        // No number, or a start outside the 64-bit range: the row is in no group.
        auto start = terms[i].bucketWidth > 0 ? rovel::db::bucketStart(v, terms[i].bucketWidth) : std::nullopt;
        if (!start) {
          member = false;
          break;
        }
        v = rovel::NewIntValue(*start);
      }
      // The value's own text, quotes and all, so that the string "3" and the
      // number 3 stay apart as they do over one table.
      if (i > 0) key.push_back('\0');
      vals.push_back(v.String());
      key += vals.back();
      groupVals.push_back(std::move(v));
    }
    if (!member) continue;
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) groups.push_back(group{vals, groupVals, {}});
    groups[it->second].rows.push_back(row);
  }
  // An ungrouped aggregate over no row is still one row (COUNT(*) gives 0).
  if (terms.empty() && rows.empty()) groups.push_back(group{});

  VELMAR_ASSIGN_OR_RETURN(auto p, joinGroupProjector(s, textsOf(terms), namesOf(terms)));
  Result res = newAggResult(p);
  for (const auto& g : groups) {
    VELMAR_ASSIGN_OR_RETURN(auto aggTexts, reduceJoinAggs(s, g.rows));
    if (p.keep(g.vals, aggTexts)) addAggRow(res, p, g.vals, g.groupVals, aggTexts);
  }
  return finishAggRows(std::move(res), s);
}

}  // namespace repl
