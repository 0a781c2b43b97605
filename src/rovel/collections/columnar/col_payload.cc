/*
 * Writes a columnar segment as payload bytes and reads such bytes back, checking counts and sizes
 * before relying on them. marshalColPayload puts a magic and a version before the body made by
 * appendColSegmentAs; unmarshalColPayload strips them and passes the body to
 * unmarshalColSegmentFlags, which must read in exactly the order of writing. That order is schema,
 * names, hot fields, blocks, row offsets, groups, the sections the version calls for, then
 * trailers. Fields are stored by name and interned again on reading, so a remap ties stored ids to
 * current ones. Block streams stay views of the payload, whose bytes must outlive the segment. A
 * separate section header adds a checksum around a body.
 */
#include "rovel/collections/columnar/col_payload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/crc.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/le_cursor.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/columnar/list_col.h"

namespace rovel::collections {
namespace {

// Upper limit for the counts of fields, names and remnant names, tested before anything is sized
// by them.
constexpr std::uint32_t kMaxNames = 1048576;
constexpr std::uint32_t kMagicRDCT = 0x54434452;  // "RDCT"
constexpr std::uint32_t kMagicRMNM = 0x4D4E4D52;  // "RMNM"
constexpr std::uint32_t kMagicCOMP = 0x504D4F43;  // "COMP", read in computed_read.cc
// The dictionary region is taken here as one unread field, so its entry count cannot be checked
// against the bytes left and gets a fixed limit instead.
constexpr std::uint32_t kMaxRemDictEntries = 16777216;

void putU16(std::string& d, std::uint16_t v) {
  char b[2];
  std::memcpy(b, &v, 2);
  d.append(b, 2);
}
// A 32-bit length, then the bytes; an empty value still takes four bytes. leCursor::field reads
// this form back.
void putBytes(std::string& d, std::string_view b) {
  appendU32(d, static_cast<std::uint32_t>(b.size()));
  d.append(b);
}

base::Error versionError(std::uint32_t version) {
  return base::Error::WithCauses(fmt::format("{}: version {}, this build reads 0-{}",
                                             ErrColPayloadVersion.message(), version,
                                             kColPayloadMaxVersion),
                                 {ErrColPayloadVersion});
}

// The unknown argument holds just the flag bits this build does not know, not the payload's whole
// flag word.
base::Error flagsError(std::uint32_t version, std::uint32_t unknown) {
  return base::Error::WithCauses(fmt::format("{}: version {} payload carries flags {:#x}, this build knows {:#x}",
                                             ErrColPayloadVersion.message(), version, unknown,
                                             kColKnownFlags),
                                 {ErrColPayloadVersion});
}

// Kept apart from flagsError because the bit is known to this build; the caller merely passed no
// region codec.
base::Error regionError(std::uint32_t version) {
  return base::Error::WithCauses(fmt::format("{}: version {} payload's columns are in the region codec, which this "
                                             "read was not given",
                                             ErrColPayloadVersion.message(), version),
                                 {ErrColPayloadVersion});
}

// Reads what marshalAdSchema writes. Field offsets are not stored, so the fields go through
// layoutStoredSchema before use. The minimum of 10 bytes is a 4-byte name length plus three 2-byte
// numbers; testing it before reserve stops a false count from forcing a large allocation.
std::optional<adSchema> readAdSchema(leCursor& c, const colInterner& internOf) {
  const std::uint32_t F = c.u32();
  // Each field takes at least 10 bytes.
  if (!c.ok || F > kMaxNames || !c.fits(F, 10)) return std::nullopt;
  std::vector<adField> fields;
  fields.reserve(F);
  for (std::uint32_t i = 0; i < F; i++) {
    const std::string_view name = c.field();
    const std::uint16_t kind = c.u16(), width = c.u16(), uns = c.u16();
    if (!c.ok) return std::nullopt;
    adField f;
    f.id = internOf(name);
    f.kind = static_cast<std::uint8_t>(kind & 0xFF);
    // Clamping comes before narrowing: a stored width of 257 would otherwise become 1 and pass the
    // range test below, while 255 fails it for an integer field.
    f.width = static_cast<std::uint8_t>(std::min<std::uint16_t>(width, 255));
    f.isUnsigned = uns != 0;
    // A numeric slot is 1 to 8 bytes; anything else cannot be read.
    if (f.kind == kFieldInt && (f.width < 1 || f.width > 8)) return std::nullopt;
    fields.push_back(f);
  }
  return layoutStoredSchema(std::move(fields));
}

// Equal neighbours are allowed, since a row with nothing in the stream has equal start and end
// offsets: 0, 4, 4, 9 passes and 0, 4, 3 does not.
bool nonDecreasing(std::string_view a) {
  std::uint32_t prev = 0;
  for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, a.data() + i, 4);
    if (v < prev) return false;
    prev = v;
  }
  return true;
}

// A counted table of fixed-size entries.
std::optional<std::string_view> readBlockMeta(leCursor& c, std::size_t size, std::uint32_t max,
                                              const std::function<bool(std::string_view)>& check) {
  // An empty table is a valid result and differs from nullopt, which rejects the block. The order
  // of entries is not tested here; metaTables deals with unsorted tables.
  const std::uint32_t n = c.u32();
  if (!c.ok || n > max) return std::nullopt;
  if (n == 0) return std::string_view();
  const std::string_view t = c.take(std::uint64_t{n} * size);
  if (!c.ok) return std::nullopt;
  for (std::uint32_t i = 0; i < n; i++) {
    if (!check(t.substr(i * size, size))) return std::nullopt;
  }
  return t;
}

// Returns the records without their leading count, which is the form forEachEscExc walks. Each row
// number is checked against the block's n rows and each field against the F fields.
std::optional<std::string_view> readEscExc(leCursor& c, std::uint32_t F, std::uint32_t n) {
  const std::uint32_t count = c.u32();
  if (!c.ok || count > F) return std::nullopt;
  if (count == 0) return std::string_view();
  const std::size_t start = c.pos;
  for (std::uint32_t i = 0; i < count; i++) {
    const std::uint32_t f = c.u32(), k = c.u32();
    if (!c.ok || f >= F || !c.fits(k, 4)) return std::nullopt;
    const std::string_view rows = c.take(std::uint64_t{k} * 4);
    for (std::uint32_t j = 0; j < k; j++) {
      std::uint32_t r;
      std::memcpy(&r, rows.data() + 4 * j, 4);
      if (r >= n) return std::nullopt;
    }
  }
  return c.b.substr(start, c.pos - start);
}

std::uint32_t firstU32(std::string_view e) {
  std::uint32_t v;
  std::memcpy(&v, e.data(), 4);
  return v;
}

// Reads one block in the order appendColBlock writes it and returns null if a check fails. The
// block keeps plain pointers to its codec, so the codec must outlive it.
blockRef readColBlock(leCursor& c, std::shared_ptr<colStore>& store, schemaRef schema,
                      const colLayout& layout, const Codec& codec, std::uint32_t version) {
  auto b = std::make_shared<columnarBlock>();
  b->schema = schema;
  b->codec = &codec;
  b->layout = layout;
  b->store = store;
  const std::uint32_t n = c.u32();
  const auto F = static_cast<std::uint32_t>(schema->fields.size());
  // The declarators are evaluated from left to right, so this order is the stored order of the
  // streams; swapping two names would swap their contents.
  const std::string_view bits = c.field(), hot = c.field(), coldNum = c.field(), str = c.field(),
                         cold = c.field();
  const std::string_view strOff = c.take(std::uint64_t{c.u32()} * 4);
  const std::string_view coldOff = c.take(std::uint64_t{c.u32()} * 4);
  // The row count is kept as an int, hence the limit.
  if (!c.ok || n > 0x7FFFFFFF) return nullptr;
  // Sizes the readers rely on: n + 1 offsets each, and the bit string and
  // hot columns of n rows.
  const std::uint64_t offs = 4ull * (std::uint64_t{n} + 1);
  // Row i spans offsets i to i + 1, so 3 rows need 4 offsets, or 16 bytes, in each array.
  if (strOff.size() != offs || coldOff.size() != offs || !nonDecreasing(strOff) ||
      !nonDecreasing(coldOff) || bits.size() != std::uint64_t{n} * layout.bitsStride ||
      hot.size() != std::uint64_t{n} * layout.hotWidth)
    return nullptr;
  auto zones = readBlockMeta(c, 24, F, [F](std::string_view e) { return firstU32(e) < F; });
  if (!zones) return nullptr;
  // One class byte per field and one absent bit per field, so 10 fields take 10 and 2 bytes.
  // Either may be empty, which the lookups take as nothing known.
  const std::string_view cls = c.field(), absent = c.field();
  if (!c.ok || (!cls.empty() && cls.size() != F) || (!absent.empty() && absent.size() != (F + 7) / 8))
    return nullptr;
  auto exc = readEscExc(c, F, n);
  if (!exc) return nullptr;
  const std::string_view dictComp = c.field(), codeComp = c.field();
  if (!c.ok) return nullptr;
  // Byte 8 of an entry is the code width that strDictOf returns; codes of one or two bytes are
  // accepted.
  auto dict = readBlockMeta(c, 24, F, [F](std::string_view e) {
    std::uint32_t w;
    std::memcpy(&w, e.data() + 8, 4);
    return firstU32(e) < F && (w == 1 || w == 2);
  });
  if (!dict) return nullptr;
  b->n = static_cast<int>(n);
  b->setBytes(b->bitsS, bits);
  b->setBytes(b->hotColS, hot);
  b->setBytes(b->coldNumCompS, coldNum);
  b->setBytes(b->strCompS, str);
  b->setBytes(b->coldCompS, cold);
  b->setBytes(b->strOffS, strOff);
  b->setBytes(b->coldOffS, coldOff);
  b->setBytes(b->zoneS, *zones);
  b->setBytes(b->escClassS, cls);
  b->setBytes(b->escAbsentS, absent);
  b->setBytes(b->escExcS, *exc);
  b->setBytes(b->strDictCompS, dictComp);
  b->setBytes(b->strCodeCompS, codeComp);
  b->setBytes(b->strDictS, *dict);
  if (b->store != store) return nullptr;  // every stream is a view of the payload
  // The writer takes its tables from metaTables, so they are stored by field index. Blocks of
  // earlier versions are left for metaTables to check on first use.
  if (version >= 5) b->markSorted();
  // Cold ids: the stored ids the cold tails name, for the names table when
  // the payload is written again. Read lazily would need the codec; the
  // names table already gives them, so they are left unset here.
  return b;
}

// Collects names under the ids the stored bytes use, while nameOf knows only current ids. With
// stored id 7 remapped to 31, the name of 31 is filed under 7. An id that nameOf cannot name is
// left out.
void appendSchemaNames(std::map<std::uint32_t, std::string>& names, const columnarBlock& b,
                       const colNamer& nameOf) {
  auto nameOfStored = [&](std::uint32_t sid) {
    std::uint32_t cur = sid;
    if (b.remap) {
      auto it = b.remap->toCurrent.find(sid);
      if (it != b.remap->toCurrent.end()) cur = it->second;
    }
    if (names.contains(sid)) return;
    if (auto n = nameOf(cur)) names.emplace(sid, std::string(*n));
  };
  if (b.ext && b.ext->coldIDs) {
    for (auto id : *b.ext->coldIDs) nameOfStored(id);
  }
  if (b.remap) {
    // Every stored id, also those that share one current id (a names table
    // may give two ids one name): toStored keeps only one of them.
    std::vector<std::uint32_t> ids;
    for (const auto& [sid, cur] : b.remap->toCurrent) ids.push_back(sid);
    std::sort(ids.begin(), ids.end());
    for (auto sid : ids) nameOfStored(sid);
  }
}

}  // namespace

// Does no bounds check: row must be below the segment's row count.
std::uint32_t colSegment::offsetAt(std::size_t row) const { return LoadU32(offsB.data() + 4 * row); }

// Builds a segment straight from a build result. The offsets are put in their stored byte form so
// that offsetAt and the writer treat built and loaded segments alike; keep owns the string that
// offsB refers to.
colSegment makeColSegment(colBuildResult r, const std::vector<colGroup>& groups) {
  colSegment c;
  auto offs = std::make_shared<std::string>();
  for (auto o : r.offs) appendU32(*offs, o);
  c.offsB = *offs;
  c.keep = offs;
  c.blocks = std::move(r.blocks);
  if (!c.blocks.empty()) c.remap = c.blocks[0]->remap;
  for (std::size_t g = 0; g < groups.size(); g++) {
    colGroup cg;
    cg.schema = groups[g].schema;
    cg.ids = groups[g].ids;
    // The build result is ordered by block and then by group, the segment by group and then by
    // block, so this loop turns the table round.
    for (auto& per : r.groupBlocks) {
      if (g < per.size()) cg.blocks.push_back(std::move(per[g]));
    }
    // Blocks without rows got no group blocks.
    while (cg.blocks.size() < c.blocks.size()) {
      // The padding has a zero bitmap of one bit per base row, 2 bytes for 10 rows, and no block
      // of its own. The reader requires one entry per base block and exactly this bitmap size.
      colGroupBlock e;
      e.members.assign((static_cast<std::size_t>(c.blocks[cg.blocks.size()]->n) + 7) / 8, '\0');
      rankMembers(e, c.blocks[cg.blocks.size()]->n);
      cg.blocks.push_back(std::move(e));
    }
    c.groups.push_back(std::move(cg));
  }
  return c;
}

// Ids are not written, because they are valid only for the current interner; a field that nameOf
// cannot name gets an empty name.
void marshalAdSchema(std::string& dst, const adSchema& s, const colNamer& nameOf) {
  appendU32(dst, static_cast<std::uint32_t>(s.fields.size()));
  for (const auto& f : s.fields) {
    auto n = nameOf(f.id);
    putBytes(dst, n ? *n : std::string_view());
    putU16(dst, f.kind);
    putU16(dst, f.width);
    putU16(dst, f.isUnsigned ? 1 : 0);
  }
}

void appendColBlock(std::string& dst, const columnarBlock& b) {
  appendU32(dst, static_cast<std::uint32_t>(b.n));
  putBytes(dst, b.bytes(b.bitsS));
  putBytes(dst, b.bytes(b.hotColS));
  putBytes(dst, b.bytes(b.coldNumCompS));
  putBytes(dst, b.bytes(b.strCompS));
  putBytes(dst, b.bytes(b.coldCompS));
  // The count is in 4-byte offsets, not bytes, since the reader multiplies it by four. Cutting the
  // data to whole offsets keeps both in step.
  const auto arr = [&](colSpan s) {
    const std::string_view v = b.bytes(s);
    appendU32(dst, static_cast<std::uint32_t>(v.size() / 4));
    dst.append(v.substr(0, v.size() / 4 * 4));
  };
  arr(b.strOffS);
  arr(b.coldOffS);
  const auto [zones, dict] = b.metaTables();
  appendU32(dst, static_cast<std::uint32_t>(zones.size() / 24));
  dst.append(zones);
  putBytes(dst, b.bytes(b.escClassS));
  putBytes(dst, b.bytes(b.escAbsentS));
  // The reader loops over records, so the count is of records (one per listed field) and not of
  // rows.
  appendU32(dst, static_cast<std::uint32_t>(b.escExcCount()));
  dst.append(b.bytes(b.escExcS));
  putBytes(dst, b.bytes(b.strDictCompS));
  putBytes(dst, b.bytes(b.strCodeCompS));
  appendU32(dst, static_cast<std::uint32_t>(dict.size() / 24));
  dst.append(dict);
}

// Writes the body without magic or version. It returns false before touching dst if there is no
// block or no schema, since the schema and hot list are taken from the first block.
bool appendColSegmentAs(std::string& dst, const colSegment& c, const colNamer& nameOf,
                        std::uint32_t version) {
  if (c.blocks.empty() || !c.blocks[0]->schema) return false;
  const columnarBlock& first = *c.blocks[0];
  marshalAdSchema(dst, *first.schema, nameOf);
  // Zero names is itself the signal: the reader sets dictKeyed when the names count is zero.
  if (c.dictKeyed) {
    appendU32(dst, 0);
  } else {
    // Group blocks can hold stored ids that the base blocks lack, so both are searched. The
    // ordered map writes the names by ascending id.
    std::map<std::uint32_t, std::string> names;
    for (const auto& b : c.blocks) appendSchemaNames(names, *b, nameOf);
    for (const auto& g : c.groups) {
      for (const auto& gb : g.blocks) {
        if (gb.blk) appendSchemaNames(names, *gb.blk, nameOf);
      }
    }
    appendU32(dst, static_cast<std::uint32_t>(names.size()));
    for (const auto& [id, name] : names) {
      appendU32(dst, id);
      putBytes(dst, name);
    }
  }
  // Only the hot fields are stored; the reader derives the rest of the layout with
  // resolveColLayout. Groups have no such list, and their layouts are resolved with an empty one.
  appendU32(dst, static_cast<std::uint32_t>(first.layout.hotFields.size()));
  for (int f : first.layout.hotFields) appendU32(dst, static_cast<std::uint32_t>(f));
  appendU32(dst, static_cast<std::uint32_t>(c.blocks.size()));
  for (const auto& b : c.blocks) appendColBlock(dst, *b);
  appendU32(dst, static_cast<std::uint32_t>(c.offsB.size() / 4));
  dst.append(c.offsB.substr(0, c.offsB.size() / 4 * 4));
  appendU32(dst, static_cast<std::uint32_t>(c.groups.size()));
  for (const auto& g : c.groups) {
    marshalAdSchema(dst, *g.schema, nameOf);
    appendU32(dst, static_cast<std::uint32_t>(g.blocks.size()));
    for (const auto& gb : g.blocks) {
      putBytes(dst, gb.members);
      appendU32(dst, static_cast<std::uint32_t>(gb.exceptions.size()));
      for (auto e : gb.exceptions) appendU32(dst, e);
      // The flag tells the reader whether a block follows; without one the member bitmap must have
      // no bit set.
      if (gb.blk) {
        appendU32(dst, 1);
        appendColBlock(dst, *gb.blk);
      } else {
        appendU32(dst, 0);
      }
    }
  }
  if (version >= 2) {
    appendU32(dst, kMagicRDCT);
    appendU32(dst, static_cast<std::uint32_t>(c.blocks.size()));
    for (const auto& b : c.blocks) {
      putBytes(dst, b->bytes(b->remDictCompS));
      appendU32(dst, b->remDictN);
    }
  }
  if (version >= 3) appendListBodySection(dst, c.blocks);
  // Bit 1 stands for raw records and bit 2 for a held section, which follows directly when set.
  // Version 4 has no flag word: there the version number alone means raw records.
  if (version == 5) {
    appendU32(dst, (c.rawRecords ? 1u : 0u) | (c.heldBitmaps ? 2u : 0u) | (c.regionCodec ? kColFlagRegionCodec : 0u));
    if (c.heldBitmaps) putBytes(dst, c.heldSec);
  }
  // The trailers must come in this order: names, computed columns, extension. The extension
  // trailer has to be last because the reader gives it all the remaining bytes.
  if (c.remnants) {
    appendU32(dst, kMagicRMNM);
    appendU32(dst, static_cast<std::uint32_t>(c.remnants->names.size()));
    for (const auto& n : c.remnants->names) putBytes(dst, n);
  }
  if (anyComputed(c.blocks)) appendComputedTrailer(dst, c.blocks);
  if (version <= 2) {
    // Older versions keep list columns in the extension trailer.
    if (segmentHasLists(c)) {
      appendExtTrailer(dst, c);
    } else {
      dst.append(c.extTrailer);
    }
  }
  return true;
}

// An empty string means the segment could not be written; a successful result has at least the 8
// header bytes.
std::string marshalColPayload(const colSegment& c, const colNamer& nameOf) {
  std::string out;
  appendU32(out, kColPayloadMagic);
  appendU32(out, 5);
  if (!appendColSegmentAs(out, c, nameOf, 5)) return {};
  return out;
}

// The header is 14 bytes: magic at 0, version at 4, used at 6, checksum at 10. The checksum covers
// the body alone. Region bodies get their own version number so that a reader without that codec
// refuses them.
std::string wrapColSection(std::string_view body, std::uint32_t used, bool region) {
  std::string out;
  appendU32(out, kColSectionMagic);
  putU16(out, region ? kColSectionRegionVersion : kColSectionVersion);
  appendU32(out, used);
  appendU32(out, base::Crc32(body));
  out.append(body);
  return out;
}

// Bytes that do not start with the magic are returned whole as version 0, the form without a
// header. Once the magic is there, a missing version is malformed and a version of 0 is refused.
base::Result<colPayloadSplit> splitColPayload(std::string_view payload) {
  if (payload.size() < 4 || LoadU32(payload.data()) != kColPayloadMagic)
    return colPayloadSplit{payload, 0};
  if (payload.size() < 8) return std::unexpected(ErrColPayloadMalformed);
  const std::uint32_t version = LoadU32(payload.data() + 4);
  if (version < 1 || version > kColPayloadMaxVersion) return std::unexpected(versionError(version));
  return colPayloadSplit{payload.substr(8), version};
}

namespace {

// The list-body section, applied to the blocks only when it reads whole.
bool readListBodyAt(leCursor& c, colSegment& seg, const colInterner& internOf) {
  // The list section is read with a cursor of its own, and c moves on only after success. The
  // bytes it covered are kept in listSection.
  const std::size_t start = c.pos;
  listCursor lc{c.b, c.pos};
  if (!c.ok || !readListBodySection(lc, seg, internOf)) return false;
  c.pos = lc.pos;
  seg.listSection = c.b.substr(start, c.pos - start);
  return true;
}

// Returns the remnant names, or nullopt both when there are none and when a trailer does not read.
// The caller does not reject the segment for it, so a failure here costs the trailers' data and
// not the rows.
std::optional<remnantSet> readPayloadTrailers(std::string_view rest, colSegment& seg,
                                              const colInterner& internOf) {
  std::optional<remnantSet> names;
  leCursor c{rest};
  if (rest.size() >= 8 && LoadU32(rest.data()) == kMagicRMNM) {
    (void)c.u32();
    const std::uint32_t n = c.u32();
    if (n > kMaxNames || !c.fits(n, 4)) return std::nullopt;
    remnantSet r;
    for (std::uint32_t i = 0; i < n && c.ok; i++) r.names.emplace_back(c.field());
    if (!c.ok) return std::nullopt;
    names = std::move(r);
  }
  std::string_view left = rest.substr(c.pos);
  if (left.size() >= 4 && LoadU32(left.data()) == kMagicCOMP) {
    auto used = readComputedTrailerPrefix(left, seg.blocks);
    if (!used) return std::nullopt;
    left.remove_prefix(*used);
  }
  if (!left.empty()) {
    if (!readExtTrailer(left, seg, internOf)) {
      // Computed columns were already attached to the blocks by the step above, so they are
      // removed again when the later trailer fails.
      clearComputed(seg.blocks);
      return std::nullopt;
    }
    seg.extTrailer = left;
  }
  // Names are interned only once the trailers have been read, so a failed read adds none of them
  // to the interner.
  if (names) {
    for (const auto& n : names->names) names->ids.push_back(internOf(n));
  }
  return names;
}

}  // namespace

// Reads a body whose header is already stripped. nullopt means malformed, unless unknownFlags was
// set, which tells the caller that the flag word was the reason. The codecs are held by pointer in
// the blocks and must outlive the segment.
std::optional<colSegment> unmarshalColSegmentFlags(std::string_view body, const Codec& codec,
                                                   const colInterner& internOf, std::uint32_t version,
                                                   std::uint32_t* unknownFlags, const Codec* region) {
  leCursor c{body};
  auto schema = readAdSchema(c, internOf);
  if (!schema) return std::nullopt;
  auto base = std::make_shared<const adSchema>(std::move(*schema));
  const std::uint32_t N = c.u32();
  // A name entry takes at least 8 bytes: a 4-byte id and a 4-byte length.
  if (!c.ok || N > kMaxNames || !c.fits(N, 8)) return std::nullopt;
  std::shared_ptr<idRemap> remap;
  if (N > 0) remap = std::make_shared<idRemap>();
  for (std::uint32_t i = 0; i < N; i++) {
    const std::uint32_t sid = c.u32();
    const std::string_view name = c.field();
    if (!c.ok) return std::nullopt;
    if (name.empty()) continue;
    const std::uint32_t cur = internOf(name);
    // If stored id 7 has a name that now interns as 31, toStored[31] is 7 and toCurrent[7] is 31.
    // When two stored ids share a name, toCurrent keeps both and toStored the later one.
    remap->toStored[cur] = sid;
    remap->toCurrent[sid] = cur;
  }
  const std::uint32_t H = c.u32();
  if (!c.ok || H > base->fields.size() || !c.fits(H, 4)) return std::nullopt;
  std::vector<int> hot;
  for (std::uint32_t i = 0; i < H; i++) hot.push_back(static_cast<int>(c.u32()));
  const colLayout layout = resolveColLayout(*base, hot);
  colSegment seg;
  auto store = std::make_shared<colStore>();
  store->base = body;
  const std::uint32_t B = c.u32();
  // A block form takes at least 68 bytes.
  if (!c.fits(B, 68)) return std::nullopt;
  std::uint64_t rows = 0;
  for (std::uint32_t i = 0; i < B; i++) {
    auto b = readColBlock(c, store, base, layout, codec, version);
    if (!b) return std::nullopt;
    rows += static_cast<std::uint64_t>(b->n);
    seg.blocks.push_back(std::move(b));
  }
  const std::uint32_t R = c.u32();
  seg.offsB = c.take(std::uint64_t{R} * 4);
  // There must be one offset per row over all blocks, because offsetAt reads by row without a
  // check. The sum is kept in 64 bits so that large block counts cannot wrap it.
  if (!c.ok || R != rows) return std::nullopt;
  seg.dictKeyed = N == 0;
  seg.remap = remap;
  for (auto& b : seg.blocks) b->remap = remap;
  const std::uint32_t G = c.u32();
  if (!c.fits(G, 8)) return std::nullopt;
  for (std::uint32_t g = 0; g < G; g++) {
    auto gs = readAdSchema(c, internOf);
    if (!gs) return std::nullopt;
    colGroup grp;
    grp.schema = std::make_shared<const adSchema>(std::move(*gs));
    for (const auto& f : grp.schema->fields) grp.ids.push_back(f.id);
    std::sort(grp.ids.begin(), grp.ids.end());
    const colLayout gl = resolveColLayout(*grp.schema, {});
    if (c.u32() != B || !c.ok) return std::nullopt;
    for (std::uint32_t j = 0; j < B; j++) {
      const int nj = seg.blocks[j]->n;
      colGroupBlock gb;
      gb.members = std::string(c.field());
      const std::uint32_t E = c.u32();
      if (!c.ok || E > static_cast<std::uint32_t>(nj) || !c.fits(E, 4)) return std::nullopt;
      for (std::uint32_t e = 0; e < E; e++) {
        const std::uint32_t r = c.u32();
        // Exception rows must lie in the block and rise strictly: 2, 5 passes and 2, 5, 5 does
        // not.
        if (r >= static_cast<std::uint32_t>(nj) || (!gb.exceptions.empty() && r <= gb.exceptions.back()))
          return std::nullopt;
        gb.exceptions.push_back(r);
      }
      if (gb.members.size() != (static_cast<std::size_t>(nj) + 7) / 8) return std::nullopt;
      const std::uint32_t flag = c.u32();
      if (!c.ok) return std::nullopt;
      if (flag != 0) {
        gb.blk = readColBlock(c, store, grp.schema, gl, codec, version);
        if (!gb.blk) return std::nullopt;
        gb.blk->remap = remap;
      }
      rankMembers(gb, nj);
      // Each member bit stands for one row of the group's block. A bitmap byte of 0x16 has three
      // bits set, so that block must have 3 rows; with no block the count must be 0.
      int members = 0;
      for (char m : gb.members) members += std::popcount(static_cast<std::uint8_t>(m));
      if (members != (gb.blk ? gb.blk->n : 0)) return std::nullopt;
      grp.blocks.push_back(std::move(gb));
    }
    seg.groups.push_back(std::move(grp));
  }
  if (version >= 2) {
    // The operands of || run from left to right, so the magic is read before the block count.
    if (c.u32() != kMagicRDCT || c.u32() != B || !c.ok) return std::nullopt;
    for (std::uint32_t i = 0; i < B; i++) {
      const std::string_view region = c.field();
      const std::uint32_t k = c.u32();
      // A region and its entry count must be both present or both absent.
      if (!c.ok || k > kMaxRemDictEntries || (k == 0) != region.empty()) return std::nullopt;
      seg.blocks[i]->setBytes(seg.blocks[i]->remDictCompS, region);
      seg.blocks[i]->remDictN = k;
    }
  }
  if (version >= 3 && !readListBodyAt(c, seg, internOf)) return std::nullopt;
  seg.rawRecords = version == 4;
  if (version == 5) {
    const std::uint32_t flags = c.u32();
    if (!c.ok) return std::nullopt;
    // Without the region codec its bit is as good as unknown: the streams
    // must not be read with the segment's codec.
    const std::uint32_t known = region != nullptr ? kColKnownFlags : kColKnownFlags & ~kColFlagRegionCodec;
    if (flags & ~known) {
      if (unknownFlags) *unknownFlags = flags & ~known;
      return std::nullopt;
    }
    seg.rawRecords = flags & 1;
    if (flags & kColFlagRegionCodec) {
      seg.regionCodec = true;
      // The blocks were given the segment's codec when they were read, before the flags were
      // known, so base and group blocks alike are switched here. Nothing in this function
      // decompresses their streams in between.
      for (auto& b : seg.blocks) b->codec = region;
      for (auto& g : seg.groups) {
        for (auto& gb : g.blocks) {
          if (gb.blk) gb.blk->codec = region;
        }
      }
    }
    if (flags & 2) {
      // A malformed section is dropped; its framing must hold.
      const std::string_view sec = c.field();
      if (!c.ok) return std::nullopt;
      readHeldSection(sec, seg);
    }
  }
  if (!c.ok) return std::nullopt;
  seg.remnants = readPayloadTrailers(body.substr(c.pos), seg, internOf);
  return seg;
}

base::Result<colSegment> unmarshalColPayload(std::string_view payload, const Codec& codec,
                                             const colInterner& internOf, const Codec* region) {
  auto split = splitColPayload(payload);
  if (!split) return std::unexpected(split.error());
  std::uint32_t unknown = 0;
  auto seg = unmarshalColSegmentFlags(split->payload, codec, internOf, split->version, &unknown, region);
  // The unknown bits are looked at before seg, which is empty in that case too and would be
  // reported as merely malformed. The region error applies only when that bit is the sole
  // obstacle; with other bits present the flags error names them all.
  if (unknown == kColFlagRegionCodec && region == nullptr) return std::unexpected(regionError(split->version));
  if (unknown != 0) return std::unexpected(flagsError(split->version, unknown));
  if (!seg) return std::unexpected(ErrColPayloadMalformed);
  return std::move(*seg);
}

// Expects a version 5 body and reads all of it, so the second value also tells whether the body is
// well formed. Unknown bits are returned as they are; otherwise the result holds only the
// raw-records bit, and the held and region bits are not reported.
std::pair<std::uint32_t, bool> colPayloadFlags(std::string_view body) {
  std::map<std::string, std::uint32_t, std::less<>> names;
  // A throwaway interner that numbers names by first appearance, so the caller's interner gains no
  // names from a mere check.
  auto intern = [&names](std::string_view n) {
    auto it = names.find(n);
    if (it != names.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names.size());
    names.emplace(std::string(n), id);
    return id;
  };
  std::uint32_t unknown = 0;
  // Nothing is decompressed: any codec will do for the region form.
  auto seg = unmarshalColSegmentFlags(body, *IdentityCodec(), intern, 5, &unknown, IdentityCodec());
  if (unknown != 0) return {unknown, true};
  if (!seg) return {0, false};
  return {seg->rawRecords ? 1u : 0u, true};
}

// Version 4 admits raw records by its number alone, without reading the body; version 5 must read
// whole and have the bit set. Other versions never do.
bool colPayloadAdmitsRaw(std::string_view payload) {
  auto split = splitColPayload(payload);
  if (!split) return false;
  if (split->version == 4) return true;
  if (split->version != 5) return false;
  auto [flags, ok] = colPayloadFlags(split->payload);
  return ok && flags == 1;
}

// Leaves the section's version unchecked, so it also accepts region sections: the schema and hot
// list are stored plain and need no codec. The stored used value must match the caller's, and the
// checksum must match the body.
std::optional<std::string_view> readColSectionSchemaOnly(std::string_view section, std::uint32_t used) {
  if (section.size() < 14 || LoadU32(section.data()) != kColSectionMagic) return std::nullopt;
  if (LoadU32(section.data() + 6) != used) return std::nullopt;
  const std::string_view body = section.substr(14);
  if (base::Crc32(body) != LoadU32(section.data() + 10)) return std::nullopt;
  return body;
}

// A null region says the caller cannot handle region bodies, and such sections are then refused.
// The output is written only when the body is accepted.
std::optional<std::string_view> readColSection(std::string_view section, std::uint32_t used, bool* region) {
  if (section.size() < 14) return std::nullopt;
  std::uint16_t v;
  std::memcpy(&v, section.data() + 4, 2);
  if (v != kColSectionVersion && (v != kColSectionRegionVersion || region == nullptr)) return std::nullopt;
  auto body = readColSectionSchemaOnly(section, used);
  if (body && region != nullptr) *region = v == kColSectionRegionVersion;
  return body;
}

// Reads just the front of a body and stops before the blocks. The names table has to be stepped
// over to reach the hot list, but its names are not interned.
std::optional<std::pair<adSchema, std::vector<int>>> unmarshalColSchemaOnly(std::string_view body,
                                                                            const colInterner& internOf) {
  leCursor c{body};
  auto s = readAdSchema(c, internOf);
  if (!s) return std::nullopt;
  const std::uint32_t N = c.u32();
  if (!c.ok || N > kMaxNames || !c.fits(N, 8)) return std::nullopt;
  for (std::uint32_t i = 0; i < N; i++) {
    (void)c.u32();
    (void)c.field();
  }
  const std::uint32_t H = c.u32();
  if (!c.ok || H > s->fields.size() || !c.fits(H, 4)) return std::nullopt;
  std::vector<int> hot;
  for (std::uint32_t i = 0; i < H; i++) hot.push_back(static_cast<int>(c.u32()));
  if (!c.ok) return std::nullopt;
  return std::pair<adSchema, std::vector<int>>{std::move(*s), std::move(hot)};
}

// Copies out offsets and list data, interning each list name to get its current id. A block
// without ext yields its row count and empty lists.
colCheckView checkView(const colSegment& c, const colInterner& internOf) {
  colCheckView v;
  for (std::size_t i = 0; i < c.rows(); i++) v.offsets.push_back(c.offsetAt(i));
  v.listsInBody = c.listsInBody;
  v.regionCodec = c.regionCodec;
  for (const auto& b : c.blocks) {
    colBlock cb;
    if (b->ext) {
      cb.listNames = b->ext->listNames;
      cb.listComp = std::string(b->ext->listComp);
      for (const auto& n : cb.listNames) cb.listIDs.push_back(internOf(n));
    }
    cb.rows = b->n;
    v.blocks.push_back(std::move(cb));
  }
  return v;
}

// Reports only whether the rendering succeeds; the rendered nodes are discarded.
bool renderListNodes(const colBlock& block, std::string_view lists) {
  return renderListNodesRows(static_cast<int>(block.listIDs.size()), block.rows, lists).has_value();
}

}  // namespace rovel::collections
