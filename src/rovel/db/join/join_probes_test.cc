/*
 * Checks how index probes are chosen and spelled for a join, first through the literal, sentence
 * and counting helpers alone, then against catalog tables through a fixture. The fixture builds
 * the tables, a two-sided spec and a compiled plan, runs the planner on them and returns its
 * result, while the reasons for its decisions are read from the JoinStats the test passed in.
 * Later tests also run the join with the tuning switches off and compare rows, since a probe may
 * save reads but must not change the result.
 */
#include "rovel/db/join/join_probes.h"

#include <gtest/gtest.h>

#include "rovel/db/join/join_cost.h"
#include "rovel/db/join/join_test_util.h"

namespace rovel::db {
namespace {

// A literal is accepted only when it names the same value again, so the refused cases matter as
// much as the accepted ones. 2^53 + 1 is refused because a double cannot hold it: it would round
// to 2^53 and name a neighbouring key.
TEST(JoinKeyLiterals, ReadBackAsTheSameValue) {
  struct {
    Value v;
    bool ok;
    std::string want;
  } cases[] = {
      {NewBoolValue(true), true, "true"},
      {NewBoolValue(false), true, "false"},
      {NewIntValue(-5), true, "-5"},
      {NewIntValue(1234567), true, "1234567"},
      {NewRealValue(2.5), true, "2.5"},
      {NewRealValue(100000), true, "100000"},
      {NewRealValue(1e6), true, "1e+06"},
      {NewRealValue(1e-5), true, "1e-05"},
      {NewStringValue("a\"b\tc"), true, "\"a\\\"b\\tc\""},
      {NewStringValue("back\\slash\n"), true, "\"back\\\\slash\\n\""},
      // Bytes that are not UTF-8 stay as they are, so the literal names this key.
      {NewStringValue(std::string("o\xff\xfe")), true, "\"o\xff\xfe\""},
      {NewRealValue(std::nan("")), false, ""},
      {NewRealValue(1e300), false, ""},
      {NewIntValue((int64_t{1} << 53) + 1), false, ""},
      {NewUndefinedValue(), false, ""},
      {NewErrorValue(), false, ""},
  };
  // The output is compared for refused values too, so a refusal has to leave the caller's string
  // empty and not half written.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(joinKeyLiteral(c.v, out), c.ok) << c.v.String();
    EXPECT_EQ(out, c.want) << c.v.String();
  }
}

// The sentence has three forms: one attribute is named directly, several are listed after the
// alias, and a pending index takes over the wording. In the last call only Owner is pending, so a
// is not mentioned at all.
TEST(JoinProbeFns, NoIndexSentences) {
  EXPECT_EQ(noIndexWhy("j", {"Owner"}, {}),
            "no index covers j.Owner, so a membership constraint would filter a full scan rather than replace it");
  EXPECT_EQ(noIndexWhy("j", {"a", "b"}, {}),
            "no index covers any of j (a, b), so a membership constraint would filter a full scan rather than "
            "replace it");
  EXPECT_EQ(noIndexWhy("j", {"a", "Owner"}, {"Owner"}),
            "j.Owner is configured for an index but none is built yet (postings appear as segments seal), so a "
            "membership constraint would filter a full scan rather than replace it");
}

// Candidates are matched to attribute names without regard to case, so A finds the two literals of
// a and b the three of B, giving 2 * 3 = 6. A name with no candidate makes the product 0.
TEST(JoinProbeFns, CrossProduct) {
  probeCandidate a, b;
  a.attr = "a";
  a.lits = {"1", "2"};
  b.attr = "B";
  b.lits = {"1", "2", "3"};
  EXPECT_EQ(crossProduct({&a, &b}, {"A", "b"}), 6);
  EXPECT_EQ(crossProduct({&a, &b}, {"a", "c"}), 0);
  probeCandidate big;
  big.attr = "x";
  big.lits.assign(1 << 16, "1");
  // Three factors of 65536 would give 2^48; the result stops at 2^30, so a long tuple cannot
  // overflow the count.
  EXPECT_EQ(crossProduct({&big}, {"x", "x", "x"}), int64_t{1} << 30);
  tupleProbe t;
  t.attrs = {"a", "b"};
  t.add({"1", "\"x\""});
  // Adding the same values again leaves one term, since rows of the FROM side often repeat a
  // tuple.
  t.add({"1", "\"x\""});
  EXPECT_EQ(t.terms, (std::vector<std::string>{"(a == 1 && b == \"x\")"}));
  EXPECT_EQ(t.constraint().second, "");
  tupleProbe none;
  none.attrs = {"a", "b"};
  // A tuple without terms is declined with a sentence and never turned into an empty constraint.
  EXPECT_EQ(none.constraint().second, "no row of the FROM side has a usable value for every component of a+b");
}

struct JoinProbes : JoinCatalog {
  // Jobs with a unique k, an Owner of 50 and a pair (a, b), indexed on all.
  void jobs(const std::string& name, int n, bool index = true) {
    std::vector<std::string> recs;
    for (int i = 0; i < n; ++i) {
      // With 2000 rows each Owner value falls on 40 of them, and since 3 and 5 share no factor,
      // all 15 pairs of a and b occur. The tuple tests need those pairs to exist.
      recs.push_back(fmt::format("[k = {}; Owner = \"o{}\"; a = {}; b = {}]", i, i % 50, i % 3, i % 5));
    }
    table(name, recs);
    if (index) {
      // A failed ASSERT returns from this helper alone, and the calling test goes on without the
      // index.
      ASSERT_TRUE(cat->Table(name).first->AddIndex({"Owner", "a", "b"}, {"k"}));
    }
  }
  // The aliases are fixed here, f for the FROM side and j for the joined one, which is why the
  // expected sentences say j.k or j.Owner.
  JoinSpec step(const std::string& from, const std::string& to, std::vector<JoinEqui> eq, JoinKind kind = JoinInner) {
    JoinSpec s;
    s.Left = side(from, "f");
    JoinStep st;
    st.Kind = kind;
    st.Side = side(to, "j");
    st.Equi = std::move(eq);
    s.Steps.push_back(std::move(st));
    return s;
  }
  joinProbes probe(const JoinSpec& spec, JoinStats& st, JoinLimits lim = kDefaultJoinLimits) {
    auto plan = compileJoin(lim, spec);
    // EXPECT is used because ASSERT needs a function returning void, and this one returns the
    // probes.
    EXPECT_TRUE(plan) << plan.error().message();
    auto ch = chain(spec);
    auto src = joinSource(*cat, std::nullopt, ch->sides[0]);
    EXPECT_TRUE(src);
    // The result carries pointers to rows and not the rows themselves, so the source and the plan
    // are kept in the fixture until the test ends instead of dying with this call.
    sources.push_back(*src);
    plans.push_back(std::move(*plan));
    return planIndexProbes(*cat, *plans.back(), ch->sides, [s = *src](const JoinRowFn& fn) { s->run(fn, true); },
                           st);
  }
  std::vector<std::shared_ptr<joinSourceSeq>> sources;
  std::vector<std::unique_ptr<joinPlan>> plans;
};

// Five rows are held but give three keys: the second 2 is a duplicate and undefined has no usable
// key. The terms follow the bytes of the literals, so 10 sorts between 1 and 2.
TEST_F(JoinProbes, NarrowsToTheKeysInByteOrder) {
  jobs("jobs", 2000);
  table("from", {"[x = 2]", "[x = 10]", "[x = 1]", "[x = 2]", "[x = undefined]"});
  JoinStats st;
  auto p = probe(step("from", "jobs", {{"x", "k"}}), st);
  EXPECT_TRUE(p.read);
  EXPECT_EQ(p.held.size(), 5u);
  ASSERT_EQ(p.cons.size(), 1u);
  EXPECT_EQ(p.cons[0], "(k == 1 || k == 10 || k == 2)");
  ASSERT_EQ(st.ProbeSteps.size(), 1u);
  EXPECT_EQ(st.ProbeSteps[0].Why, "");
  EXPECT_EQ(st.ProbeSteps[0].Keys, 3);
  EXPECT_EQ(st.ProbeSteps[0].EstRecords, 2000);
  EXPECT_EQ(st.ProbeAttr, "k");
  EXPECT_EQ(st.ProbeKeys, 3);
}

// The quote and the tab must be escaped again in the constraint text. A bare quote would end the
// literal early and change what the constraint says.
TEST_F(JoinProbes, StringKeysAreEscaped) {
  jobs("jobs", 2000);
  table("from", {"[o = \"a\\\"b\\tc\"]"});
  JoinStats st;
  auto p = probe(step("from", "jobs", {{"o", "Owner"}}), st);
  EXPECT_EQ(p.cons[0], "(Owner == \"a\\\"b\\tc\")");
}

// Each case stops the planner for a different reason. The estimate shows how far it got: it is 0
// where the step is ruled out before its read is sized, and the record count where the decline
// came later.
TEST_F(JoinProbes, DeclinedSteps) {
  jobs("jobs", 2000);
  jobs("plain", 2000, false);
  jobs("few", 1023);
  table("from", {"[x = 1; o = \"o1\"]"});
  table("none", {"[y = 1]"});
  struct {
    const char* name;
    JoinSpec spec;
    std::string why;
    int64_t est;
  } cases[] = {
      {"right", step("from", "jobs", {{"x", "k"}}, JoinRight),
       "this side's unmatched rows are preserved, so its read may not be narrowed to the keys the streamed side "
       "holds",
       0},
      {"no equality", step("from", "jobs", {}), "the condition has no equality to probe an index with", 0},
      {"computed", step("from", "jobs", {{"x", "k + 1"}}),
       "the equality's table half is computed, so there is no attribute to name", 0},
      {"no index", step("from", "plain", {{"x", "k"}}),
       "no index covers j.k, so a membership constraint would filter a full scan rather than replace it", 0},
      {"small", step("from", "few", {{"x", "k"}}),
       "the hashed side's read visits 1023 records, below the 1024 where narrowing is worth deciding", 1023},
      {"no key", step("none", "jobs", {{"x", "k"}}), "no row of the FROM side has a usable key value", 2000},
  };
  // A declined step still leaves one entry in ProbeSteps, and with a single step its sentence is
  // repeated as the run's ProbeWhy.
  for (auto& c : cases) {
    JoinStats st;
    auto p = probe(c.spec, st);
    EXPECT_TRUE(p.cons.empty()) << c.name;
    ASSERT_EQ(st.ProbeSteps.size(), 1u) << c.name;
    EXPECT_EQ(st.ProbeSteps[0].Why, c.why) << c.name;
    EXPECT_EQ(st.ProbeSteps[0].EstRecords, c.est) << c.name;
    EXPECT_EQ(st.ProbeWhy, c.why) << c.name;
    EXPECT_EQ(st.ProbeAttr, "") << c.name;  // no keys, so no attribute, even where the entry names one
  }
}

// Collecting keys means holding the FROM side in memory, so MaxHashRows bounds it. The limit is
// inclusive: 11 rows against 10 give up, drop what was held and ask for a rescan, while 11 against
// 11 are kept.
TEST_F(JoinProbes, HoldingTheFromSideIsBounded) {
  jobs("jobs", 2000);
  std::vector<std::string> recs;
  for (int i = 0; i < 11; ++i) recs.push_back(fmt::format("[x = {}]", i));
  table("from", recs);
  JoinLimits lim = kDefaultJoinLimits;
  lim.MaxHashRows = 10;
  JoinStats st;
  auto p = probe(step("from", "jobs", {{"x", "k"}}), st, lim);
  EXPECT_TRUE(p.rescan);
  EXPECT_FALSE(p.read);
  EXPECT_TRUE(p.held.empty());
  EXPECT_TRUE(p.cons.empty());
  EXPECT_EQ(st.ProbeSteps[0].Why,
            "the FROM side holds more than 10 rows, so holding it to collect its keys would cost what hashing the "
            "other side costs");
  lim.MaxHashRows = 11;
  JoinStats st2;
  auto q = probe(step("from", "jobs", {{"x", "k"}}), st2, lim);
  EXPECT_TRUE(q.read);
  EXPECT_EQ(q.held.size(), 11u);
}

TEST_F(JoinProbes, KeyCountLimit) {
  jobs("jobs", 3000);
  // 1024 distinct keys are still allowed and 1025 are not. At 1024 the step may yet be declined on
  // cost, so the test only rules out the key count sentence there.
  for (int n : {1024, 1025}) {
    std::vector<std::string> recs;
    for (int i = 0; i < n; ++i) recs.push_back(fmt::format("[x = {}]", i));
    const std::string name = fmt::format("from{}", n);
    table(name, recs);
    JoinStats st;
    auto p = probe(step(name, "jobs", {{"x", "k"}}), st);
    if (n == 1025) {
      EXPECT_EQ(st.ProbeSteps[0].Why, "the FROM side has more than 1024 distinct keys");
    } else {
      EXPECT_NE(st.ProbeSteps[0].Why, "the FROM side has more than 1024 distinct keys");
    }
  }
}

// Four tuples out of 2 * 2 possible pairs exclude nothing that the separate constraints on a and b
// would let through, so the tuple form is dropped and one disjunction per attribute is written.
TEST_F(JoinProbes, CrossProductTuplesFallBackToEachAttribute) {
  jobs("jobs", 2000);
  table("from", {"[x = 1; y = 1]", "[x = 1; y = 2]", "[x = 2; y = 1]", "[x = 2; y = 2]"});
  JoinStats st;
  auto p = probe(step("from", "jobs", {{"x", "a"}, {"y", "b"}}), st);
  EXPECT_EQ(st.ProbeSteps[0].TupleWhy,
            "the FROM side's 4 a+b tuples are the whole cross product of its key values, which the per-attribute "
            "constraint already admits for fewer lookups");
  EXPECT_EQ(p.cons[0], "(a == 1 || a == 2) && (b == 1 || b == 2)");
  EXPECT_EQ(st.ProbeSteps[0].Attr, "a, b");
  EXPECT_EQ(st.ProbeSteps[0].Keys, 4);

  // Two of the four pairs: the tuple constraint admits exactly them.
  table("from2", {"[x = 1; y = 1]", "[x = 2; y = 2]"});
  // Here the per-attribute form would also admit the pairs (1, 2) and (2, 1), which no FROM row
  // holds, so the tuple form is the narrower one.
  JoinStats st2;
  auto q = probe(step("from2", "jobs", {{"x", "a"}, {"y", "b"}}), st2);
  EXPECT_EQ(q.cons[0], "(a == 1 && b == 1) || (a == 2 && b == 2)");
  EXPECT_EQ(st2.ProbeSteps[0].Tuple, "a+b");
  EXPECT_FALSE(st2.ProbeSteps[0].TupleComposite);
}

TEST_F(JoinProbes, ArchiveIndexNotYetBuilt) {
  ArchiveConfig cfg;
  cfg.CategoricalAttrs = {"Owner"};
  auto a = cat->CreateArchiveTable("hist", cfg);
  ASSERT_TRUE(a);
  // 1100 records lie above the 1024 below which a read is too small to narrow, so size is not what
  // declines this step.
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE((*a)->Append(parseRec(fmt::format("[Owner = \"o{}\"]", i % 7))));
  table("from", {"[o = \"o1\"]"});
  JoinStats st;
  probe(step("from", "hist", {{"o", "Owner"}}), st);
  // The pending sentence holds only while no segment has a built index, so it is not checked if
  // sealing has already happened.
  if (!(*a)->HasSealedSidecar()) {
    EXPECT_EQ(st.ProbeSteps[0].Why,
              "j.Owner is configured for an index but none is built yet (postings appear as segments seal), so a "
              "membership constraint would filter a full scan rather than replace it");
  }
}

// Keys whose bytes are not UTF-8, or whose letter case differs, still find
// exactly the rows the unprobed join finds.
TEST_F(JoinProbes, ProbedJoinsKeepEveryMatch) {
  std::vector<std::string> recs;
  for (int i = 0; i < 2000; ++i) recs.push_back(fmt::format("[k = {}; Owner = \"o{}\"]", i, i % 50));
  recs.push_back("[k = -1; Owner = \"x\xff\"]");
  // These bytes are U+FFFD, the character commonly put in place of invalid UTF-8. If the key were
  // cleaned up that way on its way into the constraint, the probe would find this row and lose the
  // one ending in the raw byte.
  recs.push_back("[k = -2; Owner = \"x\xef\xbf\xbd\"]");
  recs.push_back("[k = -3; Owner = \"CaSe\"]");
  table("jobs", recs);
  ASSERT_TRUE(cat->Table("jobs").first->AddIndex({"Owner"}, {}));
  table("from", {"[o = \"x\xff\"]", "[o = \"case\"]", "[o = \"o7\"]"});
  JoinSpec s = step("from", "jobs", {{"o", "Owner"}});
  JoinStats on;
  auto probed = run(s, {}, &on);
  // The reference run has both switches off. They are put back to their defaults afterwards, so
  // that later runs in the same test are not affected.
  tuning = {false, false};
  const std::vector<std::string> plain = run(s).rows;
  tuning = {};
  EXPECT_EQ(on.ProbeSteps[0].Why, "");
  EXPECT_EQ(on.ProbeSteps[0].Keys, 3);
  EXPECT_EQ(probed.rows, plain);
  // The raw byte key and the case-folded key match one row each, and o7 matches 2000 / 50 = 40.
  // The count guards against two runs that agree only because both lost rows.
  EXPECT_EQ(probed.rows.size(), 42u);
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// The key lowers every code point while == folds ASCII letters only: a
// probe names each spelling that lowers to a string key (the Kelvin sign for
// k, the dotted capital I for i, a capital past ASCII), alone and in tuples,
// so the probed join meets what the hashed one meets; a key with too many
// spellings is not probed.
TEST_F(JoinProbes, StringKeysMeetAsTheKeyLowersThem) {
  std::vector<std::string> recs;
  for (int i = 0; i < 2000; ++i) recs.push_back(fmt::format("[k = {}; Owner = \"o{}\"; a = {}]", i, i, i % 3));
  // The literals are split after an escape because a following b or d would be read as one more
  // hex digit.
  const char* owners[] = {"\xe2\x84\xaa" "b", "KB", "\xc4\xb0" "d", "\xc4\xb1" "d", "\xc5\xbf" "b", "sb",
                          "\xc3\xa9t\xc3\xa9", "KiK\xc4\xb0\xe2\x84\xaaIk"};
  for (int i = 0; i < 8; ++i) recs.push_back(fmt::format("[k = {}; Owner = \"{}\"; a = {}]", -1 - i, owners[i], i % 3));
  table("jobs", recs);
  ASSERT_TRUE(cat->Table("jobs").first->AddIndex({"Owner", "a"}, {}));
  struct tc {
    const char* name;
    std::vector<std::string> from;
    std::vector<JoinEqui> eq;
    std::string cons;  // empty: not probed
    size_t rows;
  } cases[] = {
      {"spellings named",
       {"[o = \"kb\"; x = 0]", "[o = \"ID\"; x = 2]", "[o = \"SB\"; x = 1]", "[o = \"\xc3\x89T\xc3\x89\"; x = 0]"},
       {{"o", "Owner"}},
       "(Owner == \"SB\" || Owner == \"id\" || Owner == \"kb\" || Owner == \"\xc3\x89t\xc3\x89\" || "
       "Owner == \"\xc3\x89t\xc3\xa9\" || Owner == \"\xc3\xa9t\xc3\x89\" || Owner == \"\xc3\xa9t\xc3\xa9\" || "
       "Owner == \"\xc4\xb0" "d\" || Owner == \"\xe2\x84\xaa" "b\")",
       2 + 1 + 1 + 1},
      {"too many spellings", {"[o = \"kikikik\"; x = 0]"}, {{"o", "Owner"}}, "", 1},
  };
  // The first case needs nine terms: two each for kb and id, one for sb, and four for the word
  // with two accented letters, each in either case. The dotless i and the long s lower to
  // themselves, so those two rows match nothing. In the second case seven letters with two
  // spellings each make 2^7 = 128, so the step is left unprobed, yet the join must still find its
  // one row.
  for (const auto& c : cases) {
    // The position of the case in the array makes the table name unique, as both cases share one
    // catalog.
    const std::string from = fmt::format("from{}", &c - cases);
    table(from, c.from);
    const JoinSpec s = step(from, "jobs", c.eq);
    JoinStats st;
    auto p = probe(s, st);
    EXPECT_EQ(p.cons.empty() ? "" : p.cons.begin()->second, c.cons) << c.name << ": " << (st.ProbeSteps.empty() ? "" : st.ProbeSteps[0].Why);
    JoinStats on;
    auto probed = run(s, {}, &on);
    tuning = {false, false};
    const std::vector<std::string> plain = run(s).rows;
    tuning = {};
    EXPECT_EQ(probed.rows, plain) << c.name;
    EXPECT_EQ(plain.size(), c.rows) << c.name;
  }
  tupleProbe t;
  t.attrs = {"Owner", "a"};
  addSpellings(t, {{"\"kb\"", "\"\xe2\x84\xaa" "b\""}, {"1"}});
  EXPECT_EQ(t.terms, (std::vector<std::string>{"(Owner == \"kb\" && a == 1)", "(Owner == \"\xe2\x84\xaa" "b\" && a == 1)"}));
  tupleProbe many;
  many.attrs = {"Owner", "a"};
  // The bound counts combinations and not distinct terms: 16 * 8 = 128 exceeds 64 although the
  // literals are all alike.
  addSpellings(many, {std::vector<std::string>(16, "\"x\""), std::vector<std::string>(8, "1")});
  EXPECT_TRUE(many.unwritable);
}

// Booleans meet the numbers 1 and 0, and reals meet equal integers.
TEST_F(JoinProbes, NumericKeysMeetAcrossKinds) {
  jobs("jobs", 2000);
  table("from", {"[x = true]", "[x = false]", "[x = 2.0]", "[x = 1e3]"});
  JoinSpec s = step("from", "jobs", {{"x", "k"}});
  JoinStats on;
  auto probed = run(s, {}, &on);
  tuning = {false, false};
  const std::vector<std::string> plain = run(s).rows;
  tuning = {};
  EXPECT_EQ(probed.rows, plain);
  // The keys become 1, 0, 2 and 1000, and k is unique from 0 to 1999, so each meets exactly one
  // row.
  EXPECT_EQ(plain.size(), 4u);
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// Many keys that reach much of the side: the probe would cost more than the
// scan it replaces.
TEST_F(JoinProbes, CostSentences) {
  jobs("jobs", 2000);
  std::vector<std::string> recs;
  for (int i = 0; i < 40; ++i) recs.push_back(fmt::format("[o = \"o{}\"]", i));
  table("from", recs);
  JoinStats st;
  auto p = probe(step("from", "jobs", {{"o", "Owner"}}), st);
  // Which sentence appears depends on whether the table offers a distinct estimate, so the
  // expected text is built from the same statistics. With an exact estimate, 40 keys at 2000 / 50
  // = 40 records each reach 1600, far above 0.135 * 2000 = 270.
  auto [ndv, ok] = cat->Table("jobs").first->AttrNDV("Owner");
  const int64_t segs = joinSideStats(*cat, "jobs", "Owner").segments;
  if (ok && ndv.Distinct > 0 && ndv.Records > 0) {
    // Integer division gives 0 when the estimate has more distinct values than records, so a key
    // counts as at least one record.
    const int64_t reach = 40 * static_cast<int64_t>(std::max<uint64_t>(1, ndv.Records / ndv.Distinct));
    EXPECT_EQ(st.ProbeSteps[0].Why,
              fmt::format("40 keys reaching about {} records is more than a 0.135 share of the 2000 records the scan "
                          "it replaces would read",
                          reach));
  } else if (40 * segs > 2000) {
    EXPECT_EQ(st.ProbeSteps[0].Why,
              fmt::format("40 keys across {} segments is {} index lookups against a read of 2000 records, which "
                          "costs more than it saves",
                          segs, 40 * segs));
  } else {
    GTEST_SKIP() << "no distinct estimate, and the lookups are cheaper than the scan";
  }
  EXPECT_TRUE(p.cons.empty());
  // The entry names the attribute that was considered even though the step was declined.
  EXPECT_EQ(st.ProbeSteps[0].Attr, "Owner");
  EXPECT_EQ(st.ProbeAttr, "");  // no keys in a constraint
}

}  // namespace
}  // namespace rovel::db
