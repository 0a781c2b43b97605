/*
 * Turns the status structs handed over by the sources, exporters and importers callbacks into
 * metric samples at scrape time. syncCollector builds its descriptors once in the constructor; its
 * Collect then reads fresh statuses, and one helper per callback pairs the fields with those
 * descriptors through emit. Job-metrics counters take a detour: they are summed over all sources
 * first and exported once. behindTracker works differently because it integrates time: Run, on a
 * one-second loop, and Collect both go through sample, which advances totals kept under a mutex.
 * The two classes share helpers but no state.
 */
#include "server/metrics/sync_collectors.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace metrics {
namespace {

// Label values are matched to these names by position, so callers must pass kind first and source
// second. Both are strings, and a swap would compile and mislabel the series.
DescPtr sourceFamily(std::string name, MetricType type, std::string help) {
  // NewDesc takes the help before the type, while these helpers take the type before the help so
  // that the long text comes last at the call sites.
  return NewDesc(std::move(name), std::move(help), type, {"kind", "source"});
}

// Here kind is the second label, not the first as in sourceFamily, so the value lists of the two
// families are not interchangeable.
DescPtr exporterFamily(std::string name, MetricType type, std::string help) {
  return NewDesc(std::move(name), std::move(help), type, {"exporter", "kind"});
}

// A single label: the job name alone tells the series of one import job from those of another.
DescPtr importFamily(std::string name, MetricType type, std::string help) {
  return NewDesc(std::move(name), std::move(help), type, {"import_job"});
}

// Appends the series unless the exposition cannot carry its label values.
void emit(std::vector<Sample>& out, const DescPtr& d, double v,
          std::vector<std::string> labels = {}) {
  // An empty result from NewConstSample costs just this one series; the samples already in out
  // stay and the scrape goes on.
  if (auto s = NewConstSample(d, v, std::move(labels))) out.push_back(std::move(*s));
}

// A double holds integers exactly up to 2^53 (9007199254740992); a larger count is rounded to a
// nearby representable value.
double num(std::int64_t v) { return static_cast<double>(v); }
// The exporters and importers count these as unsigned.
double unsignedNum(std::int64_t v) { return static_cast<double>(static_cast<std::uint64_t>(v)); }
// Booleans are exported as 1 or 0, so averaging the gauge over time gives the share of time the
// condition held.
double flag(bool b) { return b ? 1 : 0; }
// Callers test the time with isSet first, since an unset time has no meaningful position on the
// Unix scale.
double timestamp(server::TimePoint t) { return static_cast<double>(server::unixSeconds(t)); }

// Sums of counters wrap rather than overflow, which would be undefined.
void addWrapping(std::int64_t& sum, std::int64_t v) {
  // Unsigned addition is modulo 2^64, so the sum is defined for any pair of inputs:
  // 9223372036854775807 plus 1 becomes -9223372036854775808, and 5 plus -2 is still 3.
  sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(v));
}

constexpr auto kCounter = MetricType::kCounter;
constexpr auto kGauge = MetricType::kGauge;

// The job-metrics outcomes in the order they are exported, with the counter
// each reads.
constexpr std::array<std::pair<std::string_view, std::int64_t server::MetricsStatus::*>, 11>
    kOutcomes = {{{"appended", &server::MetricsStatus::Appended},
                  {"throttled", &server::MetricsStatus::Throttled},
                  {"baseline", &server::MetricsStatus::Baseline},
                  {"reset", &server::MetricsStatus::Resets},
                  {"inherited", &server::MetricsStatus::InheritedCounters},
                  {"deduped", &server::MetricsStatus::Deduped},
                  {"append_failed", &server::MetricsStatus::AppendFailures},
                  {"after_end", &server::MetricsStatus::AfterEnd},
                  {"clock_mix", &server::MetricsStatus::ClockMix},
                  {"stalled", &server::MetricsStatus::Stalled},
                  {"unchanged", &server::MetricsStatus::Unchanged}}};

}  // namespace

// Builds each descriptor once, to be reused by every later scrape. The callbacks are stored
// without being called, so a source, exporter or job that appears after construction still shows
// up at the next Collect. Families declared with an empty label list, such as unsampledBytes_,
// must be emitted with no label values, and the others with as many values as they have names.
syncCollector::syncCollector(server::SourcesFunc sources, server::ExportersFunc exporters,
                             server::ImportersFunc importers)
    : sources_(std::move(sources)),
      exporters_(std::move(exporters)),
      importers_(std::move(importers)),
      lag_(sourceFamily("velmardb_sync_lag_bytes", kGauge,
                        "Bytes the jobqd-sync tailer is behind the source file (live: source size "
                        "minus committed offset), by kind and source. A climbing value means the "
                        "sync is falling behind.")),
      caughtUp_(sourceFamily("velmardb_sync_caught_up", kGauge,
                             "1 if the jobqd-sync tailer has consumed the source file to EOF, else "
                             "0, by kind and source.")),
      fileBytes_(sourceFamily("velmardb_sync_file_bytes", kGauge,
                              "Current size of the source file the jobqd-sync tailer is following, "
                              "by kind and source.")),
      offset_(sourceFamily("velmardb_sync_offset_bytes", kGauge,
                           "Committed byte offset the jobqd-sync tailer has durably consumed, by "
                           "kind and source.")),
      lastSync_(sourceFamily("velmardb_sync_last_timestamp_seconds", kGauge,
                             "Unix time of the jobqd-sync tailer's last successful sync, by kind "
                             "and source. Staleness (now minus this) flags a wedged tailer.")),
      resyncs_(sourceFamily("velmardb_sync_resyncs_total", kCounter,
                            "Number of full resyncs the history tailer has performed (a "
                            "gap/rotation was detected), by kind and source.")),
      setAttrAbsent_(sourceFamily(
          "velmardb_sync_setattr_absent_key_total", kCounter,
          "Set/DeleteAttribute ops the jobqd-sync tailer applied to a key not present in its "
          "view, by kind and source. Each fabricates an identity-less 'orphan' ad (only the "
          "update's attributes); a valid log writes a key's NewRovel first, so this should be "
          "~0. A climbing value localizes partial-ad churn to updates landing on unresolvable "
          "keys.")),
      tooDeep_(sourceFamily(
          "velmardb_sync_too_deep_total", kCounter,
          "Values the jobqd-sync tailer dropped because they nest deeper than the store can "
          "hold, by kind and source: attribute values on the job_queue.log source (the rest of "
          "the job is still mirrored), whole records on the history and epoch sources. The "
          "refusal is permanent, so the tailer skips the value instead of retrying; a non-zero "
          "value names data the mirror does not have.")),
      reconciles_(sourceFamily("velmardb_sync_reconciles_total", kCounter,
                               "Full reconcile-reload runs the jobqd-sync tailer has performed "
                               "(replay + sweep), by kind and source. Expected to be rare (about "
                               "one per source-file compaction).")),
      reconcileFailures_(sourceFamily(
          "velmardb_sync_reconcile_failures_total", kCounter,
          "Reconcile-reload runs that did not finish (an error, or shutdown), by kind and "
          "source. Each is run again, backing off from one second to five minutes while it "
          "keeps failing.")),
      commitSeconds_(sourceFamily(
          "velmardb_sync_commit_seconds_total", kCounter,
          "Cumulative wall-clock seconds the jobqd-sync tailer spent in incremental commits, by "
          "kind and source. rate() rising during a behind period (vs poll_seconds) means the "
          "tailer is commit-bound -- a DB-side stall (fsync spike, write-lock contention, a "
          "Truncate/Restore holding the DB lock); cross-check the "
          "op_seconds_total{op=\"commit_sync\"/\"snapshot_lock\"/...} series.")),
      pollSeconds_(sourceFamily(
          "velmardb_sync_poll_seconds_total", kCounter,
          "Cumulative wall-clock seconds the jobqd-sync tailer spent in poll passes "
          "(read+apply+commit+probe), by kind and source. poll_seconds - commit_seconds - "
          "reconcile_seconds is the read/apply time.")),
      reconcileSeconds_(sourceFamily(
          "velmardb_sync_reconcile_seconds_total", kCounter,
          "Cumulative wall-clock seconds the jobqd-sync tailer spent in full reconcile reloads "
          "(a source rotation/compaction forces a non-incremental replay), by kind and source. "
          "A behind period that lines up with rate(reconcile_seconds) rising is the jobqd "
          "compacting its log, not a DB stall.")),
      deltaFallback_(NewDesc(
          "velmardb_delta_fallback_total",
          "Patch writes that did NOT store a delta record, by reason. \"removal\": the write "
          "deleted an attribute, which a delta cannot express. \"bound\": the key's chain "
          "reached DeltaMax. \"no_base\": no whole record to chain to (a create). "
          "\"ineligible\": delta records not in use for the write. \"unreadable_base\": REFUSED "
          "-- the key was present but its current record could not be read; before that "
          "refusal existed each of these stored the transaction's attributes as a whole "
          "record, producing an identity-less row (no ClusterId/JobStatus/Key). A climbing "
          "unreadable_base means the store is failing to resolve keys it holds.",
          kCounter, {"reason"})),
      jobSamples_(NewDesc(
          "velmardb_job_metrics_samples_total",
          "Job resource-usage observations by outcome. \"appended\": written to the job_metrics "
          "archive. \"throttled\": dropped by VELMARDB_JOB_METRICS_MIN_INTERVAL (never a state "
          "change or a run endpoint). \"baseline\": written with no derived rates because there "
          "was no usable predecessor -- a run's first sample or the first after a restart. "
          "\"reset\": a rate was suppressed because its counter went backwards, which means "
          "Velmar reset a counter in a way the sampler does not model; a climbing value is a "
          "bug signal, not a workload signal. \"inherited\": a new run was still carrying the "
          "previous run's counters when first observed. \"deduped\": skipped as already present "
          "while replaying the log after a restart. \"append_failed\": the archive rejected the "
          "write.",
          kCounter, {"outcome"})),
      unsampledBytes_(NewDesc(
          "velmardb_job_metrics_unsampled_bytes_total",
          "Bytes of job_queue.log applied to the mirror without being sampled into "
          "job_metrics: commits past the tailer's position that a reconcile replayed, or that a "
          "compaction replaced before the tailer read them and that the jobqd's saved copy "
          "could not supply. Non-zero means samples, possibly a run's terminal sample, are "
          "missing.",
          kCounter, {})),
      unsampledUnknown_(
          NewDesc("velmardb_job_metrics_unsampled_unknown_total",
                  "Compactions after which it is not known whether commits went unsampled: the "
                  "replaced log could not be measured or read (the daemon was down across the "
                  "compaction and the jobqd kept no saved copy, MAX_JOB_QUEUE_LOG_ROTATIONS = 0).",
                  kCounter, {})),
      exporterUp_(exporterFamily("velmardb_exporter_up", kGauge,
                                 "1 if the daemon-managed change-data exporter process is running, "
                                 "else 0, by exporter and kind.")),
      exporterRestarts_(exporterFamily("velmardb_exporter_restarts_total", kCounter,
                                       "Number of times the daemon has restarted this exporter "
                                       "(crash or wedged-liveness), by exporter and kind.")),
      docsIndexed_(exporterFamily("velmardb_exporter_docs_indexed_total", kCounter,
                                  "Cumulative documents/records the exporter has delivered "
                                  "downstream, by exporter and kind.")),
      docsSkipped_(exporterFamily("velmardb_exporter_docs_skipped_total", kCounter,
                                  "Cumulative documents/records the exporter dropped "
                                  "(untransformable), by exporter and kind.")),
      inFlight_(exporterFamily("velmardb_exporter_in_flight", kGauge,
                               "Documents/records the exporter has sent but not yet had "
                               "acknowledged downstream, by exporter and kind.")),
      exporterBeat_(exporterFamily(
          "velmardb_exporter_last_beat_timestamp_seconds", kGauge,
          "Unix time of the exporter's last liveness/progress beat, by exporter and kind. "
          "Staleness (now minus this) is what the daemon's liveness monitor restarts on.")),
      importUp_(importFamily("velmardb_import_job_up", kGauge,
                             "1 if the daemon-managed history-import runner process is running, "
                             "else 0, by import_job.")),
      importRestarts_(importFamily("velmardb_import_job_restarts_total", kCounter,
                                   "Number of times the daemon has restarted this history-import "
                                   "runner (crash or wedged-liveness), by import_job.")),
      imported_(importFamily("velmardb_import_job_imported_total", kCounter,
                             "Cumulative history records this runner has imported since it "
                             "started, by import_job.")),
      skippedTooDeep_(importFamily(
          "velmardb_import_job_skipped_too_deep_total", kCounter,
          "Cumulative history records this runner passed over because a value in them nests "
          "deeper than the archive can hold, by import_job. The refusal is permanent, so the "
          "runner advances past the record rather than stopping on it; a non-zero value names "
          "records the archive does not have.")),
      skippedNotExact_(importFamily(
          "velmardb_import_job_skipped_not_exact_total", kCounter,
          "Cumulative history records this runner passed over because a value in them -- a "
          "string holding a newline, for one -- cannot be carried exactly by the archive append "
          "it writes through, by import_job. The refusal is permanent, so the runner advances "
          "past the record rather than storing a changed value; a non-zero value names records "
          "the archive does not have.")),
      cycleJobqds_(importFamily("velmardb_import_job_last_cycle_jobqds", kGauge,
                                "Jobqds imported in the runner's last cycle, by import_job.")),
      cycleFailures_(importFamily("velmardb_import_job_last_cycle_failures", kGauge,
                                  "Jobqds that errored in the runner's last cycle, by import_job. "
                                  "A persistently non-zero value flags an unreachable jobqd.")),
      importBeat_(importFamily(
          "velmardb_import_job_last_beat_timestamp_seconds", kGauge,
          "Unix time of the runner's last liveness beat, by import_job. Staleness (now minus "
          "this) is what the daemon's liveness monitor restarts on.")),
      importCycle_(importFamily("velmardb_import_job_last_cycle_timestamp_seconds", kGauge,
                                "Unix time of the runner's last completed import cycle, by "
                                "import_job.")) {}

// Any of the three functions may be empty; Collect then skips the group that depends on it.
std::shared_ptr<syncCollector> newSyncCollector(server::SourcesFunc sources,
                                                server::ExportersFunc exporters,
                                                server::ImportersFunc importers) {
  return std::make_shared<syncCollector>(std::move(sources), std::move(exporters),
                                         std::move(importers));
}

void syncCollector::Describe(std::vector<DescPtr>&) const {}

// Delta counters come first because they need no callback and are therefore exported even when all
// three functions are empty. The rest are appended to the same vector, which is not cleared here,
// so samples already in it are kept.
void syncCollector::Collect(std::vector<Sample>& out) const {
  // One local result serves all five reasons below, so they come from the same call instead of
  // five separate reads. The numbers belong to the whole process, which is why they carry no
  // source label.
  const server::DeltaStat d = server::CurrentDeltaStat();
  // Each reason is emitted even when its count is 0, so the series exists before the first such
  // write and a later rise can be seen as a change from zero.
  emit(out, deltaFallback_, num(d.FallbackRemoval), {"removal"});
  emit(out, deltaFallback_, num(d.FallbackBound), {"bound"});
  emit(out, deltaFallback_, num(d.FallbackNoBase), {"no_base"});
  emit(out, deltaFallback_, num(d.FallbackIneligible), {"ineligible"});
  emit(out, deltaFallback_, num(d.UnreadableBase), {"unreadable_base"});
  // The guards matter because calling an empty std::function throws std::bad_function_call.
  // Without sources the job-metrics totals are missing too, not zero, since collectSources is what
  // sums and emits them.
  if (sources_) collectSources(out);
  if (exporters_) collectExporters(out);
  if (importers_) collectImporters(out);
}

// Works at two levels: tailer figures go out per source inside the loop, while job-metrics
// counters are accumulated there and go out once after it.
void syncCollector::collectSources(std::vector<Sample>& out) const {
  // The additions below start from whatever a default-constructed MetricsStatus holds, so its
  // counters have to default to zero.
  server::MetricsStatus sum;
  // With a callback that reports no sources the loop body never runs, and the totals after it are
  // still exported.
  for (const auto& s : server::LiveStatuses(sources_)) {
    // The order follows sourceFamily: kind, then source. emit takes its labels by value, so each
    // call gets its own copy and this list stays intact for the next one.
    const std::vector<std::string> l{s.Kind, s.Source};
    emit(out, lag_, num(s.LagBytes), l);
    emit(out, caughtUp_, flag(s.CaughtUp), l);
    emit(out, fileBytes_, num(s.FileSize), l);
    emit(out, offset_, num(s.Offset), l);
    // A source that has not synced yet gets no series here. Exporting a zero time instead would
    // make "now minus this" read as decades of staleness and trip alerts built on it.
    if (server::isSet(s.LastSync)) emit(out, lastSync_, timestamp(s.LastSync), l);
    emit(out, resyncs_, num(s.Resyncs), l);
    emit(out, setAttrAbsent_, num(s.SetAttrAbsentKey), l);
    emit(out, tooDeep_, num(s.TooDeep), l);
    emit(out, reconciles_, num(s.Reconciles), l);
    emit(out, reconcileFailures_, num(s.ReconcileFailures), l);
    emit(out, commitSeconds_, s.CommitSeconds, l);
    emit(out, pollSeconds_, s.PollSeconds, l);
    emit(out, reconcileSeconds_, s.ReconcileSeconds, l);
    // Walks the same table that drives the export below, so an outcome cannot be summed under one
    // name and exported under another. With two sources whose Appended counts are 3 and 4,
    // sum.Appended ends at 7. A new outcome needs an entry in kOutcomes and a larger array size,
    // with no change here.
    for (const auto& [_, field] : kOutcomes) addWrapping(sum.*field, s.Metrics.*field);
    // These two are kept out of kOutcomes because they have families of their own and are not
    // values of the outcome label.
    addWrapping(sum.UnsampledBytes, s.Metrics.UnsampledBytes);
    addWrapping(sum.UnsampledUnknown, s.Metrics.UnsampledUnknown);
  }
  // Must stay outside the source loop: the labels name no source, so emitting per source would
  // repeat the same series within one scrape.
  for (const auto& [outcome, field] : kOutcomes)
    emit(out, jobSamples_, num(sum.*field), {std::string(outcome)});
  // Leaves the labels argument at its empty default, matching the empty label list these two
  // descriptors were built with.
  emit(out, unsampledBytes_, num(sum.UnsampledBytes));
  emit(out, unsampledUnknown_, num(sum.UnsampledUnknown));
}

// Expects exporters_ to be non-empty, which Collect checks before calling.
void syncCollector::collectExporters(std::vector<Sample>& out) const {
  for (const auto& e : exporters_()) {
    // Name comes before kind, as in exporterFamily.
    const std::vector<std::string> l{e.Name, e.Kind};
    emit(out, exporterUp_, flag(e.Running), l);
    emit(out, exporterRestarts_, num(e.Restarts), l);
    // The status field is signed but carries an unsigned count, so the bits are reinterpreted
    // before widening: a stored -1 is exported as about 1.8e19, where num would give -1.
    emit(out, docsIndexed_, unsignedNum(e.DocsIndexed), l);
    emit(out, docsSkipped_, unsignedNum(e.DocsSkipped), l);
    // Converted as a signed number, unlike the two document counts above.
    emit(out, inFlight_, num(e.InFlight), l);
    // Left out until the first beat, for the same staleness reason as the last sync time of a
    // source.
    if (server::isSet(e.LastBeat)) emit(out, exporterBeat_, timestamp(e.LastBeat), l);
  }
}

// Expects importers_ to be non-empty, as collectExporters does for its own function.
void syncCollector::collectImporters(std::vector<Sample>& out) const {
  for (const auto& j : importers_()) {
    // Name is the sole label, so jobs need distinct names for their series to stay apart.
    const std::vector<std::string> l{j.Name};
    emit(out, importUp_, flag(j.Running), l);
    emit(out, importRestarts_, num(j.Restarts), l);
    emit(out, imported_, unsignedNum(j.ImportedTotal), l);
    emit(out, skippedTooDeep_, unsignedNum(j.SkippedTooDeepTotal), l);
    emit(out, skippedNotExact_, unsignedNum(j.SkippedNotExactTotal), l);
    // This and the failure count describe the last cycle alone, so they may fall from one scrape
    // to the next, unlike the running totals above.
    emit(out, cycleJobqds_, num(j.Jobqds), l);
    emit(out, cycleFailures_, num(j.Failures), l);
    // The beat and the cycle are guarded separately because they start at different moments: a
    // runner still inside its first cycle can have a beat to show but no completed cycle.
    if (server::isSet(j.LastBeat)) emit(out, importBeat_, timestamp(j.LastBeat), l);
    if (server::isSet(j.LastCycle)) emit(out, importCycle_, timestamp(j.LastCycle), l);
  }
}

// ---- seconds behind ----

behindTracker::behindTracker(server::SourcesFunc sources, std::function<server::TimePoint()> now)
    : sources_(std::move(sources)),
      now_(std::move(now)),
      desc_(sourceFamily("velmardb_sync_behind_seconds_total", kCounter,
                         "Cumulative wall-clock seconds the jobqd-sync tailer has spent NOT caught "
                         "up (a real lag or a stalled sync), by kind and source. rate() gives the "
                         "fraction of time behind; the counter's delta over a range gives the "
                         "seconds behind in that range.")) {}

// The tracker reads the system clock by default. Creating it starts no sampling: someone has to
// call Run, or else intervals are credited only when Collect is called, each to the state seen at
// that scrape.
std::shared_ptr<behindTracker> newBehindTracker(server::SourcesFunc sources) {
  return std::make_shared<behindTracker>(std::move(sources));
}

void behindTracker::sample(server::TimePoint now) const {
  // Held across the look at the files too, so two samples never credit one
  // interval twice.
  std::lock_guard l(mu_);
  // The first sample has no predecessor, so its interval counts as 0; subtracting the zero time
  // would credit the whole span since the clock's epoch. Later, a previous tick at 100.0 and now
  // at 101.5 give 1.5 seconds.
  const double elapsed =
      server::isSet(lastTick_) ? std::chrono::duration<double>(now - lastTick_).count() : 0;
  // Moves even when nothing is credited, so a source that first appears now is never charged for
  // time before the previous sample. It also follows a clock that steps back: from 105 to 103 the
  // interval is -2 and adds nothing, and the next sample at 104 credits 1 second.
  lastTick_ = now;
  if (!sources_) return;
  for (const auto& s : server::liveStatusesAt(sources_, now)) {
    // A status without a kind gets no total, and so no series.
    if (s.Kind.empty()) continue;
    // The lookup inserts a total of 0 for a new pair, even when the source is caught up, so its
    // counter is visible from the first sight on. The reference is used at once, while mu_ is
    // still held.
    double& t = total_[{s.Kind, s.Source}];
    // Requiring a positive interval keeps the counter from ever going down. With samples at 10, 11
    // and 12 seconds, a source that is behind at 11 and caught up at 12 gains 1 second in total.
    if (elapsed > 0 && !s.CaughtUp) t += elapsed;
  }
}

void behindTracker::Run(const base::ContextPtr& ctx) const {
  // Sets the starting point at once, so the first tick a second later already has an interval to
  // credit.
  sample(now_());
  // Ticks stay on whole seconds from the start; a sample that overruns its
  // second drops the ticks it missed instead of catching up in a burst.
  using Clock = std::chrono::steady_clock;
  // The schedule runs on the steady clock, so changes to the system time cannot stretch or shrink
  // the waits. The credited intervals come from now_ instead, which may be a different clock.
  auto next = Clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    const auto at = Clock::now();
    // If the tick due at 5.0 finishes sampling at 7.3, next would be 6.0 and is moved to 7.3: one
    // sample follows at once and the next is due at 8.3. The skipped ticks lose no time, because
    // sample measures from the previous sample and not from the schedule. The clamp also keeps the
    // wait from being negative.
    if (next < at) next = at;
    // A true result means ctx has ended. Even a zero wait passes through here, so ctx is consulted
    // before each new sample. No last sample is taken on the way out, leaving the final partial
    // interval to a later sample, if there is one.
    if (ctx->WaitFor(next - at)) return;
    sample(now_());
  }
}

void behindTracker::Describe(std::vector<DescPtr>&) const {}

void behindTracker::Collect(std::vector<Sample>& out) const {
  // Brings the totals up to the moment of the scrape instead of the last tick. It has to come
  // before the lock below: sample takes mu_ itself, and locking a std::mutex twice from one thread
  // is undefined behaviour, typically a deadlock.
  sample(now_());
  // Taken again for the walk, since a concurrent sample may insert into the map or change a total.
  // One may also slip in between the two locks, which just makes the exported totals slightly
  // newer.
  std::lock_guard l(mu_);
  // The key holds kind and then source, the order sourceFamily expects, and the map yields the
  // series sorted by that pair.
  for (const auto& [key, seconds] : total_) emit(out, desc_, seconds, {key.first, key.second});
}

}  // namespace metrics
