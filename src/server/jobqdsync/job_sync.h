// JobSync keeps seven tables equal to the jobqd's job queue log: it tails the
// log, turns each record into a staged write on the table its key belongs to
// (jobs, users, jobsets, clusters, header, clusterprivate; the log's header
// goes to logmeta), and commits at the end of each pass or of each of the log's
// own transactions. When the log is compacted or replaced, the saved position
// cannot be trusted, commits keep conflicting, or an operator asks, it rebuilds
// the tables in place from the whole current log, writing only what differs.
//
// The saved position never runs ahead of what the tables hold: it is the offset
// just after the last committed write outside a log transaction, and a commit
// that fails rewinds the reader to it.
//
// Run, Poll and everything they reach belong to one thread. Status and Resync
// are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/ast/ast.h"
#include "server/jobqdsync/job_metrics.h"
#include "server/jobqdsync/own_names.h"
#include "server/jobqdsync/position.h"
#include "server/jobqdsync/queue_log.h"
#include "server/jobqdsync/routing.h"
#include "server/jobqdsync/status.h"

namespace rovel {
class Rovel;
}
namespace rovel::db {
class DB;
class Txn;
}  // namespace rovel::db

namespace jobqdsync {

using TablePtr = std::shared_ptr<rovel::db::DB>;

struct JobSyncConfig {
  std::string Path;
  std::chrono::nanoseconds Interval{0};  // <= 0: 200 ms
  std::chrono::nanoseconds IdleMax{0};   // <= 0: 2 s; raised to Interval
  bool NoNotify = false;
  // Absent tables are replaced by fresh in-memory ones.
  TablePtr Users, Jobsets, Clusters, Header, ClusterPrivate, LogMeta;
  std::shared_ptr<PositionStore> Store;  // absent: no position is saved
  std::chrono::nanoseconds SaveInterval{0};  // <= 0: save after every good pass
  JobMetricsConfig Metrics;  // without an archive, no samples are taken
};

class JobSync final : public server::StatusSource {
 public:
  JobSync(TablePtr jobs, JobSyncConfig config);
  ~JobSync() override;
  JobSync(const JobSync&) = delete;
  JobSync& operator=(const JobSync&) = delete;

  // Tails until ctx ends; returns ctx's error.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx);
  // One pass; its error becomes the status's LastError.
  [[nodiscard]] base::Status Poll(const base::ContextPtr& ctx);
  // Commits what is staged outside a log transaction and saves the position;
  // what Run does when it stops.
  void Stop();
  void Resync() { resyncReq_.store(true); }
  SyncStatus Status() const override;

 private:
  using Clock = std::chrono::steady_clock;

  base::Status poll(const base::ContextPtr& ctx);
  base::Status restore(const base::ContextPtr& ctx);
  base::Status readAndApply(const base::ContextPtr& ctx);
  base::Status applyAppended(const base::ContextPtr& ctx);
  base::Status applyEntry(const LogEntry& e, std::int64_t lineStart);
  base::Status commitAll(std::int64_t endOffset);
  base::Status handleCommitConflict(const base::Error& conflict, const base::ContextPtr& ctx);
  void abort();
  void rewind(std::int64_t offset);
  void captureLogMeta();
  base::Status migrateJobsTable();
  void rebuildChildren();
  void checkpoint();
  void maybeCheckpoint();
  void publishStatus(bool ok);
  void noteResult(const base::Status& st);
  void trackBehind(Clock::time_point now, std::int64_t lag);

  rovel::db::DB* table(Table t) const;
  rovel::db::Txn& ensureTx(rovel::db::DB* t);
  rovel::db::Txn* openTx(rovel::db::DB* t);
  void chainFromParent(rovel::Rovel& job, const std::string& jobKey, const std::string& clusterKey);
  // The cluster record as this pass sees it.
  std::optional<rovel::ast::RovelPtr> clusterRecord(const std::string& clusterKey);
  // After its cluster was created or removed: the job keeps its own
  // attributes and takes the rest from the cluster (none when it is null).
  void rechainChild(const std::string& jobKey, const rovel::ast::RovelPtr& cluster);
  // After a job dropped an attribute of its own: its cluster's value, if any.
  void refillFromCluster(const std::string& jobKey, const std::string& name);
  // The owned names of the jobs the log's first `end` bytes give (at a resume).
  base::Status scanOwnNames(std::int64_t end);
  // Records created in this pass are edited in place and staged whole before
  // their transaction is read or committed: staging each attribute write
  // would rebuild the record every time.
  std::shared_ptr<rovel::Rovel> freshRecord(rovel::db::DB* t, std::string_view key);
  void stageFresh();
  base::Status setFresh(rovel::Rovel& rec, const std::string& key, const std::string& name, const std::string& text);
  void stripTooDeepLogged(const std::string& key, rovel::Rovel& rec);

  // Rebuilds (reconcile.cc).
  base::Status reconcileReload(const base::ContextPtr& ctx, std::string_view reason);
  base::Status reconcileCompacted(const base::ContextPtr& ctx, std::string_view reason);
  base::Status reconcileRead(const base::ContextPtr& ctx, std::string_view reason, struct ReconcileReport& report);
  base::Status sweepKeys(rovel::db::DB& t, const std::vector<std::string>& before,
                         const std::unordered_set<std::string>& seen);
  void reconcileFailed(std::string_view reason, const base::Error& err);

  // Log generations (generations.cc): the generation last read is held open
  // with a print of its first bytes and of those before the read offset, so
  // that before a rebuild the records it got after the last pass can still be
  // read, from it or from a saved copy named after the log and its sequence.
  void holdGeneration();
  void releaseGeneration();
  bool readBytesIntact(std::int64_t offset);
  std::int64_t heldSize();
  void drainReplaced(const std::optional<LogHeader>& next);
  void drainCurrent(const std::optional<LogHeader>& next);
  std::pair<std::int64_t, bool> drainSaved(std::int64_t seq, std::int64_t from, std::int64_t leastEnd,
                                           std::int64_t wantTS, bool checkTS, bool quiet);
  bool copyHoldsPrint(const std::string& path, std::int64_t from);

  TablePtr target_, users_, jobsets_, clusters_, header_, clusterprivate_, logmeta_;
  std::unique_ptr<Parser> parser_;
  Prober prober_;
  std::chrono::nanoseconds interval_, idleMax_, saveInterval_;
  bool noNotify_;
  Clock::time_point lastSaveAt_{};
  bool saved_ = false;
  std::map<rovel::db::DB*, std::unique_ptr<rovel::db::Txn>> txs_;
  std::map<rovel::db::DB*, std::map<std::string, std::shared_ptr<rovel::Rovel>, std::less<>>> fresh_;
  bool explicit_ = false;
  std::map<std::string, std::set<std::string>> children_;
  OwnNames own_;
  std::shared_ptr<PositionStore> store_;
  bool restored_ = false;
  fileIdentity curID_;
  bool haveID_ = false;
  std::int64_t curSeq_ = 0;
  bool haveSeq_ = false;
  std::int64_t curTS_ = 0;
  std::string seqBuf_;
  bool reconciling_ = false, reconcileTail_ = false;
  int reconcileFails_ = 0;
  std::optional<SysTime> reconcileRetryAt_;
  std::int64_t persistedOffset_ = 0;
  // Just after the last write committed outside a log transaction: what a
  // failed commit rewinds to and what a saved position may claim.
  std::int64_t committedOffset_ = 0;
  bool commitFailed_ = false;
  std::int64_t conflictOffset_ = -1;
  int conflictRuns_ = 0;
  std::optional<Clock::time_point> behindSince_;
  std::int64_t behindPeak_ = 0;
  bool behindLogged_ = false;

  std::atomic<std::int64_t> mAbsentKey_{0}, mTooDeep_{0}, mUnapplied_{0}, mReconciles_{0},
      mReconcileFailures_{0}, mReconcileLookupMiss_{0}, mConflicts_{0}, mCommitNanos_{0}, mPollNanos_{0},
      mReconcileNanos_{0};
  std::atomic<std::shared_ptr<const SyncStatus>> status_;
  std::atomic<bool> resyncReq_{false};
  std::unique_ptr<JobMetrics> metrics_;
  struct heldGen {
    int fd = -1;
    fileIdentity id;
    bool printed = false;
    std::int64_t end = 0;
    std::string head, tail;  // at most 64 bytes each
  } gen_;
  struct accountedGen {
    bool ok = false;
    std::int64_t seq = 0;
    std::optional<fileIdentity> id;
  } accounted_;
  bool quiet_ = false;  // sampling hooks off while a stretch is applied without samples

  friend class reconciler;
};

}  // namespace jobqdsync
