// Encryption at rest: envelope wrapping of a table's master key under the
// key-encryption keys of a pool, and AES-GCM with a fresh random 12-byte nonce per
// message, as one-shot calls and as the reusable AEAD. No associated data is ever
// authenticated. Nothing here keeps state between calls or stores anything.
//
// All calls are safe from many threads at once; an AEAD is meant to be shared.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/crypt/secret.h"

namespace rovel::crypt {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kWrapKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// A key-encryption key: rows name it by ID; Material feeds the key derivation.
struct KEK {
  std::string ID;
  Secret Material;
};

// One copy of the master key wrapped under one KEK. Wrapped is the ciphertext of
// the master key followed by its tag.
struct MasterKeyRow {
  std::string KeyID;
  std::string Salt;
  std::string Nonce;
  std::string Wrapped;
  bool operator==(const MasterKeyRow&) const = default;
};

// Nonce and ciphertext-with-tag in one buffer, nonce first, so storing them back to
// back stores the buffer as it is.
struct Sealed {
  std::string bytes;
  std::string_view nonce() const { return std::string_view(bytes).substr(0, kNonceSize); }
  std::string_view ciphertext() const { return std::string_view(bytes).substr(kNonceSize); }
};

// Fails with "crypt: KEK %q has no key material" for a KEK without material.
[[nodiscard]] base::Result<MasterKeyRow> WrapMaster(std::string_view master, const KEK& kek);

// The master key from the first row, in stored order, that opens under the KEK it
// names (of two KEKs with one ID the later wins). Rows that fail are skipped
// silently; when none opens: "crypt: no available pool key can decrypt the database".
[[nodiscard]] base::Result<Secret> OpenMaster(std::span<const MasterKeyRow> rows,
                                              std::span<const KEK> keks);

// A key of 16, 24 or 32 bytes selects the AES variant; any other length fails with
// "aes: invalid key size %d" before any randomness is drawn.
[[nodiscard]] base::Result<Sealed> Seal(std::string_view key, std::string_view plaintext);
// Fails with "crypt: bad nonce size %d" for a nonce not 12 bytes long and with
// "cipher: message authentication failed" for anything that does not verify.
// The caller owns the plaintext and should Wipe it when done.
[[nodiscard]] base::Result<std::string> Open(std::string_view key, std::string_view nonce,
                                             std::string_view ciphertext);

struct GcmCtx;

// Reusable AES-GCM over a private copy of the key, with a pool of ready cipher
// instances so a seal or open costs no key schedule. Each call uses an instance of
// its own; the key copy is wiped when the AEAD is destroyed.
class AEAD {
 public:
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  [[nodiscard]] base::Result<Sealed> Seal(std::string_view plaintext) const;
  [[nodiscard]] base::Result<std::string> Open(std::string_view nonce,
                                               std::string_view ciphertext) const;

 private:
  friend base::Result<std::unique_ptr<AEAD>> NewAEAD(std::string_view key);
  AEAD() = default;
  base::Result<GcmCtx*> get() const;
  void put(GcmCtx* c) const;

  Secret key_;
  mutable std::mutex mu_;             // guards pool_
  mutable std::vector<GcmCtx*> pool_;    // idle instances, owned
};

// Fails as Seal does for a key AES does not accept.
[[nodiscard]] base::Result<std::unique_ptr<AEAD>> NewAEAD(std::string_view key);

// HKDF-SHA256 of material with salt and info, 32 bytes of output.
[[nodiscard]] base::Result<Secret> DeriveKey(std::string_view material, std::string_view salt,
                                             std::string_view info);
// n bytes from the system's secure random source.
[[nodiscard]] base::Result<std::string> RandomBytes(std::size_t n);

}  // namespace rovel::crypt
