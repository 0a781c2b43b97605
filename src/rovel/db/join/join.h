// The join engine's entry point: inner, left, cross, semi and anti joins of
// two sides or of a chain of sides (mutable tables, materialized views and
// archive tables of one catalog), run in the calling task or, when the
// catalog's lane tokens allow, in parallel lanes that deliver the same order.
//
// `Join` sets the run up (kind check, planning, compilation, read planning,
// opening every side's source) and returns a lazy row sequence; every refusal
// and every failure to open a side is returned then, before any row of any
// side is read. Calling the sequence first plans index probes (which read and
// hold the first side once), then loads every step's side into memory
// (hash buckets by equality key, or a plain list), then streams the first side
// and walks the steps depth first for each of its rows. The sequence returns
// how it ended: a limit or failure met while running is in `Err` of that end
// state (and of the caller's JoinStats when one was given), the rows already
// passed to the consumer standing; a consumer answering false ends the run at
// once without an error.
//
// Threads: many joins of one catalog may run at once. A sequence is called
// once, by one task; the JoinStats given must outlive that call and is
// written by that run only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/value.h"

namespace rovel::db {

class Catalog;

// How a run of a join sequence ended.
struct JoinEnd {
  std::optional<base::Error> Err;  // a limit or failure that cut the run short
  bool Stopped = false;            // the consumer answered false
  bool LimitReached = false;       // the join's Limit ended the scan
  int64_t Rows = 0;                // rows passed to the consumer
  bool Complete() const { return !Err && !Stopped; }
};

using JoinConsumer = std::function<bool(const RovelPtr& row)>;
using JoinRowSeq = std::function<JoinEnd(const JoinConsumer& consume)>;

// Each output row is a record with one attribute per side that has a row,
// named by the side's alias, holding that side's projected attributes.
// `limits` are clamped to the defaults; `stats` may be null.
[[nodiscard]] base::Result<JoinRowSeq> Join(Catalog& cat, JoinSpec spec, JoinLimits limits,
                                            JoinStats* stats);

// As Join for a caller who may not read private attributes: every side is read
// through the tables' redacted reads (no private attributes, values sealed at
// rest left closed), so that no term and no output row sees what such a
// caller may not.
[[nodiscard]] base::Result<JoinRowSeq> JoinRedacted(Catalog& cat, JoinSpec spec, JoinLimits limits,
                                                    JoinStats* stats);

// Capability answers of a catalog: chained joins and band joins run.
inline bool JoinsChains(const Catalog&) { return true; }
inline bool JoinsBands(const Catalog&) { return true; }

// For tests and benchmarks: the same join with every side read whole, never
// narrowed to the attributes it needs.
[[nodiscard]] base::Result<JoinRowSeq> joinWholeReads(Catalog& cat, JoinSpec spec, JoinLimits limits,
                                                      JoinStats* stats);


}  // namespace rovel::db
