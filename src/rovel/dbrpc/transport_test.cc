/*
 * Checks both transports at their limits, with one end wrapped in a MsgConn and the other either
 * left raw, to see or forge what is on the wire, or wrapped too for round trips. The Tolvan tests
 * look at how a message is split and flagged, the byte-stream tests at the length prefix. Large
 * writes mostly run in a second thread while the test thread reads, since a write may block until
 * the other end takes the data.
 */
#include "rovel/dbrpc/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/hex.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "tolvan/stream/test_pair.h"

namespace rovel::dbrpc {
namespace {

using tolvan::stream::testing::StreamPair;

// conn runs over a, while b stays a bare stream that a test can read frame by frame, write to
// directly or wrap in its own MsgConn. The digests of both ends are finalised before conn is made.
struct TolvanPair {
  StreamPair p;
  std::shared_ptr<tolvan::stream::Stream> a, b;
  std::unique_ptr<MsgConn> conn;
  TolvanPair() {
    p.a->FinalizeDigests();
    p.b->FinalizeDigests();
    a = std::shared_ptr<tolvan::stream::Stream>(std::move(p.a));
    b = std::shared_ptr<tolvan::stream::Stream>(std::move(p.b));
    conn = NewTolvanConn(base::Context::Background(), a);
  }
  // The Tolvan frames of one message as they arrive at b: (length, last).
  std::vector<std::pair<size_t, bool>> framesAtB() {
    std::vector<std::pair<size_t, bool>> out;
    for (;;) {
      auto f = b->ReadFrame(base::Context::Background());
      EXPECT_TRUE(f.has_value());
      // A failed read ends the loop with what has arrived, so the comparison in the test fails
      // instead of the loop reading a missing frame.
      if (!f) return out;
      out.emplace_back(f->first.size(), f->second);
      if (f->second) return out;
    }
  }
};

struct ChunkCase {
  size_t len;
  std::vector<std::pair<size_t, bool>> frames;
};

// The cases sit on the edges of the split: no bytes still make one flagged frame, exactly one
// chunk makes no empty frame after it, and one byte more makes a second frame of length 1.
TEST(TolvanConn, Chunking) {
  const ChunkCase cases[] = {
      {0, {{0, true}}},
      {9, {{9, true}}},
      {kTolvanChunk, {{kTolvanChunk, true}}},
      {kTolvanChunk + 1, {{kTolvanChunk, false}, {1, true}}},
  };
  for (const auto& c : cases) {
    TolvanPair t;
    std::string msg(c.len, 'x');
    std::thread w([&] { EXPECT_TRUE(t.conn->WriteMsg(msg).has_value()); });
    EXPECT_EQ(t.framesAtB(), c.frames) << c.len;
    w.join();
  }
}

TEST(TolvanConn, LimitAndRoundTrip) {
  TolvanPair t;
  std::string big(kTolvanMessageLimit, 'y');
  // Different first and last bytes make a lost or swapped chunk at either end show up in the
  // comparison.
  big[0] = 'a';
  big.back() = 'z';
  auto other = NewTolvanConn(base::Context::Background(), t.b);
  std::thread w([&] { EXPECT_TRUE(t.conn->WriteMsg(big).has_value()); });
  auto got = other->ReadMsg();
  w.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kTolvanMessageLimit);
  EXPECT_TRUE(*got == big);

  std::string over(kTolvanMessageLimit + 1, 'y');
  // Needs no reading thread, because the refusal comes before the stream is touched.
  auto st = t.conn->WriteMsg(over);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrFrameTooLarge));
  EXPECT_EQ(st.error().message(),
            "dbrpc: frame exceeds the transport's message limit: 16776705 bytes, Tolvan carries at most 16776704");
  // Nothing was written: the next message is the first the peer sees.
  ASSERT_TRUE(t.conn->WriteMsg("").has_value());
  auto empty = other->ReadMsg();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(TolvanConn, SixteenChunksAtTheLimit) {
  TolvanPair t;
  std::string big(kTolvanMessageLimit, 'q');
  std::thread w([&] { EXPECT_TRUE(t.conn->WriteMsg(big).has_value()); });
  auto frames = t.framesAtB();
  w.join();
  ASSERT_EQ(frames.size(), 16u);
  // 16 × 1,048,544 is 16,776,704, so a message at the limit fills its chunks exactly and only the
  // sixteenth is flagged.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(frames[i], std::make_pair(kTolvanChunk, i == 15));
}

TEST(TolvanConn, ReadRefusesEndlessMessage) {
  TolvanPair t;
  auto reader = NewTolvanConn(base::Context::Background(), t.b);
  // Sixteen unflagged chunks use up the reader's room and the seventeenth trips the check. The
  // writer returns at its first failed write, so closing b below lets it be joined even if it is
  // blocked.
  std::thread w([&] {
    std::string chunk(kTolvanChunk, 'e');
    for (int i = 0; i < 17; ++i)
      if (!t.a->WriteFrame(base::Context::Background(), chunk, false)) return;
  });
  auto got = reader->ReadMsg();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dbrpc: a message from the peer ran past 16776704 bytes without ending");
  (void)t.b->Close();
  w.join();
}

TEST(TolvanConn, CloseUnblocksRead) {
  TolvanPair t;
  std::thread r([&] { EXPECT_FALSE(t.conn->ReadMsg().has_value()); });
  // Gives the thread time to block inside ReadMsg. If it starts later than that, the read on a
  // closed connection has to fail just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(t.conn->Close().has_value());
  r.join();
}

// a is the length-prefixed connection over ca; cb is the bare socket at the other end, for raw
// bytes or for a second MsgConn.
struct PipePair {
  std::shared_ptr<tolvan::stream::NetConn> ca, cb;
  std::unique_ptr<MsgConn> a;
  PipePair() {
    auto p = tolvan::stream::SocketPair();
    EXPECT_TRUE(p.has_value());
    ca = std::move(p->first);
    cb = std::move(p->second);
    a = NewStreamConn(ca);
  }
};

TEST(StreamConn, LengthPrefixGolden) {
  PipePair p;
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end. With the four length bytes the peer reads 13.
  std::string frame = std::string("\x01\0\0\0\0\0\0\0\x01", 9);
  ASSERT_TRUE(p.a->WriteMsg(frame).has_value());
  std::string raw(13, '\0');
  ASSERT_TRUE(p.cb->ReadFull(raw.data(), raw.size()).has_value());
  EXPECT_EQ(base::HexLower(raw), "09000000" "010000000000000001");
}

TEST(StreamConn, RoundTripAndEmpty) {
  PipePair p;
  auto b = NewStreamConn(p.cb);
  ASSERT_TRUE(p.a->WriteMsg("").has_value());
  // Above 65,536 bytes, so this message takes the path that writes length and body separately.
  std::string big(200000, 'r');
  std::thread w([&] { EXPECT_TRUE(p.a->WriteMsg(big).has_value()); });
  auto m1 = b->ReadMsg();
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(*m1, "");
  auto m2 = b->ReadMsg();
  w.join();
  ASSERT_TRUE(m2.has_value());
  EXPECT_TRUE(*m2 == big);
}

TEST(StreamConn, RefusesOverLimitAnnouncement) {
  PipePair p;
  // 16,776,705 announced: refused before anything is allocated or read.
  const char head[4] = {0x01, static_cast<char>(0xfe), static_cast<char>(0xff), 0x00};
  // Low byte first, 1 + 254 × 256 + 255 × 65,536 is 16,776,705, one over the limit. No body
  // follows, so a reader that went on to fetch it would hang.
  ASSERT_TRUE(p.cb->Write(head, 4).has_value());
  auto got = p.a->ReadMsg();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "dbrpc: the peer announced a 16776705-byte message; a message carries at most 16776704");
  auto st = p.a->WriteMsg(std::string(kTolvanMessageLimit + 1, 'o'));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrFrameTooLarge));
}

// Several frames in one write arrive as separate messages, and the reader
// can tell that more of them wait.
TEST(StreamConn, WriteMsgsAndInputPending) {
  PipePair p;
  auto b = NewStreamConn(p.cb);
  const std::vector<std::string> frames = {"one", "", std::string(70000, 'x'), "four"};
  // No reader is running yet, so the sockets have to hold the whole write: 70,007 bytes of frames
  // and 16 of lengths.
  ASSERT_TRUE(p.a->WriteMsgs(frames).has_value());
  for (size_t i = 0; i < frames.size(); ++i) {
    auto m = b->ReadMsg();
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(*m == frames[i]) << i;
    // Pending input is checked only after the last message; between the earlier ones the answer
    // depends on how much each read has buffered.
    if (i + 1 == frames.size()) {
      EXPECT_FALSE(b->InputPending());
    }
  }
  // The second message of one write waits in the buffer after the first.
  ASSERT_TRUE(p.a->WriteMsgs(std::vector<std::string>{"a", "b"}).has_value());
  ASSERT_EQ(b->ReadMsg().value(), "a");
  EXPECT_TRUE(b->InputPending());
  ASSERT_EQ(b->ReadMsg().value(), "b");
  EXPECT_FALSE(b->InputPending());
  // The small frame ahead of the oversized one does not get the batch through, as all sizes are
  // checked before the write.
  auto st = p.a->WriteMsgs(std::vector<std::string>{"ok", std::string(kTolvanMessageLimit + 1, 'o')});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrFrameTooLarge));
}

TEST(TolvanConn, WriteMsgsWritesEachFrame) {
  TolvanPair t;
  auto b = NewTolvanConn(base::Context::Background(), t.b);
  ASSERT_TRUE(t.conn->WriteMsgs(std::vector<std::string>{"first", "second"}).has_value());
  EXPECT_EQ(b->ReadMsg().value(), "first");
  EXPECT_TRUE(b->InputPending());  // one write brought both
  EXPECT_EQ(b->ReadMsg().value(), "second");
  EXPECT_FALSE(b->InputPending());
  // A frame too large for one Tolvan chunk goes in chunks, after the others.
  const std::string big(kTolvanChunk + 5, 'z');
  // big needs two chunks, so this batch goes frame by frame instead of through the held write used
  // for the short pair above.
  std::thread w([&] { EXPECT_TRUE(t.conn->WriteMsgs(std::vector<std::string>{"third", big}).has_value()); });
  EXPECT_EQ(b->ReadMsg().value(), "third");
  EXPECT_TRUE(b->ReadMsg().value() == big);
  w.join();
}

TEST(StreamConn, CloseUnblocksRead) {
  PipePair p;
  std::thread r([&] { EXPECT_FALSE(p.a->ReadMsg().has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(p.a->Close().has_value());
  r.join();
}

}  // namespace
}  // namespace rovel::dbrpc
