// The server's high-availability mode: standalone, leader-follower (a
// follower copies its leader's mutable tables and serves reads only) or
// consistent (every write goes through the consensus group). detectHA reads
// the mode before the database opens; start, once the database and the
// command server are ready, runs what the mode needs; close stops it.
//
// Threads: start and close are called by the start-up thread. The handlers
// registered by start run in the command server's threads; observeReplicated
// is called from the follower's table watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace consistent {
class Coordinator;
}
namespace schedule {
class Scheduler;
class TrustStore;
}  // namespace schedule
namespace leaderfollower {
struct LeaderSession;
}
namespace tolvan::server {
class Conn;
class Server;
}
namespace tolvan::stream {
class Stream;
}
namespace velmarkit::config {
class Config;
}
namespace velmarkit::daemon {
class Daemon;
}
namespace velmarkit::logging {
class Logger;
}

namespace server {

class Service;
class TableOwners;

inline constexpr std::string_view kHAStandalone = "standalone";
inline constexpr std::string_view kHALeaderFollower = "leader-follower";
inline constexpr std::string_view kHAConsistent = "consistent";

// The consensus transport's and the control command's numbers.
inline constexpr std::int64_t kRaftTransportCommand = 74002;
inline constexpr std::int64_t kRaftControlCommand = 74003;

// The table whose replication waits for the adoption table, and that table:
// a follower replays the adoption table whole in every session.
inline constexpr std::string_view kSchedulesTable = "schedules";
inline constexpr std::string_view kScheduleMetaTable = "schedule_meta";

// A register request from a caller that does not hold DAEMON.
inline constexpr std::string_view kRegisterRefusal =
    "register needs the DAEMON authorization level: admitting a member hands it a copy of every table; ask from "
    "the joining server itself or with a daemon credential";

// Why the consistent mode runs no schedules.
inline constexpr std::string_view kConsistentSchedulesReason =
    "schedules are not supported in consistent HA mode: a server-side INSERT ... SELECT and the schedules table are "
    "written to the local store, not proposed through raft, so the other nodes would not have them; use standalone "
    "or leader-follower";

// One member of the initial consensus group.
struct RaftPeer {
  std::string id;
  std::string address;
  bool operator==(const RaftPeer&) const = default;
};

// Entries separated by white space, each "id@address" split at its first
// "@"; an empty value gives none.
[[nodiscard]] base::Result<std::vector<RaftPeer>> parsePeers(std::string_view value);

// The follower's cursor directory: VELMARDB_CURSOR_DIR, else
// VELMARDB_CURSOR_FILE, else <SPOOL>/velmardb/replica_cursors; empty keeps
// the cursors in memory only.
[[nodiscard]] std::string followerCursorFile(const velmarkit::config::Config& cfg);

// The consensus settings of consistent mode.
struct RaftSettings {
  bool wireWrites = true;       // VELMARDB_RAFT_WIRE_WRITES
  std::string nodeID;           // VELMARDB_NODE_ID, else the node identity
  std::vector<RaftPeer> peers;  // VELMARDB_RAFT_PEERS
  bool bootstrap = false;       // VELMARDB_RAFT_BOOTSTRAP
  int clusterSize = 0;          // VELMARDB_RAFT_SIZE; 0: no limit
  std::string seed;             // VELMARDB_RAFT_SEED; empty with bootstrap
};
[[nodiscard]] base::Result<RaftSettings> readRaftSettings(const velmarkit::config::Config& cfg,
                                                          const std::string& nodeIdentity);

// The consensus data directory: "raft" inside the database directory.
[[nodiscard]] std::string raftDataDir(const std::string& databaseDir);

class haRuntime {
 public:
  haRuntime();
  ~haRuntime();
  haRuntime(haRuntime&&) noexcept;
  haRuntime& operator=(haRuntime&&) noexcept;
  haRuntime(const haRuntime&) = delete;
  haRuntime& operator=(const haRuntime&) = delete;

  std::string mode{kHAStandalone};
  std::string role;        // "leader" or "follower" in leader-follower mode
  std::string leaderAddr;  // a follower's leader
  bool forceReadOnly = false;
  std::shared_ptr<consistent::Coordinator> coord;  // consistent mode, once started
  // Receives the upserts a follower replays; set by the start-up.
  std::shared_ptr<schedule::TrustStore> scheduleTrust;

  // Starts the follower's replicator (leader-follower, follower) or the
  // consensus node with its two commands (consistent); nothing otherwise.
  // ctx bounds every task started here.
  [[nodiscard]] base::Status start(const base::ContextPtr& ctx, velmarkit::daemon::Daemon& daemon,
                                   const velmarkit::config::Config& cfg, Service& service,
                                   tolvan::server::Server& commands, const std::string& advertised,
                                   const std::string& nodeIdentity);

  // Stops the self-join and the replicator tasks and closes the coordinator
  // (its error is dropped). Safe to call more than once.
  void close();

  // Whether scheduled statements may run here: standalone, or the leader.
  [[nodiscard]] bool runsSchedules() const;
  // Disables the scheduler in consistent mode; nothing otherwise.
  void restrictSchedules(schedule::Scheduler& sched) const;

  // The follower's upsert hook: hands the record to the trust store when
  // there is one.
  [[nodiscard]] base::Status observeReplicated(std::string_view table, std::string_view key,
                                               const rovel::Rovel& record) const;

  struct Tasks;

 private:
  base::Status startFollower(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, Service& service,
                             const std::shared_ptr<velmarkit::logging::Logger>& log);
  base::Status startConsistent(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, Service& service,
                               tolvan::server::Server& commands, const std::string& advertised,
                               const std::string& nodeIdentity,
                               const std::shared_ptr<velmarkit::logging::Logger>& log);
  void startSelfJoin(const base::ContextPtr& ctx, std::shared_ptr<const velmarkit::config::Config> cfg,
                     const std::string& nodeID, const std::string& advertised, const std::string& seed,
                     const std::shared_ptr<velmarkit::logging::Logger>& log);

  std::unique_ptr<Tasks> tasks_;
};

// Reads the mode settings; errors are the refusals of bad settings.
[[nodiscard]] base::Result<haRuntime> detectHA(const velmarkit::config::Config& cfg);

// Opens a consensus transport connection (command 74002) to address: the
// client security for the command, the connection and the handshake; the
// stream stays open for the caller.
[[nodiscard]] base::Result<std::shared_ptr<tolvan::stream::Stream>> dialRaftTransport(
    const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, const std::string& address);

// One control exchange (command 74003): sends request to address in one
// message and returns the reply record of the next.
[[nodiscard]] base::Result<std::shared_ptr<rovel::Rovel>> exchangeControl(const base::ContextPtr& ctx,
                                                                          const velmarkit::config::Config& cfg,
                                                                          const std::string& address,
                                                                          const rovel::Rovel& request);

// The follower's session to its leader: a database session (command 74000)
// whose client lives on serverCtx, not the dial's context.
[[nodiscard]] std::function<base::Result<leaderfollower::LeaderSession>(const base::ContextPtr&)> followerDial(
    base::ContextPtr serverCtx, const velmarkit::config::Config& cfg, std::string leader);

// Whether a caller holds a level: (level, peer address, user).
using ControlAuthorizer = std::function<bool(const std::string&, const std::string&, const std::string&)>;

// The reply to one control request on conn: a register request needs DAEMON
// (authorize asked, within the session's limits); an apply is judged by the
// caller's table gate ("unauthenticated@unmapped" when it did not
// authenticate).
// The coordinator's answer to a request under a table gate.
using ControlHandleFn = std::function<std::shared_ptr<rovel::Rovel>(
    const rovel::Rovel& request, const std::function<bool(std::string_view table)>& gate)>;
[[nodiscard]] std::shared_ptr<rovel::Rovel> answerControl(const ControlHandleFn& handle, const rovel::Rovel& request,
                                                          const tolvan::server::Conn& conn, const TableOwners& owners,
                                                          const ControlAuthorizer& authorize);

struct Peer;
// The caller of a control request as the table-owner registry judges it:
// the session, the user or "unauthenticated@unmapped", the address.
[[nodiscard]] Peer controlCaller(const tolvan::server::Conn& conn);

// Result false with ErrorString why.
[[nodiscard]] std::shared_ptr<rovel::Rovel> refusedReply(std::string_view why);

}  // namespace server
