#include "repl/exec/archive_calls.h"

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

base::Result<std::vector<std::string>> ArchiveTables(const std::shared_ptr<dbrpc::Client>& c,
                                                     const base::ContextPtr& ctx) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [](uint64_t id) { return dbrpc::req(id, dbrpc::op::ArchiveList); }));
  if (rep.status != dbrpc::kStatusOK) return std::unexpected(dbrpc::statusErr(rep.status, rep.body()));
  return dbrpc::decodeNameList(rep.body());
}

base::Result<std::vector<std::string>> ArchiveQuery(const std::shared_ptr<dbrpc::Client>& c,
                                                    const base::ContextPtr& ctx, std::string_view, std::string_view,
                                                    int64_t) {
  (void)c;
  if (auto err = ctx->Err()) return std::unexpected(*err);
  // What a server without the operation answers, in words a user can act on.
  return std::unexpected(base::Error::WithCauses(
      "dbrpc: bad request: reading the records of an archive table is not supported yet", {dbrpc::ErrBadRequest}));
}

}  // namespace repl
