/*
 * Checks the dictionary body byte for byte, then its lookups by name and by id, its behaviour on
 * damaged bodies, and its publication on an in-memory segment. The first three tests build bodies
 * with appendSegDict and query them directly. The last one appends a body to a segment, publishes
 * it and follows how the absence flags change, so its steps depend on their order.
 */
#include "rovel/collections/store/seg_dict.h"

#include <gtest/gtest.h>

#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections {
namespace {

using testing::Hex;

TEST(SegDict, GoldenLayout) {
  std::string b;
  appendSegDict(b, {"Owner", "Cmd"});
  MPH mph = buildMPH({"owner", "cmd"});
  const std::uint32_t m = mph.slotCount;
  ASSERT_EQ(m, 2u);
  // Header: n 2, 24, blob 24 + 4(4 + m), slots 32, sorted 32 + 4m, hash = blob + 16.
  std::string want;
  // Copies the integer's bytes as they lie in memory, so the expected text matches the
  // little-endian layout only on a little-endian host.
  auto u32 = [&](std::uint32_t v) { want.append(reinterpret_cast<const char*>(&v), 4); };
  u32(2);
  u32(24);
  u32(24 + 4 * (4 + m));
  u32(32);
  u32(32 + 4 * m);
  u32(24 + 4 * (4 + m) + 16);
  u32(0);
  // The second name starts at 9 because "Owner" takes 4 length bytes and 5 letters.
  u32(9);  // name offsets
  std::vector<std::uint32_t> slotIDs(m);
  slotIDs[mph.slots[0]] = 0;
  slotIDs[mph.slots[1]] = 1;
  for (auto id : slotIDs) u32(id);
  u32(1);
  u32(0);  // "cmd" < "owner"
  u32(5);
  want += "Owner";
  u32(3);
  want += "Cmd";
  want += mph.image;
  EXPECT_EQ(Hex(b), Hex(want));
}

TEST(SegDict, Lookups) {
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("Attr" + std::to_string(i));
  names.push_back("Owner");
  std::string b;
  appendSegDict(b, names);
  EXPECT_EQ(segDictLookup(b, "owner"), 500u);
  EXPECT_EQ(segDictLookup(b, "OWNER"), 500u);
  EXPECT_EQ(segDictLookup(b, "attr17"), 17u);
  EXPECT_FALSE(segDictLookup(b, "missing"));
  EXPECT_EQ(segDictSearch(b, "attr499"), 499u);
  EXPECT_EQ(segDictName(b, 500), "Owner");
  // Ids run from 0 to 500, so 501 is the first one out of range.
  EXPECT_FALSE(segDictName(b, 501));
  segDictHandle h(b, 0);
  EXPECT_EQ(h.resolve(3), "Attr3");
  EXPECT_FALSE(h.resolve(501));
  std::string empty;
  appendSegDict(empty, {});
  EXPECT_FALSE(segDictLookup(empty, "x"));
  // Every placed name is found through the hash; the rest through the search.
  MPH mph = buildMPH(std::vector<std::string>(names.begin(), names.end()));
  std::vector<bool> used(mph.slotCount);
  for (auto s : mph.slots) {
    if (s < 0) continue;
    ASSERT_LT(static_cast<std::uint32_t>(s), mph.slotCount);
    EXPECT_FALSE(used[s]);
    used[s] = true;
  }
}

TEST(SegDict, HostileBodiesFindNothing) {
  std::string b;
  appendSegDict(b, {"a", "b", "c"});
  for (std::size_t n = 0; n < b.size(); ++n) (void)segDictLookup(b.substr(0, n), "b");
  std::string bad = b;
  // Offset 8 holds blobOff; adding 16 or more to this value wraps in 32 bits.
  StoreU32(bad.data() + 8, 0xFFFFFFF0u);
  EXPECT_FALSE(segDictLookup(bad, "b"));
}

TEST(SegDict, PublishAndFlags) {
  auto seg = Segment::NewMemory(0, 4096, IdentityCodec());
  std::string body;
  appendSegDict(body, {"Owner"});
  ASSERT_TRUE(seg->appendFlagged(1, kNoSeg, 0, "k", 0, "[a=1]"));
  auto off = seg->appendDict(body);
  ASSERT_TRUE(off);
  EXPECT_EQ(trailerAbsenceFlags(seg.get(), false, false), kAbsentDict | kAbsentColDamage);
  // Two frames are walked: the record first, then the dictionary.
  EXPECT_EQ(publishSegDictAt(seg.get(), 8, 0), 2);  // bad hint: walk
  ASSERT_NE(seg->dict.load(), nullptr);
  EXPECT_EQ(seg->dict.load()->lookup("OWNER"), 0u);
  EXPECT_EQ(trailerAbsenceFlags(seg.get(), false, false), kAbsentColDamage);
  EXPECT_EQ(trailerAbsenceFlags(seg.get(), true, false), 0);
  seg->dictUnusable.store(true);
  // An unusable dictionary withholds both flags, although one is still published.
  EXPECT_EQ(trailerAbsenceFlags(seg.get(), false, false), 0);
}

}  // namespace
}  // namespace rovel::collections
