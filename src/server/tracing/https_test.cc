// Export over HTTPS: the collector's certificate is checked against the
// authorities the exporter is given, and the batch arrives as over HTTP.
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/tracing/collector_test_standin.h"
#include "server/tracing/export.h"
#include "server/tracing/otlp_test_reader.h"
#include "base/testing/self_signed_cert.h"

namespace tracing {
namespace {

using namespace std::chrono_literals;

class HTTPSExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(base::testing::WriteSelfSigned(dir_.path()));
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
