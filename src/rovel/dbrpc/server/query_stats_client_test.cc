/*
 * Exercises query statistics through the client calls QueryStats and ResetQueryStats against a
 * ReadServer started inside each test. Tests that need a store enable it, run reads over a
 * connection and poll with waitRecorded until the server has counted them; only then are shapes,
 * exemplars and resets compared. The connection's authorization, built by level, decides what a
 * report contains and whether a reset is accepted. The last two tests need no server and check the
 * decoder on literal JSON and on the writer's own output.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rovel/dbrpc/server/query_stats.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/testing/read_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;

// The query log reaches the store after the end frame has gone out.
QueryStatsReport waitRecorded(const std::shared_ptr<Client>& c, int64_t n) {
  QueryStatsReport r;
  // Polls for about two seconds at most: 400 tries, 5 ms apart. On a timeout the last report is
  // returned as it is, so callers must still assert Recorded themselves.
  for (int i = 0; i < 400; ++i) {
    auto got = QueryStats(c, ctxBG(), "");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a report. The break below does the stopping.
    EXPECT_TRUE(got.has_value());
    if (!got) break;
    r = *got;
    if (r.Recorded >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return r;
}

ServeOptions level(bool privileged, bool administrator) {
  ServeOptions o;
  o.Privileged = privileged;
  o.Administrator = administrator;
  // The shape test expects this exact text back as the User of an exemplar.
  o.Peer = "alice@submit01.example.org";
  return o;
}

TEST(QueryStatsClient, WithoutAStoreTheZeroReport) {
  ReadServer s;
  auto r = QueryStats(s.connect(), ctxBG(), "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->Enabled);
  // The zero time travels as year 1, which a nanosecond time point cannot hold, so it has to come
  // back as SysTime{}.
  EXPECT_EQ(r->Since, SysTime{});
  EXPECT_TRUE(r->Shapes.empty());
  // Without a store no authorization is asked.
  EXPECT_TRUE(ResetQueryStats(s.connect(), ctxBG(), "").has_value());
}

TEST(QueryStatsClient, ShapesFiltersExemplarsAndResets) {
  ReadServer s;
  s.add("jobs");
  // Empty options select the default limits and a zero MinDuration, so even the very quick reads
  // below are counted.
  s.server->EnableQueryStats({});
  s.put("a", "[ n = 1 ]");
  s.put("j", "[ n = 2 ]", "jobs");
  // Privileged without administrator is enough here, both to see exemplars and to reset at the
  // end.
  auto c = s.connect(level(true, false));
  ASSERT_TRUE(QueryRawTable(c, ctxBG(), "ads", "n == 1", 0).has_value());
  // This has the same constraint shape as the read before it, (n == ?), but the limit of 3 makes
  // it a shape of its own. With the projected read on jobs that gives three shapes from three
  // requests.
  ASSERT_TRUE(QueryRawTable(c, ctxBG(), "ads", "n == 5", 3).has_value());
  ASSERT_TRUE(QueryRawProject(c, ctxBG(), "jobs", "n == 2", 0, {"n"}).has_value());
  auto all = waitRecorded(c, 3);
  ASSERT_EQ(all.Recorded, 3);
  EXPECT_TRUE(all.Enabled);
  EXPECT_TRUE(all.Exemplars);
  EXPECT_EQ(all.Tracked, 3);
  ASSERT_EQ(all.Shapes.size(), 3u);

  auto jobs = QueryStats(c, ctxBG(), "jobs");
  ASSERT_TRUE(jobs.has_value());
  // The filter narrows Shapes but not Tracked, which still counts the whole store: one shape
  // listed, three tracked.
  EXPECT_EQ(jobs->Tracked, 3);
  ASSERT_EQ(jobs->Shapes.size(), 1u);
  const auto& sh = jobs->Shapes[0];
  EXPECT_EQ(sh.Op, "QueryRawProject");
  EXPECT_EQ(sh.Table, "jobs");
  EXPECT_EQ(sh.Shape, "(n == ?)");
  EXPECT_FALSE(sh.Limited);
  EXPECT_EQ(sh.Count, 1);
  EXPECT_EQ(sh.Rows, 1);
  // The read projected the single attribute n, so the widest projection is 1 and no run counts as
  // unprojected.
  EXPECT_EQ(sh.ProjectionMax, 1);
  EXPECT_EQ(sh.Unprojected, 0);
  ASSERT_EQ(sh.Exemplars.size(), 1u);
  EXPECT_EQ(sh.Exemplars[0].Constraint, "n == 2");
  EXPECT_EQ(sh.Exemplars[0].User, "alice@submit01.example.org");
  EXPECT_EQ(sh.Exemplars[0].Projection, 1);
  EXPECT_GT(sh.Exemplars[0].At.time_since_epoch().count(), 0);
  // The jobs table holds one record, so the scan visits exactly one.
  EXPECT_EQ(sh.Exemplars[0].Scan.RecordsVisited, 1);

  bool limited = false;
  // Shapes are ordered by total time, which varies from run to run, so the limited one is searched
  // for instead of being taken by index.
  for (const auto& x : all.Shapes) limited = limited || (x.Table == "ads" && x.Limited);
  EXPECT_TRUE(limited);

  // The report answered to a reset is the one taken before it.
  auto before = ResetQueryStats(c, ctxBG(), "");
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->Recorded, 3);
  auto after = QueryStats(c, ctxBG(), "");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Recorded, 0);
  EXPECT_TRUE(after->Shapes.empty());
  // A reset starts a new period. Equality is allowed because two readings of the system clock can
  // be the same.
  EXPECT_GE(after->Since, before->Since);
}

// Resetting and seeing exemplars are separate rights: an administrator may reset but gets no
// exemplars, a daemon connection has both, and a plain connection has neither.
TEST(QueryStatsClient, ResetNeedsAdministratorOrDaemon) {
  struct Case {
    const char* name;
    bool privileged, administrator;
    bool resets, exemplars;
  };
  const std::vector<Case> cases = {
      {"read or write", false, false, false, false},
      {"administrator", false, true, true, false},
      {"daemon", true, false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh server, so Recorded starts from zero and one read is enough to reach
    // 1.
    ReadServer s;
    s.server->EnableQueryStats({});
    s.put("a", "[ n = 1 ]");
    auto c = s.connect(level(tc.privileged, tc.administrator));
    ASSERT_TRUE(QueryRaw(c, ctxBG(), "n == 1").has_value());
    auto seen = waitRecorded(c, 1);
    ASSERT_EQ(seen.Recorded, 1);
    EXPECT_EQ(seen.Exemplars, tc.exemplars);
    ASSERT_EQ(seen.Shapes.size(), 1u);
    EXPECT_EQ(seen.Shapes[0].Exemplars.empty(), !tc.exemplars);
    auto r = ResetQueryStats(c, ctxBG(), "");
    if (tc.resets) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // The client adds the "dbrpc: " prefix; the reply body itself, as the raw connection test
      // reads it, starts at "resetting".
      EXPECT_EQ(r.error().message(),
                "dbrpc: resetting query statistics requires ADMINISTRATOR or DAEMON authorization");
      ASSERT_NE(AsServerError(r.error()), nullptr);
    }
    auto after = QueryStats(c, ctxBG(), "");
    ASSERT_TRUE(after.has_value());
    // A refused reset must leave the counters alone, so the one recorded read is still there.
    EXPECT_EQ(after->Recorded, tc.resets ? 0 : 1);
  }
}

// Both accepted texts leave out keys, which is legal. Refusals name the offending member or repeat
// the time text, and the full message is compared. A 64-bit nanosecond clock begins around the
// year 1677, so 1500-01-01 is a real date that is out of range, while 30 February is no date at
// all.
TEST(QueryStatsClient, DecodesTheReportText) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"zero", R"({"enabled":false,"since":"0001-01-01T00:00:00Z","shapes":null,"exemplars":false})", ""},
      {"zone offset", R"({"since":"2026-01-02T03:04:05.25+01:30"})", ""},
      {"not JSON", "{", "query statistics report: invalid JSON"},
      {"wrong type", R"({"recorded":"many"})", "query statistics report: member \"recorded\" has the wrong type"},
      {"bad time", R"({"since":"yesterday"})", "query statistics report: bad time yesterday"},
      {"out of range", R"({"since":"1500-01-01T00:00:00Z"})",
       "query statistics report: time out of range 1500-01-01T00:00:00Z"},
      {"bad date", R"({"since":"2026-02-30T00:00:00Z"})", "query statistics report: bad time 2026-02-30T00:00:00Z"},
      {"shapes not a list", R"({"shapes":3})", "query statistics report: member \"shapes\" is not a list"},
      {"scan not an object", R"({"shapes":[{"exemplars":[{"scan":1}]}]})",
       "query statistics report: member \"scan\" is not an object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = decodeQueryStatsReport(tc.json);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  auto z = decodeQueryStatsReport(R"({"since":"2026-01-02T03:04:05.25+01:30"})");
  ASSERT_TRUE(z.has_value());
  // An offset of +01:30 is ahead of UTC, so it is subtracted: 03:04:05.25 becomes 01:34:05.25 UTC.
  const auto want = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(250) -
                    std::chrono::minutes(90);
  EXPECT_EQ(z->Since, SysTime(want));
}

// What the server writes, the client reads back unchanged.
TEST(QueryStatsClient, ReportRoundTrips) {
  QueryStatsReport r;
  r.Enabled = true;
  // The 5 extra nanoseconds show whether the fractional second survives at full precision in both
  // directions.
  r.Since = SysTime(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(5));
  r.Recorded = 7;
  r.Evicted = 1;
  r.Tracked = 2;
  r.Exemplars = true;
  QueryShapeStat s;
  s.Op = "QueryRaw";
  s.Table = "ads";
  s.Shape = "(n == ?)";
  s.Limited = true;
  s.GroupBy = "g";
  s.Count = 3;
  s.Total = std::chrono::nanoseconds(10);
  s.Max = std::chrono::nanoseconds(6);
  QueryExemplar e;
  e.Constraint = "n == 1";
  e.Duration = std::chrono::nanoseconds(6);
  e.Scan.SegmentsTotal = 4;
  e.Scan.Tier = collections::AggTier::Scan;
  e.At = r.Since;
  s.Exemplars.push_back(e);
  r.Shapes.push_back(s);
  auto back = decodeQueryStatsReport(queryStatsJSON(r));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the two texts checks every key the writer emits, including the nested exemplar and
  // its scan counters.
  EXPECT_EQ(queryStatsJSON(*back), queryStatsJSON(r));
  // 10 ns over 3 runs is 3 ns, since the mean is truncated.
  EXPECT_EQ(back->Shapes[0].Mean(), std::chrono::nanoseconds(3));
}

}  // namespace
}  // namespace rovel::dbrpc
