// Test helper: a service served by a Tolvan command server on a free
// loopback port, as the server program registers it, and database clients
// of a claimed user over negotiated command-74000 connections.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/transport.h"
#include "server/service.h"
#include "tolvan/security/security.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace server::loopback {

class servedService {
 public:
  // The service opened with cfg; the command server grants a level when
  // grant does (READ always).
  servedService(ServiceConfig cfg, Authorizer grant) {
    auto s = Service::New(std::move(cfg));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return;
    service = std::move(*s);
    auto sc = std::make_shared<tolvan::security::SecurityConfig>();
    sc->AuthMethods = {"CLAIMTOBE"};
    sc->Authentication = "REQUIRED";
    sc->Encryption = "PREFERRED";
    sc->UIDDomain = "example.org";
    commands = tolvan::server::Server::New(sc);
    commands->HandshakeDeadline = std::chrono::seconds(5);
    commands->Authorizer = [grant = std::move(grant)](const std::string& level, const std::string& peer,
                                                      const std::string& user) {
      return level == "READ" || grant(level, peer, user);
    };
    Service* svc = service.get();
    commands->Handle(
        74000, [svc](const base::ContextPtr& ctx, tolvan::server::Conn& c) { return svc->handleSession(ctx, c); },
        {"READ"});
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    thread = std::thread([this] { (void)commands->Serve(ctx, *listener); });
  }
  ~servedService() { stop(); }
  servedService(const servedService&) = delete;
  servedService& operator=(const servedService&) = delete;

  // Stops serving; the service stays open.
  void stop() {
    if (!thread.joinable()) return;
    cancel();
    thread.join();
    commands.reset();
  }

  // A database client of user, or null after a test failure.
  std::shared_ptr<rovel::dbrpc::Client> dial(const std::string& user) {
    const base::ContextPtr bg = base::Context::Background();
    auto c = tolvan::stream::Dial(bg, listener->Addr(), std::chrono::seconds(30));
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    auto st = std::make_shared<tolvan::stream::Stream>(std::shared_ptr<tolvan::stream::NetConn>(std::move(*c)));
    tolvan::security::SecurityConfig cc;
    cc.AuthMethods = {"CLAIMTOBE"};
    cc.User = user;
    cc.Command = 74000;
    tolvan::security::Authenticator a(cc, st.get());
    auto neg = a.ClientHandshake(bg);
    EXPECT_TRUE(neg.has_value()) << neg.error().message();
    if (!neg) return nullptr;
    auto rpc = service->rpcServer();
    return rovel::dbrpc::Client::NewClient(rovel::dbrpc::NewTolvanConn(bg, st),
                                           {rovel::dbrpc::Client::WithPeerSessionAttrs(rpc->SessionAttrs())});
  }

  std::unique_ptr<Service> service;
  std::unique_ptr<tolvan::server::Server> commands;
  std::unique_ptr<tolvan::stream::Listener> listener;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread thread;
};

}  // namespace server::loopback
