/*
 * Decides whether a join is paired in the store or on the client, and words the reason for
 * EXPLAIN. Executor::placeJoin runs through the cases in a fixed order: what the store cannot be
 * asked, what the session forces, what the server advertises, and last the row counts, which
 * placeByLink weighs against the link's capacity. Beside that, keyProbeCostRows prices a key
 * batch, and readKeyNDV sorts an estimate of distinct values into states by how far it can be
 * relied on.
 */
#include "repl/exec/join/joinplace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "repl/exec/join/joinplan.h"
#include "rovel/dbrpc/client/client.h"

namespace repl {

// Linear up to keyProbeLinearKeys: at 20 rows per key, 100 keys cost 2000 rows. Above that, a
// power curve takes over that equals keyProbeRefRows at exactly keyProbeRefKeys. Whether the two
// pieces meet at the limit depends on the constants alone, so tune them together.
double keyProbeCostRows(int64_t keys) {
  const double n = static_cast<double>(keys);
  if (keys <= keyProbeLinearKeys) return keyProbeRowsPerKey * n;
  return keyProbeRefRows * std::pow(n / static_cast<double>(keyProbeRefKeys), keyProbeExponent);
}

// A number is set in ndv only for the trusted and may-read-high states; in the others the estimate
// must not be used as a divisor.
keyNDV readKeyNDV(const ndvSource* source, std::string_view table, std::string_view batchAttr) {
  keyNDV r;
  // The pointer is tested before the callable behind it, since either may be empty.
  if (source == nullptr || !*source || batchAttr.empty()) return r;
  auto [est, found] = (*source)(table, batchAttr);
  if (!found) {
    r.state = ndvUnknown;
    return r;
  }
  r.estimate = std::move(est);
  // Tested before the error kind, because zero distinct values cannot divide anything, however
  // good the reading.
  if (r.estimate.Distinct == 0) {
    r.state = ndvNoKeyable;
  } else if (r.estimate.Err == "low" || r.estimate.Err == "none") {
    r.state = ndvTrusted;
    r.ndv = static_cast<double>(r.estimate.Distinct);
  } else {
    r.state = ndvMayReadHigh;
    // The floor keeps a scaled-down small count from dropping below one value.
    r.ndv = std::max(1.0, static_cast<double>(r.estimate.Distinct) * ndvHighReadShare);
  }
  return r;
}

// Starts with a comma because it continues a sentence. Only the last two states print readRows,
// which must be filled in by then.
std::string keyBatchDecision::ndvPhrase() const {
  switch (ndvState) {
    case ndvNotAsked:
      return ", counting the narrowed scan as free because this session cannot ask how many distinct values the "
             "key has (the pre-NDV rule)";
    case ndvUnknown:
      return ", counting the narrowed scan as free because no index reports how many distinct values the key has "
             "-- which is not the same as its having one";
    case ndvNoKeyable:
      return ", counting the narrowed scan as free because the index has posted no keyable value for the key at all";
    case ndvTrusted:
      return fmt::format(", reading about {:.0f} of them because the key has {:.0f} distinct value(s) ({}, cannot "
                         "read high)",
                         readRows, ndv, estimate.Accuracy);
    case ndvMayReadHigh:
      return fmt::format(", reading about {:.0f} of them because the key has at least {:.0f} distinct value(s) ({} "
                         "reported {}, which may read high, taken at {:.0f}% of it)",
                         readRows, ndv, estimate.Accuracy, estimate.Distinct, ndvHighReadShare * 100);
    default: return "";
  }
}

// Covers the same states as ndvPhrase, so a new state needs a case in both; without one, the
// default prints an empty line.
std::string keyNDVLine(std::string_view alias, std::string_view attr, const keyNDV& r) {
  const NDVEstimate& e = r.estimate;
  switch (r.state) {
    case ndvNotAsked:
      return fmt::format("distinct {}.{} values: not asked -- this session has no statistics source, so the rule "
                         "weighs the key count against the row count alone",
                         alias, attr);
    case ndvUnknown:
      return fmt::format("distinct {}.{} values: unknown -- no index reports them, which is not the same as there "
                         "being one, so they are left out of the rule rather than guessed at",
                         alias, attr);
    case ndvNoKeyable:
      return fmt::format("distinct {}.{} values: none the index can key ({} record(s) carry it as something it "
                         "cannot), so no statistic here has seen the values this joins on",
                         alias, attr, e.Exceptions);
    case ndvTrusted:
      return fmt::format("distinct {}.{} values: {} ({}, error {}: {})", alias, attr, e.Distinct, e.Accuracy, e.Err,
                         e.Source);
    case ndvMayReadHigh:
      return fmt::format("distinct {}.{} values: {} ({}, error {}: {}), used as at least {:.0f} because a reading "
                         "that can be high has to be brought under the truth before it can stand in a denominator",
                         alias, attr, e.Distinct, e.Accuracy, e.Err, e.Source, r.ndv);
    default: return "";
  }
}

// Here k is the number of right rows per left row, and what is priced is each copy of the left
// side beyond the first. With 100 rows on the left and 300 on the right, k is 3, so the link must
// carry 2 * linkMbpsPerExtraCopy for the store to win.
joinPlacementDecision placeByLink(int64_t leftRows, std::string_view leftTable, int64_t rightRows,
                                  std::string_view rightTable, int64_t linkMbps) {
  joinPlacementDecision d;
  d.priced = true;
  d.leftRows = leftRows;
  d.rightRows = rightRows;
  // The casts keep the fraction: 150 against 100 gives 1.5, not 1. An empty left side gives 0,
  // which counts as no expansion and avoids dividing by zero.
  d.k = leftRows > 0 ? static_cast<double>(rightRows) / static_cast<double>(leftRows) : 0;
  // Zero or a negative value counts as not set.
  const int64_t link = linkMbps >= 1 ? linkMbps : defaultLinkMbps;
  const double need = (d.k - 1) * linkMbpsPerExtraCopy;
  if (need <= 0) {
    d.inStore = true;
    d.why = fmt::format("the join does not expand (k={:.2f}: {} row(s) in {} against {} in {}), so the store ships "
                        "no more than this would at any link capacity",
                        d.k, rightRows, rightTable, leftRows, leftTable);
    return d;
  }
  // A link that carries exactly the needed rate still goes to the store.
  d.inStore = need <= static_cast<double>(link);
  d.why = fmt::format("the join expands (k={:.2f}: {} row(s) in {} against {} in {}), so the store {} the left side "
                      "{:.2f} extra time(s), which needs {:.0f} Mbps to be worth its CPU advantage and the link "
                      "carries {}",
                      d.k, rightRows, rightTable, leftRows, leftTable, d.inStore ? "ships" : "would ship", d.k - 1,
                      need, link);
  return d;
}

// One side touched by the transaction is enough to keep the whole join out of the store.
bool readsInTx(const joinPlan& plan, const Executor& e) {
  for (const auto& side : plan.sides)
    if (e.txReads(side.ref.Table)) return true;
  return false;
}

// An empty result means the join can be sent. The two-table test must stay ahead of steps.front(),
// which relies on there being a step.
std::string unsendableJoinWhy(const Executor& e, const Statement& s, const joinPlan& plan) {
  if (!s.AsOf.empty()) return "AS OF reads both sides at one instant, which the join opcode cannot ask for";
  if (!plan.twoTable())
    return fmt::format("the join opcode carries two tables and this statement joins {}", plan.sides.size());
  if (readsInTx(plan, e))
    return "a read inside a transaction must see that transaction's own writes, and the store joins committed state";
  const joinStep& step = plan.steps.front();
  // Each term needs its counterpart in the source lists. Sending a plan whose lists differ in
  // length would leave the store without one of the conditions.
  bool expressed = step.condSrc.size() == step.cond.size() && plan.postSrc.size() == plan.post.size() &&
                   step.equiSrc.size() == step.equi.size();
  for (const auto& eq : step.equiSrc) expressed = expressed && !eq.accStripped.empty();
  if (!expressed) return "the plan could not be expressed for the store";
  return "";
}

bool peerSupports(const Executor& e, std::string_view feature) { return e.c && e.c->SupportsNewer(feature); }

// The order is the policy. An unsendable join stays here even when the session forces the store,
// and serverJoin wins over PlaceClient because it is tested first. Arms that set only the reason
// leave the join on the client.
joinPlacementDecision Executor::placeJoin(const Statement& s, const joinPlan& plan) {
  joinPlacementDecision d;
  if (std::string why = unsendableJoinWhy(*this, s, plan); !why.empty()) {
    d.why = std::move(why);
    return d;
  }
  if (placement == PlaceStore || serverJoin) {
    d.inStore = true;
    d.why = "the session forces the pairing into the store";
    return d;
  }
  if (placement == PlaceClient) {
    d.why = "the session forces the pairing to happen here";
    return d;
  }
  if (!peerSupports(*this, "join")) {
    d.why = "this server does not advertise a server-side join, so no join opcode is sent";
    return d;
  }
  // A window is settled without row counts. Taking the first step is valid because
  // unsendableJoinWhy has already turned away plans that do not have two tables.
  if (!plan.steps.front().band.empty()) {
    d.inStore = peerSupports(*this, "joinband");
    d.why = d.inStore ? "the join windows a range, which the store answers by searching a sorted side rather than by "
                        "pairing every row"
                      : "this server does not advertise the window a BETWEEN declares, so no join opcode is sent and "
                        "the rows are paired here";
    return d;
  }
  const std::string& leftTable = plan.sides[0].ref.Table;
  const std::string& rightTable = plan.sides[1].ref.Table;
  auto [leftRows, leftKnown] = cheapRowCount(leftTable);
  // The right side is counted only when the left count is known, since one unknown already decides
  // the outcome.
  auto [rightRows, rightKnown] = leftKnown ? cheapRowCount(rightTable) : std::make_pair(int64_t{0}, false);
  if (!leftKnown || !rightKnown) {
    d.why = "the sides' row counts could not be had cheaply, so how much the join expands is unknown, and an unknown "
            "expansion takes the arm that never ships more";
    return d;
  }
  return placeByLink(leftRows, leftTable, rightRows, rightTable, linkMbps);
}

// The result is flattened into a tuple that describeKeyNDV puts back together by position, so both
// must keep the order state, ndv, estimate.
std::tuple<int, double, NDVEstimate> Executor::rightKeyNDV(const joinStep& step, const joinSide& side) {
  keyNDV r = readKeyNDV(attrNDV ? &attrNDV : nullptr, side.ref.Table, step.batchAttr);
  return {r.state, r.ndv, std::move(r.estimate)};
}

std::string Executor::describeKeyNDV(const joinStep& step, const joinSide& side) {
  auto [state, ndv, est] = rightKeyNDV(step, side);
  return keyNDVLine(side.ref.Alias, step.batchAttr, keyNDV{state, ndv, std::move(est)});
}

}  // namespace repl
