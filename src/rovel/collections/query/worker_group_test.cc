#include "rovel/collections/query/worker_group.h"

#include <sys/resource.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread_sched.h"
#include "rovel/call_budget.h"
#include "rovel/collections/store/close_gate.h"

namespace rovel::collections {
namespace {

TEST(CloseGateTest, DropWaitsForTheLastHolder) {
  CloseGate g;
  ASSERT_TRUE(g.acquire());
  ASSERT_TRUE(g.acquire());
  int runs = 0;
  EXPECT_TRUE(g.beginClose([&] { runs++; }));
  EXPECT_FALSE(g.acquire());
  EXPECT_EQ(g.readers(), 2);
  g.release();
  EXPECT_EQ(runs, 0);
  g.release();
  EXPECT_EQ(runs, 1);
}

TEST(CloseGateTest, CloseNowAndBeginCloseCombine) {
  CloseGate a;
  EXPECT_FALSE(a.beginClose([] {}));  // no holders: the caller tears down
  EXPECT_FALSE(a.closeNow());
  CloseGate b;
  EXPECT_TRUE(b.closeNow());
  int runs = 0;
  EXPECT_TRUE(b.beginClose([&] { runs++; }));
  EXPECT_FALSE(b.acquire());
  EXPECT_TRUE(b.isClosed());
  EXPECT_EQ(runs, 0);
}

TEST(WorkerGroupTest, AWorkersFailureIsRaisedInTheCaller) {
  std::atomic<bool> stop{false};
  WorkerGroup g(&stop);
  std::atomic<int> done{0};
  g.start([] { throw std::runtime_error("bad frame"); });
  g.start([&] { done++; });
  try {
    g.wait();
    FAIL() << "nothing raised";
  } catch (const WorkerPanic& p) {
    EXPECT_EQ(p.Error(), "panic in scan worker: bad frame");
    EXPECT_FALSE(p.PanicStack().empty());
  }
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(done.load(), 1);
}

TEST(WorkerGroupTest, OnlyTheFirstFailureIsRaisedAndErrorsSeeThrough) {
  const base::Error kBoom = base::Error::Sentinel("boom");
  WorkerGroup g;
  for (int i = 0; i < 4; i++) g.start([&] { throw base::Error::Wrap("scan", kBoom); });
  try {
    g.wait();
    FAIL() << "nothing raised";
  } catch (const WorkerPanic& p) {
    EXPECT_EQ(p.Error().rfind("panic in scan worker: ", 0), 0u);
    ASSERT_TRUE(p.Unwrap());
    EXPECT_TRUE(Is(*p.Unwrap(), kBoom));
  }
  g.wait();  // nothing left to raise
}

// A worker stopped by its request's end hands that end on as the error, so
// the request answers with it rather than with a worker's panic.
TEST(WorkerGroupTest, ARequestsEndIsRaisedAsItsError) {
  WorkerGroup g;
  g.start([] { throw RequestEnded(); });
  try {
    g.wait();
    FAIL() << "nothing raised";
  } catch (const WorkerPanic& p) {
    ASSERT_TRUE(p.Unwrap());
    EXPECT_EQ(p.Unwrap()->message(), kRequestEndedText);
  }
}

// A scan's bulk work must not keep the short slice of the request thread
// that starts it, and goes behind short requests under load.
TEST(WorkerGroupTest, WorkersAreBulkWorkers) {
  using std::chrono::microseconds;
  base::SetRequestSlice(microseconds(300));
  base::SetBulkNice(19);
  struct reset {
    ~reset() {
      base::SetRequestSlice(microseconds(0));
      base::SetBulkNice(0);
    }
  } atEnd;
  // On a thread of its own, whose slice ends with it.
  std::thread request([] {
    const int before = ::getpriority(PRIO_PROCESS, 0);
    const bool sliced = base::TakeRequestSlice() && base::ThreadSlice() == microseconds(300);
    microseconds slice{0};
    int nice = 0;
    WorkerGroup g;
    g.start([&] {
      slice = base::ThreadSlice();
      nice = ::getpriority(PRIO_PROCESS, 0);
    });
    g.wait();
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);  // the starter keeps its own
    if (sliced) {
      EXPECT_NE(slice, microseconds(300));
      EXPECT_EQ(base::ThreadSlice(), microseconds(300));
    }
  });
  request.join();
}

}  // namespace
}  // namespace rovel::collections
