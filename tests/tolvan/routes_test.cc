// A client reaches a command server on every route: directly, through a
// stand-in shared-port front end, and through stand-in brokers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/temp_dir.h"
#include "base/typed_error.h"
#include "standins.h"
#include "tolvan/client/client.h"
#include "tolvan/client/sharedport/fdpass.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/qrb/qrb.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using client::ClientConfig;
using client::Route;
using rpctrace::ErrorClass;
using security::SecurityConfig;

constexpr int64_t kEcho = 74000;
constexpr int64_t kAdmin = 74001;
const base::ContextPtr kCtx = base::Context::Background();

base::Status echo(const base::ContextPtr& ctx, server::Conn& c) {
  auto in = message::Message::NewMessageFromStream(c.Stream.get());
  VELMAR_ASSIGN_OR_RETURN(auto r, message::GetRovel(in, ctx));
  r->InsertAttrString("By", c.AuthorizationUser());
  auto out = message::Message::NewMessageForStream(c.Stream.get());
  VELMAR_TRY(message::PutRovel(out, ctx, *r));
  return out.FinishMessage(ctx);
}

// The command server every route ends at.
struct Target {
  Target() {
    auto cfg = std::make_shared<SecurityConfig>();
    cfg->AuthMethods = {"CLAIMTOBE"};
    cfg->Authentication = "REQUIRED";
    cfg->Encryption = "PREFERRED";
    cfg->UIDDomain = "example.org";
    server = server::Server::New(cfg);
    server->HandshakeDeadline = 5s;
    server->Handle(kEcho, echo, {"READ"});
    server->Handle(kAdmin, echo, {"ADMINISTRATOR"});
    server->Authorizer = [](const std::string& level, const std::string&, const std::string&) {
      return level == "READ";
    };
    server->AdmitConnection = [this](stream::NetConn&) -> base::Result<std::function<void()>> {
      ++admitted;
      return std::function<void()>();
    };
    std::tie(ctx, cancel) = base::Context::WithCancel(kCtx);
  }
  ~Target() {
    cancel();
    for (auto& t : threads) t.join();
    server.reset();
  }
  // Serves a listener the target keeps until it has stopped serving it.
  template <typename L>
  L* serve(std::unique_ptr<L> l) {
    L* raw = l.get();
    listeners.push_back(std::move(l));
    threads.emplace_back([this, raw] { (void)server->Serve(ctx, *raw); });
    return raw;
  }
  std::vector<std::unique_ptr<stream::NetListener>> listeners;
  std::unique_ptr<server::Server> server;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
};

SecurityConfig clientSec(int64_t command = kEcho, std::string enc = "PREFERRED") {
  SecurityConfig c;
  c.AuthMethods = {"CLAIMTOBE"};
  c.User = "alice";
  c.Command = command;
  c.Encryption = enc;
  if (enc == "NEVER") c.Integrity = "NEVER";
  return c;
}

void roundTrip(client::VelmarClient& c) {
  auto rec = rovel::Rovel::New();
  rec->InsertAttr("N", 7);
  auto out = message::Message::NewMessageForStream(c.GetStream().get());
  ASSERT_TRUE(message::PutRovel(out, kCtx, *rec));
  ASSERT_TRUE(out.FinishMessage(kCtx));
  auto in = message::Message::NewMessageFromStream(c.GetStream().get());
  auto back = message::GetRovel(in, kCtx);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->EvaluateAttrInt("N"), 7);
  EXPECT_EQ((*back)->EvaluateAttrString("By"), "alice@example.org");
}

// Records the one report a client owes.
struct Traces {
  std::vector<client::TraceResult> results;
  client::TraceCommandFunc hook() {
    return [this](const base::ContextPtr& ctx, const client::TracedCommand&) {
      return std::make_pair(ctx, client::FinishFunc([this](const client::TraceResult& r) { results.push_back(r); }));
    };
  }
};

TEST(Routes, DirectWithAndWithoutEncryption) {
  Target t;
  auto* l = t.serve(stream::Listener::Listen("127.0.0.1:0").value());
  for (std::string enc : {"PREFERRED", "NEVER"}) {
    Traces tr;
    ClientConfig cfg;
    cfg.Address = "<" + l->Addr() + ">";
    cfg.Security = clientSec(kEcho, enc);
    cfg.TraceCommand = tr.hook();
    auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE((*c)->IsConnected());
    EXPECT_EQ((*c)->GetSecurityNegotiation()->Encryption, enc == "PREFERRED");
    roundTrip(**c);
    auto d = (*c)->DialInfo();
    EXPECT_EQ(d.Route, Route::Direct);
    EXPECT_EQ(d.Address, l->Addr());
    EXPECT_EQ(d.Attempts, 1);
    EXPECT_FALSE((*c)->SessionAttr("nothing"));
    EXPECT_TRUE(tr.results.empty());
    ASSERT_TRUE((*c)->Close());
    ASSERT_EQ(tr.results.size(), 1u);
    EXPECT_EQ(tr.results[0].Class, ErrorClass::kOK);
    EXPECT_GT(tr.results[0].BytesSent, 0u);
  }
}

TEST(Routes, NoAddressAndHostPort) {
  ClientConfig cfg;
  cfg.Host = "db1";
  cfg.Port = 9618;
  auto c = client::VelmarClient::NewClient(cfg);
  EXPECT_EQ(c->config().Address, "db1:9618");
  cfg.Port = 0;
  auto e = client::VelmarClient::NewClient(cfg);
  EXPECT_EQ(e->Connect(kCtx).error().message(), "no address specified in client configuration");
  EXPECT_EQ(client::String(static_cast<Route>(7)), "unknown");
  EXPECT_EQ(client::String(Route::SharedPort), "shared_port");
}

TEST(Routes, ClosedPortGivesTheTwoAttemptError) {
  std::string addr = stream::Listener::Listen("127.0.0.1:0").value()->Addr();  // closed again at once
  Traces tr;
  ClientConfig cfg;
  cfg.Address = addr;
  cfg.Security = clientSec();
  cfg.TraceCommand = tr.hook();
  auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
  ASSERT_FALSE(c);
  const std::string& m = c.error().message();
  std::string prefix = "failed to connect and authenticate after 2 attempts: failed to connect to " + addr +
                       ": failed to connect to " + addr + ": ";
  EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  ASSERT_EQ(tr.results.size(), 1u);
  EXPECT_EQ(tr.results[0].Class, ErrorClass::kDial);
  EXPECT_EQ(tr.results[0].Dial.Attempts, 2);
}

TEST(Routes, FailedResumptionIsRetriedOnANewConnection) {
  Target t;
  auto* l = t.serve(stream::Listener::Listen("127.0.0.1:0").value());
  auto sec = clientSec();
  sec.SessionID = "no-such-session";
  auto c = client::ConnectAndAuthenticate(kCtx, l->Addr(), sec);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "failed to connect and authenticate after 2 attempts: session resumption failed, retrying with new "
            "connection: pre-registered session not found in cache");
  for (int i = 0; i < 100 && t.admitted.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.admitted.load(), 2);
}

TEST(Routes, RefusedAndCanceledAreClassified) {
  Target t;
  auto* l = t.serve(stream::Listener::Listen("127.0.0.1:0").value());
  Traces tr;
  ClientConfig cfg;
  cfg.Address = l->Addr();
  cfg.Security = clientSec(kAdmin);
  cfg.TraceCommand = tr.hook();
  auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(base::As<security::AuthorizationError>(c.error()), nullptr) << c.error().message();
  ASSERT_EQ(tr.results.size(), 1u);
  EXPECT_EQ(tr.results[0].Class, ErrorClass::kDenied);

  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  cfg.Security = clientSec();
  auto k = client::ConnectAndAuthenticateWithConfig(ctx, cfg);
  ASSERT_FALSE(k);
  ASSERT_EQ(tr.results.size(), 2u);
  EXPECT_EQ(tr.results[1].Class, ErrorClass::kCanceled);
}

TEST(Routes, SilentDaemonIsBoundedByTimeout) {
  auto l = stream::Listener::Listen("127.0.0.1:0").value();
  std::vector<std::unique_ptr<stream::NetConn>> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      held.push_back(std::move(*c));
    }
  });
  ClientConfig cfg;
  cfg.Address = l->Addr();
  cfg.Security = clientSec();
  cfg.Timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
  ASSERT_FALSE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  l->Close();
  acceptor.join();
}

class SharedPortRoutes : public ::testing::Test {
 protected:
  base::TempDir dir_;
};

TEST_F(SharedPortRoutes, ThroughTheFrontEnd) {
  Target t;
  t.serve(sharedport::Listener::Listen(dir_.path() + "/collector", 0s, nullptr).value());
  standins::FrontEnd fe(dir_.path());
  for (std::string enc : {"PREFERRED", "NEVER"}) {
    std::string addr = "<" + fe.Addr() + "?sock=collector>";
    auto c = client::ConnectAndAuthenticate(kCtx, addr, clientSec(kEcho, enc));
    ASSERT_TRUE(c) << c.error().message();
    roundTrip(**c);
    auto d = (*c)->DialInfo();
    EXPECT_EQ(d.Route, Route::SharedPort);
    EXPECT_EQ(d.SharedPortID, "collector");
    EXPECT_EQ(d.Address, fe.Addr());
    EXPECT_EQ((*c)->GetStream()->GetPeerAddr(), addr);
    ASSERT_TRUE((*c)->Close());
  }
}

TEST_F(SharedPortRoutes, ResettingTargetGetsTheHint) {
  standins::FrontEnd fe(dir_.path(), /*resetTargets=*/true);
  Traces tr;
  ClientConfig cfg;
  cfg.Address = "<" + fe.Addr() + "?sock=gone>";
  cfg.Security = clientSec();
  cfg.TraceCommand = tr.hook();
  auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
  ASSERT_FALSE(c);
  std::string want = "shared_port at " + fe.Addr() +
                     " accepted the connection but the target daemon (sock=gone) did not respond -- it may be "
                     "starting up, or is not currently registered with shared_port: ";
  EXPECT_EQ(c.error().message().rfind(want, 0), 0u) << c.error().message();
  ASSERT_EQ(tr.results.size(), 1u);
  EXPECT_EQ(tr.results[0].Class, ErrorClass::kHandshake);
  EXPECT_EQ(tr.results[0].Dial.Route, Route::SharedPort);
  // The hint is for silence only: after a frame came back the error stays as it was.
  auto plain = base::Error::New("EOF");
  EXPECT_EQ(client::annotateSharedPortReset(cfg.Address, true, plain).message(), "EOF");
}

TEST_F(SharedPortRoutes, ClosingWhileHandlersWaitLeaksNoDescriptor) {
  int before = sharedport::CountOpenDescriptors();
  {
    Target t;
    auto* ep = t.serve(sharedport::Listener::Listen(dir_.path() + "/ep", 0s, nullptr).value());
    standins::FrontEnd fe(dir_.path());
    std::vector<std::unique_ptr<stream::NetConn>> idle;
    for (int i = 0; i < 4; ++i) {
      // Named but silent clients: the server holds them waiting for a first message.
      sharedport::SharedPortClient spc("idle");
      auto s = spc.ConnectViaSharedPort(kCtx, fe.Addr(), "ep", 2s);
      ASSERT_TRUE(s);
    }
    std::this_thread::sleep_for(100ms);
    ep->Close();
    t.cancel();
  }
  EXPECT_EQ(sharedport::CountOpenDescriptors(), before);
}

// ---- Brokers ----

std::string qrbAddress(const std::vector<std::string>& contacts) {
  std::string v;
  for (const auto& c : contacts) v += (v.empty() ? "" : " ") + c;
  return addresses::WithParam("<127.0.0.1:0>", "QRBID", v);
}

TEST(QRBRoutes, StandardStreamingAndNested) {
  Target t;
  standins::Broker b(t.server.get());
  b.Register("42");
  // standard
  {
    ClientConfig cfg;
    cfg.Address = qrbAddress({"<" + b.Addr() + ">#42"});
    cfg.Security = clientSec();
    auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
    ASSERT_TRUE(c) << c.error().message();
    roundTrip(**c);
    auto d = (*c)->DialInfo();
    EXPECT_EQ(d.Route, Route::QRB);
    EXPECT_EQ(d.Address, cfg.Address);
    EXPECT_EQ(d.QRB.Mode, qrb::DialMode::Standard);
    EXPECT_EQ(d.QRB.Broker, b.Addr());
    EXPECT_EQ(d.QRB.BrokersTried, 1);
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].QRBID, "42");
    EXPECT_EQ(reqs[0].ClaimId.size(), 40u);
    EXPECT_EQ(reqs[0].Name, std::string(qrb::kRequesterName) + " -> " + cfg.Address);
    EXPECT_FALSE(reqs[0].StreamingRequired);
  }
  // streaming
  {
    ClientConfig cfg;
    cfg.Address = qrbAddress({"<" + b.Addr() + ">#42"});
    cfg.Security = clientSec();
    cfg.QRBReturnAddr = "<127.0.0.1:1>";
    auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
    ASSERT_TRUE(c) << c.error().message();
    roundTrip(**c);
    EXPECT_EQ((*c)->DialInfo().QRB.Mode, qrb::DialMode::Streaming);
    auto reqs = b.requests();
    EXPECT_TRUE(reqs.back().StreamingRequired);
    EXPECT_EQ(reqs.back().MyAddress, "<127.0.0.1:1>");
  }
  // nested
  {
    ClientConfig cfg;
    cfg.Address = qrbAddress({"<" + b.Addr() + ">#17#9#42"});
    cfg.Security = clientSec();
    auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
    ASSERT_TRUE(c) << c.error().message();
    roundTrip(**c);
    EXPECT_EQ((*c)->DialInfo().QRB.Mode, qrb::DialMode::Nested);
    auto reqs = b.requests();
    EXPECT_EQ(reqs.back().QRBID, "17");
    EXPECT_EQ(reqs.back().Route, "9 42");
    EXPECT_EQ(reqs.back().MyAddress, "<0.0.0.0:0>");
  }
}

TEST(QRBRoutes, OldBrokerIsRefusedForStreaming) {
  Target t;
  standins::BrokerOptions o;
  o.version = "$VelmarVersion: 25.12.9 2026-01-02 build pkg $";
  standins::Broker b(t.server.get(), o);
  b.Register("42");
  for (bool require : {false, true}) {
    ClientConfig cfg;
    cfg.Address = qrbAddress({"<" + b.Addr() + ">#42"});
    cfg.Security = clientSec();
    cfg.QRBReturnAddr = "<127.0.0.1:1>";
    cfg.QRBRequireStreaming = require;
    auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
    ASSERT_FALSE(c);
    // The refused attempt's thread, which holds the handshake's crypto state, has ended.
    EXPECT_EQ(qrb::DialAttemptsRunning(), 0);
    if (require) {
      const auto* e = base::As<qrb::StreamingUnsupportedError>(c.error());
      ASSERT_NE(e, nullptr) << c.error().message();
      EXPECT_EQ(e->Broker, b.Addr());
    } else {
      EXPECT_NE(c.error().message().find("qrb: broker " + b.Addr() + " does not support streaming mode"),
                std::string::npos)
          << c.error().message();
    }
  }
  EXPECT_TRUE(b.requests().empty());  // refused before any request was written
}

TEST(QRBRoutes, WrongClaimIsIgnoredAndStrangersDoNotDelay) {
  Target t;
  standins::BrokerOptions o;
  o.wrongClaimFirst = true;
  standins::Broker b(t.server.get(), o);
  b.Register("42");
  std::vector<std::unique_ptr<stream::NetConn>> strangers;
  ClientConfig cfg;
  cfg.Address = qrbAddress({"<" + b.Addr() + ">#42"});
  cfg.Security = clientSec();
  cfg.QRBReverseListener = [&]() -> base::Result<std::pair<std::unique_ptr<stream::NetListener>, std::string>> {
    auto l = stream::Listener::Listen("127.0.0.1:0");
    if (!l) return std::unexpected(l.error());
    for (int i = 0; i < 3; ++i) strangers.push_back(stream::Dial(kCtx, (*l)->Addr(), 1s).value());
    std::string a = "<" + (*l)->Addr() + ">";
    return std::make_pair(std::unique_ptr<stream::NetListener>(std::move(*l)), a);
  };
  auto start = std::chrono::steady_clock::now();
  auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // well inside one 10 s hello deadline
  roundTrip(**c);
}

TEST(QRBRoutes, StaggerRacesTheContacts) {
  Target t;
  standins::BrokerOptions silent;
  silent.silent = true;
  standins::Broker slow(t.server.get(), silent);
  standins::Broker good(t.server.get());
  good.Register("42");
  slow.Register("42");
  int slowWins = 0;
  for (int i = 0; i < 4; ++i) {
    ClientConfig cfg;
    cfg.Address = qrbAddress({"<" + slow.Addr() + ">#42", "<" + good.Addr() + ">#42"});
    cfg.Security = clientSec();
    auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
    ASSERT_TRUE(c) << c.error().message();
    auto d = (*c)->DialInfo().QRB;
    EXPECT_EQ(d.Broker, good.Addr());
    if (d.BrokersTried == 2) ++slowWins;  // the silent broker was drawn first
    // The silent broker's losing attempt was cancelled and ended before Dial returned.
    EXPECT_EQ(qrb::DialAttemptsRunning(), 0);
    roundTrip(**c);
  }
  (void)slowWins;
}

TEST(QRBRoutes, RefusalAndMalformedContacts) {
  Target t;
  standins::Broker b(t.server.get());
  ClientConfig cfg;
  cfg.Address = qrbAddress({"<" + b.Addr() + ">#77"});
  cfg.Security = clientSec();
  auto c = client::ConnectAndAuthenticateWithConfig(kCtx, cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), qrb::ErrNoConnectBack)) << c.error().message();
  EXPECT_NE(c.error().message().find("qrb: all 1 broker(s) failed: qrb: target did not connect back: qrb: broker "
                                     "failure: no such target 77"),
            std::string::npos)
      << c.error().message();

  size_t seen = b.requests().size();
  qrb::DialOptions o;
  o.Security = std::make_shared<SecurityConfig>(clientSec());
  auto m = qrb::Dial(kCtx, {addresses::QRBContact{"#17", "42", "#17#42"}}, o);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("qrb: malformed QRB contact \"#17#42\""), std::string::npos);
  EXPECT_EQ(qrb::Dial(kCtx, {}, o).error().message(), "qrb: Dial requires at least one broker contact");
  o.Security = nullptr;
  EXPECT_EQ(qrb::Dial(kCtx, {}, o).error().message(), "qrb: Dial requires a Security config for the broker");
  auto deleg = clientSec();
  deleg.DelegatedCredential = true;
  o.Security = std::make_shared<SecurityConfig>(deleg);
  auto d = qrb::Dial(kCtx, {addresses::QRBContact{b.Addr(), "42", b.Addr() + "#42"}}, o);
  ASSERT_FALSE(d);
  EXPECT_NE(base::As<security::DelegatedCredentialError>(d.error()), nullptr);
  EXPECT_EQ(b.requests().size(), seen);  // no connection was made
}

}  // namespace
}  // namespace tolvan
