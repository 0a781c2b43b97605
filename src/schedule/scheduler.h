// Scheduler: runs named INSERT ... SELECT statements inside the server, each on
// its own fixed interval. One in-memory entry per schedule, loaded from the
// "schedules" table; a tick loop starts due runs as tasks through a Runner and
// records each outcome in the schedule's row. It pauses while the node does not
// accept writes, refuses everything once disabled or closed, and stays idle
// while the "schedules" table is one it has not adopted (adoption.cc).
//
// Threads: every method may be called from any thread. One lock (mu_) guards
// all state; row writes and table loads run under it and take the catalog's,
// the tables' and the trust store's own locks inside it, never the other way
// round. Active() and the Runner are called without the lock.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "schedule/record.h"
#include "schedule/trust.h"
#include "velmarkit/logging/logger.h"

namespace rovel {
class Rovel;
namespace db {
class Catalog;
class DB;
}  // namespace db
}  // namespace rovel

namespace repl {
struct Statement;
}

namespace schedule {

class Validator;

// Runs one schedule's statement; returns the rows written. The context ends when
// the run is cancelled and carries the scheduler's own context (WithShutdown).
using Runner = std::function<base::Result<int64_t>(const base::ContextPtr&, const Definition&,
                                                   const repl::Statement&)>;

struct Config {
  rovel::db::Catalog* Catalog = nullptr;  // required; outlives the scheduler
  // Whether an owner in the table-ownership registry holds the table; none: never.
  std::function<bool(std::string_view)> Owned;
  Runner Run;
  // Whether this node runs schedules now; none: always.
  std::function<bool()> Active;
  // The clock; none: the system clock.
  std::function<Time()> Now;
  // None: a logger that discards everything.
  std::shared_ptr<velmarkit::logging::Logger> Logger;
  // Claims the scheduler's tables when a foreign "schedules" table becomes free;
  // none: nothing to claim.
  std::function<base::Status()> Claim;
  // None: a store without a file, whose token lives in memory only.
  std::shared_ptr<TrustStore> Trust;
};

inline const base::Error ErrShutdown = base::Error::Sentinel("the scheduler is shutting down");
inline const base::Error ErrNotWritable = base::Error::Sentinel(
    "this node does not accept writes (a follower, or not the raft leader); create and drop "
    "schedules on the leader");

// A context that carries sched (the scheduler's own context) under a private key.
base::ContextPtr WithShutdown(const base::ContextPtr& ctx, const base::ContextPtr& sched);
// The scheduler's context carried in ctx; null when ctx is not a scheduled run's.
base::ContextPtr ShutdownContext(const base::ContextPtr& ctx);

// The adoption classes of a table that is not run, in reporting order.
std::vector<std::string> NotAdoptedClasses();

// The delay before the retry after n consecutive failures: 60 s doubled per
// further failure, never more than every.
Duration retryDelay(Duration every, int64_t n);

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Fills the defaults; reads nothing yet.
  static std::shared_ptr<Scheduler> New(Config cfg);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the tick loop with this period once; nothing when started or closed.
  void Start(Duration period);
  // Marks the scheduler closed, cancels its context, waits for the tick loop and
  // then for every run task. A second call does nothing more.
  void Close();
  // One pass: pause, or start the due runs.
  void Tick(Time now);
  // Turns schedules off for the life of the process.
  void Disable(std::string reason);
  // Config.Active's answer; true when none is configured.
  bool Active() const;

  // CREATE SCHEDULE: the note for the user.
  base::Result<std::string> Create(std::string_view name, std::string_view everyText,
                                   std::string_view statement, std::string_view dialect,
                                   std::string_view by);
  // DROP SCHEDULE: the note for the user.
  base::Result<std::string> Drop(std::string_view name);
  // Copies of every loaded schedule in key order.
  std::vector<Snapshot> Snapshots();

  // ---- adoption (adoption.cc) ----
  // (class, message); both empty when the table may run. Without the lock.
  std::pair<std::string, std::string> AdoptionState();
  // The message of AdoptionState; empty when the table may run.
  std::string Adoptable();
  // Whether schedule_meta holds a record under "schedules".
  bool HasMetaRecord();
  // ADOPT SCHEDULES: the note for the user.
  base::Result<std::string> Adopt(std::string_view by);

 private:
  friend struct SchedulerTestPeer;

  struct entry {
    std::string key;
    std::string broken;       // why it cannot run; empty when it can
    std::string brokenClass;  // the class of broken
    Definition def;
    Status status;
    Time nextDue = kZeroTime;  // zero: due at once
    bool running = false;
    base::CancelFunc cancel;  // cancels the running task's context
    int64_t failStreak = 0;
  };
  using entryPtr = std::shared_ptr<entry>;

  explicit Scheduler(Config cfg);

  Time now() const;
  void loop(Duration period);
  // Writes one log record (level as velmarkit::logging::kLevel*) with key/value pairs.
  template <class... A>
  void say(int level, std::string_view msg, const A&... kv) const {
    if (!log_) return;
    const std::array<velmarkit::logging::Arg, sizeof...(kv)> pairs{velmarkit::logging::Arg(kv)...};
    log_->Emit(level, velmarkit::logging::General, msg, pairs);
  }

  // ---- mu_ held ----
  base::Status usableLocked();
  void tickLocked(Time now);
  void startLocked(const entryPtr& e, Time now);
  void refuseLocked(const entryPtr& e, const base::Error& err);
  // Reads the table afresh into entries_ (loaded_ becomes true).
  void loadLocked();
  // (next due time, status changed)
  std::pair<Time, bool> dueAfterLoad(entry& e);
  base::Result<std::shared_ptr<rovel::db::DB>> tableLocked();
  base::Status persistLocked(const entry& e);
  void persistOrLogLocked(const entry& e);
  void markBrokenLocked(entry& e, const base::Error& err);
  entryPtr findLocked(std::string_view name) const;
  std::vector<std::string> sortedKeysLocked() const;
  void settleOrphanLocked(const std::string& key, Time start);

  void deactivate();
  void runTask(entryPtr e, std::string target, Time start, std::shared_ptr<repl::Statement> stmt,
               Definition def, base::ContextPtr ctx, base::CancelFunc cancel);
  void finish(const entryPtr& e, const std::string& target, Time start, int64_t rows, bool cancelled,
              const base::Status& err);

  // ---- adoption (adoption.cc) ----
  // (the record under "schedules" in schedule_meta, found)
  std::pair<std::shared_ptr<rovel::Rovel>, bool> metaRecord();
  base::Status recheckForeignLocked();
  base::Result<std::string> dropHeldLocked(std::string_view name);

  Config cfg_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
  std::shared_ptr<Validator> validator_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  // Counts run tasks (wg).
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int64_t wg_ = 0;

  // The tick loop; loopDone_ is set when it has ended.
  std::thread loop_;
  bool started_ = false;

  mutable std::mutex mu_;  // guards everything below
  bool loaded_ = false;
  std::map<std::string, entryPtr> entries_;
  std::string disabled_;
  std::string foreign_;
  bool closed_ = false;
  std::map<std::string, int64_t> busy_;
  std::map<std::string, Time> settled_;
};

}  // namespace schedule
