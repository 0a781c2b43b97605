/*
 * Checks where the executor computes a grouped SELECT: on the server through an aggregate call, or
 * here from the records it reads. The double behind agg computes, answers or refuses as a test
 * tells it and keeps the requests it received, while srv holds the records that a client-side
 * reduction reads. Tests set that answer first, run a statement, then compare the rows, the
 * recorded requests and the reason left in an explainTrace. With e->aggOps cleared the calls go
 * through the real client instead, which shows the error each request shape gets. Answers and
 * requests stay in agg between statements, so tests clear Requests before counting again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/exec.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_agg.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::column;
using testing::run;
using testing::ScriptedAgg;
using testing::featuresWithout;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

using Rows = std::vector<std::vector<std::string>>;

// The rows in cell order, for statements whose row order is the table's.
Rows sorted(Rows rows) {
  // Cells compare as text, so "10" would come before "5" and "-10" before "0". The expected rows
  // of unordered statements must be written in that order.
  std::sort(rows.begin(), rows.end());
  return rows;
}

using testing::errOf;

// SetUp connects but loads nothing, so a test can choose its own records. Records put before a
// later connect with a shorter feature list are still read after it.
struct AggLadderTest : ::testing::Test, testing::AggPeer {
  void SetUp() override { connect(nullptr); }

  // The ASSERT in here ends load alone on failure, and the calling test goes on with fewer
  // records. The data covers the edges: a real x (5.5), a negative ts, and a last record with
  // neither x nor ts.
  void load() {
    const char* const ads[] = {
        "[ Owner = \"alice\"; x = 3; ts = 5 ]",     "[ Owner = \"bob\"; x = 4; ts = 12 ]",
        "[ Owner = \"alice\"; x = 5.5; ts = -1 ]",  "[ Owner = \"carol\"; x = 7; ts = 25 ]",
        "[ Owner = \"bob\"; x = 1; ts = 19 ]",      "[ Owner = \"alice\"; y = 2 ]",
    };
    // The counter is raised before use, so the keys are k1 to k6. A test that adds a record needs
    // another key, such as k9.
    int i = 0;
    for (const char* text : ads) ASSERT_TRUE(srv.Put("ads", "k" + std::to_string(++i), text)) << text;
  }

};

// Each statement is answered once by the server (the double computes the rows) and
// once by the client (the double refuses every request as a bad request); the rows
// agree.
TEST_F(AggLadderTest, ServerAndClientGiveTheSameRows) {
  load();
  struct Case {
    const char* sql;
    Rows want;  // sorted unless the statement orders its rows
  };
  // Alice has three records but x in two, so COUNT(*) is 3 while SUM(x) is 3 + 5.5 = 8.5 and SUM(x
  // + 1) is 4 + 6.5 = 10.5. Buckets round down, so ts = -1 lands in -10, and 12 and 19 share 10.
  // The record without ts belongs to no bucket, yet grouping by ts > 10 keeps it as the group
  // "undefined".
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM ads", {{"6"}}},
      {"SELECT COUNT(*) FROM ads WHERE Owner == \"nobody\"", {{"0"}}},
      {"SELECT Owner, COUNT(*), SUM(x) FROM ads GROUP BY Owner",
       {{"alice", "3", "8.5"}, {"bob", "2", "5"}, {"carol", "1", "7"}}},
      {"SELECT DISTINCT Owner FROM ads", {{"alice"}, {"bob"}, {"carol"}}},
      {"SELECT Owner, MIN(x), MAX(x) FROM ads GROUP BY Owner ORDER BY Owner DESC",
       {{"carol", "7", "7"}, {"bob", "1", "4"}, {"alice", "3", "5.5"}}},
      {"SELECT Owner, COUNT(*) FILTER (WHERE x > 2) FROM ads GROUP BY Owner",
       {{"alice", "2"}, {"bob", "1"}, {"carol", "1"}}},
      {"SELECT Owner, COUNT(DISTINCT ts) FROM ads GROUP BY Owner", {{"alice", "2"}, {"bob", "2"}, {"carol", "1"}}},
      {"SELECT Owner, SUM(x) * 2 AS twice FROM ads GROUP BY Owner", {{"alice", "17"}, {"bob", "10"}, {"carol", "14"}}},
      {"SELECT Owner, COUNT(*) FROM ads GROUP BY Owner HAVING COUNT(*) > 1", {{"alice", "3"}, {"bob", "2"}}},
      {"SELECT Owner, COUNT(*) FROM ads GROUP BY Owner HAVING Owner == \"bob\"", {{"bob", "2"}}},
      {"SELECT Owner, SUM(x + 1) FROM ads GROUP BY Owner", {{"alice", "10.5"}, {"bob", "7"}, {"carol", "8"}}},
      {"SELECT time_bucket(ts, '10s'), COUNT(*) FROM ads GROUP BY time_bucket(ts, '10s')",
       {{"-10", "1"}, {"0", "1"}, {"10", "2"}, {"20", "1"}}},
      {"SELECT time_bucket(ts, '10s') AS b, SUM(x) FROM ads GROUP BY b ORDER BY b LIMIT 2",
       {{"-10", "5.5"}, {"0", "3"}}},
      {"SELECT ts > 10 AS late, COUNT(*) FROM ads GROUP BY ts > 10",
       {{"false", "2"}, {"true", "3"}, {"undefined", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Must be set again on each pass, because the previous one left the double refusing requests.
    agg->Compute("");
    agg->Requests.clear();
    auto server = run(*e, c.sql);
    ASSERT_TRUE(server) << server.error().message();
    // Without this a silent fallback to client-side reduction would pass as a server answer, since
    // both give the same rows.
    EXPECT_FALSE(agg->Requests.empty());
    // A statement with ORDER BY is compared in the order it returned, so its expected rows follow
    // the statement and not the text order.
    const bool ordered = std::string_view(c.sql).find("ORDER BY") != std::string_view::npos;
    EXPECT_EQ(ordered ? server->Rows : sorted(server->Rows), c.want);

    // From here the double rejects the request, so the rows below come from the records the
    // executor reads itself.
    agg->RefuseAsBadRequest("");
    auto local = run(*e, c.sql);
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(local->Columns, server->Columns);
    EXPECT_EQ(ordered ? local->Rows : sorted(local->Rows), c.want);
    ASSERT_EQ(local->Projected.has_value(), server->Projected.has_value());
    // Records are compared by position, which makes sense when both runs returned their rows in
    // the same order. Unordered statements may differ there without being wrong.
    if (local->Projected && local->Rows == server->Rows) {
      ASSERT_EQ(local->Projected->size(), server->Projected->size());
      for (size_t i = 0; i < local->Projected->size(); i++)
        EXPECT_EQ((*local->Projected)[i]->String(), (*server->Projected)[i]->String()) << i;
    }
  }
}

TEST_F(AggLadderTest, PlainRequestCarriesGroupsSpecsAndConstraint) {
  load();
  auto r = run(*e, "SELECT Owner, SUM(x) FILTER (WHERE ts > 0), COUNT(*) FROM ads WHERE x > 1 GROUP BY Owner");
  ASSERT_TRUE(r) << r.error().message();
  // Plain attribute names go out as AggregateTable; the bucketed call is kept for buckets and
  // expressions.
  ASSERT_EQ(agg->Calls(), std::vector<std::string>{"AggregateTable"});
  // q refers into agg->Requests, so it must not be read after the clear below.
  const auto& q = agg->Requests[0];
  EXPECT_EQ(q.Table, "ads");
  // The WHERE clause travels as the constraint of the whole request, while a FILTER stays with its
  // own aggregate: ts > 0 limits SUM(x) and leaves COUNT(*) alone.
  EXPECT_EQ(q.Constraint, "x > 1");
  EXPECT_EQ(q.GroupNames, std::vector<std::string>{"Owner"});
  ASSERT_EQ(q.Specs.size(), 2u);
  EXPECT_EQ(q.Specs[0].Func, AggSum);
  EXPECT_EQ(q.Specs[0].Arg, "x");
  EXPECT_EQ(q.Specs[0].Filter, "ts > 0");
  EXPECT_EQ(q.Specs[1].Func, AggCount);
  EXPECT_EQ(q.Specs[1].Arg, "*");

  agg->Requests.clear();
  r = run(*e, "SELECT COUNT(*) FROM ads");
  ASSERT_TRUE(r);
  ASSERT_EQ(agg->Requests.size(), 1u);
  // A statement without WHERE sends the constraint "true" rather than an empty one.
  EXPECT_EQ(agg->Requests[0].Constraint, "true");
  EXPECT_TRUE(agg->Requests[0].GroupNames.empty());
}

// The selected items become the group columns and the aggregate list stays empty, so one row per
// group is the distinct result. DISTINCT * has no listed columns to group by and is worked out
// here without a request.
TEST_F(AggLadderTest, DistinctIsAGroupingWithoutAggregates) {
  load();
  auto r = run(*e, "SELECT DISTINCT Owner, ts > 10 FROM ads");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(agg->Requests.size(), 1u);
  EXPECT_TRUE(agg->Requests[0].Specs.empty());

  agg->Requests.clear();
  r = run(*e, "SELECT DISTINCT * FROM ads");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(agg->Requests.empty());
  EXPECT_EQ(r->Rows.size(), 6u);
}

// The executor looks at the advertised features before it calls, so the double sees nothing and
// the trace names the missing feature. For alice the sum computed here is 6 + 11 = 17.
TEST_F(AggLadderTest, MissingFeatureGoesToTheClientWithoutARequest) {
  load();
  const auto features = featuresWithout({"aggexpr"});
  connect(&features);
  explainTrace trace;
  e->explain = &trace;
  auto r = run(*e, "SELECT Owner, SUM(x * 2) FROM ads GROUP BY Owner");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(agg->Requests.empty());
  EXPECT_EQ(sorted(r->Rows), (Rows{{"alice", "17"}, {"bob", "10"}, {"carol", "14"}}));
  EXPECT_EQ(trace.fallback, "client-side reduction: the server did not advertise \"aggexpr\"");
  // Counts the records read, not the rows returned: the record without x is fetched as well.
  EXPECT_EQ(trace.rowsFetched, 6);

  // The refusal a client makes before sending, as the stand-in makes it.
  e->aggOps = nullptr;
  // The argument is given both as text and as the spec's expression; the expression is what makes
  // the request need "aggexpr". The client refuses it before sending, hence the suffix about
  // advertised features in the message.
  auto rows = e->aggs().AggregateBucketedTable(e->ctx(), "ads", "true", {}, {AggSpec{AggSum, "x * 2", "", "", "x * 2", 0}});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "dbrpc: server does not support an expression as an aggregate argument: the server advertised its "
            "features and this was not among them");
  // The suffix changes the message but not the error's class. The executor's choice to fall back
  // rests on the class, so wrapping must keep it.
  EXPECT_TRUE(base::Is(rows.error(), ErrAggExprUnsupported));
  EXPECT_TRUE(exprPushdownUnsupported(rows.error()));
}

// The same path as for a missing "aggexpr", taken here because the key is an expression; the
// aggregate itself is a plain COUNT(*).
TEST_F(AggLadderTest, GroupingByAnExpressionNeedsGroupexpr) {
  load();
  const auto features = featuresWithout({"groupexpr"});
  connect(&features);
  explainTrace trace;
  e->explain = &trace;
  auto r = run(*e, "SELECT ts > 10 AS late, COUNT(*) FROM ads GROUP BY ts > 10");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(agg->Requests.empty());
  EXPECT_EQ(trace.fallback, "client-side reduction: the server did not advertise \"groupexpr\"");
  EXPECT_EQ(sorted(r->Rows), (Rows{{"false", "2"}, {"true", "3"}, {"undefined", "1"}}));
}

// Sorts the errors of a plain grouped call into two kinds. A refused request shape, filter or
// expression leads to reduction here with the error in the trace; a missing named aggregate or a
// lost connection fails the statement unchanged and leaves no fallback reason.
TEST_F(AggLadderTest, PlainRungs) {
  load();
  struct Case {
    base::Error err;
    bool fallsBack;
  };
  for (const Case& c : std::vector<Case>{
           {ErrAggBadRequest, true},
           {ErrAggFilterUnsupported, true},
           {ErrAggExprUnsupported, true},
           {ErrNamedAggUnsupported, false},
           {base::Error::New("dbrpc: connection closed: peer went away"), false},
       }) {
    SCOPED_TRACE(c.err.message());
    explainTrace trace;
    e->explain = &trace;
    agg->Fail("AggregateTable", c.err);
    auto r = run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner");
    // trace lives for one pass of the loop, so the executor's pointer to it is dropped before it
    // goes away.
    e->explain = nullptr;
    if (c.fallsBack) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(sorted(r->Rows), (Rows{{"alice", "3"}, {"bob", "2"}, {"carol", "1"}}));
      EXPECT_EQ(trace.fallback, "client-side reduction: " + c.err.message());
    } else {
      EXPECT_EQ(errOf(r), c.err.message());
      EXPECT_EQ(trace.fallback, "");
    }
  }
}

// The calls over the real client, against a server that rejects every aggregate
// request as a bad request: the refusal is the one of the shape sent, and the
// executor reduces the rows itself.
TEST_F(AggLadderTest, ClientCallsAgainstAServerWithoutAggregates) {
  load();
  e->aggOps = nullptr;  // the calls over the client
  explainTrace trace;
  e->explain = &trace;
  auto r = run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(r->Rows), (Rows{{"alice", "3"}, {"bob", "2"}, {"carol", "1"}}));
  // The server advertised typed groups, so the request asked for them: the
  // refusal is the one of that shape.
  EXPECT_EQ(trace.fallback, "client-side reduction: dbrpc: server does not support per-aggregate FILTER or COUNT "
                            "DISTINCT");
  EXPECT_EQ(trace.rowsReturned, 3);

  auto bucket = run(*e, "SELECT time_bucket(ts, '10s'), COUNT(*) FROM ads GROUP BY time_bucket(ts, '10s')");
  ASSERT_TRUE(bucket) << bucket.error().message();
  EXPECT_EQ(sorted(bucket->Rows), (Rows{{"-10", "1"}, {"0", "1"}, {"10", "2"}, {"20", "1"}}));

  // One request shape with the error expected from the bucketed call and from the archive call. A
  // plain shape gets the error of the call itself, so the two differ; a FILTER, an expression key
  // or a distribution aggregate gets the error of that feature, the same for both.
  struct Case {
    std::vector<GroupCol> cols;
    std::vector<AggSpec> specs;
    const char* bucketed;
    const char* archive;
  };
  const GroupCol plain{"Owner", 0, ""};
  const GroupCol byExpr{"x + 1", 0, "x + 1"};
  const AggSpec count{AggCount, "*", "", "", "", 0};
  const AggSpec filtered{AggSum, "x", "(y > 1)", "", "", 0};
  // Holds no expression, yet is refused with the error for expression arguments, which
  // distribution aggregates share.
  const AggSpec median{AggMedian, "x", "", "", "", 0};
  for (const Case& c : std::vector<Case>{
           {{plain}, {count}, "dbrpc: server does not support bucketed aggregation",
            "dbrpc: server does not support archive aggregation"},
           {{plain}, {filtered}, "dbrpc: server does not support per-aggregate FILTER or COUNT DISTINCT",
            "dbrpc: server does not support per-aggregate FILTER or COUNT DISTINCT"},
           {{byExpr}, {count}, "dbrpc: server does not support grouping by an expression",
            "dbrpc: server does not support grouping by an expression"},
           {{plain}, {median}, "dbrpc: server does not support an expression as an aggregate argument",
            "dbrpc: server does not support an expression as an aggregate argument"},
       }) {
    auto b = e->aggs().AggregateBucketedTable(e->ctx(), "ads", "true", c.cols, c.specs);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.bucketed);
    // The specific refusal still passes as a bad request, so callers may test for either class.
    EXPECT_TRUE(base::Is(b.error(), dbrpc::ErrBadRequest));
    auto a = e->aggs().ArchiveAggregateBucketed(e->ctx(), "hist", "true", c.cols, c.specs);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.archive);
  }
  // Neither FILTER nor DISTINCT is in this request. It gets that error because the client asked
  // for typed group values; the direct call below with typedGroups false yields the general
  // refusal for the same spec.
  auto plainRows = e->aggs().AggregateTable(e->ctx(), "ads", "true", {}, {count});
  ASSERT_FALSE(plainRows);
  EXPECT_EQ(plainRows.error().message(), "dbrpc: server does not support per-aggregate FILTER or COUNT DISTINCT");
  EXPECT_TRUE(base::Is(plainRows.error(), dbrpc::ErrBadRequest));
  EXPECT_EQ(aggregateTableBadRequest({count}, false).message(), "dbrpc: aggregate rejected as a bad request");
  // A user aggregate without a name is refused by the check on the specs. Once UserFunc is set,
  // the same spec gets the error for named aggregates instead.
  AggSpec user{AggUser, "x", "", "", "", 0};
  auto named = e->aggs().AggregateTable(e->ctx(), "ads", "true", {}, {user});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "dbrpc: a user-defined aggregate over \"x\" names no aggregate");
  user.UserFunc = "geomean";
  EXPECT_EQ(aggregateTableBadRequest({user}, true).message(),
            "dbrpc: server does not support user-defined (named) aggregates");
  auto ins = e->aggs().InsertSelect(e->ctx(), "totals", "ads", "true", {plain}, {count}, {"Owner", "n"});
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().message(), "dbrpc: the server does not implement a server-side INSERT ... SELECT");
  EXPECT_TRUE(base::Is(ins.error(), dbrpc::ErrBadRequest));

  const auto features = featuresWithout({"namedagg", "aggexpr"});
  connect(&features);
  e->aggOps = nullptr;
  named = e->aggs().AggregateTable(e->ctx(), "ads", "true", {}, {user});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(),
            "dbrpc: server does not support user-defined (named) aggregates: the server advertised its features "
            "and this was not among them");
  EXPECT_TRUE(base::Is(named.error(), ErrNamedAggUnsupported));
  // An expression as a group column counts as "aggexpr" for INSERT ... SELECT, unlike the bucketed
  // calls, where it needs "groupexpr".
  ins = e->aggs().InsertSelect(e->ctx(), "totals", "ads", "true", {byExpr}, {count}, {"k", "n"});
  ASSERT_FALSE(ins);
  EXPECT_TRUE(base::Is(ins.error(), ErrAggExprUnsupported));
  // One column over kInsertSelectMaxGroupCols (64). The list of names is empty too, but the column
  // limit is what gets reported.
  ins = e->aggs().InsertSelect(e->ctx(), "totals", "ads", "true", std::vector<GroupCol>(65, plain), {count}, {});
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().message(), "dbrpc: INSERT ... SELECT with 65 group columns; at most 64 are allowed");
}

// Errors about buckets or FILTER make the executor bucket the records itself and leave the trace's
// fallback empty; an error about group expressions goes to the general reduction, which records
// its reason. Other errors fail the statement.
TEST_F(AggLadderTest, BucketRungs) {
  load();
  const char* sql = "SELECT time_bucket(ts, '10s'), COUNT(*) FROM ads GROUP BY time_bucket(ts, '10s')";
  const Rows want{{"-10", "1"}, {"0", "1"}, {"10", "2"}, {"20", "1"}};
  struct Case {
    base::Error err;
    const char* fallback;  // null: fails with the error
  };
  for (const Case& c : std::vector<Case>{
           {ErrBucketedAggUnsupported, ""},
           {ErrAggFilterUnsupported, ""},
           {ErrGroupExprUnsupported, "client-side reduction: dbrpc: server does not support grouping by an expression"},
           {ErrNamedAggUnsupported, nullptr},
           {base::Error::New("dbrpc: unexpected aggregate status 7"), nullptr},
       }) {
    SCOPED_TRACE(c.err.message());
    explainTrace trace;
    e->explain = &trace;
    agg->Fail("AggregateBucketedTable", c.err);
    agg->Requests.clear();
    auto r = run(*e, sql);
    e->explain = nullptr;
    // One call and no second attempt with another request shape, whether the statement then falls
    // back or fails.
    EXPECT_EQ(agg->Calls(), std::vector<std::string>{"AggregateBucketedTable"});
    if (!c.fallback) {
      EXPECT_EQ(errOf(r), c.err.message());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sorted(r->Rows), want);
    EXPECT_EQ(trace.fallback, c.fallback);
    // All six records are read but four buckets come back: 12 and 19 share one, and the record
    // without ts falls into none.
    EXPECT_EQ(trace.rowsFetched, 6);
    EXPECT_EQ(trace.rowsReturned, 4);
  }

  // The request: one group column per non-aggregate item.
  agg->Compute("");
  agg->Requests.clear();
  auto r = run(*e, "SELECT Owner, time_bucket(ts + 1, '1m'), ts * 2 AS d, COUNT(*) FROM ads "
                   "GROUP BY Owner, time_bucket(ts + 1, '1m'), ts * 2");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(agg->Requests.size(), 1u);
  const auto& cols = agg->Requests[0].GroupCols;
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].Attr, "Owner");
  EXPECT_EQ(cols[0].Expr, "");
  // The width '1m' is sent as 60, in the unit of ts. Since the bucket is over ts + 1 and not a
  // bare attribute, Expr is set and repeats the text in Attr.
  EXPECT_EQ(cols[1].BucketWidth, 60);
  EXPECT_EQ(cols[1].Expr, cols[1].Attr);
  EXPECT_NE(cols[2].Expr, "");
}

// Two of the seven records give a bucket: -1 goes to -10 and 9 to 0. Values beyond the 64-bit
// range, the largest 64-bit integer, a string and a missing ts are left out without failing the
// statement.
TEST_F(AggLadderTest, ClientBucketsLeaveOutWhatIsNoBucket) {
  ASSERT_TRUE(srv.Put("ads", "a", "[ ts = -1 ]"));
  ASSERT_TRUE(srv.Put("ads", "b", "[ ts = 1e300 ]"));
  ASSERT_TRUE(srv.Put("ads", "c", "[ ts = -1e300 ]"));
  ASSERT_TRUE(srv.Put("ads", "d", "[ ts = \"soon\" ]"));
  ASSERT_TRUE(srv.Put("ads", "e", "[ ts = 9 ]"));
  ASSERT_TRUE(srv.Put("ads", "f", "[ other = 1 ]"));
  ASSERT_TRUE(srv.Put("ads", "g", "[ ts = 9223372036854775807 ]"));
  agg->RefuseAsBadRequest("");
  auto r = run(*e, "SELECT time_bucket(ts, '10s'), COUNT(*) FROM ads GROUP BY time_bucket(ts, '10s')");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(r->Rows), (Rows{{"-10", "1"}, {"0", "1"}}));
  // Over an expression: an infinite value is no bucket either.
  r = run(*e, "SELECT time_bucket(ts * 1e300, '10s'), COUNT(*) FROM ads GROUP BY time_bucket(ts * 1e300, '10s')");
  ASSERT_TRUE(r) << r.error().message();
  // No bucket is left: -1 and 9 turn into -1e300 and 9e300, finite but far outside the 64-bit
  // range, and 1e300 times 1e300 overflows to infinity.
  EXPECT_TRUE(r->Rows.empty());
}

// The statement is built by hand and passed straight to execAggregateBucket, so the broken
// expression gets there without going through the SQL text.
TEST_F(AggLadderTest, GroupExpressionThatDoesNotParse) {
  load();
  Statement s;
  s.Kind = StmtSelect;
  s.Table = "ads";
  SelectItem key;
  key.Col = "x +";
  key.Expr = "(x +";
  SelectItem count;
  count.Agg = "COUNT";
  count.Col = "*";
  s.Items = {key, count};
  s.GroupBy = {"x +"};
  auto r = e->execAggregateBucket(s);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The message quotes the column text "x +" and not the
  // parenthesised Expr; what the expression parser says after it is left open.
  EXPECT_EQ(r.error().message().rfind("GROUP BY expression \"x +\": ", 0), 0u) << r.error().message();
}

TEST_F(AggLadderTest, ArchiveRungs) {
  ASSERT_TRUE(archiveHist());
  const char* sql = "SELECT Owner, COUNT(*) FROM hist GROUP BY Owner";
  auto r = run(*e, sql);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(r->Rows), (Rows{{"alice", "2"}, {"bob", "1"}}));
  // An archive has no separate plain call in use here: even a bare attribute key goes out as
  // ArchiveAggregateBucketed.
  EXPECT_EQ(agg->Calls(), std::vector<std::string>{"ArchiveAggregateBucketed"});

  // Under EXPLAIN ANALYZE the counters come too; without them, the plain request.
  explainTrace trace;
  e->explain = &trace;
  agg->SetScanStats(3, 3);
  agg->Requests.clear();
  ASSERT_TRUE(run(*e, sql));
  EXPECT_EQ(agg->Calls(), std::vector<std::string>{"ArchiveAggregateStats"});
  EXPECT_TRUE(trace.scanOK);
  EXPECT_EQ(trace.scan.RowsMatched, 3);
  agg->Fail("ArchiveAggregateStats", ErrAggFilterUnsupported);
  agg->Requests.clear();
  // Reset in place, because e->explain still points at this object. The earlier run set scanOK,
  // which would otherwise hide that no counters came this time.
  trace = explainTrace{};
  r = run(*e, sql);
  ASSERT_TRUE(r) << r.error().message();
  // A failed request for counters does not fail the statement; the same aggregation is asked again
  // without them.
  EXPECT_EQ(agg->Calls(), (std::vector<std::string>{"ArchiveAggregateStats", "ArchiveAggregateBucketed"}));
  EXPECT_FALSE(trace.scanOK);
  e->explain = nullptr;

  // No archive aggregation: every matching archive record is read instead.
  agg->Fail("ArchiveAggregateBucketed", ErrArchiveAggUnsupported);
  // This error comes from the attempt to read the archive's records, which shows that the executor
  // moved on to that step instead of returning the aggregate refusal.
  EXPECT_EQ(errOf(run(*e, sql)), "dbrpc: bad request: reading the records of an archive table is not supported yet");
  agg->Fail("ArchiveAggregateBucketed", ErrNamedAggUnsupported);
  EXPECT_EQ(errOf(run(*e, sql)), ErrNamedAggUnsupported.message());

  // Expressions over an archive are never computed here.
  agg->Fail("ArchiveAggregateBucketed", ErrAggExprUnsupported);
  EXPECT_EQ(errOf(run(*e, "SELECT Owner, SUM(x * 2) FROM hist GROUP BY Owner")),
            "this query evaluates expressions the server cannot (dbrpc: server does not support an expression as an "
            "aggregate argument); computing them here would fetch every matching record of archive \"hist\", so it "
            "is refused -- upgrade the server");

  // AS OF is refused before any request: the archive requests carry no instant.
  agg->Compute("");
  agg->Requests.clear();
  EXPECT_EQ(errOf(run(*e, "SELECT COUNT(*) FROM hist AS OF '-1h'")),
            "AS OF is not supported on the append-only \"hist\" table");
  EXPECT_EQ(errOf(run(*e, "SELECT time_bucket(x, '1m'), COUNT(*) FROM hist AS OF '-1h' GROUP BY time_bucket(x, '1m')")),
            "AS OF is not supported on the append-only \"hist\" table");
  EXPECT_TRUE(agg->Requests.empty());
}

TEST_F(AggLadderTest, MedianOverAnArchiveWithoutQuantilesIsRefused) {
  ASSERT_TRUE(archiveHist());
  load();
  const auto features = featuresWithout({"quantiles"});
  connect(&features);
  ASSERT_TRUE(archiveHist());
  // MEDIAN needs "quantiles", and over an archive the lack of it ends in a refusal instead of a
  // fetch of every record.
  EXPECT_EQ(errOf(run(*e, "SELECT MEDIAN(x) FROM hist")),
            "this query evaluates expressions the server cannot (the server did not advertise \"quantiles\"); "
            "computing them here would fetch every matching record of archive \"hist\", so it is refused -- "
            "upgrade the server");
  EXPECT_TRUE(agg->Requests.empty());
  // Over a mutable table it is computed here, by the row engine.
  auto r = run(*e, "SELECT MEDIAN(x) FROM ads");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(agg->Requests.empty());
}

TEST_F(AggLadderTest, AsOfAndTransactionsGroupOnTheClient) {
  load();
  // AS OF is read by the plain read, whatever it answers (this table keeps no history).
  auto r = run(*e, "SELECT Owner, COUNT(*) FROM ads AS OF '+1h' GROUP BY Owner");
  EXPECT_EQ(errOf(r), "dbrpc: collections: time travel is not enabled on this collection");
  EXPECT_TRUE(agg->Requests.empty());

  // Inside a server transaction on the table, its own writes count, for plain and
  // bucketed statements alike.
  auto tx = dbrpc::BeginTable(client, e->ctx(), "ads");
  ASSERT_TRUE(tx) << tx.error().message();
  // Written inside the transaction and not committed. An aggregate call would not carry the
  // transaction, so the groups below must come from records read through it.
  ASSERT_TRUE(tx->NewRovel(e->ctx(), "k9", "Owner = \"dave\"\nts = 31"));
  // The transaction is moved out of the result into the executor; from here on it is reached
  // through e->tx and not through tx.
  e->tx = std::make_shared<dbrpc::Tx>(std::move(*tx));
  // The case differs from the statements' "ads" on purpose: dave's row below appears if the names
  // are matched without regard to case.
  e->txTable = "ADS";
  r = run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(r->Rows), (Rows{{"alice", "3"}, {"bob", "2"}, {"carol", "1"}, {"dave", "1"}}));
  r = run(*e, "SELECT time_bucket(ts, '10s'), COUNT(*) FROM ads GROUP BY time_bucket(ts, '10s')");
  ASSERT_TRUE(r) << r.error().message();
  // The transaction's own record with ts = 31 adds the bucket 30.
  EXPECT_EQ(sorted(r->Rows), (Rows{{"-10", "1"}, {"0", "1"}, {"10", "2"}, {"20", "1"}, {"30", "1"}}));
  r = run(*e, "SELECT ts > 30 AS late, COUNT(*) FROM ads GROUP BY ts > 30");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(agg->Requests.empty());
  // Ended before the executor's handle is dropped, as the abort itself needs that handle.
  ASSERT_TRUE(e->tx->Abort(e->ctx()));
  e->tx.reset();
}

// Covers what happens to the server's rows after they arrive: building typed records, checking
// ORDER BY against the selected columns, then sorting and cutting to LIMIT.
TEST_F(AggLadderTest, ResultShaping) {
  load();
  agg->TypedGroups = false;
  auto r = run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Projected.has_value());  // no typed group values, no records at all
  agg->TypedGroups = true;
  r = run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Projected.has_value());
  EXPECT_EQ(r->Projected->size(), 3u);

  EXPECT_EQ(errOf(run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner ORDER BY ts")),
            "ORDER BY ts is not a selected column");
  // Group values arrive as quoted literals and are shown without quotes. Sorting comes before
  // LIMIT: with counts 1 and 2 in descending order, y is the row kept.
  agg->Answer("AggregateTable", {AggRow{{"\"x\""}, {"1"}, {}, {}, {}}, AggRow{{"\"y\""}, {"2"}, {}, {}, {}}});
  r = run(*e, "SELECT Owner, COUNT(*) FROM ads GROUP BY Owner ORDER BY COUNT(*) DESC LIMIT 1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows, (Rows{{"y", "2"}}));
}

// The count comes with a flag, and a failed request or a negative answer gives false instead of an
// error.
TEST_F(AggLadderTest, CheapRowCount) {
  load();
  auto [n, known] = e->cheapRowCount("ads");
  EXPECT_TRUE(known);
  EXPECT_EQ(n, 6);
  agg->Fail("", ErrAggBadRequest);
  std::tie(n, known) = e->cheapRowCount("ads");
  EXPECT_FALSE(known);
  agg->Answer("AggregateTable", {AggRow{{}, {"-3"}, {}, {}, {}}});
  EXPECT_FALSE(e->cheapRowCount("ads").second);
  agg->Answer("AggregateTable", {AggRow{{}, {"12"}, {}, {}, {}}});
  // Gives the executor a place to remember counts. The next call stores 12, so the one after it
  // succeeds although the double now fails.
  e->rowCounts.emplace();
  EXPECT_EQ(e->cheapRowCount("ads"), std::make_pair(int64_t{12}, true));
  agg->Fail("", ErrAggBadRequest);
  agg->Requests.clear();
  EXPECT_EQ(e->cheapRowCount("ads"), std::make_pair(int64_t{12}, true));  // remembered
  EXPECT_TRUE(agg->Requests.empty());
  e->aggOps = nullptr;  // the stand-in: no count, no error
  // Asks for another table, since the count of "ads" is remembered and would be answered without a
  // call.
  EXPECT_FALSE(e->cheapRowCount("other").second);
}

}  // namespace
}  // namespace repl
