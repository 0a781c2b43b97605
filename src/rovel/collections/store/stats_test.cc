/*
 * Checks the store's reports from a single timing counter up to the whole store. The counter tests
 * feed fixed durations and compare buckets and JSON text byte for byte, so a change of key order
 * or of an omitted field fails them. The store tests then write through a real collection, or
 * observe straight into its shard and store counters, and read the sums back through OpStats,
 * Stats and CodecStats. Each test builds its own collection, so no counts carry over from one to
 * the next.
 */
#include "rovel/collections/store/stats.h"

#include <gtest/gtest.h>

#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace rovel::collections {
namespace {

// Lets a test set its options inside the call that uses them; fields that set leaves alone keep
// their defaults.
template <class F>
Options OptionsWith(F set) {
  Options o;
  set(o);
  return o;
}

using std::chrono::nanoseconds;

std::unique_ptr<Collection> Make(Options o = {}) {
  auto c = Collection::New(std::move(o));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// ASSERT needs a void function and leaves only this helper: after a failed write the calling test
// still runs on.
void PutText(Collection& c, std::string_view key, std::string_view text) {
  auto r = parser::ParseRovel(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(c.Put(key, *r)) << key;
}

// Upper bounds are inclusive: 100'000 ns still falls in bucket 0 and 100'001 ns in bucket 1. The
// last bucket has no bound and takes what exceeds 30 s, such as the 31 s case.
TEST(OpCounterTest, BucketBounds) {
  struct Case {
    std::int64_t ns;
    std::size_t bucket;
  };
  const Case cases[] = {
      {0, 0},
      {100'000, 0},
      {100'001, 1},
      {1'000'000, 1},
      {10'000'000, 2},
      {100'000'001, 4},
      {1'000'000'000, 4},
      {5'000'000'000, 5},
      {10'000'000'000, 6},
      {30'000'000'000, 7},
      {31'000'000'000, 8},
  };
  for (const auto& tc : cases) {
    OpCounter c;
    c.observe(nanoseconds(tc.ns));
    for (std::size_t b = 0; b < OpCounter::kBuckets; b++) {
      EXPECT_EQ(c.bucket(b), b == tc.bucket ? 1u : 0u) << tc.ns << " bucket " << b;
    }
    EXPECT_EQ(c.maxNanos(), tc.ns);
  }
}

TEST(OpStatTest, GoldenJSON) {
  OpCounter c;
  // One value each for buckets 0, 2 and 8; the sum is 50'000 + 2'000'000 + 31'000'000'000 =
  // 31'002'050'000.
  c.observe(nanoseconds(50'000));
  c.observe(nanoseconds(2'000'000));
  c.observe(nanoseconds(31'000'000'000));
  EXPECT_EQ(ToJSON(readOpCounter(c)),
            R"({"count":3,"nanos":31002050000,"maxNanos":31000000000,"buckets":[1,0,1,0,0,0,0,0,1]})");
  // A default OpStat has no buckets and a zero maximum, so both keys drop out.
  EXPECT_EQ(ToJSON(OpStat{}), R"({"count":0,"nanos":0})");
  // Summing: counts and nanoseconds add, the larger maximum wins.
  OpStat a = readOpCounter(c), b;
  // b starts without buckets: the first add makes the nine zeros, the second sums into them.
  b.add(a);
  b.add(a);
  EXPECT_EQ(ToJSON(b),
            R"({"count":6,"nanos":62004100000,"maxNanos":31000000000,"buckets":[2,0,2,0,0,0,0,0,2]})");
}

TEST(OpStatsTest, FreshStoreGolden) {
  auto c = Make();
  // Unlike a default OpStat, a counter that was read has its nine buckets even when idle; just the
  // zero maximum is left out.
  const std::string zero = R"({"count":0,"nanos":0,"buckets":[0,0,0,0,0,0,0,0,0]})";
  std::string want = "{";
  for (const char* k : {"shardWriteWait", "shardWriteHold", "segmentAlloc", "sync", "commitSync",
                        "compact", "retrain", "reindex", "indexBackfill", "columnarize", "rotate",
                        "merge"}) {
    // The opening brace makes the size 1, so the first key gets no comma.
    if (want.size() > 1) want += ',';
    want += std::string("\"") + k + "\":" + zero;
  }
  want += "}";
  EXPECT_EQ(ToJSON(c->OpStats()), want);
}

TEST(OpStatsTest, SumsShardsAndStoreCounters) {
  auto c = Make(OptionsWith([](Options& o) { o.Shards = 4; }));
  // Two different shards, so the count of 2 and the 10 + 2'000'000 ns can come only from summing
  // over shards. Compact is observed on the store's own counter instead.
  c->shard(0).writeHold.observe(nanoseconds(10));
  c->shard(3).writeHold.observe(nanoseconds(2'000'000));
  c->opm.compact.observe(nanoseconds(7));
  auto o = c->OpStats();
  EXPECT_EQ(ToJSON(o.ShardWriteHold),
            R"({"count":2,"nanos":2000010,"maxNanos":2000000,"buckets":[1,0,1,0,0,0,0,0,0]})");
  EXPECT_EQ(ToJSON(o.Compact), R"({"count":1,"nanos":7,"maxNanos":7,"buckets":[1,0,0,0,0,0,0,0,0]})");
  EXPECT_EQ(o.Merge.Count, 0);
}

TEST(StatsTest, CountsRecordsAndBytes) {
  auto c = Make(OptionsWith([](Options& o) { o.Shards = 2; }));
  auto empty = c->Stats();
  EXPECT_EQ(empty.Ads, 0);
  EXPECT_EQ(empty.UsedBytes, 0);
  PutText(*c, "a", "[ X = 1 ]");
  PutText(*c, "b", "[ X = 2 ]");
  // Overwriting "a" leaves two live records but three written versions, which is where the dead
  // bytes come from.
  PutText(*c, "a", "[ X = 3 ]");
  auto s = c->Stats();
  EXPECT_EQ(s.Ads, 2);
  EXPECT_GE(s.Segments, 1);
  EXPECT_GT(s.UsedBytes, 0);
  EXPECT_GE(s.ArenaBytes, s.UsedBytes);
  EXPECT_GT(s.DeadBytes, 0);  // the first version of "a"
  EXPECT_EQ(s.LiveBytes(), s.UsedBytes - s.DeadBytes);
}

TEST(CodecStatsTest, EmptyStoreAndGolden) {
  auto c = Make();
  auto cs = c->CodecStats(0);
  EXPECT_EQ(cs.SampleRecords, 0);
  // With nothing sampled the ratio is 0, not the result of a division by zero.
  EXPECT_EQ(cs.Ratio, 0);
  EXPECT_EQ(ToJSON(cs),
            R"({"codec":")" + cs.Codec +
                R"(","dictBytes":0,"lastRetrain":"0001-01-01T00:00:00Z","sampleRecords":0,"compressedBytes":0,"uncompressedBytes":0,"ratio":0})");
  // The time is 1'700'000'000 s plus half a second, printed as ".5" without trailing zeros. Ratio
  // is set by hand to 100 / 40.
  CodecStats g{.Codec = "zstd", .DictBytes = 4096, .LastRetrain = 1'700'000'000'500'000'000,
               .SampleRecords = 3, .CompressedBytes = 40, .UncompressedBytes = 100, .Ratio = 2.5};
  EXPECT_EQ(ToJSON(g),
            R"({"codec":"zstd","dictBytes":4096,"lastRetrain":"2023-11-14T22:13:20.5Z","sampleRecords":3,"compressedBytes":40,"uncompressedBytes":100,"ratio":2.5})");
}

TEST(CodecStatsTest, IdentityCodecRatioOneAndSampleLimit) {
  auto c = Make(OptionsWith([](Options& o) { o.Shards = 2; }));
  for (int i = 0; i < 20; i++) PutText(*c, "k" + std::to_string(i), "[ X = \"some text\"; Y = 1 ]");
  auto all = c->CodecStats(0);
  // A limit of 0 samples all twenty records, while 5 below stops at five.
  EXPECT_EQ(all.SampleRecords, 20);
  EXPECT_EQ(all.Ratio, 1);
  EXPECT_EQ(all.CompressedBytes, all.UncompressedBytes);
  auto five = c->CodecStats(5);
  EXPECT_EQ(five.SampleRecords, 5);
}

}  // namespace
}  // namespace rovel::collections
