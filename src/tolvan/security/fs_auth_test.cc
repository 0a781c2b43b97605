// The FS method end to end over a socket pair and over loopback TCP: a real
// directory made by the client proves the user running the test; links,
// foreign owners, stale or missing directories and remote peers prove none.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/temp_dir.h"
#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "tolvan/stream/test_pair.h"

namespace tolvan::security {
namespace {

using namespace std::chrono_literals;

// An empty string stands for a uid without an account. The name is copied because getpwuid returns
// static storage.
std::string userName(uid_t uid) {
  passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

// Reads the true facts of the challenge directory, in the same fields the server's own lookup
// fills, so that a case can change one of them and leave the rest real.
std::optional<FSDirFacts> realLstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FSDirFacts f;
  f.Directory = S_ISDIR(st.st_mode);
  f.Symlink = S_ISLNK(st.st_mode);
  f.Links = st.st_nlink;
  f.Owner = st.st_uid;
  f.Changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  return f;
}

struct Sides {
  // Both results start as errors, so a side that returns early reads as failed and not as unset.
  base::Result<SecurityNegotiation> server = std::unexpected(base::Error::New("unset"));
  base::Result<SecurityNegotiation> client = std::unexpected(base::Error::New("unset"));
};

// One handshake between a and b, then one echoed message proving the stream
// still works as negotiated.
Sides run(stream::Stream* a, stream::Stream* b, const SecurityConfig& server, const SecurityConfig& client,
          const FSProbe& probe) {
  const auto ctx = base::Context::Background();
  Sides o;
  // Each side waits for the other's messages, so the server needs a thread of its own.
  std::thread srv([&] {
    auto m = message::Message::NewMessageFromStream(b);
    // The server handshake expects the command number to be read already and the policy record to
    // come next in the same message.
    auto cmd = m.GetInt(ctx);
    if (!cmd) return;
    Authenticator au(server, b);
    au.FS = probe;
    o.server = au.ServerHandshakeWithMessage(ctx, m, *cmd);
    // Closing the stream ends a client still waiting for a reply; without it the join below could
    // block.
    if (!o.server) {
      (void)b->Close();
      return;
    }
    auto in = message::Message::NewMessageFromStream(b);
    auto s = in.GetString(ctx);
    auto out = message::Message::NewMessageForStream(b);
    (void)out.PutString(ctx, s.value_or("?") + "!");
    (void)out.FinishMessage(ctx);
  });
  Authenticator c(client, a);
  o.client = c.ClientHandshake(ctx);
  // The echo runs after a successful handshake only. Both directions are used, so keys that differ
  // between the sides would show here.
  if (o.client) {
    auto out = message::Message::NewMessageForStream(a);
    EXPECT_TRUE(out.PutString(ctx, "hello").has_value());
    EXPECT_TRUE(out.FinishMessage(ctx).has_value());
    auto in = message::Message::NewMessageFromStream(a);
    EXPECT_EQ(in.GetString(ctx).value_or(""), "hello!");
  }
  (void)a->Close();
  // The thread writes into o and refers to this function's arguments, so it has to end before the
  // return.
  srv.join();
  return o;
}

struct Case {
  std::string name{};
  // Rows use designated initializers, which must follow the order of these fields. Both lists
  // default to FS alone.
  std::vector<std::string> serverMethods = {"FS"};
  std::vector<std::string> clientMethods = {"FS"};
  // Changes what the server sees of the peer and of the directory.
  std::function<FSPeerFacts(FSPeerFacts)> peer{};
  // Gets what lstat really found, or nullopt, and returns what the server is to believe.
  std::function<std::optional<FSDirFacts>(std::optional<FSDirFacts>)> dir{};
  // Passed on as it is: nullopt leaves the server's default, which maps root to the service user.
  std::optional<bool> rootToVelmar = false;
  std::string velmarUser{};
  bool missingDir = false;  // the challenge names a directory under one that does not exist
  std::string method{};     // chosen
  std::string user{};       // "" : unauthenticated
};

class FSExchange : public ::testing::TestWithParam<Case> {};

// Runs one row of the table: the server gets the row's policy and altered facts, and then both
// sides must agree on the method, the user and whether the session is authenticated.
TEST_P(FSExchange, OverSocketPair) {
  const Case& c = GetParam();
  base::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  SecurityConfig server;
  server.AuthMethods = c.serverMethods;
  // The capital letter is deliberate: the expected users end in "@example.org", so the server must
  // lower the domain.
  server.UIDDomain = "Example.org";
  // With PREFERRED a failed proof still ends in a session, an unauthenticated one, which is what
  // many rows expect. REQUIRED would turn those rows into refusals.
  server.Authentication = "PREFERRED";
  server.Encryption = "PREFERRED";
  // The trailing slash checks that the server trims it. For missingDir the parent does not exist,
  // so the client's mkdir fails.
  server.FSLocalDir = c.missingDir ? tmp.Join("absent") : tmp.path() + "/";
  server.FSRootToVelmar = c.rootToVelmar;
  server.VelmarUsername = c.velmarUser;
  SecurityConfig client;
  client.AuthMethods = c.clientMethods;
  // This name matters for CLAIMTOBE alone; FS takes the user from the directory's owner.
  client.User = "alice";
  client.Command = 74000;
  client.Encryption = "PREFERRED";
  FSProbe probe;
  // Without a hook the probe stays empty and the server asks the socket itself. With one, the row
  // starts from a local peer that has the test's own uid.
  if (c.peer) {
    probe.Peer = [&](const stream::Stream&) {
      FSPeerFacts f;
      f.Local = true;
      f.Uid = static_cast<uint32_t>(::geteuid());
      return c.peer(f);
    };
  }
  // The real lookup runs first, so the directory has to exist for a row to alter its facts.
  if (c.dir) probe.Lstat = [&](const std::string& p) { return c.dir(realLstat(p)); };

  stream::testing::StreamPair p;
  auto o = run(p.a.get(), p.b.get(), server, client, probe);
  ASSERT_TRUE(o.server.has_value()) << o.server.error().message();
  ASSERT_TRUE(o.client.has_value()) << o.client.error().message();
  EXPECT_EQ(o.server->Method, c.method);
  EXPECT_TRUE(o.server->Encryption);
  const bool authenticated = !c.user.empty();
  EXPECT_EQ(o.server->Authentication, authenticated);
  EXPECT_EQ(o.client->Authentication, authenticated);
  // The server's choice of name reaches the client in the last record, so both sides are held to
  // the same text.
  const std::string want = authenticated ? c.user : std::string(kUnauthenticatedUser);
  EXPECT_EQ(o.server->User, want);
  EXPECT_EQ(o.client->User, want);
  // Nothing is left behind in the challenge directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

const std::string kMe = userName(::geteuid()) + "@example.org";

// A TCP peer on loopback: local, with no uid from the socket.
FSPeerFacts noPeerUid(FSPeerFacts f) {
  // Without a uid the server skips comparing the owner with the peer. Rows that invent an owner
  // need this, or they would fail on the mismatch before the point they test.
  f.Uid.reset();
  return f;
}
FSPeerFacts remotePeer(FSPeerFacts f) {
  // FS is passed over for such a peer, and the next method in the client's list gets its turn.
  f.Local = false;
  return f;
}
// Lets the root mapping be tested without running as root; a missing directory stays missing.
std::optional<FSDirFacts> ownedByRoot(std::optional<FSDirFacts> d) {
  if (d) d->Owner = 0;
  return d;
}

// Rows with method "FS" and no user are failed proofs: the method was chosen and run, but the
// session ends unauthenticated. Rows with an empty method never got as far as a challenge.
INSTANTIATE_TEST_SUITE_P(
    Table, FSExchange,
    ::testing::Values(
        Case{.name = "MadeDirectoryProvesUser", .method = "FS", .user = kMe},
        Case{.name = "FirstOfClientsListWins",
             .serverMethods = {"FS", "CLAIMTOBE"},
             .clientMethods = {"CLAIMTOBE", "FS"},
             .method = "CLAIMTOBE",
             .user = "alice@example.org"},
        Case{.name = "ClientPrefersFS",
             .serverMethods = {"CLAIMTOBE", "FS"},
             .clientMethods = {"FS", "CLAIMTOBE"},
             .method = "FS",
             .user = kMe},
        Case{.name = "ServerWithoutFS", .serverMethods = {"CLAIMTOBE"}, .method = "", .user = ""},
        Case{.name = "Symlink",
             .dir = [](std::optional<FSDirFacts> d) {
               // Both flags change, as they would for a real link, which lstat does not follow.
               if (d) d->Directory = false, d->Symlink = true;
               return d;
             },
             .method = "FS"},
        Case{.name = "OwnerIsNotThePeer",
             .dir = [](std::optional<FSDirFacts> d) {
               // The peer's uid comes from the real socket, so an owner one higher no longer
               // matches it.
               if (d) d->Owner += 1;
               return d;
             },
             .method = "FS"},
        Case{.name = "PeerIsSomeoneElse",
             .peer = [](FSPeerFacts f) {
               // The mirror of the row before: the directory is truthful and the peer's uid is off
               // by one.
               f.Uid = *f.Uid + 1;
               return f;
             },
             .method = "FS"},
        Case{.name = "OwnerWithoutName",
             .peer = noPeerUid,
             .dir = [](std::optional<FSDirFacts> d) {
               // A uid assumed to have no account. Owner and peer are not compared here, so the
               // failed name lookup is what denies the proof.
               if (d) d->Owner = 3999999999u;
               return d;
             },
             .method = "FS"},
        Case{.name = "NotEmpty",
             .dir = [](std::optional<FSDirFacts> d) {
               // A directory without subdirectories has at most two links; a third stands for one
               // subdirectory.
               if (d) d->Links = 3;
               return d;
             },
             .method = "FS"},
        Case{.name = "MadeBeforeTheChallenge",
             .dir = [](std::optional<FSDirFacts> d) {
               // Ten seconds puts the change well before the challenge, whatever the granularity
               // of the file clock.
               if (d) d->Changed -= 10s;
               return d;
             },
             .method = "FS"},
        Case{.name = "SaysDoneButMadeNothing",
             .dir = [](std::optional<FSDirFacts>) { return std::optional<FSDirFacts>(); },
             .method = "FS"},
        Case{.name = "CannotMakeIt", .missingDir = true, .method = "FS"},
        Case{.name = "RemotePeerGetsNoFS",
             .serverMethods = {"FS", "CLAIMTOBE"},
             .peer = remotePeer,
             .method = "",
             .user = ""},
        Case{.name = "RemotePeerFallsBackToItsNextMethod",
             .serverMethods = {"FS", "CLAIMTOBE"},
             .clientMethods = {"FS", "CLAIMTOBE"},
             .peer = remotePeer,
             .method = "CLAIMTOBE",
             .user = "alice@example.org"},
        Case{.name = "RootMapsToServiceUserByDefault",
             .peer = noPeerUid,
             .dir = ownedByRoot,
             .rootToVelmar = std::nullopt,
             .velmarUser = "svc",
             .method = "FS",
             .user = "svc@example.org"},
        Case{.name = "RootStaysRootWhenAsked",
             .peer = noPeerUid,
             .dir = ownedByRoot,
             .rootToVelmar = false,
             .method = "FS",
             .user = "root@example.org"}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Over loopback TCP the system's own view of the peer and of the directory
// decides, with the default directory.
TEST(FSLoopback, TCPPeerProvesUser) {
  // Port 0 lets the system pick a free port, which Addr then reports to the dialer.
  auto l = stream::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::unique_ptr<stream::NetConn> accepted;
  std::thread acc([&] {
    auto c = (*l)->Accept();
    if (c) accepted = std::move(*c);
  });
  auto dialed = stream::Dial(base::Context::Background(), (*l)->Addr(), 5s);
  // The accepting thread writes the variable, so it is joined before the variable is read.
  acc.join();
  ASSERT_TRUE(dialed.has_value());
  ASSERT_TRUE(accepted);
  stream::Stream a(std::shared_ptr<stream::NetConn>(std::move(*dialed)));
  stream::Stream b(std::shared_ptr<stream::NetConn>(std::move(accepted)));
  SecurityConfig server;
  server.AuthMethods = {"FS"};
  server.UIDDomain = "example.org";
  // Keeps the expected name right when the test runs as root: root stays root and is not mapped to
  // the service user.
  server.FSRootToVelmar = false;
  // With REQUIRED on both sides a failed proof fails the handshake itself.
  server.Authentication = "REQUIRED";
  SecurityConfig client;
  client.AuthMethods = {"FS"};
  client.Command = 74000;
  client.Authentication = "REQUIRED";
  // The empty probe leaves both lookups to the system, and with no FSLocalDir set the directory is
  // made under /tmp.
  auto o = run(&a, &b, server, client, {});
  ASSERT_TRUE(o.server.has_value()) << o.server.error().message();
  ASSERT_TRUE(o.client.has_value()) << o.client.error().message();
  EXPECT_EQ(o.server->User, kMe);
  EXPECT_EQ(o.client->User, kMe);
  EXPECT_TRUE(o.client->Authentication);
}

// A server may only have the client make a fresh challenge directory: any
// other path is answered "could not" and nothing is made.
TEST(FSClient, RefusesPathsNoServerWouldName) {
  base::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // A well-formed set of digits, so that each path below that uses it is wrong in one other
  // respect: not absolute, a ".." or "." part, or one digit short.
  const std::string hex(32, 'a');
  const std::vector<std::string> paths = {
      tmp.Join("elsewhere"),
      "relative/velmar_fs_" + hex,
      tmp.path() + "/sub/../velmar_fs_" + hex,
      tmp.path() + "/./velmar_fs_" + hex,
      tmp.path() + "/velmar_fs_" + hex.substr(1),
      tmp.path() + "/velmar_fs_" + std::string(32, 'G'),
  };
  const auto ctx = base::Context::Background();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    stream::testing::StreamPair p;
    // Starts at -1, which neither answer uses, so a client that sent nothing is not taken for one
    // that said "could not".
    int64_t answer = -1;
    // The server is played by hand, because the real one would not name such paths. It reads the
    // command and policy, chooses FS without encryption and sends the bad path.
    std::thread srv([&] {
      auto m = message::Message::NewMessageFromStream(p.b.get());
      if (!m.GetInt(ctx) || !message::GetRovelWithMaxSize(m, ctx, 4096)) return;
      auto reply = rovel::Rovel::New();
      reply->InsertAttrString("Authentication", "YES");
      reply->InsertAttrString("Encryption", "NO");
      reply->InsertAttrString("AuthMethod", "FS");
      auto out = message::Message::NewMessageForStream(p.b.get());
      if (!message::PutRovel(out, ctx, *reply) || !out.FinishMessage(ctx)) return;
      auto ch = message::Message::NewMessageForStream(p.b.get());
      if (!ch.PutString(ctx, path) || !ch.FinishMessage(ctx)) return;
      auto in = message::Message::NewMessageFromStream(p.b.get());
      // The thread reads the answer and closes without a verdict, so the client's handshake ends
      // in an error when it tries to read one.
      answer = in.GetInt(ctx).value_or(-1);
      (void)p.b->Close();
    });
    SecurityConfig client;
    client.AuthMethods = {"FS"};
    client.Command = 74000;
    client.Encryption = "NEVER";
    client.Integrity = "NEVER";
    Authenticator c(client, p.a.get());
    EXPECT_FALSE(c.ClientHandshake(ctx).has_value());
    // The answer is written in the thread and may be read only after the join.
    srv.join();
    EXPECT_EQ(answer, 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tolvan::security
