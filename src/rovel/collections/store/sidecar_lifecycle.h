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
// Locks: only a shard's lock, never under another store lock; publication of
// a key index is serialised by one process-wide mutex (publications are rare).
#pragma once

#include <memory>
#include <string>

#include "base/fs.h"

namespace rovel::collections {

class Collection;
class Segment;
class Shard;
class segIndex;
class readIndex;
struct sidecarPrep;

// Writes a sealed segment's first sidecar (key index, zones, damage spans,
// and the attribute index of idx when given) and publishes it; nothing
// happens for a segment without a file or with a published key index.
void sealSegmentIndex(Collection& c, base::Fs& fs, Segment& seg, const segIndex* idx);
// Publishes what readSidecar took: nothing without a key index covering the
// segment's used bytes; then the zones (when the segment has none), the key
// index and the mapped attribute index. False when nothing was published
// (or another publication came first).
bool publishSidecarRead(Collection& c, Segment& seg, sidecarPrep&& prep);
bool publishSidecar(Collection& c, base::Fs& fs, Segment& seg, const std::string& path);
// At open: publishes the sidecars of the shard's sealed segments.
void publishSidecarsAtOpen(Collection& c, base::Fs& fs, Shard& sh);
// At close, the shard's write lock held: first sidecars for the sealed
// segments that have none.
void sealSidecarsLocked(Collection& c, base::Fs& fs, Shard& sh);
// After writes: provisional in-memory key indexes for sealed segments that
// have no key index yet (one atomic load per shard when none was sealed).
void indexSealedSegments(Collection& c);
// The segment's in-memory index when it covers the segment's used bytes
// under the store's current definitions (hold keeps it alive), else null.
const segIndex* coveringSegIndex(const Collection& c, const Segment& seg, std::shared_ptr<const readIndex>* hold);

}  // namespace rovel::collections
