// The expression holder: one parsed expression that callers keep (queries,
// constraints, rank expressions, projections) and evaluate against records.
//
// A holder never changes the expression it holds; holders and their trees may be
// shared between threads and evaluated concurrently. Every evaluation makes its own
// evaluator and turns a cyclic reference or the depth limit into the error value, so
// nothing here throws.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/value.h"

namespace rovel {

class Expr {
 public:
  Expr() = default;  // a holder without an expression
  explicit Expr(ast::ExprPtr e) : expr_(std::move(e)) {}

  // The held tree (null when the holder holds no expression).
  const ast::ExprPtr& AST() const { return expr_; }
  const ast::ExprPtr& internal() const { return expr_; }

  // The compact node text; "undefined" without an expression.
  std::string String() const;
  // The bracketed and the old-syntax expression text; "undefined" without one.
  std::string Unparse() const;
  std::string UnparseOld() const;

  // A new holder with constant sub-expressions folded (Evaluator::FoldConstants).
  Expr FoldConstants() const;

  // Structural equality of the trees (two holders without expressions are equal).
  bool Equal(const Expr& other) const;

  // The value in the scope of `scope` (may be null: no record scope); undefined
  // without an expression.
  Value Eval(const Rovel* scope) const;
  // As Eval; when both records are present, TARGET. in `scope` reads `target` for
  // this evaluation whatever the records' target links say.
  Value EvalWithContext(const Rovel* scope, const Rovel* target) const;

 private:
  ast::ExprPtr expr_;
};

// Equality of possibly absent holders: both absent true, one absent false.
bool Equal(const Expr* a, const Expr* b);

// One expression of the bracketed syntax; the parser's error unchanged on failure.
base::Result<Expr> ParseExpr(std::string_view text);

}  // namespace rovel
