// The least base schema: its derivation from samples, the committed file and
// its change history, and what a load refuses.
#include "rovel/collections/tuning/base_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/atomic_file.h"

#include "base/fs.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// Each schema field is reduced to its name, kind, width and signedness, so whole layouts can be
// compared with one EXPECT_EQ. The defaulted operator== is what makes vectors of it comparable;
// whatever else an adField holds is not checked through this type.
struct fieldText {
  std::string name;
  std::uint8_t kind;
  int width;
  bool isUnsigned;
  bool operator==(const fieldText&) const = default;
};

// Keeps the schema's own field order, so an expected list pins the layout order as well as the
// fields. Ids are resolved through the given table, which must be the one that interned them.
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
  // The records own the bytes that the views in samples point into, so this vector must stay alive
  // and unchanged until the last use of samples, which is the refit below.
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
  // Secret is an integer in all four records and would pass any presence share, so this predicate
  // alone keeps it out of the expected fields.
  o.excluded = [&](std::uint32_t id) { return id == secret; };
  // At 0.6 a kind needs three of the four samples, as two give only 0.5. Mixed is a string in
  // three (0.75) and Load a real in three, so both get a field despite one stray integer each.
  // Rare and Tie reach 0.25 at best. The largest Cpus value, 200, fits one byte only because the
  // field is unsigned.
  auto s = buildAdSchemaReport(samples, o);
  ASSERT_NE(s, nullptr);
  // Laid out by kind, width and id.
  EXPECT_EQ(Fields(t, *s), (std::vector<fieldText>{{"Cpus", kFieldInt, 1, true},
                                                   {"Big", kFieldInt, 6, true},
                                                   {"Load", kFieldReal, 8, false},
                                                   {"Mixed", kFieldString, 0, false}}));
  // Owner: two literals of four is not most. Hot: the int and real fields in order.
  EXPECT_EQ(chooseHotFields(*s, 8), (std::vector<int>{0, 1, 2}));
  // The cap cuts from the end of the schema order: with room for one field, index 0 (Cpus) stays.
  EXPECT_EQ(chooseHotFields(*s, 1), (std::vector<int>{0}));
  // At the 0.999 quantile every value counts: Big keeps 6 bytes, Cpus 1.
  auto [re, hot] = refitHotIntWidths(*s, {0, 1}, samples, 0.999);
  EXPECT_EQ(Fields(t, *re), Fields(t, *s));
  // The indexes refer to the returned schema, not the one passed in. They match here because no
  // width changed and so no field moved.
  EXPECT_EQ(hot, (std::vector<int>{0, 1}));
  // The result is dereferenced without a check, relying on the promise that a derived schema is
  // never null, even for no samples.
  EXPECT_EQ(buildAdSchemaReport({}, o)->fields.size(), 0u);
}

// Uses the default presence of 0.9 on 100 samples, so the bound can be hit exactly: 90 of 100
// earns a field and 89 does not.
TEST(BaseSchema, PresenceTiesAndRequiredAttributes) {
  // 100 samples: A an int in 90, B in 89, C a bool in 50 and a string in
  // 50 (a tie: bool wins), D negated literals, E a list everywhere.
  std::vector<std::string> recs;
  for (int i = 0; i < 100; i++) {
    attrs a;
    if (i < 90) a.emplace_back(1, NInt(i));
    if (i < 89) a.emplace_back(2, NInt(i));
    // Odd records hold the bool and even ones the string, 50 each. Neither comes near the presence
    // share, so attribute 3 gets its field only by being required.
    a.emplace_back(3, i % 2 ? NBool(true) : NStr("s"));
    // A negated literal: unary minus over an integer node.
    a.emplace_back(4, std::string(1, static_cast<char>(wire::TagUnOp)) + std::string(1, static_cast<char>(wire::kUnaryMinusID)) + NInt(5));
    a.emplace_back(5, NList({NInt(1)}));
    recs.push_back(Rec(a));
  }
  std::vector<std::string_view> samples(recs.begin(), recs.end());
  baseSchemaOptions o;
  // The three required ids take three different paths: 3 has literal kinds but too few of each, 5
  // holds nothing but lists, and 9 occurs in no record.
  o.required = {3, 5, 9};
  auto [s, skips] = deriveBaseSchema(samples, o);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
  for (const adField& f : s->fields) got.emplace_back(f.id, f.kind);
  // The bool precedes the integers although its id is higher than 1, so kind orders the fields
  // before id does. Attribute 4 counts as an integer in spite of the minus sign around its
  // literal.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{3, kFieldBool}, {1, kFieldInt}, {4, kFieldInt}}));
  EXPECT_EQ(skips, (std::vector<requireSkip>{{5, std::string(kSkipExprValued)}, {9, std::string(kSkipAbsent)}}));
  auto [none, absent] = deriveBaseSchema({}, o);
  EXPECT_EQ(none->fields.size(), 0u);
  EXPECT_EQ(none->fixedLen + none->escBytes + none->boolBytes, 0u);
  // With nothing sampled, all three required attributes are reported, including 3, which got a
  // field above.
  EXPECT_EQ(absent.size(), 3u);
}

// Gives each test its own directory on the real file system. Commits and loads share one intern
// table, so the ids of a loaded schema can be compared directly with those that were committed.
class BaseSchemaFile : public ::testing::Test {
 protected:
  testing::TempDir dir;
  base::Fs& fs = base::PosixFs();
  wire::InternTable t;
  // Replaces the file's whole content. The stream is a temporary, so it is flushed and closed at
  // the end of the statement, before a following load opens the file.
  void Write(const std::string& text) { std::ofstream(dir / "baseschema.json") << text; }
};

TEST_F(BaseSchemaFile, CommitLoadAndHistory) {
  const std::uint32_t a = t.Intern("A"), b = t.Intern("B"), c = t.Intern("C");
  const adSchema one = layoutSchema({F(a, kFieldInt, 2), F(b, kFieldString)});
  const adSchema two = layoutSchema({F(a, kFieldInt, 4), F(c, kFieldReal, 8)});
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, nullptr, {}, one, {0}, "first enable", 100));
  // Hot indexes belong to their own schema: old index 0 is A, new index 1 is C. A stays a field
  // but leaves the hot list, which is why it shows up below as a hot drop and a width change, but
  // not as removed.
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, &one, {0}, two, {1}, "schema build", 200));
  // No reason: the schema is written, no change entry.
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, &two, {1}, two, {1}, "", 300));
  auto p = readBaseSchemaFile(fs, dir.path());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->changes.size(), 2u);
  // Without an old schema only the time, reason and field count are filled.
  EXPECT_EQ(p->changes[0], (BaseSchemaChange{100, "first enable", 2, {}, {}, {}, {}, {}}));
  // After the time, reason and field count, the lists are in the order added, removed, changed,
  // hot added, hot dropped.
  EXPECT_EQ(p->changes[1],
            (BaseSchemaChange{200, "schema build", 2, {"C"}, {"B"}, {"A: int/2 -> int/4"}, {"C"}, {"A"}}));
  auto got = loadCommittedBaseSchema(fs, dir.path(), t);
  ASSERT_TRUE(got);
  EXPECT_TRUE(sameFields(*got->first, two));
  EXPECT_EQ(got->second, (std::vector<int>{1}));
  // Committing an unchanged schema still adds an entry when a reason is given. The 2 earlier
  // entries plus 70 make 72, so the 8 oldest fall off and the last one kept carries time 69.
  for (int i = 0; i < 70; i++) ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, &two, {1}, two, {1}, "again", i));
  p = readBaseSchemaFile(fs, dir.path());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->changes.size(), kBaseSchemaChangesKept);
  EXPECT_EQ(p->changes.back().Unix, 69);
}

TEST_F(BaseSchemaFile, LoadRefusesWhatItCannotTrust) {
  // The expected hot indexes are compared only when the load succeeds, so refused cases leave them
  // empty.
  struct tc {
    const char* name;
    std::string text;
    bool ok;
    std::vector<int> hot;
  };
  // A valid field list shared by several cases, so that what surrounds it is the cause of a
  // refusal.
  const std::string f =
      R"([{"name":"A","kind":"int","width":4,"unsigned":false},{"name":"S","kind":"string","width":0}])";
  // In the good case "s" names a string field and "Zz" no field, so both are skipped, while "a"
  // and "A" name the same field and count once, leaving index 0. Names match without regard to
  // case, which also makes "A" and "a" a duplicate in the case called twice. An unusable hot name
  // is thus dropped quietly, but a hot entry that is no string refuses the whole file.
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
  // A missing file gives nullopt like a refused one, so a caller cannot tell the two apart by the
  // result.
  std::filesystem::remove(dir / "baseschema.json");
  EXPECT_FALSE(loadCommittedBaseSchema(fs, dir.path(), t));
}

// Pins the exact bytes of the file. A zero width, a false unsigned flag, an empty hot list and an
// empty history are left out, so a reader has to take an absent key as that default. Fields are
// written in layout order, with Flag before A although A was interned first.
TEST_F(BaseSchemaFile, CommittedTextOmitsEmptyParts) {
  const std::uint32_t a = t.Intern("A"), b = t.Intern("Flag"), s = t.Intern("S");
  const adSchema one = layoutSchema({F(a, kFieldInt, 2, true), F(b, kFieldBool), F(s, kFieldString)});
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, nullptr, {}, one, {}, "", 1));
  auto text = base::ReadSmallFile(fs, dir / "baseschema.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"version":1,"fields":[{"name":"Flag","kind":"bool"},{"name":"A","kind":"int","width":2,)"
            R"("unsigned":true},{"name":"S","kind":"string"}]})");
  // A changed unsigned flag alone shows equal forms.
  const adSchema two = layoutSchema({F(a, kFieldInt, 2, false), F(b, kFieldBool), F(s, kFieldString)});
  // The flag takes part in the comparison but not in the kind/width text, so the entry still
  // records that A changed.
  EXPECT_EQ(diffBaseSchemas(t, &one, {}, two, {}).Changed, (std::vector<std::string>{"A: int/2 -> int/2"}));
}

TEST_F(BaseSchemaFile, AFieldWithoutANameLeavesTheOldFile) {
  const std::uint32_t a = t.Intern("A");
  const adSchema one = layoutSchema({F(a, kFieldInt, 2)});
  ASSERT_TRUE(commitBaseSchema(fs, dir.path(), t, nullptr, {}, one, {0}, "first enable", 1));
  auto before = base::ReadSmallFile(fs, dir / "baseschema.json");
  ASSERT_TRUE(before);
  // Id 4000 was never interned here, so the table has no name to write for it. The other field is
  // valid, which shows that one nameless field refuses the whole schema.
  const adSchema bad = layoutSchema({F(a, kFieldInt, 2), F(4000, kFieldInt, 4)});
  EXPECT_FALSE(commitBaseSchema(fs, dir.path(), t, &one, {0}, bad, {0, 1}, "schema rebuild", 2));
  // The comparison is byte for byte, so the refused commit added no history entry either.
  EXPECT_EQ(*base::ReadSmallFile(fs, dir / "baseschema.json"), *before);
  auto got = loadCommittedBaseSchema(fs, dir.path(), t);
  ASSERT_TRUE(got);
  EXPECT_TRUE(sameSchemaLayout(*got->first, one));
}

TEST(BaseSchemaCanon, KeysAndTheBoundedRegistry) {
  const adSchema s = layoutStoredSchema({F(7, kFieldBool), F(100, kFieldInt, 2, true)});
  // Each field contributes its id, kind and width, with a trailing u when unsigned. Ids are in
  // base 36: 100 is 2 * 36 + 28, written 2s.
  EXPECT_EQ(schemaCanonKey(s), "7:1:0;2s:2:2u;");
  EXPECT_NE(schemaCanonKey(layoutStoredSchema({F(7, kFieldBool), F(100, kFieldInt, 2, false)})), schemaCanonKey(s));
  canonSchemaSet set;
  auto a = std::make_shared<const adSchema>(s), b = std::make_shared<const adSchema>(s);
  // The first schema of a layout is registered and handed back itself; later equal ones are
  // exchanged for it.
  EXPECT_EQ(set.canon(a), a);
  EXPECT_EQ(set.canon(b), a);  // built apart, one object
  auto empty = std::make_shared<const adSchema>(layoutSchema({}));
  EXPECT_EQ(set.canon(empty), empty);
  set.adopt(empty);
  // Only the layout of a and b is counted: the schema without fields is returned as given and not
  // registered, by canon or by adopt.
  EXPECT_EQ(set.size(), 1u);
  // Distinct ids give 63 distinct layouts, which with the one already held fill the registry to
  // 64.
  for (std::uint32_t i = 0; i < 63; i++)
    set.adopt(std::make_shared<const adSchema>(layoutSchema({F(1000 + i, kFieldReal, 8)})));
  EXPECT_EQ(set.size(), 64u);
  // The 65th layout empties the registry first.
  set.adopt(std::make_shared<const adSchema>(layoutSchema({F(5000, kFieldReal, 8)})));
  EXPECT_EQ(set.size(), 1u);
  // Emptying the registry dropped a, so b, which was exchanged for a earlier, now becomes the
  // registered object. Pointer equality therefore holds only between schemas canonicalised since
  // the last emptying.
  EXPECT_EQ(set.canon(b), b);
}

// Samples: attribute ids with the value nodes of each record.
std::vector<std::string> Samples(int n, const std::function<attrs(int)>& make) {
  // Returns owning strings; callers build string_views over the result and must keep it alive as
  // long as those views.
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(Rec(make(i)));
  return out;
}

TEST(BaseSchemaReview, FitCounts) {
  // Attribute 1 in every sample, escaping (a string) in a tenth; 2 in half.
  auto recs = Samples(100, [](int i) {
    attrs a{{1, i % 10 == 0 ? NStr("x") : NInt(i)}};
    if (i % 2 == 0) a.emplace_back(2, NReal(0.5));
    return a;
  });
  const std::vector<std::string_view> samples(recs.begin(), recs.end());
  const adSchema s = layoutSchema({F(1, kFieldInt, 1, true), F(2, kFieldReal, 8)});
  const schemaFitCounts f = measureSchemaFit(s, samples);
  EXPECT_EQ(f.n, 100);
  EXPECT_EQ(f.present, (std::vector<std::int64_t>{100, 50}));
  EXPECT_EQ(f.inSlot, (std::vector<std::int64_t>{90, 50}));
  // Both rates divide by all samples, not by those holding the attribute: (100 - 90) / 100 here. A
  // missing attribute is no escape, so attribute 2 has an in-slot rate of 0.5 while its present
  // and in-slot counts are equal.
  EXPECT_DOUBLE_EQ(f.escapeRate(0), 0.1);
  EXPECT_DOUBLE_EQ(f.inSlotRate(1), 0.5);
}

TEST(BaseSchemaReview, ReasonsAndAcceptance) {
  wire::InternTable t;
  const std::uint32_t cpus = t.Intern("Cpus"), mem = t.Intern("Memory"), gpus = t.Intern("Gpus"),
                      disk = t.Intern("Disk"), old = t.Intern("Old");
  struct tc {
    const char* name;
    adSchema installed, derived;
    std::set<std::uint32_t> required;
    // The number of stale columnar segments. It affects acceptance only; the reasons are expected
    // to be the same with or without them.
    std::int64_t stale;
    std::vector<std::string> reasons;
    bool accepted;
  };
  // Cpus in every sample, values up to 300 in a twentieth (a wider slot
  // takes them: the escape rate falls by 0.05); Gpus in 92%; Disk in all;
  // Memory in all, a string in a fifth; Old in 10%.
  auto recs = Samples(100, [&](int i) {
    // The value 300 falls on 5 of the 100 records and does not fit the one unsigned byte of the
    // base layout. Memory is a string in 20 and an integer in 80, which gives the 80.0% and 20.0%
    // in the escape message when its slot is a string and the derived one an integer.
    attrs a{{cpus, NInt(i % 20 == 0 ? 300 : i)}, {disk, NInt(5)}, {mem, i % 5 == 0 ? NStr("m") : NInt(i)}};
    if (i < 92) a.emplace_back(gpus, NInt(1));
    if (i < 10) a.emplace_back(old, NBool(true));
    return a;
  });
  const std::vector<std::string_view> samples(recs.begin(), recs.end());
  const adSchema base = layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldInt, 4)});
  // Cases mostly differ from a neighbour in one input: the same Disk gain is tried with 0 and 3
  // stale segments, and the same loss of Old with and without it being required. In the last case
  // Gpus is required but the derived schema has no field for it either, so no reason arises.
  const std::vector<tc> cases = {
      {"92% and a small width gain give no reason", base,
       layoutSchema({F(cpus, kFieldInt, 2, true), F(mem, kFieldInt, 4), F(gpus, kFieldInt, 1, true)}), {}, 0, {},
       false},
      {"a field in every sample", base, layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldInt, 4), F(disk, kFieldInt, 1, true)}),
       {}, 0, {"Disk present in 100.0% of sampled ads"}, true},
      {"a better schema waits for stale segments", base,
       layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldInt, 4), F(disk, kFieldInt, 1, true)}), {}, 3,
       {"Disk present in 100.0% of sampled ads"}, false},
      {"a required attribute is forced past stale segments", base,
       layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldInt, 4), F(gpus, kFieldInt, 1, true)}), {gpus}, 3,
       {"required attribute Gpus is not a field"}, true},
      {"a field that escapes less re-derived", layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldString)}),
       base, {}, 0, {"Memory escapes its slot in 80.0% of sampled ads (20.0% re-derived)"}, true},
      {"a field dropped for its slot rate", layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldInt, 4), F(old, kFieldBool)}),
       base, {}, 0, {"Old in its slot in only 10.0% of sampled ads"}, true},
      {"a required field is not dropped for its rate",
       layoutSchema({F(cpus, kFieldInt, 1, true), F(mem, kFieldInt, 4), F(old, kFieldBool)}), base, {old}, 0, {},
       false},
      {"the same layout is never installed", base, base, {gpus}, 0, {}, false},
  };
  for (const tc& c : cases) {
    // Reasons are checked apart from acceptance because a review can have a valid reason and still
    // be turned down, as with stale segments.
    const schemaReview r = reviewSchemas(t, c.installed, c.derived, c.required, samples);
    EXPECT_EQ(r.reasons, c.reasons) << c.name;
    EXPECT_EQ(acceptReview(r, c.installed, c.derived, c.stale), c.accepted) << c.name;
  }
}

TEST(BaseSchemaReview, RequiredAbsentKeepsItsField) {
  auto installed = layoutSchema({F(1, kFieldInt, 2), F(2, kFieldInt, 4), F(3, kFieldReal, 8)});
  auto derived = std::make_shared<const adSchema>(layoutSchema({F(1, kFieldInt, 2), F(3, kFieldReal, 8)}));
  // 2 is absent from the sample, 9 was never a field.
  const std::vector<requireSkip> reports = {{2, std::string(kSkipAbsent)}, {9, std::string(kSkipAbsent)}};
  // The derived hot index 1 is attribute 3. Putting attribute 2 back between the others moves it
  // to index 2, so hot fields have to be followed by id. Attribute 9 has no installed field to
  // keep and adds nothing.
  auto [kept, hot] = keepRequiredAbsent(installed, derived, {1}, reports);
  EXPECT_TRUE(sameSchemaLayout(*kept, installed));
  EXPECT_EQ(hot, (std::vector<int>{2}));  // the real field, at its new place
  // Only the absent reason keeps a field. An attribute that was sampled but had no literal kind
  // loses its slot, and the derived schema comes back as the same object with its hot list
  // untouched.
  auto [same, sameHot] = keepRequiredAbsent(installed, derived, {1}, {{2, std::string(kSkipExprValued)}});
  EXPECT_EQ(same, derived);
  EXPECT_EQ(sameHot, (std::vector<int>{1}));
}

TEST(BaseSchemaReview, Due) {
  const std::vector<std::string> req = {"a"};
  struct tc {
    schemaReviewMark mark;
    std::int64_t now;
    std::vector<std::string> require;
    bool due;
  };
  // The first case is due after only 100 seconds, so a mark of 0 is treated as no review at all
  // rather than as a time. A changed required set does not wait for the hour: one second is
  // enough. The interval is inclusive, due at exactly 3600 seconds and not at 3599.
  const std::vector<tc> cases = {
      {{0, {}}, 100, {}, true},                 // never reviewed
      {{1000, req}, 1001, {"a", "b"}, true},    // the required set changed
      {{1000, req}, 1000 + 3599, req, false},   // within the hour
      {{1000, req}, 1000 + 3600, req, true},    // an hour on
  };
  for (const tc& c : cases) EXPECT_EQ(schemaReviewDue(c.mark, c.now, c.require), c.due);
}

}  // namespace
}  // namespace rovel::collections
