/*
 * Runs joins against small catalogs and checks when the outer-driven path is taken, what it
 * answers and where it stops. The fixture builds an indexed archive for the inner side and a
 * streamed archive for the outer side, then joins them with a MaxHashRows usually set below the
 * inner side's size, which pushes the planner away from hashing that side whole. JoinStats shows
 * which path really ran, and the rows are often compared with those of a second run made through
 * `hashed`. Other tests call batchKeys and mixedKeyQuery directly, without a join. The last
 * fixture repeats the comparison for a keyless reader, with an archive that lacks the hidden
 * attributes as the reference.
 */
#include "rovel/db/join/join_outer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "rovel/collections/wire/decode.h"
#include "rovel/db/archive.h"
#include "rovel/db/join/join_explain.h"
#include "rovel/db/join/join_test_util.h"
#include "rovel/db/join/join_wire.h"

namespace rovel::db {
namespace {

// The numbers in the tests follow from the archive's shape: with n = 3000 and distinct = 300, each
// k from 0 to 299 has 3000 / 300 = 10 records, so one outer row with a key in that range yields
// ten joined rows.
struct JoinOuter : JoinCatalog {
  // An archive indexed on k (numeric) and host (categorical) with `n` records,
  // k = i % distinct, host = "m<k>", sealed into small segments.
  std::shared_ptr<ArchiveTable> indexedArchive(const std::string& name, int n, int distinct,
                                               const std::string& extra = "") {
    ArchiveConfig cfg;
    cfg.SegmentSize = 16384;
    cfg.CategoricalAttrs = {"host"};
    cfg.ValueAttrs = {"k"};
    auto a = cat->CreateArchiveTable(name, cfg);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return nullptr;
    // The stored host has a capital M, so a lookup for "m7" finds its records only by ignoring
    // case. `extra` is pasted straight after the cpus value, so a non-empty one must begin with
    // its own "; ".
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE((*a)->Append(parseRec(fmt::format("[ id = {}; k = {}; host = \"M{}\"; cpus = {}{} ]", i,
                                                    i % distinct, i % distinct, i % 3, extra))));
    }
    (void)(*a)->store().Reindex();
    return *a;
  }
  // The outer side as an archive: read in a fixed order, so the build-side
  // planner keeps it streamed whatever the inner side's size.
  void outer(const std::string& name, int n, const std::string& key = "x", int mod = 1000000) {
    // With the default `mod` the outer keys are all distinct for the row counts used here. A
    // smaller one makes keys repeat, as n = 130 and mod = 100 give 0..99 and then 0..29.
    std::vector<std::string> recs;
    for (int i = 0; i < n; ++i) recs.push_back(fmt::format("[ o = {}; {} = {} ]", i, key, i % mod));
    archive(name, recs);
  }
  // In each JoinEqui the first half belongs to the left (scan) side and the second to the right
  // (inner) side. The aliases are part of what tests expect: "b" turns up in ProbeSteps and in the
  // row-limit message.
  static JoinSpec two(const std::string& l, const std::string& r, std::vector<JoinEqui> equi,
                      JoinKind kind = JoinInner) {
    JoinSpec s;
    s.Kind = kind;
    s.Left = side(l, "a");
    s.Right = side(r, "b");
    s.Equi = std::move(equi);
    return s;
  }
  // Gives the reference answer: the same spec with two tuning switches off and, unless the caller
  // passes others, default limits, under which the 3000-record side fits. It leaves `tuning` at
  // its defaults, so whatever a test had set there is gone after the call.
  std::vector<std::string> hashed(const JoinSpec& s, JoinLimits lim = {}) {
    tuning = {false, false};
    auto r = run(s, lim);
    tuning = {};
    EXPECT_EQ(r.err, "");
    return r.rows;
  }
};

// planOuterDriven's fourth step compares the explained plan with the literal "indexed". If explain
// worded these lookups differently, the planner would quietly decline and joins would run on the
// ordinary paths, so the words themselves are pinned here.
TEST_F(JoinOuter, ArchiveIndexAnswersKeyLookups) {
  auto a = indexedArchive("jobs", 3000, 300);
  ASSERT_TRUE(a);
  auto ex = a->Explain("member(k, { 0 })");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Plan, "indexed") << ex->Reason;
  // A string index serves string keys only: an integer key is no lookup
  // there, so the decision asks with a string key as well.
  auto hx = a->Explain("member(host, { 0 })");
  ASSERT_TRUE(hx);
  EXPECT_EQ(hx->Plan, "parallel-scan") << hx->Reason;
  auto hs = a->Explain("member(host, { \"\" })");
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->Plan, "indexed") << hs->Reason;
}

TEST_F(JoinOuter, Decisions) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 300));
  ASSERT_TRUE(indexedArchive("few", 500, 500));
  table("mut", {"[ k = 1 ]", "[ k = 2 ]"});
  {
    // No categorical or value attributes are configured, so k has no index here and the planner
    // declines at its index step although the side is over the row limit.
    ArchiveConfig cfg;
    auto plain = cat->CreateArchiveTable("plain", cfg);
    ASSERT_TRUE(plain);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE((*plain)->Append(parseRec(fmt::format("[ k = {} ]", i % 300))));
  }
  outer("o20", 20);
  // The o3 cases use default limits, so the pair estimate decides. It is about ceil(3 * 3000 /
  // 300) = 30 pairs against `jobs` and ceil(3 * 500 / 500) = 3 against `few`. Both are under
  // kOuterSmallPairs, where the small-side tests can still decline the plan.
  outer("o3", 3, "x", 3);
  struct tc {
    const char* name;
    std::function<JoinSpec()> spec;
    // The first field is MaxHashRows: 1000 is under the 3000 records of `jobs`, which marks the
    // side too big and skips the pair estimate. The second is MaxHashBytes: whatever the width,
    // the size estimate is at least 180 * 3000 = 540000 bytes, well over 100000. A row limit of 63
    // declines because it is one less than a batch.
    JoinLimits lim;
    bool driven;
  } cases[] = {
      {"a mutable inner side", [] { return two("o20", "mut", {{"x", "k"}}); }, {1000}, false},
      {"an archive without an index on the key", [] { return two("o20", "plain", {{"x", "k"}}); }, {1000}, false},
      {"too large for MaxHashRows", [] { return two("o20", "jobs", {{"x", "k"}}); }, {1000}, true},
      {"too large for MaxHashBytes", [] { return two("o20", "jobs", {{"x", "k"}}); }, {0, 100000}, true},
      {"MaxHashRows under one batch", [] { return two("o20", "jobs", {{"x", "k"}}); }, {63}, false},
      {"two equality keys",
       [] { return two("o20", "jobs", {{"x", "k"}, {"o", "id"}}); }, {1000}, false},
      {"a computed row half", [] { return two("o20", "jobs", {{"x + 0", "k"}}); }, {1000}, false},
      {"a computed side half", [] { return two("o20", "jobs", {{"x", "k + 0"}}); }, {1000}, false},
      {"a band beside the key",
       [] {
         // The planner counts equality keys only, so a band on the same step does not make it
         // decline.
         auto s = two("o20", "jobs", {{"x", "k"}});
         s.Band = {{"cpus", "1", "", false, false}};
         return s;
       },
       {1000}, true},
      {"a chain of three sides",
       [] {
         // Two steps decline at the planner's first check, before any table or index is looked at.
         JoinSpec s;
         s.Left = side("o20", "a");
         s.Steps = {JoinStep{JoinInner, side("jobs", "b"), {}, {{"x", "k"}}, {}},
                    JoinStep{JoinInner, side("o3", "c"), {}, {{"b.k", "x"}}, {}}};
         return s;
       },
       {1000}, false},
      {"an inner constraint beside the key lookup",
       [] {
         // The constraint is explained again together with the key lookup, and the pair must still
         // come out as indexed. Here k supplies the index, since cpus has none.
         auto s = two("o20", "jobs", {{"x", "k"}});
         s.Right.Constraint = "cpus >= 1";
         return s;
       },
       {1000}, true},
      {"an inner constraint that does not parse",
       [] {
         // A constraint that cannot be parsed only makes the planner decline. Any error comes from
         // the ordinary path, and the loop below then skips the row comparison.
         auto s = two("o20", "jobs", {{"x", "k"}});
         s.Right.Constraint = "k ==";
         return s;
       },
       {1000}, false},
      {"a small inner side is hashed whole", [] { return two("o3", "few", {{"x", "k"}}); }, {}, false},
      {"few pairs against a large inner side: probes serve it", [] { return two("o3", "jobs", {{"x", "k"}}); }, {}, false},
      {"a left join", [] { return two("o20", "jobs", {{"x", "k"}}, JoinLeft); }, {1000}, true},
  };
  for (const auto& c : cases) {
    JoinStats st;
    auto r = run(c.spec(), c.lim, &st);
    // The counter rises only after a batch has been staged, so a value above zero proves that the
    // path ran and was not merely planned.
    const bool driven = st.OuterDrivenBatches > 0;
    EXPECT_EQ(driven, c.driven) << c.name << " (" << r.err << ")";
    if (driven) {
      // Without this check, a driven run that broke off early would be passed over by the
      // `continue` below.
      EXPECT_TRUE(r.end.Complete()) << c.name;
    }
    if (!r.err.empty() || !r.end.Complete()) continue;  // refused, or the ordinary path met its limits
    auto rows = r.rows;
    // The case's own limits are left out on purpose: under a limit of 1000 rows the 3000-record
    // side could not be hashed whole. Both answers are sorted because this test asks for the same
    // rows, not the same order.
    auto plain = hashed(c.spec());
    std::sort(rows.begin(), rows.end());
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(rows, plain) << c.name;
    if (driven) {
      EXPECT_EQ(st.ProbeAttr, "k") << c.name;
      ASSERT_EQ(st.ProbeSteps.size(), 1u) << c.name;
      EXPECT_EQ(st.ProbeSteps[0].Alias, "b") << c.name;
      EXPECT_EQ(st.ProbeSteps[0].Attr, "k") << c.name;
    }
  }
}

TEST_F(JoinOuter, BatchKeys) {
  // batchKeys reads nothing of the plan but rowAttr, so no archive or step is needed.
  outerDriven d;
  d.rowAttr = "x";
  struct tc {
    const char* name;
    std::vector<std::string> vals;  // "undefined": the attribute is missing
    // Values are compared after conversion to a real, so 2.0 adds nothing after 2, and true
    // already stands for 1 when 1 arrives. 9007199254740993 rounds to 2^53, which is not below
    // kExactIntLimit, and so lands in `reals`.
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> strings;
    // The spellings looked up (empty: the strings themselves), and whether
    // the batch reads the side lowered instead.
    std::vector<std::string> lookups = {};
    // "kikikik" has two spellings for each of its seven letters, 2^7 = 128 in all, more than the
    // 64 allowed. Once `whole` is set later strings are no longer expanded, so "ab" adds no lookup
    // either and the list stays empty.
    bool whole = false;
  } cases[] = {
      {"numbers meet as reals", {"2", "2.0", "true", "1", "false"}, {2, 1, 0}, {}, {}},
      {"strings meet ignoring case", {"\"Alpha\"", "\"alpha\"", "\"ALPHA\"", "\"b\""}, {}, {}, {"alpha", "b"}},
      {"fractions are reals", {"2.5", "3", "2.5", "-0.25"}, {3}, {2.5, -0.25}, {}},
      {"no key", {"undefined", "{ 1 }", "[ a = 1 ]", "error"}, {}, {}, {}},
      {"beyond exact integers", {"9007199254740993", "1e300"}, {}, {9007199254740992.0, 1e300}, {}},
      // == folds ASCII only, so every letter that another code point lowers
      // to is asked for in that spelling too.
      {"the Kelvin sign and the dotted capital I",
       {"\"\xe2\x84\xaa" "b\"", "\"KB\"", "\"Id\""},
       {},
       {},
       {"kb", "id"},
       {"kb", "\xe2\x84\xaa" "b", "id", "\xc4\xb0" "d"}},
      {"a small letter past ASCII and its capital", {"\"\xc3\x89t\xc3\xa9\""}, {}, {}, {"\xc3\xa9t\xc3\xa9"},
       {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\x89", "\xc3\x89t\xc3\x89"}},
      {"the long s and the dotless i lower to themselves", {"\"\xc5\xbf\"", "\"\xc4\xb1\""}, {}, {},
       {"\xc5\xbf", "\xc4\xb1"}},
      {"too many spellings read the side", {"\"kikikik\"", "\"ab\""}, {}, {}, {"kikikik", "ab"}, {}, true},
  };
  for (const auto& c : cases) {
    // `rows` holds bare pointers, so `own` has to keep the rows alive until batchKeys has
    // returned.
    std::vector<std::unique_ptr<joinRow>> own;
    std::vector<const joinRow*> rows;
    for (const auto& v : c.vals) {
      auto rec = Rovel::FromAST(parseRec(v == "undefined" ? "[ y = 1 ]" : "[ x = " + v + " ]"));
      own.push_back(std::make_unique<joinRow>(rec));
      rows.push_back(own.back().get());
    }
    const batchKeySet ks = batchKeys(d, rows);
    EXPECT_EQ(ks.ints, c.ints) << c.name;
    EXPECT_EQ(ks.reals, c.reals) << c.name;
    EXPECT_EQ(ks.strings, c.strings) << c.name;
    // An empty expected list stands for "same as the strings", except where `whole` is expected:
    // there it means that the lookups really are empty.
    EXPECT_EQ(ks.lookups, c.lookups.empty() && !c.whole ? c.strings : c.lookups) << c.name;
    EXPECT_EQ(ks.whole, c.whole) << c.name;
    // A batch without any key also counts as intOnly. That does no harm in outerStage, which
    // returns on a zero key count before it picks a lookup.
    EXPECT_EQ(ks.intOnly(), c.reals.empty() && c.strings.empty()) << c.name;
  }
}

// The compiled expressions are evaluated on single records, with no index involved. The first
// query must accept a real and a string in other capitals. The second must need both halves: "M1"
// equals "m1" and passes, while "m2" has the right k but fails the constraint.
TEST_F(JoinOuter, MixedKeyQueryText) {
  auto q = mixedKeyQuery("k", {2, 1}, {2.5}, {"alpha"}, nullptr);
  ASSERT_TRUE(q);
  auto w = parser::ParseExpr("host == \"m1\"");
  ASSERT_TRUE(w);
  auto qw = mixedKeyQuery("k", {7}, {}, {}, *w);
  ASSERT_TRUE(qw);
  const auto m = Rovel::FromAST(parseRec("[ k = 2.5 ]"));
  const auto n = Rovel::FromAST(parseRec("[ k = \"ALPHA\" ]"));
  const auto o = Rovel::FromAST(parseRec("[ k = 3 ]"));
  EXPECT_TRUE(isTrue(m->EvaluateExpr(q->Expr())));
  EXPECT_TRUE(isTrue(n->EvaluateExpr(q->Expr())));
  EXPECT_FALSE(isTrue(o->EvaluateExpr(q->Expr())));
  const auto p = Rovel::FromAST(parseRec("[ k = 7; host = \"M1\" ]"));
  const auto r = Rovel::FromAST(parseRec("[ k = 7; host = \"m2\" ]"));
  EXPECT_TRUE(isTrue(p->EvaluateExpr(qw->Expr())));
  EXPECT_FALSE(isTrue(r->EvaluateExpr(qw->Expr())));
}

// Keys are distinct within a batch only. Keys 0 to 27 are looked up in batch 1 and again in batch
// 2, which is why ProbeKeys reaches 130 although the outer side has just 100 different keys.
TEST_F(JoinOuter, BatchesOfSixtyFour) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 300));
  outer("o130", 130, "x", 100);  // keys 0..99, then 0..29 again
  JoinSpec s = two("o130", "jobs", {{"x", "k"}});
  JoinStats st;
  auto r = run(s, {1000}, &st);
  ASSERT_EQ(r.err, "");
  EXPECT_TRUE(r.end.Complete());
  EXPECT_EQ(st.OuterDrivenBatches, 3);
  // Batch 1: keys 0..63; batch 2: 64..99 and 0..27; batch 3: 28, 29.
  EXPECT_EQ(st.ProbeKeys, 64 + 64 + 2);
  EXPECT_EQ(st.ProbeSteps[0].Keys, st.ProbeKeys);
  EXPECT_EQ(st.ScanRows, 130);
  // HashRows is the largest single batch, not a sum: the batches stage 640, 640 and 20 records.
  EXPECT_EQ(st.HashRows, 640);  // 64 keys of 10 records each
  EXPECT_EQ(r.rows.size(), 1300u);
  // Compared without sorting, so this also pins the row order to that of the hash join.
  EXPECT_EQ(r.rows, hashed(s));
}

// Wire-form rows of an outer-driven join decode to the records Join gives,
// and explain reports the decision the run takes, with its key attribute.
TEST_F(JoinOuter, WireRowsAndExplainFollowTheOuterDrivenRun) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 300));
  outer("o130", 130, "x", 100);
  JoinSpec s = two("o130", "jobs", {{"x", "k"}});
  s.Left.Project = std::vector<std::string>{"o", "x"};
  // The join key k is not among the projected attributes, so matching must not depend on what the
  // output rows carry.
  s.Right.Project = std::vector<std::string>{"id", "host"};
  JoinStats st;
  auto want = run(s, {1000}, &st);
  ASSERT_EQ(want.err, "");
  ASSERT_EQ(st.OuterDrivenBatches, 3);

  JoinStats wst;
  auto seq = joinWireTuned(*cat, s, {1000}, false, &wst, tuning);
  ASSERT_TRUE(seq) << seq.error().message();
  std::vector<std::string> got;
  JoinEnd end = (*seq)([&](std::string_view row) {
    auto tree = wire::Decode(row, nullptr);
    EXPECT_TRUE(tree);
    // The "?" keeps a failed decode from being dereferenced and still makes the comparison with
    // `want.rows` fail.
    got.push_back(tree ? joinRowText(*Rovel::FromAST(*tree)) : "?");
    return true;
  });
  EXPECT_TRUE(end.Complete()) << (end.Err ? end.Err->message() : "");
  EXPECT_EQ(wst.OuterDrivenBatches, 3);
  EXPECT_EQ(got, want.rows);

  // Explain gets the same limits as the runs, because the decision depends on them: 1000 is what
  // makes `jobs` too big to hash.
  auto e = ExplainJoin(*cat, {1000}, s);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->OuterDriven);
  ASSERT_EQ(e->Steps.size(), 1u);
  EXPECT_EQ(e->Steps[0].ProbeAttr, "k");
}

TEST_F(JoinOuter, StringKeysAndMixedBatches) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 300));
  archive("hosts", {"[ h = \"m7\" ]", "[ h = \"M8\" ]", "[ h = 3 ]", "[ h = \"nowhere\" ]"});
  archive("mixed", {"[ x = 7 ]", "[ x = 2.5 ]", "[ x = \"8\" ]", "[ x = true ]"});
  // Both outer sides mix numbers and strings, so their single batch goes through mixedKeyQuery and
  // not the integer lookup. In `hosts`, "m7" and "M8" find ten records each, while 3 and "nowhere"
  // find none. In `mixed`, the string "8" must not meet the integer 8.
  for (const auto& s : {two("hosts", "jobs", {{"h", "host"}}), two("mixed", "jobs", {{"x", "k"}})}) {
    JoinStats st;
    auto r = run(s, {1000}, &st);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(st.OuterDrivenBatches, 1);
    EXPECT_EQ(r.rows, hashed(s));
    EXPECT_FALSE(r.rows.empty());
  }
}

// The key lowers every code point while the index's lookup folds ASCII
// letters only: a batch still meets the records whose key equals its own
// (the Kelvin sign and k, the dotted capital I and i), and no others (the
// long s and the dotless i lower to themselves), whether it asks for the
// keys' spellings or reads the side lowered.
TEST_F(JoinOuter, StringKeysMeetAsTheKeyLowersThem) {
  auto a = indexedArchive("jobs", 3000, 300);
  ASSERT_TRUE(a);
  // The literals are split because a hex escape takes in every hex digit that follows, so a "b" or
  // "d" written directly after it would become part of the escape. Lowered, the hosts read: kb
  // twice, id, two that keep their special first letter, sb, and kikikik.
  const char* hosts[] = {"\xe2\x84\xaa" "b", "KB", "\xc4\xb0" "d", "\xc4\xb1" "d", "\xc5\xbf" "b", "sb",
                         "KiK\xc4\xb0\xe2\x84\xaaIk"};
  // Ids start at 5000 to stay clear of the 0..2999 already present. All seven records share k = 0,
  // which plays no part in a join on host.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(a->Append(parseRec(fmt::format("[ id = {}; k = 0; host = \"{}\"; cpus = 1 ]", 5000 + i, hosts[i]))));
  }
  (void)a->store().Reindex();
  struct tc {
    const char* name;
    std::vector<std::string> keys;
    // The sums follow the order of the keys. "kb" meets both the Kelvin sign record and "KB", "ID"
    // meets the dotted capital only, "SB" meets "sb" but not the long s, and "m7" has its ten
    // records. In the second case "kikikik" has too many spellings, which sends the whole batch
    // down the lowered read.
    size_t rows;
  } cases[] = {
      {"spellings asked for", {"\"kb\"", "\"ID\"", "\"SB\"", "\"m7\""}, 2 + 1 + 1 + 10},
      {"the side read lowered", {"\"kikikik\"", "\"\xe2\x84\xaa" "B\"", "\"\xc4\xb1" "D\""}, 1 + 2 + 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> recs;
    for (const auto& k : c.keys) recs.push_back("[ h = " + k + " ]");
    // The case's index in the array gives each one an outer archive of its own name.
    const std::string name = fmt::format("hosts{}", &c - cases);
    archive(name, recs);
    // A missed match loses a row in an inner or semi join but adds one in an anti join, so the
    // kinds together catch errors in both directions.
    for (JoinKind kind : {JoinInner, JoinSemi, JoinAnti}) {
      const JoinSpec s = two(name, "jobs", {{"h", "host"}}, kind);
      JoinStats st;
      auto r = run(s, {1000}, &st);
      ASSERT_EQ(r.err, "") << c.name;
      EXPECT_EQ(st.OuterDrivenBatches, 1) << c.name;
      EXPECT_EQ(r.rows, hashed(s)) << c.name << " " << static_cast<int>(kind);
      // The expected counts are numbers of pairs, which only the inner join puts out one by one.
      if (kind == JoinInner) {
        EXPECT_EQ(r.rows.size(), c.rows) << c.name;
      }
    }
  }
}

// With no key in the batch, outerStage returns an empty stage without reading the archive. The
// batch still counts and its rows are still walked, which is how the left and anti joins get to
// put out both outer rows.
TEST_F(JoinOuter, RowsWithoutTheKeyFindNoMatch) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 300));
  archive("nokey", {"[ o = 1 ]", "[ o = 2 ]"});
  for (JoinKind kind : {JoinInner, JoinLeft, JoinAnti}) {
    JoinSpec s = two("nokey", "jobs", {{"x", "k"}}, kind);
    JoinStats st;
    auto r = run(s, {1000}, &st);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(st.OuterDrivenBatches, 1);
    EXPECT_EQ(st.ProbeKeys, 0);
    EXPECT_EQ(st.HashRows, 0);
    EXPECT_EQ(r.rows.size(), kind == JoinInner ? 0u : 2u) << static_cast<int>(kind);
  }
}

TEST_F(JoinOuter, ABatchBeyondMaxHashRowsStops) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 30));  // 100 records per key
  // The first 64 rows already cover all 30 keys, so that batch alone matches 3000 records and
  // breaks off at the 1001st.
  outer("o70", 70, "x", 30);
  JoinSpec s = two("o70", "jobs", {{"x", "k"}});
  JoinStats st;
  auto r = run(s, {1000}, &st);
  ASSERT_EQ(r.err, "");
  ASSERT_TRUE(r.end.Err);
  EXPECT_EQ(r.end.Err->message(),
            "a key batch of the join matched more than 1000 rows from b; narrow it with a constraint on that side");
  // The limit is met while staging, before the batch is counted or any of its rows is walked.
  // Hence no batch and no output, rather than part of an answer.
  EXPECT_EQ(st.OuterDrivenBatches, 0);
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(JoinOuter, LimitStopsBetweenRows) {
  ASSERT_TRUE(indexedArchive("jobs", 3000, 300));
  outer("o130", 130, "x", 100);
  JoinSpec s = two("o130", "jobs", {{"x", "k"}});
  s.Limit = 25;
  JoinStats st;
  auto r = run(s, {1000}, &st);
  EXPECT_TRUE(r.end.LimitReached);
  EXPECT_EQ(r.rows.size(), 30u);  // the third scan row's ten rows all go out
  EXPECT_EQ(st.OuterDrivenBatches, 1);
  // A consumer that stops is obeyed at once, in the middle of the first scan row's ten matches,
  // whereas the limit above is checked only after a scan row is finished.
  auto stopped = run(two("o130", "jobs", {{"x", "k"}}), {1000}, nullptr, false, 5);
  EXPECT_TRUE(stopped.end.Stopped);
  EXPECT_EQ(stopped.rows.size(), 5u);
  // The walk's limits count over the whole join, not per batch.
  JoinStats st2;
  // One batch yields at most 640 rows, so a limit of 700 can be met only by a count that carries
  // on into batch 2, 60 rows in.
  auto r2 = run(two("o130", "jobs", {{"x", "k"}}), {1000, 0, 0, 700}, &st2);
  ASSERT_TRUE(r2.end.Err);
  EXPECT_EQ(r2.end.Err->message(), "the join produced more than 700 rows; narrow it with a constraint");
  EXPECT_EQ(r2.rows.size(), 700u);
  EXPECT_EQ(st2.OuterDrivenBatches, 2);
  JoinStats st3;
  // The third limit caps the pairs examined. It also lies above the 640 of one batch and below the
  // 1300 of the whole join, so it too is reached only across batches.
  auto r3 = run(two("o130", "jobs", {{"x", "k"}}), {1000, 0, 1000}, &st3);
  ASSERT_TRUE(r3.end.Err);
  EXPECT_EQ(r3.end.Err->message(),
            "the join examined more than 1000 candidate pairs; it needs a more selective condition");
}

}  // namespace
}  // namespace rovel::db

namespace rovel::db {
namespace {

// Integers beyond 2^53 meet as reals in the hash keys: the batch lookup finds
// every record the hash join pairs.
TEST_F(JoinOuter, BigIntegersMeetAsTheHashJoinDoes) {
  ArchiveConfig cfg;
  cfg.SegmentSize = 16384;
  cfg.ValueAttrs = {"k"};
  auto a = cat->CreateArchiveTable("big", cfg);
  ASSERT_TRUE(a);
  // These 2000 records put the side over the limit of 1000 rows used below, so the planner regards
  // it as too big to hash.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*a)->Append(parseRec(fmt::format("[ id = {}; k = {} ]", i, i))));
  // As reals these three keys are all 2^53, although the first differs from the second as an
  // integer. The outer 9007199254740993 is therefore looked up as a real and meets all three. With
  // the one record for 7 that makes four rows.
  ASSERT_TRUE((*a)->Append(parseRec("[ id = -1; k = 9007199254740993 ]")));
  ASSERT_TRUE((*a)->Append(parseRec("[ id = -2; k = 9007199254740992 ]")));
  ASSERT_TRUE((*a)->Append(parseRec("[ id = -3; k = 9007199254740992.0 ]")));
  (void)(*a)->store().Reindex();
  archive("from", {"[ x = 9007199254740993 ]", "[ x = 7 ]"});
  JoinSpec s = two("from", "big", {{"x", "k"}});
  JoinStats st;
  auto r = run(s, {1000}, &st);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(st.OuterDrivenBatches, 1);
  EXPECT_EQ(r.rows, hashed(s));
  EXPECT_EQ(r.rows.size(), 4u);
}

// A redacted join reads the archive as a keyless reader: sealed values are
// undefined to its key lookup, its constraint, ON and WHERE terms, and private
// attributes never reach a row; it answers as the same join over records
// without those attributes does.
struct JoinOuterRedacted : JoinOuter {
  // Replaces the base set-up without calling it, and opens the catalog with a pool key configured.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    CatalogConfig c;
    c.Dir = dir.path();
    c.QueryPar = 1;
    auto keys = std::make_shared<std::vector<crypt::KEK>>();
    keys->push_back({"pool-a", crypt::Secret("material-of-pool-a")});
    c.PoolKeys = std::move(keys);
    auto opened = Catalog::OpenCatalogConfig(std::move(c));
    ASSERT_TRUE(opened) << opened.error().message();
    cat = std::move(*opened);
  }
  void fill(const std::string& name, bool withHidden) {
    ArchiveConfig cfg;
    cfg.SegmentSize = 16384;
    cfg.ValueAttrs = {"k"};
    auto a = cat->CreateArchiveTable(name, cfg);
    ASSERT_TRUE(a) << a.error().message();
    if (withHidden) {
      // Secret is declared before the first append, so none of the 3000 records goes in ahead of
      // the setting.
      ASSERT_TRUE((*a)->SetEncryptedAttrs({"Secret"}));
    }
    for (int i = 0; i < 3000; ++i) {
      // The hidden values are the only difference between the two archives; id, k and v are the
      // same in both, which lets their joins be compared row by row.
      const std::string hidden =
          withHidden ? fmt::format("; Secret = \"s{}\"; _velmar_privTok = \"t{}\"", i % 3, i) : "";
      ASSERT_TRUE((*a)->Append(parseRec(fmt::format("[ id = {}; k = {}; v = {}{} ]", i, i % 300, i % 7, hidden))));
    }
    (void)(*a)->store().Reindex();
  }
};

TEST_F(JoinOuterRedacted, AnswersAsWithoutTheHiddenAttributes) {
  fill("sealed", true);
  fill("bare", false);
  // Keys 0..49 come round twice in 100 rows, so each run takes two batches, of 64 and 36 rows.
  outer("o", 100, "x", 50);
  struct tc {
    const char* name;
    std::function<void(JoinSpec&)> change;
  } cases[] = {
      {"whole records", [](JoinSpec&) {}},
      {"projected", [](JoinSpec& s) { s.Right.Project = std::vector<std::string>{"id", "Secret", "_velmar_privTok"}; }},
      {"ON reading a sealed value", [](JoinSpec& s) { s.Cond = {"b.Secret == \"s1\" || b.v == 2"}; }},
      {"WHERE reading a private value", [](JoinSpec& s) { s.Post = {"b._velmar_privTok isnt undefined || b.v == 3"}; }},
      {"a constraint on a sealed value", [](JoinSpec& s) { s.Right.Constraint = "Secret isnt \"s2\" && v >= 1"; }},
      {"a left join", [](JoinSpec& s) {
         // In a left join the condition on the sealed value decides which outer rows go out
         // unmatched, so a value that leaked through would change the answer.
         s.Kind = JoinLeft;
         s.Cond = {"b.Secret == \"s0\""};
       }},
  };
  for (const auto& c : cases) {
    JoinSpec hidden = two("o", "sealed", {{"x", "k"}});
    c.change(hidden);
    // Copied after the change, so both specs carry the same terms, and the one on `bare` names
    // attributes that its records do not have.
    JoinSpec bare = hidden;
    bare.Right.Table = "bare";
    // `tuning` is shared by the fixture's runs, so the flag is cleared straight after this one.
    // Left set, it would redact the two runs below as well.
    tuning.redacted = true;
    JoinStats rs;
    auto red = run(hidden, {1000}, &rs);
    tuning.redacted = false;
    JoinStats bs;
    auto want = run(bare, {1000}, &bs);
    ASSERT_EQ(red.err, "") << c.name;
    EXPECT_TRUE(red.end.Complete()) << c.name;
    // Both runs must take the outer-driven path; otherwise equal rows would say nothing about
    // redaction in its batches.
    EXPECT_GT(rs.OuterDrivenBatches, 0) << c.name;
    EXPECT_GT(bs.OuterDrivenBatches, 0) << c.name;
    // Two empty answers would also be equal, so the reference must hold rows.
    EXPECT_FALSE(want.rows.empty()) << c.name;
    EXPECT_EQ(red.rows, want.rows) << c.name << ": " << (red.end.Err ? red.end.Err->message() : "");
    // A full reader sees the values.
    JoinStats fs;
    // The same spec without redaction has to answer differently. This shows that the hidden values
    // matter in each case, and that the match above is not trivial.
    auto full = run(hidden, {1000}, &fs);
    EXPECT_NE(full.rows, want.rows) << c.name;
  }
}

}  // namespace
}  // namespace rovel::db
