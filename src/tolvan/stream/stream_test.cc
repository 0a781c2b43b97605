/*
 * Runs connected streams against each other and checks exact wire bytes, sizes, digests and error
 * texts, then does the same for port texts and keepalive options on real TCP sockets. Bytes are
 * either received through the peer stream or read raw, which takes them off the connection before
 * that stream sees them. Both ends must have the same frames behind them when they are keyed,
 * because the first sealed frame authenticates the digests of that traffic. Sends that may not fit
 * the socket buffers run on a second thread while the test thread receives.
 */
#include "tolvan/stream/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "tolvan/stream/test_pair.h"

namespace tolvan::stream {
namespace {

using testing::hexOf;
using testing::StreamPair;
using namespace std::chrono_literals;

TEST(Stream, ClearFrameGoldenBytes) {
  StreamPair p;
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "hi").has_value());
  ASSERT_TRUE(p.a->SendPartialMessage(p.ctx, "").has_value());
  // 01 is the flag of a last frame, 00000002 the big-endian length, 6869 the text. The empty
  // partial frame still costs its 5-byte head, so 7 + 5 = 12 bytes are counted.
  EXPECT_EQ(hexOf(p.rawAtB(7)), "01000000026869");
  EXPECT_EQ(hexOf(p.rawAtB(5)), "0000000000");
  EXPECT_EQ(p.a->BytesSent(), 12u);
}

TEST(Stream, HeldFramesLeaveTogetherOnFlush) {
  StreamPair p;
  p.key();
  p.a->HoldWrites();
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "reply").has_value());
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "post").has_value());
  EXPECT_EQ(p.cb->Buffered(), 0u);
  char probe;
  // MSG_PEEK would leave arrived bytes in place, and MSG_DONTWAIT makes an empty socket return -1
  // at once instead of blocking the test.
  EXPECT_EQ(::recv(p.cb->fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "nothing may leave before the flush";
  ASSERT_TRUE(p.a->FlushHeld(p.ctx).has_value());
  // Order matters beyond the texts: the first sealed frame carries the sender's IV and the second
  // does not, so swapped frames could not be opened.
  auto first = p.b->ReceiveFrame(p.ctx);
  auto second = p.b->ReceiveFrame(p.ctx);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, "reply");
  EXPECT_EQ(*second, "post");
  // Holding ended with the flush: the next frame goes out at once.
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "later").has_value());
  EXPECT_EQ(p.b->ReceiveFrame(p.ctx).value_or(""), "later");
  // Flushing again with nothing held succeeds.
  EXPECT_TRUE(p.a->FlushHeld(p.ctx).has_value());
}

TEST(Stream, FrameLimitOnSend) {
  StreamPair p;
  std::string big(kMaxFrameLength + 1, 'x');
  auto s = p.a->SendMessage(p.ctx, big);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "message too large: 1048577 bytes on the wire (max 1048576)");
  // The size is checked before anything is written, so the count stays 0 and the stream can still
  // send the full-size frame below.
  EXPECT_EQ(p.a->BytesSent(), 0u);
  big.pop_back();
  // A 1 MiB frame may fill the socket buffers and block until the peer reads, so sending and
  // receiving on one thread could hang.
  std::thread t([&] { EXPECT_TRUE(p.a->SendMessage(p.ctx, big).has_value()); });
  auto got = p.b->ReceiveFrame(p.ctx);
  // Joined before the ASSERT: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxFrameLength);
}

TEST(Stream, RefusedHeads) {
  struct Case {
    std::string head;
    std::string want;
  };
  // Length bytes 00 10 00 01 are 0x100001 = 1048577, one over the limit. The second head is bad in
  // both flag (0x0b = 11) and length and expects the length error, so length is checked first. The
  // explicit size 5 is needed because the literals contain zero bytes.
  std::vector<Case> cases = {
      {std::string("\x01\x00\x10\x00\x01", 5), "message too large: 1048577 bytes (max 1048576)"},
      {std::string("\x0b\x00\x10\x00\x01", 5), "message too large: 1048577 bytes (max 1048576)"},
      {std::string("\x0b\x00\x00\x00\x00", 5), "invalid end flag: 11"},
  };
  for (const auto& c : cases) {
    StreamPair p;
    // Only the head is sent. An oversized length must be refused without waiting for its payload,
    // or the receive would hang.
    ASSERT_TRUE(p.ca->Write(c.head.data(), c.head.size()).has_value());
    auto f = p.b->ReceiveFrameWithEnd(p.ctx);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.want);
  }
}

// Flag 5 lies in the accepted range 2..10. ReadFrame counts it as the end of a message, while
// ReceiveCompleteMessage takes only 0 and 1, so one identical frame is sent for each reader.
TEST(Stream, OtherEndFlags) {
  StreamPair p;
  ASSERT_TRUE(p.a->sendMessageWithEnd(p.ctx, "x", 5).has_value());
  ASSERT_TRUE(p.a->sendMessageWithEnd(p.ctx, "y", 5).has_value());
  auto f = p.b->ReadFrame(p.ctx);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->second);
  auto m = p.b->ReceiveCompleteMessage(p.ctx);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "unexpected end flag: 5");
}

TEST(Stream, ReassemblyLimit) {
  for (size_t extra : {0, 1}) {
    StreamPair p;
    std::thread t([&] {
      std::string piece(kMaxFrameLength, 'a');
      // 16 pieces of 1048576 bytes make exactly 16777216, the limit. The closing frame adds 0
      // bytes, which is allowed, or 1, which is refused.
      for (int i = 0; i < 16; i++) (void)p.a->SendPartialMessage(p.ctx, piece);
      (void)p.a->SendMessage(p.ctx, std::string(extra, 'b'));
    });
    auto m = p.b->ReceiveCompleteMessage(p.ctx);
    t.join();
    if (extra == 0) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->size(), kMaxMessageLength);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), "message too large: reassembly exceeds 16777216 bytes");
    }
  }
}

TEST(Stream, SealedFramesAndSizes) {
  StreamPair p;
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "clear").has_value());
  // The clear frame has to be consumed before the raw reads below, or its bytes would come first
  // in them.
  ASSERT_TRUE(p.b->ReceiveFrame(p.ctx).has_value());
  p.key();
  // First sealed frame: IV + ciphertext + tag; later ones without the IV.
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "").has_value());
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "").has_value());
  std::string h1 = p.rawAtB(5 + 32);
  std::string h2 = p.rawAtB(5 + 16);
  // Empty plaintext leaves only the overhead in the length field: 0x20 = 32 is IV plus tag, 0x10 =
  // 16 the tag alone.
  EXPECT_EQ(hexOf(h1.substr(0, 5)), "0100000020");
  EXPECT_EQ(hexOf(h2.substr(0, 5)), "0100000010");
  // Limits of a sealing stream's plaintext.
  StreamPair q;
  q.key();
  // The wire limit includes the overhead: 1048545 + 32 = 1048577 is one too many, 1048544 just
  // fits. The refusal must not use up the first-frame state, since the next send still has to
  // carry the IV.
  auto tooBig = q.a->SendMessage(q.ctx, std::string(1048545, 'x'));
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().message(), "message too large: 1048577 bytes on the wire (max 1048576)");
  std::thread t([&] {
    EXPECT_TRUE(q.a->SendMessage(q.ctx, std::string(1048544, 'x')).has_value());
    EXPECT_TRUE(q.a->SendMessage(q.ctx, std::string(1048560, 'y')).has_value());
  });
  auto f1 = q.b->ReceiveFrame(q.ctx);
  auto f2 = q.b->ReceiveFrame(q.ctx);
  t.join();
  ASSERT_TRUE(f1.has_value() && f2.has_value());
  EXPECT_EQ(f1->size(), 1048544u);
  EXPECT_EQ(*f2, std::string(1048560, 'y'));
  // Later frames add only the tag, so 1048560 + 16 fits and 1048561 + 16 = 1048577 does not.
  EXPECT_FALSE(q.a->SendMessage(q.ctx, std::string(1048561, 'y')).has_value());
}

TEST(Stream, RoundTripBothWaysSealed) {
  StreamPair p;
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "hello").has_value());
  ASSERT_TRUE(p.b->ReceiveFrame(p.ctx).has_value());
  ASSERT_TRUE(p.b->SendMessage(p.ctx, "back").has_value());
  ASSERT_TRUE(p.a->ReceiveFrame(p.ctx).has_value());
  p.key();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(p.a->SendMessage(p.ctx, "ping" + std::to_string(i)).has_value());
    auto got = p.b->ReceiveFrame(p.ctx);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "ping" + std::to_string(i));
    ASSERT_TRUE(p.b->SendMessage(p.ctx, "pong").has_value());
    auto back = p.a->ReceiveFrame(p.ctx);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "pong");
  }
  // The digests match crosswise: what one side sent is what the other received.
  EXPECT_EQ(p.a->finalSendDigest(), p.b->finalRecvDigest());
  EXPECT_EQ(p.a->finalRecvDigest(), p.b->finalSendDigest());
}

TEST(Stream, ChangedByteBeforeKeyingFailsFirstSealedFrame) {
  StreamPair p;
  // a's frame reaches b with one payload byte changed on the way.
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "policy").has_value());
  std::string raw = p.rawAtB(11);
  // Index 7 is the third payload byte: 'l' (0x6c) becomes 'm' (0x6d). The head is intact, so the
  // frame is still received and only the digest differs.
  raw[7] ^= 1;
  auto relay = SocketPair();
  ASSERT_TRUE(relay.has_value());
  ASSERT_TRUE(relay->first->Write(raw.data(), raw.size()).has_value());
  Stream b(std::move(relay->second));
  ASSERT_TRUE(b.ReceiveFrame(p.ctx).has_value());
  // Keyed alike; b's view of the transcript differs from a's.
  ASSERT_TRUE(p.a->SetSymmetricKey(std::string(32, 'k')).has_value());
  ASSERT_TRUE(b.SetSymmetricKey(std::string(32, 'k')).has_value());
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "sealed").has_value());
  // Head, six bytes of ciphertext, IV and tag. They are forwarded unchanged, so decryption fails
  // because of the differing digests alone.
  std::string sealed = p.rawAtB(5 + 6 + 32);
  ASSERT_TRUE(relay->first->Write(sealed.data(), sealed.size()).has_value());
  auto got = b.ReceiveFrame(p.ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "failed to decrypt message: AES-GCM decryption failed: cipher: message authentication failed");
}

TEST(Stream, DigestOfNothingIsZeros) {
  StreamPair p;
  p.a->FinalizeDigests();
  // Without any frame the frozen digest is 32 zero bytes, not the SHA-256 of empty input.
  EXPECT_EQ(p.a->finalSendDigest(), std::string(32, '\0'));
  EXPECT_EQ(p.a->finalRecvDigest(), std::string(32, '\0'));
  // Frozen digests take nothing more.
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "x").has_value());
  EXPECT_EQ(p.a->finalSendDigest(), std::string(32, '\0'));
}

TEST(Stream, ZeroLengthFrameRefusedOnceKeyed) {
  StreamPair p;
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "").has_value());
  EXPECT_TRUE(p.b->ReceiveFrame(p.ctx).has_value());
  p.key();
  // With sealing off, the empty frame really has length 0 on the wire; a sealed one would hold at
  // least its tag. The receiver refuses it because it is keyed, although its own sealing is off
  // too.
  p.a->SetEncrypted(false);
  p.b->SetEncrypted(false);
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "").has_value());
  auto f = p.b->ReceiveFrame(p.ctx);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "zero-length frame on encrypted stream");
}

TEST(Stream, NonceAndPacketLimit) {
  StreamPair p;
  std::array<uint8_t, 16> iv;
  iv.fill(7);
  iv[0] = iv[1] = iv[2] = iv[3] = 0xff;
  // The counter is added to the first four IV bytes as a 32-bit number: 0xffffffff + 1 wraps to 0,
  // and nothing carries into the fifth byte, which stays 07.
  auto n = p.a->nonceForTest(iv, 1);
  EXPECT_EQ(hexOf(std::string_view(reinterpret_cast<const char*>(n.data()), 16)),
            "00000000070707070707070707070707");
  p.key();
  // This is the largest uint32_t. Counting past it would wrap and repeat nonces under the same
  // key, which GCM does not tolerate, so the send is refused with nothing written.
  p.a->setEncryptCounterForTest(4294967295u);
  auto s = p.a->SendMessage(p.ctx, "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to encrypt message: hit maximum number of packets per connection");
  EXPECT_EQ(p.a->BytesSent(), 0u);
}

TEST(Stream, BadKeyLength) {
  StreamPair p;
  auto s = p.a->SetSymmetricKey("short");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "AES-256-GCM requires a 32-byte key, got 5 bytes");
  EXPECT_FALSE(p.a->keyed());
}

TEST(Stream, Secrets) {
  StreamPair p;
  ASSERT_TRUE(p.a->PutSecret(p.ctx, "pw").has_value());
  // The length 3 covers "pw" and a terminating zero byte.
  EXPECT_EQ(hexOf(p.rawAtB(8)), "0100000003707700");
  // The literal is split because a hex escape takes in all hex digits after it, so "\x02ab" would
  // be a single escape. On receipt the terminator is optional and at most one is removed: "ab"
  // stays "ab", and "ab" with two zeros keeps one.
  ASSERT_TRUE(p.ca->Write("\x01\x00\x00\x00\x02" "ab", 7).has_value());
  ASSERT_TRUE(p.ca->Write("\x01\x00\x00\x00\x04" "ab\0\0", 9).has_value());
  EXPECT_EQ(*p.b->GetSecret(p.ctx), "ab");
  EXPECT_EQ(*p.b->GetSecret(p.ctx), std::string("ab\0", 3));
  // On a keyed stream that is not sealing, a secret travels sealed anyway.
  StreamPair q;
  q.key();
  q.a->SetEncrypted(false);
  q.b->SetEncrypted(false);
  // Both sides switch sealing on for the secret's frame and then restore the earlier setting, as
  // the checks of IsEncrypted show.
  ASSERT_TRUE(q.a->PutSecret(q.ctx, "pw").has_value());
  EXPECT_FALSE(q.a->IsEncrypted());
  auto got = q.b->GetSecret(q.ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "pw");
  EXPECT_FALSE(q.b->IsEncrypted());
}

TEST(Stream, BufferedMessages) {
  StreamPair p;
  p.a->StartMessage();
  ASSERT_TRUE(p.a->WriteMessage(p.ctx, "abc").has_value());
  ASSERT_TRUE(p.a->EndMessage(p.ctx).has_value());
  EXPECT_EQ(p.a->WriteMessage(p.ctx, "x").error().message(),
            "cannot write to message after EndMessage() has been called");
  EXPECT_EQ(p.a->EndMessage(p.ctx).error().message(), "EndMessage() already called for this message");
  ASSERT_TRUE(p.b->StartMessageRead(p.ctx).has_value());
  EXPECT_EQ(p.b->StartMessageRead(p.ctx).error().message(), "already reading a message");
  char buf[2];
  EXPECT_EQ(*p.b->ReadMessageBytes(p.ctx, buf, 2), 2u);
  // A refused end leaves the message open, so the third byte can still be read and the next end
  // succeeds.
  EXPECT_EQ(p.b->EndMessageRead().error().message(), "message not fully consumed: read 2 of 3 bytes");
  EXPECT_EQ(*p.b->ReadMessageBytes(p.ctx, buf, 2), 1u);
  EXPECT_TRUE(p.b->EndMessageRead().has_value());
  EXPECT_EQ(p.b->EndMessageRead().error().message(), "no message currently being read");
}

TEST(Stream, CloseTwice) {
  StreamPair p;
  EXPECT_TRUE(p.a->IsConnected());
  EXPECT_TRUE(p.a->Close().has_value());
  EXPECT_TRUE(p.a->Close().has_value());
  EXPECT_FALSE(p.a->IsConnected());
  // The peer's receive fails once the connection is closed, instead of waiting for a frame.
  EXPECT_FALSE(p.b->ReceiveFrame(p.ctx).has_value());
}

TEST(Stream, TimeoutIsOneAbsolutePoint) {
  StreamPair p;
  Stream none(nullptr);
  EXPECT_EQ(none.SetTimeout(1s).error().message(), "cannot set timeout: stream has no connection");
  ASSERT_TRUE(p.b->SetTimeout(300ms).has_value());
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  // About 100 ms of the 300 are left after the sleep. A timeout restarted by each read would take
  // the full 300 ms and miss the 250 ms bound.
  auto f = p.b->ReceiveFrame(p.ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(base::Is(f.error(), ErrTimeout));
  EXPECT_LT(took, 250ms);
  // Clearing is needed because the passed deadline would fail this read too. The timeout itself
  // left the connection usable.
  ASSERT_TRUE(p.b->SetTimeout(0s).has_value());
  ASSERT_TRUE(p.a->SendMessage(p.ctx, "x").has_value());
  EXPECT_TRUE(p.b->ReceiveFrame(p.ctx).has_value());
}

TEST(Stream, ContextEndingShutsTheConnection) {
  StreamPair p;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto f = p.b->ReceiveFrame(ctx);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(base::Is(f.error(), base::ErrDeadlineExceeded)) << f.error().message();
  cancel();
  // The other context has not ended, yet this receive fails as well: the expired one shut the
  // connection, not just its own call.
  auto again = p.b->ReceiveFrame(p.ctx);
  EXPECT_FALSE(again.has_value());
}

// Port texts are checked before the resolver sees them: it would keep the low
// 16 bits of 99999, and serve an empty port on a random one.
TEST(Listener, PortsAreChecked) {
  // Port 0 may be listened on, where the system picks a free port, but not dialled. 65536 is the
  // first value out of range, and 4294967296 is 2^32, which would become 0 if cut to 32 bits.
  const struct {
    const char* addr;
    bool listens, dials;
  } cases[] = {
      {"127.0.0.1:99999", false, false}, {"127.0.0.1:65536", false, false}, {"127.0.0.1:", false, false},
      {":", false, false},               {"127.0.0.1:-1", false, false},    {"127.0.0.1:+80", false, false},
      {"127.0.0.1:8o", false, false},    {"127.0.0.1:4294967296", false, false},
      {"127.0.0.1:0", true, false},      {":0", true, false},
  };
  for (const auto& c : cases) {
    auto l = Listener::Listen(c.addr);
    EXPECT_EQ(l.has_value(), c.listens) << c.addr;
    if (!l) {
      EXPECT_NE(l.error().message().find("port"), std::string::npos) << l.error().message();
    }
    auto d = Dial(base::Context::Background(), c.addr, 1s);
    EXPECT_EQ(d.has_value(), c.dials) << c.addr;
    if (!d) {
      EXPECT_NE(d.error().message().find("port"), std::string::npos) << d.error().message();
    }
  }
  // The highest port is a port: refused only if something holds it.
  auto high = Listener::Listen("127.0.0.1:65535");
  // Another process may hold this port, so a failure is accepted unless it blames the port text.
  if (!high) {
    EXPECT_EQ(high.error().message().find("not a port number"), std::string::npos) << high.error().message();
  }
}

TEST(KeepAlive, TcpAndUnix) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto c = Dial(base::Context::Background(), (*l)->Addr(), 2s);
  ASSERT_TRUE(c.has_value());
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value());
  int fd = (*c)->fd();
  int before = 0;
  socklen_t len = sizeof before;
  // The idle time is read first because a setting of 0 must keep whatever value the system gave
  // the socket.
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &before, &len);
  KeepAliveConfig k{true, std::chrono::seconds(0), std::chrono::seconds(5), 5};
  ASSERT_TRUE(k.Apply(**c).has_value());
  int on = 0, idle = 0, intvl = 0;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, before);
  EXPECT_EQ(intvl, 5);
  StreamPair p;
  // On a connection that is not TCP, Apply changes nothing and still succeeds.
  EXPECT_TRUE(k.Apply(*p.ca).has_value());
  // The dialled connection moves into the temporary stream here, so neither it nor fd may be used
  // afterwards.
  EXPECT_EQ(Stream(std::move(*c)).GetPeerAddr(), "<" + (*l)->Addr() + ">");
  EXPECT_EQ(p.a->GetPeerAddr(), "");
  (*l)->Close();
}

}  // namespace
}  // namespace tolvan::stream
