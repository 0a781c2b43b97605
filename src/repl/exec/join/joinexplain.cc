/*
 * Turns a join into lines of text for a person to read, along two separate paths. For a join that
 * ran, joinStatsLines reads the trace, answers first for the cases with no statistics, and then
 * puts the work counters ahead of the access path and the planner's choices. For a join still to
 * run, describeJoinPlan plans the statement, walks its sides and steps, and asks the placement
 * code where the pairing would happen. Both paths build plain vectors in display order, so the
 * order of the push_back calls is the order of the output.
 */
#include "repl/exec/join/joinexplain.h"

#include <fmt/format.h>

#include <utility>

#include "repl/exec/exec.h"
#include "repl/exec/join/joinplace.h"
#include "repl/exec/join/joinplan.h"
#include "repl/exec/join/joinstore.h"

namespace repl {

// One zero still counts as a price: costs 0 and 7 print "priced at 0 ... against 7". The text
// opens with a space so that callers can append it straight to a sentence.
std::string joinCostClause(double costRun, double costOther, std::string_view labelRun,
                           std::string_view labelOther) {
  if (costRun == 0 && costOther == 0) return "";
  return fmt::format(" (priced at {:.0f} record(s) {} against {:.0f} {})", costRun, labelRun, costOther, labelOther);
}

// A key count above zero decides the form, so a Why that comes along with it is not printed. The
// index counts from zero and is shown from one: index 0 with alias b reads "step 1 (b)".
std::string joinProbeLine(size_t index, const JoinProbeStat& probe) {
  const std::string label = probe.Alias.empty() ? fmt::format("step {}", index + 1)
                                                : fmt::format("step {} ({})", index + 1, probe.Alias);
  // Starts with "; " because it closes any of the three sentences below; an estimate of 0 adds
  // nothing.
  const std::string price =
      probe.EstRecords > 0 ? fmt::format("; the decision priced this side's scan at {} record(s)", probe.EstRecords)
                           : "";
  if (probe.Keys > 0)
    return fmt::format("{}: scan narrowed on {} to {} key(s){}", label,
                       probe.Attr.empty() ? std::string("the join key") : probe.Attr, probe.Keys, price);
  if (!probe.Why.empty()) return fmt::format("{}: scan NOT narrowed -- {}{}", label, probe.Why, price);
  // Silence gets its own wording so that it is not taken for a side known to have no index.
  return fmt::format("{}: scan NOT narrowed, and the store gave no reason -- this reads the same as a side with no "
                     "index to narrow on, and the two want different fixes{}",
                     label, price);
}

// A tuple that was used wins over TupleWhy, and TupleComposite matters only when there is a tuple.
// The cross product in the last message works like this: rows holding (1, a) and (2, b), narrowed
// one attribute at a time, also admit (1, b) and (2, a).
std::string joinProbeTupleLine(const JoinProbeStat& probe) {
  if (!probe.Tuple.empty() && probe.TupleComposite)
    return fmt::format("narrowed on the tuple {} as a whole: a composite index answers it in one lookup", probe.Tuple);
  if (!probe.Tuple.empty())
    return fmt::format(
        "narrowed on the tuple {} as a whole, but one lookup per component, whose postings are then intersected",
        probe.Tuple);
  if (!probe.TupleWhy.empty())
    return "NOT narrowed on the key tuple as a whole -- " + probe.TupleWhy +
           "; the per-attribute narrowing admits the cross product of the values, not the tuples the rows hold";
  return "";
}

std::vector<std::string> joinProbeLines(const JoinStats& stats) {
  // A copy, because the fallback below may add a step and the caller's statistics are const.
  std::vector<JoinProbeStat> probes = stats.ProbeSteps;
  if (probes.empty()) {
    // The single-probe fields are read only when the step list is empty, and all three must be
    // blank before the store counts as silent. ProbeAttr "Owner" with ProbeKeys 4 becomes one step
    // with no alias: "step 1: scan narrowed on Owner to 4 key(s)".
    if (stats.ProbeAttr.empty() && stats.ProbeWhy.empty() && stats.ProbeKeys == 0)
      return {"  access path: the store reported none -- it did not say whether any side's scan was narrowed, or "
              "why not"};
    JoinProbeStat one;
    one.Attr = stats.ProbeAttr;
    one.Keys = stats.ProbeKeys;
    one.Why = stats.ProbeWhy;
    probes.push_back(std::move(one));
  }
  std::vector<std::string> out{"  access path, one step per side folded in:"};
  for (size_t i = 0; i < probes.size(); i++) {
    out.push_back("    " + joinProbeLine(i, probes[i]));
    std::string tuple = joinProbeTupleLine(probes[i]);
    if (!tuple.empty()) out.push_back("      " + tuple);
  }
  return out;
}

// A decision gets a line when it changed something or gave a reason. One that left the order alone
// without saying why prints nothing, so the result may be empty.
std::vector<std::string> joinOrientationLines(const JoinStats& stats) {
  std::vector<std::string> out;
  if (stats.BuildSideSwapped || !stats.BuildSideWhy.empty()) {
    std::string line = "  build side: the planner ";
    line += stats.BuildSideSwapped
                ? "exchanged the sides, so the side written SECOND was streamed and the rows come out in its order"
                : "left the sides as written";
    if (!stats.BuildSideWhy.empty()) line += " -- " + stats.BuildSideWhy;
    line += joinCostClause(stats.BuildSideCost, stats.BuildSideSwapCost, "as run", "swapped");
    out.push_back(std::move(line));
  }
  if (!stats.ChainFromAlias.empty() || !stats.ChainOrderWhy.empty()) {
    std::string line = "  chain order: the planner ";
    line += !stats.ChainFromAlias.empty()
                ? fmt::format("re-planned the chain to read FROM {}, which is where every step's probe takes its keys",
                              stats.ChainFromAlias)
                : std::string("left the chain as written");
    if (!stats.ChainOrderWhy.empty()) line += " -- " + stats.ChainOrderWhy;
    line += joinCostClause(stats.ChainOrderCost, stats.ChainOrderAsWrittenCost, "as run", "as written");
    out.push_back(std::move(line));
  }
  return out;
}

// The order of the checks matters: Unsupported is tested before Reported, or a store that cannot
// report would be described as a join cut short.
std::vector<std::string> joinStatsLines(const explainTrace& trace) {
  if (!trace.joinStatsAsked) return {};
  const JoinStatsReport& rep = trace.joinStats;
  if (rep.Unsupported)
    return {"store join statistics: this store does not report them, so none were asked for and none came back -- "
            "which says nothing about how the join ran"};
  if (!rep.Reported)
    return {"store join statistics: asked for, and the join was cut short before they arrived (the row stream ended "
            "early, or reading it stopped), so nothing is known about how the store ran it"};
  const JoinStats& st = rep.Stats;
  std::vector<std::string> out{"store join statistics:"};
  // An incomplete report is still printed in full; this line only tells the reader how to take the
  // counts. The error is tested on its own, so either line can appear without the other.
  if (!rep.Complete)
    out.push_back("  PARTIAL: the join did not run to its end, so the access path below is what the store used but "
                  "the counts stopped where the join did -- they are a floor, not a finished join's totals");
  if (!rep.Err.empty()) out.push_back("  the join stopped on: " + rep.Err);
  out.push_back(fmt::format("  work: hashed={} row(s)  streamed={} row(s)  pairs examined={}  rows produced={}",
                            st.HashRows, st.ScanRows, st.Pairs, st.Rows));
  if (st.Groups > 0)
    out.push_back(fmt::format("  groups returned: {} (the store reduced the rows before sending them)", st.Groups));
  // The returned vector lives until the loop ends, so its strings can be moved out.
  for (auto& l : joinProbeLines(st)) out.push_back(std::move(l));
  for (auto& l : joinOrientationLines(st)) out.push_back(std::move(l));
  return out;
}

namespace {

// A side without a projection reads whole ads. A projection that is present but empty prints
// nothing after "attrs".
std::string joinSideLine(const joinSide& side) {
  std::string attrs = "whole ads";
  if (side.project) {
    // Drops the default text, or the first attribute would be appended to it after a comma.
    attrs.clear();
    for (const auto& a : *side.project) attrs += (attrs.empty() ? "" : ", ") + a;
  }
  return fmt::format("  {} ({}): constraint {}; attrs {}", side.ref.Alias, side.ref.Table,
                     side.where.empty() ? std::string("(none)") : side.where, attrs);
}

}  // namespace

// The flag tells describeJoinPlan that these lines already say where the join runs. When it is
// false, the caller must still add the placement of the pairing itself.
std::pair<std::vector<std::string>, bool> Executor::joinAggPlanLines(const Statement& s, const joinPlan& plan) {
  const auto [cols, aggs] = joinAggShape(s);
  const joinPlacementDecision d = placeJoinAgg(s, plan);
  if (d.inStore)
    return {{fmt::format("  grouping: in the store, one row per group ({} group column(s), {} aggregate(s)) -- {}",
                         cols.size(), aggs.size(), d.why),
             "  executed in the store: the join and its reduction are one request; no joined row crosses the wire, "
             "only the groups"},
            true};
  return {{fmt::format("  grouping: here, over the joined rows ({} group column(s), {} aggregate(s)) -- {}",
                       cols.size(), aggs.size(), d.why)},
          false};
}

std::vector<std::string> Executor::describeJoinPlan(Statement& s) {
  auto planned = planJoin(s);
  if (!planned) return {"plan: " + planned.error().message()};
  const joinPlan& plan = *planned;
  std::vector<std::string> out;
  std::string chain;
  for (const auto& a : plan.aliases()) chain += (chain.empty() ? "" : " -> ") + a;
  out.push_back(fmt::format("join of {} tables, left to right: {}", plan.sides.size(), chain));
  // Side 0 starts the chain and has no step of its own; each step names the side it adds by index.
  out.push_back(joinSideLine(plan.sides[0]));
  for (const auto& step : plan.steps) {
    const joinSide& side = plan.sides[static_cast<size_t>(step.side)];
    const std::string& alias = side.ref.Alias;
    std::string method;
    // Equality is tested first, so a step that also has a window is called a hash join, and its
    // window shows only in the lines below.
    if (!step.equi.empty())
      method = fmt::format("hash join on {} equality term(s), build side {}", step.equi.size(), alias);
    else if (!step.band.empty())
      method = fmt::format("windowed on {}, searched rather than scanned", alias);
    else
      method = "nested loop (no equality to hash on)";
    out.push_back(fmt::format("{} {} {}: {}", JoinKindString(step.kind), side.ref.Table, alias, method));
    out.push_back(joinSideLine(side));
    // Equality terms are counted here too: ON a.k = b.k gives one hash term and one condition
    // term, so the two counts do not add up to a total.
    out.push_back(fmt::format("  checked per pair: {} condition term(s)", step.cond.size()));
    for (const auto& b : step.band)
      out.push_back(fmt::format(
          "  window: {}, over numbers; a bound or an attribute that is not one places the row outside it", b.raw));
    // The per-key figures are the constants keyProbeCostRows prices with, so this text follows
    // them when they change.
    if (!step.batchAttr.empty()) {
      out.push_back(fmt::format("  key batching: {}.{} can be narrowed to the keys of the rows so far (at most {}), "
                                "when skipping the rest of {} saves more than the constraint costs (about {} row(s) "
                                "of scan per key up to {} keys, more past it)",
                                alias, step.batchAttr, maxBatchKeys, alias, keyProbeRowsPerKey, keyProbeLinearKeys));
      out.push_back("    " + describeKeyNDV(step, side));
    }
  }
  out.push_back(fmt::format("after the last join: {} post-filter term(s)", plan.post.size()));
  if (joinAggregates(s)) {
    auto [lines, inStore] = joinAggPlanLines(s, plan);
    for (auto& l : lines) out.push_back(std::move(l));
    // Going on would add placeJoin's verdict on the unreduced join, which can differ from the
    // grouped one and contradict the lines above.
    if (inStore) return out;
  }
  const joinPlacementDecision d = placeJoin(s, plan);
  if (d.inStore) {
    out.push_back("  executed in the store: " + d.why +
                  "; only the joined rows cross the wire, and one side is held rather than both; reply is " +
                  (peerSupports(*this, "joinwire") ? "wire-form rows, batched many per frame"
                                                     : "rendered one row per frame"));
  } else {
    out.push_back("  executed client-side: " + d.why);
  }
  return out;
}

}  // namespace repl
