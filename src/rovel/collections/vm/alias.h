// Three ways a compiled expression reaches past the one record it is run against:
// alias references of a join condition (a selection rooted at an alias name, answered
// at run time by the join engine's callback), hiding (a copy of an expression in
// which the attributes a caller may not read become undefined), and delegated
// evaluation (subtrees left to the tree evaluator, which inside a script may read
// the script's locals through bindings found at compile time).
//
// Threads: everything here is a pure function of its arguments except evalAliased
// and evalDelegated, which use the given Evaluator (and stack) and so belong to the
// one thread that owns them. Callbacks run on the calling thread and are removed
// from the evaluator before these calls return.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/vm/compiler.h"
#include "rovel/collections/vm/program.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::vm {

// What callers see of one alias reference.
struct AliasRef {
  int64_t Alias = 0;
  std::string Name;
};

// Lowered alias name to its first position; null for an empty list.
std::shared_ptr<const AliasIndex> aliasIndexOf(std::span<const std::string> aliases);

// The program's alias references in program order; empty for a null program.
std::vector<AliasRef> aliasRefsOf(const Program* p);
// At least one alias reference (false for a null program).
bool aliasedProgram(const Program* p);
// No delegated nodes (false for a null program).
bool aliasNativeProgram(const Program* p);

// Runs `p` against no record with both callbacks installed and the default budget.
// (undefined, false) without touching `ev` when the program delegates; otherwise
// (value, true). The callbacks are removed again on every way out.
std::pair<Value, bool> evalAliased(const Program& p, Evaluator& ev, std::vector<Value>& stack,
                                   AliasResolver aliasResolver, Resolver resolver);

// A rebuilt copy of `tree` in which every unshadowed attribute reference whose name
// `hide` accepts is the undefined literal, and whether anything was replaced.
using HideFn = std::function<bool(std::string_view name)>;
std::pair<ast::ExprPtr, bool> hideExpr(const ast::ExprPtr& tree, const HideFn& hide);

// The script locals (folded name to slot) a delegated node reads, each bound once in
// order of first occurrence, and the first local read where it cannot be bound.
struct DelegatedLocals {
  std::vector<localBind> binds;
  std::optional<LocalCaptureError> capture;
};
DelegatedLocals scanDelegatedLocals(const ast::ExprPtr& node,
                                    const std::unordered_map<std::string, int32_t>& locals);

// The tree evaluator's value of `node`, with each bound local answering from its
// slot in `registers` (a slot beyond them reads as undefined).
Value evalDelegated(Evaluator& ev, const ast::ExprPtr& node, std::span<const localBind> binds,
                    std::span<const Value> registers);

}  // namespace rovel::vm
