#include "rovel/collections/vm/vec.h"

#include <bit>
#include <cstring>

namespace rovel::vm {

int64_t widenTyped(const uint8_t* p, int64_t width, bool isUnsigned) {
  uint64_t u = 0;
  switch (width) {
    case 1:
      u = p[0];
      break;
    case 2: {
      uint16_t x;
      // Copied with memcpy because p need not be aligned for the wider type.
      std::memcpy(&x, p, 2);
      u = x;
      break;
    }
    case 4: {
      uint32_t x;
      std::memcpy(&x, p, 4);
      u = x;
      break;
    }
    case 8:
      std::memcpy(&u, p, 8);
      return static_cast<int64_t>(u);
    default:
      // Widths without a native type are assembled from the low byte up: bytes 01 02 00 give 1 + 2
      // * 256 = 513.
      for (int64_t b = 0; b < width; b++) u |= uint64_t{p[b]} << (8 * b);
      break;
  }
  if (!isUnsigned && width < 8) {
    // Moves the element's sign bit to bit 63 and shifts back arithmetically. For width 1 and byte
    // 0xFE the shift is 56 and the result -2.
    int sh = static_cast<int>(64 - 8 * width);
    return static_cast<int64_t>(u << sh) >> sh;
  }
  return static_cast<int64_t>(u);
}

namespace {

uint8_t dataMaskState(uint8_t st, int64_t bits) {
  switch (st) {
    case kStInt:
    case kStBool:
      return bits != 0 ? kMaskTrue : kMaskFalse;
    case kStReal:
      // Compared as a double, not as bits: -0.0 has a non-zero pattern but must count as false.
      // NaN compares unequal to 0 and so counts as true.
      return std::bit_cast<double>(bits) == 0 ? kMaskFalse : kMaskTrue;
    case kStUndef:
      return kMaskUndef;
    default:
      return kMaskError;
  }
}

}  // namespace

int64_t Vec::rawWord(int64_t i) const {
  // A constant raw plane is read at its first element only, whatever row is asked for.
  int64_t row = Const ? 0 : i;
  return widenTyped(Raw.data() + row * RawWidth, RawWidth, RawUnsigned);
}

Value Vec::value(int64_t i) const {
  if (Mask) {
    switch (maskState(i)) {
      case kMaskFalse:
        return NewBoolValue(false);
      case kMaskTrue:
        return NewBoolValue(true);
      case kMaskUndef:
        return Value{};
      default:
        return NewErrorValue();
    }
  }
  return valueData(i);
}

// Leaves out the mask test that value makes. With Mask set, isRaw is false as well, so this reads
// St and the payloads whatever the planes say.
Value Vec::valueData(int64_t i) const {
  int64_t r = Const ? 0 : i;
  if (isRaw()) {
    int64_t w = rawWord(r);
    return RawReal ? NewRealValue(std::bit_cast<double>(w)) : NewIntValue(w);
  }
  auto k = static_cast<size_t>(r);
  switch (St[k]) {
    case kStInt:
      return NewIntValue(I[k]);
    case kStReal:
      return NewRealValue(std::bit_cast<double>(I[k]));
    case kStBool:
      return NewBoolValue(I[k] != 0);
    case kStUndef:
      return Value{};
    case kStString:
      return NewStringValue(std::string_view(S[k]));
    case kStCode: {
      if (!Dict) return NewErrorValue();
      auto [s, ok] = Dict->At(I[k]);
      return ok ? NewStringValue(s) : NewErrorValue();
    }
    default:
      return NewErrorValue();
  }
}

// Strings come back as views into S or the dictionary, so a cell must not be kept past a change to
// that row. For a real, bits is the pattern of the double.
Vec::cell Vec::Cell(int64_t i) const {
  if (Mask) {
    switch (maskState(i)) {
      case kMaskFalse:
        return {kStBool, 0, {}};
      case kMaskTrue:
        return {kStBool, 1, {}};
      case kMaskUndef:
        return {kStUndef, 0, {}};
      default:
        return {kStError, 0, {}};
    }
  }
  int64_t r = Const ? 0 : i;
  if (isRaw()) return {RawReal ? kStReal : kStInt, rawWord(r), {}};
  auto k = static_cast<size_t>(r);
  switch (St[k]) {
    case kStInt:
    case kStReal:
    case kStBool:
      return {St[k], I[k], {}};
    case kStUndef:
      return {kStUndef, 0, {}};
    case kStString:
      return {kStString, 0, S[k]};
    case kStCode: {
      if (!Dict) return {kStError, 0, {}};
      auto [s, ok] = Dict->At(I[k]);
      if (!ok) return {kStError, 0, {}};
      return {kStString, 0, s};
    }
    default:
      return {kStError, 0, {}};
  }
}

// Only the code state is tested; any other state returns S[k] with true, so the caller must
// already know that the row holds a string.
std::pair<std::string_view, bool> Vec::str(int64_t i) const {
  auto k = static_cast<size_t>(Const ? 0 : i);
  if (St[k] == kStCode) {
    if (!Dict) return {{}, false};
    return Dict->At(I[k]);
  }
  return {S[k], true};
}

double Vec::Float(int64_t i) const {
  auto k = static_cast<size_t>(Const ? 0 : i);
  return St[k] == kStReal ? std::bit_cast<double>(I[k]) : static_cast<double>(I[k]);
}

// Stricter than the conversion in toMask: only a boolean true counts, so an integer 1 is not true
// here although toMask would make it so.
bool Vec::IsTrue(int64_t i) const {
  if (Mask) return maskState(i) == kMaskTrue;
  if (isRaw()) return false;
  auto k = static_cast<size_t>(Const ? 0 : i);
  return St[k] == kStBool && I[k] == 1;
}

int64_t Vec::CountTrue(std::span<const uint64_t> sel) const {
  int64_t c = 0;
  if (Mask) {
    size_t w = std::min(Hi.size(), sel.size());
    // True is Hi 0 with Lo 1. With Hi 1100, Lo 1010 and sel 1111, only bit 1 remains and the count
    // is 1. This branch does not stop at n, so bits beyond it must be clear in the planes or in
    // sel.
    for (size_t k = 0; k < w; k++) c += std::popcount(~Hi[k] & Lo[k] & sel[k]);
    return c;
  }
  if (isRaw()) return 0;
  // Rows that sel has no word for count as not selected: 100 rows with a one-word sel examine 64.
  int64_t lim = std::min<int64_t>(n, static_cast<int64_t>(sel.size()) * 64);
  if (Const) {
    if (!IsTrue(0)) return 0;
    for (int64_t r = 0; r < lim; r++) c += (sel[static_cast<size_t>(r >> 6)] >> (r & 63)) & 1;
    return c;
  }
  for (int64_t r = 0; r < lim; r++) {
    if (((sel[static_cast<size_t>(r >> 6)] >> (r & 63)) & 1) && IsTrue(r)) c++;
  }
  return c;
}

bool Vec::CopyElem(int64_t i, const Vec* src, int64_t j) {
  if (i < 0 || i >= static_cast<int64_t>(St.size()) || !src || j < 0) return false;
  if (src->Const) j = 0;
  if (j >= src->n) return false;
  cell c;
  if (src->Mask || src->isRaw()) {
    c = src->Cell(j);
  } else {
    auto k = static_cast<size_t>(j);
    if (k >= src->St.size()) return false;
    c = {src->St[k], src->I[k], src->St[k] == kStString ? std::string_view(src->S[k]) : std::string_view()};
    if (c.state == kStCode) {
      // The code means nothing without the source's dictionary: resolve it.
      c = src->Cell(j);
    }
  }
  auto k = static_cast<size_t>(i);
  St[k] = c.state;
  I[k] = c.bits;
  // Other states leave the old text in S[k]; the state says whether it means anything.
  if (c.state == kStString) S[k].assign(c.str);
  return true;
}

// Like the other setters, this does no bounds check and leaves Mask, Raw and Const alone, so
// readers see the value only in plain data form.
void Vec::SetInt(int64_t i, int64_t v) {
  St[static_cast<size_t>(i)] = kStInt;
  I[static_cast<size_t>(i)] = v;
}
void Vec::SetReal(int64_t i, double v) {
  St[static_cast<size_t>(i)] = kStReal;
  I[static_cast<size_t>(i)] = std::bit_cast<int64_t>(v);
}
void Vec::SetString(int64_t i, std::string_view v) {
  St[static_cast<size_t>(i)] = kStString;
  S[static_cast<size_t>(i)].assign(v);
}
void Vec::SetBool(int64_t i, bool v) {
  St[static_cast<size_t>(i)] = kStBool;
  I[static_cast<size_t>(i)] = v ? 1 : 0;
}

bool Vec::setValueData(int64_t i, const Value& v) {
  auto k = static_cast<size_t>(i);
  switch (v.valueType) {
    case ValueType::Undefined:
      St[k] = kStUndef;
      return true;
    case ValueType::Error:
      St[k] = kStError;
      return true;
    case ValueType::Boolean:
      SetBool(i, v.intVal != 0);
      return true;
    case ValueType::Integer:
      SetInt(i, v.intVal);
      return true;
    case ValueType::Real:
      St[k] = kStReal;
      // The value's intVal already carries the bit pattern of the double, so no conversion is
      // made.
      I[k] = v.intVal;
      return true;
    case ValueType::String:
      SetString(i, v.StringView());
      return true;
    default:
      // Kinds with no row state, such as lists, leave the row as it was.
      return false;
  }
}

void Vec::ensureInts() {
  if (!isRaw()) return;
  int64_t rows = Const ? 1 : n;
  const uint8_t st = RawReal ? kStReal : kStInt;
  const uint8_t* p = Raw.data();
  for (int64_t r = 0; r < rows; r++) {
    I[static_cast<size_t>(r)] = widenTyped(p + r * RawWidth, RawWidth, RawUnsigned);
    St[static_cast<size_t>(r)] = st;
  }
  // Must come last: p points into the plane, and RawOwner may be what keeps those bytes alive.
  dropRaw();
}

void Vec::clearTail() {
  int64_t w = MaskWords(n);
  if (w == 0) return;
  // With n = 70 the second word keeps 6 bits, mask 0x3F. A multiple of 64 is skipped because its
  // last word is full and the formula would give 0, wiping it.
  if (n % 64 != 0) {
    uint64_t keep = (uint64_t{1} << (n % 64)) - 1;
    Hi[static_cast<size_t>(w - 1)] &= keep;
    Lo[static_cast<size_t>(w - 1)] &= keep;
  }
}

void Vec::fillMaskConst(uint8_t s) {
  auto w = static_cast<size_t>(MaskWords(n));
  Hi.resize(w);
  Lo.resize(w);
  // Bit 1 of the state goes to Hi and bit 0 to Lo, so undefined (2) fills Hi with ones and Lo with
  // zeros.
  uint64_t hi = (s & 2) ? ~uint64_t{0} : 0, lo = (s & 1) ? ~uint64_t{0} : 0;
  std::fill(Hi.begin(), Hi.end(), hi);
  std::fill(Lo.begin(), Lo.end(), lo);
  clearTail();
  Const = false;
  Mask = true;
  dropRaw();
}

void Vec::toMask() {
  if (Mask) return;
  // The code below reads St and I, which a raw plane leaves unfilled.
  ensureInts();
  if (Const) {
    fillMaskConst(dataMaskState(St[0], I[0]));
    return;
  }
  auto w = static_cast<size_t>(MaskWords(n));
  Hi.resize(w);
  Lo.resize(w);
  for (size_t k = 0; k < w; k++) {
    uint64_t hi = 0, lo = 0;
    int64_t base = static_cast<int64_t>(k) * 64;
    // For n = 70 the second word covers rows 64 to 69 only, so its tail bits stay zero without
    // clearTail.
    int64_t end = std::min<int64_t>(n, base + 64);
    for (int64_t r = base; r < end; r++) {
      uint8_t s = dataMaskState(St[static_cast<size_t>(r)], I[static_cast<size_t>(r)]);
      hi |= uint64_t{static_cast<uint64_t>(s >> 1)} << (r - base);
      lo |= uint64_t{static_cast<uint64_t>(s & 1)} << (r - base);
    }
    Hi[k] = hi;
    Lo[k] = lo;
  }
  Mask = true;
}

void Vec::toData() {
  if (!Mask) return;
  for (int64_t r = 0; r < n; r++) {
    auto k = static_cast<size_t>(r);
    switch (maskState(r)) {
      case kMaskFalse:
        St[k] = kStBool;
        I[k] = 0;
        break;
      case kMaskTrue:
        St[k] = kStBool;
        I[k] = 1;
        break;
      case kMaskUndef:
        St[k] = kStUndef;
        break;
      default:
        St[k] = kStError;
        break;
    }
  }
  dropRaw();
  Const = false;
  Mask = false;
}

void Vec::materialize() {
  if (!Const) return;
  ensureInts();
  // The planes already hold a bit pair for each row, so only the flag changes.
  if (Mask) {
    Const = false;
    return;
  }
  const uint8_t st = St[0];
  const int64_t bits = I[0];
  for (int64_t r = 1; r < n; r++) {
    St[static_cast<size_t>(r)] = st;
    I[static_cast<size_t>(r)] = bits;
    if (st == kStString) S[static_cast<size_t>(r)] = S[0];
  }
  Const = false;
  dropRaw();
}

std::unique_ptr<Vec> NewVec(int64_t n) {
  auto v = std::make_unique<Vec>();
  auto k = static_cast<size_t>(std::max<int64_t>(n, 0));
  v->n = static_cast<int64_t>(k);
  v->I.assign(k, 0);
  v->S.resize(k);
  v->St.assign(k, kStUndef);
  return v;
}

std::unique_ptr<Vec> NewColumnVec(int64_t n) {
  auto v = NewVec(n);
  v->Hi.assign(static_cast<size_t>(MaskWords(n)), 0);
  v->Lo.assign(static_cast<size_t>(MaskWords(n)), 0);
  return v;
}

// On reuse the rows keep states and payloads of earlier work, so the caller must set the state of
// each row before reading it.
void fitVec(std::unique_ptr<Vec>& v, int64_t n) {
  auto k = static_cast<size_t>(std::max<int64_t>(n, 0));
  auto w = static_cast<size_t>(MaskWords(n));
  if (v && v->I.capacity() >= k && v->Hi.capacity() >= w && v->Lo.capacity() >= w &&
      v->S.capacity() >= k && v->St.capacity() >= k) {
    v->n = static_cast<int64_t>(k);
    v->I.resize(k);
    v->S.resize(k);
    v->St.resize(k);
    v->Hi.resize(w);
    v->Lo.resize(w);
  } else {
    v = std::make_unique<Vec>();
    v->n = static_cast<int64_t>(k);
    v->I.assign(k, 0);
    v->S.resize(k);
    v->St.assign(k, kStInt);
    v->Hi.assign(w, 0);
    v->Lo.assign(w, 0);
  }
  // Both branches end in plain data form; a raw plane or dictionary left from earlier use would
  // otherwise be applied to the new rows.
  v->Const = false;
  v->Mask = false;
  v->dropRaw();
  v->Dict = nullptr;
}

// Copies only the arrays of the active form, so the rest of dst may be stale. A raw plane is
// shared through the span and its owner, not duplicated, and Dict stays borrowed.
bool copyVec(Vec* dst, const Vec* src) {
  if (!dst || !src || dst->n != src->n) return false;
  dst->Const = src->Const;
  dst->Mask = src->Mask;
  dst->Dict = src->Dict;
  dst->RawWidth = src->RawWidth;
  dst->RawUnsigned = src->RawUnsigned;
  dst->RawReal = src->RawReal;
  dst->Raw = src->Raw;
  dst->RawOwner = src->RawOwner;
  if (src->isRaw()) return true;
  if (src->Mask) {
    dst->Hi = src->Hi;
    dst->Lo = src->Lo;
    return true;
  }
  if (src->Const) {
    dst->St[0] = src->St[0];
    dst->I[0] = src->I[0];
    dst->S[0] = src->S[0];
    return true;
  }
  std::copy(src->St.begin(), src->St.end(), dst->St.begin());
  std::copy(src->I.begin(), src->I.end(), dst->I.begin());
  for (size_t k = 0; k < src->St.size(); k++) {
    // Skipping the other rows avoids copying text that their state makes meaningless.
    if (src->St[k] == kStString) dst->S[k] = src->S[k];
  }
  return true;
}

// Numbers are refused here, whereas toMask turns them into true or false.
std::pair<uint8_t, bool> valueToMaskState(const Value& v) {
  switch (v.valueType) {
    case ValueType::Undefined:
      return {kMaskUndef, true};
    case ValueType::Error:
      return {kMaskError, true};
    case ValueType::Boolean:
      return {v.intVal != 0 ? kMaskTrue : kMaskFalse, true};
    default:
      return {0, false};
  }
}

bool ListColumn::Has(int64_t r) const {
  if (r < 0 || static_cast<size_t>(r >> 3) >= Present.size()) return false;
  // Bits run from the lowest up: row 10 is bit 2 of byte 1.
  return (Present[static_cast<size_t>(r >> 3)] >> (r & 7)) & 1;
}

// Row r owns the elements from offset r up to, not including, offset r + 1. With offsets 0, 3, 3,
// 7, row 1 is empty and row 2 holds elements 3 to 6. An offset outside Offs reads as 0.
std::pair<uint32_t, uint32_t> ListColumn::Bounds(int64_t r) const {
  auto at = [&](int64_t k) -> uint32_t {
    uint32_t x = 0;
    if (k >= 0 && static_cast<size_t>(k) * 4 + 4 <= Offs.size()) std::memcpy(&x, Offs.data() + k * 4, 4);
    return x;
  };
  return {at(r), at(r + 1)};
}

bool ListColumn::defined(int64_t e) const {
  if (Valid.empty()) return true;
  if (e < 0 || static_cast<size_t>(e >> 3) >= Valid.size()) return false;
  return (Valid[static_cast<size_t>(e >> 3)] >> (e & 7)) & 1;
}

int64_t ListColumn::code(int64_t e) const {
  if (e < 0 || CodeWidth <= 0 || static_cast<size_t>((e + 1) * CodeWidth) > Codes.size()) return -1;
  // Zeroed first so that a narrow code leaves the high bytes clear: a one-byte 0xFF is code 255,
  // and -1 remains free to signal failure.
  uint32_t x = 0;
  std::memcpy(&x, Codes.data() + e * CodeWidth, static_cast<size_t>(std::min<int64_t>(CodeWidth, 4)));
  return x;
}

Value ListColumn::Elem(int64_t e) const {
  // Validity comes before the range checks, so an invalid element is undefined, not an error.
  if (!defined(e)) return Value{};
  switch (Kind) {
    case 0:
    case 1: {
      // Element 2 occupies bytes 16 to 23, so Fixed must hold at least 24.
      if (e < 0 || static_cast<size_t>(e) * 8 + 8 > Fixed.size()) return NewErrorValue();
      int64_t x;
      std::memcpy(&x, Fixed.data() + e * 8, 8);
      return Kind == 0 ? NewIntValue(x) : NewRealValue(std::bit_cast<double>(x));
    }
    case 2:
      if (e < 0 || static_cast<size_t>(e >> 3) >= Bits.size()) return NewErrorValue();
      return NewBoolValue((Bits[static_cast<size_t>(e >> 3)] >> (e & 7)) & 1);
    case 5: {
      int64_t c = code(e);
      if (c < 0 || static_cast<size_t>(c) >= Dict.size()) return NewErrorValue();
      return NewStringValue(std::string_view(Dict[static_cast<size_t>(c)]));
    }
    default:
      return NewErrorValue();
  }
}

void VecScratch::Release() {
  for (auto& v : stack) {
    if (v) {
      // Swapping with a new string gives up the buffer, which clear may keep. Slots at or beyond
      // depth are included.
      for (std::string& s : v->S) std::string().swap(s);
    }
  }
}

Vec* VecScratch::push() {
  if (static_cast<size_t>(depth) >= stack.size()) stack.emplace_back();
  // Taken after the growth above, which may move the slots. The Vec itself does not move when the
  // stack grows, so earlier results of push stay valid.
  auto& slot = stack[static_cast<size_t>(depth)];
  fitVec(slot, n);
  depth++;
  return slot.get();
}

void VecScratch::reset(int64_t rows) {
  depth = 0;
  n = rows;
  for (blendPending& b : blends) {
    // Owned masks are handed to releaseMask before the records go; clear alone would destroy them.
    for (MaskPtr& m : b.masks) releaseMask(m);
  }
  blends.clear();
  // Only the flags are cleared; the Vecs in locals remain.
  std::fill(localsSet.begin(), localsSet.end(), false);
  resetPredicates();
  for (pathRegion& p : paths) releaseMask(p.owned);
  paths.clear();
  charge = 0;
  // Evaluation starts with every row counted as live.
  liveCount = rows;
  spanStart = 0;
  for (loopRegion& l : loops) releaseMask(l.owned);
  loops.clear();
}

}  // namespace rovel::vm
