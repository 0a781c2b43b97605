/*
 * Keeps the byte streams of one block of rows and reads typed values back out of them. Writers put
 * streams into the store with setBytes or setStreams and keep only 32-bit spans. Readers turn a
 * span back into bytes, directly for hot columns, offsets and bit strings, or through stream(),
 * which decompresses by way of the block cache. The layout tells rawColumn where a numeric column
 * starts, and the escape bits tell whether a row's slot holds the value or the cold tail has to be
 * searched. The schema, layout, row count and spans must be set before the readers run.
 */
#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/columnar/num_col.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {

namespace {

// Ids start at 1 and are part of the cache key in stream(), so two live blocks must not share one.
// Relaxed order is enough because only uniqueness matters.
std::atomic<std::uint64_t> blockIDs{0};

}  // namespace

const std::shared_ptr<const sortedMeta>& sortedMetaMarker() {
  static const std::shared_ptr<const sortedMeta> m = std::make_shared<const sortedMeta>();
  return m;
}

void colFatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

columnarBlock::columnarBlock() : id(blockIDs.fetch_add(1, std::memory_order_relaxed) + 1) {}

// Computes each numeric column's start as the sum of the widths before it, in schema order
// whatever the order of hot. With hot widths 4 and 2 the starts are 0 and 4 and hotWidth is 6.
// Readers multiply a start by the row count to get a byte offset. Fields that are not numeric keep
// -1 in both start tables.
colLayout resolveColLayout(const adSchema& s, const std::vector<int>& hot) {
  colLayout l;
  l.hotStartW.assign(s.fields.size(), -1);
  l.coldStartW.assign(s.fields.size(), -1);
  l.bitsStride = s.escBytes + s.boolBytes;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    const auto k = s.fields[f].kind;
    if (k != kFieldInt && k != kFieldReal) continue;
    if (std::find(hot.begin(), hot.end(), static_cast<int>(f)) != hot.end()) {
      l.hotFields.push_back(static_cast<int>(f));
    } else {
      l.coldFields.push_back(static_cast<int>(f));
    }
  }
  for (int f : l.hotFields) {
    l.hotStartW[f] = static_cast<std::int32_t>(l.hotWidth);
    l.hotWidth += s.fields[f].width;
  }
  for (int f : l.coldFields) {
    l.coldStartW[f] = static_cast<std::int32_t>(l.coldWidth);
    l.coldWidth += s.fields[f].width;
  }
  return l;
}

std::string_view columnarBlock::bytes(colSpan s) const {
  if (!store || s.n == 0) return {};
  auto b = spanBytes(store->base, store->tail, s.off, s.n);
  return b ? *b : std::string_view();
}

// The inverse of bytes(): finds the span of a view that already lies in the store. Base and tail
// form one address range, so with a base of 100 bytes a view at byte 5 of the tail gets offset
// 105.
std::optional<colSpan> columnarBlock::spanOf(std::string_view b) const {
  if (b.empty()) return colSpan{};
  if (!store) return std::nullopt;
  const auto in = [&](std::string_view part, std::uint64_t add) -> std::optional<colSpan> {
    const char* p0 = part.data();
    // The size is compared with the room left after b's start, so a view that begins inside the
    // part but runs past its end is refused.
    if (p0 == nullptr || b.data() < p0 || b.data() > p0 + part.size() ||
        b.size() > static_cast<std::size_t>(p0 + part.size() - b.data()))
      return std::nullopt;
    const std::uint64_t off = add + static_cast<std::uint64_t>(b.data() - p0);
    if (off + b.size() > 0xFFFFFFFFull) return std::nullopt;
    return colSpan{static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(b.size())};
  };
  if (auto s = in(store->base, 0)) return s;
  return in(store->tail, store->base.size());
}

std::uint32_t columnarBlock::u32At(colSpan s, int i) const {
  // The index is widened to 64 bits before the multiplication so it cannot wrap. A span of 12
  // bytes holds entries 0 to 2; index 3 would need 16 bytes and aborts.
  if (i < 0 || 4ull * static_cast<std::uint64_t>(i) + 4 > s.n)
    colFatal(fmt::format("collections: offset {} out of range for {} entries", i, s.n / 4));
  const std::string_view b = bytes(s);
  // bytes() yields an empty view for a span outside the store, so the span's own length is not
  // proof enough that the entry can be read.
  if (b.size() < 4ull * i + 4) colFatal("collections: a columnar block's span lies outside its store");
  std::uint32_t v;
  std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}

// Points span at b, adding bytes only when b is not in the store yet. The bytes a span referred to
// before are not reclaimed; setStreams is the way to rebuild the store compactly.
void columnarBlock::setBytes(colSpan& span, std::string_view b) {
  if (auto s = spanOf(b)) {
    span = *s;
    return;
  }
  // Copy on write: a store owned by another block must not grow under it. The base is shared by
  // view together with its keep handle, and only the tail is copied, so existing spans keep their
  // offsets.
  if (!store || store->owner != this) {
    auto ns = std::make_shared<colStore>();
    ns->owner = this;
    if (store) {
      ns->base = store->base;
      ns->keep = store->keep;
      ns->tail.reserve(store->tail.size() + b.size());
      ns->tail = store->tail;
    }
    store = std::move(ns);
  }
  const std::uint64_t t = store->base.size() + store->tail.size();
  if (t + b.size() > 0xFFFFFFFFull) colFatal("collections: a columnar block's streams exceed 4 GiB");
  span = colSpan{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(b.size())};
  // Appending may reallocate the tail, which invalidates views into it obtained from bytes();
  // spans stay valid because they are offsets.
  store->tail.append(b);
}

// Replaces the whole store with one holding just the listed streams, back to back in a fresh tail
// without a base. Spans left out of the list are not updated and would index the new store, so the
// caller must list every stream it wants to keep.
void columnarBlock::setStreams(const std::vector<std::pair<colSpan*, std::string_view>>& list) {
  // The bytes may lie in the old store, which stays alive until the end.
  auto old = store;
  auto ns = std::make_shared<colStore>();
  ns->owner = this;
  std::size_t total = 0;
  for (const auto& [sp, b] : list) total += b.size();
  ns->tail.reserve(total);
  store = ns;
  for (const auto& [sp, b] : list) {
    if (b.empty()) {
      *sp = colSpan{};
      continue;
    }
    const std::uint64_t t = ns->tail.size();
    if (t + b.size() > 0xFFFFFFFFull) colFatal("collections: a columnar block's streams exceed 4 GiB");
    *sp = colSpan{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(b.size())};
    ns->tail.append(b);
  }
}

// Gives a writable extension, created on first use. One that belongs to another block is copied
// first so that the other block does not see the change; the copied string views still refer to
// the same bytes.
blockExt& columnarBlock::xw() {
  if (!ext) {
    ext = std::make_shared<blockExt>();
    ext->owner = this;
  } else if (ext->owner != this) {
    auto e = std::make_shared<blockExt>(*ext);
    e->owner = this;
    ext = std::move(e);
  }
  return *ext;
}

void columnarBlock::markSorted() { meta.store(sortedMetaMarker(), std::memory_order_release); }

// Picks the compressed bytes for a kind and decompresses them under the key of block id and kind.
// An unknown kind or a missing stream gives an empty string rather than null or an error, so
// callers must check sizes. The codec has to be set before a stream with bytes is read.
base::Result<BlockCache::Bytes> columnarBlock::stream(BlockCache* cache, std::uint32_t kind) const {
  colSpan s;
  switch (kind) {
    case kStreamColdNum: s = coldNumCompS; break;
    case kStreamStr: s = strCompS; break;
    case kStreamCold: s = coldCompS; break;
    case kStreamStrDict: s = strDictCompS; break;
    case kStreamStrCode: s = strCodeCompS; break;
    case kStreamRemDict: s = remDictCompS; break;
    case kStreamComputed:
      // The computed and list streams are views held by the extension, not spans of the store, so
      // they bypass bytes().
      if (!ext || ext->computedComp.empty()) return std::make_shared<const std::string>();
      return cachedStream(cache, id, kind, ext->computedComp, *codec);
    case kStreamList:
      if (!ext || ext->listComp.empty()) return std::make_shared<const std::string>();
      return cachedStream(cache, id, kind, ext->listComp, *codec);
    default:
      return std::make_shared<const std::string>();
  }
  // An empty stream compresses to nothing: a block without strings or cold
  // tails stores no bytes for them.
  if (s.n == 0) return std::make_shared<const std::string>();
  return cachedStream(cache, id, kind, bytes(s), *codec);
}

escView columnarBlock::escapes() const {
  return escView{bytes(bitsS), layout.bitsStride, schema ? schema->escBytes : 0};
}

// Each row owns bitsStride bytes, with the escape bits first and the booleans after them. A bad
// row aborts, so callers handling stored data check offsetsShaped() beforehand.
std::string_view columnarBlock::escapeAt(int row) const {
  const std::string_view b = bytes(bitsS);
  const std::uint64_t at = static_cast<std::uint64_t>(row) * layout.bitsStride;
  if (row < 0 || at + schema->escBytes > b.size())
    colFatal(fmt::format("collections: row {} outside a columnar block of {} rows", row, n));
  return b.substr(at, schema->escBytes);
}

// Columns lie one after another, each n cells long, hence start times n. With 100 rows, start 4
// and width 2, row 3 is at byte 400 + 6 = 406.
std::int64_t columnarBlock::cellAt(std::string_view col, std::uint32_t start, int width, bool uns,
                                   int row) const {
  return loadCell(col.data() + static_cast<std::size_t>(start) * n + static_cast<std::size_t>(row) * width,
                  width, uns);
}

namespace {

// The width is a template constant so that the inlined loadCell can drop its switch from the loop.
template <int W>
void loadColumn(const char* p, int n, bool uns, std::int64_t* dst) {
  for (int r = 0; r < n; r++) dst[r] = loadCell(p + static_cast<std::size_t>(r) * W, W, uns);
}

}  // namespace

// Fills dst, which must have room for n values, without looking at escape bits. An escaped row
// gets whatever its slot contains, so the caller has to consult escapes(). False covers both a
// field without a numeric column and a stream that failed to load.
bool columnarBlock::loadIntBatch(int field, BlockCache* cache, std::int64_t* dst) const {
  BlockCache::Bytes hold;
  auto col = rawColumn(field, cache, &hold);
  if (!col) return false;
  const adField& f = schema->fields[field];
  const bool uns = f.isUnsigned;
  switch (f.width) {
    case 1: loadColumn<1>(col->data(), n, uns, dst); break;
    case 2: loadColumn<2>(col->data(), n, uns, dst); break;
    case 4: loadColumn<4>(col->data(), n, uns, dst); break;
    case 8: loadColumn<8>(col->data(), n, uns, dst); break;
    default:
      for (int r = 0; r < n; r++) dst[r] = loadCell(col->data() + static_cast<std::size_t>(r) * f.width, f.width, uns);
  }
  return true;
}

// A hot column is a view of the store and leaves hold untouched; a cold one views the decompressed
// stream, which hold keeps alive. The caller must keep hold as long as it uses the view.
std::optional<std::string_view> columnarBlock::rawColumn(int field, BlockCache* cache,
                                                         BlockCache::Bytes* hold) const {
  if (!schema || field < 0 || static_cast<std::size_t>(field) >= schema->fields.size()) return std::nullopt;
  const adField& f = schema->fields[field];
  if (f.kind != kFieldInt && f.kind != kFieldReal) return std::nullopt;
  const std::uint64_t w = f.width;
  std::string_view col;
  std::int64_t start;
  if (layout.hotStartW[field] >= 0) {
    start = layout.hotStartW[field];
    col = bytes(hotColS);
  } else if (layout.coldStartW[field] >= 0) {
    start = layout.coldStartW[field];
    auto s = stream(cache, kStreamColdNum);
    if (!s) return std::nullopt;
    *hold = *s;
    col = **s;
  } else {
    return std::nullopt;
  }
  const std::uint64_t from = static_cast<std::uint64_t>(start) * n;
  // Decompressed data may be shorter than the layout demands, so the full n cells are checked here
  // and the loops over the column need no further test.
  if (col.size() < from + n * w) return std::nullopt;
  return col.substr(from, n * w);
}

base::Status columnarBlock::scanInt(int field, BlockCache* cache,
                                    const std::function<void(int, bool, std::int64_t)>& fn) const {
  if (!schema || field < 0 || static_cast<std::size_t>(field) >= schema->fields.size())
    return std::unexpected(ErrColRegion);
  if (layout.hotStartW[field] < 0 && layout.coldStartW[field] < 0)
    return std::unexpected(ErrColScanNonNumeric);
  // Loading the stream first preserves its own error; rawColumn reduces a failure to nullopt,
  // which would be reported as ErrColRegion.
  if (layout.coldStartW[field] >= 0) {
    auto s = stream(cache, kStreamColdNum);
    if (!s) return std::unexpected(s.error());
  }
  BlockCache::Bytes hold;
  auto col = rawColumn(field, cache, &hold);
  if (!col) return std::unexpected(ErrColRegion);
  const adField& f = schema->fields[field];
  const std::string_view bits = bytes(bitsS);
  for (int r = 0; r < n; r++) {
    const std::size_t at = static_cast<std::size_t>(r) * layout.bitsStride;
    // A set escape bit, or a row whose bits lie past the end, is passed on as having no value
    // instead of exposing the slot's content.
    if (at + schema->escBytes <= bits.size() && !escBit(bits.substr(at, schema->escBytes), field)) {
      fn(r, true, loadCell(col->data() + static_cast<std::size_t>(r) * f.width, f.width, f.isUnsigned));
    } else {
      fn(r, false, 0);
    }
  }
  return {};
}

// Builds parallel vectors with one element per dictionary field, and slot maps a schema field to
// its position in them. The first field that cannot be decoded clears ok, and appendStrings then
// refuses the result.
blockDicts columnarBlock::decodeDicts(BlockCache* cache) const {
  blockDicts d;
  if (!schema) return d;
  d.slot.assign(schema->fields.size(), -1);
  if (strDictS.n == 0) return d;
  for (std::size_t f = 0; f < schema->fields.size(); f++) {
    if (schema->fields[f].kind != kFieldString || !dictOwns(static_cast<int>(f))) continue;
    std::vector<std::string_view> e;
    BlockCache::Bytes he, hc;
    auto codes = dictCodes(static_cast<int>(f), cache, &hc);
    if (!dictEntries(static_cast<int>(f), cache, e, &he) || !codes) {
      d.ok = false;
      return d;
    }
    // Moving the handle does not move the string it shares, so the views in e and codes remain
    // valid.
    d.dictHeld.push_back(std::move(he));
    d.codesHeld.push_back(std::move(hc));
    d.slot[f] = static_cast<int>(d.entries.size());
    d.entries.push_back(std::move(e));
    d.codeBytes.push_back(codes->first);
    d.widths.push_back(codes->second);
  }
  return d;
}

// Decodes every dictionary again for each call; for many rows, call decodeDicts once and use the
// other overload.
base::Status columnarBlock::appendStrings(std::string& dst, int row, std::string_view strs,
                                          BlockCache* cache) const {
  return appendStrings(dst, row, strs, decodeDicts(cache));
}

// Rebuilds the row's strings in schema order, each as a varint length and its bytes, skipping
// escaped fields. Dictionary fields come from their codes, the others from the row's slice of
// strs. On an error dst is cut back to its former length.
base::Status columnarBlock::appendStrings(std::string& dst, int row, std::string_view strs,
                                          const blockDicts& dicts) const {
  // This test must precede escapeAt and u32At, which abort on a bad range; here damaged offsets
  // become an ordinary error.
  if (row < 0 || row >= n || !offsetsShaped() || !dicts.ok) return std::unexpected(ErrColRegion);
  const std::string_view esc = escapeAt(row);
  const std::uint32_t s0 = u32At(strOffS, row), s1 = u32At(strOffS, row + 1);
  if (s1 < s0 || s1 > strs.size()) return std::unexpected(ErrColRegion);
  std::string_view rest = strs.substr(s0, s1 - s0);
  const std::size_t start = dst.size();
  for (std::size_t f = 0; f < schema->fields.size(); f++) {
    if (schema->fields[f].kind != kFieldString || escBit(esc, f)) continue;
    const int k = f < dicts.slot.size() ? dicts.slot[f] : -1;
    if (k >= 0) {
      const std::string_view codes = dicts.codeBytes[k];
      std::uint32_t code;
      if (dicts.widths[k] == 1) {
        code = static_cast<std::uint8_t>(codes[row]);
      } else {
        // Two-byte codes are little-endian: bytes 0x2C and 0x01 give 44 + 256 = 300.
        code = static_cast<std::uint8_t>(codes[2 * row]) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(codes[2 * row + 1])) << 8;
      }
      const auto& e = dicts.entries[k];
      if (code >= e.size()) {
        dst.resize(start);
        return std::unexpected(ErrColRegion);
      }
      wire::internal::AppendUvarint(dst, e[code].size());
      dst.append(e[code]);
      continue;
    }
    // The slice holds only the fields without a dictionary, so rest advances just here. From 2 'h'
    // 'i' 1 'x' the first such field takes three bytes and leaves two for the next.
    std::size_t pos = 0;
    std::uint64_t len;
    if (!wire::internal::ReadUvarint(rest, &pos, &len) || len > rest.size() - pos) {
      dst.resize(start);
      return std::unexpected(ErrColRegion);
    }
    dst.append(rest.substr(0, pos + len));
    rest.remove_prefix(pos + len);
  }
  return {};
}

// There are n + 1 offsets so that row r spans entries r to r + 1, the last row included; 3 rows
// need 16 bytes. The resolved bytes are measured as well as the spans, since a span may point
// outside the store.
bool columnarBlock::offsetsShaped() const {
  const std::uint64_t want = 4ull * (static_cast<std::uint64_t>(n) + 1);
  return strOffS.n == want && coldOffS.n == want && bytes(strOffS).size() == want &&
         bytes(coldOffS).size() == want &&
         bytes(bitsS).size() >= static_cast<std::uint64_t>(n) * layout.bitsStride;
}

base::Result<std::optional<std::string_view>> columnarBlock::escapedNode(
    int row, std::uint32_t id, BlockCache* cache, BlockCache::Bytes* hold) const {
  std::uint32_t sid = id;
  // Cold tails carry stored ids. With a remap, a current id that has no stored counterpart cannot
  // occur in the block and counts as not found.
  if (remap) {
    auto it = remap->toStored.find(id);
    if (it == remap->toStored.end()) return std::optional<std::string_view>();
    sid = it->second;
  }
  auto s = stream(cache, kStreamCold);
  if (!s) return std::unexpected(s.error());
  *hold = *s;
  if (row < 0 || row >= n || !offsetsShaped()) return std::optional<std::string_view>();
  const std::uint32_t c0 = u32At(coldOffS, row), c1 = u32At(coldOffS, row + 1);
  const std::string_view cold = **s;
  if (c1 < c0 || c1 > cold.size()) return std::optional<std::string_view>();
  const std::string_view tail = cold.substr(c0, c1 - c0);
  // The last entry with the id, as a lookup in the record finds it.
  std::optional<std::string_view> found;
  std::size_t pos = 0;
  // The tail is a run of varint ids, each followed by its node. A malformed entry ends the walk,
  // because the next entry's start is then unknown, but a match found earlier is still returned.
  while (pos < tail.size()) {
    std::uint64_t eid;
    if (!wire::internal::ReadUvarint(tail, &pos, &eid)) break;
    auto len = wire::NodeLenKeyed(tail.substr(pos), false);
    if (!len) break;
    if (eid == sid) found = tail.substr(pos, *len);
    pos += *len;
  }
  return found;
}


// A stream that fails to load also gives status 3, so the caller turns to the record. The number
// is copied into colVal, which lets the local hold go away on return.
std::pair<colVal, int> columnarBlock::escapedNumCell(int row, std::uint32_t id, BlockCache* cache) const {
  BlockCache::Bytes hold;
  auto node = escapedNode(row, id, cache, &hold);
  if (!node) return {colVal{}, 3};
  if (!*node) {
    // Only the record can tell: a converted row may hold the attribute in
    // its remnant, and a column copy leaves non-scalar and private values
    // out of its columns.
    return {colVal{}, 3};
  }
  if (auto v = nodeColVal(**node)) return {*v, 1};
  if (wire::LiteralValue(**node)) return {colVal{}, 2};
  return {colVal{}, 3};
}

namespace {

// Says false only when the range rules out a match; an unknown operator or no values gives true.
// For a zone of 10 to 20, "<" 10 is false while "<=" 10 is true, and "in" needs just one value
// inside the range.
bool blockZoneMayMatch(std::string_view op, const std::vector<double>& vals, double min, double max) {
  if (vals.empty()) return true;
  const double v = vals[0];
  if (op == "<") return min < v;
  if (op == "<=") return min <= v;
  if (op == ">") return max > v;
  if (op == ">=") return max >= v;
  if (op == "==" || op == "in" || op == "=?=" || op == "is") {
    for (double x : vals) {
      if (x >= min && x <= max) return true;
    }
    return false;
  }
  return true;
}

}  // namespace

// The tests are joined by and, so one impossible test excludes the block. Without a zone, or with
// escaped values that the range may not cover, the block has to be read.
bool columnarBlock::mayMatch(int field, const std::vector<zoneTest>& tests) const {
  auto z = zone(field);
  if (!z || z->escaped) return true;
  for (const auto& t : tests) {
    if (!blockZoneMayMatch(t.op, t.vals, z->Min, z->Max)) return false;
  }
  return true;
}

}  // namespace rovel::collections
