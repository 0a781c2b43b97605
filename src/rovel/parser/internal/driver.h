// What the generated grammar talks to: the token source of one parse (the streaming
// lexer, through the record adapter for record parses), and the storage of the
// values of the symbols on the parse stack. The stack itself holds only slot
// numbers, so the many unit reductions of the operator levels copy one integer;
// each value is moved out of its slot exactly once, by the rule that consumes it.
// One driver belongs to one parser object and serves one parse at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/parser/lexer.h"

namespace rovel::parser::internal {

// Finds a scope prefix ("MY.", "TARGET.", "PARENT.", any case) at the start of an
// identifier: returns its length and sets `scope`, or returns 0 with ScopeNone.
size_t SplitScope(std::string_view name, ast::AttributeScope& scope);

template <typename T>
class Slots {
 public:
  size_t Put(T value) {
    items_.push_back(std::move(value));
    return items_.size() - 1;
  }
  T Take(size_t slot) { return std::move(items_[slot]); }
  T& operator[](size_t slot) { return items_[slot]; }
  // Keeps the storage for the next parse.
  void Clear() { items_.clear(); }

 private:
  std::vector<T> items_;
};

struct GrammarDriver {
  GrammarDriver(StreamingLexer* l, Lexer* a) : lex(l), adapter(a) {}

  StreamingLexer* lex = nullptr;
  Lexer* adapter = nullptr;  // set for record parses
  LexValue value;

  Slots<ast::ExprPtr> exprs;  // records too: a Rovel is an Expr
  Slots<std::string> strings;
  Slots<ast::AssignmentPtr> assignments;
  Slots<std::vector<ast::AssignmentPtr>> assignmentLists;
  Slots<std::vector<ast::ExprPtr>> exprLists;

  int Lex() { return adapter ? adapter->Lex(value) : lex->Lex(value); }
  void Error(std::string_view message) {
    if (adapter) {
      adapter->Error(message);
    } else {
      lex->Error(message);
    }
  }
  void SetResult(ast::NodePtr node) {
    if (adapter) {
      adapter->SetResult(std::move(node));
    } else {
      lex->SetResult(std::move(node));
    }
  }
  // Drops what a parse left behind (everything, after a failed one).
  void Clear() {
    exprs.Clear();
    strings.Clear();
    assignments.Clear();
    assignmentLists.Clear();
    exprLists.Clear();
    value.str.clear();
  }
};

}  // namespace rovel::parser::internal
