// The cost-ordered rewrite of a request's top-level conjunction: evaluation
// stops at the first false conjunct, so cheap conjuncts that are likely to
// reject a resource should run first. Each conjunct gets a cost from the
// shape of its syntax tree and a probability of being true from the table's
// index statistics; conjuncts sort by cost divided by the probability of
// rejecting. Nothing is reordered unless every conjunct is pure.
//
// An order is a list of written positions, its k-th entry the position of the
// conjunct to evaluate k-th; none means the written order.
//
// Threads: pure functions over shared read-only trees; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/vm/probe.h"

namespace rovel::collections {

class Collection;
class jobScope;
struct usableProbe;

using ConjunctOrder = std::optional<std::vector<std::size_t>>;

// The tree-shape cost of evaluating expr (null: 0).
double exprEvalCost(const ast::Expr* expr);
// Whether a function name (any case) is one of the costly string and list
// functions.
bool isSlowEvalFunc(std::string_view name);

// A bare boolean attribute B, or !B, as the probe B == true, or B == false.
std::optional<vm::Probe> synthBoolProbe(const ast::ExprPtr& expr);

// The operands of a chain of op, left to right; parentheses directly around
// an op node are looked through, one level per step.
std::vector<ast::ExprPtr> flattenChain(const ast::ExprPtr& expr, std::string_view op);
// The conjuncts of expr as written, or none when expr (under any enclosing
// parentheses) is not a conjunction.
std::optional<std::vector<ast::ExprPtr>> topConjuncts(const ast::ExprPtr& expr);
// The conjuncts taken in order, joined left to right by &&; null when order
// is none or does not fit the conjuncts.
ast::ExprPtr orderedConjunction(const ast::ExprPtr& expr, const ConjunctOrder& order);

// Whether expr calls none of the functions whose result is not a function of
// the attributes (random, time, eval, unparse, textmatchall), and whether it
// calls any function; neither enters list or record literals.
bool isPureExpr(const ast::Expr* expr);
bool containsFunctionCall(const ast::Expr* expr);

// (known, probability) that the conjunct holds for a resource of the table.
std::pair<bool, double> operandTrueProb(const Collection& c, const ast::ExprPtr& conjunct,
                                        const jobScope* scope);
// (known, product of min(1, estimate / live records)) over the usable probes
// that have an estimate; unknown when none has or the table is empty.
std::pair<bool, double> probesTrueFrac(const Collection& c, const std::vector<usableProbe>& usable);
// The order to evaluate expr's conjuncts in, or none when nothing moves.
ConjunctOrder conjunctOrder(const Collection& c, const ast::ExprPtr& expr, const jobScope* scope);

}  // namespace rovel::collections
