// The schema actions of the administrative operation: measuring how well a
// table's base schema fits its records, rebuilding it, showing and changing
// the attributes required to be fields, and inspecting the candidate group
// schemas and how well they reproduce across sealed segments. Mutable and
// archive tables both reach them through schemaScanTable; each action returns
// its reply text or an error whose text is the refusal.
//
// The functions keep no state; they are as safe from several threads as the
// table behind the interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rovel/db/table_reports.h"

namespace rovel::db {
class DB;
class ArchiveTable;
}  // namespace rovel::db

namespace rovel::dbrpc {

using ArgList = std::vector<std::string>;

// The sample size and hot top N of an action that is given none.
inline constexpr int64_t kAdminDefaultSample = 2000;
inline constexpr int64_t kAdminDefaultTopN = 32;

// The table's group-schema history in brief.
struct groupSchemaDrift {
  int64_t Derivations = 0;
  int64_t CommittedChanges = 0;
  int64_t FirstUnix = 0;
  int64_t LastUnix = 0;
  int64_t Retained = 0;  // groups of the first derivation still present
  int64_t OfFirst = 0;   // groups of the first derivation
  double MaxPartialFrac = 0;
};

// A fresh derivation compared with the stored sealed segments: how many were
// compared, and per derived group the fraction of them it reproduced in.
struct groupSchemaAgreement {
  int64_t Segments = 0;
  std::vector<double> Fracs;
};

// The columnar mode's counts that a rebuild reports.
struct schemaScanCounts {
  int64_t SchemaFields = 0;
  int64_t HotFields = 0;
  int64_t SealedSegments = 0;
  int64_t CoveredSegments = 0;
  int64_t ColumnarSegments = 0;
  int64_t StaleSegments = 0;
};

// What a table offers to the schema actions.
class schemaScanTable {
 public:
  virtual ~schemaScanTable() = default;
  [[nodiscard]] virtual base::Result<bool> AddSchemaRequireAttrs(const ArgList& names) = 0;
  [[nodiscard]] virtual base::Result<bool> DropSchemaRequireAttrs(const ArgList& names) = 0;
  virtual groupSchemaAgreement GroupSchemaAgreement(int64_t sample, int64_t k) = 0;
  virtual groupSchemaDrift GroupSchemaDrift() = 0;
  virtual db::GroupSchemaInfo GroupSchemas(int64_t sample, int64_t k) = 0;
  virtual bool ReschemaScan(int64_t sample, int64_t topN) = 0;
  virtual std::pair<std::vector<db::SchemaFieldFit>, int64_t> SchemaFit(int64_t sample) = 0;
  virtual std::vector<std::string> SchemaRequireAttrs() = 0;
  virtual std::vector<db::SchemaRequireSkip> SchemaRequireSkipped() = 0;
  virtual schemaScanCounts SchemaScanInfo() = 0;
};

// The interface over each table kind; the table must outlive it.
std::unique_ptr<schemaScanTable> schemaTableOf(db::DB& t);
std::unique_ptr<schemaScanTable> schemaTableOf(db::ArchiveTable& t);

base::Result<std::string> schemaFitAction(schemaScanTable& t, const ArgList& args);
// configuredTopN: the server's hot top N (0 or less: 32).
base::Result<std::string> schemaRebuildAction(schemaScanTable& t, const ArgList& args, int64_t configuredTopN);
// action: schema.require, schema.require.add or schema.require.drop.
base::Result<std::string> schemaRequireAction(schemaScanTable& t, std::string_view action, const ArgList& args);
base::Result<std::string> schemaGroupsAction(schemaScanTable& t, const ArgList& args);
base::Result<std::string> schemaGroupsAgreeAction(schemaScanTable& t, const ArgList& args);

// One of the seven schema actions by name; none for any other name.
std::optional<base::Result<std::string>> schemaAction(schemaScanTable& t, std::string_view action,
                                                      const ArgList& args, int64_t configuredTopN);

// A decimal integer with an optional sign that fits 64 bits; none otherwise.
std::optional<int64_t> parseIntArg(std::string_view s);
// A span of whole seconds as hours, minutes and seconds ("1h0m0s", "45s").
std::string durationText(int64_t seconds);
// The names joined with ", ".
std::string joinNames(const std::vector<std::string>& names);

}  // namespace rovel::dbrpc
