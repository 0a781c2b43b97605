/*
 * Hands index, tuning, schema and count requests for one table to its Collection, and copies the
 * store's reports into the table layer's own structs. The Collection is held by plain pointer and
 * not owned, so it must outlive this object. The only state kept here is hot_: AddHotAttrs and
 * RefreshHotSet change it under mu_, and HotAttrNames copies it out. Methods that read or redo the
 * schema scan first have the store adopt its persisted one. Two of the group-schema reports are
 * read from a file in the store's directory instead of being derived.
 */
#include "rovel/db/features.h"

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/collections/colconv/group_schemas.h"
#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/colexec/col_numeric.h"
#include "rovel/collections/colconv/schema_scan.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/internal.h"

namespace rovel::db {

namespace {

// Attribute names match whatever their ASCII letter case, so "Owner" and "OWNER" are one name;
// other bytes must be equal.
bool sameName(std::string_view a, std::string_view b) { return base::AsciiLower(a) == base::AsciiLower(b); }

bool contains(const NameList& l, std::string_view n) {
  return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return sameName(x, n); });
}

}  // namespace

std::pair<std::vector<AttrTypeProfile>, std::int64_t> TableFeatures::AttrTypeProfilesWith(
    const AttrTypeOptions& options) const {
  return c_->AttrTypeProfilesWith(options);
}

void TableFeatures::SaveDemand() { c_->SaveDemand(); }

std::pair<NameList, NameList> TableFeatures::IndexedAttrs() const { return c_->IndexedAttrs(); }

void TableFeatures::Reindex() { c_->Reindex(); }

bool TableFeatures::addIndex(const NameList& categorical, const NameList& value, bool automatic) {
  return c_->addIndex(categorical, value, automatic);
}

bool TableFeatures::DropIndex(const NameList& names) { return c_->DropIndex(names); }

std::pair<NDVEstimate, bool> TableFeatures::AttrNDV(std::string_view attr) const { return c_->AttrNDV(attr); }

NameList TableFeatures::AutoIndexNames() const { return c_->AutoIndexNames(); }

std::vector<CompositeIndex> TableFeatures::Composites() const {
  std::vector<CompositeIndex> out;
  for (const auto& c : c_->spec()->comps) out.push_back({c.names, c.isAuto});
  return out;
}

std::vector<NameList> TableFeatures::addCompositesAuto(const std::vector<NameList>& tuples) {
  return c_->addCompositesAuto(tuples);
}

AutoTuneResult TableFeatures::AutoTune(const AutoTuneOptions& options) { return c_->AutoTune(options); }

// A store error goes straight back to the caller through the macro. A result of 0 is therefore not
// a failure: the call succeeded but added no index.
base::Result<int> TableFeatures::AddTextIndex(const NameList& names) {
  VELMAR_ASSIGN_OR_RETURN(bool added, c_->AddTextIndex(names));
  return added ? 1 : 0;
}

std::vector<TextIndex> TableFeatures::TextIndexes() const {
  std::vector<TextIndex> out;
  for (auto& l : c_->TextIndexes()) {
    // Only the one-entry list {"*"} means every attribute, and it is reported as all with no
    // names. {"*", "Owner"} has two entries and stays an ordinary list. The test reads l[0], so it
    // must come before l is moved from.
    const bool all = l.size() == 1 && l[0] == "*";
    out.push_back({all, all ? NameList{} : std::move(l)});
  }
  return out;
}

bool TableFeatures::DropTextIndex(const NameList& names) { return c_->DropTextIndex(names); }

NameList TableFeatures::HotAttrNames() const {
  // The returned copy is made before the guard releases mu_, so the caller never shares hot_ with
  // a writer.
  std::lock_guard l(mu_);
  return hot_;
}

NameList TableFeatures::AddHotAttrs(const NameList& names) {
  NameList fresh;
  NameList out;
  {
    std::lock_guard l(mu_);
    for (const auto& n : names) {
      // Because hot_ grows inside the loop, this also drops repeats within names. With hot_
      // {"Owner"} and names {"owner", "", "Cpus", "CPUS"}, only "Cpus" is added and the answer is
      // {"Owner", "Cpus"}.
      if (n.empty() || contains(hot_, n)) continue;
      hot_.push_back(n);
      fresh.push_back(n);
    }
    out = hot_;
  }
  // Called after mu_ is released, and only with names new to this list. A store default named for
  // the first time counts as new here, since the check looks at hot_ alone.
  if (!fresh.empty()) (void)c_->AddHotAttrs(fresh);
  return out;
}

std::int64_t TableFeatures::RefreshHotSet(std::int64_t sampleMax, std::int64_t topN) {
  const std::int64_t n = c_->RefreshHotSet(sampleMax, topN);
  // Zero leaves hot_ exactly as it was.
  if (n == 0) return 0;
  std::lock_guard l(mu_);
  // The set was replaced whole: what the store now holds, its defaults
  // only where they were listed before.
  const NameList before = std::move(hot_);
  // A moved-from vector has no guaranteed contents, so it is emptied explicitly before being
  // refilled.
  hot_.clear();
  for (auto& h : c_->HotAttrNames()) {
    const bool isDefault = std::any_of(std::begin(collections::kHotDefaults), std::end(collections::kHotDefaults),
                                       [&](std::string_view d) { return sameName(d, h); });
    // With before {"rank"} and a store set of "Rank", "Requirements" and "Cpus", "Rank" stays
    // because it was listed, "Requirements" is left out and "Cpus" is kept. The store's spelling
    // replaces the earlier one.
    if (!isDefault || contains(before, h)) hot_.push_back(std::move(h));
  }
  // This is the store's number, which need not equal hot_.size() once unlisted defaults are left
  // out.
  return n;
}

NameList TableFeatures::SchemaRequireAttrs() const { return c_->SchemaRequireAttrs(); }
NameList TableFeatures::SchemaRequireRuntimeAttrs() const { return c_->SchemaRequireRuntimeAttrs(); }
bool TableFeatures::AddSchemaRequireAttrs(const NameList& names) { return c_->AddSchemaRequireAttrs(names); }
bool TableFeatures::SetSchemaRequireAttrs(const NameList& names) { return c_->SetSchemaRequireAttrs(names); }
bool TableFeatures::DropSchemaRequireAttrs(const NameList& names) { return c_->DropSchemaRequireAttrs(names); }

std::vector<SchemaRequireSkip> TableFeatures::SchemaRequireSkipped() const {
  std::vector<SchemaRequireSkip> out;
  for (auto& s : c_->SchemaRequireSkipped()) out.push_back({std::move(s.Name), std::move(s.Reason)});
  return out;
}

// The schema the store kept is adopted first, so that the report and the
// change history start from it after a restart.
bool TableFeatures::ReschemaScan(std::int64_t sampleMax, std::int64_t hotTopN) {
  c_->adoptPersistedSchemaScan();
  return c_->ReschemaScan(sampleMax, hotTopN);
}

std::pair<std::vector<SchemaFieldFit>, std::int64_t> TableFeatures::SchemaFit(std::int64_t sampleMax) const {
  // Adoption may change the store although this method is const: constness covers the pointer c_,
  // not the collection behind it.
  c_->adoptPersistedSchemaScan();
  auto [fits, sampled] = c_->SchemaFit(sampleMax);
  std::vector<SchemaFieldFit> out;
  for (auto& f : fits) out.push_back({std::move(f.Name), std::move(f.Kind), f.Width, f.Hot, f.Escaped, f.Missing});
  return {std::move(out), sampled};
}

bool TableFeatures::BuildAndEnableSchemaScan(std::int64_t sampleMax, std::int64_t hotTopN) {
  // A hot count of zero or less is refused before the store is touched; ReschemaScan passes its
  // value on unchecked.
  if (hotTopN <= 0) return false;
  return c_->BuildAndEnableSchemaScan(sampleMax, hotTopN);
}

rovel::db::SchemaScanInfo TableFeatures::SchemaScanInfo(const NameList& require) const {
  c_->adoptPersistedSchemaScan();
  const collections::colScanReport r = c_->SchemaScanReport();
  // The qualified name is needed because, inside the class, the plain name finds this method and
  // not the struct.
  rovel::db::SchemaScanInfo info;
  info.Enabled = r.Enabled;
  info.HotFields = r.HotFields;
  info.SealedSegments = r.SealedSegments;
  info.CoveredSegments = r.CoveredSegments;
  info.ColumnarSegments = r.ColumnarSegments;
  info.StaleSegments = r.StaleSegments;
  info.SchemaFields = r.SchemaFields;
  std::set<std::string> req;
  // Lower-cased copies serve only the per-field lookup below; info.Require keeps the caller's
  // spelling and order.
  for (const auto& n : require) req.insert(base::AsciiLower(n));
  for (const auto& f : r.Schema)
    info.Schema.push_back({f.Name, f.Kind, f.Width, f.Unsigned, f.Hot, req.contains(base::AsciiLower(f.Name))});
  for (const auto& c : r.BaseChanges)
    info.BaseChanges.push_back({c.Unix, c.Reason, c.Fields, c.Added, c.Removed, c.Changed, c.HotAdd, c.HotDrop});
  info.Require = require;
  info.RequireSkipped = SchemaRequireSkipped();
  return info;
}

void TableFeatures::GroupSchemas(std::int64_t sampleMax) {
  (void)collections::GroupSchemasReport(*c_, sampleMax, 0);
}

GroupSchemaInfo TableFeatures::GroupSchemas(std::int64_t sampleMax, std::int64_t limit) const {
  const collections::groupDerivation d = collections::GroupSchemasReport(*c_, sampleMax, limit);
  GroupSchemaInfo info;
  info.Sampled = d.sampled;
  info.BaseFields = d.baseFields;
  info.BaseCells = d.baseCells;
  info.TotalCells = d.totalCells;
  for (const auto& g : d.groups)
    info.Groups.push_back({g.attrs, g.inFrac, g.noneFrac, g.partialFrac, g.cells, g.cellsFrac});
  return info;
}

std::vector<GroupSchemaChange> TableFeatures::GroupSchemaChanges() const {
  std::vector<GroupSchemaChange> out;
  // A store without a file system has no file to read. That case, a failed read and an empty
  // history all give the same empty list.
  if (c_->storeFs() == nullptr) return out;
  auto f = collections::readGroupSchemaFile(*c_->storeFs(), c_->storeDir());
  if (!f) return out;
  for (const auto& c : f->changes) out.push_back({c.unix, c.reason});
  return out;
}

rovel::db::GroupSchemaDrift TableFeatures::GroupSchemaDrift() const {
  const collections::groupDriftReport r = collections::GroupSchemaDriftReport(*c_);
  // Filled by position, so the order must follow the struct's declaration; swapping two values of
  // the same type would still compile.
  return {r.derivations, r.committedChanges, r.firstUnix, r.lastUnix, r.retained, r.ofFirst, r.maxPartialFrac};
}

rovel::db::GroupSchemaAgreement TableFeatures::GroupSchemaAgreement(std::int64_t sampleMax,
                                                                    std::int64_t limit) const {
  collections::groupAgreementReport r = collections::GroupSchemaAgreementReport(*c_, sampleMax, limit);
  return {r.segments, std::move(r.perGroup)};
}

std::pair<rovel::db::GroupSchemaLastAgreement, bool> TableFeatures::GroupSchemaLastAgreement() const {
  if (c_->storeFs() == nullptr) return {{}, false};
  auto f = collections::readGroupSchemaFile(*c_->storeFs(), c_->storeDir());
  // The file result is tested before it is dereferenced for lastAgreement. False means there is
  // nothing to report, and the first member is then just a default value.
  if (!f || !f->lastAgreement) return {{}, false};
  rovel::db::GroupSchemaLastAgreement a;
  a.Unix = f->lastAgreement->unix;
  a.Segments = f->lastAgreement->segments;
  for (const auto& [attrs, frac] : f->lastAgreement->groups) a.Groups.push_back({attrs, frac});
  return {std::move(a), true};
}

std::pair<std::int64_t, bool> TableFeatures::CountConstraint(std::string_view constraint, bool redact) const {
  auto q = internal::compileConstraint(constraint);
  // A constraint that does not compile, or compiles to a null query, gives false and its error
  // text is dropped. The 0 is then no count, so callers must check the flag first.
  if (!q || *q == nullptr) return {0, false};
  return collections::countQueryAs(*c_, *q, redact);
}

}  // namespace rovel::db
