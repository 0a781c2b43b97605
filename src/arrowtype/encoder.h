// The Arrow record encoder: one column per typed decision, in the decisions'
// order, filled row by row from records or from values already in column order.
//
// Filling columns is not built yet: `Append` and the row step of `AppendValues`
// refuse with a "not built yet" error, so a caller fails before it has produced
// any output. The checks of a row's shape are real.
//
// An encoder is used by one caller at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arrowtype/batch.h"
#include "arrowtype/decision.h"
#include "base/error.h"
#include "rovel/value.h"

namespace arrowtype {

// Why a cell is null.
enum class NullCause : int { Absent = 0, Undefined, Error, Uncoercible, NonNullable };

// What happened to the values of one column.
struct ColumnStats {
  std::string Name;
  int64_t Direct = 0;        // stored as they were
  int64_t CoercedExact = 0;  // converted without loss
  int64_t CoercedLossy = 0;  // altered to fit
  std::map<NullCause, int64_t> Nulls;
};

struct EncodeOptions {
  bool Strict = false;  // every lossy or impossible conversion is an error too
};

class Encoder {
 public:
  // The number of columns (typed decisions, the tail column included).
  size_t NumColumns() const { return names_.size(); }
  // Rows appended since the batch began.
  int64_t Rows() const { return rows_; }

  // Appends one row, coercing each attribute to its column's type.
  [[nodiscard]] base::Status Append(const rovel::Rovel& record);
  // Appends one row of values, one per column in column order.
  [[nodiscard]] base::Status AppendValues(const std::vector<rovel::Value>& values);
  // The rows appended since the last call as one batch; the next batch
  // starts empty.
  [[nodiscard]] RecordBatch TakeBatch();
  // One entry per column, in column order, over every row appended.
  [[nodiscard]] std::vector<ColumnStats> Stats() const;
  // Frees the column builders; later appends are refused.
  void Release();

 private:
  friend std::unique_ptr<Encoder> NewEncoder(const std::vector<Decision>& decisions, EncodeOptions options);
  Encoder() = default;

  std::vector<std::string> names_;  // attribute names in column order
  int tail_ = -1;                   // index of the tail column
  EncodeOptions options_;
  int64_t rows_ = 0;
  bool released_ = false;
};

std::unique_ptr<Encoder> NewEncoder(const std::vector<Decision>& decisions, EncodeOptions options = {});

}  // namespace arrowtype
