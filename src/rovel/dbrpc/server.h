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
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/features.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/query_stats.h"
#include "rovel/dbrpc/transport.h"

namespace rovel::dbrpc {

inline const base::Error ErrServerClosed = base::Error::Sentinel("dbrpc: server closed");

struct TracedRequest {
  std::string Op;
  std::string Peer;
  TraceContext Trace;
};
struct TraceResult {
  TraceStatus Status = TraceStatus::OK;
  int Frames = 0;
  int64_t Bytes = 0;
  int Dropped = 0;
  std::chrono::nanoseconds WriteBlocked{0};
};
using TraceFinish = std::function<void(const TraceResult&)>;
using TraceHook = std::function<TraceFinish(const base::ContextPtr&, const TracedRequest&)>;

// A traced request's context carries its trace context
// (tolvan::rpctrace::TraceContextFrom reads it).

struct ServeOptions {
  bool ReadOnly = false;
  bool IncludePrivate = false;
  bool Privileged = false;
  bool Administrator = false;
  std::function<bool(std::string_view table)> TableWritable;
  std::string Peer;
  TraceHook TraceRequest;
  // Takes the record of every logged read, after the query statistics.
  std::function<void(const dbrpc::QueryLog&)> QueryLog;
};

class serverConn;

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

  // Installs a fresh per-shape statistics store, or removes it.
  void EnableQueryStats(QueryStatsOptions opts);
  void DisableQueryStats();
  bool queryStatsOn() const { return stats_.load() != nullptr; }
  std::shared_ptr<queryStats> stats() const { return stats_.load(); }
  // The table of an open server-side transaction (as the operations keep it).
  std::optional<std::string> txnTable(uint64_t id) const;

 private:
  friend class serverConn;
  Server(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> ops);
  const base::ContextPtr& root();
  void removeConn(serverConn* c);
  bool beginRequest();
  void endRequest();
  bool waitInflight(std::chrono::nanoseconds limit);
  void close();

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> ops_;
  std::atomic<uint64_t> nextConn_{0};

  std::mutex shutMu_;  // guards closing_, conns_, stopBG_ and the inflight increment
  bool closing_ = false;
  std::unordered_map<serverConn*, std::shared_ptr<MsgConn>> conns_;
  std::vector<std::function<void()>> stopBG_;

  std::mutex inflightMu_;  // guards inflight_
  std::condition_variable inflightCv_;
  int64_t inflight_ = 0;

  std::atomic<std::shared_ptr<queryStats>> stats_;

  std::once_flag closeOnce_;
  std::once_flag rootOnce_;
  base::ContextPtr rootCtx_;
  base::CancelFunc rootStop_;
};

}  // namespace rovel::dbrpc
