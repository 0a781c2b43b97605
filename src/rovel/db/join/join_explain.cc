/*
 * Runs the planning half of a join and writes down each decision. ExplainJoin checks the kinds,
 * lets the order planner fill a JoinStats, compiles the planned JoinSpec, then walks its sides and
 * steps. Each step adds its estimate to a running total and may put its alias on the probed or
 * unsized list; explainHashBound turns these into one sentence. An outer-driven plan skips that
 * last part and reports a held size of zero.
 */
#include "rovel/db/join/join_explain.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "rovel/db/catalog.h"
#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_outer.h"
#include "rovel/db/join/join_planners.h"
#include "rovel/db/join/join_probes.h"

namespace rovel::db {

namespace {

// Costs are reals in the run's statistics; the explanation states them whole.
int64_t wholeCost(double c) {
  // Written as a negated test so that NaN lands here too, along with zero and negative costs.
  if (!(c > 0)) return 0;
  // As a double the int64_t maximum rounds up to 2^63, so >= also stops that value and infinity,
  // neither of which llround could return.
  if (c >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return std::llround(c);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

std::string joinKindName(int kind) {
  // The position is the numeric kind, so 3 gives semi; a name added here needs the bound below
  // raised with it.
  static const char* const names[] = {"inner", "left", "cross", "semi", "anti", "right"};
  if (kind >= 0 && kind < 6) return names[kind];
  return fmt::format("kind({})", kind);
}

// The cases are tried in order. An unsized side comes first, because the total then leaves it out:
// 550000 rows with S unsized report 0. The limit itself still fits, so 500000 rows against 500000
// take the last sentence.
hashBound explainHashBound(int64_t rows, int64_t maxHashRows, const std::vector<std::string>& probed,
                           const std::vector<std::string>& unsized) {
  if (!unsized.empty()) {
    return {0, fmt::format("{} could not be sized, so what this plan holds is not known", joined(unsized))};
  }
  if (rows > maxHashRows && !probed.empty()) {
    return {rows, fmt::format("the plan holds up to ~{} rows, more than the {} this join may hold; it will be "
                              "refused unless an index probe narrows {} far enough",
                              rows, maxHashRows, joined(probed))};
  }
  if (rows > maxHashRows) {
    return {rows, fmt::format("the plan holds ~{} rows, more than the {} this join may hold, and no step can be "
                              "narrowed by an index: it will be refused",
                              rows, maxHashRows)};
  }
  return {rows, fmt::format("the plan holds at most ~{} rows, within the {} this join may hold", rows, maxHashRows)};
}

base::Result<JoinExplain> ExplainJoin(Catalog& cat, JoinLimits limits, const JoinSpec& spec) {
  limits = clamp(kDefaultJoinLimits, limits);
  VELMAR_TRY(validateJoinKinds(spec));
  VELMAR_ASSIGN_OR_RETURN(JoinChain written, chain(spec));
  JoinExplain e;
  e.Planner = spec.Steps.empty() ? "build-side" : "chain";
  e.Limits = limits;
  for (const auto& s : written.sides) e.AsWritten.push_back(s.Alias);

  JoinStats st;
  // Planning comes before compiling, since the compiled plan, the sides and the steps below must
  // all follow the order chosen here. st carries the planner's reasons and costs.
  const JoinSpec planned = planJoinOrder(cat, spec, limits, false, st);
  if (e.Planner == "chain") {
    e.OrderWhy = st.ChainOrderWhy;
    e.OrderCost = wholeCost(st.ChainOrderCost);
    e.OrderAsWrittenCost = wholeCost(st.ChainOrderAsWrittenCost);
  } else {
    e.OrderWhy = st.BuildSideWhy;
    e.OrderAsWrittenCost = wholeCost(st.BuildSideCost);
    e.OrderCost = wholeCost(st.BuildSideSwapped ? st.BuildSideSwapCost : st.BuildSideCost);
  }
  VELMAR_ASSIGN_OR_RETURN(auto plan, compileJoin(limits, planned));
  VELMAR_ASSIGN_OR_RETURN(JoinChain ch, chain(planned));

  for (size_t i = 0; i < ch.sides.size(); ++i) {
    const JoinSide& s = ch.sides[i];
    JoinSideExplain x;
    x.Alias = s.Alias;
    x.Table = s.Table;
    x.Constraint = s.Constraint;
    x.Streamed = i == 0;
    QueryExplain q;
    // A side whose read cannot be explained keeps the error text and the walk goes on, so a
    // missing table does not fail the call.
    if (auto r = explainSide(cat, s, q); r) {
      x.Read = std::move(q);
    } else {
      x.ReadWhy = r.error().message();
    }
    e.Sides.push_back(std::move(x));
  }
  e.Reordered = st.BuildSideSwapped || !st.ChainFromAlias.empty();

  // The outer-driven decision names the key attribute it batches on; a plan
  // that does not run outer-driven leaves both fields out.
  const std::optional<outerDriven> driven = planOuterDriven(cat, *plan, ch.sides);
  const bool outer = driven.has_value();
  const std::string outerKey = outer ? driven->keyAttr : std::string();

  std::vector<std::string> probed, unsized;
  int64_t total = 0;
  // Side 0 is streamed and has no step, so step i belongs to side i + 1: with three sides, step 1
  // describes side 2.
  for (size_t i = 0; i < plan->steps.size() && i + 1 < ch.sides.size(); ++i) {
    const JoinSide& s = ch.sides[i + 1];
    const JoinStep& step = ch.steps[i];
    const probeGate gate = probeGateAll(cat, plan->steps[i], s);
    std::string attrText;
    if (const tupleSet t = tupleSetFor(cat, s.Table, gate.all, gate.probe); t.ok) {
      attrText = joined(t.attrs);
    } else {
      std::vector<std::string> names;
      for (const auto& p : gate.probe) names.push_back(p.attr);
      attrText = joined(names);
    }
    int64_t est = gate.rows;
    // A zero from the gate is taken as no estimate, and the side's read size stands in. Only when
    // that fails too is the side unsized; a read size of 0 records still counts as sized.
    if (est == 0) {
      if (const readSize rs = sideReadSize(cat, s); rs.ok) {
        est = rs.records;
      } else {
        unsized.push_back(s.Alias);
      }
    }
    if (!attrText.empty()) probed.push_back(s.Alias);
    JoinStepExplain x;
    if (outer) {
      x.ProbeAttr = outerKey;
      bool there = false;
      for (const auto& a : probed) there = there || a == s.Alias;
      if (!there) probed.push_back(s.Alias);
    } else {
      x.ProbeAttr = attrText;
      x.ProbeWhy = gate.why;
    }
    x.Alias = plan->aliases[i + 1];
    x.Kind = joinKindName(step.Kind);
    x.EstRecords = est;
    x.Cond = step.Cond;
    x.Equi = step.Equi;
    x.Band = step.Band;
    x.Banded = step.Equi.empty() && !step.Band.empty();
    e.Steps.push_back(std::move(x));
    // Tests the room left before adding, because signed overflow is undefined; a sum past the
    // int64_t maximum stays at the maximum.
    total = total > std::numeric_limits<int64_t>::max() - est ? std::numeric_limits<int64_t>::max() : total + est;
  }

  if (outer) {
    e.OuterDriven = true;
    e.OuterDrivenBatchKeys = outerBatchKeys;
    e.EstHashRows = 0;
    e.HashWhy = fmt::format(
        "the join is driven from {} in batches of {} keys, so what it holds is one batch's matches rather than a side",
        ch.sides.empty() ? std::string() : ch.sides[0].Alias, outerBatchKeys);
  } else {
    const hashBound b = explainHashBound(total, limits.MaxHashRows, probed, unsized);
    e.EstHashRows = b.EstHashRows;
    e.HashWhy = b.HashWhy;
  }
  return e;
}

}  // namespace rovel::db
