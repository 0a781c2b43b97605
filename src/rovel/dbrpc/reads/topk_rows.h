// Top-k rows per group: the matching records of a table split into groups by
// the values of one or more group attributes, each group ordered by a list of
// order terms and cut to its first K records, the records kept in the binary
// record format as the scan yields them. The server answers operation
// TopKRows with it (ReadOps) and writes the groups with writeTopKRows, many
// groups and rows to a frame.
//
// Frame entries: a group entry (u8 0, u32 value count, the group values) and
// a row entry (u8 1, u32 length, an encoded record) that belongs to the last
// group entry before it, in its frame or an earlier one.
//
// Functions of their arguments; safe from many threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/client/topk_client.h"
#include "rovel/value.h"

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::dbrpc {

class TableReader;
class WireNameEnc;

inline constexpr uint8_t kTopKGroupEntry = 0;
inline constexpr uint8_t kTopKRowEntry = 1;
// The most group attributes, order terms and attributes a request may name.
inline constexpr int32_t kTopKRowsMaxNames = 1024;

struct TopKRowsSpec {
  std::vector<GroupCol> GroupCols;
  std::vector<TopKOrderTerm> OrderBy;
  int64_t K = 0;
  std::vector<std::string> Attrs;

  // The first rule the request breaks, in a fixed order.
  [[nodiscard]] base::Status validate() const;
};

struct TopKRowsWireGroup {
  std::vector<Value> Values;
  std::vector<std::string> Rows;  // encoded records, best first
};

// One scan of source: groups in order of first appearance, each with its
// first K records under the order terms (ties keep scan order). Every record
// carries the attributes plus the group and order attributes. A record whose
// group attribute is missing groups under undefined. A kept group holds at
// most K rows and at most the rows read: K itself sizes nothing.
[[nodiscard]] base::Result<std::vector<TopKRowsWireGroup>> topKRowsPerGroupWire(TableReader& source,
                                                                                std::string_view constraint,
                                                                                bool redacted,
                                                                                collections::ScanStats* stats,
                                                                                const TopKRowsSpec& spec);
// The same over several sources read in turn (a view's table, then its sealed
// archive), as one scan: ties keep the earlier source's record.
[[nodiscard]] base::Result<std::vector<TopKRowsWireGroup>> topKRowsPerGroupWire(std::span<TableReader* const> sources,
                                                                                std::string_view constraint,
                                                                                bool redacted,
                                                                                collections::ScanStats* stats,
                                                                                const TopKRowsSpec& spec);

// The item frames of the groups, then the end frame. Entries fill a frame up
// to wireBatchBytes after its head; one larger entry travels alone. With enc,
// rows carry name references and each frame ends with the names it adds.
void writeTopKRows(uint64_t id, const std::vector<TopKRowsWireGroup>& groups, const FrameWriter& w,
                   WireNameEnc* enc);

// The group-value entry of a group.
void appendTopKGroupEntry(std::string& buf, std::span<const Value> values);

}  // namespace rovel::dbrpc
