// The sink of one (jobqd, archive) stream of the hub (`history`,
// `epoch_history`, `job_metrics`): it appends what one spoke sends for an
// archive to the hub's archive of the same name, with `JobqdName` set to the
// jobqd. Archives are append-only, so deletes are ignored.
//
// Every watch session replays the stream from the last saved cursor, and the
// hub may already hold a prefix of the replay (records are appended before
// the cursor covering them is saved). During catch-up the sink buffers the
// replay into batches of up to 4 MiB, probes each batch's tail against the
// hub, narrows a tail that is not held down to the boundary in steps of 32
// and 4, checks record by record only around the boundary and appends
// unchecked past it. A full replay after a Reset is checked record by record
// against the hub's identity counts, loading the jobqd's whole identity set
// once probes become many, and drops records below a capped archive's
// retention floor. Appends do not wait for durability; a cursor is saved only
// after one sync has made every append before it durable.
//
// Threads: every call but Cursor comes from the stream's runner task, one at
// a time. Cursor may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/db/replicate/replicate.h"
#include "server/federate/dedup.h"

namespace rovel::db {
class ArchiveTable;
}
namespace velmarkit::logging {
class Logger;
}
namespace metrics {
class Counter;
}

namespace federate {

class Metrics;

class archiveSink final : public rovel::replicate::Sink,
                          public rovel::replicate::Flusher,
                          public rovel::replicate::SessionAware,
                          public rovel::replicate::UndecodableSink {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;
  using SyncFunc = std::function<base::Status()>;
  using AppendFunc = std::function<base::Status(const rovel::ast::RovelPtr&)>;

  // Estimated batch memory that forces a drain.
  static constexpr std::int64_t kBatchLimit = 4'194'304;
  // Age at which a runner flush drains a pending batch.
  static constexpr std::chrono::seconds kDrainAge{30};
  // Count probes of a full replay before the identity set is loaded.
  static constexpr std::int64_t kLoadAfterProbes = 256;
  // Narrowing steps of a failed tail, in order.
  static constexpr std::int64_t kNarrowSteps[2] = {32, 4};

  // Loads the saved cursor; a load error comes back unchanged and no sink is
  // made. ctx is the stream's own context (the hub cancels it to stop the
  // stream); log may be null (the process's log); onReset (may be empty) is
  // called after each Reset; budget null: a budget of the hub's limit.
  [[nodiscard]] static base::Result<std::unique_ptr<archiveSink>> newArchiveSink(
      base::ContextPtr ctx, std::shared_ptr<rovel::db::ArchiveTable> arch, std::string table, std::string jobqd,
      std::shared_ptr<rovel::replicate::CursorStore> store, std::shared_ptr<Metrics> metrics,
      std::shared_ptr<velmarkit::logging::Logger> log, std::function<void()> onReset,
      std::shared_ptr<identityBudget> budget);
  ~archiveSink() override;

  // The hub's probe gate and identity-load gate; set after creation, before
  // the runner starts. Null: no waiting.
  void setGates(std::shared_ptr<probeGate> gate, std::shared_ptr<probeGate> loadGate);

  [[nodiscard]] base::Status Apply(rovel::replicate::Change& c) override;
  // Saves a non-empty cursor, then keeps it; a save error comes back and the
  // kept cursor stays. An empty cursor does nothing.
  [[nodiscard]] base::Status Commit(std::string_view cursor) override;
  std::string Cursor() override;
  [[nodiscard]] base::Status Flush() override;
  void BeginSession() override;
  void EndSession() override;
  // The change as an upsert without a record: counted and skipped, its
  // cursor noted.
  [[nodiscard]] base::Status ApplyUndecodable(rovel::replicate::Change& c, const base::Error& err) override;

  // The wall clock (the system clock unless a test replaces it).
  NowFunc now;
  // Makes the archive's appends durable: Flush of the archive unless a test
  // replaces it.
  SyncFunc syncData;
  // Appends without waiting for durability: AppendDeferred of the archive
  // unless a test replaces it.
  AppendFunc appendAd;
  std::int64_t batchLimit = kBatchLimit;
  std::chrono::nanoseconds drainAge = kDrainAge;

  // For tests and the hub's status.
  bool catchingUp() const { return catchup_; }
  bool skippingAhead() const { return skipAhead_; }
  bool pastBoundary() const { return pastBoundary_; }
  bool fullReplay() const { return d_.full; }
  bool atFrontier() const { return frontier_; }
  std::size_t batched() const { return batch_.size(); }
  std::int64_t batchedBytes() const { return batchBytes_; }
  std::uint64_t received() const { return recv_; }
  const dedupState& dedup() const { return d_; }
  dedupState& dedup() { return d_; }

 private:
  archiveSink(base::ContextPtr ctx, std::shared_ptr<rovel::db::ArchiveTable> arch, std::string table,
              std::string jobqd, std::shared_ptr<rovel::replicate::CursorStore> store,
              std::shared_ptr<Metrics> metrics, std::shared_ptr<velmarkit::logging::Logger> log,
              std::function<void()> onReset, std::shared_ptr<identityBudget> budget, std::string cur);

  struct answer {
    bool held = false;
    bool decided = false;
  };

  base::Status apply(rovel::replicate::Change& c);
  base::Status applyChange(rovel::replicate::Change& c);
  base::Status upsert(rovel::replicate::Change& c);
  void startCatchup();
  void endCatchup();
  void clearBatch();
  void buffer(const rovel::replicate::Change& c);
  base::Status drainBatch();
  base::Status drain(std::vector<rovel::replicate::Change>& batch);
  base::Result<std::size_t> narrowBoundary(std::span<const rovel::replicate::Change> changes);
  base::Result<answer> resumeHeld(std::span<const rovel::replicate::Change> changes);
  base::Result<answer> held(const rovel::replicate::Change& c);
  base::Status appendRecord(const rovel::ast::RovelPtr& record);
  base::Status flushDrained(bool forced);
  void recordTwin(const rovel::replicate::Change& c, std::uint64_t recv);
  void fail(const base::Error& err);
  void addDedupHits(std::int64_t n);

  std::shared_ptr<rovel::db::ArchiveTable> arch_;
  std::string table_;
  std::string jobqd_;
  std::shared_ptr<rovel::replicate::CursorStore> store_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
  std::function<void()> onReset_;
  dedupState d_;  // identity counts, probes, twin window, retention floor

  bool catchup_ = true;
  std::string nextCur_;  // newest cursor not yet committed nor held back by a batch
  std::optional<base::Error> failed_;  // the first failure of this session
  bool appended_ = false;              // records appended since the last durable sync
  bool skipAhead_ = true;
  bool pastBoundary_ = false;
  bool frontier_ = false;
  bool buffered_ = false;
  std::vector<rovel::replicate::Change> batch_;
  std::vector<std::uint64_t> batchRecv_;
  std::int64_t batchBytes_ = 0;
  std::string batchCur_;
  std::chrono::system_clock::time_point batchSince_{};
  std::uint64_t recv_ = 0;
  std::uint64_t nextCurRecv_ = 0, batchCurRecv_ = 0, committedRecv_ = 0;

  // The sink's series of the hub's counters, resolved on first use.
  std::shared_ptr<metrics::Counter> appliedUpsert_, dedupHits_, missingIdentity_, belowRetention_, tooDeep_,
      undecodable_, resets_;

  std::mutex mu_;    // guards cur_
  std::string cur_;  // the last committed cursor
};

}  // namespace federate
