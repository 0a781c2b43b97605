// Expression rows against the row engine's evaluation of the same
// expressions on every matching record of the same store, on the generated
// tables, with and without vectors, plain and redacted; then the edge
// cases: an empty list, stopping, declines.
#include "rovel/collections/colexec/col_exprrows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/vm/query.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {
namespace {

using coltest::Build;
using coltest::Table;
using testing::TempDir;

// Ends each value with a bar, so an empty row gives an empty string and still counts as one row.
std::string rowText(const std::vector<Value>& row) {
  std::string t;
  for (const Value& v : row) t += v.String() + "|";
  return t;
}

// The expected rows: each record is decoded whole, filtered and evaluated without columns. The
// expressions must compile, since the parse result is dereferenced unchecked. A null q selects
// every record walked.
std::vector<std::string> rowEngine(const Collection& c, const vm::Query* q, const std::vector<std::string>& exprs,
                                   bool redacted) {
  std::vector<vm::QueryPtr> compiled;
  for (const std::string& e : exprs) compiled.push_back(*vm::Parse(e));
  std::vector<std::uint64_t> seqs;
  // The sequences are fixed before the walk, so each shard is read at one commit position.
  for (std::size_t i = 0; i < c.shardCount(); i++) seqs.push_back(c.shard(i).commitSeq());
  std::vector<std::string> out;
  c.ForEachAdAt([&](std::size_t i) { return seqs[i]; },
                [&](std::string, ast::RovelPtr tree) {
                  std::shared_ptr<const Rovel> ad = Rovel::FromAST(tree);
                  // Redaction comes before Matches, so the constraint too sees only the redacted
                  // record, as a keyless scan must.
                  if (redacted) ad = Redacted(ad);
                  if (q != nullptr && !q->Matches(ad.get())) return true;
                  std::vector<Value> row;
                  for (const auto& e : compiled) row.push_back(e->Eval(ad.get()));
                  out.push_back(rowText(row));
                  return true;
                });
  // The two paths need not visit records in the same order, so both sides are sorted before they
  // are compared. Duplicate rows stay and must agree in number.
  std::sort(out.begin(), out.end());
  return out;
}

class ExprRowsDifferential : public ::testing::TestWithParam<Table> {};

// Compares the sorted rows of EvalExprRows with rowEngine for each constraint, reader and vector
// setting. Only tables with parent links may decline; on the others a decline fails the test.
TEST_P(ExprRowsDifferential, ValuesEqualTheRowEngineOrDecline) {
  const Table t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  // Bare attributes and arithmetic are mixed, so that one row can combine values from vectors with
  // values from records. For Cpus = 8 the second expression gives 17.
  const std::vector<std::string> exprs = {"Cpus", "Cpus * 2 + 1", "Memory", "Owner", "QDate - 1700000000",
                                          "ExitCode", "GpuModel", "Done"};
  int ran = 0;
  std::int64_t vectorBlocks = 0;
  for (const char* text : {"true", "Cpus >= 8", "Owner == \"owner001\" || Memory > 60000"}) {
    auto q = vm::Parse(text);
    ASSERT_TRUE(q);
    for (bool redacted : {false, true}) {
      // Sealed values are not in the decoded records a keyless reader sees.
      if (redacted && t.sealed) continue;
      const auto want = rowEngine(*c, q->get(), exprs, redacted);
      // Both settings must give the same rows: false lets each block choose between vectors and
      // records, true forces the expressions onto records.
      for (bool noVectors : {false, true}) {
        std::vector<std::string> got;
        ScanStats st;
        const bool ok = EvalExprRows(*c, *q, exprs, redacted, &st, [&](const std::vector<Value>& row) {
          got.push_back(rowText(row));
          return true;
        }, exprRowsOptions{noVectors});
        if (t.parents) {
          EXPECT_FALSE(ok);
          continue;
        }
        ASSERT_TRUE(ok) << t.name << ": " << text;
        ran++;
        vectorBlocks += st.ExprBlocksVector;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << t.name << ": " << text << " redacted " << redacted << " noVectors " << noVectors;
        // The count comes from emit, so it must equal the number of callback calls, whichever path
        // produced the rows.
        EXPECT_EQ(st.RowsMatched, static_cast<std::int64_t>(want.size()));
      }
    }
  }
  // Guards against a pass that compared nothing. A table that is not sealed makes 12 runs (3
  // constraints, 2 readers, 2 vector settings), a sealed one 6. The noVectors runs add no vector
  // blocks, so a positive sum proves that the other runs used vectors.
  if (!t.parents) {
    EXPECT_GT(ran, 0);
    EXPECT_GT(vectorBlocks, 0) << t.name;
  }
}

// The table's name becomes the test's suffix, which googletest requires to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tables, ExprRowsDifferential,
                         ::testing::Values(Table{"plain"}, Table{"exprs", true}, Table{"parents", false, true},
                                           Table{"rich", true, false, true}, Table{"sealed", false, false, true, true},
                                           Table{"damaged", false, false, true, false, true, true},
                                           Table{"copies", true, false, true, false, true, false, true}),
                         [](const ::testing::TestParamInfo<Table>& i) { return std::string(i.param.name); });

TEST(ExprRows, EdgeCases) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"plain"}, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  auto q = vm::Parse("Cpus >= 8");
  ASSERT_TRUE(q);
  // With no expressions each text is empty; only the number of matching records matters here.
  const auto matching = rowEngine(*c, q->get(), {}, false);
  // An empty list: one call per matching record, with an empty row.
  std::int64_t calls = 0;
  // The null stats pointer is part of the case: counting must be skipped without it.
  EXPECT_TRUE(EvalExprRows(*c, *q, {}, false, nullptr, [&](const std::vector<Value>& row) {
    EXPECT_TRUE(row.empty());
    calls++;
    return true;
  }));
  EXPECT_EQ(calls, static_cast<std::int64_t>(matching.size()));
  // Stopping at the first record still answers.
  calls = 0;
  EXPECT_TRUE(EvalExprRows(*c, *q, {"Cpus"}, false, nullptr, [&](const std::vector<Value>&) {
    calls++;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  // Fails the test if it is called, which shows that the calls below decline before they visit a
  // record.
  const ExprRowFn none = [](const std::vector<Value>&) {
    ADD_FAILURE() << "a declined call visited a record";
    return true;
  };
  EXPECT_FALSE(EvalExprRows(*c, nullptr, {"Cpus"}, false, nullptr, none));
  EXPECT_FALSE(EvalExprRows(*c, *q, {"Cpus +"}, false, nullptr, none)) << "an expression that does not compile";
  // Here the constraint is harmless and the expression's own reads cause the decline; the last
  // case is the reverse, with a public expression under a private constraint.
  EXPECT_FALSE(EvalExprRows(*c, *q, {"ClaimId + 1"}, true, nullptr, none)) << "a private attribute, redacted";
  auto priv = vm::Parse("ClaimId > 1");
  ASSERT_TRUE(priv);
  EXPECT_FALSE(EvalExprRows(*c, *priv, {"Cpus"}, true, nullptr, none)) << "a private constraint, redacted";
}

}  // namespace
}  // namespace rovel::collections
