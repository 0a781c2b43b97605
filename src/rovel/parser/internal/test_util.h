// Helpers shared by the lexer tests: a compact text for token streams.
#pragma once

#include <string>
#include <string_view>

#include "rovel/ast/ast.h"
#include "rovel/parser/byte_lexer.h"
#include "rovel/parser/lexer.h"
#include "rovel/parser/tokens.h"

namespace rovel::parser::testing {

inline std::string Render(const LexToken& t) {
  std::string s;
  switch (t.Kind) {
    case IDENTIFIER:
      return "IDENT(" + std::string(t.Str) + ")";
    case STRING_LITERAL:
      return "STR(" + std::string(t.Str) + ")";
    case INTEGER_LITERAL:
      return "INT(" + std::to_string(t.Int) + ")";
    case REAL_LITERAL:
      s = "REAL(";
      ast::AppendRealG(s, t.Real);
      return s + ")";
    case BOOLEAN_LITERAL:
      return t.Bool ? "BOOL(true)" : "BOOL(false)";
    default:
      return std::string(TokenName(t.Kind));
  }
}

// Appends a token (or "ERR" for an error) to a blank-separated stream; false at the
// end of the stream.
inline bool AppendToken(std::string& out, const base::Result<LexToken>& t) {
  if (t && t->Kind == 0) return false;
  if (!out.empty()) out += ' ';
  out += t ? Render(*t) : "ERR";
  return t.has_value();
}

// The whole token stream of `text` as the streaming lexer reads it; a lexical error
// ends it with "ERR".
inline std::string StreamTokens(std::string_view text, bool old = false, bool noConcat = false) {
  StreamingLexer lex;
  lex.SetLenientEscapes(old);
  lex.ResetForExpr(text);
  lex.SetNoStringConcat(noConcat);
  std::string out;
  while (AppendToken(out, lex.Next())) {
  }
  return out;
}

inline std::string ByteTokens(std::string_view text) {
  ByteLexer lex(text);
  std::string out;
  while (AppendToken(out, lex.Next())) {
  }
  return out;
}

}  // namespace rovel::parser::testing
