/*
 * Checks budgets, grants, accounts and draws through their byte counters and the text of their
 * refusals. Tests that need a budget build their own instead of using Server(), so counters start
 * at zero and no test affects another. Where a full budget should refuse at once the wait is set
 * to zero, while the waiting test sets a long one and releases from a second thread.
 */
#include "base/memory_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/typed_error.h"

namespace base {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(MemoryBudgetTest, RefusalNamesTheSettingAndItsValue) {
  MemoryBudget b(64 * kMiB);
  b.SetWait(std::chrono::milliseconds{0});
  auto big = b.Reserve(65 * kMiB, "join build");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrMemoryBudget));
  EXPECT_NE(big.error().message().find("VELMARDB_MEMORY_BUDGET"), std::string::npos) << big.error().message();
  EXPECT_NE(big.error().message().find("64.0 MiB"), std::string::npos) << big.error().message();
  EXPECT_NE(big.error().message().find("join build"), std::string::npos);
  const auto* d = As<MemoryRefused>(big.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Setting, "VELMARDB_MEMORY_BUDGET");
  EXPECT_EQ(d->Limit, 64 * kMiB);
  EXPECT_EQ(d->Wanted, 65 * kMiB);
  EXPECT_EQ(b.Used(), 0);
  EXPECT_EQ(b.Refusals(), 1);
}

TEST(MemoryBudgetTest, GrantsReturnTheirBytes) {
  MemoryBudget b(10 * kMiB);
  b.SetWait(std::chrono::milliseconds{0});
  {
    auto g = b.Reserve(6 * kMiB, "a");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(b.Used(), 6 * kMiB);
    auto h = b.TryReserve(5 * kMiB, "b");
    ASSERT_FALSE(h.has_value());  // only 4 MiB free
    EXPECT_NE(h.error().message().find("in use by other requests"), std::string::npos) << h.error().message();
    // The move leaves g empty, so the bytes stay counted once and only moved returns them at the
    // end of the block.
    MemoryGrant moved = std::move(*g);
    EXPECT_EQ(b.Used(), 6 * kMiB);
    ASSERT_TRUE(moved.Grow(4 * kMiB, "a").has_value());
    // The grant now holds 6 + 4 = 10 MiB, the whole limit, so even one byte is refused and the
    // grant keeps its size.
    EXPECT_FALSE(moved.Grow(1, "a").has_value());
    EXPECT_EQ(moved.Bytes(), 10 * kMiB);
    moved.Shrink(3 * kMiB);
    EXPECT_EQ(b.Used(), 7 * kMiB);
  }
  EXPECT_EQ(b.Used(), 0);
  EXPECT_EQ(b.Peak(), 10 * kMiB);
}

TEST(MemoryBudgetTest, AReservationWaitsForRelease) {
  MemoryBudget b(10 * kMiB);
  b.SetWait(std::chrono::minutes{5});  // generous: the release below ends the wait
  auto g = b.Reserve(8 * kMiB, "first");
  ASSERT_TRUE(g.has_value());
  std::atomic<bool> started{false};
  std::thread releaser([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    g->Release();
  });
  // Starts the releaser just before the reservation, so that Reserve normally finds 2 MiB free and
  // has to wait. If the release came first, Reserve would succeed without waiting and the checks
  // would still hold.
  started = true;
  auto second = b.Reserve(8 * kMiB, "second");
  releaser.join();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(b.Used(), 8 * kMiB);
}

TEST(MemoryBudgetTest, AccountChargesInChunksAndStopsAtTheQueryShare) {
  MemoryBudget b(64 * kMiB);
  b.SetWait(std::chrono::milliseconds{0});
  EXPECT_EQ(b.QueryShare(), 16 * kMiB);
  {
    MemoryAccount a(b, "GROUP BY");
    ASSERT_TRUE(a.Charge(100).has_value());
    EXPECT_EQ(b.Used(), MemoryAccount::kChunk);  // a whole chunk, not 100 bytes
    // With the 100 bytes already charged, these fifteen charges need a sixteenth chunk, which
    // fills the share. One more MiB would pass it by 100 bytes.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(a.Charge(kMiB).has_value());
    auto over = a.Charge(kMiB);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(Is(over.error(), ErrMemoryBudget));
    EXPECT_NE(over.error().message().find("VELMARDB_QUERY_MEMORY"), std::string::npos) << over.error().message();
    EXPECT_NE(over.error().message().find("GROUP BY"), std::string::npos);
    EXPECT_EQ(a.Charged(), 15 * kMiB + 100);
    EXPECT_LE(b.Used(), 16 * kMiB);
    a.Credit(10 * kMiB);
    // 5 MiB + 100 bytes remain charged against 16 MiB held, so just under 11 MiB is spare. Credit
    // returns nine of the ten whole chunks, leaving 7 MiB reserved.
    EXPECT_LE(b.Used(), 7 * kMiB);
    EXPECT_EQ(a.Peak(), 15 * kMiB + 100);
  }
  EXPECT_EQ(b.Used(), 0);
}

// Small takes are drawn from the account a batch at a time; near the limit
// only what is missing is asked for; a refusal sticks; a draw's holdings move
// with TakeOver and everything goes back when the draws end.
TEST(MemoryBudgetTest, DrawTakesFromTheAccountInBatches) {
  MemoryBudget b(64 * kMiB);
  b.SetWait(std::chrono::milliseconds{0});
  // The account's own limit is below the 16 MiB share and so applies. It leaves room for exactly
  // 100 bytes after one batch.
  MemoryAccount a(b, "GROUP BY", MemoryDraw::kBatch + 100);
  {
    MemoryDraw d;
    EXPECT_TRUE(d.Take(1 << 30)) << "no account: nothing is charged";
    d.SetAccount(&a);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(d.Take(1000));
    EXPECT_EQ(a.Charged(), MemoryDraw::kBatch);  // one batch for 64,000 bytes
    MemoryDraw part;
    part.SetAccount(&a);
    ASSERT_TRUE(part.Take(100));  // a whole batch does not fit: only the 100
    EXPECT_EQ(a.Charged(), MemoryDraw::kBatch + 100);
    // The need equals a whole batch, so draw has no smaller amount to retry with and records the
    // refusal.
    EXPECT_FALSE(part.Take(MemoryDraw::kBatch));
    ASSERT_TRUE(part.Refused().has_value());
    EXPECT_TRUE(Is(*part.Refused(), ErrMemoryBudget));
    EXPECT_FALSE(part.Take(1)) << "a refusal sticks";
    d.TakeOver(part);
    EXPECT_TRUE(d.Refused().has_value());
    EXPECT_EQ(a.Charged(), MemoryDraw::kBatch + 100) << "part's holdings moved, none given back yet";
  }
  // part was emptied by TakeOver, so the credit for both draws comes from d's destructor.
  EXPECT_EQ(a.Charged(), 0);
}

TEST(MemoryBudgetTest, AnOwnLimitBelowTheShareIsNamed) {
  MemoryBudget b(64 * kMiB);
  MemoryAccount a(b, "sort", 2 * kMiB);
  // Reaching the limit exactly is allowed; the next byte is refused by the account itself, without
  // any wait on the budget.
  ASSERT_TRUE(a.Charge(2 * kMiB).has_value());
  auto over = a.Charge(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("its limit of 2.0 MiB"), std::string::npos) << over.error().message();
}

// Many accounts charging at once never take the budget past its limit, every
// refusal is counted, and everything comes back.
TEST(MemoryBudgetTest, ConcurrentAccountsStayWithinTheLimit) {
  MemoryBudget b(32 * kMiB);
  // Lifts the share to the whole limit, so that accounts compete for the budget instead of
  // stopping at a quarter of it.
  b.SetQueryShare(32 * kMiB);
  b.SetWait(std::chrono::milliseconds{1});
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      MemoryAccount a(b, "cross join");
      // Each thread asks for 4000 x 16 KiB = 62.5 MiB, more than the whole limit, so a refusal
      // comes however the threads are scheduled.
      for (int i = 0; i < 4000; ++i) {
        if (!a.Charge(16 * 1024).has_value()) {
          refused.fetch_add(1);
          break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(b.Peak(), 32 * kMiB);
  EXPECT_GT(refused.load(), 0);  // 8 x 62.5 MiB asked of 32 MiB
  // Each account lives inside its thread's function, so its grant has been returned by the time
  // join completes.
  EXPECT_EQ(b.Used(), 0);
}

TEST(MemoryBudgetTest, FormatBytes) {
  EXPECT_EQ(FormatBytes(512), "512 B");
  // One division gives 1.5 KiB; the 3 GiB case below takes three.
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(int64_t{3} << 30), "3.0 GiB");
}

}  // namespace
}  // namespace base
