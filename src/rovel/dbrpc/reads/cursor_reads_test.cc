/*
 * Checks the paged listing from end to end: how pages and cursors follow one another, what a
 * snapshot hides, which requests are refused and what the frames and the query log hold. Most
 * tests go through the client functions and pass the cursor of one page into the next request,
 * while the frame tests build or read the bytes by hand. Listing supplies 250 records spread over
 * the shards of the table "ads".
 */
#include "rovel/dbrpc/reads/cursor_reads.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "rovel/collections/store/collection.h"
#include "rovel/dbrpc/client/cursor_client.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/testing/read_test_util.h"
#include "rovel/dbrpc/testing/test_conn.h"

namespace rovel::dbrpc {
namespace {

using testing::ctxBG;
using testing::ReadServer;
using testing::ViewServer;

// 250 records; n counts from 0 in commit order.
struct Listing : ReadServer {
  Listing() {
    for (int i = 0; i < 250; ++i)
      put("k" + std::to_string(i), "[ MyType = \"Job\"; n = " + std::to_string(i) + "; ClaimId = 5 ]");
  }
  // Shards are numbered from 0, so this is one past the last index, where the cursor of a finished
  // listing stands.
  uint32_t shards() { return static_cast<uint32_t>(table("ads")->store().shardCount()); }
};

// pages and more run side by side with one entry per page, so they must have the same length.
struct PageCase {
  const char* name;
  std::string constraint;
  int32_t limit;
  std::vector<size_t> pages;  // rows of each page
  std::vector<bool> more;
};

TEST(CursorReads, PagesWalkTheListing) {
  Listing s;
  auto c = s.connect();
  // A page filled to its limit reports more without knowing whether another match exists. "n <
  // 100" with limit 100 gives 100 rows and more, then an empty page that ends the listing; the 50
  // rows of the first case fall short of the limit and end it at once.
  const std::vector<PageCase> cases = {
      {"100, 100 and 50", "", 100, {100, 100, 50}, {true, true, false}},
      {"limit hit on the last match", "n < 100", 100, {100, 0}, {true, false}},
      {"no limit", "n >= 0", 0, {250}, {false}},
      {"negative limit", "true", -3, {250}, {false}},
      {"nothing matches", "n > 1000", 10, {0}, {false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::SeqCursor at;
    // Shared by the pages of a case, so a row repeated across a page boundary is caught as well.
    std::set<std::string> seen;
    for (size_t p = 0; p < tc.pages.size(); ++p) {
      auto got = QueryRawProjectedFromSeq(c, ctxBG(), "ads", tc.constraint, tc.limit, {"n"}, at);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Texts.size(), tc.pages[p]) << "page " << p;
      EXPECT_EQ(got->Page.More, tc.more[p]) << "page " << p;
      EXPECT_FALSE(got->Page.Err);
      for (const auto& t : got->Texts) {
        // MyType leads each row although only n was asked for.
        EXPECT_EQ(t.rfind("MyType = \"Job\"\nn = ", 0), 0u) << t;
        EXPECT_TRUE(seen.insert(t).second) << "twice: " << t;
      }
      at = got->Page.Next;
    }
    EXPECT_EQ(at.Shard, s.shards());
  }
}

TEST(CursorReads, WritesAfterAPageDoNotShowInTheShardBeingListed) {
  Listing s;
  auto c = s.connect();
  // A limit of 1 stops inside a shard, so the cursor carries the snapshot that the rest of this
  // shard is to be read at.
  auto first = QueryRawProjectedFromSeq(c, ctxBG(), "ads", "", 1, {"n"}, {});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Page.More);
  EXPECT_NE(first->Page.Next.Snapshot, 0u);
  // Every record is overwritten under its own key, so an old value in the next page can only come
  // from the snapshot.
  for (int i = 0; i < 250; ++i) s.put("k" + std::to_string(i), "[ MyType = \"Job\"; n = -1 ]");
  auto rest = QueryRawProjectedFromSeq(c, ctxBG(), "ads", "", 0, {"n"}, first->Page.Next);
  ASSERT_TRUE(rest.has_value());
  // Every record once: the rest of the first page's shard as it stood, the
  // shards after it as they stand now.
  EXPECT_EQ(rest->Texts.size(), 249u);
  // Counts the rows that still show their first value. More than 0 proves that the listed shard
  // was read at its snapshot, and fewer than 249 that later shards were read as they are now.
  size_t old = 0;
  for (const auto& t : rest->Texts) old += t.find("n = -1") == std::string::npos;
  EXPECT_GT(old, 0u);
  EXPECT_LT(old, 249u);
  EXPECT_FALSE(rest->Page.More);
}

TEST(CursorReads, CursorPastTheShardsComesBackUnchanged) {
  Listing s;
  db::SeqCursor past{s.shards() + 5, 7, 9, "k1"};
  auto got = QueryRawProjectedFromSeq(s.connect(), ctxBG(), "ads", "", 10, {}, past);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Texts.empty());
  // With no shard left to read, the cursor comes back as it was sent, its snapshot, sequence and
  // key included.
  EXPECT_EQ(got->Page.Next, past);
  EXPECT_FALSE(got->Page.More);
}

TEST(CursorReads, ReclaimedSnapshotAnswersCursorExpired) {
  Listing s;
  auto& sh = s.table("ads")->store().shard(0);
  {
    // The lock covers only the change to the shard and is released before the request below.
    std::unique_lock l(sh.mu());
    // Raises the reclaimed mark by hand, so the cursor's snapshot 5 lies below 100 and the listing
    // cannot go on from it.
    sh.setGcFloorLocked(100);
  }
  auto got = QueryRawProjectedFromSeq(s.connect(), ctxBG(), "ads", "", 10, {}, db::SeqCursor{0, 5, 5, "x"});
  ASSERT_FALSE(got.has_value());
  const ServerError* se = AsServerError(got.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Msg,
            "cursor expired: collections: the cursor's snapshot has been reclaimed; restart the listing from "
            "the beginning (shard 0: snapshot 5, reclaimed through 100)");
}

TEST(CursorReads, Refusals) {
  ViewServer s;
  struct Case {
    const char* name;
    std::string table, constraint, error;
  };
  const std::vector<Case> cases = {
      {"view", "v", "", "cursor pagination is not available for a view: v"},
      {"archive", "arch", "",
       "archive table \"arch\": cursor pagination is not needed; an archive answers newest-first with the limit "
       "pushed down"},
      {"missing", "nope", "", "no such table: nope"},
      {"bad constraint", "ads", "n >", "rovel-db: bad constraint \"n >\": "},
      {"private attribute", "ads", "ClaimId == 5", "cannot reference private attribute ClaimId"},
  };
  auto c = s.vconnect();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = QueryRawProjectedFromSeq(c, ctxBG(), tc.table, tc.constraint, 10, {}, {});
    ASSERT_FALSE(got.has_value());
    const ServerError* se = AsServerError(got.error());
    ASSERT_NE(se, nullptr) << got.error().message();
    // Compared as a prefix because the text for a bad constraint goes on with the parser's cause.
    EXPECT_EQ(se->Msg.rfind(tc.error, 0), 0u) << se->Msg;
  }
}

// The name list is empty, so whole records are asked for and only IncludePrivate decides whether
// ClaimId appears.
TEST(CursorReads, PrivateAttributesOnlyWithIncludePrivate) {
  Listing s;
  auto plain = QueryRawProjectedFromSeq(s.connect(), ctxBG(), "ads", "n == 3", 0, {}, {});
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->Texts.size(), 1u);
  EXPECT_EQ(plain->Texts[0].find("ClaimId"), std::string::npos);
  ServeOptions o;
  o.IncludePrivate = true;
  auto priv = QueryRawProjectedFromSeq(s.connect(o), ctxBG(), "ads", "n == 3", 0, {}, {});
  ASSERT_TRUE(priv.has_value());
  ASSERT_EQ(priv->Texts.size(), 1u);
  EXPECT_NE(priv->Texts[0].find("ClaimId = 5"), std::string::npos);
}

// The visitor answers false on the third row. The page then holds the zero cursor, which would
// start the listing over, so a caller cannot resume from where it stopped.
TEST(CursorReads, StoppingEarlyGivesTheZeroCursor) {
  Listing s;
  int rows = 0;
  auto page = QueryRawProjectedFromSeqStream(
      s.connect(), ctxBG(), "ads", "", 100, [&](std::string_view) { return ++rows < 3; }, {}, {});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(page->Next, db::SeqCursor{});
  EXPECT_FALSE(page->More);
}

TEST(CursorReads, OlderServerGivesTheNamedError) {
  ReadServer s;
  // A server with an empty set of operations stands for one that does not know this request. The
  // client's error matches both the named error and the bad request beneath it, so callers may
  // test for either.
  auto old = Server::New(s.cat, std::make_shared<Operations>());
  std::vector<std::thread> serving;
  {
    auto c = testing::connectTo(old, serving, {});
    auto got = QueryRawProjectedFromSeq(c, ctxBG(), "ads", "", 10, {}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNoCursorPagination));
    EXPECT_TRUE(base::Is(got.error(), ErrBadRequest));
    EXPECT_EQ(got.error().message(), "dbrpc: server does not support cursor pagination: dbrpc: bad request");
  }
  // The client has gone out of scope by now; closing the server then lets the serving threads
  // finish before they are joined.
  old->Close();
  for (auto& t : serving) t.join();
}

TEST(CursorReads, FramesAndQueryLog) {
  Listing s;
  std::mutex mu;
  std::vector<QueryLog> logs;
  ServeOptions o;
  // The logger runs on the server's side of the connection while the test reads logs, so both take
  // the mutex.
  o.QueryLog = [&](const QueryLog& l) {
    std::lock_guard g(mu);
    logs.push_back(l);
  };
  auto c = s.connect(o);
  // Writes the request by hand: limit 2, the constraint, a zero cursor and the names. names is the
  // count claimed and present the number written, so the two can be made to disagree.
  auto fill = [](int32_t names, int32_t present) {
    return [names, present](std::string& b) {
      putStr(b, "ads");
      putI32(b, 2);
      putStr(b, "n < 5");
      putU64(b, 0);
      putU64(b, 0);
      putU64(b, 0);
      putStr(b, "");
      putI32(b, names);
      for (int32_t i = 0; i < present; ++i) putStr(b, "n");
    };
  };
  testing::Frames f = testing::rawStream(c, op::QueryRawProjSeq, fill(1, 1));
  // The end frame closes the stream (f.end) rather than showing as a frame.
  ASSERT_EQ(f.status, (std::vector<int32_t>{kStatusItem, kStatusItem, kStatusPage}));
  EXPECT_TRUE(f.end.has_value());
  // More, Shard, Snapshot, Seq, then the key: 41 bytes and the key behind the head.
  reader t(f.body[2]);
  db::SeqPage page;
  ASSERT_TRUE(readSeqTrailer(t, page));
  // The 29 bytes are 1 for More, 24 for the three u64 fields and 4 for the length of the key.
  EXPECT_EQ(f.body[2].size(), 29u + page.Next.Key.size());
  EXPECT_EQ(f.body[2][0], 1);
  // The shard fills bytes 1 to 8 with the low byte first, so its upper half starts at 5.
  EXPECT_EQ(f.body[2].substr(5, 4), std::string(4, '\0'));  // the shard's upper half
  EXPECT_FALSE(page.Next.Key.empty());
  // A count that the bytes left cannot hold, and one below zero.
  for (int32_t bad : {4, -1}) {
    testing::Frames b = testing::rawStream(c, op::QueryRawProjSeq, fill(bad, 3));
    ASSERT_FALSE(b.status.empty());
    EXPECT_EQ(b.status[0], kStatusBadRequest);
  }
  // The record is handed over when the server's function returns, after the last frame, so the
  // client can get here first. The wait lasts about two seconds at most, and the mutex is released
  // during each sleep so the logger can get in.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard g(mu);
    if (logs.size() == 3) break;
    mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mu.lock();
  }
  std::lock_guard g(mu);
  ASSERT_EQ(logs.size(), 3u);
  // Does not rely on the order of the records: the served request is the one with 2 rows, as the
  // two refused ones sent none.
  size_t full = logs[0].Rows == 2 ? 0 : logs[1].Rows == 2 ? 1 : 2;
  EXPECT_EQ(logs[full].Op, "QueryRawProjSeq");
  EXPECT_EQ(logs[full].Table, "ads");
  EXPECT_EQ(logs[full].Constraint, "n < 5");
  EXPECT_EQ(logs[full].Limit, 2);
  EXPECT_EQ(logs[full].Rows, 2);
  EXPECT_EQ(logs[full].Projection, 1);
}

// Fixes the trailer's layout byte by byte: integers go low byte first, 42 is 0x2a, and the key
// follows a four-byte length. The snapshot has eight different bytes, so any swapped order would
// show.
TEST(CursorReads, TrailerGoldenBytes) {
  std::string body;
  putU8(body, 1);
  putU64(body, 3);
  putU64(body, 0x0102030405060708ull);
  putU64(body, 42);
  putStr(body, "k7");
  const std::string golden = std::string("\x01", 1) + std::string("\x03\0\0\0\0\0\0\0", 8) +
                             std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                             std::string("\x2a\0\0\0\0\0\0\0", 8) + std::string("\x02\0\0\0k7", 6);
  EXPECT_EQ(body, golden);
  reader r(golden);
  db::SeqPage p;
  ASSERT_TRUE(readSeqTrailer(r, p));
  EXPECT_TRUE(p.More);
  EXPECT_EQ(p.Next, (db::SeqCursor{3, 0x0102030405060708ull, 42, "k7"}));
  // Short bodies leave the page as it was.
  for (size_t n = 0; n < golden.size(); ++n) {
    reader s(std::string_view(golden).substr(0, n));
    db::SeqPage q;
    EXPECT_FALSE(readSeqTrailer(s, q)) << n;
    EXPECT_EQ(q.Next, db::SeqCursor{});
  }
}

}  // namespace
}  // namespace rovel::dbrpc
