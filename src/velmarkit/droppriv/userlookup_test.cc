/*
 * Exercises the strategies, the switch file parser, the strategy choice and the cache against
 * temporary files and in-process servers, so no real account source is touched. Machine supplies a
 * private set of paths, a fake SSSD responder serves one user, and FakeUserDB plays the varlink
 * service with a canned reply. Expiry is tested with a clock the test moves by hand.
 */
#include "velmarkit/droppriv/userlookup.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "sssdclient/fake_responder.h"

namespace velmarkit::droppriv {
namespace {

using sssdclient::FakeResponder;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Only the passwd and group files are written. The switch file and both sockets are absent until a
// test creates them, which is what lets the fallbacks be tested.
struct Machine {
  base::TempDir dir;
  LookupPaths paths;
  Machine() {
    paths.userdbSocket = dir.Join("userdb");
    paths.nsswitch = dir.Join("nsswitch.conf");
    paths.sssSocket = dir.Join("nss");
    paths.passwd = dir.Join("passwd");
    paths.group = dir.Join("group");
    // GID 4242 of orphan has no group entry, and broken has the seven fields needed to reach
    // number parsing but a UID that is not a number.
    Write(paths.passwd, "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
                        "orphan:x:1002:4242::/home/orphan:/bin/sh\nbroken:x:12x:1:::\n");
    Write(paths.group, "root:x:0:\nalice:x:1001:\n");
  }
};

// Knows bob alone: other names get a successful but empty user list. Each group query is answered
// with staff, GID 300, which matches bob's GID.
std::optional<std::string> SSSDOnlyBob(std::uint32_t cmd, const std::string& body) {
  if (cmd == sssdclient::kGetPwNam && body == sssdclient::MarshalString("bob"))
    return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({{"bob", "x", 2001, 300, "", "/home/bob", "/bin/zsh"}}));
  if (cmd == sssdclient::kGetPwNam) return FakeResponder::Packet(cmd, 0, FakeResponder::UserList({}));
  if (cmd == sssdclient::kGetGrGid) return FakeResponder::Packet(cmd, 0, FakeResponder::GroupList({"staff", "x", 300, {}}));
  return std::nullopt;
}

TEST(UserLookup, LocalFiles) {
  Machine m;
  FilesLookupStrategy files(m.paths.passwd, m.paths.group);
  auto alice = files.LookupUser(std::nullopt, "alice");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->UID, 1001u);
  EXPECT_EQ(alice->Groupname, "alice");
  EXPECT_EQ(alice->HomeDir, "/home/alice");
  EXPECT_EQ(alice->Shell, "");
  // No group has GID 4242, so the number itself serves as the group name.
  EXPECT_EQ(files.LookupUser(std::nullopt, "orphan")->Groupname, "4242");
  auto missing = files.LookupUser(std::nullopt, "carol");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsUserNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "user not found: carol");
  // Both layers show in the text: the field that failed and the value that was refused.
  EXPECT_EQ(files.LookupUser(std::nullopt, "broken").error().message(), "invalid UID: invalid number \"12x\"");
}

TEST(UserLookup, SwitchFile) {
  Machine m;
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // In order: a bracketed action is skipped and source order kept; an empty passwd line yields to
  // the next one; an unknown source gives an empty list; a name that merely starts with passwd is
  // no match, so the default applies.
  const Case cases[] = {
      {"# c\npasswd: files [NOTFOUND=return] sss\ngroup: sss\n", {"files", "sss"}},
      {"passwd:\npasswd: sss\n", {"sss"}},
      {"passwd: ldap\n", {}},
      {"passwdx: sss\ngroup: files\n", {"files"}},
  };
  for (const Case& c : cases) {
    Write(m.paths.nsswitch, c.text);
    EXPECT_EQ(ParseNSSwitch(m.paths.nsswitch).value(), c.want) << c.text;
  }
  // The file still holds the last case's text, whose group line lists files.
  EXPECT_EQ(ParseNSSwitchDB(m.paths.nsswitch, "group").value(), (std::vector<std::string>{"files"}));
  EXPECT_FALSE(ParseNSSwitch(m.dir.Join("absent")).has_value());
}

TEST(UserLookup, StrategyChoice) {
  Machine m;
  // No switch file: the local files.
  EXPECT_EQ(selectBestStrategy(m.paths)->Name(), "files");
  // Only an unknown source, or only sss with the responder down: the files.
  Write(m.paths.nsswitch, "passwd: ldap\n");
  EXPECT_EQ(selectBestStrategy(m.paths)->Name(), "files");
  Write(m.paths.nsswitch, "passwd: sss\n");
  EXPECT_EQ(selectBestStrategy(m.paths)->Name(), "files");
  // Without a passwd line the parser defaults to files, so a switch chain is built. The earlier
  // cases ended with an empty chain or no switch file and got the bare files strategy.
  Write(m.paths.nsswitch, "group: files\n");
  EXPECT_EQ(selectBestStrategy(m.paths)->Name(), "nss:chained:files");

  Write(m.paths.nsswitch, "passwd: files sss\n");
  // Must be listening before the strategy is chosen, because the SSSD client connects during
  // construction and would otherwise be left out of the chain.
  FakeResponder sssd(m.paths.sssSocket, SSSDOnlyBob);
  auto chain = selectBestStrategy(m.paths);
  EXPECT_EQ(chain->Name(), "nss:chained:files,sssd");
  EXPECT_EQ(chain->LookupUser(std::nullopt, "alice")->UID, 1001u);
  // The files do not know bob, so the chain goes on to SSSD, which also resolves GID 300 to staff.
  auto bob = chain->LookupUser(std::nullopt, "bob");
  ASSERT_TRUE(bob.has_value()) << bob.error().message();
  EXPECT_EQ(bob->UID, 2001u);
  EXPECT_EQ(bob->Groupname, "staff");
  EXPECT_EQ(bob->Shell, "/bin/zsh");
  auto none = chain->LookupUser(std::nullopt, "carol");
  ASSERT_FALSE(none.has_value());
  // When all strategies fail, the chain returns the last one's error, here SSSD's and not that of
  // the files.
  EXPECT_EQ(none.error().message(), "SSSD lookup failed: failed to parse user: no results found");
  EXPECT_EQ(ChainedLookupStrategy({}).Name(), "chained-empty");
  EXPECT_TRUE(IsUserNotFound(ChainedLookupStrategy({}).LookupUser(std::nullopt, "x").error()));
}

TEST(UserLookup, CacheKeepsFoundUsersOnly) {
  Machine m;
  // Counts the calls that get past the cache; it finds alice and no one else.
  class Counting final : public LookupStrategy {
   public:
    int calls = 0;
    base::Result<UserInfo> LookupUser(Deadline, std::string_view name) override {
      ++calls;
      if (name == "alice") return UserInfo{1001, 1001, "alice", "alice", "/home/alice", ""};
      return std::unexpected(UserNotFound(name));
    }
    std::string Name() const override { return "counting"; }
  };
  auto src = std::make_shared<Counting>();
  auto now = std::chrono::steady_clock::time_point{};
  // The clock captures now by reference, so advancing the variable moves the cache's time.
  CachedLookup cache(src, std::chrono::seconds(60), [&] { return now; });
  EXPECT_EQ(cache.Name(), "counting");
  (void)cache.LookupUser(std::nullopt, "alice");
  // The entry was stored at 0 s and expires at 60 s, so at 59 s it is still served.
  now += std::chrono::seconds(59);
  (void)cache.LookupUser(std::nullopt, "alice");
  EXPECT_EQ(src->calls, 1);
  // At exactly 60 s the entry is no longer valid and the source is asked again.
  now += std::chrono::seconds(1);
  (void)cache.LookupUser(std::nullopt, "alice");
  EXPECT_EQ(src->calls, 2);
  (void)cache.LookupUser(std::nullopt, "bob");
  (void)cache.LookupUser(std::nullopt, "bob");
  // Both lookups of bob reached the source, taking the count from 2 to 4, because failures are not
  // kept.
  EXPECT_EQ(src->calls, 4);
  // The entry renewed at 60 s would last until 120 s, so the fifth call is due to the clearing
  // alone.
  cache.ClearCache();
  (void)cache.LookupUser(std::nullopt, "alice");
  EXPECT_EQ(src->calls, 5);
}

// A stand-in user database: answers one varlink call per connection.
class FakeUserDB {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. The thread serves one connection: it reads up to the zero byte, writes the reply and
  // closes.
  FakeUserDB(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\0') request_.push_back(ch);
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  ~FakeUserDB() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes an accept that is still waiting, so the join cannot hang when no
    // client came. The descriptor is closed only after the thread has ended.
    thread_.join();
    ::close(fd_);
  }
  // Filled by the thread before it writes the reply, so read it only after a lookup has received
  // that reply.
  std::string request_;

 private:
  std::string path_, reply_;
  int fd_;
  std::thread thread_;
};

TEST(UserLookup, UserDatabaseOverVarlink) {
  base::TempDir dir;
  struct Case {
    std::string reply;
    std::string want;  // error text, or "" for a found user
  };
  // The zero byte is appended separately to end each varlink message. The case with an empty reply
  // just closes the connection, which the strategy sees as the end of the stream.
  const Case cases[] = {
      {std::string(R"({"parameters":{"record":{"userName":"alice","uid":1001,"gid":100,"homeDirectory":"/home/alice","shell":"/bin/sh"}}})") + '\0', ""},
      {std::string(R"({"error":"io.systemd.UserDatabase.NoRecordFound"})") + '\0', "user not found: alice"},
      {std::string(R"({"error":"io.systemd.UserDatabase.ServiceNotAvailable"})") + '\0', "varlink error: io.systemd.UserDatabase.ServiceNotAvailable"},
      {std::string(R"({"parameters":{"record":{"gid":100}}})") + '\0', "invalid user record in response"},
      {std::string(R"({"parameters":{"record":{"uid":-1,"gid":100}}})") + '\0', "invalid user record in response"},
      {"", "empty varlink response"},
      {std::string("{nope") + '\0', "failed to parse varlink response: invalid JSON object"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own path, since binding to one that already exists would fail.
    std::string path = dir.Join("userdb" + std::to_string(n++));
    FakeUserDB db(path, c.reply);
    SystemdUserDBLookupStrategy s(path);
    auto u = s.LookupUser(std::chrono::steady_clock::now() + std::chrono::seconds(5), "alice");
    if (c.want.empty()) {
      ASSERT_TRUE(u.has_value()) << u.error().message();
      EXPECT_EQ(u->UID, 1001u);
      EXPECT_EQ(u->GID, 100u);
      EXPECT_EQ(u->Groupname, "100");
      EXPECT_EQ(u->HomeDir, "/home/alice");
      EXPECT_EQ(u->Shell, "/bin/sh");
      // The JSON library sorts object keys and dumps without spaces, so the request can be
      // compared as exact text. The terminating zero byte is not recorded.
      EXPECT_EQ(db.request_, R"({"method":"io.systemd.UserDatabase.GetUserRecord","parameters":{"userName":"alice"}})");
    } else {
      ASSERT_FALSE(u.has_value()) << c.reply;
      EXPECT_EQ(u.error().message(), c.want);
    }
  }
  // Nothing exists at this path, so the failure comes from connecting and keeps the system's error
  // text.
  auto gone = SystemdUserDBLookupStrategy(dir.Join("absent")).LookupUser(std::nullopt, "alice");
  EXPECT_EQ(gone.error().message(), "failed to connect to systemd-userdbd: No such file or directory");
}

}  // namespace
}  // namespace velmarkit::droppriv
