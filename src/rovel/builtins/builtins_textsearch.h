// Full-text search over the string attributes of records: the tokenizer shared with
// the full-text indexes, the query language (words, "phrases", -negation, prefix*),
// matching, and the built-ins textmatch and textmatchall. A token is a maximal run
// of Unicode letters and decimal digits, lower-cased, cut to at most 64 bytes on a
// code-point boundary; an index and a match agree because both use these tokens.
//
// Pure functions over immutable inputs, safe from any number of threads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {

class Evaluator;
class Rovel;

inline constexpr size_t kMaxTokenBytes = 64;

namespace textsearch_internal {
// The next token of `text` from `*pos` on (advancing `*pos` past it), a view of the
// text or of `buf` when it had to be lower-cased or cut; false at the end.
bool NextToken(std::string_view text, size_t* pos, std::string& buf, std::string_view* token);
}  // namespace textsearch_internal

// Calls fn(token) for each token in text order; stops when fn returns false. A token
// is valid only during its call.
template <typename Fn>
void TextTokenize(std::string_view text, Fn&& fn) {
  std::string buf;
  size_t pos = 0;
  std::string_view tok;
  while (textsearch_internal::NextToken(text, &pos, buf, &tok)) {
    if (!fn(tok)) return;
  }
}

std::vector<std::string> TextTokens(std::string_view text);

struct TextTerm {
  std::vector<std::string> Tokens;  // at least one; several form a phrase
  bool Prefix = false;              // the last token matches any token it begins
  bool Negate = false;              // the term must not match
};

struct TextRequired {
  std::vector<std::string> exact;
  std::vector<std::string> prefix;
};

// Terms that must all hold (there is no OR).
struct TextQuery {
  std::vector<TextTerm> Terms;

  // Some term is not negated; a query without one matches nothing.
  bool HasPositive() const;
  // The tokens every matching record holds: over the positive terms, all tokens but
  // the last of a prefix term go to `exact`, that one to `prefix`.
  TextRequired Required() const;
  // Whether the query holds over these texts; a phrase never spans two texts.
  bool Match(std::span<const std::string_view> texts) const;
  bool MatchTokens(std::span<const std::vector<std::string>> tokenLists) const;
};

TextQuery ParseTextQuery(std::string_view text);

// The texts of the record's attributes whose expression is a string literal, in
// listing order, private attributes left out; nothing is evaluated. Views into the
// record's tree, valid while the record lives. Null gives none.
std::vector<std::string_view> TextFieldsOf(const Rovel* record);

// Bodies of the built-ins (see functions.h); textmatchall is a special form.
Value BuiltinTextMatch(Evaluator& ev, std::span<const Value> args);
Value evaluateTextMatchAll(Evaluator& ev, const ast::FunctionCall& call);

}  // namespace rovel
