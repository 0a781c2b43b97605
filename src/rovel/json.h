// The JSON form of records: an object of the attributes in listing order, literals
// as JSON values, records as objects, lists as arrays, and every other expression
// as a string "\/Expr(" compact-tree-text ")\/". Strings are escaped as peers expect
// ("<", ">", "&", U+2028 and U+2029 as \u escapes, bytes that are not UTF-8 as
// U+FFFD), reals in their shortest text. Decoding reads numbers as reals, integral
// ones in the 64-bit range becoming integers, and sorts each object's members.
//
// Writing only reads the record: safe from several threads under the reading rules
// of record.h. UnmarshalJSON changes the record and needs exclusive access. Both
// directions work without recursion on input (writing walks an explicit stack)
// and refuse nesting deeper than kMaxJSONNesting, so what is written reads back.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rovel {

class Rovel;

inline constexpr int kMaxJSONNesting = 1000;

// Private attributes (at any depth) are left out unless asked for. A real that is
// not finite fails ("json: unsupported value: NaN"), as does nesting deeper than
// the reader takes ("json: nesting deeper than 1000 levels"), wrapped as
// "failed to marshal attribute NAME: ..." once per enclosing record level.
[[nodiscard]] base::Result<std::string> MarshalJSON(const Rovel& r);
[[nodiscard]] base::Result<std::string> MarshalJSONWithPrivate(const Rovel& r);

// Replaces the record's attributes with the members of a JSON object; parent and
// target stay. On any failure the record is left as it was. Messages never show a
// private attribute's value.
[[nodiscard]] base::Status UnmarshalJSON(Rovel& r, std::string_view bytes);

// Appends `s` as a JSON string with the escapes above (HTML-safe, U+2028 and U+2029
// escaped, bytes that are not UTF-8 as U+FFFD).
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace rovel
