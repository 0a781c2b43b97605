// Test helpers: waiting, generously, for what another thread does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/bulk_turns.h"

namespace base::testing {

// Whether cond held within a minute, looked at every millisecond.
template <typename Cond>
bool Eventually(Cond&& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs work on a thread of its own while the caller holds the one turn of
// turns, then gives that turn up: whether the work waited in line, still
// unfinished, until then. It has ended when this returns.
inline bool WaitsForTheTurn(BulkTurns& turns, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  const bool waited = Eventually([&] { return turns.Waiting() > 0 || done; }) && turns.Waiting() == 1 && !done;
  turns.Give();
  t.join();
  return waited;
}

}  // namespace base::testing
