// Client call of table matching (MatchTables): the requests of one table
// paired greedily with the resources of another on the server, one row per
// request. Safe from many threads at once on one Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

// One reply row, as it arrived: Resource and Rank are empty when no resource
// was left for the request (Rank also when the match has no rank).
struct MatchRow {
  std::string Request;
  std::string Resource;
  std::string Rank;
};

// Every row in reply order, and the error that cut them short: a refusal
// ends the call with the server's text (ErrBadRequest for a bad request), a
// broken connection with its error; when ctx ends first the stream is
// abandoned and the rows so far come with the context's error.
struct MatchRows {
  std::vector<MatchRow> Rows;
  base::Status Err;  // none when the stream ended normally
};
[[nodiscard]] MatchRows MatchTables(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                    std::string_view requestTable, std::string_view resourceTable,
                                    std::string_view keyAttr, std::string_view requestConstraint,
                                    std::string_view resourceFilter, int32_t limit,
                                    const std::vector<std::string>& usingAttrs);

}  // namespace rovel::dbrpc
