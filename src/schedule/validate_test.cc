/*
 * Runs the schedule checks against a real catalog in a temporary directory, and the WHERE scans as
 * plain functions. The fixture rebuilds the catalog before each of its tests, so a change such as
 * a new view or a GC floor stays inside one test. Most tests walk a table of inputs and compare
 * whole messages, so rewording a refusal or warning means editing the tables here. An empty
 * expected text means acceptance in the checkTarget table, but in the define and checkStored
 * tables it means that the refusal's wording is not compared there.
 */
#include "schedule/validate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/temp_dir.h"
#include "base/typed_error.h"
#include "repl/exec/exec.h"
#include "repl/parse/schedule.h"
#include "rovel/db/catalog.h"
#include "rovel/db/view.h"

namespace schedule {
namespace {

using namespace std::chrono_literals;

// Shared tail of the retention refusal and of the warnings. The refusal continues after it with
// the advice to narrow the window, while a warning ends with it.
constexpr std::string_view kConsequence =
    "a rerun over rows that retention has rotated out replaces complete summary rows with "
    "partial ones";

// A small catalog: history_summary (PRIMARY KEY (Owner, Day)), plain (no key),
// owned_summary (keyed, but held by a writer), the archive history (7 days on
// CompletionDate), the archive sized (size retention only), the archive open (no
// retention), the table jobs and the view by_owner over it.
class ValidatorTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp and skips the test body, but TearDown still runs, possibly
  // with no catalog open.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    rovel::db::CatalogConfig cfg;
    cfg.Dir = dir.path();
    auto c = rovel::db::Catalog::OpenCatalogConfig(std::move(cfg));
    ASSERT_TRUE(c) << c.error().message();
    cat = std::move(*c);
    // Both tables get the same key, so owned_summary can be refused only because of its owner;
    // without an ownership test it passes.
    for (const char* name : {"history_summary", "owned_summary"}) {
      auto t = cat->CreateTable(name);
      ASSERT_TRUE(t) << t.error().message();
      ASSERT_TRUE((*t)->SetPrimaryKey({"Owner", "Day"}));
    }
    ASSERT_TRUE(cat->CreateTable("plain"));
    ASSERT_TRUE(cat->CreateTable("jobs"));
    archive("history", [](auto& r) {
      r.MaxAgeAttr = "CompletionDate";
      // 604800 seconds, which the messages print as 7d.
      r.MaxAge = 7 * 86400s;
    });
    archive("sized", [](auto& r) { r.MaxBytes = int64_t{1} << 30; });
    archive("open", [](auto&) {});
    rovel::db::ViewSpec s;
    s.BaseTable = "jobs";
    // Grouped by owner alone, with no time bucket, so this view has no sealed archive for
    // retainedArchive to find.
    s.Groups = {{"Owner", "owner", 0}};
    s.Metrics = {{"count", "*", "n"}};
    s.Cardinality = 100;
    s.SelectText = "SELECT owner, COUNT(*) FROM jobs GROUP BY owner";
    auto v = cat->CreateView("by_owner", s);
    ASSERT_TRUE(v) << v.error().message();
    // Matches without regard to case and stands in for the server's own record of which tables its
    // writers hold.
    val = std::make_unique<Validator>(
        *cat, [](std::string_view t) { return base::AsciiEqualFold(t, "owned_summary"); });
  }
  void TearDown() override {
    if (cat) (void)cat->Close();
  }

  // Starts from a default Retention and lets the callback set just the limits it wants. ASSERT
  // needs a void function and returns from this helper only: SetUp carries on after a failure,
  // though the test body is still skipped.
  template <typename F>
  void archive(const char* name, F set) {
    auto a = cat->CreateArchiveTable(name, rovel::db::ArchiveConfig{});
    ASSERT_TRUE(a) << a.error().message();
    rovel::collections::Retention r;
    set(r);
    ASSERT_TRUE((*a)->SetRetention(r));
  }

  // Folds the result into one string so a table can hold both outcomes: "ok:" alone is a pass
  // without a warning, "ok:" plus text a warning, "err:" a refusal.
  std::string retention(std::string_view source, std::string_view where) {
    auto r = val->checkRetention(source, where);
    return r ? "ok:" + *r : "err:" + r.error().message();
  }

  // Order matters: members are destroyed in reverse, so the validator goes before the catalog it
  // refers to, and the catalog before the directory that holds its files.
  base::TempDir dir;
  std::unique_ptr<rovel::db::Catalog> cat;
  std::unique_ptr<Validator> val;
};

std::string msg(const base::Status& s) { return s ? "" : s.error().message(); }

// Produces both key columns of history_summary, so it passes the target check. Having no WHERE, it
// draws the retention warning.
const std::string kSummary =
    "INSERT INTO history_summary SELECT Owner, Day, COUNT(*) AS n FROM history GROUP BY Owner, Day";

// Covers the normalising too: a leading underscore is a valid name, " SQL " is trimmed, folded and
// stored as "ansi", and an empty dialect is stored as "rovel".
TEST_F(ValidatorTest, DefineFillsDefinition) {
  const Time now = Time(1700000000s);
  auto d = val->define("_x1", "1h", kSummary, " SQL ", "alice", now);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->def.Name, "_x1");
  EXPECT_EQ(d->def.Every, 3600s);
  EXPECT_EQ(d->def.EveryText, "1h");
  EXPECT_EQ(d->def.Statement, kSummary);
  EXPECT_EQ(d->def.Target, "history_summary");
  EXPECT_EQ(d->def.Source, "history");
  EXPECT_EQ(d->def.Dialect, "ansi");
  EXPECT_EQ(d->def.CreatedBy, "alice");
  EXPECT_EQ(d->def.CreatedAt, now);
  // No WHERE on an archive kept by age: the no-lower-bound warning.
  EXPECT_EQ(d->warning,
            "warning: history: it keeps 7d of CompletionDate, and this statement's WHERE states "
            "no lower bound (such as CompletionDate >= time() - <seconds>) that can be checked "
            "against it; " + std::string(kConsequence));
  auto r = val->define("n", "1d", kSummary, "", "bob", now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->def.Dialect, "rovel");
}

// Each case spoils one argument of an otherwise valid call, so the message shows which check
// refused it. The last case is a window of 8 days against the 7 that history keeps.
TEST_F(ValidatorTest, DefineRefusals) {
  struct Case {
    std::string name, every, stmt, dialect, want;
  } cases[] = {
      {"1x", "1h", kSummary, "", "\"1x\" is not a usable schedule name (letters, digits, _)"},
      {"a-b", "1h", kSummary, "", "\"a-b\" is not a usable schedule name (letters, digits, _)"},
      {"a.b", "1h", kSummary, "", "\"a.b\" is not a usable schedule name (letters, digits, _)"},
      {"", "1h", kSummary, "", "\"\" is not a usable schedule name (letters, digits, _)"},
      {"s", "30s", kSummary, "", "interval \"30s\" is shorter than the minimum of 60s"},
      {"s", "1h", kSummary, "klingon", ""},  // the dialect parser's own text
      {"s", "1h", "SELECT Owner FROM history", "", ""},
      {"s", "1h",
       "INSERT INTO history_summary SELECT Owner, Day, COUNT(*) AS n FROM nowhere GROUP BY Owner, Day",
       "", "no such table: nowhere"},
      {"s", "1h",
       "INSERT INTO history_summary SELECT Owner, Day, COUNT(*) AS n FROM history WHERE "
       "CompletionDate >= time() - 8*86400 GROUP BY Owner, Day",
       "", "the window reaches 8d back on CompletionDate, past the 7d history keeps; " +
               std::string(kConsequence) + ". Narrow the window to at most 7d"},
  };
  for (const Case& c : cases) {
    auto d = val->define(c.name, c.every, c.stmt, c.dialect, "alice", Time(1s));
    ASSERT_FALSE(d) << c.name << " " << c.stmt;
    if (!c.want.empty()) {
      EXPECT_EQ(d.error().message(), c.want) << c.stmt;
    }
  }
  // Errors of the parsers come back unchanged.
  auto dial = val->define("s", "1h", kSummary, "klingon", "alice", Time(1s));
  // The expected text comes from the parser itself, so its wording can change without touching
  // this test, while wrapping the error would fail it.
  EXPECT_EQ(dial.error().message(), repl::ParseDialect("klingon").error().message());
  auto stmt = val->define("s", "1h", "SELECT Owner FROM history", "", "alice", Time(1s));
  EXPECT_EQ(stmt.error().message(),
            repl::ScheduledStatement("SELECT Owner FROM history").error().message());
}

// The order shows in the messages: no table called Schedules exists here, yet it gets its own
// refusal and not "no such table", and an archive or view is named as such. Key columns match
// without regard to case, extra columns are allowed, and the first missing column in key order is
// the one reported.
TEST_F(ValidatorTest, CheckTargetInOrder) {
  const std::vector<std::string> both{"owner", "day", "n"};
  struct Case {
    std::string target;
    std::vector<std::string> cols;
    std::string want;
  } cases[] = {
      {"history_summary", both, ""},
      {"history_summary", {"OWNER", "DAY"}, ""},
      {"Schedules", both, "Schedules holds the schedules themselves and cannot be a schedule's target"},
      {"owned_summary", both,
       "owned_summary is maintained by a writer inside the daemon (jobqd sync, replication or an "
       "importer) and cannot be written by a schedule"},
      {"history", both, "history is an archive, which is append-only; a schedule writes a mutable table"},
      {"by_owner", both,
       "by_owner is a materialized view, which is derived from its base; a schedule writes a "
       "mutable table"},
      {"missing", both,
       "no such table: missing (create it first with CREATE TABLE missing PRIMARY KEY (...))"},
      {"plain", both,
       "plain declares no PRIMARY KEY, so a rerun could not replace the rows the last run wrote; "
       "declare one (ALTER TABLE plain ADD PRIMARY KEY (...))"},
      {"history_summary", {"owner", "n"},
       "history_summary's PRIMARY KEY is (Owner, Day) and the SELECT produces no Day column"},
      {"history_summary", {"day"},
       "history_summary's PRIMARY KEY is (Owner, Day) and the SELECT produces no Owner column"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(val->checkTarget(c.target, c.cols)), c.want) << c.target;
  // Without an ownership test the refusal is skipped.
  Validator noOwner(*cat, nullptr);
  // A null function becomes an empty std::function, and calling that throws, so checkTarget has to
  // test it before use.
  EXPECT_EQ(msg(noOwner.checkTarget("owned_summary", both)), "");
}

TEST_F(ValidatorTest, SourcesAndRetainedArchives) {
  for (const char* n : {"history_summary", "history", "by_owner", "jobs"})
    EXPECT_TRUE(val->sourceExists(n)) << n;
  EXPECT_FALSE(val->sourceExists("nowhere"));
  EXPECT_TRUE(val->retainedArchive("history"));
  EXPECT_FALSE(val->retainedArchive("jobs"));
  EXPECT_FALSE(val->retainedArchive("by_owner"));  // not continuous: nothing sealed
  EXPECT_FALSE(val->retainedArchive("nowhere"));
}

// Bounds joined by && narrow each other, so the shortest reach counts: 2 and 9 days pass in either
// order. A reach equal to the retention passes, as 7*86400 does. 36*3600 + 7*86400 is 734400
// seconds, not a whole number of days, so it prints as 204h0m0s. A size limit warns even for a 60
// second window, because it drops rows by volume and not by age.
TEST_F(ValidatorTest, Retention) {
  const std::string c(kConsequence);
  struct Case {
    std::string source, where, want;
  } cases[] = {
      {"jobs", "", "ok:"},
      {"by_owner", "", "ok:"},
      {"open", "", "ok:"},
      {"history", "(CompletionDate >= time() - 3600) && Owner == \"x\"", "ok:"},
      {"history", "completiondate > time() - 7*86400", "ok:"},
      {"history", "CompletionDate >= time() - 2*86400 && CompletionDate >= time() - 9*86400", "ok:"},
      {"history", "CompletionDate >= time() - 9*86400 && CompletionDate >= time() - 2*86400", "ok:"},
      {"history", "CompletionDate >= time() - 8*86400",
       "err:the window reaches 8d back on CompletionDate, past the 7d history keeps; " + c +
           ". Narrow the window to at most 7d"},
      {"history", "CompletionDate >= time() - 36*3600 - 7*86400",
       "err:the window reaches 204h0m0s back on CompletionDate, past the 7d history keeps; " + c +
           ". Narrow the window to at most 7d"},
      {"history", "EnteredHistoryTime > time() - 3600",
       "ok:warning: history: its retention is measured on CompletionDate and this window is "
       "bounded on EnteredHistoryTime, so whether it reaches past retention cannot be checked; " + c},
      {"history", "",
       "ok:warning: history: it keeps 7d of CompletionDate, and this statement's WHERE states no "
       "lower bound (such as CompletionDate >= time() - <seconds>) that can be checked against "
       "it; " + c},
      // Not clock arithmetic: no bound at all.
      {"history", "CompletionDate >= now() - 3600",
       "ok:warning: history: it keeps 7d of CompletionDate, and this statement's WHERE states no "
       "lower bound (such as CompletionDate >= time() - <seconds>) that can be checked against "
       "it; " + c},
      {"sized", "",
       "ok:warning: sized: its retention by size (MaxBytes/MaxSegments) can drop rows inside any "
       "window; " + c},
      {"sized", "CompletionDate >= time() - 60",
       "ok:warning: sized: its retention by size (MaxBytes/MaxSegments) can drop rows inside any "
       "window; " + c},
  };
  for (const Case& k : cases) EXPECT_EQ(retention(k.source, k.where), k.want) << k.where;
}

// Several notes share one warning, joined by "; " with the consequence stated once at the end. A
// checkable bound removes the note about the missing bound but not the one about the floor.
TEST_F(ValidatorTest, RetentionGCFloorAndCombinedNotes) {
  auto [a, found] = cat->ArchiveTable("history");
  ASSERT_TRUE(found);
  a->SetGCFloor(3600);
  EXPECT_EQ(retention("history", "Owner == \"x\""),
            "ok:warning: history: its GC floor can collect rows inside any window; it keeps 7d of "
            "CompletionDate, and this statement's WHERE states no lower bound (such as "
            "CompletionDate >= time() - <seconds>) that can be checked against it; " +
                std::string(kConsequence));
  EXPECT_EQ(retention("history", "CompletionDate >= time() - 60"),
            "ok:warning: history: its GC floor can collect rows inside any window; " +
                std::string(kConsequence));
}

// The conjunct scan splits only at &&. Given the raw ANSI text, it would take everything after >=
// as one expression, reject it for its letters and report no bound, so an empty warning shows that
// the translated text was used.
TEST_F(ValidatorTest, SqlWhereIsCheckedAsTranslated) {
  // AND and = of the ANSI text reach the check as the record language's && and ==.
  auto d = val->define("s", "1h",
                       "INSERT INTO history_summary SELECT Owner, Day, COUNT(*) AS n FROM history "
                       "WHERE CompletionDate >= time() - 3600 AND Owner = 'x' GROUP BY Owner, Day",
                       "ansi", "alice", Time(1s));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->warning, "");
}

// No archive table is called hourly, so the lookup falls back to the view's sealed archive. Age is
// then measured on the view's bucket column, not on QDate of the base table.
TEST_F(ValidatorTest, ContinuousViewUsesItsSealedArchive) {
  rovel::db::ViewSpec s;
  s.BaseTable = "jobs";
  s.Groups = {{"Owner", "owner", 0}, {"QDate", "bucket", 3600}};
  s.Metrics = {{"count", "*", "n"}};
  s.Cardinality = 100;
  s.Retention = 86400;
  s.SelectText = "SELECT owner, bucket, COUNT(*) FROM jobs GROUP BY owner, bucket";
  auto v = cat->CreateView("hourly", s);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(val->retainedArchive("hourly"));
  EXPECT_EQ(retention("hourly", "bucket >= time() - 3600"), "ok:");
  EXPECT_EQ(retention("hourly", "bucket >= time() - 2*86400"),
            "err:the window reaches 2d back on bucket, past the 1d hourly keeps; " +
                std::string(kConsequence) + ". Narrow the window to at most 1d");
}

// Needs no catalog, since a stored row is checked against itself alone. The statement spells both
// names in other case than the row does: that is no mismatch, and the result keeps the statement's
// spelling.
TEST(ScheduleValidate, CheckStored) {
  Definition good;
  good.Name = "hourly";
  good.Every = 60s;
  good.EveryText = "1m";
  good.Statement =
      "INSERT INTO HISTORY_SUMMARY SELECT Owner, Day, COUNT(*) AS n FROM History WHERE "
      "CompletionDate >= time() - 3600 GROUP BY Owner, Day";
  good.Target = "history_summary";
  good.Source = "history";
  good.Dialect = "ansi";
  auto c = checkStored(good);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->target, "HISTORY_SUMMARY");
  EXPECT_EQ(c->source, "History");
  EXPECT_EQ(c->columns.size(), 3u);
  EXPECT_NE(c->where.find("CompletionDate"), std::string::npos) << c->where;
  ASSERT_TRUE(c->stmt);

  // Both ends of the interval range are allowed: 60s in the good row and 366 days here. One second
  // more is refused below as 8784h0m1s, 366 times 24 hours.
  Definition year = good;
  year.Every = 366 * 86400s;
  EXPECT_TRUE(checkStored(year));

  struct Case {
    void (*change)(Definition&);
    std::string cls, want;
  } cases[] = {
      {[](Definition& d) { d.Name = "1x"; }, "name", "\"1x\" is not a usable schedule name"},
      {[](Definition& d) { d.Every = 59s; }, "interval", "interval 59s is outside 60s..366d"},
      {[](Definition& d) { d.Every = 30s; }, "interval", "interval 30s is outside 60s..366d"},
      {[](Definition& d) { d.Every = 366 * 86400s + 1s; }, "interval",
       "interval 8784h0m1s is outside 60s..366d"},
      {[](Definition& d) { d.Dialect = "klingon"; }, "dialect", ""},
      {[](Definition& d) { d.Statement = "DELETE FROM history"; }, "statement", ""},
      {[](Definition& d) { d.Target = "other"; }, "mismatch",
       "the statement writes HISTORY_SUMMARY from History, but the row says other from history"},
      {[](Definition& d) { d.Source = "jobs"; }, "mismatch",
       "the statement writes HISTORY_SUMMARY from History, but the row says history_summary from jobs"},
  };
  for (const Case& k : cases) {
    // A fresh copy for each case keeps one change from leaking into the next, so the class
    // reported belongs to that change.
    Definition d = good;
    k.change(d);
    auto r = checkStored(d);
    ASSERT_FALSE(r) << k.cls;
    // The error must give up both its class and its cause, while its message stays that of the
    // cause.
    const auto* u = base::As<UnusableError>(r.error());
    ASSERT_NE(u, nullptr) << k.cls;
    EXPECT_EQ(u->Class, k.cls);
    EXPECT_EQ(r.error().message(), u->Err.message());
    EXPECT_TRUE(base::Is(r.error(), u->Err));
    if (!k.want.empty()) {
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
}

// Pins the order as well as the names, because callers may rely on it when they report statistics.
TEST(ScheduleValidate, UnusableClassesOrder) {
  EXPECT_EQ(UnusableClasses(),
            (std::vector<std::string>{"name", "interval", "dialect", "statement", "mismatch"}));
}

// Of the seven conjuncts three survive. Owner has no > or >=, X refers to the attribute Y, Z calls
// abs, and V has a blank between time and its parenthesis, which the clock pattern does not
// accept.
TEST(ScheduleValidate, WindowLowerBounds) {
  auto b = windowLowerBounds(
      "CompletionDate >= time() - 7*86400 && (QDate > CurrentTime - 60) && Owner == \"x\" && "
      "X >= time() - Y && Z >= abs(time()) - 5 && W >= time( ) - (1.5e3) && V >= time ( ) - 1");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].attr, "CompletionDate");
  EXPECT_DOUBLE_EQ(b[0].reach, 604800);
  EXPECT_EQ(b[1].attr, "QDate");
  EXPECT_DOUBLE_EQ(b[1].reach, 60);
  EXPECT_EQ(b[2].attr, "W");
  EXPECT_DOUBLE_EQ(b[2].reach, 1500);
  // A fixed timestamp reaches back the time elapsed since it.
  auto fixed = windowLowerBounds("CompletionDate >= 1000");
  ASSERT_EQ(fixed.size(), 1u);
  // The reach is now minus 1000, so it grows with the clock and can only be tested from below.
  EXPECT_GT(fixed[0].reach, 1.7e9);
  EXPECT_TRUE(windowLowerBounds("").empty());
  // Both this and 1/0 consist of permitted characters, so they pass clockArithmetic and are
  // dropped later, when no number comes out.
  EXPECT_TRUE(windowLowerBounds("A >= time() - (((").empty());
  EXPECT_TRUE(windowLowerBounds("A >= 1/0").empty());
  // Hostile depth and length: refused or evaluated, never a crash.
  const std::string deep = "A >= time() - " + std::string(100000, '(') + "1" + std::string(100000, ')');
  (void)windowLowerBounds(deep);
  std::string longSum = "A >= time() - 1";
  for (int i = 0; i < 50000; ++i) longSum += "+1";
  (void)windowLowerBounds(longSum);
  // Equal bounds are kept, not merged. The trailing && leaves a blank last piece that matches
  // nothing, hence exactly 20000.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "A >= time() - 60 && ";
  EXPECT_EQ(windowLowerBounds(many).size(), 20000u);
}

// The empty text counts as arithmetic because nothing forbidden is left in it. mytime() and
// CurrentTimeX fail on the word boundaries, and the quoted "1" fails on its quotes.
TEST(ScheduleValidate, ClockArithmetic) {
  struct Case {
    std::string expr;
    bool want;
  } cases[] = {
      {"time() - 3600", true},      {"TIME( ) - 1e3", true},     {"CurrentTime - 60", true},
      {"currenttime-60", true},     {"(time() - 7*86400)", true}, {"", true},
      {"1700000000", true},         {"now() - 1", false},         {"abs(time())", false},
      {"time() - Y", false},        {"mytime() - 1", false},      {"CurrentTimeX - 1", false},
      {"time() - \"1\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(clockArithmetic(c.expr), c.want) << c.expr;
}

// Pieces keep their blanks, and n separators give n + 1 pieces, so empty text gives one empty
// piece. In "a &&& b" the first two signs form the operator and the third starts the next piece.
TEST(ScheduleValidate, TopLevelConjuncts) {
  struct Case {
    std::string where;
    std::vector<std::string> want;
  } cases[] = {
      {"a && b", {"a ", " b"}},
      {"a", {"a"}},
      {"", {""}},
      {"a && ", {"a ", " "}},
      {"(a && b) && c", {"(a && b) ", " c"}},
      {"x == \"p && q\" && y", {"x == \"p && q\" ", " y"}},
      {"x == \"p \\\" && q\" && y", {"x == \"p \\\" && q\" ", " y"}},
      {"f([a && b], {c && d}) && e", {"f([a && b], {c && d}) ", " e"}},
      {"a & b || c", {"a & b || c"}},
      {"a &&& b", {"a ", "& b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(topLevelConjuncts(c.where), c.want) << c.where;
}

// A pair is removed only when the first parenthesis closes at the very last character. In "(a) &&
// (b)" it closes early, and in "(a))" the last one has no partner, so both stay whole.
TEST(ScheduleValidate, StripParens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  (a)  ", "a"},         {"(( a ))", "a"},          {"( (a) )", "a"},
      {"(a) && (b)", "(a) && (b)"}, {"()", ""},            {"(", "("},
      {")(", ")("},             {"((a) ", "((a)"},         {" x ", "x"},
      {"(a))", "(a))"},         {"((a)))", "((a)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripParens(c.in), c.want) << c.in;
  // Deep nesting is peeled in one pass.
  const std::string deep = std::string(200000, '(') + "x" + std::string(200000, ')');
  EXPECT_EQ(stripParens(deep), "x");
}

// Fractions are cut, not rounded: 691199.7 is just short of 8 days and prints as 191h59m59s.
// 129600 is a day and a half, so it is shown in hours. 1e300 is clamped to the largest int64
// before it is split up.
TEST(ScheduleValidate, FmtSeconds) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {604800, "7d"},  {86400, "1d"},       {129600, "36h0m0s"}, {5400, "1h30m0s"},
      {45, "45s"},     {0, "0s"},           {45.9, "45s"},       {-45, "-45s"},
      {691199.7, "191h59m59s"}, {1e300, "2562047788015215h30m7s"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmtSeconds(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace schedule
