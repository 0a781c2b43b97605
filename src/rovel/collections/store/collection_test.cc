/*
 * Exercises a collection through its options, its key and shard mapping, single-record writes and
 * reads, and its record encodings. Most tests build a store with Make, which turns Options into a
 * live collection, then check derived settings or push data through it. The encoding tests parse a
 * text record, encode it into a buffer and decode that same buffer as different readers. The
 * concurrency test alone shares a store between threads; the others run on one thread with stores
 * of their own.
 */
#include "rovel/collections/store/collection.h"

#include <sched.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

// A refused configuration is recorded as a failure and yields null, so tests that expect a refusal
// call Collection::New directly.
std::unique_ptr<Collection> Make(Options o) {
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

ast::RovelPtr Parse(std::string_view text) {
  auto r = parser::ParseRovel(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

// Matches the exact spelling, so callers pass names as the parsed text wrote them. The pointer
// belongs to the tree, and is null when the name is absent.
const ast::Expr* Attr(const ast::RovelPtr& tree, std::string_view name) {
  for (const auto& a : tree->Attributes) {
    if (a->Name == name) return a->Value.get();
  }
  return nullptr;
}

TEST(CollectionTest, KeyHash) {
  EXPECT_EQ(FnvHash("abc"), 0xe16801510db89efdull);
  EXPECT_EQ(FnvHash(""), kFnvBasis);
  auto c = Make({});
  EXPECT_EQ(c->hash("abc"), 0xe16801510db89efdull);
  // With the default 16 shards, 13 equals the low four bits of the hash, which ends in hex d.
  EXPECT_EQ(c->shardOf("abc", c->hash("abc")), 13u);
}

TEST(CollectionTest, ShardCounts) {
  struct Case {
    std::int64_t shards;
    bool appendOnly;
    std::size_t want;
  };
  // Zero and negative counts fall back to 16, and others round up to a power of two: 5 gives 8, 17
  // gives 32. Append-only forces a single shard even when 64 are asked for.
  for (auto [shards, appendOnly, want] : {Case{0, false, 16}, Case{-3, false, 16},
                                          Case{5, false, 8}, Case{16, false, 16},
                                          Case{17, false, 32}, Case{64, true, 1}}) {
    Options o;
    o.Shards = shards;
    o.AppendOnly = appendOnly;
    EXPECT_EQ(Make(o)->shardCount(), want) << shards;
  }
}

TEST(CollectionTest, Defaults) {
  Options o;
  o.WatchHistory = 4096;
  auto c = Make(o);
  EXPECT_EQ(c->segSize(), 8u << 20);
  EXPECT_EQ(c->watchBuf(), 1024);
  EXPECT_EQ(c->aggMinBytes(), 32 << 20);
  EXPECT_EQ(c->parallelMinBytes(), 1 << 20);
  EXPECT_TRUE(c->hasWatches());
  EXPECT_FALSE(Make({})->hasWatches());
  EXPECT_FALSE(c->VerifyingReads());
  EXPECT_FALSE(c->Persistent());
  EXPECT_TRUE(c->SupportsRawWire());
  c->SetRowGroupBytes(77);
  EXPECT_EQ(c->RowGroupBytes(), 77);
}

TEST(CollectionTest, QueryParallelism) {
  // Counts the CPUs this process may run on, not those of the machine. With 12 allowed, the
  // expected parallelism is 6 with 12 slots; with one allowed, it is 1 with no slots.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const std::int64_t procs = CPU_COUNT(&set);
  Options one;
  one.QueryParallelism = 1;
  EXPECT_EQ(Make(one)->queryPar(), 1);
  EXPECT_EQ(Make(one)->querySlots(), 0);
  auto c = Make({});
  EXPECT_EQ(c->queryPar(), std::min<std::int64_t>(procs, 6));
  EXPECT_EQ(c->querySlots(), c->queryPar() > 1 ? procs : 0);
  // An explicit setting isn't held to the cap of 6 that applies to the default.
  EXPECT_EQ(resolveQueryParallelism(9), 9);
}

TEST(CollectionTest, DeltasAndTimeTravel) {
  Options o;
  o.DeltaMax = 8;
  EXPECT_EQ(Make(o)->deltaMax(), 8);
  // Merely having time travel options turns deltas off, even where a zero distance leaves time
  // travel itself off.
  o.TimeTravel = std::make_shared<TimeTravelOptions>();
  EXPECT_EQ(Make(o)->deltaMax(), 0);
  EXPECT_FALSE(Make(o)->timeTravel());  // MaxDistance 0: off
  Options a;
  a.DeltaMax = 8;
  a.AppendOnly = true;
  EXPECT_FALSE(Make(a)->deltaRead());
  Options t;
  t.TimeTravel = std::make_shared<TimeTravelOptions>(
      TimeTravelOptions{std::chrono::hours(1), Duration(0)});
  auto tt = Make(t)->timeTravel();
  ASSERT_TRUE(tt);
  // The second option was given as zero and comes back as a default of 60 seconds.
  EXPECT_EQ(tt->second, std::chrono::seconds(60));
}

TEST(CollectionTest, EncryptedAndIndexedIsRefusedOnlyWithADataKey) {
  Options o;
  o.EncryptedAttrs = {"Owner"};
  o.CategoricalAttrs = {"owner.name"};
  // The same conflicting lists are accepted here because no data key is set yet, so nothing would
  // be sealed.
  EXPECT_TRUE(Collection::New(o));
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  auto c = Collection::New(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "collections.New: attribute owner.name cannot be both encrypted and indexed");
  // The attribute conflict is still present in these options, so only the common message prefix is
  // checked, not which refusal came first.
  o.DataKey = crypt::ShareSecret("short");
  auto bad = Collection::New(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("collections.New: ", 0), 0u);
}

TEST(CollectionTest, IndexesSealMemorySegments) {
  Options o;
  o.ValueAttrs = {"Cpus"};
  auto c = Make(o);
  EXPECT_TRUE(c->sealsRAM());
  EXPECT_TRUE(c->hasZones());
  EXPECT_FALSE(Make({})->sealsRAM());
}

TEST(CollectionTest, HotNames) {
  auto h = newHotNamesHolder({"Cpus", "cpus", "Arch"});
  // Spellings that differ only in case collapse to the first one given, and the display list is
  // sorted.
  EXPECT_EQ(h.display, (std::vector<std::string>{"Arch", "Cpus"}));
  EXPECT_EQ(h.folded.size(), 2u);
  // Names are trimmed, folded, stripped of empties and duplicates, and sorted: " B " and "b" both
  // become "b".
  EXPECT_EQ(foldUnique({" B ", "a", "", "b"}), (NameList{"a", "b"}));
  Options o;
  o.HotAttrs = {"Cpus"};
  auto c = Make(o);
  // Nothing has been written yet, so finding the id shows that creating the store interned its hot
  // names.
  auto [id, found] = c->intern().LookupID("cpus");
  ASSERT_TRUE(found);
  EXPECT_TRUE(c->hotSet()->count(id));
}

TEST(CollectionTest, ParentsShareTheRootsShard) {
  Options o;
  // Drops the last path component: "a/b/c" leads to "a/b", then "a", which has no slash and so is
  // the root.
  o.ParentKeyFor = [](std::string_view key) -> std::optional<std::string> {
    auto slash = key.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, slash));
  };
  auto c = Make(o);
  EXPECT_EQ(c->rootKey("a/b/c"), "a");
  EXPECT_EQ(c->shardOf("a/b/c", c->hash("a/b/c")), c->shardOf("a", c->hash("a")));
}

TEST(CollectionTest, SingleRecordWritesAndReads) {
  Options o;
  o.SegmentSize = 4096;
  auto c = Make(o);
  std::string out;
  EXPECT_FALSE(c->getBody("k", out));
  ASSERT_TRUE(c->putBody("k", "one"));
  ASSERT_TRUE(c->putBody("k", "two"));
  ASSERT_TRUE(c->getBody("k", out));
  EXPECT_EQ(out, "two");
  EXPECT_EQ(*c->deleteKey("k"), true);
  EXPECT_EQ(*c->deleteKey("k"), false);
  EXPECT_FALSE(c->getBody("k", out));
  // The values alone come to 200,000 bytes, while 16 shards of one 4096-byte segment hold 65,536,
  // so these writes must roll segments over and the reads must reach the older ones.
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(c->putBody("key" + std::to_string(i), std::string(100, 'v')));
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(c->getBody("key" + std::to_string(i), out)) << i;
  auto big = c->putBody(std::string((1 << 27) + 1, 'k'), "");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("longer than the limit"), std::string::npos);
  // Refusing the oversized key must not leave the store itself in a failed state.
  EXPECT_FALSE(c->writeError());
}

// Readers look keys up while a writer replaces them and rolls segments over:
// every read sees one whole version.
TEST(CollectionTest, ReadsDuringWritesSeeWholeVersions) {
  Options o;
  o.Shards = 2;
  o.SegmentSize = 2048;
  auto c = Make(o);
  const int kKeys = 64;
  // Every key exists before a reader starts and none is deleted, so a failed lookup below counts
  // as an error.
  for (int k = 0; k < kKeys; k++) ASSERT_TRUE(c->putBody("k" + std::to_string(k), "v0:" + std::string(100, 'a')));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      std::string out;
      for (int i = t; !stop.load(); i++) {
        if (!c->getBody("k" + std::to_string(i % kKeys), out)) {
          bad++;
          continue;
        }
        // A version is "v<n>:" followed by 100 copies of one letter.
        auto colon = out.find(':');
        // For "v0:" the colon is at 2 and the size must be 103; for "v150:" it is at 4 and the
        // size 105. Any letter unlike the last one betrays a mix of versions.
        if (colon == std::string::npos || out.size() != colon + 101 ||
            out.find_first_not_of(out.back(), colon + 1) != std::string::npos)
          bad++;
      }
    });
  }
  // Neighbouring rounds use different letters, so bytes of two successive versions can't pass for
  // one.
  for (int round = 1; round < 200; round++) {
    for (int k = 0; k < kKeys; k++) {
      ASSERT_TRUE(c->putBody("k" + std::to_string(k),
                             "v" + std::to_string(round) + ":" +
                                 std::string(100, static_cast<char>('a' + round % 26))));
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CollectionEncodingTest, InternedRoundTripAndLookup) {
  auto c = Make({});
  auto tree = Parse("[ Owner = \"alice\"; Cpus = 4 ]");
  std::string buf;
  ASSERT_TRUE(c->encodeAdInto(buf, tree.get()));
  auto back = c->decodeWire(buf);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ((*back)->Attributes.size(), 2u);
  // The lookup ignores case: the record spells this name "Owner".
  auto node = c->wireLookup(buf, "OWNER");
  ASSERT_TRUE(node);
  auto value = c->decodeNode(*node);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)->kind(), ast::NodeKind::StringLiteral);
  EXPECT_FALSE(c->wireLookup(buf, "Memory"));
  // An interned store decodes the same for keyless and full readers.
  auto keyless = c->decodeWireDictAs(nullptr, buf, true);
  ASSERT_TRUE(keyless);
  EXPECT_EQ((*keyless)->Attributes.size(), 2u);
  // Without a segment dictionary, conversions keep the bytes.
  EXPECT_EQ(c->toSelfContained(nullptr, buf, IdentityCodec()), buf);
  std::string scratch;
  EXPECT_EQ(c->wireToInline(nullptr, buf, scratch).value_or(""), buf);
  auto rec = c->decodeAdDict(nullptr, buf, IdentityCodec());
  ASSERT_TRUE(rec);
  std::string interned;
  EXPECT_EQ(c->recordToInternedDict(nullptr, interned, buf).value_or(""), buf);
}

TEST(CollectionEncodingTest, InlineStoreWithADataKeyWithholdsSealedValuesFromKeylessReaders) {
  Options o;
  o.DataKey = crypt::ShareSecret(std::string(32, 'k'));
  // ClaimId is left out on purpose: it is sealed as a private name, while "secret" is sealed
  // through this list despite its different case.
  o.EncryptedAttrs = {"Secret"};
  auto c = Make(o);
  c->setInlineForOpen(true);
  c->installHotNames({});
  auto tree = Parse("[ Owner = \"alice\"; ClaimId = \"c-1\"; secret = 7 ]");
  std::string buf;
  ASSERT_TRUE(c->encodeAdInto(buf, tree.get()));
  EXPECT_EQ(buf.find("c-1"), std::string::npos);  // sealed at rest
  auto full = c->decodeWire(buf);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(Attr(*full, "ClaimId")->kind(), ast::NodeKind::StringLiteral);
  auto keyless = c->decodeWireDictAs(nullptr, buf, true);
  ASSERT_TRUE(keyless) << keyless.error().message();
  EXPECT_EQ(Attr(*keyless, "ClaimId")->kind(), ast::NodeKind::UndefinedLiteral);
  EXPECT_EQ(Attr(*keyless, "secret")->kind(), ast::NodeKind::UndefinedLiteral);
  EXPECT_EQ(Attr(*keyless, "Owner")->kind(), ast::NodeKind::StringLiteral);
  // A record stored before Owner was sealed, read keyless after it is: withheld.
  std::string plain;
  // This encoder is given no key, so the values lie in the buffer unsealed. The keyless read must
  // withhold ClaimId by its name alone.
  ASSERT_TRUE(wire::EncodeInline(plain, tree.get()));
  auto old = c->decodeWireDictAs(nullptr, plain, true);
  ASSERT_TRUE(old);
  EXPECT_EQ(Attr(*old, "ClaimId")->kind(), ast::NodeKind::UndefinedLiteral);
  EXPECT_TRUE(c->wireLookup(buf, "OWNER"));
  EXPECT_EQ(c->renderKey(true), nullptr);
  EXPECT_NE(c->renderKey(false), nullptr);
  // The inline body transcodes to intern ids.
  std::string interned;
  auto ib = c->recordToInternedDict(nullptr, interned, plain);
  ASSERT_TRUE(ib);
  EXPECT_TRUE(wire::Ad(*ib).Interned());
}

}  // namespace
}  // namespace rovel::collections
