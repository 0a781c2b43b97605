/*
 * Exercises a byte-bounded cache split into shards, the slots that build one shared cache on first
 * use, and cachedStream, which puts the cache in front of a codec. Smaller tests cover the helpers
 * around them: stream keys, spans over two buffers and a growing id set. Cache tests use values of
 * chosen sizes, because eviction and refusal depend on bytes and not on the number of entries.
 */
#include "rovel/collections/columnar/block_cache.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/store/collection.h"

namespace rovel::collections {
namespace {


BlockCache::Bytes Val(std::size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
std::unique_ptr<BlockCache> MakeCache(std::int64_t limit) {
  auto c = BlockCache::New(limit);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : nullptr;
}

TEST(BlockCacheTest, HitMissReplaceAndRefusal) {
  auto c = MakeCache(16 * 1024);  // 1 KiB per shard
  EXPECT_EQ(c->get(1), nullptr);
  EXPECT_TRUE(c->insert(1, Val(100)));
  ASSERT_NE(c->get(1), nullptr);
  EXPECT_EQ(c->get(1)->size(), 100u);
  EXPECT_TRUE(c->insert(1, Val(300)));  // replaced, not added
  EXPECT_EQ(c->cost(), 300);
  EXPECT_EQ(c->entries(), 1u);
  // The limit is divided among 16 shards, so 1025 bytes exceed the 1024 of any one shard even
  // though the cache as a whole has room.
  EXPECT_FALSE(c->insert(2, Val(1025)));  // larger than a shard's part
  EXPECT_EQ(c->get(2), nullptr);
  EXPECT_FALSE(BlockCache::New(0));
  c->close();
  EXPECT_EQ(c->get(1), nullptr);
  EXPECT_FALSE(c->insert(3, Val(1)));
  EXPECT_EQ(c->cost(), 0);
}

TEST(BlockCacheTest, EvictsLeastRecentlyUsedAndLowersLimit) {
  auto c = MakeCache(16 * 1000);
  // Keys of one shard: find a few by probing the cost of single inserts.
  std::vector<std::uint64_t> same;
  // Each probe allows 1000 bytes per shard. If k falls into key 0's shard, 600 + 600 exceeds that
  // and one entry is evicted, leaving 1; otherwise both stay. Key 0 is skipped because it merely
  // replaces itself.
  for (std::uint64_t k = 0; same.size() < 4 && k < 10000; k++) {
    auto probe = MakeCache(16 * 1000);
    (void)probe->insert(0, Val(600));
    (void)probe->insert(k, Val(600));
    if (k != 0 && probe->entries() == 1) same.push_back(k);
  }
  ASSERT_EQ(same.size(), 4u);
  ASSERT_TRUE(c->insert(same[0], Val(400)));
  ASSERT_TRUE(c->insert(same[1], Val(400)));
  ASSERT_NE(c->get(same[0]), nullptr);      // same[1] is now the oldest
  ASSERT_TRUE(c->insert(same[2], Val(400)));  // 1200 > 1000: one goes
  EXPECT_NE(c->get(same[0]), nullptr);
  EXPECT_EQ(c->get(same[1]), nullptr);
  EXPECT_NE(c->get(same[2]), nullptr);

  // 400 values of 50 bytes are 20000 bytes against a limit of 16000, so some must be evicted.
  for (std::uint64_t k = 100000; k < 100400; k++) (void)c->insert(k, Val(50));
  EXPECT_LE(c->cost(), 16 * 1000);
  c->setLimit(16 * 100);
  EXPECT_EQ(c->limit(), 1600);
  // No insert follows setLimit, so lowering the limit has to evict by itself.
  EXPECT_LE(c->cost(), 1600);
}

// The 2000 possible values add up to about 1 MB against 64 KiB, which keeps eviction going while
// the threads read, insert and, once, halve the limit.
TEST(BlockCacheTest, StaysWithinBudgetUnderConcurrentUse) {
  constexpr std::int64_t kLimit = 64 * 1024;
  auto c = MakeCache(kLimit);
  std::atomic<bool> over{false};
  std::atomic<std::int64_t> hits{0};
  std::atomic<bool> lowered{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      std::uint64_t x = 0x9e3779b9u * static_cast<std::uint64_t>(t + 1);
      for (int i = 0; i < 20000; i++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The key comes from the upper bits because the low bits of a power-of-two linear
        // congruential generator repeat with short periods.
        const std::uint64_t key = (x >> 33) % 2000;
        if (auto v = c->get(key)) {
          hits++;
          // A value's size follows from its key, so a mixed-up entry shows: key 1234 must hold 235
          // bytes.
          if (v->size() != 1 + key % 1000) over = true;  // a wrong value
        } else {
          (void)c->insert(key, Val(1 + key % 1000));
        }
        if (i % 64 == 0) {
          // While the limit is being lowered the old one still bounds the cost.
          const std::int64_t bound = lowered.load() ? kLimit / 2 : kLimit;
          // The bound is chosen before the cost is read. In the other order, a cost measured
          // before the lowering could be held against the halved limit.
          if (c->cost() > bound) over = true;
        }
        if (t == 0 && i == 10000) {
          c->setLimit(kLimit / 2);
          // Set only after setLimit has returned, so a thread that sees it may rely on the lower
          // bound.
          lowered = true;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(c->cost(), kLimit / 2);
}

TEST(BlockCacheSlotTest, DefaultBudgetAndLaterChange) {
  sharedBlockCacheSlot slot;
  slot.setBudget(0);   // ignored
  slot.setBudget(-5);  // ignored
  BlockCache* c = slot.get(kDefaultBlockCacheBytes);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->limit(), std::int64_t{512} << 20);
  EXPECT_EQ(slot.get(1), c);  // built once
  // A later budget resizes the cache already built, so pointers handed out earlier stay in use.
  slot.setBudget(std::int64_t{64} << 20);
  EXPECT_EQ(c->limit(), std::int64_t{64} << 20);

  sharedBlockCacheSlot preset;
  // A budget set before the first get takes precedence over the default that get is passed.
  preset.setBudget(1 << 20);
  ASSERT_NE(preset.get(kDefaultBlockCacheBytes), nullptr);
  EXPECT_EQ(preset.get(kDefaultBlockCacheBytes)->limit(), 1 << 20);
}

TEST(BlockCacheSlotTest, StoreChoosesItsCacheOnce) {
  auto table = Collection::New(Options{});
  Options ao;
  ao.AppendOnly = true;
  auto archive = Collection::New(std::move(ao));
  ASSERT_TRUE(table && archive);
  BlockCache* t = (*table)->sharedColCache();
  // The slot's cache exists by now, so the argument 1 does not size it.
  EXPECT_EQ(t, tableBlockCacheSlot().get(1));
  EXPECT_EQ((*table)->sharedColCache(), t);
  EXPECT_EQ((*archive)->sharedColCache(), archiveBlockCacheSlot().get(1));
  EXPECT_NE((*archive)->sharedColCache(), t);
}

// The appended "!" tells decompressed output from the raw input, and calls counts real
// decompressions. It is mutable because Decompress is const.
class FailingCodec : public Codec {
 public:
  void Compress(std::string& dst, std::string_view body) const override { dst.append(body); }
  base::Result<std::string_view> Decompress(std::string& dst, std::string_view bytes) const override {
    calls++;
    if (fail) return std::unexpected(base::Error::New("bad stream"));
    dst.assign(bytes);
    dst += "!";
    return std::string_view(dst);
  }
  std::string_view Name() const override { return "test"; }
  mutable int calls = 0;
  bool fail = true;
};

TEST(CachedStreamTest, ErrorsAreNotCachedAndHitsSkipDecompression) {
  auto c = MakeCache(1 << 20);
  FailingCodec codec;
  EXPECT_FALSE(cachedStream(c.get(), 7, kStreamStr, "abc", codec));
  EXPECT_FALSE(cachedStream(c.get(), 7, kStreamStr, "abc", codec));
  EXPECT_EQ(codec.calls, 2);  // tried again
  EXPECT_EQ(c->entries(), 0u);
  codec.fail = false;
  auto a = cachedStream(c.get(), 7, kStreamStr, "abc", codec);
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, "abc!");
  auto b = cachedStream(c.get(), 7, kStreamStr, "abc", codec);
  ASSERT_TRUE(b);
  // A hit shares the same buffer. The third call is the one success after two failures; the hit
  // added none.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(codec.calls, 3);
  // Without a cache every call decompresses.
  ASSERT_TRUE(cachedStream(nullptr, 7, kStreamStr, "abc", codec));
  EXPECT_EQ(codec.calls, 4);
  // Whole codecs return a view of their input: the cached copy is owned.
  auto w = cachedStream(c.get(), 8, kStreamCold, "xyz", *IdentityCodec());
  ASSERT_TRUE(w);
  EXPECT_EQ(**w, "xyz");
}

TEST(CachedStreamTest, KeysOfNeighbouringBlocksDiffer) {
  // Each block owns nine consecutive keys: block 0 has 0 to 8 and block 1 starts at 9.
  for (std::uint32_t k = 0; k < 9; k++) EXPECT_NE(streamKey(1, 0), streamKey(0, k));
  EXPECT_EQ(streamKey(1, 0), 9u);
  EXPECT_EQ(streamKey(2, kStreamList), 25u);
}

TEST(SpanBytesTest, BaseTailAndBounds) {
  struct Case {
    std::uint32_t off, n;
    std::optional<std::string_view> want;
  };
  // Offsets run through the base and on into the tail: with five base bytes, offset 7 is tail
  // position 2, giving "Z12". An empty span is a result, not a failure. In the last case off + n
  // wraps to 4 in 32 bits, which a plain bounds check would accept.
  const Case cases[] = {
      {0, 3, "abc"}, {2, 2, "cd"},  {4, 0, ""},  {5, 2, "XY"},  {7, 3, "Z12"},
      {3, 3, std::nullopt},  // crosses from base into tail
      {8, 5, std::nullopt}, {100, 1, std::nullopt}, {5, 0xffffffffu, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(spanBytes("abcde", "XYZ12", tc.off, tc.n), tc.want) << tc.off << "+" << tc.n;
  }
}

TEST(ComputedIDsTest, GrowsAndKeepsTheSetWhenNothingIsNew) {
  ComputedIDs ids;
  const std::uint32_t a[] = {5, 3, 5};
  ids.note(a);
  EXPECT_TRUE(ids.contains(3));
  EXPECT_TRUE(ids.contains(5));
  EXPECT_FALSE(ids.contains(4));
  auto before = ids.load();
  const std::uint32_t again[] = {3, 5};
  ids.note(again);
  // The same pointer shows that noting known ids publishes no new set.
  EXPECT_EQ(ids.load().get(), before.get());
  const std::uint32_t more[] = {4};
  ids.note(more);
  EXPECT_NE(ids.load().get(), before.get());
  EXPECT_EQ(*ids.load(), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(before->size(), 2u);  // an old reader's set is unchanged
}

}  // namespace
}  // namespace rovel::collections
