// The table layer's view of a store's change stream, and the timing helpers
// that query steps book into a ScanStats' phase record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/query_phases.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/watch_hub.h"

namespace rovel::collections {
struct WatchEvent;
}

namespace rovel::db {

using WatchKind = collections::WatchKind;
using WatchResetReason = collections::WatchResetReason;

struct WatchEvent {
  WatchKind Kind = WatchKind::Upsert;
  std::string Key;   // upserts and deletes
  ast::RovelPtr Ad;  // upserts
  // Where to resume after this event (synced and live changes), else empty.
  std::string Cursor;
  // A live change's publication stamp; for synced the watch watermark.
  std::uint64_t Stamp = 0;
  WatchResetReason Reason = WatchResetReason::None;
};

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
