// The codec upgrade pass of an append-only store (upgrade.cc): older sealed
// segments are rewritten with the current dictionary codec when a sample
// shows a worthwhile saving; segments judged not worth it are remembered per
// dictionary in "upgrade.json" in the first shard's directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace rovel::collections {

inline constexpr char kUpgradeFile[] = "upgrade.json";

struct upgradeVerdicts {
  std::int64_t Version = 1;
  // Segment file base name -> the dictionary id it was sampled against.
  std::map<std::string, std::uint32_t> Rejected;
  friend bool operator==(const upgradeVerdicts&, const upgradeVerdicts&) = default;
};

// Compact JSON: {"version":1,"rejected":{...}} with the names in byte order.
[[nodiscard]] std::string encodeUpgradeVerdicts(const upgradeVerdicts& v);
// The verdicts of a file's bytes; fresh ones (version 1, none rejected) when
// they do not parse, have another version or no "rejected" object.
[[nodiscard]] upgradeVerdicts decodeUpgradeVerdicts(std::string_view data);
[[nodiscard]] upgradeVerdicts loadUpgradeVerdicts(base::Fs& fs, const std::string& dir);
// Written in place and synced; a failure is ignored (it costs a re-sampling).
void saveUpgradeVerdicts(base::Fs& fs, const std::string& dir, const upgradeVerdicts& v);

struct UpgradeOptions {
  double MinGainFrac = 0;         // 0 or less: 0.1
  std::int64_t SampleRecords = 0; // 0 or less: 128
  std::int64_t MaxBytesPerPass = 0;  // 0 or less: 1 GiB
  std::int64_t MaxSegments = 0;   // 0 or less: 32
};
// The options with their defaults filled in.
[[nodiscard]] UpgradeOptions withUpgradeDefaults(UpgradeOptions o);

}  // namespace rovel::collections
