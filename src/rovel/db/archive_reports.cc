// Plans, grouped counts and statistics, size and backfill reports, and the
// required-attribute settings of an archive table. Grouped questions go to
// the store's columns, which decline where the store keeps none (the
// caller then reads records); the index reports are empty.
#include <algorithm>

#include "base/ascii.h"
#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/query_explain.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/archive.h"
#include "rovel/db/internal.h"

namespace rovel::db {

namespace {

// The answer of a storage layer that cannot answer from what it keeps.
template <typename T>
std::pair<T, bool> declined() {
  return {T{}, false};
}

}  // namespace

// The constraint is parsed before the store is asked, so a malformed one such as "Owner =="
// returns the parse error wrapped by archiveConstraintError and no plan is made.
base::Result<QueryExplain> ArchiveTable::Explain(std::string_view constraint) const {
  auto q = vm::Parse(constraint);
  if (!q) return std::unexpected(internal::archiveConstraintError(q.error()));
  return collections::ExplainQuery(a_->store(), *q);
}

// ---- grouped counts and statistics ----

ArchiveTable::GroupCountResult ArchiveTable::GroupCountConstraint(std::string_view constraint,
                                                                  const std::string& attr) const {
  // The collections:: qualifier is required: inside this class the bare name finds the member
  // itself, which does not take a store.
  return collections::GroupCountConstraint(a_->store(), constraint, attr);
}
ArchiveTable::GroupCountResult ArchiveTable::GroupCountAll(const std::string& attr) const {
  return collections::GroupCountAll(a_->store(), attr);
}

// The shorter forms add one default and hand on to the next: this one sets width 0 for no buckets,
// the next wraps the attribute in a list, the third turns names into aggregate columns. The Aggs
// form alone reaches the store.
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsConstraint(std::string_view constraint,
                                                                  const std::string& attr,
                                                                  const NameList& statAttrs) const {
  return GroupStatsConstraintBucketed(constraint, attr, 0, statAttrs);
}
// The constraint travels down as text, unparsed here, and the result has no room for an error, so
// a malformed one such as "Cpus >" comes back as a decline and not as a message.
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsConstraintBucketed(
    std::string_view constraint, const std::string& attr, std::int64_t width,
    const NameList& statAttrs) const {
  return GroupStatsConstraintCols(constraint, {GroupSpec{attr, width}}, statAttrs);
}
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsConstraintCols(
    std::string_view constraint, const std::vector<GroupSpec>& specs,
    const NameList& statAttrs) const {
  return GroupStatsConstraintAggs(constraint, specs, internal::statCols(statAttrs), {});
}
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsConstraintAggs(
    std::string_view constraint, const std::vector<GroupSpec>& specs,
    const std::vector<GroupAggCol>& aggCols, const NameList& countFilters) const {
  return collections::GroupStatsConstraintAggs(a_->store(), constraint, specs, aggCols, countFilters);
}
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsAll(const std::string& attr,
                                                           const NameList& statAttrs) const {
  return GroupStatsAllBucketed(attr, 0, statAttrs);
}
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsAllBucketed(const std::string& attr,
                                                                   std::int64_t width,
                                                                   const NameList& statAttrs) const {
  return GroupStatsAllCols({GroupSpec{attr, width}}, statAttrs);
}
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsAllCols(const std::vector<GroupSpec>& specs,
                                                               const NameList& statAttrs) const {
  return GroupStatsAllAggs(specs, internal::statCols(statAttrs), {});
}
ArchiveTable::GroupStatsResult ArchiveTable::GroupStatsAllAggs(
    const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
    const NameList& countFilters) const {
  return collections::GroupStatsAllAggs(a_->store(), specs, aggCols, countFilters);
}

// Shared body of the four GroupValues calls, which differ in two arguments: whether a constraint
// is given and whether redacted is set. Both branches have to pass the flag on, or a redacted call
// would be answered as a plain one.
std::pair<std::vector<GroupValues>, bool> ArchiveTable::groupValuesAs(
    std::optional<std::string_view> constraint, const std::vector<GroupSpec>& specs,
    const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
    const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks, bool redacted) const {
  // Presence is tested, not emptiness: an empty string is still a constraint and goes to the
  // constrained call, while std::nullopt means none was asked for.
  if (!constraint) {
    return collections::GroupValuesAllAggs(a_->store(), specs, aggCols, statAttrs, newSink, mergeSinks, redacted);
  }
  return collections::GroupValuesConstraintAggs(a_->store(), *constraint, specs, aggCols, statAttrs, newSink,
                                                mergeSinks, redacted);
}
std::pair<std::vector<GroupValues>, bool> ArchiveTable::GroupValuesConstraintAggs(
    std::string_view constraint, const std::vector<GroupSpec>& specs,
    const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
    const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks) const {
  return groupValuesAs(constraint, specs, aggCols, statAttrs, newSink, mergeSinks, false);
}
std::pair<std::vector<GroupValues>, bool> ArchiveTable::GroupValuesAllAggs(
    const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
    const NameList& statAttrs, const NewGroupSink& newSink,
    const MergeGroupSinks& mergeSinks) const {
  return groupValuesAs(std::nullopt, specs, aggCols, statAttrs, newSink, mergeSinks, false);
}
std::pair<std::vector<GroupValues>, bool> ArchiveTable::GroupValuesConstraintAggsRedacted(
    std::string_view constraint, const std::vector<GroupSpec>& specs,
    const std::vector<GroupAggCol>& aggCols, const NameList& statAttrs,
    const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks) const {
  return groupValuesAs(constraint, specs, aggCols, statAttrs, newSink, mergeSinks, true);
}
std::pair<std::vector<GroupValues>, bool> ArchiveTable::GroupValuesAllAggsRedacted(
    const std::vector<GroupSpec>& specs, const std::vector<GroupAggCol>& aggCols,
    const NameList& statAttrs, const NewGroupSink& newSink,
    const MergeGroupSinks& mergeSinks) const {
  return groupValuesAs(std::nullopt, specs, aggCols, statAttrs, newSink, mergeSinks, true);
}

// Answered by the store itself, not by the column code used above. An attribute without a
// categorical index gives false and no counts, so read the flag before taking an empty result to
// mean no values.
std::pair<CategoryCounts, bool> ArchiveTable::CategoricalGroupCounts(const std::string& attr) const {
  return a_->store().categoricalGroupCounts(attr);
}
std::pair<BucketedCategoryCounts, bool> ArchiveTable::CategoricalGroupCountsBucketed(
    const std::string& attr, const std::string& bucketAttr, std::int64_t width) const {
  return a_->store().categoricalGroupCountsBucketed(attr, bucketAttr, width);
}
std::pair<CategoryCounts, bool> ArchiveTable::CategoricalGroupCountsWhere(
    const std::string& attr, std::string_view constraint) const {
  return a_->store().categoricalGroupCountsWhere(attr, constraint);
}

// ---- reports ----

std::vector<SchemaRequireSkip> ArchiveTable::SchemaRequireSkipped() const {
  return a_->features().SchemaRequireSkipped();
}
// The method shares its name with its return type. Ahead of the ArchiveTable:: qualifier the name
// is looked up in the namespace and means the type; inside the class it means the method.
// SidecarSizes and IndexSizes below work the same way.
MaintProgress ArchiveTable::MaintProgress() const { return a_->store().MaintProgress(); }
std::pair<std::int64_t, std::int64_t> ArchiveTable::StaleIndexSegments() const {
  return a_->store().StaleIndexSegments();
}
std::int64_t ArchiveTable::StaleIndexSegmentsByPolicy() const { return a_->store().StaleIndexSegmentsByPolicy(); }
// The first number counts the segments still waiting for an index, the second their bytes;
// maintenance brings both down to zero.
std::pair<std::int64_t, std::int64_t> ArchiveTable::IndexBackfillPending() const {
  return a_->store().IndexBackfillPending();
}
SidecarSizes ArchiveTable::SidecarSizes() const { return a_->store().SidecarSizes(); }
std::pair<std::int64_t, std::int64_t> ArchiveTable::SidecarBytes() const { return a_->store().SidecarBytes(); }
bool ArchiveTable::HasSealedSidecar() const { return a_->store().HasSealedSidecar(); }
collections::CodecStats ArchiveTable::CodecStats(std::int64_t sample) const {
  return a_->store().CodecStats(sample);
}
IndexSizes ArchiveTable::IndexSizes() const { return a_->store().IndexSizes(); }
std::vector<IndexSuggestion> ArchiveTable::SuggestIndexes(std::int64_t limit) const {
  return a_->store().SuggestIndexes(limit);
}

// ---- settings ----

bool ArchiveTable::DropTextIndex(const NameList& names) {
  // The settings are saved just when something was dropped; without the save, reopening the
  // archive would bring the index back.
  bool dropped = a_->features().DropTextIndex(names);
  if (dropped) saveIndexConfig();
  return dropped;
}

// The run-time names are saved as such; every other required name is a
// declared one.
base::Result<bool> ArchiveTable::saveRequireConfig(bool changed) {
  // Callers change the features first and pass in whether anything changed; an unchanged set
  // returns false without writing the settings.
  if (!changed) return false;
  NameList runtime = a_->features().SchemaRequireRuntimeAttrs();
  NameList declared;
  // SchemaRequireAttrs returns declared and run-time names together, so the declared ones are
  // those left after taking out the run-time ones: {cluster, site} less {cluster} gives {site}.
  // The comparison is exact and relies on both lists spelling a name alike.
  for (const auto& n : a_->features().SchemaRequireAttrs()) {
    if (std::find(runtime.begin(), runtime.end(), n) == runtime.end()) declared.push_back(n);
  }
  // Both lists go into one update, so a name that moved between them is not recorded twice or
  // lost. The callback moves the locals out, so it is good for one run and they must not be read
  // after it.
  VELMAR_TRY(cfg_->update([&](ArchiveConfig& c) {
    c.SchemaRequireAttrs = std::move(declared);
    c.SchemaRequireRuntime = std::move(runtime);
  }));
  return true;
}

// The argument is evaluated before saveRequireConfig runs, so the lists read there already hold
// the change. Setting {Site} while cluster is a run-time name leaves {cluster, site} required,
// with site alone declared.
base::Result<bool> ArchiveTable::SetSchemaRequireAttrs(const NameList& names) {
  return saveRequireConfig(a_->features().SetSchemaRequireAttrs(names));
}
// Added names become run-time ones even if declared before: with owner declared, adding Cluster
// and OWNER leaves no declared name and records {cluster, owner} as run-time.
base::Result<bool> ArchiveTable::AddSchemaRequireAttrs(const NameList& names) {
  return saveRequireConfig(a_->features().AddSchemaRequireAttrs(names));
}
base::Result<bool> ArchiveTable::DropSchemaRequireAttrs(const NameList& names) {
  return saveRequireConfig(a_->features().DropSchemaRequireAttrs(names));
}

}  // namespace rovel::db
