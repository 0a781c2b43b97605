// Held sections: which rows' remnants hold which column attribute, per
// column ordinal, as one Roaring bitmap of segment rows each. A converted
// segment stores them in its payload (flag bit 1); without a usable section
// one walk over all remnants builds the same set, lazily and once. The same
// walk fills per-attribute row bitsets on demand. Block views answer for
// one block's rows.
//
// Column ordinals: the base schema's fields first (ordinal = field index),
// then each group schema's fields, groups in the segment's order. An
// attribute takes its base ordinal, else the one of the first group that has
// it, else none.
//
// Threads: the section parse and the walk each run once per published
// segment; the caches are guarded by their mutexes; all views may be called
// from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct roaring_bitmap_s;

namespace rovel::collections {

class columnarBlock;
struct colSegment;

using heldBitmap = std::shared_ptr<roaring_bitmap_s>;

struct heldSet {
  std::vector<std::uint32_t> ords;  // ascending
  std::vector<heldBitmap> bms;      // same order

  const roaring_bitmap_s* of(std::uint32_t ord) const;
  // An estimate of the memory held, in bytes.
  std::size_t size() const;
};

class heldSetBuilder {
 public:
  void mark(std::uint32_t ord, std::uint32_t row);
  // Ordinals ascending, each bitmap in its most compact containers.
  heldSet set();

 private:
  std::map<std::uint32_t, heldBitmap> m_;
};

struct heldAttr {
  std::vector<std::uint64_t> bits;  // row r: bit r % 64 of word r / 64
  bool ok = false;
};

// The held state of one published segment.
struct heldIndex {
  std::once_flag secOnce;
  bool secOK = false;
  heldSet sec;
  std::once_flag once;
  std::atomic<bool> built{false};
  bool ok = false;
  heldSet set;
  std::mutex excMu;
  std::map<std::pair<int, int>, int> uncomputed;  // (block's first row, field) -> count
  std::mutex attrMu;
  std::unordered_map<std::uint32_t, heldAttr> attrs;
};

// visit(segment row, global attribute id); false from the walk: it failed.
using heldVisit = std::function<void(std::uint32_t row, std::uint32_t id)>;
// Walks every remnant of a published segment (expanded), visiting each of
// its attributes; false when a remnant cannot be read or a name resolved.
using remnantWalker = std::function<bool(const heldVisit& visit)>;

// ---- the stored form ----
// The entries in the given order; nullopt when a bitmap does not serialise.
std::optional<std::string> marshalHeldSection(const std::vector<std::uint32_t>& ords,
                                              const std::vector<heldBitmap>& bms);
bool setHeldSet(colSegment& c, const heldSet& s);
// The framed section's bytes were taken; attaches them when well formed.
void readHeldSection(std::string_view sec, colSegment& c);
// Whether a portable bitmap's run containers declare at most 2047 runs each.
bool heldRunsBounded(std::string_view bytes);
std::optional<heldBitmap> heldBitmapView(std::string_view bytes, std::uint64_t rows);
std::optional<heldSet> parseHeldSection(std::string_view bytes, std::uint64_t rows);

// ---- ordinals ----
std::uint32_t heldOrdinalCount(const colSegment& c);
std::optional<std::uint32_t> heldOrdinalOf(const colSegment& c, std::uint32_t id);

// ---- the segment's held state ----
// (set, ok): the parsed section; nullopt without one.
std::optional<std::pair<const heldSet*, bool>> sectionSet(const colSegment& c);
// The index after its one-time walk; null without remnants to walk.
heldIndex* held(const colSegment& c);
// Walks the remnants: ordinals marked, extra (may be null) called for every
// pair first.
std::pair<heldSet, bool> scanHeldWith(const colSegment& c, const heldVisit* extra);
// The bitset of an attribute's rows (and those of also's non-column ids in
// the same walk); (empty, true) without remnants.
std::pair<std::vector<std::uint64_t>, bool> heldAttrBits(const colSegment& c, std::uint32_t id,
                                                         const std::vector<std::uint32_t>& also);

// ---- block views (rows are block rows) ----
struct heldViewResult {
  const heldSet* set = nullptr;
  bool haveSet = false;
  bool applicable = false;
};
heldViewResult heldView(const columnarBlock& b);
const roaring_bitmap_s* heldBitmapOf(const columnarBlock& b, const heldSet* s, std::uint32_t id);
bool heldAt(const columnarBlock& b, int row, std::uint32_t id);
bool heldKnown(const columnarBlock& b, int row, std::uint32_t id);
bool heldAny(const columnarBlock& b, std::uint32_t id);
bool heldEachOf(const columnarBlock& b, std::uint32_t id, const std::function<bool(int row)>& visit);

// ---- building ----
// The section of a converted segment from its rows' remnants (in row
// order); idsOf gives the global ids of a remnant's attributes (false: a
// name does not resolve).
bool attachHeldSections(colSegment& c, const std::vector<std::string>& remnants,
                        const std::function<bool(std::string_view remnant, std::vector<std::uint32_t>& ids)>& idsOf);
// The section of a merged segment: sources in merge order with their row
// counts; a source without a section takes its live segment's walk.
// (walked, ok).
std::pair<int, bool> mergeHeldSections(colSegment& target, const std::vector<const colSegment*>& sources,
                                       const std::vector<const colSegment*>& live,
                                       const std::vector<std::uint64_t>& rows);

}  // namespace rovel::collections
