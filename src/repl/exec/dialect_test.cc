/*
 * Checks how the ANSI dialect rewrites WHERE texts and which statements it refuses. For each text
 * that is not blank the executor asks the server for the table's attribute profile, builds a
 * column lookup from it and hands both to a lowerer; the tests put a recorder in that place to see
 * which text met which table's kinds. Some tests run whole queries, while others call applyDialect
 * on a hand-made Statement and look at the fields it wrote. Counting profile requests shows when
 * the server was not asked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ansi/lower.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/scripted_profiles.h"
#include "repl/testing/scripted_server.h"

namespace repl {
namespace {

using testing::column;
using testing::errOf;
using testing::run;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// The wanted numbers are the enum values, 0 for the record language and 1 for ANSI. Input is
// trimmed and compared without case, and an empty text selects the record language. Only the outer
// blanks go, so " ansi sql" matches neither name.
TEST(ParseDialect, Table) {
  struct Case {
    const char* text;
    int want;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"", 0},       {"rovel", 0}, {"Rovel", 0}, {"ROVEL", 0}, {"  rovel\t", 0}, {"ansi", 1},
      {" ANSI ", 1}, {"sql", 1},   {"SQL", 1},   {"postgres", -1}, {" ansi sql", -1},
  };
  for (const auto& c : cases) {
    auto d = ParseDialect(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(d) << c.text;
      continue;
    }
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(static_cast<int>(*d), c.want) << c.text;
  }
  EXPECT_EQ(ParseDialect("postgres").error().message(), "unknown dialect \"postgres\" (want rovel or ansi)");
  // The message quotes the text as it was given, before trimming, with the tab shown as an escape.
  EXPECT_EQ(ParseDialect(" Pg\t").error().message(), "unknown dialect \" Pg\\t\" (want rovel or ansi)");
  EXPECT_EQ(String(DialectANSI), "ansi");
  EXPECT_EQ(String(DialectRovel), "rovel");
  // String tests for ANSI alone, so a value outside the enum prints as "rovel".
  EXPECT_EQ(String(static_cast<Dialect>(7)), "rovel");
}

// A lowerer that records each text with the kinds it was given for the columns
// named in kindsOf, and answers from a script.
struct Recorder {
  std::vector<std::string> texts;
  std::vector<std::string> kinds;  // per call: "name=kind" for each asked name, "name=?" when unknown
  // The same three names are looked up on every call. No table has all of them, so the "?" entries
  // help show which table's profile was used.
  std::vector<std::string> names = {"Owner", "Mem", "Cores"};
  // By default the answer wraps the text, which makes a lowered field easy to tell from a raw one.
  // Tests that go on to run the query replace it with a constraint that can be evaluated.
  std::function<base::Result<std::string>(std::string_view)> answer = [](std::string_view t) {
    return base::Result<std::string>("lowered(" + std::string(t) + ")");
  };

  // The installed function keeps a pointer to this recorder, so the recorder must stay at its
  // address and outlive every lowering the executor makes.
  void install(Executor& e) {
    e.lowerer = [this](std::string_view text, const ansi::ColumnLookup& cols) -> base::Result<std::string> {
      // The text is stored before the answer is computed, so calls that end in an error are
      // recorded too.
      texts.emplace_back(text);
      std::string k;
      for (const auto& n : names) {
        auto [kind, found] = cols(n);
        // The kind is written as its number: in this fixture a string column shows as 3, an
        // integer one as 1, and a name missing from the profile as "?".
        k += (k.empty() ? "" : " ") + n + "=" + (found ? std::to_string(static_cast<int>(kind)) : "?");
      }
      kinds.push_back(k);
      return answer(text);
    };
  }
};

// An ANSI executor over two tables whose scripted profiles disagree on Mem: it is an integer in
// jobs and a string in machines. A text lowered against the wrong table therefore shows up in the
// recorded kinds.
class DialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.AddTable("jobs");
    srv.AddTable("machines");
    // The values 4 and 9 lie on either side of 5, so the condition Mem > 5 used below keeps bob
    // and drops alice.
    ASSERT_TRUE(srv.Put("jobs", "j1", "[Owner = \"alice\"; Mem = 4]"));
    ASSERT_TRUE(srv.Put("jobs", "j2", "[Owner = \"bob\"; Mem = 9]"));
    ASSERT_TRUE(srv.Put("machines", "m1", "[Cores = 8; Mem = \"lots\"]"));
    // Machines' classes come as names only, as the server sends them.
    testing::AnswerProfiles(
        srv, {{"jobs", R"({"profiles":[{"name":"Owner","present":2,"classes":{"string":2}},)"
                       R"({"name":"Mem","present":2,"classes":{"int":2}}],"sampled":2})"},
              {"machines", R"({"profiles":[{"name":"Cores","present":1,"classes":["int"],"dominant":"int"},)"
                           R"({"name":"Mem","present":1,"classes":["string"],"dominant":"string"}],"sampled":1})"}});
    e = NewExecutor(srv.Connect());
    e->SetDialect(DialectANSI);
    rec.install(*e);
    // Requests made during setup are dropped last, so each test counts its own from zero.
    srv.Ops().ClearRequests();
  }
  // Counts the AttrTypes requests, the operation by which the executor measures a table's kinds.
  size_t profileRequests() { return srv.Ops().RequestsOf(dbrpc::op::AttrTypes).size(); }

  ScriptedServer srv;
  std::unique_ptr<Executor> e;
  Recorder rec;
};

TEST_F(DialectTest, OneProfileRequestPerLoweredText) {
  // The query is really run here, so the recorder must return a usable constraint and not its
  // default "lowered(...)" text.
  rec.answer = [](std::string_view) { return base::Result<std::string>("Mem > 5"); };
  auto r = run(*e, "SELECT Owner FROM jobs WHERE Mem > 5");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(column(*r), std::vector<std::string>{"bob"});
  EXPECT_EQ(rec.texts, std::vector<std::string>{"Mem > 5"});
  EXPECT_EQ(rec.kinds, std::vector<std::string>{"Owner=3 Mem=1 Cores=?"});
  EXPECT_EQ(profileRequests(), 1u);
  // Not cached: the next run asks again.
  r = run(*e, "SELECT Owner FROM jobs WHERE Mem > 5");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(profileRequests(), 2u);
}

// A MATCH has two conditions over two tables. WhereRaw is typed from Table and TargetWhereRaw from
// MatchResource, so Mem reads as 1 in the first lookup and as 3 in the second.
TEST_F(DialectTest, MatchLowersEachSideAgainstItsOwnTable) {
  Statement s;
  s.Kind = StmtMatch;
  s.Table = "jobs";
  s.MatchResource = "machines";
  // The old values differ from both the raw and the lowered texts, so the checks below can tell a
  // replaced field from an untouched one.
  s.Where = "old request";
  s.WhereRaw = "Mem > 1";
  s.TargetWhere = "old resource";
  s.TargetWhereRaw = "Cores >= 4";
  ASSERT_TRUE(e->applyDialect(&s));
  EXPECT_EQ(rec.texts, (std::vector<std::string>{"Mem > 1", "Cores >= 4"}));
  EXPECT_EQ(rec.kinds, (std::vector<std::string>{"Owner=3 Mem=1 Cores=?", "Owner=? Mem=3 Cores=1"}));
  EXPECT_EQ(s.Where, "lowered(Mem > 1)");
  EXPECT_EQ(s.TargetWhere, "lowered(Cores >= 4)");
  // The raw text is only read, so it still holds what was written after the lowered text is
  // stored.
  EXPECT_EQ(s.WhereRaw, "Mem > 1");
  EXPECT_EQ(profileRequests(), 2u);
}

// The wrapping names the clause that failed, and each field is assigned only once its own text has
// been lowered.
TEST_F(DialectTest, ErrorsAreWrappedByClause) {
  rec.answer = [](std::string_view t) -> base::Result<std::string> {
    if (t == "bad") return std::unexpected(ansi::Unsupported{"unexpected \"x\" after the predicate"}.Error());
    return std::string("ok");
  };
  Statement s;
  s.Kind = StmtMatch;
  s.Table = "jobs";
  s.MatchResource = "machines";
  s.Where = "w0";
  s.WhereRaw = "good";
  s.TargetWhere = "t0";
  s.TargetWhereRaw = "bad";
  auto st = e->applyDialect(&s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "in the resource-side filter: unsupported predicate: unexpected \"x\" after the predicate");
  // The error can still be recognised as an unsupported predicate after the clause has been added
  // to its message.
  EXPECT_TRUE(ansi::IsUnsupported(st.error()));
  // Steps before the failing one keep what they assigned.
  EXPECT_EQ(s.Where, "ok");
  // The resource side failed, so its field keeps the earlier value.
  EXPECT_EQ(s.TargetWhere, "t0");

  // Now both raw texts are bad. The WHERE clause is lowered first and its error ends the call, so
  // the message names that clause.
  s.WhereRaw = "bad";
  s.Where = "w0";
  st = e->applyDialect(&s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "in the WHERE clause: unsupported predicate: unexpected \"x\" after the predicate");
  EXPECT_EQ(s.Where, "w0");
}

TEST_F(DialectTest, ProfileFailureIsWrapped) {
  srv.Ops().Refuse(dbrpc::op::AttrTypes);
  auto r = run(*e, "SELECT Owner FROM jobs WHERE Mem > 5");
  ASSERT_FALSE(r);
  // rfind with position 0 is a test for a prefix. Two layers are checked, the clause added by
  // applyDialect and the table added by lowerPredicate; the cause that follows is left open.
  EXPECT_EQ(errOf(r).rfind("in the WHERE clause: reading jobs's attribute types, which the ANSI dialect needs to "
                           "lower a predicate: ",
                           0),
            0u)
      << errOf(r);
  // The profile is read before the lowerer is called, so a failed read means the lowerer never
  // sees the text.
  EXPECT_TRUE(rec.texts.empty());
}

TEST_F(DialectTest, DefaultLowererReadsTypedPredicatesAndRefusesTheRest) {
  // Without an installed lowerer, lowerPredicate falls back to ansi::Lower, so this test covers
  // the real translation.
  e->lowerer = nullptr;
  auto r = run(*e, "SELECT Owner FROM jobs WHERE Mem > 5 AND Owner IN ('bob', 'carol')");
  ASSERT_TRUE(r) << errOf(r);
  // Only bob passes: his Mem of 9 is above 5 and his name is in the list, while carol has no row.
  ASSERT_EQ(r->Rows.size(), 1u);
  // BETWEEN and IN lists anywhere in the clause pass the parse for the lowering.
  r = e->ExecString("SELECT Owner FROM jobs WHERE Mem BETWEEN 5 AND 10 OR (Owner IN ('alice') AND Mem < 5)");
  ASSERT_TRUE(r) << errOf(r);
  // Each row satisfies a different branch: bob's 9 lies between 5 and 10, and alice is in the list
  // with 4 < 5.
  EXPECT_EQ(r->Rows.size(), 2u);
  // NOT after the column reads as NOT before the comparison, in -e and piped lines alike.
  for (const char* q : {"SELECT Owner FROM jobs WHERE Mem NOT BETWEEN 5 AND 10",
                        "SELECT Owner FROM jobs WHERE NOT (Mem BETWEEN 5 AND 10)", "SELECT Owner FROM jobs WHERE Mem NOT IN (9)"}) {
    r = e->ExecString(q);
    ASSERT_TRUE(r) << q << ": " << errOf(r);
    // alice alone is left in each form, since 4 is outside 5 to 10 and is not 9, while bob's 9 is
    // excluded by all three.
    ASSERT_EQ(r->Rows.size(), 1u) << q;
    EXPECT_NE(r->Rows[0].at(0).find("alice"), std::string::npos) << q << ": " << r->Rows[0].at(0);
  }
  // A string ordering has no faithful lowering.
  r = run(*e, "SELECT Owner FROM jobs WHERE Owner < 'b'");
  ASSERT_FALSE(r);
  // The profile gives Owner as a string, and that is what makes the ordering comparison
  // unsupported; Mem > 5 above passes.
  EXPECT_EQ(errOf(r).rfind("in the WHERE clause: unsupported predicate: ordering comparison", 0), 0u) << errOf(r);
  // Without a WHERE clause nothing is lowered and the statement runs.
  r = run(*e, "SELECT Owner FROM jobs");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(r->Rows.size(), 2u);
}

TEST_F(DialectTest, BlankTextsMakeNoRequest) {
  Statement s;
  s.Table = "jobs";
  s.WhereRaw = " \t";
  s.Where = "kept";
  ASSERT_TRUE(e->applyDialect(&s));
  // A blank text is not an empty one: applyDialect still passes it to lowerPredicate, which
  // returns it as it is, so "kept" is overwritten. An empty WhereRaw would have left Where alone.
  EXPECT_EQ(s.Where, " \t");
  EXPECT_TRUE(rec.texts.empty());
  EXPECT_EQ(profileRequests(), 0u);
  // A null statement succeeds. The recursion depends on this, because applyDialect calls itself on
  // Inner, ViewSelect and Source without checking whether they are set.
  ASSERT_TRUE(e->applyDialect(nullptr));
}

TEST_F(DialectTest, RecordLanguageDialectChangesNothing) {
  e->SetDialect(DialectRovel);
  Statement s;
  s.Kind = StmtMatch;
  s.Table = "jobs";
  s.MatchResource = "machines";
  s.Where = "w";
  s.WhereRaw = "Mem > 1";
  s.TargetWhere = "t";
  s.TargetWhereRaw = "Cores > 1";
  // A join would be refused under ANSI. It passes here because the dialect is tested before any of
  // the refusals.
  s.Joins.emplace_back();
  ASSERT_TRUE(e->applyDialect(&s));
  EXPECT_EQ(s.Where, "w");
  EXPECT_EQ(s.TargetWhere, "t");
  auto r = run(*e, "SELECT Owner FROM jobs WHERE Mem > 5");
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(column(*r), std::vector<std::string>{"bob"});
  EXPECT_TRUE(rec.texts.empty());
  EXPECT_EQ(profileRequests(), 0u);
}

// Shared by the cases below, since joins and set operations get the same message at whatever level
// of nesting they are found.
const char* const kJoinRefusal =
    "the ansi dialect does not support a JOIN or a set operation yet: a bare column could belong to either table, "
    "and lowering it against the first table's types would type it from the wrong one. Use `.dialect rovel` for this "
    "query";

// Builds a minimal statement whose raw and current conditions are equal. WhereRaw takes a copy
// before the argument is moved into Where; in the opposite order it would copy from a moved-from
// string.
std::unique_ptr<Statement> select(std::string table, std::string whereRaw) {
  auto s = std::make_unique<Statement>();
  s->Table = std::move(table);
  s->WhereRaw = whereRaw;
  s->Where = std::move(whereRaw);
  return s;
}

TEST_F(DialectTest, Refusals) {
  struct Case {
    const char* name;
    // A builder is stored instead of a statement because the cases are copied out of an
    // initializer list, and a unique_ptr cannot be copied. It also lets the first case be built
    // again at the end.
    std::function<std::unique_ptr<Statement>()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"join",
       [] {
         auto s = select("jobs", "Mem > 1");
         s->Joins.emplace_back().Table = "machines";
         return s;
       },
       kJoinRefusal},
      {"union",
       [] {
         auto s = select("jobs", "Mem > 1");
         s->SetBranches.emplace_back().Stmt = std::shared_ptr<Statement>(select("machines", ""));
         return s;
       },
       kJoinRefusal},
      {"explain of a join",
       [] {
         // The EXPLAIN itself has no join; the refusal comes from applying the dialect to Inner.
         auto s = std::make_unique<Statement>();
         s->Kind = StmtExplain;
         s->Inner = select("jobs", "");
         s->Inner->Joins.emplace_back();
         return s;
       },
       kJoinRefusal},
      {"materialized view of a union",
       [] {
         auto s = std::make_unique<Statement>();
         s->Kind = StmtCreateView;
         s->ViewSelect = select("jobs", "");
         // An empty branch is enough to make the view's SELECT count as a set operation.
         s->ViewSelect->SetBranches.emplace_back();
         return s;
       },
       kJoinRefusal},
      {"derived table",
       [] {
         auto s = select("jobs", "Mem > 1");
         s->ReadDerived = true;
         return s;
       },
       "the ansi dialect does not support a derived table yet: the outer WHERE text does not hold the derived "
       "table's own filter, and its exposed names would be typed as if they were the inner table's. Use `.dialect "
       "rovel` for this query"},
      {"subquery with a condition",
       [] {
         // The outer condition is empty, so the subquery's own condition is what causes the
         // refusal.
         auto s = select("jobs", "");
         s->Subqueries.emplace_back().Inner = std::shared_ptr<Statement>(select("machines", "Cores > 1"));
         return s;
       },
       "the ansi dialect does not support a subquery with a WHERE clause yet: its condition may name the outer "
       "table's columns, and lowering it against the inner table's types would type them from the wrong one. Use "
       "`.dialect rovel` for this query"},
      {"join inside a subquery",
       [] {
         // The subquery has no condition, so it gets past the WHERE check and is refused for its
         // join when the dialect is applied to it in turn.
         auto s = select("jobs", "");
         auto inner = std::shared_ptr<Statement>(select("machines", ""));
         inner->Joins.emplace_back();
         s->Subqueries.emplace_back().Inner = inner;
         return s;
       },
       kJoinRefusal},
      {"join in INSERT ... SELECT",
       [] {
         auto s = std::make_unique<Statement>();
         s->Kind = StmtInsert;
         s->Table = "summary";
         s->Source = select("jobs", "");
         s->Source->Joins.emplace_back();
         return s;
       },
       kJoinRefusal},
  };
  for (const auto& c : cases) {
    auto s = c.make();
    auto st = e->applyDialect(s.get());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // Some cases carry an outer condition that could be lowered, so this shows that the refusals
  // come before any lowering or profile request.
  EXPECT_TRUE(rec.texts.empty());
  EXPECT_EQ(profileRequests(), 0u);
  // Through Exec too, before anything runs.
  auto s = cases[0].make();
  auto r = e->Exec(*s);
  EXPECT_EQ(errOf(r), kJoinRefusal);
}

TEST_F(DialectTest, NestedStatementsAreLowered) {
  // INSERT ... SELECT: the SELECT's condition is read in the dialect too.
  Statement ins;
  ins.Kind = StmtInsert;
  ins.Table = "summary";
  ins.Source = select("jobs", "Mem > 1");
  ASSERT_TRUE(e->applyDialect(&ins));
  EXPECT_EQ(ins.Source->Where, "lowered(Mem > 1)");

  // EXPLAIN and a materialized view's SELECT.
  Statement ex;
  ex.Kind = StmtExplain;
  ex.Inner = select("jobs", "Owner = 'alice'");
  Statement view;
  view.Kind = StmtCreateView;
  view.ViewSelect = select("machines", "Cores > 2");
  ASSERT_TRUE(e->applyDialect(&ex));
  ASSERT_TRUE(e->applyDialect(&view));
  EXPECT_EQ(ex.Inner->Where, "lowered(Owner = 'alice')");
  EXPECT_EQ(view.ViewSelect->Where, "lowered(Cores > 2)");

  // A subquery without a condition of its own: only the outer text is lowered.
  auto s = select("jobs", "Mem > 1");
  s->Subqueries.emplace_back().Inner = std::shared_ptr<Statement>(select("machines", ""));
  ASSERT_TRUE(e->applyDialect(s.get()));
  EXPECT_EQ(s->Where, "lowered(Mem > 1)");
  // The recorder is not cleared between the calls, so the list holds all four texts in the order
  // of the applyDialect calls, with one profile request for each.
  EXPECT_EQ(rec.texts, (std::vector<std::string>{"Mem > 1", "Owner = 'alice'", "Cores > 2", "Mem > 1"}));
  EXPECT_EQ(profileRequests(), 4u);
}


// Repeats the nested cases with statements from the parser, which shows what it leaves in the raw
// text. An IN subquery is taken out, so only Mem > 1 is lowered, whereas a scalar subquery stays
// in. A derived table is refused even when neither SELECT has a condition.
TEST_F(DialectTest, ParsedNestedSelects) {
  struct Case {
    const char* sql;
    std::string want;  // the refusal, or "" when the statement passes
    std::vector<std::string> lowered;
  };
  const std::vector<Case> cases = {
      {"SELECT n FROM (SELECT Owner AS n, Mem FROM jobs WHERE Mem > 4) d WHERE Mem < 9",
       "the ansi dialect does not support a derived table yet", {}},
      {"SELECT n FROM (SELECT Owner AS n FROM jobs) d", "the ansi dialect does not support a derived table yet", {}},
      {"SELECT Owner FROM jobs WHERE EXISTS (SELECT 1 FROM machines WHERE Cores > 4)",
       "the ansi dialect does not support a subquery with a WHERE clause yet", {}},
      {"SELECT Owner FROM jobs WHERE Mem > 1 AND Owner IN (SELECT Owner FROM machines)", "", {"Mem > 1"}},
      // A scalar subquery reaches the lowerer as written.
      {"SELECT Owner FROM jobs WHERE Mem > (SELECT MAX(Mem) FROM jobs)", "", {"Mem > (SELECT MAX(Mem) FROM jobs)"}},
  };
  for (const auto& c : cases) {
    // The recorder is shared by the cases, so the texts of the one before must be dropped for the
    // comparison at the end of the loop.
    rec.texts.clear();
    auto s = Parse(c.sql);
    ASSERT_TRUE(s) << c.sql << ": " << s.error().message();
    auto st = e->applyDialect(s->get());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.sql << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.sql;
      // Only the start of the message is compared, up to the colon; the Refusals test holds the
      // full wording.
      EXPECT_EQ(st.error().message().rfind(c.want + ": ", 0), 0u) << st.error().message();
    }
    // For a refused statement the wanted list is empty, so this also checks that nothing was
    // lowered before the refusal.
    EXPECT_EQ(rec.texts, c.lowered) << c.sql;
  }
}

}  // namespace
}  // namespace repl
