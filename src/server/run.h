// The server program: its command line and the start-up sequence that builds
// and wires every part of the server in a fixed order, registering an undo
// step for everything it acquires; when run returns, for any reason, the undo
// steps run in the reverse order of registration.
//
// The pieces that decide something (flags, version lines, the authorizer, the
// identity mapper, the settings run reads itself) are separate functions so
// that they can be checked without starting a server.
//
// Threads: run belongs to the program's main thread. The authorizer and the
// identity mapper are called from many connection threads at once; the policy
// cell they read is replaced atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/service.h"

namespace velmarkit::authz {
class Policy;
}
namespace velmarkit::config {
class Config;
}

namespace server {

inline constexpr std::string_view kReleaseVersion = "v0.36.1";
inline constexpr std::string_view kSubsystem = "VELMARDB";
inline constexpr std::int64_t kDatabaseCommand = 74000;
inline constexpr std::int64_t kUserFunctionCommand = 74006;

// The benchmark-server group of flags.
struct BenchmarkFlags {
  bool enabled = false;
  std::string dir;
  std::int64_t rows = 100000;
  std::string listen = "127.0.0.1:0";
  std::string flight = "127.0.0.1:0";
  bool selfTest = false;
  std::int64_t seed = 1;
  std::int64_t clients = 1;
  std::int64_t iterations = 5;
};

// The benchmark-client group of flags.
struct BenchmarkClientFlags {
  std::string client;
  std::string clientFlight;
  std::string table = "history";
  std::string constraint = "true";
  std::string projection = "ClusterId,Owner,JobStatus,MemoryUsage";
  std::string sqlWhere;
  std::string limits = "0";
  std::string transports;
};

struct ProgramFlags {
  std::string listen = ":0";
  bool version = false;
  std::string localName;
  std::string sock;
  BenchmarkFlags bench;
  BenchmarkClientFlags benchClient;
};

// What the command line asks for: go on with flags, or end with status after
// writing out (standard output) and err (standard error).
struct ParsedCommandLine {
  ProgramFlags flags;
  std::optional<int> exitStatus;
  std::string out;
  std::string err;
};
[[nodiscard]] ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// Whether the processor offers the vector instructions of the column kernels.
[[nodiscard]] bool columnarSIMDActive();
// "active" or "not active".
[[nodiscard]] std::string_view columnarSIMDText(bool active);
// The two lines of -version.
[[nodiscard]] std::string versionText(bool simdActive);

// The authentication requirement of the database command: "OPTIONAL" becomes
// "PREFERRED", anything else stays.
[[nodiscard]] std::string databaseAuthentication(std::string_view configured);

// The current authorization policy, replaced whole on reconfiguration.
using PolicyCell = std::atomic<std::shared_ptr<const velmarkit::authz::Policy>>;

// DAEMON for the parent's and the family's identities (which only inherited
// sessions carry), otherwise the policy in cell for that level, peer and user.
[[nodiscard]] Authorizer makeAuthorizer(std::shared_ptr<PolicyCell> cell);
// The authorizer of callers the security layer has not authenticated (Flight
// SQL): every level, DAEMON too, is the policy's alone, so that no credential
// naming the daemon's own inherited identities is granted by name.
[[nodiscard]] Authorizer policyAuthorizer(std::shared_ptr<PolicyCell> cell);

// The identity mapper of UID_DOMAIN: a non-empty name without "@" gets "@"
// and domain appended; other names stay.
[[nodiscard]] std::function<std::string(const std::string& user, const std::string& peer)> identityMapper(
    std::string domain);

// An info line that run logs about a setting: the message and at most one field.
struct Notice {
  std::string message;
  std::string key;
  std::string value;
  bool operator==(const Notice&) const = default;
};

// The settings run reads itself (before the service opens), with the notices
// each logs, in the order they are logged.
struct RunSettings {
  SessionLimits sessions;
  bool logQueries = false;
  bool disableQueryStats = false;
  std::vector<std::string> memoryTables;
  std::int64_t deltaMax = 0;
  std::int64_t segmentSize = 0;
  std::int64_t archiveIndexMinDemand = 0;
  std::int64_t archiveIndexBackfillBytes = 0;
  bool archiveMergeDisabled = false;
  std::int64_t archiveMergeBytesPerPass = 0;
  std::int64_t queryParallelism = 0;
  // The work and memory bounds every reader shares (0: the default).
  std::int64_t memoryBudget = 0;  // VELMARDB_MEMORY_BUDGET
  std::int64_t queryMemory = 0;   // VELMARDB_QUERY_MEMORY
  std::int64_t matchMaxPairs = 0;  // VELMARDB_MATCH_MAX_PAIRS
  std::int64_t decodedCache = -1;  // VELMARDB_DECODED_CACHE (-1: a quarter of the memory budget)
  std::int64_t requestSliceUs = 100;  // VELMARDB_REQUEST_SLICE_US (0: the kernel's)
  std::int64_t scanWorkerNice = 19;   // VELMARDB_SCAN_WORKER_NICE (0: as the request)
  std::int64_t bulkRequests = -1;     // VELMARDB_BULK_REQUESTS (-1: the processors less one; 0: no limit)
  std::vector<Notice> storeNotices;  // logged after the directory lock
  std::vector<Notice> queryNotices;  // logged after the service opened
};
[[nodiscard]] RunSettings readRunSettings(const velmarkit::config::Config& cfg);
// Hands the memory budget and the work bounds of s to the process-wide holders.
void applyResourceBounds(const RunSettings& s);

// The periodic snapshot task: none (nullopt) unless a directory is set and the
// interval is above 0; keep below 1 means 7.
struct SnapshotSchedule {
  std::string dir;
  std::int64_t intervalSeconds = 0;
  std::int64_t keep = 7;
  bool operator==(const SnapshotSchedule&) const = default;
};
[[nodiscard]] std::optional<SnapshotSchedule> snapshotSchedule(const velmarkit::config::Config& cfg);

// The archive maintenance periods in seconds: rotation 3600 and retraining
// 86400 when their keys are not defined; no task when rotation is 0 or less.
struct ArchiveMaintenance {
  std::int64_t rotateSeconds = 3600;
  std::int64_t retrainSeconds = 86400;
  [[nodiscard]] bool runs() const { return rotateSeconds > 0; }
  bool operator==(const ArchiveMaintenance&) const = default;
};
[[nodiscard]] ArchiveMaintenance archiveMaintenance(const velmarkit::config::Config& cfg);

// Undo steps, run in reverse order of registration, once.
class UndoSteps {
 public:
  UndoSteps() = default;
  ~UndoSteps() { runAll(); }
  UndoSteps(const UndoSteps&) = delete;
  UndoSteps& operator=(const UndoSteps&) = delete;
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void runAll();

 private:
  std::vector<std::function<void()>> steps_;
};

// Benchmark server mode, run instead of the daemon before any configuration
// is loaded: builds generated tables in cfg.dir and serves them with anonymous
// reads until SIGINT, SIGTERM or the end of ctx. Lines go to out.
[[nodiscard]] base::Status runBenchmark(const base::ContextPtr& ctx, std::ostream& out, const BenchmarkFlags& cfg);

// Starts the server with the parsed flags and serves until shutdown; the
// error that ended start-up or serving, or none.
[[nodiscard]] base::Status run(const ProgramFlags& flags);

}  // namespace server
