// The region sampler on a table whose sealed segments are columnar: budgets,
// piece sizes and what the pieces hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fault_fs.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/persist/store_open.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/testing/test_dir.h"
#include "rovel/collections/testing/test_stores.h"
#include "rovel/collections/tuning/recent_samples.h"

namespace rovel::collections {
namespace {

using testing::ParseAd;
using testing::TempDir;

// Loads two shards, turns their segments columnar and checks the sampled pieces against the
// regions of the blocks themselves, so a piece made from the wrong bytes is caught by its content
// as well as its size.
TEST(RegionSamples, BudgetsAndPieces) {
  TempDir dir;
  base::FaultFs fs(base::PosixFs());
  Options o;
  o.Shards = 2;
  o.SegmentSize = 65536;
  o.Dir = dir.path();
  auto opened = Open(o, fs);
  ASSERT_TRUE(opened);
  Collection& c = **opened;
  EXPECT_TRUE(c.CollectRegionSamples(1 << 20, 0).empty()) << "no columnar segment yet";
  // Owners repeat after 97 records while the step numbers all differ, because i stays below 100003
  // and 7919 shares no factor with it. The blocks thus hold both repetitive and varied strings,
  // and Memory adds real numbers.
  for (int i = 0; i < 6000; i++) {
    ASSERT_TRUE(c.Put("k" + std::to_string(i),
                      ParseAd("[ Owner = \"owner" + std::to_string(i % 97) + "\"; Cmd = \"/opt/run/step" +
                              std::to_string(i * 7919 % 100003) + "\"; Cpus = " + std::to_string(i % 16) +
                              "; Memory = " + std::to_string(i * 37) + ".5 ]")));
  }
  ASSERT_TRUE(c.syncAll());
  ASSERT_TRUE(c.BuildAndEnableSchemaScan(4096, 2));

  EXPECT_TRUE(c.CollectRegionSamples(0, 0).empty());
  // The budget is split in whole numbers over three region kinds, so 2 / 3 leaves 0 bytes for
  // each.
  EXPECT_TRUE(c.CollectRegionSamples(2, 0).empty()) << "a third of the budget is 0";
  EXPECT_TRUE(sampleKind({}, kRegionStrings, 1 << 20).empty());
  std::string scratch;
  std::string_view raw;

  // Every region the blocks hold, to find each piece in.
  std::vector<std::string> regions;
  std::size_t blocks = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    Shard::Snapshot snap = c.shard(sh).snapshot();
    for (const SegWindow& w : snap.windows) {
      auto cs = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
      // Windows without a columnar block and the active window are passed over, so the reference
      // set comes from sealed columnar segments.
      if (cs == nullptr || w.active) continue;
      for (const auto& b : cs->blocks) {
        blocks++;
        EXPECT_FALSE(regionRaw(*b, 7, scratch, raw)) << "no such region";
        for (int kind : {kRegionColdNum, kRegionStrings, kRegionCold}) {
          // The view may point into scratch, which the next call reuses, so the bytes are copied
          // before going on.
          if (regionRaw(*b, kind, scratch, raw)) regions.emplace_back(raw);
        }
      }
    }
  }
  // Without a block the region list would be empty and the search below would have nothing to
  // compare with.
  ASSERT_GT(blocks, 0u);
  const std::int64_t budget = 3 * 64 * 1024;
  const auto pieces = c.CollectRegionSamples(budget, 0);
  ASSERT_FALSE(pieces.empty());
  std::size_t total = 0;
  for (const std::string& p : pieces) {
    EXPECT_GT(p.size(), 0u);
    EXPECT_LE(p.size(), kRegionPiece);
    total += p.size();
    bool found = false;
    // A piece must be a contiguous run of bytes of one region; bytes joined from two regions would
    // not be found.
    for (const std::string& r : regions) found = found || r.find(p) != std::string::npos;
    EXPECT_TRUE(found) << "a piece that is in no region";
  }
  // Each of the three kinds may run over its share by one piece: 196608 + 3 * 4096 = 208896 bytes
  // at most.
  EXPECT_LE(total, static_cast<std::size_t>(budget) + 3 * kRegionPiece);
  // A segment limit of one byte takes the newest columnar segment of the
  // first shard only.
  const auto few = c.CollectRegionSamples(budget, 1);
  EXPECT_LE(few.size(), pieces.size());
}

}  // namespace
}  // namespace rovel::collections
