/*
 * Runs Message against FakeStream, which records the frames an encode Message sends in written and
 * feeds a decode Message from toRead, each entry a payload and its last flag. Its encrypted switch
 * picks between the plain and sealed string forms, so one test can cover both. Round trips write,
 * call loopBack, then decode from the same stream. The closing test swaps the fake for a keyed
 * stream pair and looks at raw frame bytes.
 */
#include "tolvan/message/message.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/typed_error.h"
#include "tolvan/message/fake_stream.h"
#include "tolvan/stream/stream.h"
#include "tolvan/stream/test_pair.h"

namespace tolvan::message {
namespace {

using stream::testing::hexOf;
using testing::FakeStream;

const base::ContextPtr kCtx = base::Context::Background();

// The limit itself still fits: 16376 + 8 = 16384 bytes stay buffered, while 16377 + 8 = 16385
// would pass it. In that case the 16377 bytes go out first as a frame not marked last, and the
// integer's 8 bytes stay behind.
TEST(Message, PutIntFlushPoint) {
  for (size_t pre : {16376, 16377}) {
    FakeStream fs;
    auto m = Message::NewMessageForStream(&fs);
    ASSERT_TRUE(m.PutBytes(kCtx, std::string(pre, 'x')).has_value());
    ASSERT_TRUE(m.PutInt(kCtx, -2).has_value());
    if (pre == 16376) {
      EXPECT_TRUE(fs.written.empty());
      EXPECT_EQ(m.buffered(), 16384u);
    } else {
      ASSERT_EQ(fs.written.size(), 1u);
      EXPECT_FALSE(fs.written[0].last);
      EXPECT_EQ(m.buffered(), 8u);
    }
  }
}

TEST(Message, GoldenValues) {
  struct Case {
    bool sealed;
    std::string text;
    std::string hex;
  };
  // Text is cut at its first NUL in both forms, so the four-byte input sends two characters and a
  // terminator, and the sealed count is 3. The explicit length 4 matters: built from the bare
  // literal, the string would end before the NUL. An empty string still sends its terminator,
  // hence a sealed count of 1.
  const Case cases[] = {
      {false, std::string("ab\0c", 4), "616200"},
      {true, std::string("ab\0c", 4), "0000000000000003616200"},
      {false, "", "00"},
      {true, "", "000000000000000100"},
  };
  for (const auto& c : cases) {
    FakeStream fs;
    fs.encrypted = c.sealed;
    auto m = Message::NewMessageForStream(&fs);
    ASSERT_TRUE(m.PutString(kCtx, c.text).has_value());
    ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
    ASSERT_EQ(fs.written.size(), 1u);
    EXPECT_EQ(hexOf(fs.written[0].payload), c.hex);
    EXPECT_TRUE(fs.written[0].last);
  }
  FakeStream fs;
  auto m = Message::NewMessageForStream(&fs);
  ASSERT_TRUE(m.PutInt(kCtx, 60010).has_value());
  ASSERT_TRUE(m.PutInt(kCtx, -1).has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  // 60010 is 0xEA6A, padded to eight big-endian bytes; -1 is eight 0xFF bytes in two's complement.
  // The two literals join into one expected payload.
  EXPECT_EQ(hexOf(fs.written[0].payload), "000000000000ea6a" "ffffffffffffffff");
}

TEST(Message, SealedStringWriterRefusesWhatWouldNotReadBack) {
  FakeStream fs;
  fs.encrypted = true;
  auto m = Message::NewMessageForStream(&fs);
  // The literal is split because a hex escape takes every hex digit that follows, and both b and c
  // are hex digits.
  auto s = m.PutString(kCtx, "\xad" "bc");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "cannot send a sealed string that begins with byte 0xAD");
  // The plain form carries it unchanged.
  fs.encrypted = false;
  // The same Message goes on after the refusal, and this string is the first one read back, so the
  // refused one must leave no bytes in the buffer.
  ASSERT_TRUE(m.PutString(kCtx, "\xad" "bc").has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  fs.loopBack();
  auto d = Message::NewMessageFromStream(&fs);
  EXPECT_EQ(*d.GetString(kCtx), "\xad" "bc");
}

TEST(Message, SealedCounts) {
  struct Case {
    std::string payload;
    std::string want;
    std::string err;
  };
  // The count is the low 32 bits read as signed: 0x00000000FFFFFFFF gives -1, and
  // 0x0000000100000005 gives 5. A closing NUL is dropped if present, but "hello" without one keeps
  // all five bytes. A lone 0xAD reads as the empty string, which is why the writer refuses text
  // starting with that byte. A count of 9 with two bytes left ends in EOF.
  const Case cases[] = {
      {std::string("\0\0\0\0\xff\xff\xff\xff", 8), "", "negative string length -1"},
      {std::string("\0\0\0\1\0\0\0\5hello", 13), "hello", ""},
      {std::string("\0\0\0\0\0\0\0\1\xad", 9), "", ""},
      {std::string("\0\0\0\0\0\0\0\3ab\0", 11), "ab", ""},
      {std::string("\0\0\0\0\0\0\0\x09" "ab", 10), "", "EOF"},
  };
  for (const auto& c : cases) {
    FakeStream fs;
    fs.encrypted = true;
    fs.toRead.emplace_back(c.payload, true);
    auto m = Message::NewMessageFromStream(&fs);
    auto s = m.GetString(kCtx);
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(*s, c.want);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

TEST(Message, PlainStringEdges) {
  FakeStream fs;
  fs.toRead.emplace_back("abc", true);
  auto m = Message::NewMessageFromStream(&fs);
  EXPECT_EQ(*m.GetString(kCtx), "abc");
  FakeStream fs2;
  fs2.toRead.emplace_back("abc", true);
  auto m2 = Message::NewMessageFromStream(&fs2);
  std::string part;
  // GetString accepts the end of the message in place of a NUL, but the bounded read does not. It
  // fails although 3 is below 10, giving the bytes counted as Length and handing them over through
  // part.
  auto s = m2.GetStringWithMaxSize(kCtx, 10, &part);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(part, "abc");
  const auto* d = base::As<ErrStringSizeExceeded>(s.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Length, 3);
  EXPECT_EQ(d->MaxSize, 10);
  EXPECT_EQ(s.error().message(), "string length (3 bytes) exceeds maximum allowed size (10 bytes)");
}

TEST(Message, MaxSizeCases) {
  struct Case {
    bool sealed;
    std::string payload;
    int64_t limit;
    std::string want;
    int64_t errLength;  // 0: no error
    size_t leftUnread;
  };
  // The limit counts the terminator: "abcd" and its NUL just fit in 5. "abcde" uses up the limit
  // before its NUL, so Length is -1 and that one byte stays unread. A sealed count of 10 is known
  // up front, so Length is 10; five bytes go to the partial result and five remain.
  const Case cases[] = {
      {false, std::string("abcd\0", 5), 5, "abcd", 0, 0},
      {false, std::string("abcde\0", 6), 5, "abcde", -1, 1},
      {true, std::string("\0\0\0\0\0\0\0\x0a" "0123456789", 18), 5, "01234", 10, 5},
      {false, std::string("abc\0", 4), 0, "", 0, 4},
  };
  for (const auto& c : cases) {
    FakeStream fs;
    fs.encrypted = c.sealed;
    fs.toRead.emplace_back(c.payload, true);
    auto m = Message::NewMessageFromStream(&fs);
    std::string part;
    auto s = m.GetStringWithMaxSize(kCtx, c.limit, &part);
    if (c.errLength == 0) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(*s, c.want);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(part, c.want);
      EXPECT_EQ(base::As<ErrStringSizeExceeded>(s.error())->Length, c.errLength);
    }
    // A limit of 0 succeeds with an empty string before any frame is fetched, so the stream's
    // queue is checked here instead of the Message's buffer.
    if (c.limit == 0) {
      EXPECT_EQ(fs.toRead.size(), 1u);  // nothing read
    } else {
      EXPECT_EQ(m.buffered(), c.leftUnread);
    }
  }
}

TEST(Message, PutBytesPieces) {
  FakeStream fs;
  auto m = Message::NewMessageForStream(&fs);
  // 2097155 is 2 * 1048576 + 3: two full frames leave at once and three bytes wait for a later
  // flush.
  ASSERT_TRUE(m.PutBytes(kCtx, std::string(2097155, 'z')).has_value());
  ASSERT_EQ(fs.written.size(), 2u);
  EXPECT_EQ(fs.written[0].payload.size(), 1048576u);
  EXPECT_EQ(fs.written[1].payload.size(), 1048576u);
  EXPECT_FALSE(fs.written[1].last);
  EXPECT_EQ(m.buffered(), 3u);
}

TEST(Message, SealingStreamNeverGetsAnOversizedFrame) {
  FakeStream fs;
  fs.encrypted = true;
  auto m = Message::NewMessageForStream(&fs);
  ASSERT_TRUE(m.PutString(kCtx, std::string(3000000, 'q')).has_value());
  // 1048576 bytes would fill one plain frame exactly, yet exceed the sealed limit of 1048544 by
  // 32, so they have to be split.
  ASSERT_TRUE(m.PutBytes(kCtx, std::string(1048576, 'r')).has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  for (const auto& w : fs.written) EXPECT_LE(w.payload.size(), kSealedFrameLimit);
  fs.loopBack();
  auto d = Message::NewMessageFromStream(&fs);
  EXPECT_EQ(*d.GetString(kCtx), std::string(3000000, 'q'));
  EXPECT_EQ(d.GetBytes(kCtx, 1048576)->size(), 1048576u);
  EXPECT_TRUE(*d.PeekEndOfMessage(kCtx));
}

TEST(Message, DecodeCapHoldsPeerToMessageSize) {
  // An unterminated string and a claimed count: both stop at the cap.
  FakeStream fs;
  // Four frames make 4000 bytes and fit under 4096; the fifth would make 5000. None is marked
  // last, so the end of the message cannot stop the read first.
  for (int i = 0; i < 5; i++) fs.toRead.emplace_back(std::string(1000, 'a'), false);
  auto m = Message::NewMessageFromStream(&fs);
  m.SetMaxMessageSize(4096);
  auto s = m.GetString(kCtx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "message too large: reassembly exceeds 4096 bytes");
  FakeStream fs2;
  fs2.toRead.emplace_back(std::string(100, 'a'), false);
  fs2.toRead.emplace_back(std::string(100, 'a'), true);
  auto m2 = Message::NewMessageFromStream(&fs2);
  // The claimed count is 2^40, but the read ends after the 200 bytes that the two frames really
  // hold.
  auto b = m2.GetBytes(kCtx, int64_t{1} << 40);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "expected to read 1099511627776 bytes, but only read 200");
}

TEST(Message, PeekAndModes) {
  FakeStream fs;
  fs.toRead.emplace_back(std::string("\0\0\0\0\0\0\0\7", 8), false);
  fs.toRead.emplace_back("", true);
  auto m = Message::NewMessageFromStream(&fs);
  EXPECT_EQ(*m.GetInt(kCtx), 7);
  // The integer's frame was not marked last, so peeking has to fetch the next one. That frame is
  // empty and final, which settles the answer and empties the queue.
  EXPECT_TRUE(*m.PeekEndOfMessage(kCtx));
  EXPECT_TRUE(fs.toRead.empty());
  EXPECT_TRUE(m.GetBytes(kCtx, 0)->empty());
  auto e = m.GetInt(kCtx);
  EXPECT_TRUE(base::Is(e.error(), stream::ErrEOF));
  EXPECT_TRUE(m.finished());
  EXPECT_EQ(m.PutBytes(kCtx, "x").error().message(), "can only put bytes in encode mode");
  EXPECT_EQ(m.FlushFrame(kCtx, true).error().message(), "can only flush frames in encode mode");
  EXPECT_EQ(m.FinishMessage(kCtx).error().message(), "can only finish messages in encode mode");
  auto enc = Message::NewMessageForStream(&fs);
  EXPECT_EQ(enc.GetBytes(kCtx, 1).error().message(), "can only get bytes in decode mode");
  EXPECT_EQ(enc.PeekEndOfMessage(kCtx).error().message(), "can only peek in decode mode");
}

TEST(Message, OverRealStreamSealed) {
  stream::testing::StreamPair p;
  p.key();
  auto m = Message::NewMessageForStream(p.a.get());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  // An empty final frame on a sealing stream is 32 bytes: IV and tag.
  std::string raw = p.rawAtB(5 + 32);
  // Finishing without any value still sends a frame. After the first header byte, 01, comes the
  // big-endian length 0x00000020, the 32 bytes of the sealed empty payload.
  EXPECT_EQ(hexOf(raw.substr(0, 5)), "0100000020");
}

}  // namespace
}  // namespace tolvan::message
