// Run selection of the tiered merging of an archive's sealed segments: the
// tier rule (runs of segments small beside a tier size) and the count rule
// (too many sealed segments: runs aimed at the store's bytes spread over the
// target count). Both work over the sealed segments oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rovel/collections/shard/options.h"

namespace rovel::collections {

// One sealed segment as run selection sees it.
struct mergeCand {
  std::int64_t used = 0;
  bool refused = false;  // an earlier merge of it failed
};

// A run: the sealed segments [first, first + count).
struct mergeRun {
  std::size_t first = 0;
  std::size_t count = 0;
  friend bool operator==(const mergeRun&, const mergeRun&) = default;
};

// The tier size of o (defaults filled in) for a store whose retention keeps
// at most maxBytes (0 or less: no limit) in segments of segSize bytes; 0
// when the tier rule does not apply.
[[nodiscard]] std::int64_t mergeTier(const MergeOptions& o, std::int64_t maxBytes, std::int64_t segSize);
// The next run of the tier rule with tier size tier (above 0).
[[nodiscard]] std::optional<mergeRun> pickTierRun(const std::vector<mergeCand>& sealed, std::int64_t tier,
                                                  const MergeOptions& o);
// The next run of the count rule, at most budget bytes when 0 < budget <
// MaxSegmentBytes.
[[nodiscard]] std::optional<mergeRun> pickCountRun(const std::vector<mergeCand>& sealed, std::int64_t budget,
                                                   const MergeOptions& o);

}  // namespace rovel::collections
