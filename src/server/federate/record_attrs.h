// Edits of a record's attribute list by name, compared without regard to
// case as the record language compares names. Both hub sinks stamp the
// records they store with these.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/record.h"

namespace federate {

inline constexpr std::string_view kJobqdNameAttr = "JobqdName";

inline bool isAttr(const rovel::ast::AssignmentPtr& a, std::string_view name) {
  return a && rovel::foldCompare(a->Name, name) == 0;
}

// Every assignment of name takes expr (a name written twice stays written
// twice, both with the new value); a missing name is appended.
inline void setAttr(std::vector<rovel::ast::AssignmentPtr>& attrs, std::string_view name, rovel::ast::ExprPtr expr) {
  bool found = false;
  for (auto& a : attrs) {
    if (!isAttr(a, name)) continue;
    a = std::make_shared<rovel::ast::AttributeAssignment>(a->Name, expr);
    found = true;
  }
  if (!found) attrs.push_back(std::make_shared<rovel::ast::AttributeAssignment>(std::string(name), std::move(expr)));
}

inline void deleteAttr(std::vector<rovel::ast::AssignmentPtr>& attrs, std::string_view name) {
  std::erase_if(attrs, [&](const rovel::ast::AssignmentPtr& a) { return isAttr(a, name); });
}

}  // namespace federate
