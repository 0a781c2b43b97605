// Join compilation: a join request becomes a plan holding the sides' aliases
// and projections, the parsed WHERE terms, and per step its ON terms and
// equality keys, each compiled once into the compiled engine's program with
// `alias.attr` references answered from the rows joined so far (the tree
// evaluator over a record of nested sides stands in where the program cannot
// answer alone). A request whose conditions cannot be evaluated in the order
// the chain folds its sides in is refused with a sentence that says what to
// write instead.
//
// Also here: the hash-key bytes of equality values, in which integers, reals
// and booleans that are numerically equal meet, strings meet without regard
// to case, and a string's zero byte is escaped so that the values of several
// equalities never run into one another.
//
// Threads: a plan is read-only once built and may be evaluated by several
// threads at once; each evaluation takes its own matcher from the plan's pools.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/query.h"
#include "rovel/db/join/join_fold.h"
#include "rovel/db/join/join_row.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/evaluator.h"
#include "rovel/value.h"

namespace rovel::db {

// The current rows of a walk: one slot per side, null when empty.
using joinSlots = std::vector<const joinRow*>;

// A free list of matchers (one query each), so that an evaluation never shares
// a matcher with another.
class matcherPool {
 public:
  explicit matcherPool(std::vector<vm::QueryPtr> qs) : qs_(std::move(qs)) {}
  using Set = std::vector<vm::Matcher>;
  std::unique_ptr<Set> take() const;
  void give(std::unique_ptr<Set> s) const;
  const std::vector<vm::QueryPtr>& queries() const { return qs_; }

 private:
  std::vector<vm::QueryPtr> qs_;
  mutable std::mutex mu_;                         // guards free_
  mutable std::vector<std::unique_ptr<Set>> free_;
};

// Terms compiled with the aliases, all alias-native.
struct aliasedCond {
  explicit aliasedCond(std::vector<vm::QueryPtr> qs) : pool(std::move(qs)) {}
  matcherPool pool;
  // (holds, decided): undecided when a matcher could not answer alone.
  std::pair<bool, bool> holds(const AliasResolver& resolve) const;
};

// Terms that each compare two side attributes (`a.x == b.y`, any of the six
// comparisons or `is`/`isnt`): judged from the two values the resolver gives,
// exactly as the compiled program judges them, without taking a matcher.
struct directCond {
  struct term {
    ast::BinaryOperator op = ast::BinaryOperator::Eq;
    int64_t leftSide = 0, rightSide = 0;
    std::string leftAttr, rightAttr;
  };
  std::vector<term> terms;
  // Over a walk's slots, read as sideResolver reads them but without copying
  // the rows' strings.
  bool holdsOn(const joinSlots& rows) const;
};

// Null unless every term has that shape over the given aliases.
std::unique_ptr<directCond> compileDirectCond(const std::vector<std::string>& terms,
                                              std::span<const std::string> aliases);

// One row-half value compiled with the aliases.
struct aliasedValue {
  explicit aliasedValue(vm::QueryPtr q) : pool({std::move(q)}) {}
  matcherPool pool;
  std::pair<Value, bool> eval(const AliasResolver& resolve) const;
};

// One compiled band of a step (join_band.h evaluates it).
struct bandPlan {
  std::string attr;  // of the step's side, trimmed
  ast::ExprPtr lo, hi;  // null: that end is open-ended
  // The bounds compiled with the aliases, tried first; null when they do not
  // compile alias-native.
  std::unique_ptr<aliasedValue> loAlias, hiAlias;
  // A bound that is one attribute of one joined side (`alias.attr`, or on the
  // first step a bare name of side 0), or such an attribute plus or minus a
  // number: read straight from that row, the number applied as the
  // language's arithmetic does. Side -1: none.
  int loSide = -1, hiSide = -1;
  std::string loAttr, hiAttr;
  struct shift {
    bool on = false;
    ast::BinaryOperator op = ast::BinaryOperator::Add;
    Value num;
    bool numFirst = false;  // `number - attr`
  };
  shift loShift, hiShift;
  bool loOpen = false, hiOpen = false;
};

struct joinStepPlan {
  JoinKind kind = JoinInner;
  int side = 0;  // step index + 1
  std::vector<ast::ExprPtr> cond;
  std::unique_ptr<aliasedCond> condAlias;
  std::unique_ptr<directCond> condDirect;  // tried first; set only beside condAlias
  // condDirect without the equalities a key match decides when both keys are
  // exact (exactKey); null when it has none of them.
  std::unique_ptr<directCond> condBeyondKey;
  std::vector<ast::ExprPtr> equiRow;
  std::vector<ast::ExprPtr> equiSide;
  std::vector<std::string> equiRowAttr;
  std::vector<wire::NameLookup::Key> equiRowKey;  // equiRowAttr's names prepared for lookups
  std::vector<std::unique_ptr<aliasedValue>> rowAliased;
  std::vector<std::string> equiSideAttr;
  bool rowReadsOnlySide0 = false;
  std::vector<bool> rowOnSide0;
  std::vector<bandPlan> band;
  int64_t estRowBytes = 0;
};

struct joinPlan {
  std::vector<std::string> aliases;
  std::vector<NameListOpt> projects;
  std::vector<joinStepPlan> steps;
  std::vector<ast::ExprPtr> post;
  std::unique_ptr<aliasedCond> postAlias;
  std::unique_ptr<directCond> postDirect;  // tried first; set only beside postAlias
  int64_t limit = 0;
  JoinLimits limits;
  // The slots in the order output rows list their sides: the order written,
  // whatever order the planners chose to run them in (empty: slot order).
  std::vector<size_t> outOrder;

  // A record with one attribute per filled slot, named by its alias, holding
  // that row's decoded record.
  RovelPtr recordRow(const joinSlots& rows) const;
  // What the row half of an equality of `step` is evaluated against when it
  // does not compile alias-native: side 0's record on the first step (plain
  // names read side 0), the record row after.
  RovelPtr rowHalfScope(const joinStepPlan& step, const joinSlots& rows) const;
  bool condHolds(const joinStepPlan& step, const joinSlots& rows, const AliasResolver& r) const;
  bool postHolds(const joinSlots& rows, const AliasResolver& r) const;
  // The key of the current rows / of one row of the step's side; false when a
  // value has no key bytes (the row then matches nothing).
  // *exact (when given) tells whether every value was a literal of the row's
  // wire form and exactKey holds for it.
  bool rowKey(const joinStepPlan& step, const joinSlots& rows, const AliasResolver& r,
              std::string& key, bool* exact = nullptr) const;
  // The value of equality `equi`'s row half over the current rows; false for
  // an index outside the step's equalities or an empty slot 0 where the half
  // is a bare attribute.
  bool rowHalfValueAt(const joinStepPlan& step, const joinSlots& rows, const AliasResolver& r, size_t equi,
                      Value& out) const;
  bool sideKey(const joinStepPlan& step, const joinRow& row, std::string& key, bool* exact = nullptr) const;
};

// The most sides one join may have (the walk recurses once per step).
inline constexpr size_t kMaxJoinSides = 64;

[[nodiscard]] base::Result<std::unique_ptr<joinPlan>> compileJoin(const JoinLimits& limits,
                                                                  const JoinSpec& spec);

// The resolver over a walk's slots: slot k's attribute n, undefined for an
// empty or missing slot.
AliasResolver sideResolver(const joinSlots* rows);

// The side and attribute of an expression that is exactly `alias.attr`
// (parentheses allowed) over one of the first `sides` aliases, case ignored;
// side -1 for anything else.
std::pair<int, std::string> selectedSideAttr(const ast::Expr* e, std::span<const std::string> aliases,
                                             size_t sides = SIZE_MAX);

// The bare attribute name of a text (parentheses and MY. stripped), empty for
// anything else and for CurrentTime.
std::string bareAttrName(std::string_view text);

// Appends the key bytes of one value; false for undefined, error, list and
// record values.
bool appendKeyValue(std::string& buf, const Value& v);
// The key bytes of a literal read from a row's wire form, as appendKeyValue
// writes them for its value, and whether exactKey holds for it; false for
// literals without key bytes (error, undefined).
bool appendKeyLiteral(std::string& buf, const wire::ScalarView& lit, bool* exact);
// appendKeyValue of a string; whether every byte was ASCII.
bool appendKeyString(std::string& buf, std::string_view str);
// Whether equal key bytes of two such values mean the values are equal under
// ==: ASCII strings (the key lowers them as == folds them) and integers of at
// most 2^53 in magnitude (exact as reals). Other strings are not: the key
// lowers every code point, so the Kelvin sign meets k, while == folds ASCII
// only; nor are reals and booleans, which meet integers.
bool exactKey(const Value& v);
// The double as keys write it: shortest round trip, plain for decimal
// exponents -4 to 5, else d.ddde+XX.
void appendKeyDouble(std::string& buf, double d);
bool isTrue(const Value& v);

}  // namespace rovel::db
