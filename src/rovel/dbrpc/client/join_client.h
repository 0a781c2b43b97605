// The client's side of the join request format: which operation and layout
// byte a join's shape needs, the refusals made before sending when the server
// lacks a feature, and the frame builder of every join request.
//
// Pure functions of the client's feature knowledge; safe from many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/join_codec.h"
#include "rovel/dbrpc/join_stats.h"
#include "rovel/db/join/join_agg.h"

namespace rovel::dbrpc {

inline const base::Error ErrNoServerJoin =
    base::Error::Sentinel("dbrpc: the server does not implement a server-side join");
inline const base::Error ErrNoJoinWire =
    base::Error::Sentinel("dbrpc: wire-form joined rows unavailable for this request");
inline const base::Error ErrNoJoinBand = base::Error::Sentinel(
    "dbrpc: this server does not support a join band; run the join in process, or write the window as an ON "
    "condition");
inline const base::Error ErrNoPeerAttrs = base::Error::Sentinel(
    "dbrpc: this client was not given the peer's session attributes, so it cannot tell what the server supports");

// err itself when the client was given the peer's attributes or the peer
// advertised a list; otherwise err explained by ErrNoPeerAttrs.
base::Error featureRefusal(const Client& c, std::string_view feature, const base::Error& err);

struct JoinOp {
  op Op = op::Join;
  uint8_t Layout = 0;
};
// The operation and layout byte of the request's shape, or the refusal.
[[nodiscard]] base::Result<JoinOp> joinSend(const Client& c, op plainOp, op chainOp, op bandOp,
                                            std::string_view plainFeature, std::string_view chainFeature,
                                            const JoinRequest& req, const base::Error& notServed);

// A join request frame: the layout byte for the band operations, the plan,
// the wire-form byte when given, and the byte 1 when statistics are wanted.
FrameFn joinFrameOp(op o, uint8_t layout, const JoinRequest& req, std::optional<uint8_t> wireByte, bool stats);

// What a client learns of a server-side join run.
struct JoinStatsReport {
  db::JoinStats Stats;
  bool Reported = false;     // a trailer arrived
  bool Complete = false;     // the call succeeded and a trailer arrived
  bool Unsupported = false;  // the server does not advertise "joinstats"
  std::string Err;           // the run's error text the trailer carried
  // Stores a trailer; a trailer that does not read leaves the report as it was.
  void take(reader& r);
};

inline const base::Error ErrNoJoinAgg =
    base::Error::Sentinel("dbrpc: the server does not implement a server-side join aggregate");

// Joined records as text to fn (false stops, with no error). With a report,
// the statistics trailer is asked for when the server advertises it. A
// server without the operation gives ErrNoServerJoin.
[[nodiscard]] base::Status JoinStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                     const std::function<bool(std::string_view)>& fn, JoinStatsReport* report,
                                     const JoinRequest& req);
[[nodiscard]] base::Status Join(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                const std::function<bool(std::string_view)>& fn, const JoinRequest& req);
// Every text; on an error the texts before it are left in *partial when given.
[[nodiscard]] base::Result<std::vector<std::string>> JoinRows(const std::shared_ptr<Client>& c,
                                                              const base::ContextPtr& ctx, const JoinRequest& req,
                                                              std::vector<std::string>* partial = nullptr);

// Joined rows as encoded records with their names inline, each valid during
// its call only; withhold asks for rows without private attributes even when
// the connection could see them. The per-stream name table is used when the
// server serves it. A server that cannot serve the request gives ErrNoJoinWire.
[[nodiscard]] base::Status JoinWireStats(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, bool withhold,
                                         const std::function<bool(std::string_view)>& fn, JoinStatsReport* report,
                                         const JoinRequest& req);

// A joined aggregate request: the engine's spec and the join's limits.
struct JoinAggRequest {
  db::JoinAggSpec Spec;
  db::JoinLimits Limits;
};
// The specs operation 80 cannot carry, refused before sending.
[[nodiscard]] base::Status refuseJoinAggSpec(const db::JoinAggSpec& spec);
// The groups of a joined aggregate, computed by the server.
[[nodiscard]] base::Result<std::vector<collections::AggRow>> JoinAggregateStats(const std::shared_ptr<Client>& c,
                                                                                const base::ContextPtr& ctx,
                                                                                JoinStatsReport* report,
                                                                                const JoinAggRequest& req);

}  // namespace rovel::dbrpc
