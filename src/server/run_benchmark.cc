// Benchmark server mode: a throwaway server on generated data, served with
// anonymous reads until it is interrupted.
#include <signal.h>

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "bench/guard.h"
#include "bench/server.h"
#include "server/run.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

std::string millis(Clock::duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// SIGINT and SIGTERM, blocked in the calling thread and in every thread it
// starts afterwards, so that only the wait below takes them.
class stopSignals {
 public:
  stopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  ~stopSignals() { release(); }
  // Stops taking the signals: they act as before again.
  void release() {
    if (blocked_) (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    blocked_ = false;
  }
  // True on a signal, false when the context ended first.
  bool wait(const base::ContextPtr& ctx) {
    const timespec tick{0, 200 * 1000 * 1000};
    while (!ctx->Done()) {
      if (::sigtimedwait(&set_, nullptr, &tick) > 0) return true;
    }
    return false;
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool blocked_ = false;
};

}  // namespace

base::Status runBenchmark(const base::ContextPtr& ctx, std::ostream& out, const BenchmarkFlags& cfg) {
  if (cfg.dir.empty()) {
    return std::unexpected(
        base::Error::New("benchmark mode needs -benchmark-dir; it will not use the configured SPOOL or database directory"));
  }
  if (cfg.selfTest) {
    return std::unexpected(base::Error::New("the benchmark self-test (-benchmark-self-test) is not available in this build"));
  }
  // Before any thread starts, so that none of them takes a stop signal.
  stopSignals signals;

  out << fmt::format("velmardb benchmark mode\nscratch: {}\n", cfg.dir) << std::flush;
  if (auto st = bench::GuardScratchDir(cfg.dir); !st) return st;
  out << fmt::format("generating {} rows per table (seed {})...\n", cfg.rows, cfg.seed) << std::flush;

  const auto started = Clock::now();
  bench::BuildConfig bc;
  bc.Dir = cfg.dir;
  bc.Rows = cfg.rows;
  bc.Seed = cfg.seed;
  auto built = bench::Build(&out, std::move(bc));
  if (!built) return std::unexpected(built.error());
  std::unique_ptr<bench::Server> srv = std::move(built->first);
  auto closeServer = [&srv]() -> base::Status { return srv->Close(); };

  for (const auto& r : built->second) {
    out << fmt::format("  {:<14} {:>7} rows in {:<8} columnar={} indexes={}\n", r.Shape, r.Rows, millis(r.Elapsed),
                       r.Prepare.SchemaScanOn, r.Prepare.IndexesAdded);
    for (const auto& note : r.Prepare.Notes) out << fmt::format("      note: {}\n", note);
  }
  out << fmt::format("built in {}\n", millis(Clock::now() - started)) << std::flush;

  auto db = srv->ServeAnonymous(ctx, cfg.listen);
  if (!db) {
    (void)closeServer();
    return std::unexpected(db.error());
  }
  auto flight = srv->ServeFlight(ctx, cfg.flight);
  if (!flight) {
    (void)closeServer();
    return std::unexpected(flight.error());
  }
  out << "\nSERVING GENERATED DATA WITH ANONYMOUS READS -- do not expose these ports\n";
  if (!db->empty()) out << fmt::format("  dbrpc:      {}\n", *db);
  if (!flight->empty()) out << fmt::format("  flight sql: {}\n", *flight);
  out << "tables: jobs, history, epoch_history\nCtrl-C to stop.\n" << std::flush;

  if (signals.wait(ctx)) out << "stopping\n" << std::flush;
  signals.release();
  return closeServer();
}

}  // namespace server
