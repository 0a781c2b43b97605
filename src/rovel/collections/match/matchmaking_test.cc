/*
 * Compares the matching paths with one another and with Reference, whose rows serve as the
 * expected answer for the same collection, request and limit. RunMatch drives the internal steps
 * in order (compile the request, scan, rank), while other checks go through entry points such as
 * MatchSorted. The MatchTest cases share one collection of generated machines that is filled once
 * and then only read. The remaining tests build their own data, several with names, counts or
 * ranks that can be worked out by hand.
 */
#include "rovel/collections/match/matchmaking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "rovel/collections/store/collection.h"
#include "rovel/collections/crypt/secret.h"
#include "rovel/collections/match/partial_decode.h"
#include "rovel/collections/testing/match_test_util.h"
#include "rovel/test_deep.h"
#include "rovel/collections/query/scan.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

using namespace matchtest;

// Results come back as rows of name and rank, so different paths can be compared with ==. The
// parallel flag counts only for a collection without parents; with parents the scan is serial
// whatever the caller asks.
std::vector<Row> RunMatch(const Collection& c, std::string_view job, std::int64_t limit, bool parallel,
                     bool redacted = false) {
  auto j = Ad(job);
  std::vector<rankedMatch> s;
  if (c.hasParents()) {
    s = serialScanMatches(c, j, redacted);
  } else {
    jobPlan plan = compileJobSide(c, *j);
    // compileJobSide is not told about redaction, so the flag has to be set on the plan before
    // taskMatches gets it.
    plan.redact = redacted;
    // The fourth argument is true just when the limit is positive. SmallStoreEntryPoints passes
    // true and gets survivors with stored bytes and no decoded record, so testing both limit 0 and
    // a positive limit covers both settings.
    s = taskMatches(c, j, plan, limit > 0, parallel);
  }
  return Rows(rankMatches(s, c, limit));
}

// StoreIsLargeEnoughToScanInParallel depends on this count together with the padding in Machine:
// lowering either can take the store below the size that test demands.
constexpr int kMachines = 12'000;

// A resource mix: literal and expression Requirements, missing ones, ranks of
// every kind (ties, NaN, strings, undefined).
std::string Machine(int i) {
  // The fields cycle with different periods, so their combinations vary. Machine 37 gets Memory
  // 1024 (37 % 7 is 2), Cpus 2, Score 1.5 and, as 37 % 17 is 3, Requirements = 1.
  std::string t = "[ Name = \"m" + std::to_string(i) + "\"; Memory = " +
                  std::to_string((i % 7) * 512) + "; Cpus = " + std::to_string(i % 5) + "; ";
  if (i % 11 == 0) {
    t += "Score = real(\"NaN\"); ";
  } else if (i % 11 == 1) {
    t += "Score = \"high\"; ";
  } else if (i % 11 != 2) {
    t += "Score = " + std::to_string(i % 4) + ".5; ";
  }
  // An earlier branch wins over a later one: machine 20 asks for the owner alice because 20 % 5 is
  // 0, although 20 % 17 is 3 as well.
  if (i % 13 == 0) {
    // no Requirements
  } else if (i % 5 == 0) {
    t += "Requirements = TARGET.Owner == \"alice\"; ";
  } else if (i % 5 == 1) {
    t += "Requirements = false; ";
  } else if (i % 17 == 3) {
    t += "Requirements = 1; ";
  } else {
    t += "Requirements = true; ";
  }
  // Ninety characters on each of 12,000 machines add 1,080,000 characters of source text. No
  // request reads Pad; it is there for bulk.
  t += "Pad = \"" + std::string(90, 'x') + "\" ]";
  return t;
}

class MatchTest : public testing::Test {
 protected:
  // Runs once for the whole suite. ASSERT_TRUE returns from this function when it fails, so store_
  // stays null if the collection cannot be made.
  static void SetUpTestSuite() {
    Options o;
    o.Shards = 8;
    o.QueryParallelism = 4;
    o.SegmentSize = 256 << 10;
    auto c = Collection::New(std::move(o));
    ASSERT_TRUE(c) << c.error().message();
    (*c)->setInlineForOpen(true);
    // Ownership passes to the plain static pointer here, and TearDownTestSuite has to delete it.
    store_ = c->release();
    std::vector<AdUpdate> batch;
    for (int i = 0; i < kMachines; i++) {
      batch.push_back({"k" + std::to_string(i), Tree(Machine(i))});
    }
    ASSERT_TRUE(store_->Update(batch));
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static Collection* store_;
};
Collection* MatchTest::store_ = nullptr;

// Keeps the parallel comparisons meaningful: without several tasks, enough bytes and more than one
// query slot, a run with parallel set might do just what the serial run does.
TEST_F(MatchTest, StoreIsLargeEnoughToScanInParallel) {
  ScanTasks t = gatherTasksPruned(*store_, ScanPlan{});
  EXPECT_GE(t.tasks.size(), 2u);
  EXPECT_GE(t.bytes, static_cast<std::uint64_t>(store_->parallelMinBytes()));
  EXPECT_GT(store_->querySlots(), 1);
}

struct Case {
  const char* name;
  const char* job;
  // Zero asks for every match, not for none.
  std::int64_t limit;
  std::size_t wantAtLeast;  // matches expected at least (0: none expected at all)
};

// The figures follow from Machine. Min = 1000 + 24 is 1024, the Memory of machines with i % 7
// equal to 2. Need > 4 with Need = Cpus * 2 leaves Cpus 3 and 4. No machine has Opt, so that rank
// is undefined, and TARGET.Cpus - TARGET.Cpus is 0, so the error rank divides by zero. The highest
// Memory is 6 * 512 = 3072, so asking for more than 100000 matches nothing.
const Case kCases[] = {
    {"ties", "[ Owner = \"alice\"; Requirements = TARGET.Memory >= 1024; Rank = TARGET.Memory ]",
     10, 10},
    {"ties all", "[ Owner = \"alice\"; Requirements = TARGET.Memory >= 1024; Rank = TARGET.Memory ]",
     0, 10},
    {"nan and strings", "[ Owner = \"bob\"; Requirements = true; Rank = TARGET.Score ]", 25, 25},
    {"nan and strings all", "[ Owner = \"bob\"; Requirements = true; Rank = TARGET.Score ]", 0,
     100},
    {"undefined ranks", "[ Owner = \"alice\"; Requirements = TARGET.Cpus > 2; Rank = TARGET.Opt ]",
     5, 5},
    {"error ranks",
     "[ Owner = \"alice\"; Requirements = TARGET.Cpus < 4; Rank = TARGET.Memory / (TARGET.Cpus - "
     "TARGET.Cpus) ]",
     7, 7},
    {"boolean rank", "[ Owner = \"alice\"; Requirements = TARGET.Cpus == 3; Rank = true ]", 3, 3},
    {"no rank", "[ Owner = \"alice\"; Requirements = TARGET.Cpus == 3 ]", 0, 10},
    {"integer one is not true", "[ Owner = \"alice\"; Requirements = 1; Rank = 1 ]", 0, 0},
    {"no requirements", "[ Owner = \"alice\"; Rank = TARGET.Memory ]", 0, 0},
    {"target dependent request attribute",
     "[ Owner = \"alice\"; Need = TARGET.Cpus * 2; Requirements = Need > 4 && TARGET.Memory > 0; "
     "Rank = Need + TARGET.Memory ]",
     12, 12},
    {"current time of the target",
     "[ Owner = \"alice\"; Requirements = TARGET.CurrentTime > 0 || TARGET.Cpus == 1; Rank = "
     "TARGET.Cpus ]",
     4, 4},
    {"unscoped names fall through to the target",
     "[ Owner = \"alice\"; Requirements = Memory > 2000 && Cpus != 0; Rank = -Memory ]", 9, 9},
    {"request precomputed values",
     "[ Owner = \"alice\"; Min = 1000 + 24; Requirements = TARGET.Memory == Min; Rank = "
     "TARGET.Cpus * 1.5 ]",
     6, 6},
    {"nothing matches", "[ Owner = \"carol\"; Requirements = TARGET.Memory > 100000 ]", 0, 0},
};

TEST_F(MatchTest, SerialParallelAndTreeEvaluatorAgree) {
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const auto ref = Reference(*store_, tc.job, tc.limit, false);
    const auto serial = RunMatch(*store_, tc.job, tc.limit, false);
    const auto parallel = RunMatch(*store_, tc.job, tc.limit, true);
    EXPECT_EQ(serial, ref);
    EXPECT_EQ(parallel, ref);
    // The comparisons above would also pass if every path returned nothing, so the size of ref is
    // checked on its own.
    if (tc.wantAtLeast == 0) {
      EXPECT_TRUE(ref.empty());
    } else {
      EXPECT_GE(ref.size(), tc.wantAtLeast);
    }
    // The entry point must give the same rows as the steps that RunMatch chains by hand.
    EXPECT_EQ(Rows(MatchSortedRanked(*store_, Ad(tc.job), tc.limit)), ref);
  }
}

TEST_F(MatchTest, NaNRanksFollowEveryNumberAndPrecedeUnranked) {
  // The request has no Owner, so machines that ask for alice drop out, and those with Requirements
  // = true supply numbers, NaNs and missing ranks. Limit 0 matters: a small limit could cut the
  // list before the first NaN.
  const auto got = RunMatch(*store_, "[ Requirements = true; Rank = TARGET.Score ]", 0, true);
  ASSERT_FALSE(got.empty());
  int phase = 0;  // 0 numbers, 1 NaN, 2 unranked
  bool sawNaN = false, sawUnranked = false;
  // Starting at infinity lets the first number pass the order check whatever its value.
  double last = INFINITY;
  for (const Row& r : got) {
    // hasRank is looked at first, so an unranked row counts as phase 2 whatever its rank field
    // holds.
    const int p = !r.hasRank ? 2 : std::isnan(r.rank) ? 1 : 0;
    // The phase may stay or rise but not fall: 3.5, 0.5, NaN, unranked passes, while a number
    // after a NaN stops the test.
    ASSERT_GE(p, phase) << r;
    phase = p;
    sawNaN |= p == 1;
    sawUnranked |= p == 2;
    if (p == 0) {
      // Checked for numbers only, because any ordering comparison with NaN is false and would fail
      // here.
      EXPECT_LE(r.rank, last);
      last = r.rank;
    }
  }
  EXPECT_TRUE(sawNaN);
  EXPECT_TRUE(sawUnranked);
}

// Resources whose own Requirements are expressions, in forms that the test
// on the stored bytes decides itself and forms it must leave to the tree
// evaluator: every path gives the tree evaluator's answer.
std::string ExprMachine(int i) {
  static const char* const kForms[] = {
      "TARGET.RequestMemory <= Memory && TARGET.RequestCpus <= Cpus",
      "State == \"unclaimed\" && TARGET.RequestCpus <= Cpus",  // strings compare without case
      "TARGET.Owner != \"mallory\" && MY.Memory >= 1024",
      "RequestMemory <= Memory",                 // unscoped, read from the request
      "TARGET.Need > 2 && Cpus > 0",             // a request attribute that reads the resource
      "TARGET.Missing =?= undefined && Cpus >= 2",
      "CurrentTime > 0 && Cpus == 3",            // the clock
      "Derived > TARGET.RequestCpus",            // an expression-valued attribute
      "my.Cpus > 1",                             // a bare scope name
      "member(TARGET.Owner, { \"alice\", \"bob\" }) && Memory > 0",
      "TARGET.RequestMemory <= Memory || Broken",
      "Cpus",                                    // an integer is not true
  };
  constexpr int kN = sizeof kForms / sizeof kForms[0];
  // Cpus repeats every 5 machines and the forms every 12, so any 60 machines in a row pair each
  // form with each Cpus value. Machine 13 takes the State form with Memory 1024, Cpus 3, State
  // "Unclaimed" and KFlops 77 (481 % 101), so alice's request for 2 Cpus matches it with rank 77.
  std::string t = "[ Name = \"e" + std::to_string(i) + "\"; Memory = " + std::to_string((i % 6) * 1024) +
                  "; Cpus = " + std::to_string(i % 5) + "; State = \"" + (i % 3 ? "Unclaimed" : "Claimed") +
                  "\"; KFlops = " + std::to_string((i * 37) % 101) + "; ";
  if (i % 4 == 0) t += "Derived = Cpus + 1; ";
  if (i % 7 == 0) t += "Broken = error; ";
  // Machine 27 shows the effect: its form is RequestMemory <= Memory and its Memory is 3072. Its
  // own RequestMemory of 1 makes that true, while carol's 4096 would make it false.
  if (i % 9 == 0) t += "RequestMemory = 1; ";  // shadows the request's
  t += std::string("Requirements = ") + kForms[i % kN] + " ]";
  return t;
}

TEST(MatchResourceSide, ExpressionRequirementsAgreeWithTheTree) {
  Options o;
  o.Shards = 4;
  o.QueryParallelism = 4;
  auto made = Collection::New(std::move(o));
  ASSERT_TRUE(made) << made.error().message();
  Collection& c = **made;
  std::vector<AdUpdate> batch;
  for (int i = 0; i < 3000; i++) batch.push_back({"e" + std::to_string(i), Tree(ExprMachine(i))});
  ASSERT_TRUE(c.Update(batch));
  // The requests differ in what they leave out as well as in their values: bob's has neither
  // RequestMemory nor Rank, so resources that read the former find it undefined and all his
  // matches are unranked. Owner mallory is refused by the form that excludes that name.
  const char* const jobs[] = {
      "[ Owner = \"alice\"; RequestMemory = 2048; RequestCpus = 2; Requirements = true; Rank = TARGET.KFlops ]",
      "[ Owner = \"mallory\"; RequestMemory = 1024; RequestCpus = 1; Need = TARGET.Cpus + 1; "
      "Requirements = TARGET.Memory > 0; Rank = TARGET.Memory ]",
      "[ Owner = \"bob\"; RequestCpus = 3; Requirements = TARGET.State == \"UNCLAIMED\" ]",
      "[ Owner = \"carol\"; RequestMemory = 4096; RequestCpus = 0; Requirements = TARGET.Cpus != 1; "
      "Rank = -TARGET.KFlops ]",
  };
  for (const char* job : jobs) {
    SCOPED_TRACE(job);
    const auto ref = Reference(c, job, 0, false);
    // With an empty ref the equalities below would prove nothing.
    EXPECT_FALSE(ref.empty());
    EXPECT_EQ(RunMatch(c, job, 0, false), ref);
    EXPECT_EQ(RunMatch(c, job, 0, true), ref);
    // A positive limit changes the flag given to taskMatches as well as the number of rows kept,
    // so it needs a reference of its own.
    EXPECT_EQ(RunMatch(c, job, 10, false), Reference(c, job, 10, false));
    EXPECT_EQ(Rows(MatchSortedRanked(c, Ad(job), 0)), ref);
    // Matches read in place, not decoded, name the same resources.
    auto survivors = matchSurvivorsRankedAs(c, Ad(job), false);
    // Rows are added in survivor order, so the final comparison with ref checks the order as well
    // as names and ranks.
    std::vector<Row> inPlace;
    for (auto& m : survivors) {
      const Value name = survivorAttr(m, c, "Name");
      inPlace.push_back({name.IsString() ? std::string(name.StringView()) : "?", m.hasRank, m.rank});
      // Expressions and absent names are the decoded record's answers.
      for (const char* attr : {"Derived", "Broken", "Absent", "Cpus"}) {
        // Values are compared as text, so undefined and error can be checked in the same way as
        // numbers.
        const std::string got = survivorAttr(m, c, attr).String();
        // materialize gets a copy, so whatever it stores in its argument, m stays as the scan left
        // it for the next attribute read in place.
        rankedMatch copy = m;
        auto ad = materialize(copy, c);
        ASSERT_TRUE(ad);
        EXPECT_EQ(got, ad->EvaluateAttr(attr).String()) << attr;
      }
    }
    EXPECT_EQ(inPlace, ref);
  }
}

TEST(PartialDecodeTest, ClosureHoldsWhatTheMatchTouches) {
  auto c = Collection::New(Options{});
  ASSERT_TRUE(c);
  Collection& st = **c;
  ASSERT_TRUE(st.Put("a", Tree(Wide(0, "Requirements = TARGET.NeedsGPU; HasGPU = true; Cuda = 12; "
                                       "Mips = Base * 2; Base = 700"))));
  const auto recs = Encoded(st);
  ASSERT_EQ(recs.size(), 1u);
  auto job = Ad("[ NeedsGPU = TARGET.HasGPU && TARGET.Cuda > 10; Requirements = true; "
                "Rank = TARGET.Mips ]");
  jobPlan plan = compileJobSide(st, *job);
  auto w = newMatchWorker(job, st, plan, true);
  auto p = closureDecode(recs[0], *w);
  ASSERT_TRUE(p);
  // The closure starts from Requirements and Mips, the name Rank reads. Requirements reads
  // TARGET.NeedsGPU, and the request's NeedsGPU reads HasGPU and Cuda back from the resource; Mips
  // reads Base. Nothing else in the wide record may appear.
  EXPECT_EQ(AttrNames(p), (std::vector<std::string>{"Base", "Cuda", "HasGPU", "Mips",
                                                     "Requirements"}));

  // A call that reads the whole record leaves it to the full decode.
  ASSERT_TRUE(st.Put("a", Tree(Wide(0, "Requirements = eval(\"true\")"))));
  // Putting the same key again replaces the record, so there is still just one to decode.
  const auto evalRecs = Encoded(st);
  ASSERT_EQ(evalRecs.size(), 1u);
  // The worker is the one used above. closureDecode clears its scratch at the start, so ids seen
  // in the first record do not count as seen in this one.
  EXPECT_FALSE(closureDecode(evalRecs[0], *w));

  // Requirements is already the first seed, so its other spelling is dropped, while the remaining
  // names keep their order.
  EXPECT_EQ(buildClosureSeeds({"Mips", "REQUIREMENTS", "Disk"}),
            (std::vector<std::string>{"Requirements", "Mips", "Disk"}));
}

TEST(PartialDecodeTest, WideResourcesMatchAsTheTreeEvaluatorSays) {
  Options o;
  o.Shards = 4;
  auto c = Collection::New(std::move(o));
  ASSERT_TRUE(c);
  Collection& st = **c;
  // The Requirements forms repeat every 4 records and Base every 9, so the first 36 of the 60
  // already pair each form with each Base value.
  for (int i = 0; i < 60; i++) {
    std::string extra = "HasGPU = " + std::string(i % 2 ? "true" : "false") +
                        "; Base = " + std::to_string(i % 9) + "; Mips = Base * 100";
    if (i % 4 == 0) {
      extra += "; Requirements = TARGET.NeedsGPU";
    } else if (i % 4 == 1) {
      extra += "; Requirements = eval(\"Base > 3\")";
    } else if (i % 4 == 2) {
      extra += "; Requirements = Base > 2 && TARGET.Owner == \"alice\"";
    } else {
      extra += "; Requirements = true";
    }
    ASSERT_TRUE(st.Put("k" + std::to_string(i), Tree(Wide(i, extra))));
  }
  // NeedsGPU reads the resource in the first request and is a constant in the second. Record 6 has
  // Base 6 and wants Base > 2 and the owner alice, so it matches the first request with rank 600
  // and not the second.
  for (const char* job :
       {"[ Owner = \"alice\"; NeedsGPU = TARGET.HasGPU; Requirements = TARGET.Base >= 1; "
        "Rank = TARGET.Mips ]",
        "[ Owner = \"bob\"; NeedsGPU = true; Requirements = true; Rank = TARGET.Mips + 1 ]"}) {
    SCOPED_TRACE(job);
    // The limits cover all matches, a single one, a handful, and more than the 60 records stored.
    for (std::int64_t limit : {0, 1, 5, 100}) {
      EXPECT_EQ(RunMatch(st, job, limit, false), Reference(st, job, limit, false));
    }
  }
}

TEST(MatchSortTest, RanksOrderHigherFirstAndKeepScanOrderOfTies) {
  std::vector<rankedMatch> s(5);
  const double ranks[] = {2, 5, 5, 0, 1};
  const bool has[] = {true, true, true, false, true};
  for (int i = 0; i < 5; i++) {
    s[i].rank = ranks[i];
    s[i].hasRank = has[i];
    // The wire field serves here as a tag with the scan position, so the order can be read back as
    // a string of digits.
    s[i].wire = std::to_string(i);
  }
  // Copied before sorting, since sortSurvivors reorders its argument and keepBest is to be tested
  // on scan order.
  auto best = s;
  sortSurvivors(s);
  std::string order;
  for (const auto& m : s) order += m.wire;
  // Entries 1 and 2 tie at 5 and stay in scan order, then come 0 with rank 2 and 4 with rank 1.
  // Entry 3 has no rank and goes last.
  EXPECT_EQ(order, "12043");
  // The best three stay in scan order; an unranked one and the lower ranks go.
  keepBest(best, 3);
  order.clear();
  for (const auto& m : best) order += m.wire;
  EXPECT_EQ(order, "012");
  // A count above the size leaves the list as it is.
  keepBest(best, 5);
  EXPECT_EQ(best.size(), 3u);
}

TEST(MatchStoreTest, SmallStoreEntryPoints) {
  Options o;
  o.Shards = 2;
  auto c = Collection::New(std::move(o));
  ASSERT_TRUE(c);
  Collection& st = **c;
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(st.Put("k" + std::to_string(i),
                       Tree("[ Name = \"m" + std::to_string(i) + "\"; Memory = " +
                            std::to_string(i * 100) + "; Requirements = true ]")));
  }
  // Memory runs from 0 to 900 in steps of 100, so seven resources qualify, m3 to m9, and the best
  // three are m9, m8 and m7. Zero and negative limits both return all seven.
  const char* job = "[ Requirements = TARGET.Memory >= 300; Rank = TARGET.Memory ]";
  auto top = MatchSorted(st, Ad(job), 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(NameOf(top[0]), "m9");
  EXPECT_EQ(NameOf(top[2]), "m7");
  EXPECT_EQ(MatchSorted(st, Ad(job), 0).size(), 7u);
  EXPECT_EQ(MatchSorted(st, Ad(job), -1).size(), 7u);
  EXPECT_TRUE(MatchSorted(st, nullptr, 3).empty());

  // Literal resource Requirements and a Rank over stored literals: decided
  // without decoding; only the kept survivors are decoded later.
  auto j2 = Ad(job);
  jobPlan plan = compileJobSide(st, *j2);
  ASSERT_TRUE(plan.req);
  ASSERT_TRUE(plan.rank);
  auto deferred = taskMatches(st, j2, plan, true, false);
  ASSERT_EQ(deferred.size(), 7u);
  for (const rankedMatch& m : deferred) {
    EXPECT_FALSE(m.ad);
    EXPECT_FALSE(m.wire.empty());
    EXPECT_TRUE(m.hasRank);
  }

  int n = 0;
  // The visitor returns true on its first call and false on its second, which has to end the walk
  // with five matches unvisited.
  Match(st, Ad(job))([&](const std::shared_ptr<Rovel>&) { return ++n < 2; });
  EXPECT_EQ(n, 2);

  // A filter of blanks only counts as no filter, not as a parse error.
  auto blank = MatchSortedRankedFiltered(st, Ad(job), "  \t ", 0);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->size(), 7u);
  // The filter has to act before the limit. It leaves m3, m4 and m5, of which the best two are
  // kept; cutting to two first would keep m9 and m8, and the filter would then remove both.
  auto filtered = MatchSortedRankedFiltered(st, Ad(job), "Memory < 600", 2);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ(NameOf((*filtered)[0].Ad), "m5");
  EXPECT_TRUE((*filtered)[0].HasRank);
  EXPECT_EQ((*filtered)[0].Rank, 500);
  // A filter that does not parse gives an error, which a caller can tell apart from an empty
  // result.
  EXPECT_FALSE(MatchSortedRankedFiltered(st, Ad(job), "Memory <", 2));

  // The caller's request keeps its own target link.
  auto j = Ad(job);
  auto other = Ad("[ Memory = 1 ]");
  // Linked before the call, so a match that left the request pointing elsewhere, or at nothing,
  // fails the check below.
  j->SetTarget(other);
  (void)MatchSortedRanked(st, j, 0);
  EXPECT_EQ(j->GetTarget(), other);
  j->SetTarget(nullptr);
}

// Requests nested as deep as hostile ones: a record a million levels deep as an
// attribute, a Requirements chain of a million conjuncts, a sum beyond the depth
// limit. Each is matched (the deep sum's error matches nothing) in time linear in
// its size, on the serial and the parallel path alike.
TEST(MatchStoreTest, DeepRequests) {
  for (int shards : {1, 2}) {
    Options o;
    o.Shards = shards;
    auto c = Collection::New(std::move(o));
    ASSERT_TRUE(c);
    Collection& st = **c;
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(st.Put("k" + std::to_string(i), Tree("[ Name = \"m" + std::to_string(i) + "\"; Memory = " +
                                                        std::to_string(i * 100) + "; Requirements = true ]")));
    }
    struct Case {
      std::string job;
      // The counts follow from Memory 0, 100, 200 and 300: three are above 0 and two are at least
      // 200. Rank does not decide whether a resource matches, so the nested selection in the last
      // case still expects three.
      size_t matches;
    } cases[] = {
        {"[ a = " + deep::Records(1000000) + "; Requirements = a isnt undefined && TARGET.Memory > 0; Rank = 1 ]",
         3},
        {"[ Requirements = " + deep::And(1000000, "TARGET.Memory >= 200") + " ]", 2},
        {"[ Requirements = " + deep::Plus(5000, "TARGET.Memory") + " > 0 ]", 0},
        {"[ Requirements = TARGET.Memory > 0; Rank = " + deep::Selects(100000, "a") + "; a = [ a = 1 ] ]", 3},
    };
    for (const auto& m : cases) {
      // The request can be millions of characters long, so a failure prints only its first 60.
      EXPECT_EQ(MatchSorted(st, Ad(m.job), 0).size(), m.matches) << shards << " " << m.job.substr(0, 60);
    }
  }
}

TEST(MatchStoreTest, RedactedMatchSeesSealedAttributesAsUndefined) {
  Options o;
  o.Shards = 2;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  o.EncryptedAttrs = {"Owner"};
  auto c = Collection::New(std::move(o));
  ASSERT_TRUE(c) << c.error().message();
  Collection& st = **c;
  st.setInlineForOpen(true);
  ASSERT_TRUE(st.Put("a", Tree("[ Name = \"a\"; Owner = \"alice\"; Requirements = true ]")));
  ASSERT_TRUE(st.Put("b", Tree("[ Name = \"b\"; Owner = \"bob\"; Requirements = true ]")));
  // The two halves tell the modes apart. With Owner readable only a matches; with Owner hidden the
  // second half is true for both records, so the count goes from 1 to 2.
  const char* job = "[ Requirements = TARGET.Owner == \"alice\" || TARGET.Owner is undefined ]";
  for (bool redacted : {false, true}) {
    SCOPED_TRACE(redacted);
    EXPECT_EQ(RunMatch(st, job, 0, false, redacted), Reference(st, job, 0, redacted));
    EXPECT_EQ(RunMatch(st, job, 5, false, redacted), Reference(st, job, 5, redacted));
  }
  auto plain = MatchSortedRanked(st, Ad(job), 0);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(NameOf(plain[0].Ad), "a");
  auto red = MatchSortedRedacted(st, Ad(job), 0);
  ASSERT_EQ(red.size(), 2u);
  // Hiding Owner during the match is not enough: the returned records must not give its value
  // either.
  for (const auto& ad : red) EXPECT_FALSE(ad->EvaluateAttrString("Owner"));
}

TEST(MatchStoreTest, ChildrenMatchOnInheritedAttributesAndParentsNeverReturn) {
  Options o;
  o.Shards = 2;
  // The parent key is the part before the first slash: "p/1" has the parent "p", and "p" itself
  // has none. The result is copied into a string because k is only a view.
  o.ParentKeyFor = [](std::string_view k) -> std::optional<std::string> {
    auto slash = k.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(k.substr(0, slash));
  };
  o.IsStructural = [](std::string_view k) { return k.find('/') == std::string_view::npos; };
  auto c = Collection::New(std::move(o));
  ASSERT_TRUE(c);
  Collection& st = **c;
  ASSERT_TRUE(st.Put("p", Tree("[ Name = \"p\"; Site = \"north\"; Requirements = true ]")));
  ASSERT_TRUE(st.Put("q", Tree("[ Name = \"q\"; Site = \"south\"; Requirements = true ]")));
  for (int i = 0; i < 6; i++) {
    const std::string k = (i % 2 ? "p/" : "q/") + std::to_string(i);
    // The children have neither Site nor Requirements, so they can match only through what they
    // inherit.
    ASSERT_TRUE(st.Put(k, Tree("[ Name = \"c" + std::to_string(i) + "\"; Slot = " +
                               std::to_string(i) + " ]")));
  }
  const char* job = "[ Requirements = TARGET.Site == \"north\"; Rank = TARGET.Slot ]";
  const auto got = Rows(MatchSortedRanked(st, Ad(job), 0));
  // Odd numbers go under p, whose Site is north, which gives slots 5, 3 and 1 by falling rank. The
  // record p has the right Site and Requirements too, but as a structural key it must stay out.
  const std::vector<Row> want = {{"c5", true, 5}, {"c3", true, 3}, {"c1", true, 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(RunMatch(st, job, 2, true), (std::vector<Row>{want[0], want[1]}));
}

}  // namespace
}  // namespace rovel::collections
