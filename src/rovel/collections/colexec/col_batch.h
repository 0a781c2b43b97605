// Typed column batches: the rows of a column scan as one list of cells per
// requested attribute, and the counters of the scan.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::collections {

struct QueryPhases;

// The kind of one cell.
enum class ValueKind : std::uint8_t {
  Missing = 0,  // absent, not readable, or hidden from the reader
  Other = 1,    // an error (no text), or a list or record (its text in Str)
  Integer = 2,
  Real = 3,
  Boolean = 4,
  String = 5,
};

// One column, one entry a row in each list: the kind, the numeric word (the
// integer, the real's bits, the boolean as 0 or 1) and the string. Strings
// borrow from what the scan holds while its callback runs.
struct Column {
  std::string Name;
  std::vector<ValueKind> Kind;
  std::vector<std::uint64_t> Num;
  std::vector<std::string_view> Str;

  std::int64_t Int(std::size_t row) const { return static_cast<std::int64_t>(Num[row]); }
  double Float(std::size_t row) const {
    return Kind[row] == ValueKind::Real ? std::bit_cast<double>(Num[row])
                                        : static_cast<double>(static_cast<std::int64_t>(Num[row]));
  }
  bool Bool(std::size_t row) const { return Num[row] != 0; }
  std::string_view Text(std::size_t row) const { return Str[row]; }
};

// N rows, one column a requested attribute in request order. A scan reuses a
// batch's storage for the next one: it is valid only during the callback.
struct ColumnBatch {
  std::int64_t N = 0;
  std::vector<Column> Cols;
};

struct ColumnScanStats {
  std::int64_t Rows = 0;         // handed to the callback
  std::int64_t ColumnCells = 0;  // cells from column vectors
  std::int64_t RecordCells = 0;  // cells read from records
  std::int64_t RecordReads = 0;
  std::int64_t VectorBlocks = 0;  // rows selected by the vector engine
  std::int64_t ScopeBlocks = 0;   // the engine could not run: row by row
  std::int64_t ChurnBlocks = 0;   // under a quarter of the rows visible: row by row
  std::int64_t PrunedBlocks = 0;
  std::int64_t EmptyBlocks = 0;
  std::int64_t RowWindows = 0;  // windows without a usable columnar form
  std::int64_t PrunedSegs = 0;
  std::int64_t Unreadable = 0;
  QueryPhases* Phases = nullptr;  // not filled by the scan
};

}  // namespace rovel::collections
