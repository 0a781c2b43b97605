/*
 * Finds the cells of a numeric field in a columnar block, reads them as values and sums values up
 * into statistics. newNumCol locates the field's bytes once, in the block's hot columns or in its
 * cold stream, and numCol::cell then decides for each row whether the slot or the escaped value
 * counts. colVal carries a value between the readers and statsAccum, which can be filled in parts
 * and merged. fieldIntAt is the direct way to one stored word and does not look at escapes.
 */
#include "rovel/collections/columnar/num_col.h"

#include <cmath>
#include <cstring>

#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/wire/access.h"

namespace rovel::collections {

// A real gets 0 as its integer part, so only the double may be used for it. A kind that is neither
// boolean nor real comes out as an integer.
NumValue toNumValue(const colVal& v) {
  switch (v.kind) {
    case kFieldBool:
      return NumValue{v.f, v.i, kNumBool};
    case kFieldReal:
      return NumValue{v.f, 0, kNumReal};
    default:
      return NumValue{v.f, v.i, kNumInt};
  }
}

void statsAccum::addInt(std::int64_t i) {
  // The first integer is taken whatever the fields held before, so their starting values never
  // count as a minimum or maximum.
  if (!anyInt_ || i < out_.IntMin) out_.IntMin = i;
  if (!anyInt_ || i > out_.IntMax) out_.IntMax = i;
  anyInt_ = true;
}

// Integers and booleans go into the double fields and the integer fields. Above 2^53 a double can
// no longer tell neighbouring integers apart, so the integer fields are the exact ones.
void statsAccum::add(const colVal& v) {
  out_.N++;
  out_.Sum += v.f;
  switch (v.kind) {
    case kFieldBool:
      out_.AnyBool = true;
      [[fallthrough]];
    case kFieldInt:
      // The exact sum wraps as the integer type of the language does.
      out_.IntSum = static_cast<std::int64_t>(static_cast<std::uint64_t>(out_.IntSum) + static_cast<std::uint64_t>(v.i));
      addInt(v.i);
      break;
    case kFieldReal:
      out_.AnyReal = true;
      if (std::isnan(v.f)) out_.AnyNaN = true;
      break;
    default:
      break;
  }
  // Both comparisons are false for a NaN, so it leaves Min and Max alone and shows in AnyNaN and
  // Sum.
  if (out_.Min > v.f) out_.Min = v.f;
  if (v.f > out_.Max) out_.Max = v.f;
}

void statsAccum::merge(const statsAccum& o) {
  out_.N += o.out_.N;
  out_.Sum += o.out_.Sum;
  out_.IntSum =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(out_.IntSum) + static_cast<std::uint64_t>(o.out_.IntSum));
  out_.AnyReal = out_.AnyReal || o.out_.AnyReal;
  out_.AnyBool = out_.AnyBool || o.out_.AnyBool;
  out_.AnyNaN = out_.AnyNaN || o.out_.AnyNaN;
  if (o.out_.Min < out_.Min) out_.Min = o.out_.Min;
  if (o.out_.Max > out_.Max) out_.Max = o.out_.Max;
  // Without an integer in o, its IntMin and IntMax hold no real value and must not be taken over.
  if (o.anyInt_) {
    if (!anyInt_ || o.out_.IntMin < out_.IntMin) out_.IntMin = o.out_.IntMin;
    if (!anyInt_ || o.out_.IntMax > out_.IntMax) out_.IntMax = o.out_.IntMax;
    anyInt_ = true;
  }
}

NumStats statsAccum::result() const {
  NumStats r = out_;
  // With nothing added, Min and Max still hold their starting values, which are no result; callers
  // get 0.
  if (r.N == 0) r.Min = r.Max = 0;
  return r;
}

std::optional<colVal> nodeColVal(std::string_view node) {
  auto s = wire::ScalarValue(node);
  if (!s) return std::nullopt;
  colVal v;
  switch (s->Kind) {
    case wire::kLitBool:
      v.kind = kFieldBool;
      v.i = s->Bool ? 1 : 0;
      v.f = static_cast<double>(v.i);
      return v;
    case wire::kLitInt:
      v.kind = kFieldInt;
      v.i = s->Int;
      // The double may be rounded, 2^53 + 1 to 2^53 for example; v.i keeps the exact integer.
      v.f = static_cast<double>(s->Int);
      return v;
    case wire::kLitReal:
      v.kind = kFieldReal;
      v.f = s->Real;
      return v;
    default:
      return std::nullopt;
  }
}

bool isExprNode(std::string_view node) { return !wire::IsLiteralNode(node); }

colVal slotColVal(std::int64_t word, bool isReal) {
  colVal v;
  if (isReal) {
    // The word holds the bits of a double, so it is copied and not converted: 0x3FF0000000000000
    // is 1.0.
    std::memcpy(&v.f, &word, 8);
    v.kind = kFieldReal;
  } else {
    v.i = word;
    v.f = static_cast<double>(word);
    v.kind = kFieldInt;
  }
  return v;
}

namespace {

// The bytes holding a field's column and its first row's offset in them.
struct colPlace {
  std::string_view region;
  std::uint64_t start = 0;
  // Keeps a cold stream alive while region points into it. It stays empty for a hot field, whose
  // bytes belong to the block.
  BlockCache::Bytes hold;
};

std::optional<colPlace> placeOf(const columnarBlock& b, int field, BlockCache* cache) {
  if (!b.schema || field < 0 || static_cast<std::size_t>(field) >= b.schema->fields.size() ||
      static_cast<std::size_t>(field) >= b.layout.hotStartW.size() ||
      static_cast<std::size_t>(field) >= b.layout.coldStartW.size())
    return std::nullopt;
  const adField& f = b.schema->fields[field];
  if (f.kind != kFieldInt && f.kind != kFieldReal) return std::nullopt;
  colPlace p;
  const auto rows = static_cast<std::uint64_t>(std::max(b.n, 0));
  if (b.layout.hotStartW[field] >= 0) {
    p.region = b.bytes(b.hotColS);
    // Columns lie one after the other, so a field starts at the summed widths of those before it
    // times the rows: 4 bytes and 100 rows give offset 400.
    p.start = static_cast<std::uint64_t>(b.layout.hotStartW[field]) * rows;
  } else if (b.layout.coldStartW[field] >= 0) {
    auto s = b.stream(cache, kStreamColdNum);
    if (!s || !*s) return std::nullopt;
    p.hold = *s;
    p.region = **s;
    p.start = static_cast<std::uint64_t>(b.layout.coldStartW[field]) * rows;
  } else {
    return std::nullopt;
  }
  // Every row's cell must lie in the region: stored bytes are not trusted.
  if (p.region.size() < p.start || (p.region.size() - p.start) / std::max<std::uint64_t>(f.width, 1) < rows)
    return std::nullopt;
  // Each row below n can now be loaded without another size check. A start of 400, a width of 4
  // and 100 rows need at least 800 bytes; the test divides so that rows times width cannot
  // overflow.
  return p;
}

}  // namespace

// The result points at b, which must outlive it. fieldID serves only to look up escaped values.
std::optional<numCol> newNumCol(const columnarBlock& b, int fieldIdx, std::uint32_t fieldID, BlockCache* cache) {
  auto p = placeOf(b, fieldIdx, cache);
  if (!p) return std::nullopt;
  const adField& f = b.schema->fields[fieldIdx];
  numCol c;
  c.blk = &b;
  c.fieldIdx = fieldIdx;
  c.fieldID = fieldID;
  c.esc = b.escapes();
  c.region = p->region;
  c.start = p->start;
  c.hold = std::move(p->hold);
  c.width = f.width;
  c.isUnsigned = f.isUnsigned;
  c.isReal = f.kind == kFieldReal;
  if (const computedCol* cc = computedColOf(b, fieldIdx)) c.computed = cc->bits;
  return c;
}

std::pair<colVal, int> numCol::cell(int r, BlockCache* cache) const {
  if (r < 0 || r >= blk->n) return {colVal{}, kCellUndecided};
  const std::uint64_t at = static_cast<std::uint64_t>(r) * esc.stride;
  // Escape bits that end too early leave the cell undecided, rather than passing off its slot as
  // the value.
  if (at + esc.esc > esc.bits.size()) return {colVal{}, kCellUndecided};
  const bool escaped = escBit(esc.bits.substr(at, esc.esc), static_cast<std::size_t>(fieldIdx));
  // An escaped cell normally has its value elsewhere, but a set computed bit says that the slot
  // holds it after all. For row 10 that is bit 2 of byte 1.
  const bool fromSlot =
      !escaped || (static_cast<std::size_t>(r) / 8 < computed.size() &&
                   (static_cast<unsigned char>(computed[static_cast<std::size_t>(r) / 8]) >> (r % 8)) & 1);
  if (!fromSlot) return blk->escapedNumCell(r, fieldID, cache);
  // A real is loaded without the unsigned treatment, as its word is a bit pattern.
  const std::int64_t word =
      loadCell(region.data() + start + static_cast<std::uint64_t>(r) * width, width, isUnsigned && !isReal);
  return {slotColVal(word, isReal), kCellNum};
}

// Returns the stored word as it is: for a real field these are the bits of the double, and an
// escaped row gives whatever its slot holds. The field is located anew on each call, so numCol
// suits a run over many rows better.
std::optional<std::int64_t> fieldIntAt(const columnarBlock& b, int field, int row, BlockCache* cache) {
  if (row < 0 || row >= b.n) return std::nullopt;
  auto p = placeOf(b, field, cache);
  if (!p) return std::nullopt;
  const adField& f = b.schema->fields[field];
  return loadCell(p->region.data() + p->start + static_cast<std::uint64_t>(row) * f.width, f.width,
                  f.isUnsigned && f.kind == kFieldInt);
}

}  // namespace rovel::collections
