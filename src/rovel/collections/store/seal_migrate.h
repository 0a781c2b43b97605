// Pieces the seal migrations share: the walk over a segment's frames.
#pragma once

#include <cstdint>

#include "rovel/collections/shard/segment.h"
#include "rovel/collections/wire/fn_ref.h"

namespace rovel::collections {

// Calls visit(offset, frame length, flag word) for every frame of seg from
// offset 0 while the offset is below limit, jumping over damaged spans and
// ending at a frame length of 0 or a frame that would pass limit; visit
// answers false to stop. The caller keeps seg's bytes below limit alive.
void walkSegFrames(const Segment& seg, std::uint64_t limit,
                   wire::FnRef<bool(std::uint32_t off, std::uint32_t len, std::uint32_t flags)>
                       visit);

}  // namespace rovel::collections
