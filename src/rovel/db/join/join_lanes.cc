#include "rovel/db/join/join_lanes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/bulk_turns.h"
#include "base/thread_sched.h"
#include "rovel/call_budget.h"
#include "rovel/collections/aggregate/row_engine.h"
#include "rovel/collections/query/wire_rows.h"
#include "rovel/db/catalog.h"
#include "rovel/db/join/join_columns.h"
#include "rovel/db/join/join_text.h"
#include "rovel/db/join/join_wire.h"

namespace rovel::db {

namespace {

constexpr size_t kChunkRows = 32;
// Scan rows per chunk when lanes fold their rows: each chunk's fold is merged
// once, so a chunk must hold enough rows to outweigh its merge.
constexpr size_t kFoldChunkRows = 2048;
constexpr size_t kQueueCap = 2;
// A lane hands its batch over once it holds this many rows or bytes, even in
// the middle of a scan row: one scan row of a cross join can pair with every
// row of the other side, and a whole chunk of them would be held before the
// consumer could count a single one against the join's row limit.
constexpr size_t kBatchRows = 4096;
constexpr size_t kBatchBytes = size_t{1} << 20;

struct scanChunk {
  std::vector<const joinRow*> rows;
  // Copies of rows that would not outlive the scan's callback: their wire
  // bytes back to back in one buffer (one allocation a chunk, not one a row),
  // bound to the rows once the chunk is full, when the buffer moves no more.
  // A vector, since moving it keeps its buffer (a short string's would move).
  std::unique_ptr<joinRow[]> own;
  std::vector<char> bytes;
  std::vector<std::pair<size_t, size_t>> spans;  // per row: offset and length in bytes; npos: decoded
  int64_t idx = 0;
};

struct joinBatch {
  std::vector<RovelPtr> rows;
  // Column rows instead: `width` values per row, back to back.
  std::vector<Value> values;
  size_t valueRows = 0;
  // Wire-form rows instead: their bytes back to back, and where each ends.
  std::string bytes;
  std::vector<size_t> wireEnds;
  std::vector<size_t> scanEnds;  // rows out after each scanned row
  // Folded rows instead (valueRows counts them): their part, and whether a
  // row was refused by it.
  std::unique_ptr<collections::partFold> part;
  bool foldFailed = false;
  int64_t scan = 0;
  // The chunk goes on in the lane's next batch; the last scan end then marks
  // only where this batch stopped.
  bool more = false;
  std::optional<base::Error> err;  // the lane's walk failed after these rows
};

// One bounded hand-over queue with its own lock and wake-up, so that a
// hand-over wakes only the task waiting on that queue.
template <class T>
struct laneQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> q;
  bool closed = false;
  bool done = false;  // the run's done signal reached this queue
};

// One run's hand-over: per lane a queue of chunks in and one of batches out,
// the stop flag and the done signal.
struct laneShared {
  explicit laneShared(size_t n) : in(n), out(n), back(n) {}
  std::vector<laneQueue<scanChunk>> in;
  std::vector<laneQueue<joinBatch>> out;
  // Batches the consumer is done with, for their lane to free: the rows were
  // allocated there, and freeing them on the lane keeps each lane's
  // allocations and frees in one thread.
  std::vector<laneQueue<joinBatch>> back;

  static void giveBack(laneQueue<joinBatch>& q, joinBatch b) {
    std::lock_guard l(q.mu);
    q.q.push_back(std::move(b));
  }
  static void freeReturned(laneQueue<joinBatch>& q) {
    std::deque<joinBatch> done;
    {
      std::lock_guard l(q.mu);
      done.swap(q.q);
    }
  }
  std::atomic<bool> stop{false};

  // False when the done signal fired first.
  template <class T>
  static bool put(laneQueue<T>& q, T v) {
    std::unique_lock l(q.mu);
    q.cv.wait(l, [&] { return q.done || q.q.size() < kQueueCap; });
    if (q.done) return false;
    q.q.push_back(std::move(v));
    l.unlock();
    q.cv.notify_all();
    return true;
  }
  // False once the queue is closed and empty.
  template <class T>
  static bool take(laneQueue<T>& q, T& v) {
    std::unique_lock l(q.mu);
    q.cv.wait(l, [&] { return !q.q.empty() || q.closed; });
    if (q.q.empty()) return false;
    v = std::move(q.q.front());
    q.q.pop_front();
    l.unlock();
    q.cv.notify_all();
    return true;
  }
  template <class T>
  static void close(laneQueue<T>& q) {
    {
      std::lock_guard l(q.mu);
      q.closed = true;
    }
    q.cv.notify_all();
  }
  template <class T>
  static void signalDone(laneQueue<T>& q) {
    {
      std::lock_guard l(q.mu);
      q.done = true;
    }
    q.cv.notify_all();
  }
  void fireDone() {
    stop.store(true);
    for (auto& q : in) signalDone(q);
    for (auto& q : out) signalDone(q);
  }
};

// Collects a lane's output rows into its batch; wire-form rows are copied
// into the batch at once, since the next row overwrites the builder's buffer.
class batchSink final : public rowSink {
 public:
  batchSink(bool wire, const columnFiller* filler, const joinOutput& out)
      : wire_(wire || out.text), text_(out.text != nullptr), textPrivate_(out.textPrivate), filler_(filler),
        values_(filler ? filler->width() : 0) {}
  bool build(const joinPlan& plan, const joinSlots& rows) override {
    if (filler_) {
      filler_->fill(plan, rows, values_.data(), walk ? &walk->held : nullptr, &held_);
      return true;
    }
    if (text_) {
      if (textOrder_.empty()) textOrder_ = joinTextOrder(plan);
      text_buf_.clear();
      appendJoinedText(text_buf_, plan, textOrder_, rows, textPrivate_);
      wireRow_ = text_buf_;
      return true;
    }
    if (wire_) {
      auto r = b_.build(plan, rows);
      if (!r) {
        err_ = r.error();
        return false;
      }
      wireRow_ = *r;
      return true;
    }
    row_ = compositeRow(plan, rows);
    return true;
  }
  bool emit() override {
    if (filler_ && batch->part) {
      ++batch->valueRows;
      if (foldGrouped()) return true;
      batch->foldFailed = true;
      return false;
    }
    if (filler_) {
      for (Value& v : values_) batch->values.push_back(std::move(v));
      ++batch->valueRows;
    } else if (wire_) {
      batch->bytes += wireRow_;
      batch->wireEnds.push_back(batch->bytes.size());
    } else {
      batch->rows.push_back(std::move(row_));
    }
    if (rowsOut() < kBatchRows && batch->bytes.size() < kBatchBytes) return true;
    return handOver && handOver();
  }
  void scanRow() override { b_.scanRow(); }
  const std::optional<base::Error>& failed() const override { return err_; }
  // Set for a walk's fold whose group columns are all read from one held
  // side's rows (groupedBy): a held single row whose group values were kept
  // as literals has one group in the part, found once and then folded into
  // without finding it again.
  void groupBy(const joinColumnsOut& fold) {
    groupSide_ = -1;
    if (!filler_ || fold.groupCols.empty()) return;
    for (const int64_t c : fold.groupCols) {
      const int side = c < 0 ? -1 : filler_->slotSide(static_cast<size_t>(c));
      if (side <= 0 || (groupSide_ >= 0 && side != groupSide_)) {
        groupSide_ = -1;
        return;
      }
      groupSide_ = side;
    }
    groupCols_ = fold.groupCols;
  }
  size_t rowsOut() const {
    if (filler_) return batch->valueRows;
    return wire_ ? batch->wireEnds.size() : batch->rows.size();
  }
  joinBatch* batch = nullptr;
  // The walk whose rows build is given, when its held rows' columns may be
  // kept (heldValues).
  const joinWalk* walk = nullptr;
  // Hands the full batch over and starts the next; false when the run is over.
  std::function<bool()> handOver;

 private:
  bool wire_;  // wire-form rows, or texts
  bool text_;
  bool textPrivate_;
  std::string text_buf_;
  std::vector<size_t> textOrder_;
  // The row's values into the batch's part, through the group its held row
  // was found in before when there is one.
  bool foldGrouped() {
    collections::partFold& part = *batch->part;
    const uint32_t ord = groupSide_ > 0 && walk ? walk->held[static_cast<size_t>(groupSide_)] : bucketIndex::kNoOrd;
    if (ord >= columnFiller::heldValues::kMaxRows) return part.add(values_);
    if (groupsOf_ != &part) {
      groupsOf_ = &part;
      groupOf_.clear();
    }
    if (ord < groupOf_.size() && groupOf_[ord] != collections::partFold::kNoGroup) {
      return part.addTo(groupOf_[ord], values_);
    }
    uint32_t g = collections::partFold::kNoGroup;
    if (!part.addFind(values_, g)) return false;
    bool kept = g != collections::partFold::kNoGroup;
    for (size_t i = 0; kept && i < groupCols_.size(); ++i)
      kept = held_.keptLiteral(static_cast<size_t>(groupCols_[i]), ord);
    if (kept) {
      if (ord >= groupOf_.size()) groupOf_.resize(std::max<size_t>(ord + 1, 2 * groupOf_.size()), collections::partFold::kNoGroup);
      groupOf_[ord] = g;
    }
    return true;
  }

  const columnFiller* filler_;
  std::vector<Value> values_;
  columnFiller::heldValues held_;
  int groupSide_ = -1;
  std::vector<int64_t> groupCols_;
  // Per held row number, its group in groupsOf_ (kNoGroup: not found yet).
  const collections::partFold* groupsOf_ = nullptr;
  std::vector<uint32_t> groupOf_;
  RovelPtr row_;
  wireRowBuilder b_;
  std::string_view wireRow_;
  std::optional<base::Error> err_;
};

// Gives the tokens back on every way out.
struct tokenHold {
  Catalog* cat = nullptr;
  int n = 0;
  ~tokenHold() {
    for (int i = 0; i < n; ++i) cat->ReturnJoinToken();
  }
};

void laneMain(const joinPlan& plan, std::vector<joinStage>& stages, laneShared& sh, size_t lane,
              std::atomic<int64_t>& pairs, JoinStats& st, bool wire, const columnFiller* filler,
              const joinColumnsOut* fold, const joinOutput& out) {
  joinWalk w(plan.aliases.size());
  w.sharedPairs = &pairs;
  // A failed fold in lanes is run again serially, so a budget refused while
  // other lanes hold unused pairs costs time only.
  w.reservePairs = fold != nullptr;
  w.noRowLimit = true;
  batchSink sink(wire, filler, out);
  bool unused = false;
  walker wk(plan, stages, w, st, sink, unused);
  size_t roomRows = 64;
  bool failed = false;
  scanChunk c;
  while (sh.take(sh.in[lane], c)) {
    laneShared::freeReturned(sh.back[lane]);
    if (sh.stop.load() || failed) continue;
    joinBatch b;
    b.scan = c.idx;
    if (fold) {
      b.part = fold->part();
      if (!b.part) {
        b.foldFailed = true;
        failed = true;
      }
    } else if (filler) {
      b.values.reserve(roomRows * filler->width());
    } else if (wire) {
      b.wireEnds.reserve(roomRows);
    } else {
      b.rows.reserve(roomRows);
    }
    b.scanEnds.reserve(c.rows.size());
    sink.batch = &b;
    sink.handOver = nullptr;
    if (!fold) {
      sink.handOver = [&] {
        b.scanEnds.push_back(sink.rowsOut());
        b.more = true;
        joinBatch next;
        next.scan = c.idx;
        if (!sh.put(sh.out[lane], std::move(b))) return false;
        b = std::move(next);
        return true;
      };
    }
    for (const joinRow* r : c.rows) {
      if (b.foldFailed) break;
      ++st.ScanRows;
      sink.scanRow();
      w.rows[0] = r;
      const bool stop = wk.walk(0);
      w.rows[0] = nullptr;
      b.scanEnds.push_back(sink.rowsOut());
      if (stop) {
        // The pair budget ran out: this batch carries the failure, and the
        // consumer stops at it, as the serial walk would.
        b.err = st.Err;
        failed = true;
        break;
      }
    }
    w.returnPairs();
    roomRows = std::max(roomRows, filler ? b.valueRows : wire ? b.wireEnds.capacity() : b.rows.capacity());
    sink.batch = nullptr;
    if (!sh.put(sh.out[lane], std::move(b))) {
      // Done fired: drain what is left so that the scanner is never blocked.
      failed = true;
    }
  }
  sh.close(sh.out[lane]);
  laneShared::freeReturned(sh.back[lane]);
}

void scannerMain(const std::function<void(const JoinRowFn&)>& scan, bool held, laneShared& sh, size_t n,
                 size_t chunkRows) {
  scanChunk c;
  int64_t idx = 0;
  bool gaveUp = false;
  size_t roomBytes = 0;
  auto fresh = [&] {
    c = scanChunk{};
    c.rows.reserve(chunkRows);
    if (!held) {
      c.own = std::make_unique<joinRow[]>(chunkRows);
      c.bytes.reserve(roomBytes);
      c.spans.reserve(chunkRows);
    }
  };
  auto handOver = [&] {
    if (!held) {
      roomBytes = std::max(roomBytes, c.bytes.size());
      for (size_t k = 0; k < c.spans.size(); ++k) {
        if (c.spans[k].first == std::string::npos) continue;
        c.own[k].reset(std::string_view(c.bytes.data() + c.spans[k].first, c.spans[k].second), nullptr);
      }
    }
    c.idx = idx;
    const size_t lane = static_cast<size_t>(idx % static_cast<int64_t>(n));
    if (!sh.put(sh.in[lane], std::move(c))) {
      gaveUp = true;
      return false;
    }
    ++idx;
    fresh();
    return true;
  };
  fresh();
  scan([&](const joinRow* r) {
    if (sh.stop.load()) return false;
    if (held) {
      c.rows.push_back(r);
    } else {
      const size_t k = c.rows.size();
      if (!r->wire().empty()) {
        c.spans.emplace_back(c.bytes.size(), r->wire().size());
        c.bytes.insert(c.bytes.end(), r->wire().begin(), r->wire().end());
      } else {
        c.spans.emplace_back(std::string::npos, 0);
        c.own[k].reset({}, r->record());
      }
      c.rows.push_back(&c.own[k]);
    }
    if (c.rows.size() == chunkRows) return handOver();
    return true;
  });
  if (!gaveUp && !c.rows.empty() && !sh.stop.load()) handOver();
  for (size_t i = 0; i < n; ++i) sh.close(sh.in[i]);
}

std::atomic<int64_t> rowsCountedByKey{0};

// One scan worker's share of a fold run in the store's workers: its walk over
// the shared stages, its part of the fold and a reused row over the bytes the
// worker made.
struct workerFold {
  workerFold(const joinPlan& plan, std::vector<joinStage>& stages, const joinOutput& out,
             std::atomic<int64_t>& pairs)
      : w(plan.aliases.size()), sink(false, out.filler, out), wk(plan, stages, w, st, sink, consumerStopped) {
    w.sharedPairs = &pairs;
    w.reservePairs = true;
    w.noRowLimit = true;
    sink.batch = &b;
    sink.walk = &w;
    if (out.columns) sink.groupBy(*out.columns);
  }
  joinWalk w;
  JoinStats st;
  batchSink sink;
  bool consumerStopped = false;
  walker wk;
  joinBatch b;
  joinRow row;
  size_t counted = 0;  // of b.valueRows, the rows added to the run's count
  bool failed = false;
  // The keys of the rows seen ahead and not walked yet, oldest at aheadHead:
  // each made (made[i]) or left to the walk, beside the row it is for.
  static constexpr size_t kAhead = kStoredRowsAhead;
  joinRow aheadRow;
  plainKey keys[kAhead];
  bool made[kAhead] = {};
  std::string_view of[kAhead];
  size_t aheadHead = 0, aheadCount = 0;

  // A row seen ahead: its key made and its probe slot asked of the cache
  // now. (Asking for the slot's entry too, a few rows later, moved the wait
  // from the walk into this without a gain in processor time.)
  void ahead(std::string_view bytes, const joinRowFound* found) {
    if (aheadCount == kAhead) takeAhead(std::string_view());  // never, as the walk keeps no more
    const size_t at = (aheadHead + aheadCount) % kAhead;
    made[at] = makeAhead(bytes, found, keys[at]);
    of[at] = bytes;
    ++aheadCount;
  }
  // The row's key made into k by the walk's keyAhead; a stored row's
  // literal is read from its found nodes at the place the key had in the
  // last row found over the same names, which is looked up once.
  bool makeAhead(std::string_view bytes, const joinRowFound* found, plainKey& k) {
    if (!aheadAttrKnown) {
      aheadAttr = wk.aheadKeyAttr();
      aheadAttrKnown = true;
    }
    if (aheadAttr == nullptr) return false;
    if (found != nullptr && !bytes.empty()) {
      if (found->keys.data() != foundKeys) {
        foundKeys = found->keys.data();
        foundAt = found->at(*aheadAttr);
      }
      wire::ScalarView lit;
      if (const int got = found->litAt(foundAt, &lit); got >= 0) return got > 0 && wk.keyAheadOf(lit, k);
    }
    aheadRow.reset(bytes, nullptr, found);
    return wk.keyAhead(aheadRow, k);
  }
  bool aheadAttrKnown = false;
  const wire::NameLookup::Key* aheadAttr = nullptr;
  const wire::NameLookup::Key* foundKeys = nullptr;  // the names foundAt is the place among
  std::ptrdiff_t foundAt = -1;
  // The key made ahead for the row about to be walked, or null (none made,
  // or made for another row: each is used only with its own).
  const plainKey* takeAhead(std::string_view bytes) {
    if (aheadCount == 0) return nullptr;
    const size_t at = aheadHead;
    aheadHead = (aheadHead + 1) % kAhead;
    --aheadCount;
    const bool same = of[at].data() == bytes.data() && of[at].size() == bytes.size();
    return made[at] && same ? &keys[at] : nullptr;
  }

  // Set when the fold only counts rows and the join is one inner hash step
  // whose every condition an exact key match decides (countedStage): a scan
  // row whose key was made ahead then adds its bucket's size to `counts`,
  // each pair taken as the walk takes it, and the part gets them at once
  // (flushCounts).
  const joinStage* countStage = nullptr;
  int64_t counts = 0;
  int64_t countedRows = 0;  // scan rows counted so, for joinRowsCountedByKey
  // False once the pair budget is spent (the serial fold then reports it).
  bool countMatches(const plainKey& k, int64_t maxPairs) {
    ++countedRows;
    bucketIndex::rows cands;
    uint32_t ord = bucketIndex::kNoOrd;
    if (!countStage->index.findHashed(k.view(), k.hash(), cands, ord, true)) return true;
    for (size_t i = 0; i < cands.size(); ++i) {
      ++st.Pairs;
      if (!w.takePair(st.Pairs, maxPairs)) return false;
    }
    counts += static_cast<int64_t>(cands.size());
    b.valueRows += cands.size();
    return true;
  }
  // The counted rows into the part; false when it refuses them.
  bool flushCounts() {
    const int64_t n = counts;
    counts = 0;
    rowsCountedByKey.fetch_add(countedRows, std::memory_order_relaxed);
    countedRows = 0;
    static const std::vector<Value> none;
    return n == 0 || (b.part && b.part->addRows(none, n));
  }
};

std::atomic<int64_t> foldsInWorkers{0};

// The stage whose key match alone decides every scan row's joined rows, for
// a fold that only counts them (workerFold::countStage); null when the walk
// has more to do: another step, a band, a condition beyond the keys, a
// filter after the join, a kind other than inner, a side whose unmatched
// rows are kept.
const joinStage* countedStage(const joinPlan& plan, const std::vector<joinStage>& stages,
                              const joinColumnsOut& fold, const columnFiller& filler) {
  if (!fold.countsRows || filler.width() != 0 || stages.size() != 1 || plan.steps.size() != 1 ||
      !plan.post.empty())
    return nullptr;
  const joinStage& stage = stages[0];
  const joinStepPlan& step = *stage.step;
  if (!stage.hashed || stage.banded || stage.index.empty() || stage.tracksMatches() || step.kind != JoinInner ||
      !step.band.empty())
    return nullptr;
  // The key bytes alone decide a step without conditions; the ON terms
  // beside the key decide nothing more when every key is exact and they are
  // all the keyed equalities (the walk's keyDecided).
  const bool decided = step.cond.empty() || (stage.keysExact && step.condBeyondKey &&
                                             step.condBeyondKey->terms.empty());
  return decided ? &stage : nullptr;
}

}  // namespace

int64_t joinFoldsInWorkers() { return foldsInWorkers.load(); }
int64_t joinRowsCountedByKey() { return rowsCountedByKey.load(); }

laneRun runJoinFoldInWorkers(const joinPlan& plan, std::vector<joinStage>& stages,
                             const StoredRowFan& fan, JoinStats& st,
                             const joinOutput& out) {
  laneRun res;
  const joinColumnsOut* fold = out.filler && out.columns && out.columns->part ? out.columns : nullptr;
  if (!fold || !fan || plan.limits.MaxPairs <= 0) return res;
  std::atomic<int64_t> pairs{st.Pairs};
  std::atomic<int64_t> rows{st.Rows};
  // Past the row limit the fold is abandoned: the serial run gives the error.
  std::atomic<bool> over{false};
  std::mutex mu;  // guards folds
  std::vector<std::unique_ptr<workerFold>> folds;
  constexpr size_t kCountEvery = 1024;
  const joinStage* counted = countedStage(plan, stages, *fold, *out.filler);
  auto count = [&](workerFold& f) {
    const size_t n = f.b.valueRows - f.counted;
    f.counted = f.b.valueRows;
    if (rows.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n) >
        plan.limits.MaxRows) {
      over.store(true, std::memory_order_relaxed);
    }
    return !over.load(std::memory_order_relaxed);
  };
  storedRowWorkers to;
  to.make = [&]() -> storedRowVisitors {
    workerFold* f = nullptr;
    {
      auto made = std::make_unique<workerFold>(plan, stages, out, pairs);
      f = made.get();
      std::lock_guard l(mu);
      folds.push_back(std::move(made));
    }
    f->b.part = fold->part();
    if (!f->b.part) f->failed = true;
    f->countStage = counted;
    storedRowVisitors v;
    v.ahead = [f](std::string_view bytes, const joinRowFound* found) { f->ahead(bytes, found); };
    v.visit = [f, &count](std::string_view bytes, const joinRowFound* found) {
      const plainKey* key = f->takeAhead(bytes);
      if (f->failed) return false;
      ++f->st.ScanRows;
      bool stop = false;
      if (key != nullptr && f->countStage != nullptr) {
        stop = !f->countMatches(*key, f->wk.maxPairs());
      } else {
        f->sink.scanRow();
        f->row.reset(bytes, nullptr, found);
        f->w.rows[0] = &f->row;
        f->w.aheadKey = key;
        stop = f->wk.walk(0);
        f->w.aheadKey = nullptr;
        f->w.rows[0] = nullptr;
      }
      if (stop || f->b.foldFailed || (f->b.valueRows - f->counted >= kCountEvery && !count(*f))) {
        f->failed = true;
        return false;
      }
      return true;
    };
    return v;
  };
  to.keepGoing = [&] { return !fold->goOn || fold->goOn(); };
  try {
    if (!fan(to)) return res;
  } catch (const std::exception&) {
    // A worker failed (a user function's budget, an internal error): the
    // serial fold meets it again and reports it in its own words.
    fold->foldAbandoned = true;
    res.ran = true;
    return res;
  }
  res.ran = true;
  bool failed = false;
  for (auto& f : folds) {
    f->w.returnPairs();
    failed = failed || f->failed || !count(*f) || !f->flushCounts();
    st.ScanRows += f->st.ScanRows;
    st.BandWindows += f->st.BandWindows;
    st.BandCandidates += f->st.BandCandidates;
    st.Pairs += f->st.Pairs;
  }
  if (failed || over.load()) {
    fold->foldAbandoned = true;
    return res;
  }
  if (fold->goOn && !fold->goOn()) {
    res.stopped = true;
    return res;
  }
  st.Rows = rows.load();
  for (auto& f : folds) {
    if (!fold->merge(*f->b.part)) {
      res.stopped = true;
      return res;
    }
  }
  res.completed = true;
  foldsInWorkers.fetch_add(1);
  return res;
}

int joinLaneCapacity(int processors) { return std::max(1, processors / 2); }

laneRun runJoinParallel(Catalog* tokens, const joinPlan& plan, std::vector<joinStage>& stages,
                        const std::function<void(const JoinRowFn&)>& scan, bool held, JoinStats& st,
                        const joinOutput& out) {
  const bool wire = out.wire != nullptr;
  const joinColumnsOut* fold = out.filler && out.columns && out.columns->part ? out.columns : nullptr;
  laneRun res;
  if (!tokens || plan.limits.MaxPairs <= 0) return res;
  const int want = joinLaneCapacity(static_cast<int>(std::thread::hardware_concurrency()));
  tokenHold hold{tokens, 0};
  while (hold.n < want && tokens->TryTakeJoinToken()) ++hold.n;
  if (hold.n < 2) return res;  // the hold gives back what it took
  const auto n = static_cast<size_t>(hold.n);
  res.ran = true;

  laneShared sh(n);
  std::vector<JoinStats> laneStats(n);
  std::atomic<int64_t> pairs{st.Pairs};
  std::vector<std::thread> threads;
  threads.reserve(n + 1);
  std::optional<base::Error> failure;
  // The lanes and the scanner spend the request's user-function budget; a
  // lane that spends it ends the join with the budget's own error.
  CallBudget* const budget = CallBudget::Current();
  // They work under the request's bulk turn too: a large scan side, or a
  // lane's large read, claims it as the request's own reads do.
  base::BulkTurn* const turn = base::CurrentBulkTurn();
  try {
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        base::BecomeBulkWorker();
        base::BulkTurnWork work(turn);
        CallBudget::Scope inBudget(budget);
        try {
          laneMain(plan, stages, sh, i, pairs, laneStats[i], wire || out.text, out.filler, fold, out);
        } catch (const UserFunctionLimit& e) {
          laneStats[i].Err = base::Error::New(e.what());
          sh.fireDone();
          sh.close(sh.out[i]);
        } catch (const std::exception& e) {
          laneStats[i].Err = base::Error::New(fmt::format("join: internal error in lane {}: {}", i, e.what()));
          sh.fireDone();
          sh.close(sh.out[i]);
        }
      });
    }
    threads.emplace_back([&] {
      base::BecomeBulkWorker();
      base::BulkTurnWork work(turn);
      CallBudget::Scope inBudget(budget);
      try {
        scannerMain(scan, held, sh, n, fold ? kFoldChunkRows : kChunkRows);
      } catch (const UserFunctionLimit& e) {
        failure = base::Error::New(e.what());
        sh.fireDone();
        for (size_t i = 0; i < n; ++i) sh.close(sh.in[i]);
      } catch (const std::exception& e) {
        failure = base::Error::New(fmt::format("join: internal error reading the scan side: {}", e.what()));
        sh.fireDone();
        for (size_t i = 0; i < n; ++i) sh.close(sh.in[i]);
      }
    });
  } catch (...) {
    // Could not start every task: stop those that did, then run serially is
    // no longer possible (some rows may be consumed), so report it.
    sh.fireDone();
    for (size_t i = 0; i < n; ++i) sh.close(sh.in[i]);
    for (auto& t : threads) t.join();
    st.Err = base::Error::New("join: internal error: the join's lanes could not be started");
    return res;
  }

  bool stopped = false;
  joinBatch b;
  auto windUp = [&] {
    sh.fireDone();
    for (size_t i = 0; i < n; ++i) {
      while (sh.take(sh.out[i], b)) {
      }
    }
    for (auto& t : threads) t.join();
  };
  try {
    for (int64_t idx = 0; !stopped;) {
      const size_t lane = static_cast<size_t>(idx % static_cast<int64_t>(n));
      if (!sh.take(sh.out[lane], b)) break;
      if (b.scan != idx) {
        st.Err = base::Error::New(
            fmt::format("join: internal error: lane {} yielded scan row {}, expected {}", lane, b.scan, idx));
        stopped = true;
        break;
      }
      if (fold) {
        // Any refusal leaves the answer to a run without the lanes' fold.
        if (b.foldFailed || !b.part || st.Rows + static_cast<int64_t>(b.valueRows) > plan.limits.MaxRows) {
          fold->foldAbandoned = true;
          stopped = true;
        } else {
          st.Rows += static_cast<int64_t>(b.valueRows);
          if (!fold->merge(*b.part)) {
            res.stopped = true;
            stopped = true;
          }
        }
      }
      size_t k = 0;
      for (size_t l = 0; !fold && l < b.scanEnds.size() && !stopped; ++l) {
        for (; k < b.scanEnds[l]; ++k) {
          if (st.Rows >= plan.limits.MaxRows) {
            st.Err = base::Error::New(fmt::format("the join produced more than {} rows; narrow it with a constraint",
                                                  plan.limits.MaxRows));
            stopped = true;
            break;
          }
          ++st.Rows;
          bool more = false;
          if (out.filler) {
            const size_t width = out.filler->width();
            more = (*out.columns->consume)(std::span<Value>(b.values.data() + k * width, width));
          } else if (wire || out.text) {
            more = (wire ? *out.wire : *out.text)(std::string_view(b.bytes).substr(k == 0 ? 0 : b.wireEnds[k - 1],
                                                              b.wireEnds[k] - (k == 0 ? 0 : b.wireEnds[k - 1])));
          } else {
            more = (*out.records)(b.rows[k]);
          }
          if (!more) {
            res.stopped = true;
            stopped = true;
            break;
          }
        }
        // LIMIT is met at scan row ends, as in the serial walk.
        const bool rowGoesOn = b.more && l + 1 == b.scanEnds.size();
        if (!stopped && !rowGoesOn && plan.limit > 0 && st.Rows >= plan.limit) {
          res.limitReached = true;
          stopped = true;
        }
      }
      if (!stopped && b.err) {
        st.Err = b.err;
        stopped = true;
      }
      if (!b.more) ++idx;
      laneShared::giveBack(sh.back[lane], std::move(b));
      b = joinBatch{};
    }
  } catch (...) {
    // The consumer threw: every task still ends, and the tokens go back.
    windUp();
    throw;
  }
  if (stopped) {
    windUp();
  } else {
    for (auto& t : threads) t.join();
  }
  for (const auto& ls : laneStats) {
    st.ScanRows += ls.ScanRows;
    st.BandWindows += ls.BandWindows;
    st.BandCandidates += ls.BandCandidates;
    st.Pairs += ls.Pairs;
    if (!st.Err && ls.Err) st.Err = ls.Err;
  }
  if (!st.Err && failure) st.Err = failure;
  res.completed = !stopped && !st.Err;
  return res;
}

}  // namespace rovel::db
