#include <cmath>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/memory_budget.h"
#include "base/temp_dir.h"
#include "rovel/collections/aggregate/agg_scan.h"
#include "rovel/collections/aggregate/index_count.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/aggregate/user_agg.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan_bodies.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/db/agg_rows.h"
#include "rovel/db/archive.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"

namespace rovel::db {
namespace {

ast::RovelPtr rec(std::string_view text) { return *parser::ParseRovel(text); }

// A table on disk in dir whose segments seal every segmentSize bytes, so that
// a few thousand records make several sealed segments.
base::Result<std::shared_ptr<DB>> openOnDisk(const base::TempDir& dir, std::int64_t segmentSize) {
  TableConfig cfg;
  cfg.Dir = dir.path();
  cfg.SegmentSize = segmentSize;
  return DB::OpenConfig(cfg);
}

std::shared_ptr<DB> table() {
  auto db = DB::OpenConfig(TableConfig{});
  EXPECT_TRUE(db) << db.error().message();
  const char* recs[] = {
      "[ Owner = \"ann\"; n = 3; r = 1.5; ClaimId = \"c1\" ]",
      "[ Owner = \"bob\"; n = -7; r = real(\"NaN\"); ok = true ]",
      "[ Owner = \"ann\"; n = 11; s = \"x\"; ClaimId = \"c2\" ]",
      "[ Owner = 2; r = 2.0; e = error ]",
      "[ n = 12 ]",
  };
  int i = 0;
  for (const char* r : recs) EXPECT_TRUE((*db)->Put("k" + std::to_string(i++), rec(r)));
  return *db;
}

AggSpec agg(AggFunc f, std::string arg, std::string filter = "") {
  return AggSpec{f, std::move(arg), std::move(filter), "", "", 0};
}

AggSpec pct(std::string arg, double p) { return AggSpec{AggPercentile, std::move(arg), "", "", "", p}; }

// The table the index tests count over, in dir, with small segments so that
// a few hundred records seal several.
TableConfig indexedConfig(const base::TempDir& dir, std::int64_t segmentSize) {
  TableConfig cfg;
  cfg.Dir = dir.path() + "/ix";
  cfg.SegmentSize = segmentSize;
  return cfg;
}

std::string texts(const std::vector<AggRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& g : r.Group) out += g + "|";
    out += "=";
    for (const auto& v : r.Values) out += v + "|";
    out += "\n";
  }
  return out;
}

// An unindexed table in dir beside the indexed one, to count against.
base::Result<std::shared_ptr<DB>> plainTwin(const base::TempDir& dir) {
  TableConfig cfg;
  cfg.Dir = dir.path() + "/plain";
  return DB::OpenConfig(cfg);
}

// COUNT(*) of constraint from ix and from plain, which must agree; the rung
// of ix that answered goes to rung, its counters to st.
void expectCountsAgree(DB& ix, DB& plain, const char* constraint, bool redacted, std::string& rung,
                       collections::ScanStats& st) {
  auto got = ix.aggregateColsAs(constraint, {}, {agg(AggCount, "*")}, &st, {}, redacted, &rung);
  ASSERT_TRUE(got) << got.error().message();
  auto want = plain.aggregateColsAs(constraint, {}, {agg(AggCount, "*")}, nullptr, {}, redacted, nullptr);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(texts(*got), texts(*want)) << rung;
}

// The ladder's answer equals the projected scan's, plain and redacted, and
// says which rung answered.
TEST(AggLadder, AnswersEqualTheProjectedScan) {
  auto db = table();
  const struct {
    std::string constraint;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    const char* rung;
  } cases[] = {
      {"", {}, {agg(AggCount, "*")}, "live-count"},
      {"TRUE", {}, {agg(AggCount, "*")}, "live-count"},
      {"", {}, {agg(AggCount, "*", "n > 0")}, "projected-scan"},
      {"n > 0", {}, {agg(AggCount, "*")}, "projected-scan"},
      {"", {{"Owner", 0, ""}}, {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggAvg, "r"), agg(AggMin, "r"),
                                agg(AggMax, "n"), agg(AggCount, "e"), agg(AggCountDistinct, "ClaimId")},
       "projected-scan"},
      {"", {{"n", 5, ""}}, {agg(AggMedian, "n"), agg(AggStddev, "n"), agg(AggApproxCountDistinct, "Owner"),
                            agg(AggSum, "s"), agg(AggSum, "ok")},
       "projected-scan"},
  };
  for (const auto& c : cases) {
    for (bool redacted : {false, true}) {
      std::string rung;
      auto got = db->aggregateColsAs(c.constraint, c.groups, c.aggs, nullptr, {}, redacted, &rung);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(rung, c.rung) << c.constraint;
      const AggLayout l = AggProjection(c.groups, c.aggs);
      auto scan = db->queryProjectStatsAs(c.constraint.empty() ? "true" : c.constraint, l.cols, nullptr, redacted);
      ASSERT_TRUE(scan);
      auto want = AggregateValues(*scan, l.cols, c.groups, {}, c.aggs, l.groupIdx, l.argIdx);
      ASSERT_TRUE(want);
      EXPECT_EQ(texts(*got), texts(*want)) << c.constraint << " redacted " << redacted;
    }
  }
  // The redacted scan hides the private attribute, so its distinct count is 0.
  auto hidden = db->AggregateColsStatsRedacted("", {}, {agg(AggCountDistinct, "ClaimId")}, nullptr, {});
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)[0].Values[0], "0");
  auto seen = db->AggregateColsStats("", {}, {agg(AggCountDistinct, "ClaimId")}, nullptr, {});
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[0].Values[0], "2");
}

// Over a sealed columnar table the numeric rungs answer from the columns
// and agree with the projected scan; so they do after deletes, new rows and
// a reopen of the table.
TEST(AggLadder, SealedColumnarTableAnswersFromColumns) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto opened = openOnDisk(dir, 16384);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DB> db = *opened;
  for (int i = 0; i < 1200; i++) {
    const std::string r = "[ Owner = \"owner" + std::to_string(i % 5) + "\"; Cpus = " + std::to_string(1 + i % 16) +
                          "; Memory = " + std::to_string(512 * (1 + i % 40)) + "; QDate = " +
                          std::to_string(1700000000 + 37 * i) + (i % 50 == 0 ? "; Wall = 1.5" : "") +
                          (i % 97 == 0 ? "; ClaimId = 7" : "") + " ]";
    ASSERT_TRUE(db->Put("job" + std::to_string(i), rec(r)));
  }
  ASSERT_TRUE(db->EnableSchemaScan(4096, 2));
  ASSERT_NE(db->store().schemaScanNow(), nullptr);
  const struct {
    std::string constraint;
    std::vector<AggSpec> aggs;
    const char* rung;  // null: any rung but a columnar one; empty: any rung
  } cases[] = {
      {"Cpus > 4 && Memory <= 16384 && QDate >= 1700020000", {agg(AggCount, "*")}, "count-constraint"},
      {"Cpus >= 8", {agg(AggCount, "Memory")}, "columnar-aggregate"},
      {"Cpus >= 8", {agg(AggSum, "Memory")}, "columnar-aggregate"},
      {"Cpus >= 8 && Cpus < 12", {agg(AggMin, "Memory")}, "columnar-aggregate"},
      {"Memory > 4096", {agg(AggMax, "QDate")}, "columnar-aggregate"},
      {"Cpus >= 8", {agg(AggAvg, "Memory")}, "columnar-aggregate"},
      // Whichever rung answers, the same values.
      {"", {agg(AggSum, "Cpus")}, ""},
      {"QDate < 1700010000", {agg(AggMedian, "Memory")}, ""},
      {"Cpus >= 8", {agg(AggCount, "*"), agg(AggMax, "Memory")}, ""},
      // Strings and private attributes are counted from the columns too,
      {"Owner == \"owner1\"", {agg(AggCount, "*")}, "count-constraint"},
      // but a redacted caller naming a private attribute never is.
      {"ClaimId > 3", {agg(AggCount, "*")}, "count-constraint"},
  };
  const auto check = [&](const char* when) {
    for (const auto& c : cases) {
      for (bool redacted : {false, true}) {
        std::string rung;
        auto got = db->aggregateColsAs(c.constraint, {}, c.aggs, nullptr, {}, redacted, &rung);
        ASSERT_TRUE(got) << got.error().message();
        const bool privateReadByKeyless = redacted && c.constraint.starts_with("ClaimId");
        if (c.rung != nullptr && *c.rung == '\0') {
          // any rung
        } else if (c.rung != nullptr && !privateReadByKeyless) {
          EXPECT_EQ(rung, c.rung) << when << ": " << c.constraint;
        } else {
          EXPECT_EQ(rung.find("columnar"), std::string::npos) << when << ": " << c.constraint;
          EXPECT_NE(rung, "count-constraint") << when << ": " << c.constraint;
        }
        const AggLayout l = AggProjection({}, c.aggs);
        auto scan = db->queryProjectStatsAs(c.constraint.empty() ? "true" : c.constraint, l.cols, nullptr, redacted);
        ASSERT_TRUE(scan);
        auto want = AggregateValues(*scan, l.cols, {}, {}, c.aggs, l.groupIdx, l.argIdx);
        ASSERT_TRUE(want);
        EXPECT_EQ(texts(*got), texts(*want)) << when << ": " << c.constraint << " redacted " << redacted;
      }
    }
  };
  check("converted");
  for (int i = 0; i < 1200; i += 7) ASSERT_TRUE(db->Delete("job" + std::to_string(i)));
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(db->Put("late" + std::to_string(i), rec("[ Cpus = " + std::to_string(i % 20) + "; Memory = 99 ]")));
  }
  check("after deletes and new rows");
  ASSERT_TRUE(db->Close());
  db.reset();
  opened = openOnDisk(dir, 16384);
  ASSERT_TRUE(opened) << opened.error().message();
  db = *opened;
  ASSERT_TRUE(db->EnableSchemaScan(4096, 2));
  check("reopened");
}

// No shortcut answers a redacted caller whose request names a private
// attribute, even one the ladder could count without reading it.
TEST(AggLadder, RedactedCallerNamingPrivateAttributeTakesTheScan) {
  auto db = table();
  std::string rung;
  auto got = db->aggregateColsAs("ClaimId =!= undefined", {}, {agg(AggCount, "*")}, nullptr, {}, true, &rung);
  ASSERT_TRUE(got);
  EXPECT_EQ(rung, "projected-scan");
  // What the redacted scan answers (the protocol's gate refuses such a
  // constraint before it gets here; the table layer only strips the rows).
  auto scan = db->queryProjectStatsAs("ClaimId =!= undefined", {}, nullptr, true);
  ASSERT_TRUE(scan);
  auto want = AggregateValues(*scan, {}, {}, {}, {agg(AggCount, "*")}, {}, {-1});
  ASSERT_TRUE(want);
  EXPECT_EQ(texts(*got), texts(*want));
  auto plain = db->aggregateColsAs("ClaimId =!= undefined", {}, {agg(AggCount, "*")}, nullptr, {}, false, &rung);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0].Values[0], "2");
}

TEST(AggLadder, ErrorsPhasesAndCancellation) {
  auto db = table();
  auto bad = db->AggregateColsStats("n >", {}, {agg(AggCount, "*")}, nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("bad constraint"), std::string::npos) << bad.error().message();
  auto list = db->AggregateColsStats("", {}, {agg(AggList, "n")}, nullptr, {});
  ASSERT_FALSE(list);
  auto pct = db->AggregateColsStats("", {}, {AggSpec{AggPercentile, "n", "", "", "", 2}}, nullptr, {});
  ASSERT_FALSE(pct);
  EXPECT_EQ(pct.error().message(), "a percentile's fraction must be in [0, 1], not 2");

  collections::QueryPhases phases;
  collections::ScanStats stats;
  stats.Phases = &phases;
  auto ok = db->AggregateColsStats("", {{"Owner", 0, ""}}, {agg(AggCount, "*")}, &stats, {});
  ASSERT_TRUE(ok);
  EXPECT_GT(collections::QueryPhases::Accounted(&phases).count(), 0);

  auto stopped = db->AggregateColsStats("n > -100", {}, {agg(AggSum, "n")}, nullptr, [] { return true; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[0].Values[0], "0");
}

// Every kind of value in many records over all shards, so that the parallel
// fold has many tasks and parts: groups that meet again in later parts,
// integer and real group values with one group text, booleans, errors,
// strings, NaN, large integers, missing values, an expression attribute and
// a private one.
std::shared_ptr<DB> mixedTable() {
  auto db = DB::OpenConfig(TableConfig{});
  EXPECT_TRUE(db) << db.error().message();
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string r = "[ ts = " + std::to_string(1000 * i) + "; ";
    switch (x % 9) {
      case 0: r += "Owner = 2; "; break;
      case 1: r += "Owner = 2.0; "; break;
      case 2: break;
      default: r += "Owner = \"owner" + std::to_string(x % 23) + "\"; ";
    }
    switch ((x >> 8) % 11) {
      case 0: r += "n = true; "; break;
      case 1: if ((x >> 20) % 7 == 0) r += "n = error; "; break;
      case 2: r += "n = -" + std::to_string((x >> 24) % 50) + "; "; break;
      default: r += "n = " + std::to_string((x >> 24) % 1000) + "; ";
    }
    if ((x >> 12) % 5 != 0) r += "s = \"v" + std::to_string((x >> 30) % 40) + "\"; ";
    if ((x >> 14) % 3 == 0) r += "r = " + std::to_string((x >> 32) % 100) + ".1; ";
    if ((x >> 16) % 200 == 0) r += "r = real(\"NaN\"); ";
    r += "big = " + std::to_string(static_cast<std::int64_t>(x >> 2) - (std::int64_t{1} << 60)) + "; ";
    if ((x >> 18) % 4 == 0) r += "ex = n * 2; ";
    if ((x >> 22) % 3 == 0) r += "ClaimId = \"c" + std::to_string((x >> 40) % 30) + "\"; ";
    r += "]";
    EXPECT_TRUE((*db)->Put("m" + std::to_string(i), rec(r))) << r;
  }
  return *db;
}

// Rows with their typed values and kinds, in order.
std::string typedTexts(const std::vector<AggRow>& rows) {
  std::string out = texts(rows);
  for (const auto& r : rows) {
    for (const auto& v : r.GroupValues) out += std::to_string(static_cast<int>(v.Type())) + ValueText(v) + "|";
    out += "=";
    for (const auto& v : r.TypedValues) out += std::to_string(static_cast<int>(v.Type())) + ValueText(v) + "|";
    out += "\n";
  }
  return out;
}

struct minBytesFor {
  std::int64_t was = collections::aggParallelMinBytes.load();
  explicit minBytesFor(std::int64_t v) { collections::aggParallelMinBytes.store(v); }
  ~minBytesFor() { collections::aggParallelMinBytes.store(was); }
};

// An integer sum that also takes column cells.
class cellSum final : public collections::Aggregate {
  class acc final : public collections::ColumnAccumulator {
   public:
    void Add(const Value& v) override {
      if (v.IsInteger()) sum_ += v.intVal;
    }
    void AddNum(const collections::NumValue& n) override {
      if (n.Kind == 0) sum_ += n.I;
    }
    void Merge(collections::Accumulator& other) override { sum_ += static_cast<acc&>(other).sum_; }
    Value Result() override { return NewIntValue(sum_); }

   private:
    std::int64_t sum_ = 0;
  };

 public:
  std::unique_ptr<collections::Accumulator> NewAccumulator() const override { return std::make_unique<acc>(); }
};

// The rows as sorted lines: the two tables may scan in different orders.
std::string sortedRows(const std::vector<AggRow>& rows) {
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(typedTexts({r}));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// Projected rows as sorted lines, each value with its type.
std::string projectedTexts(base::Result<DB::RowSeq> seq) {
  std::vector<std::string> lines;
  if (!seq) return std::string("error: ") + seq.error().message();
  (*seq)([&](const std::vector<Value>& row) {
    std::string l;
    for (const Value& v : row) l += std::to_string(static_cast<int>(v.valueType)) + ":" + v.String() + "|";
    lines.push_back(std::move(l));
    return true;
  });
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A GROUP BY over many distinct keys draws from the server's memory budget on
// every rung that builds groups, of a table and of an archive: past one
// query's share it is refused naming the setting, with room it answers as the
// projected scan does, and the budget is whole again after both.
TEST(AggLadder, GroupsDrawFromTheMemoryBudget) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto opened = openOnDisk(dir, 16384);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DB> db = *opened;
  auto inMemory = DB::OpenConfig(TableConfig{});
  ASSERT_TRUE(inMemory) << inMemory.error().message();
  std::shared_ptr<DB> rows = *inMemory;
  ArchiveConfig acfg;
  acfg.SegmentSize = 4096;
  base::TempDir archiveDir;
  ASSERT_FALSE(archiveDir.path().empty());
  auto openedArchive = openArchiveTable(archiveDir.Join("a"), std::nullopt, acfg);
  ASSERT_TRUE(openedArchive) << openedArchive.error().message();
  std::shared_ptr<ArchiveTable> archive = *openedArchive;
  constexpr int kKeys = 6000;
  for (int i = 0; i < kKeys; i++) {
    const std::string r = "[ Key = \"key" + std::to_string(100000 + i) + "\"; V = " + std::to_string(i) + " ]";
    ASSERT_TRUE(db->Put("r" + std::to_string(i), rec(r)));
    ASSERT_TRUE(rows->Put("r" + std::to_string(i), rec(r)));
    ASSERT_TRUE(archive->Append(rec(r)).has_value());
  }
  ASSERT_TRUE(db->store().syncAll());
  ASSERT_TRUE(db->EnableSchemaScan(4096, 2));
  ASSERT_GT(db->SchemaScanInfo().ColumnarSegments, 0);
  ASSERT_TRUE(archive->store().syncAll());
  ASSERT_TRUE(archive->BuildAndEnableSchemaScan(4096, 4));

  base::MemoryBudget& b = base::MemoryBudget::Server();
  struct restore {
    base::MemoryBudget& b;
    ~restore() { b.SetQueryShare(0); }
  } back{b};
  const std::vector<GroupCol> byKey{{"Key", 0, ""}};
  const bool canFold = rows->store().querySlots() >= 2;
  const std::string name = "cellsum_budget_test";
  ASSERT_TRUE(collections::RegisterAggregate(name, std::make_shared<cellSum>()));
  const AggSpec user{AggUser, "V", "", name, "", 0};
  using Run = std::function<base::Result<std::vector<AggRow>>(const std::vector<GroupCol>&,
                                                              const std::vector<AggSpec>&, std::string*)>;
  auto onTable = [](DB& t) -> Run {
    return [&t](const auto& groups, const auto& aggs, std::string* rung) {
      return t.aggregateColsAs("", groups, aggs, nullptr, {}, false, rung);
    };
  };
  const Run table = onTable(*db), scanned = onTable(*rows);
  const Run archived = [&archive](const auto& groups, const auto& aggs, std::string* rung) {
    return archive->aggregateColsAs("", groups, aggs, nullptr, {}, false, rung);
  };
  constexpr std::int64_t serial = std::int64_t{1} << 40;
  const struct {
    const char* name;
    const Run& run;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    std::int64_t parallelMinBytes;
    const char* rung;
    std::int64_t share = 256 << 10;  // too small for the request's groups
    std::size_t rows = kKeys;
  } cases[] = {
      {"columns", table, byKey, {agg(AggSum, "V")}, serial, "grouped-columns"},
      {"user columns", table, byKey, {user}, serial, "grouped-user-columns"},
      // One accumulator per worker: a share below one refuses it.
      {"columnar user", table, {}, {user}, serial, "columnar-user-aggregate", 512, 1},
      {"expression rows", table, byKey, {agg(AggCountDistinct, "V")}, serial, "grouped-vector"},
      {"serial scan", scanned, byKey, {agg(AggCountDistinct, "V")}, serial, "projected-scan"},
      {"parallel scan", scanned, byKey, {agg(AggCountDistinct, "V")}, 0, "projected-scan"},
      {"archive columns", archived, byKey, {agg(AggSum, "V")}, serial, "grouped-columns"},
      {"archive distributions", archived, byKey, {agg(AggMedian, "V")}, serial, "grouped-distribution-columns"},
      {"archive columnar user", archived, {}, {user}, serial, "columnar-user-aggregate", 512, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parallelMinBytes == 0 && !canFold) continue;
    minBytesFor fold(c.parallelMinBytes);
    b.SetQueryShare(c.share);
    auto refused = c.run(c.groups, c.aggs, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), base::ErrMemoryBudget)) << refused.error().message();
    EXPECT_NE(refused.error().message().find("VELMARDB_QUERY_MEMORY"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(b.Used(), 0);
    b.SetQueryShare(0);
    std::string rung;
    auto ok = c.run(c.groups, c.aggs, &rung);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(rung, c.rung);
    EXPECT_EQ(ok->size(), c.rows);
    // The in-memory table's projected scan is the answer every rung gives.
    auto want = rows->AggregateColsStats("", c.groups, c.aggs, nullptr, {});
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(sortedRows(*ok), sortedRows(*want));
    EXPECT_EQ(b.Used(), 0);
  }
}

// The request answered with the folded scan allowed and with the serial scan
// only, plain and redacted: the same rows and typed values in the same
// order; without a constraint, whether the fold itself answers.
void expectFoldEqualsSerial(DB& db, const std::string& constraint, const std::vector<GroupCol>& groups,
                            const std::vector<AggSpec>& aggs, bool folds) {
  for (bool redacted : {false, true}) {
    const std::string what = constraint + " aggs " + std::to_string(aggs.size()) + " redacted " +
                             std::to_string(redacted) + " groups " + std::to_string(groups.size());
    base::Result<std::vector<AggRow>> serial = std::vector<AggRow>{}, folded = serial;
    {
      minBytesFor never(std::numeric_limits<std::int64_t>::max());
      serial = db.aggregateColsAs(constraint, groups, aggs, nullptr, {}, redacted, nullptr);
    }
    base::Result<std::vector<AggRow>> plain = serial;
    {
      // Without the decoded bodies (and their layouts) that the walks before
      // kept, and then with them.
      minBytesFor always(0);
      const std::int64_t was = collections::decodedBodyCacheLimit();
      collections::setDecodedBodyCacheBytes(0);
      plain = db.aggregateColsAs(constraint, groups, aggs, nullptr, {}, redacted, nullptr);
      collections::setDecodedBodyCacheBytes(was);
      folded = db.aggregateColsAs(constraint, groups, aggs, nullptr, {}, redacted, nullptr);
      const AggLayout l = AggProjection(groups, aggs);
      const collections::aggScanRequest req{nullptr, l.cols, groups, aggs, l.groupIdx, l.argIdx, redacted};
      if (constraint.empty()) {
        EXPECT_EQ(collections::parallelAggregateScan(db.store(), req, nullptr, {}).has_value(), folds) << what;
      }
    }
    ASSERT_TRUE(serial) << serial.error().message();
    ASSERT_TRUE(folded) << folded.error().message();
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(typedTexts(*folded), typedTexts(*serial)) << what;
    EXPECT_EQ(typedTexts(*plain), typedTexts(*serial)) << what;
  }
}

// The projected scan folded on the scan workers gives the serial projected
// scan's rows and typed values, in the same order, plain and redacted; it
// declines (leaving the serial scan to answer) where folding in parts could
// differ: reals under SUM or AVG, NaN under MIN or MAX, reals beside large
// integers, order-bound functions.
TEST(AggLadder, ParallelFoldEqualsTheSerialScan) {
  auto db = mixedTable();
  // The fold needs two free query slots, which a one-processor machine lacks.
  const bool canFold = db->store().querySlots() >= 2;
  const std::vector<GroupCol> byOwner = {{"Owner", 0, ""}};
  const struct {
    std::string constraint;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    bool folds;  // the parallel fold answers
  } cases[] = {
      {"", byOwner,
       {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggAvg, "n"), agg(AggMin, "n"), agg(AggMax, "n"), agg(AggCount, "n"),
        agg(AggCountDistinct, "s"), agg(AggApproxCountDistinct, "s"), agg(AggMedian, "n"),
        AggSpec{AggPercentile, "n", "", "", "", 0.9}},
       true},
      {"n > 300", {{"Owner", 0, ""}, {"n", 100, ""}}, {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggMax, "s")}, true},
      {"", {{"ts", 250000, ""}}, {agg(AggMin, "big"), agg(AggMax, "big"), agg(AggCount, "big")}, true},
      {"", {{"ex", 0, ""}}, {agg(AggCount, "*"), agg(AggSum, "ex"), agg(AggMin, "ex")}, true},
      {"", {}, {agg(AggCountDistinct, "ClaimId"), agg(AggApproxCountDistinct, "ClaimId"), agg(AggCount, "*")}, true},
      {"ts < 0", {}, {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggMin, "n")}, true},
      {"ts < 0", byOwner, {agg(AggCount, "*")}, true},
      // Numeric constraints judged on the records' cells, over expressions,
      // booleans, errors, reals and NaN.
      {"ex > 10", byOwner, {agg(AggCount, "*"), agg(AggMax, "n")}, true},
      {"n != 5 && r < 50", {}, {agg(AggCount, "*"), agg(AggMin, "ts")}, true},
      {"r >= 10.1 && n <= 900", byOwner, {agg(AggCount, "*"), agg(AggCount, "r")}, true},
      {"!(n > 400)", {{"s", 0, ""}}, {agg(AggCount, "*")}, true},
      {"n > 3 && Owner == \"owner4\"", {}, {agg(AggCount, "*")}, true},
      {"", byOwner, {agg(AggSum, "r"), agg(AggCount, "*")}, false},
      {"", byOwner, {agg(AggMax, "r")}, false},
      {"", {}, {agg(AggSum, "big")}, false},
      {"", byOwner, {agg(AggMin, "big"), agg(AggMin, "r")}, false},
      {"", byOwner, {agg(AggStddev, "n")}, false},
      {"", byOwner, {AggSpec{AggApproxPercentile, "n", "", "", "", 0.5}}, false},
      {"", byOwner, {agg(AggCount, "*", "n > 3")}, false},
  };
  for (const auto& c : cases) expectFoldEqualsSerial(*db, c.constraint, c.groups, c.aggs, c.folds && canFold);
}

// Over a table on disk (records with their names inline, most of them in
// sealed segments) the fold reads each record's attributes in one pass of
// prepared names and builds group keys on its own path: it gives the serial
// scan's rows and typed values. Group values of every kind, strings that
// differ only in case or need escapes, names in other letter cases, names
// written twice (the last counts), and deletes and updates after sealing.
TEST(AggLadder, ParallelFoldOverStoredRecordsEqualsTheSerialScan) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto opened = openOnDisk(dir, 16384);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DB> db = *opened;
  const char* const owners[] = {"\"ann\"", "\"Ann\"", "\"ANN\"", "\"bob\"", "\"o\\\"q\"", "\"back\\\\slash\"",
                                "\"caf\u00e9\"", "\"tab\\t\"", "\"\"", "2", "2.0", "2.5", "-0.0", "true",
                                "false", "undefined", "error", "{ 1, 2.0 }", "9223372036854775807"};
  constexpr int kOwners = sizeof owners / sizeof owners[0];
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  auto record = [&](int i) {
    const std::uint64_t h = next();
    std::string r = "[ Key = \"k" + std::to_string(i) + "\"; ";
    const char* ownerName = (h >> 3) % 5 == 0 ? "OWNER" : (h >> 3) % 5 == 1 ? "owner" : "Owner";
    if ((h >> 6) % 13 != 0) r += std::string(ownerName) + " = " + owners[(h >> 10) % kOwners] + "; ";
    r += "n = " + std::to_string(static_cast<std::int64_t>((h >> 16) % 2000) - 500) + "; ";
    if ((h >> 28) % 4 != 0) r += "Status = \"" + std::string((h >> 30) % 2 == 0 ? "held" : "idle") + "\"; ";
    if ((h >> 32) % 7 == 0) r += "m = error; ";
    else if ((h >> 32) % 7 == 1) r += "m = \"text\"; ";
    else r += "m = " + std::to_string((h >> 36) % 90) + "; ";
    // A name written twice, in another case: the last entry is the value.
    if ((h >> 44) % 9 == 0) r += "OWNER = " + std::string(owners[(h >> 48) % kOwners]) + "; ";
    if ((h >> 52) % 11 == 0) r += "N = " + std::to_string((h >> 56) % 100) + "; ";
    return r + "]";
  };
  constexpr int kRecords = 4000;
  for (int i = 0; i < kRecords; i++) ASSERT_TRUE(db->Put("r" + std::to_string(i), rec(record(i))));
  ASSERT_TRUE(db->store().syncAll());
  // After sealing: some records deleted, some replaced.
  for (int i = 0; i < kRecords; i += 7) ASSERT_TRUE(db->Delete("r" + std::to_string(i)));
  for (int i = 3; i < kRecords; i += 11) ASSERT_TRUE(db->Put("r" + std::to_string(i), rec(record(kRecords + i))));
  const bool canFold = db->store().querySlots() >= 2;
  const std::vector<GroupCol> byOwner = {{"Owner", 0, ""}};
  const std::vector<AggSpec> all = {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggMin, "n"), agg(AggMax, "n"),
                                    agg(AggAvg, "n"), agg(AggCount, "m"), agg(AggMin, "m"), agg(AggMax, "m")};
  const struct {
    std::string constraint;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
  } cases[] = {
      {"", byOwner, all},
      {"", {{"owner", 0, ""}, {"status", 0, ""}}, {agg(AggCount, "*"), agg(AggSum, "N")}},
      {"", {{"m", 0, ""}}, {agg(AggCount, "*"), agg(AggMax, "n")}},
      {"", {}, {agg(AggCount, "*"), agg(AggSum, "n"), agg(AggMin, "m")}},
      {"Status == \"held\" && n > 62", {}, {agg(AggCount, "*")}},
      {"Status == \"HELD\" && n > 62", byOwner, {agg(AggCount, "*"), agg(AggMax, "m")}},
      {"n <= 300", byOwner, all},
      {"owner == \"ann\"", {{"Status", 0, ""}}, {agg(AggCount, "*"), agg(AggSum, "n")}},
      {"m > 40 || N > 50", {}, {agg(AggCount, "*")}},
  };
  for (const auto& c : cases) expectFoldEqualsSerial(*db, c.constraint, c.groups, c.aggs, canFold);
}

// Constraints of string equalities beside numeric comparisons are judged by
// the fold on the records' cells, and group values are found by their raw
// bytes: the serial scan's rows and typed values, over string cells that
// differ in case, are no string, are expressions or are missing, names in
// other letter cases or written twice, and group values of every length
// and kind (the short and the long raw forms, and none).
TEST(AggLadder, ParallelFoldCellFilterAndRawGroupsEqualTheSerialScan) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto opened = openOnDisk(dir, 16384);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DB> db = *opened;
  const char* const statuses[] = {"\"held\"", "\"HELD\"", "\"Held\"", "\"idle\"", "\"held \"", "5",
                                  "true",       "undefined",  "error",      "strcat(\"he\", \"ld\")",
                                  "\"h\u00e9ld\"", "{ \"held\" }"};
  const char* const owners[] = {"\"a\"", "\"fifteen-bytes-x\"", "\"sixteen-bytes-xy\"", "\"fifteen-bytes-X\"",
                                "\"\"", "7", "-7", "9223372036854775807", "undefined", "7.0", "\"a\\\"b\"",
                                "\"a-much-longer-owner-name-than-sixteen\""};
  constexpr int kStatuses = sizeof statuses / sizeof statuses[0];
  constexpr int kOwners = sizeof owners / sizeof owners[0];
  std::uint64_t x = 0xD1B54A32D192ED03ULL;
  for (int i = 0; i < 4000; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string r = "[ Key = \"k" + std::to_string(i) + "\"; ";
    if ((x >> 4) % 9 != 0) r += std::string((x >> 8) % 3 == 0 ? "STATUS" : "Status") + " = " +
                                 statuses[(x >> 12) % kStatuses] + "; ";
    if ((x >> 16) % 10 != 0) r += "Owner = " + std::string(owners[(x >> 20) % kOwners]) + "; ";
    r += "Cpus = " + std::to_string((x >> 24) % 100) + "; ";
    if ((x >> 32) % 5 == 0) r += "Site = \"s" + std::to_string((x >> 36) % 4) + "\"; ";
    // A name written twice: the last entry is the value.
    if ((x >> 40) % 8 == 0) r += "status = " + std::string(statuses[(x >> 44) % kStatuses]) + "; ";
    if ((x >> 48) % 17 == 0) r += "Cpus = " + std::string((x >> 52) % 2 == 0 ? "Cpus0 + 1" : "\"many\"") + "; ";
    ASSERT_TRUE(db->Put("r" + std::to_string(i), rec(r + "]"))) << r;
  }
  ASSERT_TRUE(db->store().syncAll());
  for (int i = 0; i < 4000; i += 13) ASSERT_TRUE(db->Delete("r" + std::to_string(i)));
  const bool canFold = db->store().querySlots() >= 2;
  const std::vector<GroupCol> byOwner = {{"Owner", 0, ""}};
  const std::vector<AggSpec> counts = {agg(AggCount, "*"), agg(AggSum, "Cpus"), agg(AggMax, "Cpus")};
  const struct {
    std::string constraint;
    std::vector<GroupCol> groups;
  } cases[] = {
      {"Status == \"held\"", {}},
      {"Status == \"held\" && Cpus > 62", {}},
      {"Cpus > 62 && status == \"HeLd\"", byOwner},
      {"Status == \"held\" && Site == \"s1\"", {{"Site", 0, ""}}},
      {"Missing == \"held\" && Cpus >= 0", {}},
      {"Status == \"h\u00e9ld\"", byOwner},
      {"Status == \"\"", {}},
      // Not judged on cells: the matcher answers as before.
      {"Status != \"held\" && Cpus < 50", byOwner},
      {"Status == \"held\" || Cpus == 3", {}},
      {"", byOwner},
      {"", {{"Owner", 0, ""}, {"Status", 0, ""}}},
      {"", {{"Cpus", 0, ""}}},
  };
  for (const auto& c : cases) expectFoldEqualsSerial(*db, c.constraint, c.groups, counts, canFold);
  // Counts alone, which fold without the groups' states.
  for (const auto& c : cases) expectFoldEqualsSerial(*db, c.constraint, c.groups, {agg(AggCount, "*")}, canFold);
}

// The exact-value budget holds over all parts together, as over one scan.
TEST(AggLadder, ParallelFoldKeepsTheExactBudget) {
  auto db = mixedTable();
  const std::int64_t was = collections::maxExactValues.load();
  minBytesFor always(0);
  for (const std::int64_t budget : {std::int64_t{100}, std::int64_t{2999}, std::int64_t{3000}}) {
    collections::maxExactValues.store(budget);
    auto folded = db->AggregateColsStats("", {}, {agg(AggMedian, "ts")}, nullptr, {});
    collections::maxExactValues.store(was);
    EXPECT_EQ(folded.has_value(), budget >= 3000) << budget;
    if (!folded) {
      EXPECT_TRUE(base::Is(folded.error(), collections::ErrExactBudget)) << folded.error().message();
    }
  }
}

// On a table whose sealed segments are columnar, the rungs the columns can
// serve answer (counts, ungrouped and grouped statistics, user aggregates
// over cells) with the rows an in-memory table's projected scan gives for
// the same records; expressions and strings come from expression rows, and
// a redacted caller naming a private attribute passes down to the projected
// scan.
TEST(AggLadder, ColumnarTableRungsEqualTheRowTable) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto col = openOnDisk(dir, 4096);
  ASSERT_TRUE(col) << col.error().message();
  auto row = DB::OpenConfig(TableConfig{});
  ASSERT_TRUE(row) << row.error().message();
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 4000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string r = "[ Owner = \"owner" + std::to_string(x % 7) + "\"; Cpus = " + std::to_string(1 + (x >> 8) % 16) +
                    "; Mem = " + std::to_string((x >> 16) % 65536) + "; Ts = " + std::to_string(1700000000 + 37 * i) +
                    "; ";
    r += "R = " + std::to_string((x >> 44) % 100) + ".5; ";
    if ((x >> 50) % 4 == 0) r += "ClaimId = \"c" + std::to_string((x >> 52) % 9) + "\"; ";
    r += "Capability = " + std::to_string((x >> 56) % 5) + "; ";
    r += "]";
    ASSERT_TRUE((*col)->Put("j" + std::to_string(i), rec(r))) << r;
    ASSERT_TRUE((*row)->Put("j" + std::to_string(i), rec(r))) << r;
  }
  ASSERT_TRUE((*col)->store().syncAll());
  ASSERT_TRUE((*col)->EnableSchemaScan(4096, 4));
  ASSERT_GT((*col)->SchemaScanInfo().ColumnarSegments, 0);

  const std::string name = "cellsum_ladder_test";
  ASSERT_TRUE(collections::RegisterAggregate(name, std::make_shared<cellSum>()));
  const AggSpec user{AggUser, "Mem", "", name, "", 0};
  const std::vector<GroupCol> byOwner = {{"Owner", 0, ""}};
  const struct {
    std::string constraint;
    std::vector<GroupCol> groups;
    std::vector<AggSpec> aggs;
    const char* plain;     // the rung answering a plain caller
    const char* redacted;  // and a redacted one
    // The stores differ on a redacted constraint over a private attribute
    // (the server refuses such a constraint before it reaches a table).
    bool redactedRows = true;
  } cases[] = {
      {"Cpus > 8", {}, {agg(AggCount, "*")}, "count-constraint", "count-constraint"},
      {"Cpus > 8 && Mem <= 30000", {}, {agg(AggCount, "*")}, "count-constraint", "count-constraint"},
      {"", {}, {agg(AggCount, "*")}, "live-count", "live-count"},
      {"Cpus > 8", {}, {agg(AggSum, "Mem")}, "columnar-aggregate", "columnar-aggregate"},
      {"", {}, {agg(AggMax, "Mem")}, "columnar-aggregate", "columnar-aggregate"},
      {"Cpus < 3", {}, {agg(AggMin, "Ts")}, "columnar-aggregate", "columnar-aggregate"},
      {"", {}, {agg(AggAvg, "R")}, "columnar-aggregate", "columnar-aggregate"},
      {"", {}, {agg(AggCount, "R")}, "columnar-aggregate", "columnar-aggregate"},
      {"Cpus >= 4", {}, {user}, "columnar-user-aggregate", "columnar-user-aggregate"},
      // Strings have no numeric statistics; expression rows count them.
      {"", {}, {agg(AggCount, "Owner")}, "grouped-vector", "grouped-vector"},
      // Grouped statistics and per-group cells come from the columns.
      {"", byOwner, {agg(AggCount, "*"), agg(AggSum, "Cpus"), agg(AggAvg, "Mem")}, "grouped-columns",
       "grouped-columns"},
      {"", {{"Ts", 3600, ""}}, {agg(AggMin, "Mem"), agg(AggMax, "Mem")}, "grouped-columns", "grouped-columns"},
      {"Cpus > 2", byOwner, {user, agg(AggCount, "*")}, "grouped-user-columns", "grouped-user-columns"},
      {"Cpus > 2", byOwner, {agg(AggSum, "Mem", "Cpus > 4"), agg(AggCount, "*", "Mem > 30000")}, "grouped-columns",
       "grouped-columns"},
      // Exact quantiles of integers beside the statistics, in one pass over
      // the columns; reals, strings and filters leave them to expression rows.
      {"", byOwner, {agg(AggCount, "*"), agg(AggSum, "Cpus"), agg(AggAvg, "Cpus"), agg(AggMedian, "Cpus")},
       "grouped-distribution-columns", "grouped-distribution-columns"},
      {"Cpus > 2", byOwner, {pct("Mem", 0.9), agg(AggMin, "Mem"), agg(AggCount, "Mem"), agg(AggMedian, "Ts")},
       "grouped-distribution-columns", "grouped-distribution-columns"},
      {"", {{"Ts", 3600, ""}, {"Owner", 0, ""}}, {agg(AggMedian, "Mem"), agg(AggMax, "Cpus")},
       "grouped-distribution-columns", "grouped-distribution-columns"},
      {"", byOwner, {agg(AggMedian, "R")}, "grouped-vector", "grouped-vector"},
      {"", byOwner, {agg(AggMedian, "Owner")}, "grouped-vector", "grouped-vector"},
      {"", byOwner, {agg(AggMedian, "Mem", "Cpus > 4")}, "grouped-vector", "grouped-vector"},
      // A private attribute as a key keeps a redacted caller on the scan;
      // expression keys and filtered sums come from expression rows.
      {"", {{"ClaimId", 0, ""}}, {agg(AggCount, "*")}, "grouped-vector", "projected-scan"},
      {"", {{"", 0, "Cpus * 2"}}, {agg(AggCount, "*")}, "grouped-vector", "grouped-vector"},
      {"Mem > 100", {}, {agg(AggSum, "Cpus", "Cpus > 4")}, "grouped-vector", "grouped-vector"},
      // A private attribute keeps a redacted caller on the scan.
      {"ClaimId == \"c1\"", {}, {agg(AggCount, "*")}, "count-constraint", "projected-scan", false},
      {"Cpus > 8", {}, {agg(AggSum, "ClaimId")}, "grouped-vector", "projected-scan"},
      {"", {}, {agg(AggSum, "Capability")}, "grouped-vector", "projected-scan"},
  };
  for (const auto& c : cases) {
    for (bool redacted : {false, true}) {
      std::ostringstream what;
      what << "'" << c.constraint << "' aggs " << c.aggs.size() << " groups " << c.groups.size() << " redacted "
           << redacted;
      std::string rung;
      auto got = (*col)->aggregateColsAs(c.constraint, c.groups, c.aggs, nullptr, {}, redacted, &rung);
      auto want = (*row)->aggregateColsAs(c.constraint, c.groups, c.aggs, nullptr, {}, redacted, nullptr);
      ASSERT_TRUE(got) << what.str() << ": " << got.error().message();
      ASSERT_TRUE(want) << what.str() << ": " << want.error().message();
      EXPECT_EQ(rung, redacted ? c.redacted : c.plain) << what.str();
      if (!redacted || c.redactedRows) {
        EXPECT_EQ(sortedRows(*got), sortedRows(*want)) << what.str();
      }
    }
  }
  EXPECT_TRUE(collections::UnregisterAggregate(name));

  // The quantiles' budget holds over the columns' groups as over the scan.
  {
    const std::int64_t was = collections::maxExactValues.load();
    collections::maxExactValues.store(100);
    std::string rung;
    auto over = (*col)->aggregateColsAs("", byOwner, {agg(AggMedian, "Cpus")}, nullptr, {}, false, &rung);
    collections::maxExactValues.store(was);
    ASSERT_FALSE(over);
    EXPECT_TRUE(base::Is(over.error(), collections::ErrExactBudget)) << over.error().message();
  }

  // The table's statistics and value streams themselves.
  auto sum = (*row)->AggregateColsStats("Cpus > 8", {}, {agg(AggCount, "Mem"), agg(AggSum, "Mem")}, nullptr, {});
  ASSERT_TRUE(sum);
  for (bool redacted : {false, true}) {
    auto [st, ok] = redacted ? (*col)->numStatsRedacted("Cpus > 8", "Mem") : (*col)->NumStats("Cpus > 8", "Mem");
    ASSERT_TRUE(ok) << redacted;
    EXPECT_EQ(st.N, (*sum)[0].TypedValues[0].intVal);
    EXPECT_EQ(st.IntSum, (*sum)[0].TypedValues[1].intVal);
    std::atomic<std::int64_t> cells{0};
    int done = 0;
    const DB::NumSinkFactory sinks = [&] {
      return [&](const collections::NumValue&) { cells.fetch_add(1); };
    };
    const auto finish = [&] { done++; };
    EXPECT_TRUE(redacted ? (*col)->NumValuesRedacted("Cpus > 8", "Mem", sinks, finish)
                         : (*col)->NumValues("Cpus > 8", "Mem", sinks, finish));
    EXPECT_EQ(cells.load(), st.N);
    EXPECT_EQ(done, 1);
  }
  // Strings, private attributes (never columns) and bad constraints decline.
  EXPECT_FALSE((*col)->NumStats("", "Owner").second);
  EXPECT_FALSE((*col)->NumStats("", "Capability").second);
  EXPECT_FALSE((*col)->numStatsRedacted("", "Capability").second);
  EXPECT_FALSE((*col)->NumStats("Cpus >", "Mem").second);
  EXPECT_FALSE((*col)->NumValues("Cpus >", "Mem", [] { return [](const collections::NumValue&) {}; }, [] {}));
}

// Wire rows read through an index from converted segments, judged and
// handed on as projections of their columns, against the same rows of a
// plain table: many sealed segments, ties in the indexed values, ranges that
// reach no segment, one, a few or all, and deletes and overwrites after the
// conversion (which leave stale versions under the postings) beside records
// written since.
TEST(AggLadder, IndexedWireRowsOfConvertedSegmentsEqualThePlainTable) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto col = openOnDisk(dir, 4096);
  ASSERT_TRUE(col) << col.error().message();
  auto plain = DB::OpenConfig(TableConfig{});
  ASSERT_TRUE(plain) << plain.error().message();
  const auto put = [&](int i, int n) {
    const std::string r = "[ Key = \"j" + std::to_string(i) + "\"; N = " + std::to_string(n) + "; Ts = " +
                          std::to_string(1000 + i) + "; Owner = \"owner" + std::to_string(i % 5) +
                          "\"; Cpus = " + std::to_string(1 + i % 7) + " ]";
    ASSERT_TRUE((*col)->Put("j" + std::to_string(i), rec(r))) << r;
    ASSERT_TRUE((*plain)->Put("j" + std::to_string(i), rec(r))) << r;
  };
  // N takes 40 values, each held by many records across the segments.
  for (int i = 0; i < 3000; i++) put(i, (i * 7919) % 40);
  ASSERT_TRUE((*col)->store().syncAll());
  ASSERT_TRUE((*col)->AddIndex({}, {"N"}));
  ASSERT_TRUE((*col)->AddIndex({}, {"Ts"}));
  (*col)->Reindex();
  ASSERT_TRUE((*col)->EnableSchemaScan(4096, 4));
  ASSERT_GT((*col)->SchemaScanInfo().ColumnarSegments, 8);
  for (int i = 0; i < 3000; i += 11) {
    if (i % 2 == 0) {
      ASSERT_TRUE((*col)->Delete("j" + std::to_string(i)));
      ASSERT_TRUE((*plain)->Delete("j" + std::to_string(i)));
    } else {
      put(i, 39 - (i % 40));
    }
  }
  for (int i = 3000; i < 3040; i++) put(i, 39);

  const auto rows = [](base::Result<DB::WireSeq> seq) {
    std::multiset<std::string> out;
    if (!seq) {
      out.insert("error: " + seq.error().message());
      return out;
    }
    (*seq)([&](std::string_view bytes) {
      auto ad = wire::Decode(bytes, nullptr);
      out.insert(ad ? rovel::Expr(*ad).Unparse() : "undecodable");
      return true;
    });
    return out;
  };
  const char* constraints[] = {
      "N >= 39",                   // the top value, tied over every segment
      "N >= 20 && N < 22",         // a few values
      "N > 100",                   // no record
      "N >= 0",                    // every record
      "Ts >= 1100 && Ts < 1130",   // the records of one or two segments
      "Ts >= 1000 && Ts < 1900",   // of several
      "Ts >= 1100 && Ts < 1130 && Cpus > 3",  // a conjunct the index leaves to the records
      "N == 39 && Owner == \"owner2\"",
  };
  const std::vector<NameList> projections = {{"Key", "N"}, {"Key", "Owner", "Ts"}, {}};
  std::int64_t fromColumns = 0;
  for (const char* constraint : constraints) {
    for (const NameList& attrs : projections) {
      for (bool redacted : {false, true}) {
        SCOPED_TRACE(std::string(constraint) + " attrs " + std::to_string(attrs.size()) +
                     (redacted ? " redacted" : ""));
        collections::ScanStats st;
        const auto got = rows((*col)->QueryRawWireStats(constraint, attrs, redacted, &st));
        const auto want = rows((*plain)->QueryRawWire(constraint, attrs, redacted));
        EXPECT_EQ(got, want);
        fromColumns += st.RecordsProjected + st.RecordsNarrowMatched;
      }
    }
    std::string rung;
    auto n = (*col)->aggregateColsAs(constraint, {}, {agg(AggCount, "*")}, nullptr, {}, false, &rung);
    auto m = (*plain)->aggregateColsAs(constraint, {}, {agg(AggCount, "*")}, nullptr, {}, false, nullptr);
    ASSERT_TRUE(n && m);
    EXPECT_EQ(texts(*n), texts(*m)) << constraint << " " << rung;
  }
  // The indexed reads took records from the columns.
  EXPECT_GT(fromColumns, 0);
  // A count of a narrow range on an attribute that grows with the writes
  // leaves most windows to their zone maps.
  auto q = vm::Parse("Ts >= 1100 && Ts < 1130");
  ASSERT_TRUE(q);
  collections::ScanStats st;
  const auto direct = collections::CountFromPostings((*col)->store(), *q, false, &st);
  ASSERT_TRUE(direct);
  auto want = (*plain)->aggregateColsAs("Ts >= 1100 && Ts < 1130", {}, {agg(AggCount, "*")}, nullptr, {}, false,
                                        nullptr);
  ASSERT_TRUE(want);
  EXPECT_EQ(std::to_string(direct->n), want->at(0).Values.at(0));
  EXPECT_GT(st.SegmentsPruned, 8);
  EXPECT_GE(st.SegmentsTotal, st.SegmentsPruned + st.SegmentsIndexed);
  (void)(*col)->Close();
}

// Job records as a history keeps them, grouped by their string owner with a
// count and an integer sum: after the table's normal maintenance (a reopen
// that seals what was written, then one pass) the grouped column rung
// answers, with the rows of the projected scan; so it does from the first
// query after the next reopen, before any maintenance.
TEST(AggLadder, MaintainedHistoryGroupsByStringOwnerFromColumns) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto opened = openOnDisk(dir, 256 << 10);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<DB> db = *opened;
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  constexpr int kRecords = 20000;
  for (int from = 0; from < kRecords; from += 2000) {
    auto tx = db->Begin();
    for (int i = from; i < from + 2000; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const std::string owner = "user" + std::to_string(1 + x % 120);
      const std::int64_t wall = static_cast<std::int64_t>((x >> 16) % 86400);
      const std::string r =
          "[ GlobalJobId = \"submit01.example.org#" + std::to_string(100000 + i / 4) + "." + std::to_string(i % 4) +
          "\"; ClusterId = " + std::to_string(100000 + i / 4) + "; ProcId = " + std::to_string(i % 4) +
          "; Owner = \"" + owner + "\"; JobStatus = 4; ExitCode = " + std::to_string((x >> 58) % 10 == 0) +
          "; RemoteWallClockTime = " + std::to_string(wall) + "; RemoteUserCpu = " + std::to_string(wall / 2) +
          "; RequestCpus = " + std::to_string(1 + (x >> 40) % 16) +
          "; RequestMemory = " + std::to_string(512 * (1 + (x >> 44) % 32)) +
          "; QDate = " + std::to_string(1767225600 + 3 * i) + "; JobStartDate = " + std::to_string(1767225700 + 3 * i) +
          "; CompletionDate = " + std::to_string(1767225700 + 3 * i + wall) + "; Cmd = \"/home/" + owner +
          "/bin/sim_stage" + std::to_string((x >> 8) % 40) + "\"; Iwd = \"/home/" + owner + "/runs/run" +
          std::to_string((x >> 20) % 5000) + "\"; Arguments = \"--steps " + std::to_string(1000 + (x >> 24) % 9000) +
          " --out result.dat\" ]";
      tx->NewRovel(std::to_string(100000 + i / 4) + "." + std::to_string(i % 4), rec(r));
    }
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(db->Close());
  db.reset();
  opened = openOnDisk(dir, 256 << 10);
  ASSERT_TRUE(opened) << opened.error().message();
  db = *opened;
  MaintainOptions maintain;
  maintain.HotTopN = 32;
  maintain.Retrain = true;
  maintain.MinIndexDemand = 10;
  maintain.IndexBudgetHighFrac = 0.1;
  maintain.SchemaScanHotTopN = 32;
  db->Maintain(maintain);

  const std::vector<GroupCol> byOwner = {{"Owner", 0, ""}};
  const std::vector<AggSpec> aggs = {agg(AggCount, "*"), agg(AggSum, "RemoteWallClockTime")};
  const auto check = [&](const char* when) {
    for (bool redacted : {false, true}) {
      for (const char* constraint : {"", "true", "RequestCpus > 4"}) {
        std::string rung;
        auto got = db->aggregateColsAs(constraint, byOwner, aggs, nullptr, {}, redacted, &rung);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(rung, "grouped-columns") << when << " '" << constraint << "' redacted " << redacted;
        if (*constraint == '\0') {
          EXPECT_EQ(got->size(), 120u);
        }
        const AggLayout l = AggProjection(byOwner, aggs);
        auto scan = db->queryProjectStatsAs(*constraint == '\0' ? "true" : constraint, l.cols, nullptr, redacted);
        ASSERT_TRUE(scan);
        auto want = AggregateValues(*scan, l.cols, byOwner, {}, aggs, l.groupIdx, l.argIdx);
        ASSERT_TRUE(want);
        EXPECT_EQ(sortedRows(*got), sortedRows(*want)) << when << " '" << constraint << "' redacted " << redacted;
      }
    }
  };
  check("maintained");
  ASSERT_TRUE(db->Close());
  db.reset();
  opened = openOnDisk(dir, 256 << 10);
  ASSERT_TRUE(opened) << opened.error().message();
  db = *opened;
  check("reopened");
}

// Rows written as a bulk load writes them: chunks, each one transaction that
// also leaves an idempotency marker (a system key holding only IdemAt).
void loadChunks(DB& db, int from, int to, int chunk, std::uint64_t& x) {
  for (int start = from; start < to; start += chunk) {
    auto tx = db.Begin();
    for (int i = start; i < std::min(to, start + chunk); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::string r = "[ JobStatus = " + std::to_string(1 + x % 4) + "; Owner = \"u" + std::to_string((x >> 8) % 9) +
                      "\"; Cpus = " + std::to_string(1 + (x >> 16) % 16) + "; Mem = " +
                      std::to_string((x >> 24) % 65536) + "; ";
      if ((x >> 40) % 5 == 0) r += "Wall = " + std::to_string((x >> 44) % 1000) + ".25; ";
      r += "]";
      tx->NewRovel("job" + std::to_string(i), rec(r));
    }
    tx->NewRovel(std::string(1, '\0') + "idem:load-" + std::to_string(start), rec("[ IdemAt = 1700000000 ]"));
    ASSERT_TRUE(tx->Commit());
  }
}

// Random GROUP BY and aggregate requests over a table whose segments hold
// load markers, sealed and converted to columns, unsealed and unconverted,
// with and without an index: whichever rung answers, the rows are those of
// the plain scan, and no group is made of system records.
TEST(AggLadder, SystemRecordsAreNoRowOfAnyRung) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto col = openOnDisk(dir, 4096);
  ASSERT_TRUE(col) << col.error().message();
  auto row = DB::OpenConfig(TableConfig{});
  ASSERT_TRUE(row) << row.error().message();
  std::uint64_t x = 0x2545F4914F6CDD1DULL, y = x;
  loadChunks(**col, 0, 3000, 61, x);
  loadChunks(**row, 0, 3000, 61, y);
  ASSERT_TRUE((*col)->store().syncAll());
  ASSERT_TRUE((*col)->EnableSchemaScan(4096, 4));
  ASSERT_GT((*col)->SchemaScanInfo().ColumnarSegments, 0);
  // Rows and markers after the conversion: unconverted, partly unsealed.
  loadChunks(**col, 3000, 3400, 37, x);
  loadChunks(**row, 3000, 3400, 37, y);

  const std::vector<std::vector<GroupCol>> groupings = {
      {}, {{"JobStatus", 0, ""}}, {{"Owner", 0, ""}}, {{"Cpus", 4, ""}}, {{"Owner", 0, ""}, {"JobStatus", 0, ""}},
      {{"", 0, "Cpus * 2"}}};
  const std::vector<std::vector<AggSpec>> aggSets = {
      {agg(AggCount, "*")},
      {agg(AggCount, "*"), agg(AggSum, "Mem"), agg(AggAvg, "Cpus")},
      {agg(AggMin, "Mem"), agg(AggMax, "Wall"), agg(AggCount, "Wall")},
      {agg(AggCount, "*"), agg(AggMedian, "Cpus")},
      {agg(AggSum, "Mem", "Cpus > 4"), agg(AggCount, "*", "Mem > 30000")},
      {agg(AggCount, "Owner")},
      {agg(AggSum, "Mem")},
      {agg(AggMax, "Cpus"), agg(AggAvg, "Mem")}};
  const std::vector<std::string> constraints = {"",          "Cpus > 4",         "JobStatus == 2", "!(Cpus > 12)",
                                                "Mem < 9000", "Owner == \"u3\"", "Wall =?= undefined"};
  std::set<std::string> rungs;
  std::uint64_t pick = 0x9E3779B97F4A7C15ULL;
  const auto check = [&](const std::vector<GroupCol>& groups, const std::vector<AggSpec>& aggs,
                         const std::string& constraint, const std::string& what) {
    for (auto* d : {&*col, &*row}) {
      std::string rung;
      collections::ScanStats st;
      auto got = (*d)->aggregateColsAs(constraint, groups, aggs, &st, {}, false, &rung);
      ASSERT_TRUE(got) << what << ": " << got.error().message();
      rungs.insert(rung);
      // The statistics name the path that answered.
      EXPECT_EQ(st.Tier, collections::tierOfRung(rung)) << what << " rung " << rung;
      EXPECT_NE(st.Tier, collections::AggTier::Unreported) << what << " rung " << rung;
      const AggLayout l = AggProjection(groups, aggs);
      auto scan = (*d)->queryProjectStatsAs(constraint.empty() ? "true" : constraint, l.cols, nullptr, false);
      ASSERT_TRUE(scan) << what;
      auto want = AggregateValues(*scan, l.cols, groups, {}, aggs, l.groupIdx, l.argIdx);
      ASSERT_TRUE(want) << what;
      EXPECT_EQ(sortedRows(*got), sortedRows(*want)) << what << " rung " << rung;
    }
  };
  const auto run = [&](const char* when) {
    // One request for each rung, then random ones.
    for (std::size_t i = 0; i < aggSets.size(); ++i) {
      for (std::size_t g = 0; g < groupings.size(); ++g)
        check(groupings[g], aggSets[i], "", std::string(when) + ": fixed " + std::to_string(i) + "/" + std::to_string(g));
      check({}, aggSets[i], "Cpus > 4", std::string(when) + ": fixed filtered " + std::to_string(i));
    }
    for (int n = 0; n < 100; ++n) {
      pick ^= pick << 13, pick ^= pick >> 7, pick ^= pick << 17;
      const auto& groups = groupings[pick % groupings.size()];
      const auto& aggs = aggSets[(pick >> 8) % aggSets.size()];
      const auto& constraint = constraints[(pick >> 16) % constraints.size()];
      check(groups, aggs, constraint,
            std::string(when) + ": '" + constraint + "' groups " + std::to_string(groups.size()) + " aggs " +
                std::to_string((pick >> 8) % aggSets.size()));
    }
  };
  run("converted and unconverted");
  ASSERT_TRUE((*col)->AddIndex({"JobStatus", "Owner"}, {"Cpus", "Mem"}));
  ASSERT_TRUE((*row)->AddIndex({"JobStatus", "Owner"}, {"Cpus", "Mem"}));
  run("indexed");
  // The whole table counted and grouped from the columns alone.
  auto all = collections::GroupCountAll((*col)->store(), "JobStatus");
  ASSERT_TRUE(all.second);
  std::int64_t total = 0;
  for (const auto& g : all.first) {
    EXPECT_TRUE(g.Value.IsInteger()) << "a group of no row";
    total += g.Count;
  }
  EXPECT_EQ(total, 3400);
  for (const char* r : {"grouped-columns", "grouped-distribution-columns", "grouped-vector", "count-constraint",
                        "columnar-aggregate", "live-count", "projected-scan"}) {
    EXPECT_TRUE(rungs.contains(r)) << r << " never answered";
  }
}

// Aggregates of a constraint a value index serves selectively read only the
// candidates the index names: over random tables with overwrites and
// deletes, before and after a reopen (so that the index covers aged
// segments), with and without a conjunct the index cannot decide, every
// answer equals that of an unindexed twin holding the same records.
TEST(AggLadder, IndexedScanEqualsThePlainScan) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (std::uint64_t seed : {0x9E3779B97F4A7C15ULL, 0xD1B54A32D192ED03ULL}) {
    const std::string path = dir.path() + "/t" + std::to_string(seed % 1000);
    TableConfig cfg;
    cfg.Dir = path;
    cfg.SegmentSize = 8192;
    auto ix = DB::OpenConfig(cfg);
    ASSERT_TRUE(ix) << ix.error().message();
    // The twin seals S as well, so that a keyless reader sees the same
    // records on both sides.
    TableConfig plainCfg;
    plainCfg.Dir = path + "-plain";
    auto plain = DB::OpenConfig(plainCfg);
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE((*ix)->AddIndex({"G"}, {"N"}));
    for (auto* d : {&*ix, &*plain}) ASSERT_TRUE((*d)->SetEncryptedAttrs({"S"}));
    ASSERT_TRUE((*ix)->store().SealsValues());
    std::uint64_t x = seed;
    const auto next = [&] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    // N mostly an integer in [0, 20000); now and then a real, a string or
    // missing, which the range must judge as the scan does. M, which the
    // aggregates and projections read beside the match, mostly an integer;
    // now and then any other value a record may hold there, or a name
    // written in another case.
    const std::vector<std::string> oddM = {"\"40\"", "2.25", "{ 1, 2 }", "20 + 30", "undefined", "error",
                                           "true", "-0.0", "[ a = 1 ]", "real(\"NaN\")"};
    const auto mOf = [&](std::uint64_t v) -> std::string {
      const std::uint64_t pick = (v >> 44) % 24;
      const std::string n = std::to_string((v >> 20) % 100);
      if (pick < oddM.size()) return "M = " + oddM[pick] + "; ";
      if (pick == oddM.size()) return "";
      if (pick == oddM.size() + 1) return "m = " + n + "; ";
      return "M = " + n + "; ";
    };
    const auto record = [&](std::uint64_t v) {
      std::string r = "[ G = " + std::to_string(v % 7) + "; " + mOf(v) + "S = \"s" + std::to_string((v >> 30) % 3) +
                      "\"; ";
      switch ((v >> 40) % 16) {
        case 0: r += "N = \"" + std::to_string((v >> 8) % 20000) + "\"; "; break;
        case 1: break;
        case 2: r += "N = " + std::to_string((v >> 8) % 20000) + ".5; "; break;
        default: r += "N = " + std::to_string((v >> 8) % 20000) + "; ";
      }
      return r + "]";
    };
    const auto write = [&](int from, int to) {
      for (int i = from; i < to; i++) {
        const std::uint64_t v = next();
        // Keys repeat: about a third of the writes overwrite a record.
        const std::string key = "k" + std::to_string(v % static_cast<std::uint64_t>(to));
        if ((v >> 50) % 10 == 0) {
          ASSERT_TRUE((*ix)->Delete(key));
          ASSERT_TRUE((*plain)->Delete(key));
          continue;
        }
        ASSERT_TRUE((*ix)->Put(key, rec(record(v))));
        ASSERT_TRUE((*plain)->Put(key, rec(record(v))));
      }
    };
    const std::vector<std::vector<AggSpec>> aggSets = {
        {agg(AggCount, "*")},
        {agg(AggSum, "N")},
        {agg(AggCount, "*"), agg(AggSum, "M"), agg(AggMin, "N"), agg(AggMax, "N"), agg(AggAvg, "M")},
        {agg(AggCount, "N"), agg(AggSum, "N", "M > 50")},
        {agg(AggSum, "M"), agg(AggCount, "m"), agg(AggMax, "S")}};
    // The projected rows themselves, the names in any case and repeated.
    const NameList projected = {"M", "N", "S", "m", "G", "Missing"};

    const std::vector<std::vector<GroupCol>> groupings = {{}, {}, {{"G", 0, ""}}};
    int indexed = 0, postings = 0;
    const auto check = [&](const char* when) {
      for (int n = 0; n < 60; n++) {
        const std::uint64_t v = next();
        // Mostly narrow ranges; every fourth over up to a few thousand
        // values, whose postings are joined many at a time.
        const std::uint64_t lo = v % 20000, width = 1 + (v >> 16) % ((v >> 56) % 4 == 0 ? 4000 : 100);
        std::string constraint = "N >= " + std::to_string(lo) + " && N < " + std::to_string(lo + width);
        switch ((v >> 32) % 6) {
          case 0: constraint += " && M < 40"; break;  // a conjunct no index decides
          case 4: constraint += " && S == \"s1\""; break;  // a sealed attribute: a keyless reader scans
          case 1: constraint = "(" + constraint + ") && (G == 2 || M > 90)"; break;
          case 2: constraint = "N == " + std::to_string(lo) + " || N == " + std::to_string(lo + 1); break;
          default: break;
        }
        const auto& aggs = aggSets[(v >> 40) % aggSets.size()];
        const auto& groups = groupings[(v >> 48) % groupings.size()];
        const std::string what = std::string(when) + ": " + constraint;
        for (bool redacted : {false, true}) {
          EXPECT_EQ(projectedTexts((*ix)->queryProjectStatsAs(constraint, projected, nullptr, redacted)),
                    projectedTexts((*plain)->queryProjectStatsAs(constraint, projected, nullptr, redacted)))
              << what << (redacted ? " redacted" : "");
          std::string rung;
          collections::ScanStats st;
          auto got = (*ix)->aggregateColsAs(constraint, groups, aggs, &st, {}, redacted, &rung);
          ASSERT_TRUE(got) << what << ": " << got.error().message();
          auto want = (*plain)->aggregateColsAs(constraint, groups, aggs, nullptr, {}, redacted, nullptr);
          ASSERT_TRUE(want) << what;
          EXPECT_EQ(sortedRows(*got), sortedRows(*want)) << what << " rung " << rung;
          if (rung == "index-postings") {
            // Counted from postings: only what they cannot vouch for and
            // the tails past the indexes were read.
            postings++;
            EXPECT_EQ(st.Tier, collections::AggTier::Index) << what;
            EXPECT_GT(st.SegmentsIndexed, 0) << what;
            EXPECT_LT(st.RecordsVisited, (*ix)->Len() / 4) << what;
            continue;
          }
          if (rung != "indexed-scan") continue;
          // Candidates come from full values, which a keyless reader's S is not.
          EXPECT_FALSE(redacted && constraint.find('S') != std::string::npos) << what;
          indexed++;
          // Only candidates were read, and the statistics say an index named them.
          EXPECT_EQ(st.Tier, collections::AggTier::Scan) << what;
          EXPECT_GT(st.SegmentsIndexed, 0) << what;
          EXPECT_LT(st.RecordsVisited, (*ix)->Len() / 4) << what;
        }
      }
    };
    write(0, 3000);
    check("fresh");
    write(3000, 4000);
    check("after overwrites and deletes");
    ASSERT_TRUE((*ix)->Close());
    ix = DB::OpenConfig(cfg);
    ASSERT_TRUE(ix) << ix.error().message();
    check("reopened");
    write(4000, 4500);
    check("reopened and written");
    EXPECT_GT(indexed, 20) << "the indexed rung seldom answered";
    EXPECT_GT(postings, 10) << "the postings count seldom answered";
    (void)(*ix)->Close();
    (void)(*plain)->Close();
  }
}

// A count from postings reads the records whose posted number does not
// decide the comparison alone: booleans beside 0 and 1, integers past 2^53
// sharing one double, expressions, strings; and versions deleted or
// overwritten after the postings were built are not counted. Each count
// equals that of an unindexed twin, plain and redacted.
TEST(AggLadder, PostingsCountEqualsThePlainCount) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TableConfig cfg = indexedConfig(dir, 4096);
  auto ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  auto plain = plainTwin(dir);
  ASSERT_TRUE(plain) << plain.error().message();
  const std::string big = std::to_string(std::int64_t{1} << 53);
  const std::vector<std::string> values = {"0",  "1",     "true", "false",    big,     big + " + 1", "2 + 3",
                                           "5",  "\"5\"", "7.5",  "-3",       "40000", big + "1",    "1.0",
                                           "0.0", "-0.0", "undefined", "real(\"NaN\")"};
  const auto put = [&](const std::string& key, const std::string& text) {
    ASSERT_TRUE((*ix)->Put(key, rec(text))) << text;
    ASSERT_TRUE((*plain)->Put(key, rec(text))) << text;
  };
  for (int i = 0; i < 1200; i++) {
    const std::string& v = values[static_cast<std::size_t>(i) % values.size()];
    put("k" + std::to_string(i), "[ Id = " + std::to_string(i) + "; N = " + v + " ]");
  }
  ASSERT_TRUE((*ix)->AddIndex({}, {"N"}));
  (*ix)->Reindex();
  // After the postings: deletes and overwrites of posted versions, and new
  // records past the sealed segments.
  for (int i = 0; i < 1200; i += 7) {
    if (i % 3 == 0) {
      ASSERT_TRUE((*ix)->Delete("k" + std::to_string(i)));
      ASSERT_TRUE((*plain)->Delete("k" + std::to_string(i)));
    } else {
      put("k" + std::to_string(i), "[ Id = " + std::to_string(i) + "; N = " + std::to_string(i % 9) + " ]");
    }
  }
  for (int i = 1200; i < 1260; i++) put("k" + std::to_string(i), "[ Id = " + std::to_string(i) + "; N = 1 ]");
  const char* constraints[] = {
      "N >= 0 && N <= 1",
      "N == 1",
      "N == 0",
      "N > 0 && N < 6",
      "N >= 5",
      "N < 0",
      "N >= 9007199254740992",
      "N > 9007199254740991 && N <= 9007199254740993",
      "N == 5 && N >= 5",
      "N > 2 && N > 4 && N < 40001",
      "N >= true",
      "N == true && N < 3",
      // The records whose N is no number, as a top-k bound asks for them.
      "((isInteger(N) || isReal(N)) && N < 5) =!= true && (N >= 5) =!= true",
      "(((isInteger(N) || isReal(N)) && N <= 0) =!= true) && ((N > 0) =!= true)",
      "((isInteger(N) || isReal(N)) && N > 9007199254740992) =!= true && (N <= 9007199254740992) =!= true",
      "((isInteger(N) || isReal(N)) && N >= -0.5) =!= true && (N < -0.5) =!= true",
      // Not that form: two numbers, or a test the postings do not decide.
      "((isInteger(N) || isReal(N)) && N < 5) =!= true && (N >= 6) =!= true",
      "((isInteger(N) || isBoolean(N)) && N < 5) =!= true && (N >= 5) =!= true",
  };
  const std::vector<std::vector<AggSpec>> sums = {{agg(AggSum, "N"), agg(AggCount, "N")},
                                                   {agg(AggSum, "Id"), agg(AggMin, "N"), agg(AggMax, "N")}};
  int fromPostings = 0;
  int noNumber = 0;
  const auto check = [&](const char* when) {
    for (const char* constraint : constraints) {
      for (bool redacted : {false, true}) {
        SCOPED_TRACE(std::string(when) + ": " + constraint + (redacted ? " redacted" : ""));
        std::string rung;
        collections::ScanStats st;
        expectCountsAgree(**ix, **plain, constraint, redacted, rung, st);
        // The records themselves, and what is summed over them, whichever
        // of them the postings vouch for.
        for (const auto& aggs : sums) {
          std::string r;
          auto s1 = (*ix)->aggregateColsAs(constraint, {}, aggs, nullptr, {}, redacted, &r);
          auto s2 = (*plain)->aggregateColsAs(constraint, {}, aggs, nullptr, {}, redacted, nullptr);
          ASSERT_TRUE(s1 && s2);
          EXPECT_EQ(sortedRows(*s1), sortedRows(*s2)) << r;
        }
        EXPECT_EQ(projectedTexts((*ix)->queryProjectStatsAs(constraint, {"N", "Id", "n"}, nullptr, redacted)),
                  projectedTexts((*plain)->queryProjectStatsAs(constraint, {"N", "Id", "n"}, nullptr, redacted)));
        if (rung == "index-postings") {
          fromPostings++;
          // EXPLAIN names the postings by this shape: every count they took
          // has it, in its form.
          auto q = vm::Parse(constraint);
          ASSERT_TRUE(q && *q);
          const auto shape = collections::PostingsCountShape(**q);
          EXPECT_EQ(shape.attr, "N");
          EXPECT_EQ(shape.noNumber, std::string_view(constraint).find("=!=") != std::string_view::npos);
        }
        if (rung == "index-postings" && std::string_view(constraint).find("=!=") != std::string_view::npos) {
          EXPECT_EQ(std::string_view(constraint).find("N >= 6"), std::string_view::npos);
          EXPECT_EQ(std::string_view(constraint).find("isBoolean"), std::string_view::npos);
          noNumber++;
        }
      }
    }
  };
  check("fresh");
  // Reopened, the sealed segments answer from their mapped postings.
  ASSERT_TRUE((*ix)->Close());
  ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  check("reopened");
  EXPECT_GE(fromPostings, 32);
  EXPECT_GE(noNumber, 8);  // each no-number form, fresh and reopened, at least plain
  // Records of the sealed segments are counted without being read.
  auto q = vm::Parse("N > 1 && N < 6");
  ASSERT_TRUE(q);
  const auto direct = collections::CountFromPostings((*ix)->store(), *q, false, nullptr);
  ASSERT_TRUE(direct);
  auto want = (*plain)->aggregateColsAs("N > 1 && N < 6", {}, {agg(AggCount, "*")}, nullptr, {}, false, nullptr);
  ASSERT_TRUE(want);
  EXPECT_EQ(std::to_string(direct->n), want->at(0).Values.at(0));
  EXPECT_GT(direct->fromPostings, 0);
  (void)(*ix)->Close();
  (void)(*plain)->Close();
}

// A growing attribute over many small segments: a narrow range lies in one
// or two of them and every other segment's index proves it holds no posted
// key in the range and no exception, so the count leaves it unwalked. Beside
// those: segments with exceptions (strings, an expression, NaN) and booleans,
// deletes and overwrites after the postings, patches whose delta frames
// inherit the attribute, records past the sealed segments, and a columnar
// rebuild; every count equals the plain table's.
TEST(AggLadder, PostingsCountOverSegmentsTheIndexRulesOut) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TableConfig cfg = indexedConfig(dir, 4096);
  auto ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  auto plain = plainTwin(dir);
  ASSERT_TRUE(plain) << plain.error().message();
  std::map<std::string, std::string> live;  // every key's record as both tables hold it
  const auto put = [&](const std::string& key, const std::string& text) {
    ASSERT_TRUE((*ix)->Put(key, rec(text))) << text;
    ASSERT_TRUE((*plain)->Put(key, rec(text))) << text;
    live[key] = text;
  };
  const auto tOf = [](int i) {
    if (i >= 1200 && i < 1320 && i % 9 == 0) return std::string("\"late\"");
    if (i == 1205) return std::string("9000 + 3");  // an exception far from its segment's keys
    if (i == 1206) return std::string("real(\"NaN\")");
    if (i >= 2100 && i < 2160 && i % 5 == 0) return std::string(i % 2 == 0 ? "true" : "false");
    return std::to_string(3 * i);
  };
  // A pad that does not compress keeps a few dozen records in a segment.
  const auto text = [&](int id, const std::string& t) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(id + 1);
    std::string pad;
    for (int k = 0; k < 4; k++, h = h * 6364136223846793005ULL + 1442695040888963407ULL)
      pad += std::to_string(h);
    return "[ Id = " + std::to_string(id) + "; T = " + t + "; Pad = \"" + pad + "\" ]";
  };
  for (int i = 0; i < 3000; i++) put("k" + std::to_string(i), text(i, tOf(i)));
  ASSERT_TRUE((*ix)->AddIndex({}, {"T"}));
  (*ix)->Reindex();
  // After the postings: deletes, overwrites that move a key's T far away or
  // into the ranges below, and records past the sealed segments.
  for (int i = 0; i < 3000; i += 37) {
    const std::string key = "k" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE((*ix)->Delete(key));
      ASSERT_TRUE((*plain)->Delete(key));
      live.erase(key);
    } else {
      put(key, text(i, std::to_string(i % 3 == 0 ? 4510 : 99999)));
    }
  }
  for (int i = 3000; i < 3030; i++) put("k" + std::to_string(i), text(i, "4505"));
  // Patches of other attributes: their delta frames inherit T.
  for (int i : {10, 750, 1502, 1503, 2600}) {
    const std::string key = "k" + std::to_string(i);
    if (!live.contains(key)) continue;
    auto patch = parser::ParseRovel("[ Id = " + std::to_string(10000 + i) + " ]");
    ASSERT_TRUE(patch.has_value());
    auto t = (*ix)->store().Begin();
    t->PatchAttrs(key, *patch, {});
    ASSERT_EQ(t->Commit().Committed, 1);
    put(key, text(10000 + i, tOf(i)));
  }
  // The indexes then cover the delta frames, which post no T of their own.
  (*ix)->Reindex();
  const char* constraints[] = {
      "T >= 4500 && T < 4530",  // beside the overwrites and the new records
      "T >= 2250 && T <= 2253", "T > 4506 && T <= 4512", "T == 4509", "T >= 9000",
      "T < 0",                  "T >= 3600 && T < 3660",  // the segments with exceptions
      "T >= 0 && T <= 1",       "T > 6297 && T < 6300",   // the booleans, and an empty range
      "T >= 99999",             "T < 30 && T >= 27",      "T >= 30000 && T <= 30010",
      "T == 30",                "T == 2250",              "T >= 4506 && T < 4509",  // the patched
      "T > 9001 && T < 9005",
  };
  std::int64_t skipped = 0, walked = 0;
  const auto check = [&](const char* when) {
    for (const char* constraint : constraints) {
      for (bool redacted : {false, true}) {
        SCOPED_TRACE(std::string(when) + ": " + constraint + (redacted ? " redacted" : ""));
        std::string rung;
        collections::ScanStats st;
        expectCountsAgree(**ix, **plain, constraint, redacted, rung, st);
        if (rung == "index-postings") {
          skipped += st.SegmentsIndexSkipped;
          walked += st.SegmentsIndexed;
          // Every window of the table is told once, however the count left
          // it out: ruled out by a zone map or by its index, or walked.
          std::int64_t windows = 0;
          const auto& store = (*ix)->store();
          for (std::size_t s = 0; s < store.shardCount(); s++)
            windows += static_cast<std::int64_t>(store.shard(s).snapshot().windows.size());
          EXPECT_EQ(st.SegmentsTotal, windows);
          EXPECT_EQ(st.SegmentsIndexSkipped + st.SegmentsIndexed + st.SegmentsUnindexed + st.SegmentsPruned,
                    st.SegmentsTotal);
        }
      }
    }
  };
  check("fresh");
  ASSERT_TRUE((*ix)->Close());
  ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  check("reopened");
  ASSERT_TRUE((*ix)->EnableSchemaScan(4096, 2));
  ASSERT_NE((*ix)->store().schemaScanNow(), nullptr);
  check("columnar");
  // The counts left more segments unwalked than they walked.
  EXPECT_GT(skipped, walked);
  EXPECT_GT(walked, 0);
  (void)(*ix)->Close();
  (void)(*plain)->Close();
}

// Segments whose records never hold the attribute: each of their records
// has no number for it, and the count from the index says so.
TEST(AggLadder, NoNumberCountSeesSegmentsWithoutTheAttribute) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TableConfig cfg = indexedConfig(dir, 4096);
  auto ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  for (int i = 0; i < 300; i++) {
    const std::string text = i < 100 ? "[ N = " + std::to_string(i) + " ]" : "[ M = " + std::to_string(i) + " ]";
    ASSERT_TRUE((*ix)->Put("k" + std::to_string(i), rec(text)));
  }
  ASSERT_TRUE((*ix)->AddIndex({}, {"N"}));
  (*ix)->Reindex();
  const char* constraint = "((isInteger(N) || isReal(N)) && N < 50) =!= true && (N >= 50) =!= true";
  for (int reopened = 0; reopened < 2; reopened++) {
    SCOPED_TRACE(reopened);
    auto q = vm::Parse(constraint);
    ASSERT_TRUE(q);
    const auto direct = collections::CountNoNumber((*ix)->store(), *q, false, nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->n, 200);
    ASSERT_TRUE((*ix)->Close());
    ix = DB::OpenConfig(cfg);
    ASSERT_TRUE(ix) << ix.error().message();
  }
  (void)(*ix)->Close();
}

// The count of the records without a number, asked again and again of the
// same segments' indexes while writes come between (new records without a
// number in the active segment and in later sealed ones, deletions, numbers
// overwritten by strings and booleans and back), fresh and reopened: every
// answer is the live records' own count.
TEST(AggLadder, NoNumberCountFollowsTheWritesBetweenCounts) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TableConfig cfg = indexedConfig(dir, 4096);
  auto ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  std::mt19937 rng(77);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Each live key's N, "" when it has none; a number is counted out.
  std::map<std::string, std::string> live;
  auto write = [&](int i) {
    const std::string key = "k" + std::to_string(i);
    if (pick(6) == 0) {
      if (live.erase(key) > 0) {
        ASSERT_TRUE((*ix)->Delete(key));
      }
      return;
    }
    static const char* const cells[] = {"", "\"big\"", "true", "false", "0", "1", "-3", "2.5", "7"};
    const std::string cell = cells[pick(9)];
    const std::string text = "[ Id = " + std::to_string(i) + (cell.empty() ? "" : "; N = " + cell) + " ]";
    ASSERT_TRUE((*ix)->Put(key, rec(text)));
    live[key] = cell;
  };
  auto want = [&] {
    std::int64_t n = 0;
    for (const auto& [k, cell] : live)
      n += cell.empty() || cell[0] == '"' || cell == "true" || cell == "false" ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 200; i++) write(i);
  ASSERT_TRUE((*ix)->AddIndex({}, {"N"}));
  (*ix)->Reindex();
  const char* constraint = "((isInteger(N) || isReal(N)) && N < 2) =!= true && (N >= 2) =!= true";
  auto q = vm::Parse(constraint);
  ASSERT_TRUE(q);
  int answered = 0;
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE(round);
    // Twice before the writes: the second count meets what the first kept.
    for (int again = 0; again < 2; again++) {
      const auto direct = collections::CountNoNumber((*ix)->store(), *q, false, nullptr);
      if (direct) {
        EXPECT_EQ(direct->n, want());
        answered++;
      }
      auto got = (*ix)->aggregateColsAs(constraint, {}, {agg(AggCount, "*")}, nullptr, {}, false, nullptr);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(texts(*got), "=" + std::to_string(want()) + "|\n");
    }
    for (int w = 0; w < 40; w++) write(pick(round % 3 == 0 ? 400 : 200));
    if (round % 4 == 3) (*ix)->Reindex();
    if (round == 12) {
      ASSERT_TRUE((*ix)->Close());
      ix = DB::OpenConfig(cfg);
      ASSERT_TRUE(ix) << ix.error().message();
    }
  }
  EXPECT_GT(answered, 24);  // the index answered most counts
  (void)(*ix)->Close();
}

// A count from postings checks up to its share of a table's records one by
// one, 15% of them here; past that it declines and the ladder's parallel
// scan answers, the same count.
TEST(AggLadder, PostingsCountDeclinesPastItsShare) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TableConfig cfg = indexedConfig(dir, 64 << 10);
  auto ix = DB::OpenConfig(cfg);
  ASSERT_TRUE(ix) << ix.error().message();
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; i++) {
    const std::string text = i % 2 == 0 ? "[ M = 1 ]" : "[ N = " + std::to_string(i) + " ]";
    ASSERT_TRUE((*ix)->Put("k" + std::to_string(i), rec(text)));
  }
  ASSERT_TRUE((*ix)->AddIndex({}, {"N"}));
  (*ix)->Reindex();
  const struct {
    const char* constraint;
    bool fromPostings;
    int count;
  } cases[] = {
      {"N < 100", true, 50},
      {"N < 6000", true, 3000},
      {"N >= 0", false, 10000},
      {"((isInteger(N) || isReal(N)) && N < 19990) =!= true && (N >= 19990) =!= true", false, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    auto q = vm::Parse(c.constraint);
    ASSERT_TRUE(q);
    const auto direct = std::string_view(c.constraint).find("=!=") == std::string_view::npos
                            ? collections::CountFromPostings((*ix)->store(), *q, false, nullptr)
                            : collections::CountNoNumber((*ix)->store(), *q, false, nullptr);
    EXPECT_EQ(direct.has_value(), c.fromPostings);
    if (direct) {
      EXPECT_EQ(direct->n, c.count);
    }
    std::string rung;
    auto got = (*ix)->aggregateColsAs(c.constraint, {}, {agg(AggCount, "*")}, nullptr, {}, false, &rung);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), "=" + std::to_string(c.count) + "|\n") << rung;
    EXPECT_EQ(rung == "index-postings", c.fromPostings) << rung;
    // Plain EXPLAIN decides by the planner's estimate against the same
    // limit, without the count's walk: the same answer here.
    if (std::string_view(c.constraint).find("=!=") == std::string_view::npos) {
      auto ex = (*ix)->Explain(c.constraint);
      ASSERT_TRUE(ex) << ex.error().message();
      EXPECT_EQ(ex->EstCandidates <= static_cast<std::int64_t>(collections::PostingsCheckLimit(ex->TotalAds)),
                c.fromPostings)
          << ex->EstCandidates << " of " << ex->TotalAds;
    }
  }
  (void)(*ix)->Close();
}

// A transaction's markers take room in every segment it writes, yet hold no
// record an index posts: the estimates over records written so stay near the
// records the indexed read visits. Those are the plan's, the probe's (which
// the read gates decide on) and the share of the table the read visits.
TEST(AggLadder, ExplainEstimatesRecordsWrittenInATransaction) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  TableConfig cfg;
  cfg.Dir = dir.path() + "/t";
  auto db = DB::OpenConfig(cfg);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = (*db)->Begin();
  for (int i = 0; i < 64; i++)
    tx->NewRovel("r" + std::to_string(i), rec("[ Wall = " + std::to_string(i * 10) + " ]"));
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE((*db)->AddIndex({}, {"Wall"}));
  (*db)->Reindex();
  for (const char* constraint : {"Wall >= 100", "Wall > 300", "Wall < 200"}) {
    SCOPED_TRACE(constraint);
    auto ex = (*db)->Explain(constraint);
    ASSERT_TRUE(ex) << ex.error().message();
    auto q = vm::Parse(constraint);
    ASSERT_TRUE(q);
    collections::ScanStats st;
    const collections::queryPlan qp = collections::newQueryPlan((*db)->store(), *q, &st, false);
    ASSERT_TRUE(collections::runQuery((*db)->store(), [](std::string_view, std::string_view) { return true; }, qp,
                                      collections::planReadQuery((*db)->store(), qp)));
    const auto visited = static_cast<double>(st.RecordsVisited);
    ASSERT_EQ(ex->Probes.size(), 1u);
    const auto share = indexedReadShare((*db)->store(), *q, false, false);
    ASSERT_TRUE(share);
    for (const double est : {static_cast<double>(ex->EstVisited), static_cast<double>(ex->Probes[0].EstCandidates),
                             *share * static_cast<double>((*db)->Len())}) {
      EXPECT_LE(est, 1.5 * visited);
      EXPECT_GE(1.5 * est, visited);
    }
  }
  (void)(*db)->Close();
}

}  // namespace
}  // namespace rovel::db
