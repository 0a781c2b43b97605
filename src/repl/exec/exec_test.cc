/*
 * Checks the Executor's own behaviour: its defaults, the errors it gives, the control callbacks,
 * table and archive lookup, watching, and cancellation. Some tests pass a null client, since what
 * they check is settled before a server is needed. The others connect to a ScriptedServer, whose
 * operations can be refused, given a fixed reply, and counted. Tests build their own executors, so
 * generated keys, remembered archives and the operation context do not carry over from one test to
 * the next. Within a test the order of calls often matters, because later expectations rest on
 * what earlier calls left behind.
 */
#include "repl/exec/exec.h"

#include <gtest/gtest.h>

#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/server/diag.h"
#include "rovel/record.h"
#include "rovel/watchfeed/watchfeed.h"

namespace repl {
namespace {

using testing::ScriptedServer;
using testing::run;
namespace dbrpc = rovel::dbrpc;

using testing::errOf;

TEST(ExecutorTest, ConstructionDefaults) {
  auto e = NewExecutor(nullptr);
  EXPECT_EQ(e->keyAttr, "Key");
  // Each call advances the counter, so these two expectations cannot be swapped.
  EXPECT_EQ(e->genKey(), "row-1");
  EXPECT_EQ(e->genKey(), "row-2");
  EXPECT_EQ(e->maxInListValues(), 1024);
  EXPECT_EQ(e->linkCapacityMbps(), 500);
  EXPECT_FALSE(e->HasSyncControl());
  EXPECT_FALSE(e->InTransaction());

  auto other = NewExecutor(nullptr);  // a counter of its own
  EXPECT_EQ(other->genKey(), "row-1");

  // One limit is given as a usable value and the other as a negative one; further down the two are
  // reversed, so both accessors are seen to keep a positive value and to replace a negative one.
  auto given = NewExecutor(nullptr, "Name", [] { return std::string("k"); }, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, true, PlaceClient, nullptr, -3, 7);
  EXPECT_EQ(given->keyAttr, "Name");
  EXPECT_EQ(given->genKey(), "k");
  EXPECT_EQ(given->maxInList, 7);
  EXPECT_EQ(given->maxInListValues(), 7);
  EXPECT_EQ(given->linkMbps, -3);  // kept as given, defaulted when read
  EXPECT_EQ(given->linkCapacityMbps(), 500);
  EXPECT_TRUE(given->serverJoin);
  EXPECT_EQ(given->placement, PlaceClient);
  given->maxInList = -1;
  given->linkMbps = 80;
  EXPECT_EQ(given->maxInListValues(), 1024);
  EXPECT_EQ(given->linkCapacityMbps(), 80);
}

// With no client behind the executor, each of these statements has to be refused before a server
// is asked for anything.
TEST(ExecutorTest, StatementKindsNotRunHere) {
  auto e = NewExecutor(nullptr);
  Statement watch;
  watch.Kind = StmtWatch;
  EXPECT_EQ(errOf(e->Exec(watch)), "unknown statement kind");
  Statement odd;
  odd.Kind = static_cast<StmtKind>(42);
  EXPECT_EQ(errOf(e->Exec(odd)), "unknown statement kind");
  // Shapes the parser does not make yet, built by hand.
  Statement u;
  u.Table = "t";
  // The null pointer is the absent SELECT. The message says branch 2 because the statement itself
  // counts as the first.
  u.SetBranches.push_back(SetBranch{SetUnion, false, nullptr});
  u.Subqueries.push_back(Subquery{});  // a UNION skips the subquery steps
  EXPECT_EQ(errOf(e->Exec(u)), "UNION branch 2 has no SELECT");
  Statement sub;
  sub.Table = "t";
  sub.Subqueries.push_back(Subquery{});
  EXPECT_EQ(errOf(e->Exec(sub)), "EXISTS: the subquery holds no SELECT");
  // The same statement as a DELETE gives the same message, so the subquery steps are not limited
  // to SELECT.
  sub.Kind = StmtDelete;
  EXPECT_EQ(errOf(e->Exec(sub)), "EXISTS: the subquery holds no SELECT");
  // The dialect is applied before anything else.
  Statement ansi;
  ansi.Table = "t";
  ansi.Joins.emplace_back();
  ansi.Subqueries.push_back(Subquery{});
  e->SetDialect(DialectANSI);
  // Finding the prefix at position 0 is a starts-with test; the wording after the colon is left
  // open. The empty subquery would give the EXISTS error seen above, so this message shows that
  // the dialect check ran first.
  EXPECT_EQ(errOf(e->Exec(ansi)).rfind("the ansi dialect does not support a JOIN or a set operation yet: ", 0), 0u);
}

TEST(ExecutorTest, ExecStringReturnsParseErrorAndTimesExecution) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  auto bad = e->ExecString("SELEKT 1");
  ASSERT_FALSE(bad);
  auto parsed = Parse("SELEKT 1");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(bad.error().message(), parsed.error().message());

  ASSERT_TRUE(srv.Put("ads", "a", "[ Key = \"a\"; x = 1 ]"));
  auto ok = e->ExecString("SELECT x FROM ads");
  ASSERT_TRUE(ok) << ok.error().message();
  // ExecString fills in Duration. The direct Exec below runs the same statement and leaves it at
  // 0, so a caller of Exec has to do its own timing.
  EXPECT_GT(ok->Duration, 0);
  auto s = Parse("SELECT x FROM ads");
  ASSERT_TRUE(s);
  auto direct = e->Exec(**s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Duration, 0);
}

// Each restorer puts back the context that was current when its SetOpContext was called, so they
// must run last first. Running restoreA before restoreB would end with a installed again.
TEST(ExecutorTest, SetOpContextRestoresInReverseOrder) {
  auto e = NewExecutor(nullptr);
  auto [a, cancelA] = base::Context::WithCancel(base::Context::Background());
  auto [b, cancelB] = base::Context::WithCancel(base::Context::Background());
  auto restoreA = e->SetOpContext(a);
  auto restoreB = e->SetOpContext(b);
  EXPECT_EQ(e->ctx(), b);
  restoreB();
  EXPECT_EQ(e->ctx(), a);
  restoreA();
  // The stored context is null again, yet ctx() still returns a usable one that is not cancelled.
  EXPECT_EQ(e->opContext, nullptr);
  EXPECT_FALSE(e->ctx()->Done());
  cancelA();
  cancelB();
}

TEST(ExecutorTest, ControlCallbacksWithoutCallbacks) {
  auto e = NewExecutor(nullptr);
  EXPECT_EQ(e->SyncControl("x", "y", {}).error().message(), "sync control is not available in this session");
  EXPECT_EQ(e->Backup("").error().message(), "on-demand backup is not available on this connection");
  EXPECT_EQ(e->Verify("").error().message(), "snapshot verification is not available on this connection");
  EXPECT_EQ(e->Resync("s").error().message(), "resync is not available in this session");
  EXPECT_EQ(e->Retire("s").error().message(), "retire is not available in this session");
}

TEST(ExecutorTest, ResyncAndRetireThroughSyncControl) {
  std::vector<std::string> calls;
  SyncCtlFn ctl = [&](std::string_view action, std::string_view target, const std::vector<std::string>& args) {
    calls.push_back(std::string(action) + " " + std::string(target) + " " + std::to_string(args.size()));
    return base::Result<std::string>("reply to " + std::string(action));
  };
  // The callbacks are told apart by position alone: the sync control is the eighth argument, and
  // the retire callback used further down is the tenth.
  auto e = NewExecutor(nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr, ctl, nullptr, nullptr, false,
                       PlaceDecide, nullptr, 0, 0);
  EXPECT_TRUE(e->HasSyncControl());
  EXPECT_TRUE(e->Resync("src1"));
  auto r = e->Retire("src2");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "reply to retire");
  // Without callbacks of their own, Resync and Retire go through the sync control as an action
  // name, the target and an empty argument list, hence the 0 at the end.
  EXPECT_EQ(calls, (std::vector<std::string>{"resync src1 0", "retire src2 0"}));

  std::string retired;
  // Given both callbacks, Retire uses its own: the reply is empty, where the sync control would
  // have answered "reply to retire".
  auto f = NewExecutor(nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr, ctl, nullptr,
                       [&](std::string_view s) {
                         retired = s;
                         return base::Status();
                       },
                       false, PlaceDecide, nullptr, 0, 0);
  auto rr = f->Retire("src3");
  ASSERT_TRUE(rr);
  EXPECT_EQ(*rr, "");  // the retire callback has no reply text
  EXPECT_EQ(retired, "src3");
}

TEST(ExecutorTest, TablesAndArchives) {
  ScriptedServer srv;
  srv.AddTable("jobs");
  auto e = NewExecutor(srv.Connect());

  // A failing archive listing leaves the tables alone, and is asked again.
  srv.Ops().Refuse(dbrpc::op::ArchiveList);
  auto t = e->Tables();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (std::vector<std::string>{"ads", "jobs"}));
  EXPECT_FALSE(e->isArchive("hist"));
  EXPECT_FALSE(e->isArchive("hist"));
  // One request comes from Tables and one from each isArchive call. A failed listing is not
  // remembered, so the repeated question about "hist" goes out again.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::ArchiveList).size(), 3u);
  EXPECT_TRUE(e->tableExists("jobs"));
  EXPECT_FALSE(e->tableExists("Jobs"));  // exact names

  srv.Ops().Answer(dbrpc::op::ArchiveList, testing::NameListReply({"hist", "jobs"}));
  t = e->Tables();
  ASSERT_TRUE(t);
  // "jobs" is in both listings but appears once, in its place among the tables; archive names
  // follow the tables.
  EXPECT_EQ(*t, (std::vector<std::string>{"ads", "jobs", "hist"}));
  // Clearing here makes the counts below cover only the calls that follow.
  srv.Ops().ClearRequests();
  EXPECT_TRUE(e->isArchive("hist"));
  EXPECT_FALSE(e->isArchive("HIST"));
  EXPECT_TRUE(e->tableExists("hist"));
  EXPECT_TRUE(e->archivesOK);
  // Remembered after success; a name not yet asked about ("HIST") asks once.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::ArchiveList).size(), 2u);
  EXPECT_FALSE(e->isArchive("HIST"));
  EXPECT_TRUE(e->isArchive("hist"));
  // The first question about "ads" brings the count to 3 and the second leaves it there: once a
  // listing has succeeded, a negative answer is remembered as well.
  EXPECT_FALSE(e->isArchive("ads"));
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::ArchiveList).size(), 3u);
  EXPECT_FALSE(e->isArchive("ads"));
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::ArchiveList).size(), 3u);

  srv.Ops().Refuse(dbrpc::op::ListTables);
  EXPECT_FALSE(e->Tables());
  // tableExists has no way to report an error, so a refused table listing reads as a missing
  // table. "hist" is still found, because it is known as an archive.
  EXPECT_FALSE(e->tableExists("ads"));
  EXPECT_TRUE(e->tableExists("hist"));
}

TEST(ExecutorTest, AdministrativeOperationsPassThrough) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  ASSERT_TRUE(e->CreateTable("made"));
  ASSERT_TRUE(e->CreateTableInMemory("mem"));
  auto t = e->Tables();
  ASSERT_TRUE(t);
  EXPECT_NE(std::find(t->begin(), t->end(), "made"), t->end());
  EXPECT_NE(std::find(t->begin(), t->end(), "mem"), t->end());
  auto d = e->DiagnosticsBasic("ads");
  ASSERT_TRUE(d) << d.error().message();
  auto views = e->ListViews();
  ASSERT_TRUE(views) << views.error().message();
  EXPECT_TRUE(views->empty());
  auto ex = e->ListExporters();
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_TRUE(ex->empty());
  // The server's refusal comes back unchanged.
  auto st = e->ExporterStateSize("none");
  ASSERT_FALSE(st);
  // The text is compared whole, prefix included, so wrapping or rewording the server's error in
  // the executor would break this.
  EXPECT_EQ(st.error().message(), "dbrpc: GetExporterState requires DAEMON authorization");
  auto bad = e->CreateTable("9bad");
  ASSERT_FALSE(bad);
}

TEST(ExecutorTest, WatchStreamDeliversChanges) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  // The head is taken before the Put, so the stream starts at a point ahead of the change. Taken
  // afterwards, it could lie past "w1", and the loop would wait until its deadline.
  auto head = e->WatchHead("ads");
  ASSERT_TRUE(head) << head.error().message();
  auto w = e->WatchStream("ads", *head);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->Watch);
  ASSERT_TRUE(srv.Put("ads", "w1", "[ Key = \"w1\"; x = 7 ]"));
  // The deadline keeps a change that never arrives from hanging the test: Next then returns false
  // and got stays false.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  rovel::watchfeed::Event ev;
  bool got = false;
  while (w->Watch->Events->Next(ctx, ev)) {
    // Events for other keys are passed over. The break leaves ev holding the one for "w1", which
    // the checks after the loop read.
    if (ev.Key == "w1") {
      got = true;
      break;
    }
  }
  cancel();
  EXPECT_TRUE(got);
  ASSERT_TRUE(ev.Ad);
  EXPECT_TRUE(ev.Ad->Lookup("x"));
  w->Stop();
}

TEST(ExecutorTest, CancelledContextFailsTheCall) {
  ScriptedServer srv;
  auto e = NewExecutor(srv.Connect());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto restore = e->SetOpContext(ctx);
  // The cancel comes after the context is installed, so the executor has to look at its state when
  // the call is made.
  cancel();
  auto t = e->Tables();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled)) << t.error().message();
  restore();
  // The same executor works again once the context is restored, so a cancelled call does not spoil
  // its connection.
  EXPECT_TRUE(e->Tables());
}

}  // namespace
}  // namespace repl
