// For tests whose session runs in another thread: waits until a condition
// holds, generously (a loaded machine slows a test, never fails it).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace plugins::testing {

inline bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace plugins::testing
