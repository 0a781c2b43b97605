/*
 * Checks INSERT ... SELECT and ALTER TABLE at two levels. The first tests call the shape, name and
 * column-mapping checks directly on parsed or hand-edited statements and compare the exact
 * messages. The later ones run whole statements through an executor joined to a scripted server,
 * where aggregate calls are mostly recorded by a ScriptedAgg and other requests by the server's
 * own log. Those logs show what was sent and also that a refused statement sent nothing. Scripted
 * answers stay in force until replaced, so the order of the steps within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_agg.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/features.h"

namespace repl {
namespace {

using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// Success gets a text of its own, so a table of cases can hold passing and failing statements and
// compare them with the same EXPECT_EQ.
std::string errOf(const base::Status& s) { return s ? std::string("(no error)") : s.error().message(); }
// Overload for results that carry a value; error() is read just on failure.
template <typename T>
std::string errOf(const base::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// A parse failure is recorded without ending the test, and null comes back, so callers must test
// the pointer before using it.
std::unique_ptr<Statement> parsed(const std::string& sql) {
  auto s = Parse(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// The shape refusal of a parsed INSERT ... SELECT, or "(no error)".
std::string shapeOf(const std::string& sql) {
  auto s = parsed(sql);
  // Returns a text that matches no expected message, so a statement that parsed into something
  // else fails its comparison instead of dereferencing a null Source.
  if (!s || !s->Source) return "(not an INSERT ... SELECT)";
  return errOf(checkInsertSelectShape(*s, *s->Source));
}

// The shape check looks at clauses and not at column names or at what is done with an aggregate.
// SUM(Cpus) * 2 AS c therefore passes here, although insertSelectColumns refuses it later.
TEST(InsertSelectTest, ShapeChecks) {
  struct Case {
    const char* sql;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner", "(no error)"},
      {"INSERT INTO t SELECT COUNT(*) AS n FROM s", "(no error)"},
      {"INSERT INTO t (a) SELECT Owner FROM s GROUP BY Owner", "(no error)"},
      {"INSERT INTO t SELECT Owner, SUM(Cpus) * 2 AS c FROM s GROUP BY Owner", "(no error)"},
      {"INSERT INTO t SELECT Owner, COUNT(*) AS n FROM s GROUP BY Owner LIMIT 0", "(no error)"},
      {"INSERT INTO t SELECT Owner, COUNT(*) AS n FROM T GROUP BY Owner",
       "INSERT ... SELECT cannot read and write the same table (t)"},
      {"INSERT INTO t SELECT a.Owner, COUNT(*) AS n FROM s a JOIN u b ON a.Owner = b.Owner GROUP BY a.Owner",
       "INSERT ... SELECT reads one table and does not support JOIN"},
      {"INSERT INTO t SELECT DISTINCT Owner FROM s",
       "INSERT ... SELECT does not support DISTINCT (GROUP BY the same columns instead)"},
      {"INSERT INTO t SELECT Owner, COUNT(*) AS n FROM s GROUP BY Owner HAVING COUNT(*) > 1",
       "INSERT ... SELECT does not support HAVING; it would change which rows are stored"},
      {"INSERT INTO t SELECT Owner, COUNT(*) AS n FROM s GROUP BY Owner ORDER BY Owner",
       "INSERT ... SELECT does not support ORDER BY; stored rows have no order"},
      {"INSERT INTO t SELECT Owner, COUNT(*) AS n FROM s GROUP BY Owner LIMIT 5",
       "INSERT ... SELECT does not support LIMIT"},
      {"INSERT INTO t SELECT Owner, COUNT(*) AS n FROM s AS OF '-1h' GROUP BY Owner",
       "INSERT ... SELECT does not support FOR SYSTEM_TIME AS OF"},
      {"INSERT INTO t (a) SELECT Owner FROM s",
       "INSERT ... SELECT runs a grouped summary and needs GROUP BY or an aggregate; a plain row copy is not "
       "supported (grouping every column would silently collapse duplicate rows)"},
      // The first failing check decides: the same table before ORDER BY.
      {"INSERT INTO s SELECT Owner FROM s ORDER BY Owner", "INSERT ... SELECT cannot read and write the same table (s)"},
  };
  // EXPECT and not ASSERT, so one wrong message does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(shapeOf(c.sql), c.err) << c.sql;
}

// Shapes the parser does not make, built by hand.
TEST(InsertSelectTest, ShapeChecksOfHandMadeStatements) {
  auto s = parsed("INSERT INTO t SELECT Owner, COUNT(*) AS n FROM s GROUP BY Owner");
  ASSERT_TRUE(s);
  // A reference into the parsed statement, so the edits below add up. Each broken field has to be
  // repaired before the next is broken, or the earlier check would answer first.
  Statement& sel = *s->Source;
  sel.Kind = StmtUpdate;
  EXPECT_EQ(errOf(checkInsertSelectShape(*s, sel)), "INSERT ... SELECT requires a SELECT");
  sel.Kind = StmtSelect;
  sel.Table.clear();
  EXPECT_EQ(errOf(checkInsertSelectShape(*s, sel)), "INSERT ... SELECT requires a FROM table");
  sel.Table = "s";
  // The items are set aside because the later steps need a column list that passes. The clear()
  // after the move makes the vector surely empty, which a moved-from vector is not promised to be.
  auto items = std::move(sel.Items);
  sel.Items.clear();
  EXPECT_EQ(errOf(checkInsertSelectShape(*s, sel)), "INSERT ... SELECT requires a column list");
  sel.Items = std::move(items);
  sel.Qualify = "(r == 1)";
  EXPECT_EQ(errOf(checkInsertSelectShape(*s, sel)), "INSERT ... SELECT does not support QUALIFY");
  // Spaces alone count as no QUALIFY. With the other fields repaired, this also shows that nothing
  // else in the statement is still refused.
  sel.Qualify = "  ";
  EXPECT_EQ(errOf(checkInsertSelectShape(*s, sel)), "(no error)");
}

TEST(InsertSelectTest, AttributeNames) {
  // This item just supplies the header COUNT(*) that the messages quote; the name under test is
  // passed separately.
  SelectItem item;
  item.Agg = "COUNT";
  item.Col = "*";
  for (const char* good : {"n", "_n", "Owner2", "a_b_C", "_"}) EXPECT_TRUE(checkInsertColumnName(good, item)) << good;
  // Covers the empty name, a leading digit, punctuation, a space and bytes outside ASCII. The last
  // fail because letters are compared against a-z and A-Z and not through the locale.
  for (const char* bad : {"", "2n", "COUNT(*)", "a-b", "a.b", "a b", "\xc3\xa9t\xc3\xa9"})
    EXPECT_FALSE(checkInsertColumnName(bad, item)) << bad;
  EXPECT_EQ(errOf(checkInsertColumnName("COUNT(*)", item)),
            "INSERT ... SELECT: \"COUNT(*)\" is not a usable attribute name; give the column an alias (for "
            "example: COUNT(*) AS <name>)");
  // The newline is shown escaped, so an odd name cannot split the message over two lines.
  EXPECT_EQ(errOf(checkInsertColumnName("a\nb", item)),
            "INSERT ... SELECT: \"a\\nb\" is not a usable attribute name; give the column an alias (for example: "
            "COUNT(*) AS <name>)");
}

TEST(InsertSelectTest, DistinctNames) {
  EXPECT_TRUE(checkDistinctNames({}));
  EXPECT_TRUE(checkDistinctNames({"Owner", "n", "cpus"}));
  // The repeat need not be adjacent: index 2 folds to the name stored for index 0, and both are
  // quoted as written.
  EXPECT_EQ(errOf(checkDistinctNames({"x", "n", "X"})),
            "INSERT ... SELECT: columns \"x\" and \"X\" are one attribute, so only one could be stored");
  // The first repeat decides, naming the earliest spelling.
  EXPECT_EQ(errOf(checkDistinctNames({"a", "B", "b", "A"})),
            "INSERT ... SELECT: columns \"B\" and \"b\" are one attribute, so only one could be stored");
}

// Writes each group as [attribute|bucket width|expression], so a plain column reads [Owner|0|] and
// an hourly bucket reads [Ts|3600|].
std::string groupsText(const std::vector<GroupCol>& groups) {
  std::string out;
  for (const auto& g : groups) out += "[" + g.Attr + "|" + std::to_string(g.BucketWidth) + "|" + g.Expr + "]";
  return out;
}

// Writes each aggregate as [function|argument|filter|expression], the function as its enum number.
// In the cases below COUNT shows as 0, SUM as 1 and COUNT(DISTINCT ...) as 5, so renumbering the
// enum would break these expectations.
std::string specsText(const std::vector<AggSpec>& specs) {
  std::string out;
  for (const auto& a : specs)
    out += "[" + std::to_string(a.Func) + "|" + a.Arg + "|" + a.Filter + "|" + a.Expr + "]";
  return out;
}

// Joins with a bare comma, without the space that the statement notes use.
std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// For a refused statement the names field holds the expected message, and the groups and aggs
// fields are left empty because they are not compared.
TEST(InsertSelectTest, ColumnMapping) {
  struct Case {
    const char* sql;
    const char* groups;
    const char* aggs;
    const char* names;  // or the error
  };
  const std::vector<Case> cases = {
      {"INSERT INTO daily (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner", "[Owner|0|]", "[0|*||]",
       "Owner,n"},
      {"INSERT INTO daily SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner", "[Owner|0|]", "[0|*||]", "Owner,n"},
      // Owner is not selected, so it does not split the stored rows.
      {"INSERT INTO t SELECT COUNT(*) AS n FROM s GROUP BY Owner", "", "[0|*||]", "n"},
      // The target list wins over aliases; names follow group columns first.
      {"INSERT INTO t (total, who) SELECT SUM(Cpus) AS c, Owner FROM s GROUP BY Owner", "[Owner|0|]", "[1|Cpus||]",
       "who,total"},
      {"INSERT INTO t (a) SELECT Owner FROM s GROUP BY Owner", "[Owner|0|]", "", "a"},
      {"INSERT INTO t SELECT time_bucket(Ts, '1h') AS hour, SUM(Cpus) FILTER (WHERE Cpus > 2) AS c FROM s GROUP BY "
       "time_bucket(Ts, '1h')",
       "[Ts|3600|]", "[1|Cpus|Cpus > 2|]", "hour,c"},
      {"INSERT INTO t SELECT time_bucket(Ts - 60, '1m') AS m, COUNT(*) AS n FROM s GROUP BY time_bucket(Ts - 60, '1m')",
       "[Ts - 60|60|Ts - 60]", "[0|*||]", "m,n"},
      {"INSERT INTO t SELECT Cpus * 2 AS dbl, COUNT(DISTINCT Owner) AS o FROM s GROUP BY Cpus * 2",
       "[Cpus * 2|0|Cpus * 2]", "[5|Owner||]", "dbl,o"},
      {"INSERT INTO t SELECT Owner, SUM(Cpus * Mem) AS w FROM s GROUP BY Owner", "[Owner|0|]",
       "[1|Cpus * Mem||Cpus * Mem]", "Owner,w"},
      {"INSERT INTO daily SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner", "", "",
       "INSERT ... SELECT: \"COUNT(*)\" is not a usable attribute name; give the column an alias (for example: "
       "COUNT(*) AS <name>)"},
      {"INSERT INTO t SELECT Owner AS x, COUNT(*) AS X FROM s GROUP BY Owner", "", "",
       "INSERT ... SELECT: columns \"x\" and \"X\" are one attribute, so only one could be stored"},
      {"INSERT INTO t SELECT Owner, COUNT(*) + 1 FROM s GROUP BY Owner", "", "",
       "INSERT ... SELECT does not support an expression over aggregates (COUNT(*) + 1); store the aggregates and "
       "compute it when reading"},
  };
  for (const Case& c : cases) {
    auto s = parsed(c.sql);
    // parsed has already recorded the failure, so the loop moves on to the next case.
    if (!s) continue;
    auto got = insertSelectColumns(*s, *s->Source);
    // A case meant to succeed also lands here if it is refused, and then fails because the message
    // differs from its list of names.
    if (!got) {
      EXPECT_EQ(got.error().message(), c.names) << c.sql;
      continue;
    }
    EXPECT_EQ(groupsText(got->Groups), c.groups) << c.sql;
    EXPECT_EQ(specsText(got->Aggs), c.aggs) << c.sql;
    // The order matters as much as the content: the names pair with the groups first and then with
    // the aggregates, whatever the order of the select list.
    EXPECT_EQ(joinedNames(got->Names), c.names) << c.sql;
  }
}

// Items and target names the parser does not make, set by hand.
TEST(InsertSelectTest, HandMadeItems) {
  auto s = parsed("INSERT INTO t (Owner, n) SELECT Owner, COUNT(*) FROM s GROUP BY Owner");
  ASSERT_TRUE(s);
  // The bad name comes from the target list, while the alias hint in the message still quotes the
  // select item, COUNT(*).
  s->Columns[1] = "n-1";
  EXPECT_EQ(errOf(insertSelectColumns(*s, *s->Source)),
            "INSERT ... SELECT: \"n-1\" is not a usable attribute name; give the column an alias (for example: "
            "COUNT(*) AS <name>)");
  s->Columns[1] = "n";
  // Item 0 is still a plain column otherwise; a non-empty Window is enough for the refusal.
  s->Source->Items[0].Window = "ROW_NUMBER";
  EXPECT_EQ(errOf(insertSelectColumns(*s, *s->Source)), "INSERT ... SELECT does not support window functions");
  // The first failing item decides: the star before the window after it.
  s->Source->Items.insert(s->Source->Items.begin(), SelectItem{});
  // The inserted item pushed the window item to index 1, so the loop meets the star first.
  s->Source->Items[0].Star = true;
  EXPECT_EQ(errOf(insertSelectColumns(*s, *s->Source)),
            "INSERT ... SELECT does not support *; name the columns so each one has an attribute to be stored under");
}

// A server, a client, an executor and an aggregate recorder wired together, with the tables jobs
// and daily. The members are initialised in the order declared and each uses earlier ones, so that
// order must stay. Destruction runs the other way, which keeps the server alive until the others
// are gone.
struct Peer {
  ScriptedServer srv;
  std::shared_ptr<dbrpc::Client> client = srv.Connect(nullptr, true);
  std::unique_ptr<Executor> e = NewExecutor(client);
  std::shared_ptr<testing::ScriptedAgg> agg = std::make_shared<testing::ScriptedAgg>(srv, client);
  Peer() {
    // The executor and the test share this object: what a test scripts on agg is what the
    // executor's aggregate calls get, and what they send is recorded there.
    e->aggOps = agg;
    srv.AddTable("jobs");
    srv.AddTable("daily");
  }
  // The recorded aggregate requests of one call.
  std::vector<testing::AggRequest> requests(std::string_view call) const {
    // The result is a copy in the order of recording, so it must be fetched again after a further
    // statement.
    std::vector<testing::AggRequest> out;
    for (const auto& r : agg->Requests)
      if (r.Call == call) out.push_back(r);
    return out;
  }
};

// Builds the reply to a primary key read: an OK status, a 32-bit count, then that many strings. An
// empty list stands for a table that declares no key. The lambda keeps its own copy of the names,
// since it runs after this function has returned.
testing::ScriptFn keyList(std::vector<std::string> list) {
  return [list](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    dbrpc::putU32(f, static_cast<uint32_t>(list.size()));
    for (const auto& n : list) dbrpc::putStr(f, n);
    w(std::move(f));
  };
}
// An OK reply with no payload, which is enough for a key write.
testing::ScriptFn ok() {
  return [](dbrpc::Request& r, const dbrpc::FrameWriter& w) { w(dbrpc::resp(r.id, dbrpc::kStatusOK)); };
}

// Makes a single row with the given values. countRows({}) is thus a row without values, which
// differs from scripting an empty list of rows; rowCount treats both as zero.
std::vector<AggRow> countRows(std::vector<std::string> values) {
  AggRow row;
  row.Values = std::move(values);
  return {row};
}

TEST(InsertSelectTest, SendsOneRequestAndReportsTheCount) {
  Peer p;
  // Twelve records of twelve owners: twelve groups written.
  for (int i = 0; i < 12; i++)
    ASSERT_TRUE(p.srv.Put("jobs", "j" + std::to_string(i),
                          "[ Owner = \"user" + std::to_string(i) + "\"; Cpus = " + std::to_string(i) + " ]"));
  auto r = run(*p.e, "INSERT INTO daily (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner");
  // A fatal check, because the lines that follow dereference the result.
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_FALSE(r->IsSelect);
  EXPECT_EQ(r->Affected, 12);
  EXPECT_EQ(r->Note, "INSERT 12");
  auto got = p.requests("InsertSelect");
  // Fatal as well, since got[0] is read below.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(p.agg->Requests.size(), 1u);  // the one request, nothing else
  EXPECT_EQ(got[0].Target, "daily");
  EXPECT_EQ(got[0].Table, "jobs");
  // Without a WHERE clause the constraint sent is "true".
  EXPECT_EQ(got[0].Constraint, "true");
  EXPECT_EQ(groupsText(got[0].GroupCols), "[Owner|0|]");
  EXPECT_EQ(specsText(got[0].Specs), "[0|*||]");
  EXPECT_EQ(joinedNames(got[0].Names), "Owner,n");

  // The WHERE text goes as the constraint, as translated.
  r = run(*p.e, "INSERT INTO daily SELECT Owner, SUM(Cpus) AS c FROM jobs WHERE Cpus > 8 GROUP BY Owner");
  ASSERT_TRUE(r) << errOf(r);
  // Cpus runs from 0 to 11, so Cpus > 8 leaves 9, 10 and 11: three records of three owners, and so
  // three groups.
  EXPECT_EQ(r->Note, "INSERT 3");
  got = p.requests("InsertSelect");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Constraint, "Cpus > 8");

  // The server's refusals come back unchanged.
  p.agg->RefuseAsBadRequest("InsertSelect");
  r = run(*p.e, "INSERT INTO daily SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner");
  EXPECT_EQ(errOf(r), "dbrpc: the server does not implement a server-side INSERT ... SELECT");
  // The text is for the user; the error's identity must survive as well, so that code can test for
  // it with base::Is.
  EXPECT_TRUE(base::Is(r.error(), ErrInsertSelectUnsupported));
  p.agg->Fail("InsertSelect",
              base::Error::New("insert: table declares no primary key, so a row's key cannot be derived from its "
                               "contents; declare one with PRIMARY KEY (...)"));
  // Any other refusal passes through word for word, with no prefix added by the executor.
  EXPECT_EQ(errOf(run(*p.e, "INSERT INTO daily SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner")),
            "insert: table declares no primary key, so a row's key cannot be derived from its contents; declare one "
            "with PRIMARY KEY (...)");
}

TEST(InsertSelectTest, RefusalsComeBeforeAnyRequest) {
  Peer p;
  // The first statement fails on the unaliased COUNT(*), and the second because Jobs and jobs fold
  // to one name. The COUNT(*) * 2 one passes the shape check and is stopped by
  // insertSelectColumns, so both stages are covered.
  for (const char* sql : {
           "INSERT INTO daily SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner",
           "INSERT INTO Jobs SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner",
           "INSERT INTO daily SELECT DISTINCT Owner FROM jobs",
           "INSERT INTO daily SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner ORDER BY Owner",
           "INSERT INTO daily (a) SELECT Owner FROM jobs",
           "INSERT INTO daily SELECT Owner AS x, COUNT(*) AS X FROM jobs GROUP BY Owner",
           "INSERT INTO daily SELECT Owner, COUNT(*) * 2 AS n FROM jobs GROUP BY Owner",
       }) {
    // Cleared for each statement, so a request found afterwards belongs to the one just run.
    p.srv.Ops().ClearRequests();
    EXPECT_FALSE(run(*p.e, sql)) << sql;
    EXPECT_TRUE(p.srv.Ops().Requests().empty()) << sql;
  }
  // Aggregate calls are recorded apart from the server's log, so both have to be empty to show
  // that nothing went out.
  EXPECT_TRUE(p.agg->Requests.empty());
}

// A server that does not advertise expression aggregates is not sent an
// INSERT ... SELECT that needs them; a plain one still goes.
TEST(InsertSelectTest, ExpressionsNeedTheAdvertisedFeature) {
  // Wired by hand instead of through Peer, which connects without a feature list of its own.
  ScriptedServer srv;
  srv.AddTable("jobs");
  srv.AddTable("daily");
  std::vector<dbrpc::Feature> features;
  // Keeps every feature except the one under test, so a refusal can have no other missing feature
  // as its cause.
  for (const auto& f : dbrpc::ServerFeatures())
    if (f != "aggexpr") features.push_back(f);
  auto client = srv.Connect(&features, true);
  auto e = NewExecutor(client);
  auto agg = std::make_shared<testing::ScriptedAgg>(srv, client);
  e->aggOps = agg;
  // One statement needs the feature for its group key and the other for its aggregate argument.
  // Both give the same message, although it speaks of an argument.
  for (const char* sql : {"INSERT INTO daily SELECT Cpus * 2 AS c, COUNT(*) AS n FROM jobs GROUP BY Cpus * 2",
                          "INSERT INTO daily SELECT Owner, SUM(Cpus * 2) AS c FROM jobs GROUP BY Owner"}) {
    auto r = run(*e, sql);
    EXPECT_EQ(errOf(r),
              "dbrpc: server does not support an expression as an aggregate argument: the server advertised its "
              "features and this was not among them")
        << sql;
    EXPECT_TRUE(base::Is(r.error(), ErrAggExprUnsupported)) << sql;
  }
  // The plain statement runs on the same executor, so the earlier refusals left nothing behind
  // that blocks it.
  auto r = run(*e, "INSERT INTO daily SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner");
  EXPECT_TRUE(r) << errOf(r);
}

// The calls over the client send one request; a server without the operation
// answers a bad request, which is the statement's error.
TEST(InsertSelectTest, ClientCallToAServerWithoutTheOperation) {
  ScriptedServer srv;
  srv.AddTable("jobs");
  // aggOps is left alone here, so the request takes the executor's own path over the client and
  // shows up in the server's log.
  auto e = NewExecutor(srv.Connect(nullptr, true));
  srv.Ops().ClearRequests();
  auto r = run(*e, "INSERT INTO daily SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner");
  EXPECT_EQ(errOf(r), "dbrpc: the server does not implement a server-side INSERT ... SELECT");
  // The readable message still carries the client's bad-request error beneath it, so a test for
  // either one matches.
  EXPECT_TRUE(base::Is(r.error(), dbrpc::ErrBadRequest));
  // One request means the refusal was not followed by a retry.
  EXPECT_EQ(srv.Ops().RequestsOf(dbrpc::op::InsertSelect).size(), 1u);
}

TEST(AlterTableTest, AddPrimaryKey) {
  Peer p;
  // This answer is fixed and does not learn from the writes below: the key reads as undeclared
  // after each ADD. That is what lets the loop further down add a key four times without meeting
  // "already declared".
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, keyList({}));
  p.srv.Ops().Answer(dbrpc::op::SetPrimaryKey, ok());
  // Five rows, so that the note's "5 existing row(s)" comes from a real count.
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(p.srv.Put("daily", "d" + std::to_string(i), "[ Owner = \"alice\" ]"));
  auto r = run(*p.e, "ALTER TABLE daily ADD PRIMARY KEY (Owner, Day)");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_FALSE(r->IsSelect);
  EXPECT_EQ(r->Note,
            "ALTER TABLE daily ADD PRIMARY KEY (Owner, Day); 5 existing row(s) keep the keys they were written "
            "under, so a roll-up will write beside them rather than replace them");
  auto set = p.srv.Ops().RequestsOf(dbrpc::op::SetPrimaryKey);
  ASSERT_EQ(set.size(), 1u);
  // The reader moves forward with each call, so the fields have to be read in wire order: table,
  // number of attributes, then the attributes in the order of the statement.
  dbrpc::reader rd(set[0].Payload);
  EXPECT_EQ(rd.str(), "daily");
  ASSERT_EQ(rd.u32(), 2u);
  EXPECT_EQ(rd.str(), "Owner");
  EXPECT_EQ(rd.str(), "Day");
  auto counts = p.requests("AggregateTable");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].Table, "daily");
  EXPECT_EQ(counts[0].Constraint, "true");
  // No groups, so the answer is one count for the whole table.
  EXPECT_TRUE(counts[0].GroupNames.empty());
  EXPECT_EQ(specsText(counts[0].Specs), "[0|*||]");

  // An empty table, and a count the server cannot give: the note ends at the key.
  for (int step = 0; step < 4; step++) {
    // Steps 0 and 1 count zero rows, one from a value and one from an empty reply. Steps 2 and 3
    // make rowCount fail, once by a refusal and once by text that is no number.
    if (step == 0) p.agg->Answer("AggregateTable", countRows({"0"}));
    if (step == 1) p.agg->Answer("AggregateTable", {});
    if (step == 2) p.agg->RefuseAsBadRequest("AggregateTable");
    if (step == 3) p.agg->Answer("AggregateTable", countRows({"many"}));
    r = run(*p.e, "ALTER TABLE daily ADD PRIMARY KEY (Owner)");
    // The key is already written when the count fails, so the statement still succeeds.
    ASSERT_TRUE(r) << errOf(r);
    EXPECT_EQ(r->Note, "ALTER TABLE daily ADD PRIMARY KEY (Owner)");
  }

  // A declared key: the same one ignoring case changes nothing; another is refused.
  p.srv.Ops().ClearRequests();
  // Both logs are emptied so that the checks at the end cover just the two statements that must
  // not write.
  p.agg->Requests.clear();
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, keyList({"Owner"}));
  r = run(*p.e, "ALTER TABLE daily ADD PRIMARY KEY (owner)");
  ASSERT_TRUE(r) << errOf(r);
  // The note shows the declared spelling, Owner, and not the statement's owner.
  EXPECT_EQ(r->Note, "ALTER TABLE daily: PRIMARY KEY (Owner) already declared");
  EXPECT_EQ(errOf(run(*p.e, "ALTER TABLE daily ADD PRIMARY KEY (Owner, Day)")),
            "table daily already declares PRIMARY KEY (Owner); DROP PRIMARY KEY first if you mean to change it to "
            "(Owner, Day)");
  // Neither statement wrote a key, and the next check shows that neither went on to count rows.
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::SetPrimaryKey).empty());
  EXPECT_TRUE(p.agg->Requests.empty());
}

TEST(AlterTableTest, DropPrimaryKey) {
  Peer p;
  p.srv.Ops().Answer(dbrpc::op::SetPrimaryKey, ok());
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, keyList({}));
  // The key write is scripted to succeed, yet this DROP must stop before it; the single write
  // counted below belongs to the second DROP.
  EXPECT_EQ(errOf(run(*p.e, "ALTER TABLE daily DROP PRIMARY KEY")), "table daily declares no primary key");
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, keyList({"Owner", "Day"}));
  auto r = run(*p.e, "ALTER TABLE daily DROP PRIMARY KEY");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Note, "ALTER TABLE daily DROP PRIMARY KEY (was Owner, Day)");
  auto set = p.srv.Ops().RequestsOf(dbrpc::op::SetPrimaryKey);
  ASSERT_EQ(set.size(), 1u);
  dbrpc::reader rd(set[0].Payload);
  EXPECT_EQ(rd.str(), "daily");
  // A count of zero attributes is how removal looks on the wire.
  EXPECT_EQ(rd.u32(), 0u);
  // Dropping a key says nothing about existing rows, so no count is asked for.
  EXPECT_TRUE(p.agg->Requests.empty());
}

TEST(AlterTableTest, FailuresChangeNothing) {
  Peer p;
  // No such table: not even the key is read. Names are exact.
  EXPECT_EQ(errOf(run(*p.e, "ALTER TABLE Daily ADD PRIMARY KEY (Owner)")), "no such table: Daily");
  EXPECT_TRUE(p.srv.Ops().RequestsOf(dbrpc::op::PrimaryKey).empty());
  // A server without the key operations, and its own refusals, come back unchanged.
  p.srv.Ops().Refuse(dbrpc::op::PrimaryKey);
  // The refusal of the key read is the statement's error, so the DROP goes no further.
  EXPECT_EQ(errOf(run(*p.e, "ALTER TABLE daily DROP PRIMARY KEY")), "dbrpc: bad request");
  p.srv.Ops().Answer(dbrpc::op::PrimaryKey, keyList({}));
  // An error reply is the error status followed by the message as a string.
  p.srv.Ops().Answer(dbrpc::op::SetPrimaryKey, [](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusError);
    dbrpc::putStr(f, "primary key: attribute \"a\" named twice");
    w(std::move(f));
  });
  // The executor does not look for repeated attributes itself; the server's message comes back
  // behind the client's "dbrpc: " prefix.
  EXPECT_EQ(errOf(run(*p.e, "ALTER TABLE daily ADD PRIMARY KEY (a, a)")),
            "dbrpc: primary key: attribute \"a\" named twice");
  // The failed write ended the statement before the rows were counted.
  EXPECT_TRUE(p.agg->Requests.empty());
  // An action the parser does not make.
  auto s = parsed("ALTER TABLE daily DROP PRIMARY KEY");
  ASSERT_TRUE(s);
  // The action is changed after parsing and the statement is handed straight to Exec. The key read
  // still answers with an empty list, so control gets past both known actions to the final
  // refusal.
  s->AlterAction = "rename";
  EXPECT_EQ(errOf(p.e->Exec(*s)), "unsupported ALTER TABLE action \"rename\"");
}

TEST(AlterTableTest, RowCount) {
  Peer p;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(p.srv.Put("jobs", "j" + std::to_string(i), "[ Cpus = 1 ]"));
  // value_or(-1) keeps a failed count apart from a true zero.
  EXPECT_EQ(p.e->rowCount("jobs").value_or(-1), 3);
  ASSERT_TRUE(p.srv.Put("jobs", "j3", "[ Cpus = 1 ]"));
  EXPECT_EQ(p.e->rowCount("jobs").value_or(-1), 4);  // asked anew each time
  // Two calls made two requests, which rules out a remembered count.
  EXPECT_EQ(p.requests("AggregateTable").size(), 2u);
  // From here the scripted rows replace the real count, so the four records in jobs no longer
  // matter.
  p.agg->Answer("AggregateTable", {});
  EXPECT_EQ(p.e->rowCount("jobs").value_or(-1), 0);
  p.agg->Answer("AggregateTable", countRows({}));
  EXPECT_EQ(p.e->rowCount("jobs").value_or(-1), 0);
  p.agg->Answer("AggregateTable", countRows({"4.5"}));
  // Parsing would take the 4 and stop at the dot; the leftover text is what makes this an error
  // instead of a count of 4.
  EXPECT_EQ(errOf(p.e->rowCount("jobs")), "row count of jobs: \"4.5\" is not an integer");
  p.agg->RefuseAsBadRequest("AggregateTable");
  // Called directly, rowCount reports the failure; ALTER TABLE is the caller that ignores it.
  EXPECT_EQ(errOf(p.e->rowCount("jobs")), "dbrpc: aggregate rejected as a bad request");
}

}  // namespace
}  // namespace repl
