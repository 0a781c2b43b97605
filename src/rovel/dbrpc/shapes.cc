/*
 * Reduces a constraint, a grouping or an aggregate list to a short text in which constants become
 * ? and names are lower case. queryShape trims, parses and folds the constraint, then hands the
 * tree to shapeExpr, which recurses with a depth count; && and || chains go through shapeSpine and
 * attribute lists through shapeRovel, both calling back into shapeExpr. groupShape and aggShape
 * use queryShape for their expressions. Within queryShape clamping comes last, so sorting and
 * removal of repeats work on uncut parts.
 */
#include "rovel/dbrpc/shapes.h"

#include <algorithm>

#include "base/ascii.h"
#include "rovel/evaluator.h"
#include "rovel/parser/parser.h"

namespace rovel::dbrpc {
namespace {

// The root has depth 0 and a node is still shaped at depth 24, so the first one replaced by <deep>
// sits 25 levels down.
constexpr int kDeepest = 24;

// Changes A to Z and nothing else, whatever the locale, so the bytes of a multi-byte UTF-8 name
// pass through intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The sort must come first, since std::unique drops equal strings only when they are neighbours.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

// Null is accepted and returned, also when the innermost parentheses hold nothing.
const ast::Expr* unparen(const ast::Expr* e) {
  while (e && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

// Sorting the finished name=shape strings removes attribute order: [B = 1; a = x] gives [a=x;b=?].
// Equal entries all stay, unlike in lists. depth is that of the record itself, so its values are
// one deeper.
std::string shapeRovel(const ast::Rovel* r, int depth) {
  if (!r) return "[]";
  std::vector<std::string> parts;
  parts.reserve(r->Attributes.size());
  for (const auto& a : r->Attributes) {
    if (!a) continue;
    parts.push_back(lower(a->Name) + "=" + shapeExpr(a->Value.get(), depth + 1));
  }
  std::sort(parts.begin(), parts.end());
  return "[" + join(parts, ";") + "]";
}

// Flattens a chain of one operator into its operands, looking through parentheses, then sorts them
// and drops repeats. Operands that differ in a constant alone merge too: for Owner == 1 || Owner
// == 2 the result is ((owner == ?)), the outer parentheses staying around a single operand.
std::string shapeSpine(const ast::BinaryOp& top, int depth) {
  const std::string_view text = top.Text();
  std::vector<std::string> leaves;
  // Walked with a stack of its own: a chain may be as long as the text.
  std::vector<const ast::Expr*> stack{top.Right.get(), top.Left.get()};
  while (!stack.empty()) {
    const ast::Expr* e = stack.back();
    stack.pop_back();
    const ast::Expr* in = unparen(e);
    // A different operator ends the descent: in a && (b || c) the || part is one leaf, and
    // shapeExpr starts a new spine for it.
    if (in && in->kind() == ast::NodeKind::BinaryOp && ast::As<ast::BinaryOp>(*in).Text() == text) {
      const auto& b = ast::As<ast::BinaryOp>(*in);
      stack.push_back(b.Right.get());
      stack.push_back(b.Left.get());
      continue;
    }
    // Every leaf counts as one level below the top of the chain, wherever it stands, so a long
    // chain does not use up the depth limit.
    leaves.push_back(shapeExpr(e, depth + 1));
  }
  sortUnique(leaves);
  return "(" + join(leaves, " " + std::string(text) + " ") + ")";
}

bool swappable(ast::BinaryOperator op) {
  using B = ast::BinaryOperator;
  return op == B::Lt || op == B::Gt || op == B::Le || op == B::Ge || op == B::Eq || op == B::Ne || op == B::Is ||
         op == B::Isnt;
}

// Gives the operator that keeps the meaning once the operands have changed places. Equality and
// identity tests are symmetric and come back unchanged.
ast::BinaryOperator mirrored(ast::BinaryOperator op) {
  using B = ast::BinaryOperator;
  switch (op) {
    case B::Lt: return B::Gt;
    case B::Gt: return B::Lt;
    case B::Le: return B::Ge;
    case B::Ge: return B::Le;
    default: return op;
  }
}

}  // namespace

std::string clampShape(std::string s) {
  if (s.size() <= kShapeMaxBytes) return s;
  // s[cut] is the first byte to go, and it exists because the size is above the limit here. With
  // 511 one-byte characters before a two-byte one, s[512] is a continuation byte, so cut drops to
  // 511 and the whole character goes.
  size_t cut = kShapeMaxBytes;
  // Back off continuation bytes so that the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "\xE2\x80\xA6";
  return s;
}

std::string shapeExpr(const ast::Expr* e, int depth) {
  // Parentheses go before the depth check and cost no level. A missing operand then reads like a
  // constant.
  e = unparen(e);
  if (!e) return "?";
  if (depth > kDeepest) return "<deep>";
  using K = ast::NodeKind;
  switch (e->kind()) {
    case K::StringLiteral:
    case K::ErrorLiteral:
    case K::BooleanLiteral:
    case K::RealLiteral:
    case K::UndefinedLiteral:
    case K::IntegerLiteral:
      return "?";
    case K::AttributeReference: {
      const auto& r = ast::As<ast::AttributeReference>(*e);
      std::string_view prefix = r.Scope == ast::ScopeMy       ? "my."
                                : r.Scope == ast::ScopeTarget ? "target."
                                : r.Scope == ast::ScopeParent ? "parent."
                                                              : "";
      return std::string(prefix) + lower(r.Name);
    }
    case K::SelectExpr: {
      const auto& s = ast::As<ast::SelectExpr>(*e);
      return shapeExpr(s.Record.get(), depth + 1) + "." + lower(s.Attr);
    }
    case K::RecordLiteral:
      return shapeRovel(ast::As<ast::RecordLiteral>(*e).Record.get(), depth);
    case K::Rovel:
      return shapeRovel(&ast::As<ast::Rovel>(*e), depth);
    case K::SubscriptExpr: {
      const auto& s = ast::As<ast::SubscriptExpr>(*e);
      return shapeExpr(s.Container.get(), depth + 1) + "[" + shapeExpr(s.Index.get(), depth + 1) + "]";
    }
    case K::ListLiteral: {
      std::vector<std::string> parts;
      for (const auto& x : ast::As<ast::ListLiteral>(*e).Elements) parts.push_back(shapeExpr(x.get(), depth + 1));
      // Lists lose order and repeats, so {1, 2, 3} becomes {?}.
      sortUnique(parts);
      return "{" + join(parts, ",") + "}";
    }
    case K::FunctionCall: {
      const auto& f = ast::As<ast::FunctionCall>(*e);
      std::vector<std::string> parts;
      // Arguments keep order and repeats, since position matters in a call.
      for (const auto& x : f.Args) parts.push_back(shapeExpr(x.get(), depth + 1));
      return lower(f.Name) + "(" + join(parts, ",") + ")";
    }
    case K::UnaryOp: {
      const auto& u = ast::As<ast::UnaryOp>(*e);
      return "(" + std::string(u.Text()) + shapeExpr(u.Operand.get(), depth + 1) + ")";
    }
    case K::ConditionalExpr: {
      const auto& c = ast::As<ast::ConditionalExpr>(*e);
      return "(" + shapeExpr(c.Condition.get(), depth + 1) + "?" + shapeExpr(c.TrueExpr.get(), depth + 1) + ":" +
             shapeExpr(c.FalseExpr.get(), depth + 1) + ")";
    }
    case K::ElvisExpr: {
      const auto& x = ast::As<ast::ElvisExpr>(*e);
      return "(" + shapeExpr(x.Left.get(), depth + 1) + "?:" + shapeExpr(x.Right.get(), depth + 1) + ")";
    }
    case K::BinaryOp: {
      const auto& b = ast::As<ast::BinaryOp>(*e);
      if (b.Op == ast::BinaryOperator::And || b.Op == ast::BinaryOperator::Or) return shapeSpine(b, depth);
      std::string l = shapeExpr(b.Left.get(), depth + 1), r = shapeExpr(b.Right.get(), depth + 1);
      std::string_view text = b.Text();
      // Moves a constant that stands alone on the left: 5 < Memory becomes (memory > ?).
      // Arithmetic is not swappable, so 5 + Memory stays (? + memory).
      if (l == "?" && r != "?" && swappable(b.Op)) {
        std::swap(l, r);
        text = ast::OpText(mirrored(b.Op));
      }
      return "(" + l + " " + std::string(text) + " " + r + ")";
    }
    default:
      return "<expr>";
  }
}

std::string queryShape(std::string_view constraint) {
  const std::string_view t = base::TrimSpace(constraint);
  if (t.empty() || base::AsciiEqualFold(t, "true")) return "*";
  auto e = parser::ParseExpr(t);
  // Text that does not parse is replaced as a whole, so its constants do not reach the shape.
  if (!e) return "<unparsed>";
  // Folding first turns 5 < 6 into a single ? instead of (? < ?).
  ast::ExprPtr folded = Evaluator::FoldConstants(*e);
  return clampShape(shapeExpr(folded.get(), 0));
}

std::string aggFuncName(uint8_t func) {
  static constexpr const char* names[] = {"count",  "sum",    "avg",    "min",
                                          "max",    "count distinct", nullptr, "list",
                                          "approx count distinct", "median", "percentile",
                                          "approx median", "approx percentile", "stddev"};
  // The null entry at 6 and values from 14 up have no name and give the number, as in agg6 or
  // agg99.
  if (func < std::size(names) && names[func]) return names[func];
  return "agg" + std::to_string(func);
}

std::string aggSpecFuncName(const AggSpec& a) {
  if (a.Func == 6 && !a.UserFunc.empty()) return lower(a.UserFunc);
  return aggFuncName(a.Func);
}

// Column order is kept, so grouping by a, b and by b, a are two shapes.
std::string groupShape(const std::vector<GroupCol>& groups) {
  if (groups.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& g : groups) {
    std::string p = g.Expr.empty() ? lower(g.Attr) : queryShape(g.Expr);
    // The width stays a number and is not masked: Owner with 3600 gives owner/3600. Zero adds
    // nothing.
    if (g.BucketWidth > 0) p += "/" + std::to_string(g.BucketWidth);
    parts.push_back(std::move(p));
  }
  return clampShape(join(parts, ", "));
}

std::string aggShape(const std::vector<AggSpec>& aggs) {
  if (aggs.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& a : aggs) {
    // Expr replaces Arg when it is given. A percentile's fraction does not enter the text, so 0.5
    // and 0.9 share a shape.
    std::string p = aggSpecFuncName(a) + "(" + (a.Expr.empty() ? lower(a.Arg) : queryShape(a.Expr)) + ")";
    if (!a.Filter.empty()) p += " filter " + queryShape(a.Filter);
    parts.push_back(std::move(p));
  }
  return clampShape(join(parts, ", "));
}

std::string QueryLog::GroupingText() const { return groupShape(Groups); }
std::string QueryLog::AggregatesText() const { return aggShape(Aggs); }

}  // namespace rovel::dbrpc
