// Test helpers of the child supervisors: a database service served on a free
// loopback port as the server program serves it, and polling helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/service.h"
#include "server/standin_support.h"
#include "server/timer_test_support.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/config/config.h"

namespace server::testing {

using namespace std::chrono_literals;

// Polls until pred holds, for at most d.
inline bool eventually(const std::function<bool()>& pred, std::chrono::nanoseconds d = 15s) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A service on a free loopback port, its sessions authorized as the server
// program authorizes inherited ones, and a run context for a manager.
class ServedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceConfig cfg;
    cfg.Dir = dir.Join("db");
    cfg.DisableMaintenance = true;
    cfg.Authorize = [](const std::string&, const std::string&, const std::string& user) {
      return user == tolvan::security::kParentUser;
    };
    auto s = Service::New(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    service = std::move(*s);
    auto sc = std::make_shared<tolvan::security::SecurityConfig>();
    sc->AuthMethods = {"CLAIMTOBE"};
    sc->Authentication = "REQUIRED";
    commands = tolvan::server::Server::New(sc);
    commands->HandshakeDeadline = 5s;
    commands->Authorizer = [](const std::string& level, const std::string&, const std::string& user) {
      return level == "READ" || user == tolvan::security::kParentUser;
    };
    Service* svc = service.get();
    commands->Handle(
        74000, [svc](const base::ContextPtr& ctx, tolvan::server::Conn& c) { return svc->handleSession(ctx, c); },
        {"READ"});
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener = std::move(*l);
    std::tie(serveCtx, stopServe) = base::Context::WithCancel(base::Context::Background());
    serving = std::thread([this] { (void)commands->Serve(serveCtx, *listener); });
    std::tie(runCtx, cancelRun) = base::Context::WithCancel(base::Context::Background());
  }
  // Subclasses stop their manager first.
  void TearDown() override {
    if (serving.joinable()) {
      stopServe();
      serving.join();
    }
    commands.reset();
    if (service) (void)service->Close();
  }

  std::string log() {
    std::string all;
    for (const auto& r : captured.Records()) all += r + "\n";
    return all;
  }
  bool logHas(std::string_view part) { return log().find(part) != std::string::npos; }
  int logCount(std::string_view part) {
    std::string l = log();
    int n = 0;
    for (std::size_t at = l.find(part); at != std::string::npos; at = l.find(part, at + 1)) n++;
    return n;
  }
  pid_t pidOf(const std::string& name) { return standinPid(name, listener->Addr()); }
  // The seconds up ("up=Ns") of the first record with msg about the child
  // name, with beat_seen=false; -1 while there is none.
  int unresponsiveUp(std::string_view msg, const std::string& name) {
    const std::string who = " name=" + name + " up=";
    for (const auto& r : captured.Records()) {
      const std::size_t at = r.find(who);
      if (r.find(msg) == std::string::npos || at == std::string::npos) continue;
      if (r.find("s beat_seen=false", at) == std::string::npos) continue;
      return std::atoi(r.c_str() + at + who.size());
    }
    return -1;
  }

  base::TempDir dir;
  CapturedLog captured;
  std::unique_ptr<Service> service;
  std::unique_ptr<tolvan::server::Server> commands;
  std::unique_ptr<tolvan::stream::Listener> listener;
  base::ContextPtr serveCtx;
  base::CancelFunc stopServe;
  std::thread serving;
  base::ContextPtr runCtx;
  base::CancelFunc cancelRun;
};

inline velmarkit::config::Config cfgOf(std::initializer_list<std::pair<const char*, const char*>> kv) {
  velmarkit::config::Config c;
  for (auto [k, v] : kv) c.Set(k, v);
  return c;
}

// A served database with a supervising manager (made by the subclass),
// stopped at the end as the server's shutdown stops it.
template <class Manager>
class WithManager : public ServedDatabase {
 protected:
  void TearDown() override {
    if (manager) {
      this->cancelRun();
      manager->waitStopped();
      manager.reset();
    }
    ServedDatabase::TearDown();
  }
  // The named entry of the manager's statuses.
  auto status(const std::string& name) {
    using Status = typename decltype(std::declval<Manager&>().Statuses())::value_type;
    for (auto& s : manager->Statuses()) {
      if (s.Name == name) return std::optional<Status>(s);
    }
    return std::optional<Status>();
  }

  // Kills the named child with SIGKILL (its pid in *killed) and waits for
  // its supervisor to count the run as ended for the restarts-th time.
  void killChild(const std::string& name, std::int64_t restarts, pid_t* killed) {
    *killed = this->pidOf(name);
    ASSERT_GT(*killed, 0);
    ::kill(*killed, SIGKILL);
    ASSERT_TRUE(eventually([&] { return status(name)->Restarts == restarts; })) << this->log();
    EXPECT_EQ(status(name)->LastErr, "signal: killed");
  }

  // Waits for the named child's current run to be up (each run logs
  // "standin NAME up pid=P" once; a run killed before it got that far, as
  // on a loaded machine, logs nothing), then stops the manager as the
  // server's shutdown does: the child, which ignores SIGTERM, ends by the
  // SIGKILL after the grace.
  void shutdownKillsStraggler(const std::string& name) {
    ASSERT_TRUE(eventually(
        [&] {
          auto s = status(name);
          const pid_t pid = this->pidOf(name);
          return s && s->Running && pid > 0 &&
                 this->logHas("line=\"standin " + name + " up pid=" + std::to_string(pid) + "\"");
        },
        60s))
        << this->log();
    const pid_t pid = this->pidOf(name);
    ASSERT_GT(pid, 0);
    this->cancelRun();
    manager->waitStopped();
    EXPECT_EQ(status(name)->LastErr, "signal: killed") << this->log();
    EXPECT_FALSE(this->logHas("standin " + name + " stopping")) << this->log();
    EXPECT_LT(this->pidOf(name), 0);
    EXPECT_EQ(::kill(pid, 0), -1);
  }

  std::unique_ptr<Manager> manager;
};

}  // namespace server::testing
