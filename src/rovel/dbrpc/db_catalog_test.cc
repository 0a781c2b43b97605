/*
 * Opens a catalog in a temporary directory with one table and one archive, then checks what
 * DBCatalog answers for matching names, names of the other kind and a dropped table.
 */
#include "rovel/dbrpc/db_catalog.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/dbrpc/txn_ops.h"

namespace rovel::dbrpc {
namespace {

TEST(DBCatalog, ResolvesTablesAndArchivesFromTheCatalog) {
  base::TempDir root;
  db::CatalogConfig cfg;
  cfg.Dir = root.Join("db");
  auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<db::Catalog> cat = std::move(*opened);
  auto jobs = cat->CreateTable("jobs");
  ASSERT_TRUE(jobs.has_value());
  auto history = cat->CreateArchiveTable("history", {});
  ASSERT_TRUE(history.has_value());

  DBCatalog c(cat);
  EXPECT_EQ(c.Tables(), std::vector<std::string>{"jobs"});
  EXPECT_EQ(c.ArchiveTables(), std::vector<std::string>{"history"});
  auto t = std::dynamic_pointer_cast<DBTable>(c.Table("jobs"));
  ASSERT_TRUE(t);
  // Identity is checked on the table inside, since each look-up makes a new wrapper.
  EXPECT_EQ(t->db, *jobs);
  EXPECT_EQ(c.Table("history"), nullptr);
  auto a = std::dynamic_pointer_cast<DBArchive>(c.ArchiveTable("history"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->archive, *history);
  // Stopping through the wrapper must reach the very archive that the catalog handed out when it
  // was created.
  a->StopMaintenance();
  EXPECT_TRUE((*history)->MaintenanceStopping());
  EXPECT_EQ(c.ArchiveTable("jobs"), nullptr);
  EXPECT_EQ(c.ViewBacking("jobs"), nullptr);

  // A drop is seen at the next look-up.
  ASSERT_TRUE(cat->DropTable("jobs").has_value());
  EXPECT_EQ(c.Table("jobs"), nullptr);
}

}  // namespace
}  // namespace rovel::dbrpc
