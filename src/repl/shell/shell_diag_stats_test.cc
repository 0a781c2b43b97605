/*
 * Runs cmdStats and cmdExplain against a scripted server and compares the text they print. A test
 * builds a Shell, registers a canned JSON reply or a refusal for an operation, runs the command,
 * and may then look at the requests the server recorded. The script has to be registered before
 * the command that needs it, because the call is made while the command runs. Several expectations
 * cover the whole display, so a changed label, column width or rounding rule shows up as a failure
 * here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "repl/testing/scripted_server.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/frame.h"

namespace repl {
namespace {

using testing::ScriptedServer;
namespace dbrpc = rovel::dbrpc;

// Answers every call of one operation with a fixed JSON text.
testing::ScriptFn jsonReply(std::string text) {
  // The closure owns the text and copies it into a new frame per call, so one script can answer
  // repeatedly. The frame holds the response header with the request's id, then the JSON as a
  // single string.
  return [text = std::move(text)](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    dbrpc::putStr(f, text);
    w(std::move(f));
  };
}

// The first n texts of the one recorded request of operation o.
std::vector<std::string> onlyRequest(ScriptedServer& srv, dbrpc::op o, int n) {
  // The count is checked with EXPECT because ASSERT macros need a function returning void. The
  // early return then keeps reqs[0] from being read when nothing was recorded, and the empty
  // result makes the caller's own comparison fail too.
  auto reqs = srv.Ops().RequestsOf(o);
  EXPECT_EQ(reqs.size(), 1u);
  if (reqs.size() != 1) return {};
  // Strings are read in the order they were sent, and the reader's failure flag is asked once
  // after the loop. Anything in the payload beyond the first n strings is not looked at.
  dbrpc::reader r(reqs[0].Payload);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(r.str());
  EXPECT_FALSE(r.failed());
  return out;
}

// The order of the members matters: e is made from a connection to srv, and s refers to both e and
// term. Members are built in this order and destroyed in reverse, so the session goes first and
// the server last.
struct Shell {
  ScriptedServer srv;
  std::unique_ptr<Executor> e = NewExecutor(srv.Connect(nullptr, true));
  std::ostringstream term;
  // The line source reports end of input at once, because these tests call the commands directly
  // and feed no lines.
  Session s{*e, term, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); }};

  // Collects the output in a stream of its own, so two calls on one Shell do not mix their text
  // and term stays out of the comparison.
  std::string stats(std::string_view rest) {
    std::ostringstream w;
    cmdStats(s, w, rest);
    return w.str();
  }
  std::string explain(std::string_view rest) {
    std::ostringstream w;
    cmdExplain(s, w, rest);
    return w.str();
  }
};

// Builds a new Shell for each record, so no table name, script or recorded request carries over
// between cases. The empty argument selects the session's current table.
std::string statsOf(const std::string& json) {
  Shell sh;
  sh.srv.Ops().Answer(dbrpc::op::Diagnostics, jsonReply(json));
  return sh.stats("");
}

// Live bytes are used minus dead: 1536 - 512 = 1024, shown as 1.0 KiB. The arena of 1048575 bytes
// is one short of a MiB, so the unit stays KiB although the figure rounds to 1024.0. With no
// sidecar sizes in the record, disk equals arena and no sidecar line is printed.
TEST(StatsDisplay, MutableTableWithoutCommits) {
  Shell sh;
  // The timings exercise rounding to three significant digits. 3703701 ns over 3 calls is a mean
  // of 1234567 ns, shown as 1.23ms, while the total prints as 3.7ms without a trailing zero. 1998
  // ns rounds up to 2µs, but its mean of 999 ns keeps the smaller unit. 61.234 s becomes 1m1.23s.
  sh.srv.Ops().Answer(dbrpc::op::Diagnostics, jsonReply(R"({
    "stats": {"Ads": 1200, "Segments": 3, "ArenaBytes": 1048575, "UsedBytes": 1536, "DeadBytes": 512},
    "opStats": {
      "shardWriteWait": {"count": 3, "nanos": 3703701, "maxNanos": 2000000},
      "compact": {"count": 1, "nanos": 61234000000, "maxNanos": 61234000000, "buckets": [0,0,0,0,0,0,0,0,1]},
      "retrain": {"count": 2, "nanos": 1998, "maxNanos": 999}
    },
    "codec": {"codec": "identity"}
  })"));
  // Operations missing from the record still get a row of zeros, except the commit row, which is
  // left out along with the durability ratio. The ninth bucket of compact is the open-ended one,
  // so its single count prints as >30s:1.
  const std::string want =
      "kind:       mutable table\n"
      "ads:        1200\n"
      "segments:   3\n"
      "arena:      1024.0 KiB (reserved)\n"
      "used:       1.5 KiB\n"
      "live:       1.0 KiB\n"
      "dead:       512 B (reclaimable by compaction)\n"
      "disk:       1024.0 KiB (segments + index sidecars)\n"
      "codec:      identity\n"
      "retrained:  never (compression not retrained this run)\n"
      "  (no compression configured; enable ZSTD or run .retrain to train a dictionary)\n"
      "encrypted:  off\n"
      "columnar:   off (numeric COUNT(*) WHERE uses the row path; enabled by maintenance / .analyze)\n"
      "operational timings (cumulative):\n"
      "  shard write wait  n=3        total=3.7ms       mean=1.23ms     max=2ms\n"
      "  shard write hold  n=0        total=0s          mean=0s         max=0s\n"
      "  segment alloc     n=0        total=0s          mean=0s         max=0s\n"
      "  sync (msync)      n=0        total=0s          mean=0s         max=0s\n"
      "  compact           n=1        total=1m1.23s     mean=1m1.23s    max=1m1.23s\n"
      "                    >30s:1\n"
      "  retrain           n=2        total=2µs         mean=999ns      max=999ns\n"
      "  reindex           n=0        total=0s          mean=0s         max=0s\n"
      "  index backfill    n=0        total=0s          mean=0s         max=0s\n"
      "  snapshot lock     n=0        total=0s          mean=0s         max=0s\n";
  // The command runs before the request check below, which expects exactly one recorded call.
  EXPECT_EQ(sh.stats(""), want);
  // No table named: the current one is asked for.
  EXPECT_EQ(onlyRequest(sh.srv, dbrpc::op::Diagnostics, 1), std::vector<std::string>{"ads"});
}

// Fills every optional section at once, to fix the order of the lines as well as their text. Disk
// is arena plus sidecar, 2048 + 1024 = 3.0 KiB. The backlog is sealed minus columnar segments, 5 -
// 3 = 2, and not sealed minus covered, which would give 1.
TEST(StatsDisplay, ArchiveWithEverything) {
  // Three timings mark the edges of the bucket line. shardWriteHold has counts but a maximum of
  // exactly 100 ms, so no line appears. segmentAlloc is one nanosecond above that and gets one,
  // with its empty buckets skipped. snapshotLock has a 2 s maximum but only zero counts, so again
  // there is no line.
  const std::string got = statsOf(R"({
    "stats": {"Ads": 5, "Segments": 2, "ArenaBytes": 2048, "UsedBytes": 1000, "DeadBytes": 0},
    "sidecarSizes": {"Segments": 2, "MappedBytes": 1024},
    "codec": {"codec": "zstd-dict", "dictBytes": 112640, "lastRetrain": "2024-05-01T13:04:05Z",
              "sampleRecords": 400, "ratio": 3.456},
    "encryptionEnabled": true, "encryptedAttrs": ["Owner", "Env"],
    "schemaScan": {"enabled": true, "hotFields": ["JobStatus", "Cpus"], "schemaFields": 12,
                   "sealedSegments": 5, "coveredSegments": 4, "columnarSegments": 3,
                   "heldSectionSegments": 2, "heldSectionBytes": 3072, "heldScanSegments": 1,
                   "heldScansBuilt": 1, "heldScanBytes": 1536},
    "zoneAttrs": ["QDate", "CompletionDate"],
    "archive": true,
    "retention": {"MaxSegments": 10, "MaxBytes": 1048576, "MaxAgeAttr": "CompletionDate", "MaxAge": 86400},
    "opStats": {
      "shardWriteHold": {"count": 4, "nanos": 400000000, "maxNanos": 100000000, "buckets": [1,2,3]},
      "segmentAlloc": {"count": 1, "nanos": 100000001, "maxNanos": 100000001, "buckets": [4,17,0,0,0,0,0,0,1]},
      "commitSync": {"count": 4, "nanos": 8000000, "maxNanos": 3000000},
      "sync": {"count": 10, "nanos": 1000, "maxNanos": 500},
      "snapshotLock": {"count": 2, "nanos": 999999999, "maxNanos": 2000000000, "buckets": [0,0,0,0,0,0,0,0,0]}
    }
  })");
  // The commit label is wider than its column and pushes the rest of the row to the right, since
  // padding does not cut a long label. The ratio in the last line is 10 syncs / 4 commits = 2.5.
  const std::string want =
      "kind:       append-only history archive\n"
      "ads:        5\n"
      "segments:   2\n"
      "arena:      2.0 KiB (reserved)\n"
      "used:       1000 B\n"
      "live:       1000 B\n"
      "dead:       0 B (reclaimed on next retrain/rewrite; rotation drops whole segments)\n"
      "sidecar:    1.0 KiB (index; mmap-backed, evictable)\n"
      "disk:       3.0 KiB (segments + index sidecars)\n"
      "codec:      zstd-dict (dict 110.0 KiB), 3.46x compression (sampled 400 recs)\n"
      "retrained:  2024-05-01 13:04:05\n"
      "encrypted:  on (sealing Owner, Env)\n"
      "columnar:   on — 4/5 sealed segments covered, 12 schema fields\n"
      "  backlog:  2 of 5 sealed segments still row-native; expression-valued attributes read from records until "
      "converted\n"
      "  held:     2/3 converted segments carry held bitmaps (3.0 KiB); 1 fall back to the remnant scan (built 1 so "
      "far, 1.5 KiB in memory)\n"
      "  hot cols: JobStatus, Cpus (COUNT(*) WHERE on these takes the columnar fast path)\n"
      "zone maps:  QDate, CompletionDate (a range query skips segments whose [min,max] cannot match)\n"
      "retention:  max 10 segments, max 1.0 MiB, age CompletionDate > 86400s\n"
      "operational timings (cumulative):\n"
      "  shard write wait  n=0        total=0s          mean=0s         max=0s\n"
      "  shard write hold  n=4        total=400ms       mean=100ms      max=100ms\n"
      "  segment alloc     n=1        total=100ms       mean=100ms      max=100ms\n"
      "                    <=100µs:4 <=1ms:17 >30s:1\n"
      "  commit (durability) n=4        total=8ms         mean=2ms        max=3ms\n"
      "  sync (msync)      n=10       total=1µs         mean=100ns      max=500ns\n"
      "  compact           n=0        total=0s          mean=0s         max=0s\n"
      "  retrain           n=0        total=0s          mean=0s         max=0s\n"
      "  reindex           n=0        total=0s          mean=0s         max=0s\n"
      "  index backfill    n=0        total=0s          mean=0s         max=0s\n"
      "  snapshot lock     n=2        total=1s          mean=500ms      max=2s\n"
      "  durability ratio  2.5 msync(s) per commit (10 syncs / 4 commits)\n";
  EXPECT_EQ(got, want);
}

// The lines that vary with one piece of the record, each checked in place.
TEST(StatsDisplay, Variants) {
  // The lines text is searched for as one substring. Its leading line feed ties it to the start of
  // a line, and a text spanning several lines also proves that nothing is printed between them.
  struct Case {
    const char* name;
    std::string json;
    std::string lines;  // appear in the display, whole lines
    std::string absent;  // does not appear (empty: nothing checked)
  };
  // Retrain times are shown in UTC: 15:04:05+02:00 becomes 13:04:05, and half a second before 1970
  // is floored to 23:59:59 instead of being cut toward zero. The retention line needs both an
  // archive and a policy, so each is tried without the other. Likewise a bucket line needs both a
  // large maximum and a non-empty bucket. The memory size of held scans is dropped while none is
  // built, even though the record gives 999 bytes.
  const Case cases[] = {
      {"encrypted without a sealed list", R"({"encryptionEnabled": true})", "\nencrypted:  on\n", "sealing"},
      {"codec with samples only", R"({"codec": {"codec": "zstd", "sampleRecords": 7, "ratio": 2}})",
       "\ncodec:      zstd, 2.00x compression (sampled 7 recs)\nretrained:  never (compression not retrained this "
       "run)\nencrypted:",
       "no compression configured"},
      {"columnar with nothing converted",
       R"({"schemaScan": {"enabled": true, "sealedSegments": 3, "coveredSegments": 0}})",
       "\ncolumnar:   on — 0/3 sealed segments covered, 0 schema fields\n"
       "  backlog:  none of 3 sealed segments converted, or this server does not report it\n"
       "operational timings",
       "held:"},
      {"columnar fully converted, held sections only",
       R"({"schemaScan": {"enabled": true, "sealedSegments": 2, "coveredSegments": 2, "columnarSegments": 2,
           "heldSectionSegments": 2, "heldSectionBytes": 100}})",
       "\ncolumnar:   on — 2/2 sealed segments covered, 0 schema fields\n"
       "  held:     2/2 converted segments carry held bitmaps (100 B)\noperational",
       "backlog"},
      {"held scans not built yet",
       R"({"schemaScan": {"enabled": true, "heldScanSegments": 3, "heldScanBytes": 999}})",
       "\n  held:     0/3 converted segments carry held bitmaps; 3 fall back to the remnant scan (built 0 so far)\n",
       "in memory"},
      {"retrain time written with an offset",
       R"({"codec": {"codec": "zstd", "lastRetrain": "2024-05-01T15:04:05+02:00"}})",
       "\ncodec:      zstd\nretrained:  2024-05-01 13:04:05\nencrypted:", ""},
      {"retrain time before 1970, with a fraction",
       R"({"codec": {"codec": "zstd", "lastRetrain": "1969-12-31T23:59:59.5Z"}})",
       "\nretrained:  1969-12-31 23:59:59\n", ""},
      {"archive without a policy", R"({"archive": true})", "\ncolumnar:", "retention:"},
      {"mutable table with a policy", R"({"retention": {"MaxSegments": 3}})", "\ncolumnar:", "retention:"},
      {"bucket counts without a large maximum",
       R"({"opStats": {"reindex": {"count": 1, "nanos": 5, "maxNanos": 5, "buckets": [1]}}})",
       "\n  reindex           n=1        total=5ns         mean=5ns        max=5ns\n  index backfill ", ""},
      {"large maximum, all buckets empty",
       R"({"opStats": {"reindex": {"count": 1, "nanos": 2000000000, "maxNanos": 2000000000}}})",
       "\n  reindex           n=1        total=2s          mean=2s         max=2s\n  index backfill ", ""},
      {"syncs without commits", R"({"opStats": {"sync": {"count": 3, "nanos": 3}}})",
       "\n  sync (msync)      n=3        total=3ns         mean=1ns        max=0s\n", "durability ratio"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    const std::string got = statsOf(c.json);
    EXPECT_NE(got.find(c.lines), std::string::npos) << got;
    // An empty needle is found at position 0 of any string, so without this guard a case that has
    // nothing to exclude would fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
    }
  }
}

// Sums and differences of hostile figures saturate rather than overflow.
TEST(StatsDisplay, ExtremeFigures) {
  // Each pair of figures would leave the 64-bit range if combined plainly: used minus dead goes
  // below the minimum, arena plus sidecar goes above the maximum, and so does the sum of the two
  // held counts. Signed overflow is undefined in C++, so a plain sum could not be relied on even
  // to wrap.
  const std::string got = statsOf(R"({
    "stats": {"ArenaBytes": 9223372036854775807, "UsedBytes": -9223372036854775808, "DeadBytes": 1},
    "sidecarSizes": {"MappedBytes": 9223372036854775807},
    "schemaScan": {"enabled": true, "sealedSegments": -9223372036854775808, "columnarSegments": 1,
                   "heldSectionSegments": 9223372036854775807, "heldScanSegments": 9223372036854775807},
    "opStats": {"compact": {"count": 1, "nanos": -9223372036854775808, "maxNanos": 9223372036854775807}}
  })");
  // The number after the slash is held sections plus held scans. Both are at the maximum, so the
  // saturated sum equals the number before the slash.
  EXPECT_NE(got.find("  held:     9223372036854775807/9223372036854775807 converted segments"), std::string::npos)
      << got;
  // Only the start of the row is fixed; the text of the extreme durations is left open.
  EXPECT_NE(got.find("\n  compact           n=1 "), std::string::npos) << got;
}

// The total is indexed plus skipped plus unindexed segments. Here it is the maximum + 0 + 5, which
// stays at the maximum, while the unindexed part still prints as 5.
TEST(ExplainDisplay, ExtremeSegmentCounts) {
  Shell sh;
  sh.srv.Ops().Answer(dbrpc::op::Explain, jsonReply(R"({"indexSegments": 9223372036854775807,
    "unindexedSegments": 5})"));
  EXPECT_NE(sh.explain("A == 1").find("segments:     9223372036854775807 of 9223372036854775807 answer from the "
                                       "index, 0 ruled out by it, 5 unindexed (scanned in full)\n"),
            std::string::npos);
}

// The spaces around the argument are trimmed but the inner one is kept, so the whole rest of the
// line is a single table name. A refused call is still recorded, which lets the request be checked
// after the failure.
TEST(StatsDisplay, NamedTableAndFailure) {
  Shell sh;
  sh.srv.Ops().Refuse(dbrpc::op::Diagnostics);
  const std::string got = sh.stats("  jobs history ");
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  // The first line feed is also the last character, so the message takes exactly one line. For an
  // empty text both sides would wrap to the same value, and the prefix check above is what catches
  // that.
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  EXPECT_EQ(onlyRequest(sh.srv, dbrpc::op::Diagnostics, 1), std::vector<std::string>{"jobs history"});
}

// The probe count of 2 is the length of the probes list, while the 1 comes from indexUsable.
// Segments add up as 3 + 2 + 1 = 6. Selectivity 0.0186 is shown as 1.9%, and the 2000 beside the
// estimate is totalAds.
TEST(ExplainDisplay, Constraint) {
  Shell sh;
  // Picks a table other than the default, so that the output and the request both show that the
  // session's choice is used.
  sh.s.currentTable = "jobs";
  sh.srv.Ops().Answer(dbrpc::op::Explain, jsonReply(R"({
    "native": true, "indexUsable": 1, "plan": "index", "parallelism": 4, "shards": 8, "totalAds": 2000,
    "estCandidates": 37, "indexSegments": 3, "indexSkippedSegments": 2, "unindexedSegments": 1,
    "reason": "probe on Owner",
    "probes": [
      {"attr": "Owner", "op": "==", "indexed": true, "kind": "categorical", "hasSelectivity": true,
       "selectivity": 0.0186, "estCandidates": 37},
      {"attr": "RequestCpus", "op": ">", "indexed": false, "coalesced": true}
    ]})"));
  const std::string want =
      "table:        jobs\n"
      "plan:         index\n"
      "wire-native:  true\n"
      "index-usable: 1 of 2 probe(s)\n"
      "parallelism:  4 worker(s) over 8 shard(s)\n"
      "ads:          2000\n"
      "segments:     3 of 6 answer from the index, 2 ruled out by it, 1 unindexed (scanned in full)\n"
      "candidates:   ~37 record(s) from the indexed segments\n"
      "reason:       probe on Owner\n"
      "probes:\n"
      "  Owner                ==   INDEX  (categorical)  est ~1.9% (~37 of 2000)\n"
      "  RequestCpus          >    scan   (not indexed)  [merged with another bound on this attribute]\n";
  EXPECT_EQ(sh.explain("Owner == \"alice\" && RequestCpus > 2"), want);
  // The request carries the table first and then the constraint exactly as typed, quotes included.
  EXPECT_EQ(onlyRequest(sh.srv, dbrpc::op::Explain, 2),
            (std::vector<std::string>{"jobs", "Owner == \"alice\" && RequestCpus > 2"}));
}

// Fields missing from the reply drop their lines: segments, candidates, reason and the probe list
// all disappear. The probe count stays and reads 0 of 0, and wire-native reads false.
TEST(ExplainDisplay, ConstraintNoIndexServes) {
  Shell sh;
  sh.srv.Ops().Answer(dbrpc::op::Explain, jsonReply(R"({"plan": "serial scan", "parallelism": 1, "shards": 1,
    "totalAds": 9})"));
  EXPECT_EQ(sh.explain("Cpus > 1"),
            "table:        ads\n"
            "plan:         serial scan\n"
            "wire-native:  false\n"
            "index-usable: 0 of 0 probe(s)\n"
            "parallelism:  1 worker(s) over 1 shard(s)\n"
            "ads:          9\n");
}

TEST(ExplainDisplay, UsageAndFailures) {
  Shell sh;
  // The empty argument is tried before any script is registered, as the usage text is the full
  // output expected.
  EXPECT_EQ(sh.explain(""),
            "usage: .explain <Rovel constraint>\n"
            "       .explain MATCH KEY '<key>' IN <requests> TO <resources>\n");
  sh.srv.Ops().Refuse(dbrpc::op::Explain);
  sh.srv.Ops().Refuse(dbrpc::op::MatchExplain);
  // One input for each path: a plain constraint goes to Explain, a well-formed MATCH goes to
  // MatchExplain, and the malformed one is turned down locally. All three must end in the same
  // one-line error form.
  for (const char* rest : {"Cpus > 1", "MATCH KEY 'x' IN jobs TO machines", "MATCH nonsense"}) {
    SCOPED_TRACE(rest);
    const std::string got = sh.explain(rest);
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  }
  // The malformed MATCH never reached the server.
  EXPECT_EQ(sh.srv.Ops().RequestsOf(dbrpc::op::MatchExplain).size(), 1u);
  // The single Explain request belongs to the plain constraint. A count of 2 would mean that the
  // malformed MATCH had been sent on as if it were a constraint.
  EXPECT_EQ(sh.srv.Ops().RequestsOf(dbrpc::op::Explain).size(), 1u);
}

// The four evalOrder entries cover the four labels: probed gives PROBE, indexed alone gives
// re-check (indexed), neither gives a plain re-check, and resourceSide gives filter with its
// suffix. The fraction is printed only where hasSelectivity is set, so 0.25 becomes ~25.0% true.
TEST(ExplainDisplay, MatchForm) {
  Shell sh;
  // In the raw string the backslash before a quote belongs to the JSON, so the decoded predicate
  // contains plain double quotes, as the expected text shows.
  sh.srv.Ops().Answer(dbrpc::op::MatchExplain, jsonReply(R"({
    "hasRequirements": true, "slotPredicate": "Memory >= 1024 && Arch == \"X86_64\"",
    "probes": [{"attr": "Memory", "op": ">=", "indexed": true, "kind": "value", "hasSelectivity": true,
                "selectivity": 0.25, "estCandidates": 10}],
    "indexUsable": 1, "plan": "indexed", "parallelism": 2, "shards": 4, "totalResources": 40,
    "evalOrder": [
      {"text": "Memory >= 1024", "probed": true, "indexed": true, "hasSelectivity": true, "trueFrac": 0.25},
      {"text": "Arch == \"X86_64\"", "indexed": true},
      {"text": "Disk > 10", "hasSelectivity": true, "trueFrac": 0.5},
      {"text": "State =!= \"Claimed\"", "resourceSide": true}
    ]})"));
  const std::string want =
      "request:       jobs\n"
      "resource:      machines\n"
      "slot predicate: Memory >= 1024 && Arch == \"X86_64\"\n"
      "plan:          indexed\n"
      "index-usable:  1 of 1 probe(s)\n"
      "parallelism:   2 worker(s) over 4 shard(s)\n"
      "resources:     40\n"
      "probes (job Requirements over the slot):\n"
      "  Memory               >=   INDEX  (value)  est ~25.0% (~10 of 40)\n"
      "evaluation order (index probes prune first, most-selective; then per-candidate re-checks):\n"
      "  PROBE              Memory >= 1024  ~25.0% true\n"
      "  re-check (indexed) Arch == \"X86_64\"\n"
      "  re-check           Disk > 10  ~50.0% true\n"
      "  filter             State =!= \"Claimed\"  [WHERE TARGET]\n";
  // The first word compares without case.
  EXPECT_EQ(sh.explain("match key 'x' in jobs to machines"), want);
  // The four strings are the request table, the key, the resource table and one more that is only
  // counted. The key typed in single quotes must arrive in double quotes.
  const auto texts = onlyRequest(sh.srv, dbrpc::op::MatchExplain, 4);
  // Must be an ASSERT, because the lines below index into texts and onlyRequest may return an
  // empty list.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "jobs");
  EXPECT_NE(texts[1].find("\"x\""), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2], "machines");
}

// Without hasRequirements, a sentence about the full scan takes the place of the slot predicate,
// and the headings for probes and evaluation order are left out.
TEST(ExplainDisplay, MatchWithoutRequirements) {
  Shell sh;
  sh.srv.Ops().Answer(dbrpc::op::MatchExplain,
                      jsonReply(R"({"plan": "serial scan", "parallelism": 1, "shards": 1, "totalResources": 3})"));
  EXPECT_EQ(sh.explain("MATCH KEY 'x' IN jobs TO machines"),
            "request:       jobs\n"
            "resource:      machines\n"
            "the request has no Requirements: every resource is a candidate (full scan)\n"
            "plan:          serial scan\n"
            "index-usable:  0 of 0 probe(s)\n"
            "parallelism:   1 worker(s) over 1 shard(s)\n"
            "resources:     3\n");
}

// The session's reader hands both words to these commands whatever their case.
TEST(ExplainDisplay, ThroughTheSession) {
  // Only the server and the executor of this Shell are used. Run gets its own input and output
  // stream, so sh.s and sh.term play no part.
  Shell sh;
  sh.srv.Ops().Refuse(dbrpc::op::Diagnostics);
  std::vector<std::string> in = {".EXPLAIN", ".Stats"};
  size_t next = 0;
  std::ostringstream term;
  auto st = repl::Run(base::Context::Background(), *sh.e,
                [&]() -> base::Result<std::string> {
                  // Ends the input after both commands. Run must treat that as a normal end, which
                  // the check on st confirms.
                  if (next >= in.size()) return std::unexpected(ErrEndOfInput);
                  return in[next++];
                },
                term);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string out = term.str();
  // The usage text has to start at offset 0, so Run may print nothing, such as a prompt or banner,
  // ahead of the first command's output. The error of the second command then follows on a line of
  // its own.
  EXPECT_EQ(out.rfind("usage: .explain <Rovel constraint>\n       .explain MATCH", 0), 0u) << out;
  EXPECT_NE(out.find("\nerror: "), std::string::npos) << out;
  EXPECT_EQ(sh.srv.Ops().RequestsOf(dbrpc::op::Diagnostics).size(), 1u);
}

}  // namespace
}  // namespace repl
