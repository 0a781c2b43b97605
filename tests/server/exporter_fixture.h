// A test base for the real velmardb supervising real exporter plug-ins:
// a home in a temporary directory that the plug-ins, running as nobody, can
// enter (they reach their programs there and write their logs into the log
// directory), a configuration granting the operator every level over FS on
// loopback and the server itself DAEMON, the server's start and restart,
// the plug-ins' own commands run as the operator, and the table "jobs"
// written one change per transaction. A plug-in that outlives the test is
// killed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/dbrpc/client/watch_client.h"
#include "velmardb_home.h"

namespace exporter_fixture {

class ExporterTest : public ::testing::Test {
 protected:
  // Makes the home. programs are the paths of the plug-in programs the
  // server runs, from pluginCopy (killed if any outlives the test); settings
  // are added to the configuration, one per line, each ending with a line
  // feed.
  void makeHome(std::vector<std::string> programs, const std::string& settings) {
    using namespace std::string_literals;
    programs_ = std::move(programs);
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    home_ = std::make_unique<velmardb_home::Home>(VELMARDB_PATH, tmp_.path());
    ASSERT_EQ(::chmod(home_->logDir().c_str(), 01777), 0);
    const std::string op = velmardb_home::LocalUser() + "@example.org/127.0.0.1";
    home_->configure("SEC_DEFAULT_AUTHENTICATION_METHODS = FS\n"
                     "FS_ROOT_TO_VELMAR = false\n"
                     "ALLOW_READ = "s + op + "\n" +
                     "ALLOW_WRITE = " + op + "\n" +
                     "ALLOW_ADMINISTRATOR = " + op + "\n" +
                     "ALLOW_DAEMON = " + op + ", velmar@parent/127.0.0.1\n" +
                     "VELMARDB_EXPORTER_USER = nobody\n"
                     "VELMARDB_EXPORTER_POLL_SECONDS = 1\n"
                     "VELMARDB_EXPORTER_LIVENESS_SECONDS = 60\n"
                     "VELMARDB_EXPORTER_SHUTDOWN_SECONDS = 2\n" +
                     settings);
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    if (server_.running()) {
      server_.kill();
      (void)server_.wait(30s);
    }
    // The plug-ins end with their server (a parent-death signal).
    for (const auto& prog : programs_) {
      velmardb_home::WaitFor([&] { return velmardb_home::PidsOf(prog).empty(); }, 30s, 50ms);
      for (pid_t p : velmardb_home::PidsOf(prog)) ::kill(p, SIGKILL);
    }
  }

  // A copy of a built plug-in that nobody can run, for this test alone.
  static std::string pluginCopy(const std::string& built) { return server::testing::readableCopy(built); }

  void start() {
    home_->clearAddress();
    server_ = home_->start();
    addr_ = home_->waitAddress(server_);
    ASSERT_FALSE(addr_.empty()) << home_->out() << home_->log();
    auto c = velmardb_home::Connect(addr_, "", {"FS"});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  // Stops the server with SIGKILL or SIGTERM and starts it again.
  void restart(bool kill) {
    using namespace std::chrono_literals;
    if (kill) {
      server_.kill();
    } else {
      server_.signal(SIGTERM);
    }
    // A clean stop closes every table and waits for the plug-ins: minutes on
    // a loaded machine.
    ASSERT_TRUE(server_.wait(300s).has_value());
    client_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // Runs a plug-in program's subcommand as the operator; its exit status.
  // Its output is in pluginOut().
  int plugin(const std::string& program, std::vector<std::string> args) {
    using namespace std::chrono_literals;
    velmardb_home::Process p =
        velmardb_home::Spawn(program, std::move(args),
                             velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}), pluginOutPath());
    return velmardb_home::ExitCode(p.wait(120s));
  }
  std::string pluginOutPath() const { return tmp_.path() + "/plugin-out"; }
  std::string pluginOut() const { return velmardb_home::ReadText(pluginOutPath()); }

  // One change of "jobs" in its own transaction: the record text, or a
  // delete when text is empty. False when the server refused or was away.
  bool commit(const std::string& key, const std::string& text) {
    const base::ContextPtr ctx = base::Context::Background();
    auto tx = rovel::dbrpc::BeginTable(client_, ctx, "jobs");
    if (!tx) return false;
    auto st = text.empty() ? tx->DestroyRovel(ctx, key) : tx->NewRovel(ctx, key, text);
    return st && tx->Commit(ctx).has_value();
  }
  // The table's cursor after its last commit: what a new watch is synced at.
  std::string tableCursor(const std::string& table) {
    using namespace std::chrono_literals;
    const base::ContextPtr bg = base::Context::Background();
    auto w = rovel::dbrpc::WatchWireTable(client_, bg, table, "");
    if (!w) return "";
    std::string at;
    rovel::dbrpc::WireWatchEvent ev;
    auto [ctx, cancel] = base::Context::WithTimeout(bg, 60s);
    while (at.empty() && w->Events->Next(ctx, ev)) {
      if (ev.Kind == 3) at = ev.Cursor;
    }
    cancel();
    w->Stop();
    return at;
  }

  base::TempDir tmp_;
  std::unique_ptr<velmardb_home::Home> home_;
  velmardb_home::Process server_;
  std::string addr_;
  std::shared_ptr<rovel::dbrpc::Client> client_;

 private:
  std::vector<std::string> programs_;
};

}  // namespace exporter_fixture
