#include "rovel/collections/query/wire_scan.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rovel/collections/query/ordered_fanout.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/query/scan_plan.h"
#include "rovel/collections/query/scan_queue.h"
#include "rovel/collections/query/worker_group.h"
#include "rovel/collections/format/zstd_codec.h"

namespace rovel::collections {

namespace {

// A batch is handed over once it holds this much; one large row can make it
// larger. A worker's first batch goes at kFirstBatchBytes and each next one
// doubles up to kBatchBytes, so that a reader wanting only the first rows gets
// them without waiting for full batches.
constexpr std::size_t kBatchBytes = 65536;
constexpr std::size_t kFirstBatchBytes = 2048;

// Rows back to back; row k is buf[offs[k], offs[k+1]).
struct wireRowBatch {
  std::string buf;
  std::vector<std::int64_t> offs{0};
  bool hasRows() const { return offs.size() > 1; }
  std::string_view row(std::size_t k) const {
    return std::string_view(buf).substr(static_cast<std::size_t>(offs[k]),
                                        static_cast<std::size_t>(offs[k + 1] - offs[k]));
  }
};

// Emptied batches on their way back to the workers; bounded, never waits.
class batchPool {
 public:
  explicit batchPool(std::size_t cap) : cap_(cap) {}
  wireRowBatch take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        wireRowBatch b = std::move(free_.back());
        free_.pop_back();
        b.buf.clear();
        b.offs.assign(1, 0);
        return b;
      }
    }
    wireRowBatch b;
    b.buf.reserve(kBatchBytes);
    return b;
  }
  void give(wireRowBatch b) {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < cap_) free_.push_back(std::move(b));
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;  // guards free_
  std::vector<wireRowBatch> free_;
};

// One task's rows: the batch being filled and what builds its rows.
class rowBuilder {
 public:
  rowBuilder(const Collection& c, const wireSubsetSelector& sel, std::int64_t needed,
             batchPool& pool)
      : sel_(sel),
        asm_(c, sel),
        needed_(needed),
        sealer_(c.renderKey(sel.redact)),
        pool_(pool),
        batch_(pool.take()) {}

  // A matching record as the scan hands it (with its dictionary or none);
  // true when a row was added.
  bool addConverted(std::string_view rec, const SegDictHandle* dict) {
    const std::string_view narrowed = narrowProjected(nw_, sel_, dict, rec);
    return added(asm_.appendRowConverted(batch_.buf, dict, narrowed, needed_, sealer_));
  }
  // A whole decompressed record without a dictionary.
  bool addStored(std::string_view rec) {
    return added(asm_.appendRow(batch_.buf, rec, needed_, sealer_));
  }
  bool full() const { return batch_.buf.size() >= batchBytes_; }
  bool hasRows() const { return batch_.hasRows(); }
  wireRowBatch takeBatch() {
    wireRowBatch b = std::move(batch_);
    batch_ = pool_.take();
    batchBytes_ = std::min(kBatchBytes, 2 * batchBytes_);
    return b;
  }

 private:
  bool added(bool made) {
    const std::size_t mark = static_cast<std::size_t>(batch_.offs.back());
    if (!made) {
      batch_.buf.resize(mark);  // nothing of a refused record stays
      return false;
    }
    batch_.offs.push_back(static_cast<std::int64_t>(batch_.buf.size()));
    return true;
  }

  const wireSubsetSelector& sel_;
  wireRowAssembler asm_;
  wireNarrower nw_;
  const std::int64_t needed_;
  const wire::Sealer* sealer_;
  batchPool& pool_;
  wireRowBatch batch_;
  std::size_t batchBytes_ = kFirstBatchBytes;
};

// What a worker does with one window: adds the rows of its records to rb,
// calling flush whenever the batch is full; false when flush refused (the
// scan stopped) or the stop flag was seen.
class windowWalker {
 public:
  virtual ~windowWalker() = default;
  virtual bool walk(const scanTask& t, rowBuilder& rb, const std::atomic<bool>& stop,
                    const std::function<bool()>& flush) = 0;
  // The record counters of a query walker, else none.
  virtual const ScanStats* stats() const { return nullptr; }
};
using walkerFactory = std::function<std::unique_ptr<windowWalker>()>;

// Every visible user record. When only some attributes are wanted, a
// zstd-compressed record is first decoded only as far as its first
// kPrefixBytes: the row builder reads the hot attributes first and needs
// nothing else when they hold every wanted one. After kPrefixMisses records
// in a row that needed more, the worker decodes whole records only.
class recordWalker final : public windowWalker {
 public:
  static constexpr std::size_t kPrefixBytes = 3072;
  static constexpr int kPrefixMisses = 8;

  recordWalker(const Collection& c, bool redact, std::int64_t needed)
      : c_(c), redact_(redact), prefixMode_(needed > 0) {}
  bool walk(const scanTask& t, rowBuilder& rb, const std::atomic<bool>& stop,
            const std::function<bool()>& flush) override {
    return forEachVisibleWindowKeyed(
        c_, t.s0, redact_,
        [&](std::string_view key, std::string_view body, const Codec* codec) {
          if (stop.load(std::memory_order_relaxed)) return false;
          if (!key.empty() && key[0] == '\0') return true;
          if (prefixMode_) {
            if (const ZstdCodec* z = zstdOf(codec)) {
              scratch_.clear();
              if (z->DecompressPrefix(scratch_, body, kPrefixBytes)) {
                if (rb.addStored(scratch_)) {
                  misses_ = 0;
                  return !rb.full() || flush();
                }
                if (++misses_ >= kPrefixMisses) prefixMode_ = false;
              }
            }
          }
          auto whole = codec->Decompress(scratch_, body);
          if (!whole) {
            countUnreadableRecord(kReasonDecode);
            return true;
          }
          if (rb.addStored(*whole) && rb.full()) return flush();
          return true;
        },
        *t.win);
  }

 private:
  const ZstdCodec* zstdOf(const Codec* c) {
    if (c != lastCodec_) {
      lastCodec_ = c;
      lastZstd_ = AsZstd(c);
    }
    return lastZstd_;
  }

  const Collection& c_;
  const bool redact_;
  bool prefixMode_;
  int misses_ = 0;
  const Codec* lastCodec_ = nullptr;
  const ZstdCodec* lastZstd_ = nullptr;
  std::string scratch_;
};

// The records a query plan matches.
class queryWalker final : public windowWalker {
 public:
  queryWalker(const Collection& c, const ScanPlan& plan, bool newestFirst)
      : w_(c, plan, newestFirst) {}
  bool walk(const scanTask& t, rowBuilder& rb, const std::atomic<bool>& stop,
            const std::function<bool()>& flush) override {
    return w_.walk(t, [&](std::string_view, std::string_view rec) {
      if (rb.addConverted(rec, nullptr) && rb.full() && !flush()) return false;
      return !stop.load(std::memory_order_relaxed);
    });
  }
  const ScanStats* stats() const override { return &w_.stats(); }

 private:
  TaskWalker w_;
};

// Every visible user record: windows of converted segments through the
// query walker with no query, which hands on projections built from columns,
// the others as the record walker reads them.
class projectingWalker final : public windowWalker {
 public:
  projectingWalker(const Collection& c, const ScanPlan& plan, bool redact, std::int64_t needed)
      : cols_(c, plan, false), recs_(c, redact, needed) {}
  bool walk(const scanTask& t, rowBuilder& rb, const std::atomic<bool>& stop,
            const std::function<bool()>& flush) override {
    if (t.win->seg->colNative.get() != nullptr) return cols_.walk(t, rb, stop, flush);
    return recs_.walk(t, rb, stop, flush);
  }

 private:
  queryWalker cols_;
  recordWalker recs_;
};

// Query slots taken without waiting, given back when this ends.
struct slotsHeld {
  QuerySlots& sem;
  std::int64_t n = 0;
  ~slotsHeld() {
    if (n > 0) sem.give(n);
  }
  // Up to want slots, stopping at the first that is not free; fewer than two
  // are given back at once.
  bool take(std::int64_t want) {
    while (n < want && sem.tryTake()) n++;
    if (n >= 2) return true;
    if (n > 0) sem.give(n);
    n = 0;
    return false;
  }
};

bool enoughWork(const Collection& c, const ScanTasks& g) {
  return !c.hasParents() && c.querySlots() > 0 && g.tasks.size() >= 2 &&
         g.bytes >= static_cast<std::uint64_t>(c.parallelMinBytes());
}

void addSegments(ScanStats* to, const ScanStats& gathered) {
  if (to == nullptr) return;
  to->SegmentsTotal += gathered.SegmentsTotal;
  to->SegmentsPruned += gathered.SegmentsPruned;
  to->SegmentsScanned += gathered.SegmentsTotal - gathered.SegmentsPruned;
}

using batchQueue = scanQueue<wireRowBatch>;

// Hands a batch's rows to the consumer; false when it stopped.
bool emitRows(const wireRowBatch& b, const WireRowVisitor& consumer) {
  for (std::size_t k = 0; k + 1 < b.offs.size(); k++) {
    if (!consumer(b.row(k))) return false;
  }
  return true;
}

// The unordered scan over the gathered tasks with n slots already taken.
// With `to`, each worker hands its batches to a visitor of its own and sends
// the emptied batch on, so that the calling thread only asks whether to go on.
void runUnordered(const Collection& c, const std::vector<scanTask>& tasks, std::size_t workers,
                  const wireSubsetSelector& sel, std::int64_t needed, QueryPhases* phases,
                  ScanStats* stats, const WireRowVisitor& consumer, const walkerFactory& make,
                  const WireRowWorkers* to = nullptr) {
  batchPool pool(2 * workers + 2);
  batchQueue results(workers);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> running{workers};
  std::vector<ScanStats> wstats(stats != nullptr ? workers : 0);
  std::vector<PhaseDur> busy(phases != nullptr ? workers : 0, PhaseDur{0});
  WorkerGroup group(&stop);
  // On every way out: stop the workers, free any waiting for room, and drain
  // until the last worker closed the queue; the group's destructor joins.
  struct drainOnExit {
    std::atomic<bool>& stop;
    batchQueue& q;
    ~drainOnExit() {
      stop.store(true, std::memory_order_release);
      q.wake();
      while (q.pop()) {
      }
    }
  } drain{stop, results};

  for (std::size_t k = 0; k < workers; k++) {
    group.start([&, k] {
      struct closeLast {
        std::atomic<std::size_t>& running;
        batchQueue& q;
        ~closeLast() {
          if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) q.close();
        }
      } closer{running, results};
      std::unique_ptr<windowWalker> walker = make();
      rowBuilder rb(c, sel, needed, pool);
      const WireRowVisitor own = to != nullptr ? to->make() : nullptr;
      const std::function<bool()> flush = [&] {
        wireRowBatch b = rb.takeBatch();
        if (own) {
          if (!emitRows(b, own)) {
            stop.store(true, std::memory_order_release);
            results.wake();
            return false;
          }
          b.buf.clear();
          b.offs.assign(1, 0);
        }
        return results.push(std::move(b), stop);
      };
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
        if (t >= tasks.size()) {
          if (rb.hasRows()) (void)flush();
          break;
        }
        const PhaseTime t0 = PhaseClock::now();
        const bool go = walker->walk(tasks[t], rb, stop, flush);
        if (!busy.empty()) busy[k] += PhaseClock::now() - t0;
        if (!go) break;
      }
      if (!wstats.empty() && walker->stats() != nullptr) wstats[k] = *walker->stats();
    });
  }

  bool delivering = true;
  for (;;) {
    PhaseMark wait = QueryPhases::Mark(phases);
    std::optional<wireRowBatch> b = results.pop();
    QueryPhases::Record(phases, Phase::WorkerWait, wait);
    if (!b) break;
    if (!delivering) continue;
    PhaseMark emit = QueryPhases::Mark(phases);
    if (to != nullptr ? !to->keepGoing() : !emitRows(*b, consumer)) {
      delivering = false;
      stop.store(true, std::memory_order_release);
      results.wake();
    }
    pool.give(std::move(*b));
    QueryPhases::Record(phases, Phase::Emit, emit);
  }
  finishScanWorkers(group, wstats, busy, stats, phases);
}

}  // namespace

bool runParallelWireScanAs(const Collection& c, const wireSubsetSelector& sel,
                           std::int64_t needed, QueryPhases* phases,
                           const WireRowVisitor& consumer, const projPlan* proj,
                           const WireRowWorkers* to) {
  // Timings only: the unconstrained scan reports no counters.
  ScanStats gathered;
  gathered.Phases = phases;
  ScanTasks g = gatherTasksPruned(c, ScanPlan{nullptr, sel.redact, phases ? &gathered : nullptr});
  if (!enoughWork(c, g)) return false;
  slotsHeld held{c.querySem()};
  if (!held.take(std::min<std::int64_t>(static_cast<std::int64_t>(g.tasks.size()), c.queryPar()))) {
    return false;
  }
  ScanPlan wp{nullptr, sel.redact, nullptr};
  wp.proj = proj;
  runUnordered(c, g.tasks, static_cast<std::size_t>(held.n), sel, needed, phases, nullptr, consumer,
               [&]() -> std::unique_ptr<windowWalker> {
                 if (proj != nullptr) return std::make_unique<projectingWalker>(c, wp, sel.redact, needed);
                 return std::make_unique<recordWalker>(c, sel.redact, needed);
               },
               to);
  return true;
}

bool runParallelWireQuery(const Collection& c, const wireSubsetSelector& sel,
                          std::int64_t needed, const WireRowVisitor& consumer,
                          const queryPlan& plan, ScanStats* stats, const WireRowWorkers* to) {
  QueryPhases* phases = ScanStats::phases(stats);
  ScanStats gathered;
  gathered.Phases = phases;
  ScanPlan gp = plan.scan();
  gp.stats = &gathered;
  ScanTasks g = gatherTasksPruned(c, gp);
  if (!enoughWork(c, g)) return false;
  slotsHeld held{c.querySem()};
  if (!held.take(std::min<std::int64_t>(static_cast<std::int64_t>(g.tasks.size()), c.queryPar()))) {
    return false;
  }
  addSegments(stats, gathered);
  const ScanPlan wp = plan.scan();
  runUnordered(c, g.tasks, static_cast<std::size_t>(held.n), sel, needed, phases, stats,
               consumer, [&] { return std::make_unique<queryWalker>(c, wp, false); }, to);
  return true;
}

bool runWireFanout(const Collection& c, const wireSubsetSelector& sel, std::int64_t needed,
                   const WireRowVisitor& consumer, const queryPlan& plan) {
  if (c.reverseScan()) return runOrderedWireQuery(c, sel, needed, consumer, plan);
  return runParallelWireQuery(c, sel, needed, consumer, plan, plan.stats);
}

bool runUnconstrainedWireFanout(const Collection& c, const wireSubsetSelector& sel, bool redact,
                                ScanStats* stats, const WireRowVisitor& consumer, const projPlan* proj) {
  if (c.reverseScan()) {
    queryPlan plan;
    plan.sealed = redact;
    plan.stats = stats;
    plan.proj = proj;
    return runOrderedWireQuery(c, sel, sel.neededCount(), consumer, plan);
  }
  return runParallelWireScanAs(c, sel, sel.neededCount(), ScanStats::phases(stats), consumer, proj);
}

bool walkTasksOrdered(const Collection& c, const std::vector<scanTask>& tasks,
                      const wireSubsetSelector& sel, const WireRowVisitor& consumer,
                      const queryPlan& plan) {
  if (tasks.empty()) return true;
  TaskWalker walker(c, plan.scan(), true);
  // The counters and the time reach the caller on every way out.
  struct onExit {
    const TaskWalker& w;
    ScanStats* to;
    PhaseMark m;
    ~onExit() {
      if (to != nullptr) to->addRecordCounters(w.stats());
      QueryPhases::Record(ScanStats::phases(to), Phase::Records, m);
    }
  } done{walker, plan.stats, QueryPhases::Mark(ScanStats::phases(plan.stats))};
  wireRowYield y(c, sel, consumer);
  for (const scanTask& t : tasks) {
    if (!walker.walk(t, [&](std::string_view, std::string_view rec) { return y(rec, nullptr); })) {
      return false;
    }
  }
  return true;
}

namespace {

// One worker of the ordered scan: its rows in batches, newest first.
class rowWorker final : public orderedWorker<wireRowBatch> {
 public:
  rowWorker(const Collection& c, const ScanPlan& plan, const wireSubsetSelector& sel,
            std::int64_t needed, batchPool& pool)
      : walker_(c, plan, true), rb_(c, sel, needed, pool) {}
  bool walk(const scanTask& t, const std::atomic<bool>& stop, const Send& send) override {
    bool refused = false;
    const std::function<bool()> flush = [&] {
      if (send(rb_.takeBatch())) return true;
      refused = true;
      return false;
    };
    (void)walker_.walk(t, rb_, stop, flush);
    return !refused;
  }
  bool hasPending() const override { return rb_.hasRows(); }
  wireRowBatch takePending() override { return rb_.takeBatch(); }
  const ScanStats& stats() const override { return *walker_.stats(); }

 private:
  queryWalker walker_;
  rowBuilder rb_;
};

}  // namespace

bool runOrderedWireQuery(const Collection& c, const wireSubsetSelector& sel, std::int64_t needed,
                         const WireRowVisitor& consumer, const queryPlan& plan) {
  QueryPhases* phases = ScanStats::phases(plan.stats);
  ScanStats gathered;
  gathered.Phases = phases;
  ScanPlan gp = plan.scan();
  gp.stats = &gathered;
  ScanTasks g = gatherTasksPruned(c, gp);
  std::reverse(g.tasks.begin(), g.tasks.end());
  if (!enoughWork(c, g) || c.shardCount() != 1) return false;
  addSegments(plan.stats, gathered);
  if (!walkTasksOrdered(c, {g.tasks.front()}, sel, consumer, plan)) return true;
  const std::vector<scanTask> rest(g.tasks.begin() + 1, g.tasks.end());

  slotsHeld held{c.querySem()};
  if (rest.size() < 2 ||
      !held.take(std::min<std::int64_t>(static_cast<std::int64_t>(rest.size()), c.queryPar()))) {
    walkTasksOrdered(c, rest, sel, consumer, plan);
    return true;
  }
  const auto workers = static_cast<std::size_t>(held.n);
  const ScanPlan wp = plan.scan();
  batchPool pool(4 * workers);
  runOrderedFanout<wireRowBatch>(
      rest, workers, plan.stats, phases,
      [&](std::size_t) { return std::make_unique<rowWorker>(c, wp, sel, needed, pool); },
      [&](wireRowBatch& b, std::size_t) {
        const bool go = emitRows(b, consumer);
        pool.give(std::move(b));
        return go;
      });
  return true;
}

}  // namespace rovel::collections
