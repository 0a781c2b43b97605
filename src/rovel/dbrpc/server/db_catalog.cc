/*
 * Adapts the table layer's catalog and archive tables to the interfaces the connection server
 * calls. DBCatalog resolves a name through the catalog it holds and wraps what it finds in a
 * DBTable, a DBArchive or an archive reader; later appends and queries then go through that
 * wrapper instead of the catalog. Joins skip the wrappers and run directly on the held catalog.
 * Along the way the code converts between the two layers' conventions: pairs with a found flag
 * become null pointers or empty optionals, and errors are passed on unchanged.
 */
#include "rovel/dbrpc/server/db_catalog.h"

#include "base/ascii.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/join/join_agg.h"
#include "rovel/db/join/join_explain.h"
#include "rovel/db/join/join_text.h"
#include "rovel/db/join/join_wire.h"
#include "rovel/db/view.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {

// Decoding finishes before the archive is touched, so input that fails to decode returns the
// decoder's error and appends nothing.
base::Status DBArchive::AppendWire(std::string_view encoded) {
  auto rec = wire::DecodeInline(encoded);
  if (!rec) return std::unexpected(rec.error());
  return archive->Append(*rec);
}

base::Status DBArchive::AppendRecord(const std::shared_ptr<const ast::Rovel>& record) {
  return archive->Append(record);
}

// Groups and Aggs may be unset in the query, and the archive takes both by value or reference,
// never as a missing one, so an unset list is replaced by an empty one. The empty lists are
// static, so the references bound below stay valid and no list is built per call.
base::Result<AggRows> DBArchive::AggregateCols(const AggQuery& q, bool redact) {
  static const std::vector<collections::GroupCol> noGroups;
  static const std::vector<collections::AggSpec> noAggs;
  const auto& groups = q.Groups ? *q.Groups : noGroups;
  const auto& aggs = q.Aggs ? *q.Aggs : noAggs;
  return redact ? archive->AggregateColsStatsRedactedStop(q.Constraint, groups, aggs, q.Stats, q.Stop)
                : archive->AggregateColsStatsStop(q.Constraint, groups, aggs, q.Stats, q.Stop);
}

base::Result<RecordSeqFn> DBArchive::QueryLimit(std::string_view constraint, int64_t limit, bool redact) {
  // Trimming only decides whether the constraint is blank. "  " becomes "true", which places no
  // condition on records, while " x " is passed on with its spaces.
  const std::string_view text = base::TrimSpace(constraint).empty() ? std::string_view("true") : constraint;
  auto s = redact ? archive->QueryLimitRedacted(text, limit) : archive->QueryLimit(text, limit);
  if (!s) return std::unexpected(s.error());
  return RecordSeqFn(std::move(*s));
}

base::Result<ColumnSeq> DBArchive::QueryColumnsStats(std::string_view constraint,
                                                     const std::vector<std::string>& attrs, bool redact,
                                                     ColumnScanStats* stats) {
  // Two different ColumnScanStats types meet here: the archive fills the collections one that the
  // helper supplies to the lambda, while the caller's stats has this layer's type and goes to the
  // helper.
  return countedColumnSeq(
      [&](collections::ColumnScanStats* cols) {
        return archive->QueryColumnsStats(constraint, attrs, redact, nullptr, cols);
      },
      stats);
}

CatalogJoins DBCatalog::Joins() const {
  CatalogJoins j;
  j.Join = true;
  j.JoinWire = true;
  j.ExplainJoin = true;
  j.JoinAggregate = true;
  // Unlike the four fixed flags above, these two are worked out from the catalog on every call, so
  // an earlier answer should not be taken as current.
  j.JoinsChains = db::JoinsChains(*cat_);
  j.JoinsBands = db::JoinsBands(*cat_);
  return j;
}

base::Result<db::JoinRowSeq> DBCatalog::Join(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                             db::JoinStats* stats) {
  return db::Join(*cat_, spec, limits, stats);
}

base::Result<db::JoinRowSeq> DBCatalog::JoinRedacted(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                                     db::JoinStats* stats) {
  return db::JoinRedacted(*cat_, spec, limits, stats);
}

base::Result<JoinWireRowSeq> DBCatalog::JoinWire(const db::JoinSpec& spec, const db::JoinLimits& limits, bool redact,
                                                 db::JoinStats* stats) {
  return db::JoinWire(*cat_, spec, limits, redact, stats);
}

// The result has two levels. This implementation always fills the outer optional, even on failure,
// and a failed join is reported by the inner Result, so a caller has to test both before reading
// rows.
std::optional<base::Result<JoinWireRowSeq>> DBCatalog::JoinText(const db::JoinSpec& spec,
                                                               const db::JoinLimits& limits, bool redacted,
                                                               bool withPrivate, db::JoinStats* stats) {
  auto seq = db::JoinText(*cat_, spec, limits, redacted, withPrivate, stats);
  if (!seq) return base::Result<JoinWireRowSeq>(std::unexpected(seq.error()));
  return base::Result<JoinWireRowSeq>(JoinWireRowSeq(std::move(*seq)));
}

base::Result<db::JoinExplain> DBCatalog::ExplainJoin(const db::JoinSpec& spec, const db::JoinLimits& limits) {
  // The table layer takes the limits before the spec here, the reverse of this method's own order.
  return db::ExplainJoin(*cat_, limits, spec);
}

base::Result<AggRows> DBCatalog::JoinAggregate(const db::JoinAggSpec& spec, const db::JoinLimits& limits,
                                               db::JoinStats* stats, const std::function<bool()>& cancelled) {
  return db::JoinAggregate(*cat_, limits, stats, cancelled, spec);
}

// Null stands for an unknown view as well as for a view with no sealed archive, so callers can't
// tell the two apart. Each successful call builds a new reader, whereas a DBArchive keeps one for
// its lifetime.
std::shared_ptr<TableReader> DBCatalog::SealedArchive(std::string_view view) {
  auto [v, ok] = cat_->View(view);
  if (!ok || !v) return nullptr;
  auto [archive, has] = v->SealedArchive();
  if (!has || !archive) return nullptr;
  return std::shared_ptr<TableReader>(newArchiveReader(std::move(archive)));
}

// Each successful look-up makes a new wrapper, so two calls with the same name return different
// pointers; don't compare them to test for the same table.
std::shared_ptr<CatalogTable> DBCatalog::Table(std::string_view name) {
  auto [db, ok] = cat_->Table(name);
  if (!ok) return nullptr;
  return std::make_shared<DBTable>(std::move(db));
}

std::shared_ptr<CatalogArchive> DBCatalog::ArchiveTable(std::string_view name) {
  auto [a, ok] = cat_->ArchiveTable(name);
  if (!ok) return nullptr;
  return std::make_shared<DBArchive>(std::move(a));
}

std::shared_ptr<CatalogTable> DBCatalog::ViewBacking(std::string_view name) {
  auto db = cat_->ViewBacking(name);
  if (!db) return nullptr;
  return std::make_shared<DBTable>(std::move(db));
}

// Copies the server's spec into the table layer's own type field by field. A field added to
// ViewSpec has no effect until it is copied here too. Groups and metrics keep their order, and
// their braces are filled by position, so the values must follow the member order of the target
// structs.
base::Status DBCatalog::CreateView(std::string_view name, const ViewSpec& spec) {
  db::ViewSpec v;
  v.BaseTable = spec.BaseTable;
  for (const auto& g : spec.Groups) v.Groups.push_back(db::ViewGroupCol{g.Attr, g.Alias, g.BucketWidth});
  for (const auto& m : spec.Metrics) v.Metrics.push_back(db::ViewMetric{m.Func, m.Arg, m.Alias});
  v.Cardinality = spec.Cardinality;
  v.SelectText = spec.SelectText;
  v.Grace = spec.Grace;
  v.Retention = spec.Retention;
  return cat_->CreateView(name, v);
}

// The handle the catalog returns is dropped and only success or the error is passed on; a caller
// that wants the new table looks it up with Table.
base::Status DBCatalog::CreateTable(std::string_view name) {
  auto t = cat_->CreateTable(name);
  if (!t) return std::unexpected(t.error());
  return {};
}

base::Status DBCatalog::CreateTableInMemory(std::string_view name) {
  auto t = cat_->CreateTableInMemory(name);
  if (!t) return std::unexpected(t.error());
  return {};
}


base::Status DBCatalog::CreateArchiveTable(std::string_view name, const ArchiveConfig& config) {
  auto a = cat_->CreateArchiveTable(name, config);
  if (!a) return std::unexpected(a.error());
  return {};
}

std::optional<ExporterDef> DBCatalog::Exporter(std::string_view name) {
  auto [def, ok] = cat_->Exporter(name);
  if (!ok) return std::nullopt;
  return def;
}

// There are three outcomes: an error if the load fails, an empty optional if no state is found,
// and otherwise the bytes. State that was found but has zero length still gives a filled optional
// holding "", so test the optional and not the string's length.
base::Result<std::optional<std::string>> DBCatalog::LoadExporterState(std::string_view name) {
  auto st = cat_->LoadExporterState(name);
  if (!st) return std::unexpected(st.error());
  if (!st->Found) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(st->Bytes));
}

}  // namespace rovel::dbrpc
