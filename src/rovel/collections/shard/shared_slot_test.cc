#include "rovel/collections/shard/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rovel::collections {
namespace {

TEST(SharedSlot, CompareExchangeAsTheAtomic) {
  auto a = std::make_shared<const int>(1);
  auto b = std::make_shared<const int>(2);
  // The same pointer owned by another block is not the same value.
  std::shared_ptr<const int> aliasOfA(b, a.get());
  struct row {
    const char* name;
    std::shared_ptr<const int> expected;
    bool swaps;
  };
  const row rows[] = {
      {"the current value", a, true},
      {"another value", b, false},
      {"none", nullptr, false},
      {"the current pointer under another owner", aliasOfA, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SharedSlot<const int> slot;
    slot.store(a);
    std::shared_ptr<const int> want = r.expected;
    auto desired = std::make_shared<const int>(3);
    EXPECT_EQ(slot.compare_exchange_strong(want, desired), r.swaps);
    EXPECT_EQ(slot.load(), r.swaps ? desired : a);
    if (!r.swaps) {
      EXPECT_EQ(want, a);  // told what it holds
    }
  }
  SharedSlot<const int> empty;
  std::shared_ptr<const int> none;
  EXPECT_TRUE(empty.compare_exchange_strong(none, a));
  EXPECT_EQ(empty.load(), a);
}

// Readers on many threads while a writer replaces the value: every load is a
// value that was stored and still alive, and no thread sees an older value
// after a newer one, nor after the writer reported a store done.
TEST(SharedSlot, LoadsNeverGoBackWhileStoresRun) {
  SharedSlot<const long> slot;
  slot.store(std::make_shared<const long>(0));
  constexpr long kStores = 20'000;
  std::atomic<long> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 12; t++) {
    readers.emplace_back([&] {
      long last = 0;
      while (!stop.load(std::memory_order_acquire)) {
        const long floor = published.load(std::memory_order_acquire);
        const auto v = slot.load();
        if (v == nullptr || *v < last || *v < floor) faults.fetch_add(1);
        if (v != nullptr) last = *v;
      }
    });
  }
  for (long i = 1; i <= kStores; i++) {
    if (i % 3 == 0) {
      auto cur = slot.load();
      ASSERT_TRUE(slot.compare_exchange_strong(cur, std::make_shared<const long>(i)));
    } else {
      slot.store(std::make_shared<const long>(i));
    }
    published.store(i, std::memory_order_release);
  }
  stop.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(*slot.load(), kStores);
}

}  // namespace
}  // namespace rovel::collections
