/*
 * Turns two plain structs of figures, BackupStats and ScheduleStats, into metric samples at the
 * moment of a scrape. Each collector builds its descriptors in its constructor; Collect then calls
 * the injected stats function, converts the figures with the small helpers at the top and hands
 * them to add, which appends to the caller's vector. Samples come out in a fixed order, which is
 * the order of the add calls. The collector classes sit in the unnamed namespace, so the two
 * factories at the end are the only way to create them.
 */
#include "server/metrics/backup_schedule.h"

#include <utility>

namespace metrics {
namespace {

// The epoch itself counts as set; only Time::min() does not. Rule it out before doing arithmetic
// on a Time, or it reads as a real instant about 292 years before 1970.
bool isSet(Time t) { return t != Time::min(); }

// Whole seconds since 1970, rounding towards the past; 0 when unset.
double timestamp(Time t) {
  if (!isSet(t)) return 0;
  // A duration_cast would truncate towards zero and turn -1.5 s into -1; floor gives -2. A set
  // time within the first second after the epoch also yields 0, the same value as an unset one.
  return static_cast<double>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Divides as a double so that the fraction survives: 2500 ms is 2,500,000,000 ns and gives 2.5.
double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// now - t in seconds; far-apart times that overflow the nanosecond count are
// subtracted as reals instead.
double secondsBetween(Time now, Time t) {
  // Subtracting as integers first keeps the nanoseconds. Counts near 1.767e18 lie beyond 2^53, up
  // to which a double holds each integer, so converting them first would round each to a multiple
  // of 256 ns.
  const std::int64_t a = now.time_since_epoch().count(), b = t.time_since_epoch().count();
  std::int64_t d = 0;
  // Time::max() less a time just above Time::min() is about 1.8e19 ns, twice what int64 can hold,
  // and plain signed overflow is undefined behaviour. The builtin reports it instead, and at a
  // result of about 1.8e10 s the rounding of the doubles no longer matters.
  if (__builtin_sub_overflow(a, b, &d)) return (static_cast<double>(a) - static_cast<double>(b)) / 1e9;
  return static_cast<double>(d) / 1e9;
}

double flag(bool b) { return b ? 1 : 0; }

// Appends one series; one that cannot be exported is dropped.
void add(std::vector<Sample>& out, const DescPtr& d, double v, std::vector<std::string> labels = {}) {
  // labels is taken by value, so a caller can pass one vector to several calls and only the copy
  // is moved from. When NewConstSample refuses a sample, out stays as it was and the calls after
  // it still append theirs.
  if (auto s = NewConstSample(d, v, std::move(labels))) out.push_back(std::move(*s));
}

class backupCollector final : public Collector {
 public:
  explicit backupCollector(std::function<BackupStats()> stats)
      : stats_(std::move(stats)),
        total_(NewDesc("velmardb_backup_attempts_total",
                       "Snapshots attempted since daemon start (periodic and on-demand).", MetricType::kCounter,
                       {})),
        failures_(NewDesc("velmardb_backup_failures_total", "Snapshots that returned an error since daemon start.",
                          MetricType::kCounter, {})),
        lastSuccess_(NewDesc("velmardb_backup_last_success_timestamp_seconds",
                             "Unix time of the last successful snapshot; 0 if none since start. Alert on its age, "
                             "not on the failure counter.",
                             MetricType::kGauge, {})),
        lastFailure_(NewDesc("velmardb_backup_last_failure_timestamp_seconds",
                             "Unix time of the last failed snapshot; 0 if none since start.", MetricType::kGauge, {})),
        lastBytes_(NewDesc("velmardb_backup_last_bytes",
                           "Size in bytes of the last successful snapshot. A sharp drop can mean tables went "
                           "missing.",
                           MetricType::kGauge, {})),
        lastSeconds_(NewDesc("velmardb_backup_last_duration_seconds",
                             "Wall-clock seconds the last successful snapshot took.", MetricType::kGauge, {})) {}

  void Describe(std::vector<DescPtr>&) const override {}

  void Collect(std::vector<Sample>& out) const override {
    if (!stats_) return;
    // One call supplies all six series. Calling again for each family could pair a new total with
    // an old failure count.
    const BackupStats s = stats_();
    add(out, total_, static_cast<double>(s.Total));
    add(out, failures_, static_cast<double>(s.Failures));
    add(out, lastSuccess_, timestamp(s.LastSuccess));
    add(out, lastFailure_, timestamp(s.LastFailure));
    add(out, lastBytes_, static_cast<double>(s.LastBytes));
    add(out, lastSeconds_, seconds(s.LastDuration));
  }

 private:
  std::function<BackupStats()> stats_;
  DescPtr total_, failures_, lastSuccess_, lastFailure_, lastBytes_, lastSeconds_;
};

// Fixes the label order as schedule, then target. Collect has to build its label values in the
// same order, or the two would be exported swapped.
DescPtr scheduleFamily(const char* suffix, MetricType type, std::string help) {
  return NewDesc(std::string("velmardb_schedule_") + suffix, std::move(help), type, {"schedule", "target"});
}

DescPtr reasonFamily(const char* suffix, std::string help) {
  return NewDesc(std::string("velmardb_schedule_") + suffix, std::move(help), MetricType::kGauge, {"reason"});
}

// Yields one unlabelled active series, then the series keyed by reason, then eight series for each
// schedule. Active gates none of the others here: whatever the stats function puts in the maps and
// the list is exported.
class scheduleCollector final : public Collector {
 public:
  // An empty now is replaced by the system clock here, so Collect may call now_ without a check.
  // An empty stats is kept as it is and tested on each scrape.
  scheduleCollector(std::function<ScheduleStats()> stats, std::function<std::chrono::system_clock::time_point()> now)
      : stats_(std::move(stats)),
        now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
        active_(NewDesc("velmardb_schedule_active",
                        "1 if this node runs schedules (it accepts writes under its HA mode), else 0.",
                        MetricType::kGauge, {})),
        running_(scheduleFamily("running", MetricType::kGauge, "1 while a run of the schedule is in progress.")),
        runs_(scheduleFamily("runs_total", MetricType::kCounter, "Runs started since the schedule was created.")),
        failures_(scheduleFamily("failures_total", MetricType::kCounter,
                                 "Runs that returned an error since the schedule was created.")),
        skips_(scheduleFamily("skips_total", MetricType::kCounter,
                              "Intervals that came due while the previous run was still going, and were skipped.")),
        duration_(scheduleFamily("last_duration_seconds", MetricType::kGauge,
                                 "Wall-clock seconds the latest finished run took.")),
        covered_(scheduleFamily("covered_through_timestamp_seconds", MetricType::kGauge,
                                "Unix time of the latest successful run's start; every source row written before it "
                                "was visible to that run. 0 if no run has succeeded.")),
        lag_(scheduleFamily("lag_seconds", MetricType::kGauge,
                            "Seconds between now and covered_through (or the schedule's creation, if no run has "
                            "succeeded). Alert on it exceeding a few intervals.")),
        retention_(scheduleFamily("retention_exceeded", MetricType::kGauge,
                                  "1 if the latest run was refused because the schedule's window reaches further "
                                  "back than the source archive's retention now keeps, else 0.")),
        unusable_(reasonFamily("unusable",
                               "Stored schedules that will not run because their row failed its check, by class of "
                               "reason. DROP SCHEDULE removes one.")),
        notAdopted_(reasonFamily(
            "not_adopted",
            "1 for the reason the existing schedules table is not this scheduler's and none of its rows run "
            "(foreign: no schedule_meta record; no_token: recorded by v0.33/v0.34; trust_file: the daemon's trust "
            "file is missing or unreadable; mismatch: the record's token is not the trust file's), else 0. ADOPT "
            "SCHEDULES takes a table that is this daemon's.")) {}

  void Describe(std::vector<DescPtr>&) const override {}

  void Collect(std::vector<Sample>& out) const override {
    if (!stats_) return;
    const ScheduleStats st = stats_();
    add(out, active_, flag(st.Active));
    // An absent map exports nothing, while a present one exports its zeros too, so a reason
    // standing at 0 still has a series. std::map iterates in key order, which fixes the order of
    // the series.
    const auto byReason = [&](const DescPtr& d, const auto& classes) {
      if (!classes) return;
      for (const auto& [reason, n] : *classes) add(out, d, static_cast<double>(n), {reason});
    };
    byReason(unusable_, st.Unusable);
    byReason(notAdopted_, st.NotAdopted);
    // Read after stats_ has returned, so that with a clock that only advances, a run that started
    // during that call does not lie ahead of now. Read before the loop, so that all schedules are
    // measured against the same instant. The cast brings the system clock's tick, which differs
    // between standard libraries, to that of Time.
    const Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(now_());
    for (const auto& s : st.Schedules) {
      // Until a run succeeds the lag grows from the creation time, so a schedule that never
      // succeeds still becomes visible: created 90 s ago, it shows 90. A set CoveredThrough wins
      // even when CreatedAt is later.
      const Time ref = isSet(s.CoveredThrough) ? s.CoveredThrough : s.CreatedAt;
      // With neither time set the lag is 0; subtracting Time::min() would show centuries. A
      // reference ahead of now is not clamped: 30.5 s ahead gives -30.5.
      const double lag = isSet(ref) ? secondsBetween(now, ref) : 0;
      const std::vector<std::string> labels{s.Name, s.Target};
      add(out, running_, flag(s.Running), labels);
      add(out, runs_, static_cast<double>(s.Runs), labels);
      add(out, failures_, static_cast<double>(s.Failures), labels);
      add(out, skips_, static_cast<double>(s.Skips), labels);
      add(out, duration_, seconds(s.LastDuration), labels);
      add(out, covered_, timestamp(s.CoveredThrough), labels);
      add(out, lag_, lag, labels);
      add(out, retention_, flag(s.RetentionExceeded), labels);
    }
  }

 private:
  std::function<ScheduleStats()> stats_;
  std::function<std::chrono::system_clock::time_point()> now_;
  DescPtr active_, running_, runs_, failures_, skips_, duration_, covered_, lag_, retention_, unusable_, notAdopted_;
};

}  // namespace

std::shared_ptr<Collector> newBackupCollector(std::function<BackupStats()> stats) {
  return std::make_shared<backupCollector>(std::move(stats));
}

std::shared_ptr<Collector> newScheduleCollector(std::function<ScheduleStats()> stats,
                                                std::function<std::chrono::system_clock::time_point()> now) {
  return std::make_shared<scheduleCollector>(std::move(stats), std::move(now));
}

}  // namespace metrics
