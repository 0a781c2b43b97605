// The instances of one function or aggregate: at most `tokens` in use at
// once, idle ones kept for the next call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace rovel::wasmudf {

template <class T>
class Pool {
 public:
  void SetTokens(int64_t n) {
    std::lock_guard l(mu_);
    tokens_ = n;
  }
  // Waits for a token, then takes an idle instance or makes one; a failure
  // to make one gives the token back.
  template <class Make>
  base::Result<std::unique_ptr<T>> Acquire(Make make) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return tokens_ > 0; });
    --tokens_;
    if (!free_.empty()) {
      auto in = std::move(free_.back());
      free_.pop_back();
      return in;
    }
    l.unlock();
    base::Result<std::unique_ptr<T>> in = make();
    if (!in) Release(nullptr, true);
    return in;
  }
  // Gives the token back, and the instance unless it is to be discarded.
  void Release(std::unique_ptr<T> in, bool discard) {
    std::lock_guard l(mu_);
    if (in && !discard) free_.push_back(std::move(in));
    ++tokens_;
    cv_.notify_one();
  }
  // An instance made outside Acquire, kept idle.
  void Keep(std::unique_ptr<T> in) {
    std::lock_guard l(mu_);
    free_.push_back(std::move(in));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<T>> free_;
  int64_t tokens_ = 0;
};

}  // namespace rovel::wasmudf
