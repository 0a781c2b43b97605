/*
 * Turns the store's change feed into the table layer's event sequence and books query steps
 * against a scan's running counters. A watch is opened at once, so open errors come back directly,
 * but its Run starts only when a consumer is given to the returned sequence. Step timing works in
 * pairs: a start snapshot is taken before the work and endStep books the difference, both doing
 * nothing without a recorder.
 */
#include <algorithm>
#include <limits>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/watch.h"
#include "rovel/db/db.h"
#include "rovel/db/internal.h"
#include "rovel/db/watch.h"

namespace rovel::db {

// A kind past Lagged is delivered as Upsert, so 9 becomes Upsert. The cast to unsigned lets one
// comparison cover the whole range.
WatchEvent toWatchEvent(const collections::WatchEvent& e) {
  WatchEvent out;
  out.Kind = static_cast<std::uint8_t>(e.Kind) <= static_cast<std::uint8_t>(WatchKind::Lagged)
                 ? e.Kind
                 : WatchKind::Upsert;
  out.Key = e.Key;
  out.Ad = e.Ad;
  out.Cursor = e.Cursor;
  out.Stamp = e.Stamp;
  out.Reason = e.Reason;
  return out;
}

base::Result<Seq<WatchEvent>> internal::watchSeq(collections::Collection& store,
                                                base::ContextPtr ctx, std::string_view cursor,
                                                bool redact) {
  auto w = redact ? store.WatchRedacted(std::move(ctx), cursor) : store.Watch(std::move(ctx), cursor);
  if (!w) return std::unexpected(w.error());
  // The closure takes ownership of the watch, so the sequence stays usable after this call
  // returns.
  return Seq<WatchEvent>([w = std::move(*w)](const Consumer<WatchEvent>& consume) {
    // The consumer's answer goes straight back to Run, which is how a consumer ends the watch by
    // returning false.
    w.Run([&](const collections::WatchEvent& e) { return consume(toWatchEvent(e)); });
  });
}

base::Result<Seq<WatchEvent>> DB::watchAs(base::ContextPtr ctx, std::string_view cursor,
                                          bool redact) {
  VELMAR_ASSIGN_OR_RETURN(auto seq, internal::watchSeq(*c_, std::move(ctx), cursor, redact));
  // Both public variants pass through here, so redaction cannot change how the sequence is gated.
  return gated<WatchEvent>(std::move(seq));
}

base::Result<Seq<WatchEvent>> DB::Watch(base::ContextPtr ctx, std::string_view cursor) {
  return watchAs(std::move(ctx), cursor, false);
}

base::Result<Seq<WatchEvent>> DB::WatchRedacted(base::ContextPtr ctx, std::string_view cursor) {
  return watchAs(std::move(ctx), cursor, true);
}

base::Result<std::string> DB::WatchCursor() { return c_->WatchCursor(); }

base::Result<std::string> DB::ReadCursor(const std::map<std::size_t, std::uint64_t>& readAt) {
  return c_->ReadCursor(readAt);
}

std::uint64_t DB::WatchWatermark() const { return c_->WatchWatermark(); }

std::pair<NDVEstimate, bool> DB::AttrNDV(std::string_view attr) const {
  return features_->AttrNDV(attr);
}

// ---- query phase steps ----

base::Result<vm::QueryPtr> parseTimed(std::string_view text, collections::ScanStats* stats) {
  collections::QueryPhases* ph = collections::ScanStats::phases(stats);
  if (!ph) return vm::Parse(text);
  auto mark = collections::QueryPhases::Mark(ph);
  auto q = vm::Parse(text);
  // Recorded before the result is looked at, so a failed parse is timed too.
  collections::QueryPhases::Record(ph, collections::Phase::Parse, mark);
  return q;
}

StepStart beginStep(const collections::ScanStats* stats) {
  if (!stats || !stats->Phases) return {};
  StepStart s;
  s.mark = collections::QueryPhases::Mark(stats->Phases);
  s.scannedBefore = stats->SegmentsScanned;
  // Pruned and order-skipped segments count as one figure; endStep must add the same two counters
  // for its difference to hold.
  s.skippedBefore = stats->SegmentsPruned + stats->SegmentsOrderSkipped;
  return s;
}

namespace {
// Narrows without wrapping: -3 becomes 0 and 2^40 becomes 2147483647, where a plain cast of 2^40
// would give 0.
std::int32_t clampCount(std::int64_t n) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

// Needs the stats that beginStep saw. With totals of 5 scanned, 2 pruned and 1 order-skipped after
// a start at zero, the span holds 5 scanned and 3 skipped.
void endStep(collections::ScanStats* stats, const StepStart& start, collections::Step step,
             collections::StepOutcome outcome, std::int64_t rows) {
  if (!stats || !stats->Phases) return;
  collections::StepSpan span;
  span.Step = step;
  span.Outcome = outcome;
  span.Rows = clampCount(rows);
  span.SegmentsScanned = clampCount(stats->SegmentsScanned - start.scannedBefore);
  span.SegmentsSkipped =
      clampCount(stats->SegmentsPruned + stats->SegmentsOrderSkipped - start.skippedBefore);
  collections::QueryPhases::AddStep(stats->Phases, start.mark, span);
}

}  // namespace rovel::db
