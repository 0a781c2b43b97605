// Streaming one table out of the server as an Arrow IPC stream: the schema
// comes from the server's profile of the table's attribute types, every
// matching record is coerced into it as it arrives, and rows are written in
// record batches, so memory is bounded by one batch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arrowtype/decision.h"
#include "arrowtype/encoder.h"
#include "base/context.h"
#include "base/error.h"

namespace rovel::dbrpc {
class Client;
}

namespace arrowstream {

struct Result {
  arrowtype::ArrowSchema Schema;
  int64_t Rows = 0;
  int64_t Batches = 0;
  std::vector<arrowtype::Decision> Decisions;
  std::vector<arrowtype::ColumnStats> Stats;
  int64_t Unparsed = 0;  // records whose text did not parse
};

struct Options {
  std::string Table;       // empty: "ads"
  std::string Constraint;  // empty: "true"
  bool ANSI = false;       // Constraint is an ANSI SQL predicate, lowered by the derived column types
  int64_t Limit = 0;       // 0: no limit
  int64_t SampleSize = 0;  // 0 or less: 10000
  int64_t BatchRows = 0;   // 0 or less: 2048
  std::map<std::string, arrowtype::Override> Overrides;
  std::set<std::string> TimeAttrs;
  bool StrictMixedKinds = false;
  bool Tail = false;
  bool StrictEncoding = false;
};

// Exports to out; on failure the status says why and the result holds what
// was done until then.
[[nodiscard]] std::pair<Result, base::Status> Export(const base::ContextPtr& ctx,
                                                     const std::shared_ptr<rovel::dbrpc::Client>& client,
                                                     std::ostream& out, const Options& options);

}  // namespace arrowstream
