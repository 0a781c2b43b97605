/*
 * Tests the feed's token checks, integer settings, start-up and floor pass. The token and integer
 * tests call the functions directly, while the fixture tests use a real catalog in a temporary
 * directory with one archive table, "history". Each start-up test fills cfg_, calls
 * startChangeFeed and checks the returned feed, the catalog or the captured log. The floor test
 * skips the listener and passes chosen times to changeFeedFloorPass, so no test waits for a lease
 * or a period.
 */
#include "rovel/changefeed/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "base/temp_dir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/txn.h"
#include "rovel/parser/parser.h"

namespace rovel::changefeed {
namespace {

using std::chrono::seconds;

TEST(BearerTest, MatchesExactlyTheSchemeAndToken) {
  struct Case {
    std::string header, token;
    bool want;
  };
  // "bearer s3cret" and "Bearer s3creT" have the expected length and fail on one byte, so they
  // reach the byte comparison; other wrong headers fail on length. "Bearer " with an empty token
  // would match byte for byte and is refused only by the empty-token test.
  const Case cases[] = {
      {"Bearer s3cret", "s3cret", true},   {"Bearer s3cret!", "s3cret", false},
      {"bearer s3cret", "s3cret", false},  {"Bearer  s3cret", "s3cret", false},
      {"Bearer s3creT", "s3cret", false},  {"", "", false},
      {"Bearer ", "", false},              {"Basic s3cret", "s3cret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bearerMatches(c.header, c.token), c.want) << c.header;
}

TEST(BearerTest, AuthorizerGrantsByToken) {
  const auto ask = [](const GrantAuthorizer& a, const std::string& header) {
    httplib::Request req;
    // An empty header argument stands for a request with no Authorization header at all.
    if (!header.empty()) req.set_header("Authorization", header);
    req.params.emplace("src", "s1");
    req.params.emplace("subscriber", "bob");
    return a(req);
  };
  // Only the privileged token is set here. The empty ordinary token must not admit a request with
  // no header or with a bare "Bearer ".
  const GrantAuthorizer onlyPriv = changeFeedAuthorizer("p", "");
  auto [g, ok] = ask(onlyPriv, "Bearer p");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(g.Privileged);
  EXPECT_EQ(g.Src, "s1");
  EXPECT_EQ(g.Subscriber, "bob");
  EXPECT_FALSE(ask(onlyPriv, "").second);
  EXPECT_FALSE(ask(onlyPriv, "Bearer ").second);

  const GrantAuthorizer both = changeFeedAuthorizer("p", "t");
  auto [g2, ok2] = ask(both, "Bearer t");
  EXPECT_TRUE(ok2);
  EXPECT_FALSE(g2.Privileged);
  EXPECT_TRUE(ask(both, "Bearer p").first.Privileged);
  EXPECT_FALSE(ask(both, "Bearer x").second);
}

TEST(ChangeFeedServerTest, ConfigIntReadsZeroForMissingOrBad) {
  // The transparent comparator lets find take the string_view key without building a string.
  std::map<std::string, std::string, std::less<>> m{{"A", "42"}, {"B", "x1"}, {"C", "-3"}};
  ConfigLookup get = [&](std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  EXPECT_EQ(ConfigInt(get, "A"), 42);
  EXPECT_EQ(ConfigInt(get, "B"), 0);
  // A negative number is a valid value, not an unreadable one, so it comes back unchanged.
  EXPECT_EQ(ConfigInt(get, "C"), -3);
  EXPECT_EQ(ConfigInt(get, "D"), 0);
}

// A feed made by a test is a local of the test body, so it is stopped before TearDown closes the
// catalog it borrows.
class FeedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::CatalogConfig c;
    c.Dir = dir_.path();
    auto cat = db::Catalog::OpenCatalogConfig(std::move(c));
    ASSERT_TRUE(cat) << cat.error().message();
    catalog_ = std::move(*cat);
    auto a = catalog_->CreateArchiveTable("history", {});
    ASSERT_TRUE(a) << a.error().message();
    // The sink captures this fixture and may be called from the feed's threads, hence the lock
    // around logs_.
    prevSink_ = base::SetLogSink([this](const base::LogRecord& r) {
      std::lock_guard l(logMu_);
      logs_.push_back(r);
    });
  }
  void TearDown() override {
    // The old sink goes back first, so that nothing logged from here on, closing the catalog
    // included, reaches a fixture about to be destroyed.
    base::SetLogSink(prevSink_);
    if (catalog_) (void)catalog_->Close();
  }
  ConfigLookup config() {
    return [this](std::string_view k) {
      auto it = cfg_.find(std::string(k));
      return it == cfg_.end() ? std::string() : it->second;
    };
  }
  // Compares the whole message, so rewording a log line in server.cc means changing it here too.
  // Fields are not looked at; logText covers those.
  bool logged(std::string_view msg) {
    std::lock_guard l(logMu_);
    for (const auto& r : logs_) {
      if (r.message == msg) return true;
    }
    return false;
  }
  std::string logText() {
    std::lock_guard l(logMu_);
    std::string out;
    for (const auto& r : logs_) out += base::FormatLogRecord(r) + "\n";
    return out;
  }

  // Declared before catalog_ and so destroyed after it: the directory outlasts the catalog that
  // keeps its files there.
  base::TempDir dir_;
  std::unique_ptr<db::Catalog> catalog_;
  std::map<std::string, std::string> cfg_;
  base::LogSink prevSink_;
  std::mutex logMu_;  // guards logs_
  std::vector<base::LogRecord> logs_;
};

TEST_F(FeedStartTest, NoAddressNoFeed) {
  auto f = startChangeFeed(base::Context::Background(), {config(), catalog_.get()});
  ASSERT_TRUE(f);
  // Success with a null feed means the feed is not configured, which callers must tell apart from
  // an error.
  EXPECT_EQ(*f, nullptr);
}

TEST_F(FeedStartTest, EqualTokensStopTheStartUp) {
  cfg_ = {{"VELMARDB_CHANGEFEED_ADDRESS", "127.0.0.1:0"},
          {"VELMARDB_CHANGEFEED_TOKEN", "same"},
          {"VELMARDB_CHANGEFEED_PRIVILEGED_TOKEN", "same"}};
  // The equality check runs before the bind, so this start-up opens no port.
  auto f = startChangeFeed(base::Context::Background(), {config(), catalog_.get()});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "change feed: VELMARDB_CHANGEFEED_PRIVILEGED_TOKEN must differ from "
            "VELMARDB_CHANGEFEED_TOKEN");
}

TEST_F(FeedStartTest, AddressFileCouplingAndTokensNeverLogged) {
  const std::string file = dir_.Join("feed.addr");
  cfg_ = {{"VELMARDB_CHANGEFEED_ADDRESS", "127.0.0.1:0"},
          {"VELMARDB_CHANGEFEED_ADDRESS_FILE", file},
          {"VELMARDB_CHANGEFEED_TOKEN", "tok-plain-81"},
          {"VELMARDB_CHANGEFEED_AGE_ATTR", "QDate"},
          {"VELMARDB_CHANGEFEED_MIN_AGE_SECONDS", "600"},
          {"VELMARDB_CHANGEFEED_LEASE_SECONDS", "7"}};
  auto f = startChangeFeed(base::Context::Background(), {config(), catalog_.get()});
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_NE(*f, nullptr);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  // The file holds the bound address and a newline. As the setting asked for port 0, this also
  // shows that the chosen port was written.
  EXPECT_EQ(ss.str(), (*f)->Address() + "\n");
  EXPECT_TRUE((*f)->Address().starts_with("127.0.0.1:"));
  EXPECT_NE((*f)->Address(), "127.0.0.1:0");
  auto arch = catalog_->ArchiveTable("history").first;
  EXPECT_EQ(arch->Retention().MinAgeAttr, "QDate");
  EXPECT_EQ(arch->Retention().MinAge, seconds(600));
  // The cast relies on startChangeFeed always creating a MemRegistry.
  EXPECT_EQ(static_cast<MemRegistry&>(*(*f)->registry()).Lease(), seconds(7));
  (*f)->Stop();
  EXPECT_TRUE(logged("serving change feed"));
  EXPECT_FALSE(logged("change feed served WITHOUT a token (set VELMARDB_CHANGEFEED_TOKEN); every "
                      "subscriber is unprivileged"));
  // Read after Stop has joined the feed's threads, so their log records are included in the
  // search.
  EXPECT_EQ(logText().find("tok-plain-81"), std::string::npos);
}

TEST_F(FeedStartTest, WithoutTokensOrAgeAttrTheWarningsAreLogged) {
  cfg_ = {{"VELMARDB_CHANGEFEED_ADDRESS", "127.0.0.1:0"}};
  // The feed derives its own context from this one, so cancelling here ends its threads without a
  // call to Stop.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto f = startChangeFeed(ctx, {config(), catalog_.get()});
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE(logged("change feed: GC floor enforcement disabled; set VELMARDB_CHANGEFEED_AGE_ATTR "
                     "to enable"));
  EXPECT_TRUE(logged("change feed served WITHOUT a token (set VELMARDB_CHANGEFEED_TOKEN); every "
                     "subscriber is unprivileged"));
  EXPECT_TRUE(logged("change feed: without a token acknowledgements set no collection floor"));
  cancel();  // the context's end stops the feed
  // The destructor still calls Stop, which joins the threads that the cancel has already told to
  // end.
  f->reset();
}

TEST_F(FeedStartTest, CannotListenIsNoError) {
  // There is no colon, so splitHostPort refuses the text before any bind is tried.
  cfg_ = {{"VELMARDB_CHANGEFEED_ADDRESS", "not-an-address"}};
  auto f = startChangeFeed(base::Context::Background(), {config(), catalog_.get()});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, nullptr);
  EXPECT_TRUE(logged("change feed: cannot listen"));
}

// A load's idempotency markers are system records: the feed streams the
// table's rows and never a marker.
TEST_F(FeedStartTest, SystemRecordsAreNotStreamed) {
  auto t = catalog_->CreateTable("jobs");
  ASSERT_TRUE(t) << t.error().message();
  auto tx = (*t)->Begin();
  tx->NewRovel("j1", *parser::ParseRovel(R"([Owner = "alice"])"));
  // The marker's key begins with a zero byte. It is built as a one-character string because a
  // plain literal would end at that byte.
  tx->NewRovel(std::string(1, '\0') + "idem:cli-load-0", *parser::ParseRovel("[IdemAt = 1700000000]"));
  ASSERT_TRUE(tx->Commit());
  cfg_ = {{"VELMARDB_CHANGEFEED_ADDRESS", "127.0.0.1:0"}};
  auto f = startChangeFeed(base::Context::Background(), {config(), catalog_.get()});
  ASSERT_TRUE(f && *f);
  const std::string addr = (*f)->Address();
  const auto colon = addr.rfind(':');
  httplib::Client cli(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  // Longer than the default 15 s heartbeat, so a quiet stream does not time out between two
  // heartbeats.
  cli.set_read_timeout(60, 0);
  std::string body;
  auto res = cli.Get("/changefeed/v1/subscribe?table=jobs&src=s1&subscriber=u1",
                     [&](const char* data, std::size_t n) {
                       body.append(data, n);
                       // A subscription stays open, so the client ends it by returning false once
                       // "synced" has arrived. The search covers the whole body because the word
                       // may be split between two chunks.
                       return body.find("\"synced\"") == std::string::npos;
                     });
  (*f)->Stop();
  // Finding the ordinary row shows that the stream did carry the table, which gives the marker's
  // absence below its meaning.
  EXPECT_NE(body.find("\"key\":\"j1\""), std::string::npos) << body;
  EXPECT_EQ(body.find("idem:"), std::string::npos) << body;
}

TEST_F(FeedStartTest, FloorPassFollowsLiveAcknowledgements) {
  auto arch = catalog_->ArchiveTable("history").first;
  // The 10 s lease makes t0 + 11 s, used below, fall past the expiry of both acknowledgements.
  MemRegistry reg(seconds(10));
  const auto t0 = Clock::now();
  reg.Ack("history", "a", 5000, t0);
  reg.Ack("history", "b", 9000, t0);
  changeFeedFloorPass(catalog_.get(), reg, "QDate", true, t0);
  // The lowest acknowledgement wins: of 5000 and 9000 ms it is 5000, which is 5.0 in seconds.
  EXPECT_EQ(arch->GCFloor(), 5.0);
  EXPECT_TRUE(logged("change-feed GC floor"));
  // Without a token the acknowledgements set no floor.
  changeFeedFloorPass(catalog_.get(), reg, "QDate", false, t0);
  // With floors off the pass writes 0 over the 5.0 set just before; it does not leave the old
  // value standing.
  EXPECT_EQ(arch->GCFloor(), 0.0);
  changeFeedFloorPass(catalog_.get(), reg, "QDate", true, t0);
  EXPECT_EQ(arch->GCFloor(), 5.0);
  // Both expire: the floor returns to 0 and the entries are gone.
  changeFeedFloorPass(catalog_.get(), reg, "QDate", true, t0 + seconds(11));
  EXPECT_EQ(arch->GCFloor(), 0.0);
  // Asked as of t0, when both leases would still be live, so an empty answer shows that the
  // entries were removed and not merely filtered out as expired.
  EXPECT_TRUE(reg.Subscribers("history", t0).empty());
  // No age attribute: floors are left alone.
  arch->SetGCFloor(3);
  reg.Ack("history", "a", 8000, t0);
  changeFeedFloorPass(catalog_.get(), reg, "", true, t0);
  // The live acknowledgement at 8000 would have given 8.0, so the 3.0 set by hand shows that the
  // pass did not touch the archive.
  EXPECT_EQ(arch->GCFloor(), 3.0);
}

}  // namespace
}  // namespace rovel::changefeed
