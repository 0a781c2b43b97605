// A segment's CurrentTime proof as the store reads it from and writes it to
// sidecar key indexes.
#pragma once

#include <string_view>

#include "rovel/collections/index/key_index.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/segment_ct.h"

namespace rovel::collections {

// Takes over the proof state a sidecar's key index carries (flag bit 0 clear:
// nothing known); the loaders call it for a key index that covers the segment.
void ctAdoptKIDX(Segment& seg, const mmapKeyIndex* k);
// Whether an encoded record's bytes can hold name as an inline attribute name:
// the byte of its length followed by its letters in any case. A cheap pre-test
// that spares decoding records that cannot name it.
[[nodiscard]] bool mayHoldInlineName(std::string_view rec, std::string_view name);

}  // namespace rovel::collections
