/*
 * Feeds the version-1 reader bodies it must accept and bodies it must refuse. An accepted body is
 * checked twice, by its parsed content and by writing it back with v1Text to the same bytes; a
 * refused one by its exact message. The last test repeats both outcomes on records nested 100000
 * deep.
 */
#include <gtest/gtest.h>

#include "rovel/db/snapshot.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/test_deep.h"

namespace rovel::db {
namespace {

// The value of the only or named attribute as a string literal's text.
std::string stringOf(const ast::RovelPtr& r, std::string_view name) {
  for (const auto& a : r->Attributes) {
    if (a->Name == name && a->Value && a->Value->kind() == ast::NodeKind::StringLiteral) {
      return static_cast<const ast::StringLiteral*>(a->Value.get())->Value;
    }
  }
  // A missing name and a value that is not a string literal both give this text, so the caller's
  // comparison fails instead of crashing.
  return "<none>";
}

TEST(SnapshotV1, ReadsBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string attr;
    std::string want;
    std::size_t attrs;
  };
  const std::string pua = "\xee\x80\x80";  // U+E000
  // Bodies with neither a raw newline nor a final backslash in a string are tried whole first; the
  // others go line by line. In the last case U+E000 is taken by the text, so U+E001 stands in for
  // the newline.
  std::vector<Case> cases = {
      {"plain lines", "a = 1\nb = \"x\"", "b", "x", 2},
      {"raw newline", "s = \"a\nb\"", "s", "a\nb", 1},
      {"final backslash at the end", "a = 1\ns = \"x\\\"", "s", "x\\", 2},
      {"final backslash then a line", "s = \"x\\\"\nt = 2", "s", "x\\", 2},
      {"escaped quotes", "s = \"say \\\"hi\\\" now\"", "s", "say \"hi\" now", 1},
      {"placeholder in the text", "s = \"" + pua + "a\nb\"", "s", pua + "a\nb", 1},
  };
  for (const Case& c : cases) {
    auto r = parseSnapshotV1Ad(c.body);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ((*r)->Attributes.size(), c.attrs) << c.name;
    EXPECT_EQ(stringOf(*r, c.attr), c.want) << c.name;
    EXPECT_EQ(v1Text(*r), c.body) << c.name;
  }
}

TEST(SnapshotV1, RefusesAmbiguousBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The open literal stops before any line is parsed, the double attribute at the per-line count,
  // the other two in the final verification.
  std::vector<Case> cases = {
      {"open literal", "s = \"a\nb",
       "a string literal is not closed by the end of the ad, so its lines cannot be told apart"},
      {"quote in a name", "'it''s' = 1",
       "attribute name \"'it''s'\" cannot have been written by version 1; the text is ambiguous"},
      {"order", "b = 1\na = 2", "it does not read back as the text version 1 wrote; the text is ambiguous"},
      {"two attributes on a line", "s = \"a\nb\"; t = 1\nu = 2",
       "a line read as 2 attributes, not one: \"s = \\\"a\\nb\\\"; t = 1\""},
  };
  for (const Case& c : cases) {
    auto r = parseSnapshotV1Ad(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Bodies nested far deeper than the store keeps: restored and checked without
// recursion (the store refuses them afterwards by their depth).
TEST(SnapshotV1, DeepBodies) {
  auto canonical = [](const std::string& value) {
    auto r = parser::ParseOldRovel("s = " + value);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? v1Text(*r) : std::string();
  };
  // Only the writer's own spelling is accepted, so the body comes from v1Text before the newline
  // goes into the literal.
  std::string body = canonical(deep::Records(100000, "\"ab\""));
  body.replace(body.find("ab"), 2, "a\nb");
  auto r = parseSnapshotV1Ad(body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(v1Text(*r), body);

  auto bad = parseSnapshotV1Ad(canonical(deep::Records(100000, "['q\"x' = 1]")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "attribute \"s\" refers to the name \"q\\\"x\", which version 1 cannot have written; the text is "
            "ambiguous");
}

}  // namespace
}  // namespace rovel::db
