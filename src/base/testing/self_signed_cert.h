// Test helper: a certificate for 127.0.0.1 signed by its own key and marked
// as an authority, so one file is both the test's certificate authority and
// its HTTPS server's certificate. Tests that use it link OpenSSL's crypto.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <utility>

namespace base::testing {

// The certificate of key (the caller frees it), or null.
inline X509* SelfSignedLoopbackCert(EVP_PKEY* key) {
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) {
    X509_free(x);
    return nullptr;
  }
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key, EVP_sha256()) <= 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// A new key and its certificate, written as PEM to dir/cert.pem and
// dir/key.pem.
inline bool WriteSelfSigned(const std::string& dir) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = SelfSignedLoopbackCert(key);
  bool ok = x != nullptr;
  FILE* cert = std::fopen((dir + "/cert.pem").c_str(), "w");
  FILE* pkey = std::fopen((dir + "/key.pem").c_str(), "w");
  ok = ok && cert != nullptr && pkey != nullptr && PEM_write_X509(cert, x) == 1 &&
       PEM_write_PrivateKey(pkey, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cert != nullptr) std::fclose(cert);
  if (pkey != nullptr) std::fclose(pkey);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace base::testing
