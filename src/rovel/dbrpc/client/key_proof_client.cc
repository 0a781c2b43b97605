/*
 * Builds the KeyProof request and turns its reply into a proof, an error or an empty optional.
 * KeyProofOf does both in one waiting call, while SendKeyProof and KeyProofReplyOf split them
 * around the StreamCall that links request to reply. Both routes share one frame builder and one
 * reply decoder, so they give the same results.
 */
#include "rovel/dbrpc/client/key_proof_client.h"

#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

namespace {

// Both strings are copied into the returned function, so it does not depend on the caller's views
// when the id is supplied and the frame is built.
FrameFn keyProofFrame(std::string_view table, std::string_view keyAttr) {
  return [table = std::string(table), keyAttr = std::string(keyAttr)](uint64_t id) {
    std::string f = req(id, op::KeyProof);
    putStr(f, table);
    putStr(f, keyAttr);
    return f;
  };
}

// Callers must test twice: an empty optional is a success value meaning bad request, while other
// refusals and an unreadable proof come back as errors.
base::Result<std::optional<keyProofReply>> keyProofAnswer(int32_t status, reader b) {
  if (status == kStatusBadRequest) return std::optional<keyProofReply>();
  if (status != kStatusOK) return std::unexpected(statusErr(status, b));
  VELMAR_ASSIGN_OR_RETURN(auto got, ReadKeyProof(b.rest()));
  return std::optional(std::move(got));
}

}  // namespace

base::Result<std::optional<keyProofReply>> KeyProofOf(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table,
                                                       std::string_view keyAttr) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, keyProofFrame(table, keyAttr)));
  return keyProofAnswer(rep.status, rep.body());
}

base::Result<StreamCall> SendKeyProof(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                      std::string_view table, std::string_view keyAttr) {
  // Its caller's next call waits at once.
  return c->sendSingle(ctx, keyProofFrame(table, keyAttr), true);
}

base::Result<std::optional<keyProofReply>> KeyProofReplyOf(const std::shared_ptr<Client>& c,
                                                           const base::ContextPtr& ctx, const StreamCall& call) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->singleReply(ctx, call));
  return keyProofAnswer(rep.status, rep.body());
}

}  // namespace rovel::dbrpc
