/*
 * Sends joins to the store through the protocol client, after turning away requests the server is
 * known not to support. Each call runs in the same order: check that the call is live, reset the
 * caller's statistics, check the advertised features, send, then copy the reply's report back. The
 * executor creates the sender on first use and keeps it for later statements.
 */
#include "repl/exec/join/join_calls.h"

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/exec.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/join_client.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

namespace {

class clientJoinCalls final : public JoinCalls {
 public:
  explicit clientJoinCalls(std::shared_ptr<dbrpc::Client> c) : c_(std::move(c)) {}

  base::Status JoinStats(const base::ContextPtr& ctx, const JoinTextRowFn& onRow, JoinStatsReport* stats,
                         const JoinSpec& spec, const JoinLimits& limits) override {
    // This comes before the first dereference of c_; when it fails, stats keeps its old contents.
    VELMAR_TRY(live(ctx));
    // Resetting ahead of the feature check means a refused call leaves a cleared report, not the
    // previous call's numbers.
    resetJoinStats(*c_, stats);
    VELMAR_TRY(checkJoinText(*c_, spec));
    dbrpc::JoinStatsReport rep;
    auto st = dbrpc::JoinStats(c_, ctx, onRow, stats ? &rep : nullptr, dbrpc::JoinRequest{spec, limits});
    // The copy happens before st is looked at, so a failed call also hands back what the report
    // holds.
    if (stats) copyReport(std::move(rep), *stats);
    // Only a bad request is reworded as a join refusal; other errors reach the caller unchanged.
    if (!st && base::Is(st.error(), dbrpc::ErrBadRequest)) return std::unexpected(joinTextBadRequest());
    return st;
  }

  base::Status JoinWireStats(const base::ContextPtr& ctx, bool redacted, const JoinWireRowFn& onRow,
                             JoinStatsReport* stats, const JoinSpec& spec, const JoinLimits& limits) override {
    VELMAR_TRY(live(ctx));
    resetJoinStats(*c_, stats);
    VELMAR_TRY(checkJoinWire(*c_, spec));
    dbrpc::JoinStatsReport rep;
    auto st = dbrpc::JoinWireStats(c_, ctx, redacted, onRow, stats ? &rep : nullptr, dbrpc::JoinRequest{spec, limits});
    if (stats) copyReport(std::move(rep), *stats);
    return st;
  }

  base::Result<std::vector<AggRow>> JoinAggregateStats(const base::ContextPtr& ctx, JoinStatsReport* stats,
                                                       const JoinAggSpec& spec, const JoinLimits& limits) override {
    VELMAR_TRY(live(ctx));
    resetJoinStats(*c_, stats);
    VELMAR_TRY(checkJoinAgg(*c_, spec));
    // JoinAggSpec is the executor's own struct, unlike JoinSpec, so it is carried over member by
    // member; a member added there must be added here too.
    dbrpc::JoinAggRequest req;
    req.Spec.Join = spec.Join;
    req.Spec.GroupCols = spec.GroupCols;
    req.Spec.Aggs = spec.Aggs;
    req.Spec.MaxGroups = spec.MaxGroups;
    req.Spec.MaxListValues = spec.MaxListValues;
    req.Limits = limits;
    // What the operation cannot carry is grouped here instead.
    if (auto refused = dbrpc::refuseJoinAggSpec(req.Spec); !refused) {
      // Keeps the client's message but makes ErrJoinAggUnsupported the cause, which callers can
      // test for.
      return std::unexpected(base::Error::WithCauses(refused.error().message(), {ErrJoinAggUnsupported}));
    }
    dbrpc::JoinStatsReport rep;
    auto rows = dbrpc::JoinAggregateStats(c_, ctx, stats ? &rep : nullptr, req);
    if (stats) copyReport(std::move(rep), *stats);
    return rows;
  }

 private:
  // Takes the report by value so that Stats and Err can be moved out of it.
  static void copyReport(dbrpc::JoinStatsReport rep, JoinStatsReport& stats) {
    stats.Stats = std::move(rep.Stats);
    stats.Reported = rep.Reported;
    stats.Complete = rep.Complete;
    stats.Unsupported = rep.Unsupported;
    stats.Err = std::move(rep.Err);
  }

  base::Status live(const base::ContextPtr& ctx) const { return liveCall(c_.get(), ctx); }

  std::shared_ptr<dbrpc::Client> c_;
};

base::Status checkBand(const dbrpc::Client& c, const JoinSpec& spec) {
  // Without a window, "joinband" is never consulted.
  if (!joinHasBand(spec)) return {};
  return refuseUnadvertised(c, "joinband", ErrJoinBandUnsupported);
}

}  // namespace

std::shared_ptr<JoinCalls> NewClientJoinCalls(std::shared_ptr<dbrpc::Client> c) {
  return std::make_shared<clientJoinCalls>(std::move(c));
}

bool joinIsChain(const JoinSpec& spec) { return !spec.Steps.empty(); }

bool joinHasBand(const JoinSpec& spec) {
  if (!spec.Band.empty()) return true;
  for (const auto& st : spec.Steps)
    if (!st.Band.empty()) return true;
  return false;
}

base::Status checkJoinText(const dbrpc::Client& c, const JoinSpec& spec) {
  VELMAR_TRY(refuseUnadvertised(c, "join", ErrJoinUnsupported));
  // A chain needs both features: with a window in its second step the checks run "join",
  // "joinchain", "joinband", and the first failure is returned.
  if (joinIsChain(spec)) VELMAR_TRY(refuseUnadvertised(c, "joinchain", ErrJoinUnsupported));
  return checkBand(c, spec);
}

base::Status checkJoinWire(const dbrpc::Client& c, const JoinSpec& spec) {
  // Here one name replaces the other, so a chain is not tested for "joinwire".
  VELMAR_TRY(refuseUnadvertised(c, joinIsChain(spec) ? "joinchainwire" : "joinwire", ErrJoinWireUnavailable));
  return checkBand(c, spec);
}

base::Status checkJoinAgg(const dbrpc::Client& c, const JoinAggSpec& spec) {
  VELMAR_TRY(refuseUnadvertised(c, "joinagg", ErrJoinAggUnsupported));
  if (joinIsChain(spec.Join)) VELMAR_TRY(refuseUnadvertised(c, "joinchain", ErrJoinAggUnsupported));
  return checkBand(c, spec.Join);
}

base::Error joinTextBadRequest() { return badRequest(ErrJoinUnsupported); }
base::Error joinWireBadRequest() { return badRequest(ErrJoinWireUnavailable); }
base::Error joinAggBadRequest() { return badRequest(ErrJoinAggUnsupported); }

void resetJoinStats(const dbrpc::Client& c, JoinStatsReport* stats) {
  if (!stats) return;
  *stats = JoinStatsReport{};
  // Only a definite No sets the mark; any other answer leaves it false.
  stats->Unsupported = c.Supports("joinstats") == dbrpc::Support::No;
}

JoinCalls& Executor::joins() {
  // An object already in joinOps is kept, so a replacement must be set before the first call.
  if (!joinOps) joinOps = NewClientJoinCalls(c);
  return *joinOps;
}

}  // namespace repl
