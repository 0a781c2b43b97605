// Projected reads of an archive through its categorical and value indexes
// answer exactly as a walk of every record does: over appends into the open
// segment, sealed segments, retention drops, an index added to a filled
// archive, and a reopen.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/archive.h"
#include "rovel/parser/parser.h"
#include "rovel/value.h"

namespace rovel::db {
namespace {

const NameList kNames = {"GlobalJobId", "EnteredHistoryTime", "Owner"};

const char* const kOwners[] = {"alice", "Alice", "bob", "BOB"};

ast::RovelPtr histRec(int i) {
  std::string t = fmt::format("[ EnteredHistoryTime = {}; ClusterId = {}; Owner = \"{}\"", 1000 + i, i % 7,
                              kOwners[i % 4]);
  // Some records lack the identity, some spell it in another letter case.
  if (i % 11 != 5) {
    t += fmt::format("; GlobalJobId = \"{}.example.org#{}#17\"", i % 13 == 0 ? "SUBMIT01" : "submit01", i);
  }
  if (i % 3 == 0) t += "; JobqdName = \"Sub-A\"";
  t += fmt::format("; Pad = \"{}\" ]", std::string(120 + i % 50, 'p'));
  return *parser::ParseRovel(t);
}

// The probes a hub's deduplication makes, and shapes around them.
std::vector<std::string> constraints(int upto) {
  std::vector<std::string> out;
  for (int i : {0, 1, 5, 13, 26, upto / 2, upto - 1, upto + 10}) {
    const std::string id = fmt::format("\"submit01.example.org#{}#17\"", i);
    out.push_back("GlobalJobId == " + id);
    out.push_back("JobqdName == \"Sub-A\" && GlobalJobId == " + id);
    out.push_back(fmt::format("EnteredHistoryTime == {} && JobqdName == \"Sub-A\" && GlobalJobId == {}", 1000 + i, id));
    out.push_back("GlobalJobId =?= " + id);
    out.push_back("GlobalJobId == " + id + " || Owner == \"bob\"");
  }
  out.push_back("Owner == \"alice\"");
  out.push_back("Owner == \"alice\" && ClusterId == 3");
  out.push_back("ClusterId == 4");
  out.push_back("JobqdName == \"Sub-A\" && (GlobalJobId is undefined || GlobalJobId == \"\")");
  out.push_back("JobqdName == \"Sub-A\"");
  out.push_back("Owner == \"nobody\"");
  return out;
}

void rowsOf(const std::vector<Value>& row, std::multiset<std::string>& into) {
  std::string line;
  for (const Value& v : row) line += v.String() + "|";
  into.insert(line);
}

// The rows of a walk of every record, each judged by the query.
std::multiset<std::string> walked(ArchiveTable& t, const std::string& text, bool keyless) {
  auto q = vm::Parse(text);
  EXPECT_TRUE(q.has_value()) << text;
  std::multiset<std::string> out;
  if (!q) return out;
  collections::Collection& c = t.store();
  std::vector<Value> row(kNames.size());
  collections::wireScope scope(&c.evalCtx(keyless));
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    EXPECT_TRUE(collections::scanShard(
        c, s,
        [&](std::string_view, std::string_view rec) {
          scope.dict = nullptr;
          collections::projectInto(scope, rec, kNames, row);
          rowsOf(row, out);
          return true;
        },
        collections::ScanPlan{*q, keyless, nullptr}));
  }
  return out;
}

std::multiset<std::string> projected(ArchiveTable& t, const std::string& text, bool keyless,
                                     collections::ScanStats* stats) {
  auto seq = keyless ? t.QueryProjectStatsRedacted(text, kNames, stats) : t.QueryProjectStats(text, kNames, stats);
  EXPECT_TRUE(seq.has_value()) << text;
  std::multiset<std::string> out;
  if (!seq) return out;
  (*seq)([&](const std::vector<Value>& row) {
    rowsOf(row, out);
    return true;
  });
  return out;
}

// Every constraint, both readers; the number of segments the index answered.
std::int64_t expectSame(ArchiveTable& t, int upto, const char* step) {
  SCOPED_TRACE(step);
  std::int64_t indexed = 0;
  for (const std::string& text : constraints(upto)) {
    SCOPED_TRACE(text);
    for (bool keyless : {false, true}) {
      collections::ScanStats stats;
      const auto got = projected(t, text, keyless, &stats);
      EXPECT_EQ(got, walked(t, text, keyless)) << (keyless ? "keyless" : "full");
      indexed += stats.SegmentsIndexed;
    }
  }
  return indexed;
}

std::shared_ptr<ArchiveTable> openTable(const std::string& dir) {
  ArchiveConfig cfg;
  cfg.SegmentSize = 4096;
  cfg.CategoricalAttrs = {"JobqdName", "Owner", "GlobalJobId"};
  cfg.ValueAttrs = {"ClusterId"};
  cfg.ZoneAttrs = {"EnteredHistoryTime"};
  auto t = openArchiveTable(dir, std::nullopt, cfg);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? *t : nullptr;
}

TEST(ArchiveProjectIndex, IndexedProjectionsEqualAWalkOfEveryRecord) {
  base::TempDir root;
  const std::string dir = root.Join("history");
  std::int64_t indexed = 0;
  int n = 0;
  auto append = [&](ArchiveTable& t, int count, bool deferred) {
    for (int k = 0; k < count; k++, n++) {
      auto s = deferred ? t.AppendDeferred(histRec(n)) : t.Append(histRec(n));
      ASSERT_TRUE(s.has_value()) << s.error().message();
    }
    if (deferred) {
      ASSERT_TRUE(t.Flush().has_value());
    }
  };
  {
    auto t = openTable(dir);
    ASSERT_TRUE(t);
    // Records only in the open segment, before any index pass.
    append(*t, 8, false);
    indexed += expectSame(*t, n, "open segment only");
    // Several sealed segments and a growing open one, read between index
    // passes and after them.
    append(*t, 150, true);
    indexed += expectSame(*t, n, "sealed and open, before a pass");
    t->store().catchUpIndexes();
    (void)t->store().catchUpIndexesOver(0, true);
    indexed += expectSame(*t, n, "after a pass");
    append(*t, 37, false);
    indexed += expectSame(*t, n, "an uncovered tail");
    t->store().Reindex();
    indexed += expectSame(*t, n, "after a reindex");
    // Retention drops the oldest segments.
    collections::Retention r;
    r.MaxSegments = 4;
    ASSERT_TRUE(t->SetRetention(r).has_value());
    auto dropped = t->Rotate(0);
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
    EXPECT_GT(*dropped, 0);
    indexed += expectSame(*t, n, "after retention");
    append(*t, 20, false);
    indexed += expectSame(*t, n, "appends after retention");
    ASSERT_TRUE(t->Close().has_value());
  }
  {
    // After a reopen the open segment's records are found whether or not an
    // index covers them yet.
    auto t = openTable(dir);
    ASSERT_TRUE(t);
    indexed += expectSame(*t, n, "reopened");
    append(*t, 60, false);
    indexed += expectSame(*t, n, "appends after the reopen");
    (void)t->store().catchUpIndexesOver(0, true);
    indexed += expectSame(*t, n, "after a pass, reopened");
    ASSERT_TRUE(t->Close().has_value());
  }
  EXPECT_GT(indexed, 50);
}

// An index added to a filled archive, as a hub adds the ones its archive
// lacks: the answers stay those of the walk before and after it is built.
TEST(ArchiveProjectIndex, AnIndexAddedLaterChangesNoAnswer) {
  base::TempDir root;
  ArchiveConfig cfg;
  cfg.SegmentSize = 4096;
  auto t = openArchiveTable(root.Join("history"), std::nullopt, cfg);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  for (int i = 0; i < 120; i++) ASSERT_TRUE((*t)->Append(histRec(i)).has_value());
  expectSame(**t, 120, "no index");
  ASSERT_TRUE((*t)->AddIndex({"JobqdName", "GlobalJobId"}, {"ClusterId"}));
  expectSame(**t, 120, "index added, not built");
  (*t)->store().Reindex();
  EXPECT_GT(expectSame(**t, 120, "index built"), 0);
  ASSERT_TRUE((*t)->Close().has_value());
}

}  // namespace
}  // namespace rovel::db
