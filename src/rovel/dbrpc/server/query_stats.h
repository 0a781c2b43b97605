// Query statistics per query shape: for every shape of the logged reads, how
// often it ran, how long it took in total and at most, the rows it returned,
// its projections and scan counters, and its slowest runs as exemplars. The
// store is installed in the Server; operation 66 reports it as JSON and can
// reset it.
//
// Every method may be called from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/query_log.h"

namespace rovel::dbrpc {

struct QueryStatsOptions {
  int64_t MaxShapes = 0;                  // 0 or less: 256
  int64_t MaxExemplars = 0;               // 0 or less: 4
  std::chrono::nanoseconds MinDuration{0};  // quicker requests are ignored
};

using SysTime = std::chrono::system_clock::time_point;

struct QueryExemplar {
  std::string Constraint;
  std::chrono::nanoseconds Duration{0};
  int64_t Rows = 0;
  int64_t Projection = 0;
  collections::ScanStats Scan;
  std::string User;
  SysTime At{};
};

struct QueryShapeStat {
  std::string Op;
  std::string Table;
  std::string Shape;
  bool Limited = false;
  std::string GroupBy;
  std::string Aggregates;
  int64_t Count = 0;
  std::chrono::nanoseconds Total{0};
  std::chrono::nanoseconds Max{0};
  int64_t Rows = 0;
  int64_t Unprojected = 0;
  int64_t ProjectionMax = 0;
  int64_t SegmentsScanned = 0;
  int64_t SegmentsPruned = 0;
  int64_t ScanSamples = 0;
  std::vector<QueryExemplar> Exemplars;

  // Total over Count, truncated; 0 without requests.
  std::chrono::nanoseconds Mean() const;
};

struct QueryStatsReport {
  bool Enabled = false;
  SysTime Since{};
  int64_t Recorded = 0;
  int64_t Evicted = 0;
  int64_t Tracked = 0;
  std::vector<QueryShapeStat> Shapes;
  bool Exemplars = false;
};

class queryStats {
 public:
  explicit queryStats(QueryStatsOptions opts);
  void record(const QueryLog& log);
  // Shapes of one table (all when filter is empty), by total time.
  QueryStatsReport report(std::string_view filter, bool includeExemplars);
  void reset();
  const QueryStatsOptions& options() const { return opts_; }
  // The clock of exemplars and resets (tests replace it).
  std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); };

 private:
  void keepExemplar(QueryShapeStat& s, const QueryLog& log);
  void evictLowest();

  const QueryStatsOptions opts_;
  std::mutex mu_;  // guards m_, since_, count_ and evict_
  std::unordered_map<std::string, QueryShapeStat> m_;
  SysTime since_;
  int64_t count_ = 0;
  int64_t evict_ = 0;
};

// The report as JSON; texts that are not valid UTF-8 get U+FFFD for each bad byte.
std::string queryStatsJSON(const QueryStatsReport& r);

// Operation 66 against a store (null: none installed): the reply frame.
std::string serveQueryStats(uint64_t id, reader payload, queryStats* store, bool privileged, bool administrator);

// The report back from its JSON text (unknown keys ignored, missing ones zero).
base::Result<QueryStatsReport> decodeQueryStatsReport(std::string_view text);
// An RFC 3339 time of a report (fractional seconds and a zone offset allowed);
// the zero time reads as the zero time point.
base::Result<SysTime> parseReportTime(std::string_view text);

class Client;
// The server's statistics of the shapes of one table (empty: all tables).
[[nodiscard]] base::Result<QueryStatsReport> QueryStats(const std::shared_ptr<Client>& c,
                                                        const base::ContextPtr& ctx, std::string_view filter);
// As QueryStats, and the statistics start again; the report is the one taken
// before the reset. Refused below ADMINISTRATOR.
[[nodiscard]] base::Result<QueryStatsReport> ResetQueryStats(const std::shared_ptr<Client>& c,
                                                             const base::ContextPtr& ctx, std::string_view filter);

}  // namespace rovel::dbrpc
