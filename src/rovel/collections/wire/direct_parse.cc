/*
 * Reads one expression by precedence climbing and emits encoded nodes as it goes. parseExprToWire
 * borrows a lexer and parser from a striped pool, runs them over the text and hands them back.
 * parseExpr and parsePrefix call each other down the nesting and work one token ahead in cur_. An
 * operator or container is known in full only after its operands are written, so its head is
 * placed in front of them afterwards, from a mark taken before. The first error stays in err_;
 * from then on advance does nothing and the calls unwind with false.
 */
#include "rovel/collections/wire/direct_parse.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/stream.h"
#include "rovel/parser/byte_lexer.h"
#include "rovel/parser/parser.h"
#include "rovel/parser/tokens.h"

namespace rovel::wire {

namespace {

namespace tok = rovel::parser;

// Every level of parsing adds a node level, less one where a negated literal
// folds, so a parse this deep could only give a value readers refuse; stopping
// here keeps the stack bounded and leaves the report to the tree path.
constexpr int kMaxParseDepth = kMaxDepth + 3;

// Between '*' (110) and ?: (130), so "-a * b" reads as (-a) * b but "-a ?: b" as -(a ?: b).
constexpr int kPrefixPower = 120;
constexpr int kElvisPower = 130;
// One below the power of '?', so the false branch takes in a further conditional: "a ? b : c ? d :
// e" groups as a ? b : (c ? d : e).
constexpr int kCondFalsePower = 9;

// Left binding power of a token that follows a complete operand; higher binds tighter. Zero means
// the token cannot continue an expression, which is how ')', ',', ';' and the end of input stop
// parseExpr. A new binary operator needs an entry both here and in binOpString.
int lbp(int kind) {
  switch (kind) {
    case '?': return 10;
    case tok::OR: return 20;
    case tok::AND: return 30;
    case '|': return 40;
    case '^': return 50;
    case '&': return 60;
    case tok::EQ: case tok::NE: case tok::IS: case tok::ISNT: return 70;
    case '<': case '>': case tok::LE: case tok::GE: return 80;
    case tok::LSHIFT: case tok::RSHIFT: case tok::URSHIFT: return 90;
    case '+': case '-': return 100;
    case '*': case '/': case '%': return 110;
    case tok::ELVIS: return kElvisPower;
    case '.': case '[': return 140;
    default: return 0;
  }
}

// The operator text of a binary token, whatever spelling the lexer read; empty
// for a token that is not a binary operator.
std::string_view binOpString(int kind) {
  switch (kind) {
    case tok::OR: return "||";
    case tok::AND: return "&&";
    case '|': return "|";
    case '^': return "^";
    case '&': return "&";
    case tok::EQ: return "==";
    case tok::NE: return "!=";
    case tok::IS: return "is";
    case tok::ISNT: return "isnt";
    case '<': return "<";
    case '>': return ">";
    case tok::LE: return "<=";
    case tok::GE: return ">=";
    case tok::LSHIFT: return "<<";
    case tok::RSHIFT: return ">>";
    case tok::URSHIFT: return ">>>";
    case '+': return "+";
    case '-': return "-";
    case '*': return "*";
    case '/': return "/";
    case '%': return "%";
    default: return {};
  }
}

base::Error Fail(const char* message) { return base::Error::New(message); }

class exprParser {
 public:
  // Clears what the previous use left behind, since the object is pooled. The lexer must already
  // be reset to the same text, because keep compares token addresses with it.
  void start(tok::ByteLexer* lex, std::string_view text, std::string* buf, InternTable* table,
             bool inlineKeys) {
    lex_ = lex;
    text_ = text;
    em_.Attach(buf, table, inlineKeys);
    cur_ = {};
    err_.reset();
    depth_ = 0;
  }
  void finish() { lex_ = nullptr; }

  // Each false return below has set err_, so checking err_ is enough here. Kind 0 is the end of
  // input; whatever else remains after a complete expression is refused.
  base::Status run() {
    advance();
    if (err_) return std::unexpected(*err_);
    if (parseExpr(0) && cur_.Kind != 0) fail(Fail("wire: unexpected trailing token"));
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  // On failure cur_ still holds the old token, so callers check err_ before they trust cur_.Kind.
  void advance() {
    if (err_) return;
    auto t = lex_->Next();
    if (!t) {
      err_ = t.error();
      return;
    }
    cur_ = *t;
  }
  // Keeps the first error and drops later ones; returns false so that callers can return the call
  // itself.
  bool fail(base::Error e) {
    if (!err_) err_ = std::move(e);
    return false;
  }
  // Also false when the token matched but reading the one after it failed.
  bool expect(int kind, const char* message) {
    if (err_) return false;
    if (cur_.Kind != kind) return fail(Fail(message));
    advance();
    return !err_;
  }
  // A token's text that must outlive the next token: a piece of the input stays
  // valid, while an unescaped quoted name lives in the lexer and is copied.
  std::string_view keep(std::string_view s, std::string& owned) const {
    // Compared as integers because the two pointers may belong to unrelated storage. The length is
    // tested against what remains after the offset, so no sum can overflow.
    const auto p = reinterpret_cast<uintptr_t>(s.data());
    const auto b = reinterpret_cast<uintptr_t>(text_.data());
    if (s.empty() || (p >= b && p - b <= text_.size() && s.size() <= text_.size() - (p - b))) return s;
    owned.assign(s);
    return owned;
  }

  bool parseExpr(int min);
  bool parsePrefix();
  bool parseCall(std::string_view name);
  bool parseList();
  bool parseRecord();

  tok::ByteLexer* lex_ = nullptr;
  std::string_view text_;
  NodeEmitter em_;
  tok::LexToken cur_;
  std::optional<base::Error> err_;
  int depth_ = 0;
};

class DepthGuard {
 public:
  // Undoes the count on every return path, early failures included.
  explicit DepthGuard(int& d) : d_(d) { ++d_; }
  ~DepthGuard() { --d_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& d_;
};

// Parses an operand and then the operators binding tighter than min. For "1 + 2 * 3", the right
// side of '+' is read with min 100, so '*' (110) is taken inside it and its head is flushed there
// before the '+' is deferred.
bool exprParser::parseExpr(int min) {
  DepthGuard guard(depth_);
  if (depth_ > kMaxParseDepth) return fail(ErrNotNative);
  const size_t m = em_.Mark();
  const size_t level = em_.OpenHeads();
  if (!parsePrefix()) return false;
  // Left-grouping chains are handled by this loop, not by recursion, so "a+a+a" does not deepen
  // depth_ with its length.
  while (!err_) {
    const int kind = cur_.Kind;
    const int b = lbp(kind);
    if (b <= min) break;
    if (kind == '.') {
      advance();
      if (err_) return false;
      if (cur_.Kind != tok::IDENTIFIER) return fail(ErrNotNative);
      // The name is used after the next advance, which may overwrite the lexer's storage.
      std::string owned;
      const std::string_view name = keep(cur_.Str, owned);
      advance();
      em_.DeferSelect(name);
    } else if (kind == '?') {
      advance();
      // The middle part is enclosed by '?' and ':', so it restarts at 0 and may hold a whole
      // conditional itself.
      if (!parseExpr(0) || !expect(':', "wire: expected ':' in conditional")) return false;
      if (!parseExpr(kCondFalsePower)) return false;
      em_.DeferTag(TagCond);
    } else if (kind == '[') {
      advance();
      if (!parseExpr(0) || !expect(']', "wire: expected ']'")) return false;
      em_.DeferTag(TagSubscript);
    } else if (kind == tok::ELVIS) {
      advance();
      if (!parseExpr(kElvisPower)) return false;
      em_.DeferTag(TagElvis);
    } else {
      const std::string_view op = binOpString(kind);
      advance();
      // Passing the operator's own power makes an equal operator stop the inner call, so "1 - 2 -
      // 3" groups as (1 - 2) - 3.
      if (!parseExpr(b)) return false;
      em_.DeferBinOp(op);
    }
  }
  if (err_) return false;
  // Writes the heads deferred since level in front of the operand at m, the last deferred being
  // outermost.
  em_.FlushHeads(m, level);
  return true;
}

bool exprParser::parsePrefix() {
  if (err_) return false;
  switch (cur_.Kind) {
    case '!':
    case '+':
    case '-':
    case '~': {
      const char op = static_cast<char>(cur_.Kind);
      const size_t mark = em_.Mark();
      advance();
      // The operator precedes its operand in the output, so it is written at once. FoldNegate then
      // turns a negated literal such as "- 5" into the literal -5; it is called for all four
      // operators.
      em_.UnOp(std::string_view(&op, 1));
      if (!parseExpr(kPrefixPower)) return false;
      em_.FoldNegate(mark);
      return true;
    }
    // The sign applies to the literal alone: parsePrefix is called, not parseExpr, so a following
    // ?: takes the negated literal as its left side.
    case tok::NEG: {
      const size_t mark = em_.Mark();
      advance();
      if (err_) return false;
      if (cur_.Kind != tok::INTEGER_LITERAL && cur_.Kind != tok::REAL_LITERAL) return fail(ErrNotNative);
      em_.UnOp("-");
      if (!parsePrefix()) return false;
      em_.FoldNegate(mark);
      return true;
    }
    case '(': {
      const size_t mark = em_.Mark();
      advance();
      if (!parseExpr(0) || !expect(')', "wire: expected ')'")) return false;
      em_.WrapParen(mark);
      return true;
    }
    case '[': return parseRecord();
    case '{': return parseList();
    case tok::IDENTIFIER: {
      std::string owned;
      const std::string_view text = keep(cur_.Str, owned);
      advance();
      if (err_) return false;
      // The call name is passed on unsplit; only a plain reference has its scope separated, as in
      // "MY.x". The view may point into owned, which lives until parseCall returns.
      if (cur_.Kind == '(') return parseCall(text);
      const auto [name, scope] = tok::ParseScopedIdentifier(text);
      em_.AttrRef(static_cast<int>(scope), name);
      return true;
    }
    // Literals are emitted before the advance below, since that replaces cur_ and may reuse the
    // text behind cur_.Str.
    case tok::STRING_LITERAL: em_.Str(cur_.Str); break;
    case tok::INTEGER_LITERAL: em_.Int(cur_.Int); break;
    case tok::REAL_LITERAL: em_.Real(cur_.Real); break;
    case tok::BOOLEAN_LITERAL: em_.Bool(cur_.Bool); break;
    case tok::UNDEFINED: em_.Undef(); break;
    case tok::ERROR: em_.Err(); break;
    default: return fail(ErrNotNative);
  }
  advance();
  return !err_;
}

bool exprParser::parseCall(std::string_view name) {
  // Taken before the arguments are parsed, so the function's name is interned ahead of the names
  // inside them, in the tree encoder's order.
  const uint32_t id = em_.FuncNameID(name);
  const size_t mark = em_.Mark();
  advance();
  uint64_t n = 0;
  // An argument must follow each comma; a closing bracket there reaches parsePrefix and gives
  // ErrNotNative.
  if (!err_ && cur_.Kind != ')') {
    for (;;) {
      if (!parseExpr(0)) return false;
      ++n;
      if (cur_.Kind != ',') break;
      advance();
    }
  }
  if (!expect(')', "wire: expected ')' in call")) return false;
  em_.WrapFuncID(mark, name, id, n);
  return true;
}

bool exprParser::parseList() {
  const size_t mark = em_.Mark();
  advance();
  uint64_t n = 0;
  if (!err_ && cur_.Kind != '}') {
    for (;;) {
      if (!parseExpr(0)) return false;
      ++n;
      if (cur_.Kind != ',') break;
      advance();
    }
  }
  if (!expect('}', "wire: expected '}' in list")) return false;
  em_.WrapList(mark, n);
  return true;
}

bool exprParser::parseRecord() {
  const size_t mark = em_.Mark();
  advance();
  uint64_t n = 0;
  // The ';' after the last field is optional: after a ';' the loop tests for ']' again. A second
  // ';' in a row is not a name and is refused.
  while (!err_ && cur_.Kind != ']') {
    // An empty name is left to the tree parser, which reports it.
    if (cur_.Kind != tok::IDENTIFIER || cur_.Str.empty()) return fail(ErrNotNative);
    std::string owned;
    const std::string_view name = keep(cur_.Str, owned);
    advance();
    if (!expect('=', "wire: expected '=' in record")) return false;
    em_.RecordKey(name);
    if (!parseExpr(0)) return false;
    ++n;
    if (cur_.Kind != ';') break;
    advance();
  }
  if (!expect(']', "wire: expected ']' in record")) return false;
  em_.WrapRecord(mark, n);
  return true;
}

struct wireParseState {
  tok::ByteLexer lex;
  exprParser p;
};

// Parse states for reuse, handed to one call at a time. A bulk load parses
// records on many threads at once, and one lock taken twice for every record
// had them queue (and sleep) on it: the states are kept in stripes, a thread
// going to the stripe its id picks.
class ParseStatePool {
 public:
  std::unique_ptr<wireParseState> take() {
    stripe& s = mine();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.free.empty()) {
        auto st = std::move(s.free.back());
        s.free.pop_back();
        return st;
      }
    }
    // Built after the lock is released, so an allocation does not hold up other threads.
    return std::make_unique<wireParseState>();
  }
  void give(std::unique_ptr<wireParseState> st) {
    stripe& s = mine();
    std::lock_guard<std::mutex> lock(s.mu);
    // When the stripe is full, st is freed on return, after the lock is released.
    if (s.free.size() < kMaxKept) s.free.push_back(std::move(st));
  }

 private:
  static constexpr size_t kStripes = 16;
  static constexpr size_t kMaxKept = 4;  // per stripe: 64 in all, as one pool kept
  // The alignment keeps two stripes from sharing a 64-byte cache line.
  struct alignas(64) stripe {
    std::mutex mu;  // guards free
    std::vector<std::unique_ptr<wireParseState>> free;
  };
  // A thread gets the same stripe each time, but several threads can hash to one, hence the mutex.
  stripe& mine() { return stripes_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kStripes]; }
  std::array<stripe, kStripes> stripes_;
};

ParseStatePool& parseStatePool() {
  static ParseStatePool pool;
  return pool;
}

}  // namespace

base::Status parseExprToWire(std::string_view text, InternTable* table, bool inlineKeys, std::string& buf) {
  auto state = parseStatePool().take();
  state->lex.Reset(text);
  state->p.start(&state->lex, text, &buf, table, inlineKeys);
  base::Status st = state->p.run();
  state->p.finish();
  // Reached after failures too, as run reports errors by value and start clears them before the
  // next use.
  parseStatePool().give(std::move(state));
  return st;
}

}  // namespace rovel::wire
