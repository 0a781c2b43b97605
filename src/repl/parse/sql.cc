// Tokens, the parser's reading operations, statement dispatch, literal values and the
// record-language string literals.
#include "repl/parse/sql.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "repl/parse/parser.h"
#include "repl/parse/point.h"

namespace repl {

// Value-initialised and shared by all parsers; being const, it can be referred to from several
// threads without a lock.
const token parser::endTok{};

// Used here to show the offending token in error messages.
std::string q(std::string_view s) { return base::Quote(s); }

// Folds ASCII letters only, whatever the locale; the two cases lie 32 apart. Bytes of multi-byte
// characters pass unchanged, so the length stays the same.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Also strips vertical tab and form feed, which isSpace leaves out and the lexer therefore does
// not skip. The result is a view into s, so the storage behind s must outlive it.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (isSpace(s[b]) || s[b] == '\v' || s[b] == '\f')) b++;
  while (e > b && (isSpace(s[e - 1]) || s[e - 1] == '\v' || s[e - 1] == '\f')) e--;
  return s.substr(b, e - b);
}

// The match ignores ASCII case: "LIMIT" is folded to "limit" in a stack buffer and then looked up,
// with no allocation.
bool reservedAliasWord(std::string_view word) {
  // Sorted, so a binary search finds a word; built at compile time, read-only.
  static constexpr std::array<std::string_view, 35> kWords = {
      "and",   "as",    "asc",       "cross",  "desc",    "except", "fetch",
      "for",   "from",  "full",      "group",  "having",  "inner",  "intersect",
      "join",  "left",  "limit",     "memory", "natural", "not",    "of",
      "offset", "on",   "or",        "order",  "qualify", "right",  "set",
      "since", "to",    "union",     "using",  "values",  "where",  "window"};
  static_assert(std::is_sorted(kWords.begin(), kWords.end()));
  // The longest listed word, "intersect", has 9 letters, so a longer word cannot match and a
  // shorter one fits buf. Adding a longer word means raising both this bound and the buffer size.
  if (word.size() > 9) return false;
  char buf[9];
  for (size_t i = 0; i < word.size(); i++) {
    char c = word[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return std::binary_search(kWords.begin(), kWords.end(), std::string_view(buf, word.size()));
}

// Lexing.

static bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Digits are left out because a token starting with one is read as a number; they are accepted
// from the second byte on.
static bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Bytes that continue an identifier: ASCII letters, digits and "_".
static constexpr auto kIdentChar = [] {
  // Indexed by the byte's unsigned value. A lookup must cast to unsigned char first, since a plain
  // char may be negative for bytes from 0x80 up.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return t;
}();

// Splits the whole text in one pass, including whatever follows the first statement. Token texts
// are views into text, or into out->owned where a literal had to be rewritten, so both must
// outlive the tokens. stmtToks becomes the number of tokens before the first semicolon that ends a
// statement, and that count is what the parser is given to read.
base::Status lex(std::string_view text, lexed* out) {
  // Offsets are stored as uint32_t, so the end offset of the last token has to fit as well.
  if (text.size() > UINT32_MAX - 1) return fail("statement text too long");
  auto& toks = out->toks;
  toks.reserve(text.size() / 3 + 4);
  const size_t n = text.size();
  size_t i = 0;
  // b and e are offsets into the source and, for a string, include its quotes, while t holds only
  // the content.
  auto push = [&](tokKind k, std::string_view t, size_t b, size_t e) {
    toks.push_back(token{k, t, static_cast<uint32_t>(b), static_cast<uint32_t>(e)});
  };
  bool semicolon = false;
  // SIZE_MAX means no token after a closing semicolon has been seen yet.
  out->stmtToks = SIZE_MAX;
  while (i < n) {
    const char c = text[i];
    if (isSpace(c)) {
      i++;
      continue;
    }
    if (c == ';') {
      semicolon = !toks.empty();  // leading semicolons end nothing
      i++;
      continue;
    }
    // Recorded at the first token after a semicolon, not at the semicolon itself. For "COMMIT;;"
    // no such token comes and the end of the function sets the count to 1; for "COMMIT; END" it is
    // set to 1 here while toks grows to 2.
    if (semicolon && out->stmtToks == SIZE_MAX) out->stmtToks = toks.size();
    if (c == '\'') {
      size_t j = i + 1;
      bool doubled = false;
      for (;;) {
        if (j >= n) return fail("unterminated string literal");
        if (text[j] == '\'') {
          // Two single quotes in a row stand for one and do not close the literal; both are
          // stepped over, so the second is not taken for the end.
          if (j + 1 < n && text[j + 1] == '\'') {
            doubled = true;
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      std::string_view content = text.substr(i + 1, j - i - 1);
      // Only a literal with doubled quotes needs a copy. In the content it''s, the first quote is
      // copied and the second skipped, giving it's; the token then views the string kept in owned.
      if (doubled) {
        std::string s;
        s.reserve(content.size());
        for (size_t k = 0; k < content.size(); k++) {
          s.push_back(content[k]);
          if (content[k] == '\'') k++;
        }
        out->owned.push_front(std::move(s));
        content = out->owned.front();
      }
      push(tokString, content, i, j + 1);
      i = j + 1;
      continue;
    }
    if (c == '"') {
      // The double-quoted form has no escape: it ends at the next double quote, and its content is
      // taken as written.
      const size_t j = text.find('"', i + 1);
      if (j == std::string_view::npos) return fail("unterminated string literal");
      push(tokString, text.substr(i + 1, j - i - 1), i, j + 1);
      i = j + 1;
      continue;
    }
    // A leading dot starts a number only when a digit follows, so ".5" is one token while a lone
    // dot becomes an operator.
    if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(text[i + 1]))) {
      size_t j = i;
      while (j < n) {
        const char d = text[j];
        if (isDigit(d) || d == '.' || d == 'e' || d == 'E') {
          // A sign belongs to the number only right after an e: "1e-5" is one token, "1-5" is
          // three. The scan does not check the form, so "1.2.3" also comes out as a single number
          // token.
          j++;
        } else if ((d == '+' || d == '-') && j > i && (text[j - 1] == 'e' || text[j - 1] == 'E')) {
          j++;
        } else {
          break;
        }
      }
      push(tokNumber, text.substr(i, j - i), i, j);
      i = j;
      continue;
    }
    if (isIdentStart(c)) {
      size_t j = i + 1;
      while (j < n && kIdentChar[static_cast<unsigned char>(text[j])]) j++;
      push(tokIdent, text.substr(i, j - i), i, j);
      i = j;
      continue;
    }
    if (c == '(' || c == ')' || c == ',') {
      push(tokPunct, text.substr(i, 1), i, i + 1);
      i++;
      continue;
    }
    // Operators: "=?=" and "=!=", then the two-byte ones, else one byte.
    const char d = i + 1 < n ? text[i + 1] : '\0';
    // The longest form is tried first, so "=?=" is not split into three tokens. Any byte that no
    // branch above claimed, including one from 0x80 up, becomes a one-byte operator, so the loop
    // advances on every input.
    size_t len = 1;
    switch (c) {
      case '=':
        if ((d == '?' || d == '!') && i + 2 < n && text[i + 2] == '=') len = 3;
        else if (d == '=') len = 2;
        break;
      case '!': len = d == '=' ? 2 : 1; break;
      case '&': len = d == '&' ? 2 : 1; break;
      case '|': len = d == '|' ? 2 : 1; break;
      case '<': len = (d == '=' || d == '>') ? 2 : 1; break;
      case '>': len = d == '=' ? 2 : 1; break;
      default: break;
    }
    push(tokOp, text.substr(i, len), i, i + len);
    i += len;
  }
  // Nothing followed a closing semicolon, so every token belongs to the statement.
  if (out->stmtToks == SIZE_MAX) out->stmtToks = toks.size();
  return {};
}

// Reading operations.

base::Status parser::expectKeyword(std::string_view upperWord) {
  if (takeKeyword(upperWord)) return {};
  return fail("expected {}, got {}", upperWord, q(peek().text));
}

// Steps forward only on a match; on failure pos still points at the token the message names.
base::Status parser::expectPunct(char p) {
  if (atPunct(p)) {
    pos++;
    return {};
  }
  return fail("expected {}, got {}", q(std::string_view(&p, 1)), q(peek().text));
}

base::Result<std::string_view> parser::parseIdent() {
  const token& t = peek();
  if (t.kind != tokIdent) return fail("expected an identifier, got {}", q(t.text));
  pos++;
  return t.text;
}

// Reads names up to and including the closing parenthesis; the opening one must already have been
// taken. At least one name is required, so an empty list fails in parseIdent.
base::Result<std::vector<std::string>> parser::parseIdentList() {
  std::vector<std::string> names;
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN(auto name, parseIdent());
    names.emplace_back(name);
    if (atPunct(',')) {
      pos++;
      continue;
    }
    VELMAR_TRY(expectPunct(')'));
    return names;
  }
}

// Same shape as parseIdentList: the opening parenthesis is already taken, the closing one is
// consumed here, and an empty list is left to parseValue to judge.
base::Result<std::vector<std::string>> parser::parseValueList() {
  std::vector<std::string> values;
  for (;;) {
    VELMAR_ASSIGN_OR_RETURN(auto v, parseValue());
    values.push_back(std::move(v));
    if (atPunct(',')) {
      pos++;
      continue;
    }
    VELMAR_TRY(expectPunct(')'));
    return values;
  }
}

// Turns one literal into record-language text: NULL and UNDEFINED become undefined, TRUE becomes
// true, and a sign followed by a number is joined, so "- 5" gives "-5". The token is consumed even
// when the result is false, so the caller has to restore pos.
bool parser::literalToken(std::string* out) {
  const token& t = next();
  switch (t.kind) {
    case tokIdent:
      if (equalsFold(t.text, "NULL") || equalsFold(t.text, "UNDEFINED")) {
        *out = "undefined";
        return true;
      }
      if (equalsFold(t.text, "TRUE") || equalsFold(t.text, "FALSE")) {
        *out = lower(t.text);
        return true;
      }
      return false;
    case tokNumber:
      *out = std::string(t.text);
      return true;
    case tokString: {
      auto [lit, ok] = quoteRovelOld(t.text);
      if (!ok) return false;
      *out = std::move(lit);
      return true;
    }
    case tokOp:
      if ((t.text == "-" || t.text == "+") && peek().kind == tokNumber) {
        *out = std::string(t.text);
        out->append(next().text);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// A literal counts only when it is the whole value, with a comma or closing parenthesis next. In
// "1 + x" the 1 is read, the check fails, and pos goes back so that the value can be captured as
// an expression.
bool parser::tryLiteralValue(std::string* out) {
  const size_t saved = pos;
  std::string lit;
  if (literalToken(&lit) && (atPunct(',') || atPunct(')'))) {
    *out = std::move(lit);
    return true;
  }
  pos = saved;
  return false;
}

base::Result<std::string> parser::parseValue() {
  // A lone string that the old syntax cannot hold is refused here with its own error. Otherwise
  // tryLiteralValue would merely return false and the string would go on to the expression
  // capture.
  if (peek().kind == tokString && (isPunctAt(1, ',') || isPunctAt(1, ')'))) {
    if (!quoteRovelOld(peek().text).second) return std::unexpected(ErrOldStringValue);
  }
  std::string v;
  if (tryLiteralValue(&v)) return v;
  return captureOldExpr(stopAt::comma);
}

// An empty result means no alias was read. The name must be introduced by AS; a bare identifier is
// left for the caller.
std::string parser::parseOptionalAlias() {
  if (!takeKeyword("AS")) return {};
  if (peek().kind != tokIdent) return {};
  return std::string(next().text);
}

base::Result<std::string> parser::parseStringLiteral() {
  const token& t = peek();
  if (t.kind != tokString) return fail("expected a quoted string, got {}", q(t.text));
  pos++;
  return std::string(t.text);
}

// Reads the digits at the start and stops at the first other byte, so "15m" gives 15. Text that
// does not start with a digit, or a value above INT64_MAX, returns false and leaves *out
// unchanged.
bool leadingInt(std::string_view text, int64_t* out) {
  if (text.empty() || !isDigit(text[0])) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) break;
    // Needed besides the range check below: v can be as large as INT64_MAX here, and ten times
    // that no longer fits 64 unsigned bits.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
      return false;
    if (v > uint64_t(INT64_MAX)) return false;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

// A negative limit is refused by the first check, because the lexer makes the minus sign an
// operator token of its own.
base::Result<int64_t> parser::parseLimitValue() {
  const token& t = next();
  if (t.kind != tokNumber) return fail("LIMIT expects a number, got {}", q(t.text));
  int64_t v = 0;
  if (!leadingInt(t.text, &v)) return fail("invalid LIMIT {}", q(t.text));
  return v;
}

// Dispatch.

static base::Result<std::unique_ptr<Statement>> kindOnly(StmtKind k) {
  auto s = std::make_unique<Statement>();
  s->Kind = k;
  return s;
}

// The first keyword picks the grammar, and each parse function starts with that keyword already
// consumed. Tokens left over after the statement are not checked here but in parseLexed.
base::Result<std::unique_ptr<Statement>> parser::parseStatement() {
  if (takeKeyword("EXPLAIN")) return parseExplain();
  if (takeKeyword("SELECT")) return parseSelectWithSetOps();
  if (takeKeyword("INSERT")) return parseInsert();
  if (takeKeyword("UPDATE")) return parseUpdate();
  if (takeKeyword("DELETE")) return parseDelete();
  if (takeKeyword("CREATE")) return parseCreate();
  if (takeKeyword("ALTER")) return parseAlter();
  if (takeKeyword("DROP")) return parseDrop();
  if (takeKeyword("MATCH")) return parseMatch();
  if (takeKeyword("WATCH")) return parseWatch();
  if (takeKeyword("ADOPT")) {
    if (!takeKeyword("SCHEDULES")) return fail("expected SCHEDULES after ADOPT");
    auto s = std::make_unique<Statement>();
    // The statement has no operands, so it carries a default ScheduleSpec.
    s->Kind = StmtAdoptSchedules;
    s->Schedule = std::make_unique<ScheduleSpec>();
    return s;
  }
  // Set by each of the three transaction branches; the other two return, so it has a value once
  // the chain is passed.
  StmtKind txn;
  if (takeKeyword("BEGIN") || takeKeyword("START")) {
    txn = StmtBegin;
  } else if (takeKeyword("COMMIT") || takeKeyword("END")) {
    txn = StmtCommit;
  } else if (takeKeyword("ROLLBACK") || takeKeyword("ABORT")) {
    txn = StmtRollback;
  } else if (isKeyword("WITH")) {
    // WITH is only looked at, not taken, and gets a message of its own that tells the user how to
    // rewrite the query.
    return fail(
        "a common table expression (WITH ... AS (SELECT ...)) is not supported; write the inner "
        "statement directly in the query that uses it, or, when it groups or is used more than "
        "once, define it as a materialized view and select from that");
  } else {
    return fail(
        "unsupported statement {} (expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, "
        "MATCH, WATCH, BEGIN, COMMIT, or ROLLBACK)",
        q(peek().text));
  }
  // Optional words without effect: "BEGIN", "BEGIN TRANSACTION" and "BEGIN WORK" give the same
  // statement.
  takeKeyword("TRANSACTION");
  takeKeyword("WORK");
  return kindOnly(txn);
}

// Reads the lexed statement; lx holds only this text's tokens.
// Set while a statement of the ANSI dialect is parsed (nested bodies included).
thread_local bool parsingANSI = false;

// Lexes, parses one statement and insists that nothing follows it. The parser is given only the
// first stmtToks tokens, so it cannot run past the closing semicolon into later text.
static base::Result<std::unique_ptr<Statement>> parseLexed(std::string_view text, lexed& lx) {
  VELMAR_TRY(lex(text, &lx));
  if (lx.toks.empty()) return fail("empty statement");
  parser p(text, lx.toks, lx.stmtToks);
  p.ansiWhere = parsingANSI;
  VELMAR_ASSIGN_OR_RETURN(auto s, p.parseStatement());
  if (!p.atEnd() || lx.stmtToks < lx.toks.size()) {
    // The statement itself ended cleanly, but tokens follow its semicolon. The parser's window is
    // widened to the full list and moved to the first of them, so that for "COMMIT; END" the error
    // names END.
    if (p.atEnd()) {
      p.ntoks = lx.toks.size();
      p.pos = lx.stmtToks;
    }
    // Runs before the general message so that an error from it takes precedence.
    VELMAR_TRY(p.rejectSetOps());
    return fail("unexpected {} after statement", q(p.peek().text));
  }
  return s;
}

// The dialect travels in a thread-local flag rather than a parameter, so nested Parse calls on
// this thread see it too. The guard puts back the previous value, not false, since this call may
// itself run inside an ANSI parse.
base::Result<std::unique_ptr<Statement>> ParseANSI(std::string_view text) {
  const bool was = parsingANSI;
  parsingANSI = true;
  struct restore {
    bool was;
    ~restore() { parsingANSI = was; }
  } guard{was};
  return Parse(text);
}

base::Result<std::unique_ptr<Statement>> Parse(std::string_view text) {
  // A scheduled statement's body is parsed while its CREATE SCHEDULE is: such a
  // nested call lexes into a token list of its own. Every level lexes the rest of
  // the text again, and no body may itself be a schedule, so a few levels are
  // plenty and bound the work.
  constexpr int kMaxDepth = 8;
  // Counts the Parse calls active on this thread: the outermost runs at 1, and a call that finds 8
  // already active is refused.
  thread_local int depth = 0;
  if (depth >= kMaxDepth)
    return fail("statement nested too deeply (more than {} levels of scheduled statements)", kMaxDepth);
  // Raised only after the check, so a refused call leaves the count alone; undepth lowers it again
  // on every way out.
  depth++;
  struct undepth {
    ~undepth() { depth--; }
  } guard;
  // The outer call is still reading the tokens in the thread's shared list, so a nested call must
  // not clear or refill it.
  if (depth > 1) {
    lexed own;
    return parseLexed(text, own);
  }
  // Each thread keeps its token list between calls (nothing of it outlives a call:
  // the statement holds copies); a list grown by a long text is let go afterwards.
  // The point SELECT sent with only its key changing skips the lexer and
  // parser once they have been seen to read its head.
  pointText point;
  // A null answer from knownPointStatement falls through to the full parse, whose outcome is then
  // handed to learnPointStatement, with null when the parse failed.
  const bool isPoint = readPointText(text, &point);
  if (isPoint)
    if (auto s = knownPointStatement(point, parsingANSI)) return s;
  thread_local lexed lx;
  struct reset {
    ~reset() {
      lx.owned.clear();
      // clear() would keep the capacity, so a list that has grown past 4096 tokens is swapped with
      // an empty one to release its memory; smaller ones keep theirs for the next call.
      if (lx.toks.capacity() > 4096) {
        std::vector<token>().swap(lx.toks);
      } else {
        lx.toks.clear();
      }
    }
  } cleanup;
  lx.toks.clear();
  lx.owned.clear();
  auto parsed = parseLexed(text, lx);
  if (isPoint) learnPointStatement(point, parsingANSI, parsed ? parsed->get() : nullptr);
  return parsed;
}

// String literals.

// One byte of a record-language string literal: tab, line feed, double quote and
// backslash escaped, everything else as it is.
static void appendEscaped(std::string& out, char c) {
  switch (c) {
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default: out.push_back(c);
  }
}

// Decodes as it goes, so the output is valid UTF-8 whatever the input. A carriage return is copied
// raw, as appendEscaped does not treat it.
std::string quoteRovel(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendEscaped(out, static_cast<char>(c));
      i++;
      continue;
    }
    // One UTF-8 sequence, copied when valid, else U+FFFD for its first byte.
    size_t len = 0;
    uint32_t cp = 0;
    // The first byte gives the length and the top bits of the code point. 0x80 to 0xC1 and 0xF5 to
    // 0xFF cannot start a valid sequence, so len stays 0 and the byte is replaced.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
    // from reading past it. For C3 A9, cp starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; k++) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Well-formed bytes can still be invalid: overlong forms, surrogates, and values above
    // 0x10FFFF are refused. Two-byte overlongs are already excluded by starting at 0xC2.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding resumes at the next. A truncated E2 82 therefore
      // gives two replacement characters, one for each byte.
      i++;
    }
  }
  out.push_back('"');
  return out;
}

// Applies the same escapes as quoteRovel but does no decoding, so invalid UTF-8 passes through
// byte for byte. Runs between escaped bytes are appended whole.
std::string rovelString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out.push_back('"');
  size_t from = 0;
  for (;;) {
    const size_t at = text.find_first_of("\t\n\"\\", from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    appendEscaped(out, text[at]);
    from = at + 1;
  }
  out.append(text.substr(from));
  out.push_back('"');
  return out;
}

// Only the double quote is escaped; a backslash is copied as it is. That is why a trailing one is
// refused: it would escape the closing quote. On refusal the string is empty and only the flag
// tells this apart from a result.
std::pair<std::string, bool> quoteRovelOld(std::string_view text) {
  if (text.find_first_of("\n\r") != std::string_view::npos || (!text.empty() && text.back() == '\\'))
    return {std::string(), false};
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return {std::move(out), true};
}

std::string unquoteRovelOld(std::string_view text) {
  // The size check comes first so that a lone quote is not taken for both the opening and the
  // closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  const std::string_view content = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); i++) {
    // Drops only a backslash standing directly before a quote; the quote is copied on the next
    // turn. Other backslashes stay, matching what quoteRovelOld writes.
    if (content[i] == '\\' && i + 1 < content.size() && content[i + 1] == '"') continue;
    out.push_back(content[i]);
  }
  return out;
}

// Goes depth first, parent before children. The nested pointers are read after the parent's visit,
// so changes it makes to them are followed.
base::Status walkStatements(Statement* s, const std::function<base::Status(Statement*)>& visit) {
  if (s == nullptr) return {};
  VELMAR_TRY(visit(s));
  VELMAR_TRY(walkStatements(s->ViewSelect.get(), visit));
  VELMAR_TRY(walkStatements(s->Source.get(), visit));
  for (auto& b : s->SetBranches) VELMAR_TRY(walkStatements(b.Stmt.get(), visit));
  // Indexed: a visit of an inner statement never touches this list, but the list is
  // read only now, after this statement's own visit.
  for (size_t i = 0; i < s->Subqueries.size(); i++) VELMAR_TRY(walkStatements(s->Subqueries[i].Inner.get(), visit));
  return {};
}

}  // namespace repl
