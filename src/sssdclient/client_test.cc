#include "sssdclient/client.h"

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "sssdclient/fake_responder.h"

namespace sssdclient {
namespace {

using namespace std::chrono_literals;

const User kAlice{"alice", "x", 1001, 10, "Alice", "/home/alice", "/bin/sh"};

std::optional<std::string> Directory(std::uint32_t cmd, const std::string& body) {
  if (cmd == kGetPwNam && body == MarshalString("alice"))
    return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({kAlice, {"second", "x", 2, 2, "", "/", ""}}));
  if (cmd == kGetPwNam) return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({}));
  if (cmd == kGetPwUid) return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({kAlice}));
  if (cmd == kGetGrGid) return FakeResponder::Packet(cmd, 0, FakeResponder::GroupList({"staff", "x", 10, {"a", "b", "c"}}));
  if (cmd == kGetGrNam) return FakeResponder::Packet(cmd, 2, "");
  if (cmd == kInitGr) {
    std::string b;
    FakeResponder::U32(b, 2);
    FakeResponder::U32(b, 0);
    FakeResponder::U32(b, 20);
    FakeResponder::U32(b, 30);
    return FakeResponder::Packet(cmd, 0, b);
  }
  return std::nullopt;
}

TEST(SSSDClient, Queries) {
  base::TempDir dir;
  FakeResponder server(dir.Join("nss"), Directory);
  auto c = NewClient({WithSocketPath(dir.Join("nss"))});
  auto u = c->GetUserByName("alice");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->Name, "alice");
  EXPECT_EQ(u->UID, 1001u);
  EXPECT_EQ(u->GID, 10u);
  EXPECT_EQ(u->HomeDir, "/home/alice");
  EXPECT_EQ(u->Shell, "/bin/sh");
  EXPECT_EQ(c->GetUserByUID(1001)->Name, "alice");
  auto g = c->GetGroupByGID(10);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Members, (std::vector<std::string>{"a", "b", "c"}));
  // Groups 20, 30 and the primary group 10 last.
  EXPECT_EQ(c->GetGroupsForUser("alice").value(), (std::vector<std::uint32_t>{20, 30, 10}));
  auto missing = c->GetUserByName("nobody-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to parse user: no results found");
  auto refused = c->GetGroupByName("wheel");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "GetGroupByName failed: request failed with status: 2 (len=16, data_len=0)");
  EXPECT_EQ(server.connections(), 1);  // one connection for everything
}

TEST(SSSDClient, MissingSocketFailsAfterThreeAttempts) {
  base::TempDir dir;
  auto c = NewClient({WithSocketPath(dir.Join("absent")), WithRetries(2, 1ms)});
  auto u = c->GetUserByName("alice");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(),
            "GetUserByName failed: failed to connect to " + dir.Join("absent") + ": No such file or directory");
}

TEST(SSSDClient, TransportFailuresAreRetried) {
  base::TempDir dir;
  int calls = 0;
  FakeResponder server(dir.Join("nss"), [&](std::uint32_t cmd, const std::string& body) -> std::optional<std::string> {
    if (++calls == 1) return std::string("\x0c\0\0\0\x11\0\0\0\0\0\0\0\0\0\0\0", 16);  // length 12
    if (calls == 2) return FakeResponder::Packet(cmd, 0, "").substr(0, 16).replace(0, 1, "\x18") + "abcd";  // 20 of 24
    return Directory(cmd, body);
  });
  auto c = NewClient({WithSocketPath(dir.Join("nss")), WithRetries(2, 1ms), WithTimeout(200ms)});
  auto u = c->GetUserByName("alice");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(server.connections(), 3);

  ASSERT_TRUE(c->Close().has_value());  // the stand-in serves one connection at a time
  calls = 0;
  auto c2 = NewClient({WithSocketPath(dir.Join("nss")), WithRetries(1, 1ms), WithTimeout(200ms)});
  auto u2 = c2->GetUserByName("alice");
  ASSERT_FALSE(u2.has_value());
  EXPECT_EQ(u2.error().message(), "GetUserByName failed: failed to read response data: Connection timed out");
}

TEST(SSSDClient, OversizedReplyIsMalformed) {
  base::TempDir dir;
  FakeResponder server(dir.Join("nss"), [](std::uint32_t, const std::string&) -> std::optional<std::string> {
    std::string h;
    FakeResponder::U32(h, kMaxPacket + 1);
    h.append(12, '\0');
    return h;
  });
  auto c = NewClient({WithSocketPath(dir.Join("nss")), WithRetries(0, 1ms), WithTimeout(200ms)});
  auto u = c->GetUserByName("alice");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "GetUserByName failed: invalid response length: 16777217 (limit 16777216)");
}

TEST(SSSDClient, Enumeration) {
  base::TempDir dir;
  int batches = 0;
  FakeResponder server(dir.Join("nss"), [&](std::uint32_t cmd, const std::string&) -> std::optional<std::string> {
    if (cmd == kGetPwEnt) {
      ++batches;
      if (batches == 1) return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({kAlice, kAlice}));
      if (batches == 2) return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({kAlice}));
      return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({}));
    }
    return FakeResponder::Packet(cmd, 0, "");
  });
  auto c = NewClient({WithSocketPath(dir.Join("nss"))});
  auto users = c->EnumerateUsers();
  ASSERT_TRUE(users.has_value()) << users.error().message();
  EXPECT_EQ(users->size(), 3u);
  auto cmds = server.commands();
  EXPECT_EQ(cmds, (std::vector<std::uint32_t>{kSetPwEnt, kGetPwEnt, kGetPwEnt, kGetPwEnt, kEndPwEnt}));
}

TEST(SSSDClient, StopClosesTheConnection) {
  base::TempDir dir;
  FakeResponder server(dir.Join("nss"), Directory);
  auto c = NewClient({WithSocketPath(dir.Join("nss")), WithRetries(0, 1ms)});
  std::stop_source stop;
  ASSERT_TRUE(c->ConnectContext(stop.get_token()).has_value());
  ASSERT_TRUE(c->GetUserByName("alice").has_value());
  stop.request_stop();
  auto after = c->GetUserByName("alice");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "GetUserByName failed: context canceled");
}

TEST(SSSDCodec, Decoding) {
  EXPECT_EQ(UnmarshalResponse("short").error().message(), "response too short: 5 bytes");
  std::string p = MarshalRequest(17, "abcd");
  EXPECT_EQ(UnmarshalResponse(p)->Data, "abcd");
  EXPECT_EQ(UnmarshalResponse(p + "x").error().message(), "length mismatch: header=20, actual=21");
  EXPECT_EQ(UnmarshalUser("1234567").error().message(), "response too short for header: 7 bytes");

  std::string users = FakeResponder::UserList({kAlice, kAlice});
  EXPECT_EQ(UnmarshalUser(users)->Name, "alice");
  EXPECT_EQ(UnmarshalUsers(users)->size(), 2u);
  std::string cut = users.substr(0, users.size() - 1);
  EXPECT_EQ(UnmarshalUsers(cut).error().message(), "entry 2 of 2: failed to parse shell: no null terminator found");
  std::string lying = users;
  lying[0] = '\xff';
  lying[1] = '\xff';
  EXPECT_EQ(UnmarshalUsers(lying).error().message(), "malformed reply: 65535 users cannot fit in 84 bytes");

  Group g{"staff", "x", 10, {"a", "b", "c"}};
  std::string gl = FakeResponder::GroupList(g);
  EXPECT_EQ(UnmarshalGroup(gl)->Members.size(), 3u);
  EXPECT_EQ(UnmarshalGroup(gl.substr(0, gl.size() - 2)).error().message(),
            "failed to parse member 2: offset 28 beyond data length 28");
  std::string manyMembers = gl;
  manyMembers[12] = '\x7f';
  manyMembers[13] = '\x7f';
  EXPECT_EQ(UnmarshalGroup(manyMembers).error().message(), "malformed reply: 32639 members cannot fit in 6 bytes");
  std::string gids;
  FakeResponder::U32(gids, 1000000);
  FakeResponder::U32(gids, 0);
  FakeResponder::U32(gids, 5);
  EXPECT_EQ(UnmarshalGroupIDs(gids).error().message(), "not enough data for GID 1");
}

}  // namespace
}  // namespace sssdclient
