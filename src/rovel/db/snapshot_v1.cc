// Reader of version-1 snapshot bodies. The old syntax escapes only the double
// quote, so a raw newline inside a string splits a body into more lines than
// attributes, and a string ending in a backslash reads as an escaped quote.
// The reader follows literals to find the attribute lines, hides those bytes
// behind private-use placeholders while parsing, puts them back into the
// strings, and accepts the record only when it writes back to the same text.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "rovel/db/snapshot.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::db {

namespace {

struct V1Record {
  std::string text;
  std::vector<std::size_t> newlines;
  std::vector<std::size_t> backslash;
};

struct V1Split {
  std::vector<V1Record> records;
  bool special = false;
  bool closed = true;
};

V1Split splitV1Records(std::string_view text) {
  V1Split out;
  char quote = 0;
  std::size_t lineStart = 0;
  V1Record cur;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (quote == 0) {
      if (c == '\n') {
        cur.text.assign(text.substr(lineStart, i - lineStart));
        out.records.push_back(std::move(cur));
        cur = V1Record{};
        lineStart = i + 1;
      } else if (c == '"' || c == '\'') {
        quote = c;
      }
      continue;
    }
    if (c == quote) {
      quote = 0;
    } else if (c == '\n') {
      cur.newlines.push_back(i - lineStart);
      out.special = true;
    } else if (c == '\\' && i + 1 < n && text[i + 1] == quote) {
      if (i + 2 < n && text[i + 2] != '\n') {
        ++i;  // an escaped quote
      } else {
        cur.backslash.push_back(i - lineStart);
        out.special = true;
        quote = 0;
        ++i;  // the quote closes the literal
      }
    }
  }
  cur.text.assign(text.substr(lineStart));
  out.records.push_back(std::move(cur));
  out.closed = quote == 0;
  return out;
}

void appendUTF8(std::string& out, char32_t cp) {
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

std::pair<std::string, std::string> v1Placeholders(std::string_view text) {
  std::vector<std::string> found;
  for (char32_t cp = 0xE000; found.size() < 2 && cp <= 0xFFFF; ++cp) {
    std::string enc;
    appendUTF8(enc, cp);
    if (text.find(enc) == std::string_view::npos) found.push_back(std::move(enc));
  }
  // A line holding all 8192 code points is far past any record; the search
  // above always ends with two.
  return {found.at(0), found.at(1)};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

struct Placeholders {
  std::string newline, backslash;
};

// The freshly parsed tree belongs to this reader alone, so its string
// literals are changed in place. Iterative: a record of any height is safe.
void restoreV1Strings(const ast::Expr* e, const Placeholders& ph) {
  std::vector<const ast::Node*> stack{e};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    if (n->kind() == ast::NodeKind::StringLiteral) {
      auto* s = const_cast<ast::StringLiteral*>(static_cast<const ast::StringLiteral*>(n));
      replaceAll(s->Value, ph.newline, "\n");
      replaceAll(s->Value, ph.backslash, "\\");
      continue;
    }
    ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
  }
}

base::Result<ast::RovelPtr> parseV1Record(const V1Record& rec) {
  if (rec.newlines.empty() && rec.backslash.empty()) return parser::ParseOldRovel(rec.text);
  auto [nl, bs] = v1Placeholders(rec.text);
  std::vector<std::pair<std::size_t, bool>> marks;  // offset, is newline
  for (auto o : rec.newlines) marks.emplace_back(o, true);
  for (auto o : rec.backslash) marks.emplace_back(o, false);
  std::sort(marks.begin(), marks.end());
  std::string text;
  std::size_t pos = 0;
  for (auto [off, isNl] : marks) {
    text.append(rec.text, pos, off - pos);
    text.append(isNl ? nl : bs);
    pos = off + 1;
  }
  text.append(rec.text, pos);
  VELMAR_ASSIGN_OR_RETURN(ast::RovelPtr r, parser::ParseOldRovel(text));
  Placeholders ph{nl, bs};
  for (const auto& a : r->Attributes) {
    if (a) restoreV1Strings(a->Value.get(), ph);
  }
  return r;
}

bool badV1Name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '"' || c == '\'' || c == '\n' || c == '\r') return true;
    // U+E000..U+F8FF: EE xx xx, EF 80..A3 xx.
    if (c == 0xEE) return true;
    if (c == 0xEF && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0xA3) return true;
    }
  }
  return false;
}

// The first name, in written order, that version 1 cannot carry: attribute,
// reference and selected names. Iterative: a record of any height is safe.
std::optional<std::string> badV1NameIn(const ast::Expr* e) {
  std::vector<const ast::Node*> stack{e};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    const std::string* name = nullptr;
    switch (n->kind()) {
      case ast::NodeKind::AttributeAssignment:
        name = &ast::As<ast::AttributeAssignment>(*n).Name;
        break;
      case ast::NodeKind::AttributeReference:
        name = &ast::As<ast::AttributeReference>(*n).Name;
        break;
      case ast::NodeKind::SelectExpr:
        name = &ast::As<ast::SelectExpr>(*n).Attr;
        break;
      default:
        break;
    }
    if (name && badV1Name(*name)) return *name;
    const size_t first = stack.size();
    ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
  return std::nullopt;
}

ast::RovelPtr canonicalTree(const ast::RovelPtr& record) {
  ast::RovelPtr c = Rovel::FromAST(record)->canonical();
  return c ? c : std::make_shared<const ast::Rovel>();
}

base::Status verifyV1Ad(const ast::RovelPtr& record, std::string_view text) {
  ast::RovelPtr c = canonicalTree(record);
  for (const auto& a : c->Attributes) {
    if (badV1Name(a->Name)) {
      return std::unexpected(base::Errorf(
          "attribute name {} cannot have been written by version 1; the text is ambiguous",
          base::Quote(a->Name)));
    }
    if (auto n = badV1NameIn(a->Value.get())) {
      return std::unexpected(base::Errorf(
          "attribute {} refers to the name {}, which version 1 cannot have written; the text is "
          "ambiguous",
          base::Quote(a->Name), base::Quote(*n)));
    }
  }
  if (v1Text(c) != text) {
    return std::unexpected(
        base::Error::New("it does not read back as the text version 1 wrote; the text is ambiguous"));
  }
  return {};
}

bool onlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return parser::isCSpaceByte(c); });
}

}  // namespace

std::string v1Text(const ast::RovelPtr& record) {
  ast::RovelPtr c = canonicalTree(record);
  std::string out;
  bool first = true;
  for (const auto& a : c->Attributes) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(a->Name);
    out.append(" = ");
    unparseExpr(out, a->Value ? a->Value.get() : ast::Undefined().get(), true);
  }
  return out;
}

base::Result<ast::RovelPtr> parseSnapshotV1Ad(std::string_view text) {
  V1Split split = splitV1Records(text);
  if (!split.special) {
    auto r = parser::ParseOldRovel(text);
    if (r && verifyV1Ad(*r, text)) return r;
  }
  if (!split.closed) {
    return std::unexpected(base::Error::New(
        "a string literal is not closed by the end of the ad, so its lines cannot be told apart"));
  }
  std::vector<ast::AssignmentPtr> attrs;
  for (const V1Record& rec : split.records) {
    if (onlySpace(rec.text)) continue;
    VELMAR_ASSIGN_OR_RETURN(ast::RovelPtr line, parseV1Record(rec));
    if (line->Attributes.size() != 1) {
      return std::unexpected(base::Errorf("a line read as {} attributes, not one: {}",
                                          line->Attributes.size(), base::Quote(rec.text)));
    }
    const ast::AssignmentPtr& a = line->Attributes[0];
    auto same = std::find_if(attrs.begin(), attrs.end(),
                             [&](const ast::AssignmentPtr& b) { return foldCompare(b->Name, a->Name) == 0; });
    if (same != attrs.end()) {
      *same = std::make_shared<const ast::AttributeAssignment>((*same)->Name, a->Value);
    } else {
      attrs.push_back(a);
    }
  }
  auto record = std::make_shared<const ast::Rovel>(std::move(attrs));
  VELMAR_TRY(verifyV1Ad(record, text));
  return record;
}

}  // namespace rovel::db
