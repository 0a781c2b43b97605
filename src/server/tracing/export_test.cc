#include "server/tracing/export.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/tracing/collector_test_standin.h"
#include "server/tracing/otlp_test_reader.h"

namespace tracing {
namespace {

using namespace std::chrono_literals;
using testing::decodeRequest;
using testing::standInCollector;

std::vector<SpanData> oneSpan(std::string name = "dbrpc.query") {
  SpanData s;
  s.Context.Trace.fill(0x5a);
  s.Context.Span.fill(0x01);
  s.Context.Flags = 1;
  s.Parent.fill(0x02);
  s.ParentRemote = true;
  s.Name = std::move(name);
  s.Kind = SpanKind::Server;
  s.Attrs.push_back({"rpc.system", std::string("dbrpc")});
  return {s};
}

HTTPExporterOptions optionsFor(std::string url, std::string token = "") {
  HTTPExporterOptions o;
  o.URL = std::move(url);
  o.Token = std::move(token);
  o.Resource = {{"service.name", "velmardb"}};
  o.Scope = "scope-t";
  o.Backoff = 1ms;
  o.MaxBackoff = 2ms;
  return o;
}

base::ContextPtr generous() { return base::Context::WithTimeout(base::Context::Background(), 60s).first; }

TEST(HTTPExporter, PostsTheProtobufRequestWithTheBearerToken) {
  standInCollector c;
  HTTPExporter e(optionsFor(c.url(), "tok-3xample"));
  auto ctx = generous();
  ASSERT_TRUE(e.Export(ctx, oneSpan()).has_value());
  auto got = c.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/traces");
  EXPECT_EQ(got[0].contentType, "application/x-protobuf");
  EXPECT_EQ(got[0].authorization, "Bearer tok-3xample");
  auto req = decodeRequest(got[0].body);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->scope, "scope-t");
  ASSERT_EQ(req->spans.size(), 1u);
  EXPECT_EQ(req->spans[0].name, "dbrpc.query");
  EXPECT_EQ(req->spans[0].traceID, std::string(16, '\x5a'));
}

TEST(HTTPExporter, WithoutATokenNoAuthorizationHeader) {
  standInCollector c;
  HTTPExporter e(optionsFor(c.url()));
  ASSERT_TRUE(e.Export(generous(), oneSpan()).has_value());
  auto got = c.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "");
}

TEST(HTTPExporter, AnswersThatMaySucceedLaterAreRetried) {
  standInCollector c;
  c.answer({{503, ""}, {429, "0"}, {502, ""}, {504, ""}});
  HTTPExporter e(optionsFor(c.url()));
  ASSERT_TRUE(e.Export(generous(), oneSpan()).has_value());
  auto got = c.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].body, got[4].body) << "the same batch again";
}

TEST(HTTPExporter, RefusedBatchIsNotRetried) {
  struct Case {
    int status;
  };
  for (const Case cs : {Case{400}, Case{401}, Case{404}, Case{500}}) {
    standInCollector c;
    c.answer({{cs.status, ""}});
    HTTPExporter e(optionsFor(c.url()));
    auto st = e.Export(generous(), oneSpan());
    ASSERT_FALSE(st.has_value()) << cs.status;
    EXPECT_EQ(st.error().message(),
              "tracing: export of 1 spans to " + c.url() + ": HTTP status " + std::to_string(cs.status));
    EXPECT_EQ(c.requests().size(), 1u) << cs.status;
  }
}

// The export URL of a collector that has gone: nothing listens on its port.
std::string deadURL() {
  standInCollector gone;
  return gone.url();
}

TEST(HTTPExporter, DeadCollectorIsNotRetriedPastTheDeadline) {
  const std::string url = deadURL();
  auto o = optionsFor(url);
  o.Backoff = std::chrono::minutes(10);
  o.MaxBackoff = std::chrono::minutes(10);
  HTTPExporter e(o);
  auto st = e.Export(generous(), oneSpan());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("tracing: export of 1 spans to " + url + ": ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with("(gave up: no time left to retry)")) << st.error().message();
}

TEST(HTTPExporter, WaitBeforeARetryEndsWithTheContext) {
  standInCollector c;
  c.answer(std::vector<std::pair<int, std::string>>(100, {503, ""}));
  auto o = optionsFor(c.url());
  o.Backoff = std::chrono::minutes(10);
  o.MaxBackoff = std::chrono::minutes(10);
  HTTPExporter e(o);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    c.waitRequests(1);
    cancel();
  });
  auto st = e.Export(ctx, oneSpan());
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
  // The cancel may come while the answer is on its way or during the wait.
  EXPECT_TRUE(st.error().message().starts_with("tracing: export of 1 spans to " + c.url() + ": "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" (gave up: context canceled)")) << st.error().message();
  EXPECT_EQ(c.requests().size(), 1u);
}

TEST(HTTPExporter, PasswordIsSentButNotShown) {
  standInCollector c;
  c.answer({{400, ""}});
  const std::string url = "http://exporter:pa55word@127.0.0.1:" + std::to_string(c.port()) + "/v1/traces";
  HTTPExporter e(optionsFor(url, "tok-hidden"));
  auto st = e.Export(generous(), oneSpan());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().find("pa55word"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find("tok-hidden"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("http://exporter:***@127.0.0.1:"), std::string::npos) << st.error().message();
  auto got = c.requests();
  ASSERT_EQ(got.size(), 1u);
  // The URL's user part travels as given: curl sends it as basic credentials
  // unless a bearer token takes the header.
  EXPECT_EQ(got[0].authorization, "Bearer tok-hidden");
}

TEST(HTTPExporter, PasswordOfTheURLReachesTheCollector) {
  standInCollector c;
  const std::string url = "http://exporter:pa55word@127.0.0.1:" + std::to_string(c.port()) + "/v1/traces";
  HTTPExporter e(optionsFor(url));
  ASSERT_TRUE(e.Export(generous(), oneSpan()).has_value());
  auto got = c.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Basic ZXhwb3J0ZXI6cGE1NXdvcmQ=");
}

TEST(RedactURL, PasswordsBecomeStars) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://user:secret@collector.example.org:4318/v1/traces",
       "https://user:***@collector.example.org:4318/v1/traces"},
      {"http://user@collector.example.org/v1/traces", "http://user@collector.example.org/v1/traces"},
      {"http://collector.example.org:4318/v1/traces", "http://collector.example.org:4318/v1/traces"},
      {"http://u:p%40ss@h/", "http://u:***@h/"},
      {"http://u:p@ss@h/x", "http://u:***@h/x"},
      {"http://h/path@not-userinfo", "http://h/path@not-userinfo"},
      {"http://h?q=a:b@c", "http://h?q=a:b@c"},
      {"http://:secret@h/", "http://:***@h/"},
      {"user:secret@h:4318", "user:***@h:4318"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tracing
