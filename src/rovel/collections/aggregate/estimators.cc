/*
 * Computes approximate distinct counts, exact medians and percentiles, and approximate quantiles
 * from values added one at a time. Text is hashed to a register and a rank, which the estimate
 * later turns into a count. Numbers either stay as raw 64-bit patterns, ordered only when a
 * quantile is asked for, or are reduced to logarithmic bucket counts. Both quantile paths choose
 * their position through quantileRank, so a fraction means the same rank in each. Asking for a
 * quantile leaves the stored data unchanged.
 */
#include "rovel/collections/aggregate/estimators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

namespace rovel::collections {

namespace {

// The HyperLogLog bias factor times 16,384 squared. This and kSmallRange, 2.5 times the register
// count, must change together with kRegisters.
constexpr double kAlphaMM = 193609743.86875492;
constexpr double kSmallRange = 40960;
// 1.01 / 0.99, the ratio between bucket bounds that lets one reported value lie within 1% of both
// ends.
constexpr double kGamma = 1.02020202020202;
constexpr double kZeroThreshold = 2.2250738585072014e-308;
constexpr double kRankTolerance = 1e-9;

const double kLnGamma = std::log(kGamma);

std::uint64_t hashText(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // The loop alone mixes the high bits poorly for short texts, and addText takes the register
  // index from those bits, so these steps spread the input across the whole word.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Rounds halves away from zero.
double roundAway(double x) { return std::round(x); }

}  // namespace

void approxDistinctAcc::setRegister(std::uint32_t idx, std::uint8_t rank) {
  if (!dense_.empty()) {
    dense_[idx] = std::max(dense_[idx], rank);
    return;
  }
  const std::uint32_t key = idx << 8;
  // Stored ranks are at least 1, so a key with rank 0 finds the register's entry if there is one,
  // else its sorted insertion point. Register 3 with rank 5 is stored as 773 and searched for as
  // 768.
  auto it = std::lower_bound(sparse_.begin(), sparse_.end(), key);
  if (it != sparse_.end() && (*it >> 8) == idx) {
    if ((*it & 0xFF) < rank) *it = key | rank;
    return;
  }
  if (sparse_.size() < kSparseMax) {
    sparse_.insert(it, key | rank);
    return;
  }
  dense_.assign(kRegisters, 0);
  for (std::uint32_t e : sparse_) dense_[e >> 8] = static_cast<std::uint8_t>(e & 0xFF);
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<std::uint32_t>().swap(sparse_);
  dense_[idx] = std::max(dense_[idx], rank);
}

void approxDistinctAcc::addText(std::string_view text) {
  const std::uint64_t h = hashText(text);
  any_ = true;
  const auto idx = static_cast<std::uint32_t>(h >> 50);
  // The shift drops the 14 index bits, and the bit set below the remaining 50 stops the zero count
  // there. Ranks therefore run from 1 to 51, inside the 64 slots of perRank.
  const auto rank = static_cast<std::uint8_t>(1 + std::countl_zero((h << 14) | 0x2000));
  setRegister(idx, rank);
}

void approxDistinctAcc::merge(const approxDistinctAcc& o) {
  if (!o.any_) return;
  any_ = true;
  if (!o.dense_.empty()) {
    for (std::size_t i = 0; i < o.dense_.size(); ++i)
      if (o.dense_[i] != 0) setRegister(static_cast<std::uint32_t>(i), o.dense_[i]);
    return;
  }
  for (std::uint32_t e : o.sparse_) setRegister(e >> 8, static_cast<std::uint8_t>(e & 0xFF));
}

std::uint64_t approxDistinctAcc::estimate() const {
  if (!any_) return 0;
  // S from a count of registers per rank, summed from the smallest terms up,
  // so both forms give the same S.
  std::uint64_t perRank[64] = {};
  std::uint64_t set = 0;
  if (!dense_.empty()) {
    for (std::uint8_t r : dense_) perRank[r]++;
    set = kRegisters - perRank[0];
  } else {
    for (std::uint32_t e : sparse_) perRank[e & 0xFF]++;
    set = sparse_.size();
    perRank[0] = kRegisters - set;
  }
  double s = 0;
  for (int r = 63; r >= 0; --r) s += static_cast<double>(perRank[r]) * std::ldexp(1.0, -r);
  double e = kAlphaMM / s;
  const std::uint64_t zeros = perRank[0];
  // With few registers set the raw estimate is biased, so the count comes from the empty ones. One
  // text leaves 16,383 zeros, and 16384 * ln(16384 / 16383) is about 1.00003, giving 1.
  if (e <= kSmallRange && zeros > 0)
    e = kRegisters * std::log(static_cast<double>(kRegisters) / static_cast<double>(zeros));
  (void)set;
  return static_cast<std::uint64_t>(roundAway(e));
}

std::int64_t quantileRank(std::int64_t n, double p) {
  if (n <= 0) return 0;
  const double x = static_cast<double>(n) * p;
  const double r = roundAway(x);
  double i = std::abs(x - r) <= kRankTolerance * std::max(1.0, std::abs(x)) ? r : std::floor(x);
  if (!(i >= 0)) i = 0;  // NaN and negatives
  // Compared as doubles before the cast, since converting a double too large for int64 is
  // undefined. For n = 4 and p = 1, i is 4 and the result 3.
  if (i > static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::int64_t>(i);
}

std::pair<double, bool> quantileNumber(const Value& v) {
  if (v.IsInteger()) return {static_cast<double>(v.intVal), true};
  if (v.IsReal()) return {v.AsReal(), true};
  return {0, false};
}

int cmpExact(std::uint64_t a, bool aReal, std::uint64_t b, bool bReal) {
  if (!aReal && !bReal) {
    const auto x = static_cast<std::int64_t>(a), y = static_cast<std::int64_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (aReal && bReal) {
    const double x = std::bit_cast<double>(a), y = std::bit_cast<double>(b);
    const bool xn = std::isnan(x), yn = std::isnan(y);
    // NaNs must tie with each other, or the sort would not have a consistent order.
    if (xn || yn) return xn && yn ? 0 : xn ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (aReal) return -cmpExact(b, bReal, a, aReal);
  // a an integer, b a real.
  const auto i = static_cast<std::int64_t>(a);
  const double r = std::bit_cast<double>(b);
  if (std::isnan(r)) return 1;
  // The conversion may round: 2^53 + 1 becomes 2^53. A tie with the real is therefore settled
  // below by comparing as integers.
  const double ia = static_cast<double>(i);
  if (r > ia) return -1;
  if (r < ia) return 1;
  if (r >= -9223372036854774784.0 && r < 9223372036854774784.0) {
    const auto ri = static_cast<std::int64_t>(r);
    if (i < ri) return -1;
    if (i > ri) return 1;
  }
  return -1;
}

bool exactNums::add(const Value& v) {
  if (v.IsInteger()) {
    bits_.push_back(static_cast<std::uint64_t>(v.intVal));
    if (!real_.empty()) real_.push_back(false);
    return true;
  }
  if (v.IsReal()) {
    // The first real gives every earlier integer its flag, keeping real_ parallel to bits_.
    if (real_.empty()) real_.assign(bits_.size(), false);
    bits_.push_back(std::bit_cast<std::uint64_t>(v.AsReal()));
    real_.push_back(true);
    return true;
  }
  return false;
}

void exactNums::append(const exactNums& o) {
  // Flags are extended before bits_ grows, because the backfill needs the old count.
  if (!real_.empty() || !o.real_.empty()) {
    if (real_.empty()) real_.assign(bits_.size(), false);
    if (o.real_.empty()) {
      real_.insert(real_.end(), o.bits_.size(), false);
    } else {
      real_.insert(real_.end(), o.real_.begin(), o.real_.end());
    }
  }
  bits_.insert(bits_.end(), o.bits_.begin(), o.bits_.end());
}

Value exactNums::quantile(bool median, double p) {
  const std::size_t n = bits_.size();
  if (n == 0) return NewUndefinedValue();
  if (real_.empty()) return intQuantile(median, p);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Sorts positions, not values, so bits_ and real_ stay paired.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return cmpExact(bits_[x], real_[x], bits_[y], real_[y]) < 0;
  });
  auto valueAt = [&](std::size_t i) {
    const std::uint32_t k = order[i];
    return real_[k] ? NewRealValue(std::bit_cast<double>(bits_[k]))
                    : NewIntValue(static_cast<std::int64_t>(bits_[k]));
  };
  auto realAt = [&](std::size_t i) {
    const std::uint32_t k = order[i];
    return real_[k] ? std::bit_cast<double>(bits_[k]) : static_cast<double>(static_cast<std::int64_t>(bits_[k]));
  };
  if (!median) return valueAt(static_cast<std::size_t>(quantileRank(static_cast<std::int64_t>(n), p)));
  // An odd count returns the middle value with its own kind; an even count gives a real.
  if (n % 2 == 1) return valueAt(n / 2);
  return NewRealValue((realAt(n / 2 - 1) + realAt(n / 2)) * 0.5);
}

// Integers equal under the order are the same value, so the stable order's
// answer is the selected one's, found without sorting the whole store.
Value exactNums::intQuantile(bool median, double p) {
  const std::size_t n = bits_.size();
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; i++) v[i] = static_cast<std::int64_t>(bits_[i]);
  const std::size_t at = median ? n / 2 : static_cast<std::size_t>(quantileRank(static_cast<std::int64_t>(n), p));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  if (!median || n % 2 == 1) return NewIntValue(v[at]);
  // nth_element leaves nothing larger in front of at, so the front's maximum is the lower middle
  // value. For {4, 1, 3, 2}, 2 and 3 give 2.5.
  const std::int64_t below = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at));
  // Converted before adding, since the integer sum could overflow.
  return NewRealValue((static_cast<double>(below) + static_cast<double>(v[at])) * 0.5);
}

void quantileSketch::store::addN(std::int64_t k, std::uint64_t n) {
  if (!any || k > max) {
    const std::int64_t prevLow = any ? max - (kMaxBuckets - 1) : k - (kMaxBuckets - 1);
    max = k;
    any = true;
    const std::int64_t low = k - (kMaxBuckets - 1);
    // A new maximum moves the window of 4,096 keys up, and counts that fall below it fold into its
    // lowest key, so the total is kept. Going from 5000 to 6000 moves the low end from 905 to
    // 1905.
    if (low > prevLow) {
      std::uint64_t folded = 0;
      auto end = counts.lower_bound(low);
      for (auto it = counts.begin(); it != end; ++it) folded += it->second;
      counts.erase(counts.begin(), end);
      if (folded > 0) counts[low] += folded;
    }
  }
  counts[std::max(k, max - (kMaxBuckets - 1))] += n;
}

std::uint64_t quantileSketch::store::total() const {
  std::uint64_t t = 0;
  for (const auto& [k, c] : counts) t += c;
  return t;
}

void quantileSketch::add(double x) {
  if (!std::isfinite(x)) return;
  if (std::abs(x) < kZeroThreshold) {
    zero_++;
    return;
  }
  if (x > 0) {
    // Bucket k holds values above kGamma^(k-1) up to kGamma^k, so 1 goes to bucket 0 and 100 to
    // bucket 231.
    pos_.addN(static_cast<std::int64_t>(std::ceil(std::log(x) / kLnGamma)), 1);
  } else {
    neg_.addN(static_cast<std::int64_t>(std::ceil(std::log(-x) / kLnGamma)), 1);
  }
}

Value quantileSketch::quantile(double p) const {
  const std::uint64_t n = neg_.total();
  const std::uint64_t t = n + pos_.total() + zero_;
  if (t == 0) return NewUndefinedValue();
  const auto r = static_cast<std::uint64_t>(quantileRank(static_cast<std::int64_t>(t), p));
  if (r < n) {
    std::uint64_t run = 0;
    // Negatives are keyed by magnitude, so the ascending order of values starts at the largest
    // key.
    for (auto it = neg_.counts.rbegin(); it != neg_.counts.rend(); ++it) {
      run += it->second;
      if (run > r) return NewRealValue(-(2 * std::pow(kGamma, static_cast<double>(it->first)) / (1 + kGamma)));
    }
  }
  // Here r is at least n, so the unsigned subtraction cannot wrap. With -100, -1, 0 and 5 at p =
  // 0.5, r and n are both 2 and the answer is 0.
  if (r - n < zero_) return NewRealValue(0);
  const std::uint64_t want = r - n - zero_;
  std::uint64_t run = 0;
  for (const auto& [k, c] : pos_.counts) {
    run += c;
    if (want < run) return NewRealValue(2 * std::pow(kGamma, static_cast<double>(k)) / (kGamma + 1));
  }
  return NewUndefinedValue();
}

}  // namespace rovel::collections
