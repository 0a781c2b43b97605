/*
 * Times the startup and reports how opening the catalog goes, in the log and as a status line.
 * startProgress scans the catalog directory for entries and starts a beat thread; the open's
 * progress reports and finished opens then update rates, shard progress and the done set under
 * tblMu_. takeSnapshot turns that state into a list of unfinished entries with estimates, which
 * the beat and statusLine both print. stopProgress ends the beat, and done writes the summary.
 * Labels such as "table orders" tie scan, progress and finished opens together, so they must be
 * spelled alike everywhere.
 */
#include "server/startup_timer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/db/features.h"
#include "velmarkit/logging/logger.h"

namespace server {

namespace fs = std::filesystem;
namespace logging = velmarkit::logging;
using rovel::collections::OpenIndexDiag;
using rovel::collections::OpenProgress;
using std::chrono::nanoseconds;

namespace {

// Segments per second assumed until something has been measured: an entry of 300 segments is first
// estimated at 30 seconds.
constexpr double kSeedRate = 10;
// The comparison is strict, so an entry needs at least 16 segments before its open counts towards
// the rate; in smaller ones fixed costs would distort it.
constexpr std::int64_t kEntryRateMinSegs = 15;
constexpr std::size_t kSlowListSize = 5;
constexpr std::size_t kOpenLabelsShown = 4;
constexpr nanoseconds kSlowPhase = std::chrono::seconds(1);
constexpr nanoseconds kSlowTableOpen = std::chrono::milliseconds(250);
// Shares the rates_ map with the phase names, so it must differ from all of them.
constexpr const char* kEntryRateKey = "entry";
constexpr const char* kVersion = "v0.36.1";

// The open phases of a store shard, in the order a shard passes them.
const std::vector<std::string>& phaseOrder() {
  // laterPhases takes whatever follows the current phase here as work still ahead, so a change of
  // order changes the estimates.
  static const std::vector<std::string> order = {rovel::collections::kPhaseMapSegments,
                                                 rovel::collections::kPhaseRebuildDir,
                                                 rovel::collections::kPhaseLoadSidecars};
  return order;
}

// The phases after phase that still lie ahead of an entry; "rebuild_dir" only
// once some shard of the entry has reported it. None for a phase outside
// the order.
std::vector<std::string> laterPhases(const entryProgress& p) {
  const auto& order = phaseOrder();
  auto at = std::find(order.begin(), order.end(), p.phase);
  std::vector<std::string> out;
  if (at == order.end()) return out;
  for (auto it = at + 1; it != order.end(); ++it) {
    // Whether a rebuild is needed is known only once a shard reports it; counting it earlier would
    // add a whole pass that may never run.
    if (*it == rovel::collections::kPhaseRebuildDir && !p.seen.contains(*it)) continue;
    out.push_back(*it);
  }
  return out;
}

// The longest estimate a duration can hold; a larger one is shown as this.
constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;

// amount / rate in whole seconds, halves away from zero; 0 when either is not
// positive.
std::int64_t secondsFor(double amount, double rate) {
  // Finished work and an unusable rate both give 0, which also keeps the division away from zero.
  if (amount <= 0 || rate <= 0) return 0;
  double s = amount / rate;
  // Written as a negated less-than so that NaN and infinity also end at the cap, since llround has
  // no valid result for them. Ordinary values round: 25 segments at 10 per second is 2.5, shown as
  // 3.
  if (!(s < static_cast<double>(kMaxSeconds))) return kMaxSeconds;
  return std::llround(s);
}

std::string secondsCountText(std::int64_t s) {
  // The clamp matters because estimateEntry adds up several phases, each of which may already be
  // at the cap; the sum would not fit a nanosecond duration.
  return base::FormatDuration(std::chrono::seconds(std::clamp<std::int64_t>(s, 0, kMaxSeconds)));
}

// The list longest first, equal ones in call order.
std::string phaseTimes(std::vector<phaseTime> list) {
  std::stable_sort(list.begin(), list.end(), [](const phaseTime& a, const phaseTime& b) { return a.d > b.d; });
  return phaseList(list);
}

// Walks the tree below root and counts names ending in ".dat". An error ends the walk and returns
// the count so far, so a missing root gives 0; the figure feeds estimates only.
std::int64_t countSegmentFiles(const fs::path& root) {
  std::int64_t n = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // Looks at the link itself, so a symlink is judged by its own name even when it points to a
    // directory.
    auto st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.ends_with(".dat")) ++n;
  }
  return n;
}

}  // namespace

// Lists tables before archives, each group sorted by name, because directory iteration has no
// fixed order. A missing subdirectory adds nothing, and an empty dir gives an empty list.
std::vector<catalogEntry> scanCatalogEntries(const std::string& dir) {
  std::vector<catalogEntry> out;
  if (dir.empty()) return out;
  for (auto [sub, kind] : {std::pair{"tables", "table"}, std::pair{"archives", "archive"}}) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(fs::path(dir) / sub, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && !sec) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      // Counted in its own statement before name is moved from; inside the push_back below, the
      // path could be built from an emptied string.
      std::int64_t segs = countSegmentFiles(fs::path(dir) / sub / name);
      out.push_back({kind, std::move(name), segs});
    }
  }
  return out;
}

// Works on the text of the paths without touching the disk. With dir "/data", the path
// "/data/tables/orders/0" becomes tables, orders, 0 and yields "table orders", so every shard of a
// table maps to one label. A path outside dir starts with ".." and yields an empty string, as does
// "/data/tables" itself, which has only one part.
std::string entryLabel(const std::string& dir, const std::string& path) {
  if (dir.empty()) return {};
  fs::path rel = fs::path(path).lexically_relative(fs::path(dir));
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  if (parts.size() < 2 || parts[1].empty() || parts[1] == "." || parts[1] == "..") return {};
  if (parts[0] == "tables") return "table " + parts[1];
  if (parts[0] == "archives") return "archive " + parts[1];
  return {};
}

std::string formatRatePhase(std::string_view phase, double rate) {
  std::string r = fmt::format("{:.1f} segments/s", rate);
  if (phase.empty()) return r;
  return fmt::format("{} ({})", r, phase);
}

// Names the first entries in the order given and counts the rest: six entries print four labels
// and ", +2 more". An entry without progress detail shows its scanned segment count instead.
std::string openLabels(const std::vector<outstandingEntry>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < kOpenLabelsShown; ++i) {
    if (!out.empty()) out += ", ";
    const outstandingEntry& o = list[i];
    if (!o.detail.empty()) {
      out += fmt::format("{}({})", o.entry.label(), o.detail);
    } else {
      out += fmt::format("{}({} segs)", o.entry.label(), o.entry.segs);
    }
  }
  if (list.size() > kOpenLabelsShown) out += fmt::format(", +{} more", list.size() - kOpenLabelsShown);
  return out;
}

LogFields openTimingFields(const OpenIndexDiag& diag) {
  const auto& t = diag.Timing;
  // Tells whether the next open will pay for the recomputation again. With 8 zones recomputed, 8
  // upgraded and no failure it is "one-time"; with only 6 upgraded, or any failure, it is
  // "recurring"; with none recomputed it is "none".
  std::string outlook = "one-time";
  if (t.ZoneRecomputed == 0) {
    outlook = "none";
  } else if (t.ZoneUpgradeFailed != 0 || t.ZoneUpgraded < t.ZoneRecomputed) {
    outlook = "recurring";
  }
  return {
      {"dir", diag.Dir},
      {"sealed", std::to_string(diag.SealedSegments)},
      {"mapSegments", millisText(t.MapSegments)},
      {"dirRestore", millisText(t.DirRestore)},
      {"dirRebuilt", t.DirRebuilt ? "true" : "false"},
      {"publishDict", millisText(t.PublishDict)},
      {"publishColumns", millisText(t.PublishColumns)},
      {"loadSidecars", millisText(t.LoadSidecars)},
      {"zoneRecompute", millisText(t.ZoneRecompute)},
      {"zoneRecomputed", std::to_string(t.ZoneRecomputed)},
      {"zoneUpgraded", std::to_string(t.ZoneUpgraded)},
      {"zoneUpgradeFailed", std::to_string(t.ZoneUpgradeFailed)},
      {"zoneRecomputeOutlook", outlook},
      {"reindex", millisText(t.Reindex)},
      {"rebuildOrdered", millisText(t.RebuildOrdered)},
      {"adoptSchema", millisText(t.AdoptSchema)},
      {"loadDicts", millisText(t.LoadDicts)},
      {"loadDemand", millisText(t.LoadDemand)},
  };
}

// A built-in version wins unless it is empty or "dev"; then the main module's version is used, or
// failing that the revision, cut to 12 characters after "devel+". The library version comes from
// the dependency list and stays "unknown" without a match.
std::pair<std::string, std::string> buildIdentityOf(std::string_view builtIn,
                                                    const std::optional<velmarkit::version::BuildInfo>& info) {
  std::string version(builtIn);
  std::string library = "unknown";
  if (!info) return {version, library};
  if (version.empty() || version == "dev") {
    const std::string& mainVersion = info->Main.Version;
    if (mainVersion.empty() || mainVersion == "(devel)") {
      for (const auto& [key, value] : info->Settings) {
        // A revision shorter than 12 characters is ignored, and version keeps its built-in value.
        if (key == "vcs.revision" && value.size() >= 12) version = "devel+" + value.substr(0, 12);
      }
    } else {
      version = mainVersion;
    }
  }
  for (const auto& m : info->Deps) {
    if (m.Path == velmarkit::version::kRovelModule && !m.Version.empty()) library = m.Version;
  }
  return {version, library};
}

std::pair<std::string, std::string> buildIdentity() {
  // Worked out once, on the first call. As kVersion is neither empty nor "dev", the embedded build
  // info decides only the library half here.
  static const auto identity = buildIdentityOf(kVersion, velmarkit::version::embeddedBuildInfo());
  return identity;
}

// What statusLine and the beat report, taken under tblMu_.
struct startupTimer::snapshot {
  std::chrono::steady_clock::time_point now;
  std::int64_t opened = 0;
  std::string lastDone;
  std::chrono::steady_clock::time_point lastDoneAt;
  std::vector<outstandingEntry> list;
  std::int64_t remaining = 0;
  // rate and measured keep these values when the front entry has reported no phase, so the output
  // then says "seeded".
  double rate = kSeedRate;
  std::string ratePhase;
  bool measured = false;
  std::size_t entries = 0;
};

// A ticker passed in the options is borrowed and must outlive the beat thread; otherwise the timer
// makes and owns one.
startupTimer::startupTimer(std::shared_ptr<logging::Logger> log, TimerOptions options)
    : log_(std::move(log)), now_(clockOr(std::move(options.now))), ticker_(options.ticker) {
  if (ticker_ == nullptr) {
    ownTicker_ = std::make_unique<Ticker>(kBeatInterval);
    ticker_ = ownTicker_.get();
  }
  // Both start from one clock reading, so the first mark covers the time since construction.
  start_ = last_ = now_();
}

// The beat thread uses this object, so it has to be joined before the members are destroyed.
startupTimer::~startupTimer() { stopProgress(); }

// Charges the phase with the time since the previous mark, so the marks divide the startup without
// gaps. phases_ and last_ are not guarded by tblMu_: mark, record and done must not run at the
// same time.
void startupTimer::mark(std::string_view name) {
  auto now = now_();
  nanoseconds d = now - last_;
  last_ = now;
  phases_.push_back({std::string(name), d});
  if (d >= kSlowPhase) {
    logFields(log_.get(), logging::kLevelInfo, "startup phase slow", {{"phase", std::string(name)}, {"took", millisText(d)}});
  }
}

// Takes a duration measured by the caller and leaves last_ alone, so a step may lie inside a phase
// and the two lists must not be added together.
void startupTimer::record(std::string_view name, nanoseconds d) {
  detail_.push_back({std::string(name), d});
  if (d >= kSlowPhase) {
    logFields(log_.get(), logging::kLevelInfo, "startup step slow", {{"step", std::string(name)}, {"took", millisText(d)}});
  }
}

void startupTimer::recordTableOpen(std::string_view kind, std::string_view name, nanoseconds d) {
  {
    std::lock_guard lock(tblMu_);
    ++tblCount_;
    tblSum_ += d;
    std::string label = std::string(kind) + " " + std::string(name);
    // The size test comes first, which keeps back() from being called on an empty list.
    if (tblSlow_.size() < kSlowListSize || tblSlow_.back().d < d) {
      // Keeps the list sorted longest first, with equal times in order of arrival. Into 9, 7, 5,
      // 3, 2 a 6 goes before the 5, and the resize then drops the 2.
      auto at = std::find_if(tblSlow_.begin(), tblSlow_.end(), [&](const phaseTime& p) { return p.d < d; });
      tblSlow_.insert(at, {label, d});
      if (tblSlow_.size() > kSlowListSize) tblSlow_.resize(kSlowListSize);
    }
    lastDone_ = label;
    lastDoneAt_ = now_();
    // From here on outstanding leaves the entry out, whatever its last progress report said.
    doneNames_.insert(label);
    std::int64_t segs = segsFor(label);
    // segsFor returns 0 for a label the scan did not find, so such an open never affects the rate.
    if (segs > kEntryRateMinSegs) observeRate(kEntryRateKey, d, segs);
  }
  if (d >= kSlowTableOpen) {
    logFields(log_.get(), logging::kLevelInfo, "slow table open",
              {{"kind", std::string(kind)}, {"name", std::string(name)}, {"took", millisText(d)}});
  }
}

void startupTimer::recordSealMigration(std::string_view table, const rovel::db::MigrateSealedResult& r) {
  // Nothing was rewritten and nothing is left to do, so there is nothing to count or log.
  if (r.Rewritten <= 0 && r.Complete) return;
  {
    std::lock_guard lock(tblMu_);
    if (r.Rewritten > 0) {
      ++migTables_;
      migSegments_ += r.Rewritten;
    }
    // Counted apart from the rewritten tables: a pass that stops before rewriting anything raises
    // this count but not migTables_.
    if (!r.Complete) ++migIncomplete_;
  }
  LogFields f{{"table", std::string(table)},
              {"segments", std::to_string(r.Rewritten)},
              {"examined", std::to_string(r.Examined)},
              {"resumed", r.Resumed ? "true" : "false"}};
  if (r.Complete) {
    logFields(log_.get(), logging::kLevelInfo,
              "encrypted private attributes written before encryption was always on; later starts skip this", f);
  } else {
    logFields(log_.get(), logging::kLevelWarn,
              "encryption of private attributes written before encryption was always on is incomplete; the next "
              "start resumes it",
              f);
  }
}

// The caller holds tblMu_. The first sample is taken whole and later ones are blended in at 30
// percent: a rate of 10 followed by a sample of 20 gives 13. Samples without progress or elapsed
// time are dropped, which also prevents a division by zero.
void startupTimer::observeRate(const std::string& key, nanoseconds elapsed, std::int64_t units) {
  if (units <= 0 || elapsed.count() <= 0) return;
  double sample = static_cast<double>(units) / std::chrono::duration<double>(elapsed).count();
  phaseRate& r = rates_[key];
  r.rate = r.obs == 0 ? sample : 0.7 * r.rate + 0.3 * sample;
  ++r.obs;
}

// Prefers the phase's own rate, then the rate of whole entry opens, then the seed. The flag is
// false only for the seed, so a phase not yet observed still counts as measured once an entry rate
// exists.
std::pair<double, bool> startupTimer::rateFor(const std::string& key) const {
  if (auto it = rates_.find(key); it != rates_.end() && it->second.obs >= 1) return {it->second.rate, true};
  if (auto it = rates_.find(kEntryRateKey); it != rates_.end() && it->second.obs >= 1) return {it->second.rate, true};
  return {kSeedRate, false};
}

std::int64_t startupTimer::segsFor(const std::string& label) const {
  for (const catalogEntry& e : entries_) {
    if (e.label() == label) return e.segs;
  }
  return 0;
}

void startupTimer::onOpenProgress(const OpenProgress& p) {
  std::lock_guard lock(tblMu_);
  // Reports that arrive after stopProgress are dropped.
  if (stopped_) return;
  std::string label = entryLabel(dir_, p.Dir);
  if (label.empty()) return;
  entryProgress& e = prog_[label];
  e.seen.insert(p.Phase);
  // Copied before the shard's record is overwritten below; the rate sample needs the old figures.
  std::optional<shardProgress> prev;
  if (auto it = e.shards.find(p.Dir); it != e.shards.end()) prev = it->second;
  e.shards[p.Dir] = {p.Phase, p.Done, p.Total, p.Elapsed};
  e.phase = p.Phase;
  // The entry takes the phase of the latest report and sums only the shards in that phase. If one
  // shard is mapped 10/10 and another reports rebuild_dir 3/12, the entry shows rebuild_dir 3/12.
  e.done = e.total = 0;
  for (const auto& [dir, s] : e.shards) {
    if (s.phase != p.Phase) continue;
    e.done += s.done;
    e.total += s.total;
  }
  if (prev && prev->phase == p.Phase) {
    // Within a phase only the step since the shard's last report is sampled: from 10 done at 2s to
    // 30 done at 4s is 20 units in 2s, or 10 per second. A new phase or shard has no earlier
    // figure, so its whole report is the sample.
    observeRate(p.Phase, p.Elapsed - prev->elapsed, p.Done - prev->done);
  } else {
    observeRate(p.Phase, p.Elapsed, p.Done);
  }
}

void startupTimer::onOpenDiag(const OpenIndexDiag& diag) {
  if (diag.AttrIndexAdopted < diag.SealedSegments) {
    std::string reasons = "map[";
    bool first = true;
    for (const auto& [reason, count] : diag.Reasons) {
      if (!first) reasons += ' ';
      first = false;
      reasons += fmt::format("{}:{}", reason, count);
    }
    reasons += ']';
    logFields(log_.get(), logging::kLevelInfo, "columnar index adoption at open",
              {{"dir", diag.Dir},
               {"sealed", std::to_string(diag.SealedSegments)},
               {"sidecarFiles", std::to_string(diag.SidecarFiles)},
               {"keyAdopted", std::to_string(diag.KeyIndexAdopted)},
               {"attrAdopted", std::to_string(diag.AttrIndexAdopted)},
               {"reasons", reasons}});
  }
  if (diag.StrandedSealedDeltas > 0) {
    std::string keys = "[";
    // Lists at most 20 keys to bound the line; the count field still gives the full number.
    for (std::size_t i = 0; i < diag.StrandedSealedKeys.size() && i < 20; ++i) {
      if (i > 0) keys += ' ';
      keys += diag.StrandedSealedKeys[i];
    }
    keys += ']';
    logFields(log_.get(), logging::kLevelWarn, "stranded delta fragments in sealed segments",
              {{"dir", diag.Dir}, {"count", std::to_string(diag.StrandedSealedDeltas)}, {"keys", keys}});
  }
  const auto& t = diag.Timing;
  // ZoneRecompute is not part of this sum, although openTimingFields reports it.
  nanoseconds sum = t.MapSegments + t.DirRestore + t.PublishDict + t.PublishColumns + t.LoadSidecars + t.Reindex +
                    t.RebuildOrdered + t.AdoptSchema + t.LoadDicts + t.LoadDemand;
  if (sum >= std::chrono::seconds(1)) {
    logFields(log_.get(), logging::kLevelInfo, "table open phase timing", openTimingFields(diag));
  }
}

// Estimates the rest of the current phase plus a full pass for each later one, each at its own
// rate. With 40 of 100 mapped, one later phase and 10 per second for both, that is 6 + 10 = 16
// seconds. Without progress only the scanned segments at the mapping rate count. The caller holds
// tblMu_.
std::int64_t startupTimer::estimateEntry(const catalogEntry& e, const entryProgress* p) const {
  if (p == nullptr || p->total <= 0) {
    return secondsFor(static_cast<double>(e.segs), rateFor(rovel::collections::kPhaseMapSegments).first);
  }
  std::int64_t est = secondsFor(static_cast<double>(p->total - p->done), rateFor(p->phase).first);
  for (const std::string& later : laterPhases(*p)) {
    est += secondsFor(static_cast<double>(p->total), rateFor(later).first);
  }
  return est;
}

std::vector<outstandingEntry> startupTimer::outstanding(std::int64_t& remainingSum) const {
  std::vector<outstandingEntry> list;
  remainingSum = 0;
  for (const catalogEntry& e : entries_) {
    std::string label = e.label();
    if (doneNames_.contains(label)) continue;
    outstandingEntry o{e, e.segs, 0, {}};
    const entryProgress* p = nullptr;
    if (auto it = prog_.find(label); it != prog_.end() && it->second.total > 0) p = &it->second;
    if (p != nullptr) {
      o.detail = fmt::format("{} {}/{}", p->phase, p->done, p->total);
      o.remaining = p->total - p->done;
      // Each later phase passes over all segments again, so this counts segment passes, not files:
      // 40 of 100 done with one later phase leaves 160.
      for (std::size_t i = 0, n = laterPhases(*p).size(); i < n; ++i) o.remaining += p->total;
    }
    o.est = estimateEntry(e, p);
    remainingSum += o.remaining;
    list.push_back(std::move(o));
  }
  // The entry expected to finish last comes first; callers use the front as the estimate for the
  // whole open.
  std::stable_sort(list.begin(), list.end(), [](const outstandingEntry& a, const outstandingEntry& b) {
    if (a.est != b.est) return a.est > b.est;
    return a.remaining > b.remaining;
  });
  return list;
}

startupTimer::snapshot startupTimer::takeSnapshot() const {
  snapshot s;
  // A single lock covers all the fields, so the counts, list and rate belong to the same moment.
  // outstanding and rateFor rely on it and do not lock themselves.
  std::lock_guard lock(tblMu_);
  s.now = now_();
  s.opened = tblCount_;
  s.lastDone = lastDone_;
  s.lastDoneAt = lastDoneAt_;
  s.list = outstanding(s.remaining);
  s.entries = entries_.size();
  if (!s.list.empty()) {
    auto it = prog_.find(s.list.front().entry.label());
    if (it != prog_.end() && !it->second.phase.empty()) {
      s.ratePhase = it->second.phase;
      std::tie(s.rate, s.measured) = rateFor(s.ratePhase);
    }
  }
  return s;
}

std::string startupTimer::statusLine() const {
  snapshot s = takeSnapshot();
  std::string out = fmt::format("opening the catalog: elapsed={} opened={}", secondsText(s.now - start_), s.opened);
  if (s.entries != 0) out += fmt::format(" of={}", s.entries);
  if (!s.list.empty()) {
    const outstandingEntry& first = s.list.front();
    // segments_remaining covers all open entries, while the estimate is for the first alone;
    // estimate_of names that entry so the two are not confused.
    out += fmt::format(" open={} segments_remaining={} estimate_remaining={} estimate_of={} rate={} rate_source={}",
                       base::Quote(openLabels(s.list)), s.remaining, secondsCountText(first.est),
                       base::Quote(fmt::format("{}, {} segments", first.entry.label(), first.remaining)),
                       base::Quote(formatRatePhase(s.ratePhase, s.rate)), s.measured ? "measured" : "seeded");
  }
  if (!s.lastDone.empty()) {
    out += fmt::format(" last={} since_last_table={}", base::Quote(s.lastDone), secondsText(s.now - s.lastDoneAt));
  }
  return out;
}

void startupTimer::beat(std::stop_token stop) {
  std::int64_t previous = 0;
  // Wait returning false ends the thread; stopProgress relies on this to join it.
  while (ticker_->Wait(stop)) {
    snapshot s = takeSnapshot();
    LogFields f{{"elapsed", secondsText(s.now - start_)},
                {"opened", std::to_string(s.opened)},
                {"since_last_beat", std::to_string(s.opened - previous)}};
    if (s.entries != 0) f.push_back({"of", std::to_string(s.entries)});
    if (!s.list.empty()) {
      const outstandingEntry& first = s.list.front();
      f.push_back({"open", openLabels(s.list)});
      f.push_back({"segments_remaining", std::to_string(s.remaining)});
      f.push_back({"estimate_remaining", secondsCountText(first.est)});
      f.push_back({"estimate_of", fmt::format("{}, {} segments", first.entry.label(), first.remaining)});
      f.push_back({"rate", formatRatePhase(s.ratePhase, s.rate)});
      f.push_back({"rate_source", s.measured ? "measured" : "seeded"});
    }
    if (!s.lastDone.empty()) {
      f.push_back({"last", s.lastDone});
      f.push_back({"since_last_table", secondsText(s.now - s.lastDoneAt)});
    }
    // previous starts at 0, so a first beat before any open has finished also gets the "nothing
    // finished" message.
    const char* msg = s.opened == previous ? "still opening the catalog; nothing finished since the last report"
                                           : "opening the catalog";
    logFields(log_.get(), logging::kLevelInfo, msg, f);
    previous = s.opened;
  }
}

void startupTimer::startProgress(const std::string& dir) {
  if (!log_) return;
  stopProgress();  // one beat per start
  // Scanned before taking the lock, since walking a large catalog can be slow and would hold up
  // everyone waiting for tblMu_.
  std::vector<catalogEntry> entries = scanCatalogEntries(dir);
  double rate = 0;
  bool measured = false;
  {
    std::lock_guard lock(tblMu_);
    dir_ = dir;
    // Copied rather than moved, because the summary below still reads the local list after the
    // lock is released. rates_ is not reset, so a repeated start keeps what was measured.
    entries_ = entries;
    doneNames_.clear();
    stopped_ = false;
    std::tie(rate, measured) = rateFor(rovel::collections::kPhaseMapSegments);
  }
  if (!entries.empty()) {
    std::int64_t segments = 0;
    const catalogEntry* largest = &entries.front();
    for (const catalogEntry& e : entries) {
      segments += e.segs;
      if (e.segs > largest->segs) largest = &e;
    }
    // Entries open concurrently, so the largest one sets the estimate, not the total: entries of
    // 300 and 200 segments at 10 per second give 30 seconds, not 50.
    std::int64_t estimate = largest->segs < 1 ? 0 : secondsFor(static_cast<double>(largest->segs), rate);
    logFields(log_.get(), logging::kLevelInfo, "opening the catalog",
              {{"entries", std::to_string(entries.size())},
               {"segments", std::to_string(segments)},
               {"largest", largest->label()},
               {"largest_segments", std::to_string(largest->segs)},
               {"estimate", secondsCountText(estimate)},
               {"rate", fmt::format("{:.1f} segments/s", rate)},
               {"rate_source", measured ? "measured" : "seeded"},
               {"note",
                "estimate is the largest entry at the current rate, which is refined from this machine's own "
                "progress as the open runs; entries open concurrently"}});
  }
  // Started last, so the first beat already finds the new entries and a cleared done set.
  beatTask_ = std::jthread([this](std::stop_token stop) { beat(stop); });
}

// May be called repeatedly; with no thread running it only sets the flag. beatTask_ itself has no
// lock, so starts and stops must not overlap.
void startupTimer::stopProgress() {
  {
    // Released before the join below: the beat takes tblMu_ for its snapshot, and joining while
    // holding it would deadlock.
    std::lock_guard lock(tblMu_);
    stopped_ = true;
  }
  if (beatTask_.joinable()) {
    beatTask_.request_stop();
    beatTask_.join();
    beatTask_ = std::jthread();
  }
}

void startupTimer::logTableOpens() {
  std::int64_t count = 0, migTables = 0, migSegments = 0, migIncomplete = 0;
  nanoseconds sum{0};
  std::vector<phaseTime> slow;
  {
    // Copies the totals so that the logging below runs without the lock.
    std::lock_guard lock(tblMu_);
    count = tblCount_;
    sum = tblSum_;
    migTables = migTables_;
    migSegments = migSegments_;
    migIncomplete = migIncomplete_;
    slow = tblSlow_;
  }
  // One incomplete table is enough for the warning, and it replaces the "completed" message even
  // if other tables finished.
  if (migIncomplete > 0) {
    logFields(log_.get(), logging::kLevelWarn,
              "encryption of pre-existing private attributes is incomplete; the next start resumes it",
              {{"tables", std::to_string(migTables)},
               {"segments", std::to_string(migSegments)},
               {"incomplete_tables", std::to_string(migIncomplete)}});
  } else if (migTables > 0) {
    logFields(log_.get(), logging::kLevelInfo,
              "encryption of pre-existing private attributes completed; later starts skip it",
              {{"tables", std::to_string(migTables)}, {"segments", std::to_string(migSegments)}});
  }
  if (count > 0) {
    // "cpu" is the sum of the durations of all opens, so concurrent opens can push it past the
    // elapsed time: four parallel opens of 2s give 8s. The slowest list is already sorted.
    logFields(log_.get(), logging::kLevelInfo, "startup catalog opens",
              {{"opened", std::to_string(count)}, {"cpu", millisText(sum)}, {"slowest", phaseList(slow)}});
  }
}

// Only reports: it neither stops the beat nor clears anything. phaseTimes sorts copies, so phases_
// and detail_ stay in call order.
void startupTimer::done() {
  if (!log_) return;
  logFields(log_.get(), logging::kLevelInfo, "startup timing",
            {{"total", millisText(now_() - start_)}, {"phases", phaseTimes(phases_)}});
  logTableOpens();
  if (!detail_.empty()) {
    logFields(log_.get(), logging::kLevelInfo, "startup detail", {{"steps", phaseTimes(detail_)}});
  }
}

// Lets callers ask for a status before a timer exists; a null timer gives the bare text without
// figures.
std::string statusLine(const startupTimer* timer) {
  return timer != nullptr ? timer->statusLine() : "opening the catalog";
}

}  // namespace server
