// Contexts: a cancellation signal with an optional deadline and a few request
// values, passed first to every operation that may block. Contexts form a tree:
// cancelling one cancels everything derived from it. A blocking operation either
// polls with TimeLeft() or registers a cancel callback that unblocks it (a socket
// shut down, a condition variable notified).
//
// All operations are safe from any thread. Values are immutable once attached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// The error of a context cancelled by its cancel function.
inline const Error ErrCanceled = Error::Sentinel("context canceled");
// The error of a context whose deadline passed.
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that never ends. Shared, so cheap to ask for.
  static ContextPtr Background();
  // A child that ends when its cancel function is called or the parent ends.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds d) {
    return WithDeadline(parent, Clock::now() + d);
  }
  // A child that holds `value` under `key` (any address private to its user).
  static ContextPtr WithValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Whether the context can end at all (false for Background and its values).
  bool CanEnd() const { return canEnd_; }
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time until the deadline (zero when passed), or nullopt without one.
  std::optional<Clock::duration> TimeLeft() const;
  // The value under key here or in an ancestor, or null.
  const void* Value(const void* key) const;

  // Runs fn once when the context ends (at once, in this thread, when it already
  // has). The id withdraws it; RemoveCallback waits for a callback already running.
  CallbackId AddCallback(std::function<void()> fn);
  void RemoveCallback(CallbackId id);

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Whether two contexts share one cancellation signal (a value-only child shares
  // its parent's).
  const Context* signal() const { return signal_; }

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void cancel(const Error& err);

  ContextPtr parent_;
  const Context* signal_ = this;  // the context whose cancellation this one shows
  bool canEnd_ = false;
  std::optional<Clock::time_point> deadline_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  CallbackId parentCallback_ = 0;
  std::uint64_t timer_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;  // signalled when the context ends or a callback finishes
  std::optional<Error> err_;
  std::atomic<bool> done_{false};  // err_ is set; read without the lock
  CallbackId nextId_ = 0;
  bool runningCallbacks_ = false;
  std::thread::id runner_;  // the thread running the callbacks
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
};

}  // namespace base
