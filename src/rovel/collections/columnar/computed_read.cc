// The stored form of computed columns ("CCOL" per block, the payload's
// "COMP" trailer) and every read that serves a computed value.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/held.h"
#include "rovel/collections/columnar/le_cursor.h"
#include "rovel/collections/columnar/num_col.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"
#include "rovel/record.h"

namespace rovel::collections {
namespace {

constexpr std::uint32_t kMagicCCOL = 0x4C4F4343;  // "CCOL"
constexpr std::uint32_t kMagicCOMP = 0x504D4F43;  // "COMP"

// The index counts 32-bit words, not bytes. There is no bounds check, so callers test the size
// first; memcpy allows any alignment.
std::uint32_t u32At(std::string_view b, std::size_t i) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}

void putU64(std::string& d, std::uint64_t v) {
  appendU32(d, static_cast<std::uint32_t>(v));
  appendU32(d, static_cast<std::uint32_t>(v >> 32));
}

// Row 10 is bit 2 of byte 1. A negative row or one beyond the bitmap reads as unset, that is, as
// having no computed value in the slot.
bool bitAt(std::string_view bits, int row) {
  return row >= 0 && static_cast<std::size_t>(row / 8) < bits.size() &&
         (static_cast<std::uint8_t>(bits[row / 8]) >> (row % 8)) & 1;
}

}  // namespace

bool oneLiteralNode(std::string_view b) {
  if (b.empty()) return false;
  // The node's own length must equal the size of the input, so trailing bytes are refused as well
  // as a cut-off node.
  auto len = wire::NodeLenKeyed(b, false);
  return len && *len == b.size() && wire::IsLiteralNode(b);
}

// Looks the row up among the misfits by binary search and returns a view into misNodes, valid as
// long as the bytes behind the column. Parsing checks the rows but not the offsets or the nodes,
// so this method checks them at each read and gives nullopt on a bad one.
std::optional<std::string_view> computedCol::misfitNode(int row) const {
  const std::size_t M = misRecs.size() / 4;
  if (M == 0 || row < 0) return std::nullopt;
  std::size_t lo = 0, hi = M;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (u32At(misRecs, mid) < static_cast<std::uint32_t>(row)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Entry lo needs offsets lo and lo + 1, hence room for lo + 2 words.
  if (lo >= M || u32At(misRecs, lo) != static_cast<std::uint32_t>(row) || misOffs.size() < 4 * (lo + 2))
    return std::nullopt;
  const std::uint32_t d = u32At(misOffs, lo), e = u32At(misOffs, lo + 1);
  if (d >= e || e > misNodes.size()) return std::nullopt;
  const std::string_view node = misNodes.substr(d, e - d);
  if (!oneLiteralNode(node)) return std::nullopt;
  return node;
}

// Writes a magic and a count, then for each column its index, flags, range, bitmap and misfits. A
// column without misfits in a block of 20 rows takes 4 + 4 + 8 + 8 + 3 + 4 = 31 bytes. Columns
// must come in ascending index order, because parseComputedCols refuses any other; applyComputed
// gets that order from its map.
std::string encodeComputedCols(const std::vector<computedCol>& cols, int n) {
  std::string out;
  if (cols.empty()) return out;
  appendU32(out, kMagicCCOL);
  appendU32(out, static_cast<std::uint32_t>(cols.size()));
  const std::size_t nb = (static_cast<std::size_t>(std::max(n, 0)) + 7) / 8;
  for (const computedCol& c : cols) {
    appendU32(out, c.idx);
    appendU32(out, c.exact ? 1 : 0);
    putU64(out, std::bit_cast<std::uint64_t>(c.min));
    putU64(out, std::bit_cast<std::uint64_t>(c.max));
    // The bitmap carries no length of its own, so it is cut or padded with zeros to the size the
    // reader derives from the block's row count.
    std::string bits(c.bits.substr(0, nb));
    bits.resize(nb, '\0');
    out.append(bits);
    const auto M = static_cast<std::uint32_t>(c.misRecs.size() / 4);
    appendU32(out, M);
    if (M > 0) {
      out.append(c.misRecs.substr(0, 4 * std::size_t{M}));
      // The offsets are copied as they stand and the reader expects exactly M + 1 of them. The
      // whole misfit part is left out when M is 0.
      out.append(c.misOffs);
      appendU32(out, static_cast<std::uint32_t>(c.misNodes.size()));
      out.append(c.misNodes);
    }
  }
  return out;
}

// Checks the encoding against the block's schema and row count and returns columns that are views
// into bytes. A single bad column refuses them all.
std::optional<std::vector<computedCol>> parseComputedCols(std::string_view bytes, const columnarBlock& b) {
  leCursor c{bytes};
  if (bytes.size() < 8 || c.u32() != kMagicCCOL || !b.schema) return std::nullopt;
  const std::uint32_t C = c.u32();
  const std::size_t F = b.schema->fields.size();
  if (C < 1 || C > F) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(std::max(b.n, 0));
  const std::size_t nb = (n + 7) / 8;
  std::vector<computedCol> out;
  std::int64_t prev = -1;
  for (std::uint32_t i = 0; i < C; i++) {
    computedCol col;
    col.idx = c.u32();
    const std::uint32_t flags = c.u32();
    col.min = std::bit_cast<double>(c.u64());
    col.max = std::bit_cast<double>(c.u64());
    // Strictly ascending indexes rule out duplicates and let computedColOf use a binary search.
    // Starting prev at -1 in a signed 64-bit type lets index 0 pass.
    if (!c.ok || static_cast<std::int64_t>(col.idx) <= prev || col.idx >= F) return std::nullopt;
    prev = col.idx;
    col.bits = c.take(nb);
    if (!c.ok) return std::nullopt;
    const std::uint8_t kind = b.schema->fields[col.idx].kind;
    // A string column is accepted only if the block's dictionary owns the field, since slotNode
    // reads strings through that dictionary.
    if (!(kind == kFieldBool || kind == kFieldInt || kind == kFieldReal ||
          (kind == kFieldString && b.dictOwns(static_cast<int>(col.idx)))))
      return std::nullopt;
    col.exact = flags & 1;
    const std::uint32_t M = c.u32();
    // A block cannot have more misfits than rows, which also bounds the loop below.
    if (!c.ok || M > n) return std::nullopt;
    if (M > 0) {
      // The rows take 4 * M bytes and the offsets 4 * M + 4, so 3 misfits need 28 bytes. The
      // 64-bit factor keeps a large M from wrapping.
      if (c.left() < 8ull * M + 4) return std::nullopt;
      col.misRecs = c.take(4ull * M);
      col.misOffs = c.take(4ull * M + 4);
      col.misNodes = c.take(c.u32());
      if (!c.ok) return std::nullopt;
      for (std::uint32_t k = 0; k < M; k++) {
        const std::uint32_t r = u32At(col.misRecs, k);
        // Rows must lie in the block and ascend strictly, or the binary search in misfitNode could
        // miss an entry.
        if (r >= n || (k > 0 && r <= u32At(col.misRecs, k - 1))) return std::nullopt;
      }
    }
    out.push_back(col);
  }
  // Leftover bytes mean that the encoding and the block disagree, so they are refused too.
  if (!c.ok || c.pos != bytes.size()) return std::nullopt;
  return out;
}

void attachComputedCols(columnarBlock& b, std::string encoded) {
  if (encoded.empty()) return;
  // The string moves into shared storage before it is parsed, because the columns point into it;
  // parsing first would leave them pointing at the moved-from string. If parsing fails, the
  // block's extension stays untouched.
  auto own = std::make_shared<const std::string>(std::move(encoded));
  auto cols = parseComputedCols(*own, b);
  if (!cols) return;
  blockExt& e = b.xw();
  e.ccolOwn = own;
  e.ccolBytes = *own;
  e.ccols = std::move(*cols);
}

bool anyComputed(const std::vector<blockRef>& blocks) {
  for (const auto& b : blocks) {
    if (b->ext && (!b->ext->ccols.empty() || !b->ext->computed.empty())) return true;
  }
  return false;
}

// Each block's record is a length with that many bytes, then an entry count with its entries. A
// count of zero marks the bytes as a CCOL encoding, and any other count marks them as the older
// node table, which is written back as it was read. A block with neither still writes two zero
// words, so that records and blocks stay in step.
void appendComputedTrailer(std::string& dst, const std::vector<blockRef>& blocks) {
  appendU32(dst, kMagicCOMP);
  appendU32(dst, static_cast<std::uint32_t>(blocks.size()));
  for (const auto& b : blocks) {
    const blockExt* e = b->ext.get();
    if (e && !e->computed.empty()) {
      appendU32(dst, static_cast<std::uint32_t>(e->computedComp.size()));
      dst.append(e->computedComp);
      appendU32(dst, static_cast<std::uint32_t>(e->computed.size()));
      for (const auto& ent : e->computed) {
        appendU32(dst, ent.idx);
        appendU32(dst, ent.start);
      }
      continue;
    }
    const std::string_view k = e && !e->ccols.empty() ? e->ccolBytes : std::string_view();
    appendU32(dst, static_cast<std::uint32_t>(k.size()));
    dst.append(k);
    appendU32(dst, 0);
  }
}

// Runs in two passes: everything is read and checked into got, and only then attached, so a
// failure at the last block leaves the first ones unchanged.
std::optional<std::size_t> readComputedTrailerPrefix(std::string_view data, std::vector<blockRef>& blocks) {
  leCursor c{data};
  if (data.size() < 8 || c.u32() != kMagicCOMP || c.u32() != blocks.size()) return std::nullopt;
  struct per {
    std::string_view k;
    std::vector<computedEntry> ents;
    std::optional<std::vector<computedCol>> cols;
  };
  std::vector<per> got(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); i++) {
    const columnarBlock& b = *blocks[i];
    per& p = got[i];
    p.k = c.take(c.u32());
    const std::uint32_t E = c.u32();
    const std::size_t F = b.schema ? b.schema->fields.size() : 0;
    // The entry count is checked against the field count and the bytes left before the loop, so
    // the reads inside it need no check of their own.
    if (!c.ok || E > F || c.left() < 8ull * E) return std::nullopt;
    std::int64_t prev = -1;
    for (std::uint32_t j = 0; j < E; j++) {
      computedEntry ent;
      ent.idx = c.u32();
      ent.start = c.u32();
      // computedEntryOf searches these entries by halving, so they have to ascend without
      // duplicates.
      if (static_cast<std::int64_t>(ent.idx) <= prev || ent.idx >= F) return std::nullopt;
      prev = ent.idx;
      p.ents.push_back(ent);
    }
    // Entries point into the node table, so entries without one are refused.
    if (E > 0 && p.k.empty()) return std::nullopt;
    if (E == 0 && !p.k.empty()) {
      p.cols = parseComputedCols(p.k, b);
      if (!p.cols) return std::nullopt;
    }
  }
  if (!c.ok) return std::nullopt;
  for (std::size_t i = 0; i < blocks.size(); i++) {
    per& p = got[i];
    if (p.cols) {
      blockExt& e = blocks[i]->xw();
      e.ccols = std::move(*p.cols);
      // This is a view into data with no owner attached, as are the parsed columns, so data has to
      // outlive their use.
      e.ccolBytes = p.k;
    } else if (!p.ents.empty()) {
      blockExt& e = blocks[i]->xw();
      e.computed = std::move(p.ents);
      e.computedComp = p.k;
    }
  }
  // The trailer may be followed by other bytes; the position tells the caller where they begin.
  return c.pos;
}

void clearComputed(std::vector<blockRef>& blocks) {
  for (auto& b : blocks) {
    // Blocks without computed data are skipped before xw is called on them.
    if (!b->ext || (b->ext->ccols.empty() && b->ext->computed.empty())) continue;
    blockExt& e = b->xw();
    e.ccols.clear();
    e.ccolBytes = {};
    e.ccolOwn.reset();
    e.computed.clear();
    e.computedComp = {};
  }
}

// ---- reads ----

const computedCol* computedColOf(const columnarBlock& b, int field) {
  if (!b.ext || b.ext->ccols.empty() || field < 0) return nullptr;
  const auto& v = b.ext->ccols;
  // Relies on the ascending indexes that parsing enforces. The pointer refers to an element of the
  // block's own vector, so attaching or clearing columns invalidates it.
  auto it = std::lower_bound(v.begin(), v.end(), static_cast<std::uint32_t>(field),
                             [](const computedCol& c, std::uint32_t f) { return c.idx < f; });
  if (it == v.end() || it->idx != static_cast<std::uint32_t>(field)) return nullptr;
  return &*it;
}

// Tells whether the slot lacks a usable value. A row or field out of range answers true, so a
// caller does not go on to read a slot. An escaped cell counts as usable once the bitmap marks a
// computed value in it, whereas a misfit remains escaped.
bool valueEscaped(const columnarBlock& b, int row, int field) {
  if (!b.schema || row < 0 || row >= b.n || field < 0 || static_cast<std::size_t>(field) >= b.schema->fields.size())
    return true;
  if (!escBit(b.escapeAt(row), static_cast<std::size_t>(field))) return false;
  const computedCol* c = computedColOf(b, field);
  return !(c && bitAt(c->bits, row));
}

// Either the zone records no escapes for the field, or each escaped cell received a computed value
// in its slot.
bool valueEscapeFree(const columnarBlock& b, int field) {
  if (auto z = b.zone(field); z && !z->escaped) return true;
  const computedCol* c = computedColOf(b, field);
  return c != nullptr && c->exact;
}

valueZoneResult valueZone(const columnarBlock& b, int field) {
  valueZoneResult r;
  auto z = b.zone(field);
  if (!z) return r;
  r.found = true;
  r.escaped = z->escaped;
  r.min = z->Min;
  r.max = z->Max;
  // With escapes present, an exact column supplies the range instead, because applyComputed took
  // it over the slots of all rows, the computed ones included. If the column is not exact, the
  // zone's own numbers are returned with escaped still true.
  if (z->escaped) {
    if (const computedCol* c = computedColOf(b, field); c && c->exact) {
      r.escaped = false;
      r.min = c->min;
      r.max = c->max;
    }
  }
  return r;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> computedEntryOf(const columnarBlock& b, int field) {
  if (!b.ext || b.ext->computed.empty() || field < 0) return std::nullopt;
  const auto& v = b.ext->computed;
  auto it = std::lower_bound(v.begin(), v.end(), static_cast<std::uint32_t>(field),
                             [](const computedEntry& e, std::uint32_t f) { return e.idx < f; });
  if (it == v.end() || it->idx != static_cast<std::uint32_t>(field)) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{it->idx, it->start};
}

std::optional<std::string_view> computedNodeIn(std::string_view table, std::uint32_t start, int n, int row) {
  if (row < 0 || row >= n) return std::nullopt;
  // At start lie n + 1 offsets, followed by the nodes, to which the offsets are relative. With
  // start 0 and 3 rows the nodes begin at byte 16. The sums are made in 64 bits so that a large
  // start or offset cannot wrap past the size checks.
  const std::uint64_t area = std::uint64_t{start} + 4ull * (static_cast<std::uint64_t>(n) + 1);
  if (table.size() < area) return std::nullopt;
  const std::uint32_t d = u32At(table.substr(start), static_cast<std::size_t>(row));
  const std::uint32_t e = u32At(table.substr(start), static_cast<std::size_t>(row) + 1);
  // Equal offsets mean that the row has no computed value.
  if (d >= e || area + e > table.size()) return std::nullopt;
  const std::string_view node = table.substr(area + d, e - d);
  if (!oneLiteralNode(node)) return std::nullopt;
  return node;
}

// Rebuilds a literal node from the value in the field's slot. It does not look at the escape bit
// or the computed bitmap, so the caller has to know that the slot is filled, as computedNode does
// by testing the bitmap first.
std::optional<std::string> slotNode(const columnarBlock& b, int row, int field, BlockCache* cache) {
  if (!b.schema || row < 0 || row >= b.n || field < 0 || static_cast<std::size_t>(field) >= b.schema->fields.size())
    return std::nullopt;
  const adSchema& s = *b.schema;
  const adField& f = s.fields[field];
  std::string out;
  switch (f.kind) {
    case kFieldBool: {
      const std::string_view bits = b.bytes(b.bitsS);
      const std::uint64_t at = static_cast<std::uint64_t>(row) * b.layout.bitsStride + s.escBytes + f.boolBit / 8;
      if (at >= bits.size()) return std::nullopt;
      const bool v = (static_cast<std::uint8_t>(bits[at]) >> (f.boolBit % 8)) & 1;
      out.push_back(static_cast<char>(v ? wire::TagTrue : wire::TagFalse));
      return out;
    }
    case kFieldInt: {
      auto v = fieldIntAt(b, field, row, cache);
      if (!v) return std::nullopt;
      const auto u = static_cast<std::uint64_t>(*v);
      out.push_back(static_cast<char>(wire::TagInt));
      // The same zigzag form as in valueNode, so a value read from a slot has the same bytes as
      // the node it came from.
      wire::internal::AppendUvarint(out, (u << 1) ^ (0 - (u >> 63)));
      return out;
    }
    case kFieldReal: {
      auto v = fieldIntAt(b, field, row, cache);
      if (!v) return std::nullopt;
      out.push_back(static_cast<char>(wire::TagReal));
      char buf[8];
      // The slot holds the double's 64 bits, so they are copied without any numeric conversion.
      std::memcpy(buf, &*v, 8);
      out.append(buf, 8);
      return out;
    }
    case kFieldString: {
      std::vector<std::string_view> entries;
      // Declared outside the calls that fill them, the two holders last until the entry's text has
      // been copied into out.
      BlockCache::Bytes holdE, holdC;
      if (!b.dictEntries(field, cache, entries, &holdE)) return std::nullopt;
      auto codes = b.dictCodes(field, cache, &holdC);
      if (!codes) return std::nullopt;
      const auto [cb, w] = *codes;
      // Reads the code low byte first, as applyComputed writes it: bytes 44 and 1 give 44 + 256 =
      // 300.
      std::uint32_t code = static_cast<std::uint8_t>(cb[static_cast<std::size_t>(row) * w]);
      if (w == 2) code |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(cb[static_cast<std::size_t>(row) * 2 + 1])) << 8;
      if (code >= entries.size()) return std::nullopt;
      out.push_back(static_cast<char>(wire::TagString));
      wire::internal::AppendUvarint(out, entries[code].size());
      out.append(entries[code]);
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> computedNode(const columnarBlock& b, int row, int field, BlockCache* cache) {
  // Once a block has computed columns the older table is not consulted, not even for a field
  // without a column. Within a column the bitmap decides between the slot and the misfits.
  if (b.ext && !b.ext->ccols.empty()) {
    const computedCol* c = computedColOf(b, field);
    if (c == nullptr || row < 0 || row >= b.n) return std::nullopt;
    if (bitAt(c->bits, row)) return slotNode(b, row, field, cache);
    auto m = c->misfitNode(row);
    if (!m) return std::nullopt;
    return std::string(*m);
  }
  if (b.ext && !b.ext->computed.empty()) {
    auto ent = computedEntryOf(b, field);
    if (!ent) return std::nullopt;
    auto table = b.stream(cache, kStreamComputed);
    if (!table) return std::nullopt;
    auto node = computedNodeIn(**table, ent->second, b.n, row);
    if (!node) return std::nullopt;
    return std::string(*node);
  }
  return std::nullopt;
}

std::optional<Value> computedValue(const columnarBlock& b, int row, int field, BlockCache* cache) {
  auto node = computedNode(b, row, field, cache);
  if (!node) return std::nullopt;
  auto lit = wire::LiteralValue(*node);
  if (!lit) return std::nullopt;
  switch (lit->Kind) {
    case wire::kLitUndefined: return NewUndefinedValue();
    case wire::kLitError: return NewErrorValue();
    case wire::kLitBool: return NewBoolValue(lit->Bool);
    case wire::kLitInt: return NewIntValue(lit->Int);
    case wire::kLitReal: return NewRealValue(lit->Real);
    case wire::kLitString: return NewStringValue(std::move(lit->Str));
    default: return std::nullopt;
  }
}

// ---- cells left in the remnants ----

int heldUncomputed(const columnarBlock& b, int field, std::uint32_t id, BlockCache* cache) {
  const colSegment* c = b.native;
  if (c == nullptr || !c->heldIdx || !c->remnantWalk) return -1;
  heldIndex& h = *c->heldIdx;
  // The key leaves out id, so id has to be the one belonging to field; heldValueNode ensures this
  // by deriving the field from it.
  const std::pair<int, int> key{b.segBase, field};
  {
    // The lock covers the lookup only, not the walk below. Two threads may therefore count the
    // same field; emplace keeps the first result.
    std::lock_guard l(h.excMu);
    if (auto it = h.uncomputed.find(key); it != h.uncomputed.end()) return it->second;
  }
  const computedCol* col = computedColOf(b, field);
  int count = 0;
  const bool viewed = heldEachOf(b, id, [&](int row) {
    // The bitmap test comes first because it is cheap; computedNode then finds misfits and values
    // from the older table.
    if (!(col && bitAt(col->bits, row)) && !computedNode(b, row, field, cache)) count++;
    return true;
  });
  // A walk that had no view is not remembered, so a later call tries again.
  if (!viewed) return -1;
  std::lock_guard l(h.excMu);
  h.uncomputed.emplace(key, count);
  return count;
}

std::optional<std::string> heldValueNode(const columnarBlock& b, int row, std::uint32_t id, BlockCache* cache) {
  const colSegment* c = b.native;
  if (c == nullptr || !c->heldEval || !b.schema || row < 0 || row >= b.n) return std::nullopt;
  const int field = b.schema->byID(id);
  if (field < 0) return std::nullopt;
  // In a block of 100 rows, 12 uncomputed cells are still evaluated, since 8 * 12 = 96, but 13 are
  // not. Up to 8 cells pass whatever the block's size.
  const int u = heldUncomputed(b, field, id, cache);
  // Evaluating records is for the few cells conversion could not compute.
  if (u < 0 || (u > 8 && b.n < 8 * u)) return std::nullopt;
  // heldEval counts rows over the whole segment, so the block's base is added: row 5 of a block
  // based at 1000 is row 1005.
  const auto segRow = static_cast<std::uint64_t>(b.segBase) + static_cast<std::uint64_t>(row);
  if (segRow >= c->rows()) return std::nullopt;
  return c->heldEval(static_cast<std::uint32_t>(segRow), id);
}

// Collects the named attribute and all it refers to through lookup and decode, then evaluates it
// in a small record made of just those. Unlike cellComputer, it works by name, accepts scoped
// references and lets an absent attribute count as undefined.
std::optional<std::string> recordValueNode(const nodeLookup& lookup, const nodeDecoder& decode,
                                           const std::function<bool(std::string_view)>& sealed,
                                           std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  std::vector<ast::AssignmentPtr> list;
  std::vector<std::string> refs;
  const auto has = [&names](std::string_view n) {
    return std::any_of(names.begin(), names.end(), [n](const std::string& x) { return asciiEqualFold(x, n); });
  };
  for (std::size_t i = 0; i < names.size(); i++) {
    // Copied, because appending to names below may reallocate the vector and invalidate a
    // reference into it.
    const std::string n = names[i];
    auto node = lookup(n);
    if (!node) continue;  // a missing attribute evaluates as undefined
    // A sealed attribute anywhere in the set gives up the whole result, even if the requested
    // attribute itself is open.
    if (node->empty() || static_cast<std::uint8_t>((*node)[0]) == wire::TagSealed || (sealed && sealed(n)))
      return std::nullopt;
    auto e = decode(*node);
    if (!e || !*e) return std::nullopt;
    refs.clear();
    if (!walkRefs(e->get(), refs, true)) return std::nullopt;
    list.push_back(std::make_shared<ast::AttributeAssignment>(n, *e));
    for (const auto& r : refs) {
      // Comparing without letter case stops an attribute from being collected twice under two
      // spellings, and it ends the walk on circular references.
      if (has(r)) continue;
      // Absent attributes take up places in this limit too, since names holds every name looked
      // up.
      if (names.size() >= 64) return std::nullopt;
      names.push_back(r);
    }
  }
  auto rec = Rovel::FromAST(std::make_shared<ast::Rovel>(std::move(list)));
  const Value v = rec->evaluateAttr(name, true, 0);
  if (v.IsUndefined()) return std::string(1, static_cast<char>(wire::TagUndefined));
  // Reals are encoded here because valueNode refuses NaN, which this function has to keep.
  if (v.IsReal()) {
    std::string out(1, static_cast<char>(wire::TagReal));
    const auto bits = std::bit_cast<std::uint64_t>(v.AsReal());
    char buf[8];
    std::memcpy(buf, &bits, 8);
    out.append(buf, 8);
    return out;
  }
  if (v.IsInteger() || v.IsString() || v.IsBool()) return valueNode(v);
  return std::nullopt;
}

}  // namespace rovel::collections
