// Reads of a durable store never return a write before it is durable: while a
// writer's sync is held back, a transaction's snapshot and the store's scans
// outside a transaction do not see its write, and a plain read of the key
// returns it only once a sync has made it durable.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/parser/parser.h"

#include "memory_tmpdir_main.h"

namespace rovel::collections {
namespace {

using namespace std::chrono_literals;

ast::RovelPtr Record(int v) {
  auto r = parser::ParseRovel("[ v" + std::to_string(v) + " = 1 ]");
  return r ? *r : nullptr;
}

std::string NameOf(const std::optional<ast::RovelPtr>& r) {
  return r && *r && !(*r)->Attributes.empty() ? (*r)->Attributes[0]->Name : "absent";
}

// A store whose first sync after arm() waits until release(): its writer's
// write is applied and not yet durable.
struct HeldSync {
  std::atomic<bool> armed{false};
  std::atomic<int> held{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Options options(const std::string& dir) {
    Options o;
    o.Shards = 1;
    o.SegmentSize = 64 << 10;
    o.Dir = dir;
    o.OnSync = [this] {
      if (armed.load() && held.fetch_add(1) == 0) released.wait();
    };
    return o;
  }
  bool waitHeld() {
    for (auto end = std::chrono::steady_clock::now() + 60s; held.load() == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    return held.load() == 1;
  }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DurableReadTest, ScansOutsideATransactionSeeAWriteOnlyOnceDurable) {
  testing::TempDir tmp;
  HeldSync h;
  auto c = Open(h.options(tmp / "store"));
  ASSERT_TRUE(c) << c.error().message();
  Collection& s = **c;
  ASSERT_TRUE(s.Put("job1", Record(1)));
  h.armed = true;
  std::thread writer([&] { ASSERT_TRUE(s.Put("job2", Record(2))); });
  ASSERT_TRUE(h.waitHeld());
  auto ads = [&] {
    std::vector<std::string> names;
    auto visit = [&](std::string, ast::RovelPtr r) {
      names.push_back(r && !r->Attributes.empty() ? r->Attributes[0]->Name : "?");
      return true;
    };
    s.ForEachAd(visit);
    return Sorted(names);
  };
  EXPECT_EQ(Sorted(s.Keys()), std::vector<std::string>{"job1"});
  EXPECT_EQ(ads(), std::vector<std::string>{"v1"});
  h.release.set_value();
  writer.join();
  EXPECT_EQ(Sorted(s.Keys()), (std::vector<std::string>{"job1", "job2"}));
  EXPECT_EQ(ads(), (std::vector<std::string>{"v1", "v2"}));
  ASSERT_TRUE(s.Close());
}

TEST(DurableReadTest, AWriteIsReadOnlyOnceDurable) {
  testing::TempDir tmp;
  std::atomic<bool> armed{false};
  std::atomic<int> held{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Options o;
  o.Shards = 1;
  o.SegmentSize = 64 << 10;
  o.Dir = tmp / "store";
  // The first sync after arming waits until released: its writer's write is
  // applied and not yet durable.
  o.OnSync = [&] {
    if (armed.load() && held.fetch_add(1) == 0) released.wait();
  };
  auto c = Open(o);
  ASSERT_TRUE(c) << c.error().message();
  Collection& s = **c;
  ASSERT_TRUE(s.Put("job1", Record(1)));
  const std::uint64_t before = s.shard(0).syncedSeq();

  armed = true;
  std::thread writer([&] { ASSERT_TRUE(s.Put("job1", Record(2))); });
  for (auto end = std::chrono::steady_clock::now() + 60s; held.load() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held.load(), 1);
  EXPECT_EQ(s.shard(0).syncedSeq(), before);

  auto txn = s.Begin();
  EXPECT_EQ(NameOf(txn->Get("job1")), "v1");
  // The plain read waits for (here: makes) the sync the writer is held before.
  EXPECT_EQ(NameOf(s.Get("job1")), "v2");
  EXPECT_GT(s.shard(0).syncedSeq(), before);

  release.set_value();
  writer.join();
  EXPECT_EQ(NameOf(s.Begin()->Get("job1")), "v2");
  ASSERT_TRUE(s.Close());
}

}  // namespace
}  // namespace rovel::collections
