// The index, tuning and columnar settings of one table as the table layer
// sees them. Index changes (composites included), tuning, reports and
// distinct-value estimates are the store's (Collection); this holder keeps
// the hot attributes as callers named them so that they are saved, reloaded
// and reported. Thread-safe: one mutex guards what it keeps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/collections/index/index_report.h"
#include "rovel/collections/tuning/auto_tune.h"
#include "rovel/db/table_reports.h"

namespace rovel::collections {
class Collection;
}

namespace rovel::db {

using NameList = std::vector<std::string>;

struct CompositeIndex {
  NameList names;
  bool automatic = false;
};
struct TextIndex {
  bool all = false;  // every attribute
  NameList names;
};

struct MigrateSealedResult {
  std::int64_t Rewritten = 0;
  std::int64_t Examined = 0;
  bool Complete = true;
  bool Resumed = false;
};

// Automatic tuning is the store's (tuning/auto_tune.h).
using AutoTuneOptions = collections::AutoTuneOptions;
using AutoTuneChange = collections::AutoTuneChange;
using AutoTuneResult = collections::AutoTuneResult;

using NDVEstimate = collections::NDVEstimate;

class TableFeatures {
 public:
  explicit TableFeatures(collections::Collection& c) : c_(&c) {}

  // The store's index changes and reports (Collection::addIndex and the
  // rest): (categorical, value) names in definition order.
  std::pair<NameList, NameList> IndexedAttrs() const;
  bool addIndex(const NameList& categorical, const NameList& value, bool automatic);
  bool DropIndex(const NameList& names);
  // The names of the indexes automatic tuning made, sorted.
  NameList AutoIndexNames() const;
  std::vector<CompositeIndex> Composites() const;
  // Adds composites marked automatic; answers the tuples added.
  std::vector<NameList> addCompositesAuto(const std::vector<NameList>& tuples);
  // The number added (0 or 1); the list {"*"} covers every attribute.
  [[nodiscard]] base::Result<int> AddTextIndex(const NameList& names);
  std::vector<TextIndex> TextIndexes() const;
  // Whether the text index over exactly these attributes existed.
  bool DropTextIndex(const NameList& names);
  // Builds every segment's missing or stale in-memory index.
  void Reindex();

  // The names added or chosen by a refresh. The store keeps its two default
  // names (Requirements, Rank) hot as well; they are listed here only when
  // added or chosen, so that saved settings name what callers asked for.
  NameList HotAttrNames() const;
  // Adds to the hot set; answers the hot names afterwards.
  NameList AddHotAttrs(const NameList& names);
  // Rechooses the store's hot set (Collection::RefreshHotSet); the size of
  // the new set, 0 when nothing changed.
  std::int64_t RefreshHotSet(std::int64_t sampleMax, std::int64_t topN);

  // The store's required base-schema attributes (Collection): the
  // effective set, its run-time part, and the changes (true when the
  // effective set changed). Set replaces the configured part.
  NameList SchemaRequireAttrs() const;
  NameList SchemaRequireRuntimeAttrs() const;
  bool AddSchemaRequireAttrs(const NameList& names);
  bool SetSchemaRequireAttrs(const NameList& names);
  bool DropSchemaRequireAttrs(const NameList& names);
  std::vector<SchemaRequireSkip> SchemaRequireSkipped() const;

  std::pair<NDVEstimate, bool> AttrNDV(std::string_view attr) const;
  // The count of a conjunction of numeric comparisons from the columns of
  // sealed segments; false when the columns cannot answer it.
  std::pair<std::int64_t, bool> CountConstraint(std::string_view constraint, bool redact) const;

  // One tuning pass of the store (Collection::AutoTune).
  AutoTuneResult AutoTune(const AutoTuneOptions& options);
  void SaveDemand();
  // The group-schema derivation report, recorded for the stability test.
  void GroupSchemas(std::int64_t sampleMax);
  // Derives and installs the store's columnar mode, or refreshes it, and
  // converts sealed segments within the store's budget.
  bool BuildAndEnableSchemaScan(std::int64_t sampleMax, std::int64_t hotTopN);
  // The columnar mode's state (the mode the store kept is adopted first).
  // require: the table's required attributes.
  rovel::db::SchemaScanInfo SchemaScanInfo(const NameList& require) const;
  // Derives and installs a base schema now and converges the sealed
  // segments onto it; the fit of the installed schema to recent records.
  bool ReschemaScan(std::int64_t sampleMax, std::int64_t hotTopN);
  std::pair<std::vector<SchemaFieldFit>, std::int64_t> SchemaFit(std::int64_t sampleMax) const;
  GroupSchemaInfo GroupSchemas(std::int64_t sampleMax, std::int64_t limit) const;
  rovel::db::GroupSchemaDrift GroupSchemaDrift() const;
  // Derives (and records) the groups, then how many stored segments derive
  // each again from sampleMax of their own records; recorded too.
  rovel::db::GroupSchemaAgreement GroupSchemaAgreement(std::int64_t sampleMax, std::int64_t limit) const;
  std::vector<GroupSchemaChange> GroupSchemaChanges() const;
  std::pair<rovel::db::GroupSchemaLastAgreement, bool> GroupSchemaLastAgreement() const;
  // Plain type profiles of at most sampleMax records.
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfiles(
      std::int64_t sampleMax) const {
    return AttrTypeProfilesWith(AttrTypeOptions{sampleMax, false, false});
  }
  // Profiles of the store's recent records (Collection::AttrTypeProfilesWith).
  std::pair<std::vector<AttrTypeProfile>, std::int64_t> AttrTypeProfilesWith(
      const AttrTypeOptions& options) const;

  // Records are sealed as they are written under the current list; there are
  // no migration markers to resume, so a pass finds nothing to rewrite.
  MigrateSealedResult MigrateSealedAttrsWith(std::int64_t workers, bool reportProgress) {
    (void)workers, (void)reportProgress;
    return {};
  }

 private:
  collections::Collection* c_;
  mutable std::mutex mu_;  // guards everything below
  NameList hot_;
};

}  // namespace rovel::db
