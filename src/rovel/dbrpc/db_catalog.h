// The database catalog as the connection server sees it: look-ups of mutable
// tables, archive tables and views' backing tables by name, each answered
// from the catalog at the time of the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/db/catalog.h"
#include "rovel/dbrpc/catalog.h"

namespace rovel::dbrpc {

// An archive table of the catalogue backed by the table layer's archive.
class DBArchive final : public CatalogArchive {
 public:
  explicit DBArchive(std::shared_ptr<db::ArchiveTable> a) : archive(std::move(a)) {}
  void StopMaintenance() override { archive->StopMaintenance(); }
  const std::shared_ptr<db::ArchiveTable> archive;
};

class DBCatalog final : public Catalog {
 public:
  explicit DBCatalog(std::shared_ptr<db::Catalog> cat) : cat_(std::move(cat)) {}
  std::shared_ptr<CatalogTable> Table(std::string_view name) override;
  std::vector<std::string> Tables() override { return cat_->Tables(); }
  std::shared_ptr<CatalogArchive> ArchiveTable(std::string_view name) override;
  std::vector<std::string> ArchiveTables() override { return cat_->ArchiveTables(); }
  std::shared_ptr<CatalogTable> ViewBacking(std::string_view name) override;

 private:
  std::shared_ptr<db::Catalog> cat_;
};

}  // namespace rovel::dbrpc
