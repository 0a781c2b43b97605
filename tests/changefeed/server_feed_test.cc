// The HTTP change feed as the real velmardb serves it: configured through the
// server's settings on a free loopback port (port 0, found through the feed's
// address file), followed with libcurl while records are written through the
// database protocol, and ended with the server. Every process started is
// killed and reaped also when a check fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "server_fixture.h"
#include "sse_client.h"

namespace {

using namespace std::chrono_literals;
using changefeed_test::HttpCall;
using changefeed_test::SseClient;
using changefeed_test::UrlEscape;
using velmardb_home::Process;
using velmardb_home::ReadText;
using velmardb_home::WaitFor;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

constexpr const char* kToken = "feed-plain-5b1e";
constexpr const char* kPrivileged = "feed-priv-90c4";

std::string bearer(const std::string& token) { return "Bearer " + token; }

base::Status put(const std::shared_ptr<dbrpc::Client>& c, const std::string& table, const std::string& key,
                 const std::string& text) {
  auto tx = dbrpc::BeginTable(c, kCtx, table);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = tx->NewRovel(kCtx, key, text); !st) return st;
  return tx->Commit(kCtx);
}

bool hasUpsert(const std::vector<nlohmann::json>& events, const std::string& key) {
  for (const auto& e : events) {
    if (e.is_object() && e.value("kind", "") == "upsert" && e.value("key", "") == key) return true;
  }
  return false;
}

class ServerFeed : public velmardb_home::ServerTest {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  std::string feedFile() const { return home_->logDir() + "/feed.addr"; }

  // The feed's settings: a free loopback port, the address file and extra.
  std::string feedSettings(const std::string& extra) const {
    return "VELMARDB_CHANGEFEED_ADDRESS = 127.0.0.1:0\nVELMARDB_CHANGEFEED_ADDRESS_FILE = " + feedFile() + "\n" +
           extra;
  }

  // Starts the server with the feed's settings and extra; the client, and in
  // base_ the feed's URL once its address file holds a line.
  std::shared_ptr<dbrpc::Client> startWithFeed(Process& p, const std::string& extra) {
    home_->configure(feedSettings(extra));
    auto c = startAndConnect(p);
    if (c == nullptr) return nullptr;
    std::string line;
    const bool written = WaitFor(
        [&] {
          line = ReadText(feedFile());
          return !line.empty() && line.back() == '\n';
        },
        60s);
    EXPECT_TRUE(written) << home_->log();
    if (!written) return nullptr;
    line.pop_back();
    EXPECT_TRUE(line.starts_with("127.0.0.1:")) << line;
    EXPECT_NE(line, "127.0.0.1:0");
    base_ = "http://" + line;
    return c;
  }

  std::string subscribe(const std::string& query) const { return base_ + "/changefeed/v1/subscribe?" + query; }

  std::string base_;
};

TEST_F(ServerFeed, TokensGuardTheFeedThatFollowsWritesUntilShutdown) {
  Process p;
  auto c = startWithFeed(p, std::string("VELMARDB_CHANGEFEED_TOKEN = ") + kToken +
                                "\nVELMARDB_CHANGEFEED_PRIVILEGED_TOKEN = " + kPrivileged + "\n");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
  ASSERT_TRUE(put(c, "jobs", "j1", "Owner = \"alice\"\nCpus = 1\n").has_value());

  // A subscriber sees the table's state, then a write made after it joined.
  SseClient sub(subscribe("table=jobs&src=e2e&subscriber=w1"), bearer(kToken));
  ASSERT_TRUE(sub.WaitKind("synced", 60s)) << home_->log();
  EXPECT_TRUE(hasUpsert(sub.Events(), "j1"));
  ASSERT_TRUE(put(c, "jobs", "j2", "Owner = \"bob\"\nCpus = 2\n").has_value());
  ASSERT_TRUE(sub.WaitFor([](const auto& ev) { return hasUpsert(ev, "j2"); }, 60s));

  // No token, a wrong one, a lower-case scheme: refused. A private
  // attribute in a constraint needs the privileged token.
  struct Refusal {
    std::string query;
    std::string bearer;
    long status;
  };
  const std::string privateConstraint = "table=jobs&constraint=" + UrlEscape("_velmar_privKey == \"k\"");
  const Refusal refusals[] = {
      {"table=jobs", "", 401},
      {"table=jobs", bearer("feed-plain-5b1f"), 401},
      {"table=jobs", std::string("bearer ") + kToken, 401},
      {"table=jobs", bearer(kToken) + "x", 401},
      {privateConstraint, bearer(kToken), 403},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(HttpCall(subscribe(r.query), r.bearer).status, r.status) << r.query << " with " << r.bearer;
  }
  // The acknowledgements below are this subscriber's.
  SseClient privileged(subscribe(privateConstraint + "&subscriber=w1"), bearer(kPrivileged));
  ASSERT_TRUE(privileged.WaitKind("synced", 60s));

  // Acknowledgements take the token too.
  const std::string ack = R"({"subscriber":"w1","table":"jobs","ackMillis":5000})";
  EXPECT_EQ(HttpCall(base_ + "/changefeed/v1/ack", "", &ack).status, 401);
  EXPECT_EQ(HttpCall(base_ + "/changefeed/v1/ack", bearer(kToken), &ack).status, 200);

  // A reload leaves the feed on its start-up settings.
  const int reloads = home_->countLines({"reloaded authorization policy on reconfigure"});
  home_->configure(feedSettings("VELMARDB_CHANGEFEED_TOKEN = feed-other-77aa\n"));
  p.signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return home_->countLines({"reloaded authorization policy on reconfigure"}) > reloads; },
                      60s))
      << home_->log();
  EXPECT_EQ(HttpCall(base_ + "/changefeed/v1/ack", bearer(kToken), &ack).status, 200);
  EXPECT_EQ(HttpCall(base_ + "/changefeed/v1/ack", bearer("feed-other-77aa"), &ack).status, 401);

  // The log says the feed runs and with which kinds of token, never their values.
  EXPECT_EQ(home_->countLines({"serving change feed", "token", "true"}), 1) << home_->log();
  EXPECT_EQ(home_->log().find(kToken), std::string::npos);
  EXPECT_EQ(home_->log().find(kPrivileged), std::string::npos);

  // Shutdown ends the open subscriptions and the server exits cleanly.
  EXPECT_EQ(terminate(p), 0) << home_->log();
  EXPECT_TRUE(sub.WaitDone(60s));
  EXPECT_TRUE(privileged.WaitDone(60s));
}

// Without a token the feed is still served, with a warning: every request
// is granted, none privileged.
TEST_F(ServerFeed, WithoutATokenEveryRequestIsUnprivileged) {
  Process p;
  auto c = startWithFeed(p, "");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(dbrpc::CreateTable(c, kCtx, "jobs").has_value());
  SseClient sub(subscribe("table=jobs&src=e2e&subscriber=w1"));
  ASSERT_TRUE(sub.WaitKind("synced", 60s)) << home_->log();
  ASSERT_TRUE(put(c, "jobs", "j1", "Owner = \"alice\"\n").has_value());
  ASSERT_TRUE(sub.WaitFor([](const auto& ev) { return hasUpsert(ev, "j1"); }, 60s));
  EXPECT_EQ(HttpCall(subscribe("table=jobs&constraint=" + UrlEscape("_velmar_privKey == \"k\""))).status, 403);
  EXPECT_EQ(home_->countLines({"change feed served WITHOUT a token"}), 1) << home_->log();
  EXPECT_EQ(terminate(p), 0) << home_->log();
}

// Equal tokens end the start-up; without an address no feed is opened.
TEST_F(ServerFeed, StartUpSettings) {
  {
    home_->configure(feedSettings(std::string("VELMARDB_CHANGEFEED_TOKEN = ") + kToken +
                                  "\nVELMARDB_CHANGEFEED_PRIVILEGED_TOKEN = " + kToken + "\n"));
    Process p = home_->start();
    ASSERT_TRUE(p.running());
    EXPECT_EQ(velmardb_home::ExitCode(p.wait(60s)), 1);
    EXPECT_NE(home_->out().find("velmardb: change feed: VELMARDB_CHANGEFEED_PRIVILEGED_TOKEN must differ from "
                                "VELMARDB_CHANGEFEED_TOKEN"),
              std::string::npos)
        << home_->out();
    EXPECT_EQ(home_->out().find(kToken), std::string::npos);
    EXPECT_EQ(home_->log().find(kToken), std::string::npos);
    EXPECT_TRUE(ReadText(feedFile()).empty());
  }
  {
    home_->configure("VELMARDB_CHANGEFEED_ADDRESS_FILE = " + feedFile() + "\n");
    Process p;
    ASSERT_NE(startAndConnect(p), nullptr);
    EXPECT_EQ(terminate(p), 0) << home_->log();
    EXPECT_TRUE(ReadText(feedFile()).empty());
    EXPECT_EQ(home_->countLines({"serving change feed"}), 0) << home_->log();
  }
}

}  // namespace
