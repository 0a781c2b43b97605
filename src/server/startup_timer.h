// The server's own start-up timing and catalog-open progress. One timer
// collects the named start-up phases, the database service's construction
// steps, every table and archive open, each table's re-encryption result at
// open and the open-progress reports of every store shard. While the catalog
// opens it logs a progress record every beat and answers a one-line status;
// both estimate the time left from rates measured during this very open.
//
// mark, record, startProgress, stopProgress and done belong to the start-up
// task. recordTableOpen, recordSealMigration, onOpenProgress, onOpenDiag and
// statusLine are safe from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rovel/collections/persist/open_pool.h"
#include "server/beat.h"
#include "velmarkit/version/version.h"

namespace velmarkit::logging {
class Logger;
}
namespace rovel::db {
struct MigrateSealedResult;
}

namespace server {

struct phaseRate {
  double rate = 0;  // units per second, smoothed
  std::int64_t obs = 0;
};

struct catalogEntry {
  std::string kind;  // "table" or "archive"
  std::string name;  // the directory name
  std::int64_t segs = 0;
  // kind, a blank, name: "table jobs".
  [[nodiscard]] std::string label() const { return kind + " " + name; }
  bool operator==(const catalogEntry&) const = default;
};

struct shardProgress {
  std::string phase;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::chrono::nanoseconds elapsed{0};
};

struct entryProgress {
  std::string phase;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::map<std::string, shardProgress> shards;  // by shard directory
  std::set<std::string> seen;
};

struct outstandingEntry {
  catalogEntry entry;
  std::int64_t remaining = 0;
  std::int64_t est = 0;  // whole seconds
  std::string detail;    // "phase done/total", or empty
};

// The entries below dir: subdirectories of "tables" then of "archives", each
// in name order with its count of ".dat" files anywhere below it. Unreadable
// or missing parts contribute nothing.
[[nodiscard]] std::vector<catalogEntry> scanCatalogEntries(const std::string& dir);

// The 18 fields of a store open's phase timing, in their log order.
[[nodiscard]] LogFields openTimingFields(const rovel::collections::OpenIndexDiag& diag);

// "table jobs" for a shard directory below dir/tables/jobs, "archive x"
// below dir/archives/x; empty for any other path or an empty dir.
[[nodiscard]] std::string entryLabel(const std::string& dir, const std::string& path);

// "20.0 segments/s", or "20.0 segments/s (map_segments)" with a phase.
[[nodiscard]] std::string formatRatePhase(std::string_view phase, double rate);

// The first four outstanding entries as "label(detail)" or "label(N segs)",
// then "+N more" for the rest, joined by ", ".
[[nodiscard]] std::string openLabels(const std::vector<outstandingEntry>& list);

// The program's version text and the record-language library's version text.
[[nodiscard]] std::pair<std::string, std::string> buildIdentity();
// The same from a built-in version text and the build's information.
[[nodiscard]] std::pair<std::string, std::string> buildIdentityOf(
    std::string_view builtIn, const std::optional<velmarkit::version::BuildInfo>& info);

class startupTimer {
 public:
  // A timer whose start is now. Without a log nothing is logged and no
  // progress beat starts.
  explicit startupTimer(std::shared_ptr<velmarkit::logging::Logger> log, TimerOptions options = {});
  ~startupTimer();  // stops the progress beat
  startupTimer(const startupTimer&) = delete;
  startupTimer& operator=(const startupTimer&) = delete;

  // The start-up phase name ends now; it began at the previous mark.
  void mark(std::string_view name);
  // The service construction step name took d.
  void record(std::string_view name, std::chrono::nanoseconds d);
  // A table ("table") or archive table ("archive") open attempt took d.
  void recordTableOpen(std::string_view kind, std::string_view name, std::chrono::nanoseconds d);
  // A table's result of re-encrypting private attributes at open.
  void recordSealMigration(std::string_view table, const rovel::db::MigrateSealedResult& r);
  // One shard's open-progress report; dropped once progress has stopped.
  void onOpenProgress(const rovel::collections::OpenProgress& p);
  // One store's open diagnostics: logs slow or incomplete opens.
  void onOpenDiag(const rovel::collections::OpenIndexDiag& diag);

  // Scans the catalog below dir (empty: in memory only) and starts the
  // progress beat.
  void startProgress(const std::string& dir);
  // Stops the beat and waits for it; later progress reports are dropped.
  void stopProgress();

  // The one-line open status.
  [[nodiscard]] std::string statusLine() const;
  // Logs the start-up summary.
  void done();

  // What has been marked and recorded, in call order.
  [[nodiscard]] const std::vector<phaseTime>& phases() const { return phases_; }
  [[nodiscard]] const std::vector<phaseTime>& detail() const { return detail_; }

 private:
  struct snapshot;
  void observeRate(const std::string& key, std::chrono::nanoseconds elapsed, std::int64_t units);
  [[nodiscard]] std::pair<double, bool> rateFor(const std::string& key) const;  // rate, measured
  [[nodiscard]] std::int64_t segsFor(const std::string& label) const;
  [[nodiscard]] std::vector<outstandingEntry> outstanding(std::int64_t& remainingSum) const;
  [[nodiscard]] std::int64_t estimateEntry(const catalogEntry& e, const entryProgress* p) const;
  [[nodiscard]] snapshot takeSnapshot() const;
  void beat(std::stop_token stop);
  void logTableOpens();

  std::shared_ptr<velmarkit::logging::Logger> log_;
  Clock now_;
  Ticker* ticker_;
  std::unique_ptr<Ticker> ownTicker_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  std::vector<phaseTime> phases_;
  std::vector<phaseTime> detail_;

  mutable std::mutex tblMu_;  // guards everything below but beatTask_
  std::int64_t tblCount_ = 0;
  std::chrono::nanoseconds tblSum_{0};
  std::vector<phaseTime> tblSlow_;
  std::int64_t migTables_ = 0;
  std::int64_t migSegments_ = 0;
  std::int64_t migIncomplete_ = 0;
  std::string lastDone_;
  std::chrono::steady_clock::time_point lastDoneAt_;
  std::string dir_;
  std::vector<catalogEntry> entries_;
  std::set<std::string> doneNames_;
  std::map<std::string, entryProgress> prog_;
  std::map<std::string, phaseRate> rates_;
  bool stopped_ = false;

  // The progress beat: its stop request is progStop, its end progDone.
  std::jthread beatTask_;
};

// The status line of timer, or "opening the catalog" without one.
[[nodiscard]] std::string statusLine(const startupTimer* timer);

}  // namespace server
