#include "rovel/dbrpc/server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <span>
#include <future>
#include <mutex>
#include <thread>

#include "base/bulk_turns.h"
#include "base/log.h"
#include "rovel/dbrpc/pool.h"
#include "rovel/dbrpc/query_log.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "rovel/dbrpc/testing/test_server.h"

namespace rovel::dbrpc {
namespace {

using testing::Loopback;
using testing::Transport;

class ServeTest : public ::testing::TestWithParam<Transport> {};

FrameFn echo(std::string payload) {
  return [payload](uint64_t id) {
    std::string f = req(id, op::Diagnostics);
    f += payload;
    return f;
  };
}
FrameFn sleeper(uint32_t ms) {
  return [ms](uint64_t id) {
    std::string f = req(id, op::ListTables);
    putU32(f, ms);
    return f;
  };
}
FrameFn items(uint32_t n, uint32_t gapMs) {
  return [n, gapMs](uint64_t id) {
    std::string f = req(id, op::Query);
    putU32(f, n);
    putU32(f, gapMs);
    return f;
  };
}

TEST_P(ServeTest, ManyThreadsShareOneClient) {
  Loopback lb(GetParam());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string p = "t" + std::to_string(t) + "i" + std::to_string(i);
        auto r = lb.client->callCtx(base::Context::Background(), echo(p));
        if (r && r->status == 0 && r->body().rest() == p) ok.fetch_add(1);
        auto s = lb.client->streamCtx(base::Context::Background(), items(3, 0));
        if (s && s->size() == 3 && (*s)[2] == "item2") ok.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16 * 50 * 2);
}

TEST_P(ServeTest, RepliesInCompletionOrder) {
  Loopback lb(GetParam());
  std::mutex mu;
  std::vector<uint32_t> order;
  auto call = [&](uint32_t ms) {
    return std::async(std::launch::async, [&, ms] {
      auto r = lb.client->callCtx(base::Context::Background(), sleeper(ms));
      ASSERT_TRUE(r.has_value());
      std::lock_guard l(mu);
      order.push_back(r->body().u32());
    });
  };
  auto slow = call(300);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto fast = call(1);
  fast.get();
  slow.get();
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 300}));
}

TEST_P(ServeTest, CancelledStreamEndsWithItsCountAndDropsTheRest) {
  Loopback lb(GetParam());
  ASSERT_TRUE(lb.client->SupportsNewer("streamcancel"));
  int seen = 0;
  auto st = lb.client->streamEachTrailer(base::Context::Background(), items(1000000, 1), [&](std::string_view) {
    return ++seen < 5;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(seen, 5);
  // The server stops producing soon after the cancel; the client keeps working.
  for (int i = 0; i < 200 && lb.ops->produced.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int after = lb.ops->produced.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(lb.ops->produced.load(), after + 1);
  EXPECT_LT(after, 1000);
  auto r = lb.client->callCtx(base::Context::Background(), echo("x"));
  ASSERT_TRUE(r.has_value());
}

TEST_P(ServeTest, CancelEndFrameCarriesTheCount) {
  // Played by hand: a Cancel after three items gets an end frame counting them.
  auto ops = std::make_shared<testing::RecordingOps>();
  auto server = Server::New(nullptr, ops);
  auto fc = std::make_shared<testing::FakeConn>();
  std::thread serving([&] { (void)server->ServeConn(fc); });
  std::string q = req(7, op::Query);
  putU32(q, 1000000);
  putU32(q, 2);
  fc->push(q);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(respHeader(fc->next())->status, kStatusItem);
  std::string c = req(8, op::Cancel);
  putU64(c, 7);
  fc->push(c);
  // Items written before the cancel took effect may still arrive; the end
  // frame counts exactly the frames written before it.
  uint32_t n = 3;
  for (;;) {
    std::string f = fc->next();
    auto h = respHeader(f);
    ASSERT_TRUE(h.has_value());
    if (h->status == kStatusEnd) {
      ASSERT_EQ(f.size(), 16u);
      EXPECT_EQ(h->body.u32(), n);
      break;
    }
    ++n;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fc->written(), 0u);  // nothing follows the end frame
  // A second Cancel of the same id finds nothing and gets no reply.
  fc->push(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fc->written(), 0u);
  (void)fc->Close();
  serving.join();
  server->Close();
}

TEST_P(ServeTest, LostConnectionFailsEveryCall) {
  Loopback lb(GetParam());
  auto pending = std::async(std::launch::async,
                            [&] { return lb.client->callCtx(base::Context::Background(), sleeper(2000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)lb.serverSide->Close();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrConnClosed));
  EXPECT_TRUE(r.error().message().starts_with("dbrpc: connection closed: ")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("dbrpc: connection closed: ").size());
  auto later = lb.client->callCtx(base::Context::Background(), echo("x"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), r.error().message());
}

TEST_P(ServeTest, FaultInRecoverableOperationIsContained) {
  std::vector<base::LogRecord> logs;
  std::mutex lmu;
  auto old = base::SetLogSink([&](const base::LogRecord& rec) {
    std::lock_guard l(lmu);
    logs.push_back(rec);
  });
  Loopback lb(GetParam());
  const int64_t before = Server::RequestPanics();
  auto r = lb.client->callCtx(base::Context::Background(), [](uint64_t id) { return req(id, op::Explain); });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, kStatusError);
  auto err = statusErr(r->status, r->body());
  EXPECT_EQ(err.message(), "dbrpc: internal error: panic serving Explain: boom");
  EXPECT_TRUE(base::Is(err, ErrInternal));
  EXPECT_EQ(Server::RequestPanics(), before + 1);
  auto again = lb.client->callCtx(base::Context::Background(), echo("still here"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body().rest(), "still here");
  base::SetLogSink(old);
  std::lock_guard l(lmu);
  bool logged = false;
  for (const auto& rec : logs) logged |= rec.message == "dbrpc: request panicked; failing the request and continuing";
  EXPECT_TRUE(logged);
}

TEST_P(ServeTest, OversizeReplyFailsOnlyItsRequest) {
  auto old = base::SetLogSink([](const base::LogRecord&) {});
  Loopback lb(GetParam());
  auto r = lb.client->streamCtx(base::Context::Background(), [](uint64_t id) {
    std::string f = req(id, op::PrimaryKey);
    putU32(f, static_cast<uint32_t>(kTolvanMessageLimit));
    return f;
  });
  base::SetLogSink(old);
  (void)r;
  auto single = lb.client->callCtx(base::Context::Background(), [](uint64_t id) {
    std::string f = req(id, op::PrimaryKey);
    putU32(f, static_cast<uint32_t>(kTolvanMessageLimit));
    return f;
  });
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->status, kStatusError);
  auto err = statusErr(single->status, single->body());
  EXPECT_TRUE(base::Is(err, ErrFrameTooLarge)) << err.message();
  EXPECT_TRUE(err.message().starts_with("dbrpc: frame too large: a 16776716-byte reply frame was refused by the "
                                        "transport ("))
      << err.message();
  EXPECT_TRUE(err.message().ends_with("); the request failed rather than answer without it"));
  auto ok = lb.client->callCtx(base::Context::Background(), echo("after"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body().rest(), "after");
}

TEST_P(ServeTest, StreamWithoutItsEnd) {
  Loopback lb(GetParam());
  auto r = lb.client->streamCtx(base::Context::Background(), [](uint64_t id) { return req(id, op::Ordered); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrStreamIncomplete));
  EXPECT_EQ(r.error().message(), "dbrpc: stream incomplete: the server ended the stream before its last frame");
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeTest, ::testing::Values(Transport::Stream, Transport::Tolvan),
                         [](const auto& info) { return std::string(testing::TransportName(info.param)); });

TEST(Serve, ShortFramesAndMalformedExtensionRefused) {
  auto server = Server::New(nullptr, std::make_shared<testing::RecordingOps>());
  auto fc = std::make_shared<testing::FakeConn>();
  std::mutex mu;
  std::vector<base::LogRecord> logged;
  base::LogSink prev = base::SetLogSink([&](const base::LogRecord& r) {
    std::lock_guard l(mu);
    logged.push_back(r);
  });
  std::promise<base::Status> served;
  std::thread serving([&] { served.set_value(server->ServeConn(fc)); });
  // A frame that holds its id but no operation byte is answered under that id.
  fc->push(std::string(8, '\x01'));
  EXPECT_EQ(fc->next(), resp(0x0101010101010101u, kStatusBadRequest));
  std::string bad = req(4, op::Diagnostics);
  bad[8] = static_cast<char>(bad[8] | 0x80);
  bad += std::string("\x05\x00", 2);
  fc->push(bad);
  EXPECT_EQ(fc->next(), resp(4, kStatusBadRequest));
  // Unknown operations answer bad request too.
  std::string unknown = req(5, op::Begin);
  unknown[8] = 120;
  fc->push(unknown);
  EXPECT_EQ(fc->next(), resp(5, kStatusBadRequest));
  // Without an id there is nothing to answer: the connection ends, logged.
  fc->push(std::string(3, '\x01'));
  base::Status st = served.get_future().get();
  serving.join();
  base::SetLogSink(prev);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrShortFrame)) << st.error().message();
  EXPECT_FALSE(fc->WriteMsg("x").has_value());  // closed
  {
    std::lock_guard l(mu);
    auto it = std::find_if(logged.begin(), logged.end(), [](const base::LogRecord& r) {
      return r.message == "dbrpc: request frame too short to hold a request id; closing the connection";
    });
    ASSERT_NE(it, logged.end());
    EXPECT_EQ(it->level, base::LogLevel::kWarn);
  }
  server->Close();
}

// Requests run on the thread that read them, so only a watch, which keeps a
// thread of its own, needs a worker to start.
TEST(Serve, RequestThatCannotStartIsRefused) {
  auto server = Server::New(nullptr, std::make_shared<testing::RecordingOps>());
  auto fc = std::make_shared<testing::FakeConn>();
  std::thread serving([&] { (void)server->ServeConn(fc); });
  std::string ping = req(1, op::Diagnostics);
  ping += "a";
  fc->push(ping);
  EXPECT_EQ(respHeader(fc->next())->status, kStatusOK);  // the loop runs on a worker now
  refuseTasksForTest(true);
  std::string q = req(2, op::Query);
  putU32(q, 1);
  putU32(q, 0);
  fc->push(q);
  std::string item = fc->next();
  std::string itemEnd = fc->next();
  std::string single = req(3, op::Diagnostics);
  single += "c";
  fc->push(single);
  std::string echoed = fc->next();
  fc->push(req(5, op::Watch));
  std::string refusal = fc->next();
  refuseTasksForTest(false);
  EXPECT_EQ(respHeader(item)->id, 2u);
  EXPECT_EQ(respHeader(item)->status, kStatusItem);
  EXPECT_EQ(respHeader(itemEnd)->status, kStatusEnd);
  EXPECT_EQ(respHeader(echoed)->id, 3u);
  EXPECT_EQ(echoed.substr(12), "c");
  auto h = respHeader(refusal);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->id, 5u);
  EXPECT_EQ(h->status, kStatusError);
  EXPECT_EQ(h->body.str(), "internal error: cannot start a worker: refused for a test");
  // The connection goes on once workers start again.
  std::string ping2 = req(4, op::Diagnostics);
  ping2 += "b";
  fc->push(ping2);
  EXPECT_EQ(fc->next().substr(12), "b");
  (void)fc->Close();
  serving.join();
  server->Close();
}

// A connection whose client has stopped reading: each write waits until the
// test lets it through or the connection closes.
class StalledConn final : public MsgConn {
 public:
  base::Status Close() override {
    {
      std::lock_guard l(mu_);
      open_ = true;
      cv_.notify_all();
    }
    return inner_.Close();
  }
  base::Result<std::string> ReadMsg() override { return inner_.ReadMsg(); }
  base::Status WriteMsg(std::string_view frame) override {
    {
      std::unique_lock l(mu_);
      blocked_++;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    return inner_.WriteMsg(frame);
  }
  base::Status WriteMsgs(std::span<const std::string> frames) override {
    for (const auto& f : frames)
      if (auto st = WriteMsg(f); !st) return st;
    return {};
  }
  bool InputPending() override { return inner_.InputPending(); }
  void push(std::string m) { inner_.push(std::move(m)); }
  bool waitBlocked() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return blocked_ > 0; });
  }
  void let() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  testing::FakeConn inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int blocked_ = 0;
};

// Bulk reads compute one turn at a time here (the server's setting); short
// requests never wait for a turn, and a stream whose client stopped reading
// holds none while its write waits.
TEST(Serve, BulkReadsTakeTurnsAndAStalledWriteGivesItsUp) {
  base::BulkTurns& turns = base::BulkTurns::Server();
  turns.SetCapacity(1);
  struct restore {
    ~restore() { base::BulkTurns::Server().SetCapacity(0); }
  } restoreTurns;
  auto server = Server::New(nullptr, std::make_shared<testing::RecordingOps>());
  auto query = [](uint64_t id, uint32_t n) {
    std::string q = req(id, op::Query);
    putU32(q, n);
    putU32(q, 0);
    return q;
  };
  auto waitFor = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };

  auto fc = std::make_shared<testing::FakeConn>();
  std::thread serving([&] { (void)server->ServeConn(fc); });
  // With the only turn taken, a bulk read waits and a short request does not.
  ASSERT_TRUE(turns.Take(nullptr));
  fc->push(query(1, 2));
  ASSERT_TRUE(waitFor([&] { return turns.Waiting() == 1; }));
  std::string ping = req(2, op::Diagnostics);
  ping += "a";
  fc->push(ping);
  EXPECT_EQ(fc->next().substr(12), "a");
  EXPECT_EQ(fc->written(), 0u);
  turns.Give();
  EXPECT_EQ(testing::idOf(fc->next()), 1u);
  EXPECT_EQ(testing::idOf(fc->next()), 1u);
  EXPECT_EQ(respHeader(fc->next())->status, kStatusEnd);

  // A stream stalled in its first write: the turn goes to the next read,
  // and the stalled one holds none.
  auto stalled = std::make_shared<StalledConn>();
  std::thread servingStalled([&] { (void)server->ServeConn(stalled); });
  stalled->push(query(7, 1000));
  ASSERT_TRUE(stalled->waitBlocked());
  fc->push(query(3, 1));
  EXPECT_EQ(testing::idOf(fc->next()), 3u);
  EXPECT_EQ(respHeader(fc->next())->status, kStatusEnd);
  EXPECT_TRUE(waitFor([&] { return turns.Held() == 0; }));
  stalled->let();
  (void)stalled->Close();
  servingStalled.join();
  (void)fc->Close();
  serving.join();
  server->Close();
  EXPECT_TRUE(waitFor([&] { return turns.Held() == 0 && turns.Waiting() == 0; }));
}

// Short requests run on the thread that read them: they are answered while no
// worker can start, and the replies of requests read together leave in one
// write, in order.
TEST(Serve, ShortRequestsRunInlineAndShareOneWrite) {
  auto ops = std::make_shared<testing::RecordingOps>();
  auto server = Server::New(nullptr, ops);
  auto fc = std::make_shared<testing::FakeConn>();
  std::thread serving([&] { (void)server->ServeConn(fc); });
  std::string ping = req(1, op::Diagnostics);
  fc->push(ping);
  EXPECT_EQ(respHeader(fc->next())->status, kStatusOK);  // the loop runs on a worker now
  refuseTasksForTest(true);
  const op shorts[] = {op::Begin, op::LookupRovel, op::Commit, op::Abort};
  // All four arrive together, so the server sees the next one pending while
  // it answers each.
  std::vector<std::string> batch;
  for (uint64_t i = 0; i < 4; ++i) batch.push_back(req(10 + i, shorts[i]));
  fc->pushAll(std::move(batch));
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto h = respHeader(fc->next());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->status, kStatusOK);
    ids.push_back(h->id);
  }
  // A watch still needs a worker.
  fc->push(req(20, op::Watch));
  EXPECT_EQ(respHeader(fc->next())->status, kStatusError);
  refuseTasksForTest(false);
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 11, 12, 13}));
  for (op o : shorts) EXPECT_TRUE(ops->didRun(static_cast<uint8_t>(o)));
  // At least the first three replies waited for the next request's.
  EXPECT_GE(fc->batches(), 1u);
  EXPECT_LE(fc->batches(), 2u);
  (void)fc->Close();
  serving.join();
  server->Close();
}

// A stream that corks its frames: three items held together, then one
// alone and its end; three held until the client cancels; or three held
// and the end written while they still wait.
enum class corkEnd { uncorked, cancelled, endedCorked };

struct CorkingOps : Operations {
  std::atomic<corkEnd> mode{corkEnd::uncorked};
  void streamed(Request& r, const FrameWriter& w) override {
    ASSERT_NE(r.cork, nullptr);
    (*r.cork)(true);
    for (uint32_t i = 0; i < 3; ++i) {
      std::string f = resp(r.id, kStatusItem);
      putU32(f, i);
      w(std::move(f));
    }
    if (mode == corkEnd::cancelled) {
      // Ends with the request, which the Cancel ends; the end that counts
      // the held items is the server's.
      (void)r.ctx->WaitFor(std::chrono::seconds(60));
      return;
    }
    if (mode == corkEnd::endedCorked) {
      w(resp(r.id, kStatusEnd));
      (*r.cork)(false);
      return;
    }
    (*r.cork)(false);
    std::string f = resp(r.id, kStatusItem);
    putU32(f, 3);
    w(std::move(f));
    w(resp(r.id, kStatusEnd));
  }
};

TEST(Serve, CorkedFramesLeaveTogetherAndBeforeTheirEnd) {
  struct tc {
    const char* name;
    corkEnd mode;
    uint32_t items;
    size_t writes;  // the held items leave in one
  };
  for (const tc& c : {tc{"uncorked", corkEnd::uncorked, 4, 3}, tc{"cancelled while corked", corkEnd::cancelled, 3, 2},
                      tc{"ended while corked: the end leaves with the items", corkEnd::endedCorked, 3, 1}}) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<CorkingOps>();
    ops->mode = c.mode;
    auto server = Server::New(nullptr, ops);
    auto fc = std::make_shared<testing::FakeConn>();
    std::thread serving([&] { (void)server->ServeConn(fc); });
    fc->push(req(7, op::Query));
    if (c.mode == corkEnd::cancelled) {
      // Nothing leaves while corked: the cancel finds the items still held.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(fc->written(), 0u);
      std::string cf = req(8, op::Cancel);
      putU64(cf, 7);
      fc->push(cf);
    }
    for (uint32_t i = 0; i < c.items; ++i) {
      std::string f = fc->next();
      auto h = respHeader(f);
      ASSERT_TRUE(h.has_value());
      ASSERT_EQ(h->status, kStatusItem);
      EXPECT_EQ(h->body.u32(), i);
    }
    std::string end = fc->next();
    auto h = respHeader(end);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->status, kStatusEnd);
    EXPECT_EQ(h->body.u32(), c.items);
    EXPECT_EQ(fc->batches(), 1u);
    EXPECT_EQ(fc->writes(), c.writes);
    (void)fc->Close();
    serving.join();
    server->Close();
  }
}

TEST(Serve, SameIDTwiceCancelsOnlyTheFirst) {
  auto ops = std::make_shared<testing::RecordingOps>();
  auto server = Server::New(nullptr, ops);
  auto fc = std::make_shared<testing::FakeConn>();
  std::thread serving([&] { (void)server->ServeConn(fc); });
  std::string q = req(7, op::Query);
  putU32(q, 1000000);
  putU32(q, 2);
  fc->push(q);
  EXPECT_EQ(respHeader(fc->next())->status, kStatusItem);
  fc->push(q);  // the same id again: it runs, but a Cancel cannot reach it
  std::string c = req(8, op::Cancel);
  putU64(c, 7);
  fc->push(c);
  // Both streams share id 7; one end frame arrives for the first, the second keeps producing.
  int ends = 0, itemsAfter = 0;
  for (int i = 0; i < 200 && itemsAfter < 20; ++i) {
    auto h = respHeader(fc->next());
    ASSERT_TRUE(h.has_value());
    if (h->status == kStatusEnd) ++ends;
    else if (ends > 0) ++itemsAfter;
  }
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(itemsAfter, 20);
  (void)fc->Close();
  serving.join();
  server->Close();
}

TEST(Serve, TraceHookSeesTracedRequests) {
  std::mutex mu;
  std::vector<std::pair<TracedRequest, TraceResult>> seen;
  ServeOptions opts;
  opts.Peer = "alice@submit01.example.org";
  opts.TraceRequest = [&](const base::ContextPtr& ctx, const TracedRequest& tr) -> TraceFinish {
    EXPECT_TRUE(tolvan::rpctrace::TraceContextFrom(ctx).IsValid());
    return [&, tr](const TraceResult& res) {
      std::lock_guard l(mu);
      seen.emplace_back(tr, res);
    };
  };
  TraceContext tc;
  tc.TraceID[3] = 9;
  tc.SpanID[1] = 4;
  tc.Flags = 1;
  Loopback lb(Transport::Stream, opts,
              {Client::WithPeerSessionAttrs(sessionAttrsFor(ServerFeatures())),
               Client::WithTraceSource([tc](const base::ContextPtr&) { return std::optional(tc); })});
  ASSERT_TRUE(lb.client->callCtx(base::Context::Background(), echo("x")).has_value());
  ASSERT_TRUE(lb.client->callCtx(base::Context::Background(), [](uint64_t id) { return req(id, op::Explain); }));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard l(mu);
      if (seen.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first.Op, "Diagnostics");
  EXPECT_EQ(seen[0].first.Peer, "alice@submit01.example.org");
  EXPECT_EQ(seen[0].first.Trace, tc);
  EXPECT_EQ(seen[0].second.Status, TraceStatus::OK);
  EXPECT_EQ(seen[0].second.Frames, 1);
  EXPECT_FALSE(seen[0].second.HasQuery);
  EXPECT_EQ(seen[1].second.Status, TraceStatus::Error);
}

// Answers Query (10) with one logged read of table jobs whose parse phase is
// recorded into the request's phases.
class loggingOps : public Operations {
 public:
  void streamed(Request& r, const FrameWriter& w) override {
    const auto t0 = collections::PhaseClock::now();
    collections::QueryPhases::Add(r.phases, collections::Phase::Parse, t0, t0 + std::chrono::milliseconds(2));
    QueryLog l;
    l.Op = "Query";
    l.Table = "jobs";
    l.Constraint = "true";
    l.Limit = 5;
    l.Rows = 3;
    l.Projection = 2;
    l.Duration = std::chrono::milliseconds(4);
    l.OrderAttr = "QDate";
    l.Desc = true;
    l.Scan.SegmentsTotal = 7;
    l.Columns.Counters.Rows = 3;
    l.Columns.Counters.PrunedSegs = 1;
    l.Scan.Phases = r.phases;
    l.Phases = r.phases;
    if (r.queryLog) (*r.queryLog)(l);
    w(resp(r.id, kStatusEnd));
  }
};

// The request r carrying a sampled trace context.
std::string sampled(std::string r) {
  TraceContext tc;
  tc.TraceID[0] = 1;
  tc.SpanID[0] = 2;
  tc.Flags = 1;
  appendTraceExt(r, tc);
  return r;
}

TEST(Serve, TracedRequestCarriesItsLoggedQuery) {
  auto server = Server::New(nullptr, std::make_shared<loggingOps>());
  auto fc = std::make_shared<testing::FakeConn>();
  std::mutex mu;
  std::vector<QueryLog> logged;  // guarded by mu
  std::promise<TraceResult> finished;
  ServeOptions opts;
  opts.Peer = "alice@submit01.example.org";
  opts.QueryLog = [&](const QueryLog& l) {
    std::lock_guard lock(mu);
    logged.push_back(l);
  };
  opts.TraceRequest = [&](const base::ContextPtr&, const TracedRequest&) -> TraceFinish {
    return [&](const TraceResult& res) { finished.set_value(res); };
  };
  base::Status served;
  std::thread serving([&] { served = server->ServeConnOpts(fc, opts); });

  // Untraced: logged, no finisher.
  fc->push(req(1, op::Query));
  EXPECT_EQ(respHeader(fc->next())->status, kStatusEnd);
  fc->push(sampled(req(2, op::Query)));
  EXPECT_EQ(respHeader(fc->next())->status, kStatusEnd);
  auto fut = finished.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const TraceResult res = fut.get();
  (void)fc->Close();
  serving.join();
  server->Close();

  ASSERT_TRUE(res.HasQuery);
  const TracedQuery& q = res.Query;
  EXPECT_EQ(q.Op, "Query");
  EXPECT_EQ(q.Table, "jobs");
  EXPECT_EQ(q.Limit, 5);
  EXPECT_EQ(q.Rows, 3);
  EXPECT_EQ(q.Projection, 2);
  EXPECT_EQ(q.Duration, std::chrono::milliseconds(4));
  EXPECT_EQ(q.OrderAttr, "QDate");
  EXPECT_TRUE(q.Desc);
  EXPECT_EQ(q.Scan.SegmentsTotal, 7);
  EXPECT_EQ(q.Scan.Phases, nullptr);
  EXPECT_EQ(q.Columns.Rows, 3);
  EXPECT_EQ(q.Columns.PrunedSegs, 1);
  EXPECT_EQ(q.Phases.Dur[static_cast<size_t>(collections::Phase::Parse)], std::chrono::milliseconds(2));
  EXPECT_EQ(res.Frames, 1);
  // The reply's write is the query's "write" phase.
  EXPECT_EQ(q.Phases.Dur[static_cast<size_t>(collections::Phase::Write)], res.WriteBlocked);

  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& l : logged) {
    EXPECT_EQ(l.Table, "jobs");
    EXPECT_EQ(l.User, "alice@submit01.example.org");
  }
  EXPECT_EQ(logged[0].Phases, nullptr);
  EXPECT_NE(logged[1].Phases, nullptr);
}

// A request with a trace context times its phases only when the hook
// returned a finisher to hand them to.
TEST(Serve, OnlyAFinishedTraceGetsAPhaseRecord) {
  struct traceCase {
    const char* name;
    bool hook;
    bool finisher;
    bool wantPhases;
  };
  const traceCase cases[] = {
      {"no hook", false, false, false},
      {"hook declines", true, false, false},
      {"hook finishes", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server::New(nullptr, std::make_shared<loggingOps>());
    auto fc = std::make_shared<testing::FakeConn>();
    std::mutex mu;
    std::vector<bool> hadPhases;  // guarded by mu
    ServeOptions opts;
    opts.QueryLog = [&](const QueryLog& l) {
      std::lock_guard lock(mu);
      hadPhases.push_back(l.Phases != nullptr);
    };
    if (c.hook) {
      const bool finish = c.finisher;
      opts.TraceRequest = [finish](const base::ContextPtr&, const TracedRequest&) -> TraceFinish {
        if (!finish) return {};
        return [](const TraceResult&) {};
      };
    }
    base::Status served;
    std::thread serving([&] { served = server->ServeConnOpts(fc, opts); });
    fc->push(sampled(req(1, op::Query)));
    EXPECT_EQ(respHeader(fc->next())->status, kStatusEnd);
    (void)fc->Close();
    serving.join();
    server->Close();
    std::lock_guard lock(mu);
    ASSERT_EQ(hadPhases.size(), 1u);
    EXPECT_EQ(hadPhases[0], c.wantPhases);
  }
}

// A short request's reply is not kept waiting for its span to be finished.
TEST(Serve, InlineReplyLeavesBeforeTheFinisherRuns) {
  auto server = Server::New(nullptr, std::make_shared<testing::RecordingOps>());
  auto fc = std::make_shared<testing::FakeConn>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::promise<int> frames;
  ServeOptions opts;
  opts.TraceRequest = [&](const base::ContextPtr&, const TracedRequest&) -> TraceFinish {
    return [&, released](const TraceResult& res) {
      (void)released.wait_for(std::chrono::seconds(60));
      finished.store(true);
      frames.set_value(res.Frames);
    };
  };
  base::Status served;
  std::thread serving([&] { served = server->ServeConnOpts(fc, opts); });
  fc->push(sampled(req(1, op::LookupRovel)));
  EXPECT_EQ(respHeader(fc->next())->status, kStatusOK);
  EXPECT_FALSE(finished.load());
  release.set_value();
  auto got = frames.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(got.get(), 1);
  (void)fc->Close();
  serving.join();
  server->Close();
}

TEST(Serve, CloseEndsConnectionsAndRefusesNewOnes) {
  auto ops = std::make_shared<testing::RecordingOps>();
  auto server = Server::New(nullptr, ops);
  server->CloseGrace = std::chrono::milliseconds(200);
  auto fc = std::make_shared<testing::FakeConn>();
  base::Status served;
  std::thread serving([&] { served = server->ServeConn(fc); });
  // A request that outlives Close: it holds what it uses and sees its context end.
  std::string q = req(3, op::Query);
  putU32(q, 1000000);
  putU32(q, 5);
  fc->push(q);
  EXPECT_EQ(respHeader(fc->next())->status, kStatusItem);
  const auto t0 = std::chrono::steady_clock::now();
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  serving.join();
  ASSERT_FALSE(served.has_value());
  auto fc2 = std::make_shared<testing::FakeConn>();
  auto st = server->ServeConn(fc2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrServerClosed));
  server.reset();  // the request task may still hold the server
}

TEST(Serve, RequestAfterCloseEndsTheConnection) {
  auto server = Server::New(nullptr, std::make_shared<testing::RecordingOps>());
  server->CloseGrace = std::chrono::milliseconds(50);
  auto fc = std::make_shared<testing::FakeConn>();
  base::Status served;
  std::promise<void> started;
  std::thread serving([&] {
    started.set_value();
    served = server->ServeConn(fc);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread closer([&] { server->Close(); });
  closer.join();
  serving.join();
  // The transport was closed by Close; the connection ended with its read error.
  ASSERT_FALSE(served.has_value());
}

// A session with no request for its idle time-out is closed by the server;
// one refused is told why on its first request and ended.
TEST(Serve, IdleSessionClosedAndRefusedSessionTold) {
  auto server = Server::New(nullptr, std::make_shared<testing::RecordingOps>());
  {
    auto fc = std::make_shared<testing::FakeConn>();
    ServeOptions opts;
    opts.IdleTimeout = std::chrono::milliseconds(300);
    std::promise<base::Status> served;
    std::thread serving([&] { served.set_value(server->ServeConnOpts(fc, opts)); });
    std::string unknown = req(5, op::Begin);
    unknown[8] = 120;
    fc->push(unknown);
    EXPECT_EQ(fc->next(), resp(5, kStatusBadRequest));
    // Nothing more arrives: the server ends the session by itself.
    auto done = served.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    serving.join();
  }
  {
    auto fc = std::make_shared<testing::FakeConn>();
    ServeOptions opts;
    opts.Refuse = "too many sessions (TEST_LIMIT = 1)";
    std::promise<base::Status> served;
    std::thread serving([&] { served.set_value(server->ServeConnOpts(fc, opts)); });
    fc->push(req(7, op::Diagnostics));
    EXPECT_EQ(fc->next(), respErr(7, "too many sessions (TEST_LIMIT = 1)"));
    base::Status st = served.get_future().get();
    serving.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "too many sessions (TEST_LIMIT = 1)");
  }
  server->Close();
}


// Query (10) runs until let through, one a permit, recording when it starts
// and how many run at once; Watch (12) runs until its request ends.
struct GatedOps : Operations {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  int permits = 0;
  int running = 0, most = 0, watching = 0;
  std::vector<uint64_t> started;

  void streamed(Request& r, const FrameWriter& w) override {
    if (r.code == static_cast<uint8_t>(op::Watch)) {
      {
        std::lock_guard l(mu);
        ++watching;
        cv.notify_all();
      }
      (void)r.ctx->WaitFor(std::chrono::seconds(60));
      return;
    }
    {
      std::unique_lock l(mu);
      started.push_back(r.id);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(60), [&] { return permits > 0; });
      --permits;
      --running;
    }
    w(resp(r.id, kStatusEnd));
  }
  bool waitUntil(const std::function<bool()>& cond) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), cond);
  }
  void let(int n) {
    std::lock_guard l(mu);
    permits += n;
    cv.notify_all();
  }
};

// A FakeConn that counts the messages the server has read.
class CountingConn final : public MsgConn {
 public:
  base::Status Close() override { return inner_.Close(); }
  base::Result<std::string> ReadMsg() override {
    auto m = inner_.ReadMsg();
    if (m) reads_.fetch_add(1);
    return m;
  }
  base::Status WriteMsg(std::string_view frame) override { return inner_.WriteMsg(frame); }
  base::Status WriteMsgs(std::span<const std::string> frames) override { return inner_.WriteMsgs(frames); }
  bool InputPending() override { return inner_.InputPending(); }
  testing::FakeConn& far() { return inner_; }
  int reads() const { return reads_.load(); }

 private:
  testing::FakeConn inner_;
  std::atomic<int> reads_{0};
};

bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

// A session pipelining more requests than it may run: the rest wait unread
// by any thread, start in arrival order as running ones end, and a Cancel of
// a waiting one answers it and it never runs. Past the queue's bound the
// session's next messages stay unread until it drains.
TEST(Serve, RequestsPastTheSessionCapWaitTheirTurn) {
  struct tc {
    const char* name;
    int64_t cap;
    size_t queueFrames;
    int sent;
    uint64_t cancel;  // 0: none
    int readBeforeRelease;  // the messages read while all wait
  };
  for (const tc& c : {tc{"queue holds all", 4, 1024, 40, 20, 41}, tc{"queue full", 2, 3, 7, 0, 5},
                      tc{"cap of one", 1, 1024, 5, 0, 5}}) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<GatedOps>();
    auto server = Server::New(nullptr, ops);
    auto conn = std::make_shared<CountingConn>();
    ServeOptions opts;
    opts.MaxRunning = c.cap;
    opts.QueueFrames = c.queueFrames;
    std::thread serving([&] { (void)server->ServeConnOpts(conn, opts); });
    std::vector<std::string> frames;
    for (int i = 1; i <= c.sent; ++i) frames.push_back(req(static_cast<uint64_t>(i), op::Query));
    if (c.cancel) {
      std::string cancel = req(1000, op::Cancel);
      putU64(cancel, c.cancel);
      frames.push_back(cancel);
    }
    conn->far().pushAll(std::move(frames));
    ASSERT_TRUE(ops->waitUntil([&] { return ops->running == c.cap; }));
    ASSERT_TRUE(eventually([&] { return conn->reads() == c.readBeforeRelease; }));
    if (c.cancel) {
      // The cancelled one is answered while everything still waits.
      std::string end = resp(c.cancel, kStatusEnd);
      putU32(end, 0);
      EXPECT_EQ(conn->far().next(), end);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(conn->reads(), c.readBeforeRelease);
    {
      std::lock_guard l(ops->mu);
      EXPECT_EQ(ops->started.size(), static_cast<size_t>(c.cap));
    }
    std::vector<uint64_t> want, ended;
    for (int i = 1; i <= c.sent; ++i)
      if (static_cast<uint64_t>(i) != c.cancel) want.push_back(static_cast<uint64_t>(i));
    // One ends at a time: the next to start is the oldest waiting.
    for (size_t n = static_cast<size_t>(c.cap) + 1; n <= want.size(); ++n) {
      ops->let(1);
      ASSERT_TRUE(ops->waitUntil([&] { return ops->started.size() == n; }));
    }
    ops->let(c.sent);
    for (size_t i = 0; i < want.size(); ++i) {
      auto h = respHeader(conn->far().next());
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->status, kStatusEnd);
      ended.push_back(h->id);
    }
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, want);
    {
      std::lock_guard l(ops->mu);
      // The first ones start together; the rest in arrival order, the cancelled one never.
      std::sort(ops->started.begin(), ops->started.begin() + std::min<ptrdiff_t>(c.cap, std::ssize(ops->started)));
      EXPECT_EQ(ops->started, want);
      EXPECT_EQ(ops->most, c.cap);
    }
    (void)conn->Close();
    serving.join();
    server->Close();
  }
}

// A request that runs long gives its reading to a worker: the session's
// next requests start and a Cancel of the long one is answered while it
// still runs.
TEST(Serve, ALongRequestHandsItsReadingOn) {
  auto ops = std::make_shared<GatedOps>();
  auto server = Server::New(nullptr, ops);
  auto fc = std::make_shared<testing::FakeConn>();
  std::thread serving([&] { (void)server->ServeConn(fc); });
  fc->push(req(1, op::Query));
  ASSERT_TRUE(ops->waitUntil([&] { return ops->running == 1; }));
  fc->pushAll({req(2, op::Query), req(3, op::Query)});
  ASSERT_TRUE(ops->waitUntil([&] { return ops->running == 3; }));
  std::string cancel = req(4, op::Cancel);
  putU64(cancel, 1);
  fc->push(cancel);
  std::string end = resp(1, kStatusEnd);
  putU32(end, 0);
  EXPECT_EQ(fc->next(), end);
  ops->let(3);
  std::vector<uint64_t> ended;
  for (int i = 0; i < 2; ++i) ended.push_back(testing::idOf(fc->next()));
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<uint64_t>{2, 3}));
  // Short requests go on being read by whichever thread reads now.
  for (uint64_t id = 10; id < 40; ++id) {
    fc->push(req(id, op::Query));
    ASSERT_TRUE(ops->waitUntil([&] { return ops->running == 1; }));
    ops->let(1);
    EXPECT_EQ(testing::idOf(fc->next()), id);
  }
  (void)fc->Close();
  serving.join();
  server->Close();
}

// Watches hold their threads for good: they do not count against the running
// cap, and have a cap of their own whose refusal names the setting.
TEST(Serve, WatchesRunBesideTheCapAndHaveTheirOwn) {
  auto ops = std::make_shared<GatedOps>();
  auto server = Server::New(nullptr, ops);
  auto fc = std::make_shared<testing::FakeConn>();
  ServeOptions opts;
  opts.MaxRunning = 2;
  opts.MaxWatches = 5;
  std::thread serving([&] { (void)server->ServeConnOpts(fc, opts); });
  std::vector<std::string> frames;
  for (uint64_t i = 1; i <= 5; ++i) frames.push_back(req(i, op::Watch));
  fc->pushAll(std::move(frames));
  ASSERT_TRUE(ops->waitUntil([&] { return ops->watching == 5; }));
  fc->pushAll({req(6, op::Query), req(7, op::Query)});
  ASSERT_TRUE(ops->waitUntil([&] { return ops->running == 2; }));
  fc->push(req(8, op::Watch));
  EXPECT_EQ(fc->next(), respErr(8, "this session has 5 watches open, its most (VELMARDB_SESSION_WATCHES = 5); "
                                   "stop one first"));
  ops->let(2);
  std::vector<uint64_t> ended;
  for (int i = 0; i < 2; ++i) ended.push_back(testing::idOf(fc->next()));
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<uint64_t>{6, 7}));
  (void)fc->Close();
  serving.join();
  server->Close();
  std::lock_guard l(ops->mu);
  EXPECT_EQ(ops->watching, 5);
}

}  // namespace
}  // namespace rovel::dbrpc
