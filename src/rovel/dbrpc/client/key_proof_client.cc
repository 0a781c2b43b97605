#include "rovel/dbrpc/client/key_proof_client.h"

#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

base::Result<std::optional<keyProofReply>> KeyProofOf(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table,
                                                       std::string_view keyAttr) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [table = std::string(table), keyAttr = std::string(keyAttr)](uint64_t id) {
    std::string f = req(id, op::KeyProof);
    putStr(f, table);
    putStr(f, keyAttr);
    return f;
  }));
  reader b = rep.body();
  if (rep.status == kStatusBadRequest) return std::optional<keyProofReply>();
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, b));
  VELMAR_ASSIGN_OR_RETURN(auto got, ReadKeyProof(b.rest()));
  return std::optional(std::move(got));
}

}  // namespace rovel::dbrpc
