// Stored-form reads of an archive table (projected raw records, records in
// the binary format) and its change stream, over the same readers as a
// mutable table's, each sequence inside the archive's read gate.
#include "rovel/collections/store/collection.h"
#include "rovel/db/archive.h"
#include "rovel/db/internal.h"
#include "rovel/db/raw.h"
#include "rovel/db/watch.h"

namespace rovel::db {

using collections::ScanStats;

// The four QueryRawProjected variants end here and differ only in the flags they pass. The
// constraint is parsed at once, so a bad one fails the call itself; the records are read later,
// when the caller runs the returned sequence.
base::Result<ArchiveTable::RawSeq> ArchiveTable::rawProjectedAs(std::string_view constraint,
                                                                const NameList& attrs,
                                                                bool chaseRefs, bool redact,
                                                                ScanStats* stats, bool timed) {
  // timed is a flag of its own because the Stats variants ask for the timed parse even when their
  // stats pointer is null. The plain variants parse without any booking.
  auto q = timed ? parseTimed(constraint, stats) : vm::Parse(constraint);
  if (!q) return std::unexpected(internal::archiveConstraintError(q.error()));
  // The gate belongs to the run of the sequence, not to this call: a sequence obtained before
  // Close and run after it yields nothing. The query is moved in, so q must not be used past this
  // point.
  return gatedArch<collections::RawAd>(
      internal::rawProjectedSeq(store(), std::move(*q), attrs, chaseRefs, redact, stats, timed));
}

base::Result<ArchiveTable::RawSeq> ArchiveTable::QueryRawProjected(std::string_view constraint,
                                                                   const NameList& attrs,
                                                                   bool redact) {
  return rawProjectedAs(constraint, attrs, false, redact, nullptr, false);
}
base::Result<ArchiveTable::RawSeq> ArchiveTable::QueryRawProjectedStats(
    std::string_view constraint, const NameList& attrs, bool redact, ScanStats* stats) {
  // An empty attrs list asks for whole records, here as in the other raw queries.
  return rawProjectedAs(constraint, attrs, false, redact, stats, true);
}
base::Result<ArchiveTable::RawSeq> ArchiveTable::QueryRawProjectedRefs(std::string_view constraint,
                                                                       const NameList& attrs,
                                                                       bool redact) {
  return rawProjectedAs(constraint, attrs, true, redact, nullptr, false);
}
base::Result<ArchiveTable::RawSeq> ArchiveTable::QueryRawProjectedRefsStats(
    std::string_view constraint, const NameList& attrs, bool redact, ScanStats* stats) {
  // chaseRefs also brings in the attributes a requested one refers to: asking for w, stored as v +
  // 1, returns v as well.
  return rawProjectedAs(constraint, attrs, true, redact, stats, true);
}

// Counterpart of rawProjectedAs for records as encoded bytes. It has no timed flag: a caller that
// gives stats gets the timing, and a null pointer turns it off.
base::Result<ArchiveTable::WireSeq> ArchiveTable::rawWireAs(std::string_view constraint,
                                                            const NameList& attrs, bool chaseRefs,
                                                            bool redact, ScanStats* stats) {
  // Unlike vm::Parse this step also sees stats, since it treats a constraint that is simply true,
  // in any letter case and with blanks around it, as a plain scan that leaves the caller's scan
  // counters alone.
  auto q = internal::compileRawConstraint(constraint, stats, stats != nullptr);
  // Gives a parse failure the same "archive: parsing constraint" prefix as the projected reads, so
  // callers see one wording whichever form they ask for.
  if (!q) return std::unexpected(internal::archiveConstraintError(q.error()));
  return gatedArch<std::string_view>(
      internal::rawWireSeq(store(), std::move(*q), attrs, chaseRefs, redact, stats));
}

base::Result<ArchiveTable::WireSeq> ArchiveTable::QueryRawWire(std::string_view constraint,
                                                               const NameList& attrs,
                                                               bool redact) {
  return rawWireAs(constraint, attrs, false, redact, nullptr);
}
base::Result<ArchiveTable::WireSeq> ArchiveTable::QueryRawWireStats(std::string_view constraint,
                                                                    const NameList& attrs,
                                                                    bool redact,
                                                                    ScanStats* stats) {
  return rawWireAs(constraint, attrs, false, redact, stats);
}
base::Result<ArchiveTable::WireSeq> ArchiveTable::QueryRawWireRefs(std::string_view constraint,
                                                                   const NameList& attrs,
                                                                   bool redact) {
  return rawWireAs(constraint, attrs, true, redact, nullptr);
}
base::Result<ArchiveTable::WireSeq> ArchiveTable::QueryRawWireRefsStats(
    std::string_view constraint, const NameList& attrs, bool redact, ScanStats* stats) {
  return rawWireAs(constraint, attrs, true, redact, stats);
}

// ---- watches ----

base::Result<Seq<WatchEvent>> ArchiveTable::watchAs(base::ContextPtr ctx, std::string_view cursor,
                                                    bool redacted) {
  // An error from watchSeq goes back as it is, without the constraint prefix, as no constraint is
  // involved. ctx is handed over here and is empty afterwards.
  VELMAR_ASSIGN_OR_RETURN(auto seq, internal::watchSeq(store(), std::move(ctx), cursor, redacted));
  // A watch that was opened before Close and is run after it delivers no event.
  return gatedArch<WatchEvent>(std::move(seq));
}

base::Result<Seq<WatchEvent>> ArchiveTable::Watch(base::ContextPtr ctx, std::string_view cursor) {
  return watchAs(std::move(ctx), cursor, false);
}
base::Result<Seq<WatchEvent>> ArchiveTable::WatchRedacted(base::ContextPtr ctx,
                                                          std::string_view cursor) {
  return watchAs(std::move(ctx), cursor, true);
}

base::Result<ArchiveTable::ColumnSeq> ArchiveTable::QueryColumns(std::string_view constraint,
                                                                 const NameList& attrs,
                                                                 bool redact) {
  // Passes no scan counters and leaves cols to the default given in its declaration.
  return QueryColumnsStats(constraint, attrs, redact, nullptr);
}

// The constraint is passed on as text, so parsing happens inside internal::columnSeq and its error
// is returned unchanged from here.
base::Result<ArchiveTable::ColumnSeq> ArchiveTable::QueryColumnsStats(
    std::string_view constraint, const NameList& attrs, bool redact,
    collections::ScanStats* stats, collections::ColumnScanStats* cols) {
  VELMAR_ASSIGN_OR_RETURN(ColumnSeq seq,
                          internal::columnSeq(store(), constraint, attrs, redact, stats, cols));
  // Column batches go through the gate like rows do, so the store is read only while the gate is
  // held.
  return gatedArch(std::move(seq));
}

}  // namespace rovel::db
