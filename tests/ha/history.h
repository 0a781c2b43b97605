// The operation log of the replication end-to-end tests and its checker.
// Clients log each write (invocation, outcome, value) and each read (the
// node it asked, what it saw); every key is written by one client at a time
// with values that only grow, so "older" is decidable: a value below one
// already acknowledged is a lost or stale write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hatest {

enum class Outcome { kOk, kFailed, kUnknown };

struct Operation {
  bool write = true;
  std::string key;
  // A write's value; a read's value, nullopt when the key was absent.
  std::optional<int64_t> value;
  Outcome outcome = Outcome::kUnknown;
  std::string node;        // the node a read asked (or a write went to)
  uint64_t invoked = 0;    // logical clock at invocation
  uint64_t completed = 0;  // logical clock at the answer (0: none)
  // A read that must see every write acknowledged before it was invoked
  // (a read after heal and quiescence); other reads may lag.
  bool strict = false;
  // What the client was told, for the report (a write's failure text).
  std::string note;
};

// The shared log: thread-safe; the clock orders invocations and answers.
class History {
 public:
  uint64_t tick() { return ++clock_; }
  // Logs a finished operation (its times already taken with tick()).
  void add(Operation op) {
    std::lock_guard l(mu_);
    ops_.push_back(std::move(op));
  }
  std::vector<Operation> ops() const {
    std::lock_guard l(mu_);
    return ops_;
  }

 private:
  std::atomic<uint64_t> clock_{0};
  mutable std::mutex mu_;
  std::vector<Operation> ops_;
};

// The faults of a history, empty when it holds:
// - every read shows a value some write of that key carried (acknowledged or
//   of unknown outcome), never one that was never written or whose write was
//   refused ("invented", "refused write visible");
// - a strict read shows at least the largest value acknowledged before it
//   was invoked ("lost" when absent, "older" when smaller);
// - the strict reads taken last from each node (nodes: the names expected)
//   agree key by key ("unequal").
std::vector<std::string> Check(const std::vector<Operation>& ops, const std::vector<std::string>& nodes);

}  // namespace hatest
