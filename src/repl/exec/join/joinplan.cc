// Join planning: validation of a join statement's texts, placing conjuncts on
// sides, steps and post filters, equalities, windows and attribute lists.
#include "repl/exec/join/joinplan.h"

#include <algorithm>
#include <bit>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/collections/vm/query.h"

namespace repl {

namespace ast = rovel::ast;

namespace {

// Rewrites deeper than this give up: the conjunct is then kept whole (not pushed),
// which is still correct, and no tree of any depth can exhaust the stack.
constexpr int kMaxRewriteDepth = 1000;

// Empty text counts as blank. Callers test this before parsing, so an absent clause is treated as
// no condition and not as a syntax error.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A null tree prints as empty text, which is how stripSide reports a failed rewrite to its
// callers.
std::string printed(const ast::ExprPtr& e) { return e ? e->String() : std::string(); }

// Both parts get parentheses because either may hold an operator that binds more loosely than &&.
// Joining a || b with c must give (a || b) && (c), not a || b && c.
std::string andText(const std::string& old, const std::string& text) {
  if (old.empty()) return text;
  return "(" + old + ") && (" + text + ")";
}

// The index of the one side in the mask, or -1 for none or several: 0b100 gives 2, while 0 and
// 0b011 both give -1. A constant conjunct is therefore treated like one that spans sides.
int soleSide(sideMask m) { return std::popcount(m) == 1 ? std::countr_zero(m) : -1; }

// The tree of a constraint text, parsed and compiled as a query is.
base::Result<ast::ExprPtr> parseConstraint(std::string_view text) {
  auto q = rovel::vm::Parse(text);
  if (!q) return std::unexpected(q.error());
  return (*q)->Expr();
}

// Tells whether MY. or TARGET. occurs anywhere in the tree. After the first hit the visitor
// returns false for the nodes still on the stack, so their children are skipped.
bool hasScopedSides(const ast::ExprPtr& e) {
  bool found = false;
  walkAST(e.get(), [&](const ast::Node* n) {
    if (found) return false;
    if (n->kind() == ast::NodeKind::AttributeReference) {
      const auto s = ast::As<ast::AttributeReference>(*n).Scope;
      if (s == ast::ScopeMy || s == ast::ScopeTarget) found = true;
    }
    return !found;
  });
  return found;
}

// Rebuilds e with each node offered to `leaf` first: a leaf answer (handled set)
// replaces the node (null: the rewrite fails); unhandled nodes of the known shapes
// are rebuilt from their rewritten parts, any other shape fails.
ast::ExprPtr rebuild(const ast::ExprPtr& e, int depth,
                     const std::function<ast::ExprPtr(const ast::ExprPtr&, bool*)>& leaf) {
  if (!e) return nullptr;
  if (depth > kMaxRewriteDepth) return nullptr;
  bool handled = false;
  ast::ExprPtr r = leaf(e, &handled);
  if (handled) return r;
  // A child that is absent stays null and leaves ok alone; only a child whose rewrite failed
  // clears it. Mixing the two up would either refuse nodes with optional parts or build nodes with
  // holes in them.
  const auto sub = [&](const ast::ExprPtr& c, bool* ok) -> ast::ExprPtr {
    if (!c) return nullptr;
    ast::ExprPtr x = rebuild(c, depth + 1, leaf);
    if (!x) *ok = false;
    return x;
  };
  bool ok = true;
  switch (e->kind()) {
    // Literals are shared with the original tree instead of copied.
    case ast::NodeKind::StringLiteral:
    case ast::NodeKind::IntegerLiteral:
    case ast::NodeKind::RealLiteral:
    case ast::NodeKind::BooleanLiteral:
    case ast::NodeKind::UndefinedLiteral:
    case ast::NodeKind::ErrorLiteral: return e;
    case ast::NodeKind::ParenExpr: {
      const auto& p = ast::As<ast::ParenExpr>(*e);
      auto in = sub(p.Inner, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::ParenExpr>(std::move(in));
    }
    case ast::NodeKind::ConditionalExpr: {
      const auto& c = ast::As<ast::ConditionalExpr>(*e);
      auto a = sub(c.Condition, &ok);
      auto b = sub(c.TrueExpr, &ok);
      auto d = sub(c.FalseExpr, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::ConditionalExpr>(std::move(a), std::move(b), std::move(d));
    }
    case ast::NodeKind::SubscriptExpr: {
      const auto& s = ast::As<ast::SubscriptExpr>(*e);
      auto a = sub(s.Container, &ok);
      auto b = sub(s.Index, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::SubscriptExpr>(std::move(a), std::move(b));
    }
    case ast::NodeKind::ListLiteral: {
      std::vector<ast::ExprPtr> els;
      // A failed element still pushes its null, but the check after the loop discards the whole
      // list.
      for (const auto& x : ast::As<ast::ListLiteral>(*e).Elements) els.push_back(sub(x, &ok));
      if (!ok) return nullptr;
      return std::make_shared<ast::ListLiteral>(std::move(els));
    }
    case ast::NodeKind::FunctionCall: {
      const auto& f = ast::As<ast::FunctionCall>(*e);
      std::vector<ast::ExprPtr> args;
      for (const auto& x : f.Args) args.push_back(sub(x, &ok));
      if (!ok) return nullptr;
      return std::make_shared<ast::FunctionCall>(f.Name, std::move(args));
    }
    case ast::NodeKind::UnaryOp: {
      const auto& u = ast::As<ast::UnaryOp>(*e);
      auto a = sub(u.Operand, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::UnaryOp>(u, std::move(a));
    }
    case ast::NodeKind::ElvisExpr: {
      const auto& v = ast::As<ast::ElvisExpr>(*e);
      auto a = sub(v.Left, &ok);
      auto b = sub(v.Right, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::ElvisExpr>(std::move(a), std::move(b));
    }
    case ast::NodeKind::BinaryOp: {
      const auto& b = ast::As<ast::BinaryOp>(*e);
      auto l = sub(b.Left, &ok);
      auto r = sub(b.Right, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::BinaryOp>(b, std::move(l), std::move(r));
    }
    // The leaf has already been offered this node, so an alias.attr pair can be replaced as a unit
    // before the alias is reached as a bare name.
    case ast::NodeKind::SelectExpr: {
      const auto& s = ast::As<ast::SelectExpr>(*e);
      auto base = sub(s.Record, &ok);
      if (!ok) return nullptr;
      return std::make_shared<ast::SelectExpr>(std::move(base), s.Attr);
    }
    // Failing on an unlisted shape makes the callers fall back, where passing it on unchanged
    // could leave names inside it that were not rewritten.
    default: return nullptr;
  }
}

// The expression as the joined record evaluates it (MY. and TARGET. read sides 0
// and 1), compiled.
rovel::Expr compileKept(const ast::ExprPtr& e, const std::vector<std::string>& aliases) {
  return mustCompile(aliasScopes(e, aliases));
}

// The text the store is sent for a kept term: MY. and TARGET. already read as
// the first and second table, since the store evaluates the text against the
// joined record, where those scopes would name no table.
std::string keptText(const ast::ExprPtr& e, const std::vector<std::string>& aliases) {
  // If the scopes cannot be rewritten the text is sent as written.
  const ast::ExprPtr scoped = aliasScopes(e, aliases);
  return printed(scoped ? scoped : e);
}

// The state of one planning run. The tables and the alias index are filled first and define the
// side numbers that everything else uses; the plan then grows through planStep, planBands,
// planWhere and planProjection. The statement is held by reference, and run changes its ORDER BY
// items.
struct planner {
  Statement& s;
  std::vector<TableRef> tables;
  aliasIndex idx;
  joinPlan plan;

  std::string alias(int side) const { return tables[static_cast<size_t>(side)].Alias; }

  // post and postSrc grow together, so entry i of one is the compiled form of entry i of the
  // other.
  void keepPost(const ast::ExprPtr& c) {
    plan.post.push_back(compileKept(c, plan.aliases()));
    plan.postSrc.push_back(keptText(c, plan.aliases()));
  }

  void pushTo(int side, const ast::ExprPtr& c) {
    // A side is scanned before it is joined, so its records have no alias level: a.x > 3 must
    // reach side a as x > 3.
    const std::string text = stripSide(c, idx, side);
    if (text.empty()) {
      keepPost(c);
      return;
    }
    auto& w = plan.sides[static_cast<size_t>(side)].where;
    w = andText(w, text);
  }

  base::Status planStep(size_t j) {
    joinStep& st = plan.steps[j];
    auto conj = conjunctsOf(s.Joins[j].On);
    if (!conj) return std::unexpected(conj.error());
    // All sides up to and including this step's own. For side 2 this is (0b100 << 1) - 1 = 0b111,
    // so a reference to side 3 is caught as joined later.
    const sideMask upTo = (sideBit(st.side) << 1) - 1;
    for (const auto& c : *conj) {
      const sideMask m = sidesOf(c, idx);
      if (const sideMask later = m & ~upTo; later != 0)
        return std::unexpected(base::Errorf(
            "{} {} ON reads {}, which is joined later; an ON clause may only refer to the tables above it",
            JoinKindString(st.kind), alias(st.side), plan.aliasesIn(later)));
      const int d = soleSide(m);
      // Under a LEFT JOIN a conjunct on the joined side may narrow its scan, but one that reads an
      // earlier side alone must stay a condition of the step. In a LEFT JOIN b ON a.x == 1 && b.y
      // == 2, filtering a by a.x would remove rows that have to come out without a partner.
      if (d >= 0 && (d == st.side || st.kind != JoinLeft)) {
        pushTo(d, c);
      } else {
        st.cond.push_back(compileKept(c, plan.aliases()));
        st.condSrc.push_back(keptText(c, plan.aliases()));
      }
    }
    // This adds key pairs and takes nothing out of cond. An equality that extractEqui passes over
    // is still tested as an ordinary condition.
    extractEqui(st, *conj);
    return {};
  }

  // Finds the equalities usable as join keys: one operand reads the joined side alone, the other
  // at least one earlier side and not the joined one. For side b, b.k == a.k + 1 qualifies in
  // either order, while b.k == a.k + b.x does not, since its right operand cannot be computed
  // before b is read.
  void extractEqui(joinStep& st, const std::vector<ast::ExprPtr>& conj) {
    const sideMask e = sideBit(st.side);
    for (const auto& c : conj) {
      const ast::Node* u = unwrapParens(c.get());
      if (u == nullptr || u->kind() != ast::NodeKind::BinaryOp) continue;
      const auto& b = ast::As<ast::BinaryOp>(*u);
      if (b.Op != ast::BinaryOperator::Eq) continue;
      const sideMask l = sidesOf(b.Left, idx);
      const sideMask r = sidesOf(b.Right, idx);
      ast::ExprPtr acc;
      ast::ExprPtr fresh;
      sideMask accMask = 0;
      if (r == e && l != 0 && (l & e) == 0) {
        acc = b.Left, fresh = b.Right, accMask = l;
      } else if (l == e && r != 0 && (r & e) == 0) {
        acc = b.Right, fresh = b.Left, accMask = r;
      } else {
        continue;
      }
      // The two operands are evaluated on different records. The new side's operand sees that
      // side's own record and loses its alias; the earlier one sees the joined record and keeps
      // it.
      const std::string stripped = stripSide(fresh, idx, st.side);
      if (stripped.empty()) continue;
      // MY. and TARGET. are turned into aliases first, because the joined record is addressed by
      // alias.
      const ast::ExprPtr accKept = aliasScopes(acc, plan.aliases());
      if (!accKept) continue;
      auto accExpr = rovel::ParseExpr(printed(accKept));
      auto sideExpr = rovel::ParseExpr(stripped);
      if (!accExpr || !sideExpr) continue;
      st.equi.push_back(equiPair{std::move(*accExpr), std::move(*sideExpr)});
      // The last text is filled only when the earlier operand reads side 0 and nothing else; a key
      // from any later side leaves it empty.
      st.equiSrc.push_back(
          equiText{printed(acc), stripped, accMask == sideBit(0) ? stripSide(acc, idx, 0) : std::string()});
      if (st.batchAttr.empty()) {
        // The first equality whose new-side operand is a plain attribute supplies the batch
        // attribute. b.k == a.k gives k, whereas b.k + 1 == a.k gives none and leaves the place to
        // a later equality.
        const qualifiedName q = qualifiedRefOf(unwrapParens(fresh.get()), idx);
        if (q.ok && q.side == st.side) st.batchAttr = q.attr;
      }
    }
  }

  // Parses one part of a BETWEEN. The label is empty for the windowed attribute and names the
  // bound otherwise, so the error can point at the part at fault.
  base::Result<ast::ExprPtr> parseBandExpr(std::string_view label, std::string_view raw, std::string_view text) {
    const std::string lab = label.empty() ? std::string() : " " + std::string(label);
    auto conj = conjunctsOf(text);
    if (!conj) return std::unexpected(base::Errorf("BETWEEN:{} `{}` in `{}`: {}", lab, text, raw, conj.error().message()));
    // Blank text gives no conjunct and x && y gives two; both are refused, so the caller gets
    // exactly one tree.
    if (conj->size() != 1)
      return std::unexpected(base::Errorf("BETWEEN:{} `{}` in `{}`: is not a single expression", lab, text, raw));
    return (*conj)[0];
  }

  base::Status planBands(size_t j) {
    joinStep& st = plan.steps[j];
    const std::string a = alias(st.side);
    const char* kind = JoinKindString(st.kind);
    for (const auto& band : s.Joins[j].Bands) {
      VELMAR_ASSIGN_OR_RETURN(auto attr, parseBandExpr("", band.Raw, band.Attr));
      // The left side must be written as an alias and an attribute. TARGET.t is refused even when
      // it would mean the same table, because qualifiedRefOf recognises aliases only.
      const qualifiedName q = qualifiedRefOf(unwrapParens(attr.get()), idx);
      if (!q.ok || q.side != st.side)
        return std::unexpected(base::Errorf(
            "{} {} ON: `{}` windows {}, but BETWEEN windows one attribute of {} -- the table the JOIN folds in -- "
            "so its left side is written `{}.<attribute>`",
            kind, a, band.Raw, band.Attr, a, a));
      VELMAR_ASSIGN_OR_RETURN(auto lo, parseBandExpr("lower bound", band.Raw, band.Lo));
      VELMAR_ASSIGN_OR_RETURN(auto hi, parseBandExpr("upper bound", band.Raw, band.Hi));
      // Here the joined side itself is excluded too, unlike in planStep. For side 2 the mask is
      // ~0b011, so a bound may read sides 0 and 1 and nothing else.
      const sideMask notAbove = ~(sideBit(st.side) - 1);
      for (const auto& [label, bound] : {std::pair{"lower bound", &lo}, std::pair{"upper bound", &hi}}) {
        if (const sideMask bad = sidesOf(*bound, idx) & notAbove; bad != 0)
          return std::unexpected(base::Errorf(
              "{} {} ON: the {} of `{}` reads {}; a window's ends are fixed before {} is reached, so they may only "
              "read the tables above it",
              kind, a, label, band.Raw, plan.aliasesIn(bad), a));
      }
      const auto names = plan.aliases();
      // The compiled window keeps its aliases for use on joined records. The JoinBand added below
      // carries the bare attribute name and the bounds as written, and both lists stay in step.
      st.band.push_back(bandPred{compileKept(attr, names), compileKept(lo, names), compileKept(hi, names), band.Raw});
      JoinBand jb;
      jb.Attr = q.attr;
      jb.Lo = band.Lo;
      jb.Hi = band.Hi;
      st.bandSrc.push_back(std::move(jb));
    }
    return {};
  }

  // Gives each WHERE conjunct to the scan of the one side it reads, where that keeps its meaning,
  // and to the post filters otherwise.
  base::Status planWhere() {
    auto conj = conjunctsOf(s.Where);
    if (!conj) return std::unexpected(conj.error());
    for (const auto& c : *conj) {
      const int d = soleSide(sidesOf(c, idx));
      // WHERE applies after a LEFT JOIN has filled in missing partners. For a LEFT JOIN b with
      // WHERE b.x == 1, filtering b beforehand would turn failing pairs into unmatched a rows that
      // survive, so the conjunct has to wait.
      if (d >= 0 && !plan.nullExtendable(d)) {
        pushTo(d, c);
      } else {
        keepPost(c);
      }
    }
    return {};
  }

  // Works out which attributes each side has to deliver by walking the statement's texts. Whenever
  // a text or item does not reveal what it reads, all sides are marked whole, since fetching too
  // much is harmless and a missing attribute would read as undefined.
  void planProjection() {
    const size_t n = plan.sides.size();
    std::vector<bool> whole(n, false);
    // taken holds lower-case names so that a.K and a.k are fetched once; names keeps the first
    // spelling in the order met.
    std::vector<std::set<std::string, std::less<>>> taken(n);
    std::vector<std::vector<std::string>> names(n);
    const auto allWhole = [&] { std::fill(whole.begin(), whole.end(), true); };
    const std::vector<std::string> aliases = plan.aliases();
    const auto gather = [&](std::string_view text) {
      if (blank(text)) return;
      auto tree = parseConstraint(text);
      if (!tree) {
        allWhole();
        return;
      }
      // MY. and TARGET. read sides 0 and 1, so they are delivered as those sides'.
      const ast::ExprPtr scoped = aliasScopes(*tree, aliases);
      // Descends until it meets alias.attr and stops there, so for a.x.y only the attribute x is
      // asked of side a.
      walkAST(scoped.get(), [&](const ast::Node* node) {
        const qualifiedName q = qualifiedRefOf(node, idx);
        if (!q.ok) return true;
        const auto side = static_cast<size_t>(q.side);
        if (taken[side].insert(ast::LowerName(q.attr)).second) names[side].push_back(q.attr);
        return false;
      });
    };
    // The star of COUNT(*) reads no attribute, so only the filter counts then.
    const auto gatherCall = [&](const AggCall& a) {
      if (!a.Arg.empty() && a.Arg != "*") gather(a.Arg);
      gather(a.Filter);
    };
    for (const auto& it : s.Items) {
      if (it.Star) {
        // A bare star needs all sides whole, while b.* needs just b; other sides can still be
        // narrowed.
        if (it.Col.empty()) {
          allWhole();
        } else if (auto f = idx.find(ast::LowerName(it.Col)); f != idx.end()) {
          whole[static_cast<size_t>(f->second)] = true;
        }
        continue;
      }
      if (!it.Agg.empty() && !it.Bucket && it.Window.empty()) {
        // A lone aggregate reads its argument (a qualified attribute in a
        // join) and its filter, nothing else of the row.
        gatherCall(AggCall{it.Agg, it.Col, it.AggFilter, it.AggArgExpr, it.AggParam});
        continue;
      }
      // Without expression text there is nothing to walk, so nothing can be ruled out.
      if (it.Expr.empty()) {
        allWhole();
        continue;
      }
      gather(it.Expr);
      for (const auto& a : it.Aggs) gatherCall(a);
    }
    // The clauses are walked in full, including conjuncts already pushed to a side.
    gather(s.Where);
    for (const auto& j : s.Joins) {
      gather(j.On);
      for (const auto& b : j.Bands) {
        gather(b.Attr);
        gather(b.Lo);
        gather(b.Hi);
      }
    }
    // Aliases of select items were replaced by their expressions earlier in run, so most named
    // sort terms can be walked here.
    for (const auto& t : s.OrderBy) {
      if (t.Item.Expr.empty()) {
        allWhole();
      } else {
        gather(t.Item.Expr);
      }
    }
    for (const auto& a : s.HavingAggs) gatherCall(a);
    // Joined rows are grouped by the GROUP BY terms, so the sides deliver them too.
    for (const auto& g : s.GroupBy) gather(g);
    // A side that no text names is left without a projection, just like a side marked whole. An
    // empty list is therefore never stored.
    for (size_t i = 0; i < n; i++)
      if (!whole[i] && !names[i].empty()) plan.sides[i].project = std::move(names[i]);
  }

  // The order matters: the alias index is needed by validation, the plan's sides and steps must
  // exist before conjuncts are placed on them, and the placing code relies on names that
  // validation has already found to be qualified.
  base::Result<joinPlan> run() {
    if (s.Joins.empty()) return std::unexpected(base::Error::New("a join reads at least two tables"));
    tables = tableRefs(s);
    if (tables.size() > static_cast<size_t>(kMaxJoinTables))
      return std::unexpected(base::Errorf("joining {} tables is not supported; the limit is {}", tables.size(),
                                          kMaxJoinTables));
    idx = aliasIndexOf(tables);
    // Has to come before validation. ORDER BY total names no table and would be refused as
    // unqualified if it had not been replaced by the text of the item called total.
    resolveJoinOrderAliases(s);
    VELMAR_TRY(validateJoinClauses(s, idx, tables));
    // Sides are added in table order, so a side's number is also its index in tables and its bit
    // in every mask.
    for (const auto& t : tables) plan.sides.push_back(joinSide{t, {}, std::nullopt});
    for (size_t j = 0; j < s.Joins.size(); j++) {
      joinStep st;
      st.kind = s.Joins[j].Kind;
      // Step j folds in side j + 1; side 0 is the starting point and has no step.
      st.side = static_cast<int>(j + 1);
      plan.steps.push_back(std::move(st));
    }
    for (size_t j = 0; j < s.Joins.size(); j++) {
      VELMAR_TRY(planStep(j));
      VELMAR_TRY(planBands(j));
    }
    // Runs after the steps are in place because nullExtendable looks at their kinds.
    VELMAR_TRY(planWhere());
    planProjection();
    // plan is a member and not a local variable, so without the explicit move it would be copied.
    return std::move(plan);
  }
};

// Reached only for MY and TARGET, so any scope other than MY may be named TARGET.
std::string scopeName(ast::AttributeScope s) { return s == ast::ScopeMy ? "MY" : "TARGET"; }

base::Status validateAggCall(std::string_view context, const std::string& func, const std::string& arg,
                             const std::string& filter, const aliasIndex& idx, const std::vector<TableRef>& tables) {
  // An argument without a dot is refused before parsing, so that the message can name the
  // aggregate as well as the clause. An argument with a dot gets the full check, and a star needs
  // none.
  if (!arg.empty() && arg != "*") {
    if (arg.find('.') == std::string::npos)
      return std::unexpected(unqualifiedErr(fmt::format("{} {}()", context, func), arg, tables));
    VELMAR_TRY(validateJoinExpr(context, arg, idx, tables));
  }
  return validateJoinExpr(fmt::format("{} FILTER", context), filter, idx, tables);
}

}  // namespace

// ---- Plan operations ----

std::vector<TableRef> tableRefs(const Statement& s) {
  std::vector<TableRef> refs;
  // A statement without a FROM list reads its single table under the table's own name, so that
  // name serves as the alias.
  if (s.From.empty()) {
    refs.push_back(TableRef{s.Table, s.Table, nullptr});
  } else {
    refs = s.From;
  }
  for (const auto& j : s.Joins) refs.push_back(TableRef{j.Table, j.Alias, j.Derived});
  return refs;
}

aliasIndex aliasIndexOf(const std::vector<TableRef>& tables) {
  aliasIndex idx;
  // Keys are stored in lower case, so each lookup has to lower its name first. A repeated alias
  // keeps the index of its first table.
  for (size_t i = 0; i < tables.size(); i++) idx.emplace(ast::LowerName(tables[i].Alias), static_cast<int>(i));
  return idx;
}

std::vector<std::string> joinPlan::aliases() const {
  std::vector<std::string> out;
  out.reserve(sides.size());
  for (const auto& sd : sides) out.push_back(sd.ref.Alias);
  return out;
}

std::string joinPlan::aliasesIn(sideMask mask) const {
  std::string out;
  // The limit of 64 keeps the shift in sideBit within a 64-bit mask. With tables a, b and c, the
  // mask 0b101 gives "a, c".
  for (size_t i = 0; i < sides.size() && i < 64; i++) {
    if ((mask & sideBit(static_cast<int>(i))) == 0) continue;
    if (!out.empty()) out += ", ";
    out += sides[i].ref.Alias;
  }
  return out;
}

// True for a side brought in by a LEFT JOIN, whose attributes may be missing from a joined row.
// Side 0 has no step and so never qualifies.
bool joinPlan::nullExtendable(int side) const {
  return std::any_of(steps.begin(), steps.end(),
                     [&](const joinStep& st) { return st.side == side && st.kind == JoinLeft; });
}

// ---- Planning ----

base::Result<joinPlan> planJoin(Statement& s) { return planner{s, {}, {}, {}}.run(); }

// Lets ORDER BY use a select item's alias: with a.x AS total, the term total gets the expression
// a.x. The sort terms are changed in place, while the select items are only read, which keeps the
// stored pointers valid.
void resolveJoinOrderAliases(Statement& s) {
  std::map<std::string, const SelectItem*, std::less<>> aliased;
  for (const auto& it : s.Items)
    if (!it.Alias.empty()) aliased[ast::LowerName(it.Alias)] = &it;
  if (aliased.empty()) return;
  for (auto& t : s.OrderBy) {
    SelectItem& o = t.Item;
    // Terms that are a star or already have an expression keep what they say; only a plain name
    // can be an alias.
    if (o.Star || !o.Expr.empty() || o.Col.empty()) continue;
    const auto f = aliased.find(ast::LowerName(o.Col));
    if (f == aliased.end()) continue;
    // An item without expression text lends its column text instead.
    o.Expr = f->second->Expr.empty() ? f->second->Col : f->second->Expr;
  }
}

// Spells out the choices for the user: for x over tables a and b the message ends in "a.x or b.x".
base::Error unqualifiedErr(std::string_view context, std::string_view name, const std::vector<TableRef>& tables) {
  std::string alts;
  for (const auto& t : tables) {
    if (!alts.empty()) alts += " or ";
    alts += t.Alias + "." + std::string(name);
  }
  std::string q;
  base::AppendQuote(q, name);
  return base::Errorf(
      "{}: {} is not qualified -- in a join every attribute must say which table it comes from, as {}", context, q,
      alts);
}

base::Status validateJoinExpr(std::string_view context, std::string_view text, const aliasIndex& idx,
                              const std::vector<TableRef>& tables) {
  if (blank(text)) return {};
  auto tree = parseConstraint(text);
  if (!tree) return std::unexpected(base::Error::Wrap(context, tree.error()));
  // walkAST cannot be stopped from inside, so once a refusal is set the visitor turns away every
  // remaining node. The first problem in written order is the one reported.
  std::optional<base::Error> refusal;
  walkAST(tree->get(), [&](const ast::Node* n) {
    if (refusal) return false;
    switch (n->kind()) {
      case ast::NodeKind::AttributeReference: {
        const auto& r = ast::As<ast::AttributeReference>(*n);
        if (r.Scope == ast::ScopeParent) {
          refusal = base::Errorf("{}: PARENT.{} has no meaning in a join", context, r.Name);
        } else if ((r.Scope == ast::ScopeMy || r.Scope == ast::ScopeTarget) && tables.size() > 2) {
          refusal = base::Errorf("{}: {}.{} is ambiguous across {} tables; qualify it with a table alias instead",
                                 context, scopeName(r.Scope), r.Name, tables.size());
        } else if (r.Scope == ast::ScopeNone) {
          const std::string l = ast::LowerName(r.Name);
          // currenttime and names starting with __agg_ belong to no table and may stand
          // unqualified.
          if (l != "currenttime" && !l.starts_with("__agg_")) refusal = unqualifiedErr(context, r.Name, tables);
        }
        return false;
      }
      case ast::NodeKind::RecordLiteral:
      case ast::NodeKind::Rovel:
        refusal = base::Errorf("{}: a Rovel literal is not supported in a join condition", context);
        return false;
      case ast::NodeKind::FunctionCall:
        if (ast::LowerName(ast::As<ast::FunctionCall>(*n).Name) == "eval") {
          refusal = base::Errorf(
              "{}: eval() is not supported in a join -- it builds an attribute name at run time, which cannot be "
              "resolved to a table",
              context);
          return false;
        }
        return true;
      // An alias.attr pair is accepted without looking inside, as its alias alone would be refused
      // as an unqualified name. With an unknown alias the walk goes on, so z.x is refused because
      // of z.
      case ast::NodeKind::SelectExpr: return !qualifiedRefOf(n, idx).ok;
      default: return true;
    }
  });
  if (refusal) return std::unexpected(*refusal);
  return {};
}

// Checks the clauses in a fixed order and returns the first error, so planning starts only if each
// text it covers has passed.
base::Status validateJoinClauses(const Statement& s, const aliasIndex& idx, const std::vector<TableRef>& tables) {
  for (const auto& j : s.Joins) {
    VELMAR_TRY(validateJoinExpr("JOIN ON", j.On, idx, tables));
    for (const auto& b : j.Bands) {
      VELMAR_TRY(validateJoinExpr("JOIN ON", b.Attr, idx, tables));
      VELMAR_TRY(validateJoinExpr("JOIN ON", b.Lo, idx, tables));
      VELMAR_TRY(validateJoinExpr("JOIN ON", b.Hi, idx, tables));
    }
  }
  VELMAR_TRY(validateJoinExpr("WHERE", s.Where, idx, tables));
  for (const auto& g : s.GroupBy) VELMAR_TRY(validateJoinExpr("GROUP BY", g, idx, tables));
  std::vector<const SelectItem*> items;
  for (const auto& it : s.Items) items.push_back(&it);
  for (const auto& t : s.OrderBy) items.push_back(&t.Item);
  // Select items and sort terms share one list and the same rules. The index tells which clause an
  // item came from, so the error names the right one.
  for (size_t i = 0; i < items.size(); i++) {
    const SelectItem& it = *items[i];
    const char* context = i < s.Items.size() ? "SELECT" : "ORDER BY";
    if (it.Star) continue;
    if (!it.Agg.empty()) {
      VELMAR_TRY(validateAggCall(context, it.Agg, it.Col, it.AggFilter, idx, tables));
    } else if (!it.Aggs.empty()) {
      // The calls inside a larger expression are checked one by one, each with its filter, before
      // the expression around them.
      for (const auto& a : it.Aggs) VELMAR_TRY(validateAggCall(context, a.Func, a.Arg, a.Filter, idx, tables));
      VELMAR_TRY(validateJoinExpr(context, it.Expr, idx, tables));
    } else if (it.Expr.empty()) {
      // A bare column has no table in it, so it is refused with the list of qualified forms.
      return std::unexpected(unqualifiedErr(context, it.Col, tables));
    } else {
      VELMAR_TRY(validateJoinExpr(context, it.Expr, idx, tables));
    }
  }
  for (const auto& a : s.HavingAggs) VELMAR_TRY(validateAggCall("HAVING", a.Func, a.Arg, a.Filter, idx, tables));
  return validateJoinExpr("HAVING", s.Having, idx, tables);
}

// ---- Tree tools ----

void walkAST(const ast::Node* e, const std::function<bool(const ast::Node*)>& visit) {
  // An explicit stack replaces recursion, so a deeply nested tree cannot exhaust the call stack. A
  // false answer from the visitor skips that node's children; the rest of the walk continues.
  std::vector<const ast::Node*> stack;
  if (e != nullptr) stack.push_back(e);
  while (!stack.empty()) {
    const ast::Node* n = stack.back();
    stack.pop_back();
    if (!visit(n)) continue;
    // Children pushed in reverse so that they are visited in written order.
    const size_t mark = stack.size();
    ast::ForEachChild(*n, [&](const ast::Node* c) {
      if (c != nullptr) stack.push_back(c);
    });
    // Only the children just added are reversed; what lay below mark keeps its place. For a && b
    // the stack then has a on top, so a is visited first.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

// Returns a pointer into the given tree, which must outlive it. Nested parentheses are all
// removed, and null passes through.
const ast::Node* unwrapParens(const ast::Node* e) {
  while (e != nullptr && e->kind() == ast::NodeKind::ParenExpr) e = ast::As<ast::ParenExpr>(*e).Inner.get();
  return e;
}

// Splits a text at its top-level && operators, in written order. Blank text is a success with no
// conjuncts, and a text that does not parse is an error.
base::Result<std::vector<ast::ExprPtr>> conjunctsOf(std::string_view text) {
  std::vector<ast::ExprPtr> out;
  if (blank(text)) return out;
  VELMAR_ASSIGN_OR_RETURN(auto root, parseConstraint(text));
  std::vector<ast::ExprPtr> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    ast::ExprPtr n = std::move(stack.back());
    stack.pop_back();
    if (n && n->kind() == ast::NodeKind::BinaryOp && ast::As<ast::BinaryOp>(*n).Op == ast::BinaryOperator::And) {
      const auto& b = ast::As<ast::BinaryOp>(*n);
      // The right operand goes on first so that the left is popped first. (a && b) && c comes out
      // as a, b, c, while a || b stays one conjunct.
      stack.push_back(b.Right);
      stack.push_back(b.Left);
    } else if (n && n->kind() == ast::NodeKind::ParenExpr && ast::As<ast::ParenExpr>(*n).Inner) {
      // Dropping the parentheses exposes an && inside them, so the conjuncts returned carry no
      // outer parentheses.
      stack.push_back(ast::As<ast::ParenExpr>(*n).Inner);
    } else if (n) {
      out.push_back(std::move(n));
    }
  }
  return out;
}

qualifiedName qualifiedRef(const ast::SelectExpr& sel, const aliasIndex& idx) {
  // The alias may itself be in parentheses, as in (a).x. A scoped name such as MY.a is not taken
  // for an alias, even if a table is called a.
  const ast::Node* base = unwrapParens(sel.Record.get());
  if (base == nullptr || base->kind() != ast::NodeKind::AttributeReference) return {};
  const auto& r = ast::As<ast::AttributeReference>(*base);
  if (r.Scope != ast::ScopeNone) return {};
  const auto f = idx.find(ast::LowerName(r.Name));
  if (f == idx.end()) return {};
  return qualifiedName{f->second, sel.Attr, true};
}

qualifiedName qualifiedRefOf(const ast::Node* n, const aliasIndex& idx) {
  if (n == nullptr || n->kind() != ast::NodeKind::SelectExpr) return {};
  return qualifiedRef(ast::As<ast::SelectExpr>(*n), idx);
}

// The set of sides an expression reads, one bit each: a.k + b.j over tables a and b gives 0b11,
// and a constant gives 0. Unqualified names add nothing.
sideMask sidesOf(const ast::ExprPtr& e, const aliasIndex& idx) {
  sideMask m = 0;
  walkAST(e.get(), [&](const ast::Node* n) {
    if (const qualifiedName q = qualifiedRefOf(n, idx); q.ok) {
      m |= sideBit(q.side);
      return false;
    }
    if (n->kind() == ast::NodeKind::AttributeReference) {
      const auto s = ast::As<ast::AttributeReference>(*n).Scope;
      if (s == ast::ScopeMy) m |= sideBit(0);
      if (s == ast::ScopeTarget) m |= sideBit(1);
    }
    return true;
  });
  return m;
}

// Rewrites an expression for one side's own records, or returns null if any part of it reads
// another side. For side 1 with alias b, both b.x and TARGET.x become x, while a.x makes the whole
// rewrite fail.
ast::ExprPtr stripExpr(const ast::ExprPtr& e, const aliasIndex& idx, int side) {
  return rebuild(e, 0, [&](const ast::ExprPtr& p, bool* handled) -> ast::ExprPtr {
    const ast::Node& n = *p;
    if (n.kind() == ast::NodeKind::AttributeReference) {
      *handled = true;
      const auto& r = ast::As<ast::AttributeReference>(n);
      if (r.Scope == ast::ScopeNone || (r.Scope == ast::ScopeMy && side == 0) ||
          (r.Scope == ast::ScopeTarget && side == 1))
        return ast::NewAttributeReference(r.Name, ast::ScopeNone);
      // handled is already set, so this null means refusal. The null at the end, with handled
      // unset, asks rebuild to go on into the children.
      return nullptr;
    }
    if (const qualifiedName q = qualifiedRefOf(&n, idx); q.ok) {
      *handled = true;
      if (q.side != side) return nullptr;
      return ast::NewAttributeReference(q.attr, ast::ScopeNone);
    }
    return nullptr;
  });
}

std::string stripSide(const ast::ExprPtr& e, const aliasIndex& idx, int side) { return printed(stripExpr(e, idx, side)); }

ast::ExprPtr rebuildExpr(const ast::ExprPtr& e, const std::function<ast::ExprPtr(const ast::ExprPtr&, bool*)>& leaf) {
  return rebuild(e, 0, leaf);
}

ast::ExprPtr aliasScopes(const ast::ExprPtr& e, const std::vector<std::string>& aliases) {
  // A tree without MY. or TARGET. is returned as it is. This saves the copy and also keeps trees
  // that rebuild would give up on, such as very deep ones.
  if (aliases.size() < 2 || !hasScopedSides(e)) return e;
  return rebuild(e, 0, [&](const ast::ExprPtr& p, bool* handled) -> ast::ExprPtr {
    const ast::Node& n = *p;
    switch (n.kind()) {
      case ast::NodeKind::AttributeReference: {
        *handled = true;
        const auto& r = ast::As<ast::AttributeReference>(n);
        // Other references are already addressed by alias or belong to no table, so the same node
        // is reused.
        if (r.Scope != ast::ScopeMy && r.Scope != ast::ScopeTarget) return p;
        const std::string& a = aliases[r.Scope == ast::ScopeMy ? 0 : 1];
        // MY.x becomes a.x when side 0 has the alias a, which is how the joined record holds it.
        return std::make_shared<ast::SelectExpr>(ast::NewAttributeReference(a, ast::ScopeNone), r.Name);
      }
      case ast::NodeKind::RecordLiteral:
      case ast::NodeKind::Rovel: {
        // Never evaluated on a joined record (validation refuses them); kept as is.
        *handled = true;
        return p;
      }
      default: return nullptr;
    }
  });
}

// Compiles by printing the tree and parsing that text again. A null tree and a text that does not
// parse both give a default Expr and no error, so a caller that must tell them apart has to check
// beforehand, as extractEqui does.
rovel::Expr mustCompile(const ast::ExprPtr& e) {
  if (!e) return rovel::Expr();
  auto x = rovel::ParseExpr(e->String());
  if (!x) return rovel::Expr();
  return std::move(*x);
}

}  // namespace repl
