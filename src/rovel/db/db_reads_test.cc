/*
 * Checks record reads and table settings through the public DB calls. Read tests fill an in-memory
 * table and run sequences to their end, to an early stop, or after Close, when they must deliver
 * nothing. Settings tests open a table in a temporary directory and watch indexcfg.json: they
 * delete it, or keep its text, to see whether a call wrote it again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir.h"
#include "rovel/collections/store/ordered.h"
#include "rovel/db/db.h"
#include "rovel/db/test_files.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

// The text has to parse, because the result is dereferenced without a test.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// An empty dir gives a table in memory, while a path gives one that keeps its settings file there.
// The flag adds one pool key for the tests that encrypt attributes.
std::shared_ptr<DB> open(std::string dir = "", bool encrypted = false) {
  TableConfig c;
  c.Dir = std::move(dir);
  if (encrypted) {
    auto keys = std::make_shared<std::vector<crypt::KEK>>();
    keys->push_back({"pool-a", crypt::Secret("material-of-pool-a")});
    c.PoolKeys = std::move(keys);
  }
  return *DB::OpenConfig(std::move(c));
}

// Takes every record and sorts the texts, so the order of the scan does not matter.
std::vector<std::string> texts(DB::RecordSeq seq) {
  std::vector<std::string> out;
  seq([&](const ast::RovelPtr& ad) {
    out.push_back(rovel::Expr(ad).Unparse());
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Reads, QueryCompilesHereAndIsGated) {
  auto db = open();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  ASSERT_TRUE(db->Put("b", rec("[ v = 2 ]")));
  auto bad = db->Query("v ==");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rovel-db: bad constraint \"v ==\": "))
      << bad.error().message();
  auto q = db->Query("v == 2");
  ASSERT_TRUE(q);
  EXPECT_EQ(texts(*q), std::vector<std::string>{rovel::Expr(rec("[ v = 2 ]")).Unparse()});
  // The sequence q was made while the table was open. Running it again after Close must give no
  // rows, and must not fail.
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(texts(*q).empty());
}

TEST(Reads, ForEachStopsAndRunsInsideTheGate) {
  auto db = open();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(db->Put("k" + std::to_string(i), rec("[ v = 1 ]")));
  int n = 0;
  // The third call returns false, since 3 < 3 does not hold, so the walk ends after 3 of the 5
  // records.
  db->ForEach([&](const ast::RovelPtr&) { return ++n < 3; });
  EXPECT_EQ(n, 3);
  int sys = 0;
  db->ForEachSystemAd([&](const std::string&, const ast::RovelPtr&) { return ++sys > 0; });
  ASSERT_TRUE(db->Close());
  n = 0;
  db->ForEach([&](const ast::RovelPtr&) { return ++n > 0; });
  EXPECT_EQ(n, 0);
}

TEST(Reads, ProjectAndLookups) {
  auto db = open();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1; w = \"x\" ]")));
  // A row has one value for each name asked for, here two.
  auto rows = db->QueryProject("true", {"w", "v"});
  ASSERT_TRUE(rows);
  int n = 0;
  (*rows)([&](const std::vector<Value>& row) {
    EXPECT_EQ(row.size(), 2u);
    return ++n > 0;
  });
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(db->LookupRovel("a"));
  EXPECT_FALSE(db->LookupRovelRedacted("zz"));
  EXPECT_EQ(db->Len(), 1);
  EXPECT_EQ(db->Keys(), std::vector<std::string>{"a"});
  // No index was added, so the second value of the pair is false.
  EXPECT_FALSE(db->CountConstraint("v == 1").second);
}

TEST(Reads, OrderedOutOfRangeIsEmpty) {
  auto db = open();
  ASSERT_TRUE(db->Put("a", rec("[ v = 1 ]")));
  // The table has no ordered view, so even index 0 is out of range and gives an empty sequence.
  for (int idx : {-1, 0, 5}) {
    int n = 0;
    db->Ordered(idx, "", nullptr)([&](const collections::OrderedAd&) { return ++n > 0; });
    EXPECT_EQ(n, 0) << idx;
  }
}

TEST(Settings, TextIndexesAndIndexFileRewrites) {
  base::TempDir tmp;
  auto db = open(tmp.path());
  auto added = db->AddTextIndex({"*"});
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  EXPECT_EQ(db->TextIndexes(), std::vector<NameList>{{"*"}});
  EXPECT_TRUE(db->AddIndex({"a"}, {}));
  const std::string path = tmp.path() + "/indexcfg.json";
  std::string before = testfiles::readAll(path);
  // With the file gone, its presence later shows whether a call saved the settings.
  std::filesystem::remove(path);
  EXPECT_FALSE(db->AddIndex({"a"}, {}));  // nothing new: the file is not rewritten
  EXPECT_FALSE(std::filesystem::exists(path));
  // Dropping the star index is a real change, so this call must bring the file back.
  EXPECT_TRUE(db->DropTextIndex({"*"}));
  EXPECT_TRUE(db->TextIndexes().empty());
  EXPECT_TRUE(std::filesystem::exists(path));
  (void)before;
}

TEST(Settings, TimeTravelOffRewritesTheFileAndRefusesAsOf) {
  base::TempDir tmp;
  auto db = open(tmp.path());
  db->SetTimeTravel(std::chrono::hours(1), std::chrono::seconds(10));
  EXPECT_TRUE(db->TimeTravel().Enabled);
  const std::string path = tmp.path() + "/indexcfg.json";
  std::filesystem::remove(path);
  // The zero distance alone switches the feature off; the checkpoint value has no effect.
  db->SetTimeTravel(Duration::zero(), std::chrono::seconds(10));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(db->TimeTravel().Enabled);
  // The refusal comes from the call itself, before there is a sequence to run.
  auto q = db->QueryAsOf("true", std::chrono::system_clock::now());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "collections: time travel is not enabled on this collection");
}

TEST(Settings, EncryptedAttrsRefusedLeaveTheFileAlone) {
  base::TempDir tmp;
  auto db = open(tmp.path(), true);
  EXPECT_TRUE(db->AddIndex({"idx"}, {}));
  const std::string path = tmp.path() + "/indexcfg.json";
  std::string before = testfiles::readAll(path);
  // The name secret could be encrypted, but IDX clashes with the index idx despite its case. The
  // whole list is refused, and the file keeps its text.
  auto st = db->SetEncryptedAttrs({"secret", "IDX"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collections: attribute \"IDX\" cannot be both encrypted and indexed");
  EXPECT_EQ(testfiles::readAll(path), before);
}

TEST(Settings, EncryptedAttrsReportTheFileWriteError) {
  base::TempDir tmp;
  auto db = open(tmp.path(), true);
  // A directory where the temporary file goes makes the write fail.
  std::filesystem::create_directory(tmp.path() + "/indexcfg.json.tmp");
  // The entry inside keeps the directory from being empty, so it cannot be removed like a plain
  // file or an empty directory.
  std::filesystem::create_directory(tmp.path() + "/indexcfg.json.tmp/x");
  auto st = db->SetEncryptedAttrs({"secret"});
  EXPECT_FALSE(st);
  // The store took the names before the file write failed, so they are in force although the call
  // returned an error.
  EXPECT_EQ(db->EncryptedAttrNames(), NameList{"secret"});
}

TEST(Settings, RecordDemandIgnoresBadText) {
  auto db = open();
  // The call returns nothing, so the test only shows that bad, empty and good text all come back
  // normally.
  db->RecordDemand("a ==");
  db->RecordDemand("");
  db->RecordDemand("a == 1");
  SUCCEED();
}

TEST(Settings, SchemaRequireAttrs) {
  auto db = open();
  // A and a are one name, so three entries become two.
  auto r = db->SetSchemaRequireAttrs({"A", "b", "a"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(db->SchemaRequireAttrs(), (NameList{"a", "b"}));
  // B is already there as b, so nothing changes and the result is false. Dropping A below removes
  // a for the same reason.
  EXPECT_FALSE(*db->AddSchemaRequireAttrs({"B"}));
  EXPECT_TRUE(*db->DropSchemaRequireAttrs({"A"}));
  EXPECT_EQ(db->SchemaRequireAttrs(), NameList{"b"});
}

}  // namespace
}  // namespace rovel::db
