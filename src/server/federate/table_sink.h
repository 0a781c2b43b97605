// The sink of one (jobqd, mutable table) stream of the hub: it writes what
// one spoke sends for a table into the hub's table of the same name, under
// HubKey(jobqd, key), with every row's `JobqdName` set to the jobqd. Writes
// are batched into transactions of up to 4096; the cursor is saved only after
// the transaction holding every write up to it has committed, so a saved
// cursor never names an uncommitted write. During catch-up, rows the hub
// already holds unchanged are not rewritten; on the `syncstatus` heartbeat
// row the sink keeps the hub's receipt time `HubReceivedTime`; at the end of
// a full replay (a Reset) it deletes the jobqd's rows the replay no longer
// held.
//
// With commitBehind set, a full or flushed batch is committed (and its cursor
// then saved) on a committer thread while the next batch fills; at most one
// commit is in flight: a flush while it runs leaves the batch open for the
// next tick, and a full batch, a Reset, synced, EndSession and every error
// wait for it. EndSession commits a batch the last flush left open. The
// filling batch reads through the batch in flight, so it sees the writes
// that commit is making.
//
// Threads: every call but Cursor comes from the stream's runner task, one at
// a time. Cursor may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/db/replicate/replicate.h"

namespace rovel::db {
class DB;
class Txn;
}  // namespace rovel::db

namespace metrics {
class Counter;
}

namespace federate {

class Metrics;

class tableSink final : public rovel::replicate::Sink,
                        public rovel::replicate::Flusher,
                        public rovel::replicate::SessionAware,
                        public rovel::replicate::UndecodableSink {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;
  using CommitFunc = std::function<base::Status(rovel::db::Txn&)>;

  // Writes in a batch before it is committed early.
  static constexpr std::int64_t kBatchWrites = 4096;
  // Keys deleted per transaction by the sweep.
  static constexpr std::size_t kSweepGroup = 4096;

  // Loads the saved cursor; a load error comes back unchanged and no sink is
  // made. now (none: the system clock) stamps live heartbeats; onReset (may
  // be empty) is called after each Reset.
  [[nodiscard]] static base::Result<std::unique_ptr<tableSink>> newTableSink(
      std::shared_ptr<rovel::db::DB> tbl, std::string table, std::string jobqd,
      std::shared_ptr<rovel::replicate::CursorStore> store, std::shared_ptr<Metrics> metrics, NowFunc now,
      std::function<void()> onReset);
  ~tableSink() override;

  [[nodiscard]] base::Status Apply(rovel::replicate::Change& c) override;
  // Saves a non-empty cursor, then keeps it; a save error comes back and the
  // kept cursor stays. An empty cursor does nothing.
  [[nodiscard]] base::Status Commit(std::string_view cursor) override;
  std::string Cursor() override;
  [[nodiscard]] base::Status Flush() override;
  void BeginSession() override;
  void EndSession() override;
  // The change as an upsert without a record: the hub keeps its row.
  [[nodiscard]] base::Status ApplyUndecodable(rovel::replicate::Change& c, const base::Error& err) override;

  // Commits a batch; Commit of the transaction unless a test replaces it.
  // Called on the committer thread when commitBehind is set.
  CommitFunc commit;
  // Whether Flush and a full batch leave the commit running behind the
  // stream (set before the first Apply). Unset, they return once the batch
  // is committed and its cursor saved.
  bool commitBehind = false;

  // For tests and the hub's status: whether the stream is catching up, and
  // in a Reset replay.
  bool catchingUp() const { return catchup_; }
  bool resetting() const { return resetting_; }
  std::int64_t pending() const { return pending_; }
  // Whether a commit is in flight and not yet done.
  bool committing() const;

 private:
  tableSink(std::shared_ptr<rovel::db::DB> tbl, std::string table, std::string jobqd,
            std::shared_ptr<rovel::replicate::CursorStore> store, std::shared_ptr<Metrics> metrics, NowFunc now,
            std::function<void()> onReset, std::string cur);

  // Staged writes of a batch by hub key; a null record is a delete.
  using Batch = std::unordered_map<std::string, rovel::ast::RovelPtr>;

  base::Status apply(const rovel::replicate::Change& c);
  base::Status upsert(std::string_view key, const rovel::ast::RovelPtr& record);
  void undecodable(std::string_view key);
  // The heartbeat's HubReceivedTime, set or removed in attrs.
  void stampHeartbeat(std::string_view hubKey, std::vector<rovel::ast::AssignmentPtr>& attrs);
  base::Status sweep();
  // The record key holds as the open batch sees it: its own writes, then the
  // batch in flight, then the table. Null: none.
  rovel::ast::RovelPtr lookup(const std::string& key) const;
  rovel::ast::RovelPtr lookupBelow(const std::string& key) const;
  // Hands the open batch and the newest cursor over to be committed and
  // saved; waits for that when wait is set or commitBehind is not.
  base::Status handOver(bool wait);
  // Waits for the commit in flight and returns its result.
  base::Status settle();
  base::Status commitBatch(rovel::db::Txn& t);
  base::Status saveCursor(std::string_view cursor);
  void abandon();
  void fail(const base::Error& err);
  std::shared_ptr<rovel::db::DB> tbl_;
  std::string table_;
  std::string jobqd_;
  std::shared_ptr<rovel::replicate::CursorStore> store_;
  std::shared_ptr<Metrics> metrics_;
  NowFunc now_;
  std::function<void()> onReset_;

  Batch open_;                          // the open batch's writes
  bool opened_ = false;                 // a write or read of a key began the open batch
  std::int64_t pending_ = 0;            // writes in the open batch
  std::shared_ptr<const Batch> flying_;  // the batch in flight, while it may be
  std::future<base::Status> inflight_;  // its commit and cursor save
  std::string nextCur_;                 // newest cursor received, not yet committed
  std::optional<base::Error> failed_;   // the first failure of this session
  bool catchup_ = true;
  bool resetting_ = false;
  std::unordered_set<std::string> touched_;  // hub keys written or kept in this Reset replay

  // The sink's series of the hub's counters, resolved on first use.
  std::shared_ptr<metrics::Counter> appliedUpsert_, appliedDelete_, identical_, resets_, phantoms_,
      undecodable_;

  std::mutex mu_;  // guards cur_
  std::string cur_;  // the last committed cursor
};

}  // namespace federate
