/*
 * Numeric comparisons of a query are lowered to per-attribute predicates, then run over each
 * shard's windows to count matches or feed an attribute's values to sinks. A window is skipped by
 * its zones where possible, else read block by block through columns, with a fallback to the
 * stored records for blocks or cells that columns cannot decide. An entry point that returns false
 * has declined, so its result, and values a sink already received, must be discarded. Sinks belong
 * to one worker each and are combined by the done callback, which runs once after a complete pass.
 */
#include "rovel/collections/colexec/col_numeric.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/columnar/col_payload.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/index/val_walk.h"
#include "rovel/collections/index/zone_probe.h"
#include "rovel/collections/query/index_planner.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

// Accepts just attributes that the schema holds as integer or real fields; a comparison on another
// attribute declines the whole query.
std::optional<std::vector<fieldPred>> numPredsOnFields(const Collection& c, const vm::Query& q, const adSchema& s) {
  return numPredsOf(c, q, [&](std::uint32_t id) {
    const int f = s.byID(id);
    return f >= 0 && (s.fields[f].kind == kFieldInt || s.fields[f].kind == kFieldReal);
  });
}

// Turns the query's exact probes into predicates grouped by attribute. With rest null, one probe
// that does not lower to a simple comparison declines the query; otherwise such probes are
// appended to rest and the caller has to test them itself, so the result may be an empty list. The
// query must be the conjunction its exact probes state, hence the refusal when they are inexact or
// absent.
std::optional<std::vector<fieldPred>> numPredsOf(const Collection& c, const vm::Query& q,
                                                 const std::function<bool(std::uint32_t id)>& takes,
                                                 std::vector<vm::Probe>* rest, bool inlineNames) {
  if (!c.hasIntern() || !q.Native()) return std::nullopt;
  auto [probes, exact] = q.ExactProbes();
  if (!exact || probes.empty()) return std::nullopt;
  std::vector<fieldPred> out;
  for (const vm::Probe& p : probes) {
    // These probe forms decline outright, even when rest could take them.
    if (p.Nested() || p.Attr.empty() || p.Text || p.Op == "is") return std::nullopt;
    auto [id, known] = c.internTable().LookupID(p.Attr);
    if (!known && !inlineNames) return std::nullopt;
    // An unknown name has no id of its own, so several unknown attributes share kNoAttrID and are
    // told apart by name below; takes is not asked about them.
    if (!known) id = kNoAttrID;
    if (known && !takes(id)) return std::nullopt;
    auto u = numPredProbe(id, p);
    std::optional<numCmpFn> cmp;
    // Accepts one operator with one value. A second bound in hiOp, several values, or a category,
    // inexact or unsatisfiable result leaves cmp empty and sends the probe to rest.
    if (u && !u->cat && !u->inexact && !u->unsat && u->hiOp.empty() && u->fvals.size() == 1)
      cmp = numCmp(u->op, u->fvals[0]);
    if (!cmp) {
      if (rest == nullptr) return std::nullopt;
      rest->push_back(p);
      continue;
    }
    fieldPred* fp = nullptr;
    // Comparisons on one attribute share a predicate: A > 1 && A < 5 gives a single fieldPred with
    // two entries, so a pass narrows by that attribute once.
    for (fieldPred& e : out) {
      if (e.fieldID == id && (known || wire::FoldEqualBytes(e.name, p.Attr))) fp = &e;
    }
    if (fp == nullptr) {
      out.emplace_back();
      fp = &out.back();
      fp->fieldID = id;
      fp->name = p.Attr;
    }
    // The three lists grow together, so entry i of cmps, tests and probes stands for the same
    // comparison.
    fp->cmps.push_back(*cmp);
    fp->tests.push_back(zoneTest{u->op, {u->fvals[0]}});
    fp->probes.push_back(p);
  }
  // Integer forms are derived after the loop because they need all of an attribute's tests; where
  // the lowering fails, intOK stays false.
  for (fieldPred& fp : out) {
    auto li = lowerIntTests(fp.tests);
    fp.intOK = li.has_value();
    if (li) fp.ints = std::move(*li);
  }
  return out;
}

// Tries the query as written first. If that declines and the query reads the current time, it
// tries the folded form, provided ctAllProven holds.
std::optional<std::vector<fieldPred>> numPredsCT(const Collection& c, const vm::Query& q, const adSchema& s) {
  if (auto r = numPredsOnFields(c, q, s)) return r;
  if (!q.ReadsCurrentTime()) return std::nullopt;
  auto folded = c.foldFor(q);
  if (!folded || !c.ctAllProven()) return std::nullopt;
  auto r = numPredsOnFields(c, *folded, s);
  if (!r) return std::nullopt;
  // Each predicate is marked, including those that do not mention the time, because the folded
  // query holds as a whole; passes then decline on a window that is not ctFree.
  for (fieldPred& p : *r) p.ct = true;
  return r;
}

// True when every record in the window can be taken as visible at sequence s without checking
// rows: a sealed, undamaged segment, nothing ended, nothing newer than s, and a window reaching
// the segment's full used length. False just means rows need individual checks.
bool wholeWindowVisible(const SegWindow& w, std::uint64_t s) {
  if (w.seg == nullptr || w.active || (w.dmg != nullptr && !w.dmg->spans().empty())) return false;
  // maxSup bounds every frame's end from above, so 0 means none has ended.
  return w.seg->maxSup() == 0 && w.seg->maxSeq() <= s && w.used == w.seg->used();
}

// Counts records that satisfy all predicates, adding up columnar blocks, windows without blocks
// and records no block covers. One undecided record or cell makes the whole count decline, since a
// partial total would be wrong.
std::pair<std::int64_t, bool> schemaScanCountMulti(const Collection& c, const std::vector<fieldPred>& preds,
                                                   BlockCache* cache, bool wholeBlocks) {
  const bool ct = anyCT(preds);
  zoneScope scope;
  scope.probes = probesOf(preds);
  scope.ct = ct;
  candSet cand;
  predScratch sc;
  predLookups lk(preds);
  std::string scratch;
  std::uint64_t total = 0;
  for (std::size_t sh = 0; sh < c.shardCount(); sh++) {
    // One shard at a time, its windows released before the next.
    Shard::Snapshot snap = c.shard(sh).snapshot();
    // Visibility is judged at this shard's own sequence. Shards are snapshotted in turn, so the
    // total is consistent within a shard but does not describe one instant across shards.
    const std::uint64_t s = snap.seq;
    for (const SegWindow& w : snap.windows) {
      // This comes before the zone test, so a window that is not ctFree declines the count even if
      // its zones would have excluded it.
      if (ct && !w.ctFree) return {0, false};
      if (zoneExcludes(c, scope, w)) continue;
      const auto cs = colFormOf(w);
      bool ok = true;
      // Judges one whole record for the paths that bypass columns. An undecided record clears ok
      // and returns false to end the walk.
      const auto recordMatch = [&](std::string_view rec) {
        auto [m, decided] = wirePredsMatch(rec, preds, lk);
        if (!decided) return ok = false;
        total += m ? 1 : 0;
        return true;
      };
      if (cs == nullptr || cs->blocks.empty()) {
        if (!eachWindowRecord(c, s, w, scratch, recordMatch)) return {0, false};
        continue;
      }
      const bool whole = wholeWindowVisible(w, s);
      int base = 0;
      for (const blockRef& bp : cs->blocks) {
        const columnarBlock& b = *bp;
        const int rowBase = base;
        // The base advances before any skip, because rows are numbered across the whole segment
        // form: after a block of 100 rows, the next starts at 100 even if the first was excluded.
        base += b.n;
        auto idx = resolveFields(b, preds);
        // Zones and columns can be used only when each predicate resolved to a field of this
        // block's own schema; otherwise idx is empty and the block's records are read.
        if (idx && blockZoneExcludes(b, *idx, preds)) continue;
        if (idx && numColsReadable(b, *idx, cache)) {
          sc.size(b.n);
          // The fallback is rebuilt for each block since it carries the block's row base; it
          // answers cells the column leaves open from the record itself.
          sc.fallback = recordCells(c, s, *cs, w, rowBase, scratch);
          setVisible(cand, *cs, w, s, rowBase, b.n, whole && wholeBlocks);
          // Each predicate removes rows from the same candidate set, so what is left satisfies
          // them all; the loop ends early once no row is live.
          for (std::size_t k = 0; k < preds.size() && cand.live > 0; k++) {
            if (!narrowByField(b, (*idx)[k], cache, cand, sc, preds[k])) return {0, false};
          }
          total += static_cast<std::uint64_t>(cand.live);
        } else if (!eachBlockRecord(c, s, *cs, w, rowBase, b.n, scratch, recordMatch)) {
          return {0, false};
        }
      }
      // Records outside the blocks are counted last, and ok is tested too so that an undecided
      // record cannot pass as a finished count.
      if (!eachUncoveredRecord(c, s, *cs, w, scratch, recordMatch) || !ok) return {0, false};
    }
  }
  return {static_cast<std::int64_t>(total), true};
}

namespace {

std::pair<std::int64_t, bool> countQuery(const Collection& c, const vm::Query& q) {
  auto st = usableState(c);
  if (!st || !st->schema) return {0, false};
  auto preds = numPredsCT(c, q, *st->schema);
  if (!preds) return {0, false};
  return schemaScanCountMulti(c, *preds, st->cache);
}

}  // namespace

std::pair<std::int64_t, bool> CountNumericQuery(const Collection& c, const vm::Query& q) { return countQuery(c, q); }

std::pair<std::int64_t, bool> CountNumericQueryRedacted(const Collection& c, const vm::Query& q) {
  // The check precedes any read, so a query that touches hidden attributes declines without
  // scanning.
  if (hiddenFromKeyless(c, &q, {})) return {0, false};
  return countQuery(c, q);
}

// ---- statistics and value passes ----

namespace {

// What a value pass needs in every window, shared read-only by the workers. Predicates on the
// aggregated attribute sit in self and are tested on the value once it is read; the rest sit in
// otherPreds and narrow rows beforehand. The counter nonNumeric is atomic because workers add to
// it concurrently.
struct valuePassPlan {
  std::uint32_t aggID = 0;
  std::string aggName;
  std::vector<fieldPred> preds, otherPreds;
  std::vector<const fieldPred*> self;
  bool ct = false;
  zoneScope zp;
  std::atomic<std::int64_t>* nonNumeric = nullptr;
  const std::function<bool(const columnarBlock&, int)>* skipBlock = nullptr;
  // Holds trivially when no predicate names the aggregated attribute.
  bool selfOK(double x) const {
    for (const fieldPred* p : self) {
      if (!p->eval(x)) return false;
    }
    return true;
  }
};

// Working buffers of one worker, reused from window to window; sharing one between threads would
// mix their candidate rows and scratch text.
struct passState {
  explicit passState(const valuePassPlan& plan) : lookups(plan.otherPreds) {}
  bool wholeBlocks = true;
  candSet cand;
  predScratch sc;
  predLookups lookups;
  std::string scratch;
};

valuePassPlan planValuePass(std::uint32_t aggID, std::string_view attr, const std::vector<fieldPred>& preds) {
  valuePassPlan p;
  p.aggID = aggID;
  p.aggName = std::string(attr);
  p.preds = preds;
  for (const fieldPred& f : p.preds) {
    if (f.fieldID != aggID) p.otherPreds.push_back(f);
  }
  // The pointers refer to elements of p.preds, so that list must not change after this loop.
  // Moving the plan keeps them valid, but a copy would still point into the source plan.
  for (const fieldPred& f : p.preds) {
    if (f.fieldID == aggID) p.self.push_back(&f);
  }
  p.ct = anyCT(preds);
  p.zp.probes = probesOf(preds);
  p.zp.ct = p.ct;
  return p;
}

// The aggregated attribute of one record: false declines.
bool statsFromAd(const valuePassPlan& plan, std::string_view rec, const colValSink& sink) {
  // A record without the attribute adds nothing and is no failure. A value that is not a literal
  // would need evaluating, so it declines the pass.
  auto node = recordAttr(rec, plan.aggID, plan.aggName);
  if (!node) return true;
  if (!wire::IsLiteralNode(*node)) return false;
  auto v = nodeColVal(*node);
  if (v && plan.selfOK(v->f)) sink(*v);
  // Non-numeric values are tallied only when no predicate tests this attribute; with one, such a
  // value simply does not qualify.
  if (!v && plan.nonNumeric != nullptr && plan.self.empty()) plan.nonNumeric->fetch_add(1);
  return true;
}

// Feeds the sink the qualifying values of one window as seen at sequence s. False declines the
// entire pass, and the sink may by then hold some of the window's values.
bool valuePassWindow(const Collection& c, const valuePassPlan& plan, passState& ps, std::uint64_t s,
                     BlockCache* cache, const colValSink& sink, const SegWindow& w) {
  if (plan.ct && !w.ctFree) return false;
  if (zoneExcludes(c, plan.zp, w)) return true;
  bool ok = true;
  const auto recordPath = [&](std::string_view rec) {
    auto [m, decided] = wirePredsMatch(rec, plan.otherPreds, ps.lookups);
    if (!decided) return ok = false;
    if (!m) return true;
    return ok = statsFromAd(plan, rec, sink);
  };
  const auto cs = colFormOf(w);
  if (cs == nullptr || cs->blocks.empty()) return eachWindowRecord(c, s, w, ps.scratch, recordPath);
  const bool whole = wholeWindowVisible(w, s);
  int base = 0;
  for (const blockRef& bp : cs->blocks) {
    const columnarBlock& b = *bp;
    const int rowBase = base;
    base += b.n;
    auto all = resolveFields(b, plan.preds);
    const int aggIdx = b.schema ? b.schema->byID(plan.aggID) : -1;
    if (all && blockZoneExcludes(b, *all, plan.preds)) continue;
    if (plan.skipBlock != nullptr && aggIdx >= 0 && (*plan.skipBlock)(b, aggIdx)) continue;
    // Resolved again because indexes follow the list passed in: for predicates on A, the aggregate
    // and B, all has three entries while other has two, with B at position 1.
    auto other = resolveFields(b, plan.otherPreds);
    std::optional<numCol> col;
    // Left empty when a field did not resolve, which also keeps the next test from dereferencing
    // an empty other.
    if (all && other && aggIdx >= 0) col = newNumCol(b, aggIdx, plan.aggID, cache);
    if (!col || !numColsReadable(b, *other, cache)) {
      if (!eachBlockRecord(c, s, *cs, w, rowBase, b.n, ps.scratch, recordPath)) return false;
      continue;
    }
    ps.sc.size(b.n);
    ps.sc.fallback = recordCells(c, s, *cs, w, rowBase, ps.scratch);
    setVisible(ps.cand, *cs, w, s, rowBase, b.n, whole && ps.wholeBlocks);
    for (std::size_t k = 0; k < plan.otherPreds.size() && ps.cand.live > 0; k++) {
      if (!narrowByField(b, (*other)[k], cache, ps.cand, ps.sc, plan.otherPreds[k])) return false;
    }
    const std::size_t words = ps.cand.words();
    // An escape-free field is read a whole block at a time.
    if (ps.cand.live > 0 && slotEscapeFree(b, aggIdx) && b.loadIntBatch(aggIdx, cache, ps.sc.ints.data())) {
      const bool isReal = b.schema->fields[static_cast<std::size_t>(aggIdx)].kind == kFieldReal;
      for (std::size_t wi = 0; wi < words; wi++) {
        // Visits the set bits, lowest first, and m &= m - 1 clears the one just handled. Bit 5 of
        // word 2 is row 2 * 64 + 5 = 133.
        for (std::uint64_t m = ps.cand.w[wi]; m != 0; m &= m - 1) {
          const std::size_t r = wi * 64 + static_cast<std::size_t>(std::countr_zero(m));
          const colVal v = slotColVal(ps.sc.ints[r], isReal);
          if (plan.selfOK(v.f)) sink(v);
        }
      }
      // Skips the cell loop below, which would hand the same rows to the sink again.
      continue;
    }
    for (std::size_t wi = 0; wi < words; wi++) {
      std::uint64_t m = ps.cand.w[wi];
      while (m != 0) {
        const int r = static_cast<int>(wi * 64 + static_cast<std::size_t>(std::countr_zero(m)));
        m &= m - 1;
        auto [v, st] = col->cell(r, cache);
        // A cell the column cannot decide is looked up in its record; if that is undecided too,
        // the pass declines rather than drop the row.
        if (st == kCellUndecided) std::tie(v, st) = ps.sc.fallback(r, plan.aggID, plan.aggName);
        if (st == kCellUndecided) return false;
        if (st == kCellNum && plan.selfOK(v.f)) sink(v);
        if (st == kCellNotNum && plan.nonNumeric != nullptr && plan.self.empty()) plan.nonNumeric->fetch_add(1);
      }
    }
  }
  return eachUncoveredRecord(c, s, *cs, w, ps.scratch, recordPath) && ok;
}

}  // namespace

// Runs the value pass over all tasks, serially or with workers. Each call of newSink happens on
// the calling thread, so the factory needs no locking, but a sink itself runs on a worker thread
// when there are several.
bool valuesPar(const Collection& c, std::uint32_t aggID, std::string_view attr, const std::vector<fieldPred>& preds,
               BlockCache* cache, const std::function<colValSink()>& newSink, const std::function<void()>& done,
               const valuePassOptions& opts) {
  ScanTasks tasks = gatherTasksPruned(c, ScanPlan{});
  valuePassPlan plan = planValuePass(aggID, attr, preds);
  plan.nonNumeric = opts.nonNumeric;
  if (opts.skipBlock) plan.skipBlock = &opts.skipBlock;
  // These callbacks need tasks taken in sequence, so they force a single worker and rule out the
  // early answering below.
  const bool ordered = opts.order || opts.stopBefore || opts.skipBlock;
  // Tasks that answerTask can settle are removed before workers are reserved, and bytes is
  // recomputed, so the reservation sees just the remaining work. This uses a sink of its own, in
  // addition to those of the workers.
  if (opts.answerFirst && opts.answerTask && !ordered) {
    const colValSink sink = newSink();
    std::vector<scanTask> left;
    std::uint64_t leftBytes = 0;
    for (const scanTask& t : tasks.tasks) {
      if (opts.answerTask(t, sink)) continue;
      left.push_back(t);
      leftBytes += t.win->used;
    }
    tasks.tasks = std::move(left);
    tasks.bytes = leftBytes;
  }
  passSlots held(c, tasks, ordered ? 1 : opts.forceWorkers);
  const std::int64_t slots = held.workers();
  if (slots < 2) {
    passState ps(plan);
    ps.sc.simd = opts.simd;
    ps.wholeBlocks = opts.wholeBlocks;
    const colValSink sink = newSink();
    if (opts.order) opts.order(tasks.tasks);
    for (const scanTask& t : tasks.tasks) {
      // Stopping here is a success: the remaining tasks are skipped and done still runs.
      if (opts.stopBefore && opts.stopBefore(t)) break;
      if (opts.answerTask && opts.answerTask(t, sink)) continue;
      if (!valuePassWindow(c, plan, ps, t.s0, cache, sink, *t.win)) return false;
    }
    tasks.release();
    done();
    return true;
  }
  std::vector<colValSink> sinks;
  sinks.reserve(static_cast<std::size_t>(slots));
  for (std::int64_t i = 0; i < slots; i++) sinks.push_back(newSink());
  // Workers claim tasks by incrementing next, so no task is taken twice. Relaxed order suffices
  // because the task list is fixed before they start.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  {
    WorkerGroup g(&stop);
    for (std::int64_t i = 0; i < slots; i++) {
      g.start([&, i] {
        passState ps(plan);
        ps.sc.simd = opts.simd;
        ps.wholeBlocks = opts.wholeBlocks;
        while (!stop.load(std::memory_order_relaxed)) {
          const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
          if (t >= tasks.tasks.size()) return;
          const scanTask& task = tasks.tasks[t];
          if (opts.answerTask && opts.answerTask(task, sinks[static_cast<std::size_t>(i)])) continue;
          if (!valuePassWindow(c, plan, ps, task.s0, cache, sinks[static_cast<std::size_t>(i)], *task.win)) {
            // One declined window ends the pass for all: the others see stop before claiming
            // another task.
            stop.store(true);
            return;
          }
        }
      });
    }
    g.wait();  // raises a worker's failure once all have ended
  }
  if (stop.load()) return false;
  tasks.release();
  done();
  return true;
}

namespace {

struct numScan {
  std::uint32_t attrID = 0;
  std::vector<fieldPred> preds;
  BlockCache* cache = nullptr;
};

// Plans a pass over attr, with q null meaning no constraint. Declines unless attr is a numeric
// field of the schema and the query, if given, lowers completely to numeric predicates.
std::optional<numScan> numScanPlan(const Collection& c, const vm::Query* q, std::string_view attr) {
  auto st = usableState(c);
  if (!st || !st->schema) return std::nullopt;
  auto [id, known] = c.internTable().LookupID(attr);
  if (!known) return std::nullopt;
  const int f = st->schema->byID(id);
  if (f < 0) return std::nullopt;
  const std::uint8_t kind = st->schema->fields[f].kind;
  if (kind != kFieldInt && kind != kFieldReal) return std::nullopt;
  numScan p;
  p.attrID = id;
  p.cache = st->cache;
  if (q != nullptr) {
    auto preds = numPredsCT(c, *q, *st->schema);
    if (!preds) return std::nullopt;
    p.preds = std::move(*preds);
  }
  std::vector<std::string> reads{std::string(attr)};
  for (const fieldPred& fp : p.preds) {
    if (fp.name != attr) reads.push_back(fp.name);
  }
  // The reads are recorded once the plan stands, before the pass runs, so a pass that later
  // declines has still been noted.
  c.demand().recordReads(reads);
  return p;
}

// The plan of an unconstrained pass over attr: the columnar one where the
// table has a schema, else every window read as records (a table never
// analyzed still has postings that answer most of its windows).
std::optional<numScan> bestScanPlan(const Collection& c, std::string_view attr) {
  if (!c.hasIntern() || c.hasParents()) return std::nullopt;
  const auto st = c.schemaScanNow();
  if (st && st->schema) return numScanPlan(c, nullptr, attr);
  auto [id, known] = c.internTable().LookupID(attr);
  if (!known) return std::nullopt;
  numScan p;
  p.attrID = id;
  p.cache = st ? st->cache : nullptr;
  c.demand().recordReads({std::string(attr)});
  return p;
}

// The value pass of a plan, each value handed on as a NumValue.
bool numValuePass(const Collection& c, const numScan& plan, std::string_view attr, const NumSinkFactory& newSink,
                  const std::function<void()>& done, const valuePassOptions& opts) {
  // Capturing newSink by reference is fine because valuesPar calls it only before returning; each
  // sink owns its moved NumValueSink.
  return valuesPar(
      c, plan.attrID, attr, plan.preds, plan.cache,
      [&newSink] {
        NumValueSink s = newSink();
        return colValSink([s = std::move(s)](const colVal& v) { s(toNumValue(v)); });
      },
      done, opts);
}

}  // namespace

namespace {

// Gives each sink its own accumulator and merges them into the first when the pass completes. They
// are held by unique_ptr so that the raw pointers in the sinks survive growth of the list.
std::pair<NumStats, bool> numStatsPass(const Collection& c, const vm::Query* q, std::string_view attr,
                                       std::atomic<std::int64_t>* nonNumeric) {
  auto plan = numScanPlan(c, q, attr);
  if (!plan) return {NumStats{}, false};
  std::vector<std::unique_ptr<statsAccum>> accs;
  const bool ok = valuesPar(
      c, plan->attrID, attr, plan->preds, plan->cache,
      [&accs] {
        accs.push_back(std::make_unique<statsAccum>());
        statsAccum* a = accs.back().get();
        return colValSink([a](const colVal& v) { a->add(v); });
      },
      [&accs] {
        for (std::size_t i = 1; i < accs.size(); i++) accs[0]->merge(*accs[i]);
      },
      valuePassOptions{.nonNumeric = nonNumeric});
  if (!ok || accs.empty()) return {NumStats{}, false};
  return {accs[0]->result(), true};
}

}  // namespace

std::pair<NumStats, bool> NumStatsQuery(const Collection& c, const vm::Query* q, std::string_view attr) {
  return numStatsPass(c, q, attr, nullptr);
}

// Also reports whether the pass met at least one non-numeric value of attr; the flag, like the
// statistics, means something only when the second result is true.
std::pair<checkedStats, bool> NumStatsChecked(const Collection& c, const vm::Query* q, std::string_view attr,
                                              bool redacted) {
  if (redacted && hiddenFromKeyless(c, q, attr)) return {checkedStats{}, false};
  std::atomic<std::int64_t> other{0};
  auto [st, ok] = numStatsPass(c, q, attr, &other);
  return {checkedStats{st, other.load() > 0}, ok};
}

std::pair<NumStats, bool> NumStatsQueryRedacted(const Collection& c, const vm::Query* q, std::string_view attr) {
  if (hiddenFromKeyless(c, q, attr)) return {NumStats{}, false};
  return NumStatsQuery(c, q, attr);
}

bool NumValuesQuery(const Collection& c, const vm::Query* q, std::string_view attr, const NumSinkFactory& newSink,
                    const std::function<void()>& done) {
  return numValuesQueryAs(c, q, attr, newSink, done, {});
}

bool numValuesQueryAs(const Collection& c, const vm::Query* q, std::string_view attr, const NumSinkFactory& newSink,
                      const std::function<void()>& done, const valuePassOptions& opts) {
  auto plan = numScanPlan(c, q, attr);
  if (!plan) return false;
  return numValuePass(c, *plan, attr, newSink, done, opts);
}

bool NumValuesQueryRedacted(const Collection& c, const vm::Query* q, std::string_view attr,
                            const NumSinkFactory& newSink, const std::function<void()>& done) {
  if (hiddenFromKeyless(c, q, attr)) return false;
  return NumValuesQuery(c, q, attr, newSink, done);
}

namespace {

// 2^53: from here on a posted double may stand for several integers.
constexpr double kExactDouble = 9007199254740992.0;

// A posted key as the value it ranks as: exact below 2^53 (an integral key
// as an integer), else the next double on the worse side, which no integer
// posted under the key can be worse than.
colVal postedVal(double key, bool desc) {
  // Key 3.0 becomes integer 3 and 2.5 stays real. Key 9007199254740992 may also stand for the
  // integer one above it, so descending order ranks it as 9007199254740991 and ascending as
  // 9007199254740994.
  if (std::fabs(key) < kExactDouble) {
    if (key == std::trunc(key)) return colVal{key, static_cast<std::int64_t>(key), kFieldInt};
    return colVal{key, 0, kFieldReal};
  }
  const double worse = std::nextafter(key, desc ? -std::numeric_limits<double>::infinity()
                                                 : std::numeric_limits<double>::infinity());
  return colVal{worse, 0, kFieldReal};
}

}  // namespace

// Supplies candidates for the best values of attr, largest first when desc is set. A window
// answered from postings yields at most best values while one read by the pass yields all of its
// values, so the caller still has to select the overall best. A best of zero or less turns
// postings off.
bool NumBestValues(const Collection& c, std::string_view attr, bool desc, std::int64_t best, bool redacted,
                   const NumSinkFactory& newSink, const std::function<void()>& done,
                   std::atomic<std::int64_t>* fromPostings) {
  if (redacted && hiddenFromKeyless(c, nullptr, attr)) return false;
  auto plan = bestScanPlan(c, attr);
  if (!plan) return false;
  valuePassOptions opts;
  const IndexSpecPtr spec = c.spec();
  const std::string lowered = ast::LowerName(attr);
  std::optional<std::uint32_t> ixID;
  // A dotted name may be a path, which postings of the plain name do not
  // answer; a sealed attribute's postings hold no numbers.
  if (spec && best > 0 && lowered.find('.') == std::string::npos && !(c.SealsValues() && c.shouldEncrypt(attr)))
    ixID = spec->resolveID(&c.internTable(), lowered);
  if (ixID && spec->val.contains(*ixID)) {
    const std::uint64_t gen = spec->gen;
    const std::uint32_t id = *ixID;
    const std::uint32_t attrID = plan->attrID;
    // Postings may hold records no longer visible (ended, superseded) and
    // system records: each member is checked on its frame, and a window whose
    // best members are mostly such is left to the pass.
    const std::uint64_t maxLooks = static_cast<std::uint64_t>(best) * 4 + 1024;
    opts.answerTask = [&c, gen, id, attrID, attr, desc, best, maxLooks, fromPostings](const scanTask& t,
                                                                                        const colValSink& sink) {
      // An index that covers the window's every frame answers for it, the
      // active segment's too: what was appended after the snapshot lies past
      // `used` and is never visible here.
      const SegWindow& w = *t.win;
      if (w.seg == nullptr || w.idx == nullptr || w.idx->coveredUpto() < w.used) return false;
      const auto g = indexSpecGen(*w.idx);
      // An index built under a different spec generation is refused, since its ids need not match
      // the one resolved here.
      if (!g || *g != gen) return false;
      // Values are gathered locally and passed on after the walk succeeds. Sending them directly
      // would count them twice if the window were then left to the pass.
      std::vector<colVal> got;
      std::uint64_t looks = 0;
      bool ok = true;
      std::string scratch;
      const bool indexed = walkValKeys(*w.idx, id, desc, [&](double key, const Bitmap& records) {
        // Booleans are posted as 0 and 1 and never rank: those keys' records
        // are read to tell them apart.
        const bool mayBeBool = key == 0.0 || key == 1.0;
        const colVal v = postedVal(key, desc);
        forEachMember(records, [&](std::uint32_t off) {
          // Each member counts towards the limit, including those skipped below; clearing ok marks
          // the walk as given up rather than satisfied.
          if (++looks > maxLooks) return ok = false;
          if (!visibleAt(w, off, t.s0)) return true;
          auto k = recKey(w.data, off);
          if (!k || (!k->empty() && (*k)[0] == '\0')) return true;
          if (mayBeBool) {
            auto rec = c.wireAt(t.s0, scratch, false, w, off);
            if (!rec) return true;
            auto node = recordAttr(*rec, attrID, attr);
            if (!node) return true;
            auto cv = nodeColVal(*node);
            if (!cv || cv->kind == kFieldBool) return true;
          }
          // Each record adds an entry, so equal values repeat: three records under key 7 fill
          // three of the best places.
          got.push_back(v);
          return static_cast<std::int64_t>(got.size()) < best;
        });
        // Keys arrive best first, so once best values are gathered no later key in this window can
        // improve on them.
        return ok && static_cast<std::int64_t>(got.size()) < best;
      });
      // Returning false hands the window to the ordinary pass, with nothing sent to the sink so
      // far.
      if (!indexed || !ok) return false;
      for (const colVal& v : got) sink(v);
      if (fromPostings != nullptr) fromPostings->fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    opts.answerFirst = true;
  }
  return numValuePass(c, *plan, attr, newSink, done, opts);
}

}  // namespace rovel::collections
