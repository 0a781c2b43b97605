// The base schema of a table: derived from sampled records (a field for
// every attribute whose commonest literal kind nearly every sample holds, or
// that is required), committed to "baseschema.json" with its hot fields and
// a history of changes, loaded back at open, and compared with the schema a
// columnar form was built under (the stale check).
//
// Everything here is a pure function of its arguments or works on one file
// through base::Fs; the store's use of it (required attributes, hot fields
// by demand, the review's timing) is in colconv/base_review.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/columnar/ad_schema.h"

namespace rovel::wire {
class InternTable;
}

namespace rovel::collections {

inline constexpr std::string_view kBaseSchemaFile = "baseschema.json";
// The most changes the file keeps, the most fields it may hold, and the
// largest file read back.
inline constexpr std::size_t kBaseSchemaChangesKept = 64;
inline constexpr std::size_t kBaseSchemaMaxFields = 1048576;
inline constexpr std::size_t kBaseSchemaMaxFileBytes = 64 << 20;

// The text form of a field kind: "none", "bool", "int", "real", "string".
std::string_view adKindName(std::uint8_t kind);
// The kind of a name, or nullopt.
std::optional<std::uint8_t> adKindOf(std::string_view name);

// The field kind of one sampled value node (a literal, or a number under
// signs and parentheses) and its integer value for kind int; kind none for
// undefined, error and everything that is not a literal.
struct sampledValue {
  std::uint8_t kind = kFieldNone;
  std::int64_t i = 0;
};
sampledValue sampledKind(std::string_view node);

// One recorded change of the committed base schema.
struct BaseSchemaChange {
  std::int64_t Unix = 0;
  std::string Reason;
  std::int64_t Fields = 0;
  std::vector<std::string> Added, Removed, Changed, HotAdd, HotDrop;
  bool operator==(const BaseSchemaChange&) const = default;
};

struct baseSchemaOptions {
  // A field needs its commonest literal kind in at least this share of the
  // samples (values that are no literal count against it), unless required.
  double presence = 0.9;
  // Share of the integer values a field's width must hold.
  double intFrac = 0.95;
  // Attributes never given a field (private or sealed ones), by interned id.
  std::function<bool(std::uint32_t id)> excluded;
  // Attributes that get a field whenever they have a dominant literal kind.
  std::set<std::uint32_t> required;
  // The kind and value of an expression-valued attribute the columns can
  // compute, from its whole record (may be empty).
  std::function<sampledValue(std::string_view record, std::uint32_t id)> computedKind;
};

// A required attribute that got no field, and why.
struct requireSkip {
  std::uint32_t ID = 0;
  std::string Reason;
  bool operator==(const requireSkip&) const = default;
};
inline constexpr std::string_view kSkipExprValued =
    "no dominant literal value (expression-valued): a slot would escape in every record";
inline constexpr std::string_view kSkipAbsent = "absent from the sample: no kind or width to lay out a slot with";

// Derives the base schema of samples (records with interned ids), never
// null and possibly without fields, with the required attributes that got
// none, by id.
std::pair<schemaRef, std::vector<requireSkip>> deriveBaseSchema(const std::vector<std::string_view>& samples,
                                                                const baseSchemaOptions& opts);
// The schema alone.
schemaRef buildAdSchemaReport(const std::vector<std::string_view>& samples, const baseSchemaOptions& opts);

// Hot fields of a schema: indexes of its int and real fields in schema
// order, at most most of them.
std::vector<int> chooseHotFields(const adSchema& s, std::int64_t most);
// Widens or narrows each hot int field to what the quantile of the samples'
// values needs; returns the laid-out schema and the hot list re-indexed.
std::pair<schemaRef, std::vector<int>> refitHotIntWidths(const adSchema& s, const std::vector<int>& hot,
                                                         const std::vector<std::string_view>& samples, double quantile);

// A required attribute that got no field, as reports show it.
struct SchemaRequireSkip {
  std::string Name;
  std::string Reason;
  bool operator==(const SchemaRequireSkip&) const = default;
};

// How one field of the installed schema fits recent records.
struct SchemaFieldFit {
  std::string Name;
  std::string Kind;
  std::int64_t Width = 0;
  bool Hot = false;
  double Escaped = 0;  // share of samples without a value in the slot
  double Missing = 0;  // share of samples without the attribute
};

// The committed file in memory.
struct persistedBaseSchema {
  struct field {
    std::string name;
    std::uint8_t kind = 0;
    int width = 0;
    bool isUnsigned = false;
  };
  std::vector<field> fields;
  std::vector<std::string> hot;
  std::vector<BaseSchemaChange> changes;
};

// Reads dir/baseschema.json; nullopt when it is missing, larger than the
// limit, does not parse, or is not version 1.
std::optional<persistedBaseSchema> readBaseSchemaFile(base::Fs& fs, const std::string& dir);

// The committed schema with interned ids and its hot fields (the committed
// hot names that are int or real fields, each once, in file order); nullopt
// unless the file holds 1 to kBaseSchemaMaxFields valid fields.
std::optional<std::pair<schemaRef, std::vector<int>>> loadCommittedBaseSchema(base::Fs& fs, const std::string& dir,
                                                                              wire::InternTable& names);

// Rewrites dir/baseschema.json for the new schema and hot fields, appending a
// change against the old ones when reason is not empty (the last 64 kept).
// Written atomically with a directory sync. A field whose attribute the
// intern table cannot name could not be loaded back, so such a schema is
// refused and the old file kept.
[[nodiscard]] base::Status commitBaseSchema(base::Fs& fs, const std::string& dir, const wire::InternTable& names,
                                            const adSchema* old, const std::vector<int>& oldHot, const adSchema& now,
                                            const std::vector<int>& hot, std::string_view reason, std::int64_t unixNow);

// The change between two schemas (names through the intern table).
BaseSchemaChange diffBaseSchemas(const wire::InternTable& names, const adSchema* old, const std::vector<int>& oldHot,
                                 const adSchema& now, const std::vector<int>& hot);

// Whether two schemas hold the same fields: count, and each field's id, kind,
// width and signedness.
bool sameFields(const adSchema& a, const adSchema& b);
inline bool sameSchemaLayout(const adSchema& a, const adSchema& b) { return sameFields(a, b); }

// The names of a schema's hot fields (valid indexes, names the table knows),
// sorted.
std::vector<std::string> schemaHotNames(const wire::InternTable& names, const adSchema& s, const std::vector<int>& hot);

// ---- review of an installed schema against a re-derived one ----

// How a schema fits a sample: per field, how many samples hold the
// attribute and how many would hold its value in the slot.
struct schemaFitCounts {
  std::int64_t n = 0;
  std::vector<std::int64_t> present, inSlot;
  double escapeRate(std::size_t f) const {
    return n == 0 ? 0 : static_cast<double>(present[f] - inSlot[f]) / static_cast<double>(n);
  }
  double inSlotRate(std::size_t f) const { return n == 0 ? 0 : static_cast<double>(inSlot[f]) / static_cast<double>(n); }
};
schemaFitCounts measureSchemaFit(const adSchema& s, const std::vector<std::string_view>& samples);

// The derived schema with the fields of the installed one kept for required
// attributes the sample did not hold at all (so one sample missing them does
// not drop their slots), laid out again; hot indexes follow by attribute id.
std::pair<schemaRef, std::vector<int>> keepRequiredAbsent(const adSchema& installed, const schemaRef& derived,
                                                          const std::vector<int>& derivedHot,
                                                          const std::vector<requireSkip>& reports);

// The reasons to replace installed by derived on the same samples, and
// whether a required attribute forces it. The derived schema is accepted
// when there is a reason, the layouts differ, and the review is forced or
// no columnar segment is stale.
struct schemaReview {
  std::vector<std::string> reasons;
  bool forced = false;
  std::string text() const;
};
schemaReview reviewSchemas(const wire::InternTable& names, const adSchema& installed, const adSchema& derived,
                           const std::set<std::uint32_t>& required, const std::vector<std::string_view>& samples);
bool acceptReview(const schemaReview& r, const adSchema& installed, const adSchema& derived, std::int64_t staleSegments);

// The last review: when (unix seconds, 0 never) and the required set then.
struct schemaReviewMark {
  std::int64_t at = 0;
  std::vector<std::string> require;
};
inline constexpr std::int64_t kSchemaReviewEvery = 3600;
bool schemaReviewDue(const schemaReviewMark& m, std::int64_t nowUnix, const std::vector<std::string>& require);

// The name of an attribute in messages: its name, or "#id" when unknown.
std::string attrMessageName(const wire::InternTable& names, std::uint32_t id);

}  // namespace rovel::collections
