/*
 * Tests the statistics store mostly by handing it QueryLog records with chosen durations, which
 * makes eviction, ranking and exemplar order predictable without timing real reads. Each record
 * goes in through record and is judged by what report or queryStatsJSON gives back. The last test
 * sends operation 66 over a connection as a hand-written frame, and so checks the wire layout and
 * the reply text without the client's decoder.
 */
#include "rovel/dbrpc/server/query_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rovel/dbrpc/testing/read_test_util.h"

namespace rovel::dbrpc {
namespace {

using std::chrono::milliseconds;
using testing::ReadServer;

// Describes one finished run that returned one row. A limit of 0 counts as unlimited.
QueryLog logOf(std::string constraint, milliseconds d, std::string table = "ads", int64_t limit = 0) {
  QueryLog l;
  l.Op = "Query";
  l.Table = std::move(table);
  l.Constraint = std::move(constraint);
  l.Duration = d;
  l.Limit = limit;
  l.Rows = 1;
  return l;
}

TEST(QueryStats, MinDurationIgnoresQuickRequests) {
  // The options are positional: MaxShapes, MaxExemplars, MinDuration. The minimum is inclusive, so
  // 9 ms is ignored and 10 ms is counted.
  queryStats st({0, 0, milliseconds(10)});
  st.record(logOf("a == 1", milliseconds(9)));
  EXPECT_EQ(st.report("", true).Recorded, 0);
  st.record(logOf("a == 1", milliseconds(10)));
  EXPECT_EQ(st.report("", true).Recorded, 1);
}

TEST(QueryStats, EvictsTheSmallestTotal) {
  queryStats st({2, 0, {}});
  st.record(logOf("a == 1", milliseconds(5)));
  st.record(logOf("b == 1", milliseconds(1)));
  // A third shape exceeds the limit of two. Shape b has the smallest total, 1 ms, and goes; a with
  // 5 ms and c with 3 ms stay, largest total first.
  st.record(logOf("c == 1", milliseconds(3)));
  auto r = st.report("", false);
  EXPECT_EQ(r.Tracked, 2);
  EXPECT_EQ(r.Evicted, 1);
  ASSERT_EQ(r.Shapes.size(), 2u);
  EXPECT_EQ(r.Shapes[0].Shape, "(a == ?)");
  EXPECT_EQ(r.Shapes[1].Shape, "(c == ?)");
}

TEST(QueryStats, KeepsTheSlowestExemplarsInOrder) {
  queryStats st({0, 2, {}});
  const char* cs[] = {"a == 5", "a == 7", "a == 77", "a == 6", "a == 777"};
  const int ms[] = {5, 7, 7, 6, 7};
  // With room for two the list goes 5, then 7 5, then 7 77 when the second 7 ms run displaces the
  // 5 ms one. The 6 ms run is too quick, and the last 7 ms run only ties, so the earlier ones stay
  // in order of arrival.
  for (int i = 0; i < 5; ++i) st.record(logOf(cs[i], milliseconds(ms[i])));
  auto r = st.report("", true);
  ASSERT_EQ(r.Shapes.size(), 1u);
  ASSERT_EQ(r.Shapes[0].Exemplars.size(), 2u);
  EXPECT_EQ(r.Shapes[0].Exemplars[0].Constraint, "a == 7");
  EXPECT_EQ(r.Shapes[0].Exemplars[1].Constraint, "a == 77");
}

TEST(QueryStats, LimitTableFilterAndMean) {
  queryStats st({});
  st.record(logOf("a == 1", milliseconds(1)));
  // All three constraints reduce to (a == ?); the limit here and the other table below are what
  // keep the shapes apart.
  st.record(logOf("a == 2", milliseconds(1), "ads", 5));
  st.record(logOf("a == 3", milliseconds(1), "jobs"));
  auto all = st.report("", false);
  EXPECT_EQ(all.Shapes.size(), 3u);
  auto jobs = st.report("jobs", false);
  EXPECT_EQ(jobs.Tracked, 3);
  ASSERT_EQ(jobs.Shapes.size(), 1u);
  int limited = 0;
  for (const auto& s : all.Shapes) limited += s.Limited;
  EXPECT_EQ(limited, 1);
  QueryShapeStat m;
  m.Count = 3;
  m.Total = std::chrono::nanoseconds(10);
  EXPECT_EQ(m.Mean(), std::chrono::nanoseconds(3));
}

TEST(QueryStats, JSONStaysValidWithInvalidUTF8) {
  queryStats st({});
  // The bytes FF and FE never occur in UTF-8, and the C3 in the user name is a lead byte with
  // nothing after it. Each bad byte becomes its own U+FFFD.
  auto l = logOf("a == \"\xff\xfe\"", milliseconds(1));
  l.User = "bob\xc3";
  st.record(l);
  const std::string text = queryStatsJSON(st.report("", true));
  // With exceptions turned off, a parse failure yields a discarded value, so the assertion can
  // print the text.
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["shapes"][0]["exemplars"][0]["constraint"], "a == \"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_NE(queryStatsJSON(QueryStatsReport{}).find("\"since\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(queryStatsJSON(QueryStatsReport{}).find("\"shapes\":null"), std::string::npos);
}

// Sends the filter string and then the reset byte, the order of the request body. On a refusal it
// returns null JSON and puts the server's text in err.
nlohmann::json stats(const std::shared_ptr<Client>& c, std::string filter, bool reset, std::string* err = nullptr) {
  auto rep = c->callCtx(testing::ctxBG(), [&](uint64_t id) {
    std::string f = req(id, op::QueryStats);
    putStr(f, filter);
    putU8(f, reset ? 1 : 0);
    return f;
  });
  EXPECT_TRUE(rep.has_value());
  reader b = rep->body();
  if (rep->status != kStatusOK) {
    if (err) *err = b.str();
    return nullptr;
  }
  return nlohmann::json::parse(b.str());
}

TEST(QueryStats, ServedOverTheConnection) {
  ReadServer s;
  auto plain = s.connect();
  // This connection is opened before the store exists and is used again afterwards, so enabling
  // must also take effect for connections already open.
  EXPECT_EQ(stats(plain, "", false)["enabled"], false);
  s.server->EnableQueryStats({});
  s.put("a", "[ n = 1 ]");
  auto f = testing::rawStream(plain, op::Query, [](std::string& b) {
    putStr(b, "ads");
    putI32(b, 0);
    putStr(b, "n == 1");
  });
  ASSERT_EQ(f.items().size(), 1u);
  // The log is handed over after the end frame has gone out.
  nlohmann::json j;
  for (int i = 0; i < 200; ++i) {
    j = stats(plain, "", false);
    if (j["recorded"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["recorded"], 1);
  EXPECT_EQ(j["exemplars"], false);
  EXPECT_EQ(j["shapes"][0]["shape"], "(n == ?)");
  // Without privilege the key is absent altogether, not an empty list.
  EXPECT_FALSE(j["shapes"][0].contains("exemplars"));

  std::string err;
  EXPECT_TRUE(stats(plain, "", true, &err).is_null());
  EXPECT_EQ(err, "resetting query statistics requires ADMINISTRATOR or DAEMON authorization");
  // The refused reset has cleared nothing.
  EXPECT_EQ(stats(plain, "", false)["recorded"], 1);

  ServeOptions daemon;
  daemon.Privileged = true;
  daemon.Peer = "root@pool";
  auto priv = s.connect(daemon);
  // The reply to a reset carries the statistics from before it; the next request sees zero.
  auto before = stats(priv, "", true);
  EXPECT_EQ(before["exemplars"], true);
  EXPECT_EQ(before["shapes"][0]["exemplars"][0]["constraint"], "n == 1");
  EXPECT_EQ(stats(priv, "", false)["recorded"], 0);
}

}  // namespace
}  // namespace rovel::dbrpc
