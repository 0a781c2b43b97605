/*
 * Charges user-function calls to the budget installed in the calling thread and stops the query by
 * exception once that budget is spent or its request has ended. BudgetedFunc runs Enter before the
 * function and Charge after it; a function that hits its own limit reports through LimitReached in
 * between. Charge ends in Enter, which does the throwing for both causes.
 */
#include "rovel/call_budget.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"

namespace rovel {

namespace {

thread_local CallBudget* tCurrent = nullptr;

// Read by every request as it starts: atomics, so that no request waits on
// another for them.
std::atomic<int64_t> gMaxLimitedCalls{0};
std::atomic<int64_t> gMaxTimeNanos{0};

}  // namespace

CallBudgetLimits WithDefaults(CallBudgetLimits l) {
  // Only the call count gets a default: 0 becomes 3, while a MaxTime of zero stays zero, which
  // Charge reads as no bound.
  if (l.MaxLimitedCalls < 1) l.MaxLimitedCalls = 3;
  return l;
}

void SetCallBudgetLimits(CallBudgetLimits l) {
  gMaxLimitedCalls.store(l.MaxLimitedCalls, std::memory_order_relaxed);
  gMaxTimeNanos.store(l.MaxTime.count(), std::memory_order_relaxed);
}

CallBudgetLimits CurrentCallBudgetLimits() {
  CallBudgetLimits l;
  l.MaxLimitedCalls = gMaxLimitedCalls.load(std::memory_order_relaxed);
  l.MaxTime = std::chrono::nanoseconds(gMaxTimeNanos.load(std::memory_order_relaxed));
  return l;
}

CallBudget::CallBudget(CallBudgetLimits limits, base::ContextPtr request)
    : limits_(WithDefaults(limits)), request_(std::move(request)) {}

void CallBudget::StopIfEnded() const {
  if (request_ && request_->Done()) throw RequestEnded();
}

void CallBudget::StopCurrentIfEnded() {
  if (const CallBudget* b = tCurrent) b->StopIfEnded();
}

CallBudget* CallBudget::Current() { return tCurrent; }

// Scopes nest by remembering the previous budget, so they must end in reverse order and in the
// thread that made them.
CallBudget::Scope::Scope(CallBudget* b) : prev_(tCurrent) { tCurrent = b; }
CallBudget::Scope::~Scope() { tCurrent = prev_; }

void CallBudget::spend(std::string text) {
  std::lock_guard g(mu_);
  if (spent_.load(std::memory_order_relaxed)) return;  // the first cause stays the answer
  text_ = std::move(text);
  // Set after text_, so that a thread seeing the flag finds the cause in place.
  spent_.store(true, std::memory_order_release);
}

std::string CallBudget::Spent() const {
  if (!spent_.load(std::memory_order_acquire)) return {};
  std::lock_guard g(mu_);
  return text_;
}

void CallBudget::Enter(std::string_view) const {
  StopIfEnded();
  if (spent_.load(std::memory_order_acquire)) throw UserFunctionLimit(Spent());
}

void CallBudget::LimitReached(std::string_view name) {
  // Copied out of the locked block because spend locks mu_ itself and std::mutex is not recursive.
  int64_t n = 0;
  {
    std::lock_guard g(mu_);
    auto it = limited_.find(name);
    if (it == limited_.end()) it = limited_.emplace(std::string(name), 0).first;
    n = ++it->second;
  }
  if (n >= limits_.MaxLimitedCalls) {
    spend(fmt::format("user function {} ran into its time or step limit on {} calls of this query; the query stops "
                      "rather than pay that limit once per record (VELMARDB_USER_FUNCTION_MAX_LIMITED_CALLS = {})",
                      name, n, limits_.MaxLimitedCalls));
  }
}

void CallBudget::Charge(std::string_view name, std::chrono::nanoseconds took) {
  if (limits_.MaxTime.count() > 0) {
    // fetch_add returns the sum before this call, so took is added again: 15 ms recorded plus a 6
    // ms call gives 21 ms, past a 20 ms budget.
    const int64_t total = nanos_.fetch_add(took.count(), std::memory_order_relaxed) + took.count();
    if (total > limits_.MaxTime.count()) {
      spend(fmt::format("user functions ran for {} in this query, past its budget of {} "
                        "(VELMARDB_USER_FUNCTION_QUERY_TIME); the query stops at a call of {}",
                        base::FormatDuration(std::chrono::nanoseconds(total)), base::FormatDuration(limits_.MaxTime),
                        name));
    }
  }
  // Also throws for a cause stored by LimitReached or by another thread; the finished call's
  // result is then dropped.
  Enter(name);
}

Func BudgetedFunc(std::string name, Func fn) {
  return [name = std::move(name), fn = std::move(fn)](std::span<const Value> args) -> Value {
    CallBudget* b = CallBudget::Current();
    if (b == nullptr) return fn(args);
    b->Enter(name);
    const auto start = std::chrono::steady_clock::now();
    Value v = fn(args);
    b->Charge(name, std::chrono::steady_clock::now() - start);
    return v;
  };
}

}  // namespace rovel
