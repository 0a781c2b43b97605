/*
 * Evaluates a list of expressions on the records a constraint selects and hands each row of values
 * to a callback. EvalExprRows settles whether to decline before anything is visited; then one
 * exprRows object walks the shards, their segment windows and the blocks of each window. In a
 * block the rows are selected first, then each expression is computed either as vectors over the
 * whole block or on the selected rows' records, and both kinds of result meet in the shared row_
 * before emit. Rows without usable columns go through recordRow instead. A callback answering
 * false sets stopped_, which ends the walk.
 */
#include "rovel/collections/colexec/col_exprrows.h"

#include <algorithm>

#include "rovel/collections/colexec/col_export.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {

namespace {

// tree is set for each expression; q is the same query where it is Native() and null otherwise, so
// a null q leads to the record path.
struct exprCol {
  std::shared_ptr<const vm::Query> q;     // null unless the vector engine may run it
  std::shared_ptr<const vm::Query> tree;  // the same for records
};

// Copies one vector cell into a value that owns its string, so it outlives the vector. A state not
// listed becomes an error value.
Value cellValue(const vm::Vec& v, int row) {
  const vm::Vec::cell cl = v.Cell(row);
  switch (cl.state) {
    case vm::kStInt: return NewIntValue(cl.bits);
    case vm::kStReal: {
      // cl.bits is the double's bit pattern, not a number to convert: 2.5 arrives as
      // 0x4004000000000000. Storing it in intVal also keeps NaN payloads and the sign of zero.
      Value r = NewRealValue(0);
      r.intVal = cl.bits;  // the bits kept
      return r;
    }
    case vm::kStBool: return NewBoolValue(cl.bits != 0);
    case vm::kStUndef: return NewUndefinedValue();
    case vm::kStString: return NewStringValue(std::string(cl.str));
    default: return NewErrorValue();
  }
}

class exprRows {
 public:
  exprRows(const Collection& c, std::vector<exprCol> exprs, bool redacted, ScanStats* stats, const ExprRowFn& fn,
           BlockCache* bc, const exprRowsOptions& opts)
      : c_(c), exprs_(std::move(exprs)), redacted_(redacted), stats_(stats), fn_(fn), bc_(bc), opts_(opts) {
    row_.resize(exprs_.size());
  }

  void run(const std::shared_ptr<const vm::Query>& q) {
    evalSides sides = newEvalSides(c_, q, redacted_);
    blockScratch sc(c_, bc_);
    for (std::size_t sh = 0; sh < c_.shardCount() && !stopped_; sh++) {
      Shard::Snapshot snap = c_.shard(sh).snapshot();
      // Visibility is judged at the shard's own snapshot sequence throughout, so later commits do
      // not change the rows of this shard.
      const std::uint64_t s = snap.seq;
      for (const SegWindow& w : snap.windows) {
        if (stopped_) break;
        count(&ScanStats::SegmentsTotal);
        if (!sides.zones.probes.empty() && c_.zoneScopeExcludes(&sides.zones, w)) {
          count(&ScanStats::SegmentsPruned);
          continue;
        }
        count(&ScanStats::SegmentsScanned);
        evalSide& side = sides.forWindow(w);
        const auto cs = colFormOf(w);
        // Blocks are walked only if the first one has a schema, because the plan is resolved
        // against it below.
        if (cs == nullptr || cs->blocks.empty() || cs->blocks.front()->schema == nullptr) {
          (void)forEachVisibleWindowRef(
              s,
              [&](const SegWindow& win, std::uint32_t off) {
                recordRow(side, s, win, off);
                return !stopped_;
              },
              w);
          continue;
        }
        side.plan.resolve(c_, *side.q, *cs->blocks.front()->schema);
        sc.whole = wholeWindowVisible(w, s);
        int base = 0;
        for (std::size_t bi = 0; bi < cs->blocks.size() && !stopped_; bi++) {
          // first is the block's first row counted from the start of the segment, as offsetAt
          // expects: blocks of 100 and 50 rows start at 0 and 100.
          const int first = base;
          base += cs->blocks[bi]->n;
          block(side, *cs, static_cast<int>(bi), first, s, w, sc);
        }
        if (!stopped_ && !cs->remnants) {
          // This callback cannot end the walk; after a stop, recordRow returns at once for the
          // remaining offsets.
          forEachUncovered(*cs, w, s, [&](std::uint32_t off) { recordRow(side, s, w, off); });
        }
      }
    }
  }

 private:
  void count(std::int64_t ScanStats::*f, std::int64_t n = 1) {
    if (stats_ != nullptr) stats_->*f += n;
  }

  // The expressions on one whole record, as the row engine evaluates them.
  bool evalRecord(std::uint64_t s, const SegWindow& w, std::uint32_t off, const std::vector<bool>* only) {
    auto rec = c_.wireAt(s, scratch_, redacted_, w, off);
    std::shared_ptr<const Rovel> ad;
    if (rec) {
      auto tree = c_.evalCtx(redacted_).decodeWireDict(nullptr, *rec);
      if (tree && *tree) ad = Rovel::FromAST(*tree);
    }
    // Redaction comes before evaluation, so an expression cannot read what the caller may not see.
    if (ad != nullptr && redacted_) ad = Redacted(ad);
    for (std::size_t e = 0; e < exprs_.size(); e++) {
      if (only != nullptr && !(*only)[e]) continue;
      row_[e] = ad == nullptr ? NewErrorValue() : exprs_[e].tree->Eval(ad.get());
    }
    return ad != nullptr;
  }

  // The row is counted before the callback runs, so the row at which it stops is included in
  // RowsMatched.
  bool emit() {
    count(&ScanStats::RowsMatched);
    if (!fn_(row_)) stopped_ = true;
    return !stopped_;
  }

  // Judges and evaluates one frame from its record alone. Frames that are not user rows are
  // dropped before they are counted. Visibility is the caller's to check.
  void recordRow(evalSide& side, std::uint64_t s, const SegWindow& w, std::uint32_t off) {
    if (stopped_ || !userFrame(w, off)) return;
    count(&ScanStats::RecordsVisited);
    count(&ScanStats::RecordsReassembled);
    if (!side.rm->match(s, w, off)) return;
    // A record that cannot be read is left out, as the row scan leaves it.
    if (!evalRecord(s, w, off, nullptr)) return;
    count(&ScanStats::ExprRowRecords);
    (void)emit();
  }

  void block(evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s, const SegWindow& w,
             blockScratch& sc) {
    const columnarBlock& b = *cs.blocks[static_cast<std::size_t>(bi)];
    if (b.schema == nullptr) {
      // No row selection has run for this block, so visibility is tested here for each offset.
      const int lim = rowsWithFrames(cs, first, b.n);
      for (int i = 0; i < lim && !stopped_; i++) {
        const std::uint32_t off = cs.offsetAt(static_cast<std::size_t>(first + i));
        if (visibleAt(w, off, s)) recordRow(side, s, w, off);
      }
      return;
    }
    const blockPick how = selectBlockRows(side, cs, bi, first, s, w, sel_, sc, opts_.noVectors);
    if (how == blockPick::pruned || how == blockPick::empty) return;
    // live counts the candidate rows judged, not the matches, which emit counts.
    count(&ScanStats::RecordsVisited, sc.cand.live);
    if (sel_.empty()) return;
    const std::size_t n = exprs_.size();
    vecs_.resize(n);
    if (held_.size() < n) held_.resize(n);
    onRecord_.assign(n, false);
    // With no expressions this stays false, and each selected row is emitted empty without reading
    // its record.
    bool anyRecord = false;
    for (std::size_t e = 0; e < n; e++) {
      vecs_[e] = nullptr;
      // Vectors compute all b.n rows, so they are used only if at least a sixteenth are selected:
      // in a block of 4096 rows, 256 matches suffice and 255 do not.
      if (!opts_.noVectors && exprs_[e].q != nullptr && 16 * sel_.size() >= static_cast<std::size_t>(b.n)) {
        auto [v, ok] = vm::VecEval(*exprs_[e].q, &sc.src, b.n, sc.vs.get());
        if (ok && v != nullptr) {
          // The scratch is reused by the next evaluation: keep the values.
          auto& held = held_[e];
          held.resize(sel_.size());
          for (std::size_t i = 0; i < sel_.size(); i++) held[i] = cellValue(*v, sel_[i]);
          vecs_[e] = v;
          count(&ScanStats::ExprBlocksVector);
          continue;
        }
      }
      // Too few matches, no native query or a refused evaluation: this expression alone falls back
      // to records, while others may still use vectors.
      onRecord_[e] = true;
      anyRecord = true;
      count(&ScanStats::ExprBlocksRecord);
    }
    for (std::size_t i = 0; i < sel_.size() && !stopped_; i++) {
      // One read of the record serves all the expressions marked in onRecord_.
      if (anyRecord) {
        const std::uint32_t off = cs.offsetAt(static_cast<std::size_t>(first + sel_[i]));
        count(&ScanStats::RecordsReassembled);
        if (!evalRecord(s, w, off, &onRecord_)) {
          std::fill(row_.begin(), row_.end(), NewErrorValue());
          (void)emit();
          continue;
        }
      }
      for (std::size_t e = 0; e < n; e++) {
        // held_ is indexed by position in sel_, not by block row: with sel_ = {3, 9}, held_[e][1]
        // belongs to row 9.
        if (!onRecord_[e]) row_[e] = held_[e][i];
      }
      (void)emit();
    }
  }

  const Collection& c_;
  std::vector<exprCol> exprs_;
  bool redacted_;
  ScanStats* stats_;
  // A reference, so the callback must outlive this object; EvalExprRows finishes the run before it
  // returns.
  const ExprRowFn& fn_;
  BlockCache* bc_;
  exprRowsOptions opts_;
  // Reused for each record, so every path must set all its entries before emit.
  std::vector<Value> row_;
  std::vector<int> sel_;
  std::vector<const vm::Vec*> vecs_;
  std::vector<bool> onRecord_;
  std::vector<std::vector<Value>> held_;  // each vector expression's values of the selected rows
  // Buffer handed to wireAt; leave it alone until the record has been decoded.
  std::string scratch_;
  bool stopped_ = false;
};

}  // namespace

bool EvalExprRows(const Collection& c, std::shared_ptr<const vm::Query> q, const std::vector<std::string>& exprs,
                  bool redacted, ScanStats* stats, const ExprRowFn& fn, const exprRowsOptions& opts) {
  auto st = usableState(c);
  if (st == nullptr || q == nullptr || !fn || !q->Native()) return false;
  // From here on q is the query returned for the keyless reader; null means that this constraint
  // must be declined.
  if (redacted) {
    q = keylessCountQuery(c, q);
    if (q == nullptr) return false;
  }
  std::vector<exprCol> cols;
  NameList reads;
  for (const std::string& text : exprs) {
    auto parsed = vm::Parse(text);
    if (!parsed || *parsed == nullptr) return false;
    exprCol e;
    e.tree = *parsed;
    if ((*parsed)->Native()) e.q = *parsed;
    // The attributes of all expressions are gathered, duplicates included, for the check on hidden
    // values below.
    for (const std::string& n : (*parsed)->ReadAttrs()) {
      if (redacted && IsPrivateAttribute(n)) return false;
      reads.push_back(n);
    }
    cols.push_back(std::move(e));
  }
  if (redacted && hiddenFromKeyless(c, nullptr, reads, true)) return false;
  if (!reads.empty()) recordReadsOf(c, reads);
  // stats is first touched here, after the last decline, so a declined call leaves it unchanged.
  ScanStats::SetTier(stats, AggTier::Vector);
  exprRows run(c, std::move(cols), redacted, stats, fn, st->cache, opts);
  run.run(q);
  return true;
}

}  // namespace rovel::collections
