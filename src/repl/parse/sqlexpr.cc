// Expression capture and the translation of SQL forms into record-language text; WHERE
// clauses split into conjuncts; IN lists; the refusals of subquery shapes.
#include <cstring>

#include "base/format.h"
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"

namespace repl {

// Tells whether the current token closes a WHERE clause: end of input, a word that starts a later
// clause, or the parenthesis that closes the enclosing subquery. It only looks and never moves
// `pos`.
bool parser::whereEnd() const {
  if (atEnd()) return true;
  const token& t = peek();
  // A name after a dot is exempt, so in `u.Group = 1 AND b = 2` the word `Group` is an attribute
  // and the clause goes on.
  if (t.kind == tokIdent && !memberNameAt(0)) {
    static constexpr std::string_view kWords[] = {"GROUP", "HAVING", "QUALIFY", "ORDER", "LIMIT",
                                                  "SINCE", "UNION",  "INTERSECT", "EXCEPT"};
    for (auto w : kWords)
      if (equalsFold(t.text, w)) return true;
  }
  return atSubqueryClose();
}

// Splits a WHERE clause at its top level. captureExpr asks this only at bracket depth 0, so `a = 1
// AND b = 2` gives two conjuncts, while `(a = 1 AND b = 2)` stays one and its AND is translated to
// `&&` instead.
bool parser::atWhereConjunctEnd() const {
  if (whereEnd()) return true;
  if (isKeyword("AND") || isKeyword("EXISTS")) return true;
  // The ANSI lowering reads IN lists anywhere in the raw text; only an IN
  // subquery ends the conjunct there.
  const auto inHere = [&](size_t at) {
    // The SELECT is looked for two tokens after IN because the opening parenthesis sits between
    // them.
    return peekKeywordAt(at, "IN") && (!ansiWhere || peekKeywordAt(at + 2, "SELECT"));
  };
  if (inHere(0)) return true;
  // NOT ends a conjunct only when IN or EXISTS follows. In `a = 1 OR NOT b` it is an ordinary
  // operator and has to stay in the captured text.
  return isKeyword("NOT") && (inHere(1) || peekKeywordAt(1, "EXISTS"));
}

static bool keywordIn(const token& t, std::initializer_list<std::string_view> words) {
  if (t.kind != tokIdent) return false;
  for (auto w : words)
    if (equalsFold(t.text, w)) return true;
  return false;
}

// The end test for each place an expression can be captured. Each case lists what may follow that
// expression, so a clause word added to the grammar has to be added to every case it can follow,
// or the capture runs on through it.
bool parser::atStop(stopAt stop) const {
  if (atEnd()) return true;
  static const token kNoWord{};
  // For a name after a dot, an empty token stands in, which matches none of the keyword lists. The
  // atPunct tests below still look at the real token.
  const token& t = memberNameAt(0) ? kNoWord : peek();
  switch (stop) {
    case stopAt::nothing:
      return false;
    case stopAt::comma:
      return atPunct(',');
    case stopAt::where:
      return whereEnd();
    case stopAt::whereConj:
      return atWhereConjunctEnd();
    case stopAt::caseArm:
      return keywordIn(t, {"WHEN", "THEN", "ELSE", "END"});
    case stopAt::selectItem:
      return atSelectItemEnd();
    case stopAt::having:
      return keywordIn(t, {"QUALIFY", "ORDER", "LIMIT", "UNION", "INTERSECT", "EXCEPT"});
    case stopAt::qualify:
      return keywordIn(t, {"ORDER", "LIMIT", "UNION", "INTERSECT", "EXCEPT"});
    case stopAt::groupTerm:
      return atPunct(',') || keywordIn(t, {"HAVING", "ORDER", "LIMIT"});
    case stopAt::joinConj:
      return atJoinConjunctEnd();
    case stopAt::updateValue:
      return atPunct(',') || keywordIn(t, {"WHERE"});
    case stopAt::matchCond:
      return keywordIn(t, {"WHERE", "LIMIT"});
  }
  return false;
}

// Counts one more level of recursion, or fails once kMaxNesting levels are open. The guard
// receives the counter's address only after the increment, so a refused level leaves the guard
// unset and the count unchanged.
base::Status parser::nestDeeper(nestGuard* guard) {
  if (nesting >= kMaxNesting)
    return fail("expression nested too deeply (more than {} levels of CASE, aggregate calls or "
                "subqueries)",
                kMaxNesting);
  nesting++;
  guard->n = &nesting;
  return {};
}

// Copies an expression from the source up to its stop, replacing only the pieces translateSQL
// rewrites; spacing and untouched tokens keep their spelling. For `a  = b` the result has `text`
// equal to `a  == b` and `raw` equal to `a  = b`. The stop token is not consumed, so the caller
// checks what ended the expression. With a null `aggs`, aggregate calls are not picked out.
base::Result<captured> parser::captureExpr(stopAt stop, std::vector<AggCall>* aggs) {
  if (atEnd() || atStop(stop)) return fail("empty expression");
  // Every nested construct comes back here, so one bound covers them all.
  nestGuard guard;
  VELMAR_TRY(nestDeeper(&guard));

  const size_t start = peek().pos;
  std::string out;
  // `copy` is where source text not yet written to `out` begins, and `lastEnd` is the end of the
  // last token accepted. The text between them is written in one piece, just before a replacement
  // or after the loop.
  size_t copy = start;
  size_t lastEnd = start;
  int depth = 0;
  while (!atEnd()) {
    const token& t = peek();
    // A word right after `.` names an attribute (`u.Group`, `j.Case`): never
    // a clause keyword or an SQL form.
    if (t.kind == tokIdent && memberNameAt(0)) {
      lastEnd = t.end;
      pos++;
      continue;
    }
    if (depth == 0) {
      // The stop is tested only outside brackets. In `f(a, b), c` with the comma stop, the comma
      // inside the call is passed over and the capture ends at the second one.
      if (atStop(stop)) break;
      // A closing bracket at depth 0 was opened by an enclosing construct, such as an IN list or a
      // subquery, so it is left for that caller to consume.
      if ((t.kind == tokPunct && t.text == ")") || (t.kind == tokOp && t.text == "}")) break;
    }
    const size_t firstPos = t.pos;
    std::string repl;
    // When this answers false, `pos` has not moved and the token is taken as written below. When
    // it answers true, the tokens it read are already consumed.
    VELMAR_ASSIGN_OR_RETURN(bool replaced, translateSQL(aggs, &repl));
    if (replaced) {
      out.append(src.substr(copy, firstPos - copy));
      out.append(repl);
      // The last token consumed marks the end of the replaced source. Resuming there keeps the
      // white space that follows the construct.
      copy = toks[pos - 1].end;
      lastEnd = copy;
      continue;
    }
    if (t.kind == tokPunct && t.text == "(") depth++;
    else if (t.kind == tokOp && t.text == "{") depth++;
    else if (t.kind == tokPunct && t.text == ")") depth--;
    else if (t.kind == tokOp && t.text == "}") depth--;
    lastEnd = t.end;
    pos++;
  }
  if (lastEnd > copy) out.append(src.substr(copy, lastEnd - copy));
  captured c;
  c.raw = trim(src.substr(start, lastEnd > start ? lastEnd - start : 0));
  const std::string_view t = trim(out);
  // Catches a capture that met a closing bracket at once, as after the comma in `IN (1, )`, where
  // the test at the top found a token and no stop.
  if (c.raw.empty() || t.empty()) return fail("empty expression");
  if (t.size() != out.size()) {
    c.text = std::string(t);
  } else {
    c.text = std::move(out);
  }
  return c;
}

base::Result<std::string> parser::captureRawExpr(stopAt stop) {
  VELMAR_ASSIGN_OR_RETURN(auto c, captureExpr(stop, nullptr));
  return std::move(c.text);
}

// Captures an expression with string literals written in the old quoting. The flag is put back
// before the result is looked at, so a failed capture does not leave later strings in the old
// form, and saving the earlier value lets calls nest.
base::Result<std::string> parser::captureOldExpr(stopAt stop) {
  const bool saved = oldStrings;
  oldStrings = true;
  auto r = captureRawExpr(stop);
  oldStrings = saved;
  if (!r) return r;
  // The old syntax is read line by line, so a value written over several lines
  // would be cut apart. Its strings cannot hold a line break, so every one left
  // is white space between tokens.
  for (char& c : *r)
    if (c == '\n' || c == '\r') c = ' ';
  return r;
}

base::Result<std::string> parser::stringLiteral(std::string_view content) const {
  if (!oldStrings) return rovelString(content);
  auto [lit, ok] = quoteRovelOld(content);
  // The old quoting cannot express every string. Such a value is refused, not altered.
  if (!ok) return std::unexpected(ErrOldStringValue);
  return std::move(lit);
}

// Rewrites the single SQL form at the current token. True means its tokens are consumed and `out`
// holds the replacement; false means the token stays as written and `pos` has not moved.
// captureExpr relies on both halves of this to keep its copied text in step with the tokens.
base::Result<bool> parser::translateSQL(std::vector<AggCall>* aggs, std::string* out) {
  const token& t = peek();
  if (t.kind == tokIdent) {
    // The parenthesis is required, so a column that shares its name with an aggregate remains a
    // plain name. The call is replaced by its index in `aggs`: the first becomes `__agg_0`, the
    // second `__agg_1`. Anything that reorders the vector breaks that link.
    if (aggs != nullptr && isPunctAt(1, '(') && isAggName(t.text)) {
      VELMAR_ASSIGN_OR_RETURN(auto call, parseAggCall());
      *out = "__agg_" + std::to_string(aggs->size());
      aggs->push_back(std::move(call));
      return true;
    }
    if (equalsFold(t.text, "MATCH") && isPunctAt(1, '(')) {
      VELMAR_ASSIGN_OR_RETURN(*out, parseMatchAgainst());
      return true;
    }
    if (equalsFold(t.text, "CASE")) {
      VELMAR_ASSIGN_OR_RETURN(*out, parseCaseExpr(aggs));
      return true;
    }
    if (equalsFold(t.text, "IS")) {
      if (peekKeywordAt(1, "NULL")) {
        pos += 2;
        *out = "is undefined";
        return true;
      }
      if (peekKeywordAt(1, "NOT") && peekKeywordAt(2, "NULL")) {
        pos += 3;
        *out = "isnt undefined";
        return true;
      }
      // Any other word or value after IS is left alone, so `x IS 3` passes through unchanged.
      return false;
    }
    const bool isNot = equalsFold(t.text, "NOT");
    if (ansiWhere && isNot && (peekKeywordAt(1, "IN") || peekKeywordAt(1, "BETWEEN"))) {
      // x NOT IN / x NOT BETWEEN: kept for the ANSI lowering, as below.
      pos++;
      *out = "NOT";
      return true;
    }
    if (ansiWhere && equalsFold(t.text, "IN")) {
      // Kept in the raw text for the ANSI lowering, which replaces this translation.
      pos++;
      *out = "IN";
      return true;
    }
    // A top-level IN in WHERE does not get here, because it ends the conjunct and
    // parseWhereConjunct builds the membership call. This refusal meets IN inside parentheses, as
    // in `WHERE (x IN (1, 2))`, and in other clauses.
    if (equalsFold(t.text, "IN") || (isNot && peekKeywordAt(1, "IN"))) {
      if (isNot)
        return fail("{} is not supported; Rovel spells membership as a function, so write {}",
                    "x NOT IN (a, b)", "!member(x, {a, b})");
      return fail("{} is not supported; Rovel spells membership as a function, so write {}",
                  "x IN (a, b)", "member(x, {a, b})");
    }
    if (ansiWhere && equalsFold(t.text, "BETWEEN")) {
      // Kept in the raw text for the ANSI lowering, which replaces this translation.
      pos++;
      *out = "BETWEEN";
      return true;
    }
    if (equalsFold(t.text, "BETWEEN") || (isNot && peekKeywordAt(1, "BETWEEN")))
      return fail(
          "BETWEEN declares the range a JOIN windows on, so it is written as a whole conjunct of ON "
          "and nowhere else; elsewhere write the comparisons, e.g. `x >= a AND x <= b`");
    if (equalsFold(t.text, "AND")) {
      pos++;
      *out = "&&";
      return true;
    }
    if (equalsFold(t.text, "OR")) {
      pos++;
      *out = "||";
      return true;
    }
    if (isNot) {
      pos++;
      *out = "!";
      return true;
    }
    return false;
  }
  if (t.kind == tokPunct && t.text == "(" && peekKeywordAt(1, "SELECT")) {
    // parseWhereConjunct raises conjunctDepth around its capture, and a nested SELECT starts again
    // from zero. A scalar subquery is therefore accepted within a conjunct's expression, but not
    // in the select list of a subquery inside that conjunct.
    if (conjunctDepth == 0)
      return fail(
          "a subquery is only supported in a WHERE clause; compute the value with a separate SELECT "
          "and write it in");
    VELMAR_ASSIGN_OR_RETURN(auto inner, parseSubquerySelect("a scalar subquery"));
    Subquery sq;
    sq.Kind = SubScalar;
    // The number is taken after the inner SELECT is parsed and the outer counter is back. Each
    // SELECT so numbers its own scalars from `__sub_0`, whatever its subqueries used.
    sq.Placeholder = "__sub_" + std::to_string(placeholders++);
    sq.Raw = "(SELECT ...)";
    sq.Inner = std::move(inner);
    *out = sq.Placeholder;
    pendingScalars.push_back(std::move(sq));
    return true;
  }
  if (t.kind == tokString) {
    pos++;
    VELMAR_ASSIGN_OR_RETURN(*out, stringLiteral(t.text));
    return true;
  }
  if (t.kind == tokOp) {
    if (t.text == "=") {
      pos++;
      *out = "==";
      return true;
    }
    if (t.text == "<>") {
      pos++;
      *out = "!=";
      return true;
    }
  }
  return false;
}

// Turns CASE into nested conditionals. `CASE WHEN a THEN 1 WHEN b THEN 2 END` becomes `((a) ? (1)
// : ((b) ? (2) : (undefined)))`. A nested CASE is consumed whole by translateSQL during a capture,
// so its END is not mistaken for the end of the outer one.
base::Result<std::string> parser::parseCaseExpr(std::vector<AggCall>* aggs) {
  pos++;  // CASE
  std::string operand;
  // With no WHEN next, this is the form that compares one operand with each arm: `CASE x WHEN 1
  // THEN 10 ELSE 20 END` becomes `(((x) == (1)) ? (10) : (20))`.
  if (!isKeyword("WHEN") && !atStop(stopAt::caseArm)) {
    auto c = captureExpr(stopAt::caseArm, aggs);
    if (!c) return wrap("CASE operand", c.error());
    operand = std::move(c->text);
  }
  struct arm {
    std::string when, then;
  };
  std::vector<arm> arms;
  while (takeKeyword("WHEN")) {
    arm a;
    auto w = captureExpr(stopAt::caseArm, aggs);
    if (!w) return wrap("CASE WHEN", w.error());
    a.when = std::move(w->text);
    if (!takeKeyword("THEN")) return fail("CASE: expected THEN after WHEN, got {}", q(peek().text));
    auto th = captureExpr(stopAt::caseArm, aggs);
    if (!th) return wrap("CASE THEN", th.error());
    a.then = std::move(th->text);
    arms.push_back(std::move(a));
  }
  if (arms.empty()) return fail("CASE: expected at least one WHEN ... THEN");
  // The value when no arm matches and there is no ELSE.
  std::string text = "undefined";
  if (takeKeyword("ELSE")) {
    auto e = captureExpr(stopAt::caseArm, aggs);
    if (!e) return wrap("CASE ELSE", e.error());
    text = std::move(e->text);
  }
  if (!takeKeyword("END")) return fail("CASE: expected END, got {}", q(peek().text));
  // Built from the last arm outward, because each arm's else branch is the text made so far. The
  // first WHEN ends up outermost and is tested first. Every piece gets its own parentheses, so
  // operators inside it cannot regroup with the conditional; the fixed punctuation is at most 20
  // characters an arm, within the 24 reserved.
  for (size_t i = arms.size(); i-- > 0;) {
    std::string next;
    next.reserve(text.size() + arms[i].when.size() + arms[i].then.size() + operand.size() + 24);
    if (!operand.empty()) {
      next += "((";
      next += operand;
      next += ") == (";
      next += arms[i].when;
      next += "))";
    } else {
      next += "(";
      next += arms[i].when;
      next += ")";
    }
    next += " ? (";
    next += arms[i].then;
    next += ") : (";
    next += text;
    next += ")";
    text = std::move(next);
  }
  return "(" + text + ")";
}

// Translates a full-text search into a function call chosen by the column list. With q as the
// translated query, `MATCH(*)` gives `textMatchAll(q)`, one column gives `textMatch(a, q)`, and
// several give `textMatch({a, b}, q)`.
base::Result<std::string> parser::parseMatchAgainst() {
  pos++;  // MATCH
  VELMAR_TRY(expectPunct('('));
  bool all = false;
  std::vector<std::string> cols;
  if (isOpAt(0, "*")) {
    pos++;
    auto r = expectPunct(')');
    if (!r) return wrap("MATCH(*)", r.error());
    all = true;
  } else {
    // The closing parenthesis is left to parseIdentList, since the next token examined here is
    // AGAINST.
    auto l = parseIdentList();
    if (!l) return wrap("MATCH(...): expected column names or *", l.error());
    cols = std::move(*l);
  }
  if (!takeKeyword("AGAINST")) return fail("MATCH(...) must be followed by AGAINST ('query')");
  VELMAR_TRY(expectPunct('('));
  if (peek().kind != tokString) return fail("AGAINST expects a quoted query string, got {}", q(peek().text));
  VELMAR_ASSIGN_OR_RETURN(const std::string query, stringLiteral(next().text));
  if (takeKeyword("IN")) {
    if (!takeKeyword("BOOLEAN") || !takeKeyword("MODE"))
      return fail("only IN BOOLEAN MODE is supported: every word of the query is required");
  }
  VELMAR_TRY(expectPunct(')'));
  if (all) return "textMatchAll(" + query + ")";
  if (cols.size() == 1) return "textMatch(" + cols[0] + ", " + query + ")";
  std::string list = "{";
  for (size_t i = 0; i < cols.size(); i++) {
    if (i > 0) list += ", ";
    list += cols[i];
  }
  return "textMatch(" + list + "}, " + query + ")";
}

// Scans translated text at bracket depth 0, skipping string literals; calls f at each
// top-level position until it answers true.
template <typename F>
static bool scanTopLevel(std::string_view text, F&& f) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    // Works on translated text, where strings stand in double quotes. The inner loop stops on the
    // closing quote and the outer increment steps past it; a backslash skips the next character,
    // so an escaped quote does not end the string.
    if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++)
        if (text[i] == '\\') i++;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      depth++;
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      depth--;
      continue;
    }
    if (depth == 0 && f(i)) return true;
  }
  return false;
}

// Tells whether an OR lies outside all brackets and strings: true for `a || b`, false for `(a ||
// b)`. The plain search first spares the scan for text with no `||` at all.
bool hasTopLevelOr(std::string_view text) {
  if (text.find("||") == std::string_view::npos) return false;
  return scanTopLevel(text, [&](size_t i) { return text[i] == '|' && i + 1 < text.size() && text[i + 1] == '|'; });
}

// Returns the leftmost top-level operator that would split an operand, or an empty view. Longer
// spellings come before their prefixes, so `<=` is not reported as `<`. Arithmetic is not listed,
// which lets `a + 1 IN (2, 3)` keep `a + 1` as its operand.
std::string_view topLevelLooserOp(std::string_view text) {
  static constexpr std::string_view kOps[] = {"=?=", "=!=", "==", "!=", "<=", ">=",
                                              "||",  "&&",  "<",  ">",  "?"};
  std::string_view found;
  scanTopLevel(text, [&](size_t i) {
    for (auto op : kOps) {
      if (text.substr(i, op.size()) == op) {
        found = op;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Refuses an operand that IN or BETWEEN would not really apply to. In `a = b IN (1, 2)` the
// capture before IN is `a == b`, yet only `b` is being tested; wrapping all of it in member()
// would change the meaning. Parentheses hide the operator from the scan, so `(a = b) IN (...)`
// passes.
static base::Status refuseLooseOperand(std::string_view keyword, std::string_view written,
                                       std::string_view translated) {
  const std::string_view op = topLevelLooserOp(translated);
  if (op.empty()) return {};
  return fail(
      "{} binds tighter than {}, so `{}` is not its left operand: the operand is the single value "
      "just before {}. Write the comparison and the {} as separate conjuncts joined with AND",
      keyword, op, trim(written), keyword, keyword);
}

base::Status refuseBetweenOperand(std::string_view written, std::string_view translated) {
  return refuseLooseOperand("BETWEEN", written, translated);
}

// Called after a conjunct's capture. EXISTS ends a capture, so `a = 1 OR EXISTS (...)` arrives
// here with EXISTS as the current token and gets this message instead of a vague one about a
// missing operand.
base::Status parser::refuseInlineExists() const {
  if (isKeyword("EXISTS") || (isKeyword("NOT") && peekKeywordAt(1, "EXISTS"))) {
    return fail(
        "{} filters rows, so it has to be a whole conjunct of WHERE joined to the rest with AND; it "
        "cannot appear inside a larger expression",
        isKeyword("NOT") ? "NOT EXISTS" : "EXISTS");
  }
  return {};
}

// Parses `(SELECT ...)` with `pos` on the opening parenthesis and leaves it after the closing one.
// `label` names the construct in errors. The parser's state for the outer SELECT is set aside
// meanwhile.
base::Result<std::unique_ptr<Statement>> parser::parseSubquerySelect(std::string_view label) {
  if (!atPunct('('))
    return fail("{} takes a parenthesized subquery, e.g. `{} (SELECT 1 FROM <table> WHERE ...)`",
                label, label);
  if (!peekKeywordAt(1, "SELECT"))
    return fail("{} takes a SELECT, and this parenthesis does not open one", label);
  if (whereOutsideSelect)
    return fail("{} is only supported in a SELECT; this statement's WHERE cannot contain a subquery", label);
  // Nested SELECTs share the bound of nested expressions: each level costs the stack
  // a whole SELECT's frames, so hostile text must not nest them without end.
  if (nesting >= kMaxNesting)
    return fail("expression nested too deeply (more than {} levels of CASE, aggregate calls or "
                "subqueries)",
                kMaxNesting);
  pos += 2;  // "(" SELECT

  // The inner SELECT has its own WHERE clause, placeholders and pending scalars; the
  // outer ones are put back on every way out.
  struct saved {
    parser* p;
    std::vector<Subquery> pending;
    int placeholders, conjunctDepth;
    bool orderBy;
    // Runs on success and on every error return below. The two depths are decremented rather than
    // restored, so no return may come between creating this object and the increments that follow
    // it.
    ~saved() {
      p->subqueryDepth--;
      p->nesting--;
      p->conjunctDepth = conjunctDepth;
      p->orderBy = orderBy;
      p->placeholders = placeholders;
      p->pendingScalars = std::move(pending);
    }
  } restore{this, std::move(pendingScalars), placeholders, conjunctDepth, orderBy};
  pendingScalars.clear();
  placeholders = 0;
  conjunctDepth = 0;
  orderBy = false;
  subqueryDepth++;
  nesting++;

  auto inner = parseSelect();
  if (!inner) return wrap(label, inner.error());
  // Scalars still pending belong to the inner statement. They have to move now, because the
  // destructor overwrites pendingScalars with the outer list.
  for (auto& sq : pendingScalars) (*inner)->Subqueries.push_back(std::move(sq));
  pendingScalars.clear();
  if (auto r = rejectSetOps(); !r) return wrap(label, r.error());
  if (!atPunct(')')) return fail("{}: the subquery is missing its closing parenthesis", label);
  pos++;
  return inner;
}

// Builds the braced list for member(): `(1, 2)` becomes `{1, 2}`. Entered with `pos` on the
// opening parenthesis; each round skips one separator, then captures a value up to the next
// top-level comma or the closing parenthesis.
base::Result<std::string> parser::parseInList() {
  std::string list = "{";
  bool first = true;
  for (;;) {
    pos++;  // "(" or ","
    if (first && atPunct(')'))
      return fail(
          "IN takes at least one value; `IN ()` matches nothing, which is better written as a "
          "predicate that says so");
    auto v = captureExpr(stopAt::comma, nullptr);
    if (!v) return wrap("IN", v.error());
    if (!first) list += ", ";
    list += v->text;
    first = false;
    if (atPunct(',')) continue;
    if (atPunct(')')) {
      pos++;
      break;
    }
    return fail("IN: the value list is missing its closing parenthesis");
  }
  list += "}";
  return list;
}

namespace {
// One piece of a WHERE clause joined by AND. Either `isSub` is set and `sub` holds a subquery that
// filters rows, or `text` holds the translated condition and `raw` its SQL spelling. `raw` is only
// a view, so the text it points into must outlive it.
struct conjunct {
  std::string text;
  std::string_view raw;
  bool isSub = false;
  Subquery sub;
  bool hasOr = false;
};
}  // namespace

// Reads EXISTS, a plain condition, or an IN test. The latter two begin alike, so the expression is
// captured first and the token that stopped it decides which one it is.
static base::Result<conjunct> parseWhereConjunct(parser& p) {
  conjunct c;
  const size_t start = p.peek().pos;
  if (p.isKeyword("EXISTS") || (p.isKeyword("NOT") && p.peekKeywordAt(1, "EXISTS"))) {
    const bool neg = p.isKeyword("NOT");
    p.pos += neg ? 2 : 1;
    VELMAR_ASSIGN_OR_RETURN(auto inner, p.parseSubquerySelect(neg ? "NOT EXISTS" : "EXISTS"));
    c.isSub = true;
    c.sub.Kind = neg ? SubNotExists : SubExists;
    c.sub.Raw = std::string(trim(p.src.substr(start, p.toks[p.pos - 1].end - start)));
    c.sub.Inner = std::move(inner);
    return c;
  }
  p.conjunctDepth++;
  auto cap = p.captureExpr(stopAt::whereConj, nullptr);
  p.conjunctDepth--;
  if (!cap) return std::unexpected(cap.error());
  VELMAR_TRY(p.refuseInlineExists());
  // For NOT IN the capture stops before NOT, so both words are still to be consumed; `pos` then
  // stands on the parenthesis that both list and subquery parsing expect.
  const bool negIn = p.isKeyword("NOT") && p.peekKeywordAt(1, "IN");
  if (!negIn && !p.isKeyword("IN")) {
    c.hasOr = hasTopLevelOr(cap->text);
    c.text = std::move(cap->text);
    c.raw = cap->raw;
    return c;
  }
  VELMAR_TRY(refuseLooseOperand("IN", cap->raw, cap->text));
  p.pos += negIn ? 2 : 1;
  if (!p.atPunct('('))
    return fail("IN takes a parenthesized list or subquery, e.g. `{} IN (1, 2)` or `{} IN (SELECT ...)`",
                cap->raw, cap->raw);
  if (p.peekKeywordAt(1, "SELECT")) {
    VELMAR_ASSIGN_OR_RETURN(auto inner, p.parseSubquerySelect(negIn ? "NOT IN" : "IN"));
    c.isSub = true;
    c.sub.Kind = negIn ? SubNotIn : SubIn;
    c.sub.Expr = std::move(cap->text);
    c.sub.Raw = std::string(trim(p.src.substr(start, p.toks[p.pos - 1].end - start)));
    c.sub.Inner = std::move(inner);
    return c;
  }
  VELMAR_ASSIGN_OR_RETURN(auto list, p.parseInList());
  // `x NOT IN (1, 2)` becomes `!member(x, {1, 2})`. The added characters number at most 11, within
  // the 12 reserved.
  c.text.reserve(cap->text.size() + list.size() + 12);
  if (negIn) c.text += "!";
  c.text += "member(";
  c.text += cap->text;
  c.text += ", ";
  c.text += list;
  c.text += ")";
  c.raw = trim(p.src.substr(start, p.toks[p.pos - 1].end - start));
  return c;
}

// Collects the conjuncts of a whole clause. Conditions go to `conj` and `raw`, which stay
// parallel, and subqueries go to `subs`. It ends at the first conjunct not followed by AND and
// leaves that token to the caller.
base::Status parser::parseWhereClause(whereClause* wc) {
  placeholders = 0;
  const size_t start = peek().pos;
  size_t end = start;
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN(auto c, parseWhereConjunct(*this));
    // Scalars go in before the conjunct's own subquery, so in `(SELECT ...) IN (SELECT ...)` the
    // scalar whose placeholder forms the operand comes ahead of the IN that uses it.
    for (auto& sq : pendingScalars) wc->subs.push_back(std::move(sq));
    pendingScalars.clear();
    if (c.isSub) {
      wc->subs.push_back(std::move(c.sub));
    } else {
      wc->conj.push_back(std::move(c.text));
      wc->raw.push_back(c.raw);
    }
    if (c.hasOr) wc->hadOr = true;
    end = toks[pos - 1].end;
    if (!takeKeyword("AND")) break;
  }
  wc->rawAll = trim(src.substr(start, end - start));
  const Subquery* firstFilter = nullptr;
  // A scalar subquery only supplies a value through its placeholder, so it may stand inside an OR.
  // The other kinds filter rows and are kept apart from the condition text, which loses any OR
  // between them: `a = 1 OR b = 2 AND EXISTS (...)` is refused, while `(a = 1 OR b = 2) AND EXISTS
  // (...)` is accepted.
  for (const auto& sq : wc->subs)
    if (sq.Kind != SubScalar) {
      firstFilter = &sq;
      break;
    }
  // In `EXISTS (...) OR a = 1` the first conjunct ends at its closing parenthesis, so the OR is
  // the current token and no conjunct has recorded it.
  if (firstFilter != nullptr && isKeyword("OR")) wc->hadOr = true;
  if (wc->hadOr && firstFilter != nullptr)
    return fail(
        "{} inside an OR is not supported: it filters rows, so it has to be a whole conjunct of "
        "WHERE. Rewrite the clause so the subquery is joined to the rest with AND",
        SubqueryKindString(firstFilter->Kind));
  return {};
}

static std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t n = 0;
  for (const auto& p : parts) n += p.size() + sep.size();
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Joins the translated conditions without adding parentheses. Their order and operators stay as
// written, so `a AND b OR c` becomes `a && b || c`. A lone condition is moved out, which leaves
// `wc.conj[0]` unusable afterwards; with no conditions the result is empty.
std::string whereExpr(whereClause& wc) {
  if (wc.conj.size() == 1) return std::move(wc.conj[0]);
  return joinTexts(wc.conj, " && ");
}

// Rebuilds the SQL spelling without the filtering subqueries: `a = 1 AND EXISTS (...) AND b = 2`
// gives `a = 1 AND b = 2`. `rawAll`, by contrast, spans the whole clause.
std::string whereRawExpr(const whereClause& wc) {
  std::string out;
  size_t n = 0;
  for (const auto& r : wc.raw) n += r.size() + 5;
  out.reserve(n);
  for (size_t i = 0; i < wc.raw.size(); i++) {
    if (i > 0) out += " AND ";
    out += wc.raw[i];
  }
  return out;
}

// The WHERE of statements that cannot hold subqueries. The flag makes parseSubquerySelect refuse
// at once, and it is cleared before the error check so that a failure cannot leave it set. Both
// outputs are written only on success.
base::Status parser::parseWhere(std::string* where, std::string* raw) {
  whereClause wc;
  whereOutsideSelect = true;
  auto r = parseWhereClause(&wc);
  whereOutsideSelect = false;
  VELMAR_TRY(r);
  if (!wc.subs.empty())
    return fail("{} is only supported in a SELECT; this statement's WHERE cannot contain a subquery",
                SubqueryKindString(wc.subs[0].Kind));
  *where = whereExpr(wc);
  *raw = std::string(wc.rawAll);
  return {};
}

}  // namespace repl
