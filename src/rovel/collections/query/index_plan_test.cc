// Probe usability and planning: the key each index kind takes for each
// operator, paths, component-only attributes, groups and the over-read gate.
#include <gtest/gtest.h>

#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/parser/parser.h"
#include "rovel/value.h"

namespace rovel::collections {
namespace {

// Builds a one-shard store with the planner installed; with indexes false it has no index
// definition, so nothing can be planned on it. Zone is indexed only as a component, inside the
// composite that starts with Owner.
std::unique_ptr<Collection> Store(bool appendOnly, bool indexes = true) {
  Options o;
  o.Shards = 1;
  o.AppendOnly = appendOnly;
  if (indexes) {
    o.CategoricalAttrs = {"Owner", "Job.Site"};
    o.ValueAttrs = {"Cpus"};
    o.CategoricalComponentAttrs = {"Zone"};
    o.CompositeAttrs = {{"Owner", "Zone"}};
  }
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  installIndexPlanner(**c);
  // Only the owning pointer moves; the Collection stays at its address, so the reference the
  // installed planner keeps to it remains valid.
  return std::move(*c);
}

// Renders a probe list as one string for comparison; an empty list gives "", which is how the
// cases below spell "no usable probe".
std::string Show(const std::vector<usableProbe>& ps) {
  std::string out;
  for (const usableProbe& p : ps) {
    if (!out.empty()) out += " & ";
    out += p.attr + " " + p.op;
    for (const auto& s : p.svals) out += " '" + s + "'";
    // The cast drops the fraction, so a bound of 2.5 prints as 2 and the expected strings cannot
    // tell the two apart.
    for (double f : p.fvals) out += " " + std::to_string(static_cast<long long>(f));
    // A folded range is one probe with two bounds: Cpus > 5 && Cpus < 3 prints as "Cpus > 5 < 3",
    // without " & ".
    if (!p.hiOp.empty()) out += " " + p.hiOp + " " + std::to_string(static_cast<long long>(p.hiVal));
    if (p.inexact) out += " inexact";
    if (p.compOnly) out += " comp";
    if (p.unsat) out += " unsat";
  }
  return out;
}

TEST(IndexPlan, UsableProbesByIndexKind) {
  auto c = Store(false);
  struct Case {
    const char* query;
    const char* want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Rounded to 2^53, "<" must widen to
  // "<=" or records equal to 2^53 would be lost, and the probe is marked inexact; "!=" is refused,
  // since it would drop those same records. For strings, == folds the case of the key while "is"
  // keeps it. Zone is usable only once Owner pins the composite.
  const Case cases[] = {
      {"Owner == \"AnN\"", "Owner == 'ann'"},
      {"Owner is \"AnN\"", "Owner is 'AnN'"},
      {"Owner == true", "Owner == 'true'"},
      {"Owner == 5", ""},
      {"Owner > \"a\"", ""},
      {"Cpus is 5", "Cpus == 5"},
      {"Cpus < 9007199254740993", "Cpus <= 9007199254740992 inexact"},
      {"Cpus != 9007199254740993", ""},
      {"Cpus < 9007199254740991", "Cpus < 9007199254740991"},
      {"Cpus > 5 && Cpus < 3", "Cpus > 5 < 3"},
      {"Zone == \"z1\"", ""},
      {"Owner == \"a\" && Zone == \"Z1\"", "Owner == 'a' & Zone == 'z1' comp"},
      {"Job.Site == \"x\"", "Job.Site == 'x'"},
      {"job.site == \"x\"", "job.site == 'x'"},
      {"Site == \"x\"", ""},
      {"Other == 1", ""},
  };
  for (const Case& k : cases) {
    auto q = vm::Parse(k.query);
    ASSERT_TRUE(q.has_value()) << k.query;
    EXPECT_EQ(Show(planIndex(*c, (*q)->Probes())), k.want) << k.query;
  }
  // The explain view: kind and verdict per probe.
  auto q = vm::Parse("Owner == 5 && Cpus == 1 && Other == 2");
  ASSERT_TRUE(q.has_value());
  const auto& ps = (*q)->Probes();
  ASSERT_EQ(ps.size(), 3u);
  // Kind and verdict are separate: Owner has a categorical index, but the number 5 gives no key in
  // it, so the kind is reported with indexed false.
  auto a = probeIndexKind(*c, ps[0]), b = probeIndexKind(*c, ps[1]), d = probeIndexKind(*c, ps[2]);
  EXPECT_EQ(a.kind, "categorical");
  EXPECT_FALSE(a.indexed);
  EXPECT_EQ(b.kind, "value");
  EXPECT_TRUE(b.indexed);
  EXPECT_EQ(d.kind, "");
  EXPECT_FALSE(d.indexed);
}

TEST(IndexPlan, NumericPredicateProbes) {
  // 2^53 - 1, the last integer before doubles start to skip some. Negated comparisons accept it
  // with either sign and refuse one step beyond, where a plain "<" is widened instead.
  constexpr std::int64_t kExact = (std::int64_t{1} << 53) - 1;
  struct Case {
    const char* op;
    std::vector<Value> vals;
    const char* want;  // "" when the probe is refused
  };
  const std::vector<Case> cases = {
      {"!<", {NewIntValue(5)}, "Cpus !< 5"},
      {"!>=", {NewRealValue(2.5)}, "Cpus !>= 2"},
      {"!<=", {NewBoolValue(true)}, "Cpus !<= 1"},
      {"!>", {NewIntValue(kExact)}, "Cpus !> 9007199254740991"},
      {"!>", {NewIntValue(-kExact)}, "Cpus !> -9007199254740991"},
      {"!>", {NewIntValue(kExact + 1)}, ""},
      {"!<", {NewIntValue(-kExact - 1)}, ""},
      {"!<", {NewStringValue("5")}, ""},
      {"!<", {NewIntValue(1), NewIntValue(2)}, ""},
      {"!<", {}, ""},
      // Every other operator takes the value rules.
      {"<", {NewIntValue(5)}, "Cpus < 5"},
      {"is", {NewIntValue(5)}, "Cpus == 5"},
      {"truthy", {}, "Cpus != 0"},
      {"<", {NewIntValue(kExact + 2)}, "Cpus <= 9007199254740992 inexact"},
      {"isnt", {NewIntValue(5)}, ""},
  };
  for (const Case& k : cases) {
    vm::Probe p;
    p.Attr = "Cpus";
    p.Op = k.op;
    p.Vals = k.vals;
    auto u = numPredProbe(7, p);
    // A refused probe compares as "", so an expected "" passes only for a refusal; the field
    // checks after it need a value.
    EXPECT_EQ(u ? Show({*u}) : "", k.want) << k.op;
    if (!u) continue;
    EXPECT_EQ(u->attrID, 7u) << k.op;
    EXPECT_FALSE(u->cat) << k.op;
    EXPECT_TRUE(u->svals.empty()) << k.op;
  }
}

TEST(IndexPlan, TablesWithoutIndexesAndGroups) {
  auto none = Store(false, false);
  auto q = vm::Parse("Owner == \"a\" || Cpus == 1");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(planIndex(*none, (*q)->Probes()).empty());
  EXPECT_FALSE(planIndexGroups(*none, (*q)->ProbePlan()).has_value());
  auto c = Store(false);
  auto g = planIndexGroups(*c, (*q)->ProbePlan());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->size(), 2u);
  // One disjunct without an index refuses the whole plan: records matching only Other == 1 would
  // never be among the candidates.
  auto half = vm::Parse("Owner == \"a\" || Other == 1");
  ASSERT_TRUE(half.has_value());
  EXPECT_FALSE(planIndexGroups(*c, (*half)->ProbePlan()).has_value());
  EXPECT_FALSE(planIndexGroups(*c, {}).has_value());
}

TEST(IndexPlan, OverReadGateOnlyOnAppendOnlyTables) {
  for (bool appendOnly : {false, true}) {
    auto c = Store(appendOnly);
    // Owner "a" goes to records 0 to 193, and Cpus alternates between 0 and 1, so Cpus == 1
    // matches 100 of the 200.
    for (int i = 0; i < 200; i++) {
      auto ad = parser::ParseRovel("[ Owner = \"" + std::string(i < 194 ? "a" : "b") + "\"; Cpus = " +
                                   std::to_string(i % 2) + " ]");
      ASSERT_TRUE(ad.has_value());
      if (appendOnly) {
        ASSERT_TRUE(c->put(std::nullopt, *ad, false).has_value());
      } else {
        ASSERT_TRUE(c->Put("k" + std::to_string(i), *ad).has_value());
      }
    }
    // Before any index is built nothing can be estimated: never refused.
    auto q = vm::Parse("Owner == \"a\"");
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(planRead(*c, (*q)->Probes(), nullptr).empty());
    c->Reindex();
    (void)c->catchUpIndexesOver(0, true);
    // The same 0.97 is over the 0.95 limit on both tables, but only the append-only one refuses;
    // planRead then returns an empty list.
    auto [refuse, frac] = overReadGate(*c, planIndex(*c, (*q)->Probes()), nullptr);
    EXPECT_EQ(refuse, appendOnly) << appendOnly;
    EXPECT_EQ(planRead(*c, (*q)->Probes(), nullptr).empty(), appendOnly);
    if (appendOnly) {
      EXPECT_NEAR(frac, 0.97, 0.001);
    }
    // 194 of 200 = 0.97; half the records is well under the limit.
    auto q2 = vm::Parse("Cpus == 1");
    ASSERT_TRUE(q2.has_value());
    EXPECT_FALSE(planRead(*c, (*q2)->Probes(), nullptr).empty());
    // A contradiction is never refused.
    auto q3 = vm::Parse("Cpus > 5 && Cpus < 3");
    ASSERT_TRUE(q3.has_value());
    EXPECT_FALSE(overReadGate(*c, planIndex(*c, (*q3)->Probes()), nullptr).first);
  }
}

TEST(IndexPlan, EstimatesCountCurrentRecords) {
  auto c = Store(false);
  for (int i = 0; i < 100; i++) {
    // Pad has the same length in both rounds of writes, keeping old and new frames close in size,
    // which matters because the current share is worked out partly from bytes.
    auto ad = parser::ParseRovel("[ Owner = \"a\"; Cpus = 1; Pad = \"" + std::string(50, 'p') + "\" ]");
    ASSERT_TRUE(c->Put("k" + std::to_string(i), *ad).has_value());
  }
  auto q = vm::Parse("Owner == \"a\"");
  // Planned once and used for all three estimates, so only the state of the data and its index
  // differs between them.
  auto u = planIndex(*c, (*q)->Probes());
  // An in-memory segment without an index: nothing estimated.
  auto none = estimateCandidatesMany(*c, u, nullptr);
  EXPECT_FALSE(none.known[0]);
  EXPECT_EQ(none.est[0], 0);
  c->Reindex();
  auto full = estimateCandidatesMany(*c, u, nullptr);
  ASSERT_TRUE(full.known[0]);
  EXPECT_NEAR(full.est[0], 100, 1);
  // Rewriting half the keys leaves their old frames dead and the index
  // short of the new ones: 50 records still match, of the 100 posted.
  for (int i = 0; i < 50; i++) {
    auto ad = parser::ParseRovel("[ Owner = \"b\"; Cpus = 2; Pad = \"" + std::string(50, 'p') + "\" ]");
    ASSERT_TRUE(c->Put("k" + std::to_string(i), *ad).has_value());
  }
  auto scaled = estimateCandidatesMany(*c, u, nullptr);
  // The bounds are about 33.3 and 75, so the unscaled count of 100 posted records would fail.
  EXPECT_GE(scaled.est[0], 50 / 1.5);
  EXPECT_LE(scaled.est[0], 50 * 1.5);
}

}  // namespace
}  // namespace rovel::collections
