// The read plan of an expression: the attribute names it references in the record's
// own scope (the seeds of a partial decode) and whether decoding only those is safe
// at all (a call that reads the whole record makes it unsafe). The storage engine
// extends the seeds by walking each decoded attribute's expression the same way.
//
// Threads: every call is a pure function of its arguments over shared read-only
// trees; any number of threads may call them at once.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "rovel/ast/ast.h"

namespace rovel::vm {

struct ReadPlan {
  std::vector<std::string> Seeds;  // as written, first occurrence order, once per spelling
  bool PartialSafe = true;
};

// Walks `expr` depth first, left to right, adding to `seen` and `plan`. Iterative, so
// any depth is safe.
void walkPlan(const ast::Expr* expr, std::unordered_set<std::string>& seen, ReadPlan& plan);

// The seeds of a bare expression, and the seeds with the safety flag.
std::vector<std::string> SelfRefs(const ast::ExprPtr& expr);
ReadPlan SelfRefsSafe(const ast::ExprPtr& expr);

}  // namespace rovel::vm
