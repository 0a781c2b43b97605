// The data and definition statements: INSERT, UPDATE, DELETE, CREATE, ALTER, DROP,
// MATCH, WATCH and EXPLAIN.
#include "repl/parse/parser.h"
#include "repl/parse/sql.h"

namespace repl {

// The fields left alone keep their zero values, and the parse functions below rely on that: a
// clause that is not written leaves its field empty, zero or false.
static std::unique_ptr<Statement> newStmt(StmtKind k) {
  auto s = std::make_unique<Statement>();
  s->Kind = k;
  return s;
}

// Reads what follows the word INSERT, in one of two forms: `INTO t [(a, b)] SELECT ...` or `INTO t
// (a, b) VALUES (...)`. The column list is optional in the first form and required in the second.
base::Result<std::unique_ptr<Statement>> parser::parseInsert() {
  auto s = newStmt(StmtInsert);
  VELMAR_TRY(expectKeyword("INTO"));
  VELMAR_ASSIGN_OR_RETURN(auto table, parseIdent());
  s->Table = std::string(table);
  bool haveCols = false;
  if (atPunct('(')) {
    // Only the opening parenthesis is stepped over here; parseIdentList reads the names and the
    // closing one, as it does for its other callers.
    pos++;
    VELMAR_ASSIGN_OR_RETURN(s->Columns, parseIdentList());
    haveCols = true;
  }
  if (takeKeyword("SELECT")) {
    VELMAR_ASSIGN_OR_RETURN(s->Source, parseSelect());
    // Names and select items pair up by position, so their counts must agree: `(a, b) SELECT x
    // FROM t` fails with 2 against 1. Without a written list Columns stays empty and there is
    // nothing to compare.
    if (haveCols && s->Columns.size() != s->Source->Items.size())
      return fail("INSERT names {} columns but the SELECT returns {}", s->Columns.size(), s->Source->Items.size());
    return s;
  }
  if (!haveCols) return fail("INSERT requires a column list");
  VELMAR_TRY(expectKeyword("VALUES"));
  VELMAR_TRY(expectPunct('('));
  VELMAR_ASSIGN_OR_RETURN(s->Values, parseValueList());
  // Values are matched to Columns by index, so a difference is refused here: `(a, b) VALUES (1)`
  // reports 2 columns but 1 values.
  if (s->Values.size() != s->Columns.size())
    return fail("INSERT has {} columns but {} values", s->Columns.size(), s->Values.size());
  return s;
}

// Reads `t SET a = ..., b = ... [WHERE ...]` into one Assignment per column, in the order written.
// With no WHERE, both condition texts stay empty.
base::Result<std::unique_ptr<Statement>> parser::parseUpdate() {
  auto s = newStmt(StmtUpdate);
  VELMAR_ASSIGN_OR_RETURN(auto table, parseIdent());
  s->Table = std::string(table);
  VELMAR_TRY(expectKeyword("SET"));
  for (;;) {
    Assignment a;
    VELMAR_ASSIGN_OR_RETURN(auto col, parseIdent());
    a.Col = std::string(col);
    // Both spellings of the sign are accepted, so `SET a = 1` and `SET a == 1` give the same
    // assignment.
    if (!isOpAt(0, "=") && !isOpAt(0, "=="))
      return fail("expected `=` after {}, got {}", a.Col, q(peek().text));
    pos++;
    // The capture has to stop before a comma or WHERE, since the code after it looks for exactly
    // those two. After a comma the loop demands another column name.
    VELMAR_ASSIGN_OR_RETURN(a.Expr, captureOldExpr(stopAt::updateValue));
    s->Assignments.push_back(std::move(a));
    if (!atPunct(',')) break;
    pos++;
  }
  if (takeKeyword("WHERE")) VELMAR_TRY(parseWhere(&s->Where, &s->WhereRaw));
  return s;
}

base::Result<std::unique_ptr<Statement>> parser::parseDelete() {
  auto s = newStmt(StmtDelete);
  VELMAR_TRY(expectKeyword("FROM"));
  VELMAR_ASSIGN_OR_RETURN(auto table, parseIdent());
  s->Table = std::string(table);
  if (takeKeyword("WHERE")) VELMAR_TRY(parseWhere(&s->Where, &s->WhereRaw));
  return s;
}

// Reads `ON t (a, b)` for both CREATE INDEX and DROP INDEX. The text flag tells whether `(*)` is
// allowed in place of names.
base::Status parser::parseIndexTarget(Statement* s, bool text) {
  VELMAR_TRY(expectKeyword("ON"));
  VELMAR_ASSIGN_OR_RETURN(auto table, parseIdent());
  s->Table = std::string(table);
  VELMAR_TRY(expectPunct('('));
  // `ON t (*)` is kept as the single column name "*". This branch must read the closing
  // parenthesis itself because parseIdentList is not called; for other index kinds the star goes
  // to parseIdentList like any other token.
  if (text && isOpAt(0, "*")) {
    pos++;
    VELMAR_TRY(expectPunct(')'));
    s->Columns = {"*"};
    return {};
  }
  VELMAR_ASSIGN_OR_RETURN(s->Columns, parseIdentList());
  return {};
}

// Reads an optional `WITH (name = 'duration', ...)` after a view's SELECT. Without WITH it
// succeeds and leaves both view fields at 0.
base::Status parser::parseViewOptions(Statement* s) {
  if (!takeKeyword("WITH")) return {};
  VELMAR_TRY(expectPunct('('));
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
    if (!isOpAt(0, "=")) return fail("expected `=` after {} in WITH (...)", q(name));
    pos++;
    VELMAR_ASSIGN_OR_RETURN(auto text, parseStringLiteral());
    // The duration is parsed before the option name is looked at, so an unknown option with a
    // malformed duration reports the duration. Names match in any letter case.
    auto secs = parseBucketWidth(text);
    if (!secs) return wrap(fmt::format("invalid {} duration {}", name, q(text)), secs.error());
    if (equalsFold(name, "GRACE")) {
      s->ViewGrace = *secs;
    } else if (equalsFold(name, "RETENTION")) {
      s->ViewRetention = *secs;
    } else {
      return fail("unknown view option {} (expected grace or retention)", q(name));
    }
    if (!atPunct(',')) break;
    pos++;
  }
  return expectPunct(')');
}

// Tries the kinds of object by their leading word. Whatever is not a schedule, a materialized view
// or a table falls through to the index branch, whose error therefore also serves for unknown
// words after CREATE.
base::Result<std::unique_ptr<Statement>> parser::parseCreate() {
  if (takeKeyword("SCHEDULE")) return parseCreateSchedule();
  if (takeKeyword("MATERIALIZED")) {
    if (!takeKeyword("VIEW")) return fail("expected VIEW after MATERIALIZED");
    auto s = newStmt(StmtCreateView);
    VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
    s->ViewName = std::string(name);
    if (takeKeyword("MAXSERIES")) {
      const token& t = next();
      if (t.kind != tokNumber) return fail("MAXSERIES expects a number, got {}", q(t.text));
      int64_t v = 0;
      // Zero is refused as well as negative numbers, so a ViewMaxSeries of 0 can only mean that
      // the clause was not written.
      if (!leadingInt(t.text, &v) || v <= 0) return fail("invalid MAXSERIES {}", q(t.text));
      s->ViewMaxSeries = v;
    }
    VELMAR_TRY(expectKeyword("AS"));
    if (!takeKeyword("SELECT")) return fail("a materialized view must be defined by a SELECT");
    VELMAR_ASSIGN_OR_RETURN(s->ViewSelect, parseSelect());
    // The options come after the whole SELECT, so parseSelect has to leave WITH unread.
    VELMAR_TRY(parseViewOptions(s.get()));
    return s;
  }
  if (takeKeyword("TABLE")) {
    auto s = newStmt(StmtCreateTable);
    VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
    s->Table = std::string(name);
    // MEMORY is looked for before PRIMARY KEY, so the order is fixed: `CREATE TABLE t MEMORY
    // PRIMARY KEY (id)`.
    if (takeKeyword("MEMORY")) s->InMemory = true;
    if (takeKeyword("PRIMARY")) {
      if (!takeKeyword("KEY")) return fail("expected KEY after PRIMARY");
      // The result is held instead of being passed straight up so that the error can say which
      // clause lacked its list.
      auto open = expectPunct('(');
      if (!open) return wrap("PRIMARY KEY requires a column list", open.error());
      VELMAR_ASSIGN_OR_RETURN(s->PrimaryKey, parseIdentList());
    }
    return s;
  }
  auto s = newStmt(StmtCreateIndex);
  // The default for a bare `CREATE INDEX ON t (a)`. Writing VALUE gives the same kind, so its
  // branch below only consumes the word.
  s->IndexKind = "value";
  if (takeKeyword("VALUE")) {
  } else if (takeKeyword("CATEGORICAL")) {
    s->IndexKind = "categorical";
  } else if (takeKeyword("TEXT") || takeKeyword("FULLTEXT")) {
    s->IndexKind = "text";
  }
  if (!takeKeyword("INDEX")) return fail("expected TABLE or [VALUE|CATEGORICAL|TEXT] INDEX after CREATE");
  VELMAR_TRY(parseIndexTarget(s.get(), s->IndexKind == "text"));
  return s;
}

// Shared by both ALTER TABLE actions. It stops after KEY because only ADD goes on to read a column
// list.
base::Status parser::expectPrimaryKey() {
  if (!takeKeyword("PRIMARY")) return fail("expected PRIMARY KEY");
  if (!takeKeyword("KEY")) return fail("expected KEY after PRIMARY");
  return {};
}

// The chosen action is stored as text in AlterAction. For "drop-primary-key" the PrimaryKey list
// stays empty, since no columns are named.
base::Result<std::unique_ptr<Statement>> parser::parseAlter() {
  if (!takeKeyword("TABLE")) return fail("expected TABLE after ALTER");
  auto s = newStmt(StmtAlterTable);
  VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
  s->Table = std::string(name);
  if (takeKeyword("ADD")) {
    VELMAR_TRY(expectPrimaryKey());
    auto open = expectPunct('(');
    if (!open) return wrap("ADD PRIMARY KEY requires a column list", open.error());
    VELMAR_ASSIGN_OR_RETURN(s->PrimaryKey, parseIdentList());
    s->AlterAction = "add-primary-key";
    return s;
  }
  if (takeKeyword("DROP")) {
    VELMAR_TRY(expectPrimaryKey());
    s->AlterAction = "drop-primary-key";
    return s;
  }
  return fail("ALTER TABLE supports ADD PRIMARY KEY (...) and DROP PRIMARY KEY");
}

// Mirrors parseCreate, but a plain DROP INDEX leaves IndexKind empty where CREATE INDEX would
// record "value". Only the text form sets a kind and accepts `(*)`.
base::Result<std::unique_ptr<Statement>> parser::parseDrop() {
  if (takeKeyword("SCHEDULE")) return parseDropSchedule();
  if (takeKeyword("MATERIALIZED")) {
    if (!takeKeyword("VIEW")) return fail("expected VIEW after MATERIALIZED");
    auto s = newStmt(StmtDropView);
    VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
    s->ViewName = std::string(name);
    return s;
  }
  if (takeKeyword("TABLE")) {
    auto s = newStmt(StmtDropTable);
    VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
    s->Table = std::string(name);
    return s;
  }
  if (takeKeyword("TEXT") || takeKeyword("FULLTEXT")) {
    if (!takeKeyword("INDEX")) return fail("expected INDEX after DROP TEXT");
    auto s = newStmt(StmtDropIndex);
    s->IndexKind = "text";
    VELMAR_TRY(parseIndexTarget(s.get(), true));
    return s;
  }
  if (takeKeyword("INDEX")) {
    auto s = newStmt(StmtDropIndex);
    VELMAR_TRY(parseIndexTarget(s.get(), false));
    return s;
  }
  return fail("expected TABLE or INDEX after DROP");
}

base::Result<std::unique_ptr<Statement>> parser::parseMatch() {
  auto s = newStmt(StmtMatch);
  // MATCH asks for one match unless a LIMIT at the end replaces this value; the other statements
  // here start from 0.
  s->Limit = 1;
  if (takeKeyword("KEY")) {
    VELMAR_ASSIGN_OR_RETURN(s->Key, parseStringLiteral());
    VELMAR_TRY(expectKeyword("IN"));
  }
  VELMAR_ASSIGN_OR_RETURN(auto table, parseIdent());
  s->Table = std::string(table);
  VELMAR_TRY(expectKeyword("TO"));
  VELMAR_ASSIGN_OR_RETURN(auto res, parseIdent());
  s->MatchResource = std::string(res);
  if (takeKeyword("USING")) {
    VELMAR_TRY(expectPunct('('));
    VELMAR_ASSIGN_OR_RETURN(s->MatchUsing, parseIdentList());
  }
  if (takeKeyword("NOPREEMPT")) s->NoPreempt = true;
  // The condition on the table and the one on the target are separate clauses and may come in
  // either order, as in `WHERE TARGET x = 1 WHERE y = 2`. The capture must stop before the next
  // WHERE or LIMIT for the loop to see it.
  while (takeKeyword("WHERE")) {
    const bool target = takeKeyword("TARGET");
    VELMAR_ASSIGN_OR_RETURN(auto c, captureExpr(stopAt::matchCond, nullptr));
    if (target) {
      s->TargetWhere = std::move(c.text);
      s->TargetWhereRaw = std::string(c.raw);
    } else {
      s->Where = std::move(c.text);
      s->WhereRaw = std::string(c.raw);
    }
  }
  if (takeKeyword("LIMIT")) {
    VELMAR_ASSIGN_OR_RETURN(s->Limit, parseLimitValue());
  }
  return s;
}

// Reads `items FROM t [WHERE ...] [SINCE NOW|BEGINNING] [LIMIT n]`. The optional clauses are tried
// once each in that order.
base::Result<std::unique_ptr<Statement>> parser::parseWatch() {
  auto s = newStmt(StmtWatch);
  bool star = false;
  for (;;) {
    // The reference is used only within this round, because the next emplace_back may move the
    // vector's elements.
    SelectItem& item = s->Items.emplace_back();
    VELMAR_TRY(parseSelectItem(&item));
    // GroupLevel covers an aggregate standing alone and one inside a larger expression.
    if (item.GroupLevel()) return fail("WATCH does not support aggregates");
    star = star || item.Star;
    if (!atPunct(',')) break;
    pos++;
  }
  // Checked once the list is complete, so `*, a` and `a, *` are both refused while a lone `*`
  // passes.
  if (star && s->Items.size() > 1) return fail("`*` cannot be combined with other columns");
  VELMAR_TRY(expectKeyword("FROM"));
  VELMAR_ASSIGN_OR_RETURN(auto table, parseIdent());
  s->Table = std::string(table);
  if (takeKeyword("WHERE")) VELMAR_TRY(parseWhere(&s->Where, &s->WhereRaw));
  s->Since = "now";
  if (takeKeyword("SINCE")) {
    if (takeKeyword("NOW")) {
      s->Since = "now";
    } else if (takeKeyword("BEGINNING")) {
      s->Since = "beginning";
    } else {
      return fail("SINCE expects NOW or BEGINNING, got {}", q(peek().text));
    }
  }
  if (takeKeyword("LIMIT")) {
    VELMAR_ASSIGN_OR_RETURN(s->Limit, parseLimitValue());
  }
  return s;
}

base::Result<std::unique_ptr<Statement>> parser::parseExplain() {
  auto s = newStmt(StmtExplain);
  if (takeKeyword("ANALYZE")) s->Analyze = true;
  // Tested after ANALYZE is taken, so `EXPLAIN ANALYZE EXPLAIN ...` is refused too. Without this
  // check parseStatement could come back here and nest one EXPLAIN in another.
  if (isKeyword("EXPLAIN")) return fail("EXPLAIN cannot wrap another EXPLAIN");
  VELMAR_ASSIGN_OR_RETURN(s->Inner, parseStatement());
  return s;
}

}  // namespace repl
