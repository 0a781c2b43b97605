/*
 * Runs top-k reads from client to server and compares the text rows, best first, with what the
 * fixture's records should give. Most tests call TopK or TopKStats against a server started by the
 * fixture. Two write the payload by hand through rawStream, to see the reply's status codes or to
 * send counts that make no sense. One plays the server itself, taking the request from a
 * FakeClient and pushing back the reply frames.
 */
#include "rovel/dbrpc/reads/topk.h"

#include <gtest/gtest.h>

#include <future>

#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/dbrpc/client/topk_client.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;

// Besides the ten numbered records, "s" holds a string in n and "u" has no n. Neither may be
// ranked: an ascending read without a constraint must still start at n = 0.
struct Jobs : ReadServer {
  Jobs() {
    for (int i = 0; i < 10; ++i)
      put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; name = \"j" + std::to_string(i) +
                                       "\"; ClaimId = 5 ]");
    put("s", "[ n = \"text\"; name = \"str\" ]");
    put("u", "[ name = \"none\" ]");
  }
};

ServeOptions withPrivate() {
  ServeOptions o;
  o.IncludePrivate = true;
  return o;
}

TEST(TopK, SelectsOrdersAndRefuses) {
  Jobs s;
  auto c = s.connect();
  struct Case {
    const char* name;
    std::string table, constraint, order;
    std::vector<std::string> attrs;
    bool desc;
    int32_t k;
    std::vector<std::string> want;
    std::string error;
  };
  // Rows and emptiness differ here: for n == 3 with only "missing" projected, one record matches
  // and yields one empty text, while k = 0 yields no rows. Asking for "N" finds n and prints the
  // name as it was asked for. A private attribute is refused as projection, order or constraint,
  // even when the projection is empty.
  const std::vector<Case> cases = {
      {"largest three", "ads", "", "n", {"n"}, true, 3, {"n = 9\n", "n = 8\n", "n = 7\n"}, ""},
      {"smallest under a filter", "ads", "n > 4", "n", {"n", "name"}, false, 2,
       {"n = 5\nname = \"j5\"\n", "n = 6\nname = \"j6\"\n"}, ""},
      {"k beyond the matches", "ads", "n < 3", "n", {"n"}, true, 100, {"n = 2\n", "n = 1\n", "n = 0\n"}, ""},
      {"order attribute not projected", "ads", "true", "n", {"name"}, true, 1, {"name = \"j9\"\n"}, ""},
      {"names as sent", "ads", "", "n", {"N"}, false, 1, {"N = 0\n"}, ""},
      {"all undefined is empty text", "ads", "n == 3", "n", {"missing"}, true, 5, {""}, ""},
      {"k zero", "ads", "", "n", {"n"}, true, 0, {}, ""},
      {"k at the i32 top", "ads", "n >= 8", "n", {"n"}, true, 2147483647, {"n = 9\n", "n = 8\n"}, ""},
      {"private projection", "ads", "", "n", {"name", "ClaimId"}, true, 1, {},
       "dbrpc: cannot reference private attribute ClaimId"},
      {"private order, empty projection", "ads", "", "ClaimId", {}, true, 1, {},
       "dbrpc: cannot reference private attribute ClaimId"},
      {"private constraint", "ads", "ClaimId > 1", "n", {}, true, 1, {},
       "dbrpc: cannot reference private attribute ClaimId in a constraint"},
      {"no such table", "nope", "", "n", {}, true, 1, {}, "dbrpc: no such table: nope"},
      {"bad constraint", "ads", "n >", "n", {}, true, 1, {}, "dbrpc: rovel-db"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = TopK(c, ctxBG(), tc.table, tc.constraint, tc.order, tc.attrs, tc.desc, tc.k);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // rfind with position 0 can match only at the start, so this is a prefix test. The bad
      // constraint case needs it, since it gives just the beginning of its message.
      EXPECT_EQ(got.error().message().rfind(tc.error, 0), 0u) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(TopK, PrivateAttributesWithIncludePrivate) {
  Jobs s;
  // ClaimId is 5 in each numbered record, so ordering by it would tie; n == 2 leaves a single
  // candidate and a definite answer.
  auto got = TopK(s.connect(withPrivate()), ctxBG(), "ads", "n == 2", "ClaimId", {"n", "ClaimId"}, true, 1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"n = 2\nClaimId = 5\n"});
}

TEST(TopK, StatsTrailerEvenWithoutMatches) {
  Jobs s;
  auto c = s.connect();
  // The payload order is table, constraint, order attribute, direction, k, projection count, then
  // the names, none here. With n > 100 matching nothing, the statistics frame is the one status
  // before the end.
  auto f = testing::rawStream(c, op::TopKStats, [](std::string& b) {
    putStr(b, "ads");
    putStr(b, "n > 100");
    putStr(b, "n");
    putU8(b, 1);
    putI32(b, 5);
    putI32(b, 0);
  });
  // The end frame closes the stream; its count (1) is checked by the client.
  EXPECT_EQ(f.status, std::vector<int32_t>{kStatusScanStats});
  EXPECT_TRUE(f.end.has_value()) << f.end.error().message();

  collections::ScanStats stats;
  auto rows = TopKStats(c, ctxBG(), "ads", "", "n", {"n"}, false, 2, &stats);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::string>{"n = 0\n", "n = 1\n"}));
  EXPECT_GT(stats.RecordsVisited + stats.RowsMatched, 0);
}

TEST(TopK, BadCountsAreBadRequests) {
  Jobs s;
  auto c = s.connect();
  struct Case {
    const char* name;
    int32_t k, count;
  };
  // The payload ends right after the count, so 1 << 30 promises names for which no bytes follow.
  for (const Case tc : {Case{"negative k", -1, 0}, Case{"negative projection count", 3, -1},
                        Case{"projection count beyond the payload", 3, 1 << 30}}) {
    SCOPED_TRACE(tc.name);
    auto f = testing::rawStream(c, op::TopK, [&](std::string& b) {
      putStr(b, "ads");
      putStr(b, "");
      putStr(b, "n");
      putU8(b, 1);
      putI32(b, tc.k);
      putI32(b, tc.count);
    });
    ASSERT_FALSE(f.status.empty());
    EXPECT_EQ(f.status[0], kStatusBadRequest);
  }
}

TEST(TopK, QueryLogRecord) {
  Jobs s;
  std::promise<QueryLog> got;
  ServeOptions o;
  // A promise takes one value and a second set_value throws, so this connection must carry a
  // single query. Waiting on the future lets the record arrive before or after the rows.
  o.QueryLog = [&](const QueryLog& l) { got.set_value(l); };
  auto rows = TopK(s.connect(o), ctxBG(), "ads", "n < 5", "n", {"n", "name"}, true, 2);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  QueryLog l = fut.get();
  EXPECT_EQ(l.Op, "TopK");
  EXPECT_EQ(l.Table, "ads");
  EXPECT_EQ(l.Constraint, "n < 5");
  EXPECT_EQ(l.Limit, 2);
  EXPECT_EQ(l.OrderAttr, "n");
  EXPECT_TRUE(l.Desc);
  EXPECT_EQ(l.Rows, 2);
  EXPECT_EQ(l.Projection, 2);
}

// Integers past 2^53 rank by their exact values, against each other and
// against reals, wherever a double would round two of them together.
TEST(TopK, IntegersPastADoublesRangeRankExactly) {
  ReadServer s;
  const std::string b = "900719925474099";  // 2^53 is b followed by 2
  // The digit in a key is the distance from 2^53, "m" marks a negative and "r" a real. As doubles,
  // p3 (2^53 + 3) and p5 (2^53 + 5) both become 2^53 + 4, and p7 and p9 both become 2^53 + 8, so
  // only exact comparison can order them.
  const std::vector<std::pair<std::string, std::string>> recs = {
      {"p1", b + "3"}, {"p3", b + "5"},        {"p5", b + "7"},  {"p7", b + "9"},  {"p2r", b + "4.0"},
      {"p0", b + "2"}, {"p9", "9007199254741001"}, {"small", "3"}, {"m1", "-" + b + "3"},
      {"m3", "-" + b + "5"}, {"m4r", "-" + b + "6.0"}, {"m5", "-" + b + "7"},
  };
  for (const auto& [k, n] : recs) s.put(k, "[ key = \"" + k + "\"; n = " + n + " ]");
  auto c = s.connect();
  struct Case {
    std::string constraint;
    bool desc;
    int32_t k;
    std::vector<std::string> want;  // keys, best first
  };
  // The values of k put the cut between close neighbours. Descending with k = 3 must keep p5 and
  // drop p3, which would be equal as doubles.
  const std::vector<Case> cases = {
      {"", true, 6, {"p9", "p7", "p5", "p3", "p2r", "p1"}},
      {"", true, 3, {"p9", "p7", "p5"}},
      {"n > 100", true, 8, {"p9", "p7", "p5", "p3", "p2r", "p1", "p0"}},
      {"", false, 5, {"m5", "m4r", "m3", "m1", "small"}},
      {"", false, 2, {"m5", "m4r"}},
      {"n > 100", false, 3, {"p0", "p1", "p2r"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.constraint + (tc.desc ? " desc " : " asc ") + std::to_string(tc.k));
    std::vector<std::string> want;
    for (const auto& k : tc.want) want.push_back("key = \"" + k + "\"\n");
    auto got = TopK(c, ctxBG(), "ads", tc.constraint, "n", {"key"}, tc.desc, tc.k);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    collections::ScanStats stats;
    auto counted = TopKStats(c, ctxBG(), "ads", tc.constraint, "n", {"key"}, tc.desc, tc.k, &stats);
    ASSERT_TRUE(counted.has_value()) << counted.error().message();
    EXPECT_EQ(*counted, want);
  }
}

TEST(TopK, ViewReadsItsSealedArchiveToo) {
  testing::ViewServer s;
  auto c = s.vconnect();
  auto got = TopK(c, ctxBG(), "v", "", "n", {"n"}, true, 4);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"n = 11\n", "n = 10\n", "n = 2\n", "n = 1\n"}));
  // This archive holds n = 100, which would lead the descending list above if it belonged to the
  // view "v".
  auto arch = TopK(c, ctxBG(), "arch", "", "n", {"n"}, false, 4);
  ASSERT_TRUE(arch.has_value()) << arch.error().message();
  EXPECT_EQ(*arch, std::vector<std::string>{"n = 100\n"});
}

// An older server answers an operation it does not know with -4.
TEST(TopK, OlderServer) {
  for (bool stats : {false, true}) {
    SCOPED_TRACE(stats);
    testing::FakeClient f;
    // The call blocks until its reply arrives, so it runs on another thread while this one reads
    // the request and answers under the same id.
    auto call = std::async(std::launch::async, [&] {
      return stats ? TopKStats(f.c, ctxBG(), "ads", "", "n", {}, true, 1, nullptr)
                   : TopK(f.c, ctxBG(), "ads", "", "n", {}, true, 1);
    });
    std::string sent = f.conn->next();
    const uint64_t id = testing::idOf(sent);
    f.conn->push(resp(id, kStatusBadRequest));
    std::string end = resp(id, kStatusEnd);
    putU32(end, 1);
    f.conn->push(end);
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNoTopK)) << got.error().message();
    (void)f.c->Close();
  }
}

}  // namespace
}  // namespace rovel::dbrpc
