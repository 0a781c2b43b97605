#include "rovel/db/agg_rows.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/builtins/builtins_number.h"
#include "rovel/collections/aggregate/agg_scan.h"
#include "rovel/collections/aggregate/ladder.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/zone_topk.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/value_order.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/archive.h"
#include "rovel/db/internal.h"
#include "rovel/db/read_gate.h"
#include "rovel/db/watch.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::db {

// ---- top-k ----

std::optional<double> indexedReadShare(const collections::Collection& c, const vm::QueryPtr& q, bool redacted,
                                       bool groups) {
  // The projected read walks candidates only under these conditions
  // (collections' walkProject); elsewhere it scans in full.
  if (q == nullptr || c.hasParents() || (redacted && !collections::keylessReadsAsFull(c, q))) return std::nullopt;
  collections::queryPlan qp = collections::newQueryPlan(c, q, nullptr, redacted);
  const collections::readPlan rp = collections::planReadQuery(c, qp);
  const bool dnf = groups && !rp.indexed() && rp.disjunctive();
  if (!rp.indexed() && !dnf) return std::nullopt;
  const collections::probeGroups pg = dnf ? rp.dnf : collections::probeGroups{rp.probes};
  const auto scope = c.queryScope(qp.q.get());
  const collections::fracEstimate f = collections::planFracScoped(c, pg, scope.get());
  if (!f.known) return std::nullopt;
  const bool ct = qp.q->ReadsCurrentTime();
  std::uint64_t used = 0, uncovered = 0;
  for (std::size_t s = 0; s < c.shardCount(); s++) {
    const collections::Shard::Snapshot snap = c.shard(s).snapshot();
    for (const collections::SegWindow& w : snap.windows) {
      used += w.used;
      const collections::readIndex* idx =
          dnf ? collections::groupsWindowIndex(rp.dnf, ct, w) : collections::windowIndex(rp.probes, ct, w);
      const std::uint64_t covered = idx == nullptr ? 0 : std::min<std::uint64_t>(idx->coveredUpto(), w.used);
      uncovered += w.used - covered;
    }
  }
  const double tail = used == 0 ? 0 : static_cast<double>(uncovered) / static_cast<double>(used);
  return f.frac + tail;
}

namespace {

std::string constraintOrTrue(std::string_view constraint) {
  return base::TrimSpace(constraint).empty() ? std::string("true") : std::string(constraint);
}

}  // namespace

OrderProjection withOrderAttr(const NameList& attrs, std::string_view orderAttr) {
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (base::AsciiEqualFold(attrs[i], orderAttr)) return {attrs, i, false};
  }
  NameList out = attrs;
  out.emplace_back(orderAttr);
  return {std::move(out), attrs.size(), true};
}

namespace {

std::optional<Value> orderValue(const Row& row, std::size_t i) {
  if (i >= row.size() || !row[i].IsNumber()) return std::nullopt;
  if (row[i].IsInteger()) return NewIntValue(row[i].intVal);
  if (std::isnan(row[i].AsReal())) return std::nullopt;
  return NewRealValue(row[i].AsReal());
}

// 2^53: from here on a double no longer holds every integer.
constexpr double kExactDouble = 9007199254740992.0;

}  // namespace

bool valHeap::worse(const krow& a, const krow& b) const {
  if (const int c = collections::compareNumbers(a.v, b.v); c != 0) return desc ? c < 0 : c > 0;
  return b.pos.Before(a.pos);
}

void valHeap::offer(const Row& row, std::size_t orderIndex, const collections::ScanPos& pos, std::int64_t k) {
  auto v = orderValue(row, orderIndex);
  if (!v || k <= 0) return;
  // Heap order puts the worst kept row at the root.
  auto heapLess = [this](const krow& a, const krow& b) { return worse(b, a); };
  krow cand{std::move(*v), pos, {}};
  if (static_cast<std::int64_t>(rows.size()) >= k) {
    if (!worse(rows.front(), cand)) return;
    std::pop_heap(rows.begin(), rows.end(), heapLess);
    rows.pop_back();
  }
  cand.row = row;
  rows.push_back(std::move(cand));
  std::push_heap(rows.begin(), rows.end(), heapLess);
}

std::vector<Row> valHeap::drain(bool dropOrder) {
  std::sort(rows.begin(), rows.end(), [this](const krow& a, const krow& b) { return worse(b, a); });
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& kr : rows) {
    if (dropOrder && !kr.row.empty()) kr.row.pop_back();
    out.push_back(std::move(kr.row));
  }
  rows.clear();
  return out;
}

std::vector<Row> topKResult(const RowSource& rows, std::size_t orderIndex, bool desc,
                            std::int64_t k, bool dropOrder) {
  if (k <= 0) return {};
  valHeap heap{{}, desc};
  std::int64_t pos = 0;
  rows([&](const Row& row) {
    heap.offer(row, orderIndex, collections::ScanPos{0, pos++}, k);
    return true;
  });
  return heap.drain(dropOrder);
}

std::pair<std::vector<Row>, bool> topKZoneOrdered(const ZoneWalk& walk, std::size_t orderIndex, bool desc,
                                                  std::int64_t k, bool dropOrder) {
  if (k <= 0) return {{}, false};
  valHeap heap{{}, desc};
  auto more = [&](const collections::ZoneBound& zb) {
    if (static_cast<std::int64_t>(heap.rows.size()) < k) return true;
    const krow& worst = heap.rows.front();
    // The bound is a double, rounded from the window's best value: it rules a
    // window out only when, as a double, it is worse than the worst kept
    // value. Equal as doubles past 2^53, the window may still hold a better
    // integer and is read.
    const double w = worst.v.IsInteger() ? static_cast<double>(worst.v.intVal) : worst.v.AsReal();
    if (desc ? zb.Bound > w : zb.Bound < w) return true;
    if (zb.Bound != w) return false;
    if (std::fabs(zb.Bound) >= kExactDouble) return true;
    return zb.First.Before(worst.pos);
  };
  auto emit = [&](const collections::ScanPos& pos, const Row& row) {
    heap.offer(row, orderIndex, pos, k);
    return true;
  };
  if (!walk(more, emit)) return {{}, false};
  return {heap.drain(dropOrder), true};
}

std::string fmtNum(double x) {
  if (std::isfinite(x) && x == std::trunc(x) && x >= -9007199254740992.0 && x <= 9007199254740992.0)
    return std::to_string(static_cast<std::int64_t>(x));
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view digits(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = digits.find('e');
  if (e == std::string_view::npos) return std::string(digits);  // inf, nan
  const int exp = std::atoi(std::string(digits.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string out(digits.substr(0, e));
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fix.ptr - buf));
}

ast::ExprPtr cutoffComparison(std::string_view orderAttr, bool desc, const Value& cut) {
  ast::ExprPtr lit;
  const double value = cut.IsReal() ? cut.AsReal() : 0;
  if (cut.IsInteger()) {
    lit = std::make_shared<ast::IntegerLiteral>(cut.intVal);
  } else if (!cut.IsReal() || !std::isfinite(value)) {
    // No literal of the language spells an infinity or NaN: no narrowing.
    return nullptr;
  } else if (value == std::trunc(value) && value >= -kExactDouble && value <= kExactDouble) {
    lit = std::make_shared<ast::IntegerLiteral>(static_cast<std::int64_t>(value));
  } else {
    lit = std::make_shared<ast::RealLiteral>(value);
  }
  // The reference is built as a tree, so any attribute name stands as itself.
  return std::make_shared<ast::BinaryOp>(desc ? ast::BinaryOperator::Ge : ast::BinaryOperator::Le,
                                         ast::NewAttributeReference(std::string(orderAttr), ast::ScopeNone),
                                         std::move(lit));
}

base::Result<Augmented> topKAugment(std::string_view constraint, std::string_view orderAttr, bool desc,
                                    std::int64_t k, collections::ScanStats* stats, const CutoffFn& cutoff) {
  const std::string text = constraintOrTrue(constraint);
  VELMAR_ASSIGN_OR_RETURN(vm::QueryPtr q, parseTimed(text, stats));
  if (k < 1 || k > kTopKShortcutMax) return Augmented{std::move(q), text, false};
  Cutoff c = cutoff(collections::IsMatchAll(text) ? nullptr : q.get());
  if (!c.answered || c.n <= k) return Augmented{std::move(q), text, c.answered};
  ast::ExprPtr cmp = cutoffComparison(orderAttr, desc, c.value);
  if (!cmp) return Augmented{std::move(q), text, true};
  return Augmented{q->And(cmp), text, true, true};
}

Cutoff numericCutoff(const collections::Collection& c, const vm::Query* q, std::string_view orderAttr, bool desc,
                     std::int64_t k, bool redacted) {
  // Each worker keeps its own best k; the k-th best of their union is the
  // k-th best overall.
  // Values compare exactly: integers as integers, an integer against a real
  // by its exact value, so that a cutoff past 2^53 is the k-th best itself.
  struct part {
    std::vector<Value> best;
    std::int64_t n = 0;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<part>> parts;
  auto better = [desc](const Value& a, const Value& b) {
    const int c = collections::compareNumbers(a, b);
    return desc ? c > 0 : c < 0;
  };
  // A min-heap for descending order keeps the worst of the best at the front.
  auto heapLess = [better](const Value& a, const Value& b) { return better(a, b); };
  auto newSink = [&]() -> collections::NumValueSink {
    auto p = std::make_shared<part>();
    {
      std::lock_guard l(mu);
      parts.push_back(p);
    }
    return [p, k, heapLess](const collections::NumValue& v) {
      // Booleans and NaN are never ranked.
      if (v.Kind == collections::kNumBool) return;
      if (v.Kind != collections::kNumInt && std::isnan(v.F)) return;
      Value x = v.Kind == collections::kNumInt ? NewIntValue(v.I) : NewRealValue(v.F);
      p->n++;
      if (static_cast<std::int64_t>(p->best.size()) < k) {
        p->best.push_back(std::move(x));
        std::push_heap(p->best.begin(), p->best.end(), heapLess);
      } else if (heapLess(x, p->best.front())) {
        std::pop_heap(p->best.begin(), p->best.end(), heapLess);
        p->best.back() = std::move(x);
        std::push_heap(p->best.begin(), p->best.end(), heapLess);
      }
    };
  };
  bool complete = false;
  // Over every record, the windows a value index covers give only their best
  // k numbers, from postings: the k-th best of the union is the same.
  const auto finished = [&] { complete = true; };
  const bool ok = q == nullptr ? collections::NumBestValues(c, orderAttr, desc, k, redacted, newSink, finished)
                  : redacted   ? collections::NumValuesQueryRedacted(c, q, orderAttr, newSink, finished)
                               : collections::NumValuesQuery(c, q, orderAttr, newSink, finished);
  if (!ok || !complete) return {};
  Cutoff out;
  out.answered = true;
  std::vector<Value> all;
  for (const auto& p : parts) {
    out.n += p->n;
    all.insert(all.end(), p->best.begin(), p->best.end());
  }
  if (out.n <= k || static_cast<std::int64_t>(all.size()) < k) return out;
  std::nth_element(all.begin(), all.begin() + (k - 1), all.end(), better);
  out.value = all[static_cast<std::size_t>(k - 1)];
  return out;
}

namespace {

// The cutoff, booked as the "columnar" phase inside one cutoff step when
// stats has a phase recorder.
CutoffFn timedCutoff(collections::ScanStats* stats, std::int64_t k, CutoffFn inner) {
  if (!stats || !stats->Phases) return inner;
  return [stats, k, inner = std::move(inner)](const vm::Query* q) {
    StepStart start = beginStep(stats);
    const auto mark = collections::QueryPhases::Mark(stats->Phases);
    Cutoff c = inner(q);
    collections::QueryPhases::Record(stats->Phases, collections::Phase::Columnar, mark);
    const auto outcome = !c.answered ? collections::StepOutcome::Declined
                         : k < c.n   ? collections::StepOutcome::Narrowed
                                     : collections::StepOutcome::Few;
    endStep(stats, start, collections::Step::TopkCutoff, outcome, c.n);
    return c;
  };
}

// Runs run with a record of its own that shares the caller's phase recorder,
// booked as one projection step when there is a recorder; the scan's counters
// are added to the caller's, so that EXPLAIN ANALYZE counts what was read.
base::Result<std::vector<Row>> projectStep(
    collections::ScanStats* stats,
    const std::function<base::Result<std::vector<Row>>(collections::ScanStats*)>& run) {
  if (!stats) return run(nullptr);
  collections::ScanStats own;
  own.Phases = stats->Phases;
  StepStart start = beginStep(&own);
  auto rows = run(&own);
  if (own.Phases)
    endStep(&own, start, collections::Step::TopkProject, collections::StepOutcome::None,
            rows ? static_cast<std::int64_t>(rows->size()) : 0);
  stats->Add(own);
  return rows;
}

// The largest share of the table a narrowed top-k reads through the index
// rather than on every scan worker: the one-thread read of scattered
// candidates costs more per record than the parallel walk.
constexpr double kIndexedTopKMaxShare = 0.1;

// Whether the read of q goes through the index and visits at most that share
// of the records.
bool indexedNarrowRead(const collections::Collection& c, const vm::QueryPtr& q, bool redacted) {
  const auto share = indexedReadShare(c, q, redacted, false);
  return share && *share <= kIndexedTopKMaxShare;
}

// Rows of a projection that appended the order attribute lose it.
std::vector<Row> dropAdded(std::vector<Row> rows, bool added) {
  if (added)
    for (auto& r : rows)
      if (!r.empty()) r.pop_back();
  return rows;
}

}  // namespace

base::Result<std::vector<Row>> topKRun(DB& db, std::string_view constraint, const NameList& attrs,
                                       std::string_view orderAttr, bool desc, std::int64_t k,
                                       collections::ScanStats* stats, bool redacted) {
  const OrderProjection p = withOrderAttr(attrs, orderAttr);
  // The table's own wording of a constraint that does not compile.
  VELMAR_TRY(db.ParseConstraint(constraintOrTrue(constraint)));
  const CutoffFn cutoff = timedCutoff(stats, k, [&db, orderAttr, desc, k, redacted](const vm::Query* q) {
    return numericCutoff(db.store(), q, orderAttr, desc, k, redacted);
  });
  VELMAR_ASSIGN_OR_RETURN(Augmented a, topKAugment(constraint, orderAttr, desc, k, stats, cutoff));
  return projectStep(stats, [&](collections::ScanStats* s) -> base::Result<std::vector<Row>> {
    std::optional<std::vector<Row>> fast;
    if (const ReadGateHold gate(db); k >= 1 && k <= kTopKShortcutMax && gate) {
      // A cutoff the index answers selectively is read through the index:
      // the parallel walk would visit every record.
      if (!(a.narrowed && indexedNarrowRead(db.store(), a.query, redacted)))
        fast = collections::parallelTopK(db.store(), !a.narrowed && collections::IsMatchAll(a.text) ? nullptr : a.query,
                                         p.attrs, p.orderIndex, desc, k, redacted, s);
    }
    if (fast) return dropAdded(std::move(*fast), p.added);
    auto seq = db.gated<std::vector<Value>>(internal::projectedRowsSeq(db.store(), a.query, p.attrs, s, redacted));
    return topKResult(seq, p.orderIndex, desc, k, p.added);
  });
}

base::Result<std::vector<Row>> topKRunAs(ArchiveTable& t, std::string_view constraint,
                                         const NameList& attrs, std::string_view orderAttr,
                                         bool desc, std::int64_t k, collections::ScanStats* stats,
                                         bool redacted) {
  const OrderProjection p = withOrderAttr(attrs, orderAttr);
  const CutoffFn cutoff = timedCutoff(stats, k, [&t, orderAttr, desc, k, redacted](const vm::Query* q) {
    return numericCutoff(t.store(), q, orderAttr, desc, k, redacted);
  });
  auto aug = topKAugment(constraint, orderAttr, desc, k, stats, cutoff);
  if (!aug) return std::unexpected(internal::archiveConstraintError(aug.error()));
  Augmented a = std::move(*aug);
  // A redacted caller naming a private attribute is left to the scan, which
  // withholds it.
  bool namesPrivate = false;
  for (const auto& n : p.attrs) namesPrivate = namesPrivate || IsPrivateAttribute(n);
  if (!a.cutoffAnswered && k >= 1 && k <= kTopKShortcutMax && !(redacted && namesPrivate)) {
    std::optional<collections::ScanStats> saved;
    if (stats) {
      saved = *stats;
      auto* phases = stats->Phases;
      *stats = collections::ScanStats{};
      stats->Phases = phases;
    }
    StepStart start = beginStep(stats);
    vm::QueryPtr q = redacted ? collections::keylessQuery(t.store(), a.query) : a.query;
    std::pair<std::vector<Row>, bool> walked{{}, false};
    if (const ReadGateHold gate(t); gate) {
      walked = topKZoneOrdered(
          [&](const collections::ZoneCutoff& more, const ZoneEmit& emit) {
            return collections::QueryProjectZoneOrdered(
                t.store(), q, p.attrs, orderAttr, desc, redacted, stats, more,
                [&](const collections::ScanPos& pos, const std::vector<Value>& row) { return emit(pos, row); });
          },
          p.orderIndex, desc, k, p.added);
    }
    endStep(stats, start, collections::Step::TopkZoneWalk,
            walked.second ? collections::StepOutcome::None : collections::StepOutcome::Declined,
            static_cast<std::int64_t>(walked.first.size()));
    if (walked.second) return std::move(walked.first);
    if (stats) {
      auto* phases = stats->Phases;
      *stats = *saved;
      stats->Phases = phases;
    }
  }
  return projectStep(stats, [&](collections::ScanStats* s) -> base::Result<std::vector<Row>> {
    std::optional<std::vector<Row>> fast;
    if (const ReadGateHold gate(t); k >= 1 && k <= kTopKShortcutMax && gate) {
      if (!(a.narrowed && indexedNarrowRead(t.store(), a.query, redacted)))
        fast = collections::parallelTopK(t.store(), !a.narrowed && collections::IsMatchAll(a.text) ? nullptr : a.query,
                                         p.attrs, p.orderIndex, desc, k, redacted, s);
    }
    if (fast) return dropAdded(std::move(*fast), p.added);
    auto seq = t.gatedArch(internal::projectedRowsSeq(t.store(), a.query, p.attrs, s, redacted));
    return topKResult(seq, p.orderIndex, desc, k, p.added);
  });
}

}  // namespace rovel::db
