/*
 * Turns text held in memory into tokens, one per call, choosing a scanner by the first byte after
 * blanks and comments. The previous token's kind and a flag for a preceding NEG carry over between
 * calls, since they decide how a minus sign and the number after it are read. The first failure is
 * stored and ends the token stream until a reset.
 */
#include "rovel/parser/byte_lexer.h"

#include "rovel/parser/internal/scan.h"

namespace rovel::parser {

using internal::At;

void ByteLexer::Reset(std::string_view text) {
  src_ = text;
  pos_ = 0;
  err_.reset();
  prevKind_ = 0;
  signed_ = false;
}

base::Error ByteLexer::failAt(size_t offset, std::string_view message) {
  err_ = base::Error::New(internal::FormatOffsetError(src_, offset, message));
  prevKind_ = 0;
  return *err_;
}

base::Result<LexToken> ByteLexer::Next() {
  if (err_) return std::unexpected(*err_);
  const size_t n = src_.size();
  if (!internal::SkipBlanksAndComments(src_, pos_)) {
    // The scan has already run to the end of the input, so the error is placed there and not at
    // the comment's start.
    return std::unexpected(failAt(n, "unterminated block comment"));
  }
  LexToken t;
  if (pos_ >= n) {
    prevKind_ = 0;
    return t;
  }

  const size_t start = pos_;
  const int c = At(src_, pos_);
  if (c == '"' || c == '\'') {
    const bool name = c == '\'';
    internal::ScannedQuoted s =
        name ? internal::ScanQuotedName(src_, start, unescaped_) : internal::ScanString(src_, start, unescaped_);
    if (s.fault != internal::QuotedFault::None) {
      pos_ = s.end;
      // Only the null-character error points past the escape; the rest point at the
      // opening quote.
      const size_t at = s.fault == internal::QuotedFault::NullChar ? s.end : start;
      return std::unexpected(failAt(at, internal::QuotedFaultMessage(name, s, src_, start)));
    }
    pos_ = s.end;
    t.Kind = name ? IDENTIFIER : STRING_LITERAL;
    t.Str = s.escaped ? std::string_view(unescaped_) : s.piece;
  } else if (internal::IsIdentStart(c)) {
    t.Kind = internal::ScanIdentifier(src_, pos_, t.Str, t.Bool);
    if (t.Kind != IDENTIFIER) t.Str = {};
  } else {
    int k = internal::IsDigit(c) ? internal::kNumberHere : internal::ScanPunct(src_, pos_, prevKind_, signed_);
    if (k == internal::kNumberHere) {
      // The flag is read and cleared together, so that a NEG affects only the number right after
      // it: in "-9223372036854775808" the magnitude is accepted because of it.
      const bool afterNeg = signed_;
      signed_ = false;
      internal::ScannedNumber num = internal::ScanNumber(src_, start, afterNeg);
      pos_ = num.end;
      if (num.fault != internal::NumberFault::None) {
        return std::unexpected(
            failAt(start, internal::NumberFaultMessage(num.fault, src_.substr(start, num.end - start))));
      }
      k = num.kind;
      t.Int = num.integer;
      t.Real = num.real;
    } else if (k == internal::kNotPunct) {
      // Steps over the whole character, which may take several bytes, while the error still points
      // at its first byte.
      pos_ += internal::DecodeChar(src_, start).size;
      return std::unexpected(failAt(start, internal::UnexpectedCharMessage(src_, start)));
    }
    t.Kind = k;
  }
  prevKind_ = t.Kind;
  return t;
}

}  // namespace rovel::parser
