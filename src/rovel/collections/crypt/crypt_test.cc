/*
 * Checks sealing, wrapping, key lookup and Secret against fixed bytes, damaged inputs and
 * concurrent use. The fixed-byte tests go through the internal functions that accept a salt and
 * nonce, because the public calls draw random ones. The other tests use the public calls and
 * compare round trips, sizes and exact error messages. Inputs come from Range, whose consecutive
 * bytes make a shifted or swapped buffer show up.
 */
#include "rovel/collections/crypt/crypt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/crypt/internal.h"

namespace rovel::crypt {
namespace {

// Takes two digits at a time, so "8774" becomes the bytes 0x87 and 0x74; an odd last digit is
// dropped.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte such as 0xa0 could otherwise be negative and index outside the digit
  // table.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Returns n consecutive byte values: Range(0xa0, 12) is a0 to ab, the first 24 hex digits of the
// golden strings below.
std::string Range(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

KEK Kek(std::string id, std::string_view material) { return KEK{std::move(id), Secret(material)}; }

const std::string kKey = Range(0, 32);
const std::string kNonce = Range(0xa0, 12);

// Fixed bytes, computed independently: nonce, then ciphertext, then tag.
TEST(CryptTest, SealedBytesAreNonceThenCiphertextThenTag) {
  struct Case {
    std::string plaintext;
    std::string golden;
  };
  // "alice" gives 66 hex digits, which is 33 bytes: 12 of nonce, 5 of ciphertext, 16 of tag. The
  // empty plaintext gives 28 bytes, nonce and tag alone.
  const Case cases[] = {
      {"alice", "a0a1a2a3a4a5a6a7a8a9aaab8774154e2020c155335019c6e11cd28c1611154b00"},
      {"", "a0a1a2a3a4a5a6a7a8a9aaab5c699625af4b93a0f8220a2a6119c5d0"},
  };
  for (const Case& c : cases) {
    auto s = internal::sealWithNonce(kKey, c.plaintext, kNonce);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Hex(s->bytes), c.golden);
    EXPECT_EQ(s->nonce(), kNonce);
    EXPECT_EQ(s->ciphertext().size(), c.plaintext.size() + kTagSize);
    // Opens the golden bytes and not the fresh result, so an error shared by sealing and opening
    // cannot cancel itself out.
    auto p = Open(kKey, kNonce, Unhex(c.golden).substr(kNonceSize));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.plaintext);
  }
}

TEST(CryptTest, WrappedRowHasFixedBytes) {
  const KEK kek = Kek("pool-1", "pool-key-one");
  auto wk = internal::deriveWrapKey(kek.Material.view(), Range(0x10, 16));
  ASSERT_TRUE(wk);
  // Pins digest, salt and label together; a change to one of them would make rows already stored
  // impossible to open.
  EXPECT_EQ(Hex(wk->view()), "3823c9be65f8c0151eda2a5110959f9b12c5adc02d586b53a48a644360ab7b1c");
  EXPECT_EQ(internal::kWrapLabel.size(), 17u);

  const std::string master = Range(0x40, 32);
  auto row = internal::wrapWith(master, kek, Range(0x10, 16), Range(0x20, 12));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->KeyID, "pool-1");
  EXPECT_EQ(row->Salt, Range(0x10, 16));
  EXPECT_EQ(row->Nonce, Range(0x20, 12));
  EXPECT_EQ(Hex(row->Wrapped),
            "e169c53b388f8506df8c381f3abe32bc18b7bcd740c8c13b29f23b1740e467ff"
            "1e532c8e6eb1aee66a3967f4454b1914");

  // The fixed row must also open through the public path, which derives the key again from the
  // row's salt.
  std::vector<MasterKeyRow> rows{*row};
  std::vector<KEK> keks;
  keks.push_back(Kek("pool-1", "pool-key-one"));
  auto back = OpenMaster(rows, keks);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->view(), master);
}

TEST(CryptTest, WrapTwiceGivesDifferentRowsThatBothOpen) {
  const std::string master = Range(0x40, 32);
  const KEK kek = Kek("pool-1", "material");
  auto a = WrapMaster(master, kek);
  auto b = WrapMaster(master, kek);
  ASSERT_TRUE(a && b);
  // Salt and nonce are random, 16 and 12 bytes long, so a chance match is negligible.
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->Wrapped, b->Wrapped);
  EXPECT_EQ(a->Salt.size(), kSaltSize);
  EXPECT_EQ(a->Wrapped.size(), master.size() + kTagSize);
  std::vector<KEK> keks;
  keks.push_back(Kek("pool-1", "material"));
  for (const auto* r : {&*a, &*b}) {
    // Each row is tried alone; in one list the first would open and the second would go untested.
    std::vector<MasterKeyRow> rows{*r};
    auto m = OpenMaster(rows, keks);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->view(), master);
  }
}

TEST(CryptTest, WrapRefusesAKekWithoutMaterial) {
  auto r = WrapMaster("m", KEK{"empty\"one", Secret()});
  ASSERT_FALSE(r);
  // The ID contains a quote so that its escaping in the message is tested too.
  EXPECT_EQ(r.error().message(), "crypt: KEK \"empty\\\"one\" has no key material");
}

TEST(CryptTest, OpenMasterSkipsRowsThatDoNotOpen) {
  const std::string master = Range(0x40, 32);
  const std::string other = Range(0x60, 32);
  auto good = WrapMaster(master, Kek("k1", "one"));
  // Opens under the same KEK as good but holds another master key, so the result tells which row
  // was used.
  auto second = WrapMaster(other, Kek("k1", "one"));
  ASSERT_TRUE(good && second);
  // Changes one bit and keeps the length, so the row gets past the size checks and fails on the
  // tag.
  auto flip = [](std::string s, size_t i) {
    s[i] = static_cast<char>(s[i] ^ 1);
    return s;
  };
  MasterKeyRow badSalt = *good, badNonce = *good, badWrapped = *good, shortNonce = *good,
               unknown = *good, wrongMaterial = *good;
  badSalt.Salt = flip(badSalt.Salt, 3);
  badNonce.Nonce = flip(badNonce.Nonce, 0);
  badWrapped.Wrapped = flip(badWrapped.Wrapped, badWrapped.Wrapped.size() - 1);
  shortNonce.Nonce.pop_back();
  unknown.KeyID = "nobody";
  // k2 exists with other material, so this row passes the ID lookup and fails on the tag, while
  // "nobody" already fails at the lookup.
  wrongMaterial.KeyID = "k2";

  std::vector<KEK> keks;
  // Listed before the right material for k1: if the first of two equal IDs won, the good rows
  // would not open.
  keks.push_back(Kek("k1", "stale"));
  keks.push_back(Kek("k1", "one"));  // the later of two equal IDs wins
  keks.push_back(Kek("k2", "wrong"));

  struct Case {
    std::string name;
    std::vector<MasterKeyRow> rows;
    std::string want;  // empty: no key opens
  };
  const Case cases[] = {
      {"bad salt then good", {badSalt, *good}, master},
      {"bad nonce then good", {badNonce, *good}, master},
      {"bad tag then good", {badWrapped, *good}, master},
      {"short nonce then good", {shortNonce, *good}, master},
      {"unknown key then good", {unknown, *good}, master},
      {"wrong material then good", {wrongMaterial, *good}, master},
      {"first openable row wins", {*second, *good}, other},
      {"nothing opens", {badSalt, badNonce, badWrapped, shortNonce, unknown, wrongMaterial}, ""},
      {"no rows", {}, ""},
  };
  for (const Case& c : cases) {
    auto m = OpenMaster(c.rows, keks);
    if (c.want.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), "crypt: no available pool key can decrypt the database");
    } else {
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->view(), c.want) << c.name;
    }
  }
  // The same short nonce is an error of its own when opened directly.
  auto wk = internal::deriveWrapKey("one", shortNonce.Salt);
  ASSERT_TRUE(wk);
  auto o = Open(wk->view(), shortNonce.Nonce, shortNonce.Wrapped);
  ASSERT_FALSE(o);
  // OpenMaster hides the reason a row fails, so the length error can be seen only through Open.
  EXPECT_EQ(o.error().message(), "crypt: bad nonce size 11");
}

TEST(CryptTest, OpenRefusesWhatDoesNotAuthenticate) {
  auto s = Seal(kKey, "secret value");
  ASSERT_TRUE(s);
  // ct is 28 bytes, 12 of text and 16 of tag, so flipping index 0 hits the text and index 27 the
  // tag.
  const std::string n(s->nonce()), ct(s->ciphertext());
  auto flip = [](std::string v, size_t i) {
    v[i] = static_cast<char>(v[i] ^ 0x80);
    return v;
  };
  struct Case {
    std::string name, key, nonce, ct, want;
  };
  // Each case changes one input. The 31-byte key fails while the context is built, before nonce or
  // ciphertext is looked at.
  const Case cases[] = {
      {"wrong key", Range(1, 32), n, ct, "cipher: message authentication failed"},
      {"flipped nonce", kKey, flip(n, 5), ct, "cipher: message authentication failed"},
      {"flipped ciphertext", kKey, n, flip(ct, 0), "cipher: message authentication failed"},
      {"flipped tag", kKey, n, flip(ct, ct.size() - 1), "cipher: message authentication failed"},
      {"shorter than a tag", kKey, n, ct.substr(0, 15), "cipher: message authentication failed"},
      {"long nonce", kKey, n + "x", ct, "crypt: bad nonce size 13"},
      {"empty nonce", kKey, "", ct, "crypt: bad nonce size 0"},
      {"31-byte key", Range(0, 31), n, ct, "aes: invalid key size 31"},
  };
  for (const Case& c : cases) {
    auto p = Open(c.key, c.nonce, c.ct);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
  // The unchanged input still opens, which shows that the refusals above come from the changes.
  auto p = Open(kKey, n, ct);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "secret value");
}

TEST(CryptTest, KeySizes) {
  for (size_t n : {16u, 24u, 32u}) {
    auto s = Seal(Range(7, static_cast<int>(n)), "v");
    ASSERT_TRUE(s) << n;
    EXPECT_TRUE(NewAEAD(Range(7, static_cast<int>(n)))) << n;
  }
  // The empty key and lengths next to valid ones, so rounding a length up or down would be
  // noticed.
  for (size_t n : {0u, 15u, 31u, 33u}) {
    auto s = Seal(Range(7, static_cast<int>(n)), "v");
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().message(), "aes: invalid key size " + std::to_string(n));
    auto a = NewAEAD(Range(7, static_cast<int>(n)));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "aes: invalid key size " + std::to_string(n));
  }
}

TEST(CryptTest, AeadRoundTripsAndDrawsFreshNonces) {
  std::string key = kKey;
  auto a = NewAEAD(key);
  ASSERT_TRUE(a);
  key[0] = 'x';  // the AEAD holds its own copy
  // The empty string takes the branch that skips the cipher update; the long one spans many AES
  // blocks.
  for (std::string plain : {std::string(), std::string("alice"), std::string(100000, 'z')}) {
    auto s1 = (*a)->Seal(plain);
    auto s2 = (*a)->Seal(plain);
    ASSERT_TRUE(s1 && s2);
    EXPECT_NE(s1->nonce(), s2->nonce());
    EXPECT_NE(s1->ciphertext(), s2->ciphertext());
    EXPECT_EQ(s1->ciphertext().size(), plain.size() + kTagSize);
    auto p = (*a)->Open(s1->nonce(), s1->ciphertext());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, plain);
    auto q = Open(kKey, s2->nonce(), s2->ciphertext());  // one-shot with the same key
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, plain);
  }
  // A failed open returns its instance; later calls still work.
  auto bad = (*a)->Open(kNonce, std::string(20, 'q'));
  // The 20 bytes split into 4 of ciphertext and 16 of tag, so the tag check refuses them and not
  // the length check.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
  // On a single thread this gets back the instance the failed open used, so sealing has to switch
  // it from decrypting to encrypting.
  auto again = (*a)->Seal("after");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*a)->Open(again->nonce(), again->ciphertext()), "after");
  // The golden sealing opens through the AEAD too.
  auto g = (*a)->Open(kNonce, Unhex("8774154e2020c155335019c6e11cd28c1611154b00"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "alice");
}

TEST(CryptTest, AeadIsSharedByManyThreads) {
  auto a = NewAEAD(kKey);
  ASSERT_TRUE(a);
  const AEAD& aead = **a;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  // With eight threads the pool, which starts with one instance, can run empty, so get also builds
  // new ones under load.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string plain = std::to_string(t) + ":" + std::to_string(i);
        auto s = aead.Seal(plain);
        // Failures are counted in an atomic and checked once after the join, on the main thread.
        if (!s) { ++bad; continue; }
        auto p = aead.Open(s->nonce(), s->ciphertext());
        if (!p || *p != plain) ++bad;
        // These 17 bytes are one of ciphertext and a tag that does not match. Success would be the
        // error here; the refusals mix failed opens into the reuse of instances.
        if (i % 7 == 0 && aead.Open(s->nonce(), "0123456789abcdef0")) ++bad;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SecretTest, MovesShareAndWipe) {
  std::string src = "key material";
  Secret s = Secret::Take(src);
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(s.view(), "key material");
  Secret t = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(t.view(), "key material");
  // Assigns over a Secret that already holds a value, which must be replaced.
  t = Secret("other");
  EXPECT_EQ(t.view(), "other");
  // An empty secret gives a null pointer, so callers must test before they dereference.
  EXPECT_EQ(ShareSecret(""), nullptr);
  auto sh = ShareSecret("abc");
  auto copy = sh;
  // Copies of the pointer refer to one Secret; the bytes are not duplicated.
  EXPECT_EQ(copy.get(), sh.get());
  EXPECT_EQ(copy->view(), "abc");
}

}  // namespace
}  // namespace rovel::crypt
