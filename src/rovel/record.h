// Records of the record language: a set of named attributes, each bound to an
// expression, with the parent and target links that scoped references follow.
//
// A record wraps a tree record (ast::Rovel) and adds a case-insensitive name index
// and a cached canonical order. Names are compared by their lower-case form (ASCII
// folded directly, names holding a byte of 0x80 or above lower-cased to Unicode
// simple lower case); a name written more than once is one attribute with the
// spelling and position of its first occurrence and the value of its last.
//
// Indexed records (New, FromAST, and every record after its first change) look names
// up through a hash index built once; unindexed records (NewView, record literals met
// by the evaluator) scan their written list.
//
// Threads: any number of threads may read one record at once (lookups, evaluation,
// listing, AST, Equal, text) as long as no thread changes it; the only write a read
// makes is the atomic publication of the canonical tree. Every changing operation
// (Insert*, Delete, Clear, SetParent, SetTarget) needs exclusive access. A record
// built by one thread may be handed to others once complete.
//
// Trees handed to FromAST/NewView are shared with the caller and never changed by
// the record: the record's first change copies them. Trees the record made itself
// are changed in place, so a record nested by InsertAttrRovel shows later changes of
// the nested record (until that record gets a new tree). A record never comes to
// contain itself: inserting an expression that reaches the record's own tree first
// gives the record a fresh copy of its tree, so the inserted value is a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/expr.h"
#include "rovel/value.h"

namespace rovel {

class Rovel : public std::enable_shared_from_this<Rovel> {
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // An empty indexed record.
  static std::shared_ptr<Rovel> New();
  // An indexed record over `tree` (not copied; null gives an empty record). Duplicate
  // names leave the caller's tree alone: the record gets a deduplicated tree.
  static std::shared_ptr<Rovel> FromAST(ast::RovelPtr tree);
  static std::shared_ptr<Rovel> adopt(ast::RovelPtr tree) { return FromAST(std::move(tree)); }
  // An unindexed record over `tree`; nothing copied, lookups scan the list.
  static std::shared_ptr<Rovel> NewView(ast::RovelPtr tree);

  explicit Rovel(PassKey);
  Rovel(const Rovel&) = delete;
  Rovel& operator=(const Rovel&) = delete;
  ~Rovel();

  // ---- Reading ----

  // A holder of the attribute's expression; nullopt when missing or absent.
  std::optional<Expr> Lookup(std::string_view name) const;
  // The attribute's expression, null when not found.
  ast::ExprPtr lookupInternal(std::string_view name) const;
  // The slot of the attribute named by its lower-case form, null when missing or its
  // expression is absent. Valid until the record is changed. Never allocates.
  const ast::ExprPtr* lookupNorm(std::string_view lowerName) const;

  // Number of distinct attributes.
  size_t Size() const;
  // The names as stored, in listing order (see attrs).
  std::vector<std::string> GetAttributes() const;
  // The listing: a tree record whose list is the canonical list of an indexed record,
  // or the written list (deduplicated, written order) of an unindexed one; null
  // without a tree. Read-only.
  ast::RovelPtr attrs() const;
  // The canonical tree record (names in canonical order); null without a tree.
  ast::RovelPtr AST() const;
  ast::RovelPtr canonical() const;
  static ast::RovelPtr AST(const Rovel* r) { return r ? r->AST() : nullptr; }

  // Same attributes (names compared by lower-case form) with equal expressions.
  bool Equal(const Rovel& other) const;
  static bool Equal(const Rovel* a, const Rovel* b);

  const RovelPtr& GetParent() const { return parent_; }
  const RovelPtr& GetTarget() const { return target_; }
  bool lexicalParent() const { return lexicalParent_; }

  // Partial evaluation: unscoped references to attributes this record defines become
  // their values and constant sub-expressions fold; nullopt for a null holder.
  std::optional<Expr> Flatten(const Expr* holder) const;

  // Unscoped reference names (as written) of `e` that this record does not define
  // (External) or defines (Internal); unordered. Null holder gives none.
  std::vector<std::string> ExternalRefs(const Expr* e) const;
  std::vector<std::string> InternalRefs(const Expr* e) const;

  // ---- Changing (exclusive access) ----

  // Binds the attribute: an existing one keeps its spelling and position, a new one
  // is appended with the spelling given. A null expression makes the attribute
  // absent: listed (and written as undefined), but missing for Lookup and evaluation.
  void Insert(std::string_view name, ast::ExprPtr expr);
  void InsertExpr(std::string_view name, const Expr* holder);
  void InsertAttr(std::string_view name, int64_t v);
  void InsertAttrFloat(std::string_view name, double v);
  void InsertAttrString(std::string_view name, std::string v);
  void InsertAttrBool(std::string_view name, bool v);
  void InsertValue(std::string_view name, const Value& v);
  // A record literal referring to the other record's current tree (no copy).
  void InsertAttrRovel(std::string_view name, const Rovel* other);
  // Appends one element to a list-valued attribute (a new list literal each time).
  void InsertListElement(std::string_view name, const Expr* holder);
  bool Delete(std::string_view name);
  void Clear();
  // Sets the parent link. A parent whose own chain reaches this record would make
  // the chain endless: it is refused (false) and the link is left unchanged.
  bool SetParent(RovelPtr parent);
  void SetTarget(RovelPtr target);

  // ---- Text (text.cc) ----

  // The bracketed text: "[a = (1 + 2); b = \"x\"]"; private attributes left out
  // unless asked for.
  std::string String() const;
  std::string StringWithPrivate() const;

  // ---- Evaluation entry points (entry.cc) ----
  // Each makes a fresh evaluator and returns the error value on a cyclic reference or
  // at the depth limit. The typed variants give nullopt for every other kind.

  Value EvaluateAttr(std::string_view name) const;
  Value evaluateAttr(std::string_view name, bool noClock, int64_t depth = 0) const;
  std::optional<int64_t> EvaluateAttrInt(std::string_view name) const;
  std::optional<double> EvaluateAttrReal(std::string_view name) const;
  std::optional<double> EvaluateAttrNumber(std::string_view name) const;
  std::optional<std::string> EvaluateAttrString(std::string_view name) const;
  std::optional<bool> EvaluateAttrBool(std::string_view name) const;
  Value EvaluateExpr(const ast::ExprPtr& expr) const;
  // Parses `text` as a bracketed record; one attribute: its expression is evaluated.
  // A parse error, or a parse without an expression, is returned as the error.
  base::Result<Value> EvaluateExprString(std::string_view text) const;
  Value EvaluateExprWithTarget(const Expr* holder, const Rovel* target) const;
  // TARGET. in this record reads `target` and TARGET. in `target` reads this record.
  Value EvaluateExprAgainst(const ast::ExprPtr& expr, const Rovel* target) const;

  // ---- For the evaluator ----

  // A view sharing this record's tree, index and target, with `parent` as its parent
  // and the lexical-parent flag set (selection of an attribute of a record value).
  std::shared_ptr<const Rovel> selectionView(RovelPtr parent) const;
  bool indexed() const { return index_ != nullptr; }
  struct Index;  // internal.h
  const Index* index() const { return index_.get(); }
  const ast::RovelPtr& tree() const { return ad_; }


 private:
  void own();
  void retree();
  void establish();
  const ast::AttributeAssignment* findEntry(std::string_view name) const;
  ast::AttributeAssignment* mutableEntry(std::string_view name);
  void insertNew(std::string_view name, ast::ExprPtr expr);
  void replaceValue(ast::AttributeAssignment* e, ast::ExprPtr expr);
  bool reachesSelf(const ast::Expr* e) const;

  ast::RovelPtr ad_;                // the written tree record; may be null
  ast::Rovel* mutableTree_ = nullptr;  // ad_ when this record made it and may change it
  std::shared_ptr<Index> index_;    // null on an unindexed record; shared with views
  mutable std::atomic<std::shared_ptr<const ast::Rovel>> ordered_;  // canonical tree cache
  RovelPtr parent_;
  RovelPtr target_;
  bool lexicalParent_ = false;
};

// Three-way comparison of two names by their lower-case forms (only the sign counts).
int foldCompare(std::string_view a, std::string_view b);
// The lower-case form of a name (ast::LowerName).
std::string normalizeName(std::string_view name);
// Folds an ASCII name of 1 to 128 bytes into `buf` and returns a view of it; returns
// nullopt for any other name (the caller uses normalizeName).
std::optional<std::string_view> foldIntoScratch(std::string_view name, char (&buf)[128]);

// One entry per distinct name, first spelling and position, last value; the list
// itself when it holds no duplicates.
std::vector<ast::AssignmentPtr> dedupAssignments(const std::vector<ast::AssignmentPtr>& list);

// Structural equality of expressions (literals by value, names ignoring case, minus
// over a literal read as the negative literal); iterative, any depth.
bool exprEqual(const ast::Expr* a, const ast::Expr* b);
// Reals equal when both NaN, the same infinity, or within 1e-9 relative.
bool floatEqual(double x, double y);

// A value as a literal expression, and a literal expression as a value.
ast::ExprPtr valueToExpr(const Value& v);
Value exprToValue(const ast::ExprPtr& e);
// True for the six literal node kinds (string, error, boolean, undefined, integer, real).
bool isLiteralExpr(const ast::Expr* e);

}  // namespace rovel
