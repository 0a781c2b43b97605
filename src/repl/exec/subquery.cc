// Subqueries resolved here: scalar subqueries run and fold into literal nodes of
// the outer WHERE expression; EXISTS, NOT EXISTS, IN and NOT IN subqueries are
// planned and then answered by reading the inner table, their distinct keys
// becoming a membership test, or one inner row settling an uncorrelated predicate.
//
// Every value read from an inner table enters the outer constraint as a literal
// node of its syntax tree, printed by the tree printer, never as pasted text.
#include "repl/exec/subquery.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/exec/rowstream.h"
#include "rovel/dbrpc/client/value_batch_client.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace repl {

namespace ast = rovel::ast;
namespace dbrpc = rovel::dbrpc;

namespace {

// An empty text counts as blank too, so resolveSubqueries adds no term for a statement without a
// WHERE.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A negated kind turns the meaning of an empty inner result around: nothing found then lets every
// outer row through instead of none.
bool negated(SubqueryKind k) { return k == SubNotExists || k == SubNotIn; }

std::string kindText(const Subquery& sub) { return SubqueryKindString(sub.Kind); }

// An empty list gives an empty text. Parts must not be empty themselves, as that would leave an
// operator without an operand; the callers drop empty parts beforehand.
std::string joinAnd(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " && ";
    out += p;
  }
  return out;
}

// lowerName must already be lower-cased by the caller; only the name in the tree is folded here. A
// reference with a scope is not the placeholder even when the name matches.
bool isPlaceholderRef(const ast::Node& n, const std::string& lowerName) {
  if (n.kind() != ast::NodeKind::AttributeReference) return false;
  const auto& r = ast::As<ast::AttributeReference>(n);
  return r.Scope == ast::ScopeNone && ast::LowerName(r.Name) == lowerName;
}

// The WHERE text with every reference to the placeholder replaced by the literal.
// A placeholder inside a string literal is part of that string and stays.
base::Result<std::string> foldPlaceholder(std::string_view where, const std::string& placeholder,
                                          std::string_view literal) {
  auto lit = rovel::parser::ParseExpr(literal);
  if (!lit) return std::unexpected(base::Error::Wrap("a scalar subquery's value", lit.error()));
  auto tree = rovel::parser::ParseExpr(where);
  if (!tree) return std::unexpected(base::Error::Wrap("a scalar subquery's WHERE clause did not parse", tree.error()));
  const std::string name = ast::LowerName(placeholder);
  // The callback settles a node by setting handled: a reference becomes the literal or stays, and
  // a record literal stays whole. Returning null without setting it lets the rebuild go on into
  // the node's children. With placeholder p and literal 7, `a > p` becomes `a > 7`.
  ast::ExprPtr out = rebuildExpr(*tree, [&](const ast::ExprPtr& p, bool* handled) -> ast::ExprPtr {
    switch (p->kind()) {
      case ast::NodeKind::AttributeReference:
        *handled = true;
        return isPlaceholderRef(*p, name) ? *lit : p;
      case ast::NodeKind::RecordLiteral:
      case ast::NodeKind::Rovel: *handled = true; return p;
      default: return nullptr;
    }
  });
  // A null result is the rebuild giving up on a tree nested too deeply, and must be caught before
  // the walk below dereferences it.
  if (!out) return std::unexpected(base::Error::New("a scalar subquery's WHERE clause is too deep to rewrite"));
  // Record literals are kept whole above; a placeholder inside one has no value.
  bool left = false;
  // The callback's result says whether to keep walking, so the search ends at the first
  // placeholder found.
  walkAST(out.get(), [&](const ast::Node* n) {
    left = left || isPlaceholderRef(*n, name);
    return !left;
  });
  if (left) return std::unexpected(base::Error::New("a scalar subquery inside a record literal is not supported"));
  return out->String();
}

// Offers each scalar cell of the batch's first column to take in row order, until
// take answers false. Lists and records, which a batch carries as their text, have
// no literal and are passed over, as undefined cells are by take.
template <typename Take>
bool takeColumn(const dbrpc::ValueBatch& b, const Take& take) {
  // Returning true means that more batches are wanted, so a batch without columns does not end the
  // read.
  if (b.Cols.empty()) return true;
  const dbrpc::ValueColumn& col = b.Cols[0];
  // Counts valid rows only, since dense values are stored without gaps. If rows 0 and 2 are valid
  // and row 1 is not, they are denseAt(0) and denseAt(1); indexing by row number would read the
  // wrong cell.
  size_t dense = 0;
  // A cursor that only moves forward, which relies on the exceptions being in ascending row order,
  // and so passes over the list once for the whole batch.
  size_t exc = 0;
  for (int64_t row = 0; row < b.Rows; ++row) {
    if (col.valid(row)) {
      if (!take(col.denseAt(dense++))) return false;
      continue;
    }
    while (exc < col.Exceptions.size() && col.Exceptions[exc].Row < row) ++exc;
    // An invalid row with no exception entry of its own has no value to offer and is passed over.
    if (exc == col.Exceptions.size() || col.Exceptions[exc].Row != row || col.Exceptions[exc].NonScalar) continue;
    if (!take(col.Exceptions[exc].Value)) return false;
  }
  return true;
}

// An expression that reads the outer row, rewritten for the outer statement's
// records; empty when it cannot be. A join's constraint reads joined records, where
// every attribute stays under its table's alias, so there the text keeps its
// qualifiers (and a MY. or TARGET. scope, which names no one table, fails).
std::string outerSide(const ast::ExprPtr& e, const aliasIndex& idx, bool outerJoins) {
  // Also called for a join, where a successful result is not used: an empty text still tells that
  // the expression cannot be rewritten. For a single table `o.a + 1` becomes `a + 1`, while for a
  // join it stays `o.a + 1`.
  std::string text = stripSide(e, idx, 0);
  if (text.empty() || !outerJoins) return text;
  bool scoped = false;
  walkAST(e.get(), [&](const ast::Node* n) {
    scoped = scoped || (n->kind() == ast::NodeKind::AttributeReference &&
                        ast::As<ast::AttributeReference>(*n).Scope != ast::ScopeNone);
    return !scoped;
  });
  return scoped ? std::string() : e->String();
}

base::Result<ast::ExprPtr> parseOperand(const subPlan& plan, std::string_view text) {
  auto e = rovel::parser::ParseExpr(text);
  if (!e)
    return std::unexpected(
        base::Error::Wrap(kindText(plan.sub) + ": the outer operand " + base::Quote(text) + " did not parse", e.error()));
  return std::move(*e);
}

}  // namespace

// The name by which qualified references reach the statement's first table: its alias if it has
// one, else the table's own name. A statement with an empty From list falls back to Table.
std::string statementAlias(const Statement& s) {
  if (!s.From.empty() && !s.From[0].Alias.empty()) return s.From[0].Alias;
  if (!s.From.empty() && !s.From[0].Table.empty()) return s.From[0].Table;
  return s.Table;
}

// ---- Planning ----

base::Status refuseUnscalarInner(const Statement& s, const Subquery& sub) {
  // Must come first, as everything below reads through Inner.
  if (!sub.Inner) return std::unexpected(base::Error::New("a scalar subquery holds no SELECT"));
  const Statement& in = *sub.Inner;
  if (in.IsSetOp())
    return std::unexpected(base::Error::New("a scalar subquery combining SELECTs with UNION is not supported"));
  if (!in.GroupBy.empty())
    return std::unexpected(base::Error::New(
        "a scalar subquery names one value, so it cannot GROUP BY: grouping yields one row per group"));
  if (in.Items.size() != 1)
    return std::unexpected(base::Errorf("a scalar subquery names one value, and this one selects {}", in.Items.size()));
  if (!in.Items[0].GroupLevel())
    return std::unexpected(base::Error::New(
        "a scalar subquery names one value, so it has to be an aggregate -- COUNT, SUM, AVG, MIN or MAX -- which "
        "yields exactly one row whatever the table holds; a plain column yields one per row"));
  auto conj = conjunctsOf(in.Where);
  if (!conj) return std::unexpected(base::Error::Wrap("a scalar subquery's WHERE clause did not parse", conj.error()));
  const aliasIndex idx{{ast::LowerName(statementAlias(s)), 0}};
  for (const auto& c : *conj)
    if (sidesOf(c, idx) & sideBit(0))
      return std::unexpected(base::Errorf(
          "a scalar subquery that reads the outer row (`{}`) is not supported: it would name a different value for "
          "every row, which is a per-row aggregate rather than a constant",
          c->String()));
  return {};
}

// The gate for EXISTS and IN kinds. planSubquery calls it before anything else, and both
// planSubquery and inListColumn then dereference Inner relying on the null check made here.
base::Status refuseUnsupportedInner(const Subquery& sub) {
  const std::string k = kindText(sub);
  if (!sub.Inner) return std::unexpected(base::Error::New(k + ": the subquery holds no SELECT"));
  const Statement& in = *sub.Inner;
  if (in.IsSetOp())
    return std::unexpected(base::Error::New(k + ": a subquery combining SELECTs with UNION is not supported"));
  if (in.IsJoin())
    return std::unexpected(
        base::Error::New(k + ": a subquery that joins tables is not supported; the subquery reads one table"));
  if (!in.Subqueries.empty())
    return std::unexpected(base::Error::New(k + ": a subquery inside a subquery is not supported"));
  // GROUP BY or HAVING alone is enough to count as an aggregate, even when no selected item is
  // one.
  const bool aggregate = !in.GroupBy.empty() || !in.Having.empty() ||
                         std::any_of(in.Items.begin(), in.Items.end(), [](const SelectItem& i) { return i.GroupLevel(); });
  if (aggregate)
    return std::unexpected(base::Errorf(
        "{}: an aggregate subquery is not supported; {} asks whether a row matches, not what the matching rows add up to",
        k, k));
  if (in.Limit > 0)
    return std::unexpected(base::Error::New(
        k + ": LIMIT inside a subquery is not supported; it would decide WHICH rows the predicate is drawn from, which "
            "no order makes well defined"));
  if (!in.OrderBy.empty())
    return std::unexpected(base::Error::New(
        k + ": ORDER BY inside a subquery is not supported; a predicate asks what the subquery matches, not in what "
            "order"));
  if (!in.AsOf.empty())
    return std::unexpected(base::Error::New(
        k + ": a subquery cannot name its own AS OF instant; a statement reads every table at one instant"));
  if (!in.Qualify.empty()) return std::unexpected(base::Error::New(k + ": QUALIFY inside a subquery is not supported"));
  return {};
}

// Returns the bare attribute name that IN or NOT IN matches against. The tests go from the count
// to the kind of the single item, so each refusal can say what was wrong; Items[0] is read only
// once there is exactly one item.
base::Result<std::string> inListColumn(const Subquery& sub) {
  const std::string k = kindText(sub);
  const Statement& in = *sub.Inner;
  if (in.Items.size() != 1)
    return std::unexpected(base::Errorf(
        "{}: the subquery must select exactly one column to match against, and this one selects {}", k,
        in.Items.size()));
  const SelectItem& it = in.Items[0];
  if (it.Star)
    return std::unexpected(base::Error::New(k + ": the subquery must select the one column to match against, not `*`"));
  if (!it.Window.empty() || it.Bucket || it.GroupLevel())
    return std::unexpected(base::Error::New(k + ": the subquery must select a plain column to match against"));
  if (!it.Expr.empty() || it.Col.empty())
    return std::unexpected(
        base::Error::New(k + ": the subquery must select a plain attribute to match against, not an expression"));
  return it.Col;
}

// Splits `o.id == s.ref`, written either way round, into the outer key and the inner key. In the
// result, ok stays false for any other shape, and the caller words the refusal.
correlatingEquality splitCorrelatingEquality(const ast::ExprPtr& conjunct, const aliasIndex& aliases,
                                              bool outerJoins) {
  // Parentheses around the whole condition are looked through, so `(o.id == s.ref)` is accepted as
  // well.
  const ast::Node* u = unwrapParens(conjunct.get());
  if (u == nullptr || u->kind() != ast::NodeKind::BinaryOp) return {};
  const auto& b = ast::As<ast::BinaryOp>(*u);
  if (b.Op != ast::BinaryOperator::Eq) return {};
  // Each side must read exactly one of the two rows. In `o.a + s.b == s.c` the left side has both
  // bits set, matches neither arrangement below and is turned away.
  const sideMask l = sidesOf(b.Left, aliases);
  const sideMask r = sidesOf(b.Right, aliases);
  const ast::ExprPtr* outer = nullptr;
  const ast::ExprPtr* inner = nullptr;
  if (l == sideBit(0) && r == sideBit(1)) {
    outer = &b.Left;
    inner = &b.Right;
  } else if (l == sideBit(1) && r == sideBit(0)) {
    outer = &b.Right;
    inner = &b.Left;
  } else {
    return {};
  }
  correlatingEquality eq{outerSide(*outer, aliases, outerJoins), stripSide(*inner, aliases, 1), false};
  // An empty text means that the side could not be rewritten for its own table's records, so both
  // are needed.
  eq.ok = !eq.outerKey.empty() && !eq.innerKey.empty();
  return eq;
}

base::Error refuseSubqueryTerm(const Subquery& sub, std::string_view conjunct, std::string_view reason) {
  return base::Errorf("{}: the subquery's condition `{}` is not supported: {}", kindText(sub), conjunct, reason);
}

// Sorts the conjuncts of the inner WHERE by the rows they read: inner-only ones filter the inner
// table, outer-only ones move to the outer WHERE, and one equality between the two supplies the
// keys. For `s.x > 1 && o.y < 2 && o.id == s.ref` that gives innerWhere from x, outerWhere from y,
// and the keys id and ref. No table is read here.
base::Result<subPlan> planSubquery(const Statement& s, const Subquery& sub) {
  VELMAR_TRY(refuseUnsupportedInner(sub));
  const Statement& in = *sub.Inner;
  const std::string k = kindText(sub);
  const std::string outerAlias = statementAlias(s);
  const std::string innerAlias = statementAlias(in);
  // Every table of an outer join is part of the outer row.
  aliasIndex idx{{ast::LowerName(outerAlias), 0}};
  if (s.IsJoin())
    for (const auto& ref : tableRefs(s)) idx.emplace(ast::LowerName(ref.Alias), 0);
  // Has to be checked before the inner alias is added: emplace leaves an existing entry alone, so
  // a shared name would keep side 0 and the subquery's own references would count as outer ones.
  if (idx.contains(ast::LowerName(innerAlias)))
    return std::unexpected(base::Errorf(
        "the subquery's table is named {}, the same as the outer query's, so a qualified reference could not say "
        "which one it means; give one of them an alias, e.g. `FROM {} s`",
        base::Quote(innerAlias), in.Table));
  subPlan plan;
  plan.sub = sub;
  plan.innerTable = in.Table;
  plan.innerAlias = innerAlias;
  idx.emplace(ast::LowerName(innerAlias), 1);
  auto conj = conjunctsOf(in.Where);
  if (!conj) return std::unexpected(base::Error::Wrap(k + ": the subquery's WHERE clause did not parse", conj.error()));
  std::vector<std::string> innerFilters;
  std::vector<std::string> outerFilters;
  bool correlates = false;
  for (const auto& c : *conj) {
    const sideMask m = sidesOf(c, idx);
    const std::string written = c->String();
    // A condition that reads neither row, such as `1 == 2`, has an empty mask and goes with the
    // inner filters, where it decides whether the subquery matches anything.
    if (m == 0 || m == sideBit(1)) {
      std::string t = stripSide(c, idx, 1);
      if (t.empty())
        return std::unexpected(
            refuseSubqueryTerm(sub, written, "it could not be rewritten into a constraint on " + plan.innerTable));
      innerFilters.push_back(std::move(t));
    } else if (m == sideBit(0)) {
      if (negated(sub.Kind))
        return std::unexpected(base::Errorf(
            "{}: the subquery's condition `{}` reads only the outer row, which inside a negated subquery means `NOT "
            "({} AND <the subquery matched>)` -- a disjunction that no filter can express. Write it outside the "
            "subquery, where it says what it looks like",
            k, written, written));
      // Allowed for EXISTS and IN only: there the outer row has to meet this condition as well as
      // the match, so it can stand as a further term of the outer WHERE.
      std::string t = outerSide(c, idx, s.IsJoin());
      if (t.empty())
        return std::unexpected(refuseSubqueryTerm(
            sub, written, "it reads the outer row in a way this cannot rewrite into a constraint on it"));
      outerFilters.push_back(std::move(t));
    } else {
      correlatingEquality eq = splitCorrelatingEquality(c, idx, s.IsJoin());
      if (!eq.ok)
        return std::unexpected(refuseSubqueryTerm(
            sub, written,
            "it relates the two tables by something other than an equality, which would pair every row with every "
            "row"));
      // The plan has room for one pair of keys and the membership test compares a single value, so
      // a second equality is refused rather than dropped.
      if (correlates)
        return std::unexpected(base::Error::New(
            k + ": the subquery correlates on more than one equality, which is not supported yet; correlate on one "
                "attribute"));
      correlates = true;
      plan.outerKey = std::move(eq.outerKey);
      plan.innerKey = std::move(eq.innerKey);
    }
  }
  plan.innerWhere = joinAnd(innerFilters);
  plan.outerWhere = joinAnd(outerFilters);
  // For IN and NOT IN the keys are the operand and the selected column. A correlating equality
  // would have filled the same two fields, so having both is refused before they are overwritten.
  if (sub.Kind == SubIn || sub.Kind == SubNotIn) {
    VELMAR_ASSIGN_OR_RETURN(std::string col, inListColumn(sub));
    if (correlates)
      return std::unexpected(base::Error::New(
          k + ": the subquery both selects a column to match and correlates on an equality in its WHERE; write one or "
              "the other"));
    plan.outerKey = sub.Expr;
    plan.innerKey = std::move(col);
  }
  // An EXISTS without a correlating equality leaves both keys unset, and is then answered by
  // whether a single inner row exists.
  return plan;
}

// Planning everything up front means that an unsupported predicate is refused before the inner
// table of any other predicate is read. Scalar subqueries are passed over, as they become literals
// instead of plans.
base::Result<std::vector<subPlan>> planSubqueries(const Statement& s) {
  std::vector<subPlan> plans;
  for (const auto& sub : s.Subqueries) {
    if (sub.Kind == SubScalar) continue;
    VELMAR_ASSIGN_OR_RETURN(subPlan p, planSubquery(s, sub));
    plans.push_back(std::move(p));
  }
  return plans;
}

// ---- Resolution ----

base::Status Executor::resolveSubqueries(Statement& s) {
  if (s.Subqueries.empty()) return {};
  // Runs first because it rewrites s.Where, which is copied into the terms below, and takes the
  // scalar entries out of the list. If nothing else remains, the statement is already finished at
  // the early return after planning.
  VELMAR_TRY(foldScalarSubqueries(s));
  VELMAR_ASSIGN_OR_RETURN(std::vector<subPlan> plans, planSubqueries(s));
  if (plans.empty()) return {};
  std::vector<std::string> terms;
  if (!blank(s.Where)) terms.push_back(s.Where);
  for (const auto& plan : plans) {
    if (!plan.outerWhere.empty()) terms.push_back(plan.outerWhere);
    VELMAR_ASSIGN_OR_RETURN(std::string term, subqueryTerm(plan, s.AsOf));
    // An empty term stands for a predicate that holds for every outer row, so nothing is added for
    // it.
    if (!term.empty()) terms.push_back(std::move(term));
  }
  s.Where = joinAnd(terms);
  // Reached only when every predicate has been answered. An error above returns with the remaining
  // subqueries still listed, although scalar values already folded into Where stay there.
  s.Subqueries.clear();
  return {};
}

base::Status Executor::foldScalarSubqueries(Statement& s) {
  // Goes from the back so that erasing entry i shifts only entries already visited. The test
  // decrements after comparing, which lets the unsigned index reach 0 and stop without wrapping
  // into the body.
  for (size_t i = s.Subqueries.size(); i-- > 0;) {
    if (s.Subqueries[i].Kind != SubScalar) continue;
    const Subquery sub = s.Subqueries[i];  // Exec of the inner statement must not see the list move
    VELMAR_ASSIGN_OR_RETURN(std::string lit, scalarLiteral(s, sub));
    // Each pass rewrites the text left by the one before, so several scalar subqueries in one
    // WHERE are replaced one after another.
    VELMAR_ASSIGN_OR_RETURN(s.Where, foldPlaceholder(s.Where, sub.Placeholder, lit));
    s.Subqueries.erase(s.Subqueries.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {};
}

// Runs the inner SELECT as an ordinary statement and turns its single cell into literal text. No
// row, an aggregate over nothing and a value without a literal form all become `undefined`; more
// than one row or column is an error.
base::Result<std::string> Executor::scalarLiteral(const Statement& s, const Subquery& sub) {
  VELMAR_TRY(refuseUnscalarInner(s, sub));
  // A statement reads every table at one instant: the inner one at the outer's.
  Statement& in = *sub.Inner;
  // An instant named by the inner statement itself is kept; only a missing one is filled in from
  // the outer statement.
  const bool atOuter = in.AsOf.empty() && !s.AsOf.empty();
  if (atOuter) in.AsOf = s.AsOf;
  auto r = Exec(in);
  // Undone before the result is looked at, so the inner statement is restored on failure too. It
  // is reached through a pointer, and an instant left behind would be taken for its own on the
  // next run.
  if (atOuter) in.AsOf.clear();
  if (!r) return std::unexpected(base::Error::Wrap("a scalar subquery over " + sub.Inner->Table, r.error()));
  if (r->Rows.empty()) return std::string("undefined");
  if (r->Rows.size() > 1)
    return std::unexpected(
        base::Errorf("a scalar subquery must name ONE value and this one returned {} rows", r->Rows.size()));
  // Also covers a result without projected records or with a null one, so the dereference below
  // has a record to read.
  if (!r->Projected || r->Projected->size() != 1 || r->Columns.size() != 1 || !(*r->Projected)[0])
    return std::unexpected(
        base::Errorf("a scalar subquery must name ONE value and this one returned {} columns", r->Columns.size()));
  const rovel::Value v = (*r->Projected)[0]->EvaluateAttr(r->Columns[0]);
  // An aggregate over no values shows an empty cell: there is no value to name.
  if (v.IsString() && v.StringView().empty() && !r->Rows[0].empty() && r->Rows[0][0].empty())
    return std::string("undefined");
  auto [lit, ok] = literalOf(v);
  if (!ok) return std::string("undefined");
  return lit;
}

// Turns a plan into one condition on the outer row. With inner keys 1 and 2 and outer key id, IN
// or a correlated EXISTS becomes a member() test of id against the list of 1 and 2, and the
// negated kinds become its negation.
base::Result<std::string> Executor::subqueryTerm(const subPlan& plan, std::string_view asOf) {
  if (!plan.correlated()) return uncorrelatedTerm(plan, asOf);
  VELMAR_ASSIGN_OR_RETURN(std::vector<std::string> lits, innerKeyLiterals(plan, asOf));
  const bool neg = negated(plan.sub.Kind);
  // With no inner keys nothing can match: a positive predicate is false for every row, and a
  // negated one holds for every row and so adds no term.
  if (lits.empty()) return std::string(neg ? "" : "false");
  VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr key, parseOperand(plan, plan.outerKey));
  std::vector<ast::ExprPtr> elems;
  elems.reserve(lits.size());
  for (const auto& l : lits) {
    // The keys come as literal text and are parsed back into nodes, so the list is built as a tree
    // and quoting is left to the printer.
    auto e = rovel::parser::ParseExpr(l);
    if (!e) return std::unexpected(base::Error::Wrap(kindText(plan.sub) + ": an inner key", e.error()));
    elems.push_back(std::move(*e));
  }
  const ast::FunctionCall call(
      "member", std::vector<ast::ExprPtr>{std::move(key), std::make_shared<ast::ListLiteral>(std::move(elems))});
  // A negated test keeps outer rows whose key is undefined: member() is then
  // undefined, which is not identical to true.
  if (neg) return "!(" + call.String() + " =?= true)";
  return call.String();
}

// One row is enough to decide existence, hence the limit of 1. A found row makes EXISTS add no
// term and NOT EXISTS false; an empty result does the reverse.
base::Result<std::string> Executor::uncorrelatedTerm(const subPlan& plan, std::string_view asOf) {
  // Read as the outer statement's own reads are: at its instant, or through the
  // open transaction on the table, so the test sees the transaction's writes.
  auto rows = queryAdsAsOf(plan.innerTable, plan.innerWhere, 1, asOf);
  if (!rows)
    return std::unexpected(base::Error::Wrap(kindText(plan.sub) + " over " + plan.innerTable, rows.error()));
  const bool found = !rows->empty();
  if (plan.sub.Kind == SubNotExists) return std::string(found ? "false" : "");
  return std::string(found ? "" : "false");
}

// Collects the distinct inner keys as literal texts, in the order in which they are first seen.
// Both ways of reading feed the same take function, so duplicates, missing values and the limit
// are treated alike whichever one is used.
base::Result<std::vector<std::string>> Executor::innerKeyLiterals(const subPlan& plan, std::string_view asOf) {
  const size_t limit = static_cast<size_t>(maxInListValues());
  std::vector<std::string> lits;
  std::unordered_set<std::string> seen;
  bool overflow = false;
  // False once a distinct literal past the limit arrived.
  const auto take = [&](const rovel::Value& v) {
    auto [lit, ok] = literalOf(v);
    // A value without a literal, such as an undefined one, is left out but does not stop the read.
    // An undefined inner key therefore has no effect on NOT IN here, unlike NULL in standard SQL.
    if (!ok || seen.contains(lit)) return true;
    // Tested after the duplicate check, so only a new value can overflow. With a limit of 2, the
    // keys 1, 1, 2 pass and a following 3 stops the read; exactly as many distinct keys as the
    // limit are fine.
    if (lits.size() >= limit) {
      overflow = true;
      return false;
    }
    seen.insert(lit);
    lits.push_back(std::move(lit));
    return true;
  };
  const auto wrap = [&](const base::Error& err) {
    return base::Error::Wrap(kindText(plan.sub) + " over " + plan.innerTable, err);
  };
  // Whole records where the typed value stream cannot see what the statement
  // must: the table at the outer statement's instant, the open transaction's
  // writes, an archive's rows.
  const auto fromRecords = [&]() -> base::Status {
    auto recs = queryAdsAsOf(plan.innerTable, plan.innerWhere, 0, asOf);
    if (!recs) return std::unexpected(wrap(recs.error()));
    for (const auto& r : *recs)
      if (!take(r->EvaluateAttr(plan.innerKey))) break;
    // Stopping early on overflow still counts as success here, because the flag is looked at once
    // for both ways of reading further down.
    return {};
  };
  if (!asOf.empty() || txReads(plan.innerTable) || isArchive(plan.innerTable)) {
    VELMAR_TRY(fromRecords());
  } else {
    // Asks for the key attribute alone instead of whole records. The callback's false, given once
    // a key past the limit arrives, tells the stream to stop.
    base::Status st = dbrpc::QueryValuesStreamOpts(
        c, ctx(), plan.innerTable, constraintOf(plan.innerWhere), 0, false, {plan.innerKey}, {},
        [&](const dbrpc::ValueBatch& b) { return takeColumn(b, take); });
    // A server that cannot send value batches is no failure: the keys are read again from whole
    // records. Anything already collected is dropped first, so the list comes from one read only.
    // Other errors are wrapped with the predicate and table.
    if (!st && base::Is(st.error(), dbrpc::ErrNoValueBatches)) {
      lits.clear();
      seen.clear();
      st = fromRecords();
    } else if (!st) {
      st = std::unexpected(wrap(st.error()));
    }
    if (!st) return std::unexpected(st.error());
  }
  // A cut-off list must not be used: IN would miss matching rows and NOT IN would let through rows
  // that do match. The error keeps ErrSubqueryKeySetTooLarge as its cause, so it can be recognised
  // without comparing the message.
  if (overflow)
    return std::unexpected(base::Error::WithCauses(
        fmt::format("{}: {} over {} matches more than {} distinct {} values, which is too many to inline into the "
                    "outer query's constraint; narrow the subquery's WHERE clause, or point this session at a store "
                    "that serves wire-form joined rows",
                    ErrSubqueryKeySetTooLarge.message(), kindText(plan.sub), plan.innerTable, limit, plan.innerKey),
        {ErrSubqueryKeySetTooLarge}));
  return lits;
}

}  // namespace repl
