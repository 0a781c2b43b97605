#include "rovel/collections/columnar/reassemble.h"

#include <algorithm>
#include <cstring>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {

namespace {

using wire::internal::AppendUvarint;
using wire::internal::ReadUvarint;

void appendIntNode(std::string& dst, std::int64_t v) {
  dst.push_back(static_cast<char>(wire::TagInt));
  AppendUvarint(dst, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

// Finds the block of segment row row; sets *r to its block row.
const columnarBlock* blockOf(const colNative& nat, int row, int* r, std::size_t* bi) {
  const colSegment& s = nat.seg;
  if (row < 0) return nullptr;
  if (nat.blockStarts.size() == s.blocks.size() && !s.blocks.empty()) {
    auto it = std::upper_bound(nat.blockStarts.begin(), nat.blockStarts.end(), row);
    const std::size_t i = static_cast<std::size_t>(it - nat.blockStarts.begin()) - 1;
    const int left = row - nat.blockStarts[i];
    if (left >= s.blocks[i]->n) return nullptr;
    *r = left;
    if (bi) *bi = i;
    return s.blocks[i].get();
  }
  int left = row;
  for (std::size_t i = 0; i < s.blocks.size(); i++) {
    if (left < s.blocks[i]->n) {
      *r = left;
      if (bi) *bi = i;
      return s.blocks[i].get();
    }
    left -= s.blocks[i]->n;
  }
  return nullptr;
}

// The decoded streams of the block a thread read last: reassembling the rows
// of one block one after another decodes its streams and dictionaries once.
struct blockMemo {
  std::uint64_t id = 0;
  BlockCache::Bytes cold, strs, tails;
  blockDicts dicts;
};

base::Status memoFor(const columnarBlock& b, BlockCache* cache, blockMemo& m) {
  if (m.id == b.id) return {};
  m.id = 0;
  VELMAR_ASSIGN_OR_RETURN(m.cold, b.stream(cache, kStreamColdNum));
  VELMAR_ASSIGN_OR_RETURN(m.strs, b.stream(cache, kStreamStr));
  VELMAR_ASSIGN_OR_RETURN(m.tails, b.stream(cache, kStreamCold));
  m.dicts = b.decodeDicts(cache);
  m.id = b.id;
  return {};
}

}  // namespace

bool colScope::appendSlotNode(std::string& dst, int f) {
  if (!blk || f < 0 || static_cast<std::size_t>(f) >= blk->schema->fields.size() || k < 0 || k >= blk->n)
    return false;
  const adField& fd = blk->schema->fields[f];
  switch (fd.kind) {
    case kFieldBool: {
      const std::string_view bits = blk->bytes(blk->bitsS);
      const std::size_t at = static_cast<std::size_t>(k) * blk->layout.bitsStride + blk->schema->escBytes +
                             fd.boolBit / 8;
      if (at >= bits.size()) return false;
      const bool v = (static_cast<std::uint8_t>(bits[at]) >> (fd.boolBit % 8)) & 1;
      dst.push_back(static_cast<char>(v ? wire::TagTrue : wire::TagFalse));
      return true;
    }
    case kFieldInt: {
      auto v = fieldIntAt(*blk, f, k, bc);
      if (!v) return false;
      appendIntNode(dst, *v);
      return true;
    }
    case kFieldReal: {
      auto v = fieldIntAt(*blk, f, k, bc);
      if (!v) return false;
      dst.push_back(static_cast<char>(wire::TagReal));
      char b[8];
      std::memcpy(b, &*v, 8);
      dst.append(b, 8);
      return true;
    }
    case kFieldString: {
      BlockCache::Bytes strs;
      auto s = blk->stream(bc, kStreamStr);
      if (!s) return false;
      std::string area;
      if (!blk->appendStrings(area, k, **s, bc)) return false;
      // The string area holds the row's unescaped string fields in order.
      const std::string_view esc = blk->escapeAt(k);
      std::size_t pos = 0;
      for (std::size_t g = 0; g < blk->schema->fields.size(); g++) {
        if (blk->schema->fields[g].kind != kFieldString || escBit(esc, g)) continue;
        std::uint64_t len;
        const std::size_t at = pos;
        if (!ReadUvarint(area, &pos, &len) || len > area.size() - pos) return false;
        pos += len;
        if (static_cast<int>(g) == f) {
          dst.push_back(static_cast<char>(wire::TagString));
          dst.append(area.substr(at, pos - at));
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

bool isExprNode(std::string_view node) { return !node.empty() && !wire::IsLiteralNode(node); }

std::optional<std::int64_t> fieldIntAt(const columnarBlock& b, int field, int row, BlockCache* cache) {
  if (row < 0 || row >= b.n) return std::nullopt;
  BlockCache::Bytes hold;
  auto col = b.rawColumn(field, cache, &hold);
  if (!col) return std::nullopt;
  const adField& f = b.schema->fields[field];
  return loadCell(col->data() + static_cast<std::size_t>(row) * f.width, f.width,
                  f.isUnsigned && f.kind == kFieldInt);
}

void colNative::indexBlocks() {
  blockStarts.clear();
  int at = 0;
  for (const auto& b : seg.blocks) {
    blockStarts.push_back(at);
    at += b->n;
  }
}

std::optional<int> colNative::indexOf(std::uint32_t rec) const {
  std::size_t lo = 0, hi = seg.rows();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (seg.offsetAt(mid) < rec) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < seg.rows() && seg.offsetAt(lo) == rec) return static_cast<int>(lo);
  return std::nullopt;
}

bool hasColdTail(const colSegment& c) {
  const auto has = [](const columnarBlock& b) {
    const std::uint64_t want = 4ull * (static_cast<std::uint64_t>(b.n) + 1);
    if (b.coldOffS.n < want) return true;
    return b.u32At(b.coldOffS, b.n) != 0;
  };
  for (const auto& b : c.blocks) {
    if (has(*b)) return true;
  }
  for (const auto& g : c.groups) {
    for (const auto& gb : g.blocks) {
      if (gb.blk && has(*gb.blk)) return true;
    }
  }
  return false;
}

namespace {

// Writes one key: inline names or ids, for a current id (stored false) or a
// stored id of blk's cold tail.
bool appendKey(const colNative& nat, const columnarBlock& blk, std::string& dst, std::uint32_t id,
               bool stored, bool inlineNames) {
  const auto current = [&](std::uint32_t sid) {
    if (blk.remap) {
      auto it = blk.remap->toCurrent.find(sid);
      if (it != blk.remap->toCurrent.end()) return it->second;
    }
    return sid;
  };
  if (inlineNames) {
    std::optional<std::string_view> name;
    if (stored && nat.dictName) {
      name = nat.dictName(id);
    } else {
      name = nat.nameOf(stored ? current(id) : id);
    }
    if (!name) return false;
    AppendUvarint(dst, name->size());
    dst.append(*name);
    return true;
  }
  if (nat.dictName) {
    if (stored) {
      AppendUvarint(dst, id);
      return true;
    }
    auto it = nat.localOf.find(id);
    if (it == nat.localOf.end()) return false;
    AppendUvarint(dst, it->second);
    return true;
  }
  AppendUvarint(dst, stored ? current(id) : id);
  return true;
}

}  // namespace

base::Result<std::string> colNative::spliceInto(std::string_view remnant, int row) const {
  int r = 0;
  const columnarBlock* b = blockOf(*this, row, &r, nullptr);
  if (!b) return std::unexpected(ErrColReassemble);
  const wire::Ad::Split sp = wire::Ad(remnant).SplitBody();
  if (!sp.ok) return std::unexpected(ErrColReassemble);
  // Remnant dictionary references and moved lists are not written by this
  // build; a remnant that holds one cannot be expanded.
  {
    wire::internal::Cursor c{sp.body, 0, true, sp.inlineKeys};
    for (std::uint64_t i = 0; i < sp.count && c.ok; i++) {
      if (sp.inlineKeys) {
        (void)c.readNameBytes();
      } else {
        (void)c.uvarint();
      }
      if (!c.ok || c.pos >= sp.body.size()) break;
      const auto first = static_cast<std::uint8_t>(sp.body[c.pos]);
      if (first >= 254) return std::unexpected(ErrColExpand);
      auto len = wire::NodeLenKeyed(sp.body.substr(c.pos), sp.inlineKeys);
      if (!len) break;
      c.pos += *len;
    }
  }
  const adSchema& s = *b->schema;
  thread_local blockMemo memo;
  VELMAR_TRY(memoFor(*b, cache, memo));
  const BlockCache::Bytes& cold = memo.cold;
  const BlockCache::Bytes& strs = memo.strs;
  const BlockCache::Bytes& tails = memo.tails;
  if (!b->offsetsShaped()) return std::unexpected(ErrColRegion);
  const std::uint32_t s0 = b->u32At(b->strOffS, r), s1 = b->u32At(b->strOffS, r + 1);
  const std::uint32_t c0 = b->u32At(b->coldOffS, r), c1 = b->u32At(b->coldOffS, r + 1);
  if (s1 < s0 || s1 > strs->size() || c1 < c0 || c1 > tails->size())
    return std::unexpected(ErrColRegion);
  // The cold numeric stream must hold every cold column of the block.
  if (cold->size() < static_cast<std::uint64_t>(b->n) * b->layout.coldWidth)
    return std::unexpected(ErrColRegion);
  // The row image: escape bytes, fixed area, string area, remainder.
  // The row image, in a buffer each thread reuses.
  thread_local std::string img;
  img.reserve(s.escBytes + s.fixedLen + (s1 - s0) + (c1 - c0));
  img.assign(s.escBytes + s.fixedLen, '\0');
  const std::string_view bits = b->bytes(b->bitsS);
  std::memcpy(img.data(), bits.data() + static_cast<std::size_t>(r) * b->layout.bitsStride,
              s.escBytes + s.boolBytes);
  const std::string_view hot = b->bytes(b->hotColS);
  for (int f : b->layout.hotFields) {
    const adField& fd = s.fields[f];
    std::memcpy(img.data() + s.escBytes + fd.off,
                hot.data() + static_cast<std::size_t>(b->layout.hotStartW[f]) * b->n +
                    static_cast<std::size_t>(r) * fd.width,
                fd.width);
  }
  for (int f : b->layout.coldFields) {
    const adField& fd = s.fields[f];
    std::memcpy(img.data() + s.escBytes + fd.off,
                cold->data() + static_cast<std::size_t>(b->layout.coldStartW[f]) * b->n +
                    static_cast<std::size_t>(r) * fd.width,
                fd.width);
  }
  if (b->strDictS.n != 0) {
    VELMAR_TRY(b->appendStrings(img, r, *strs, memo.dicts));
  } else {
    img.append(std::string_view(*strs).substr(s0, s1 - s0));
  }
  img.append(std::string_view(*tails).substr(c0, c1 - c0));

  std::string dst;
  dst.reserve(img.size() + 4 * s.fields.size() + 16);
  std::uint64_t count = 0;
  const std::string_view esc = std::string_view(img).substr(0, s.escBytes);
  const char* fixed = img.data() + s.escBytes;
  std::size_t pos = s.escBytes + s.fixedLen;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (escBit(esc, f)) continue;
    const adField& fd = s.fields[f];
    if (fd.kind < kFieldBool || fd.kind > kFieldString) continue;  // no value node to give
    if (!appendKey(*this, *b, dst, fd.id, false, sp.inlineKeys)) return std::unexpected(ErrColReassemble);
    switch (fd.kind) {
      case kFieldBool:
        dst.push_back(static_cast<char>(((static_cast<std::uint8_t>(fixed[fd.boolBit / 8]) >> (fd.boolBit % 8)) & 1)
                                            ? wire::TagTrue
                                            : wire::TagFalse));
        break;
      case kFieldInt:
        appendIntNode(dst, loadCell(fixed + fd.off, fd.width, fd.isUnsigned));
        break;
      case kFieldReal:
        dst.push_back(static_cast<char>(wire::TagReal));
        dst.append(fixed + fd.off, 8);
        break;
      default: {
        const std::size_t at = pos;
        std::uint64_t len;
        if (!ReadUvarint(img, &pos, &len) || len > img.size() - pos) return std::unexpected(ErrColReassemble);
        pos += len;
        dst.push_back(static_cast<char>(wire::TagString));
        dst.append(std::string_view(img).substr(at, pos - at));
        break;
      }
    }
    count++;
  }
  const std::string_view rem = std::string_view(img).substr(pos);
  std::size_t rp = 0;
  while (rp < rem.size()) {
    std::uint64_t id;
    if (!ReadUvarint(rem, &rp, &id) || id > 0xFFFFFFFFu) return std::unexpected(ErrColReassemble);
    auto len = wire::NodeLenKeyed(rem.substr(rp), false);
    if (!len || *len > rem.size() - rp) return std::unexpected(ErrColReassemble);
    if (!appendKey(*this, *b, dst, static_cast<std::uint32_t>(id), true, sp.inlineKeys))
      return std::unexpected(ErrColReassemble);
    dst.append(rem.substr(rp, *len));
    rp += *len;
    count++;
  }
  if (!seg.groups.empty()) VELMAR_TRY(appendGroupValues(dst, count, row, sp.inlineKeys, nullptr));
  std::string out;
  out.reserve(sp.head.size() + 12 + sp.body.size() + dst.size());
  out.append(sp.head);
  out.push_back('\0');
  AppendUvarint(out, sp.count + count);
  out.append(sp.body);
  out.append(dst);
  return out;
}

base::Status colNative::appendGroupValues(std::string& dst, std::uint64_t& count, int row,
                                          bool inlineNames,
                                          const std::function<bool(std::uint32_t)>& filter) const {
  int r = 0;
  std::size_t bi = 0;
  if (!blockOf(*this, row, &r, &bi)) return std::unexpected(ErrColReassemble);
  colScope scope;
  scope.bc = cache;
  for (const auto& g : seg.groups) {
    if (bi >= g.blocks.size()) continue;
    const colGroupBlock& gb = g.blocks[bi];
    auto k = gb.index(r);
    if (!k || !gb.blk) continue;
    const columnarBlock& blk = *gb.blk;
    if (*k >= blk.n || !blk.offsetsShaped()) return std::unexpected(ErrColReassemble);
    scope.blk = &blk;
    scope.k = *k;
    scope.fellBack = false;
    const std::string_view esc = blk.escapeAt(*k);
    for (std::size_t f = 0; f < blk.schema->fields.size(); f++) {
      const std::uint32_t id = blk.schema->fields[f].id;
      if (filter && !filter(id)) continue;
      std::string key;
      if (!appendKey(*this, blk, key, id, false, inlineNames)) return std::unexpected(ErrColReassemble);
      if (escBit(esc, f)) {
        BlockCache::Bytes hold;
        auto node = blk.escapedNode(*k, id, cache, &hold);
        if (!node) return std::unexpected(node.error());
        if (!*node) continue;
        dst.append(key);
        dst.append(**node);
      } else {
        dst.append(key);
        if (!scope.appendSlotNode(dst, static_cast<int>(f)) || scope.fellBack)
          return std::unexpected(ErrColReassemble);
      }
      count++;
    }
  }
  return {};
}

bool colOffsetsFitRecords(std::string_view arena, std::uint32_t used, const damageEndFn& damageEnd,
                          const colSegment& c) {
  if (c.offsB.size() < 4) return true;
  const std::uint64_t u = std::min<std::uint64_t>(used, arena.size());
  const auto damaged = [&](std::uint64_t off) -> std::optional<std::uint32_t> {
    if (!damageEnd || off > 0xFFFFFFFFu) return std::nullopt;
    return damageEnd(static_cast<std::uint32_t>(off));
  };
  // The end of the frame at a when it passes.
  const auto next = [&](std::uint32_t a) -> std::optional<std::uint64_t> {
    if (auto e = damaged(a)) {
      if (*e <= u) return *e;
      return std::nullopt;
    }
    if (std::uint64_t{a} + kFrameHeader > u) return std::nullopt;
    const std::uint32_t len = LoadU32(arena.data() + a + kOffFrameLen);
    const std::uint32_t flags = LoadU32(arena.data() + a + kOffFlags);
    if (len == 0 || len % 8 != 0 || std::uint64_t{a} + len > u || (flags & kFlagNotData)) return std::nullopt;
    return std::uint64_t{a} + len;
  };
  if (!next(c.offsetAt(0))) return false;
  auto e = next(c.offsetAt(c.rows() - 1));
  if (!e) return false;
  if (damaged(*e)) return true;
  if (u < *e + kFrameHeader) return false;
  return (LoadU32(arena.data() + *e + kOffFlags) & kFlagNotData) != 0;
}

base::Result<std::string_view> recordWireIn(const colNative* nat, bool colDamaged, std::string_view arena,
                                            std::uint32_t off, const Codec* segCodec, std::string& scratch) {
  const RecBody rb = recBody(arena, off, segCodec != nullptr ? segCodec : IdentityCodec());
  const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
  const bool remnant = (flags & kFlagColumnar) && !(flags & kFlagNotData);
  if (nat == nullptr) {
    if (colDamaged) return std::unexpected(ErrColPayloadBad);
    if (remnant) return std::unexpected(ErrColNoPayload);
    auto body = rb.codec->Decompress(scratch, rb.body);
    if (!body) return std::unexpected(body.error());
    if (body->data() != scratch.data()) scratch.assign(*body);
    return std::string_view(scratch);
  }
  auto row = nat->indexOf(off);
  if (!row) {
    if (remnant) return std::unexpected(ErrColNoRow);
    auto body = rb.codec->Decompress(scratch, rb.body);
    if (!body) return std::unexpected(body.error());
    if (body->data() != scratch.data()) scratch.assign(*body);
    return std::string_view(scratch);
  }
  std::string buf;
  auto body = rb.codec->Decompress(buf, rb.body);
  if (!body) return std::unexpected(body.error());
  VELMAR_ASSIGN_OR_RETURN(scratch, nat->spliceInto(*body, *row));
  return std::string_view(scratch);
}

}  // namespace rovel::collections
