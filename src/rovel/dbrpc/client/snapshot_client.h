// Client side of table snapshots: copying a table out of a server as its
// table snapshot stream, and uploading such a stream to replace a table's
// contents. The calls without a table argument act on the table "ads".
//
// Every call is safe beside any other call on the same Client.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

// Writes the table's snapshot stream to out. When ctx ends the server is not
// told: it streams to the end and the rest is discarded as it arrives.
[[nodiscard]] base::Status SnapshotTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view table, std::ostream& out);
[[nodiscard]] inline base::Status Snapshot(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                           std::ostream& out) {
  return SnapshotTable(c, ctx, "ads", out);
}

// Uploads the snapshot stream read from in to its end and has the server
// replace the table's contents with it in one step. A read error of in sends
// no end: the server drops the partial upload with its next Restore or the
// connection's end.
[[nodiscard]] base::Status RestoreTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                        std::string_view table, std::istream& in);
[[nodiscard]] inline base::Status Restore(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                          std::istream& in) {
  return RestoreTable(c, ctx, "ads", in);
}

}  // namespace rovel::dbrpc
