// The count chain, the scoped count and the presence count against a row
// scan of the same store, on generated tables with escaped cells, strings
// in dictionaries and in the strings stream, record-shape groups, lists,
// error and undefined literals, updates, deletes and unconverted records.
// Every strategy, forced alone, equals the row scan or declines; tables
// with parent links decline; redacted counts equal a keyless row scan.
#include <gtest/gtest.h>

#include <set>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/colexec/col_prefilter.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using coltest::Build;
using coltest::Scan;
using coltest::Table;
using testing::TempDir;

const char* kCountQueries[] = {
    "Owner == \"owner001\" && Cpus >= 8",
    "Owner == \"owner002\" || Memory > 60000",
    "isUndefined(ExitCode)",
    "ExitCode is undefined",
    "ExitCode isnt undefined",
    "!isUndefined(ExitCode)",
    "isError(ExitCode)",
    "ExitCode == 2 || ExitCode =?= error",
    "Done && Cpus > 2",
    "Done == false",
    "GpuModel == \"gpu1\" && GpuMem > 20",
    "isUndefined(GpuMem)",
    "GpuModel =!= undefined || Site == \"site1\"",
    "member(\"t1\", Tags)",
    "regexp(\"step1\", Cmd)",
    "Cmd2 =?= undefined",
    "size(Cmd) > 13",
    "NoSuchAttr == 3 || Cpus == 3",
    "QDate > CurrentTime - 98400000 && Owner != \"owner003\"",
    "TARGET.Cpus > 2 || Cpus < 3",
    "MY.Cpus > 4 && MY.Owner == \"OWNER004\"",
    "ifThenElse(Cpus > 4, Owner == \"owner001\", Memory < 100)",
    "Cpus + Memory > 1000",
    "Cpus > 4",
    "Cpus > 1 && Cpus < 9",
    "strcmp(Owner, \"owner003\") < 0",
};

std::int64_t KeylessRowCount(const Collection& c, const vm::QueryPtr& q) {
  std::int64_t n = 0;
  QueryRedacted(c, q)([&](const ast::RovelPtr&) {
    n++;
    return true;
  });
  return n;
}

std::set<std::string> VisitedKeys(const Collection& c, const vm::QueryPtr& q, bool keyless = false) {
  std::set<std::string> keys;
  ScanPlan plan{q};
  plan.keyless = keyless;
  for (std::size_t i = 0; i < c.shardCount(); i++) {
    (void)scanShard(c, i, [&](std::string_view key, std::string_view) {
      keys.emplace(key);
      return true;
    }, plan);
  }
  return keys;
}

// Checks every visible user frame's prefilter verdict against the record's
// match (matching: the keys a plain row scan finds); the number of frames
// decided.
int CheckPrefilterVerdicts(const Collection& c, const vm::QueryPtr& q, const std::set<std::string>& matching,
                           int vectorAfter, const std::string& what, std::int64_t* byVectors) {
  auto p = newColPrefilter(c, q);
  if (p == nullptr) return 0;
  p->vectorAfter = vectorAfter;
  int decided = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    Shard::Snapshot snap = c.shard(sh).snapshot();
    for (const SegWindow& w : snap.windows) {
      (void)forEachVisibleWindowRef(
          snap.seq,
          [&](const SegWindow& win, std::uint32_t off) {
            if (!userFrame(win, off)) return true;
            const auto v = p->decide(win, off);
            if (!v) return true;
            decided++;
            auto key = recKey(win.data, off);
            EXPECT_TRUE(key) << what;
            if (key) {
              EXPECT_EQ(*v, matching.contains(std::string(*key))) << what << ": " << *key;
            }
            return true;
          },
          w);
    }
  }
  *byVectors += p->vectorVerdicts;
  return decided;
}

class CountDifferential : public ::testing::TestWithParam<Table> {};

TEST_P(CountDifferential, EveryPathEqualsARowScanOrDeclines) {
  const Table& t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_TRUE(c);
  ASSERT_NE(c->schemaScanNow(), nullptr);
  int answered = 0, vectorAnswers = 0, prefilterDecided = 0;
  std::int64_t prefilterVectors = 0;
  for (const char* text : kCountQueries) {
    auto parsed = vm::Parse(text);
    ASSERT_TRUE(parsed) << text;
    const vm::QueryPtr q = *parsed;
    const std::int64_t want = Scan(*c, q.get(), "").count;
    const struct {
      const char* name;
      countPaths paths;
    } chains[] = {
        {"chain", {}},
        {"numeric", {true, false, false}},
        {"presence", {false, true, false}},
        {"vectors", {false, false, true}},
    };
    for (const auto& ch : chains) {
      auto [n, ok] = countQueryAs(*c, q, false, ch.paths);
      if (t.parents) {
        EXPECT_FALSE(ok) << t.name << ": " << text << " / " << ch.name;
        continue;
      }
      if (ok) {
        answered++;
        EXPECT_EQ(n, want) << t.name << ": " << text << " / " << ch.name;
      }
      // The vector count (with its scope) answers every column-safe query.
      if (std::string_view(ch.name) == "vectors" && q->Native()) {
        EXPECT_TRUE(ok) << t.name << ": " << text;
      }
    }
    for (bool records : {false, true}) {
      auto [n, ok] = scopedCount(*c, q, false, records);
      EXPECT_EQ(ok, !t.parents && q->Native()) << t.name << ": " << text;
      if (ok) {
        EXPECT_EQ(n, want) << t.name << ": " << text << (records ? " / records" : " / scoped");
      }
    }
    // Vectors alone (every block through the engine), and with scalar
    // lanes in place of raw planes: the same count, or a decline.
    for (bool raw : {true, false}) {
      auto [n, ok] = vectorCount(*c, q, false, vecCountOptions{true, raw});
      if (ok) {
        vectorAnswers++;
        EXPECT_EQ(n, want) << t.name << ": " << text << " / vectors only, raw " << raw;
      }
    }
    // Shared out over workers: the same count.
    for (bool vectorsOnly : {false, true}) {
      vecCountOptions o;
      o.vectorsOnly = vectorsOnly;
      o.forceWorkers = 3;
      auto [n, ok] = vectorCount(*c, q, false, o);
      if (!vectorsOnly && !t.parents && q->Native()) {
        EXPECT_TRUE(ok) << t.name << ": " << text << " / workers";
      }
      if (ok) {
        EXPECT_EQ(n, want) << t.name << ": " << text << " / workers, vectors only " << vectorsOnly;
      }
    }
    // The record visitor hands over the same records with and without its
    // column prefilter, and each verdict it gives a frame, from the scope
    // or from its block's vectors, is the record's.
    if (!t.parents) {
      std::set<std::string> with = VisitedKeys(*c, q), without;
      const std::set<std::string> keylessWith = VisitedKeys(*c, q, true);
      const colPrefilterMaker saved = currentColPrefilterMaker();
      setColPrefilterMaker(nullptr);
      without = VisitedKeys(*c, q);
      const std::set<std::string> keylessWithout = VisitedKeys(*c, q, true);
      setColPrefilterMaker(saved);
      EXPECT_EQ(with, without) << t.name << ": " << text;
      EXPECT_EQ(keylessWith, keylessWithout) << t.name << ": keyless " << text;
      EXPECT_EQ(static_cast<std::int64_t>(with.size()), want) << t.name << ": " << text;
      for (int after : {1, 64, 1 << 30}) {
        prefilterDecided += CheckPrefilterVerdicts(*c, q, without, after,
                                                   std::string(t.name) + ": " + text + " / vectors after " +
                                                       std::to_string(after),
                                                   &prefilterVectors);
      }
    }
    auto [rn, rok] = countQueryAs(*c, q, true);
    if (rok) {
      answered++;
      EXPECT_EQ(rn, KeylessRowCount(*c, q)) << t.name << ": redacted " << text;
    }
    if (!t.parents && !t.sealed && q->Native()) {
      EXPECT_TRUE(rok) << t.name << ": redacted " << text;
    }
  }
  if (!t.parents) {
    EXPECT_GT(answered, 40) << "the columns answered too little to test anything";
  }
  if (!t.parents && !t.exprs) {
    EXPECT_GT(vectorAnswers, 4) << "the vector engine took too little to test anything";
  }
  if (!t.parents) {
    EXPECT_GT(prefilterDecided, 1000) << "the prefilter decided too little to test anything";
    if (!t.exprs) {
      EXPECT_GT(prefilterVectors, 100) << "block vectors decided too few prefilter verdicts to test anything";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, CountDifferential,
                         ::testing::Values(Table{"plain", false, false, true}, Table{"expressions", true, false, true},
                                           Table{"parents", false, true, true},
                                           Table{"sealed", false, false, true, true},
                                           Table{.name = "damaged", .exprs = false, .parents = false, .rich = true,
                                                 .damaged = true},
                                           Table{.name = "copies", .rich = true, .copies = true},
                                           Table{.name = "copies_expressions", .exprs = true, .rich = true, .churn = false, .copies = true},
                                           Table{.name = "twice", .exprs = true, .rich = true, .twice = true},
                                           Table{.name = "copies_twice", .rich = true, .copies = true, .twice = true},
                                           Table{.name = "copies_twice_expressions", .exprs = true, .rich = true, .copies = true,
                                                 .twice = true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CountChain, Declines) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"plain", false, false, true}, dir.path(), fs);
  ASSERT_TRUE(c);
  // A text that does not compile declines; it is no error.
  EXPECT_EQ(CountConstraint(*c, "Cpus >"), (std::pair<std::int64_t, bool>{0, false}));
  EXPECT_TRUE(CountConstraint(*c, "Owner == \"owner001\"").second);
  // A redacted count of a private attribute declines: the keyless reader
  // does not see it, and the redaction of sealed values leaves it.
  EXPECT_FALSE(CountConstraintRedacted(*c, "ClaimId == 3 || Cpus > 2").second);
  EXPECT_TRUE(CountConstraintRedacted(*c, "Cpus > 2 || Owner == \"owner001\"").second);

  // A table whose columnar mode was never enabled declines every count.
  TempDir dir2;
  Options o;
  o.Dir = dir2.path();
  auto opened = Open(o, fs);
  ASSERT_TRUE(opened);
  auto& bare = *opened;
  ASSERT_TRUE(bare->Put("a", testing::ParseAd("[ Cpus = 3 ]")));
  for (const char* text : {"Cpus > 2", "isUndefined(Cpus)", "Owner == \"x\""}) {
    EXPECT_EQ(CountConstraint(*bare, text), (std::pair<std::int64_t, bool>{0, false})) << text;
    auto q = vm::Parse(text);
    ASSERT_TRUE(q);
    EXPECT_FALSE(ColumnarEvalCount(*bare, *q).second) << text;
  }
}

// Blocks that hold system records (a load's markers) among their rows: the
// vector count and the prefilter's block vectors serve them, and agree with
// the row scan, which never counts a system record.
TEST(VectorCount, BlocksWithSystemRecordsStayOnVectors) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  const char* const kStates[] = {"held", "idle", "Held", "running"};
  auto c = coltest::Columnar(
      dir.path(), fs, 1200,
      [&](int i) {
        return "[ Status = \"" + std::string(kStates[i % 4]) + "\"; Cpus = " + std::to_string(i % 13) + " ]";
      },
      false, 16384, 1, 40);
  ASSERT_TRUE(c);
  std::int64_t byVectors = 0;
  for (const char* text : {"Status == \"held\" && Cpus > 6", "Cpus > 3", "Status != \"idle\""}) {
    const vm::QueryPtr q = coltest::ParseQuery(text);
    ASSERT_NE(q, nullptr);
    const std::int64_t want = Scan(*c, q.get(), "").count;
    EXPECT_GT(want, 0) << text;
    vecCountOptions only;
    only.vectorsOnly = true;
    auto [n, ok] = vectorCount(*c, q, false, only);
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(n, want) << text;
    const std::set<std::string> matching = VisitedKeys(*c, q);
    EXPECT_EQ(static_cast<std::int64_t>(matching.size()), want) << text;
    EXPECT_GT(CheckPrefilterVerdicts(*c, q, matching, 1, text, &byVectors), 0) << text;
  }
  EXPECT_GT(byVectors, 1000);
}

TEST(ColPrefilter, FormsAndDecisions) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"plain", false, false, true}, dir.path(), fs);
  ASSERT_TRUE(c);
  // The prefilter is registered for the record visitor.
  EXPECT_NE(currentColPrefilterMaker(), nullptr);
  struct Case {
    const char* q;
    bool whole;
    std::size_t conjuncts;
  };
  const Case cases[] = {
      {"Cpus > 1 && Memory == 2", true, 0},
      // A third conjunct on an attribute outside the schema: the two others.
      {"Cpus > 1 && Memory == 2 && NoSuchAttr == 3", false, 2},
      {"NoSuchAttr == 3", false, 0},
      {"Owner == \"owner001\" || Cpus > 8", true, 0},
  };
  for (const Case& k : cases) {
    auto q = vm::Parse(k.q);
    ASSERT_TRUE(q) << k.q;
    auto p = newColPrefilter(*c, *q);
    if (!k.whole && k.conjuncts == 0) {
      EXPECT_EQ(p, nullptr) << k.q;
      continue;
    }
    ASSERT_NE(p, nullptr) << k.q;
    EXPECT_EQ(p->m != nullptr, k.whole) << k.q;
    EXPECT_EQ(p->conj.size(), k.conjuncts) << k.q;
  }
  // A parent-linked table gets none.
  TempDir pdir;
  auto pc = Build(Table{"parents", false, true, true}, pdir.path(), fs);
  ASSERT_TRUE(pc);
  auto q = vm::Parse("Cpus > 1");
  ASSERT_TRUE(q);
  EXPECT_EQ(newColPrefilter(*pc, *q), nullptr);
}

}  // namespace
}  // namespace rovel::collections
