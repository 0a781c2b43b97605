/*
 * Turns a folded boolean expression into conditions an index could answer, without a record at
 * hand. An expression is split into its && operands, and each operand is matched against a fixed
 * set of shapes: a comparison with a literal, a test for undefined, a bare attribute, a member,
 * regexp or text search call, or a || chain of equalities. An operand that fits none gives no
 * probe, which loosens the result but keeps it true. Plan building first rewrites the tree as
 * alternatives of conjuncts, within limits on width and depth, and past those limits splits only
 * at the top level. Operand chains are walked with explicit stacks, so their length does not use
 * up the call stack.
 */
#include "rovel/collections/vm/probe.h"

#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovel/builtins/builtins_textsearch.h"
#include "rovel/evaluator.h"

namespace rovel::vm {

namespace {

using ast::BinaryOperator;
using ast::NodeKind;

// Normal forms wider than this fall back to the top-level split.
constexpr size_t kMaxPlanGroups = 16;
// Nesting beyond this makes the normal form fail (and fall back) rather than recurse
// without bound.
constexpr int kMaxPlanDepth = 512;

// Null passes through. A parenthesis node with a null Inner is returned as it stands, so a
// non-null input never comes back as null.
const ast::Expr* unwrap(const ast::Expr* e) {
  while (e && e->kind() == NodeKind::ParenExpr) {
    const auto& p = ast::As<ast::ParenExpr>(*e);
    if (!p.Inner) break;
    e = p.Inner.get();
  }
  return e;
}

// Strips parentheses as unwrap does, but yields a reference to the owning pointer inside the tree
// (or to `e` itself), so that a caller can copy ownership. The reference is good only while `e`
// and its tree live.
const ast::ExprPtr& unwrapPtr(const ast::ExprPtr& e) {
  const ast::ExprPtr* cur = &e;
  while (*cur && (*cur)->kind() == NodeKind::ParenExpr) {
    const auto& p = ast::As<ast::ParenExpr>(**cur);
    if (!p.Inner) break;
    cur = &p.Inner;
  }
  return *cur;
}

std::string lower(std::string_view s) { return ast::LowerName(s); }

// An unscoped or MY reference counts as the record's own attribute. `TARGET.x` and `PARENT.x` do
// not, so no condition on them becomes a probe.
bool ownScope(ast::AttributeScope s) { return s == ast::ScopeNone || s == ast::ScopeMy; }

// Fills Attr and Path of `out` when `e` is a probe target.
bool targetOf(const ast::Expr* e, const AliasIndex* aliases, Probe& out) {
  e = unwrap(e);
  if (!e) return false;
  if (e->kind() == NodeKind::AttributeReference) {
    const auto& r = ast::As<ast::AttributeReference>(*e);
    if (!ownScope(r.Scope)) return false;
    out.Attr = r.Name;
    // comparison() tries both operands with one Probe, so each branch resets the path an earlier
    // call may have left.
    out.Path.clear();
    return true;
  }
  if (e->kind() != NodeKind::SelectExpr) return false;
  // For `a.b.c` the walk collects c, then b, and stops at the root a; reading the names backwards
  // then gives the path a, b, c and the joined name "a.b.c". A selection whose root is anything
  // but an attribute reference, such as a call, is no target.
  std::vector<const std::string*> names;  // outermost first
  const ast::Expr* cur = e;
  while (cur && cur->kind() == NodeKind::SelectExpr) {
    const auto& s = ast::As<ast::SelectExpr>(*cur);
    names.push_back(&s.Attr);
    cur = unwrap(s.Record.get());
  }
  if (!cur || cur->kind() != NodeKind::AttributeReference) return false;
  const auto& root = ast::As<ast::AttributeReference>(*cur);
  if (!ownScope(root.Scope)) return false;
  // A root that names an alias is refused. The lookup uses the lowered name, so the index's keys
  // must be lower case. A plain attribute is not checked against the aliases; only the root of a
  // selection is.
  if (aliases && aliases->count(lower(root.Name))) return false;
  out.Path.clear();
  out.Path.push_back(root.Name);
  for (auto it = names.rbegin(); it != names.rend(); ++it) out.Path.push_back(**it);
  out.Attr.clear();
  for (size_t i = 0; i < out.Path.size(); ++i) {
    if (i) out.Attr += '.';
    out.Attr += out.Path[i];
  }
  return true;
}

bool isTarget(const ast::Expr* e, const AliasIndex* aliases) {
  Probe scratch;
  return targetOf(e, aliases, scratch);
}

// Undefined and error literals are refused, so `x == undefined` gives no probe. A unary minus is
// refused too: `-(3)` counts as a literal only once folding has made it one.
bool literalOf(const ast::Expr* e, Value& out) {
  e = unwrap(e);
  if (!e) return false;
  switch (e->kind()) {
    case NodeKind::BooleanLiteral:
      out = NewBoolValue(ast::As<ast::BooleanLiteral>(*e).Value);
      return true;
    case NodeKind::IntegerLiteral:
      out = NewIntValue(ast::As<ast::IntegerLiteral>(*e).Value);
      return true;
    case NodeKind::RealLiteral:
      out = NewRealValue(ast::As<ast::RealLiteral>(*e).Value);
      return true;
    case NodeKind::StringLiteral:
      out = NewStringValue(std::string_view(ast::As<ast::StringLiteral>(*e).Value));
      return true;
    default:
      return false;
  }
}

bool isUndefinedLit(const ast::Expr* e) {
  e = unwrap(e);
  return e && e->kind() == NodeKind::UndefinedLiteral;
}

const std::string* stringLit(const ast::Expr* e) {
  e = unwrap(e);
  if (!e || e->kind() != NodeKind::StringLiteral) return nullptr;
  return &ast::As<ast::StringLiteral>(*e).Value;
}

// Mirrors an operator when the literal stands on the left: `5 < x` must read `x > 5`. Negated
// orderings mirror the same way, so `!(5 < x)` comes in as "!<" and leaves as "!>". An operator
// not in the table would leave the probe with an empty Op, so each one handed to comparison()
// needs an entry.
std::string_view swapped(std::string_view op) {
  static constexpr std::pair<std::string_view, std::string_view> kSwapped[] = {
      {"==", "=="}, {"!=", "!="}, {"<", ">"},     {"<=", ">="},   {">", "<"},     {">=", "<="},
      {"is", "is"}, {"isnt", "isnt"}, {"!<", "!>"}, {"!<=", "!>="}, {"!>", "!<"}, {"!>=", "!<="},
  };
  for (const auto& [from, to] : kSwapped) {
    if (from == op) return to;
  }
  return {};
}

std::string_view comparisonText(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::Le: return "<=";
    case BinaryOperator::Ge: return ">=";
    case BinaryOperator::Eq: return "==";
    case BinaryOperator::Ne: return "!=";
    case BinaryOperator::Is: return "is";
    case BinaryOperator::Isnt: return "isnt";
    default: return {};
  }
}

// negatedEquality and negatedComparison together.
std::string_view negated(BinaryOperator op) {
  // Negated orderings keep operators of their own: `!(x <= 2)` becomes "!<=", not ">". Is and Isnt
  // give the empty result, which sends probeFrom on to undefinedTest; that is why `!(x is 3)` has
  // no probe.
  switch (op) {
    case BinaryOperator::Eq: return "!=";
    case BinaryOperator::Ne: return "==";
    case BinaryOperator::Lt: return "!<";
    case BinaryOperator::Le: return "!<=";
    case BinaryOperator::Gt: return "!>";
    case BinaryOperator::Ge: return "!>=";
    default: return {};
  }
}

std::optional<Probe> comparison(std::string_view op, const ast::Expr* l, const ast::Expr* r,
                                const AliasIndex* aliases) {
  Probe p;
  Value v;
  // No operand is both a target and a literal, so at most one branch can match. Two attributes or
  // two literals give nothing.
  if (targetOf(l, aliases, p) && literalOf(r, v)) {
    p.Op = std::string(op);
  } else if (targetOf(r, aliases, p) && literalOf(l, v)) {
    p.Op = std::string(swapped(op));
  } else {
    return std::nullopt;
  }
  p.Vals.push_back(std::move(v));
  return p;
}

std::optional<Probe> bare(const ast::Expr* t, const AliasIndex* aliases, const char* op) {
  Probe p;
  if (!targetOf(t, aliases, p)) return std::nullopt;
  p.Op = op;
  return p;
}

// One side undefined, the other a target.
std::optional<Probe> undefinedTest(const ast::BinaryOp& b, const AliasIndex* aliases, const char* op) {
  // With undefined on both sides bare() is handed a literal, which is no target, and the result is
  // empty.
  if (isUndefinedLit(b.Right.get())) return bare(b.Left.get(), aliases, op);
  if (isUndefinedLit(b.Left.get())) return bare(b.Right.get(), aliases, op);
  return std::nullopt;
}

// Follows a single path down through parentheses and unary operators, so `-2` passes even when it
// was never folded, while an attribute, a call or a binary operator fails. That is what lets
// constList evaluate the elements without a record.
bool constScalar(const ast::Expr* e) {
  for (;;) {
    if (!e) return false;
    switch (e->kind()) {
      case NodeKind::BooleanLiteral:
      case NodeKind::StringLiteral:
      case NodeKind::UndefinedLiteral:
      case NodeKind::IntegerLiteral:
      case NodeKind::RealLiteral:
      case NodeKind::ErrorLiteral:
        return true;
      case NodeKind::ParenExpr:
        e = ast::As<ast::ParenExpr>(*e).Inner.get();
        break;
      case NodeKind::UnaryOp:
        e = ast::As<ast::UnaryOp>(*e).Operand.get();
        break;
      default:
        return false;
    }
  }
}

bool isScalar(const Value& v) {
  return v.IsUndefined() || v.IsError() || v.IsBool() || v.IsNumber() || v.IsString();
}

// A list literal of constant scalars, each evaluated once with no record bound.
bool constList(const ast::Expr* e, std::vector<Value>& out) {
  e = unwrap(e);
  if (!e || e->kind() != NodeKind::ListLiteral) return false;
  Evaluator ev;
  for (const auto& el : ast::As<ast::ListLiteral>(*e).Elements) {
    // A failure here can leave earlier elements in `out`, so the caller has to discard the list
    // when false comes back.
    if (!constScalar(el.get())) return false;
    Value v = ev.RecoverCyclic([&] { return ev.Evaluate(el); });
    if (!isScalar(v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

std::optional<Probe> memberProbe(const ast::FunctionCall& call, const AliasIndex* aliases) {
  std::string name = lower(call.Name);
  bool identical = name == "identicalmember";
  if ((!identical && name != "member") || call.Args.size() != 2) return std::nullopt;
  Probe p;
  std::vector<Value> vals;
  if (!targetOf(call.Args[0].get(), aliases, p) || !constList(call.Args[1].get(), vals)) return std::nullopt;
  for (Value& v : vals) {
    // An undefined or error element is dropped for member, so `{ 1, undefined, 2 }` leaves 1 and
    // 2. For identicalMember one such element refuses the whole probe.
    if (v.IsUndefined() || v.IsError()) {
      if (identical) return std::nullopt;
      continue;
    }
    p.Vals.push_back(std::move(v));
  }
  // An empty "in" list would say that no record matches, so a list with nothing left gives no
  // probe instead.
  if (p.Vals.empty()) return std::nullopt;
  p.Op = "in";
  return p;
}

// Length of the UTF-8 sequence led by `c` (1 for a stray byte).
size_t utf8Len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Finds the text that every match of the pattern must begin with, or an empty string when none can
// be told. The pattern must be anchored with ^. A | anywhere, even escaped or inside brackets,
// gives up, because another branch might begin differently. An escape or bracket ends the prefix;
// it is not interpreted.
std::string literalPrefix(std::string_view pat) {
  if (pat.empty() || pat[0] != '^' || pat.find('|') != std::string_view::npos) return {};
  std::string out;
  std::vector<size_t> starts;  // where each taken character begins in `out`
  size_t i = 1;
  while (i < pat.size()) {
    char c = pat[i];
    // A + stops the scan but leaves the character before it, which must occur at least once:
    // `^abc+d` gives "abc".
    if (std::string_view("$()+.[\\]^|}").find(c) != std::string_view::npos) break;
    // These quantifiers allow zero occurrences, so the character before them is taken back:
    // `^ab*c` gives "a". `starts` makes this remove a whole UTF-8 character, where dropping one
    // byte would leave a broken sequence.
    if (c == '*' || c == '?' || c == '{') {
      if (!starts.empty()) out.resize(starts.back());
      break;
    }
    // The length is cut to what remains, so a sequence truncated at the end of the pattern does
    // not push `i` past it.
    size_t n = std::min(utf8Len(static_cast<unsigned char>(c)), pat.size() - i);
    starts.push_back(out.size());
    out.append(pat.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<Probe> regexpProbe(const ast::FunctionCall& call, const AliasIndex* aliases) {
  if (lower(call.Name) != "regexp" || call.Args.size() < 2 || call.Args.size() > 3) return std::nullopt;
  if (call.Args.size() == 3) {
    const std::string* opts = stringLit(call.Args[2].get());
    // In multi-line mode ^ also matches after a newline, so a matching value need not begin with
    // the prefix. Options that are not a string literal are refused, since they cannot be checked.
    if (!opts || opts->find_first_of("mM") != std::string::npos) return std::nullopt;
  }
  const std::string* pat = stringLit(call.Args[0].get());
  Probe p;
  if (!pat || !targetOf(call.Args[1].get(), aliases, p)) return std::nullopt;
  std::string prefix = literalPrefix(*pat);
  if (prefix.empty()) return std::nullopt;
  p.Op = "prefix";
  p.Vals.push_back(NewStringValue(std::move(prefix)));
  return p;
}

bool plainTarget(const ast::Expr* e, const AliasIndex* aliases, std::vector<std::string>& attrs) {
  Probe p;
  // TextProbe holds bare names with no paths, so a nested target such as `a.b` cannot be expressed
  // and refuses the whole probe.
  if (!targetOf(e, aliases, p) || p.Nested()) return false;
  attrs.push_back(std::move(p.Attr));
  return true;
}

std::optional<Probe> textProbe(const ast::FunctionCall& call, const AliasIndex* aliases) {
  std::string name = lower(call.Name);
  TextProbe t;
  const ast::Expr* query = nullptr;
  if (name == "textmatch" && call.Args.size() == 2) {
    const ast::Expr* a = unwrap(call.Args[0].get());
    if (a && a->kind() == NodeKind::ListLiteral) {
      const auto& els = ast::As<ast::ListLiteral>(*a).Elements;
      if (els.empty()) return std::nullopt;
      for (const auto& el : els) {
        if (!plainTarget(el.get(), aliases, t.Attrs)) return std::nullopt;
      }
    } else if (!plainTarget(a, aliases, t.Attrs)) {
      return std::nullopt;
    }
    query = call.Args[1].get();
  } else if (name == "textmatchall" && call.Args.size() == 1) {
    t.All = true;
    query = call.Args[0].get();
  } else {
    return std::nullopt;
  }
  const std::string* text = stringLit(query);
  if (!text) return std::nullopt;
  TextQuery q = ParseTextQuery(*text);
  for (const TextTerm& term : q.Terms) {
    // A negated term says what must be absent, so it contributes no token to look up.
    if (term.Negate) continue;
    for (size_t i = 0; i < term.Tokens.size(); ++i) {
      // The prefix mark of a term applies to its last token only; the tokens before it must match
      // exactly.
      bool last = i + 1 == term.Tokens.size();
      (term.Prefix && last ? t.Prefixes : t.Exact).push_back(term.Tokens[i]);
    }
  }
  // A query of negated terms alone, such as "-a", leaves nothing to look up.
  if (t.Exact.empty() && t.Prefixes.empty()) return std::nullopt;
  Probe p;
  p.Op = "text";
  p.Vals.push_back(NewStringValue(std::string_view(*text)));
  p.Text = std::move(t);
  return p;
}

bool isUndefinedCall(const ast::FunctionCall& call, const AliasIndex* aliases) {
  return lower(call.Name) == "isundefined" && call.Args.size() == 1 && isTarget(call.Args[0].get(), aliases);
}

// The operands of a chain of `op`, parentheses looked through, nested chains
// flattened, left to right.
std::vector<const ast::Expr*> chainOperands(const ast::Expr* e, BinaryOperator op) {
  // The right operand is pushed first so that the left one is popped first, which keeps source
  // order. `a || (b || c)` and `(a || b) || c` both give a, b, c. An expression that is not a
  // chain of `op` comes back as its own single operand, so the result is never empty, though an
  // entry can be null.
  std::vector<const ast::Expr*> out;
  std::vector<const ast::Expr*> stack{e};
  while (!stack.empty()) {
    const ast::Expr* n = unwrap(stack.back());
    stack.pop_back();
    if (n && n->kind() == NodeKind::BinaryOp && ast::As<ast::BinaryOp>(*n).Op == op) {
      const auto& b = ast::As<ast::BinaryOp>(*n);
      stack.push_back(b.Right.get());
      stack.push_back(b.Left.get());
    } else {
      out.push_back(n);
    }
  }
  return out;
}

std::vector<const ast::Expr*> disjunctsOf(const ast::Expr* e) { return chainOperands(e, BinaryOperator::Or); }

std::optional<Probe> probeFrom(const ast::Expr* c, const AliasIndex* aliases);

// Names compare without regard to case, so `x` and `X` are one target. Comparing path lengths
// keeps a plain attribute whose name contains a dot apart from a nested path that joins to the
// same text.
bool sameTarget(const Probe& a, const Probe& b) {
  if (a.Path.size() != b.Path.size() || lower(a.Attr) != lower(b.Attr)) return false;
  for (size_t i = 0; i < a.Path.size(); ++i) {
    if (lower(a.Path[i]) != lower(b.Path[i])) return false;
  }
  return true;
}

// Merges `x == 1 || x == 2 || X == 3` into one "in" probe with values 1, 2, 3, spelled as the
// first disjunct spells the target. Each disjunct must itself yield a single-value "==" probe, so
// `!(x != 2)` may take part but `x is 2` may not. Repeated values are kept. The operands are
// already flattened, so probeFrom never gets back here through them.
std::optional<Probe> equalityChain(const ast::Expr* orNode, const AliasIndex* aliases) {
  std::optional<Probe> first;
  for (const ast::Expr* d : disjunctsOf(orNode)) {
    std::optional<Probe> p = probeFrom(d, aliases);
    if (!p || p->Op != "==" || p->Vals.size() != 1) return std::nullopt;
    if (!first) {
      first = std::move(p);
      first->Op = "in";
    } else {
      if (!sameTarget(*first, *p)) return std::nullopt;
      first->Vals.push_back(std::move(p->Vals[0]));
    }
  }
  return first;
}

std::optional<Probe> probeFrom(const ast::Expr* c, const AliasIndex* aliases) {
  c = unwrap(c);
  if (!c) return std::nullopt;
  // Negation is resolved here through the operand's shape and is not pushed further down.
  // `!isUndefined(x)` becomes "present", but any other negated call, such as `!member(...)`, has
  // no probe. In the last case `!x` is "untruthy", while `!!x` fails because its operand is again
  // a unary node.
  if (c->kind() == NodeKind::UnaryOp && ast::As<ast::UnaryOp>(*c).Op == ast::UnaryOperator::Not) {
    const ast::Expr* x = unwrap(ast::As<ast::UnaryOp>(*c).Operand.get());
    if (!x) return std::nullopt;
    if (x->kind() == NodeKind::FunctionCall) {
      if (isUndefinedCall(ast::As<ast::FunctionCall>(*x), aliases)) {
        return bare(ast::As<ast::FunctionCall>(*x).Args[0].get(), aliases, "present");
      }
      return std::nullopt;
    }
    if (x->kind() == NodeKind::BinaryOp) {
      const auto& b = ast::As<ast::BinaryOp>(*x);
      std::string_view neg = negated(b.Op);
      if (!neg.empty()) return comparison(neg, b.Left.get(), b.Right.get(), aliases);
      if (b.Op == BinaryOperator::Is) return undefinedTest(b, aliases, "present");
      if (b.Op == BinaryOperator::Isnt) return undefinedTest(b, aliases, "absent");
      return std::nullopt;
    }
    return bare(x, aliases, "untruthy");
  }
  if (c->kind() == NodeKind::FunctionCall) {
    const auto& call = ast::As<ast::FunctionCall>(*c);
    if (auto p = memberProbe(call, aliases)) return p;
    if (auto p = regexpProbe(call, aliases)) return p;
    if (auto p = textProbe(call, aliases)) return p;
    if (isUndefinedCall(call, aliases)) return bare(call.Args[0].get(), aliases, "absent");
    return std::nullopt;
  }
  if (isTarget(c, aliases)) return bare(c, aliases, "truthy");
  if (c->kind() == NodeKind::BinaryOp) {
    const auto& b = ast::As<ast::BinaryOp>(*c);
    switch (b.Op) {
      case BinaryOperator::Lt:
      case BinaryOperator::Gt:
      case BinaryOperator::Le:
      case BinaryOperator::Ge:
      case BinaryOperator::Eq:
      case BinaryOperator::Ne:
        return comparison(comparisonText(b.Op), b.Left.get(), b.Right.get(), aliases);
      case BinaryOperator::Is:
        if (auto p = undefinedTest(b, aliases, "absent")) return p;
        return comparison("is", b.Left.get(), b.Right.get(), aliases);
      case BinaryOperator::Isnt:
        if (auto p = undefinedTest(b, aliases, "present")) return p;
        return comparison("isnt", b.Left.get(), b.Right.get(), aliases);
      case BinaryOperator::Or:
        return equalityChain(c, aliases);
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Tells whether the probe decides its conjunct, or is merely something a matching record must
// meet. Call it only with the conjunct that gave `p`, since `c` is dereferenced without a null
// check. An equality chain counts as exact when its values are all strings or contain none: `x ==
// 1 || x == "a"` does not, though `member(x, { 1, "a" })` with the same values does.
bool exact(const ast::Expr* c, const Probe& p) {
  if (p.Op == "text" || p.Op == "prefix") return false;
  c = unwrap(c);
  if (c->kind() == NodeKind::BinaryOp && ast::As<ast::BinaryOp>(*c).Op == BinaryOperator::Or) {
    size_t strs = 0;
    for (const Value& v : p.Vals) strs += v.IsString() ? 1 : 0;
    return strs == 0 || strs == p.Vals.size();
  }
  if (c->kind() == NodeKind::FunctionCall && lower(ast::As<ast::FunctionCall>(*c).Name) == "identicalmember") {
    return false;
  }
  return true;
}

std::vector<const ast::Expr*> conjunctNodes(const ast::Expr* e) { return chainOperands(e, BinaryOperator::And); }

using group = std::vector<const ast::Expr*>;

// Whether || nodes head equality chains (equalityChain gives a probe), worked out once
// for every || node below the one asked about. normalForm asks at each || node it
// descends through, and equalityChain walks the whole chain under its node: asking it
// at every level of a long chain would take time quadratic in the chain's length.
class equalityChains {
 public:
  explicit equalityChains(const AliasIndex* aliases) : aliases_(aliases) {}

  // `orNode` must be a || node with its parentheses already removed. The first question fills the
  // memo for every || node reachable from it through || and parentheses, so later questions from
  // further down the chain are plain lookups.
  bool test(const ast::Expr* orNode) {
    if (auto it = memo_.find(orNode); it != memo_.end()) return it->second.ok;
    // Post-order over the || nodes (through parentheses), children before parents.
    std::vector<std::pair<const ast::Expr*, bool>> stack{{orNode, false}};
    while (!stack.empty()) {
      auto [n, expanded] = stack.back();
      stack.pop_back();
      if (memo_.contains(n)) continue;
      const auto& b = ast::As<ast::BinaryOp>(*n);
      const ast::Expr* l = unwrap(b.Left.get());
      const ast::Expr* r = unwrap(b.Right.get());
      if (!expanded) {
        // The node goes back on the stack beneath its children, so both are in the memo by the
        // time it is popped again and of() can read them with at().
        stack.push_back({n, true});
        if (isOr(r)) stack.push_back({r, false});
        if (isOr(l)) stack.push_back({l, false});
        continue;
      }
      const chain lc = of(l), rc = of(r);
      // Comparing the two first probes is enough, because within an operand that is ok every
      // disjunct already shares its first one's target. In `x == 1 || x == 2 || y == 3` the inner
      // node is ok and the outer one is not.
      memo_[n] = {lc.ok && rc.ok && sameTarget(*lc.first, *rc.first), lc.first};
    }
    return memo_[orNode].ok;
  }

 private:
  // Every disjunct an equality probe of one value, all of the first one's target.
  struct chain {
    bool ok = false;
    const Probe* first = nullptr;  // the first disjunct's probe when ok
  };

  static bool isOr(const ast::Expr* e) {
    return e && e->kind() == NodeKind::BinaryOp && ast::As<ast::BinaryOp>(*e).Op == BinaryOperator::Or;
  }

  // An operand's chain: a || node's from the memo, any other node's as one disjunct.
  chain of(const ast::Expr* e) {
    if (isOr(e)) return memo_.at(e);
    std::optional<Probe> p = probeFrom(e, aliases_);
    if (!p || p->Op != "==" || p->Vals.size() != 1) return {};
    leaves_.push_back(std::move(*p));
    return {true, &leaves_.back()};
  }

  const AliasIndex* aliases_;
  // Keyed by node address, so the expression tree must outlive this object.
  std::unordered_map<const ast::Expr*, chain> memo_;
  std::deque<Probe> leaves_;  // the disjuncts' probes; a deque keeps them in place
};

// The disjunctive normal form, or false when it grows too wide (or too deep).
bool normalForm(const ast::Expr* e, equalityChains& chains, int depth, std::vector<group>& out) {
  // Counts nested && and || levels on the call stack. Equality chains do not add to it, as they
  // are taken whole below.
  if (depth > kMaxPlanDepth) return false;
  const ast::Expr* n = unwrap(e);
  if (n && n->kind() == NodeKind::BinaryOp) {
    const auto& b = ast::As<ast::BinaryOp>(*n);
    if (b.Op == BinaryOperator::And) {
      std::vector<group> l, r;
      if (!normalForm(b.Left.get(), chains, depth + 1, l) || !normalForm(b.Right.get(), chains, depth + 1, r)) {
        return false;
      }
      // Checked before the groups are built. Each side holds at most kMaxPlanGroups groups, so the
      // product stays small: 4 by 4 is accepted, and 16 by 2 is refused.
      if (l.size() * r.size() > kMaxPlanGroups) return false;
      for (const group& a : l) {
        for (const group& c : r) {
          group g = a;
          g.insert(g.end(), c.begin(), c.end());
          out.push_back(std::move(g));
        }
      }
      return true;
    }
    // A || that is an equality chain skips this branch and becomes a single conjunct. `(x == 1 ||
    // x == 2) && y == 3` therefore stays one group with an "in" probe where splitting would make
    // two.
    if (b.Op == BinaryOperator::Or && !chains.test(n)) {
      std::vector<group> l, r;
      if (!normalForm(b.Left.get(), chains, depth + 1, l) || !normalForm(b.Right.get(), chains, depth + 1, r)) {
        return false;
      }
      if (l.size() + r.size() > kMaxPlanGroups) return false;
      out = std::move(l);
      out.insert(out.end(), r.begin(), r.end());
      return true;
    }
  }
  out.push_back({e});
  return true;
}

}  // namespace

// For `a && b && c` the parts are a with 0, b with 0 and c with 1, and the total is 2; for `a &&
// (b && c)` all three have 0 and the total is still 2. A null `expr` gives one part holding null.
std::pair<std::vector<conjunctPart>, int64_t> conjunctPartsOf(const ast::ExprPtr& expr) {
  std::vector<conjunctPart> out;
  int64_t ands = 0;
  // A null entry marks the end of an && node's right operand: the && runs then.
  std::vector<const ast::ExprPtr*> stack{&expr};
  while (!stack.empty()) {
    const ast::ExprPtr* at = stack.back();
    stack.pop_back();
    if (!at) {
      ++ands;
      continue;
    }
    const ast::ExprPtr& n = unwrapPtr(*at);
    if (n && n->kind() == NodeKind::BinaryOp && ast::As<ast::BinaryOp>(*n).Op == BinaryOperator::And) {
      const auto& b = ast::As<ast::BinaryOp>(*n);
      stack.push_back(nullptr);
      stack.push_back(&b.Right);
      stack.push_back(&b.Left);
    } else {
      out.push_back({n, ands});
    }
  }
  return {std::move(out), ands};
}

std::vector<ast::ExprPtr> conjunctsOf(const ast::ExprPtr& expr) {
  std::vector<ast::ExprPtr> out;
  // The range binds to a member of the returned pair, which keeps that temporary alive for the
  // whole loop, so moving out of its parts is fine.
  for (auto& part : conjunctPartsOf(expr).first) out.push_back(std::move(part.expr));
  return out;
}

std::optional<Probe> ProbeOf(const ast::ExprPtr& expr) { return probeFrom(expr.get(), nullptr); }

std::vector<Probe> probesOf(const ast::ExprPtr& folded, const AliasIndex* aliases) {
  std::vector<Probe> out;
  if (!folded) return out;
  // Conjuncts without a probe are skipped, so the list is a set of necessary conditions and does
  // not show whether anything was left out.
  for (const ast::Expr* c : conjunctNodes(folded.get())) {
    if (auto p = probeFrom(c, aliases)) out.push_back(std::move(*p));
  }
  return out;
}

std::pair<std::vector<Probe>, bool> exactProbesOf(const ast::ExprPtr& folded, const AliasIndex* aliases) {
  std::vector<Probe> out;
  if (!folded) return {std::move(out), false};
  bool allExact = true;
  for (const ast::Expr* c : conjunctNodes(folded.get())) {
    std::optional<Probe> p = probeFrom(c, aliases);
    // Stops at the first conjunct without a probe but still returns those found before it: `z == 1
    // && x == y` gives `z == 1` and false.
    if (!p) return {std::move(out), false};
    allExact = allExact && exact(c, *p);
    out.push_back(std::move(*p));
  }
  bool ok = allExact && !out.empty();
  return {std::move(out), ok};
}

std::vector<ProbeGroup> probePlanOf(const ast::ExprPtr& folded, const AliasIndex* aliases) {
  std::vector<ProbeGroup> out;
  if (!folded) return out;
  std::vector<group> groups;
  equalityChains chains(aliases);
  if (!normalForm(folded.get(), chains, 0, groups)) {
    groups.clear();
    // The fallback splits at the top-level || and then at &&, with no distribution. It is not
    // bound by kMaxPlanGroups, so a || of 20 different comparisons yields 20 groups. Equality
    // chains among the disjuncts are split apart as well, unless the whole expression is one.
    for (const ast::Expr* d : disjunctsOf(folded.get())) groups.push_back(conjunctNodes(d));
  }
  for (const group& g : groups) {
    ProbeGroup pg;
    for (const ast::Expr* c : g) {
      if (auto p = probeFrom(c, aliases)) pg.Probes.push_back(std::move(*p));
    }
    // A group is added even when it has no probes. It stands for an alternative about which
    // nothing is known, and leaving it out would make the plan seem to cover every match when it
    // does not.
    out.push_back(std::move(pg));
  }
  return out;
}

}  // namespace rovel::vm
