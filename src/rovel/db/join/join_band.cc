/*
 * Turns band conditions into number comparisons. sortBand orders a loaded stage once by its first
 * band; after that bandWindow finds the matching range for each walked row by binary search, and
 * bandsHold tests single candidates. Both get their limits from bandBound, and every value passes
 * through numberOf, so sorting and searching agree on what counts as a number.
 */
#include "rovel/db/join/join_band.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "rovel/db/join/join_walk.h"
#include "rovel/operators.h"

namespace rovel::db {

std::optional<double> numericKey(const Value& v) {
  // Integers beyond 2^53 are rounded here, so 9007199254740993 becomes 9007199254740992.
  if (v.IsBool() || v.IsInteger()) return static_cast<double>(v.intVal);
  if (v.IsReal()) return v.AsReal();
  return std::nullopt;
}

namespace {

bool numberOf(const Value& v, double& out) {
  auto n = numericKey(v);
  if (!n || std::isnan(*n)) return false;
  out = *n;
  return true;
}

}  // namespace

bool bandBound(const bandPlan& band, bool upper, const joinPlan& plan, const joinStepPlan& step,
               const joinSlots& rows, const AliasResolver& resolve, double& out) {
  const ast::ExprPtr& expr = upper ? band.hi : band.lo;
  if (!expr) return false;
  if (const int side = upper ? band.hiSide : band.loSide; side >= 0) {
    const auto k = static_cast<size_t>(side);
    // A slot can be out of range or empty; the bound then has no number and nothing matches.
    if (k >= rows.size() || !rows[k]) return false;
    Value v = rows[k]->eval(upper ? band.hiAttr : band.loAttr);
    if (const bandPlan::shift& sh = upper ? band.hiShift : band.loShift; sh.on) {
      // The operand order matters for subtraction: 6 - a.x with x = 4 gives 2, not -2.
      v = sh.numFirst ? applyBinaryValues(sh.op, sh.num, v) : applyBinaryValues(sh.op, v, sh.num);
    }
    return numberOf(v, out);
  }
  const aliasedValue* aliased = upper ? band.hiAlias.get() : band.loAlias.get();
  if (aliased) {
    auto [v, decided] = aliased->eval(resolve);
    if (decided) return numberOf(v, out);
  }
  return numberOf(plan.rowHalfScope(step, rows)->EvaluateExpr(expr), out);
}

std::vector<const joinRow*> sortBand(joinStage& stage) {
  std::vector<const joinRow*> rest;
  const bandPlan& band = stage.step->band.front();
  std::vector<std::pair<double, const joinRow*>> keyed;
  keyed.reserve(stage.all.size());
  for (const joinRow* r : stage.all) {
    double v = 0;
    if (numberOf(r->eval(band.attr), v)) {
      keyed.emplace_back(v, r);
    } else {
      rest.push_back(r);
    }
  }
  // NaN never gets here, so `<` on the values is a strict weak order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The rows are safe in keyed by now, so both lists can be refilled together; bandVals[i] must
  // stay the value of all[i].
  stage.all.clear();
  stage.bandVals.clear();
  stage.all.reserve(keyed.size());
  stage.bandVals.reserve(keyed.size());
  for (const auto& [v, r] : keyed) {
    stage.bandVals.push_back(v);
    stage.all.push_back(r);
  }
  stage.banded = true;
  return rest;
}

bool bandWindow(const joinStage& stage, const joinPlan& plan, const joinSlots& rows,
                const AliasResolver& resolve, size_t& lo, size_t& hi) {
  const joinStepPlan& step = *stage.step;
  const bandPlan& band = step.band.front();
  const auto& vals = stage.bandVals;
  lo = 0;
  hi = vals.size();
  double b = 0;
  if (band.lo) {
    if (!bandBound(band, false, plan, step, rows, resolve, b)) return false;
    // An open end skips values equal to the bound. For 4, 5, 7, 10, 11 with bounds 5 and 10,
    // closed ends give the range 1 to 4 and open ends 2 to 3.
    auto it = band.loOpen ? std::upper_bound(vals.begin(), vals.end(), b)
                          : std::lower_bound(vals.begin(), vals.end(), b);
    lo = static_cast<size_t>(it - vals.begin());
  }
  if (band.hi) {
    if (!bandBound(band, true, plan, step, rows, resolve, b)) return false;
    auto it = band.hiOpen ? std::lower_bound(vals.begin(), vals.end(), b)
                          : std::upper_bound(vals.begin(), vals.end(), b);
    hi = static_cast<size_t>(it - vals.begin());
  }
  // Crossed bounds land here too: 9 and 6 on those values give lo = 3 and hi = 2.
  return lo < hi;
}

// After bandWindow the first band already holds, so from can be 1; with no bands left to test the
// answer is true.
bool bandsHold(const joinPlan& plan, const joinStepPlan& step, const joinSlots& rows,
               const AliasResolver& resolve, size_t from) {
  const joinRow* cand = rows[static_cast<size_t>(step.side)];
  for (size_t i = from; i < step.band.size(); ++i) {
    const bandPlan& band = step.band[i];
    double v = 0;
    if (!cand || !numberOf(cand->eval(band.attr), v)) return false;
    double b = 0;
    if (band.lo) {
      if (!bandBound(band, false, plan, step, rows, resolve, b)) return false;
      if (v < b || (band.loOpen && v == b)) return false;
    }
    if (band.hi) {
      if (!bandBound(band, true, plan, step, rows, resolve, b)) return false;
      if (v > b || (band.hiOpen && v == b)) return false;
    }
  }
  return true;
}

}  // namespace rovel::db
