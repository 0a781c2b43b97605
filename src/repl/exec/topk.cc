#include "repl/exec/topk.h"

#include <limits>

#include "repl/exec/rowstream.h"
#include "rovel/ast/ast.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/dbrpc/server/diag_client.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

std::optional<Executor::TopKPlan> Executor::topKPlan(const Statement& s) {
  if (s.Limit < 1 || s.OrderBy.size() != 1) return std::nullopt;
  auto project = projectionAttrs(s);
  if (!project) return std::nullopt;
  const OrderTerm& term = s.OrderBy[0];
  if (term.Item.Col.empty() || term.Item.IsAggregate()) return std::nullopt;
  if (!numericOrderCol(s.Table, term.Item.Col)) return std::nullopt;
  return TopKPlan{std::move(*project), term.Item.Col, term.Desc};
}

bool Executor::numericOrderCol(std::string_view table, std::string_view attr) {
  if (numericOrderCols) {
    auto it = numericOrderCols->find(table);
    if (it != numericOrderCols->end()) return it->second.contains(rovel::ast::LowerName(attr));
  }
  auto report = dbrpc::DiagnosticsBasicTable(c, ctx(), table);
  if (!report) return false;  // nothing remembered: asked again next time
  std::set<std::string, std::less<>> cols;
  for (const auto& n : report->ValueIndexes) cols.insert(rovel::ast::LowerName(n));
  for (const auto& n : report->ZoneAttrs) cols.insert(rovel::ast::LowerName(n));
  if (!numericOrderCols) numericOrderCols.emplace();
  const bool found = cols.contains(rovel::ast::LowerName(attr));
  numericOrderCols->emplace(std::string(table), std::move(cols));
  return found;
}

base::Result<std::vector<std::string>> Executor::topKRows(std::string_view table, std::string_view constraint,
                                                          const std::vector<std::string>& project, bool desc,
                                                          std::string_view orderAttr, int64_t limit) {
  const int32_t k = limit > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                 : static_cast<int32_t>(limit);
  if (explain) {
    rovel::collections::ScanStats stats;
    auto rows = dbrpc::TopKStats(c, ctx(), table, constraint, orderAttr, project, desc, k, &stats);
    if (rows) {
      explain->scan = stats;
      explain->scan.Phases = nullptr;
      explain->scanOK = true;
      return rows;
    }
    if (!base::Is(rows.error(), dbrpc::ErrNoTopK)) return rows;
  }
  return dbrpc::TopK(c, ctx(), table, constraint, orderAttr, project, desc, k);
}

base::Result<std::optional<std::vector<rovel::RovelPtr>>> Executor::tryTopK(const Statement& s) {
  using Answer = std::optional<std::vector<rovel::RovelPtr>>;
  auto plan = topKPlan(s);
  if (!plan) return Answer();
  auto texts = topKRows(s.Table, constraintOf(s.Where), plan->Project, plan->Desc, plan->OrderAttr, s.Limit);
  if (!texts) {
    if (base::Is(texts.error(), dbrpc::ErrNoTopK)) return Answer();
    return std::unexpected(texts.error());
  }
  VELMAR_ASSIGN_OR_RETURN(auto out, parseAdTexts(*texts, true, "parsing a TopK row"));
  return Answer(std::move(out));
}

}  // namespace repl
