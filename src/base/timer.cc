/*
 * Keeps pending timers sorted by due time and runs their functions one after another on a detached
 * thread that the first timer creates. Starting and stopping edit two maps under one mutex, one
 * ordered by time for the thread, the other by id for withdrawal. The mutex is released while a
 * function runs, so that function may itself start or stop timers.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace {

class TimerThread {
 public:
  TimerId Start(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // Ids start at 1, so 0 in running_ can mean that no function is running. The id also orders
    // timers due at the same instant.
    TimerId id = ++nextId_;
    auto it = byTime_.emplace(std::make_pair(when, id), std::move(fn)).first;
    times_.emplace(id, it->first.first);
    // Only a new earliest timer shortens the thread's sleep.
    if (it == byTime_.begin()) cv_.notify_one();
    return id;
  }

  // A function that stops its own timer gets false at once, since waiting for itself would never
  // end.
  bool Stop(TimerId id) {
    std::unique_lock lock(mu_);
    auto t = times_.find(id);
    if (t != times_.end()) {
      byTime_.erase({t->second, id});
      times_.erase(t);
      return true;
    }
    // Running now (or done): wait until the timer thread has left it.
    if (running_ != id || std::this_thread::get_id() == threadId_) return false;
    doneCv_.wait(lock, [&] { return running_ != id; });
    return false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    threadId_ = std::this_thread::get_id();
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // A copy: the entry may be withdrawn while this thread waits.
        const auto when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      TimerId id = first->first.second;
      std::function<void()> fn = std::move(first->second);
      byTime_.erase(first);
      times_.erase(id);
      // Set before unlocking: Stop no longer finds the id in the maps and must see it here to
      // wait.
      running_ = id;
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  bool started_ = false;
  std::thread::id threadId_;
  TimerId nextId_ = 0;
  TimerId running_ = 0;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> byTime_;
  std::map<TimerId, std::chrono::steady_clock::time_point> times_;
};

TimerThread& Timers() {
  // Never destroyed: the detached thread may outlive static destruction.
  static TimerThread* t = new TimerThread;
  return *t;
}

}  // namespace

TimerId StartTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return Timers().Start(when, std::move(fn));
}

bool StopTimer(TimerId id) { return Timers().Stop(id); }

}  // namespace base
