// Typed value batches: the values of a fixed list of attributes for a run of
// rows in column form, one column per attribute. A column is typed by the
// kind most of its cells hold; those cells travel in a dense array (strings
// optionally through a per-column dictionary) and every other cell as an
// exception cell with its own kind tag.
//
// Body of one batch (little-endian; a string is a u32 length and its bytes):
// u32 rows R, u32 columns C, then per column: kind byte, u32 validity length
// and the validity bitmap (bit r%8 of byte r/8 set for a dense row), the dense
// part by kind, u32 exception count and per exception a u32 row index and one
// exception cell. Dense parts: none u32 0; int and real u32 N and N 8-byte
// words; bool u32 N, u32 B and B bytes of packed bits; string u32 N and N
// strings; string-dict u32 N, u32 D, D strings and N LEB128 codes.
//
// An exception cell is a tag byte and its payload: 0 undefined, 1 error,
// 2 integer (8 bytes), 3 real (8 bytes), 4 boolean (1 byte), 5 string, 6 a
// list or record as the string of its text.
//
// The client side decodes into a batch it keeps across frames: the batch's
// bitmaps and strings borrow from the frame's bytes, so a consumer that keeps
// data past the frame must copy it. The server side's valueEncoder batches the
// rows of a projected row scan or the batches of a column scan into frames
// under a byte budget and 2,048 rows. A batch or an encoder belongs to one
// thread; the free functions are safe from any.
#pragma once

#include "rovel/collections/colexec/col_batch.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/dbrpc/frame.h"
#include "rovel/value.h"

namespace rovel::db {
using ColumnBatch = collections::ColumnBatch;
using Column = collections::Column;
}  // namespace rovel::db

namespace rovel::collections {
struct QueryPhases;
}

namespace rovel::dbrpc {

enum class ValueKind : uint8_t {
  None = 0,
  Int = 1,
  Real = 2,
  Bool = 3,
  String = 4,
  StringDict = 5,
};
// "none", "int", "real", "bool", "string", "string-dict"; any other code "none".
std::string_view String(ValueKind k);

struct ValueException {
  int64_t Row = 0;
  rovel::Value Value;
  // The cell held a list or a record; Value is the string of its text.
  bool NonScalar = false;
};

struct ValueColumn {
  ValueKind Kind = ValueKind::None;
  // Bit r%8 of byte r/8 is set when row r holds a dense cell; rows beyond
  // the bitmap are not valid.
  std::string_view Valid;
  // The dense cells in row order; only the list of Kind is filled (Strs for
  // both string kinds).
  std::vector<int64_t> Ints;
  std::vector<double> Reals;
  std::vector<bool> Bools;
  std::vector<std::string_view> Strs;
  // In ascending row order.
  std::vector<ValueException> Exceptions;

  // Appends one value per row for rows rows: the next dense cell for a valid
  // row, else the row's exception cell, else undefined.
  std::vector<rovel::Value>& Values(int64_t rows, std::vector<rovel::Value>& dst) const;
  // The dense cell at index i; an error value beyond the array or for kind none.
  rovel::Value denseAt(size_t i) const;
  bool valid(int64_t row) const {
    return row >= 0 && static_cast<uint64_t>(row) / 8 < Valid.size() &&
           ((static_cast<uint8_t>(Valid[static_cast<size_t>(row) / 8]) >> (row % 8)) & 1) != 0;
  }
};

struct ValueBatch {
  int64_t Rows = 0;
  std::vector<ValueColumn> Cols;
  // The bytes the columns borrow from when the batch owns them (a collected
  // batch); null for a stream's batch, which borrows from its frame.
  std::shared_ptr<const std::string> Owner;

  // The cell at (col, row); an error value outside the batch.
  rovel::Value ValueAt(int64_t col, int64_t row) const;
  // Appends the column's Rows values; an index outside the batch leaves dst as it is.
  std::vector<rovel::Value>& Column(int64_t col, std::vector<rovel::Value>& dst) const;
};

// Appends one exception cell for v.
void appendExcValue(std::string& buf, const rovel::Value& v);
struct ExcValue {
  rovel::Value Value;
  bool NonScalar = false;
  bool Ok = false;  // false for a tag above 6 or a short payload
};
// Reads one exception cell; a short payload leaves r failed.
ExcValue readExcValue(reader& r);

// Decodes one batch body into b, reusing its storage; b then borrows from the
// bytes under r. Counts in the body are bounded by the bytes left before
// anything is sized by them. False when the body is malformed or short.
bool decodeValueBatch(reader& r, ValueBatch& b);

// At most this many rows travel in one frame.
inline constexpr int64_t kValueBatchRows = 2048;
// The frame byte figure the encoder's budget derives from.
inline constexpr int64_t kValueFrameBytes = 1044480;
// The cell budget of one frame for attrs attributes (negative past 41,778).
inline constexpr int64_t valueBudget(int64_t attrs) { return kValueFrameBytes - 25 * attrs - 20; }

// The server side: batches rows or column batches into frames of one request.
// Each frame goes to the writer as the request id, status 1 and the body.
class valueEncoder {
 public:
  // attrs >= 1 with a non-negative budget.
  valueEncoder(size_t attrs, bool dict, uint64_t requestID, std::function<void(std::string)> write,
               collections::QueryPhases* phases = nullptr);
  ~valueEncoder();

  int64_t budget() const { return budget_; }

  // ---- row input ----
  int64_t rowBound(std::span<const rovel::Value> row) const;
  // Adds one row (missing trailing values are undefined), flushing before it
  // when it would overrun the budget and after it at 2,048 rows. The row
  // count grows by one.
  void addRow(std::span<const rovel::Value> row);
  // Appends the body of one frame holding every pending row and resets them.
  void encode(std::string& frame);
  // Sends the pending rows, if any, as one frame.
  void flushRows();
  int64_t pendingRows() const { return rows_; }

  // ---- column input ----
  int64_t batchRangeBound(const db::ColumnBatch& b, int64_t first, int64_t end) const;
  struct Take {
    int64_t End = 0;
    int64_t Bytes = 0;  // the pending byte total with the range taken
  };
  Take batchTake(const db::ColumnBatch& b, int64_t first) const;
  // Copies rows [first, end) into the pending column rows.
  void accumulate(const db::ColumnBatch& b, int64_t first, int64_t end);
  // Appends the body of one frame of rows [first, end) of b.
  void encodeBatchFrame(std::string& frame, const db::ColumnBatch& b, int64_t first, int64_t end);
  // Sends every row of b, directly where a range fills a frame by itself and
  // through the pending rows otherwise.
  void addBatch(const db::ColumnBatch& b);
  // Sends the pending column rows, if any, as one frame.
  void flushColumns();
  int64_t pendingColumnRows() const { return accRows_; }

  // Rows handed to the encoder so far (each input counts its own).
  int64_t RowsAdded() const { return added_; }

 private:
  struct excCell {
    int64_t row;
    rovel::Value v;
  };
  struct scratch;
  void send();
  void sendBatchFrame(const db::ColumnBatch& b, int64_t first, int64_t end);
  void columnFromValues(std::string& out, const std::vector<rovel::Value>& cells);
  void columnFromBatch(std::string& out, const db::Column* col, int64_t first, int64_t end);
  void writeStrings(std::string& out, int64_t n, const std::function<std::string_view(int64_t)>& at);
  int64_t cellBound(const db::ColumnBatch& b, size_t c, int64_t row) const;
  int64_t rowRangeBound(const db::ColumnBatch& b, int64_t row) const;

  const size_t c_;
  const bool dict_;
  const int64_t budget_;
  const uint64_t id_;
  std::function<void(std::string)> write_;
  collections::QueryPhases* phases_;

  // Row input.
  std::vector<std::vector<rovel::Value>> cols_;
  int64_t rows_ = 0;
  int64_t bytes_ = 0;
  int64_t added_ = 0;

  // Column input.
  std::unique_ptr<db::ColumnBatch> acc_;
  int64_t accRows_ = 0;
  int64_t accBytes_ = 0;
  std::unique_ptr<scratch> s_;
  std::string frame_;
};

}  // namespace rovel::dbrpc
