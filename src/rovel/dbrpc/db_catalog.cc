/*
 * Looks names up in the database catalog and wraps what is found for the connection server, with
 * null for an unknown name.
 */
#include "rovel/dbrpc/db_catalog.h"

#include "rovel/dbrpc/txn_ops.h"

namespace rovel::dbrpc {

std::shared_ptr<CatalogTable> DBCatalog::Table(std::string_view name) {
  auto [db, ok] = cat_->Table(name);
  if (!ok) return nullptr;
  // The wrapper is new at each call, so compare the tables inside and not the wrappers.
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

}  // namespace rovel::dbrpc
