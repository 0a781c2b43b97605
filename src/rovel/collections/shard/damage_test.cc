/*
 * Checks the stored bytes of damage sections, the refusals of the decoder, and the arena checks on
 * small arenas joined from real frames. Damage is made by flipping a byte or clearing a length
 * word at an offset computed from the frame sizes, so the expected spans follow from those sizes.
 */
#include "rovel/collections/shard/damage.h"

#include <gtest/gtest.h>

#include "base/crc.h"
#include "rovel/collections/format/frame.h"

namespace rovel::collections {
namespace {

// The string is exactly one frame long, so joined results form an arena with no gaps.
std::string Frame(std::string_view key, std::string_view body) {
  std::string f(FrameLen(key.size(), body.size()), '\0');
  WriteFrame(f.data(), 1, kNoSeg, 0, key, 0, body, true);
  return f;
}

TEST(Damage, GoldenRoundTrip) {
  // Given in the wrong order on purpose; the bytes below show 8 to 16 first.
  auto set = newDamageSet({{64, 128}, {8, 16}});
  std::string b = encodeDamage(set.get());
  // The length is passed because the literal contains zero bytes: 4 for the magic, 4 for the
  // count, 16 for two spans.
  std::string want("DMG1\x02\0\0\0\x08\0\0\0\x10\0\0\0\x40\0\0\0\x80\0\0\0", 24);
  std::string crc(4, '\0');
  StoreU32(crc.data(), base::Crc32(want));
  EXPECT_EQ(b, want + crc);
  auto spans = decodeDamage(b);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].start, 8u);
  EXPECT_EQ((*spans)[1].end, 128u);
  EXPECT_EQ(set->end(), 128u);
  EXPECT_TRUE(encodeDamage(nullptr).empty());
  EXPECT_EQ(newDamageSet({}), nullptr);
}

// A count of 0 or more overrides the true one. The checksum is computed last and matches, so a
// refusal comes from the rule under test and not from the checksum.
std::string Section(std::vector<std::pair<std::uint32_t, std::uint32_t>> spans, int count = -1) {
  std::string b(8 + 8 * spans.size(), '\0');
  StoreU32(b.data(), kDamageMagic);
  StoreU32(b.data() + 4, count < 0 ? static_cast<std::uint32_t>(spans.size()) : count);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    StoreU32(b.data() + 8 + 8 * i, spans[i].first);
    StoreU32(b.data() + 12 + 8 * i, spans[i].second);
  }
  std::string crc(4, '\0');
  StoreU32(crc.data(), base::Crc32(b));
  return b + crc;
}

TEST(Damage, DecodeRefusals) {
  EXPECT_TRUE(decodeDamage(Section({{0, 8}, {8, 16}})));  // touching spans
  EXPECT_FALSE(decodeDamage(Section({})));                 // count 0
  EXPECT_FALSE(decodeDamage(Section({{0, 8}}, 2)));        // length mismatch
  EXPECT_FALSE(decodeDamage(Section({{0, 12}})));          // end not 8-aligned
  EXPECT_FALSE(decodeDamage(Section({{8, 8}})));           // empty span
  EXPECT_FALSE(decodeDamage(Section({{0, 16}, {8, 24}}))); // overlap
  std::string bad = Section({{0, 8}});
  bad.back() ^= 1;
  EXPECT_FALSE(decodeDamage(bad));
}

TEST(Damage, FindBoundaries) {
  auto set = newDamageSet({{16, 48}});
  // Spans are half-open: 16 is inside and yields the offset to go on from, while 48 is already
  // outside.
  EXPECT_EQ(set->find(16), std::make_pair(48u, true));
  EXPECT_FALSE(set->find(48).second);
  EXPECT_FALSE(set->find(8).second);
}

TEST(Damage, FitsAndRewriteCheck) {
  std::string a = Frame("k1", "body one");
  std::string b = Frame("k2", "body two");
  std::string c = Frame("k3", "body three");
  std::string arena = a + b + c + std::string(64, '\0');
  const std::uint32_t used = a.size() + b.size() + c.size();
  const std::uint32_t bStart = a.size(), bEnd = a.size() + b.size();
  auto span = newDamageSet({{bStart, bEnd}});
  EXPECT_TRUE(damageFits(arena, used, span.get()));
  EXPECT_FALSE(damageFits(arena, bEnd - 8, span.get()));  // ends beyond used
  // A span that ends at used has no frame behind it to check.
  auto atEnd = newDamageSet({{bEnd, used}});
  EXPECT_TRUE(damageFits(arena, used, atEnd.get()));
  std::string broken = arena;
  broken[bEnd + 33] ^= 1;  // the frame after the span fails its checksum
  EXPECT_FALSE(damageFits(broken, used, span.get()));

  // One bad frame becomes exactly its span.
  std::string flipped = arena;
  // The flip spares the length word, so the walk can step over this frame and go on.
  flipped[bStart + 40] ^= 1;
  RewriteCheck r = verifyArenaForRewrite(flipped, used, nullptr, false);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.damage);
  ASSERT_EQ(r.damage->spans().size(), 1u);
  EXPECT_EQ(r.damage->spans()[0].start, bStart);
  EXPECT_EQ(r.damage->spans()[0].end, bEnd);
  // A zero length word inside the used range refuses and reports lost framing.
  std::string zero = arena;
  StoreU32(zero.data() + bStart + kOffFrameLen, 0);
  r = verifyArenaForRewrite(zero, used, nullptr, false);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.framingLost);
  // Existing damage is jumped over.
  r = verifyArenaForRewrite(zero, used, span.get(), false);
  // The span covers the frame with the zero length, so that word is never read.
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(verifyArenaForRewrite(arena, used, nullptr, true).ok);
}

TEST(Damage, Resync) {
  std::string a = Frame("k1", "body one");
  std::string arena = std::string(16, '\x7f') + a;
  // Offset 8 is tried first and holds no sound frame; the real one starts at 16.
  EXPECT_EQ(repairResync(arena, 0), 16);
  // The search begins 8 bytes past the given offset, so a frame at that offset itself is not
  // reported.
  EXPECT_EQ(repairResync(arena, 16), -1);
  EXPECT_EQ(repairResync(arena, static_cast<std::int64_t>(arena.size()) - 8), -1);
}

}  // namespace
}  // namespace rovel::collections
