#include "base/error.h"

#include <atomic>
#include <mutex>
#include <vector>


namespace base {

// A wrapped error keeps only its own context; the full text is built on the first
// call to message() by walking the chain, so wrapping stays linear in the chain's
// length whatever the causes' texts.
struct Error::Rep {
  Rep(std::string text, std::vector<Error> causes, bool wrapped,
      const void* detailType = nullptr, std::shared_ptr<const void> detail = {})
      : text(std::move(text)), wrapped(wrapped), causes(std::move(causes)),
        detailType(detailType), detail(std::move(detail)) {}
  ~Rep();

  const std::string& full() const;

  std::string text;  // the whole message, or only the context for a wrap
  bool wrapped;      // message is text + ": " + causes.front().message()
  // Moved out by the destructor only, which unlinks chains without recursion.
  mutable std::vector<Error> causes;
  const void* detailType;              // the type tag of detail, for FindDetail
  std::shared_ptr<const void> detail;  // a typed payload, found by its tag
  mutable std::once_flag once;
  mutable std::string built;  // the full text of a wrap, set once under `once`
};

// Dropping the last reference to a long chain would otherwise recurse once per
// link. Causes whose last reference is ours are unlinked into a local list first.
// use_count is exact here: an Error holding the only reference cannot be copied
// by another thread, and no weak references exist.
Error::Rep::~Rep() {
  if (causes.empty()) return;
  std::vector<Error> pending = std::move(causes);
  while (!pending.empty()) {
    Error e = std::move(pending.back());
    pending.pop_back();
    if (e.rep_ && e.rep_.use_count() == 1 && !e.rep_->causes.empty()) {
      for (Error& c : e.rep_->causes) pending.push_back(std::move(c));
      e.rep_->causes.clear();
    }
  }
}

const std::string& Error::Rep::full() const {
  if (!wrapped) return text;
  std::call_once(once, [this] {
    size_t size = 0;
    const Rep* r = this;
    for (; r->wrapped; r = r->causes.front().rep_.get()) size += r->text.size() + 2;
    const std::string& tail = r->text;
    built.reserve(size + tail.size());
    for (r = this; r->wrapped; r = r->causes.front().rep_.get()) {
      built.append(r->text);
      built.append(": ");
    }
    built.append(tail);
  });
  return built;
}

Error::Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(std::move(message), std::vector<Error>{}, false));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string_view context, Error cause) {
  // A moved-from cause has no body and reads as the empty text.
  if (!cause.rep_) cause = New("");
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return Error(std::make_shared<const Rep>(std::string(context), std::move(causes), true));
}

Error Error::WithCauses(std::string message, std::initializer_list<Error> causes) {
  return Error(std::make_shared<const Rep>(std::move(message), std::vector<Error>(causes), false));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Rep>(std::move(message), std::move(causes), false));
}

Error Error::Join(std::vector<Error> errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); i++) {
    if (i > 0) text += '\n';
    text += errs[i].message();
  }
  return WithCauses(std::move(text), std::move(errs));
}

Error Error::WithDetail(std::string message, std::initializer_list<Error> causes,
                        const void* type, std::shared_ptr<const void> detail) {
  return Error(std::make_shared<const Rep>(std::move(message), std::vector<Error>(causes), false,
                                           type, std::move(detail)));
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
  return rep_ ? rep_->full() : kEmpty;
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
