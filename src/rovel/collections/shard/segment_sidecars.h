// What other parts of the store attach to a segment and the lookups read:
// damaged spans (found by recovery), key indexes of sealed segments and their
// Bloom filters, and zone maps of sealed segments. The store builds and
// attaches them (store/collection_sidecars.cc); a segment that has none
// (not sealed yet, or its index not built) is read by scanning its frames.
// All are immutable once published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace rovel::collections {

// The range of one attribute among a zone's records.
struct zoneRange {
  double Min = 0;
  double Max = 0;
  bool Full = false;  // every record holds a numeric value for it
};
// A sealed segment's zone map: attribute id (in the store's intern table) ->
// range. Attributes without a usable zone are absent.
using zoneMap = absl::flat_hash_map<std::uint32_t, zoneRange>;
// The zone maps of segments joined, as one segment holding all their records
// has them: only attributes every map zones; null when one map is missing.
std::shared_ptr<const zoneMap> joinZones(const std::vector<std::shared_ptr<const zoneMap>>& zones);

// A segment's damaged spans: sorted, not overlapping arena offsets [start, end).
class DamageSet {
 public:
  struct Span {
    std::uint32_t start, end;
  };
  explicit DamageSet(std::vector<Span> spans) : spans_(std::move(spans)) {}
  // When off lies inside a span, that span's end.
  [[nodiscard]] std::pair<std::uint32_t, bool> find(std::uint32_t off) const;
  const std::vector<Span>& spans() const { return spans_; }
  // The end of the last span.
  std::uint32_t end() const { return spans_.empty() ? 0 : spans_.back().end; }

 private:
  std::vector<Span> spans_;
};

// A key index: 12-byte entries (u64 key hash, u32 frame offset), sorted by hash.
class KeyIndex {
 public:
  // Takes the entries' bytes (a multiple of 12, sorted by hash).
  explicit KeyIndex(std::string entries) : bytes_(std::move(entries)) {}
  // Builds one from (hash, offset) pairs.
  static KeyIndex FromPairs(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs);
  std::size_t size() const { return bytes_.size() / 12; }
  std::uint64_t hashAt(std::size_t i) const;
  // Offsets (bit 31 clear) of the entries with this hash, in index order.
  void lookup(std::uint64_t hash, std::vector<std::uint32_t>& out) const;

 private:
  std::uint32_t offAt(std::size_t i) const;
  std::string bytes_;
};

// Bloom filter over a key index's hashes; probe j tests bit
// (lo + j * hi) mod m in 32-bit arithmetic, lo and hi the halves of the hash.
struct BloomFilter {
  std::vector<std::uint64_t> bits;
  std::uint32_t m = 0;  // a power of two
  std::uint32_t k = 0;
  static BloomFilter Build(const KeyIndex& idx);
  [[nodiscard]] bool mayHold(std::uint64_t hash) const;
};

}  // namespace rovel::collections
