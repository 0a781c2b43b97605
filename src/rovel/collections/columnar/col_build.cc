/*
 * Turns a stream of records into sealed columnar blocks. A segment walk feeds record bodies to the
 * builder, which fits each to the base schema and collects rows until a row or byte limit is
 * reached. A cut then seals the leading rows into a base block, builds the matching group blocks
 * from the same records, and carries the remaining rows over to the next block. The pending rows,
 * the pending records and the tail of the offset list must stay in step, since positions in one
 * are used to address the others. finish seals what is left and hands the result over.
 */
#include "rovel/collections/columnar/col_build.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {

namespace {

// Counts the attributes of an interned record whose id is in ids (sorted).
std::size_t groupHave(std::string_view rec, const std::vector<std::uint32_t>& ids) {
  std::size_t h = 0;
  (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view) {
    // ids must be sorted for the binary search. The callback returns true every time so that the
    // walk covers the whole record.
    h += std::binary_search(ids.begin(), ids.end(), id);
    return true;
  });
  return h;
}

}  // namespace

// Finds the group row by counting the members before row, starting from the stored count for its
// run of 64 so that at most seven whole bytes are added up. For row 75, it takes rank[1], adds the
// bits of byte 8, then the bits 0 to 2 of byte 9. A row that is negative, out of range or not a
// member gives nullopt, as does a group without a block.
std::optional<int> colGroupBlock::index(int row) const {
  if (!blk || row < 0 || static_cast<std::size_t>(row / 8) >= members.size()) return std::nullopt;
  const auto byte = static_cast<std::uint8_t>(members[row / 8]);
  if (!((byte >> (row % 8)) & 1)) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(row) / 64;
  if (k >= rank.size()) return std::nullopt;
  int pos = static_cast<int>(rank[k]);
  for (std::size_t b = k * 8; b < static_cast<std::size_t>(row / 8); b++)
    pos += std::popcount(static_cast<std::uint8_t>(members[b]));
  // The mask keeps only the bits below the row's own, so the row does not count itself and the
  // first member gets position 0.
  pos += std::popcount(static_cast<std::uint8_t>(byte & ((1u << (row % 8)) - 1)));
  return pos;
}

// The binary search relies on exceptions being ascending, which holds because buildGroupBlocks
// appends rows in order.
bool colGroupBlock::isException(int row) const {
  return row >= 0 && std::binary_search(exceptions.begin(), exceptions.end(), static_cast<std::uint32_t>(row));
}

// members must be complete before this runs, and any later change to it makes the counts stale.
// The count is stored before the run's own bits are added, so rank[k] covers only the rows below
// 64 * k. With 72 member rows, rank becomes {0, 64}.
void rankMembers(colGroupBlock& g, int n) {
  g.rank.assign(static_cast<std::size_t>(n) / 64 + 1, 0);
  std::uint32_t c = 0;
  for (std::size_t k = 0; k < g.rank.size(); k++) {
    g.rank[k] = c;
    for (std::size_t b = k * 8; b < k * 8 + 8 && b < g.members.size(); b++)
      c += std::popcount(static_cast<std::uint8_t>(g.members[b]));
  }
}

blockRef encodeColumnarBlock(schemaRef s, const std::vector<std::string>& rows, const colLayout& l,
                             const std::unordered_map<std::uint32_t, int>* fieldMap, const Codec* codec) {
  return encodeColumnarBlockComputed(std::move(s), rows, nullptr, l, fieldMap, codec);
}

// Splits fitted rows into separate streams, one pass over the rows filling bits, numbers, strings
// and tails together. Dictionaries are built before that pass because they decide which strings
// are stored inline. Compression comes last, after computed values have been written into the
// slots.
blockRef encodeColumnarBlockComputed(schemaRef s, const std::vector<std::string>& rows,
                                     const std::vector<rowCells>* cells, const colLayout& l,
                                     const std::unordered_map<std::uint32_t, int>* fieldMap, const Codec* codec) {
  auto b = std::make_shared<columnarBlock>();
  b->schema = s;
  b->codec = codec;
  b->n = static_cast<int>(rows.size());
  b->layout = l;
  const adSchema& sc = *s;
  const std::size_t n = rows.size();
  // Number buffers are zero-filled to full size, so cells can be written at their final place and
  // rows that are too short keep zeros.
  std::string bits, hot(n * l.hotWidth, '\0'), cold(n * l.coldWidth, '\0'), strs, tails, strOff, coldOff;
  bits.reserve(n * l.bitsStride);
  // Both offset lists start with 0 and gain one entry per row, so the bytes of row r run from
  // entry r to entry r + 1.
  appendU32(strOff, 0);
  appendU32(coldOff, 0);
  std::set<std::uint32_t> coldIDs;
  std::optional<computedBuild> comp;
  if (cells != nullptr) comp = newComputedBuild(sc, rows, *cells);
  strDictBuild dicts = buildStrDictsComputed(sc, rows, comp ? &comp->strs : nullptr);
  const std::size_t head = sc.escBytes + sc.fixedLen;
  for (std::size_t r = 0; r < n; r++) {
    const std::string& row = rows[r];
    std::string_view rv = row;
    if (rv.size() < head) {
      // The fitter never makes such a row; it is stored as wholly escaped.
      bits.append(l.bitsStride, '\0');
      // Field f has bit f % 8 of byte f / 8 within the row's own stride, so field 9 is bit 1 of
      // byte 1. The index counts back from the end because the row's bytes were just appended.
      for (std::size_t f = 0; f < sc.fields.size(); f++)
        bits[bits.size() - l.bitsStride + f / 8] |= static_cast<char>(1u << (f % 8));
    } else {
      bits.append(rv.substr(0, l.bitsStride));
      for (int f : l.hotFields) {
        const adField& fd = sc.fields[f];
        // Cells are grouped by column: the column's start width times n gives its first byte, and
        // r * width the row within it. With 3 rows, a 2-byte column whose start width is 8 begins
        // at byte 24, and its row 2 is at 28.
        std::memcpy(hot.data() + static_cast<std::size_t>(l.hotStartW[f]) * n + r * fd.width,
                    rv.data() + sc.escBytes + fd.off, fd.width);
      }
      for (int f : l.coldFields) {
        const adField& fd = sc.fields[f];
        std::memcpy(cold.data() + static_cast<std::size_t>(l.coldStartW[f]) * n + r * fd.width,
                    rv.data() + sc.escBytes + fd.off, fd.width);
      }
    }
    auto split = splitRecord(sc, rv);
    if (split) {
      // Once any field has a dictionary, only the strings of the other fields go inline. Without
      // dictionaries the row's string area can be copied whole.
      if (!dicts.fields.empty()) {
        (void)appendNonDictStrings(sc, rv, dicts, strs);
      } else {
        strs.append(split->strings);
      }
      tails.append(split->remainder);
      std::size_t pos = 0;
      const std::string_view rem = split->remainder;
      // Walks the remainder as pairs of id and value to collect the ids that occur in tails. The
      // walk stops at the first pair that does not parse, and the ids found before it are kept.
      while (pos < rem.size()) {
        std::uint64_t id;
        if (!wire::internal::ReadUvarint(rem, &pos, &id)) break;
        auto len = wire::NodeLenKeyed(rem.substr(pos), false);
        if (!len) break;
        pos += *len;
        coldIDs.insert(static_cast<std::uint32_t>(id));
      }
    }
    // These are written even when the row did not split, which gives that row empty spans and
    // keeps later rows at their right index.
    appendU32(strOff, static_cast<std::uint32_t>(strs.size()));
    appendU32(coldOff, static_cast<std::uint32_t>(tails.size()));
  }
  if (!coldIDs.empty()) b->xw().coldIDs = std::move(coldIDs);
  // Computed values go into the slots before the cold numbers and codes are
  // compressed.
  std::string ccol;
  if (comp) {
    computedTarget t{&sc, &l, b->n, &bits, &hot, &cold, &dicts, &dicts.codes};
    ccol = applyComputed(*comp, t);
  }
  const std::string zones = encodeZones(numericZones(sc, l, rows));
  const escClasses esc = classifyEscapes(sc, rows, fieldMap);
  std::string dictTable, dictComp, codeComp, coldComp, strComp, tailComp;
  if (!dicts.fields.empty()) {
    dictTable = encodeStrDict(dicts.fields);
    codec->Compress(dictComp, dicts.dict);
    codec->Compress(codeComp, dicts.codes);
  }
  // Empty streams are stored empty, so a block without them decompresses
  // nothing.
  if (!cold.empty()) codec->Compress(coldComp, cold);
  if (!strs.empty()) codec->Compress(strComp, strs);
  if (!tails.empty()) codec->Compress(tailComp, tails);
  const std::string excs = encodeEscExc(esc);
  b->setStreams({{&b->bitsS, bits},
                 {&b->hotColS, hot},
                 {&b->coldNumCompS, coldComp},
                 {&b->strCompS, strComp},
                 {&b->coldCompS, tailComp},
                 {&b->strOffS, strOff},
                 {&b->coldOffS, coldOff},
                 {&b->strDictS, dictTable},
                 {&b->strDictCompS, dictComp},
                 {&b->strCodeCompS, codeComp},
                 {&b->zoneS, zones},
                 {&b->escClassS, esc.classes},
                 {&b->escExcS, excs},
                 {&b->escAbsentS, esc.absent}});
  b->markSorted();
  attachComputedCols(*b, std::move(ccol));
  return b;
}

// Sorts each record into one of three kinds per group: no attribute of the group, all of them, or
// some. Full holders get a member bit and a row, partial holders are listed as exceptions. Rows
// are added in record order, which is what lets a member's rank serve as its row number. layouts
// must run parallel to groups.
std::vector<colGroupBlock> buildGroupBlocks(const std::vector<colGroup>& groups,
                                            const std::vector<colLayout>& layouts,
                                            const std::vector<std::string>& records,
                                            const Codec* codec, const idMap& toLocal) {
  std::vector<colGroupBlock> out;
  if (groups.empty() || records.empty()) return out;
  const std::size_t R = records.size();
  for (std::size_t gi = 0; gi < groups.size(); gi++) {
    const colGroup& g = groups[gi];
    colGroupBlock gb;
    gb.members.assign((R + 7) / 8, '\0');
    std::vector<std::string> rows;
    for (std::size_t j = 0; j < R; j++) {
      const std::size_t h = groupHave(records[j], g.ids);
      if (h == 0) continue;
      if (h == g.ids.size()) {
        // Record 10 sets bit 2 of byte 1.
        gb.members[j / 8] |= static_cast<char>(1u << (j % 8));
        std::string row;
        (void)encodeExceptLocal(*g.schema, records[j], nullptr, toLocal, row);
        rows.push_back(std::move(row));
      } else {
        gb.exceptions.push_back(static_cast<std::uint32_t>(j));
      }
    }
    rankMembers(gb, static_cast<int>(R));
    // A group without full holders keeps a null blk, for which index answers nullopt.
    if (!rows.empty()) {
      std::unordered_map<std::uint32_t, int> fm;
      if (toLocal) {
        for (std::size_t k = 0; k < g.schema->fields.size(); k++) {
          // Tails carry stored ids when toLocal is set, so the map goes from stored id to field. A
          // field whose id has no stored counterpart is left out.
          if (auto s = toLocal(g.schema->fields[k].id)) fm.emplace(*s, static_cast<int>(k));
        }
      }
      gb.blk = encodeColumnarBlock(g.schema, rows, layouts[gi], toLocal ? &fm : nullptr, codec);
    }
    out.push_back(std::move(gb));
  }
  return out;
}

// Prepares what every block of this builder shares: the id maps in both directions and the
// layouts. Without toLocal, rm_ stays null and ids are written as they come.
colBuild::colBuild(const Codec* codec, colBuildOptions opts) : codec_(codec), o_(std::move(opts)) {
  if (o_.toLocal) {
    auto rm = std::make_shared<idRemap>();
    for (std::size_t i = 0; i < o_.schema->fields.size(); i++) {
      const std::uint32_t id = o_.schema->fields[i].id;
      if (auto s = o_.toLocal(id)) {
        coldToField_.emplace(*s, static_cast<int>(i));
        rm->toStored[id] = *s;
        rm->toCurrent[*s] = id;
      }
    }
    rm_ = std::move(rm);
  }
  baseLayout_ = resolveColLayout(*o_.schema, o_.hot);
  for (const auto& g : o_.groups) groupLayouts_.push_back(resolveColLayout(*g.schema, {}));
}

// Adds one record. A record that cannot be converted or fitted is dropped before its offset is
// noted, so offs holds one entry per stored row.
void colBuild::feed(std::uint32_t off, std::string_view record) {
  std::string_view rec = record;
  if (o_.toInterned) {
    auto r = o_.toInterned(buf_, record);
    if (!r) return;
    rec = *r;
  }
  std::vector<std::uint32_t> skip;
  for (const auto& g : o_.groups) {
    // A record that holds a whole group has those attributes taken out of the base row, since the
    // group block will store them. The test must agree with the one in buildGroupBlocks, or
    // attributes would be stored twice or not at all.
    if (groupHave(rec, g.ids) == g.ids.size()) skip.insert(skip.end(), g.ids.begin(), g.ids.end());
  }
  // The ids of several groups were appended one after another, so the list has to be sorted again
  // for the binary search.
  std::sort(skip.begin(), skip.end());
  std::string row;
  idSet exclude;
  if (!skip.empty()) exclude = [&skip](std::uint32_t id) { return std::binary_search(skip.begin(), skip.end(), id); };
  if (!encodeExceptLocal(*o_.schema, rec, exclude, o_.toLocal, row)) return;
  groupBytes_ += row.size();
  recs_.push_back(std::move(row));
  // rec may be a view of buf_, which the next conversion overwrites, so the record is copied. The
  // copies are needed only for group blocks.
  if (!o_.groups.empty()) iws_.emplace_back(rec);
  out_.offs.push_back(off);
  // Remembers the latest multiple of eight rows and its size as a possible place to cut.
  if (recs_.size() % 8 == 0) {
    alignedRows_ = recs_.size();
    alignedBytes_ = groupBytes_;
  }
  const std::size_t maxRows = o_.grouping.maxRows < 1 ? kColMaxRows : o_.grouping.maxRows;
  const bool bytesHit = o_.grouping.targetBytes > 0 &&
                        groupBytes_ >= static_cast<std::size_t>(o_.grouping.targetBytes);
  if (recs_.size() < maxRows && !bytesHit) return;
  std::size_t k = recs_.size(), kb = groupBytes_;
  const auto T = static_cast<std::size_t>(std::max(o_.grouping.targetBytes, 0));
  // Cuts back to the aligned row only if the target was exceeded and the aligned part holds at
  // least half of it. With a target of 1000 and rows of 120 bytes, row 9 brings 1080; the first 8
  // rows hold 960, so they are sealed and the ninth row opens the next block with 120 bytes.
  if (T > 0 && groupBytes_ > T && alignedRows_ > 0 && alignedRows_ < recs_.size() &&
      alignedBytes_ >= T / 2) {
    k = alignedRows_;
    kb = alignedBytes_;
  }
  cut(k, kb);
}

// Seals the first k pending rows, whose fitted size is kb, and drops them from every pending list.
// Group blocks are built from the same k records, so their row numbers match those of the base
// block.
void colBuild::cut(std::size_t k, std::size_t kb) {
  auto blk = sealBlock(k);
  blk->remap = rm_;
  out_.blocks.push_back(blk);
  if (!o_.groups.empty()) {
    std::vector<std::string> first(std::make_move_iterator(iws_.begin()),
                                   std::make_move_iterator(iws_.begin() + static_cast<std::ptrdiff_t>(k)));
    auto gbs = buildGroupBlocks(o_.groups, groupLayouts_, first, codec_, o_.toLocal);
    for (auto& g : gbs) {
      if (g.blk) g.blk->remap = rm_;
    }
    out_.groupBlocks.push_back(std::move(gbs));
    iws_.erase(iws_.begin(), iws_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  recs_.erase(recs_.begin(), recs_.begin() + static_cast<std::ptrdiff_t>(k));
  groupBytes_ -= kb;
  alignedRows_ = alignedBytes_ = 0;
  if (!recs_.empty() && recs_.size() % 8 == 0) {
    alignedRows_ = recs_.size();
    alignedBytes_ = groupBytes_;
  }
}

blockRef colBuild::sealBlock(std::size_t k) {
  std::vector<std::string> rows(std::make_move_iterator(recs_.begin()),
                                std::make_move_iterator(recs_.begin() + static_cast<std::ptrdiff_t>(k)));
  std::vector<rowCells> cells;
  if (o_.cellsFor) {
    // offs counts all rows fed and recs_ only the unsealed ones, so the difference is the number
    // of the first row in this block. After 13 rows and a cut at 8, five are pending and first is
    // 13 - 5 = 8. Moving strings out of recs_ does not change its size, but cut may erase them
    // only after this.
    const std::size_t first = out_.offs.size() - recs_.size();
    cells = o_.cellsFor(first, first + k);
  }
  auto b = encodeColumnarBlockComputed(o_.schema, rows, o_.cellsFor ? &cells : nullptr, baseLayout_,
                                       o_.toLocal ? &coldToField_ : nullptr, codec_);
  // The moved-from rows are erased by the caller.
  return b;
}

colBuildResult colBuild::finish() {
  if (!recs_.empty()) cut(recs_.size(), groupBytes_);
  // A result has at least one block, so an empty input gives a block of zero rows. groupBlocks
  // gets no entry for it.
  if (out_.blocks.empty()) {
    auto b = encodeColumnarBlock(o_.schema, {}, baseLayout_, nullptr, codec_);
    b->remap = rm_;
    out_.blocks.push_back(b);
  }
  // Moves the result out, so finish is the last call on a builder.
  return std::move(out_);
}

// Walks the frames by their length fields, from offset 0 to used or the end of the bytes,
// whichever comes first.
colBuildResult buildColumnarFromSegment(std::string_view seg, std::uint32_t used,
                                        const damageEndFn& damageEnd, const Codec* segCodec,
                                        const Codec* blockCodec, colBuildOptions opts) {
  colBuild b(blockCodec, std::move(opts));
  const auto skip = b.skipFn();
  std::string buf;
  std::uint64_t off = 0;
  const std::uint64_t end = std::min<std::uint64_t>(used, seg.size());
  while (off < end) {
    if (damageEnd) {
      // Damage is checked before the header is read, because a length inside a damaged span cannot
      // be used to step on. A span end that does not move forward ends the walk, which would
      // otherwise loop.
      if (auto e = damageEnd(static_cast<std::uint32_t>(off))) {
        if (*e <= off) break;
        off = *e;
        continue;
      }
    }
    if (off + kFrameHeader > end) break;
    const std::uint32_t len = LoadU32(seg.data() + off + kOffFrameLen);
    const std::uint32_t flags = LoadU32(seg.data() + off + kOffFlags);
    // A zero length would leave off where it is, so it ends the walk.
    if (len == 0) break;
    if (!(flags & kFlagNotData) && !(skip && skip(static_cast<std::uint32_t>(off)))) {
      RecBody rb = recBody(seg.substr(0, end), static_cast<std::uint32_t>(off), segCodec);
      auto body = rb.codec->Decompress(buf, rb.body);
      // body may be a view of buf, which is reused for the next frame. feed keeps its own copies,
      // so nothing refers to buf afterwards.
      if (body) b.feed(static_cast<std::uint32_t>(off), *body);
    }
    off += len;
  }
  return b.finish();
}

}  // namespace rovel::collections
