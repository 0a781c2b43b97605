/*
 * Runs the per-item work of an open on a bounded set of threads and passes progress and
 * diagnostics to process-wide observers. Parallel workers draw item indexes from one atomic
 * counter, and a mutex guards the finished count and the reporter, which itself takes no lock. The
 * observers sit behind another mutex and are copied out before a call.
 */
#include "rovel/collections/persist/open_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace rovel::collections {
namespace {

// Guards both observers.
std::mutex observerMu;
OpenProgressFn& progressObserver() {
  static OpenProgressFn fn;
  return fn;
}
OpenDiagFn& diagObserver() {
  static OpenDiagFn fn;
  return fn;
}

}  // namespace

void OpenIndexDiag::addIgnoredFile(std::string path) {
  if (IgnoredFiles.size() < kOpenDiagListLimit) IgnoredFiles.push_back(std::move(path));
}

void OpenIndexDiag::addDamageStop(OpenDamageStop stop) {
  if (DamageStops.size() < kOpenDiagListLimit) DamageStops.push_back(std::move(stop));
}

void SetOnOpenProgress(OpenProgressFn fn) {
  std::lock_guard lock(observerMu);
  progressObserver() = std::move(fn);
}

void SetOnOpenDiag(OpenDiagFn fn) {
  std::lock_guard lock(observerMu);
  diagObserver() = std::move(fn);
}

void ReportOpenProgress(const OpenProgress& p) {
  // The copy is called after the lock is released, so an observer may set a new one without
  // deadlock.
  OpenProgressFn fn;
  {
    std::lock_guard lock(observerMu);
    fn = progressObserver();
  }
  if (fn) fn(p);
}

void ReportOpenDiag(const OpenIndexDiag& d) {
  OpenDiagFn fn;
  {
    std::lock_guard lock(observerMu);
    fn = diagObserver();
  }
  if (fn) fn(d);
}

int openPoolWorkers(int n, int procs) {
  if (n < kOpenPoolParallelAt) return 1;
  // hardware_concurrency may return 0 when the count is unknown.
  if (procs <= 0) procs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, std::min(n, std::min(2 * procs, kOpenPoolMaxWorkers)));
}

openProgressReporter::openProgressReporter(OpenProgressFn observer, std::string dir,
                                           OpenPhase phase, int total, Clock clock)
    : observer_(std::move(observer)),
      dir_(std::move(dir)),
      phase_(std::move(phase)),
      total_(total),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // The first interval starts here, so a phase shorter than five seconds reports nothing.
  began_ = last_ = clock_();
}

void openProgressReporter::step(int done) {
  if (!observer_) return;
  auto now = clock_();
  if (now - last_ < kOpenProgressInterval) return;
  last_ = now;
  observer_(OpenProgress{dir_, phase_, done, total_, now - began_});
}

void runOpenPool(int n, int workers, openProgressReporter* progress,
                 const std::function<int()>& stop, const std::function<void(int)>& fn) {
  if (workers <= 1) {
    for (int i = 0; i < n; ++i) {
      if (stop && stop() < i) return;
      if (progress != nullptr) progress->step(i);
      fn(i);
    }
    return;
  }
  std::atomic<int> next{0};
  // Guards done and the reporter.
  std::mutex mu;
  int done = 0;
  // Declared after next, mu and done, so its destructor joins the threads while these still exist.
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        int i = next.fetch_add(1);
        if (i >= n) return;
        // Indexes are handed out in rising order, so once stop() is below i this worker has
        // nothing left to run: with 5, item 5 runs and item 6 does not.
        if (stop && stop() < i) return;
        fn(i);
        std::lock_guard lock(mu);
        ++done;
        if (progress != nullptr) progress->step(done);
      }
    });
  }
}

}  // namespace rovel::collections
