/*
 * Turns the configuration into one comparable settings value and runs the jobqd mirror that it
 * describes. apply resolves the settings, returns early when they equal the running ones, checks
 * and claims the tables, stops the old launch and starts a new one. launch creates the tables and
 * archives, starts a thread per tailer and last the heartbeat writer, and hands back the handles
 * that Sources, Resync and Truncate use. mu_ guards those handles and is held for the whole of a
 * restart, joins included, so a task must not call a method that takes mu_.
 */
#include "server/jobqdsync/manager.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "dbdir/dbdir.h"
#include "rovel/db/archive.h"
#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "server/heartbeat.h"
#include "server/identity_owners.h"
#include "server/jobqdsync/history_sync.h"
#include "server/jobqdsync/job_sync.h"
#include "server/jobqdsync/position.h"
#include "server/settings.h"
#include "server/startup_timer.h"
#include "velmarkit/logging/logger.h"

namespace jobqdsync {

using velmarkit::config::Config;
namespace logging = velmarkit::logging;

namespace {

// "jobs" must stay first: launch creates that table separately and makes the others in a loop from
// index 1. ownedTables and Truncate use the same list, so a table added here is also claimed and
// refused for emptying.
constexpr std::array<std::string_view, 7> kQueueTables = {"jobs",   "users",          "jobsets", "clusters",
                                                          "header", "clusterprivate", "logmeta"};

// An unset key and a blank one both give the empty string, which callers take as "not configured".
std::string trimmedValue(const Config& cfg, std::string_view key) {
  return std::string(base::TrimSpace(cfg.Get(key).value_or("")));
}

// The mirror's own key when it is set, else the jobqd's.
std::string fileKey(const Config& cfg, std::string_view own, std::string_view jobqd) {
  // A value of blanks counts as not set: VELMARDB_HISTORY holding one space falls back to HISTORY.
  std::string v = trimmedValue(cfg, own);
  return v.empty() ? trimmedValue(cfg, jobqd) : v;
}

// Quotes the raw value, not the trimmed one, so that stray blanks show in the log.
std::string reported(const Config& cfg, std::string_view key) {
  return std::string(key) + "=" + base::Quote(cfg.Get(key).value_or(""));
}

// Saturates at the largest signed value; a plain cast of anything above it would turn a huge byte
// limit negative.
std::int64_t clampBytes(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

NameList split(std::string_view text) { return server::splitAttrList(text); }

}  // namespace

// ---- settings ----

std::string canonicalAttrList(std::string_view text) {
  // Rejoins the items with single commas, so that two spellings which split into the same items
  // compare equal in apply and cause no restart. The order of the items is kept as split.
  std::string out;
  for (const auto& item : server::splitAttrList(text)) {
    if (!out.empty()) out.push_back(',');
    out += item;
  }
  return out;
}

// Looks up the expression of each listed name under the upper-cased name: "wait" is read from
// VELMARDB_JOB_METRICS_DERIVED_WAIT. Names whose expression is unset or blank get no column and
// are returned in the second list for reporting.
std::pair<std::vector<DerivedColumn>, std::vector<std::string>> resolveDerivedColumns(const Config& cfg) {
  std::vector<DerivedColumn> cols;
  std::vector<std::string> missing;
  for (const auto& name : server::splitAttrList(cfg.Get("VELMARDB_JOB_METRICS_DERIVED").value_or(""))) {
    std::string expr = trimmedValue(cfg, "VELMARDB_JOB_METRICS_DERIVED_" + base::AsciiUpper(name));
    if (expr.empty()) {
      missing.push_back(name);
    } else {
      cols.push_back({name, expr});
    }
  }
  return {cols, missing};
}

// Flattens the columns to text so that the settings can hold and compare them as one string;
// parseDerived is the way back. Two columns become "a=x + 1", a line break, and "b=y".
std::string canonicalDerived(const std::vector<DerivedColumn>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out.push_back('\n');
    out += c.Name + "=" + c.Expr;
  }
  return out;
}

std::vector<DerivedColumn> parseDerived(std::string_view text) {
  std::vector<DerivedColumn> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On the last line nl is npos, and substr then takes the rest of the text.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first '=' ends the name, so an expression may hold more of them: "late=x == 3" gives the
    // name "late" and the expression "x == 3". A line without any is skipped.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
  }
  return out;
}

// Lists the tables a launch with these settings writes, and so must agree with what launch
// creates. With a history file alone that is syncstatus and history; job_metrics also needs the
// queue log, since its samples come from the job sync. The enabled flag is not looked at here;
// apply does that.
NameList ownedTables(const jobqdSyncSettings& s) {
  NameList out{"syncstatus"};
  if (!s.jobLog.empty()) {
    for (auto t : kQueueTables) out.emplace_back(t);
    if (s.metricsEnabled) out.emplace_back("job_metrics");
  }
  if (!s.histFile.empty()) out.emplace_back("history");
  if (!s.epochFile.empty()) out.emplace_back("epoch_history");
  return out;
}

std::pair<jobqdSyncSettings, std::vector<std::string>> resolveJobqdSyncSettings(const Config& cfg) {
  return resolveJobqdSyncSettings(cfg, systemIdentity());
}

// The second result holds "KEY=value" texts for settings that could not be used. They do not fail
// the call: the field concerned keeps its default and the caller logs the text.
std::pair<jobqdSyncSettings, std::vector<std::string>> resolveJobqdSyncSettings(const Config& cfg,
                                                                                const processIdentity& id) {
  jobqdSyncSettings s;
  std::vector<std::string> bad;
  // With the sync off nothing else is read, so the result is the default settings, and edits to
  // the other keys do not look like a change to apply.
  if (!server::configBool(cfg, "VELMARDB_SYNC_JOBQD")) return {s, bad};
  s.enabled = true;
  s.jobLog = fileKey(cfg, "VELMARDB_JOB_QUEUE_LOG", "JOB_QUEUE_LOG");
  s.histFile = fileKey(cfg, "VELMARDB_HISTORY", "HISTORY");
  s.epochFile = fileKey(cfg, "VELMARDB_JOB_EPOCH_HISTORY", "JOB_EPOCH_HISTORY");
  s.posDir = dbdir::Resolve(&cfg);

  // Unset or blank means 5 seconds. A configured number below 1 matches neither branch and leaves
  // the field as the settings struct initialises it.
  if (trimmedValue(cfg, "VELMARDB_JOBQDSYNC_SAVE_SECONDS").empty()) {
    s.saveInterval = std::chrono::seconds(5);
  } else if (std::int64_t n = server::configInt(cfg, "VELMARDB_JOBQDSYNC_SAVE_SECONDS"); n >= 1) {
    s.saveInterval = std::chrono::seconds(n);
  }
  // Anything below 1 becomes a zero duration: 250 gives 250 ms, -3 gives 0.
  auto millis = [&](std::string_view key) -> Duration {
    std::int64_t n = server::configInt(cfg, key);
    return n >= 1 ? Duration(std::chrono::milliseconds(n)) : Duration(0);
  };
  s.pollInterval = millis("VELMARDB_JOBQDSYNC_POLL_MS");
  s.idleMaxInterval = millis("VELMARDB_JOBQDSYNC_IDLE_MAX_MS");
  s.disableNotify = server::configBool(cfg, "VELMARDB_JOBQDSYNC_DISABLE_NOTIFY");
  s.archiveSegSize = std::max<std::int64_t>(0, server::configInt(cfg, "VELMARDB_ARCHIVE_SEGMENT_SIZE"));
  s.archiveRowGroupBytes = server::configInt(cfg, "VELMARDB_ARCHIVE_ROW_GROUP_BYTES");
  s.archiveCatAttrs = canonicalAttrList(cfg.Get("VELMARDB_ARCHIVE_CATEGORICAL_ATTRS").value_or(""));
  s.archiveValAttrs = canonicalAttrList(cfg.Get("VELMARDB_ARCHIVE_VALUE_ATTRS").value_or(""));
  s.schemaRequireAttrs = server::resolveSchemaRequireAttrs(cfg, "");
  s.historySchemaRequireAttrs = server::resolveSchemaRequireAttrs(cfg, "CompletionDate");
  s.epochSchemaRequireAttrs = server::resolveSchemaRequireAttrs(cfg, "VacateReasonCode");
  // The common limit is handed to the history, epoch and job_metrics lookups as the value to use
  // when their own key gives none.
  const std::uint64_t cap = server::configBytes(cfg, "VELMARDB_ARCHIVE_MAX_BYTES");
  s.historyMaxBytes = clampBytes(server::configBytesOr(cfg, "VELMARDB_HISTORY_MAX_BYTES", cap));
  s.epochMaxBytes = clampBytes(server::configBytesOr(cfg, "VELMARDB_EPOCH_HISTORY_MAX_BYTES", cap));
  s.mirrored = resolveMirroredJobqd(cfg, id);

  s.metricsEnabled = server::configBool(cfg, "VELMARDB_JOB_METRICS");
  s.metricsAttrs = canonicalAttrList(cfg.Get("VELMARDB_JOB_METRICS_ATTRS").value_or(""));
  s.metricsCatAttrs = canonicalAttrList(cfg.Get("VELMARDB_JOB_METRICS_CATEGORICAL_ATTRS").value_or(""));
  if (auto [bytes, ok] = server::configSegmentBytes(cfg, "VELMARDB_JOB_METRICS_SEGMENT_SIZE"); ok) {
    s.metricsSegSize = clampBytes(bytes);
  } else {
    bad.push_back(reported(cfg, "VELMARDB_JOB_METRICS_SEGMENT_SIZE"));
  }
  if (auto [secs, ok] = server::configSeconds(cfg, "VELMARDB_JOB_METRICS_MAX_AGE"); ok) {
    s.metricsMaxAge = static_cast<double>(secs);
  } else {
    bad.push_back(reported(cfg, "VELMARDB_JOB_METRICS_MAX_AGE"));
  }
  if (auto [secs, ok] = server::configSeconds(cfg, "VELMARDB_JOB_METRICS_MIN_INTERVAL"); ok) {
    s.metricsMinInterval = std::chrono::seconds(secs);
  } else {
    bad.push_back(reported(cfg, "VELMARDB_JOB_METRICS_MIN_INTERVAL"));
  }
  // The default is put in first, so a value that does not parse, or a 0, is reported and the
  // heartbeat still has a usable interval.
  s.syncStatusInterval = server::kDefaultHeartbeatInterval;
  if (!trimmedValue(cfg, "VELMARDB_SYNCSTATUS_INTERVAL").empty()) {
    auto [secs, ok] = server::configSeconds(cfg, "VELMARDB_SYNCSTATUS_INTERVAL");
    if (ok && secs > 0) {
      s.syncStatusInterval = std::chrono::seconds(secs);
    } else {
      bad.push_back(reported(cfg, "VELMARDB_SYNCSTATUS_INTERVAL"));
    }
  }
  s.metricsMaxBytes = clampBytes(server::configBytesOr(cfg, "VELMARDB_JOB_METRICS_MAX_BYTES", cap));
  s.metricsGroupSchemas = !server::configBoolDefaultTrueIsFalse(cfg, "VELMARDB_JOB_METRICS_GROUP_SCHEMAS");
  auto [derived, missing] = resolveDerivedColumns(cfg);
  s.metricsDerived = canonicalDerived(derived);
  // A listed column without an expression has no value to quote, so it is reported under its full
  // key as "<unset>".
  for (const auto& name : missing) bad.push_back("VELMARDB_JOB_METRICS_DERIVED_" + base::AsciiUpper(name) + "=<unset>");
  return {s, bad};
}

// ---- tasks ----

// The launch's tasks: each a thread, all joined by wait. Joining, rather than
// counting down, also waits for what a task's captures release on its way out.
class jobqdSyncManager::taskCounter {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the counter joins before
  // its vector goes.
  ~taskCounter() { wait(); }
  void start(std::function<void()> body) {
    std::lock_guard l(mu_);
    threads_.emplace_back(std::move(body));
  }
  // Takes the threads out under the lock and joins them without it, so that a running task can
  // still call start. The loop repeats until a pass finds none, which also catches tasks started
  // by tasks. A task must not call this itself, since it would be joining its own thread.
  void wait() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard l(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// What a launch has built, moved into the manager once the launch has succeeded. Members are
// destroyed in reverse order, so tasks, being last, goes first: when it is the last reference, the
// threads are joined before the sync objects here are released.
struct jobqdSyncManager::launched {
  std::vector<server::StatusSourcePtr> sources;
  // Keyed by the operator's target name ("jobs", "history", "epoch"), while histSyncs is keyed by
  // archive name, where the epoch one is "epoch_history".
  std::map<std::string, std::function<void()>, std::less<>> resyncers;
  std::map<std::string, std::shared_ptr<HistorySync>, std::less<>> histSyncs;
  std::shared_ptr<taskCounter> tasks;
};

// Starts nothing; mirroring begins with apply. The effective user id, the federation settings and
// the process identity can be supplied through the options, and the process's own are filled in
// where they are not.
jobqdSyncManager::jobqdSyncManager(base::ContextPtr parent, rovel::db::Catalog& catalog, server::TableOwners owners,
                                   std::shared_ptr<logging::Logger> logger, Options options)
    : parent_(std::move(parent)),
      catalog_(catalog),
      owners_(std::move(owners)),
      logger_(logger ? std::move(logger) : logging::DefaultLogger()),
      options_(std::move(options)) {
  if (!options_.euid) options_.euid = [] { return ::geteuid(); };
  if (!options_.federation) {
    options_.federation = [](const Config& c) -> base::Result<federate::federationSettings> {
      VELMAR_ASSIGN_OR_RETURN(auto r, federate::resolveFederationSettings(c));
      return std::move(r.settings);
    };
  }
  if (!options_.identity) options_.identity = systemIdentity();
}

// Tailer tasks capture this for the logger, so they must be joined before the members are
// destroyed.
jobqdSyncManager::~jobqdSyncManager() { Stop(); }

void jobqdSyncManager::startTask(const std::shared_ptr<taskCounter>& tasks, std::function<void()> body) {
  tasks->start(std::move(body));
}

// Runs a tailer as a task whose failure stays its own. An exception that left the thread's
// function would end the whole process, so it is caught and logged here. Cancellation and an
// expired deadline are the ordinary ways to stop and are not reported. A tailer that has ended is
// not started again by this function; a new launch does that.
void jobqdSyncManager::runGuardedTailer(const std::shared_ptr<taskCounter>& tasks, const base::ContextPtr& ctx,
                                        const std::string& name,
                                        std::function<base::Status(const base::ContextPtr&)> run) {
  startTask(tasks, [this, ctx, name, run = std::move(run)] {
    try {
      auto st = run(ctx);
      if (!st && !base::Is(st.error(), base::ErrCanceled) && !base::Is(st.error(), base::ErrDeadlineExceeded)) {
        logger_->Warn(logging::General, "jobqd-sync tailer exited with error", "tailer", name, "err", st.error());
      }
    } catch (const std::exception& e) {
      logger_->Error(logging::General, "jobqd-sync tailer panicked; stopping it, daemon stays up", "tailer", name,
                     "panic", e.what(), "stack", "not recorded");
    } catch (...) {
      logger_->Error(logging::General, "jobqd-sync tailer panicked; stopping it, daemon stays up", "tailer", name,
                     "panic", "unknown exception", "stack", "not recorded");
    }
  });
}

// ---- apply ----

base::Status jobqdSyncManager::apply(const Config& cfg) {
  // Resolving needs no lock, and unusable values are logged even when the settings turn out
  // unchanged.
  auto [next, bad] = resolveJobqdSyncSettings(cfg, *options_.identity);
  for (const auto& knob : bad) {
    logger_->Error(logging::General, "jobqd-sync: unparseable configuration value, ignoring it", "knob", knob);
  }
  std::lock_guard l(mu_);
  // Equal settings leave the running tasks alone. This also covers a sync that was off and stays
  // off, as both sides are then default settings.
  if (next == current_) return {};
  const NameList owned = ownedTables(next);
  if (next.enabled) {
    // Settings that do not resolve make no hub, so they do not stop mirroring.
    if (auto fed = options_.federation(cfg); fed) {
      VELMAR_TRY(federate::checkFederationExclusive(*fed, cfg));
    }
    VELMAR_TRY(server::jobqdSyncGuardEUID(options_.euid()));
    // This and the checks around it return before stopLocked, so a configuration refused here
    // leaves the previous launch running.
    if (next.jobLog.empty() && next.histFile.empty() && next.epochFile.empty()) {
      return std::unexpected(base::Error::New(
          "VELMARDB_SYNC_JOBQD is set but none of JOB_QUEUE_LOG, HISTORY, or JOB_EPOCH_HISTORY is configured"));
    }
    const std::string owner(kOwner);
    // Claims the old and the new tables together, because the old tasks go on writing until
    // stopLocked has joined them. Going from history to epoch claims syncstatus, history and
    // epoch_history here, and the Set below then narrows that to syncstatus and epoch_history.
    if (auto st = owners_.Claim(owner, server::unionTables(owners_.Held(owner), owned)); !st) {
      return std::unexpected(base::Error::Wrap("jobqd-sync", st.error()));
    }
  }
  // From here on the old launch is gone. The new one starts after the old threads are joined, so
  // two tailers never write the same table.
  stopLocked();
  owners_.Set(std::string(kOwner), next.enabled ? owned : NameList{});
  if (!next.enabled) return {};

  auto [name, address] = next.mirrored.current();
  // The name in use may differ from the configured one; the rule logged then points to the address
  // file as its source.
  logger_->Info(logging::General, "jobqd-sync: mirrored jobqd", "name", name, "rule",
                name != next.mirrored.name ? std::string("the Name in the jobqd's address file") : next.mirrored.rule,
                "address", address, "address_file", next.mirrored.addrFile, "address_found", !address.empty());

  auto [ctx, cancel] = base::Context::WithCancel(parent_);
  auto got = launch(ctx, cancel, next);
  if (!got) {
    cancel();
    // Gives up the tables of the failed launch. current_ was reset by stopLocked and stays so,
    // which makes the next apply with the same enabled settings try again instead of returning
    // early.
    owners_.Set(std::string(kOwner), {});
    return std::unexpected(got.error());
  }
  cancel_ = cancel;
  done_ = got->tasks;
  sources_ = std::move(got->sources);
  resyncers_ = std::move(got->resyncers);
  histSyncs_ = std::move(got->histSyncs);
  current_ = next;
  return {};
}

// Requires mu_ to be held. The cancel must come before the wait, since the tasks run until their
// context ends. Both are empty before the first launch, so this can be called at any time and
// repeatedly. Resetting current_ marks the manager as stopped.
void jobqdSyncManager::stopLocked() {
  if (cancel_) cancel_();
  if (done_) done_->wait();
  cancel_ = nullptr;
  done_.reset();
  sources_.clear();
  resyncers_.clear();
  histSyncs_.clear();
  current_ = jobqdSyncSettings{};
}

void jobqdSyncManager::Stop() {
  std::lock_guard l(mu_);
  stopLocked();
  // Released after the join, when no task of this manager writes the tables any more.
  owners_.Set(std::string(kOwner), {});
}

std::vector<server::StatusSourcePtr> jobqdSyncManager::Sources() {
  std::lock_guard l(mu_);
  return sources_;
}

// Gives nothing when the sync is off or no name was resolved. The mirrored entry is copied so that
// current() runs without the lock.
std::optional<server::Mirrored> jobqdSyncManager::Mirrored() {
  mirroredJobqd m;
  {
    std::lock_guard l(mu_);
    if (!current_.enabled || current_.mirrored.name.empty()) return std::nullopt;
    m = current_.mirrored;
  }
  auto [name, address] = m.current();
  return server::Mirrored{name, address};
}

base::Status jobqdSyncManager::Resync(std::string_view target) {
  // The function is copied under the lock and called without it. The copy holds a shared pointer
  // to its sync, which stays alive even if an apply replaces the launch in between.
  std::function<void()> r;
  {
    std::lock_guard l(mu_);
    if (auto it = resyncers_.find(target); it != resyncers_.end()) r = it->second;
  }
  if (!r) {
    return std::unexpected(base::Error::New(fmt::format(
        "no such jobqd-sync target {} (want jobs, history, or epoch, and it must be enabled)", base::Quote(target))));
  }
  r();
  return {};
}

// Empties a table where that makes sense and otherwise explains the refusal. The name is matched
// in lower case, so "History" works. The history archives are handled by their sync object, which
// owns the position in the source file; emptying the archive alone would leave that position past
// the records.
base::Result<std::string> jobqdSyncManager::Truncate(const base::ContextPtr& ctx, std::string_view table) {
  const std::string name = base::AsciiLower(table);
  std::shared_ptr<HistorySync> hs;
  bool metricsOn = false;
  Duration beat{};
  {
    std::lock_guard l(mu_);
    if (auto it = histSyncs_.find(name); it != histSyncs_.end()) hs = it->second;
    metricsOn = !current_.jobLog.empty() && current_.metricsEnabled;
  }
  // Takes mu_ itself, so it is called after the block above has released it.
  beat = heartbeatInterval();
  if (hs) {
    VELMAR_TRY(hs->Truncate(ctx));
    return fmt::format("{} truncated; jobqd sync is re-reading its file from the start", name);
  }
  // Samples have no file to be read from again, so unlike the history archives the emptied data
  // does not come back. With sampling off the name falls through to the last refusal.
  if (name == "job_metrics" && metricsOn) {
    auto [archive, found] = catalog_.ArchiveTable(name);
    if (!found || !archive) return std::unexpected(base::Error::New(fmt::format("the {} archive does not exist", name)));
    archive->Truncate();
    logger_->Warn(logging::General, "jobqd-sync: job_metrics archive truncated by operator");
    return fmt::format("{} truncated; sampling continues from now (past samples are not re-derived)", name);
  }
  if (name == "syncstatus") {
    return std::unexpected(base::Error::New(fmt::format(
        "table {} holds the one heartbeat row jobqd sync rewrites every {} for a federation hub; there is nothing "
        "to empty, and it would be rewritten at the next heartbeat",
        base::Quote(name), base::FormatDuration(beat))));
  }
  if (std::find(kQueueTables.begin(), kQueueTables.end(), name) != kQueueTables.end()) {
    return std::unexpected(base::Error::New(fmt::format(
        "table {} is mirrored from job_queue.log by jobqd sync and cannot be emptied on its own (it would only hide "
        "jobs until the jobqd next touched them); run `.resync jobs` to rebuild it from the current log",
        base::Quote(name))));
  }
  return std::unexpected(
      base::Error::New(fmt::format("table {} is not maintained by jobqd sync", base::Quote(table))));
}

// When nothing is running the interval may be zero, and the default is given instead.
Duration jobqdSyncManager::heartbeatInterval() {
  std::lock_guard l(mu_);
  return current_.syncStatusInterval > Duration(0) ? current_.syncStatusInterval
                                                   : Duration(server::kDefaultHeartbeatInterval);
}

jobqdSyncSettings jobqdSyncManager::current() {
  std::lock_guard l(mu_);
  return current_;
}

// ---- launch ----

namespace {

// Builds the path of a saved position: "/x" and "jobs.pos" give "/x/jobqdsync/jobs.pos". Without a
// directory there is no store, and the caller passes on a null pointer.
std::shared_ptr<PositionStore> positionStore(const jobqdSyncSettings& s, std::string_view file) {
  if (s.posDir.empty()) return nullptr;
  return std::make_shared<FileStore>(s.posDir + "/jobqdsync/" + std::string(file));
}

// The last branch serves epoch_history, so a new kind of archive needs a branch of its own.
// Metrics have their own segment size, while the two history kinds share one. Byte and age limits
// are not part of this; launch sets them on the archive.
rovel::db::ArchiveConfig archiveConfigFor(const std::string& name, const jobqdSyncSettings& s,
                                          const tableIndexSet& set) {
  rovel::db::ArchiveConfig c;
  c.RowGroupBytes = s.archiveRowGroupBytes;
  c.CategoricalAttrs = set.categorical;
  c.ValueAttrs = set.value;
  if (name == "job_metrics") {
    c.SegmentSize = s.metricsSegSize;
    c.ZoneAttrs = {"SampleTime", "ClusterId"};
    c.GroupSchemaCount = s.metricsGroupSchemas ? 0 : -1;
  } else if (name == "history") {
    c.SegmentSize = s.archiveSegSize;
    c.ZoneAttrs = {"CompletionDate", "EnteredHistoryTime"};
    c.SchemaRequireAttrs = split(s.historySchemaRequireAttrs);
  } else {
    c.SegmentSize = s.archiveSegSize;
    c.ZoneAttrs = {"EpochWriteDate", "EnteredHistoryTime"};
    c.SchemaRequireAttrs = split(s.epochSchemaRequireAttrs);
  }
  return c;
}

}  // namespace

// Builds everything for one run of the mirror under ctx. Any error return goes through the guard
// below, so the caller gets either a full launch or none. Tables come before the tailers that fill
// them, and the heartbeat writer comes last because it copies the finished list of sources.
base::Result<jobqdSyncManager::launched> jobqdSyncManager::launch(const base::ContextPtr& ctx,
                                                                  const base::CancelFunc& cancel,
                                                                  const jobqdSyncSettings& s) {
  launched out;
  out.tasks = std::make_shared<taskCounter>();
  // On an early return the tasks already started end with ctx, cancelled
  // here before the counter (going out with `out`) joins them.
  bool ok = false;
  struct onFailure {
    const bool& ok;
    const base::CancelFunc& cancel;
    ~onFailure() {
      if (!ok) cancel();
    }
  } guard{ok, cancel};
  auto syncstatus = catalog_.CreateTableOpts("syncstatus", {});
  if (!syncstatus) return std::unexpected(base::Error::Wrap("jobqd-sync: creating syncstatus table", syncstatus.error()));

  auto createTable = [&](std::string_view name) -> base::Result<std::shared_ptr<rovel::db::DB>> {
    auto t = catalog_.CreateTableOpts(name, {});
    if (!t) return std::unexpected(base::Error::Wrap(fmt::format("jobqd-sync: creating {} table", name), t.error()));
    return *t;
  };

  if (!s.jobLog.empty()) {
    VELMAR_ASSIGN_OR_RETURN(auto jobs, createTable("jobs"));
    applySchemaRequire("jobs", split(s.schemaRequireAttrs),
                       [jobs](const NameList& n) { return jobs->SetSchemaRequireAttrs(n); });
    // Gets the context and the task counter, so that any work it leaves running is cancelled and
    // joined with the tailers.
    reconcileTableIndexes(ctx, jobs, "jobs", jobsIndexSet(s), out.tasks);
    std::map<std::string, std::shared_ptr<rovel::db::DB>> t;
    for (std::size_t i = 1; i < kQueueTables.size(); ++i) {
      VELMAR_ASSIGN_OR_RETURN(t[std::string(kQueueTables[i])], createTable(kQueueTables[i]));
    }
    // Filled in even when sampling is off; Archive is then left as it was constructed.
    JobMetricsConfig mc;
    mc.Extra = split(s.metricsAttrs);
    mc.Derived = parseDerived(s.metricsDerived);
    mc.MinInterval = s.metricsMinInterval;
    mc.MarkStore = positionStore(s, "jobmetrics.pos");
    if (s.metricsEnabled) {
      const tableIndexSet set = jobMetricsIndexSet(s);
      // Must precede the JobSync below, whose configuration takes the archive along.
      auto archive = catalog_.CreateArchiveTable("job_metrics", archiveConfigFor("job_metrics", s, set));
      if (!archive) {
        return std::unexpected(base::Error::Wrap("jobqd-sync: creating job_metrics archive", archive.error()));
      }
      reconcileArchiveIndexes(ctx, *archive, "job_metrics", set, out.tasks);
      applyArchiveRowGroupBytes(**archive, "job_metrics", s);
      // The last argument names the attribute whose order decides what goes first when the limit
      // is reached.
      applyArchiveMaxBytes(**archive, "job_metrics", s.metricsMaxBytes, "SampleTime");
      applyArchiveMaxAge(**archive, "job_metrics", s.metricsMaxAge);
      mc.Archive = *archive;
      logger_->Info(logging::General, "jobqd-sync: sampling job resource usage", "archive", "job_metrics",
                    "extra_attrs", s.metricsAttrs, "min_interval_seconds",
                    std::chrono::duration<double>(s.metricsMinInterval).count());
    }
    JobSyncConfig jc;
    jc.Path = s.jobLog;
    jc.Interval = s.pollInterval;
    jc.IdleMax = s.idleMaxInterval;
    jc.NoNotify = s.disableNotify;
    jc.Users = t["users"];
    jc.Jobsets = t["jobsets"];
    jc.Clusters = t["clusters"];
    jc.Header = t["header"];
    jc.ClusterPrivate = t["clusterprivate"];
    jc.LogMeta = t["logmeta"];
    jc.Store = positionStore(s, "jobs.pos");
    jc.SaveInterval = s.saveInterval;
    jc.Metrics = std::move(mc);
    auto js = std::make_shared<JobSync>(jobs, std::move(jc));
    // The task, the list of sources and the resync function share ownership of js, so it lasts as
    // long as the longest of them.
    runGuardedTailer(out.tasks, ctx, "jobs", [js](const base::ContextPtr& c) { return js->Run(c); });
    out.sources.push_back(js);
    out.resyncers["jobs"] = [js] { js->Resync(); };
    logger_->Info(logging::General, "jobqd-sync: mirroring job_queue.log", "file", s.jobLog, "tables",
                  "jobs,users,jobsets,clusters,header,clusterprivate,logmeta");
  }

  // The differences between the two history mirrors, so that one loop sets up both. archive names
  // the table and is the key for Truncate, target is the name Resync accepts, and tailer appears
  // in log messages. For epochs these are "epoch_history", "epoch" and "epoch".
  struct histKind {
    bool epoch;
    std::string file, archive, tailer, target, pos, schema, evictBy, createErr, logMsg;
    std::int64_t cap;
  };
  std::vector<histKind> kinds;
  if (!s.histFile.empty()) {
    kinds.push_back({false, s.histFile, "history", "history", "history", "history.pos", s.historySchemaRequireAttrs,
                     "EnteredHistoryTime", "jobqd-sync: creating history archive", "jobqd-sync: tailing history file",
                     s.historyMaxBytes});
  }
  if (!s.epochFile.empty()) {
    kinds.push_back({true, s.epochFile, "epoch_history", "epoch", "epoch", "epoch.pos", s.epochSchemaRequireAttrs,
                     "EpochWriteDate", "jobqd-sync: creating epoch archive",
                     "jobqd-sync: tailing epoch history file", s.epochMaxBytes});
  }
  for (const auto& k : kinds) {
    const tableIndexSet set = k.epoch ? epochHistoryIndexSet(s) : historyIndexSet(s);
    auto archive = catalog_.CreateArchiveTable(k.archive, archiveConfigFor(k.archive, s, set));
    if (!archive) return std::unexpected(base::Error::Wrap(k.createErr, archive.error()));
    reconcileArchiveIndexes(ctx, *archive, k.archive, set, out.tasks);
    applyArchiveRowGroupBytes(**archive, k.archive, s);
    // The callback captures the archive's pointer by value, so it does not depend on this loop's
    // local variable.
    applySchemaRequire(k.archive, split(k.schema),
                       [a = *archive](const NameList& n) { return a->SetSchemaRequireAttrs(n); });
    applyArchiveMaxBytes(**archive, k.archive, k.cap, k.evictBy);
    // The callbacks below hold the logger itself rather than the manager.
    std::shared_ptr<logging::Logger> log = logger_;
    std::function<void(const ResyncEvent&)> onResync;
    if (k.epoch) {
      // Logged as an error because records rotated out of the file can no longer be read from it.
      // The history version also gives the oldest completion still available, which bounds the
      // gap.
      onResync = [log](const ResyncEvent& e) {
        log->Error(logging::General, "jobqd-sync: epoch durability gap; run-instance records lost to rotation",
                   "reason", e.Reason);
      };
    } else {
      onResync = [log](const ResyncEvent& e) {
        log->Error(logging::General, "jobqd-sync: history durability gap; completed jobs lost to rotation", "reason",
                   e.Reason, "oldest_available_completion", e.OldestAvailableCompletion);
      };
    }
    // Both factories must keep the same signature, as one pointer stands for either.
    auto make = k.epoch ? &HistorySync::NewJobEpochSync : &HistorySync::NewHistorySync;
    std::shared_ptr<HistorySync> hs = make(*archive, k.file, s.pollInterval, s.idleMaxInterval, s.disableNotify,
                                           base::LogSink{}, positionStore(s, k.pos), onResync);
    runGuardedTailer(out.tasks, ctx, k.tailer, [hs](const base::ContextPtr& c) { return hs->Run(c); });
    out.sources.push_back(hs);
    out.resyncers[k.target] = [hs] { hs->Resync(); };
    out.histSyncs[k.archive] = hs;
    logger_->Info(logging::General, k.logMsg, "file", k.file, "archive", k.archive);
  }

  auto writer = std::make_shared<server::Writer>();
  writer->Table = *syncstatus;
  // The launch's own sources are copied once, whereas moreSources is asked on each call, so
  // sources added elsewhere later still show up. It runs on the heartbeat task, which apply and
  // Stop join while holding mu_, so it must not call a manager method that takes that lock.
  writer->Sources = [sources = out.sources, more = options_.moreSources] {
    std::vector<server::StatusSourcePtr> all = sources;
    if (more) {
      for (auto& m : more()) all.push_back(std::move(m));
    }
    return all;
  };
  // Evaluated at each call instead of once here, so the heartbeat can follow a jobqd whose name or
  // address changes.
  writer->Mirrored = [m = s.mirrored] { return m.current(); };
  writer->Interval = s.syncStatusInterval;
  std::tie(writer->Version, writer->RovelVersion) = server::buildIdentity();
  writer->Logger = logger_;
  startTask(out.tasks, [writer, ctx] { writer->Run(ctx); });
  // Set after the last step that can fail. Were it left false, the guard would cancel the context
  // of the tasks just started.
  ok = true;
  return out;
}

}  // namespace jobqdsync
