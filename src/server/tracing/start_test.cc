#include "server/tracing/start.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/timer_test_support.h"
#include "server/tracing/collector_test_standin.h"

namespace server {
namespace {

using tracing::testing::standInCollector;

class StartTracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_NE(captured_.log(), nullptr);
    log_ = captured_.log();
  }

  std::string logText() {
    std::string out;
    for (const auto& r : captured_.Records()) out += r + "\n";
    return out;
  }
  bool logged(const std::string& part) { return logText().find(part) != std::string::npos; }

  std::string tokenFile(const std::string& token) {
    const std::string path = dir_.Join("token");
    {
      std::ofstream out(path);
      out << token << "\n";
    }
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  base::TempDir dir_;
  testing::CapturedLog captured_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
  velmarkit::config::Config cfg_;
};

TEST_F(StartTracingTest, WithoutEndpointTracingIsOffSilently) {
  cfg_.Set("VELMARDB_OTEL_TRUSTED_PEERS", "alice@example.org");
  TracingStart t = startTracing(cfg_, log_);
  EXPECT_FALSE(t.hook);
  EXPECT_TRUE(t.peers.empty());
  ASSERT_TRUE(t.shutdown);
  t.shutdown();
  EXPECT_EQ(logText(), "");
}

TEST_F(StartTracingTest, UnusableTokenFileTurnsTracingOff) {
  cfg_.Set("VELMARDB_OTEL_ENDPOINT", "https://collector.example.org:4318");
  cfg_.Set("VELMARDB_OTEL_TOKEN_FILE", dir_.Join("absent"));
  cfg_.Set("VELMARDB_OTEL_TRUSTED_PEERS", "alice@example.org");
  TracingStart t = startTracing(cfg_, log_);
  EXPECT_FALSE(t.hook);
  EXPECT_TRUE(t.peers.empty());
  t.shutdown();
  EXPECT_TRUE(logged("tracing disabled: VELMARDB_OTEL_TOKEN_FILE unusable")) << logText();
  EXPECT_TRUE(logged(dir_.Join("absent"))) << logText();
  EXPECT_TRUE(logged("No such file or directory")) << logText();
}

TEST_F(StartTracingTest, UnusableEndpointTurnsTracingOffWithoutShowingThePassword) {
  cfg_.Set("VELMARDB_OTEL_ENDPOINT", "ftp://exporter:hunter2@collector.example.org");
  TracingStart t = startTracing(cfg_, log_);
  EXPECT_FALSE(t.hook);
  t.shutdown();
  EXPECT_TRUE(logged("tracing disabled: VELMARDB_OTEL_ENDPOINT unusable")) << logText();
  EXPECT_TRUE(logged("want an http:// or https:// URL with a host")) << logText();
  EXPECT_TRUE(logged("exporter:***@collector.example.org")) << logText();
  EXPECT_FALSE(logged("hunter2")) << logText();
}

TEST_F(StartTracingTest, EnabledWithTokenOverHTTPWarnsAndNeverLogsTheToken) {
  standInCollector c;
  const std::string endpoint = "http://exporter:hunter2@127.0.0.1:" + std::to_string(c.port());
  cfg_.Set("VELMARDB_OTEL_ENDPOINT", endpoint);
  cfg_.Set("VELMARDB_OTEL_TOKEN_FILE", tokenFile("tok-n0t-f0r-l0gs"));
  cfg_.Set("VELMARDB_OTEL_TRUSTED_PEERS", "alice@example.org,\tbob  carol@example.org\n");
  TracingStart t = startTracing(cfg_, log_);
  ASSERT_TRUE(t.hook);
  EXPECT_EQ(t.peers, (std::vector<std::string>{"alice@example.org", "bob", "carol@example.org"}));

  rovel::dbrpc::TracedRequest req;
  req.Op = "query";
  req.Trace.TraceID.fill(1);
  req.Trace.SpanID.fill(2);
  req.Trace.Flags = 1;
  auto finish = t.hook(base::Context::Background(), req);
  ASSERT_TRUE(finish);
  finish(rovel::dbrpc::TraceResult{});
  t.shutdown();

  // The token is sent, the URL as configured.
  auto got = c.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer tok-n0t-f0r-l0gs");

  const std::string shown = "http://exporter:***@127.0.0.1:" + std::to_string(c.port()) + "/v1/traces";
  EXPECT_TRUE(logged("OpenTelemetry tracing enabled for requests a trusted peer sampled")) << logText();
  EXPECT_TRUE(logged(shown)) << logText();
  EXPECT_TRUE(logged("bearer_token=true")) << logText();
  EXPECT_TRUE(logged("alice@example.org,bob,carol@example.org")) << logText();
  EXPECT_TRUE(logged("VELMARDB_OTEL_TOKEN_FILE is set but the endpoint is http://: the bearer token is sent unencrypted"))
      << logText();
  EXPECT_FALSE(logged("VELMARDB_OTEL_TRUSTED_PEERS is empty")) << logText();
  EXPECT_FALSE(logged("tok-n0t-f0r-l0gs")) << logText();
  EXPECT_FALSE(logged("hunter2")) << logText();
  EXPECT_FALSE(logged("tracing shutdown")) << logText();
}

TEST_F(StartTracingTest, EnabledWithoutPeersWarnsThatNothingIsRecorded) {
  cfg_.Set("VELMARDB_OTEL_ENDPOINT", "https://collector.example.org:4318/");
  TracingStart t = startTracing(cfg_, log_);
  ASSERT_TRUE(t.hook);
  EXPECT_TRUE(t.peers.empty());
  t.shutdown();
  EXPECT_TRUE(logged("https://collector.example.org:4318/v1/traces")) << logText();
  EXPECT_TRUE(logged("bearer_token=false")) << logText();
  EXPECT_TRUE(logged("tracing is enabled but VELMARDB_OTEL_TRUSTED_PEERS is empty: no peer's trace context is "
                     "honoured, so nothing will be recorded"))
      << logText();
  EXPECT_FALSE(logged("sent unencrypted")) << logText();
}

TEST_F(StartTracingTest, DeadCollectorIsLoggedAndShutdownKeepsItsDeadline) {
  standInCollector c;
  c.answer({{400, ""}});
  cfg_.Set("VELMARDB_OTEL_ENDPOINT", c.url("/otlp/"));
  cfg_.Set("VELMARDB_OTEL_TRUSTED_PEERS", "alice@example.org");
  TracingStart t = startTracing(cfg_, log_);
  ASSERT_TRUE(t.hook);
  rovel::dbrpc::TracedRequest req;
  req.Op = "get";
  req.Trace.TraceID.fill(1);
  req.Trace.SpanID.fill(2);
  req.Trace.Flags = 1;
  t.hook(base::Context::Background(), req)(rovel::dbrpc::TraceResult{});
  t.shutdown();
  EXPECT_TRUE(logged("tracing export error")) << logText();
  EXPECT_TRUE(logged("HTTP status 400")) << logText();
  ASSERT_EQ(c.requests().size(), 1u);
  EXPECT_EQ(c.requests()[0].path, "/otlp/v1/traces");
}

}  // namespace
}  // namespace server
