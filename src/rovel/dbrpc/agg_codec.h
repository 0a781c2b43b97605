// The two encodings every grouped request of the protocol carries: the
// aggregate list (at an encoding width of 0 to 3, each width
// adding fields to every entry) and the aggregate row of a reply, plain or
// with typed group cells. Table and archive aggregates, joined aggregates and
// INSERT ... SELECT all read and write them through here, on both sides.
//
// Pure functions, safe from any thread; a reader belongs to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/aggregate/agg_spec.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/query_log.h"

namespace rovel::dbrpc {

// Group and aggregate lists longer than this are refused before anything is
// sized by them.
inline constexpr int32_t kMaxAggListCount = 1024;

// Appends an aggregate list at width (0 to 3); fields beyond
// the width are dropped.
void putAggSpecs(std::string& buf, const std::vector<collections::AggSpec>& aggs, int width);

// Reads and validates a list at width. On failure the request's one reply
// (bad request, or an error text) has been written and nullopt comes back.
std::optional<std::vector<collections::AggSpec>> readAggSpecs(reader& r, uint64_t id, const FrameWriter& reply,
                                                              int width);

// Reads a request's group entries: an i32 count (negative or above 1024: not
// ok, nothing read further), then per entry the attribute, the bucket width
// when withWidth, the expression when withExpr. A short payload leaves r
// failed, for the caller's final check.
std::optional<std::vector<collections::GroupCol>> readGroupCols(reader& r, bool withWidth, bool withExpr);

// Appends one row body: the group cells (texts, or typed cells) and the value texts.
void appendAggRow(std::string& buf, bool typed, const collections::AggRow& row);

// Reads one row body of groups group cells and aggs values. A payload that
// runs out, or a typed cell whose tag names no kind, is ErrShortFrame: the
// row is not returned half read.
base::Result<collections::AggRow> readAggRow(reader& r, size_t groups, size_t aggs, bool typed);

// One item frame per row (one buffer, its head written once), then the end frame.
void writeAggRows(uint64_t id, const std::vector<collections::AggRow>& rows, bool typed, const FrameWriter& reply);
// The item frames alone; stop, when given, is asked before each row and ends
// the writing (false comes back).
bool writeAggRowFrames(uint64_t id, const std::vector<collections::AggRow>& rows, bool typed,
                       const FrameWriter& reply, const std::function<bool()>& stop);

// Joined aggregate rows: an elided flag byte, the row in typed form, and with
// the flag an i32 pair count and per aggregate that dropped list values an
// (i32 index, i32 count) pair.
void appendJoinAggRow(std::string& buf, const collections::AggRow& row);
// A flag above 1, a pair count of 0 or above aggs, an index outside the
// aggregates or a count below 1 fail the row (ErrShortFrame).
base::Result<collections::AggRow> readJoinAggRow(reader& r, size_t groups, size_t aggs);
// Item frames (an i32 row count, then the rows) of at most the wire batch
// budget each, a row larger than it alone in its frame; no frame for no rows.
void writeJoinAggRows(uint64_t id, const std::vector<collections::AggRow>& rows, const FrameWriter& reply);

// The reply text of an aggregation engine error: an unregistered user
// aggregate reads "no such aggregate: " and the engine's text, which a client
// compares equal to the engine's error.
std::string aggErrMsg(const base::Error& err);

}  // namespace rovel::dbrpc
