#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

std::shared_ptr<ArchiveTable> open(const std::string& dir, ArchiveConfig cfg = {}) {
  auto t = openArchiveTable(dir, std::nullopt, std::move(cfg));
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? *t : nullptr;
}

TEST(ArchiveReports, ExplainIsAScanOrAParseError) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\" ]")).has_value());
  auto ex = t->Explain("Owner == \"alice\"");
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(ex->Shards, 1);
  EXPECT_EQ(ex->TotalAds, 1);
  EXPECT_FALSE(ex->Plan.empty());
  auto bad = t->Explain("Owner ==");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("archive: parsing constraint: ", 0), 0u)
      << bad.error().message();
}

TEST(ArchiveReports, GroupedQuestionsAreDeclined) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"Owner"};
  auto t = open(root.Join("a"), cfg);
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\"; Cpus = 2 ]")).has_value());
  auto none = [](const auto& r) { return !r.second && r.first.empty(); };
  EXPECT_TRUE(none(t->GroupCountConstraint("Cpus > 1", "Owner")));
  EXPECT_TRUE(none(t->GroupCountAll("Owner")));
  EXPECT_TRUE(none(t->GroupStatsConstraint("true", "Owner", {"Cpus"})));
  EXPECT_TRUE(none(t->GroupStatsConstraintBucketed("Cpus >", "Cpus", 10, {"Cpus"})));
  EXPECT_TRUE(none(t->GroupStatsAll("Owner", {"Cpus"})));
  EXPECT_TRUE(none(t->GroupStatsAllBucketed("Cpus", 4, {})));
  EXPECT_TRUE(none(t->GroupStatsAllCols({GroupSpec{"Owner", 0}}, {})));
  EXPECT_TRUE(none(t->GroupStatsConstraintAggs("true", {GroupSpec{"Owner", 0}},
                                               {GroupAggCol{"sum", "Cpus"}}, {})));
  EXPECT_TRUE(none(t->GroupValuesAllAggs({GroupSpec{"Owner", 0}}, {}, {}, {}, {})));
  EXPECT_TRUE(none(t->GroupValuesConstraintAggs("true", {GroupSpec{"Owner", 0}}, {}, {}, {}, {})));
  EXPECT_TRUE(none(t->CategoricalGroupCounts("Owner")));
  EXPECT_TRUE(none(t->CategoricalGroupCountsBucketed("Owner", "Cpus", 10)));
  EXPECT_TRUE(none(t->CategoricalGroupCountsWhere("Owner", "Cpus > 1")));
}

TEST(ArchiveReports, EmptyReportsAndCodecStats) {
  base::TempDir root;
  auto t = open(root.Join("a"));
  ASSERT_TRUE(t->Append(rec("[ Owner = \"alice\" ]")).has_value());
  EXPECT_EQ(t->StaleIndexSegments(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(t->StaleIndexSegmentsByPolicy(), 0);
  EXPECT_EQ(t->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(t->SidecarBytes(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(t->SidecarSizes().Segments, 0);
  EXPECT_FALSE(t->HasSealedSidecar());
  EXPECT_TRUE(t->IndexSizes().PerIndex.empty());
  EXPECT_TRUE(t->SuggestIndexes(10).empty());
  EXPECT_TRUE(t->SchemaRequireSkipped().empty());
  const auto p = t->MaintProgress();
  EXPECT_FALSE(p.Active);
  EXPECT_TRUE(p.Phase.empty());
  EXPECT_EQ(p.Done, 0);
  EXPECT_EQ(t->CodecStats(100).SampleRecords, 1);
}

TEST(ArchiveReports, DroppedTextIndexIsForgottenAcrossReopen) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  {
    auto t = open(dir);
    ASSERT_TRUE(t->AddTextIndex({"Cmd"}).value());
    ASSERT_TRUE(t->AddTextIndex({"*"}).value());
    EXPECT_TRUE(t->DropTextIndex({"Cmd"}));
    EXPECT_FALSE(t->DropTextIndex({"Cmd"}));
    ASSERT_TRUE(t->Close().has_value());
  }
  auto t = open(dir);
  EXPECT_EQ(t->TextIndexes(), (std::vector<NameList>{{"*"}}));
  EXPECT_EQ(t->Settings().TextIndexes, (std::vector<NameList>{{"*"}}));
}

TEST(ArchiveReports, RequiredAttributesAreRecordedAndSurviveReopen) {
  base::TempDir root;
  const std::string dir = root.Join("a");
  ArchiveConfig cfg;
  cfg.SchemaRequireAttrs = {"owner"};
  {
    auto t = open(dir, cfg);
    auto added = t->AddSchemaRequireAttrs({"Cluster", "OWNER"});
    ASSERT_TRUE(added.has_value());
    EXPECT_TRUE(*added);
    auto again = t->AddSchemaRequireAttrs({"cluster"});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    auto s = t->Settings();
    EXPECT_EQ(s.SchemaRequireAttrs, (NameList{"owner"}));
    EXPECT_EQ(s.SchemaRequireRuntime, (NameList{"cluster"}));
    ASSERT_TRUE(t->Close().has_value());
  }
  {
    auto t = open(dir);
    EXPECT_EQ(t->SchemaRequireAttrs(), (NameList{"owner", "cluster"}));
    auto dropped = t->DropSchemaRequireAttrs({"Owner"});
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(*dropped);
    EXPECT_EQ(t->Settings().SchemaRequireAttrs, NameList{});
    EXPECT_EQ(t->Settings().SchemaRequireRuntime, (NameList{"cluster"}));
    auto set = t->SetSchemaRequireAttrs({"cluster"});
    ASSERT_TRUE(set.has_value());
    EXPECT_FALSE(*set);
    auto replaced = t->SetSchemaRequireAttrs({"Site"});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(*replaced);
    ASSERT_TRUE(t->Close().has_value());
  }
  auto t = open(dir);
  EXPECT_EQ(t->SchemaRequireAttrs(), (NameList{"site"}));
}

}  // namespace
}  // namespace rovel::db
