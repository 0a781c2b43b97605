// The table layer's callers of the demand save: the end of a mutable
// table's maintenance pass (not reached once stopping), every archive pass
// (also when stopping) and the archive's own SaveDemand; a reopened table
// finds the demand again.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/store/collection.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"

namespace rovel::db {
namespace {

namespace fsys = std::filesystem;

std::shared_ptr<DB> openDB(const std::string& dir) {
  TableConfig c;
  c.Dir = dir;
  auto db = DB::OpenConfig(std::move(c));
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? *db : nullptr;
}

TEST(DemandSave, MutableTableMaintenanceSavesAndReopenFindsIt) {
  base::TempDir root;
  const std::string dir = root.Join("t");
  {
    auto db = openDB(dir);
    ASSERT_TRUE(db);
    db->RecordDemand("Owner == \"alice\" && ClusterId == 7");
    db->RecordDemand("QDate > 5");
    db->Maintain({});
    ASSERT_TRUE(fsys::exists(dir + "/demand.json"));
    ASSERT_TRUE(db->Close().has_value());
  }
  auto db = openDB(dir);
  ASSERT_TRUE(db);
  auto owner = db->store().demand().countsFor("owner");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->eq.load(), 1);
  EXPECT_EQ(db->store().demand().countsFor("qdate")->rng.load(), 1);
  EXPECT_EQ(db->store().demand().compositeDemand({"clusterid", "owner"}), 1);

  // A stopped pass ends before the save.
  fsys::remove(dir + "/demand.json");
  db->StopMaintenance();
  db->Maintain({});
  EXPECT_FALSE(fsys::exists(dir + "/demand.json"));
}

TEST(DemandSave, ArchiveSavesAfterEveryPassAndOnRequest) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  auto t = openArchiveTable(dir, std::nullopt, {});
  ASSERT_TRUE(t) << t.error().message();
  auto& a = *t;
  collections::Collection& store = a->store();
  store.demand().recordReads({"Owner"});
  a->SaveDemand();
  std::string file;
  for (const auto& e : fsys::recursive_directory_iterator(dir))
    if (e.path().filename() == "demand.json") file = e.path().string();
  ASSERT_FALSE(file.empty());
  fsys::remove(file);
  a->StopMaintenance();
  a->Maintain({});
  EXPECT_TRUE(fsys::exists(file));
}

}  // namespace
}  // namespace rovel::db
