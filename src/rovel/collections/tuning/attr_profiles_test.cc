/*
 * Writes known records into small stores and checks two things against them: the per-attribute
 * counts Collection reports, and which records its sampler picks. The profile tests over kStores
 * share the four records that fill writes, and look up one attribute's counts with find. The other
 * tests mostly write numbered keys whose N equals the number, so a sample can be checked by size
 * or, through sampledN, by the N values it holds. Expected figures are worked out by hand from the
 * records, so a change to fill must be carried into the tests that read them.
 */
#include "rovel/collections/tuning/attr_profiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/store/txn.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::MemStore;
using Classes = std::map<std::string, std::int64_t>;

// Up to this magnitude a 64-bit real represents each integer exactly. fill stores Big as this
// value, one more, its negative and one less than that, to hit both sides of both bounds.
constexpr std::int64_t k53 = std::int64_t{1} << 53;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A text that does not parse marks the test failed but does not stop it; the caller then gets a
// null expression.
ast::ExprPtr expr(std::string_view text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e) << text;
  return e ? *e : nullptr;
}
// The literal nodes are built directly, without the parser, so i(-4) is one integer literal and
// r(kNaN) needs no source spelling.
ast::ExprPtr i(std::int64_t v) { return std::make_shared<ast::IntegerLiteral>(v); }
ast::ExprPtr r(double v) { return std::make_shared<ast::RealLiteral>(v); }

// A record of the given attributes, in order.
ast::RovelPtr record(std::vector<std::pair<std::string, ast::ExprPtr>> attrs) {
  std::vector<ast::AssignmentPtr> list;
  for (auto& [n, e] : attrs) list.push_back(std::make_shared<ast::AttributeAssignment>(n, e));
  return std::make_shared<ast::Rovel>(std::move(list));
}

// The pointer leads into the given vector, so it is valid only while that vector lives unchanged.
// The name must match exactly, and null means the attribute has no profile.
const AttrTypeProfile* find(const std::vector<AttrTypeProfile>& ps, std::string_view name) {
  for (const auto& p : ps)
    if (p.Name == name) return &p;
  return nullptr;
}

// Three records holding every value class the stored pass tells apart, the
// integer bounds around 2^53, NaN, and expressions: through a private
// attribute, cyclic, and of every evaluated kind.
void fill(Collection& c) {
  // Record a carries each attribute the tests name, so each gets a profile from here on. A failed
  // assertion in this function returns from fill only, and the calling test goes on.
  ASSERT_TRUE(c.Put("a", record({{"N", i(1)},
                                 {"R", r(2.5)},
                                 {"S", expr("\"x\"")},
                                 {"L", expr("{ 1, 2 }")},
                                 {"Rec", expr("[ x = 1 ]")},
                                 {"U", expr("undefined")},
                                 {"Big", i(k53)},
                                 {"Mix", i(1)},
                                 {"AllNaN", r(kNaN)},
                                 {"Zero", r(0.0)},
                                 {"E", expr("N + 1")},
                                 {"Half", expr("N / 2.0")},
                                 {"Words", expr("strcat(S, \"y\")")},
                                 {"ClaimId", expr("\"c-1\"")},
                                 {"Peek", expr("ClaimId")},
                                 {"Cyc", expr("Cyc2")},
                                 {"Cyc2", expr("Cyc")},
                                 {"Owner", expr("\"alice\"")},
                                 {"Who", expr("Owner")}})));
  // R is NaN here, so E, which reads R, evaluates to a real NaN, while in record a it evaluates to
  // an integer. Zero is negative here and positive in a, to show that the two signs are kept
  // apart.
  ASSERT_TRUE(c.Put("b", record({{"N", i(-4)},
                                 {"R", r(kNaN)},
                                 {"Big", i(k53 + 1)},
                                 {"Mix", r(2.0)},
                                 {"AllNaN", r(kNaN)},
                                 {"Zero", r(-0.0)},
                                 {"E", expr("R")},
                                 {"Owner", expr("\"bob\"")}})));
  // Mix now has one integer, one real and one undefined value: a tie between two value classes
  // plus a null.
  ASSERT_TRUE(c.Put("c", record({{"N", i(7)},
                                 {"R", r(-1e300)},
                                 {"Big", i(-k53)},
                                 {"Mix", expr("undefined")},
                                 {"Owner", expr("\"carol\"")}})));
  // Only Big is in this record, which makes it the one attribute present in all four and therefore
  // first in the report.
  ASSERT_TRUE(c.Put("d", record({{"Big", i(-k53 - 1)}})));
}

// The two flags are handed to MemStore; the name labels failures.
struct storeKind {
  const char* name;
  bool inlineNames;
  bool dataKey;
};
constexpr storeKind kStores[] = {
    {"interned", false, false}, {"inline", true, false}, {"inline-sealed", true, true}};

// Reads the counts without evaluation, so expressions stay in the class expr whatever they would
// give.
TEST(AttrTypeProfiles, StoredPassClassesEveryValue) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    auto c = MemStore(kind.inlineNames, kind.dataKey);
    fill(*c);
    auto [ps, sampled] = c->AttrTypeProfiles(0);
    EXPECT_EQ(sampled, 4);

    const auto* n = find(ps, "N");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Present, 3);
    EXPECT_EQ(n->Classes, (Classes{{"int", 3}}));
    EXPECT_EQ(n->Dominant, "int");
    EXPECT_EQ(n->Ints, 3);
    // Record b holds the smallest N, -4, and c the largest, 7, so neither bound comes from the
    // first value met.
    EXPECT_EQ(n->IntMin, -4);
    EXPECT_EQ(n->IntMax, 7);
    EXPECT_TRUE(n->Uniform());
    EXPECT_EQ(n->Evaluated, nullptr);  // not asked for

    // Exactly ±2^53 still round-trips through a real; one beyond does not.
    const auto* big = find(ps, "Big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->Present, 4);
    // The values are 2^53, 2^53 + 1, -2^53 and -2^53 - 1; only the second and the fourth are
    // beyond the bound.
    EXPECT_EQ(big->IntsLossyAsFloat, 2);
    EXPECT_EQ(big->IntMin, -k53 - 1);
    EXPECT_EQ(big->IntMax, k53 + 1);

    const auto* rr = find(ps, "R");
    ASSERT_NE(rr, nullptr);
    // The values are 2.5, NaN and -1e300. NaN counts as a real but must not touch the bounds,
    // which come from the other two.
    EXPECT_EQ(rr->Reals, 3);
    EXPECT_EQ(rr->RealNaNs, 1);
    EXPECT_EQ(rr->RealMin, -1e300);
    EXPECT_EQ(rr->RealMax, 2.5);

    const auto* nan = find(ps, "AllNaN");
    ASSERT_NE(nan, nullptr);
    EXPECT_EQ(nan->Reals, 2);
    EXPECT_EQ(nan->RealNaNs, 2);
    // With no real other than NaN the bounds keep their initial zero, so a reader has to compare
    // Reals with RealNaNs before using them.
    EXPECT_EQ(nan->RealMin, 0);
    EXPECT_EQ(nan->RealMax, 0);

    const auto* zero = find(ps, "Zero");
    ASSERT_NE(zero, nullptr);
    // 0.0 and -0.0 compare equal, so an equality check could not tell them apart. The sign bit
    // shows that the minimum is the negative zero and the maximum the positive one.
    EXPECT_TRUE(std::signbit(zero->RealMin));
    EXPECT_FALSE(std::signbit(zero->RealMax));

    // int, real, undefined: the tie between int and real goes to the name
    // that sorts first, and undefined is a null, not a value class.
    const auto* mix = find(ps, "Mix");
    ASSERT_NE(mix, nullptr);
    EXPECT_EQ(mix->Classes, (Classes{{"int", 1}, {"real", 1}, {"undefined", 1}}));
    EXPECT_EQ(mix->Dominant, "int");
    EXPECT_FALSE(mix->Uniform());
    EXPECT_EQ(mix->Nulls(), 1);
    EXPECT_EQ(mix->ValueClasses(), (Classes{{"int", 1}, {"real", 1}}));

    // Attributes whose values all fall into one class. E is listed as expr although its two
    // expressions evaluate to different kinds.
    const std::vector<std::pair<const char*, const char*>> single = {
        {"S", "string"}, {"L", "list"},  {"Rec", "rovel"}, {"U", "undefined"},
        {"E", "expr"},   {"Peek", "expr"}, {"Cyc", "expr"}};
    for (const auto& [attr, cls] : single) {
      const auto* p = find(ps, attr);
      ASSERT_NE(p, nullptr) << attr;
      EXPECT_EQ(p->Dominant, cls) << attr;
    }
    // The loop above has already asserted that U has a profile. Having only nulls, it holds no
    // value class, and zero classes is not uniform.
    const auto* u = find(ps, "U");
    EXPECT_TRUE(u->ValueClasses().empty());
    EXPECT_FALSE(u->Uniform());
    EXPECT_EQ(u->Nulls(), 1);

    // Sealed at rest, a value is "encrypted" to the stored pass, with or
    // without redaction.
    const char* sealedClass = kind.dataKey ? "encrypted" : "string";
    for (bool redact : {false, true}) {
      auto [rp, _] = c->AttrTypeProfilesWith({0, false, redact});
      EXPECT_EQ(find(rp, "Owner")->Dominant, sealedClass);
      EXPECT_EQ(find(rp, "ClaimId")->Dominant, sealedClass);
    }

    // Most present first, then by name.
    for (std::size_t k = 1; k < ps.size(); k++) {
      const auto& a = ps[k - 1];
      const auto& b = ps[k];
      EXPECT_TRUE(a.Present > b.Present || (a.Present == b.Present && a.Name < b.Name))
          << a.Name << " before " << b.Name;
    }
    EXPECT_EQ(ps.front().Name, "Big");
  }
}

// Runs each store kind with and without redaction, six combinations in all, and expects the same
// results but for Who.
TEST(AttrTypeProfiles, EvaluatedPassClassesWhatExpressionsGive) {
  for (const auto& kind : kStores) {
    for (bool redact : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (redact ? " redacted" : ""));
      auto c = MemStore(kind.inlineNames, kind.dataKey);
      fill(*c);
      // The options are positional: no count limit, evaluation on, then redaction.
      auto [ps, sampled] = c->AttrTypeProfilesWith({0, true, redact});
      EXPECT_EQ(sampled, 4);
      auto evaluated = [&](std::string_view attr) -> const AttrValueCounts& {
        // The lambda returns a reference, so the failure path needs an object that outlives the
        // call; the static empty counts serve, and the test carries on after the recorded failure.
        static const AttrValueCounts none;
        const auto* p = find(ps, attr);
        if (p == nullptr || p->Evaluated == nullptr) {
          ADD_FAILURE() << attr << " has no evaluated counts";
          return none;
        }
        return *p->Evaluated;
      };
      // E is N + 1 in one record and a NaN through R in the other.
      const auto& e = evaluated("E");
      EXPECT_EQ(e.Classes, (Classes{{"int", 1}, {"real", 1}}));
      // In record a, N is 1 and E gives 2. The NaN from record b is no integer, so both bounds are
      // 2.
      EXPECT_EQ(e.IntMin, 2);
      EXPECT_EQ(e.IntMax, 2);
      EXPECT_EQ(e.RealNaNs, 1);
      EXPECT_EQ(evaluated("Half").Classes, (Classes{{"real", 1}}));
      // N is 1 in the only record with Half, and 1 / 2.0 is 0.5.
      EXPECT_EQ(evaluated("Half").RealMax, 0.5);
      EXPECT_EQ(evaluated("Words").Dominant, "string");
      // Literals are classed as stored.
      EXPECT_EQ(evaluated("N").Classes, (Classes{{"int", 3}}));
      EXPECT_EQ(evaluated("N").IntMax, 7);
      EXPECT_EQ(evaluated("L").Dominant, "list");
      // A private attribute reads as undefined, and a cycle as an error.
      EXPECT_EQ(evaluated("Peek").Classes, (Classes{{"undefined", 1}}));
      EXPECT_EQ(evaluated("Cyc").Classes, (Classes{{"error", 1}}));
      // A sealed attribute is hidden from a redacted reader only.
      const bool hidden = redact && kind.dataKey;
      // Who reads Owner, so it turns undefined in just one of the six combinations: the store with
      // a data key, read redacted.
      EXPECT_EQ(evaluated("Who").Dominant, hidden ? "undefined" : "string");
      // Stored counts are unchanged by the evaluated pass.
      EXPECT_EQ(find(ps, "E")->Classes, (Classes{{"expr", 2}}));
    }
  }
}

// A store with no records and a closed store that had four must both report a sample of zero
// rather than fail.
TEST(AttrTypeProfiles, EmptyOrClosedStoreGivesNothing) {
  for (const auto& kind : kStores) {
    auto c = MemStore(kind.inlineNames, kind.dataKey);
    auto [ps, sampled] = c->AttrTypeProfilesWith({100, true, true});
    EXPECT_TRUE(ps.empty());
    EXPECT_EQ(sampled, 0);
    fill(*c);
    ASSERT_TRUE(c->Close());
    EXPECT_EQ(c->AttrTypeProfilesWith({100, true, false}).second, 0);
  }
}

TEST(AttrTypeProfiles, SampleMaxBoundsTheRecordsRead) {
  for (std::int64_t shards : {1, 4}) {
    SCOPED_TRACE(shards);
    auto c = MemStore(false, false, shards);
    for (int k = 0; k < 200; k++)
      ASSERT_TRUE(c->Put("k" + std::to_string(k), record({{"N", i(k)}})));
    auto [ps, sampled] = c->AttrTypeProfiles(8);
    EXPECT_EQ(sampled, 8);
    ASSERT_EQ(ps.size(), 1u);
    // Each record has N, so its presence must equal the number of records sampled.
    EXPECT_EQ(ps[0].Present, 8);
    EXPECT_EQ(c->AttrTypeProfiles(0).second, 200);
    // Fewer than one per shard still asks each shard for one.
    EXPECT_EQ(c->AttrTypeProfiles(1).second, shards);
  }
}

// Keys spread unevenly over the shards; a target above the table's size
// still sees every record, so "fewer than asked for" means "all of them".
TEST(AttrTypeProfiles, ATableSmallerThanTheTargetIsSampledWhole) {
  for (std::int64_t shards : {4, 16}) {
    SCOPED_TRACE(shards);
    auto c = MemStore(false, false, shards);
    // This gives 41 records for 4 shards and 149 for 16. Neither divides evenly, so an equal share
    // per shard cannot cover the table.
    const int total = 9 * static_cast<int>(shards) + 5;
    for (int k = 0; k < total; k++)
      ASSERT_TRUE(c->Put("k" + std::to_string(k), record({{"N", i(k)}})));
    for (std::int64_t target : {std::int64_t{total}, std::int64_t{total} + 1, std::int64_t{10000}})
      EXPECT_EQ(c->AttrTypeProfiles(target).second, total) << target;
    // Below the table's size the target is met exactly.
    EXPECT_EQ(c->AttrTypeProfiles(total - 3).second, total - 3);
  }
}

// An idempotency marker is the store's bookkeeping: its attribute must not
// become a column of the table, nor the marker count as a sampled record.
TEST(AttrTypeProfiles, SystemRecordsStayOut) {
  auto c = MemStore(false, false, 2);
  for (int k = 0; k < 5; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), record({{"N", i(k)}})));
  // The key starts with a NUL byte. It is built as a one-character string because a literal with a
  // leading NUL would convert to an empty string.
  for (int k = 0; k < 3; k++)
    ASSERT_TRUE(c->Put(std::string(1, '\0') + "idem:t" + std::to_string(k), record({{"IdemAt", i(1700000000)}})));
  // The limit of 100 is above the eight records written, so a result of five comes from leaving
  // the markers out, not from the limit.
  auto [profiles, sampled] = c->AttrTypeProfiles(100);
  EXPECT_EQ(sampled, 5);
  for (const auto& p : profiles) EXPECT_NE(p.Name, "IdemAt");
  // The sampler itself skips the markers, so other users of it do not see them either.
  EXPECT_EQ(c->CollectSamplesRecent(0, kSampleCountBudget, 0).size(), 5u);
}

TEST(AttrTypeProfiles, DirectoryStoreSamplesDeltasWhole) {
  // Declared before the store, so it is destroyed after it.
  testing::TempDir dir;
  Options o;
  o.Shards = 2;
  o.Dir = dir / "s";
  o.DeltaMax = 4;
  auto c = Open(o, base::PosixFs());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Put("k", record({{"A", i(1)}, {"B", expr("\"two\"")}})));
  ASSERT_TRUE((*c)->Put("j", record({{"A", r(0.5)}})));
  auto t = (*c)->Begin();
  // Changes only B. The newest version of k is then A = 1 and B = 10, with A found only by going
  // back to the earlier version.
  t->PatchAttrs("k", record({{"B", i(10)}}), {});
  ASSERT_EQ(t->Commit().Committed, 1);
  ASSERT_EQ((*c)->DeltaStats().first, 1);  // k's newest version is a delta
  auto [ps, sampled] = (*c)->AttrTypeProfilesWith({0, true, false});
  EXPECT_EQ(sampled, 2);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Name, "A");
  // The integer comes from k and the real from j. Reading k's delta alone would lose the integer.
  EXPECT_EQ(ps[0].Classes, (Classes{{"int", 1}, {"real", 1}}));
  EXPECT_EQ(ps[1].Name, "B");
  // The replaced string "two" must not be counted beside the new 10.
  EXPECT_EQ(ps[1].Classes, (Classes{{"int", 1}}));
  EXPECT_EQ(ps[1].IntMax, 10);
  ASSERT_NE(ps[1].Evaluated, nullptr);
  EXPECT_EQ(ps[1].Evaluated->Dominant, "int");
  ASSERT_TRUE((*c)->Close());
}

// ---- the sampler ----

std::set<std::int64_t> sampledN(const Collection& c, const RecordSamples& s) {
  // A set hides repeats, so tests that care about them also compare the number of samples.
  std::set<std::int64_t> out;
  for (std::size_t k = 0; k < s.size(); k++) {
    auto tree = c.decodeWire(s[k]);
    EXPECT_TRUE(tree);
    if (!tree) continue;
    auto v = Rovel::FromAST(*tree)->EvaluateAttrInt("N");
    EXPECT_TRUE(v);
    if (v) out.insert(*v);
  }
  return out;
}

// Forty keys are written, the first ten overwritten and the last ten deleted. That leaves 10 to 29
// and 100 to 109, thirty current records.
TEST(RecentSamples, OnlyCurrentVersionsEachOnce) {
  auto c = MemStore(true, false, 2);
  for (int k = 0; k < 40; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), record({{"N", i(k)}})));
  for (int k = 0; k < 10; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), record({{"N", i(100 + k)}})));
  for (int k = 30; k < 40; k++) ASSERT_TRUE(c->Delete("k" + std::to_string(k)));
  const RecordSamples all = c->CollectSamplesRecent(0, kSampleCountBudget, 0);
  // This size check catches a record sampled twice, which the set comparison below could not.
  ASSERT_EQ(all.size(), 30u);
  std::set<std::int64_t> want;
  for (int k = 10; k < 30; k++) want.insert(k);
  for (int k = 0; k < 10; k++) want.insert(100 + k);
  EXPECT_EQ(sampledN(*c, all), want);
}

TEST(RecentSamples, BudgetsAndRandomSource) {
  auto c = MemStore(false, false, 1);
  for (int k = 0; k < 50; k++) ASSERT_TRUE(c->Put("k" + std::to_string(k), record({{"N", i(k)}})));
  // The budget is checked before each pick: one byte still takes a record.
  EXPECT_EQ(c->CollectSamplesRecent(0, 1, 0).size(), 1u);
  // A count of one with a zero byte budget takes one record, so zero here means no byte limit.
  const std::size_t one = c->CollectSamplesRecent(1, 0, 0).bytes();
  // For records of equal size, the bytes taken before the picks are 0, 1, 2 and then 3 times that
  // size; the fourth check meets the budget, so three are taken.
  EXPECT_EQ(c->CollectSamplesRecent(0, static_cast<std::int64_t>(3 * one), 0).size(), 3u);
  // The same draws pick the same records.
  auto seeded = [] {
    // Each call returns a new generator with its own copy of x starting at 7, so both samplings
    // see identical draws. The unsigned multiplication wraps by definition.
    std::uint64_t x = 7;
    return [x]() mutable { return x = x * 6364136223846793005u + 1442695040888963407u; };
  };
  auto a = c->collectSamplesRecent(10, 0, 0, seeded());
  auto b = c->collectSamplesRecent(10, 0, 0, seeded());
  EXPECT_EQ(sampledN(*c, a), sampledN(*c, b));
  // Ten different N values show that no record was drawn twice.
  EXPECT_EQ(sampledN(*c, a).size(), 10u);
}

TEST(RecentSamples, ScanLimitWalksTheNewestWindowsOnly) {
  Options o;
  // A single shard keeps the records in one sequence of writes, and the small segments spread them
  // over several windows.
  o.Shards = 1;
  o.SegmentSize = 4096;
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made);
  auto& c = **made;
  const int total = 400;
  for (int k = 0; k < total; k++) ASSERT_TRUE(c.Put("k" + std::to_string(k), record({{"N", i(k)}})));
  // A limit smaller than one window still walks that whole window.
  const auto newest = sampledN(c, c.CollectSamplesRecent(0, kSampleCountBudget, 1));
  ASSERT_FALSE(newest.empty());
  EXPECT_LT(newest.size(), static_cast<std::size_t>(total));
  // They are the last records written, every one of them.
  EXPECT_EQ(*newest.rbegin(), total - 1);
  // The N values are distinct integers, so with 399 as the largest and 400 - n as the smallest, n
  // of them leave no gap. For n = 60 they would be 340 to 399.
  EXPECT_EQ(*newest.begin(), total - static_cast<std::int64_t>(newest.size()));
  EXPECT_EQ(c.CollectSamplesRecent(0, kSampleCountBudget, 0).size(), static_cast<std::size_t>(total));
}

}  // namespace
}  // namespace rovel::collections
