/*
 * Checks batch cutting and frame encoding on plain data, then drives transactions against a test
 * server over a client connection. The pipeline tests mix good records with the malformed text "A
 * = = 1" to see that refusals come back at their input positions, even beside a batch that fails
 * as a whole. Two of them then commit and look up keys to see which records were stored.
 */
#include "rovel/dbrpc/client/tx.h"

#include <gtest/gtest.h>

#include "rovel/db/txn.h"
#include "rovel/dbrpc/testing/txn_test_util.h"

namespace rovel::dbrpc {
namespace {

using testing::bg;
using testing::TxnServer;

// Keys are padded or cut to keyLen, so length 4 gives "k0kk", "k1kk" and so on. keyLen must leave
// room for the number: at length 2, "k10" would be cut to "k1" and repeat an earlier key.
std::vector<AdKV> records(size_t n, size_t keyLen, size_t textLen) {
  std::vector<AdKV> out;
  for (size_t i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    key.resize(keyLen, 'k');
    out.push_back({key, std::string(textLen, 'x')});
  }
  return out;
}

std::vector<size_t> sizes(const std::vector<std::pair<size_t, size_t>>& b) {
  std::vector<size_t> out;
  for (auto [from, to] : b) out.push_back(to - from);
  return out;
}

TEST(TxBatches, CutByCountAndBytes) {
  EXPECT_EQ(sizes(cutBatches(records(150, 10, 90), 0)), (std::vector<size_t>{64, 64, 22}));
  EXPECT_EQ(sizes(cutBatches(records(150, 10, 90), -3)), (std::vector<size_t>{64, 64, 22}));
  // Here bytes decide, not the count of 1000. A record takes 100 + 19,900 + 8 = 20,008 bytes, so
  // 52 of them make 1,040,437 with the head, while a 53rd would reach 1,060,445 and pass the limit
  // of 1,044,480.
  auto big = cutBatches(records(110, 100, 19'900), 1000);
  EXPECT_EQ(sizes(big), (std::vector<size_t>{52, 52, 6}));
  auto huge = records(3, 4, 10);
  // The middle record alone exceeds the limit, so it can neither join the first record nor take in
  // the third.
  huge[1].Ad.assign(2'000'000, 'x');
  EXPECT_EQ(sizes(cutBatches(huge, 64)), (std::vector<size_t>{1, 1, 1}));
  EXPECT_TRUE(cutBatches({}, 5).empty());
}

TEST(TxBatches, FrameAndReplyBytes) {
  std::vector<AdKV> ads{{"a", "A = 1"}, {"b", "B = 2"}};
  const std::string f = newAdBatchFrame(7, 9, ads, 1, 2);
  std::string want = req(7, op::NewRovelBatch);
  putU64(want, 9);
  putU32(want, 1);
  putStr(want, "b");
  putStr(want, "B = 2");
  EXPECT_EQ(f, want);
  std::string body;
  putU32(body, 1);
  putU32(body, 3);
  putStr(body, "why");
  reader r(body);
  std::vector<AdReject> rejects;
  ASSERT_TRUE(parseAdBatchReply(r, 100, rejects));
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].Index, 103);
  EXPECT_EQ(rejects[0].Err, "why");
  std::string lying;
  // Nothing follows the count, so a million refusals cannot fit and the reply fails before any is
  // read.
  putU32(lying, 1'000'000);
  reader l(lying);
  EXPECT_FALSE(parseAdBatchReply(l, 0, rejects));
}

TEST(TxPipelined, RefusalsCarryTheirInputIndex) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  auto ads = records(150, 8, 20);
  for (auto& a : ads) a.Ad = "A = 1";
  ads[137].Ad = "A = = 1";
  auto [rejects, err] = tx.NewRovelBatchPipelined(bg(), ads, 0);
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(rejects.size(), 1u);
  // A batchSize of 0 means 64, so the third batch starts at 128 and the server refuses its index
  // 9: 128 + 9 = 137.
  EXPECT_EQ(rejects[0].Index, 137);
  ASSERT_TRUE(tx.Commit(bg()));
  auto look = s.table("ads")->Begin();
  EXPECT_TRUE(look->LookupRovel(ads[149].Key).has_value());
  EXPECT_FALSE(look->LookupRovel(ads[137].Key).has_value());
  look->Abort();
}

// The transaction operations, but the record batch holding the key "k2kk" fails
// as a whole, so that a batch in the middle of a pipeline fails. The batch is
// told by its content: pipelined batches may reach the handlers in any order.
class SecondBatchFails : public Operations {
 public:
  explicit SecondBatchFails(std::shared_ptr<TxnOps> inner) : inner_(std::move(inner)) {}
  std::string handle(Request& r) override {
    // "k2kk" is the key of record 2 in the test below, the first record of the middle batch.
    if (r.code == static_cast<uint8_t>(op::NewRovelBatch) && r.payload.rest().find("k2kk") != std::string_view::npos)
      return respErr(r.id, "batch lost");
    return inner_->handle(r);
  }
  void streamed(Request& r, const FrameWriter& w) override { inner_->streamed(r, w); }
  void connEnded(uint64_t conn) override { inner_->connEnded(conn); }
  std::optional<std::string> txnTable(uint64_t id) override { return inner_->txnTable(id); }

 private:
  std::shared_ptr<TxnOps> inner_;
};

TEST(TxPipelined, AFailedBatchKeepsTheOthersRefusals) {
  TxnServer s;
  // The first server is closed and its threads joined before its replacement starts; the new one
  // wraps the same operations and catalog.
  s.server->Close();
  for (auto& t : s.serving) t.join();
  s.serving.clear();
  s.server = Server::New(s.cat, std::make_shared<SecondBatchFails>(s.ops));
  s.server->CloseGrace = std::chrono::milliseconds(400);
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // Batches of two: [0 1] [2 3] [4 5]; 1, 2 and 4 are refused, the middle batch fails.
  auto ads = records(6, 4, 5);
  for (auto& a : ads) a.Ad = "A = 1";
  for (int i : {1, 2, 4}) ads[i].Ad = "A = = 1";
  auto [rejects, err] = tx.NewRovelBatchPipelined(bg(), ads, 2);
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(AsServerError(*err));
  EXPECT_EQ(AsServerError(*err)->Msg, "batch lost");
  std::vector<int> at;
  for (const auto& r : rejects) at.push_back(r.Index);
  // Record 1 is index 1 of the batch at 0, and record 4 is index 0 of the batch at 4. Record 2 is
  // malformed too, but its batch failed before any refusal was listed.
  EXPECT_EQ(at, (std::vector<int>{1, 4})) << "the batches around the failed one keep their refusals";
  ASSERT_TRUE(tx.Commit(bg()));
  for (int i : {0, 5}) EXPECT_TRUE(testing::committed(s, ads[i].Key)) << i;
  // Record 3 is well formed, yet missing because it shared the failed batch.
  for (int i : {1, 2, 3, 4}) EXPECT_FALSE(testing::committed(s, ads[i].Key)) << i;
}

TEST(TxPipelined, EveryBatchRefusedReturnsTheFirstError) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  // No such transaction: every batch is refused; the first error is returned.
  Tx gone(c, 4242);
  auto ads = records(5, 4, 5);
  for (auto& a : ads) a.Ad = "A = 1";
  auto [rejects, err] = gone.NewRovelBatchPipelined(bg(), ads, 2);
  EXPECT_TRUE(rejects.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(AsServerError(*err)->Msg, "no such transaction");
  // Empty input returns before a pipeline is made, so it is no error.
  auto [none, noErr] = tx.NewRovelBatchPipelined(bg(), {}, 2);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noErr.has_value());
  ASSERT_TRUE(tx.Abort(bg()));
}

TEST(TxClient, ClosedConnectionFailsCommit) {
  TxnServer s;
  auto c = s.connect();
  auto tx = *Begin(c, bg());
  ASSERT_TRUE(c->Close());
  auto st = tx.Commit(bg());
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace rovel::dbrpc
