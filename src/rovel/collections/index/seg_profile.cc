/*
 * Keeps a histogram of an attribute's values by bytes: with the records sorted by value, a break
 * is the value at which another bucketBytes is filled. finish builds it from pairs of value and
 * size, bytesBelow reads estimates from it, and mergeProfiles turns several histograms back into
 * such pairs and runs finish again. The blob writer and parser share one fixed layout, so field
 * order and offsets must change in both together.
 */
#include "rovel/collections/index/seg_profile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/crc.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

constexpr std::int64_t kDefaultBucket = 1 << 20;
// Magic 4, version 2, flags 2, seven 8-byte numbers and the name length 2 make 66. The 4-byte
// break count after the name gives the 70 in the size checks.
constexpr std::size_t kHead = 66;  // up to and including L

std::int64_t loadI64(const char* p) { return static_cast<std::int64_t>(LoadU64(p)); }
double loadF64(const char* p) { return std::bit_cast<double>(LoadU64(p)); }

}  // namespace

// Counts whole buckets that end below x: with buckets of 100 and breaks 2, 5, 9, x = 6 gives 200.
// The flag marks an exact answer, possible only above the largest value and with no bytes of
// unknown value.
std::pair<std::int64_t, bool> segProfile::bytesBelow(double x) const {
  if (!haveValues) return {0, false};
  if (x > valueMax && unknownBytes == 0) return {totalBytes, true};
  const auto i = std::lower_bound(breaks.begin(), breaks.end(), x) - breaks.begin();
  return {static_cast<std::int64_t>(i) * bucketBytes, false};
}

std::optional<segProfile> profileAcc::finish(std::int64_t bucket, std::int64_t recvMin,
                                             std::int64_t recvMax) const {
  if (total == 0) return std::nullopt;
  if (bucket <= 0) bucket = kDefaultBucket;
  segProfile p;
  p.attr = attr;
  p.totalBytes = total;
  p.unknownBytes = unknown;
  p.recvMin = recvMin;
  p.recvMax = recvMax;
  if (vals.empty()) {
    p.bucketBytes = bucket;
    return p;
  }
  std::vector<valueBytes> sorted = vals;
  std::sort(sorted.begin(), sorted.end(), [](const valueBytes& a, const valueBytes& b) { return a.v < b.v; });
  p.valueMin = sorted.front().v;
  p.valueMax = sorted.back().v;
  p.haveValues = true;
  std::int64_t sum = 0;
  for (const valueBytes& vb : sorted) sum += vb.n;
  // Less data than one bucket would leave no break at all, so the bucket shrinks to the data.
  if (sum > 0 && sum < bucket) bucket = sum;
  p.bucketBytes = bucket;
  std::int64_t c = 0, t = bucket;
  for (const valueBytes& vb : sorted) {
    c += vb.n;
    // One large value can fill several buckets and is then repeated: with buckets of 100, sizes
    // 60, 60 and 230 reach 60, 120 and 350, so the second value gives one break and the third
    // gives two.
    while (t <= c) {
      p.breaks.push_back(vb.v);
      t += bucket;
    }
  }
  return p;
}

std::string buildProfileBlob(const segProfile* p) {
  if (p == nullptr || p->attr.size() > 0xFFFF) return {};
  std::string out;
  base::ByteWriter w(&out);
  w.PutU32(kProfileMagic);
  w.PutU16(2);
  w.PutU16(p->haveValues ? 1 : 0);
  w.PutI64(p->bucketBytes);
  w.PutI64(p->totalBytes);
  w.PutI64(p->unknownBytes);
  w.PutU64(std::bit_cast<std::uint64_t>(p->valueMin));
  w.PutU64(std::bit_cast<std::uint64_t>(p->valueMax));
  w.PutI64(p->recvMin);
  w.PutI64(p->recvMax);
  w.PutU16(static_cast<std::uint16_t>(p->attr.size()));
  w.PutBytes(p->attr);
  w.PutU32(static_cast<std::uint32_t>(p->breaks.size()));
  for (double b : p->breaks) w.PutU64(std::bit_cast<std::uint64_t>(b));
  // The checksum covers everything written before it, so it has to come last.
  w.PutU32(base::Crc32(out));
  return out;
}

std::pair<std::optional<segProfile>, profileStatus> parseProfileBlob(std::string_view b, std::string_view attr) {
  constexpr auto bad = std::pair<std::optional<segProfile>, profileStatus>{std::nullopt, profileStatus::kUnusable};
  if (b.size() < kHead || LoadU32(b.data()) != kProfileMagic) return bad;
  std::uint16_t version, flags, len;
  std::memcpy(&version, b.data() + 4, 2);
  std::memcpy(&flags, b.data() + 6, 2);
  if (version != 1 && version != 2) return bad;
  segProfile p;
  p.bucketBytes = loadI64(b.data() + 8);
  p.totalBytes = loadI64(b.data() + 16);
  p.unknownBytes = loadI64(b.data() + 24);
  p.valueMin = loadF64(b.data() + 32);
  p.valueMax = loadF64(b.data() + 40);
  p.recvMin = loadI64(b.data() + 48);
  p.recvMax = loadI64(b.data() + 56);
  if (p.bucketBytes <= 0 || p.totalBytes < 0 || p.unknownBytes < 0 || p.totalBytes < p.unknownBytes) return bad;
  std::memcpy(&len, b.data() + 64, 2);
  if (b.size() < std::size_t{len} + 70) return bad;
  const std::string_view stored = b.substr(kHead, len);
  if (!attr.empty() && !base::AsciiEqualFold(stored, attr)) return bad;
  const std::uint64_t n = LoadU32(b.data() + kHead + len);
  // Worked out in 64 bits, where no 32-bit count can overflow it, and compared with the blob's
  // size before any space is reserved for the breaks.
  const std::uint64_t end = std::uint64_t{len} + 70 + 8 * n;
  if (b.size() < end) return bad;
  if (version == 2 && (b.size() != end + 4 || base::Crc32(b.substr(0, end)) != LoadU32(b.data() + end)))
    return bad;
  p.haveValues = flags & 1;
  if (n > 0 && !p.haveValues) return bad;
  p.attr = std::string(stored);
  p.breaks.reserve(n);
  for (std::uint64_t i = 0; i < n; i++) {
    const double v = loadF64(b.data() + kHead + len + 4 + 8 * i);
    // bytesBelow searches the breaks by halves, so they must not descend; equal neighbours are
    // allowed.
    if ((i > 0 && v < p.breaks.back()) || v < p.valueMin || v > p.valueMax) return bad;
    p.breaks.push_back(v);
  }
  // Version 1 is sound in form, but nothing proves its numbers.
  if (version == 1) return {std::nullopt, profileStatus::kRebuild};
  return {std::move(p), profileStatus::kValid};
}

std::optional<segProfile> mergeProfiles(const std::vector<const segProfile*>& profiles, std::int64_t bucket,
                                        std::string_view attr) {
  if (profiles.empty() || bucket <= 0) return std::nullopt;
  profileAcc acc;
  acc.attr = std::string(attr);
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  std::int64_t rmin = 0, rmax = 0;
  for (const segProfile* p : profiles) {
    if (p == nullptr || !base::AsciiEqualFold(p->attr, attr)) return std::nullopt;
    for (double b : p->breaks) acc.add(b, p->bucketBytes);
    // Bytes beyond the last full bucket have no break and are put at the largest value. With 250
    // known bytes, buckets of 100 and breaks 2 and 3, that is 100 at 2, 100 at 3 and 50 at the
    // maximum.
    const std::int64_t rest =
        p->totalBytes - p->unknownBytes - static_cast<std::int64_t>(p->breaks.size()) * p->bucketBytes;
    if (rest > 0 && p->haveValues) acc.add(p->valueMax, rest);
    if (p->unknownBytes > 0) acc.addUnknown(p->unknownBytes);
    if (p->haveValues) {
      lo = std::min(lo, p->valueMin);
      hi = std::max(hi, p->valueMax);
    }
    // Zero stands for no minimum, so it must not win: 0, 40 and 30 give 30.
    if (p->recvMin != 0 && (rmin == 0 || rmin > p->recvMin)) rmin = p->recvMin;
    rmax = std::max(rmax, p->recvMax);
  }
  auto out = acc.finish(bucket, rmin, rmax);
  // finish saw only breaks and maxima, and a first break can lie above the true minimum, so the
  // real bounds are put back.
  if (out && out->haveValues && lo <= std::numeric_limits<double>::max()) {
    out->valueMin = lo;
    out->valueMax = hi;
  }
  return out;
}

}  // namespace rovel::collections
