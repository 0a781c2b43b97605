#include "rovel/dbrpc/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_sched.h"

namespace rovel::dbrpc {
namespace {

// An idle worker leaves after this long without work.
constexpr auto kIdleExit = std::chrono::seconds(20);

struct poolState {
  std::mutex mu;  // guards tasks and idle
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;  // workers waiting for a task and not yet claimed
};

void worker(std::shared_ptr<poolState> p, std::function<void()> first) {
  // Requests are short but for a few: a woken one goes ahead of bulk work.
  (void)base::TakeRequestSlice();
  // A bulk request lowers its thread; one that cannot be raised again after
  // ends here rather than serve short requests lowered.
  base::MarkThreadRetirable();
  first();
  first = nullptr;
  if (base::ThreadRetiring()) return;
  std::unique_lock lock(p->mu);
  for (;;) {
    ++p->idle;
    const bool got = p->cv.wait_for(lock, kIdleExit, [&] { return !p->tasks.empty(); });
    if (!got) {
      --p->idle;
      return;
    }
    // The submitter already took this worker off the idle count.
    auto fn = std::move(p->tasks.front());
    p->tasks.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    if (base::ThreadRetiring()) return;
    lock.lock();
  }
}

std::shared_ptr<poolState>& pool() {
  static auto p = std::make_shared<poolState>();
  return p;
}

std::atomic<bool> gRefuse{false};

}  // namespace

void refuseTasksForTest(bool refuse) { gRefuse.store(refuse); }

base::Status runTask(std::function<void()> fn) {
  if (gRefuse.load()) return std::unexpected(base::Error::New("cannot start a worker: refused for a test"));
  auto p = pool();
  {
    std::lock_guard lock(p->mu);
    if (p->idle > 0) {
      --p->idle;
      p->tasks.push_back(std::move(fn));
      p->cv.notify_one();
      return {};
    }
  }
  try {
    std::thread(worker, p, std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Errorf("cannot start a worker: {}", e.what()));
  }
  return {};
}

}  // namespace rovel::dbrpc
