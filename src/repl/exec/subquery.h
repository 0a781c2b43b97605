// Subquery planning: the EXISTS, NOT EXISTS, IN and NOT IN subqueries of a WHERE
// clause turned into `subPlan` records (which inner table, which filters for each
// side, which key pair ties the inner row to the outer one) before anything is
// read. The plans serve both ways of answering a subquery: resolution here, where
// the inner table's distinct keys become a membership test of the outer constraint
// (Executor::resolveSubqueries), and the store, which answers the same plans as a
// semi or anti join.
//
// Scalar subqueries are not planned: they are run and folded into literals of the
// outer WHERE's syntax tree (Executor::foldScalarSubqueries).
//
// Everything here is plain functions over plain values; planning never talks to
// the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/exec/join/joinplan.h"
#include "repl/parse/statement.h"
#include "rovel/ast/ast.h"

namespace repl {

// The plan of one non-scalar subquery. Rewritten texts are printed syntax trees,
// where every binary operation stands in parentheses, so joining them with " && "
// needs no further parentheses.
struct subPlan {
  Subquery sub;
  std::string innerTable;
  std::string innerAlias;
  // The inner conjuncts for the inner table's own records, joined with " && ".
  std::string innerWhere;
  // The inner conjuncts that read only the outer row, for the outer table's records.
  std::string outerWhere;
  // The key pair: IN's operand and selected column, or the two operands of a
  // correlating equality; innerKey is empty for an uncorrelated EXISTS.
  std::string outerKey;
  std::string innerKey;

  bool correlated() const { return !innerKey.empty(); }
};

// A subquery's distinct keys were more than the IN-list limit. The overflow error
// wraps it; callers test for it with base::Is.
inline const base::Error ErrSubqueryKeySetTooLarge =
    base::Error::Sentinel("the subquery's key set is too large to inline");

// The alias a statement's rows go by: its first FROM entry's alias, else its table.
std::string statementAlias(const Statement& s);

// The refusal of a scalar subquery's shape, or none.
[[nodiscard]] base::Status refuseUnscalarInner(const Statement& s, const Subquery& sub);

// One plan per EXISTS, NOT EXISTS, IN and NOT IN subquery, in list order; scalar
// subqueries are skipped. The first refusal is returned.
[[nodiscard]] base::Result<std::vector<subPlan>> planSubqueries(const Statement& s);
[[nodiscard]] base::Result<subPlan> planSubquery(const Statement& s, const Subquery& sub);

// The refusal of an inner statement that no plan can answer, or none.
[[nodiscard]] base::Status refuseUnsupportedInner(const Subquery& sub);
// The one plain column an IN or NOT IN subquery selects.
[[nodiscard]] base::Result<std::string> inListColumn(const Subquery& sub);

// The two printed operands of a conjunct that is an equality between one side's
// value and the other's; ok is false for anything else. With outerJoins the outer
// operand keeps its table qualifiers, as a join's constraint reads joined records.
struct correlatingEquality {
  std::string outerKey;
  std::string innerKey;
  bool ok = false;
};
correlatingEquality splitCorrelatingEquality(const rovel::ast::ExprPtr& conjunct, const aliasIndex& aliases,
                                              bool outerJoins = false);

// "%s: the subquery's condition `%s` is not supported: %s".
base::Error refuseSubqueryTerm(const Subquery& sub, std::string_view conjunct, std::string_view reason);

}  // namespace repl
