#include "rovel/collections/ordered_scan.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "rovel/collections/scan_queue.h"
#include "rovel/collections/worker_group.h"

namespace rovel::collections {

namespace {

constexpr std::size_t kChunkRecords = 64;
constexpr std::size_t kQueueChunks = 2;

// A task's records in delivery order, or the marker that ends the task.
struct orderedAdChunk {
  std::vector<ast::RovelPtr> ads;
  bool eof = false;
};

// One worker's chunks on their way to the consumer; the run's done flag,
// set once when the run stops, fails every send.
using chunkQueue = scanQueue<orderedAdChunk>;


}  // namespace

namespace {

bool walkTasksOrderedWith(const Collection& c, const std::vector<scanTask>& tasks,
                          const RecordVisitor& visit, const ScanPlan& plan,
                          const RecordProducer& produce) {
  if (tasks.empty()) return true;
  TaskWalker walker(c, plan, true);
  // The counters reach the caller on every way out.
  struct addOnExit {
    const TaskWalker& w;
    ScanStats* to;
    ~addOnExit() {
      if (to) to->addRecordCounters(w.stats());
    }
  } add{walker, plan.stats};
  for (const scanTask& t : tasks) {
    const bool go = walker.walk(t, [&](std::string_view key, std::string_view rec) {
      auto ad = produce(key, rec);
      return !ad || visit(*ad);
    });
    if (!go) return false;
  }
  return true;
}

}  // namespace

bool walkTasksOrderedAds(const Collection& c, const std::vector<scanTask>& tasks,
                         const RecordVisitor& visit, const ScanPlan& plan) {
  return walkTasksOrderedWith(c, tasks, visit, plan, [&](std::string_view, std::string_view rec) {
    return decodeRecord(c, plan.keyless, rec);
  });
}

bool runOrderedQuery(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan) {
  return runOrderedQueryWith(c, visit, plan, [&](std::string_view, std::string_view rec) {
    return decodeRecord(c, plan.keyless, rec);
  });
}

bool runOrderedQueryWith(const Collection& c, const RecordVisitor& visit, const ScanPlan& plan,
                         const RecordProducer& produce) {
  ScanStats scratch;
  ScanPlan gp = plan;
  gp.stats = &scratch;
  ScanTasks g = gatherTasksPruned(c, gp);
  std::reverse(g.tasks.begin(), g.tasks.end());
  if (c.querySlots() <= 0 || c.shardCount() != 1 || g.tasks.size() < 2 ||
      g.bytes < static_cast<std::uint64_t>(c.parallelMinBytes())) {
    return false;
  }
  if (plan.stats) {
    plan.stats->SegmentsTotal += scratch.SegmentsTotal;
    plan.stats->SegmentsPruned += scratch.SegmentsPruned;
    plan.stats->SegmentsScanned += scratch.SegmentsTotal - scratch.SegmentsPruned;
  }
  if (!walkTasksOrderedWith(c, {g.tasks.front()}, visit, plan, produce)) return true;
  const std::vector<scanTask> rest(g.tasks.begin() + 1, g.tasks.end());

  QuerySlots& sem = c.querySem();
  std::int64_t n = 0;
  if (rest.size() >= 2) {
    const std::int64_t want = std::min<std::int64_t>(c.queryPar(), static_cast<std::int64_t>(rest.size()));
    while (n < want && sem.tryTake()) n++;
  }
  if (n < 2) {
    if (n > 0) sem.give(n);
    walkTasksOrderedWith(c, rest, visit, plan, produce);
    return true;
  }
  // Given back after the workers have ended (declared before the group), and
  // before the windows are released (g was declared first).
  struct slotsHeld {
    QuerySlots& sem;
    std::int64_t n;
    ~slotsHeld() { sem.give(n); }
  } held{sem, n};

  const auto workers = static_cast<std::size_t>(n);
  std::vector<ScanStats> stats(plan.stats ? workers : 0);
  // Delivered records go back to the worker that decoded them; outlives the
  // workers and the queues.
  std::vector<returnBin<std::vector<ast::RovelPtr>>> bins(workers);
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<chunkQueue>> queues;
  for (std::size_t k = 0; k < workers; k++) queues.push_back(std::make_unique<chunkQueue>(kQueueChunks));
  std::atomic<bool> stop{false};
  WorkerGroup group(&stop);
  // On every way out: stop, release waiting senders, drain every queue until
  // its worker closed it, and join; the kept failure is raised by wait() on
  // the normal path, after the counters were merged.
  bool joined = false;
  struct stopOnExit {
    std::atomic<bool>& stop;
    std::atomic<bool>& done;
    std::vector<std::unique_ptr<chunkQueue>>& queues;
    bool& joined;
    void run() {
      stop.store(true, std::memory_order_relaxed);
      done.store(true, std::memory_order_release);
      for (auto& q : queues) q->wake();
      for (auto& q : queues) {
        while (q->pop()) {
        }
      }
    }
    ~stopOnExit() {
      if (!joined) run();  // the group's destructor joins
    }
  } stopper{stop, done, queues, joined};

  for (std::size_t k = 0; k < workers; k++) {
    group.start([&, k] {
      chunkQueue& q = *queues[k];
      struct closeOnExit {
        chunkQueue& q;
        ~closeOnExit() { q.close(); }
      } closer{q};
      TaskWalker walker(c, plan, true);
      struct keepStats {
        const TaskWalker& w;
        ScanStats* to;
        ~keepStats() {
          if (to) *to = w.stats();
        }
      } keep{walker, stats.empty() ? nullptr : &stats[k]};
      orderedAdChunk batch;
      batch.ads.reserve(kChunkRecords);
      bool aborted = false;
      auto v = [&](std::string_view key, std::string_view rec) {
        auto ad = produce(key, rec);
        if (ad) {
          batch.ads.push_back(std::move(*ad));
          if (batch.ads.size() == kChunkRecords) {
            if (!q.push(std::move(batch), done)) {
              aborted = true;
              return false;
            }
            bins[k].release();
            batch = {};
            batch.ads.reserve(kChunkRecords);
          }
        }
        return !stop.load(std::memory_order_relaxed);
      };
      for (std::size_t p = k; p < rest.size() && !stop.load(std::memory_order_relaxed); p += workers) {
        walker.walk(rest[p], v);
        if (aborted) return;
        if (stop.load(std::memory_order_relaxed)) return;
        if (!batch.ads.empty()) {
          if (!q.push(std::move(batch), done)) return;
          bins[k].release();
          batch = {};
          batch.ads.reserve(kChunkRecords);
        }
        if (!q.push(orderedAdChunk{{}, true}, done)) return;
      }
    });
  }

  auto consume = [&] {
    for (std::size_t p = 0; p < rest.size(); p++) {
      chunkQueue& q = *queues[p % workers];
      for (;;) {
        auto chunk = q.pop();
        if (!chunk) return;  // that worker stopped or failed
        if (chunk->eof) break;
        bool go = true;
        for (const ast::RovelPtr& ad : chunk->ads) {
          if (!visit(ad)) {
            go = false;
            break;
          }
        }
        bins[p % workers].put(std::move(chunk->ads));
        if (!go) return;
      }
    }
  };
  consume();
  stopper.run();
  joined = true;
  std::exception_ptr failure;
  try {
    group.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  for (const ScanStats& s : stats) plan.stats->addRecordCounters(s);
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace rovel::collections
