/*
 * Checks the raw read calls in two settings: against a ReadServer holding ten known records, and
 * against a FakeClient whose replies are frames built by hand. Table-driven tests go through run,
 * which gives the whole-result and streaming forms one return type, so one loop can judge both.
 * With a FakeClient the call runs on a second thread, because it cannot finish until the test
 * thread has read the request, taken its id and pushed the answering frames.
 */
#include "rovel/dbrpc/client/raw_reads.h"

#include <gtest/gtest.h>

#include <future>

#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/testing/test_conn.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;

// Records k0 to k9 with n from 0 to 9 and m one higher, so row counts follow from the constraint:
// n > 6 leaves 7, 8 and 9. ClaimId is the private attribute the tests expect to be hidden or
// refused.
struct TenRecords : ReadServer {
  TenRecords() {
    for (int i = 0; i < 10; ++i)
      put("k" + std::to_string(i), "[ MyType = \"Job\"; n = " + std::to_string(i) + "; m = n + 1; ClaimId = 5 ]");
  }
};

enum class Call { Raw, Project, Refs, RefsStats, RawStream, ProjectStream, RefsStream };

// The whole-result forms return straight from the switch; the streaming forms break out of it with
// their rows gathered by onRow and their status in st. Names is ignored by the forms that do not
// project.
base::Result<std::vector<std::string>> run(Call call, const std::shared_ptr<Client>& c, std::string_view table,
                                           std::string_view constraint, int32_t limit, const Names& names) {
  std::vector<std::string> rows;
  auto onRow = [&](std::string_view s) {
    // Copies the text into a string that rows owns, so nothing kept here depends on the view after
    // the callback returns.
    rows.emplace_back(s);
    return true;
  };
  base::Status st;
  switch (call) {
    case Call::Raw:
      return QueryRawTable(c, ctxBG(), table, constraint, limit);
    case Call::Project:
      return QueryRawProject(c, ctxBG(), table, constraint, limit, names);
    case Call::Refs:
      return QueryRawProjectRefs(c, ctxBG(), table, constraint, limit, names);
    case Call::RefsStats:
      // The null stats pointer makes this case cover a caller that wants no counters.
      st = QueryRawProjectRefsStreamStats(c, ctxBG(), table, constraint, limit, onRow, names, nullptr);
      break;
    case Call::RawStream:
      st = QueryRawTableStream(c, ctxBG(), table, constraint, limit, onRow);
      break;
    case Call::ProjectStream:
      st = QueryRawProjectStream(c, ctxBG(), table, constraint, limit, onRow, names);
      break;
    case Call::RefsStream:
      st = QueryRawProjectRefsStream(c, ctxBG(), table, constraint, limit, onRow, names);
      break;
  }
  // A stream that fails after delivering rows yields just its error; the rows gathered so far are
  // dropped.
  if (!st) return std::unexpected(st.error());
  return rows;
}

// A non-empty error selects the failure checks, and rows is then not looked at.
struct RawCase {
  const char* name;
  Call call;
  std::string table;
  int32_t limit;
  std::string constraint;
  Names names;
  size_t rows;
  std::string error;  // the error text's start; empty: none
};

TEST(RawReads, LimitsProjectionsAndRefusals) {
  TenRecords s;
  auto c = s.connect();
  // Limits of 0 and -1 both mean no limit, giving all ten rows, while 3 cuts the ten matches of n
  // >= 0 to three. The same refusals are expected from plain, projected and streaming calls.
  const std::vector<RawCase> cases = {
      {"raw all", Call::Raw, "ads", 0, "", {}, 10, ""},
      {"raw negative limit", Call::Raw, "ads", -1, "true", {}, 10, ""},
      {"raw limit 3", Call::Raw, "ads", 3, "n >= 0", {}, 3, ""},
      {"raw stream limit 3", Call::RawStream, "ads", 3, "n >= 0", {}, 3, ""},
      {"raw none match", Call::Raw, "ads", 0, "n > 100", {}, 0, ""},
      {"project limit 2", Call::Project, "ads", 2, "n < 5", {"n"}, 2, ""},
      {"project stream", Call::ProjectStream, "ads", 0, "n < 5", {"n"}, 5, ""},
      {"refs", Call::Refs, "ads", 0, "n == 2", {"m"}, 1, ""},
      {"refs stream", Call::RefsStream, "ads", 4, "", {"m"}, 4, ""},
      {"refs stats", Call::RefsStats, "ads", 0, "n > 6", {"m"}, 3, ""},
      {"no such table", Call::Raw, "nope", 0, "", {}, 0, "dbrpc: no such table: nope"},
      {"no such table projected", Call::Project, "nope", 0, "", {"n"}, 0, "dbrpc: no such table: nope"},
      {"bad constraint", Call::Raw, "ads", 0, "n ==", {}, 0, "dbrpc: rovel-db: bad constraint \"n ==\": "},
      {"private constraint", Call::ProjectStream, "ads", 0, "ClaimId > 1", {}, 0,
       "dbrpc: cannot reference private attribute ClaimId in a constraint"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = run(tc.call, c, tc.table, tc.constraint, tc.limit, tc.names);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // Compared as a prefix: the bad constraint case stops after its second colon, so the detail
      // that follows is left open.
      EXPECT_EQ(got.error().message().substr(0, tc.error.size()), tc.error);
      // The error must also be recognised as one the server sent, not merely carry the right text.
      ASSERT_NE(AsServerError(got.error()), nullptr);
      // A refused call has no rows, so the checks below must not reach it.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), tc.rows);
    // This connection was made without IncludePrivate, so ClaimId must be missing even from
    // unprojected rows, though each stored record has it.
    for (const auto& row : *got) EXPECT_EQ(row.find("ClaimId"), std::string::npos) << row;
  }
}

TEST(RawReads, RowsAreRecordTextWithTheTypeFirst) {
  TenRecords s;
  auto rows = QueryRawTable(s.connect(), ctxBG(), "ads", "n == 4", 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ((*rows)[0].rfind("MyType = \"Job\"\n", 0), 0u) << (*rows)[0];
  EXPECT_NE((*rows)[0].find("n = 4\n"), std::string::npos);
  // A second connection to the same server, now with IncludePrivate, shows that ClaimId is stored
  // and that its absence elsewhere comes from filtering.
  auto priv = QueryRawTable(s.connect([] {
    ServeOptions o;
    o.IncludePrivate = true;
    return o;
  }()), ctxBG(), "ads", "n == 4", 0);
  ASSERT_TRUE(priv.has_value());
  EXPECT_NE((*priv)[0].find("ClaimId = 5"), std::string::npos);
}

TEST(RawReads, StatsTrailerFillsTheCounters) {
  TenRecords s;
  collections::ScanStats st;
  // A stale value shows whether the trailer replaces the counter or adds to it: adding the three
  // matches would give 1002.
  st.RowsMatched = 999;
  size_t rows = 0;
  auto r = QueryRawProjectRefsStreamStats(
      s.connect(), ctxBG(), "ads", "n >= 7", 0,
      [&](std::string_view) {
        ++rows;
        return true;
      },
      {"n"}, &st);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(st.RowsMatched, 3);
  // All ten records are visited although three match n >= 7.
  EXPECT_EQ(st.RecordsVisited, 10);
}

TEST(RawReads, CallbackStopIsNoError) {
  TenRecords s;
  auto c = s.connect();
  int seen = 0;
  // The first row gives 1 < 2 and goes on, the second gives 2 < 2 and stops, so seen ends at 2
  // with eight matching rows undelivered.
  auto r = QueryRawTableStream(c, ctxBG(), "ads", "", 0, [&](std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(seen, 2);
  // The connection goes on serving.
  auto again = QueryRaw(c, ctxBG(), "n == 1");
  // Rows left over from the stopped stream must not leak into this answer, which holds the single
  // record with n = 1.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u);
}

TEST(RawReads, KeysOfMatchingRecords) {
  TenRecords s;
  auto c = s.connect();
  auto keys = QueryKeysTable(c, ctxBG(), "ads", "n < 3");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  // Sorted first, so the test does not depend on the order in which keys arrive.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"k0", "k1", "k2"}));
  std::vector<std::string> streamed;
  ASSERT_TRUE(QueryKeys(c, ctxBG(), "n == 9", [&](std::string_view k) {
                streamed.emplace_back(k);
                return true;
              }).has_value());
  EXPECT_EQ(streamed, (std::vector<std::string>{"k9"}));
  auto none = QueryKeysTable(c, ctxBG(), "nope", "true");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "dbrpc: no such table: nope");
}

// An older server answers the operations it does not know with -4.
std::string answerBadRequest(testing::FakeClient& f) {
  // Replies must carry the id of the request they answer, so the request is read before a reply
  // can be built.
  std::string sent = f.conn->next();
  const uint64_t id = testing::idOf(sent);
  f.conn->push(resp(id, kStatusBadRequest));
  std::string end = resp(id, kStatusEnd);
  // The end frame carries the number of frames sent before it, here the one refusal.
  putU32(end, 1);
  f.conn->push(end);
  return sent;
}

// The three reference-chasing forms turn the refusal into ErrNoRefsProjection, while the plain
// projection keeps the general ErrBadRequest.
TEST(RawReads, OlderServerWithoutReferenceChasing) {
  struct Case {
    const char* name;
    Call call;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"refs", Call::Refs, &ErrNoRefsProjection},
      {"refs stream", Call::RefsStream, &ErrNoRefsProjection},
      {"refs stats", Call::RefsStats, &ErrNoRefsProjection},
      {"project", Call::Project, &ErrBadRequest},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::FakeClient f;
    // The lambda borrows tc and f by reference, which holds because the call is joined by get
    // before either goes out of scope.
    auto call = std::async(std::launch::async, [&] { return run(tc.call, f.c, "ads", "", 0, {"n"}); });
    (void)answerBadRequest(f);
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), *tc.want)) << got.error().message();
    (void)f.c->Close();
  }
}

// Older servers sent fewer counter groups; what is absent reads as zero.
TEST(RawReads, OlderTrailerLayouts) {
  struct Case {
    const char* name;
    int counters;
  };
  for (const auto& tc : std::vector<Case>{{"seven", 7}, {"eleven", 11}, {"twelve", 12}, {"thirteen", 13},
                                          {"seventeen", 17}}) {
    SCOPED_TRACE(tc.name);
    testing::FakeClient f;
    collections::ScanStats st;
    auto call = std::async(std::launch::async, [&] {
      return QueryRawProjectRefsStreamStats(
          f.c, ctxBG(), "ads", "", 0, [](std::string_view) { return true; }, {}, &st);
    });
    std::string sent = f.conn->next();
    const uint64_t id = testing::idOf(sent);
    std::string trailer = resp(id, kStatusScanStats);
    // Each counter holds its own position, so a field's value tells which slot it was read from.
    // The first is -2 instead, to check that a negative 32-bit value survives widening.
    for (int i = 1; i <= tc.counters; ++i) putI32(trailer, i == 1 ? -2 : i);
    f.conn->push(trailer);
    std::string end = resp(id, kStatusEnd);
    putU32(end, 1);
    f.conn->push(end);
    // The other thread writes st, so it must be joined before the counters are read.
    ASSERT_TRUE(call.get().has_value());
    EXPECT_EQ(st.SegmentsTotal, -2);  // sign-extended
    EXPECT_EQ(st.RowsMatched, 7);
    // With seven counters this and the later fields stay 0; with eleven this one reads 11 while
    // Tier is still 0.
    EXPECT_EQ(st.IndexCandidates, tc.counters >= 11 ? 11 : 0);
    EXPECT_EQ(static_cast<int64_t>(st.Tier), tc.counters >= 12 ? 12 : 0);
    EXPECT_EQ(st.SegmentsOrderSkipped, tc.counters >= 13 ? 13 : 0);
    EXPECT_EQ(st.ExprRowRecords, tc.counters >= 17 ? 17 : 0);
    (void)f.c->Close();
  }
}

TEST(RawReads, RequestPayloads) {
  testing::FakeClient f;
  auto call = std::async(std::launch::async,
                         [&] { return QueryRawProject(f.c, ctxBG(), "jobs", "x > 1", 5, {"A", "b"}); });
  std::string sent = f.conn->next();
  // The expected body in wire order: op byte, table, limit, constraint, number of names, then the
  // names in the caller's order and spelling.
  std::string want(1, static_cast<char>(op::QueryRawProj));
  putStr(want, "jobs");
  putI32(want, 5);
  putStr(want, "x > 1");
  putI32(want, 2);
  putStr(want, "A");
  putStr(want, "b");
  // Skips the eight bytes that come ahead of the op byte.
  EXPECT_EQ(sent.substr(8), want);
  const uint64_t id = testing::idOf(sent);
  // A good row arrives before the error, and the call must still fail as a whole.
  f.conn->push(testing::item(id, "A = 1\n"));
  f.conn->push(resp(id, kStatusError) + [] {
    std::string e;
    putStr(e, "boom");
    return e;
  }());
  std::string end = resp(id, kStatusEnd);
  // Two frames came before the end: the row and the error.
  putU32(end, 2);
  f.conn->push(end);
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dbrpc: boom");
  (void)f.c->Close();
}

}  // namespace
}  // namespace rovel::dbrpc
