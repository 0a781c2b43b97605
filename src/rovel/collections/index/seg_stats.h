// Statistics of one attribute's postings in one segment, computed once when
// the postings are finished and only read afterwards: counts, the value range,
// the ten most frequent keys, a Bloom filter over categorical keys, a
// HyperLogLog sketch of the distinct keys and an equi-depth histogram of
// numeric keys. The estimate formulas the index readers use live here too.
// Immutable once finished; read by any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

// The largest finite double: no estimate can be made.
inline constexpr double kNoEstimate = 1.7976931348623157e308;

// 64-bit FNV-1a of the bytes, and the SplitMix64 finalizer.
std::uint64_t fnv64(std::string_view s);
std::uint64_t mix64(std::uint64_t h);

struct topEntry {
  std::string skey;
  double fkey = 0;
  std::uint32_t count = 0;
  bool operator==(const topEntry&) const = default;
};
// The at most 10 most frequent entries: higher count first, then the smaller
// fkey for equal skeys, else the bytewise smaller skey.
std::vector<topEntry> topEntries(const std::vector<topEntry>& entries);

struct bloomFilter {
  std::vector<std::uint64_t> bits;
  std::uint32_t m = 0;
  std::uint32_t k = 0;
  void add(std::uint64_t z);
  bool mayContain(std::uint64_t z) const;
};
bloomFilter newBloom(std::uint64_t n);

struct hyperLogLog {
  std::array<std::uint8_t, 1024> reg{};
  void add(std::uint64_t z);
  double estimate() const;
};

struct valHistogram {
  double lo = 0;
  std::vector<double> bound;
  std::vector<std::uint64_t> cum;
  double cdf(double x) const;
  double cdfBelow(double x) const;
  double estRange(std::string_view op, double x) const;
};
// Keys ascending with their record counts; none for no keys or total 0.
std::shared_ptr<const valHistogram> buildValHistogram(const std::vector<double>& keys,
                                                      const std::vector<std::uint64_t>& counts,
                                                      std::uint64_t total);

struct segStats {
  std::uint64_t covered = 0;
  std::uint64_t exc = 0;
  std::uint64_t ndv = 0;
  double min = 0;
  double max = 0;
  bool hasRange = false;
  std::vector<topEntry> top;
  std::shared_ptr<const bloomFilter> bloom;
  std::shared_ptr<const hyperLogLog> hll;
  std::shared_ptr<const valHistogram> hist;

  double avgTailCount() const;
  // Records holding exactly the categorical key (as posted).
  double estEqualStr(std::string_view value) const;
  // Fraction of posted values v with v op x.
  double estRange(std::string_view op, double x) const;
  // Fraction inside the probe's two-sided range.
  double estBand(const usableProbe& p) const;
};

}  // namespace rovel::collections
