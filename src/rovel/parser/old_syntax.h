// The old line syntax of records: one `Name = expression` per line, no brackets or
// separators, `#` comment lines. A record in this form is rewritten line by line
// into the bracketed syntax and read by the record parser with the old-syntax
// string rules (a backslash escapes only a double quote). Single old-syntax
// expressions are read by the expression parser, with a fast path for the
// commonest value, a lone string literal, that runs no lexer at all.
//
// Every function here keeps no state of its own (the parsers it calls are pooled
// per thread) and is safe to call from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel::parser {

// One old-syntax record. Failures read "error parsing old Rovel format: CAUSE";
// the record parser's line numbers count lines of the rewritten text.
[[nodiscard]] base::Result<ast::RovelPtr> ParseOldRovel(std::string_view text);

// The rewriting into bracketed text: "[\n", one "name = value;" line per
// assignment (block comments copied, comments and blank lines dropped), "]".
[[nodiscard]] base::Result<std::string> convertOldToNewFormat(std::string_view text);
// The same into `out` (cleared first); `scratch` is working space. Both keep their
// storage, so a caller that reuses them converts without allocating.
[[nodiscard]] base::Status convertOldToNewFormatInto(std::string_view text, std::string& out,
                                                     std::string& scratch);

// One line with its comments taken out. `text` views either the line itself (no
// comment was replaced inside it) or `scratch`, which the caller passes in so that
// a walk over many lines reuses one buffer.
struct ScannedOldLine {
  std::string_view text;
  bool stringNotClosed = false;
  bool commentNotClosed = false;
  bool endsInEscapedQuote = false;  // the line ends in a backslash and the closing quote
};
ScannedOldLine scanOldLine(std::string_view line, std::string& scratch);

// One old-syntax expression: a lone string literal directly, anything else through
// the expression parser; a conditional expression followed by stray text is taken
// without that text. The parser's error unchanged on failure.
[[nodiscard]] base::Result<ast::ExprPtr> ParseExprOld(std::string_view text);

// The value of `text` when it is one old-syntax string literal between blanks.
std::optional<std::string> loneOldStringLiteral(std::string_view text);
// The rest of that scan from the first backslash: `start` is the first byte of the
// value (after the opening quote), `backslash` the position of the first backslash.
std::optional<std::string> escapedOldStringLiteral(std::string_view text, size_t start,
                                                   size_t backslash);

// Tab, line feed, vertical tab, form feed, carriage return and space.
constexpr bool isCSpaceByte(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// True when every byte is one of isCSpaceByte's (and for empty text).
bool onlyCSpace(std::string_view text);
// text without isCSpaceByte's bytes at either end.
std::string_view trimCSpace(std::string_view text);

}  // namespace rovel::parser
