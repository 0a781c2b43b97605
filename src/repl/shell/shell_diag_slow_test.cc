/*
 * Checks the text of .slow at two levels. The layout tests decode a JSON report, print it against
 * a fixed clock and compare the text, mostly in full. The command tests run cmdSlow on a scripted
 * peer, so that argument handling, the requests sent and the error text are covered together. Both
 * levels share the JSON builder for plain shapes and the expected blocks that match it, so a
 * change to the builder must be made in those blocks too.
 */
#include "repl/shell/shell_diag_slow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "repl/testing/frame_peer.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/server/query_stats.h"

namespace repl {
namespace {

using testing::FramePeer;
namespace dbrpc = rovel::dbrpc;

// Exemplar times print in local time; the tests read them in UTC.
const bool kLocalIsUtc = [] {
  // This runs while the file's globals are initialized, ahead of the test bodies. tzset is called
  // because localtime_r is not required to read TZ by itself.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// A report that does not decode is recorded as a failure, and an empty one is returned, so the
// caller still has something to print and the test goes on to its own comparison.
dbrpc::QueryStatsReport decode(std::string_view json) {
  auto r = dbrpc::decodeQueryStatsReport(json);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : dbrpc::QueryStatsReport{};
}

// The default now lies 2 minutes 3.456789 seconds after the start of the window in kFive, which
// the header prints as 2m3.46s.
std::string show(std::string_view json, std::string_view table = "", int64_t n = 10,
                 std::string_view now = "2026-12-27T10:02:03.456789Z") {
  std::ostringstream w;
  // now has to be a well-formed time, because the parsed result is dereferenced without a check.
  showQueryStats(w, decode(json), table, n, *dbrpc::parseReportTime(now));
  return w.str();
}

// Each of the five shapes takes another path through the printer: a partly projected read with
// LIMIT, an aggregate without grouping and with a zero count, a grouping with two exemplars, a
// fully projected read, and a read of whole ads. tracked says 3 although five shapes are listed,
// so the header must print the server's figure and not the length of the list.
constexpr std::string_view kFive = R"json({
  "enabled": true, "since": "2026-12-27T10:00:00Z", "recorded": 5, "evicted": 2, "tracked": 3,
  "exemplars": true,
  "shapes": [
    {"op": "query", "table": "jobs", "shape": "Owner == ?", "limited": true, "count": 3,
     "total": 4500000000, "max": 3000000000, "rows": 12, "unprojected": 1, "projectionMax": 4,
     "segmentsScanned": 6, "segmentsPruned": 2, "scanSamples": 3,
     "exemplars": [{"constraint": "Owner ==\n   \"alice\"  ", "duration": 3000000000, "rows": 7,
                    "scan": {"SegmentsTotal": 8, "SegmentsScanned": 6, "SegmentsOrderSkipped": 1, "Tier": 2},
                    "user": "alice@submit01.example.org", "at": "2026-12-27T09:41:07.25Z"}]},
    {"op": "aggregate", "table": "history", "shape": "true", "limited": false, "aggregates": "count(*)",
     "count": 0, "total": 0, "max": 0, "rows": 0},
    {"op": "group", "table": "history", "shape": "JobStatus == ?", "groupBy": "Owner",
     "aggregates": "sum(Cpus)", "count": 2, "total": 1234567, "max": 1000, "rows": 5, "scanSamples": 1,
     "exemplars": [{"constraint": "JobStatus == 4", "duration": 999, "rows": 5,
                    "scan": {"SegmentsTotal": 0, "Tier": 0}, "at": "2026-12-27T23:59:59.9Z"},
                   {"constraint": "JobStatus\t==\t2", "duration": 1000, "rows": 1,
                    "scan": {"SegmentsTotal": 3, "SegmentsScanned": 3, "Tier": 3}, "at": "2026-12-27T00:00:00Z"}]},
    {"op": "query", "table": "ads", "shape": "Cpus > ?", "count": 4, "total": 40, "max": 15, "rows": 9,
     "unprojected": 0, "projectionMax": 2, "segmentsScanned": 1, "segmentsPruned": 2, "scanSamples": 2},
    {"op": "query", "table": "ads", "shape": "Memory > ?", "count": 2, "total": 7, "max": 4, "rows": 2,
     "unprojected": 2, "projectionMax": 0, "scanSamples": 1}
  ]
})json";

// The derived figures can be checked by hand. In #1 the mean is 4.5s / 3 = 1.5s and 2 pruned of 8
// is 25%. In #3, 1234567 ns / 2 is 617283 ns, shown as 617.28µs. In #4, 2 of 3 rounds to 67%, and
// in #5, 7 / 2 is cut to 3ns.
TEST(DiagSlow, FullReport) {
  // The exemplar taken at 23:59:59.9 must print as 23:59:59, since seconds are rounded down. The
  // one with tier 0 and no segments shows neither part, and the constraints lose their line breaks
  // and tabs.
  EXPECT_EQ(show(kFive),
            "query shapes (all tables): 5 queries aggregated over 2m3.46s, 3 shape(s) tracked\n"
            "  2 shape(s) dropped to stay inside the cap (the cheapest go first)\n"
            "  ordered by TOTAL time -- a cheap query run constantly outranks one slow outlier\n"
            "\n"
            "#1  query jobs   count 3   total 4.5s   mean 1.5s   max 3s   rows 12\n"
            "    where: Owner == ?   [with LIMIT]\n"
            "    projection: up to 4 attribute(s); 1 of 3 instance(s) asked for the whole ad\n"
            "    segments: 6 scanned, 2 pruned (25% pruned) over 3 measured instance(s)\n"
            "    slowest: 3s  rows 7  user alice@submit01.example.org  segments 6/8 scanned, 1 skipped by order"
            "  tier index  at 09:41:07\n"
            "      Owner == \"alice\"\n"
            "\n"
            "#2  aggregate history   count 0   total 0s   mean 0s   max 0s   groups 0\n"
            "    where: true\n"
            "    group by: (none -- one row over the whole match)   aggregates: count(*)\n"
            "    segments: not measured on this read path\n"
            "\n"
            "#3  group history   count 2   total 1.23ms   mean 617.28µs   max 1µs   groups 5\n"
            "    where: JobStatus == ?\n"
            "    group by: Owner   aggregates: sum(Cpus)\n"
            "    segments: 0 scanned, 0 pruned (0% pruned) over 1 measured instance(s)\n"
            "    slowest: 999ns  groups 5  at 23:59:59\n"
            "      JobStatus == 4\n"
            "    slowest: 1µs  groups 1  segments 3/3 scanned  tier columnar  at 00:00:00\n"
            "      JobStatus == 2\n"
            "\n"
            "#4  query ads   count 4   total 40ns   mean 10ns   max 15ns   rows 9\n"
            "    where: Cpus > ?\n"
            "    projection: up to 2 attribute(s)\n"
            "    segments: 1 scanned, 2 pruned (67% pruned) over 2 measured instance(s)\n"
            "\n"
            "#5  query ads   count 2   total 7ns   mean 3ns   max 4ns   rows 2\n"
            "    where: Memory > ?\n"
            "    projection: none -- every attribute of every matched ad crossed the wire\n"
            "    segments: 0 scanned, 0 pruned (0% pruned) over 1 measured instance(s)\n"
            "\n"
            "reproduce a shape with the constraint from its exemplar: .explain <constraint>\n");
}

// n shapes of one table, each a plain read counted once.
std::string shapes(int n, bool exemplars) {
  // The window starts 456.789 ms before the default now of show, hence the 456.79ms in the
  // expected headers. scanSamples is left out of each shape, which selects the "not measured"
  // line.
  std::string j = R"({"enabled": true, "since": "2026-12-27T10:02:03Z", "recorded": )" + std::to_string(n) +
                  R"(, "tracked": )" + std::to_string(n) + R"(, "exemplars": )" + (exemplars ? "true" : "false") +
                  R"(, "shapes": [)";
  for (int i = 0; i < n; ++i) {
    if (i) j += ",";
    // Only the number in the shape text differs from one entry to the next, so a test can tell
    // from the output which entries were printed and in what order.
    j += R"({"op": "query", "table": "jobs", "shape": "A == )" + std::to_string(i) +
         R"(", "count": 1, "total": 1000000000, "max": 1000000000, "rows": 1, "unprojected": 1})";
  }
  return j + "]}";
}

// The printed form of the first entry made by shapes(). ThreeOfTwelveShapes also uses it as a
// pattern and replaces "#1" and "A == 0", so those two pieces must stay findable.
constexpr std::string_view kShape1 =
    "\n#1  query jobs   count 1   total 1s   mean 1s   max 1s   rows 1\n"
    "    where: A == 0\n"
    "    projection: none -- every attribute of every matched ad crossed the wire\n"
    "    segments: not measured on this read path\n";
// Closes a report that lists at least one shape; disabled and empty reports return before it.
constexpr std::string_view kTail = "\nreproduce a shape with the constraint from its exemplar: .explain <constraint>\n";

// In order: a disabled report prints one line although it carries a shape, a null list counts as
// empty, a report without exemplars says which authorization they need, and a list cut to n = 1
// ends with the hint. The third case also covers the singular "query".
TEST(DiagSlow, SmallReports) {
  const struct {
    std::string json;
    std::string table;
    int64_t n;
    std::string out;
  } cases[] = {
      {R"({"enabled": false, "recorded": 9, "shapes": [{"op": "query"}]})", "jobs", 10,
       "query aggregation is off on this daemon (VELMARDB_QUERY_STATS = false)\n"},
      {R"({"enabled": true, "since": "2026-12-27T10:02:03.456789Z", "recorded": 0, "tracked": 0, "shapes": null})",
       "jobs", 10,
       "query shapes (jobs): 0 queries aggregated over 0s, 0 shape(s) tracked\n"
       "  (no queries recorded yet)\n"},
      {shapes(1, false), "", 10,
       "query shapes (all tables): 1 query aggregated over 456.79ms, 1 shape(s) tracked\n"
       "  ordered by TOTAL time -- a cheap query run constantly outranks one slow outlier\n"
       "  exemplars (the actual constraints and who ran them) need DAEMON authorization\n" +
           std::string(kShape1) + std::string(kTail)},
      {shapes(2, true), "jobs", 1,
       "query shapes (jobs): 2 queries aggregated over 456.79ms, 2 shape(s) tracked\n"
       "  ordered by TOTAL time -- a cheap query run constantly outranks one slow outlier\n" +
           std::string(kShape1) + "\n(1 more shape(s); .slow jobs 2 to see them)\n" + std::string(kTail)},
  };
  // The JSON goes into the failure message because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(show(c.json, c.table, c.n), c.out) << c.json;
}

TEST(DiagSlow, OneLine) {
  EXPECT_EQ(oneLine("  a \n\t b\r\n  c  "), "a b c");
  EXPECT_EQ(oneLine("one"), "one");
  // White space alone must give an empty string, not a single blank.
  EXPECT_EQ(oneLine(" \n "), "");
}

// Count -1 with the lowest possible total is the one division that would overflow in mean().
TEST(DiagSlow, HostileCountsAndTimes) {
  // A report from a peer holding nonsense: no division fault, no overflow.
  const std::string out =
      show(R"({"enabled": true, "since": "2100-01-01T00:00:00Z", "recorded": -1, "tracked": 1, "shapes": [
             {"op": "q", "table": "t", "shape": "s", "count": -1, "total": -9223372036854775808, "max": 0,
              "unprojected": 5, "scanSamples": 1, "segmentsScanned": 9223372036854775807, "segmentsPruned": 1}]})");
  // Only the count and the label are checked; the saturated or wrapped durations after them are
  // left open.
  EXPECT_NE(out.find("count -1   total "), std::string::npos) << out;
  // The window starts in 2100, after now, so its age comes out negative and the header shows a
  // minus sign.
  EXPECT_EQ(out.find("query shapes (all tables): -1 queries aggregated over -"), 0u) << out;
  // INT64_MAX + 1 wraps to a negative sum, for which scanLine reports 0% instead of a meaningless
  // share.
  EXPECT_NE(out.find("segments: 9223372036854775807 scanned, 1 pruned (0% pruned)"), std::string::npos) << out;
}

// The command against a frame-level peer (the protocol server answers query
// statistics itself), which knows one table, jobs, and answers every
// query-statistics request with one fixed report.
struct Slow {
  // Member order matters: the executor is made from the peer's client, and the session refers to
  // the executor and to term. Destruction runs in reverse, so each of them outlives what refers to
  // it.
  FramePeer peer;
  std::unique_ptr<Executor> e = NewExecutor(peer.Client());
  std::ostringstream term;
  // The input callback reports end of input at once, so a command that asked for a line would not
  // wait for one.
  Session s{*e, term, [] { return base::Result<std::string>(std::unexpected(ErrEndOfInput)); }};

  // A name list on the wire is an OK response header, a 32-bit count and then that many strings.
  // The count must match the strings that follow.
  static std::string names(uint64_t id, std::vector<std::string> list) {
    std::string f = dbrpc::resp(id, dbrpc::kStatusOK);
    dbrpc::putU32(f, static_cast<uint32_t>(list.size()));
    for (const auto& n : list) dbrpc::putStr(f, n);
    return f;
  }
  // The peer lists two tables, ads and jobs, and no archives. This is what lets .slow take "jobs"
  // as a table and pass "nosuch" on to the count check.
  Slow() {
    peer.Answer(dbrpc::op::ListTables, [](uint64_t id, dbrpc::reader) { return names(id, {"ads", "jobs"}); });
    peer.Answer(dbrpc::op::ArchiveList, [](uint64_t id, dbrpc::reader) { return names(id, {}); });
  }
  void report(std::string json) {
    // The text is captured by value because the handler runs on later requests, after the
    // parameter of report() is gone.
    peer.Answer(dbrpc::op::QueryStats, [json](uint64_t id, dbrpc::reader) {
      std::string f = dbrpc::resp(id, dbrpc::kStatusOK);
      dbrpc::putStr(f, json);
      return f;
    });
  }
  // The output is collected in a stream of its own, apart from the session's terminal, so each run
  // returns just what the command wrote to it.
  std::string run(std::string_view rest) {
    std::ostringstream w;
    cmdSlow(s, w, rest);
    return w.str();
  }
  // Every request sent: table name and reset flag.
  std::vector<std::pair<std::string, int>> asked() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : peer.RequestsOf(dbrpc::op::QueryStats)) {
      // The fields must be read in the order they were sent: the table name first, then one byte
      // for the reset flag.
      dbrpc::reader rd(r.Payload);
      std::string table = rd.str();
      const int reset = rd.u8();
      // A payload that ends too early sets the reader's failure state. It is turned into -1, which
      // matches no expected flag and so fails the comparison.
      out.emplace_back(table, rd.failed() ? -1 : reset);
    }
    // Emptying the peer's record makes each call return only the requests made since the previous
    // one.
    peer.ClearRequests();
    return out;
  }
};

constexpr std::string_view kOff = "query aggregation is off on this daemon (VELMARDB_QUERY_STATS = false)\n";
// Printed after the report on a successful reset, and also when the report says that aggregation
// is off.
constexpr std::string_view kCleared = "\nwindow cleared; aggregation restarts from now\n";

// A disabled report keeps the printed text to one line, so the cases can concentrate on how the
// words are read and which request follows.
TEST(DiagSlow, Arguments) {
  Slow sl;
  sl.report(R"({"enabled": false})");
  using Asked = std::vector<std::pair<std::string, int>>;
  // Builds the expected refusal for the word at fault: that word in quotes, then the usage line.
  const auto notCount = [](std::string_view w) {
    return "\"" + std::string(w) + "\" is not a known table or a positive count\n" +
           "usage: .slow [table] [n]   |   .slow reset [table]\n";
  };
  // An empty asked list means that the arguments were refused before anything was sent, which
  // matters most for reset. Table names are matched by exact case, so "Jobs" is refused, while
  // "RESET" is accepted.
  const struct {
    std::string rest;
    std::string out;
    Asked asked;
  } cases[] = {
      {"", std::string(kOff), {{"", 0}}},
      {"jobs", std::string(kOff), {{"jobs", 0}}},
      {"jobs 5 extra words", std::string(kOff), {{"jobs", 0}}},
      {"+3", std::string(kOff), {{"", 0}}},
      {"reset", std::string(kOff) + std::string(kCleared), {{"", 1}}},
      {"RESET jobs", std::string(kOff) + std::string(kCleared), {{"jobs", 1}}},
      {"Reset jobs 2", std::string(kOff) + std::string(kCleared), {{"jobs", 1}}},
      {"Jobs", notCount("Jobs"), {}},
      {"jobs 0", notCount("0"), {}},
      {"nosuch", notCount("nosuch"), {}},
      {"-2", notCount("-2"), {}},
      {"3x", notCount("3x"), {}},
      {"99999999999999999999", notCount("99999999999999999999"), {}},
      {"reset reset", notCount("reset"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sl.run(c.rest), c.out) << c.rest;
    // This must follow run() in every round, even after a mismatch, because it also clears the
    // requests for the next case.
    EXPECT_EQ(sl.asked(), c.asked) << c.rest;
  }
}

TEST(DiagSlow, ThreeOfTwelveShapes) {
  Slow sl;
  sl.report(shapes(12, true));
  const std::string out = sl.run("3");
  // The header holds the window's age against the real clock, which changes from run to run. Only
  // its beginning is compared; everything after the first line break must match exactly.
  const size_t head = out.find('\n') + 1;
  ASSERT_EQ(out.substr(0, head).find("query shapes (all tables): 12 queries aggregated over "), 0u) << out;
  std::string want = "  ordered by TOTAL time -- a cheap query run constantly outranks one slow outlier\n" +
                     std::string(kShape1);
  // Entries two and three are derived from the first block: entry i + 1 has the shape text A == i.
  for (int i = 1; i < 3; ++i) {
    std::string block = std::string(kShape1);
    block.replace(block.find("#1"), 2, "#" + std::to_string(i + 1));
    block.replace(block.find("A == 0"), 6, "A == " + std::to_string(i));
    want += block;
  }
  // 12 - 3 leaves 9. No table was named, so the hint has an empty name between its two blanks.
  want += "\n(9 more shape(s); .slow  12 to see them)\n" + std::string(kTail);
  EXPECT_EQ(out.substr(head), want);
}

TEST(DiagSlow, FailingFetch) {
  Slow sl;
  // The same refusal answers both kinds of request, with and without the reset flag.
  sl.peer.Answer(dbrpc::op::QueryStats, [](uint64_t id, dbrpc::reader) {
    return dbrpc::respErr(id, "resetting query statistics requires ADMINISTRATOR authorization");
  });
  // The error line must be the whole output: no report and no "window cleared" after a failed
  // reset. The peer's message lacks the "dbrpc: " prefix, which is added on the receiving side.
  EXPECT_EQ(sl.run("reset jobs"),
            "error: dbrpc: resetting query statistics requires ADMINISTRATOR authorization\n");
  EXPECT_EQ(sl.run(""), "error: dbrpc: resetting query statistics requires ADMINISTRATOR authorization\n");
}

}  // namespace
}  // namespace repl
