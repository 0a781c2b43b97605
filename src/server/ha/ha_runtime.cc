/*
 * Turns the high-availability settings into a running mode. detectHA validates the mode and role
 * and returns a runtime that holds no tasks yet; start then branches on them to run a replicator
 * thread for a follower, or a consensus coordinator with its transport and control commands, and
 * nothing for the other modes. Background threads share one cancel function in Tasks, and close
 * cancels and joins them before it closes the coordinator. Outgoing consensus connections, for the
 * transport and for control exchanges such as the self-join, go through connectFor, while a
 * follower reaches its leader through dbconnect.
 */
#include "server/ha/ha_runtime.h"

#include <utility>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/ascii.h"
#include "base/format.h"
#include "dbconnect/connect.h"
#include "ha/consistent/consistent.h"
#include "ha/consistent/coordinator.h"
#include "ha/leaderfollower/replicator.h"
#include "rovel/dbrpc/server/server.h"
#include "rovel/record.h"
#include "schedule/scheduler.h"
#include "schedule/trust.h"
#include "server/service.h"
#include "server/settings.h"
#include "tolvan/server/server.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/logging/logger.h"
#include "server/control_record.h"
#include "tolvan/client/client.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "tolvan/security/security.h"
#include "tolvan/stream/net.h"
#include "tolvan/stream/stream.h"
#include "velmarkit/config/config.h"
#include "velmarkit/security_config.h"

namespace server {

using velmarkit::config::Config;

namespace {

// A missing key and a value of only white space both come back as "", so callers need a single
// empty test to apply their default.
std::string trimmed(const Config& cfg, std::string_view key) {
  return std::string(base::TrimSpace(cfg.Get(key).value_or("")));
}

// Bounds the connection and the handshake in connectFor, not the later use of the stream.
constexpr std::chrono::seconds kDialLimit{10};

// Compares with fixed ASCII characters, so the result depends neither on the locale nor on the
// sign of char, as std::isspace would.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The threads one runtime owns. start runs either the replicator or the self-join, depending on
// the mode, so one cancel function is enough.
struct haRuntime::Tasks {
  // Ends the self-join and the replicator before the runtime stops them.
  base::CancelFunc cancel;
  // Declared before its thread: members are destroyed in reverse order, so the thread is joined
  // before the object it runs on goes away.
  std::unique_ptr<leaderfollower::Replicator> replicator;
  std::jthread replicatorTask;
  std::jthread joinTask;

  // Cancelling comes first because both loops run until their context ends; joining earlier could
  // block forever. After a join the thread is no longer joinable, so a second call passes over it.
  void stop() {
    if (cancel) cancel();
    if (joinTask.joinable()) joinTask.join();
    if (replicatorTask.joinable()) replicatorTask.join();
  }
};

// The special members are defined here because the unique_ptr to Tasks needs the complete type to
// destroy it.
haRuntime::haRuntime() = default;
// A moved-from runtime has null tasks_ and coord, so destroying it, as happens after detectHA's
// result is moved, closes nothing.
haRuntime::~haRuntime() { close(); }
haRuntime::haRuntime(haRuntime&&) noexcept = default;
haRuntime& haRuntime::operator=(haRuntime&&) noexcept = default;

// Scans by index, one entry per turn. For example, " a@h:1  b@u@h " gives {a, h:1} and {b, u@h}.
// The first bad entry fails the whole list, and repeated ids are kept as they are.
base::Result<std::vector<RaftPeer>> parsePeers(std::string_view value) {
  std::vector<RaftPeer> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isSpace(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && !isSpace(value[i])) ++i;
    // Only trailing white space was left: the skip reached the end and no entry began.
    if (start == i) break;
    std::string_view entry = value.substr(start, i - start);
    auto at = entry.find('@');
    // Refuses "a" (no separator), "@h" (empty id) and "a@" (empty address), so a returned peer has
    // both parts non-empty.
    if (at == std::string_view::npos || at == 0 || at + 1 == entry.size()) {
      return std::unexpected(
          base::Errorf("invalid VELMARDB_RAFT_PEERS entry {} (want id@address)", base::Quote(entry)));
    }
    out.push_back({std::string(entry.substr(0, at)), std::string(entry.substr(at + 1))});
  }
  return out;
}

// The first setting that is not blank wins, so a blank VELMARDB_CURSOR_DIR falls through to
// VELMARDB_CURSOR_FILE. With only SPOOL=/var/spool the result is
// /var/spool/velmardb/replica_cursors.
std::string followerCursorFile(const Config& cfg) {
  for (const char* key : {"VELMARDB_CURSOR_DIR", "VELMARDB_CURSOR_FILE"}) {
    if (std::string v = trimmed(cfg, key); !v.empty()) return v;
  }
  if (std::string spool = trimmed(cfg, "SPOOL"); !spool.empty()) return spool + "/velmardb/replica_cursors";
  return "";
}

std::string raftDataDir(const std::string& databaseDir) {
  // Without this case an empty directory would give "/raft" at the file system root; instead the
  // path is relative to the working directory.
  if (databaseDir.empty()) return "raft";
  return databaseDir + "/raft";
}

base::Result<RaftSettings> readRaftSettings(const Config& cfg, const std::string& nodeIdentity) {
  RaftSettings rs;
  auto wire = raftWireWrites(cfg);
  if (!wire) return std::unexpected(wire.error());
  rs.wireWrites = *wire;
  rs.nodeID = trimmed(cfg, "VELMARDB_NODE_ID");
  if (rs.nodeID.empty()) rs.nodeID = nodeIdentity;
  // Parsed also without bootstrap, so that a bad entry stops the server.
  auto peers = parsePeers(cfg.Get("VELMARDB_RAFT_PEERS").value_or(""));
  if (!peers) return std::unexpected(peers.error());
  rs.peers = std::move(*peers);
  rs.bootstrap = configBool(cfg, "VELMARDB_RAFT_BOOTSTRAP");
  // Clamped before the cast so that the value fits an int: -3 becomes 0, which means no limit, and
  // 5000000000 becomes 2147483647.
  rs.clusterSize = static_cast<int>(std::clamp<std::int64_t>(configInt(cfg, "VELMARDB_RAFT_SIZE"), 0, INT32_MAX));
  // A bootstrapping node keeps an empty seed even when one is configured, and that is what stops
  // startConsistent from starting a self-join.
  if (!rs.bootstrap) rs.seed = trimmed(cfg, "VELMARDB_RAFT_SEED");
  return rs;
}

// Values are compared trimmed and in lower case, so " Follower " is accepted, while errors quote
// the text before lowering. Role, leader address and the read-only flag are filled in only for
// leader-follower mode.
base::Result<haRuntime> detectHA(const Config& cfg) {
  haRuntime rt;
  const std::string modeText = trimmed(cfg, "VELMARDB_HA_MODE");
  std::string mode = modeText.empty() ? std::string(kHAStandalone) : base::AsciiLower(modeText);
  if (mode == kHAStandalone || mode == kHAConsistent) {
    rt.mode = mode;
    return rt;
  }
  if (mode != kHALeaderFollower) {
    return std::unexpected(base::Errorf(
        "invalid VELMARDB_HA_MODE {} (want standalone, leader-follower, or consistent)", base::Quote(modeText)));
  }
  rt.mode = mode;
  const std::string roleText = trimmed(cfg, "VELMARDB_ROLE");
  std::string role = roleText.empty() ? std::string("leader") : base::AsciiLower(roleText);
  if (role == "leader") {
    rt.role = role;
    return rt;
  }
  if (role != "follower") {
    return std::unexpected(base::Errorf("invalid VELMARDB_ROLE {} (want leader or follower)", base::Quote(roleText)));
  }
  rt.leaderAddr = trimmed(cfg, "VELMARDB_LEADER");
  // Refused here, before the database opens, rather than when the replicator first dials.
  if (rt.leaderAddr.empty()) {
    return std::unexpected(base::Error::New("VELMARDB_ROLE=follower requires VELMARDB_LEADER (the leader's address)"));
  }
  rt.role = role;
  // Set only for a follower; a leader and the other two modes keep the default false.
  rt.forceReadOnly = true;
  return rt;
}

// False on a follower and on every consistent node, whatever the role field holds.
bool haRuntime::runsSchedules() const {
  if (mode == kHAStandalone) return true;
  return mode == kHALeaderFollower && role == "leader";
}

void haRuntime::restrictSchedules(schedule::Scheduler& sched) const {
  if (mode == kHAConsistent) sched.Disable(std::string(kConsistentSchedulesReason));
}

base::Status haRuntime::observeReplicated(std::string_view table, std::string_view key,
                                          const rovel::Rovel& record) const {
  // Without a trust store the upsert counts as accepted, so replication goes on.
  if (!scheduleTrust) return {};
  return scheduleTrust->ObserveReplicated(table, key, &record);
}

// Relies on mode and role as detectHA left them. Standalone and a leader have nothing to start and
// succeed at once.
base::Status haRuntime::start(const base::ContextPtr& ctx, velmarkit::daemon::Daemon& daemon, const Config& cfg,
                              Service& service, tolvan::server::Server& commands, const std::string& advertised,
                              const std::string& nodeIdentity) {
  const std::shared_ptr<velmarkit::logging::Logger>& log = daemon.Logger();
  if (mode == kHALeaderFollower && role == "follower") return startFollower(ctx, cfg, service, log);
  if (mode == kHAConsistent) return startConsistent(ctx, cfg, service, commands, advertised, nodeIdentity, log);
  return {};
}

leaderfollower::Dialer followerDial(base::ContextPtr serverCtx, const Config& cfg, std::string leader) {
  // One shared copy of the configuration serves every later dial, since the returned function can
  // outlive the caller's cfg.
  auto conf = std::make_shared<const Config>(cfg);
  return [serverCtx = std::move(serverCtx), conf,
          leader = std::move(leader)](const base::ContextPtr& ctx) -> base::Result<leaderfollower::LeaderSession> {
    dbconnect::Options opts;
    // The session outlives the dial: it lasts until the replicator lets go
    // of it or the server stops.
    opts.clientCtx = serverCtx;
    // ctx governs this dial attempt, while the client inside the session lives on serverCtx.
    auto s = dbconnect::Connect(ctx, *conf, leader, opts);
    if (!s) return std::unexpected(s.error());
    return leaderfollower::LeaderSession{std::move(s->client), std::move(s->close)};
  };
}

// The upsert hook captures this, so the runtime must not be moved or destroyed while the
// replicator runs.
base::Status haRuntime::startFollower(const base::ContextPtr& ctx, const Config& cfg, Service& service,
                                      const std::shared_ptr<velmarkit::logging::Logger>& log) {
  leaderfollower::ReplicatorConfig rc;
  rc.Catalog = &service.catalog();
  rc.Dial = followerDial(ctx, cfg, leaderAddr);
  rc.CursorDir = followerCursorFile(cfg);
  rc.Logger = log;
  rc.Order = {{std::string(kSchedulesTable), {std::string(kScheduleMetaTable)}}};
  rc.Replay = {std::string(kScheduleMetaTable)};
  // The trust store is set after start; the hook reads it at each upsert.
  rc.OnUpsert = [this](std::string_view table, std::string_view key,
                       const std::shared_ptr<const rovel::Rovel>& record) -> base::Status {
    // observeReplicated takes a reference, so a null record is accepted here without reaching the
    // trust store.
    if (!record) return {};
    return observeReplicated(table, key, *record);
  };
  auto made = leaderfollower::NewReplicator(std::move(rc));
  if (!made) return std::unexpected(made.error());
  if (log) log->Info(0, "starting leader-follower replication", "leader", leaderAddr);

  if (!tasks_) tasks_ = std::make_unique<Tasks>();
  // The child context ends either with the server's ctx or through close, so both ways stop the
  // replicator.
  auto [rctx, cancel] = base::Context::WithCancel(ctx);
  tasks_->cancel = cancel;
  tasks_->replicator = std::move(*made);
  // The thread borrows the object; tasks_ keeps ownership until the thread has been joined.
  leaderfollower::Replicator* r = tasks_->replicator.get();
  tasks_->replicatorTask = std::jthread([r, rctx, log] {
    base::Status st = r->Run(rctx);
    // An error that arrives once the context has ended belongs to a normal stop and is not logged.
    if (!st && !rctx->Done() && log) log->Error(0, "replicator stopped", "err", st.error());
  });
  return {};
}

namespace {

// Without a logger the result is an empty function, not one that drops messages.
consistent::CoordinatorLogFunc daemonLogFunc(std::shared_ptr<velmarkit::logging::Logger> log) {
  if (!log) return nullptr;
  return [log = std::move(log)](base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs) {
    std::vector<velmarkit::logging::Arg> pairs;
    // Each attribute becomes two arguments, key then value, so three attributes give six entries.
    pairs.reserve(attrs.size() * 2);
    for (const auto& a : attrs) {
      pairs.emplace_back(a.key);
      pairs.emplace_back(a.value);
    }
    log->Emit(static_cast<int>(level), 0, msg, pairs);
  };
}

}  // namespace

// Negotiation may be null, so it is tested before each use. The session id is copied even when the
// caller did not authenticate, but the user name is taken only when it did.
Peer controlCaller(const tolvan::server::Conn& conn) {
  Peer p;
  const bool authenticated = conn.Negotiation && conn.Negotiation->Authentication;
  if (conn.Negotiation) p.SessionID = conn.Negotiation->SessionID;
  p.User = authenticated ? conn.Negotiation->User : std::string(tolvan::security::kUnauthenticatedUser);
  p.Addr = conn.RemoteAddr;
  p.Authenticated = authenticated;
  return p;
}

namespace {

// An attribute that yields no string reads as empty, so a request without ControlOp is not treated
// as a register.
std::string stringAttr(const rovel::Rovel& r, std::string_view name) {
  return r.EvaluateAttrString(name).value_or("");
}

}  // namespace

// The refusal travels as an ordinary reply record, so the caller reads the reason there instead of
// seeing the command fail.
std::shared_ptr<rovel::Rovel> refusedReply(std::string_view why) {
  auto reply = rovel::Rovel::New();
  reply->InsertAttrBool("Result", false);
  reply->InsertAttrString("ErrorString", std::string(why));
  return reply;
}

// A register must pass three tests: the session's bounding set includes DAEMON, an authorizer
// exists, and it grants DAEMON to this address and user. A missing authorizer therefore refuses.
// Other operations, and a register that passes, go on to handle with the caller's table gate.
std::shared_ptr<rovel::Rovel> answerControl(const ControlHandleFn& handle, const rovel::Rovel& request,
                                            const tolvan::server::Conn& conn, const TableOwners& owners,
                                            const ControlAuthorizer& authorize) {
  const Peer caller = controlCaller(conn);
  if (stringAttr(request, "ControlOp") == "register") {
    // Admitting a member hands it every table: only the daemon's own peers
    // may ask, whatever the command's own level lets in.
    const bool daemon = conn.InAuthorizationBoundingSet("DAEMON") && authorize &&
                        authorize("DAEMON", conn.RemoteAddr, conn.AuthorizationUser());
    if (!daemon) return refusedReply(kRegisterRefusal);
  }
  std::function<bool(std::string_view)> gate;
  // When owners tests false the gate stays an empty std::function, so handle has to test it before
  // calling it.
  if (owners) gate = owners.WriteGate(caller);
  return handle(request, gate);
}

// Order matters: the settings are checked before anything is built, coord is set before the
// handlers take weak references to it, and the self-join comes last.
base::Status haRuntime::startConsistent(const base::ContextPtr& ctx, const Config& cfg, Service& service,
                                        tolvan::server::Server& commands, const std::string& advertised,
                                        const std::string& nodeIdentity,
                                        const std::shared_ptr<velmarkit::logging::Logger>& log) {
  auto settings = readRaftSettings(cfg, nodeIdentity);
  if (!settings) return std::unexpected(settings.error());
  const RaftSettings& rs = *settings;

  consistent::CoordinatorConfig cc;
  cc.NodeID = rs.nodeID;
  cc.Advertise = advertised;
  cc.Catalog = &service.catalog();
  // Shared by the dial function and the self-join thread, both of which can run after this call
  // returns.
  auto conf = std::make_shared<const Config>(cfg);
  cc.Dial = [conf](const base::ContextPtr& dctx, const std::string& addr,
                   std::chrono::milliseconds) -> base::Result<std::shared_ptr<tolvan::stream::StreamInterface>> {
    auto s = dialRaftTransport(dctx, *conf, addr);
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<tolvan::stream::StreamInterface>(std::move(*s));
  };
  cc.DataDir = raftDataDir(databaseDir(&cfg));
  cc.Bootstrap = rs.bootstrap;
  // The peer list was already checked by readRaftSettings, but it reaches the coordinator only
  // when this node bootstraps.
  if (rs.bootstrap) {
    for (const auto& p : rs.peers) cc.Peers.push_back({p.id, p.address});
  }
  cc.ClusterSize = rs.clusterSize;
  cc.TableWritable = service.owners().WriteGate(Peer{});
  cc.Logger = daemonLogFunc(log);
  auto made = consistent::NewCoordinator(std::move(cc));
  if (!made) return std::unexpected(made.error());
  coord = std::shared_ptr<consistent::Coordinator>(std::move(*made));

  // With no RPC server there is nothing to hook, and the node still starts.
  if (auto rpc = service.rpcServer()) {
    rovel::dbrpc::ProposeFunc hook = consistent::ProposeHook(coord.get());
    // Wire-form records replicate as they came only when every snapshot can
    // hold them; otherwise the protocol server refuses such writes.
    if (rs.wireWrites && service.SnapshotWriteVersion() != 1) {
      rpc->SetProposeHookWire(std::move(hook));
    } else {
      // Taken when wire writes are switched off or when the snapshot write version is 1.
      rpc->SetProposeHook(std::move(hook));
    }
  }

  // The command server keeps its handlers after close, so they hold weak references: a strong one
  // would keep the coordinator alive. A handler that has locked it keeps the object for the length
  // of its own call, and later calls get "node closed".
  std::weak_ptr<consistent::Coordinator> weak = coord;
  commands.Handle(
      kRaftTransportCommand,
      [weak](const base::ContextPtr& hctx, tolvan::server::Conn& conn) -> base::Status {
        auto c = weak.lock();
        if (!c) return std::unexpected(base::Error::New("consistent: node closed"));
        return c->ServeTransport(hctx, conn.Stream, conn.RemoteAddr);
      },
      {"DAEMON"});
  // The command is registered at WRITE, and answerControl asks for DAEMON on top for a register.
  // The authorizer is copied at this point, so it must be set on the command server before start.
  registerConnControlRecords(
      commands, kRaftControlCommand, {"WRITE"}, "consensus control",
      [weak, owners = service.owners(), authorize = commands.Authorizer](const rovel::Rovel& request,
                                                                         tolvan::server::Conn& conn) {
        auto c = weak.lock();
        if (!c) return std::vector<std::shared_ptr<rovel::Rovel>>{refusedReply("consistent: node closed")};
        auto handle = [&c](const rovel::Rovel& r, const std::function<bool(std::string_view)>& gate) {
          return c->HandleControlAs(r, gate);
        };
        return std::vector<std::shared_ptr<rovel::Rovel>>{answerControl(handle, request, conn, owners, authorize)};
      });

  // Both commands are registered by now, so this node's handlers are in place when another member
  // admits it.
  if (!rs.seed.empty()) startSelfJoin(ctx, conf, rs.nodeID, advertised, rs.seed, log);

  if (log) {
    log->Info(0, "consistent HA (raft over Tolvan) started", "node_id", rs.nodeID, "advertise", advertised,
              "bootstrap", rs.bootstrap, "cluster_size", static_cast<std::int64_t>(rs.clusterSize), "peers",
              static_cast<std::int64_t>(rs.peers.size()));
  }
  return {};
}

// Runs in the background so that start does not wait for the seed, which may not be up yet.
void haRuntime::startSelfJoin(const base::ContextPtr& ctx, std::shared_ptr<const Config> cfg, const std::string& nodeID,
                              const std::string& advertised, const std::string& seed,
                              const std::shared_ptr<velmarkit::logging::Logger>& log) {
  consistent::ControlClient client;
  client.Addr = seed;
  client.MaxRedirects = consistent::kDefaultMaxRedirects;
  client.Exchange = [cfg](const base::ContextPtr& ectx, const std::string& addr, const rovel::Rovel& request) {
    return exchangeControl(ectx, *cfg, addr, request);
  };
  if (log) log->Info(0, "consistent HA: self-joining cluster", "seed", seed, "node_id", nodeID, "advertise", advertised);
  if (!tasks_) tasks_ = std::make_unique<Tasks>();
  auto [jctx, cancel] = base::Context::WithCancel(ctx);
  tasks_->cancel = cancel;
  // Captures copies, because the references passed in may end before the thread does.
  tasks_->joinTask = std::jthread([client = std::move(client), jctx, nodeID, advertised, seed, log] {
    // Retries without a limit on the number of attempts, until the register succeeds or the
    // context ends.
    for (;;) {
      base::Status st = client.Register(jctx, nodeID, advertised);
      if (st) {
        if (log) log->Info(0, "consistent HA: joined cluster", "seed", seed, "node_id", nodeID);
        return;
      }
      // Tested before logging, so a stop during Register is not reported as a failed attempt.
      if (jctx->Done()) return;
      if (log) log->Info(0, "consistent HA: waiting to join cluster", "seed", seed, "err", st.error());
      // The one-second pause ends early when the context does, so close need not sit it out.
      if (jctx->WaitFor(std::chrono::seconds(1))) return;
    }
  });
}

// The tasks stop first, so no join attempt or replication is still running when the coordinator
// closes. A second call finds nothing joinable and a null coord.
void haRuntime::close() {
  if (tasks_) tasks_->stop();
  if (coord) {
    (void)coord->Close();
    coord.reset();
  }
}

namespace {

// Connects to address (a Tolvan address text, "<host:port?...>" or
// host:port) and completes the handshake for command in the context
// "CLIENT".
base::Result<std::unique_ptr<tolvan::client::VelmarClient>> connectFor(const base::ContextPtr& ctx, const Config& cfg,
                                                                       const std::string& address,
                                                                       std::int64_t command) {
  auto sec = velmarkit::GetSecurityConfig(&cfg, command, "CLIENT");
  sec.Command = command;
  // The limit is nested in ctx, so whichever ends first stops the attempt. cancel runs before the
  // result is examined, which releases the timer on success and failure alike.
  auto [hctx, cancel] = base::Context::WithTimeout(ctx, kDialLimit);
  auto conn = tolvan::client::ConnectAndAuthenticate(hctx, address, std::move(sec));
  cancel();
  if (!conn) return std::unexpected(base::Error::Wrap(fmt::format("connecting to {}", address), conn.error()));
  // Guarantees callers a non-null stream, which exchangeControl relies on when it takes the raw
  // pointer.
  if (!(*conn)->GetStream()) {
    (void)(*conn)->Close();
    return std::unexpected(base::Errorf("connecting to {}: no stream after the handshake", address));
  }
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<tolvan::stream::Stream>> dialRaftTransport(const base::ContextPtr& ctx,
                                                                        const Config& cfg,
                                                                        const std::string& address) {
  auto conn = connectFor(ctx, cfg, address, kRaftTransportCommand);
  if (!conn) return std::unexpected(conn.error());
  // The stream outlives the client object, which only holds it.
  return (*conn)->GetStream();
}

// Opens a new connection for each exchange and closes it afterwards, so nothing is kept between
// calls.
base::Result<std::shared_ptr<rovel::Rovel>> exchangeControl(const base::ContextPtr& ctx, const Config& cfg,
                                                            const std::string& address, const rovel::Rovel& request) {
  auto conn = connectFor(ctx, cfg, address, kRaftControlCommand);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<tolvan::client::VelmarClient> c = std::move(*conn);
  // Borrowed from c, which stays alive until the exchange is over.
  tolvan::stream::Stream* st = c->GetStream().get();
  // The steps run in a lambda called at once, because VELMAR_TRY returns early on failure: it
  // leaves only the lambda, and Close still runs on every path.
  auto result = [&]() -> base::Result<std::shared_ptr<rovel::Rovel>> {
    auto out = tolvan::message::Message::NewMessageForStream(st);
    VELMAR_TRY(tolvan::message::PutRovel(out, ctx, request));
    // Ends the request message before the reply is read; the peer answers a complete message.
    VELMAR_TRY(out.FinishMessage(ctx));
    auto in = tolvan::message::Message::NewMessageFromStream(st);
    return tolvan::message::GetRovel(in, ctx);
  }();
  (void)c->Close();
  return result;
}

}  // namespace server
