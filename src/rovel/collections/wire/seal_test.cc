/*
 * Tests the sealer that works with a 32-byte key, then how encoders and decoders treat sealed
 * attributes with the right sealer, a wrong one and none. The first group calls Seal and Open
 * directly. The second encodes records under a real key, or builds sealed nodes by hand around
 * chosen plaintext for a sealer that hides nothing, and then decodes them.
 */
#include "rovel/collections/wire/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rovel/collections/wire/data_key_sealer.h"
#include "rovel/collections/wire/decode.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/collections/wire/test_util.h"

namespace rovel::wire {
namespace {

using testing::Hex;
using testing::MustRecord;
using testing::Unhex;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The fill character is repeated to make the 32-byte key, so two different fills give sealers that
// cannot open each other's values.
std::unique_ptr<dataKeySealer> KeySealer(char fill) {
  return std::move(dataKeySealer::New(std::string(32, fill)).value());
}

// Keeps the plaintext visible so tests can place exact plaintext bytes.
class PlainSealer : public Sealer {
 public:
  // The first part stands in for a key check: anything but "n" is refused, which lets a test make
  // Open fail at will.
  base::Result<std::string> Open(std::string_view a, std::string_view b) const override {
    if (a != "n") return std::unexpected(base::Error::New("plain: not mine"));
    return std::string(b);
  }
  base::Result<SealedParts> Seal(std::string_view p) const override { return SealedParts{"n", std::string(p)}; }
};

// Writes the node without asking a Sealer, so the plaintext may be malformed or another sealed
// node. For "n" and 04 06 the bytes are 17 01 6E 02 04 06.
std::string SealedNode(std::string_view a, std::string_view b) {
  std::string n(1, static_cast<char>(TagSealed));
  internal::AppendBytes(n, a);
  internal::AppendBytes(n, b);
  return n;
}

TEST(WireDataKeySealer, RoundTripAndLayout) {
  auto s = KeySealer('k');
  // The second part is the plaintext length plus 16: 0 gives 16 and 1000 gives 1016. Lengths 15,
  // 16 and 17 lie on both sides of that addition.
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    const std::string p(n, 'x');
    auto sealed = s->Seal(p);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->a.size(), 12u);
    EXPECT_EQ(sealed->b.size(), n + 16);
    EXPECT_EQ(s->Open(sealed->a, sealed->b).value(), p);
  }
  // Sealing the same text twice must give different nonces, or equal values would show as equal
  // stored bytes.
  auto x = s->Seal("same").value();
  auto y = s->Seal("same").value();
  EXPECT_NE(x.a, y.a);
  EXPECT_FALSE(dataKeySealer::New(std::string(31, 'k')).has_value());
}

TEST(WireDataKeySealer, EveryOtherOutcomeIsAnError) {
  auto s = KeySealer('k');
  auto other = KeySealer('j');
  const auto sealed = s->Seal("secret value").value();
  auto wrongKey = other->Open(sealed.a, sealed.b);
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(wrongKey.error().message(), "cipher: message authentication failed");
  EXPECT_EQ(s->Open(sealed.a.substr(0, 11), sealed.b).error().message(), "crypt: bad nonce size 11");
  EXPECT_EQ(s->Open("", sealed.b).error().message(), "crypt: bad nonce size 0");
  // Flips one bit of each byte in turn: 12 bytes of text and the 16 added ones make 28 cases, and
  // none may open.
  for (size_t i = 0; i < sealed.b.size(); ++i) {
    std::string b = sealed.b;
    b[i] = static_cast<char>(b[i] ^ 1);
    EXPECT_FALSE(s->Open(sealed.a, b).has_value()) << i;
  }
  // The altered nonce still has 12 bytes, so the size check cannot be what refuses it.
  std::string a = sealed.a;
  a[0] = static_cast<char>(a[0] ^ 1);
  EXPECT_FALSE(s->Open(a, sealed.b).has_value());
  EXPECT_FALSE(s->Open(sealed.a, sealed.b.substr(0, 15)).has_value());
  EXPECT_FALSE(s->Open(sealed.a, sealed.b + "x").has_value());
}

TEST(WireDataKeySealer, ConcurrentUse) {
  auto s = KeySealer('c');
  std::atomic<int> bad{0};
  {
    // The threads join when the vector leaves this scope, so the count is final before it is read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // With i below 200, t * 1000 + i differs for each call, so a result mixed up between
          // threads shows as a mismatch.
          const std::string p = std::to_string(t * 1000 + i);
          auto sealed = s->Seal(p);
          // A failed Open gives "", which cannot equal p, so it counts as bad too.
          if (!sealed || s->Open(sealed->a, sealed->b).value_or("") != p) ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

// The middle value holds a call and a nested record, so names occur inside the sealed bytes as
// well; the plain neighbours show whether the decoder finds its place again after them.
const char* kRecord = "[ a = 1; Secret = { \"pw-secret-value\", f(x), [ n = y.z ] }; c = 2.5 ]";

TEST(WireSealedValues, RoundTripInBothKeyForms) {
  auto sealer = KeySealer('s');
  const auto r = MustRecord(kRecord);
  auto isSecret = [](std::string_view n) { return n == "Secret"; };
  const std::string want = r->String();

  std::string inl;
  ASSERT_TRUE(EncodeInlineWithHotSealed(inl, r.get(), nullptr, isSecret, sealer.get()).has_value());
  // Long enough that random ciphertext cannot hold it by chance.
  EXPECT_EQ(inl.find("pw-secret-value"), std::string::npos);
  EXPECT_EQ(DecodeInlineEnc(inl, sealer.get()).value()->String(), want);

  std::string delta;
  ASSERT_TRUE(EncodeInlineDeltaSealed(delta, r.get(), isSecret, sealer.get()).has_value());
  EXPECT_EQ(static_cast<uint8_t>(delta[2]), 0x0A);
  EXPECT_EQ(DecodeInlineEnc(delta, sealer.get()).value()->String(), want);

  InternTable t;
  // Secret is in the hot set, so the hot count of 0 in byte 3 shows that sealing takes precedence.
  const HotIDSet hot = {t.Intern("Secret")};
  std::string interned;
  ASSERT_TRUE(EncodeWithHotSealed(interned, r.get(), t, &hot, isSecret, sealer.get()).has_value());
  EXPECT_EQ(static_cast<uint8_t>(interned[3]), 0);  // a sealed attribute is never hot
  EXPECT_EQ(DecodeResolveEnc(interned, &t.resolve(), sealer.get()).value()->String(), want);
}

TEST(WireSealedValues, WithoutTheKey) {
  auto sealer = KeySealer('s');
  auto other = KeySealer('o');
  const auto r = MustRecord(kRecord);
  auto isSecret = [](std::string_view n) { return n == "Secret"; };
  std::string inl;
  ASSERT_TRUE(EncodeInlineWithHotSealed(inl, r.get(), nullptr, isSecret, sealer.get()).has_value());

  auto noKey = DecodeInline(inl);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(base::Is(noKey.error(), ErrMalformed));
  EXPECT_THAT(noKey.error().message(), HasSubstr(ErrSealedNoKey.message()));

  // A wrong key passes on the cipher's reason, but the message must not carry plaintext.
  auto wrong = DecodeInlineEnc(inl, other.get());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(base::Is(wrong.error(), ErrMalformed));
  EXPECT_THAT(wrong.error().message(), HasSubstr("decrypting attribute: cipher: message authentication failed"));
  EXPECT_THAT(wrong.error().message(), ::testing::Not(HasSubstr("pw-secret-value")));

  // Redacting needs no sealer; with one that cannot open the value, as below, the result is the
  // same.
  EXPECT_EQ(DecodeInlineRedact(inl).value()->String(), "[a = 1; Secret = undefined; c = 2.5]");

  InternTable t;
  std::string interned;
  ASSERT_TRUE(EncodeWithHotSealed(interned, r.get(), t, nullptr, isSecret, sealer.get()).has_value());
  EXPECT_EQ(DecodeResolveEncRedact(interned, &t.resolve(), other.get()).value()->String(),
            "[a = 1; Secret = undefined; c = 2.5]");
  EXPECT_FALSE(Decode(interned, &t).has_value());
}

TEST(WireSealedValues, PlaintextReading) {
  PlainSealer plain;
  InternTable t;
  // v gets id 0, the id that the interned record below uses.
  t.Intern("v");
  struct Case {
    std::string plaintext;
    bool interned;
    const char* result;  // the decoded value, or an error detail
    bool ok;
  };
  const Case cases[] = {
      {Unhex("04 02 00"), false, "1 bytes left over after a sealed value", false},
      {Unhex("0B 00 01 01 61 04 02"), true, "[a = 1]", true},  // inline form in an interned record
      {Unhex("14 00 01 78"), true, "x", true},
      {Unhex("07 00 09"), true, "unknown attr-ref id 9", false},
      {SealedNode("n", Unhex("04 06")), false, "3", true},
      {Unhex("0A 01") + SealedNode("n", SealedNode("n", Unhex("04 02"))), false, "{1}", true},
  };
  for (const auto& c : cases) {
    // Both start a record with no hot entries and one attribute v: CA 01, the flags, a hot count
    // of 0, an attribute count of 1, then the name as id 00 or as 01 76.
    std::string rec = Unhex(c.interned ? "CA 01 00 00 01 00" : "CA 01 02 00 01 01 76");
    rec += SealedNode("n", c.plaintext);
    auto d = c.interned ? DecodeResolveEnc(rec, &t.resolve(), &plain) : DecodeInlineEnc(rec, &plain);
    if (c.ok) {
      ASSERT_TRUE(d.has_value()) << Hex(c.plaintext) << ": " << d.error().message();
      EXPECT_EQ((*d)->Attributes[0]->Value->String(), c.result);
    } else {
      ASSERT_FALSE(d.has_value()) << Hex(c.plaintext);
      EXPECT_TRUE(base::Is(d.error(), ErrMalformed));
      EXPECT_THAT(d.error().message(), HasSubstr(c.result));
    }
  }
}

TEST(WireSealedValues, SealedChainsCountTowardsTheLimit) {
  PlainSealer plain;
  // Each plaintext inside a plaintext is read one level deeper than its sealed
  // node stands: 1001 seals put the innermost integer at depth 1000.
  std::string node = Unhex("04 02");
  for (int i = 0; i < 1001; ++i) node = SealedNode("n", node);
  EXPECT_TRUE(DecodeNodeInlineEnc(node, &plain).has_value());
  // One more seal puts the integer at depth 1001, past the limit.
  node = SealedNode("n", node);
  auto d = DecodeNodeInlineEnc(node, &plain);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrTooDeep));
}

TEST(WireSealedValues, OpenEncryptedNode) {
  PlainSealer plain;
  const std::string good = SealedNode("n", Unhex("04 02"));
  EXPECT_EQ(Hex(OpenEncryptedNode(good, &plain).value()), "04 02");
  EXPECT_FALSE(OpenEncryptedNode(good, nullptr));
  EXPECT_FALSE(OpenEncryptedNode("", &plain));
  EXPECT_FALSE(OpenEncryptedNode(Unhex("06 01 61"), &plain));
  // Cut short by a byte, the second part claims 2 bytes and has 1.
  EXPECT_FALSE(OpenEncryptedNode(good.substr(0, good.size() - 1), &plain));
  EXPECT_FALSE(OpenEncryptedNode(SealedNode("m", "x"), &plain));
  EXPECT_TRUE(IsEncryptedNode(good));
  EXPECT_FALSE(IsEncryptedNode(""));
}

TEST(WireSealedValues, WipeString) {
  std::string s = "secret";
  s.reserve(100);
  WipeString(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace rovel::wire
