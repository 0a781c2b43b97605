/*
 * Builds and searches the per-segment data that spares a lookup from reading frames. A key index
 * is a packed byte string sorted by hash; FromPairs writes the layout that hashAt, offAt and
 * lookup read back, so the 12-byte stride must change in all of them together. Build and mayHold
 * must derive the same bits from a hash, or keys that are present would be ruled out. Zone maps
 * are joined into a fresh copy, leaving the inputs as they were.
 */
#include "rovel/collections/shard/segment_sidecars.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rovel::collections {

std::pair<std::uint32_t, bool> DamageSet::find(std::uint32_t off) const {
  // Finds the first span that ends after off. With spans [8, 16) and [32, 40), off 16 gives the
  // second, which starts past it, so the answer is no.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), off,
                             [](std::uint32_t o, const Span& s) { return o < s.end; });
  if (it != spans_.end() && off >= it->start) return {it->end, true};
  return {0, false};
}

KeyIndex KeyIndex::FromPairs(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) {
  // A stable sort keeps pairs with equal hashes in the order given, which lookup then passes on.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string bytes(pairs.size() * 12, '\0');
  for (std::size_t i = 0; i < pairs.size(); i++) {
    std::memcpy(bytes.data() + i * 12, &pairs[i].first, 8);
    std::memcpy(bytes.data() + i * 12 + 8, &pairs[i].second, 4);
  }
  return KeyIndex(std::move(bytes));
}

std::uint64_t KeyIndex::hashAt(std::size_t i) const {
  std::uint64_t h;
  std::memcpy(&h, bytes_.data() + i * 12, 8);
  return h;
}

std::uint32_t KeyIndex::offAt(std::size_t i) const {
  std::uint32_t o;
  std::memcpy(&o, bytes_.data() + i * 12 + 8, 4);
  return o;
}

void KeyIndex::lookup(std::uint64_t hash, std::vector<std::uint32_t>& out) const {
  std::size_t lo = 0, hi = size();
  // Lower bound: lo ends at the first entry whose hash is not below the wanted one, so the loop
  // after it meets every duplicate.
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (hashAt(mid) < hash) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (std::size_t i = lo; i < size() && hashAt(i) == hash; i++) {
    if (!(offAt(i) & 0x80000000u)) out.push_back(offAt(i));
  }
}

BloomFilter BloomFilter::Build(const KeyIndex& idx) {
  BloomFilter f;
  // About ten bits a key and seven probes: under one percent false positives.
  std::uint64_t want = std::max<std::uint64_t>(64, idx.size() * 10);
  // Three keys want 30 bits and get the floor of 64; 100 keys want 1000 and get 1024. A power of
  // two lets a mask stand for mod m.
  f.m = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::bit_ceil(want), 1u << 31));
  f.k = 7;
  f.bits.assign(f.m / 64, 0);
  for (std::size_t i = 0; i < idx.size(); i++) {
    const std::uint64_t h = idx.hashAt(i);
    const auto lo = static_cast<std::uint32_t>(h), hi = static_cast<std::uint32_t>(h >> 32);
    for (std::uint32_t j = 0; j < f.k; j++) {
      const std::uint32_t bit = (lo + j * hi) & (f.m - 1);
      f.bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  return f;
}

bool BloomFilter::mayHold(std::uint64_t hash) const {
  // A filter that was never built rules nothing out.
  if (m == 0) return true;
  const auto lo = static_cast<std::uint32_t>(hash), hi = static_cast<std::uint32_t>(hash >> 32);
  for (std::uint32_t j = 0; j < k; j++) {
    const std::uint32_t bit = (lo + j * hi) & (m - 1);
    if (!(bits[bit / 64] & (std::uint64_t{1} << (bit % 64)))) return false;
  }
  return true;
}

std::shared_ptr<const zoneMap> joinZones(const std::vector<std::shared_ptr<const zoneMap>>& zones) {
  if (zones.empty() || zones[0] == nullptr) return nullptr;
  auto out = std::make_shared<zoneMap>(*zones[0]);
  for (std::size_t i = 1; i < zones.size(); i++) {
    if (zones[i] == nullptr) return nullptr;
    for (auto it = out->begin(); it != out->end();) {
      auto other = zones[i]->find(it->first);
      if (other == zones[i]->end()) {
        // Step on before erasing, since erase invalidates the iterator it is given.
        out->erase(it++);
        continue;
      }
      it->second.Min = std::min(it->second.Min, other->second.Min);
      it->second.Max = std::max(it->second.Max, other->second.Max);
      it->second.Full = it->second.Full && other->second.Full;
      ++it;
    }
  }
  return out;
}

}  // namespace rovel::collections
