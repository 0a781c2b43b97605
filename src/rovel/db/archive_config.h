// The settings of an archive table kept in its "archiveconfig.json", and the
// small name rules archive tables share with mutable tables: which attributes
// a key set seals, how name lists merge, and whether a directory may receive
// a new archive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/shard/options.h"

namespace rovel::db {

using NameList = std::vector<std::string>;

inline constexpr std::string_view kArchiveConfigFile = "archiveconfig.json";

// The content of "archiveconfig.json". Retention ages are written as seconds.
struct ArchiveConfig {
  std::int64_t SegmentSize = 0;
  std::int64_t RowGroupBytes = 0;
  NameList HotAttrs;
  NameList CategoricalAttrs;
  NameList ValueAttrs;
  bool Unordered = false;
  NameList ZoneAttrs;
  NameList AutoAttrs;
  std::vector<NameList> CompositeAttrs;
  std::vector<NameList> TextIndexes;
  NameList CategoricalComponentAttrs;
  NameList ValueComponentAttrs;
  std::vector<NameList> AutoComposites;
  NameList AutoHotAttrs;
  std::int64_t IndexBackfillBytes = 0;  // 0: 1 GiB; negative: no horizon
  NameList SchemaRequireAttrs;
  NameList SchemaRequireRuntime;
  std::int64_t GroupSchemaCount = 0;
  std::int64_t GroupStabilityRuns = 0;
  double GroupMergeJaccard = 0;
  double GroupMaxPartialFrac = 0;
  collections::Retention Retention;
  NameList EncryptedAttrs;
};

// The file's text: two-space indentation, keys in declaration order, no
// trailing line end. Lists that are always written appear as null when
// empty. Refuses a name that is not valid UTF-8.
[[nodiscard]] base::Result<std::string> encodeConfig(const ArchiveConfig& cfg);
// False when text is not a JSON object of the expected member types (cfg is
// then left empty). Unknown members are ignored; null reads as empty.
// why, when given, receives the reason of a refusal.
bool decodeConfig(std::string_view text, ArchiveConfig& cfg, std::string* why = nullptr);

// Retention ages are written as seconds; not finite or not positive is none,
// and the duration is clamped to what it can hold.
collections::Duration durationFromSeconds(double seconds);

// The backfill horizon a setting stands for: below 0 none (0), 0 the 1 GiB
// default, any other value itself.
std::int64_t backfillHorizon(std::int64_t setting);

// Whether an attribute is sealed under a key set with these encrypted names:
// a private attribute, or one of the names in any letter case.
std::function<bool(std::string_view)> sealingPolicy(const NameList& names);

// base followed by each name of extra whose lower-case form is neither in base
// nor earlier in extra; spellings are kept.
NameList mergeNames(const NameList& base, const NameList& extra);

// Whether dir may receive a new archive: it cannot be listed (it does not
// exist) or holds nothing but master-key files (and their ".tmp" forms).
bool archiveDirFresh(base::Fs& fs, const std::string& dir);
// Why the archive in dir cannot be opened for want of its settings file (the
// error the open returns), or none: the file is there, or the directory is
// fresh and a new archive would be made.
[[nodiscard]] std::optional<base::Error> archiveConfigRefusal(base::Fs& fs, const std::string& dir);

}  // namespace rovel::db
