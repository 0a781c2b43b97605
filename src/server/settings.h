// Readers of the server's own settings (keys beginning VELMARDB_). Each turns
// one configuration value into a typed value with a fixed default and a fixed
// reaction to a value that does not parse, so that every caller reads a key the
// same way. Values come from Config::Get: macro-expanded, and a key written
// with an empty value counts as defined.
//
// All readers are pure functions of their arguments (the two that log use the
// process-wide logger) and safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/collections/crypt/crypt.h"
#include "velmarkit/config/config.h"

namespace server {

using velmarkit::config::Config;

// true only for "true", "1", "yes" and "t" (trimmed, any case).
[[nodiscard]] bool configBool(const Config& cfg, std::string_view key);
// Whether a switch that is on by default is turned off: the key is defined
// (also empty) and configBool does not read it as true.
[[nodiscard]] bool configBoolDefaultTrueIsFalse(const Config& cfg, std::string_view key);
// The optional sign and decimal digits at the start of the trimmed value; the
// rest is ignored. No digits or a number beyond 64 bits gives 0.
[[nodiscard]] std::int64_t configInt(const Config& cfg, std::string_view key);

// Whole seconds and whether the value was usable: an integer, a number of
// days ("1.5d") or a duration text ("1h30m", "1500ms"). Unset or empty is (0, true).
[[nodiscard]] std::pair<std::int64_t, bool> configSeconds(const Config& cfg, std::string_view key);
// The duration rule of configSeconds on a text.
[[nodiscard]] std::pair<std::int64_t, bool> parseSeconds(std::string_view text);

// A human-readable byte count: digits, "." and "," (commas dropped), optional
// blanks and a unit (b, k, kb, ki, kib, ... up to ei, eib, in any case).
[[nodiscard]] base::Result<std::uint64_t> parseByteCount(std::string_view text);
// The trimmed value as a byte count; unset or unparseable gives 0.
[[nodiscard]] std::uint64_t configBytes(const Config& cfg, std::string_view key);
// configBytes for a defined key, else def.
[[nodiscard]] std::uint64_t configBytesOr(const Config& cfg, std::string_view key, std::uint64_t def);
// A segment size: 0 (use the default) or 64 KiB up to one byte short of 4 GiB.
// Anything else is (0, false).
[[nodiscard]] std::pair<std::uint64_t, bool> configSegmentBytes(const Config& cfg, std::string_view key);

// The value of key when not empty (untrimmed), else the value of fallback
// (nullopt when fallback is unset).
[[nodiscard]] std::optional<std::string> binOverride(const Config& cfg, std::string_view key,
                                                     std::string_view fallback);

// Items separated by runs of commas, blanks, tabs and newlines, in order and
// case as written; nullopt when there are none.
[[nodiscard]] std::optional<std::vector<std::string>> splitAttrs(std::string_view text);
// The same, always a list.
[[nodiscard]] std::vector<std::string> splitAttrList(std::string_view text);

// The attributes an archive table's schema always keeps typed, joined by ","
// (see kDefaultSchemaRequireAttrs); "none" gives "". extra is added to the
// default list only.
inline constexpr std::string_view kDefaultSchemaRequireAttrs =
    "ResidentSetSize, ProportionalSetSize, CurrentResidentSetSize, MemoryUsage, ImageSize, DiskUsage, "
    "RemoteWallClockTime, CommittedTime, RemoteUserCpu, RemoteSysCpu, BytesSent, BytesRecvd,";
[[nodiscard]] std::string resolveSchemaRequireAttrs(const Config& cfg, std::string_view extra);

// VELMARDB_SNAPSHOT_WRITE_VERSION: 0 when unset (the latest format), the
// integer as written otherwise; text that is no integer is an error.
[[nodiscard]] base::Result<std::int64_t> snapshotWriteVersion(const Config& cfg);
// VELMARDB_RAFT_WIRE_WRITES: true when unset; true/false words or an error.
[[nodiscard]] base::Result<bool> raftWireWrites(const Config& cfg);
// VELMARDB_ARCHIVE_INDEX_BACKFILL_BYTES: 0 for the service default, -1 for
// off (a count of 0), else the budget. A bad value warns and gives 0.
[[nodiscard]] std::int64_t archiveIndexBackfillBudget(const Config& cfg);

// The encryption-at-rest settings handed to the database service.
struct EncryptionSettings {
  std::vector<rovel::crypt::KEK> keks;                 // empty: encryption at rest off
  std::optional<std::vector<std::string>> extraAttrs;  // extra sealed attributes
};
// Off unless VELMARDB_ENCRYPT_AT_REST; then one KEK per pool signing key.
[[nodiscard]] base::Result<EncryptionSettings> encryptionConfig(const Config& cfg);

// The database directory (dbdir::Resolve), warning on the log each time it is
// empty: the database is then in memory only.
[[nodiscard]] std::string databaseDir(const Config* cfg);
// UID_DOMAIN trimmed, or "".
[[nodiscard]] std::string localUIDDomain(const Config& cfg);
// Refuses an effective user id of 0.
[[nodiscard]] base::Status jobqdSyncGuardEUID(uid_t euid);

}  // namespace server
