// The parallel part of an ordered scan, shared by the scans that hand on
// decoded records and those that hand on wire rows: the tasks are dealt
// round-robin to the workers, each worker sends its tasks' results in task
// order on a queue of its own (at most two chunks ahead) and ends every task
// with an eof chunk, and the calling thread reads task l from the queue of
// worker l mod n, so the results arrive in task order whatever order the
// workers finish in.
//
// The calling thread owns everything here; the workers share only the stop
// flag, the done flag and their own queues.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rovel/collections/query/query_phases.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/query/scan_queue.h"
#include "rovel/collections/query/worker_group.h"

namespace rovel::collections {

// Waits for the workers, adds their record counters to stats and their busy
// times to phases, then raises a worker's failure.
inline void finishScanWorkers(WorkerGroup& group, const std::vector<ScanStats>& wstats,
                              const std::vector<PhaseDur>& busy, ScanStats* stats,
                              QueryPhases* phases) {
  std::exception_ptr failure;
  try {
    group.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (stats != nullptr) {
    for (const ScanStats& s : wstats) stats->addRecordCounters(s);
  }
  for (PhaseDur d : busy) QueryPhases::addWorker(phases, d);
  if (failure) std::rethrow_exception(failure);
}

// One worker's walker over its tasks, producing payloads (batches of results).
template <typename Payload>
class orderedWorker {
 public:
  using Send = std::function<bool(Payload&&)>;
  virtual ~orderedWorker() = default;
  // Walks one task, handing full payloads to send, and stops at the stop
  // flag or when send refuses (answering false then).
  virtual bool walk(const scanTask& t, const std::atomic<bool>& stop, const Send& send) = 0;
  // What the task left that was not sent yet; empty when hasPending is false.
  virtual bool hasPending() const = 0;
  virtual Payload takePending() = 0;
  // The record counters of the worker's walks.
  virtual const ScanStats& stats() const = 0;
};

// Runs tasks on `workers` workers made by make(k); deliver(payload, k) hands
// a payload from worker k to the consumer on the calling thread and answers
// false to stop. With stats the workers' record counters are added to it;
// with phases the waits, the deliveries and each worker's busy time are
// recorded. A worker's failure is raised here after every worker has ended.
template <typename Payload>
void runOrderedFanout(
    const std::vector<scanTask>& tasks, std::size_t workers, ScanStats* stats, QueryPhases* phases,
    const std::function<std::unique_ptr<orderedWorker<Payload>>(std::size_t k)>& make,
    const std::function<bool(Payload& p, std::size_t k)>& deliver) {
  struct chunk {
    Payload p{};
    bool eof = false;
  };
  using chunkQueue = scanQueue<chunk>;
  constexpr std::size_t kQueueChunks = 2;
  std::vector<ScanStats> wstats(stats != nullptr ? workers : 0);
  std::vector<PhaseDur> busy(phases != nullptr ? workers : 0, PhaseDur{0});
  std::vector<std::unique_ptr<chunkQueue>> queues;
  for (std::size_t k = 0; k < workers; k++) queues.push_back(std::make_unique<chunkQueue>(kQueueChunks));
  std::atomic<bool> stop{false};
  // Set with stop, once: fails every send, so that no worker waits for a
  // caller that has stopped reading.
  std::atomic<bool> done{false};
  WorkerGroup group(&stop);
  struct stopOnce {
    std::atomic<bool>& stop;
    std::atomic<bool>& done;
    std::vector<std::unique_ptr<chunkQueue>>& queues;
    bool ran = false;
    void run() {
      if (ran) return;
      ran = true;
      stop.store(true, std::memory_order_release);
      done.store(true, std::memory_order_release);
      for (auto& q : queues) q->wake();
      for (auto& q : queues) {
        while (q->pop()) {
        }
      }
    }
    ~stopOnce() { run(); }  // the group's destructor joins after this
  } stopper{stop, done, queues};

  for (std::size_t k = 0; k < workers; k++) {
    group.start([&, k] {
      chunkQueue& q = *queues[k];
      struct closeOnExit {
        chunkQueue& q;
        ~closeOnExit() { q.close(); }
      } closer{q};
      std::unique_ptr<orderedWorker<Payload>> w = make(k);
      struct keepStats {
        const orderedWorker<Payload>& w;
        ScanStats* to;
        ~keepStats() {
          if (to != nullptr) *to = w.stats();
        }
      } keep{*w, wstats.empty() ? nullptr : &wstats[k]};
      const typename orderedWorker<Payload>::Send send = [&](Payload&& p) {
        return q.push(chunk{std::move(p), false}, done);
      };
      for (std::size_t i = k; i < tasks.size() && !stop.load(std::memory_order_relaxed);
           i += workers) {
        const PhaseTime t0 = PhaseClock::now();
        const bool sent = w->walk(tasks[i], stop, send);
        if (!busy.empty()) busy[k] += PhaseClock::now() - t0;
        if (!sent || stop.load(std::memory_order_relaxed)) return;
        if (w->hasPending() && !send(w->takePending())) return;
        if (!q.push(chunk{Payload{}, true}, done)) return;
      }
    });
  }

  auto consume = [&] {
    for (std::size_t l = 0; l < tasks.size(); l++) {
      chunkQueue& q = *queues[l % workers];
      for (;;) {
        PhaseMark wait = QueryPhases::Mark(phases);
        std::optional<chunk> c = q.pop();
        QueryPhases::Record(phases, Phase::WorkerWait, wait);
        if (!c) return;  // that worker stopped or failed
        if (c->eof) break;
        PhaseMark emit = QueryPhases::Mark(phases);
        const bool go = deliver(c->p, l % workers);
        QueryPhases::Record(phases, Phase::Emit, emit);
        if (!go) return;
      }
    }
  };
  consume();
  stopper.run();
  finishScanWorkers(group, wstats, busy, stats, phases);
}

}  // namespace rovel::collections
