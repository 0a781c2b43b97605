// Query shapes: the normalised text under which query statistics add up
// requests whose constraints differ only in constants, operand order of
// commutative chains and lists, the side a constant stands on, parentheses
// and name case. Texts stay short (512 bytes, cut on a character boundary,
// then "…") and bounded in work however deep the constraint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/dbrpc/query_log.h"

namespace rovel::dbrpc {

inline constexpr size_t kShapeMaxBytes = 512;

std::string queryShape(std::string_view constraint);
std::string shapeExpr(const ast::Expr* e, int depth);
std::string groupShape(const std::vector<GroupCol>& groups);
std::string aggShape(const std::vector<AggSpec>& aggs);
std::string aggFuncName(uint8_t func);
std::string aggSpecFuncName(const AggSpec& a);
// Cut to at most 512 bytes on a UTF-8 boundary and "…" appended, when longer.
std::string clampShape(std::string s);

}  // namespace rovel::dbrpc
