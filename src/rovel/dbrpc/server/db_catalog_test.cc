/*
 * Runs DBCatalog against a real db::Catalog opened in a temporary directory, so the checks cover
 * the adapter and the table layer beneath it together. Changes go in through one of the two and
 * are looked for through the other, or after the directory is opened again. Each test owns its
 * base::TempDir, so no state passes from one test to the next.
 */
#include "rovel/dbrpc/server/db_catalog.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/parser/parser.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {
namespace {

// A name resolves only through the look-up of its own kind: a table asked for as an archive, or
// the reverse, gives nullptr, and so does the view backing of a plain table.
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

  // DBCatalog is given the very object the test keeps using, so what was made directly on cat, and
  // the drop further down, must show through c without a refresh.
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
  // Asked on the table layer's own handle, which shows that the stop went through the adapter to
  // the archive.
  EXPECT_TRUE((*history)->MaintenanceStopping());
  EXPECT_EQ(c.ArchiveTable("jobs"), nullptr);
  EXPECT_EQ(c.ViewBacking("jobs"), nullptr);

  // A drop is seen at the next look-up.
  ASSERT_TRUE(cat->DropTable("jobs").has_value());
  EXPECT_EQ(c.Table("jobs"), nullptr);
}

// An archive whose sealed segments have columns serves column batches as a
// table does, and the query log's block counters count its blocks; before
// the conversion the read is refused and the caller reads rows.
TEST(DBCatalog, ArchiveColumnReadsCountTheirBlocks) {
  base::TempDir root;
  db::CatalogConfig cfg;
  cfg.Dir = root.Join("db");
  auto opened = db::Catalog::OpenCatalogConfig(std::move(cfg));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<db::Catalog> cat = std::move(*opened);
  db::ArchiveConfig acfg;
  // Small segments spread the 3000 records over several, which gives the scan sealed blocks to
  // read and the owner query blocks to skip.
  acfg.SegmentSize = 4096;
  acfg.ZoneAttrs = {"Ts"};
  auto history = cat->CreateArchiveTable("history", acfg);
  ASSERT_TRUE(history.has_value()) << history.error().message();
  const int n = 3000;
  for (int i = 0; i < n; i++) {
    // Ts runs from 0 to 2999 and the owners cycle through alice0, alice1 and alice2. The expected
    // counts, the sum and the owner that matches nothing rest on this.
    auto r = parser::ParseRovel("[ Owner = \"alice" + std::to_string(i % 3) + "\"; Ts = " + std::to_string(i) + " ]");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE((*history)->Append(*r).has_value());
  }
  DBCatalog c(cat);
  auto a = c.ArchiveTable("history");
  ASSERT_TRUE(a);
  const std::vector<std::string> attrs = {"Ts", "Owner"};
  ColumnScanStats before;
  auto refused = a->QueryColumnsStats("Ts >= 1000", attrs, false, &before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kNoColumnScan);

  ASSERT_TRUE((*history)->store().syncAll());
  ASSERT_TRUE((*history)->BuildAndEnableSchemaScan(4096, 4));
  // Redaction must change nothing here: rows, sum and counters are expected to be the same for
  // both settings.
  for (bool redact : {false, true}) {
    ColumnScanStats st;
    auto seq = a->QueryColumnsStats("Ts >= 1000", attrs, redact, &st);
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
    std::int64_t rows = 0, sum = 0;
    (*seq)([&](const db::ColumnBatch& b) {
      // Column 0 is Ts because attrs names it first; with attrs swapped, Int would be asked of the
      // owner column.
      for (std::int64_t i = 0; i < b.N; i++) sum += b.Cols[0].Int(static_cast<std::size_t>(i));
      rows += b.N;
      return true;
    });
    EXPECT_EQ(rows, n - 1000) << redact;
    // Ts 1000 to 2999 is 2000 rows, and their sum is (1000 + 2999) * 2000 / 2 = 3999000.
    EXPECT_EQ(sum, (std::int64_t{1000} + (n - 1)) * (n - 1000) / 2) << redact;
    EXPECT_GT(st.BlocksScanned, 0) << redact;
    EXPECT_EQ(st.Counters.Rows, n - 1000) << redact;
    EXPECT_EQ(st.Counters.VectorBlocks + st.Counters.ScopeBlocks + st.Counters.ChurnBlocks, st.BlocksScanned);
  }
  // Blocks whose string dictionaries hold no such owner are skipped.
  ColumnScanStats none;
  auto empty = a->QueryColumnsStats("Owner == \"zed\"", attrs, false, &none);
  // A constraint that matches nothing is a success without rows, unlike the refusal before the
  // conversion.
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  std::int64_t got = 0;
  (*empty)([&](const db::ColumnBatch& b) {
    got += b.N;
    return true;
  });
  EXPECT_EQ(got, 0);
  EXPECT_GT(none.BlocksSkipped, 0);
  EXPECT_EQ(none.Counters.PrunedBlocks + none.Counters.EmptyBlocks, none.BlocksSkipped);
  // No counters asked for: the same batches.
  auto seq = a->QueryColumnsStats("", attrs, false, nullptr);
  ASSERT_TRUE(seq.has_value());
  std::int64_t rows = 0;
  (*seq)([&](const db::ColumnBatch& b) {
    rows += b.N;
    return true;
  });
  EXPECT_EQ(rows, n);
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
    // The inner block ends the first session: c and the archive handle go out of scope before open
    // runs again on the same directory.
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
    // A success holding nullopt: the exporter exists but has saved no state yet.
    EXPECT_EQ(c.LoadExporterState("feed").value(), std::nullopt);
    // The explicit length 6 keeps the leading NUL; built from the bare literal, the string would
    // end at that NUL and be empty.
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
  // The metric names n and s are the same as the aliases in the SQL text. The refused definition
  // below borrows Groups and Metrics, so its unknown base table is what is wrong with it.
  const ViewSpec spec{"jobs", {{"Owner", "", 0}}, {{"count", "*", "n"}, {"sum", "Cpus", "s"}}, 100,
                      "SELECT Owner, COUNT(*) AS n, SUM(Cpus) AS s FROM jobs GROUP BY Owner", 0, 0};
  {
    DBCatalog c(open());
    ASSERT_TRUE(c.CreateTable("jobs").has_value());
    // A refused view must not take the name, since the same name has to succeed right after.
    EXPECT_FALSE(c.CreateView("perowner", ViewSpec{"nosuch", spec.Groups, spec.Metrics, 100, "", 0, 0}).has_value());
    auto made = c.CreateView("perowner", spec);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // A taken name is an error even when the definition is identical.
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
