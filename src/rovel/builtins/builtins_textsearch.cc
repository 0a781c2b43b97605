/*
 * Cuts text into lower-cased tokens, parses queries into terms and tests those terms against token
 * lists. Query words and searched text both pass through TextTokens, so they are folded and cut
 * alike and can be compared byte by byte. The two built-ins settle undefined and error arguments
 * first, then parse the query, gather the texts and end in MatchTokens. Each text keeps its own
 * token list on the way, which is what holds a phrase inside one text. Nothing is kept between
 * calls.
 */
#include "rovel/builtins/builtins_textsearch.h"

#include <utf8proc.h>

#include <vector>

#include "rovel/builtins/builtins_case.h"
#include "rovel/builtins/builtins_internal.h"
#include "rovel/evaluator.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel {

namespace {

using builtins_internal::ListWalker;

// The defaults describe an invalid byte: it separates tokens and is stepped over alone, so a scan
// always advances.
struct Run {
  size_t len = 1;     // bytes of the front code point (1 for an invalid byte)
  bool token = false;  // a letter or a decimal digit
  bool lower = true;   // needs no lower-casing
};

// The code point at the front of `s` (not empty), classified.
Run FrontRun(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    bool upper = c >= 'A' && c <= 'Z';
    return {1, upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'), !upper};
  }
  DecodedRune d = decodeRune(s);
  if (d.len == 0) return {};
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(d.cp));
  // The range relies on utf8proc numbering its letter categories LU to LO in sequence. Combining
  // marks and digits that are not decimal fall outside, so they end a token.
  bool token = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND;
  // No non-ASCII character is taken as lower-case already, even "é"; its run goes through the case
  // mapping, which costs a copy but not correctness.
  return {static_cast<size_t>(d.len), token, false};
}

// Only these ASCII blanks part terms. A no-break space stays inside its term and separates tokens
// there, so the words around it form a phrase.
bool IsQuerySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view CutToken(std::string_view t) {
  if (t.size() <= kMaxTokenBytes) return t;
  // t[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. For 22 letters of three bytes, byte 64 lies inside the last one, so the cut moves
  // to 63 and keeps 21.
  size_t cut = kMaxTokenBytes;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) cut--;
  return t.substr(0, cut);
}

// Whether the term's tokens occur in order in one of the lists, its last token as a
// prefix when the term is one. Every token but the last must be equal, so they are
// found by Knuth-Morris-Pratt over tokens: linear in the list, however the phrase
// and the text repeat themselves.
bool TermMatches(const TextTerm& term, std::span<const std::vector<std::string>> lists) {
  const size_t k = term.Tokens.size();
  // Without this check k - 1 would wrap around below.
  if (k == 0) return false;
  const std::string& last = term.Tokens[k - 1];
  auto lastMatches = [&](const std::string& have) { return term.Prefix ? have.starts_with(last) : have == last; };
  const size_t m = k - 1;  // the tokens matched exactly
  // fail[i] is the length of the longest proper beginning of the phrase that also ends at token i.
  // For "a b a c" the exact part is "a b a" and the table is 0, 0, 1.
  std::vector<size_t> fail(m, 0);
  for (size_t i = 1, j = 0; i < m; i++) {
    while (j > 0 && term.Tokens[i] != term.Tokens[j]) j = fail[j - 1];
    if (term.Tokens[i] == term.Tokens[j]) j++;
    fail[i] = j;
  }
  for (const std::vector<std::string>& toks : lists) {
    if (toks.size() < k) continue;
    // A single token has no exact part, and the loop below would have no table entry to fall back
    // on.
    if (m == 0) {
      for (const std::string& have : toks) {
        if (lastMatches(have)) return true;
      }
      continue;
    }
    // Stops one token early, because the exact part must be followed by a token to hold against
    // the last one.
    for (size_t i = 0, j = 0; i + 1 < toks.size(); i++) {
      while (j > 0 && toks[i] != term.Tokens[j]) j = fail[j - 1];
      if (toks[i] == term.Tokens[j]) j++;
      if (j == m) {
        if (lastMatches(toks[i + 1])) return true;
        // Falls back instead of starting over, so overlapping occurrences are found. For "a a b"
        // in "a a a b", the third "a" fails as "b", j drops to 1, the same "a" brings it back to
        // 2, and "b" follows.
        j = fail[j - 1];
      }
    }
  }
  return false;
}

}  // namespace

namespace textsearch_internal {

// Skips separators, then takes the whole run. The position moves past the run before it is cut, so
// the bytes beyond the limit never come back as a second token.
bool NextToken(std::string_view text, size_t* pos, std::string& buf, std::string_view* token) {
  size_t i = *pos;
  const size_t n = text.size();
  while (i < n) {
    Run r = FrontRun(text.substr(i));
    if (r.token) break;
    i += r.len;
  }
  if (i >= n) {
    *pos = n;
    return false;
  }
  size_t start = i;
  bool lower = true;
  while (i < n) {
    Run r = FrontRun(text.substr(i));
    if (!r.token) break;
    lower &= r.lower;
    i += r.len;
  }
  *pos = i;
  std::string_view run = text.substr(start, i - start);
  if (lower) {
    *token = CutToken(run);
    return true;
  }
  // The token will point into buf, so the next call that maps a run overwrites it.
  buf.clear();
  // Mapping comes before cutting because it can change the byte length, and the limit applies to
  // the lower-cased form.
  appendCaseMapped(buf, run, false);
  *token = CutToken(buf);
  return true;
}

}  // namespace textsearch_internal

std::vector<std::string> TextTokens(std::string_view text) {
  std::vector<std::string> out;
  TextTokenize(text, [&](std::string_view t) {
    out.emplace_back(t);
    return true;
  });
  return out;
}

bool TextQuery::HasPositive() const {
  for (const TextTerm& t : Terms) {
    if (!t.Negate) return true;
  }
  return false;
}

TextRequired TextQuery::Required() const {
  TextRequired r;
  for (const TextTerm& t : Terms) {
    if (t.Negate) continue;
    // Phrase order is lost here and duplicates stay, so holding these tokens is necessary for a
    // match but not sufficient.
    for (size_t i = 0; i < t.Tokens.size(); i++) {
      (t.Prefix && i + 1 == t.Tokens.size() ? r.prefix : r.exact).push_back(t.Tokens[i]);
    }
  }
  return r;
}

bool TextQuery::MatchTokens(std::span<const std::vector<std::string>> tokenLists) const {
  if (!HasPositive()) return false;
  for (const TextTerm& t : Terms) {
    // One comparison serves both kinds: a positive term fails when it is not found, a negated one
    // when it is.
    if (TermMatches(t, tokenLists) == t.Negate) return false;
  }
  return true;
}

bool TextQuery::Match(std::span<const std::string_view> texts) const {
  // MatchTokens asks this again; asking first saves tokenizing texts that cannot match.
  if (!HasPositive()) return false;
  std::vector<std::vector<std::string>> lists;
  lists.reserve(texts.size());
  for (std::string_view t : texts) lists.push_back(TextTokens(t));
  return MatchTokens(lists);
}

TextQuery ParseTextQuery(std::string_view text) {
  TextQuery q;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && IsQuerySpace(text[i])) i++;
    if (i == n) break;
    bool negate = false;
    // A dash negates only at the start of a term, also before a quote; inside "co-op" it merely
    // separates two tokens.
    if (text[i] == '-') {
      i++;
      if (i == n || IsQuerySpace(text[i])) continue;  // a lone dash starts no term
      negate = true;
    }
    std::string_view term;
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      // An unclosed quote runs to the end of the query.
      size_t end = close == std::string_view::npos ? n : close;
      term = text.substr(i + 1, end - i - 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else {
      size_t start = i;
      while (i < n && !IsQuerySpace(text[i]) && text[i] != '"') i++;
      term = text.substr(start, i - start);
    }
    // The trimmed copy serves only to find a final star, as in "a b*  ". The star itself is no
    // token character, so TextTokens drops it.
    std::string_view trimmed = term;
    while (!trimmed.empty() && IsQuerySpace(trimmed.back())) trimmed.remove_suffix(1);
    TextTerm t;
    t.Prefix = trimmed.ends_with('*');
    t.Negate = negate;
    t.Tokens = TextTokens(term);
    // A term such as "***" has no tokens and is dropped, which keeps every stored term at one
    // token or more.
    if (!t.Tokens.empty()) q.Terms.push_back(std::move(t));
  }
  return q;
}

std::vector<std::string_view> TextFieldsOf(const Rovel* record) {
  std::vector<std::string_view> out;
  if (!record) return out;
  ast::RovelPtr listing = record->attrs();
  if (!listing) return out;
  for (const ast::AssignmentPtr& a : listing->Attributes) {
    if (!a || !a->Value || a->Value->kind() != ast::NodeKind::StringLiteral) continue;
    if (IsPrivateAttribute(a->Name)) continue;
    out.push_back(static_cast<const ast::StringLiteral&>(*a->Value).Value);
  }
  return out;
}

Value BuiltinTextMatch(Evaluator& ev, std::span<const Value> args) {
  if (args.size() != 2) return NewErrorValue();
  const Value& texts = args[0];
  const Value& query = args[1];
  // Undefined is tested before error, so an error beside an undefined argument gives undefined.
  if (texts.IsUndefined() || query.IsUndefined()) return NewUndefinedValue();
  if (texts.IsError() || query.IsError() || !query.IsString()) return NewErrorValue();
  if (texts.IsString()) {
    std::string_view one = texts.StringView();
    return NewBoolValue(ParseTextQuery(query.StringView()).Match({&one, 1}));
  }
  if (!texts.IsList()) return NewErrorValue();
  TextQuery q = ParseTextQuery(query.StringView());
  if (!q.HasPositive()) return NewBoolValue(false);
  std::vector<std::vector<std::string>> lists;
  ListWalker w(&ev, texts);
  Value scratch;
  for (int64_t i = 0; i < w.size(); i++) {
    const Value& e = w.at(i, scratch);
    // Elements of other kinds are passed over without an error.
    if (e.IsString()) lists.push_back(TextTokens(e.StringView()));
  }
  return NewBoolValue(q.MatchTokens(lists));
}

Value evaluateTextMatchAll(Evaluator& ev, const ast::FunctionCall& call) {
  if (call.Args.size() != 1) return NewErrorValue();
  Value query = ev.Evaluate(call.Args[0]);
  if (query.IsUndefined()) return NewUndefinedValue();
  if (!query.IsString()) return NewErrorValue();
  TextQuery q = ParseTextQuery(query.StringView());
  // The argument has been checked by now, so a bad query is reported even when there is no record.
  if (!q.HasPositive() || ev.scope() == nullptr) return NewBoolValue(false);
  std::vector<std::string_view> fields = TextFieldsOf(ev.scope());
  return NewBoolValue(q.Match(fields));
}

}  // namespace rovel
