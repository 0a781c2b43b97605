/*
 * Runs a compiled program over a whole batch of rows, with column vectors on the stack in place of
 * single values. VecEval picks the scratch space and budget, execVec resets the per-batch state,
 * and the engine walks the instructions, mostly writing a result over the left operand.
 * Conditional arms are executed one after the other under row paths, and blends join their results
 * before the next instruction reads them. Work is tallied per row against a share of the budget.
 * Whatever the batch form cannot handle ends the run with {nullptr, false}, never with a partial
 * answer; a successful result points into the scratch, so it must be read before that scratch is
 * used again.
 */
#include "rovel/collections/vm/vec_eval.h"

#include <bit>
#include <limits>

#include "rovel/collections/vm/member_set.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/simd_compare.h"
#include "rovel/collections/vm/steps.h"
#include "rovel/collections/vm/vec_lists.h"
#include "rovel/functions.h"
#include "rovel/operators.h"

namespace rovel::vm {

namespace {

using BOp = ast::BinaryOperator;
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr double kMaxReal = std::numeric_limits<double>::max();

// Sets row r's two-bit state in a word pair being built.
inline void putState(uint64_t& hi, uint64_t& lo, int64_t bit, uint8_t s) {
  // The state is split over two planes: state 2 at bit 5 sets bit 5 of hi and leaves lo alone.
  // Bits are only ORed in, so both words must start at zero.
  hi |= uint64_t{static_cast<uint64_t>(s >> 1)} << bit;
  lo |= uint64_t{static_cast<uint64_t>(s & 1)} << bit;
}

// Writes per-row mask states produced by `state(r)` (which may refuse by returning
// 255) into v's planes; false on a refusal.
template <typename F>
bool fillMask(Vec& v, F&& state) {
  const int64_t n = v.n;
  auto w = static_cast<size_t>(MaskWords(n));
  // States are computed before the planes are written: `state` may read v itself.
  std::vector<uint64_t> hiOut(w), loOut(w);
  for (size_t k = 0; k < w; k++) {
    uint64_t hi = 0, lo = 0;
    int64_t base = static_cast<int64_t>(k) * 64;
    // The last word may be partly filled. With n = 70 the second word covers rows 64 to 69, and
    // its other 58 bits stay zero.
    int64_t end = std::min<int64_t>(n, base + 64);
    for (int64_t r = base; r < end; r++) {
      uint8_t s = state(r);
      // Two bits hold states 0 to 3, so any larger value is a refusal. v has not been written at
      // this point.
      if (s > 3) return false;
      putState(hi, lo, r - base, s);
    }
    hiOut[k] = hi;
    loOut[k] = lo;
  }
  v.Hi = std::move(hiOut);
  v.Lo = std::move(loOut);
  v.Mask = true;
  v.Const = false;
  v.dropRaw();
  return true;
}

// Turns a three-way result c into the answer for a comparison code; the code is an index into
// kCmpOps.
inline bool cmpSign(int code, int c) {
  switch (code) {
    case 0:
      return c < 0;
    case 1:
      return c <= 0;
    case 2:
      return c > 0;
    case 3:
      return c >= 0;
    case 4:
      return c == 0;
    default:
      return c != 0;
  }
}

// Reals are compared directly and not through a three-way sign, because NaN has no order: with a
// NaN operand only code 5 (!=) is true, whereas a sign of 0 would report equality.
inline bool cmpReal(int code, double x, double y) {
  switch (code) {
    case 0:
      return x < y;
    case 1:
      return x <= y;
    case 2:
      return x > y;
    case 3:
      return x >= y;
    case 4:
      return x == y;
    default:
      return x != y;
  }
}

// Gives -1, 0 or 1 without subtracting a from b, which could overflow, for instance with kMinI64
// and 1.
inline int cmp3(int64_t a, int64_t b) { return (a > b) - (a < b); }

// The position is the comparison code. cmpSign, cmpReal, kMirror, compareDict and the switch in
// binop all depend on this order, so they must change together.
constexpr BOp kCmpOps[] = {BOp::Lt, BOp::Le, BOp::Gt, BOp::Ge, BOp::Eq, BOp::Ne};

// Holds what belongs to a single run; the stack, locals and column cache live in the scratch, so
// their buffers outlast it. When a handler returns false the whole batch is abandoned, so a
// handler may leave its operands half converted or half written.
class engine {
 public:
  engine(const Program& p, Evaluator& ev, ColumnSource* src, VecScratch& s)
      : p_(p), ev_(ev), src_(src), s_(s) {}

  std::pair<Vec*, bool> run(int64_t budget);

 private:
  // Only the depth drops. The slot still owns the vector, so the pointer stays usable as a right
  // operand until something is pushed over it.
  Vec* pop() { return s_.stack[static_cast<size_t>(--s_.depth)].get(); }
  Vec* at(int64_t k) { return s_.stack[static_cast<size_t>(k)].get(); }

  bool loadColumn(int32_t refIndex);
  bool validLoaded(const Vec& v) const;
  bool binop(const opKind& k, const std::string& text, Vec& l, Vec& r);
  bool arith(BOp op, Vec& l, Vec& r);
  bool compare(int code, Vec& l, Vec& r);
  bool compareConst(int code, Vec& l, const Vec& c);
  bool compareDict(int code, Vec& out, const Vec& col, std::string_view s);
  bool identical(bool isnt, Vec& l, Vec& r);
  void logical(bool isAnd, Vec& l, Vec& r);
  bool unop(const opKind& k, const std::string& text, Vec& v);
  bool call(const funcInfo& f);
  bool member(const memberSet& set, Vec& v);
  bool strList(const strListSet& set, Vec& v);
  bool storeLocal(int32_t slot);
  bool loadLocal(int32_t slot);
  bool stringWork(const Vec& l, const Vec& r);
  bool chargeLane(int64_t row, int64_t w);
  // The fused list load at pc: (next index, fused, ok).
  struct fusedStep {
    int64_t next = 0;
    bool fused = false;
    bool ok = true;
  };
  fusedStep tryListFused(int64_t pc);

  bool hookAll(Vec& l, Vec& r, BOp op, bool byText, const std::string& text);
  // Runs the evaluator for one row and maps a result with no mask state to 255, which fillMask
  // takes as a refusal.
  uint8_t evalState(BOp op, const Value& a, const Value& b) {
    auto [s, ok] = valueToMaskState(ev_.ApplyBinaryOp(op, a, b));
    return ok ? s : uint8_t{255};
  }

  const Program& p_;
  Evaluator& ev_;
  ColumnSource* src_;
  VecScratch& s_;
  // Backing storage for slots_ when the program carries no slot table of the right size; otherwise
  // slots_ points into the program.
  std::vector<int32_t> slotsOwn_;
  const std::vector<int32_t>* slots_ = nullptr;
  std::vector<bool> jumpTargets_;
  bool targetsKnown_ = false;
};

// The handlers index these arrays without checking bounds, so a loaded column must prove its sizes
// first. A raw column of width 4 with n = 100 needs 400 bytes, or 4 bytes if it is constant; the
// data form needs exactly n entries in each array, even for a constant.
bool engine::validLoaded(const Vec& v) const {
  const int64_t n = s_.n;
  if (v.n != n) return false;
  if (v.Mask) {
    return static_cast<int64_t>(v.Hi.size()) >= MaskWords(n) && static_cast<int64_t>(v.Lo.size()) >= MaskWords(n);
  }
  if (!v.Raw.empty()) {
    if (v.RawWidth < 1 || v.RawWidth > 8) return false;
    return static_cast<int64_t>(v.Raw.size()) / v.RawWidth >= (v.Const ? 1 : n);
  }
  return static_cast<int64_t>(v.St.size()) == n && static_cast<int64_t>(v.I.size()) == n &&
         static_cast<int64_t>(v.S.size()) == n;
}

bool engine::loadColumn(int32_t refIndex) {
  const refInfo& r = p_.refs[static_cast<size_t>(refIndex)];
  if (r.curTime) return false;
  int32_t slot = (*slots_)[static_cast<size_t>(refIndex)];
  // A negative slot or a column marked cheap is loaded straight onto the stack at each reference.
  // Other columns are loaded once per run into the cache and copied from there, because operators
  // overwrite their operands in place and would spoil a shared vector.
  if (slot < 0 || s_.colCheap[static_cast<size_t>(slot)]) {
    Vec* v = s_.push();
    if (!src_->LoadColumn(r.name, r.scope, v) || !validLoaded(*v)) return false;
    if (v->Mask) v->clearTail();  // rows past the batch never count
    return true;
  }
  auto k = static_cast<size_t>(slot);
  if (!s_.colValid[k]) {
    if (s_.colCache.size() <= k) s_.colCache.resize(k + 1);
    fitVec(s_.colCache[k], s_.n);
    Vec* c = s_.colCache[k].get();
    if (!src_->LoadColumn(r.name, r.scope, c) || !validLoaded(*c)) return false;
    if (c->Mask) c->clearTail();
    // A column that arrives raw is not kept as valid: this reference copies it, and later ones
    // load it again directly.
    if (c->isRaw()) {
      s_.colCheap[k] = true;
    } else {
      s_.colValid[k] = true;
    }
  }
  Vec* v = s_.push();
  return copyVec(v, s_.colCache[k].get());
}

// Adds w to the row's own tally, to the largest tally and to the batch charge, and fails once the
// largest passes half of the per-row budget. With perRecord = 1000 a row at 500 may go on and one
// at 501 stops the batch. The sums saturate, and halving the budget avoids doubling a tally that
// may already be at its limit.
bool engine::chargeLane(int64_t row, int64_t w) {
  if (static_cast<int64_t>(s_.laneWork.size()) < s_.n) s_.laneWork.resize(static_cast<size_t>(s_.n), 0);
  s_.laneDirty = true;
  int64_t& lw = s_.laneWork[static_cast<size_t>(row)];
  lw = satAdd(lw, w);
  s_.maxLaneWork = std::max(s_.maxLaneWork, lw);
  s_.charge = satAdd(s_.charge, w);
  return s_.perRecord / 2 >= s_.maxLaneWork;
}

bool engine::stringWork(const Vec& l, const Vec& r) {
  const int64_t n = s_.n;
  // With no string long enough to cost anything, the per-row charging is skipped altogether.
  if (!hasChargedString(l, n) && !hasChargedString(r, n)) return true;
  for (int64_t i = 0; i < n; i++) {
    if (!s_.isLive(i)) continue;
    // Both operands count: strings of 130 and 70 bytes cost 2 + 1 = 3 units. Rows that are not
    // live on the current path pay nothing.
    int64_t w = satAdd(cellWork(l, i), cellWork(r, i));
    if (w > 0 && !chargeLane(i, w)) return false;
  }
  return true;
}

// The general route: every row goes through the evaluator. Both sides are expanded to one cell per
// row first, since l receives a separate result for each row even if it began as a constant.
bool engine::hookAll(Vec& l, Vec& r, BOp op, bool byText, const std::string& text) {
  for (Vec* v : {&l, &r}) {
    v->ensureInts();
    v->toData();
    v->materialize();
  }
  for (int64_t i = 0; i < s_.n; i++) {
    Value a = l.valueData(i), b = r.valueData(i);
    Value res = byText ? ev_.ApplyBinaryOp(text, a, b) : ev_.ApplyBinaryOp(op, a, b);
    if (!l.setValueData(i, res)) return false;
  }
  return true;
}

bool engine::binop(const opKind& k, const std::string& text, Vec& l, Vec& r) {
  if (k.kind == opKind::kPlusAssign) return arith(BOp::Add, l, r);
  // Operators of other kinds are applied by their text; the BOp::Add passed here is not used when
  // byText is true.
  if (k.kind != opKind::kBinary) return hookAll(l, r, BOp::Add, true, text);
  auto op = static_cast<BOp>(k.code);
  switch (op) {
    case BOp::Add:
    case BOp::Sub:
    case BOp::Mul:
      return arith(op, l, r);
    case BOp::Lt:
      return compare(0, l, r);
    case BOp::Le:
      return compare(1, l, r);
    case BOp::Gt:
      return compare(2, l, r);
    case BOp::Ge:
      return compare(3, l, r);
    case BOp::Eq:
      return compare(4, l, r);
    case BOp::Ne:
      return compare(5, l, r);
    case BOp::Is:
      return identical(false, l, r);
    case BOp::Isnt:
      return identical(true, l, r);
    default:
      return hookAll(l, r, op, false, text);
  }
}

// Integers and reals are computed in place, and all other pairs, as well as overflowing integers,
// go to the evaluator. The fast path stores into l only on success, so the evaluator still sees
// the original operands.
bool engine::arith(BOp op, Vec& l, Vec& r) {
  for (Vec* v : {&l, &r}) {
    v->ensureInts();
    v->toData();
  }
  // Two constants stay one row.
  const bool both = l.Const && r.Const;
  if (!both) {
    l.materialize();
    r.materialize();
  }
  const int64_t rows = both ? 1 : s_.n;
  for (int64_t i = 0; i < rows; i++) {
    auto k = static_cast<size_t>(i);
    uint8_t a = l.St[k], b = r.St[k];
    if (a == kStInt && b == kStInt) {
      int64_t x = l.I[k], y = r.I[k], z;
      bool over = op == BOp::Add ? __builtin_add_overflow(x, y, &z)
                  : op == BOp::Sub ? __builtin_sub_overflow(x, y, &z)
                                   : __builtin_mul_overflow(x, y, &z);
      if (!over) {
        l.I[k] = z;
        continue;
      }
    } else if (a <= kStReal && b <= kStReal) {
      double x = l.Float(i), y = r.Float(i);
      double z = op == BOp::Add ? x + y : op == BOp::Sub ? x - y : x * y;
      if (!(z > kMaxReal)) {
        l.SetReal(i, z);
        continue;
      }
    }
    if (!l.setValueData(i, ev_.ApplyBinaryOp(op, l.valueData(i), r.valueData(i)))) return false;
  }
  return true;
}

// Answers a string comparison on a dictionary column by comparing codes and not strings. On false
// nothing has been written to out, so the caller can still use the general route.
bool engine::compareDict(int code, Vec& out, const Vec& col, std::string_view s) {
  if (!col.Dict || col.Const || col.isRaw() || col.Mask) return false;
  const int64_t n = s_.n;
  const int64_t len = col.Dict->Len();
  DictRange rg = col.Dict->Range(s);
  if (!rg.ok || rg.lo < 0 || rg.lo > rg.hi || rg.hi > len) return false;
  // Every operator is a code interval [a, b), inverted for "!=".
  int64_t a = 0, b = len;
  // If Range(s) gives [3, 5) in a dictionary of 10 entries, then < is [0, 3), <= is [0, 5), > is
  // [5, 10), >= is [3, 10) and == is [3, 5).
  switch (code) {
    case 0:
      b = rg.lo;
      break;
    case 1:
      b = rg.hi;
      break;
    case 2:
      a = rg.hi;
      break;
    case 3:
      a = rg.lo;
      break;
    default:
      a = rg.lo;
      b = rg.hi;
      break;
  }
  // The mask built here holds only states 0 and 1, so one row with any other state, such as
  // undefined, must send the column to the general route.
  if (!std::all_of(col.St.begin(), col.St.begin() + n, [](uint8_t x) { return x == kStCode; })) return false;
  auto w = static_cast<size_t>(MaskWords(n));
  // Every row must hold a code of the dictionary, or the rows go the general way.
  MaskPtr knownPtr = s_.takeMask();
  RowMask& known = *knownPtr;
  codesInRange(col.I.data(), n, 0, len, known.data());
  bool valid = true;
  for (size_t k = 0; k + 1 < w; k++) valid = valid && known[k] == ~uint64_t{0};
  // The expected last word has only the batch's rows set: n = 70 leaves 6 bits, 0x3f. A multiple
  // of 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  if (w > 0) valid = valid && known[w - 1] == (n % 64 ? (uint64_t{1} << (n % 64)) - 1 : ~uint64_t{0});
  s_.releaseMask(knownPtr);
  if (!valid) return false;
  // `out` may be `col`: its planes are not the codes.
  out.Hi.assign(w, 0);
  out.Lo.resize(w);
  codesInRange(col.I.data(), n, a, b, out.Lo.data());
  // The range for code 5 is the one for ==, so it is flipped. This is right only because each row
  // was shown to hold a dictionary code.
  if (code == 5) invertMask(out.Lo, n);
  out.Const = false;
  out.Mask = true;
  out.dropRaw();
  return true;
}

// The constant's cell and value are fetched once for all rows. Pairs that are neither two strings
// nor two numbers go to the evaluator, as do codes that cannot be resolved.
bool engine::compareConst(int code, Vec& l, const Vec& c) {
  const BOp op = kCmpOps[code];
  const Vec::cell cc = c.Cell(0);
  const Value cv = c.valueData(0);
  return fillMask(l, [&](int64_t i) -> uint8_t {
    auto k = static_cast<size_t>(i);
    uint8_t a = l.St[k];
    if (a == kStInt && cc.state == kStInt) return cmpSign(code, cmp3(l.I[k], cc.bits));
    if (cc.state == kStString && a == kStString) return cmpSign(code, CompareStringsFold(l.S[k], cc.str));
    if (cc.state == kStString && a == kStCode) {
      auto [sv, ok] = l.str(i);
      if (ok) return cmpSign(code, CompareStringsFold(sv, cc.str));
      return evalState(op, l.valueData(i), cv);
    }
    if (a > kStReal || cc.state > kStReal) return evalState(op, l.valueData(i), cv);
    // A real is stored as its bit pattern and an integer as itself, hence the two conversions. Two
    // integers were handled above, which keeps values beyond 2^53 exact.
    double y = cc.state == kStReal ? std::bit_cast<double>(cc.bits) : static_cast<double>(cc.bits);
    return cmpReal(code, l.Float(i), y);
  });
}

// Tries the cheapest form first: dictionary codes, then raw integers, then row by row. The mask
// always ends up in l, so a constant l has to be expanded.
bool engine::compare(int code, Vec& l, Vec& r) {
  // Swapping the sides turns "x" < col into col > "x", so code 0 becomes 2 and 1 becomes 3; == and
  // != stay as they are.
  static constexpr int kMirror[] = {2, 3, 0, 1, 4, 5};
  l.toData();
  r.toData();
  if (l.Const && !l.isRaw() && l.St[0] == kStString && !r.Const && r.Dict) {
    r.ensureInts();
    // Copied because l is also the output of compareDict, and the string comes from l.
    std::string s = l.S[0];
    if (compareDict(kMirror[code], l, r, s)) return true;
  }
  if (l.Const) l.materialize();
  if (!r.Const) {
    l.ensureInts();
    r.ensureInts();
  }
  if (r.Const) {
    r.ensureInts();
    // This must come before ensureInts, which takes l out of the raw form that the fast comparison
    // works on.
    if (l.isRaw() && !l.RawReal && r.St[0] == kStInt && simdCompareRaw(code, &l, r.I[0])) return true;
    l.ensureInts();
    if (l.Dict && r.St[0] == kStString && compareDict(code, l, l, r.S[0])) return true;
    return compareConst(code, l, r);
  }
  const BOp op = kCmpOps[code];
  return fillMask(l, [&](int64_t i) -> uint8_t {
    auto k = static_cast<size_t>(i);
    uint8_t a = l.St[k], b = r.St[k];
    if (a == kStString && b == kStString) return cmpSign(code, CompareStringsFold(l.S[k], r.S[k]));
    if ((a == kStString || a == kStCode) && (b == kStString || b == kStCode)) {
      auto [x, okx] = l.str(i);
      auto [y, oky] = r.str(i);
      if (okx && oky) return cmpSign(code, CompareStringsFold(x, y));
      return evalState(op, l.valueData(i), r.valueData(i));
    }
    if (a == kStInt && b == kStInt) return cmpSign(code, cmp3(l.I[k], r.I[k]));
    if (a > kStReal || b > kStReal) return evalState(op, l.valueData(i), r.valueData(i));
    return cmpReal(code, l.Float(i), r.Float(i));
  });
}

// Row identity of two cells in data form (codes resolved).
bool sameCell(const Vec& a, int64_t i, const Vec& b, int64_t j) {
  Vec::cell x = a.Cell(i), y = b.Cell(j);
  // Cell resolves codes; an unresolvable one reads as error, which must not match.
  auto raw = [](const Vec& v, int64_t r) { return v.St[static_cast<size_t>(v.Const ? 0 : r)]; };
  uint8_t sa = raw(a, i), sb = raw(b, j);
  if ((sa == kStCode && x.state != kStString) || (sb == kStCode && y.state != kStString)) return false;
  // Identity does not convert types: integer 1 and real 1.0 are different here, though compare
  // treats them as equal.
  if (x.state != y.state) return false;
  switch (x.state) {
    case kStInt:
    case kStBool:
      return x.bits == y.bits;
    case kStReal:
      // Compared as doubles and not as bits, so 0.0 matches -0.0 and NaN does not match itself.
      return std::bit_cast<double>(x.bits) == std::bit_cast<double>(y.bits);
    case kStString:
      // An exact match, unlike the folding comparison that the ordinary operators use.
      return x.str == y.str;
    default:
      return true;  // undefined with undefined, error with error
  }
}

bool engine::identical(bool isnt, Vec& l, Vec& r) {
  for (Vec* v : {&l, &r}) {
    v->ensureInts();
    v->toData();
  }
  if (l.Const && r.Const) {
    // Comparing with isnt flips the answer when isnt is set. Identity yields true or false even
    // for undefined or error cells.
    bool same = sameCell(l, 0, r, 0) != isnt;
    l.fillMaskConst(same ? kMaskTrue : kMaskFalse);
    return true;
  }
  return fillMask(l, [&](int64_t i) -> uint8_t { return (sameCell(l, i, r, i) != isnt) ? kMaskTrue : kMaskFalse; });
}

// Combines 64 rows per step on the two planes. The operand words are copied first, since writing
// l.Hi[k] would otherwise change the input of the next formula.
void engine::logical(bool isAnd, Vec& l, Vec& r) {
  l.toMask();
  r.toMask();
  const size_t w = l.Hi.size();
  for (size_t k = 0; k < w; k++) {
    uint64_t ah = l.Hi[k], al = l.Lo[k], bh = r.Hi[k], bl = r.Lo[k];
    // With both high planes zero the 64 rows hold only states 0 and 1, and plain bit logic is
    // enough.
    if ((ah | bh) == 0) {
      l.Lo[k] = isAnd ? (al & bl) : (al | bl);
      continue;
    }
    if (isAnd) {
      // The left side has priority: 0 gives 0 and 3 gives 3 whatever the right holds, and 1 gives
      // the right side. A left 2 with a right 1 stays 2: Hi = 1 & (0 | 0 | 1) = 1 and Lo = 0. A
      // left 2 with a right 0 becomes 0.
      l.Hi[k] = (al & bh) | (ah & (al | bh | bl));
      l.Lo[k] = (al & bl) | (ah & (al | (bh & bl)));
    } else {
      // Here a left 1 wins over any right state, 3 included, a left 3 stays 3 and a left 0 gives
      // the right side. A left 2 with a right 1 becomes 1: the Hi term needs bh or ~bl, and both
      // are 0.
      l.Hi[k] = (ah & al) | (~al & (bh | (ah & ~bl)));
      l.Lo[k] = al | bl;
    }
  }
  l.clearTail();
}

bool engine::unop(const opKind& k, const std::string& text, Vec& v) {
  const bool known = k.kind == opKind::kUnary;
  const auto op = static_cast<ast::UnaryOperator>(k.code);
  if (known && op == ast::UnaryOperator::Not) {
    v.toMask();
    // Flips the low bit only where the high bit is clear, so 0 and 1 trade places. State 2 gives
    // ~0 ^ 1 = 0 in the low bit and stays 2, and 3 stays 3 likewise. The inversion also sets bits
    // past the last row, which is why the tail is cleared next.
    for (size_t w = 0; w < v.Lo.size(); w++) v.Lo[w] = ~v.Lo[w] ^ v.Hi[w];
    v.clearTail();
    return true;
  }
  v.ensureInts();
  v.toData();
  const int64_t rows = v.Const ? 1 : s_.n;
  for (int64_t i = 0; i < rows; i++) {
    auto j = static_cast<size_t>(i);
    if (known && op == ast::UnaryOperator::Neg) {
      // The smallest integer has no positive counterpart, so it is left to the evaluator.
      if (v.St[j] == kStInt && v.I[j] != kMinI64) {
        v.I[j] = -v.I[j];
        continue;
      }
      if (v.St[j] == kStReal) {
        // The cell holds the double's bits, so flipping the top bit changes the sign without any
        // arithmetic.
        v.I[j] = static_cast<int64_t>(static_cast<uint64_t>(v.I[j]) ^ (uint64_t{1} << 63));
        continue;
      }
    }
    Value x = v.valueData(i);
    Value res = known ? ev_.ApplyUnaryOp(op, x) : ev_.ApplyUnaryOp(text, x);
    if (!v.setValueData(i, res)) return false;
  }
  return true;
}

// Calls the function once per row, or just once if all arguments are constant. The result is built
// in a slot above the arguments, because they are read until the last row is done.
bool engine::call(const funcInfo& f) {
  const int64_t argc = f.argc;
  if (argc < 0 || s_.depth < argc) return false;
  // eval and textMatchAll read the whole record, which a column batch does not have.
  if (ReadsWholeAd(f.name)) return false;
  const int64_t first = s_.depth - argc;
  bool allConst = true;
  for (int64_t a = first; a < s_.depth; a++) {
    at(a)->toData();
    allConst = allConst && at(a)->Const;
  }
  Vec* out = s_.push();
  out->Dict = nullptr;
  if (static_cast<int64_t>(s_.argbuf.size()) < argc) s_.argbuf.resize(static_cast<size_t>(argc));
  const int64_t rows = allConst ? 1 : s_.n;
  for (int64_t i = 0; i < rows; i++) {
    for (int64_t a = 0; a < argc; a++) s_.argbuf[static_cast<size_t>(a)] = at(first + a)->valueData(i);
    StepResult res = applyFunc(ev_, f, std::span<const Value>(s_.argbuf.data(), static_cast<size_t>(argc)));
    if (res.work == kUnlimitedWork) return false;
    if (!out->setValueData(i, res.value)) return false;
    if (res.work > 0) {
      // A constant call is computed once, but each live row is charged for it.
      if (allConst) {
        for (int64_t r = 0; r < s_.n; r++) {
          if (s_.isLive(r) && !chargeLane(r, res.work)) return false;
        }
      } else if (s_.isLive(i) && !chargeLane(i, res.work)) {
        return false;
      }
    }
  }
  // argbuf outlives the call, so the last row's values are released here.
  for (int64_t a = 0; a < argc; a++) s_.argbuf[static_cast<size_t>(a)] = Value{};
  out->Const = allConst;
  // The result takes the first argument's slot.
  std::swap(s_.stack[static_cast<size_t>(first)], s_.stack[static_cast<size_t>(s_.depth - 1)]);
  // With depth 5 and argc 2, first is 3: the result built in slot 5 is swapped into slot 3 and the
  // depth becomes 4. With no arguments the swap changes nothing and the result stays on top.
  s_.depth = first + 1;
  return true;
}

bool engine::member(const memberSet& set, Vec& v) {
  v.ensureInts();
  v.toData();
  if (v.Const) {
    auto [st, ok] = valueToMaskState(set.eval(v.valueData(0)));
    if (!ok) return false;
    v.fillMaskConst(st);
    return true;
  }
  // A coded column asks the set once per dictionary entry, not once per row.
  int64_t words = 0;
  const uint64_t* bits = v.Dict ? memberCodes(set, *v.Dict, s_, &words) : nullptr;
  return fillMask(v, [&](int64_t i) -> uint8_t {
    auto k = static_cast<size_t>(i);
    // The code is checked against the bitmap before the lookup. Rows outside it, rows without a
    // code and columns without a bitmap ask the set directly.
    if (bits && v.St[k] == kStCode && v.I[k] >= 0 && v.I[k] < words * 64) {
      // Code 130 is found in word 2 (130 >> 6) at bit 2 (130 & 63).
      return (bits[v.I[k] >> 6] >> (v.I[k] & 63)) & 1 ? kMaskTrue : kMaskFalse;
    }
    auto [st, ok] = valueToMaskState(set.eval(v.valueData(i)));
    return ok ? st : uint8_t{255};
  });
}

bool engine::strList(const strListSet& set, Vec& v) {
  v.ensureInts();
  v.toData();
  const int64_t rows = v.Const ? 1 : s_.n;
  for (int64_t i = 0; i < rows; i++) {
    if (!v.setValueData(i, set.eval(v.valueData(i)))) return false;
  }
  // Cleared only after the loop, since valueData needs the dictionary to read the rows not yet
  // replaced.
  v.Dict = nullptr;
  return true;
}

bool engine::storeLocal(int32_t slot) {
  if (slot < 0 || s_.depth == 0) return false;
  auto k = static_cast<size_t>(slot);
  if (s_.locals.size() <= k) s_.locals.resize(k + 1);
  if (s_.localsSet.size() <= k) s_.localsSet.resize(k + 1, false);
  auto& top = s_.stack[static_cast<size_t>(s_.depth - 1)];
  top->ensureInts();
  // The swap hands the local's old vector to the stack as a spare slot, so there has to be one, or
  // the stack would be left with a null entry.
  if (!s_.locals[k]) s_.locals[k] = NewVec(s_.n);
  std::swap(s_.locals[k], top);
  s_.localsSet[k] = true;
  s_.depth--;
  return true;
}

bool engine::loadLocal(int32_t slot) {
  auto k = static_cast<size_t>(slot);
  Vec* v = s_.push();
  if (slot >= 0 && k < s_.localsSet.size() && s_.localsSet[k]) {
    // A copy, because operators overwrite the top of the stack and the local may be read again. A
    // local that was never set reads as a constant undefined.
    return copyVec(v, s_.locals[k].get());
  }
  v->Const = true;
  v->St[0] = kStUndef;
  return true;
}

engine::fusedStep engine::tryListFused(int64_t pc) {
  auto* lists = dynamic_cast<ListColumnSource*>(src_);
  if (!lists) return {pc, false, true};
  if (!targetsKnown_) {
    jumpTargets_ = jumpTargets(p_);
    targetsKnown_ = true;
  }
  listPattern f = listFusion(p_, pc, jumpTargets_);
  if (!f.fused) return {pc, false, true};
  const refInfo& r = p_.refs[static_cast<size_t>(p_.code[static_cast<size_t>(pc)].A)];
  if (r.curTime || (f.argc == 2 && s_.depth == 0)) return {pc, false, true};
  auto [lc, ok] = lists->LoadListColumn(r.name, r.scope);
  if (!ok || !lc || lc->N != s_.n) return {pc, false, true};
  if (p_.script) {
    const Vec* first = f.argc == 2 ? s_.top() : nullptr;
    for (int64_t i = 0; i < s_.n; i++) {
      if (!s_.isLive(i)) continue;
      int64_t w = 0;
      if (lc->Has(i)) {
        auto [b, e] = lc->Bounds(i);
        // A list costs its length plus one: bounds 4 and 9 cost 6, and an empty list costs 1. A
        // row without a list costs nothing here.
        w = e >= b ? int64_t{e - b} + 1 : 1;
      }
      if (first) w = satAdd(w, cellWork(*first, i));
      if (w > 0 && !chargeLane(i, w)) return {pc, true, false};
    }
  }
  if (!s_.listCall(ev_, f.name, f.argc, *lc)) return {pc, true, false};
  return {pc + f.span, true, true};
}

std::pair<Vec*, bool> engine::run(int64_t budget) {
  const int64_t n = s_.n;
  constexpr std::pair<Vec*, bool> giveUp{nullptr, false};
  if (p_.hasLoopJump || p_.hasTailCall) return giveUp;
  if (p_.hasStatements) s_.initPredicates();
  // Each row gets an equal share of the budget, and at least 1.
  s_.perRecord = std::max<int64_t>(n > 0 ? budget / n : budget, 1);
  if (p_.refSlots.size() == p_.refs.size()) {
    slots_ = &p_.refSlots;
  } else {
    slotsOwn_ = colSlots(p_.refs).first;
    slots_ = &slotsOwn_;
  }
  int32_t nslots = 0;
  for (int32_t x : *slots_) nslots = std::max(nslots, x + 1);
  // Cached columns belong to one batch; without this a later batch could read an earlier one's
  // rows.
  s_.colValid.assign(static_cast<size_t>(nslots), false);
  s_.colCheap.assign(static_cast<size_t>(nslots), false);
  // The prefix table needs one entry more than there are instructions, so that its last entry is
  // the cost of the whole program. If the program has no table of that size, one is built in the
  // scratch.
  if (p_.vops.size() != p_.code.size() + 1) s_.vopsBuf = vopPrefix(p_.code);
  const std::span<const int32_t> vops = p_.vops.size() == p_.code.size() + 1 ? std::span<const int32_t>(p_.vops)
                                                                             : std::span<const int32_t>(s_.vopsBuf);
  const int64_t charged = vops.back();
  const auto len = static_cast<int64_t>(p_.code.size());
  int64_t pc = 0;
  while (pc < len) {
    // The order matters: paths ending at pc are closed first, then a redirect may skip the
    // instruction, and the blends due here are applied before it reads the stack. After a redirect
    // the loop starts over, so the new position gets the same treatment.
    s_.endPaths(vops, pc);
    auto [to, redirect] = s_.condPathAt(vops, pc);
    if (redirect) {
      pc = to;
      continue;
    }
    if (!s_.applyBlends(pc)) return giveUp;
    const Instr in = p_.code[static_cast<size_t>(pc)];
    const auto a = static_cast<size_t>(in.A);
    int64_t next = pc + 1;
    switch (in.Op) {
      case OpConst: {
        Vec* v = s_.push();
        v->Const = true;
        if (!v->setValueData(0, p_.consts[a])) return giveUp;
        break;
      }
      case OpTrue:
      case OpFalse:
      case OpUndefined:
      case OpError: {
        Vec* v = s_.push();
        v->Const = true;
        v->St[0] = in.Op == OpUndefined ? kStUndef : in.Op == OpError ? kStError : kStBool;
        v->I[0] = in.Op == OpTrue ? 1 : 0;
        break;
      }
      case OpRef: {
        fusedStep f = tryListFused(pc);
        if (!f.ok) return giveUp;
        if (f.fused) {
          next = f.next;
        } else if (!loadColumn(in.A)) {
          return giveUp;
        }
        break;
      }
      case OpBinary: {
        if (s_.depth < 2) return giveUp;
        Vec* r = pop();
        Vec* l = s_.top();
        // Has to precede binop, which overwrites the left operand whose length is being charged.
        if (p_.script && !stringWork(*l, *r)) return giveUp;
        if (!binop(p_.opKinds[a], p_.ops[a], *l, *r)) return giveUp;
        break;
      }
      case OpUnary:
        if (s_.depth < 1 || !unop(p_.opKinds[a], p_.ops[a], *s_.top())) return giveUp;
        break;
      case OpAndTest:
      case OpOrTest:
        next = s_.shortCircuit(vops, pc, in.A, in.Op == OpAndTest);
        break;
      case OpElvis:
        next = s_.elvisTest(vops, pc, in.A);
        break;
      case OpBranch:
      case OpTernaryTest:
        if (!s_.openValueCond(pc, p_.conds[a], in.Op == OpTernaryTest)) return giveUp;
        break;
      case OpJump:
      case OpTernaryTrue:
      case OpTernaryFalse:
        // The arms run in sequence under their paths; the blend joins them.
        break;
      case OpAnd:
      case OpOr: {
        if (s_.depth < 2) return giveUp;
        Vec* r = pop();
        logical(in.Op == OpAnd, *s_.top(), *r);
        break;
      }
      case OpStrListMember:
        if (s_.depth < 1 || !strList(*p_.strLists[a], *s_.top())) return giveUp;
        break;
      case OpMember:
        if (s_.depth < 1 || !member(*p_.members[a], *s_.top())) return giveUp;
        break;
      case OpCall:
        if (!call(p_.funcs[a])) return giveUp;
        break;
      case OpLoadLocal:
        if (!loadLocal(in.A)) return giveUp;
        break;
      case OpStoreLocal:
        // storeLocal replaces the whole vector, which is correct only while all rows are live. On
        // a partial path the other rows must keep their old value, so the masked store is used.
        if (!(s_.liveAll ? storeLocal(in.A) : s_.maskedStore(in.A))) return giveUp;
        break;
      case OpBranchStmt: {
        const condTargets& c = p_.conds[a];
        next = c.loop ? s_.stepLoop(vops, pc, c) : s_.enterIf(vops, pc, c);
        break;
      }
      case OpGoto:
        // A jump back to the innermost loop's header settles the charge up to and including this
        // instruction, then starts a new span at the header. Other targets are handled as forward
        // control flow between paths.
        if (!s_.loops.empty() && in.A == s_.loops.back().header) {
          s_.flush(vops, pc + 1);
          s_.spanStart = in.A;
          next = in.A;
        } else {
          next = s_.jmpVoid(vops, pc, in.A);
        }
        break;
      default:
        // Delegation, faults, containers, list literals, selection and strcat.
        return giveUp;
    }
    // Landing exactly on len is allowed and ends the loop.
    if (next < 0 || next > len) return giveUp;
    pc = next;
  }
  // Blends due at the very end have no instruction after them to trigger them in the loop.
  if (!s_.applyBlends(len)) return giveUp;
  s_.endPaths(vops, len);
  s_.flush(vops, len);
  // A well-formed run leaves one result and no open path, predicate, blend or loop.
  if (s_.depth != 1 || !s_.blends.empty() || !s_.preds.empty() || !s_.paths.empty() || !s_.loops.empty()) {
    return giveUp;
  }
  // The costliest row must fit its share together with the static cost of the program: with
  // perRecord = 1000 and charged = 600, a row tally of 400 passes and 401 gives up.
  if (s_.maxLaneWork > 0 && s_.perRecord < satAdd(s_.maxLaneWork, charged)) return giveUp;
  s_.applyFaults(*s_.top());
  return {s_.top(), true};
}

}  // namespace

// Builds a bitmap with one bit per dictionary code that belongs to the set. It lives in
// scratch.codeBits, so the next call overwrites it. nullptr means the dictionary could not answer,
// and the caller then has to test the values themselves.
const uint64_t* memberCodes(const memberSet& set, const DictResolver& dict, VecScratch& scratch, int64_t* words) {
  const int64_t c = dict.Len();
  if (c < 0) return nullptr;
  const int64_t w = MaskWords(c);
  scratch.codeBits.resize(static_cast<size_t>(w));
  std::fill(scratch.codeBits.begin(), scratch.codeBits.end(), 0);
  uint64_t* bits = scratch.codeBits.data();
  *words = w;
  if (set.strs.empty()) return bits;
  auto mark = [bits](int64_t code) { bits[code >> 6] |= uint64_t{1} << (code & 63); };
  const auto bitLen = static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(c)));
  // Weighs a search per string against a scan of the dictionary. For 1000 entries bitLen is 10: 3
  // strings give 60 < 1000 and are searched, while 50 strings give 1000 and the dictionary is
  // scanned.
  if (bitLen * static_cast<int64_t>(set.strs.size()) * 2 < c) {
    // Few strings, a large dictionary: a range search per string.
    for (const std::string& e : set.strs) {
      DictRange r = dict.Range(e);
      if (!r.ok) return nullptr;
      // The range is clamped to the dictionary because mark writes without a bounds check.
      for (int64_t code = std::max<int64_t>(r.lo, 0); code < std::min(r.hi, c); code++) {
        // A range may contain entries that are not byte for byte equal to e, so an identity set
        // checks each one.
        if (set.identical) {
          auto [sv, ok] = dict.At(code);
          if (!ok || sv != e) continue;
        }
        mark(code);
      }
    }
    return bits;
  }
  for (int64_t code = 0; code < c; code++) {
    auto [sv, ok] = dict.At(code);
    if (!ok) return nullptr;
    if (Matcher::isTrue(set.eval(NewSharedStringValue(nullptr, sv)))) mark(code);
  }
  return bits;
}

// One unit for each full 64 bytes of string: 63 bytes cost 0 and 200 bytes cost 3. Other kinds of
// cells cost nothing, nor does a code that cannot be resolved.
int64_t cellWork(const Vec& v, int64_t row) {
  if (v.Mask || v.isRaw()) return 0;
  auto k = static_cast<size_t>(v.Const ? 0 : row);
  if (v.St[k] == kStString) return static_cast<int64_t>(v.S[k].size()) / 64;
  if (v.St[k] == kStCode) {
    auto [s, ok] = v.str(row);
    return ok ? static_cast<int64_t>(s.size()) / 64 : 0;
  }
  return 0;
}

bool hasChargedString(const Vec& v, int64_t n) {
  if (v.Mask || v.isRaw()) return false;
  int64_t rows = v.Const ? std::min<int64_t>(n, 1) : std::min<int64_t>(n, v.n);
  for (int64_t i = 0; i < rows; i++) {
    if (cellWork(v, i) > 0) return true;
  }
  return false;
}

std::pair<Vec*, bool> execVec(const Program& p, Evaluator& ev, ColumnSource* source, int64_t n,
                              VecScratch& scratch, int64_t budget) {
  scratch.reset(n);
  scratch.script = p.script;
  // The tallies are cleared only if the previous batch charged something, which spares a fill per
  // batch.
  if (scratch.laneDirty) {
    std::fill(scratch.laneWork.begin(), scratch.laneWork.end(), 0);
    scratch.laneDirty = false;
  }
  scratch.maxLaneWork = 0;
  // Each batch has the evaluation work (built-ins' charges such as a pattern's
  // compilation) afresh, as each record of the row path has; an evaluator kept
  // for many batches would otherwise run out of it for good.
  ev.SetScope(ev.scope());
  // A batch without rows has nothing to compute; the row path answers it trivially.
  if (n <= 0 || !source) return {nullptr, false};
  try {
    engine e(p, ev, source, scratch);
    // A cyclic evaluation is reported as giving up; other exceptions pass through to the caller.
    return e.run(budget);
  } catch (const cyclicEvalError&) {
    return {nullptr, false};
  }
}

std::pair<Vec*, bool> VecEval(const Query& q, ColumnSource* source, int64_t n, VecScratch* scratch) {
  const std::shared_ptr<const Program>& p = q.Program();
  if (!p || !p->nodes.empty()) return {nullptr, false};
  thread_local VecScratch perThread;
  // Without a scratch from the caller the result lives in per-thread storage, and the next such
  // call on the same thread overwrites it.
  VecScratch& s = scratch ? *scratch : perThread;
  if (!s.ev) s.ev = std::make_unique<Evaluator>();
  // The evaluator is kept in the scratch between queries, so the time has to be set again for each
  // program.
  s.ev->PinCurrentTime(p->now);
  // Allows 2^22 = 4194304 steps per row. The bound on n keeps the shift from overflowing; outside
  // it the default budget applies.
  int64_t budget = n > 0 && n <= (std::numeric_limits<int64_t>::max() >> 22) ? n << 22 : defaultStepBudget;
  return execVec(*p, *s.ev, source, n, s, budget);
}

}  // namespace rovel::vm
