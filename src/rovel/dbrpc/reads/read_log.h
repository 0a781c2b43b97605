// The query-log record of one streamed read and its scan counters, handed to
// the connection's query logger on every way out of the stream function
// unless dropped. Belongs to the one task running the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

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

// The scan counters of one read over several sources: the first source
// counts into the caller's stats (null: none), each other one into its own,
// timed under the caller's phases; merge adds those into the caller's.
class sourceStats {
 public:
  sourceStats(collections::ScanStats* stats, std::size_t sources)
      : stats_(stats), more_(stats != nullptr && sources > 1 ? sources - 1 : 0) {
    for (auto& m : more_) m.Phases = stats->Phases;
  }
  collections::ScanStats* of(std::size_t source) { return source == 0 || !stats_ ? stats_ : &more_[source - 1]; }
  void merge() {
    for (auto& m : more_) {
      m.Phases = nullptr;
      stats_->Add(m);
    }
    more_.clear();
  }

 private:
  collections::ScanStats* stats_;
  std::vector<collections::ScanStats> more_;
};

}  // namespace rovel::dbrpc
