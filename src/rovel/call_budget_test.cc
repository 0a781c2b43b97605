#include "rovel/call_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rovel {
namespace {

using namespace std::chrono_literals;

Value callAll(const Func& f, int times) {
  Value v;
  for (int i = 0; i < times; ++i) v = f({});
  return v;
}

// A call charged to no budget runs as before; one charged to a spent budget
// throws the budget's text, which names the function.
TEST(CallBudget, LimitedCallsAndTotalTime) {
  int calls = 0;
  Func slow = [&](std::span<const Value>) {
    ++calls;
    if (CallBudget* b = CallBudget::Current()) b->LimitReached("w_spin");
    return NewErrorValue();
  };
  Func spin = BudgetedFunc("w_spin", slow);
  EXPECT_TRUE(callAll(spin, 10).IsError()) << "no budget: every call runs";
  EXPECT_EQ(calls, 10);

  const struct {
    const char* name;
    CallBudgetLimits limits;
    int callsBeforeThrow;
    const char* text;
  } cases[] = {
      {"default three", {}, 3, "user function w_spin ran into its time or step limit on 3 calls of this query"},
      {"one", {1, {}}, 1, "VELMARDB_USER_FUNCTION_MAX_LIMITED_CALLS = 1"},
  };
  for (const auto& c : cases) {
    calls = 0;
    CallBudget budget(c.limits);
    CallBudget::Scope scope(&budget);
    try {
      callAll(spin, 100);
      ADD_FAILURE() << c.name << ": no throw";
    } catch (const UserFunctionLimit& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(calls, c.callsBeforeThrow) << c.name;
    // Once spent, no further call reaches the function.
    EXPECT_THROW(spin({}), UserFunctionLimit);
    EXPECT_EQ(calls, c.callsBeforeThrow) << c.name;
  }

  // The total time over every thread of the request.
  Func sleepy = BudgetedFunc("nap", [](std::span<const Value>) {
    std::this_thread::sleep_for(2ms);
    return NewIntValue(1);
  });
  CallBudget budget({0, 20ms});
  CallBudget::Scope scope(&budget);
  EXPECT_THROW(callAll(sleepy, 1000), UserFunctionLimit);
  EXPECT_NE(budget.Spent().find("VELMARDB_USER_FUNCTION_QUERY_TIME"), std::string::npos) << budget.Spent();
  EXPECT_NE(budget.Spent().find("nap"), std::string::npos) << budget.Spent();
  // A scope ends with its thread's previous budget back.
  {
    CallBudget::Scope none(nullptr);
    EXPECT_EQ(CallBudget::Current(), nullptr);
    EXPECT_EQ(sleepy({}).IntValue().value_or(0), 1);
  }
  EXPECT_EQ(CallBudget::Current(), &budget);
}

// A budget ends with its request: from then on a call, and the per-record work
// that asks StopCurrentIfEnded, throws RequestEnded; a budget of no request,
// or no budget, never does.
TEST(CallBudget, EndsWithItsRequest) {
  int calls = 0;
  Func counted = BudgetedFunc("w_count", [&](std::span<const Value>) {
    ++calls;
    return NewIntValue(1);
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  CallBudget budget({}, ctx);
  CallBudget bare;
  {
    CallBudget::Scope scope(&budget);
    EXPECT_EQ(counted({}).IntValue().value_or(0), 1);
    EXPECT_NO_THROW(CallBudget::StopCurrentIfEnded());
    cancel();
    EXPECT_THROW(counted({}), RequestEnded);
    EXPECT_THROW(CallBudget::StopCurrentIfEnded(), RequestEnded);
    EXPECT_EQ(calls, 1) << "no call after the request ended";
    EXPECT_EQ(budget.Spent(), "") << "an ended request is not a spent budget";
  }
  for (CallBudget* b : {&bare, static_cast<CallBudget*>(nullptr)}) {
    CallBudget::Scope scope(b);
    EXPECT_NO_THROW(CallBudget::StopCurrentIfEnded());
    EXPECT_EQ(counted({}).IntValue().value_or(0), 1);
  }
}

}  // namespace
}  // namespace rovel
