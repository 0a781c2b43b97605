/*
 * Decides whether a record tree could have come from record text, by walking it with one check per
 * node kind. The walk ends at the first fault and returns its reason as text, or nothing when all
 * nodes pass. The helpers keep no state between calls.
 */
#include "server/tolvansync/peer_record.h"

#include <vector>

#include "base/format.h"

namespace tolvansync {
namespace {

namespace ast = rovel::ast;

std::string quoted(std::string_view s) {
  std::string out;
  base::AppendQuote(out, s);
  return out;
}

// Answers with the reason for a bad name and with nothing for a good one. The name is quoted
// because it may hold arbitrary bytes.
std::optional<std::string> badName(std::string_view what, std::string_view name) {
  if (isIdentifier(name)) return std::nullopt;
  return "the " + std::string(what) + " " + quoted(name) + " is no name a client can write";
}

}  // namespace

bool isIdentifier(std::string_view name) {
  if (name.empty()) return false;
  // Explicit ASCII ranges keep the answer independent of the locale and refuse bytes from 0x80 up.
  const auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Decodes each sequence to check its value as well as its shape: C3 A9 gives n = 1 and cp = 3,
// then 3 << 6 | 0x29 = 0xE9, which passes.
bool isUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the string; i is below the size, so the subtraction
    // cannot wrap.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; k++) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below kMin[1] = 0x80.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> clientRefusal(const ast::Node& record) {
  // Deep nesting grows this vector instead of the call stack.
  std::vector<const ast::Node*> stack{&record};
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    std::optional<std::string> why;
    switch (n->kind()) {
      case ast::NodeKind::AttributeAssignment:
        why = badName("attribute name", ast::As<ast::AttributeAssignment>(*n).Name);
        break;
      case ast::NodeKind::AttributeReference:
        why = badName("attribute reference", ast::As<ast::AttributeReference>(*n).Name);
        break;
      case ast::NodeKind::FunctionCall:
        why = badName("function name", ast::As<ast::FunctionCall>(*n).Name);
        break;
      case ast::NodeKind::SelectExpr:
        why = badName("selected attribute", ast::As<ast::SelectExpr>(*n).Attr);
        break;
      case ast::NodeKind::StringLiteral:
        if (!isUTF8(ast::As<ast::StringLiteral>(*n).Value)) why = "a string value is not valid UTF-8";
        break;
      case ast::NodeKind::BinaryOp:
        if (ast::As<ast::BinaryOp>(*n).Op == ast::BinaryOperator::Other)
          why = "the operator " + quoted(ast::As<ast::BinaryOp>(*n).Text()) + " is not in the language";
        break;
      case ast::NodeKind::UnaryOp:
        if (ast::As<ast::UnaryOp>(*n).Op == ast::UnaryOperator::Other)
          why = "the operator " + quoted(ast::As<ast::UnaryOp>(*n).Text()) + " is not in the language";
        break;
      default:
        break;
    }
    if (why) return why;
    // The last child pushed is checked first, so among several faults the one reported need not be
    // the first in the text.
    ast::ForEachChild(*n, [&](const ast::Node* c) { stack.push_back(c); });
  }
  return std::nullopt;
}

}  // namespace tolvansync
