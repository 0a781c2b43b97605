// The attribute names a constraint references, read off its syntax tree, so
// that servers can refuse an unprivileged caller's constraint that names a
// private attribute before evaluating anything. A constraint that calls eval
// on something other than one string literal is dynamic: its references cannot
// be known from the text, and callers treat it as possibly private.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovel::ast {
class Node;
}

namespace rovel::db {

struct ConstraintRefList {
  std::vector<std::string> Names;  // as written, without scope, first-seen order, no repeats
  bool Dynamic = false;
};

// A blank constraint or one that does not compile references nothing (the
// caller's own compile reports the error). The walk looks no deeper than
// kRefWalkMaxLevel levels (three per operator).
ConstraintRefList ConstraintRefs(std::string_view constraint);

struct PrivateRef {
  std::string Name;  // the first referenced private name; empty when none
  bool Dynamic = false;
};
PrivateRef PrivateConstraintRef(std::string_view constraint);

// The same walks over a tree already parsed (a request's expressions).
ConstraintRefList ExprRefs(const ast::Node* tree);
PrivateRef PrivateExprRef(const ast::Node* tree);

inline constexpr int kRefWalkMaxLevel = 512;

}  // namespace rovel::db
