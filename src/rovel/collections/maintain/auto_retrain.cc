// Periodic retraining: the hot set and the compression dictionary of a
// table, chosen again from its recent records at a fixed interval.
#include "rovel/collections/maintain/auto_retrain.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "rovel/collections/store/collection.h"

namespace rovel::collections {

Duration autoRetrainInterval(Duration asked) {
  return asked > Duration::zero() ? asked : std::chrono::duration_cast<Duration>(std::chrono::minutes(15));
}

std::function<void()> startTicker(Duration interval, std::function<void()> pass) {
  struct task {
    std::mutex mu;  // guards stop and done
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    std::mutex joinMu;  // guards thread (the first stop joins it)
    std::thread thread;
    ~task() {
      // Only reached when the thread itself drops the last reference.
      if (thread.joinable()) thread.detach();
    }
  };
  auto t = std::make_shared<task>();
  std::lock_guard j(t->joinMu);
  t->thread = std::thread([t, interval, pass = std::move(pass)] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock l(t->mu);
    while (!t->cv.wait_until(l, next, [&] { return t->stop; })) {
      l.unlock();
      pass();
      l.lock();
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
    t->done = true;
    t->cv.notify_all();
  });
  return [t] {
    {
      std::unique_lock l(t->mu);
      t->stop = true;
      t->cv.notify_all();
      t->cv.wait(l, [&] { return t->done; });
    }
    std::lock_guard j(t->joinMu);
    if (t->thread.joinable()) t->thread.join();
  };
}

std::function<void()> Collection::StartAutoRetrain(Duration interval, std::int64_t sampleCount, std::int64_t maxHot) {
  return startTicker(autoRetrainInterval(interval), [this, sampleCount, maxHot] {
    if (maxHot > 0) (void)RefreshHotSet(sampleCount, maxHot);
    (void)RetrainDict(sampleCount);
  });
}

}  // namespace rovel::collections
