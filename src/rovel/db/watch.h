// The table layer's view of a store's change stream, and the timing helpers
// that query steps book into a ScanStats' phase record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/store/watch.h"
#include "rovel/collections/shard/watch_hub.h"

namespace rovel::db {

using WatchKind = collections::WatchKind;
using WatchResetReason = collections::WatchResetReason;
// The table hands on the store's events in the store's own form.
using WatchEvent = collections::WatchEvent;

// One store event as the table hands it on: an unknown kind becomes an upsert.
WatchEvent toWatchEvent(const collections::WatchEvent& e);

// ---- query phase steps ----
// Compiles a constraint (the compiler's own error on failure), booking the
// time as the "parse" phase when stats carries a phase recorder.
[[nodiscard]] base::Result<vm::QueryPtr> parseTimed(std::string_view text,
                                                    collections::ScanStats* stats);
// The start of a step: a phase mark and the segment counters at this moment;
// all zero without stats or without a phase recorder.
struct StepStart {
  collections::PhaseMark mark;
  std::int64_t scannedBefore = 0;
  std::int64_t skippedBefore = 0;
};
StepStart beginStep(const collections::ScanStats* stats);
// Books one step span: rows and the growth of the scanned and skipped segment
// counters since beginStep, each clamped to 0 .. 2^31-1. Nothing without a
// phase recorder; past eight spans only the dropped count grows.
void endStep(collections::ScanStats* stats, const StepStart& start, collections::Step step,
             collections::StepOutcome outcome, std::int64_t rows);

}  // namespace rovel::db
