// The least base schema: its derivation from samples, the committed file and
// its change history, and what a load refuses.
#include "rovel/collections/tuning/base_schema.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using namespace coltest;

struct fieldText {
  std::string name;
  std::uint8_t kind;
  int width;
  bool isUnsigned;
  bool operator==(const fieldText&) const = default;
};

std::vector<fieldText> Fields(const wire::InternTable& t, const adSchema& s) {
  std::vector<fieldText> out;
  for (const adField& f : s.fields) out.push_back({std::string(t.Name(f.id).first), f.kind, f.width, f.isUnsigned});
  return out;
}

TEST(BaseSchema, DerivationTakesWhatMostSamplesHoldAsLiterals) {
  wire::InternTable t;
  const std::uint32_t cpus = t.Intern("Cpus"), owner = t.Intern("Owner"), rare = t.Intern("Rare"),
                      mixed = t.Intern("Mixed"), expr = t.Intern("Expr"), big = t.Intern("Big"),
                      secret = t.Intern("Secret"), tie = t.Intern("Tie"), r = t.Intern("Load");
  // Expr holds a list: never a literal. Mixed: 2 strings, 1
  // int. Tie: one bool and one real in the two samples that hold a literal
  // there (and an undefined), so no majority: no field. Big: one value
  // of 2^40 among four, so 95% asks for 6 bytes.
  const std::string ref = NList({NInt(1)});
  std::vector<std::string> recs = {
      Rec({{cpus, NInt(1)},
           {owner, NStr("a")},
           {rare, NInt(1)},
           {mixed, NStr("x")},
           {expr, ref},
           {big, NInt(1)},
           {secret, NInt(1)},
           {tie, NBool(true)},
           {r, NReal(1.5)}}),
      Rec({{cpus, NInt(200)},
           {owner, NStr("b")},
           {mixed, NStr("y")},
           {expr, ref},
           {big, NInt(2)},
           {secret, NInt(1)},
           {tie, NReal(2)},
           {r, NReal(0.5)}}),
      Rec({{cpus, NInt(3)},
           {owner, NUndef()},
           {mixed, NInt(4)},
           {expr, ref},
           {big, NInt(1)},
           {secret, NInt(1)},
           {tie, NUndef()},
           {r, NReal(2.5)}}),
      Rec({{cpus, NInt(4)}, {mixed, NStr("z")}, {big, NInt(std::int64_t{1} << 40)}, {secret, NInt(1)}, {r, NInt(3)}}),
  };
  std::vector<std::string_view> samples(recs.begin(), recs.end());
  baseSchemaOptions o;
  // A share above a half and below three quarters: the commonest kind of
  // most samples, in four.
  o.presence = 0.6;
  o.excluded = [&](std::uint32_t id) { return id == secret; };
  auto s = buildAdSchemaReport(samples, o);
  ASSERT_NE(s, nullptr);
  // Laid out by kind, width and id.
  EXPECT_EQ(Fields(t, *s), (std::vector<fieldText>{{"Cpus", kFieldInt, 1, true},
                                                   {"Big", kFieldInt, 6, true},
                                                   {"Load", kFieldReal, 8, false},
                                                   {"Mixed", kFieldString, 0, false}}));
  // Owner: two literals of four is not most. Hot: the int and real fields in order.
  EXPECT_EQ(chooseHotFields(*s, 8), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(chooseHotFields(*s, 1), (std::vector<int>{0}));
  // At the 0.999 quantile every value counts: Big keeps 6 bytes, Cpus 1.
  auto [re, hot] = refitHotIntWidths(*s, {0, 1}, samples, 0.999);
  EXPECT_EQ(Fields(t, *re), Fields(t, *s));
  EXPECT_EQ(hot, (std::vector<int>{0, 1}));
  EXPECT_EQ(buildAdSchemaReport({}, o)->fields.size(), 0u);
}

TEST(BaseSchema, PresenceTiesAndRequiredAttributes) {
  // 100 samples: A an int in 90, B in 89, C a bool in 50 and a string in
  // 50 (a tie: bool wins), D negated literals, E a list everywhere.
  std::vector<std::string> recs;
  for (int i = 0; i < 100; i++) {
    attrs a;
    if (i < 90) a.emplace_back(1, NInt(i));
    if (i < 89) a.emplace_back(2, NInt(i));
    a.emplace_back(3, i % 2 ? NBool(true) : NStr("s"));
    // A negated literal: unary minus over an integer node.
    a.emplace_back(4, std::string(1, static_cast<char>(wire::TagUnOp)) + std::string(1, static_cast<char>(wire::kUnaryMinusID)) + NInt(5));
    a.emplace_back(5, NList({NInt(1)}));
    recs.push_back(Rec(a));
  }
  std::vector<std::string_view> samples(recs.begin(), recs.end());
  baseSchemaOptions o;
  o.required = {3, 5, 9};
  auto [s, skips] = deriveBaseSchema(samples, o);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
  for (const adField& f : s->fields) got.emplace_back(f.id, f.kind);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{3, kFieldBool}, {1, kFieldInt}, {4, kFieldInt}}));
  EXPECT_EQ(skips, (std::vector<requireSkip>{{5, std::string(kSkipExprValued)}, {9, std::string(kSkipAbsent)}}));
  auto [none, absent] = deriveBaseSchema({}, o);
  EXPECT_EQ(none->fields.size(), 0u);
  EXPECT_EQ(none->fixedLen + none->escBytes + none->boolBytes, 0u);
  EXPECT_EQ(absent.size(), 3u);
}

class BaseSchemaFile : public ::testing::Test {
 protected:
  testing::TempDir dir;
  base::Fs& fs = base::PosixFs();
  wire::InternTable t;
  void Write(const std::string& text) { std::ofstream(dir / "baseschema.json") << text; }
};

TEST_F(BaseSchemaFile, CommitLoadAndHistory) {
  const std::uint32_t a = t.Intern("A"), b = t.Intern("B"), c = t.Intern("C");
  const adSchema one = layoutSchema({F(a, kFieldInt, 2), F(b, kFieldString)});
  const adSchema two = layoutSchema({F(a, kFieldInt, 4), F(c, kFieldReal, 8)});
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, nullptr, {}, one, {0}, "first enable", 100));
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, &one, {0}, two, {1}, "schema build", 200));
  // No reason: the schema is written, no change entry.
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, &two, {1}, two, {1}, "", 300));
  auto p = readBaseSchemaFile(fs, dir.path());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->changes.size(), 2u);
  EXPECT_EQ(p->changes[0], (BaseSchemaChange{100, "first enable", 2, {"A", "B"}, {}, {}, {"A"}, {}}));
  EXPECT_EQ(p->changes[1], (BaseSchemaChange{200, "schema build", 2, {"C"}, {"B"}, {"A"}, {"C"}, {"A"}}));
  auto got = loadCommittedBaseSchema(fs, dir.path(), t);
  ASSERT_TRUE(got);
  EXPECT_TRUE(sameFields(*got->first, two));
  EXPECT_EQ(got->second, (std::vector<int>{1}));
  for (int i = 0; i < 70; i++) ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, &two, {1}, two, {1}, "again", i));
  p = readBaseSchemaFile(fs, dir.path());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->changes.size(), kBaseSchemaChangesKept);
  EXPECT_EQ(p->changes.back().Unix, 69);
}

TEST_F(BaseSchemaFile, LoadRefusesWhatItCannotTrust) {
  struct tc {
    const char* name;
    std::string text;
    bool ok;
    std::vector<int> hot;
  };
  const std::string f =
      R"([{"name":"A","kind":"int","width":4,"unsigned":false},{"name":"S","kind":"string","width":0}])";
  const std::vector<tc> cases = {
      {"good", R"({"version":1,"fields":)" + f + R"(,"hot":["s","a","A","Zz"]})", true, {0}},
      {"version 2", R"({"version":2,"fields":)" + f + "}", false, {}},
      {"no fields", R"({"version":1,"fields":[]})", false, {}},
      {"not json", "{\"version\":1,", false, {}},
      {"bad width", R"({"version":1,"fields":[{"name":"A","kind":"int","width":3}]})", false, {}},
      {"real of 4", R"({"version":1,"fields":[{"name":"A","kind":"real","width":4}]})", false, {}},
      {"unknown kind", R"({"version":1,"fields":[{"name":"A","kind":"list","width":0}]})", false, {}},
      {"twice", R"({"version":1,"fields":[{"name":"A","kind":"bool"},{"name":"a","kind":"bool"}]})", false, {}},
      {"hot not strings", R"({"version":1,"fields":)" + f + R"(,"hot":[1]})", false, {}},
  };
  for (const tc& c : cases) {
    Write(c.text);
    auto got = loadCommittedBaseSchema(fs, dir.path(), t);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->second, c.hot) << c.name;
    }
  }
  std::filesystem::remove(dir / "baseschema.json");
  EXPECT_FALSE(loadCommittedBaseSchema(fs, dir.path(), t));
}

}  // namespace
}  // namespace rovel::collections
