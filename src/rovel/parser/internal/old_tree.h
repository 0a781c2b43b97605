// The old-syntax record reader's two ways to a tree, apart, so that tests can
// hold the direct one against the grammar's.
#pragma once

#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel::parser::internal {

// The tree of a record whose every line is `name = literal` (ReadOldLiterals'
// shape), built without the rewriting and the grammar; null when the text is
// not of that shape. Where it answers, the grammar gives the same tree.
ast::RovelPtr OldLiteralTree(std::string_view text);

// Every old-syntax record through the rewriting and the grammar.
[[nodiscard]] base::Result<ast::RovelPtr> ParseOldRovelByGrammar(std::string_view text);

}  // namespace rovel::parser::internal
