#include "base/thread_sched.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "base/bulk_turns.h"

namespace base {
namespace {

// Whether this process may raise a thread's priority again: tried on a
// thread of its own, which ends after.
bool mayRaisePriority() {
  bool raised = false;
  std::thread([&] {
    const int nice = ThreadNice();
    raised = ::setpriority(PRIO_PROCESS, 0, nice + 1) == 0 && ::setpriority(PRIO_PROCESS, 0, nice) == 0;
  }).join();
  return raised;
}

struct bulkNice {
  explicit bulkNice(int n) { SetBulkNice(n); }
  ~bulkNice() {
    SetBulkNice(0);
    RefusePriorityRestoreForTest(false);
  }
};

// What a request thread's priority was while its request ran and after.
struct seen {
  int during = 0, after = 0;
  bool loweredDuring = false, retiring = false;
};

enum class how { claim, known, knownIfRestorable, shortRequest, noTurn };

seen runRequest(how h, bool retirable) {
  seen s;
  std::thread([&] {
    if (retirable) MarkThreadRetirable();
    BulkTurns turns;
    {
      BulkTurn turn(turns, h == how::noTurn ? nullptr : Context::Background(), false, "submit01.example.org");
      if (h == how::claim || h == how::noTurn) {
        EXPECT_TRUE(ClaimBulkTurn());
      }
      if (h == how::known || h == how::noTurn) LowerBulkRequest();
      if (h == how::knownIfRestorable) LowerBulkRequest(true);
      s.during = ThreadNice();
      s.loweredDuring = RequestLowered();
    }
    s.after = ThreadNice();
    s.retiring = ThreadRetiring();
  }).join();
  return s;
}

TEST(ThreadSched, ABulkRequestRunsLoweredAndIsRestoredOrRetired) {
  const int base = ThreadNice();
  if (base >= 10) GTEST_SKIP() << "the test runs at nice " << base;
  const bool privileged = mayRaisePriority();
  struct row {
    std::string name;
    how h;
    bool retirable, refuseRestore;
    bool lowered;   // while the request ran
    bool retiring;  // after it
  };
  const row rows[] = {
      {"claimed turn, may restore", how::claim, true, false, true, !privileged},
      {"known bulk, may restore", how::known, true, false, true, !privileged},
      {"claimed turn, restore refused, retirable", how::claim, true, true, true, true},
      {"known bulk, restore refused, retirable", how::known, true, true, true, true},
      // A thread that can be neither raised again nor ended stays as it is.
      {"claimed turn, restore refused, not retirable", how::claim, false, true, false, false},
      // Lowered at its start only where that costs the thread nothing after.
      {"known bulk if restorable, may restore", how::knownIfRestorable, true, false, privileged, false},
      {"known bulk if restorable, restore refused", how::knownIfRestorable, true, true, false, false},
      {"short request", how::shortRequest, true, false, false, false},
      {"request without a turn", how::noTurn, true, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bulkNice nice(10);
    RefusePriorityRestoreForTest(r.refuseRestore);
    const seen s = runRequest(r.h, r.retirable);
    EXPECT_EQ(s.loweredDuring, r.lowered);
    EXPECT_EQ(s.during, r.lowered ? 10 : base);
    EXPECT_EQ(s.retiring, r.retiring);
    // Restored, or left lowered only on a thread that ends.
    EXPECT_EQ(s.after, s.retiring ? 10 : base);
  }
}

TEST(ThreadSched, NoBulkNiceLowersNothing) {
  const int base = ThreadNice();
  SetBulkNice(0);
  const seen s = runRequest(how::claim, true);
  EXPECT_FALSE(s.loweredDuring);
  EXPECT_EQ(s.during, base);
  EXPECT_FALSE(s.retiring);
}

}  // namespace
}  // namespace base
