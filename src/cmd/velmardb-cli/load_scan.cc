#include "cmd/velmardb-cli/load_scan.h"

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "rovel/ast/ast.h"
#include "rovel/parser/old_literals.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/text.h"

namespace cli {

namespace {

struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Expression texts the parser accepted as the value of a line of their own.
// Per thread: the preparing threads share nothing. Bounded in entries and
// length; once full, a new text is checked each time it comes.
class acceptedExprs {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxText = 1024;

  bool accepted(std::string_view expr) {
    if (known_.find(expr) != known_.end()) return true;
    std::string probe = "x = ";
    probe.append(expr);
    if (!rovel::ParseOld(probe)) return false;
    if (known_.size() < kMaxEntries && expr.size() <= kMaxText) known_.emplace(expr);
    return true;
  }

 private:
  std::unordered_set<std::string, textHash, std::equal_to<>> known_;
};

// Bytes that could make an expression read differently beside other lines
// (a comment marker, an escape or quoted name, a separator, a nested record
// or list) or that the line reader treats specially.
bool plainExprText(std::string_view v) {
  if (v.empty() || v[0] == '=') return false;
  for (const char c : v) {
    switch (c) {
      case '/': case '\\': case '\'': case ';': case '[': case ']': case '{': case '}': return false;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    }
  }
  return true;
}

// What the scan learns of one attribute it must read: how often its name came
// and, when its value was a plain string literal each time, the last one.
struct wanted {
  std::string_view name;
  int seen = 0;
  bool plainString = true;
  std::string_view value;
  void note(std::string_view n, const rovel::parser::OldLiteral* lit) {
    if (!base::AsciiEqualFold(n, name)) return;
    ++seen;
    if (lit != nullptr && lit->Kind == 5) {
      value = lit->Str;
    } else {
      plainString = false;
    }
  }
  bool once() const { return seen == 1 && plainString; }
};

}  // namespace

std::string tableForTypeName(const std::optional<std::string>& myType, const std::string& def) {
  if (!myType || myType->empty()) return def;
  std::string name = rovel::ast::LowerName(*myType);
  if (!name.ends_with('s')) name.push_back('s');
  if (name.size() > 128) return def;
  if ((name[0] >= '0' && name[0] <= '9') || name[0] == '-') return def;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return def;
  }
  return name;
}

bool scanOldRecord(recordText& r, std::string_view keyAttr, const scanRouting& routing, preparedRecord& out) {
  if (r.bracketed || !rovel::ast::IsBareAttributeName(keyAttr)) return false;
  thread_local acceptedExprs exprs;
  thread_local std::vector<rovel::parser::OldLiteralAttr> lit;
  wanted key{keyAttr, 0, true, {}}, keyLine{"Key", 0, true, {}}, type{"MyType", 0, true, {}};
  const std::string_view text = r.text;
  size_t pos = 0;
  int lines = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string_view line = rovel::parser::trimCSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    std::string_view name;
    const rovel::parser::OldLiteral* value = nullptr;
    if (rovel::parser::ReadOldLiterals(line, lit) && lit.size() == 1) {
      name = lit[0].Name;
      value = &lit[0].Value;
    } else {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return false;
      name = rovel::parser::trimCSpace(line.substr(0, eq));
      const std::string_view expr = rovel::parser::trimCSpace(line.substr(eq + 1));
      if (!rovel::ast::IsBareAttributeName(name) || !plainExprText(expr) || !exprs.accepted(expr)) return false;
    }
    key.note(name, value);
    keyLine.note(name, value);
    type.note(name, value);
  }
  if (lines == 0 || !key.once() || key.value.empty() || keyLine.seen > 1) return false;
  std::optional<std::string> myType;
  if (routing.byType && type.seen > 0) {
    if (!type.once()) return false;
    myType.emplace(type.value);
  }
  out = preparedRecord{};
  out.what = preparedRecord::kind::write;
  out.key.assign(key.value);
  out.table = routing.byType ? tableForTypeName(myType, routing.def) : routing.def;
  if (keyLine.seen == 0) {
    std::string& t = r.text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    t += "\nKey = ";
    rovel::ast::AppendQuoteStringOld(t, out.key);
    t += '\n';
  }
  return true;
}

}  // namespace cli
