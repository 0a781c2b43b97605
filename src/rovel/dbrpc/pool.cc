#include "rovel/dbrpc/pool.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

// Idle workers wait in one of several groups, so that the connections that
// hand their reading on to a worker after every request do not all queue on
// one lock: a thread submits to its own group first and looks at the others
// only when its own has no idle worker.
constexpr std::size_t kGroups = 8;

struct alignas(64) poolGroup {
  std::mutex mu;  // guards tasks and idle
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int idle = 0;  // workers waiting for a task and not yet claimed
};

struct poolState {
  std::array<poolGroup, kGroups> groups;
};

// The group a thread submits to first and, for a worker, the one it waits in.
std::size_t homeGroup() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kGroups;
  return mine;
}

void worker(std::shared_ptr<poolState> p, std::function<void()> first) {
  // Requests are short but for a few: a woken one goes ahead of bulk work.
  (void)base::TakeRequestSlice();
  // A bulk request lowers its thread; one that cannot be raised again after
  // ends here rather than serve short requests lowered.
  base::MarkThreadRetirable();
  first();
  first = nullptr;
  if (base::ThreadRetiring()) return;
  poolGroup& g = p->groups[homeGroup()];
  std::unique_lock lock(g.mu);
  for (;;) {
    ++g.idle;
    const bool got = g.cv.wait_for(lock, kIdleExit, [&] { return !g.tasks.empty(); });
    if (!got) {
      --g.idle;
      return;
    }
    // The submitter already took this worker off the idle count.
    auto fn = std::move(g.tasks.front());
    g.tasks.pop_front();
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
  // Not copied: one reference count shared by every connection would be
  // written by every request.
  const std::shared_ptr<poolState>& p = pool();
  const std::size_t home = homeGroup();
  for (std::size_t i = 0; i < kGroups; i++) {
    poolGroup& g = p->groups[(home + i) % kGroups];
    std::lock_guard lock(g.mu);
    if (g.idle > 0) {
      --g.idle;
      g.tasks.push_back(std::move(fn));
      g.cv.notify_one();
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
