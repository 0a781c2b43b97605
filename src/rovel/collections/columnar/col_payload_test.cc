/*
 * Pins the byte layout of the columnar payload and checks that records survive the trip through
 * it. A payload is put together by hand from named parts and compared with what the builder and
 * the writer give; replacing one part then yields the damaged and unusual inputs for the reader.
 * The sidecar section around a version-1 body is checked for its used count, checksum and version.
 * The reassembly tests go the whole way: records are fed to a builder, marshalled, read back with
 * another intern table and spliced onto their remnants, then compared with an expected attribute
 * order worked out from the inputs. Segments that were read only view their payload, so the
 * payload strings here are kept alive beside them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/col_test_util.h"
#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {
namespace {

using namespace coltest;

// The returned function holds the table by reference and hands out the name the table gives, so
// the table has to outlive the namer and whatever keeps it, such as colNative::nameOf. An id the
// table does not know becomes nullopt, not an empty name.
colNamer Namer(const wire::InternTable& t) {
  return [&t](std::uint32_t id) -> std::optional<std::string_view> {
    auto [n, ok] = t.Name(id);
    if (!ok) return std::nullopt;
    return n;
  };
}
// Reading with this interner adds the payload's names to the table, which is why it takes a table
// that is not const. Stored ids are thereby translated by name, and the table must outlive the
// function.
colInterner Interner(wire::InternTable& t) {
  return [&t](std::string_view n) { return t.Intern(n); };
}

// ---- a hand-made payload, field by field ----
//
// Two rows of one 2-byte integer field "Cpus" (hot), the second row with an
// attribute "Owner" = "ann" in its cold tail; record offsets 0 and 64;
// identity codec. Parts are named so that tests can replace one.
using parts = std::vector<std::pair<std::string, std::string>>;

// Parts are emitted in body order, and that order is part of the format: Join only concatenates
// them, and one test picks the zones part by its index, 11. A part added before it shifts that
// index. PutBytes writes a u32 length and then the bytes, so a part replaced by hand must carry
// its own length.
parts HandMade(std::uint32_t version) {
  parts p;
  std::string s;
  PutU32(s, 1);
  PutBytes(s, "Cpus");
  PutU16(s, kFieldInt);
  PutU16(s, 2);
  PutU16(s, 0);
  p.emplace_back("schema", s);
  s.clear();
  // The names table has one entry: stored id 1 is "Owner". "Cpus" is not in it because the schema
  // part already spells that name out. BuiltTiny interns "Cpus" first and "Owner" second, so that
  // its ids come out the same.
  PutU32(s, 1);
  PutU32(s, 1);
  PutBytes(s, "Owner");
  p.emplace_back("names", s);
  s.clear();
  PutU32(s, 1);
  PutU32(s, 0);
  p.emplace_back("hot", s);
  s.clear();
  PutU32(s, 1);
  p.emplace_back("blocks", s);
  s.clear();
  PutU32(s, 2);
  p.emplace_back("n", s);
  s.clear();
  // One byte of bits per row for a one-field schema. Both are zero, as both rows hold a Cpus value
  // that fits its column.
  PutBytes(s, std::string("\0\0", 2));
  p.emplace_back("bits", s);
  s.clear();
  // The hot column is fixed width and little-endian: 03 00 is row 0's value 3 and 04 00 is row 1's
  // value 4. The length has to be given to std::string, since the literal contains null bytes.
  PutBytes(s, std::string("\x03\x00\x04\x00", 4));
  p.emplace_back("hotcol", s);
  s.clear();
  PutBytes(s, "");  // cold numbers
  PutBytes(s, "");  // strings
  p.emplace_back("coldnum+str", s);
  s.clear();
  // The cold tail holds the attributes without a field as id and value node. Only row 1 has one:
  // one byte for id 1 and five for the node of "ann", six bytes together, which is the last entry
  // of the cold offsets below.
  PutBytes(s, Uv(1) + NStr("ann"));
  p.emplace_back("cold", s);
  s.clear();
  PutU32(s, 3);
  PutU32(s, 0);
  PutU32(s, 0);
  PutU32(s, 0);
  p.emplace_back("stroff", s);
  s.clear();
  // Offset arrays hold n + 1 entries, here 3 for 2 rows, so that row r spans entry r to entry r +
  // 1. Row 0 gets [0, 0), an empty tail, and row 1 gets [0, 6).
  PutU32(s, 3);
  PutU32(s, 0);
  PutU32(s, 0);
  PutU32(s, 6);
  p.emplace_back("coldoff", s);
  s.clear();
  PutU32(s, 1);
  PutU32(s, 0);
  // The zone gives the range of field 0 over the block, 3 to 4, as two doubles copied in the byte
  // order of the host. The golden comparison therefore holds on a little-endian machine.
  const double lo = 3, hi = 4;
  s.append(reinterpret_cast<const char*>(&lo), 8);
  s.append(reinterpret_cast<const char*>(&hi), 8);
  s.append(4, '\0');
  p.emplace_back("zones", s);
  s.clear();
  PutBytes(s, std::string(1, '\0'));  // escape classes
  PutBytes(s, "");                   // absent bitmap
  PutU32(s, 0);                      // escape exceptions
  PutBytes(s, "");                   // dictionary entries
  PutBytes(s, "");                   // codes
  p.emplace_back("classes..codes", s);
  s.clear();
  PutU32(s, 0);
  p.emplace_back("dict", s);
  s.clear();
  PutU32(s, 2);
  PutU32(s, 0);
  PutU32(s, 64);
  p.emplace_back("offsets", s);
  s.clear();
  PutU32(s, 0);
  p.emplace_back("groups", s);
  // Sections are added by version: the remnant dictionary from 2 on, the list section from 3 on.
  // Both are present even when they have nothing to hold, and both state a block count of 1, which
  // has to agree with the blocks part.
  if (version >= 2) {
    s.clear();
    s += "RDCT";
    PutU32(s, 1);
    PutBytes(s, "");
    PutU32(s, 0);
    p.emplace_back("rdct", s);
  }
  if (version >= 3) {
    s.clear();
    s += "COLT";
    PutU32(s, 0);
    PutU32(s, 1);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, 0);
    p.emplace_back("colt", s);
  }
  // The flags word belongs to version 5 alone. Version 4 has none, so its body is byte for byte
  // that of version 3, and only the version number tells the reader that records are raw.
  if (version == 5) {
    s.clear();
    PutU32(s, 0);
    p.emplace_back("flags", s);
  }
  return p;
}

// Version 0 has no header at all, so its stored form is the bare body. Pass header = false to get
// the body of a later version, which is what appendColSegmentAs writes.
std::string Join(const parts& p, std::uint32_t version, bool header = true) {
  std::string out;
  if (header && version > 0) {
    out += "COLN";
    PutU32(out, version);
  }
  for (const auto& [name, b] : p) out += b;
  return out;
}

// Works on its own copy, so the caller's parts stay as they were. A name that matches no part
// changes nothing, and a misspelt one would leave a sound payload under test. Part names must be
// distinct, because the bytes are moved into the match.
parts With(parts p, const std::string& name, std::string bytes) {
  for (auto& [n, b] : p) {
    if (n == name) b = std::move(bytes);
  }
  return p;
}

// Builds through colBuild the same two rows that HandMade spells out. The intern order matters:
// "Owner" must come second to get the id 1 that the hand-made names table and cold tail use.
// Offsets 0 and 64 are those of the offsets part.
colSegment BuiltTiny(wire::InternTable& t) {
  const std::uint32_t cpus = t.Intern("Cpus"), owner = t.Intern("Owner");
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(cpus, kFieldInt, 2)}));
  o.hot = {0};
  colBuild b(IdentityCodec(), o);
  b.feed(0, Rec({{cpus, NInt(3)}}));
  b.feed(64, Rec({{cpus, NInt(4)}, {owner, NStr("ann")}}));
  return makeColSegment(b.finish(), {});
}

TEST(ColPayload, GoldenBytesOfEveryVersion) {
  auto t = wire::NewInternTable();
  const colSegment built = BuiltTiny(*t);
  EXPECT_EQ(marshalColPayload(built, Namer(*t)), Join(HandMade(5), 5));
  for (std::uint32_t v = 0; v <= 5; v++) {
    SCOPED_TRACE(v);
    std::string body;
    ASSERT_TRUE(appendColSegmentAs(body, built, Namer(*t), v));
    EXPECT_EQ(body, Join(HandMade(v), v, false));
    // The reader takes the hand-made bytes and writes them back unchanged.
    auto other = wire::NewInternTable();
    // An extra name is interned first so that this table numbers the payload's names differently
    // from the table the ids were written with. A reader that passed stored ids through
    // untranslated would then fail the remap check below.
    other->Intern("Unrelated");
    // Held in a variable, not passed as a temporary, because the segment read from it views these
    // bytes and is marshalled again further down.
    const std::string stored = Join(HandMade(v), v);
    auto got = unmarshalColPayload(stored, *IdentityCodec(), Interner(*other));
    ASSERT_TRUE(got) << got.error().message();
    // Version 4 means raw records by its number. In version 5 the same fact is bit 0 of the flags,
    // which is zero in the hand-made payload, so of these six versions only 4 reports it.
    EXPECT_EQ(got->rawRecords, v == 4);
    EXPECT_FALSE(got->dictKeyed);
    ASSERT_EQ(got->blocks.size(), 1u);
    EXPECT_EQ(got->blocks[0]->n, 2);
    EXPECT_EQ(got->rows(), 2u);
    EXPECT_EQ(got->offsetAt(1), 64u);
    std::string again;
    ASSERT_TRUE(appendColSegmentAs(again, *got, Namer(*other), v));
    EXPECT_EQ(again, Join(HandMade(v), v, false));
    // Stored ids translate to this table's ids.
    ASSERT_TRUE(got->remap);
    // The cold tail still holds stored id 1, as streams are not rewritten on reading. The remap
    // turns that 1 into the id "Owner" has in the reader's table.
    EXPECT_EQ(got->remap->toCurrent.at(1), other->Intern("Owner"));
  }
  // The writer is deterministic.
  EXPECT_EQ(marshalColPayload(built, Namer(*t)), marshalColPayload(built, Namer(*t)));
}

TEST(ColPayload, HeaderVersionAndFlagErrors) {
  auto t = wire::NewInternTable();
  // Flags 9 is 0x8, which is unknown, plus 0x1 for raw records. The error is expected to name only
  // the unknown part: 9 without the known bits 0x7 leaves 0x8.
  std::string v5flags9 = Join(With(HandMade(5), "flags", std::string("\x09\0\0\0", 4)), 5);
  std::string v5flags5 = Join(With(HandMade(5), "flags", std::string("\x05\0\0\0", 4)), 5);
  std::string v5raw = Join(With(HandMade(5), "flags", std::string("\x01\0\0\0", 4)), 5);
  std::string v6 = Join(HandMade(5), 5);
  // Byte 4 is the low byte of the u32 version, right after the four magic bytes. The body stays a
  // sound version-5 body, so the refusal can come only from the header.
  v6[4] = 6;
  std::string v0 = Join(HandMade(5), 5);
  // A header that says version 0 is refused, although version 0 itself is readable: that version
  // is expressed by having no header.
  v0[4] = 0;
  struct Case {
    const char* name;
    std::string payload;
    std::string err;  // empty: reads
    bool versionClass;
    bool admitsRaw;
  };
  // The cases fall in three groups: formats this build does not know, which give the version
  // error; damage, which gives the malformed error; and payloads that read. "xyz" has no magic, so
  // it is taken for a version 0 body and fails as damage. A magic followed by an incomplete
  // version also counts as damage.
  const std::vector<Case> cases = {
      {"short header", "COLN\x05", "collections: columnar payload is malformed", false, false},
      {"version 6", v6,
       "collections: columnar payload format version is not one this build reads: version 6, this build reads 0-5",
       true, false},
      {"version 0", v0,
       "collections: columnar payload format version is not one this build reads: version 0, this build reads 0-5",
       true, false},
      {"unknown flags", v5flags9,
       "collections: columnar payload format version is not one this build reads: version 5 payload carries "
       "flags 0x8, this build knows 0x7",
       true, false},
      // Raw records and the region codec: a reader not given that codec
      // refuses the columns rather than read them with the segment's.
      {"region codec not given", v5flags5,
       "collections: columnar payload format version is not one this build reads: version 5 payload's columns "
       "are in the region codec, which this read was not given",
       true, true},
      {"raw flag", v5raw, "", false, true},
      {"version 4", Join(HandMade(4), 4), "", false, true},
      {"version 3", Join(HandMade(3), 3), "", false, false},
      {"no header", Join(HandMade(0), 0), "", false, false},
      {"garbage without header", "xyz", "collections: columnar payload is malformed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unmarshalColPayload(c.payload, *IdentityCodec(), Interner(*t));
    // Asked of the raw bytes, before the outcome of reading is looked at, because the two can
    // differ. Flags 5 admits raw records even though the read fails for want of a codec, while
    // flags 9 does not, in spite of its raw bit, because an unknown bit is set too.
    EXPECT_EQ(colPayloadAdmitsRaw(c.payload), c.admitsRaw);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    // The two error classes exclude each other. A caller relies on this to tell a newer format
    // from damage, so a refusal must match exactly one sentinel.
    EXPECT_EQ(base::Is(got.error(), ErrColPayloadVersion), c.versionClass);
    EXPECT_EQ(base::Is(got.error(), ErrColPayloadMalformed), !c.versionClass);
  }
}

// A payload names the codec of its streams: the older form is read with the
// segment's codec, the region form (flag bit 2) with the region codec, every
// block of it, group blocks too; each form writes back as it was read.
TEST(ColPayload, TheFlagsPickTheCodecOfEveryBlock) {
  auto t = wire::NewInternTable();
  auto zstd = NewZSTDCodec({});
  ASSERT_TRUE(zstd);
  // A plain pointer into zstd, which therefore has to outlive every block built or read with it in
  // this test.
  const Codec* region = zstd->get();
  const std::uint32_t cpus = t->Intern("Cpus"), owner = t->Intern("Owner"), gpus = t->Intern("Gpus");
  struct Case {
    const char* name;
    const Codec* built;  // the codec the blocks are compressed with
    bool mark;
  };
  const std::vector<Case> cases = {
      {"older form in the segment's codec", IdentityCodec(), false},
      {"region form", region, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    colBuildOptions o;
    o.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(cpus, kFieldInt, 2)}));
    o.hot = {0};
    colGroup g;
    g.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(gpus, kFieldInt, 1)}));
    g.ids = {gpus};
    o.groups = {g};
    colBuild b(c.built, o);
    // Sixteen rows at offsets 0, 64, up to 960. Each record has Gpus, so each one belongs to the
    // group and the group has blocks of its own to check. Owner has no field and lands in the cold
    // tail.
    for (int i = 0; i < 16; i++) {
      b.feed(static_cast<std::uint32_t>(64 * i),
             Rec({{cpus, NInt(i)}, {owner, NStr("owner" + std::to_string(i % 3))}, {gpus, NInt(i % 2)}}));
    }
    colSegment built = makeColSegment(b.finish(), {g});
    // The mark is set by hand and must agree with the codec given to colBuild above. The writer
    // copies it into the flags word and does not compress anything again.
    built.regionCodec = c.mark;
    const std::string stored = marshalColPayload(built, Namer(*t));
    std::uint32_t flagsWord = 0;  // the last word: no held section, no trailer
    // Copied with memcpy because the last four bytes of a string need not be aligned for a u32.
    std::memcpy(&flagsWord, stored.data() + stored.size() - 4, 4);
    EXPECT_EQ((flagsWord & kColFlagRegionCodec) != 0, c.mark);
    // Both codecs are offered in both cases, so the flag in the payload is the only thing that can
    // decide between them. The blocks are then compared by codec pointer, which tells apart even
    // codecs that would decode alike.
    auto got = unmarshalColPayload(stored, *IdentityCodec(), Interner(*t), region);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->regionCodec, c.mark);
    ASSERT_FALSE(got->blocks.empty());
    ASSERT_EQ(got->groups.size(), 1u);
    for (const auto& blk : got->blocks) EXPECT_EQ(blk->codec, c.built);
    for (const auto& gb : got->groups[0].blocks) {
      ASSERT_TRUE(gb.blk);
      EXPECT_EQ(gb.blk->codec, c.built);
    }
    // The cold tails decode through the block's codec.
    BlockCache::Bytes hold;
    // The result has two layers: the outer one fails when the tail cannot be decoded, the inner
    // one is empty when the row lacks the attribute. Row 5 was built with 5 % 3 = 2, hence
    // "owner2". The hold is declared first so that it outlives the node, which may view bytes kept
    // in it.
    auto node = got->blocks[0]->escapedNode(5, owner, nullptr, &hold);
    ASSERT_TRUE(node);
    ASSERT_TRUE(*node);
    EXPECT_EQ(**node, NStr("owner2"));
    EXPECT_EQ(marshalColPayload(*got, Namer(*t)), stored);
  }
}

TEST(ColPayload, MalformedBlocksAndShapes) {
  std::string u;
  const auto u32s = [](std::vector<std::uint32_t> v) {
    std::string s;
    for (auto x : v) PutU32(s, x);
    return s;
  };
  struct Case {
    const char* name;
    std::string part;
    std::string bytes;
  };
  std::string zoneBadField = HandMade(5)[11].second;
  // The zones part starts with a u32 count, so byte 4 is the low byte of the first zone's field
  // index. Changing it from 0 to 1 names a second field, which this schema does not have.
  zoneBadField[4] = 1;  // field index 1 of a one-field schema
  std::string dictWidth3 = u32s({1, 0, 0, 3, 0, 1}) + std::string(4, '\0');
  // Each case swaps one part of an otherwise sound version-5 payload, so the failure comes from
  // that part. The replacements begin with their own count or length: {3, 0, 5, 4} is three
  // offsets of which the last falls from 5 to 4, and {2, 0, 0} is only two offsets where two rows
  // need three. The two counts past the bytes must be refused by comparing them with what is left
  // of the payload.
  const std::vector<Case> cases = {
      {"row counts differ from offsets", "offsets", u32s({1, 0})},
      {"decreasing string offsets", "stroff", u32s({3, 0, 5, 4})},
      // Offset arrays must hold n + 1 entries: readers index them by row.
      {"string offsets of n entries", "stroff", u32s({2, 0, 0})},
      {"cold offsets of n + 2 entries", "coldoff", u32s({4, 0, 0, 6, 6})},
      {"bit string short of n rows", "bits", u32s({1}) + std::string(1, '\0')},
      {"hot column short of n cells", "hotcol", u32s({2}) + std::string("\x03\x00", 2)},
      {"zone of a field past the schema", "zones", zoneBadField},
      {"dictionary code width 3", "dict", dictWidth3},
      {"escape classes of the wrong length", "classes..codes",
       u32s({2}) + std::string(2, '\0') + u32s({0, 0, 0, 0})},
      {"escape exceptions past the field count", "classes..codes",
       u32s({1}) + std::string(1, '\0') + u32s({0, 2, 0, 0, 0, 0, 0, 0, 0})},
      {"escape exception row at n", "classes..codes",
       u32s({1}) + std::string(1, '\0') + u32s({0, 1, 0, 1, 2, 0, 0})},
      {"a group of the wrong block count", "groups", u32s({1, 0, 2})},
      {"block count past the bytes", "blocks", u32s({0x10000000})},
      {"names count past the bytes", "names", u32s({0x00100000})},
      {"remnant dictionary of another block count", "rdct", "RDCT" + u32s({2, 0, 0, 0, 0})},
      {"list section moved count without lists", "colt", "COLT" + u32s({0, 1, 0, 1, 0})},
      {"truncated", "flags", std::string(2, '\0')},
  };
  auto t = wire::NewInternTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unmarshalColPayload(Join(With(HandMade(5), c.part, c.bytes), 5), *IdentityCodec(), Interner(*t));
    ASSERT_FALSE(got);
    // The class matters as much as the failure: these payloads have a known version and known
    // flags, so reporting them as a newer format would hide the damage.
    EXPECT_TRUE(base::Is(got.error(), ErrColPayloadMalformed)) << got.error().message();
  }
}

TEST(ColPayload, TrailersAndCarriedSections) {
  auto t = wire::NewInternTable();
  colSegment c = BuiltTiny(*t);
  // An empty remnant set says that no names are left in the remnants, while no set says that
  // nothing is known. The trailer has to keep the two apart.
  c.remnants = remnantSet{};
  std::string p = marshalColPayload(c, Namer(*t));
  auto got = unmarshalColPayload(p, *IdentityCodec(), Interner(*t));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->remnants);  // an empty set, not an absent one
  EXPECT_TRUE(got->remnants->names.empty());

  // The ids are left empty on purpose: the trailer stores names, and the reader fills in the ids
  // through its interner. The id is looked up below as "key" though the stored name is "Key", so
  // the check also relies on the table ignoring case.
  c.remnants = remnantSet{{"Key", "Tags"}, {}};
  p = marshalColPayload(c, Namer(*t));
  got = unmarshalColPayload(p, *IdentityCodec(), Interner(*t));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->remnants);
  EXPECT_EQ(got->remnants->names, (std::vector<std::string>{"Key", "Tags"}));
  EXPECT_EQ(got->remnants->ids[0], t->Intern("key"));

  // A truncated trailer loads the payload without a remnant set.
  got = unmarshalColPayload(p.substr(0, p.size() - 2), *IdentityCodec(), Interner(*t));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->remnants);

  // A malformed held section is dropped; the payload still loads.
  parts bad = With(HandMade(5), "flags", std::string("\x02\0\0\0", 4) + std::string("\x03\0\0\0abc", 7));
  const std::string badStored = Join(bad, 5);
  got = unmarshalColPayload(badStored, *IdentityCodec(), Interner(*t));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->heldBitmaps);

  // A held section and a list section are carried through unchanged.
  heldSetBuilder hb;
  hb.mark(0, 1);
  const std::string sec = *marshalHeldSection(hb.set().ords, hb.set().bms);
  std::string flags("\x02\0\0\0", 4);
  PutBytes(flags, sec);
  parts h = With(HandMade(5), "flags", flags);
  // A list section with one name, "Tags", and one block that has one list column, the name at
  // index 0. Then come the moved count, 2, and the list bytes. "zz" is no list encoding: the
  // reader carries the bytes without decoding them, which is why this payload loads.
  std::string colt = "COLT";
  PutU32(colt, 1);
  PutBytes(colt, "Tags");
  PutU32(colt, 1);
  PutU32(colt, 1);
  PutU32(colt, 0);
  PutU32(colt, 2);
  PutBytes(colt, "zz");
  h = With(h, "colt", colt);
  const std::string stored = Join(h, 5);
  got = unmarshalColPayload(stored, *IdentityCodec(), Interner(*t));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->heldBitmaps);
  EXPECT_EQ(got->heldSec, sec);
  // Four more than the section itself, because the count includes the u32 length in front of it.
  EXPECT_EQ(got->heldSecBytes, sec.size() + 4);
  EXPECT_TRUE(got->listsInBody);
  EXPECT_EQ(got->blocks[0]->ext->listNames, std::vector<std::string>{"Tags"});
  EXPECT_EQ(marshalColPayload(*got, Namer(*t)), stored);
  const colCheckView view = checkView(*got, Interner(*t));
  EXPECT_EQ(view.offsets, (std::vector<std::uint32_t>{0, 64}));
  // The checker's view hands on the stored list bytes as they are. Whether they decode into list
  // values is a separate question, left to renderListNodes.
  EXPECT_EQ(view.blocks[0].listComp, "zz");
}

TEST(ColSection, ChecksUsedCrcAndVersion) {
  auto t = wire::NewInternTable();
  std::string body;
  ASSERT_TRUE(appendColSegmentAs(body, BuiltTiny(*t), Namer(*t), 1));
  // The section records how many bytes were in use when the columns were made. Reading it with
  // 4104 instead of 4096 gives nothing, so columns that no longer match their segment are not
  // used.
  const std::string sec = wrapColSection(body, 4096);
  EXPECT_EQ(sec.substr(0, 4), "XLOC");
  EXPECT_EQ(readColSection(sec, 4096), body);
  EXPECT_FALSE(readColSection(sec, 4104));
  std::string badCrc = sec;
  badCrc.back() ^= 1;
  EXPECT_FALSE(readColSection(badCrc, 4096));
  std::string v9 = sec;
  // Only the version byte changes, and the checksum still matches, since it does not cover the
  // version: the version 7 and 8 sections compared below are equal from byte 6 on. The refusal
  // thus comes from the version, and the schema-only reader, which accepts other versions, still
  // returns the body.
  v9[4] = 9;
  EXPECT_FALSE(readColSection(v9, 4096));
  bool region = true;
  EXPECT_FALSE(readColSection(v9, 4096, &region));
  EXPECT_EQ(readColSectionSchemaOnly(v9, 4096), body);
  // Version 8 marks streams in the region codec: a reader that cannot tell
  // the codecs apart gets no body, one that asks learns which.
  const std::string v8 = wrapColSection(body, 4096, true);
  EXPECT_EQ(v8.substr(4, 2), std::string("\x08\0", 2));
  EXPECT_EQ(v8.substr(6), sec.substr(6));
  EXPECT_FALSE(readColSection(v8, 4096));
  EXPECT_EQ(readColSection(v8, 4096, &region), body);
  EXPECT_TRUE(region);
  // Reading the older form after the region form checks that the flag is written in both cases. It
  // is true from the read before and has to come back false.
  EXPECT_EQ(readColSection(sec, 4096, &region), body);
  EXPECT_FALSE(region);
  EXPECT_FALSE(readColSection(v8, 4104, &region));
  // The schema and the hot list stand at the front of the body, so they can be had without parsing
  // blocks. The second value is the hot list, here just field 0.
  auto so = unmarshalColSchemaOnly(body, Interner(*t));
  ASSERT_TRUE(so);
  EXPECT_EQ(so->first.fields.size(), 1u);
  EXPECT_EQ(so->second, std::vector<int>{0});
  // A version-1 body has no flags word, so there are no unknown flags to report and null is passed
  // for them. The codec given here is used as it stands.
  auto seg = unmarshalColSegmentFlags(body, *IdentityCodec(), Interner(*t), 1, nullptr);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->rows(), 2u);
}

// ---- reassembly ----

std::vector<std::pair<std::string, std::string>> Named(std::string_view rec, const wire::InternTable& t) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
    auto [n, ok] = t.Name(id);
    EXPECT_TRUE(ok) << id;
    out.emplace_back(std::string(n), std::string(node));
    return true;
  }));
  return out;
}

TEST(Reassembly, OrderOfAttributes) {
  auto t = wire::NewInternTable();
  const std::uint32_t A = t->Intern("A"), B = t->Intern("B"), X = t->Intern("X"), Y = t->Intern("Y"),
                      S = t->Intern("S"), Z = t->Intern("Z");
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(
      layoutStoredSchema({F(X, kFieldBool), F(Y, kFieldInt, 4), F(S, kFieldString)}));
  colBuild b(IdentityCodec(), o);
  // Z comes first in the fed record but has no field, so it goes to the cold tail. Y is absent and
  // must not appear in the result.
  b.feed(0, Rec({{Z, NInt(9)}, {X, NBool(true)}, {S, NStr("abc")}}));
  colNative nat;
  nat.seg = makeColSegment(b.finish(), {});
  nat.nameOf = Namer(*t);
  const std::string remnant = Rec({{A, NInt(1)}, {B, NStr("b")}});
  auto got = nat.spliceInto(remnant, 0);
  ASSERT_TRUE(got) << got.error().message();
  auto named = Named(*got, *t);
  std::vector<std::string> names;
  for (auto& [n, v] : named) names.push_back(n);
  // Remnant attributes come first in their own order, then the column fields the row has in schema
  // order, then the cold tail. The attribute count in the record's header has to be raised to
  // match: 2 from the remnant and 3 from the row make 5.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "X", "S", "Z"}));
  EXPECT_EQ(wire::Ad(*got).AttrCount(), 5u);
  EXPECT_EQ(named[2].second, NBool(true));
  EXPECT_EQ(named[3].second, NStr("abc"));
  EXPECT_EQ(named[4].second, NInt(9));
  // The segment has a single row, so row 1 is past the end and has to fail. A remnant that is no
  // record fails as well, with the reassembly error.
  EXPECT_FALSE(nat.spliceInto(remnant, 1));
  EXPECT_TRUE(base::Is(nat.spliceInto("junk", 0).error(), ErrColReassemble));
  // Inline names: every key is a name.
  std::string inl = "\xCA\x01\x02";
  inl += std::string(1, '\0') + Uv(1) + Uv(1) + "A" + NInt(1);
  // A record keyed by names cannot take attributes keyed by ids, so the column and tail attributes
  // must be written with names too. Those come from nat.nameOf.
  got = nat.spliceInto(inl, 0);
  ASSERT_TRUE(got);
  std::vector<std::string> keys;
  EXPECT_TRUE(wire::Ad(*got).ForEachNameNode([&](std::string_view n, std::string_view) {
    keys.emplace_back(n);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "X", "S", "Z"}));
}

// Random records through blocks, a payload and reassembly: the same
// attributes and values, in reassembly's order.
TEST(Reassembly, RoundTripProperty) {
  auto zstd = NewZSTDCodec({});
  ASSERT_TRUE(zstd);
  std::mt19937_64 rng(72);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto w = wire::NewInternTable();
  std::vector<std::string> names;
  for (int i = 0; i < 14; i++) names.push_back("attr" + std::to_string(i));
  std::vector<std::uint32_t> id;
  for (auto& n : names) id.push_back(w->Intern(n));
  // Fields: 0 bool, 1 int w1 signed, 2 int w2 unsigned, 3 int w6, 4 int w8,
  // 5 real, 6 string, 7 string; 8, 9 a group; 10, 11 without fields; 12, 13
  // left in the remnant.
  auto base = std::make_shared<const adSchema>(layoutStoredSchema(
      {F(id[0], kFieldBool), F(id[1], kFieldInt, 1), F(id[2], kFieldInt, 2, true), F(id[3], kFieldInt, 6),
       F(id[4], kFieldInt, 8), F(id[5], kFieldReal), F(id[6], kFieldString), F(id[7], kFieldString)}));
  colGroup grp;
  // The group's schema puts attribute 9 before attribute 8, while its ids are in ascending order.
  // Reassembly follows the schema, and so does the expected order further down.
  grp.schema = std::make_shared<const adSchema>(layoutStoredSchema({F(id[9], kFieldString), F(id[8], kFieldInt, 2)}));
  grp.ids = {id[8], id[9]};
  std::sort(grp.ids.begin(), grp.ids.end());
  // An expression, not a literal, so no column field can hold it and it must travel through the
  // tail unchanged.
  const std::string expr = std::string("\x08\x00", 2) + NInt(1) + NInt(2);
  // Three spellings of one word that differ only in case, plus the empty string: each must come
  // back exactly as it was, even where strings are stored once and shared.
  const std::vector<std::string> words = {"Alpha", "alpha", "ALPHA", "beta", "", "a longer text of some length"};
  // The kind of value is drawn without regard to the attribute, so that many values do not fit
  // their field and go to the tail. Integers come in three ranges to hit the width limits: -100 to
  // 99 fits one signed byte, 0 to 69999 crosses the two-byte limit of 65535, and the full 64-bit
  // range fits only the widest field for certain.
  const auto value = [&](int attr) -> std::string {
    switch (rng() % 12) {
      case 0: return NUndef();
      case 1: return NError();
      case 2: return NBool(rng() & 1);
      case 3: return NInt(static_cast<std::int64_t>(rng() % 200) - 100);
      case 4: return NInt(static_cast<std::int64_t>(rng()));
      case 5: return NInt(static_cast<std::int64_t>(rng() % 70000));
      case 6: return NReal(static_cast<double>(rng() % 1000) / 8);
      case 7: return NReal(nan);
      case 8: return NList({NInt(1), NStr("x")});
      case 9: return expr;
      default: return NStr(words[(rng() + attr) % words.size()]);
    }
  };
  // In spite of its name, the first list holds just what is fed to the columns. Attributes 12 and
  // 13 go to the second list and reach the result through the remnant.
  struct recIn {
    attrs all;
    attrs remnant;
  };
  std::vector<recIn> recs;
  const int kRecs = 700;
  for (int i = 0; i < kRecs; i++) {
    recIn r;
    std::vector<int> order(14);
    for (int k = 0; k < 14; k++) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) {
      if (rng() % 4 == 0) continue;  // absent
      auto& dst = (k >= 12) ? r.remnant : r.all;
      dst.emplace_back(id[k], value(k));
    }
    recs.push_back(std::move(r));
  }
  colBuildOptions o;
  o.schema = base;
  o.hot = {1, 4, 5};
  o.groups = {grp};
  o.grouping = {4000, 64};
  colBuild b(zstd->get(), o);
  // The offset is the record's index times 8, so the record can be found again with indexOf, and
  // an offset such as 4 is certain to belong to no row.
  for (std::size_t i = 0; i < recs.size(); i++) b.feed(static_cast<std::uint32_t>(i * 8), Rec(recs[i].all));
  colSegment built = makeColSegment(b.finish(), o.groups);
  ASSERT_GT(built.blocks.size(), 4u);
  const std::string payload = marshalColPayload(built, Namer(*w));
  ASSERT_FALSE(payload.empty());

  // Read into another table whose ids differ.
  auto t = wire::NewInternTable();
  // Five other names come first, so the ids of this table differ from the stored ones, and
  // untranslated ids would give wrong names.
  for (int i = 0; i < 5; i++) t->Intern("other" + std::to_string(i));
  auto got = unmarshalColPayload(payload, **zstd, Interner(*t));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(marshalColPayload(*got, Namer(*t)), payload);
  colNative nat;
  nat.seg = std::move(*got);
  nat.nameOf = Namer(*t);
  auto cache = BlockCache::New(1 << 20);
  ASSERT_TRUE(cache);
  nat.cache = cache->get();

  // States separately which values a column can hold, as the expected order depends on it. For
  // example, 200 is too big for field 1 (-128 to 127) but fits field 2, and 66000 is too big for
  // field 2 but fits fields 3 and 4. A NaN does not count as fitting the real field and is
  // expected in the tail.
  const auto fits = [&](int k, const std::string& node) {
    auto lit = wire::LiteralValue(node);
    if (!lit || node == expr) return false;
    switch (k) {
      case 0: return lit->Kind == wire::kLitBool;
      case 1: return lit->Kind == wire::kLitInt && lit->Int >= -128 && lit->Int < 128;
      case 2: return lit->Kind == wire::kLitInt && lit->Int >= 0 && lit->Int < 65536;
      case 3: return lit->Kind == wire::kLitInt && intFitsWidth(lit->Int, 6, false);
      case 4: return lit->Kind == wire::kLitInt;
      case 5: return lit->Kind == wire::kLitReal && !std::isnan(lit->Real);
      case 6: case 7: return lit->Kind == wire::kLitString;
      default: return false;
    }
  };
  std::map<std::uint32_t, int> kOf;
  for (int k = 0; k < 14; k++) kOf[id[k]] = k;
  for (std::size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(i);
    std::vector<std::pair<std::string, std::string>> want;
    attrs remT;
    for (auto& [aid, node] : recs[i].remnant) {
      want.emplace_back(names[kOf[aid]], node);
      remT.emplace_back(t->Intern(names[kOf[aid]]), node);
    }
    std::map<int, std::string> byK;
    for (auto& [aid, node] : recs[i].all) byK[kOf[aid]] = node;
    // A record belongs to the group when it has both attributes, whatever their values. With only
    // one of them it is no member, and that attribute is expected in the tail.
    const bool member = byK.contains(8) && byK.contains(9);
    // Column fields in schema order, then the tail in stored order.
    for (int k = 0; k < 8; k++) {
      if (byK.contains(k) && fits(k, byK[k])) want.emplace_back(names[k], byK[k]);
    }
    for (auto& [aid, node] : recs[i].all) {
      const int k = kOf[aid];
      if (member && (k == 8 || k == 9)) continue;
      if (k < 8 && fits(k, node)) continue;
      want.emplace_back(names[k], node);
    }
    // Group attributes come after the tail, in the order of the group's schema: 9, then 8. This
    // holds for values that do not fit their group field too, which is why they were skipped in
    // the tail loop above.
    if (member) {
      want.emplace_back(names[9], byK[9]);
      want.emplace_back(names[8], byK[8]);
    }
    auto row = nat.indexOf(static_cast<std::uint32_t>(i * 8));
    ASSERT_TRUE(row);
    auto rec = nat.spliceInto(Rec(remT), *row);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(Named(*rec, *t), want);
  }
  EXPECT_FALSE(nat.indexOf(4));
}

// Rows of blocks with string dictionaries (a small one, one of two-byte
// codes, a field too varied for one), read in any order, one row per block
// in turn, across two segments and from fresh threads: each is the record it
// was built from, and its dictionary strings are those of the block's whole
// decoded dictionaries. Records left out (as deleted ones are) have no row.
TEST(Reassembly, RowsInAnyOrderAgreeWithTheWholeDictionaries) {
  auto zstd = NewZSTDCodec({});
  ASSERT_TRUE(zstd);
  std::mt19937_64 rng(128);
  auto w = wire::NewInternTable();
  std::vector<std::string> names;
  for (int i = 0; i < 9; i++) names.push_back("field" + std::to_string(i));
  std::vector<std::uint32_t> id;
  for (auto& n : names) id.push_back(w->Intern(n));
  // 0 bool, 1 int w2, 2 real, 3 string (few values), 4 string (hundreds),
  // 5 string (every value new), 6 int w8; 7 in the remnant, 8 no field.
  auto schema = std::make_shared<const adSchema>(layoutStoredSchema(
      {F(id[0], kFieldBool), F(id[1], kFieldInt, 2), F(id[2], kFieldReal), F(id[3], kFieldString),
       F(id[4], kFieldString), F(id[5], kFieldString), F(id[6], kFieldInt, 8)}));
  int serial = 0;
  const auto value = [&](int k) -> std::string {
    // About one value in 13 has the wrong kind for its field and is stored in the tail. Field 0
    // takes booleans, so its misfit has to be a string.
    if (rng() % 13 == 0) return k == 0 ? NStr("misfit") : NBool(true);  // escaped to the tail
    switch (k) {
      case 0: return NBool(rng() & 1);
      case 1: return NInt(static_cast<std::int64_t>(rng() % 60000) - 30000);
      case 2: return NReal(static_cast<double>(rng() % 4096) / 16);
      case 3: return NStr(std::vector<std::string>{"idle", "run", "held", "", "done"}[rng() % 5]);
      // Up to 400 different values, more than the 256 that a one-byte code can number, so this
      // field's dictionary needs two-byte codes. That is checked for every block below.
      case 4: return NStr("owner" + std::to_string(rng() % 400));
      case 5: return NStr("key" + std::to_string(serial++));
      case 6: return NInt(static_cast<std::int64_t>(rng()));
      case 7: return NList({NInt(static_cast<std::int64_t>(rng() % 9))});
      default: return NStr("tail" + std::to_string(rng() % 7));
    }
  };
  struct recIn {
    attrs all, remnant;
    bool fed = true;
  };
  const int kRecs = 3000;
  std::vector<recIn> recs(kRecs);
  colBuildOptions o;
  o.schema = schema;
  o.hot = {1, 6};
  o.grouping = {0, 1000};
  colBuild b(zstd->get(), o);
  for (int i = 0; i < kRecs; i++) {
    recIn& r = recs[i];
    std::vector<int> order(9);
    for (int k = 0; k < 9; k++) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) {
      if (rng() % 5 == 0) continue;  // absent
      (k == 7 ? r.remnant : r.all).emplace_back(id[k], value(k));
    }
    // About one record in ten is built but never fed, leaving a gap in the offsets where it would
    // have been.
    r.fed = rng() % 10 != 0;
    if (r.fed) b.feed(static_cast<std::uint32_t>(i * 8), Rec(r.all));
  }
  colSegment built = makeColSegment(b.finish(), o.groups);
  ASSERT_GE(built.blocks.size(), 3u);
  const std::string payload = marshalColPayload(built, Namer(*w));
  auto t = wire::NewInternTable();
  t->Intern("unrelated");
  auto cache = BlockCache::New(1 << 20);
  ASSERT_TRUE(cache);
  std::vector<colNative> nats(2);
  for (colNative& nat : nats) {
    auto got = unmarshalColPayload(payload, **zstd, Interner(*t));
    ASSERT_TRUE(got) << got.error().message();
    nat.seg = std::move(*got);
    nat.nameOf = Namer(*t);
    nat.cache = cache->get();
    // Called once the segment is in place, because it indexes the segment's own blocks and
    // offsets. A segment assigned later would not match the index.
    nat.indexBlocks();
  }
  for (const auto& blk : nats[0].seg.blocks) {
    EXPECT_TRUE(blk->dictOwns(3));
    EXPECT_TRUE(blk->dictOwns(4));
    EXPECT_FALSE(blk->dictOwns(5));
    BlockCache::Bytes hold;
    auto codes = blk->dictCodes(4, cache->get(), &hold);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->second, 2);
  }

  // Only the kind has to be checked here: value() draws integers for field 1 between -30000 and
  // 29999, which two signed bytes always hold, and field 6 takes 64 bits.
  const auto fits = [](int k, const std::string& node) {
    auto lit = wire::LiteralValue(node);
    if (!lit) return false;
    switch (k) {
      case 0: return lit->Kind == wire::kLitBool;
      case 1: return lit->Kind == wire::kLitInt;
      case 2: return lit->Kind == wire::kLitReal;
      case 3: case 4: case 5: return lit->Kind == wire::kLitString;
      case 6: return lit->Kind == wire::kLitInt;
      default: return false;
    }
  };
  std::map<std::uint32_t, int> kOf;
  for (int k = 0; k < 9; k++) kOf[id[k]] = k;
  // Expected records and remnants are worked out up front. Interning changes the table, so it has
  // to be finished before the threads below read names from it.
  std::vector<std::vector<std::pair<std::string, std::string>>> want(kRecs);
  std::vector<std::string> remnants(kRecs);
  for (int i = 0; i < kRecs; i++) {
    attrs remT;
    for (auto& [aid, node] : recs[i].remnant) {
      want[i].emplace_back(names[kOf[aid]], node);
      remT.emplace_back(t->Intern(names[kOf[aid]]), node);
    }
    remnants[i] = Rec(remT);
    std::map<int, std::string> byK;
    for (auto& [aid, node] : recs[i].all) byK[kOf[aid]] = node;
    for (int k = 0; k < 7; k++) {
      if (byK.contains(k) && fits(k, byK[k])) want[i].emplace_back(names[k], byK[k]);
    }
    for (auto& [aid, node] : recs[i].all) {
      const int k = kOf[aid];
      if (k >= 7 || !fits(k, node)) want[i].emplace_back(names[k], node);
    }
  }
  // The dictionary strings of every row as the whole decoded dictionaries of
  // its block give them.
  const auto wholeDictStrings = [&](int row) {
    const colNative& nat = nats[0];
    int left = row;
    for (const auto& blk : nat.seg.blocks) {
      if (left >= blk->n) {
        left -= blk->n;
        continue;
      }
      const blockDicts d = blk->decodeDicts(cache->get());
      EXPECT_TRUE(d.ok);
      std::map<std::string, std::string> out;
      const std::string_view esc = blk->escapeAt(left);
      for (int f : {3, 4}) {
        // A set escape bit means the column has no usable value for this row, so its code must not
        // be looked up.
        if (escBit(esc, static_cast<std::size_t>(f))) continue;
        const int k = d.slot[static_cast<std::size_t>(f)];
        const std::string_view c = d.codeBytes[k];
        // Codes are one byte or two, low byte first: the bytes 2C 01 give 0x2C + (0x01 << 8) =
        // 300. The casts to an unsigned byte come first, since a char of 0x80 or more may be
        // negative and would spoil the sum.
        const std::uint32_t code = d.widths[k] == 1 ? static_cast<std::uint8_t>(c[left])
                                                    : static_cast<std::uint8_t>(c[2 * left]) |
                                                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c[2 * left + 1])) << 8);
        out[names[f]] = NStr(d.entries[k].at(code));
      }
      return out;
    }
    ADD_FAILURE() << "no block holds row " << row;
    return std::map<std::string, std::string>{};
  };

  std::vector<int> fed;
  for (int i = 0; i < kRecs; i++) {
    if (recs[i].fed) fed.push_back(i);
  }
  std::vector<std::vector<int>> orders;
  orders.push_back(std::vector<int>(fed.rbegin(), fed.rend()));
  orders.push_back(fed);
  std::shuffle(orders.back().begin(), orders.back().end(), rng);
  {
    // One row of each block in turn.
    std::vector<int> turns;
    // Splits the fed records into three runs and takes one from each in turn. With 2700 records a
    // run is 901, so the turns begin 0, 901, 1802, 1, 902, 1803. Rounding up can point past the
    // end in the last run, hence the bound check.
    const std::size_t per = fed.size() / 3 + 1;
    for (std::size_t j = 0; j < per; j++) {
      for (std::size_t q = 0; q < 3; q++) {
        if (q * per + j < fed.size()) turns.push_back(fed[q * per + j]);
      }
    }
    orders.push_back(turns);
  }
  // With alternate set, successive reads switch between the two segments, so what was kept from
  // one read belongs to the other segment. The dictionary check can use a row from either, because
  // both were read from the same payload and number their rows alike.
  const auto readAll = [&](const std::vector<int>& order, std::size_t which, bool alternate, bool checkDicts) {
    std::size_t checked = 0;
    for (std::size_t n = 0; n < order.size(); n++) {
      const int i = order[n];
      SCOPED_TRACE(testing::Message() << "record " << i);
      const colNative& nat = nats[alternate ? n % 2 : which];
      auto row = nat.indexOf(static_cast<std::uint32_t>(i * 8));
      ASSERT_TRUE(row);
      auto rec = nat.spliceInto(remnants[i], *row);
      ASSERT_TRUE(rec) << rec.error().message();
      const auto named = Named(*rec, *t);
      EXPECT_EQ(named, want[i]);
      if (checkDicts) {
        for (const auto& [name, node] : wholeDictStrings(*row)) {
          EXPECT_NE(std::find(named.begin(), named.end(), std::pair<std::string, std::string>(name, node)), named.end())
              << name;
          checked++;
        }
      }
    }
    if (checkDicts) {
      // Guards against a check that checks nothing: on average more than one dictionary string per
      // record must have been compared.
      EXPECT_GT(checked, order.size());
    }
  };
  for (std::size_t k = 0; k < orders.size(); k++) {
    SCOPED_TRACE(testing::Message() << "order " << k);
    readAll(orders[k], 0, false, k == 1);
    readAll(orders[k], 1, true, false);
    // A new thread begins with no state from earlier reads, while the calls above run on a thread
    // that has read these blocks before. Both must give the same records.
    std::thread fresh([&] { readAll(orders[k], k % 2, false, false); });
    fresh.join();
  }
  {
    // Both threads run at once and read the second segment and the shared cache concurrently. They
    // only read: the expected records, the names and the indexes were finished earlier.
    std::thread a([&] { readAll(orders[2], 0, true, false); });
    std::thread c([&] { readAll(orders[1], 1, false, false); });
    a.join();
    c.join();
  }
  for (int i = 0; i < kRecs; i++) {
    if (!recs[i].fed) {
      EXPECT_FALSE(nats[0].indexOf(static_cast<std::uint32_t>(i * 8))) << i;
    }
  }
}

// Block set-ups are kept between reads and shared by threads; they outlive
// neither their segment nor what the block cache held for them. Rows are
// read one per block in turn (each read another block's), again after the
// cache dropped every stream, and from segments published anew from the same
// payload after the earlier ones were dropped: every record is the one it
// was built from, and a set-up read through a dropped block or a dropped
// stream is a use after free.
TEST(Reassembly, KeptBlockSetupsOutliveNeitherSegmentNorCache) {
  auto zstd = NewZSTDCodec({});
  ASSERT_TRUE(zstd);
  auto w = wire::NewInternTable();
  const std::uint32_t N = w->Intern("N"), S = w->Intern("S"), K = w->Intern("K");
  colBuildOptions o;
  o.schema = std::make_shared<const adSchema>(
      layoutStoredSchema({F(N, kFieldInt, 4), F(S, kFieldString), F(K, kFieldString)}));
  o.hot = {0};
  o.grouping = {0, 100};
  colBuild b(zstd->get(), o);
  const int kRecs = 400;
  for (int i = 0; i < kRecs; i++)
    b.feed(static_cast<std::uint32_t>(i * 8),
           Rec({{N, NInt(i * 7)}, {S, NStr(i % 3 == 0 ? "held" : "idle")}, {K, NStr("key" + std::to_string(i))}}));
  const colSegment built = makeColSegment(b.finish(), {});
  // The reading order below depends on exactly four blocks of 100 rows, with record q * 100 + j in
  // block q.
  ASSERT_EQ(built.blocks.size(), 4u);
  const std::string payload = marshalColPayload(built, Namer(*w));
  auto t = wire::NewInternTable();
  const auto want = [&](int i) {
    return std::vector<std::pair<std::string, std::string>>{
        {"N", NInt(i * 7)}, {"S", NStr(i % 3 == 0 ? "held" : "idle")}, {"K", NStr("key" + std::to_string(i))}};
  };
  // One row of each block in turn: every read sets up another block.
  std::vector<int> turns;
  for (int j = 0; j < 100; j += 9) {
    for (int q = 0; q < 4; q++) turns.push_back(q * 100 + j);
  }
  // Each segment's own copy of the payload, which its blocks read.
  struct published {
    std::unique_ptr<std::string> bytes;
    std::unique_ptr<BlockCache> cache;
    std::unique_ptr<colNative> nat;
  };
  const auto publish = [&]() {
    published p;
    p.bytes = std::make_unique<std::string>(payload);
    auto c = BlockCache::New(1 << 20);
    EXPECT_TRUE(c);
    p.cache = std::move(*c);
    auto got = unmarshalColPayload(*p.bytes, **zstd, Interner(*t));
    EXPECT_TRUE(got) << got.error().message();
    p.nat = std::make_unique<colNative>();
    p.nat->seg = std::move(*got);
    p.nat->nameOf = Namer(*t);
    p.nat->cache = p.cache.get();
    p.nat->indexBlocks();
    return p;
  };
  const auto readAll = [&](const colNative& nat) {
    for (int i : turns) {
      SCOPED_TRACE(testing::Message() << "record " << i);
      auto row = nat.indexOf(static_cast<std::uint32_t>(i * 8));
      ASSERT_TRUE(row);
      // The remnant is an empty record, so every attribute of the result has to come from the
      // columns and the tail.
      auto rec = nat.spliceInto(Rec({}), *row);
      ASSERT_TRUE(rec) << rec.error().message();
      EXPECT_EQ(Named(*rec, *t), want(i));
    }
  };
  // Each round frees everything before the next one publishes again. New blocks may then get the
  // addresses of freed ones, so a kept set-up that is recognised by address alone could be taken
  // for the new block's.
  for (int gen = 0; gen < 3; gen++) {
    SCOPED_TRACE(testing::Message() << "generation " << gen);
    published a = publish(), c = publish();
    ASSERT_TRUE(a.nat && c.nat);
    readAll(*a.nat);
    readAll(*c.nat);
    std::thread other([&] { readAll(*a.nat); });
    other.join();
    // The cache drops every stream; the rows read as before.
    a.cache->close();
    readAll(*a.nat);
    std::thread again([&] { readAll(*a.nat); });
    again.join();
    readAll(*c.nat);
    // Both segments are dropped here, their bytes, blocks and caches with them.
  }
}

// Rows found by frame offset in any order, and on one thread across two
// segments, are the rows whose offsets they are.
TEST(Reassembly, RowsByOffsetInEveryOrder) {
  std::string offsA, offsB;
  for (std::uint32_t i = 0; i < 50; i++) {
    appendU32(offsA, 8 * i);
    appendU32(offsB, 16 * i + 8);
  }
  // The views are taken after both strings are complete, since appending could move their bytes.
  // No index is built here, so this covers the search without fences.
  colNative a, b;
  a.seg.offsB = offsA;
  b.seg.offsB = offsB;
  std::vector<int> order(50);
  for (int i = 0; i < 50; i++) order[i] = i;
  std::vector<std::vector<int>> orders = {order, std::vector<int>(order.rbegin(), order.rend())};
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  orders.push_back(order);
  for (const auto& o : orders) {
    // The two segments are asked in turn because their offsets overlap with different rows: offset
    // 24 is row 3 of the first and row 1 of the second. A position remembered from one segment
    // must not answer for the other.
    for (int i : o) {
      EXPECT_EQ(a.indexOf(static_cast<std::uint32_t>(8 * i)), i);
      EXPECT_EQ(b.indexOf(static_cast<std::uint32_t>(16 * i + 8)), i);
      EXPECT_FALSE(b.indexOf(static_cast<std::uint32_t>(16 * i)));
      EXPECT_FALSE(a.indexOf(static_cast<std::uint32_t>(8 * i + 4)));
    }
  }
  // One step past the last row, which is at 8 * 49 = 392.
  EXPECT_FALSE(a.indexOf(400));
}

// Rows found by offset through the fences of a published segment, at and
// around the edges of their runs (one row, a run less one, a run, a run and
// one, several runs), in any order; offsets that are no row's (below the
// first, between two, past the last) have none. Offsets out of order get no
// fences and the answers of the plain search.
TEST(Reassembly, RowsByOffsetThroughFences) {
  constexpr std::size_t kRun = colNative::kFenceRows;
  std::mt19937 rng(11);
  for (std::size_t n : {std::size_t{1}, kRun - 1, kRun, kRun + 1, 3 * kRun + 5}) {
    SCOPED_TRACE(testing::Message() << n << " rows");
    std::string offs;
    std::vector<std::uint32_t> at;
    std::uint32_t off = 24;
    for (std::size_t i = 0; i < n; i++) {
      at.push_back(off);
      appendU32(offs, off);
      // Steps of 8, 16 or 24 are drawn at random, so a row cannot be worked out from its offset.
      // Offsets stay multiples of 8, which makes offset + 4 a certain miss between rows.
      off += 8 * (1 + static_cast<std::uint32_t>(rng() % 3));
    }
    colNative nat;
    nat.seg.offsB = offs;
    nat.indexBlocks();
    // One fence per started run: kRun rows need 1, kRun + 1 need 2 and 3 * kRun + 5 need 4.
    EXPECT_EQ(nat.fences.size(), (n + kRun - 1) / kRun);
    std::vector<int> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      EXPECT_EQ(nat.indexOf(at[static_cast<std::size_t>(i)]), i);
      EXPECT_FALSE(nat.indexOf(at[static_cast<std::size_t>(i)] + 4));
    }
    // The first row is at 24, so 0 and 16 lie below it. After the loop, off is one step beyond the
    // last row, so it and off + 8 lie above.
    for (std::uint32_t miss : {0u, 16u, off, off + 8}) EXPECT_FALSE(nat.indexOf(miss)) << miss;
  }
  // Out of order: the plain search, row by row.
  std::string offs;
  // 16 after 40 breaks the ascending order that fences depend on. The loop below compares the two
  // lookups at rows and at gaps such as 24, taking the plain search's answer as the measure.
  const std::vector<std::uint32_t> at = {8, 40, 16, 64, 72, 80};
  for (auto o : at) appendU32(offs, o);
  colNative plain, fenced;
  plain.seg.offsB = offs;
  fenced.seg.offsB = offs;
  fenced.indexBlocks();
  EXPECT_TRUE(fenced.fences.empty());
  for (std::uint32_t o = 0; o < 96; o += 8) EXPECT_EQ(fenced.indexOf(o), plain.indexOf(o)) << o;
}

}  // namespace
}  // namespace rovel::collections
