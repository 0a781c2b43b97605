/*
 * Checks the cost model and the choices of joinplace.h together with the exact sentences that
 * explain them. The first tests call the pure functions directly: the cost of a key batch, the
 * link rule and the reading of distinct-value estimates. The later ones share a fixture that
 * connects an executor to a scripted server, hand it a plan built field by field instead of
 * parsed, and read back the decision of placeJoin or decideKeyBatch. Row counts mostly come from
 * the executor's per-table memo, so each case fixes its own numbers. Expected texts are compared
 * in full, so a change of wording in the implementation must be made here too.
 */
#include "repl/exec/join/joinplace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/join/joinplan.h"
#include "repl/testing/scripted_agg.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/test_util.h"

namespace repl {
namespace {

using testing::ScriptedAgg;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// Up to 512 keys the cost is linear at 20 rows a key, so 512 keys cost 10240. Above that it
// follows a power curve fixed at 80000 rows for 1024 keys: 513 keys cost 80000 * (513/1024)^1.47,
// about 28962. The cost therefore jumps at the boundary instead of joining up smoothly.
TEST(KeyProbeCostRows, TwoPieces) {
  EXPECT_DOUBLE_EQ(keyProbeCostRows(1), 20);
  EXPECT_DOUBLE_EQ(keyProbeCostRows(512), 10240);
  EXPECT_NEAR(keyProbeCostRows(513), 28962, 1);
  EXPECT_DOUBLE_EQ(keyProbeCostRows(1024), 80000);
  EXPECT_DOUBLE_EQ(keyProbeCostRows(0), 0);
}

// One call of placeByLink and its full answer. A link of 0 stands for the default of 500 Mbps,
// which is why those sentences name 500.
struct LinkCase {
  int64_t left, right, link;
  bool inStore;
  std::string why;
};

// k is right rows over left rows, and each extra copy of the left side, k - 1 of them, needs 91
// Mbps. With 60 rows against 10, k is 6 and 5 * 91 = 455 fits in 500, so the store pairs; with 70
// against 10, 6 * 91 = 546 does not fit. An empty left side gives k = 0 rather than a division by
// zero, and a k of at most 1 makes the link irrelevant.
TEST(PlaceByLink, KAgainstTheLink) {
  const LinkCase cases[] = {
      {100, 1000, 0, false,
       "the join expands (k=10.00: 1000 row(s) in b against 100 in a), so the store would ship the left side 9.00 "
       "extra time(s), which needs 819 Mbps to be worth its CPU advantage and the link carries 500"},
      {100, 1000, 1000, true,
       "the join expands (k=10.00: 1000 row(s) in b against 100 in a), so the store ships the left side 9.00 extra "
       "time(s), which needs 819 Mbps to be worth its CPU advantage and the link carries 1000"},
      {10, 60, 0, true,
       "the join expands (k=6.00: 60 row(s) in b against 10 in a), so the store ships the left side 5.00 extra "
       "time(s), which needs 455 Mbps to be worth its CPU advantage and the link carries 500"},
      {10, 70, 0, false,
       "the join expands (k=7.00: 70 row(s) in b against 10 in a), so the store would ship the left side 6.00 extra "
       "time(s), which needs 546 Mbps to be worth its CPU advantage and the link carries 500"},
      {0, 70, 0, true,
       "the join does not expand (k=0.00: 70 row(s) in b against 0 in a), so the store ships no more than this "
       "would at any link capacity"},
      {300, 100, -5, true,
       "the join does not expand (k=0.33: 100 row(s) in b against 300 in a), so the store ships no more than this "
       "would at any link capacity"},
  };
  for (const auto& c : cases) {
    auto d = placeByLink(c.left, "a", c.right, "b", c.link);
    EXPECT_TRUE(d.priced);
    EXPECT_EQ(d.inStore, c.inStore) << c.left << " " << c.right;
    EXPECT_EQ(d.why, c.why);
    EXPECT_EQ(d.leftRows, c.left);
    EXPECT_EQ(d.rightRows, c.right);
  }
}

// One answer of the distinct-value source and what must be made of it. An empty phrase or line is
// not compared, so such a case checks the state and the number alone.
struct NDVCase {
  bool withSource;
  bool found;
  NDVEstimate est;
  std::string attr;
  int state;
  double ndv;
  std::string phrase;
  std::string line;
};

// An error of none or low keeps the estimate as it is, while high or either halves it: 80 becomes
// 40. The last case halves 1 to 0.5 and is raised back to 1, so that the value can stand in a
// denominator. A count of zero is a state of its own, apart from the source finding nothing.
TEST(KeyNDV, StatesPhrasesAndLines) {
  const NDVCase cases[] = {
      {false, false, {}, "k", ndvNotAsked, 0,
       ", counting the narrowed scan as free because this session cannot ask how many distinct values the key has "
       "(the pre-NDV rule)",
       "distinct b.k values: not asked -- this session has no statistics source, so the rule weighs the key count "
       "against the row count alone"},
      {true, true, {7, "exact", "none", 0, "idx"}, "", ndvNotAsked, 0, "", ""},
      {true, false, {}, "k", ndvUnknown, 0,
       ", counting the narrowed scan as free because no index reports how many distinct values the key has -- "
       "which is not the same as its having one",
       "distinct b.k values: unknown -- no index reports them, which is not the same as there being one, so they "
       "are left out of the rule rather than guessed at"},
      {true, true, {0, "exact", "none", 12, "idx"}, "k", ndvNoKeyable, 0,
       ", counting the narrowed scan as free because the index has posted no keyable value for the key at all",
       "distinct b.k values: none the index can key (12 record(s) carry it as something it cannot), so no "
       "statistic here has seen the values this joins on"},
      {true, true, {40, "exact", "none", 0, "segment postings"}, "k", ndvTrusted, 40,
       ", reading about 25 of them because the key has 40 distinct value(s) (exact, cannot read high)",
       "distinct b.k values: 40 (exact, error none: segment postings)"},
      {true, true, {40, "bound", "low", 0, "zone maps"}, "k", ndvTrusted, 40, "",
       "distinct b.k values: 40 (bound, error low: zone maps)"},
      {true, true, {80, "estimate", "high", 0, "sketch"}, "k", ndvMayReadHigh, 40,
       ", reading about 25 of them because the key has at least 40 distinct value(s) (estimate reported 80, which "
       "may read high, taken at 50% of it)",
       "distinct b.k values: 80 (estimate, error high: sketch), used as at least 40 because a reading that can be "
       "high has to be brought under the truth before it can stand in a denominator"},
      {true, true, {1, "estimate", "either", 0, "sketch"}, "k", ndvMayReadHigh, 1, "", ""},
  };
  for (const auto& c : cases) {
    // The source checks that table and attribute arrive unchanged. In the case with an empty
    // attribute it would answer 7 exact values, so the expected ndvNotAsked shows that it was not
    // consulted.
    ndvSource src = [&](std::string_view table, std::string_view attr) {
      EXPECT_EQ(table, "tb");
      EXPECT_EQ(attr, c.attr);
      return std::make_pair(c.est, c.found);
    };
    const keyNDV r = readKeyNDV(c.withSource ? &src : nullptr, "tb", c.attr);
    EXPECT_EQ(r.state, c.state) << c.est.Distinct;
    EXPECT_DOUBLE_EQ(r.ndv, c.ndv);
    if (!c.line.empty()) {
      EXPECT_EQ(keyNDVLine("b", c.attr, r), c.line);
    }
    if (!c.phrase.empty()) {
      // Only the fields that the phrase needs are filled. The 25 rows read are set by hand and
      // reappear in the sentence, so no pricing takes part here.
      keyBatchDecision d;
      d.ndvState = r.state;
      d.ndv = r.ndv;
      d.estimate = r.estimate;
      d.readRows = 25;
      EXPECT_EQ(d.ndvPhrase(), c.phrase);
    }
  }
  // A state outside the enum gives no clause at all, so the reason simply ends without one.
  keyBatchDecision other;
  other.ndvState = 9;
  EXPECT_EQ(other.ndvPhrase(), "");
}

// ---- Placement and key batching over an executor ----

using testing::featuresWithout;

// a JOIN b ON a.k == b.k over tables ta and tb: one equality that can be sent.
joinPlan twoTablePlan() {
  joinPlan p;
  p.sides.resize(2);
  p.sides[0].ref.Table = "ta";
  p.sides[0].ref.Alias = "a";
  p.sides[1].ref.Table = "tb";
  p.sides[1].ref.Alias = "b";
  joinStep st;
  st.side = 1;
  // The equality is default-constructed and holds no compiled expressions. That is enough for
  // placement, while batchPlan adds the expression that key batching evaluates.
  st.equi.resize(1);
  // The texts are the earlier operand as written, the new side's operand without its alias, and
  // the earlier operand without its alias. The last is filled because the key comes from side 0.
  st.equiSrc.push_back(equiText{"a.k", "k", "k"});
  st.batchAttr = "k";
  p.steps.push_back(std::move(st));
  return p;
}

// The statement and the server live for a whole test, so a field set on s must be cleared before
// the next check.
struct PlaceTest : ::testing::Test {
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client;
  std::unique_ptr<Executor> e;
  std::shared_ptr<ScriptedAgg> agg;
  Statement s;

  // Every feature, the join ones included.
  void SetUp() override { connect(&dbrpc::ServerFeatures()); }
  // Replaces the client, the executor and the aggregate script together. Whatever was set on the
  // old executor, such as placement, link speed or row counts, is gone afterwards and has to be
  // set again.
  void connect(const std::vector<dbrpc::Feature>* features) {
    client = srv.Connect(features);
    e = NewExecutor(client);
    agg = std::make_shared<ScriptedAgg>(srv, client);
    e->aggOps = agg;
  }
  // Fills the memo under table names, not aliases, and drops the counts it held before. Decisions
  // that find both tables here need no count from the server.
  void counts(int64_t a, int64_t b) {
    e->rowCounts.emplace();
    (*e->rowCounts)["ta"] = a;
    (*e->rowCounts)["tb"] = b;
  }
};

// Equal counts of 1 give k = 1, for which the link model would choose the store, so pairing here
// can come only from the refusal. Expecting the refusal's own sentence under all three settings
// also shows that it is checked before the session's choice.
TEST_F(PlaceTest, UnsendablePlansPairHereWhateverTheSetting) {
  const std::string asOf = "AS OF reads both sides at one instant, which the join opcode cannot ask for";
  const std::string three = "the join opcode carries two tables and this statement joins 3";
  const std::string inTx =
      "a read inside a transaction must see that transaction's own writes, and the store joins committed state";
  const std::string notExpressed = "the plan could not be expressed for the store";
  counts(1, 1);
  for (JoinPlacement pl : {PlaceDecide, PlaceStore, PlaceClient}) {
    e->placement = pl;
    joinPlan p = twoTablePlan();
    s.AsOf = "2026-01-01T00:00:00Z";
    EXPECT_EQ(unsendableJoinWhy(*e, s, p), asOf);
    auto d = e->placeJoin(s, p);
    EXPECT_FALSE(d.inStore);
    EXPECT_EQ(d.why, asOf);
    s.AsOf.clear();

    joinPlan p3 = twoTablePlan();
    // A third side with its own step, since the refusal is about the number of tables joined.
    p3.sides.push_back(p3.sides[1]);
    p3.steps.push_back(p3.steps[0]);
    d = e->placeJoin(s, p3);
    EXPECT_FALSE(d.inStore);
    EXPECT_EQ(d.why, three);

    // The transaction's table is written TB while the plan has tb, so the match must ignore case.
    // A transaction on a table outside the join does not count.
    e->tx = std::make_shared<dbrpc::Tx>(client, 7);
    e->txTable = "TB";
    EXPECT_TRUE(readsInTx(p, *e));
    EXPECT_EQ(e->placeJoin(s, p).why, inTx);
    e->txTable = "other";
    EXPECT_FALSE(readsInTx(p, *e));
    e->tx = nullptr;
    e->txTable.clear();

    // Three ways to make a plan that has no form for the store: an equality whose earlier operand
    // has no alias-free text, a condition text without its compiled partner, and a post filter
    // without its text.
    p.steps[0].equiSrc[0].accStripped.clear();
    EXPECT_EQ(e->placeJoin(s, p).why, notExpressed);
    p = twoTablePlan();
    p.steps[0].condSrc.push_back("(a.x > b.y)");
    EXPECT_EQ(e->placeJoin(s, p).why, notExpressed);
    p = twoTablePlan();
    p.post.resize(1);
    EXPECT_EQ(e->placeJoin(s, p).why, notExpressed);
  }
}

// Goes through the inputs of the decision one by one on the same plan. The counts of 1000 against
// 100 would pair here on the default link, so each answer in favour of the store must come from
// the setting just changed.
TEST_F(PlaceTest, SessionSettingsFeaturesAndTheLink) {
  joinPlan p = twoTablePlan();
  counts(100, 1000);
  e->placement = PlaceClient;
  EXPECT_EQ(e->placeJoin(s, p).why, "the session forces the pairing to happen here");
  e->placement = PlaceStore;
  auto d = e->placeJoin(s, p);
  EXPECT_TRUE(d.inStore);
  EXPECT_FALSE(d.priced);
  EXPECT_EQ(d.why, "the session forces the pairing into the store");
  e->placement = PlaceDecide;
  // With the placement left to be decided, serverJoin alone also sends the join to the store,
  // whatever k is.
  e->serverJoin = true;
  EXPECT_TRUE(e->placeJoin(s, p).inStore);
  e->serverJoin = false;

  d = e->placeJoin(s, p);  // k = 10 needs 819 Mbps against the default 500
  EXPECT_FALSE(d.inStore);
  EXPECT_TRUE(d.priced);
  EXPECT_DOUBLE_EQ(d.k, 10);
  EXPECT_EQ(d.why,
            "the join expands (k=10.00: 1000 row(s) in tb against 100 in ta), so the store would ship the left side "
            "9.00 extra time(s), which needs 819 Mbps to be worth its CPU advantage and the link carries 500");
  // 1000 Mbps covers the 819 needed, so the same counts now go to the store. Setting 0 afterwards
  // returns to the default of 500.
  e->linkMbps = 1000;
  EXPECT_TRUE(e->placeJoin(s, p).inStore);
  e->linkMbps = 0;

  // A window skips the link model, so the decision goes to the store without k or row counts being
  // filled in.
  p.steps[0].band.resize(1);
  d = e->placeJoin(s, p);
  EXPECT_TRUE(d.inStore);
  EXPECT_FALSE(d.priced);
  EXPECT_EQ(d.why, "the join windows a range, which the store answers by searching a sorted side rather than by "
                   "pairing every row");

  // Without this feature a join with a window is refused, yet the plain equality below is still
  // priced. The counts are given again because connect made a new executor.
  const auto noBand = featuresWithout({"joinband"});
  connect(&noBand);
  counts(100, 1000);
  EXPECT_EQ(e->placeJoin(s, p).why, "this server does not advertise the window a BETWEEN declares, so no join "
                                    "opcode is sent and the rows are paired here");
  p.steps[0].band.clear();
  EXPECT_TRUE(e->placeJoin(s, p).priced);  // an equality join goes by the link model

  const auto noJoin = featuresWithout({"join"});
  connect(&noJoin);
  // Equal counts would favour the store, so the refusal can be due only to the missing feature.
  counts(100, 100);
  EXPECT_EQ(e->placeJoin(s, p).why,
            "this server does not advertise a server-side join, so no join opcode is sent");
  const std::vector<dbrpc::Feature> none;
  connect(&none);
  EXPECT_FALSE(e->placeJoin(s, p).inStore);
}

// A failed count leaves the expansion unknown and the decision unpriced. Once counts can be
// computed, 3 rows against 1 give k of about 0.33 and the store is chosen.
TEST_F(PlaceTest, CountsThatCannotBeHadPairHere) {
  joinPlan p = twoTablePlan();
  agg->Fail("", ErrAggBadRequest);
  auto d = e->placeJoin(s, p);
  EXPECT_FALSE(d.inStore);
  EXPECT_FALSE(d.priced);
  EXPECT_EQ(d.why, "the sides' row counts could not be had cheaply, so how much the join expands is unknown, and an "
                   "unknown expansion takes the arm that never ships more");
  agg->Compute("");
  srv.AddTable("ta");
  srv.AddTable("tb");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(srv.Put("ta", "a" + std::to_string(i), "[ k = 1 ]"));
  ASSERT_TRUE(srv.Put("tb", "b0", "[ k = 1 ]"));
  // The memo exists but is empty, so both counts have to be fetched, and the one for ta is then
  // found in it.
  e->rowCounts.emplace();
  d = e->placeJoin(s, p);
  EXPECT_TRUE(d.inStore);
  EXPECT_EQ(d.leftRows, 3);
  EXPECT_EQ(d.rightRows, 1);
  EXPECT_EQ((*e->rowCounts)["ta"], 3);  // remembered for the statement
}

// Rows whose joined record holds a.k = each of the values.
std::vector<joinTuple> rowsWithKeys(const std::vector<std::string>& values) {
  // Each value is pasted in as expression text, so a string key must bring its own quotes, while 3
  // or true is written bare.
  std::vector<joinTuple> rows;
  for (const auto& v : values) {
    joinTuple t;
    t.ad = rovel::testing::Record("[ a = [ k = " + v + " ] ]");
    rows.push_back(std::move(t));
  }
  return rows;
}

joinPlan batchPlan() {
  joinPlan p = twoTablePlan();
  // Key batching evaluates this expression on each joined row to get its key value, so a.k has to
  // be compiled here.
  p.steps[0].equi[0].acc = rovel::Expr(rovel::testing::ParseE("a.k"));
  return p;
}

// Gives n distinct keys, from 0 to n - 1, so the number of rows is also the number of keys.
std::vector<std::string> numbers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(std::to_string(i));
  return out;
}

// No rows so far and no batch attribute end in the same sentence. 1025 distinct keys are one more
// than maxBatchKeys, so the side is scanned whole rather than given part of the keys.
TEST_F(PlaceTest, KeyBatchWithoutKeys) {
  joinPlan p = batchPlan();
  auto d = e->decideKeyBatch(p.steps[0], {}, p.sides[1]);
  EXPECT_FALSE(d.batching());
  EXPECT_EQ(d.why, "there is no single bare-attribute equality whose key values could narrow this scan");
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys(numbers(1025)), p.sides[1]);
  EXPECT_FALSE(d.batching());
  EXPECT_EQ(d.why, "the rows so far hold more than 1024 distinct k value(s), which is more than one constraint "
                   "should carry");
  p.steps[0].batchAttr.clear();
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys({"1"}), p.sides[1]);
  EXPECT_EQ(d.why, "there is no single bare-attribute equality whose key values could narrow this scan");
}

// When no price can be worked out the scan is still narrowed, and the reason says why. The keys 2,
// 1, 2 become two terms in ascending order, so repeated rows do not lengthen the constraint.
TEST_F(PlaceTest, KeyBatchUnpriced) {
  joinPlan p = batchPlan();
  p.sides[1].where = "(s == 1)";
  auto d = e->decideKeyBatch(p.steps[0], rowsWithKeys({"2", "1", "2"}), p.sides[1]);
  EXPECT_EQ(d.keys, 2);
  EXPECT_EQ(d.constraint, "(k == 1 || k == 2)");
  EXPECT_EQ(d.why, "narrowed b to 2 key(s) without pricing it: the side carries its own constraint, so a "
                   "whole-table count would overstate the scan being avoided");
  p.sides[1].where.clear();
  agg->Fail("", ErrAggBadRequest);
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys({"1"}), p.sides[1]);
  EXPECT_TRUE(d.batching());
  EXPECT_FALSE(d.rowsKnown);
  EXPECT_EQ(d.why, "narrowed b to 1 key(s) without pricing it: its row count could not be had cheaply, so there is "
                   "no second number to weigh the constraint against");
}

// Narrowing needs the skipped rows to reach the cost, and equality is enough: 10 keys cost 10 * 20
// = 200, which 150 rows miss and 200 rows meet. Without a distinct-value source the narrowed scan
// counts as reading nothing.
TEST_F(PlaceTest, KeyBatchPriced) {
  joinPlan p = batchPlan();
  counts(10, 150);
  // 10 keys cost 200 rows' worth, more than the 150 rows they could skip.
  auto d = e->decideKeyBatch(p.steps[0], rowsWithKeys(numbers(10)), p.sides[1]);
  EXPECT_FALSE(d.batching());
  EXPECT_TRUE(d.rowsKnown);
  EXPECT_DOUBLE_EQ(d.readRows, 0);
  EXPECT_DOUBLE_EQ(d.costRows, 200);
  EXPECT_EQ(d.why, "b is scanned whole: narrowing it to 10 key(s) would skip about 150 of its 150 row(s), and the "
                   "constraint costs about 200 rows' worth, counting the narrowed scan as free because this session "
                   "cannot ask how many distinct values the key has (the pre-NDV rule)");
  (*e->rowCounts)["tb"] = 200;  // equal is narrowed
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys(numbers(10)), p.sides[1]);
  EXPECT_TRUE(d.batching());
  EXPECT_EQ(d.why, "b is narrowed to 10 key(s): that skips about 200 of its 200 row(s), against a constraint costing "
                   "about 200 rows' worth, counting the narrowed scan as free because this session cannot ask how "
                   "many distinct values the key has (the pre-NDV rule)");

  // 10 keys out of 40 trusted distinct values read a quarter of 10,000 rows.
  (*e->rowCounts)["tb"] = 10000;
  e->attrNDV = [](std::string_view, std::string_view) {
    return std::make_pair(NDVEstimate{40, "exact", "none", 0, "postings"}, true);
  };
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys(numbers(10)), p.sides[1]);
  EXPECT_TRUE(d.batching());
  EXPECT_EQ(d.ndvState, ndvTrusted);
  EXPECT_DOUBLE_EQ(d.readRows, 2500);
  EXPECT_EQ(d.why, "b is narrowed to 10 key(s): that skips about 7500 of its 10000 row(s), against a constraint "
                   "costing about 200 rows' worth, reading about 2500 of them because the key has 40 distinct "
                   "value(s) (exact, cannot read high)");
  // A high-reading 8 is taken as 4: 10 keys read every row, and nothing is skipped.
  e->attrNDV = [](std::string_view, std::string_view) {
    return std::make_pair(NDVEstimate{8, "estimate", "high", 0, "sketch"}, true);
  };
  // 10 keys over 4 values would be a share of 2.5, which is capped at 1. All 10000 rows are read,
  // so a cost of 200 cannot be earned back.
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys(numbers(10)), p.sides[1]);
  EXPECT_FALSE(d.batching());
  EXPECT_EQ(d.ndvState, ndvMayReadHigh);
  EXPECT_DOUBLE_EQ(d.ndv, 4);
  EXPECT_EQ(d.why, "b is scanned whole: narrowing it to 10 key(s) would skip about 0 of its 10000 row(s), and the "
                   "constraint costs about 200 rows' worth, reading about 10000 of them because the key has at least "
                   "4 distinct value(s) (estimate reported 8, which may read high, taken at 50% of it)");
  // The EXPLAIN line names the alias b and not the table tb, and shows both the reported 8 and the
  // 4 in use.
  EXPECT_EQ(e->describeKeyNDV(p.steps[0], p.sides[1]),
            "distinct b.k values: 8 (estimate, error high: sketch), used as at least 4 because a reading that can be "
            "high has to be brought under the truth before it can stand in a denominator");
}

// A string key beside a number key: comparing a record's value with the key of
// the other kind is an error, and an error ahead of the matching term makes the
// whole disjunction an error, so one constraint would drop matching records.
TEST_F(PlaceTest, KeysOfTwoKindsScanTheSideWhole) {
  joinPlan p = batchPlan();
  // The side's own constraint keeps pricing out of this test, so no row counts are needed.
  p.sides[1].where = "(s == 1)";
  auto d = e->decideKeyBatch(p.steps[0], rowsWithKeys({"3", R"("Abc")"}), p.sides[1]);
  EXPECT_FALSE(d.batching());
  EXPECT_EQ(d.keys, 2);
  EXPECT_EQ(d.why, "b is scanned whole: the rows so far hold k values both as strings and as numbers, and comparing "
                   "a value with a key of the other kind is an error that would drop matching rows from one "
                   "constraint");
  // Booleans and numbers may share a constraint; the split is between strings and the rest of
  // these keys.
  d = e->decideKeyBatch(p.steps[0], rowsWithKeys({"3", "true", "2.5"}), p.sides[1]);
  EXPECT_TRUE(d.batching());
  EXPECT_EQ(d.constraint, "(k == 2.5 || k == 3 || k == true)");
}

// Keys holding a quote, a backslash or braces must be written back as literals with the same
// value. The constraint is evaluated on matching records rather than compared as text, so any
// correct way of escaping passes.
TEST_F(PlaceTest, KeyValuesStayValuesInTheConstraint) {
  joinPlan p = batchPlan();
  p.sides[1].where = "(s == 1)";
  auto d = e->decideKeyBatch(p.steps[0], rowsWithKeys({R"("a\"b")", R"("c\\d")", R"("{x}")"}), p.sides[1]);
  ASSERT_TRUE(d.batching());
  for (const char* rec : {R"([ k = "a\"b" ])", R"([ k = "c\\d" ])", R"([ k = "{x}" ])"}) {
    auto v = rovel::testing::Eval(d.constraint, rovel::testing::Record(rec).get());
    EXPECT_TRUE(v.IsBool() && *v.BoolValue()) << d.constraint << " on " << rec;
  }
  // A value that is not among the keys must fail to match, or a constraint that is true for every
  // record would pass the loop above.
  auto other = rovel::testing::Eval(d.constraint, rovel::testing::Record(R"([ k = "ab" ])").get());
  EXPECT_FALSE(other.IsBool() && *other.BoolValue());
}

}  // namespace
}  // namespace repl
