/*
 * Runs each piece of work on its own thread and carries a failure back to the starter. The thread
 * body turns whatever the work throws into a call of capture, which keeps the first failure under
 * the mutex and sets the stop flag; wait joins all threads before it raises that failure.
 */
#include "rovel/collections/query/worker_group.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/thread_sched.h"
#include "rovel/call_budget.h"

namespace rovel::collections {
namespace {

// The calling thread's stack as text, one frame a line.
std::string stackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The names come as one allocated block, so a single free releases them; on failure the pointer
  // is null and frames print as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace

WorkerGroup::~WorkerGroup() {
  // Destroying a thread that is still joinable would end the process.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerGroup::start(std::function<void()> work) {
  // The workers spend the starting request's user-function budget.
  threads_.emplace_back([this, work = std::move(work), budget = CallBudget::Current()] {
    // A scan's workers do bulk work, behind the short requests.
    base::BecomeBulkWorker();
    CallBudget::Scope scope(budget);
    try {
      work();
    } catch (const UserFunctionLimit& e) {
      capture(e.what(), base::Error::New(e.what()));
    } catch (const RequestEnded& e) {
      capture(e.what(), base::Error::New(e.what()));
    } catch (const base::Error& e) {
      capture(e.message(), e);
    } catch (const std::exception& e) {
      capture(e.what(), std::nullopt);
    } catch (...) {
      capture("unknown failure", std::nullopt);
    }
  });
}

void WorkerGroup::capture(std::string value, std::optional<base::Error> err) {
  std::string stack = stackText();
  {
    std::lock_guard l(mu_);
    if (!got_) got_.emplace(std::move(value), std::move(stack), std::move(err));
  }
  if (stop_ != nullptr) stop_->store(true, std::memory_order_relaxed);
}

void WorkerGroup::wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::optional<WorkerPanic> p;
  {
    std::lock_guard l(mu_);
    // Taking the failure out leaves the group empty, so a second wait raises nothing.
    p.swap(got_);
  }
  if (p) throw *p;
}

}  // namespace rovel::collections
