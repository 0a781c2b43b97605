// Holds the old-syntax record reader's direct tree (records of plain literal
// lines, built without the grammar) against the grammar's tree of the same
// text: where the direct builder answers, the grammar must accept the text and
// give the same tree, node for node, reals bit for bit; else the run aborts.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovel/ast/ast.h"
#include "rovel/parser/internal/old_tree.h"

namespace {

namespace ast = rovel::ast;

bool same(const ast::Node* a, const ast::Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case ast::NodeKind::Rovel: {
      const auto& x = ast::As<ast::Rovel>(*a).Attributes;
      const auto& y = ast::As<ast::Rovel>(*b).Attributes;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++)
        if (x[i]->Name != y[i]->Name || !same(x[i]->Value.get(), y[i]->Value.get())) return false;
      return true;
    }
    case ast::NodeKind::UnaryOp:
      return ast::As<ast::UnaryOp>(*a).Op == ast::As<ast::UnaryOp>(*b).Op &&
             same(ast::As<ast::UnaryOp>(*a).Operand.get(), ast::As<ast::UnaryOp>(*b).Operand.get());
    case ast::NodeKind::IntegerLiteral:
      return ast::As<ast::IntegerLiteral>(*a).Value == ast::As<ast::IntegerLiteral>(*b).Value;
    case ast::NodeKind::RealLiteral:
      return std::bit_cast<uint64_t>(ast::As<ast::RealLiteral>(*a).Value) ==
             std::bit_cast<uint64_t>(ast::As<ast::RealLiteral>(*b).Value);
    case ast::NodeKind::StringLiteral:
      return ast::As<ast::StringLiteral>(*a).Value == ast::As<ast::StringLiteral>(*b).Value;
    case ast::NodeKind::BooleanLiteral:
      return ast::As<ast::BooleanLiteral>(*a).Value == ast::As<ast::BooleanLiteral>(*b).Value;
    default: return a->String() == b->String();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ast::RovelPtr direct = rovel::parser::internal::OldLiteralTree(text);
  if (!direct) return 0;
  auto tree = rovel::parser::internal::ParseOldRovelByGrammar(text);
  if (!tree || !same(direct.get(), tree->get())) std::abort();
  return 0;
}
