// The database protocol server: serves any number of connections, each a
// message transport handed over with the options the embedding program decided
// for its peer. One read loop per connection (the caller's thread); every
// request runs on a worker of a pool that grows on demand, so the requests of
// a connection run concurrently and are answered in completion order. Reply
// frames are written whole under the connection's output lock.
//
// Close stops background tasks, cancels every connection and request, waits a
// bounded time for requests in flight and closes the transports. Requests that
// still run hold the connection and the server by shared ownership and see a
// cancelled context and a closed transport, never freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/collections/colexec/col_batch.h"
#include "rovel/collections/query/query_phases.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/query_stats.h"
#include "rovel/dbrpc/transport.h"

namespace rovel::collections {
struct AutoTuneResult;
}
namespace rovel::db {
struct MaintainOptions;
using AutoTuneResult = collections::AutoTuneResult;
struct RotateResult;
struct RetrainResult;
}

namespace rovel::dbrpc {

inline const base::Error ErrServerClosed = base::Error::Sentinel("dbrpc: server closed");

struct TracedRequest {
  std::string Op;
  std::string Peer;
  TraceContext Trace;
};
// The query a traced request ran, copied from its query-log record.
struct TracedQuery {
  std::string Op;
  std::string Table;
  int64_t Limit = 0;
  int64_t Rows = 0;
  int64_t Projection = 0;
  std::chrono::nanoseconds Duration{0};
  collections::ScanStats Scan;  // without its link to the phases
  collections::ColumnScanStats Columns;
  std::string OrderAttr;
  bool Desc = false;
  collections::QueryPhases Phases;
};
struct TraceResult {
  TraceStatus Status = TraceStatus::OK;
  int Frames = 0;
  int64_t Bytes = 0;
  int Dropped = 0;
  std::chrono::nanoseconds WriteBlocked{0};
  bool HasQuery = false;  // the request logged a query; Query holds it
  TracedQuery Query;
};
// Called once; move-only, so that it can own what it finishes.
using TraceFinish = std::move_only_function<void(const TraceResult&)>;
using TraceHook = std::function<TraceFinish(const base::ContextPtr&, const TracedRequest&)>;

// A traced request's context carries its trace context
// (tolvan::rpctrace::TraceContextFrom reads it).

// A session's defaults (ServeOptions): requests running at once, open
// watches, and the queue of those waiting to start. The queue holds far more
// than a client pipelines to keep the server busy, and its bytes at least
// one message of the largest size.
inline constexpr std::int64_t kSessionRequests = 64;
inline constexpr std::int64_t kSessionWatches = 1024;
inline constexpr std::size_t kSessionQueueFrames = 1024;
inline constexpr std::size_t kSessionQueueBytes = std::size_t{16} << 20;

struct ServeOptions {
  bool ReadOnly = false;
  bool IncludePrivate = false;
  bool Privileged = false;
  bool Administrator = false;
  std::function<bool(std::string_view table)> TableWritable;
  std::string Peer;
  // Whose bulk reads share one place in the line of bulk turns
  // (base/bulk_turns.h); empty: Peer.
  std::string BulkPeer;
  TraceHook TraceRequest;
  // Takes the record of every logged read, after the query statistics.
  std::function<void(const dbrpc::QueryLog&)> QueryLog;
  // A connection with no request running or arriving for this long is
  // closed; zero: never.
  std::chrono::nanoseconds IdleTimeout{0};
  // Non-empty: the session is refused; its first request is answered with
  // this error and the connection closed.
  std::string Refuse;
  // Requests of the session running at once, each on a thread of its own
  // (inline requests, Cancel and watches apart). The others wait in the
  // session's queue and start in arrival order as running ones end.
  std::int64_t MaxRunning = kSessionRequests;
  // Watches open at once on the session; one past it is refused.
  std::int64_t MaxWatches = kSessionWatches;
  // While the queue holds this many frames or bytes the session's next
  // message is not read, so its sender waits on the connection.
  std::size_t QueueFrames = kSessionQueueFrames;
  std::size_t QueueBytes = kSessionQueueBytes;
};

// The peer a session's bulk reads wait in line as.
inline const std::string& bulkPeer(const ServeOptions& o) { return o.BulkPeer.empty() ? o.Peer : o.BulkPeer; }

class serverConn;
class LocalSession;

// The log records of what maintenance changed. word: "table" or "archive".
void logAutoTune(std::string_view name, std::string_view word, const db::AutoTuneResult& r);
void logRotate(std::string_view name, const db::RotateResult& r);
void logRetrain(std::string_view name, const db::RetrainResult& r);

// A background loop's stop queue: closed once, waited on with a limit.
class stopQueue {
 public:
  void close();
  bool closed();
  // True when the queue closed before d passed.
  bool waitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

// The time source and timer of the maintenance loops (tests replace them).
struct LoopClock {
  std::function<std::chrono::nanoseconds()> now;                        // monotonic
  std::function<bool(stopQueue&, std::chrono::nanoseconds)> waitOrStop;  // true: stopped
  static LoopClock Real();
};

// The wait after a maintenance pass that took took: at least interval, and a
// hundred times the pass, so maintenance takes about a hundredth of the time.
std::chrono::nanoseconds maintenanceRearm(std::chrono::nanoseconds interval, std::chrono::nanoseconds took);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // ops null: the default operations (bad request).
  static std::shared_ptr<Server> New(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> ops = nullptr);
  ~Server();

  // Zero or negative: 5 s.
  std::chrono::nanoseconds CloseGrace{0};

  // Serves one connection until its transport fails or the server closes.
  base::Status ServeConnOpts(std::shared_ptr<MsgConn> conn, ServeOptions opts);
  base::Status ServeConn(std::shared_ptr<MsgConn> conn) { return ServeConnOpts(std::move(conn), {}); }
  void Close();

  // The session attributes this server advertises.
  SessionAttrMap SessionAttrs() const;
  // Contained request faults since the process started.
  static int64_t RequestPanics();

  void addStopBG(std::function<void()> stop);

  // Installs a fresh per-shape statistics store, or removes it. Either takes
  // effect for what a request reads after the call: a request that began
  // before may still record into the store it replaced.
  void EnableQueryStats(QueryStatsOptions opts);
  void DisableQueryStats();
  bool queryStatsOn() const { return statsNow() != nullptr; }
  // The current store, or null. A store once installed lives as long as the
  // server, so requests read a plain pointer: no reference count is touched
  // on the request path.
  queryStats* statsNow() const { return statsNow_.load(std::memory_order_acquire); }
  std::shared_ptr<queryStats> stats() const;

  // Starts the maintenance loop (interval zero or less: 15 minutes) and,
  // unless options.CompactInterval is negative, the compaction loop (zero: 2
  // minutes). Both end at Close.
  void StartMaintenance(std::chrono::nanoseconds interval, const db::MaintainOptions& options);
  // The options given to StartMaintenance (defaults before it).
  std::shared_ptr<const db::MaintainOptions> maintainOptions() const;
  // Held for each table's maintenance pass and by other passes that must not
  // overlap one.
  std::mutex& maintainMutex() { return maintainMu_; }
  // Replaced before StartMaintenance by tests.
  LoopClock maintClock = LoopClock::Real();
  // One pass over the archive tables; false when stop was requested.
  bool maintainArchives(stopQueue& stop, const db::MaintainOptions& options);

  // Set before serving. The hook receives every commit's writes instead of
  // the tables; SetProposeHook's takes old-syntax text only.
  void SetProposeHook(ProposeFunc hook);
  void SetProposeHookWire(ProposeFunc hook);

  // The table of an open server-side transaction (as the operations keep it).
  std::optional<std::string> txnTable(uint64_t id) const;

 private:
  friend class serverConn;
  friend class LocalSession;
  // Counts one contained request fault.
  static void countPanic();
  Server(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> ops);
  const base::ContextPtr& root();
  void removeConn(serverConn* c);
  // Closes the transports of the connections idle past their time-out.
  void closeIdle();
  // Gives the reading of every connection whose request has run unread past
  // kHandOffAfter to a worker; true when some request ran unread.
  bool handOffLong();
  // stripe: the caller's slot in the in-flight counters (any number; the same
  // for the matching endRequest).
  bool beginRequest(size_t stripe);
  void endRequest(size_t stripe);
  bool waitInflight(std::chrono::nanoseconds limit);
  void close();
  void maintenanceLoop(std::shared_ptr<stopQueue> stop, std::chrono::nanoseconds interval);
  void compactionLoop(std::shared_ptr<stopQueue> stop, std::chrono::nanoseconds interval);
  void startBG(std::function<void(std::shared_ptr<stopQueue>)> body);
  void joinBG();

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> ops_;
  std::atomic<uint64_t> nextConn_{0};

  std::mutex shutMu_;  // guards closing_, conns_ and stopBG_
  bool closing_ = false;
  std::unordered_map<serverConn*, std::weak_ptr<serverConn>> conns_;
  std::once_flag sweepOnce_;  // starts the idle sweep with the first connection that has a time-out
  std::once_flag handOffOnce_;  // starts the hand-off loop with the first connection
  // How long a request runs on the thread that read it before a worker takes
  // over the reading, and how often that is looked at (while some request
  // runs unread, else the slower tick).
  static constexpr std::chrono::milliseconds kHandOffAfter{2};
  static constexpr std::chrono::milliseconds kHandOffTick{1};
  static constexpr std::chrono::milliseconds kHandOffIdleTick{10};
  std::vector<std::function<void()>> stopBG_;

  // The connection objects still alive: a pool worker may hold the last one
  // (and through it this server and the catalogue) after its loop ended.
  std::shared_ptr<struct connsAlive> alive_;

  // Requests in flight, counted in stripes on their own cache lines so that
  // connections do not write one shared line per request; Close sums them.
  // closingNow_ mirrors closing_ for the request path, which takes no lock:
  // a request increments its stripe and then reads the flag, Close sets the
  // flag and then sums, so one of them sees the other.
  static constexpr size_t kInflightStripes = 64;
  struct alignas(64) inflightStripe {
    std::atomic<int64_t> n{0};
  };
  std::unique_ptr<inflightStripe[]> inflight_{new inflightStripe[kInflightStripes]};
  std::atomic<bool> closingNow_{false};
  int64_t inflightSum() const;
  std::mutex inflightMu_;  // pairs with inflightCv_, for Close's wait
  std::condition_variable inflightCv_;

  std::atomic<queryStats*> statsNow_{nullptr};
  mutable std::mutex statsMu_;  // guards statsKept_ and orders installs
  std::vector<std::shared_ptr<queryStats>> statsKept_;  // every store installed; the last is current when statsNow_ is set
  std::mutex bgMu_;  // guards bg_
  std::vector<std::thread> bg_;  // the background loops, joined at Close

  std::mutex maintainMu_;  // held for one maintenance pass at a time
  mutable std::mutex optsMu_;  // guards maintainOpts_
  std::shared_ptr<const db::MaintainOptions> maintainOpts_;
  ProposeFunc propose_;
  bool proposeWire_ = false;

  std::once_flag closeOnce_;
  std::once_flag rootOnce_;
  base::ContextPtr rootCtx_;
  base::CancelFunc rootStop_;
};

}  // namespace rovel::dbrpc
