/*
 * Drives a Client against a scripted peer and checks the frames it sends, the replies it accepts
 * and the errors it gives. Most tests start the blocking call on another thread, take the sent
 * frame to learn its id, push replies built by hand under that id, and then collect the future.
 * Taking the frame first fixes the order: the request has left before a reply, a cancel or a
 * failure follows. A request starts with an 8-byte id and an op byte, a reply with the id and a
 * 4-byte status. Later tests use a real socket pair, and the last ones check error texts with no
 * connection.
 */
#include "rovel/dbrpc/client/client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "rovel/collections/wire/format.h"
#include "rovel/dbrpc/testing/test_conn.h"
#include "tolvan/stream/net.h"

namespace rovel::dbrpc {
namespace {

using testing::FakeConn;

using Fixture = testing::FakeClient;
using testing::idOf;
using testing::item;

// Returns a builder, not a finished frame, because the client picks the id and passes it in when
// it sends.
FrameFn beginFrame() {
  return [](uint64_t id) { return req(id, op::Begin); };
}
// The fields after the op byte only fill the request out: the scripted peer reads nothing from it
// but the id, and the tests choose the replies themselves.
FrameFn queryFrame() {
  return [](uint64_t id) {
    std::string f = req(id, op::Query);
    putStr(f, "jobs");
    putI32(f, 0);
    putStr(f, "true");
    return f;
  };
}
// With a count, the end frame tells the client how many item frames should have come before it;
// with nullopt the body stays empty.
std::string end(uint64_t id, std::optional<uint32_t> n) {
  std::string f = resp(id, kStatusEnd);
  if (n) putU32(f, *n);
  return f;
}

// A new connection numbers its requests from 1, so the reply can be addressed to 1. The u64 after
// the status comes back unread in the reply's body.
TEST(Client, FirstIDIsOneAndReplyArrives) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  std::string sent = f.conn->next();
  EXPECT_EQ(idOf(sent), 1u);
  std::string r = resp(1, kStatusOK);
  putU64(r, 44);
  f.conn->push(r);
  auto got = call.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 0);
  EXPECT_EQ(got->body().u64(), 44u);
}

TEST(Client, ShortFramesAndStrays) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  (void)f.conn->next();
  // Seven bytes cannot hold the 8-byte id, so there is no call to fail and the pending one must go
  // on waiting.
  f.conn->push(std::string(7, '\x01'));  // ignored: no id
  f.conn->push(resp(99, kStatusOK));     // not pending: dropped
  // The id 1 is whole here but only two of the four status bytes follow, so the frame finds its
  // call and fails it. The explicit length 10 is needed because the literal holds zero bytes, at
  // which a plain C string would end.
  f.conn->push(std::string("\x01\0\0\0\0\0\0\0\0\0", 10));
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrShortFrame));
}

TEST(Client, StreamCountCheck) {
  // Three items arrive in both rounds. A claim of 3 agrees and gives the rows in order; a claim of
  // 4 turns the same rows into an error, so a lost frame cannot pass for a short result.
  for (uint32_t claimed : {3u, 4u}) {
    Fixture f;
    auto s = std::async(std::launch::async, [&] { return f.c->streamCtx(base::Context::Background(), queryFrame()); });
    uint64_t id = idOf(f.conn->next());
    for (int i = 0; i < 3; ++i) f.conn->push(item(id, "[a=" + std::to_string(i) + "]"));
    f.conn->push(end(id, claimed));
    auto got = s.get();
    if (claimed == 3) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, (std::vector<std::string>{"[a=0]", "[a=1]", "[a=2]"}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrStreamIncomplete));
      EXPECT_EQ(got.error().message(),
                "dbrpc: stream ended before its last frame: the server sent 4 frames before its terminator, 3 "
                "arrived");
    }
  }
}

TEST(Client, UncountedStreamEndsWithItsErrorFrame) {
  Fixture f;
  auto s = std::async(std::launch::async, [&] {
    // This request is built in place because it needs another op, whose stream is ended here by an
    // error frame instead of a counted end.
    return f.c->streamCtx(base::Context::Background(), [](uint64_t id) {
      std::string fr = req(id, op::Watch);
      putStr(fr, "jobs");
      return fr;
    });
  });
  uint64_t id = idOf(f.conn->next());
  f.conn->push(item(id, "[a=1]"));
  // The error frame finishes the stream by itself: no end frame follows, and the row that came
  // before it is not returned.
  f.conn->push(respErr(id, "no such table: jobs"));
  auto got = s.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dbrpc: no such table: jobs");
  // The entry is gone: a later frame with that id is a stray, and calls go on.
  f.conn->push(item(id, "late"));
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  uint64_t id2 = idOf(f.conn->next());
  f.conn->push(resp(id2, kStatusOK));
  EXPECT_TRUE(call.get().has_value());
}

TEST(Client, ConnectionLossFailsEverything) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  auto s = std::async(std::launch::async, [&] { return f.c->streamCtx(base::Context::Background(), queryFrame()); });
  (void)f.conn->next();
  (void)f.conn->next();
  // Both requests have been taken off the connection by now, so the failure meets one single call
  // and one stream that are waiting for replies.
  f.conn->fail(base::Error::New("read: connection reset by peer"));
  for (auto* st : {&call}) {
    auto got = st->get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "dbrpc: connection closed: read: connection reset by peer");
    EXPECT_TRUE(base::Is(got.error(), ErrConnClosed));
  }
  // The stream's future has another result type than the single call's, so it cannot share the
  // loop above.
  auto sg = s.get();
  ASSERT_FALSE(sg.has_value());
  EXPECT_TRUE(base::Is(sg.error(), ErrConnClosed));
  // The byte count is taken before the next call to show that a dead connection refuses it up
  // front: the call fails with the first cause and nothing more is written.
  const size_t before = f.conn->written();
  auto later = f.c->callCtx(base::Context::Background(), beginFrame());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "dbrpc: connection closed: read: connection reset by peer");
  EXPECT_EQ(f.conn->written(), before);
}

TEST(Client, ContextEndForgetsTheCall) {
  Fixture f;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture gives the task its own copy of the context pointer, taken from the structured
  // binding.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return f.c->callCtx(ctx, beginFrame()); });
  uint64_t id = idOf(f.conn->next());
  cancel();
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  f.conn->push(resp(id, kStatusOK));  // late: dropped
  auto call2 = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  uint64_t id2 = idOf(f.conn->next());
  // Consecutive ids show that the cancelled call sent nothing more: a Cancel frame would have
  // taken the id in between.
  EXPECT_EQ(id2, id + 1);
  f.conn->push(resp(id2, kStatusOK));
  EXPECT_TRUE(call2.get().has_value());
}

TEST(Client, AbandonSendsCancelWhenSupported) {
  // The attributes say what the peer supports. Without them the client would not send the Cancel
  // that this test waits for.
  Fixture f({Client::WithPeerSessionAttrs({{"DBProtocolVersion", "17"}, {"DBProtocolFeatures", "streamcancel"}})});
  int seen = 0;
  auto s = std::async(std::launch::async, [&] {
    return f.c->streamEachTrailer(base::Context::Background(), queryFrame(), [&](std::string_view) {
      // The first row makes seen 1 and returns true, the second makes it 2 and returns false, so
      // the stream is abandoned after exactly two rows. Stopping this way counts as success.
      return ++seen < 2;
    });
  });
  uint64_t id = idOf(f.conn->next());
  f.conn->push(item(id, "a"));
  f.conn->push(item(id, "b"));
  EXPECT_TRUE(s.get().has_value());
  std::string cancel = f.conn->next();
  // The 17 bytes are the 8-byte id, the op byte at index 8 and, from index 9, the 8-byte id of the
  // stream to cancel.
  ASSERT_EQ(cancel.size(), 17u);
  EXPECT_EQ(idOf(cancel), id + 1);  // a Cancel takes an id of its own
  EXPECT_EQ(static_cast<uint8_t>(cancel[8]), 89);
  EXPECT_EQ(idOf(cancel.substr(9)), id);
  for (int i = 0; i < 300; ++i) f.conn->push(item(id, "more"));  // drained, never blocking the reader
  // The count covers the two rows that were delivered and the 300 that were drained. The call
  // after it shows that the connection still serves others.
  f.conn->push(end(id, 302));
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  uint64_t id2 = idOf(f.conn->next());
  f.conn->push(resp(id2, kStatusOK));
  EXPECT_TRUE(call.get().has_value());
}

TEST(Client, NoExtensionsOrCancelsWithoutPeerAttrs) {
  // The trace ids are nonzero and the source returns this context on each call, so what decides
  // whether it is sent is the peer's attributes.
  TraceContext tc;
  tc.TraceID[0] = 1;
  tc.SpanID[0] = 1;
  tc.Flags = 1;
  Fixture f({Client::WithTraceSource([tc](const base::ContextPtr&) { return std::optional(tc); })});
  // Without attributes the answer is Unknown and not a refusal, which lets callers tell the two
  // cases apart.
  EXPECT_EQ(f.c->Supports("topk"), Support::Unknown);
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  std::string sent = f.conn->next();
  // The high bit of the op byte marks a frame that carries an extension. It must stay clear for a
  // peer that never announced frameext.
  EXPECT_EQ(static_cast<uint8_t>(sent[8]) & 0x80, 0);
  f.conn->push(resp(idOf(sent), kStatusOK));
  EXPECT_TRUE(call.get().has_value());

  Fixture g({Client::WithTraceSource([tc](const base::ContextPtr&) { return std::optional(tc); }),
             Client::WithPeerSessionAttrs({{"DBProtocolFeatures", "frameext"}})});
  auto call2 = std::async(std::launch::async, [&] { return g.c->callCtx(base::Context::Background(), beginFrame()); });
  std::string sent2 = g.conn->next();
  // A bare Begin is 9 bytes, the id and the op byte; the other 29 are the extension. The op byte
  // becomes 0x81, which is Begin's code 1 with the high bit set.
  EXPECT_EQ(sent2.size(), 9u + 27 + 2);
  EXPECT_EQ(static_cast<uint8_t>(sent2[8]), 0x81);
  g.conn->push(resp(idOf(sent2), kStatusOK));
  EXPECT_TRUE(call2.get().has_value());
}

TEST(Client, FailedWriteIsTheConnectionsEnd) {
  Fixture f;
  (void)f.conn->Close();  // the peer went away; nothing has read the transport since
  // The call runs on the test's own thread: the failed write must end it, since no reply will come
  // to wake it.
  auto got = f.c->callCtx(base::Context::Background(), beginFrame());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dbrpc: connection closed: test transport closed");
  EXPECT_TRUE(base::Is(got.error(), ErrConnClosed));
  // The error matches both the general sentinel and the transport's own cause, so a caller can
  // test for either.
  EXPECT_TRUE(base::Is(got.error(), testing::ErrTestClosed));
  auto raw = f.c->sendRaw(req(1, op::Abort));
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(base::Is(raw.error(), ErrConnClosed));
}

// The big request takes 9 + 100 = 109 bytes against a limit of 64, while a Begin takes 9. A frame
// refused for its size must not be treated as a broken connection.
TEST(Client, TooLargeRequestFailsOnlyItsCall) {
  Fixture f;
  f.conn->setLimit(64);
  auto big = f.c->callCtx(base::Context::Background(), [](uint64_t id) {
    std::string fr = req(id, op::NewRovel);
    fr.append(100, 'x');
    return fr;
  });
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrFrameTooLarge));
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  uint64_t id = idOf(f.conn->next());
  f.conn->push(resp(id, kStatusOK));
  EXPECT_TRUE(call.get().has_value());
}

// Requests sent under a hold leave together, in the order sent, when the
// thread first waits or the hold ends; one too large to hold leaves after them.
TEST(Client, HeldSendsLeaveInOneWriteWhenTheThreadWaits) {
  const auto bgc = base::Context::Background();
  auto sendBegin = [&](Fixture& f) { return *f.c->sendSingle(bgc, beginFrame(), true); };
  {
    // The wait writes what is held; the replies come back to their calls.
    Fixture f;
    // The optional lets the hold end at a chosen point, before its scope does.
    std::optional<Client::SendHold> hold(std::in_place, f.c);
    StreamCall a = sendBegin(f), b = sendBegin(f);
    EXPECT_EQ(f.conn->written(), 0u);
    auto got = std::async(std::launch::async, [&] {
      // The replies are awaited in the reverse of the order sent, so each one must reach its call
      // by id and not by arrival.
      auto rb = f.c->singleReply(bgc, b);
      auto ra = f.c->singleReply(bgc, a);
      return rb.has_value() && ra.has_value();
    });
    // The async thread holds nothing: this one must wait for the write.
    EXPECT_EQ(f.conn->written(), 0u);
    hold.reset();
    // One write carried both frames, yet next still hands them out one at a time, in the order
    // they were sent.
    EXPECT_EQ(f.conn->writes(), 1u);
    EXPECT_EQ(idOf(f.conn->next()), a.id);
    EXPECT_EQ(idOf(f.conn->next()), b.id);
    f.conn->pushAll({resp(a.id, kStatusOK), resp(b.id, kStatusOK)});
    EXPECT_TRUE(got.get());
  }
  {
    // A wait on the holding thread writes first; an inner hold holds nothing of its own.
    Fixture f;
    Client::SendHold outer(f.c);
    StreamCall a = sendBegin(f);
    { Client::SendHold inner(f.c); }
    StreamCall b = sendBegin(f);
    // The end of the inner hold must not write the outer one's request. Were it to do so, bytes
    // would show up here.
    EXPECT_EQ(f.conn->written(), 0u);
    // The peer needs its own thread because the test thread blocks in singleReply. It gets its two
    // frames only if that wait writes them first; otherwise both sides would wait for ever.
    auto peer = std::async(std::launch::async, [&] {
      uint64_t x = idOf(f.conn->next()), y = idOf(f.conn->next());
      f.conn->pushAll({resp(x, kStatusOK), resp(y, kStatusOK)});
      return std::pair{x, y};
    });
    EXPECT_TRUE(f.c->singleReply(bgc, a).has_value());
    EXPECT_TRUE(f.c->singleReply(bgc, b).has_value());
    EXPECT_EQ(peer.get(), (std::pair{a.id, b.id}));
    EXPECT_EQ(f.conn->writes(), 1u);
  }
  {
    // Too large to hold: the held request leaves first, then this one.
    Fixture f;
    Client::SendHold hold(f.c);
    StreamCall a = sendBegin(f);
    auto big = *f.c->sendSingle(bgc, [](uint64_t id) {
      std::string fr = req(id, op::NewRovel);
      fr.append(100 * 1024, 'x');
      return fr;
    });
    // The hold is still alive here, so both writes were caused by the second request: one to empty
    // the hold and one for itself.
    EXPECT_EQ(f.conn->writes(), 2u);
    EXPECT_EQ(idOf(f.conn->next()), a.id);
    EXPECT_EQ(idOf(f.conn->next()), big.id);
    // The peer never answers these requests, so the test gives the calls up itself.
    f.c->cancelPending(a.id);
    f.c->cancelPending(big.id);
  }
  {
    // A hold keeps at most 256 KiB: five requests of 60 KiB leave as four, then one.
    Fixture f;
    std::vector<StreamCall> calls;
    {
      Client::SendHold hold(f.c);
      for (int i = 0; i < 5; i++)
        calls.push_back(*f.c->sendSingle(bgc, [](uint64_t id) {
          std::string fr = req(id, op::NewRovel);
          fr.append(60 * 1024, 'x');
          return fr;
        }));
      // Four requests take about 240 KiB and fit; the fifth would bring the hold to about 300 KiB,
      // so the four are written and the fifth is held until the scope ends.
      EXPECT_EQ(f.conn->writes(), 1u);
    }
    EXPECT_EQ(f.conn->writes(), 2u);
    for (const StreamCall& c : calls) {
      EXPECT_EQ(idOf(f.conn->next()), c.id);
      f.c->cancelPending(c.id);
    }
  }
  {
    // The peer went away while the requests were held: the wait fails as the
    // connection's end, and later calls fail too.
    Fixture f;
    Client::SendHold hold(f.c);
    StreamCall a = sendBegin(f);
    (void)f.conn->Close();
    auto got = f.c->singleReply(bgc, a);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrConnClosed));
    // The first failure came from a held write, but it ends the connection for every later call
    // just as a direct write would.
    EXPECT_FALSE(f.c->callCtx(bgc, beginFrame()).has_value());
  }
}

TEST(Client, CloseFailsLaterCallsWhenIdle) {
  Fixture f;
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  uint64_t id = idOf(f.conn->next());
  f.conn->push(resp(id, kStatusOK));
  ASSERT_TRUE(call.get().has_value());
  // The only call has its reply by now, so Close finds nothing pending.
  ASSERT_TRUE(f.c->Close().has_value());
  auto later = f.c->callCtx(base::Context::Background(), beginFrame());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "dbrpc: connection closed: test transport closed");
}

TEST(Client, RecvStatsCountFramesOfTheCall) {
  Fixture f;
  auto stats = std::make_shared<RecvStats>();
  auto ctx = WithRecvStats(base::Context::Background(), stats);
  auto s = std::async(std::launch::async, [&] { return f.c->streamCtx(ctx, queryFrame()); });
  uint64_t id = idOf(f.conn->next());
  f.conn->push(item(id, "a"));
  f.conn->push(end(id, 1));
  ASSERT_TRUE(s.get().has_value());
  // The end frame counts as well as the item, giving 2 frames.
  EXPECT_EQ(stats->Frames(), 2);
  // Each frame has a 12-byte header of id and status. The item adds 5 bytes for its one-letter
  // text, the end frame 4 for its count: 17 + 16 = 33.
  EXPECT_EQ(stats->Bytes(), 12 + 5 + 16);
}

TEST(Client, ObserverSeesSingleCalls) {
  // The counters are declared before the fixture and so outlive it, since the observer holds
  // references to them. They are atomic because the observer need not run on the test's thread.
  std::atomic<int> seen{0};
  std::atomic<int> code{0};
  Fixture f({Client::WithObserver([&](const CallStats& cs) {
    code = cs.Op;
    seen.fetch_add(1);
  })});
  auto call = std::async(std::launch::async, [&] { return f.c->callCtx(base::Context::Background(), beginFrame()); });
  uint64_t id = idOf(f.conn->next());
  f.conn->push(resp(id, kStatusOK));
  ASSERT_TRUE(call.get().has_value());
  EXPECT_EQ(seen.load(), 1);
  // This is Begin's op code, the same 1 that goes out in the request.
  EXPECT_EQ(code.load(), 1);
}

// A client over a real socket, where a caller reads its own replies, with
// the peer's side of the socket to answer as a server would.
struct SocketPair {
  std::shared_ptr<Client> c;
  std::unique_ptr<MsgConn> peer;
  SocketPair() {
    int fds[2];
    // The ASSERT macros return from the function they are in, which a constructor or a function
    // with a result cannot do, so the helpers here use EXPECT.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    c = Client::NewClient(NewStreamConn(std::make_shared<tolvan::stream::NetConn>(fds[0])));
    peer = NewStreamConn(std::make_shared<tolvan::stream::NetConn>(fds[1]));
  }
  uint64_t nextID() {
    auto m = peer->ReadMsg();
    EXPECT_TRUE(m.has_value());
    // A failed read gives 0, which matches no request because ids start at 1.
    return m ? idOf(*m) : 0;
  }
  void send(const std::string& f) { EXPECT_TRUE(peer->WriteMsg(f).has_value()); }
};

// Nothing keeps the cancel function, so the context is of the kind that can end but is not ended
// by the test.
base::ContextPtr cancellable() { return base::Context::WithCancel(base::Context::Background()).first; }

TEST(Client, CallersReadTheirOwnRepliesOverASocket) {
  // Whatever the context, single calls and streams get their replies, also
  // with two callers on one connection, a stream read slowly beside calls.
  for (bool canEnd : {false, true}) {
    SCOPED_TRACE(canEnd ? "context can end" : "background context");
    SocketPair p;
    auto ctx = canEnd ? cancellable() : base::Context::Background();
    auto streamed = std::async(std::launch::async, [&] {
      std::vector<std::string> got;
      auto st = p.c->streamEachTrailer(ctx, queryFrame(), [&](std::string_view s) {
        got.emplace_back(s);
        // The pause makes the stream's reader take at least 600 ms for 300 rows, so frames pile up
        // while the calls below run.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
      });
      EXPECT_TRUE(st.has_value());
      return got;
    });
    // The stream's request is read before a call starts; otherwise its id could be confused with a
    // call's.
    const uint64_t sid = p.nextID();
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {  // past the stream queue's room
      want.push_back("[a=" + std::to_string(i) + "]");
      p.send(item(sid, want.back()));
    }
    for (uint64_t n = 0; n < 20; ++n) {
      auto call = std::async(std::launch::async, [&] { return p.c->callCtx(ctx, beginFrame()); });
      const uint64_t id = p.nextID();
      std::string r = resp(id, kStatusOK);
      // Each reply carries its round number, so one delivered to the wrong call would show in the
      // comparison below.
      putU64(r, n);
      p.send(r);
      auto got = call.get();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->body().u64(), n);
    }
    p.send(end(sid, 300));
    EXPECT_EQ(streamed.get(), want);
  }
}

TEST(Client, ACallerReadingItsOwnReplyLeavesWhenItsContextEnds) {
  SocketPair p;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return p.c->callCtx(ctx, beginFrame()); });
  const uint64_t id = p.nextID();
  // The request has already been read from the socket, so the cancel finds the caller waiting for
  // its reply.
  cancel();  // the peer stays silent: the caller must not wait on the socket
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  // The late reply is dropped; the connection serves the next call.
  p.send(resp(id, kStatusOK));
  auto next = std::async(std::launch::async, [&] { return p.c->callCtx(cancellable(), beginFrame()); });
  const uint64_t id2 = p.nextID();
  p.send(resp(id2, kStatusOK));
  EXPECT_TRUE(next.get().has_value());
}

TEST(Client, AnAbandonedStreamDoesNotHoldTheClient) {
  // Its frames are drained by the reader thread: a client nobody holds any
  // more ends, though the peer has not ended the stream.
  SocketPair p;
  std::weak_ptr<Client> weak = p.c;
  auto st = std::async(std::launch::async, [&] {
    return p.c->streamEachTrailer(base::Context::Background(), queryFrame(), [](std::string_view) { return false; });
  });
  const uint64_t sid = p.nextID();
  p.send(item(sid, "[a=1]"));
  EXPECT_TRUE(st.get().has_value());
  // This row arrives after the stream was abandoned, so the reader thread has something to drain
  // when the last owner lets go.
  p.send(item(sid, "[a=2]"));
  p.c.reset();
  // The check follows the reset at once: the reader thread may not own the client, not even while
  // it drains.
  EXPECT_TRUE(weak.expired());
}

TEST(ServerErrorTest, PrefixesCompareEqual) {
  auto e = ServerError{"read-only table \"jobs\": NewRovel not permitted"}.Error();
  EXPECT_EQ(e.message(), "dbrpc: read-only table \"jobs\": NewRovel not permitted");
  // A server's error is recognised by the start of its text. The full words match the sentinel
  // here, while the bare "read-only" further down is too short to match.
  EXPECT_TRUE(base::Is(e, ErrTableReadOnly));
  EXPECT_FALSE(base::Is(e, ErrArchiveTable));
  ASSERT_NE(AsServerError(e), nullptr);
  // Msg keeps the server's words without the "dbrpc: " that the error's message puts in front.
  EXPECT_EQ(AsServerError(e)->Msg, "read-only table \"jobs\": NewRovel not permitted");
  EXPECT_FALSE(base::Is(ServerError{"read-only"}.Error(), ErrTableReadOnly));
  EXPECT_TRUE(base::Is(ServerError{"too deep: x"}.Error(), rovel::wire::ErrValueTooDeep));
  EXPECT_TRUE(serverErrorIs("internal error: boom", ErrInternal));
  EXPECT_FALSE(serverErrorIs("internal error: boom", ErrCursorExpired));
}

TEST(ServerErrorTest, StatusErr) {
  // Status -4 stands for a bad request even with an empty body, and an unknown status such as 7
  // keeps its number in the message. Status -1 takes its text from the body.
  EXPECT_TRUE(base::Is(statusErr(-4, reader()), ErrBadRequest));
  EXPECT_EQ(statusErr(7, reader()).message(), "dbrpc: status 7");
  std::string body;
  putStr(body, "no such transaction");
  EXPECT_EQ(statusErr(-1, reader(body)).message(), "dbrpc: no such transaction");
  // One byte is too short to hold a string, so the error is still a ServerError but its text is
  // empty.
  EXPECT_EQ(AsServerError(statusErr(-1, reader("\x05")))->Msg, "");
}

TEST(ServerErrorTest, SystemKeyRefusal) {
  EXPECT_EQ(systemKeyRefusal(op::NewRovel, ""), "");
  EXPECT_EQ(systemKeyRefusal(op::NewRovel, "job1"), "");
  // The key starts with a zero byte, so its length is given explicitly. The refusal prints that
  // byte in escaped form to keep the message readable.
  EXPECT_EQ(systemKeyRefusal(op::NewRovel, std::string("\0abcd", 5)),
            "system key: NewRovel \"\\x00abcd\": clients may not write system keys");
  // The prefix added here is the one by which the ServerError test above recognises
  // ErrValueTooDeep, so the error survives the trip as text.
  EXPECT_EQ(refusalMsg(base::Error::Wrap("encode", rovel::wire::ErrValueTooDeep)),
            "too deep: encode: wire: value nests too deeply to store");
}

}  // namespace
}  // namespace rovel::dbrpc
