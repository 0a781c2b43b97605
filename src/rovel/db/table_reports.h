// Result types of a table's plan explanations, size reports, record-shape
// reports, tuning suggestions and columnar group statistics, filled by the
// store's indexes, columnar storage and tuning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/index/index_report.h"
#include "rovel/collections/match/query_explain.h"
#include "rovel/collections/store/maint_progress.h"
#include "rovel/collections/tuning/attr_profiles.h"
#include "rovel/value.h"

namespace rovel::db {

// How a constraint would be answered (the store's explanation).
using QueryExplain = collections::QueryExplain;

using IndexSize = collections::IndexSize;
using IndexSizes = collections::IndexSizes;
using SidecarSizes = collections::SidecarSizes;

struct SchemaRequireSkip {
  std::string Name;
  std::string Reason;
};

// One field of the base schema, as the columnar mode's state lists it.
struct SchemaScanField {
  std::string Name;
  std::string Kind;  // "bool", "int", "real", "string" or "none"
  std::int64_t Width = 0;
  bool Unsigned = false;
  bool Hot = false;
  bool Required = false;
};
// One committed change of the base schema.
struct BaseSchemaChange {
  std::int64_t Unix = 0;
  std::string Reason;
  std::int64_t Fields = 0;
  std::vector<std::string> Added, Removed, Changed, HotAdded, HotRemoved;
};

// The columnar mode's state; off with nothing covered.
struct SchemaScanInfo {
  bool Enabled = false;
  std::vector<std::string> HotFields;
  std::int64_t SchemaFields = 0;
  std::vector<SchemaScanField> Schema;
  std::vector<BaseSchemaChange> BaseChanges;
  std::int64_t SealedSegments = 0;
  std::int64_t CoveredSegments = 0;
  std::int64_t ColumnarSegments = 0;
  std::int64_t StaleSegments = 0;
  std::vector<std::string> Require;
  std::vector<SchemaRequireSkip> RequireSkipped;
};

struct SchemaFieldFit {
  std::string Name;
  std::string Kind;  // "bool", "int", "real", "string" or "none"
  std::int64_t Width = 0;
  bool Hot = false;
  double Escaped = 0;
  double Missing = 0;
};

struct GroupSchemaEntry {
  std::vector<std::string> Attrs;
  double InFrac = 0;
  double NoneFrac = 0;
  double PartialFrac = 0;
  std::int64_t Cells = 0;
  double CellsFrac = 0;
};
struct GroupSchemaInfo {
  std::int64_t Sampled = 0;
  std::int64_t BaseFields = 0;
  std::int64_t BaseCells = 0;
  std::int64_t TotalCells = 0;
  std::vector<GroupSchemaEntry> Groups;
};
// The recorded derivations, the first against the last (zero before any).
struct GroupSchemaDrift {
  std::int64_t Derivations = 0;
  std::int64_t CommittedChanges = 0;
  std::int64_t FirstUnix = 0;
  std::int64_t LastUnix = 0;
  std::int64_t Retained = 0;  // groups of the first still in the last
  std::int64_t OfFirst = 0;
  double MaxPartialFrac = 0;
};
// Per derived group, the fraction of stored segments it is derived from.
struct GroupSchemaAgreement {
  std::int64_t Segments = 0;
  std::vector<double> PerGroup;
};
struct GroupAgreementEntry {
  std::vector<std::string> Attrs;
  double Frac = 0;
};
struct GroupSchemaChange {
  std::int64_t Unix = 0;
  std::string Reason;
};
struct GroupSchemaLastAgreement {
  std::int64_t Unix = 0;
  std::int64_t Segments = 0;
  std::vector<GroupAgreementEntry> Groups;
};

// Value profiles are the record store's own (attr_profiles.h).
using AttrTypeOptions = collections::AttrTypeOptions;
using AttrTypeProfile = collections::AttrTypeProfile;
using AttrValueCounts = collections::AttrValueCounts;

// The running maintenance pass as last published; all zero when none was.
using MaintProgress = collections::MaintProgress;

// Index suggestions are the store's (tuning/auto_tune.h).
using IndexSuggestion = collections::IndexSuggestion;
using DropSuggestion = collections::DropSuggestion;

// Grouped statistics answered from columns (the store's own types).
using GroupSpec = collections::GroupSpec;
using GroupAggCol = collections::GroupAggCol;
using GroupStats = collections::GroupStats;
using GroupSink = collections::GroupSink;
using GroupCount = collections::GroupCount;
using GroupValues = collections::GroupValues;
using NewGroupSink = collections::NewSinkFn;
using MergeGroupSinks = collections::MergeSinksFn;
// Counts per category value, as the categorical index spells it.
using CategoryCounts = std::map<std::string, std::int64_t>;
// Counts per bucket (its lower bound, a multiple of the width) and value.
using BucketedCategoryCounts = std::map<std::int64_t, CategoryCounts>;

}  // namespace rovel::db
