/*
 * Turns configuration keys into one settings record and a text signature of it.
 * resolveFederationSettings first reads the constraint and the static spokes, which decide whether
 * federation is on; when it is off, it returns the default record at once. Otherwise it fills in
 * the periods, directory and archive options, collecting rejected values in a list instead of
 * failing, and computes the signature last from the finished record. checkFederationExclusive
 * works on that resolved record, while federateTokenFile reads its key on its own, outside the
 * signature.
 */
#include "server/federate/settings.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/format.h"
#include "dbdir/dbdir.h"
#include "server/settings.h"
#include "server/tolvansync/runner.h"
#include "velmarkit/config/config.h"

namespace federate {

namespace {

using velmarkit::config::Config;

// The upper-cased spoke name and a suffix follow this prefix: spoke ap1 has its address under
// VELMARDB_FEDERATE_SPOKE_AP1_ADDRESS.
constexpr std::string_view kSpokePrefix = "VELMARDB_FEDERATE_SPOKE_";

std::string trimmed(const Config& cfg, std::string_view key) {
  return std::string(base::TrimSpace(cfg.Get(key).value_or("")));
}

// The value is reported untrimmed, so that the text matches what was configured: " x " stays " x
// ".
std::string unparseable(const Config& cfg, std::string_view key) {
  return std::string(key) + "=" + cfg.Get(key).value_or("");
}

// The names of VELMARDB_FEDERATE_SPOKES: commas count as blanks.
std::vector<std::string> spokeNames(const Config& cfg) {
  std::string v = cfg.Get("VELMARDB_FEDERATE_SPOKES").value_or("");
  // With commas turned into blanks, one scan handles both separators: "ap1, ap2 ,ap3\tap4" gives
  // four names, and " , " gives none.
  std::replace(v.begin(), v.end(), ',', ' ');
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < v.size()) {
    while (i < v.size() && space(v[i])) ++i;
    const size_t start = i;
    while (i < v.size() && !space(v[i])) ++i;
    // Trailing blanks bring the scan to the end with i equal to start; without this test an empty
    // name would be added and then fail for lack of an address.
    if (i > start) out.push_back(v.substr(start, i - start));
  }
  return out;
}

// A period in whole seconds: a rejected or negative value is reported and
// falls back, as does zero (also unset, empty or under one second).
std::chrono::seconds period(const Config& cfg, std::string_view key, std::chrono::seconds def,
                            std::vector<std::string>& bad) {
  auto [secs, ok] = server::configSeconds(cfg, key);
  if (!ok || secs < 0) {
    bad.push_back(unparseable(cfg, key));
    return def;
  }
  // Zero is not an error: "500ms" comes out as 0 whole seconds and takes def without a report. The
  // result is therefore positive as long as def is.
  if (secs == 0) return def;
  return std::chrono::seconds(secs);
}

// A plain cast would turn a limit above the signed maximum into a negative number; here it stops
// at 9223372036854775807.
std::int64_t clampBytes(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

ArchiveOptions archiveOptions(const Config& cfg, std::vector<std::string>& bad) {
  ArchiveOptions a;
  // This limit stands in for a table's own key only when that key is absent. A key that is present
  // but empty gives 0, not the archive-wide limit.
  const std::uint64_t cap = server::configBytes(cfg, "VELMARDB_ARCHIVE_MAX_BYTES");
  a.SegmentSize = std::max<std::int64_t>(0, server::configInt(cfg, "VELMARDB_ARCHIVE_SEGMENT_SIZE"));
  auto [metricsSeg, segOK] = server::configSegmentBytes(cfg, "VELMARDB_JOB_METRICS_SEGMENT_SIZE");
  if (!segOK) bad.push_back(unparseable(cfg, "VELMARDB_JOB_METRICS_SEGMENT_SIZE"));
  double metricsAge = 0;
  // period() is not used here because zero is a valid result for the age and must stay zero; a
  // rejected or negative value is reported and leaves the age at 0.
  if (auto [secs, ok] = server::configSeconds(cfg, "VELMARDB_JOB_METRICS_MAX_AGE"); !ok || secs < 0) {
    bad.push_back(unparseable(cfg, "VELMARDB_JOB_METRICS_MAX_AGE"));
  } else {
    metricsAge = static_cast<double>(secs);
  }
  a.ExtraCategorical = server::splitAttrList(cfg.Get("VELMARDB_ARCHIVE_CATEGORICAL_ATTRS").value_or(""));
  a.ExtraValue = server::splitAttrList(cfg.Get("VELMARDB_ARCHIVE_VALUE_ATTRS").value_or(""));
  a.SchemaRequireAttrs = server::splitAttrList(server::resolveSchemaRequireAttrs(cfg, ""));
  a.MaxBytes["history"] = clampBytes(server::configBytesOr(cfg, "VELMARDB_HISTORY_MAX_BYTES", cap));
  a.MaxBytes["epoch_history"] = clampBytes(server::configBytesOr(cfg, "VELMARDB_EPOCH_HISTORY_MAX_BYTES", cap));
  a.MaxBytes["job_metrics"] = clampBytes(server::configBytesOr(cfg, "VELMARDB_JOB_METRICS_MAX_BYTES", cap));
  a.MaxAge["job_metrics"] = metricsAge;
  TableStorage metrics;
  // Unlike the archive-wide lists above, a blank value here does not mean an empty list but the
  // default Owner.
  if (auto cats = trimmed(cfg, "VELMARDB_JOB_METRICS_CATEGORICAL_ATTRS"); cats.empty()) {
    metrics.ExtraCategorical = {"Owner"};
  } else {
    metrics.ExtraCategorical = server::splitAttrList(cats);
  }
  metrics.SegmentSize = clampBytes(metricsSeg);
  // The helper returns true when the key turns grouping off, hence -1 in that case. An absent key
  // gives 0, while a present but empty one counts as off and gives -1.
  metrics.GroupSchemaCount = server::configBoolDefaultTrueIsFalse(cfg, "VELMARDB_JOB_METRICS_GROUP_SCHEMAS") ? -1 : 0;
  a.Storage["job_metrics"] = std::move(metrics);
  return a;
}

// The signature's pieces, each quoted so that no two different member sets
// write the same text.
void sigText(std::string& out, std::string_view tag, std::string_view v) {
  out += tag;
  out += '=';
  base::AppendQuote(out, v);
  out += ';';
}
// Order matters in the result: jobs,history and history,jobs give different texts. Quoting each
// name keeps the two names "a","b" apart from a single name "a,b".
void sigNames(std::string& out, std::string_view tag, const NameList& names) {
  out += tag;
  out += "=[";
  for (const auto& n : names) {
    base::AppendQuote(out, n);
    out += ',';
  }
  out += "];";
}
void sigInt(std::string& out, std::string_view tag, std::int64_t v) { out += fmt::format("{}={};", tag, v); }

// Equal text must mean that the hub would run the same way, so a member added to the settings has
// to be written here too, or a change to it goes unnoticed. The enabled flag is left out because
// this runs only for enabled settings.
std::string signature(const federationSettings& s) {
  std::string out;
  sigText(out, "constraint", s.jobqdConstraint);
  sigText(out, "collector", s.collectorHost);
  sigNames(out, "tables", s.tables);
  sigInt(out, "retire", s.retireAfter.count());
  sigInt(out, "fresh", s.freshThreshold.count());
  sigInt(out, "discover", s.discoverInterval.count());
  sigInt(out, "state", s.stateInterval.count());
  sigInt(out, "progress", s.progressDeadline.count());
  sigText(out, "dir", s.databaseDir);
  const ArchiveOptions& a = s.archive;
  sigNames(out, "cat", a.ExtraCategorical);
  sigNames(out, "val", a.ExtraValue);
  sigInt(out, "seg", a.SegmentSize);
  // Maps iterate in key order.
  for (const auto& [k, v] : a.MaxBytes) sigInt(out, "max." + k, v);
  for (const auto& [k, v] : a.TargetBytes) sigInt(out, "target." + k, v);
  // The age is a double, so it does not go through sigInt; fmt prints the shortest form that reads
  // back as the same number, which keeps different ages apart.
  for (const auto& [k, v] : a.MaxAge) out += fmt::format("age.{}={};", k, v);
  sigNames(out, "require", a.SchemaRequireAttrs);
  for (const auto& [k, t] : a.Storage) {
    sigNames(out, "storage." + k + ".cat", t.ExtraCategorical);
    sigNames(out, "storage." + k + ".val", t.ExtraValue);
    sigInt(out, "storage." + k + ".seg", t.SegmentSize);
    sigInt(out, "storage." + k + ".groups", t.GroupSchemaCount);
  }
  // Only the name and address are written, since the other two members have the same values in
  // every static spoke. The spokes go in configured order, so swapping two of them changes the
  // signature.
  for (const auto& sp : s.staticSpokes) {
    sigText(out, "spoke", sp.Jobqd);
    sigText(out, "at", sp.Address);
  }
  return out;
}

}  // namespace

base::Result<resolvedFederation> resolveFederationSettings(const Config& cfg) {
  resolvedFederation res;
  federationSettings& s = res.settings;
  std::string constraint = trimmed(cfg, "VELMARDB_FEDERATE_JOBQD_CONSTRAINT");
  std::vector<Spoke> spokes;
  for (const auto& name : spokeNames(cfg)) {
    const std::string prefix = std::string(kSpokePrefix) + base::AsciiUpper(name) + "_";
    std::string address = trimmed(cfg, prefix + "ADDRESS");
    // The address was trimmed, so a key holding only blanks is refused like an absent one. The
    // first such spoke ends the resolution.
    if (address.empty()) {
      return std::unexpected(
          base::Error::New(fmt::format("{}ADDRESS is required for static spoke {}", prefix, base::Quote(name))));
    }
    std::string jobqd = trimmed(cfg, prefix + "JOBQD");
    // The fallback is the name as listed, not the upper-cased form used in the key: Ap1 stays Ap1.
    if (jobqd.empty()) jobqd = name;
    spokes.push_back(Spoke{std::move(jobqd), std::move(address), "", true});
  }
  if (constraint.empty() && spokes.empty()) return res;

  s.enabled = true;
  s.jobqdConstraint = std::move(constraint);
  s.staticSpokes = std::move(spokes);
  s.collectorHost = trimmed(cfg, "COLLECTOR_HOST");
  // The check reads the member because the local constraint has been moved from by now. Static
  // spokes alone pass without a collector.
  if (!s.jobqdConstraint.empty() && s.collectorHost.empty()) {
    return std::unexpected(
        base::Error::New("VELMARDB_FEDERATE_JOBQD_CONSTRAINT needs a collector to query (COLLECTOR_HOST is unset)"));
  }
  s.tables = server::splitAttrList(cfg.Get("VELMARDB_FEDERATE_TABLES").value_or(""));
  if (s.tables.empty()) s.tables = {"jobs", "history", "syncstatus"};
  using std::chrono::seconds;
  s.retireAfter = period(cfg, "VELMARDB_FEDERATE_RETIRE_AFTER", seconds(7 * 24 * 3600), res.unparseable);
  s.freshThreshold = period(cfg, "VELMARDB_FEDERATE_FRESH_SECONDS", seconds(60), res.unparseable);
  s.discoverInterval = period(cfg, "VELMARDB_FEDERATE_DISCOVER_INTERVAL", seconds(60), res.unparseable);
  s.stateInterval = period(cfg, "VELMARDB_FEDERATE_STATE_INTERVAL", seconds(5), res.unparseable);
  s.progressDeadline = period(cfg, "VELMARDB_FEDERATE_PROGRESS_DEADLINE",
                              std::chrono::duration_cast<seconds>(tolvansync::kDefaultProgressDeadline),
                              res.unparseable);
  s.databaseDir = dbdir::Resolve(&cfg);
  s.archive = archiveOptions(cfg, res.unparseable);
  // This must stay after the last assignment to s, since the signature covers the directory and
  // the archive options as well.
  s.signature = signature(s);
  return res;
}

base::Status checkFederationExclusive(const federationSettings& settings, const Config& cfg) {
  // For a server that is not a hub the sync key is not even looked at, so jobqd sync alone passes.
  if (!settings.enabled || !server::configBool(cfg, "VELMARDB_SYNC_JOBQD")) return {};
  return std::unexpected(base::Error::New(
      "VELMARDB_FEDERATE_JOBQD_CONSTRAINT / VELMARDB_FEDERATE_SPOKES and VELMARDB_SYNC_JOBQD cannot both be set: a "
      "federation hub and jobqd sync both write the jobs, history and syncstatus tables. Run the hub as a separate "
      "velmardb (its own VELMARDB_DIR and local name)"));
}

// The path is kept out of federationSettings, so a change to it alone leaves the signature as it
// was.
std::string federateTokenFile(const Config* cfg) {
  if (cfg == nullptr) return {};
  return trimmed(*cfg, "VELMARDB_FEDERATE_TOKEN_FILE");
}

}  // namespace federate
