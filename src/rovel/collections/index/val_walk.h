// The value postings of one attribute walked in key order from either end,
// over either index form (the in-memory segIndex or a mapped sealed one):
// what an ordered read needs to find its best values without reading
// records.
//
// Threads: reads an immutable index only; any number of calls at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "rovel/collections/index/bitmap.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/index/usable_probe.h"

namespace rovel::collections {

// The definition signature the index was built for; none for an index form
// that is neither a segIndex nor a mapped one.
std::optional<std::uint64_t> indexSpecGen(const readIndex& ix);

// visit(key, records) for each posted key of attribute id, largest first
// when desc, else smallest first, until visit answers false. False when the
// index holds no value postings of id (or is of another form).
using valKeyVisitor = std::function<bool(double key, const Bitmap& records)>;
bool walkValKeys(const readIndex& ix, std::uint32_t id, bool desc, const valKeyVisitor& visit);

// visit(key, records) for each posted key of attribute id that the probe
// admits (a range, one-sided bound or equality with one number), smallest
// first, until visit answers false; every other key is passed over without
// reading its records. False when the index holds no value postings of id,
// is of another form, or the probe is of another shape.
bool walkValRange(const readIndex& ix, std::uint32_t id, const usableProbe& p, const valKeyVisitor& visit);

// walkValRange into unions: each admitted key's records are added to the
// union pick(key) names (none: the key is passed over), read in place on a
// mapped index where they can be. False as for walkValRange.
bool walkValRangeUnion(const readIndex& ix, std::uint32_t id, const usableProbe& p,
                       const std::function<postingUnion*(double key)>& pick);

// The records of id whose value the index could not post (not a literal):
// none under the same conditions as walkValRange.
std::optional<Bitmap> valExceptions(const readIndex& ix, std::uint32_t id);

// The members of b ascending until visit answers false; false then.
bool forEachMember(const Bitmap& b, const std::function<bool(std::uint32_t)>& visit);

}  // namespace rovel::collections
