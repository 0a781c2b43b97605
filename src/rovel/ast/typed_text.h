// Expression text whose reals read back as reals. The compact form writes a
// whole real as "1" and a negative zero as "-0", which read back as integers;
// a record's bracketed text must not lose the type of its values.
#pragma once

#include <string>

#include "rovel/ast/ast.h"

namespace rovel::ast {

// AppendRealLiteral's text with ".0" after a whole number ("1.0", "-0.0").
std::string& AppendRealLiteralTyped(std::string& buf, double v);

// Node::AppendString's text, each real written by AppendRealLiteralTyped.
void AppendStringTypedReals(std::string& out, const Node& n);

}  // namespace rovel::ast
