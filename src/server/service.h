// The database service: opens the database directory's catalogue and owns it
// together with the database protocol server and the table ownership registry
// for the life of the process, serves every accepted command-74000 connection
// as one database session (its authorization level decides its serving
// options), and at shutdown stops the background work, drains the sessions and
// closes the catalogue, reporting each step.
//
// Thread safety: handleSession, ServeOptionsFor and the accessors may be called
// from any number of threads at once; New and Close from one thread. Close
// waits until no protocol-server task holds the catalogue before closing it,
// so a request still running at Close never outlives the tables it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/key_proof_file.h"
#include "rovel/dbrpc/server/query_stats.h"
#include "rovel/dbrpc/server/server.h"
#include "server/table_owners.h"

namespace rovel::crypt {
struct KEK;
}
namespace rovel::db {
class Catalog;
struct MaintainOptions;
struct MigrateSealedResult;
}
namespace rovel::dbrpc {
class ReadOps;
class TxnOps;
}
namespace tolvan::server {
class Conn;
}
namespace velmarkit::logging {
class Logger;
}

namespace server {

class ArchiveMaintainer;

// Whether user at the peer address holds the level named.
using Authorizer = std::function<bool(const std::string& level, const std::string& peer, const std::string& user)>;

// Session authorization levels.
inline constexpr int kLevelRead = 0;
inline constexpr int kLevelWrite = 1;
inline constexpr int kLevelAdministrator = 2;
inline constexpr int kLevelDaemon = 3;

// "READ", "WRITE", "ADMINISTRATOR", "DAEMON"; any other value is "READ".
[[nodiscard]] std::string_view levelName(int level);

// The session user of a connection without an authenticated negotiation.
inline constexpr std::string_view kUnmappedUser = "unauthenticated@unmapped";

// Established database sessions: caps and the idle time-out.
struct SessionLimits {
  std::int64_t Max = 4096;       // all peers together (VELMARDB_MAX_SESSIONS)
  std::int64_t PerPeer = 64;     // from one host (VELMARDB_MAX_SESSIONS_PER_PEER)
  std::chrono::seconds Idle{3600};  // with no request (VELMARDB_SESSION_IDLE_TIMEOUT)
  // Per session: requests running at once (VELMARDB_SESSION_REQUESTS) and
  // watches open (VELMARDB_SESSION_WATCHES).
  std::int64_t Requests = rovel::dbrpc::kSessionRequests;
  std::int64_t Watches = rovel::dbrpc::kSessionWatches;
};

struct ServiceConfig {
  SessionLimits Sessions;
  std::string Dir;  // empty: everything in memory
  Authorizer Authorize;
  bool ForceReadOnly = false;
  bool LogQueries = false;
  bool DisableQueryStats = false;
  rovel::dbrpc::TraceHook TraceRequest;
  std::vector<std::string> TracePeers;
  rovel::dbrpc::QueryStatsOptions QueryStats;
  std::string DefaultTable;  // empty: "ads"
  std::vector<std::string> MemoryTables;
  std::int64_t DeltaMax = 0;
  std::int64_t SegmentSize = 0;  // a mutable table's segments; 0: 8 MiB
  std::int64_t QueryParallelism = 0;
  std::shared_ptr<const std::vector<rovel::crypt::KEK>> PoolKeys;  // null: no encryption at rest
  std::function<void(std::string_view phase, std::chrono::nanoseconds took)> OnOpenPhase;
  std::function<void(std::string_view kind, std::string_view name, std::chrono::nanoseconds took)> OnTableOpen;
  std::function<void(std::string_view phase)> OnClosePhaseStart;
  std::function<void(std::string_view phase, std::chrono::nanoseconds took)> OnClosePhase;
  std::function<void(std::string_view tableDir, std::int64_t rewritten)> OnSealMigration;
  std::function<void(std::string_view tableDir, const rovel::db::MigrateSealedResult&)> OnSealMigrationResult;
  std::vector<std::string> EncryptAttrs;
  std::shared_ptr<velmarkit::logging::Logger> Logger;  // null: the process's default logger
  bool DisableMaintenance = false;
  std::chrono::nanoseconds MaintenanceInterval{0};  // zero: the protocol server's default
  std::shared_ptr<const rovel::db::MaintainOptions> Maintain;  // null: the defaults
  std::int64_t ArchiveIndexMinDemand = 0;
  std::int64_t ArchiveIndexBackfillBytes = 0;
  bool ArchiveMergeDisabled = false;
  std::int64_t ArchiveMergeBytesPerPass = 0;
  std::int64_t SnapshotWriteVersion = 0;  // 0 (the latest), 1 or 2
};

// The default maintenance options, and the options the settings resolve to
// (the ones maintenance starts with).
[[nodiscard]] rovel::db::MaintainOptions defaultMaintainOptions();
[[nodiscard]] rovel::db::MaintainOptions resolveMaintainOptions(const ServiceConfig& cfg);

// Snapshot statistics of the process, in the order the metrics report them.
struct BackupStats {
  std::uint64_t Total = 0;     // attempts
  std::uint64_t Failures = 0;  // failed attempts
  std::chrono::system_clock::time_point LastSuccess{};
  std::chrono::system_clock::time_point LastFailure{};
  std::int64_t LastBytes = 0;  // size of the last successful snapshot
  std::chrono::nanoseconds LastDuration{0};  // of the last successful attempt
  std::string LastError;  // emptied by a success
};

class Service {
 public:
  // Opens the catalogue and starts the protocol server; a failure leaves
  // nothing open.
  [[nodiscard]] static base::Result<std::unique_ptr<Service>> New(ServiceConfig cfg);
  // Closes the service when Close was not called.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The handler of command 74000: serves the connection as one database
  // session and returns the error that ended it.
  [[nodiscard]] base::Status handleSession(const base::ContextPtr& ctx, tolvan::server::Conn& conn);

  // The serving options of a session at level for peer, with peer's write gate.
  [[nodiscard]] rovel::dbrpc::ServeOptions ServeOptionsFor(int level, const Peer& peer) const;

  // The session levels of a connection: the allowed one (what the
  // authorization function grants) and the effective one (bounded by the
  // credential's authorization limits, when it carries any).
  struct Levels {
    int allowed = kLevelRead;
    int effective = kLevelRead;
  };
  [[nodiscard]] Levels effectiveLevel(const tolvan::server::Conn& conn) const;
  // The highest of DAEMON, ADMINISTRATOR and WRITE that bound admits and the
  // authorization function grants; READ when none.
  [[nodiscard]] int levelWithin(const std::function<bool(const std::string&)>& bound, const std::string& peerAddr,
                                const std::string& user) const;

  // Stops the transaction reaper, drains the protocol server (once, however
  // often called), waits for every task holding the catalogue, and closes the
  // catalogue, returning its close error.
  [[nodiscard]] base::Status Close();

  [[nodiscard]] std::int64_t SnapshotWriteVersion() const { return snapVersion_; }
  [[nodiscard]] const TableOwners& owners() const { return owners_; }
  // The catalogue; valid while the service lives.
  [[nodiscard]] rovel::db::Catalog& catalog() const { return *cat_; }
  // The protocol server; null after Close. Close waits until every holder
  // has let go of it, so in-process users drop it when their own work ends.
  [[nodiscard]] std::shared_ptr<rovel::dbrpc::Server> rpcServer() const;
  [[nodiscard]] const std::string& defaultTable() const { return defaultTable_; }
  [[nodiscard]] bool forceReadOnly() const { return forceReadOn_; }
  [[nodiscard]] const rovel::db::MaintainOptions& maintainOptions() const { return *maintainOpts_; }
  // The tracing hook of a session user: the service's, when user is one of
  // the traced identities; empty otherwise.
  [[nodiscard]] rovel::dbrpc::TraceHook traceHookFor(const std::string& user) const;

  // ---- snapshots and restore (service_snapshot.cc) ----
  // Writes the snapshot of every mutable table to path (through a temporary
  // file of its own, synced, renamed, directory synced) and its manifest
  // beside it, and counts the attempt. Safe from several threads; each call
  // writes its own files. Refused once Close has begun.
  [[nodiscard]] base::Status SnapshotToFile(const std::string& path);
  // Replaces the contents of every table the snapshot at path holds, making
  // the missing ones; with a manifest beside it, the file's size and SHA-256
  // are checked first.
  [[nodiscard]] base::Status RestoreFromFile(const std::string& path);
  // Restores from path when it names an existing file, then moves the file
  // aside (path + ".restored-" + UTC time) durably; true when it restored.
  [[nodiscard]] base::Result<bool> RestoreOnStartup(const std::string& path);
  // Takes a snapshot into dir every interval until ctx ends, keeping the
  // newest keep of them.
  void RunPeriodicSnapshots(const base::ContextPtr& ctx, const std::string& dir, std::chrono::nanoseconds interval,
                            std::int64_t keep);
  [[nodiscard]] BackupStats backupStats() const;
  // Refuses new snapshots and waits for the running ones, which fail at their
  // next write, leaving nothing under their final names. Close calls it first.
  void stopSnapshots();

 private:
  struct catalogHolders;
  Service() = default;
  void timed(std::string_view phase, const std::function<void()>& step);
  void drainRPC();

  std::unique_ptr<rovel::db::Catalog> cat_;
  // Counts the protocol server's references to the catalogue.
  std::shared_ptr<catalogHolders> holders_;
  mutable std::mutex rpcMu_;  // guards rpc_ and txnOps_ (cleared by the drain)
  std::shared_ptr<rovel::dbrpc::Server> rpc_;
  std::shared_ptr<rovel::dbrpc::TxnOps> txnOps_;
  // The reads, for their key proofs at a clean stop (cleared by the drain).
  std::shared_ptr<rovel::dbrpc::ReadOps> reads_;
  std::string dir_;  // the data directory; empty: in memory
  std::string proofSettings_;  // KeyProofSettings of this service's configuration
  // The proofs the drain took, for Close to keep.
  std::vector<rovel::dbrpc::SavedKeyProof> keptProofs_;
  std::string defaultTable_;
  std::int64_t snapVersion_ = 0;
  Authorizer authorize_;
  bool forceReadOn_ = false;
  bool logQueries_ = false;
  SessionLimits sessionLimits_;
  std::mutex sessionsMu_;  // guards sessionsTotal_ and sessionsByPeer_
  std::int64_t sessionsTotal_ = 0;
  std::map<std::string, std::int64_t, std::less<>> sessionsByPeer_;
  // The refusal of one more session from host, or empty when it is counted.
  std::string admitSession(const std::string& host);
  void leaveSession(const std::string& host);
  rovel::dbrpc::TraceHook traceRequest_;
  std::vector<std::string> tracePeers_;
  std::shared_ptr<const rovel::db::MaintainOptions> maintainOpts_;
  std::shared_ptr<velmarkit::logging::Logger> log_;
  std::function<void()> stopReaper_;
  std::function<void(std::string_view)> onClosePhaseStart_;
  std::function<void(std::string_view, std::chrono::nanoseconds)> onClosePhase_;
  TableOwners owners_;
  std::once_flag drainOnce_;
  std::mutex closeMu_;  // serializes Close
  bool closed_ = false;  // guarded by closeMu_

  [[nodiscard]] base::Result<std::int64_t> snapshotToFile(const std::string& path);
  mutable std::mutex backupsMu_;  // guards backups_
  BackupStats backups_;
  mutable std::mutex snapMu_;  // guards snapRunning_; snapCv_ signals its changes
  std::condition_variable snapCv_;
  int snapRunning_ = 0;
  std::atomic<bool> snapStopping_{false};  // set under snapMu_, read by writers without it

 public:
  // ---- periodic archive maintenance (archive_maintenance.cc) ----
  // Every interval until ctx ends, rotates, reindexes and inspects every
  // archive, retraining dictionaries every retrain period (never when 0 or
  // less); returns at once for an interval of 0 or less.
  void RunPeriodicArchiveMaintenanceEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds interval,
                                          std::chrono::nanoseconds retrain);
  // One pass at now (whole Unix seconds).
  void maintainArchivesOnce(double now);
  // Ends a running pass at its next archive and waits for it; no pass runs
  // after it. Close calls it first.
  void stopArchiveMaintenance();

 private:
  ArchiveMaintainer& archiveMaintainer();
  std::once_flag archiveMaintOnce_;
  std::shared_ptr<ArchiveMaintainer> archiveMaint_;  // made on first use, over the catalogue
};

}  // namespace server
