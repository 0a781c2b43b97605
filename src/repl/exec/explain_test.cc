/*
 * Pins the exact text of EXPLAIN and EXPLAIN ANALYZE, so a changed word, space or line order in
 * the output fails here. The first tests fill counters by hand and call the line builders
 * directly, with no server. The rest send SQL through an executor connected to a scripted server:
 * plain EXPLAIN checks the plan that is chosen, and ANALYZE also runs the statement and checks the
 * measurements after the plan. Reconnecting with a reduced feature set moves the same statement
 * onto its fallback path while the stored tables stay in place. Expected row counts follow from
 * the small tables each fixture loads, so changing those records changes many expected strings.
 */
#include "repl/exec/explain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repl/exec/agg/agg_calls.h"
#include "repl/exec/exec.h"
#include "repl/parse/sql.h"
#include "repl/testing/exec_test_util.h"
#include "repl/testing/join_fixture.h"
#include "repl/testing/scripted_agg.h"
#include "repl/testing/scripted_server.h"
#include "rovel/db/db.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/frame.h"

namespace repl {
namespace {

using testing::errOf;
using testing::featuresWithout;
using testing::ScriptedAgg;
using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;
using Lines = std::vector<std::string>;
using std::chrono::nanoseconds;

// ---- Lines that depend only on the trace ----

TEST(RoundDur, RoundsThenPrintsCompactly) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The cases sit on the rounding edges. 500 ns is exactly half a microsecond and goes up to 1µs,
  // while 400 ns goes down to 0s. 999'999 ns is still rounded to the microsecond, which gives
  // 1000µs and so prints as 1ms. From 1ms on the unit is 100µs: 1'250'000 ns is 12.5 units, goes
  // to 13 and prints 1.3ms, and 90'123'456'789 ns goes to 901235 units, or 1m30.1235s.
  const Case cases[] = {
      {0, "0s"},
      {400, "0s"},
      {500, "1µs"},
      {850'400, "850µs"},
      {999'499, "999µs"},
      {999'999, "1ms"},
      {1'000'000, "1ms"},
      {1'234'567, "1.2ms"},
      {1'250'000, "1.3ms"},
      {12'340'000, "12.3ms"},
      {2'500'000'000, "2.5s"},
      {90'123'456'789, "1m30.1235s"},
      {3'600'000'000'000, "1h0m0s"},
  };
  // The raw nanoseconds are added to the failure text, since neighbouring cases such as 999'999
  // and 1'000'000 expect the same string.
  for (const auto& c : cases) EXPECT_EQ(roundDur(nanoseconds(c.ns)), c.want) << c.ns;
}

// The skipped-by-order part is optional, and a negative count is treated like zero.
TEST(SegmentsLine, OrderSkippedOnlyWhenAboveZero) {
  rovel::collections::ScanStats s;
  s.SegmentsTotal = 9;
  s.SegmentsPruned = 2;
  s.SegmentsScanned = 7;
  EXPECT_EQ(segmentsLine(s), "scan: segments scanned=7 pruned=2 of 9");
  s.SegmentsOrderSkipped = -1;
  EXPECT_EQ(segmentsLine(s), "scan: segments scanned=7 pruned=2 of 9");
  // The counters are printed as given, with no check that they add up: 7, 2 and 3 make 12, yet the
  // total stays 9.
  s.SegmentsOrderSkipped = 3;
  EXPECT_EQ(segmentsLine(s), "scan: segments scanned=7 pruned=2 skipped-by-order=3 of 9");
}

TEST(ScanStatsLines, NothingWithoutCountersAndANoteForReassembly) {
  explainTrace t;
  // A counter is set while scanOK is still false, to show that the flag and not a non-zero value
  // decides whether there is any output.
  t.scan.RecordsVisited = 5;
  EXPECT_TRUE(scanStatsLines(t).empty());
  t.scanOK = true;
  t.scan.SegmentsTotal = 1;
  t.scan.SegmentsScanned = 1;
  t.scan.RecordsColumnDecided = 1;
  t.scan.RowsMatched = 2;
  // The second line is indented by six spaces so that it lines up under the text after "scan: ".
  // Zero counters such as reassembled=0 are still printed in it.
  EXPECT_EQ(scanStatsLines(t), (Lines{"scan: segments scanned=1 pruned=0 of 1",
                                      "      records visited=5  column-decided=1  reassembled=0  matched=2"}));
  // A reassembled count above zero adds the note as a third line and repeats the count in it. The
  // first two lines keep their form.
  t.scan.RecordsReassembled = 4;
  EXPECT_EQ(scanStatsLines(t),
            (Lines{"scan: segments scanned=1 pruned=0 of 1",
                   "      records visited=5  column-decided=1  reassembled=4  matched=2",
                   "      note: 4 record(s) reassembled from the wire form (per-record attribute lookup); a value "
                   "index or columnar coverage on the filtered/ordered attributes avoids it"}));
  // With no record visited, the result is back to two lines although the reassembled count is
  // still 4.
  t.scan.RecordsVisited = 0;
  EXPECT_EQ(scanStatsLines(t).size(), 2u);
}

// Covers each way to choose the wording: a reported tier settles it, and an unreported or unknown
// tier is inferred from the segment and record counters.
TEST(AggregateTierLine, EveryTier) {
  using rovel::collections::AggTier;
  struct Case {
    AggTier tier;
    // Only these two counters vary between the cases, because they are what tells an unreported
    // scan from an unreported index or columnar answer.
    int64_t segments, visited;
    const char* want;
  };
  // Shared by the two unreported cases that visited 7 records. Both must read exactly like a scan.
  const std::string scan = "  answered by: record scan (7 record(s) read, 2 reassembled) -- the accelerator did not "
                           "cover this aggregate";
  // MatchNone, Index and Columnar keep fixed texts even with 7 records visited. Without a known
  // tier, zero segments and zero records mean index or columnar, and either one above zero means a
  // record scan: (0, 7) and (1, 0) both do. The value 9 stands for a tier this client does not
  // know and is handled like Unreported.
  const Case cases[] = {
      {AggTier::MatchNone, 1, 7, "  answered by: match-none (the constraint cannot match; no data read)"},
      {AggTier::Index, 1, 7,
       "  answered by: index -- per-segment metadata (postings, stored counts, zone maps); cost follows the number "
       "of SEGMENTS, not the number of matches"},
      {AggTier::Columnar, 1, 7, "  answered by: columnar accelerator (columns read, records not reassembled)"},
      {AggTier::Vector, 1, 7,
       "  answered by: columnar accelerator, expressions vectorized (expression-blocks: 3 vectorized, 4 record by "
       "record; 5 exception record(s); 6 record(s) in windows without columns; 7 record(s) examined, 2 "
       "reassembled)"},
      {AggTier::Scan, 0, 0,
       "  answered by: record scan (0 record(s) read, 2 reassembled) -- the accelerator did not cover this "
       "aggregate"},
      {AggTier::Unreported, 0, 0,
       "  answered by: index / columnar accelerator, unreported by this server (no segment opened, no record "
       "read)"},
      {static_cast<AggTier>(9), 0, 0,
       "  answered by: index / columnar accelerator, unreported by this server (no segment opened, no record "
       "read)"},
      {AggTier::Unreported, 1, 7, scan.c_str()},
      {AggTier::Unreported, 0, 7, scan.c_str()},
      {static_cast<AggTier>(9), 1, 0, "  answered by: record scan (0 record(s) read, 2 reassembled) -- the "
                                      "accelerator did not cover this aggregate"},
  };
  // The remaining counters are the same for each case and differ from one another (2 to 6, beside
  // 7 visited). A builder that swapped two of them in the Vector line would therefore print a
  // wrong number and fail.
  for (const auto& c : cases) {
    rovel::collections::ScanStats s;
    s.Tier = c.tier;
    s.SegmentsTotal = c.segments;
    s.RecordsVisited = c.visited;
    s.RecordsReassembled = 2;
    s.ExprBlocksVector = 3;
    s.ExprBlocksRecord = 4;
    s.ExprRecordExceptions = 5;
    s.ExprRowRecords = 6;
    EXPECT_EQ(aggregateTierLine(s), c.want) << static_cast<int64_t>(c.tier);
  }
}

// A record scan that went through an index names it, with what the index
// named and what was read; a scan with no indexed segment keeps its line.
TEST(AggregateTierLine, ScanThroughTheIndexSaysSo) {
  // The numbers are all different so that each can be traced to its place in the line. Records
  // read (1001) may exceed the candidates the index named (994), and both are printed unchanged.
  rovel::collections::ScanStats s;
  s.Tier = rovel::collections::AggTier::Scan;
  s.SegmentsTotal = 40;
  s.SegmentsIndexed = 12;
  s.IndexCandidates = 994;
  s.RecordsVisited = 1001;
  s.RecordsReassembled = 3;
  EXPECT_EQ(aggregateTierLine(s),
            "  answered by: index-driven record read (994 candidate(s) named by the index in 12 segment(s); 1001 "
            "record(s) read, 3 reassembled)");
  // The candidate count stays at 994 here, so it is the number of indexed segments alone that
  // switches the wording back to a plain record scan.
  s.SegmentsIndexed = 0;
  EXPECT_EQ(aggregateTierLine(s),
            "  answered by: record scan (1001 record(s) read, 3 reassembled) -- the accelerator did not cover this "
            "aggregate");
}

// ---- Plans and runs against a scripted server ----

// The table's own answer for its filters: five records, one a segment, a value
// index on Cpus and none on Owner, Mem or the archive's x.
const std::string kCpusAbove2 =
    "  index: indexed, ~3 of 5 record(s) visited -- index probe on Cpus: 3 of 5 segments answer from postings, ~3 "
    "candidate records; 2 segments ruled out by their index";
// The fixture's Cpus values are 4, 16, 1, 8 and 2. Above 1 there are four of them, so one segment
// is ruled out, and above 2 there are three, so two are ruled out. With one record in each
// segment, the segment and candidate counts are equal.
const std::string kCpusAbove1 =
    "  index: indexed, ~4 of 5 record(s) visited -- index probe on Cpus: 4 of 5 segments answer from postings, ~4 "
    "candidate records; 1 segments ruled out by their index";
// Expected for filters on Owner or Mem alone. With no index to use, all five records count as
// visited.
const std::string kScanOf5 =
    "  index: parallel-scan, ~5 of 5 record(s) visited -- full scan: no conjunct of the filter is on an indexed "
    "attribute";

// Runs SQL against a scripted server that holds one small table. The server, the executor and the
// connect call come from AggPeer, and tests may connect again with other features without loading
// the table anew.
struct ExplainTest : ::testing::Test, testing::AggPeer {
  void SetUp() override {
    connect(nullptr);
    // The owners form three groups: alice and bob with two records each, carol with one. Carol's
    // record has no Mem. Group counts, ranks and filter estimates further down all rest on these
    // values.
    const char* const ads[] = {
        "[ Owner = \"alice\"; Cpus = 4; Mem = 2048 ]", "[ Owner = \"bob\"; Cpus = 16; Mem = 512 ]",
        "[ Owner = \"alice\"; Cpus = 1; Mem = 8192 ]", "[ Owner = \"carol\"; Cpus = 8 ]",
        "[ Owner = \"bob\"; Cpus = 2; Mem = 1024 ]",
    };
    int i = 0;
    // The increment comes before the key is built, so the records are stored as k1 to k5.
    for (const char* text : ads) ASSERT_TRUE(srv.Put("ads", "k" + std::to_string(++i), text)) << text;
    // Cpus is the one indexed attribute. This is what gives Cpus filters an index probe and
    // ascending Cpus order a server-side top-K, while filters on Owner get a full scan.
    ASSERT_TRUE(srv.Table("ads")->AddIndex({}, {"Cpus"}));
  }
  // A parse error is recorded as a test failure and comes back as a null pointer, so a caller has
  // to check the result before using it.
  std::unique_ptr<Statement> parse(std::string_view sql) {
    auto s = Parse(sql);
    EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  base::Result<Result> explainOf(Statement& inner, bool analyze) {
    Statement s;
    s.Kind = StmtExplain;
    s.Analyze = analyze;
    s.Inner = std::make_unique<Statement>(std::move(inner));
    return e->Exec(s);
  }
  // The plan lines of EXPLAIN of the text, or the error as the one line.
  Lines plan(std::string_view sql) {
    // An error becomes a single "error: ..." line, so tests can compare failures and plans with
    // the same expected type.
    auto r = testing::run(*e, "EXPLAIN " + std::string(sql));
    if (!r) return {"error: " + r.error().message()};
    // A plan comes back as an ordinary select result with one text column. The record forms, Ads
    // and Projected, must stay unset, so that the result is read as plain rows.
    EXPECT_EQ(r->Columns, Lines{"QUERY PLAN"});
    EXPECT_TRUE(r->IsSelect);
    EXPECT_FALSE(r->Ads);
    EXPECT_FALSE(r->Projected);
    return testing::column(*r);
  }
  // The lines of EXPLAIN ANALYZE, timings replaced by "T".
  Lines analyze(std::string_view sql) {
    auto r = testing::run(*e, "EXPLAIN ANALYZE " + std::string(sql));
    // Checked before the error return, so it covers failed runs too: the executor must not keep
    // its pointer to the trace once the statement has ended.
    EXPECT_EQ(e->explain, nullptr);
    if (!r) return {"error: " + r.error().message()};
    return masked(testing::column(*r));
  }
  // Replaces measured times, which differ from run to run, so that whole outputs can be compared.
  // "  fetch=1.2ms  sort=3µs" becomes "  fetch=T  sort=T".
  static Lines masked(Lines lines) {
    for (auto& l : lines) {
      for (const char* key : {"total=", "fetch=", "sort=", "group="}) {
        // The search resumes one character past the previous match, so the loop moves on and also
        // finds a key that appears twice in a line.
        for (size_t at = l.find(key); at != std::string::npos; at = l.find(key, at + 1)) {
          const size_t from = at + std::string_view(key).size();
          // A value runs to the next space or, for the last one in a line, to the end of the
          // string. This relies on durations being printed without inner spaces.
          const size_t end = l.find(' ', from);
          l.replace(from, end == std::string::npos ? std::string::npos : end - from, "T");
        }
      }
    }
    return lines;
  }
};

TEST_F(ExplainTest, NothingToExplainAndOnlySelect) {
  // Built by hand because the statement needs to have no inner statement at all, to reach the
  // executor's own check.
  Statement s;
  s.Kind = StmtExplain;
  EXPECT_EQ(errOf(e->Exec(s)), "EXPLAIN: nothing to explain");
  // Both forms refuse these statements with the same text. The refusal is an error result, which
  // the helpers turn into one line.
  for (const char* sql : {"DELETE FROM ads WHERE Cpus > 1", "BEGIN", "INSERT INTO ads (a) VALUES (1)"}) {
    EXPECT_EQ(plan(sql), Lines{"error: EXPLAIN currently supports SELECT only"}) << sql;
    EXPECT_EQ(analyze(sql), Lines{"error: EXPLAIN currently supports SELECT only"}) << sql;
  }
  // Nesting is refused by the parser, so no statement reaches the executor and the error is read
  // from Parse itself.
  auto nested = Parse("EXPLAIN EXPLAIN SELECT * FROM ads");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "EXPLAIN cannot wrap another EXPLAIN");
}

TEST_F(ExplainTest, ReadPaths) {
  struct Case {
    const char* sql;
    Lines want;
  };
  // A LIMIT is pushed down when nothing has to be sorted first. With ORDER BY it goes to the
  // server only as an ascending top-K on the indexed attribute; otherwise it is applied after the
  // local sort. The index is found for "cpus" as well, and the plan prints the query's spelling. A
  // computed column or AS OF gives up the projection and fetches whole records.
  const std::vector<Case> cases = {
      {"SELECT * FROM ads", {"SELECT on table \"ads\"", "  path: whole-ad row fetch (no projection push-down)"}},
      {"SELECT Owner FROM ads WHERE Cpus > 2 LIMIT 5",
       {"SELECT on table \"ads\"", "  filter: Cpus > 2", kCpusAbove2,
        "  path: projected row scan (wire-form rows); attrs=[Owner]", "  limit: 5 pushed to the server"}},
      {"SELECT Owner, Mem FROM ads ORDER BY Mem DESC LIMIT 2",
       {"SELECT on table \"ads\"", "  path: projected row scan (wire-form rows); attrs=[Owner, Mem]",
        "  limit: 2 applied client-side (after ORDER BY; not pushed down)",
        "  order: client-side sort of the fetched rows"}},
      {"SELECT Owner, Cpus FROM ads ORDER BY Cpus LIMIT 3",
       {"SELECT on table \"ads\"",
        "  path: server-side top-K (ORDER BY Cpus ASC LIMIT 3 pushed down); attrs=[Owner, Cpus]",
        "  order+limit: server returns only the 3 ordered rows (numeric-indexed key \"Cpus\")"}},
      // Descending, the records the server's top-k leaves out come first.
      {"SELECT Owner, Cpus FROM ads ORDER BY Cpus DESC LIMIT 3",
       {"SELECT on table \"ads\"", "  path: projected row scan (wire-form rows); attrs=[Owner, Cpus]",
        "  limit: 3 applied client-side (after ORDER BY; not pushed down)",
        "  order: the server's top-3 by Cpus bounds the read to the records not worse than the last of them on Cpus; "
        "client-side sort of those (the full read when fewer than 3 rows come back)",
        "  order: over every record, when a count from the index of Cpus finds none whose Cpus is no number, only the "
        "records at or above that last one are read, through the index"}},
      {"SELECT Owner FROM ads WHERE Owner = 'bob' ORDER BY cpus LIMIT 1",
       {"SELECT on table \"ads\"", "  filter: Owner == \"bob\"", kScanOf5,
        "  path: server-side top-K (ORDER BY cpus ASC LIMIT 1 pushed down); attrs=[Owner, cpus]",
        "  order+limit: server returns only the 1 ordered rows (numeric-indexed key \"cpus\")"}},
      {"SELECT Cpus * 2 AS c FROM ads ORDER BY Cpus",
       {"SELECT on table \"ads\"", "  path: whole-ad row fetch (no projection push-down)",
        "  order: client-side sort of the fetched rows"}},
      {"SELECT Owner FROM ads AS OF '2026-01-01' LIMIT 2",
       {"SELECT on table \"ads\"", "  path: whole-ad row fetch (no projection push-down)",
        "  limit: 2 pushed to the server",
        "  as-of: 2026-01-01 (point-in-time read; no projection/aggregate push-down)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;

  // Without wire-form rows the projection travels as text.
  e->wireRowsOff = true;
  EXPECT_EQ(plan("SELECT Owner FROM ads"),
            (Lines{"SELECT on table \"ads\"", "  path: projected row scan (old-Rovel text projection); attrs=[Owner]"}));
}

TEST_F(ExplainTest, IndexLineIsTheTablesOwnPlan) {
  struct Case {
    const char* sql;
    std::string want;  // the line after the filter; empty: there is none
  };
  // The estimates come from the five Cpus values: >= 8 leaves 16 and 8, and the union of > 10 and
  // < 2 leaves 16 and 1. One disjunct on an unindexed attribute is enough to turn the whole OR
  // into a full scan, whereas contradictory bounds on Cpus are settled with nothing to visit.
  const std::vector<Case> cases = {
      {"SELECT Owner FROM ads WHERE Cpus >= 8", "  index: indexed, ~2 of 5 record(s) visited -- index probe on Cpus: "
                                                "2 of 5 segments answer from postings, ~2 candidate records; 3 "
                                                "segments ruled out by their index"},
      {"SELECT Owner FROM ads WHERE Cpus > 2", kCpusAbove2},
      {"SELECT Owner FROM ads WHERE Owner = 'bob'", kScanOf5},
      {"SELECT Owner FROM ads WHERE Cpus > 5 AND Cpus < 3",
       "  index: empty, ~0 of 5 record(s) visited -- the filter's indexed conjuncts contradict each other: nothing "
       "can match"},
      {"SELECT Owner FROM ads WHERE Cpus > 10 OR Cpus < 2",
       "  index: indexed-union, ~2 of 5 record(s) visited -- index union over 2 disjuncts (Cpus | Cpus): 2 of 5 "
       "segments answer from postings, ~2 candidate records; 3 segments ruled out by their index"},
      {"SELECT Owner FROM ads WHERE Cpus > 10 OR Owner = 'bob'",
       "  index: parallel-scan, ~5 of 5 record(s) visited -- full scan: disjunct 2 of 2 has no conjunct an index "
       "can use, so it could match any record"},
      // A table the server cannot explain: the plan goes on without the line.
      {"SELECT Owner FROM nosuch WHERE Cpus > 1", ""},
  };
  for (const auto& c : cases) {
    const Lines got = plan(c.sql);
    // Fatal on purpose: the checks below read the second and third line and would run past the end
    // of a shorter plan.
    ASSERT_GE(got.size(), 3u) << c.sql;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    ASSERT_EQ(got[1].rfind("  filter: ", 0), 0u) << c.sql;
    if (c.want.empty()) {
      // With no index line, the path must follow the filter directly. The missing table does not
      // make the plan fail.
      EXPECT_EQ(got[2].rfind("  path: ", 0), 0u) << c.sql << ": " << got[2];
    } else {
      EXPECT_EQ(got[2], c.want) << c.sql;
    }
  }
  // Without a filter there is nothing for an index to answer, and no line.
  EXPECT_EQ(plan("SELECT Owner FROM ads").size(), 2u);
}

TEST_F(ExplainTest, PlainExplainDoesNotRunTheStatement) {
  // Drops whatever connecting and loading the table recorded, so that the check at the end sees
  // the planning requests alone.
  srv.Ops().ClearRequests();
  // Four lines: the heading, the filter, the index line and the path.
  ASSERT_EQ(plan("SELECT Owner FROM ads WHERE Cpus > 2").size(), 4u);
  // Only what planning asks: the archive list, the table's explanation of the
  // filter, and the indexes behind top-k.
  ASSERT_EQ(plan("SELECT Owner FROM ads ORDER BY Cpus LIMIT 1").size(), 3u);
  // A row read of any kind would show up here as a different operation. The aggregate side is
  // checked separately, through its own request list.
  for (const auto& r : srv.Ops().Requests())
    EXPECT_TRUE(r.Op == dbrpc::op::ArchiveList || r.Op == dbrpc::op::Diagnostics || r.Op == dbrpc::op::Explain)
        << static_cast<int>(r.Op);
  EXPECT_TRUE(agg->Requests.empty());
}

TEST_F(ExplainTest, AggregatePaths) {
  // Has to come first, since the cases below name the archive "hist" and the plan words an archive
  // differently from a table.
  ASSERT_TRUE(archiveHist());
  struct Case {
    const char* sql;
    Lines want;
  };
  // A LIMIT is applied here after grouping or DISTINCT, because the server's groups have to be
  // complete first. Grouping on a computed key stays on the server unless AS OF is given, which
  // moves that work to the client and fetches whole records.
  const std::vector<Case> cases = {
      {"SELECT Owner, COUNT(*) FROM ads GROUP BY Owner",
       {"SELECT on table \"ads\"", "  path: server-side aggregate"}},
      {"SELECT DISTINCT Owner FROM ads LIMIT 5",
       {"SELECT on table \"ads\"", "  path: server-side aggregate",
        "  limit: 5 applied client-side (after DISTINCT; not pushed down)"}},
      {"SELECT Owner, SUM(Cpus) AS s FROM ads GROUP BY Owner HAVING SUM(Cpus) > 2 ORDER BY s LIMIT 1",
       {"SELECT on table \"ads\"", "  path: server-side aggregate",
        "  limit: 1 applied client-side (after aggregation; not pushed down)",
        "  order: client-side sort of the fetched rows"}},
      {"SELECT Owner, COUNT(*) FROM hist GROUP BY Owner",
       {"SELECT on archive \"hist\"",
        "  path: columnar aggregate on the archive (only the grouped result crosses the wire)"}},
      {"SELECT Cpus + 1 AS c, COUNT(*) FROM ads GROUP BY Cpus + 1",
       {"SELECT on table \"ads\"",
        "  path: server-side grouping on a computed key (the server evaluates the expression; only the grouped "
        "result crosses the wire)"}},
      {"SELECT Cpus + 1 AS c, COUNT(*) FROM ads AS OF '2026-01-01' GROUP BY Cpus + 1",
       {"SELECT on table \"ads\"",
        "  path: client-side grouping on a computed key (whole ads fetched; every matching row crosses the wire)",
        "  as-of: 2026-01-01 (point-in-time read; no projection/aggregate push-down)"}},
      {"SELECT COUNT(*) FROM ads AS OF '2026-01-01'",
       {"SELECT on table \"ads\"", "  path: server-side aggregate",
        "  as-of: 2026-01-01 (point-in-time read; no projection/aggregate push-down)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;

  // A server without expression aggregates: the rows are reduced here, or the
  // archive refuses.
  const auto noExpr = featuresWithout({"aggexpr"});
  // The tables and the archive stay on the server across the reconnect. What changes is the set of
  // features the executor may count on.
  connect(&noExpr);
  // The missing feature matters only to statements that need it: SUM(x) on the archive keeps its
  // columnar path, while SUM(x * 2) is refused. SUM(1 + 2) names no attribute, so there is nothing
  // to project and whole records are fetched. In the first case kCpusAbove1 fits by its numbers:
  // Cpus < 9 leaves 4, 1, 8 and 2, and rules out the segment with 16.
  const std::vector<Case> fallback = {
      {"SELECT Owner, SUM(Cpus * 2) FROM ads WHERE Mem > 1 AND Cpus < 9 GROUP BY Owner",
       {"SELECT on table \"ads\"", "  filter: Mem > 1 && Cpus < 9", kCpusAbove1,
        "  path: client-side reduction (the server did not advertise \"aggexpr\"; projected row scan; every "
        "matching row is fetched); attrs=[Owner, Cpus]"}},
      {"SELECT SUM(1 + 2) FROM ads",
       {"SELECT on table \"ads\"",
        "  path: client-side reduction (the server did not advertise \"aggexpr\"; whole ads fetched; every "
        "matching row crosses the wire)"}},
      {"SELECT SUM(x * 2) FROM hist",
       {"SELECT on archive \"hist\"",
        "  path: refused -- the server did not advertise \"aggexpr\", and evaluating the expressions here would "
        "fetch every matching record of the archive"}},
      {"SELECT Owner, SUM(x) FROM hist GROUP BY Owner",
       {"SELECT on archive \"hist\"",
        "  path: columnar aggregate on the archive (only the grouped result crosses the wire)"}},
      // Under AS OF every aggregate is grouped here, so no feature is asked for.
      {"SELECT SUM(Cpus * 2) FROM ads AS OF '2026-01-01'",
       {"SELECT on table \"ads\"", "  path: server-side aggregate",
        "  as-of: 2026-01-01 (point-in-time read; no projection/aggregate push-down)"}},
  };
  for (const auto& c : fallback) EXPECT_EQ(plan(c.sql), c.want) << c.sql;

  const auto noGroupExpr = featuresWithout({"groupexpr"});
  // Grouping on an expression depends on a feature of its own. Here expression aggregates are
  // still offered and the reduction moves to the client all the same, fetching just the attribute
  // that the key reads.
  connect(&noGroupExpr);
  EXPECT_EQ(plan("SELECT Cpus + 1 AS c, COUNT(*) FROM ads GROUP BY Cpus + 1"),
            (Lines{"SELECT on table \"ads\"",
                   "  path: client-side reduction (the server did not advertise \"groupexpr\"; projected row scan; "
                   "every matching row is fetched); attrs=[Cpus]"}));
}

TEST_F(ExplainTest, WindowPaths) {
  struct Case {
    const char* sql;
    Lines want;
  };
  // The projection holds what the select list and the window clause read. Cpus in the first case
  // is used by the filter alone, so it is not fetched. LIMIT stays on the client in these plans,
  // because a shortened input would change the ranks.
  const std::vector<Case> cases = {
      {"SELECT Owner, RANK() OVER (PARTITION BY Owner ORDER BY Mem DESC) AS r FROM ads WHERE Cpus > 1 "
       "QUALIFY r <= 2 ORDER BY Owner LIMIT 3",
       {"SELECT on table \"ads\"", "  filter: Cpus > 1", kCpusAbove1,
        "  path: window function (projected row scan; ranking computed client-side); attrs=[Owner, Mem]",
        "  limit: 3 applied client-side (after the window function; not pushed down)",
        "  order: client-side sort of the fetched rows"}},
      {"SELECT Key, ROW_NUMBER() OVER (ORDER BY Cpus) AS n FROM ads LIMIT 2",
       {"SELECT on table \"ads\"",
        "  path: window function (projected row scan; ranking computed client-side); attrs=[Key, Cpus]",
        "  limit: 2 applied client-side (after the window function; not pushed down)"}},
      {"SELECT Owner, DENSE_RANK() OVER (ORDER BY Cpus) AS d FROM ads AS OF '-1h'",
       {"SELECT on table \"ads\"", "  path: window function (whole ads fetched; ranking computed client-side)",
        "  as-of: -1h (point-in-time read; no projection/aggregate push-down)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
  // ANALYZE: every matching record fetched, the rows left after QUALIFY.
  const Lines got =
      analyze("SELECT Owner, RANK() OVER (PARTITION BY Owner ORDER BY Cpus DESC) AS r FROM ads QUALIFY r = 1 ORDER "
              "BY Owner");
  // The plan takes three lines (heading, path, order), so the measurements start at index 3.
  ASSERT_GE(got.size(), 8u);
  // All five records are fetched, and QUALIFY keeps the top Cpus of each owner: 4 for alice, 16
  // for bob and 8 for carol.
  EXPECT_EQ(Lines(got.begin() + 3, got.begin() + 7),
            (Lines{"", "time: total=T", "  fetch=T  sort=T", "rows: fetched=5  returned=3"}));
}

TEST_F(ExplainTest, JoinPlanIsTheJoinsOwn) {
  srv.AddTable("tb");
  agg->Fail("", ErrAggBadRequest);  // no row counts
  const char* sql = "SELECT a.Owner, b.y FROM ads a JOIN tb b ON a.Owner = b.Owner WHERE a.Cpus > 5";
  auto s = parse(sql);
  ASSERT_TRUE(s);
  // The expected plan is taken from the join planner for the same text without EXPLAIN, so its
  // wording can change without touching this test. EXPLAIN must pass it on line for line.
  const Lines want = e->describeJoinPlan(*s);
  // Guards against a comparison of two empty or trivial plans, which would pass without showing
  // anything.
  ASSERT_GE(want.size(), 3u);
  EXPECT_EQ(want[0], "join of 2 tables, left to right: a -> b");
  EXPECT_EQ(plan(sql), want);
}

TEST_F(ExplainTest, SetOperationPlanDescribesEachBranch) {
  // Each branch's plan is indented by four more spaces. The index constants already begin with
  // two, so four are put in front to reach the six of the lines around them.
  EXPECT_EQ(plan("SELECT Owner FROM ads WHERE Cpus > 2 UNION ALL SELECT Owner FROM ads ORDER BY Owner LIMIT 3"),
            (Lines{"UNION ALL of 2 branches", "  branch 1:", "    SELECT on table \"ads\"", "      filter: Cpus > 2",
                   "    " + kCpusAbove2,
                   "      path: projected row scan (wire-form rows); attrs=[Owner]", "  branch 2:",
                   "    SELECT on table \"ads\"", "      path: projected row scan (wire-form rows); attrs=[Owner]",
                   "  order: applied to the combined rows, after every branch has run",
                   "  limit: 3, applied to the combined rows"}));
  // Each branch is described alone: its own top-k, without the whole query's
  // ORDER BY and LIMIT.
  EXPECT_EQ(plan("SELECT Owner FROM ads UNION SELECT Owner FROM ads WHERE Mem > 1 LIMIT 2"),
            (Lines{"UNION of 2 branches", "  branch 1:", "    SELECT on table \"ads\"",
                   "      path: projected row scan (wire-form rows); attrs=[Owner]", "  branch 2:",
                   "    SELECT on table \"ads\"", "      filter: Mem > 1", "    " + kScanOf5,
                   "      path: projected row scan (wire-form rows); attrs=[Owner]",
                   "  limit: 2, applied to the combined rows", "  de-duplication: over the combined rows (bare UNION)"}));
  // Without an ordering the first four rows of the concatenation are enough, so here the limit
  // reaches the branches. With an ORDER BY, as above, it has to wait for all the rows.
  EXPECT_EQ(plan("SELECT * FROM ads UNION ALL SELECT * FROM ads LIMIT 4").back(),
            "  limit: 4, pushed into the branches in order (UNION ALL with no ordering concatenates, so a branch may "
            "stop early)");
  // ANALYZE runs every branch into the one trace.
  const Lines got = analyze("SELECT Owner FROM ads WHERE Cpus > 2 UNION ALL SELECT Owner FROM ads WHERE Cpus < 2");
  // Eleven plan lines come first: the heading and five for each branch. Then four lines of
  // measurements and three more after them.
  ASSERT_EQ(got.size(), 18u);
  // The row counts are those of the second branch, where Cpus < 2 matches one record. The first
  // branch matches three.
  EXPECT_EQ(Lines(got.begin() + 11, got.begin() + 15),
            (Lines{"", "time: total=T", "  fetch=T  sort=T", "rows: fetched=1  returned=1"}));
}

TEST_F(ExplainTest, SubqueryLinesFollowTheFilter) {
  srv.AddTable("users");
  ASSERT_TRUE(srv.Put("users", "u1", "[ Name = \"alice\"; Active = true ]"));
  // A server that joins answers the statement whole: the plan ends with its lines.
  connect(&rovel::dbrpc::ServerFeatures());
  // The IN condition is taken out of the filter line and described on its own, so what is left of
  // the filter, Cpus > 1, still gets its index line.
  EXPECT_EQ(plan("SELECT Owner FROM ads WHERE Cpus > 1 AND Owner IN (SELECT Name FROM users WHERE Active)"),
            (Lines{"SELECT on table \"ads\"", "  filter: Cpus > 1", kCpusAbove1,
                   "  subquery: IN over \"users\" on Owner == Name", "    subquery filter: Active",
                   "  path: store-side semi join on \"users\" (neither side's rows cross the wire; a semi join "
                   "never expands, so no link capacity makes pairing here cheaper)",
                   "  attrs: [Owner]"}));
  // Without one the key set is inlined here and the read is planned as usual.
  const auto noJoin = featuresWithout({"join"});
  connect(&noJoin);
  // Here the subquery is the whole WHERE clause. No filter remains to print, and so there is no
  // index line either.
  EXPECT_EQ(plan("SELECT Owner FROM ads WHERE Owner NOT IN (SELECT Name FROM users) LIMIT 2"),
            (Lines{"SELECT on table \"ads\"", "  subquery: NOT IN over \"users\" on Owner == Name",
                   "    arm: membership constraint, because this server does not advertise a server-side join",
                   "    (the subquery's key column is read here and inlined, up to 1024 distinct values)",
                   "  path: projected row scan (wire-form rows); attrs=[Owner]", "  limit: 2 pushed to the server"}));
  // ANALYZE resolves the subquery, then reads.
  const Lines got = analyze("SELECT Owner FROM ads WHERE Owner IN (SELECT Name FROM users)");
  // Five plan lines precede the measurements: the heading, three for the subquery and its arm, and
  // the path.
  ASSERT_GE(got.size(), 9u);
  // The key set read from "users" holds alice alone, and she owns two of the five records.
  EXPECT_EQ(Lines(got.begin() + 5, got.begin() + 9),
            (Lines{"", "time: total=T", "  fetch=T  sort=T", "rows: fetched=2  returned=2"}));
}

// Compares complete outputs, so the order of all sections is fixed here. Three records have Cpus
// above 2 and are fetched, and the limit cuts them to two after the local sort. The two segments
// that the index rules out are missing from "scanned" but do not count as pruned: 3 scanned, 0
// pruned, 5 in total.
TEST_F(ExplainTest, AnalyzeOfARead) {
  // A projected read with the server's counters.
  EXPECT_EQ(analyze("SELECT Owner FROM ads WHERE Cpus > 2 ORDER BY Owner LIMIT 2"),
            (Lines{
                "SELECT on table \"ads\"",
                "  filter: Cpus > 2",
                kCpusAbove2,
                "  path: projected row scan (wire-form rows); attrs=[Owner]",
                "  limit: 2 applied client-side (after ORDER BY; not pushed down)",
                "  order: client-side sort of the fetched rows",
                "",
                "time: total=T",
                "  fetch=T  sort=T",
                "rows: fetched=3  returned=2",
                "scan: segments scanned=3 pruned=0 of 5",
                "      records visited=3  column-decided=0  reassembled=3  matched=3",
                "      note: 3 record(s) reassembled from the wire form (per-record attribute lookup); a value index "
                "or columnar coverage on the filtered/ordered attributes avoids it",
            }));
  // A whole-record read has no counters.
  EXPECT_EQ(analyze("SELECT * FROM ads WHERE Owner = 'bob'"),
            (Lines{"SELECT on table \"ads\"", "  filter: Owner == \"bob\"", kScanOf5,
                   "  path: whole-ad row fetch (no projection push-down)", "", "time: total=T", "  fetch=T  sort=T",
                   "rows: fetched=2  returned=2"}));
}

TEST_F(ExplainTest, AnalyzeOfTopK) {
  // The server itself applies the limit, so fetched equals returned at 2. In a client-side sort,
  // fetched would cover every matching record.
  const Lines got = analyze("SELECT Owner, Cpus FROM ads ORDER BY Cpus LIMIT 2");
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(Lines(got.begin() + 3, got.begin() + 7),
            (Lines{"", "time: total=T", "  fetch=T  sort=T", "rows: fetched=2  returned=2"}));
  // Just the start of the line is checked, which leaves open how many segments the top-K has to
  // read.
  EXPECT_EQ(got[7].rfind("scan: segments scanned=", 0), 0u) << got[7];
}

TEST_F(ExplainTest, AnalyzeOfAggregates) {
  ASSERT_TRUE(archiveHist());
  // The server grouped and sent no counters.
  EXPECT_EQ(analyze("SELECT Owner, COUNT(*) FROM ads GROUP BY Owner"),
            (Lines{"SELECT on table \"ads\"", "  path: server-side aggregate", "", "time: total=T",
                   "  (server-side aggregate: only the result crosses the wire; the server's query log names the "
                   "path and the records it read)",
                   "rows: groups returned=3"}));
  // The archive's counters.
  agg->SetScanStats(3, 2);
  // The scripted counters, 3 visited and 2 matched, are repeated in the lines. They name no tier,
  // so the answer is worded as a record scan because records were visited. With counters present,
  // the remark about the server's query log is gone and the "answered by" line takes its place.
  EXPECT_EQ(analyze("SELECT Owner, COUNT(*) FROM hist WHERE x > 1 GROUP BY Owner"),
            (Lines{"SELECT on archive \"hist\"", "  filter: x > 1",
                   "  index: parallel-scan, ~3 of 3 record(s) visited -- full scan: no conjunct of the filter is on "
                   "an indexed attribute",
                   "  path: columnar aggregate on the archive (only the grouped result crosses the wire)", "",
                   "time: total=T", "  (server-side aggregate: only the result crosses the wire)",
                   "  answered by: record scan (3 record(s) read, 0 reassembled) -- the accelerator did not cover "
                   "this aggregate",
                   "rows: groups returned=2",
                   "scan: segments scanned=0 pruned=0 of 0",
                   "      records visited=3  column-decided=0  reassembled=0  matched=2"}));
  // A fallback says why it ran, what it fetched and the groups it returned; a
  // match-all scan reports no counters, and the trace says so rather than zeros.
  const auto noExpr = featuresWithout({"aggexpr"});
  // Without expression aggregates the same kind of query becomes a read plus a local reduction, so
  // fetch and sort times appear again. Five records are fetched and reduced to three owners.
  connect(&noExpr);
  EXPECT_EQ(analyze("SELECT Owner, SUM(Cpus * 2) FROM ads GROUP BY Owner"),
            (Lines{"SELECT on table \"ads\"",
                   "  path: client-side reduction (the server did not advertise \"aggexpr\"; projected row scan; "
                   "every matching row is fetched); attrs=[Owner, Cpus]",
                   "", "time: total=T", "  ran: client-side reduction: the server did not advertise \"aggexpr\"",
                   "  fetch=T  sort=T", "rows: fetched=5  returned=3", "scan: no scan counters come back on this fetch"}));
}

TEST_F(ExplainTest, AnalyzeFailureReturnsTheErrorAndDropsTheTrace) {
  // The run fails on the server: the error alone, and no trace is left behind.
  const auto noExpr = featuresWithout({"aggexpr"});
  connect(&noExpr);
  ASSERT_TRUE(archiveHist());
  // The expected error comes from running the statement without EXPLAIN, so the test requires
  // ANALYZE to report the very same message and not a particular wording.
  const std::string refused = errOf(testing::run(*e, "SELECT SUM(x * 2) FROM hist"));
  // errOf gives this marker when a statement succeeds. Without the check, a statement that no
  // longer fails would leave the comparison below meaningless.
  ASSERT_NE(refused, "(no error)");
  EXPECT_EQ(analyze("SELECT SUM(x * 2) FROM hist"), Lines{"error: " + refused});
  EXPECT_EQ(e->explain, nullptr);
  // Planning this statement works even though the table is missing, so the error has to come from
  // the run, after the plan has been made.
  const std::string missing = errOf(testing::run(*e, "SELECT Owner FROM nosuch WHERE Cpus > 1"));
  ASSERT_NE(missing, "(no error)");
  EXPECT_EQ(analyze("SELECT Owner FROM nosuch WHERE Cpus > 1"), Lines{"error: " + missing});
  EXPECT_EQ(e->explain, nullptr);
  // The next run starts from a fresh trace: nothing of the failed one shows.
  const Lines ok = analyze("SELECT * FROM ads WHERE false");
  // The rows line has to be the last one. A whole-record read brings no counters, so scan lines
  // left over from an earlier trace would show up after it.
  EXPECT_EQ(ok.back(), "rows: fetched=0  returned=0");
}

// ---- ANALYZE of a join the store pairs ----

struct ExplainStoreJoinTest : testing::ScriptedJoinTest {
  // The base set-up runs first because it prepares the server that the two tables are added to.
  void SetUp() override {
    ScriptedJoinTest::SetUp();
    srv.AddTable("jobs");
    srv.AddTable("owners");
    ASSERT_TRUE(srv.Put("jobs", "j1", "[ Owner = \"alice\"; Cpus = 2 ]"));
    ASSERT_TRUE(srv.Put("owners", "o1", "[ Name = \"alice\"; Site = \"north\" ]"));
  }
  Lines analyze(std::string_view sql) {
    // Forces the join onto the store, so the choice does not depend on the size of the tables or
    // on estimates.
    e->placement = PlaceStore;
    // The store's answer is scripted, one joined record for each run. The two sides are nested
    // under j and o, so the query has to use these aliases.
    join->WireRows({testing::wireRecord("[ j = [ Owner = \"alice\"; Cpus = 2 ]; o = [ Name = \"alice\" ] ]")});
    auto r = testing::run(*e, "EXPLAIN ANALYZE " + std::string(sql));
    EXPECT_EQ(e->explain, nullptr);
    if (!r) return {"error: " + r.error().message()};
    // Times are left as they are, because the tests look only at the first line and at the
    // statistics that close the output.
    return testing::column(*r);
  }
};

TEST_F(ExplainStoreJoinTest, TheStoresStatisticsEndTheMeasurements) {
  const char* sql = "SELECT j.Cpus, o.Name FROM jobs j JOIN owners o ON j.Owner == o.Name";
  // The report has work counters but no access path for either side, which is what leads to the
  // "reported none" line.
  JoinStatsReport rep;
  rep.Reported = true;
  rep.Complete = true;
  rep.Stats.HashRows = 1;
  rep.Stats.ScanRows = 1;
  rep.Stats.Pairs = 1;
  rep.Stats.Rows = 1;
  // The report has to be in place before the run, since the statistics are part of the store's
  // answer to the join.
  join->Report(rep);
  Lines got = analyze(sql);
  ASSERT_GE(got.size(), 3u);
  // Counted from the end, so the test does not depend on how many plan and timing lines come
  // before the statistics.
  EXPECT_EQ(Lines(got.end() - 3, got.end()),
            (Lines{"store join statistics:", "  work: hashed=1 row(s)  streamed=1 row(s)  pairs examined=1  rows produced=1",
                   "  access path: the store reported none -- it did not say whether any side's scan was narrowed, or "
                   "why not"}));
  EXPECT_EQ(got.front(), "join of 2 tables, left to right: j -> o");

  // A store without join statistics is not asked for them, and says so.
  const auto noStats = testing::featuresWithout({"joinstats"});
  // Only the advertised features change; the tables stay, and the placement is set again by the
  // helper.
  connect(&noStats);
  // The report is scripted again so that statistics would be there to send. Their absence from the
  // output then comes from the missing feature and not from an empty script.
  join->Report(rep);
  got = analyze(sql);
  ASSERT_FALSE(got.empty());
  // One closing line replaces the whole statistics block, so an absent report cannot be mistaken
  // for counts of zero.
  EXPECT_EQ(got.back(), "store join statistics: this store does not report them, so none were asked for and none "
                        "came back -- which says nothing about how the join ran");
}

}  // namespace
}  // namespace repl
