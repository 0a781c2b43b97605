/*
 * Runs whole client and server handshakes against each other over the two ends of a StreamPair,
 * and checks the level rules, name forms and error types they rest on. serverConfig() and
 * clientConfig() give a pair of policies that agree; a test changes a field or two and passes both
 * to handshake(). That helper runs the server on a second thread, the client on the calling one,
 * and returns both results as an Outcome. Where one side must fail by itself, the test builds a
 * single Authenticator and no peer thread.
 */
#include "tolvan/security/security.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/typed_error.h"
#include "tolvan/message/message.h"
#include "tolvan/stream/stream.h"
#include "tolvan/stream/test_pair.h"

namespace tolvan::security {
namespace {

using stream::testing::StreamPair;

// With no limits even an empty level list passes; once limits exist, an empty list fails. A limit
// covers the chain it implies, whatever the case of the name: ADMINISTRATOR admits "read" but not
// DAEMON. One admitted level in the list is enough, and ALLOW passes under this limit although it
// is not named there.
TEST(Levels, ImpliedAndLimits) {
  EXPECT_EQ(ImpliedPermissions("daemon"), (std::vector<std::string>{"DAEMON", "WRITE", "READ"}));
  EXPECT_EQ(ImpliedPermissions("CONFIG"), (std::vector<std::string>{"CONFIG", "READ"}));
  EXPECT_EQ(ImpliedPermissions("READ"), (std::vector<std::string>{"READ"}));
  EXPECT_TRUE(ImpliedPermissions("bogus").empty());
  std::optional<std::vector<std::string>> none;
  EXPECT_TRUE(AuthorizationLimitsPermit(none, {}));
  std::optional<std::vector<std::string>> admin = std::vector<std::string>{"ADMINISTRATOR"};
  EXPECT_TRUE(AuthorizationLimitsPermit(admin, {"read"}));
  EXPECT_FALSE(AuthorizationLimitsPermit(admin, {"DAEMON"}));
  EXPECT_TRUE(AuthorizationLimitsPermit(admin, {"DAEMON", "ADMINISTRATOR"}));
  EXPECT_TRUE(AuthorizationLimitsPermit(admin, {"ALLOW"}));
  EXPECT_FALSE(AuthorizationLimitsPermit(admin, {"bogus"}));
  EXPECT_FALSE(AuthorizationLimitsPermit(admin, {}));
}

// Only the domain is lowercased; "Alice" keeps its capital. A domain already in the name wins over
// the argument, and an empty argument leaves the bare name.
TEST(Levels, CanonicalFQU) {
  EXPECT_EQ(canonicalFQU("alice@EXAMPLE.org", "x"), "alice@example.org");
  EXPECT_EQ(canonicalFQU("Alice", "Example.ORG"), "Alice@example.org");
  EXPECT_EQ(canonicalFQU("alice", ""), "alice");
}

// The typed error must still be found after Wrap has put "outer" around it, since callers pick
// their reaction by type.
TEST(Errors, FoundByType) {
  auto e = base::Error::Wrap("outer", MakeSessionResumptionError({"s1", "pre-registered session not found in cache", {}}));
  ASSERT_NE(base::As<SessionResumptionError>(e), nullptr);
  EXPECT_EQ(base::As<SessionResumptionError>(e)->SessionID, "s1");
  auto d = MakeDelegatedCredentialError({"credential was delegated", base::Error::New("token x")});
  EXPECT_EQ(d.message(),
            "credential was delegated (token x), and this host's own tokens may not be used in its place");
}

struct Outcome {
  // Both results start as errors, so a side that never reaches its handshake reads as failed, not
  // as an empty success.
  base::Result<SecurityNegotiation> server = std::unexpected(base::Error::New("unset"));
  base::Result<SecurityNegotiation> client = std::unexpected(base::Error::New("unset"));
};

// An empty authorize leaves the server without a command hook. Each thread writes only its own
// half of the Outcome, and the halves are read together only after the join.
Outcome handshake(SecurityConfig serverCfg, SecurityConfig clientCfg,
                  std::function<base::Status(const SecurityNegotiation&)> authorize = nullptr) {
  StreamPair p;
  Outcome o;
  std::thread srv([&] {
    auto m = message::Message::NewMessageFromStream(p.b.get());
    auto cmd = m.GetInt(p.ctx);
    // A failed ASSERT here leaves only the lambda, not the test; o.server then keeps its "unset"
    // error.
    ASSERT_TRUE(cmd.has_value());
    Authenticator a(serverCfg, p.b.get());
    a.AuthorizeCommand = authorize;
    a.WantTraceContext = true;
    o.server = a.ServerHandshakeWithMessage(p.ctx, m, *cmd);
    if (o.server) {
      // Echo one message to prove the stream works as negotiated.
      auto in = message::Message::NewMessageFromStream(p.b.get());
      auto s = in.GetString(p.ctx);
      auto out = message::Message::NewMessageForStream(p.b.get());
      (void)out.PutString(p.ctx, s.value_or("?") + "!");
      (void)out.FinishMessage(p.ctx);
    } else {
      (void)p.b->Close();
    }
  });
  Authenticator c(clientCfg, p.a.get());
  o.client = c.ClientHandshake(p.ctx);
  // The echo mirrors the server's branch: it reads one message and answers with "!" added. Both
  // ends must take part, or one would wait for a message that is not coming.
  if (o.client) {
    auto out = message::Message::NewMessageForStream(p.a.get());
    EXPECT_TRUE(out.PutString(p.ctx, "hello").has_value());
    EXPECT_TRUE(out.FinishMessage(p.ctx).has_value());
    auto in = message::Message::NewMessageFromStream(p.a.get());
    EXPECT_EQ(in.GetString(p.ctx).value_or(""), "hello!");
    EXPECT_EQ(p.a->IsEncrypted(), o.client->Encryption);
  }
  (void)p.a->Close();
  // The client's end is closed before the join, so a server still reading meets the end of the
  // stream. The join must precede the return because the thread refers to p and o.
  srv.join();
  return o;
}

SecurityConfig serverConfig() {
  SecurityConfig s;
  s.AuthMethods = {"CLAIMTOBE"};
  s.UIDDomain = "Example.org";
  s.Authentication = "REQUIRED";
  s.Encryption = "PREFERRED";
  return s;
}

SecurityConfig clientConfig() {
  SecurityConfig c;
  c.AuthMethods = {"CLAIMTOBE"};
  c.User = "alice";
  c.Command = 74000;
  c.TraceParent = "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01";
  return c;
}

// PREFERRED on the server meets the client's default OPTIONAL, and the session comes out
// encrypted.
TEST(Handshake, ClaimedNameAndSealing) {
  auto o = handshake(serverConfig(), clientConfig());
  ASSERT_TRUE(o.server.has_value()) << o.server.error().message();
  ASSERT_TRUE(o.client.has_value()) << o.client.error().message();
  EXPECT_TRUE(o.server->Authentication);
  EXPECT_TRUE(o.server->Encryption);
  EXPECT_EQ(o.server->User, "alice@example.org");
  EXPECT_EQ(o.client->User, "alice@example.org");
  EXPECT_EQ(o.server->ClientConfig->Command, 74000);
  EXPECT_TRUE(o.server->Trace.IsValid());
  EXPECT_EQ(o.client->SessionID, o.server->SessionID);
}

// The client gets the overlap of what it names and what the server has: "Missing" is left out
// without an error, and "Other" is not sent because nobody asked for it.
TEST(Handshake, SessionAttrsAskedFor) {
  SecurityConfig s = serverConfig();
  s.SessionAttrs = {{"DBProtocolVersion", "17"}, {"DBProtocolFeatures", "join,topk"}, {"Other", "x"}};
  SecurityConfig c = clientConfig();
  c.WantSessionAttrs = {"DBProtocolVersion", "DBProtocolFeatures", "Missing"};
  auto o = handshake(s, c);
  ASSERT_TRUE(o.client.has_value()) << o.client.error().message();
  EXPECT_EQ(o.client->SessionAttrs,
            (std::map<std::string, std::string>{{"DBProtocolVersion", "17"}, {"DBProtocolFeatures", "join,topk"}}));
  auto none = handshake(s, clientConfig());
  ASSERT_TRUE(none.client.has_value());
  EXPECT_TRUE(none.client->SessionAttrs.empty());
}

TEST(Handshake, InTheClear) {
  SecurityConfig s = serverConfig();
  s.Encryption = "OPTIONAL";
  SecurityConfig c = clientConfig();
  c.Encryption = "NEVER";
  c.Integrity = "NEVER";
  auto o = handshake(s, c);
  ASSERT_TRUE(o.client.has_value()) << o.client.error().message();
  EXPECT_FALSE(o.client->Encryption);
  EXPECT_TRUE(o.client->Authentication);
}

// With no method in common, PREFERRED lets the session go on under the unauthenticated name, while
// REQUIRED ends it. The two ends then report different types: AuthorizationError at the client,
// CommandRefusedError at the server.
TEST(Handshake, ClaimedNameOnlyWhereTheServerListsIt) {
  SecurityConfig s = serverConfig();
  s.AuthMethods = {};
  s.Authentication = "PREFERRED";
  auto o = handshake(s, clientConfig());
  ASSERT_TRUE(o.server.has_value());
  EXPECT_FALSE(o.server->Authentication);
  EXPECT_EQ(o.server->User, std::string(kUnauthenticatedUser));
  // Without a command hook, a policy that requires authentication refuses.
  s.Authentication = "REQUIRED";
  auto r = handshake(s, clientConfig());
  ASSERT_FALSE(r.client.has_value());
  ASSERT_NE(base::As<AuthorizationError>(r.client.error()), nullptr);
  EXPECT_EQ(base::As<AuthorizationError>(r.client.error())->ReturnCode, "DENIED");
  ASSERT_NE(base::As<CommandRefusedError>(r.server.error()), nullptr);
}

// The hook's error picks the code the client sees: ErrCommandNotFound gives CMD_NOT_FOUND even
// when wrapped, a plain error gives DENIED. The server's own error keeps the hook's error in Err.
TEST(Handshake, RefusalCodes) {
  auto notFound = [](const SecurityNegotiation&) -> base::Status {
    return std::unexpected(base::Error::Wrap("no handler", ErrCommandNotFound));
  };
  auto o = handshake(serverConfig(), clientConfig(), notFound);
  ASSERT_FALSE(o.client.has_value());
  EXPECT_EQ(base::As<AuthorizationError>(o.client.error())->ReturnCode, "CMD_NOT_FOUND");
  const auto* ref = base::As<CommandRefusedError>(o.server.error());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->ReturnCode, "CMD_NOT_FOUND");
  EXPECT_EQ(ref->Command, 74000);
  EXPECT_TRUE(base::Is(ref->Err, ErrCommandNotFound));
  auto denied = [](const SecurityNegotiation&) -> base::Status {
    return std::unexpected(base::Error::New("nope"));
  };
  auto d = handshake(serverConfig(), clientConfig(), denied);
  EXPECT_EQ(base::As<AuthorizationError>(d.client.error())->ReturnCode, "DENIED");
}

// Nobody serves the other end, so the client has to fail on the cache lookup, before it waits for
// an answer.
TEST(Handshake, NamedSessionFailsWithoutCache) {
  StreamPair p;
  SecurityConfig c = clientConfig();
  c.SessionID = "sess-1";
  Authenticator a(c, p.a.get());
  auto r = a.ClientHandshake(p.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "pre-registered session not found in cache");
  EXPECT_EQ(base::As<SessionResumptionError>(r.error())->SessionID, "sess-1");
}

// No byte is ever sent to m; the number alone must cause the refusal, or the call would wait for
// input.
TEST(Handshake, WrongCommand) {
  StreamPair p;
  auto m = message::Message::NewMessageFromStream(p.b.get());
  Authenticator a(serverConfig(), p.b.get());
  auto r = a.ServerHandshakeWithMessage(p.ctx, m, 5);
  EXPECT_EQ(r.error().message(), "expected CMD_AUTHENTICATE command (60010), got 5");
}

}  // namespace
}  // namespace tolvan::security
