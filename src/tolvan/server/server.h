// The command server: accepts Tolvan connections, admits them within its limits,
// reads the command number, runs the security handshake for authenticated
// commands, checks the command's security level, the session's authorization
// limits and the identity's levels, and hands the connection to the handler
// registered for the command. Handlers may keep a session for follow-on
// commands or keep the connection for themselves.
//
// Threads: Serve runs the accept loop in the caller's thread. An admitted
// connection waits in one poller thread per Serve call, holding no thread of
// its own, until its first message has arrived; it is then served in a thread
// of its own. Public fields are set before serving starts. Handle and
// CommandPerms are safe from any thread. Hooks are called from many connection
// threads at once and must be safe for that. Destroying the server waits for
// its connection and poller threads; cancel the serving context first so that
// they end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tolvan/message/message.h"
#include "tolvan/rpctrace/rpctrace.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"

namespace tolvan::server {

inline const base::Error ErrKeptOpen = base::Error::Sentinel("tolvan/server: connection kept open by handler");
inline const base::Error ErrTooManyPending =
    base::Error::Sentinel("tolvan/server: too many connections awaiting a handler");
inline const base::Error ErrTooManyPendingFromPeer =
    base::Error::Sentinel("tolvan/server: too many connections from one address awaiting a handler");
inline const base::Error ErrNotAdmitted = base::Error::Sentinel("tolvan/server: connection not admitted");
inline const base::Error ErrHandshakeDeadline =
    base::Error::Sentinel("tolvan/server: connection did not reach a handler before the handshake deadline");

// Detail marking an error as an authorization refusal (traced as denied).
struct Refusal {};

struct TracedCommand {
  int64_t Command = 0;
  std::string Peer;
  bool Raw = false;
  bool FollowOn = false;
  int64_t Sequence = 0;
  std::shared_ptr<const security::SecurityNegotiation> Negotiation;
  rpctrace::TraceContext Trace;
  bool Trusted = false;
};

struct TraceResult {
  rpctrace::ErrorClass Class = rpctrace::ErrorClass::kOK;
  bool KeptOpen = false;
  bool KeepAlive = false;
  bool FinishedEarly = false;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
};

using FinishFunc = std::function<void(const TraceResult&)>;
using TraceCommandFunc =
    std::function<std::pair<base::ContextPtr, FinishFunc>(const base::ContextPtr&, const TracedCommand&)>;

// The trace state of one command; reports at most once.
class ServerTrace {
 public:
  ServerTrace() = default;
  ServerTrace(FinishFunc finish, stream::Stream* st);
  void done(const base::ContextPtr& ctx, const base::Status& result, bool refused, bool keptOpen, bool keepAlive,
            bool finishedEarly);

 private:
  FinishFunc finish_;
  stream::Stream* st_ = nullptr;
  uint64_t sent_ = 0, recv_ = 0;
  std::shared_ptr<std::atomic<uint32_t>> reported_ = std::make_shared<std::atomic<uint32_t>>(0);
};

class Conn {
 public:
  std::shared_ptr<stream::Stream> Stream;
  int64_t Command = 0;
  std::shared_ptr<security::SecurityNegotiation> Negotiation;
  // Absent for the first command of an authenticated connection; for a
  // follow-on or raw command, the message that carried the command number,
  // positioned after it. Valid only during the handler call.
  message::Message* Message = nullptr;
  std::string RemoteAddr;

  std::string AuthorizationUser() const;
  std::optional<std::vector<std::string>> AuthorizationLimits() const;
  bool InAuthorizationBoundingSet(const std::string& level) const;
  void KeepAlive() { keepAlive_ = true; }
  // The version text the peer sent in its handshake ("" when none).
  std::string PeerVersion() const;
  // Reports the command's trace now (FinishedEarly) with the given result.
  void FinishTrace(const base::ContextPtr& ctx, const base::Status& result);

 private:
  friend class Server;
  ServerTrace trace_;
  bool keepAlive_ = false;
};

using HandlerFunc = std::function<base::Status(const base::ContextPtr&, Conn&)>;

class Server {
 public:
  static std::unique_ptr<Server> New(std::shared_ptr<security::SecurityConfig> config);
  explicit Server(std::shared_ptr<security::SecurityConfig> config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<security::SecurityConfig> SecurityConfig;
  std::function<std::shared_ptr<security::SecurityConfig>(int64_t)> SecurityConfigForCommand;
  std::function<bool(const std::string& level, const std::string& peer, const std::string& user)> Authorizer;
  std::function<std::string(const std::string& user, const std::string& peer)> FQUMapper;
  stream::KeepAliveConfig KeepAlive;
  std::chrono::nanoseconds HandshakeDeadline{0};
  int64_t MaxPendingConnections = 0;
  // The most connections from one remote address (its host, any port) that
  // may wait for a handler at once; 0 or less means no limit. Connections
  // without an address (Unix-domain) are not counted.
  int64_t MaxPendingPerPeer = 0;
  // Returns a release function (may be empty) or refuses the connection.
  std::function<base::Result<std::function<void()>>(stream::NetConn&)> AdmitConnection;
  TraceCommandFunc TraceCommand;

  void Handle(int64_t command, HandlerFunc fn, std::vector<std::string> perms);
  std::vector<std::string> CommandPerms(int64_t command) const;

  // The accept loop; returns when the context ends (its error) or the listener closes.
  base::Status Serve(const base::ContextPtr& ctx, stream::NetListener& listener);
  // Serves one accepted connection to its end in the caller's thread.
  base::Status ServeConn(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn);

  int64_t pending() const { return pending_.load(); }
  // Threads serving a connection now (the pollers not counted).
  int64_t connectionThreads() const;
  // Blocks until no connection is being served, in a thread or in a poller.
  void WaitIdle();

 private:
  struct Registered {
    HandlerFunc fn;
    bool raw = false;
    std::vector<std::string> perms;
  };
  struct PendingConn;
  // Rate-limits the log lines of refused and unfinished connections.
  struct RefusalLog;
  std::unique_ptr<RefusalLog> refusals_;
  class Poller;

  base::Result<std::shared_ptr<PendingConn>> admit(const std::shared_ptr<stream::NetConn>& conn);
  base::Status serveAdmitted(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn,
                             std::shared_ptr<PendingConn> pc);
  base::Status authenticatedPath(const base::ContextPtr& ctx, const std::shared_ptr<stream::NetConn>& conn,
                                 const std::shared_ptr<stream::Stream>& st, message::Message& first,
                                 PendingConn& pc);
  base::Status rawPath(const base::ContextPtr& ctx, const std::shared_ptr<stream::NetConn>& conn,
                       const std::shared_ptr<stream::Stream>& st, message::Message& first, int64_t command,
                       PendingConn& pc);
  base::Status answerSessionCommand(const base::ContextPtr& ctx, stream::Stream& st, int64_t requested,
                                    const security::SecurityNegotiation& neg, const std::string& peer);
  std::optional<base::Error> commandRefusal(int64_t command, const std::string& peer,
                                            const security::SecurityNegotiation* neg) const;
  std::optional<base::Error> sessionSatisfies(int64_t command, const std::string& peer,
                                              const security::SecurityNegotiation* neg) const;
  bool commandLevelSatisfied(int64_t command, bool authenticated, bool encrypted) const;
  std::string mapFQU(const std::string& user, const std::string& peer) const;
  std::pair<std::string, std::vector<int64_t>> postAuthPolicy(const std::string& user, const std::string& peer,
                                                              bool authenticated, bool encrypted) const;
  std::pair<base::ContextPtr, ServerTrace> startTrace(const base::ContextPtr& ctx, stream::Stream* st,
                                                      const TracedCommand& tc) const;
  void traceHandshakeRefusal(const base::ContextPtr& ctx, stream::Stream* st, const std::string& peer,
                             security::SecurityNegotiation neg, const base::Error& err) const;
  std::optional<Registered> lookup(int64_t command) const;
  void runConnection(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn,
                     std::shared_ptr<PendingConn> pc);
  // Serves a counted connection in a thread of its own; on failure to start
  // one the connection is closed.
  void serveInThread(const base::ContextPtr& ctx, std::shared_ptr<stream::NetConn> conn,
                     std::shared_ptr<PendingConn> pc);
  enum class ThreadKind { kConnection, kPoller };
  // Runs fn in a thread that is joined later; false when none could start.
  bool startThread(ThreadKind kind, std::function<void()> fn);
  // A connection counted in active_ that ends without a thread of its own.
  void connectionEnded();

  std::atomic<int64_t> pending_{0};
  std::mutex peersMu_;  // guards pendingByPeer_
  std::map<std::string, int64_t, std::less<>> pendingByPeer_;
  mutable std::shared_mutex mu_;  // guards handlers_
  std::map<int64_t, Registered> handlers_;
  void reapThreads();

  mutable std::mutex threadsMu_;  // guards active_, running_, threads_ and finished_
  std::condition_variable threadsCv_;
  // Connections being served: in a connection thread or held by a poller.
  int64_t active_ = 0;
  // Threads started and not yet finished, by kind.
  int64_t running_[2] = {0, 0};
  // Threads are joined, not detached, so that none outlives the server;
  // finished ones are joined as new ones start and by the destructor.
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

}  // namespace tolvan::server
