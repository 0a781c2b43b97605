#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {
namespace {

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<DB> filled() {
  auto db = *DB::OpenConfig(TableConfig{});
  EXPECT_TRUE(db->Put("a", rec("[ Memory = 1024 ]")));
  EXPECT_TRUE(db->Put("b", rec("[ Memory = 4096 ]")));
  return db;
}

TEST(Reports, ExplainIsAScanAndRefusesBadConstraints) {
  auto db = filled();
  auto ex = db->Explain("Memory > 2000");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->TotalAds, 2);
  EXPECT_GE(ex->Shards, 1);
  EXPECT_EQ(ex->IndexUsable, 0);
  EXPECT_EQ(ex->Plan, ex->Parallelism < 2 ? "serial-scan" : "parallel-scan");
  auto bad = db->Explain("Memory >");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rovel-db: bad constraint \"Memory >\": "))
      << bad.error().message();
}

TEST(Reports, ExplainMatchUsesTheStoresPlan) {
  auto db = filled();
  auto job = Rovel::FromAST(rec("[ Requirements = TARGET.Memory >= 2048 ]"));
  collections::MatchExplain ex = db->ExplainMatch(job, "");
  EXPECT_TRUE(ex.HasRequirements);
  EXPECT_EQ(ex.SlotPredicate, "Memory >= 2048");
  EXPECT_EQ(ex.TotalResources, 2);
  EXPECT_EQ(ex.IndexUsable, 0);
  // A malformed resource constraint explains as none.
  EXPECT_EQ(collections::ToJSON(db->ExplainMatch(job, "Memory >= (")),
            collections::ToJSON(ex));
}

TEST(Reports, WithoutIndexesOrColumnsReportsAreEmpty) {
  auto db = filled();
  EXPECT_TRUE(db->IndexSizes().PerIndex.empty());
  EXPECT_EQ(db->IndexSizes().TotalBytes, 0);
  EXPECT_EQ(db->SidecarSizes().Segments, 0);
  EXPECT_EQ(db->SidecarBytes(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(db->StaleIndexSegments(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_FALSE(db->SchemaScanInfo().Enabled);
  EXPECT_TRUE(db->SchemaFit(100).first.empty());
  EXPECT_TRUE(db->GroupSchemas(0, 0).Groups.empty());
  EXPECT_TRUE(db->GroupSchemaChanges().empty());
  EXPECT_FALSE(db->GroupSchemaLastAgreement().second);
  EXPECT_TRUE(db->SuggestIndexes(10).empty());
  EXPECT_TRUE(db->SuggestDrops(10).empty());
  EXPECT_TRUE(db->SchemaRequireSkipped().empty());
}

TEST(Reports, AttrTypeProfilesSampleTheTable) {
  auto db = filled();
  auto [profiles, sampled] = db->AttrTypeProfiles(10);
  EXPECT_EQ(sampled, 2);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].Name, "Memory");
  EXPECT_EQ(profiles[0].Present, 2);
  EXPECT_EQ(profiles[0].IntMin, 1024);
  EXPECT_EQ(profiles[0].IntMax, 4096);
}

TEST(Reports, SchemaScanInfoCarriesTheRequiredAttributes) {
  auto db = filled();
  ASSERT_TRUE(db->SetSchemaRequireAttrs({"Memory"}));
  EXPECT_EQ(db->SchemaScanInfo().Require, db->SchemaRequireAttrs());
}

TEST(Reports, GroupStatisticsAreNotAnswered) {
  auto db = filled();
  EXPECT_FALSE(db->GroupStatsConstraint("Memory > 0", "Memory", {}).second);
  EXPECT_FALSE(db->GroupStatsConstraintBucketed("true", "Memory", 10, {"Memory"}).second);
  EXPECT_FALSE(db->GroupStatsAll("Memory", {}).second);
  EXPECT_FALSE(db->GroupStatsAllAggs({GroupSpec{"Memory", 0}}, {GroupAggCol{"sum", "Memory"}}, {})
                   .second);
  auto [vals, ok] = db->GroupValuesAllAggs({GroupSpec{"Memory", 0}}, {}, {}, nullptr, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(vals.empty());
}

TEST(Reports, MaintenanceHasNothingToDo) {
  auto db = filled();
  EXPECT_EQ(db->Compact(), 0);
  EXPECT_EQ(db->Rewrite(), 0);
  EXPECT_FALSE(db->ReschemaScan(100, 4));
  auto dict = db->RetrainDict(0);
  ASSERT_TRUE(dict);
  EXPECT_TRUE(dict->empty());
  EXPECT_EQ(db->Len(), 2);
}

}  // namespace
}  // namespace rovel::db
