/*
 * Splits record or expression text into tokens and keeps the first error with its position. Lex
 * hands out one token at a time through scan, which skips blanks and comments and then picks a
 * reader by the next character; Next wraps Lex and moves the value into a LexToken. The readers
 * share pos_ and move it past what they consumed before they report a fault, because the message
 * is built from the text up to pos_. Lexer forwards a parser's calls and mirrors the outcome.
 * ResetForExpr must come before each parse.
 */
#include "rovel/parser/lexer.h"

#include <array>
#include <iterator>

#include "rovel/parser/internal/scan.h"

namespace rovel::parser {

using internal::At;

void StreamingLexer::ResetForExpr(std::string_view text) {
  src_ = text;
  pos_ = 0;
  result_.reset();
  err_.reset();
  depth_ = 0;
  done_ = false;
  exprStart_ = false;
  noStringConcat_ = false;
  signedNum_ = false;
  prevTok_ = 0;
  tokStart_ = 0;
  errAt_ = 0;
}

// Bracket depth, previous token and end flag stay as the last parse left them, so ResetForExpr has
// to run before the lexer reads again.
void StreamingLexer::Release() {
  src_ = {};
  pos_ = 0;
  result_.reset();
  err_.reset();
  next_.str.clear();
}

int StreamingLexer::Lex(LexValue& value) {
  tokStart_ = pos_;
  if (exprStart_) {
    exprStart_ = false;
    prevTok_ = EXPR_START;
    return EXPR_START;
  }
  int k = scan(value);
  // A string that already failed in scan keeps its kind, so the grammar still gets its partial
  // text; the !err_ test leaves that case alone.
  if (k == STRING_LITERAL && prevTok_ == STRING_LITERAL && noStringConcat_ && !err_) {
    fail("adjacent string literals");
    k = 0;
  }
  prevTok_ = k;
  return k;
}

void StreamingLexer::Error(std::string_view message) {
  // errAt_ changes only with the first error. For "a #" it is 1, the blank before #, while pos_ is
  // already 3.
  if (err_) return;
  errAt_ = tokStart_;
  err_ = base::Error::New(internal::FormatConsumedError(src_, pos_, message));
}

// Setting done_ makes scan return 0 from now on. Error alone, as a grammar calls it, does not stop
// the scan.
void StreamingLexer::fail(std::string_view message) {
  Error(message);
  done_ = true;
}

base::Result<LexToken> StreamingLexer::Next() {
  next_.str.clear();
  next_.integer = 0;
  next_.real = 0;
  next_.boolean = false;
  const int k = Lex(next_);
  // A recorded error wins over the token just read, so the partly read string that Lex returns
  // does not come out of Next.
  if (err_) return std::unexpected(*err_);
  LexToken t;
  t.Kind = k;
  switch (k) {
    case IDENTIFIER:
    case STRING_LITERAL:
      t.Str = next_.str;
      break;
    case INTEGER_LITERAL:
      t.Int = next_.integer;
      break;
    case REAL_LITERAL:
      t.Real = next_.real;
      break;
    case BOOLEAN_LITERAL:
      t.Bool = next_.boolean;
      break;
    default:
      break;
  }
  return t;
}

int StreamingLexer::scan(LexValue& v) {
  if (done_) return 0;
  const size_t n = src_.size();
  if (!internal::SkipBlanksAndComments(src_, pos_)) {
    fail("unterminated block comment");
    return 0;
  }
  if (pos_ >= n) {
    done_ = true;
    if (depth_ > 0) Error("unexpected EOF while parsing Rovel");
    return 0;
  }

  const size_t start = pos_;
  const int c = At(src_, pos_);
  if (c == '"' || c == '\'') {
    if (lenientEscapes_) return scanOldQuoted(static_cast<char>(c), v);
    const bool name = c == '\'';
    internal::ScannedQuoted s =
        name ? internal::ScanQuotedName(src_, start, v.str) : internal::ScanString(src_, start, v.str);
    if (!s.escaped) v.str.assign(s.piece);
    pos_ = s.end;
    if (s.fault != internal::QuotedFault::None) {
      fail(internal::QuotedFaultMessage(name, s, src_, start));
      // A string literal still reaches the grammar with what was read of it.
      return name ? 0 : STRING_LITERAL;
    }
    return name ? IDENTIFIER : STRING_LITERAL;
  }
  if (internal::IsDigit(c)) return scanNumber(start, v);
  if (internal::IsIdentStart(c)) {
    std::string_view text;
    const int k = internal::ScanIdentifier(src_, pos_, text, v.boolean);
    if (k == IDENTIFIER) v.str.assign(text);
    return k;
  }
  const int k = internal::ScanPunct(src_, pos_, prevTok_, signedNum_);
  if (k == internal::kNumberHere) return scanNumber(start, v);
  if (k == '[') {
    ++depth_;
  } else if (k == ']') {
    // Stopping at 0 keeps "] [" unbalanced: the depth goes 0, then 1, and the end of input reports
    // it. From -1 the opening bracket would only bring it back to 0.
    if (depth_ > 0) --depth_;
  } else if (k == internal::kNotPunct) {
    pos_ += internal::DecodeChar(src_, start).size;
    fail(internal::UnexpectedCharMessage(src_, start));
    return 0;
  }
  return k;
}

int StreamingLexer::scanNumber(size_t start, LexValue& v) {
  const bool afterNeg = signedNum_;
  // The flag covers one number. With it, 9223372036854775808 reads as INT64_MIN_MAGNITUDE; without
  // it, the same digits read as integer 0.
  signedNum_ = false;
  internal::ScannedNumber num = internal::ScanNumber(src_, start, afterNeg);
  pos_ = num.end;
  if (num.fault != internal::NumberFault::None) {
    fail(internal::NumberFaultMessage(num.fault, src_.substr(start, num.end - start)));
    return 0;
  }
  v.integer = num.integer;
  v.real = num.real;
  return num.kind;
}

// Old-syntax quoted text: a backslash escapes only the quote itself, and not even
// that when the quote ends the line or the input (then the backslash belongs to
// the value and the quote closes it).
int StreamingLexer::scanOldQuoted(char quote, LexValue& v) {
  const size_t start = pos_;
  const size_t n = src_.size();
  const int kind = quote == '"' ? STRING_LITERAL : IDENTIFIER;
  v.str.clear();
  size_t i = start + 1;
  for (;;) {
    size_t k = i;
    while (k < n && src_[k] != quote && src_[k] != '\\') ++k;
    v.str.append(src_.substr(i, k - i));
    if (k >= n) {
      pos_ = n;
      internal::ScannedQuoted unterminated;
      unterminated.fault = internal::QuotedFault::Unterminated;
      fail(internal::QuotedFaultMessage(false, unterminated, src_, start));
      return quote == '"' ? STRING_LITERAL : 0;
    }
    if (src_[k] == quote) {
      pos_ = k + 1;
      return kind;
    }
    // A backslash.
    if (At(src_, k + 1) == quote) {
      const int after = At(src_, k + 2);
      if (after == -1 || after == '\n') {
        v.str += '\\';
        pos_ = k + 2;
        if (after == '\n') ++pos_;
        return kind;
      }
      v.str += quote;
      i = k + 2;
    } else {
      v.str += '\\';
      // Only the backslash is taken, so the next character is looked at afresh: in "a\\" the
      // second backslash still meets the quote, and both stay in the value.
      i = k + 1;
    }
  }
}

void Lexer::Reset(std::string_view input) {
  input_ = input;
  pos_ = 0;
  result_.reset();
  err_.reset();
}

void Lexer::Error(std::string_view message) {
  lex_->Error(message);
  // Copied back rather than built from message, since the lexer may hold an earlier error, which
  // stays.
  err_ = lex_->Err();
}

void Lexer::SetResult(ast::NodePtr node) {
  lex_->SetResult(node);
  result_ = std::move(node);
}

std::pair<ast::NodePtr, std::optional<base::Error>> Lexer::Result() {
  auto [node, err] = lex_->Result();
  if (node) result_ = std::move(node);
  if (err) err_ = std::move(err);
  return {result_, err_};
}

void Lexer::Release() {
  input_ = {};
  pos_ = 0;
  result_.reset();
  err_.reset();
}

}  // namespace rovel::parser

namespace rovel::parser {

std::string_view TokenName(int kind) {
  // Entries follow the numeric order of the token kinds. The assertion below checks their number,
  // not their order, so a new kind must go in at its own place.
  static constexpr std::string_view kNamed[] = {
      "IDENTIFIER", "STRING_LITERAL", "INTEGER_LITERAL", "REAL_LITERAL", "BOOLEAN_LITERAL", "UNDEFINED",
      "ERROR",      "NEG",            "INT64_MIN_MAGNITUDE", "EXPR_START", "ELVIS",       "OR",
      "AND",        "EQ",             "NE",              "IS",           "ISNT",            "LE",
      "GE",         "LSHIFT",         "RSHIFT",          "URSHIFT",      "UNARY",
  };
  static_assert(std::size(kNamed) == kLastNamedToken - kFirstNamedToken + 1);
  if (kind == 0) return "EOF";
  if (kind >= kFirstNamedToken && kind <= kLastNamedToken) return kNamed[kind - kFirstNamedToken];
  if (kind > 0 && kind < 128) {
    // Static storage, because the returned view must outlive the call.
    static const std::array<std::string, 128> kChars = [] {
      std::array<std::string, 128> t;
      for (int c = 0; c < 128; ++c) t[c] = std::string{'\'', static_cast<char>(c), '\''};
      return t;
    }();
    return kChars[kind];
  }
  return "?";
}

}  // namespace rovel::parser
