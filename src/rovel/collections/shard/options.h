// The configuration record of a store, passed by value to New, which derives
// the store's settings from it as the field comments say.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/collections/crypt/secret.h"

namespace rovel::collections {

class Codec;
class Hasher;

using NameList = std::vector<std::string>;
using Duration = std::chrono::nanoseconds;

struct Retention {
  std::int64_t MaxSegments = 0;
  std::int64_t MaxBytes = 0;
  std::string MaxAgeAttr;
  Duration MaxAge{0};
  std::string MinAgeAttr;
  Duration MinAge{0};
  std::string EvictByAttr;
  std::int64_t TargetBytes = 0;
};

// The tiered merging of an archive's sealed segments. Zero fields take the
// defaults of withDefaults, so the zero value means all defaults.
struct MergeOptions {
  std::int64_t TargetSegmentBytes = 0;  // 0: 128 MiB; negative: no tier rule
  std::int64_t TargetSegments = 0;      // 0 or less: 8192
  std::int64_t TriggerSegments = 0;     // not above TargetSegments: 1.25 x TargetSegments
  std::int64_t MaxSegmentBytes = 0;     // 0 or less: 1 GiB
  std::int64_t MinMergeBytes = 0;       // 0 or less: 64 MiB
  std::int64_t MaxRun = 0;              // 1 or less: 64
  std::int64_t KeepRecent = 0;          // below 0: 16
  std::int64_t MaxMerges = 0;           // 0 or less: 64
  std::int64_t MaxBytesPerPass = 0;     // 0 or less: 4 GiB

  [[nodiscard]] MergeOptions withDefaults() const {
    MergeOptions o = *this;
    if (o.TargetSegmentBytes == 0) o.TargetSegmentBytes = std::int64_t{128} << 20;
    if (o.TargetSegments <= 0) o.TargetSegments = 8192;
    if (o.TriggerSegments <= o.TargetSegments) o.TriggerSegments = o.TargetSegments + o.TargetSegments / 4;
    if (o.MaxSegmentBytes <= 0) o.MaxSegmentBytes = std::int64_t{1} << 30;
    if (o.MinMergeBytes <= 0) o.MinMergeBytes = std::int64_t{64} << 20;
    if (o.MaxRun <= 1) o.MaxRun = 64;
    if (o.KeepRecent < 0) o.KeepRecent = 16;
    if (o.MaxMerges <= 0) o.MaxMerges = 64;
    if (o.MaxBytesPerPass <= 0) o.MaxBytesPerPass = std::int64_t{4} << 30;
    return o;
  }
  friend bool operator==(const MergeOptions&, const MergeOptions&) = default;
};

struct SortKey {
  std::string Expr;
  bool Desc = false;
};

struct OrderSpec {
  std::string Partition;
  std::string Where;
  std::vector<SortKey> Keys;
  NameList Cluster;
};

struct TimeTravelOptions {
  Duration MaxDistance{0};
  Duration CheckpointInterval{0};
};

struct Options {
  std::int64_t Shards = 0;  // 0 or less: 16; rounded up to a power of two
  bool AppendOnly = false;
  bool ReverseScan = false;
  collections::Retention Retention;
  std::int64_t IndexBackfillBytes = 0;
  bool InternAtSeal = false;
  NameList ZoneAttrs;
  std::function<void(const base::Error&)> OnHighMarkErr;
  std::function<void(const base::Error&)> OnDictFault;
  std::int64_t ProfileBucket = 0;
  std::int64_t SegmentSize = 0;  // 0 or less: 8 MiB
  const collections::Hasher* Hasher = nullptr;  // none: the FNV-1a hash
  const collections::Codec* Codec = nullptr;    // none: the identity codec
  std::int64_t DeltaMax = 0;
  NameList HotAttrs;
  NameList MatchRoots;
  NameList SchemaRequireAttrs;
  std::int64_t GroupSchemaCount = 0;
  std::int64_t ColBudget = 0;
  std::int64_t RemDict = 0;
  std::int64_t ListMoves = 0;
  std::int64_t RawRecs = 0;
  std::int64_t RowGroupBytes = 0;
  std::int64_t GroupStabilityRuns = 0;
  double GroupMergeJaccard = 0;
  double GroupMaxPartialFrac = 0;
  Duration DemandHalfLife{0};
  std::function<void()> OnSync;
  NameList CategoricalAttrs;
  NameList ValueAttrs;
  std::vector<NameList> CompositeAttrs;
  std::vector<NameList> TextIndexes;
  NameList CategoricalComponentAttrs;
  NameList ValueComponentAttrs;
  std::vector<OrderSpec> OrderedIndexes;
  bool NoVerifyReads = false;
  std::string Dir;
  std::int64_t QueryParallelism = 0;
  std::int64_t AggMinBytes = 0;  // 0 or less: 32 MiB
  std::int64_t WatchHistory = 0;
  Duration WatchRetain{0};
  std::int64_t WatchBuffer = 0;  // 0 or less: 1024
  Duration WatchCoalesce{0};
  std::function<std::optional<std::string>(std::string_view key)> ParentKeyFor;
  std::function<bool(std::string_view key)> IsStructural;
  NameList ParentPrivate;
  // Shared, never copied: copies of the options point at the one wiped block.
  std::shared_ptr<const crypt::Secret> DataKey;
  NameList EncryptedAttrs;
  std::shared_ptr<const TimeTravelOptions> TimeTravel;
  Duration LeaseFor{0};  // 0: 600 s
  std::int64_t TableBlockCacheBytes = 0;
  std::int64_t ArchiveBlockCacheBytes = 0;
};

}  // namespace rovel::collections
