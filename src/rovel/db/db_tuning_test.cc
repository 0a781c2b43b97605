// Automatic tuning through the table layer: a maintenance pass adds the
// indexes the queries asked for, tells the caller, and the automatic marks
// of single and composite indexes survive a reopen.
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/db/db.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

std::shared_ptr<DB> open(const std::string& dir) {
  TableConfig c;
  c.Dir = dir;
  auto db = DB::OpenConfig(std::move(c));
  EXPECT_TRUE(db) << db.error().message();
  return std::move(*db);
}

// Runs the query to its end and counts what it yields; returning true from the callback asks for
// the next record.
std::int64_t count(DB& db, std::string_view constraint) {
  auto seq = db.Query(constraint);
  EXPECT_TRUE(seq) << seq.error().message();
  std::int64_t n = 0;
  if (seq) (*seq)([&](const ast::RovelPtr&) { return ++n, true; });
  return n;
}

// Runs one pass and lists its changes as "action kind attribute". The options are taken by value,
// so the callback, which refers to a local, does not stay behind in the caller's copy.
std::vector<std::string> tuned(DB& db, MaintainOptions o) {
  std::vector<std::string> out;
  o.OnAutoTune = [&](const AutoTuneResult& r) {
    for (const auto& c : r.Changes) out.push_back(c.Action + " " + c.Kind + " " + c.Attr);
  };
  db.Maintain(o);
  return out;
}

TEST(Tuning, MaintenanceIndexesWhatQueriesAskAndTheMarksSurviveReopen) {
  base::TempDir root;
  const std::string dir = root.Join("jobs");
  MaintainOptions o;
  // Two requests for an attribute are enough; the three queries below exceed that.
  o.MinIndexDemand = 2;
  {
    auto db = open(dir);
    for (int i = 0; i < 60; i++) {
      // Any i with remainder 1 modulo 6 also has remainder 1 modulo 3, so each record of u1 has
      // JobStatus 1 and the query finds 60 / 6 = 10.
      auto rec = parser::ParseRovel("[ Owner = \"u" + std::to_string(i % 6) + "\"; JobStatus = " +
                                    std::to_string(i % 3) + " ]");
      ASSERT_TRUE(db->Put("k" + std::to_string(i), *rec));
    }
    EXPECT_TRUE(tuned(*db, o).empty());  // no demand yet
    EXPECT_EQ(db->SuggestIndexes(100).size(), 0u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(count(*db, "Owner == \"u1\" && JobStatus == 1"), 10);
    const auto s = db->SuggestIndexes(100);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].Attr, "JobStatus");
    EXPECT_EQ(s[0].Kind, "value");
    EXPECT_EQ(s[1].Kind, "categorical");
    EXPECT_EQ(tuned(*db, o), (std::vector<std::string>{"add value JobStatus", "add categorical Owner"}));
    // The composite comes one pass later because its components must be indexed first. A further
    // pass finds nothing left to add.
    EXPECT_EQ(tuned(*db, o), (std::vector<std::string>{"add composite JobStatus+Owner"}));
    EXPECT_TRUE(tuned(*db, o).empty());
    // The count has to stay the same now that indexes can answer.
    EXPECT_EQ(count(*db, "Owner == \"u1\" && JobStatus == 1"), 10);
    EXPECT_GT(db->IndexSizes().TotalBytes, 0);
    (void)db->Close();
  }
  auto db = open(dir);
  // The marks must come back from disk, since they tell automatic indexes from those a user asked
  // for.
  EXPECT_EQ(db->store().AutoIndexNames(), (NameList{"JobStatus", "Owner"}));
  EXPECT_EQ(db->store().AutoCompositeNames(), (std::vector<NameList>{{"JobStatus", "Owner"}}));
  EXPECT_EQ(db->CompositeAttrs(), (std::vector<NameList>{{"JobStatus", "Owner"}}));
  EXPECT_EQ(count(*db, "Owner == \"u1\" && JobStatus == 1"), 10);
  (void)db->Close();
}

// A pass asked to retrain does retrain the table's compression dictionary.
TEST(Tuning, MaintenanceRetrainsTheDictionaryWhenAsked) {
  base::TempDir root;
  auto db = open(root.Join("jobs"));
  for (int i = 0; i < 400; i++) {
    auto rec = parser::ParseRovel("[ Owner = \"user" + std::to_string(i % 7) + "\"; Cmd = \"/bin/run_task_" +
                                  std::to_string(i % 13) + "\"; Cpus = " + std::to_string(i % 5) + " ]");
    ASSERT_TRUE(db->Put("k" + std::to_string(i), *rec));
  }
  MaintainOptions o;
  db->Maintain(o);
  // A pass that was not asked to retrain leaves this at 0, which makes the check after the second
  // pass meaningful.
  EXPECT_EQ(db->CodecStats(0).LastRetrain, 0);
  o.Retrain = true;
  db->Maintain(o);
  const auto stats = db->CodecStats(0);
  EXPECT_GT(stats.LastRetrain, 0);
  EXPECT_GT(stats.DictBytes, 0);
  EXPECT_EQ(db->Len(), 400);
  // 400 is 57 full cycles of 7 plus one record, i = 399, which belongs to user0; user3 therefore
  // has 57.
  EXPECT_EQ(count(*db, "Owner == \"user3\""), 57);
}

}  // namespace
}  // namespace rovel::db
