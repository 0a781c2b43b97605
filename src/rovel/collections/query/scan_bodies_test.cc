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
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"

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

// The names a layout is checked for: present, missing, spelt twice, nested.
const char* const kLookedUp[] = {"N", "Cpus", "CPUS", "Status", "Inner", "E", "Pad", "S", "Missing"};

// The entry a layout gives for a name: the last one spelt like it.
std::optional<std::string_view> LaidNode(std::string_view rec, const bodyLayout& l, std::string_view name) {
  const std::int32_t j = l.entryOf(wire::NameLookup::Key::Of(name));
  return j < 0 ? std::nullopt : std::optional<std::string_view>(l.node(rec, static_cast<std::size_t>(j)));
}

// Every record a walk of the store's tasks hands on, key and bytes, in the
// order of the walk; each record handed on with a layout has the nodes the
// lookup by name finds. *laid counts those records.
std::vector<std::pair<std::string, std::string>> Walk(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                                      int* laid = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanPlan plan;
  plan.query = q;
  // The names read along with the matcher's pass are the lookup's too.
  readAlong along;
  along.names.assign(std::begin(kLookedUp), std::end(kLookedUp));
  plan.along = &along;
  ScanTasks tasks = gatherTasksPruned(c, plan);
  TaskWalker walker(c, plan, c.reverseScan());
  for (const scanTask& t : tasks.tasks) {
    EXPECT_TRUE(walker.walk(t, [&](std::string_view key, std::string_view rec) {
      out.emplace_back(std::string(key), std::string(rec));
      for (std::size_t i = 0; along.valid && i < along.names.size(); i++) {
        wire::NameLookup look;
        look.Reset(rec);
        std::string_view node;
        const auto st = look.Find(wire::NameLookup::Key::Of(along.names[i]), &node);
        EXPECT_EQ(along.found[i] != 0, st == wire::NameLookup::Status::kFound) << key << " " << along.names[i];
        // A hot entry is read along with what follows it.
        if (along.found[i] != 0) {
          EXPECT_EQ(along.nodes[i].substr(0, node.size()), node) << key << " " << along.names[i];
        }
      }
      const bodyLayout* l = walker.layout();
      if (l == nullptr) return true;
      if (laid != nullptr) ++*laid;
      EXPECT_EQ(l->size, rec.size());
      for (const char* name : kLookedUp) {
        wire::NameLookup look;
        look.Reset(rec);
        std::string_view node;
        const auto st = look.Find(wire::NameLookup::Key::Of(name), &node);
        EXPECT_NE(st, wire::NameLookup::Status::kUnreadable) << key;
        const std::optional<std::string_view> want =
            st == wire::NameLookup::Status::kFound ? std::optional<std::string_view>(node) : std::nullopt;
        EXPECT_EQ(LaidNode(rec, *l, name), want) << key << " " << name;
      }
      return true;
    }));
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
    // Old-syntax records keep a name written twice as two entries.
    {
      auto t = c.Begin();
      for (int i = 0; i < 200; i++)
        ASSERT_TRUE(t->PutOld("d" + std::to_string(i), "N = " + std::to_string(i) + "\nCpus = 50\nStatus = \"held\"\ncpus = " +
                                                           std::to_string(i % 64) + "\nSTATUS = \"idle\""));
      ASSERT_EQ(t->Commit().Committed, 200);
    }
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
        int laid = 0;
        EXPECT_EQ(Walk(c, q), plain);
        EXPECT_EQ(Walk(c, q, &laid), plain);
        if (k.compressed && !k.reverse && q == nullptr) {
          EXPECT_GT(laid, 1000);
        }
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
  for (int i = 0; i < 6000; i += 100) {
    std::vector<AdUpdate> batch;
    for (int j = i; j < i + 100; j++) batch.push_back({"k" + std::to_string(j), ParseAd(RecordText(rng, j))});
    ASSERT_TRUE(c.Update(batch));
  }
  std::vector<std::pair<std::string, std::string>> plain;
  {
    cacheLimit off(0);
    plain = Walk(c, nullptr);
  }
  ASSERT_GE(gatherTasksPruned(c, ScanPlan{}).tasks.size(), 6u);
  // What the whole table takes, kept by another process-wide cache.
  std::int64_t whole = 0;
  {
    cacheLimit big(std::int64_t{1} << 40);
    const std::int64_t before = decodedBodyCacheHeld();
    EXPECT_EQ(Walk(c, nullptr), plain);
    whole = decodedBodyCacheHeld() - before;
  }
  ASSERT_TRUE(c.Close());
  opened->reset();
  // A gathering after the table's segments are gone lets their bodies go.
  {
    cacheLimit big(std::int64_t{1} << 40);
    testing::TempDir other;
    Options t = o;
    t.Dir = other / "s";
    auto tiny = Open(t, base::PosixFs());
    ASSERT_TRUE(tiny);
    ASSERT_TRUE((*tiny)->Put("a", ParseAd("[ A = 1 ]")));
    (void)Walk(**tiny, nullptr);
    ASSERT_TRUE((*tiny)->Close());
  }
  // Reopened, the table's segments are new ones: room for about half of them.
  opened = Open(o, base::PosixFs());
  ASSERT_TRUE(opened);
  const std::int64_t held = decodedBodyCacheHeld();
  EXPECT_LT(held, whole / 4);
  cacheLimit half(held + whole / 2);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Walk(**opened, nullptr), plain);
    EXPECT_GT(decodedBodyCacheHeld(), held);
    EXPECT_LE(decodedBodyCacheHeld(), held + whole / 2);
  }
  ASSERT_TRUE((*opened)->Close());
}

}  // namespace
}  // namespace rovel::collections
