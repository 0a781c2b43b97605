// The planning pieces of retention (retention.cc), exposed for tests: the
// live record count of a segment, the eviction plan by value profiles, and
// the order of segments by their largest profiled value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rovel/collections/shard/segment.h"

namespace rovel::collections {

class Shard;

// Records and system records (keys beginning with a 0 byte) framed in seg
// below its fill mark; markers and other non-data frames are not counted.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> segLiveCount(const Segment& seg);

struct evictionPlan {
  double cutoff = 0;       // the value below which records go; 0: no plan
  std::int64_t freed = 0;  // profiled bytes counted below the cut-off
  std::vector<std::size_t> whole;  // slots wholly below, ascending
  // Slots partly below, most bytes below first.
  std::vector<std::pair<std::size_t, std::int64_t>> straddling;
  bool ok = false;  // the plan reached its target
};

// The lowest-value buckets of the segments' profiles until toFree bytes are
// counted; open (the segment taking appends) is never part of it.
[[nodiscard]] evictionPlan planEviction(const std::vector<std::shared_ptr<Segment>>& segs,
                                        const Segment* open, std::int64_t toFree, const std::string& attr);

// The sealed slots profiled over attr without unknown bytes, by largest
// value ascending; the caller holds the shard's lock.
[[nodiscard]] std::vector<std::size_t> segsByValueAsc(const Shard& sh, const std::string& attr);

}  // namespace rovel::collections
