// Helpers shared by the record language tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "rovel/evaluator.h"
#include "rovel/expr.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "rovel/value.h"

namespace rovel::testing {

// The display text, with reals marked ("r3" is the real 3, "3" the integer).
inline std::string Show(const Value& v) { return (v.IsReal() ? "r" : "") + v.String(); }

inline std::shared_ptr<Rovel> Record(std::string_view text) {
  auto tree = parser::ParseRovel(text);
  EXPECT_TRUE(tree.has_value()) << text << ": " << (tree ? "" : tree.error().message());
  return Rovel::FromAST(tree ? *tree : nullptr);
}

inline ast::ExprPtr ParseE(std::string_view text) {
  auto e = parser::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// `text` evaluated in the scope of `scope` (or of no record).
inline Value Eval(std::string_view text, const Rovel* scope = nullptr) {
  return Expr(ParseE(text)).Eval(scope);
}

inline std::string ShowEval(std::string_view text, const Rovel* scope = nullptr) {
  return Show(Eval(text, scope));
}

}  // namespace rovel::testing
