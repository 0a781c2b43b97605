// The syntax tree of the record language: the node types of every expression and of
// a record, the scopes of attribute references, the compact text form of a tree, and
// the quoting of attribute names and string literals.
//
// Nodes are immutable once built and shared by reference (`std::shared_ptr<const T>`);
// a subtree may belong to several trees, and a node knows nothing of its parent.
// Trees are safe to read, print and release from any number of threads at once.
// Printing and releasing never recurse, so trees of any depth are safe to hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rovel::ast {

// Closed set of node types; code that walks trees dispatches on `kind()`.
enum class NodeKind : uint8_t {
  Rovel,
  AttributeAssignment,
  AttributeReference,
  BinaryOp,
  UnaryOp,
  IntegerLiteral,
  RealLiteral,
  StringLiteral,
  BooleanLiteral,
  UndefinedLiteral,
  ErrorLiteral,
  ListLiteral,
  RecordLiteral,
  FunctionCall,
  ConditionalExpr,
  ElvisExpr,
  SelectExpr,
  SubscriptExpr,
  ParenExpr,
};

// Where a reference is looked up. A plain integer: values outside 0..4 may occur
// in trees built by callers and print with no prefix.
enum AttributeScope : int32_t {
  ScopeNone = 0,
  ScopeMy = 1,
  ScopeTarget = 2,
  ScopeParent = 3,
  ScopeRoot = 4,
};

// The 21 binary operators in their fixed order; the binary record format numbers
// operators by this order, so it must never change. `Other` stands for an operator
// text outside the language that a stored record carries: the node keeps the text
// (BinaryOp::Text), writers write it back, and it evaluates to error.
enum class BinaryOperator : uint8_t {
  Add, Sub, Mul, Div, Mod, Lt, Gt, Le, Ge, Eq, Ne,
  BitAnd, BitOr, BitXor, Shl, Shr, UShr, And, Or, Is, Isnt,
  Other,
};
inline constexpr int kBinaryOperatorCount = 21;  // `Other` not counted

// The 4 unary operators in their fixed order, and `Other` as above.
enum class UnaryOperator : uint8_t { Neg, Plus, Not, BitNot, Other };
inline constexpr int kUnaryOperatorCount = 4;

// Operator texts: "+", "-", ... "is", "isnt"; and "-", "+", "!", "~". Empty for
// `Other`, whose text only its node knows.
std::string_view OpText(BinaryOperator op);
std::string_view OpText(UnaryOperator op);
// The operator with the given text, or false when no operator has it.
bool BinaryOperatorFromText(std::string_view text, BinaryOperator* op);
bool UnaryOperatorFromText(std::string_view text, UnaryOperator* op);

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  NodeKind kind() const { return kind_; }

  // The compact text form (every operator in parentheses).
  std::string String() const;
  void AppendString(std::string& out) const;

 protected:
  explicit Node(NodeKind kind) : kind_(kind) {}

 private:
  NodeKind kind_;
};

// Every expression node; `Rovel` is one too, so walkers accept a bare record.
class Expr : public Node {
 protected:
  using Node::Node;
};

using NodePtr = std::shared_ptr<const Node>;
using ExprPtr = std::shared_ptr<const Expr>;

class AttributeAssignment;
using AssignmentPtr = std::shared_ptr<const AttributeAssignment>;
class Rovel;
using RovelPtr = std::shared_ptr<const Rovel>;

namespace detail {
// Hands a child over for release once the current release is done, so that freeing a
// deep tree runs in a loop rather than recursing once per level.
void ReleaseLater(ExprPtr& child);
void ReleaseLater(AssignmentPtr& child);
void ReleaseLater(RovelPtr& child);
}  // namespace detail

// The tree record: assignments in written order, duplicates allowed.
class Rovel final : public Expr {
 public:
  Rovel() : Expr(NodeKind::Rovel) {}
  explicit Rovel(std::vector<AssignmentPtr> attributes)
      : Expr(NodeKind::Rovel), Attributes(std::move(attributes)) {}
  ~Rovel() override;

  std::vector<AssignmentPtr> Attributes;
};

class AttributeAssignment final : public Node {
 public:
  AttributeAssignment(std::string name, ExprPtr value)
      : Node(NodeKind::AttributeAssignment), Name(std::move(name)), Value(std::move(value)) {}
  ~AttributeAssignment() override;

  std::string Name;  // as written
  ExprPtr Value;
};

class AttributeReference final : public Expr {
 public:
  // Leaves the lower-case name uncached; NewAttributeReference caches it.
  AttributeReference(std::string name, AttributeScope scope)
      : Expr(NodeKind::AttributeReference), Name(std::move(name)), Scope(scope) {}

  // The lower-case form of `Name` (cached when built by NewAttributeReference).
  std::string NormalizedName() const;
  // The cached lower-case form without copying, or nullptr when none is cached.
  const std::string* CachedNormalizedName() const {
    if (normIsName_) return &Name;
    return norm_.empty() ? nullptr : &norm_;
  }

  std::string Name;  // as written, case kept
  AttributeScope Scope;

 private:
  friend std::shared_ptr<AttributeReference> NewAttributeReference(std::string name,
                                                                   AttributeScope scope);
  std::string norm_;         // lower-case form of Name when it differs from Name
  bool normIsName_ = false;  // Name is already lower case: no copy kept
};

// The text of an operator outside the language, shared by the nodes rebuilt from one.
using OtherOpText = std::shared_ptr<const std::string>;

class BinaryOp final : public Expr {
 public:
  BinaryOp(BinaryOperator op, ExprPtr left, ExprPtr right)
      : Expr(NodeKind::BinaryOp), Op(op), Left(std::move(left)), Right(std::move(right)) {}
  // An operator by its text: one of the language's, or else `Other` keeping `text`.
  BinaryOp(std::string_view text, ExprPtr left, ExprPtr right);
  // The same operator as `like` (its kept text included) over new operands.
  BinaryOp(const BinaryOp& like, ExprPtr left, ExprPtr right)
      : Expr(NodeKind::BinaryOp), Op(like.Op), Left(std::move(left)), Right(std::move(right)),
        otherText_(like.otherText_) {}
  ~BinaryOp() override;

  // The operator text, for `Other` the text kept.
  std::string_view Text() const { return otherText_ ? std::string_view(*otherText_) : OpText(Op); }

  BinaryOperator Op;
  ExprPtr Left;
  ExprPtr Right;

 private:
  OtherOpText otherText_;  // set exactly when Op is Other
};

class UnaryOp final : public Expr {
 public:
  UnaryOp(UnaryOperator op, ExprPtr operand)
      : Expr(NodeKind::UnaryOp), Op(op), Operand(std::move(operand)) {}
  // An operator by its text: one of the language's, or else `Other` keeping `text`.
  UnaryOp(std::string_view text, ExprPtr operand);
  // The same operator as `like` (its kept text included) over a new operand.
  UnaryOp(const UnaryOp& like, ExprPtr operand)
      : Expr(NodeKind::UnaryOp), Op(like.Op), Operand(std::move(operand)), otherText_(like.otherText_) {}
  ~UnaryOp() override;

  std::string_view Text() const { return otherText_ ? std::string_view(*otherText_) : OpText(Op); }

  UnaryOperator Op;
  ExprPtr Operand;

 private:
  OtherOpText otherText_;  // set exactly when Op is Other
};

class IntegerLiteral final : public Expr {
 public:
  explicit IntegerLiteral(int64_t value) : Expr(NodeKind::IntegerLiteral), Value(value) {}
  int64_t Value;
};

class RealLiteral final : public Expr {
 public:
  explicit RealLiteral(double value) : Expr(NodeKind::RealLiteral), Value(value) {}
  double Value;
};

class StringLiteral final : public Expr {
 public:
  explicit StringLiteral(std::string value) : Expr(NodeKind::StringLiteral), Value(std::move(value)) {}
  std::string Value;  // unescaped bytes
};

class BooleanLiteral final : public Expr {
 public:
  explicit BooleanLiteral(bool value) : Expr(NodeKind::BooleanLiteral), Value(value) {}
  bool Value;
};

class UndefinedLiteral final : public Expr {
 public:
  UndefinedLiteral() : Expr(NodeKind::UndefinedLiteral) {}
};

class ErrorLiteral final : public Expr {
 public:
  ErrorLiteral() : Expr(NodeKind::ErrorLiteral) {}
};

class ListLiteral final : public Expr {
 public:
  ListLiteral() : Expr(NodeKind::ListLiteral) {}
  explicit ListLiteral(std::vector<ExprPtr> elements)
      : Expr(NodeKind::ListLiteral), Elements(std::move(elements)) {}
  ~ListLiteral() override;

  std::vector<ExprPtr> Elements;
};

class RecordLiteral final : public Expr {
 public:
  explicit RecordLiteral(RovelPtr rovel) : Expr(NodeKind::RecordLiteral), Record(std::move(rovel)) {}
  ~RecordLiteral() override;

  RovelPtr Record;
};

class FunctionCall final : public Expr {
 public:
  FunctionCall(std::string name, std::vector<ExprPtr> args)
      : Expr(NodeKind::FunctionCall), Name(std::move(name)), Args(std::move(args)) {}
  ~FunctionCall() override;

  std::string Name;  // as written, never quoted
  std::vector<ExprPtr> Args;
};

class ConditionalExpr final : public Expr {
 public:
  ConditionalExpr(ExprPtr condition, ExprPtr trueExpr, ExprPtr falseExpr)
      : Expr(NodeKind::ConditionalExpr),
        Condition(std::move(condition)),
        TrueExpr(std::move(trueExpr)),
        FalseExpr(std::move(falseExpr)) {}
  ~ConditionalExpr() override;

  ExprPtr Condition;
  ExprPtr TrueExpr;
  ExprPtr FalseExpr;
};

class ElvisExpr final : public Expr {
 public:
  ElvisExpr(ExprPtr left, ExprPtr right)
      : Expr(NodeKind::ElvisExpr), Left(std::move(left)), Right(std::move(right)) {}
  ~ElvisExpr() override;

  ExprPtr Left;
  ExprPtr Right;
};

class SelectExpr final : public Expr {
 public:
  SelectExpr(ExprPtr record, std::string attr)
      : Expr(NodeKind::SelectExpr), Record(std::move(record)), Attr(std::move(attr)) {}
  ~SelectExpr() override;

  ExprPtr Record;
  std::string Attr;
};

class SubscriptExpr final : public Expr {
 public:
  SubscriptExpr(ExprPtr container, ExprPtr index)
      : Expr(NodeKind::SubscriptExpr), Container(std::move(container)), Index(std::move(index)) {}
  ~SubscriptExpr() override;

  ExprPtr Container;
  ExprPtr Index;
};

class ParenExpr final : public Expr {
 public:
  explicit ParenExpr(ExprPtr inner) : Expr(NodeKind::ParenExpr), Inner(std::move(inner)) {}
  ~ParenExpr() override;

  ExprPtr Inner;  // may be null in trees built by callers; prints "()"
};

// A reference whose lower-case name is cached (the evaluator looks names up by it).
std::shared_ptr<AttributeReference> NewAttributeReference(std::string name, AttributeScope scope);

// A new ParenExpr around `e`; nothing else is done.
std::shared_ptr<ParenExpr> Parenthesize(ExprPtr e);

// Shared instances: literals without data need only one object each.
const ExprPtr& Undefined();
const ExprPtr& Error();

// Lower-case form of a name: ASCII folded directly; a name holding a byte of 0x80
// or above is mapped character by character to Unicode simple lower case.
std::string LowerName(std::string_view name);

// Quoting (quote.cc).
// The text form of an operator outside the language: "#" and the text quoted as a
// string literal. No reader accepts it, so a tree holding such an operator never
// prints as text that reads back as another expression (the text may be any bytes).
std::string& AppendOtherOperator(std::string& buf, std::string_view text);
bool IsBareAttributeName(std::string_view name);
std::string QuoteAttributeName(std::string_view name);
std::string& AppendQuoteAttributeName(std::string& buf, std::string_view name);
std::string QuoteString(std::string_view s);
std::string& AppendQuoteStringBytes(std::string& buf, std::string_view bytes);
std::string& AppendQuoteStringOld(std::string& buf, std::string_view s);
std::string& AppendQuoteStringOldBytes(std::string& buf, std::string_view bytes);

// The shortest text that reads back to `v`, in "%g" form with exponents from
// 1e-05 and 1e+06 on; "NaN", "+Inf", "-Inf", "-0".
std::string& AppendRealG(std::string& buf, double v);
// A real as expression text that reads back as the same value: AppendRealG's form,
// but "1e+999" and "-1e+999" for the infinities (they read back as out of range)
// and real("NaN") for not-a-number, since the readers take "+Inf" and "NaN" for
// attribute names.
std::string& AppendRealLiteral(std::string& buf, double v);

// Downcasts by kind; the caller has checked `kind()`.
template <typename T>
const T& As(const Node& n) {
  return static_cast<const T&>(n);
}

// Calls `f(const Node*)` for each direct child of `n` in written order (absent
// children included as null). Walkers that keep their own stack use it so that
// the list of node shapes lives in one place.
template <typename F>
void ForEachChild(const Node& n, F&& f) {
  switch (n.kind()) {
    case NodeKind::Rovel:
      for (const auto& a : As<Rovel>(n).Attributes) f(static_cast<const Node*>(a.get()));
      break;
    case NodeKind::AttributeAssignment:
      f(As<AttributeAssignment>(n).Value.get());
      break;
    case NodeKind::BinaryOp:
      f(As<BinaryOp>(n).Left.get());
      f(As<BinaryOp>(n).Right.get());
      break;
    case NodeKind::UnaryOp:
      f(As<UnaryOp>(n).Operand.get());
      break;
    case NodeKind::ListLiteral:
      for (const auto& e : As<ListLiteral>(n).Elements) f(static_cast<const Node*>(e.get()));
      break;
    case NodeKind::RecordLiteral:
      f(As<RecordLiteral>(n).Record.get());
      break;
    case NodeKind::FunctionCall:
      for (const auto& e : As<FunctionCall>(n).Args) f(static_cast<const Node*>(e.get()));
      break;
    case NodeKind::ConditionalExpr:
      f(As<ConditionalExpr>(n).Condition.get());
      f(As<ConditionalExpr>(n).TrueExpr.get());
      f(As<ConditionalExpr>(n).FalseExpr.get());
      break;
    case NodeKind::ElvisExpr:
      f(As<ElvisExpr>(n).Left.get());
      f(As<ElvisExpr>(n).Right.get());
      break;
    case NodeKind::SelectExpr:
      f(As<SelectExpr>(n).Record.get());
      break;
    case NodeKind::SubscriptExpr:
      f(As<SubscriptExpr>(n).Container.get());
      f(As<SubscriptExpr>(n).Index.get());
      break;
    case NodeKind::ParenExpr:
      f(As<ParenExpr>(n).Inner.get());
      break;
    default:  // literals and references have no children
      break;
  }
}

}  // namespace rovel::ast
