#include "rovel/dbrpc/pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/bulk_turns.h"
#include "base/thread_sched.h"

namespace rovel::dbrpc {
namespace {

using namespace std::chrono_literals;

// The round whose bulk request the worker ran.
thread_local int tBulkRound = -1;

struct nice {
  int during = 0;
  bool ranBulkHere = false;
};

// Runs fn on a pool worker and waits for what it saw.
nice onWorker(std::function<nice()> fn) {
  std::promise<nice> done;
  auto got = done.get_future();
  EXPECT_TRUE(runTask([&] { done.set_value(fn()); }).has_value());
  if (got.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "the task never ran";
  return got.get();
}

TEST(Pool, AShortRequestAfterABulkOneRunsAtTheNormalPriority) {
  const int base = base::ThreadNice();
  if (base >= 10) GTEST_SKIP() << "the test runs at nice " << base;
  int round = 0;
  for (const bool refuseRestore : {false, true}) {
    ++round;
    SCOPED_TRACE(refuseRestore ? "the priority cannot be raised again" : "the priority may be raised again");
    base::SetBulkNice(10);
    base::RefusePriorityRestoreForTest(refuseRestore);
    const nice bulk = onWorker([round] {
      base::BulkTurns turns;
      base::BulkTurn turn(turns, base::Context::Background(), false, "submit01.example.org");
      EXPECT_TRUE(base::ClaimBulkTurn());
      tBulkRound = round;
      return nice{base::ThreadNice(), false};
    });
    // Short requests, some on the worker the bulk one used if it is kept.
    for (int i = 0; i < 8; i++) {
      const nice after = onWorker([round] { return nice{base::ThreadNice(), tBulkRound == round}; });
      EXPECT_EQ(after.during, base);
      // A worker left lowered ended instead of taking another task.
      if (refuseRestore) {
        EXPECT_FALSE(after.ranBulkHere);
      }
    }
    base::SetBulkNice(0);
    base::RefusePriorityRestoreForTest(false);
    // Lowered while it ran either way: a pool worker that cannot be raised
    // again ends.
    EXPECT_EQ(bulk.during, 10);
  }
}


// A task never waits for another to finish, whichever thread submits it and
// however the idle workers are spread: every task of a burst runs at once.
TEST(Pool, EveryTaskOfABurstRunsAtOnce) {
  constexpr int kTasks = 24;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Shared with the tasks, which may still be returning when the test
    // moves on.
    struct burst {
      std::mutex mu;
      std::condition_variable cv;
      int arrived = 0;
      int left = kTasks;
    };
    auto st = std::make_shared<burst>();
    auto task = [st] {
      std::unique_lock l(st->mu);
      ++st->arrived;
      st->cv.notify_all();
      // Released only when all are in: a queued task would hold everyone.
      EXPECT_TRUE(st->cv.wait_for(l, 60s, [&] { return st->arrived == kTasks; }));
      --st->left;
      st->cv.notify_all();
    };
    // Submitted from a pool worker and from this thread, half each.
    auto submitted = std::make_shared<std::promise<void>>();
    auto submittedF = submitted->get_future();
    ASSERT_TRUE(runTask([task, submitted] {
                  for (int i = 0; i < kTasks / 2; i++) EXPECT_TRUE(runTask(task).has_value());
                  submitted->set_value();
                }).has_value());
    for (int i = 0; i < kTasks / 2; i++) ASSERT_TRUE(runTask(task).has_value());
    ASSERT_EQ(submittedF.wait_for(60s), std::future_status::ready);
    std::unique_lock l(st->mu);
    ASSERT_TRUE(st->cv.wait_for(l, 120s, [&] { return st->left == 0; }));
  }
}

}  // namespace
}  // namespace rovel::dbrpc
