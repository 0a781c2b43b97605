// The federation hub: one source per federated jobqd, found through the
// hub's discoverer, and for every source with a known spoke address one
// pull-replication runner per hub table, each driving a sink that merges the
// spoke's table into the hub's table of the same name (the table sink for
// jobs and syncstatus, the archive sink for history, epoch_history and
// job_metrics). A source that leaves the federated set is retired after a
// delay: its runners stop, its cursors, its mutable rows and its
// federation_sources row are deleted; its archive rows stay.
//
// The manager makes a hub with New, runs Run on a task of its own, cancels
// Run's context to stop it, forwards operator retire requests to Retire and
// reads Summary. A hub runs once; a new configuration makes a new hub.
//
// Threads: New, Retire and Summary may be called from any thread. Everything
// else (the source map, the source records, the runner handles, the flags)
// belongs to the task running Run; Retire hands its request to that task.
// Runners run on their own threads and reach the hub only through their
// sinks' reset recorder, which takes resetMu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/ast/ast.h"
#include "server/federate/discovery.h"
#include "server/federate/hub_tables.h"
#include "server/federate/wait_group.h"
#include "server/status_record.h"
#include "server/tolvansync/runner.h"

namespace rovel::db {
class Catalog;
}
namespace velmarkit::logging {
class Logger;
}
namespace rovel::replicate {
class Sink;
}

namespace federate {

class Metrics;
class identityBudget;
class probeGate;

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;  // the epoch: never

// The connection function of one spoke address, handed to its runners.
using DialFunc = std::function<tolvansync::Dial(const std::string& address)>;

struct Config {
  rovel::db::Catalog* Catalog = nullptr;  // required; outlives the hub
  // Hub table names; empty: jobs, history, syncstatus.
  NameList Tables;
  ArchiveOptions Archive;
  // Required. When it is also a RestoreValidator, restored spoke addresses
  // are revalidated through it.
  std::shared_ptr<federate::Discoverer> Discovery;
  DialFunc Dial;  // required
  // Root of the cursor directories; empty keeps cursors in memory only.
  std::string CursorDir;
  std::chrono::nanoseconds DiscoverInterval{};   // 0 or less: 60 s
  std::chrono::nanoseconds StateInterval{};      // 0 or less: 5 s
  std::chrono::nanoseconds FlushInterval{};      // passed to every runner as is
  std::chrono::nanoseconds ProgressDeadline{};   // passed to every runner as is
  std::chrono::nanoseconds FreshThreshold{};     // 0 or less: 60 s
  std::chrono::nanoseconds RetireAfter{};        // 0 or less: 7 days
  std::chrono::nanoseconds MissingTableRetry{};  // 0 or less: 5 minutes
  std::shared_ptr<federate::Metrics> Metrics;    // none: a new set
  // None: the process-wide log.
  std::shared_ptr<velmarkit::logging::Logger> Logger;
  std::function<Time()> Now;  // none: the wall clock
};

inline constexpr std::chrono::nanoseconds kDefaultDiscoverInterval = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kDefaultStateInterval = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultFreshThreshold = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kDefaultRetireAfter = std::chrono::hours(24 * 7);
inline constexpr std::chrono::nanoseconds kDefaultMissingTableRetry = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kDiscoverTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kValidateTimeout = std::chrono::seconds(10);

inline const base::Error ErrHubNotRunning = base::Error::Sentinel("the federation hub is not running");

// A one-shot signal: closed once, waited for by anyone.
class doneSignal {
 public:
  void close();
  bool closed() const;
  void wait() const;
  // True when it closed within d.
  bool waitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// One running replication of a source table.
struct runnerHandle {
  std::shared_ptr<tolvansync::Runner> runner;
  std::shared_ptr<rovel::replicate::Sink> sink;
  std::string address;  // the spoke address it was started for
  base::CancelFunc cancel;
  std::shared_ptr<doneSignal> done = std::make_shared<doneSignal>();  // closed when its task ends
  std::thread task;
  // What the state pass saw at its previous look.
  std::int64_t seenSessions = 0;
  Time seenEvent{};

  runnerHandle() = default;
  runnerHandle(const runnerHandle&) = delete;
  runnerHandle& operator=(const runnerHandle&) = delete;
  // Cancels and waits for the task if that was not done.
  ~runnerHandle();
  // Cancels the runner's context and waits until its task ended.
  void stop();
};

// One federated jobqd.
struct source {
  std::string jobqd;  // display name: the first spelling seen, or the restored one
  std::string spokeAddress;  // empty while no spoke is known
  std::string spokeName;
  std::string spokeVersion, spokeRovelVersion;  // from the spoke's heartbeat row
  bool isStatic = false;       // the spoke comes from the static configuration
  bool droppedStatic = false;  // was static and left the static spoke list
  bool inSet = false;          // matched at the last discovery pass
  std::string untrusted;   // why every claiming spoke failed the host check
  std::string declined;    // why none of several claiming spokes was chosen
  std::string unverified;  // why a restored address waits for discovery; no runners while set
  std::vector<std::string> spellings;  // in order of first sight
  Time lastCollectorSeen{};
  Time lastContact{};
  Time lastReset{};
  Time retiringSince{};  // the epoch: not retiring
  std::map<std::string, std::int64_t, std::less<>> rows;  // table -> rows of this source
  std::map<std::string, std::shared_ptr<runnerHandle>, std::less<>> runners;  // table -> runner
  rovel::ast::RovelPtr lastStable;  // last written stable sources row; null: none
  Time lastWrite{};
  std::string loggedState, loggedReason;

  bool retiring() const { return retiringSince != Time{}; }
};

// One source's row of a state pass, written after the metrics are published.
struct pendingRow {
  source* src = nullptr;
  std::map<std::string, tolvansync::Status, std::less<>> statuses;
  std::string state, reason;
  std::int64_t staleness = 0;
  bool known = false;
};

// A snapshot with every jobqd name lower-cased, and for each lower-cased
// name the smallest of its spellings (bytewise).
struct foldedSnapshot {
  Snapshot snap;
  std::map<std::string, std::string, std::less<>> spelling;
};
foldedSnapshot foldSnapshot(const Snapshot& snap);

// Per-table row counts as "map[jobs:12 syncstatus:1]", tables in name order.
std::string deletedRowsText(const std::map<std::string, std::int64_t>& counts);

class Hub {
 public:
  // Validates cfg and builds a hub; starts nothing. Errors: "federate:
  // Catalog, Discovery and Dial are required", "federate: cannot federate
  // table %q (want jobs, history, epoch_history, job_metrics, syncstatus)".
  [[nodiscard]] static base::Result<std::unique_ptr<Hub>> New(Config cfg);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Opens the hub tables, restores the sources and runs the passes until ctx
  // ends; no error then, after every runner has stopped. A table that cannot
  // be opened is the error. Called once.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx);

  // Retires one source now ("admin request"). Errors: ctx's, "the federation
  // hub is not running", and the retirement's own.
  [[nodiscard]] base::Status Retire(const base::ContextPtr& ctx, std::string_view jobqd);

  // The latest summary of the state pass; none before the first. Never waits.
  std::optional<server::Federation> Summary() const;

  // ---- Below: the hub task's own, reached directly only by its tests. ----

  // Run's first steps: opens the hub tables and records ctx and the start
  // time. On failure waits for the table work.
  [[nodiscard]] base::Status open(const base::ContextPtr& ctx);
  // Run's last step: stops every runner and waits for the table work.
  void close();

  // One discovery pass.
  void discover();
  // Folds one snapshot's names and applies it (discover after the query).
  void applySnapshot(const Snapshot& snap, Time passTime);
  // Logs a pass's sizes and the changes of the empty-match flag.
  void summarizeDiscovery(const Snapshot& folded);
  void admit(const std::string& key, const std::string& spelling, Time passTime, const Snapshot& folded);
  void revalidateRestored();
  void startRunners(source& s);
  [[nodiscard]] base::Status startRunner(source& s, const std::string& table);
  void stopRunners(source& s);
  void stopAll();
  // Retires name now; errors leave the source in place.
  [[nodiscard]] base::Status retire(std::string_view name, std::string_view reason);
  // retire, logging a failure.
  [[nodiscard]] base::Status logRetire(std::string_view name, std::string_view reason);

  // The state pass and its parts (source_state.cc).
  void refreshState();
  static std::pair<std::int64_t, bool> staleness(const rovel::ast::RovelPtr& row, Time now);
  static std::string unmeasuredReason(const rovel::ast::RovelPtr& row, Time now);
  std::pair<std::string, std::string> stateOf(const source& s,
                                              const std::map<std::string, tolvansync::Status, std::less<>>& statuses,
                                              std::int64_t staleness, bool known, const std::string& unmeasured,
                                              std::int64_t freshSeconds) const;
  void logSourceState(source& s, const std::string& state, const std::string& reason);
  bool observeRunners(source& s);
  std::chrono::nanoseconds unseenFor(const source& s, Time now) const;
  bool attempted(const source& s) const;
  void writeSourceRow(source& s, const std::map<std::string, tolvansync::Status, std::less<>>& statuses,
                      const std::string& state, const std::string& reason, std::int64_t staleness, bool known,
                      Time now);
  void loadSources();
  static source mergeRestored(source a, source b);
  void countRows();

  // The source of a name (any case), or null.
  source* find(std::string_view name);
  // A jobqd name in the form the hub compares it in.
  static std::string foldName(std::string_view name);
  Time now() const { return now_(); }
  std::int64_t freshSeconds() const;

  // Configuration, defaults applied.
  Config cfg;
  std::shared_ptr<federate::Metrics> metrics;
  std::shared_ptr<velmarkit::logging::Logger> log;  // none: the process-wide log
  std::function<Time()> now_;
  NameList tables;  // the hub table names, in configured order
  hubTables hub;    // opened by Run
  WaitGroup tableWork;  // background work started by opening the hub tables

  // Lower-cased jobqd name -> source.
  std::map<std::string, source, std::less<>> sources;
  bool emptyMatch = false;     // the last discovery saw jobqds present but none matching
  bool discoveryDone = false;  // a pass with a known match set completed in this run
  Time runStart{};
  base::ContextPtr runCtx = base::Context::Background();

  // Shared by every archive sink of the hub.
  std::shared_ptr<identityBudget> budget;
  std::shared_ptr<probeGate> gate;      // dedup probes, two slots
  std::shared_ptr<probeGate> loadGate;  // identity-set loads, one slot

  std::mutex resetMu;  // guards resetTimes
  std::map<std::string, Time, std::less<>> resetTimes;  // lower-cased jobqd -> last reset

  // The state pass's summary, published whole.
  std::atomic<std::shared_ptr<const server::Federation>> summary;

 private:
  explicit Hub(Config c);

  struct retireRequest {
    std::string name;
    std::mutex mu;  // guards taken, reply
    std::condition_variable cv;
    bool taken = false;
    std::optional<base::Status> reply;
  };
  // Waits for the first of a retire request, the next state tick, the next
  // discovery tick and the end of the run; true: a discovery is due.
  bool waitTurn(std::chrono::steady_clock::time_point& nextState,
                std::chrono::steady_clock::time_point& nextDiscover);
  void serve(const std::shared_ptr<retireRequest>& req);

  std::mutex reqMu;  // guards requests, exitedFlag
  std::condition_variable reqCv;  // a request arrived, was taken, or the hub is ending
  std::deque<std::shared_ptr<retireRequest>> requests;
  bool exitedFlag = false;
  doneSignal exited;  // closed when Run returns
};

}  // namespace federate
