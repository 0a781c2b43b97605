// Client calls for a table's diagnostics and a join's plan: each sends one
// request and decodes the one JSON text of its reply. The calls
// without a table argument ask about the table "ads" (the detailed report of
// that table is DefaultDiagnostics, as the report's record is Diagnostics).
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/diag.h"

namespace rovel::dbrpc {

// The detailed report (index sizes, suggestions, sidecar breakdown).
[[nodiscard]] base::Result<Diagnostics> DiagnosticsTable(const std::shared_ptr<Client>& c,
                                                         const base::ContextPtr& ctx, std::string_view table);
[[nodiscard]] inline base::Result<Diagnostics> DefaultDiagnostics(const std::shared_ptr<Client>& c,
                                                            const base::ContextPtr& ctx) {
  return DiagnosticsTable(c, ctx, "ads");
}
// The basic report: in-memory counters only.
[[nodiscard]] base::Result<Diagnostics> DiagnosticsBasicTable(const std::shared_ptr<Client>& c,
                                                              const base::ContextPtr& ctx, std::string_view table);
[[nodiscard]] inline base::Result<Diagnostics> DiagnosticsBasic(const std::shared_ptr<Client>& c,
                                                                const base::ContextPtr& ctx) {
  return DiagnosticsBasicTable(c, ctx, "ads");
}

// A join request as the join operations encode it.
struct JoinRequest {
  // The request's payload: the layout byte of a band join, then the join plan.
  std::string Encoded;
  bool HasChainSteps = false;
  bool HasBand = false;  // anywhere in the request
};

inline const base::Error ErrNoServerJoin = base::Error::Sentinel("dbrpc: the server does not implement a server-side join");
inline const base::Error ErrNoJoinBand = base::Error::Sentinel(
    "dbrpc: this server does not support a join band; run the join in process, or write the window as an ON condition");

// How the server would plan the join. A server known to lack the join
// explanation (or a band join's feature) is not asked.
[[nodiscard]] base::Result<JoinExplain> ExplainJoin(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                    const JoinRequest& request);

}  // namespace rovel::dbrpc
