// Clients writing continuously to a cluster under faults, each logging every
// operation into a History; and the settling step after the faults: a last
// acknowledged write, the wait until every node shows the same table, and
// the reads from every node that the checker judges.
#pragma once

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "history.h"

namespace hatest {

struct WorkloadOptions {
  int writers = 4;
  int keysPerWriter = 5;
  // Half the writes go through the control command (consensus mode only);
  // VELMAR_HA_PATHS=control or db makes it all or none.
  bool control = true;
  // The nodes clients send writes to.
  std::vector<int> targets;
  std::chrono::milliseconds limit = std::chrono::seconds(15);
  // Every write makes a key of its own (as finished jobs do), so that a
  // copy that keeps every change must hold every acknowledged write.
  bool uniqueKeys = false;
  // Between two writes of a writer.
  std::chrono::milliseconds pause{0};
};

class Workload {
 public:
  Workload(Cluster& c, History& h, WorkloadOptions o, uint64_t seed);
  ~Workload() { stop(); }
  void start();
  void stop();
  long acked() const { return acked_.load(); }
  // Waits (minutes) for n more acknowledged writes than now; false when none
  // came.
  bool progress(long n, std::chrono::milliseconds limit);
  // The next value for a key written outside the writers.
  int64_t nextValue() { return next_++; }

 private:
  void run(int w, uint64_t seed);
  Cluster& c_;
  History& h_;
  WorkloadOptions o_;
  std::mt19937_64 rng_;
  std::atomic<bool> stop_{false};
  std::atomic<long> acked_{0};
  std::atomic<int64_t> next_{1};
  std::vector<std::thread> threads_;
};

// An integer setting of the environment, def when unset.
int EnvInt(const char* name, int def);
// The fault numbers of the first rounds, in place of the seeded choice:
// VELMAR_HA_FAULTS (comma-separated, to replay one schedule), else def.
std::vector<int> FaultList(std::vector<int> def);

// One fault on node victim, held for hold, then healed: SIGKILL and a
// restart, SIGSTOP and SIGCONT, cut away from every peer, its links
// delayed. An error says what could not be done (the restart failed).
enum class Fault { kKill, kPause, kIsolate, kDelay };
base::Status Inject(Cluster& c, Fault f, int victim, std::chrono::milliseconds hold);

// The leader's node index as the running nodes tell it; -1 when none knows.
int FindLeader(Cluster& c);

// After the faults: writes key "fence" through the group until acknowledged
// (consensus mode: via control requests to any node; else the database
// protocol on node writeTo), waits until every node listed answers with the
// same records including the fence, then logs each node's records as strict
// reads. An error says what never settled (the history still gets the reads).
base::Status Settle(Cluster& c, History& h, Workload& w, const std::vector<int>& nodes, bool control, int writeTo,
                    std::chrono::milliseconds limit);

}  // namespace hatest
