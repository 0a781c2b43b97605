// The metrics of the server's feeders and followers: every jobqd-sync source
// (the tailers of the local jobqd's queue log, history and epoch history, and
// the mirror-out's queue-log writer), the process-wide patch writes that
// stored no delta record, the job-metrics sampler's outcomes, and every
// supervised exporter and history-import job; and the counter of seconds each
// source has spent behind, which needs sampling between scrapes.
//
// Both collectors describe nothing: their series come and go with the
// sources, exporters and import jobs, so they are registered unchecked. A
// series whose label values the exposition cannot carry (a path that is not
// valid UTF-8) is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "server/metrics/metrics.h"
#include "server/status_record.h"

namespace metrics {

// Reads every status function at each scrape and keeps nothing between
// scrapes; Collect is safe from any number of threads at once. An empty
// function is absent and contributes no series.
class syncCollector final : public Collector {
 public:
  syncCollector(server::SourcesFunc sources, server::ExportersFunc exporters,
                server::ImportersFunc importers);
  void Describe(std::vector<DescPtr>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  void collectSources(std::vector<Sample>& out) const;
  void collectExporters(std::vector<Sample>& out) const;
  void collectImporters(std::vector<Sample>& out) const;

  server::SourcesFunc sources_;
  server::ExportersFunc exporters_;
  server::ImportersFunc importers_;

  DescPtr lag_, caughtUp_, fileBytes_, offset_, lastSync_, resyncs_, setAttrAbsent_, tooDeep_,
      reconciles_, reconcileFailures_, commitSeconds_, pollSeconds_, reconcileSeconds_;
  DescPtr deltaFallback_, jobSamples_, unsampledBytes_, unsampledUnknown_;
  DescPtr exporterUp_, exporterRestarts_, docsIndexed_, docsSkipped_, inFlight_, exporterBeat_;
  DescPtr importUp_, importRestarts_, imported_, skippedTooDeep_, skippedNotExact_, cycleJobqds_,
      cycleFailures_, importBeat_, importCycle_;
};

std::shared_ptr<syncCollector> newSyncCollector(server::SourcesFunc sources,
                                                server::ExportersFunc exporters,
                                                server::ImportersFunc importers);

// velmardb_sync_behind_seconds_total: per (kind, source), the seconds the
// source has not been caught up. Each sample credits the whole interval since
// the previous one to the state the source shows at its end. Totals live as
// long as the object and are never removed, so a source seen once keeps its
// series. Every method is safe from any number of threads at once.
class behindTracker final : public Collector {
 public:
  // now is the clock every sample that is not handed a time reads.
  explicit behindTracker(server::SourcesFunc sources,
                         std::function<server::TimePoint()> now = std::chrono::system_clock::now);

  // Credits the interval since the previous sample (none on the first).
  void sample(server::TimePoint now) const;
  // Samples now, then once a second until ctx ends; blocks until then.
  void Run(const base::ContextPtr& ctx) const;

  void Describe(std::vector<DescPtr>& out) const override;
  // Samples first, then yields every total.
  void Collect(std::vector<Sample>& out) const override;

 private:
  using sourceKey = std::pair<std::string, std::string>;  // kind, source

  server::SourcesFunc sources_;
  std::function<server::TimePoint()> now_;
  DescPtr desc_;
  // Collect is const but samples, so the state it moves is mutable.
  mutable std::mutex mu_;  // guards total_ and lastTick_, across a whole sample
  mutable std::map<sourceKey, double> total_;
  mutable server::TimePoint lastTick_{};  // zero before the first sample
};

std::shared_ptr<behindTracker> newBehindTracker(server::SourcesFunc sources);

}  // namespace metrics
