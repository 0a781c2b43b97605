// The leader-follower copy: on a follower, a Replicator opens a database
// session to the leader, follows every mutable table of the leader through
// the table watch and applies each change straight to the local catalog, so
// the follower holds a copy of the leader's mutable tables (archives are not
// copied). One watch cursor per table is kept and written to small files, so
// a restarted follower resumes where it stopped; each table's primary key is
// kept equal to the leader's; a broken session is rebuilt after a growing
// delay. The server program builds the configuration; this package knows no
// settings.
//
// Replicated writes are committed without waiting for durability. Before a
// table's cursor file is written the table is synced, so a cursor on disk
// never names a change the follower could lose in a power cut.
//
// Threads: Run is called once, on a task of its own. AppliedCount and
// ResetCount may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rovel {
class Rovel;
}
namespace rovel::db {
class Catalog;
class DB;
}
namespace rovel::dbrpc {
class Client;
}
namespace rovel::watchfeed {
class WatchClient;
struct Event;
}
namespace velmarkit::logging {
class Logger;
}

namespace leaderfollower {

// One database session to the leader: the protocol client and the function
// that ends the session (called once when the session ends; none: the
// client is closed instead).
struct LeaderSession {
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::function<void()> release;
};
using Dialer = std::function<base::Result<LeaderSession>(const base::ContextPtr& ctx)>;

// Called after each applied upsert; an error is logged, nothing more.
using UpsertHook = std::function<base::Status(std::string_view table, std::string_view key,
                                              const std::shared_ptr<const rovel::Rovel>& record)>;

struct ReplicatorConfig {
  rovel::db::Catalog* Catalog = nullptr;  // required; outlives the replicator
  Dialer Dial;                            // required
  std::string CursorDir;                  // empty: cursors in memory only
  std::chrono::nanoseconds ReconnectMin{};      // 0 or less: 500 ms
  std::chrono::nanoseconds ReconnectMax{};      // 0 or less: 30 s
  std::chrono::nanoseconds DiscoverInterval{};  // 0 or less: 5 s
  std::chrono::nanoseconds FlushInterval{};     // 0 or less: 1 s
  std::shared_ptr<velmarkit::logging::Logger> Logger;  // none: the process-wide default
  // Table -> tables that must reach their first synced point before the
  // table's feed opens.
  std::map<std::string, std::vector<std::string>> Order;
  UpsertHook OnUpsert;
  // Tables replayed from the beginning in every session.
  std::vector<std::string> Replay;
};

class Replicator {
 public:
  // Use NewReplicator.
  explicit Replicator(ReplicatorConfig cfg);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  // Runs sessions until ctx ends and returns its error. Called once.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx);

  // Events applied, and full resyncs (reset events that cleared a table).
  std::uint64_t AppliedCount() const { return applied.load(std::memory_order_relaxed); }
  std::uint64_t ResetCount() const { return resets.load(std::memory_order_relaxed); }

  // Where a session opens its watches on a dialled client; tests put a fake
  // in its place. Set before Run.
  std::function<std::shared_ptr<rovel::watchfeed::WatchClient>(const std::shared_ptr<rovel::dbrpc::Client>&)>
      watchesFor;
  // Waits d unless ctx ends first; true when the wait ran out. Tests put a
  // recorder in its place. Set before Run.
  std::function<bool(const base::ContextPtr& ctx, std::chrono::nanoseconds d)> sleep;
  // Makes a table's committed writes durable before its cursor file is
  // written; tests put a recorder or a failure in its place. Set before Run.
  std::function<base::Status(rovel::db::DB& table)> syncTable;

  // The stored cursor of table, a copy (none when none is stored).
  std::optional<std::string> cursorFor(std::string_view table);
  // Writes the cursors that changed since the last flush (CursorDir set).
  void flushCursors();

 private:
  friend base::Result<std::unique_ptr<Replicator>> NewReplicator(ReplicatorConfig cfg);
  struct session;

  [[nodiscard]] base::Status runSession(const base::ContextPtr& ctx);
  [[nodiscard]] base::Result<std::vector<std::string>> mutableTables(const base::ContextPtr& ctx,
                                                                     const std::shared_ptr<rovel::dbrpc::Client>& c);
  void syncPrimaryKeys(const base::ContextPtr& ctx, const std::shared_ptr<rovel::dbrpc::Client>& c,
                       const std::vector<std::string>& tables);
  void startWatcher(session& s, const std::string& table);
  [[nodiscard]] base::Status watchTable(session& s, const std::string& table,
                                        const std::function<void()>& markSynced);
  [[nodiscard]] base::Status applyEvent(const std::string& table, rovel::db::DB& db,
                                        const rovel::watchfeed::Event& ev);
  [[nodiscard]] base::Status clearTable(rovel::db::DB& db);
  [[nodiscard]] base::Status dropUnreplayed(rovel::db::DB& db, const std::set<std::string, std::less<>>& seen);
  void setCursor(const std::string& table, std::string_view cursor);
  void loadCursors();

  ReplicatorConfig cfg;
  std::shared_ptr<velmarkit::logging::Logger> log;
  std::chrono::nanoseconds rmin, rmax, flushN, discoverN;
  std::set<std::string, std::less<>> replay;

  std::mutex mu;  // guards cursors, dirty and tables
  std::map<std::string, std::string, std::less<>> cursors;
  std::map<std::string, bool, std::less<>> dirty;
  // The local table of every table that has applied an event, for its sync
  // before its cursor is written.
  std::map<std::string, std::shared_ptr<rovel::db::DB>, std::less<>> tables;

  std::atomic<std::uint64_t> applied{0};
  std::atomic<std::uint64_t> resets{0};
};

// Checks the configuration ("leaderfollower: Catalog is required",
// "leaderfollower: Dial is required"), applies the defaults and loads the
// cursor files.
[[nodiscard]] base::Result<std::unique_ptr<Replicator>> NewReplicator(ReplicatorConfig cfg);

}  // namespace leaderfollower
