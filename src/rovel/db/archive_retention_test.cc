// Retention and the after-append work of an archive: oldest-first limits,
// age and floor expiry, eviction by attribute with straddler trimming, and
// the high-water pass run (or owed) after appends.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/archive.h"
#include "rovel/db/archive_store.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel::db {
namespace {

using collections::Retention;

constexpr std::int64_t kSeg = 4096;

ast::RovelPtr jobRec(std::int64_t id, double ts) {
  return *parser::ParseRovel(fmt::format("[ id = {}; ts = {}; owner = \"alice\"; pad = \"{}\" ]", id, ts,
                                         std::string(150, 'x')));
}

std::unique_ptr<Archive> openAt(ArchiveOptions o) {
  auto a = OpenArchive(std::move(o));
  EXPECT_TRUE(a.has_value()) << a.error().message();
  return a ? std::move(*a) : nullptr;
}

std::unique_ptr<Archive> openAt(const std::string& dir, Retention r = {}) {
  ArchiveOptions o;
  o.Dir = dir;
  o.SegmentSize = kSeg;
  o.ZoneAttrs = {"ts"};
  o.Retention = std::move(r);
  auto a = OpenArchive(std::move(o));
  EXPECT_TRUE(a.has_value()) << a.error().message();
  return a ? std::move(*a) : nullptr;
}

std::uint64_t seals(Archive& a) { return a.store().shard(0).sealSeq.load(); }

// Appends records with ids from next on until the shard has sealed n
// segments (the open one then holds the record that sealed the last). ts
// gives each record's time from its id and the segment it went to.
std::int64_t fill(Archive& a, std::uint64_t n, std::int64_t next,
                  const std::function<double(std::int64_t id, std::uint64_t seg)>& ts = nullptr) {
  while (seals(a) < n) {
    const double t = ts ? ts(next, seals(a)) : static_cast<double>(next);
    EXPECT_TRUE(a.Append(jobRec(next, t)).has_value());
    next++;
  }
  return next;
}

struct segRow {
  std::int64_t used;
  double maxTs;
  bool open;
};

std::vector<segRow> segRows(Archive& a) {
  auto& sh = a.store().shard(0);
  const auto [id, known] = a.store().zoneAttrID("ts");
  std::vector<segRow> out;
  std::shared_lock lock(sh.mu());
  for (const auto& s : sh.segs()) {
    if (!s) continue;
    segRow r{static_cast<std::int64_t>(s->used()), std::numeric_limits<double>::quiet_NaN(), s == sh.act()};
    if (auto z = s->zones.load(); z && known) {
      if (auto it = z->find(id); it != z->end()) r.maxTs = it->second.Max;
    }
    out.push_back(r);
  }
  return out;
}

std::int64_t usedTotal(Archive& a) {
  std::int64_t n = 0;
  for (const auto& r : segRows(a)) n += r.used;
  return n;
}

// The ids stored, in id order; a test failure for any stored twice.
std::vector<std::int64_t> ids(Archive& a) {
  std::map<std::int64_t, int> seen;
  a.store().forEachAdAs(
      [&](std::string, ast::RovelPtr ad) {
        if (auto i = Rovel::FromAST(ad)->EvaluateAttrInt("id")) seen[*i]++;
        return true;
      },
      false);
  std::vector<std::int64_t> out;
  for (const auto& [id, n] : seen) {
    EXPECT_EQ(n, 1) << "id " << id;
    out.push_back(id);
  }
  return out;
}

// Every id from the smallest stored to next-1 is there once.
void expectSuffix(Archive& a, std::int64_t next) {
  auto got = ids(a);
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], got[0] + static_cast<std::int64_t>(i));
  EXPECT_EQ(got.back(), next - 1);
  EXPECT_EQ(a.Count(), static_cast<std::int64_t>(got.size()));
}

TEST(ArchiveStore, OpenNeedsADirAndDefaultsTheSegmentSize) {
  base::TempDir root;
  auto bad = OpenArchive(ArchiveOptions{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "archive: Dir is required");
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 16}) {
    ArchiveOptions o;
    o.Dir = root.Join("a" + std::to_string(size < 0 ? 1 : size));
    o.SegmentSize = size;
    auto a = OpenArchive(o);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ((*a)->store().shard(0).config().segSize,
              static_cast<std::uint64_t>(size > 0 ? size : 8 << 20));
  }
}

// One row per policy over five segments (four sealed, one open) whose
// records carry ts = id: how many a full rotation drops.
TEST(ArchiveRetention, OldestFirstLimitsAgeAndFloor) {
  struct row {
    const char* name;
    std::function<Retention(const std::vector<segRow>&)> policy;
    double floor;  // 0: none; -1: the oldest segment's largest ts; -2: just above it
    double nowAfterOldest;  // now = the oldest segment's largest ts + this
    int dropped;
  };
  auto total = [](const std::vector<segRow>& s) {
    std::int64_t n = 0;
    for (const auto& r : s) n += r.used;
    return n;
  };
  const std::vector<row> rows = {
      {"max segments 3 drops the two oldest", [](auto&) { Retention r; r.MaxSegments = 3; return r; }, 0, 0, 2},
      {"max bytes stops at the limit, not the target",
       [&](auto& s) {
         Retention r;
         r.MaxBytes = total(s) - 1;
         r.TargetBytes = 1;
         return r;
       },
       0, 0, 1},
      {"age drops what is older than now - MaxAge",
       [](auto&) {
         Retention r;
         r.MaxAgeAttr = "ts";
         r.MaxAge = std::chrono::seconds(10);
         return r;
       },
       0, 10.5, 1},
      {"age on an attribute never stored drops nothing",
       [](auto&) {
         Retention r;
         r.MaxAgeAttr = "nosuch";
         r.MaxAge = std::chrono::seconds(1);
         return r;
       },
       0, 1e9, 0},
      {"a floor equal to the largest value keeps the segment",
       [](auto&) {
         Retention r;
         r.MinAgeAttr = "ts";
         return r;
       },
       -1, 0, 0},
      {"a floor above the largest value drops it",
       [](auto&) {
         Retention r;
         r.MinAgeAttr = "ts";
         return r;
       },
       -2, 0, 1},
      {"a floor with a minimum age not yet reached keeps it",
       [](auto&) {
         Retention r;
         r.MinAgeAttr = "ts";
         r.MinAge = std::chrono::seconds(100);
         return r;
       },
       -2, 50, 0},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    base::TempDir root;
    auto a = openAt(root.Join("a"));
    const std::int64_t next = fill(*a, 4, 0);
    const auto before = segRows(*a);
    ASSERT_EQ(before.size(), 5u);
    a->SetRetention(c.policy(before));
    const double oldestMax = before[0].maxTs;
    if (c.floor == -1) a->SetGCFloor(oldestMax);
    if (c.floor == -2) a->SetGCFloor(oldestMax + 0.5);
    auto got = a->Rotate(oldestMax + c.nowAfterOldest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.dropped);
    EXPECT_EQ(segRows(*a).size(), before.size() - static_cast<std::size_t>(c.dropped));
    expectSuffix(*a, next);
  }
}

TEST(ArchiveRetention, TheOpenSegmentIsNeverDropped) {
  base::TempDir root;
  auto a = openAt(root.Join("a"));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a->Append(jobRec(i, 1)).has_value());
  Retention r;
  r.MaxSegments = 1;
  r.MaxBytes = 1;
  r.MaxAgeAttr = "ts";
  r.MaxAge = std::chrono::seconds(1);
  r.EvictByAttr = "ts";
  a->SetRetention(r);
  EXPECT_EQ(*a->Rotate(1e9), 0);
  a->SetRetention({});
  // A store of one open segment over its high-water mark keeps it too.
  r.MaxSegments = 0;
  a->SetRetention(r);
  ASSERT_TRUE(a->Append(jobRec(3, 1)).has_value());
  EXPECT_EQ(a->Count(), 4);
}

// An oldest segment newer than the age limit shields older segments behind it.
TEST(ArchiveRetention, AgeStopsAtTheFirstSegmentWithinThePolicy) {
  base::TempDir root;
  auto a = openAt(root.Join("a"));
  const std::int64_t next = fill(*a, 4, 0, [](std::int64_t id, std::uint64_t seg) {
    return seg == 0 ? 5000.0 : static_cast<double>(id);
  });
  Retention r;
  r.MaxAgeAttr = "ts";
  r.MaxAge = std::chrono::seconds(100);
  a->SetRetention(r);
  EXPECT_EQ(*a->Rotate(5010), 0);
  EXPECT_EQ(static_cast<std::int64_t>(ids(*a).size()), next);
}

TEST(ArchiveRetention, HighWaterModeIgnoresAgeAndFloor) {
  base::TempDir root;
  auto a = openAt(root.Join("a"));
  fill(*a, 4, 0);
  Retention r;
  r.MaxBytes = std::int64_t{1} << 40;
  r.MaxAgeAttr = "ts";
  r.MaxAge = std::chrono::seconds(1);
  r.MinAgeAttr = "ts";
  a->SetRetention(r);
  a->SetGCFloor(1e12);
  auto got = a->store().EvictOverHighMark();
  EXPECT_TRUE(got.Err.has_value());
  EXPECT_EQ(got.Count, 0);
  EXPECT_EQ(a->HighMarkStats(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // The full rotation applies both.
  EXPECT_GT(*a->Rotate(1e12), 0);
}

TEST(ArchiveRetention, AZeroPolicyBeginsNoPhase) {
  base::TempDir root;
  auto a = openAt(root.Join("a"));
  fill(*a, 2, 0);
  EXPECT_EQ(*a->Rotate(1e12), 0);
  EXPECT_EQ(a->store().OpStats().Rotate.Count, 0);
  Retention r;
  r.MaxSegments = 100;
  a->SetRetention(r);
  EXPECT_EQ(*a->Rotate(1e12), 0);
  EXPECT_EQ(a->store().OpStats().Rotate.Count, 1);
  EXPECT_FALSE(a->MaintProgress().Active);
}

TEST(ArchiveRetention, EvictionByAttributeExactlyAtTheLimitDoesNothing) {
  base::TempDir root;
  auto a = openAt(root.Join("a"));
  const std::int64_t next = fill(*a, 4, 0);
  Retention r;
  r.MaxBytes = usedTotal(*a);
  r.EvictByAttr = "ts";
  a->SetRetention(r);
  EXPECT_EQ(*a->Rotate(0), 0);
  expectSuffix(*a, next);
  EXPECT_EQ(a->Count(), next);
}

// Profiles are made at seal over the eviction attribute; a target inside
// the second segment drops the first whole and trims the second to the
// records at or above the cut-off.
TEST(ArchiveRetention, EvictionByAttributeDropsAndTrims) {
  base::TempDir root;
  Retention r;
  r.EvictByAttr = "ts";
  auto a = openAt(root.Join("a"), r);
  const std::int64_t next = fill(*a, 4, 0);
  const auto before = segRows(*a);
  ASSERT_EQ(before.size(), 5u);
  ASSERT_EQ(a->ProfiledSegments().Profiled, 4);
  const std::int64_t total = usedTotal(*a);
  r.MaxBytes = total - 1;
  r.TargetBytes = total - before[0].used - before[1].used / 2;
  a->SetRetention(r);
  auto got = a->Rotate(0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 2);  // one dropped, one trimmed
  EXPECT_LE(usedTotal(*a), r.TargetBytes);
  expectSuffix(*a, next);
  const auto kept = ids(*a);
  EXPECT_GT(kept.front(), 0);
  const auto rows = segRows(*a);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_LT(rows[0].used, before[1].used);
  // What was kept survives a reopen unchanged.
  ASSERT_TRUE(a->Close().has_value());
  a.reset();
  a = openAt(root.Join("a"), r);
  EXPECT_EQ(ids(*a), kept);
  EXPECT_EQ(a->Count(), static_cast<std::int64_t>(kept.size()));
}

// Segments reopened without their sidecars carry no profile: eviction by
// value profiles them first instead of dropping the newer, profiled ones.
TEST(ArchiveRetention, EvictionProfilesSegmentsThatLostTheirSidecars) {
  base::TempDir root;
  Retention r;
  r.EvictByAttr = "ts";
  std::int64_t next = 0;
  {
    auto a = openAt(root.Join("a"), r);
    next = fill(*a, 3, next);
    ASSERT_TRUE(a->Close().has_value());
  }
  for (const auto& e : std::filesystem::directory_iterator(root.Join("a") + "/0"))
    if (e.path().extension() == ".idx") std::filesystem::remove(e.path());
  auto a = openAt(root.Join("a"), r);
  next = fill(*a, seals(*a) + 3, next);
  r.MaxBytes = usedTotal(*a) / 2;
  a->SetRetention(r);
  ASSERT_TRUE(a->Rotate(0).has_value());
  EXPECT_LE(usedTotal(*a), r.MaxBytes);
  expectSuffix(*a, next);
}

// A straddler whose records all lie at or above the cut-off is left as it
// is and its staged copy removed.
TEST(ArchiveRetention, ATrimThatRemovesNothingLeavesTheSegment) {
  base::TempDir root;
  Retention r;
  r.EvictByAttr = "ts";
  auto a = openAt(root.Join("a"), r);
  // Segment 1's records carry a value no record of segment 0 reaches, but
  // one record of unknown value (no ts) makes segment 0 straddle.
  std::int64_t next = 0;
  while (seals(*a) < 1) {
    ASSERT_TRUE(a->Append(next == 0 ? *parser::ParseRovel("[ id = 0; pad = \"" + std::string(150, 'x') + "\" ]")
                                    : jobRec(next, 1000.0 + static_cast<double>(next)))
                    .has_value());
    next++;
  }
  next = fill(*a, 3, next, [](std::int64_t id, std::uint64_t) { return 5000.0 + static_cast<double>(id); });
  const std::int64_t total = usedTotal(*a);
  r.MaxBytes = total - 1;
  r.TargetBytes = total - 1;
  a->SetRetention(r);
  const auto files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root.Join("a") + "/0"))
      if (e.path().filename().string().starts_with("tmp-merge")) n++;
    return n;
  };
  auto got = a->Rotate(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(files(), 0);
  EXPECT_EQ(ids(*a).size() + 0, static_cast<std::size_t>(a->Count()));
}

TEST(ArchiveRetention, AHighWaterPassRunsAfterASealAndIsOwedWhileMaintenanceRuns) {
  base::TempDir root;
  auto a = openAt(root.Join("a"));
  std::int64_t next = fill(*a, 3, 0);
  Retention r;
  r.MaxBytes = usedTotal(*a) - 1;
  a->SetRetention(r);
  {
    auto busy = a->store().BeginMaintenance();
    ASSERT_TRUE(busy.owns_lock());
    next = fill(*a, 4, next);
    EXPECT_TRUE(a->store().highMarkOwed().load());
    EXPECT_EQ(a->HighMarkStats().first, 0);
  }
  // The next append runs the owed pass, sealing or not.
  ASSERT_TRUE(a->Append(jobRec(next++, 0)).has_value());
  EXPECT_FALSE(a->store().highMarkOwed().load());
  EXPECT_EQ(a->HighMarkStats().first, 1);
  EXPECT_GT(a->HighMarkStats().second, 0);
  EXPECT_LE(usedTotal(*a), r.MaxBytes);
  expectSuffix(*a, next);
  // Without a mark an owed pass is cleared by the next append.
  a->SetRetention({});
  a->store().highMarkOwed().store(true);
  ASSERT_TRUE(a->Append(jobRec(next++, 0)).has_value());
  EXPECT_FALSE(a->store().highMarkOwed().load());
}

TEST(ArchiveRetention, TheTablePolicySurvivesAReopen) {
  base::TempDir root;
  const std::string dir = root.Join("t");
  ArchiveConfig cfg;
  cfg.SegmentSize = kSeg;
  Retention r;
  r.MaxSegments = 2;
  r.MaxAgeAttr = "ts";
  r.MaxAge = std::chrono::seconds(30);
  {
    auto t = openArchiveTable(dir, std::nullopt, cfg);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_TRUE((*t)->SetRetention(r).has_value());
    fill((*t)->archive(), 3, 0);
    EXPECT_EQ(*(*t)->Rotate(0), 2);
    ASSERT_TRUE((*t)->Close().has_value());
  }
  auto t = openArchiveTable(dir, std::nullopt, cfg);
  ASSERT_TRUE(t.has_value());
  const Retention back = (*t)->Retention();
  EXPECT_EQ(back.MaxSegments, 2);
  EXPECT_EQ(back.MaxAgeAttr, "ts");
  EXPECT_EQ(back.MaxAge, r.MaxAge);
  EXPECT_EQ(segRows((*t)->archive()).size(), 2u);
}


// With InternAtSeal, the append that seals a segment interns it: every
// sealed segment names its attributes through a dictionary of its own, and
// every record is found by a scan and by the index, then and after a reopen.
// Without the setting no segment is interned.
TEST(ArchiveStore, InternAtSealInternsEverySealedSegment) {
  for (bool intern : {true, false}) {
    SCOPED_TRACE(intern ? "intern at seal" : "inline names");
    base::TempDir root;
    ArchiveOptions o;
    o.Dir = root.Join("a");
    o.SegmentSize = kSeg;
    o.CategoricalAttrs = {"owner"};
    o.InternAtSeal = intern;
    const auto rec = [](std::int64_t id) {
      return *parser::ParseRovel(fmt::format("[ id = {}; ts = {}; owner = \"{}\"; pad = \"{}\" ]", id, id,
                                             id % 3 == 0 ? "bob" : "alice", std::string(150, 'x')));
    };
    std::int64_t next = 0;
    auto check = [&](Archive& a, const char* when) {
      SCOPED_TRACE(when);
      EXPECT_TRUE(a.store().internAtSeal() == intern);
      auto& sh = a.store().shard(0);
      int sealed = 0, interned = 0;
      {
        std::shared_lock lock(sh.mu());
        for (const auto& seg : sh.segs()) {
          if (!seg || seg == sh.act() || seg->used() == 0) continue;
          sealed++;
          interned += seg->dict.load() != nullptr ? 1 : 0;
        }
      }
      EXPECT_GE(sealed, 4);
      EXPECT_EQ(interned, intern ? sealed : 0);
      EXPECT_EQ(static_cast<std::int64_t>(ids(a).size()), next);
      auto q = vm::Parse("owner == \"bob\"");
      ASSERT_TRUE(q);
      std::int64_t bobs = 0;
      collections::Query(a.store(), *q)([&](const ast::RovelPtr& ad) {
        auto v = Rovel::FromAST(ad)->EvaluateAttrInt("id");
        EXPECT_TRUE(v && *v % 3 == 0);
        bobs++;
        return true;
      });
      EXPECT_EQ(bobs, (next + 2) / 3);
    };
    {
      auto a = openAt(o);
      ASSERT_NE(a, nullptr);
      while (seals(*a) < 5) ASSERT_TRUE(a->Append(rec(next++)).has_value());
      check(*a, "appended");
      ASSERT_TRUE(a->Close().has_value());
    }
    auto a = openAt(o);
    ASSERT_NE(a, nullptr);
    check(*a, "reopened");
    // Appends after the reopen intern what they seal.
    const std::uint64_t was = seals(*a);
    while (seals(*a) < was + 2) ASSERT_TRUE(a->Append(rec(next++)).has_value());
    check(*a, "appended after the reopen");
    // A new index waits for the backfill in every sealed segment, and the
    // backfill builds it in segments that name attributes through their own
    // dictionary as in the others.
    ASSERT_TRUE(a->Close().has_value());
    ArchiveOptions wider = o;
    wider.CategoricalAttrs = {"owner", "pad"};
    auto w = openAt(wider);
    ASSERT_NE(w, nullptr);
    EXPECT_GT(w->store().IndexBackfillPending().first, 0);
    const collections::IndexBackfillResult r = w->store().BackfillIndexes(0);
    EXPECT_EQ(r.Failed, 0);
    EXPECT_EQ(w->store().IndexBackfillPending().first, 0);
    check(*w, "backfilled");
  }
}

}  // namespace
}  // namespace rovel::db
