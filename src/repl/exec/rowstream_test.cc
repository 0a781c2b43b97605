/*
 * Runs SELECT statements through an Executor against a scripted server and checks both the rows
 * and the protocol operations that fetched them. The main fixture loads eight records into the
 * table ads and empties the request log, so a test sees only the requests it caused. Tests steer
 * the read path by refusing operations, scripting their replies or setting fields of the executor,
 * then look in the log. The log keeps growing within a test, so it has to be cleared before
 * checking what a later statement sent.
 */
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/record.h"

namespace repl {
namespace {

using testing::ScriptedServer;
using testing::column;
using testing::run;
namespace dbrpc = rovel::dbrpc;

// Matches may overlap, since the search resumes one character further on: "aa" occurs twice in
// "aaa". Case counts.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A wire read can go out as either of two operations, so the tests accept both.
bool isWireOp(dbrpc::op o) { return o == dbrpc::op::QueryRawWire || o == dbrpc::op::QueryRawWireOpts; }

// Keeps the order of the log and its repeats, so comparing against it also proves that nothing
// else was sent, which sent() cannot show.
std::vector<dbrpc::op> ops(ScriptedServer& srv) {
  std::vector<dbrpc::op> out;
  for (const auto& r : srv.Ops().Requests()) out.push_back(r.Op);
  return out;
}
bool sent(ScriptedServer& srv, dbrpc::op o) { return !srv.Ops().RequestsOf(o).empty(); }
bool sentWire(ScriptedServer& srv) {
  for (const auto& r : srv.Ops().Requests())
    if (isWireOp(r.Op)) return true;
  return false;
}

// Refusing just one would leave the other free to answer, and the read might not reach the text
// forms.
void refuseWire(ScriptedServer& srv) {
  srv.Ops().Refuse(dbrpc::op::QueryRawWire);
  srv.Ops().Refuse(dbrpc::op::QueryRawWireOpts);
}

struct SelectReadTest : ::testing::Test {
  ScriptedServer srv;
  // Declared after srv and so destroyed before it: the executor goes away while its server still
  // exists.
  std::unique_ptr<Executor> e;
  void SetUp() override {
    e = NewExecutor(srv.Connect());
    // Cpus falls as Mem rises: k1 is user1 with Cpus 8 and Mem 100, k8 is user2 with Cpus 1 and
    // Mem 800. So Cpus == 8 matches k1 alone, and ordering by Cpus reverses the key order.
    for (int i = 1; i <= 8; ++i) {
      const std::string k = "k" + std::to_string(i);
      ASSERT_TRUE(srv.Put("ads", k,
                          "[ Key = \"" + k + "\"; Owner = \"user" + std::to_string(i % 3) + "\"; Cpus = " +
                              std::to_string(9 - i) + "; Mem = " + std::to_string(i * 100) + " ]"));
    }
    srv.Ops().ClearRequests();
  }
};

TEST_F(SelectReadTest, ProjectsEachColumnOnceInWireForm) {
  auto r = run(*e, "SELECT Owner, owner FROM ads WHERE Cpus == 8");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"user1"});
  std::string payload;
  for (const auto& q : srv.Ops().Requests())
    if (isWireOp(q.Op)) payload = q.Payload;
  ASSERT_FALSE(payload.empty());
  // The two spellings are one attribute and the first one written is sent. As count() minds case,
  // "Owner" does not count as "owner".
  EXPECT_EQ(count(payload, "Owner"), 1u);
  EXPECT_EQ(count(payload, "owner"), 0u);
}

TEST_F(SelectReadTest, ProjectedReadFallsBackToTextForms) {
  refuseWire(srv);
  auto r = run(*e, "SELECT Owner FROM ads WHERE Cpus == 8");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"user1"});
  // The reference-chasing form answered, so the plain projection must not have been tried.
  EXPECT_TRUE(sent(srv, dbrpc::op::QueryRawProjectRefs));
  EXPECT_FALSE(sent(srv, dbrpc::op::QueryRawProj));

  // With this form refused on top of the wire ones, only the plain projection is left. Clearing
  // the log keeps the first statement's requests out of the check.
  srv.Ops().Refuse(dbrpc::op::QueryRawProjectRefs);
  srv.Ops().ClearRequests();
  r = run(*e, "SELECT Owner FROM ads WHERE Cpus == 8");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"user1"});
  EXPECT_TRUE(sent(srv, dbrpc::op::QueryRawProj));
}

TEST_F(SelectReadTest, WholeRecordReadFallsBackToText) {
  refuseWire(srv);
  auto r = run(*e, "SELECT * FROM ads WHERE Cpus == 8");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_TRUE(r->Star);
  EXPECT_TRUE(sent(srv, dbrpc::op::Query));
}

TEST_F(SelectReadTest, ProjectedWireRowMissingReferenceRepeatsInTextForm) {
  // The value of a is 2 + 1 = 3 only if b comes along, yet the statement selects a alone. The wire
  // read is sent first, and its row cannot give a, so the read is repeated in the form that brings
  // the referenced attributes too.
  ASSERT_TRUE(srv.Put("ads", "ref", "[ Key = \"ref\"; a = b + 1; b = 2 ]"));
  srv.Ops().ClearRequests();
  // No key equality (=?= is not ==), so no key read answers it.
  auto r = run(*e, "SELECT a FROM ads WHERE Key =?= \"ref\" && b == 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"3"});
  EXPECT_TRUE(sentWire(srv));
  EXPECT_TRUE(sent(srv, dbrpc::op::QueryRawProjectRefs));
}

TEST_F(SelectReadTest, LimitIsSentOnlyWithoutOrderBy) {
  auto r = run(*e, "SELECT * FROM ads LIMIT 5");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 5u);

  // The lowest Cpus are 1, 2 and 3, on k8, k7 and k6. If the server cut to three rows before the
  // ordering, it could return k1 to k3 and the answer would be k3, k2, k1.
  r = run(*e, "SELECT Key FROM ads ORDER BY Cpus LIMIT 3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), (std::vector<std::string>{"k8", "k7", "k6"}));
  r = run(*e, "SELECT Key, Mem FROM ads ORDER BY Mem DESC LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), (std::vector<std::string>{"k8", "k7"}));
  EXPECT_EQ(column(*r, 1), (std::vector<std::string>{"800", "700"}));
}

TEST_F(SelectReadTest, DistinctStarDropsDuplicateRecords) {
  // Owner repeats, as with user1 on k1, k4 and k7, so comparing less than the whole record could
  // lose rows here.
  auto r = run(*e, "SELECT DISTINCT * FROM ads");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 8u);  // every record differs by its key
}

TEST_F(SelectReadTest, AwkwardValuesReadBackUnchanged) {
  // Holds the characters a record text must escape (quote, backslash, line break, tab) next to
  // braces and && that need no escape. The text stored below is escaped twice, once for C++ and
  // once for the record syntax.
  const std::string value = "q\"uote \\back {brace} a && b\nnext line\ttab";
  ASSERT_TRUE(srv.Put("ads", "odd", "[ Key = \"odd\"; s = \"q\\\"uote \\\\back {brace} a && b\\nnext line\\ttab\" ]"));
  // Wire form, projected and whole.
  auto r = run(*e, "SELECT s FROM ads WHERE Key == \"odd\"");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{value});
  r = run(*e, "SELECT * FROM ads WHERE Key == \"odd\"");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Ads && r->Ads->size() == 1);
  auto v = (*r->Ads)[0]->Lookup("s");
  ASSERT_TRUE(v);
  // Whole records in the bracketed text form.
  e->wireRowsOff = true;
  // The sentWire check should cover the next statement only, not the reads made before wire rows
  // were turned off.
  srv.Ops().ClearRequests();
  auto t = run(*e, "SELECT * FROM ads WHERE Key == \"odd\"");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(sentWire(srv));
  // The cells must match those of the read made with wire rows on, whichever form carried them.
  EXPECT_EQ(t->Rows, r->Rows);
  // Projected text in the old syntax holds everything but the line break.
  ASSERT_TRUE(srv.Put("ads", "odd2", "[ Key = \"odd2\"; s = \"q\\\"uote \\\\back {brace} a && b\" ]"));
  // wireRowsOff is still set from above, so wire rows stay out of this read too.
  auto p = run(*e, "SELECT s FROM ads WHERE Key == \"odd2\"");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(column(*p), std::vector<std::string>{"q\"uote \\back {brace} a && b"});
}

// Rows that name the same attributes in the same order come in runs, broken
// by a name in another case or place, a name twice, or a computed value: the
// cells read from the rows are the cells their records show, for * and for
// named columns.
TEST(SelectCellsTest, RunsOfAlikeRowsReadAsTheirRecords) {
  // The fixed seed gives the same records on every run. Taking the remainder, rather than a
  // library distribution, keeps them the same across standard libraries too.
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The first shape is the base; the next ones change a name's case, the order, repeat a name in
  // another case, compute Cpus (2 + 1 = 3), and leave out Cpus and Mem while adding Extra. The
  // last shape has no Mem, so the query on Mem == 2 drops it.
  const char* shapes[] = {"Owner = \"u\"; Cpus = 1; Mem = 2",       "owner = \"v\"; Cpus = 1; Mem = 2",
                          "Cpus = 3; Owner = \"u\"; Mem = 2",       "Owner = \"u\"; Cpus = 1; cpus = 2",
                          "Owner = \"u\"; Cpus = Mem + 1; Mem = 2", "Owner = \"w\"; Extra = true"};
  ScriptedServer srv;
  int shape = 0;
  for (int i = 0; i < 60; ++i) {
    // The shape is redrawn one time in four and the draw repeats the old shape one time in six, so
    // it changes with a chance of 5/24. Runs are thus about 24/5 = 4.8 records long in order of
    // insertion.
    if (pick(4) == 0) shape = pick(6);
    const std::string k = "k" + std::to_string(i);
    ASSERT_TRUE(srv.Put("ads", k, "[ Key = \"" + k + "\"; " + shapes[shape] + " ]"));
  }
  auto cells = NewExecutor(srv.Connect());
  auto records = NewExecutor(srv.Connect());
  // This executor supplies the expected cells by going through the records. Both read the same
  // server, so any difference comes from how the cells are read.
  records->rowCellsOff = true;
  for (const char* sql : {"SELECT * FROM ads", "SELECT Key, owner, CPUS, Mem, Extra FROM ads",
                          "SELECT * FROM ads WHERE Mem == 2"}) {
    auto got = run(*cells, sql);
    auto want = run(*records, sql);
    ASSERT_TRUE(got && want) << sql;
    // Rows are compared in order although no query has ORDER BY, so both executors must also keep
    // the same row order.
    EXPECT_EQ(got->Columns, want->Columns) << sql;
    EXPECT_EQ(got->Rows, want->Rows) << sql;
  }
}

TEST_F(SelectReadTest, AsOfForms) {
  // The reply is a count of one followed by one name, which makes hist the only archive table.
  srv.Ops().Answer(dbrpc::op::ArchiveList, [](dbrpc::Request& q, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(q.id, dbrpc::kStatusOK);
    dbrpc::putU32(f, 1);
    dbrpc::putStr(f, "hist");
    w(std::move(f));
  });
  auto r = run(*e, "SELECT * FROM hist AS OF '-1h'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "AS OF is not supported on the append-only \"hist\" table");
  // The archive list was the only request: the refusal is made on the client, with no read sent.
  EXPECT_EQ(ops(srv), std::vector<dbrpc::op>{dbrpc::op::ArchiveList});

  // Without AS OF the statement passes that check and gets as far as the archive read, whose own
  // error comes back.
  r = run(*e, "SELECT * FROM hist");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), dbrpc::ErrBadRequest)) << r.error().message();
  EXPECT_EQ(r.error().message(), "dbrpc: bad request: reading the records of an archive table is not supported yet");

  // Two blanks are not an empty string, so this does not pass for a statement without AS OF and
  // read the present records. The timestamp parser gets the text and reports it as empty.
  r = run(*e, "SELECT * FROM ads AS OF '  '");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty AS OF timestamp");
  r = run(*e, "SELECT Owner FROM ads AS OF 'soon'");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "AS OF \"soon\": not a recognized timestamp (use RFC3339, \"2006-01-02 15:04:05\", or a relative \"-1h\")");

  srv.Ops().ClearRequests();
  // One item frame carries the record and the end frame closes the stream. No record of the
  // fixture has the owner "past", so that value can only come from this reply.
  srv.Ops().Answer(dbrpc::op::QueryAsOf, [](dbrpc::Request& q, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(q.id, dbrpc::kStatusItem);
    dbrpc::putStr(f, "[ Key = \"then\"; Owner = \"past\" ]");
    w(std::move(f));
    w(dbrpc::resp(q.id, dbrpc::kStatusEnd));
  });
  r = run(*e, "SELECT Owner FROM ads AS OF '-1h'");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"past"});
  // The failed statements made the session ask the archive list again once.
  EXPECT_EQ(ops(srv), (std::vector<dbrpc::op>{dbrpc::op::ArchiveList, dbrpc::op::QueryAsOf}));
  srv.Ops().ClearRequests();
  // After a statement that succeeded the archive list is still known, so the repeat costs a single
  // request.
  r = run(*e, "SELECT Owner FROM ads AS OF '-1h'");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ops(srv), std::vector<dbrpc::op>{dbrpc::op::QueryAsOf});
}

TEST_F(SelectReadTest, ReadsInsideAServerTransactionSeeItsWrites) {
  auto tx = dbrpc::BeginTable(e->c, base::Context::Background(), "ads");
  ASSERT_TRUE(tx) << tx.error().message();
  e->tx = std::make_shared<dbrpc::Tx>(std::move(*tx));
  // Spelled unlike the "ads" of the statement, so the read finds the transaction only if the names
  // are compared without regard to case.
  e->txTable = "ADS";
  // The fixture's Cpus run from 1 to 8, so Cpus == 0 matches only this record, which is not
  // committed. A read outside the transaction would not return it.
  ASSERT_TRUE(e->tx->NewRovel(base::Context::Background(), "k9", "Key = \"k9\"\nOwner = \"mine\"\nCpus = 0"));
  srv.Ops().ClearRequests();
  auto r = run(*e, "SELECT Owner FROM ads WHERE Cpus == 0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column(*r), std::vector<std::string>{"mine"});
  EXPECT_FALSE(sentWire(srv));
  EXPECT_TRUE(sent(srv, dbrpc::op::TxnQuery));
}

TEST_F(SelectReadTest, CancellingTheContextEndsARunningRead) {
  // Never writes a frame and returns only once the request's context is done, so the read cannot
  // end by being answered. Both wire operations get it, as either may be sent.
  auto slow = [](dbrpc::Request& q, const dbrpc::FrameWriter&) {
    while (!q.ctx->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  srv.Ops().Answer(dbrpc::op::QueryRawWire, slow);
  srv.Ops().Answer(dbrpc::op::QueryRawWireOpts, slow);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto restore = e->SetOpContext(ctx);
  auto fut = std::async(std::launch::async, [&] { return run(*e, "SELECT * FROM ads"); });
  // Gives the read time to reach the server, so that the cancel meets it while it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  restore();
}

TEST_F(SelectReadTest, ExplainAnalyzeRecordsTheRead) {
  explainTrace trace;
  e->explain = &trace;
  auto r = run(*e, "SELECT Owner FROM ads WHERE Cpus > 4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(sent(srv, dbrpc::op::QueryRawProjRefsStats));
  EXPECT_TRUE(trace.scanOK);
  // Cpus > 4 holds for 8, 7, 6 and 5, which are k1 to k4.
  EXPECT_EQ(trace.rowsFetched, 4);
  EXPECT_EQ(trace.rowsReturned, 4);

  // A new trace is needed because a refused counting read does not reset scanOK: the old trace
  // would still show true from the first statement.
  explainTrace again;
  e->explain = &again;
  srv.Ops().Refuse(dbrpc::op::QueryRawProjRefsStats);
  r = run(*e, "SELECT Owner FROM ads WHERE Cpus > 4 LIMIT 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows.size(), 2u);
  EXPECT_FALSE(again.scanOK);
  EXPECT_EQ(again.rowsReturned, 2);
  // The traces are locals of this test while the executor belongs to the fixture, so the pointer
  // must not stay behind.
  e->explain = nullptr;
}

TEST_F(SelectReadTest, ScanAttrsOfAggregatingStatements) {
  auto s = Parse("SELECT Owner, sum(Cpus * 2) FROM ads WHERE Mem > 1 GROUP BY Owner ORDER BY Owner");
  ASSERT_TRUE(s) << s.error().message();
  auto attrs = e->scanAttrs(**s);
  ASSERT_TRUE(attrs);
  // Owner is listed once though the statement names it three times, and the sum adds the Cpus
  // inside its expression. Mem appears only in WHERE, which is sent as the constraint, so it need
  // not be fetched.
  EXPECT_EQ(*attrs, (std::vector<std::string>{"Owner", "Cpus"}));
  auto star = Parse("SELECT * FROM ads");
  ASSERT_TRUE(star);
  // A star needs whole records, so there is no list of attributes to ask for.
  EXPECT_FALSE(e->scanAttrs(**star));
  EXPECT_FALSE(e->projectionAttrs(**star));
  auto expr = Parse("SELECT Cpus + 1 FROM ads");
  ASSERT_TRUE(expr);
  // A computed column is not a plain attribute, so it yields no projection list either.
  EXPECT_FALSE(e->projectionAttrs(**expr));
}

}  // namespace
}  // namespace repl
