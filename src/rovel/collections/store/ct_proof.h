// A segment's CurrentTime proof: which prefix of its frames is proven not to
// name CurrentTime, or that some record does. Proofs only grow; all fields are
// atomics, raised by compare-and-swap, so concurrent provers never lower them.
#pragma once

#include <cstdint>

#include "rovel/collections/index/key_index.h"
#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

// Raises seg's proven prefix to at least to.
void raiseCTProof(Segment& seg, std::int64_t to);
// No record of seg names CurrentTime below n, as far as proven.
[[nodiscard]] bool ctProven(const Segment& seg, std::uint64_t n);
// Takes over the proof state a sidecar's key index carries (flag bit 0 clear:
// nothing known); the loaders call it for a key index that covers the segment.
void ctAdoptKIDX(Segment& seg, const mmapKeyIndex* k);

}  // namespace rovel::collections
