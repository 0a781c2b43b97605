// The read side of an archive table: record and projection queries, counts,
// watch positions, and the statistics and settings it reports.
#include <algorithm>

#include "rovel/collections/colexec/col_count.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/keyless_query.h"
#include "rovel/collections/query/scan.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/archive.h"
#include "rovel/db/internal.h"
#include "rovel/db/read_gate.h"
#include "rovel/db/watch.h"
#include "rovel/private_attrs.h"
#include "rovel/value.h"

namespace rovel::db {

namespace {

// The parse is booked as a query phase when stats records phases.
base::Result<vm::QueryPtr> parseConstraint(std::string_view constraint,
                                           collections::ScanStats* stats = nullptr) {
  // A null stats is accepted and simply leaves the parse unbooked.
  auto q = parseTimed(constraint, stats);
  if (!q) return std::unexpected(internal::archiveConstraintError(q.error()));
  return *q;
}

// The record without its private attributes (shared when it has none).
ast::RovelPtr withoutPrivate(const ast::RovelPtr& ad) {
  const auto& attrs = ad->Attributes;
  // Looks before copying: a record with no private attribute is returned as the same pointer, with
  // nothing allocated.
  bool any = std::any_of(attrs.begin(), attrs.end(),
                         [](const ast::AssignmentPtr& a) { return IsPrivateAttribute(a->Name); });
  if (!any) return ad;
  std::vector<ast::AssignmentPtr> keep;
  for (const auto& a : attrs) {
    if (!IsPrivateAttribute(a->Name)) keep.push_back(a);
  }
  // Builds a new record because the given one is const and may be shared with other readers. The
  // kept assignments are shared, not cloned.
  return std::make_shared<const ast::Rovel>(std::move(keep));
}

}  // namespace

// Declared in internal so that the raw reads word a bad constraint the same way: the cause's
// message follows "archive: parsing constraint: ".
base::Error internal::archiveConstraintError(base::Error cause) {
  return base::Error::Wrap("archive: parsing constraint", std::move(cause));
}

// Query, QueryLimit and QueryLimitRedacted all end here. Parsing happens now and can fail the
// call; the walk over the store starts only when the returned sequence is run.
base::Result<Seq<ast::RovelPtr>> ArchiveTable::queryAs(std::string_view constraint,
                                                       std::int64_t limit, bool redacted) {
  VELMAR_ASSIGN_OR_RETURN(vm::QueryPtr q, parseConstraint(constraint));
  // Redaction takes three steps that belong together: the query is swapped for its keyless form,
  // the walk is told to read redacted, and withoutPrivate strips each record on its way out.
  if (redacted) q = collections::keylessQuery(store(), q);
  auto walk = collections::queryAs(store(), std::move(q), redacted);
  Seq<ast::RovelPtr> inner = [walk = std::move(walk), limit,
                              redacted](const Consumer<ast::RovelPtr>& consume) {
    // Counts within one run, so running the same sequence again starts from zero and gets the full
    // limit again.
    std::int64_t n = 0;
    walk([&](const ast::RovelPtr& ad) {
      // A consumer that returns false ends the walk at once, before the limit is looked at.
      if (!consume(redacted ? withoutPrivate(ad) : ad)) return false;
      // Counted after delivery, so the last allowed record still reaches the consumer and no
      // further one is fetched. With limit 2 the first record gives 1 >= 2, go on, and the second
      // 2 >= 2, stop. A limit of 0 or below skips the count and means no limit.
      return !(limit > 0 && ++n >= limit);
    });
  };
  return gatedArch(std::move(inner));
}

base::Result<Seq<ast::RovelPtr>> ArchiveTable::Query(std::string_view constraint) {
  return queryAs(constraint, 0, false);
}

base::Result<Seq<ast::RovelPtr>> ArchiveTable::QueryLimit(std::string_view constraint,
                                                          std::int64_t limit) {
  return queryAs(constraint, limit, false);
}

base::Result<Seq<ast::RovelPtr>> ArchiveTable::QueryLimitRedacted(std::string_view constraint,
                                                                  std::int64_t limit) {
  return queryAs(constraint, limit, true);
}

// The four QueryProject variants end here. stats serves twice, for the parse and for the scan.
// Unlike queryAs, this passes the redacted flag on and leaves the query as parsed.
base::Result<Seq<std::vector<Value>>> ArchiveTable::projectAs(std::string_view constraint,
                                                             const NameList& names,
                                                             collections::ScanStats* stats,
                                                             bool redacted) {
  VELMAR_ASSIGN_OR_RETURN(vm::QueryPtr q, parseConstraint(constraint, stats));
  return gatedArch(internal::projectedRowsSeq(store(), std::move(q), names, stats, redacted));
}

base::Result<Seq<std::vector<Value>>> ArchiveTable::QueryProject(std::string_view constraint,
                                                                const NameList& names) {
  // A null stats means that nothing is reported back about the scan.
  return projectAs(constraint, names, nullptr, false);
}

base::Result<Seq<std::vector<Value>>> ArchiveTable::QueryProjectRedacted(
    std::string_view constraint, const NameList& names) {
  return projectAs(constraint, names, nullptr, true);
}

base::Result<Seq<std::vector<Value>>> ArchiveTable::QueryProjectStats(
    std::string_view constraint, const NameList& names, collections::ScanStats* stats) {
  return projectAs(constraint, names, stats, false);
}

base::Result<Seq<std::vector<Value>>> ArchiveTable::QueryProjectStatsRedacted(
    std::string_view constraint, const NameList& names, collections::ScanStats* stats) {
  return projectAs(constraint, names, stats, true);
}

std::int64_t ArchiveTable::Count() const { return a_->store().Len(); }

// The flag tells whether the constraint could be parsed, not whether anything matched: {0, false}
// is a bad constraint, while {0, true} is either no match or an archive whose gate could not be
// entered.
std::pair<std::int64_t, bool> ArchiveTable::CountConstraint(std::string_view constraint) {
  auto q = parseConstraint(constraint);
  if (!q) return {0, false};
  // The counting happens inside this call, not in a sequence run later, so the gate is held here
  // until the return and covers both the column count and the row scan.
  const ReadGateHold gate(*this);
  if (!gate) return {0, true};
  // The columns first; the row scan when they decline.
  if (auto col = collections::countQueryAs(store(), *q, false); col.second) return col;
  std::int64_t n = 0;
  // Always returns true, so the scan runs to its end and n is the full number of matches.
  collections::queryAs(store(), *q, false)([&](const ast::RovelPtr&) {
    ++n;
    return true;
  });
  return {n, true};
}

base::Result<std::string> ArchiveTable::WatchCursor() { return store().WatchCursor(); }

std::uint64_t ArchiveTable::WatchWatermark() const { return a_->store().WatchWatermark(); }

// ---- statistics and settings ----

collections::Stats ArchiveTable::Stats() const { return a_->store().Stats(); }

rovel::db::OpStats ArchiveTable::OpStats() const {
  // Inside a member function the bare name OpStats finds the method, so the type has to be written
  // with its namespace.
  rovel::db::OpStats s;
  // Fills only the part inherited from collections::OpStats; whatever the derived type adds is not
  // set here.
  static_cast<collections::OpStats&>(s) = a_->store().OpStats();
  return s;
}

std::pair<NameList, NameList> ArchiveTable::IndexedAttrs() const {
  return a_->features().IndexedAttrs();
}

std::vector<NameList> ArchiveTable::CompositeAttrs() const {
  std::vector<NameList> out;
  for (const auto& c : a_->features().Composites()) out.push_back(c.names);
  return out;
}

// Read from the settings, whereas HotAttrs and IndexedAttrs ask the table's features. The list is
// copied inside the callback, so no reference to the settings leaves it.
NameList ArchiveTable::ZoneAttrs() {
  NameList z;
  cfg_->with([&](ArchiveConfig& c) { z = c.ZoneAttrs; });
  return z;
}

NameList ArchiveTable::HotAttrs() const { return a_->features().HotAttrNames(); }

NameList ArchiveTable::AutoIndexNames() const { return a_->features().AutoIndexNames(); }

std::vector<NameList> ArchiveTable::TextIndexes() const {
  std::vector<NameList> out;
  // An index over all attributes is reported as the single name "*", the spelling the TextIndexes
  // setting uses, so that it can't be taken for an index with an empty name list.
  for (const auto& t : a_->features().TextIndexes()) out.push_back(t.all ? NameList{"*"} : t.names);
  return out;
}

// enc_ may be null; the table then counts as not encrypted, and atRest is not read.
bool ArchiveTable::EncryptionEnabled() const { return enc_ && enc_->atRest; }

bool ArchiveTable::SealsValues() const { return a_->store().SealsValues(); }

NameList ArchiveTable::EncryptedAttrNames() const { return a_->store().EncryptedAttrNames(); }

collections::Retention ArchiveTable::Retention() const { return a_->Retention(); }

// Like ZoneAttrs, takes its answer from the settings through the callback; u starts as false and
// is overwritten there.
bool ArchiveTable::Unordered() {
  bool u = false;
  cfg_->with([&](ArchiveConfig& c) { u = c.Unordered; });
  return u;
}

std::int64_t ArchiveTable::RowGroupBytes() const { return a_->store().RowGroupBytes(); }

double ArchiveTable::GCFloor() const { return a_->GCFloor(); }

NameList ArchiveTable::SchemaRequireAttrs() { return a_->features().SchemaRequireAttrs(); }

std::pair<NDVEstimate, bool> ArchiveTable::AttrNDV(std::string_view attr) const {
  return a_->features().AttrNDV(attr);
}

// ---- schema reports and passes ----

bool ArchiveTable::BuildAndEnableSchemaScan(std::int64_t sampleMax, std::int64_t hotTopN) {
  return a_->features().BuildAndEnableSchemaScan(sampleMax, hotTopN);
}

std::pair<std::vector<SchemaFieldFit>, std::int64_t> ArchiveTable::SchemaFit(
    std::int64_t sampleMax) const {
  return a_->features().SchemaFit(sampleMax);
}

bool ArchiveTable::ReschemaScan(std::int64_t sampleMax, std::int64_t hotTopN) {
  return a_->features().ReschemaScan(sampleMax, hotTopN);
}

SchemaScanInfo ArchiveTable::SchemaScanInfo() {
  // Hands over the table's own required attributes, so the report is drawn up against the same
  // list that SchemaRequireAttrs returns.
  return a_->features().SchemaScanInfo(SchemaRequireAttrs());
}

GroupSchemaInfo ArchiveTable::GroupSchemas(std::int64_t sampleMax, std::int64_t limit) const {
  return a_->features().GroupSchemas(sampleMax, limit);
}

GroupSchemaDrift ArchiveTable::GroupSchemaDrift() const { return a_->features().GroupSchemaDrift(); }

GroupSchemaAgreement ArchiveTable::GroupSchemaAgreement(std::int64_t a, std::int64_t b) const {
  return a_->features().GroupSchemaAgreement(a, b);
}

std::vector<GroupSchemaChange> ArchiveTable::GroupSchemaChanges() const {
  return a_->features().GroupSchemaChanges();
}

std::pair<GroupSchemaLastAgreement, bool> ArchiveTable::GroupSchemaLastAgreement() const {
  return a_->features().GroupSchemaLastAgreement();
}

std::pair<std::vector<AttrTypeProfile>, std::int64_t> ArchiveTable::AttrTypeProfiles(
    std::int64_t sampleMax) const {
  return a_->features().AttrTypeProfiles(sampleMax);
}

std::pair<std::vector<AttrTypeProfile>, std::int64_t> ArchiveTable::AttrTypeProfilesWith(
    const AttrTypeOptions& options) const {
  return a_->features().AttrTypeProfilesWith(options);
}

}  // namespace rovel::db
