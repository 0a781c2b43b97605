// For tests and benchmarks: a join with the planners (build side, chain
// order, probes) or the parallel lanes switched off.
#pragma once

#include <cstdint>

#include "rovel/db/join/join.h"

namespace rovel::db {

struct joinTuning {
  bool planners = true;
  bool lanes = true;
  // The join reads as a keyless reader (the outer-driven batches' archive
  // lookups; the sides' own sources decide for themselves).
  bool redacted = false;
  // Narrows the probe index's hashes (bucketIndex::build), so that tests
  // can put keys on one chain or one tag.
  uint64_t indexHashMask = ~uint64_t{0};
};
[[nodiscard]] base::Result<JoinRowSeq> joinTuned(Catalog& cat, JoinSpec spec, JoinLimits limits,
                                                 JoinStats* stats, joinTuning tuning);

}  // namespace rovel::db
