// Export over HTTPS: the collector's certificate is checked against the
// authorities the exporter is given, and the batch arrives as over HTTP.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/tracing/collector_test_standin.h"
#include "server/tracing/export.h"
#include "server/tracing/otlp_test_reader.h"

namespace tracing {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and its key, written as PEM to
// dir/cert.pem and dir/key.pem: the test's own certificate authority.
bool writeSelfSigned(const std::string& dir) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) return false;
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
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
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

class HTTPSExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(writeSelfSigned(dir_.path()));
    collector_ = std::make_unique<testing::standInCollector>(
        std::make_unique<httplib::SSLServer>(dir_.Join("cert.pem").c_str(), dir_.Join("key.pem").c_str()), "https");
  }

  HTTPExporterOptions options() const {
    HTTPExporterOptions o;
    o.URL = collector_->url();
    o.Token = "tok-over-tls";
    o.Scope = "s";
    o.Backoff = 1ms;
    o.MaxBackoff = 1ms;
    return o;
  }

  static std::vector<SpanData> oneSpan() {
    SpanData s;
    s.Context.Trace.fill(7);
    s.Context.Span.fill(8);
    s.Context.Flags = 1;
    s.Name = "dbrpc.query";
    return {s};
  }

  base::TempDir dir_;
  std::unique_ptr<testing::standInCollector> collector_;
};

TEST_F(HTTPSExport, TrustedAuthorityCarriesTheBatch) {
  auto o = options();
  o.CAFile = dir_.Join("cert.pem");
  HTTPExporter e(o);
  auto st = e.Export(base::Context::WithTimeout(base::Context::Background(), 60s).first, oneSpan());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto got = collector_->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer tok-over-tls");
  EXPECT_EQ(got[0].contentType, "application/x-protobuf");
  auto req = testing::decodeRequest(got[0].body);
  ASSERT_TRUE(req.has_value());
  ASSERT_EQ(req->spans.size(), 1u);
  EXPECT_EQ(req->spans[0].name, "dbrpc.query");
}

TEST_F(HTTPSExport, UnknownAuthorityIsRefusedWithoutRetries) {
  HTTPExporter e(options());
  auto st = e.Export(base::Context::WithTimeout(base::Context::Background(), 60s).first, oneSpan());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("tracing: export of 1 spans to " + collector_->url() + ": "))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("gave up"), std::string::npos) << st.error().message();
  EXPECT_TRUE(collector_->requests().empty());
}

}  // namespace
}  // namespace tracing
