// Client calls of the top-k reads: the k records best by one order attribute
// (TopK, TopKStats, which also fills the scan counters), and the first K rows
// of every group of the matching records (TopKRowsPerGroup), rows in the
// binary record format with names inline. Calls without a table argument
// read the table "ads".
//
// Every call is safe from many threads at once on one Client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/value.h"

namespace rovel::dbrpc {

// What the top-k calls return instead of ErrBadRequest, so that a caller can
// fall back to an ordered scan of its own against an older server.
inline const base::Error ErrNoTopK = base::Error::Sentinel("dbrpc: server does not support server-side TopK");
inline const base::Error ErrNoTopKRows =
    base::Error::Sentinel("dbrpc: server does not support top-k rows per group");

// The record texts of the k best records, best first, each in the old line
// syntax with the projection's attributes.
[[nodiscard]] base::Result<std::vector<std::string>> TopK(const std::shared_ptr<Client>& c,
                                                          const base::ContextPtr& ctx, std::string_view table,
                                                          std::string_view constraint, std::string_view orderAttr,
                                                          const std::vector<std::string>& attrs, bool desc,
                                                          int32_t k);
// As TopK, and the trailer's counters replace *stats when given. The texts
// read before an error are returned in *partial when given.
[[nodiscard]] base::Result<std::vector<std::string>> TopKStats(
    const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
    std::string_view constraint, std::string_view orderAttr, const std::vector<std::string>& attrs, bool desc,
    int32_t k, collections::ScanStats* stats, std::vector<std::string>* partial = nullptr);

// TopK with the table's head cursor (WatchHead's answer) asked beside it:
// both requests are written before either reply is awaited, so the pair
// costs one round trip. The head is read once the rows are in; the server
// may answer the two in either order, so the head says nothing about which
// state the rows were read at.
struct TopKAndHead {
  std::vector<std::string> Rows;
  base::Result<std::optional<std::string>> Head;  // none: the table is empty
};
[[nodiscard]] base::Result<TopKAndHead> TopKBesideHead(const std::shared_ptr<Client>& c,
                                                       const base::ContextPtr& ctx, std::string_view table,
                                                       std::string_view constraint, std::string_view orderAttr,
                                                       const std::vector<std::string>& attrs, bool desc, int32_t k);

struct TopKOrderTerm {
  std::string Attr;
  bool Desc = false;
};

// One group: its values (one per group column) and its rows, best first.
struct TopKWireGroup {
  std::vector<Value> Values;
  std::vector<std::string> Rows;
};

class WireNameDec;
// The entries of one TopKRows item frame body appended to groups: a row joins
// the last group read, in this frame or an earlier one. With dec, rows are
// turned back into inline form once the frame's name block is read. Anything
// malformed is ErrShortFrame (or the name table's error).
[[nodiscard]] base::Status readTopKRowsFrame(reader r, WireNameDec* dec, std::vector<TopKWireGroup>& groups);

// Only the attribute of each group column travels.
[[nodiscard]] base::Result<std::vector<TopKWireGroup>> TopKRowsPerGroupTable(
    const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view table,
    std::string_view constraint, const std::vector<GroupCol>& groups, const std::vector<TopKOrderTerm>& order,
    int32_t k, const std::vector<std::string>& attrs);
[[nodiscard]] inline base::Result<std::vector<TopKWireGroup>> TopKRowsPerGroup(
    const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view constraint,
    const std::vector<GroupCol>& groups, const std::vector<TopKOrderTerm>& order, int32_t k,
    const std::vector<std::string>& attrs) {
  return TopKRowsPerGroupTable(c, ctx, "ads", constraint, groups, order, k, attrs);
}

}  // namespace rovel::dbrpc
