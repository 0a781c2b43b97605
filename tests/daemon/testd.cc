// A small daemon built on the daemon frame, for the tests beside it. It
// serves one authenticated echo command on a loopback port of its own
// choosing and writes "<pid> <address>" into <dir>/ready once it serves.
//
//   velmar_testd --config FILE --dir DIR [--grace-ms N] [--stubborn]
//
// --stubborn serves with a function that ignores cancellation. Reconfiguration
// callbacks log the SETTING value they see, so reloads can be counted, and
// nudge the advertising loop. The daemon answers the default commands and
// advertises a record of type "TestD" to the collectors of COLLECTOR_HOST;
// with TESTD_AUTHORIZE = true the ALLOW/DENY policy decides the levels.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"
#include "velmarkit/authz/policy.h"
#include "velmarkit/config/config.h"
#include "velmarkit/daemon/advertise.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/logging/logger.h"

namespace {

using namespace std::chrono_literals;
namespace dm = velmarkit::daemon;

constexpr int64_t kEchoCommand = 74000;

base::Status echo(const base::ContextPtr& ctx, tolvan::server::Conn& c) {
  auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
  auto r = tolvan::message::GetRovel(in, ctx);
  if (!r) return std::unexpected(r.error());
  (*r)->InsertAttrString("By", c.AuthorizationUser());
  auto out = tolvan::message::Message::NewMessageForStream(c.Stream.get());
  VELMAR_TRY(tolvan::message::PutRovel(out, ctx, **r));
  return out.FinishMessage(ctx);
}

int run(int argc, char** argv) {
  std::string cfgPath, dir;
  long graceMs = 0;
  bool stubborn = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      cfgPath = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--grace-ms" && i + 1 < argc) {
      graceMs = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--stubborn") {
      stubborn = true;
    } else {
      std::fprintf(stderr, "velmar_testd: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (cfgPath.empty() || dir.empty()) {
    std::fprintf(stderr, "velmar_testd: --config and --dir are required\n");
    return 2;
  }
  velmarkit::config::ConfigOptions o;
  o.ConfigFile = cfgPath;
  o.NoLocalAccess = true;
  auto cfg = velmarkit::config::NewWithOptions(o);
  if (!cfg) {
    std::fprintf(stderr, "velmar_testd: %s\n", cfg.error().message().c_str());
    return 1;
  }
  dm::Options opts;
  opts.Subsys = "TESTD";
  opts.Config = std::make_shared<const velmarkit::config::Config>(std::move(*cfg));
  opts.Grace = std::chrono::milliseconds(graceMs);
  auto d = dm::Daemon::New(std::move(opts));
  if (!d) {
    std::fprintf(stderr, "velmar_testd: %s\n", d.error().message().c_str());
    return 1;
  }
  auto& daemon = **d;
  auto nudge = std::make_shared<dm::NudgeQueue>();
  for (const char* name : {"one", "two"}) {
    daemon.OnReconfig([&daemon, name](const velmarkit::config::Config& c) {
      daemon.Logger()->Info(0, std::string("reconfig callback ") + name, "setting", c.Get("SETTING").value_or(""));
    });
  }
  daemon.OnReconfig([nudge](const velmarkit::config::Config&) { nudge->Nudge(); });

  auto security = std::make_shared<tolvan::security::SecurityConfig>();
  security->AuthMethods = {"CLAIMTOBE"};
  security->Authentication = "REQUIRED";
  security->Encryption = "REQUIRED";
  security->UIDDomain = "example.org";
  auto server = tolvan::server::Server::New(security);
  server->HandshakeDeadline = 5s;
  server->Handle(kEchoCommand, echo, {"READ"});
  daemon.RegisterDefaultCommands(*server);
  if (daemon.Config()->GetBool("TESTD_AUTHORIZE", false)) {
    auto policy = velmarkit::authz::NewPolicy(*daemon.Config(), "TESTD");
    if (!policy) {
      std::fprintf(stderr, "velmar_testd: %s\n", policy.error().message().c_str());
      return 1;
    }
    server->Authorizer = [p = *policy](const std::string& level, const std::string& peer, const std::string& user) {
      return p->Authorize(level, peer, user);
    };
  }

  auto listener = daemon.Listener([]() -> base::Result<dm::ListenerPtr> {
    auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
    if (!l) return std::unexpected(l.error());
    return dm::ListenerPtr(std::move(*l));
  });
  if (!listener) {
    std::fprintf(stderr, "velmar_testd: %s\n", listener.error().message().c_str());
    return 1;
  }
  {
    std::string tmp = dir + "/ready.tmp";
    std::ofstream(tmp) << ::getpid() << " " << (*listener)->Addr() << "\n";
    if (std::rename(tmp.c_str(), (dir + "/ready").c_str()) != 0) return 1;
  }
  dm::ServeFunc serve = [&server](const base::ContextPtr& ctx, tolvan::stream::NetListener& l) {
    return server->Serve(ctx, l);
  };
  if (stubborn) {
    serve = [](const base::ContextPtr&, tolvan::stream::NetListener&) -> base::Status {
      while (true) std::this_thread::sleep_for(1s);
    };
  }
  auto [adCtx, stopAds] = base::Context::WithCancel(base::Context::Background());
  std::thread ads([&daemon, nudge, ctx = adCtx] {
    dm::AdvertiseOptions o;
    o.AdType = "TestD";
    o.Nudge = nudge;
    daemon.Advertise(ctx, o);
  });
  auto st = daemon.Serve(base::Context::Background(), serve, *listener);
  // The loop withdraws the record (within its 5 s) before the program ends.
  stopAds();
  ads.join();
  if (!st) {
    std::fprintf(stderr, "velmar_testd: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  // An abandoned serving task may still run: end without unwinding under it.
  std::fflush(nullptr);
  std::_Exit(rc);
}
