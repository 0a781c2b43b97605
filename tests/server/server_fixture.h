// The GoogleTest fixture of the tests that start the velmardb program: a
// temporary directory holding the server's home, and the start of the server
// with a client connected to it.
#pragma once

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

}  // namespace velmardb_home
