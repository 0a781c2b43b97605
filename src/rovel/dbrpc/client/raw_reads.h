// Client reads of raw record text: whole records (QueryRaw), records cut down
// to named attributes (QueryRawProject), the same with the attributes their
// expressions refer to (QueryRawProjectRefs, optionally ending with the
// scan counters), and the keys of matching records (QueryKeys). The calls
// without a table argument read the table "ads"; a limit of 0 or less reads
// every match. Collecting calls leave the texts gathered before an error in
// *partial when given; stream calls hand each text to a callback that returns false to stop
// (no error).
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
#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

// What the reference-chasing calls return instead of ErrBadRequest, so that a
// caller can fall back to QueryRawProject against an older server.
inline const base::Error ErrNoRefsProjection =
    base::Error::Sentinel("dbrpc: server does not support reference-chasing projection");

using RowFn = std::function<bool(std::string_view)>;
using Names = std::vector<std::string>;

[[nodiscard]] base::Result<std::vector<std::string>> QueryRawTable(const std::shared_ptr<Client>& c,
                                                                   const base::ContextPtr& ctx,
                                                                   std::string_view table,
                                                                   std::string_view constraint, int32_t limit,
                                                                   std::vector<std::string>* partial = nullptr);
[[nodiscard]] inline base::Result<std::vector<std::string>> QueryRaw(const std::shared_ptr<Client>& c,
                                                                     const base::ContextPtr& ctx,
                                                                     std::string_view constraint) {
  return QueryRawTable(c, ctx, "ads", constraint, 0);
}
[[nodiscard]] base::Status QueryRawTableStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                               std::string_view table, std::string_view constraint, int32_t limit,
                                               const RowFn& onRow);

[[nodiscard]] base::Result<std::vector<std::string>> QueryRawProject(const std::shared_ptr<Client>& c,
                                                                     const base::ContextPtr& ctx,
                                                                     std::string_view table,
                                                                     std::string_view constraint, int32_t limit,
                                                                     const Names& names,
                                                                     std::vector<std::string>* partial = nullptr);
[[nodiscard]] base::Status QueryRawProjectStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                 std::string_view table, std::string_view constraint,
                                                 int32_t limit, const RowFn& onRow, const Names& names);

[[nodiscard]] base::Result<std::vector<std::string>> QueryRawProjectRefs(const std::shared_ptr<Client>& c,
                                                                         const base::ContextPtr& ctx,
                                                                         std::string_view table,
                                                                         std::string_view constraint, int32_t limit,
                                                                         const Names& names,
                                                                         std::vector<std::string>* partial = nullptr);
[[nodiscard]] base::Status QueryRawProjectRefsStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                     std::string_view table, std::string_view constraint,
                                                     int32_t limit, const RowFn& onRow, const Names& names);
// As QueryRawProjectRefsStream; the trailer replaces the whole of *stats
// (its phase link left empty). A null stats passes the trailer over.
[[nodiscard]] base::Status QueryRawProjectRefsStreamStats(const std::shared_ptr<Client>& c,
                                                          const base::ContextPtr& ctx, std::string_view table,
                                                          std::string_view constraint, int32_t limit,
                                                          const RowFn& onRow, const Names& names,
                                                          collections::ScanStats* stats);

[[nodiscard]] base::Status QueryKeysTableStream(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                std::string_view table, std::string_view constraint,
                                                const RowFn& onKey);
[[nodiscard]] inline base::Status QueryKeys(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                            std::string_view constraint, const RowFn& onKey) {
  return QueryKeysTableStream(c, ctx, "ads", constraint, onKey);
}
// No keys with an error.
[[nodiscard]] base::Result<std::vector<std::string>> QueryKeysTable(const std::shared_ptr<Client>& c,
                                                                    const base::ContextPtr& ctx,
                                                                    std::string_view table,
                                                                    std::string_view constraint);

}  // namespace rovel::dbrpc
