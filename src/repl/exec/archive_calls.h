// The archive-table calls the executor makes through the RPC client: the list of
// archive tables, and the read of an archive's matching records. A server
// without the read answers with an error that passes base::Is for
// "dbrpc: bad request" and says so in words a user can act on.
//
// Safe from many threads at once on one Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel::dbrpc {
class Client;
}

namespace repl {

// The names of the server's archive tables, in the server's order.
[[nodiscard]] base::Result<std::vector<std::string>> ArchiveTables(const std::shared_ptr<rovel::dbrpc::Client>& c,
                                                                   const base::ContextPtr& ctx);
// The bracketed texts of the archive's matching records, at most limit (0: all).
[[nodiscard]] base::Result<std::vector<std::string>> ArchiveQuery(const std::shared_ptr<rovel::dbrpc::Client>& c,
                                                                  const base::ContextPtr& ctx,
                                                                  std::string_view archive,
                                                                  std::string_view constraint, int64_t limit);

}  // namespace repl
