// The seal-time drain: segments sealed by writes are handed, without making
// the writer wait, to one background task per store that converts them one
// at a time under the store's maintenance lock, taken only by attempts so
// that a stop is noticed within about 5 ms. A segment that cannot be
// converted stays in row form for the conversion passes. Closing the store
// stops the drain after the conversion in progress and drops what is queued.
#pragma once

#include <cstdint>

namespace rovel::collections {

class Collection;
class Segment;

// Interning first: InternAtSeal in an append-only directory store that keeps
// inline names. Its sealed segments are interned (by the appender) before
// they may be converted.
bool internFirst(const Collection& c);
// The seal hook: columnarizeAtSealNow, except under interning first, where
// the appender interns the sealed segments and then calls
// columnarizeAtSealNow itself.
void columnarizeAtSeal(Collection& c);
// Hands every newly sealed row segment of c to its drain.
void columnarizeAtSealNow(Collection& c);
// Stops c's drain: returns once no conversion of c runs; later hand-overs
// are dropped.
void stopColSeal(Collection& c);
// Whether seg is queued for, or in, a seal-time conversion.
bool colSealPendingSeg(const Collection& c, const Segment& seg);
// Segments the drains have converted since the process started.
std::int64_t colSealConverted();

}  // namespace rovel::collections
