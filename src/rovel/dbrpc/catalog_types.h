// The definitions the catalogue operations carry as JSON: archive table
// settings, materialized view specifications and exporter definitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rovel/db/archive_config.h"
#include "rovel/db/exporters.h"

namespace rovel::dbrpc {

using NameList = std::vector<std::string>;

// An archive table's settings (zero fields take the archive's defaults) and an
// exporter definition are the table layer's own.
using ArchiveConfig = db::ArchiveConfig;
using ExporterDef = db::ExporterDef;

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


}  // namespace rovel::dbrpc
