// Per-segment postings: the secondary index of one segment's records, built
// over the first `upto` bytes of its arena against one index definition. For
// every categorical, value and composite index it holds the records under
// each indexed value, the records whose value could not be posted
// (exceptions) and the statistics the planner estimates from.
//
// A segIndex is private to the thread that builds it until finish() returns;
// after that it is never changed (only the lazily sorted categorical keys are
// filled, once), so any number of readers may share it, and an index extended
// later may share its bitmaps: a published bitmap is never written again.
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
#include <absl/container/flat_hash_set.h>

#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/composite.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/index_spec.h"
#include "rovel/collections/index/seg_stats.h"
#include "rovel/collections/index/text_index.h"
#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

class Segment;

// The maps' heterogeneous lookups take abseil's own string view.
inline absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// The records of an extent that hold no posting under one attribute (what
// an absent probe asks), taken once: the postings never change once
// published, and a top-k's count of the records without a number asks it of
// every segment on every statement.
class absentMemo {
 public:
  const Bitmap& get(const BitmapPtr& all, const BitmapPtr& posted) const;

 private:
  mutable std::once_flag once_;
  mutable BitmapPtr set_;
};

struct catPostings {
  absl::flat_hash_map<std::string, BitmapPtr> post;   // folded key
  absl::flat_hash_map<std::string, BitmapPtr> exact;  // spellings of keys spelt several ways
  // Folded key -> its only spelling, for keys spelt one way that differs
  // from the key; keys spelt several ways are in multiSpelt, their spellings
  // (the key itself included when it occurs) in exact.
  absl::flat_hash_map<std::string, std::string> exactCase;
  absl::flat_hash_set<std::string> multiSpelt;
  BitmapPtr exc;
  BitmapPtr posted;
  segStats stats;
  absentMemo absent;

  // The records whose value is exactly s, or null.
  const Bitmap* exactBitmap(std::string_view s) const;
  // The folded keys ascending bytewise; built once, on first use.
  const std::vector<std::string>& sortedKeys() const;
  // The number of sorted keys when they have been built, else 0.
  std::size_t sortedKeysBuilt() const {
    return keysBuilt_.load(std::memory_order_acquire) ? keys_->size() : 0;
  }

 private:
  mutable std::once_flag keysOnce_;
  mutable std::shared_ptr<const std::vector<std::string>> keys_;
  mutable std::atomic<bool> keysBuilt_{false};
};

struct valPostings {
  absl::flat_hash_map<double, BitmapPtr> post;  // no NaN; -0 is 0
  std::vector<double> sortedKeys;
  // Records under sortedKeys[0..i), for i up to their number: a range's
  // count without a lookup per key.
  std::vector<std::uint64_t> cumCounts;
  BitmapPtr exc;
  BitmapPtr posted;
  segStats stats;
  absentMemo absent;
};

struct compPostings {
  compositeSpec spec;
  absl::flat_hash_map<std::string, BitmapPtr> post;  // tuple key
  BitmapPtr exc;
  std::uint64_t excN = 0;

  // The answer of this composite to a conjunction, or none without a key.
  std::optional<compositeMatch> match(const std::vector<usableProbe>& probes) const;
};

// Where an index build counts what it walked and could not read.
struct indexBuildCounts {
  std::atomic<std::uint64_t>* framesWalked = nullptr;  // records and markers
};

class segIndex final : public readIndex, public indexPrimitives {
 public:
  std::uint32_t upto = 0;
  // The first byte the index answers for: 0, or a tail's start (seg's tail).
  std::uint32_t from = 0;
  std::uint64_t specGen = 0;
  BitmapPtr all;
  // The delta frames of the extent (records that hold only what they
  // changed), null when there are none: what a read of a table with delta
  // records adds to a tail index's candidates.
  BitmapPtr deltas;
  absl::flat_hash_map<std::uint32_t, std::unique_ptr<catPostings>> cat;
  absl::flat_hash_map<std::uint32_t, std::unique_ptr<valPostings>> val;
  absl::flat_hash_map<std::string, std::unique_ptr<compPostings>> comp;
  absl::flat_hash_map<std::string, std::unique_ptr<textPostings>> text;  // by text index key

  segIndex();
  ~segIndex();
  segIndex(const segIndex&) = delete;
  segIndex& operator=(const segIndex&) = delete;

  // Posts one readable record (its encoded form) at offset under every
  // categorical, value and composite index of spec.
  void indexRecord(std::uint32_t offset, std::string_view record, const indexSpec& spec,
                   const nameDict* dict);
  // Notes one record frame in `all`, and in `deltas` when it is a delta.
  void noteFrame(std::uint32_t offset, bool delta = false);
  // Turns the postings into published form with their statistics; once.
  void finish();

  const catPostings* catFor(std::uint32_t id) const;
  const valPostings* valFor(std::uint32_t id) const;

  // The positions [lo, hi) of the sorted keys of a categorical prefix probe.
  std::optional<std::pair<std::size_t, std::size_t>> catPrefixSpan(const usableProbe& p) const;
  // Each categorical value of attribute id in its canonical spelling, then
  // each case-exact spelling; false when the visitor stopped.
  bool catCanonicalValues(std::uint32_t id,
                          const std::function<bool(std::string_view)>& visit) const override;
  // Records holding exactly value; none when the attribute or value has no postings.
  std::optional<std::uint64_t> catValueCount(std::uint32_t id, std::string_view value) const override;

  // readIndex
  std::optional<Bitmap> candidateOffsets(const probeList& probes) const override;
  std::optional<Bitmap> candidateOffsetsGroups(const probeGroups& groups) const override;
  compositeChoice compositeCandidates(const probeList& probes) const override;
  std::uint32_t coveredUpto() const override { return upto; }
  std::uint32_t coveredFrom() const override { return from; }
  bool covers(const probeList& probes) const override;
  bool coversGroups(const probeGroups& groups) const override;
  double estCandidates(const usableProbe& p) const override;
  bool skipsPrefix(const probeList& probes) const override;

  // The cardinality of candidateOffsets(probes), counted from the postings
  // without building the set where the answer allows (one probe, or two
  // intersected); none for an empty conjunction. What an index-answered
  // count takes.
  std::optional<std::uint64_t> candidateCount(const probeList& probes) const;

  // indexPrimitives
  Bitmap allOffsets() const override;
  bool bloomAbsent(const usableProbe& p) const override;
  std::optional<compositeMatch> compositeMatchOf(const probeList& probes) const override {
    return compositeMatchIn(probes);
  }
  bool coversProbe(const usableProbe& p) const override;
  std::optional<std::size_t> prefixKeyCount(const usableProbe& p) const override;
  Bitmap probeOffsets(const usableProbe& p) const override;
  std::uint64_t recordCount() const override;
  const segStats* statsFor(const usableProbe& p) const override;
  double textEstimate(const usableProbe& p) const override;
  // The candidates of a usable text probe (all records when a key has no
  // postings here).
  Bitmap textOffsets(const textUsable& u) const;
  // The composite that answers the most probes of the conjunction.
  std::optional<compositeMatch> compositeMatchIn(const std::vector<usableProbe>& probes) const;

  // Starts an unfinished build for spec; indexRecord and noteFrame post into it.
  void startBuild(const indexSpec& spec);

 private:
  struct builder;
  void indexCompositeRecord(std::uint32_t offset, std::string_view record, const indexSpec& spec,
                            const nameDict* dict, const compositeSpec& c);
  // The candidate set of one probe: borrowed when it is exactly one posting
  // (an equality on one value, no exceptions), else built.
  struct probeSet {
    const Bitmap* borrowed = nullptr;
    std::optional<Bitmap> owned;
    const Bitmap& get() const { return borrowed != nullptr ? *borrowed : *owned; }
  };
  probeSet probeView(const usableProbe& p) const;
  // Records of one probe's candidate set, without building it where it is a
  // union of disjoint postings; none when it must be built.
  std::optional<std::uint64_t> probeCount(const usableProbe& p) const;
  // Posts the record whose nodes the builder holds under composite `which`.
  void postComposite(std::uint32_t offset, std::size_t which);
  std::unique_ptr<builder> b_;
};

using SegIndexPtr = std::shared_ptr<const segIndex>;

// The positions of the sorted keys that begin with prefix.
std::pair<std::size_t, std::size_t> strPrefixSpan(const std::vector<std::string>& sortedKeys,
                                                  std::string_view prefix);

// The postings of the frames of seg that begin in [from, to), unfinished;
// unreadable records are counted by reason and stay in `all` only, damaged
// spans are skipped, a zero frame length ends the walk.
std::unique_ptr<segIndex> indexSegRange(const Segment& seg, std::uint32_t from, std::uint32_t to,
                                        const indexSpec& spec, const nameDict* dict,
                                        bool verifyReads, indexBuildCounts counts = {});
// indexSegRange over [0, n), finished.
std::unique_ptr<segIndex> buildSegIndex(const Segment& seg, std::uint32_t n, const indexSpec& spec,
                                        const nameDict* dict, bool verifyReads,
                                        indexBuildCounts counts = {});

// The index of a segment covering what old covers and then what tail, the
// finished index of the frames from old's extent on, covers (from old's
// start): bitmaps of keys only one of them holds are shared, not copied.
// Null when the two were built for different definitions or old lacks
// postings the tail has (a rebuild is due then). Its cost grows with the
// keys of both, so the store keeps the growing end of a segment in a small
// tail index (Segment::tail) and folds it into the whole only now and then.
std::unique_ptr<segIndex> mergeSegIndex(const segIndex& old, const segIndex& tail);
// The ascending list sorted with the elements of extra merged in.
std::vector<double> mergeSorted(const std::vector<double>& sorted, std::vector<double> extra);

// Publishes idx as seg's in-memory index (what its windows offer as theirs),
// then clears the segment's tail index; readers that loaded the ones before
// keep using them. Readers load the tail before the index (shard/snapshot.cc),
// so none sees less covered than before.
void publishSegIndex(Segment& seg, std::shared_ptr<const segIndex> idx);
// Publishes tail, whose extent begins where seg's index ends, as seg's tail
// index.
void publishSegTail(Segment& seg, std::shared_ptr<const segIndex> tail);
// seg's tail index when it starts where idx ends under idx's definition,
// else null.
std::shared_ptr<const segIndex> segTailOf(const Segment& seg, const segIndex& idx);
// Whether tail is a tail index that starts where idx ends under idx's
// definition (both in-memory postings), so that the two answer together.
bool tailPairs(const readIndex& idx, const readIndex& tail);
// The delta frames of a tail index (its segIndex's deltas), null when none.
const Bitmap* tailDeltas(const readIndex& tail);

}  // namespace rovel::collections
