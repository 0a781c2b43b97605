/*
 * Runs both ends of a connection inside one process over connected socket pairs, so the byte
 * stream, the size limit, deadlines, closing and the hand-over to Accept are checked with real
 * Tolvan messages. Some tests send or receive on the raw stream beneath a connection, to show what
 * its peer sees or to feed it what Write would refuse. Calls that block until the other side acts,
 * such as a read without data or DeliverWait, run in std::async, and their futures are collected
 * before the objects they use go away. Short sleeps merely give such a call time to block.
 */
#include "ha/consistent/stream_layer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tolvan/stream/stream.h"

namespace consistent {
namespace {

namespace ts = tolvan::stream;
using namespace std::chrono_literals;

// Two connected streams, optionally keyed as after a handshake.
struct Pair {
  // What is sent on a arrives at b, and the reverse. With keyed set, both ends get the same key,
  // since each must be able to open what the other seals.
  StreamPtr a, b;
  explicit Pair(bool keyed = false) {
    auto p = ts::SocketPair();
    EXPECT_TRUE(p.has_value());
    a = std::make_shared<ts::Stream>(std::shared_ptr<ts::NetConn>(std::move(p->first)));
    b = std::make_shared<ts::Stream>(std::shared_ptr<ts::NetConn>(std::move(p->second)));
    if (keyed) {
      EXPECT_TRUE(a->SetSymmetricKey(std::string(32, 'k')).has_value());
      EXPECT_TRUE(b->SetSymmetricKey(std::string(32, 'k')).has_value());
    }
  }
};

struct ConnPair {
  Pair p;
  std::shared_ptr<streamConn> a, b;
  explicit ConnPair(bool keyed = false) : p(keyed) {
    a = std::make_shared<streamConn>(p.a, stringAddr{"a:1"}, stringAddr{"b:2"});
    b = std::make_shared<streamConn>(p.b, stringAddr{"b:2"}, stringAddr{"a:1"});
  }
};

// Reads until n bytes came, or an error.
base::Result<std::string> readN(streamConn& c, size_t n) {
  // A Read may give fewer bytes than asked, as it serves at most what is left of one message, so
  // the loop goes on from got. An empty message adds 0 and the loop continues; an error drops the
  // bytes read so far.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = c.Read(out.data() + got, n - got);
    if (!k) return std::unexpected(k.error());
    got += *k;
  }
  return out;
}

// A deadline d from now, on the steady clock that the connection's deadlines use.
streamConn::TimePoint soon(std::chrono::milliseconds d) { return streamConn::Clock::now() + d; }

TEST(streamConn, ReadWithASmallBufferKeepsTheRest) {
  ConnPair c;
  ASSERT_TRUE(c.p.a->SendMessage(base::Context::Background(), "hello world").has_value());
  char buf[5];
  auto k = c.b->Read(buf, sizeof buf);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(std::string(buf, *k), "hello");
  // Served from what is left: a receive would wait for the deadline and fail.
  ASSERT_TRUE(c.b->SetReadDeadline(soon(50ms)).has_value());
  char rest[64];
  k = c.b->Read(rest, sizeof rest);
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(std::string(rest, *k), " world");
}

// Message borders do not show to the reader: 3 and 5 bytes sent apart come back as 8 in order.
TEST(streamConn, MessagesReadBackAsOneByteStream) {
  ConnPair c;
  ASSERT_EQ(c.a->Write("abc"), 3u);
  ASSERT_EQ(c.a->Write("defgh"), 5u);
  auto got = readN(*c.b, 8);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "abcdefgh");
}

// A result of 0 bytes is an empty message, not the end of the stream: the next Read still finds
// "x".
TEST(streamConn, EmptyWriteReadsAsZeroBytes) {
  ConnPair c;
  auto w = c.a->Write("");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 0u);
  ASSERT_EQ(c.a->Write("x"), 1u);
  char buf[8];
  auto k = c.b->Read(buf, sizeof buf);
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(*k, 0u);
  k = c.b->Read(buf, sizeof buf);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(std::string(buf, *k), "x");
}

// Run without and with a key, as both paths must split and join the frames of a message alike.
TEST(streamConn, WritesLargerThanAFrameArriveWhole) {
  for (bool keyed : {false, true}) {
    ConnPair c(keyed);
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes, so a lost or swapped block
    // shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
    // Reads at the same time as the write: three megabytes can fill the socket's buffers, and
    // Write would then block for want of a reader. The 4 extra bytes are for "tail", which must
    // follow the big message directly.
    auto reader = std::async(std::launch::async, [&] { return readN(*c.b, big.size() + 4); });
    auto w = c.a->Write(big);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(*w, big.size());
    ASSERT_EQ(c.a->Write("tail"), 4u);
    auto got = reader.get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == big + "tail") << "keyed " << keyed;
  }
}

// One byte above the limit is the smallest refused size: 16777216 + 1 = 16777217.
TEST(streamConn, WriteAbove16MiBIsRefusedAndSendsNothing) {
  ConnPair c;
  std::string huge(ts::kMaxMessageLength + 1, 'x');
  auto w = c.a->Write(huge);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "message too large: 16777217 bytes (max 16777216)");
  // The connection is still usable and nothing of the refused write arrived.
  ASSERT_EQ(c.a->Write("ok"), 2u);
  auto got = readN(*c.b, 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ok");
}

TEST(streamConn, ReceivingAbove16MiBFails) {
  ConnPair c;
  auto sender = std::async(std::launch::async, [&] {
    // Goes through the raw stream because Write refuses such a size. The frames are all partial,
    // so the message is never completed, and the Read has to fail on the size reached so far.
    const std::string frame(ts::kMaxFrameLength, 'y');
    for (int i = 0; i < 17; ++i) {
      if (!c.p.a->SendPartialMessage(base::Context::Background(), frame)) return;
    }
  });
  char buf[16];
  auto k = c.b->Read(buf, sizeof buf);
  ASSERT_FALSE(k.has_value());
  EXPECT_NE(k.error().message().find("message too large"), std::string::npos) << k.error().message();
  (void)c.b->Close();
  (void)c.a->Close();
  // Waits after both closes: a sender still blocked on a full socket fails then and returns, while
  // before them this could hang.
  sender.get();
}

// Covers a deadline that passes during a read, one already past before a write, and one cleared
// again.
TEST(streamConn, DeadlinesEndReadsAndWrites) {
  ConnPair c;
  ASSERT_TRUE(c.b->SetDeadline(soon(50ms)).has_value());
  char buf[4];
  auto k = c.b->Read(buf, sizeof buf);
  ASSERT_FALSE(k.has_value());
  EXPECT_TRUE(base::Is(k.error(), base::ErrDeadlineExceeded)) << k.error().message();

  ConnPair d;
  // Already past, so the write fails before its first frame. That is why the connection may stay
  // open here, whereas a send that fails midway closes it.
  ASSERT_TRUE(d.a->SetWriteDeadline(streamConn::Clock::now() - 1s).has_value());
  auto w = d.a->Write("late");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), base::ErrDeadlineExceeded)) << w.error().message();
  // Nothing was sent: the connection goes on once the deadline is cleared.
  EXPECT_FALSE(d.a->Done()->Closed());
  ASSERT_TRUE(d.a->SetWriteDeadline({}).has_value());
  ASSERT_EQ(d.a->Write("now"), 3u);
  auto now = readN(*d.b, 3);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, "now");

  // The zero time clears a deadline.
  ConnPair e;
  ASSERT_TRUE(e.b->SetReadDeadline(soon(10ms)).has_value());
  ASSERT_TRUE(e.b->SetReadDeadline({}).has_value());
  auto reader = std::async(std::launch::async, [&] { return readN(*e.b, 2); });
  // Longer than the 10 ms deadline set before, so the read would have failed by now if clearing it
  // had not worked.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(e.a->Write("hi"), 2u);
  auto got = reader.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "hi");
}

TEST(streamConn, CloseTwiceAndAfterwards) {
  ConnPair c;
  // Taken before the close: the signal is shared, so a holder sees it closed without asking the
  // connection again.
  auto done = c.a->Done();
  EXPECT_FALSE(done->Closed());
  EXPECT_TRUE(c.a->Close().has_value());
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(c.a->Close().has_value());
  EXPECT_FALSE(c.a->Write("x").has_value());
  // The peer sees the end of its stream.
  char buf[4];
  EXPECT_FALSE(c.b->Read(buf, sizeof buf).has_value());
  EXPECT_EQ(c.a->LocalAddr().String(), "a:1");
  EXPECT_EQ(c.a->RemoteAddr().String(), "b:2");
  EXPECT_EQ(c.a->RemoteAddr().Network(), "tolvan");
}

// The read has no deadline and no data, so nothing but the close can end it.
TEST(streamConn, CloseEndsABlockedRead) {
  ConnPair c;
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return c.b->Read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c.b->Close().has_value());
  EXPECT_FALSE(reader.get().has_value());
}

// Follows one stream through the whole hand-over: delivered, accepted, used for bytes, then closed
// by the accepting side.
TEST(StreamLayer, HandsOverAcceptedStreams) {
  StreamLayer layer("submit01.example.org:9618", nullptr);
  EXPECT_EQ(layer.Addr().String(), "submit01.example.org:9618");
  Pair p;
  // The accepted connection takes its remote address from the stream's peer address, while its
  // local one is the layer's advertised address.
  p.b->SetPeerAddr("submit02.example.org:9618");
  // DeliverWait returns once Accept has taken the connection, so calling it on this thread before
  // Accept would block for good.
  auto delivered = std::async(std::launch::async, [&] { return layer.DeliverWait(p.b); });
  auto conn = layer.Accept();
  ASSERT_TRUE(conn.has_value());
  auto done = delivered.get();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ((*conn)->LocalAddr().String(), "submit01.example.org:9618");
  EXPECT_EQ((*conn)->RemoteAddr().String(), "submit02.example.org:9618");
  // Bytes flow through the accepted connection.
  ASSERT_TRUE(p.a->SendMessage(base::Context::Background(), "raft").has_value());
  auto got = readN(**conn, 4);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "raft");
  // The handler's wait ends when the engine closes the connection.
  EXPECT_FALSE((*done)->Closed());
  auto waiter = std::async(std::launch::async, [&] { return (*done)->Wait(base::Context::Background()); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*conn)->Close().has_value());
  EXPECT_TRUE(waiter.get());
}

// A handler waiting on Done must also leave when its own context ends; false tells that apart from
// a closed connection.
TEST(StreamLayer, DoneWaitEndsWithTheContext) {
  DoneSignal d;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return d.Wait(c); });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_FALSE(waiter.get());
}

TEST(StreamLayer, CloseEndsAcceptAndWaitingHandOvers) {
  auto layer = std::make_unique<StreamLayer>("n1", nullptr);
  Pair p1, p2;
  auto accept = std::async(std::launch::async, [&] {
    // Takes the first hand-over only.
    auto c = layer->Accept();
    if (c) (void)(*c)->Close();
    return layer->Accept();
  });
  // Returns when the other thread's first Accept has taken p1, so that thread is on its way to the
  // second Accept before p2 is offered.
  auto d1 = layer->DeliverWait(p1.b);
  ASSERT_TRUE(d1.has_value());
  auto d2 = std::async(std::launch::async, [&] { return layer->DeliverWait(p2.b); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(layer->Close().has_value());
  auto second = accept.get();
  // Either the second hand-over was taken before the close, or both failed.
  auto handed = d2.get();
  // Accept and DeliverWait must agree: a connection is either taken and reported as delivered, or
  // refused on both sides.
  if (second.has_value()) {
    EXPECT_TRUE(handed.has_value());
  } else {
    EXPECT_EQ(second.error().message(), "consistent: raft stream layer closed");
    ASSERT_FALSE(handed.has_value());
    EXPECT_TRUE(base::Is(handed.error(), ErrLayerClosed));
    EXPECT_EQ(handed.error().message(), "consistent: raft stream layer closed");
    // The connection that was never taken is closed: its peer sees the end.
    auto peer = p2.a->ReceiveCompleteMessage(base::Context::Background());
    EXPECT_FALSE(peer.has_value());
  }
  EXPECT_TRUE(layer->Close().has_value());
  auto again = layer->Accept();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "consistent: raft stream layer closed");
  Pair p3;
  // A closed layer refuses at once instead of waiting, and closes the stream it was given, so the
  // caller has nothing left to clean up.
  auto late = layer->DeliverWait(p3.b);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrLayerClosed));
  EXPECT_FALSE(p3.b->IsConnected());
  layer.reset();
}

// The layer adds nothing of its own to a dial: address, timeout and error pass through unchanged,
// and the context carries a deadline.
TEST(StreamLayer, DialsThroughTheDialFunction) {
  StreamLayer none("n1", nullptr);
  auto no = none.Dial("n2", 1s);
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().message(), "consistent: no dialer configured");

  Pair p;
  std::vector<std::string> dialled;
  bool hadDeadline = false;
  StreamLayer layer("n1", [&](const base::ContextPtr& ctx, const std::string& addr,
                              std::chrono::nanoseconds timeout) -> base::Result<StreamPtr> {
    dialled.push_back(addr + " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    hadDeadline = ctx->Deadline().has_value();
    if (addr == "down") return std::unexpected(base::Error::New("dial down: connection refused"));
    return p.a;
  });
  auto c = layer.Dial("n2", 7s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(hadDeadline);
  EXPECT_EQ((*c)->LocalAddr().String(), "n1");
  EXPECT_EQ((*c)->RemoteAddr().String(), "n2");
  auto bad = layer.Dial("down", 1s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "dial down: connection refused");
  // One call for each Dial, the failed one included: 7s is recorded as "n2 7", so there was no
  // retry and no changed timeout.
  EXPECT_EQ(dialled, (std::vector<std::string>{"n2 7", "down 1"}));
}

}  // namespace
}  // namespace consistent
