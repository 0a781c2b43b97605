// A real velmardb for the columnar end-to-end tests, in a temporary
// directory on a free loopback port, with small segments
// (VELMARDB_SEGMENT_SIZE = 16384) so that the tests' rows seal some and its
// query log on; the shell runs against it one input at a time. Every
// process is stopped on every way out.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "shell_harness.h"
#include "velmardb_home.h"

namespace columnar_e2e {

using namespace std::chrono_literals;
using Screen = std::vector<std::string>;

inline std::string me() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

inline std::string joined(const Screen& s) {
  std::string out;
  for (const auto& l : s) out += l + "\n";
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::mkdir((tmp_.path() + "/server").c_str(), 0755), 0);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path() + "/server");
    const std::string all =
        "alice@example.org/127.0.0.1, unauthenticated@unmapped/127.0.0.1, " + me() + "@example.org/127.0.0.1";
    std::string extra = "ALLOW_READ = " + all + "\nALLOW_WRITE = " + all + "\nALLOW_ADMINISTRATOR = " + all +
                        "\nALLOW_DAEMON = " + all + "\n";
    if (::geteuid() == 0) extra += "FS_ROOT_TO_VELMAR = false\n";
    extra += "VELMARDB_SEGMENT_SIZE = 16384\n";
    // The query log shows which reads the columns served.
    extra += "VELMARDB_LOG_QUERIES = true\n";
    home_->configure(extra);
  }
  void TearDown() override {
    dropClient();
    velmardb_home::Terminate(server_, 60s);
  }
  void startServer() {
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void dropClient() {
    if (client_) (void)client_->Close();
    client_.reset();
  }
  // SIGTERM, the wait for a clean end, and a start.
  void restartServer() {
    dropClient();
    ASSERT_EQ(velmardb_home::Terminate(server_), 0) << home_->log();
    ASSERT_NO_FATAL_FAILURE(startServer());
  }
  std::vector<std::string> shellEnv() const {
    return velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath(), "HOME=" + tmp_.path()});
  }
  Screen shell(const std::string& input) {
    const shell_e2e::Ran r = shell_e2e::RunProgram({VELMARDB_CLI_PATH, "-addr", addr_}, shellEnv(), input, tmp_.path());
    EXPECT_EQ(r.code, 0) << "input:\n" << input << "out:\n" << r.out << "err:\n" << r.err;
    return shell_e2e::Lines(r.out);
  }
  // Every key ("j<n>") of the jobs table, sorted, duplicates kept.
  std::vector<std::string> keys() {
    Screen s = shell("SELECT Key FROM jobs\n");
    std::vector<std::string> out;
    for (auto& l : s) {
      const auto at = l.find('j');
      if (at == std::string::npos || l.starts_with("(")) continue;
      std::string k = l.substr(at);
      while (!k.empty() && (k.back() == ' ' || k.back() == '"' || k.back() == '|')) k.pop_back();
      if (k.size() > 1 && std::isdigit(static_cast<unsigned char>(k[1]))) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The rows of answer screens compared, not their order or the time taken.
  static Screen rowsOnly(Screen s) {
    for (auto& l : s) {
      if (!l.starts_with("(")) continue;
      if (auto at = l.find(" in "); at != std::string::npos) l = l.substr(0, at) + ")";
    }
    std::sort(s.begin(), s.end());
    return s;
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  velmardb_home::Process server_;
  std::string addr_;
  std::shared_ptr<rovel::dbrpc::Client> client_;
};

}  // namespace columnar_e2e
