// The query-log record of one streamed read and its scan counters, handed to
// the connection's query logger on every way out of the stream function
// unless dropped. Belongs to the one task running the request.
#pragma once

#include <chrono>
#include <optional>

#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/query_log.h"

namespace rovel::dbrpc {

struct readLog {
  const Request& r;
  QueryLog log;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<collections::ScanStats> stats;  // kept when asked, statistics are on or the request is traced
  bool drop = false;

  readLog(const Request& req, bool wantStats) : r(req) {
    if (wantStats || r.keepScanStats || r.phases) {
      stats.emplace();
      stats->Phases = r.phases;
    }
    log.Phases = r.phases;
  }
  readLog(const readLog&) = delete;
  readLog& operator=(const readLog&) = delete;
  ~readLog() {
    if (drop || !r.queryLog || !*r.queryLog) return;
    if (stats) {
      log.Scan = *stats;
      log.Scan.Phases = nullptr;
    }
    log.Duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    (*r.queryLog)(log);
  }
  collections::ScanStats* scan() { return stats ? &*stats : nullptr; }
};

}  // namespace rovel::dbrpc
