// Join planning: a SELECT with JOIN clauses turned into a `joinPlan` before anything
// is read. Planning checks that every attribute names its table, numbers the tables
// (sides) left to right, pushes each conjunct that reads one side only into that
// side's fetch constraint, keeps the rest as per-pair conditions of a step or as
// filters after the last step, finds the equality terms a step hashes on, compiles
// BETWEEN windows and works out which attributes each side must deliver. It never
// talks to the server.
//
// The tree tools below (conjunctsOf, sidesOf, stripSide, walkAST, qualifiedRef) are
// shared with subquery planning and the join-aggregate reference gathering.
//
// The expressions a plan keeps for evaluation on a joined record (per-pair
// conditions, post filters, accumulated equality operands) have MY. and TARGET.
// rewritten to the aliases of sides 0 and 1, since the joined record's own
// attributes are the aliases only.
//
// Plans, steps and the tools are plain values and functions: a plan is built per
// statement and read by the one thread running it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repl/exec/join/join_spec.h"
#include "repl/parse/statement.h"
#include "rovel/ast/ast.h"
#include "rovel/expr.h"
#include "rovel/value.h"

namespace rovel {
class Rovel;
}

namespace repl {

// The most tables one join reads (FROM and JOIN tables together).
inline constexpr int kMaxJoinTables = 8;

// A set of sides: bit i stands for side i.
using sideMask = uint64_t;
constexpr sideMask sideBit(int side) { return sideMask{1} << side; }

// Lower-cased alias to side position.
using aliasIndex = std::map<std::string, int, std::less<>>;

// The table list of a statement: the FROM entries (or the statement's Table under
// its own name as alias), then one entry per JOIN clause.
std::vector<TableRef> tableRefs(const Statement& s);
// The alias index of a table list.
aliasIndex aliasIndexOf(const std::vector<TableRef>& tables);

// One equality term a step hashes on. An absent (empty) holder never matches.
struct equiPair {
  rovel::Expr acc;   // over the sides already joined, aliases kept; on a joined record
  rovel::Expr side;  // over the new side, its alias removed; on the side's own record
};

struct equiText {
  std::string acc;          // printed accumulated operand, aliases kept
  std::string side;         // printed new-side operand, alias removed
  std::string accStripped;  // the accumulated operand for side 0's own records when it reads side 0 alone
};

// One BETWEEN window: lo <= attr <= hi, evaluated on the joined record.
struct bandPred {
  rovel::Expr attr;  // the windowed attribute of the new side, qualified as written
  rovel::Expr lo;
  rovel::Expr hi;
  std::string raw;  // the term as the parser kept it

  // All three parts are numbers and lo <= attr <= hi; an absent part fails.
  bool holds(const rovel::Rovel* record) const;
};

// The number of a value for a window: booleans 1 and 0, integers, reals but NaN.
std::optional<double> bandNumber(const rovel::Value& v);

// Every expression is present and true on the record.
bool allTrue(const std::vector<rovel::Expr>& exprs, const rovel::Rovel* record);

// One partial row of the client-side pipeline.
struct joinTuple {
  // One record per side joined so far, null where a LEFT JOIN found no match; empty
  // for rows that leave the last step.
  std::vector<rovel::RovelPtr> ads;
  rovel::RovelPtr ad;  // the joined record: each side's record under its alias
};

struct joinStep {
  JoinKind kind = JoinInner;
  int side = 0;                       // the side this step folds in
  std::vector<rovel::Expr> cond;      // per-pair conditions (empty holder: never holds)
  std::vector<equiPair> equi;         // equality terms used to hash candidates
  std::string batchAttr;              // the new side's bare attribute key batching may narrow
  std::vector<bandPred> band;         // windows, tested before cond
  std::vector<JoinBand> bandSrc;      // the same windows as a store request carries them
  std::vector<std::string> condSrc;   // printed text of each cond entry
  std::vector<equiText> equiSrc;      // text form of each equi entry

  // Every window holds, then every condition.
  bool condHolds(const rovel::Rovel* record) const;
  // The hash key of a record: from the accumulated operands on a joined record, or
  // from the new-side operands on a new-side record; false when there is none.
  std::pair<std::string, bool> bucketKey(const rovel::Rovel* record, bool fromAccumulated) const;
  std::pair<std::string, bool> accKey(const rovel::Rovel* joined) const { return bucketKey(joined, true); }
  std::pair<std::string, bool> sideKey(const rovel::Rovel* own) const { return bucketKey(own, false); }
  // The distinct key literals of the current rows, sorted; empty for none (no batch
  // attribute, not exactly one equality, no rows, or more than 1024 keys).
  std::vector<std::string> keyLiterals(const std::vector<joinTuple>& rows) const;
  // "(attr == k1 || attr == k2 ...)"; empty for no keys.
  std::string batchConstraintFor(const std::vector<std::string>& keys) const;
};

struct joinSide {
  TableRef ref;
  std::string where;                                // fetch constraint; empty: every row
  std::optional<std::vector<std::string>> project;  // absent: whole records
};

struct joinPlan {
  std::vector<joinSide> sides;
  std::vector<joinStep> steps;
  std::vector<rovel::Expr> post;     // filters on each finished joined row
  std::vector<std::string> postSrc;  // printed text of each post entry

  // The aliases in side order.
  std::vector<std::string> aliases() const;
  // The aliases of the sides in the mask, in side order, joined by ", ".
  std::string aliasesIn(sideMask mask) const;
  // The step folding in this side is a LEFT JOIN.
  bool nullExtendable(int side) const;
  bool twoTable() const { return sides.size() == 2; }

  // ---- Client-side pairing (joinexec.cc) ----
  // The first side's records as rows.
  std::vector<joinTuple> wrapFirst(const std::vector<rovel::RovelPtr>& records) const;
  // The rows after one step; budget is the pair budget shared by all steps.
  // A cancelled ctx (when given) ends the step with its error. hold (when
  // given) is asked for the bytes of each row before it is kept, and its
  // refusal ends the step.
  using holdFn = std::function<base::Status(size_t bytes)>;
  [[nodiscard]] base::Result<std::vector<joinTuple>> runStep(const joinStep& step, std::vector<joinTuple> rows,
                                                             const std::vector<rovel::RovelPtr>& records,
                                                             int64_t& budget,
                                                             const base::ContextPtr& ctx = nullptr,
                                                             const holdFn& hold = nullptr) const;
  // A joined record holding each present record of ads under its side's alias, and
  // extra (when not null) under the alias of side.
  std::shared_ptr<rovel::Rovel> compose(const std::vector<rovel::RovelPtr>& ads, int side,
                                        const rovel::RovelPtr& extra) const;
  // The error of an exhausted pair budget.
  base::Error tooManyPairs(const joinStep& step, int64_t leftCount, int64_t rightCount) const;
};

// A record-language literal for a key value; false for a value that has none
// (undefined, error, lists, records, NaN and the infinities). Defined with the
// client-side pairing.
std::pair<std::string, bool> literalOf(const rovel::Value& v);

// ---- Planning ----

// The plan of a SELECT with at least one JOIN clause. Resolves ORDER BY terms that
// name a select alias in place; nothing else in the statement changes.
[[nodiscard]] base::Result<joinPlan> planJoin(Statement& s);

// ORDER BY terms that name a select alias (and carry no expression of their own)
// take that item's expression; the terms' written names stay. Run first by planJoin.
void resolveJoinOrderAliases(Statement& s);

// The statement's texts checked for join use; the first refusal.
[[nodiscard]] base::Status validateJoinClauses(const Statement& s, const aliasIndex& idx,
                                               const std::vector<TableRef>& tables);
// One text checked under a context ("JOIN ON", "WHERE", ...); a blank text passes.
[[nodiscard]] base::Status validateJoinExpr(std::string_view context, std::string_view text, const aliasIndex& idx,
                                            const std::vector<TableRef>& tables);
// The refusal of an unqualified name, naming every alternative alias.name.
base::Error unqualifiedErr(std::string_view context, std::string_view name, const std::vector<TableRef>& tables);

// ---- Tree tools ----

// The top-level conjuncts of a constraint text; none for a blank text.
[[nodiscard]] base::Result<std::vector<rovel::ast::ExprPtr>> conjunctsOf(std::string_view text);
// The sides an expression reads (MY. is side 0, TARGET. side 1).
sideMask sidesOf(const rovel::ast::ExprPtr& e, const aliasIndex& idx);
// (side, attribute, true) when sel is alias.attribute, the base (through
// parentheses) an unscoped reference naming an alias; else false.
struct qualifiedName {
  int side = -1;
  std::string attr;
  bool ok = false;
};
qualifiedName qualifiedRef(const rovel::ast::SelectExpr& sel, const aliasIndex& idx);
// The same for any node: false unless it is a SelectExpr qualifiedRef accepts.
qualifiedName qualifiedRefOf(const rovel::ast::Node* n, const aliasIndex& idx);
// The expression rewritten for side s's own records, or null when it cannot be.
rovel::ast::ExprPtr stripExpr(const rovel::ast::ExprPtr& e, const aliasIndex& idx, int side);
// The printed text of stripExpr, or empty text when it fails.
std::string stripSide(const rovel::ast::ExprPtr& e, const aliasIndex& idx, int side);
// e rebuilt with each node offered to leaf first: an answer with handled set
// replaces the node (null fails the rewrite); other nodes of the known shapes are
// rebuilt from their rewritten parts, and any other shape (a record literal) fails.
// Null when the rewrite fails or the tree is too deep.
rovel::ast::ExprPtr rebuildExpr(const rovel::ast::ExprPtr& e,
                                const std::function<rovel::ast::ExprPtr(const rovel::ast::ExprPtr&, bool*)>& leaf);
// MY.x and TARGET.x rewritten to my.x and target.x for the given aliases of sides
// 0 and 1 (with fewer aliases, the reference is left as it is).
rovel::ast::ExprPtr aliasScopes(const rovel::ast::ExprPtr& e, const std::vector<std::string>& aliases);
// The tree printed and parsed again as an expression; an empty holder when that fails.
rovel::Expr mustCompile(const rovel::ast::ExprPtr& e);
// Pre-order walk; a false answer skips the node's parts. Null nodes are not visited.
void walkAST(const rovel::ast::Node* e, const std::function<bool(const rovel::ast::Node*)>& visit);
// A tree without its enclosing parentheses.
const rovel::ast::Node* unwrapParens(const rovel::ast::Node* e);

}  // namespace repl
