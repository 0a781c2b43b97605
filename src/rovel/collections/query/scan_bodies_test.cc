#include "rovel/collections/query/scan_bodies.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/store/txn.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;

// The cache's limit for one test, put back after it.
struct cacheLimit {
  std::int64_t was = decodedBodyCacheLimit();
  explicit cacheLimit(std::int64_t v) { setDecodedBodyCacheBytes(v); }
  ~cacheLimit() { setDecodedBodyCacheBytes(was); }
};

// Records of mixed shapes: missing, mistyped and twice-written attributes,
// nested records, expressions, long and tiny bodies.
std::string RecordText(std::mt19937& rng, int i) {
  std::string t = "[ N = " + std::to_string(i) + "; ";
  switch (rng() % 4) {
    case 0: break;  // no Cpus
    case 1: t += "Cpus = \"" + std::to_string(rng() % 64) + "\"; "; break;
    default: t += "Cpus = " + std::to_string(rng() % 64) + "; "; break;
  }
  if (rng() % 3 != 0) t += std::string("Status = \"") + (rng() % 2 ? "held" : "IDLE") + "\"; ";
  if (rng() % 7 == 0) t += "cpus = 63; ";
  if (rng() % 5 == 0) t += "Inner = [ Cpus = 7; S = \"x\" ]; ";
  if (rng() % 6 == 0) t += "E = Cpus + 1; ";
  if (rng() % 9 == 0) t += "Pad = \"" + std::string(200 + rng() % 300, 'p') + "\"; ";
  return t + "]";
}

// Every record a scan hands on, key and bytes, in the order of the walk.
std::vector<std::pair<std::string, std::string>> Walk(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanPlan plan;
  plan.query = q;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    EXPECT_TRUE(scanShard(c, s, [&](std::string_view key, std::string_view rec) {
      out.emplace_back(std::string(key), std::string(rec));
      return true;
    }, plan));
  }
  return out;
}

TEST(ScanBodiesTest, ScansReadTheSameRecordsFromHeldBodies) {
  auto zstd = NewZSTDCodec("");
  ASSERT_TRUE(zstd);
  struct Case {
    const char* name;
    bool compressed, reverse;
    std::int64_t deltaMax;
  };
  const Case cases[] = {
      {"zstd", true, false, 0},
      {"zstd with delta records", true, false, 3},
      {"zstd newest first", true, true, 0},
      {"identity codec", false, false, 0},
  };
  const char* queries[] = {nullptr, "Status == \"held\" && Cpus > 40", "Cpus =?= undefined || E > 30",
                           "Inner.Cpus == 7", "N % 17 == 3"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir dir;
    Options o;
    o.Dir = dir / "s";
    o.Shards = k.reverse ? 1 : 4;
    o.ReverseScan = k.reverse;
    o.SegmentSize = 64 << 10;
    o.DeltaMax = k.deltaMax;
    if (k.compressed) o.Codec = zstd->get();
    auto opened = Open(o, base::PosixFs());
    ASSERT_TRUE(opened) << opened.error().message();
    Collection& c = **opened;
    std::mt19937 rng(11);
    auto write = [&](int from, int to) {
      std::vector<AdUpdate> batch;
      for (int i = from; i < to; i++) batch.push_back({"k" + std::to_string(i), ParseAd(RecordText(rng, i))});
      ASSERT_TRUE(c.Update(batch));
    };
    write(0, 3000);
    std::vector<std::shared_ptr<const vm::Query>> qs;
    for (const char* text : queries) {
      if (text == nullptr) {
        qs.push_back(nullptr);
        continue;
      }
      auto q = vm::Parse(text);
      ASSERT_TRUE(q) << text;
      qs.push_back(std::move(*q));
    }
    // Each query without the cache, then twice with it (the first walk
    // gathers, the second reads), then again after writes that age the
    // held segments: updates, deletes and records past the held ends.
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      for (const auto& q : qs) {
        std::vector<std::pair<std::string, std::string>> plain;
        {
          cacheLimit off(0);
          plain = Walk(c, q);
        }
        cacheLimit on(std::int64_t{1} << 30);
        const std::int64_t before = decodedBodyCacheHeld();
        EXPECT_EQ(Walk(c, q), plain);
        EXPECT_EQ(Walk(c, q), plain);
        // Only compressed bodies are kept, and only forward walks gather.
        if (k.compressed && !k.reverse) {
          EXPECT_GT(decodedBodyCacheHeld(), 0);
        } else {
          EXPECT_EQ(decodedBodyCacheHeld(), before);
        }
      }
      if (round == 0) {
        write(2000, 4000);
        for (int i = 0; i < 4000; i += 13) ASSERT_TRUE(c.Delete("k" + std::to_string(i)));
        auto t = c.Begin();
        for (int i = 1; i < 4000; i += 29) t->PatchAttrs("k" + std::to_string(i), ParseAd("[ Cpus = 99 ]"), {});
        EXPECT_GT(t->Commit().Committed, 0);
      }
    }
    ASSERT_TRUE(c.Close());
  }
  // Every segment is gone with its store: the next gathering lets their
  // bodies go.
  cacheLimit on(std::int64_t{1} << 30);
  testing::TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 1;
  o.Codec = zstd->get();
  auto opened = Open(o, base::PosixFs());
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Put("a", ParseAd("[ A = 1; B = \"two\" ]")));
  (void)Walk(**opened, nullptr);
  EXPECT_LT(decodedBodyCacheHeld(), 4096);
  ASSERT_TRUE((*opened)->Close());
}

TEST(ScanBodiesTest, AFullCacheAdmitsNothing) {
  auto zstd = NewZSTDCodec("");
  ASSERT_TRUE(zstd);
  testing::TempDir dir;
  Options o;
  o.Dir = dir / "s";
  o.Shards = 2;
  o.SegmentSize = 64 << 10;
  o.Codec = zstd->get();
  auto opened = Open(o, base::PosixFs());
  ASSERT_TRUE(opened);
  Collection& c = **opened;
  std::mt19937 rng(5);
  std::vector<AdUpdate> batch;
  for (int i = 0; i < 2000; i++) batch.push_back({"k" + std::to_string(i), ParseAd(RecordText(rng, i))});
  ASSERT_TRUE(c.Update(batch));
  std::vector<std::pair<std::string, std::string>> plain;
  {
    cacheLimit off(0);
    plain = Walk(c, nullptr);
  }
  // Room for a segment or two of the table's ten or more.
  const std::int64_t limit = 96 << 10;
  cacheLimit small(limit);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Walk(c, nullptr), plain);
    EXPECT_GT(decodedBodyCacheHeld(), 0);
    EXPECT_LE(decodedBodyCacheHeld(), limit);
  }
  ASSERT_TRUE(c.Close());
}

}  // namespace
}  // namespace rovel::collections
