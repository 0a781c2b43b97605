/*
 * Checks the shape texts literally, mostly through tables of input and expected output. The cases
 * cover normalisation, the depth and length limits, the UTF-8 cut, and the grouping and aggregate
 * texts. Failures in the first table print the constraint concerned.
 */
#include "rovel/dbrpc/shapes.h"

#include <gtest/gtest.h>

namespace rovel::dbrpc {
namespace {

TEST(QueryShape, Table) {
  struct Case {
    std::string constraint, shape;
  };
  // Sorting is by byte value, where ( and ? come before lower-case letters; hence (b || c) stands
  // before a, and ? before foo.
  const Case cases[] = {
      {"", "*"},
      {"   ", "*"},
      {"TRUE", "*"},
      {"true", "*"},
      {"Owner == 7 && JobStatus == 2", "((jobstatus == ?) && (owner == ?))"},
      {"(2 == JobStatus) && Owner == 9", "((jobstatus == ?) && (owner == ?))"},
      {"5 < Memory", "(memory > ?)"},
      {"5 + Memory", "(? + memory)"},
      {"5 < 6", "?"},
      {"MY.Rank >= TARGET.Rank", "(my.rank >= target.rank)"},
      {"member(Arch, {Foo, 7, foo})", "member(arch,{?,foo})"},
      {"a && b && a", "(a && b)"},
      {"a && (b || c)", "((b || c) && a)"},
      {"[B = 1; a = x]", "[a=x;b=?]"},
      {"x ? 1 : y", "(x??:y)"},
      {"x ?: 1", "(x?:?)"},
      {"a ==", "<unparsed>"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryShape(c.constraint), c.shape) << c.constraint;
}

TEST(QueryShape, DeepAndLong) {
  std::string deep;
  // Thirty nested operators go past the limit of 24.
  for (int i = 0; i < 30; ++i) deep += "-";
  deep += "x";
  EXPECT_NE(queryShape(deep).find("<deep>"), std::string::npos);
  std::string lng;
  for (int i = 0; i < 200; ++i) lng += (i ? " && attr" : "attr") + std::to_string(i) + " == 1";
  const std::string s = queryShape(lng);
  // The text is pure ASCII, so the cut falls at exactly 512 bytes and the three-byte ellipsis
  // makes 515.
  EXPECT_EQ(s.size(), kShapeMaxBytes + 3);
  EXPECT_EQ(s.substr(kShapeMaxBytes), "\xE2\x80\xA6");
}

TEST(QueryShape, CutNeverSplitsACharacter) {
  std::string s(511, 'a');
  s += "\xC3\xA9zz";  // a two-byte character across byte 512
  const std::string c = clampShape(s);
  EXPECT_EQ(c, std::string(511, 'a') + "\xE2\x80\xA6");
  // A text of exactly the limit is not cut and gets no ellipsis.
  EXPECT_EQ(clampShape(std::string(512, 'b')), std::string(512, 'b'));
}

TEST(GroupAndAggShape, Table) {
  EXPECT_EQ(groupShape({}), "");
  EXPECT_EQ(groupShape({{"Owner", 3600, ""}}), "owner/3600");
  EXPECT_EQ(groupShape({{"Owner", 0, ""}, {"", 0, "x + 1"}}), "owner, (x + ?)");
  AggSpec sum{collections::AggSum, "Mem", "x > 1", "", "", 0};
  EXPECT_EQ(aggShape({sum}), "sum(mem) filter (x > ?)");
  AggSpec pct{collections::AggPercentile, "Mem", "", "", "", 0.9};
  EXPECT_EQ(aggShape({pct}), "percentile(mem)");
  AggSpec user{collections::AggUser, "x", "", "MyAgg", "", 0};
  AggSpec count{collections::AggCount, "*", "", "", "", 0};
  EXPECT_EQ(aggShape({user, count}), "myagg(x), count(*)");
  // 6 is the slot of user aggregates, which aggSpecFuncName names from UserFunc; the bare number
  // has no name.
  EXPECT_EQ(aggFuncName(6), "agg6");
  EXPECT_EQ(aggFuncName(99), "agg99");
  EXPECT_EQ(aggFuncName(13), "stddev");
}

}  // namespace
}  // namespace rovel::dbrpc
