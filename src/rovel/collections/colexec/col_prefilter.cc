/*
 * Answers, for one frame of a segment window, whether the columnar form alone settles the query.
 * decide() finds the window's form, rowOf() turns the frame offset into a segment row, and bind()
 * points the shared scope at that row's block. With a whole-query matcher, test() then gives true,
 * false or undecided; otherwise rejects() tries the separate conjuncts and can only rule a row
 * out. The bound block, its masks and the last row are kept between calls, so frames visited in
 * order are cheap.
 */
#include "rovel/collections/colexec/col_prefilter.h"

#include <algorithm>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// All or nothing: one unknown name or one outside the schema gives nullopt, and so does a query
// that reads no attributes.
std::optional<std::vector<std::uint32_t>> schemaSeedIDs(const Collection& c, const vm::Query& q, const adSchema& s) {
  if (!c.hasIntern()) return std::nullopt;
  const vm::ReadPlan plan = q.ReadPlan();
  if (!plan.PartialSafe || plan.Seeds.empty()) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (const std::string& n : plan.Seeds) {
    auto [id, known] = c.internTable().LookupID(n);
    if (!known || s.byID(id) < 0) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

// resolver_ is taken from cs_, so cs_ must stay declared before it in the class.
colPrefilter::colPrefilter(const Collection& c, BlockCache* bc)
    : cs_(&c, bc), resolver_(cs_.resolver()), src_(std::make_unique<blockVecSource>(&c, bc)) {}

colPrefilter::~colPrefilter() {
  if (scratch_) giveVecScratch(std::move(scratch_));
}

std::optional<int> colPrefilter::rowOf(const colSegment& cs, std::uint32_t off) {
  if (lastSeg_ == &cs && lastRow_ >= 0) {
    const auto next = static_cast<std::size_t>(lastRow_) + 1;
    if (next < cs.rows() && cs.offsetAt(next) == off) return lastRow_ = static_cast<int>(next);
  }
  auto r = rowOfFrame(cs, off);
  lastSeg_ = &cs;
  // After a miss, -1 switches the next-row shortcut off until a search succeeds again.
  lastRow_ = r ? *r : -1;
  return r;
}

bool colPrefilter::blockVerdicts() {
  if (blk_ == nullptr || seg_ == nullptr || q == nullptr) return false;
  if (win_ == nullptr) return false;
  if (!scratch_) scratch_ = takeVecScratch();
  // System records have rows but no verdict: their records decide them.
  const int n = blk_->n;
  sysRows_.assign(static_cast<std::size_t>(vm::MaskWords(n)), 0);
  const auto& sys = systemRowsOf(*seg_, *win_);
  for (auto it = std::lower_bound(sys.begin(), sys.end(), static_cast<std::uint32_t>(blkFirst_));
       it != sys.end() && *it < static_cast<std::uint32_t>(blkFirst_ + n); ++it) {
    // The bit index is relative to the block: with blkFirst_ 1000, segment row 1070 gives i = 70,
    // which is bit 6 of word 1.
    const auto i = static_cast<std::size_t>(*it) - static_cast<std::size_t>(blkFirst_);
    sysRows_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  src_->skip = &sysRows_;
  src_->bind(seg_, blk_, blkPos_);
  auto [res, ok] = vm::VecEval(*q, src_.get(), blk_->n, scratch_.get());
  if (!ok || res == nullptr) return false;
  verdict_.assign(static_cast<std::size_t>(vm::MaskWords(n)), 0);
  for (int r = 0; r < n; r++) {
    // Undefined and error results leave the bit clear, so they count as not matching.
    if (res->IsTrue(r)) verdict_[static_cast<std::size_t>(r) / 64] |= std::uint64_t{1} << (r % 64);
  }
  return true;
}

std::optional<int> colPrefilter::bind(const colSegment& cs, int r) {
  // Blocks are laid end to end in row numbers: with blocks of 100 and 50 rows, row 120 falls in
  // the second, blkFirst_ becomes 100 and the result is 20.
  if (seg_ != &cs || blk_ == nullptr || r < blkFirst_ || r >= blkFirst_ + blk_->n) {
    int first = 0;
    const columnarBlock* found = nullptr;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < cs.blocks.size(); i++) {
      const columnarBlock& b = *cs.blocks[i];
      if (r < first + b.n) {
        found = &b;
        pos = i;
        break;
      }
      first += b.n;
    }
    if (found == nullptr || found->schema == nullptr) {
      blk_ = nullptr;
      return std::nullopt;
    }
    seg_ = &cs;
    blk_ = found;
    blkFirst_ = first;
    blkPos_ = static_cast<int>(pos);
    // The masks describe one block only, so a new block starts counting and trying afresh.
    tested_ = 0;
    vecTried_ = vecOK_ = false;
    cs_.setBlock(found);
    cs_.setGroups(&cs, static_cast<int>(pos));
    for (colConjunct& k : conj) {
      // Checked per block, against the block's own schema, which need not be the one the ids were
      // first checked against.
      k.inBlk = std::all_of(k.ids.begin(), k.ids.end(), [&](std::uint32_t id) { return found->schema->byID(id) >= 0; });
    }
  }
  return r - blkFirst_;
}

std::optional<bool> colPrefilter::test(const colSegment& cs, int row) {
  auto k = bind(cs, row);
  if (!k || m == nullptr) return std::nullopt;
  // With vectorAfter 64, the first 63 tests use the scope and the 64th triggers the vectors and
  // can already use them. A failed attempt is not repeated while the block stays bound.
  if (!vecTried_ && ++tested_ >= vectorAfter) {
    vecTried_ = true;
    vecOK_ = blockVerdicts();
  }
  const auto bit = [k](const std::vector<std::uint64_t>& mask) {
    return (mask[static_cast<std::size_t>(*k) / 64] >> (*k % 64)) & 1;
  };
  if (vecOK_ && bit(sysRows_) == 0) {
    vectorVerdicts++;
    return bit(verdict_) != 0;
  }
  cs_.k = *k;
  cs_.fellBack = false;
  const Value v = m->EvalResolved(resolver_);
  if (cs_.fellBack) return std::nullopt;
  return isTrueValue(v);
}

bool colPrefilter::rejects(const colSegment& cs, int row) {
  auto k = bind(cs, row);
  if (!k) return false;
  for (colConjunct& cj : conj) {
    if (!cj.inBlk) continue;
    cs_.k = *k;
    cs_.fellBack = false;
    const Value v = cj.m->EvalResolved(resolver_);
    // A conjunct that fell back proves nothing, so the loop moves on to the next.
    if (!cs_.fellBack && !isTrueValue(v)) return true;
  }
  return false;
}

std::optional<bool> colPrefilter::decide(const SegWindow& w, std::uint32_t off) {
  // The form is loaded once per window: an atomic load of a shared pointer
  // per frame costs more than the frame's verdict.
  if (formWin_ != &w || formSeg_ != w.seg.get() || formUsed_ != w.used) {
    formWin_ = &w;
    formSeg_ = w.seg.get();
    formUsed_ = w.used;
    form_ = w.seg ? w.seg->colblk.load(std::memory_order_acquire) : nullptr;
  }
  const colSegment* form = form_.get();
  if (form == nullptr) return std::nullopt;
  // Set before test(), because blockVerdicts() needs the window to find the system rows.
  win_ = &w;
  const auto row = rowOf(*form, off);
  if (!row) return std::nullopt;
  if (m != nullptr) return test(*form, *row);
  // Passing these conjuncts never yields true, since others may have been left out.
  if (rejects(*form, *row)) return false;
  return std::nullopt;
}

std::unique_ptr<colPrefilter> newColPrefilter(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  if (q == nullptr) return nullptr;
  auto st = countableState(c);
  if (st == nullptr) return nullptr;
  auto p = std::make_unique<colPrefilter>(c, st->cache);
  if (q->Native() && schemaSeedIDs(c, *q, *st->schema)) {
    p->m = std::make_unique<vm::Matcher>(q->Matcher());
    p->q = q;
    return p;
  }
  for (const auto& part : q->Conjuncts()) {
    if (part == nullptr || !part->Native()) continue;
    auto ids = schemaSeedIDs(c, *part, *st->schema);
    // Leaving a conjunct out costs only a chance to skip rows, not correctness.
    if (!ids) continue;
    p->conj.push_back(colPrefilter::colConjunct{std::make_unique<vm::Matcher>(part->Matcher()), std::move(*ids), false});
  }
  if (p->conj.empty()) return nullptr;
  return p;
}

namespace {

std::unique_ptr<colPrefilterBase> makePrefilter(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  return newColPrefilter(c, q);
}

// The record visitor takes its prefilters from here once this library is
// part of the program.
const bool registered = [] {
  setColPrefilterMaker(&makePrefilter);
  return true;
}();

}  // namespace

void linkColPrefilter() { (void)registered; }

}  // namespace rovel::collections
