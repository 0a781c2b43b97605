/*
 * Counts a query's matches by evaluating whole columnar blocks as vectors, falling back to slower
 * reads where a block does not suit them. vectorCount gathers the scan's windows and hands them to
 * one vecCounter per worker, whose block method is called back for each block. That method marks
 * the live rows, binds its blockVecSource to the block and runs the engine, which in turn asks the
 * source for columns by name. A load that returns false makes the engine give up, and the block is
 * then counted through the column scope. Workers share only the block cache, the scratch pool and
 * a few atomics, while each source, scope and scratch state has one owner.
 */
#include "rovel/collections/colexec/col_vec.h"

#include <atomic>
#include <bit>
#include <mutex>

#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/colexec/col_pass.h"
#include "rovel/collections/columnar/computed.h"
#include "rovel/collections/columnar/list_col.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/collections/vm/vec_eval.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

// A code outside the dictionary gives false instead of reading past the entries. The returned view
// is only as durable as the entries it comes from.
std::pair<std::string_view, bool> blockDictSource::At(std::int64_t code) const {
  if (code < 0 || code >= d.Len()) return {{}, false};
  return {d.entries[static_cast<std::size_t>(code)], true};
}

vm::DictRange blockDictSource::Range(std::string_view s) const {
  auto [lo, hi] = d.Range(s);
  return {lo, hi, true};
}

// No block is bound yet, so both load methods decline until bind is called.
blockVecSource::blockVecSource(const Collection* c, BlockCache* bc) : c_(c), bc_(bc), scope_(c, bc) {}

// Drops the bytes and list columns held for the previous block, so views into them end here.
// Resolved names and dictionary objects are kept: resolveRef checks the schema again, and
// stringLoad refills a dictionary before using it.
void blockVecSource::bind(const colSegment* seg, const columnarBlock* b, int pos) {
  blk_ = b;
  scope_.setBlock(b);
  scope_.setGroups(seg, pos);
  holds_.clear();
  lists_.clear();
}

// Remembers each name's interned id and its field index in the schema last seen, so blocks that
// share a schema need no second lookup. A name unknown at its first lookup stays unknown for this
// source's life. The returned reference holds only until another new name is added to refs_.
blockVecSource::colRef& blockVecSource::resolveRef(std::string_view name) {
  const adSchema* s = blk_->schema.get();
  for (colRef& r : refs_) {
    if (r.name != name) continue;
    // The index belongs to one schema, so a block with another schema needs it looked up again by
    // id. The id itself does not change.
    if (r.known && r.schema != s) {
      r.idx = s->byID(r.id);
      r.schema = s;
    }
    return r;
  }
  colRef r;
  r.name = std::string(name);
  auto [id, known] = c_->internTable().LookupID(name);
  r.id = id;
  r.known = known;
  if (known) {
    r.schema = s;
    r.idx = s->byID(id);
  }
  refs_.push_back(std::move(r));
  return refs_.back();
}

// Rows past the end of the mask count as not skipped. Row 70 is bit 6 of word 1.
bool blockVecSource::skipped(int r) const {
  const auto w = static_cast<std::size_t>(r) / 64;
  return skip != nullptr && w < skip->size() && (((*skip)[w] >> (r % 64)) & 1) != 0;
}

bool blockVecSource::escapeFree(int f) const {
  // A numeric field's zone says whether any row escapes it: the rows' bits
  // need no look then (that look, a stride apart for every row of every
  // loaded field, was a fifth of a selective count).
  if (slotEscapeFree(*blk_, f)) return true;
  // Each row has stride bytes of bits, and field f is bit f % 8 of byte f / 8 among them. With a
  // stride of 2, field 10 of row 3 is bit 2 of byte 3 * 2 + 1 = 7.
  const escView e = blk_->escapes();
  const std::size_t byte = static_cast<std::size_t>(f) / 8;
  const int bit = f % 8;
  for (int r = 0; r < blk_->n; r++) {
    // A skipped row's cell is never read.
    if (skipped(r)) continue;
    const std::size_t at = static_cast<std::size_t>(r) * e.stride + byte;
    // A stream too short to show the bit counts as an escape, which leads to the slower path and
    // not to an unchecked slot.
    if (at >= e.bits.size()) return false;
    if ((static_cast<std::uint8_t>(e.bits[at]) >> bit) & 1) return false;
  }
  return true;
}

// Gives null whenever computed values are not wanted, so callers need not test that option
// themselves.
const computedCol* blockVecSource::computedOf(int f) const {
  return computedValues ? computedColOf(*blk_, f) : nullptr;
}

// Escaped cells do not rule a field out if its computed column is exact, because the slots then
// hold the computed values.
bool blockVecSource::slotsClean(int f) const {
  if (escapeFree(f)) return true;
  const computedCol* c = computedOf(f);
  return c != nullptr && c->exact;
}

bool blockVecSource::slotHolds(int f, int r, const computedCol* cc) const {
  return !slotEscaped(*blk_, f, r) || (cc != nullptr && cc->inSlot(r));
}

bool blockVecSource::LoadColumn(std::string_view name, ast::AttributeScope scope, vm::Vec* out) {
  if (scope != ast::ScopeNone && scope != ast::ScopeMy) return false;
  if (blk_ == nullptr || blk_->schema == nullptr) return false;
  // Each path below sets only the form it produces, so a dictionary or raw plane left by an
  // earlier load has to go first.
  out->Dict = nullptr;
  out->dropRaw();
  colRef& r = resolveRef(name);
  // A name the table never interned, or an attribute outside the schema
  // and its groups, would need every row's record.
  if (!r.known) return false;
  if (r.idx < 0) {
    // A field index of -1 makes rowsLoad resolve the attribute by name, which relies on the group
    // field having been bound here.
    if (!scope_.bindGroupField(name)) return false;
    return rowsLoad(name, out, -1, false);
  }
  switch (blk_->schema->fields[static_cast<std::size_t>(r.idx)].kind) {
    case kFieldBool:
      return boolLoad(r.idx, out);
    case kFieldString:
      return stringLoad(r.idx, out);
    case kFieldInt:
    case kFieldReal:
      return numberLoad(r.idx, out);
    default:
      return false;
  }
}

std::pair<const vm::ListColumn*, bool> blockVecSource::LoadListColumn(std::string_view name,
                                                                     ast::AttributeScope scope) {
  constexpr std::pair<const vm::ListColumn*, bool> none{nullptr, false};
  if (scope != ast::ScopeNone && scope != ast::ScopeMy) return none;
  if (blk_ == nullptr || blk_->schema == nullptr || blk_->ext == nullptr || blk_->ext->listIDs.empty()) return none;
  const colRef& r = resolveRef(name);
  if (!r.known) return none;
  const auto& ids = blk_->ext->listIDs;
  const auto at = std::find(ids.begin(), ids.end(), r.id);
  if (at == ids.end()) return none;
  const int idx = static_cast<int>(at - ids.begin());
  // A null entry records that this column was already tried on the bound block and could not be
  // given, so the work is not repeated.
  if (auto it = lists_.find(idx); it != lists_.end()) return {it->second.get(), it->second != nullptr};
  // The entry is created null before the checks, so every early return below leaves a remembered
  // failure. Only success fills it.
  std::unique_ptr<vm::ListColumn>& slot = lists_[idx];
  // A column built before its attribute was sealed at rest is not shown.
  if (c_->shouldEncrypt(name)) return none;
  auto stream = blk_->stream(bc_, kStreamList);
  if (!stream || *stream == nullptr) return none;
  auto lc = std::make_unique<vm::ListColumn>();
  const listColumnRead rd = listColumn(*blk_, **stream, idx, *lc, listScratch_[idx]);
  if (!rd.ok || (rd.exceptions && !listExceptions(*blk_, *lc, name))) return none;
  slot = std::move(lc);
  return {slot.get(), true};
}

// Reads cells one at a time into the lanes. With escapedOnly, which needs f >= 0, the caller must
// have filled the lanes already, and only rows whose slot lacks the value are overwritten. It
// returns false at the first cell it cannot give, leaving the vector partly filled and not to be
// used.
bool blockVecSource::rowsLoad(std::string_view name, vm::Vec* out, int f, bool escapedOnly) {
  out->Mask = false;
  const int n = blk_->n;
  const computedCol* cc = f >= 0 ? computedOf(f) : nullptr;
  // A value computed at conversion that did not fit the column, or one of an
  // older payload's computed table.
  const bool nodes = computedValues && f >= 0 && blk_->ext != nullptr &&
                     (cc != nullptr || !blk_->ext->computed.empty());
  for (int r = 0; r < n; r++) {
    if (escapedOnly && slotHolds(f, r, cc)) continue;
    if (skipped(r)) {
      out->St[static_cast<std::size_t>(r)] = vm::kStUndef;
      continue;
    }
    if (nodes) {
      // A row without a computed value goes on to the ordinary read below.
      if (auto v = computedValue(*blk_, r, f, bc_)) {
        if (!out->setValueData(r, *v)) return false;
        continue;
      }
    }
    scope_.k = r;
    // Cleared for every row, since the check after the read must tell of this row alone.
    scope_.fellBack = false;
    const Value v = f >= 0 ? scope_.resolveField(f) : scope_.resolve(name, ast::ScopeNone);
    if (scope_.fellBack || !out->setValueData(r, v)) return false;
  }
  return true;
}

// Tries the raw plane first, for clean integers of 1, 2 or 4 bytes. Reals, other widths and fields
// with escaped cells go through the integer batch.
bool blockVecSource::numberLoad(int f, vm::Vec* out) {
  out->Mask = false;
  const adField& fd = blk_->schema->fields[static_cast<std::size_t>(f)];
  const bool real = fd.kind == kFieldReal;
  const bool clean = slotsClean(f);
  if (clean && rawPlanes && !real && (fd.width == 1 || fd.width == 2 || fd.width == 4) &&
      vm::RawColumnUseful(fd.width)) {
    BlockCache::Bytes hold;
    // The plane must cover every row: 1000 rows of width 2 need 2000 bytes. A shorter one is
    // passed over in favour of the batch load.
    if (auto raw = blk_->rawColumn(f, bc_, &hold);
        raw && raw->size() >= static_cast<std::size_t>(blk_->n) * fd.width) {
      out->Raw = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                              static_cast<std::size_t>(blk_->n) * fd.width);
      // Raw is only a view, so the vector also keeps the owner of the bytes alive.
      out->RawOwner = hold;
      out->RawWidth = fd.width;
      out->RawUnsigned = fd.isUnsigned;
      out->RawReal = false;
      return true;
    }
  }
  // The batch writes all rows, escaped ones included, with whatever their slots hold. The escaped
  // rows must therefore be read after it, or their values would be overwritten.
  if (!blk_->loadIntBatch(f, bc_, out->I.data())) return false;
  std::fill(out->St.begin(), out->St.begin() + blk_->n, real ? vm::kStReal : vm::kStInt);
  return clean || rowsLoad({}, out, f, true);
}

bool blockVecSource::boolLoad(int f, vm::Vec* out) {
  const adField& fd = blk_->schema->fields[static_cast<std::size_t>(f)];
  const std::string_view bits = blk_->bytes(blk_->bitsS);
  const std::size_t stride = blk_->layout.bitsStride;
  // A row's boolean bits follow its escape bytes. With 2 escape bytes, boolBit 11 is bit 3 of byte
  // 2 + 1 = 3 of the row.
  const std::size_t off = blk_->schema->escBytes + fd.boolBit / 8;
  const int n = blk_->n;
  // Checked once for the whole block, so that bitAt can index without a test: every row's stride
  // lies in the stream, and the offset lies within the stride.
  if (static_cast<std::size_t>(n) * stride > bits.size() || off >= stride) return false;
  const auto bitAt = [&](int r) {
    return (static_cast<std::uint8_t>(bits[static_cast<std::size_t>(r) * stride + off]) >> (fd.boolBit % 8)) & 1;
  };
  if (slotsClean(f)) {
    // Row r's truth is bit r % 64 of Lo's word r / 64, so row 130 sets bit 2 of word 2. Hi stays
    // zero throughout.
    const std::size_t words = static_cast<std::size_t>(vm::MaskWords(n));
    out->Hi.assign(words, 0);
    out->Lo.assign(words, 0);
    for (int r = 0; r < n; r++) {
      if (bitAt(r)) out->Lo[static_cast<std::size_t>(r) / 64] |= std::uint64_t{1} << (r % 64);
    }
    out->Mask = true;
    return true;
  }
  // Escaped cells are written by rowsLoad as values of single rows, so here the other rows get
  // lanes too, not a bit plane.
  out->Mask = false;
  for (int r = 0; r < n; r++) {
    out->St[static_cast<std::size_t>(r)] = vm::kStBool;
    out->I[static_cast<std::size_t>(r)] = bitAt(r);
  }
  return rowsLoad({}, out, f, true);
}

bool blockVecSource::stringLoad(int f, vm::Vec* out) {
  out->Mask = false;
  const int n = blk_->n;
  auto sd = blk_->strDictOf(f);
  if (!sd) return rowsLoad({}, out, f, false);
  // Only this field's dictionary is decoded: the block's others (a thousand
  // owners, say) are no concern of a query that does not read them.
  auto& ds = dicts_[f];
  // The dictionary object is made once per field index and used again for later blocks, its
  // entries being replaced by each load.
  if (!ds) ds = std::make_unique<blockDictSource>();
  std::vector<std::string_view>& entries = ds->d.entries;
  BlockCache::Bytes heldEntries, heldCodes;
  const auto codesOf = blk_->dictCodes(f, bc_, &heldCodes);
  if (!codesOf || !blk_->dictEntries(f, bc_, entries, &heldEntries)) return false;
  // The held bytes are kept until the next bind, so that the entries and codes read from them
  // outlast this call.
  holds_.push_back(std::move(heldEntries));
  holds_.push_back(std::move(heldCodes));
  const std::string_view codes = codesOf->first;
  const int w = codesOf->second;
  if (codes.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(w)) return false;
  const auto codeAt = [&](int r) {
    const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
    // Codes take one byte or two, low byte first: 0x34 then 0x12 is 0x1234.
    std::uint32_t code = static_cast<std::uint8_t>(codes[at]);
    if (w == 2) code |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(codes[at + 1])) << 8;
    return code;
  };
  const bool clean = sd->noEscape || slotsClean(f);
  if (clean) {
    for (int r = 0; r < n; r++) {
      std::uint32_t code = codeAt(r);
      // A skipped row may hold an escaped cell: any code stands for it.
      if (code >= entries.size() && skipped(r) && !entries.empty()) code = 0;
      // A code beyond the dictionary in a row that counts fails the load, since no string can be
      // given for it.
      if (code >= entries.size()) return false;
      out->St[static_cast<std::size_t>(r)] = vm::kStCode;
      out->I[static_cast<std::size_t>(r)] = code;
    }
    out->Dict = ds.get();
    return true;
  }
  // With escaped cells the rows get strings instead of codes, and Dict stays null as LoadColumn
  // left it. Rows whose slot lacks the value are left for rowsLoad.
  const computedCol* cc = computedOf(f);
  for (int r = 0; r < n; r++) {
    if (!slotHolds(f, r, cc)) continue;
    const std::uint32_t code = codeAt(r);
    if (code >= entries.size()) return false;
    out->SetString(r, entries[code]);
  }
  return rowsLoad({}, out, f, true);
}

// ---- the scratch pool ----

namespace {

std::mutex poolMu;
std::vector<std::unique_ptr<vm::VecScratch>>& pool() {
  // Never deleted, so the pool stays usable while other static objects are being destroyed at
  // exit.
  static auto* p = new std::vector<std::unique_ptr<vm::VecScratch>>();
  return *p;
}

}  // namespace

// Never returns null: an empty pool yields a new state. The caller owns the result until it hands
// it to giveVecScratch.
std::unique_ptr<vm::VecScratch> takeVecScratch() {
  std::lock_guard<std::mutex> l(poolMu);
  if (pool().empty()) return std::make_unique<vm::VecScratch>();
  auto s = std::move(pool().back());
  pool().pop_back();
  return s;
}

void giveVecScratch(std::unique_ptr<vm::VecScratch> s) {
  if (!s) return;
  // Pooled states keep no decoded block streams alive.
  s->Release();
  // The state is released before the lock is taken, so other tasks do not wait on that work.
  std::lock_guard<std::mutex> l(poolMu);
  // At most 64 states are kept. One more is simply freed with the parameter.
  if (pool().size() < 64) pool().push_back(std::move(s));
}

// ---- the vector count ----

std::pair<std::int64_t, bool> VectorEvalCount(const Collection& c, const std::shared_ptr<const vm::Query>& q) {
  return vectorEvalCountAs(c, q, false);
}

std::pair<std::int64_t, bool> vectorEvalCountAs(const Collection& c, std::shared_ptr<const vm::Query> q,
                                                bool redacted) {
  if (q == nullptr) return {0, false};
  if (redacted) {
    // The query is replaced before the count because vectorCount expects one that is already
    // redacted. If there is no such form, the count declines.
    q = keylessCountQuery(c, q);
    if (q == nullptr) return {0, false};
  }
  return vectorCount(c, q, redacted);
}

namespace {

// One worker's state of the vector count: its own matchers, scope, column
// source and scratch.
struct vecCounter {
  // The collection and options are held by reference and must outlive the counter.
  const Collection& c;
  BlockCache* cache;
  const vecCountOptions& opts;
  evalSides sides;
  colEvalScope scope;
  blockVecSource src;
  // Borrowed from the pool and given back by the destructor, so every way out of a worker returns
  // it.
  std::unique_ptr<vm::VecScratch> scratch = takeVecScratch();
  candSet live;
  std::vector<std::uint64_t> notLive;
  std::vector<std::string_view> pruneScratch;
  // The window that whole was worked out for, so that the blocks of one window share a single
  // visibility check.
  const SegWindow* wholeOf = nullptr;
  bool whole = false;

  vecCounter(const Collection& col, const std::shared_ptr<const vm::Query>& q, bool keyless, BlockCache* bc,
             const vecCountOptions& o)
      : c(col), cache(bc), opts(o), sides(newEvalSides(col, q, keyless)), scope(&col, bc), src(&col, bc) {
    src.rawPlanes = o.rawPlanes;
  }
  vecCounter(const vecCounter&) = delete;
  vecCounter& operator=(const vecCounter&) = delete;
  ~vecCounter() { giveVecScratch(std::move(scratch)); }

  // Counts one block's matching live rows. The vector path gives nullopt only under vectorsOnly,
  // when the engine cannot evaluate the block.
  std::optional<std::int64_t> block(evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s,
                                    const SegWindow& w) {
    const columnarBlock& b = *cs.blocks[static_cast<std::size_t>(bi)];
    if (wholeOf != &w) {
      wholeOf = &w;
      whole = wholeWindowVisible(w, s);
    }
    // A sealed window seen whole needs no look at its rows' frames, which
    // would read as much memory as the records themselves.
    setVisible(live, cs, w, s, first, b.n, whole);
    // With no live row the answer is known before any column is loaded.
    if (live.live == 0) return 0;
    // Blocks with few live rows are cheaper row by row.
    if (opts.vectorsOnly || 4 * live.live >= b.n) {
      // Rows out of the count (not visible, system records) need no value.
      notLive.resize(live.words());
      // The complement of the live rows. For a block of 100 rows the spare upper bits of the
      // second word are set as well, which is harmless because only rows below b.n are looked up.
      for (std::size_t i = 0; i < notLive.size(); i++) notLive[i] = ~live.w[i];
      src.skip = &notLive;
      src.bind(&cs, &b, bi);
      auto [res, ok] = vm::VecEval(*side.q, &src, b.n, scratch.get());
      // Skipped rows may have loaded as anything, so their results mean nothing and the count must
      // be masked with the live rows.
      if (ok && res != nullptr) return res->CountTrue(std::span<const std::uint64_t>(live.w.data(), live.words()));
      if (opts.vectorsOnly) return std::nullopt;
    }
    // Reached by blocks with few live rows and by those the engine gave up on. This scope is
    // separate from the source's own and has to be set to the block itself.
    scope.setBlock(&b);
    scope.setGroups(&cs, bi);
    return countBlockScoped(scope, *side.m, *side.rm, cs, b, first, s, w);
  }

  std::optional<std::int64_t> window(std::uint64_t s, const SegWindow& w) {
    // The cached visibility is tied to a window's address and one snapshot, so it is forgotten at
    // the start of every call.
    wholeOf = nullptr;
    return countWindow(
        c, sides, cache, false,
        [this](evalSide& side, const colSegment& cs, int bi, int first, std::uint64_t s0, const SegWindow& win) {
          return block(side, cs, bi, first, s0, win);
        },
        // Under vectorsOnly a window without a columnar form of its own is
        // read as rows, as that mode promises.
        s, w, pruneScratch, !opts.vectorsOnly);
  }
};

}  // namespace

std::pair<std::int64_t, bool> vectorCount(const Collection& c, const std::shared_ptr<const vm::Query>& q, bool keyless,
                                          const vecCountOptions& opts) {
  auto st = countableState(c);
  // All declines that do not depend on the blocks happen here, before any window is read.
  if (q == nullptr || st == nullptr || !q->Native()) return {0, false};
  ScanTasks tasks = gatherTasksPruned(c, ScanPlan{});
  // Stays in scope until the count returns, so the slots it took are held for the whole scan.
  passSlots held(c, tasks, opts.forceWorkers);
  const std::int64_t slots = held.workers();
  // With fewer than two workers the caller's own task does the scan and no group is started.
  if (slots < 2) {
    vecCounter vc(c, q, keyless, st->cache, opts);
    std::int64_t total = 0;
    for (const scanTask& t : tasks.tasks) {
      auto n = vc.window(t.s0, *t.win);
      if (!n) return {0, false};
      total += *n;
    }
    return {total, true};
  }
  // Declared outside the group's block so that they outlive the workers that use them.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> total{0};
  {
    WorkerGroup g(&stop);
    for (std::int64_t i = 0; i < slots; i++) {
      g.start([&] {
        vecCounter vc(c, q, keyless, st->cache, opts);
        std::int64_t mine = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          // Each index is handed out once, so no window is counted twice. Workers that finish
          // early just take the next one.
          const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
          if (t >= tasks.tasks.size()) break;
          auto n = vc.window(tasks.tasks[t].s0, *tasks.tasks[t].win);
          if (!n) {
            // One declined window spoils the whole count, so the worker drops its own sum and
            // tells the others to stop. They notice between windows.
            stop.store(true);
            return;
          }
          mine += *n;
        }
        // Added once per worker. Relaxed order is enough because the total is read only after the
        // group has been waited for.
        total.fetch_add(mine, std::memory_order_relaxed);
      });
    }
    g.wait();  // raises a worker's failure once all have ended
  }
  // The total may lack windows once stop is set, so it is not returned.
  if (stop.load()) return {0, false};
  return {total.load(), true};
}

}  // namespace rovel::collections
