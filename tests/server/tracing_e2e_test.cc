// Request tracing of the real velmardb, exporting to a stand-in OTLP
// collector on loopback: a trusted peer's sampled request arrives as a span
// of the caller's trace, with the request's attributes and the bearer token
// of the token file; untrusted and unsampled requests send nothing; HTTPS
// with the test's own authority; a collector that is gone costs requests
// nothing; SIGTERM flushes what is queued. Every server runs in a temporary
// home on a free loopback port and is killed on every way out.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/wire_rows_client.h"
#include "server/tracing/collector_test_standin.h"
#include "server/tracing/otlp_test_reader.h"
#include "base/testing/self_signed_cert.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Home;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;
using tracing::testing::decodedSpan;
using tracing::testing::standInCollector;

const base::ContextPtr kCtx = base::Context::Background();
constexpr auto kLimit = 300s;
constexpr const char* kToken = "tok-e2e-0123456789";

// A trace context whose ids are filled with one byte each.
dbrpc::TraceContext traceOf(uint8_t traceByte, uint8_t spanByte, bool sampled) {
  dbrpc::TraceContext tc;
  tc.TraceID.fill(traceByte);
  tc.SpanID.fill(spanByte);
  tc.Flags = sampled ? 1 : 0;
  return tc;
}

// Every span the collector received, decoded.
std::vector<decodedSpan> spansOf(standInCollector& c) {
  std::vector<decodedSpan> out;
  for (const auto& r : c.requests()) {
    auto d = tracing::testing::decodeRequest(r.body);
    EXPECT_TRUE(d.has_value());
    if (d)
      for (auto& s : d->spans) out.push_back(std::move(s));
  }
  return out;
}

const tracing::testing::pbAttr* attr(const decodedSpan& s, const std::string& key) {
  auto it = std::find_if(s.attrs.begin(), s.attrs.end(), [&](const auto& a) { return a.key == key; });
  return it == s.attrs.end() ? nullptr : &*it;
}

class TracingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
    token_ = tmp_.Join("otel.token");
    std::ofstream(token_) << kToken << "\n";
    ASSERT_EQ(::chmod(token_.c_str(), 0600), 0);
  }
  void TearDown() override { ::unsetenv("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE"); }

  // The local user, proved by FS, is the trusted peer; unauthenticated
  // sessions may read and write but are not trusted.
  void configure(const std::string& endpoint) {
    const std::string me = velmardb_home::LocalUser() + "@example.org";
    home_->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
                     "FS_ROOT_TO_VELMAR = false\n"
                     "ALLOW_READ = " + me + "/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n" +
                     "ALLOW_WRITE = " + me + "/127.0.0.1, unauthenticated@unmapped/127.0.0.1\n" +
                     "VELMARDB_OTEL_ENDPOINT = " + endpoint + "\n" +
                     "VELMARDB_OTEL_TOKEN_FILE = " + token_ + "\n" +
                     "VELMARDB_OTEL_TRUSTED_PEERS = " + me + "\n");
  }

  bool start() {
    home_->clearAddress();
    p_ = home_->start();
    addr_ = home_->waitAddress(p_, kLimit);
    EXPECT_FALSE(addr_.empty()) << home_->out() << home_->log();
    return !addr_.empty();
  }

  // A client sending tc with every request: as the trusted local user, or
  // as an unauthenticated session.
  std::shared_ptr<dbrpc::Client> client(bool trusted, const dbrpc::TraceContext& tc) {
    auto source = dbrpc::Client::WithTraceSource([tc](const base::ContextPtr&) { return std::optional(tc); });
    auto c = trusted ? velmardb_home::Connect(addr_, "", {"FS"}, nullptr, {source})
                     : velmardb_home::Connect(addr_, "alice", {"CLAIMTOBE"}, nullptr, {source});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // A whole-table read of jobs.
  static void readJobs(const std::shared_ptr<dbrpc::Client>& c) {
    auto st = dbrpc::QueryRawWireStream(c, kCtx, "jobs", "true", 0, false, {}, [](std::string_view) { return true; });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // The table jobs with a few records, made without a trace context.
  void makeJobs() {
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(dbrpc::CreateTable(*c, kCtx, "jobs").has_value());
    auto tx = dbrpc::BeginTable(*c, kCtx, "jobs");
    ASSERT_TRUE(tx.has_value());
    std::vector<dbrpc::AdKV> ads;
    for (int i = 0; i < 3; ++i) ads.push_back({"submit01.example.org#" + std::to_string(i), "Owner = \"alice\""});
    auto [rejects, err] = tx->NewRovelBatchPipelined(kCtx, ads, 500);
    ASSERT_FALSE(err.has_value());
    ASSERT_TRUE(tx->Commit(kCtx).has_value());
    (void)(*c)->Close();
  }

  // The request spans of the trace traceByte.
  static std::vector<decodedSpan> requestSpans(const std::vector<decodedSpan>& all, uint8_t traceByte) {
    std::vector<decodedSpan> out;
    for (const auto& s : all)
      if (s.traceID == std::string(16, static_cast<char>(traceByte)) && s.kind == 2) out.push_back(s);
    return out;
  }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string token_;
  Process p_;
  std::string addr_;
};

TEST_F(TracingE2E, SampledRequestsOfATrustedPeerOnly) {
  standInCollector collector;
  configure(collector.url(""));
  ASSERT_TRUE(start());
  ASSERT_NO_FATAL_FAILURE(makeJobs());
  const auto sampled = traceOf(0x42, 0x17, true);
  {
    auto trusted = client(true, sampled);
    ASSERT_NE(trusted, nullptr);
    ASSERT_NO_FATAL_FAILURE(readJobs(trusted));
    (void)trusted->Close();
    auto unsampled = client(true, traceOf(0x66, 0x01, false));
    ASSERT_NE(unsampled, nullptr);
    ASSERT_NO_FATAL_FAILURE(readJobs(unsampled));
    (void)unsampled->Close();
    auto untrusted = client(false, traceOf(0x55, 0x01, true));
    ASSERT_NE(untrusted, nullptr);
    ASSERT_NO_FATAL_FAILURE(readJobs(untrusted));
    (void)untrusted->Close();
  }
  // The spans wait in the batch; a clean stop sends them.
  ASSERT_EQ(velmardb_home::Terminate(p_, kLimit), 0) << home_->log();

  const auto got = collector.requests();
  ASSERT_FALSE(got.empty()) << home_->log();
  for (const auto& r : got) {
    EXPECT_EQ(r.path, "/v1/traces");
    EXPECT_EQ(r.contentType, "application/x-protobuf");
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);
  }
  const auto all = spansOf(collector);
  const auto read = requestSpans(all, 0x42);
  ASSERT_EQ(read.size(), 1u);
  const decodedSpan& s = read[0];
  EXPECT_EQ(s.parentID, std::string(8, '\x17'));
  EXPECT_TRUE(s.name.starts_with("dbrpc.QueryRaw")) << s.name;
  ASSERT_NE(attr(s, "rpc.system"), nullptr);
  EXPECT_EQ(std::get<std::string>(attr(s, "rpc.system")->value), "dbrpc");
  ASSERT_NE(attr(s, "dbrpc.status"), nullptr);
  EXPECT_EQ(std::get<std::string>(attr(s, "dbrpc.status")->value), "ok");
  ASSERT_NE(attr(s, "db.collection.name"), nullptr);
  EXPECT_EQ(std::get<std::string>(attr(s, "db.collection.name")->value), "jobs");
  ASSERT_NE(attr(s, "dbrpc.query.rows"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(attr(s, "dbrpc.query.rows")->value), 3);
  EXPECT_NE(attr(s, "dbrpc.response.bytes"), nullptr);
  EXPECT_NE(attr(s, "dbrpc.query.duration_ms"), nullptr);
  EXPECT_LE(s.start, s.end);
  // Its phase spans are its children in the same trace.
  for (const auto& c : all) {
    if (c.parentID == s.spanID) {
      EXPECT_TRUE(c.name.starts_with("dbrpc.")) << c.name;
    }
  }
  // Nothing of the unsampled or the untrusted request.
  for (const auto& x : all) {
    EXPECT_NE(x.traceID, std::string(16, '\x66')) << x.name;
    EXPECT_NE(x.traceID, std::string(16, '\x55')) << x.name;
  }
  // The token is a secret: never in the log.
  EXPECT_EQ(home_->log().find(kToken), std::string::npos);
}

TEST_F(TracingE2E, HTTPSWithTheTestAuthority) {
  ASSERT_TRUE(base::testing::WriteSelfSigned(tmp_.path()));
  standInCollector collector(
      std::make_unique<httplib::SSLServer>(tmp_.Join("cert.pem").c_str(), tmp_.Join("key.pem").c_str()), "https");
  ::setenv("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", tmp_.Join("cert.pem").c_str(), 1);
  configure(collector.url(""));
  ASSERT_TRUE(start());
  ASSERT_NO_FATAL_FAILURE(makeJobs());
  auto trusted = client(true, traceOf(0x43, 0x18, true));
  ASSERT_NE(trusted, nullptr);
  ASSERT_NO_FATAL_FAILURE(readJobs(trusted));
  (void)trusted->Close();
  ASSERT_EQ(velmardb_home::Terminate(p_, kLimit), 0) << home_->log();
  EXPECT_EQ(requestSpans(spansOf(collector), 0x43).size(), 1u) << home_->log();
}

// A collector that is gone: requests are answered as ever, the export
// failure is logged, and the server still stops cleanly.
TEST_F(TracingE2E, GoneCollectorCostsRequestsNothing) {
  std::string gone;
  {
    standInCollector c;
    gone = c.url("");
  }
  configure(gone);
  ASSERT_TRUE(start());
  ASSERT_NO_FATAL_FAILURE(makeJobs());
  auto trusted = client(true, traceOf(0x44, 0x19, true));
  ASSERT_NE(trusted, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(readJobs(trusted));
  (void)trusted->Close();
  ASSERT_EQ(velmardb_home::Terminate(p_, kLimit), 0) << home_->log();
  EXPECT_GT(home_->countLines({"tracing export error"}), 0) << home_->log();
}

}  // namespace
