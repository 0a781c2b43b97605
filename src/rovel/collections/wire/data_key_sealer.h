// dataKeySealer: the value sealer of one table, made from the table's 32-byte data
// key. Seal gives a fresh random 12-byte nonce and the AES-256-GCM ciphertext of
// the plaintext followed by its 16-byte tag (no additional data); Open reverses it
// and fails on anything that does not authenticate under the key.
//
// Seal and Open may be called from any number of threads at once: each call uses
// a cipher instance of its own. The key copy is wiped when the sealer is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "rovel/collections/crypt/crypt.h"
#include "rovel/collections/wire/seal.h"

namespace rovel::wire {

class dataKeySealer final : public Sealer {
  // Only New can name this, so only New constructs a sealer.
  struct PrivateTag {};

 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = crypt::kNonceSize;
  static constexpr size_t kTagSize = crypt::kTagSize;

  // Fails when the key is not 32 bytes long ("aes: invalid key size %d" for a
  // length AES refuses).
  [[nodiscard]] static base::Result<std::unique_ptr<dataKeySealer>> New(std::string_view key);
  dataKeySealer(PrivateTag, std::unique_ptr<crypt::AEAD> aead) : aead_(std::move(aead)) {}

  // Fails with "crypt: bad nonce size %d" when a is not 12 bytes, and with
  // "cipher: message authentication failed" when b does not verify.
  [[nodiscard]] base::Result<std::string> Open(std::string_view a,
                                               std::string_view b) const override;
  [[nodiscard]] base::Result<SealedParts> Seal(std::string_view plaintext) const override;

 private:
  std::unique_ptr<crypt::AEAD> aead_;
};

}  // namespace rovel::wire
