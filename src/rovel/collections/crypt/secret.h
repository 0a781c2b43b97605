// Secret: owned key material. The bytes live in one heap block that is wiped when
// the secret is released or replaced, and a secret cannot be copied, only moved or
// shared (ShareSecret), so key material is never duplicated by passing it around.
// Nothing here prints or formats the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rovel::crypt {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  // Takes the bytes and wipes the source, spare capacity included.
  static Secret Take(std::string& bytes);
  Secret(Secret&& o) noexcept : p_(std::move(o.p_)), n_(o.n_) { o.n_ = 0; }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  // Borrowed view, valid while this secret lives and is not reassigned.
  std::string_view view() const {
    return n_ == 0 ? std::string_view() : std::string_view(p_.get(), n_);
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  void wipe();
  std::unique_ptr<char[]> p_;
  std::size_t n_ = 0;
};

// A shared read-only secret, for options that are copied: copies share the one block.
// Empty bytes give a null pointer.
std::shared_ptr<const Secret> ShareSecret(std::string_view bytes);

// Overwrites the whole string, spare capacity included, and empties it.
void Wipe(std::string& s);

}  // namespace rovel::crypt
