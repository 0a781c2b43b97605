/*
 * Drives the record writer and reader against each other over an in-memory FakeStream. The
 * round-trip tests fill a message with PutRovel or PutRovelWithOptions, finish it so that its
 * frames land in fs.written, turn those into input with loopBack, and parse them with GetRovel on
 * a second message. Tests of what is sent or withheld look at the written frames through
 * plainStrings instead. Limits and malformed records are tested on payloads that entries() builds
 * by hand. GoldenRecordBytes compares exact bytes, so it also catches a format change that writer
 * and reader make together.
 */
#include "tolvan/message/rovel_message.h"

#include <gtest/gtest.h>

#include "base/typed_error.h"
#include "rovel/text.h"
#include "tolvan/message/fake_stream.h"
#include "tolvan/stream/stream.h"
#include "tolvan/stream/test_pair.h"

namespace tolvan::message {
namespace {

using testing::FakeStream;
const base::ContextPtr kCtx = base::Context::Background();

// One public attribute and two that are private for different reasons: "capability" by its full
// name, "_VELMAR_PRIV_x" by its prefix. The peer-version test depends on the two kinds being told
// apart.
std::shared_ptr<rovel::Rovel> record3() {
  auto r = rovel::Rovel::New();
  r->InsertAttr("A", 1);
  r->InsertAttrString("capability", "cap-secret");
  r->InsertAttrString("_VELMAR_PRIV_x", "priv-secret");
  return r;
}

// The strings of the written frames, in order, with the sealed flag of each frame.
std::vector<std::string> plainStrings(const FakeStream& fs) {
  std::vector<std::string> out;
  for (const auto& w : fs.written) {
    size_t i = 0;
    const std::string& p = w.payload;
    while (i < p.size()) {
      if (w.sealed) {
        // In a sealed frame an 8-byte length stands before each string. It is skipped, and the
        // text is taken up to its terminator.
        i += 8;
        size_t n = p.find('\0', i);
        out.push_back("sealed:" + p.substr(i, n - i));
        i = n + 1;
      } else if (out.empty() && i == 0 && p.size() >= 8 && p[0] == '\0') {
        // The count is big-endian, so a small one starts with a zero byte, which no non-empty text
        // does. Only the lowest byte is read, which is enough for counts up to 255.
        out.push_back("count:" + std::to_string(static_cast<uint8_t>(p[7])));
        i = 8;
      } else {
        size_t n = p.find('\0', i);
        out.push_back(p.substr(i, n - i));
        i = n + 1;
      }
    }
  }
  return out;
}

// Every string value a request can carry reads back as it was written, also
// the texts with quotes before line ends that a script source holds.
TEST(RovelMessage, StringValuesRoundTrip) {
  const std::vector<std::string> values = {
      "def sq(x):\n  return \"a\"\n",
      "def sq(x):\n  return 'a'\n",
      "say \"hi\"",
      "\"\n\"",
      "a\"\n\"b\"\n",
      "tab\tand \"q\"\r\n",
      "\"",
  };
  for (const std::string& v : values) {
    // Each value gets a fresh stream, so a badly quoted one cannot disturb the values after it.
    FakeStream fs;
    auto out = Message::NewMessageForStream(&fs);
    auto r = rovel::Rovel::New();
    r->InsertAttrString("Source", v);
    ASSERT_TRUE(PutRovel(out, kCtx, *r).has_value());
    ASSERT_TRUE(out.FinishMessage(kCtx).has_value());
    fs.loopBack();
    auto in = Message::NewMessageFromStream(&fs);
    auto got = GetRovel(in, kCtx);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ((*got)->EvaluateAttrString("Source").value_or("<none>"), v);
  }
}

TEST(RovelMessage, WithholdsPrivateByDefault) {
  FakeStream fs;
  auto m = Message::NewMessageForStream(&fs);
  ASSERT_TRUE(PutRovel(m, kCtx, *record3()).has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  // The count covers the attributes actually sent, not the three in the record, so it has to be
  // worked out after filtering. The two empty strings are MyType and TargetType, which record3
  // does not set.
  EXPECT_EQ(plainStrings(fs), (std::vector<std::string>{"count:1", "A = 1", "", ""}));
}

TEST(RovelMessage, IncludePrivateAsPlainOrSecret) {
  PutRovelOptions o;
  o.Flags = PutIncludePrivate;
  for (int mode = 0; mode < 3; mode++) {  // 0 no key, 1 sealing, 2 keyed not sealing
    FakeStream fs;
    fs.keyed = mode > 0;
    fs.encrypted = mode == 1;
    auto m = Message::NewMessageForStream(&fs);
    ASSERT_TRUE(PutRovelWithOptions(m, kCtx, *record3(), &o).has_value());
    ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
    fs.loopBack();
    // The five frames are: the count with text up to the first marker, the first secret, the text
    // up to the second marker, the second secret, and the rest with the two types. The number is
    // the same wherever "A" falls among the entries.
    if (mode == 2) {
      // Each secret travels in a frame of its own after a marker ending its frame.
      ASSERT_EQ(fs.toRead.size(), 5u);
    }
    // Both directions share this flag, so it is put back to the mode's own state before reading
    // starts.
    fs.encrypted = mode == 1;
    auto d = Message::NewMessageFromStream(&fs);
    auto r = GetRovel(d, kCtx);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->EvaluateAttrString("capability").value_or(""), "cap-secret");
    EXPECT_EQ((*r)->EvaluateAttrString("_VELMAR_PRIV_x").value_or(""), "priv-secret");
    EXPECT_EQ((*r)->EvaluateAttrInt("A").value_or(0), 1);
  }
}

TEST(RovelMessage, PeerVersionNoPrivateAndLists) {
  auto names = [](const PutRovelOptions& o, const rovel::Rovel& r) {
    FakeStream fs;
    auto m = Message::NewMessageForStream(&fs);
    EXPECT_TRUE(PutRovelWithOptions(m, kCtx, r, &o).has_value());
    EXPECT_TRUE(m.FinishMessage(kCtx).has_value());
    return plainStrings(fs);
  };
  PutRovelOptions o;
  o.Flags = PutIncludePrivate | PutNoTypes;
  // A 9.8.2 peer still gets "capability" but not the prefixed attribute; from 9.9.0 on it gets
  // both, giving the count and three entries.
  o.PeerVersion = version::VelmarVersion{9, 8, 2};
  EXPECT_EQ(names(o, *record3()), (std::vector<std::string>{"count:2", "A = 1", "capability = \"cap-secret\""}));
  o.PeerVersion = version::VelmarVersion{9, 9, 0};
  EXPECT_EQ(names(o, *record3()).size(), 4u);
  // PutNoPrivate wins over PutIncludePrivate when both are set.
  o.Flags |= PutNoPrivate;
  EXPECT_EQ(names(o, *record3()), (std::vector<std::string>{"count:1", "A = 1"}));
  auto r = rovel::Rovel::New();
  r->InsertAttr("Secret", 1);
  r->InsertAttr("B", 2);
  PutRovelOptions p;
  p.Flags = PutNoTypes;
  // "Secret" is not private by itself, only through this list. Names in the list match by exact
  // case: "secret" hides nothing, so the count and both entries go out.
  p.PrivateAttrs = {"Secret"};
  EXPECT_EQ(names(p, *r), (std::vector<std::string>{"count:1", "B = 2"}));
  p.PrivateAttrs = {"secret"};
  EXPECT_EQ(names(p, *r).size(), 3u);
  PutRovelOptions w;
  w.Flags = PutNoTypes;
  // The whitelist is case-sensitive too: "b" does not select "B". A record left without attributes
  // still writes its count.
  w.Whitelist = {"b"};
  EXPECT_EQ(names(w, *r), (std::vector<std::string>{"count:0"}));
}

TEST(RovelMessage, ServerTimeAndTypes) {
  FakeStream fs;
  auto m = Message::NewMessageForStream(&fs);
  PutRovelOptions o;
  o.Flags = PutServerTime;
  // The record is empty, so the count of 1 comes from the added ServerTime entry alone.
  ASSERT_TRUE(PutRovelWithOptions(m, kCtx, *rovel::Rovel::New(), &o).has_value());
  ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
  EXPECT_EQ(plainStrings(fs), (std::vector<std::string>{"count:1", "ServerTime = 1699200000", "", ""}));
  fs.loopBack();
  auto d = Message::NewMessageFromStream(&fs);
  auto r = GetRovel(d, kCtx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->EvaluateAttrInt("ServerTime").value_or(0), 1699200000);
  // An empty type string on the wire must not turn into an empty MyType attribute.
  EXPECT_FALSE((*r)->Lookup("MyType").has_value());
}

// Builds an unsealed payload: the count as 8 big-endian bytes, then each string with its
// terminator. The count is a separate argument so that a test can announce more entries than it
// supplies.
std::string entries(std::vector<std::string> strs, int64_t count) {
  std::string p;
  for (int i = 7; i >= 0; i--) p.push_back(static_cast<char>(count >> (8 * i)));
  for (auto& s : strs) {
    p += s;
    p.push_back('\0');
  }
  return p;
}

TEST(RovelMessage, Budget) {
  {
    // With a limit of 10, "Machine" and its terminator use 8 bytes and leave 2 for TargetType. The
    // 8 bytes of the count are not charged, and the types draw on the same budget as the entries.
    FakeStream fs;
    std::string p = entries({"Machine"}, 0);
    p += "xyz";  // TargetType, longer than the 2 bytes left
    fs.toRead.emplace_back(p, true);
    auto d = Message::NewMessageFromStream(&fs);
    auto r = GetRovelWithMaxSize(d, kCtx, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "failed to read TargetType: string length (-1 bytes) exceeds maximum allowed size (2 bytes)");
  }
  {
    FakeStream fs;
    fs.toRead.emplace_back(entries({"A = 12345", "", ""}, 1), true);
    auto d = Message::NewMessageFromStream(&fs);
    auto r = GetRovelWithMaxSize(d, kCtx, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "failed to read expression 0 (expected 1; partial ad: []): string length (-1 bytes) exceeds "
              "maximum allowed size (4 bytes)");
    // The size error must still be found by its type under the added context, not only by its
    // text.
    EXPECT_NE(base::As<ErrStringSizeExceeded>(r.error()), nullptr);
  }
}

TEST(RovelMessage, LiteralFastPath) {
  struct Case {
    std::string value;
    std::string wantText;  // the attribute's old text afterwards
  };
  // "1e3" comes back as 1000.0 because it goes through the full parser. The last case starts and
  // ends with a quote yet is a comparison, so looking at the outer quotes alone would misread it
  // as one string.
  const Case cases[] = {
      {"true", "true"},       {" FALSE ", "false"},  {"-12", "-12"},
      {"1.5", "1.5"},         {"1e3", "1000.0"},     {"\"a b\"", "\"a b\""},
      {"\"a\" == \"b\"", "\"a\" == \"b\""},
  };
  for (const auto& c : cases) {
    auto r = rovel::Rovel::New();
    ASSERT_TRUE(parseAndInsertExpression(*r, "X = " + c.value).has_value()) << c.value;
    auto e = r->Lookup("X");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->UnparseOld(), c.wantText) << c.value;
  }
  auto r = rovel::Rovel::New();
  // The shortcut takes plain decimals but declines exponents and escaped quotes;
  // parseAndInsertExpression must still handle what it declines.
  EXPECT_TRUE(tryInsertLiteral(*r, "x", "1.5"));
  EXPECT_FALSE(tryInsertLiteral(*r, "x", "1e3"));
  EXPECT_FALSE(tryInsertLiteral(*r, "x", "\"a\\\"b\""));
  EXPECT_EQ(parseAndInsertExpression(*r, " = 1").error().message(), "empty attribute name in expression:  = 1");
  EXPECT_EQ(parseAndInsertExpression(*r, "novalue").error().message(),
            "invalid expression format, missing '=': novalue");
}

TEST(RovelMessage, ErrorsWithholdPrivateValues) {
  FakeStream fs;
  // The dangling "+" makes the second entry fail to parse. Its value must be missing from both the
  // outer and the inner error text, while the attribute name may stay.
  fs.toRead.emplace_back(entries({"A = 1", "claimid = \"s3cret\" +", "", ""}, 2), true);
  auto d = Message::NewMessageFromStream(&fs);
  auto r = GetRovel(d, kCtx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to parse expression 1 (expected 2; expression contents 'claimid = (withheld)'): failed to "
            "parse expression value '(withheld)'");
}

TEST(RovelMessage, ShortRecords) {
  {
    // Plain form: the missing string reads as empty.
    FakeStream fs;
    // The count promises two entries and only one follows. The second then reads as an empty text,
    // which fails for want of a '='.
    fs.toRead.emplace_back(entries({"A = 1"}, 2), true);
    auto d = Message::NewMessageFromStream(&fs);
    auto r = GetRovel(d, kCtx);
    EXPECT_EQ(r.error().message(),
              "failed to parse expression 1 (expected 2; expression contents ''): invalid expression format, "
              "missing '=': ");
  }
  {
    // A marker as the last string of a keyed stream's message.
    FakeStream fs;
    fs.keyed = true;
    fs.toRead.emplace_back(entries({"ZKM"}, 1), true);
    auto d = Message::NewMessageFromStream(&fs);
    auto r = GetRovel(d, kCtx);
    EXPECT_EQ(r.error().message(), "failed to read secret expression 0 (expected 1): EOF");
    // Reading a secret switches sealing on, so a failed read has to switch it off again as well.
    EXPECT_FALSE(fs.encrypted);
  }
}

}  // namespace
}  // namespace tolvan::message

namespace tolvan::message {
namespace {

TEST(RovelMessage, GoldenRecordBytes) {
  auto r = rovel::Rovel::New();
  r->InsertAttr("A", 1);
  // MyType is sent twice: as an ordinary attribute, which the count of 2 includes, and again in
  // the type strings at the end.
  r->InsertAttrString("MyType", "Machine");
  for (bool sealed : {false, true}) {
    FakeStream fs;
    fs.encrypted = sealed;
    auto m = Message::NewMessageForStream(&fs);
    ASSERT_TRUE(PutRovel(m, kCtx, *r).has_value());
    ASSERT_TRUE(m.FinishMessage(kCtx).has_value());
    ASSERT_EQ(fs.written.size(), 1u);
    // The lengths are passed explicitly because the literals contain zero bytes, and a plain
    // conversion would stop at the first. When sealed, each length counts the terminator: "A = 1"
    // gives 6, the empty TargetType 1. That makes 74 bytes sealed and 42 plain.
    std::string want = sealed ? std::string("\0\0\0\0\0\0\0\2"
                                            "\0\0\0\0\0\0\0\6A = 1\0"
                                            "\0\0\0\0\0\0\0\x13MyType = \"Machine\"\0"
                                            "\0\0\0\0\0\0\0\x08Machine\0"
                                            "\0\0\0\0\0\0\0\1\0",
                                            8 + 14 + 27 + 16 + 9)
                              : std::string("\0\0\0\0\0\0\0\2"
                                            "A = 1\0"
                                            "MyType = \"Machine\"\0"
                                            "Machine\0"
                                            "\0",
                                            8 + 6 + 19 + 8 + 1);
    EXPECT_EQ(stream::testing::hexOf(fs.written[0].payload), stream::testing::hexOf(want)) << sealed;
    fs.loopBack();
    auto d = Message::NewMessageFromStream(&fs);
    auto back = GetRovel(d, kCtx);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->EvaluateAttrString("MyType").value_or(""), "Machine");
    // Nothing may be left over: the reader has to consume the record to its last byte.
    EXPECT_TRUE(*d.PeekEndOfMessage(kCtx));
  }
}

}  // namespace
}  // namespace tolvan::message
