// The close gate of a store: long operations hold the store open through it
// while another thread closes or drops the store. A drop (beginClose) leaves
// its teardown to the last holder; a close (closeNow) does not wait. There is
// no reopening. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace rovel::collections {

class CloseGate {
 public:
  // False when closed; else one more holder.
  bool acquire() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    readers_++;
    return true;
  }
  // One holder less; the last one out runs a deferred teardown, outside the mutex.
  void release() {
    std::function<void()> run;
    {
      std::lock_guard l(mu_);
      if (readers_-- == 1 && teardown_) run = std::exchange(teardown_, nullptr);
    }
    if (run) run();
  }
  // Closes; true when the teardown was deferred to the last holder (or the
  // gate was already closed, when nothing is stored), false when the caller
  // tears down now.
  bool beginClose(std::function<void()> teardown) {
    std::lock_guard l(mu_);
    if (closed_) return true;
    closed_ = true;
    if (readers_ == 0) return false;
    teardown_ = std::move(teardown);
    return true;
  }
  // Closes whatever the holders; true when this call closed it.
  bool closeNow() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    closed_ = true;
    return true;
  }
  bool isClosed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::int64_t readers() const {
    std::lock_guard l(mu_);
    return readers_;
  }

 private:
  // Guards everything below.
  mutable std::mutex mu_;
  std::int64_t readers_ = 0;
  bool closed_ = false;
  std::function<void()> teardown_;
};

}  // namespace rovel::collections
