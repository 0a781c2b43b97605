#include "rovel/dbrpc/client/join_client.h"

#include "base/format.h"

namespace rovel::dbrpc {

base::Error featureRefusal(const Client& c, std::string_view feature, const base::Error& err) {
  if (c.PeerAttrsGiven() || c.Supports(feature) != Support::Unknown) return err;
  return base::Error::WithCauses(err.message() + " (" + std::string(ErrNoPeerAttrs.message()) +
                                     "): build the client with WithPeerSessionAttrs so it can tell a server that lacks " +
                                     base::Quote(feature) + " from one it was never told about",
                                 {err, ErrNoPeerAttrs});
}

base::Result<JoinOp> joinSend(const Client& c, op plainOp, op chainOp, op bandOp, std::string_view plainFeature,
                              std::string_view chainFeature, const JoinRequest& req, const base::Error& notServed) {
  const bool chain = !req.Spec.Steps.empty();
  const std::string_view feature = chain ? chainFeature : plainFeature;
  if (!c.SupportsNewer(feature)) return std::unexpected(featureRefusal(c, feature, notServed));
  const uint8_t chainBit = chain ? kJoinLayoutChain : 0;
  if (!joinHasBands(req.Spec)) return JoinOp{chain ? chainOp : plainOp, chainBit};
  if (!c.SupportsNewer("joinband")) return std::unexpected(featureRefusal(c, "joinband", ErrNoJoinBand));
  return JoinOp{bandOp, static_cast<uint8_t>(chainBit | kJoinLayoutBands)};
}

FrameFn joinFrameOp(op o, uint8_t layout, const JoinRequest& req, std::optional<uint8_t> wireByte, bool stats) {
  return [o, layout, plan = req, wireByte, stats](uint64_t id) {
    std::string f = dbrpc::req(id, o);
    if (joinOpLeadsWithLayout(static_cast<uint8_t>(o))) putU8(f, layout);
    appendJoinPlan(f, layout, plan);
    if (wireByte) putU8(f, *wireByte);
    if (stats) putU8(f, 1);
    return f;
  };
}

void JoinStatsReport::take(reader& r) {
  auto got = readJoinStats(r);
  if (!got) return;
  Stats = std::move(got->Stats);
  Err = std::move(got->Err);
  Reported = true;
  Unsupported = false;
}

base::Status JoinStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                       const std::function<bool(std::string_view)>& fn, JoinStatsReport* report,
                       const JoinRequest& req) {
  VELMAR_ASSIGN_OR_RETURN(JoinOp o, joinSend(*c, op::Join, op::JoinChain, op::JoinBand, "join", "joinchain", req,
                                             ErrNoServerJoin));
  const bool statsServed = c->SupportsNewer("joinstats");
  if (report) {
    *report = JoinStatsReport{};
    report->Unsupported = !statsServed;
  }
  std::function<void(reader&)> onTrailer;
  if (report) onTrailer = [report](reader& r) { report->take(r); };
  auto st = c->streamEachTrailer(ctx, joinFrameOp(o.Op, o.Layout, req, std::nullopt, report && statsServed), fn,
                                 kStatusJoinStats, onTrailer);
  if (!st && base::Is(st.error(), ErrBadRequest))
    st = std::unexpected(base::Error::WithCauses(ErrNoServerJoin.message(), {ErrNoServerJoin, ErrBadRequest}));
  if (report) report->Complete = st.has_value() && report->Reported;
  return st;
}

base::Status Join(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                  const std::function<bool(std::string_view)>& fn, const JoinRequest& req) {
  return JoinStats(c, ctx, fn, nullptr, req);
}

base::Result<std::vector<std::string>> JoinRows(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                const JoinRequest& req, std::vector<std::string>* partial) {
  std::vector<std::string> out;
  auto st = JoinStats(
      c, ctx,
      [&](std::string_view t) {
        out.emplace_back(t);
        return true;
      },
      nullptr, req);
  if (!st) {
    if (partial) *partial = std::move(out);
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace rovel::dbrpc
