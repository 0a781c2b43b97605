/*
 * Tests the held sections from raw bytes up to block views, merging and attaching. A fixture
 * builds a small segment whose remnants are plain (row, id) pairs and counts the walks over them,
 * so a test can tell an answer from a section from one that needed a walk. Helpers write sections
 * and bitmaps byte by byte, which lets tests damage a chosen field.
 */
#include "rovel/collections/columnar/held.h"

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "rovel/collections/columnar/col_build.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/format/codec.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// A segment of blocks of the given row counts over a base schema of the
// attributes 1 and 2, and one group of attribute 3; remnants are walked by
// walk (rows and attribute ids), published as from its own segment.
struct segFixture {
  colSegment seg;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remnants;  // (row, id)
  bool walkFails = false;
  // Walks started, including those set to fail.
  int walks = 0;

  // The blocks and the walk keep pointers into this object, so a fixture must stay where it was
  // built and not be copied or moved. With own false neither an index nor a walk is installed, and
  // the views then do not apply.
  explicit segFixture(const std::vector<int>& blockRows, bool own = true) {
    auto s = std::make_shared<const adSchema>(layoutStoredSchema({F(1, kFieldInt, 8), F(2, kFieldInt, 8)}));
    auto g = std::make_shared<const adSchema>(layoutStoredSchema({F(3, kFieldInt, 8)}));
    const colLayout l = resolveColLayout(*s, {});
    colBuildResult r;
    std::uint32_t off = 0;
    for (int n : blockRows) {
      std::vector<std::string> rows;
      for (int i = 0; i < n; i++) {
        std::string row;
        EXPECT_TRUE(encodeExceptLocal(*s, Rec({{1, NInt(i)}}), nullptr, nullptr, row));
        rows.push_back(row);
        // The offsets run on across blocks: 64, 128 and so forth.
        r.offs.push_back(off += 64);
      }
      r.blocks.push_back(encodeColumnarBlock(s, rows, l, nullptr, IdentityCodec()));
    }
    colGroup grp;
    grp.schema = g;
    grp.ids = {3};
    seg = makeColSegment(std::move(r), {grp});
    int base = 0;
    for (auto& b : seg.blocks) {
      b->native = &seg;
      // Blocks of {4, 4} rows get bases 0 and 4, which the views add to block rows.
      b->segBase = base;
      base += b->n;
    }
    if (own) {
      seg.heldIdx = std::make_shared<heldIndex>();
      seg.remnantWalk = [this](const heldVisit& visit) {
        walks++;
        // A failing walk still visits every pair first, so the failure shows only in the return
        // value.
        for (auto [row, id] : remnants) visit(row, id);
        return !walkFails;
      };
    }
  }
};

std::string Entry(std::uint32_t ord, std::string_view bm) {
  std::string e;
  PutU32(e, ord);
  PutBytes(e, bm);
  return e;
}

// Marshals a one-entry section and cuts off its 8 bytes of ordinal and length. vals must not be
// empty: the section would then be empty too and substr would throw.
std::string Bitmap(const std::vector<std::uint32_t>& vals) {
  heldSetBuilder b;
  for (auto v : vals) b.mark(0, v);
  heldSet s = b.set();
  std::string out = *marshalHeldSection(s.ords, s.bms);
  return out.substr(8);
}

// A portable bitmap with one run container of the given runs (start, len-1).
std::string RunBitmap(int runs) {
  std::string b;
  PutU32(b, 12347);  // one container
  b.push_back('\x01');
  PutU16(b, 0);
  PutU16(b, static_cast<std::uint16_t>(runs - 1));  // runs of one value each
  PutU16(b, static_cast<std::uint16_t>(runs));
  for (int r = 0; r < runs; r++) {
    // Starts 0, 2, 4 leave a gap after each single value, so the runs are ascending and disjoint.
    PutU16(b, static_cast<std::uint16_t>(2 * r));
    PutU16(b, 0);
  }
  return b;
}

TEST(HeldSection, MalformedSectionsAreDropped) {
  // Shared by all cases: the damage lies in the framing, which is all that readHeldSection looks
  // at.
  const std::string bm = Bitmap({1});
  struct c {
    const char* name;
    std::string sec;
    bool attached;
  };
  // Ordinals: 2 base fields and 1 group field, O = 3.
  const std::vector<c> cases = {
      {"well formed", Entry(0, bm) + Entry(2, bm), true},
      {"empty", "", true},
      {"not ascending", Entry(1, bm) + Entry(1, bm), false},
      {"descending", Entry(2, bm) + Entry(0, bm), false},
      {"ordinal O", Entry(3, bm), false},
      {"length 0", Entry(0, ""), false},
      {"cut short", (Entry(0, bm) + Entry(1, bm)).substr(0, 2 * (8 + bm.size()) - 1), false},
      {"short header", Entry(0, bm) + "abc", false},
  };
  for (const auto& t : cases) {
    // A fresh segment per case, because heldBitmaps stays set once a section was attached.
    segFixture fx({4});
    readHeldSection(t.sec, fx.seg);
    EXPECT_EQ(fx.seg.heldBitmaps, t.attached) << t.name;
  }
}

TEST(HeldSection, AnEmptySectionIsAnEmptySet) {
  segFixture fx({4});
  // The remnant says that row 0 holds attribute 1, yet the answers below are no: a present section
  // is believed and the walk never starts.
  fx.remnants = {{0, 1}};
  readHeldSection("", fx.seg);
  ASSERT_TRUE(fx.seg.heldBitmaps);
  const columnarBlock& b = *fx.seg.blocks[0];
  for (int r = 0; r < 4; r++) EXPECT_FALSE(heldAt(b, r, 1));
  int visits = 0;
  // True with no visits: the set is known and simply has no row for the attribute.
  EXPECT_TRUE(heldEachOf(b, 1, [&](int) { return ++visits > 0; }));
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(fx.walks, 0);
}

TEST(HeldSection, BitmapChecks) {
  EXPECT_TRUE(heldBitmapView(Bitmap({0, 3}), 4));
  EXPECT_FALSE(heldBitmapView(Bitmap({0, 4}), 4)) << "largest member equals the row count";
  heldBitmap empty(roaring_bitmap_create(), [](roaring_bitmap_t* p) { roaring_bitmap_free(p); });
  auto emptyBytes = marshalHeldSection({0}, {empty});
  ASSERT_TRUE(emptyBytes);
  EXPECT_FALSE(heldBitmapView(emptyBytes->substr(8), 4)) << "empty";
  EXPECT_FALSE(heldBitmapView("garbage!", 4));
  EXPECT_FALSE(heldBitmapView(Bitmap({1}) + "x", 4)) << "bytes left over";

  // The limit itself is accepted and one more run refused, both by the run check alone and by the
  // full view below.
  EXPECT_TRUE(heldRunsBounded(RunBitmap(2047)));
  EXPECT_FALSE(heldRunsBounded(RunBitmap(2048)));
  EXPECT_TRUE(heldBitmapView(RunBitmap(2047), 65536));
  EXPECT_FALSE(heldBitmapView(RunBitmap(2048), 65536));
  EXPECT_TRUE(heldRunsBounded("ab")) << "too short: the mapping judges";
  // Runs that overlap, or a container whose cardinality lies.
  std::string overlap = RunBitmap(2);
  // The string ends with the second run's start and length, two bytes each, so this is the low
  // byte of the start, turning 2 into 0. The first run ends at 0, so 0 no longer lies past it.
  overlap[overlap.size() - 4] = '\0';  // second run starts where the first does
  EXPECT_FALSE(heldBitmapView(overlap, 65536));
  std::string lies = RunBitmap(3);
  // Byte 7 follows the cookie (4), the run flags (1) and the key (2). The container now claims 6
  // values while its three runs hold 3.
  lies[7] = '\x05';  // cardinality - 1 = 5
  EXPECT_FALSE(heldBitmapView(lies, 65536));
}

TEST(HeldSection, RoundTripAndGolden) {
  heldSetBuilder b;
  // Marked out of order on purpose: the set must come out with ordinal 0 first.
  b.mark(2, 5);
  b.mark(0, 1);
  b.mark(0, 2);
  heldSet s = b.set();
  EXPECT_EQ(s.ords, (std::vector<std::uint32_t>{0, 2}));
  auto bytes = marshalHeldSection(s.ords, s.bms);
  ASSERT_TRUE(bytes);
  // Each entry: u32 ordinal, u32 length, the portable bitmap (no-run cookie
  // 12346, one container, key 0, cardinality - 1, offset, the values).
  std::string want;
  const auto arrayBitmap = [](std::vector<std::uint16_t> vals) {
    std::string m;
    PutU32(m, 12346);
    PutU32(m, 1);
    PutU16(m, 0);
    PutU16(m, static_cast<std::uint16_t>(vals.size() - 1));
    // The values start at 16: 8 bytes of cookie and count, 4 of key and cardinality, 4 of this
    // offset.
    PutU32(m, 16);
    for (auto v : vals) PutU16(m, v);
    return m;
  };
  PutU32(want, 0);
  PutBytes(want, arrayBitmap({1, 2}));
  PutU32(want, 2);
  PutBytes(want, arrayBitmap({5}));
  EXPECT_EQ(*bytes, want);
  // Row 5 is the largest, so 6 rows are the fewest that accept the section.
  auto back = parseHeldSection(*bytes, 6);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ords, s.ords);
  EXPECT_FALSE(parseHeldSection(*bytes, 5)) << "row 5 of 5 rows";
}

TEST(HeldViews, SectionWalkAndFailure) {
  // Two blocks of 4 rows; attribute 1 held by rows 1 and 5, group
  // attribute 3 by row 6.
  for (int mode = 0; mode < 4; mode++) {
    // Mode 0 answers from a section, 1 from the walk, 2 has a walk that fails and 3 has neither
    // index nor walk. Modes 0 and 1 share the checks at the end, as both ways must give the same
    // answers.
    segFixture fx({4, 4}, mode != 3);
    fx.remnants = {{1, 1}, {5, 1}, {6, 3}, {6, 9}};
    if (mode == 0) {
      heldSetBuilder b;
      b.mark(0, 1);
      b.mark(0, 5);
      b.mark(2, 6);
      ASSERT_TRUE(setHeldSet(fx.seg, b.set()));
    }
    if (mode == 2) fx.walkFails = true;
    const columnarBlock& b0 = *fx.seg.blocks[0];
    const columnarBlock& b1 = *fx.seg.blocks[1];
    if (mode == 3) {
      // Not published from its own segment: nothing applies.
      EXPECT_FALSE(heldAt(b0, 1, 1));
      EXPECT_FALSE(heldAny(b0, 1));
      EXPECT_FALSE(heldEachOf(b0, 1, [](int) { return true; }));
      auto [bits, ok] = heldAttrBits(fx.seg, 1, {});
      EXPECT_TRUE(bits.empty());
      // True with no bits: without remnants there is nothing that could fail.
      EXPECT_TRUE(ok);
      continue;
    }
    if (mode == 2) {
      // Applicable without a set: conservative answers.
      EXPECT_TRUE(heldAt(b0, 0, 1));
      // No remnant holds attribute 2, but without a set the view cannot rule it out.
      EXPECT_TRUE(heldAny(b0, 2));
      EXPECT_FALSE(heldKnown(b0, 1, 1));
      EXPECT_FALSE(heldEachOf(b0, 1, [](int) { return true; }));
      EXPECT_FALSE(heldAttrBits(fx.seg, 9, {}).second);
      continue;
    }
    EXPECT_TRUE(heldAt(b0, 1, 1)) << mode;
    EXPECT_FALSE(heldAt(b0, 2, 1)) << mode;
    // Row 1 of the second block is segment row 5.
    EXPECT_TRUE(heldAt(b1, 1, 1)) << mode;
    EXPECT_TRUE(heldKnown(b1, 2, 3)) << mode;
    EXPECT_FALSE(heldAny(b0, 3)) << mode;
    EXPECT_TRUE(heldAny(b1, 3)) << mode;
    EXPECT_FALSE(heldAny(b0, 2)) << mode;
    EXPECT_FALSE(heldAt(b0, 1, 9)) << "no ordinal";
    std::vector<int> seen;
    EXPECT_TRUE(heldEachOf(b1, 1, [&](int r) {
      seen.push_back(r);
      return true;
    }));
    EXPECT_EQ(seen, std::vector<int>{1});
    // Per-attribute bits: the non-column attribute of also, never the
    // column one.
    auto [bits, ok] = heldAttrBits(fx.seg, 9, {1, 3});
    EXPECT_TRUE(ok);
    ASSERT_EQ(bits.size(), 1u);
    // Eight rows fit in one word, and only row 6 holds attribute 9.
    EXPECT_EQ(bits[0], std::uint64_t{1} << 6);
    // Taken after heldAttrBits has returned, since that function locks the same mutex itself.
    std::lock_guard l(fx.seg.heldIdx->attrMu);
    EXPECT_FALSE(fx.seg.heldIdx->attrs.contains(1));
    EXPECT_TRUE(fx.seg.heldIdx->attrs.contains(9));
  }
}

TEST(HeldViews, EachOfStopsWhenAsked) {
  segFixture fx({8});
  fx.remnants = {{1, 1}, {2, 1}, {3, 1}};
  int visits = 0;
  // The second visit returns false, so row 3 is not reached; the call still reports true because
  // the set was known.
  EXPECT_TRUE(heldEachOf(*fx.seg.blocks[0], 1, [&](int) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);
  // The walk ran once for the held set, however many views asked.
  EXPECT_TRUE(heldAt(*fx.seg.blocks[0], 1, 1));
  EXPECT_EQ(fx.walks, 1);
}

TEST(HeldValues, EvaluatedOnlyForFewCells) {
  // 9 rows hold attribute 1 in their remnants, none computed: refused in a
  // block of 64 rows (9 > 8 and 64 < 72), evaluated in one of 72.
  for (int n : {64, 72}) {
    segFixture fx({n});
    for (std::uint32_t r = 0; r < 9; r++) fx.remnants.push_back({r, 1});
    int evals = 0;
    fx.seg.heldEval = [&](std::uint32_t row, std::uint32_t id) -> std::optional<std::string> {
      evals++;
      // The value encodes row and id, so row 3 and attribute 1 give 31 and a mix-up of the two
      // would show.
      return NInt(static_cast<std::int64_t>(row * 10 + id));
    };
    const columnarBlock& b = *fx.seg.blocks[0];
    EXPECT_EQ(heldUncomputed(b, 0, 1, nullptr), 9);
    auto v = heldValueNode(b, 3, 1, nullptr);
    EXPECT_EQ(v.has_value(), n == 72) << n;
    if (v) {
      EXPECT_EQ(*v, NInt(31));
    }
    EXPECT_FALSE(heldValueNode(b, 3, 9, nullptr)) << "not a field";
    // Neither the refused cell nor the id that is no field may reach the evaluator.
    EXPECT_EQ(evals, n == 72 ? 1 : 0);
    // The count is kept per block and field.
    fx.remnants.clear();
    EXPECT_EQ(heldUncomputed(b, 0, 1, nullptr), 9);
  }
  segFixture bare({8}, false);
  EXPECT_EQ(heldUncomputed(*bare.seg.blocks[0], 0, 1, nullptr), -1);
}

TEST(HeldMerge, RowLimit) {
  // Two sources of 2^31 rows make exactly 2^32, whose last row still fits in 32 bits; one row more
  // must fail. The sections are empty, so the total alone decides, not a shifted row.
  for (auto [second, ok] : {std::pair<std::uint64_t, bool>{std::uint64_t{1} << 31, true},
                            std::pair<std::uint64_t, bool>{(std::uint64_t{1} << 31) + 1, false}}) {
    segFixture a({4}), b({4}), target({4});
    readHeldSection("", a.seg);
    readHeldSection("", b.seg);
    auto [walked, merged] = mergeHeldSections(target.seg, {&a.seg, &b.seg}, {nullptr, nullptr},
                                              {std::uint64_t{1} << 31, second});
    EXPECT_EQ(merged, ok);
    EXPECT_EQ(walked, 0);
  }
  // Rows shift by the earlier sources'; a source without a section walks.
  segFixture a({4}), b({4}), target({8});
  heldSetBuilder hb;
  hb.mark(0, 1);
  ASSERT_TRUE(setHeldSet(a.seg, hb.set()));
  b.remnants = {{2, 1}};
  // The copy has neither section nor walk, so its rows can come only from the live segment passed
  // beside it.
  colSegment bare = b.seg;
  bare.remnantWalk = nullptr;
  auto [walked, merged] = mergeHeldSections(target.seg, {&a.seg, &bare}, {nullptr, &b.seg}, {4, 4});
  ASSERT_TRUE(merged);
  EXPECT_EQ(walked, 1);
  auto set = parseHeldSection(target.seg.heldSec, 8);
  ASSERT_TRUE(set);
  EXPECT_TRUE(roaring_bitmap_contains(set->of(0), 1));
  // Row 2 of the second source, shifted by the first one's 4 rows.
  EXPECT_TRUE(roaring_bitmap_contains(set->of(0), 6));
}

TEST(HeldAttach, UnresolvedNamesAttachNothing) {
  segFixture fx({2});
  const auto ids = [](std::string_view rem, std::vector<std::uint32_t>& out) {
    if (rem == "bad") return false;
    out.push_back(rem == "one" ? 1 : 3);
    return true;
  };
  EXPECT_FALSE(attachHeldSections(fx.seg, {"one"}, ids)) << "row count";
  // The first remnant resolves and the second does not; the rows marked before the failure must
  // not end up in a section.
  EXPECT_FALSE(attachHeldSections(fx.seg, {"one", "bad"}, ids));
  EXPECT_FALSE(fx.seg.heldBitmaps);
  ASSERT_TRUE(attachHeldSections(fx.seg, {"one", "three"}, ids));
  auto set = parseHeldSection(fx.seg.heldSec, 2);
  ASSERT_TRUE(set);
  // Attribute 1 has base ordinal 0, and attribute 3 follows the two base fields as 2.
  EXPECT_EQ(set->ords, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
}  // namespace rovel::collections
