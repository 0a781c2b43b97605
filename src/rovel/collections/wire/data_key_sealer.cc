#include "rovel/collections/wire/data_key_sealer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace rovel::wire {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

base::Error AuthFailed() { return base::Error::New("cipher: message authentication failed"); }

unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

base::Result<std::unique_ptr<dataKeySealer>> dataKeySealer::New(std::string_view key) {
  if (key.size() != kKeySize) {
    return std::unexpected(base::Error::New("crypt: data key must be 32 bytes, got " +
                                            std::to_string(key.size())));
  }
  auto s = std::make_unique<dataKeySealer>(PrivateTag{});
  std::memcpy(s->key_.data(), key.data(), kKeySize);
  return s;
}

dataKeySealer::~dataKeySealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<SealedParts> dataKeySealer::Seal(std::string_view plaintext) const {
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagSize) {
    return std::unexpected(base::Error::New("crypt: value too large to seal"));
  }
  SealedParts out;
  out.a.resize(kNonceSize);
  if (RAND_bytes(U(out.a.data()), static_cast<int>(kNonceSize)) != 1) {
    return std::unexpected(base::Error::New("crypt: random nonce unavailable"));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(base::Error::New("crypt: cipher context unavailable"));
  out.b.resize(plaintext.size() + kTagSize);
  int len = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), U(out.a.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out.b.data()), &len, U(plaintext.empty() ? "" : plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out.b.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          U(out.b.data()) + plaintext.size()) != 1) {
    return std::unexpected(base::Error::New("crypt: sealing failed"));
  }
  return out;
}

base::Result<std::string> dataKeySealer::Open(std::string_view a, std::string_view b) const {
  if (a.size() != kNonceSize) {
    return std::unexpected(base::Error::New("crypt: bad nonce size " + std::to_string(a.size())));
  }
  if (b.size() < kTagSize || b.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(AuthFailed());
  }
  const size_t n = b.size() - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(base::Error::New("crypt: cipher context unavailable"));
  std::string plain(n, '\0');
  // The tag is only read by the cipher, but the control call takes a mutable pointer.
  unsigned char tag[kTagSize];
  std::memcpy(tag, b.data() + n, kTagSize);
  int len = 0;
  int fin = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), U(a.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), U(plain.data()), &len, U(b.data()), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), U(plain.data()) + len, &fin) == 1;
  if (!ok) {
    // Unauthenticated output must not escape, not even in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(AuthFailed());
  }
  return plain;
}

}  // namespace rovel::wire
