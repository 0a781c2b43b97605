/*
 * Checks the reference collectors on nodes cut out of encoded records and on hand-written bytes.
 * Each expression in the table is encoded twice, with inline names and with interned ids, and
 * where the collection is exact both forms must lead to the same names in the same order. The
 * second test uses bytes for a sealed value, nesting past the limit and an id too large.
 */
#include "rovel/collections/wire/refs.h"

#include <gtest/gtest.h>

#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::MustRecord;

std::string InlineNode(std::string_view expr) {
  std::string ad;
  EXPECT_TRUE(EncodeInline(ad, testing::One("v", testing::MustExpr(expr)).get()).has_value());
  // Returns a copy of the node, so the result does not depend on ad, which ends with this
  // function.
  return std::string(*Ad(ad).LookupByName("v"));
}

std::string Join(const std::vector<std::string_view>& v) {
  std::string s;
  for (auto n : v) s += std::string(n) + ",";
  return s;
}

TEST(WireRefs, WhatIsCollected) {
  // Where exact is false, names holds what was met before the call that ends the walk: b for the
  // last row, nothing for the EVAL row, whose z comes after.
  const struct {
    const char* expr;
    const char* names;
    bool exact;
  } cases[] = {
      {"MY.a + TARGET.b + c", "a,c,", true},
      {"x.y", "x,y,", true},
      {"{x}[0].y", "x,y,", true},
      {"f(a, 1)", "a,", true},
      {"[ q = r ]", "r,", true},
      {"a + a", "a,a,", true},
      {"PARENT.p + .r", "", true},
      {"EVAL(\"a\") + z", "", false},
      {"b + textMatchAll(q, \"x\")", "b,", false},
  };
  InternTable table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const std::string node = InlineNode(c.expr);
    std::vector<std::string_view> names;
    AppendNodeRefNames(node, names);
    NodeRefs refs;
    EXPECT_EQ(AppendNodeRefsExact(node, true, refs), c.exact);
    EXPECT_EQ(Join(refs.Names), c.names);
    // The plain collector does not stop at eval or textMatchAll, and so gathers more than the row
    // lists.
    if (c.exact) {
      EXPECT_EQ(Join(names), c.names);
    }

    // The same expression with interned names gives the ids of the same names.
    std::string ad;
    ASSERT_TRUE(Encode(ad, testing::One("v", testing::MustExpr(c.expr)).get(), table).has_value());
    const std::string inode(*Ad(ad).Lookup(table.Intern("v")));
    std::vector<uint32_t> ids;
    AppendNodeRefIDs(inode, ids);
    std::string fromIDs;
    for (uint32_t id : ids) fromIDs += std::string(table.Name(id).first) + ",";
    if (c.exact) {
      EXPECT_EQ(fromIDs, c.names);
    }
    NodeRefs irefs;
    auto whole = [&](uint32_t id) {
      auto n = table.Name(id).first;
      return FoldEqualBytes(n, "eval") || FoldEqualBytes(n, "textmatchall");
    };
    EXPECT_EQ(AppendNodeRefsExact(inode, false, irefs, whole), c.exact);
    EXPECT_TRUE(AppendNodeRefsExact(inode, false, irefs, {}));  // no test: calls are trusted
  }
}

TEST(WireRefs, SealedAndTooDeep) {
  // {a, <sealed>} : the sealed value is not opened.
  const std::string sealed = testing::Unhex("0A 02 14 00 01 61 17 01 6B 01 5A");
  NodeRefs refs;
  EXPECT_TRUE(AppendNodeRefsExact(sealed, true, refs));
  EXPECT_TRUE(refs.Sealed);
  EXPECT_EQ(Join(refs.Names), "a,");

  // A reference, then parentheses nested past the limit.
  std::string deep = testing::Unhex("0E 14 00 01 61");
  deep += std::string(1001, static_cast<char>(TagParen));
  deep += testing::Unhex("14 00 01 62");
  std::vector<std::string_view> names;
  AppendNodeRefNames(deep, names);
  // a is read before the parentheses begin and stays collected; b lies beneath them and is never
  // reached.
  EXPECT_EQ(Join(names), "a,");
  NodeRefs deepRefs;
  EXPECT_FALSE(AppendNodeRefsExact(deep, true, deepRefs));
  std::vector<uint32_t> ids;
  AppendNodeRefIDs(testing::Unhex("07 00 80 80 80 80 10"), ids);  // id of 2^32
  // Cut to 32 bits this id would come out as 0, a valid one; the cursor refuses it instead.
  EXPECT_TRUE(ids.empty());
}

}  // namespace
}  // namespace rovel::wire
