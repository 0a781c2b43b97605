/*
 * Checks merging at two levels: run selection as plain functions on lists of segment sizes, and
 * whole merge passes on small stores. The selection tests are tables of cases whose options first
 * go through withDefaults, so a field left out means its default. The store tests share one
 * pattern: open, fill with numbered records, take the record list, run mergePass, and compare the
 * list again. That list keeps store order, so one comparison catches lost, doubled and moved
 * records. Some tests close and reopen the store as well, to check what is on disk.
 */
#include "rovel/collections/maintain/merge.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/archive_options.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

TEST(MergeOptionsTest, OutOfRangeFieldsTakeTheirDefaults) {
  struct tc {
    const char* name;
    MergeOptions in;
    MergeOptions want;
  };
  MergeOptions defaults;
  defaults.TargetSegmentBytes = 128 * kMiB;
  defaults.TargetSegments = 8192;
  defaults.TriggerSegments = 10240;
  defaults.MaxSegmentBytes = 1024 * kMiB;
  defaults.MinMergeBytes = 64 * kMiB;
  defaults.MaxRun = 64;
  defaults.KeepRecent = 0;
  defaults.MaxMerges = 64;
  defaults.MaxBytesPerPass = 4096 * kMiB;
  // Builds an expected value from the defaults plus one change, so a row also fails when
  // withDefaults alters a field it should have left alone.
  const auto with = [&](auto change) {
    MergeOptions o = defaults;
    change(o);
    return o;
  };
  const tc cases[] = {
      {"zero: all defaults, KeepRecent 0 stays 0", MergeOptions{}, defaults},
      {"negative tier size switches the rule off", MergeOptions{.TargetSegmentBytes = -1},
       with([](MergeOptions& o) { o.TargetSegmentBytes = -1; })},
      {"trigger equal to the target", MergeOptions{.TargetSegments = 100, .TriggerSegments = 100},
       with([](MergeOptions& o) {
         o.TargetSegments = 100;
         // A trigger that is not above the target is replaced by the target plus a quarter: 100
         // becomes 125, just as the default 8192 goes with 10240.
         o.TriggerSegments = 125;
       })},
      {"trigger above the target stays", MergeOptions{.TargetSegments = 100, .TriggerSegments = 101},
       with([](MergeOptions& o) {
         o.TargetSegments = 100;
         // One above the target is enough for the trigger to be kept as given.
         o.TriggerSegments = 101;
       })},
      {"MaxRun 1 is no run", MergeOptions{.MaxRun = 1}, defaults},
      {"MaxRun 2 stays", MergeOptions{.MaxRun = 2}, with([](MergeOptions& o) { o.MaxRun = 2; })},
      {"negative KeepRecent", MergeOptions{.KeepRecent = -1}, with([](MergeOptions& o) { o.KeepRecent = 16; })},
      {"negative byte limits", MergeOptions{.MaxSegmentBytes = -5, .MinMergeBytes = -5, .MaxMerges = -1, .MaxBytesPerPass = -1},
       defaults},
  };
  // Whole option sets are compared, not just the fields a row is about.
  for (const tc& c : cases) EXPECT_EQ(c.in.withDefaults(), c.want) << c.name;
}

TEST(MergeOptionsTest, TierSize) {
  const MergeOptions d = MergeOptions{}.withDefaults();
  struct tc {
    const char* name;
    MergeOptions o;
    std::int64_t maxBytes, segSize, want;
  };
  // The tier size must hold at least four segments, or the rule is off: 4 * 64 MiB is above 128
  // MiB and gives 0, while 4 * 32 MiB just fits. A retention limit caps it at a thirty-second
  // part, so 2 GiB gives 64 MiB, which holds four 8 MiB segments but not four of 32 MiB.
  const tc cases[] = {
      {"64 MiB segments: 128 MiB is below four of them", d, 0, 64 * kMiB, 0},
      {"32 MiB segments", d, 0, 32 * kMiB, 128 * kMiB},
      {"a 2 GiB retention limit caps it at 64 MiB", d, 2048 * kMiB, 8 * kMiB, 64 * kMiB},
      {"capped below four segments", d, 2048 * kMiB, 32 * kMiB, 0},
      {"switched off", MergeOptions{.TargetSegmentBytes = -1}.withDefaults(), 0, 1 * kMiB, 0},
      {"at most MaxSegmentBytes", MergeOptions{.TargetSegmentBytes = 4096 * kMiB}.withDefaults(), 0, 1 * kMiB,
       1024 * kMiB},
      {"no segment size", d, 0, 0, 128 * kMiB},
  };
  for (const tc& c : cases) EXPECT_EQ(mergeTier(c.o, c.maxBytes, c.segSize), c.want) << c.name;
}

// Sizes are in MiB and oldest first, the order run selection expects; no segment is refused.
std::vector<mergeCand> mib(std::initializer_list<std::int64_t> sizes) {
  std::vector<mergeCand> out;
  for (std::int64_t s : sizes) out.push_back({s * kMiB, false});
  return out;
}

// sealed with segment i refused.
std::vector<mergeCand> refusedAt(std::vector<mergeCand> sealed, std::size_t i) {
  // The list was taken by value, so marking the segment leaves the caller's list as it was.
  sealed[i].refused = true;
  return sealed;
}

std::vector<mergeCand> repeat(std::size_t n, std::int64_t size) {
  return std::vector<mergeCand>(n, mergeCand{size * kMiB, false});
}

TEST(MergeRunTest, TierRule) {
  const MergeOptions d = MergeOptions{.KeepRecent = 0}.withDefaults();
  // With T at 128 MiB, a segment of 64 MiB or more counts as big: it joins no run and closes the
  // one before it.
  const std::int64_t t = 128 * kMiB;
  struct tc {
    const char* name;
    std::vector<mergeCand> sealed;
    MergeOptions o;
    std::optional<mergeRun> want;
  };
  // Twelve segments of 10 MiB make 120, below T, so the run stays open; the thirteenth makes 130
  // and closes it. With a cap of 100 MiB, two segments of 40 fit and a third would make 120, so
  // the run ends at two. KeepRecent 2 hides the 200 MiB segment, and the three small ones before
  // it then have nothing to close them.
  const tc cases[] = {
      {"closed by a segment of at least T/2, below T", mib({10, 10, 10, 200, 10}), d, mergeRun{0, 3}},
      {"no closing segment: waits until T", repeat(12, 10), d, std::nullopt},
      {"reaches T at 13 segments", repeat(20, 10), d, mergeRun{0, 13}},
      {"MaxRun closes it", repeat(20, 10), MergeOptions{.MaxRun = 4, .KeepRecent = 0}.withDefaults(),
       mergeRun{0, 4}},
      {"a lone small segment before a big one starts nothing", mib({10, 100, 10, 10, 100}), d, mergeRun{2, 2}},
      {"a refused segment closes a run", refusedAt(mib({10, 10, 10, 10}), 2), d, mergeRun{0, 2}},
      {"a refused segment after one restarts it", refusedAt(mib({10, 10, 10, 70}), 1), d, std::nullopt},
      {"MaxSegmentBytes closes a run", mib({40, 40, 40, 40}),
       MergeOptions{.MaxSegmentBytes = 100 * kMiB, .KeepRecent = 0}.withDefaults(), mergeRun{0, 2}},
      {"the newest KeepRecent are not eligible", mib({10, 10, 10, 200, 10}),
       MergeOptions{.KeepRecent = 3}.withDefaults(), std::nullopt},
      {"KeepRecent 2 leaves three", mib({10, 10, 10, 200, 10}), MergeOptions{.KeepRecent = 2}.withDefaults(),
       std::nullopt},
      {"no more sealed segments than KeepRecent", mib({10, 10}), MergeOptions{.KeepRecent = 16}.withDefaults(),
       std::nullopt},
  };
  // An empty optional is compared like a run, so a case that expects no run fails if one is found.
  for (const tc& c : cases) EXPECT_EQ(pickTierRun(c.sealed, t, c.o), c.want) << c.name;
}

TEST(MergeRunTest, CountRule) {
  // Four sealed segments over a target of 2: the aim is the bytes over the
  // target count, at least MinMergeBytes.
  const MergeOptions d =
      MergeOptions{.TargetSegments = 2, .MinMergeBytes = 1, .KeepRecent = 0}.withDefaults();
  struct tc {
    const char* name;
    std::vector<mergeCand> sealed;
    std::int64_t budget;
    MergeOptions o;
    std::optional<mergeRun> want;
  };
  // Four segments of 10 over a target of 2 give an aim of 20, reached by the first two. In 50, 10,
  // 10, 10, 10 the aim is 45: the 50 is passed over, and the four tens are taken at the end of the
  // list although they make just 40. In 5, 50, 10, 10 the aim is 37.5, but the 50 still joins
  // because the 5 has already started a run.
  const tc cases[] = {
      {"stops at the aim", mib({10, 10, 10, 10}), 0, d, mergeRun{0, 2}},
      {"passes over big segments before a run", mib({50, 10, 10, 10, 10}), 0, d, mergeRun{1, 4}},
      {"size does not end a started run", mib({5, 50, 10, 10}), 0, d, mergeRun{0, 2}},
      {"reaching the last eligible segment with two is a run, below the aim", mib({1, 1, 1}), 0,
       MergeOptions{.TargetSegments = 2, .KeepRecent = 0}.withDefaults(), mergeRun{0, 3}},
      {"no more than TargetSegments", mib({10, 10}), 0, d, std::nullopt},
      {"first two above the cap: nothing, the walk does not start over", mib({6, 6, 1, 1}), 10, d, std::nullopt},
      {"a budget below MaxSegmentBytes caps the run", mib({1, 1, 1, 1, 1}), 2 * kMiB,
       MergeOptions{.TargetSegments = 2, .KeepRecent = 0}.withDefaults(), mergeRun{0, 2}},
      {"MinMergeBytes raises the aim", mib({1, 1, 1, 1, 1}), 0,
       MergeOptions{.TargetSegments = 2, .MinMergeBytes = 3 * kMiB, .KeepRecent = 0}.withDefaults(),
       mergeRun{0, 3}},
      {"MaxRun ends a run", repeat(10, 1), 0,
       MergeOptions{.TargetSegments = 2, .MinMergeBytes = 64 * kMiB, .MaxRun = 3, .KeepRecent = 0}.withDefaults(),
       mergeRun{0, 3}},
      {"a refused segment ends a run of two", refusedAt(repeat(6, 1), 2), 0,
       MergeOptions{.TargetSegments = 2, .KeepRecent = 0}.withDefaults(), mergeRun{0, 2}},
      {"a refused segment after one restarts it", refusedAt(repeat(6, 1), 1), 0,
       MergeOptions{.TargetSegments = 2, .KeepRecent = 0}.withDefaults(), mergeRun{2, 4}},
      {"C at most KeepRecent + 1 never merges", repeat(17, 1), 0,
       MergeOptions{.TargetSegments = 2, .KeepRecent = 16}.withDefaults(), std::nullopt},
  };
  // The segment count is held against TargetSegments here; TriggerSegments plays no part in the
  // expected runs.
  for (const tc& c : cases) EXPECT_EQ(pickCountRun(c.sealed, c.budget, c.o), c.want) << c.name;
}

// ---- merges of a real store ----

ast::RovelPtr jobRec(int n) {
  // The padding makes the records big enough for a few hundred of them to fill many small
  // segments. Owner and Cpus repeat with n, which gives the columnar test regular fields to work
  // on.
  return *parser::ParseRovel(fmt::format("[ N = {}; Owner = \"{}\"; Cpus = {}; Pad = \"{}\" ]", n,
                                         n % 2 ? "alice" : "bob", n % 7, std::string(120, 'q')));
}

Options archiveOptions(const std::string& dir) { return testing::smallArchiveOptions(dir, "N"); }

// A failed open is reported here and gives null, so callers assert on the pointer before they use
// it.
std::unique_ptr<Collection> openStore(const Options& o) {
  auto c = Open(o, base::PosixFs());
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The records in store order: (key, N).
std::vector<std::pair<std::string, std::int64_t>> records(const Collection& c) {
  // A vector rather than a map, so that equality covers order and repeats too. A record without an
  // integer N shows up as -1.
  std::vector<std::pair<std::string, std::int64_t>> out;
  (void)c.forEachAdAs(
      [&](std::string key, ast::RovelPtr ad) {
        out.emplace_back(std::move(key), Rovel::FromAST(ad)->EvaluateAttrInt("N").value_or(-1));
        return true;
      },
      false);
  return out;
}

// Looks for the names of unfinished merges, in subdirectories too. A pass, whether it merged or
// gave up, must leave none behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("tmp-merge") || n.ends_with(".merging")) out.push_back(n);
  }
  return out;
}

// The count rule with a target of two segments: every pass merges.
MergeOptions countRule() {
  // The negative tier size switches the tier rule off, so the runs come from the count rule alone.
  // MinMergeBytes is set to 16 KiB because the default of 64 MiB is far more than these stores
  // hold.
  return MergeOptions{.TargetSegmentBytes = -1, .TargetSegments = 2, .MinMergeBytes = 16 << 10, .KeepRecent = 0}
      .withDefaults();
}

void fill(Collection& c, int from, int to) {
  // A failed ASSERT leaves this helper but not the calling test; the test goes on with fewer
  // records and fails at its own checks.
  for (int i = from; i < to; i++) ASSERT_TRUE(c.put("job" + std::to_string(i), jobRec(i), false)) << i;
}

TEST(MergeTest, RowMergeKeepsEveryRecordOnceInItsPlace) {
  base::TempDir root;
  const Options o = archiveOptions(root.Join("a"));
  auto c = openStore(o);
  ASSERT_TRUE(c);
  fill(*c, 0, 300);
  const auto before = records(*c);
  ASSERT_EQ(before.size(), 300u);
  const std::int64_t sealed = c->sealedSegmentCount();
  // Enough sealed segments for the count rule with a target of two to find a run.
  ASSERT_GT(sealed, 8);

  const std::int64_t merged = c->mergePass(countRule());
  EXPECT_GT(merged, 0);
  EXPECT_LT(c->sealedSegmentCount(), sealed);
  // The figure goes up by one for the whole pass, however many merges it made.
  EXPECT_EQ(c->OpStats().Merge.Count, 1);
  // An empty phase means that the pass no longer shows as running once it has returned.
  EXPECT_EQ(c->MaintProgress().Phase, "");
  EXPECT_EQ(records(*c), before);
  EXPECT_EQ(c->Len(), 300);
  // Keys of sealed segments are found through the merged segments.
  for (int i = 0; i < 200; i++) EXPECT_TRUE(c->Get("job" + std::to_string(i)).has_value()) << i;
  EXPECT_TRUE(leftovers(o.Dir).empty());
  // Writes go on after the merge, behind the merged records.
  fill(*c, 300, 320);
  ASSERT_TRUE(c->Close());
  // The first store is closed and let go before the same directory is opened again, so the records
  // below come from the files.
  c.reset();

  c = openStore(o);
  ASSERT_TRUE(c);
  auto after = records(*c);
  ASSERT_EQ(after.size(), 320u);
  // Cutting the list to 300 works as a check because the twenty later records must lie behind the
  // merged ones; one that got in between would break the comparison.
  after.resize(300);
  EXPECT_EQ(after, before);
  for (int i = 0; i < 200; i++) EXPECT_TRUE(c->Get("job" + std::to_string(i)).has_value()) << i;
  ASSERT_TRUE(c->Close());
}

TEST(MergeTest, TierRulePasses) {
  // T = 64 KiB is at least four 4 KiB segments; every sealed one is below T/2.
  struct tc {
    const char* name;
    MergeOptions o;
    // Merging four segments into one leaves three fewer, so two merges take away six and one takes
    // away three.
    std::int64_t merges, fewer;
  };
  const tc cases[] = {
      {"two runs of MaxRun four", MergeOptions{.TargetSegmentBytes = 64 << 10, .MaxRun = 4, .KeepRecent = 2, .MaxMerges = 2},
       2, 6},
      {"the first run is tried whatever the byte budget, no second one",
       MergeOptions{.TargetSegmentBytes = 64 << 10, .MaxRun = 4, .KeepRecent = 0, .MaxBytesPerPass = 1}, 1, 3},
  };
  for (const tc& t : cases) {
    base::TempDir root;
    auto c = openStore(archiveOptions(root.Join("a")));
    ASSERT_TRUE(c);
    fill(*c, 0, 300);
    const auto before = records(*c);
    const std::int64_t sealed = c->sealedSegmentCount();
    const MergeOptions o = t.o.withDefaults();
    EXPECT_EQ(c->mergeTierSize(o), 64 << 10) << t.name;
    // In the second case the limit of one byte is spent by the first run, which is why the pass
    // stops at one merge.
    EXPECT_EQ(c->mergePass(o), t.merges) << t.name;
    EXPECT_EQ(c->sealedSegmentCount(), sealed - t.fewer) << t.name;
    EXPECT_EQ(records(*c), before) << t.name;
    ASSERT_TRUE(c->Close());
  }
}

TEST(MergeTest, ColumnarSourcesComeOutColumnar) {
  base::TempDir root;
  const Options o = archiveOptions(root.Join("a"));
  auto c = openStore(o);
  ASSERT_TRUE(c);
  fill(*c, 0, 300);
  ASSERT_TRUE(c->BuildAndEnableSchemaScan(4096, 2));
  (void)c->ColumnarizeSealed();
  // Taken after the segments were made columnar, so a difference further down comes from the merge
  // or the reopening.
  const auto before = records(*c);
  const std::int64_t sealed = c->sealedSegmentCount();
  EXPECT_GT(c->mergePass(countRule()), 0);
  EXPECT_LT(c->sealedSegmentCount(), sealed);
  EXPECT_EQ(records(*c), before);
  int columnar = 0, rows = 0;
  {
    const Shard& sh = c->shard(0);
    std::shared_lock l(sh.mu());
    for (const auto& s : sh.segs()) {
      // The active segment takes no part in merges and may still hold rows, so it is left out of
      // the count.
      if (!s || s == sh.act()) continue;
      (s->colNative.load() ? columnar : rows)++;
    }
  }
  // Without this check, a store with no sealed segments would pass the test for zero row segments.
  EXPECT_GT(columnar, 0);
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(leftovers(o.Dir).empty());
  ASSERT_TRUE(c->Close());
  c.reset();
  c = openStore(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(records(*c), before);
  ASSERT_TRUE(c->Close());
}

TEST(MergeTest, ASourceWithBrokenFramingIsNotRewritten) {
  base::TempDir root;
  const Options o = archiveOptions(root.Join("a"));
  auto c = openStore(o);
  ASSERT_TRUE(c);
  fill(*c, 0, 300);
  // A zero length word inside the first sealed segment's fill mark: the
  // frames behind it could not be walked, so a rewrite would lose them.
  std::shared_ptr<Segment> first;
  {
    const Shard& sh = c->shard(0);
    std::shared_lock l(sh.mu());
    for (const auto& s : sh.segs()) {
      if (s && s != sh.act() && s->used() > 0) {
        // The shared pointer keeps the segment usable for the checks after the pass, whatever
        // happens to its slot.
        first = s;
        break;
      }
    }
  }
  ASSERT_TRUE(first);
  // Frames lie end to end from offset 0, so the length of the first is the offset of the second.
  const std::uint32_t second = LoadU32(first->data() + kOffFrameLen);
  ASSERT_LT(second + kFrameHeader, first->used());
  StoreU32(first->data() + second + kOffFrameLen, 0);
  MergeOptions opts = countRule();
  // One merge is allowed, so the result speaks for the oldest run, the one that holds the damaged
  // segment.
  opts.MaxMerges = 1;
  EXPECT_EQ(c->mergePass(opts), 0);
  EXPECT_TRUE(first->mergeRefused.load());
  EXPECT_TRUE(first->framingLost.load());
  {
    const Shard& sh = c->shard(0);
    std::shared_lock l(sh.mu());
    // A segment's id is its slot number. Finding the same object there shows that the source was
    // not swapped for a copy.
    EXPECT_EQ(sh.segs()[first->id()], first);
  }
  EXPECT_TRUE(leftovers(o.Dir).empty());
  (void)c->Close();
}

TEST(MergeTest, AStoreInMemoryMergesNothingAndRefusesTheRun) {
  // An empty directory gives a store in memory, with no files for a merge to write.
  Options o = archiveOptions("");
  auto c = openStore(o);
  ASSERT_TRUE(c);
  fill(*c, 0, 200);
  const auto before = records(*c);
  MergeOptions opts = countRule();
  opts.MaxMerges = 1;
  EXPECT_EQ(c->mergePass(opts), 0);
  int refused = 0;
  for (const auto& s : c->shard(0).segs()) {
    if (s && s->mergeRefused.load()) refused++;
  }
  // A run has at least two segments, and giving it up marks its sources as refused.
  EXPECT_GE(refused, 2);
  // A refused segment joins no run again.
  const auto run = c->nextMergeRun(0, opts);
  // The next run may be empty, which passes as well; what counts is that it holds no refused
  // segment.
  for (const auto& s : run) EXPECT_FALSE(s->mergeRefused.load());
  EXPECT_EQ(records(*c), before);
}

TEST(MergeTest, NothingAfterAStopRequest) {
  base::TempDir root;
  auto c = openStore(archiveOptions(root.Join("a")));
  ASSERT_TRUE(c);
  fill(*c, 0, 200);
  // The store stays open and could be merged, so the zero below comes from the stop request.
  c->StopMaintenance();
  EXPECT_EQ(c->mergePass(countRule()), 0);
  ASSERT_TRUE(c->Close());
}

TEST(MergeTest, AMutableStoreIsNotMerged) {
  base::TempDir root;
  Options o = archiveOptions(root.Join("a"));
  // The same 200 records give the count rule a run in an append-only store, so this setting is
  // what makes the pass return zero.
  o.AppendOnly = false;
  o.Shards = 1;
  auto c = openStore(o);
  ASSERT_TRUE(c);
  fill(*c, 0, 200);
  EXPECT_EQ(c->mergePass(countRule()), 0);
  ASSERT_TRUE(c->Close());
}

}  // namespace
}  // namespace rovel::collections
