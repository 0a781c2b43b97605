// Grouped aggregates over the projected scans of table readers: the strategy
// that answers any request, used for a view (its backing table, then its
// sealed archive), an archive table, and a table without strategies of its
// own. A caller without the private-attribute right passes redact, and every
// source is then read as such a caller reads it.
//
// Safe from many threads at once; one call runs on its caller's thread.
#pragma once

#include <span>

#include "base/error.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::dbrpc {

// The sources are opened first, so that a bad constraint fails before a row
// is read; only the first source's scan counters go to q.Stats.
[[nodiscard]] base::Result<AggRows> aggregateReaders(std::span<TableReader* const> sources, const AggQuery& q,
                                                     bool redact);

}  // namespace rovel::dbrpc
