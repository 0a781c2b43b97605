#include "rovel/dbrpc/catalog.h"

#include <fmt/format.h>

// The defaults of a catalogue that cannot change: every change is refused.
namespace rovel::dbrpc {
namespace {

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

base::Status Catalog::CreateTable(std::string_view) { return std::unexpected(unsupported("creating tables")); }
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
base::Status Catalog::DropExporter(std::string_view) { return {}; }
base::Result<std::optional<std::string>> Catalog::LoadExporterState(std::string_view name) {
  return std::unexpected(base::Error::New(fmt::format("exporter \"{}\" does not exist", name)));
}
base::Status Catalog::SaveExporterState(std::string_view name, std::string_view) {
  return std::unexpected(base::Error::New(fmt::format("exporter \"{}\" does not exist", name)));
}

}  // namespace rovel::dbrpc
