// The dedup state of an archive sink and the operations that ask the hub's
// archive how many copies of a record it already holds: counting probes
// through the hub's probe gate, the twin-aware held test, the load of a
// jobqd's whole identity set within the hub's identity budget, and the
// retention floor of a capped archive. The archive sink holds one dedupState
// and calls these on its runner's task.
//
// Threads: probeGate and identityBudget are shared by the hub's sinks and
// safe from any thread. A dedupState and its twinWindow are used by one task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rovel/db/replicate/replicate.h"
#include "server/federate/identity.h"
#include "server/federate/metrics.h"

namespace rovel {
struct Value;
}
namespace rovel::collections {
struct ScanStats;
}
namespace rovel::db {
class ArchiveTable;
}

namespace federate {

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h = 0;
    for (int k = 0; k < 8; k++) h = (h << 8) | d[static_cast<std::size_t>(k)];
    return h;
  }
};

struct twinEnt {
  Digest key{};
  std::uint64_t recv = 0;  // the receive number of the record
};

// Twin keys of the archive sink's recently handled upserts, oldest first, at
// most 4096 of them, with a count per key.
class twinWindow {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  void record(const Digest& key, std::uint64_t recv);
  // Drops every entry received after recv; the others keep their order.
  void forgetAfter(std::uint64_t recv);
  void reset();
  std::int64_t count(const Digest& key) const;
  std::size_t size() const { return ents_.size(); }
  const std::deque<twinEnt>& ents() const { return ents_; }

 private:
  void uncount(const Digest& key);

  std::deque<twinEnt> ents_;
  std::unordered_map<Digest, std::int64_t, DigestHash> counts_;
};

// The hub-wide count of identities that archive sinks may hold in memory for
// identity-set loads.
class identityBudget {
 public:
  // About 1 GiB at the 80 bytes one loaded identity is estimated to take.
  static constexpr std::int64_t kDefaultLimit = 13'421'772;
  static constexpr std::int64_t kApproxBytesPerIdentity = 80;

  explicit identityBudget(std::int64_t limit = kDefaultLimit) : limit_(limit) {}
  // Accepts and counts n when used + n stays within the limit.
  bool reserve(std::int64_t n);
  // Returns n (nothing for n <= 0); used never goes below 0.
  void release(std::int64_t n);
  std::int64_t limit() const { return limit_; }
  std::int64_t used() const;

 private:
  mutable std::mutex mu_;  // guards used_
  const std::int64_t limit_;
  std::int64_t used_ = 0;
};

// A fixed number of slots; a probe holds one from before its scan to after
// it, so catch-up cannot crowd out user queries.
class probeGate {
 public:
  explicit probeGate(int slots) : slots_(slots < 1 ? 1 : slots) {}
  // Takes a slot, waiting while all are taken; the context's error when it
  // ends first (nothing taken then). A null gate never waits.
  [[nodiscard]] static base::Status acquire(probeGate* g, const base::ContextPtr& ctx);
  static void release(probeGate* g);
  int inUse() const;

 private:
  mutable std::mutex mu_;  // guards used_
  std::condition_variable cv_;
  const int slots_;
  int used_ = 0;
};

// A count with the error that ended it (the count made so far stays).
struct Counted {
  std::int64_t count = 0;
  std::optional<base::Error> err;
};

struct dedupState {
  std::shared_ptr<rovel::db::ArchiveTable> arch;
  std::string table;  // the stream's table
  std::string jobqd;  // the source jobqd, as the hub holds its name
  std::shared_ptr<Metrics> metrics;
  base::LogSink log;  // empty: the process's logger
  base::ContextPtr ctx = base::Context::Background();
  std::int64_t cancelEvery = 4096;  // rows between cancellation checks in a scan
  std::shared_ptr<probeGate> gate;      // the hub's probe gate (2 slots)
  std::shared_ptr<probeGate> loadGate;  // the hub's identity-load gate (1 slot)
  std::shared_ptr<identityBudget> budget;
  std::int64_t identityHeld = 0;  // reserved from the budget by this sink
  std::int64_t identityChunk = 65'536;
  // For each identity met in this catch-up: hub copies not yet matched by a
  // replayed record.
  std::unordered_map<Digest, std::int64_t, DigestHash> remaining;
  std::int64_t probes = 0;  // per-record count probes in this catch-up
  bool full = false;        // this catch-up replays everything after a Reset
  bool setLoaded = false;   // remaining holds the jobqd's whole identity set
  bool setGaveUp = false;   // the set did not fit the budget in this catch-up
  twinWindow window;
  double floor = 0;
  bool floorOK = false;

  // A filter gets each projected row; false stops the scan.
  using RowFilter = std::function<bool(const std::vector<rovel::Value>&)>;

  // Counts the archive's records matching constraint, in the archive's order,
  // stopping at limit (> 0) or when the filter refuses a row; checks the
  // context every cancelEvery rows. A refused constraint gives 0 and its error.
  Counted scan(std::string_view constraint, const std::vector<std::string>& attributes,
               rovel::collections::ScanStats* stats, const RowFilter& filter, std::int64_t limit);
  // One counting scan through the probe gate, projected to the retention
  // attribute, observed in the probe counters.
  Counted probe(std::string_view kind, std::string_view constraint, std::int64_t limit);
  void observeProbe(std::string_view kind, std::chrono::nanoseconds wait, std::chrono::nanoseconds run,
                    const rovel::collections::ScanStats& stats);
  // The hub's records of this jobqd with the identity.
  Counted countHeld(const recordIdentity& id);
  // Whether the hub holds the last change's record: as many copies as the
  // twins still in the window plus the copies among changes (the same batch,
  // received before it, and itself). Changes must not be empty.
  [[nodiscard]] base::Result<bool> holdsAt(std::string_view kind, std::span<const rovel::replicate::Change> changes);
  // Loads the jobqd's whole identity set into remaining within the budget;
  // a set that does not fit is dropped whole and its reservation returned.
  [[nodiscard]] base::Status loadIdentities();
  // Reads the oldest retained retention value of this jobqd when the
  // archive's retention can have dropped records.
  [[nodiscard]] base::Status loadFloor();
  // The state of one catch-up, cleared at its start and end; the reservation
  // goes back to the budget first.
  void resetCatchup();

 private:
  void emit(base::LogLevel level, std::string msg, std::vector<base::LogAttr> attrs) const;
};

}  // namespace federate
