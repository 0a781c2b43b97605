#include "rovel/parser/old_literals.h"

#include <cstdint>

#include "rovel/ast/ast.h"
#include "rovel/parser/internal/scan.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/tokens.h"

namespace rovel::parser {

namespace {

// One value, the whole of v (already trimmed); minus: whether a minus sign may
// stand before a number.
bool readValue(std::string_view v, OldLiteral& out, bool minus) {
  if (v.empty()) return false;
  const auto c = static_cast<unsigned char>(v[0]);
  if (c == '"') {
    // The closing quote ends the value; a backslash could escape it.
    if (v.size() < 2 || v.back() != '"') return false;
    const std::string_view body = v.substr(1, v.size() - 2);
    if (body.find_first_of("\"\\") != std::string_view::npos) return false;
    out.Kind = 5;
    out.Str = body;
    return true;
  }
  if (internal::IsIdentStart(c)) {
    size_t pos = 0;
    std::string_view word;
    bool b = false;
    const int k = internal::ScanIdentifier(v, pos, word, b);
    if (pos != v.size()) return false;
    switch (k) {
      case BOOLEAN_LITERAL: out.Kind = 2; out.Bool = b; return true;
      case UNDEFINED: out.Kind = 0; return true;
      case ERROR: out.Kind = 1; return true;
      default: return false;  // a reference or an operator word
    }
  }
  const bool neg = c == '-';
  if (neg && !minus) return false;
  const size_t start = neg ? 1 : 0;
  if (!internal::IsDigit(internal::At(v, start))) return false;
  const std::string_view digits = v.substr(start);
  // Hexadecimal and leading zeros read by rules of their own.
  if (digits.size() > 1 && digits[0] == '0' && internal::IsDigit(internal::At(digits, 1))) return false;
  if (digits.size() > 1 && (digits[1] == 'x' || digits[1] == 'X')) return false;
  const internal::ScannedNumber num = internal::ScanNumber(v, start, neg);
  if (num.fault != internal::NumberFault::None || num.end != v.size()) return false;
  if (num.kind == REAL_LITERAL) {
    out.Kind = 4;
    out.Real = neg ? -num.real : num.real;
    return true;
  }
  if (num.kind == INT64_MIN_MAGNITUDE) {
    out.Kind = 3;
    out.Int = INT64_MIN;
    return true;
  }
  if (num.kind != INTEGER_LITERAL) return false;
  // Too large for an integer reads as 0 there.
  if (num.integer == 0 && digits != "0") return false;
  out.Kind = 3;
  out.Int = neg ? -num.integer : num.integer;
  return true;
}

// Only the blanks every reader of the language skips.
std::string_view trimBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One `name = value` entry into a, its parts trimmed by trim; minus as for
// readValue.
bool readEntry(std::string_view item, std::string_view (*trim)(std::string_view), bool minus, OldLiteralAttr& a) {
  const size_t eq = item.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = trim(item.substr(0, eq));
  if (!ast::IsBareAttributeName(name)) return false;
  const std::string_view value = trim(item.substr(eq + 1));
  // "==" and the like are operators; a comment marker outside a string is
  // taken out by the tree reader's rules.
  if (value.empty() || value[0] == '=') return false;
  a.Name = name;
  if (!readValue(value, a.Value, minus)) return false;
  return a.Value.Kind == 5 || value.find('/') == std::string_view::npos;
}

}  // namespace

bool ReadOldLiterals(std::string_view text, std::vector<OldLiteralAttr>& out) {
  out.clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimCSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    OldLiteralAttr a;
    if (!readEntry(line, trimCSpace, true, a)) return false;
    out.push_back(a);
  }
  return true;
}

bool ReadBracketedLiterals(std::string_view text, std::vector<OldLiteralAttr>& out) {
  out.clear();
  const std::string_view t = trimBlank(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  const std::string_view inner = trimBlank(t.substr(1, t.size() - 2));
  if (inner.empty()) return true;
  size_t pos = 0;
  for (;;) {
    // One `name = value` runs to the next ';' outside a string; strings hold no
    // backslash here (those are declined below), so every quote opens or closes one.
    size_t end = pos;
    bool quoted = false;
    while (end < inner.size() && (quoted || inner[end] != ';')) {
      if (inner[end] == '"') quoted = !quoted;
      end++;
    }
    if (quoted) return false;
    // A minus here is an operator over the number, not part of the literal.
    OldLiteralAttr a;
    if (!readEntry(trimBlank(inner.substr(pos, end - pos)), trimBlank, false, a)) return false;
    out.push_back(a);
    if (end == inner.size()) return true;
    pos = end + 1;
  }
}

}  // namespace rovel::parser
