/*
 * Sends hand-encoded read requests to a test server and checks the frames that come back: item
 * frames for rows, an error frame for a refusal, then the end frame. A case stores its records
 * first, opens a connection whose options decide whether private attributes may be seen, and
 * passes rawStream a closure that writes the body. The closures put the fields in the order the
 * server reads them, so a changed order or a left-out field makes a different or a short request.
 * The query log arrives separately from the frames and is waited for.
 */
#include "rovel/dbrpc/reads/read_ops.h"

#include <gtest/gtest.h>

#include <atomic>

#include "rovel/collections/query/old_lines.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/gen_test_util.h"
#include "rovel/dbrpc/client/reads.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::dbrpc {
namespace {

using testing::Frames;
using testing::rawStream;
using testing::ReadServer;

// The body of a Query: table, limit, constraint. QueryRaw and MatchSorted take the same three
// fields, so later cases reuse it. The closure keeps views, not copies, of table and constraint;
// their text must live until the request has been written.
std::function<void(std::string&)> query(std::string_view table, int32_t limit, std::string_view constraint) {
  return [=](std::string& f) {
    putStr(f, table);
    putI32(f, limit);
    putStr(f, constraint);
  };
}

// The query log is handed over after the last frame has gone out.
void waitFor(const std::function<bool()>& cond) {
  // Polls for at most 400 times 5 ms, about two seconds, and returns either way. It does not say
  // whether cond came true, so a caller has to check the state again afterwards.
  for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Options for a connection that may name private attributes in constraints and receive them in
// records.
ServeOptions withPrivate() {
  ServeOptions o;
  o.IncludePrivate = true;
  return o;
}

// One request and its outcome. error is the start of the expected refusal, because a parse failure
// goes on with the parser's own text; an empty error means that no refusal may come.
struct QueryCase {
  const char* name;
  std::string table;
  int32_t limit;
  std::string constraint;
  ServeOptions opts;
  size_t items;
  std::string error;
};

// Runs the table of cases over one server, each on its own connection, since the private-attribute
// option belongs to the connection.
TEST(ReadOps, QueryLimitsAndRefusals) {
  ReadServer s;
  // n runs from 0 to 9 and ClaimId is 7 in each record, so "n < 4" finds 4 rows and "ClaimId == 7"
  // finds all 10 once private attributes are allowed.
  for (int i = 0; i < 10; ++i) s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; ClaimId = 7 ]");
  const std::vector<QueryCase> cases = {
      {"no limit", "ads", 0, "n >= 0", {}, 10, ""},
      {"negative limit", "ads", -3, "n >= 0", {}, 10, ""},
      {"limit one", "ads", 1, "n >= 0", {}, 1, ""},
      {"limit above matches", "ads", 50, "n < 4", {}, 4, ""},
      {"no such table", "nope", 0, "true", {}, 0, "no such table: nope"},
      {"bad constraint", "ads", 0, "n ==", {}, 0, "rovel-db: bad constraint \"n ==\": "},
      {"private attribute", "ads", 0, "ClaimId == 7", {}, 0,
       "cannot reference private attribute ClaimId in a constraint"},
      {"private allowed", "ads", 0, "ClaimId == 7", withPrivate(), 10, ""},
      {"dynamic reference", "ads", 0, "eval(strcat(\"n\", \"\")) > 1", {}, 0,
       "cannot use a dynamic attribute reference in a constraint: its target cannot be checked against the "
       "private-attribute rules"},
      {"eval of a literal is checked", "ads", 0, "eval(\"ClaimId\") == 7", {}, 0,
       "cannot reference private attribute ClaimId in a constraint"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.connect(tc.opts);
    Frames f = rawStream(c, op::Query, query(tc.table, tc.limit, tc.constraint));
    // This holds for the refused cases as well: an error frame does not replace a proper end of
    // the stream.
    EXPECT_TRUE(f.end.has_value()) << f.end.error().message();
    EXPECT_EQ(f.items().size(), tc.items);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(f.error().rfind(tc.error, 0), 0u) << f.error();
    // An empty prefix fits any text, so the cases without a refusal need this second check to
    // notice an unexpected one.
    if (tc.error.empty()) {
      EXPECT_EQ(f.error(), "");
    }
  }
}

// Reads one stored record over two connections; the difference in the text comes from the
// connection's option, not from the data.
TEST(ReadOps, RecordsLeaveOutPrivateAttributesUnlessAllowed) {
  ReadServer s;
  s.put("a", "[ n = 1; ClaimId = \"x\" ]");
  auto plain = rawStream(s.connect(), op::Query, query("ads", 0, "true"));
  ASSERT_EQ(plain.items().size(), 1u);
  EXPECT_EQ(plain.items()[0].find("ClaimId"), std::string::npos);
  auto priv = rawStream(s.connect(withPrivate()), op::Query, query("ads", 0, "true"));
  ASSERT_EQ(priv.items().size(), 1u);
  EXPECT_NE(priv.items()[0].find("ClaimId"), std::string::npos);
}

// A request cut off after its table name is refused, yet its log record still carries the
// operation, the user and the field that could be read.
TEST(ReadOps, ShortPayloadIsBadRequestAndStillLogged) {
  ReadServer s;
  // Atomic because waitFor polls it without taking mu. The callback raises it last, after the
  // strings are set.
  std::atomic<int> logged{0};
  std::string op, table;
  ServeOptions o;
  o.Peer = "alice";
  std::mutex mu;
  std::string user;
  o.QueryLog = [&](const QueryLog& l) {
    std::lock_guard g(mu);
    op = l.Op;
    table = l.Table;
    user = l.User;
    ++logged;
  };
  auto c = s.connect(o);
  // Only the table name is written; the limit and the constraint are missing, which makes the
  // payload short.
  Frames f = rawStream(c, op::Query, [](std::string& b) { putStr(b, "ads"); });
  ASSERT_FALSE(f.status.empty());
  EXPECT_EQ(f.status[0], kStatusBadRequest);
  EXPECT_TRUE(f.end.has_value());
  waitFor([&] { return logged.load() == 1; });
  EXPECT_EQ(logged.load(), 1);
  // The strings are shared with the log callback, so they are read under the same lock.
  std::lock_guard g(mu);
  EXPECT_EQ(op, "Query");
  EXPECT_EQ(table, "ads");
  EXPECT_EQ(user, "alice");
}

// Rows in the log counts what was sent, not what the table holds: of five records, limit 3 gives
// 3, and "n > 2" gives 2 (n = 3 and n = 4).
TEST(ReadOps, QueryLogCountsRows) {
  ReadServer s;
  for (int i = 0; i < 5; ++i) s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + " ]");
  std::mutex mu;
  std::vector<QueryLog> logs;
  ServeOptions o;
  o.QueryLog = [&](const QueryLog& l) {
    std::lock_guard g(mu);
    logs.push_back(l);
  };
  auto c = s.connect(o);
  (void)rawStream(c, op::Query, query("ads", 3, "n >= 0"));
  (void)rawStream(c, op::QueryKeys, [](std::string& b) {
    putStr(b, "ads");
    putStr(b, "n > 2");
  });
  // The predicate takes mu itself, so the lock must not be held around waitFor; it is taken again
  // below for the checks.
  waitFor([&] {
    std::lock_guard g(mu);
    return logs.size() == 2;
  });
  std::lock_guard g(mu);
  ASSERT_EQ(logs.size(), 2u);
  // Each record is written as its stream returns, after the end frame: the
  // second stream's may come first.
  if (logs[0].Op != "Query") std::swap(logs[0], logs[1]);
  EXPECT_EQ(logs[0].Op, "Query");
  EXPECT_EQ(logs[0].Limit, 3);
  EXPECT_EQ(logs[0].Rows, 3);
  EXPECT_EQ(logs[0].Constraint, "n >= 0");
  EXPECT_EQ(logs[1].Op, "QueryKeys");
  EXPECT_EQ(logs[1].Rows, 2);
}

// A key may hold any byte, here 0x01 in the middle, and has to arrive unescaped and whole. The
// explicit length 3 states the key's size in bytes.
TEST(ReadOps, QueryKeysSendsRawKeysWithoutLimit) {
  ReadServer s;
  s.put(std::string("a\x01z", 3), "[ n = 1 ]");
  s.put("b", "[ n = 2 ]");
  auto f = rawStream(s.connect(), op::QueryKeys, [](std::string& b) {
    // The body of QueryKeys has no limit between the table and the constraint.
    putStr(b, "ads");
    putStr(b, "n >= 1");
  });
  auto keys = f.items();
  // Sorted first so that the check does not depend on the order in which the table yields its
  // keys.
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], std::string("a\x01z", 3));
}

// The table was opened without time travel, so the collection's own error text reaches the client
// as the refusal.
TEST(ReadOps, QueryAsOfWithoutTimeTravelIsRefused) {
  ReadServer s;
  s.put("a", "[ n = 1 ]");
  auto f = rawStream(s.connect(), op::QueryAsOf, [](std::string& b) {
    putStr(b, "ads");
    putI32(b, 0);
    // The point in time is a u64 that stands between the limit and the constraint.
    putU64(b, 1'000'000'000ull);
    putStr(b, "true");
  });
  EXPECT_EQ(f.error(), "collections: time travel is not enabled on this collection");
}

// Cancels while rows are still being sent and checks that the stream ends in an orderly way, short
// of the full result.
TEST(ReadOps, CancelMidStreamEndsWithTheCountSoFar) {
  ReadServer s;
  // Many padded records make the stream long enough for the cancellation to land before the last
  // row.
  for (int i = 0; i < 3000; ++i) s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; pad = \"" + std::string(200, 'x') + "\" ]");
  auto c = s.connect();
  Frames f = rawStream(c, op::Query, query("ads", 0, "true"), 1);
  // The end frame's count matched the frames that arrived (streamEnd checks it).
  EXPECT_TRUE(f.end.has_value()) << f.end.error().message();
  // The exact number depends on timing, as rows may already be on their way when the server
  // notices the cancellation; only the bounds are fixed.
  EXPECT_LT(f.items().size(), 3000u);
  EXPECT_GE(f.items().size(), 1u);
}

// Ranks records against a request and applies the private-attribute rules to both its Requirements
// and its Rank.
TEST(ReadOps, MatchSortedRanksAndRefusesPrivateReferences) {
  ReadServer s;
  s.put("m1", "[ Memory = 10; ClaimId = 1; Requirements = true ]");
  s.put("m2", "[ Memory = 30; ClaimId = 2; Requirements = true ]");
  s.put("m3", "[ Memory = 20; ClaimId = 3; Requirements = true ]");
  auto match = [](std::string request, int32_t limit) {
    // Unlike query, this closure owns its copy of the request text.
    return [=](std::string& b) {
      putStr(b, "ads");
      putI32(b, limit);
      putStr(b, request);
    };
  };
  // All three records pass Memory > 5 and rank as 30, 20, 10; limit 2 keeps the first two, so the
  // first item must be the one with 30.
  auto f = rawStream(s.connect(), op::MatchSorted, match("Requirements = TARGET.Memory > 5\nRank = TARGET.Memory", 2));
  ASSERT_EQ(f.items().size(), 2u) << f.error();
  EXPECT_NE(f.items()[0].find("30"), std::string::npos);
  EXPECT_EQ(f.items()[0].find("ClaimId"), std::string::npos);

  // Ranking by a private attribute would show the order of its values even with the attribute left
  // out of the records, so Rank is checked like a constraint.
  auto refusedRank = rawStream(s.connect(), op::MatchSorted, match("Requirements = true\nRank = TARGET.ClaimId", 0));
  EXPECT_EQ(refusedRank.error(), "cannot reference private attribute ClaimId in a constraint");
  auto refusedReq = rawStream(s.connect(), op::MatchSorted, match("Requirements = TARGET.ClaimId == 2", 0));
  EXPECT_EQ(refusedReq.error(), "cannot reference private attribute ClaimId in a constraint");
  // What eval(Name) refers to is known only once a record is at hand, so it cannot be checked
  // beforehand and is refused.
  auto dynamic = rawStream(s.connect(), op::MatchSorted, match("Requirements = eval(Name) > 1", 0));
  EXPECT_EQ(dynamic.error().rfind("cannot use a dynamic attribute reference in a constraint", 0), 0u);
  // With private attributes allowed the same Rank works, and ClaimId = 3 comes first as the
  // highest.
  auto allowed = rawStream(s.connect(withPrivate()), op::MatchSorted, match("Requirements = true\nRank = TARGET.ClaimId", 0));
  ASSERT_EQ(allowed.items().size(), 3u) << allowed.error();
  EXPECT_NE(allowed.items()[0].find("ClaimId = 3"), std::string::npos);
  auto unparsable = rawStream(s.connect(), op::MatchSorted, match("Requirements = = (", 0));
  EXPECT_NE(unparsable.error(), "");
}

// A view number out of range is not a refusal: the stream ends without an item and without an
// error.
TEST(ReadOps, OrderedOutOfRangeViewIsEmpty) {
  ReadServer s;
  s.put("a", "[ n = 1 ]");
  for (int32_t view : {-1, 0}) {
    auto f = rawStream(s.connect(), op::Ordered, [&](std::string& b) {
      putStr(b, "ads");
      putI32(b, view);
      putStr(b, "");
    });
    EXPECT_TRUE(f.end.has_value());
    EXPECT_TRUE(f.items().empty());
    EXPECT_EQ(f.error(), "");
  }
}

// ---- raw record text ----

std::function<void(std::string&)> project(std::string_view table, int32_t limit, std::string_view constraint,
                                          std::vector<std::string> names) {
  // The body of a projected raw read: the query fields, then an i32 count and that many names. The
  // names are copied into the closure; table and constraint remain views.
  return [=](std::string& f) {
    putStr(f, table);
    putI32(f, limit);
    putStr(f, constraint);
    putI32(f, static_cast<int32_t>(names.size()));
    for (const auto& n : names) putStr(f, n);
  };
}

// Checks the row text itself, without a server: type lines first, a line feed after every line,
// and no line for an empty type.
TEST(RawAdText, TypesFirstEveryLineEnded) {
  std::vector<std::string_view> lines = {"a = 1", "b = \"x\""};
  EXPECT_EQ(rawAdText(lines, "Job", "Machine"), "MyType = \"Job\"\nTargetType = \"Machine\"\na = 1\nb = \"x\"\n");
  EXPECT_EQ(rawAdText(lines, "", ""), "a = 1\nb = \"x\"\n");
  EXPECT_EQ(rawAdText({}, "", ""), "");
  // A quote inside a type is escaped, so the literal still ends where it should.
  EXPECT_EQ(rawAdText({}, "a\"b", ""), "MyType = \"a\\\"b\"\n");
  // Written as it is, the line feed would end the MyType line and make the rest read as another
  // attribute, so no text is produced.
  EXPECT_EQ(rawAdText({}, "a\nInjected = 1", ""), std::nullopt);
}

// Parses a raw row with the old-syntax parser and compares values, which shows that the escaping
// survives the round trip.
TEST(ReadOps, RawRowsReadBackToTheStoredRecord) {
  ReadServer s;
  s.put("a", "[ MyType = \"Jo\\\"b\"; TargetType = \"Machine\"; n = 3; s = \"q\\\"uote\" ]");
  s.put("b", "[ MyType = \"x\\ny = 2\"; n = 4 ]");
  auto f = rawStream(s.connect(), op::QueryRaw, query("ads", 0, ""));
  ASSERT_TRUE(f.end.has_value());
  // The record whose type holds a line feed cannot be written as lines.
  ASSERT_EQ(f.items().size(), 1u) << f.error();
  auto back = ParseOld(f.items()[0]);
  ASSERT_TRUE(back.has_value()) << f.items()[0];
  EXPECT_EQ((*back)->EvaluateAttrString("MyType"), "Jo\"b");
  EXPECT_EQ((*back)->EvaluateAttrString("s"), "q\"uote");
  // Had the other record's type been split at its line feed, y would have turned up as an
  // attribute.
  EXPECT_FALSE((*back)->EvaluateAttrString("y").has_value());
}

// Covers the three projected raw reads: what a row holds, the statistics trailer, and the refusals
// of malformed name lists.
TEST(ReadOps, RawProjectionLimitsTrailerAndRefusals) {
  ReadServer s;
  for (int i = 0; i < 10; ++i)
    s.put("k" + std::to_string(i), "[ n = " + std::to_string(i) + "; m = n + 1; ClaimId = 5 ]");
  auto c = s.connect();
  // N is asked for in upper case and still finds n, which comes back in its stored spelling.
  // ClaimId in the name list is dropped from the rows; it does not refuse the request.
  auto f = rawStream(c, op::QueryRawProj, project("ads", 3, "n >= 0", {"N", "ClaimId"}));
  ASSERT_EQ(f.items().size(), 3u) << f.error();
  EXPECT_EQ(f.items()[0].find("ClaimId"), std::string::npos);
  EXPECT_NE(f.items()[0].find("n = "), std::string::npos);

  // No record has n above 100, so the trailer is the sole frame before the end: it is sent even
  // when there are no rows.
  auto st = rawStream(c, op::QueryRawProjRefsStats, project("ads", 0, "n > 100", {"m"}));
  ASSERT_EQ(st.status.size(), 1u);
  EXPECT_EQ(st.status[0], kStatusScanStats);
  EXPECT_EQ(st.body[0].size(), 17u * 4);
  EXPECT_TRUE(st.end.has_value());

  // m is stored as n + 1, so this form also sends n, which m refers to; the row can then be
  // evaluated by itself.
  auto refs = rawStream(c, op::QueryRawProjectRefs, project("ads", 1, "n == 2", {"m"}));
  ASSERT_EQ(refs.items().size(), 1u) << refs.error();
  EXPECT_NE(refs.items()[0].find("n = 2"), std::string::npos);

  auto neg = rawStream(c, op::QueryRawProj, [](std::string& b) {
    putStr(b, "ads");
    putI32(b, 0);
    putStr(b, "");
    putI32(b, -1);
  });
  ASSERT_FALSE(neg.status.empty());
  EXPECT_EQ(neg.status[0], kStatusBadRequest);
  // A count this large with no bytes behind it must fail before any memory is sized by it, just as
  // the negative count above does.
  auto huge = rawStream(c, op::QueryRawProj, [](std::string& b) {
    putStr(b, "ads");
    putI32(b, 0);
    putStr(b, "");
    putI32(b, 1 << 30);
  });
  ASSERT_FALSE(huge.status.empty());
  EXPECT_EQ(huge.status[0], kStatusBadRequest);
  auto nope = rawStream(c, op::QueryRaw, query("nope", 0, ""));
  EXPECT_EQ(nope.error(), "no such table: nope");
  auto priv = rawStream(c, op::QueryRaw, query("ads", 0, "ClaimId > 1"));
  EXPECT_EQ(priv.error(), "cannot reference private attribute ClaimId in a constraint");
}

TEST(ReadOps, UnknownToOlderReadersStaysBadRequest) {
  ReadServer s;
  // The body ends after the table name, so the reads of the later TopK fields fail and the request
  // is refused before the table is looked up.
  auto f = rawStream(s.connect(), op::TopK, [](std::string& b) { putStr(b, "ads"); });
  ASSERT_FALSE(f.status.empty());
  EXPECT_EQ(f.status[0], kStatusBadRequest);
}

using testing::ViewServer;

// A view yields its three live rows first and then the two rows of its sealed archive, n = 10 and
// n = 11.
TEST(ReadOps, ViewsReadLiveRowsThenTheSealedArchive) {
  ViewServer s;
  auto c = s.vconnect();
  auto all = rawStream(c, op::Query, query("v", 0, "true"));
  ASSERT_EQ(all.items().size(), 5u) << all.error();
  auto sealedRow = [](const std::string& t) {
    return t.find("n = 10") != std::string::npos || t.find("n = 11") != std::string::npos;
  };
  // Sealed rows come last.
  EXPECT_TRUE(sealedRow(all.items()[3]) && sealedRow(all.items()[4]));
  EXPECT_FALSE(sealedRow(all.items()[0]) || sealedRow(all.items()[1]) || sealedRow(all.items()[2]));
  // The live rows alone fill a limit of 3, so no sealed row may appear; a limit of 4 takes exactly
  // one row from the archive, since the limit spans both.
  auto limited = rawStream(c, op::Query, query("v", 3, "true"));
  EXPECT_EQ(limited.items().size(), 3u);
  for (const auto& t : limited.items()) EXPECT_FALSE(sealedRow(t));
  auto four = rawStream(c, op::Query, query("v", 4, "true"));
  EXPECT_EQ(four.items().size(), 4u);
  auto proj = rawStream(c, op::QueryRawProj, project("v", 0, "", {"n"}));
  EXPECT_EQ(proj.items().size(), 5u);
  auto stats = rawStream(c, op::QueryRawProjRefsStats, project("v", 0, "", {"n"}));
  EXPECT_EQ(stats.items().size(), 5u);
  EXPECT_EQ(stats.status[stats.status.size() - 1], kStatusScanStats);
  // A view does not serve unprojected raw rows, although the projected reads above do serve it.
  auto raw = rawStream(c, op::QueryRaw, query("v", 0, ""));
  ASSERT_FALSE(raw.status.empty());
  EXPECT_EQ(raw.status[0], kStatusBadRequest);
  auto asOfKeys = rawStream(c, op::QueryKeys, [](std::string& b) {
    putStr(b, "v");
    putStr(b, "true");
  });
  EXPECT_EQ(asOfKeys.items().size(), 3u);  // the live rows only
}

// An archive refuses record reads with a text that names the reason or the operation to use
// instead, while a projected raw read answers from it.
TEST(ReadOps, ArchivesAreRefusedByRecordReadsAndServedByProjections) {
  ViewServer s;
  auto c = s.vconnect();
  const std::string q = "archive table \"arch\": ";
  EXPECT_EQ(rawStream(c, op::Query, query("arch", 0, "")).error(),
            q + "Query is not served from an archive; use ArchiveQuery, which answers newest-first with the limit "
                "pushed down");
  EXPECT_EQ(rawStream(c, op::QueryRaw, query("arch", 0, "")).error(),
            q + "QueryRaw is not served from an archive; use QueryRawProject, which does read one");
  EXPECT_EQ(rawStream(c, op::MatchSorted, query("arch", 0, "")).error(),
            q + "matchmaking ranks live ads; an archive holds completed records");
  // With an empty name list the row still carries n: no names means no narrowing.
  auto rows = rawStream(c, op::QueryRawProj, project("arch", 0, "", {}));
  ASSERT_EQ(rows.items().size(), 1u) << rows.error();
  EXPECT_EQ(rows.items()[0], "n = 100\n");
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// Record texts of a scan, on the workers and in the serial walk, where they
// are written from the stored bytes, against the record trees' texts.
TEST(ReadOps, ScannedRecordTextsAreTheTreesTexts) {
  // 4 has the scan use parallel workers, 1 the serial walk; both have to give the same texts.
  for (int par : {4, 1}) {
    SCOPED_TRACE(par);
    ReadServer s;
    db::TableConfig cfg;
    cfg.QueryPar = par;
    auto d = db::DB::OpenConfig(cfg);
    ASSERT_TRUE(d.has_value());
    s.cat->Add("big", *d);
    const std::string pad(300, 'p');
    // Forms where two text writers could easily differ: escapes, reals with negative zero, nested
    // lists and records, missing operands, a private attribute, and names that differ only in
    // case.
    const std::vector<std::string> fixed = {
        "[ Owner = \"alice\"; Args = \"-c \\\"x\\\\y\\\" \\t\"; Cpus = 4; Mem = 2.5e3; r = -0.0; big = 1e300 ]",
        "[ Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory); l = { 1, { }, [ q = 1 ] } ]",
        "[ e = error; u = undefined; f = strcat(\"a\", b); c = x ? y : z; el = a ?: 1; sub = l[2]; sel = r.Name ]",
        "[ ClaimId = \"secret\"; Pub = 1; s = \"line\\nfeed\"; n = - -x ]",
        "[ a = 1; A = 2 ]",
    };
    auto t = (*d)->Begin();
    std::size_t n = 0;
    int fromBytes = 0;
    for (uint32_t i = 0; i < 4000; i++) {
      std::string text;
      if (i < fixed.size()) {
        text = fixed[i];
      } else {
        rovel::wire::testing::RecordGen gen(i);
        text = gen.Record(i % 4);
        // Puts the pad in front of the closing bracket. The separator is needed only after an
        // existing attribute; a text of at most 4 characters is taken as an empty record.
        text.insert(text.size() - 1, std::string(text.size() > 4 ? "; " : "") + "Pad = \"" + pad + "\"");
      }
      auto tree = parser::ParseRovel(text);
      // Texts that do not parse are skipped, so n, not 4000, is the number of records stored.
      if (!tree) continue;
      std::string inl;
      std::string out;
      // Either step may decline a record. Counting the successes shows that the bytes path is
      // really exercised; otherwise the comparison below could pass on tree texts alone.
      if (rovel::wire::EncodeInline(inl, tree->get()) && collections::AppendRecordTextWire(out, inl, nullptr, false)) {
        fromBytes++;
      }
      t->NewRovel("k" + std::to_string(i), *tree);
      n++;
    }
    ASSERT_TRUE(t->Commit());
    EXPECT_GT(fromBytes, 1000);
    for (bool priv : {false, true}) {
      SCOPED_TRACE(priv);
      std::vector<std::string> want;
      (*d)->ForEach([&](const ast::RovelPtr& ad) {
        auto rec = Rovel::FromAST(ad);
        want.push_back(priv ? rec->StringWithPrivate() : rec->String());
        return true;
      });
      auto c = s.connect(priv ? withPrivate() : ServeOptions{});
      auto got = QueryTable(c, testing::bg(), "big", "true", 0);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(want.size(), n);
      // Both sides are sorted because the workers need not deliver rows in the order of ForEach.
      std::sort(want.begin(), want.end());
      std::sort(got->begin(), got->end());
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

// Records the propose hook it is given.
class HookRecorder : public Operations {
 public:
  void setProposeHook(ProposeFunc hook, bool wire) override {
    // True only for a hook that can be called, so an empty one passed on would be noticed.
    got = static_cast<bool>(hook);
    gotWire = wire;
  }
  bool got = false;
  bool gotWire = false;
};

TEST(ReadOps, PassesTheProposeHookToTheCommits) {
  auto next = std::make_shared<HookRecorder>();
  // No catalog is given, as handing the hook on involves no table.
  ReadOps ops(nullptr, next);
  ops.setProposeHook([](std::string_view, const std::vector<WriteOp>&) -> base::Status { return {}; }, true);
  EXPECT_TRUE(next->got);
  EXPECT_TRUE(next->gotWire);
}

}  // namespace
}  // namespace rovel::dbrpc
