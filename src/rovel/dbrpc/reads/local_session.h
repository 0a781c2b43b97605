// In-process column scans: code running inside the server reads a table's
// columns without a protocol connection, under the serving options of one
// peer. A scan follows the same private-attribute rules, table resolution,
// request accounting, fault containment and query logging as a request on a
// connection, and writes no frames.
//
// A LocalSession holds no mutable state: any number of scans may run at
// once, from any threads, on one or many sessions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/db/raw.h"
#include "rovel/dbrpc/server/server.h"

namespace rovel::dbrpc {

// One batch of a column scan: Rows rows of the requested attributes, in the
// requested order.
using Batch = db::ColumnBatch;

inline const base::Error ErrNoAttrs = base::Error::Sentinel("dbrpc: a column scan needs at least one attribute");
inline const base::Error ErrNoLocalColumnScan =
    base::Error::Sentinel("dbrpc: table cannot serve an in-process column scan");

class LocalSession {
 public:
  // Cheap; creates nothing else. opts: the peer's serving options (the scan
  // uses IncludePrivate, Peer and QueryLog).
  LocalSession(std::shared_ptr<Server> s, ServeOptions opts);

  // Hands the table's column batches to fn one at a time, in the table's scan
  // order, on the caller's thread; fn answers false to stop without error.
  // Counts as a request of the server: once Close began it fails with
  // "dbrpc: server closed", and Close waits for it within its grace.
  [[nodiscard]] base::Status ScanColumns(const base::ContextPtr& ctx, std::string_view table,
                                         std::string_view constraint, bool redact,
                                         const std::function<bool(const Batch&)>& fn,
                                         const std::vector<std::string>& attrs) const;

 private:
  base::Status scan(const base::ContextPtr& ctx, std::string_view table, std::string_view constraint, bool redact,
                    const std::function<bool(const Batch&)>& fn, const std::vector<std::string>& attrs) const;

  std::shared_ptr<Server> s_;
  ServeOptions opts_;
  // The session's query logger, built as a connection's: the user, then the
  // query statistics, then the peer's logger.
  std::function<void(QueryLog&)> qlog_;
};

}  // namespace rovel::dbrpc
