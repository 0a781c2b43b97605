/*
 * Sends joins and join aggregates to the server and reads back the streamed results. Each call
 * first checks the peer's features and settles the op and layout byte, then writes the plan with
 * optional trailing bytes that only a capable server is sent. Text rows go through the client's
 * streamEachTrailer; wire rows and aggregates arrive in batches, so those calls take frames
 * themselves until the stream closes. A stats frame may come before the close, and a report is
 * complete only when that frame was read and the stream ended well.
 */
#include "rovel/dbrpc/client/join_client.h"

#include "base/format.h"

#include <climits>
#include <optional>
#include <span>

#include "rovel/dbrpc/agg_codec.h"
#include "rovel/dbrpc/wire_names.h"

namespace rovel::dbrpc {

// Adds a hint to a refusal when the client was never told what its peer supports. If attributes
// were given, or the feature's support is known, the error comes back as it was. The extended
// error keeps the original as a cause, so tests for it still match.
base::Error featureRefusal(const Client& c, std::string_view feature, const base::Error& err) {
  if (c.PeerAttrsGiven() || c.Supports(feature) != Support::Unknown) return err;
  return base::Error::WithCauses(err.message() + " (" + std::string(ErrNoPeerAttrs.message()) +
                                     "): build the client with WithPeerSessionAttrs so it can tell a server that lacks " +
                                     base::Quote(feature) + " from one it was never told about",
                                 {err, ErrNoPeerAttrs});
}

// Picks the op and layout for a plan. A chain without bands gets chainOp with the chain bit; a
// chain with bands gets bandOp with both bits; a single join without bands gets plainOp and 0. A
// banded plan needs the plain or chain feature as well as joinband, and the first one lacking
// decides the error.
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
  // The plan is copied into the builder, so the builder may outlive the request it was made from.
  return [o, layout, plan = req, wireByte, stats](uint64_t id) {
    // The qualified name is needed because the parameter req hides the function of that name.
    std::string f = dbrpc::req(id, o);
    // Only some ops have room for a leading layout byte. The plan is encoded by the layout in
    // either case.
    if (joinOpLeadsWithLayout(static_cast<uint8_t>(o))) putU8(f, layout);
    appendJoinPlan(f, layout, plan);
    if (wireByte) putU8(f, *wireByte);
    // Nothing is written when stats are not wanted, so a server that does not know them gets a
    // request without the extra byte.
    if (stats) putU8(f, 1);
    return f;
  };
}

void JoinStatsReport::take(reader& r) {
  auto got = readJoinStats(r);
  // An unreadable trailer leaves the report as it was. Reported stays false, and so the call does
  // not count as complete.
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
  // Without a report the handler stays an empty function, and the request does not ask for stats
  // either.
  if (report) onTrailer = [report](reader& r) { report->take(r); };
  auto st = c->streamEachTrailer(ctx, joinFrameOp(o.Op, o.Layout, req, std::nullopt, report && statsServed), fn,
                                 kStatusJoinStats, onTrailer);
  if (!st && base::Is(st.error(), ErrBadRequest))
    st = std::unexpected(base::Error::WithCauses(ErrNoServerJoin.message(), {ErrNoServerJoin, ErrBadRequest}));
  // Success alone is not enough: when fn stops the rows early the status is good, but if the stats
  // frame had not arrived the report is not complete.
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
    // The rows received before the failure go to partial. On success partial is left alone and the
    // rows are the result.
    if (partial) *partial = std::move(out);
    return std::unexpected(st.error());
  }
  return out;
}

base::Status JoinWireStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, bool withhold,
                           const std::function<bool(std::string_view)>& fn, JoinStatsReport* report,
                           const JoinRequest& req) {
  VELMAR_ASSIGN_OR_RETURN(JoinOp o, joinSend(*c, op::JoinWire, op::JoinChainWire, op::JoinBandWire, "joinwire",
                                             "joinchainwire", req, ErrNoJoinWire));
  const bool statsServed = c->SupportsNewer("joinstats");
  if (report) {
    *report = JoinStatsReport{};
    report->Unsupported = !statsServed;
  }
  const bool wantStats = report && statsServed;
  std::optional<WireNameDec> dec;
  // The one decoder is made before the request and serves the whole call, so rows from every frame
  // pass through it in order of arrival.
  if (wireNamesWanted(*c)) dec.emplace(std::span<const std::string>{});
  const FrameFn plan = joinFrameOp(o.Op, o.Layout, req, withhold ? 1 : 0, wantStats);
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, [&](uint64_t id) {
    std::string f = plan(id);
    if (dec) {
      // The names byte comes after the stats byte, so a 0 must hold that place when stats are not
      // asked for. With withhold set, the tail is 1, 0, 2 without stats and 1, 1, 2 with them; if
      // names are not wanted either, it is just 1.
      if (!wantStats) putU8(f, 0);
      putU8(f, 2);
    }
    return f;
  }));
  WireNameDec* d = dec ? &*dec : nullptr;
  std::string frame;
  // The returns inside the loop go through here, so Complete is settled however the stream ends.
  auto done = [&](base::Status st) {
    if (report) report->Complete = st.has_value() && report->Reported;
    return st;
  };
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    // Done means that the context ended while the stream was still open, so the entry is abandoned
    // and the context's error returned. Closed means that no more frames will come, and streamEnd
    // tells whether that was a proper end.
    if (got == pending::Got::Done) {
      c->abandon(call.entry);
      return done(std::unexpected(*ctx->Err()));
    }
    if (got == pending::Got::Closed) return done(c->streamEnd(call.entry));
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call.entry);
      return done(std::unexpected(ErrShortFrame));
    }
    // A refusal or an error frame is the stream's last, so these two returns have nothing to
    // abandon, unlike the ones for frames that cannot be understood.
    if (head->status == kStatusBadRequest) return done(std::unexpected(ErrNoJoinWire));
    if (head->status == kStatusError) return done(std::unexpected(statusErr(head->status, head->body)));
    if (head->status == kStatusJoinStats) {
      if (report) report->take(head->body);
      // The stats frame does not end the stream: the loop goes on until the close, whose status
      // still decides the result.
      continue;
    }
    if (head->status != kStatusItem) {
      c->abandon(call.entry);
      return done(std::unexpected(statusErr(head->status, head->body)));
    }
    reader body = head->body;
    const uint32_t count = body.u32();
    // A count over INT32_MAX is treated as a malformed frame. A count of 0 is accepted and simply
    // gives no rows.
    if (body.failed() || count > static_cast<uint32_t>(INT32_MAX)) {
      c->abandon(call.entry);
      return done(std::unexpected(ErrShortFrame));
    }
    auto rows = frameRows(d, body, count);
    if (!rows) {
      c->abandon(call.entry);
      return done(std::unexpected(rows.error()));
    }
    for (uint32_t i = 0; i < count; ++i) {
      // The row is a view and not a copy, so an fn that keeps rows must copy them before it
      // returns.
      std::string_view row = rows->strView();
      if (rows->failed()) {
        c->abandon(call.entry);
        return done(std::unexpected(ErrShortFrame));
      }
      if (d) {
        auto in = d->row(row);
        if (!in) {
          c->abandon(call.entry);
          return done(std::unexpected(in.error()));
        }
        row = *in;
      }
      if (!fn(row)) {
        c->abandon(call.entry);
        // Stopping early is a success for the caller, but the rest of the stream must still be
        // given up.
        return done({});
      }
    }
  }
}

// Checks the spec before anything is sent, so a mistake in it gets a precise local error instead
// of a server's refusal.
base::Status refuseJoinAggSpec(const db::JoinAggSpec& spec) {
  for (const auto& g : spec.GroupCols) {
    if (!g.Expr.empty())
      return std::unexpected(base::Error::New("dbrpc: a join aggregate groups by the expression in Attr, not GroupCol.Expr"));
  }
  for (const auto& a : spec.Aggs) {
    // Funcs 9 to 13 are refused even when Expr is empty.
    if (!a.Expr.empty() || (a.Func >= 9 && a.Func <= 13))
      return std::unexpected(base::Error::New("dbrpc: a join aggregate takes the expression in Arg, not AggSpec.Expr"));
    if (a.Func == collections::AggUser && a.UserFunc.empty())
      return std::unexpected(base::Error::New("dbrpc: a user-defined aggregate over " + base::Quote(a.Arg) +
                                              " names no aggregate"));
  }
  return {};
}

// The report is reset before the feature checks, so even a refused call leaves no stats from an
// earlier one in it. The groups are gathered over all frames and returned only after a proper end;
// a failure drops them.
base::Result<std::vector<collections::AggRow>> JoinAggregateStats(const std::shared_ptr<Client>& c,
                                                                  const base::ContextPtr& ctx, JoinStatsReport* report,
                                                                  const JoinAggRequest& req) {
  const bool statsServed = c->SupportsNewer("joinstats");
  if (report) {
    *report = JoinStatsReport{};
    report->Unsupported = !statsServed;
  }
  if (!c->SupportsNewer("joinagg")) return std::unexpected(featureRefusal(*c, "joinagg", ErrNoJoinAgg));
  const JoinRequest plan{req.Spec.Join, req.Limits};
  // One op serves all shapes here, so the layout byte is always sent. A plan with bands and
  // further steps sets both bits and needs joinagg, joinband and joinchain, checked in that order.
  uint8_t layout = joinHasBands(req.Spec.Join) ? kJoinLayoutBands : 0;
  if (layout != 0 && !c->SupportsNewer("joinband")) return std::unexpected(featureRefusal(*c, "joinband", ErrNoJoinBand));
  if (!req.Spec.Join.Steps.empty()) {
    layout |= kJoinLayoutChain;
    if (!c->SupportsNewer("joinchain")) return std::unexpected(featureRefusal(*c, "joinchain", ErrNoJoinAgg));
  }
  VELMAR_TRY(refuseJoinAggSpec(req.Spec));
  const bool wantStats = report && statsServed;
  VELMAR_ASSIGN_OR_RETURN(auto call, c->callStream(ctx, [&](uint64_t id) {
    std::string f = dbrpc::req(id, op::JoinAggregate);
    putU8(f, layout);
    appendJoinPlan(f, layout, plan);
    putI32(f, static_cast<int32_t>(req.Spec.MaxGroups));
    putI32(f, static_cast<int32_t>(req.Spec.MaxListValues));
    putI32(f, static_cast<int32_t>(req.Spec.GroupCols.size()));
    for (const auto& g : req.Spec.GroupCols) {
      putStr(f, g.Attr);
      // The cast keeps the bits of the width unchanged for the unsigned field.
      putU64(f, static_cast<uint64_t>(g.BucketWidth));
    }
    putAggSpecs(f, req.Spec.Aggs, 2);
    if (wantStats) putU8(f, 1);
    return f;
  }));
  std::vector<collections::AggRow> out;
  std::string frame;
  auto fail = [&](base::Error e) -> base::Result<std::vector<collections::AggRow>> {
    if (report) report->Complete = false;
    return std::unexpected(std::move(e));
  };
  for (;;) {
    const auto got = call.entry->take(ctx, frame);
    if (got == pending::Got::Done) {
      c->abandon(call.entry);
      return fail(*ctx->Err());
    }
    if (got == pending::Got::Closed) {
      auto st = c->streamEnd(call.entry);
      if (!st) return fail(st.error());
      // A good end without a readable stats frame still returns the groups, but leaves the report
      // incomplete.
      if (report) report->Complete = report->Reported;
      return out;
    }
    auto head = respHeader(frame);
    if (!head) {
      c->abandon(call.entry);
      return fail(ErrShortFrame);
    }
    if (head->status == kStatusBadRequest) return fail(ErrNoJoinAgg);
    if (head->status == kStatusError) return fail(statusErr(head->status, head->body));
    if (head->status == kStatusJoinStats) {
      if (report) report->take(head->body);
      continue;
    }
    if (head->status != kStatusItem) {
      c->abandon(call.entry);
      return fail(statusErr(head->status, head->body));
    }
    reader body = head->body;
    const int32_t n = body.i32();
    // The count is signed on this path, so a negative one is refused as malformed before the loop.
    if (body.failed() || n < 0) {
      c->abandon(call.entry);
      return fail(ErrShortFrame);
    }
    for (int32_t i = 0; i < n; ++i) {
      // The numbers of group columns and aggregates come from the request, so the reader knows how
      // much to expect in each row. One bad row fails the whole call.
      auto row = readJoinAggRow(body, req.Spec.GroupCols.size(), req.Spec.Aggs.size());
      if (!row) {
        c->abandon(call.entry);
        return fail(ErrShortFrame);
      }
      out.push_back(std::move(*row));
    }
  }
}

}  // namespace rovel::dbrpc
