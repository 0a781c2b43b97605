#include "base/error.h"

namespace base {

struct Error::Rep {
  std::string message;
  std::optional<Error> cause;
};

Error::Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::nullopt}));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context);
  message.append(": ");
  message.append(cause.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause)}));
}

const std::string& Error::message() const noexcept {
  // A moved-from Error has no body; give it an empty text rather than crash.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

std::optional<Error> Error::cause() const {
  if (!rep_) return std::nullopt;
  return rep_->cause;
}

bool Is(const Error& err, const Error& target) noexcept {
  if (!target.rep_) return false;
  for (const Error::Rep* rep = err.rep_.get(); rep != nullptr;
       rep = rep->cause ? rep->cause->rep_.get() : nullptr) {
    if (rep == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace base
