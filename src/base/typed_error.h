// Errors found by type. A typed error carries a detail record (a plain struct
// such as a refused command's return code) that callers find again through any
// number of wraps, the way sentinel errors are found by identity:
//
//   struct StringSizeExceeded { int64_t Length; int64_t MaxSize; };
//   base::Error e = base::MakeTypedError(StringSizeExceeded{3, 10}, "...");
//   if (const auto* d = base::As<StringSizeExceeded>(wrapped)) use(d->Length);
//
// The detail is immutable once attached; errors stay safe to share between threads.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

namespace internal {
// One distinct address per detail type, without RTTI.
template <typename T>
inline const char kDetailTypeKey = 0;
}  // namespace internal

// An error with `message` whose detail is `detail`; `causes` stay matchable by Is.
template <typename T>
[[nodiscard]] Error MakeTypedError(T detail, std::string message,
                                   std::initializer_list<Error> causes = {}) {
  return Error::WithDetail(std::move(message), causes, &internal::kDetailTypeKey<T>,
                           std::make_shared<const T>(std::move(detail)));
}

// The first detail of type T in err or its causes, or null. The pointer lives as
// long as any copy of err.
template <typename T>
[[nodiscard]] const T* As(const Error& err) noexcept {
  return static_cast<const T*>(FindDetail(err, &internal::kDetailTypeKey<T>));
}

}  // namespace base
