// A dictionary retrain of an archive interns its sealed segments (each then
// names attributes by the ids of a dictionary of its own), and every
// maintenance pass that rewrites, indexes, converts or drops sealed segments
// goes on handling them: queries answer as a scan of the records does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/fsck/fsck.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/mapped_index.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/testing/canon_record.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {
namespace {

using testing::TempDir;

constexpr int kRecords = 900;

// Memory grows with the sequence, so that segments hold disjoint ranges of
// it and eviction by value can drop one and trim the next.
std::string JobText(std::mt19937& rng, int i) {
  std::uniform_int_distribution<int> d(0, 999);
  std::string t = "[ Owner = \"user" + std::to_string(d(rng) % 7) + "\"; Cpus = " + std::to_string(d(rng) % 16) +
                  "; Memory = " + std::to_string(1000 + i) + "; Seq = " + std::to_string(i) +
                  "; Idle = " + (d(rng) % 2 ? "true" : "false") + "; Host = \"node" + std::to_string(d(rng) % 40) +
                  ".example.org\"";
  if (d(rng) % 3 == 0) t += "; Gpus = " + std::to_string(d(rng) % 4);
  return t + " ]";
}

Options ArchiveOptions(const std::string& dir) {
  Options o;
  o.Shards = 1;
  o.SegmentSize = 16384;
  o.Dir = dir;
  o.AppendOnly = true;
  o.ZoneAttrs = {"Memory", "Cpus"};
  o.Retention.EvictByAttr = "Memory";
  return o;
}

std::unique_ptr<Collection> MustOpen(const Options& o) {
  auto c = Open(o, base::PosixFs());
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Waits, with a generous limit, until done holds.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

using View = std::map<std::string, std::string>;

View All(Collection& c) {
  View v;
  c.ForEachAd([&](std::string key, ast::RovelPtr ad) {
    v[key] = testing::CanonRecord(*ad);
    return true;
  });
  return v;
}

const char* const kQueries[] = {"Owner == \"user3\"", "Cpus < 4 && Owner != \"user1\"", "Memory > 1500",
                                "Gpus == 2 || Idle == true"};

// The keys each query matches: through the query planner (indexes, zone maps,
// columns) or with every record judged on its own bytes.
std::vector<std::multiset<std::string>> Matched(Collection& c, bool planned) {
  std::vector<std::multiset<std::string>> out;
  for (const char* text : kQueries) {
    auto q = vm::Parse(text);
    EXPECT_TRUE(q) << text;
    if (!q) return out;
    std::multiset<std::string> keys;
    const auto collect = [&keys](std::string_view key, std::string_view) {
      keys.emplace(key);
      return true;
    };
    if (planned) {
      ScanStats stats;
      queryPlan plan = newQueryPlan(c, *q, &stats, false);
      readPlan rp = planReadQuery(c, plan);
      EXPECT_TRUE(runQuery(c, collect, plan, rp)) << text;
    } else {
      for (std::size_t sh = 0; sh < c.shardCount(); sh++)
        EXPECT_TRUE(scanShard(c, sh, collect, ScanPlan{*q, false, nullptr, true})) << text;
    }
    out.push_back(std::move(keys));
  }
  return out;
}

// The sealed segments holding records, and how many of them name attributes
// through a dictionary of their own.
struct sealedCount {
  int sealed = 0;
  int interned = 0;
};
sealedCount CountSealed(Collection& c) {
  sealedCount n;
  Shard& sh = c.shard(0);
  for (const auto& seg : sh.segs()) {
    if (seg == nullptr || seg == sh.act() || seg->used() == 0) continue;
    n.sealed++;
    n.interned += seg->dict.load() != nullptr ? 1 : 0;
  }
  return n;
}

// Every record as written, and every query as the scan answers it.
void ExpectAnswers(Collection& c, const View& want, const std::string& when) {
  EXPECT_EQ(All(c), want) << when;
  const auto scanned = Matched(c, false);
  for (const auto& m : scanned) EXPECT_FALSE(m.empty()) << when;
  EXPECT_EQ(Matched(c, true), scanned) << when;
}

void ExpectFsckClean(const std::string& dir, const std::string& when) {
  auto r = Fsck(base::PosixFs(), dir);
  ASSERT_TRUE(r) << when << ": " << r.error().message();
  EXPECT_FALSE(fsckDamaged(*r)) << when;
  EXPECT_TRUE(r->Strays.empty()) << when;
  for (const FsckSegment& s : r->Segments) {
    EXPECT_TRUE(s.Damage.empty()) << when << " " << s.Path;
    EXPECT_FALSE(s.DictDamaged) << when << " " << s.Path;
  }
}

// An archive of kRecords records over several sealed segments, retrained
// once: its sealed segments are interned.
struct retrained {
  TempDir dir;
  Options opts;
  std::unique_ptr<Collection> c;
  View want;
  int sealed = 0;
};

void Retrain(retrained& a, const NameList& indexed = {}) {
  a.opts = ArchiveOptions(a.dir.path());
  a.opts.CategoricalAttrs = indexed;
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  std::mt19937 rng(97);
  for (int i = 0; i < kRecords; i++) {
    const std::string key = "k" + std::to_string(i);
    auto ad = testing::ParseAd(JobText(rng, i));
    a.want[key] = testing::CanonRecord(*ad);
    ASSERT_TRUE(a.c->Put(key, ad));
  }
  ASSERT_TRUE(a.c->syncAll());
  const sealedCount before = CountSealed(*a.c);
  ASSERT_GE(before.sealed, 4);
  ASSERT_EQ(before.interned, 0);
  ExpectAnswers(*a.c, a.want, "before the retrain");
  auto got = a.c->RetrainDict(0);
  ASSERT_TRUE(got) << got.error().message();
  const sealedCount after = CountSealed(*a.c);
  EXPECT_EQ(after.sealed, before.sealed);
  EXPECT_EQ(after.interned, after.sealed) << "a sealed segment kept inline names";
  a.sealed = after.sealed;
}

TEST(RetrainIntern, SealedSegmentsAreInternedAndReadAsBefore) {
  retrained a;
  Retrain(a);
  if (HasFatalFailure()) return;
  ExpectAnswers(*a.c, a.want, "retrained");
  // Each interned copy is written with the new codec.
  for (const auto& seg : a.c->shard(0).segs()) {
    if (seg != nullptr && seg->dict.load() != nullptr) {
      EXPECT_EQ(seg->codec(), a.c->codec());
    }
  }
  ASSERT_TRUE(a.c->Close());
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  EXPECT_EQ(CountSealed(*a.c).interned, a.sealed) << "reopened";
  ExpectAnswers(*a.c, a.want, "reopened");
  ASSERT_TRUE(a.c->Close());
  a.c.reset();
  ExpectFsckClean(a.dir.path(), "retrained");
}

// An index defined after the retrain reaches the interned segments, built
// through their own names: by the backfill when they had indexes of the
// older definition, by the reindex when they had none.
struct indexCase {
  const char* name;
  NameList before;
};

class RetrainInternIndex : public ::testing::TestWithParam<indexCase> {};

TEST_P(RetrainInternIndex, AnIndexAddedLaterReachesThem) {
  const indexCase& tc = GetParam();
  retrained a;
  Retrain(a, tc.before);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a.c->setIndexedAttrs({"Owner"}, {"Cpus"}));
  if (!tc.before.empty()) {
    EXPECT_EQ(a.c->IndexBackfillPending().first, a.sealed);
    const IndexBackfillResult r = a.c->BackfillIndexes(0);
    EXPECT_EQ(r.Rebuilt, a.sealed);
    EXPECT_EQ(r.Failed, 0);
  } else {
    (void)a.c->Reindex();
  }
  EXPECT_EQ(a.c->IndexBackfillPending(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  const auto covered = [&](Collection& c, const std::string& when) {
    int n = 0;
    for (const auto& seg : c.shard(0).segs()) {
      if (seg == nullptr || seg == c.shard(0).act() || seg->used() == 0) continue;
      auto idx = seg->idx.load();
      const auto* mm = dynamic_cast<const mmapSegIndex*>(idx.get());
      EXPECT_TRUE(mm != nullptr && mm->coversSpec(*c.spec())) << when << " " << seg->path();
      n += seg->dict.load() != nullptr ? 1 : 0;
    }
    EXPECT_EQ(n, a.sealed) << when;
  };
  covered(*a.c, "indexed");
  ExpectAnswers(*a.c, a.want, "indexed");
  ASSERT_TRUE(a.c->Close());
  a.opts.CategoricalAttrs = {"Owner"};
  a.opts.ValueAttrs = {"Cpus"};
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  EXPECT_EQ(a.c->IndexBackfillPending().first, 0) << "reopened";
  covered(*a.c, "reopened");
  ExpectAnswers(*a.c, a.want, "indexed and reopened");
  ASSERT_TRUE(a.c->Close());
  a.c.reset();
  ExpectFsckClean(a.dir.path(), "indexed");
}

INSTANTIATE_TEST_SUITE_P(Archive, RetrainInternIndex,
                         ::testing::Values(indexCase{"backfill", {"Idle"}}, indexCase{"reindex", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The store rewrite reseals the interned segments (they stay interned), the
// codec upgrade recodes them, and a second retrain interns what sealed since.
TEST(RetrainIntern, RewriteUpgradeAndASecondRetrainTakeThem) {
  retrained a;
  Retrain(a);
  if (HasFatalFailure()) return;
  const int active = a.c->shard(0).act() != nullptr && a.c->shard(0).act()->used() > 0 ? 1 : 0;
  auto n = a.c->Rewrite();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kRecords);
  // Every sealed segment and the active one, which seals with them.
  EXPECT_EQ(a.c->lastResealCount(), a.sealed + active);
  sealedCount now = CountSealed(*a.c);
  EXPECT_EQ(now.sealed, a.sealed + active);
  EXPECT_EQ(now.interned, a.sealed) << "a rewrite took back the interning";
  ExpectAnswers(*a.c, a.want, "rewritten");

  // More records seal with inline names under the current codec.
  std::mt19937 rng(5);
  for (int i = kRecords; i < kRecords + 300; i++) {
    const std::string key = "k" + std::to_string(i);
    auto ad = testing::ParseAd(JobText(rng, i));
    a.want[key] = testing::CanonRecord(*ad);
    ASSERT_TRUE(a.c->Put(key, ad));
  }
  ASSERT_TRUE(a.c->syncAll());
  now = CountSealed(*a.c);
  ASSERT_GT(now.sealed, now.interned);
  const Codec* first = a.c->codec();
  auto again = a.c->RetrainDict(0);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(a.c->codec(), first);
  now = CountSealed(*a.c);
  EXPECT_EQ(now.interned, now.sealed) << "second retrain";
  ExpectAnswers(*a.c, a.want, "retrained twice");

  // Segments interned by the first retrain keep its codec until the upgrade
  // recodes them with the current one, still interned.
  int older = 0;
  for (const auto& seg : a.c->shard(0).segs()) {
    if (seg != nullptr && seg != a.c->shard(0).act() && seg->used() > 0 && seg->codec() != a.c->codec()) older++;
  }
  ASSERT_GT(older, 0);
  EXPECT_EQ(a.c->upgradeCodecPass(128, std::int64_t{1} << 30, 64, -1.0), older);
  for (const auto& seg : a.c->shard(0).segs()) {
    if (seg == nullptr || seg == a.c->shard(0).act() || seg->used() == 0) continue;
    EXPECT_EQ(seg->codec(), a.c->codec());
    EXPECT_NE(seg->dict.load(), nullptr);
  }
  ExpectAnswers(*a.c, a.want, "upgraded");
  ASSERT_TRUE(a.c->Close());
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  ExpectAnswers(*a.c, a.want, "upgraded and reopened");
  ASSERT_TRUE(a.c->Close());
  a.c.reset();
  ExpectFsckClean(a.dir.path(), "rewritten, retrained twice and upgraded");
}

// The columnar mode converts the interned segments like any other.
TEST(RetrainIntern, ConversionConvertsThem) {
  retrained a;
  Retrain(a);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a.c->BuildAndEnableSchemaScan(4096, 2));
  (void)a.c->ColumnarizeSealed();
  ASSERT_TRUE(WaitFor([&] {
    const colScanReport r = a.c->SchemaScanReport();
    return r.SealedSegments > 0 && r.ColumnarSegments == r.SealedSegments;
  })) << a.c->SchemaScanReport().ColumnarSegments
      << " of " << a.c->SchemaScanReport().SealedSegments;
  ExpectAnswers(*a.c, a.want, "converted");
  ASSERT_TRUE(a.c->Close());
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  a.c->adoptPersistedSchemaScan();
  ExpectAnswers(*a.c, a.want, "converted and reopened");
  ASSERT_TRUE(a.c->Close());
  a.c.reset();
  ExpectFsckClean(a.dir.path(), "converted");
}

// Eviction by value drops the oldest interned segment whole and trims the
// next one to the records at or above the cut-off, which stays interned.
// The sidecars are gone at the reopen before it, so the value profiles are
// made from the interned records themselves.
TEST(RetrainIntern, RetentionDropsAndTrimsThem) {
  retrained a;
  Retrain(a);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a.c->Close());
  for (const auto& e : std::filesystem::directory_iterator(a.dir.path() + "/0"))
    if (e.path().extension() == ".idx") std::filesystem::remove(e.path());
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  ASSERT_EQ(CountSealed(*a.c).interned, a.sealed);
  ExpectAnswers(*a.c, a.want, "reopened without sidecars");
  struct row {
    std::uint32_t id;
    std::int64_t used;
  };
  const auto rows = [&] {
    std::vector<row> out;
    Shard& sh = a.c->shard(0);
    for (const auto& seg : sh.segs()) {
      if (seg != nullptr && seg != sh.act() && seg->used() > 0)
        out.push_back({seg->id(), static_cast<std::int64_t>(seg->used())});
    }
    return out;
  };
  const auto total = [&] {
    std::int64_t t = 0;
    for (const auto& seg : a.c->shard(0).segs()) t += seg != nullptr ? static_cast<std::int64_t>(seg->used()) : 0;
    return t;
  };
  const std::vector<row> before = rows();
  ASSERT_GE(before.size(), 3u);
  Retention r = a.opts.Retention;
  r.MaxBytes = total() - 1;
  r.TargetBytes = total() - before[0].used - before[1].used / 2;
  a.c->SetRetention(r);
  const RotateOutcome out = a.c->Rotate(0);

  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Count, 2);  // one dropped, one trimmed
  EXPECT_LE(total(), r.TargetBytes);
  const std::vector<row> after = rows();
  ASSERT_EQ(after.size(), before.size() - 1);
  EXPECT_EQ(after[0].id, before[1].id);
  EXPECT_LT(after[0].used, before[1].used);
  EXPECT_EQ(CountSealed(*a.c).interned, static_cast<int>(after.size()));
  // What is left is a suffix of the records: every one from some sequence on.
  const View left = All(*a.c);
  ASSERT_FALSE(left.empty());
  int from = kRecords;
  for (const auto& [k, v] : left) from = std::min(from, std::stoi(k.substr(1)));
  EXPECT_GT(from, 0);
  View want;
  for (int i = from; i < kRecords; i++) want["k" + std::to_string(i)] = a.want.at("k" + std::to_string(i));
  EXPECT_EQ(left, want);
  ASSERT_TRUE(a.c->Close());
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  ExpectAnswers(*a.c, want, "trimmed and reopened");
  ASSERT_TRUE(a.c->Close());
  a.c.reset();
  ExpectFsckClean(a.dir.path(), "trimmed");
}

// An attribute sealed at rest after the retrain: the seal migration
// rewrites the interned segments with its values sealed, still interned.
TEST(RetrainIntern, TheSealMigrationRewritesThem) {
  retrained a;
  Retrain(a);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a.c->Close());
  testing::SealOwner(a.opts);
  a.c = MustOpen(a.opts);
  ASSERT_NE(a.c, nullptr);
  installIndexPlanner(*a.c);
  ASSERT_TRUE(a.c->SealsValues());
  int rewritten = 0;
  for (int i = 0; i < 50; i++) {
    const Collection::SealMigrateResult r = a.c->sealMigratePass(0, 0);
    rewritten += r.Rewritten;
    EXPECT_EQ(r.Failed, 0);
    if (r.Done) break;
  }
  EXPECT_GE(rewritten, a.sealed);
  for (const auto& seg : a.c->shard(0).segs()) {
    if (seg == nullptr || seg->used() == 0) continue;
    EXPECT_FALSE(a.c->segmentHasUnsealedValue(*seg, seg->used())) << seg->path();
  }
  // The interned ones stay interned; the one active at the close keeps
  // inline names.
  EXPECT_EQ(CountSealed(*a.c).interned, a.sealed);
  ExpectAnswers(*a.c, a.want, "migrated");
  ASSERT_TRUE(a.c->Close());
  a.c.reset();
  ExpectFsckClean(a.dir.path(), "migrated");
}

}  // namespace
}  // namespace rovel::collections
