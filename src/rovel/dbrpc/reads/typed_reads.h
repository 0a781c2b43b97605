// The server side of typed value queries: the request of the operation and
// how it is read. ReadOps serves the stream itself (typed_reads.cc), from the
// table's column scan when the query has no limit and the table can answer
// one, and from a projected row scan otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

struct ValuesRequest {
  std::string Table;
  int32_t Limit = 0;     // 0 or less: no limit
  uint32_t Options = 0;  // bit 0: dictionary strings allowed
  bool Redact = false;
  std::string Constraint;
  std::vector<std::string> Attrs;
};

// Reads the payload. False for a bad request: a short payload, no
// attributes, options above 1, or more attributes than the payload could
// name (four bytes each) or the frame budget could hold.
bool readValuesRequest(reader& r, ValuesRequest& out);

}  // namespace rovel::dbrpc
