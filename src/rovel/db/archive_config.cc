/*
 * Turns the settings of an archive into JSON text and back, and answers questions that arise when
 * an archive is opened. Encoding writes durations as plain seconds, and decoding brings them back
 * through durationFromSeconds, which limits their range. Decoding fills a local config and hands
 * it over only when the whole text has been accepted. The remaining functions resolve the backfill
 * setting, match and merge attribute names without regard to ASCII case, and decide from a
 * directory's contents whether an archive without its settings file may be opened.
 */
#include "rovel/db/archive_config.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/db/json_fields.h"
#include "rovel/private_attrs.h"

namespace rovel::db {

namespace {

using namespace jsonfields;

// 1 GiB, used when the backfill setting is 0.
constexpr std::int64_t kDefaultBackfill = 1073741824;

// Lists that are always written: null when empty.
void putAlways(ojson& j, const char* key, const NameList& v) {
  if (v.empty()) {
    j[key] = nullptr;
  } else {
    j[key] = v;
  }
}

// A number as the file has always carried it: an integral value without a
// fraction part.
ojson number(double v) {
  // The bound lies just under 2^53 (about 9.007e15), so the cast cannot overflow and the integer
  // is exact. For example 3600.0 is written as 3600, while 0.5 stays a floating-point number. NaN
  // and infinities must skip the cast, which would be undefined for them.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15)
    return ojson(static_cast<std::int64_t>(v));
  return ojson(v);
}

double seconds(collections::Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

base::Result<std::string> encodeConfig(const ArchiveConfig& c) {
  ojson j = ojson::object();
  j["SegmentSize"] = c.SegmentSize;
  j["RowGroupBytes"] = c.RowGroupBytes;
  putAlways(j, "HotAttrs", c.HotAttrs);
  putAlways(j, "CategoricalAttrs", c.CategoricalAttrs);
  putAlways(j, "ValueAttrs", c.ValueAttrs);
  // Written only when true, unlike the neighbouring lists, which appear even when empty.
  if (c.Unordered) j["Unordered"] = true;
  putAlways(j, "ZoneAttrs", c.ZoneAttrs);
  putAlways(j, "AutoAttrs", c.AutoAttrs);
  putLists(j, "CompositeAttrs", c.CompositeAttrs);
  putLists(j, "TextIndexes", c.TextIndexes);
  putList(j, "CategoricalComponentAttrs", c.CategoricalComponentAttrs);
  putList(j, "ValueComponentAttrs", c.ValueComponentAttrs);
  putLists(j, "AutoComposites", c.AutoComposites);
  putAlways(j, "AutoHotAttrs", c.AutoHotAttrs);
  j["IndexBackfillBytes"] = c.IndexBackfillBytes;
  putAlways(j, "SchemaRequireAttrs", c.SchemaRequireAttrs);
  putAlways(j, "SchemaRequireRuntime", c.SchemaRequireRuntime);
  j["GroupSchemaCount"] = c.GroupSchemaCount;
  j["GroupStabilityRuns"] = c.GroupStabilityRuns;
  j["GroupMergeJaccard"] = number(c.GroupMergeJaccard);
  j["GroupMaxPartialFrac"] = number(c.GroupMaxPartialFrac);
  ojson r = ojson::object();
  r["MaxSegments"] = c.Retention.MaxSegments;
  r["MaxBytes"] = c.Retention.MaxBytes;
  r["MaxAgeAttr"] = c.Retention.MaxAgeAttr;
  // Stored in seconds, not in ticks: a duration of 90 minutes becomes 5400, one of 1500 ms becomes
  // 1.5.
  r["MaxAge"] = number(seconds(c.Retention.MaxAge));
  r["MinAgeAttr"] = c.Retention.MinAgeAttr;
  r["MinAge"] = number(seconds(c.Retention.MinAge));
  r["EvictByAttr"] = c.Retention.EvictByAttr;
  r["TargetBytes"] = c.Retention.TargetBytes;
  j["Retention"] = std::move(r);
  putList(j, "EncryptedAttrs", c.EncryptedAttrs);
  try {
    // The strict handler makes dump throw on a string that is not valid UTF-8, so a bad attribute
    // name ends as an error instead of being silently altered in the file.
    return j.dump(2, ' ', false, ojson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Errorf("archive: encoding {}: {}", kArchiveConfigFile, e.what()));
  }
}

bool decodeConfig(std::string_view text, ArchiveConfig& out, std::string* why) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    if (why) *why = e.what();
    return false;
  }
  // Set ahead of the checks so that each early return below already carries a reason; cleared
  // again on success.
  if (why) *why = "not a JSON object of the expected member types";
  ArchiveConfig c;
  // A bare JSON null is accepted and yields a default-constructed config.
  if (!j.is_null()) {
    if (!j.is_object()) return false;
    double maxAge = 0, minAge = 0;
    // The chain stops at the first member that fails, leaving c half filled; that does no harm,
    // because out has not been touched yet.
    bool ok = getInt(j, "SegmentSize", c.SegmentSize) &&
              getInt(j, "RowGroupBytes", c.RowGroupBytes) && getList(j, "HotAttrs", c.HotAttrs) &&
              getList(j, "CategoricalAttrs", c.CategoricalAttrs) &&
              getList(j, "ValueAttrs", c.ValueAttrs) && getBool(j, "Unordered", c.Unordered) &&
              getList(j, "ZoneAttrs", c.ZoneAttrs) && getList(j, "AutoAttrs", c.AutoAttrs) &&
              getLists(j, "CompositeAttrs", c.CompositeAttrs) &&
              getLists(j, "TextIndexes", c.TextIndexes) &&
              getList(j, "CategoricalComponentAttrs", c.CategoricalComponentAttrs) &&
              getList(j, "ValueComponentAttrs", c.ValueComponentAttrs) &&
              getLists(j, "AutoComposites", c.AutoComposites) &&
              getList(j, "AutoHotAttrs", c.AutoHotAttrs) &&
              getInt(j, "IndexBackfillBytes", c.IndexBackfillBytes) &&
              getList(j, "SchemaRequireAttrs", c.SchemaRequireAttrs) &&
              getList(j, "SchemaRequireRuntime", c.SchemaRequireRuntime) &&
              getInt(j, "GroupSchemaCount", c.GroupSchemaCount) &&
              getInt(j, "GroupStabilityRuns", c.GroupStabilityRuns) &&
              getNumber(j, "GroupMergeJaccard", c.GroupMergeJaccard) &&
              getNumber(j, "GroupMaxPartialFrac", c.GroupMaxPartialFrac) &&
              getList(j, "EncryptedAttrs", c.EncryptedAttrs);
    if (!ok) return false;
    // An absent or null Retention keeps the defaults of the struct.
    if (auto it = j.find("Retention"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      const auto& r = *it;
      ok = getInt(r, "MaxSegments", c.Retention.MaxSegments) &&
           getInt(r, "MaxBytes", c.Retention.MaxBytes) &&
           getString(r, "MaxAgeAttr", c.Retention.MaxAgeAttr) && getNumber(r, "MaxAge", maxAge) &&
           getString(r, "MinAgeAttr", c.Retention.MinAgeAttr) && getNumber(r, "MinAge", minAge) &&
           getString(r, "EvictByAttr", c.Retention.EvictByAttr) &&
           getInt(r, "TargetBytes", c.Retention.TargetBytes);
      if (!ok) return false;
      c.Retention.MaxAge = durationFromSeconds(maxAge);
      c.Retention.MinAge = durationFromSeconds(minAge);
    }
  }
  out = std::move(c);
  if (why) why->clear();
  return true;
}

collections::Duration durationFromSeconds(double s) {
  // Written as a negated comparison so that NaN, for which s > 0 is false, also gives zero along
  // with negative values.
  if (!(s > 0)) return collections::Duration{0};
  constexpr double kMax = 9.2e9;  // about 292 years in seconds
  // Keeps the product below in range: 9.2e9 * 1e9 is 9.2e18, under the int64 maximum of about
  // 9.22e18. Infinity is capped here too.
  if (s >= kMax) s = kMax;
  return collections::Duration{static_cast<std::int64_t>(s * 1e9)};
}

// Maps the stored setting to the effective byte count: -1 gives 0, 0 gives the default, and 4096
// stays 4096. The encoder writes the raw setting, so a 0 in the file keeps meaning the default.
std::int64_t backfillHorizon(std::int64_t setting) {
  if (setting < 0) return 0;
  if (setting == 0) return kDefaultBackfill;
  return setting;
}

std::function<bool(std::string_view)> sealingPolicy(const NameList& names) {
  std::set<std::string, std::less<>> folded;
  for (const auto& n : names) folded.insert(base::AsciiLower(n));
  // The set is moved into the closure, so the returned function does not depend on names staying
  // alive. Private attributes match even when names is empty.
  return [folded = std::move(folded)](std::string_view name) {
    return IsPrivateAttribute(name) || folded.count(base::AsciiLower(name)) > 0;
  };
}

// Keeps base as it is, including its order and any duplicates, then appends the names from extra
// not yet seen in any case. With base {"Host"} and extra {"host", "Pid", "PID"} the result is
// {"Host", "Pid"}.
NameList mergeNames(const NameList& base, const NameList& extra) {
  NameList out = base;
  std::set<std::string> seen;
  // The parameter base does not get in the way of base::AsciiLower, since lookup before :: ignores
  // variables.
  for (const auto& n : base) seen.insert(base::AsciiLower(n));
  for (const auto& n : extra) {
    if (seen.insert(base::AsciiLower(n)).second) out.push_back(n);
  }
  return out;
}

bool archiveDirFresh(base::Fs& fs, const std::string& dir) {
  auto entries = fs.ListDir(dir);
  // A failed listing counts as fresh.
  if (!entries) return true;
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    // The settings file's own temporary is what a creation cut short while
    // writing it leaves: the directory is still fresh.
    if (n.ends_with(".tmp")) {
      n.remove_suffix(4);
      if (n == kArchiveConfigFile) continue;
    }
    // The suffix is already stripped here, so a temporary of either key file passes as well:
    // "masterkeys.json.tmp" is compared as "masterkeys.json". Any other name, the finished
    // settings file included, means the directory is in use.
    if (n != "masterkeys.json" && n != "masterkey.unprotected") return false;
  }
  return true;
}

std::optional<base::Error> archiveConfigRefusal(base::Fs& fs, const std::string& dir) {
  const std::string path = dir + "/" + std::string(kArchiveConfigFile);
  // An empty result means opening may go ahead. The directory is listed only when the settings
  // file is absent.
  if (fs.Exists(path) || archiveDirFresh(fs, dir)) return std::nullopt;
  // Opened without it, the archive would be taken for a new one with default
  // settings over the records already there.
  return base::Error::New("archive: " + path +
                          " is missing, but the directory already holds the archive's files; the archive "
                          "cannot be opened until the file is put back (from a backup)");
}

}  // namespace rovel::db
