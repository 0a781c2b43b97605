/*
 * Turns a table's index settings into JSON and back, and works out from the files in a table
 * directory which attributes to seal, whether time travel is on and whether records are
 * compressed. Settings that cannot be used count as absent, while compressed records without their
 * codec file stop the open with an error. Attribute names are compared in ASCII lower case but
 * returned as they were spelled.
 */
#include "rovel/db/settings.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/persist/codec_probe.h"
#include "rovel/collections/wire/format.h"
#include "rovel/db/json_fields.h"

namespace rovel::db {

namespace {

using namespace jsonfields;

std::string lower(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

base::Status writeAtomic(base::Fs& fs, const std::string& path, std::string_view bytes,
                         unsigned mode) {
  return base::WriteFileAtomic(fs, path, bytes, mode);
}

// The flag alone is not enough: with a maximum of zero or less the result is still nullopt.
std::optional<collections::TimeTravelOptions> PersistedIndexConfig::timeTravelOptions() const {
  if (!TimeTravel || TimeTravelMaxSeconds <= 0) return std::nullopt;
  // Seconds far past any real reach saturate instead of overflowing.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  collections::TimeTravelOptions o;
  // A stored 10,000,000,000 becomes 9,223,372,036, the most whole seconds that an int64 count of
  // nanoseconds can hold.
  o.MaxDistance = std::chrono::seconds(std::min(TimeTravelMaxSeconds, kMaxSeconds));
  // Unlike the maximum, this value has not been checked for sign yet, so a negative interval is
  // raised to 0.
  o.CheckpointInterval =
      std::chrono::seconds(std::clamp<std::int64_t>(TimeTravelCheckpointSeconds, 0, kMaxSeconds));
  return o;
}

// The keys must match those in decodeConfig, or a setting is lost on the way back. The flag and
// the two numbers are written only when they differ from false and 0.
base::Result<std::string> encodeConfig(const PersistedIndexConfig& c) {
  ojson j = ojson::object();
  putList(j, "categorical", c.Categorical);
  putList(j, "value", c.Value);
  putList(j, "auto", c.Auto);
  putList(j, "hot", c.Hot);
  putList(j, "autoHot", c.AutoHot);
  putLists(j, "autoComposites", c.AutoComposites);
  putLists(j, "text", c.Text);
  putList(j, "encrypted", c.Encrypted);
  putList(j, "schemaRequire", c.SchemaRequire);
  putList(j, "primaryKey", c.PrimaryKey);
  if (c.TimeTravel) j["timeTravel"] = true;
  if (c.TimeTravelMaxSeconds != 0) j["timeTravelMaxSeconds"] = c.TimeTravelMaxSeconds;
  if (c.TimeTravelCheckpointSeconds != 0)
    j["timeTravelCheckpointSeconds"] = c.TimeTravelCheckpointSeconds;
  try {
    // With the strict handler dump throws on a string that is not valid UTF-8, so such a name ends
    // as an error instead of being stored altered.
    return j.dump(2, ' ', false, ojson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Errorf("db: encoding {}: {}", kIndexConfigFile, e.what()));
  }
}

// Fills a local config and moves it to out only at the end, so out is unchanged whenever false is
// returned. A JSON null is accepted and gives the defaults; other values that are not objects are
// refused.
bool decodeConfig(std::string_view text, PersistedIndexConfig& out) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  PersistedIndexConfig c;
  if (!j.is_null()) {
    if (!j.is_object()) return false;
    bool ok = getList(j, "categorical", c.Categorical) && getList(j, "value", c.Value) &&
              getList(j, "auto", c.Auto) && getList(j, "hot", c.Hot) &&
              getList(j, "autoHot", c.AutoHot) &&
              getLists(j, "autoComposites", c.AutoComposites) && getLists(j, "text", c.Text) &&
              getList(j, "encrypted", c.Encrypted) &&
              getList(j, "schemaRequire", c.SchemaRequire) &&
              getList(j, "primaryKey", c.PrimaryKey) && getBool(j, "timeTravel", c.TimeTravel) &&
              getInt(j, "timeTravelMaxSeconds", c.TimeTravelMaxSeconds) &&
              getInt(j, "timeTravelCheckpointSeconds", c.TimeTravelCheckpointSeconds);
    if (!ok) return false;
  }
  out = std::move(c);
  return true;
}

// Settings that cannot be used and time travel switched off both give nullopt, so the caller
// cannot tell them apart.
std::optional<collections::TimeTravelOptions> readPersistedTimeTravel(base::Fs& fs,
                                                                      const std::string& dir) {
  auto r = readConfigFile<PersistedIndexConfig>(fs, dir, kIndexConfigFile);
  if (!r.valid) return std::nullopt;
  return r.cfg.timeTravelOptions();
}

// An indexed "Address.City" enters the set as "address.city" and "address", so the name "ADDRESS"
// matches it. It does not work the other way: an indexed "Address" does not match the name
// "address.city".
bool anyIndexed(const NameList& names, const std::vector<const NameList*>& indexed) {
  std::set<std::string, std::less<>> set;
  for (const NameList* l : indexed) {
    for (const auto& n : *l) {
      std::string low = lower(n);
      // The prefix has to be copied out before the next statement moves low away.
      if (auto dot = low.find('.'); dot != std::string::npos) set.insert(low.substr(0, dot));
      set.insert(std::move(low));
    }
  }
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return set.count(lower(n)) > 0; });
}

// Starts from the caller's list with rewrite off, and each early return hands back just that.
// Otherwise the stored list comes first and unknown caller names follow: stored {"Ssn"} with
// {"ssn", "Pin"} gives {"Ssn", "Pin"} and sets rewrite.
SealingSetup openSealingFor(base::Fs& fs, const std::string& dir, const NameList& encAttrs) {
  SealingSetup s{encAttrs, false};
  if (dir.empty()) return s;
  auto r = readConfigFile<PersistedIndexConfig>(fs, dir, kIndexConfigFile);
  if (!r.valid || r.cfg.Encrypted.empty()) return s;
  if (anyIndexed(r.cfg.Encrypted, {&r.cfg.Categorical, &r.cfg.Value})) return s;
  std::set<std::string> seen;
  for (const auto& n : r.cfg.Encrypted) seen.insert(lower(n));
  s.encrypt = r.cfg.Encrypted;
  for (const auto& n : encAttrs) {
    // Inserting while testing also keeps a name that encAttrs repeats from being added twice.
    if (seen.insert(lower(n)).second) {
      s.encrypt.push_back(n);
      s.rewrite = true;
    }
  }
  return s;
}

// Keeps the hot names that are not set explicitly: {"Owner"} against {"owner", "State", "Cmd"}
// leaves {"Cmd", "State"}. Sorting makes the result independent of the order of hotSet.
NameList autoHotNames(const NameList& explicitNames, const NameList& hotSet) {
  NameList out;
  if (hotSet.empty()) return out;
  std::set<std::string> pinned;
  for (const auto& n : explicitNames) pinned.insert(lower(n));
  for (const auto& n : hotSet) {
    if (!pinned.count(lower(n))) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A subdirectory named "0" is taken as the sign that the table already has records; a failed Stat
// counts as none.
bool hasShardData(base::Fs& fs, const std::string& dir) {
  auto st = fs.Stat(dir + "/0");
  return st && st->isDir;
}

// A null codec is a successful result and means uncompressed records. With an empty dir no file is
// consulted and zstd is chosen.
base::Result<std::shared_ptr<const collections::Codec>> chooseBaseCodec(base::Fs& fs, const std::string& dir) {
  bool zstd = true;
  if (!dir.empty()) {
    (void)fs.MkdirAll(dir, 0755);
    const std::string path = dir + "/" + std::string(kBaseCodecFile);
    if (auto text = base::ReadSmallFile(fs, path)) {
      // Only the exact text "identity" turns compression off.
      zstd = *text != "identity";
    } else if (hasShardData(fs, dir)) {
      // Opened as uncompressed, compressed records would all read as
      // damaged, and the file written now would make that last.
      if (collections::shardDataCompressed(fs, dir))
        return std::unexpected(base::Errorf(
            "rovel-db: table directory {} holds compressed records but its {} file is missing; "
            "put it back (it holds the 4 bytes \"zstd\") before opening the table",
            dir, kBaseCodecFile));
      // Bodies written before the file existed were stored uncompressed.
      (void)writeAtomic(fs, path, "identity");
      zstd = false;
    } else {
      // A new table compresses only once the file is in place. If it did so after a failed write,
      // the next open would find compressed records without the file and refuse them.
      zstd = writeAtomic(fs, path, "zstd").has_value();
    }
  }
  if (!zstd) return nullptr;
  auto codec = collections::NewZSTDCodec({});
  if (!codec) return nullptr;
  return *codec;
}

}  // namespace rovel::db
