// Text forms of the record language: the real-number texts of the two syntaxes, the
// expression text (no parentheses added, blanks around operators) in the bracketed
// and the old syntax, and the text of a value as written nested in an expression.
// The bracketed record text is Rovel::String / StringWithPrivate (record.h), written
// here too. Expression trees of any depth are written without recursion.
//
// Every function only reads records, trees and values: safe from any number of
// threads under the reading rules of record.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/expr.h"
#include "rovel/value.h"

namespace rovel {

// Reals of the bracketed syntax: "%1.15E" (1.500000000000000E+00); 0.0 and -0.0 for
// zeros; real("NaN"), real("INF"), real("-INF").
std::string rovelReal(double x);
void appendRovelReal(std::string& out, double x);
// Reals of the old syntax: "%.16G" with ".0" added when the text has no point or
// exponent (100.0, 0.1, 1E+20); zeros, NaN and infinities as rovelReal.
std::string rovelRealOld(double x);
void appendRovelRealOld(std::string& out, double x);

// The expression text: a + b * c, f(1,2), { 1,2 }, [ a = 1; b = 2 ], " -x". `old`
// selects the old syntax (its string quoting and real form). A null expression, and a
// tree record standing directly as an expression, are written "error".
void unparseExpr(std::string& buf, const ast::Expr* e, bool old);
std::string unparseExprString(const ast::Expr* e);
std::string unparseExprStringOld(const ast::Expr* e);

// A string literal of the bracketed expression text: \a \b \t \n \v \f \r, \" and \\,
// every other byte below 0x20 or above 0x7E as three octal digits; plain ASCII.
void unparseString(std::string& buf, std::string_view s);

// The text of a value as written nested in an expression: { 1,"x" }, [ a = 1 ],
// 1.500000000000000E+00. Nullopt when the value has none (a list element without
// one, an unknown kind).
std::optional<std::string> UnparseValue(const Value& v);

// ---- Records as text ----

// A bracketed record (ParseRovel) as a new indexed record; parser errors unchanged.
[[nodiscard]] base::Result<std::shared_ptr<Rovel>> Parse(std::string_view text);
// An old-syntax record (parser::ParseOldRovel) as a new indexed record.
[[nodiscard]] base::Result<std::shared_ptr<Rovel>> ParseOld(std::string_view text);
// One old-syntax expression (parser::ParseExprOld) in a holder.
[[nodiscard]] base::Result<Expr> ParseExprOld(std::string_view text);

// The old line text: one "name = expression" line per attribute in listing order,
// the name as stored, the old-syntax expression text, lines joined by one line feed
// and no final one; private attributes left out unless asked for. ParseOld reads it
// back as the same attributes. What the old syntax cannot hold is refused ("old
// syntax cannot hold attribute NAME: why"): a line feed anywhere; a name that is
// empty, has blanks at either end, begins with "#", or holds "=", a quote, a
// backslash or a comment marker; a backslash in a name within the value; a string
// ending in a backslash anywhere but at the end of its line; a function name that
// is not a plain one.
[[nodiscard]] base::Result<std::string> MarshalOld(const Rovel& r);
// Why the old line syntax cannot hold `name` written bare at the start of a line,
// or nullptr when it can.
const char* OldNameProblem(std::string_view name);
[[nodiscard]] base::Result<std::string> MarshalOldWithPrivate(const Rovel& r);

// A text in double quotes with backslash escapes (base::Quote), for building
// expressions such as `Name == ` + Quote(value).
std::string Quote(std::string_view text);

// Rewrites every escape "\000" of the compact tree text appended to `out` from
// `from` on into a raw NUL byte: the bracketed readers refuse the escape but take
// the byte, so records holding NUL read back.
void rawNulInCompactText(std::string& out, size_t from);

}  // namespace rovel
