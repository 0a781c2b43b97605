// What a table's workload asks of each attribute: equality probes, range
// probes and reads per attribute, and how often two to eight attributes were
// constrained by single-valued equality together (evidence for composite
// indexes). Counts fade by a half-life so that old workload loses weight.
//
// Names are keys in ASCII lower case, the folding attribute names compare
// under. Threads: recording runs on many query tasks at once; counters are
// atomics and the maps take a lock only to find or insert an entry. Decay
// runs beside recording, so demand is approximate (an increment that lands
// between a decay's read and store is lost).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovel/collections/vm/probe.h"

namespace rovel::collections {

struct demandCounts {
  std::atomic<std::int64_t> eq{0}, rng{0}, reads{0};
};
struct tupleCounts {
  std::atomic<std::int64_t> eq{0};
};

// Tuple entries kept at most (a few more may be made by racing recorders),
// and the most names one tuple holds.
inline constexpr std::int64_t kDemandTupleMax = 4096;
inline constexpr std::size_t kDemandTupleNames = 8;

// The saved form of a tracker ("demand.json"): counts as 64-bit reals
// holding whole values; times in Unix nanoseconds.
struct persistedCounts {
  double Eq = 0, Rng = 0, Reads = 0;
};
struct persistedTuple {
  std::vector<std::string> Attrs;  // folded, ascending
  double Eq = 0;
};
struct persistedDemand {
  std::int64_t Version = 0;
  std::int64_t SavedUnix = 0;
  std::int64_t Observed = 0;
  double Total = 0;
  std::map<std::string, persistedCounts> Attrs;  // by folded name
  std::vector<persistedTuple> Tuples;
};

// The largest count a saved file may carry; a larger, negative or
// non-finite one comes from a damaged file and is not restored.
inline constexpr double kDemandCountMax = 0x1p62;

class demandTracker {
 public:
  // Starts the observation window and the decay clock at nowUnixNanos.
  explicit demandTracker(std::int64_t nowUnixNanos);

  // The probes of one conjunction of a query.
  void record(const std::vector<vm::Probe>& probes);
  // One read per name (duplicates count once per occurrence).
  void recordReads(const std::vector<std::string>& names);
  void recordTuple(const std::vector<vm::Probe>& probes);
  // Sum of eq over the tuples holding every name (folded, sorted ascending).
  std::int64_t compositeDemand(const std::vector<std::string>& names) const;
  // Scales all demand by factor (no change at 1 or above); entries that
  // round to nothing are removed.
  void decay(double factor);
  static double decayFactor(std::int64_t elapsedNanos, std::int64_t halfLifeNanos);
  std::int64_t observedFor(std::int64_t nowUnixNanos) const;

  // Closes the observation window at now and returns the saved form.
  persistedDemand snapshot(std::int64_t nowUnixNanos);
  // The tuples with a count of at least 1, ascending by key.
  std::vector<persistedTuple> snapshotTuples() const;
  // Adds a saved record, faded by the decay due since it was saved
  // (halfLifeNanos <= 0: no decay).
  void restore(const persistedDemand& rec, std::int64_t halfLifeNanos, std::int64_t nowUnixNanos);
  void restoreTuples(const std::vector<persistedTuple>& tuples, double factor);

  // The counters of a folded name, or null (all zero).
  std::shared_ptr<const demandCounts> countsFor(std::string_view folded) const;
  void forEach(const std::function<void(const std::string&, const demandCounts&)>& fn) const;
  void forEachTuple(const std::function<void(const std::string& key, std::int64_t eq)>& fn) const;

  std::int64_t total() const { return total_.load(std::memory_order_relaxed); }
  std::int64_t tupleCount() const { return tupleN_.load(std::memory_order_relaxed); }

  std::atomic<std::int64_t> startedUnix{0};
  std::atomic<std::int64_t> observedNanos{0};
  std::atomic<std::int64_t> lastDecayUnix{0};

  // The key of a tuple: folded names, distinct, sorted, joined by a zero byte.
  static std::string tupleKey(std::vector<std::string> folded);
  static std::string fold(std::string_view name);

 private:
  std::shared_ptr<demandCounts> entry(std::string_view folded);

  mutable std::shared_mutex mu_;  // guards m_ and tuples_ (the maps, not the counters)
  std::unordered_map<std::string, std::shared_ptr<demandCounts>> m_;
  std::unordered_map<std::string, std::shared_ptr<tupleCounts>> tuples_;
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> tupleN_{0};
};

}  // namespace rovel::collections
