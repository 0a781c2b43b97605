// Types of a table's stored-form reads: the position and outcome of a paged
// listing, an old-syntax write, and a batch of column values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/query/raw_stream.h"

namespace rovel::db {

// The all-zero cursor starts a listing from the beginning.
struct SeqCursor {
  std::uint32_t Shard = 0;
  std::uint64_t Snapshot = 0;  // the shard snapshot being listed; 0: none chosen yet
  std::uint64_t Seq = 0;       // commit sequence of the last row delivered
  std::string Key;             // the last row's key
  bool operator==(const SeqCursor&) const = default;
};

struct SeqPage {
  SeqCursor Next;
  bool More = false;  // stopped at its limit with rows left
  std::optional<base::Error> Err;
};

// Returned in a page when a resumed snapshot is gone.
inline const base::Error ErrSnapshotReclaimed = base::Error::Sentinel(
    "collections: the cursor's snapshot has been reclaimed; restart the listing from the "
    "beginning");

struct OldAdText {
  std::string Key;
  std::string Text;  // a whole record in the old line-per-attribute syntax
};

// The kind of one cell of a column batch.
enum class CellKind : std::uint8_t {
  Missing = 0,  // missing or undefined
  Other = 1,    // error, list or record
  Integer = 2,
  Real = 3,
  Boolean = 4,
  String = 5,
};

// One column of a column batch, one entry a row in every list: the cell's
// kind, its numeric word (the integer, the real's bits, the boolean as 0 or
// 1) and its string. The strings borrow from whatever the scan holds.
struct Column {
  std::string Name;
  std::vector<CellKind> Kind;
  std::vector<std::uint64_t> Num;
  std::vector<std::string_view> Str;
};

// A batch of rows as columns, one column a requested attribute in request
// order. A scan reuses a batch's storage for the next one, so a batch is valid
// only during the callback that receives it. No store keeps columns yet, so no
// scan yields one.
struct ColumnBatch {
  std::int64_t N = 0;
  std::vector<Column> Cols;
};

}  // namespace rovel::db
