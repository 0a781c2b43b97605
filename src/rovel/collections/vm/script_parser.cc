/*
 * Turns the logical lines of a script into a list of `def` statements by recursive descent over
 * indentation. module() starts statements() at level 0; statement() consumes one line and picks a
 * handler by its first word, and header lines call block(), which goes back into statements() for
 * the deeper lines. Expressions are cut out by offset and given to the record language's parser,
 * whose error positions are mapped back to the script. The handlers share a cursor over the lines,
 * a stack of open indents and the first error; once one returns false, its callers must stop and
 * pass that on.
 */
#include "rovel/collections/vm/script_parser.h"

#include <charconv>
#include <optional>

#include "base/format.h"
#include "rovel/parser/parser.h"

namespace rovel::vm {

std::string scriptErrorText(const scriptError& e) {
  if (auto* s = std::get_if<ScriptSyntaxError>(&e)) return s->Error();
  return std::get<base::Error>(e).message();
}

// A syntax error is flattened to its text, so its line and column survive only as words. Any other
// error is returned as it is, with the causes attached to it.
base::Error toError(const scriptError& e) {
  if (auto* s = std::get_if<ScriptSyntaxError>(&e)) return base::Error::New(s->Error());
  return std::get<base::Error>(e);
}

// Strips each prefix at most once and in this order: "vm: script: x" becomes "x", but "script: vm:
// x" keeps its "vm: ".
std::string detailOf(std::string_view text) {
  if (text.starts_with("vm: ")) text.remove_prefix(4);
  if (text.starts_with("script: ")) text.remove_prefix(8);
  return std::string(text);
}

namespace {

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte character is not a word
// byte, so such a name has to be quoted.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Keywords are not excluded here, which is what lets `in` serve as a variable name.
bool isBareName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!isWordByte(c)) return false;
  }
  return true;
}

// One instance parses one module: the cursor only moves forward and the recorded error is not
// cleared. The index, text and lines are held by reference and must outlive the parser, and all
// three must describe the same source, since offsets are used across them.
class scriptParser {
 public:
  scriptParser(const posIndex& pos, const std::string& text, const std::vector<scriptLine>& lines)
      : pos_(pos), text_(text), lines_(lines) {}

  std::variant<stmtList, scriptError> module() {
    if (lines_.empty()) return fail(base::Error::Wrap("", ErrNoScriptFunctions), "the source is empty");
    // statements(0) would refuse this line as well, but with the shorter message for an indent in
    // the middle of a script.
    if (lines_[0].indent != 0) return err(lines_[0].off, "unexpected indent: the first statement must start at column 1");
    stmtList top;
    // A false result implies that err_ is set, because every failing path goes through setErr; the
    // dereference relies on that.
    if (!statements(0, top)) return *err_;
    // Reached when all lines are `pass`, which produces no statement.
    if (top.empty()) return fail(ErrNoScriptFunctions, "the source holds no statements");
    // The kinds are checked after the whole text has parsed, so a syntax error further down is
    // reported before a stray top-level statement. A top-level `return` does not get this far;
    // statement() refuses it.
    for (const auto& s : top) {
      if (s->kind == stmt::Def) continue;
      if (s->kind == stmt::Result) {
        return err(s->off,
                   "a module has no 'result': it defines functions rather than computing a value, and each "
                   "function's value is its 'return'");
      }
      return err(s->off,
                 "a module holds only 'def' statements at the top level: a module is not run, so there is no "
                 "point at which a statement outside a function would execute");
    }
    return top;
  }

 private:
  // The text is built from ErrNoScriptFunctions whatever `sentinel` is; the argument only becomes
  // the cause of the new error.
  scriptError fail(const base::Error& sentinel, std::string_view what) {
    return base::Error::WithCauses(std::string(ErrNoScriptFunctions.message()) + ": " + std::string(what),
                                   {sentinel});
  }
  // Returns the error without recording it in err_, for module(), which hands it straight to the
  // caller.
  scriptError err(int64_t off, std::string msg) { return pos_.errorAt(off, std::move(msg)); }
  // Returns false so that a handler can write `return setErr(...)`. The first error wins; a later
  // one, raised while unwinding, does not replace it.
  bool setErr(int64_t off, std::string msg) {
    if (!err_) err_ = pos_.errorAt(off, std::move(msg));
    return false;
  }
  bool setErr(ScriptSyntaxError e) {
    if (!err_) err_ = std::move(e);
    return false;
  }

  // An offset outside the text reads as a NUL byte, which is neither blank nor a word byte, so
  // looking one byte ahead or back needs no bounds check.
  char at(int64_t i) const { return i >= 0 && i < static_cast<int64_t>(text_.size()) ? text_[static_cast<size_t>(i)] : '\0'; }
  // Returns e when only blanks remain, so `trimFront(b, e) < e` is the test for more text used
  // throughout. Line breaks count as blank because a logical line may span several physical ones.
  int64_t trimFront(int64_t b, int64_t e) const {
    while (b < e && isBlank(at(b))) b++;
    return b;
  }
  int64_t trimBack(int64_t b, int64_t e) const {
    while (e > b && isBlank(at(e - 1))) e--;
    return e;
  }
  // Needs 0 <= b <= e <= text size: with e below b the length would wrap to a huge value. The view
  // points into text_ and copies nothing.
  std::string_view slice(int64_t b, int64_t e) const {
    return std::string_view(text_).substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
  }
  bool levelKnown(int64_t indent) const {
    for (int64_t l : levels_) {
      if (l == indent) return true;
    }
    return false;
  }

  // Parses statements at exactly `level` until the text ends or a shallower line appears. That
  // line is left unconsumed, so each enclosing call sees it in turn until the one with its level
  // takes it.
  bool statements(int64_t level, stmtList& out) {
    while (next_ < lines_.size()) {
      const scriptLine& ln = lines_[next_];
      if (ln.indent > level) return setErr(ln.off, "unexpected indent");
      if (ln.indent < level) {
        // A dedent must land on an indent that is still open. With levels 0 and 3 open, a line at
        // 2 fits neither and is refused.
        if (!levelKnown(ln.indent)) return setErr(ln.off, "unindent does not match any outer indentation level");
        return true;
      }
      stmtPtr s;
      if (!statement(level, s)) return false;
      // `pass` succeeds with a null pointer and leaves nothing in the list, so a body may end up
      // empty.
      if (s) out.push_back(std::move(s));
    }
    return true;
  }

  // The block after a header line at `level` (the header already consumed).
  bool block(int64_t level, const scriptLine& header, std::string_view keyword, stmtList& out) {
    if (next_ >= lines_.size() || lines_[next_].indent <= level) {
      return setErr(header.end, "expected an indented block after '" + std::string(keyword) + "'");
    }
    // The first line fixes the indent of the block; any width greater than the header's will do,
    // and sibling blocks may differ.
    int64_t inner = lines_[next_].indent;
    // levels_ also holds the base level 0, so its size is one more than the number of open blocks.
    // With a limit of 100, the hundredth block finds size 100 and passes, and the next finds 101
    // and is refused.
    if (levels_.size() > kMaxBlockDepth) {
      return setErr(lines_[next_].off, "too many nested blocks: a script nests at most " +
                                           std::to_string(kMaxBlockDepth) + " blocks");
    }
    levels_.push_back(inner);
    bool ok = statements(inner, out);
    // Popped on failure as well, so the stack is balanced on every return.
    levels_.pop_back();
    return ok;
  }

  // The colon ending a header line; returns the offset of the colon.
  std::optional<int64_t> headerColon(const scriptLine& ln, std::string_view keyword) {
    int64_t e = ln.end;
    if (e > ln.off && at(e - 1) == ':') {
      int64_t k = e - 1;
      while (k > ln.off && (at(k - 1) == ' ' || at(k - 1) == '\t')) k--;
      // A colon after a question mark, even with blanks between, belongs to an operator of the
      // expression and does not end the header.
      if (!(k > ln.off && at(k - 1) == '?')) return e - 1;
    }
    setErr(ln.end, "expected ':' at the end of the '" + std::string(keyword) + "' header");
    return std::nullopt;
  }

  // Parses the text between two offsets as one expression. On failure the parser's message, which
  // counts from the start of the slice, is rewritten with the position in the script.
  bool expr(int64_t b, int64_t e, ast::ExprPtr& out) {
    // Trimming comes before lineCol, so positions count from the first byte of the expression and
    // not from the blank before it.
    b = trimFront(b, e);
    e = trimBack(b, e);
    std::string_view text = slice(b, e);
    auto r = parser::ParseExpr(text);
    if (r) {
      out = *r;
      return true;
    }
    std::string msg = r.error().message();
    // Only the first line of the parser's message is analysed; anything after it refers to the
    // slice and is replaced by the script's own source line.
    if (size_t nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
    auto [sl, sc] = pos_.lineCol(b);
    constexpr std::string_view kHead = "parse error at line ";
    std::optional<ScriptSyntaxError> e2;
    // The expected form is "parse error at line N, col M: text". Each step has to match, and M has
    // to be a number up to the colon; otherwise e2 stays empty and the fallback below applies.
    if (msg.starts_with(kHead)) {
      std::string_view rest = std::string_view(msg).substr(kHead.size());
      size_t colon = rest.find(": ");
      if (colon != std::string_view::npos) {
        std::string_view pos = rest.substr(0, colon);
        int line = 0, col = 0;
        auto r1 = std::from_chars(pos.data(), pos.data() + pos.size(), line);
        std::string_view after = pos.substr(static_cast<size_t>(r1.ptr - pos.data()));
        if (r1.ec == std::errc() && after.starts_with(", col ")) {
          after.remove_prefix(6);
          auto r2 = std::from_chars(after.data(), after.data() + after.size(), col);
          if (r2.ec == std::errc() && r2.ptr == after.data() + after.size()) {
            ScriptSyntaxError se;
            se.Line = line + sl - 1;
            // Only the first line of the slice is shifted. In `  return 1 +` the slice starts at
            // column 10 and the parser reports column 3, giving 3 + 10 - 1 = 12. On later lines
            // the slice and the script share their columns.
            se.Column = line == 1 ? col + sc - 1 : col;
            se.Msg = std::string(rest.substr(colon + 2));
            se.Source = pos_.sourceLine(se.Line);
            e2 = std::move(se);
          }
        }
      }
    }
    // When the message has another form, nothing in it is relied on: it is kept whole and placed
    // at the start of the expression.
    if (!e2) e2 = pos_.errorAt(b, r.error().message());
    // Single quotes delimit names, not strings, which is easily mistaken, so the hint is added
    // whenever the failing text holds one.
    if (text.find('\'') != std::string_view::npos) {
      e2->Msg += "; note that '...' is a quoted attribute name -- use \"...\" for a string";
    }
    return setErr(std::move(*e2));
  }

  // A quoted name starting at b; the offset after the closing quote and the name.
  std::optional<std::pair<int64_t, std::string>> quotedName(int64_t b, int64_t e) {
    std::string name;
    for (int64_t k = b + 1; k < e; k++) {
      char c = at(k);
      // A backslash takes the next byte literally, so 'a\'b' names a'b. An empty name and an
      // unclosed quote both give nullopt, and the caller records the error.
      if (c == '\\' && k + 1 < e) {
        name.push_back(at(++k));
        continue;
      }
      if (c == '\'') {
        if (name.empty()) return std::nullopt;
        return std::make_pair(k + 1, std::move(name));
      }
      name.push_back(c);
    }
    return std::nullopt;
  }

  bool statement(int64_t level, stmtPtr& out) {
    // The cursor moves on before any handler runs, so block() and ifChain() find the line after
    // the header at next_.
    const scriptLine ln = lines_[next_++];
    int64_t w = ln.off;
    // The word is the whole run, so `iffy = 1` is not taken for an `if`. A line starting with a
    // digit or a quote gives an empty word and falls through to assignment().
    if ((at(w) >= 'a' && at(w) <= 'z') || (at(w) >= 'A' && at(w) <= 'Z') || at(w) == '_') {
      while (w < ln.end && isWordByte(at(w))) w++;
    }
    std::string word(slice(ln.off, w));
    auto s = std::make_shared<stmt>();
    s->off = ln.off;
    if (word == "def") return def(level, ln, w, s, out);
    if (word == "if") return ifChain(level, ln, w, "if", s, out);
    if (word == "while") {
      s->kind = stmt::While;
      if (!condHeader(ln, w, "while", s->expr)) return false;
      if (!block(level, ln, "while", s->body)) return false;
      out = s;
      return true;
    }
    if (word == "for") return forLoop(level, ln, w, s, out);
    if (word == "return") {
      if (!inFunc_) return setErr(ln.off, "'return' outside a function body: the script's value is 'result'");
      s->kind = stmt::Return;
      // A bare `return` is accepted and leaves the expression unset.
      if (trimFront(w, ln.end) < ln.end && !expr(w, ln.end, s->expr)) return false;
      out = s;
      return true;
    }
    if (word == "result") {
      // A function body always has a level above 0, so `result` inside one is refused here. One at
      // level 0 parses and is then refused by module().
      if (level != 0) return setErr(ln.off, "'result' must be a top-level statement");
      auto op = assignOp(ln);
      // A compound operator is refused too: `result += 1` finds an operator, but its byte is not
      // 0.
      if (!op || op->second != 0) return setErr(w, "expected '=' after 'result'");
      s->kind = stmt::Result;
      if (!expr(op->first + 1, ln.end, s->expr)) return false;
      out = s;
      return true;
    }
    // Whether a loop encloses the statement is not checked here.
    if (word == "break" || word == "continue") {
      if (trimFront(w, ln.end) < ln.end) {
        return setErr(w, "expected end of line after '" + word + "': it takes no operand");
      }
      s->kind = word == "break" ? stmt::Break : stmt::Continue;
      out = s;
      return true;
    }
    if (word == "pass") {
      if (trimFront(w, ln.end) < ln.end) return setErr(w, "expected end of line after 'pass'");
      return true;
    }
    // ifChain() consumes the branches that belong to an `if`, so one arriving here has no `if`
    // block directly before it at this level.
    if (word == "elif" || word == "else") return setErr(ln.off, "'" + word + "' without a matching 'if'");
    if (word == "del" || word == "fail" || word == "defer") {
      return setErr(ln.off, "'" + word + "' is not implemented in Rovel Script");
    }
    return assignment(ln, s, out);
  }

  // The colon is located first, because it bounds the condition; a header lacking both is reported
  // for the colon.
  bool condHeader(const scriptLine& ln, int64_t w, std::string_view kw, ast::ExprPtr& cond) {
    auto colon = headerColon(ln, kw);
    if (!colon) return false;
    if (trimFront(w, *colon) >= *colon) return setErr(w, "expected a condition after '" + std::string(kw) + "'");
    return expr(w, *colon, cond);
  }

  bool ifChain(int64_t level, const scriptLine& ln, int64_t w, std::string_view kw, std::shared_ptr<stmt> s,
               stmtPtr& out) {
    s->kind = stmt::If;
    if (!condHeader(ln, w, kw, s->expr)) return false;
    if (!block(level, ln, kw, s->body)) return false;
    // Only a line at the same level can continue this chain; a shallower `else` belongs to an
    // outer `if`.
    if (next_ < lines_.size() && lines_[next_].indent == level) {
      const scriptLine& nx = lines_[next_];
      int64_t e = nx.off;
      while (e < nx.end && isWordByte(at(e))) e++;
      std::string_view nw = slice(nx.off, e);
      if (nw == "elif") {
        next_++;
        auto inner = std::make_shared<stmt>();
        inner->off = nx.off;
        stmtPtr got;
        if (!ifChain(level, nx, e, "elif", inner, got)) return false;
        // An `elif` becomes a nested If as the sole entry of the else branch: if a, elif b, else c
        // is stored as If(a, else: If(b, else: c)). The inner call also consumes the branches that
        // follow.
        s->els.push_back(std::move(got));
      } else if (nw == "else") {
        next_++;
        int64_t b = trimFront(e, nx.end);
        // Blanks around the colon are allowed, but nothing else may follow it; the body has to
        // start on its own line.
        if (!(b < nx.end && at(b) == ':' && trimFront(b + 1, nx.end) == nx.end)) {
          return setErr(e, "expected ':' directly after 'else'");
        }
        if (!block(level, nx, "else", s->els)) return false;
      }
    }
    out = s;
    return true;
  }

  bool def(int64_t level, const scriptLine& ln, int64_t w, std::shared_ptr<stmt> s, stmtPtr& out) {
    if (level != 0 || inFunc_) {
      return setErr(ln.off,
                    "'def' must be a top-level statement: a function is visible to the whole script, so there is "
                    "nothing for one nested inside a block to mean");
    }
    auto colon = headerColon(ln, "def");
    if (!colon) return false;
    int64_t b = trimFront(w, *colon), e = trimBack(b, *colon);
    std::string_view h = slice(b, e);
    size_t open = h.find('(');
    // The list runs from the first '(' to the final ')'. Since these are different bytes, the text
    // has at least two from `open` on, so the length h.size() - open - 2 below cannot wrap.
    if (open == std::string_view::npos || !h.ends_with(')')) {
      return setErr(b, "expected a function name and a parameter list, as in 'def f(x):'");
    }
    std::string_view name = h.substr(0, open);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (!isBareName(name)) return setErr(b, "expected a function name, found " + base::Quote(name));
    s->kind = stmt::Def;
    s->name = std::string(name);
    std::string_view ps = h.substr(open + 1, h.size() - open - 2);
    auto trim = [](std::string_view v) {
      while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
      while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
      return v;
    };
    ps = trim(ps);
    // An empty list means no parameters. Otherwise every piece between commas must be a name, so
    // the trailing comma in `f(a,)` leaves an empty piece and fails.
    if (!ps.empty()) {
      while (true) {
        size_t comma = ps.find(',');
        std::string_view piece = trim(ps.substr(0, comma));
        if (!isBareName(piece)) {
          // The position is that of the first byte after '(', whichever parameter is at fault.
          // Repeated names are not checked here.
          return setErr(b + static_cast<int64_t>(open) + 1, "expected a parameter name, found " + base::Quote(piece));
        }
        s->params.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        ps = ps.substr(comma + 1);
      }
    }
    // Set only while the body is parsed, since it is what permits `return`. A plain flag is enough
    // because a def inside a def is refused above.
    inFunc_ = true;
    bool ok = block(level, ln, "def", s->body);
    inFunc_ = false;
    if (!ok) return false;
    out = s;
    return true;
  }

  bool forLoop(int64_t level, const scriptLine& ln, int64_t w, std::shared_ptr<stmt> s, stmtPtr& out) {
    auto colon = headerColon(ln, "for");
    if (!colon) return false;
    int64_t b = trimFront(w, *colon), e = trimBack(b, *colon);
    constexpr const char* kExample = ", as in 'for x in MY.Sizes:'";
    if (b >= e) return setErr(b, std::string("expected a loop variable") + kExample);
    int64_t v = b;
    if (at(b) == '\'') {
      auto q = quotedName(b, e);
      if (!q) return setErr(b, "expected a quoted attribute name");
      // The name may hold any bytes, blanks included, so scanning for `in` resumes after the
      // closing quote.
      v = q->first;
      s->name = q->second;
    } else {
      while (v < e && isWordByte(at(v))) v++;
      std::string_view run = slice(b, v);
      if (!isBareName(run)) {
        return setErr(b, "expected a loop variable name, found " + base::Quote(run.empty() ? slice(b, e) : run));
      }
      s->name = std::string(run);
    }
    int64_t k = v;
    while (k < e && (at(k) == ' ' || at(k) == '\t')) k++;
    int64_t ke = k;
    while (ke < e && isWordByte(at(ke))) ke++;
    // The whole word is compared, so `inside` does not pass for `in`.
    if (slice(k, ke) != "in") {
      // In `for in x:` the word `in` was read as the variable and x is found where `in` belongs,
      // so the message says that the variable is absent. `for in in xs:` does not get here and is
      // valid.
      if (s->name == "in" && at(b) != '\'') {
        return setErr(b, std::string("expected a loop variable before 'in'") + kExample);
      }
      return setErr(k, std::string("expected 'in' after the loop variable") + kExample);
    }
    if (trimFront(ke, *colon) >= *colon) return setErr(ke, std::string("expected a sequence after 'in'") + kExample);
    s->kind = stmt::For;
    if (!expr(ke, *colon, s->expr)) return false;
    if (!block(level, ln, "for", s->body)) return false;
    out = s;
    return true;
  }

  // The assignment operator: its offset and the compound operator byte (0 for '=').
  std::optional<std::pair<int64_t, char>> assignOp(const scriptLine& ln) const {
    // Finds the first `=` outside quotes and brackets that is not part of a comparison. For `x %=
    // 4` it returns offset 3 and '%'; for `a == 1` both signs are skipped and nothing is found.
    int depth = 0;
    for (int64_t i = ln.off; i < ln.end; i++) {
      char c = at(i);
      if (c == '"' || c == '\'') {
        // Leaves i on the closing quote, which the outer loop then steps over. An escaped byte is
        // skipped, so \" does not end the string.
        for (i++; i < ln.end && at(i) != c; i++) {
          if (at(i) == '\\') i++;
        }
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        depth++;
      } else if (c == ')' || c == ']' || c == '}') {
        depth--;
      } else if (c == '=' && depth == 0) {
        char nx = at(i + 1), pv = i > ln.off ? at(i - 1) : '\0';
        if (nx == '=' || nx == '?' || nx == '!' || pv == '!' || pv == '<' || pv == '=' || pv == '>') continue;
        if (pv == '+' || pv == '-' || pv == '*' || pv == '/' || pv == '%') return std::make_pair(i, pv);
        return std::make_pair(i, '\0');
      }
    }
    return std::nullopt;
  }

  bool assignment(const scriptLine& ln, std::shared_ptr<stmt> s, stmtPtr& out) {
    auto op = assignOp(ln);
    if (!op) return setErr(ln.off, "expected a statement: an assignment, 'if', 'while', 'for', 'pass' or 'result'");
    // For a compound operator the byte before '=' belongs to the operator and is cut off the
    // target.
    int64_t tEnd = op->second ? op->first - 1 : op->first;
    int64_t b = trimFront(ln.off, tEnd), e = trimBack(b, tEnd);
    std::string_view target = slice(b, e);
    if (target.empty()) return setErr(b, "expected a local name");
    if (target[0] == '\'') {
      auto q = quotedName(b, e);
      // The closing quote must be the last byte of the target; text after it is refused.
      if (!q || q->first != e) return setErr(b, "expected a quoted attribute name");
      s->name = q->second;
    } else if (target.find('.') != std::string_view::npos || target.find('[') != std::string_view::npos) {
      return setErr(b, "the left-hand side of an assignment must be a local name; writing to the ad is not implemented");
    } else if (!isBareName(target)) {
      return setErr(b, "expected a local name, found " + base::Quote(target));
    } else {
      s->name = std::string(target);
    }
    ast::ExprPtr value;
    if (!expr(op->first + 1, ln.end, value)) return false;
    s->kind = stmt::Let;
    // `x -= a + b` is stored as x - (a + b). The right side was parsed on its own and is wrapped
    // in parentheses, so it stays one operand whatever its operators are.
    if (op->second) {
      auto ref = ast::NewAttributeReference(s->name, ast::ScopeNone);
      auto paren = std::make_shared<ast::ParenExpr>(value);
      // "+=" is kept as an operator of its own instead of becoming "+", so later stages can tell
      // the two apart; the other operators become the plain binary one.
      std::string text = op->second == '+' ? "+=" : std::string(1, op->second);
      s->expr = std::make_shared<ast::BinaryOp>(text, ref, paren);
    } else {
      s->expr = value;
    }
    out = s;
    return true;
  }

  const posIndex& pos_;
  const std::string& text_;
  const std::vector<scriptLine>& lines_;
  // Index of the next line not yet consumed.
  size_t next_ = 0;
  // Indents of the open blocks, outermost first. The braces give a vector with the single element
  // 0, the top level, not an empty one.
  std::vector<int64_t> levels_{0};
  bool inFunc_ = false;
  std::optional<ScriptSyntaxError> err_;
};

}  // namespace

// `blanked` must keep the byte offsets of the source behind `pos`, because offsets found in it are
// reported through `pos`. The arguments are borrowed for this call only.
std::variant<stmtList, scriptError> parseModuleTop(const posIndex& pos, const std::string& blanked,
                                                   const std::vector<scriptLine>& lines) {
  scriptParser p(pos, blanked, lines);
  return p.module();
}

}  // namespace rovel::vm
