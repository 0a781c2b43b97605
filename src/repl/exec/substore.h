// Subqueries answered by the store: an EXISTS or IN subquery is a semi join of the
// outer table with the subquery's table, a NOT EXISTS or NOT IN one an anti join,
// on the key pair its plan names. Several of them are one chain of such joins.
// The executor's members that decide, send and read these requests are declared
// with the other subquery members in exec.h; these are the plain pieces they share
// with EXPLAIN and the tests.
//
// Every function here is without state and safe from any thread on data the caller
// does not change meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "repl/exec/agg/aggfuncs.h"
#include "repl/parse/statement.h"
#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace repl {

struct subPlan;

// The group columns and aggregates of a statement reduced in the store over its
// semi joins: each grouping term and each aggregate argument is an attribute of the
// outer side, named through its alias ("jobs.Owner").
std::pair<std::vector<GroupCol>, std::vector<AggSpec>> subqueryAggShape(const Statement& s, std::string_view alias);

// The kept side of one joined row: the record held by the row's first attribute
// named by the alias (without regard to case).
[[nodiscard]] base::Result<rovel::ast::RovelPtr> unwrapSemiRow(const rovel::ast::Rovel& row, std::string_view alias);
// The same over a row read from its text form.
[[nodiscard]] base::Result<rovel::RovelPtr> unwrapSemiAd(const rovel::Rovel& row, std::string_view alias);

// The joins of a chain in words: `semi join on "users" then anti join on "banned"`.
std::string chainName(const std::vector<subPlan>& plans);

// Whether every plan after the first correlates on a plain attribute of the outer
// side, which a later step can name through the outer alias in the joined row.
bool chainKeysQualifiable(const std::vector<subPlan>& plans);

// The attribute a text names when it is one attribute reference without scope (and
// not CurrentTime, which reads the clock); empty text otherwise.
std::string bareAttrOf(std::string_view text);

}  // namespace repl
