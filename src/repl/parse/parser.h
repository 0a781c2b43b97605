// The parser state of one `Parse` call and its reading operations; shared by the
// translation units of the SQL grammar. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repl/parse/statement.h"

namespace repl {

enum tokKind : uint8_t { tokIdent = 0, tokNumber = 1, tokString = 2, tokOp = 3, tokPunct = 4, tokNone = 5 };

struct token {
  tokKind kind = tokNone;
  std::string_view text;  // points into the statement text or the lexer's own store
  uint32_t pos = 0;
  uint32_t end = 0;
};

struct lexed {
  std::vector<token> toks;
  // Tokens before the first semicolon that more tokens follow: a semicolon ends the
  // statement, so what comes after it is never read as part of it.
  size_t stmtToks = 0;
  // Contents of strings whose doubled quotes were undone; stable addresses.
  std::forward_list<std::string> owned;
};

[[nodiscard]] base::Status lex(std::string_view text, lexed* out);

// The stop tests of expression captures, consulted only outside brackets.
enum class stopAt : uint8_t {
  nothing,       // only the end, or a closing bracket of an enclosing construct
  comma,         // ","
  where,         // end of a WHERE clause
  whereConj,     // end of one WHERE conjunct
  caseArm,       // WHEN THEN ELSE END
  selectItem,
  having,
  qualify,
  groupTerm,
  joinConj,
  updateValue,
  matchCond,
};

struct captured {
  std::string text;     // record-language translation
  std::string_view raw; // SQL text as written, trimmed
};

struct whereClause {
  std::vector<std::string> conj;
  std::vector<std::string_view> raw;
  std::vector<Subquery> subs;
  bool hadOr = false;
  std::string_view rawAll;
};

bool reservedAliasWord(std::string_view word);
// Whether the name, in any letter case, names an aggregate.
bool isAggName(std::string_view name);
// Whether a equals the upper-case word without regard to ASCII letter case.
inline bool equalsFold(std::string_view a, std::string_view upperWord) {
  if (a.size() != upperWord.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upperWord[i]) return false;
  }
  return true;
}
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string_view trim(std::string_view s);

using Err = std::unexpected<base::Error>;
template <typename... Args>
Err fail(fmt::format_string<Args...> f, Args&&... args) {
  return Err(base::Error::New(fmt::format(f, std::forward<Args>(args)...)));
}
inline Err wrap(std::string_view ctx, const base::Error& e) {
  return Err(base::Error::Wrap(ctx, e));
}
std::string q(std::string_view s);  // %q
// The leading decimal integer of a number token; false when the token does not begin
// with a digit or the integer does not fit a signed 64-bit integer.
bool leadingInt(std::string_view text, int64_t* out);

class parser {
 public:
  parser(std::string_view src, const std::vector<token>& toks, size_t ntoks)
      : src(src), toks(toks), ntoks(ntoks) {}

  // Reading operations.
  bool atEnd() const { return pos >= ntoks; }
  const token& peek() const { return peekAt(0); }
  const token& peekAt(size_t k) const { return pos + k < ntoks ? toks[pos + k] : endTok; }
  const token& next() {
    const token& t = peek();
    pos++;
    return t;
  }
  bool isKeyword(std::string_view upperWord) const { return peekKeywordAt(0, upperWord); }
  bool takeKeyword(std::string_view upperWord) {
    if (!isKeyword(upperWord)) return false;
    pos++;
    return true;
  }
  bool peekKeywordAt(size_t k, std::string_view upperWord) const {
    const token& t = peekAt(k);
    return t.kind == tokIdent && !memberNameAt(k) && equalsFold(t.text, upperWord);
  }
  // A word after a "." names an attribute of an alias (`u.Group`), never a keyword.
  bool memberNameAt(size_t k) const {
    if (pos + k == 0 || pos + k > ntoks) return false;
    const token& before = toks[pos + k - 1];
    return before.kind == tokOp && before.text == ".";
  }
  bool atPunct(char p) const { return isPunctAt(0, p); }
  bool isPunctAt(size_t k, char p) const {
    const token& t = peekAt(k);
    return t.kind == tokPunct && t.text.size() == 1 && t.text[0] == p;
  }
  bool isOpAt(size_t k, std::string_view op) const {
    const token& t = peekAt(k);
    return t.kind == tokOp && t.text == op;
  }
  bool peekAheadOp() const { return peekAt(1).kind == tokOp; }
  bool peekAheadPunct(char p) const { return isPunctAt(1, p); }
  base::Status expectKeyword(std::string_view upperWord);
  base::Status expectPunct(char p);
  base::Result<std::string_view> parseIdent();
  base::Result<std::vector<std::string>> parseIdentList();
  base::Result<std::vector<std::string>> parseValueList();
  base::Result<std::string> parseValue();
  bool tryLiteralValue(std::string* out);
  bool literalToken(std::string* out);
  std::string parseOptionalAlias();
  base::Result<std::unique_ptr<Statement>> parseStatement();
  base::Result<std::string> parseStringLiteral();
  base::Result<int64_t> parseLimitValue();

  // Expressions and WHERE.
  base::Result<captured> captureExpr(stopAt stop, std::vector<AggCall>* aggs);
  base::Result<std::string> captureRawExpr(stopAt stop);
  // captureRawExpr for a value that goes where the old line syntax is read (INSERT
  // values, UPDATE SET values): its string literals are written in that syntax.
  base::Result<std::string> captureOldExpr(stopAt stop);
  // A string token's content as a literal of the syntax being written.
  base::Result<std::string> stringLiteral(std::string_view content) const;
  bool atStop(stopAt stop) const;
  bool whereEnd() const;
  bool atWhereConjunctEnd() const;
  base::Result<bool> translateSQL(std::vector<AggCall>* aggs, std::string* out);
  base::Result<std::string> parseCaseExpr(std::vector<AggCall>* aggs);
  base::Result<std::string> parseMatchAgainst();
  base::Status parseWhereClause(whereClause* wc);
  base::Result<std::string> parseInList();
  base::Status refuseInlineExists() const;
  base::Result<std::unique_ptr<Statement>> parseSubquerySelect(std::string_view label);
  bool atSubqueryClose() const { return subqueryDepth > 0 && atPunct(')'); }
  // WHERE of UPDATE, DELETE and WATCH: the translated condition and its SQL text.
  base::Status parseWhere(std::string* where, std::string* raw);

  // SELECT.
  base::Result<std::unique_ptr<Statement>> parseSelectWithSetOps();
  // At UNION, INTERSECT or EXCEPT: where a branch's clauses end.
  bool atSetOp() const;
  base::Result<std::unique_ptr<Statement>> parseSelect();
  // Select items are read into place (into a fresh item at the end of their list).
  base::Status parseSelectItem(SelectItem* item);
  base::Status parseSelectItemInner(SelectItem* item);
  base::Status parseSelectExpr(SelectItem* item);
  // ROW_NUMBER, RANK or DENSE_RANK, positioned on the name, "(" next.
  base::Status parseWindowItem(SelectItem* item);
  base::Result<std::vector<std::string>> parsePartitionCols();
  base::Result<std::vector<OrderTerm>> parseOrderBy();
  bool atSelectItemEnd() const;

  // FROM and JOIN.
  base::Result<TableRef> parseTableRef(Statement* s);
  base::Status parseAsOf(Statement* s);
  base::Result<TableRef> parseDerivedTableRef();
  base::Status parseJoins(Statement* s);
  base::Result<std::pair<JoinKind, bool>> parseJoinKind();
  base::Status parseJoinOn(JoinClause* jc);
  base::Status parseBandBounds(std::string_view attrRaw, BandClause* band);
  bool atJoinCondEnd() const;
  bool atJoinConjunctEnd() const;
  base::Status rejectSetOps() const;

  // Aggregates and buckets.
  base::Result<AggCall> parseAggCall();
  base::Result<std::string> parseAggFilter(std::string_view fn);
  base::Result<AggCall> parseCaseAggCall(const std::string& name);
  struct bucket {
    std::string col;
    int64_t width = 0;
    bool isExpr = false;
  };
  base::Result<bucket> parseBucketCall();

  // GROUP BY.
  base::Result<std::vector<std::string>> parseGroupCols();
  bool groupTermIsExpr() const;

  // Data and definition statements.
  base::Result<std::unique_ptr<Statement>> parseInsert();
  base::Result<std::unique_ptr<Statement>> parseUpdate();
  base::Result<std::unique_ptr<Statement>> parseDelete();
  base::Result<std::unique_ptr<Statement>> parseCreate();
  base::Result<std::unique_ptr<Statement>> parseAlter();
  base::Result<std::unique_ptr<Statement>> parseDrop();
  base::Result<std::unique_ptr<Statement>> parseMatch();
  base::Result<std::unique_ptr<Statement>> parseWatch();
  base::Result<std::unique_ptr<Statement>> parseExplain();
  base::Status parseViewOptions(Statement* s);
  base::Status expectPrimaryKey();
  base::Status parseIndexTarget(Statement* s, bool text);

  // Schedule statements, entered after CREATE SCHEDULE and DROP SCHEDULE.
  base::Result<std::unique_ptr<Statement>> parseCreateSchedule();
  base::Result<std::unique_ptr<Statement>> parseDropSchedule();

  std::string_view src;
  const std::vector<token>& toks;
  size_t ntoks;  // tokens of the statement (see lexed::stmtToks)
  size_t pos = 0;
  bool orderBy = false;
  int subqueryDepth = 0;
  int conjunctDepth = 0;
  int nesting = 0;  // captures in progress, bounded by kMaxNesting
  // Counts one more nested construct until the guard ends; fails past the bound.
  struct nestGuard {
    int* n = nullptr;
    ~nestGuard() {
      if (n != nullptr) --*n;
    }
  };
  base::Status nestDeeper(nestGuard* guard);
  int placeholders = 0;
  // Set while the WHERE clause of an UPDATE, DELETE or WATCH is read, where no
  // subquery may stand.
  bool whereOutsideSelect = false;
  // The statement is of the ANSI dialect: its WHERE is lowered from the raw text.
  bool ansiWhere = false;
  // Set while captureOldExpr runs.
  bool oldStrings = false;
  std::vector<Subquery> pendingScalars;
  static const token endTok;
};

// The conjuncts joined with " && " (moved out of the clause).
std::string whereExpr(whereClause& wc);
std::string whereRawExpr(const whereClause& wc);
base::Status refuseBetweenOperand(std::string_view written, std::string_view translated);

// Folds every derived table of a parsed SELECT into it (a SELECT in FROM or JOIN that
// is a plain filtered projection of one table), or refuses the statement.
base::Status flattenDerivedTables(Statement* s);

// Checks of a finished SELECT.
base::Status validateSelect(const Statement& s);
base::Status validateJoinTables(const Statement& s);
base::Status validateAggArgs(const Statement& s);
base::Status validateHaving(const Statement& s);
base::Status validateWindow(const Statement& s);
base::Status rejectWindowInWhere(const Statement& s);
base::Status validateQualify(const Statement& s);
// The refusals of a combined query the executor does not run, the first deciding.
base::Status validateSetOp(const Statement& head);
void resolveGroupAliases(Statement* s);
std::string qualifiedSelectIn(std::string_view text, const std::vector<std::string>& names);

}  // namespace repl
