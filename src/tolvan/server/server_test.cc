/*
 * Drives a Server end to end, from the handshake through its handlers to what it logs and how it
 * closes connections. Most tests start a Running, which serves a loopback listener in a thread,
 * then dial it, run a ClientHandshake and usually an echo; others call ServeConn directly on one
 * end of a StreamPair to check the status it returns. Relay sits between client and server where
 * the bytes on the way must be changed or slowed. Handlers, hooks and log sinks run on server
 * threads, so what they record is guarded by mutexes or atomics. Objects they capture by reference
 * are declared before the Running, whose destructor waits for those threads.
 */
#include "tolvan/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/typed_error.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/stream/test_pair.h"

namespace tolvan::server {
namespace {

using namespace std::chrono_literals;
using security::SecurityConfig;

// A server on a free loopback port, served in a thread, stopped on every way out.
class Running {
 public:
  // The order matters: setup runs after the 5s deadline is set, so a test can replace it, and
  // before the thread starts, so handlers and limits are in place for the first connection. The
  // thread comes last because it uses ctx and listener.
  explicit Running(std::function<void(Server&)> setup, std::shared_ptr<SecurityConfig> cfg = defaultConfig()) {
    server = Server::New(cfg);
    server->HandshakeDeadline = 5s;
    setup(*server);
    // Port 0 lets the system pick a free port; dial learns the real one from listener->Addr().
    auto l = stream::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    thread = std::thread([this] { (void)server->Serve(ctx, *listener); });
  }
  // Cancelling ends Serve, which lets the join return. The server is destroyed here in the body,
  // while the listener and context still exist.
  ~Running() {
    cancel();
    thread.join();
    server.reset();  // waits for its connection threads
  }
  static std::shared_ptr<SecurityConfig> defaultConfig() {
    auto c = std::make_shared<SecurityConfig>();
    c->AuthMethods = {"CLAIMTOBE"};
    c->Authentication = "REQUIRED";
    c->Encryption = "PREFERRED";
    c->UIDDomain = "example.org";
    return c;
  }
  // A connection from the loopback source address `from` (any when empty).
  std::shared_ptr<stream::Stream> dial(const std::string& from = "") {
    auto c = stream::Dial(base::Context::Background(), listener->Addr(), 2s, bindTo(from));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return std::make_shared<stream::Stream>(std::shared_ptr<stream::NetConn>(std::move(*c)));
  }
  // Returns an empty function for an empty address, which leaves the source to the system.
  // Otherwise the hook binds the socket before it connects; sin_port stays zero, so the system
  // still picks the port.
  static stream::DialControlFunc bindTo(const std::string& from) {
    if (from.empty()) return {};
    return [from](const std::string&, const std::string&, int fd) -> base::Status {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::unexpected(base::Error::New("bind"));
      return {};
    };
  }
  std::unique_ptr<Server> server;
  std::unique_ptr<stream::Listener> listener;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread thread;
};

// NEVER turns integrity off along with encryption. SecurityLevelOfTheCommand depends on that: its
// server demands integrity, which such a client will not offer.
SecurityConfig client(int64_t command, std::string enc = "PREFERRED") {
  SecurityConfig c;
  c.AuthMethods = {"CLAIMTOBE"};
  c.User = "alice";
  c.Command = command;
  c.Encryption = enc;
  if (enc == "NEVER") c.Integrity = "NEVER";
  return c;
}

const base::ContextPtr kCtx = base::Context::Background();

// Echo: reads one record, sends it back with Seen = true.
base::Status echo(const base::ContextPtr& ctx, Conn& c) {
  auto in = message::Message::NewMessageFromStream(c.Stream.get());
  auto r = message::GetRovel(in, ctx);
  // A record that cannot be read ends the handler with that error, before any reply is begun.
  if (!r) return std::unexpected(r.error());
  (*r)->InsertAttrBool("Seen", true);
  (*r)->InsertAttrString("By", c.AuthorizationUser());
  auto out = message::Message::NewMessageForStream(c.Stream.get());
  VELMAR_TRY(message::PutRovel(out, ctx, **r));
  return out.FinishMessage(ctx);
}

// Sends N = 42 as one finished message and returns the record that comes back, without checking
// it. It needs a session whose handler is reading, so it follows a successful handshake.
base::Result<std::shared_ptr<rovel::Rovel>> callEcho(stream::Stream& st) {
  auto rec = rovel::Rovel::New();
  rec->InsertAttr("N", 42);
  auto out = message::Message::NewMessageForStream(&st);
  VELMAR_TRY(message::PutRovel(out, kCtx, *rec));
  VELMAR_TRY(out.FinishMessage(kCtx));
  auto in = message::Message::NewMessageFromStream(&st);
  return message::GetRovel(in, kCtx);
}

// Both sides preferring encryption gives an encrypted session, while a client's NEVER outweighs
// the server's PREFERRED. The echo must work either way and name the user with the server's domain
// added.
TEST(Server, EchoWithAndWithoutEncryption) {
  Running r([](Server& s) { s.Handle(74000, echo, {"READ"}); });
  for (std::string enc : {"PREFERRED", "NEVER"}) {
    auto st = r.dial();
    security::Authenticator a(client(74000, enc), st.get());
    auto neg = a.ClientHandshake(kCtx);
    ASSERT_TRUE(neg.has_value()) << neg.error().message();
    EXPECT_EQ(neg->Encryption, enc == "PREFERRED");
    EXPECT_EQ(st->IsEncrypted(), enc == "PREFERRED");
    auto back = callEcho(*st);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ((*back)->EvaluateAttrInt("N").value_or(0), 42);
    EXPECT_EQ((*back)->EvaluateAttrString("By").value_or(""), "alice@example.org");
  }
}

// The two refusals have different causes. 74002 is registered but needs DAEMON, and the Authorizer
// grants READ alone, so it is DENIED; 74999 has no handler at all. Both reach the client as an
// AuthorizationError from its handshake.
TEST(Server, DeniedAndNotFound) {
  Running r([](Server& s) {
    s.Handle(74002, echo, {"DAEMON"});
    s.Authorizer = [](const std::string& level, const std::string&, const std::string&) { return level == "READ"; };
  });
  for (auto [cmd, code] : {std::pair<int64_t, std::string>{74002, "DENIED"}, {74999, "CMD_NOT_FOUND"}}) {
    auto st = r.dial();
    security::Authenticator a(client(cmd), st.get());
    auto neg = a.ClientHandshake(kCtx);
    ASSERT_FALSE(neg.has_value());
    const auto* ae = base::As<security::AuthorizationError>(neg.error());
    ASSERT_NE(ae, nullptr) << neg.error().message();
    EXPECT_EQ(ae->ReturnCode, code);
  }
}

// One level must pass both checks. DAEMON satisfies the Authorizer but not the session's limits,
// and ADMINISTRATOR the reverse, so the command is refused although each check has a level it
// accepts. Once the Authorizer grants ADMINISTRATOR, that level passes both and the command runs.
TEST(Server, LimitsAndIdentityMeetOnOneLevel) {
  // The session is limited to ADMINISTRATOR; the user holds DAEMON only.
  auto server = Server::New(Running::defaultConfig());
  server->Handle(74006, echo, {"DAEMON", "ADMINISTRATOR"});
  server->Authorizer = [](const std::string& level, const std::string&, const std::string&) {
    return level == "DAEMON";
  };
  security::SecurityNegotiation neg;
  neg.Authentication = true;
  neg.Encryption = true;
  neg.User = "alice@example.org";
  neg.AuthorizationLimits = std::vector<std::string>{"ADMINISTRATOR"};
  // Returns the status of ServeConn, whether the command was refused or not. ServeConn blocks its
  // caller, so the client half runs in a thread, joined before the pair and cfg it refers to go
  // away.
  auto refused = [&](int64_t cmd) {
    stream::testing::StreamPair p;
    auto cfg = client(cmd);
    cfg.AuthorizationLimits = neg.AuthorizationLimits;
    std::thread t([&] {
      security::Authenticator a(cfg, p.a.get());
      if (a.ClientHandshake(kCtx)) {
        EXPECT_TRUE(callEcho(*p.a).has_value());
      }
      (void)p.a->Close();
    });
    auto s = server->ServeConn(kCtx, p.cb);
    t.join();
    return s;
  };
  auto s = refused(74006);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "tolvan/server: command 74006 () refused: identity \"alice@example.org\" does not satisfy any of the "
            "command's authorization levels [DAEMON ADMINISTRATOR]");
  server->Authorizer = [](const std::string& level, const std::string&, const std::string&) {
    return level == "ADMINISTRATOR";
  };
  auto ok = refused(74006);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(Server, SecurityLevelOfTheCommand) {
  auto cfg = Running::defaultConfig();
  auto server = Server::New(cfg);
  server->Handle(74003, echo, {"WRITE"});
  auto strict = std::make_shared<SecurityConfig>(*cfg);
  strict->Integrity = "REQUIRED";
  // Returning a null pointer for other commands means there is no separate configuration for them.
  // The strict one differs from the server's own in integrity alone, so the refusal can come from
  // nothing else.
  server->SecurityConfigForCommand = [strict](int64_t c) {
    return c == 74003 ? strict : std::shared_ptr<SecurityConfig>();
  };
  stream::testing::StreamPair p;
  std::thread t([&] {
    security::Authenticator a(client(74003, "NEVER"), p.a.get());
    auto n = a.ClientHandshake(kCtx);
    EXPECT_EQ(base::As<security::AuthorizationError>(n.error())->ReturnCode, "DENIED");
    (void)p.a->Close();
  });
  auto s = server->ServeConn(kCtx, p.cb);
  t.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "tolvan/server: command 74003 () refused: session (authenticated=true encrypted=false) does not meet "
            "the command's security level");
}

// Here the command number is sent as a bare integer, with no handshake before it. The error gives
// the command's name in parentheses when it has one, as 5 does, and leaves them empty for 60040.
TEST(Server, RawNumbersHaveNoHandler) {
  auto server = Server::New(Running::defaultConfig());
  for (auto [cmd, want] : {std::pair<int64_t, std::string>{60040, "tolvan/server: no raw handler for command 60040 ()"},
                           {5, "tolvan/server: no raw handler for command 5 (QUERY_MACHD_ADS)"}}) {
    stream::testing::StreamPair p;
    auto m = message::Message::NewMessageForStream(p.a.get());
    // The whole message is written before ServeConn starts on this same thread, so it must fit in
    // what the pair buffers.
    ASSERT_TRUE(m.PutInt(kCtx, cmd).has_value());
    ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
    auto s = server->ServeConn(kCtx, p.cb);
    EXPECT_EQ(s.error().message(), want);
  }
  // Connections that failed must also have left the pending count.
  EXPECT_EQ(server->pending(), 0);
}

// The log records from `level` up while it lives.
class CapturedLogs {
 public:
  // The sink and the level are global to the process, so two of these should not overlap. Records
  // can come from several server threads at once, hence the lock in the sink.
  explicit CapturedLogs(base::LogLevel level = base::LogLevel::kInfo) {
    old_ = base::SetLogSink([this](const base::LogRecord& rec) {
      std::lock_guard lock(mu_);
      logs_.push_back(rec);
    });
    base::SetLogLevel(level);
  }
  ~CapturedLogs() {
    // The level goes back to kInfo, not to a remembered value.
    base::SetLogLevel(base::LogLevel::kInfo);
    base::SetLogSink(old_);
  }
  // Returns a copy, so the caller can walk the records while the server is still logging.
  std::vector<base::LogRecord> records() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  base::LogSink old_;
  std::mutex mu_;
  std::vector<base::LogRecord> logs_;
};

TEST(Server, DeadlineClosesSilentPeer) {
  CapturedLogs captured;
  auto server = Server::New(Running::defaultConfig());
  server->HandshakeDeadline = 100ms;
  // The client end stays open and sends nothing, which leaves the deadline as the one thing that
  // can end ServeConn.
  stream::testing::StreamPair p;
  auto s = server->ServeConn(kCtx, p.cb);
  // The log says why the connection was closed.
  int said = 0;
  for (const auto& rec : captured.records()) {
    if (rec.message != "tolvan/server: connection closed before reaching a handler") continue;
    said++;
    EXPECT_EQ(rec.level, base::LogLevel::kWarn);
    ASSERT_GE(rec.attrs.size(), 2u);
    EXPECT_TRUE(rec.attrs[1].value.starts_with(ErrHandshakeDeadline.message())) << rec.attrs[1].value;
  }
  EXPECT_EQ(said, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrHandshakeDeadline));
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the prefix comes from the failed read and is left open.
  EXPECT_EQ(s.error().message().rfind(
                "tolvan/server: connection did not reach a handler before the handshake deadline: tolvan/server: "
                "failed to read command: ",
                0),
            0u)
      << s.error().message();
}

TEST(Server, MaxPendingConnections) {
  std::atomic<int> served{0};
  Running r([&](Server& s) {
    s.MaxPendingConnections = 2;
    s.Handle(74000, [&](const base::ContextPtr&, Conn&) -> base::Status {
      served++;
      return {};
    }, {});
  });
  auto silent1 = r.dial();
  auto silent2 = r.dial();
  // A dial can succeed before the server has counted the connection, so this polls for up to 200 *
  // 5ms = 1s. The assertion after it decides, whether or not the loop ran out.
  for (int i = 0; i < 200 && r.server->pending() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(r.server->pending(), 2);
  auto third = r.dial();
  auto f = third->ReceiveFrame(kCtx);  // closed by the server
  EXPECT_FALSE(f.has_value());
  // One of the waiting two reaches its handler; a new connection is admitted.
  security::Authenticator a(client(74000), silent1.get());
  ASSERT_TRUE(a.ClientHandshake(kCtx).has_value());
  // The client's handshake can finish before the handler has run. Waiting for served makes sure
  // the first connection is no longer pending; silent2 still holds one of the two places and the
  // fourth takes the other.
  for (int i = 0; i < 200 && served.load() < 1; i++) std::this_thread::sleep_for(5ms);
  auto fourth = r.dial();
  security::Authenticator b(client(74000), fourth.get());
  EXPECT_TRUE(b.ClientHandshake(kCtx).has_value());
  (void)silent2->Close();
}


TEST(Server, ThrowingHandlerIsContained) {
  CapturedLogs captured;
  {
    // The inner scope ends the Running before the log is read, so its connection threads have
    // finished and their records are complete.
    Running r([](Server& s) {
      s.Handle(74000, [](const base::ContextPtr&, Conn&) -> base::Status { throw std::runtime_error("boom"); },
               {"READ"});
      s.Handle(74005, echo, {"READ"});
    });
    auto st = r.dial();
    security::Authenticator a(client(74000), st.get());
    ASSERT_TRUE(a.ClientHandshake(kCtx).has_value());
    EXPECT_FALSE(st->ReceiveFrame(kCtx).has_value());  // closed
    // A second connection on the same server shows that the exception ended one connection and not
    // the serving.
    auto st2 = r.dial();
    security::Authenticator b(client(74005), st2.get());
    ASSERT_TRUE(b.ClientHandshake(kCtx).has_value());
    EXPECT_TRUE(callEcho(*st2).has_value());
  }
  auto logs = captured.records();
  ASSERT_FALSE(logs.empty());
  // Checking the first record also requires that nothing at kInfo or above was logged before it.
  EXPECT_EQ(logs[0].message, "tolvan/server: panic in connection handler; recovered");
  EXPECT_EQ(logs[0].attrs[0].value, "boom");
}

// The first command arrives in the handshake, so its handler gets no Message. Later ones arrive as
// a plain integer on the kept stream, and c.Message then stands just after the command number, so
// the next GetInt yields the 7 sent behind it.
TEST(Server, FollowOnCommands) {
  std::vector<int64_t> seen;
  std::mutex mu;
  Running r([&](Server& s) {
    s.Handle(74000, [&](const base::ContextPtr& ctx, Conn& c) -> base::Status {
      size_t n;
      {
        // The lock covers just the shared vector. It is released before echo, which waits for the
        // client.
        std::lock_guard lock(mu);
        seen.push_back(c.Command);
        n = seen.size();
      }
      EXPECT_EQ(c.Message == nullptr, n == 1);
      if (c.Message) {
        auto v = c.Message->GetInt(ctx);
        EXPECT_EQ(v.value_or(0), 7);
      }
      // Called on every run, since it is what keeps the stream open for another command. The
      // handler of 74005 leaves it out, so the server closes the connection after it.
      c.KeepAlive();
      return echo(ctx, c);
    }, {"READ"});
    s.Handle(74005, [&](const base::ContextPtr& ctx, Conn& c) -> base::Status {
      std::lock_guard lock(mu);
      seen.push_back(c.Command);
      (void)c.Message->GetInt(ctx);
      return {};
    }, {"READ"});
  });
  auto st = r.dial();
  security::Authenticator a(client(74000), st.get());
  ASSERT_TRUE(a.ClientHandshake(kCtx).has_value());
  ASSERT_TRUE(callEcho(*st).has_value());
  auto m = message::Message::NewMessageForStream(st.get());
  ASSERT_TRUE(m.PutInt(kCtx, 74000).has_value());
  ASSERT_TRUE(m.PutInt(kCtx, 7).has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  ASSERT_TRUE(callEcho(*st).has_value());
  // The same Message object starts a new message after FinishMessage.
  ASSERT_TRUE(m.PutInt(kCtx, 74005).has_value());
  ASSERT_TRUE(m.PutInt(kCtx, 7).has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  EXPECT_FALSE(st->ReceiveFrame(kCtx).has_value());  // closed after the last
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<int64_t>{74000, 74000, 74005}));
}

// The client authenticates for 74005 while asking for 60040. The list it gets back leaves out
// 74008, whose level the Authorizer denies, and 74001, which was registered with no levels. The
// record read afterwards comes without the client sending anything more.
TEST(Server, PostAuthenticationListAndSessionQuery) {
  Running r([](Server& s) {
    s.Handle(74008, echo, {"ADMINISTRATOR"});
    s.Handle(74000, echo, {"READ"});
    s.Handle(74005, echo, {"READ", "WRITE"});
    s.Handle(74001, echo, {});
    s.Authorizer = [](const std::string& level, const std::string&, const std::string&) { return level != "ADMINISTRATOR"; };
  });
  auto st = r.dial();
  auto cfg = client(60040);
  cfg.AuthCommand = 74005;
  security::Authenticator a(cfg, st.get());
  auto neg = a.ClientHandshake(kCtx);
  ASSERT_TRUE(neg.has_value()) << neg.error().message();
  EXPECT_EQ(neg->ValidCommands, (std::vector<int64_t>{74000, 74005}));
  auto in = message::Message::NewMessageFromStream(st.get());
  auto rec = message::GetRovel(in, kCtx);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)->EvaluateAttrBool("AuthorizationSucceeded"), std::optional<bool>(true));
}

TEST(Server, TraceReportsEachCommandOnce) {
  std::vector<TraceResult> results;
  std::mutex mu;
  Running r([&](Server& s) {
    s.Handle(74000, echo, {"READ"});
    // The hook returns the context to go on with and a function that is called with the result
    // when the command ends.
    s.TraceCommand = [&](const base::ContextPtr& ctx, const TracedCommand&) -> std::pair<base::ContextPtr, FinishFunc> {
      return {ctx, [&](const TraceResult& tr) {
                std::lock_guard lock(mu);
                results.push_back(tr);
              }};
    };
  });
  auto st = r.dial();
  security::Authenticator a(client(74000), st.get());
  ASSERT_TRUE(a.ClientHandshake(kCtx).has_value());
  ASSERT_TRUE(callEcho(*st).has_value());
  (void)st->ReceiveFrame(kCtx);
  // The client may see the connection close before the finish function has run, so results is read
  // only once the server is idle.
  r.server->WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Class, rpctrace::ErrorClass::kOK);
  EXPECT_GT(results[0].BytesSent, 0u);
}

}  // namespace
}  // namespace tolvan::server

namespace tolvan::server {
namespace {

// Copies bytes between a client and the server; what goes to the server
// passes through `toServer`, which writes it on.
class Relay {
 public:
  using Forward = std::function<bool(stream::NetConn& to, char* buf, size_t n)>;
  // Serves a single connection. The accept thread copies from client to server through toServer,
  // and a second thread copies the replies back unchanged.
  Relay(const std::string& serverAddr, Forward toServer) : toServer_(std::move(toServer)) {
    listener_ = std::move(*stream::Listener::Listen("127.0.0.1:0"));
    accept_ = std::thread([this, serverAddr] {
      auto c = listener_->Accept();
      if (!c) return;
      {
        // The lock is held across the dial, so the destructor does not find client_ set while
        // server_ is still being made.
        std::lock_guard lock(mu_);
        client_ = std::move(*c);
        server_ = std::move(*stream::Dial(kCtx, serverAddr, 2s));
      }
      std::thread back([this] {
        copy(*server_, *client_, [](stream::NetConn& to, char* buf, size_t n) { return to.Write(buf, n).has_value(); });
      });
      copy(*client_, *server_, toServer_);
      back.join();
    });
  }
  // Closing the listener frees an Accept that no client reached, and shutting down both
  // connections ends blocked reads. Both must come before the join, which would otherwise wait for
  // the peers.
  ~Relay() {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (client_) client_->Shutdown();
      if (server_) server_->Shutdown();
    }
    accept_.join();
  }
  std::string addr() const { return listener_->Addr(); }

 private:
  static void copy(stream::NetConn& from, stream::NetConn& to, const Forward& forward) {
    char buf[65536];
    for (;;) {
      auto n = from.ReadSome(buf, sizeof buf);
      if (!n || !forward(to, buf, *n)) break;
    }
    // Passes the end of one direction on to the other side, so that the opposite copy can end too.
    to.Shutdown();
  }
  Forward toServer_;
  std::unique_ptr<stream::Listener> listener_;
  std::mutex mu_;  // guards client_ and server_ while the relay starts
  std::unique_ptr<stream::NetConn> client_, server_;
  std::thread accept_;
};

// Changes one byte of the first occurrence of mark on the way.
Relay::Forward tampering(std::string mark) {
  // Keeps all bytes seen so far, so a mark split between two reads is still found. With 100 bytes
  // seen earlier and the mark at 110, buf[10] changes, and a '1' becomes '0'. If the mark began in
  // an earlier read, its first byte has already been sent on and nothing is changed.
  return [mark, seen = std::string(), done = false](stream::NetConn& to, char* buf, size_t n) mutable {
    if (!done) {
      size_t base = seen.size();
      seen.append(buf, n);
      if (size_t at = seen.find(mark); at != std::string::npos && at >= base) {
        buf[at - base] ^= 1;
        done = true;
      }
    }
    return to.Write(buf, n).has_value();
  };
}

// The changed byte lies in the version text the client sends in the clear, so the server reads
// 0.2.3 where the client wrote 1.2.3. Nothing fails at that point; the difference shows when the
// client cannot decrypt the first sealed frame, still inside ClientHandshake.
TEST(Server, ChangedByteBeforeKeyingFailsFirstSealedFrame) {
  Running r([](Server& s) { s.Handle(74000, echo, {}); });
  Relay relay(r.listener->Addr(), tampering("1.2.3"));
  auto c = stream::Dial(kCtx, relay.addr(), 2s);
  ASSERT_TRUE(c.has_value());
  stream::Stream st(std::shared_ptr<stream::NetConn>(std::move(*c)));
  auto cfg = client(74000);
  cfg.RemoteVersion = "$VelmarVersion: 1.2.3 $";
  security::Authenticator a(cfg, &st);
  auto neg = a.ClientHandshake(kCtx);
  ASSERT_FALSE(neg.has_value());
  EXPECT_NE(neg.error().message().find("failed to decrypt message: AES-GCM decryption failed"), std::string::npos)
      << neg.error().message();
}

TEST(Server, FileOverASealedSession) {
  std::string dir = ::testing::TempDir() + "tolvan_srv_file_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string src = dir + "/src", dst = dir + "/dst";
  std::string content(150000, '\0');
  // A period of 251 does not line up with power-of-two block sizes: byte 256 holds 5, not 0. A
  // block lost, repeated or moved would therefore show in the comparison.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i % 251);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // PutFile reads it.
  std::ofstream(src, std::ios::binary) << content;
  {
    Running r([&](Server& s) {
      s.Handle(74007, [&](const base::ContextPtr& ctx, Conn& c) -> base::Status {
        auto n = c.Stream->GetFile(ctx, dst);
        if (!n) return std::unexpected(n.error());
        // Replies with the number of bytes received, as text, which the client compares with
        // 150000.
        return c.Stream->SendMessage(ctx, std::to_string(*n));
      }, {});
    });
    auto st = r.dial();
    security::Authenticator a(client(74007), st.get());
    auto neg = a.ClientHandshake(kCtx);
    ASSERT_TRUE(neg.has_value());
    ASSERT_TRUE(neg->Encryption);
    auto sent = st->PutFile(kCtx, src);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(*st->ReceiveFrame(kCtx), "150000");
  }
  std::ifstream in(dst, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  std::filesystem::remove_all(dir);
}

// Whether cond holds within a generous limit.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// A client's handshake and one echo on st.
void handshakeAndEcho(stream::Stream& st, const std::string& what) {
  security::Authenticator a(client(74000), &st);
  auto neg = a.ClientHandshake(kCtx);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(neg.has_value()) << what << ": " << neg.error().message();
  auto back = callEcho(st);
  ASSERT_TRUE(back.has_value()) << what << ": " << back.error().message();
}

// What a peer may have sent when it stops short of its first message.
const std::pair<const char*, std::string> kUnfinished[] = {
    {"nothing", ""},
    {"two bytes of a frame head", std::string("\x01\x00", 2)},
    {"part of a payload", std::string("\x01\x00\x00\x00\x64", 5) + "abc"},
    {"a whole frame of a longer message", std::string("\x00\x00\x00\x00\x03", 5) + "abc"},
};

// One connection to r for each of kUnfinished, stopped after its bytes.
std::vector<std::shared_ptr<stream::Stream>> holdUnfinished(Running& r) {
  std::vector<std::shared_ptr<stream::Stream>> held;
  // A frame head is one byte followed by a big-endian length. The third entry announces 0x64 = 100
  // bytes and sends 3; the fourth is complete with 3 of 3, but its first byte is 0, so the message
  // goes on. The strings are built with explicit lengths because they contain zero bytes.
  for (const auto& [what, bytes] : kUnfinished) {
    held.push_back(r.dial());
    // Writes to the connection beneath the Stream, which would add framing of its own.
    EXPECT_TRUE(held.back()->GetConnection()->Write(bytes.data(), bytes.size()).has_value()) << what;
  }
  return held;
}

TEST(Server, PendingConnectionsPerPeer) {
  // Capturing from kDebug means a refusal logged at too low a level is still found, and then fails
  // the level check.
  CapturedLogs captured(base::LogLevel::kDebug);
  {
    Running r([](Server& s) {
      s.MaxPendingPerPeer = 2;
      s.Handle(74000, echo, {"READ"});
    });
    auto first = r.dial("127.0.0.1");
    auto second = r.dial("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return r.server->pending() == 2; }));
    auto third = r.dial("127.0.0.1");
    EXPECT_FALSE(third->ReceiveFrame(kCtx).has_value());  // closed at once
    // Another address has its own count.
    auto other = r.dial("127.0.0.2");
    handshakeAndEcho(*other, "from 127.0.0.2");
    // Once one of the two has reached its handler, the address may connect again.
    handshakeAndEcho(*first, "the first from 127.0.0.1");
    // The second connection is still waiting, so this one fits only because the first has given up
    // its place.
    auto again = r.dial("127.0.0.1");
    handshakeAndEcho(*again, "again from 127.0.0.1");
    (void)second->Close();
  }
  int refused = 0;
  for (const auto& rec : captured.records()) {
    if (rec.message != "tolvan/server: refusing connection") continue;
    refused++;
    // An operator sees it: the client saw only a closed connection.
    EXPECT_EQ(rec.level, base::LogLevel::kWarn);
    ASSERT_GE(rec.attrs.size(), 2u);
    EXPECT_EQ(rec.attrs[1].value, ErrTooManyPendingFromPeer.message());
  }
  EXPECT_EQ(refused, 1);
}

TEST(Server, WaitingConnectionsHoldNoThread) {
  // Held by pointer so that the test can end the serving while the client streams are still alive.
  auto r = std::make_unique<Running>([](Server& s) {
    s.HandshakeDeadline = 0s;  // only the end of serving closes them
    s.Handle(74000, echo, {"READ"});
  });
  auto held = holdUnfinished(*r);
  ASSERT_TRUE(eventually([&] { return r->server->pending() == std::ssize(kUnfinished); }));
  // Four connections are pending, yet none of them has a thread.
  EXPECT_EQ(r->server->connectionThreads(), 0);
  auto good = r->dial();
  handshakeAndEcho(*good, "beside the waiting ones");
  // Cancelling the serving context closes them.
  r.reset();
  for (size_t i = 0; i < held.size(); i++) EXPECT_FALSE(held[i]->ReceiveFrame(kCtx).has_value()) << kUnfinished[i].first;
}

TEST(Server, DeadlineClosesWaitingConnections) {
  Running r([](Server& s) { s.HandshakeDeadline = 200ms; });
  auto held = holdUnfinished(r);
  for (size_t i = 0; i < held.size(); i++) EXPECT_FALSE(held[i]->ReceiveFrame(kCtx).has_value()) << kUnfinished[i].first;
  // A client can notice the close before the server has lowered its count, hence the wait.
  EXPECT_TRUE(eventually([&] { return r.server->pending() == 0; }));
  EXPECT_EQ(r.server->connectionThreads(), 0);
}

// A handshake whose bytes arrive one at a time: the server takes no thread
// until the first frame is whole, and the bytes it looked at while waiting
// reach the handshake unchanged.
TEST(Server, FirstMessageTrickledAByteAtATime) {
  Running r([](Server& s) { s.Handle(74000, echo, {"READ"}); });
  // Shared pointers, because the relay stores its own copy of the lambda while the test reads the
  // same values afterwards.
  auto threadsBeforeWhole = std::make_shared<std::atomic<int64_t>>(0);
  auto sent = std::make_shared<std::string>();
  Server* server = r.server.get();
  Relay relay(r.listener->Addr(), [=](stream::NetConn& to, char* buf, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const auto* u = reinterpret_cast<const uint8_t*>(sent->data());
      // The length check comes first, so u[1] to u[4] are read only once they exist. For a head
      // announcing 100 bytes, whole turns true when the head and all 100 have been sent.
      bool whole = sent->size() >= stream::kFrameHeadLength &&
                   sent->size() >= stream::kFrameHeadLength + ((uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) |
                                                               (uint32_t{u[3]} << 8) | u[4]);
      // Sampled before the next byte goes out, and the highest count is kept, so a thread taken
      // even briefly can show up here.
      if (!whole) threadsBeforeWhole->store(std::max(threadsBeforeWhole->load(), server->connectionThreads()));
      sent->push_back(buf[i]);
      if (!to.Write(buf + i, 1)) return false;
      // Gives the server time to look at each byte before the next one arrives.
      std::this_thread::sleep_for(1ms);
    }
    return true;
  });
  auto c = stream::Dial(kCtx, relay.addr(), 2s);
  ASSERT_TRUE(c.has_value());
  stream::Stream st(std::shared_ptr<stream::NetConn>(std::move(*c)));
  handshakeAndEcho(st, "through the trickle");
  // Shows that the handshake really went through the relay, without which a thread count of zero
  // would prove nothing.
  EXPECT_GT(sent->size(), 100u);
  EXPECT_EQ(threadsBeforeWhole->load(), 0);
}

}  // namespace
}  // namespace tolvan::server
