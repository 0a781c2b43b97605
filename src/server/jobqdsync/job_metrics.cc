/*
 * Turns changes to job attributes into metric samples and appends them to an archive. note and
 * noteDelete mark a job as pending when a watched attribute really changes; collect then builds at
 * most one sample per pending job from its current record, with rates worked out against that
 * job's previous observation. collect leaves prev_ and ended_ alone and returns the changes
 * instead, so later rates are right only if the caller hands them to applyUpdates. flush appends
 * the samples unless the stored log position shows that this stretch of the log was already
 * handled.
 */
#include "server/jobqdsync/job_metrics.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "rovel/db/archive.h"
#include "rovel/db/txn.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "rovel/value.h"
#include "server/jobqdsync/queue_log.h"
#include "server/jobqdsync/routing.h"

namespace jobqdsync {

namespace {

struct ClassEntry {
  const char* name;
  int cls;
};

// The attributes every sample copies. Class 0 describes the job; 2 and 3 are
// counters rates derive from; 1 and 4 are gauges.
constexpr ClassEntry kClassTable[] = {
    {"ClusterId", 0}, {"ProcId", 0}, {"GlobalJobId", 0}, {"Owner", 0}, {"User", 0}, {"RemoteHost", 0},
    {"JobStatus", 0}, {"JobUniverse", 0}, {"JobCurrentStartExecutingDate", 0}, {"NumJobStarts", 0},
    {"NumShadowStarts", 0}, {"RequestCpus", 0}, {"RequestMemory", 0}, {"RequestDisk", 0}, {"RequestGpus", 0},
    {"TotalSuspensions", 0}, {"StatsLifetimeStarter", 0},
    {"MemoryUsage", 1}, {"ResidentSetSize", 1}, {"ProportionalSetSize", 1}, {"ImageSize", 1}, {"DiskUsage", 1},
    {"ScratchDirFileCount", 1},
    {"RemoteUserCpu", 2}, {"RemoteSysCpu", 2}, {"BlockReadBytes", 2}, {"BlockWriteBytes", 2}, {"BlockReads", 2},
    {"BlockWrites", 2}, {"NetworkIn", 2}, {"NetworkOut", 2}, {"JobCpuInstructions", 2},
    {"CumulativeRemoteUserCpu", 3}, {"CumulativeRemoteSysCpu", 3}, {"BytesSent", 3}, {"BytesRecvd", 3},
    {"CumulativeSuspensionTime", 3}, {"CommittedTime", 3}, {"CommittedSlotTime", 3},
    {"CumulativeTransferTime", 3},
    {"CurrentResidentSetSize", 4}, {"IOWait", 4}, {"JobVMCpuUtilization", 4}, {"CpusUsage", 4},
    {"GPUsAverageUsage", 4}, {"RecentBlockReadBytes", 4}, {"RecentBlockWriteBytes", 4}, {"RecentBlockReads", 4},
    {"RecentBlockWrites", 4}, {"RecentStatsLifetimeStarter", 4},
};

struct TriggerEntry {
  sampleTrigger t;
  std::vector<const char*> names;
};

// These entries take precedence over kClassTable in candidateTrigger, so JobStatus and
// StatsLifetimeStarter cause samples although their class is 0.
const std::vector<TriggerEntry>& triggerTable() {
  static const std::vector<TriggerEntry> t = {
      {sampleTrigger::periodic, {"StatsLastUpdateTimeStarter", "StatsLifetimeStarter"}},
      {sampleTrigger::terminal,
       {"ExitCode", "ExitBySignal", "ExitSignal", "ExitReason", "JobExitStatus", "TerminationPending",
        "RemoveReason", "HoldReason", "HoldReasonCode", "VacateReason", "LastVacateTime"}},
      {sampleTrigger::checkpoint, {"JobCheckpointNumber", "LastCheckpointTime", "NumCkpts"}},
      {sampleTrigger::status,
       {"JobStatus", "TransferringInput", "TransferringOutput", "TransferQueued", "LastSuspensionTime",
        "NumJobStarts", "NumShadowStarts", "JobCurrentStartExecutingDate", "JobCurrentReconnectAttempt"}},
  };
  return t;
}

// A rate is the summed growth of its sources divided by the interval. If RemoteUserCpu goes from
// 100 to 150 and RemoteSysCpu from 10 to 20 in 60 seconds, CpuUtil is 60 / 60 = 1.
struct RateEntry {
  const char* column;
  std::vector<const char*> sources;
};

const std::vector<RateEntry>& rateTable() {
  static const std::vector<RateEntry> t = {
      {"CpuUtil", {"RemoteUserCpu", "RemoteSysCpu"}}, {"BlockReadRate", {"BlockReadBytes"}},
      {"BlockWriteRate", {"BlockWriteBytes"}},        {"BlockReadOpRate", {"BlockReads"}},
      {"BlockWriteOpRate", {"BlockWrites"}},          {"NetworkInRate", {"NetworkIn"}},
      {"NetworkOutRate", {"NetworkOut"}},             {"InstructionRate", {"JobCpuInstructions"}},
      {"BytesSentRate", {"BytesSent"}},               {"BytesRecvdRate", {"BytesRecvd"}},
  };
  return t;
}

// The column is num * scale / den. For CurrentMemUtil, 2097152 * 0.0009765625 / 4096 gives 0.5.
struct RatioEntry {
  const char* column;
  const char* num;
  const char* den;
  double scale;
};
constexpr RatioEntry kRatios[] = {
    {"MemUtil", "MemoryUsage", "RequestMemory", 1},
    {"CurrentMemUtil", "CurrentResidentSetSize", "RequestMemory", 0.0009765625},
    {"DiskUtil", "DiskUsage", "RequestDisk", 1},
};

// Plain ASCII lower-casing for short ASCII names, full Unicode otherwise; the
// names compared here are all ASCII, so a non-ASCII name never matches anyway.
std::string fold(std::string_view s) { return base::AsciiLower(s); }

// Keys are folded, so callers must fold a name before looking it up; the same holds for
// triggerByFold and builtinFold.
const std::map<std::string, int>& classByFold() {
  static const std::map<std::string, int> m = [] {
    std::map<std::string, int> out;
    for (const auto& e : kClassTable) out[fold(e.name)] = e.cls;
    return out;
  }();
  return m;
}

const std::map<std::string, sampleTrigger>& triggerByFold() {
  static const std::map<std::string, sampleTrigger> m = [] {
    std::map<std::string, sampleTrigger> out;
    for (const auto& e : triggerTable()) {
      for (const char* n : e.names) out.emplace(fold(n), e.t);
    }
    return out;
  }();
  return m;
}

// Names a derived column may not take, since it would overwrite a column the sample already has.
const std::set<std::string>& builtinFold() {
  static const std::set<std::string> s = [] {
    std::set<std::string> out;
    for (const auto& e : kClassTable) out.insert(fold(e.name));
    for (const auto& r : rateTable()) out.insert(fold(r.column));
    for (const auto& r : kRatios) out.insert(fold(r.column));
    for (const char* n : {"GpuUtil", "SampleTime", "SampleInterval", "SampleIntervalClock", "SampleTrigger",
                          "SampleBaseline", "LogSeq", "RunInstanceID", "Key"}) {
      out.insert(fold(n));
    }
    return out;
  }();
  return s;
}

// The suffix match is case-sensitive and needs at least one character in front, so "DiskUsage"
// matches and plain "Usage" does not.
bool isUsageAttr(std::string_view name) {
  for (std::string_view suf : {"Usage", "AverageUsage"}) {
    if (name.size() > suf.size() && name.substr(name.size() - suf.size()) == suf) return true;
  }
  return false;
}

std::optional<double> number(const rovel::Value& v) {
  if (v.IsInteger()) return static_cast<double>(*v.IntValue());
  if (v.IsReal()) return v.AsReal();
  return std::nullopt;
}

// Stricter than number: a real such as 3.0 gives nullopt, so run numbers, statuses and timestamps
// must be true integers.
std::optional<std::int64_t> integer(const rovel::Value& v) {
  if (v.IsInteger()) return *v.IntValue();
  return std::nullopt;
}

// Undefined and error results fail this test, which is how an attribute the job lacks stays out of
// the sample.
bool storable(const rovel::Value& v) { return v.IsInteger() || v.IsReal() || v.IsString() || v.IsBool(); }

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view String(sampleTrigger t) {
  switch (t) {
    case sampleTrigger::chirp: return "chirp";
    case sampleTrigger::update: return "update";
    case sampleTrigger::periodic: return "periodic";
    case sampleTrigger::status: return "status";
    case sampleTrigger::checkpoint: return "checkpoint";
    case sampleTrigger::terminal: return "terminal";
    default: return "none";
  }
}

std::string_view String(intervalClock c) {
  switch (c) {
    case intervalClock::starter: return "starter";
    case intervalClock::lifetime: return "lifetime";
    default: return "ingest";
  }
}

// Writes the position as JSON, such as {"seq":3,"offset":120}, and leaves out ts when it is zero.
std::string encodeMark(const logPos& p) {
  std::string out = fmt::format(R"({{"seq":{},"offset":{})", p.Seq, p.Offset);
  if (p.TS != 0) out += fmt::format(R"(,"ts":{})", p.TS);
  out.push_back('}');
  return out;
}

// Unknown keys are ignored and missing ones keep their defaults, but one known key with a bad
// value rejects the whole mark. Parsing runs with exceptions off, so broken JSON arrives as a
// discarded document.
base::Result<logPos> decodeMark(std::string_view bytes) {
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(base::Error::New("job metrics: malformed mark"));
  logPos p;
  for (const auto& [k, v] : doc.items()) {
    std::int64_t* dst = k == "seq" ? &p.Seq : k == "offset" ? &p.Offset : k == "ts" ? &p.TS : nullptr;
    if (!dst) continue;
    if (!v.is_number_integer()) return std::unexpected(base::Error::New("job metrics: malformed mark"));
    // Without this check, a number above INT64_MAX would turn into a negative position in the
    // conversion below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(base::Error::New("job metrics: malformed mark"));
    }
    *dst = v.get<std::int64_t>();
  }
  return p;
}

// Trims names and drops blanks and case variants, keeping the first spelling: {" Foo ", "foo", ""}
// becomes {"Foo"}.
std::vector<std::string> splitMetricAttrs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : list) {
    std::string t(trimSpace(raw));
    if (t.empty() || !seen.insert(fold(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Parses the configured columns once, so that build only has to evaluate them. A bad column goes
// into the second list with its reason and does not stop the others; one with a blank name or
// expression is skipped silently.
std::pair<std::vector<compiledDerived>, std::vector<std::string>> compileDerived(
    const std::vector<DerivedColumn>& columns) {
  std::vector<compiledDerived> out;
  std::vector<std::string> problems;
  for (const auto& c : columns) {
    std::string name(trimSpace(c.Name));
    std::string src(trimSpace(c.Expr));
    if (name.empty() || src.empty()) continue;
    if (builtinFold().contains(fold(name))) {
      problems.push_back(name + " (name is already a built-in column)");
      continue;
    }
    auto e = rovel::ParseExpr(src);
    if (!e) {
      problems.push_back(fmt::format("{} = {} ({})", name, base::Quote(src), e.error().message()));
      continue;
    }
    out.push_back({std::move(name), std::move(src), std::move(*e)});
  }
  return {std::move(out), std::move(problems)};
}

// Returns null when there is no archive, because flush uses archive_ without checking it.
std::unique_ptr<JobMetrics> JobMetrics::New(JobMetricsConfig cfg) {
  if (!cfg.Archive) return nullptr;
  return std::unique_ptr<JobMetrics>(new JobMetrics(std::move(cfg)));
}

// The minimum interval is cut to whole seconds, so 1500 ms becomes 1 and anything under a second
// turns throttling off. The clock can be supplied by the caller and falls back to system time.
JobMetrics::JobMetrics(JobMetricsConfig cfg)
    : archive_(std::move(cfg.Archive)),
      extra_(splitMetricAttrs(cfg.Extra)),
      minInterval_(std::chrono::duration_cast<std::chrono::seconds>(cfg.MinInterval).count()),
      now_(cfg.Now ? std::move(cfg.Now) : std::function<std::int64_t()>(systemNow)),
      store_(std::move(cfg.MarkStore)) {
  for (const auto& e : extra_) extraFold_.insert(fold(e));
  restoreMark();
  auto [compiled, problems] = compileDerived(cfg.Derived);
  derived_ = std::move(compiled);
  for (const auto& p : problems) base::LogError("job metrics: ignoring an unusable derived column", {{"column", p}});
}

// The first match wins: the trigger table, then counters and gauges, then configured extras, then
// the usage suffix. MemoryUsage gives update, while Owner, being class 0, gives none unless it is
// configured as an extra.
sampleTrigger JobMetrics::candidateTrigger(const std::string& attr) const {
  const std::string f = fold(attr);
  if (auto it = triggerByFold().find(f); it != triggerByFold().end()) return it->second;
  if (auto it = classByFold().find(f); it != classByFold().end() && it->second != 0) return sampleTrigger::update;
  if (extraFold_.contains(f)) return sampleTrigger::chirp;
  if (isUsageAttr(attr)) return sampleTrigger::update;
  return sampleTrigger::none;
}

// Records that the job had no earlier version. preAttr then finds nothing and does no lookup, so
// any watched attribute noted afterwards counts as a change.
void JobMetrics::resetPre(const std::string& key) { preimage_[key] = std::nullopt; }

// Reads the job's record on first use and caches it until the batch ends, so that later attributes
// are compared with the same earlier version. found tells a missing attribute from one with a null
// value. The returned pointer belongs to the cached record and must not be kept past discard,
// forget or resetPre.
const rovel::ast::Expr* JobMetrics::preAttr(rovel::db::Txn& reader, const std::string& key, const std::string& attr,
                                            bool& found) {
  auto it = preimage_.find(key);
  if (it == preimage_.end()) {
    auto row = reader.LookupRovel(key);
    it = preimage_.emplace(key, row && *row ? row : std::nullopt).first;
  }
  found = false;
  if (!it->second) return nullptr;
  const std::string f = fold(attr);
  for (const auto& a : (*it->second)->Attributes) {
    if (a && fold(a->Name) == f) {
      found = true;
      return a->Value.get();
    }
  }
  return nullptr;
}

void JobMetrics::note(rovel::db::Txn& reader, const std::string& key, const std::string& attr,
                      const std::string& valueText) {
  const sampleTrigger t = candidateTrigger(attr);
  if (t == sampleTrigger::none) return;
  // Triggers are ordered by strength and a job keeps its strongest, so a weaker or equal one can
  // skip the comparison. The order of the enum's values therefore matters here and in build's
  // throttle.
  if (auto it = pending_.find(key); it != pending_.end() && it->second >= t) return;
  bool found = false;
  const rovel::ast::Expr* old = preAttr(reader, key, attr, found);
  if (found) {
    const std::string oldText = old ? rovel::unparseExprString(old) : "undefined";
    bool same = oldText == valueText;
    if (!same) {
      // Texts that differ may still be the same expression, for instance in spacing. The new one
      // is parsed and printed back in the form the old one has, then compared again. Text that
      // does not parse counts as a change.
      if (auto parsed = rovel::parser::ParseExprOld(valueText)) same = rovel::unparseExprString(parsed->get()) == oldText;
    }
    if (same) {
      unchanged_++;
      return;
    }
  }
  pending_[key] = t;
}

void JobMetrics::noteDelete(rovel::db::Txn& reader, const std::string& key, const std::string& attr) {
  const sampleTrigger t = candidateTrigger(attr);
  if (t == sampleTrigger::none) return;
  if (auto it = pending_.find(key); it != pending_.end() && it->second >= t) return;
  bool found = false;
  (void)preAttr(reader, key, attr, found);
  // Deleting an attribute the job did not have changes nothing, so it is counted as unchanged.
  if (!found) {
    unchanged_++;
    return;
  }
  pending_[key] = t;
}

// Drops everything known about a job, including its ended run, so that a later job under the same
// key starts afresh.
void JobMetrics::forget(const std::string& key) {
  prev_.erase(key);
  pending_.erase(key);
  preimage_.erase(key);
  ended_.erase(key);
}

// Drops only the current batch's state. Previous observations and ended runs stay, since later
// batches still need them.
void JobMetrics::discard() {
  pending_.clear();
  preimage_.clear();
}

Collected JobMetrics::collect(rovel::db::Txn& reader, std::int64_t logSeq) {
  Collected out;
  for (const auto& [key, trigger] : pending_) {
    auto row = reader.LookupRovel(key);
    // A job whose record is gone by now gets no sample and no update.
    if (!row || !*row) continue;
    if (auto s = build(key, trigger, *row, logSeq, out.updates)) out.samples.push_back(std::move(s));
  }
  discard();
  return out;
}

// Builds one job's sample and queues the matching prevUpdate, or returns null with nothing queued.
// The checks that can refuse a sample come first, then the copied attributes, ratios, rates and
// derived columns.
std::shared_ptr<rovel::Rovel> JobMetrics::build(const std::string& key, sampleTrigger trigger,
                                                const rovel::ast::RovelPtr& rowTree, std::int64_t logSeq,
                                                std::vector<prevUpdate>& updates) {
  auto row = rovel::Rovel::NewView(rowTree);
  auto attr = [&](std::string_view n) { return row->EvaluateAttr(n); };
  auto shadow = integer(attr("NumShadowStarts"));
  if (!shadow || *shadow <= 0) return nullptr;
  // Runs are numbered from 0, so NumShadowStarts 3 means run 2. A job with no positive count has
  // not run and was turned away above.
  const std::int64_t run = *shadow - 1;
  auto starter = integer(attr("StatsLastUpdateTimeStarter"));
  const bool fromStarter = starter && *starter > 0;
  const std::int64_t sampleTime = fromStarter ? *starter : now_();
  const prevObservation* p = nullptr;
  if (auto it = prev_.find(key); it != prev_.end()) p = &it->second;
  const std::int64_t status = integer(attr("JobStatus")).value_or(0);
  // Once a run has had its terminal sample, later changes to it are only counted. With run 2
  // ended, run 2 is refused and run 3 goes through.
  if (auto it = ended_.find(key); it != ended_.end() && it->second >= run) {
    afterEnd_++;
    return nullptr;
  }
  const bool running = status == 2 || status == 6 || status == 7;
  // A job that is not running gets a sample only if an earlier one was taken, and that sample
  // closes the run. A missing status reads as 0 and so counts as not running.
  if (!running) {
    if (!p) return nullptr;
    trigger = sampleTrigger::terminal;
  } else if (trigger == sampleTrigger::terminal) {
    // A terminal attribute changed while the job is still running. Keeping the terminal trigger
    // would mark the run as ended and block the rest of its samples.
    trigger = sampleTrigger::status;
  }
  // Throttles only the weaker triggers, and only within the same run and status. With a minimum of
  // 60 and a previous sample at 1000, one at 1030 is dropped unless its trigger is stronger than
  // periodic. The previous observation stays as it was, so the next sample's rates cover the whole
  // gap.
  if (minInterval_ > 0 && p && trigger <= sampleTrigger::periodic && p->run == run && p->jobStatus == status &&
      sampleTime - p->sampleTime < minInterval_) {
    throttled_++;
    return nullptr;
  }
  auto s = rovel::Rovel::New();
  auto copy = [&](const std::string& n) {
    rovel::Value v = attr(n);
    if (storable(v)) s->InsertValue(n, v);
  };
  for (const auto& e : kClassTable) copy(e.name);
  for (const auto& e : extra_) copy(e);
  for (const std::string& n : row->GetAttributes()) {
    if (isUsageAttr(n)) copy(n);
  }
  s->InsertAttrString("Key", key);
  // The row may lack its ids, in which case they are taken from the key.
  if (auto k = parseJobKey(key)) {
    if (!s->Lookup("ClusterId")) s->InsertAttr("ClusterId", k->cluster);
    if (!s->Lookup("ProcId")) s->InsertAttr("ProcId", k->proc);
  }
  s->InsertAttr("SampleTime", sampleTime);
  s->InsertAttrString("SampleTrigger", std::string(String(trigger)));
  s->InsertAttr("LogSeq", logSeq);
  s->InsertAttr("RunInstanceID", run);
  if (!fromStarter) s->InsertAttrBool("SampleTimeFromIngest", true);
  for (const auto& r : kRatios) {
    auto n = number(attr(r.num));
    auto d = number(attr(r.den));
    if (n && d && *d > 0) s->InsertAttrFloat(r.column, *n * r.scale / *d);
  }
  // This sample's observation.
  prevObservation c;
  c.run = run;
  c.sampleTime = sampleTime;
  c.jobStatus = status;
  // Notes which clock timed this observation, the starter's own timestamp being preferred over its
  // lifetime counter. deriveRates refuses to mix clocks.
  if (fromStarter) {
    c.clock = intervalClock::starter;
  } else if (auto lt = number(attr("StatsLifetimeStarter"))) {
    c.clock = intervalClock::lifetime;
    c.lifetime = *lt;
  }
  for (const auto& e : kClassTable) {
    if (e.cls != 2 && e.cls != 3) continue;
    if (auto v = number(attr(e.name))) c.counters[e.name] = *v;
  }
  c.suspended = number(attr("CumulativeSuspensionTime")).value_or(0);
  if (auto start = number(attr("JobCurrentStartExecutingDate")); start && *start > 0) {
    c.elapsed = static_cast<double>(sampleTime) - *start;
  }
  if (auto g = number(attr("GPUsAverageUsage"))) {
    c.gpuAvg = *g;
    c.hasGPU = true;
  }
  if (c.clock == intervalClock::lifetime) {
    // The first lifetime value seen in a run may be old, and it stays suspect until it moves. With
    // readings 300, 300, 600, 900, both 300s are stale, 600 is fresh but still has a stale
    // predecessor, and the first rates come at 900, over 300 seconds.
    c.staleLifetime = !p || p->run != run ||
                      (p->clock == intervalClock::lifetime && p->staleLifetime && p->lifetime == c.lifetime);
  }
  if (deriveRates(*s, p, c)) {
    // Counts new runs whose CPU counter starts no lower than the previous run left it, such as 500
    // after 480, a sign that it was carried over.
    if (p && p->run != run) {
      auto a = c.counters.find("RemoteUserCpu");
      auto b = p->counters.find("RemoteUserCpu");
      if (a != c.counters.end() && b != p->counters.end() && a->second > 0 && a->second >= b->second) inherited_++;
    }
    s->InsertAttrBool("SampleBaseline", true);
    baseline_++;
  }
  // Evaluated last and against the sample itself, so an expression can use ratios, rates and
  // derived columns listed before it.
  for (const auto& d : derived_) {
    rovel::Value v = d.expr.EvalWithContext(s.get(), nullptr);
    if (storable(v)) s->InsertValue(d.name, v);
  }
  prevUpdate u;
  u.key = key;
  // A terminal update carries no next observation, which makes applyUpdates forget the previous
  // one. Otherwise c is moved away here, so nothing below may read it.
  if (trigger == sampleTrigger::terminal) {
    u.endedRun = run;
    u.haveEnded = true;
  } else {
    u.next = std::move(c);
  }
  updates.push_back(std::move(u));
  return s;
}

// Adds the interval and whatever rates can be worked out, and returns true when there were none,
// which makes the sample a baseline. This happens for a first sample, a new run, a change of clock
// or an interval that is not positive.
bool JobMetrics::deriveRates(rovel::Rovel& s, const prevObservation* p, const prevObservation& c) {
  if (!p || p->run != c.run) return true;
  if (p->clock != c.clock) {
    clockMix_++;
    return true;
  }
  double interval = 0;
  if (c.clock == intervalClock::lifetime) {
    interval = c.lifetime - p->lifetime;
    if (interval <= 0) {
      stalled_++;
      return true;
    }
    if (p->staleLifetime) return true;
  } else {
    interval = static_cast<double>(c.sampleTime - p->sampleTime);
  }
  // Time spent suspended is taken out: 120 seconds during which suspension grew from 30 to 50
  // count as 100.
  interval -= c.suspended - p->suspended;
  if (interval <= 0) return true;
  s.InsertAttrFloat("SampleInterval", interval);
  s.InsertAttrString("SampleIntervalClock", std::string(String(c.clock)));
  bool any = false;
  for (const auto& r : rateTable()) {
    double sum = 0;
    bool ok = true;
    for (const char* src : r.sources) {
      auto a = c.counters.find(src);
      auto b = p->counters.find(src);
      // A rate needs all its sources on both sides, since a partial sum would read too low.
      if (a == c.counters.end() || b == p->counters.end()) {
        ok = false;
        break;
      }
      // A counter that fell, say from 900 to 40, has restarted, so its growth is unknown. Only
      // this rate is dropped; the others are still worked out.
      if (a->second < b->second) {
        resets_++;
        ok = false;
        break;
      }
      sum += a->second - b->second;
    }
    if (!ok) continue;
    s.InsertAttrFloat(r.column, sum / interval);
    any = true;
  }
  if (c.hasGPU && p->hasGPU && c.elapsed > 0 && p->elapsed > 0) {
    // The attribute is an average since the start, so average times elapsed time gives the total
    // so far. An average of 0.5 at 100 seconds and 0.6 at 200 gives 120 - 50 = 70, or 0.7 over a
    // 100-second interval.
    const double growth = c.gpuAvg * c.elapsed - p->gpuAvg * p->elapsed;
    if (growth >= 0) {
      s.InsertAttrFloat("GpuUtil", growth / interval);
      any = true;
    } else {
      resets_++;
    }
  }
  return !any;
}

void JobMetrics::flush(std::vector<std::shared_ptr<rovel::Rovel>> samples, logPos pos) {
  if (samples.empty()) return;
  // A replayed stretch is recognised in two ways: the same Seq at an offset no further than the
  // mark, or another, lower Seq with the same non-zero TS. With the mark at Seq 5, offset 900, a
  // batch at 900 is dropped and one at 1200 is kept.
  if ((pos.Seq == mark_.Seq && pos.Offset <= mark_.Offset) ||
      (pos.Seq != mark_.Seq && pos.TS != 0 && pos.TS == mark_.TS && pos.Seq <= mark_.Seq)) {
    deduped_ += static_cast<std::int64_t>(samples.size());
    return;
  }
  // The mark is saved before the samples are appended. A stop in between loses this batch, whereas
  // the opposite order could append it twice after a restart.
  mark_ = pos;
  saveMark();
  for (auto& s : samples) {
    s->InsertAttr("LogOffset", pos.Offset);
    if (auto st = archive_->Append(s->AST()); st) {
      appended_++;
    } else {
      appendFailures_++;
      const std::int64_t now = now_();
      // The first failure is logged at once, later ones at most every 60 seconds, with the running
      // total to show what was held back.
      if (!warnedAppend_ || now - lastAppendWarn_ >= 60) {
        warnedAppend_ = true;
        lastAppendWarn_ = now;
        base::LogWarn("job metrics: append failed",
                      {{"err", st.error().message()}, {"failures_total", std::to_string(appendFailures_.load())}});
      }
    }
  }
}

// Makes the observations from collect the baseline for the next batch. An update without a next
// observation removes the job's old one, and an ended run is remembered so that build refuses
// further samples for it.
void JobMetrics::applyUpdates(const std::vector<prevUpdate>& updates) {
  for (const auto& u : updates) {
    if (u.next) {
      prev_[u.key] = *u.next;
    } else {
      prev_.erase(u.key);
    }
    if (u.haveEnded) ended_[u.key] = u.endedRun;
  }
}

// Saves the cleared mark as well, so that a restart does not bring the old position back.
void JobMetrics::resetMark() {
  mark_ = {};
  saveMark();
}

// Without a store the mark lives in memory only. A failed save is logged once per object and does
// not stop the samples.
void JobMetrics::saveMark() {
  if (!store_) return;
  if (auto st = store_->Save(encodeMark(mark_)); !st && !warnedSave_) {
    warnedSave_ = true;
    base::LogWarn("job metrics: saving the flush position failed; a restart may duplicate samples for the replayed window",
                  {{"err", st.error().message()}});
  }
}

// A missing, unreadable or malformed mark is not an error; mark_ simply keeps its initial value.
void JobMetrics::restoreMark() {
  if (!store_) return;
  auto b = store_->Load();
  if (!b || !*b) return;
  if (auto m = decodeMark(**b)) mark_ = *m;
}

// The counters are loaded one by one, so figures taken while samples are being written may not add
// up exactly.
MetricsStatus JobMetrics::status() const {
  MetricsStatus m;
  m.Appended = appended_.load();
  m.Throttled = throttled_.load();
  m.Baseline = baseline_.load();
  m.Resets = resets_.load();
  m.InheritedCounters = inherited_.load();
  m.Deduped = deduped_.load();
  m.AppendFailures = appendFailures_.load();
  m.AfterEnd = afterEnd_.load();
  m.ClockMix = clockMix_.load();
  m.Stalled = stalled_.load();
  m.Unchanged = unchanged_.load();
  m.UnsampledBytes = unsampledBytes_.load();
  m.UnsampledUnknown = unsampledUnknown_.load();
  return m;
}

}  // namespace jobqdsync
