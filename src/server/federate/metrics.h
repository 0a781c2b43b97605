// The federation hub's metric set: what the sinks did with the replicated
// changes, the de-duplication probes, spoke rejections and retirements, and
// gauges of source staleness, sources by state and per-stream health.
//
// One set lives for the whole server process and is registered with the
// metrics endpoint whether or not the server is a hub; hub runs come and go
// around it. Every metric is named velmardb_federate_<name>.
//
// Threads: the members are updated from any thread (the metrics core makes
// that safe); setStaleness and setStreams each hold their own lock while they
// reconcile the label set they remember. Scrapes take neither lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/metrics/metrics.h"

namespace federate {

// One stream of the hub: a hub table of one source's jobqd.
struct streamKey {
  std::string table;
  std::string jobqd;
  auto operator<=>(const streamKey&) const = default;
};

// The health of one stream as the state pass reports it.
struct tolvansyncStatus {
  bool Connected = false;
  bool Synced = false;
  std::int64_t StalledSessions = 0;
};

// Label values the updaters use.
inline constexpr std::string_view kKindUpsert = "upsert";
inline constexpr std::string_view kKindDelete = "delete";
inline constexpr std::string_view kProbeTail = "tail";
inline constexpr std::string_view kProbeRecord = "record";
inline constexpr std::string_view kProbeIdentitySet = "identity_set";
inline constexpr std::string_view kReasonHostMismatch = "host_mismatch";
inline constexpr std::string_view kReasonHATie = "ha_tie";

class Metrics final : public metrics::Collector {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Labels table, jobqd, kind (upsert or delete).
  metrics::CounterVec EventsApplied;
  // Labels table, jobqd (so are the next eight).
  metrics::CounterVec IdenticalSkips;
  metrics::CounterVec Resets;
  metrics::CounterVec DedupHits;
  metrics::CounterVec MissingIdentity;
  metrics::CounterVec PhantomDeletes;
  metrics::CounterVec Undecodable;
  metrics::CounterVec BelowRetention;
  metrics::CounterVec TooDeep;
  // Label reason (host_mismatch, ha_tie).
  metrics::CounterVec RejectedSpokes;
  metrics::Counter Retired;
  // Label jobqd; maintained by setStaleness.
  metrics::GaugeVec SourceStaleness;
  // Label state (fresh, stale, absent, untrusted, retiring).
  metrics::GaugeVec SourcesByState;
  // Labels table, jobqd; maintained by setStreams.
  metrics::GaugeVec StreamConnected;
  metrics::GaugeVec StreamSynced;
  metrics::GaugeVec StreamStalled;
  // Labels table, jobqd, kind (tail, record, identity_set).
  metrics::CounterVec DedupProbes;
  metrics::CounterVec DedupProbeSeconds;
  metrics::CounterVec DedupProbeWaitSeconds;
  metrics::CounterVec DedupProbeSegments;
  metrics::CounterVec DedupProbeRecords;

  // Makes source_staleness_seconds hold exactly m's entries (jobqd -> seconds).
  void setStaleness(const std::map<std::string, double>& m);
  // Makes the three stream gauges hold exactly m's entries.
  void setStreams(const std::map<streamKey, tolvansyncStatus>& m);

  // The 21 metrics, in a fixed order.
  void Describe(std::vector<metrics::DescPtr>& out) const override;
  void Collect(std::vector<metrics::Sample>& out) const override;

 private:
  std::vector<const metrics::Collector*> members() const;

  std::mutex stalenessMu;  // guards stalenessJobqds
  std::set<std::string> stalenessJobqds;
  std::mutex streamsMu;  // guards streams
  std::set<streamKey> streams;
};

// A new set with every metric made and no series in the vectors.
std::shared_ptr<Metrics> NewMetrics();

}  // namespace federate
