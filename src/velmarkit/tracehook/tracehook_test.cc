/*
 * Checks when and how often a traced command is reported, and which connector a connection uses,
 * with no network involved. InstallFakes puts a recording connector and, if asked, a recording
 * tracer into the process-wide slots; the tests then connect and compare what the Seen record
 * collected. The slots outlive a single test, so a test sets up the connector it needs before it
 * connects.
 */
#include "velmarkit/tracehook/tracehook.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmarkit::tracehook {
namespace {

// A client that behaves as the Tolvan client does with a trace: it calls
// TraceCommand when the command starts and the finish function on Close.
class FakeClient final : public VelmarClient {
 public:
  FakeClient(FinishFunc finish, std::string address) : finish_(std::move(finish)), address_(std::move(address)) {}
  std::shared_ptr<const SecurityNegotiation> Negotiation() const override { return negotiation_; }
  DialInfo Dial() const override { return {address_, "direct"}; }
  // These counts differ from the 500 reported by Close, so a test can tell a report built from the
  // getters from the client's own.
  uint64_t BytesSent() const override { return 120; }
  uint64_t BytesReceived() const override { return 80; }
  base::Status Close() override {
    if (finish_) {
      TraceResult r;
      r.BytesSent = 500;
      finish_(r);
    }
    return {};
  }

 private:
  FinishFunc finish_;
  std::string address_;
  std::shared_ptr<const SecurityNegotiation> negotiation_ = std::make_shared<SecurityNegotiation>();
};

struct Seen {
  std::vector<ClientConfig> configs;
  std::vector<TracedCommand> started;
  std::vector<TraceResult> finished;
};

// The installed lambdas hold seen by reference, so it must be alive whenever a connection is made
// through them. With tracerFinishes false the tracer still records the start but returns an empty
// finish function.
void InstallFakes(Seen& seen, bool withTracer, bool tracerFinishes = true) {
  SetConnector([&seen](const base::ContextPtr& ctx, const ClientConfig& cfg) -> base::Result<std::unique_ptr<VelmarClient>> {
    seen.configs.push_back(cfg);
    // The dial fails before TraceCommand is called, so the attempt shows up in configs but not in
    // started.
    if (cfg.Address == "<fail>") return std::unexpected(base::Error::New("dial failed"));
    FinishFunc finish;
    if (cfg.TraceCommand) {
      auto [c, f] = cfg.TraceCommand(ctx, TracedCommand{cfg.Security ? cfg.Security->Command : 0, cfg.Address});
      finish = f;
    }
    return std::make_unique<FakeClient>(finish, cfg.Address);
  });
  Hooks h;
  if (withTracer) {
    h.CommandTracer = [&seen, tracerFinishes](const base::ContextPtr& ctx,
                                              const TracedCommand& tc) -> std::pair<base::ContextPtr, FinishFunc> {
      seen.started.push_back(tc);
      // A set trace context marks the returned context, so that a test can recognise it in the
      // Connection.
      auto traced = tolvan::rpctrace::ContextWithTraceContext(ctx, tolvan::rpctrace::TraceContext{{1}, {2}, 1});
      if (!tracerFinishes) return {traced, nullptr};
      return {traced, [&seen](const TraceResult& r) { seen.finished.push_back(r); }};
    };
    h.TraceContextProvider = [](const base::ContextPtr&) {
      return std::pair<tolvan::rpctrace::TraceContext, bool>{{}, true};
    };
  }
  InstallHooks(h);
}

SecurityConfig Sec(int64_t command) {
  SecurityConfig s;
  s.Command = command;
  return s;
}

TEST(TraceHook, WithoutATracerConnectsStraightThrough) {
  Seen seen;
  InstallFakes(seen, false);
  auto c = ConnectAndAuthenticate(base::Context::Background(), "<127.0.0.1:9618>", Sec(60008));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(seen.configs.size(), 1u);
  // With no tracer the connector gets the configuration without a TraceCommand, so the fake client
  // has nothing to report to on Close.
  EXPECT_FALSE(seen.configs[0].TraceCommand);
  EXPECT_EQ(seen.configs[0].Address, "<127.0.0.1:9618>");
  EXPECT_TRUE((*c)->Close().has_value());
  EXPECT_TRUE(seen.finished.empty());
}

TEST(TraceHook, TracedCommandReportsWhenTheConnectionCloses) {
  Seen seen;
  InstallFakes(seen, true);
  auto c = ConnectAndAuthenticate(base::Context::Background(), "<127.0.0.1:9618>", Sec(60043));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(seen.started.size(), 1u);
  EXPECT_EQ(seen.started[0].Command, 60043);
  EXPECT_TRUE(seen.configs[0].Security->TraceContext);  // the provider was handed on
  // ConnectAndAuthenticate passes handshakeOnly as false, so the finish function goes to the
  // client unchanged and nothing is reported until Close.
  EXPECT_TRUE(seen.finished.empty());
  EXPECT_TRUE((*c)->Close().has_value());
  ASSERT_EQ(seen.finished.size(), 1u);
  EXPECT_EQ(seen.finished[0].BytesSent, 500u);
}

TEST(TraceHook, HandshakeOnlyReportsOnce) {
  Seen seen;
  InstallFakes(seen, true);
  ClientConfig cfg;
  cfg.Address = "<127.0.0.1:9618>";
  cfg.Security = Sec(60040);
  auto conn = Connect(base::Context::Background(), cfg, true);
  ASSERT_TRUE(conn.has_value());
  ASSERT_EQ(seen.finished.size(), 1u);
  // 120 and 80 come from the client's getters, which shows that Connect built this report itself
  // right after the handshake.
  EXPECT_EQ(seen.finished[0].BytesSent, 120u);
  EXPECT_EQ(seen.finished[0].BytesReceived, 80u);
  EXPECT_EQ(seen.finished[0].Dial.Address, "<127.0.0.1:9618>");
  EXPECT_NE(seen.finished[0].Negotiation, nullptr);
  EXPECT_FALSE(seen.finished[0].Err.has_value());
  // The command's context is the tracer's.
  EXPECT_TRUE(tolvan::rpctrace::TraceContextFrom(conn->Context).IsValid());
  // The client's own report at close is not delivered a second time.
  EXPECT_TRUE(conn->Client->Close().has_value());
  EXPECT_EQ(seen.finished.size(), 1u);
}

TEST(TraceHook, OwnTraceCommandAndFailures) {
  Seen seen;
  InstallFakes(seen, true);
  ClientConfig cfg;
  cfg.Address = "<127.0.0.1:9618>";
  int own = 0;
  cfg.TraceCommand = [&own](const base::ContextPtr& ctx, const TracedCommand&) -> std::pair<base::ContextPtr, FinishFunc> {
    own++;
    return {ctx, nullptr};
  };
  // The handshake-only flag is set, yet the caller's own hook runs once and the process tracer not
  // at all, because Connect takes the direct path.
  ASSERT_TRUE(Connect(base::Context::Background(), cfg, true).has_value());
  EXPECT_EQ(own, 1);
  EXPECT_TRUE(seen.started.empty());  // the process tracer stays out of it

  // This call has no TraceCommand of its own, so it takes the traced path, and the connector's
  // error must come through it unchanged.
  auto failed = ConnectAndAuthenticate(base::Context::Background(), "<fail>", Sec(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "dial failed");

  // A tracer without a finish function: connections still work.
  Seen quiet;
  InstallFakes(quiet, true, false);
  // Handshake-only with no finish function: Connect still calls report, which finds finish_ empty
  // and returns, and Close has nothing to call either.
  auto c = Connect(base::Context::Background(), ClientConfig{"<127.0.0.1:9618>", Sec(2), nullptr}, true);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Client->Close().has_value());
  EXPECT_TRUE(quiet.finished.empty());
  // The slots now hold empty values rather than null pointers. Empty hooks lead to the direct
  // path, and the empty connector there gives ErrNoConnector.
  InstallHooks({});
  SetConnector(nullptr);
  EXPECT_TRUE(base::Is(ConnectAndAuthenticate(base::Context::Background(), "<a>", Sec(1)).error(), ErrNoConnector));
}

TEST(TraceHook, DefaultConnectorOnlyWhereNoneIsInstalled) {
  SetConnector(nullptr);
  // Each fake fails with its own name as the error text, so the message tells which connector ran
  // without a client having to be built.
  auto fake = [](const std::string& route) {
    return [route](const base::ContextPtr&, const ClientConfig&) -> base::Result<std::unique_ptr<VelmarClient>> {
      return std::unexpected(base::Error::New(route));
    };
  };
  // The slot holds an empty connector here, not a null pointer, so this covers the rule that an
  // empty one counts as none.
  EXPECT_TRUE(SetConnectorIfNone(fake("first")));
  EXPECT_FALSE(SetConnectorIfNone(fake("second")));
  EXPECT_EQ(ConnectAndAuthenticate(base::Context::Background(), "<a>", Sec(1)).error().message(), "first");
  // SetConnector replaces whatever is there, whereas the call after it must leave "program" in
  // place.
  SetConnector(fake("program"));
  EXPECT_FALSE(SetConnectorIfNone(fake("default")));
  EXPECT_EQ(ConnectAndAuthenticate(base::Context::Background(), "<a>", Sec(1)).error().message(), "program");
  SetConnector(nullptr);
}

}  // namespace
}  // namespace velmarkit::tracehook
