/*
 * Checks a two-table join and its aggregate from the request built out of a plan, through the
 * calls to the store, to the rows a statement returns. The early tests call single functions or
 * executor members with a hand-made plan; the last group runs whole statements against tables on a
 * scripted server. Executor calls to the store end in one of three ways: an error, a success
 * holding nothing, which leaves the work to be done here, or a success holding the result. The
 * fixture's `join` holds the scripted answers and records each attempt, while `connect` starts a
 * fresh script, so answers are scripted after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/exec/join/join_calls.h"
#include "repl/exec/join/joinplace.h"
#include "repl/exec/join/joinplan.h"
#include "repl/exec/join/joinstore.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/join_fixture.h"
#include "repl/testing/scripted_join.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/expr.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {
namespace {

using testing::parsed;
using testing::ScriptedJoin;
using testing::wireRecord;
using testing::featuresWithout;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

using Rows = std::vector<std::vector<std::string>>;

// A two-table plan a JOIN b ON a.k == b.k, made by hand: a's projection absent,
// b reads k and y under its own constraint.
joinPlan twoTablePlan(JoinKind kind = JoinInner) {
  joinPlan p;
  joinSide a;
  a.ref.Table = "left_t";
  a.ref.Alias = "a";
  joinSide b;
  b.ref.Table = "right_t";
  b.ref.Alias = "b";
  b.where = "(y > 1)";
  b.project = std::vector<std::string>{"k", "y"};
  p.sides = {a, b};
  // `side` is an index into `sides`: the first table has no step, so the one step of a two-table
  // plan brings in side 1.
  joinStep st;
  st.kind = kind;
  st.side = 1;
  // A cross join keeps no condition and no key pair, which is why its request has an empty Equi.
  // The post condition below is set for every kind.
  if (kind != JoinCross) {
    st.condSrc = {"(a.k == b.k)", "(a.x < b.y)"};
    // Source texts and parsed expressions run in parallel, entry for entry. The request carries
    // the texts, so a change to one list needs the same change in the other.
    for (const auto& c : st.condSrc) st.cond.push_back(*rovel::ParseExpr(c));
    // The left key is written a.k in the plan, yet the request is expected to name the bare
    // attribute k on both sides.
    st.equiSrc = {equiText{"a.k", "k", "k"}};
    st.equi.push_back(equiPair{*rovel::ParseExpr("a.k"), *rovel::ParseExpr("k")});
    st.batchAttr = "k";
  }
  p.steps = {st};
  p.postSrc = {"(a.z != b.y)"};
  p.post.push_back(*rovel::ParseExpr(p.postSrc[0]));
  return p;
}


// Renders each joined row as its a record, a bar and its b record, so one string comparison covers
// both sides and the row order.
std::vector<std::string> texts(const std::vector<rovel::RovelPtr>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r->EvaluateAttr("a").String() + "|" + r->EvaluateAttr("b").String());
  return out;
}

using JoinStoreTest = testing::ScriptedJoinTest;

TEST(JoinSpecOf, CarriesThePlan) {
  const JoinSpec spec = joinSpecOf(twoTablePlan(JoinLeft));
  EXPECT_EQ(spec.Kind, joinreq::JoinReqLeft);
  EXPECT_EQ(spec.Left.Table, "left_t");
  EXPECT_EQ(spec.Left.Alias, "a");
  EXPECT_EQ(spec.Left.Constraint, "");
  // An absent projection has to stay absent in the request; it is a different state from a list,
  // as the right side shows.
  EXPECT_FALSE(spec.Left.Project.has_value());
  EXPECT_EQ(spec.Right.Table, "right_t");
  EXPECT_EQ(spec.Right.Constraint, "(y > 1)");
  ASSERT_TRUE(spec.Right.Project.has_value());
  EXPECT_EQ(*spec.Right.Project, (std::vector<std::string>{"k", "y"}));
  // A two-table join travels in Left, Right and Cond. An entry in Steps would turn the request
  // into a chain, which needs the joinchain features of the peer.
  EXPECT_TRUE(spec.Steps.empty());
  EXPECT_EQ(spec.Cond, (std::vector<std::string>{"(a.k == b.k)", "(a.x < b.y)"}));
  EXPECT_EQ(spec.Post, (std::vector<std::string>{"(a.z != b.y)"}));
  ASSERT_EQ(spec.Equi.size(), 1u);
  EXPECT_EQ(spec.Equi[0].Left, "k");
  EXPECT_EQ(spec.Equi[0].Right, "k");
  // The plan knows nothing of the statement's LIMIT; joinServerSide puts it into the request when
  // that is allowed.
  EXPECT_EQ(spec.Limit, 0);
}

TEST(JoinSpecOf, Kinds) {
  EXPECT_EQ(joinSpecOf(twoTablePlan(JoinInner)).Kind, joinreq::JoinReqInner);
  const JoinSpec cross = joinSpecOf(twoTablePlan(JoinCross));
  EXPECT_EQ(cross.Kind, joinreq::JoinReqCross);
  EXPECT_TRUE(cross.Equi.empty());
  // A value that is neither left nor cross falls through to inner, so an unknown kind still gives
  // a valid request.
  EXPECT_EQ(serverJoinKind(static_cast<JoinKind>(7)), joinreq::JoinReqInner);
}

TEST(JoinSpecOf, CarriesWindows) {
  joinPlan p = twoTablePlan();
  // The window sits on the plan's step but comes out in the request's own Band list. The two flags
  // are LoOpen and HiOpen; false for both means that the bounds themselves belong to the window.
  p.steps[0].bandSrc = {JoinBand{"t", "a.lo", "a.hi", false, false}};
  const JoinSpec spec = joinSpecOf(p);
  ASSERT_EQ(spec.Band.size(), 1u);
  EXPECT_EQ(spec.Band[0].Attr, "t");
  EXPECT_EQ(spec.Band[0].Lo, "a.lo");
  EXPECT_EQ(spec.Band[0].Hi, "a.hi");
  EXPECT_FALSE(spec.Band[0].LoOpen);
  EXPECT_FALSE(spec.Band[0].HiOpen);
  EXPECT_TRUE(joinHasBand(spec));
}

// The store may stop early only if each joined row becomes one result row and any of them will do.
// Sorting, DISTINCT, grouping and aggregates need all pairs first: with LIMIT 5 sent along,
// COUNT(*) over 100 pairs would give 5.
TEST_F(JoinStoreTest, LimitTravelsOnlyAlone) {
  struct tc {
    const char* sql;
    int64_t limit;
  };
  const tc cases[] = {
      {"SELECT a.x FROM left_t a JOIN right_t b ON a.k == b.k LIMIT 5", 5},
      {"SELECT a.x FROM left_t a JOIN right_t b ON a.k == b.k", 0},
      {"SELECT a.x FROM left_t a JOIN right_t b ON a.k == b.k ORDER BY a.x LIMIT 5", 0},
      {"SELECT DISTINCT a.x FROM left_t a JOIN right_t b ON a.k == b.k LIMIT 5", 0},
      {"SELECT a.x, COUNT(*) FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.x LIMIT 5", 0},
      {"SELECT COUNT(*) FROM left_t a JOIN right_t b ON a.k == b.k LIMIT 5", 0},
      {"SELECT a.x FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.x LIMIT 5", 0},
  };
  for (const auto& c : cases) {
    // The recorder gathers requests across calls, so it is emptied to let the exact call list
    // below hold for each case.
    join->Requests.clear();
    auto s = parsed(c.sql);
    // The same plan serves every case, so a difference in the sent limit can come only from the
    // clauses of the statement.
    auto rows = e->joinServerSide(*s, twoTablePlan());
    ASSERT_TRUE(rows.has_value()) << c.sql << ": " << rows.error().message();
    // No answer is scripted, so both forms are refused. That is a success with nothing in it, not
    // an error, and it lets one case check the limit on both requests.
    ASSERT_FALSE(rows->has_value()) << c.sql;
    ASSERT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinStats"})) << c.sql;
    for (const auto& r : join->Requests) {
      EXPECT_EQ(r.Spec.Limit, c.limit) << c.sql;
      EXPECT_FALSE(r.Redacted);
      EXPECT_EQ(r.Limits.MaxHashRows + r.Limits.MaxHashBytes + r.Limits.MaxPairs + r.Limits.MaxRows, 0);
    }
  }
}

// The first row has an escaped quote inside a string, which must come through the wire form and
// back into text unchanged.
TEST_F(JoinStoreTest, WireRowsFirst) {
  join->WireRows({wireRecord("[ a = [ k = 1; x = \"p\\\"q\" ]; b = [ k = 1; y = 2 ] ]"),
                  wireRecord("[ a = [ k = 2; x = \"r\" ]; b = [ k = 2; y = 3 ] ]")});
  // A different text answer is scripted as well: if the text form were used, k = 9 would show up
  // in the result.
  join->TextRows({"[ a = [ k = 9 ] ]"});
  auto s = parsed("SELECT a.x FROM left_t a JOIN right_t b ON a.k == b.k");
  auto rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->has_value());
  EXPECT_EQ(texts(**rows), (std::vector<std::string>{"[k = 1; x = \"p\\\"q\"]|[k = 1; y = 2]",
                                                     "[k = 2; x = \"r\"]|[k = 2; y = 3]"}));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats"}));
  // Without an explain trace the executor does not ask the store for statistics.
  EXPECT_FALSE(join->Requests[0].StatsAsked);
}

TEST_F(JoinStoreTest, TextRowsWhenTheWireFormIsRefused) {
  const auto features = featuresWithout({"joinwire"});
  connect(&features);
  join->WireRows({wireRecord("[ a = [ k = 7 ] ]")});  // never reached: refused before sending
  join->TextRows({"[ a = [ k = 1 ]; b = [ y = 2 ] ]"});
  auto s = parsed("SELECT a.k FROM left_t a JOIN right_t b ON a.k == b.k");
  auto rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->has_value());
  EXPECT_EQ(texts(**rows), (std::vector<std::string>{"[k = 1]|[y = 2]"}));
  // The recorder lists attempts, so the wire call appears here although it was refused before
  // anything was sent. The order matters: the text form is tried after the wire form is refused.
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinStats"}));
}

TEST_F(JoinStoreTest, NeitherFormLeavesTheJoinHere) {
  const auto features = featuresWithout({"join", "joinwire", "joinchain", "joinchainwire", "joinagg"});
  connect(&features);
  auto s = parsed("SELECT a.k FROM left_t a JOIN right_t b ON a.k == b.k");
  auto rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Being refused in both forms is no failure of the statement: the caller gets an empty answer
  // and pairs the rows itself.
  EXPECT_FALSE(rows->has_value());

  // The stand-in sends nothing and answers the same.
  e->joinOps = nullptr;
  rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_FALSE(rows->has_value());
}

TEST_F(JoinStoreTest, WindowWithoutJoinBand) {
  const auto features = featuresWithout({"joinband"});
  connect(&features);
  // Both forms have rows ready. If the window were dropped from the request instead of refused,
  // these rows would come back and the test would fail.
  join->WireRows({wireRecord("[ a = [ k = 1 ] ]")});
  join->TextRows({"[ a = [ k = 1 ] ]"});
  joinPlan p = twoTablePlan();
  p.steps[0].bandSrc = {JoinBand{"t", "a.lo", "a.hi", false, false}};
  auto s = parsed("SELECT a.k FROM left_t a JOIN right_t b ON a.k == b.k");
  auto rows = e->joinServerSide(*s, p);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // A store that ignored the window would return pairs outside its bounds, so a peer without the
  // feature must lead to an empty answer.
  EXPECT_FALSE(rows->has_value());
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinStats"}));
}

TEST_F(JoinStoreTest, FailuresEndTheStatement) {
  auto s = parsed("SELECT a.k FROM left_t a JOIN right_t b ON a.k == b.k");
  // A lost connection is not a refusal. It ends the statement at once, so the text form is not
  // tried and the call list holds one entry.
  join->Fail("JoinWireStats", dbrpc::ErrConnClosed);
  auto rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(base::Is(rows.error(), dbrpc::ErrConnClosed));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats"}));

  // A fresh connection also drops the scripted failure, which would otherwise hit the wire call
  // again.
  connect(nullptr);
  // The length 9 counts two control bytes and the seven letters of garbage; the escape ends before
  // the g because g is no hex digit. The first row is good, so this also shows that one bad row
  // fails the whole answer.
  join->WireRows({wireRecord("[ a = [ k = 1 ] ]"), std::string("\x01\x02garbage", 9)});
  rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_FALSE(rows.has_value());
  // rfind with position 0 tests for a prefix, which leaves the decoder's own wording after it
  // open.
  EXPECT_EQ(rows.error().message().rfind("joined row did not decode: ", 0), 0u) << rows.error().message();

  connect(nullptr);
  // No wire rows are scripted here, so the wire call is refused and the broken second row reaches
  // the text parser.
  join->TextRows({"[ a = [ k = 1 ] ]", "[ a = "});
  rows = e->joinServerSide(*s, twoTablePlan());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message().rfind("joined row did not parse: ", 0), 0u) << rows.error().message();
}

TEST_F(JoinStoreTest, StatisticsUnderExplain) {
  explainTrace trace;
  // The executor keeps a plain pointer to this local trace, so it must be cleared before the trace
  // goes out of scope.
  e->explain = &trace;
  JoinStatsReport rep;
  rep.Reported = true;
  rep.Complete = true;
  rep.Stats.HashRows = 4;
  rep.Stats.Pairs = 9;
  rep.Stats.Rows = 2;
  join->Report(rep);
  join->WireRows({wireRecord("[ a = [ k = 1 ] ]")});
  auto s = parsed("SELECT a.k FROM left_t a JOIN right_t b ON a.k == b.k");
  auto rows = e->joinServerSide(*s, twoTablePlan());
  // Cleared before the first ASSERT: a failing ASSERT returns from the test, and the executor
  // would be left pointing at a destroyed trace.
  e->explain = nullptr;
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  EXPECT_TRUE(join->Requests[0].StatsAsked);
  EXPECT_TRUE(trace.joinStatsAsked);
  EXPECT_TRUE(trace.joinStats.Reported);
  EXPECT_TRUE(trace.joinStats.Complete);
  EXPECT_FALSE(trace.joinStats.Unsupported);
  EXPECT_EQ(trace.joinStats.Stats.HashRows, 4);
  EXPECT_EQ(trace.joinStats.Stats.Pairs, 9);

  // A peer without join statistics: nothing asked, marked so.
  const auto features = featuresWithout({"joinstats"});
  connect(&features);
  // The script still offers a full report, so Reported being false below shows that the missing
  // feature decides and not a missing answer.
  join->Report(rep);
  join->WireRows({wireRecord("[ a = [ k = 1 ] ]")});
  explainTrace trace2;
  e->explain = &trace2;
  rows = e->joinServerSide(*s, twoTablePlan());
  e->explain = nullptr;
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  // The flag is set because the store answered the join under explain; Unsupported then tells why
  // there are no counts to show.
  EXPECT_TRUE(trace2.joinStatsAsked);
  EXPECT_TRUE(trace2.joinStats.Unsupported);
  EXPECT_FALSE(trace2.joinStats.Reported);

  // Not answered: the trace does not say statistics were asked.
  connect(nullptr);
  // Nothing is scripted on this connection, so the join is left to the client and the trace must
  // not claim anything about the store's statistics.
  explainTrace trace3;
  e->explain = &trace3;
  rows = e->joinServerSide(*s, twoTablePlan());
  e->explain = nullptr;
  ASSERT_TRUE(rows.has_value());
  EXPECT_FALSE(rows->has_value());
  EXPECT_FALSE(trace3.joinStatsAsked);
}

TEST(StandIn, RefusesBeforeSendingOrAsABadRequest) {
  ScriptedServer srv;
  const auto without = featuresWithout({"join", "joinwire", "joinagg", "joinchain", "joinchainwire"});
  auto c = srv.Connect(&without);
  auto calls = NewClientJoinCalls(c);
  JoinSpec spec = joinSpecOf(twoTablePlan());
  JoinStatsReport rep;
  // Set beforehand so that the refused call can be seen to reset the report: a caller must not
  // read counts left from an earlier join.
  rep.Reported = true;
  auto st = calls->JoinStats(nullptr, [](std::string_view) { return true; }, &rep, spec, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrJoinUnsupported));
  // The text after the colon marks a refusal made from the advertised features, before sending.
  // The rejection by the server further down has the same error kind but lacks this part.
  EXPECT_EQ(st.error().message(),
            "dbrpc: the server does not implement a server-side join: the server advertised its features and this "
            "was not among them");
  EXPECT_FALSE(rep.Reported);
  st = calls->JoinWireStats(nullptr, false, [](std::string_view) { return true; }, nullptr, spec, {});
  ASSERT_FALSE(st.has_value());
  // Each call has its own refusal error, which lets the executor tell a refused wire form, where
  // the text form comes next, from a real failure.
  EXPECT_TRUE(base::Is(st.error(), ErrJoinWireUnavailable));
  JoinAggSpec agg;
  agg.Join = spec;
  auto rows = calls->JoinAggregateStats(nullptr, nullptr, agg, {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(base::Is(rows.error(), ErrJoinAggUnsupported));

  // A peer that offers them: the request would be sent, and the stand-in answers as
  // the client does for a server that rejects it.
  const auto all = featuresWithout({});
  auto full = srv.Connect(&all);
  calls = NewClientJoinCalls(full);
  st = calls->JoinStats(nullptr, [](std::string_view) { return true; }, nullptr, spec, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrJoinUnsupported));
  // The error matches both kinds: callers that look for an unsupported join go on, while the
  // underlying bad request stays visible.
  EXPECT_TRUE(base::Is(st.error(), dbrpc::ErrBadRequest));
  EXPECT_EQ(st.error().message(), "dbrpc: the server does not implement a server-side join");
  st = calls->JoinWireStats(nullptr, false, [](std::string_view) { return true; }, nullptr, spec, {});
  EXPECT_TRUE(!st.has_value() && base::Is(st.error(), ErrJoinWireUnavailable));
  rows = calls->JoinAggregateStats(nullptr, nullptr, agg, {});
  EXPECT_TRUE(!rows.has_value() && base::Is(rows.error(), ErrJoinAggUnsupported));

  // A window on a peer without "joinband".
  const auto noBand = featuresWithout({"joinband"});
  calls = NewClientJoinCalls(srv.Connect(&noBand));
  // The window goes into `spec` alone; `agg.Join` was copied from it earlier and stays without
  // one.
  spec.Band = {JoinBand{"t", "a.lo", "a.hi", false, false}};
  st = calls->JoinStats(nullptr, [](std::string_view) { return true; }, nullptr, spec, {});
  ASSERT_FALSE(st.has_value());
  // A refused window has an error of its own, although this peer offers the plain join itself.
  EXPECT_TRUE(base::Is(st.error(), ErrJoinBandUnsupported));
  // A chain on a peer without the chain features.
  const auto noChain = featuresWithout({"joinchain", "joinchainwire"});
  calls = NewClientJoinCalls(srv.Connect(&noChain));
  JoinSpec chain;
  // One entry in Steps is enough to make the request a chain. The peer offers join and joinwire,
  // so the refusals below come from the missing chain features.
  chain.Steps.push_back(JoinStep{});
  st = calls->JoinStats(nullptr, [](std::string_view) { return true; }, nullptr, chain, {});
  EXPECT_TRUE(!st.has_value() && base::Is(st.error(), ErrJoinUnsupported));
  st = calls->JoinWireStats(nullptr, false, [](std::string_view) { return true; }, nullptr, chain, {});
  EXPECT_TRUE(!st.has_value() && base::Is(st.error(), ErrJoinWireUnavailable));
}

// ---- Join aggregates ----

TEST(JoinAggShape, GroupsByTheGroupByTerms) {
  struct tc {
    const char* sql;
    std::vector<std::string> groups;
    size_t aggs;
  };
  // Groups follow the order of GROUP BY and not that of the items. In the last case b.y is item 0
  // but group column 1, and a.x is item 1 but group column 0, so cells must be looked up through
  // the group term and not by position.
  const tc cases[] = {
      {"SELECT a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x", {"a.x"}, 1},
      // A GROUP BY term no select item shows still groups.
      {"SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x", {"a.x"}, 1},
      {"SELECT COUNT(*), SUM(b.y) FROM t a JOIN u b ON a.k == b.k", {}, 2},
      {"SELECT b.y, a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x, b.y", {"a.x", "b.y"}, 1},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.sql);
    auto [cols, aggs] = joinAggShape(*s);
    std::vector<std::string> got;
    for (const auto& g : cols) {
      got.push_back(g.Attr);
      // A width of 0 and an empty Expr mean a plain attribute: the column is carried by Attr
      // alone, with its alias.
      EXPECT_EQ(g.BucketWidth, 0);
      EXPECT_TRUE(g.Expr.empty());
    }
    EXPECT_EQ(got, c.groups) << c.sql;
    EXPECT_EQ(aggs.size(), c.aggs) << c.sql;
  }
}

// The reason is a text and the empty string means yes. Star with an aggregate and grouping without
// an aggregate are refused from the statement alone, even on a peer with all features.
TEST_F(JoinStoreTest, UnsendableJoinAggWhy) {
  struct tc {
    const char* sql;
    const char* why;
  };
  const tc cases[] = {
      {"SELECT a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x", ""},
      {"SELECT * FROM t a JOIN u b ON a.k == b.k HAVING COUNT(*) > 1",
       "`*` beside an aggregate names no group column, so the group tuple and the projection would not line up"},
      {"SELECT a.x, b.y FROM t a JOIN u b ON a.k == b.k GROUP BY a.x, b.y",
       "the statement groups but aggregates nothing, which is a DISTINCT over the joined rows"},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.sql);
    EXPECT_EQ(unsendableJoinAggWhy(*e, *s), c.why) << c.sql;
  }
  const auto features = featuresWithout({"joinagg"});
  connect(&features);
  // The same statement could be sent above, so the reason now comes from the server's features
  // alone.
  auto s = parsed(cases[0].sql);
  EXPECT_EQ(unsendableJoinAggWhy(*e, *s), "this server does not advertise a server-side join aggregate");
}

TEST_F(JoinStoreTest, PlaceJoinAgg) {
  auto s = parsed("SELECT a.x, COUNT(*) FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.x");
  auto d = e->placeJoinAgg(*s, twoTablePlan());
  EXPECT_TRUE(d.inStore);
  EXPECT_EQ(d.why,
            "the reduction's reply is one row per group rather than one per pair, so the extra copies of the left "
            "side that place an unreduced join do not exist");
  // The store is chosen by rule, without a cost estimate, since a reduction returns one row per
  // group however many pairs there are.
  EXPECT_FALSE(d.priced);
  e->placement = PlaceStore;
  EXPECT_TRUE(e->placeJoinAgg(*s, twoTablePlan()).inStore);
  e->placement = PlaceClient;
  d = e->placeJoinAgg(*s, twoTablePlan());
  EXPECT_FALSE(d.inStore);
  EXPECT_EQ(d.why, "the session forces the pairing to happen here");
  // Back to the default, so that the refusals below are caused by the statement or the plan and
  // not by the session's setting.
  e->placement = PlaceDecide;
  auto asOf = parsed("SELECT a.x, COUNT(*) FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.x");
  asOf->AsOf = "2026-01-02 03:04:05";
  d = e->placeJoinAgg(*asOf, twoTablePlan());
  EXPECT_FALSE(d.inStore);
  EXPECT_EQ(d.why, "AS OF reads both sides at one instant, which the join opcode cannot ask for");
  // Builds a third side and a second step by copying. The copied step must be pointed at side 2,
  // or it would bring in the second table again.
  joinPlan three = twoTablePlan();
  three.sides.push_back(three.sides[1]);
  three.sides[2].ref.Alias = "c";
  three.steps.push_back(three.steps[0]);
  three.steps[1].side = 2;
  d = e->placeJoinAgg(*s, three);
  EXPECT_FALSE(d.inStore);
  EXPECT_EQ(d.why, "the join opcode carries two tables and this statement joins 3");
  auto distinct = parsed("SELECT a.x, b.y FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.x, b.y");
  d = e->placeJoinAgg(*distinct, twoTablePlan());
  EXPECT_FALSE(d.inStore);
  // The same words as unsendableJoinAggWhy gives for such a statement, so the reason shown to the
  // user is the same in both places.
  EXPECT_EQ(d.why, "the statement groups but aggregates nothing, which is a DISTINCT over the joined rows");
}

// Group texts and typed group values are parallel. The text is in expression form, with quotes
// around a string, while the typed value is the bare string.
AggRow groupRow(std::vector<std::string> group, std::vector<rovel::Value> typed, std::vector<std::string> vals) {
  AggRow r;
  r.Group = std::move(group);
  r.GroupValues = std::move(typed);
  r.Values = std::move(vals);
  return r;
}

TEST_F(JoinStoreTest, JoinAggregateInTheStore) {
  // Per group: the item's COUNT, then the HAVING one.
  join->GroupRows({groupRow({"\"alice\""}, {rovel::NewStringValue("alice")}, {"3", "3"}),
                   groupRow({"\"bob\""}, {rovel::NewStringValue("bob")}, {"1", "1"}),
                   groupRow({"\"carol\""}, {rovel::NewStringValue("carol")}, {"2", "2"})});
  // HAVING, ORDER BY and the alias are applied here to the store's groups: bob with 1 fails the
  // test against 1, and alice with 3 comes before carol with 2.
  auto s = parsed(
      "SELECT a.Owner, COUNT(*) AS n FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.Owner "
      "HAVING COUNT(*) > 1 ORDER BY n DESC");
  explainTrace trace;
  e->explain = &trace;
  auto res = e->joinAggregateServerSide(*s, joinSpecOf(twoTablePlan()));
  e->explain = nullptr;
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_TRUE(res->has_value());
  EXPECT_EQ((*res)->Columns, (std::vector<std::string>{"a.Owner", "n"}));
  // The cells hold the strings without the quotes that the group texts carry.
  EXPECT_EQ((*res)->Rows, (Rows{{"alice", "3"}, {"carol", "2"}}));
  ASSERT_EQ(join->Requests.size(), 1u);
  const auto& req = join->Requests[0];
  EXPECT_EQ(req.Call, "JoinAggregateStats");
  ASSERT_EQ(req.Agg.GroupCols.size(), 1u);
  EXPECT_EQ(req.Agg.GroupCols[0].Attr, "a.Owner");
  // COUNT(*) is asked for twice, once per place it is used. Each group row therefore needs two
  // values, in this order, and dropping the repeat would shift what HAVING reads.
  ASSERT_EQ(req.Agg.Aggs.size(), 2u);  // the item's COUNT and the HAVING one
  EXPECT_EQ(req.Agg.Aggs[0].Func, AggCount);
  EXPECT_EQ(req.Agg.MaxGroups, 0);
  EXPECT_EQ(req.Agg.MaxListValues, 0);
  EXPECT_EQ(req.Agg.Join.Limit, 0);
  EXPECT_EQ(req.Agg.Join.Left.Table, "left_t");
  EXPECT_TRUE(trace.joinStatsAsked);
  // Fetched counts the groups the store sent, returned those left after HAVING: 3 and 2.
  EXPECT_EQ(trace.rowsFetched, 3);
  EXPECT_EQ(trace.rowsReturned, 2);
}

TEST_F(JoinStoreTest, JoinAggregateRefusedGoesOn) {
  auto s = parsed("SELECT a.Owner, COUNT(*) FROM left_t a JOIN right_t b ON a.k == b.k GROUP BY a.Owner");
  // No groups are scripted, so the reduction is refused and the empty answer sends the caller on
  // to the next way of doing the join.
  auto res = e->joinAggregateServerSide(*s, joinSpecOf(twoTablePlan()));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(res->has_value());

  // A window on a peer without "joinband" is left to the client as well.
  const auto noBand = featuresWithout({"joinband"});
  connect(&noBand);
  // An answer is ready, so a request sent without its window would be noticed as a result.
  join->GroupRows({groupRow({"\"alice\""}, {rovel::NewStringValue("alice")}, {"3"})});
  joinPlan windowed = twoTablePlan();
  windowed.steps[0].bandSrc = {JoinBand{"t", "a.lo", "a.hi", false, false}};
  res = e->joinAggregateServerSide(*s, joinSpecOf(windowed));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(res->has_value());

  connect(nullptr);
  // An error other than a refusal is handed on with its text unchanged, and the join is not tried
  // again here.
  join->Fail("JoinAggregateStats", base::Error::New("join aggregate: too many groups"));
  res = e->joinAggregateServerSide(*s, joinSpecOf(twoTablePlan()));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "join aggregate: too many groups");
}

std::vector<rovel::RovelPtr> joined(std::initializer_list<const char*> rows) {
  std::vector<rovel::RovelPtr> out;
  for (const char* text : rows) {
    auto r = rovel::Parse(text);
    // EXPECT is used because ASSERT needs a function returning void. A text that does not parse
    // fails the test, and the check below keeps it from being dereferenced.
    EXPECT_TRUE(r.has_value()) << text;
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

TEST_F(JoinStoreTest, AggregateJoinRowsHere) {
  // Each joined row nests one record per alias. Carol's x is the string "1" while alice's is the
  // number 1, which the grouping by a.x below depends on.
  const auto rows = joined({
      "[ a = [ Owner = \"alice\"; x = 1 ]; b = [ y = 10 ] ]",
      "[ a = [ Owner = \"bob\"; x = 2 ]; b = [ y = 20 ] ]",
      "[ a = [ Owner = \"alice\"; x = 1 ]; b = [ y = 30 ] ]",
      "[ a = [ Owner = \"carol\"; x = \"1\" ]; b = [ y = 5 ] ]",
  });
  struct tc {
    const char* sql;
    std::vector<std::string> columns;
    Rows rows;
  };
  // Without ORDER BY the groups come in order of first appearance: alice, bob, carol. Alice's two
  // rows give SUM 10 + 30 = 40 and MAX 30; with LIMIT 2 after sorting by MAX, carol's 5 drops out.
  // Grouping by a.x gives two rows that both show 1, one per type.
  const tc cases[] = {
      {"SELECT a.Owner, COUNT(*), SUM(b.y) FROM t a JOIN u b ON a.k == b.k GROUP BY a.Owner",
       {"a.Owner", "COUNT(*)", "SUM(b.y)"},
       {{"alice", "2", "40"}, {"bob", "1", "20"}, {"carol", "1", "5"}}},
      // Grouped by a term no item shows: one row per group, not one total.
      {"SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.Owner", {"COUNT(*)"}, {{"2"}, {"1"}, {"1"}}},
      // The string "1" and the number 1 are different groups.
      {"SELECT a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x", {"a.x", "COUNT(*)"},
       {{"1", "2"}, {"2", "1"}, {"1", "1"}}},
      {"SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k", {"COUNT(*)"}, {{"4"}}},
      {"SELECT a.Owner, COUNT(*) AS n FROM t a JOIN u b ON a.k == b.k GROUP BY a.Owner HAVING COUNT(*) > 1",
       {"a.Owner", "n"},
       {{"alice", "2"}}},
      {"SELECT a.Owner, MAX(b.y) AS m FROM t a JOIN u b ON a.k == b.k GROUP BY a.Owner ORDER BY m DESC LIMIT 2",
       {"a.Owner", "m"},
       {{"alice", "30"}, {"bob", "20"}}},
      // MY. and TARGET. read the first and the second table.
      {"SELECT MY.Owner, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY MY.Owner", {"MY.Owner", "COUNT(*)"},
       {{"alice", "2"}, {"bob", "1"}, {"carol", "1"}}},
      {"SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY TARGET.y", {"COUNT(*)"},
       {{"1"}, {"1"}, {"1"}, {"1"}}},
      {"SELECT a.Owner, b.y FROM t a JOIN u b ON a.k == b.k GROUP BY a.Owner, b.y HAVING a.Owner == \"bob\"",
       {"a.Owner", "b.y"},
       {{"bob", "20"}}},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.sql);
    // The rows are passed in, so no table t or u has to exist; the statement supplies just the
    // items, the grouping and what follows it.
    auto res = e->aggregateJoinRows(*s, rows);
    ASSERT_TRUE(res.has_value()) << c.sql << ": " << res.error().message();
    EXPECT_TRUE(res->IsSelect);
    EXPECT_EQ(res->Columns, c.columns) << c.sql;
    EXPECT_EQ(res->Rows, c.rows) << c.sql;
  }
}

TEST_F(JoinStoreTest, AggregateOverNoJoinedRow) {
  auto total = parsed("SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k");
  auto res = e->aggregateJoinRows(*total, {});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // An ungrouped aggregate has one group even over no rows, hence a single row with the count 0.
  EXPECT_EQ(res->Rows, (Rows{{"0"}}));
  auto grouped = parsed("SELECT a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x");
  res = e->aggregateJoinRows(*grouped, {});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->Rows.empty());
  // Here the items alone look like a total. GROUP BY has to decide, or the empty input would
  // wrongly give a row with 0.
  auto hidden = parsed("SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x");
  res = e->aggregateJoinRows(*hidden, {});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->Rows.empty());
}

TEST(JoinHaving, ReferencesAreCheckedAgainstTheGroupTerms) {
  EXPECT_TRUE(Parse("SELECT a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x HAVING a.x > 1").has_value());
  // The term matches without regard to case and does not have to be among the select items.
  EXPECT_TRUE(Parse("SELECT COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x HAVING A.X > 1").has_value());
  EXPECT_TRUE(Parse("SELECT a.x, COUNT(*) AS n FROM t a JOIN u b ON a.k == b.k GROUP BY a.x HAVING COUNT(*) > 1")
                  .has_value());
  // A group can hold many values of b.y, so a bare reference has no single value. The statement is
  // refused while parsing, before any table is read.
  auto bad = Parse("SELECT a.x, COUNT(*) FROM t a JOIN u b ON a.k == b.k GROUP BY a.x HAVING b.y > 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "HAVING: \"b.y\" is neither a GROUP BY column nor inside an aggregate (did you mean WHERE, which "
            "filters rows before grouping?)");
}

TEST(JoinExprRefs, NamesOnceInOrder) {
  // A.OWNER repeats a.Owner in another case, so it is dropped and the first spelling is kept.
  EXPECT_EQ(joinExprRefs("(Cpus > 2) && (a.Owner == \"x\") && (A.OWNER != \"y\")"),
            (std::vector<std::string>{"Cpus", "a.Owner"}));
  // Parentheses around the alias make no difference, MY.y is left out, and of b.z.w just the part
  // up to the attribute is returned.
  EXPECT_EQ(joinExprRefs("(a).x + MY.y + b.z.w"), (std::vector<std::string>{"a.x", "b.z"}));
  EXPECT_TRUE(joinExprRefs("").empty());
  EXPECT_TRUE(joinExprRefs("   ").empty());
  // a.x could be read from this text, but the expression does not compile, and then nothing is
  // returned at all.
  EXPECT_TRUE(joinExprRefs("a.x +").empty());
}

TEST(ResolveJoinOrderAliases, OrdersByTheItemsExpression) {
  auto s = parsed("SELECT a.x + b.y AS n, a.k AS kk FROM t a JOIN u b ON a.k == b.k ORDER BY n, kk DESC, a.z");
  // a.z is no alias of an item, so its expression is saved to show that the call leaves it as it
  // was.
  const std::string plain = s->OrderBy[2].Item.Expr;
  resolveJoinOrderAliases(*s);
  ASSERT_EQ(s->OrderBy.size(), 3u);
  EXPECT_EQ(s->OrderBy[0].Item.Expr, s->Items[0].Expr);
  EXPECT_FALSE(s->OrderBy[0].Item.Expr.empty());
  // Only the expression is replaced; the term still carries the name it was written with.
  EXPECT_EQ(s->OrderBy[0].Item.Col, "n");
  EXPECT_EQ(s->OrderBy[1].Item.Expr, "a.k");
  EXPECT_EQ(s->OrderBy[2].Item.Expr, plain);
}

// ---- Through the whole statement ----

struct JoinAggregateStatementTest : JoinStoreTest {
  void SetUp() override {
    // The base sets up the fixture before tables are added. A failing ASSERT in SetUp keeps the
    // test body from running on half-filled tables.
    JoinStoreTest::SetUp();
    srv.AddTable("jobs");
    srv.AddTable("owners");
    // Dave has no row in owners, so the inner join drops him: five jobs give four pairs, with Cpus
    // 2, 4, 8 and 1.
    const char* const jobs[] = {
        "[ Owner = \"alice\"; Cpus = 2 ]", "[ Owner = \"bob\"; Cpus = 4 ]",  "[ Owner = \"alice\"; Cpus = 8 ]",
        "[ Owner = \"carol\"; Cpus = 1 ]", "[ Owner = \"dave\"; Cpus = 3 ]",
    };
    int i = 0;
    for (const char* text : jobs) ASSERT_TRUE(srv.Put("jobs", "j" + std::to_string(++i), text)) << text;
    ASSERT_TRUE(srv.Put("owners", "o1", "[ Name = \"alice\"; Site = \"north\" ]"));
    ASSERT_TRUE(srv.Put("owners", "o2", "[ Name = \"bob\"; Site = \"south\" ]"));
    ASSERT_TRUE(srv.Put("owners", "o3", "[ Name = \"carol\"; Site = \"north\" ]"));
  }
};

TEST_F(JoinAggregateStatementTest, StoreRefusesSoTheRowsAreGroupedHere) {
  // No groups or rows are scripted, so the result comes from the tables: north has alice twice and
  // carol, 3 rows with 2 + 8 + 1 = 11, and south has bob with 4.
  auto r = testing::run(*e,
                        "SELECT o.Site, COUNT(*), SUM(j.Cpus) FROM jobs j JOIN owners o ON j.Owner == o.Name "
                        "GROUP BY o.Site ORDER BY o.Site");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"o.Site", "COUNT(*)", "SUM(j.Cpus)"}));
  EXPECT_EQ(r->Rows, (Rows{{"north", "3", "11"}, {"south", "1", "4"}}));
  // The reduction was asked for first, with the group term and both aggregates.
  ASSERT_FALSE(join->Requests.empty());
  EXPECT_EQ(join->Requests[0].Call, "JoinAggregateStats");
  ASSERT_EQ(join->Requests[0].Agg.GroupCols.size(), 1u);
  EXPECT_EQ(join->Requests[0].Agg.GroupCols[0].Attr, "o.Site");
  EXPECT_EQ(join->Requests[0].Agg.Aggs.size(), 2u);

  // A GROUP BY term no item shows: one row per group, not one total.
  r = testing::run(*e, "SELECT COUNT(*) FROM jobs j JOIN owners o ON j.Owner == o.Name GROUP BY o.Site");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"3", "1"}));

  // An ungrouped aggregate over a join without rows is one row.
  r = testing::run(*e, "SELECT COUNT(*) FROM jobs j JOIN owners o ON j.Owner == o.Name WHERE o.Site == \"east\"");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows, (Rows{{"0"}}));
}

TEST_F(JoinAggregateStatementTest, StoreReduces) {
  // The tables would give 3 for north and a second row for south. The 7 can come only from the
  // store's answer.
  join->GroupRows({groupRow({"\"north\""}, {rovel::NewStringValue("north")}, {"7"})});
  auto r = testing::run(*e, "SELECT o.Site, COUNT(*) FROM jobs j JOIN owners o ON j.Owner == o.Name GROUP BY o.Site");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows, (Rows{{"north", "7"}}));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinAggregateStats"}));
  const JoinSpec& spec = join->Requests[0].Spec;
  EXPECT_EQ(spec.Left.Table, "jobs");
  EXPECT_EQ(spec.Left.Alias, "j");
  EXPECT_EQ(spec.Right.Table, "owners");
  ASSERT_EQ(spec.Equi.size(), 1u);
  // The aliases j and o are gone from the key pair: each name is an attribute of its own side.
  EXPECT_EQ(spec.Equi[0].Left, "Owner");
  EXPECT_EQ(spec.Equi[0].Right, "Name");

  // The session keeps the pairing here: nothing is asked of the store.
  join->Requests.clear();
  // The scripted groups are still there, so the counts 3 and 1 show that the tables were read and
  // the store was not asked.
  e->placement = PlaceClient;
  r = testing::run(*e, "SELECT o.Site, COUNT(*) FROM jobs j JOIN owners o ON j.Owner == o.Name GROUP BY o.Site");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows, (Rows{{"north", "3"}, {"south", "1"}}));
  EXPECT_TRUE(join->Requests.empty());
}

TEST_F(JoinAggregateStatementTest, JoinedRowsFromTheStore) {
  e->placement = PlaceStore;
  // Two pairs are scripted where the tables would give four, which shows where the rows came from.
  // They arrive with 2 before 4, so the descending order below is made here.
  join->WireRows({wireRecord("[ j = [ Owner = \"alice\"; Cpus = 2 ]; o = [ Name = \"alice\"; Site = \"north\" ] ]"),
                  wireRecord("[ j = [ Owner = \"bob\"; Cpus = 4 ]; o = [ Name = \"bob\"; Site = \"south\" ] ]")});
  auto r = testing::run(*e, "SELECT j.Cpus, o.Site FROM jobs j JOIN owners o ON j.Owner == o.Name ORDER BY j.Cpus DESC");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows, (Rows{{"4", "south"}, {"2", "north"}}));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats"}));
  EXPECT_EQ(join->Requests[0].Spec.Limit, 0);

  // Rows the store paired are grouped here when the store does not reduce.
  join->Requests.clear();
  // The reduction is refused for lack of scripted groups, then the two scripted pairs are fetched
  // and grouped here: one per site, where the tables would give 3 and 1.
  r = testing::run(*e, "SELECT COUNT(*) FROM jobs j JOIN owners o ON j.Owner == o.Name GROUP BY o.Site");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinAggregateStats", "JoinWireStats"}));

  // A store without either form: paired here from the tables.
  const auto features = featuresWithout({"join", "joinwire", "joinagg"});
  connect(&features);
  // Set again after connecting, so the setting is in force for this run. Asking for the store is
  // no demand: a peer that cannot pair rows still leads to a result.
  e->placement = PlaceStore;
  r = testing::run(*e, "SELECT j.Cpus FROM jobs j JOIN owners o ON j.Owner == o.Name ORDER BY j.Cpus");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // All four pairs come from the tables; the 3 missing between 2 and 4 is dave's job, which has no
  // owner.
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"1", "2", "4", "8"}));
}

}  // namespace
}  // namespace repl
