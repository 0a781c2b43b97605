// Join read planning: which attributes a join needs from each side, so that a
// side whose use is known in full is read in wire form cut down to those
// attributes instead of whole. The plan may make a join cheaper but never
// wrong: a use that cannot be tied to one side with certainty makes the sides
// concerned, or all sides, read whole.
//
// Pure functions of their arguments, except the two narrowed reads, which open
// table scans (nothing is read until the returned sequence is called).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/db/db.h"
#include "rovel/db/join/join_row.h"

namespace rovel::db {

class ArchiveTable;
struct JoinSpec;

// The one name given to a side from which the join needs nothing: no record
// carries it, so the narrowed read still yields every matching record.
inline constexpr std::string_view kJoinReadsNothing = "__join_reads_nothing";

// Names, case ignored, in the order and spelling first added.
struct attrSet {
  std::unordered_set<std::string> seen;  // lower-cased
  std::vector<std::string> names;
  void add(std::string_view name);
  // Absent when `projection` is absent; else this set's names then the
  // projection's, or the reads-nothing name when both are empty.
  std::optional<std::vector<std::string>> unionWith(
      const std::optional<std::vector<std::string>>& projection) const;
};

// One entry per side of the chain form: absent reads whole.
using joinReadPlan = std::vector<std::optional<std::vector<std::string>>>;
joinReadPlan planJoinRead(const JoinSpec& spec);

// Adds the attribute a plain attribute text names; false for anything else (a
// blank text adds nothing and answers true).
bool addSideRefs(attrSet& set, std::string_view text);
bool walkSideRefs(attrSet& set, const ast::Expr* expr);
// The attributes of an expression evaluated against the rows joined so far.
bool addRowHalfRefs(std::vector<attrSet>& sets, std::span<const std::string> aliases,
                    std::string_view text);

// Narrowed reads; (none, false) when declined, and the caller reads whole.
// `redacted`: as a caller who may not read private attributes, with values
// sealed at rest left closed.
std::pair<DB::WireSeq, bool> narrowTableRead(DB& table, std::string_view constraint,
                                             const std::vector<std::string>& attrs, bool redacted = false);
// narrowTableRead's rows handed to the store's scan workers (an unconstrained
// side's records as stored where they answer as its narrowed rows); none when
// the read would not be narrowed.
StoredRowFan narrowTableFan(std::shared_ptr<DB> table, std::string constraint, std::vector<std::string> attrs,
                            bool redacted = false);
std::pair<DB::WireSeq, bool> narrowArchiveRead(ArchiveTable& table, std::string_view constraint,
                                               const std::vector<std::string>& attrs, bool redacted = false);

}  // namespace rovel::db
