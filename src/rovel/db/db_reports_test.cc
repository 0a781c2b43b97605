/*
 * Checks plan explanations, reports, grouped statistics and maintenance through the public methods
 * of a table. Most tests start from the same two-record table in memory, which has no indexes or
 * columns, so the reports come back empty and the grouped forms decline. One test instead fills a
 * table in a directory, syncs it and enables the schema scan, then compares the grouped answers
 * with totals it added up itself while loading.
 */
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::db {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be well formed.
ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// The numbers expected by the tests come from these two records: a total of 2, a minimum of 1024
// and a maximum of 4096.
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
  // The plan's name depends on the parallelism reported with it, so the expectation holds whether
  // the scan runs on one worker or several.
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
  // The TARGET scope is stripped: the job's requirement on the other side becomes a predicate on
  // the resource's own attributes.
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
  // The limit of 10 is above the table's size, so both records are sampled.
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
  // Compared with the table's own list and not with the literal, so the spelling in which names
  // are kept does not matter here.
  EXPECT_EQ(db->SchemaScanInfo().Require, db->SchemaRequireAttrs());
}

TEST(Reports, GroupStatisticsNeedColumns) {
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

// On a table whose sealed segments have columns every grouped form
// answers; statistic attributes are aggregated, count filters counted.
TEST(Reports, GroupStatisticsFromColumns) {
  base::TempDir dir;
  TableConfig cfg;
  cfg.Dir = dir.path();
  // A small segment size makes the 2000 records fill and seal segments; columns belong to sealed
  // segments.
  cfg.SegmentSize = 4096;
  auto db = DB::OpenConfig(cfg);
  ASSERT_TRUE(db) << db.error().message();
  std::int64_t mem = 0, big = 0;
  for (int i = 0; i < 2000; ++i) {
    // 7919 is odd and so shares no factor with 4096, which makes the 2000 values distinct and
    // spreads them over 0 to 4095. For i = 1, 2, 3 they are 3823, 3550 and 3277.
    const int m = (i * 7919) % 4096;
    // Only records with i divisible by 3 belong to owner0, so mem and big are that group's sum and
    // count. For i = 3 the value 3277 is added to mem and, being above 2048, raises big by one.
    mem += i % 3 == 0 ? m : 0;
    big += i % 3 == 0 && m > 2048 ? 1 : 0;
    ASSERT_TRUE((*db)->Put("j" + std::to_string(i),
                           rec("[ Owner = \"owner" + std::to_string(i % 3) + "\"; Memory = " + std::to_string(m) +
                               "; Cpus = " + std::to_string(1 + i % 8) + " ]")));
  }
  ASSERT_TRUE((*db)->store().syncAll());
  ASSERT_TRUE((*db)->EnableSchemaScan(4096, 2));
  auto all = (*db)->GroupStatsAll("Owner", {"Memory"});
  ASSERT_TRUE(all.second);
  ASSERT_EQ(all.first.size(), 3u);
  // The checks below read group 0, so they rely on owner0 coming first.
  EXPECT_EQ(all.first[0].Values[0].StringView(), "owner0");
  ASSERT_EQ(all.first[0].Stats.size(), 1u);
  EXPECT_EQ(all.first[0].Stats[0].IntSum, mem);
  EXPECT_TRUE(all.first[0].CountOf.empty());
  // Cpus runs from 1 to 8, so the constraint keeps every record. The same condition is given once
  // as the aggregate's filter and once as a count filter; both have to arrive at big.
  auto counted = (*db)->GroupStatsConstraintAggs("Cpus > 0", {GroupSpec{"Owner", 0}}, {GroupAggCol{"Cpus", "Memory > 2048"}},
                                                 {"Memory > 2048"});
  ASSERT_TRUE(counted.second);
  ASSERT_EQ(counted.first[0].CountOf.size(), 1u);
  EXPECT_EQ(counted.first[0].CountOf[0], big);
  EXPECT_EQ(counted.first[0].Stats[0].N, big);
  auto bucketed = (*db)->GroupStatsAllBucketed("Memory", 1024, {});
  ASSERT_TRUE(bucketed.second);
  // Values 0 to 4095 cut at 1024, 2048 and 3072 give four buckets; 3277 falls in the last.
  EXPECT_EQ(bucketed.first.size(), 4u);
  auto counts = (*db)->GroupCountAll("Owner");
  ASSERT_TRUE(counts.second);
  EXPECT_EQ(counts.first.size(), 3u);
  EXPECT_TRUE((*db)->GroupStatsAllAggsRedacted({GroupSpec{"Owner", 0}}, {}, {}).second);
  EXPECT_TRUE((*db)->GroupStatsConstraintAggsRedacted("Cpus > 4", {GroupSpec{"Owner", 0}}, {}, {}).second);
  // Columns exist by now, so the refusal comes from the malformed constraint.
  EXPECT_FALSE((*db)->GroupStatsConstraint("Cpus >", "Owner", {}).second);
}

TEST(Reports, MaintenanceOfASmallTableInMemory) {
  auto db = filled();
  // Nothing is dead; every record is written again; a table in memory keeps
  // no dictionaries.
  EXPECT_EQ(db->Compact(), 0);
  // The fallback of -1 keeps a failed rewrite apart from any real count.
  EXPECT_EQ(db->Rewrite().value_or(-1), 2);
  // The records are the sample: a schema is derived and installed.
  EXPECT_TRUE(db->ReschemaScan(100, 4));
  auto dict = db->RetrainDict(0);
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().message(), "collections: a store in memory keeps no dictionaries");
  EXPECT_EQ(db->Len(), 2);
}

}  // namespace
}  // namespace rovel::db
