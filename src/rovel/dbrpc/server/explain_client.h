// Client calls that ask how a constraint or a match would be answered,
// without running it. Each reply is one JSON text, decoded with keys matched
// regardless of case and unknown keys ignored; a cut or malformed reply is
// the decoder's error. The calls without a table argument explain against
// the table "ads".
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/diag.h"

namespace rovel::dbrpc {

[[nodiscard]] base::Result<collections::MatchExplain> decodeMatchExplain(std::string_view json);

// The reply is read by decodeQueryExplain (diag.h).
[[nodiscard]] base::Result<QueryExplain> ExplainTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                      std::string_view table, std::string_view constraint);
[[nodiscard]] inline base::Result<QueryExplain> Explain(const std::shared_ptr<Client>& c,
                                                        const base::ContextPtr& ctx, std::string_view constraint) {
  return ExplainTable(c, ctx, "ads", constraint);
}
// The plan of matching the first record the request constraint selects in
// the request table against the resource table's records that the resource
// constraint keeps.
[[nodiscard]] base::Result<collections::MatchExplain> MatchExplain(const std::shared_ptr<Client>& c,
                                                                   const base::ContextPtr& ctx,
                                                                   std::string_view requestTable,
                                                                   std::string_view requestConstraint,
                                                                   std::string_view resourceTable,
                                                                   std::string_view resourceConstraint);

}  // namespace rovel::dbrpc
