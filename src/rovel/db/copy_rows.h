// Writing rows that carry no key of their own into a mutable table: row
// copies (a query's records, whole or projected under new names) and
// INSERT ... SELECT (the result rows of a grouped aggregate). Every row's key
// is derived from the target's declared primary key, so a repeated run writes
// the same keys again instead of adding duplicates. Both refuse rather than
// guess, before anything is committed: a refused copy or insert writes
// nothing. The writes themselves are DB::CopyRowsInto, DB::InsertDerived and
// DB::InsertSelectInto.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/db/agg_types.h"
#include "rovel/db/settings.h"

namespace rovel {
class Rovel;
}

namespace rovel::db {

inline constexpr std::int64_t kDefaultCopyMaxRows = 500000;
inline constexpr std::int64_t kDefaultCopyMaxBytes = 268435456;  // 256 MiB
// The fixed charges of the byte estimate: per attribute and per row.
inline constexpr std::int64_t kCopyBytesPerAttr = 130;
inline constexpr std::int64_t kCopyBytesPerRow = 180;

struct CopySpec {
  NameList Attrs;  // source attributes; empty: whole rows
  NameList Names;  // target names, one per entry of Attrs
  bool Whole() const { return Attrs.empty(); }
  [[nodiscard]] base::Status Validate() const;
};

struct CopyLimits {
  std::int64_t MaxRows = 0;   // 0 or less: kDefaultCopyMaxRows
  std::int64_t MaxBytes = 0;  // 0 or less: kDefaultCopyMaxBytes
};

struct InsertSpec {
  std::vector<GroupCol> GroupCols;
  std::vector<AggSpec> Aggs;
  NameList Names;  // one per group column, then one per aggregate
  [[nodiscard]] base::Status Validate() const;
};

// Refuses a copy that would move attributes encrypted in the source into a
// table that does not encrypt them. rename is null for whole rows, else maps
// each copied source attribute's lower-case name to every target name it is
// copied under; each of those must be encrypted in the target.
[[nodiscard]] base::Status CheckSealedCopy(const NameList& sourceEncrypted,
                                           const NameList& targetEncrypted,
                                           const std::multimap<std::string, std::string>* rename);

// The written names must include every key name (compared without case);
// word opens the message ("copy", "insert").
[[nodiscard]] base::Status checkKeyCovered(const NameList& written, const NameList& key,
                                           std::string_view word);

// One record per aggregate row, in row order.
[[nodiscard]] base::Result<std::vector<std::shared_ptr<const Rovel>>> BuildInsertAds(
    const std::vector<AggRow>& rows, const InsertSpec& spec);

// The record as a copy writes it: whole rows without undefined attributes, or
// the chosen attributes' expressions (unevaluated) under their target names.
std::shared_ptr<const Rovel> projectRow(const std::shared_ptr<const Rovel>& record,
                                        const CopySpec& spec);
std::shared_ptr<const Rovel> dropUndefined(const std::shared_ptr<const Rovel>& record);
// Absent, or written as "undefined" in any letter case.
bool isUndefinedExpr(const ast::ExprPtr& e);

}  // namespace rovel::db
