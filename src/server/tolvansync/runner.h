// Pull replication: a Runner keeps one local replication sink (a mutable
// table or an archive) following one table of another velmardb server. It
// dials the source through the caller's Dial, opens a change watch from the
// cursor the sink last committed, turns every watch event into a change for
// the sink and reconnects with back-off when the session ends. It knows no
// configuration, addresses or security: the replication manager and the
// federation hub build one runner per followed table.
//
// Every session has a progress deadline (Config::ProgressDeadline): a source
// that stalls after the watch request, during catch-up, or (checked with a
// second watch) while it has changes the stream does not deliver, a stream
// that repeats one event, and a reply with a status the watch does not know
// all end the session with an error that is logged, and the runner
// reconnects with back-off. Rows pass the checks a client's write passes
// (peer_record.h) and the source's system records are never copied; both
// are counted in the status, and refused rows are logged.
//
// The sink commits its own cursor (at "synced" changes, or at its flushes
// when it is a replicate::Flusher), so a session that ends early is replayed
// from the last durable point. The optional sink capabilities of replicate
// (Flusher, SessionAware, UndecodableSink) are found with dynamic_cast once
// per session.
//
// Threads: Run, and every call of Dial and of the sink, happen on the task
// that called Run. Status may be called from any thread at any time and never
// waits for a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "rovel/db/replicate/replicate.h"

namespace rovel::dbrpc {
class Client;
}
namespace rovel::vm {
class Query;
}
namespace rovel::watchfeed {
class WatchClient;
struct Event;
}
namespace velmarkit::logging {
class Logger;
}

namespace tolvansync {

// A session ends with this when the source or the connection closed the
// watch's event stream.
inline const base::Error ErrStreamClosed = base::Error::Sentinel("tolvansync: watch stream closed");
// A session's error when the source has no such table (with MissingRetry
// above zero); the session's error adds the table's name after a colon.
inline const base::Error ErrNoSuchTable = base::Error::Sentinel("tolvansync: the source has no such table");

// One database session to a source: the protocol client and the function
// that ends the session (called once, when the runner's session ends).
struct DialSession {
  std::shared_ptr<rovel::dbrpc::Client> client;
  std::function<void()> release;
};
using Dial = std::function<base::Result<DialSession>(const base::ContextPtr& ctx)>;

struct Config {
  std::string Source{};    // the table watched on the source; required
  std::string Src{};       // the label of every change; required
  std::string Constraint{};  // upserts whose record does not match it are not applied; blank: none
  int MaxConsecutiveFailures = 0;            // 0 or less: never give up
  std::chrono::nanoseconds FlushInterval{};  // of a Flusher sink; 0 or less: 1 s
  std::chrono::nanoseconds MissingRetry{};   // 0 or less: a missing table is an ordinary error
  // How long a session may go without anything usable from the source (a
  // reply to the watch, a change that is no repeat) before it is cut,
  // logged and reconnected; once the watch is live, a silence that long is
  // checked instead by a second watch from the last cursor, and only a
  // source with changes past it (or no answer) cuts the session. 0 or
  // less: kDefaultProgressDeadline.
  std::chrono::nanoseconds ProgressDeadline{};
};

inline constexpr std::chrono::nanoseconds kDefaultProgressDeadline = std::chrono::seconds(60);
// Consecutive copies of one event (same kind, key and cursor) that cut a
// session: a source or link that replays one reply forever.
inline constexpr int kMaxRepeats = 64;

struct Status {
  using Time = std::chrono::system_clock::time_point;  // the epoch: never
  bool Connected = false;
  std::int64_t Sessions = 0;
  Time LastConnected{};
  Time LastEvent{};
  std::string LastError;
  Time LastErrorTime{};
  bool SourceMissing = false;
  bool Synced = false;
  Time SyncedAt{};
  std::int64_t StalledSessions = 0;
  Time LastProgress{};
  std::int64_t RefusedRows = 0;  // rows no client could write, not applied
  std::int64_t SystemRows = 0;   // the source's bookkeeping records, never copied
  std::int64_t Repeats = 0;      // consecutive copies of an event, dropped
};

class Runner {
 public:
  // Use NewRunner.
  Runner(Dial dial, Config cfg, std::shared_ptr<rovel::replicate::Sink> sink,
         std::shared_ptr<const rovel::vm::Query> matcher, std::shared_ptr<velmarkit::logging::Logger> log);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs sessions until ctx ends (no error) or MaxConsecutiveFailures
  // consecutive sessions failed (the give-up error). Called once.
  [[nodiscard]] base::Status Run(const base::ContextPtr& ctx);

  // A copy of the status.
  tolvansync::Status Status();

  // Where the runner opens its watches on a dialled client; tests put a
  // fake in its place. Set before Run.
  std::function<std::shared_ptr<rovel::watchfeed::WatchClient>(const std::shared_ptr<rovel::dbrpc::Client>&)>
      watchesFor;
  // Waits d unless ctx ends first; true when the wait ran out. Tests put a
  // recorder in its place. Set before Run.
  std::function<bool(const base::ContextPtr& ctx, std::chrono::nanoseconds d)> sleep;

 private:
  struct sessionResult {
    bool progress = false;
    std::optional<base::Error> err;
  };
  struct sessionState;
  class progressWatch;

  sessionResult session(const base::ContextPtr& ctx);
  [[nodiscard]] base::Status deliver(sessionState& s, const rovel::watchfeed::Event& ev);
  [[nodiscard]] base::Status deliverUndecodable(sessionState& s, const rovel::watchfeed::Event& ev);
  // A row that is not copied (refusal set: why no client could write it;
  // none: a system record), counted; its cursor still moves.
  [[nodiscard]] base::Status skipRow(sessionState& s, const rovel::watchfeed::Event& ev, const std::string* refusal);
  // Whether ev repeats the event before it; an error once it did too often.
  [[nodiscard]] base::Result<bool> repeated(sessionState& s, const rovel::watchfeed::Event& ev);
  std::int64_t noteStall();
  void setStatus(const std::function<void(tolvansync::Status&)>& update);

  Dial dial;
  Config cfg;
  std::shared_ptr<rovel::replicate::Sink> sink;
  std::shared_ptr<const rovel::vm::Query> matcher;  // none: every upsert passes
  std::shared_ptr<velmarkit::logging::Logger> log;  // none: records are discarded
  std::mutex mu;  // guards status
  tolvansync::Status status;
};

// Makes a runner; the logger may be absent. Errors: "tolvansync: dial and
// sink are required", "tolvansync: Source and Src are required",
// "tolvansync: bad constraint %q: <cause>".
[[nodiscard]] base::Result<std::unique_ptr<Runner>> NewRunner(Dial dial, std::shared_ptr<rovel::replicate::Sink> sink,
                                                              std::shared_ptr<velmarkit::logging::Logger> logger,
                                                              Config cfg);

// Whether err is a server's refusal whose text begins "no such table".
bool isNoSuchTable(const base::Error& err);

}  // namespace tolvansync
