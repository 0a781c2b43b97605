// The server's join calls as the executor makes them: a store-side join whose rows
// come back as record texts or as binary records, and a join aggregate. The
// executor holds them behind one interface so that a test can put a scripted
// double in their place.
//
// NewClientJoinCalls sends them through the protocol client. Before sending it
// refuses what the server's advertised features say it cannot answer (a join,
// a chain, a band, the wire rows, a join aggregate), and it words a server's
// bad-request answer to a text join the same way. Each such refusal is one of
// the errors below, which the executor takes as "the store did not answer" and
// pairs the rows itself.
//
// A JoinCalls is used by one statement at a time of its executor; the client's
// calls keep no state of their own and are safe from many threads.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repl/exec/agg/aggfuncs.h"
#include "repl/exec/join/join_spec.h"
#include "rovel/dbrpc/client/join_client.h"

namespace rovel::dbrpc {
class Client;
}

namespace repl {

// Refusals of the join calls.
// The client's own refusals, so that a refusal made here and one the client
// makes compare alike.
inline const base::Error& ErrJoinUnsupported = rovel::dbrpc::ErrNoServerJoin;
inline const base::Error& ErrJoinBandUnsupported = rovel::dbrpc::ErrNoJoinBand;
inline const base::Error& ErrJoinWireUnavailable = rovel::dbrpc::ErrNoJoinWire;
inline const base::Error& ErrJoinAggUnsupported = rovel::dbrpc::ErrNoJoinAgg;

// One joined row as a record text; answering false stops the stream without error.
using JoinTextRowFn = std::function<bool(std::string_view text)>;
// One joined row as the bytes of one self-contained binary record.
using JoinWireRowFn = std::function<bool(std::string_view bytes)>;

class JoinCalls {
 public:
  virtual ~JoinCalls() = default;

  // A store-side join whose rows arrive as record texts, one onRow call per row.
  // stats, when given, is cleared first and filled from the reply's trailer.
  [[nodiscard]] virtual base::Status JoinStats(const base::ContextPtr& ctx, const JoinTextRowFn& onRow,
                                               JoinStatsReport* stats, const JoinSpec& spec,
                                               const JoinLimits& limits) = 0;
  // The same join with each row as one binary record; redacted asks the store to
  // leave private attributes out.
  [[nodiscard]] virtual base::Status JoinWireStats(const base::ContextPtr& ctx, bool redacted,
                                                   const JoinWireRowFn& onRow, JoinStatsReport* stats,
                                                   const JoinSpec& spec, const JoinLimits& limits) = 0;
  // A join aggregate computed in the store: one row per group.
  [[nodiscard]] virtual base::Result<std::vector<AggRow>> JoinAggregateStats(const base::ContextPtr& ctx,
                                                                             JoinStatsReport* stats,
                                                                             const JoinAggSpec& spec,
                                                                             const JoinLimits& limits) = 0;
};

// The calls over the protocol client (see the top of this file).
std::shared_ptr<JoinCalls> NewClientJoinCalls(std::shared_ptr<rovel::dbrpc::Client> c);

// Whether the request is the chain form; whether it carries a window (in the
// two-table form or in any step).
bool joinIsChain(const JoinSpec& spec);
bool joinHasBand(const JoinSpec& spec);

// ---- Refusals before sending, from the server's advertised features ----
// A refusal for a feature the server's advertised list lacks is the error wrapped
// as "%w: the server advertised its features and this was not among them"; a
// server that advertised no list is sent everything.

// JoinStats: "join" (and "joinchain" for a chain), then "joinband" for a window.
[[nodiscard]] base::Status checkJoinText(const rovel::dbrpc::Client& c, const JoinSpec& spec);
// JoinWireStats: "joinwire" ("joinchainwire" for a chain), then "joinband".
[[nodiscard]] base::Status checkJoinWire(const rovel::dbrpc::Client& c, const JoinSpec& spec);
// JoinAggregateStats: "joinagg" (and "joinchain" for a chain), then "joinband".
[[nodiscard]] base::Status checkJoinAgg(const rovel::dbrpc::Client& c, const JoinAggSpec& spec);

// What each call answers when the server rejected the request as a bad request;
// each passes base::Is for rovel::dbrpc::ErrBadRequest too.
base::Error joinTextBadRequest();
base::Error joinWireBadRequest();
base::Error joinAggBadRequest();

// Clears a statistics target and marks it unsupported when the peer does not
// offer "joinstats"; a null target is left alone.
void resetJoinStats(const rovel::dbrpc::Client& c, JoinStatsReport* stats);

}  // namespace repl
