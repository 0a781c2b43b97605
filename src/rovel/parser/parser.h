// The parser of the record language's bracketed syntax: a whole record
// (`[ name = expression; ... ]`) or one expression, read into syntax trees. The
// old line syntax is rewritten into this syntax and parsed by the same machinery
// (`parsePooled(text, true)`, `parseExprAt(text, true)`).
//
// Every function here is safe to call from any number of threads at once. Each
// thread keeps one record parser and one expression parser and reuses them, so a
// parse allocates only the tree it returns; the parsers keep no reference to the
// input or to the result once a call returns. Errors read
// "parse error at line L, col C: MESSAGE" followed by the line and a caret line;
// the first error of a parse is the one reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel::parser {

// One bracketed record with strict escapes: parsePooled(text, false).
[[nodiscard]] base::Result<ast::NodePtr> Parse(std::string_view text);

// Parse, returning the record.
[[nodiscard]] base::Result<ast::RovelPtr> ParseRovel(std::string_view text);

// One expression of the bracketed syntax.
[[nodiscard]] base::Result<ast::ExprPtr> ParseExpr(std::string_view text);

// Splits a scope prefix off an identifier: "target.Y" gives ("Y", ScopeTarget),
// "MY." gives ("", ScopeMy); a name without a known prefix, or one starting with a
// point, is returned whole with ScopeNone.
std::pair<std::string, ast::AttributeScope> ParseScopedIdentifier(std::string_view name);

// One record; `lenient` selects the old-syntax string rules of the lexer.
[[nodiscard]] base::Result<ast::NodePtr> parsePooled(std::string_view text, bool lenient);

// One expression, and on failure the byte offset recorded with the first error:
// where the scan of the token being read began, i.e. the end of the last good token
// before any blanks. `old` selects the old-syntax string rules and refuses adjacent
// string literals.
struct ExprAt {
  ast::ExprPtr expr;               // set when err is not
  int64_t errPos = 0;              // meaningful when err is set
  std::optional<base::Error> err;
};
[[nodiscard]] ExprAt parseExprAt(std::string_view text, bool old);

}  // namespace rovel::parser
