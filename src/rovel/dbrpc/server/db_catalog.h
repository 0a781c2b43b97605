// The database catalog as the connection server sees it: look-ups of mutable
// tables, archive tables and views' backing tables by name, each answered
// from the catalog at the time of the call, and the catalogue changes
// (tables, archive tables, exporter definitions and their state).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/db/catalog.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/db_reader.h"

namespace rovel::dbrpc {

// An archive table of the catalogue backed by the table layer's archive.
class DBArchive final : public CatalogArchive {
 public:
  // The reader is built from the member, not from the parameter, which is empty after the move.
  // This works because archive is declared before reader_: members are initialised in declaration
  // order, whatever order this list has.
  explicit DBArchive(std::shared_ptr<db::ArchiveTable> a) : archive(std::move(a)), reader_(newArchiveReader(archive)) {}
  // Acts on the shared archive table and not on this wrapper, so it also affects any other holder
  // of the same pointer.
  void StopMaintenance() override { archive->StopMaintenance(); }
  // The pointer is borrowed. It is the same one on every call and is valid only while this
  // DBArchive lives, so a caller must keep the wrapper for as long as it reads.
  TableReader* Reader() override { return reader_.get(); }
  void Maintain(const db::MaintainOptions& o) override { archive->Maintain(o); }
  // Text has its own entry point in the archive, while AppendWire and AppendRecord both end in the
  // archive's Append.
  [[nodiscard]] base::Status AppendOld(std::string_view text) override { return archive->AppendOld(text); }
  [[nodiscard]] base::Status AppendWire(std::string_view encoded) override;
  [[nodiscard]] base::Status AppendRecord(const std::shared_ptr<const ast::Rovel>& record) override;
  [[nodiscard]] base::Result<RecordSeqFn> QueryLimit(std::string_view constraint, int64_t limit,
                                                     bool redact) override;
  // The archive's own strategy ladder.
  [[nodiscard]] base::Result<AggRows> AggregateCols(const AggQuery& q, bool redact) override;
  // The archive takes its time as a double. Whole seconds convert exactly up to 2^53, so
  // 1700000000 arrives as 1700000000.0 with nothing lost.
  [[nodiscard]] base::Result<int64_t> Rotate(int64_t unixSeconds) override {
    return archive->Rotate(static_cast<double>(unixSeconds));
  }
  // The archive's column batches, its blocks counted as a table's are.
  [[nodiscard]] base::Result<ColumnSeq> QueryColumnsStats(std::string_view constraint,
                                                          const std::vector<std::string>& attrs, bool redact,
                                                          ColumnScanStats* stats) override;
  // The const fixes which table this wrapper points to, not the table itself, which the methods
  // above still change. Keep this declaration ahead of reader_, because the constructor reads it
  // to build the reader.
  const std::shared_ptr<db::ArchiveTable> archive;

 private:
  // Declared last, so it is destroyed first, while this wrapper still holds its reference to the
  // archive table.
  const std::unique_ptr<TableReader> reader_;
};

// Serves both interfaces from one object and keeps no state besides the catalog pointer: nothing
// is cached here, so a change made through another holder of the same catalog shows up in the next
// call.
class DBCatalog final : public Catalog, public ViewSealer {
 public:
  // The catalog must not be null, since the methods dereference the pointer without testing it.
  explicit DBCatalog(std::shared_ptr<db::Catalog> cat) : cat_(std::move(cat)) {}
  std::shared_ptr<CatalogTable> Table(std::string_view name) override;
  std::vector<std::string> Tables() override { return cat_->Tables(); }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view name) override;
  std::vector<std::string> ArchiveTables() override { return cat_->ArchiveTables(); }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) override;
  // Returns this same object under its second interface. The caller doesn't own the pointer and
  // must not use it after the DBCatalog is gone.
  ViewSealer* viewSealer() override { return this; }
  CatalogJoins Joins() const override;
  [[nodiscard]] base::Result<db::JoinRowSeq> Join(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                                  db::JoinStats* stats) override;
  [[nodiscard]] base::Result<db::JoinRowSeq> JoinRedacted(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                                          db::JoinStats* stats) override;
  [[nodiscard]] std::optional<base::Result<JoinWireRowSeq>> JoinText(const db::JoinSpec& spec,
                                                                     const db::JoinLimits& limits, bool redacted,
                                                                     bool withPrivate, db::JoinStats* stats) override;
  [[nodiscard]] base::Result<JoinWireRowSeq> JoinWire(const db::JoinSpec& spec, const db::JoinLimits& limits,
                                                      bool redact, db::JoinStats* stats) override;
  [[nodiscard]] base::Result<db::JoinExplain> ExplainJoin(const db::JoinSpec& spec,
                                                          const db::JoinLimits& limits) override;
  [[nodiscard]] base::Result<AggRows> JoinAggregate(const db::JoinAggSpec& spec, const db::JoinLimits& limits,
                                                    db::JoinStats* stats,
                                                    const std::function<bool()>& cancelled) override;
  // A continuous view's sealed archive, read like an archive table.
  std::shared_ptr<TableReader> SealedArchive(std::string_view view) override;

  [[nodiscard]] base::Status CreateTable(std::string_view name) override;
  [[nodiscard]] base::Status CreateTableInMemory(std::string_view name) override;
  [[nodiscard]] base::Status ConvertTableToMemory(std::string_view name) override {
    return cat_->ConvertTableToMemory(name);
  }
  [[nodiscard]] base::Status DropTable(std::string_view name) override { return cat_->DropTable(name); }
  [[nodiscard]] base::Status CreateArchiveTable(std::string_view name, const ArchiveConfig& config) override;
  // Views are the table layer's: made, recovered and dropped by its catalog.
  [[nodiscard]] base::Status CreateView(std::string_view name, const ViewSpec& spec) override;
  [[nodiscard]] base::Status DropView(std::string_view name) override { return cat_->DropView(name); }
  std::vector<std::string> Views() override { return cat_->Views(); }
  // The definition is handed on as it is, with no conversion between layers such as CreateView
  // does for a view's spec, so there is no field list to keep in step here.
  [[nodiscard]] base::Status CreateExporter(const ExporterDef& def) override { return cat_->CreateExporter(def); }
  [[nodiscard]] base::Status DropExporter(std::string_view name) override { return cat_->DropExporter(name); }
  std::optional<ExporterDef> Exporter(std::string_view name) override;
  std::vector<ExporterDef> Exporters() override { return cat_->Exporters(); }
  [[nodiscard]] base::Result<std::optional<std::string>> LoadExporterState(std::string_view name) override;
  // The state is not parsed or checked at this level. The view carries its own length, so bytes of
  // value zero inside it don't cut it short on the way to the catalog; LoadExporterState hands the
  // stored bytes back as a string.
  [[nodiscard]] base::Status SaveExporterState(std::string_view name, std::string_view state) override {
    return cat_->SaveExporterState(name, state);
  }

 private:
  // Ownership is shared, so the table layer's catalog lives at least as long as this object, even
  // if the code that passed it in lets go of its own pointer.
  std::shared_ptr<db::Catalog> cat_;
};

}  // namespace rovel::dbrpc
