// Types of a table's stored-form reads: the position and outcome of a paged
// listing, an old-syntax write, and a batch of column values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/colexec/col_batch.h"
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

// Column batches are the column scan's own (colexec/col_batch.h).
using CellKind = collections::ValueKind;
using Column = collections::Column;
using ColumnBatch = collections::ColumnBatch;

}  // namespace rovel::db
