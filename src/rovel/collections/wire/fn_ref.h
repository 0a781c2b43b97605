// FnRef: a non-owning reference to a callable, used for the callbacks of the
// encoded-record walks and encoders so that passing a lambda never allocates.
// A FnRef must not outlive the callable it refers to; a default-constructed one
// is empty and tests false. Calling it is as thread-safe as the callable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace rovel::wire {

template <typename Sig>
class FnRef;

template <typename R, typename... Args>
class FnRef<R(Args...)> {
 public:
  FnRef() = default;

  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FnRef(F&& f) noexcept  // NOLINT: implicit by design, like std::function_ref
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return call_ != nullptr; }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

}  // namespace rovel::wire
