// The top-k order threshold against the values a row scan of the same store
// gives, on generated tables, and its edge cases: the keeper, declines for
// non-numeric order slots, string conjuncts, parent-linked rows and hidden
// attributes.
#include "rovel/collections/colexec/col_topk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colexec/col_test_tables.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using coltest::Build;
using coltest::Scan;
using coltest::Table;
using testing::ParseAd;
using testing::TempDir;

// The cases fix the keeper's edge rules. Fewer than k values give 0, as {5, 9, 7} with k 5 does.
// Duplicates fill places of their own, so {9, 9, 9, 1} with k 2 gives 9. NaN is neither counted
// nor kept, so {nan, 3, nan} has seen 1. Ascending {1, 0} with k 1 gives a real threshold of 0,
// which is told from "not full" only by comparing seen with k.
TEST(TopKKeep, Table) {
  const auto nan = std::nan("");
  struct {
    std::vector<double> vals;
    std::int64_t k;
    bool desc;
    std::int64_t seen;
    double threshold;
  } cases[] = {
      {{5, 9, 7}, 2, true, 3, 7},   {{5, 9, 7}, 2, false, 3, 7}, {{5, 9, 7}, 5, true, 3, 0},
      {{9, 9, 9, 1}, 2, true, 4, 9}, {{nan, 3, nan}, 1, true, 1, 3}, {{1, 0}, 1, false, 2, 0},
      {{-4, 2.5, 8}, 3, true, 3, -4},
  };
  for (const auto& tc : cases) {
    topKKeep kp;
    kp.k = tc.k;
    kp.desc = tc.desc;
    for (double v : tc.vals) kp.offer(v);
    EXPECT_EQ(kp.seen, tc.seen);
    EXPECT_EQ(kp.threshold(), tc.threshold);
  }
  // Merged keepers keep the k best of both and count both.
  topKKeep a, b;
  a.k = b.k = 2;
  for (double v : {1.0, 5.0, 3.0}) a.offer(v);
  for (double v : {4.0, 2.0}) b.offer(v);
  // Before the merge a holds 5 and 3, and b holds 4 and 2. The two best of these are 5 and 4, so
  // the threshold becomes 4, while seen adds 3 and 2 offered values, not the four still held.
  a.merge(b);
  EXPECT_EQ(a.seen, 5);
  EXPECT_EQ(a.threshold(), 4);
}

// The reference answer: sorts a copy of all values and takes the one at index k - 1, or 0 when
// there are fewer than k, as TopKBound reports it. k must be at least 1. The list is taken by
// value because the caller uses the same one for every k and direction.
double want(std::vector<double> vals, std::int64_t k, bool desc) {
  if (static_cast<std::int64_t>(vals.size()) < k) return 0;
  if (desc) {
    std::sort(vals.begin(), vals.end(), std::greater<>());
  } else {
    std::sort(vals.begin(), vals.end());
  }
  return vals[static_cast<std::size_t>(k - 1)];
}

class TopKDifferential : public ::testing::TestWithParam<Table> {};

// For each query and order attribute, collects the row scan's values once and holds both threshold
// forms against them for every k and direction. A decline is accepted and a wrong answer is not.
TEST_P(TopKDifferential, ThresholdEqualsTheRowScanOrDeclines) {
  const Table t = GetParam();
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(t, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  const char* queries[] = {"", "Cpus >= 8", "Memory < 30000 && Cpus > 2", "QDate > 1700050000"};
  int answered = 0;
  for (const char* text : queries) {
    vm::QueryPtr q;
    // The empty text leaves q null, which stands for no filter.
    if (*text != '\0') {
      auto parsed = vm::Parse(text);
      ASSERT_TRUE(parsed);
      q = *parsed;
    }
    for (const char* attr : {"QDate", "Cpus", "Memory"}) {
      std::vector<double> vals;
      for (const NumValue& v : Scan(*c, q.get(), attr).vals) {
        // The keeper leaves NaN out of its count, so the reference must too. A NaN would also
        // break the ordering std::sort relies on.
        if (!std::isnan(v.F)) vals.push_back(v.F);
      }
      // Where a query matches fewer rows than k, the expected threshold is 0 while seen must still
      // equal the number of matches.
      for (std::int64_t k : {1, 100, 5000}) {
        for (bool desc : {true, false}) {
          ScanStats st;
          const TopKBound b = TopKOrderThreshold(*c, q.get(), attr, desc, k, &st);
          const TopKBound cut = TopKOrderCutoff(*c, q.get(), attr, desc, k, nullptr);
          // Both forms must agree on whether they answer, so this is checked before the paths that
          // leave the loop early.
          EXPECT_EQ(cut.ok, b.ok);
          if (t.parents) {
            EXPECT_FALSE(b.ok) << "rows inherit order values the columns lack";
            continue;
          }
          if (!b.ok) continue;
          answered++;
          const std::string what = std::string(t.name) + ": " + text + " " + attr + " k " + std::to_string(k);
          // Only the full form's seen is held against the row count. The cutoff form may pass over
          // windows, so its seen can be smaller with the same threshold.
          EXPECT_EQ(b.seen, static_cast<std::int64_t>(vals.size())) << what;
          EXPECT_EQ(b.threshold, want(vals, k, desc)) << what << " desc " << desc;
          EXPECT_EQ(cut.threshold, b.threshold) << what;
        }
      }
    }
  }
  // Without this a table on which every call declined would pass with nothing compared. Tables
  // with parents or expressions may decline throughout.
  if (!t.parents && !t.exprs) {
    EXPECT_GT(answered, 0) << t.name;
  }
}

// The flags after the name are positional. The name also becomes the suffix of the test's name, so
// it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Tables, TopKDifferential,
                         ::testing::Values(Table{"plain"}, Table{"exprs", true}, Table{"parents", false, true},
                                           Table{"rich", false, false, true}, Table{"sealed", false, false, true, true},
                                           Table{"damaged", false, false, true, false, true, true},
                                           Table{"copies", false, false, true, false, true, false, true}),
                         [](const ::testing::TestParamInfo<Table>& i) { return std::string(i.param.name); });

TEST(TopKThreshold, Declines) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  auto c = Build(Table{"rich", false, false, true}, dir.path(), fs);
  ASSERT_NE(c, nullptr);
  auto str = vm::Parse("Owner == \"owner001\"");
  ASSERT_TRUE(str);
  EXPECT_FALSE(TopKOrderThreshold(*c, nullptr, "QDate", true, 0, nullptr).ok);
  EXPECT_FALSE(TopKOrderThreshold(*c, nullptr, "QDate", true, -3, nullptr).ok);
  EXPECT_FALSE(TopKOrderThreshold(*c, nullptr, "Owner", true, 5, nullptr).ok) << "a string slot";
  EXPECT_FALSE(TopKOrderThreshold(*c, nullptr, "Done", true, 5, nullptr).ok) << "a boolean slot";
  EXPECT_FALSE(TopKOrderThreshold(*c, nullptr, "NotThere", true, 5, nullptr).ok);
  EXPECT_FALSE(TopKOrderThreshold(*c, str->get(), "QDate", true, 5, nullptr).ok) << "a string conjunct";
  // The control: the same table and attribute answer with k 5 and no query, so the declines above
  // come from the one argument each of them changes.
  EXPECT_TRUE(TopKOrderThreshold(*c, nullptr, "QDate", true, 5, nullptr).ok);
}

// A keyless reader's threshold declines on a private order attribute or
// query, whether or not the table seals values, and on a sealed one.
TEST(TopKThreshold, RedactedDeclinesOnHiddenAttributes) {
  for (bool dataKey : {false, true}) {
    TempDir dir;
    base::FaultFs fs(base::PosixFs());
    auto held = coltest::Columnar(dir.path(), fs, 2000, [](int i) {
      return "[ Owner = \"bob\"; ClaimId = " + std::to_string(i) + "; QDate = " + std::to_string(1000 + i) + " ]";
    }, dataKey);
    ASSERT_NE(held, nullptr);
    Collection& c = *held;
    auto priv = vm::Parse("ClaimId > 5");
    ASSERT_TRUE(priv);
    const TopKBound plain = TopKOrderThresholdRedacted(c, nullptr, "QDate", true, 10, nullptr);
    EXPECT_TRUE(plain.ok);
    // QDate runs from 1000 to 2999 over the 2000 rows, so the tenth largest is 2999 - 9 = 2990.
    EXPECT_EQ(plain.threshold, 2990);
    EXPECT_FALSE(TopKOrderThresholdRedacted(c, nullptr, "ClaimId", true, 10, nullptr).ok);
    EXPECT_FALSE(TopKOrderCutoffRedacted(c, nullptr, "ClaimId", true, 10, nullptr).ok);
    // QDate alone was answered above, so this decline is due to the query reading ClaimId.
    EXPECT_FALSE(TopKOrderThresholdRedacted(c, priv->get(), "QDate", true, 10, nullptr).ok);
    if (dataKey) {
      EXPECT_FALSE(TopKOrderThresholdRedacted(c, nullptr, "Owner", true, 10, nullptr).ok);
    }
  }
}

// Windows and blocks whose zones cannot beat a full keeper are never read,
// and the threshold is the exact one's.
TEST(TopKThreshold, CutoffSkipsWhatCannotImprove) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  constexpr int kRows = 6000;
  // QDate rises with the row number, so windows and blocks cover separate value ranges and their
  // zones can rule them out in either direction.
  auto held = coltest::Columnar(dir.path(), fs, kRows,
                                [](int i) { return "[ Owner = \"alice\"; QDate = " + std::to_string(i) + " ]"; });
  ASSERT_NE(held, nullptr);
  Collection& c = *held;
  for (bool desc : {true, false}) {
    ScanStats st;
    const TopKBound exact = TopKOrderThreshold(c, nullptr, "QDate", desc, 10, nullptr);
    const TopKBound cut = TopKOrderCutoff(c, nullptr, "QDate", desc, 10, &st);
    ASSERT_TRUE(exact.ok);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(exact.seen, kRows);
    // The values are 0 to 5999: the tenth largest is 5990, the tenth smallest 9.
    EXPECT_EQ(exact.threshold, desc ? kRows - 10 : 9);
    EXPECT_EQ(cut.threshold, exact.threshold);
    // seen counts the values offered, so it passes k because more rows than the ten kept ones are
    // read, and stays under half the table because the rest is skipped.
    EXPECT_GT(cut.seen, 10);
    EXPECT_LT(cut.seen, kRows / 2);
    EXPECT_GT(st.SegmentsOrderSkipped, 0);
  }
}

}  // namespace
}  // namespace rovel::collections
