#include "rovel/dbrpc/server/db_catalog.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/dbrpc/server/txn_ops.h"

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
  EXPECT_EQ(t->db, *jobs);
  EXPECT_EQ(c.Table("history"), nullptr);
  auto a = std::dynamic_pointer_cast<DBArchive>(c.ArchiveTable("history"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->archive, *history);
  a->StopMaintenance();
  EXPECT_TRUE((*history)->MaintenanceStopping());
  EXPECT_EQ(c.ArchiveTable("jobs"), nullptr);
  EXPECT_EQ(c.ViewBacking("jobs"), nullptr);

  // A drop is seen at the next look-up.
  ASSERT_TRUE(cat->DropTable("jobs").has_value());
  EXPECT_EQ(c.Table("jobs"), nullptr);
}

TEST(DBCatalog, CatalogueChangesReachTheCatalogAndSurviveAReopen) {
  base::TempDir root;
  auto open = [&] {
    db::CatalogConfig cfg;
    cfg.Dir = root.Join("db");
    auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::shared_ptr<db::Catalog>(std::move(*opened));
  };
  {
    DBCatalog c(open());
    ASSERT_TRUE(c.CreateTable("jobs").has_value());
    EXPECT_EQ(c.CreateTable("9bad").error().message(), "catalog: invalid table name \"9bad\"");
    ArchiveConfig cfg;
    cfg.HotAttrs = {"Owner"};
    ASSERT_TRUE(c.CreateArchiveTable("history", cfg).has_value());
    auto a = c.ArchiveTable("history");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->AppendOld("Owner = \"alice\"\nCpus = 4").has_value());
    EXPECT_FALSE(a->AppendWire("not a record").has_value());
    ASSERT_TRUE(c.CreateExporter({"feed", "kafka", R"({"topic":"jobs"})"}).has_value());
    EXPECT_EQ(c.LoadExporterState("feed").value(), std::nullopt);
    ASSERT_TRUE(c.SaveExporterState("feed", std::string("\0pos=7", 6)).has_value());
    EXPECT_FALSE(c.SaveExporterState("nobody", "x").has_value());
  }
  DBCatalog c(open());
  EXPECT_EQ(c.Tables(), std::vector<std::string>{"jobs"});
  EXPECT_EQ(c.ArchiveTables(), std::vector<std::string>{"history"});
  auto def = c.Exporter("feed");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Kind, "kafka");
  ASSERT_EQ(c.Exporters().size(), 1u);
  EXPECT_EQ(c.LoadExporterState("feed").value(), std::optional<std::string>(std::string("\0pos=7", 6)));
  ASSERT_TRUE(c.DropExporter("feed").has_value());
  EXPECT_FALSE(c.Exporter("feed").has_value());
  ASSERT_TRUE(c.DropTable("jobs").has_value());
  EXPECT_EQ(c.Tables(), std::vector<std::string>{});
}

// A view made through the catalogue is the table layer's: it follows its
// base table, is listed, survives a reopen and is dropped; a bad definition
// is the table layer's refusal.
TEST(DBCatalog, ViewsAreMadeListedAndDroppedByTheTableLayer) {
  base::TempDir root;
  auto open = [&] {
    db::CatalogConfig cfg;
    cfg.Dir = root.Join("db");
    auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::shared_ptr<db::Catalog>(std::move(*opened));
  };
  const ViewSpec spec{"jobs", {{"Owner", "", 0}}, {{"count", "*", "n"}, {"sum", "Cpus", "s"}}, 100,
                      "SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s FROM jobs GROUP BY Owner", 0, 0};
  {
    DBCatalog c(open());
    ASSERT_TRUE(c.CreateTable("jobs").has_value());
    EXPECT_FALSE(c.CreateView("perowner", ViewSpec{"nosuch", spec.Groups, spec.Metrics, 100, "", 0, 0}).has_value());
    auto made = c.CreateView("perowner", spec);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_FALSE(c.CreateView("perowner", spec).has_value());
    EXPECT_EQ(c.Views(), std::vector<std::string>{"perowner"});
    EXPECT_NE(c.ViewBacking("perowner"), nullptr);
  }
  DBCatalog c(open());
  EXPECT_EQ(c.Views(), std::vector<std::string>{"perowner"});
  ASSERT_TRUE(c.DropView("perowner").has_value());
  EXPECT_EQ(c.Views(), std::vector<std::string>{});
  EXPECT_FALSE(c.DropView("perowner").has_value());
}

}  // namespace
}  // namespace rovel::dbrpc
