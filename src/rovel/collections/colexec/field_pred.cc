/*
 * Narrows a block's candidate rows to those passing a numeric predicate, and checks the same
 * predicates against single encoded records. narrowByField is the entry for blocks: it compares a
 * whole column into a bit plane where integer tests allow it, and otherwise evaluates row by row
 * over loaded slots or a column scan. Rows whose value lies outside the slot go through
 * escapedCell on each of these paths. The candSet is narrowed in place, and the predScratch must
 * be sized for the block's rows beforehand. A false return means a value stayed undecided or
 * unreadable, and the candidates may then be partly narrowed.
 */
#include "rovel/collections/colexec/field_pred.h"

#include <bit>
#include <cmath>
#include <span>

#include "rovel/collections/vm/simd_compare.h"
#include "rovel/collections/wire/access.h"

namespace rovel::collections {

// The position in kNumCmpOps becomes the code that numCmpFn switches on, so the table and the
// switch must keep the same order.
std::optional<numCmpFn> numCmp(std::string_view op, double v) {
  for (int i = 0; i < static_cast<int>(std::size(kNumCmpOps)); i++) {
    if (kNumCmpOps[i] == op) return numCmpFn{i, v};
  }
  return std::nullopt;
}

// One test that cannot be lowered refuses the whole list, since a shortened conjunction would let
// extra rows through.
std::optional<std::vector<intTest>> lowerIntTests(const std::vector<zoneTest>& tests) {
  constexpr double kLim = 4611686018427387904.0;  // 2^62
  std::vector<intTest> out;
  for (const zoneTest& t : tests) {
    if (t.vals.size() != 1) return std::nullopt;
    const double v = t.vals[0];
    // Written as a negated range so that NaN, which fails both comparisons, is refused along with
    // infinities. The bound also keeps the cast to int64 below in range.
    if (!(v > -kLim && v < kLim)) return std::nullopt;
    std::string op = t.op;
    // An integer x is never NaN and v was just shown not to be, so the negation is the opposite
    // comparison: x !< 7 is x >= 7.
    if (op == "!<") op = ">=";
    else if (op == "!>") op = "<=";
    else if (op == "!<=") op = ">";
    else if (op == "!>=") op = "<";
    // Floor, not truncation, keeps negative literals right: x <= -3.5 becomes x <= -4, where
    // truncating to -3 would admit -3.
    const double fl = std::floor(v);
    if (fl != v) {
      // x < 3.5 holds exactly for x <= 3; x >= 3.5 for x > 3.
      if (op == "<") op = "<=";
      else if (op == ">=") op = ">";
      else if (op != ">" && op != "<=") return std::nullopt;
    } else if (op != "<" && op != "<=" && op != ">" && op != ">=" && op != "==" && op != "!=") {
      // A fractional literal under == or != also has no integer form here and is refused above.
      return std::nullopt;
    }
    out.push_back(intTest{op, static_cast<std::int64_t>(fl)});
  }
  return out;
}

// Storage may be longer than this block needs. Only the first words() entries are cleared, and the
// rest may hold stale bits that no method reads.
void candSet::reset(int rows) {
  n = std::max(rows, 0);
  const std::size_t k = words();
  if (w.size() < k) w.resize(k);
  std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k), 0);
  live = 0;
}

void candSet::setAll(int rows) {
  reset(rows);
  const std::size_t k = words();
  for (std::size_t i = 0; i < k; i++) w[i] = ~std::uint64_t{0};
  // The last word is trimmed so bits past n stay zero, which recount relies on. For 70 rows, word
  // 1 keeps its low 6 bits. With n zero there is no last word and the test skips this.
  if (n % 64 != 0) w[k - 1] = (std::uint64_t{1} << (n % 64)) - 1;
  live = n;
}

void candSet::recount() {
  std::int64_t c = 0;
  const std::size_t k = words();
  for (std::size_t i = 0; i < k; i++) c += std::popcount(w[i]);
  live = c;
}

// A plane shorter than the set counts as zeros, dropping those rows. Extra bits in the plane past
// n do no harm, as the set's own bits there are zero.
void candSet::andPlane(const std::vector<std::uint64_t>& plane) {
  const std::size_t k = words();
  for (std::size_t i = 0; i < k; i++) w[i] &= i < plane.size() ? plane[i] : 0;
  recount();
}

void candSet::clear(int r) {
  if (r < 0 || r >= n) return;
  const std::uint64_t bit = std::uint64_t{1} << (r % 64);
  std::uint64_t& word = w[static_cast<std::size_t>(r) / 64];
  // Only a bit that was set lowers live, so clearing a row twice counts once.
  if (word & bit) {
    word &= ~bit;
    live--;
  }
}

// Must run before comparePlane or narrowByRecord, which write through raw pointers into these
// buffers. 700 rows need 700 ints and 11 words per plane. Old contents are kept, not zeroed.
void predScratch::size(int rows) {
  const auto r = static_cast<std::size_t>(std::max(rows, 0));
  const std::size_t k = (r + 63) / 64;
  if (ints.size() < r) ints.resize(r);
  if (plane.size() < k) plane.resize(k);
  if (alt.size() < k) alt.resize(k);
}

bool numColsReadable(const columnarBlock& b, const std::vector<int>& fields, BlockCache* cache) {
  for (int f : fields) {
    if (f < 0 || static_cast<std::size_t>(f) >= b.layout.hotStartW.size()) return false;
    if (b.layout.hotStartW[f] >= 0) continue;
    if (b.layout.coldStartW[f] < 0) return false;
    auto s = b.stream(cache, kStreamColdNum);
    return s.has_value() && *s != nullptr;
  }
  return true;
}

bool slotEscapeFree(const columnarBlock& b, int k) {
  // Blocks hold no computed columns, so only the zone record can tell.
  const auto z = b.zone(k);
  // Without a zone record the answer is false, which costs a per-row check rather than risking a
  // meaningless slot.
  return z && !z->escaped;
}

namespace {

bool escapedIn(const escView& e, int k, int r) {
  // Widened before multiplying so that a large row number times the stride does not overflow 32
  // bits.
  const std::uint64_t at = static_cast<std::uint64_t>(r) * e.stride;
  // A row whose bits lie past the area reads as escaped: its cell reader
  // then refuses it rather than reading a slot.
  if (at + e.esc > e.bits.size()) return true;
  return escBit(e.bits.substr(at, e.esc), static_cast<std::size_t>(k));
}

}  // namespace

bool slotEscaped(const columnarBlock& b, int k, int r) { return escapedIn(b.escapes(), k, r); }

bool candEscapeFree(const columnarBlock& b, int k, const candSet& cand) {
  const escView e = b.escapes();
  for (std::size_t wi = 0; wi < cand.words(); wi++) {
    // m &= m - 1 drops the lowest set bit, so the loop runs once per candidate. Bit 6 of word 1 is
    // row 70.
    for (std::uint64_t m = cand.w[wi]; m != 0; m &= m - 1) {
      if (escapedIn(e, k, static_cast<int>(wi * 64 + static_cast<std::size_t>(std::countr_zero(m))))) return false;
    }
  }
  return true;
}

bool comparePlane(const columnarBlock& b, int k, BlockCache* cache, const std::vector<intTest>& ints,
                  predScratch& sc) {
  const adField& f = b.schema->fields[k];
  const int n = b.n;
  const std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
  std::optional<std::string_view> raw;
  BlockCache::Bytes hold;
  // The kernels are given raw bytes for widths 1, 2 and 4 only; a 6-byte column goes through the
  // widened ints below.
  if (sc.simd && vm::simdAvailable() && (f.width == 1 || f.width == 2 || f.width == 4))
    raw = b.rawColumn(k, cache, &hold);
  bool loaded = false;
  for (std::size_t i = 0; i < ints.size(); i++) {
    // The first test writes the result plane directly, and later ones write alt, which is then
    // ANDed in.
    std::vector<std::uint64_t>& out = i == 0 ? sc.plane : sc.alt;
    const std::span<std::uint64_t> o(out.data(), words);
    bool done = false;
    if (raw) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
      done = vm::CompareRawPlane(ints[i].op, bytes, f.width, f.isUnsigned, ints[i].lit, n, o);
    }
    if (!done) {
      // The ints are loaded at most once, and only when some test was not answered from raw bytes.
      if (!loaded) {
        if (!b.loadIntBatch(k, cache, sc.ints.data())) return false;
        loaded = true;
      }
      if (!vm::CompareIntsPlane(ints[i].op, std::span<const std::int64_t>(sc.ints.data(), static_cast<std::size_t>(n)),
                                ints[i].lit, n, o))
        return false;
    }
    if (i > 0) {
      for (std::size_t j = 0; j < words; j++) sc.plane[j] &= sc.alt[j];
    }
  }
  return true;
}

std::pair<colVal, int> escapedCell(const columnarBlock& b, int r, std::uint32_t id, std::string_view name,
                                   BlockCache* cache, const rowCellFn& fallback) {
  auto got = b.escapedNumCell(r, id, cache);
  // The fallback is asked only for undecided cells; a cell found absent or not numeric is already
  // an answer.
  if (got.second == kCellUndecided && fallback) return fallback(r, id, name);
  return got;
}

namespace {

// Each row set in words, ascending, until fn returns false; false then.
template <typename Fn>
bool eachSetRow(const std::vector<std::uint64_t>& words, std::size_t n, Fn&& fn) {
  for (std::size_t wi = 0; wi < n; wi++) {
    // Works on a copy of the word, so fn may clear bits of the set being walked without disturbing
    // the iteration.
    std::uint64_t m = words[wi];
    while (m != 0) {
      const int r = static_cast<int>(wi * 64 + static_cast<std::size_t>(std::countr_zero(m)));
      m &= m - 1;
      if (!fn(r)) return false;
    }
  }
  return true;
}

void setRowBit(std::vector<std::uint64_t>& words, int r, bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (r % 64);
  std::uint64_t& w = words[static_cast<std::size_t>(r) / 64];
  w = on ? (w | bit) : (w & ~bit);
}

// The candidate rows whose value fails the predicate are cleared; val says
// 1 keep, 0 drop, -1 fail the call.
template <typename ValFn>
bool narrowRows(candSet& cand, ValFn&& val) {
  const bool ok = eachSetRow(cand.w, cand.words(), [&](int r) {
    const int keep = val(r);
    if (keep == 0) setRowBit(cand.w, r, false);
    return keep >= 0;
  });
  // Needed even after a failure, because setRowBit changes words without touching live.
  cand.recount();
  return ok;
}

}  // namespace

// Overwrites the plane's bits at escaped candidate rows with the verdict on their real value, then
// intersects. An undecided cell returns before cand is touched.
bool fixEscapedPlane(const columnarBlock& b, int k, BlockCache* cache, candSet& cand,
                     std::vector<std::uint64_t>& plane, const fieldPred& pred, const rowCellFn& fallback) {
  const bool ok = eachSetRow(cand.w, cand.words(), [&](int r) {
    if (!slotEscaped(b, k, r)) return true;
    auto [v, st] = escapedCell(b, r, pred.fieldID, pred.name, cache, fallback);
    if (st == kCellUndecided) return false;
    // A cell that is absent or not a number fails the predicate, even under != or a negated
    // operator.
    setRowBit(plane, r, st == kCellNum && pred.eval(v.f));
    return true;
  });
  if (!ok) return false;
  cand.andPlane(plane);
  return true;
}

bool narrowByRecord(const columnarBlock& b, int k, BlockCache* cache, const fieldPred& pred, candSet& cand,
                    predScratch& sc) {
  const adField& f = b.schema->fields[k];
  // The slots could not be loaded in one batch, so the scan path delivers them row by row instead.
  if (!b.loadIntBatch(k, cache, sc.ints.data())) return narrowByScan(b, k, cache, cand, pred, sc.fallback);
  const bool isReal = f.kind == kFieldReal;
  return narrowRows(cand, [&](int r) -> int {
    if (slotEscaped(b, k, r)) {
      auto [v, st] = escapedCell(b, r, pred.fieldID, pred.name, cache, sc.fallback);
      if (st == kCellUndecided) return -1;
      return st == kCellNum && pred.eval(v.f) ? 1 : 0;
    }
    return pred.eval(slotColVal(sc.ints[static_cast<std::size_t>(r)], isReal).f) ? 1 : 0;
  });
}

bool narrowByScan(const columnarBlock& b, int k, BlockCache* cache, candSet& cand, const fieldPred& pred,
                  const rowCellFn& fallback) {
  const bool isReal = b.schema->fields[k].kind == kFieldReal;
  bool failed = false;
  auto st = b.scanInt(k, cache, [&](int r, bool inSlot, std::int64_t word) {
    // The callback cannot stop the scan, so once failed is set it ignores the remaining rows. The
    // bound comes before test, which does no range check of its own.
    if (failed || r >= cand.n || !cand.test(r)) return;
    if (!inSlot) {
      auto [v, s] = escapedCell(b, r, pred.fieldID, pred.name, cache, fallback);
      if (s == kCellUndecided) {
        failed = true;
        return;
      }
      if (s != kCellNum || !pred.eval(v.f)) cand.clear(r);
      return;
    }
    if (!pred.eval(slotColVal(word, isReal).f)) cand.clear(r);
  });
  return st.has_value() && !failed;
}

bool narrowByField(const columnarBlock& b, int k, BlockCache* cache, candSet& cand, predScratch& sc,
                   const fieldPred& pred) {
  const adField& f = b.schema->fields[k];
  // Up to 6 bytes an integer converts to double exactly, so integer tests and eval agree. An
  // 8-byte value can exceed 2^53 and round, so it is left to eval. If the plane cannot be made,
  // control falls through to narrowByRecord.
  if (pred.intOK && f.kind == kFieldInt && f.width <= 6 && comparePlane(b, k, cache, pred.ints, sc)) {
    if (slotEscapeFree(b, k)) {
      cand.andPlane(sc.plane);
      return true;
    }
    return fixEscapedPlane(b, k, cache, cand, sc.plane, pred, sc.fallback);
  }
  return narrowByRecord(b, k, cache, pred, cand, sc);
}

std::optional<std::string_view> recordAttr(std::string_view rec, std::uint32_t id, std::string_view name) {
  const wire::Ad ad(rec);
  // Ids mean something only in an interned record; otherwise the attribute is found by its name.
  return ad.Interned() ? ad.Lookup(id) : ad.LookupByName(name);
}

int nodeVerdict(const fieldPred& p, std::optional<std::string_view> node) {
  if (!node) return 0;
  // The cells scans meet most, integers and strings, are literals whenever
  // they read as scalars: no literal is built to tell.
  if (!node->empty()) {
    const auto tag = static_cast<std::uint8_t>((*node)[0]);
    // A string fails outright and an integer is evaluated as a double. If the scalar cannot be
    // read as its tag says, the general path below decides.
    if (tag == wire::TagInt || tag == wire::TagString) {
      const std::optional<wire::ScalarView> s = wire::ScalarValue(*node);
      if (s && s->Kind == (tag == wire::TagInt ? wire::kLitInt : wire::kLitString))
        return s->Kind == wire::kLitInt && p.eval(static_cast<double>(s->Int)) ? 1 : 0;
    }
  }
  if (!wire::IsLiteralNode(*node)) return -1;
  auto v = nodeColVal(*node);
  return v && p.eval(v->f) ? 1 : 0;
}

std::pair<bool, bool> wirePredsMatch(std::string_view rec, const std::vector<fieldPred>& preds) {
  for (const fieldPred& p : preds) {
    const int v = nodeVerdict(p, recordAttr(rec, p.fieldID, p.name));
    // Predicate order matters: a failed one ends the check as decided even if a later attribute is
    // an expression, while an expression met first makes the record undecided.
    if (v <= 0) return {false, v == 0};
  }
  return {true, true};
}

predLookups::predLookups(const std::vector<fieldPred>& preds)
    : found(preds.size(), wire::NameLookup::Status::kAbsent), nodes(preds.size()) {
  keys.reserve(preds.size());
  for (const fieldPred& p : preds) keys.push_back(wire::NameLookup::Key::Of(p.name));
}

std::pair<bool, bool> wirePredsMatch(std::string_view rec, const std::vector<fieldPred>& preds, predLookups& lk) {
  // Interned records are looked up by id, and keys of another length cannot belong to these
  // predicates; both take the plain overload.
  if (preds.empty() || lk.keys.size() != preds.size() || wire::Ad(rec).Interned()) return wirePredsMatch(rec, preds);
  lk.names.Reset(rec);
  lk.names.FindAll(lk.keys.data(), lk.keys.size(), lk.found.data(), lk.nodes.data());
  for (std::size_t i = 0; i < preds.size(); i++) {
    // A record the one pass cannot read is answered as before, name by name.
    if (lk.found[i] == wire::NameLookup::Status::kUnreadable) return wirePredsMatch(rec, preds);
  }
  // Verdicts are taken in the same order as in the plain overload, so both stop at the same
  // predicate with the same answer.
  for (std::size_t i = 0; i < preds.size(); i++) {
    const bool present = lk.found[i] == wire::NameLookup::Status::kFound;
    const int v = nodeVerdict(preds[i], present ? std::optional<std::string_view>(lk.nodes[i]) : std::nullopt);
    if (v <= 0) return {false, v == 0};
  }
  return {true, true};
}

}  // namespace rovel::collections
