// The join stream the entry points share (Join, JoinWire, JoinAggregate): the
// set-up with its options, returning a run that hands its rows to decoded or
// wire-form consumers. Internal to the join engine.
#pragma once

#include <functional>

#include "base/error.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_tuning.h"
#include "rovel/db/join/join_walk.h"

namespace rovel::db {

struct joinStreamOptions {
  bool orderFree = false;    // the caller does not need the rows in the scan side's order
  bool narrowReads = true;   // sides read narrowed to the attributes the join needs
  bool redacted = false;     // every side read through the tables' redacted reads
  joinTuning tuning;
};

using joinRunSeq = std::function<JoinEnd(const joinOutput& out)>;

// `limits` are the clamped ones. Every refusal and every failure to open a
// side is returned here, before any row is read.
[[nodiscard]] base::Result<joinRunSeq> joinStream(Catalog& cat, JoinSpec spec, const JoinLimits& limits,
                                                  JoinStats* stats, const joinStreamOptions& opts);

}  // namespace rovel::db
