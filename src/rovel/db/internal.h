// Helpers shared by the table's transaction and write paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/query.h"

namespace rovel::db::internal {

// Entries in square brackets, separated by single blanks.
std::string listText(const std::vector<std::string>& items);
// "rovel-db: bad constraint %q: " and the compiler's error.
[[nodiscard]] base::Result<vm::QueryPtr> compileConstraint(std::string_view constraint);
// The constraint evaluates to boolean true for the record.
bool matches(const vm::Query& q, const ast::RovelPtr& ad);

}  // namespace rovel::db::internal
