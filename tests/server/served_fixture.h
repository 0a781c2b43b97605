// A test base for the real velmardb with the local user's access: the
// server started in a temporary directory on a free loopback port and a
// client connected before each test, tables filled in one transaction, and
// the shell run as that user with its output read back. The server is
// stopped with the fixture.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "velmardb_home.h"

namespace served_fixture {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path());
    const std::string access = velmardb_home::LocalUserAccess();
    ASSERT_FALSE(access.empty());
    home_->configure(access + extraConfig());
    auto c = home_->startAndConnect(server_, &addr_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }

  // Configuration lines after the access lines; tmp_ exists when it is called.
  virtual std::string extraConfig() { return ""; }

  // Creates table and writes texts into it in one transaction, keyed
  // "<table>-<i>".
  void fill(const std::string& table, const std::vector<std::string>& texts) {
    const base::ContextPtr ctx = base::Context::Background();
    ASSERT_TRUE(rovel::dbrpc::CreateTable(client_, ctx, table).has_value());
    auto tx = rovel::dbrpc::BeginTable(client_, ctx, table);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    std::vector<rovel::dbrpc::AdKV> ads;
    for (size_t i = 0; i < texts.size(); ++i) ads.push_back({table + "-" + std::to_string(i), texts[i]});
    auto [rejects, err] = tx->NewRovelBatchPipelined(ctx, ads, 500);
    ASSERT_FALSE(err.has_value()) << err->message();
    ASSERT_TRUE(rejects.empty());
    auto st = tx->Commit(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

#ifdef VELMARDB_CLI_PATH
  // The shell started with args against this server; its standard output and
  // errors go to name.out and name.err in the test's directory.
  velmardb_home::Process cliStart(const std::string& name, std::vector<std::string> args) {
    const std::string outPath = tmp_.Join(name + ".out"), errPath = tmp_.Join(name + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), {"velmardb-cli", "-addr", addr_});
    velmardb_home::Process p = velmardb_home::SpawnWith(
        fa, VELMARDB_CLI_PATH, std::move(args), velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}));
    posix_spawn_file_actions_destroy(&fa);
    return p;
  }

  // The shell with args against this server; standard output and errors
  // read back.
  Outcome cli(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(300)) {
    velmardb_home::Process p = cliStart("cli", std::move(args));
    EXPECT_TRUE(p.running());
    Outcome o;
    o.code = velmardb_home::ExitCode(p.wait(limit));
    o.out = velmardb_home::ReadText(tmp_.Join("cli.out"));
    o.err = velmardb_home::ReadText(tmp_.Join("cli.err"));
    return o;
  }
#endif

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  velmardb_home::Process server_;
  std::string addr_;
  std::shared_ptr<rovel::dbrpc::Client> client_;
};

}  // namespace served_fixture
