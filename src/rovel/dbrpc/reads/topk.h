// Top-k reads: the k records of a table that match a constraint and hold the
// largest (or smallest) numbers in one order attribute, best first, each cut
// down to a list of attributes. The server side answers operations TopK and
// TopKStats (ReadOps); this header holds what the stream needs beside it: the
// row-scan selection over one or more readers and the text of a result.
//
// Pure functions of their arguments; safe from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/value.h"

namespace rovel::collections {
struct ScanStats;
}

namespace rovel::dbrpc {

class TableReader;

// The first private attribute among attrs in order, else orderAttr when it is
// private, else none.
std::optional<std::string> firstPrivateAttr(std::span<const std::string> attrs, std::string_view orderAttr);

// A result's text in the old line syntax: "name = literal\n" for each
// attribute in order while the row has a value for it, the name as given;
// undefined and error values are left out.
std::string oldRovelRow(std::span<const std::string> attrs, std::span<const Value> row);

// The best k rows by orderAttr (largest first when desc) among the matches of
// every source, in source order (a view reads its backing table, then its
// sealed archive); the earlier row wins a tie. Rows carry attrs in order;
// records whose order value is no number or NaN never take part. k <= 0
// gives nothing. The kept rows are at most k and at most the rows read: k
// itself sizes nothing. stats, when given, receives the scan counters of
// every source.
[[nodiscard]] base::Result<std::vector<std::vector<Value>>> TopKWithStats(
    std::span<TableReader* const> sources, std::string_view constraint, const std::vector<std::string>& attrs,
    std::string_view orderAttr, bool desc, int64_t k, bool redacted, collections::ScanStats* stats);

}  // namespace rovel::dbrpc
