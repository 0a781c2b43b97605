// Test helpers of the child supervisors: a database service served on a free
// loopback port as the server program serves it, and polling helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

namespace server::testing {

using namespace std::chrono_literals;

// Polls until pred holds, for at most d.
inline bool eventually(const std::function<bool()>& pred, std::chrono::nanoseconds d = 15s) {
  // With d at zero or less the loop is skipped, and pred still runs once at the end.
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // A last look after the deadline catches a condition that came true during the final sleep.
  return pred();
}

// A service on a free loopback port, its sessions authorized as the server
// program authorizes inherited ones, and a run context for a manager.
class ServedDatabase : public ::testing::Test {
 protected:
  // Builds from the inside out: the service, the command server whose handler calls it, the
  // listener, and then the thread that serves on it. A failed ASSERT leaves the later members
  // unset, which TearDown allows for.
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
    // The session command is registered at READ, which this check grants to every user; telling
    // the parent user apart is left to the service's Authorize callback.
    commands->Authorizer = [](const std::string& level, const std::string&, const std::string& user) {
      return level == "READ" || user == tolvan::security::kParentUser;
    };
    // The handler keeps a bare pointer, so the service must outlive the command server.
    Service* svc = service.get();
    commands->Handle(
        74000, [svc](const base::ContextPtr& ctx, tolvan::server::Conn& c) { return svc->handleSession(ctx, c); },
        {"READ"});
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener = std::move(*l);
    // Set before the thread starts, so a joinable thread implies that stopServe can be called.
    std::tie(serveCtx, stopServe) = base::Context::WithCancel(base::Context::Background());
    serving = std::thread([this] { (void)commands->Serve(serveCtx, *listener); });
    std::tie(runCtx, cancelRun) = base::Context::WithCancel(base::Context::Background());
  }
  // Subclasses stop their manager first.
  void TearDown() override {
    // Serving ends before the command server goes, and that goes before the service closes, since
    // its handler still points at the service.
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
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (std::size_t at = l.find(part); at != std::string::npos; at = l.find(part, at + 1)) n++;
    return n;
  }
  pid_t pidOf(const std::string& name) { return standinPid(name, listener->Addr()); }

  // Declared first and so destroyed last: the directory object outlasts the service whose files
  // are under it.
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

}  // namespace server::testing
