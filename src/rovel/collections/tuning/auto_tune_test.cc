// Index suggestions, composite suggestions and changes, and the tuning
// pass: each rule's edge cases as tables over small memory stores with
// demand recorded directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/tuning/auto_index.h"
#include "rovel/collections/wire/encode.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using Lists = std::vector<NameList>;

// The lists given here count as made by hand, which the tuning pass does not drop; tests that need
// automatic indexes add them through AddAutoIndex or addCompositesAuto. One shard keeps all
// records together.
std::unique_ptr<Collection> store(NameList cat = {}, NameList val = {}, Lists comps = {}, bool sealOwner = false) {
  Options o;
  o.Shards = 1;
  o.CategoricalAttrs = std::move(cat);
  o.ValueAttrs = std::move(val);
  o.CompositeAttrs = std::move(comps);
  if (sealOwner) testing::SealOwner(o);
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Keys run from k0 to k(n-1). A failed ASSERT leaves this helper but not the calling test, as
// gtest does for any void helper.
void put(Collection& c, int n, const std::function<std::string(int)>& text) {
  for (int i = 0; i < n; i++) ASSERT_TRUE(c.Put("k" + std::to_string(i), ParseAd(text(i))));
}

// The operands are the integers 0 to nvals-1 even for attributes that hold strings: the tests
// record demand by name and operator and run no query.
vm::Probe probe(std::string attr, std::string op, int nvals = 1) {
  vm::Probe p;
  p.Attr = std::move(attr);
  p.Op = std::move(op);
  for (int i = 0; i < nvals; i++) p.Vals.push_back(NewIntValue(i));
  return p;
}

// n conjunctions of one probe each.
void demand(Collection& c, const std::string& attr, const std::string& op, int n) {
  for (int i = 0; i < n; i++) c.RecordDemand({probe(attr, op)});
}

// n conjunctions of "==" on all names.
void together(Collection& c, const NameList& names, int n) {
  // All names share one conjunction, which is what composite demand is counted from; separate
  // calls of demand would give each name its own.
  std::vector<vm::Probe> ps;
  for (const auto& a : names) ps.push_back(probe(a, "=="));
  for (int i = 0; i < n; i++) c.RecordDemand(ps);
}

// Leaves out the counters, so that the tables state just the name, the kind and, through the
// vector, the order.
struct sugg {
  std::string attr, kind;
  bool operator==(const sugg&) const = default;
};
std::vector<sugg> kinds(const std::vector<IndexSuggestion>& v) {
  std::vector<sugg> out;
  for (const auto& s : v) out.push_back({s.Attr, s.Kind});
  return out;
}

// ---- single-attribute suggestions ----

TEST(SuggestIndexes, Cases) {
  struct tc {
    const char* name;
    int strings, numbers, bools;  // values of Attr in the records, in that order
    std::string op;               // the demand recorded on it
    NameList val;                 // value indexes of the store
    std::vector<sugg> want;
  };
  // Each row adds up to 100 records, so the counts read as percentages. The third row reaches 80
  // from 60 numbers and 20 booleans, the fourth stops at 79. The last one is indexed under "attr"
  // while the records spell it Attr, so it also shows that names match without regard to case.
  const std::vector<tc> cases = {
      {"mostly strings with equality demand: categorical", 90, 10, 0, "==", {}, {{"Attr", "categorical"}}},
      {"mostly strings with range demand only: nothing", 90, 10, 0, "<", {}, {}},
      {"80% numbers (booleans count) with range demand: value", 20, 60, 20, "<", {}, {{"Attr", "value"}}},
      {"79% numbers: nothing", 21, 79, 0, "<", {}, {}},
      {"already indexed as value: nothing even with equality", 0, 100, 0, "==", {"attr"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store({}, c.val);
    put(*s, c.strings + c.numbers + c.bools, [&](int i) {
      // Seven distinct strings, repeated over the records, so the distinct count stays small.
      if (i < c.strings) return "[ Attr = \"s" + std::to_string(i % 7) + "\" ]";
      if (i < c.strings + c.numbers) return "[ Attr = " + std::to_string(i) + " ]";
      return std::string("[ Attr = true ]");
    });
    demand(*s, "attr", c.op, 3);
    EXPECT_EQ(kinds(s->SuggestIndexes(4096)), c.want);
  }
}

TEST(SuggestIndexes, DemandOnAnAbsentAttributeAndOrder) {
  auto s = store();
  put(*s, 20, [](int i) { return "[ Owner = \"u" + std::to_string(i % 3) + "\"; Cpus = " + std::to_string(i) + "; Site = \"x\" ]"; });
  EXPECT_TRUE(s->SuggestIndexes(4096).empty());  // no demand at all
  demand(*s, "Nowhere", "==", 50);
  // Fifty queries do not help an attribute that no sampled record holds.
  EXPECT_TRUE(s->SuggestIndexes(4096).empty());
  // Spelled unlike the records on purpose: demand is matched by the folded name, while the
  // suggestion carries the records' spelling.
  demand(*s, "OWNER", "==", 5);
  demand(*s, "cpus", "<", 5);
  demand(*s, "site", "==", 7);
  const auto got = s->SuggestIndexes(4096);
  // Equal sums by name; the name as the records spell it.
  EXPECT_EQ(kinds(got), (std::vector<sugg>{{"Site", "categorical"}, {"Cpus", "value"}, {"Owner", "categorical"}}));
  ASSERT_EQ(got.size(), 3u);
  // Index 1 is Cpus. Its five range queries are counted apart from equality, and all 20 records
  // hold it as a number.
  EXPECT_EQ(got[1].QueriesRange, 5);
  EXPECT_EQ(got[1].SampledPresent, 20);
  EXPECT_DOUBLE_EQ(got[1].NumericFrac, 1.0);
  // Owner runs through i % 3, giving u0, u1 and u2, all seen early in the sample, so its count has
  // settled.
  EXPECT_EQ(got[2].DistinctValues, 3);
  EXPECT_FALSE(got[2].Capped);
  EXPECT_TRUE(got[1].Capped);  // every value distinct
}

TEST(AttrProfile, DistinctCountSettles) {
  struct tc {
    const char* name;
    std::vector<std::string> values;  // one record each, in sample order
    bool capped;
    std::int64_t distinct;
  };
  // With ten records the halves are five and five. In the second row both values appear among the
  // first two records, so the count has settled; in the third the value 2 arrives as the sixth
  // record, and the count stays open although only two values exist.
  const std::vector<tc> cases = {
      {"ten different values", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, true, 10},
      {"two values, both in the first half", {"1", "2", "1", "2", "1", "1", "2", "1", "2", "1"}, false, 2},
      {"the second value first seen in the second half", {"1", "1", "1", "1", "1", "2", "1", "1", "1", "1"}, true, 2},
      {"the integer 1, the real 1.0 and the string are one value", {"1", "1.0", "\"1\"", "1", "1", "1"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSamples samples;
    for (const auto& v : c.values) {
      std::string enc;
      auto ad = ParseAd("[ A = " + v + " ]");
      // The records are encoded inline, which is why the profile below is made without an intern
      // table.
      ASSERT_TRUE(wire::EncodeInline(enc, ad.get()));
      samples.add(enc);
    }
    const attrProfiles p = profileSamples(samples, nullptr);
    // The profile is keyed by the folded name, hence "a" for an attribute written as A.
    ASSERT_TRUE(p.contains("a"));
    EXPECT_EQ(p.at("a").unsettled(), c.capped);
    EXPECT_EQ(static_cast<std::int64_t>(p.at("a").distinct.size()), c.distinct);
  }
}

TEST(AttrProfile, NumberKeys) {
  // The exponent form starts at 1e6 and below 0.0001. The row 1234567 keeps all seven digits,
  // where a plain %g would round it to 1.23457e+06 and merge neighbouring numbers. A whole real
  // prints as "1", without a decimal point.
  const std::vector<std::pair<double, std::string>> cases = {
      {1e6, "1e+06"}, {0.00001, "1e-05"}, {123456, "123456"}, {0.0001, "0.0001"},
      {1, "1"},       {-2.5, "-2.5"},     {1234567, "1.234567e+06"}, {0.1, "0.1"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(numKey(v), want) << v;
}

TEST(SuggestDrops, Cases) {
  // Four indexes, two of which must be proposed. Gone is in no record: lacking samples is no proof
  // of low cardinality, so its demand keeps it.
  auto s = store({"Owner", "Site"}, {"Cpus", "Gone"});
  put(*s, 10, [](int i) { return "[ Owner = \"u" + std::to_string(i) + "\"; Site = \"one\"; Cpus = " + std::to_string(i) + " ]"; });
  demand(*s, "owner", "==", 2);  // demand and many values: kept
  demand(*s, "site", "==", 2);   // demand and one value: low-cardinality
  demand(*s, "gone", "<", 2);    // demand, absent from the samples: kept
  // Cpus has no demand: unused.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : s->SuggestDrops(4096)) got.emplace_back(d.Attr, d.Reason);
  // The unused index comes first here. Site has demand too, but all ten records hold the value
  // "one", so its index cannot tell records apart.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Cpus", "unused"}, {"Site", "low-cardinality"}}));
  EXPECT_TRUE(store()->SuggestDrops(4096).empty());  // no index
}

// ---- composites ----

TEST(Composites, SuggestedOverSingleIndexesUntilCovered) {
  // Owner and Cpus are indexed with different kinds, one categorical and one value, and still make
  // a tuple together.
  auto s = store({"Owner"}, {"Cpus"});
  together(*s, {"Owner", "Cpus"}, 4);
  together(*s, {"Owner", "Mem"}, 9);  // Mem has no index: never suggested
  auto got = s->SuggestComposites();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Attrs, (NameList{"Cpus", "Owner"}));  // folded order, spelled as defined
  EXPECT_EQ(got[0].Queries, 4);
  // The tuple is added in the order given, Owner before Cpus, while the suggestion listed Cpus
  // first. The next line shows that coverage does not depend on that order.
  EXPECT_EQ(s->addCompositesAuto({{"Owner", "Cpus"}}), (Lists{{"Owner", "Cpus"}}));
  EXPECT_TRUE(s->SuggestComposites().empty());
}

TEST(Composites, DropsAndDemandByLabel) {
  auto s = store({"A", "B", "C"}, {}, {{"A", "B"}});
  auto drops = s->SuggestCompositeDrops();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].Label, "A+B");
  EXPECT_EQ(drops[0].Reason, "unused");
  // Made by hand through the options, so the tuning pass would leave it alone even though it is
  // proposed for dropping.
  EXPECT_FALSE(drops[0].Auto);
  together(*s, {"a", "c"}, 3);  // does not hold b
  EXPECT_EQ(s->SuggestCompositeDrops().size(), 1u);
  together(*s, {"c", "b", "a"}, 1);  // a wider tuple keeps it
  EXPECT_TRUE(s->SuggestCompositeDrops().empty());
  // The one conjunction of c, b and a counts for A+B because it holds both names; the three of a
  // and c do not.
  EXPECT_EQ(s->compositeDemandByLabel("A+B"), 1);
  EXPECT_EQ(s->compositeDemandByLabel("a+b"), 0);  // labels match exactly
  // The tuple a, c was recorded, yet no composite has that label, so the answer is 0.
  EXPECT_EQ(s->compositeDemandByLabel("A+C"), 0);
}

TEST(Composites, AddAndDropCases) {
  struct tc {
    const char* name;
    Lists tuples;
    Lists added;
  };
  const NameList nine = {"A", "B", "C", "D", "E", "F", "G", "H", "I"};
  // The store indexes all nine names, so the nine-name tuple is refused for its length and not for
  // a missing single index. In the first row {"b", "a"} equals {"A", "B"} once folded and sorted,
  // and the first spelling wins. In the last row C before A is kept as asked.
  const std::vector<tc> cases = {
      {"the same tuple twice: added once", {{"A", "B"}, {"b", "a"}}, {{"A", "B"}}},
      {"one name: nothing", {{"A"}}, {}},
      {"nine names: nothing", {nine}, {}},
      {"an unindexed component: nothing", {{"A", "Nope"}}, {}},
      {"a name twice: nothing", {{"A", "a"}}, {}},
      {"two tuples", {{"C", "A"}, {"A", "B", "C"}}, {{"C", "A"}, {"A", "B", "C"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store(nine);
    const IndexSpecPtr before = s->spec();
    EXPECT_EQ(s->addCompositesAuto(c.tuples), c.added);
    if (c.added.empty()) {
      // Compares pointers: when nothing is added, the very same definition stays installed, not an
      // equal copy.
      EXPECT_EQ(s->spec(), before);
    } else {
      // An installed change must carry a new generation number.
      EXPECT_NE(s->spec()->gen, before->gen);
      EXPECT_EQ(s->AutoCompositeNames().size(), c.added.size());
    }
  }
  auto s = store({"A", "B"}, {}, {{"A", "B"}});
  const IndexSpecPtr before = s->spec();
  // Labels are compared as spelled, so a+b finds nothing, and neither that call nor the empty list
  // may replace the definition.
  EXPECT_FALSE(s->dropComposites({"a+b"}));
  EXPECT_FALSE(s->dropComposites({}));
  EXPECT_EQ(s->spec(), before);
  EXPECT_TRUE(s->dropComposites({"A+B"}));
  EXPECT_TRUE(s->CompositeAttrs().empty());
}

// ---- the tuning pass ----

std::vector<std::string> changes(const AutoTuneResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Changes) out.push_back(c.Action + " " + c.Kind + " " + c.Attr + " " + c.Reason);
  return out;
}

// Over 40 records this gives five owners, four Cpus values and three sites, each seen within the
// first five records, so their distinct counts settle.
std::string jobs(int i) {
  return "[ Owner = \"u" + std::to_string(i % 5) + "\"; Cpus = " + std::to_string(i % 4) + "; Site = \"s" +
         std::to_string(i % 3) + "\" ]";
}

TEST(AutoTune, AddsInOrderAboveTheMinimumDemand) {
  struct tc {
    const char* name;
    std::int64_t minDemand;
    std::vector<std::string> want;
  };
  // Owner has 5 equality queries, Cpus 3 range and 2 equality queries, so both sum to 5 and the
  // name decides the order. A minimum of 0 is raised to 1; 5 is still reached, 6 is not. Site
  // holds suitable values but has no demand and stays out.
  const std::vector<tc> cases = {
      {"equal demand: by name", 0, {"add value Cpus demand", "add categorical Owner demand"}},
      {"minimum 5 reached", 5, {"add value Cpus demand", "add categorical Owner demand"}},
      {"minimum 6: nothing", 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store();
    put(*s, 40, jobs);
    demand(*s, "owner", "==", 5);
    demand(*s, "cpus", "<", 3);
    demand(*s, "cpus", "==", 2);
    AutoTuneOptions o;
    o.MinDemand = c.minDemand;
    const AutoTuneResult r = s->AutoTune(o);
    EXPECT_EQ(changes(r), c.want);
    EXPECT_EQ(r.Changed, !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(s->AutoIndexNames(), (NameList{"Cpus", "Owner"}));
      // The attributes are indexed now, so the same demand proposes nothing more.
      EXPECT_TRUE(changes(s->AutoTune(o)).empty());  // nothing left to do
    }
  }
}

TEST(AutoTune, CompositesFollowTheSingleIndexes) {
  auto s = store();
  put(*s, 40, jobs);
  together(*s, {"Owner", "Site"}, 3);
  AutoTuneOptions o;
  o.Reindex = true;
  // The first pass indexes the two alone; the tuple asks for a composite
  // only over attributes indexed one by one.
  EXPECT_EQ(changes(s->AutoTune(o)), (std::vector<std::string>{"add categorical Owner demand",
                                                               "add categorical Site demand"}));
  // The same three conjunctions are still counted; now that Owner and Site are indexed, the tuple
  // qualifies.
  EXPECT_EQ(changes(s->AutoTune(o)), (std::vector<std::string>{"add composite Owner+Site demand"}));
  EXPECT_EQ(s->AutoCompositeNames(), (Lists{{"Owner", "Site"}}));
  // Reindex was set, so the segment indexes have been rebuilt by now and take up bytes.
  EXPECT_GT(s->IndexSizes().TotalBytes, 0);
}

TEST(AutoTune, ASealedAttributeIsNeitherAddedNorReported) {
  auto s = store({}, {}, {}, true);  // Owner is sealed at rest
  put(*s, 40, jobs);
  demand(*s, "owner", "==", 5);
  demand(*s, "site", "==", 4);
  // Owner is still suggested, which proves that the refusal happens at the add and not earlier.
  ASSERT_EQ(s->SuggestIndexes(4096).size(), 2u);
  for (int pass = 0; pass < 2; pass++) {
    const AutoTuneResult r = s->AutoTune({});
    EXPECT_EQ(changes(r), pass == 0 ? std::vector<std::string>{"add categorical Site demand"}
                                    : std::vector<std::string>{});
    // In the second pass Owner is asked for again and refused again, so the definition does not
    // change and neither does the flag.
    EXPECT_EQ(r.Changed, pass == 0);
  }
  EXPECT_EQ(s->AutoIndexNames(), (NameList{"Site"}));
}

TEST(AutoTune, UnusedDropsNeedEnoughQueriesAndNoBudget) {
  struct tc {
    const char* name;
    int otherProbes;  // probes on an unindexed attribute with no profile
    double budget;
    bool dropped;
  };
  // The query minimum is left at 0, which means 100, so 99 probes fall one short. In the third row
  // a budget is set, which switches dropping for lack of use off altogether; the default slack of
  // 10 MiB keeps this small store from being trimmed instead.
  const std::vector<tc> cases = {
      {"99 probes of the default 100", 99, 0, false},
      {"100 probes", 100, 0, true},
      {"a budget: never for being unused", 500, 0.9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store();
    put(*s, 40, jobs);
    ASSERT_TRUE(s->AddAutoIndex({"Owner"}, {}));
    s->AddIndex({"Site"}, {});  // by hand: never dropped here
    // These probes raise the total that the gate looks at but give Owner no demand.
    demand(*s, "nowhere", "==", c.otherProbes);
    AutoTuneOptions o;
    o.DropUnused = true;
    // A negative window lifts the time condition, so the query count alone decides.
    o.DropUnusedMinWindow = std::chrono::nanoseconds(-1);
    o.BudgetHighFrac = c.budget;
    const AutoTuneResult r = s->AutoTune(o);
    EXPECT_EQ(changes(r), c.dropped ? std::vector<std::string>{"drop categorical Owner unused"}
                                    : std::vector<std::string>{});
    EXPECT_EQ(s->alreadyIndexedName("owner"), !c.dropped);
    EXPECT_TRUE(s->alreadyIndexedName("site"));
    if (c.dropped) {
      EXPECT_TRUE(changes(s->AutoTune(o)).empty());
    }
  }
  // The default observation window of an hour has not passed.
  auto s = store();
  ASSERT_TRUE(s->AddAutoIndex({"Owner"}, {}));
  demand(*s, "nowhere", "==", 200);
  AutoTuneOptions o;
  o.DropUnused = true;
  // 200 queries pass the count, so the window is the condition that holds the drop back.
  EXPECT_TRUE(s->AutoTune(o).Changes.empty());
}

TEST(AutoTune, UnusedAutomaticCompositesAreDropped) {
  auto s = store({"A", "B"});
  ASSERT_EQ(s->addCompositesAuto({{"A", "B"}}).size(), 1u);
  // The 100 queries open the gate and name a alone, which does not cover A+B. B is unused as well
  // but was indexed by hand, so the composite is the one change.
  demand(*s, "a", "==", 100);
  AutoTuneOptions o;
  o.DropUnused = true;
  o.DropUnusedMinWindow = std::chrono::nanoseconds(-1);
  EXPECT_EQ(changes(s->AutoTune(o)), (std::vector<std::string>{"drop composite A+B unused"}));
  EXPECT_TRUE(s->CompositeAttrs().empty());
}

IndexSizes sizes(std::int64_t data, std::vector<IndexSize> per) {
  IndexSizes sz;
  sz.DataBytes = data;
  // The total is summed from the entries, so the running size in trimOf starts from the same
  // figures.
  for (const auto& e : per) sz.TotalBytes += e.Bytes;
  sz.PerIndex = std::move(per);
  return sz;
}

TEST(AutoTune, BudgetBounds) {
  struct tc {
    const char* name;
    std::int64_t total, data, slack;
    bool room, over;
  };
  // With 0.05 of 1,000,000 bytes the bound is 10,485,760 + 50,000 = 10,535,760. The first three
  // rows sit one byte below it, on it and one byte above.
  const std::vector<tc> cases = {
      {"below the bound", 10'535'759, 1'000'000, 10'485'760, true, false},
      {"at the bound: neither", 10'535'760, 1'000'000, 10'485'760, false, false},
      {"above the bound", 10'535'761, 1'000'000, 10'485'760, false, true},
      {"no slack: 50,000", 50'001, 1'000'000, 0, false, true},
      {"no slack, below", 49'999, 1'000'000, 0, true, false},
      {"no data: always room", 1 << 30, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexSizes sz = sizes(c.data, {{"x", "value", c.total, 0, true, 0}});
    EXPECT_EQ(budgetRoom(sz, c.slack, 0.05), c.room);
    EXPECT_EQ(overBudget(sz, c.slack, 0.05), c.over);
  }
}

TEST(AutoTune, TrimTakesTheLeastDemandedLargerFirstAndNeverAManualIndex) {
  const IndexSizes sz = sizes(1'000'000, {{"Manual", "categorical", 900'000, 0, false, 0},
                                          {"Small", "value", 20'000, 0, true, 0},
                                          {"Big", "categorical", 60'000, 0, true, 0},
                                          {"Used", "categorical", 90'000, 0, true, 0},
                                          {"A+B", "composite", 5'000, 0, true, 0}});
  auto demandOf = [](const IndexSize& e) -> std::int64_t { return e.Attr == "Used" ? 7 : e.Attr == "A+B" ? 1 : 0; };
  std::vector<std::string> got;
  // The total is 1,075,000 and the target 35,000. Big and Small have no demand and go by size,
  // then A+B with 1 and Used with 7, which leaves 900,000 in the manual index.
  for (const auto& e : trimOf(sz, 0, 0.05, 0.035, demandOf)) got.push_back(e.Attr);
  // The manual index alone exceeds the target, so every automatic one goes.
  EXPECT_EQ(got, (std::vector<std::string>{"Big", "Small", "A+B", "Used"}));
  const IndexSizes small = sizes(1'000'000, {{"Small", "value", 20'000, 0, true, 0},
                                             {"Big", "categorical", 60'000, 0, true, 0}});
  got.clear();
  // 80,000 is above the bound of 50,000; dropping Big leaves 20,000, below the target of 35,000,
  // so Small stays.
  for (const auto& e : trimOf(small, 0, 0.05, 0.035, demandOf)) got.push_back(e.Attr);
  EXPECT_EQ(got, (std::vector<std::string>{"Big"}));
}

TEST(AutoTune, OverBudgetDropsReportWhatWentAway) {
  auto s = store();
  put(*s, 200, jobs);
  ASSERT_TRUE(s->AddAutoIndex({"Owner", "Site"}, {}));
  ASSERT_EQ(s->addCompositesAuto({{"Owner", "Site"}}).size(), 1u);
  (void)s->Reindex();
  ASSERT_GT(s->IndexSizes().TotalBytes, 0);
  AutoTuneOptions o;
  // With so small a fraction both the bound and the target truncate to 0 for a store of this size,
  // and the negative slack adds nothing, so the trim goes on until no automatic index bytes are
  // left.
  o.BudgetHighFrac = 1e-9;
  o.BudgetSlackBytes = -1;
  const AutoTuneResult r = s->AutoTune(o);
  EXPECT_TRUE(r.Changed);
  // Each report names an index that is gone; a composite pruned by the drop
  // of its component is not reported a second time.
  for (const auto& c : r.Changes) {
    EXPECT_EQ(c.Reason, "over-budget");
    EXPECT_FALSE(c.Kind == "composite" ? !s->CompositeAttrs().empty() : s->alreadyIndexedName(c.Attr)) << c.Attr;
  }
  EXPECT_TRUE(s->AutoIndexNames().empty());
  EXPECT_TRUE(s->CompositeAttrs().empty());
}

}  // namespace
}  // namespace rovel::collections
