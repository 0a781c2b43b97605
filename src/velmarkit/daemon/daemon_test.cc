#include "velmarkit/daemon/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "tolvan/stream/net.h"
#include "velmarkit/config/config.h"
#include "velmarkit/daemon/test_options.h"
#include "velmarkit/logging/logger.h"
#include "velmarkit/test_support.h"

namespace velmarkit::daemon {
namespace {

using namespace std::chrono_literals;

// A daemon over a configuration file and a log file in a temporary directory.
// As root, DROP_PRIVILEGES = false keeps the test process's identity.
struct Fixture {
  base::TempDir dir;
  std::string cfgPath = dir.Join("velmar_config");
  std::string logPath = dir.Join("log");

  Fixture() { writeConfig("DROP_PRIVILEGES = false\nSETTING = 1\n"); }
  void writeConfig(const std::string& text) { testing::WriteFile(cfgPath, text); }

  base::Result<std::unique_ptr<Daemon>> make(std::chrono::nanoseconds grace = 0ns,
                                             const std::function<void(Options&)>& adjust = nullptr) {
    auto made = testing::TestOptions(cfgPath, logPath);
    if (!made) return std::unexpected(made.error());
    Options opts = std::move(*made);
    opts.Grace = grace;
    if (adjust) adjust(opts);
    return Daemon::New(std::move(opts));
  }

  // New with VELMAR_INHERIT set to inherit. Under a master the log takes
  // over standard output and error, so the test's own are put back after.
  base::Result<std::unique_ptr<Daemon>> makeUnderMaster(const char* inherit,
                                                        const std::function<void(Options&)>& adjust = nullptr) {
    int out = ::dup(1), err = ::dup(2);
    ::setenv("VELMAR_INHERIT", inherit, 1);
    auto d = make(0ns, adjust);
    ::unsetenv("VELMAR_INHERIT");
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    return d;
  }

  std::vector<std::string> lines() const {
    std::ifstream in(logPath);
    std::vector<std::string> out;
    for (std::string s; std::getline(in, s);) out.push_back(s);
    return out;
  }
  int count(std::string_view msg) const {
    std::string quoted = "msg=\"" + std::string(msg) + "\"";
    std::string plain = "msg=" + std::string(msg) + " ";
    int n = 0;
    for (const auto& l : lines()) {
      if (l.find(quoted) != std::string::npos || l.find(plain) != std::string::npos) n++;
    }
    return n;
  }
  std::string find(std::string_view msg) const {
    for (const auto& l : lines()) {
      if (l.find(std::string(msg)) != std::string::npos) return l;
    }
    return "";
  }
};

ListenerPtr loopback() {
  auto l = tolvan::stream::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  return ListenerPtr(std::move(*l));
}

// Serves until the context ends.
base::Status untilCancelled(const base::ContextPtr& ctx, tolvan::stream::NetListener&) {
  ctx->Wait();
  return {};
}

TEST(Daemon, NewRefusesEmptySubsystem) {
  auto d = Daemon::New(Options{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "daemon: Subsys is required");
}

TEST(Daemon, StartBannerAndEnvironment) {
  Fixture f;
  ::unsetenv("VELMAR_INHERIT");
  auto d = f.make();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE((*d)->UnderMaster());
  EXPECT_EQ(f.count("kestrun env: VELMAR_INHERIT not set; running standalone"), 1);
  EXPECT_EQ(f.count("** TESTD starting"), 1);
  EXPECT_NE(f.find("** $VelmarVersion: "), "");
  EXPECT_NE(f.find("** $VelmarPlatform: amd64_linux $"), "");
  EXPECT_NE(f.find("** g++ stack: "), "");
  std::string pid = f.find("** PID = ");
  EXPECT_NE(pid.find(" RealUID = " + std::to_string(::getuid())), std::string::npos) << pid;
  EXPECT_NE(pid.find("under_master=false"), std::string::npos) << pid;
  if (::geteuid() == 0) {
    EXPECT_EQ(f.count("running as root with DROP_PRIVILEGES=\\\"false\\\"; not dropping privileges"), 1)
        << f.find("DROP_PRIVILEGES");
  } else {
    EXPECT_EQ(f.find("privileges"), "");
  }
}

TEST(Daemon, RootWithoutAnAccountToDropToRefusesToStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Fixture f;
  f.writeConfig("VELMAR_USER = no-such-account-x7\n");
  auto d = f.make();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with(
      "daemon: cannot resolve the user to drop privileges to (set VELMAR_USER/VELMAR_IDS or create the velmar user; "
      "refusing to run as root): "))
      << d.error().message();
  EXPECT_EQ(::geteuid(), 0u);
}

TEST(Daemon, UnusableMasterEnvironmentOnlyWarns) {
  Fixture f;
  auto d = f.makeUnderMaster("4242");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE((*d)->UnderMaster());
  EXPECT_EQ(f.count("running under velmar_master but master env unusable; readiness/keepalive disabled"), 1);
  EXPECT_NE(f.find("** PID = ").find("under_master=true"), std::string::npos);
  EXPECT_EQ(f.count("captured stdout/stderr into the log file"), 1);
  std::string env = f.find("msg=\"kestrun env\"");
  EXPECT_NE(env.find("<set, 4 bytes>"), std::string::npos) << env;
  EXPECT_NE(env.find("shared_port_token=false"), std::string::npos) << env;
}

TEST(Daemon, Helpers) {
  EXPECT_EQ(presenceString(""), "<unset>");
  EXPECT_EQ(presenceString("abc"), "<set, 3 bytes>");
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-3));
  EXPECT_TRUE(pidAlive(::getpid()));
  EXPECT_TRUE(pidAlive(1));  // EPERM or alive: either way alive
}

TEST(Daemon, ServeListenersNeedsAListener) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  auto st = (*d)->ServeListeners(base::Context::Background(), untilCancelled, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "daemon: ServeListeners requires at least one listener");
}

TEST(Daemon, FailingListenerEndsAfterTheOtherDrains) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  ListenerPtr a = loopback(), b = loopback();
  std::atomic<bool> otherStopped{false};
  auto serve = [&](const base::ContextPtr& ctx, tolvan::stream::NetListener& l) -> base::Status {
    if (&l == a.get()) return std::unexpected(base::Error::New("serve broke"));
    ctx->Wait();
    otherStopped = true;
    return {};
  };
  auto st = (*d)->ServeListeners(base::Context::Background(), serve, {a, b});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "serve broke");
  EXPECT_TRUE(otherStopped);
  EXPECT_EQ(f.count("shutdown drain complete"), 1);
  EXPECT_EQ(f.find("stopped after"), "");
}

TEST(Daemon, ShutdownBeforeServingAndTwice) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  (*d)->Shutdown();
  (*d)->Shutdown();
  auto st = (*d)->Serve(base::Context::Background(), untilCancelled, loopback());
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.count("shutdown requested; shutting down"), 1);
  std::string stop = f.find("** TESTD stopped after ");
  EXPECT_NE(stop.find("(shutdown requested)"), std::string::npos) << stop;
  EXPECT_NE(stop.find("reason=\"shutdown requested\""), std::string::npos) << stop;
}

TEST(Daemon, CallerCancellationReturnsItsError) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto st = (*d)->Serve(ctx, untilCancelled, loopback());
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(f.find("stopped after"), "");
}

TEST(Daemon, ReconfigureRunsCallbacksInOrderAndKeepsConfigOnFailure) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  std::vector<std::string> calls;
  (*d)->OnReconfig([&](const config::Config& c) { calls.push_back("a" + c.Get("SETTING").value_or("")); });
  (*d)->OnReconfig([&](const config::Config& c) { calls.push_back("b" + c.Get("SETTING").value_or("")); });
  f.writeConfig("DROP_PRIVILEGES = false\nSETTING = 2\n");
  (*d)->Reconfigure();
  EXPECT_GT((*d)->lastReconfig(), 0);
  f.writeConfig("DROP_PRIVILEGES = false\nSETTING = 3\n");
  (*d)->Reconfigure();
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b2", "a3", "b3"}));
  EXPECT_EQ((*d)->Config()->Get("SETTING"), "3");
  ::unlink(f.cfgPath.c_str());
  (*d)->Reconfigure();
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ((*d)->Config()->Get("SETTING"), "3");
  EXPECT_EQ(f.count("reconfigure: reloading config failed; keeping current"), 1);
  EXPECT_EQ(f.count("received SIGHUP; reloading configuration"), 3);
}

TEST(Daemon, ReconfigurationsRunOneAtATime) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  std::atomic<int> inside{0}, most{0};
  (*d)->OnReconfig([&](const config::Config&) {
    int n = ++inside;
    most = std::max(most.load(), n);
    std::this_thread::sleep_for(1ms);
    --inside;
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { (*d)->Reconfigure(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(Daemon, HandlerIgnoringCancellationIsAbandonedAfterGrace) {
  Fixture f;
  auto d = f.make(200ms);
  ASSERT_TRUE(d);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stubborn = [release](const base::ContextPtr&, tolvan::stream::NetListener&) -> base::Status {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return {};
  };
  (*d)->Shutdown();
  auto start = std::chrono::steady_clock::now();
  auto st = (*d)->Serve(base::Context::Background(), stubborn, loopback());
  auto took = std::chrono::steady_clock::now() - start;
  release->store(true);
  EXPECT_TRUE(st);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  std::string warn = f.find("served handler(s) did not stop within grace period");
  EXPECT_NE(warn.find("pending=1"), std::string::npos) << warn;
  EXPECT_NE(warn.find("grace=200ms"), std::string::npos) << warn;
}

TEST(Daemon, ListenerFallbackAndItsAbsence) {
  Fixture f;
  auto d = f.make();
  ASSERT_TRUE(d);
  auto none = (*d)->Listener(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "daemon: no shared-port listener inherited and no fallback provided");
  auto failed = (*d)->Listener([]() -> base::Result<ListenerPtr> { return std::unexpected(base::Error::New("bind")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bind");
  EXPECT_FALSE((*d)->BoundFallbackListener());
  auto l = (*d)->Listener([]() -> base::Result<ListenerPtr> { return loopback(); });
  ASSERT_TRUE(l);
  EXPECT_TRUE((*d)->BoundFallbackListener());
  EXPECT_FALSE((*d)->AdoptedInheritedListener());
}

// A master link that records what the daemon asks of it.
struct FakeMaster final : MasterLink {
  struct State {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    int ready = 0;
    int stops = 0;
    bool failFirstKeepAlive = false;
    std::vector<base::Error> pending;  // handed out by nextError
    bool closed = false;
  };
  explicit FakeMaster(std::shared_ptr<State> s) : s(std::move(s)) {}
  std::string Address() const override { return "<127.0.0.1:9>"; }
  std::string DaemonName() const override { return name; }
  std::int64_t ParentPID() const override { return ::getppid(); }
  void SetDaemonName(std::string n) override { name = std::move(n); }
  base::Status SendReady(const base::ContextPtr&) override {
    std::lock_guard<std::mutex> l(s->mu);
    s->ready++;
    return {};
  }
  base::Result<KeepAliveHandle> StartKeepAlive(const base::ContextPtr&) override {
    if (s->failFirstKeepAlive) return std::unexpected(base::Error::New("master unreachable"));
    auto st = s;
    return KeepAliveHandle{[st] {
                             std::lock_guard<std::mutex> l(st->mu);
                             st->stops++;
                             st->closed = true;
                             st->cv.notify_all();
                           },
                           [st]() -> std::optional<base::Error> {
                             std::unique_lock<std::mutex> l(st->mu);
                             st->cv.wait(l, [&] { return st->closed || !st->pending.empty(); });
                             if (st->pending.empty()) return std::nullopt;
                             auto e = st->pending.front();
                             st->pending.erase(st->pending.begin());
                             return e;
                           }};
  }
  std::shared_ptr<State> s;
  std::string name;
};

TEST(Daemon, MasterLinkGetsReadyKeepAliveAndStop) {
  for (bool failFirst : {false, true}) {
    Fixture f;
    auto state = std::make_shared<FakeMaster::State>();
    state->failFirstKeepAlive = failFirst;
    state->pending.push_back(base::Error::New("tick failed"));
    auto d = f.makeUnderMaster("1 <127.0.0.1:9> 0 0", [&](Options& o) {
      o.MasterFromEnv = [state]() -> base::Result<std::unique_ptr<MasterLink>> {
        return std::make_unique<FakeMaster>(state);
      };
    });
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE((*d)->UnderMaster());
    EXPECT_EQ((*d)->Master()->DaemonName(), "TESTD");
    (*d)->Shutdown();
    auto st = (*d)->Serve(base::Context::Background(), untilCancelled, loopback());
    EXPECT_TRUE(st);
    EXPECT_EQ(state->ready, 1);
    EXPECT_EQ(f.count("QV_SET_READY sent"), 1);
    if (failFirst) {
      EXPECT_EQ(state->stops, 0);
      EXPECT_EQ(f.count("initial QV_CHILDALIVE failed; keepalive loop not started"), 1);
    } else {
      EXPECT_EQ(state->stops, 1);
      EXPECT_NE(f.find("msg=\"QV_CHILDALIVE error\"").find("tick failed"), std::string::npos);
    }
  }
}

TEST(Daemon, InheritedSourcesWinOverTheFallback) {
  Fixture f;
  auto d = f.make(0ns, [](Options& o) {
    ListenerSources s;
    s.sharedPort = [](logging::Logger&) -> base::Result<std::optional<ResolvedListener>> { return std::nullopt; };
    s.inheritedCommand = [](logging::Logger&) -> std::optional<ResolvedListener> {
      return ResolvedListener{loopback(), "", ""};
    };
    o.Sources = s;
  });
  ASSERT_TRUE(d);
  bool called = false;
  auto l = (*d)->Listener([&]() -> base::Result<ListenerPtr> {
    called = true;
    return loopback();
  });
  ASSERT_TRUE(l);
  EXPECT_FALSE(called);
  EXPECT_TRUE((*d)->AdoptedInheritedListener());
  EXPECT_FALSE((*d)->BoundFallbackListener());
  EXPECT_EQ((*d)->AdvertisedAddress(), (*l)->Addr());

  Fixture g;
  auto e = g.make(0ns, [](Options& o) {
    ListenerSources s;
    s.sharedPort = [](logging::Logger&) -> base::Result<std::optional<ResolvedListener>> {
      return std::unexpected(base::Error::New("adopt inherited shared-port fd 7 (endpoint x): bad"));
    };
    o.Sources = s;
  });
  ASSERT_TRUE(e);
  auto bad = (*e)->Listener([]() -> base::Result<ListenerPtr> { return loopback(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "adopt inherited shared-port fd 7 (endpoint x): bad");
}

}  // namespace
}  // namespace velmarkit::daemon
