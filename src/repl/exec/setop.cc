// Combined queries (UNION, UNION ALL), run here: each branch as a lone SELECT,
// their rows concatenated under the first branch's columns, then de-duplicated,
// ordered and limited as a whole.
#include "repl/exec/setop.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "repl/exec/exec.h"
#include "repl/exec/values.h"
#include "rovel/record.h"

namespace repl {

namespace {

// `SELECT *` alone, without a table prefix: every branch then selects whole records.
bool plainStar(const Statement& s) { return s.Items.size() == 1 && s.Items[0].Star && s.Items[0].Col.empty(); }

// What a branch is run without: the whole query's clauses and branches. They are
// moved aside while the branch runs in place and put back on every way out.
class SetAside {
 public:
  explicit SetAside(Statement& s)
      : s_(s), branches_(std::move(s.SetBranches)), order_(std::move(s.OrderBy)), limit_(s.Limit) {
    s.SetBranches.clear();
    s.OrderBy.clear();
    s.Limit = 0;
  }
  ~SetAside() {
    s_.SetBranches = std::move(branches_);
    s_.OrderBy = std::move(order_);
    s_.Limit = limit_;
  }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

 private:
  Statement& s_;
  std::vector<SetBranch> branches_;
  std::vector<OrderTerm> order_;
  int64_t limit_;
};

// The branches in order, head first; the head's own clauses are read by the caller
// before they are set aside.
base::Result<std::vector<Statement*>> listBranches(Statement& head) {
  std::vector<Statement*> out{&head};
  for (size_t i = 0; i < head.SetBranches.size(); i++) {
    if (!head.SetBranches[i].Stmt) return std::unexpected(base::Errorf("UNION branch {} has no SELECT", i + 2));
    out.push_back(head.SetBranches[i].Stmt.get());
  }
  return out;
}

}  // namespace

bool sameColumns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!base::AsciiEqualFold(a[i], b[i])) return false;
  return true;
}

std::vector<rovel::RovelPtr> alignProjection(const Result& branch, const std::vector<std::string>& columns) {
  if (!branch.Projected) return {};
  if (sameColumns(branch.Columns, columns)) return *branch.Projected;
  std::vector<rovel::RovelPtr> out;
  out.reserve(branch.Projected->size());
  for (const auto& old : *branch.Projected) {
    auto rec = rovel::Rovel::New();
    for (size_t k = 0; k < columns.size(); k++) {
      rovel::Value v = old && k < branch.Columns.size() ? old->EvaluateAttr(branch.Columns[k])
                                                        : rovel::NewUndefinedValue();
      insertValue(*rec, columns[k], v);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

BranchCompleteness combineBranch(Result& result, Result branch) {
  BranchCompleteness done;
  const size_t rows = branch.Rows.size();
  done.Projected = branch.Projected && branch.Projected->size() == rows;
  if (done.Projected) {
    auto aligned = alignProjection(branch, result.Columns);
    result.Projected->insert(result.Projected->end(), std::make_move_iterator(aligned.begin()),
                             std::make_move_iterator(aligned.end()));
  }
  done.Ads = branch.Ads && branch.Ads->size() == rows;
  if (done.Ads)
    result.Ads->insert(result.Ads->end(), std::make_move_iterator(branch.Ads->begin()),
                       std::make_move_iterator(branch.Ads->end()));
  result.Rows.insert(result.Rows.end(), std::make_move_iterator(branch.Rows.begin()),
                     std::make_move_iterator(branch.Rows.end()));
  return done;
}

std::vector<size_t> dedupeRowIndexes(const std::vector<std::vector<std::string>>& rows) {
  // An open-addressing table of row positions, hashed and compared by the cells
  // themselves: no key text and no node is allocated per row, and a cell holding
  // any byte (the separator of a joined key included) compares exactly. The table
  // is sized by the rows at hand, at most half full.
  auto rowHash = [&rows](size_t i) {
    uint64_t h = 0;
    for (const auto& cell : rows[i]) h = (h ^ std::hash<std::string_view>{}(cell)) * 0x100000001b3ULL;
    return h ^ (h >> 29);
  };
  size_t cap = 16;
  while (cap < 2 * rows.size()) cap *= 2;
  const size_t mask = cap - 1;
  std::vector<size_t> slot(cap, 0);  // a row's position + 1; 0 is free
  std::vector<uint64_t> slotHash(cap, 0);
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows.size(); i++) {
    const uint64_t h = rowHash(i);
    size_t p = static_cast<size_t>(h) & mask;
    bool seen = false;
    for (; slot[p] != 0; p = (p + 1) & mask) {
      if (slotHash[p] == h && rows[slot[p] - 1] == rows[i]) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    slot[p] = i + 1;
    slotHash[p] = h;
    kept.push_back(i);
  }
  return kept;
}

Result Executor::renderStarRows(std::vector<rovel::RovelPtr> records) {
  static const Statement star = [] {
    Statement s;
    s.Items.emplace_back().Star = true;
    return s;
  }();
  // A lone star renders without parsing anything, so it cannot fail.
  auto r = renderSelectRows(keyAttr, star, records);
  return r ? std::move(*r) : Result{};
}

base::Result<Result> Executor::execSetOp(Statement& head) {
  VELMAR_ASSIGN_OR_RETURN(std::vector<Statement*> branches, listBranches(head));
  const bool all = !head.SetBranches.empty() && head.SetBranches[0].All;
  const std::vector<OrderTerm> order = head.OrderBy;
  const int64_t limit = head.Limit;
  const bool earlyStop = limit > 0 && order.empty() && all;
  const bool star = plainStar(head);
  auto holding = holdingFor(all ? "UNION ALL" : "UNION");

  Result res;
  res.IsSelect = true;
  res.Projected.emplace();
  res.Ads.emplace();
  std::vector<rovel::RovelPtr> starAds;
  bool projectedComplete = true;
  bool adsComplete = true;
  for (size_t i = 0; i < branches.size(); i++) {
    Statement& b = *branches[i];
    SetAside aside(b);
    if (earlyStop) {
      const int64_t gathered = static_cast<int64_t>(star ? starAds.size() : res.Rows.size());
      if (limit - gathered <= 0) break;
      b.Limit = limit - gathered;
    }
    auto got = Exec(b);
    if (!got) return std::unexpected(base::Error::Wrap("UNION branch " + std::to_string(i + 1), got.error()));
    if (star) {
      if (!got->Ads || got->Ads->size() != got->Rows.size())
        return std::unexpected(
            base::Errorf("UNION branch {}: its rows came without the records behind them", i + 1));
      starAds.insert(starAds.end(), std::make_move_iterator(got->Ads->begin()),
                     std::make_move_iterator(got->Ads->end()));
      continue;
    }
    if (i == 0) {
      res.Columns = got->Columns;
    } else if (got->Columns.size() != res.Columns.size()) {
      return std::unexpected(base::Errorf("UNION branch {} produced {} columns, the first produced {}", i + 1,
                                          got->Columns.size(), res.Columns.size()));
    }
    // A bare UNION drops the full records in the end: let each branch's go now.
    if (!all) got->Ads.reset();
    const BranchCompleteness done = combineBranch(res, std::move(*got));
    projectedComplete = projectedComplete && done.Projected;
    adsComplete = adsComplete && done.Ads;
  }

  if (star) {
    if (!all) starAds = dedupeAds(starAds);
    res = renderStarRows(std::move(starAds));
  } else {
    if (!projectedComplete) res.Projected.reset();
    if (!adsComplete) res.Ads.reset();
    if (!all) {
      // The hash slots of the de-duplication.
      VELMAR_TRY(hold(static_cast<int64_t>(res.Rows.size()) * 32, head.Table));
      const std::vector<size_t> kept = dedupeRowIndexes(res.Rows);
      permute(res.Rows, kept);
      if (res.Projected) permute(*res.Projected, kept);
      res.Ads.reset();
    }
  }
  if (!order.empty()) {
    VELMAR_TRY(hold(static_cast<int64_t>(res.Rows.size() * order.size()) * 48, head.Table));
    VELMAR_TRY(sortRows(res, order));
  }
  if (limit > 0) {
    const size_t n = static_cast<size_t>(limit);
    if (res.Rows.size() > n) res.Rows.resize(n);
    if (res.Ads && res.Ads->size() > n) res.Ads->resize(n);
    if (res.Projected && res.Projected->size() > n) res.Projected->resize(n);
  }
  return res;
}

std::vector<std::string> Executor::describeSetOpPlan(Statement& head, const BranchPlanFn& describeBranch) {
  std::vector<std::string> lines;
  const bool all = !head.SetBranches.empty() && head.SetBranches[0].All;
  const int64_t limit = head.Limit;
  const bool ordered = !head.OrderBy.empty();
  std::vector<Statement*> branches{&head};
  for (const auto& b : head.SetBranches)
    if (b.Stmt) branches.push_back(b.Stmt.get());
  lines.push_back(std::string(all ? "UNION ALL" : "UNION") + " of " + std::to_string(branches.size()) +
                  " branches");
  for (size_t i = 0; i < branches.size(); i++) {
    lines.push_back("  branch " + std::to_string(i + 1) + ":");
    if (!describeBranch) continue;
    SetAside aside(*branches[i]);
    for (auto& l : describeBranch(*branches[i])) lines.push_back("    " + l);
  }
  if (ordered) lines.push_back("  order: applied to the combined rows, after every branch has run");
  if (limit > 0) {
    if (all && !ordered)
      lines.push_back("  limit: " + std::to_string(limit) +
                      ", pushed into the branches in order (UNION ALL with no ordering concatenates, so a branch "
                      "may stop early)");
    else
      lines.push_back("  limit: " + std::to_string(limit) + ", applied to the combined rows");
  }
  if (!all) lines.push_back("  de-duplication: over the combined rows (bare UNION)");
  return lines;
}

}  // namespace repl
