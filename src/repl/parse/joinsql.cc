// FROM: table references with aliases and AS OF, JOIN clauses with ON conditions and
// BETWEEN windows, and the checks run around them.
#include <algorithm>
#include <unordered_map>

#include "repl/parse/parser.h"
#include "repl/parse/sql.h"
#include "rovel/parser/parser.h"

namespace repl {

// Reads table references and joins into a Statement by advancing the parser's shared `pos`. The
// join loop reads a kind, a table and, except for CROSS JOIN, an ON condition, then appends one
// JoinClause. A condition is cut at its ANDs outside brackets: BETWEEN conjuncts become Bands, and
// the others are joined into On. The two stop tests look at upcoming tokens without moving `pos`.
// The validate functions work on a finished Statement, not on parser state, and return the first
// error they meet.
const char* JoinKindString(JoinKind k) {
  switch (k) {
    case JoinLeft: return "LEFT JOIN";
    case JoinCross: return "CROSS JOIN";
    default: return "JOIN";
  }
}

// Optional clause: with neither spelling present it succeeds and leaves `pos` alone, so it can be
// tried at each place the clause may stand. After FOR there is no way back, and a missing
// SYSTEM_TIME is an error.
base::Status parser::parseAsOf(Statement* s) {
  if (takeKeyword("FOR")) {
    VELMAR_TRY(expectKeyword("SYSTEM_TIME"));
    VELMAR_TRY(expectKeyword("AS"));
    VELMAR_TRY(expectKeyword("OF"));
  } else if (isKeyword("AS") && peekKeywordAt(1, "OF")) {
    pos += 2;
  } else {
    return {};
  }
  VELMAR_ASSIGN_OR_RETURN(s->AsOf, parseStringLiteral());
  return {};
}

base::Result<TableRef> parser::parseTableRef(Statement* s) {
  if (atPunct('(')) return parseDerivedTableRef();
  TableRef ref;
  VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
  ref.Table = std::string(name);
  // Must run before the alias test: in `t AS OF '...'` the AS would otherwise be taken as an alias
  // introducer and OF as the alias.
  VELMAR_TRY(parseAsOf(s));
  if (isKeyword("AS")) {
    pos++;
    auto a = parseIdent();
    if (!a) return wrap("AS", a.error());
    ref.Alias = std::string(*a);
  } else if (peek().kind == tokIdent && !reservedAliasWord(peek().text)) {
    // An alias without AS is accepted unless the word is reserved; that test keeps a reserved word
    // from being swallowed as a name.
    ref.Alias = std::string(next().text);
  }
  // Second chance for the clause, now after the alias, as in `t AS x AS OF '...'`.
  VELMAR_TRY(parseAsOf(s));
  // From here on the alias is filled even when none was written, so later checks can compare
  // aliases alone.
  if (ref.Alias.empty()) ref.Alias = ref.Table;
  return ref;
}

// Entered with `pos` still on the opening bracket. The mandatory name is stored as both Table and
// Alias, and the parsed SELECT travels along in Derived.
base::Result<TableRef> parser::parseDerivedTableRef() {
  VELMAR_ASSIGN_OR_RETURN(auto inner, parseSubquerySelect("a derived table"));
  TableRef ref;
  if (takeKeyword("AS")) {
    auto a = parseIdent();
    if (!a) return wrap("a derived table's AS", a.error());
    ref.Table = std::string(*a);
  } else if (peek().kind == tokIdent && !reservedAliasWord(peek().text)) {
    ref.Table = std::string(next().text);
  } else {
    return fail(
        "a derived table needs a name: write `FROM (SELECT ...) AS <name>` and refer to its columns "
        "through it");
  }
  ref.Alias = ref.Table;
  ref.Derived = std::move(inner);
  return ref;
}

// The bool says whether a join was found. When it is false the kind is a mere placeholder and no
// token has been consumed, which lets the caller end its loop and leave the next clause unread.
base::Result<std::pair<JoinKind, bool>> parser::parseJoinKind() {
  using R = std::pair<JoinKind, bool>;
  if (takeKeyword("JOIN")) return R{JoinInner, true};
  if (takeKeyword("INNER")) {
    VELMAR_TRY(expectKeyword("JOIN"));
    return R{JoinInner, true};
  }
  if (takeKeyword("LEFT")) {
    // The result is ignored on purpose: OUTER is optional, and LEFT JOIN and LEFT OUTER JOIN give
    // the same kind.
    takeKeyword("OUTER");
    VELMAR_TRY(expectKeyword("JOIN"));
    return R{JoinLeft, true};
  }
  if (takeKeyword("CROSS")) {
    VELMAR_TRY(expectKeyword("JOIN"));
    return R{JoinCross, true};
  }
  if (isKeyword("RIGHT") || isKeyword("FULL")) {
    const std::string w = upper(peek().text);
    return fail("{} JOIN is not supported; for {}, swap the two tables and use LEFT JOIN", w, w);
  }
  if (isKeyword("NATURAL"))
    return fail(
        "NATURAL JOIN is not supported; write the condition explicitly with ON (it would otherwise "
        "join on whatever attribute names happen to coincide)");
  return R{JoinInner, false};
}

base::Status parser::parseJoins(Statement* s) {
  for (;;) {
    // Tested on each round, so a comma is refused after the first table as well as after a
    // completed join.
    if (atPunct(','))
      return fail(
          "comma-separated FROM tables are not supported; write the join explicitly as `JOIN "
          "<table> ON <condition>`");
    VELMAR_ASSIGN_OR_RETURN(auto kind, parseJoinKind());
    if (!kind.second) return {};
    VELMAR_ASSIGN_OR_RETURN(auto ref, parseTableRef(s));
    JoinClause jc;
    jc.Kind = kind.first;
    jc.Table = std::move(ref.Table);
    jc.Alias = std::move(ref.Alias);
    jc.Derived = std::move(ref.Derived);
    // Tested before the ON check so that USING gets its own message instead of the general one
    // about a missing ON.
    if (isKeyword("USING"))
      return fail(
          "JOIN ... USING is not supported; name the condition with ON, e.g. `ON a.ClusterId == "
          "b.ClusterId`");
    if (jc.Kind != JoinCross) {
      if (!takeKeyword("ON")) return fail("{} needs an ON clause", JoinKindString(jc.Kind));
      auto r = parseJoinOn(&jc);
      if (!r) return wrap("JOIN ON", r.error());
    } else if (isKeyword("ON")) {
      return fail("CROSS JOIN takes no ON clause (it pairs every row with every row)");
    }
    s->Joins.push_back(std::move(jc));
  }
}

bool parser::atJoinCondEnd() const {
  if (atEnd()) return true;
  const token& t = peek();
  // The member test lets a clause word serve as an attribute name: in `u.Group`, Group follows a
  // dot and does not end the condition.
  if (t.kind != tokIdent || memberNameAt(0)) return false;
  static constexpr std::string_view kWords[] = {
      "WHERE", "GROUP", "HAVING", "QUALIFY", "ORDER", "LIMIT", "JOIN",      "INNER",
      "LEFT",  "RIGHT", "FULL",   "CROSS",   "NATURAL", "UNION", "INTERSECT", "EXCEPT"};
  for (auto w : kWords)
    if (equalsFold(t.text, w)) return true;
  return false;
}

bool parser::atJoinConjunctEnd() const {
  if (atJoinCondEnd()) return true;
  if (isKeyword("AND") || isKeyword("BETWEEN")) return true;
  // NOT ends a conjunct only when BETWEEN follows directly; a NOT in front of an operand remains
  // part of the expression.
  return isKeyword("NOT") && peekKeywordAt(1, "BETWEEN");
}

// For `a.x == b.x AND a.t BETWEEN b.lo AND b.hi AND a.k == b.k`, the first and last conjuncts go
// to `plain` and the middle one to Bands. The AND between the bounds is consumed by
// parseBandBounds, so the AND taken at the bottom of this loop always separates conjuncts. A
// condition made only of BETWEENs leaves On empty.
base::Status parser::parseJoinOn(JoinClause* jc) {
  std::vector<std::string> plain;
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN(auto c, captureExpr(stopAt::joinConj, nullptr));
    if (isKeyword("NOT") && peekKeywordAt(1, "BETWEEN"))
      return fail(
          "NOT BETWEEN is not supported in a join condition; the complement of a range is not a "
          "range, so write the two comparisons instead, e.g. `{} < <lo> OR {} > <hi>`",
          c.raw, c.raw);
    if (takeKeyword("BETWEEN")) {
      VELMAR_TRY(refuseBetweenOperand(c.raw, c.text));
      BandClause band;
      VELMAR_TRY(parseBandBounds(c.raw, &band));
      // The move comes last because the operand check above still reads c.text.
      band.Attr = std::move(c.text);
      jc->Bands.push_back(std::move(band));
    } else {
      plain.push_back(std::move(c.text));
    }
    if (!takeKeyword("AND")) break;
  }
  for (size_t i = 0; i < plain.size(); i++) {
    if (i > 0) jc->On += " && ";
    jc->On += plain[i];
  }
  return {};
}

base::Status parser::parseBandBounds(std::string_view attrRaw, BandClause* band) {
  auto lo = captureExpr(stopAt::joinConj, nullptr);
  if (!lo) return wrap("BETWEEN: lower bound", lo.error());
  if (!takeKeyword("AND"))
    return fail("BETWEEN names two bounds; `{} BETWEEN {}` has no AND and no upper bound", attrRaw,
                lo->raw);
  // The same stop test as for the lower bound, so an AND after the upper bound is left for
  // parseJoinOn as the next separator.
  auto hi = captureExpr(stopAt::joinConj, nullptr);
  if (!hi) return wrap("BETWEEN: upper bound", hi.error());
  band->Lo = std::move(lo->text);
  band->Hi = std::move(hi->text);
  // Built from the raw views, which the two moves above do not affect since they take only the
  // translated text.
  band->Raw = fmt::format("{} BETWEEN {} AND {}", attrRaw, lo->raw, hi->raw);
  return {};
}

base::Status parser::rejectSetOps() const {
  for (std::string_view w : {"UNION", "INTERSECT", "EXCEPT"})
    if (isKeyword(w)) return fail("{} combines SELECT statements; it cannot follow this one", w);
  return {};
}

base::Status validateJoinTables(const Statement& s) {
  // A single table without joins cannot clash with itself.
  if (s.Joins.empty() && s.From.size() <= 1) return {};
  struct ref {
    std::string_view table, alias;
  };
  std::vector<ref> refs;
  if (s.From.empty()) {
    refs.push_back({s.Table, s.Table});
  } else {
    for (const auto& f : s.From) refs.push_back({f.Table, f.Alias});
  }
  for (const auto& j : s.Joins) refs.push_back({j.Table, j.Alias});
  // Maps a lower-cased alias to the index of its first use. In `FROM Jobs JOIN jobs ON ...` both
  // aliases default to the table name and become `jobs`; the second emplace keeps index 0, and the
  // message names entries 0 and 1.
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < refs.size(); i++) {
    auto [at, fresh] = first.emplace(lower(refs[i].alias), i);
    if (!fresh) {
      const size_t k = at->second;
      return fail(
            "duplicate table alias {} (for {} and {}); give each table a distinct alias, e.g. `FROM "
            "{} a JOIN {} b ON ...`",
            q(refs[i].alias), refs[k].table, refs[i].table, refs[k].table, refs[i].table);
    }
  }
  return {};
}

// Lower-cased names by which the FROM tables can be called, table names and aliases alike. Repeats
// are possible and harmless, as the list is only searched.
static std::vector<std::string> tableNames(const Statement& s) {
  std::vector<std::string> names;
  if (!s.Table.empty()) names.push_back(lower(s.Table));
  for (const auto& f : s.From) {
    if (!f.Table.empty()) names.push_back(lower(f.Table));
    if (!f.Alias.empty()) names.push_back(lower(f.Alias));
  }
  return names;
}

// Returns the first selection whose base is one of `names`, such as `Jobs.Cpus`, spelled as in the
// text. The names must already be lower case. An empty result means no match, but also text that
// does not parse.
std::string qualifiedSelectIn(std::string_view text, const std::vector<std::string>& names) {
  auto tree = rovel::parser::ParseExpr(text);
  if (!tree) return {};
  const rovel::ast::ExprPtr root = *tree;
  if (!root) return {};
  std::vector<const rovel::ast::Node*> stack{root.get()};
  while (!stack.empty()) {
    const rovel::ast::Node* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (n->kind() == rovel::ast::NodeKind::SelectExpr) {
      const auto& se = rovel::ast::As<rovel::ast::SelectExpr>(*n);
      const rovel::ast::Node* base = se.Record.get();
      // Brackets are peeled off, so `(Jobs).Cpus` is found as well.
      while (base != nullptr && base->kind() == rovel::ast::NodeKind::ParenExpr)
        base = rovel::ast::As<rovel::ast::ParenExpr>(*base).Inner.get();
      if (base != nullptr && base->kind() == rovel::ast::NodeKind::AttributeReference) {
        const auto& ar = rovel::ast::As<rovel::ast::AttributeReference>(*base);
        // A reference with an explicit scope is not a table qualifier.
        if (ar.Scope == rovel::ast::ScopeNone) {
          const std::string l = lower(ar.Name);
          for (const auto& name : names)
            if (name == l) return ar.Name + "." + se.Attr;
        }
      }
    }
    // Children pushed in reverse so that they are visited in written order.
    const size_t mark = stack.size();
    // Children are visited even when this selection did not match: in `Jobs.a.b` the outer base is
    // itself a selection, and the inner `Jobs.a` is the match. Reversing from `mark` leaves nodes
    // already waiting in their order.
    rovel::ast::ForEachChild(*n, [&](const rovel::ast::Node* c) { stack.push_back(c); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
  return {};
}

base::Status validateAggArgs(const Statement& s) {
  bool any = !s.HavingAggs.empty();
  // Statements without aggregates or expression buckets leave early.
  for (const auto& it : s.Items) any = any || it.GroupLevel() || (it.Bucket && it.BucketExpr);
  if (!any) return {};
  std::vector<AggCall> own;
  std::vector<const AggCall*> calls;
  // Needed for correctness: `calls` keeps pointers into `own`, and a reallocation would leave them
  // dangling. At most one entry is added per item, so this capacity suffices.
  own.reserve(s.Items.size());
  for (const auto& it : s.Items) {
    if (!it.Agg.empty()) {
      own.push_back(AggCall{it.Agg, it.Col, it.AggFilter, it.AggArgExpr, it.AggParam});
      calls.push_back(&own.back());
    } else {
      for (const auto& a : it.Aggs) calls.push_back(&a);
    }
  }
  for (const auto& a : s.HavingAggs) calls.push_back(&a);
  // In a join a qualified attribute is legitimate, so only expression arguments are refused and
  // the table-name checks below are skipped.
  if (s.IsJoin()) {
    for (const AggCall* c : calls)
      if (c->ArgExpr)
        return fail("{}({}): an expression argument is not supported in a join; aggregate a qualified attribute",
                    c->Func, c->Arg);
    return {};
  }
  std::vector<std::string> names;
  bool haveNames = false;
  for (const AggCall* c : calls) {
    if (c->ArgExpr) {
      // The names are collected on first need and shared with the bucket loop below.
      if (!haveNames) {
        names = tableNames(s);
        haveNames = true;
      }
      const std::string ref = qualifiedSelectIn(c->Arg, names);
      if (!ref.empty())
        return fail(
            "{}({}) is only meaningful in a join, where an attribute has to say which table it comes "
            "from; over one table an aggregate takes a bare attribute name ({}; the table is not a "
            "nested ad)",
            c->Func, c->Arg, ref);
    } else if (c->Arg.find('.') != std::string::npos) {
      // A plain argument is not parsed; a dot in it is enough to show that it is qualified.
      return fail(
          "{}({}) is only meaningful in a join, where an attribute has to say which table it comes "
          "from; over one table an aggregate takes a bare attribute name",
          c->Func, c->Arg);
    }
  }
  // Bucket expressions are not among `calls`, so they get the same search separately.
  for (const auto& it : s.Items) {
    if (!it.Bucket || !it.BucketExpr) continue;
    if (!haveNames) {
      names = tableNames(s);
      haveNames = true;
    }
    const std::string ref = qualifiedSelectIn(it.Col, names);
    if (!ref.empty())
      return fail(
          "time_bucket({}) is only meaningful in a join, where an attribute has to say which table "
          "it comes from ({}; the table is not a nested ad)",
          it.Col, ref);
  }
  return {};
}

}  // namespace repl
