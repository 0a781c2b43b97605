// The GoogleTest fixture of the tests that start the velmardb program: a
// temporary directory holding the server's home, and the start of the server
// with a client connected to it.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/temp_dir.h"
#include "velmardb_home.h"

namespace velmardb_home {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<Home>(VELMARDB_PATH, tmp_.path());
  }

  // Starts the server and connects to it; the client, null on failure.
  std::shared_ptr<rovel::dbrpc::Client> startAndConnect(Process& p) {
    auto c = home_->startAndConnect(p, &addr_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  int terminate(Process& p) { return Terminate(p); }

  base::TempDir tmp_;
  std::unique_ptr<Home> home_;
  std::string addr_;
};

// A server whose client is the test's own user, proved through the file
// system, so that it may ask for administrative actions.
class AdminServerTest : public ServerTest {
 protected:
  // The test's user as the server's authorization lists name it.
  static std::string adminUser() {
    passwd* pw = ::getpwuid(::geteuid());
    return std::string(pw != nullptr ? pw->pw_name : "") + "@example.org/127.0.0.1";
  }
  // Configures the server to let the test's user read, write and administer,
  // with the extra lines after.
  void configureAdmin(const std::string& extra = "") {
    const std::string op = adminUser();
    home_->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\nFS_ROOT_TO_VELMAR = false\nALLOW_READ = " + op +
                     "\nALLOW_WRITE = " + op + "\nALLOW_ADMINISTRATOR = " + op + "\n" + extra);
  }
  // Starts the server and connects to it; null on failure.
  std::shared_ptr<rovel::dbrpc::Client> start(Process& p) {
    home_->clearAddress();
    p = home_->start();
    addr_ = home_->waitAddress(p);
    EXPECT_FALSE(addr_.empty()) << "no address file; out:\n" << home_->out() << "\nlog:\n" << home_->log();
    return addr_.empty() ? nullptr : connect();
  }
  // One more connection to the running server; null on failure.
  std::shared_ptr<rovel::dbrpc::Client> connect() {
    auto c = Connect(addr_, "", {"FS"});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message()) << "\nlog:\n" << home_->log();
    return c ? *c : nullptr;
  }
};

}  // namespace velmardb_home
