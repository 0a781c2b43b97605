// Derived tables: a SELECT in FROM or JOIN that is a plain filtered projection of one
// table is folded into the statement that reads it, so the executor only ever sees
// table references. Every outer reference to an exposed column is rewritten to the
// inner table's attribute and the inner WHERE becomes a filter of the outer
// statement (or of the join); any other derived table is refused with its reason.
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "repl/parse/parser.h"
#include "repl/parse/sql.h"
#include "rovel/ast/ast.h"
#include "rovel/parser/parser.h"

namespace repl {

namespace ast = rovel::ast;

namespace {

// Trees deeper than this are refused rather than walked: the walk recurses, and
// parentheses pass through the SQL capture without counting towards its bound.
constexpr int kMaxRewriteDepth = 1000;

// The columns a derived table exposes: lower-case exposed name to the inner column
// as written, with the exposed names as written in select order; or every attribute
// of the inner table under its own name.
struct exposedColumns {
  bool all = false;
  std::unordered_map<std::string, std::string> byName;
  std::vector<std::pair<std::string, std::string>> ordered;  // exposed as written, inner

  const std::string* find(std::string_view name) const {
    auto it = byName.find(lower(name));
    return it == byName.end() ? nullptr : &it->second;
  }
};

// What one flattening knows about the outer statement.
struct derivedScope {
  std::string_view alias;
  const exposedColumns& cols;
  bool joins;
};

bool sameFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool isCurrentTime(std::string_view name) { return equalsFold(name, "CURRENTTIME"); }

bool placeholderName(std::string_view name) {
  return name.starts_with("__agg_") || name.starts_with("__sub_");
}

base::Error unknownDerivedColumn(std::string_view name, std::string_view alias) {
  return base::Error::New(fmt::format(
      "{} is not a column of the derived table {}; a derived table exposes only the columns it selects", q(name),
      q(alias)));
}

const ast::Node* unparen(const ast::Node* n) {
  while (n != nullptr && n->kind() == ast::NodeKind::ParenExpr) n = ast::As<ast::ParenExpr>(*n).Inner.get();
  return n;
}

bool unscopedRef(const ast::Node* n) {
  return n != nullptr && n->kind() == ast::NodeKind::AttributeReference &&
         ast::As<ast::AttributeReference>(*n).Scope == ast::ScopeNone;
}

const char* nodeTypeName(ast::NodeKind k) {
  switch (k) {
    case ast::NodeKind::Rovel: return "Rovel";
    case ast::NodeKind::AttributeAssignment: return "AttributeAssignment";
    case ast::NodeKind::RecordLiteral: return "RecordLiteral";
    default: return "an unknown expression";
  }
}

// One tree walk: the first error is kept and the walk goes on, so the rebuilt tree is
// always whole.
struct treeWalk {
  std::optional<base::Error> err;
  int depth = 0;
  std::function<ast::ExprPtr(const ast::ExprPtr&)> visit;

  void note(base::Error e) {
    if (!err) err = std::move(e);
  }

  ast::ExprPtr walk(const ast::ExprPtr& e) {
    if (!e) return e;
    if (depth >= kMaxRewriteDepth) {
      note(base::Error::New("a derived table's outer expression is nested too deeply"));
      return e;
    }
    depth++;
    ast::ExprPtr r = visit(e);
    depth--;
    return r;
  }

  // Rebuilds a node from its rewritten children; literals are kept as they are.
  ast::ExprPtr rewriteChildren(const ast::ExprPtr& e) {
    switch (e->kind()) {
      case ast::NodeKind::StringLiteral:
      case ast::NodeKind::IntegerLiteral:
      case ast::NodeKind::RealLiteral:
      case ast::NodeKind::BooleanLiteral:
      case ast::NodeKind::UndefinedLiteral:
      case ast::NodeKind::ErrorLiteral:
      case ast::NodeKind::AttributeReference: return e;
      case ast::NodeKind::ParenExpr:
        return std::make_shared<ast::ParenExpr>(walk(ast::As<ast::ParenExpr>(*e).Inner));
      case ast::NodeKind::ConditionalExpr: {
        const auto& c = ast::As<ast::ConditionalExpr>(*e);
        auto a = walk(c.Condition);
        auto b = walk(c.TrueExpr);
        return std::make_shared<ast::ConditionalExpr>(std::move(a), std::move(b), walk(c.FalseExpr));
      }
      case ast::NodeKind::SubscriptExpr: {
        const auto& s = ast::As<ast::SubscriptExpr>(*e);
        auto a = walk(s.Container);
        return std::make_shared<ast::SubscriptExpr>(std::move(a), walk(s.Index));
      }
      case ast::NodeKind::ListLiteral: {
        std::vector<ast::ExprPtr> els;
        for (const auto& x : ast::As<ast::ListLiteral>(*e).Elements) els.push_back(walk(x));
        return std::make_shared<ast::ListLiteral>(std::move(els));
      }
      case ast::NodeKind::FunctionCall: {
        const auto& f = ast::As<ast::FunctionCall>(*e);
        std::vector<ast::ExprPtr> args;
        for (const auto& x : f.Args) args.push_back(walk(x));
        return std::make_shared<ast::FunctionCall>(f.Name, std::move(args));
      }
      case ast::NodeKind::UnaryOp: {
        const auto& u = ast::As<ast::UnaryOp>(*e);
        return std::make_shared<ast::UnaryOp>(u, walk(u.Operand));
      }
      case ast::NodeKind::ElvisExpr: {
        const auto& v = ast::As<ast::ElvisExpr>(*e);
        auto a = walk(v.Left);
        return std::make_shared<ast::ElvisExpr>(std::move(a), walk(v.Right));
      }
      case ast::NodeKind::BinaryOp: {
        const auto& b = ast::As<ast::BinaryOp>(*e);
        auto l = walk(b.Left);
        return std::make_shared<ast::BinaryOp>(b, std::move(l), walk(b.Right));
      }
      case ast::NodeKind::SelectExpr: {
        const auto& s = ast::As<ast::SelectExpr>(*e);
        return std::make_shared<ast::SelectExpr>(walk(s.Record), s.Attr);
      }
      default:
        note(base::Error::New(fmt::format("a derived table whose outer statement contains {} is not supported",
                                          nodeTypeName(e->kind()))));
        return e;
    }
  }
};

// The outer statement's view of one exposed column: an unscoped reference to the inner
// column, or an unscoped reference in a statement with JOINs left alone.
ast::ExprPtr rewriteExpr(treeWalk& w, const derivedScope& sc, const ast::ExprPtr& e) {
  if (e->kind() == ast::NodeKind::AttributeReference) {
    const auto& ar = ast::As<ast::AttributeReference>(*e);
    if (ar.Scope != ast::ScopeNone || sc.joins || sc.cols.all || isCurrentTime(ar.Name)) return e;
    if (const std::string* inner = sc.cols.find(ar.Name)) return ast::NewAttributeReference(*inner, ast::ScopeNone);
    if (!placeholderName(ar.Name)) w.note(unknownDerivedColumn(ar.Name, sc.alias));
    return e;
  }
  if (e->kind() == ast::NodeKind::SelectExpr) {
    const auto& se = ast::As<ast::SelectExpr>(*e);
    const ast::Node* base = unparen(se.Record.get());
    if (unscopedRef(base) && sameFold(ast::As<ast::AttributeReference>(*base).Name, sc.alias)) {
      if (sc.cols.all) return e;
      const std::string* inner = sc.cols.find(se.Attr);
      if (inner == nullptr) {
        w.note(unknownDerivedColumn(se.Attr, sc.alias));
        return e;
      }
      if (sc.joins) return std::make_shared<ast::SelectExpr>(se.Record, *inner);
      return ast::NewAttributeReference(*inner, ast::ScopeNone);
    }
  }
  return w.rewriteChildren(e);
}

base::Result<std::string> rewriteDerivedRefs(const std::string& text, const derivedScope& sc) {
  auto tree = rovel::parser::ParseExpr(text);
  // Text that does not parse is left for the statement's run to report.
  if (!tree || !*tree) return text;
  treeWalk w;
  w.visit = [&](const ast::ExprPtr& e) { return rewriteExpr(w, sc, e); };
  ast::ExprPtr out = w.walk(*tree);
  if (w.err) return std::unexpected(*w.err);
  return out->String();
}

base::Result<std::string> qualifyBareRefs(const std::string& text, std::string_view alias) {
  VELMAR_ASSIGN_OR_RETURN(ast::ExprPtr tree, rovel::parser::ParseExpr(text));
  if (!tree) return text;
  treeWalk w;
  w.visit = [&](const ast::ExprPtr& e) -> ast::ExprPtr {
    if (e->kind() == ast::NodeKind::AttributeReference) {
      const auto& ar = ast::As<ast::AttributeReference>(*e);
      if (ar.Scope != ast::ScopeNone || isCurrentTime(ar.Name)) return e;
      return std::make_shared<ast::SelectExpr>(ast::NewAttributeReference(std::string(alias), ast::ScopeNone), ar.Name);
    }
    if (e->kind() == ast::NodeKind::SelectExpr &&
        unscopedRef(unparen(ast::As<ast::SelectExpr>(*e).Record.get())))
      return e;
    return w.rewriteChildren(e);
  };
  ast::ExprPtr out = w.walk(tree);
  if (w.err) return std::unexpected(*w.err);
  return out->String();
}

// The mapped column text, or nothing when the text names no exposed column.
std::optional<std::string> mapColumn(const std::string& text, const derivedScope& sc) {
  if (text.empty() || sc.cols.all) return text;
  const size_t dot = text.rfind('.');
  if (dot != std::string::npos) {
    const std::string_view before = std::string_view(text).substr(0, dot);
    if (!sameFold(before, sc.alias)) return text;
    const std::string* inner = sc.cols.find(std::string_view(text).substr(dot + 1));
    if (inner == nullptr) return std::nullopt;
    return std::string(before) + "." + *inner;
  }
  if (sc.joins) return text;
  if (const std::string* inner = sc.cols.find(text)) return *inner;
  if (isCurrentTime(text)) return text;
  return std::nullopt;
}

// The name a refusal of a column text names: the part after the alias, if any.
std::string_view columnName(std::string_view text) {
  const size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

base::Status mapColumnInPlace(std::string* text, const derivedScope& sc) {
  auto m = mapColumn(*text, sc);
  if (!m) return std::unexpected(unknownDerivedColumn(columnName(*text), sc.alias));
  *text = std::move(*m);
  return {};
}

base::Status rewriteInPlace(std::string* text, const derivedScope& sc) {
  if (text->empty()) return {};
  VELMAR_ASSIGN_OR_RETURN(*text, rewriteDerivedRefs(*text, sc));
  return {};
}

// Whether a text is a column name or an alias-qualified one rather than an expression.
bool namesColumn(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return ast::IsBareAttributeName(text);
  return ast::IsBareAttributeName(text.substr(0, dot)) && ast::IsBareAttributeName(text.substr(dot + 1));
}

// An expression item that is one alias-qualified column, as d.x.
bool qualifiedColumnItem(const SelectItem& it, const derivedScope& sc) {
  if (it.Expr.empty() || !namesColumn(it.Col) || it.Col.find('.') == std::string::npos) return false;
  return sameFold(std::string_view(it.Col).substr(0, it.Col.rfind('.')), sc.alias);
}

base::Status rewriteAggCall(AggCall* c, const derivedScope& sc) {
  if (c->ArgExpr) {
    VELMAR_TRY(rewriteInPlace(&c->Arg, sc));
  } else if (!c->Arg.empty() && c->Arg != "*") {
    VELMAR_TRY(mapColumnInPlace(&c->Arg, sc));
  }
  return rewriteInPlace(&c->Filter, sc);
}

using aliasSet = std::unordered_set<std::string>;  // lower case

bool isOuterAlias(const aliasSet* aliases, std::string_view name) {
  if (aliases == nullptr) return false;
  return aliases->contains(lower(name));
}

base::Status rewriteItem(SelectItem* it, const derivedScope& sc, const aliasSet* aliases) {
  if (it->Star) return {};
  if (!it->Agg.empty()) {
    if (it->AggArgExpr) {
      VELMAR_TRY(rewriteInPlace(&it->Col, sc));
    } else if (it->Col != "*") {
      VELMAR_TRY(mapColumnInPlace(&it->Col, sc));
    }
  } else if (it->Bucket) {
    if (it->BucketExpr) {
      VELMAR_TRY(rewriteInPlace(&it->Col, sc));
    } else {
      VELMAR_TRY(mapColumnInPlace(&it->Col, sc));
    }
  } else if (it->Expr.empty() && it->Window.empty()) {
    // An ORDER BY term may name a select item by its heading.
    if (!isOuterAlias(aliases, it->Col)) VELMAR_TRY(mapColumnInPlace(&it->Col, sc));
  } else if (qualifiedColumnItem(*it, sc)) {
    VELMAR_TRY(mapColumnInPlace(&it->Col, sc));
  }
  VELMAR_TRY(rewriteInPlace(&it->Expr, sc));
  VELMAR_TRY(rewriteInPlace(&it->AggFilter, sc));
  for (auto& c : it->Aggs) VELMAR_TRY(rewriteAggCall(&c, sc));
  return {};
}

// A GROUP BY entry: a column name, a canonical time bucket, or an expression.
base::Status rewriteGroupTerm(std::string* term, const derivedScope& sc) {
  if (namesColumn(*term) && term->find('.') == std::string::npos) return mapColumnInPlace(term, sc);
  constexpr std::string_view kBucket = "time_bucket(";
  const size_t comma = term->rfind(',');
  if (term->starts_with(kBucket) && term->ends_with(")") && comma != std::string::npos && comma > kBucket.size()) {
    std::string inner = term->substr(kBucket.size(), comma - kBucket.size());
    int64_t width = 0;
    if (!leadingInt(std::string_view(*term).substr(comma + 1), &width)) return {};
    if (namesColumn(inner) && inner.find('.') == std::string::npos) {
      VELMAR_TRY(mapColumnInPlace(&inner, sc));
    } else {
      VELMAR_TRY(rewriteInPlace(&inner, sc));
    }
    *term = canonicalBucketKey(inner, width);
    return {};
  }
  return rewriteInPlace(term, sc);
}

bool declaresAlias(const Statement& s, std::string_view alias) {
  if (sameFold(s.Table, alias)) return true;
  for (const auto& f : s.From)
    if (sameFold(f.Alias, alias)) return true;
  for (const auto& j : s.Joins)
    if (sameFold(j.Alias, alias)) return true;
  return false;
}

base::Status rewriteOuterRefs(Statement* s, const derivedScope& sc) {
  VELMAR_TRY(rewriteInPlace(&s->Where, sc));
  // The left operands of IN subqueries are outer expressions like any other.
  for (auto& sq : s->Subqueries) VELMAR_TRY(rewriteInPlace(&sq.Expr, sc));
  // ORDER BY may name a select item by its alias; a grouped statement sorts its
  // result rows, which it names by their headings, kept by the items below.
  bool grouped = !s->GroupBy.empty() || !s->Having.empty();
  for (const auto& it : s->Items) grouped = grouped || it.GroupLevel();
  aliasSet aliases;
  for (const auto& it : s->Items) {
    if (!it.Alias.empty()) aliases.insert(lower(it.Alias));
    if (grouped && !it.Star) aliases.insert(lower(it.Header()));
  }
  for (auto& it : s->Items) {
    // A column keeps the heading it was selected under, though it now reads another name.
    std::string header = it.Header();
    VELMAR_TRY(rewriteItem(&it, sc, nullptr));
    if (it.Alias.empty() && !it.Star && it.Header() != header) it.Alias = std::move(header);
  }
  for (auto& t : s->OrderBy) {
    if (grouped && !t.Item.Star && aliases.contains(lower(t.Item.Header()))) continue;
    VELMAR_TRY(rewriteItem(&t.Item, sc, &aliases));
  }
  for (auto& g : s->GroupBy) VELMAR_TRY(rewriteGroupTerm(&g, sc));
  VELMAR_TRY(rewriteInPlace(&s->Having, sc));
  for (auto& c : s->HavingAggs) VELMAR_TRY(rewriteAggCall(&c, sc));
  for (auto& j : s->Joins) VELMAR_TRY(rewriteInPlace(&j.On, sc));
  // A subquery that correlates with the derived table names its columns through the
  // alias; those names now read the inner table's attributes. Unqualified names in
  // a subquery are its own table's.
  const derivedScope correlated{sc.alias, sc.cols, true};
  for (auto& sq : s->Subqueries) {
    VELMAR_TRY(walkStatements(sq.Inner.get(), [&](Statement* in) -> base::Status {
      if (declaresAlias(*in, sc.alias)) return {};
      return rewriteInPlace(&in->Where, correlated);
    }));
  }
  return {};
}

std::string unflattenableWhy(const Statement& in) {
  bool aggs = !in.Having.empty();
  bool window = false;
  for (const auto& it : in.Items) {
    aggs = aggs || !it.Agg.empty() || !it.Aggs.empty();
    window = window || !it.Window.empty();
  }
  if (aggs) return "aggregates";
  if (!in.GroupBy.empty()) return "has a GROUP BY";
  if (in.Distinct) return "is DISTINCT";
  if (window) return "has a window function";
  if (in.Limit > 0) return "has a LIMIT";
  if (in.IsSetOp()) return "is a UNION";
  if (in.IsJoin()) return "is itself a join";
  if (!in.Subqueries.empty()) return "carries a subquery predicate";
  if (!in.AsOf.empty()) return "reads AS OF an instant";
  return {};
}

base::Result<exposedColumns> derivedColumns(const Statement& in) {
  exposedColumns c;
  if (in.Items.size() == 1 && in.Items[0].Star && in.Items[0].Col.empty()) {
    c.all = true;
    return c;
  }
  for (const auto& it : in.Items) {
    if (it.Star)
      return fail(
          "a derived table mixing `*` with named columns is not supported; name every column it should expose");
    if (!it.Expr.empty() || it.Bucket || !it.Window.empty())
      return fail(
          "a derived table selecting an expression is not supported yet; select the attributes it reads and write "
          "the expression in the outer statement");
    const std::string& name = it.Alias.empty() ? it.Col : it.Alias;
    if (!c.byName.emplace(lower(name), it.Col).second)
      return fail("a derived table exposes {} twice; give one of them a distinct AS name", q(name));
    c.ordered.emplace_back(name, it.Col);
  }
  return c;
}

// Adds a filter to a condition text.
void addFilter(std::string* target, const std::string& f) {
  if (f.empty()) return;
  if (target->empty()) {
    *target = f;
    return;
  }
  *target = "(" + *target + ") && (" + f + ")";
}

// A star over a derived table without JOINs shows the exposed columns, each under
// its exposed name, not every attribute of the inner table.
void expandStar(Statement* s, const exposedColumns& cols) {
  if (cols.all || s->IsJoin() || s->Items.size() != 1 || !s->Items[0].Star) return;
  std::vector<SelectItem> items;
  items.reserve(cols.ordered.size());
  for (const auto& [exposed, inner] : cols.ordered) {
    SelectItem& it = items.emplace_back();
    it.Col = inner;
    if (exposed != inner) it.Alias = exposed;
  }
  s->Items = std::move(items);
}

base::Status flattenOne(Statement* s, std::string* tableField, std::string_view alias, const Statement& inner,
                        const std::function<void(const std::string&)>& addToTarget) {
  const std::string why = unflattenableWhy(inner);
  if (!why.empty())
    return fail(
        "a derived table that {} is not supported yet; run it as its own statement, or define it as a "
        "materialized view and select from that",
        why);
  VELMAR_ASSIGN_OR_RETURN(const exposedColumns cols, derivedColumns(inner));
  const derivedScope sc{alias, cols, s->IsJoin()};
  VELMAR_TRY(rewriteOuterRefs(s, sc));
  expandStar(s, cols);
  *tableField = inner.Table;
  std::string filter = inner.Where;
  if (s->IsJoin() && !filter.empty()) {
    auto qualified = qualifyBareRefs(filter, alias);
    if (!qualified) return wrap("a derived table's WHERE clause", qualified.error());
    filter = std::move(*qualified);
  }
  addToTarget(filter);
  s->ReadDerived = true;
  return {};
}

}  // namespace

base::Status flattenDerivedTables(Statement* s) {
  if (s == nullptr) return {};
  for (size_t i = 0; i < s->From.size(); i++) {
    TableRef& ref = s->From[i];
    if (!ref.Derived) continue;
    const std::shared_ptr<Statement> inner = ref.Derived;
    VELMAR_TRY(flattenOne(s, &ref.Table, ref.Alias, *inner, [&](const std::string& f) { addFilter(&s->Where, f); }));
    ref.Derived.reset();
    if (i == 0) s->Table = ref.Table;
  }
  for (auto& jc : s->Joins) {
    if (!jc.Derived) continue;
    const std::shared_ptr<Statement> inner = jc.Derived;
    std::string* target = jc.Kind == JoinCross ? &s->Where : &jc.On;
    VELMAR_TRY(flattenOne(s, &jc.Table, jc.Alias, *inner, [&](const std::string& f) { addFilter(target, f); }));
    jc.Derived.reset();
  }
  return {};
}

}  // namespace repl
