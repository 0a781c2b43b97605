// The text join rows written from the sides equal the texts of the composite
// records the server wrote them from before, byte for byte.
#include <gtest/gtest.h>

#include "rovel/db/join/join_test_util.h"
#include "rovel/db/join/join_text.h"
#include "rovel/dbrpc/analytics/join_ops.h"
#include "rovel/record.h"

namespace rovel::dbrpc {
namespace {

struct JoinTextTest : db::JoinCatalog {};

TEST_F(JoinTextTest, RowsWrittenFromTheSidesEqualTheCompositeRecordsTexts) {
  // Values whose text is easy to get wrong: integer and real limits, escapes, nested lists and
  // records, and expressions, some over attributes that a record may lack.
  const std::vector<std::string> vals = {
      "1", "-7", "9223372036854775807", "2.5", "-0.0", "1e300", "real(\"NaN\")", "real(\"-INF\")",
      "\"plain\"", "\"q\\\"uote\"", "\"back\\\\slash\"", "\"line\\nbreak\"", "\"caf\\u00e9\"", "\"\"", "true",
      "false", "undefined", "error", "{ 1, \"a\", { } }", "[ a = 1; b = \"x\" ]", "Cpus + 1", "strcat(\"a\", Owner)",
      "Missing", "MY.Cpus"};
  const std::vector<std::string> names = {"Owner", "Cpus", "ClaimId", "_velmar_priv_Note", "'odd name'", "Tag"};
  uint64_t seed = 42;
  auto next = [&](size_t n) {
    // A fixed seed makes every run build the same records. The multiplication wraps, as unsigned
    // arithmetic does, and the high bits are used because the low bits of such a generator repeat
    // quickly.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  auto record = [&](int key) {
    // Keys repeat every 23 records, so records 0 and 23 both have K = 0 and one left row can meet
    // several right rows. Each other attribute is left out about one time in four.
    std::string r = "[ K = " + std::to_string(key % 23);
    for (const auto& n : names)
      if (next(4) != 0) r += "; " + n + " = " + vals[next(vals.size())];
    return r + " ]";
  };
  std::vector<std::string> left, right;
  for (int i = 0; i < 300; ++i) left.push_back(record(i));
  for (int i = 0; i < 40; ++i) right.push_back(record(i));
  // A string holding a zero byte, which the text writes raw.
  {
    auto t = cat->CreateTable("zero");
    ASSERT_TRUE(t);
    auto rec = Rovel::New();
    rec->InsertAttr("K", int64_t{1});
    // The length is given because a string built from the bare literal would end at the zero byte.
    rec->InsertAttrString("Owner", std::string("a\0b", 3));
    ASSERT_TRUE((*t)->Put("z", rec->tree()));
  }
  table("l", left);
  table("r", right);

  using Names = std::optional<std::vector<std::string>>;
  // No projection, names in another letter case, a name no record has, and quoted and private
  // names.
  const std::vector<Names> projections = {std::nullopt, Names{{"Owner", "cpus"}}, Names{{"ClaimId", "Tag", "Nope"}},
                                          Names{{"'odd name'", "_velmar_priv_Note", "K"}}};
  int compared = 0;
  for (const auto& lp : projections) {
    for (const auto& rp : projections) {
      for (const char* rightTable : {"r", "zero"}) {
        // The second alias is also the name of an attribute within the records.
        for (const char* leftAlias : {"a", "ClaimId"}) {
          for (bool withPrivate : {true, false}) {
            db::JoinSpec s;
            // About a third of the joins are left joins. Against "zero", whose only key is 1, most
            // left rows then have no match.
            s.Kind = next(3) == 0 ? db::JoinLeft : db::JoinInner;
            s.Left = db::side("l", leftAlias);
            s.Left.Project = lp;
            s.Right = db::side(rightTable, "b");
            s.Right.Project = rp;
            s.Equi = {{"K", "K"}};
            std::vector<std::string> want, got;
            // Both calls must agree on privacy: the redacted join pairs with a text join that
            // redacts and leaves private attributes out.
            auto rows = withPrivate ? db::Join(*cat, s, {}, nullptr) : db::JoinRedacted(*cat, s, {}, nullptr);
            ASSERT_TRUE(rows) << rows.error().message();
            const db::JoinEnd we = (*rows)([&](const RovelPtr& row) {
              want.push_back(joinedRowText(row, withPrivate));
              return true;
            });
            auto texts = db::JoinText(*cat, s, {}, !withPrivate, withPrivate, nullptr);
            ASSERT_TRUE(texts) << texts.error().message();
            const db::JoinEnd ge = (*texts)([&](std::string_view t) {
              got.emplace_back(t);
              return true;
            });
            EXPECT_FALSE(we.Err);
            EXPECT_FALSE(ge.Err);
            // The sizes must match before the loop indexes both lists.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
            compared += static_cast<int>(got.size());
          }
        }
      }
    }
  }
  // Guards against passing on empty results. A join of "l" with "r" alone gives 522 rows, and 64
  // of the 128 combinations use "r".
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace rovel::dbrpc
