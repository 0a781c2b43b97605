/*
 * Sends diagnostics and join-explain requests over the client's connection and turns each reply
 * into a record. The two table calls differ only in the detail flag and share one helper; the join
 * call first picks an operation or refuses locally. Errors from the call, the status and the
 * decoder all come back as the result's error.
 */
#include "rovel/dbrpc/server/diag_client.h"

namespace rovel::dbrpc {

namespace {

// The reply's one text. A reply too short for it leaves the text empty, and
// the decoder then refuses the empty input.
base::Result<std::string> replyText(const base::Result<Reply>& rep) {
  if (!rep) return std::unexpected(rep.error());
  reader b = rep->body();
  if (rep->status != kStatusOK) return std::unexpected(statusErr(rep->status, b));
  return b.str();
}

base::Result<Diagnostics> diagnostics(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                      std::string_view table, bool detail) {
  VELMAR_ASSIGN_OR_RETURN(std::string text, replyText(c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, op::Diagnostics);
    putStr(f, table);
    putU32(f, detail ? 1 : 0);
    return f;
  })));
  VELMAR_ASSIGN_OR_RETURN(Diagnostics d, decodeDiagnostics(text));
  // Set from the request, so the record shows which report was asked for whatever the reply's own
  // key said.
  d.Detail = detail;
  return d;
}

}  // namespace

base::Result<Diagnostics> DiagnosticsTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                           std::string_view table) {
  return diagnostics(c, ctx, table, true);
}

base::Result<Diagnostics> DiagnosticsBasicTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                std::string_view table) {
  return diagnostics(c, ctx, table, false);
}

base::Result<JoinExplain> ExplainJoin(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                      const JoinRequest& request) {
  // A client never told the server's features asks; the server's bad
  // request then says it has no joins.
  const bool known = c->PeerAttrsGiven();
  if (known && c->Supports("joinexplain") != Support::Yes) return std::unexpected(ErrNoServerJoin);
  op o = request.HasChainSteps ? op::JoinChainExplain : op::JoinExplain;
  // A band overrides the chain choice: a request with both chain steps and a band goes out as
  // JoinBandExplain.
  if (request.HasBand) {
    if (known && c->Supports("joinband") != Support::Yes) return std::unexpected(ErrNoJoinBand);
    o = op::JoinBandExplain;
  }
  auto rep = c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, o);
    f += request.Encoded;
    return f;
  });
  if (!rep) return std::unexpected(rep.error());
  reader b = rep->body();
  // Must stay ahead of the general status check, which would return a plain status error instead
  // of ErrNoServerJoin.
  if (rep->status == kStatusBadRequest) return std::unexpected(ErrNoServerJoin);
  if (rep->status != kStatusOK) return std::unexpected(statusErr(rep->status, b));
  return decodeJoinExplain(b.str());
}

}  // namespace rovel::dbrpc
