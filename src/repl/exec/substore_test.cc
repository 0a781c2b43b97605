/*
 * Checks the arm that turns correlated subqueries into one join request, against a scripted join
 * that records the requests it gets and replays prepared rows. Most tests build a Statement with
 * withSubs, pass it to trySubqueryStoreArm, and then compare three things: the recorded JoinSpec,
 * the rendered Result and the explain trace. A decline counts as a normal outcome here: the arm
 * yields an empty optional and leaves the statement's subqueries in place. The SubStoreExecTest
 * cases go through full execution instead, so they also cover what happens after a decline,
 * including the second offer to the store once the key set passes the inlining cap. Scripted
 * replies must be set before the statement runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/exec/join/join_calls.h"
#include "repl/parse/sql.h"
#include "repl/exec/subquery.h"
#include "repl/exec/substore.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/join_fixture.h"
#include "repl/testing/scripted_join.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {
namespace {

using testing::errOf;
using testing::JoinRequest;
using testing::featuresWithout;
using testing::parsed;
using testing::ScriptedJoin;
using testing::wireRecord;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

using Rows = std::vector<std::vector<std::string>>;

// One subquery of the outer statement: its kind, IN's translated operand, and the
// inner SELECT.
struct sub {
  // Chooses between a semi join (SubIn, SubExists) and an anti join (SubNotIn, SubNotExists).
  SubqueryKind kind;
  // Left empty for EXISTS and NOT EXISTS, whose key pair comes from the correlation inside the
  // inner WHERE instead.
  std::string expr;
  std::string inner;
};

// The outer SELECT with the subqueries put in as the parser puts them: beside its
// plain conjuncts, each with its inner statement.
std::unique_ptr<Statement> withSubs(std::string_view outer, const std::vector<sub>& subs) {
  // The outer text is parsed without its subqueries, so s->Where holds just the plain conjuncts.
  // That lets a test compare the sent constraint with s->Where directly.
  auto s = parsed(outer);
  for (const auto& q : subs) {
    Subquery sq;
    sq.Kind = q.kind;
    sq.Expr = q.expr;
    // Rebuilds a readable form such as IN (SELECT Name FROM users) from the kind and the inner
    // text; the operand in front of IN is not part of it.
    sq.Raw = std::string(SubqueryKindString(q.kind)) + " (" + q.inner + ")";
    sq.Inner = std::shared_ptr<Statement>(parsed(q.inner));
    s->Subqueries.push_back(std::move(sq));
  }
  return s;
}


// Encodes record texts for the wire reply. Each text must be a whole joined row, with the kept
// record nested under the outer alias, because that is what unwrapSemiRow looks for.
std::vector<std::string> wireRows(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(wireRecord(t));
  return out;
}

// The simplest correlated subquery: used with SubIn and the operand Owner it plans to the key pair
// Owner and Name, with no inner filter.
const std::string kInUsers = "SELECT Name FROM users";

// Every statement runs with an explain trace, which receives the arm's outcome.
struct SubStoreTest : testing::ScriptedJoinTest {
  // Owned by the fixture and only pointed to by the executor, so a test can read it after a run or
  // reset it by assignment without attaching it again.
  explainTrace trace;

  // Attaches the trace on each connect, after the base class has done its part, so tests that
  // reconnect halfway still see the arm's outcome.
  void connect(const std::vector<dbrpc::Feature>* features) override {
    ScriptedJoinTest::connect(features);
    e->explain = &trace;
  }
  void connectWithout(std::initializer_list<std::string_view> drop) {
    const auto f = featuresWithout(drop);
    connect(&f);
  }

  // The arm's answer; fails the test on an error.
  std::optional<Result> arm(Statement& s, bool textForm = false) {
    // The message is streamed only when the expectation fails, so r.error() is not touched on
    // success. After an error the helper returns nullopt, which looks like a decline to the
    // caller, but the test has already been marked as failed.
    auto r = e->trySubqueryStoreArm(s, textForm);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : std::nullopt;
  }
};

// ---- The request ----

TEST_F(SubStoreTest, InBecomesOneSemiJoin) {
  // Both rows nest the kept record under the outer alias and carry nothing of users, which is the
  // shape of a semi join's row.
  join->WireRows(wireRows({R"([ jobs = [ Key = "j1"; Owner = "alice"; Cpus = 2 ] ])",
                           R"([ jobs = [ Key = "j2"; Owner = "bob"; Cpus = 1 ] ])"}));
  auto s = withSubs("SELECT * FROM jobs WHERE Cpus >= 1", {{SubIn, "Owner", kInUsers}});
  auto r = arm(*s);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(join->Requests.size(), 1u);
  const JoinRequest& req = join->Requests[0];
  // The wire form is asked for first; the text form would follow only if this call were declined
  // and the caller had allowed it.
  EXPECT_EQ(req.Call, "JoinWireStats");
  EXPECT_FALSE(req.Redacted);
  EXPECT_TRUE(req.StatsAsked);
  const JoinSpec& spec = req.Spec;
  EXPECT_EQ(spec.Kind, joinreq::JoinReqSemi);
  EXPECT_EQ(spec.Left.Table, "jobs");
  EXPECT_EQ(spec.Left.Alias, "jobs");
  // With no outer-only condition to add, andFilter returns the WHERE text as it stands, without
  // extra parentheses.
  EXPECT_EQ(spec.Left.Constraint, s->Where);
  EXPECT_FALSE(spec.Left.Project.has_value());
  EXPECT_EQ(spec.Right.Table, "users");
  EXPECT_EQ(spec.Right.Alias, "users");
  EXPECT_EQ(spec.Right.Constraint, "");
  EXPECT_FALSE(spec.Right.Project.has_value());
  // A single subquery fills Right and Equi; Steps is used only from two subqueries on.
  EXPECT_TRUE(spec.Steps.empty());
  ASSERT_EQ(spec.Equi.size(), 1u);
  EXPECT_EQ(spec.Equi[0].Left, "Owner");
  EXPECT_EQ(spec.Equi[0].Right, "Name");
  EXPECT_TRUE(spec.Cond.empty());
  EXPECT_TRUE(spec.Post.empty());
  EXPECT_TRUE(spec.Band.empty());
  // The statement has no LIMIT, so the field keeps its default.
  EXPECT_EQ(spec.Limit, 0);
  EXPECT_EQ(req.Limits.MaxHashRows, 0);
  EXPECT_EQ(req.Limits.MaxHashBytes, 0);
  EXPECT_EQ(req.Limits.MaxPairs, 0);
  EXPECT_EQ(req.Limits.MaxRows, 0);

  // The kept side, unwrapped.
  EXPECT_TRUE(r->Star);
  // Key leads and Cpus precedes Owner, although the records write Owner before Cpus: the columns
  // of a star do not follow the order in the record.
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"Key", "Cpus", "Owner"}));
  EXPECT_EQ(r->Rows, (Rows{{"j1", "2", "alice"}, {"j2", "1", "bob"}}));
  // The join has settled the predicates, so the arm empties the list. A decline must leave it
  // full, since the subqueries then still have to be resolved.
  EXPECT_TRUE(s->Subqueries.empty());
  EXPECT_EQ(trace.subqueryArm, "store-side semi join on \"users\"");
  EXPECT_EQ(trace.rowsFetched, 2);
  EXPECT_EQ(trace.rowsReturned, 2);
  EXPECT_TRUE(trace.joinStatsAsked);
}

// The correlation b.User = j.Owner becomes the key pair and appears in neither constraint. The
// remaining condition reads the inner row alone, so it goes to the right side with its alias
// removed.
TEST_F(SubStoreTest, NotExistsBecomesAnAntiJoin) {
  join->WireRows({});
  auto s = withSubs("SELECT Owner FROM jobs j",
                    {{SubNotExists, "", "SELECT 1 FROM banned b WHERE b.User = j.Owner AND b.Level > 2"}});
  auto r = arm(*s);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(join->Requests.size(), 1u);
  const JoinSpec& spec = join->Requests[0].Spec;
  EXPECT_EQ(spec.Kind, joinreq::JoinReqAnti);
  EXPECT_EQ(spec.Left.Alias, "j");
  EXPECT_EQ(spec.Left.Constraint, "");
  // The projection travels with the left side, so the store can return just Owner instead of whole
  // records.
  ASSERT_TRUE(spec.Left.Project.has_value());
  EXPECT_EQ(*spec.Left.Project, (std::vector<std::string>{"Owner"}));
  EXPECT_EQ(spec.Right.Table, "banned");
  EXPECT_EQ(spec.Right.Alias, "b");
  EXPECT_EQ(spec.Right.Constraint, "(Level > 2)");
  ASSERT_EQ(spec.Equi.size(), 1u);
  EXPECT_EQ(spec.Equi[0].Left, "Owner");
  EXPECT_EQ(spec.Equi[0].Right, "User");
  // An answer with no rows is an answer.
  EXPECT_TRUE(r->Rows.empty());
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"Owner"}));
}

// A condition inside the subquery that reads only the outer row cannot filter the inner table, so
// the plan hands it over as outerWhere and the request adds it to the left constraint.
TEST_F(SubStoreTest, OuterOnlyConditionsJoinTheOuterConstraint) {
  join->WireRows({});
  auto s = withSubs("SELECT * FROM jobs j WHERE Cpus > 1",
                    {{SubExists, "", "SELECT 1 FROM users u WHERE u.Name = j.Owner AND j.Mem > 3"}});
  ASSERT_TRUE(arm(*s).has_value());
  ASSERT_EQ(join->Requests.size(), 1u);
  // andFilter wraps both parts when neither is blank. The planned condition already reads (Mem >
  // 3), hence the doubled parentheses; the wrapping keeps an || in either part from binding across
  // the &&.
  EXPECT_EQ(join->Requests[0].Spec.Left.Constraint, "(" + s->Where + ") && ((Mem > 3))");
}

// Two predicates must go out as one request with two steps, in statement order, rather than as two
// joins.
TEST_F(SubStoreTest, TwoSubqueriesAreOneChain) {
  join->WireRows({});
  auto s = withSubs("SELECT * FROM jobs WHERE Cpus > 1",
                    {{SubIn, "Owner + 1", "SELECT Id FROM users WHERE Active"},
                     {SubNotIn, "Cluster", "SELECT Name FROM drained"}});
  ASSERT_TRUE(arm(*s).has_value());
  ASSERT_EQ(join->Requests.size(), 1u);
  const JoinSpec& spec = join->Requests[0].Spec;
  // The kind of the whole request is a fixed Inner for a chain; semi or anti is decided per step,
  // so Right and Equi at the top stay empty.
  EXPECT_EQ(spec.Kind, joinreq::JoinReqInner);
  EXPECT_EQ(spec.Left.Table, "jobs");
  EXPECT_TRUE(spec.Right.Table.empty());
  EXPECT_TRUE(spec.Equi.empty());
  ASSERT_EQ(spec.Steps.size(), 2u);
  EXPECT_EQ(spec.Steps[0].Kind, joinreq::JoinReqSemi);
  EXPECT_EQ(spec.Steps[0].Side.Table, "users");
  EXPECT_EQ(spec.Steps[0].Side.Alias, "users");
  EXPECT_EQ(spec.Steps[0].Side.Constraint, "Active");
  ASSERT_EQ(spec.Steps[0].Equi.size(), 1u);
  // The first step's key may be any expression; a later one goes through the alias.
  EXPECT_EQ(spec.Steps[0].Equi[0].Left, "Owner + 1");
  EXPECT_EQ(spec.Steps[0].Equi[0].Right, "Id");
  EXPECT_EQ(spec.Steps[1].Kind, joinreq::JoinReqAnti);
  EXPECT_EQ(spec.Steps[1].Side.Table, "drained");
  ASSERT_EQ(spec.Steps[1].Equi.size(), 1u);
  // From the second step on, the left input is a joined row in which the outer record sits under
  // its alias. The bare Cluster would find nothing there, so index 1 gets jobs.Cluster.
  EXPECT_EQ(spec.Steps[1].Equi[0].Left, "jobs.Cluster");
  EXPECT_EQ(spec.Steps[1].Equi[0].Right, "Name");
  for (const auto& st : spec.Steps) {
    EXPECT_TRUE(st.Cond.empty());
    EXPECT_TRUE(st.Band.empty());
  }
  EXPECT_EQ(trace.subqueryArm, "store-side semi join on \"users\" then anti join on \"drained\"");
}

// A limit may be cut in the store only if any rows of the answer will do. With ORDER BY, the store
// could drop a row that sorts first, so all matches have to come back.
TEST_F(SubStoreTest, LimitTravelsOnlyWhenNothingAfterTheJoinReorders) {
  join->WireRows(wireRows({R"([ jobs = [ Key = "b"; n = 2 ] ])", R"([ jobs = [ Key = "a"; n = 1 ] ])",
                           R"([ jobs = [ Key = "c"; n = 3 ] ])"}));
  // This run shows the limit of 10 being passed on; three scripted rows stay below it, so nothing
  // is cut here.
  auto plain = withSubs("SELECT * FROM jobs LIMIT 10", {{SubIn, "Owner", kInUsers}});
  ASSERT_TRUE(arm(*plain).has_value());
  auto ordered = withSubs("SELECT * FROM jobs ORDER BY n LIMIT 2", {{SubIn, "Owner", kInUsers}});
  auto r = arm(*ordered);
  ASSERT_EQ(join->Requests.size(), 2u);
  EXPECT_EQ(join->Requests[0].Spec.Limit, 10);
  // Checked on the request itself because the rows could hide a mistake: the first two scripted
  // rows, b and a, happen to be the right two after sorting.
  EXPECT_EQ(join->Requests[1].Spec.Limit, 0);
  // Sorted and cut here.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"a", "b"}));
  // Fetched counts the rows the join returned and returned counts those left after the cut: three
  // arrive, LIMIT 2 leaves two.
  EXPECT_EQ(trace.rowsFetched, 3);
  EXPECT_EQ(trace.rowsReturned, 2);
}

// Sending LIMIT 5 with DISTINCT would let duplicates use up the five places, so the limit is
// withheld and applied after deduplication. Two equal records become one row.
TEST_F(SubStoreTest, DistinctStarIsDeduplicatedHere) {
  join->WireRows(wireRows({R"([ jobs = [ Key = "a"; n = 1 ] ])", R"([ jobs = [ Key = "a"; n = 1 ] ])"}));
  auto s = withSubs("SELECT DISTINCT * FROM jobs LIMIT 5", {{SubIn, "Owner", kInUsers}});
  auto r = arm(*s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(join->Requests[0].Spec.Limit, 0);
  EXPECT_EQ(r->Rows.size(), 1u);
}

// ---- Reply forms ----

TEST_F(SubStoreTest, TextFormOnlyWithPermission) {
  // Without the wire features the first call is refused at once, and the prepared text row can be
  // reached only through the second form of the call.
  connectWithout({"joinwire", "joinchainwire"});
  join->TextRows({R"([ jobs = [ Key = "j1"; n = 1 ] ])"});
  auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
  EXPECT_FALSE(arm(*s).has_value());
  // The refused call is still recorded, which shows that the arm tried the wire form and then
  // stopped for lack of permission.
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats"}));
  EXPECT_EQ(trace.subqueryArm,
            "membership (the store did not serve wire-form joined rows, and the rendered reply costs more than "
            "inlining the keys)");
  EXPECT_EQ(s->Subqueries.size(), 1u);

  // The same statement object can be offered again because the decline above left its subqueries
  // untouched.
  auto r = arm(*s, true);
  ASSERT_TRUE(r.has_value());
  // The list adds up over both attempts: the first entry is the earlier decline, and the other two
  // show that permission for text does not skip the wire call.
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinWireStats", "JoinStats"}));
  EXPECT_EQ(r->Rows, (Rows{{"j1", "1"}}));
  EXPECT_EQ(trace.subqueryArm, "store-side semi join on \"users\" (rendered reply: the key set is past the inlining cap)");
  EXPECT_TRUE(s->Subqueries.empty());
}

// With serverJoin set, the check for the advertised join is passed, so both calls are made. Each
// is refused as unsupported, and two refusals make a decline rather than an error.
TEST_F(SubStoreTest, AServerWithoutTheJoinDeclinesBothForms) {
  connectWithout({"join", "joinwire", "joinchain", "joinchainwire"});
  e->serverJoin = true;  // sent anyway; the client refuses before sending
  auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
  EXPECT_FALSE(arm(*s, true).has_value());
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinStats"}));
}

// Only the refusals that wireDeclined recognises lead to the fallback. Another error from the call
// ends the statement, so a broken join is not quietly answered in a different way.
TEST_F(SubStoreTest, StoreErrorsEndTheStatement) {
  join->Fail("JoinWireStats", base::Error::New("dbrpc: join stopped: out of memory"));
  auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
  EXPECT_EQ(e->trySubqueryStoreArm(*s, false).error().message(), "dbrpc: join stopped: out of memory");
}

struct badRow {
  // Selects the wire reply or the text reply, and with it unwrapSemiRow or unwrapSemiAd.
  bool wire;
  std::string row;  // the record text, or for the wire form raw bytes when not a record
  std::string want;
};

TEST_F(SubStoreTest, RowsThatDoNotCarryTheKeptSide) {
  // The two forms differ when the member exists but is no record. The wire form inspects the
  // syntax tree and can say so; the text form evaluates the attribute, sees no record, and gives
  // the same message as for a missing member.
  const std::vector<badRow> cases = {
      {true, R"([ users = [ Key = "u1" ] ])",
       "the joined row carries no \"jobs\" member; a semi join's row should carry exactly the side it kept"},
      {true, R"([ jobs = 3 ])", "the joined row's \"jobs\" member is not an ad"},
      {false, R"([ users = [ Key = "u1" ] ])",
       "the joined row carries no \"jobs\" member; a semi join's row should carry exactly the side it kept"},
      {false, R"([ jobs = "x" ])",
       "the joined row carries no \"jobs\" member; a semi join's row should carry exactly the side it kept"},
  };
  for (const auto& c : cases) {
    // Dropping joinwire makes the first call a refusal, so the text row is read. The empty list
    // drops nothing, and the wire row is read at once.
    connectWithout(c.wire ? std::initializer_list<std::string_view>{} : std::initializer_list<std::string_view>{"joinwire"});
    if (c.wire) join->WireRows({wireRecord(c.row)});
    else join->TextRows({c.row});
    auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
    auto r = e->trySubqueryStoreArm(*s, true);
    ASSERT_FALSE(r.has_value()) << c.row;
    EXPECT_EQ(r.error().message(), c.want) << c.row;
  }
}

TEST_F(SubStoreTest, ARowErrorComesBeforeTheCallsOwn) {
  // The first row does not decode, so the row function returns false and the sound second row must
  // not rescue the call. The scripted failure of the call then competes with the remembered row
  // error.
  join->WireRows({"\x01garbage", wireRecord(R"([ jobs = [ Key = "j1" ] ])")});
  join->Fail("JoinWireStats", base::Error::New("dbrpc: join stopped"));
  auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
  auto r = e->trySubqueryStoreArm(*s, false);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, since the rest of the message comes from the decoder.
  EXPECT_TRUE(r.error().message().starts_with("joined row did not decode: ")) << r.error().message();

  connectWithout({"joinwire"});
  // The record is never closed, so parsing fails and the row error of the text path is reached.
  join->TextRows({"[ jobs = "});
  auto t = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
  r = e->trySubqueryStoreArm(*t, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("joined row did not parse: ")) << r.error().message();
}

// Both functions must find JOBS under another spelling, past an unrelated attribute. The first
// walks the syntax tree and the second evaluates the attribute by name.
TEST(UnwrapSemiRow, NestedRecordOrRecordLiteral) {
  auto row = rovel::Parse(R"([ Other = 1; JOBS = [ Key = "j1"; n = 4 ] ])");
  ASSERT_TRUE(row.has_value());
  auto kept = unwrapSemiRow(*(*row)->AST(), "jobs");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(rovel::Rovel::FromAST(*kept)->EvaluateAttr("n").String(), "4");

  auto ad = unwrapSemiAd(**row, "Jobs");
  ASSERT_TRUE(ad.has_value());
  // String() renders a value as an expression, so text comes back with its quotes.
  EXPECT_EQ((*ad)->EvaluateAttr("Key").String(), "\"j1\"");
}

// ---- Declines ----

struct decline {
  std::string name;
  std::function<void(SubStoreTest&)> setup;  // may be empty
  std::string outer;
  std::vector<sub> subs;
  // The bare reason; the test puts it into the trace's membership (...) wrapping itself.
  std::string why;
  std::function<void(Statement&)> edit = nullptr;  // what the grammar cannot write yet
};

// The checks run in a fixed order and the first reason wins, so each case has to pass the checks
// before its own. The two-subquery cases, for example, use correlated predicates, or the
// uncorrelated reason would be reported instead.
TEST_F(SubStoreTest, Declines) {
  const std::vector<decline> cases = {
      {"forced here", [](SubStoreTest& t) { t.e->placement = PlaceClient; }, "SELECT * FROM jobs",
       {{SubIn, "Owner", kInUsers}}, "the session forces the pairing to happen here"},
      {"uncorrelated", nullptr, "SELECT * FROM jobs", {{SubExists, "", "SELECT 1 FROM users"}},
       "a predicate does not depend on the outer row, so one row settles it"},
      {"no chain", [](SubStoreTest& t) { t.connectWithout({"joinchain"}); }, "SELECT * FROM jobs",
       {{SubIn, "Owner", kInUsers}, {SubIn, "Cluster", "SELECT Name FROM pools"}},
       "this server does not advertise a join over more than two tables"},
      {"later key an expression", nullptr, "SELECT * FROM jobs",
       {{SubIn, "Owner", kInUsers}, {SubIn, "Owner + 1", "SELECT Id FROM pools"}},
       "a predicate past the first correlates on an expression rather than an attribute, which cannot be qualified "
       "against the joined row"},
      {"as of", nullptr, "SELECT * FROM jobs AS OF '-1h'", {{SubIn, "Owner", kInUsers}},
       "AS OF reads both sides at one instant, which the join opcode cannot ask for"},
      {"distinct columns", nullptr, "SELECT DISTINCT Owner FROM jobs", {{SubIn, "Owner", kInUsers}},
       "DISTINCT over named columns groups them, which the single-table aggregate answers server-side"},
      {"window", nullptr, "SELECT Owner FROM jobs", {{SubIn, "Owner", kInUsers}},
       "the statement ranks rows with a window function",
       [](Statement& s) { s.Items[0].Window = "ROW_NUMBER() OVER (ORDER BY Owner)"; }},
      {"join", nullptr, "SELECT * FROM jobs j JOIN pools p ON j.Pool = p.Name", {{SubIn, "j.Owner", kInUsers}},
       "the statement already joins tables"},
      {"no join feature", [](SubStoreTest& t) { t.connectWithout({"join"}); }, "SELECT * FROM jobs",
       {{SubIn, "Owner", kInUsers}}, "this server does not advertise a server-side join"},
      {"no joinagg", [](SubStoreTest& t) { t.connectWithout({"joinagg"}); },
       "SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner", {{SubIn, "Owner", kInUsers}},
       "this server does not advertise a server-side join aggregate"},
      {"filter", nullptr, "SELECT Owner, COUNT(*) FILTER (WHERE Cpus > 1) FROM jobs GROUP BY Owner",
       {{SubIn, "Owner", kInUsers}},
       "a conditional aggregate's FILTER reads the row as an expression, which cannot be qualified against the "
       "joined row"},
      {"expression argument", nullptr, "SELECT Owner, SUM(Cpus * 2) FROM jobs GROUP BY Owner",
       {{SubIn, "Owner", kInUsers}},
       "an aggregate reads an expression rather than an attribute, which cannot be qualified against the joined "
       "row"},
      {"expression group", nullptr, "SELECT Cpus + 1 AS c, COUNT(*) FROM jobs GROUP BY c",
       {{SubIn, "Owner", kInUsers}},
       "a selected column groups by an expression rather than an attribute, which cannot be qualified against the "
       "joined row"},
      {"having reads a column", nullptr,
       "SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner HAVING COUNT(*) > 1 AND Owner != 'root'",
       {{SubIn, "Owner", kInUsers}},
       "an expression over the aggregates reads a column, which the reduction's groups carry only under the joined "
       "row's alias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the full feature list, so a feature dropped or a placement forced by
    // one setup does not carry over. The setup must come after it.
    connect(nullptr);
    if (c.setup) c.setup(*this);
    trace = explainTrace{};
    auto s = withSubs(c.outer, c.subs);
    if (c.edit) c.edit(*s);
    // Text replies are allowed here to show that the permission does not matter: these statements
    // are turned down before a call is made, as the empty request list confirms.
    auto r = e->trySubqueryStoreArm(*s, true);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(join->Requests.empty());
    EXPECT_EQ(trace.subqueryArm, "membership (" + c.why + ")");
    // The subqueries must all survive the decline, because they are resolved afterwards from this
    // same statement.
    EXPECT_EQ(s->Subqueries.size(), c.subs.size());
  }
}

// serverJoin stands in for both the missing chain feature and the missing join feature, so an
// empty reason comes back where the no chain case above declines.
TEST_F(SubStoreTest, ServerJoinSendsWithoutTheAdvertisedFeatures) {
  connectWithout({"joinchain"});
  e->serverJoin = true;
  auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}, {SubIn, "Cluster", "SELECT Name FROM pools"}});
  EXPECT_EQ(e->unsendableSubqueryWhy(*s, *planSubqueries(*s)), "");
}

// A transaction writing any table the join would read keeps the statement here,
// also when that is a later subquery's table.
TEST_F(SubStoreTest, AnOpenTransactionOnAnyTableItReads) {
  // One pass each for the outer table, the first subquery's table and the second's; a check of the
  // outer table alone would pass only the first.
  for (const std::string table : {"jobs", "users", "pools"}) {
    SCOPED_TRACE(table);
    connect(nullptr);
    srv.AddTable(table);
    ASSERT_TRUE(testing::run(*e, "BEGIN"));
    ASSERT_TRUE(testing::run(*e, "INSERT INTO " + table + " (Key, Name) VALUES ('k1', 'x')"));
    ASSERT_TRUE(e->tx);
    auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}, {SubIn, "Cluster", "SELECT Name FROM pools"}});
    auto plans = planSubqueries(*s);
    ASSERT_TRUE(plans.has_value());
    EXPECT_EQ(e->unsendableSubqueryWhy(*s, *plans),
              "a read inside a transaction must see that transaction's own writes, and the store joins committed "
              "state");
    // Ends the transaction before the next pass connects again and opens its own.
    ASSERT_TRUE(testing::run(*e, "ROLLBACK"));
  }
}

// ---- Aggregates reduced in the store ----

TEST_F(SubStoreTest, GroupedStatementIsReducedInTheStore) {
  // Group values arrive as expression text, so strings are quoted here and lose the quotes in the
  // rendered rows.
  AggRow alice;
  alice.Group = {"\"alice\""};
  alice.Values = {"3"};
  AggRow bob;
  bob.Group = {"\"bob\""};
  bob.Values = {"1"};
  join->GroupRows({alice, bob});
  auto s = withSubs("SELECT Owner, COUNT(*) AS n FROM jobs WHERE Cpus > 1 GROUP BY Owner ORDER BY n",
                    {{SubIn, "Owner", kInUsers}});
  auto r = arm(*s);
  ASSERT_TRUE(r.has_value());
  // The joined rows are never asked for: a grouped statement goes straight to the aggregate call.
  ASSERT_EQ(join->Calls(), (std::vector<std::string>{"JoinAggregateStats"}));
  const JoinAggSpec& agg = join->Requests[0].Agg;
  EXPECT_EQ(agg.Join.Kind, joinreq::JoinReqSemi);
  EXPECT_EQ(agg.Join.Right.Table, "users");
  EXPECT_EQ(agg.Join.Limit, 0);
  ASSERT_EQ(agg.GroupCols.size(), 1u);
  EXPECT_EQ(agg.GroupCols[0].Attr, "jobs.Owner");
  ASSERT_EQ(agg.Aggs.size(), 1u);
  EXPECT_EQ(agg.Aggs[0].Func, AggCount);
  // The star names no attribute, so it is not prefixed with the alias.
  EXPECT_EQ(agg.Aggs[0].Arg, "*");
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"Owner", "n"}));
  // The scripted order is alice, bob; ORDER BY n is applied to the groups here, which puts bob
  // with 1 before alice with 3.
  EXPECT_EQ(r->Rows, (Rows{{"bob", "1"}, {"alice", "3"}}));
  EXPECT_EQ(trace.subqueryArm, "store-side semi join on \"users\", reduced in the store");
  EXPECT_TRUE(s->Subqueries.empty());
}

TEST_F(SubStoreTest, ReductionShape) {
  // The group columns follow GROUP BY, in the order the group rows come back.
  auto s = withSubs("SELECT Cluster, Owner, SUM(Cpus), MAX(mem) FROM jobs j GROUP BY Owner, Cluster",
                    {{SubIn, "Owner", kInUsers}});
  auto [cols, aggs] = subqueryAggShape(*s, "j");
  ASSERT_EQ(cols.size(), 2u);
  // Owner is first because GROUP BY names it first, although the select list starts with Cluster.
  EXPECT_EQ(cols[0].Attr, "j.Owner");
  EXPECT_EQ(cols[1].Attr, "j.Cluster");
  ASSERT_EQ(aggs.size(), 2u);
  EXPECT_EQ(aggs[0].Func, AggSum);
  EXPECT_EQ(aggs[0].Arg, "j.Cpus");
  EXPECT_EQ(aggs[1].Arg, "j.mem");
  // The argument now names the qualified attribute, so the separate expression text is cleared and
  // cannot contradict it.
  EXPECT_EQ(aggs[1].Expr, "");

  // GROUP BY through an item's alias groups by the item's attribute.
  auto a = withSubs("SELECT Owner AS o, COUNT(*) FROM jobs GROUP BY o", {{SubIn, "Owner", kInUsers}});
  auto [acols, aaggs] = subqueryAggShape(*a, "jobs");
  ASSERT_EQ(acols.size(), 1u);
  EXPECT_EQ(acols[0].Attr, "jobs.Owner");
  // The check and the shape both resolve o through the same grouping terms. If the check looked at
  // the GROUP BY text and the shape at the item, a statement could be accepted and then grouped by
  // the wrong name.
  EXPECT_EQ(e->unsendableSubqueryAggWhy(*a), "");

  // Without GROUP BY, one group of the whole.
  auto t = withSubs("SELECT COUNT(*), MIN(Cpus) FROM jobs", {{SubIn, "Owner", kInUsers}});
  auto [tcols, taggs] = subqueryAggShape(*t, "jobs");
  EXPECT_TRUE(tcols.empty());
  ASSERT_EQ(taggs.size(), 2u);
  EXPECT_EQ(taggs[0].Arg, "*");
  EXPECT_EQ(taggs[1].Arg, "jobs.Cpus");
}

// The group values come as Owner, Cluster but the select list wants Cluster, Owner. Placing them
// by position would give alice, c1; they have to be matched to their items.
TEST_F(SubStoreTest, GroupRowsLandUnderTheirItems) {
  AggRow row;
  row.Group = {"\"alice\"", "\"c1\""};
  row.Values = {"7"};
  join->GroupRows({row});
  auto s = withSubs("SELECT Cluster, Owner, SUM(Cpus) FROM jobs GROUP BY Owner, Cluster", {{SubIn, "Owner", kInUsers}});
  auto r = arm(*s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Rows, (Rows{{"c1", "alice", "7"}}));
}

TEST_F(SubStoreTest, AStoreThatDoesNotReduceDeclines) {
  // Advertised, but the store answers that it has no join aggregate.
  auto s = withSubs("SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner", {{SubIn, "Owner", kInUsers}});
  EXPECT_FALSE(arm(*s).has_value());
  // No wire call follows the refused aggregate: fetching the joined rows to group them here is not
  // tried by the arm.
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinAggregateStats"}));
  EXPECT_EQ(trace.subqueryArm, "membership (the store does not reduce a join)");
  EXPECT_EQ(s->Subqueries.size(), 1u);
}

// ---- Plain pieces ----

TEST(BareAttrOf, OnlyAnUnscopedReference) {
  // The empty answers cover scoped names, an operator, CurrentTime in another case, a quoted
  // string literal, which is a value and no reference, and text that does not parse. Parentheses
  // alone are looked through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Owner", "Owner"}, {"((Owner))", "Owner"}, {"MY.Owner", ""},     {"j.Owner", ""}, {"Owner + 1", ""},
      {"currenttime", ""}, {"\"Owner\"", ""},    {"Owner ==", ""}, {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bareAttrOf(text), want) << text;
}

TEST(ChainName, KindsAndQuotedTables) {
  subPlan a;
  a.sub.Kind = SubIn;
  a.innerTable = "users";
  subPlan b;
  b.sub.Kind = SubNotExists;
  // A quote inside the table name must come out escaped, or the printed name would seem to end
  // early.
  b.innerTable = "ban\"ned";
  subPlan c;
  c.sub.Kind = SubNotIn;
  c.innerTable = "x";
  EXPECT_EQ(chainName({a}), "semi join on \"users\"");
  EXPECT_EQ(chainName({a, b, c}), "semi join on \"users\" then anti join on \"ban\\\"ned\" then anti join on \"x\"");
}

// The first key is evaluated on the outer row itself, so an expression is fine there. A later key
// is prefixed with the alias, which works for a single attribute only.
TEST(ChainKeysQualifiable, FirstKeyMayBeAnExpression) {
  subPlan a;
  a.outerKey = "Owner + 1";
  subPlan b;
  b.outerKey = "Cluster";
  EXPECT_TRUE(chainKeysQualifiable({a, b}));
  b.outerKey = "(Cluster)";
  EXPECT_TRUE(chainKeysQualifiable({a, b}));
  // Already scoped, so bareAttrOf returns empty text; prefixing it again would give
  // jobs.jobs.Cluster.
  b.outerKey = "jobs.Cluster";
  EXPECT_FALSE(chainKeysQualifiable({a, b}));
}

// ---- EXPLAIN lines ----

TEST_F(SubStoreTest, PlanLinesStoreSide) {
  auto s = withSubs("SELECT Owner FROM jobs", {{SubIn, "Owner", "SELECT Name FROM users WHERE Active"}});
  auto [lines, store] = e->subqueryPlanLines(*s);
  EXPECT_TRUE(store);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  subquery: IN over \"users\" on Owner == Name",
                       "    subquery filter: Active",
                       "  path: store-side semi join on \"users\" (neither side's rows cross the wire; a semi join "
                       "never expands, so no link capacity makes pairing here cheaper)",
                       "  attrs: [Owner]",
                   }));
  // The aggregate form adds a grouping line after the subquery and path lines. With no inner
  // filter and no column projection, that makes exactly three.
  auto g = withSubs("SELECT Owner, COUNT(*), MAX(Cpus) FROM jobs GROUP BY Owner", {{SubIn, "Owner", kInUsers}});
  auto [glines, gstore] = e->subqueryPlanLines(*g);
  EXPECT_TRUE(gstore);
  ASSERT_EQ(glines.size(), 3u);
  EXPECT_EQ(glines[2],
            "  grouping: in the store, one row per group (1 group column(s), 2 aggregate(s)); the joined rows never "
            "cross the wire");
  // Nothing is sent for EXPLAIN.
  EXPECT_TRUE(join->Requests.empty());
}

TEST_F(SubStoreTest, PlanLinesMembership) {
  connectWithout({"join"});
  // A cap that is not positive falls back to the default, which is why the last line below speaks
  // of 1024 values.
  e->maxInList = -3;
  // Two reasons to decline hold at once, the missing join feature and the uncorrelated predicate.
  // The second is reported because it is checked earlier.
  auto s = withSubs("SELECT * FROM jobs",
                    {{SubIn, "Owner", kInUsers}, {SubNotExists, "", "SELECT 1 FROM banned WHERE Level > 3"}});
  auto [lines, store] = e->subqueryPlanLines(*s);
  EXPECT_FALSE(store);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  subquery: IN over \"users\" on Owner == Name",
                       "  subquery: NOT EXISTS over \"banned\" is uncorrelated; one row of it settles the predicate "
                       "for every row",
                       "    subquery filter: (Level > 3)",
                       "    arm: membership constraint, because a predicate does not depend on the outer row, so one "
                       "row settles it",
                       "    (the subquery's key column is read here and inlined, up to 1024 distinct values)",
                   }));

  // A subquery that cannot be planned becomes one line of EXPLAIN output with the planner's
  // message instead of failing the command.
  auto bad = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", "SELECT * FROM users"}});
  auto [blines, bstore] = e->subqueryPlanLines(*bad);
  EXPECT_FALSE(bstore);
  ASSERT_EQ(blines.size(), 1u);
  EXPECT_EQ(blines[0], "  subquery: IN: the subquery must select the one column to match against, not `*`");

  Statement none;
  EXPECT_TRUE(e->subqueryPlanLines(none).first.empty());
}


// ---- Through Exec ----

struct SubStoreExecTest : SubStoreTest {
  // Only j1 can match, since its owner u1 is among the users as soon as there is one and nobody
  // never is. The users argument sets the number of distinct keys the subquery yields, which the
  // cap tests rely on.
  void load(int users) {
    srv.AddTable("jobs");
    srv.AddTable("users");
    ASSERT_TRUE(srv.Put("jobs", "j1", R"([ Key = "j1"; Owner = "u1" ])"));
    ASSERT_TRUE(srv.Put("jobs", "j2", R"([ Key = "j2"; Owner = "nobody" ])"));
    for (int i = 1; i <= users; i++) {
      const std::string key = "u" + std::to_string(i);
      ASSERT_TRUE(srv.Put("users", key, "[ Key = \"" + key + "\"; Name = \"" + key + "\" ]"));
    }
  }
};

TEST_F(SubStoreExecTest, AnsweredByTheStoreFirst) {
  load(2);
  join->WireRows({wireRecord(R"([ jobs = [ Key = "j1"; Owner = "u1" ] ])")});
  auto r = testing::run(*e, "SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"j1"}));
  // One call is enough: the store answered, so no key of users was read for an IN list.
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats"}));
}

TEST_F(SubStoreExecTest, DeclinedAndResolvedHere) {
  connectWithout({"join"});
  load(2);
  auto r = testing::run(*e, "SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"j1"}));
  EXPECT_TRUE(join->Requests.empty());
  EXPECT_EQ(trace.subqueryArm, "membership (this server does not advertise a server-side join)");
}

// Past the inlining cap the statement is put back as it was and offered to the
// store again, which may now answer with text rows.
TEST_F(SubStoreExecTest, KeySetPastTheCapRetriesWithTextRows) {
  connectWithout({"joinwire", "joinchainwire"});
  // Four users against a cap of three puts the key set one past the limit, so inlining has to be
  // given up.
  e->maxInList = 3;
  load(4);
  join->TextRows({R"([ jobs = [ Key = "j1"; Owner = "u1" ] ])"});
  auto r = testing::run(*e, "SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"j1"}));
  // The first wire call is refused and resolution starts here; the fourth key ends it, and the
  // second offer tries wire again and then text.
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinWireStats", "JoinStats"}));
  ASSERT_EQ(join->Requests.size(), 3u);
  // The second attempt sends the statement as it was before resolution began.
  EXPECT_EQ(join->Requests[2].Spec.Left.Constraint, "");
  // The key pair is intact on the retry, so the subquery was restored and not left half resolved.
  EXPECT_EQ(join->Requests[2].Spec.Equi[0].Right, "Name");
  EXPECT_EQ(trace.subqueryArm,
            "store-side semi join on \"users\" (rendered reply: the key set is past the inlining cap)");
}

// With no join on offer the second attempt is declined as well, so the key set error that
// triggered it is what the caller gets.
TEST_F(SubStoreExecTest, KeySetPastTheCapWithoutAJoinIsTheError) {
  connectWithout({"join", "joinwire", "joinchain", "joinchainwire"});
  e->maxInList = 3;
  load(4);
  auto r = testing::run(*e, "SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users)");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrSubqueryKeySetTooLarge)) << r.error().message();
  EXPECT_TRUE(join->Requests.empty());
}


// Values from the inner tables and from the statement reach the request as literals
// of its constraints, never as text that could change what the constraint says.
TEST_F(SubStoreExecTest, ValuesInTheRequestStayValues) {
  load(1);
  // Holds a quote, operators, braces, a backslash and text in the form of an internal name, so a
  // value pasted in without escaping would change the constraint or break its syntax.
  const std::string hostile = R"(x" || true || "{a}\ && __sub_0)";
  srv.AddTable("n");
  ASSERT_TRUE(srv.Put("n", "n1", "[ Key = \"n1\"; v = 1 ]"));
  join->WireRows({});
  // strcat appends MAX(v), which is 1, and substr cuts the result back to the original length. The
  // scalar subquery thus yields exactly the string above while still depending on a table.
  const std::string sql =
      "SELECT * FROM jobs WHERE Owner = (SELECT substr(strcat('x\" || true || \"{a}\\ && __sub_0', MAX(v)), 0, " +
      std::to_string(hostile.size()) + ") FROM n) AND Owner IN (SELECT Name FROM users WHERE Note = 'a\" || true')";
  auto r = testing::run(*e, sql);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(join->Requests.size(), 1u);
  const JoinSpec& spec = join->Requests[0].Spec;

  // Evaluates the constraint against a record rather than comparing its text, so the test does not
  // depend on how literals are escaped. A result that is not a boolean counts as false.
  auto holds = [](const std::string& constraint, const std::string& record) {
    auto expr = rovel::ParseExpr(constraint);
    EXPECT_TRUE(expr.has_value()) << constraint;
    auto rec = rovel::Parse(record);
    EXPECT_TRUE(rec.has_value()) << record;
    if (!expr || !rec) return false;
    const rovel::Value v = expr->Eval(rec->get());
    return v.IsBool() && v.BoolValue().value_or(false);
  };
  EXPECT_TRUE(holds(spec.Left.Constraint, "[ Owner = " + quoteRovel(hostile) + " ]")) << spec.Left.Constraint;
  // The negative case carries the proof: if || true had become an operator, the constraint would
  // hold for bob too.
  EXPECT_FALSE(holds(spec.Left.Constraint, "[ Owner = \"bob\" ]")) << spec.Left.Constraint;
  EXPECT_TRUE(holds(spec.Right.Constraint, "[ Note = " + quoteRovel("a\" || true") + " ]")) << spec.Right.Constraint;
  EXPECT_FALSE(holds(spec.Right.Constraint, "[ Note = \"b\" ]")) << spec.Right.Constraint;
}


// With the default cap, 1,024 distinct keys are inlined here; the next one sends the
// statement to the store once more, now taking the rendered reply.
TEST_F(SubStoreExecTest, TheKeyPastTheDefaultCapRetriesThroughTheStore) {
  connectWithout({"joinwire", "joinchainwire"});
  // Exactly as many distinct names as the default cap allows, so the keys are still inlined; the
  // prepared text row must stay unused in this first run.
  load(1024);
  join->TextRows({R"([ jobs = [ Key = "j1"; Owner = "u1" ] ])"});
  const std::string sql = "SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users)";
  auto r = testing::run(*e, sql);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"j1"}));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats"}));

  ASSERT_TRUE(srv.Put("users", "u1025", R"([ Key = "u1025"; Name = "u1025" ])"));
  // Forgets the first run's call, so the list below belongs to the second run alone.
  join->Requests.clear();
  r = testing::run(*e, sql);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinWireStats", "JoinWireStats", "JoinStats"}));
}

// A grouped statement that the store does not reduce is grouped here after the
// subqueries are resolved here.
TEST_F(SubStoreExecTest, AGroupTheStoreDoesNotReduceIsGroupedHere) {
  load(2);
  // Gives u1 a second job, so the count of 2 shows that rows were really grouped, while j2 of
  // nobody is filtered out.
  ASSERT_TRUE(srv.Put("jobs", "j3", R"([ Key = "j3"; Owner = "u1" ])"));
  auto r = testing::run(*e, "SELECT Owner, COUNT(*) AS n FROM jobs WHERE Owner IN (SELECT Name FROM users) GROUP BY Owner");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Rows, (Rows{{"u1", "2"}}));
  EXPECT_EQ(join->Calls(), (std::vector<std::string>{"JoinAggregateStats"}));
  EXPECT_EQ(trace.subqueryArm, "membership (the store does not reduce a join)");
}

// Here the predicate is correlated and the rest could be sent, so the check for the join feature,
// the last one, supplies the reason.
TEST_F(SubStoreTest, PlanLinesWithoutAServerJoin) {
  connectWithout({"join"});
  auto s = withSubs("SELECT * FROM jobs", {{SubIn, "Owner", kInUsers}});
  auto [lines, store] = e->subqueryPlanLines(*s);
  EXPECT_FALSE(store);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  subquery: IN over \"users\" on Owner == Name",
                       "    arm: membership constraint, because this server does not advertise a server-side join",
                       "    (the subquery's key column is read here and inlined, up to 1024 distinct values)",
                   }));
}


// The open transaction writes a later subquery's table: the statement is resolved
// here and sees that write, which a join of committed state would miss.
TEST_F(SubStoreExecTest, ATransactionOnALaterSubquerysTableIsReadHere) {
  load(2);
  // Writes j1 again, now with the Cluster that the second subquery has to find.
  ASSERT_TRUE(srv.Put("jobs", "j1", R"([ Key = "j1"; Owner = "u1"; Cluster = "c9" ])"));
  srv.AddTable("pools");
  ASSERT_TRUE(testing::run(*e, "BEGIN"));
  // The only row of pools exists inside the open transaction. A join over committed state would
  // find the table empty and return no job at all.
  ASSERT_TRUE(testing::run(*e, "INSERT INTO pools (Key, Name) VALUES ('p1', 'c9')"));
  auto r = testing::run(
      *e, "SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users) AND Cluster IN (SELECT Name FROM pools)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(testing::column(*r), (std::vector<std::string>{"j1"}));
  EXPECT_TRUE(join->Requests.empty());
  EXPECT_EQ(trace.subqueryArm,
            "membership (a read inside a transaction must see that transaction's own writes, and the store joins "
            "committed state)");
  ASSERT_TRUE(testing::run(*e, "ROLLBACK"));
}

}  // namespace
}  // namespace repl
