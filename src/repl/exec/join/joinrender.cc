// Ordering and rendering the joined records of a join without aggregates.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/exec/join/joinexec.h"
#include "repl/exec/join/joinplan.h"
#include "repl/exec/values.h"
#include "rovel/expr.h"
#include "rovel/record.h"

namespace repl {

std::vector<std::string> sideAttrs(const std::vector<rovel::RovelPtr>& records, std::string_view alias) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // lower-case forms taken
  for (const auto& r : records) {
    if (!r) continue;
    rovel::Value v = r->EvaluateAttr(alias);
    const rovel::Rovel* side = v.rovel();
    if (!side) continue;
    for (auto& name : side->GetAttributes()) {
      if (seen.insert(rovel::normalizeName(name)).second) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> joinStarColumns(const std::vector<rovel::RovelPtr>& records, const joinPlan& plan) {
  std::vector<std::string> cols;
  for (const auto& alias : plan.aliases()) {
    for (const auto& name : sideAttrs(records, alias)) cols.push_back(alias + "." + name);
  }
  return cols;
}

std::vector<SelectItem> expandJoinStars(const std::vector<SelectItem>& items,
                                        const std::vector<rovel::RovelPtr>& records, const joinPlan& plan) {
  std::vector<SelectItem> out;
  auto expandOne = [&](const std::string& qualifier) {
    for (const auto& name : sideAttrs(records, qualifier)) {
      SelectItem it;
      it.Expr = qualifier + "." + name;
      it.Col = it.Expr;
      it.Alias = it.Expr;
      out.push_back(std::move(it));
    }
  };
  for (const auto& it : items) {
    if (!it.Star) {
      out.push_back(it);
    } else if (!it.Col.empty()) {
      expandOne(it.Col);
    } else {
      for (const auto& alias : plan.aliases()) expandOne(alias);
    }
  }
  return out;
}

rovel::Value evalPath(const rovel::Rovel* record, std::string_view path) {
  auto e = rovel::ParseExpr(path);
  if (!e) return rovel::NewUndefinedValue();
  return e->Eval(record);
}

namespace {

// A join's items are evaluated on the joined record, where a bare column name
// means nothing: an item without an expression text is parsed from its Col.
SelectItem withExprText(SelectItem it) {
  if (it.Expr.empty()) it.Expr = it.Col;
  return it;
}

}  // namespace

base::Status sortJoinAds(std::vector<rovel::RovelPtr>& records, const std::vector<OrderTerm>& terms) {
  std::vector<OrderTerm> own;
  own.reserve(terms.size());
  for (const auto& t : terms) {
    // The aggregate refusal names the item as written, so it is kept whole.
    if (t.Item.IsAggregate()) {
      own.push_back(t);
    } else {
      own.push_back(OrderTerm{withExprText(t.Item), t.Desc});
    }
  }
  return sortAds(records, own);
}

base::Result<Result> Executor::renderJoinRows(const Statement& s, const joinPlan& plan,
                                              const std::vector<rovel::RovelPtr>& records) {
  if (s.Items.size() == 1 && s.Items[0].Star && s.Items[0].Col.empty()) {
    Result res;
    res.IsSelect = true;
    res.Star = true;
    res.Columns = joinStarColumns(records, plan);
    std::vector<std::optional<rovel::Expr>> paths;
    paths.reserve(res.Columns.size());
    for (const auto& col : res.Columns) {
      auto e = rovel::ParseExpr(col);
      paths.push_back(e ? std::optional<rovel::Expr>(std::move(*e)) : std::nullopt);
    }
    res.Rows.reserve(records.size());
    for (const auto& r : records) {
      std::vector<std::string> row;
      row.reserve(paths.size());
      for (const auto& p : paths) row.push_back(valueDisplay(p ? p->Eval(r.get()) : rovel::NewUndefinedValue()));
      res.Rows.push_back(std::move(row));
    }
    res.Ads = records;
    return res;
  }

  // Only the items are read below; the statement is otherwise left alone.
  Statement shown;
  for (auto& it : expandJoinStars(s.Items, records, plan)) shown.Items.push_back(withExprText(std::move(it)));
  return renderSelectRows(keyAttr, shown, records, ctx());
}

}  // namespace repl
