// Random records and random conjunctions and disjunctions over categorical,
// numeric, path, composite and component-only indexes, with the compiled
// query's verdict on every record as the oracle: the candidate set holds
// every match, a contradiction gives the empty set, and a skipped segment
// holds no match. One index read from many threads gives the same sets.
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "rovel/collections/index/index_test_util.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/seg_index.h"
#include "rovel/collections/vm/query.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using testing::SegFill;

// Spellings that differ only in case share a folded key but not an exact one, so "==" and "=?="
// terms have to tell them apart in different ways.
const std::vector<std::string> kStrings = {"ann", "Ann", "ANN", "bob", "Bob", "\xc3\x89t\xc3\xa9",
                                           "\xc3\xa9t\xc3\xa9", "cy", "a", "ab", "abc", ""};
// 9007199254740993 has no double of its own and rounds to 9007199254740992, so two different
// integers in this pool share one float key.
const std::vector<std::string> kNumbers = {"0", "-0.0", "1", "2", "3", "-3", "-(3)", "+(2)",
                                           "2.5", "1e300", "-1e300", "9007199254740993",
                                           "9007199254740992", "-9007199254740993",
                                           "real(\"NaN\")", "true", "false", "2 * 3"};

// records[i] and f.offs[i] describe the same record: the first feeds the oracle, the second names
// it in candidate sets.
struct world {
  SegFill f;
  indexSpec spec;
  std::vector<std::shared_ptr<Rovel>> records;
  std::unique_ptr<segIndex> idx;
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string randomRecord(std::mt19937_64& rng) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::string r = "[";
  auto put = [&](const std::string& name, const std::string& value) {
    if (rng() % 5 == 0) return;  // missing attribute
    r += name + " = " + value + "; ";
  };
  // Three draws in eight give a boolean, a number or undefined instead of a string, so the
  // categorical attributes also hold values of other kinds.
  auto catValue = [&] {
    switch (rng() % 8) {
      case 0: return std::string(rng() % 2 ? "true" : "false");
      case 1: return pick(kNumbers);
      case 2: return std::string("undefined");
      default: return quoted(pick(kStrings));
    }
  };
  auto numValue = [&] { return rng() % 10 == 0 ? quoted(pick(kStrings)) : pick(kNumbers); };
  put(rng() % 2 ? "Owner" : "OWNER", catValue());
  put("Flag", catValue());
  put("Cpus", numValue());
  put("Mem", numValue());
  put("Zone", catValue());
  // Job.Site finds a value only in the last shape; in the others Job is missing, is a plain
  // string, or is a nested record without Site.
  switch (rng() % 4) {
    case 0: break;
    case 1: r += "Job = \"flat\"; "; break;
    case 2: r += "Job = [Other = 1]; "; break;
    default: r += "Job = [Site = " + catValue() + "]; "; break;
  }
  return r + "]";
}

std::string randomTerm(std::mt19937_64& rng) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // The names differ in case from those the records use, so a term also tests that attribute
  // lookup ignores case.
  const std::string cat = std::vector<std::string>{"Owner", "owner", "Flag", "Job.Site", "Zone"}[rng() % 5];
  const std::string num = std::vector<std::string>{"Cpus", "Mem", "cpus"}[rng() % 3];
  std::string n = pick(kNumbers);
  // Operands written as expressions or NaN become plain literals here. The second operand of case
  // 9 is drawn straight from kNumbers, so those forms can still reach a query.
  if (n == "2 * 3" || n == "-(3)" || n == "+(2)") n = "3";
  if (n == "real(\"NaN\")") n = "-3";
  switch (rng() % 14) {
    case 0: return cat + " == " + quoted(pick(kStrings));
    case 1: return cat + " != " + quoted(pick(kStrings));
    case 2: return cat + " =?= " + quoted(pick(kStrings));
    case 3: return cat + " =!= " + quoted(pick(kStrings));
    // No string in the pool holds a regular expression metacharacter, so each pattern is a literal
    // prefix.
    case 4: return "regexp(\"^" + pick(kStrings) + "\", " + cat + ")";
    case 5: return "(" + cat + " == " + quoted(pick(kStrings)) + " || " + cat + " == " + quoted(pick(kStrings)) + ")";
    case 6: return cat + " is undefined";
    case 7: return num + " isnt undefined";
    case 8: return cat + " == " + (rng() % 2 ? "true" : "false");
    case 9: return "(" + num + " == " + n + " || " + num + " == " + pick(kNumbers) + ")";
    default: {
      static const std::vector<std::string> ops = {"<", "<=", ">", ">=", "==", "!="};
      return num + " " + ops[rng() % ops.size()] + " " + n;
    }
  }
}

// The planner's rules, as far as these probes need them: categorical keys
// folded (exact for is/isnt), numbers as floats with the wide-integer rule;
// component-only attributes only through their composites.
std::optional<usableProbe> usable(const world& w, const vm::Probe& p) {
  // Leaving a probe out only loosens the conjunction: the candidate set can grow but cannot lose a
  // match.
  auto id = w.spec.resolveID(&w.f.intern, p.Attr);
  if (!id) return std::nullopt;
  usableProbe u;
  u.attrID = *id;
  u.attr = p.Attr;
  const bool isCat = w.spec.cat.contains(*id);
  const bool isVal = w.spec.val.contains(*id);
  auto co = w.spec.compOnly.find(*id);
  static const std::set<std::string> catOps = {"==", "in", "!=", "is", "isnt", "prefix", "present", "absent"};
  static const std::set<std::string> valOps = {"==", "in", "!=", "<", "<=", ">", ">=", "present", "absent"};
  // False for an empty list, which is why the test below accepts empty Vals separately; "present"
  // and "absent" carry no value.
  const bool strings = !p.Vals.empty() && std::all_of(p.Vals.begin(), p.Vals.end(), [](const Value& v) {
    return v.IsString() || v.IsBool();
  });
  if ((isCat || (co != w.spec.compOnly.end() && co->second)) && catOps.contains(p.Op) &&
      (strings || p.Vals.empty())) {
    u.cat = true;
    u.op = p.Op;
    for (const auto& v : p.Vals) {
      auto k = (p.Op == "is" || p.Op == "isnt") ? catExact(v) : catFold(v);
      // One value without a key drops the whole probe. Keeping the rest of an "in" list would lose
      // the records that match the dropped value.
      if (!k) return std::nullopt;
      u.svals.push_back(*k);
    }
    // Without postings of its own the attribute can serve only as an equality part of a tuple key,
    // so every other operator is given up.
    if (!isCat) {
      if (p.Op != "==") return std::nullopt;
      u.compOnly = true;
    }
    return u;
  }
  if (isVal && valOps.contains(p.Op)) {
    for (const auto& v : p.Vals) {
      if (!v.IsNumber()) return std::nullopt;  // booleans compare with numbers only by kind
      // The result is dereferenced unchecked, so the IsNumber test has to come first.
      u.fvals.push_back(*numericFloat(v));
    }
    // The operator is taken from floatKeyOp, not from the probe, because comparing keys is not
    // comparing integers: 9007199254740992 < 9007199254740993 holds, yet both have the same double
    // and a strict key comparison would miss the record.
    auto fo = floatKeyOp(p.Op, p.Vals);
    if (!fo.usable) return std::nullopt;
    u.op = fo.op;
    u.inexact = fo.inexact;
    return u;
  }
  return std::nullopt;
}

std::optional<probeList> usableList(const world& w, const std::vector<vm::Probe>& probes) {
  probeList out;
  for (const auto& p : probes) {
    if (auto u = usable(w, p)) out.push_back(std::move(*u));
  }
  // None means that nothing here can narrow the search, which is not the same as a contradiction.
  if (out.empty()) return std::nullopt;
  return foldEqualities(coalesceRanges(std::move(out)));
}

std::unique_ptr<world> makeWorld(std::uint64_t seed, int n) {
  auto wp = std::make_unique<world>();
  world& w = *wp;
  std::mt19937_64 rng(seed);
  w.spec = newIndexSpec(&w.f.intern, {"Owner", "Flag", "Job.Site"}, {"Cpus", "Mem"});
  // Zone gets no postings of its own; only the last two composites can answer for it.
  w.spec.setComponentAttrs(&w.f.intern, {"Zone"}, {});
  w.spec.setComposites(&w.f.intern, {{"Owner", "Cpus"}, {"Owner", "Zone"}, {"Flag", "Zone"}}, false);
  // The same text goes into the segment and into the parsed record, in the same order, which keeps
  // records and f.offs aligned.
  for (int i = 0; i < n; i++) {
    const std::string text = randomRecord(rng);
    w.f.add(text);
    w.records.push_back(Rovel::FromAST(testing::ParseRecord(text)));
  }
  w.idx = buildSegIndex(*w.f.seg, w.f.used(), w.spec, nullptr, false);
  return wp;
}

TEST(IndexPropertyTest, CandidatesHoldEveryMatch) {
  // Fixed seeds for the records and the queries repeat the same cases on each run, so a failure
  // can be reproduced.
  auto wp = makeWorld(20261228, 400);
  world& w = *wp;
  std::mt19937_64 rng(7);
  int checked = 0, groupsChecked = 0, empties = 0;
  for (int round = 0; round < 1500; round++) {
    std::string text;
    const int groups = 1 + static_cast<int>(rng() % 3);
    for (int g = 0; g < groups; g++) {
      if (g > 0) text += " || ";
      text += "(";
      const int terms = 1 + static_cast<int>(rng() % 3);
      for (int t = 0; t < terms; t++) {
        if (t > 0) text += " && ";
        text += randomTerm(rng);
      }
      text += ")";
    }
    auto q = vm::Parse(text);
    ASSERT_TRUE(q) << text << ": " << q.error().message();
    std::set<std::uint32_t> matches;
    for (std::size_t i = 0; i < w.records.size(); i++) {
      // The sets hold segment offsets, so a match is noted by its offset and not by its position
      // in records.
      if ((*q)->Matches(w.records[i].get())) matches.insert(w.f.offs[i]);
    }
    const auto& plan = (*q)->ProbePlan();
    std::optional<Bitmap> cands;
    bool contradictory = false;
    // Two or more disjuncts go through the group calls; anything less is read as a single
    // conjunction.
    if (plan.size() >= 2) {
      probeGroups gs;
      for (const auto& g : plan) {
        auto u = usableList(w, g.Probes);
        // A disjunct with no usable probe may match any record, so the other groups cannot bound
        // the result and the round is given up.
        if (!u) {
          gs.clear();
          break;
        }
        gs.push_back(std::move(*u));
      }
      if (gs.empty() || !w.idx->coversGroups(gs)) continue;
      cands = w.idx->candidateOffsetsGroups(gs);
      contradictory = unsatisfiableGroups(gs);
      groupsChecked++;
    } else {
      auto u = usableList(w, (*q)->Probes());
      if (!u || !w.idx->covers(*u)) continue;
      cands = w.idx->candidateOffsets(*u);
      contradictory = unsatisfiable(*u);
      // The count has its own call, and it must agree with the set that is really built.
      EXPECT_EQ(w.idx->candidateCount(*u), cands->cardinality()) << text;
      // Checked one way only: a skip demands that there are no matches, but a query without
      // matches need not be skipped.
      if (w.idx->skipsPrefix(*u)) {
        EXPECT_TRUE(matches.empty()) << text;
      }
    }
    ASSERT_TRUE(cands) << text;
    // Rounds left through continue are not counted, so the floors below fail a run in which too
    // few of the 1500 queries reached the index.
    checked++;
    if (contradictory) {
      EXPECT_TRUE(cands->empty()) << text;
      EXPECT_TRUE(matches.empty()) << text;
    }
    if (cands->empty()) empties++;
    // Only missing records are errors. Extra candidates are allowed, since callers evaluate each
    // one.
    for (std::uint32_t m : matches) {
      EXPECT_TRUE(cands->contains(m)) << text << " misses the record at " << m;
    }
  }
  // The generator must reach every shape.
  EXPECT_GT(checked, 500);
  EXPECT_GT(groupsChecked, 50);
  EXPECT_GT(empties, 10);
}

TEST(IndexPropertyTest, SameSetsFromSixteenThreads) {
  auto wp = makeWorld(99, 2000);
  world& w = *wp;
  const std::uint32_t owner = *w.spec.resolveID(&w.f.intern, "Owner");
  const std::uint32_t cpus = *w.spec.resolveID(&w.f.intern, "Cpus");
  // The lists mix prefix, range and equality probes. The third names both attributes of the Owner
  // and Cpus composite, so a tuple key can be built for it.
  const std::vector<probeList> lists = {
      {testing::catP(owner, "prefix", {"a"})},
      {testing::catP(owner, "prefix", {"\xc3"}), testing::numP(cpus, ">", {0})},
      {testing::catP(owner, "==", {"ann"}), testing::numP(cpus, "==", {3})},
      {testing::numP(cpus, "<", {2.5})},
  };
  // Nothing was asked of the index yet: the sorted keys are built by the
  // threads below, once.
  std::vector<std::vector<std::vector<std::uint32_t>>> got(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own element of got, which was sized beforehand, so no lock
      // is needed. t is captured by value because the loop goes on changing it.
      for (const auto& l : lists) got[t].push_back(w.idx->candidateOffsets(l)->values());
    });
  }
  // Joining first makes every thread's writes visible to the comparisons below.
  for (auto& th : threads) th.join();
  for (int t = 1; t < 16; t++) EXPECT_EQ(got[t], got[0]) << t;
  // Without this, sixteen threads that all returned empty sets would pass.
  EXPECT_FALSE(got[0][0].empty());
}

}  // namespace
}  // namespace rovel::collections
