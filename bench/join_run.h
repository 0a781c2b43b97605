// The joins of the join benchmarks, and one timed run of a join in process,
// its rows counted and its statistics and error kept.
#pragma once

#include <cstdint>
#include <string>

#include "run_stats.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join.h"
#include "rovel/db/join/join_tuning.h"

namespace bench {

// One join of a benchmark: ours as a spec, the peers' as SQL.
struct joinQuery {
  std::string name;
  rovel::db::JoinSpec spec;
  std::string sql;
};

struct joinOutcome {
  double ms = 0;
  std::int64_t rows = 0;
  std::string err;
  rovel::db::JoinStats st;
};

inline joinOutcome runJoinTuned(rovel::db::Catalog& cat, const rovel::db::JoinSpec& spec,
                                rovel::db::joinTuning tuning) {
  joinOutcome o;
  o.ms = timeMs([&] {
    auto seq = rovel::db::joinTuned(cat, spec, {}, &o.st, tuning);
    if (!seq) {
      o.err = seq.error().message();
      return;
    }
    rovel::db::JoinEnd end = (*seq)([&](const rovel::RovelPtr& r) {
      o.rows += r ? 1 : 0;
      return true;
    });
    if (end.Err) o.err = end.Err->message();
  });
  return o;
}

}  // namespace bench
