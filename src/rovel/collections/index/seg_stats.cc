/*
 * Turns keys and counts into compact per-segment statistics and answers selectivity questions from
 * them. bloomFilter and hyperLogLog read raw bits of the hash they are given, so keys go through
 * fnv64 and mix64 first. segStats answers equality from the top entries, then the Bloom filter,
 * then the average of the remaining keys, and ranges from the histogram or, without one, from min
 * and max. Equality estimates are record counts, while range estimates are fractions from 0 to 1.
 */
#include "rovel/collections/index/seg_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rovel::collections {

std::uint64_t fnv64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    // The cast stops bytes from 0x80 up being sign-extended where char is signed, which would
    // change the high bits of h.
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {
// a comes before b.
bool before(const topEntry& a, const topEntry& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.skey == b.skey) return a.fkey < b.fkey;
  return a.skey < b.skey;
}
}  // namespace

std::vector<topEntry> topEntries(const std::vector<topEntry>& entries) {
  constexpr std::size_t kTop = 10;
  if (entries.size() <= kTop) {
    std::vector<topEntry> out = entries;
    std::sort(out.begin(), out.end(), before);
    return out;
  }
  std::vector<topEntry> out;
  out.reserve(kTop);
  for (const auto& e : entries) {
    // Once ten are held, an entry must come before the last one to get in, so the input is never
    // sorted as a whole.
    if (out.size() == kTop && !before(e, out.back())) continue;
    // The first position whose entry e comes before: after the ones it ties.
    auto pos = std::upper_bound(out.begin(), out.end(), e,
                                [](const topEntry& x, const topEntry& y) { return before(x, y); });
    if (out.size() == kTop) out.pop_back();
    out.insert(pos, e);
  }
  return out;
}

bloomFilter newBloom(std::uint64_t n) {
  // m ends as a power of two from 64 to 65536, which the mask in add and mayContain needs. For n =
  // 100, 1000 bits round up to 1024 and k is round(10.24 * 0.693) = 7. For n = 100000, m is capped
  // and k rounds to 0, hence the floor of 1.
  std::uint64_t m = 10 * n;
  if (m < 64) m = 64;
  if (m > 65536) m = 65536;
  m = std::bit_ceil(m);
  std::uint32_t k = 1;
  if (n > 0) {
    const double kk = std::round(static_cast<double>(m) / static_cast<double>(n) * 0.6931471805599453);
    k = static_cast<std::uint32_t>(kk);
  }
  if (k == 0) k = 1;
  if (k > 8) k = 8;
  bloomFilter b;
  b.m = static_cast<std::uint32_t>(m);
  b.k = k;
  b.bits.assign(m / 64, 0);
  return b;
}

void bloomFilter::add(std::uint64_t z) {
  const auto h1 = static_cast<std::uint32_t>(z);
  const auto h2 = static_cast<std::uint32_t>(z >> 32);
  for (std::uint32_t i = 0; i < k; i++) {
    // The k positions are derived from the two halves of z. Unsigned wrap-around does no harm
    // because mayContain repeats the same arithmetic.
    const std::uint32_t b = (h1 + i * h2) & (m - 1);
    bits[b / 64] |= std::uint64_t{1} << (b % 64);
  }
}

bool bloomFilter::mayContain(std::uint64_t z) const {
  // A filter without enough words can rule nothing out, so it answers maybe instead of reading
  // past bits.
  if (m == 0 || bits.size() * 64 < m) return true;
  const auto h1 = static_cast<std::uint32_t>(z);
  const auto h2 = static_cast<std::uint32_t>(z >> 32);
  for (std::uint32_t i = 0; i < k; i++) {
    const std::uint32_t b = (h1 + i * h2) & (m - 1);
    if ((bits[b / 64] & (std::uint64_t{1} << (b % 64))) == 0) return false;
  }
  return true;
}

void hyperLogLog::add(std::uint64_t z) {
  const auto j = static_cast<std::size_t>(z >> 54);
  // The top 10 bits chose the register and the other 54 move up. The bit set below them stops the
  // zero count at 54, so rank is at most 55.
  const std::uint64_t w = (z << 10) | 0x200;
  const auto rank = static_cast<std::uint8_t>(std::countl_zero(w) + 1);
  if (rank > reg[j]) reg[j] = rank;
}

double hyperLogLog::estimate() const {
  double s = 0;
  int zeros = 0;
  for (std::uint8_t r : reg) {
    s += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) zeros++;
  }
  const double e = 755541.746198293 / s;
  // Small sets are estimated from the registers still zero. With nothing added, s is 1024, e is
  // about 738 and the logarithm of 1 gives exactly 0.
  if (e <= 2560 && zeros > 0) return 1024 * std::log(1024.0 / zeros);
  return e;
}

std::shared_ptr<const valHistogram> buildValHistogram(const std::vector<double>& keys,
                                                      const std::vector<std::uint64_t>& counts,
                                                      std::uint64_t total) {
  if (keys.empty() || total == 0) return nullptr;
  double step = static_cast<double>(total) * 0.015625;
  if (step < 1) step = 1;
  auto h = std::make_shared<valHistogram>();
  h->lo = keys[0];
  h->bound.reserve(64);
  h->cum.reserve(64);
  std::uint64_t r = 0;
  double t = step;
  for (std::size_t i = 0; i < keys.size(); i++) {
    r += counts[i];
    // The last key closes a bucket however few records it has, so bound.back() is the highest key,
    // as cdf assumes.
    if (static_cast<double>(r) >= t || i + 1 == keys.size()) {
      h->bound.push_back(keys[i]);
      h->cum.push_back(r);
      // Counting on from r rather than from a fixed grid lets the buckets after a heavy key still
      // collect a full step.
      t = static_cast<double>(r) + step;
    }
  }
  return h;
}

double valHistogram::cdf(double x) const {
  if (cum.empty()) return 0;
  const double total = static_cast<double>(cum.back());
  if (cum.back() == 0 || x < lo) return 0;
  if (x >= bound.back()) return 1;
  // NaN fails every comparison above and lands here; it counts as below all.
  if (x != x) return 0;
  // x is below the last bound here, so i is in range. Records count as evenly spread within a
  // bucket: for keys 1, 2, 3 once each, cdf(1.5) is (1 + 0.5 * 1) / 3 = 0.5.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(bound.begin(), bound.end(), x) - bound.begin());
  const double b0 = i == 0 ? lo : bound[i - 1];
  const double c0 = i == 0 ? 0 : static_cast<double>(cum[i - 1]);
  const double width = bound[i] - b0;
  // No width: a first bucket of the one key lo, which x equals, so all of it
  // is at or below x.
  const double f = width > 0 ? (x - b0) / width : 1;
  return (c0 + f * (static_cast<double>(cum[i]) - c0)) / total;
}

double valHistogram::cdfBelow(double x) const {
  if (cum.empty()) return 0;
  const double total = static_cast<double>(cum.back());
  if (cum.back() == 0 || x <= lo) return 0;
  if (x > bound.back()) return 1;
  if (x != x) return 0;
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(bound.begin(), bound.end(), x) - bound.begin());
  // On a bound the whole bucket is left out, as if all its records held x. For the same three keys
  // cdfBelow(2) is 1/3.
  if (bound[i] == x) return i == 0 ? 0 : static_cast<double>(cum[i - 1]) / total;
  return cdf(x);
}

double valHistogram::estRange(std::string_view op, double x) const {
  double v;
  if (op == "<") {
    v = cdfBelow(x);
  } else if (op == "<=") {
    v = cdf(x);
  } else if (op == ">") {
    v = 1 - cdf(x);
  } else if (op == ">=") {
    v = 1 - cdfBelow(x);
  } else {
    return 1;
  }
  return std::clamp(v, 0.0, 1.0);
}

double segStats::avgTailCount() const {
  // Signed, so that a top list longer than ndv gives a negative tail rather than a huge one.
  const auto tail = static_cast<std::int64_t>(ndv) - static_cast<std::int64_t>(top.size());
  if (tail <= 0) return 1;
  std::uint64_t s = 0;
  for (const auto& t : top) s += t.count;
  const std::uint64_t rest = covered - exc;
  if (s >= rest) return 1;
  return std::max(1.0, static_cast<double>(rest - s) / static_cast<double>(tail));
}

double segStats::estEqualStr(std::string_view value) const {
  for (const auto& t : top) {
    if (t.skey == value) return t.count;
  }
  if (bloom && !bloom->mayContain(mix64(fnv64(value)))) return 0;
  return avgTailCount();
}

double segStats::estRange(std::string_view op, double x) const {
  if (x != x) return 0;
  if (hist) return hist->estRange(op, x);
  if (hasRange && max > min) {
    // Values count as evenly spread from min to max, so strict and inclusive operators give the
    // same fraction.
    const double f = std::clamp((x - min) / (max - min), 0.0, 1.0);
    if (op == "<" || op == "<=") return f;
    if (op == ">" || op == ">=") return 1 - f;
    return 1;
  }
  if (op == "<") return x > min ? 1 : 0;
  if (op == ">") return x < min ? 1 : 0;
  if (op == "<=") return x >= min ? 1 : 0;
  if (op == ">=") return x <= min ? 1 : 0;
  return 0;
}

double segStats::estBand(const usableProbe& p) const {
  if (emptyBand(p) || p.fvals.empty()) return 0;
  const double a = estRange(p.op, p.fvals[0]);
  const double b = estRange(p.hiOp, p.hiVal);
  if (!hasRange || max <= min) return std::min(a, b);
  // Each side leaves out what lies beyond its own end, so the band is a + b - 1. Sides of 0.75 and
  // 0.75 leave 0.5.
  const double v = a + b - 1;
  return v > 0 ? v : 0;
}

}  // namespace rovel::collections
