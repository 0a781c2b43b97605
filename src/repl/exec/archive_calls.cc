/*
 * Passes the executor's two archive-table calls on to the RPC client, and rewords one failure of
 * the read: a bad request becomes a message about the missing operation.
 */
#include "repl/exec/archive_calls.h"

#include "rovel/dbrpc/client/agg_client.h"
#include "rovel/dbrpc/client/client.h"

namespace repl {

namespace dbrpc = rovel::dbrpc;

base::Result<std::vector<std::string>> ArchiveTables(const std::shared_ptr<dbrpc::Client>& c,
                                                     const base::ContextPtr& ctx) {
  return dbrpc::ArchiveTables(c, ctx);
}

base::Result<std::vector<std::string>> ArchiveQuery(const std::shared_ptr<dbrpc::Client>& c,
                                                    const base::ContextPtr& ctx, std::string_view archive,
                                                    std::string_view constraint, int64_t limit) {
  // A context that has already ended returns its own error here, and no request is made. Errors
  // other than a bad request are returned below as they came.
  if (auto err = ctx->Err()) return std::unexpected(*err);
  auto got = dbrpc::ArchiveQuery(c, ctx, archive, constraint, limit);
  // What a server without the operation answers, in words a user can act on.
  if (!got && base::Is(got.error(), dbrpc::ErrBadRequest))
    return std::unexpected(base::Error::WithCauses(
        "dbrpc: bad request: reading the records of an archive table is not supported yet", {dbrpc::ErrBadRequest}));
  return got;
}

}  // namespace repl
