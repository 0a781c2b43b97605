/*
 * Runs definition statements through an executor connected to a scripted server and compares both
 * the returned note or error and the requests the server recorded. Answers are scripted per
 * operation, and a later script for the same operation takes over from the earlier one, so a test
 * can change the server's behaviour between statements. The checks of a view's definition mostly
 * skip the server: they parse SQL, or edit a parsed statement, and call viewSpecFromSelect on it
 * directly.
 */
#include "repl/exec/define.h"

#include <gtest/gtest.h>

#include <functional>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/catalog_client.h"

namespace repl {
namespace {

using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

using testing::errOf;

// Replies with the request's own id and an OK status and no body, which suits operations that only
// report success.
testing::ScriptFn ok() {
  return [](dbrpc::Request& r, const dbrpc::FrameWriter& w) { w(dbrpc::resp(r.id, dbrpc::kStatusOK)); };
}
// Writes the status first and then one string. Under an OK status the string is the server's reply
// line; under kStatusError it is the message, which the tests expect back with "dbrpc: " in front.
testing::ScriptFn text(std::string t, int32_t status = dbrpc::kStatusOK) {
  return [t, status](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, status);
    dbrpc::putStr(f, t);
    w(std::move(f));
  };
}
// Encodes a count followed by that many strings, the form in which the tests answer PrimaryKey. An
// empty list says that the table has no declared key.
testing::ScriptFn names(std::vector<std::string> list) {
  return [list](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    dbrpc::putU32(f, static_cast<uint32_t>(list.size()));
    for (const auto& n : list) dbrpc::putStr(f, n);
    w(std::move(f));
  };
}

// The texts of a recorded payload: a name, then (when more follows) a count and
// that many texts.
std::vector<std::string> payloadTexts(const std::string& payload, int leading) {
  // The leading strings carry no count, so the caller must say how many there are. With leading =
  // 1, the payload "t", 1, "a" gives {"t", "a"}.
  dbrpc::reader r(payload);
  std::vector<std::string> out;
  for (int i = 0; i < leading; i++) out.push_back(r.str());
  // A payload may end after its leading strings, as DROP TABLE's does; reading a count there would
  // run past the end and mark the reader failed.
  if (r.remaining() > 0) {
    const uint32_t n = r.u32();
    // The failed() check ends the loop early when the count is larger than what the payload holds.
    for (uint32_t i = 0; i < n && !r.failed(); i++) out.push_back(r.str());
  }
  // A short payload fails the test here even if the texts read so far happen to match.
  EXPECT_FALSE(r.failed());
  return out;
}

// A server, client and executor, with plain success scripted for the table and view operations.
// The members depend on each other in declaration order: the client comes from srv and the
// executor from the client. PrimaryKey and Admin have no script here, so a test whose statement
// reaches them sets its own answer first.
struct Peer {
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client = srv.Connect(nullptr, true);
  std::unique_ptr<Executor> e = NewExecutor(client);
  Peer() {
    srv.Ops().Answer(dbrpc::op::CreateTable, ok());
    srv.Ops().Answer(dbrpc::op::CreateTableInMemory, ok());
    srv.Ops().Answer(dbrpc::op::DropTable, ok());
    srv.Ops().Answer(dbrpc::op::SetPrimaryKey, ok());
    srv.Ops().Answer(dbrpc::op::CreateView, ok());
    srv.Ops().Answer(dbrpc::op::DropView, ok());
  }
};

TEST(DefineTest, SamePrimaryKey) {
  EXPECT_TRUE(samePrimaryKey({"Owner", "ClusterId"}, {"owner", "clusterid"}));
  // Order is part of a key: the same two attributes swapped are a different key, which is what
  // makes CREATE TABLE refuse in PrimaryKeyRule.
  EXPECT_FALSE(samePrimaryKey({"Owner", "ClusterId"}, {"ClusterId", "Owner"}));
  EXPECT_FALSE(samePrimaryKey({"a"}, {"a", "b"}));
  EXPECT_TRUE(samePrimaryKey({}, {}));
}

TEST(DefineTest, CreateTableNotes) {
  Peer p;
  auto r = run(*p.e, "CREATE TABLE t");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_FALSE(r->IsSelect);
  EXPECT_EQ(r->Affected, 0);
  EXPECT_EQ(r->Note, "CREATE TABLE t");
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::PrimaryKey).empty());  // no key clause, no key call

  // With no key declared on the server, the executor goes on to set the one in the statement. A
  // declared key leads instead to no change or to a refusal, as PrimaryKeyRule shows.
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, names({}));
  r = run(*p.e, "CREATE TABLE t MEMORY PRIMARY KEY (a)");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "CREATE TABLE t MEMORY PRIMARY KEY (a)");
  // MEMORY selects a different create operation; it is not an argument of the ordinary one.
  ASSERT_EQ(p.srv.Ops().RequestsOf(dbrpc::op::CreateTableInMemory).size(), 1u);
  auto set = p.srv.Ops().RequestsOf(dbrpc::op::SetPrimaryKey);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(payloadTexts(set[0].Payload, 1), (std::vector<std::string>{"t", "a"}));
}

// Walks through the outcomes of a PRIMARY KEY clause on one peer: an equal key, a different key,
// and refusals by the server at each step. The scripts carry over from one statement to the next,
// so the order of the blocks matters.
TEST(DefineTest, PrimaryKeyRule) {
  Peer p;
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, names({"owner", "clusterid"}));
  auto r = run(*p.e, "CREATE TABLE t PRIMARY KEY (Owner, ClusterId)");
  ASSERT_TRUE(r) << errOf(r);
  // The keys match although the server's names are in lower case, and the note keeps the spelling
  // of the statement.
  EXPECT_EQ(r->Note, "CREATE TABLE t PRIMARY KEY (Owner, ClusterId)");
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::SetPrimaryKey).empty());  // same key: nothing changed

  r = run(*p.e, "CREATE TABLE t PRIMARY KEY (ClusterId, Owner)");
  // The message shows the declared key in the server's spelling and the wanted key in the
  // statement's.
  EXPECT_EQ(errOf(r),
            "table t already declares PRIMARY KEY (owner, clusterid); CREATE TABLE will not change it to "
            "(ClusterId, Owner). Use ALTER TABLE t DROP PRIMARY KEY then ADD PRIMARY KEY (...), and note that rows "
            "already stored keep the keys they were written under");
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::SetPrimaryKey).empty());

  // The server's own refusals come back unchanged; the table made first stays.
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, names({}));
  // The repeated attribute is not caught before the call: the refusal expected below is the
  // server's text.
  p.srv.Ops().Answer(dbrpc::op::SetPrimaryKey, text("primary key: attribute \"a\" named twice", dbrpc::kStatusError));
  EXPECT_EQ(errOf(run(*p.e, "CREATE TABLE u PRIMARY KEY (a, a)")), "dbrpc: primary key: attribute \"a\" named twice");
  // SetPrimaryKey is still scripted to fail from the step above. Seeing the catalogue's message
  // instead shows that the table is created before its key is set, and that a failed create ends
  // the statement.
  p.srv.Ops().Answer(dbrpc::op::CreateTable, text("catalog: invalid table name \"9x\"", dbrpc::kStatusError));
  EXPECT_EQ(errOf(run(*p.e, "CREATE TABLE v PRIMARY KEY (a)")), "dbrpc: catalog: invalid table name \"9x\"");

  // A server without the key operations.
  p.srv.Ops().Answer(dbrpc::op::CreateTable, ok());
  // CreateTable had to be scripted to succeed again just above, or its earlier refusal would hide
  // the one from the key operation.
  p.srv.Ops().Refuse(dbrpc::op::PrimaryKey);
  EXPECT_EQ(errOf(run(*p.e, "CREATE TABLE w PRIMARY KEY (a)")), "dbrpc: bad request");
}

TEST(DefineTest, DropTable) {
  Peer p;
  auto r = run(*p.e, "DROP TABLE jobs");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "DROP TABLE jobs");
  auto got = p.srv.Ops().RequestsOf(dbrpc::op::DropTable);
  ASSERT_EQ(got.size(), 1u);
  // The payload is the table name alone, so payloadTexts stops after its one leading string.
  EXPECT_EQ(payloadTexts(got[0].Payload, 1), (std::vector<std::string>{"jobs"}));
  p.srv.Ops().Answer(dbrpc::op::DropTable, text("catalog: no such table \"gone\"", dbrpc::kStatusError));
  EXPECT_EQ(errOf(run(*p.e, "DROP TABLE gone")), "dbrpc: catalog: no such table \"gone\"");
}

// Index statements all go through the single Admin operation, and the action string tells them
// apart. A plain INDEX is a value index, and TEXT and FULLTEXT share one action both when adding
// and when dropping. The column list, including "*", is passed on as written.
TEST(DefineTest, IndexActions) {
  struct Case {
    const char* sql;
    std::vector<std::string> sent;  // table, action, arguments
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX ON t (a, b)", {"t", "index.add.value", "a", "b"}},
      {"CREATE VALUE INDEX ON t (a)", {"t", "index.add.value", "a"}},
      {"CREATE CATEGORICAL INDEX ON t (Owner)", {"t", "index.add.categorical", "Owner"}},
      {"CREATE TEXT INDEX ON t (*)", {"t", "index.add.text", "*"}},
      {"CREATE FULLTEXT INDEX ON t (Cmd)", {"t", "index.add.text", "Cmd"}},
      {"DROP INDEX ON t (a)", {"t", "index.drop", "a"}},
      {"DROP TEXT INDEX ON t (*)", {"t", "index.drop.text", "*"}},
      {"DROP FULLTEXT INDEX ON t (Cmd)", {"t", "index.drop.text", "Cmd"}},
  };
  for (const auto& c : cases) {
    // A new peer for each case keeps the recorded requests separate, so the size check below
    // counts this statement's calls only.
    Peer p;
    p.srv.Ops().Answer(dbrpc::op::Admin, text("the server's reply line"));
    auto r = run(*p.e, c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << errOf(r);
    // The note is the server's reply and is not composed from the statement, unlike the notes of
    // CREATE TABLE and DROP TABLE.
    EXPECT_EQ(r->Note, "the server's reply line") << c.sql;
    auto got = p.srv.Ops().RequestsOf(dbrpc::op::Admin);
    ASSERT_EQ(got.size(), 1u) << c.sql;
    // Two strings lead here, the table and the action; the counted list after them holds the
    // columns.
    EXPECT_EQ(payloadTexts(got[0].Payload, 2), c.sent) << c.sql;
  }
  Peer p;
  p.srv.Ops().Answer(dbrpc::op::Admin,
                     text("unknown admin action \"index.add.categorical\"", dbrpc::kStatusError));
  EXPECT_EQ(errOf(run(*p.e, "CREATE CATEGORICAL INDEX ON t (a)")),
            "dbrpc: unknown admin action \"index.add.categorical\"");
}

// Builds the spec of a statement that is expected to be valid. A failure is recorded with its
// message and an empty spec is returned, so a bad result is never dereferenced and the caller's
// comparison still runs.
dbrpc::ViewSpec specOf(std::string_view sql) {
  auto s = Parse(sql);
  EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
  if (!s) return {};
  auto spec = viewSpecFromSelect(**s);
  EXPECT_TRUE(spec) << sql << ": " << (spec ? "" : spec.error().message());
  return spec ? *spec : dbrpc::ViewSpec{};
}

// Marks a parser refusal with "parse: " so that it cannot pass for one of viewSpecFromSelect's,
// and turns an unexpected success into a text that matches no wanted message.
std::string specErr(std::string_view sql) {
  auto s = Parse(sql);
  if (!s) return "parse: " + s.error().message();
  auto spec = viewSpecFromSelect(**s);
  return spec ? std::string("(no error)") : spec.error().message();
}

// Fixes the exact JSON of two views. The first shows the defaults: cardinality is 10000 without
// MAXSERIES, an unaliased column is its own alias, and bucketWidth, grace and retention are left
// out when they do not apply.
TEST(DefineTest, ViewSpecGolden) {
  auto spec = specOf("CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner");
  auto json = dbrpc::encodeViewSpec(spec);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"j({"baseTable":"jobs","groups":[{"attr":"Owner","alias":"Owner"}],)j"
            R"j("metrics":[{"func":"count","arg":"*","alias":"COUNT(*)"}],"cardinality":10000,)j"
            R"j("selectText":"SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner"})j");

  // Durations become seconds: '1h' is 3600, '10m' is 600 and '7d' is 7 * 86400 = 604800. The
  // unaliased avg(Mem) is named AVG(Mem), and selectText lists the output names while its GROUP BY
  // keeps the underlying expressions.
  spec = specOf(
      "CREATE MATERIALIZED VIEW v MAXSERIES 500 AS SELECT time_bucket(ts, '1h') AS hour, Owner AS who, "
      "SUM(Cpus) AS cpus, avg(Mem) FROM jobs GROUP BY time_bucket(ts, '1h'), Owner "
      "WITH (grace = '10m', retention = '7d')");
  json = dbrpc::encodeViewSpec(spec);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"j({"baseTable":"jobs","groups":[{"attr":"ts","alias":"hour","bucketWidth":3600},)j"
            R"j({"attr":"Owner","alias":"who"}],"metrics":[{"func":"sum","arg":"Cpus","alias":"cpus"},)j"
            R"j({"func":"avg","arg":"Mem","alias":"AVG(Mem)"}],"cardinality":500,)j"
            R"j("selectText":"SELECT hour, who, cpus, AVG(Mem) FROM jobs GROUP BY time_bucket(ts,3600), Owner",)j"
            R"j("grace":600,"retention":604800})j");
}

TEST(DefineTest, ViewRefusals) {
  struct Case {
    const char* sql;
    const char* err;
  };
  // Each statement parses, so the refusal comes from viewSpecFromSelect. The case with "owner"
  // against GROUP BY Owner shows that group columns are matched with case, unlike primary keys. An
  // extra GROUP BY column that is not projected is refused as well, and aggregate names appear in
  // upper case in the messages however they were typed.
  const std::vector<Case> cases = {
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t WHERE Cpus > 1 GROUP BY Owner",
       "a materialized view SELECT may not use WHERE, ORDER BY, or LIMIT"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t GROUP BY Owner LIMIT 3",
       "a materialized view SELECT may not use WHERE, ORDER BY, or LIMIT"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t GROUP BY Owner ORDER BY Owner",
       "a materialized view SELECT may not use WHERE, ORDER BY, or LIMIT"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, SUM(x) + 1 FROM t GROUP BY Owner",
       "a materialized view does not support expressions over aggregates (SUM(x) + 1); select the aggregate itself"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t GROUP BY Owner HAVING COUNT(*) > 1",
       "a materialized view does not support HAVING; filter when querying the view instead"},
      {"CREATE MATERIALIZED VIEW v AS SELECT owner, SUM(x) FROM t GROUP BY Owner",
       "column \"owner\" is projected but not in GROUP BY"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, MAX(x) FROM t GROUP BY Owner",
       "MAX is not supported in a materialized view: the change stream has no before-image, so it cannot be "
       "maintained on delete; use COUNT, SUM, or AVG"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, min(x) FROM t GROUP BY Owner",
       "MIN is not supported in a materialized view: the change stream has no before-image, so it cannot be "
       "maintained on delete; use COUNT, SUM, or AVG"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(DISTINCT x) FROM t GROUP BY Owner",
       "unsupported aggregate \"COUNT DISTINCT\" in a materialized view"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, MEDIAN(x) FROM t GROUP BY Owner",
       "unsupported aggregate \"MEDIAN\" in a materialized view"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t GROUP BY Owner, Cmd",
       "every non-aggregate column must appear in GROUP BY and vice versa"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t GROUP BY Owner WITH (grace = '10m')",
       "WITH (grace/retention) applies only to a continuous aggregate (a view with a time_bucket GROUP BY)"},
      {"CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FILTER (WHERE Cpus > 1) FROM t GROUP BY Owner",
       "a materialized view does not support FILTER on an aggregate (COUNT(*) FILTER (WHERE Cpus > 1)); aggregate "
       "every record, or filter when querying the view"},
      {"CREATE MATERIALIZED VIEW v AS SELECT t.Owner, COUNT(*) FROM t JOIN u ON t.Id = u.Id GROUP BY t.Owner",
       "a materialized view is defined over one table; it cannot use a JOIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(specErr(c.sql), c.err) << c.sql;

  // Both columns are grouped, so the GROUP BY rule is met and the missing aggregate is the only
  // ground for refusal.
  EXPECT_EQ(specErr("CREATE MATERIALIZED VIEW v AS SELECT Owner, x FROM t GROUP BY Owner, x"),
            "a materialized view requires at least one aggregate (COUNT, SUM, or AVG)");

  // Shapes the parser refuses itself, made by hand from a sound view.
  const auto edited = [](const std::function<void(Statement&)>& edit) {
    // Each call parses a new copy of the valid view, so edits do not add up and the one edit made
    // is the sole cause of the error.
    auto s = Parse("CREATE MATERIALIZED VIEW v AS SELECT Owner, COUNT(*) FROM t GROUP BY Owner");
    EXPECT_TRUE(s);
    // The edit is applied to the inner SELECT, not to the CREATE VIEW statement around it.
    edit(*(*s)->ViewSelect);
    auto spec = viewSpecFromSelect(**s);
    return spec ? std::string("(no error)") : spec.error().message();
  };
  EXPECT_EQ(edited([](Statement& sel) { sel.From.clear(); }), "a materialized view requires a FROM table");
  EXPECT_EQ(edited([](Statement& sel) { sel.GroupBy.clear(); }), "a materialized view requires GROUP BY");
  EXPECT_EQ(edited([](Statement& sel) { sel.Items[0].Star = true; }),
            "SELECT * is not allowed in a materialized view; project explicit columns");
  EXPECT_EQ(edited([](Statement& sel) { sel.AsOf = "-1h"; }),
            "a materialized view follows its table's changes; it cannot use AS OF");
  EXPECT_EQ(edited([](Statement& sel) { sel.Kind = StmtDelete; }), "a materialized view must be defined by a SELECT");

  // ViewSelect is never set here, so the check for a missing SELECT has to come before anything
  // reads through it. It gives the same message as a SELECT of the wrong kind.
  Statement none;
  none.Kind = StmtCreateView;
  none.ViewName = "v";
  EXPECT_EQ(viewSpecFromSelect(none).error().message(), "a materialized view must be defined by a SELECT");
}

TEST(DefineTest, ViewStatementsCallTheServer) {
  Peer p;
  auto r = run(*p.e, "CREATE MATERIALIZED VIEW per_owner AS SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "CREATE MATERIALIZED VIEW per_owner");
  auto got = p.srv.Ops().RequestsOf(dbrpc::op::CreateView);
  ASSERT_EQ(got.size(), 1u);
  // The payload is two strings, the view's name and then the encoded spec, and the reader advances
  // with each call, so the two checks below must stay in this order.
  dbrpc::reader rd(got[0].Payload);
  EXPECT_EQ(rd.str(), "per_owner");
  // The expected JSON comes from the same encoder, so this shows only that the spec is sent
  // unaltered; ViewSpecGolden fixes its content.
  EXPECT_EQ(rd.str(), *dbrpc::encodeViewSpec(specOf(
                          "CREATE MATERIALIZED VIEW per_owner AS SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner")));

  // A refused definition sends nothing.
  p.srv.Ops().ClearRequests();
  EXPECT_EQ(errOf(run(*p.e, "CREATE MATERIALIZED VIEW w AS SELECT Owner, MIN(x) FROM jobs GROUP BY Owner")),
            "MIN is not supported in a materialized view: the change stream has no before-image, so it cannot be "
            "maintained on delete; use COUNT, SUM, or AVG");
  // No operation at all was recorded since ClearRequests, so the refusal came before any call.
  EXPECT_TRUE(p.srv.Ops().Requests().empty());

  // Whether the base table exists is left to the server: this definition passes the local checks
  // and is refused only in the reply.
  p.srv.Ops().Answer(dbrpc::op::CreateView,
                     text("catalog: view base table \"nope\" does not exist", dbrpc::kStatusError));
  EXPECT_EQ(errOf(run(*p.e, "CREATE MATERIALIZED VIEW w AS SELECT a, SUM(b) FROM nope GROUP BY a")),
            "dbrpc: catalog: view base table \"nope\" does not exist");

  r = run(*p.e, "DROP MATERIALIZED VIEW per_owner");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "DROP MATERIALIZED VIEW per_owner");
  ASSERT_EQ(p.srv.Ops().RequestsOf(dbrpc::op::DropView).size(), 1u);
}

}  // namespace
}  // namespace repl
