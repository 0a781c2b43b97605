// The numeric building blocks every columnar aggregate shares: the result
// types handed to callers (NumStats, NumValue), the statistics accumulator
// with its exact integer side, the reader of one numeric slot column of a
// block, and the reading of an encoded value node as a number. Counting,
// statistics and value streams read numbers only through these, so a value
// gives the same answer from a slot, an escaped cell or a decoded record.
//
// Threads: an accumulator and a column reader belong to one task at a time;
// a numCol borrows its block's bytes and lives no longer than its pass.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "rovel/collections/columnar/col_block.h"

namespace rovel::collections {

// Statistics of one attribute over a set of rows. N counts every numeric
// value (NaN included); IntSum, IntMin and IntMax cover integers and
// booleans only, IntSum modulo 2^64. Min and Max are 0 when N is 0.
struct NumStats {
  std::int64_t N = 0;
  double Sum = 0, Min = 0, Max = 0;
  std::int64_t IntSum = 0, IntMin = 0, IntMax = 0;
  bool AnyReal = false, AnyBool = false, AnyNaN = false;
  bool operator==(const NumStats&) const = default;
};

// One numeric cell as callers get it. Kind 0 integer, 1 real (I is 0),
// 2 boolean (I and F are 0 or 1).
inline constexpr std::uint8_t kNumInt = 0;
inline constexpr std::uint8_t kNumReal = 1;
inline constexpr std::uint8_t kNumBool = 2;
struct NumValue {
  double F = 0;
  std::int64_t I = 0;
  std::uint8_t Kind = 0;
  bool operator==(const NumValue&) const = default;
};
NumValue toNumValue(const colVal& v);

// Cell statuses: the row has no value, a number, a value that is not a
// number, or one the columns cannot decide (the caller declines).
inline constexpr int kCellAbsent = 0;
inline constexpr int kCellNum = 1;
inline constexpr int kCellNotNum = 2;
inline constexpr int kCellUndecided = 3;

class statsAccum {
 public:
  void add(const colVal& v);
  void merge(const statsAccum& o);
  NumStats result() const;

 private:
  void addInt(std::int64_t i);
  NumStats out_{.Min = std::numeric_limits<double>::infinity(), .Max = -std::numeric_limits<double>::infinity()};
  bool anyInt_ = false;
};

// The number of a literal value node (through scalarValue: a numeric
// literal under signs and parentheses counts): booleans as kind 1 with 0 or
// 1, integers kind 2, reals kind 3; nullopt for anything else.
std::optional<colVal> nodeColVal(std::string_view node);
// True for a node that is not a literal scalar: an expression, list or record.
bool isExprNode(std::string_view node);

// One numeric slot column of one block.
struct numCol {
  const columnarBlock* blk = nullptr;
  int fieldIdx = 0;
  std::uint32_t fieldID = 0;
  escView esc;
  std::string_view region;
  std::uint64_t start = 0;
  int width = 0;
  bool isUnsigned = false;
  bool isReal = false;
  std::string_view computed;  // rows whose slot holds a computed value; empty: none
  BlockCache::Bytes hold;     // keeps a decompressed cold stream alive

  // The cell of row r and its status.
  std::pair<colVal, int> cell(int r, BlockCache* cache) const;
};
// The reader of a block's field, or nullopt when the block holds no slot
// column for it (or its cold stream cannot be read).
std::optional<numCol> newNumCol(const columnarBlock& b, int fieldIdx, std::uint32_t fieldID, BlockCache* cache);

// The raw slot word of one row (escape bit not looked at), by the same
// layout rule as newNumCol; nullopt where it has no reader.
std::optional<std::int64_t> fieldIntAt(const columnarBlock& b, int field, int row, BlockCache* cache);

// The slot word of a column cell as a colVal: a real's bit pattern or an
// integer.
colVal slotColVal(std::int64_t word, bool isReal);

}  // namespace rovel::collections
