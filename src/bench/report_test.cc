/*
 * Pins the report's arithmetic, ordering, warnings and exact printed text. The sample helper
 * builds cells for the rate, sorting and layout tests, while the warning cases fill Readiness
 * directly. Two tests compare the whole output of Report::String, one with most optional parts
 * present and one with hardly any, so a change of wording or spacing in report.cc has to be made
 * here too.
 */
#include "bench/report.h"

#include <gtest/gtest.h>

#include "rovel/dbrpc/client/wire_rows_client.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

Sample sample(std::string t, int64_t limit, int64_t rows, int64_t bytes, std::chrono::nanoseconds elapsed) {
  Sample s;
  s.Transport = std::move(t);
  s.Limit = limit;
  // Fixed at 2 for every cell, which is why the conc column reads 2 throughout the expected
  // reports.
  s.Concurrency = 2;
  s.Rows = rows;
  s.Bytes = bytes;
  s.Elapsed = elapsed;
  return s;
}

TEST(BenchReport, DerivedRates) {
  EXPECT_DOUBLE_EQ(sample("x", 0, 10, 1048576, 1s).MBPerSec(), 1.0);
  EXPECT_DOUBLE_EQ(sample("x", 0, 10, 1048576, 1s).RowsPerSec(), 10.0);
  EXPECT_DOUBLE_EQ(sample("x", 0, 4, 10, 1s).BytesPerRow(), 2.5);
  // Zero and negative durations with non-zero counts must give 0 rather than infinity or a
  // negative rate.
  EXPECT_DOUBLE_EQ(sample("x", 0, 10, 100, 0s).MBPerSec(), 0);
  EXPECT_DOUBLE_EQ(sample("x", 0, 10, 100, -1s).RowsPerSec(), 0);
  EXPECT_DOUBLE_EQ(sample("x", 0, 0, 100, 1s).BytesPerRow(), 0);
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
}

TEST(BenchReport, EvaluatedTransports) {
  EXPECT_TRUE(Evaluated("dbrpc/values"));
  EXPECT_TRUE(Evaluated("arrow/flight-sql"));
  // The empty and the unknown name show that whatever is not listed as evaluated falls into the
  // stored group.
  for (const auto& t : {"dbrpc/text-whole", "dbrpc/text-projected", "dbrpc/wire", "dbrpc/wire-refs", "", "other"})
    EXPECT_FALSE(Evaluated(t)) << t;
}

TEST(BenchReport, Notes) {
  EXPECT_EQ(NoteFor(std::nullopt), "");
  // The sentinel is wrapped here, so the fixed note must be found through the added context.
  EXPECT_EQ(NoteFor(base::Error::Wrap("reading", rovel::dbrpc::ErrNoWireRows)),
            "wire rows unavailable: the server is too old for the opcode, or this table cannot serve them");
  EXPECT_EQ(NoteFor(base::Error::New("no dbrpc client for this connection")),
            "failed: no dbrpc client for this connection");
}

TEST(BenchReport, SortIsStableByTransportThenLimit) {
  // The row counts serve as tags. The two "a" cells have equal keys, so 2 before 4 in the result
  // shows that ties keep their input order.
  std::vector<Sample> s = {sample("b", 100, 1, 0, 0s), sample("a", 0, 2, 0, 0s), sample("b", 0, 3, 0, 0s),
                           sample("a", 0, 4, 0, 0s)};
  SortSamples(s);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& x : s) got.emplace_back(x.Transport + ":" + std::to_string(x.Rows), x.Limit);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a:2", 0}, {"a:4", 0}, {"b:3", 0}, {"b:1", 100}}));
}

TEST(BenchReport, Warnings) {
  struct Case {
    const char* name;
    Readiness r;
    std::string constraint;
    std::vector<std::string> want;
  };
  Readiness escaped;
  escaped.Records = 10;
  // An index and the constraint "true" each silence the index warning, leaving only the one about
  // rebuilt records.
  escaped.ValueIndexes = {"Owner"};
  escaped.Escape = Escape{true, 100, 40, 0, 60, 100};
  // All defaults: Columnar is false, but with no sealed segments there is nothing to convert, so
  // only the empty table is reported.
  Readiness empty;
  Readiness off;
  off.Records = 3;
  // Sealed segments with Columnar left false give the accelerator warning. The selective
  // constraint adds the index warning, which must come second.
  off.SealedSegments = 2;
  Readiness partial;
  partial.Records = 3;
  partial.Columnar = true;
  partial.SealedSegments = 5;
  partial.CoveredSegments = 4;
  // A single categorical index is enough to silence the index warning, even with a selective
  // constraint.
  partial.CategoricalIndexes = {"JobStatus"};
  Readiness plain;
  plain.Records = 3;
  plain.Escape = Escape{true, 100, 25, 0, 75, 100};  // exactly a quarter: no warning
  const Case cases[] = {
      {"escape above a quarter", escaped, "true",
       {"40% of sampled records were rebuilt from the arena rather than served from columns; if the projection "
        "names an EXPRESSION-valued attribute (MemoryUsage, Requirements) that is inherent -- a shipped ad carries "
        "the stored expression, not a computed value -- and the comparison is still valid, but only against another "
        "run with the same projection"}},
      {"empty table, no index, constraint true", empty, "true",
       {"the table is empty: this sweep measures an empty scan"}},
      {"empty constraint", plain, "", {}},
      {"columnar off", off, "Owner == \"ann\"",
       {"the columnar accelerator is off: projected attributes are rebuilt from each record",
        "no index is built: a selective constraint is answered by a full scan, which is a property of the store's "
        "maintenance rather than of what is being compared"}},
      {"partial coverage", partial, "JobStatus == 2",
       {"columnar coverage is partial (4 of 5 sealed segments): the uncovered ones are read from records"}},
  };
  // The lists are compared whole, so an extra warning or a changed order fails as well as a
  // missing one.
  for (const auto& c : cases) EXPECT_EQ(ReadinessWarnings(c.r, c.constraint), c.want) << c.name;
}

TEST(BenchReport, TextOfAMeasuredRun) {
  Report r;
  r.Readiness.Table = "history";
  r.Readiness.Records = 1000;
  r.Readiness.Plan = "serial-scan";
  r.Readiness.Columnar = true;
  r.Readiness.SealedSegments = 4;
  r.Readiness.CoveredSegments = 3;
  r.Readiness.ValueIndexes = {"ClusterId", "Owner"};
  r.Readiness.Encrypted = true;
  // The printed share is 500 of 1000 records, hence 50%.
  r.Readiness.Escape = Escape{true, 1000, 500, 0, 500, 1000};
  r.Readiness.Warnings = {"first", "second"};
  Sample failed = sample("dbrpc/wire", 0, 0, 0, 0s);
  failed.Err = base::Error::New("dbrpc: wire-form rows unavailable for this request");
  // This cell has both a note and an error, and the expected line shows the note; the next cell
  // has only an error, so its message is shown.
  failed.Note = "wire rows unavailable: the server is too old for the opcode, or this table cannot serve them";
  Sample midway = sample("arrow/flight-sql", 0, 10, 2048, 2s);
  midway.Err = base::Error::New("broken pipe");
  // Given out of order on purpose: the output must put "all" before 100 and arrow/flight-sql
  // before dbrpc/values.
  r.Samples = {sample("dbrpc/text-whole", 100, 200, 1048576, 1s), sample("dbrpc/text-whole", 0, 2000, 3145728, 2s),
               failed, sample("dbrpc/values", 100, 200, 4096, 500ms), midway};
  // The figures follow from the samples: 3145728 bytes over 2000 rows are 1572.9 per row, and 200
  // rows in 500 ms are 400 per second. Each group is aligned by itself, so 5242.9 widens the B/row
  // column of the first group only. Lines with an empty note end in the blanks that pad the cell
  // before it.
  EXPECT_EQ(r.String(),
            "table history  records=1000  plan=serial-scan\n"
            "columnar=true (3/4 sealed segments covered)  indexes: value=[ClusterId Owner] categorical=[]  "
            "encryption=on\n"
            "sampled read: 50% of 1000 records rebuilt from the arena\n"
            "WARNING: first\n"
            "WARNING: second\n"
            "\n"
            "STORED form -- the ad carries the expression it was written with\n"
            "  transport         limit  conc  rows  MB/s  rows/s  B/row   note\n"
            "  dbrpc/text-whole  all    2     2000  1.5   1000    1572.9  \n"
            "  dbrpc/text-whole  100    2     200   1.0   200     5242.9  \n"
            "  dbrpc/wire        all    2     0     0.0   0       0.0     wire rows unavailable: the server is too "
            "old for the opcode, or this table cannot serve them\n"
            "\n"
            "EVALUATED form -- typed values, what a consumer with a schema (Arrow, SQL) needs\n"
            "  transport         limit  conc  rows  MB/s  rows/s  B/row  note\n"
            "  arrow/flight-sql  all    2     10    0.0   5       204.8  broken pipe\n"
            "  dbrpc/values      100    2     200   0.0   400     20.5   \n"
            "\n"
            "The two forms are different products, not two speeds of one: a rate from one says\n"
            "nothing about the other, and only rates within a group are comparable.\n");
}

TEST(BenchReport, TextOfAnUnprobedRunWithoutEvaluatedSamples) {
  Report r;
  r.Readiness.Table = "jobs";
  // String prints stored warnings as they are and adds none, so the zero record count does not
  // bring up the empty-table warning.
  r.Readiness.Warnings = {"readiness unavailable: diagnostics for \"jobs\": no such table"};
  // With 64 bytes but no rows, B/row must print 0.0 instead of dividing by zero.
  r.Samples = {sample("dbrpc/text-whole", 0, 0, 64, 1s)};
  // Unset fields drop out: no record count, plan, segment coverage or encryption. The evaluated
  // group is missing entirely, while the closing paragraph is still printed.
  EXPECT_EQ(r.String(),
            "table jobs\n"
            "columnar=false  indexes: none\n"
            "sampled read: no server-side breakdown -- the server may not be aggregating query stats,\n"
            "              or the read ran on a path that does not report them (a table with no sealed\n"
            "              segments reports none). NOT the same as nothing having been rebuilt.\n"
            "WARNING: readiness unavailable: diagnostics for \"jobs\": no such table\n"
            "\n"
            "STORED form -- the ad carries the expression it was written with\n"
            "  transport         limit  conc  rows  MB/s  rows/s  B/row  note\n"
            "  dbrpc/text-whole  all    2     0     0.0   0       0.0    \n"
            "\n"
            "The two forms are different products, not two speeds of one: a rate from one says\n"
            "nothing about the other, and only rates within a group are comparable.\n");
}

}  // namespace
}  // namespace bench
