/*
 * Ends contexts through one function, cancel, which records the first error and then runs the
 * registered callbacks. A cancellable child registers such a callback with its parent, so an
 * ending travels down the tree one level at a time. A value-only child has no ending of its own
 * and forwards queries, waits and callbacks through signal_. Children own their parents, while
 * callbacks, timers and cancel functions hold contexts weakly and so keep none alive.
 */
#include "base/context.h"

#include <thread>

#include "base/timer.h"

namespace base {

ContextPtr Context::Background() {
  static const ContextPtr bg = std::make_shared<Context>(Private{});
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = parent;
  c->canEnd_ = true;
  c->deadline_ = parent->deadline_;
  if (parent->signal_->canEnd_) {
    std::weak_ptr<Context> weak = c;
    // A raw pointer is enough: the child owns this context through its parent_ chain, and the
    // callback uses it only after locking the child.
    Context* psig = const_cast<Context*>(parent->signal_);
    // If the parent has already ended, the callback runs inside this call and the child is
    // returned already cancelled, with id 0.
    c->parentCallback_ = psig->AddCallback([weak, psig] {
      if (auto self = weak.lock()) {
        self->cancel(psig->Err().value_or(ErrCanceled));
      }
    });
  }
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto self = weak.lock()) self->cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
  auto [c, cancelFn] = WithCancel(parent);
  // With a parent deadline in 5 s and a request for 10 s, the child keeps 5 s and starts no timer;
  // the parent's ending reaches it through the callback.
  if (!c->deadline_ || deadline < *c->deadline_) {
    c->deadline_ = deadline;
    std::weak_ptr<Context> weak = c;
    c->timer_ = StartTimer(deadline, [weak] {
      if (auto self = weak.lock()) self->cancel(ErrDeadlineExceeded);
    });
  }
  return {c, cancelFn};
}

ContextPtr Context::WithValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = parent;
  c->signal_ = parent->signal_;
  c->canEnd_ = parent->canEnd_;
  c->deadline_ = parent->deadline_;
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

Context::~Context() {
  if (timer_ != 0) StopTimer(timer_);
  // parent_ is still alive here, since members are destroyed after this body.
  if (parentCallback_ != 0) const_cast<Context*>(parent_->signal_)->RemoveCallback(parentCallback_);
}

void Context::cancel(const Error& err) {
  std::vector<std::pair<CallbackId, std::function<void()>>> cbs;
  {
    std::lock_guard lock(mu_);
    // The first error stays; later calls do nothing.
    if (err_) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    // Taking the list out lets the callbacks run without the lock, so they may call back into this
    // context.
    cbs.swap(callbacks_);
    runningCallbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
  {
    std::lock_guard lock(mu_);
    runningCallbacks_ = false;
  }
  // Wakes threads in RemoveCallback; the earlier notify released those waiting for the end.
  cv_.notify_all();
}

bool Context::Done() const {
  if (signal_ != this) return signal_->Done();
  return done_.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (signal_ != this) return signal_->Err();
  if (!done_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Context::Clock::duration> Context::TimeLeft() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

const void* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // The nearest match wins, and an entry with a null value is passed over in favour of an
    // ancestor's.
    if (c->key_ == key && c->value_) return c->value_.get();
  }
  return nullptr;
}

Context::CallbackId Context::AddCallback(std::function<void()> fn) {
  if (signal_ != this) return const_cast<Context*>(signal_)->AddCallback(std::move(fn));
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      // Ids start at 1, leaving 0 to mean that nothing is registered.
      CallbackId id = ++nextId_;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// The wait covers the whole batch of callbacks, so the caller must not hold a lock that one of
// them needs.
void Context::RemoveCallback(CallbackId id) {
  if (signal_ != this) return const_cast<Context*>(signal_)->RemoveCallback(id);
  if (id == 0) return;
  std::unique_lock lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // A callback that removes itself, or drops the last reference to a child, would otherwise wait
  // for itself to finish.
  if (runner_ == std::this_thread::get_id()) return;
  // Already taken by cancel: wait until the callbacks have run, so that the caller
  // may free what its callback touches.
  cv_.wait(lock, [&] { return !runningCallbacks_; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (signal_ != this) return signal_->WaitFor(d);
  std::unique_lock lock(mu_);
  // The predicate handles spurious wakeups and a context that ended before the call.
  return cv_.wait_for(lock, d, [&] { return err_.has_value(); });
}

// Does not return on a context that never ends, such as Background.
void Context::Wait() const {
  if (signal_ != this) return signal_->Wait();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

}  // namespace base
