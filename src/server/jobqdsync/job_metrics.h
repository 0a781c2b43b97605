// The job-metrics sampler: while the job sync applies the queue log to the jobs
// table, it watches each commit's attribute changes and appends, for every job
// whose usage or state changed, one sample to the `job_metrics` archive: the
// job's usage attributes, rates since the run's previous sample, ratios and the
// operator's derived columns. A saved mark of the log position of the last
// flush keeps a replay of the same stretch from appending samples twice.
//
// Everything but status() runs in the job sync's thread, which owns all state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/expr.h"
#include "server/jobqdsync/position.h"
#include "server/jobqdsync/status.h"

namespace rovel {
class Rovel;
}
namespace rovel::db {
class ArchiveTable;
class Txn;
}  // namespace rovel::db

namespace jobqdsync {

enum class sampleTrigger : std::uint8_t { none, chirp, update, periodic, status, checkpoint, terminal };
std::string_view String(sampleTrigger t);
enum class intervalClock : std::uint8_t { ingest, starter, lifetime };
std::string_view String(intervalClock c);

struct DerivedColumn {
  std::string Name;
  std::string Expr;  // bracketed syntax
};

struct JobMetricsConfig {
  std::shared_ptr<rovel::db::ArchiveTable> Archive;  // absent: sampling off
  std::vector<std::string> Extra;
  std::vector<DerivedColumn> Derived;
  std::chrono::nanoseconds MinInterval{0};
  std::shared_ptr<PositionStore> MarkStore;
  std::function<std::int64_t()> Now;  // Unix seconds; absent: the system clock
};

// The flush mark: generation sequence, offset just past the commit, creation time.
struct logPos {
  std::int64_t Seq = 0;
  std::int64_t Offset = 0;
  std::int64_t TS = 0;
};
std::string encodeMark(const logPos& p);
[[nodiscard]] base::Result<logPos> decodeMark(std::string_view bytes);

struct prevObservation {
  std::int64_t run = 0;
  std::int64_t sampleTime = 0;
  double suspended = 0;
  double elapsed = 0;
  std::map<std::string, double> counters;
  double gpuAvg = 0;
  bool hasGPU = false;
  std::int64_t jobStatus = 0;
  intervalClock clock = intervalClock::ingest;
  double lifetime = 0;
  bool staleLifetime = false;
};

struct prevUpdate {
  std::string key;
  std::optional<prevObservation> next;
  std::int64_t endedRun = 0;
  bool haveEnded = false;
};

struct Collected {
  std::vector<std::shared_ptr<rovel::Rovel>> samples;
  std::vector<prevUpdate> updates;
};

std::vector<std::string> splitMetricAttrs(const std::vector<std::string>& list);
struct compiledDerived {
  std::string name;
  std::string src;
  rovel::Expr expr;
};
std::pair<std::vector<compiledDerived>, std::vector<std::string>> compileDerived(
    const std::vector<DerivedColumn>& columns);

class JobMetrics {
 public:
  // Nullptr when cfg.Archive is absent.
  static std::unique_ptr<JobMetrics> New(JobMetricsConfig cfg);

  void resetPre(const std::string& key);
  void note(rovel::db::Txn& reader, const std::string& key, const std::string& attr, const std::string& valueText);
  void noteDelete(rovel::db::Txn& reader, const std::string& key, const std::string& attr);
  void forget(const std::string& key);
  Collected collect(rovel::db::Txn& reader, std::int64_t logSeq);
  void discard();
  void flush(std::vector<std::shared_ptr<rovel::Rovel>> samples, logPos pos);
  void applyUpdates(const std::vector<prevUpdate>& updates);
  void resetMark();
  MetricsStatus status() const;
  void addUnsampledBytes(std::int64_t n) { unsampledBytes_ += n; }
  void addUnsampledUnknown(std::int64_t n) { unsampledUnknown_ += n; }
  const logPos& mark() const { return mark_; }

 private:
  explicit JobMetrics(JobMetricsConfig cfg);
  sampleTrigger candidateTrigger(const std::string& attr) const;
  const rovel::ast::Expr* preAttr(rovel::db::Txn& reader, const std::string& key, const std::string& attr,
                                  bool& found);
  std::shared_ptr<rovel::Rovel> build(const std::string& key, sampleTrigger trigger, const rovel::ast::RovelPtr& row,
                                      std::int64_t logSeq, std::vector<prevUpdate>& updates);
  bool deriveRates(rovel::Rovel& sample, const prevObservation* p, const prevObservation& c);
  void saveMark();
  void restoreMark();

  std::shared_ptr<rovel::db::ArchiveTable> archive_;
  std::vector<std::string> extra_;
  std::set<std::string> extraFold_;
  std::vector<compiledDerived> derived_;
  std::int64_t minInterval_ = 0;
  std::function<std::int64_t()> now_;
  std::map<std::string, sampleTrigger> pending_;
  std::map<std::string, std::optional<rovel::ast::RovelPtr>> preimage_;
  std::map<std::string, prevObservation> prev_;
  std::map<std::string, std::int64_t> ended_;
  logPos mark_;
  std::shared_ptr<PositionStore> store_;
  std::int64_t lastAppendWarn_ = 0;
  bool warnedAppend_ = false;
  bool warnedSave_ = false;
  std::atomic<std::int64_t> appended_{0}, throttled_{0}, baseline_{0}, resets_{0}, inherited_{0}, deduped_{0},
      appendFailures_{0}, afterEnd_{0}, clockMix_{0}, stalled_{0}, unchanged_{0}, unsampledBytes_{0},
      unsampledUnknown_{0};
};

}  // namespace jobqdsync
