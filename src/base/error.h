// Errors as values. A base::Error is a message plus an optional wrapped cause;
// functions that can fail return base::Result<T> (std::expected<T, Error>) or
// base::Status. Context is added on the way up with Wrap or the VELMAR_TRY_CTX
// macro, giving messages like "collections: open segment: <cause>", while the
// original cause stays testable with base::Is.
//
// Sentinel errors are declared once per package and compare by identity, never
// by text, so two sentinels with the same message are still distinct:
//
//   inline const base::Error ErrClosed = base::Error::Sentinel("db: closed");
//   if (base::Is(result.error(), ErrClosed)) ...
//
// An Error is immutable and its copies share one reference-counted body, so
// Errors may be copied, read and compared from several threads at once.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace base {

class [[nodiscard]] Error {
 public:
  // A new error with its own identity and no cause.
  static Error New(std::string message);

  // The same as New; the name marks a package-level error that callers test
  // for with Is. Declare it once (an inline const at namespace scope) and
  // return copies of it.
  static Error Sentinel(std::string message);

  // An error with message context + ": " + cause.message(), whose cause chain
  // continues with cause.
  static Error Wrap(std::string_view context, Error cause);

  // An error with a message of the caller's making that passes Is for each of
  // `causes` (and their causes), for texts where a cause does not come last or
  // where two causes are kept: "wire: malformed encoding: short header".
  static Error WithCauses(std::string message, std::initializer_list<Error> causes);
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // Several errors as one: their texts one per line, each still matchable by Is.
  static Error Join(std::vector<Error> errs);

  // The full text, including the text of every wrapped cause.
  [[nodiscard]] const std::string& message() const noexcept;

  // The (first) wrapped error, or nullopt for an error made by New or Sentinel.
  [[nodiscard]] std::optional<Error> cause() const;

  // An error that carries a typed detail record, found again through any wraps
  // by FindDetail (typed_error.h gives the typed form). `type` identifies the
  // detail's type; `detail` is immutable once attached.
  static Error WithDetail(std::string message, std::initializer_list<Error> causes,
                          const void* type, std::shared_ptr<const void> detail);
  // The first detail of the given type in err or its causes (depth first), or null.
  friend const void* FindDetail(const Error& err, const void* type) noexcept;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) noexcept;

  friend bool Is(const Error& err, const Error& target) noexcept;
  static bool IsIn(const Rep* rep, const Rep* target) noexcept;

  // Never null, except in an Error that has been moved from.
  std::shared_ptr<const Rep> rep_;
};

const void* FindDetail(const Error& err, const void* type) noexcept;

// Whether err, or any error among its causes (followed through every cause),
// is target itself (the same identity: target or a copy of it).
[[nodiscard]] bool Is(const Error& err, const Error& target) noexcept;

// A new error whose message is formatted with fmt's "{}" syntax.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

}  // namespace base

// The macros below keep call sites flat in functions that return any
// base::Result<U> or base::Status. On failure they return the error early; on
// success VELMAR_TRY discards the value and VELMAR_ASSIGN_OR_RETURN moves it
// into lhs, which may be a declaration ("auto x", "const auto& [a, b]") or an
// existing variable. A type with a top-level comma in lhs needs an alias.

// Evaluates expr (a Result or Status) and returns its error if it failed.
#define VELMAR_TRY(expr)                                                     \
  do {                                                                       \
    auto&& velmar_try_result_ = (expr);                                      \
    if (!velmar_try_result_.has_value()) [[unlikely]]                        \
      return ::std::unexpected(                                              \
          ::std::forward<decltype(velmar_try_result_)>(velmar_try_result_)   \
              .error());                                                     \
  } while (false)

// As VELMAR_TRY, wrapping the error as context + ": " + cause. context is
// evaluated only when expr failed.
#define VELMAR_TRY_CTX(expr, context)                                        \
  do {                                                                       \
    auto&& velmar_try_result_ = (expr);                                      \
    if (!velmar_try_result_.has_value()) [[unlikely]]                        \
      return ::std::unexpected(::base::Error::Wrap(                          \
          (context),                                                         \
          ::std::forward<decltype(velmar_try_result_)>(velmar_try_result_)   \
              .error()));                                                    \
  } while (false)

#define VELMAR_ASSIGN_OR_RETURN(lhs, expr)                                   \
  VELMAR_ASSIGN_OR_RETURN_IMPL_(                                             \
      VELMAR_ERROR_CONCAT_(velmar_assign_result_, __LINE__), lhs, expr)

// As VELMAR_ASSIGN_OR_RETURN, wrapping the error with context.
#define VELMAR_ASSIGN_OR_RETURN_CTX(lhs, expr, context)                      \
  VELMAR_ASSIGN_OR_RETURN_CTX_IMPL_(                                         \
      VELMAR_ERROR_CONCAT_(velmar_assign_result_, __LINE__), lhs, expr,      \
      context)

// Implementation details of the macros above.
#define VELMAR_ERROR_CONCAT_INNER_(a, b) a##b
#define VELMAR_ERROR_CONCAT_(a, b) VELMAR_ERROR_CONCAT_INNER_(a, b)

#define VELMAR_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)                     \
  auto result = (expr);                                                      \
  if (!result.has_value()) [[unlikely]]                                      \
    return ::std::unexpected(::std::move(result).error());                   \
  lhs = ::std::move(result).value()

#define VELMAR_ASSIGN_OR_RETURN_CTX_IMPL_(result, lhs, expr, context)        \
  auto result = (expr);                                                      \
  if (!result.has_value()) [[unlikely]]                                      \
    return ::std::unexpected(                                                \
        ::base::Error::Wrap((context), ::std::move(result).error()));        \
  lhs = ::std::move(result).value()
