// The byte lexer: a second lexer for the bracketed expression syntax that works on
// text held in memory and hands names, numbers and strings without escapes out as
// pieces of the input, so ordinary tokens cost no allocation. The direct
// text-to-binary expression parser drives it one token at a time. It produces the
// same token kinds and values as the streaming lexer (the scanning rules are shared)
// but has no old-syntax mode, no EXPR_START, no adjacent-string check and no
// bracket counting; an error shows the whole line with a caret under the character
// at the error's offset.
//
// A ByteLexer serves one parse at a time and is not safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/parser/tokens.h"

namespace rovel::parser {

class ByteLexer {
 public:
  explicit ByteLexer(std::string_view text = {}) { Reset(text); }

  // Starts over on `text` (which must outlive the tokens): offset 0, no error, no
  // previous token. Storage kept from earlier use is reused.
  void Reset(std::string_view text);

  // The next token; kind 0 at the end of the input. The first error is returned
  // by this call and every later one. `Str` of an IDENTIFIER, of a string without
  // escapes and of a quoted name without backslashes is a piece of the input;
  // otherwise it views storage of the lexer that the next call or Reset reuses.
  [[nodiscard]] base::Result<LexToken> Next();

  int64_t Pos() const { return static_cast<int64_t>(pos_); }
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  base::Error failAt(size_t offset, std::string_view message);

  std::string_view src_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
  int prevKind_ = 0;
  bool signed_ = false;
  std::string unescaped_;  // value of the latest literal with escapes
};

inline ByteLexer NewByteLexer(std::string_view text) { return ByteLexer(text); }

}  // namespace rovel::parser
