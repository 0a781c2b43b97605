// The summaries the row engine keeps besides counters: a HyperLogLog estimate
// of distinct values, an exact store of numbers for MEDIAN and PERCENTILE, and
// a logarithmic bucket sketch with 1% relative accuracy for the approximate
// quantiles. Each belongs to one accumulator and is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "rovel/value.h"

namespace rovel::collections {

// HyperLogLog with 16,384 registers. A group that sees few distinct values
// keeps only the registers it set (4 bytes each), and turns dense (16 KiB) once
// the sparse form would pass a quarter of that; both forms give one estimate.
class approxDistinctAcc {
 public:
  static constexpr int kRegisters = 16384;
  static constexpr std::size_t kSparseMax = kRegisters / 16;  // 1,024 entries, 4 KiB

  void addText(std::string_view text);
  // Folds in another accumulator's registers: the same registers as adding
  // its texts here.
  void merge(const approxDistinctAcc& o);
  std::uint64_t estimate() const;
  // Bytes held, for tests of the sparse form.
  std::size_t footprint() const { return sparse_.capacity() * 4 + dense_.capacity(); }
  bool dense() const { return !dense_.empty(); }

 private:
  void setRegister(std::uint32_t idx, std::uint8_t rank);
  // idx << 8 | rank, sorted by idx; only while dense_ is empty.
  std::vector<std::uint32_t> sparse_;
  std::vector<std::uint8_t> dense_;
  bool any_ = false;
};

// The rank rule both quantile paths share: floor(n * p), a product within
// 1e-9 of an integer counting as that integer, clamped to [0, n - 1].
std::int64_t quantileRank(std::int64_t n, double p);
// An integer as a real, or a real; not ok for every other kind.
std::pair<double, bool> quantileNumber(const Value& v);
// The exact store's order: NaN first, then numbers exactly; an integer before
// a real of the same value.
int cmpExact(std::uint64_t a, bool aReal, std::uint64_t b, bool bReal);

class exactNums {
 public:
  // Integers and reals are kept (true); every other kind is ignored.
  bool add(const Value& v);
  // Appends another store's numbers after this one's, as if added here.
  void append(const exactNums& o);
  std::size_t Len() const { return bits_.size(); }
  // Sorts the store (stable) and gives the median (median true) or the value
  // at fraction p; undefined when empty.
  Value quantile(bool median, double p);

 private:
  Value intQuantile(bool median, double p);
  std::vector<std::uint64_t> bits_;
  // Empty while every value is an integer; else one flag per value.
  std::vector<bool> real_;
};

class quantileSketch {
 public:
  static constexpr int kMaxBuckets = 4096;
  void add(double x);
  Value quantile(double p) const;

 private:
  struct store {
    std::map<std::int64_t, std::uint64_t> counts;
    std::int64_t max = 0;
    bool any = false;
    void addN(std::int64_t k, std::uint64_t n);
    std::uint64_t total() const;
  };
  store pos_, neg_;
  std::uint64_t zero_ = 0;
};

}  // namespace rovel::collections
