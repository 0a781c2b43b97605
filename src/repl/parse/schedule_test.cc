/*
 * Checks schedules at three levels: the interval grammar against a table, the parsing of
 * schedulable statements, and the request an executor sends for CREATE, DROP and ADOPT. The
 * executor tests go through a recording whose callback stores each request and returns a canned
 * reply or error, so no scheduler runs. They compare both what was sent and what the statement
 * returned. The refusal tests also check that the callback stayed uncalled and that an open
 * transaction kept its pending write.
 */
#include "repl/parse/schedule.h"

#include <gtest/gtest.h>

#include "repl/exec/exec.h"
#include "repl/parse/sql.h"

namespace repl {
namespace {

// A success gives a fixed text instead of reading an error that is not there, so an unexpected
// success shows up as an ordinary mismatch.
std::string errOf(const base::Result<Result>& r) { return r ? std::string("(no error)") : r.error().message(); }

TEST(ScheduleInterval, Table) {
  struct tc {
    std::string text;
    int64_t secs;  // 0: refused with err
    std::string err;
  };
  const std::string invalid = " (want a positive count with one of the units s, m, h, d, w, e.g. '1h')";
  // The upper limit is reached in several units: 366d, 8784h, 527040m and 31622400s are all the
  // same length, and one more of each that is tried beyond it is refused. The largest signed
  // 64-bit count is still read as a number and fails as too long, while the next one up cannot be
  // read and is invalid.
  const tc cases[] = {
      {"60s", 60, ""},
      {"1m", 60, ""},
      {"15m", 900, ""},
      {"1h", 3600, ""},
      {"1H", 3600, ""},
      {"2D", 172800, ""},
      {"1w", 604800, ""},
      {"3W", 1814400, ""},
      {"120S", 120, ""},
      {" 2 h ", 7200, ""},
      {"+5m", 300, ""},
      {"366d", 31622400, ""},
      {"52w", 31449600, ""},
      {"8784h", 31622400, ""},
      {"527040m", 31622400, ""},
      {"31622400s", 31622400, ""},
      {"59s", 0, "interval \"59s\" is shorter than the minimum of 60s"},
      {"0m", 0, "invalid interval \"0m\"" + invalid},
      {"-1h", 0, "invalid interval \"-1h\"" + invalid},
      {"367d", 0, "interval \"367d\" is longer than the maximum of 366d"},
      {"53w", 0, "interval \"53w\" is longer than the maximum of 366d"},
      {"8785h", 0, "interval \"8785h\" is longer than the maximum of 366d"},
      {"31622401s", 0, "interval \"31622401s\" is longer than the maximum of 366d"},
      {"9223372036854775807w", 0, "interval \"9223372036854775807w\" is longer than the maximum of 366d"},
      {"9223372036854775808s", 0, "invalid interval \"9223372036854775808s\"" + invalid},
      {"1M", 0,
       "interval \"1M\" is ambiguous: M could mean minutes or months; write m for minutes (months are not a unit "
       "here)"},
      {"90", 0, "invalid interval \"90\"" + invalid},
      {"", 0, "invalid interval \"\"" + invalid},
      {"  ", 0, "invalid interval \"  \"" + invalid},
      {"h", 0, "invalid interval \"h\"" + invalid},
      {"1.5h", 0, "invalid interval \"1.5h\"" + invalid},
      {"1y", 0, "invalid interval \"1y\"" + invalid},
      {"1hh", 0, "invalid interval \"1hh\"" + invalid},
      {"++1h", 0, "invalid interval \"++1h\"" + invalid},
      {"0x10m", 0, "invalid interval \"0x10m\"" + invalid},
      {"1\th\n", 3600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseScheduleInterval(c.text);
    // 0 can mark a refusal because no accepted interval is below 60.
    if (c.secs == 0) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.secs);
    }
  }
}

TEST(ScheduleStatements, TargetNamesGroupColumnsFirst) {
  auto r = ScheduledStatement(
      "INSERT INTO daily SELECT COUNT(*) AS n, Owner, SUM(Cpus) AS cpus FROM jobs WHERE Cpus > 0 GROUP BY Owner");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The SELECT list starts with the aggregate n, yet Owner comes first: grouping columns are moved
  // ahead, and the aggregates keep their order among themselves.
  EXPECT_EQ(r->Names, (std::vector<std::string>{"Owner", "n", "cpus"}));
  ASSERT_TRUE(r->Stmt);
  EXPECT_EQ(r->Stmt->Kind, StmtInsert);
  EXPECT_EQ(r->Stmt->Table, "daily");

  // With a column list the names come from the list, matched by position: who takes Owner and jobs
  // takes the count. The closing semicolon is accepted.
  auto listed = ScheduledStatement("INSERT INTO daily (who, jobs) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner;");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->Names, (std::vector<std::string>{"who", "jobs"}));

  // Errors come back unwrapped: the caller adds its own context.
  auto bad = ScheduledStatement("UPDATE t SET a = 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "only INSERT ... SELECT can be scheduled; the statement given is an UPDATE");
  auto unparsable = ScheduledStatement("INSERT INTO");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().message(), "expected an identifier, got \"\"");
}

// A body that is itself a CREATE SCHEDULE is parsed before it is refused; bodies
// nested without end are cut off rather than recursed into.
std::string nestedSchedules(int depth) {
  std::string text;
  // Depth 1 is a single valid schedule around the INSERT; each further level puts another CREATE
  // SCHEDULE in front.
  for (int i = 0; i < depth; i++) text += "CREATE SCHEDULE s EVERY '1h' AS ";
  return text + "INSERT INTO s (o) SELECT o FROM t GROUP BY o";
}

TEST(ScheduleStatements, NestedBodiesAreBounded) {
  for (int depth : {1, 2, 7}) {
    auto r = Parse(nestedSchedules(depth));
    if (depth == 1) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // The innermost body is sound; each schedule around it refuses the one inside.
    std::string want;
    // One prefix fewer than the depth, since the innermost schedule is itself accepted. At depth 2
    // the outer one refuses it and adds its name once; at depth 7 the message carries six
    // prefixes.
    for (int i = 1; i < depth; i++) want += "CREATE SCHEDULE s: ";
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want + "only INSERT ... SELECT can be scheduled; the statement given is CREATE SCHEDULE");
  }
  auto deep = Parse(nestedSchedules(100000));
  ASSERT_FALSE(deep.has_value());
  // Only a part of the message is compared, because the number of prefixes before it depends on
  // the level at which parsing stops.
  EXPECT_NE(deep.error().message().find("statement nested too deeply"), std::string::npos);
  // The thread's parser is whole again afterwards.
  auto after = Parse("DROP SCHEDULE s");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ((*after)->Schedule->Name, "s");
}

// An executor whose schedule-control callback records each request and answers with
// a reply of its own, or with the error set in fail.
struct recording {
  std::vector<ScheduleRequest> got;
  // Empty means the callback succeeds.
  std::string fail;
  std::unique_ptr<Executor> e;

  recording() {
    // The callback holds this, so a recording has to stay where it was built for as long as its
    // executor is used; the tests keep it as a local.
    e = NewExecutor(nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    [this](const ScheduleRequest& r) -> base::Result<std::string> {
                      // Stored before fail is looked at, so a request that is answered with an
                      // error is counted as well.
                      got.push_back(r);
                      if (!fail.empty()) return std::unexpected(base::Error::New(fail));
                      return "schedule " + r.Action + " done";
                    },
                    nullptr, false, PlaceDecide, nullptr, 0, 0);
  }
};

// The blanks inside the interval, the single quotes in the WHERE and the closing semicolon are
// there to show what is kept and what is cut.
constexpr const char* kCreate =
    "CREATE SCHEDULE hourly EVERY ' 1h ' AS INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs "
    "WHERE Owner != 'x' GROUP BY Owner;";
// kCreate's body with only the semicolon gone; the quotes are not rewritten.
constexpr const char* kBody =
    "INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs WHERE Owner != 'x' GROUP BY Owner";

TEST(ScheduleControl, CreateSendsTheBodyAsWritten) {
  recording rec;
  auto r = rec.e->ExecString(kCreate);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->IsSelect);
  EXPECT_TRUE(r->Columns.empty());
  EXPECT_TRUE(r->Rows.empty());
  EXPECT_EQ(r->Affected, 0);
  // The callback's reply reaches the user as the note of a result that has no columns or rows.
  EXPECT_EQ(r->Note, "schedule create done");
  ASSERT_EQ(rec.got.size(), 1u);
  const ScheduleRequest& q = rec.got[0];
  EXPECT_EQ(q.Action, "create");
  EXPECT_EQ(q.Name, "hourly");
  // The blanks are ignored for the seconds but remain in EveryText.
  EXPECT_EQ(q.Every, 3600);
  EXPECT_EQ(q.EveryText, " 1h ");
  EXPECT_EQ(q.Statement, kBody);
  EXPECT_EQ(q.Dialect, "rovel");
}

TEST(ScheduleControl, CreateNamesTheAnsiDialect) {
  recording rec;
  rec.e->SetDialect(DialectANSI);
  auto r = rec.e->ExecString(kCreate);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(rec.got.size(), 1u);
  // The body travels as text, so the request also has to say which dialect it was written in.
  EXPECT_EQ(rec.got[0].Dialect, "ansi");
  EXPECT_EQ(rec.got[0].Statement, kBody);
}

TEST(ScheduleControl, DropAndAdoptSendOnlyTheirFields) {
  recording rec;
  auto d = rec.e->ExecString("DROP SCHEDULE Nightly");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Note, "schedule drop done");
  auto a = rec.e->ExecString("ADOPT SCHEDULES");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->Note, "schedule adopt done");
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[0].Action, "drop");
  // The name keeps its capitals.
  EXPECT_EQ(rec.got[0].Name, "Nightly");
  EXPECT_EQ(rec.got[1].Action, "adopt");
  EXPECT_EQ(rec.got[1].Name, "");
  for (const auto& q : rec.got) {
    EXPECT_EQ(q.Every, 0);
    EXPECT_EQ(q.EveryText, "");
    EXPECT_EQ(q.Statement, "");
    EXPECT_EQ(q.Dialect, "");
  }
}

TEST(ScheduleControl, CallbackErrorIsTheStatementsError) {
  recording rec;
  rec.fail = "schedule hourly already exists";
  EXPECT_EQ(errOf(rec.e->ExecString(kCreate)), "schedule hourly already exists");
  // One request for one statement: the error is passed on without a second try.
  EXPECT_EQ(rec.got.size(), 1u);
}

TEST(ScheduleControl, RefusedInsideATransaction) {
  recording rec;
  std::vector<std::vector<WriteOp>> applied;
  // Stands in for the store and notes each batch, so the test can see when writes are applied and
  // which.
  rec.e->applyBatch = [&](std::string_view, const std::vector<WriteOp>& ops) -> base::Status {
    applied.push_back(ops);
    return {};
  };
  ASSERT_TRUE(rec.e->ExecString("BEGIN").has_value());
  // Inside the open transaction this write is held back; it must show up in applied only after
  // COMMIT.
  ASSERT_TRUE(rec.e->commit("", {WriteOp{WriteNew, "k1", "", "[ a = 1 ]"}}).has_value());
  EXPECT_EQ(errOf(rec.e->ExecString(kCreate)), "CREATE SCHEDULE cannot run inside a transaction");
  EXPECT_EQ(errOf(rec.e->ExecString("DROP SCHEDULE s")), "DROP SCHEDULE cannot run inside a transaction");
  EXPECT_EQ(errOf(rec.e->ExecString("ADOPT SCHEDULES")), "ADOPT SCHEDULES cannot run inside a transaction");
  // The refusal comes before the callback, so nothing was sent that a rollback could not take
  // back.
  EXPECT_TRUE(rec.got.empty());
  // The transaction is as it was: still open, and its write is what COMMIT applies.
  EXPECT_TRUE(rec.e->InTransaction());
  auto c = rec.e->ExecString("COMMIT");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(applied.size(), 1u);
  ASSERT_EQ(applied[0].size(), 1u);
  EXPECT_EQ(applied[0][0].Key, "k1");
  // Outside it again, the statement runs.
  EXPECT_TRUE(rec.e->ExecString("DROP SCHEDULE s").has_value());
  EXPECT_EQ(rec.got.size(), 1u);
}

TEST(ScheduleControl, RefusedWithoutCallback) {
  // Built without a schedule callback; each of the statements must then give an error and not
  // crash or pass silently.
  auto e = NewExecutor(nullptr);
  for (const char* text : {kCreate, "DROP SCHEDULE s", "ADOPT SCHEDULES"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errOf(e->ExecString(text)), "schedules are not available on this connection");
  }
  e->SetDialect(DialectANSI);
  EXPECT_EQ(errOf(e->ExecString("DROP SCHEDULE s")), "schedules are not available on this connection");
}

}  // namespace
}  // namespace repl
