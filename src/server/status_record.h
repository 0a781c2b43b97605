// The database part of the record the server describes itself with: its
// address, the catalogue's capabilities, per-table counts, the storage
// engine's delta-decoding counters, contained request faults, the mirrored
// jobqd, the federation summary and the state of every sync source, exporter
// child and import job. The same part goes into every collector advertisement
// and into the status command's reply.
//
// Nothing here keeps state: every record is built from fresh readings, and
// the augment function may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/status_types.h"

namespace rovel {
class Rovel;
}
namespace rovel::db {
class Catalog;
}

namespace server {

struct TableStat {
  std::string Name;
  bool Archive = false;
  std::int64_t Ads = 0;
  std::int64_t LiveBytes = 0;
  std::int64_t DeadBytes = 0;
  std::int64_t Segments = 0;
  std::int64_t Deltas = 0;
  std::int64_t Fulls = 0;
  std::int64_t DamagedRecords = 0;  // records the table's open could not load
};

// The jobqd daemon whose queue this database mirrors.
struct Mirrored {
  std::string Name;
  std::string Address;
};

// A federation hub's sources by state.
struct Federation {
  std::string Constraint;
  std::int64_t Total = 0;
  std::int64_t Fresh = 0;
  std::int64_t Stale = 0;
  std::int64_t Absent = 0;
  std::int64_t Retiring = 0;
  std::int64_t Untrusted = 0;
  std::int64_t MaxStaleness = 0;  // seconds
  bool MaxStalenessKnown = false;
};

// One reading of the storage engine's process-wide delta-decoding counters.
struct DeltaStat {
  std::int64_t FallbackRemoval = 0;
  std::int64_t FallbackBound = 0;
  std::int64_t FallbackNoBase = 0;
  std::int64_t FallbackIneligible = 0;
  std::int64_t UnreadableBase = 0;
  std::map<std::string, std::int64_t> UnreadableReasons;  // reason key -> count
  std::string LastDecodeStage;
  std::string LastDecodeError;
  std::int64_t SealedProbesSkipped = 0;
  std::int64_t LastNoBaseVersions = 0;
  bool LastNoBaseChainBroken = false;
  std::int64_t LastNoBaseSealedSkipped = 0;
  std::int64_t StrandedSealedDeltas = 0;
  std::int64_t CompactLiveDeltas = 0;
  std::int64_t CompactDroppedDeltas = 0;
  std::int64_t CompactDeferred = 0;
  std::int64_t ProvisionalIndexBuilds = 0;
};

// Everything one record is built from.
struct AdInput {
  std::string Address;
  std::vector<TableStat> Tables;
  bool TimeTravel = false;
  std::int64_t MaxDistanceSeconds = 0;
  bool Encrypted = false;
  bool Watch = false;
  std::vector<SyncStatus> Sources;
  DeltaStat Delta;
  std::int64_t RequestPanics = 0;
  std::vector<ExporterStatus> Exporters;
  std::vector<ImporterStatus> Importers;
  std::optional<server::Mirrored> Mirrored;
  std::optional<server::Federation> Federation;
  TimePoint Now{};
};

using SourcesFunc = std::function<std::vector<StatusSourcePtr>()>;
using ExportersFunc = std::function<std::vector<ExporterStatus>()>;
using ImportersFunc = std::function<std::vector<ImporterStatus>()>;
using MirroredFunc = std::function<std::optional<Mirrored>()>;
using FederationFunc = std::function<std::optional<Federation>()>;
// Adds the database part to a record.
using AugmentFunc = std::function<void(rovel::Rovel&)>;

struct augmentOptions {
  MirroredFunc mirrored;
  FederationFunc federation;
};
using AugmentOption = std::function<void(augmentOptions&)>;

[[nodiscard]] AugmentOption WithMirrored(MirroredFunc f);
[[nodiscard]] AugmentOption WithFederation(FederationFunc f);

// The augment function over catalog, which must outlive it. Absent functions
// give empty lists; options are applied in order.
[[nodiscard]] AugmentFunc Augment(rovel::db::Catalog& catalog, SourcesFunc sources, ExportersFunc exporters,
                                  ImportersFunc importers, std::string address,
                                  const std::vector<AugmentOption>& options = {});

// Adds the database attributes of in to record: a name already there (without
// regard to case) keeps its place and takes the new value.
void AddAttrs(rovel::Rovel& record, const AdInput& in);

// Mutable tables in name order, then archive tables in name order.
[[nodiscard]] std::vector<TableStat> CatalogTables(rovel::db::Catalog& catalog);

struct Capabilities {
  bool timeTravel = false;
  std::int64_t maxDistanceSeconds = 0;
  bool encrypted = false;
  bool watch = true;
};
[[nodiscard]] Capabilities CatalogCapabilities(rovel::db::Catalog& catalog);

// The sources' statuses, one per source in order, with the file size, lag and
// caught-up state measured now where the source file can be examined.
[[nodiscard]] std::vector<SyncStatus> LiveStatuses(const SourcesFunc& sources);
[[nodiscard]] std::vector<SyncStatus> liveStatusesAt(const SourcesFunc& sources, TimePoint now);

[[nodiscard]] DeltaStat CurrentDeltaStat();

// The attribute prefix of a sync source's kind ("History", "Epoch",
// "JobQueue"); empty for a kind not published.
[[nodiscard]] std::string_view syncPrefix(std::string_view kind);
// Whole seconds since 1970-01-01 00:00:00 UTC.
[[nodiscard]] std::int64_t unixSeconds(TimePoint t);
// Whole seconds from t to now, truncated; 0 when t lies ahead of now.
[[nodiscard]] std::int64_t secondsSince(TimePoint now, TimePoint t);

// An attribute-name part: ASCII letters, digits and "_" kept, every other
// character (an invalid UTF-8 byte counts as one) one "_"; never empty.
[[nodiscard]] std::string sanitize(std::string_view name);

}  // namespace server
