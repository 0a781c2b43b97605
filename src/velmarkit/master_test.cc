/*
 * Checks the master link in two stages: first against FakeSender, which records requests and fails
 * or hangs from a chosen turn, then over loopback against StandInMaster, a small server that
 * queues what arrives. The first stage covers parsing, timing and the loop's error slot; the
 * second covers security settings, message contents, session resumption and recovery after a
 * restart. Since the loop runs on its own thread, tests poll with waitUntil or wait on a queue.
 * They share one process session cache, so each stored session has an id of its own.
 */
#include "velmarkit/master.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/record.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/session_cache.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"

namespace velmarkit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The error rows fix the order of refusal: fewer than two fields first, then the pid. The address
// rows show the search for a field with both < and :, where abc stays the answer because <nocolon>
// and x:y each have just one of the two.
TEST(MasterLink, ParseVelmarInherit) {
  struct Case {
    std::string inherit;
    int64_t pid;
    std::string address;  // or the error's beginning after "!"
  };
  const Case cases[] = {
      {"4242", 0, "!VELMAR_INHERIT format unexpected: \"4242\""},
      {"", 0, "!VELMAR_INHERIT format unexpected: \"\""},
      {" 4242\t", 0, "!VELMAR_INHERIT format unexpected: \" 4242\\t\""},
      {"abc <10.0.0.1:9618>", 0, "!failed to parse parent pid from VELMAR_INHERIT: parsing \"abc\": invalid syntax"},
      {"--1 <10.0.0.1:9618>", 0, "!failed to parse parent pid from VELMAR_INHERIT: "},
      {"12a <10.0.0.1:9618>", 0, "!failed to parse parent pid from VELMAR_INHERIT: "},
      {"99999999999999999999 <10.0.0.1:9618>", 0,
       "!failed to parse parent pid from VELMAR_INHERIT: parsing \"99999999999999999999\": value out of range"},
      {"4242 <10.0.0.1:9618> 0 1 9* 0", 4242, "<10.0.0.1:9618>"},
      {"4242 0 <10.0.0.1:9618?sock=master>", 4242, "<10.0.0.1:9618?sock=master>"},
      {"4242 abc", 4242, "abc"},
      {"4242 abc <nocolon> x:y", 4242, "abc"},
      {"-7\t<10.0.0.1:9618>\n", -7, "<10.0.0.1:9618>"},
      {"+3 <10.0.0.1:9618>", 3, "<10.0.0.1:9618>"},
      {"0 <10.0.0.1:9618>", 0, "<10.0.0.1:9618>"},
      {"-9223372036854775808 x", INT64_MIN, "x"},
  };
  for (const auto& c : cases) {
    auto r = parseVelmarInherit(c.inherit);
    if (c.address.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.inherit;
      // rfind limited to position 0 matches at the start or not at all, so this is a prefix test;
      // rows ending after a colon leave the cause open.
      EXPECT_EQ(r.error().message().rfind(c.address.substr(1), 0), 0u) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.inherit << ": " << r.error().message();
      EXPECT_EQ(r->first, c.pid) << c.inherit;
      EXPECT_EQ(r->second, c.address) << c.inherit;
    }
  }
}

TEST(MasterLink, FromTheEnvironment) {
  ::unsetenv("VELMAR_INHERIT");
  auto none = MasterFromEnv();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "VELMAR_INHERIT not set");
  ::setenv("VELMAR_INHERIT", "", 1);
  EXPECT_EQ(MasterFromEnv().error().message(), "VELMAR_INHERIT not set");
  ::setenv("VELMAR_INHERIT", "x", 1);
  EXPECT_EQ(MasterFromEnv().error().message(), "VELMAR_INHERIT format unexpected: \"x\"");

  ::setenv("VELMAR_INHERIT", "4242 <10.0.0.1:9618?sock=master> 0 0", 1);
  ::setenv("_VELMAR_DAEMON_NAME", "VELMARDB_A", 1);
  auto m = MasterFromEnv();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ((*m)->Address(), "<10.0.0.1:9618?sock=master>");
  EXPECT_EQ((*m)->ParentPID(), 4242);
  EXPECT_EQ((*m)->DaemonName(), "VELMARDB_A");
  (*m)->SetDaemonName("VELMARDB");
  EXPECT_EQ((*m)->DaemonName(), "VELMARDB");

  ::unsetenv("_VELMAR_DAEMON_NAME");
  auto unnamed = MasterFromEnv();
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ((*unnamed)->DaemonName(), "");
  ::unsetenv("VELMAR_INHERIT");
}

// The rows sit around the 1 s floor: 93 / 3 - 30 is exactly 1, 96 / 3 - 30 is 2, and 90 and 60
// give 0 and -10, which are raised to 1. An explicit 5 s is kept even beside a hang timeout of 1
// s.
TEST(MasterLink, KeepAliveTiming) {
  struct Case {
    nanoseconds hang, interval;
    nanoseconds wantHang, wantInterval;
  };
  const Case cases[] = {
      {0s, 0s, 600s, 170s}, {-5s, -1s, 600s, 170s}, {90s, 0s, 90s, 1s},  {93s, 0s, 93s, 1s},
      {96s, 0s, 96s, 2s},   {60s, 0s, 60s, 1s},     {600s, 5s, 600s, 5s}, {1s, 5s, 1s, 5s},
      {1500ms, 0s, 1500ms, 1s},
  };
  for (const auto& c : cases) {
    auto [hang, interval] = keepAliveTiming(KeepAliveOptions{c.hang, c.interval});
    EXPECT_EQ(hang, c.wantHang) << c.hang.count();
    EXPECT_EQ(interval, c.wantInterval) << c.hang.count();
  }
  auto [hang, interval] = keepAliveTiming(std::nullopt);
  EXPECT_EQ(hang, 600s);
  EXPECT_EQ(interval, 170s);
}

// Records every message; fails those whose turn is listed.
class FakeSender final : public masterSender {
 public:
  // Turns count from 1, and turn 1 is the send StartKeepAlive makes in the caller's thread; the
  // loop's own sends begin at 2. The request is recorded before the outcome is chosen, so count
  // includes failed and hanging sends.
  base::Status sendKeepAlive(const base::ContextPtr& ctx, const KeepAliveRequest& req) override {
    std::unique_lock lock(mu);
    keepAlives.push_back(req);
    int n = static_cast<int>(keepAlives.size());
    if (hangFrom > 0 && n >= hangFrom) {
      // The lock must go before the wait, or count would block for as long as the send hangs, and
      // a test polling it would not reach its Stop.
      lock.unlock();
      ctx->Wait();
      return std::unexpected(base::Error::Wrap("keep-alive cut", *ctx->Err()));
    }
    if (failFrom > 0 && n >= failFrom) return std::unexpected(base::Errorf("keep-alive {} failed", n));
    return {};
  }
  base::Status sendReady(const base::ContextPtr&, const ReadyRequest& req) override {
    std::lock_guard lock(mu);
    readies.push_back(req);
    return {};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return keepAlives.size();
  }
  std::mutex mu;  // guards everything below
  int failFrom = 0;
  int hangFrom = 0;  // from this turn on, a send lasts until its context ends
  std::vector<KeepAliveRequest> keepAlives;
  std::vector<ReadyRequest> readies;
};

// Polls every 5 ms, so a test goes on soon after the condition holds. The condition is tried once
// more after the limit, so one that came true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& cond, nanoseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(MasterLink, WithoutASender) {
  Master m("<127.0.0.1:1>", "VELMARDB", 1, nullptr);
  auto ka = m.StartKeepAlive(base::Context::Background());
  ASSERT_FALSE(ka.has_value());
  EXPECT_EQ(ka.error().message(), "master sender not configured");
  auto r = m.SendReady(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "master sender not configured");
}

TEST(MasterLink, FirstKeepAliveFailureStartsNoLoop) {
  auto sender = std::make_shared<FakeSender>();
  sender->failFrom = 1;
  Master m("<127.0.0.1:1>", "VELMARDB", 1, sender);
  // The hang timeout of 0 means the default. At 5 ms a loop, had one started, would tick about ten
  // times in the 60 ms below.
  auto ka = m.StartKeepAlive(base::Context::Background(), KeepAliveOptions{0s, 5ms});
  ASSERT_FALSE(ka.has_value());
  EXPECT_EQ(ka.error().message(), "keep-alive 1 failed");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sender->count(), 1u);
}

TEST(MasterLink, LoopQueuesFailuresWithoutBlockingAndStops) {
  auto sender = std::make_shared<FakeSender>();
  // Send 1 is the caller's and send 2 the loop's first; from 3 on all fail.
  sender->failFrom = 3;
  Master m("<127.0.0.1:1>", "VELMARDB", 1, sender);
  auto ka = m.StartKeepAlive(base::Context::Background(), KeepAliveOptions{0s, 5ms});
  ASSERT_TRUE(ka.has_value()) << ka.error().message();
  {
    std::lock_guard lock(sender->mu);
    ASSERT_GE(sender->keepAlives.size(), 1u);
    EXPECT_EQ(sender->keepAlives[0].PID, ::getpid());
    EXPECT_EQ(sender->keepAlives[0].HangTimeout, 600s);
    EXPECT_EQ(sender->keepAlives[0].Address, "<127.0.0.1:1>");
  }
  // Failures keep coming while nobody reads: the loop goes on regardless.
  ASSERT_TRUE(waitUntil([&] { return sender->count() >= 10; }));
  // Failure 3 filled the slot, and 4 to 9 found it full and were dropped. Reading empties it, so
  // the next failure to arrive is 10 or a later one.
  auto first = ka->Errors->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "keep-alive 3 failed");
  auto later = ka->Errors->ReceiveFor(5s);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->message(), "keep-alive 3 failed");

  ka->Stop();
  ka->Stop();
  // Stop does not wait for the thread. Once closed turns true the loop has left its last send, so
  // the count taken below must stay as it is.
  ASSERT_TRUE(waitUntil([&] { return ka->Errors->closed(); }));
  // Drained and closed: readers end.
  (void)ka->Errors->ReceiveFor(0s);
  // The ReceiveFor above takes out a failure that may have come in before Stop. With the slot
  // empty and closed, Receive returns at once instead of blocking.
  EXPECT_FALSE(ka->Errors->Receive().has_value());
  size_t after = sender->count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sender->count(), after);
}

// Ends the loop through the caller's context rather than Stop; this works because the loop's
// context is a child of ctx.
TEST(MasterLink, LoopEndsWithItsContextAndTicksAtTheInterval) {
  auto sender = std::make_shared<FakeSender>();
  Master m("<127.0.0.1:1>", "VELMARDB", 1, sender);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ka = m.StartKeepAlive(ctx, KeepAliveOptions{60s, 40ms});
  ASSERT_TRUE(ka.has_value());
  std::this_thread::sleep_for(210ms);
  size_t n = sender->count();
  // One at once, then about one per 40 ms; a loaded machine only sends fewer.
  EXPECT_GE(n, 2u);
  // In 210 ms, ticks fall at about 40, 80, 120, 160 and 200 ms, which with the first send makes 6;
  // the limit leaves one to spare.
  EXPECT_LE(n, 7u);
  EXPECT_EQ(sender->keepAlives.back().HangTimeout, 60s);
  cancel();
  ASSERT_TRUE(waitUntil([&] { return ka->Errors->closed(); }));
  EXPECT_FALSE(ka->Errors->Receive().has_value());
  ka->Stop();
}

// The first send succeeds; the second hangs in the loop until Stop ends its context and then
// returns an error. The loop finds its context done and drops that error, so Receive wakes on the
// close with nothing to hand out.
TEST(MasterLink, ASendCutByStopIsNotReported) {
  auto sender = std::make_shared<FakeSender>();
  sender->hangFrom = 2;
  Master m("<127.0.0.1:1>", "VELMARDB", 1, sender);
  auto ka = m.StartKeepAlive(base::Context::Background(), KeepAliveOptions{0s, 5ms});
  ASSERT_TRUE(ka.has_value());
  ASSERT_TRUE(waitUntil([&] { return sender->count() >= 2; }));
  ka->Stop();
  EXPECT_FALSE(ka->Errors->Receive().has_value());
  EXPECT_TRUE(ka->Errors->closed());
}

// The first call has no options and gets the default state and the link's name; the second
// overrides both. The fake sees the request before a record is built, so the standard attributes
// are not among its Attributes.
TEST(MasterLink, ReadyDefaultsAndOverrides) {
  auto sender = std::make_shared<FakeSender>();
  Master m("<127.0.0.1:1>", "VELMARDB", 1, sender);
  ASSERT_TRUE(m.SendReady(base::Context::Background()));
  ReadyOptions opts;
  opts.State = "Idle";
  opts.Name = "other";
  opts.Attributes["Extra"] = rovel::NewIntValue(5);
  ASSERT_TRUE(m.SendReady(base::Context::Background(), opts));
  std::lock_guard lock(sender->mu);
  ASSERT_EQ(sender->readies.size(), 2u);
  EXPECT_EQ(sender->readies[0].State, "Ready");
  EXPECT_EQ(sender->readies[0].Name, "VELMARDB");
  EXPECT_EQ(sender->readies[0].PID, ::getpid());
  EXPECT_TRUE(sender->readies[0].Attributes.empty());
  EXPECT_EQ(sender->readies[1].State, "Idle");
  EXPECT_EQ(sender->readies[1].Name, "other");
  EXPECT_EQ(sender->readies[1].Attributes.size(), 1u);
}

// ---- Over loopback, to a stand-in master ----

struct Received {
  int64_t command = 0;
  std::vector<int64_t> ints;
  std::shared_ptr<rovel::Rovel> record;
  bool resumed = false;
};

// A master's command port: records each keep-alive and ready message.
class StandInMaster {
 public:
  // listen: "127.0.0.1:0" for a free port, or a port a previous master had.
  explicit StandInMaster(const std::string& listen = "127.0.0.1:0") {
    auto cfg = std::make_shared<tolvan::security::SecurityConfig>();
    cfg->UIDDomain = "example.org";
    server_ = tolvan::server::Server::New(cfg);
    server_->HandshakeDeadline = 5s;
    // Accepts whatever it is asked, so authorization does not decide a test's outcome.
    server_->Authorizer = [](const std::string&, const std::string&, const std::string&) { return true; };
    server_->Handle(kCommandChildAlive, [this](const base::ContextPtr& ctx, tolvan::server::Conn& c) -> base::Status {
      auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
      Received r{kCommandChildAlive, {}, nullptr, c.Negotiation && c.Negotiation->Resumed};
      // Reads in the order sendKeepAlive writes: pid, then hang timeout in seconds. A failed read
      // returns before push, so the queue holds complete messages only.
      for (int i = 0; i < 2; ++i) {
        VELMAR_ASSIGN_OR_RETURN(int64_t v, in.GetInt(ctx));
        r.ints.push_back(v);
      }
      push(std::move(r));
      return base::Status{};
    }, {"DAEMON"});
    server_->Handle(kCommandSetReady, [this](const base::ContextPtr& ctx, tolvan::server::Conn& c) -> base::Status {
      auto in = tolvan::message::Message::NewMessageFromStream(c.Stream.get());
      VELMAR_ASSIGN_OR_RETURN(auto rec, tolvan::message::GetRovel(in, ctx));
      push(Received{kCommandSetReady, {}, rec, c.Negotiation && c.Negotiation->Resumed});
      return base::Status{};
    }, {"DAEMON"});
    // Bound before the serving thread starts, so Address and HostPort give the real port once the
    // constructor returns, also when port 0 asked for a free one.
    listener_ = tolvan::stream::Listener::Listen(listen).value();
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { (void)server_->Serve(ctx_, *listener_); });
  }
  ~StandInMaster() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    // The context is cancelled and the listener closed first, since the join waits for Serve to
    // return. The handlers push into this object's queue, so WaitIdle comes before the members are
    // destroyed.
    cancel_();
    listener_->Close();
    thread_.join();
    server_->WaitIdle();
  }
  std::string Address() const { return "<" + listener_->Addr() + ">"; }
  std::string HostPort() const { return listener_->Addr(); }

  std::optional<Received> Next(nanoseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !got_.empty(); })) return std::nullopt;
    Received r = std::move(got_.front());
    got_.pop_front();
    return r;
  }

 private:
  void push(Received r) {
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  std::unique_ptr<tolvan::server::Server> server_;
  std::unique_ptr<tolvan::stream::Listener> listener_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::deque<Received> got_;
};

// The session a master hands its child, placed in the process cache.
void storeMasterSession(const std::string& id, const std::string& address, const std::string& commands) {
  // The policy's command list decides which commands find the session: with "60008" alone, a ready
  // message would not match.
  auto policy = rovel::Rovel::New();
  policy->InsertAttrString(tolvan::security::kPolicyUser, "velmar@example.org");
  policy->InsertAttrBool(tolvan::security::kPolicyAuthenticated, true);
  policy->InsertAttrString(tolvan::security::kPolicyValidCommands, commands);
  tolvan::security::GetSessionCache()->Store(tolvan::security::NewSessionEntry(
      id, address, tolvan::security::KeyInfo{std::string(32, '\x5a'), "AES"}, policy, {}, 0s, "",
      tolvan::security::SessionEntry::Clock::now()));
}

// The session covers two commands at one address. Another command there and the same command at
// another port both miss it, and so require authentication.
TEST(MasterOverLoopback, SecuritySettingsFollowTheInheritedSession) {
  storeMasterSession("sid-settings", "<127.0.0.1:7001>", "60008,60043");
  struct Case {
    std::string address;
    int64_t command;
    std::string auth;
    std::string session;
  };
  const Case cases[] = {
      {"<127.0.0.1:7001>", kCommandChildAlive, "NEVER", "sid-settings"},
      {"<127.0.0.1:7001>", kCommandSetReady, "NEVER", "sid-settings"},
      {"<127.0.0.1:7001>", 60011, "REQUIRED", ""},
      {"<127.0.0.1:7002>", kCommandChildAlive, "REQUIRED", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasInheritedSessionForCommand(c.address, c.command), !c.session.empty()) << c.address;
    auto sec = secConfigForMasterCommand(base::Context::Background(), nullptr, c.command, c.address);
    ASSERT_TRUE(sec.has_value()) << sec.error().message();
    EXPECT_EQ(sec->Authentication, c.auth) << c.address << " " << c.command;
    EXPECT_EQ(sec->SessionID, c.session);
    EXPECT_EQ(sec->Command, c.command);
    EXPECT_EQ(sec->PeerName, c.address);
  }
}

TEST(MasterOverLoopback, KeepAliveAndReadyResumeTheInheritedSession) {
  StandInMaster master;
  storeMasterSession("sid-loopback", master.Address(), "60008,60043");
  Master m(master.Address(), "VELMARDB", 1, std::make_shared<tolvanMasterSender>());
  auto ka = m.StartKeepAlive(base::Context::Background(), KeepAliveOptions{90s, 50ms});
  ASSERT_TRUE(ka.has_value()) << ka.error().message();
  for (int i = 0; i < 3; ++i) {
    auto r = master.Next();
    ASSERT_TRUE(r.has_value()) << "keep-alive " << i;
    EXPECT_EQ(r->command, kCommandChildAlive);
    // The 90 s go out as the number 90. The pid is this process's, not the parent pid 1 given to
    // the constructor.
    EXPECT_EQ(r->ints, (std::vector<int64_t>{::getpid(), 90}));
    EXPECT_TRUE(r->resumed);
  }
  ka->Stop();
  ASSERT_TRUE(waitUntil([&] { return ka->Errors->closed(); }));
  EXPECT_FALSE(ka->Errors->Receive().has_value());
  // The loop may have had one more on its way when it stopped.
  while (master.Next(200ms)) {
  }

  ReadyOptions opts;
  opts.Attributes["DaemonState"] = rovel::NewStringValue("Draining");
  opts.Attributes["Slots"] = rovel::NewIntValue(4);
  ASSERT_TRUE(m.SendReady(base::Context::Background(), opts));
  // The drain above left the queue empty, so the next entry is the ready message and not a late
  // keep-alive.
  auto r = master.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command, kCommandSetReady);
  ASSERT_NE(r->record, nullptr);
  EXPECT_EQ(r->record->EvaluateAttrInt("DaemonPID"), ::getpid());
  EXPECT_EQ(r->record->EvaluateAttrString("DaemonName"), "VELMARDB");
  EXPECT_EQ(r->record->EvaluateAttrString("DaemonState"), "Draining");
  EXPECT_EQ(r->record->EvaluateAttrInt("Slots"), 4);

  // With no name in the link or the options, the record has no DaemonName at all rather than an
  // empty one.
  m.SetDaemonName("");
  ASSERT_TRUE(m.SendReady(base::Context::Background()));
  r = master.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->record->EvaluateAttrString("DaemonState"), "Ready");
  EXPECT_FALSE(r->record->EvaluateAttrString("DaemonName").has_value());
}

TEST(MasterOverLoopback, FailuresAreReportedAndTheNextTickTriesAgain) {
  // No session for this master: the daemon must authenticate, which the
  // stand-in's handshake cannot do for it.
  {
    StandInMaster master;
    Master m(master.Address(), "VELMARDB", 1, std::make_shared<tolvanMasterSender>());
    auto ka = m.StartKeepAlive(base::Context::Background(), KeepAliveOptions{0s, 50ms});
    ASSERT_FALSE(ka.has_value());
    EXPECT_EQ(ka.error().message().rfind("failed to connect/authenticate to master at " + master.Address() + ": ", 0), 0u)
        << ka.error().message();
    // The failed handshake ends the send before a message is written, and no loop exists to try
    // again.
    EXPECT_FALSE(master.Next(100ms).has_value());
  }

  // A master that goes away while the loop runs, and comes back.
  auto master = std::make_unique<StandInMaster>();
  std::string address = master->Address();
  std::string hostPort = master->HostPort();
  storeMasterSession("sid-restart", address, "60008");
  Master m(address, "VELMARDB", 1, std::make_shared<tolvanMasterSender>());
  auto ka = m.StartKeepAlive(base::Context::Background(), KeepAliveOptions{0s, 30ms});
  ASSERT_TRUE(ka.has_value()) << ka.error().message();
  ASSERT_TRUE(master->Next().has_value());
  // Frees the port while the loop keeps ticking every 30 ms; sends now fail, and the first failure
  // waits in the slot.
  master.reset();
  auto err = ka->Errors->ReceiveFor(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message().rfind("failed to connect/authenticate to master at " + address + ": ", 0), 0u)
      << err->message();
  // The same port gives the same address, which both the loop and the stored session are tied to.
  master = std::make_unique<StandInMaster>(hostPort);
  auto back = master->Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->command, kCommandChildAlive);
  EXPECT_TRUE(back->resumed);
  ka->Stop();
}

}  // namespace
}  // namespace velmarkit
