// Predicated control flow of the vector engine. Every instruction runs in order for
// the whole batch; a live mask says for which rows the current instruction matters.
// Short-circuits and elvis narrow it along a path, value conditionals run each arm
// under its rows and blend the arms row by row, statement ifs and while loops narrow
// and restore it, and rows whose statement condition is neither true nor false are
// marked faulted and end as error. The live mask also decides which rows are charged.
#include <algorithm>
#include <bit>
#include <limits>

#include "rovel/collections/vm/program.h"
#include "rovel/collections/vm/vec.h"

namespace rovel::vm {

namespace {

// Rows times cost below this many units cannot make stepLoop give a loop up as sparse. With 130
// rows and a trip cost of 5 each trip adds 650, so trip 100 stands at 65000 and trip 101, at
// 65650, is the first that can.
constexpr int64_t kSparseLoopWork = 65536;

// Both factors must be non-negative: overflow clamps to the largest value, which lets the budget
// comparisons fail high instead of wrapping to a small number.
int64_t satMulPos(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

int64_t satAddPos(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

bool anyBit(const RowMask& m) {
  return std::any_of(m.begin(), m.end(), [](uint64_t w) { return w != 0; });
}

// Counts stray bits past the last row as well, so masks have to keep their tail clear.
int64_t popCount(const RowMask& m) {
  int64_t c = 0;
  for (uint64_t w : m) c += std::popcount(w);
  return c;
}

// With n = 130 the last word is word 2 and holds 130 % 64 = 2 rows, so its mask is 3. A multiple
// of 64 needs the early return, because the shift formula would give 0 and drop a full word.
uint64_t tailMask(int64_t n, size_t word) {
  auto last = static_cast<size_t>(MaskWords(n) - 1);
  if (word != last || n % 64 == 0) return ~uint64_t{0};
  return (uint64_t{1} << (n % 64)) - 1;
}

// The live word k (every row of the batch when live is null).
inline uint64_t liveWord(const RowMask* live, int64_t n, size_t k) {
  return live ? (*live)[k] : tailMask(n, k);
}

// The condition state of row i as branches number them.
int rowCondState(const Vec& v, int64_t i) {
  // In mask form a row is two bits (Hi, Lo): false is (0, 0), true (0, 1), undefined (1, 0) and
  // error (1, 1).
  if (v.Mask) {
    switch (v.maskState(i)) {
      case kMaskFalse:
        return kCondFalse;
      case kMaskTrue:
        return kCondTrue;
      case kMaskUndef:
        return kCondUndefined;
      default:
        return kCondError;
    }
  }
  if (v.isRaw()) {
    int64_t w = v.rawWord(i);
    // The word is compared as a double and not as bits, so -0.0 counts as false, while NaN counts
    // as true.
    if (v.RawReal) return std::bit_cast<double>(w) == 0 ? kCondFalse : kCondTrue;
    return w != 0 ? kCondTrue : kCondFalse;
  }
  // A constant vector keeps its one element at index 0 for all rows.
  auto k = static_cast<size_t>(v.Const ? 0 : i);
  switch (v.St[k]) {
    case kStInt:
    case kStBool:
      return v.I[k] != 0 ? kCondTrue : kCondFalse;
    case kStReal:
      return std::bit_cast<double>(v.I[k]) == 0 ? kCondFalse : kCondTrue;
    case kStUndef:
      return kCondUndefined;
    // States without a truth value, a dictionary code among them, are error conditions.
    default:
      return kCondError;
  }
}

inline void setBit(RowMask& m, int64_t r) { m[static_cast<size_t>(r >> 6)] |= uint64_t{1} << (r & 63); }

// Copies row i of src into row i of out; a dictionary code stays a code only when
// out resolves codes through the same dictionary.
bool copyRow(Vec& out, const Vec& src, int64_t i) {
  if (!src.Mask && !src.isRaw()) {
    auto j = static_cast<size_t>(src.Const ? 0 : i);
    if (src.St[j] == kStCode && out.Dict && src.Dict == out.Dict) {
      out.St[static_cast<size_t>(i)] = kStCode;
      out.I[static_cast<size_t>(i)] = src.I[j];
      return true;
    }
  }
  // A false result travels up through blend or maskedStore as their own failure.
  return out.CopyElem(i, &src, i);
}

}  // namespace

// Hands out a zeroed mask sized for the current n. A pooled mask that is too small is freed and
// replaced.
MaskPtr VecScratch::takeMask() {
  auto w = static_cast<size_t>(MaskWords(n));
  MaskPtr m;
  if (!maskPool.empty()) {
    m = std::move(maskPool.back());
    maskPool.pop_back();
  }
  if (m && m->capacity() >= w) {
    // The pooled mask may come from a batch of another size and still holds old bits; resize
    // clears just the words it adds, hence the fill.
    m->resize(w);
    std::fill(m->begin(), m->end(), 0);
  } else {
    m = std::make_unique<RowMask>(w, 0);
  }
  return m;
}

// Gives ownership back to the pool and leaves m null; a null m is accepted. A borrowed pointer
// such as live must be switched before the next takeMask, which may hand out and clear the same
// words.
void VecScratch::releaseMask(MaskPtr& m) {
  if (m) maskPool.push_back(std::move(m));
  m.reset();
}

// Borrows m, whose owner must outlive its use; null stands for all n rows. The count is taken now,
// so a mask edited later needs another call.
void VecScratch::setLive(RowMask* m) {
  live = m;
  liveCount = m ? popCount(*m) : n;
  liveAll = liveCount == n;
}

// Charges the span from spanStart to t as the difference of two prefix sums times the live rows:
// prefixes 10 and 14 with 3 live rows add 12. Call it before live changes, because the whole span
// is charged at one row count. A position out of range charges nothing but still becomes the new
// start.
void VecScratch::flush(std::span<const int32_t> vops, int64_t t) {
  const auto len = static_cast<int64_t>(vops.size());
  if (t >= 0 && t < len && spanStart >= 0 && spanStart < len) {
    int64_t d = vops[static_cast<size_t>(t)] - vops[static_cast<size_t>(spanStart)];
    if (d > 0) charge = satAddPos(charge, satMulPos(d, liveCount));
  }
  spanStart = t;
}

void VecScratch::resetPredicates() {
  for (predPending& p : preds) {
    releaseMask(p.thenMask);
    releaseMask(p.elseMask);
  }
  preds.clear();
  releaseMask(faulted);
  releaseMask(baseLive);
  live = nullptr;
  liveAll = true;
  liveCount = n;
  anyFault = false;
}

// Runs at the first statement condition. Statements need a real mask in place of null, since
// joinIf writes the surviving rows into the enclosing one.
void VecScratch::initPredicates() {
  releaseMask(faulted);
  releaseMask(baseLive);
  baseLive = takeMask();
  for (size_t k = 0; k < baseLive->size(); k++) (*baseLive)[k] = tailMask(n, k);
  faulted = takeMask();
  setLive(baseLive.get());
  anyFault = false;
}

// The flush charges the instructions before the path at the old row count. The region keeps the
// old mask and counts for endPaths, and owns the new mask only if owned is given; for value
// conditionals the pending blend owns it.
void VecScratch::openPathAs(std::span<const int32_t> vops, int64_t at, int32_t end, RowMask* mask, MaskPtr owned) {
  flush(vops, at);
  paths.push_back(pathRegion{end, live, liveAll, liveCount, std::move(owned)});
  setLive(mask);
}

void VecScratch::endPaths(std::span<const int32_t> vops, int64_t at) {
  // Nested paths can end at the same instruction, so they are closed from the inside out; a
  // repeated flush at one position adds nothing.
  while (!paths.empty() && paths.back().end == at) {
    flush(vops, at);
    pathRegion& p = paths.back();
    live = p.saved;
    liveAll = p.savedAll;
    liveCount = p.savedCount;
    releaseMask(p.owned);
    paths.pop_back();
  }
}

// Opens the next arm of the innermost value conditional once at reaches its start. The result is
// the position to go on from and whether an arm was skipped; after a skip that position can itself
// be the start of the next arm.
std::pair<int64_t, bool> VecScratch::condPathAt(std::span<const int32_t> vops, int64_t at) {
  if (blends.empty()) return {at, false};
  blendPending& b = blends.back();
  const int64_t arms = b.tern ? 2 : 4;
  if (!b.cond || b.nextPath >= arms) return {at, false};
  const int64_t k = b.nextPath;
  // Ternary bounds are start and end pairs with an instruction between the arms, while ifThenElse
  // arms lie back to back and share their bounds.
  const int64_t start = b.tern ? b.bounds[2 * k] : b.bounds[k];
  if (at != start) return {at, false};
  b.nextPath++;
  RowMask* m = b.masks[k].get();
  if (anyBit(*m)) {
    openPathAs(vops, at, b.tern ? b.bounds[2 * k + 1] : b.bounds[k + 1], m, nullptr);
    return {at, false};
  }
  // No row takes this arm: a placeholder keeps one stack entry per arm.
  Vec* v = push();
  v->Const = true;
  v->St[0] = kStUndef;
  // Charges up to the arm while spanStart still marks the earlier code; the reverse order would
  // lose that charge.
  flush(vops, at);
  const int64_t next = b.tern ? b.bounds[2 * k + 2] : b.bounds[k + 1];
  spanStart = next;  // the skipped arm runs for no row
  return {next, true};
}

// Inner blends sit on top and go first, because their result is an arm of the blend around them.
// The masks return to the pool even when a blend fails.
bool VecScratch::applyBlends(int64_t at) {
  while (!blends.empty() && blends.back().target == at) {
    blendPending p = std::move(blends.back());
    blends.pop_back();
    bool ok = blend(p);
    for (MaskPtr& m : p.masks) releaseMask(m);
    if (!ok) return false;
  }
  return true;
}

// Selects with bit operations on the Hi and Lo planes; all inputs must already be masks, except a
// condition, which condStatePlanes splits from any form.
bool VecScratch::blendMasks(blendPending& p, Vec* first, Vec* const* arms, int64_t count, Vec& out) {
  const auto w = static_cast<size_t>(MaskWords(n));
  out.Hi.resize(w);
  out.Lo.resize(w);
  if (!p.cond) {
    for (size_t k = 0; k < w; k++) {
      // u marks the rows where the left value is undefined. Such a row, (1, 0), with a true right
      // value, (0, 1), comes out as (0, 1); the other rows keep the left bits.
      uint64_t u = first->Hi[k] & ~first->Lo[k];
      out.Hi[k] = (first->Hi[k] & ~u) | (arms[0]->Hi[k] & u);
      out.Lo[k] = (first->Lo[k] & ~u) | (arms[0]->Lo[k] & u);
    }
  } else {
    MaskPtr st[4];
    for (MaskPtr& m : st) m = takeMask();
    // The states are computed afresh because the masks in p were cut to the live rows and, for a
    // ternary, had the undefined rows added to both arms. Here each row must select exactly one
    // source.
    condStatePlanes(*first, n, *st[0], *st[1], *st[2], *st[3]);
    for (size_t k = 0; k < w; k++) {
      uint64_t hi = 0, lo = 0;
      const int64_t arms2 = p.tern ? 2 : count;
      for (int64_t a = 0; a < arms2; a++) {
        hi |= (*st[a])[k] & arms[a]->Hi[k];
        lo |= (*st[a])[k] & arms[a]->Lo[k];
      }
      if (p.tern) {
        hi |= (*st[2])[k] | (*st[3])[k];  // undefined (1, 0) and error (1, 1)
        lo |= (*st[3])[k];
      }
      out.Hi[k] = hi;
      out.Lo[k] = lo;
    }
    for (MaskPtr& m : st) releaseMask(m);
  }
  out.Mask = true;
  out.clearTail();
  return true;
}

// Replaces the tested value at base and the arms above it by one result. A ternary with base 2 has
// its arms at 3 and 4, so depth must be 5; any other depth means an arm left no value or too many,
// and the blend fails.
bool VecScratch::blend(blendPending& p) {
  const int64_t count = p.tern ? 2 : p.cond ? 4 : 1;
  if (p.base < 0 || depth != p.base + count + 1) return false;
  Vec* first = stack[static_cast<size_t>(p.base)].get();
  Vec* arms[4] = {};
  // A constant boolean, undefined or error (the exits of ifThenElse, placeholders of
  // empty arms) is a mask at no cost.
  auto asMask = [](Vec* v) {
    if (!v->Mask && v->Const && !v->isRaw() && (v->St[0] == kStBool || v->St[0] == kStUndef || v->St[0] == kStError)) {
      v->toMask();
    }
    return v->Mask;
  };
  // A condition merely selects, so its form does not matter here; the left side of an elvis
  // supplies values itself and must be a mask too.
  bool masks = p.cond || asMask(first);
  for (int64_t k = 0; k < count; k++) {
    arms[k] = stack[static_cast<size_t>(p.base + 1 + k)].get();
    masks = masks && asMask(arms[k]);
  }
  Vec* out = push();
  if (masks) {
    // Every value is a mask: the arms are chosen 64 rows at a time.
    blendMasks(p, first, arms, count, *out);
    // The result was pushed above its inputs so that they stay readable. Swapping it down to base
    // leaves one entry and keeps the other vectors for reuse.
    std::swap(stack[static_cast<size_t>(p.base)], stack[static_cast<size_t>(depth - 1)]);
    depth = p.base + 1;
    return true;
  }
  for (int64_t k = 0; k < count; k++) arms[k]->toData();
  if (!p.cond) {
    first->toData();
    out->Dict = first->Dict;
  }
  // The first dictionary found becomes the result's; copyRow sends codes of another dictionary
  // through CopyElem.
  for (int64_t k = 0; k < count && !out->Dict; k++) out->Dict = arms[k]->Dict;
  for (int64_t i = 0; i < n; i++) {
    const Vec* src = nullptr;
    if (!p.cond) {
      bool undef = !first->isRaw() && first->St[static_cast<size_t>(first->Const ? 0 : i)] == kStUndef;
      src = undef ? arms[0] : first;
    } else {
      int s = rowCondState(*first, i);
      if (!p.tern) {
        // State numbers serve as arm indexes, as the arms lie in the order true, false, undefined,
        // error.
        src = arms[s];
      } else if (s == kCondTrue || s == kCondFalse) {
        src = arms[s == kCondTrue ? 0 : 1];
      } else {
        out->St[static_cast<size_t>(i)] = s == kCondUndefined ? kStUndef : kStError;
        continue;
      }
    }
    if (!copyRow(*out, *src, i)) return false;
  }
  std::swap(stack[static_cast<size_t>(p.base)], stack[static_cast<size_t>(depth - 1)]);
  depth = p.base + 1;
  return true;
}

// Keeps the left operand on the stack and runs the right one for the rows it can still affect. The
// result is the next position, or -1 to give up.
int64_t VecScratch::shortCircuit(std::span<const int32_t> vops, int64_t at, int32_t target, bool isAnd) {
  if (depth < 1) return -1;
  Vec* v = top();
  v->toMask();
  MaskPtr need = takeMask();
  for (size_t k = 0; k < need->size(); k++) {
    // For and, Hi ^ Lo picks true and undefined; for or, ~Lo picks false and undefined. Error rows
    // are decided by the left side in both cases.
    uint64_t w = isAnd ? (v->Hi[k] ^ v->Lo[k]) : ~v->Lo[k];
    (*need)[k] = w & liveWord(live, n, k);
  }
  return pathOrSkip(vops, at, target, std::move(need));
}

int64_t VecScratch::pathOrSkip(std::span<const int32_t> vops, int64_t at, int32_t target, MaskPtr rows) {
  if (anyBit(*rows)) {
    // The pointer is read before the move, after which rows is null.
    RowMask* m = rows.get();
    openPathAs(vops, at + 1, target, m, std::move(rows));
    return at + 1;
  }
  releaseMask(rows);
  flush(vops, at + 1);
  // The span restarts at target, so the jumped code is charged to nobody.
  spanStart = target;
  return target;
}

int64_t VecScratch::elvisTest(std::span<const int32_t> vops, int64_t at, int32_t target) {
  if (depth < 1) return -1;
  MaskPtr u = takeMask();
  undefinedPlanes(*top(), *u, n);
  for (size_t k = 0; k < u->size(); k++) (*u)[k] &= liveWord(live, n, k);
  // With no live undefined row the right side is skipped and the left value already is the result,
  // so no blend is left pending.
  if (anyBit(*u)) {
    blendPending b;
    b.target = target;
    b.base = depth - 1;
    blends.push_back(std::move(b));
  }
  return pathOrSkip(vops, at, target, std::move(u));
}

// Leaves the condition on the stack for blend and records where each arm starts and which live
// rows take it.
bool VecScratch::openValueCond(int64_t at, const condTargets& c, bool tern) {
  if (depth < 1) return false;
  blendPending b;
  b.target = c.end;
  b.base = depth - 1;
  b.cond = true;
  b.tern = tern;
  const int32_t next = static_cast<int32_t>(at + 1);
  if (tern) {
    // The instruction at trueEnd and the last one before end stay outside the arm paths. With at =
    // 4, trueEnd 6, onFalse 7 and end 9 the arms run over 5 to 6 and 7 to 8, ends excluded.
    const int32_t bs[5] = {next, c.trueEnd, c.onFalse, c.end - 1, c.end};
    std::copy(bs, bs + 5, b.bounds);
  } else {
    const int32_t bs[5] = {next, c.onFalse, c.onUndef, c.onError, c.end};
    std::copy(bs, bs + 5, b.bounds);
  }
  for (MaskPtr& m : b.masks) m = takeMask();
  condStatePlanes(*top(), n, *b.masks[0], *b.masks[1], *b.masks[2], *b.masks[3]);
  for (size_t k = 0; k < b.masks[0]->size(); k++) {
    // An undefined ternary condition evaluates both arms before it yields undefined, so its rows
    // are live, and charged, in both.
    if (tern) {
      (*b.masks[0])[k] |= (*b.masks[2])[k];
      (*b.masks[1])[k] |= (*b.masks[2])[k];
    }
    uint64_t l = liveWord(live, n, k);
    for (MaskPtr& m : b.masks) (*m)[k] &= l;
  }
  blends.push_back(std::move(b));
  return true;
}

// Needs c in mask form, where Hi is set for undefined and error alike. Must run while live still
// holds the rows that evaluated the condition.
void VecScratch::markFaults(const Vec& c) {
  bool fresh = false;
  for (size_t k = 0; k < faulted->size(); k++) {
    uint64_t bad = c.Hi[k] & liveWord(live, n, k);
    fresh = fresh || (bad & ~(*faulted)[k]) != 0;
    (*faulted)[k] |= bad;
  }
  if (!fresh) return;
  anyFault = true;
  // Every open if drops the new faulted rows from both arms; otherwise an else arm or a join would
  // bring them back to life.
  for (predPending& p : preds) {
    for (size_t k = 0; k < faulted->size(); k++) {
      (*p.thenMask)[k] &= ~(*faulted)[k];
      (*p.elseMask)[k] &= ~(*faulted)[k];
    }
  }
}

// Pops the condition, splits the live rows into two arms and returns the position of the first arm
// with rows, or the end if neither has any.
int64_t VecScratch::enterIf(std::span<const int32_t> vops, int64_t at, const condTargets& c) {
  if (depth < 1) return -1;
  if (!baseLive) initPredicates();
  flush(vops, at + 1);
  Vec* cv = stack[static_cast<size_t>(--depth)].get();
  cv->toMask();
  predPending p;
  p.thenMask = takeMask();
  p.elseMask = takeMask();
  // Rows with Hi set enter neither arm: of four live rows that are true, false, undefined and
  // error, row 0 goes to then, row 1 to else, and the last two are faulted.
  for (size_t k = 0; k < p.thenMask->size(); k++) {
    uint64_t l = liveWord(live, n, k);
    (*p.thenMask)[k] = cv->Lo[k] & l & ~cv->Hi[k];
    (*p.elseMask)[k] = l & ~cv->Hi[k] & ~cv->Lo[k];
  }
  markFaults(*cv);
  p.elseAt = c.onFalse;
  p.end = c.end;
  p.outer = live;
  preds.push_back(std::move(p));
  predPending& q = preds.back();
  if (anyBit(*q.thenMask)) {
    setLive(q.thenMask.get());
    spanStart = at + 1;
    return at + 1;
  }
  return beginElseArm();
}

// Callers have flushed already, so the span simply restarts here. Setting arm to 1 tells jmpVoid
// that the next jump to the end closes the if.
int64_t VecScratch::beginElseArm() {
  predPending& p = preds.back();
  p.arm = 1;
  if (anyBit(*p.elseMask)) {
    setLive(p.elseMask.get());
    spanStart = p.elseAt;
    return p.elseAt;
  }
  return joinIf();
}

int64_t VecScratch::joinIf() {
  predPending& p = preds.back();
  RowMask* outer = p.outer;
  if (!outer) return -1;
  // Written into the shared mask, so rows faulted inside leave the enclosing mask too.
  for (size_t k = 0; k < outer->size(); k++) (*outer)[k] = (*p.thenMask)[k] | (*p.elseMask)[k];
  releaseMask(p.thenMask);
  releaseMask(p.elseMask);
  const int64_t end = p.end;
  preds.pop_back();
  // The mask was just rewritten, so its rows are counted again.
  setLive(outer);
  spanStart = end;
  return end;
}

// A jump to the end of the innermost if closes its current arm; any other target is refused with
// -1.
int64_t VecScratch::jmpVoid(std::span<const int32_t> vops, int64_t at, int32_t target) {
  if (preds.empty() || preds.back().end != target) return -1;
  flush(vops, at + 1);
  return preds.back().arm == 1 ? joinIf() : beginElseArm();
}

// Runs each time the loop condition has been evaluated. The first arrival opens a region that
// remembers the entry mask; later ones narrow the mask further, so a row that left does not
// return.
int64_t VecScratch::stepLoop(std::span<const int32_t> vops, int64_t at, const condTargets& c) {
  if (depth < 1) return -1;
  if (!baseLive) initPredicates();
  flush(vops, at + 1);
  if (loops.empty() || loops.back().header != c.header) {
    loopRegion r;
    r.header = c.header;
    r.end = c.end;
    r.outer = live;
    r.outerAll = liveAll;
    r.outerCount = liveCount;
    const auto len = static_cast<int64_t>(vops.size());
    int64_t cost = 0;
    if (c.end >= 0 && c.end < len && c.header >= 0 && c.header < len) {
      cost = vops[static_cast<size_t>(c.end)] - vops[static_cast<size_t>(c.header)];
    }
    // A floor of 1 makes the budget below run out even for a loop whose instructions cost nothing.
    r.iterCost = std::max<int64_t>(1, cost);
    r.chargeIn = charge;
    loops.push_back(std::move(r));
  }
  loopRegion& lr = loops.back();
  lr.trips++;
  const int64_t cost = satMulPos(lr.trips, lr.iterCost);
  // Gives up once the trips so far, on top of the largest lane work, exceed the budget of one
  // record.
  if (perRecord < satAddPos(cost, maxLaneWork)) return -1;
  // A loop that keeps only a few rows running still costs whole columns per trip.
  const int64_t dense = satMulPos(cost, n);
  const int64_t spent = charge - lr.chargeIn;
  // With 10000 rows and a trip cost of 5, dense is 100000 at trip 2, and the loop is given up if
  // less than 25000 was charged since entry. On the first trip spent is 0, so the test cannot
  // fire.
  if (dense > kSparseLoopWork && spent > 0 && satMulPos(spent, 4) < dense) return -1;
  Vec* cv = stack[static_cast<size_t>(--depth)].get();
  cv->toMask();
  MaskPtr s = takeMask();
  for (size_t k = 0; k < s->size(); k++) (*s)[k] = liveWord(live, n, k) & ~cv->Hi[k] & cv->Lo[k];
  markFaults(*cv);
  if (anyBit(*s)) {
    // live may point at this mask, so it is released after the survivors and faults are computed
    // and replaced at once.
    releaseMask(lr.owned);
    lr.owned = std::move(s);
    setLive(lr.owned.get());
    spanStart = at + 1;
    return at + 1;
  }
  releaseMask(s);
  int64_t end = endLoop();
  spanStart = end;
  return end;
}

// Restores the entry mask. Once a row has faulted, the faulted rows are removed in place, which
// the enclosing statement sees too, and the count is redone; otherwise the saved counts still
// hold.
int64_t VecScratch::endLoop() {
  loopRegion& lr = loops.back();
  releaseMask(lr.owned);
  if (anyFault && lr.outer) {
    for (size_t k = 0; k < lr.outer->size(); k++) (*lr.outer)[k] &= ~(*faulted)[k];
    setLive(lr.outer);
  } else {
    live = lr.outer;
    liveAll = lr.outerAll;
    liveCount = lr.outerCount;
  }
  const int64_t end = lr.end;
  loops.pop_back();
  return end;
}

// Pops a value and writes it to the live rows of a local; the other rows keep what they had.
bool VecScratch::maskedStore(int32_t slot) {
  if (slot < 0 || depth == 0) return false;
  auto k = static_cast<size_t>(slot);
  if (locals.size() <= k) locals.resize(k + 1);
  if (localsSet.size() <= k) localsSet.resize(k + 1, false);
  if (!locals[k] || locals[k]->n != n) {
    locals[k] = NewVec(n);
    localsSet[k] = false;
  }
  Vec* loc = locals[k].get();
  // The vector may be left from earlier use. Starting it as undefined makes rows that skip this
  // store read undefined, not an old value.
  if (!localsSet[k]) {
    std::fill(loc->St.begin(), loc->St.end(), kStUndef);
    loc->Const = false;
    loc->Mask = false;
    loc->dropRaw();
    loc->Dict = nullptr;
    localsSet[k] = true;
  }
  loc->ensureInts();
  loc->toData();
  loc->materialize();
  Vec* v = stack[static_cast<size_t>(--depth)].get();
  v->ensureInts();
  v->toData();
  if (v->Dict && !loc->Dict) loc->Dict = v->Dict;
  for (int64_t i = 0; i < loc->n; i++) {
    // Rows that are not live may hold meaningless values, so they are not even copied.
    if (isLive(i) && !copyRow(*loc, *v, i)) return false;
  }
  return true;
}

// Runs on the final result: faulted rows went on through the instructions like the others, and
// their value is replaced here.
void VecScratch::applyFaults(Vec& result) {
  if (!anyFault || !faulted) return;
  result.ensureInts();
  result.toData();
  result.materialize();
  for (int64_t i = 0; i < result.n && i < n; i++) {
    if (((*faulted)[static_cast<size_t>(i >> 6)] >> (i & 63)) & 1) result.St[static_cast<size_t>(i)] = kStError;
  }
}

void VecScratch::undefinedPlanes(const Vec& v, RowMask& out, int64_t n) {
  out.assign(static_cast<size_t>(MaskWords(n)), 0);
  if (v.Mask) {
    for (size_t k = 0; k < out.size(); k++) out[k] = v.Hi[k] & ~v.Lo[k] & tailMask(n, k);
    return;
  }
  // Raw columns carry no states and so have no undefined rows; out stays zero.
  if (v.isRaw()) return;
  if (v.Const) {
    if (v.St[0] == kStUndef) {
      for (size_t k = 0; k < out.size(); k++) out[k] = tailMask(n, k);
    }
    return;
  }
  for (int64_t i = 0; i < n; i++) {
    if (v.St[static_cast<size_t>(i)] == kStUndef) setBit(out, i);
  }
}

// Sets each row's bit in exactly one of the four masks, which must be distinct objects.
void VecScratch::condStatePlanes(const Vec& v, int64_t n, RowMask& t, RowMask& f, RowMask& u, RowMask& e) {
  const auto w = static_cast<size_t>(MaskWords(n));
  for (RowMask* m : {&t, &f, &u, &e}) m->assign(w, 0);
  if (v.Mask) {
    for (size_t k = 0; k < w; k++) {
      uint64_t hi = v.Hi[k], lo = v.Lo[k], tail = tailMask(n, k);
      t[k] = ~hi & lo & tail;
      f[k] = ~hi & ~lo & tail;
      u[k] = hi & ~lo & tail;
      e[k] = hi & lo & tail;
    }
    return;
  }
  RowMask* by[4] = {&t, &f, &u, &e};
  // Relies on the branch states being numbered in the order of by.
  for (int64_t i = 0; i < n; i++) setBit(*by[rowCondState(v, i)], i);
}

}  // namespace rovel::vm
