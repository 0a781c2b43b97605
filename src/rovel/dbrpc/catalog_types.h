// The definitions the catalogue operations carry as JSON: archive table
// settings, materialized view specifications and exporter definitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rovel::dbrpc {

using NameList = std::vector<std::string>;

struct ArchiveRetention {
  int64_t MaxSegments = 0;
  int64_t MaxBytes = 0;
  std::string MaxAgeAttr;
  double MaxAge = 0;  // seconds
  std::string MinAgeAttr;
  double MinAge = 0;  // seconds
  std::string EvictByAttr;
  int64_t TargetBytes = 0;
};

// An archive table's settings; zero fields take the archive's defaults.
struct ArchiveConfig {
  int64_t SegmentSize = 0;
  int64_t RowGroupBytes = 0;
  NameList HotAttrs;
  NameList CategoricalAttrs;
  NameList ValueAttrs;
  bool Unordered = false;
  NameList ZoneAttrs;
  bool AutoAttrs = false;
  std::vector<NameList> CompositeAttrs;
  std::vector<NameList> TextIndexes;
  NameList CategoricalComponentAttrs;
  NameList ValueComponentAttrs;
  bool AutoComposites = false;
  bool AutoHotAttrs = false;
  int64_t IndexBackfillBytes = 0;
  NameList SchemaRequireAttrs;
  bool SchemaRequireRuntime = false;
  int64_t GroupSchemaCount = 0;
  int64_t GroupStabilityRuns = 0;
  double GroupMergeJaccard = 0;
  double GroupMaxPartialFrac = 0;
  ArchiveRetention Retention;
  NameList EncryptedAttrs;
};

struct ViewGroup {
  std::string Attr;
  std::string Alias;
  int64_t BucketWidth = 0;
};
struct ViewMetric {
  std::string Func;
  std::string Arg;
  std::string Alias;
};
struct ViewSpec {
  std::string BaseTable;
  std::vector<ViewGroup> Groups;
  std::vector<ViewMetric> Metrics;
  int64_t Cardinality = 0;
  std::string SelectText;
  int64_t Grace = 0;
  int64_t Retention = 0;
};

struct ExporterDef {
  std::string Name;
  std::string Kind;
  std::string Config;  // a JSON value as raw text; empty when none
};

}  // namespace rovel::dbrpc
