// What one query may spend in user functions. Each call of a user function
// is bounded by its own time or step limit, but a query pays that limit once
// per record: over a function that always runs into it, a scan of many
// records runs for hours. A CallBudget belongs to one request; while it is
// installed in a thread (CallBudget::Scope), user functions called there are
// charged to it, and once the request has seen too many calls end at their
// limit, or spent its total function time, the next charge throws
// UserFunctionLimit naming the function, which the request's server turns
// into its error reply.
//
// The budget travels with the request's parallel workers (the scan worker
// group installs the starting thread's budget in each worker). A thread with
// no budget installed calls functions as before, and nothing is thrown there,
// so a thread that does not expect the exception never sees it.
//
// A budget also knows its request's context: once the request has ended (its
// client cancelled it or went, or the server stops), StopIfEnded throws
// RequestEnded, so that per-record work a scan does not see, such as a
// pattern compiled for every record, stops with it.
//
// Threads: one budget is charged from the request's threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/context.h"
#include "rovel/functions.h"

namespace rovel {

struct CallBudgetLimits {
  // Calls that ended at their own limit before the query stops; below 1: 3.
  int64_t MaxLimitedCalls = 0;
  // Time of all user-function calls of one query; zero or less: no bound.
  std::chrono::nanoseconds MaxTime{0};
};
CallBudgetLimits WithDefaults(CallBudgetLimits l);
// The limits new budgets take (set from the daemon's configuration).
void SetCallBudgetLimits(CallBudgetLimits l);
CallBudgetLimits CurrentCallBudgetLimits();

// Thrown by a charge once the budget is spent; its text is the request's error.
class UserFunctionLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown where a request's work stops because the request has ended; its
// text is the request's error.
inline constexpr std::string_view kRequestEndedText = "the request ended before its answer was complete";
class RequestEnded : public std::runtime_error {
 public:
  RequestEnded() : std::runtime_error(std::string(kRequestEndedText)) {}
};

class CallBudget {
 public:
  explicit CallBudget(CallBudgetLimits limits = CurrentCallBudgetLimits(), base::ContextPtr request = nullptr);
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

  // The budget installed in this thread, or null.
  static CallBudget* Current();
  // Installs a budget (null: none) in this thread until the scope ends.
  class Scope {
   public:
    explicit Scope(CallBudget* b);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallBudget* prev_;
  };

  // Before a call of name: throws once the budget is spent or the request ended.
  void Enter(std::string_view name) const;
  // Throws RequestEnded once the request has ended.
  void StopIfEnded() const;
  // StopIfEnded of the budget installed in this thread, if any.
  static void StopCurrentIfEnded();
  // After a call of name that took took; throws when it spent the budget.
  void Charge(std::string_view name, std::chrono::nanoseconds took);
  // A call of name ended at its own time or step limit; Charge, which follows,
  // throws when this was one too many.
  void LimitReached(std::string_view name);
  // The error text once spent, else empty.
  std::string Spent() const;

 private:
  void spend(std::string text);

  CallBudgetLimits limits_;
  base::ContextPtr request_;
  std::atomic<int64_t> nanos_{0};
  std::atomic<bool> spent_{false};
  mutable std::mutex mu_;  // guards limited_ and text_
  std::map<std::string, int64_t, std::less<>> limited_;
  std::string text_;
};

// fn, charged to the calling thread's budget when one is installed.
Func BudgetedFunc(std::string name, Func fn);

}  // namespace rovel
