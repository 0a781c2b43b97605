// The client of typed value queries: the evaluated values of a list of
// attributes for every record of a table that matches a constraint, as typed
// value batches (value_batch.h) rather than record text. A limit of 0 or less
// reads every match; redact asks the server to read as a redacted reader
// even where the connection may see private attributes.
//
// A server that does not serve the query for this request (an older server,
// a view with rows in a sealed archive) gives ErrNoValueBatches, which a
// caller tests before falling back to a record query. Dictionary strings are
// asked for only from a server that advertises "valuedict".
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/value_batch.h"

namespace rovel::dbrpc {

inline const base::Error ErrNoValueBatches =
    base::Error::Sentinel("dbrpc: typed value batches unavailable for this request");
inline const base::Error ErrNoValueAttrs = base::Error::Sentinel("dbrpc: QueryValues needs at least one attribute");

struct ValueStreamOptions {
  // Dictionary-encode string columns where that is smaller.
  bool Dictionary = false;
};

// Called once per batch with the same batch, overwritten by the next frame
// (its strings and bitmaps borrow from the frame); false stops the stream
// without error.
using ValueBatchFn = std::function<bool(const ValueBatch&)>;

[[nodiscard]] base::Status QueryValuesStreamOpts(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                 std::string_view table, std::string_view constraint,
                                                 int32_t limit, bool redact,
                                                 const std::vector<std::string>& attributes,
                                                 ValueStreamOptions options, const ValueBatchFn& onBatch);
[[nodiscard]] base::Status QueryValuesStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                             std::string_view table, std::string_view constraint, int32_t limit,
                                             bool redact, const std::vector<std::string>& attributes,
                                             const ValueBatchFn& onBatch);
// Every batch, each owning its bytes.
[[nodiscard]] base::Result<std::vector<ValueBatch>> QueryValues(const std::shared_ptr<Client>& c,
                                                                const base::ContextPtr& ctx, std::string_view table,
                                                                std::string_view constraint, int32_t limit,
                                                                bool redact,
                                                                const std::vector<std::string>& attributes);

}  // namespace rovel::dbrpc
