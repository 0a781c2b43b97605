/*
 * Copies key bytes into an owned block and overwrites them before the memory is released.
 */
#include "rovel/collections/crypt/secret.h"

#include <openssl/crypto.h>

#include <cstring>

namespace rovel::crypt {

Secret::Secret(std::string_view bytes) {
  if (bytes.empty()) return;
  p_ = std::make_unique<char[]>(bytes.size());
  std::memcpy(p_.get(), bytes.data(), bytes.size());
  n_ = bytes.size();
}

Secret Secret::Take(std::string& bytes) {
  Secret s(bytes);
  Wipe(bytes);
  return s;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    // Must run before the move, which would otherwise free the old block with its bytes intact.
    wipe();
    p_ = std::move(o.p_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void Secret::wipe() {
  if (p_) OPENSSL_cleanse(p_.get(), n_);
  p_.reset();
  n_ = 0;
}

std::shared_ptr<const Secret> ShareSecret(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  return std::make_shared<const Secret>(bytes);
}

void Wipe(std::string& s) {
  // Growing to the capacity brings leftovers of earlier, longer contents into reach without
  // reallocating.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace rovel::crypt
