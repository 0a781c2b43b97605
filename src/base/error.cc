#include "base/error.h"

#include <vector>


namespace base {

struct Error::Rep {
  std::string message;
  std::vector<Error> causes;
  const void* detailType = nullptr;
  std::shared_ptr<const void> detail{};
};

Error::Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}}));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context);
  message.append(": ");
  message.append(cause.message());
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(causes)}));
}

Error Error::WithCauses(std::string message, std::initializer_list<Error> causes) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::vector<Error>(causes)}));
}

Error Error::WithDetail(std::string message, std::initializer_list<Error> causes,
                        const void* type, std::shared_ptr<const void> detail) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::vector<Error>(causes), type, std::move(detail)}));
}

const void* FindDetail(const Error& err, const void* type) noexcept {
  const Error::Rep* rep = err.rep_.get();
  while (rep != nullptr) {
    if (rep->detailType == type && rep->detail) return rep->detail.get();
    if (rep->causes.empty()) return nullptr;
    for (size_t i = 1; i < rep->causes.size(); i++) {
      if (const void* d = FindDetail(rep->causes[i], type)) return d;
    }
    rep = rep->causes.front().rep_.get();
  }
  return nullptr;
}

const std::string& Error::message() const noexcept {
  // A moved-from Error has no body; give it an empty text rather than crash.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

std::optional<Error> Error::cause() const {
  if (!rep_ || rep_->causes.empty()) return std::nullopt;
  return rep_->causes.front();
}

bool Is(const Error& err, const Error& target) noexcept {
  if (!target.rep_ || !err.rep_) return false;
  return Error::IsIn(err.rep_.get(), target.rep_.get());
}

// Follows first causes in a loop (chains of wraps can be long) and recurses only
// into further causes, which errors with two causes make rare and shallow.
bool Error::IsIn(const Rep* rep, const Rep* target) noexcept {
  while (rep != nullptr) {
    if (rep == target) return true;
    if (rep->causes.empty()) return false;
    for (size_t i = 1; i < rep->causes.size(); i++) {
      if (rep->causes[i].rep_ && IsIn(rep->causes[i].rep_.get(), target)) return true;
    }
    rep = rep->causes.front().rep_.get();
  }
  return false;
}

}  // namespace base
