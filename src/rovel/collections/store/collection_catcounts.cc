// Index-only group counts: COUNT(*) per value of a categorically indexed
// attribute, read from the segment indexes' value counts, with only the
// frames no index covers decoded. Every obstacle declines; the caller then
// counts another way.
//
// Only an append-only store answers: with updates, a superseded version
// still indexed could stand in for a record that lacks the attribute, and
// the totals would still agree with Len.
#include <cmath>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/index/index_spec.h"
#include "rovel/collections/shard/segment_sidecars.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

// How one attribute is found in the records of one segment.
struct recAttr {
  // Set whichever way the attribute is found, so a lookup that matches on the name has it at hand.
  std::string name;
  bool byName = false;
  std::uint32_t id = 0;
  // False when the segment has no way to name the attribute. The lookup then answers none for
  // every record without touching id, which may hold no usable value.
  bool has = false;
};

// None covers two cases alike: the segment cannot name the attribute, or this record lacks it.
// Callers counting groups decline on either, while a range condition takes it as no match.
std::optional<std::string_view> lookupAttr(const recAttr& a, std::string_view rec) {
  if (!a.has) return std::nullopt;
  const wire::Ad ad(rec);
  return a.byName ? ad.LookupByName(a.name) : ad.Lookup(a.id);
}

// A boolean as 1 or 0, an integer or a real as itself; anything else is no
// number.
std::optional<double> literalFloat(std::string_view node) {
  if (!wire::IsLiteralNode(node)) return std::nullopt;
  auto lit = wire::LiteralValue(node);
  if (!lit) return std::nullopt;
  switch (lit->Kind) {
    case wire::kLitBool: return lit->Bool ? 1.0 : 0.0;
    case wire::kLitInt: return static_cast<double>(lit->Int);
    case wire::kLitReal: return lit->Real;
    default: return std::nullopt;
  }
}

// Returns an owned copy, so the value can key a result map after the record's bytes or the scratch
// buffer behind them are reused.
std::optional<std::string> stringLiteral(std::string_view node) {
  if (!wire::IsLiteralNode(node)) return std::nullopt;
  auto s = wire::StringLiteralValue(node);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Nested parentheses are all stripped, and a null at any level comes back as null, so callers must
// test the result before using it.
const ast::Expr* throughParens(const ast::Expr* e) {
  while (e != nullptr && e->kind() == ast::NodeKind::ParenExpr)
    e = static_cast<const ast::ParenExpr*>(e)->Inner.get();
  return e;
}

std::optional<double> numericLiteral(const ast::Expr* e) {
  e = throughParens(e);
  if (e == nullptr) return std::nullopt;
  if (e->kind() == ast::NodeKind::IntegerLiteral) {
    const std::int64_t v = static_cast<const ast::IntegerLiteral*>(e)->Value;
    // Beyond 2^53 - 1 a double no longer tells neighbouring integers apart: 2^53 + 1 would round
    // to 2^53, and an equality test would accept the wrong value. Such literals are refused rather
    // than rounded.
    constexpr std::int64_t kMax = (std::int64_t{1} << 53) - 1;
    if (v > kMax || v < -kMax) return std::nullopt;
    return static_cast<double>(v);
  }
  if (e->kind() == ast::NodeKind::RealLiteral) return static_cast<const ast::RealLiteral*>(e)->Value;
  return std::nullopt;
}

// A scoped reference is refused, because the record walk looks names up in the record alone and
// has no notion of scope.
std::optional<std::string> plainAttr(const ast::Expr* e) {
  e = throughParens(e);
  if (e == nullptr || e->kind() != ast::NodeKind::AttributeReference) return std::nullopt;
  const auto* r = static_cast<const ast::AttributeReference*>(e);
  if (r->Scope != ast::ScopeNone) return std::nullopt;
  return r->Name;
}

// The order is relied on: conjunctiveRanges indexes its table of operator spellings with these
// values, so a new or moved entry must change both.
enum class rangeOp { lt, gt, le, eq, ge };

struct rangeCond {
  std::string attr;
  rangeOp op;
  double val;
  std::uint32_t id = 0;  // interned id, filled in once the store knows it
};

// Operators outside these five, inequality among them, give none, which makes the whole constraint
// fail to convert.
std::optional<rangeOp> rangeOpOf(ast::BinaryOperator op) {
  switch (op) {
    case ast::BinaryOperator::Lt: return rangeOp::lt;
    case ast::BinaryOperator::Gt: return rangeOp::gt;
    case ast::BinaryOperator::Le: return rangeOp::le;
    case ast::BinaryOperator::Eq: return rangeOp::eq;
    case ast::BinaryOperator::Ge: return rangeOp::ge;
    default: return std::nullopt;
  }
}

// The operator to use once the two sides are swapped: 5 < x is kept as x > 5, and 5 <= x as x >=
// 5. Equality reads the same both ways.
rangeOp mirrored(rangeOp op) {
  switch (op) {
    case rangeOp::lt: return rangeOp::gt;
    case rangeOp::gt: return rangeOp::lt;
    case rangeOp::le: return rangeOp::ge;
    case rangeOp::ge: return rangeOp::le;
    case rangeOp::eq: return rangeOp::eq;
  }
  return op;
}

// Accepts an attribute against a number in either order and stores it with the attribute on the
// left. Two attributes or two literals match neither shape and give none.
std::optional<rangeCond> asRangeCond(const ast::BinaryOp& b) {
  auto op = rangeOpOf(b.Op);
  if (!op) return std::nullopt;
  if (auto a = plainAttr(b.Left.get())) {
    if (auto v = numericLiteral(b.Right.get())) return rangeCond{*a, *op, *v};
  }
  if (auto a = plainAttr(b.Right.get())) {
    if (auto v = numericLiteral(b.Left.get())) return rangeCond{*a, mirrored(*op), *v};
  }
  return std::nullopt;
}

// Flattens a tree of ANDs into out, left to right. One unsuitable leaf fails the whole tree, since
// dropping it would widen the constraint; out may then hold a partial list, which the caller must
// discard. Depth counts ANDs, not parentheses, so a chain leaning left passes with 257 conditions
// and fails with 258.
bool collectRanges(const ast::Expr* e, std::vector<rangeCond>& out, int depth) {
  // Bounded depth: constraints come from callers.
  if (depth > 256) return false;
  e = throughParens(e);
  if (e == nullptr || e->kind() != ast::NodeKind::BinaryOp) return false;
  const auto& b = *static_cast<const ast::BinaryOp*>(e);
  if (b.Op == ast::BinaryOperator::And)
    return collectRanges(b.Left.get(), out, depth + 1) && collectRanges(b.Right.get(), out, depth + 1);
  auto c = asRangeCond(b);
  if (!c) return false;
  out.push_back(std::move(*c));
  return true;
}

}  // namespace

std::optional<std::vector<CatRangeCond>> conjunctiveRanges(const ast::Expr* expr) {
  std::vector<rangeCond> conds;
  if (!collectRanges(expr, conds, 0) || conds.empty()) return std::nullopt;
  std::vector<CatRangeCond> out;
  out.reserve(conds.size());
  for (auto& c : conds) {
    static constexpr const char* kOps[] = {"<", ">", "<=", "==", ">="};
    out.push_back({std::move(c.attr), kOps[static_cast<int>(c.op)], c.val});
  }
  return out;
}

// The bucket is named by its lower bound, rounded towards minus infinity, so negative values do
// not share a bucket with small positive ones. With width 10, 25 falls in 20, and -1 gives
// floor(-0.1) = -1, hence -10. The range test must come before the cast, as converting an
// out-of-range double to an integer is undefined.
std::optional<std::int64_t> catBucketOf(double v, std::int64_t width) {
  if (width <= 0 || !std::isfinite(v)) return std::nullopt;
  const double q = std::floor(v / static_cast<double>(width));
  // A quotient outside 64 bits, or a bound that overflows, is no bucket.
  if (!(q >= -9223372036854775808.0 && q < 9223372036854775808.0)) return std::nullopt;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(q), width, &out)) return std::nullopt;
  return out;
}

namespace {

// The frame walk over [start, end) of one window: fn sees every user
// record, decoded whole, and answers false to decline.
template <typename Fn>
bool walkUserRecords(const Collection& c, std::uint64_t seq, const SegWindow& w, std::uint64_t start,
                     std::uint64_t end, std::string& scratch, Fn&& fn) {
  std::uint64_t pos = start;
  // The window may hold fewer bytes than the caller's end, and the frame reads below rely on end
  // lying inside the data.
  end = std::min<std::uint64_t>(end, w.data.size());
  while (pos + kFrameHeader <= end) {
    if (w.dmg != nullptr) {
      // A position inside a damaged span jumps to the span's end without reading a frame there.
      // Records lost this way are not counted, so they show up only in the caller's comparison
      // with Len.
      if (auto [spanEnd, in] = w.dmg->find(static_cast<std::uint32_t>(pos)); in) {
        // A span that does not move the position forward would loop forever, so it declines.
        if (spanEnd <= pos) return false;
        pos = spanEnd;
        continue;
      }
    }
    const char* f = w.data.data() + pos;
    const std::uint64_t len = LoadU32(f + kOffFrameLen);
    // A zero length ends the walk as a success, not as an error: nothing after it is read.
    if (len == 0) break;
    // Comparing with end - pos avoids any overflow, and a frame reaching past the end declines
    // before its key or record is read.
    if (len % 8 != 0 || len > end - pos) return false;
    const auto off = static_cast<std::uint32_t>(pos);
    // The position moves on before the skips below, which would otherwise revisit the same frame;
    // off keeps the frame's own start.
    pos += len;
    const std::uint32_t flags = LoadU32(f + kOffFlags);
    if (flags & kFlagNotData) continue;
    auto key = recKey(w.data, off);
    // Keys starting with a zero byte are not user records and must stay out of the totals.
    if (key && !key->empty() && (*key)[0] == '\0') continue;
    auto rec = c.wireAt(seq, scratch, false, w, off);
    if (!rec) return false;
    if (!fn(*rec)) return false;
  }
  return true;
}

// One instance serves all shards and windows of a call. total gathers records credited from
// indexes and records walked, to be held against Len at the end.
struct catWalk {
  const Collection& c;
  std::uint32_t catID = 0;
  std::int64_t total = 0;

  // Every value's count from the window's index into credit(value, n); the
  // covered prefix, or none when the enumeration declined.
  template <typename Credit>
  std::optional<std::uint64_t> fromIndex(const SegWindow& w, Credit&& credit) {
    // Without an index the covered prefix is empty, so the caller walks the window from its start.
    if (!w.idx) return 0;
    bool ok = true;
    const bool done = w.idx->catCanonicalValues(catID, [&](std::string_view v) {
      auto n = w.idx->catValueCount(catID, v);
      if (!n) {
        // Stopping the enumeration here is not enough by itself; ok records that a value had no
        // count. Credits already given stay in the caller's map and in total, so callers must drop
        // everything on none.
        ok = false;
        return false;
      }
      credit(v, static_cast<std::int64_t>(*n));
      total += static_cast<std::int64_t>(*n);
      return true;
    });
    if (!ok || !done) return std::nullopt;
    // The index may cover more than this snapshot's window or less; the cap keeps the walk's start
    // within the window's used bytes.
    return std::min<std::uint64_t>(w.used, w.idx->coveredUpto());
  }
};

}  // namespace

// Finds the id by comparing names without regard to ASCII case. Ids listed among the paths are
// passed over, and so are ids whose name cannot be resolved.
std::optional<std::uint32_t> Collection::categoricalAttrID(std::string_view attr) const {
  const IndexSpecPtr s = spec();
  if (!s) return std::nullopt;
  for (std::uint32_t id : s->catIDs) {
    if (s->paths.contains(id)) continue;
    std::string_view name;
    if (s->inlineIDs) {
      auto it = s->names.find(id);
      if (it == s->names.end()) continue;
      name = it->second;
    } else {
      if (!intern_) continue;
      auto [n, ok] = intern_->Name(id);
      if (!ok) continue;
      name = n;
    }
    if (base::AsciiEqualFold(name, attr)) return id;
  }
  return std::nullopt;
}

namespace {

recAttr recAttrIn(const Collection& c, bool inlineNames, std::string_view attr, const SegWindow& w) {
  recAttr a;
  a.name = std::string(attr);
  // A segment's own dictionary takes precedence over the other two ways. If it lacks the name, the
  // answer stays unfound, with no fallback to the store's intern table, whose ids need not agree
  // with it.
  if (auto d = w.seg ? w.seg->dict.load() : nullptr) {
    if (auto id = d->lookup(attr)) {
      a.id = *id;
      a.has = true;
    }
    return a;
  }
  if (inlineNames) {
    a.byName = true;
    a.has = true;
    return a;
  }
  if (c.hasIntern()) {
    auto [id, ok] = c.internTable().LookupID(attr);
    a.id = id;
    a.has = ok;
  }
  return a;
}

}  // namespace

std::pair<Collection::CatCounts, bool> Collection::categoricalGroupCounts(std::string_view attr) const {
  if (!appendOnly_) return {{}, false};
  auto id = categoricalAttrID(attr);
  if (!id) return {{}, false};
  CatCounts out;
  catWalk cw{*this, *id};
  std::string scratch;
  for (std::size_t sh = 0; sh < shards_.size(); sh++) {
    ZonedSnapshot snap = snapshotZoned(sh, nullptr);
    for (const SegWindow& w : snap.windows) {
      // Index counts are credited first, then the walk starts at the prefix returned, so each
      // record is counted from one source only.
      auto prefix = cw.fromIndex(w, [&](std::string_view v, std::int64_t n) { out[std::string(v)] += n; });
      if (!prefix) return {{}, false};
      if (*prefix >= w.used) continue;
      const recAttr ra = recAttrIn(*this, inline_, attr, w);
      const bool ok = walkUserRecords(*this, snap.seq, w, *prefix, w.used, scratch, [&](std::string_view rec) {
        auto node = lookupAttr(ra, rec);
        // A record without the attribute, or with a value that is no string literal, declines the
        // whole call, as it belongs to no group that can be named here.
        if (!node) return false;
        auto s = stringLiteral(*node);
        if (!s) return false;
        out[*s]++;
        cw.total++;
        return true;
      });
      if (!ok) return {{}, false};
    }
  }
  // Records in an indexed prefix that have no indexed value are never credited, so total falls
  // short of Len and the call declines instead of returning a partial answer.
  if (cw.total != Len()) return {{}, false};
  return {std::move(out), true};
}

std::pair<Collection::BucketedCatCounts, bool> Collection::categoricalGroupCountsBucketed(
    std::string_view attr, std::string_view bucketAttr, std::int64_t width) const {
  if (!appendOnly_ || width <= 0 || !intern_) return {{}, false};
  auto id = categoricalAttrID(attr);
  if (!id) return {{}, false};
  auto [bucketID, interned] = intern_->LookupID(bucketAttr);
  if (!interned) return {{}, false};
  const auto [zoneID, zoned] = zoneAttrID(bucketAttr);
  BucketedCatCounts out;
  catWalk cw{*this, *id};
  std::string scratch;
  for (std::size_t sh = 0; sh < shards_.size(); sh++) {
    ZonedSnapshot snap = snapshotZoned(sh, nullptr);
    for (const SegWindow& w : snap.windows) {
      std::optional<std::int64_t> whole;
      if (zoned && w.zones) {
        auto it = w.zones->find(zoneID);
        // An index counts values but cannot split them by bucket, so it is used only if the entire
        // zone lies in one. With width 3600, a zone from 7300 to 10700 gives 7200 at both ends and
        // qualifies; one reaching 10800 does not. Full is required because otherwise the bounds do
        // not speak for every record.
        if (it != w.zones->end() && it->second.Full) {
          auto lo = catBucketOf(it->second.Min, width), hi = catBucketOf(it->second.Max, width);
          if (lo && hi && *lo == *hi) whole = *lo;
        }
      }
      // Stays 0 when no single bucket was found, so the window is walked whole even if it has an
      // index.
      std::uint64_t prefix = 0;
      if (w.idx && whole) {
        auto p = cw.fromIndex(w, [&](std::string_view v, std::int64_t n) { out[*whole][std::string(v)] += n; });
        if (!p) return {{}, false};
        prefix = *p;
      }
      if (prefix >= w.used) continue;
      const recAttr ra = recAttrIn(*this, inline_, attr, w);
      const recAttr rb = recAttrIn(*this, inline_, bucketAttr, w);
      const bool ok = walkUserRecords(*this, snap.seq, w, prefix, w.used, scratch, [&](std::string_view rec) {
        auto node = lookupAttr(ra, rec);
        if (!node) return false;
        auto s = stringLiteral(*node);
        if (!s) return false;
        auto bnode = lookupAttr(rb, rec);
        if (!bnode) return false;
        auto v = literalFloat(*bnode);
        if (!v) return false;
        // NaN, infinities and quotients beyond 64 bits are counted in no bucket.
        if (auto b = catBucketOf(*v, width)) out[*b][*s]++;
        cw.total++;
        return true;
      });
      if (!ok) return {{}, false};
    }
  }
  (void)bucketID;
  if (cw.total != Len()) return {{}, false};
  return {std::move(out), true};
}

namespace {

// The spellings are those conjunctiveRanges writes; anything not matched above the last line is
// treated as >=.
bool holds(const CatRangeCond& c, double x) {
  if (c.op == "<") return x < c.val;
  if (c.op == ">") return x > c.val;
  if (c.op == "<=") return x <= c.val;
  if (c.op == "==") return x == c.val;
  return x >= c.val;
}

// 0 undecided, 1 every record matches, 2 no record matches.
int segmentVerdict(const std::vector<CatRangeCond>& conds, const std::vector<std::optional<std::uint32_t>>& zoneIDs,
                   const SegWindow& w) {
  // For x >= 10 and x < 20, a full zone of 12 to 18 gives 1, a zone of 25 to 30 gives 2 through
  // the second condition, and 5 to 15 gives 0.
  bool all = true;
  for (std::size_t i = 0; i < conds.size(); i++) {
    if (!zoneIDs[i] || !w.zones) return 0;
    auto it = w.zones->find(*zoneIDs[i]);
    if (it == w.zones->end()) return 0;
    const zoneRange& r = it->second;
    const auto& c = conds[i];
    const double v = c.val;
    bool none = false, every = false;
    if (c.op == "<") {
      none = r.Min >= v;
      every = r.Max < v;
    } else if (c.op == ">") {
      none = r.Max <= v;
      every = r.Min > v;
    } else if (c.op == "<=") {
      none = r.Min > v;
      every = r.Max <= v;
    } else if (c.op == "==") {
      none = r.Max < v || r.Min > v;
      every = r.Min == v && r.Max == v;
    } else {
      none = r.Max < v;
      every = r.Min >= v;
    }
    // One condition that no record can meet settles the conjunction, even without Full, as a
    // record lacking the attribute does not match either. This is why a failed every only clears
    // all and lets the loop go on.
    if (none) return 2;
    if (!(r.Full && every)) all = false;
  }
  return all ? 1 : 0;
}

}  // namespace

std::pair<Collection::CatCounts, bool> Collection::categoricalGroupCountsWhere(std::string_view attr,
                                                                               std::string_view constraint) const {
  if (!appendOnly_ || !intern_) return {{}, false};
  auto q = vm::Parse(constraint);
  if (!q || *q == nullptr) return {{}, false};
  auto expr = (*q)->Expr();
  auto conds = conjunctiveRanges(expr.get());
  bool folded = false;
  // A constraint that is not plain ranges gets a second chance in its folded form. That form is
  // accepted only under ctAllProven, and then each window must also be ctFree or the call
  // declines.
  if (!conds) {
    auto f = foldFor(**q);
    if (!f || !ctAllProven()) return {{}, false};
    auto fe = f->Expr();
    conds = conjunctiveRanges(fe.get());
    if (!conds) return {{}, false};
    folded = true;
  }
  auto id = categoricalAttrID(attr);
  if (!id) return {{}, false};
  std::vector<std::optional<std::uint32_t>> zoneIDs;
  for (const auto& c : *conds) {
    if (!intern_->LookupID(c.attr).second) return {{}, false};
    auto [zid, ok] = zoneAttrID(c.attr);
    zoneIDs.push_back(ok ? std::optional<std::uint32_t>(zid) : std::nullopt);
  }
  CatCounts out;
  catWalk cw{*this, *id};
  std::string scratch;
  for (std::size_t sh = 0; sh < shards_.size(); sh++) {
    ZonedSnapshot snap = snapshotZoned(sh, nullptr);
    for (const SegWindow& w : snap.windows) {
      if (folded && !w.ctFree) return {{}, false};
      const int verdict = segmentVerdict(*conds, zoneIDs, w);
      std::uint64_t prefix = 0;
      // With verdict 2 the index is still read, because its records must enter total although none
      // enters out. An undecided window ignores its index: value counts cannot tell which records
      // match.
      if (w.idx && verdict != 0) {
        auto p = cw.fromIndex(w, [&](std::string_view v, std::int64_t n) {
          if (verdict == 1) out[std::string(v)] += n;
        });
        if (!p) return {{}, false};
        prefix = *p;
      }
      if (prefix >= w.used) continue;
      const recAttr ra = recAttrIn(*this, inline_, attr, w);
      std::vector<recAttr> rc;
      for (const auto& c : *conds) rc.push_back(recAttrIn(*this, inline_, c.attr, w));
      // The tail is walked even when nothing in it can match, since its records still have to be
      // counted towards Len.
      const bool skip = verdict == 2;
      const bool ok = walkUserRecords(*this, snap.seq, w, prefix, w.used, scratch, [&](std::string_view rec) {
        auto node = lookupAttr(ra, rec);
        if (!node) return false;
        auto s = stringLiteral(*node);
        if (!s) return false;
        bool match = true;
        for (std::size_t i = 0; i < conds->size() && match; i++) {
          auto cn = lookupAttr(rc[i], rec);
          if (!cn) {
            match = false;
            break;
          }
          // An expression where a literal belongs cannot be judged here.
          if (!wire::IsLiteralNode(*cn)) return false;
          auto x = literalFloat(*cn);
          // A literal that is no number, such as a string, fails the condition without declining.
          match = x && holds((*conds)[i], *x);
        }
        if (match && !skip) out[*s]++;
        // Counts matching and other records alike, because total is compared with the size of the
        // store, not with the size of the result.
        cw.total++;
        return true;
      });
      if (!ok) return {{}, false};
    }
  }
  if (cw.total != Len()) return {{}, false};
  return {std::move(out), true};
}

}  // namespace rovel::collections
