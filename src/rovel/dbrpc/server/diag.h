// The diagnostics report of a table and the plan explanations, as the
// protocol carries them: one compact JSON text each. The server assembles the
// report from the table's own reports (diagJSON for a mutable table,
// archiveDiagJSON for an archive); the client decodes the texts back into
// these records (unknown keys ignored, key names matched without regard to
// case).
//
// Tables without indexes, columnar storage or tuning report zeros and empty
// lists here; the keys are written all the same, so readers see one shape.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/collections/store/stats.h"
#include "rovel/db/db.h"
#include "rovel/db/join/join_explain.h"
#include "rovel/db/table_reports.h"

namespace rovel::db {
class ArchiveTable;
}

namespace rovel::dbrpc {

using NameList = std::vector<std::string>;

struct IndexSuggestion {
  std::string Attr;
  std::string Kind;
  int64_t QueriesEq = 0;
  int64_t QueriesRange = 0;
  int64_t SampledPresent = 0;
  double StringFrac = 0;
  double NumericFrac = 0;
  int64_t DistinctValues = 0;
  bool Capped = false;
};

struct DropSuggestion {
  std::string Attr;
  std::string Kind;
  std::string Reason;
  int64_t QueriesEq = 0;
  int64_t QueriesRange = 0;
  int64_t SampledPresent = 0;
  int64_t DistinctValues = 0;
  bool Capped = false;
};

struct BaseSchemaChange {
  int64_t Unix = 0;
  std::string Reason;
  NameList Fields;
  NameList Added, Removed, Changed, HotAdded, HotRemoved;
};
struct SchemaScanField {
  std::string Name;
  std::string Kind;
  int64_t Width = 0;
  bool Unsigned = false;
  bool Hot = false;
  bool Required = false;
};
struct SchemaScanGroup {
  std::vector<SchemaScanField> Fields;
};
struct SchemaRequireSkip {
  std::string Name;
  std::string Reason;
};
struct SchemaScanInfo {
  bool Enabled = false;
  NameList HotFields;
  int64_t SchemaFields = 0;
  int64_t SealedSegments = 0;
  int64_t CoveredSegments = 0;
  int64_t ColumnarSegments = 0;
  int64_t StaleSegments = 0;
  std::vector<BaseSchemaChange> BaseChanges;
  int64_t GroupSchemas = 0;
  int64_t GroupSchemaFields = 0;
  std::vector<SchemaScanField> Schema;
  std::vector<SchemaScanGroup> Groups;
  NameList Require;
  std::vector<SchemaRequireSkip> RequireSkipped;
  int64_t HeldSectionSegments = 0;
  int64_t HeldSectionBytes = 0;
  int64_t HeldScanSegments = 0;
  int64_t HeldScansBuilt = 0;
  int64_t HeldScanBytes = 0;
};

struct GroupSchemaDrift {
  int64_t Derivations = 0;
  int64_t CommittedChanges = 0;
  int64_t FirstUnix = 0;
  int64_t LastUnix = 0;
  int64_t Retained = 0;
  int64_t OfFirst = 0;
  double MaxPartialFrac = 0;
};
struct GroupSchemaDelta {
  NameList Before, After;
  NameList Added, Removed;
};
struct GroupSchemaChange {
  int64_t Unix = 0;
  std::string Reason;
  std::vector<NameList> Added, Removed;
  std::vector<GroupSchemaDelta> Changed;
};
struct GroupAgreementItem {
  NameList Attrs;
  double Frac = 0;
};
struct GroupSchemaLastAgreement {
  int64_t Unix = 0;
  int64_t Segments = 0;
  std::vector<GroupAgreementItem> Groups;
};

// An archive's retention policy; ages in seconds.
struct Retention {
  int64_t MaxSegments = 0;
  int64_t MaxBytes = 0;
  std::string MaxAgeAttr;
  double MaxAge = 0;
  std::string MinAgeAttr;
  double MinAge = 0;
  std::string EvictByAttr;
  int64_t TargetBytes = 0;
};

struct Diagnostics {
  collections::Stats Stats;
  db::OpStats OpStats;
  NameList Hot;
  NameList CategoricalIndexes;
  NameList ValueIndexes;
  std::vector<NameList> TextIndexes;
  db::IndexSizes IndexSizes;
  collections::CodecStats Codec;
  std::vector<IndexSuggestion> Suggestions;
  std::vector<DropSuggestion> DropSuggestions;
  bool EncryptionEnabled = false;
  NameList EncryptedAttrs;
  SchemaScanInfo SchemaScan;
  GroupSchemaDrift GroupDrift;
  std::vector<GroupSchemaChange> GroupChanges;
  std::optional<GroupSchemaLastAgreement> GroupAgreement;
  bool Archive = false;
  std::optional<dbrpc::Retention> Retention;
  db::SidecarSizes SidecarSizes;
  NameList ZoneAttrs;
  int64_t SealedSegments = 0;
  int64_t StaleIndexSegments = 0;
  int64_t BackfillPendingSegments = 0;
  int64_t BackfillPendingBytes = 0;
  bool Detail = false;
};

struct GroupExplain {
  std::vector<collections::ProbeExplain> Probes;
  int64_t IndexUsable = 0;
  bool Unsatisfiable = false;
};

// How a constraint would be answered.
struct QueryExplain {
  bool Native = false;
  std::vector<collections::ProbeExplain> Probes;
  int64_t IndexUsable = 0;
  std::string Plan;
  int64_t Parallelism = 0;
  int64_t Shards = 0;
  int64_t TotalAds = 0;
  std::vector<GroupExplain> Groups;
  int64_t EstCandidates = 0;
  int64_t EstVisited = 0;
  int64_t IndexSegments = 0;
  int64_t IndexSkippedSegments = 0;
  int64_t UnindexedSegments = 0;
  int64_t CompositeSegments = 0;
  std::string CompositeIndex;
  int64_t ZonePrunedSegments = 0;
  std::string Reason;
  bool CurrentTimeFolded = false;
  int64_t CurrentTimeUnprovenSegments = 0;
};

struct JoinLimits {
  int64_t MaxHashRows = 0;
  int64_t MaxHashBytes = 0;
  int64_t MaxPairs = 0;
  int64_t MaxRows = 0;
};
struct JoinSideExplain {
  std::string Alias;
  std::string Table;
  std::string Constraint;
  bool Streamed = false;
  std::optional<QueryExplain> Read;
  std::string ReadWhy;
};
struct JoinEqui {
  std::string Left, Right;
};
struct JoinBandTerm {
  std::string Attr;
  double Lo = 0, Hi = 0;
  // The bounds as written: expressions over the row joined so far; Lo and Hi
  // hold them only when they are plain numbers.
  std::string LoText, HiText;
  bool LoOpen = false, HiOpen = false;
};
struct JoinStepExplain {
  std::string Alias;
  std::string Kind;
  std::string ProbeAttr;
  std::string ProbeWhy;
  int64_t EstRecords = 0;
  NameList Cond;
  std::vector<JoinEqui> Equi;
  std::vector<JoinBandTerm> Band;
  bool Banded = false;
};
// How a join would be planned.
struct JoinExplain {
  std::string Planner;
  std::vector<JoinSideExplain> Sides;
  NameList AsWritten;
  bool Reordered = false;
  std::string OrderWhy;
  int64_t OrderCost = 0;
  int64_t OrderAsWrittenCost = 0;
  bool OuterDriven = false;
  int64_t OuterDrivenBatchKeys = 0;
  std::vector<JoinStepExplain> Steps;
  JoinLimits Limits;
  int64_t EstHashRows = 0;
  std::string HashWhy;
};

// The table layer's explanation in the protocol's form.
QueryExplain fromTable(const db::QueryExplain& e);

// The report's common part: what both table kinds answer.
Diagnostics diagCommon(const db::DB& d, bool detail);
// The JSON texts of the two table kinds' reports.
base::Result<std::string> diagJSON(const db::DB& d, bool detail);
base::Result<std::string> archiveDiagJSON(db::ArchiveTable& a, bool detail);

// The archive's explanation and attribute type profiles.
base::Result<db::QueryExplain> archiveExplain(db::ArchiveTable& a, std::string_view constraint);
std::pair<std::vector<db::AttrTypeProfile>, std::int64_t> archiveAttrTypes(db::ArchiveTable& a,
                                                                           const db::AttrTypeOptions& opts);

// JSON forms.
std::string ToJSON(const Diagnostics& d);
std::string ToJSON(const QueryExplain& e);
base::Result<Diagnostics> decodeDiagnostics(std::string_view text);
base::Result<QueryExplain> decodeQueryExplain(std::string_view text);
base::Result<JoinExplain> decodeJoinExplain(std::string_view text);
// The engine's join explanation as the JSON the explain reply carries: every
// key the client decodes, the empty ones left out as the format says.
std::string joinExplainJSON(const db::JoinExplain& e);

}  // namespace rovel::dbrpc
