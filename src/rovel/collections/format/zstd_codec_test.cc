#include "rovel/collections/format/zstd_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_dict_check.h"

namespace rovel::collections {
namespace {

std::string Text(int i) {
  return "[ Owner = \"alice" + std::to_string(i % 7) + "\"; Cmd = \"/bin/job\"; ClusterId = " +
         std::to_string(i) + "; Queue = \"submit01.example.org\"; Requirements = true ]";
}

std::vector<std::string> Samples(int n) {
  std::vector<std::string> s;
  for (int i = 0; i < n; ++i) s.push_back(Text(i));
  return s;
}

TEST(ZstdCodec, NamesAndRoundTrip) {
  auto plain = NewZSTDCodec("");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Name(), "zstd");
  auto dict = TrainDictSize(Samples(200), 4096);
  ASSERT_TRUE(dict) << dict.error().message();
  EXPECT_EQ(LoadU32(dict->data()), 0xEC30A437u);
  EXPECT_EQ(LoadU32(dict->data() + 4), 1u);
  auto withDict = NewZSTDCodec(*dict);
  ASSERT_TRUE(withDict);
  EXPECT_EQ((*withDict)->Name(), "zstd+dict");
  for (const auto& c : {*plain, *withDict}) {
    std::string stored = "pre";
    c->Compress(stored, Text(5));
    EXPECT_EQ(stored.substr(0, 3), "pre");
    std::string out;
    auto got = c->Decompress(out, std::string_view(stored).substr(3));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Text(5));
  }
  // A frame made with a dictionary does not decode without it.
  std::string stored;
  (*withDict)->Compress(stored, Text(5));
  std::string out;
  EXPECT_FALSE((*plain)->Decompress(out, stored));
  EXPECT_FALSE(NewZSTDCodec("\x37\xa4\x30\xec garbage that is no dictionary"));
}

// A thread keeps its decoding context from codec to codec, also past the end
// of the codec it last served: each decode still uses its own codec's
// dictionary, or none, and many threads decode through one codec at once.
TEST(ZstdCodec, DecodersMoveBetweenCodecsAndThreads) {
  auto dictA = TrainDictSize(Samples(200), 4096);
  std::vector<std::string> other;
  for (int i = 0; i < 200; ++i) other.push_back("[ Mem = " + std::to_string(i * 31) + "; Site = \"bob\" ]");
  auto dictB = TrainDictSize(other, 4096);
  ASSERT_TRUE(dictA && dictB);
  auto plain = *NewZSTDCodec("");
  auto b = *NewZSTDCodec(*dictB);
  for (int round = 0; round < 3; ++round) {
    auto a = *NewZSTDCodec(*dictA);  // a new codec each round, the old one gone
    for (const auto& c : {a, plain, b, a}) {
      std::string stored, out, prefix;
      c->Compress(stored, Text(round));
      auto got = c->Decompress(out, stored);
      ASSERT_TRUE(got) << c->Name();
      EXPECT_EQ(*got, Text(round));
      ASSERT_TRUE(c->DecompressPrefix(prefix, stored, 10));
      EXPECT_EQ(prefix, Text(round).substr(0, 10));
    }
    std::string fromA, out;
    a->Compress(fromA, Text(9));
    EXPECT_FALSE(plain->Decompress(out, fromA));
    EXPECT_FALSE(b->Decompress(out, fromA));
  }
  std::vector<std::string> frames(64);
  for (int i = 0; i < 64; ++i) b->Compress(frames[i], Text(i));
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::string out;
      for (int k = 0; k < 400; ++k) {
        const int i = (k * 7 + t) % 64;
        auto got = b->Decompress(out, frames[i]);
        if (!got || *got != Text(i)) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The stored form of a body is exactly the frame a fresh context makes at the
// default level (with a freshly prepared dictionary for "zstd+dict"), however
// the codec's pooled contexts were used before: by bodies of other sizes and
// kinds, and by several threads at once.
TEST(ZstdCodec, StoredBytesAreThoseOfAFreshContext) {
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += Text(i);
  const std::vector<std::string> bodies = {
      "", "a", std::string(15, 'b'), Text(3), text.substr(0, 1700), noise.substr(0, 900),
      text.substr(5000, 40000), noise, text, std::string(1 << 20, 'z'), Text(4),
  };
  auto dict = TrainDictSize(Samples(300), 4096);
  ASSERT_TRUE(dict) << dict.error().message();
  for (const std::string& d : {std::string(), *dict}) {
    SCOPED_TRACE(d.empty() ? "zstd" : "zstd+dict");
    auto c = NewZSTDCodec(d);
    ASSERT_TRUE(c);
    ZSTD_CDict* cdict = d.empty() ? nullptr : ZSTD_createCDict(d.data(), d.size(), ZSTD_CLEVEL_DEFAULT);
    std::vector<std::string> want;
    for (const std::string& b : bodies) {
      ZSTD_CCtx* fresh = ZSTD_createCCtx();
      std::string f(ZSTD_compressBound(b.size()), '\0');
      const std::size_t n =
          cdict != nullptr ? ZSTD_compress_usingCDict(fresh, f.data(), f.size(), b.data(), b.size(), cdict)
                           : ZSTD_compressCCtx(fresh, f.data(), f.size(), b.data(), b.size(), ZSTD_CLEVEL_DEFAULT);
      ZSTD_freeCCtx(fresh);
      ASSERT_FALSE(ZSTD_isError(n));
      f.resize(n);
      want.push_back(std::move(f));
    }
    ZSTD_freeCDict(cdict);
    // Forwards, backwards and from four threads, so that every body meets
    // contexts last used for others.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t k = 0; k < bodies.size(); ++k) {
        const std::size_t i = round == 0 ? k : bodies.size() - 1 - k;
        std::string got;
        (*c)->Compress(got, bodies[i]);
        EXPECT_EQ(got, want[i]) << "body " << i;
      }
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < 20; ++n) {
          const std::size_t i = static_cast<std::size_t>(t * 7 + n * 3) % bodies.size();
          std::string got;
          (*c)->Compress(got, bodies[i]);
          if (got != want[i]) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// What the header check finds in a dictionary file without a recorded check:
// a cut inside the header or its tables, never a file the store would load
// whole; a cut in the content past the tables is beyond it.
TEST(ZstdDictHeader, CutsInsideTheTablesAreFound) {
  auto dict = TrainDictSize(Samples(200), 4096);
  ASSERT_TRUE(dict);
  const std::string raw = "raw content used as a dictionary";
  const struct {
    const char* name;
    std::string bytes;
    bool fault;
  } cases[] = {
      {"whole", *dict, false},
      {"empty: no dictionary", "", false},
      {"raw content, no magic", raw, false},
      {"the magic alone", dict->substr(0, 4), true},
      {"cut inside the entropy tables", dict->substr(0, 100), true},
      {"cut in the content", dict->substr(0, dict->size() / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!zstdDictHeaderFault(c.bytes).empty(), c.fault) << zstdDictHeaderFault(c.bytes);
  }
}

TEST(ZstdCodec, ReleaseAndCorruptInput) {
  auto c = *NewZSTDCodec("");
  std::string a;
  c->Compress(a, Text(1));
  c->ReleaseEncoder();
  std::string b;
  c->Compress(b, Text(1));
  EXPECT_EQ(a, b);
  std::string out;
  std::string bad = a;
  bad[bad.size() / 2] ^= 0x55;
  (void)c->Decompress(out, bad);  // must not crash; may or may not fail
  EXPECT_FALSE(c->Decompress(out, "not a frame at all"));
}

TEST(ZstdCodec, Prefix) {
  auto c = *NewZSTDCodec("");
  std::string big(100000, 'q');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string stored;
  c->Compress(stored, big);
  std::string out = "x";
  ASSERT_TRUE(c->DecompressPrefix(out, stored, 3072));
  EXPECT_EQ(out, "x" + big.substr(0, 3072));
  std::string whole;
  ASSERT_TRUE(c->DecompressPrefix(whole, stored, big.size() + 500));
  EXPECT_EQ(whole, big);
}

TEST(ZstdCodec, StoreBodyRule) {
  auto z = NewZSTDCodec("");
  const Codec* c = z->get();
  std::string dst;
  EXPECT_EQ(storeBody(c, dst, std::string(15, 'a'), true), kFlagRaw);
  EXPECT_EQ(dst, std::string(15, 'a'));
  // 16 incompressible bytes: the frame is longer, so stored raw.
  dst.clear();
  EXPECT_EQ(storeBody(c, dst, "0123456789abcdef", true), kFlagRaw);
  EXPECT_EQ(dst, "0123456789abcdef");
  dst.clear();
  EXPECT_EQ(storeBody(c, dst, std::string(1000, 'a'), true), 0u);
  EXPECT_LT(dst.size(), 1000u);
  // Without raw storage a frame is kept even when it is longer.
  dst.clear();
  EXPECT_EQ(storeBody(c, dst, "0123456789abcdef", false), 0u);
  EXPECT_GT(dst.size(), 16u);
  dst.clear();
  EXPECT_EQ(storeBody(IdentityCodec(), dst, "abc", true), 0u);
  EXPECT_EQ(dst, "abc");
}

TEST(ZstdCodec, Trainer) {
  EXPECT_EQ(TrainDictSize({}, 100).error().message(), "no samples");
  EXPECT_EQ(TrainDictSize({""}, 100).error().message(),
            "insufficient distinct sample data (0 bytes)");
  // Duplicates count once toward the content; everything feeds statistics.
  std::string one = Text(1).substr(0, 100);
  auto d = TrainDictSize(std::vector<std::string>(50, one), 1000);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->substr(d->size() - 100), one);
  // Content stops at size: 6 + the first 4 bytes of the second sample.
  std::vector<std::string> two = {"abcdef", "ghijklm"};
  for (int i = 0; i < 300; ++i) two.push_back(Text(i));
  auto e = TrainDictSize(two, 10);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->substr(e->size() - 10), "abcdefghij");
}

// Threads compressing with two codecs in turn while another releases their
// encoders over and over: every frame is the codec's own (it decodes with
// that codec and only with the right dictionary), whatever encoder each
// thread held from before.
TEST(ZstdCodec, ThreadsSwitchingCodecsAcrossReleasesWriteEachCodecsFrames) {
  auto dict = TrainDictSize(Samples(200), 4096);
  ASSERT_TRUE(dict);
  auto withDict = *NewZSTDCodec(*dict);
  auto plain = *NewZSTDCodec("");
  const ZstdCodec* codecs[] = {withDict.get(), plain.get()};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread releaser([&] {
    while (!stop.load()) {
      for (const ZstdCodec* c : codecs) c->ReleaseEncoder();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      std::string frame, out;
      for (int i = 0; i < 1500; i++) {
        const ZstdCodec* c = codecs[(i + t) % 2];
        const std::string body = Text(i);
        frame.clear();
        c->Compress(frame, body);
        auto got = c->Decompress(out, frame);
        if (!got || *got != body) wrong++;
        // A frame of the dictionary does not decode without it.
        if (c == withDict.get() && plain->Decompress(out, frame)) wrong++;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  releaser.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Far more threads than compressions may run at once, each compressing small
// bodies back to back: every one gets its turn (none is left waiting with the
// slots free) and every frame is the one a fresh context makes.
TEST(ZstdCodec, ManyMoreWritersThanSlotsAllFinishWithFreshContextFrames) {
  auto c = *NewZSTDCodec("");
  std::vector<std::string> bodies, want;
  for (int i = 0; i < 16; i++) {
    bodies.push_back(Text(i) + Text(i + 1));
    std::string f(ZSTD_compressBound(bodies.back().size()), '\0');
    ZSTD_CCtx* fresh = ZSTD_createCCtx();
    const std::size_t n = ZSTD_compressCCtx(fresh, f.data(), f.size(), bodies.back().data(), bodies.back().size(),
                                            ZSTD_CLEVEL_DEFAULT);
    ZSTD_freeCCtx(fresh);
    ASSERT_FALSE(ZSTD_isError(n));
    f.resize(n);
    want.push_back(std::move(f));
  }
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 32; t++) {
    writers.emplace_back([&, t] {
      std::string frame;
      for (int i = 0; i < 400; i++) {
        const std::size_t k = static_cast<std::size_t>(i * 5 + t) % bodies.size();
        frame.clear();
        c->Compress(frame, bodies[k]);
        if (frame != want[k]) wrong++;
      }
      done++;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(done.load(), 32);
  EXPECT_EQ(wrong.load(), 0);
}


}  // namespace
}  // namespace rovel::collections

namespace rovel::collections {
namespace {

// Bodies are read in one call; input that is more than one frame still decodes
// to all of its frames, and every failure leaves the thread's decoder fit for
// the next body, with and without a dictionary.
TEST(ZstdCodec, SeveralFramesAndFailuresDecodeAsBefore) {
  auto dict = TrainDictSize(Samples(200), 4096);
  ASSERT_TRUE(dict) << dict.error().message();
  for (const std::string& d : {std::string(), *dict}) {
    SCOPED_TRACE(d.empty() ? "plain" : "dictionary");
    auto c = NewZSTDCodec(d);
    ASSERT_TRUE(c);
    std::string one, two;
    (*c)->Compress(one, Text(1));
    two = one;
    (*c)->Compress(two, Text(2));
    std::string out;
    auto good = [&] {
      auto r = (*c)->Decompress(out, one);
      return r && *r == Text(1);
    };
    auto both = (*c)->Decompress(out, two);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(*both, Text(1) + Text(2));
    EXPECT_TRUE(good());

    struct Case {
      const char* name;
      std::string input;
    };
    std::string cut = one.substr(0, one.size() - 3);
    std::string trailing = one + "no frame at all";
    std::string bitten = one;
    bitten[bitten.size() - 2] ^= 0x5a;
    for (const Case& k : {Case{"cut short", cut}, Case{"trailing bytes", trailing}, Case{"damaged", bitten}}) {
      SCOPED_TRACE(k.name);
      auto r = (*c)->Decompress(out, k.input);
      // A damaged frame may still decode to something.
      if (k.input != bitten) {
        EXPECT_FALSE(r);
      }
      EXPECT_TRUE(good());
    }
  }
}

// A body decodes alike, to the same bytes or the same error, whatever room
// the caller's buffer already has: fresh, roomy, or roomier than the limit.
TEST(ZstdCodec, BufferRoomChangesNoResult) {
  auto trained = TrainDictSize(Samples(200), 4096);
  ASSERT_TRUE(trained) << trained.error().message();
  const std::string dicts[] = {std::string(), *trained};
  for (const std::string& d : dicts) {
    auto c = NewZSTDCodec(d);
    ASSERT_TRUE(c);
    SCOPED_TRACE((*c)->Name());
    const std::string body = Text(3) + Text(4) + std::string(900, 'x');
    std::string sized, two, big;
    (*c)->Compress(sized, body);
    two = sized;
    (*c)->Compress(two, Text(5));
    (*c)->Compress(big, std::string(6000, 'y'));
    // A frame that does not state its size, as a stream writes it.
    std::string unsized(ZSTD_compressBound(body.size()), '\0');
    {
      ZSTD_CCtx* cc = ZSTD_createCCtx();
      ZSTD_CCtx_setParameter(cc, ZSTD_c_contentSizeFlag, 0);
      if (!d.empty()) ZSTD_CCtx_loadDictionary(cc, d.data(), d.size());
      unsized.resize(ZSTD_compress2(cc, unsized.data(), unsized.size(), body.data(), body.size()));
      ZSTD_freeCCtx(cc);
    }
    ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    std::string bitten = sized;
    bitten[bitten.size() / 2] ^= 0x5a;
    std::string checksum = sized;
    checksum.back() ^= 0x01;
    // A header claiming more than its blocks hold.
    std::string claim = sized;
    ASSERT_TRUE(claim[4] & 0xC0);  // a two-byte or longer size field
    claim[6] ^= 0x10;
    const std::string cases[] = {sized, two, big, unsized, sized.substr(0, sized.size() - 5),
                                 sized.substr(0, 6), sized + "tail", bitten, checksum, claim,
                                 std::string(), std::string(40, '\0')};
    for (std::uint64_t limit : {std::uint64_t{4096}, std::uint64_t{1} << 20}) {
      for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " limit " << limit);
        std::string fresh;
        auto want = (*c)->DecompressLimit(fresh, cases[i], limit);
        for (std::size_t cap : {std::size_t{64}, std::size_t{5000}, std::size_t{1} << 21}) {
          std::string roomy;
          roomy.reserve(cap);
          roomy.assign(cap / 2, 'r');
          auto got = (*c)->DecompressLimit(roomy, cases[i], limit);
          ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << "room " << cap;
          if (want) {
            EXPECT_EQ(*got, *want) << "room " << cap;
            EXPECT_EQ(roomy, fresh);
            EXPECT_LE(roomy.size(), limit);
          } else {
            EXPECT_EQ(got.error().message(), want.error().message()) << "room " << cap;
          }
        }
      }
    }
  }
}

TEST(ZstdCodec, DecodedSizeIsCapped) {
  auto c = NewZSTDCodec("");
  ASSERT_TRUE(c);
  const std::string big(1 << 20, 'z');
  std::string frame;
  (*c)->Compress(frame, big);
  ASSERT_LT(frame.size(), 1000u);
  std::string out;
  // The frame states its size: refused before anything is allocated.
  auto r = (*c)->DecompressLimit(out, frame, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zstd: decoded body exceeds 4096 bytes");
  EXPECT_LE(out.capacity(), 1u << 16);
  // Two frames of which each is small but the whole is not: caught while
  // streaming.
  std::string two;
  (*c)->Compress(two, std::string(3000, 'a'));
  (*c)->Compress(two, std::string(3000, 'b'));
  auto s = (*c)->DecompressLimit(out, two, 4096);
  ASSERT_FALSE(s);
  EXPECT_LE(out.size(), 4097u);
  // At the cap exactly, and the default cap, both decode.
  std::string exact;
  (*c)->Compress(exact, std::string(4096, 'q'));
  ASSERT_TRUE((*c)->DecompressLimit(out, exact, 4096));
  EXPECT_EQ(out, std::string(4096, 'q'));
  ASSERT_TRUE((*c)->Decompress(out, frame));
  EXPECT_EQ(out, big);
}

// Bulk frames are standard frames: the codec and a bare decoder read them
// back, and a record of repeated text still shrinks. With a dictionary the
// bulk path is the ordinary one (the dictionary holds its level).
TEST(ZstdCodec, BulkFramesReadAsEveryOtherFrame) {
  auto dict = TrainDictSize(Samples(300), 4096);
  ASSERT_TRUE(dict) << dict.error().message();
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += Text(i);
  const std::vector<std::string> bodies = {"", "a", Text(3), text.substr(0, 480), text};
  for (const std::string& d : {std::string(), *dict}) {
    SCOPED_TRACE(d.empty() ? "zstd" : "zstd+dict");
    auto c = NewZSTDCodec(d);
    ASSERT_TRUE(c);
    for (const std::string& b : bodies) {
      std::string bulk = "pre", plain;
      (*c)->CompressBulk(bulk, b);
      ASSERT_EQ(bulk.substr(0, 3), "pre");
      bulk.erase(0, 3);
      (*c)->Compress(plain, b);
      if (!d.empty()) {
        EXPECT_EQ(bulk, plain);
      }
      std::string out;
      auto got = (*c)->Decompress(out, bulk);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, b);
      if (d.empty()) {
        std::string bare(b.size() + 1, '\0');
        const std::size_t n = ZSTD_decompress(bare.data(), bare.size(), bulk.data(), bulk.size());
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        EXPECT_EQ(bare.substr(0, n), b);
      }
    }
    std::string big;
    (*c)->CompressBulk(big, text);
    EXPECT_LT(big.size(), text.size() / 4);
  }
}

}  // namespace
}  // namespace rovel::collections
