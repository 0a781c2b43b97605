#include "rovel/collections/aggregate/index_count.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/index/index_read.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/ranges.h"
#include "rovel/collections/index/val_walk.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/probe.h"
#include "rovel/collections/vm/query.h"

namespace rovel::collections {

namespace {

postingsShape shapeOf(const vm::Query& q, std::vector<vm::Probe>* comparisons);

// 2^53: from here on one posted double stands for several integers.
constexpr double kExactDouble = 9007199254740992.0;

// How many records a count may check one by one before it declines.
std::uint64_t memberLimit(const Collection& c, double share) { return PostingsCheckLimit(c.Len(), share); }

// What a count's candidate source keeps across the windows it is asked for.
class countSource : public candidateSource {
 public:
  std::uint64_t snapshot = 0;  // the walked shard's
  mutable bool failed = false;
  mutable std::uint64_t left = 0;  // records it may still check or read

  // A tail index's extent is read record by record: the counts vouch for
  // postings of the window's own index only.
  const readIndex* tail(const readIndex&, const SegWindow&) const override { return nullptr; }
  std::optional<Bitmap> tailCandidates(const readIndex&) const override { return std::nullopt; }

 protected:
  // Takes n from the records left; false, and the count failed, when that is
  // more than are left.
  bool spend(std::uint64_t n) const {
    if (n > left) {
      failed = true;
      return false;
    }
    left -= n;
    return true;
  }
};

// The records src leaves to read, read and judged over every shard's
// snapshot: how many the query matches, or none once src failed. stats,
// when given, gets the walk's counters.
std::optional<std::int64_t> readCandidates(const Collection& c, const std::vector<Shard::Snapshot>& snaps,
                                           const queryPlan& qp, countSource& src, ScanStats* stats) {
  ScanStats own;
  std::int64_t n = 0;
  // One walker for every shard, made at the first candidate: a count the
  // postings answer whole reads none, and making one costs more than the
  // postings' walk of a small range.
  std::optional<TaskWalker> walker;
  for (const auto& snap : snaps) {
    src.snapshot = snap.seq;
    own.SegmentsTotal += static_cast<std::int64_t>(snap.windows.size());
    forEachCandidateRef(snap.seq, snap.windows, src, false, &own, [&](const SegWindow& w, std::uint32_t off) {
      if (src.failed) return false;
      if (!walker) walker.emplace(c, qp.scan(), false);
      return walker->visitRef(snap.seq, w, off, [&](std::string_view, std::string_view) {
        n++;
        return true;
      });
    });
    if (src.failed) return std::nullopt;
  }
  if (walker) own.addRecordCounters(walker->stats());
  if (stats != nullptr) stats->Add(own);
  return n;
}

bool comparison(std::string_view op) { return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "=="; }

// One comparison of the query, its operator decoded once: every posted key
// of the range is tested against each.
struct keyTest {
  enum class cmp : std::uint8_t { lt, le, gt, ge, eq };
  cmp op = cmp::eq;
  double x = 0;

  static keyTest of(std::string_view op, double x) {
    keyTest t;
    t.x = x;
    if (op == "<") t.op = cmp::lt;
    else if (op == "<=") t.op = cmp::le;
    else if (op == ">") t.op = cmp::gt;
    else if (op == ">=") t.op = cmp::ge;
    return t;
  }
  bool admits(double k) const {
    switch (op) {
      case cmp::lt: return k < x;
      case cmp::le: return k <= x;
      case cmp::gt: return k > x;
      case cmp::ge: return k >= x;
      case cmp::eq: break;
    }
    return k == x;
  }
};

// The delta frames of a window's covered extent, or none: shared with the
// cache that holds them, so that a window without any costs no copy.
const Bitmap* deltasOf(const Collection& c, std::uint32_t upto, const SegWindow& w,
                       std::shared_ptr<const Bitmap>& hold) {
  hold = deltaFrames(c, upto, w);
  return hold != nullptr && !hold->empty() ? hold.get() : nullptr;
}

// The candidates of one window are what the postings cannot vouch for; what
// they vouch for is counted on the way, checked only on its frame.
class postingsSource final : public countSource {
 public:
  postingsSource(const Collection& c, const probeList& probes, std::vector<keyTest> tests)
      : c_(c), probes_(probes), tests_(std::move(tests)) {}

  mutable std::int64_t counted = 0;

  const readIndex* index(const SegWindow& w) const override { return windowIndex(probes_, false, w); }

  std::optional<Bitmap> prefix(const readIndex& idx, ScanStats* stats, const SegWindow& w) const override {
    const std::uint32_t upto = idx.coveredUpto();
    const std::uint64_t covered = std::min<std::uint64_t>(upto, w.used);
    const usableProbe& p = probes_[0];
    // No posted key of the window lies in the range and the attribute has no
    // exceptions there (the index's own proof, which indexed reads skip a
    // window on): nothing of the prefix can match but what a delta frame
    // inherits. Most windows of a narrow range are such, and walking their
    // keys and exceptions is most of what the count would do with them.
    std::shared_ptr<const Bitmap> held;
    if (!matchesNothing(p) && idx.skipsPrefix(probes_)) {
      const Bitmap* d = deltasOf(c_, upto, w, held);
      Bitmap check = d != nullptr ? *d : Bitmap();
      if (stats != nullptr) {
        stats->SegmentsIndexSkipped++;
        stats->IndexCandidates += static_cast<std::int64_t>(check.cardinality());
      }
      if (!spend(check.cardinality())) return std::nullopt;
      return check;
    }
    postingUnion certainU, checkU;
    const bool walked = walkValRangeUnion(idx, p.attrID, p, [&](double key) -> postingUnion* {
      for (const keyTest& t : tests_) {
        if (!t.admits(key)) return nullptr;
      }
      // A boolean is posted as 0 or 1, and past 2^53 the key is rounded:
      // those records are judged on their values.
      if (key == 0.0 || key == 1.0 || std::fabs(key) >= kExactDouble) return &checkU;
      return &certainU;
    });
    Bitmap certain = certainU.take(), check = checkU.take();
    auto exc = valExceptions(idx, p.attrID);
    if (!walked || !exc) {
      failed = true;
      return std::nullopt;
    }
    check.orWith(*exc);
    // A delta frame's postings may lack what it inherits.
    if (const Bitmap* d = deltasOf(c_, upto, w, held)) {
      certain.andNotWith(*d);
      check.orWith(*d);
    }
    if (stats != nullptr) {
      stats->SegmentsIndexed++;
      stats->IndexCandidates += static_cast<std::int64_t>(certain.cardinality() + check.cardinality());
    }
    if (!spend(certain.cardinality() + check.cardinality())) return std::nullopt;
    forEachMember(certain, [&](std::uint32_t off) {
      if (off >= covered) return false;  // members ascend; the tail is read on its own
      if (w.dmg != nullptr && w.dmg->find(off).second) {
        check.add(off);  // the read counts what it cannot read
        return true;
      }
      if (!visibleAt(w, off, snapshot)) return true;
      auto key = recKey(w.data, off);
      if (!key) {
        check.add(off);
        return true;
      }
      if (!key->empty() && (*key)[0] == '\0') return true;  // a system record
      counted++;
      return true;
    });
    return check;
  }

 private:
  const Collection& c_;
  const probeList& probes_;
  std::vector<keyTest> tests_;
};

// Bytes of records read in full that never make a count decline: a few
// tails too short for the indexes to be extended over.
constexpr std::uint64_t kSmallUncovered = 64 << 10;

// Whether a count through probes would read more than share of the table's
// records in full (and more than kSmallUncovered): the windows without a
// usable index and the tails past their coverage. Windows marked in skip
// (a zone map rules them out, so nothing of them is read) count only
// towards the table's records.
bool readsTooMuch(const std::vector<Shard::Snapshot>& snaps, const probeList& probes, double share,
                  const std::vector<std::vector<bool>>* skip = nullptr) {
  std::uint64_t used = 0, uncovered = 0;
  for (std::size_t s = 0; s < snaps.size(); s++) {
    const auto& ws = snaps[s].windows;
    for (std::size_t i = 0; i < ws.size(); i++) {
      const SegWindow& w = ws[i];
      used += w.used;
      if (skip != nullptr && (*skip)[s][i]) continue;
      const readIndex* idx = windowIndex(probes, false, w);
      const std::uint64_t covered = idx == nullptr ? 0 : std::min<std::uint64_t>(idx->coveredUpto(), w.used);
      uncovered += w.used - covered;
    }
  }
  return uncovered > kSmallUncovered && static_cast<double>(uncovered) > share * static_cast<double>(used);
}

// Whether the planner's estimate of the candidates of probe (one shard's
// index estimates over the windows skip leaves, scaled by the shard's
// currentShare, as estimateCandidatesMany makes it) is known and more than
// limit. Made from the count's own snapshots, so that no window is pinned or
// judged on its zone map twice; the shares, which look at every window's
// index, are taken only when the plain sum exceeds the limit, since each is
// at most 1.
bool estimateOver(const Collection& c, const std::vector<Shard::Snapshot>& snaps, const usableProbe& probe,
                  const std::vector<std::vector<bool>>& skip, double limit) {
  const std::vector<usableProbe> one{probe};
  std::vector<double> shardEst(snaps.size(), 0.0), est;
  std::vector<bool> known(1, false);
  double raw = 0;
  for (std::size_t s = 0; s < snaps.size(); s++) {
    shardRawEstimates(one, snaps[s].windows, [&](std::size_t i, const SegWindow&) { return skip[s][i]; }, est,
                      known);
    shardEst[s] = est[0];
    raw += est[0];
  }
  if (!known[0] || raw <= limit) return false;
  double total = 0;
  for (std::size_t s = 0; s < snaps.size(); s++) total += shardEst[s] * currentShare(c.shard(s), snaps[s]);
  return total > limit;
}

// Whether the window's own index proves that no record of it is counted:
// it covers the whole window, its statistics rule the probe out (so that its
// estimate is 0 as well) and no delta frame inherits the attribute. The
// walk would check nothing in such a window; leaving it out of the estimate
// and the walk spares looking it up two more times. Most windows of a
// narrow range on a growing attribute are such.
bool indexRulesOut(const Collection& c, const probeList& probes, const SegWindow& w) {
  const usableProbe& p = probes[0];
  if (matchesNothing(p)) return false;  // the walk still judges the exceptions
  const readIndex* idx = windowIndex(probes, false, w);
  if (idx == nullptr || idx->coveredUpto() < w.used) return false;
  const auto* prim = dynamic_cast<const indexPrimitives*>(idx);
  if (prim == nullptr || !indexCanSkip(*prim, p)) return false;
  std::shared_ptr<const Bitmap> held;
  return deltasOf(c, idx->coveredUpto(), w, held) == nullptr;
}

}  // namespace

std::optional<postingsCount> CountFromPostings(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                               bool keyless, ScanStats* stats, double maxReadShare) {
  if (q == nullptr || c.hasParents() || !c.hasIntern()) return std::nullopt;
  const IndexSpecPtr spec = c.spec();
  if (!spec) return std::nullopt;
  std::vector<vm::Probe> probes;  // the comparisons, from the shape's own look at the query
  const postingsShape shape = shapeOf(*q, &probes);
  if (shape.attr.empty() || shape.noNumber) return std::nullopt;
  const std::string attr = shape.attr;
  if (c.SealsValues() && c.shouldEncrypt(attr)) return std::nullopt;
  if (keyless && (hiddenFromKeyless(c, q.get(), attr) || !keylessReadsAsFull(c, q))) return std::nullopt;
  std::optional<std::uint32_t> id;
  std::vector<keyTest> tests;
  for (const vm::Probe& p : probes) {
    const auto pid = probeAttrID(c, *spec, p);
    if (!pid || (id && *id != *pid)) return std::nullopt;
    id = pid;
    const auto u = valUsable(*pid, p);
    if (!u || u->cat || u->inexact || u->unsat || u->fvals.size() != 1 || !u->hiOp.empty() || std::isnan(u->fvals[0]))
      return std::nullopt;
    tests.push_back(keyTest::of(p.Op, u->fvals[0]));
  }
  // The planner's one range over the attribute (its indexes caught up): the
  // keys walked, each then tested against every comparison.
  const queryPlan qp = newQueryPlan(c, q, nullptr, keyless);
  const readPlan rp = planReadQuery(c, qp);
  const probeList& usable = rp.probes;
  if (usable.size() != 1 || usable[0].cat || usable[0].compOnly || usable[0].text || usable[0].attrID != *id)
    return std::nullopt;

  // One snapshot of every shard serves the whole count. A window whose zone
  // map rules the range out holds no record the count takes: it is judged
  // once, left out of the estimate and of what the count would read, and
  // dropped before its index is asked, as an indexed read drops it. Most
  // windows of a narrow range on a growing attribute are.
  const auto scope = c.queryScope(q.get());
  std::vector<Shard::Snapshot> snaps;
  snaps.reserve(c.shardCount());
  // Windows the count leaves unwalked: those a zone map rules out, and those
  // their own index does (indexRulesOut), counted apart as the walk would.
  std::vector<std::vector<bool>> pruned(c.shardCount());
  std::int64_t prunedN = 0, ruledOutN = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    snaps.push_back(c.shard(s).snapshot());
    const auto& ws = snaps.back().windows;
    pruned[s].resize(ws.size(), false);
    for (std::size_t i = 0; i < ws.size(); i++) {
      if (scope != nullptr && c.zoneScopeExcludes(scope.get(), ws[i])) {
        pruned[s][i] = true;
        prunedN++;
      } else if (indexRulesOut(c, usable, ws[i])) {
        pruned[s][i] = true;
        ruledOutN++;
      }
    }
  }
  if (readsTooMuch(snaps, usable, maxReadShare, &pruned)) return std::nullopt;
  // The walk would check its whole share before it found it spent: decline
  // on the planner's estimate first, as EXPLAIN does.
  const std::uint64_t limit = memberLimit(c, maxReadShare);
  if (estimateOver(c, snaps, usable[0], pruned, static_cast<double>(limit))) return std::nullopt;
  if (prunedN + ruledOutN > 0) {
    for (std::size_t s = 0; s < snaps.size(); s++) {
      std::size_t i = 0;
      snaps[s].windows.dropIf([&](const SegWindow&) { return pruned[s][i++]; });
    }
  }
  if (stats != nullptr) {
    stats->SegmentsTotal += prunedN;
    stats->SegmentsPruned += prunedN;
  }

  postingsSource src(c, usable, std::move(tests));
  src.left = limit;
  const auto read = readCandidates(c, snaps, qp, src, stats);
  if (!read) return std::nullopt;
  if (stats != nullptr) {
    stats->SegmentsTotal += ruledOutN;
    stats->SegmentsIndexSkipped += ruledOutN;
  }
  return postingsCount{src.counted + *read, src.counted};
}

namespace {

namespace ast = rovel::ast;

const ast::Expr* unparen(const ast::ExprPtr& e) {
  const ast::Expr* x = e.get();
  while (x != nullptr && x->kind() == ast::NodeKind::ParenExpr) x = ast::As<ast::ParenExpr>(*x).Inner.get();
  return x;
}

const ast::BinaryOp* binaryOf(const ast::Expr* e, ast::BinaryOperator op) {
  if (e == nullptr || e->kind() != ast::NodeKind::BinaryOp) return nullptr;
  const auto& b = ast::As<ast::BinaryOp>(*e);
  return b.Op == op ? &b : nullptr;
}

// The plain attribute e names, else empty.
std::string attrOf(const ast::Expr* e) {
  if (e == nullptr || e->kind() != ast::NodeKind::AttributeReference) return {};
  const auto& r = ast::As<ast::AttributeReference>(*e);
  return r.Scope == ast::ScopeNone ? r.Name : std::string();
}

// A number literal, negated or not: its value, and whether it is an integer.
std::optional<std::pair<double, bool>> literalOf(const ast::Expr* e) {
  if (e == nullptr) return std::nullopt;
  if (e->kind() == ast::NodeKind::IntegerLiteral)
    return std::pair{static_cast<double>(ast::As<ast::IntegerLiteral>(*e).Value), true};
  if (e->kind() == ast::NodeKind::RealLiteral) return std::pair{ast::As<ast::RealLiteral>(*e).Value, false};
  return std::nullopt;
}

// (P) =!= true: P.
const ast::Expr* notTrue(const ast::ExprPtr& e) {
  const ast::BinaryOp* b = binaryOf(unparen(e), ast::BinaryOperator::Isnt);
  if (b == nullptr) return nullptr;
  const ast::Expr* r = unparen(b->Right);
  if (r == nullptr || r->kind() != ast::NodeKind::BooleanLiteral || !ast::As<ast::BooleanLiteral>(*r).Value)
    return nullptr;
  return unparen(b->Left);
}

bool callOn(const ast::Expr* e, std::string_view fn, std::string_view attr) {
  if (e == nullptr || e->kind() != ast::NodeKind::FunctionCall) return false;
  const auto& f = ast::As<ast::FunctionCall>(*e);
  return base::AsciiEqualFold(f.Name, fn) && f.Args.size() == 1 && base::AsciiEqualFold(attrOf(unparen(f.Args[0])), attr);
}

bool comparisonOp(ast::BinaryOperator op) {
  using enum ast::BinaryOperator;
  return op == Lt || op == Le || op == Gt || op == Ge;
}

ast::BinaryOperator negation(ast::BinaryOperator op) {
  using enum ast::BinaryOperator;
  switch (op) {
    case Lt: return Ge;
    case Le: return Gt;
    case Gt: return Le;
    default: return Lt;
  }
}

// The attribute of a query of the shape CountNoNumber answers, else empty.
std::string noNumberAttr(const ast::ExprPtr& expr) {
  const auto parts = vm::conjunctsOf(expr);
  if (parts.size() != 2) return {};
  const ast::Expr* p = notTrue(parts[0]);
  const ast::Expr* n = notTrue(parts[1]);
  const ast::BinaryOp* both = binaryOf(p, ast::BinaryOperator::And);
  if (both == nullptr || n == nullptr || n->kind() != ast::NodeKind::BinaryOp) return {};
  const ast::BinaryOp* kinds = binaryOf(unparen(both->Left), ast::BinaryOperator::Or);
  const ast::Expr* cmp = unparen(both->Right);
  if (kinds == nullptr || cmp == nullptr || cmp->kind() != ast::NodeKind::BinaryOp) return {};
  const auto& c1 = ast::As<ast::BinaryOp>(*cmp);
  const auto& c2 = ast::As<ast::BinaryOp>(*n);
  const std::string attr = attrOf(unparen(c1.Left));
  if (attr.empty() || !base::AsciiEqualFold(attrOf(unparen(c2.Left)), attr)) return {};
  if (!callOn(unparen(kinds->Left), "isInteger", attr) || !callOn(unparen(kinds->Right), "isReal", attr)) return {};
  if (!comparisonOp(c1.Op) || c2.Op != negation(c1.Op)) return {};
  // The same number on both sides: then every number fails one test or the
  // other.
  const auto l1 = literalOf(unparen(c1.Right));
  const auto l2 = literalOf(unparen(c2.Right));
  if (!l1 || !l2 || *l1 != *l2 || std::isnan(l1->first)) return {};
  return attr;
}

// The candidates of one window: every record the postings hold no number
// for, and those under the keys a boolean is posted as.
class noNumberSource final : public countSource {
 public:
  noNumberSource(const Collection& c, const probeList& absent) : c_(c), absent_(absent) {}

  const readIndex* index(const SegWindow& w) const override { return windowIndex(absent_, false, w); }

  std::optional<Bitmap> prefix(const readIndex& idx, ScanStats* stats, const SegWindow& w) const override {
    const auto* prim = dynamic_cast<const indexPrimitives*>(&idx);
    if (prim == nullptr) {
      failed = true;
      return std::nullopt;
    }
    Bitmap check = prim->probeOffsets(absent_[0]);
    usableProbe bools = absent_[0];
    bools.op = ">=";
    bools.fvals = {0.0};
    bools.hiOp = "<=";
    bools.hiVal = 1.0;
    const bool walked = walkValRange(idx, bools.attrID, bools, [&](double key, const Bitmap& records) {
      if (key == 0.0 || key == 1.0) check.orWith(records);
      return true;
    });
    if (!walked) {
      failed = true;
      return std::nullopt;
    }
    std::shared_ptr<const Bitmap> held;
    if (const Bitmap* d = deltasOf(c_, idx.coveredUpto(), w, held)) check.orWith(*d);
    if (stats != nullptr) {
      stats->SegmentsIndexed++;
      stats->IndexCandidates += static_cast<std::int64_t>(check.cardinality());
    }
    if (!spend(check.cardinality())) return std::nullopt;
    return check;
  }

 private:
  const Collection& c_;
  const probeList& absent_;
};

}  // namespace

std::optional<postingsCount> CountNoNumber(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                           bool keyless, ScanStats* stats, double maxReadShare) {
  if (q == nullptr || c.hasParents() || !c.hasIntern()) return std::nullopt;
  const IndexSpecPtr spec = c.spec();
  if (!spec) return std::nullopt;
  const postingsShape shape = PostingsCountShape(*q);
  if (shape.attr.empty() || !shape.noNumber) return std::nullopt;
  const std::string attr = shape.attr;
  if (c.SealsValues() && c.shouldEncrypt(attr)) return std::nullopt;
  if (keyless && (hiddenFromKeyless(c, q.get(), attr) || !keylessReadsAsFull(c, q))) return std::nullopt;
  vm::Probe absent;
  absent.Attr = attr;
  absent.Op = "absent";
  const auto id = probeAttrID(c, *spec, absent);
  if (!id) return std::nullopt;
  usableProbe u;
  u.attrID = *id;
  u.attr = attr;
  u.op = "absent";
  const probeList probes{u};

  std::vector<Shard::Snapshot> snaps;
  snaps.reserve(c.shardCount());
  for (std::size_t s = 0; s < c.shardCount(); s++) snaps.push_back(c.shard(s).snapshot());
  for (const auto& snap : snaps)
    for (const SegWindow& w : snap.windows)
      if (w.dmg != nullptr && !w.dmg->spans().empty()) return std::nullopt;
  if (readsTooMuch(snaps, probes, maxReadShare)) return std::nullopt;

  const queryPlan qp = newQueryPlan(c, q, nullptr, keyless);
  noNumberSource src(c, probes);
  src.left = memberLimit(c, maxReadShare);
  const auto n = readCandidates(c, snaps, qp, src, stats);
  if (!n) return std::nullopt;
  return postingsCount{*n, 0};
}

std::uint64_t PostingsCheckLimit(std::int64_t records, double share) {
  const double n = share * static_cast<double>(std::max<std::int64_t>(records, 0));
  return std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(n));
}

bool IndexedReadWithin(std::int64_t visited, std::int64_t records, double share) {
  if (records <= 0) return false;
  return static_cast<double>(visited) <= share * static_cast<double>(records);
}

bool OneCountStar(const std::vector<GroupCol>& groupCols, const std::vector<AggSpec>& aggs) {
  return groupCols.empty() && aggs.size() == 1 && aggs[0].Func == AggCount && aggs[0].Arg == "*" &&
         aggs[0].Filter.empty() && aggs[0].Expr.empty();
}

namespace {

// PostingsCountShape, and the comparisons of its first form in *comparisons
// when given: the query's probes are derived once for both.
postingsShape shapeOf(const vm::Query& q, std::vector<vm::Probe>* comparisons) {
  if (q.ReadsCurrentTime()) return {};
  auto plain = [](const std::string& attr) { return !attr.empty() && attr.find('.') == std::string::npos; };
  // Exactly a conjunction of comparisons of one attribute with one number
  // each: a posted key then compares as the value.
  if (auto [probes, exact] = q.ExactProbes(); exact && !probes.empty()) {
    const std::string& attr = probes[0].Attr;
    const bool all = std::all_of(probes.begin(), probes.end(), [&](const vm::Probe& p) {
      return !p.Nested() && !p.Text && comparison(p.Op) && p.Vals.size() == 1 && p.Vals[0].IsNumber() &&
             base::AsciiEqualFold(p.Attr, attr);
    });
    if (all && plain(attr)) {
      postingsShape shape{attr, false};
      if (comparisons != nullptr) *comparisons = std::move(probes);
      return shape;
    }
  }
  if (q.Aliased()) return {};
  std::string attr = noNumberAttr(q.Expr());
  if (!plain(attr)) return {};
  return {std::move(attr), true};
}

}  // namespace

postingsShape PostingsCountShape(const vm::Query& q) { return shapeOf(q, nullptr); }

}  // namespace rovel::collections
