/*
 * Checks the key length, builds an AEAD cipher from the key, and splits each sealed message into
 * separate nonce and ciphertext strings.
 */
#include "rovel/collections/wire/data_key_sealer.h"

namespace rovel::wire {

base::Result<std::unique_ptr<dataKeySealer>> dataKeySealer::New(std::string_view key) {
  if (key.size() != kKeySize) {
    return std::unexpected(base::Error::New("crypt: data key must be 32 bytes, got " +
                                            std::to_string(key.size())));
  }
  VELMAR_ASSIGN_OR_RETURN(auto aead, crypt::NewAEAD(key));
  return std::make_unique<dataKeySealer>(PrivateTag{}, std::move(aead));
}

base::Result<SealedParts> dataKeySealer::Seal(std::string_view plaintext) const {
  VELMAR_ASSIGN_OR_RETURN(auto s, aead_->Seal(plaintext));
  // Both parts become owned strings, so the result outlives s.
  SealedParts out;
  out.a = std::string(s.nonce());
  out.b = std::string(s.ciphertext());
  return out;
}

// Takes Seal's nonce as a and its ciphertext as b; swapping them still compiles, since both are
// string views.
base::Result<std::string> dataKeySealer::Open(std::string_view a, std::string_view b) const {
  return aead_->Open(a, b);
}

}  // namespace rovel::wire
