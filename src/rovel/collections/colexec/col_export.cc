#include "rovel/collections/colexec/col_export.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <string>
#include <vector>

#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/colexec/col_prefilter.h"
#include "rovel/collections/colexec/col_scope.h"
#include "rovel/collections/colexec/col_vec.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/projection.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/private_attrs.h"
#include "rovel/text.h"

namespace rovel::collections {

blockPick selectBlockRows(evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s,
                          const SegWindow& w, std::vector<int>& sel, blockScratch& sc, bool noVectors) {
  const columnarBlock& b = *cs.blocks[static_cast<std::size_t>(bi)];
  sel.clear();
  if (!side.plan.mayMatch(b, sc.src.cacheOf(), sc.dicts)) return blockPick::pruned;
  // In a window where every frame is visible, no frame is read to mark its row.
  setVisible(sc.cand, cs, w, s, first, b.n, sc.whole);
  const std::int64_t nLive = sc.cand.live;
  if (nLive == 0) return blockPick::empty;
  sc.src.bind(&cs, &b, bi);
  const vm::Vec* res = nullptr;
  blockPick how = blockPick::churn;
  if (4 * nLive >= b.n) {
    how = blockPick::scope;
    if (!noVectors) {
      auto [v, ok] = vm::VecEval(*side.q, &sc.src, b.n, sc.vs.get());
      if (ok && v != nullptr) res = v;
    }
  }
  if (res != nullptr) {
    how = blockPick::vectors;
  } else {
    sc.scope.setBlock(&b);
    sc.scope.setGroups(&cs, bi);
  }
  const Resolver resolver = sc.scope.resolver();
  for (std::size_t wi = 0; wi < sc.cand.words(); wi++) {
    for (std::uint64_t m = sc.cand.w[wi]; m != 0; m &= m - 1) {
      const int row = static_cast<int>(wi * 64 + static_cast<std::size_t>(std::countr_zero(m)));
      bool match = false;
      if (res != nullptr) {
        match = res->IsTrue(row);
      } else {
        sc.scope.k = row;
        sc.scope.fellBack = false;
        const Value v = side.m->EvalResolved(resolver);
        match = sc.scope.fellBack ? side.rm->match(s, w, cs.offsetAt(static_cast<std::size_t>(first + row)))
                                  : isTrueValue(v);
      }
      // System records (a load's idempotency tokens, say) share the
      // converted segments with the rows but are no row of the table.
      if (match && userFrame(w, cs.offsetAt(static_cast<std::size_t>(first + row)))) sel.push_back(row);
    }
  }
  return how;
}

blockScratch::blockScratch(const Collection& c, BlockCache* bc) : scope(&c, bc), src(&c, bc), vs(takeVecScratch()) {}
blockScratch::~blockScratch() { giveVecScratch(std::move(vs)); }

namespace {

class columnProducer {
 public:
  columnProducer(const Collection& c, const NameList& attrs, const ColumnBatchFn& fn, BlockCache* bc, bool redacted)
      : c_(c), attrs_(attrs), fn_(fn), bc_(bc), redacted_(redacted), ws_(&c.evalCtx(redacted)) {
    const std::size_t n = attrs.size();
    noRead_.assign(n, false);
    interned_.assign(n, false);
    fromColumn_.assign(n, false);
    for (std::size_t a = 0; a < n; a++) {
      interned_[a] = c.internTable().LookupID(attrs[a]).second;
      // A keyless reader sees neither private attributes nor what the table
      // seals, whether or not the table has a data key: as the row scan.
      if (redacted && (IsPrivateAttribute(attrs[a]) || c.keylessHides(attrs[a]))) noRead_[a] = true;
    }
    batch_.Cols.resize(n);
    for (std::size_t a = 0; a < n; a++) {
      Column& col = batch_.Cols[a];
      col.Name = attrs[a];
      col.Kind.assign(kColumnBatchRows, ValueKind::Missing);
      col.Num.assign(kColumnBatchRows, 0);
      col.Str.assign(kColumnBatchRows, std::string_view());
    }
    vecs_.resize(n);
  }

  void run(const std::shared_ptr<const vm::Query>& q, const columnScanOptions& opts);
  const ColumnScanStats& stats() const { return stats_; }

 private:
  // The matching rows of one block, ascending.
  void block(evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s, const SegWindow& w,
             const columnScanOptions& opts);
  void emitBlock(const colSegment& cs, int bi, int first, std::uint64_t s, const SegWindow& w);
  // One whole record's row; false when the batch was flushed and the
  // callback stopped.
  bool recordRow(std::string_view rec);
  void rowWindow(evalSide& side, std::uint64_t s, const SegWindow& w);
  void recordFrame(evalSide& side, std::uint64_t s, const SegWindow& w, std::uint32_t off);

  void setCell(std::size_t a, ValueKind k, std::uint64_t num, std::string_view str = {}) {
    Column& col = batch_.Cols[a];
    const auto r = static_cast<std::size_t>(fill_);
    col.Kind[r] = k;
    col.Num[r] = num;
    col.Str[r] = str;
  }
  void valueCell(std::size_t a, const Value& v);
  void vecCell(std::size_t a, const vm::Vec& v, int row);
  // The cells of rows (block rows) of a loaded column from batch row start on.
  void columnCells(std::size_t a, const vm::Vec& v, const std::vector<int>& rows, int start);
  // The row just filled is complete: flushes a full batch.
  bool rowDone() {
    fill_++;
    return fill_ < kColumnBatchRows || flush();
  }
  bool flush();

  const Collection& c_;
  const NameList& attrs_;
  const ColumnBatchFn& fn_;
  BlockCache* bc_;
  bool redacted_;
  wireScope ws_;
  std::vector<bool> noRead_, interned_, fromColumn_;
  ColumnBatch batch_;
  int fill_ = 0;
  std::deque<std::string> strs_;  // strings of record cells of the pending batch
  std::vector<std::unique_ptr<vm::Vec>> vecs_;
  std::vector<int> sel_, chunk_;
  std::unique_ptr<blockScratch> sc_;
  NameList recNames_;
  std::vector<std::size_t> recIdx_;
  std::vector<Value> vals_;
  std::string scratch_;
  ColumnScanStats stats_;
  bool stopped_ = false;
};

bool columnProducer::flush() {
  const int n = fill_;
  fill_ = 0;
  if (n == 0) return true;
  batch_.N = n;
  for (Column& col : batch_.Cols) {
    col.Kind.resize(static_cast<std::size_t>(n));
    col.Num.resize(static_cast<std::size_t>(n));
    col.Str.resize(static_cast<std::size_t>(n));
  }
  const bool go = fn_(batch_);
  for (Column& col : batch_.Cols) {
    col.Kind.resize(kColumnBatchRows, ValueKind::Missing);
    col.Num.resize(kColumnBatchRows, 0);
    col.Str.resize(kColumnBatchRows);
  }
  strs_.clear();
  stats_.Rows += n;
  if (!go) stopped_ = true;
  return go;
}

void columnProducer::valueCell(std::size_t a, const Value& v) {
  switch (v.Type()) {
    case ValueType::Undefined: return setCell(a, ValueKind::Missing, 0);
    case ValueType::Integer: return setCell(a, ValueKind::Integer, static_cast<std::uint64_t>(v.intVal));
    case ValueType::Real: return setCell(a, ValueKind::Real, static_cast<std::uint64_t>(v.intVal));
    case ValueType::Boolean: return setCell(a, ValueKind::Boolean, v.intVal != 0 ? 1 : 0);
    case ValueType::String: {
      // Held until the batch is handed out: a deque never moves its strings.
      const std::string& held = strs_.emplace_back(v.StringView());
      return setCell(a, ValueKind::String, 0, held);
    }
    case ValueType::List:
    case ValueType::Rovel: {
      // A list or record goes out as its text, as the row path sends it.
      auto text = UnparseValue(v);
      const std::string& held = strs_.emplace_back(text ? std::move(*text) : v.String());
      return setCell(a, ValueKind::Other, 0, held);
    }
    default: return setCell(a, ValueKind::Other, 0);
  }
}

void columnProducer::vecCell(std::size_t a, const vm::Vec& v, int row) {
  const vm::Vec::cell cl = v.Cell(row);
  switch (cl.state) {
    case vm::kStInt: return setCell(a, ValueKind::Integer, static_cast<std::uint64_t>(cl.bits));
    case vm::kStReal: return setCell(a, ValueKind::Real, static_cast<std::uint64_t>(cl.bits));
    case vm::kStBool: return setCell(a, ValueKind::Boolean, cl.bits != 0 ? 1 : 0);
    case vm::kStUndef: return setCell(a, ValueKind::Missing, 0);
    case vm::kStString: return setCell(a, ValueKind::String, 0, cl.str);
    default: return setCell(a, ValueKind::Other, 0);
  }
}

bool columnProducer::recordRow(std::string_view rec) {
  ws_.dict = nullptr;
  recNames_.clear();
  recIdx_.clear();
  for (std::size_t a = 0; a < attrs_.size(); a++) {
    if (noRead_[a]) {
      setCell(a, ValueKind::Missing, 0);
      continue;
    }
    recNames_.push_back(attrs_[a]);
    recIdx_.push_back(a);
  }
  vals_.resize(recNames_.size());
  projectInto(ws_, rec, recNames_, vals_);
  for (std::size_t k = 0; k < recIdx_.size(); k++) valueCell(recIdx_[k], vals_[k]);
  stats_.RecordReads++;
  stats_.RecordCells += static_cast<std::int64_t>(recIdx_.size());
  return rowDone();
}

void columnProducer::recordFrame(evalSide& side, std::uint64_t s, const SegWindow& w, std::uint32_t off) {
  if (stopped_ || !userFrame(w, off) || !side.rm->match(s, w, off)) return;
  auto rec = c_.wireAt(s, scratch_, redacted_, w, off);
  if (!rec) return;  // unreadable: as the row scan, no row
  (void)recordRow(*rec);
}

void columnProducer::rowWindow(evalSide& side, std::uint64_t s, const SegWindow& w) {
  stats_.RowWindows++;
  (void)forEachVisibleWindowRef(
      s,
      [&](const SegWindow& win, std::uint32_t off) {
        recordFrame(side, s, win, off);
        return !stopped_;
      },
      w);
  if (!stopped_) (void)flush();
}

void columnProducer::block(evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s,
                           const SegWindow& w, const columnScanOptions& opts) {
  const columnarBlock& b = *cs.blocks[static_cast<std::size_t>(bi)];
  const int lim = rowsWithFrames(cs, first, b.n);
  if (b.schema == nullptr) {
    for (int i = 0; i < lim && !stopped_; i++) {
      const std::uint32_t off = cs.offsetAt(static_cast<std::size_t>(first + i));
      if (visibleAt(w, off, s)) recordFrame(side, s, w, off);
    }
    if (!stopped_) (void)flush();
    return;
  }
  switch (selectBlockRows(side, cs, bi, first, s, w, sel_, *sc_, opts.noVectors)) {
    case blockPick::pruned: stats_.PrunedBlocks++; return;
    case blockPick::empty: stats_.EmptyBlocks++; return;
    case blockPick::vectors: stats_.VectorBlocks++; break;
    case blockPick::scope: stats_.ScopeBlocks++; break;
    case blockPick::churn: stats_.ChurnBlocks++; break;
  }
  emitBlock(cs, bi, first, s, w);
}

void columnProducer::emitBlock(const colSegment& cs, int bi, int first, std::uint64_t s, const SegWindow& w) {
  if (sel_.empty()) return;
  const columnarBlock& b = *cs.blocks[static_cast<std::size_t>(bi)];
  bool needRecord = false;
  recNames_.clear();
  recIdx_.clear();
  for (std::size_t a = 0; a < attrs_.size(); a++) {
    fromColumn_[a] = false;
    // A name the table never interned is in no converted row.
    if (noRead_[a] || !interned_[a]) continue;
    vm::fitVec(vecs_[a], b.n);
    fromColumn_[a] = sc_->src.LoadColumn(attrs_[a], ast::ScopeNone, vecs_[a].get());
    if (fromColumn_[a]) continue;
    needRecord = true;
    recNames_.push_back(attrs_[a]);
    recIdx_.push_back(a);
  }
  vals_.resize(recNames_.size());
  // Up to a batch of selected rows at a time: records row by row first (a
  // row that cannot be read is left out), then each column's cells.
  std::vector<int>& rows = chunk_;
  for (std::size_t from = 0; from < sel_.size();) {
    const std::size_t room = static_cast<std::size_t>(kColumnBatchRows - fill_);
    const std::size_t to = std::min(sel_.size(), from + room);
    rows.clear();
    const int start = fill_;
    for (std::size_t i = from; i < to; i++) {
      const int row = sel_[i];
      if (needRecord) {
        auto rec = c_.wireAt(s, scratch_, redacted_, w, cs.offsetAt(static_cast<std::size_t>(first + row)));
        if (!rec) {
          stats_.Unreadable++;
          continue;
        }
        stats_.RecordReads++;
        ws_.dict = nullptr;
        projectInto(ws_, *rec, recNames_, vals_);
        for (std::size_t k = 0; k < recIdx_.size(); k++) valueCell(recIdx_[k], vals_[k]);
        stats_.RecordCells += static_cast<std::int64_t>(recIdx_.size());
      }
      rows.push_back(row);
      fill_++;
    }
    for (std::size_t a = 0; a < attrs_.size(); a++) {
      if (fromColumn_[a]) {
        columnCells(a, *vecs_[a], rows, start);
        stats_.ColumnCells += static_cast<std::int64_t>(rows.size());
      } else if (noRead_[a] || !interned_[a]) {
        Column& col = batch_.Cols[a];
        const auto at = static_cast<std::ptrdiff_t>(start);
        const auto n = static_cast<std::ptrdiff_t>(rows.size());
        std::fill(col.Kind.begin() + at, col.Kind.begin() + at + n, ValueKind::Missing);
        std::fill(col.Num.begin() + at, col.Num.begin() + at + n, 0);
        std::fill(col.Str.begin() + at, col.Str.begin() + at + n, std::string_view());
      }
    }
    from = to;
    if (fill_ == kColumnBatchRows && !flush()) return;
  }
  // A batch never spans two blocks: the vectors' strings live until the next.
  (void)flush();
}

void columnProducer::columnCells(std::size_t a, const vm::Vec& v, const std::vector<int>& rows, int start) {
  Column& col = batch_.Cols[a];
  auto at = static_cast<std::size_t>(start);
  if (v.isRaw() && !v.Const) {
    const ValueKind k = v.RawReal ? ValueKind::Real : ValueKind::Integer;
    for (const int r : rows) {
      col.Kind[at] = k;
      col.Num[at] = static_cast<std::uint64_t>(v.rawWord(r));
      col.Str[at] = {};
      at++;
    }
    return;
  }
  if (!v.Mask && !v.Const && v.Dict == nullptr) {
    for (const int r : rows) {
      const auto i = static_cast<std::size_t>(r);
      switch (v.St[i]) {
        case vm::kStInt: col.Kind[at] = ValueKind::Integer; col.Num[at] = static_cast<std::uint64_t>(v.I[i]); col.Str[at] = {}; break;
        case vm::kStReal: col.Kind[at] = ValueKind::Real; col.Num[at] = static_cast<std::uint64_t>(v.I[i]); col.Str[at] = {}; break;
        default: fill_ = static_cast<int>(at); vecCell(a, v, r); break;
      }
      at++;
    }
    fill_ = start + static_cast<int>(rows.size());
    return;
  }
  const int saved = fill_;
  for (const int r : rows) {
    fill_ = static_cast<int>(at++);
    vecCell(a, v, r);
  }
  fill_ = saved;
}

void columnProducer::run(const std::shared_ptr<const vm::Query>& q, const columnScanOptions& opts) {
  evalSides sides = newEvalSides(c_, q, redacted_);
  sc_ = std::make_unique<blockScratch>(c_, bc_);
  // Rows go out as values, and scanQuery declined where a computed value
  // could tell a keyless reader a sealed one.
  sc_->src.computedValues = true;
  for (std::size_t sh = 0; sh < c_.shardCount() && !stopped_; sh++) {
    // One shard at a time, its windows released before the next.
    Shard::Snapshot snap = c_.shard(sh).snapshot();
    const std::uint64_t s = snap.seq;
    for (const SegWindow& w : snap.windows) {
      if (stopped_) break;
      if (!sides.zones.probes.empty() && c_.zoneScopeExcludes(&sides.zones, w)) {
        stats_.PrunedSegs++;
        continue;
      }
      evalSide& side = sides.forWindow(w);
      const auto cs = colFormOf(w);
      if (cs == nullptr || cs->blocks.empty() || cs->blocks.front()->schema == nullptr) {
        rowWindow(side, s, w);
        continue;
      }
      side.plan.resolve(c_, *side.q, *cs->blocks.front()->schema);
      sc_->whole = wholeWindowVisible(w, s);
      int base = 0;
      for (std::size_t bi = 0; bi < cs->blocks.size() && !stopped_; bi++) {
        const int first = base;
        base += cs->blocks[bi]->n;
        block(side, *cs, static_cast<int>(bi), first, s, w, opts);
      }
      // A column copy gives delta records no block row.
      if (!stopped_ && !cs->remnants) {
        forEachUncovered(*cs, w, s, [&](std::uint32_t off) { recordFrame(side, s, w, off); });
        if (!stopped_) (void)flush();
      }
    }
  }
}

}  // namespace

bool ColumnsServable(const Collection& c, const vm::Query* q, const NameList& attrs) {
  return usableState(c) != nullptr && q != nullptr && q->Native() && !attrs.empty();
}

namespace {

// The query as this reader's scan runs it; null: the scan declines.
std::shared_ptr<const vm::Query> scanQuery(const Collection& c, std::shared_ptr<const vm::Query> q,
                                           const NameList& attrs, bool redacted) {
  if (!ColumnsServable(c, q.get(), attrs)) return nullptr;
  if (!redacted) return q;
  // The query reads sealed attributes as hidden; a private one, or a
  // computed column over a sealed value among the query or the names,
  // leaves the scan to the row path.
  q = keylessCountQuery(c, q);
  if (q == nullptr || keylessComputedHides(c, q, attrs)) return nullptr;
  return q;
}

}  // namespace

bool columnScanRuns(const Collection& c, const std::shared_ptr<const vm::Query>& q, const NameList& attrs,
                    bool redacted) {
  return scanQuery(c, q, attrs, redacted) != nullptr;
}

std::pair<ColumnScanStats, bool> scanColumns(const Collection& c, std::shared_ptr<const vm::Query> q,
                                             const NameList& attrs, bool redacted, const ColumnBatchFn& fn,
                                             const columnScanOptions& opts) {
  // A program that exports columns also has the record visitor's column
  // prefilter (a static link keeps only what some call reaches).
  linkColPrefilter();
  if (fn) q = scanQuery(c, std::move(q), attrs, redacted);
  if (!fn || q == nullptr) return {ColumnScanStats{}, false};
  auto st = usableState(c);
  recordReadsOf(c, attrs);
  // It walks the whole table: a large one waits for the request's bulk turn.
  claimBulkTurnForWalk(c, ScanPlan{q});
  columnProducer p(c, attrs, fn, st->cache, redacted);
  p.run(q, opts);
  return {p.stats(), true};
}

std::pair<ColumnScanStats, bool> ScanColumns(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                             const NameList& attrs, const ColumnBatchFn& fn) {
  return scanColumns(c, q, attrs, false, fn);
}

std::pair<ColumnScanStats, bool> ScanColumnsRedacted(const Collection& c, const std::shared_ptr<const vm::Query>& q,
                                                     const NameList& attrs, const ColumnBatchFn& fn) {
  return scanColumns(c, q, attrs, true, fn);
}

}  // namespace rovel::collections
