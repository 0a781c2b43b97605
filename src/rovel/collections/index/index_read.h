// Index reads: what one segment window's index offers the planner and the
// scans (readIndex), the smaller set of primitives each index form supplies
// (indexPrimitives), and the shared functions over those primitives: coverage,
// skip tests, candidate estimates, the selectivity order and the candidate
// sets of a conjunction or of disjunct groups.
//
// A candidate set is a fresh Bitmap of record offsets that the caller owns;
// "none" (an empty optional) and an empty set mean different things, as each
// call says. Candidates are a superset of the records that satisfy the probes
// within the covered extent: callers still evaluate each one.
//
// Threads: an index is immutable once published; every call here only reads
// it and may run on many threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/composite.h"
#include "rovel/collections/index/seg_stats.h"
#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

using probeList = std::vector<usableProbe>;
using probeGroups = std::vector<probeList>;

class indexPrimitives {
 public:
  virtual ~indexPrimitives() = default;
  // A copy of the set of every indexed record.
  virtual Bitmap allOffsets() const = 0;
  // The Bloom filter proves that none of the probe's values is posted.
  virtual bool bloomAbsent(const usableProbe& p) const = 0;
  // The composite index that answers part of the conjunction.
  virtual std::optional<compositeMatch> compositeMatchOf(const probeList& probes) const = 0;
  virtual bool coversProbe(const usableProbe& p) const = 0;
  // Keys with the probe's prefix, when known.
  virtual std::optional<std::size_t> prefixKeyCount(const usableProbe& p) const = 0;
  virtual Bitmap probeOffsets(const usableProbe& p) const = 0;
  virtual std::uint64_t recordCount() const = 0;
  virtual const segStats* statsFor(const usableProbe& p) const = 0;
  virtual double textEstimate(const usableProbe& p) const = 0;
};

struct compositeChoice {
  std::string key;
  bool ok = false;
  double est = 0;
};

class readIndex {
 public:
  readIndex() = default;
  // A copy works out its own delta frames: its extent may differ.
  readIndex(const readIndex&) {}
  readIndex& operator=(const readIndex&) { return *this; }
  virtual ~readIndex();
  // None when the conjunction is empty.
  virtual std::optional<Bitmap> candidateOffsets(const probeList& probes) const = 0;
  // None when there are no groups.
  virtual std::optional<Bitmap> candidateOffsetsGroups(const probeGroups& groups) const = 0;
  virtual bool catCanonicalValues(std::uint32_t id,
                                  const std::function<bool(std::string_view)>& visit) const = 0;
  virtual std::optional<std::uint64_t> catValueCount(std::uint32_t id,
                                                     std::string_view value) const = 0;
  virtual compositeChoice compositeCandidates(const probeList& probes) const = 0;
  virtual std::uint32_t coveredUpto() const = 0;
  // Where the covered extent begins: 0, but for the tail index of a segment
  // (Segment::tail), which covers [coveredFrom, coveredUpto) only.
  virtual std::uint32_t coveredFrom() const { return 0; }
  virtual bool covers(const probeList& probes) const = 0;
  virtual bool coversGroups(const probeGroups& groups) const = 0;
  virtual double estCandidates(const usableProbe& p) const = 0;
  // The records of the covered extent, superseded versions included.
  virtual std::uint64_t recordCount() const = 0;
  // No record of the covered extent can satisfy the conjunction.
  virtual bool skipsPrefix(const probeList& probes) const = 0;

  // The delta frames of the covered extent in the index's segment, as the
  // first reader that needed them found them, kept with the index: the frames
  // of its extent never change, and every query that reads delta records asks
  // for them in every window. Null until kept; noDeltaFrames() when there are
  // none. Read without a lock or a reference count.
  const Bitmap* deltaFrames() const { return deltas_.load(std::memory_order_acquire); }
  // Keeps d (null: none) unless another reader kept its own first; the kept
  // one, which lives as long as the index.
  const Bitmap* keepDeltaFrames(std::unique_ptr<const Bitmap> d) const;
  static const Bitmap* noDeltaFrames();

 private:
  mutable std::atomic<const Bitmap*> deltas_{nullptr};
};

// The union of the present sets among f(0) .. f(count-1), always fresh; 128
// or more present sets go through the library's multi-way union.
Bitmap unionPostings(std::size_t count, const std::function<const Bitmap*(std::size_t)>& f);
Bitmap runningOr(std::size_t count, const std::function<const Bitmap*(std::size_t)>& f);

bool indexCovers(const indexPrimitives& ix, const probeList& probes);
bool indexCanSkip(const indexPrimitives& ix, const usableProbe& p);
bool indexSkipsPrefix(const indexPrimitives& ix, const probeList& probes);
double indexEstCandidates(const indexPrimitives& ix, const usableProbe& p);
double estCandidatesFromStats(const segStats* stats, std::uint64_t records, const usableProbe& p);
double estPrefixCandidates(const indexPrimitives& ix, const usableProbe& p);
// Probe positions, most selective first (stable), and the estimates by position.
std::pair<std::vector<std::size_t>, std::vector<double>> indexSelectivityOrder(
    const indexPrimitives& ix, const probeList& probes);
std::optional<Bitmap> indexCandidateOffsets(const indexPrimitives& ix, const probeList& probes);
compositeChoice indexCompositeCandidates(const indexPrimitives& ix, const probeList& probes);
std::optional<Bitmap> indexCandidateOffsetsGroups(const indexPrimitives& ix,
                                                  const probeGroups& groups);

}  // namespace rovel::collections
