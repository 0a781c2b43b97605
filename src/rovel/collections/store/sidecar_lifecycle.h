// Sidecars of a directory store's sealed segments over their life: written
// when the store closes (key index, zones, damage spans, and the attribute
// index of an in-memory index that covers the segment), published when it
// opens, and provisional in-memory key indexes for segments sealed since.
//
// A sidecar describes its segment only through a key index that covers
// exactly the segment's used bytes: without one, nothing of it (attribute
// index, zones) is taken, since a reaped segment's sidecar can outlive it and
// meet a new segment of the same number. Failures leave the segment as it
// was; none is an error of the store.
//
// Locks: a first publication takes no store lock (a key index is published
// under one process-wide mutex; publications are rare). Replacements and
// reindexing run with the store's index mutex held by their caller and take
// a shard's lock under it, never the other way round: the order is the
// maintenance mutex, the index mutex, then a shard's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "rovel/collections/shard/segment_sidecars.h"

namespace rovel::collections {

class Collection;
class Segment;
class Shard;
class segIndex;
class readIndex;
class indexSpec;
class mmapSegIndex;
struct sidecarPrep;
struct sidecarSections;

// Writes a sealed segment's first sidecar (key index, zones, damage spans,
// and the attribute index of idx, or without idx one built from the records
// under the current definitions) and publishes it; nothing happens for a
// segment without a file or with a published key index.
void sealSegmentIndex(Collection& c, base::Fs& fs, Segment& seg, const segIndex* idx);
// buildSegIndex over seg's first n bytes, the definitions' names found among
// the ids of seg's own name dictionary when it has one.
std::unique_ptr<segIndex> buildSegIndexInOwnNames(const Segment& seg, std::uint32_t n, const indexSpec& spec,
                                                  bool verifyReads);
// The same for a segment a rewrite has just put in place of shard's source,
// also when the rewrite carried the source's key index over to it.
void sealRewrittenSegment(Collection& c, base::Fs& fs, std::size_t shard, Segment& seg);
// Publishes what readSidecar took: nothing without a key index covering the
// segment's used bytes; then the zones (when the segment has none), the key
// index and the mapped attribute index. False when nothing was published
// (or another publication came first).
bool publishSidecarRead(Collection& c, Segment& seg, sidecarPrep&& prep);
bool publishSidecar(Collection& c, base::Fs& fs, Segment& seg, const std::string& path);
// At open: publishes the sidecars of the shard's sealed segments, and
// upgrades those published: zones computed for an append-only shard's
// segments that have none written into a sidecar whose zone section is
// missing or of an older form, and stale trailer hints rewritten.
void publishSidecarsAtOpen(Collection& c, base::Fs& fs, Shard& sh);
// Writes the segment's zones into its sidecar (with a fresh key section and
// the current damage section and tail fields) when the sidecar's zone
// section is empty or not of the current form; every other section is kept.
// False when nothing was written: no zones, no sidecar whose key index covers
// the segment, zones already current, or a failed write.
bool persistSegZonesUpgrade(Collection& c, base::Fs& fs, Segment& seg);
// The bytes of a rewritten sidecar of seg: s with key as its key section and
// the segment's current damage section and tail fields (used extent,
// dictionary and columnar payload records), so that no tail hint outlives
// what it described.
[[nodiscard]] base::Result<std::string> sidecarBytesFor(const Segment& seg, sidecarSections s, std::string_view key);
// Whether a sidecar's key flags and column hint are behind the segment: it
// now qualifies for an absence flag the key flags lack, or it has a columnar
// payload the hint does not name.
[[nodiscard]] bool segTrailerHintsStale(const Segment& seg, std::uint32_t colHint, std::uint16_t keyFlags);
// Rewrites a published segment's sidecar with its key section re-flagged to
// the segment's absence flags ORed with the old ones, and the current
// damage section and tail fields, when its hints are stale.
bool persistSegTrailerHintsUpgrade(base::Fs& fs, Segment& seg, std::uint32_t colHint);
// At close, the shard's write lock held: first sidecars for the sealed
// segments that have none.
void sealSidecarsLocked(Collection& c, base::Fs& fs, Shard& sh);
// After writes: provisional in-memory key indexes for sealed segments that
// have no key index yet (one atomic load per shard when none was sealed).
void indexSealedSegments(Collection& c);
// The segment's in-memory index when it covers the segment's used bytes
// under the store's current definitions (hold keeps it alive), else null.
const segIndex* coveringSegIndex(const Collection& c, const Segment& seg, std::shared_ptr<const readIndex>* hold);


// ---- replacing and reindexing sealed segments (the index mutex held, the
// segment pinned) ----
// Writes bytes over the segment's sidecar at path and switches the segment
// to it under the shard's write lock. False, the segment unchanged, when the
// file cannot be written or read back, its key index does not cover the
// segment, or it lacks a usable attribute index the segment's current one
// has (the new file stays on disk).
bool installSidecar(Collection& c, base::Fs& fs, Shard& sh, Segment& seg, const std::string& path,
                    std::string_view bytes);
// The segment's sealed index rebuilt whole under spec: zones recomputed on an
// append-only shard, then a new sidecar (file segments) or a new in-memory
// section (segments without a file).
bool reindexSealed(Collection& c, base::Fs& fs, Shard& sh, Segment& seg, const indexSpec& spec);
void rezoneSealed(Collection& c, Shard& sh, Segment& seg);
// The segment's zones, or ones computed now (not stored) on an append-only
// shard with zone attributes.
std::shared_ptr<const zoneMap> zonesForSeg(Collection& c, Shard& sh, Segment& seg);
bool reindexSealedFile(Collection& c, base::Fs& fs, Shard& sh, Segment& seg, const segIndex& idx);
bool reindexSealedAnon(Shard& sh, Segment& seg, const segIndex& idx);
// A memory store's sealed segment: idx (the segment's current index, covering
// it) encoded as a section held in memory and answered from there.
void sealSegmentIndexAnon(Segment& seg, const segIndex* idx);
std::shared_ptr<const mmapSegIndex> sealedIndexAnon(const segIndex& idx);
// First sidecars for the shard's sealed segments without a key index, then
// the keys of key-indexed segments dropped from the shard's key directory.
void sealAndEvictShard(Collection& c, base::Fs& fs, Shard& sh);

}  // namespace rovel::collections
