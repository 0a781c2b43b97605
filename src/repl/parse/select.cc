// SELECT: the clauses in their fixed order, select items, ranking windows, ORDER BY,
// headings, and the checks of a SELECT with windows.
#include <unordered_set>

#include "repl/parse/aggregate_registry.h"
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/compiler.h"
#include "rovel/parser/parser.h"

namespace repl {

// Decides where an item's text stops. The sort words and LIMIT end an item only inside an ORDER BY
// list, and a closing parenthesis only inside a subquery; elsewhere they are left to the item
// itself.
bool parser::atSelectItemEnd() const {
  if (atEnd()) return true;
  if (atPunct(',') || isKeyword("FROM") || isKeyword("AS")) return true;
  if (orderBy && (isKeyword("DESC") || isKeyword("ASC") || isKeyword("LIMIT"))) return true;
  return subqueryDepth > 0 && atPunct(')');
}

// Tests the name alone; callers also look for the parenthesis after it, so a column called rank
// stays a column.
static bool isWindowName(std::string_view t) {
  return equalsFold(t, "ROW_NUMBER") || equalsFold(t, "RANK") || equalsFold(t, "DENSE_RANK");
}

// INTERSECT and EXCEPT are recognized too, so that they get a message of their own instead of
// being left over as unread text.
bool parser::atSetOp() const { return isKeyword("UNION") || isKeyword("INTERSECT") || isKeyword("EXCEPT"); }

base::Result<std::unique_ptr<Statement>> parser::parseSelectWithSetOps() {
  VELMAR_ASSIGN_OR_RETURN(auto head, parseSelect());
  // Points at the SELECT read most recently. Handing its owner to SetBranches does not move the
  // statement, so the pointer stays good as the list grows.
  Statement* last = head.get();
  for (;;) {
    if (!atSetOp()) break;
    if (!isKeyword("UNION")) return fail("{} is not supported; only UNION and UNION ALL are", upper(peek().text));
    pos++;
    const bool all = takeKeyword("ALL");
    // parseSelect takes ORDER BY and LIMIT with whichever branch it reads, so a branch followed by
    // another UNION must have neither.
    if (!last->OrderBy.empty() || last->Limit > 0)
      return fail(
          "ORDER BY and LIMIT apply to the whole UNION, so they belong after the last SELECT, not on a branch "
          "of it");
    if (!takeKeyword("SELECT")) return fail("UNION must be followed by SELECT");
    VELMAR_ASSIGN_OR_RETURN(auto branch, parseSelect());
    last = branch.get();
    head->SetBranches.push_back(SetBranch{SetUnion, all, std::shared_ptr<Statement>(std::move(branch))});
  }
  // The last branch has swallowed the clauses meant for the whole: in `SELECT a FROM t UNION
  // SELECT a FROM u ORDER BY a LIMIT 3` both move to the head. The test matters, since for a lone
  // SELECT last is the head itself and the clearing would drop its own ORDER BY and LIMIT.
  if (head->IsSetOp()) {
    head->OrderBy = std::move(last->OrderBy);
    last->OrderBy.clear();
    head->Limit = last->Limit;
    last->Limit = 0;
    VELMAR_TRY(validateSetOp(*head));
  }
  return head;
}

// `SELECT *` alone, without a table prefix.
static bool plainStar(const Statement& s) { return s.Items.size() == 1 && s.Items[0].Star && s.Items[0].Col.empty(); }

base::Status validateSetOp(const Statement& head) {
  // The head stands at index 0, so i + 1 in the messages below counts the SELECTs from 1 as the
  // user reads them.
  std::vector<const Statement*> branches{&head};
  for (const auto& b : head.SetBranches) branches.push_back(b.Stmt.get());
  // A star with a table prefix is not plain, so `t.*` counts as one named column here.
  const bool headStar = plainStar(head);
  for (size_t i = 1; i < branches.size(); i++) {
    const Statement& b = *branches[i];
    if (plainStar(b) != headStar)
      return fail("UNION branch {} mixes SELECT * with named columns; either every branch selects * or none does",
                  i + 1);
    if (!headStar && b.Items.size() != head.Items.size())
      return fail("UNION branch {} selects {} columns but the first selects {}; every branch must select the same "
                  "number",
                  i + 1, b.Items.size(), head.Items.size());
  }
  for (const Statement* b : branches)
    for (const auto& it : b->Items)
      if (!it.Window.empty()) return fail("window functions in a UNION branch are not supported");
  for (size_t i = 1; i < head.SetBranches.size(); i++)
    if (head.SetBranches[i].All != head.SetBranches[0].All)
      return fail(
          "UNION and UNION ALL are mixed at branch {}; use one or the other throughout, or run the halves "
          "separately",
          i + 1);
  return {};
}

// Starts after the word SELECT, which the caller has taken. The clauses are tried once each in a
// fixed order, so one written out of place is not picked up here and stays unread for the caller.
base::Result<std::unique_ptr<Statement>> parser::parseSelect() {
  auto s = std::make_unique<Statement>();
  s->Kind = StmtSelect;
  if (takeKeyword("DISTINCT")) s->Distinct = true;
  s->Items.reserve(4);  // most lists are short; saves regrowing moves
  bool star = false;
  for (;;) {
    // The reference is good only until the next emplace_back, which may move the items.
    SelectItem& item = s->Items.emplace_back();
    VELMAR_TRY(parseSelectItem(&item));
    star = star || item.Star;
    if (!atPunct(',')) break;
    pos++;
  }
  // A prefixed star sets the flag as well, so `t.*, a` is refused just like `*, a`.
  if (star && s->Items.size() > 1) return fail("`*` cannot be combined with other columns");
  VELMAR_TRY(expectKeyword("FROM"));
  VELMAR_ASSIGN_OR_RETURN(auto ref, parseTableRef(s.get()));
  s->Table = ref.Table;
  s->From.push_back(std::move(ref));
  VELMAR_TRY(parseJoins(s.get()));
  VELMAR_TRY(validateJoinTables(*s));
  if (takeKeyword("WHERE")) {
    whereClause wc;
    VELMAR_TRY(parseWhereClause(&wc));
    s->WhereRaw = whereRawExpr(wc);
    s->Where = whereExpr(wc);
    // Moved out last, after both texts have been made from wc.
    s->Subqueries = std::move(wc.subs);
  }
  if (takeKeyword("GROUP")) {
    VELMAR_TRY(expectKeyword("BY"));
    VELMAR_ASSIGN_OR_RETURN(s->GroupBy, parseGroupCols());
    // Needs the select list, which is complete by now, to turn an alias in GROUP BY into what it
    // stands for.
    resolveGroupAliases(s.get());
  }
  if (takeKeyword("HAVING")) {
    auto c = captureExpr(stopAt::having, &s->HavingAggs);
    if (!c) return wrap("HAVING", c.error());
    s->Having = std::move(c->text);
  }
  if (takeKeyword("QUALIFY")) {
    auto c = captureRawExpr(stopAt::qualify);
    if (!c) return wrap("QUALIFY", c.error());
    s->Qualify = std::move(*c);
  }
  // Runs before ORDER BY and LIMIT are read, so its checks see both still empty and cannot depend
  // on them.
  VELMAR_TRY(validateSelect(*s));
  if (takeKeyword("ORDER")) {
    VELMAR_TRY(expectKeyword("BY"));
    VELMAR_ASSIGN_OR_RETURN(s->OrderBy, parseOrderBy());
  }
  if (takeKeyword("LIMIT")) {
    VELMAR_ASSIGN_OR_RETURN(s->Limit, parseLimitValue());
  }
  VELMAR_TRY(flattenDerivedTables(s.get()));
  return s;
}

base::Status parser::parseSelectItem(SelectItem* item) {
  VELMAR_TRY(parseSelectItemInner(item));
  // Looks at what follows a complete item. ORDER BY terms pass through here too and get the same
  // message; its doubled braces print as single ones.
  if (isKeyword("IN") || (isKeyword("NOT") && peekKeywordAt(1, "IN")))
    return fail(
        "IN is only supported as a whole conjunct of a WHERE clause; in a projection write Rovel's "
        "membership function, e.g. `member(x, {{a, b}})`");
  return {};
}

// The order of the tests matters: stars first, then calls with a meaning of their own, then
// expressions. What is left at the end is a bare column name.
base::Status parser::parseSelectItemInner(SelectItem* item) {
  const token& t = peek();
  if (t.kind == tokOp && t.text == "*") {
    pos++;
    item->Star = true;
    return {};
  }
  if (t.kind == tokIdent && isOpAt(1, ".") && isOpAt(2, "*")) {
    pos += 3;
    item->Star = true;
    item->Col = std::string(t.text);
    item->Alias = parseOptionalAlias();
    return {};
  }
  if (t.kind != tokIdent) return parseSelectExpr(item);
  const bool call = isPunctAt(1, '(');
  if (call && isWindowName(t.text)) return parseWindowItem(item);
  if (call && isAggName(t.text)) {
    // Whether an aggregate stands alone is known only after reading it. For `SUM(a) / COUNT(*)`
    // the operator after the first call sends the parser back to the mark, and the whole is read
    // again as one expression.
    const size_t mark = pos;
    VELMAR_ASSIGN_OR_RETURN(auto c, parseAggCall());
    if (peek().kind == tokOp) {
      pos = mark;
      return parseSelectExpr(item);
    }
    item->Agg = std::move(c.Func);
    item->Col = std::move(c.Arg);
    item->AggFilter = std::move(c.Filter);
    item->AggArgExpr = c.ArgExpr;
    item->AggParam = c.Param;
    item->Alias = parseOptionalAlias();
    return {};
  }
  // Without this a leading CASE could be taken for a column of that name.
  if (equalsFold(t.text, "CASE")) return parseSelectExpr(item);
  if (call && equalsFold(t.text, "TIME_BUCKET")) {
    VELMAR_ASSIGN_OR_RETURN(auto b, parseBucketCall());
    item->Bucket = true;
    item->Col = std::move(b.col);
    item->BucketWidth = b.width;
    item->BucketExpr = b.isExpr;
    item->Alias = parseOptionalAlias();
    return {};
  }
  if (peekAheadOp() || call) return parseSelectExpr(item);
  pos++;
  item->Col = std::string(t.text);
  item->Alias = parseOptionalAlias();
  return {};
}

base::Status parser::parseSelectExpr(SelectItem* item) {
  VELMAR_ASSIGN_OR_RETURN(auto c, captureExpr(stopAt::selectItem, &item->Aggs));
  item->Expr = std::move(c.text);
  // The text as written becomes the heading when there is no alias, while Expr holds the form to
  // be evaluated.
  item->Col = std::string(c.raw);
  item->Alias = parseOptionalAlias();
  return {};
}

base::Result<std::vector<OrderTerm>> parser::parseOrderBy() {
  orderBy = true;
  // Clears the flag on every way out, the error returns included. It sets false and does not
  // restore the earlier value, so a caller already inside an ORDER BY has to save it.
  struct clear {
    bool* f;
    ~clear() { *f = false; }
  } guard{&orderBy};
  std::vector<OrderTerm> terms;
  for (;;) {
    OrderTerm& t = terms.emplace_back();
    VELMAR_TRY(parseSelectItem(&t.Item));
    if (takeKeyword("DESC")) {
      t.Desc = true;
    } else {
      // ASC is the default and is dropped, so `a` and `a ASC` give equal terms.
      takeKeyword("ASC");
    }
    if (!atPunct(',')) break;
    pos++;
  }
  return terms;
}

// An alias wins over everything else; without one the heading is rebuilt from the parsed parts, so
// spacing and case in the query do not show in an aggregate's heading.
std::string SelectItem::Header() const {
  if (!Alias.empty()) return Alias;
  if (Star) return "*";
  if (!Agg.empty()) {
    std::string h;
    if (Agg == "COUNT DISTINCT") {
      h = "COUNT(DISTINCT " + Col + ")";
    } else if ((Agg == "PERCENTILE" || Agg == "APPROX_PERCENTILE") && LookupAggregate(Agg) == nullptr) {
      h = Agg + "(" + Col + ", ";
      rovel::ast::AppendRealG(h, AggParam);
      h += ")";
    } else {
      h = Agg + "(" + Col + ")";
    }
    // Keeps apart two aggregates that differ only in their filter, such as SUM(Cpus) with and
    // without one.
    if (!AggFilter.empty()) h += " FILTER (WHERE " + AggFilter + ")";
    return h;
  }
  if (Bucket) return "time_bucket(" + Col + ", " + std::to_string(BucketWidth) + ")";
  // A window item's Col is its canonical text.
  return Col;
}

// One spelling for equal windows: `rank() over (order by a asc)` becomes `RANK() OVER (ORDER BY
// a)`, as the name was put in capitals and ASC dropped while parsing.
std::string SelectItem::windowText() const {
  std::string t = Window + "() OVER (";
  if (!WinPartition.empty()) {
    t += "PARTITION BY ";
    for (size_t i = 0; i < WinPartition.size(); i++) {
      if (i > 0) t += ", ";
      t += WinPartition[i];
    }
    t += ' ';
  }
  t += "ORDER BY ";
  for (size_t i = 0; i < WinOrder.size(); i++) {
    if (i > 0) t += ", ";
    t += WinOrder[i].Item.Header();
    if (WinOrder[i].Desc) t += " DESC";
  }
  t += ')';
  return t;
}

base::Status parser::parseWindowItem(SelectItem* item) {
  // A window call may stand in its own ORDER BY; the capture bound keeps that finite.
  nestGuard guard;
  VELMAR_TRY(nestDeeper(&guard));

  const std::string name = upper(next().text);
  pos++;  // "("
  if (auto st = expectPunct(')'); !st) return wrap(name + "() takes no arguments", st.error());
  if (!takeKeyword("OVER")) return fail("{}() must be followed by OVER (...)", name);
  if (auto st = expectPunct('('); !st) return wrap(name + "() OVER", st.error());
  // Built apart and moved into item at the end, so an error on the way leaves item as it was.
  SelectItem w;
  w.Window = name;
  if (takeKeyword("PARTITION")) {
    VELMAR_TRY(expectKeyword("BY"));
    VELMAR_ASSIGN_OR_RETURN(w.WinPartition, parsePartitionCols());
  }
  if (!takeKeyword("ORDER"))
    return fail("{}() OVER (...) requires ORDER BY: without it the numbering would depend on an arbitrary row order",
                name);
  VELMAR_TRY(expectKeyword("BY"));
  // The window's terms may sit inside a statement's ORDER BY list: its flag is put back.
  const bool outerOrderBy = orderBy;
  auto terms = parseOrderBy();
  orderBy = outerOrderBy;
  if (!terms) return wrap(name + "() OVER (... ORDER BY ...)", terms.error());
  w.WinOrder = std::move(*terms);
  if (auto st = expectPunct(')'); !st) return wrap(name + "() OVER (...)", st.error());
  // Must follow both lists, which the text is made from.
  w.Col = w.windowText();
  w.Alias = parseOptionalAlias();
  *item = std::move(w);
  return {};
}

base::Result<std::vector<std::string>> parser::parsePartitionCols() {
  std::vector<std::string> cols;
  for (;;) {
    auto id = parseIdent();
    if (!id) return wrap("PARTITION BY", id.error());
    cols.emplace_back(*id);
    if (!atPunct(',')) return cols;
    pos++;
  }
}

// Without a window only a stray QUALIFY is an error. With one, grouping in any form is refused,
// then stars, and the two column checks come last.
base::Status validateWindow(const Statement& s) {
  bool window = false;
  for (const auto& it : s.Items) window = window || !it.Window.empty();
  if (!window) {
    if (!s.Qualify.empty())
      return fail("QUALIFY filters window function results, but this SELECT has none (did you mean WHERE?)");
    return {};
  }
  // HAVING counts even without GROUP BY, since it too makes the SELECT a grouped one.
  bool aggregates = !s.Having.empty() || !effectiveGroupBy(s).empty();
  for (const auto& it : s.Items) aggregates = aggregates || it.GroupLevel();
  if (aggregates) return fail("a window function cannot be combined with aggregates or GROUP BY");
  for (const auto& it : s.Items)
    if (it.Star) return fail("`*` cannot be used with a window function; project explicit columns");
  VELMAR_TRY(rejectWindowInWhere(s));
  return validateQualify(s);
}

namespace {

// The unscoped attributes an expression reads, as written; the parse error when it
// does not parse.
base::Result<std::vector<std::string>> exprReads(std::string_view text) {
  auto tree = rovel::parser::ParseExpr(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  std::unordered_set<std::string> seen;
  std::vector<std::string> reads;
  rovel::vm::collectReads(tree->get(), seen, reads);
  return reads;
}

}  // namespace

base::Status rejectWindowInWhere(const Statement& s) {
  if (s.Where.empty()) return {};
  auto reads = exprReads(s.Where);
  if (!reads) return {};  // left to the checks that read WHERE
  // Header returns the alias when there is one, so the canonical text is listed only for a window
  // without an alias.
  std::vector<std::pair<std::string, std::string>> cols;  // lower-case name, as declared
  for (const auto& it : s.Items) {
    if (it.Window.empty()) continue;
    if (!it.Alias.empty()) cols.emplace_back(lower(it.Alias), it.Alias);
    const std::string h = it.Header();
    cols.emplace_back(lower(h), h);
  }
  // Names are compared without regard to case. With `ROW_NUMBER() OVER (ORDER BY a) AS rn`, a
  // WHERE on RN is refused; the message quotes rn as declared and suggests QUALIFY with RN as
  // written.
  for (const auto& ref : *reads) {
    const std::string l = lower(ref);
    for (const auto& [name, declared] : cols) {
      if (name != l) continue;
      return fail(
          "WHERE cannot reference the window column {}: WHERE selects rows before the window is computed. Use "
          "QUALIFY {} ... instead",
          q(declared), ref);
    }
  }
  return {};
}

base::Status validateQualify(const Statement& s) {
  if (s.Qualify.empty()) return {};
  auto reads = exprReads(s.Qualify);
  // Unlike a WHERE that does not parse, which is passed over above, a broken QUALIFY is reported
  // here.
  if (!reads) return wrap("QUALIFY is not a valid expression", reads.error());
  std::unordered_set<std::string> allowed;
  for (const auto& it : s.Items) {
    if (it.Window.empty()) continue;
    allowed.insert(lower(it.Header()));
    if (!it.Alias.empty()) allowed.insert(lower(it.Alias));
  }
  // One other name is enough to refuse the whole condition: `rn == 1 && Owner == "x"` fails on
  // Owner. An expression that reads no attribute passes.
  for (const auto& ref : *reads)
    if (!allowed.contains(lower(ref)))
      return fail("QUALIFY: {} is not a window column; a condition on the rows themselves belongs in WHERE", q(ref));
  return {};
}

}  // namespace repl
