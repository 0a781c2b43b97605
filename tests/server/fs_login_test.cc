// The velmardb program with the configuration `make run` writes: a client on
// this host proves its Unix user through the file system and is served as
// "<user>@localhost" with the rights the policy gives that user; a client
// that only names itself, or a user the policy does not name, gets none.
// The server runs in a temporary directory on a free loopback port and is
// killed and reaped on every way out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pwd.h>

#include <fstream>
#include <string>

#include "base/temp_dir.h"
#include "base/typed_error.h"
#include "rovel/dbrpc/client/raw_reads.h"
#include "rovel/dbrpc/client/tx.h"
#include "tolvan/security/security.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;
using velmardb_home::Process;
namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

// The configuration `make run` writes, under root, its policy naming
// policyUser (make run names the user who runs it).
std::string makeRunConfig(const std::string& root, const std::string& policyUser) {
  std::string text = "LOG = " + root + "\n" + "VELMARDB_DIR = " + root + "/db\n" +
                     "VELMARDB_ADDRESS_FILE = " + root + "/velmardb.address\n" + "COLLECTOR_HOST =\n";
  if (::geteuid() == 0) text += "DROP_PRIVILEGES = false\nFS_ROOT_TO_VELMAR = false\n";
  text +=
      "UID_DOMAIN = localhost\n"
      "SEC_DEFAULT_AUTHENTICATION = REQUIRED\n"
      "SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
      "SEC_DEFAULT_ENCRYPTION = REQUIRED\n"
      "SEC_DEFAULT_INTEGRITY = REQUIRED\n"
      "ALLOW_READ = " + policyUser + "@localhost/127.0.0.1\n"
      "ALLOW_WRITE = " + policyUser + "@localhost/127.0.0.1\n";
  for (const char* l : {"NEGOTIATOR", "ADMINISTRATOR", "CONFIG", "DAEMON", "ADVERTISE_MACHD", "ADVERTISE_JOBQD",
                        "ADVERTISE_MASTER"}) {
    text += std::string("DENY_") + l + " = *\n";
  }
  return text;
}

class FSLogin : public ::testing::Test {
 protected:
  // Starts the server under the configuration; its address, or empty.
  std::string start(const std::string& policyUser) {
    root_ = tmp_.path();
    ::mkdir((root_ + "/db").c_str(), 0755);
    std::ofstream(root_ + "/velmar_config", std::ios::trunc) << makeRunConfig(root_, policyUser);
    proc_ = velmardb_home::Spawn(VELMARDB_PATH, {"velmardb", "-listen", "127.0.0.1:0"},
                                 velmardb_home::ChildEnv({"VELMAR_CONFIG=" + root_ + "/velmar_config"}),
                                 root_ + "/out");
    EXPECT_TRUE(proc_.running());
    std::string addr;
    velmardb_home::WaitFor(
        [&] {
          std::string text = velmardb_home::ReadText(root_ + "/velmardb.address");
          if (!text.empty() && text.back() == '\n') addr = velmardb_home::AddressOf(text);
          return !addr.empty() || proc_.ended();
        },
        60s);
    EXPECT_FALSE(addr.empty()) << "out:\n" << velmardb_home::ReadText(root_ + "/out");
    EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
    return addr;
  }
  std::string log() const { return velmardb_home::ReadText(root_ + "/VelmardbLog"); }

  base::TempDir tmp_;
  std::string root_;
  Process proc_;
};

TEST_F(FSLogin, LocalUserIsProvedAndMayWrite) {
  ASSERT_FALSE(me().empty());
  const std::string addr = start(me());
  ASSERT_FALSE(addr.empty());
  std::string as;
  auto c = velmardb_home::Connect(addr, "", {"FS"}, &as);
  ASSERT_TRUE(c.has_value()) << c.error().message() << "\nlog:\n" << log();
  EXPECT_EQ(as, me() + "@localhost");
  auto tx = dbrpc::Begin(*c, kCtx);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE(tx->NewRovel(kCtx, "job1.submit01.example.org", "Owner = \"alice\"\nClusterId = 1\n").has_value());
  auto committed = tx->Commit(kCtx);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  auto keys = dbrpc::QueryKeysTable(*c, kCtx, "ads", "true");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(*keys, std::vector<std::string>{"job1.submit01.example.org"});
}

TEST_F(FSLogin, ClaimedNameIsNotTaken) {
  const std::string addr = start(me());
  ASSERT_FALSE(addr.empty());
  // The configuration offers no way to name oneself: the session stays
  // unauthenticated, which the required level refuses.
  auto c = velmardb_home::Connect(addr, me(), {"CLAIMTOBE"});
  ASSERT_FALSE(c.has_value());
  const auto* refused = base::As<tolvan::security::AuthorizationError>(c.error());
  ASSERT_NE(refused, nullptr) << c.error().message();
  EXPECT_EQ(refused->ReturnCode, "DENIED");
  EXPECT_EQ(refused->User, tolvan::security::kUnauthenticatedUser);
}

TEST_F(FSLogin, UserThePolicyDoesNotNameMayNotWrite) {
  const std::string addr = start("alice");
  ASSERT_FALSE(addr.empty());
  std::string as;
  auto c = velmardb_home::Connect(addr, "", {"FS"}, &as);
  ASSERT_FALSE(c.has_value()) << "served as " << as;
  const auto* refused = base::As<tolvan::security::AuthorizationError>(c.error());
  ASSERT_NE(refused, nullptr) << c.error().message();
  EXPECT_EQ(refused->ReturnCode, "DENIED");
  EXPECT_EQ(refused->User, me() + "@localhost");
}

}  // namespace
