/*
 * Checks reads made inside a transaction: which records they return and in what order, where they
 * stop, what they refuse and what they log. Most tests fill a table, begin a transaction over a
 * client connection and compare what its query calls return with worked-out results. The
 * short-payload test builds its own request frame to get past the client's encoding. The last test
 * calls the server's operations directly, with its own clock and a blocking reply writer, to
 * control when a read stalls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>

#include "rovel/dbrpc/testing/txn_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::TxnServer;

std::string refusal(const std::optional<base::Error>& e) {
  // An empty result means no error at all. An error that did not come from the server gets a
  // prefix, so it can't equal an expected refusal text.
  if (!e) return "";
  const auto* se = AsServerError(*e);
  return se ? se->Msg : "not a refusal: " + e->message();
}

// Five committed records k1..k5 with A = 1..5.
void fill(TxnServer& s) {
  // Writes straight to the server's table, so the records are already committed before a test
  // begins its own transaction. The function returns void because ASSERT macros need that.
  auto tx = s.table("ads")->Begin();
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(tx->NewRovelOld("k" + std::to_string(i), "A = " + std::to_string(i) + "\nB = \"x\""));
  ASSERT_TRUE(tx->Commit());
}

TEST(TxnReads, SeesOwnWritesAfterCommittedOnesAndNotItsDeletes) {
  TxnServer s;
  fill(s);
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k0", "A = 9"));  // uncommitted, sorts before the committed keys
  ASSERT_TRUE(tx.DestroyRovel(bg(), "k2"));
  ASSERT_TRUE(tx.SetAttribute(bg(), "k3", "A", "0"));  // no longer matches
  ASSERT_TRUE(tx.SetAttribute(bg(), "k4", "C", "1"));  // changed, still matches

  // k2 is deleted and k3 now has A = 0, so both drop out. k4 was changed, so it moves from the
  // committed part to the transaction's own writes, leaving k1 and k5 and then k0 and k4.
  auto [keys, kerr] = tx.KeysWhere(bg(), "A > 0");
  ASSERT_FALSE(kerr) << kerr->message();
  // Committed matches in the table's order, then the transaction's writes by key.
  ASSERT_EQ(keys.size(), 4u);
  // Sorted before comparing because the table's order is not necessarily key order; only the split
  // between the two parts is fixed.
  std::vector<std::string> committedPart(keys.begin(), keys.begin() + 2);
  std::sort(committedPart.begin(), committedPart.end());
  EXPECT_EQ(committedPart, (std::vector<std::string>{"k1", "k5"}));
  EXPECT_EQ(keys[2], "k0");
  EXPECT_EQ(keys[3], "k4");

  auto [ads, err] = tx.Query(bg(), "A > 0", 0);
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(ads.size(), 4u);
  EXPECT_EQ(ads[2], "[A = 9]");
  EXPECT_NE(ads[3].find("C = 1"), std::string::npos) << ads[3];

  // Nothing of it is visible outside the transaction.
  EXPECT_FALSE(testing::committed(s, "k0"));
  ASSERT_TRUE(tx.Abort(bg()));
}

TEST(TxnReads, Limits) {
  struct Case {
    int limit;
    size_t want;
  };
  // Sending stops early only for a limit above zero, so 0 and -1 both give all five records, and 9
  // is never reached.
  for (const Case& tc : {Case{2, 2}, Case{0, 5}, Case{-1, 5}, Case{9, 5}}) {
    TxnServer s;
    fill(s);
    auto c = s.connect();
    auto tx = *Begin(c, bg());
    auto [ads, err] = tx.Query(bg(), "true", tc.limit);
    ASSERT_FALSE(err);
    EXPECT_EQ(ads.size(), tc.want) << tc.limit;
  }
}

TEST(TxnReads, StreamStopsWhenTheCallbackSaysSo) {
  TxnServer s;
  fill(s);
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  int seen = 0;
  // Returning false ends the stream early, yet the call still reports success.
  ASSERT_TRUE(tx.QueryStream(bg(), "true", 0, [&](std::string_view) {
    ++seen;
    return false;
  }));
  EXPECT_EQ(seen, 1);
  // The transaction serves the next request.
  auto [keys, err] = tx.KeysWhere(bg(), "A == 5");
  ASSERT_FALSE(err);
  EXPECT_EQ(keys, (std::vector<std::string>{"k5"}));
}

TEST(TxnReads, Refusals) {
  TxnServer s;
  fill(s);
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // Only checked for being non-empty, so the wording of the parse error is free to change.
  EXPECT_EQ(refusal(tx.Query(bg(), "A >", 0).second).empty(), false);
  EXPECT_EQ(refusal(tx.KeysWhere(bg(), "ClaimId == 1").second),
            "cannot reference private attribute ClaimId in a constraint");
  EXPECT_TRUE(refusal(tx.Query(bg(), "eval(B) > 1", 0).second)
                  .starts_with("cannot use a dynamic attribute reference in a constraint"));

  auto done = *Begin(c, bg());
  ASSERT_TRUE(done.Commit(bg()));
  EXPECT_EQ(refusal(done.Query(bg(), "true", 0).second), "no such transaction");
  EXPECT_EQ(refusal(Tx(c, 999).KeysWhere(bg(), "true").second), "no such transaction");

  // Another connection's transaction is not there for this one.
  auto other = s.connect();
  // The id is valid and its transaction still open, but the lookup is tied to the connection that
  // began it.
  EXPECT_EQ(refusal(Tx(other, tx.ID()).Query(bg(), "true", 0).second), "no such transaction");
  EXPECT_EQ(refusal(Tx(other, tx.ID()).KeysWhere(bg(), "true").second), "no such transaction");
}

TEST(TxnReads, ShortPayloadIsUnsupported) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  auto st = c->streamEachTrailer(
      bg(),
      [&](uint64_t id) {
        // The payload holds just the transaction id. The server goes on to read a limit and a
        // constraint, runs out of bytes and answers with a bad-request status.
        std::string f = req(id, op::TxnQuery);
        putU64(f, tx.ID());
        return f;
      },
      [](std::string_view) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrBadRequest));
}

// A server that knows none of the reads: every call names the missing feature.
TEST(TxnReads, OlderServerFallsBack) {
  auto cat = std::make_shared<MapCatalog>();
  // An empty set of operations stands for a server without these reads, so the transaction below
  // is made from a bare id instead of by Begin.
  auto server = Server::New(cat, std::make_shared<Operations>());
  std::vector<std::thread> serving;
  auto c = testing::connectTo(server, serving);
  Tx tx(c, 1);
  auto [ads, err] = tx.Query(bg(), "true", 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, ErrTxnReadsUnsupported)) << err->message();
  EXPECT_EQ(err->message(), "dbrpc: server does not support transaction-scoped reads");
  EXPECT_TRUE(base::Is(tx.KeysWhere(bg(), "true").second.value(), ErrTxnReadsUnsupported));
  auto st = tx.QueryStream(bg(), "true", 0, [](std::string_view) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTxnReadsUnsupported));
  server->Close();
  for (auto& t : serving) t.join();
}

TEST(TxnReads, QueryLogRecordsEachRead) {
  TxnServer s;
  fill(s);
  std::mutex mu;
  std::vector<QueryLog> logs;
  ServeOptions o;
  o.QueryLog = [&](const QueryLog& l) {
    std::lock_guard g(mu);
    logs.push_back(l);
  };
  auto c = s.connect(o);
  auto tx = *Begin(c, bg());
  ASSERT_FALSE(tx.Query(bg(), "A > 2", 2).second);
  ASSERT_FALSE(tx.KeysWhere(bg(), "A > 2").second);
  (void)tx.Query(bg(), "A >", 0);
  // The record is handed over when the read returns on the server, after its last frame is
  // written, so the client can have its result first. Polls for up to about two seconds (400 times
  // 5 ms).
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard g(mu);
      if (logs.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard g(mu);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].Op, "TxnQuery");
  EXPECT_EQ(logs[0].Table, "ads");
  EXPECT_EQ(logs[0].Constraint, "A > 2");
  EXPECT_EQ(logs[0].Limit, 2);
  // k3, k4 and k5 match, but the limit of 2 stops the count there; the key read has no limit and
  // counts all 3. The malformed constraint fails after its log record is set up, so it is still
  // logged, with zero rows.
  EXPECT_EQ(logs[0].Rows, 2);
  EXPECT_EQ(logs[1].Op, "TxnQueryKeys");
  EXPECT_EQ(logs[1].Rows, 3);
  EXPECT_EQ(logs[2].Rows, 0);
}

// A request of connection 7, handed to the operations directly.
Request onConn7(uint64_t id, op o, std::string_view payload) {
  Request r;
  r.ctx = bg();
  r.id = id;
  r.code = static_cast<uint8_t>(o);
  r.payload = reader(payload);
  // Both requests need the same connection number, or the read would not find the transaction.
  r.conn = 7;
  return r;
}

// A read stalled on its reply writer holds the transaction; the reaper passes
// it by instead of waiting, and takes it on a later tick.
TEST(TxnReads, ReaperSkipsATransactionHeldByAStalledRead) {
  TxnServer s;
  fill(s);
  // Atomic because the server code may read the clock on the reading thread while this one
  // advances it.
  std::atomic<int64_t> now{1'000'000'000'000};
  s.ops->clock = [&] { return now.load(); };

  std::string beginPayload;
  putStr(beginPayload, "ads");
  Request b = onConn7(1, op::Begin, beginPayload);
  const std::string began = s.ops->handle(b);
  reader br(std::string_view(began).substr(kRespHeadLen));
  const uint64_t txn = br.u64();

  std::string payload;
  putU64(payload, txn);
  putI32(payload, 0);
  putStr(payload, "true");
  std::latch firstItem(1), release(1);
  std::thread reading([&] {
    Request r = onConn7(2, op::TxnQuery, payload);
    bool first = true;
    s.ops->streamed(r, [&](std::string) {
      // Only the first frame blocks; the remaining items and the end frame pass straight through
      // once released.
      if (!first) return;
      first = false;
      firstItem.count_down();
      release.wait();
    });
  });
  firstItem.wait();
  // One second on the clock is far beyond the 10 ns idle limit, so only the stalled read keeps the
  // transaction from being reaped.
  now += 1'000'000'000;
  // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the process.
  EXPECT_EQ(s.ops->reapIdleTxns(std::chrono::nanoseconds(10)), 0);
  EXPECT_EQ(s.ops->OpenTxns(), 1u);
  release.count_down();
  reading.join();
  // Advanced again so the transaction counts as idle even if the end of the read renewed its last
  // use.
  now += 1'000'000'000;
  EXPECT_EQ(s.ops->reapIdleTxns(std::chrono::nanoseconds(10)), 1);
  EXPECT_EQ(s.ops->OpenTxns(), 0u);
}

}  // namespace
}  // namespace rovel::dbrpc
