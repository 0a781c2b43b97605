// The streaming lexer of the record language: turns record or expression text into
// tokens for the grammar, in the bracketed rules or in the old-syntax rules
// (`lenientEscapes`) used for expressions taken from old line text. It keeps the
// first error it meets (or that the grammar reports through `Error`) as a message
// positioned by line and column, with the line and a caret under the last character
// consumed. `Lexer` is the adapter the record parser drives; `ResetForExpr` and
// `Next` offer the lexer as a plain token stream.
//
// A lexer reads text it does not own: the text must outlive the parse. A lexer
// serves one parse at a time and is not safe to share between threads; distinct
// lexers are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/parser/tokens.h"

namespace rovel::parser {

// The semantic value the lexer fills for one token; only the field the kind uses
// is set. `str` keeps its storage from token to token.
struct LexValue {
  std::string str;
  int64_t integer = 0;
  double real = 0;
  bool boolean = false;
};

class StreamingLexer {
 public:
  StreamingLexer() = default;
  StreamingLexer(const StreamingLexer&) = delete;
  StreamingLexer& operator=(const StreamingLexer&) = delete;

  // Makes the lexer ready for `text`: clears the result, the error, the bracket
  // depth, the end flag, the previous token, the signed-number flag, `exprStart`,
  // `noStringConcat` and the position. `lenientEscapes` is kept. No EXPR_START is
  // produced unless SetExprStart follows.
  void ResetForExpr(std::string_view text);

  void SetLenientEscapes(bool on) { lenientEscapes_ = on; }
  // The next token is EXPR_START (expression parses).
  void SetExprStart(bool on) { exprStart_ = on; }
  // Two string literals in a row are the error "adjacent string literals".
  void SetNoStringConcat(bool on) { noStringConcat_ = on; }
  bool LenientEscapes() const { return lenientEscapes_; }

  // The next token's kind; fills `value`. 0 at the end of the input and after any
  // lexical error.
  int Lex(LexValue& value);

  // Records `message` as the error, positioned at what has been consumed, unless an
  // error is already recorded.
  void Error(std::string_view message);

  // The parse result and the first error.
  std::pair<ast::NodePtr, std::optional<base::Error>> Result() const { return {result_, err_}; }
  void SetResult(ast::NodePtr node) { result_ = std::move(node); }

  // The next token as a record. `Str` views the lexer's own storage and stays valid
  // until the next call. Once an error is recorded, returns it.
  [[nodiscard]] base::Result<LexToken> Next();

  // Bytes consumed so far.
  int64_t Pos() const { return static_cast<int64_t>(pos_); }
  // Where the scan of the token being read began (before its leading blanks) when
  // the first error was reported.
  int64_t ErrAt() const { return static_cast<int64_t>(errAt_); }
  const std::optional<base::Error>& Err() const { return err_; }

  // Drops the references to the input and the result (after a parse).
  void Release();

 private:
  int scan(LexValue& v);
  int scanNumber(size_t start, LexValue& v);
  int scanOldQuoted(char quote, LexValue& v);
  // Records a lexical error: the input ends here.
  void fail(std::string_view message);

  std::string_view src_;
  size_t pos_ = 0;
  ast::NodePtr result_;
  std::optional<base::Error> err_;
  int64_t depth_ = 0;
  bool done_ = false;
  bool lenientEscapes_ = false;
  bool exprStart_ = false;
  bool noStringConcat_ = false;
  bool signedNum_ = false;
  int prevTok_ = 0;
  size_t tokStart_ = 0;
  size_t errAt_ = 0;
  LexValue next_;  // storage behind the tokens of Next
};

// The adapter the record parser drives: it passes every call to its lexer and keeps
// a copy of the position, the result and the error.
class Lexer {
 public:
  explicit Lexer(StreamingLexer& lex) : lex_(&lex) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // Starts a parse of `input`; the lexer itself is reset by its owner.
  void Reset(std::string_view input);

  int Lex(LexValue& value) {
    int k = lex_->Lex(value);
    pos_ = lex_->Pos();
    return k;
  }
  void Error(std::string_view message);
  void SetResult(ast::NodePtr node);
  // The lexer's result and error when set, else this adapter's own.
  std::pair<ast::NodePtr, std::optional<base::Error>> Result();

  int64_t Pos() const { return pos_; }
  StreamingLexer& lex() { return *lex_; }
  void Release();

 private:
  std::string_view input_;
  int64_t pos_ = 0;
  StreamingLexer* lex_;
  ast::NodePtr result_;
  std::optional<base::Error> err_;
};

}  // namespace rovel::parser
