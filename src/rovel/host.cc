/*
 * Reads struct field annotations and supplies the non-template helpers behind the mapping
 * templates of host.h: error texts and syntax-tree nodes. The wrap functions are applied as the
 * recursion returns, innermost first, so a failure reads from the outermost container down to the
 * offending type. Absent trees and expressions become the undefined literal, so a mapped result is
 * never a null node.
 */
#include "rovel/host.h"

#include "base/format.h"

namespace rovel {

// For "count,omitempty" the first comma is at 5, so the name is "count" and the loop checks
// "omitempty", finds no further comma and ends. With ",omitempty" the name is empty and the
// declared name is used. A name of "-" is returned as it stands; marshalStructAt does the
// excluding.
FieldTag parseTag(std::string_view annotation, std::string_view fieldName) {
  FieldTag out;
  if (annotation.empty()) {
    out.name = std::string(fieldName);
    return out;
  }
  size_t comma = annotation.find(',');
  std::string_view name = annotation.substr(0, comma);
  out.name = std::string(name.empty() ? fieldName : name);
  while (comma != std::string_view::npos) {
    std::string_view rest = annotation.substr(comma + 1);
    comma = rest.find(',');
    // The match is exact, so an option with a space before it is ignored like any unknown one.
    if (rest.substr(0, comma) == "omitempty") out.omitEmpty = true;
    annotation = rest;
  }
  return out;
}

namespace host_detail {

base::Error unsupported(const std::string& typeName) {
  return base::Error::New("unsupported type: " + typeName);
}

base::Error badMapKey(const std::string& keyTypeName) {
  return base::Error::New("maps must have string keys, got " + keyTypeName);
}

// Raised by marshalAt once depth exceeds the limit: depth 256 is still mapped, 257 is not.
base::Error tooDeep() {
  return base::Error::New("host value nested deeper than " + std::to_string(kMaxHostDepth) +
                          " levels");
}

base::Error wrapElement(size_t index, base::Error cause) {
  return base::Error::Wrap("slice element " + std::to_string(index), std::move(cause));
}

base::Error wrapKey(std::string_view key, base::Error cause) {
  return base::Error::Wrap("map key " + base::Quote(key), std::move(cause));
}

base::Error wrapField(std::string_view declaredName, base::Error cause) {
  return base::Error::Wrap("field " + std::string(declaredName), std::move(cause));
}

base::Error wrapSet(const std::string& typeName, base::Error cause) {
  return base::Error::Wrap("failed to marshal value of type " + typeName, std::move(cause));
}

ast::ExprPtr intLiteral(int64_t v) { return std::make_shared<ast::IntegerLiteral>(v); }
ast::ExprPtr realLiteral(double v) { return std::make_shared<ast::RealLiteral>(v); }
ast::ExprPtr boolLiteral(bool v) { return std::make_shared<ast::BooleanLiteral>(v); }
ast::ExprPtr stringLiteral(std::string_view v) {
  return std::make_shared<ast::StringLiteral>(std::string(v));
}
ast::ExprPtr listLiteral(std::vector<ast::ExprPtr> elements) {
  return std::make_shared<ast::ListLiteral>(std::move(elements));
}
ast::ExprPtr recordLiteral(std::vector<ast::AssignmentPtr> attributes) {
  return std::make_shared<ast::RecordLiteral>(
      std::make_shared<const ast::Rovel>(std::move(attributes)));
}
ast::AssignmentPtr assignment(std::string_view name, ast::ExprPtr value) {
  return std::make_shared<ast::AttributeAssignment>(std::string(name), std::move(value));
}

ast::ExprPtr recordOf(const Rovel& r) {
  if (!r.tree()) return ast::Undefined();
  return std::make_shared<ast::RecordLiteral>(r.tree());
}

ast::ExprPtr exprOf(const Expr& e) { return e.AST() ? e.AST() : ast::Undefined(); }

}  // namespace host_detail
}  // namespace rovel
