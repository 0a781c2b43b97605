// Index probes: conditions on one attribute (or one nested attribute path) that every
// record satisfying a top-level conjunct of a query must meet, derived from the
// expression alone; and the probe plan, one group of probes per alternative of the
// query's disjunctive normal form. Planners read these; nothing here looks at an
// index or runs the expression.
//
// Threads: every function is pure over shared read-only trees and may be called from
// any number of threads at once. The lists a `Query` caches are read-only once made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/vm/program.h"
#include "rovel/value.h"

namespace rovel::vm {

struct TextProbe {
  std::vector<std::string> Attrs;  // empty with All
  bool All = false;
  std::vector<std::string> Exact;
  std::vector<std::string> Prefixes;
};

struct Probe {
  std::string Attr;  // as written; a path joined with "."; empty for a text probe
  std::string Op;
  std::vector<Value> Vals;
  std::vector<std::string> Path;  // root outwards; empty for a plain attribute
  std::optional<TextProbe> Text;

  bool Nested() const { return !Path.empty(); }
};

struct ProbeGroup {
  std::vector<Probe> Probes;
};

// The probe of one expression, with no aliases in context.
std::optional<Probe> ProbeOf(const ast::ExprPtr& expr);

// The views a `Query` offers, over an already folded expression and the query's
// alias index (may be null).
std::vector<Probe> probesOf(const ast::ExprPtr& folded, const AliasIndex* aliases);
// Probes of the conjuncts up to the first without one, and whether they decide the
// expression alone (before the query's own CurrentTime rule).
std::pair<std::vector<Probe>, bool> exactProbesOf(const ast::ExprPtr& folded, const AliasIndex* aliases);
std::vector<ProbeGroup> probePlanOf(const ast::ExprPtr& folded, const AliasIndex* aliases);

// The top-level && operands, parentheses looked through, left to right.
std::vector<ast::ExprPtr> conjunctsOf(const ast::ExprPtr& expr);
// The same operands, each with the number of && instructions a compiled program of
// `expr` runs before it (an && runs after its right operand); second: all of them.
struct conjunctPart {
  ast::ExprPtr expr;
  int64_t andsBefore = 0;
};
std::pair<std::vector<conjunctPart>, int64_t> conjunctPartsOf(const ast::ExprPtr& expr);

}  // namespace rovel::vm
