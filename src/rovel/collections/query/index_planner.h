// The planner of a store with indexes: turns a compiled query's probes into
// usable index probes by the rules of each index kind, estimates how many
// records they hand over from the segment indexes' statistics, refuses an
// index walk that would not pay, and scans shards through the candidates of
// each segment window (the covered extent from postings and the segment's
// tail index, delta records, and the rest read in full).
//
// Threads: every function may run on any number of reading threads at once;
// each call reads the table's index definition once. Indexes are immutable
// once published, so nothing here takes more than a shard's read lock while
// windows are pinned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/seg_stats.h"
#include "rovel/collections/index/usable_probe.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/vm/probe.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::collections {

// ---- probe usability and planning ----

// The attribute id of the probe under spec: resolved without case, and at
// the same nested path as the index (a probe with no path never uses an
// attribute indexed at one, nor the other way round).
std::optional<std::uint32_t> probeAttrID(const Collection& c, const indexSpec& spec,
                                         const vm::Probe& p);
std::optional<usableProbe> catUsable(std::uint32_t attrID, const vm::Probe& p);
std::optional<usableProbe> valUsable(std::uint32_t attrID, const vm::Probe& p);
// valUsable, and also the negated comparisons with one exactly comparable
// number: the probe as a test on a numeric column.
std::optional<usableProbe> numPredProbe(std::uint32_t attrID, const vm::Probe& p);
std::optional<usableProbe> compOnlyUsable(const indexSpec& spec, std::uint32_t attrID,
                                          const vm::Probe& p);
// The list without the component-only probes that no composite can pin.
std::vector<usableProbe> dropLooseComponents(const indexSpec& spec, std::vector<usableProbe> usable);

// The usable probes of one conjunction, coalesced and folded; empty when
// nothing is usable or the table has no index.
std::vector<usableProbe> planIndex(const Collection& c, const std::vector<vm::Probe>& probes);
// One list per group, or none when some group has no usable probe (or there
// are no groups).
std::optional<probeGroups> planIndexGroups(const Collection& c,
                                           const std::vector<vm::ProbeGroup>& groups);
// Whether an index serves the probe, its kind and the usable form.
IndexPlanner::probeKind probeIndexKind(const Collection& c, const vm::Probe& p);

// ---- candidate estimates ----

// The largest finite double: no estimate can be made.
inline constexpr double kNoIndexEstimate = kNoEstimate;

struct candidateEstimates {
  std::vector<double> est;
  std::vector<bool> known;
};
// Per probe, the current records it would hand over in the whole table: the
// sum of each shard's index estimates scaled by its currentShare, segments
// the zone scope rules out left out. known[i]: some segment estimated it.
candidateEstimates estimateCandidatesMany(const Collection& c, const std::vector<usableProbe>& probes,
                                          const zoneScope* scope);
// One shard's part of that before its current share: each probe's index
// estimates summed over the windows skip (given each window's position)
// leaves; known[i] is set where some window gave probe i one.
using WindowSkip = wire::FnRef<bool(std::size_t i, const SegWindow& w)>;
void shardRawEstimates(const std::vector<usableProbe>& probes, const WindowSet& windows, WindowSkip skip,
                       std::vector<double>& est, std::vector<bool>& known);
// The share of the records a shard's indexes post (superseded versions among
// them) that are current: its current records, those of the covered extents
// by their bytes, over the posted ones. Counted in records, not in dead
// bytes, since those also hold the markers, dictionaries and column payloads
// no index posts.
double currentShare(const Shard& sh, const Shard::Snapshot& snap);

// (refuse, fraction): on an append-only table, an index walk handing over
// more than 0.95 of the records is refused for a full scan.
std::pair<bool, double> overReadGate(const Collection& c, const std::vector<usableProbe>& usable,
                                     const zoneScope* scope);
inline constexpr double kOverReadFrac = 0.95;
// planIndex, then the gate: empty when the gate refuses.
std::vector<usableProbe> planRead(const Collection& c, const std::vector<vm::Probe>& probes,
                                  const zoneScope* scope);

// ---- candidate visiting ----

// The delta records of a shard's windows that index probes may miss: per
// segment, the live delta frames inside the extent its index covers.
struct deltaScope {
  std::vector<std::pair<const Segment*, Bitmap>> per;
  const Bitmap* of(const Segment* seg) const;
};
// The candidates of one probe list in the indexes of one scan's windows, each
// index asked once: the delta scope and the candidate walk would otherwise
// probe every window's index for the same list up to three times. Indexes
// are immutable and pinned with their windows for the scan; one thread.
class probeMemo {
 public:
  explicit probeMemo(const probeList& probes) : probes_(probes) {}
  const probeList& probes() const { return probes_; }
  // idx.candidateOffsets(probes()); valid until the memo is next asked.
  const std::optional<Bitmap>& of(const readIndex& idx);
  // The same handed over, for the last reader of idx's candidates: what of
  // kept is moved out (asked again, of probes once more).
  std::optional<Bitmap> take(const readIndex& idx);
  // idx.skipsPrefix(probes()).
  bool skips(const readIndex& idx);

 private:
  struct entry {
    const readIndex* idx;
    std::optional<std::optional<Bitmap>> cands;
    std::optional<bool> skips;
  };
  entry& at(const readIndex& idx);
  const probeList& probes_;
  // A shard holds few windows: a short list, kept inline.
  absl::InlinedVector<entry, 8> got_;
};

// What a shard scan already holds that its delta scope may reuse: the windows
// it pinned when they are every segment of the shard with bytes (no zone
// scope dropped one), and the memo of its own probe list.
struct deltaReuse {
  const WindowSet* whole = nullptr;
  probeMemo* memo = nullptr;
};

// The shard's delta scope for one conjunction; none when the store reads no
// delta records, there are no probes, or no served window holds one that may
// match. A delta record is dropped when its own postings decide against a
// probe, or when it lacks the probed attribute and no version of its key in
// the shard matches; that takes an index over every segment of the shard.
std::shared_ptr<const deltaScope> newDeltaScope(const Collection& c, std::size_t shard, std::uint64_t snapshot,
                                                const WindowSet& windows, const probeList& probes,
                                                bool ct, const deltaReuse& reuse = {});
// The offsets of the delta frames of the window's segment below upto.
std::optional<Bitmap> deltaCandidates(const Collection& c, std::uint32_t upto, const SegWindow& w);
// The same, shared: kept with the window's index when upto is its extent;
// null when there are none.
std::shared_ptr<const Bitmap> deltaFrames(const Collection& c, std::uint32_t upto, const SegWindow& w);
// The bytes of the tables of delta records' key hashes that delta scopes
// keep per segment (a probe's matching keys find the delta records that may
// inherit its value there); bounded, beside the postings in IndexSizes.
std::int64_t deltaKeyBytes();

class candidateSource {
 public:
  virtual ~candidateSource() = default;
  // The window's index when this scan may use it, else null.
  virtual const readIndex* index(const SegWindow& w) const = 0;
  // The candidates of the covered extent, delta candidates included; none
  // when neither the index nor the deltas give any.
  virtual std::optional<Bitmap> prefix(const readIndex& idx, ScanStats* stats,
                                       const SegWindow& w) const = 0;
  // The window's tail index where it answers this scan beside idx, the
  // window's index (windowTail), else null: that extent is walked then.
  virtual const readIndex* tail(const readIndex& idx, const SegWindow& w) const = 0;
  // The candidates of such a tail index (its delta records come with
  // prefix); none when it gives none.
  virtual std::optional<Bitmap> tailCandidates(const readIndex& t) const = 0;
};

class conjCandidates final : public candidateSource {
 public:
  // memo (when given) is of usable itself.
  conjCandidates(const probeList& usable, std::shared_ptr<const deltaScope> ds, bool ct,
                 probeMemo* memo = nullptr)
      : usable_(usable), ds_(std::move(ds)), ct_(ct), memo_(memo) {}
  const readIndex* index(const SegWindow& w) const override;
  std::optional<Bitmap> prefix(const readIndex& idx, ScanStats* stats,
                               const SegWindow& w) const override;
  const readIndex* tail(const readIndex& idx, const SegWindow& w) const override;
  std::optional<Bitmap> tailCandidates(const readIndex& t) const override { return own(t, nullptr); }

 private:
  // The index's own candidates, none when it skips them all.
  std::optional<Bitmap> own(const readIndex& idx, ScanStats* stats) const;
  const probeList& usable_;
  std::shared_ptr<const deltaScope> ds_;
  bool ct_;
  probeMemo* memo_;
};

class groupCandidates final : public candidateSource {
 public:
  groupCandidates(const probeGroups& groups, std::vector<std::shared_ptr<const deltaScope>> ds, bool ct)
      : groups_(groups), ds_(std::move(ds)), ct_(ct) {}
  const readIndex* index(const SegWindow& w) const override;
  std::optional<Bitmap> prefix(const readIndex& idx, ScanStats* stats,
                               const SegWindow& w) const override;
  const readIndex* tail(const readIndex& idx, const SegWindow& w) const override;
  std::optional<Bitmap> tailCandidates(const readIndex& t) const override { return own(t, nullptr); }

 private:
  std::optional<Bitmap> own(const readIndex& idx, ScanStats* stats) const;
  const probeGroups& groups_;
  std::vector<std::shared_ptr<const deltaScope>> ds_;
  bool ct_;
};

// Whether the window's records are proven, over its used bytes, not to name
// CurrentTime: only there may a query folded for the current time use an index.
bool ctProvenWindow(const SegWindow& w);
// The window's index when it covers the conjunction (or every group) and,
// for a query that reads CurrentTime, the window is proven free of it.
const readIndex* windowIndex(const probeList& probes, bool ct, const SegWindow& w);
const readIndex* groupsWindowIndex(const probeGroups& groups, bool ct, const SegWindow& w);
// The window's tail index when it pairs with idx, the window's index
// (index/seg_index.h tailPairs), covers the conjunction (every group), and
// the window has frames past idx; else null.
const readIndex* windowTail(const probeList& probes, const readIndex& idx, const SegWindow& w);
const readIndex* windowTailGroups(const probeGroups& groups, const readIndex& idx, const SegWindow& w);

// The groups that can still match, and whether every group contradicts itself.
std::pair<probeGroups, bool> liveGroups(const probeGroups& groups);

// Every visible candidate record of the windows, first window to last (last
// to first in reverse): per window the candidates of the covered extent, of
// the segment's tail index where it answers, and the frames neither covers,
// those first in reverse; a window without a usable index is walked whole.
// visit returns false to stop.
using CandidateRefVisitor = wire::FnRef<bool(const SegWindow& w, std::uint32_t off)>;
void forEachCandidateRef(std::uint64_t snapshot, const WindowSet& windows, const candidateSource& src,
                         bool reverse, ScanStats* stats, CandidateRefVisitor visit);

// One shard through the candidates of a conjunction / of disjunct groups;
// false when the visitor stopped.
bool scanShardIndexed(const Collection& c, std::size_t shard, const probeList& probes,
                      WireVisitor visit, const ScanPlan& plan);
bool scanShardIndexedGroups(const Collection& c, std::size_t shard, const probeGroups& groups,
                            WireVisitor visit, const ScanPlan& plan);

// Installs the planner of this file on the store (replacing any other).
void installIndexPlanner(Collection& c);

}  // namespace rovel::collections
