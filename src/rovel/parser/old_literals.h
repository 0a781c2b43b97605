// The attributes of an old-syntax record (or a bracketed record text, below)
// read without a parse tree, where every attribute is a plain literal: the rows
// a projection returns as old line text are mostly of this shape, and a reader
// that needs only their values can skip the rewriting, the parser and the record.
//
// It answers only where the tree reader (ParseOldRovel) reads the same values,
// and declines everything else, leaving that to the tree reader: a line that is
// not `name = literal` with a bare name (ASCII letters, digits and underscores,
// no reserved word), any comment marker, a value that is not one integer, real,
// string without backslashes, true, false, undefined or error (an integer or
// real may carry one minus sign right before its digits), a hexadecimal or
// leading-zero number, and an integer the language reads as 0 for being too
// large. Blank lines and `#` lines are skipped as the
// tree reader skips them. Work is linear in the text; nothing is allocated
// beyond the caller's vector.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace rovel::parser {

struct OldLiteral {
  // 0 undefined, 1 error, 2 boolean, 3 integer, 4 real, 5 string (as a value's
  // first six kinds).
  uint8_t Kind = 0;
  bool Bool = false;
  int64_t Int = 0;
  double Real = 0;
  std::string_view Str;  // views the text
};

struct OldLiteralAttr {
  std::string_view Name;  // as written; views the text
  OldLiteral Value;
};

// Fills out (cleared first) with the record's attributes in text order; false
// when the record is not of the shape above (out is then unspecified).
bool ReadOldLiterals(std::string_view text, std::vector<OldLiteralAttr>& out);

// The same over a bracketed record text, `[ name = literal; ... ]` as records are
// written in it: answers only where the bracketed reader (ParseRovel) reads the
// same values, under the rules above, and also declines a minus before a number
// (an operator in that syntax), an empty entry (`;` at the end or twice) and
// blanks other than space, tab, line feed and carriage return.
bool ReadBracketedLiterals(std::string_view text, std::vector<OldLiteralAttr>& out);

}  // namespace rovel::parser
