#include "server/tracing/provider.h"

#include <map>

#include <gtest/gtest.h>

#include "server/tracing/collector_test_standin.h"
#include "server/tracing/otlp_test_reader.h"

namespace tracing {
namespace {

using namespace std::chrono_literals;
using testing::decodeRequest;
using testing::idText;
using testing::pbAttr;
using testing::standInCollector;

TEST(ResolveEndpoint, Table) {
  struct Case {
    std::string in;
    std::string want;  // the URL, or the error text
    bool ok;
  };
  const std::string wantHTTP = "want an http:// or https:// URL with a host";
  const Case cases[] = {
      {"https://collector.example.org:4318", "https://collector.example.org:4318/v1/traces", true},
      {"https://collector.example.org:4318/", "https://collector.example.org:4318/v1/traces", true},
      {"http://collector.example.org/otlp/", "http://collector.example.org/otlp/v1/traces", true},
      {"http://collector.example.org/otlp//", "http://collector.example.org/otlp//v1/traces", true},
      {"http://collector.example.org/otlp", "http://collector.example.org/otlp/v1/traces", true},
      {"http://collector.example.org/v1/traces", "http://collector.example.org/v1/traces", true},
      {"http://collector.example.org/x/v1/traces", "http://collector.example.org/x/v1/traces", true},
      {"HTTPS://collector.example.org", "https://collector.example.org/v1/traces", true},
      {"  http://collector.example.org:4318\n", "http://collector.example.org:4318/v1/traces", true},
      {"http://collector.example.org:4318?tenant=a", "http://collector.example.org:4318/v1/traces?tenant=a", true},
      {"http://[::1]:4318", "http://[::1]:4318/v1/traces", true},
      {"http://user:pw@collector.example.org", "http://user:pw@collector.example.org/v1/traces", true},
      {"ftp://collector.example.org", "tracing: endpoint \"ftp://collector.example.org\": " + wantHTTP, false},
      {"http:///v1/traces", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto got = ResolveEndpoint(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      if (!c.want.empty()) {
        EXPECT_EQ(got.error().message(), c.want) << c.in;
      }
      EXPECT_TRUE(got.error().message().starts_with("tracing: endpoint \"")) << got.error().message();
    }
  }
}

// A bare host and port has no scheme: refused, with the parser's error or
// the want-an-http-URL error.
TEST(ResolveEndpoint, WithoutSchemeIsRefused) {
  for (std::string in : {"collector.example.org:4318", "localhost:4318", "collector.example.org", "127.0.0.1:4318"}) {
    auto got = ResolveEndpoint(in);
    ASSERT_FALSE(got.has_value()) << in << " gave " << *got;
    EXPECT_TRUE(got.error().message().starts_with("tracing: endpoint \"" + in + "\": ")) << got.error().message();
  }
}

TEST(ResolveEndpoint, ErrorsShowNoPassword) {
  auto got = ResolveEndpoint("ftp://user:hunter2@collector.example.org");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "tracing: endpoint \"ftp://user:***@collector.example.org\": want an http:// or https:// URL with a host");
}

Getenv envOf(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const char* key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResourceAttrs, Table) {
  struct Case {
    const char* name;
    std::string version, host, env;
    std::vector<ResourceAttr> want;
  };
  const Case cases[] = {
      {"all three", "v0.36.1", "submit01.example.org", "",
       {{"service.name", "velmardb"}, {"service.version", "v0.36.1"}, {"host.name", "submit01.example.org"}}},
      {"no version", "", "submit01.example.org", "",
       {{"service.name", "velmardb"}, {"host.name", "submit01.example.org"}}},
      {"environment entries after ours, ours winning", "v1", "h.example.org",
       "deployment.environment=test, service.name=other,team=db%20ops,bad,=x,k=%zz,deployment.environment=prod",
       {{"service.name", "velmardb"},
        {"service.version", "v1"},
        {"host.name", "h.example.org"},
        {"deployment.environment", "prod"},
        {"team", "db ops"}}},
  };
  for (const auto& c : cases) {
    auto got = resourceAttrs(c.version, c.host, envOf({{"OTEL_RESOURCE_ATTRIBUTES", c.env}}));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Key, c.want[i].Key) << c.name << " " << i;
      EXPECT_EQ(got[i].Value, c.want[i].Value) << c.name << " " << i;
    }
  }
}

TEST(ResourceAttrs, EmptyHostTakesTheSystemsName) {
  auto got = resourceAttrs("", "", envOf({}));
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  if (buf[0] == '\0') {
    EXPECT_EQ(got.size(), 1u);
    return;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Key, "host.name");
  EXPECT_EQ(got[1].Value, buf);
}

TEST(Start, Refusals) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, "tracing: no endpoint"},
      {"ftp://h", {}, "tracing: endpoint \"ftp://h\": want an http:// or https:// URL with a host"},
      {"https://h",
       {{"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "/nonexistent/ca.pem"}},
       "tracing: OTLP exporter: certificate file /nonexistent/ca.pem: No such file or directory"},
      {"https://h",
       {{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/all.pem"}},
       "tracing: OTLP exporter: certificate file /nonexistent/all.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = Start(c.endpoint, "v1", "h", nullptr, "", envOf(c.env));
    ASSERT_FALSE(got.has_value()) << c.endpoint;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

rovel::dbrpc::TracedRequest sampledRequest(std::uint8_t flags) {
  rovel::dbrpc::TracedRequest r;
  r.Op = "query";
  r.Peer = "127.0.0.1:40000";
  r.Trace.TraceID.fill(0x4b);
  r.Trace.SpanID.fill(0x6c);
  r.Trace.Flags = flags;
  return r;
}

// The whole way: the hook starts the request span as the child of the
// caller's sampled context, the finisher ends it, and the shutdown flushes
// it to the collector with the resource and the bearer token.
TEST(Start, SampledRequestReachesTheCollector) {
  standInCollector c;
  std::vector<std::string> errors;
  auto p = Start("http://127.0.0.1:" + std::to_string(c.port()), "v0.36.1", "submit01.example.org",
                 [&](const base::Error& e) { errors.push_back(e.message()); }, "tok-e2e", envOf({}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ((*p)->TracesURL(), c.url());
  auto hook = (*p)->TraceRequest();
  ASSERT_TRUE(hook);

  EXPECT_FALSE(hook(base::Context::Background(), sampledRequest(0))) << "an unsampled request gets no span";
  auto finish = hook(base::Context::Background(), sampledRequest(1));
  ASSERT_TRUE(finish);
  rovel::dbrpc::TraceResult result;
  result.Status = rovel::dbrpc::TraceStatus::BadRequest;
  result.Frames = 2;
  result.Bytes = 120;
  finish(result);

  ASSERT_TRUE((*p)->Shutdown(base::Context::WithTimeout(base::Context::Background(), 60s).first).has_value());
  auto got = c.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/traces");
  EXPECT_EQ(got[0].authorization, "Bearer tok-e2e");
  auto req = decodeRequest(got[0].body);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->scope, kScopeName);
  EXPECT_EQ(req->resource, (std::vector<pbAttr>{{"service.name", std::string("velmardb")},
                                                {"service.version", std::string("v0.36.1")},
                                                {"host.name", std::string("submit01.example.org")}}));
  ASSERT_EQ(req->spans.size(), 1u);
  const auto& s = req->spans[0];
  EXPECT_EQ(s.name, "dbrpc.query");
  EXPECT_EQ(s.kind, 2u);
  EXPECT_EQ(s.traceID, std::string(16, '\x4b'));
  EXPECT_EQ(s.parentID, std::string(8, '\x6c'));
  EXPECT_EQ(s.flags, 0x301u);
  EXPECT_EQ(s.statusCode, 2u);
  EXPECT_EQ(s.statusMessage, "bad_request");
  ASSERT_GE(s.attrs.size(), 4u);
  EXPECT_EQ(s.attrs[0], (pbAttr{"rpc.system", std::string("dbrpc")}));
  EXPECT_EQ(s.attrs[1], (pbAttr{"rpc.method", std::string("query")}));
  EXPECT_EQ(s.attrs[2], (pbAttr{"dbrpc.status", std::string("bad_request")}));
  EXPECT_TRUE(errors.empty());
}

TEST(Start, ExportFailuresReachTheCallbackAndSpareTheRequest) {
  standInCollector c;
  c.answer({{400, ""}});
  std::mutex mu;
  std::vector<std::string> errors;
  auto p = Start(c.url("/"), "", "h", [&](const base::Error& e) {
    std::lock_guard l(mu);
    errors.push_back(e.message());
  }, "", envOf({}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto finish = (*p)->TraceRequest()(base::Context::Background(), sampledRequest(1));
  ASSERT_TRUE(finish);
  finish(rovel::dbrpc::TraceResult{});
  ASSERT_TRUE((*p)->Shutdown(base::Context::WithTimeout(base::Context::Background(), 60s).first).has_value());
  std::lock_guard l(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "tracing: export of 1 spans to " + c.url() + ": HTTP status 400");
}

}  // namespace
}  // namespace tracing
