// Token kinds of the record language and the token record both lexers hand out.
//
// A kind is an int: the named kinds below carry fixed numbers that other parts of
// the system (and stored test expectations) rely on; a single-character token is its
// character code; 0 is the end of the input. Everything here is constant data and
// safe to use from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace rovel::parser {

inline constexpr int IDENTIFIER = 57346;
inline constexpr int STRING_LITERAL = 57347;
inline constexpr int INTEGER_LITERAL = 57348;
inline constexpr int REAL_LITERAL = 57349;
inline constexpr int BOOLEAN_LITERAL = 57350;
inline constexpr int UNDEFINED = 57351;
inline constexpr int ERROR = 57352;
inline constexpr int NEG = 57353;                  // a minus sign that belongs to the number after it
inline constexpr int INT64_MIN_MAGNITUDE = 57354;  // 9223372036854775808 right after NEG
inline constexpr int EXPR_START = 57355;           // first token of an expression parse
inline constexpr int ELVIS = 57356;                // ?:
inline constexpr int OR = 57357;                   // ||
inline constexpr int AND = 57358;                  // &&
inline constexpr int EQ = 57359;                   // ==
inline constexpr int NE = 57360;                   // !=
inline constexpr int IS = 57361;                   // =?= or the keyword is
inline constexpr int ISNT = 57362;                 // =!= or the keyword isnt
inline constexpr int LE = 57363;                   // <=
inline constexpr int GE = 57364;                   // >=
inline constexpr int LSHIFT = 57365;               // <<
inline constexpr int RSHIFT = 57366;               // >>
inline constexpr int URSHIFT = 57367;              // >>>
// Declared by the grammar for completeness; no lexer ever produces it.
inline constexpr int UNARY = 57368;

inline constexpr int kFirstNamedToken = IDENTIFIER;
inline constexpr int kLastNamedToken = UNARY;

// One token with its semantic value; only the field that the kind uses is set.
// `Str` (IDENTIFIER, STRING_LITERAL) is a view: the lexer that produced the token
// says how long it stays valid.
struct LexToken {
  int Kind = 0;
  std::string_view Str;
  int64_t Int = 0;
  double Real = 0;
  bool Bool = false;
};

// The kind's name ("IDENTIFIER", "'+'", "EOF"), for messages and test output.
std::string_view TokenName(int kind);

}  // namespace rovel::parser
