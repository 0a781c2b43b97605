// A sealed segment's attribute index answered from its section bytes
// (attr_section.h) in a mapping: parseMmapSidecar decodes the header, the
// directory and the statistics only; every probe reads the sorted key tables,
// the hash, the Bloom words and the bitmaps where they lie. The index offers
// the same reads as the in-memory segIndex, so planner and scans treat both
// alike.
//
// The installed Roaring library cannot view its portable form in place, so a
// bitmap is decoded on first use (bounded by its record's length, checked
// whole) into a process-wide cache of decoded sets, bounded in bytes, keyed by
// the index's serial and the record's offset; a union of many postings reads
// the small ones in place instead (postingUnion). Every offset read from the
// section is checked against it: a damaged offset reads as "not found" or an
// empty set, never outside.
//
// The index does not own the bytes: whoever mapped them keeps the mapping
// until the index and every set it handed out are dropped. Immutable after
// parsing (the record count and the value tables' search fences are made
// once, atomically); any number of threads may probe it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/index_spec.h"
#include "rovel/collections/index/seg_stats.h"

namespace rovel::collections {

struct mmapComposite {
  compositeSpec spec;  // ids, cats and key from the directory
  std::uint32_t off = 0;
};
struct mmapText {
  std::string key;
  std::uint32_t off = 0;
};

// Whether a and b hold the same ids (as sets of equal length).
bool sameIDSet(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

class mmapSegIndex final : public readIndex, public indexPrimitives {
 public:
  std::uint16_t version = 0;
  std::string_view data;
  std::uint32_t upto = 0;
  std::uint64_t specGen = 0;
  std::uint32_t allOff = 0;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> catDir, valDir;
  absl::flat_hash_map<std::uint32_t, segStats> catStats, valStats;
  std::vector<mmapComposite> comps;
  std::vector<mmapText> texts;

  mmapSegIndex();
  mmapSegIndex(const mmapSegIndex&) = delete;
  mmapSegIndex& operator=(const mmapSegIndex&) = delete;

  // readIndex
  std::optional<Bitmap> candidateOffsets(const probeList& probes) const override;
  std::optional<Bitmap> candidateOffsetsGroups(const probeGroups& groups) const override;
  bool catCanonicalValues(std::uint32_t id,
                          const std::function<bool(std::string_view)>& visit) const override;
  std::optional<std::uint64_t> catValueCount(std::uint32_t id, std::string_view value) const override;
  compositeChoice compositeCandidates(const probeList& probes) const override;
  std::uint32_t coveredUpto() const override { return upto; }
  bool covers(const probeList& probes) const override;
  bool coversGroups(const probeGroups& groups) const override;
  double estCandidates(const usableProbe& p) const override;
  bool skipsPrefix(const probeList& probes) const override;

  // indexPrimitives
  Bitmap allOffsets() const override;
  bool bloomAbsent(const usableProbe& p) const override;
  std::optional<compositeMatch> compositeMatchOf(const probeList& probes) const override;
  bool coversProbe(const usableProbe& p) const override;
  std::optional<std::size_t> prefixKeyCount(const usableProbe& p) const override;
  Bitmap probeOffsets(const usableProbe& p) const override;
  std::uint64_t recordCount() const override;
  const segStats* statsFor(const usableProbe& p) const override;
  double textEstimate(const usableProbe& p) const override;
  Bitmap textOffsets(const textUsable& u) const;

  // Text blocks (offsets of a block from the text directory). A block whose
  // stored offsets leave the section reads as empty; nothing outside the
  // section is ever read.
  std::optional<std::uint32_t> textBlock(std::string_view key) const;
  std::uint32_t textCount(std::uint32_t block) const;
  std::string_view textTok(std::uint32_t block, std::uint32_t i) const;
  std::uint32_t textLowerBound(std::uint32_t block, std::string_view tok) const;
  std::pair<std::uint32_t, std::uint32_t> textSpan(std::uint32_t block, std::string_view tok, bool prefix) const;
  // Field i (0: bitmap offsets, 1: counts) of token position j.
  std::uint32_t textField(std::uint32_t block, int field, std::uint32_t j) const;

  // Whether every index of spec has its block here: categorical and numeric
  // ids, composites over the same id sets (order and kinds aside), text keys.
  bool coversSpec(const indexSpec& spec) const;

  // Block lookups; block is a block offset from the directory.
  std::optional<std::uint32_t> catFind(std::uint32_t block, std::string_view s) const;
  std::optional<std::uint32_t> catFindExact(std::uint32_t block, std::string_view s) const;
  std::optional<std::uint32_t> catFindMPH(std::uint32_t block, std::string_view s) const;
  std::optional<std::uint32_t> catFindEq(std::uint32_t block, std::string_view s) const;
  std::pair<std::size_t, std::size_t> catPrefixSpan(std::uint32_t block, std::string_view prefix) const;
  bool catBloomAllAbsent(std::uint32_t block, const std::vector<std::string>& values) const;
  std::optional<std::uint32_t> valFind(std::uint32_t block, double x) const;
  // The first position of the value table at block whose value is not below
  // x (orEqual: not at or below x), of its n values.
  std::size_t valPartition(std::uint32_t block, std::uint32_t n, double x, bool orEqual) const;
  // Whether the value table at block (of n values) is searched through
  // fences: its values ascend strictly and hold no NaN.
  bool valFenced(std::uint32_t block, std::uint32_t n) const { return fenceOf(block, n) != nullptr; }
  // Makes the search fences of the value tables (parseMmapSidecar does).
  void addValFences();
  // The bitmap record at off, decoded (through the cache); empty when it
  // cannot be read or decoded.
  BitmapPtr bitmapAt(std::uint32_t off) const;
  // A copy of the bitmap record at off: a small one read from the section in
  // place, without the cache's lock; empty as for bitmapAt.
  Bitmap postingAt(std::uint32_t off) const;
  // (perfect-hash bytes, Bloom bytes) of the categorical blocks: a Bloom
  // block is 8 bytes and its words (8 for none), a perfect-hash block 4
  // bytes, the hash and a 4-byte key index per assigned slot (4 for none).
  // A block that cannot be read counts what could be.
  std::pair<std::int64_t, std::int64_t> sketchBreakdown() const;

 private:
  struct table;
  std::optional<table> catKeys(std::uint32_t block) const;
  std::optional<table> catExactRun(std::uint32_t block) const;
  std::optional<std::uint64_t> catBloomAt(std::uint32_t block) const;
  Bitmap unionAt(const std::vector<std::uint32_t>& offs) const;
  // The posting at off decoded from the section without the cache when it
  // is small (empty when it cannot be decoded); none when it is not.
  std::optional<Bitmap> smallPosting(std::uint32_t off) const;
  // into |= the posting at off (small ones read in place).
  void orPosting(Bitmap& into, std::uint32_t off) const;
  Bitmap allMinus(std::optional<std::uint32_t> off) const;
  // Every kFenceStride-th value of a value table, copied on its first search
  // into memory of its own: a search there, then in one short run of the
  // mapped table, meets a few cache lines where a search of the whole table
  // meets one on nearly every step. Left empty (searches read the table as
  // it is) unless the values ascend strictly and hold no NaN.
  // With them, a filter of the table's values, one 64-bit word per eight
  // values (a byte a value, where the mapped table holds twelve) and three
  // bits of one word set per value: an equality probe of a value the
  // segment does not hold (most segments, for a selective value) mostly
  // stops there, reading one word in memory instead of the mapped run.
  struct valFence {
    std::once_flag once;
    std::vector<double> keys;
    std::vector<std::uint64_t> filter;  // empty: no filter (too few values)
    // Whether the table's exceptions posting adds no record, so that a
    // point probe need not read it again.
    bool excEmpty = false;
    bool mayHold(double x) const;
  };
  static constexpr std::uint32_t kFenceStride = 16;
  const valFence* fenceOf(std::uint32_t block, std::uint32_t n) const;
  // valPartition through the fences f already found (none: the plain search).
  std::size_t partitionIn(const valFence* f, std::uint32_t block, std::uint32_t n, double x, bool orEqual) const;
  // valFind over the n values at block (bounds checked), given fenceOf's answer.
  std::optional<std::uint32_t> valFindIn(const valFence* f, std::uint32_t block, std::uint32_t n, double x) const;
  absl::flat_hash_map<std::uint32_t, std::unique_ptr<valFence>> fences_;  // by block; made once
  std::uint64_t serial_;
  mutable std::atomic<std::uint64_t> nrec_{0};
};

using MmapSegIndexPtr = std::shared_ptr<const mmapSegIndex>;

// The union of many postings, most of them small (a range over many values):
// a mapped posting made of plain arrays is read from the section in place,
// where a probe of the shared cache would cost more than reading it, and
// every other set is decoded (through the cache) and joined whole. Members of
// consecutive values mostly come ascending, which take() checks before it
// sorts. A small set of an in-memory index joins as its members too: most
// keys of a nearly unique attribute post one record, and joining those one
// at a time into a Roaring set costs a merge of what is there already.
class postingUnion {
 public:
  void addMapped(const mmapSegIndex& m, std::uint32_t off);
  void add(const Bitmap& b);
  void add(BitmapPtr b);
  Bitmap take();

 private:
  std::vector<std::uint32_t> members_;
  std::vector<BitmapPtr> held_;
  std::vector<const Bitmap*> sets_;
};

// Parses a section's header and directory (no checksum test: the loader
// tests it first). Fails with "archive: bad sidecar magic", "archive:
// unsupported sidecar version %d", "archive: corrupt sidecar: %d composites",
// "archive: corrupt sidecar: composite of %d attributes", "archive: corrupt
// sidecar text directory: %w" or "archive: corrupt sidecar directory: %w".
[[nodiscard]] base::Result<std::unique_ptr<mmapSegIndex>> parseMmapSidecar(std::string_view section);

// The decoded-bitmap cache's budget in bytes of decoded sets (0 or less
// keeps the current one); 256 MiB until set.
void setMappedBitmapCacheBudget(std::int64_t bytes);

}  // namespace rovel::collections
