/*
 * Seals and opens messages with AES-GCM through OpenSSL, and wraps a master key under a key
 * derived with HKDF. newGCM expands a key into a context, then sealWith or openWith sets the nonce
 * and direction and handles one message. The one-shot calls drop the context afterwards, while
 * AEAD keeps it in a mutex-guarded pool for the next call. Wrapping seals the master key under a
 * key derived from the KEK's material and a salt; opening derives it again from the salt stored in
 * the row. A context carries the state of its current message, so two threads must not use one at
 * the same time.
 */
#include "rovel/collections/crypt/crypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <map>

#include "base/format.h"
#include "rovel/collections/crypt/internal.h"

namespace rovel::crypt {

namespace {

unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

base::Error AuthFailed() { return base::Error::New("cipher: message authentication failed"); }

// The null result is the only key-length check here; newGCM turns it into the "invalid key size"
// error.
const EVP_CIPHER* cipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

base::Status randBytes(char* out, size_t n) {
  // RAND_bytes can return -1 as well as 0 on failure, so the result is compared with 1 and not
  // tested for truth.
  if (RAND_bytes(U(out), static_cast<int>(n)) != 1) {
    return std::unexpected(base::Error::New("crypt: secure random source failed"));
  }
  return {};
}

}  // namespace

// One cipher instance: the key schedule is done once; each use sets only the nonce.
struct GcmCtx {
  EVP_CIPHER_CTX* c = nullptr;
  // Freeing a null context does nothing, so this also holds when the allocation in newGCM failed.
  ~GcmCtx() { EVP_CIPHER_CTX_free(c); }
};

namespace {

using CtxPtr = std::unique_ptr<GcmCtx>;

// newGCM: the AES block cipher over the key in GCM mode.
base::Result<std::unique_ptr<GcmCtx>> newGCM(std::string_view key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (!cipher) {
    return std::unexpected(base::Error::New("aes: invalid key size " + std::to_string(key.size())));
  }
  auto ctx = std::make_unique<GcmCtx>();
  ctx->c = EVP_CIPHER_CTX_new();
  // The cipher goes in first because the nonce length and the key schedule both depend on it. No
  // nonce is set yet, so the context cannot process a message until sealWith or openWith supplies
  // one. GCM uses the same key schedule both ways, which lets openWith switch direction later
  // without the key.
  if (!ctx->c || EVP_CipherInit_ex(ctx->c, cipher, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx->c, nullptr, nullptr, U(key.data()), nullptr, 1) != 1) {
    return std::unexpected(base::Error::New("crypt: cipher set-up failed"));
  }
  return ctx;
}

// Encrypts behind the nonce already in out[0, 12).
base::Status encryptInto(GcmCtx& ctx, std::string_view plaintext, std::string& out) {
  // out must already have its full size. For a 5-byte plaintext that is 33 bytes: nonce at 0 to
  // 11, ciphertext at 12 to 16, tag at 17 to 32.
  char* nonce = out.data();
  char* ct = out.data() + kNonceSize;
  int len = 0;
  int fin = 0;
  // An empty plaintext skips the update and leaves len at 0, yet the final call still runs,
  // because the tag can be read only after it.
  if (EVP_CipherInit_ex(ctx.c, nullptr, nullptr, nullptr, U(nonce), 1) != 1 ||
      (!plaintext.empty() &&
       EVP_CipherUpdate(ctx.c, U(ct), &len, U(plaintext.data()), static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.c, U(ct) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          U(ct) + plaintext.size()) != 1) {
    return std::unexpected(base::Error::New("crypt: sealing failed"));
  }
  return {};
}

// fixedNonce must be empty, which asks for a random one, or hold 12 bytes, since the copy below
// reads that many. Using a nonce twice under one key breaks GCM, so only the internal helpers pass
// one.
base::Result<Sealed> sealWith(GcmCtx& ctx, std::string_view plaintext,
                                     std::string_view fixedNonce = {}) {
  // Keeps the int cast in encryptInto in range, and the whole buffer size as well.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagSize - kNonceSize) {
    return std::unexpected(base::Error::New("crypt: plaintext too large to seal"));
  }
  Sealed s;
  s.bytes.resize(kNonceSize + plaintext.size() + kTagSize);
  if (fixedNonce.empty()) {
    VELMAR_TRY(randBytes(s.bytes.data(), kNonceSize));
  } else {
    std::memcpy(s.bytes.data(), fixedNonce.data(), kNonceSize);
  }
  VELMAR_TRY(encryptInto(ctx, plaintext, s.bytes));
  return s;
}

base::Result<std::string> openWith(GcmCtx& ctx, std::string_view nonce,
                                          std::string_view ciphertext) {
  // Checked before the ciphertext, so a nonce of the wrong length gets its own error even if the
  // ciphertext is bad too.
  if (nonce.size() != kNonceSize) {
    return std::unexpected(base::Error::New("crypt: bad nonce size " + std::to_string(nonce.size())));
  }
  // Without the lower bound the subtraction below would wrap around. Too short an input is
  // reported like any other that does not verify.
  if (ciphertext.size() < kTagSize || ciphertext.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(AuthFailed());
  }
  // The tag is the last 16 bytes: a 21-byte input has 5 bytes of ciphertext and its tag starts at
  // offset 5.
  const size_t n = ciphertext.size() - kTagSize;
  std::string plain(n, '\0');
  // The control call takes a mutable pointer although it only reads the tag.
  unsigned char tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);
  int len = 0;
  int fin = 0;
  // The update writes plaintext before anything is verified. The tag has to be set before the
  // final call, which compares it and decides whether plain may be returned.
  const bool ok =
      EVP_CipherInit_ex(ctx.c, nullptr, nullptr, nullptr, U(nonce.data()), 0) == 1 &&
      (n == 0 || EVP_CipherUpdate(ctx.c, U(plain.data()), &len, U(ciphertext.data()),
                                  static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_CipherFinal_ex(ctx.c, U(plain.data()) + len, &fin) == 1;
  if (!ok) {
    // Unauthenticated output must not escape, not even in freed memory.
    Wipe(plain);
    return std::unexpected(AuthFailed());
  }
  return plain;
}

}  // namespace

base::Result<Sealed> Seal(std::string_view key, std::string_view plaintext) {
  VELMAR_ASSIGN_OR_RETURN(auto ctx, newGCM(key));
  return sealWith(*ctx, plaintext);
}

base::Result<std::string> Open(std::string_view key, std::string_view nonce,
                               std::string_view ciphertext) {
  VELMAR_ASSIGN_OR_RETURN(auto ctx, newGCM(key));
  return openWith(*ctx, nonce, ciphertext);
}

base::Result<Secret> DeriveKey(std::string_view material, std::string_view salt,
                               std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return std::unexpected(base::Error::New("crypt: key derivation unavailable"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched one can go now and later
  // paths free only kctx.
  EVP_KDF_free(kdf);
  if (!kctx) return std::unexpected(base::Error::New("crypt: key derivation unavailable"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(material.data()),
                                        material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      // An empty salt is left out: HKDF then uses a block of zeros, which is
      // the same key (OpenSSL refuses a zero-length salt parameter).
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_end(),
  };
  // The list ends at the first end marker, so overwriting the salt's slot drops the salt alone.
  // This works because the salt is the last real entry; a parameter added after it would be lost
  // too.
  if (salt.empty()) params[3] = OSSL_PARAM_construct_end();
  unsigned char out[kWrapKeySize];
  const bool ok = EVP_KDF_derive(kctx, out, sizeof out, params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) {
    OPENSSL_cleanse(out, sizeof out);
    return std::unexpected(base::Error::New("crypt: key derivation failed"));
  }
  Secret s(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
  // The stack copy is cleared on both paths, with a call the compiler may not drop as it could a
  // plain memset.
  OPENSSL_cleanse(out, sizeof out);
  return s;
}

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  VELMAR_TRY(randBytes(out.data(), n));
  return out;
}

namespace internal {

base::Result<Secret> deriveWrapKey(std::string_view material, std::string_view salt) {
  // The label is part of the derivation, so changing it would leave rows wrapped under the old one
  // impossible to open.
  return DeriveKey(material, salt, kWrapLabel);
}

base::Result<Sealed> sealWithNonce(std::string_view key, std::string_view plaintext,
                                   std::string_view nonce) {
  VELMAR_ASSIGN_OR_RETURN(auto ctx, newGCM(key));
  // An empty nonce must be refused here, as sealWith would take it as a request for a random one.
  if (nonce.size() != kNonceSize) {
    return std::unexpected(base::Error::New("crypt: bad nonce size " + std::to_string(nonce.size())));
  }
  return sealWith(*ctx, plaintext, nonce);
}

base::Result<MasterKeyRow> wrapWith(std::string_view master, const KEK& kek, std::string_view salt,
                                    std::string_view nonce) {
  // Salt and nonce are stored unencrypted in the row because opening needs both. A 32-byte master
  // gives a Wrapped of 48 bytes.
  VELMAR_ASSIGN_OR_RETURN(auto wrapKey, deriveWrapKey(kek.Material.view(), salt));
  VELMAR_ASSIGN_OR_RETURN(auto ctx, newGCM(wrapKey.view()));
  VELMAR_ASSIGN_OR_RETURN(auto sealed, sealWith(*ctx, master, nonce));
  MasterKeyRow row;
  row.KeyID = kek.ID;
  row.Salt = std::string(salt);
  row.Nonce = std::string(sealed.nonce());
  row.Wrapped = std::string(sealed.ciphertext());
  return row;
}

}  // namespace internal

base::Result<MasterKeyRow> WrapMaster(std::string_view master, const KEK& kek) {
  // With no material the wrapping key would depend on the salt and label alone, and the salt is
  // stored in the row itself.
  if (kek.Material.empty()) {
    return std::unexpected(base::Error::New("crypt: KEK " + base::Quote(kek.ID) + " has no key material"));
  }
  char salt[kSaltSize];
  VELMAR_TRY(randBytes(salt, kSaltSize));
  return internal::wrapWith(master, kek, std::string_view(salt, kSaltSize), {});
}

base::Result<Secret> OpenMaster(std::span<const MasterKeyRow> rows, std::span<const KEK> keks) {
  // Keys and pointers refer into keks, so the map must not outlive this call.
  std::map<std::string_view, const KEK*> byID;
  for (const KEK& k : keks) byID[k.ID] = &k;  // the later of two equal IDs wins
  for (const MasterKeyRow& row : rows) {
    auto it = byID.find(row.KeyID);
    if (it == byID.end()) continue;
    auto wrapKey = internal::deriveWrapKey(it->second->Material.view(), row.Salt);
    if (!wrapKey) continue;
    // Wrong material still derives a 32-byte key; it shows only here, as a failed tag, and the
    // next row is tried.
    auto plain = Open(wrapKey->view(), row.Nonce, row.Wrapped);
    if (!plain) continue;
    return Secret::Take(*plain);
  }
  return std::unexpected(base::Error::New("crypt: no available pool key can decrypt the database"));
}

base::Result<std::unique_ptr<AEAD>> NewAEAD(std::string_view key) {
  // Building the first context up front rejects a bad key length before an AEAD exists, and the
  // context then starts the pool.
  VELMAR_ASSIGN_OR_RETURN(auto first, newGCM(key));
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<AEAD> a(new AEAD());
  a->key_ = Secret(key);
  a->pool_.push_back(first.release());
  return a;
}

AEAD::~AEAD() {
  // Takes no lock: calls on this AEAD must have finished by now, or their instances would be put
  // back into a destroyed pool.
  for (GcmCtx* c : pool_) delete c;
}

base::Result<GcmCtx*> AEAD::get() const {
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      GcmCtx* c = pool_.back();
      pool_.pop_back();
      return c;
    }
  }
  // The lock is already released, so expanding a key does not hold up other threads. The pool
  // never shrinks and grows to about the largest number of calls that ran at once.
  VELMAR_ASSIGN_OR_RETURN(auto c, newGCM(key_.view()));
  return c.release();
}

void AEAD::put(GcmCtx* c) const {
  std::lock_guard lock(mu_);
  pool_.push_back(c);
}

base::Result<Sealed> AEAD::Seal(std::string_view plaintext) const {
  VELMAR_ASSIGN_OR_RETURN(GcmCtx * c, get());
  // Owns the instance while sealing, so an exception frees it. An error is held in r until the
  // instance is back in the pool, since the next use sets a new nonce anyway.
  CtxPtr owned(c);
  auto r = sealWith(*owned, plaintext);
  put(owned.release());
  return r;
}

base::Result<std::string> AEAD::Open(std::string_view nonce, std::string_view ciphertext) const {
  VELMAR_ASSIGN_OR_RETURN(GcmCtx * c, get());
  CtxPtr owned(c);
  auto r = openWith(*owned, nonce, ciphertext);
  put(owned.release());
  return r;
}

}  // namespace rovel::crypt
