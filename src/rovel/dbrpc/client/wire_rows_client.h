// Client reads of records in the binary record format, many rows to a reply
// frame: QueryRawWireStream (whole or projected records) and
// QueryRawWireRefsStream (with the attributes their values refer to). When the
// server serves the per-stream name table, rows travel with their names as
// indexes; either way every row reaches the callback as a self-contained
// inline-names record. A row's bytes are valid only during the callback.
//
// A server that cannot serve the request answers bad request, which these
// calls report as ErrNoWireRows so that the caller can read the same rows as
// text instead. Every call is safe from many threads at once on one Client.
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

namespace rovel::dbrpc {

inline const base::Error ErrNoWireRows = base::Error::Sentinel("dbrpc: wire-form rows unavailable for this request");

// Option bits of the wire-row operation with options.
inline constexpr int32_t kWireOptRefs = 1;
inline constexpr int32_t kWireOptNames = 2;

// One inline-names record; true to go on, false to stop (no error).
using WireRowFn = std::function<bool(std::string_view row)>;

// names: the projection (empty: whole records); limit 0 or less: every match;
// redact asks the server to leave private attributes out.
[[nodiscard]] base::Status QueryRawWireStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                              std::string_view table, std::string_view constraint, int32_t limit,
                                              bool redact, const std::vector<std::string>& names,
                                              const WireRowFn& onRow);
// Fails with an error that passes Is for ErrNoWireRows and reads
// "...: reference-chasing wire rows" when the server cannot serve it.
[[nodiscard]] base::Status QueryRawWireRefsStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                  std::string_view table, std::string_view constraint,
                                                  int32_t limit, bool redact, const std::vector<std::string>& names,
                                                  const WireRowFn& onRow);

// The common body: o is QueryRawWire or QueryRawWireOpts; the name table bit
// is added (and the operation with options used) when the peer serves it.
[[nodiscard]] base::Status queryRawWireStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, op o,
                                              int32_t options, std::string_view table, std::string_view constraint,
                                              const std::vector<std::string>& names, int32_t limit, bool redact,
                                              const WireRowFn& onRow);

}  // namespace rovel::dbrpc
