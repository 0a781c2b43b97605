// Plan explanations, size and record-shape reports, tuning suggestions,
// columnar group statistics and maintenance of a mutable table: thin calls
// into the store (its planner, indexes and sidecars) and the table's
// features (schema and group statistics, type profiles); grouped statistics
// come from the store's columns or decline, and the caller scans.
#include "base/format.h"
#include "rovel/collections/colexec/col_group.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/match/match_explain.h"
#include "rovel/db/db.h"
#include "rovel/db/internal.h"

namespace rovel::db {

// Compiles the constraint before the store is asked anything, so a malformed text such as "Memory
// >" comes back as the compile error, unchanged, and no plan is made.
base::Result<QueryExplain> DB::Explain(std::string_view constraint) const {
  auto q = internal::compileConstraint(constraint);
  if (!q) return std::unexpected(q.error());
  return collections::ExplainQuery(*c_, *q);
}

// Unlike Explain, this has no error path: the constraint goes down as text, and a malformed one
// such as "Memory >= (" still yields a report, the same one as when there is no resource
// constraint. Callers that must reject bad input have to check it beforehand.
collections::MatchExplain DB::ExplainMatch(const std::shared_ptr<Rovel>& request,
                                           std::string_view constraint) const {
  return collections::ExplainMatch(*c_, request, constraint);
}

// Several report methods share their name with the type they return. The definition works because
// a return type written before "DB::" is looked up in the namespace, where the name is still the
// type; inside the class the method hides it.
IndexSizes DB::IndexSizes() const { return c_->IndexSizes(); }
SidecarSizes DB::SidecarSizes() const { return c_->SidecarSizes(); }
std::pair<std::int64_t, std::int64_t> DB::SidecarBytes() const { return c_->SidecarBytes(); }
std::pair<std::int64_t, std::int64_t> DB::StaleIndexSegments() const { return c_->StaleIndexSegments(); }

// The required attributes belong to the table, not to the features object, so they are read here
// and handed in on each call. The report therefore shows the list as it stands at that moment.
SchemaScanInfo DB::SchemaScanInfo() const { return features_->SchemaScanInfo(SchemaRequireAttrs()); }

std::pair<std::vector<SchemaFieldFit>, std::int64_t> DB::SchemaFit(std::int64_t sample) const {
  return features_->SchemaFit(sample);
}

GroupSchemaInfo DB::GroupSchemas(std::int64_t sample, std::int64_t n) const {
  return features_->GroupSchemas(sample, n);
}
GroupSchemaDrift DB::GroupSchemaDrift() const { return features_->GroupSchemaDrift(); }
GroupSchemaAgreement DB::GroupSchemaAgreement(std::int64_t sample, std::int64_t n) const {
  return features_->GroupSchemaAgreement(sample, n);
}
std::vector<GroupSchemaChange> DB::GroupSchemaChanges() const {
  return features_->GroupSchemaChanges();
}
// The flag tells whether there is an agreement to report. On a table that has no group schemas it
// is false, so callers test it before they read the first half.
std::pair<GroupSchemaLastAgreement, bool> DB::GroupSchemaLastAgreement() const {
  return features_->GroupSchemaLastAgreement();
}

// The second half of the pair is the number of records sampled, which can be below the limit: a
// table of two records asked with a limit of 10 gives 2.
std::pair<std::vector<AttrTypeProfile>, std::int64_t> DB::AttrTypeProfiles(
    std::int64_t sampleMax) const {
  return features_->AttrTypeProfiles(sampleMax);
}
std::pair<std::vector<AttrTypeProfile>, std::int64_t> DB::AttrTypeProfilesWith(
    const AttrTypeOptions& options) const {
  return features_->AttrTypeProfilesWith(options);
}

// Index suggestions follow from the queries the table has served, so a table that has not been
// queried suggests nothing, however many records it holds.
std::vector<IndexSuggestion> DB::SuggestIndexes(std::int64_t sample) const { return c_->SuggestIndexes(sample); }
std::vector<DropSuggestion> DB::SuggestDrops(std::int64_t sample) const { return c_->SuggestDrops(sample); }
std::vector<SchemaRequireSkip> DB::SchemaRequireSkipped() const { return features_->SchemaRequireSkipped(); }

// ---- grouped counts and statistics: every form funnels into the store's ----

std::vector<GroupAggCol> internal::statCols(const NameList& statAttrs) {
  std::vector<GroupAggCol> out;
  // Order and duplicates of the names are kept, so the statistics can be matched to the request by
  // position.
  for (const std::string& a : statAttrs) out.push_back(GroupAggCol{a, ""});
  return out;
}

// The count forms call the store directly and do not pass through the chain of GroupStats methods
// below.
DB::GroupCountResult DB::GroupCountConstraint(std::string_view constraint, const std::string& attr) const {
  return collections::GroupCountConstraint(*c_, constraint, attr);
}
DB::GroupCountResult DB::GroupCountAll(const std::string& attr) const { return collections::GroupCountAll(*c_, attr); }
DB::GroupStatsResult DB::GroupStatsConstraint(std::string_view constraint, const std::string& attr,
                                              const NameList& statAttrs) const {
  // A width of 0 groups by the plain value. A positive width groups numbers into ranges: with
  // width 1024, values from 0 to 4095 fall into at most four groups.
  return GroupStatsConstraintBucketed(constraint, attr, 0, statAttrs);
}
DB::GroupStatsResult DB::GroupStatsConstraintBucketed(std::string_view constraint,
                                                      const std::string& attr, std::int64_t width,
                                                      const NameList& statAttrs) const {
  // Wraps the one attribute and its width into a list of one, since the store takes a list of
  // grouping keys.
  return GroupStatsConstraintCols(constraint, {GroupSpec{attr, width}}, statAttrs);
}
DB::GroupStatsResult DB::GroupStatsConstraintCols(std::string_view constraint,
                                                  const std::vector<GroupSpec>& specs,
                                                  const NameList& statAttrs) const {
  // With no count filters passed on, CountOf is empty in each group of the result.
  return GroupStatsConstraintAggs(constraint, specs, internal::statCols(statAttrs), {});
}
DB::GroupStatsResult DB::GroupStatsConstraintAggs(std::string_view constraint,
                                                  const std::vector<GroupSpec>& specs,
                                                  const std::vector<GroupAggCol>& aggCols,
                                                  const NameList& countFilters) const {
  // The unredacted constraint forms above all end in this call. The second half of the result says
  // whether the store answered: it is false when the needed columns are absent and also when the
  // constraint is malformed, so false alone does not tell a caller which of the two it was.
  return collections::GroupStatsConstraintAggs(*c_, constraint, specs, aggCols, countFilters);
}
DB::GroupStatsResult DB::GroupStatsConstraintAggsRedacted(std::string_view constraint,
                                                          const std::vector<GroupSpec>& specs,
                                                          const std::vector<GroupAggCol>& aggCols,
                                                          const NameList& countFilters) const {
  // None of the shorter forms leads here. A caller that must have redacted results has to build
  // the specs and aggregates itself and call this method; going through GroupStatsConstraint or
  // its bucketed form ends in the unredacted call.
  return collections::GroupStatsConstraintAggsRedacted(*c_, constraint, specs, aggCols, countFilters);
}
DB::GroupStatsResult DB::GroupStatsAll(const std::string& attr, const NameList& statAttrs) const {
  // The forms without a constraint mirror the chain above step by step: one attribute, then a
  // width, then several keys, then full aggregates. A change to a default in one chain needs the
  // same change in the other.
  return GroupStatsAllBucketed(attr, 0, statAttrs);
}
DB::GroupStatsResult DB::GroupStatsAllBucketed(const std::string& attr, std::int64_t width,
                                               const NameList& statAttrs) const {
  return GroupStatsAllCols({GroupSpec{attr, width}}, statAttrs);
}
DB::GroupStatsResult DB::GroupStatsAllCols(const std::vector<GroupSpec>& specs,
                                           const NameList& statAttrs) const {
  return GroupStatsAllAggs(specs, internal::statCols(statAttrs), {});
}
DB::GroupStatsResult DB::GroupStatsAllAggs(const std::vector<GroupSpec>& specs,
                                           const std::vector<GroupAggCol>& aggCols,
                                           const NameList& countFilters) const {
  // With no constraint to compile, a false second half here cannot come from a malformed one.
  return collections::GroupStatsAllAggs(*c_, specs, aggCols, countFilters);
}
DB::GroupStatsResult DB::GroupStatsAllAggsRedacted(const std::vector<GroupSpec>& specs,
                                                   const std::vector<GroupAggCol>& aggCols,
                                                   const NameList& countFilters) const {
  return collections::GroupStatsAllAggsRedacted(*c_, specs, aggCols, countFilters);
}

DB::GroupValuesResult DB::GroupValuesConstraintAggs(std::string_view constraint, const std::vector<GroupSpec>& specs,
                                                    const std::vector<GroupAggCol>& aggCols,
                                                    const NameList& countFilters, const NewGroupSink& newSink,
                                                    const MergeGroupSinks& mergeSinks) const {
  // The caller's two sink callbacks are handed through untouched; the table layer neither calls
  // nor checks them. As with the statistics, a false flag means the caller has to scan.
  return collections::GroupValuesConstraintAggs(*c_, constraint, specs, aggCols, countFilters, newSink, mergeSinks);
}
DB::GroupValuesResult DB::GroupValuesConstraintAggsRedacted(std::string_view constraint,
                                                            const std::vector<GroupSpec>& specs,
                                                            const std::vector<GroupAggCol>& aggCols,
                                                            const NameList& countFilters,
                                                            const NewGroupSink& newSink,
                                                            const MergeGroupSinks& mergeSinks) const {
  // Redaction is chosen by the trailing true, not by a separate store function as in the
  // statistics forms. Without that argument the call still compiles, and it is then the very call
  // made by the plain form above.
  return collections::GroupValuesConstraintAggs(*c_, constraint, specs, aggCols, countFilters, newSink, mergeSinks,
                                                true);
}
DB::GroupValuesResult DB::GroupValuesAllAggs(const std::vector<GroupSpec>& specs,
                                             const std::vector<GroupAggCol>& aggCols, const NameList& countFilters,
                                             const NewGroupSink& newSink, const MergeGroupSinks& mergeSinks) const {
  return collections::GroupValuesAllAggs(*c_, specs, aggCols, countFilters, newSink, mergeSinks);
}
DB::GroupValuesResult DB::GroupValuesAllAggsRedacted(const std::vector<GroupSpec>& specs,
                                                     const std::vector<GroupAggCol>& aggCols,
                                                     const NameList& countFilters, const NewGroupSink& newSink,
                                                     const MergeGroupSinks& mergeSinks) const {
  // The same trailing true separates this from GroupValuesAllAggs; the remaining arguments are
  // identical and must stay in step.
  return collections::GroupValuesAllAggs(*c_, specs, aggCols, countFilters, newSink, mergeSinks, true);
}

// ---- maintenance ----

bool DB::ReschemaScan(std::int64_t sample, std::int64_t hotTopN) {
  // Derives the schema from a sample of the table's own records and returns true when one was
  // installed. This also works for a table in memory whose records have not been given columns
  // before.
  return features_->ReschemaScan(sample, hotTopN);
}
// Reports a plain count with no error path. A table without dead records gives 0, so 0 is an
// ordinary answer and not a failure.
std::int64_t DB::Compact() { return c_->Compact(); }
// Writes every record again even if none is dead, so the count for a table of two live records is
// 2 where Compact gives 0. It can fail, hence the Result.
base::Result<std::int64_t> DB::Rewrite() { return c_->Rewrite(); }

// Fails for a store in memory, which keeps no dictionaries; callers that may hold such a table
// must expect the error.
base::Result<std::int64_t> DB::RetrainDict(std::int64_t sample) { return c_->RetrainDict(sample); }

}  // namespace rovel::db
