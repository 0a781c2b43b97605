// Helpers shared by the table's transaction and write paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/memory_budget.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/db.h"


namespace rovel::db::internal {

// Entries in square brackets, separated by single blanks.
std::string listText(const std::vector<std::string>& items);
// "rovel-db: bad constraint %q: " and the compiler's error.
[[nodiscard]] base::Result<vm::QueryPtr> compileConstraint(std::string_view constraint);
// The same, the parse booked as a phase of stats.
[[nodiscard]] base::Result<vm::QueryPtr> compileTimed(std::string_view constraint,
                                                      collections::ScanStats* stats);
// "archive: parsing constraint: " and the compiler's error.
base::Error archiveConstraintError(base::Error cause);

// ---- the change stream shared by mutable and archive tables (db_watch.cc) ----
// The store's watch from cursor with each event in the table's form. Not gated.
[[nodiscard]] base::Result<Seq<WatchEvent>> watchSeq(collections::Collection& store,
                                                     base::ContextPtr ctx,
                                                     std::string_view cursor, bool redact);

// ---- stored-form reads shared by mutable and archive tables (db_raw.cc) ----
// None for an unconstrained text (empty, or "true" in any letter case, around
// white space); otherwise compiled, the parse booked as a phase when timed.
// The compiler's error unwrapped: each table words its own.
[[nodiscard]] base::Result<vm::QueryPtr> compileRawConstraint(std::string_view constraint,
                                                            collections::ScanStats* stats,
                                                            bool timed);
// Projected raw records of store (every record for a null q). An
// unconstrained timed scan shares only the caller's phase recorder. Not gated.
DB::RawSeq rawProjectedSeq(collections::Collection& store, vm::QueryPtr q, const NameList& attrs,
                           bool chaseRefs, bool redact, collections::ScanStats* stats, bool timed);
// Records in the binary format, projected as rawProjectedSeq. Not gated.
DB::WireSeq rawWireSeq(collections::Collection& store, vm::QueryPtr q, const NameList& attrs,
                       bool chaseRefs, bool redact, collections::ScanStats* stats);
// Column batches of store (the scan's own counters to cols once walked): the constraint compiled ("rovel-db: bad
// constraint %q: " on failure; empty text as "true", the parse booked as a
// phase), then refused unless the store can serve a column scan. Not gated.
[[nodiscard]] base::Result<DB::ColumnSeq> columnSeq(collections::Collection& store,
                                                    std::string_view constraint,
                                                    const NameList& attrs, bool redact,
                                                    collections::ScanStats* stats,
                                                    collections::ColumnScanStats* cols = nullptr);
// The named attributes' values of each record of store matching q, private
// attributes withheld when redacting; counts go to stats. Not gated.
DB::RowSeq projectedRowsSeq(const collections::Collection& store, vm::QueryPtr q,
                            const NameList& attrs, collections::ScanStats* stats, bool redact);
// The constraint evaluates to boolean true for the record.
bool matches(const vm::Query& q, const ast::RovelPtr& ad);

// Grouped statistics from store's columns of the rows matching q (null:
// every row); declined when some grouped row holds a value that is not a
// number in an aggregate column, which MIN and MAX of the row engine would
// see. Not gated.
collections::GroupStatsResult columnGroupStats(const collections::Collection& store, const vm::Query* q,
                                               const std::vector<collections::GroupSpec>& specs,
                                               const std::vector<collections::GroupAggCol>& aggCols,
                                               const std::vector<std::string>& filters, bool redact,
                                               base::MemoryAccount* mem = nullptr,
                                               std::optional<base::Error>* memErr = nullptr);

// Statistic attributes as unfiltered aggregate columns of a grouped form.
std::vector<GroupAggCol> statCols(const NameList& statAttrs);

}  // namespace rovel::db::internal
