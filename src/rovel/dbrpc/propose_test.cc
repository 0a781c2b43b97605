/*
 * Runs client transactions against a test server, first with a hook that takes over the commit,
 * then to check the cleanup of idempotency markers. Proposals plays the embedding program: its
 * hook keeps each batch it is handed and can be told to fail. The hook tests compare what the hook
 * received with what committed finds in the table. The reaper tests plant markers of known age and
 * check which of them are gone afterwards.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "rovel/dbrpc/testing/txn_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::TxnServer;
using testing::committed;

struct Proposals {
  std::mutex mu;  // guards got
  std::vector<std::pair<std::string, std::vector<WriteOp>>> got;
  std::optional<base::Error> fail;
  ProposeFunc hook() {
    return [this](std::string_view table, const std::vector<WriteOp>& batch) -> base::Status {
      std::lock_guard l(mu);
      // Kept before the failure is returned, so a refused commit still shows what it handed over.
      got.emplace_back(std::string(table), batch);
      if (fail) return std::unexpected(*fail);
      return {};
    };
  }
};


TEST(ProposeHook, CommitHandsTheWritesOverInsteadOfApplying) {
  TxnServer s;
  Proposals p;
  s.server->SetProposeHook(p.hook());
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k1", "A = 1"));
  // Nothing in this test creates k2 or k3, yet the writes to them are accepted and reach the hook
  // as they were sent.
  ASSERT_TRUE(tx.DestroyRovel(bg(), "k2"));
  ASSERT_TRUE(tx.SetAttribute(bg(), "k3", "B", "2 + 3"));
  ASSERT_TRUE(tx.DeleteAttribute(bg(), "k3", "C"));
  // The key that starts with a zero byte is rejected on its own and the rest of the batch stands.
  // That makes five writes in all: four single ones and k4.
  auto [rejects, err] = tx.NewRovelBatch(bg(), {{"k4", "D = 4"}, {std::string(1, '\0') + "sys", "E = 5"}});
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(rejects.size(), 1u);
  ASSERT_TRUE(tx.Commit(bg()));
  // The commit succeeded, yet the table does not hold the record: with a hook set, applying it is
  // left to the hook's side.
  EXPECT_FALSE(committed(s, "k1"));
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0].first, "ads");
  const auto& b = p.got[0].second;
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].Kind, WriteKind::NewRovel);
  EXPECT_EQ(b[0].Key, "k1");
  EXPECT_EQ(b[0].Value, "A = 1");
  EXPECT_EQ(b[1].Kind, WriteKind::DestroyRovel);
  EXPECT_EQ(b[2].Kind, WriteKind::SetAttribute);
  EXPECT_EQ(b[2].Name, "B");
  EXPECT_EQ(b[2].Value, "2 + 3");
  EXPECT_EQ(b[3].Kind, WriteKind::DeleteAttribute);
  EXPECT_EQ(b[3].Name, "C");
  EXPECT_EQ(b[4].Key, "k4");
  // The transaction is over either way.
  auto again = tx.Commit(bg());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "dbrpc: no such transaction");
}

TEST(ProposeHook, IdempotentCommitWritesNoMarkerAndHookErrorsAreRefusals) {
  TxnServer s;
  Proposals p;
  p.fail = base::Error::New("not the leader");
  s.server->SetProposeHook(p.hook());
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k1", "A = 1"));
  auto st = tx.CommitIdempotent(bg(), "tok");
  ASSERT_FALSE(st.has_value());
  // The hook's own error text reaches the client, with the dbrpc prefix in front.
  EXPECT_EQ(st.error().message(), "dbrpc: not the leader");
  EXPECT_FALSE(committed(s, idemMarkerKey("tok")));
  EXPECT_FALSE(committed(s, "k1"));
  ASSERT_EQ(p.got.size(), 1u);
  // The one write is k1: no marker for the token is added to the batch the hook gets.
  EXPECT_EQ(p.got[0].second.size(), 1u);
}

TEST(ProposeHook, TextOnlyHookRefusesWireWrites) {
  TxnServer s;
  Proposals p;
  s.server->SetProposeHook(p.hook());
  auto c = s.connect();
  EXPECT_EQ(c->Supports("wirewrites"), Support::No);
  auto tx = *Begin(c, bg());
  // The frame is put together by hand, so that the request goes out although the server reports no
  // support for it. The server has to refuse it by itself and not rely on clients asking first.
  auto rep = c->callCtx(bg(), [&](uint64_t id) {
    std::string f = req(id, op::NewRovelWire);
    putU64(f, tx.ID());
    putStr(f, "k1");
    putStr(f, "");
    return f;
  });
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->status, kStatusError);
  EXPECT_EQ(rep->body().str(), kWireWritesRefusal);
}

TEST(ProposeHook, WithoutAHookCommitsApply) {
  TxnServer s;
  auto c = s.connect();
  EXPECT_EQ(c->Supports("wirewrites"), Support::Yes);
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(tx.NewRovel(bg(), "k1", "A = 1"));
  ASSERT_TRUE(tx.Commit(bg()));
  EXPECT_TRUE(committed(s, "k1"));
}

}  // namespace
}  // namespace rovel::dbrpc

namespace rovel::dbrpc {
namespace {

TEST(IdemReaper, RemovesOldAndMalformedMarkersOnly) {
  testing::TxnServer s;
  std::atomic<int64_t> now{1'000 * 1'000'000'000LL};
  // The test moves time by assigning to now, in nanoseconds: the first commit is stamped at 1000 s
  // and the second at 2000 s.
  s.ops->clock = [&] { return now.load(); };
  auto c = s.connect();
  auto commitWith = [&](std::string_view key, std::string_view token) {
    auto tx = *Begin(c, testing::bg());
    EXPECT_TRUE(tx.NewRovel(testing::bg(), key, "A = 1"));
    EXPECT_TRUE(tx.CommitIdempotent(testing::bg(), token));
  };
  commitWith("k1", "old");
  now = 2'000 * 1'000'000'000LL;
  commitWith("k2", "new");
  {
    // Written through the table itself, as CommitIdempotent would stamp a proper time on the
    // marker.
    auto tx = s.table("ads")->Begin();
    auto rec = rovel::ParseOld("IdemAt = \"not a time\"");
    ASSERT_TRUE(rec.has_value());
    tx->NewRovel(idemMarkerKey("odd"), (*rec)->AST());
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_TRUE(committed(s, idemMarkerKey("old")));
  // Cutoff 1500 s: the marker at 1000 s and the malformed one go.
  EXPECT_EQ(s.ops->reapIdemMarkers(std::chrono::seconds(500)), 2);
  EXPECT_FALSE(committed(s, idemMarkerKey("old")));
  EXPECT_FALSE(committed(s, idemMarkerKey("odd")));
  EXPECT_TRUE(committed(s, idemMarkerKey("new")));
  EXPECT_TRUE(committed(s, "k1"));
  // A second pass with the same cutoff finds nothing more, as the marker left is stamped at 2000
  // s.
  EXPECT_EQ(s.ops->reapIdemMarkers(std::chrono::seconds(500)), 0);
  // At the cutoff exactly the marker goes too.
  EXPECT_EQ(s.ops->reapIdemMarkers(std::chrono::seconds(0)), 1);
}

TEST(IdemReaper, TickerRunsUntilStopped) {
  testing::TxnServer s;
  {
    auto tx = s.table("ads")->Begin();
    // The clock is not replaced in this test, and against the real time an IdemAt of 1 is long
    // past the age of one second.
    tx->NewRovel(idemMarkerKey("t"), (*rovel::ParseOld("IdemAt = 1"))->AST());
    ASSERT_TRUE(tx->Commit());
  }
  auto stop = s.ops->StartIdemReaper(std::chrono::milliseconds(5), std::chrono::seconds(1));
  s.server->addStopBG(stop);
  // Polls at most 400 times with 5 ms between, about two seconds, and leaves early once the marker
  // is gone.
  for (int i = 0; i < 400 && committed(s, idemMarkerKey("t")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(committed(s, idemMarkerKey("t")));
  // The server was given the same stop through addStopBG, so it has to bear being called more than
  // once.
  stop();
  stop();
}

}  // namespace
}  // namespace rovel::dbrpc
