/*
 * Supplies the fallback behaviour of the catalogue, table and archive classes, so that a subclass
 * overrides only what it can do. Appends, inserts, joins and definitions return the error built by
 * unsupported without using their arguments. Limited queries and aggregates do real work: they go
 * through the object's Reader and refuse when it has none. Dropping, loading and saving exporter
 * state answer as if no exporter were defined.
 */
#include "rovel/dbrpc/catalog.h"

#include "rovel/db/join/join_agg.h"
#include "rovel/db/join/join_explain.h"

#include <fmt/format.h>

#include "rovel/dbrpc/agg_reads.h"
#include "rovel/dbrpc/read_table.h"

// The defaults of a catalogue that cannot change: every change is refused.
namespace rovel::dbrpc {
namespace {

// The argument is the subject of the sentence, so it must read well before "is": "rotation" gives
// "catalog: rotation is not supported by this catalog".
base::Error unsupported(std::string_view what) {
  return base::Error::New(fmt::format("catalog: {} is not supported by this catalog", what));
}

}  // namespace

base::Status CatalogArchive::AppendOld(std::string_view) { return std::unexpected(unsupported("appending")); }
base::Status CatalogArchive::AppendWire(std::string_view) { return std::unexpected(unsupported("appending")); }
base::Status CatalogArchive::AppendRecord(const std::shared_ptr<const ast::Rovel>&) {
  return std::unexpected(unsupported("appending"));
}
base::Result<int64_t> CatalogArchive::Rotate(int64_t) { return std::unexpected(unsupported("rotation")); }

base::Result<RecordSeqFn> CatalogArchive::QueryLimit(std::string_view constraint, int64_t limit, bool redact) {
  TableReader* rd = Reader();
  if (!rd) return std::unexpected(unsupported("querying"));
  auto seq = rd->Query(constraint, redact);
  if (!seq) return std::unexpected(seq.error());
  if (limit <= 0) return RecordSeqFn(std::move(*seq));
  // The closure owns the reader's sequence, because the local one is gone by the time the walk
  // starts. The count is local to the call, so each walk starts again from zero.
  return RecordSeqFn([seq = std::move(*seq), limit](const RecordVisit& visit) {
    int64_t n = 0;
    // With limit 2 the first record gives 1 < 2 and goes on; the second gives 2 < 2 and stops
    // without asking for a third. visit runs before the count, so the last allowed record is still
    // delivered, and a false from visit ends the walk at once.
    seq([&](const ast::RovelPtr& ad) { return visit(ad) && ++n < limit; });
  });
}

base::Result<AggRows> CatalogArchive::AggregateCols(const AggQuery& q, bool redact) {
  TableReader* rd = Reader();
  if (!rd) return std::unexpected(unsupported("aggregation"));
  // aggregateReaders takes a list of sources, here a list of one. The reader is only borrowed from
  // the archive.
  TableReader* const sources[] = {rd};
  return aggregateReaders(sources, q, redact);
}

// Refuses instead of returning an empty list, which would mean a table that has no key declared.
base::Result<std::vector<std::string>> CatalogTable::PrimaryKey() {
  return std::unexpected(unsupported("a primary key"));
}
base::Status CatalogTable::SetPrimaryKey(const std::vector<std::string>&) {
  return std::unexpected(unsupported("a primary key"));
}
base::Result<int64_t> CatalogTable::InsertSelectInto(const AggRows&, const std::vector<collections::GroupCol>&,
                                                     const std::vector<collections::AggSpec>&,
                                                     const std::vector<std::string>&) {
  return std::unexpected(unsupported("inserting"));
}

// The refusal comes before rows is walked or the stop test is asked, so nothing is read from the
// source.
base::Result<int64_t> CatalogTable::CopyRowsInto(const RecordSeqFn&, const std::vector<std::string>&,
                                                 const std::vector<std::string>&, const std::function<bool()>&) {
  return std::unexpected(unsupported("inserting"));
}

// Follows the same path as the archive's version, so a change to one probably belongs in both.
base::Result<AggRows> CatalogTable::AggregateCols(const AggQuery& q, bool redact) {
  TableReader* rd = Reader();
  if (!rd) return std::unexpected(unsupported("aggregation"));
  TableReader* const sources[] = {rd};
  return aggregateReaders(sources, q, redact);
}

// JoinRedacted calls Join by default, so this refusal covers both until Join is overridden. stats
// is left untouched.
base::Result<db::JoinRowSeq> Catalog::Join(const db::JoinSpec&, const db::JoinLimits&, db::JoinStats*) {
  return std::unexpected(unsupported("joining"));
}
base::Result<JoinWireRowSeq> Catalog::JoinWire(const db::JoinSpec&, const db::JoinLimits&, bool, db::JoinStats*) {
  return std::unexpected(unsupported("joining"));
}
base::Result<db::JoinExplain> Catalog::ExplainJoin(const db::JoinSpec&, const db::JoinLimits&) {
  return std::unexpected(unsupported("joining"));
}
base::Result<AggRows> Catalog::JoinAggregate(const db::JoinAggSpec&, const db::JoinLimits&, db::JoinStats*,
                                             const std::function<bool()>&) {
  return std::unexpected(unsupported("joining"));
}

base::Status Catalog::CreateTable(std::string_view) { return std::unexpected(unsupported("creating tables")); }
// Shares CreateTable's text, so the message does not tell which of the two was asked for.
base::Status Catalog::CreateTableInMemory(std::string_view) {
  return std::unexpected(unsupported("creating tables"));
}
base::Status Catalog::ConvertTableToMemory(std::string_view) {
  return std::unexpected(unsupported("converting tables"));
}
base::Status Catalog::DropTable(std::string_view) { return std::unexpected(unsupported("dropping tables")); }
base::Status Catalog::CreateArchiveTable(std::string_view, const ArchiveConfig&) {
  return std::unexpected(unsupported("creating archive tables"));
}
base::Status Catalog::CreateView(std::string_view, const ViewSpec&) {
  return std::unexpected(unsupported("creating views"));
}
base::Status Catalog::DropView(std::string_view) { return std::unexpected(unsupported("dropping views")); }
base::Status Catalog::CreateExporter(const ExporterDef&) {
  return std::unexpected(unsupported("defining exporters"));
}
// Succeeds where the other changes refuse: with no exporters defined, every name is unknown, and
// dropping an unknown name is no error.
base::Status Catalog::DropExporter(std::string_view) { return {}; }
// An error and not an empty optional, since the latter would say that the exporter exists but has
// stored no state.
base::Result<std::optional<std::string>> Catalog::LoadExporterState(std::string_view name) {
  return std::unexpected(base::Error::New(fmt::format("exporter \"{}\" does not exist", name)));
}
// The state is not kept, and the caller learns so from the same text that loading gives.
base::Status Catalog::SaveExporterState(std::string_view name, std::string_view) {
  return std::unexpected(base::Error::New(fmt::format("exporter \"{}\" does not exist", name)));
}

}  // namespace rovel::dbrpc
