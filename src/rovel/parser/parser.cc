/*
 * Turns text into syntax trees by running a generated grammar over a lexer. A call borrows its
 * thread's parser through a lease, points the lexer at the text, runs the grammar and takes the
 * tree or the first error; the lease cleans up on the way out. The grammar pulls its tokens
 * through yylex, which translates the kind and value of each one. Records are read through an
 * adapter over the lexer, expressions from the lexer directly.
 */
#include "rovel/parser/parser.h"

#include <memory>

#include "grammar.h"
#include "rovel/parser/internal/driver.h"
#include "rovel/parser/lexer.h"

namespace rovel::parser {

namespace internal {

namespace {

// Folds only the first argument, so the second must already be lower case: "MY" matches "my", but
// no input matches "My".
bool EqualFoldAscii(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// The grammar numbers its named tokens consecutively in the order of the token
// table, so the lexer's kinds translate by one offset.
using GT = Grammar::token;
constexpr int kGrammarOffset = GT::IDENTIFIER - IDENTIFIER;
// These checks turn a shift between the two numberings into a build failure; without them a token
// could reach the grammar as a different one.
static_assert(GT::STRING_LITERAL - kGrammarOffset == STRING_LITERAL);
static_assert(GT::INTEGER_LITERAL - kGrammarOffset == INTEGER_LITERAL);
static_assert(GT::REAL_LITERAL - kGrammarOffset == REAL_LITERAL);
static_assert(GT::BOOLEAN_LITERAL - kGrammarOffset == BOOLEAN_LITERAL);
static_assert(GT::UNDEFINED - kGrammarOffset == UNDEFINED);
static_assert(GT::ERROR - kGrammarOffset == ERROR);
static_assert(GT::NEG - kGrammarOffset == NEG);
static_assert(GT::INT64_MIN_MAGNITUDE - kGrammarOffset == INT64_MIN_MAGNITUDE);
static_assert(GT::EXPR_START - kGrammarOffset == EXPR_START);
static_assert(GT::ELVIS - kGrammarOffset == ELVIS);
static_assert(GT::OR - kGrammarOffset == OR);
static_assert(GT::AND - kGrammarOffset == AND);
static_assert(GT::EQ - kGrammarOffset == EQ);
static_assert(GT::NE - kGrammarOffset == NE);
static_assert(GT::IS - kGrammarOffset == IS);
static_assert(GT::ISNT - kGrammarOffset == ISNT);
static_assert(GT::LE - kGrammarOffset == LE);
static_assert(GT::GE - kGrammarOffset == GE);
static_assert(GT::LSHIFT - kGrammarOffset == LSHIFT);
static_assert(GT::RSHIFT - kGrammarOffset == RSHIFT);
static_assert(GT::URSHIFT - kGrammarOffset == URSHIFT);
static_assert(GT::UNARY - kGrammarOffset == UNARY);

}  // namespace

// Returns how many bytes of the name to skip: 7 for "target.Y", 0 without a known prefix. For
// "MY." it returns 3, the full length, which substr still accepts and which gives an empty name.
size_t SplitScope(std::string_view name, ast::AttributeScope& scope) {
  scope = ast::ScopeNone;
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  const std::string_view prefix = name.substr(0, dot);
  if (EqualFoldAscii(prefix, "my")) {
    scope = ast::ScopeMy;
  } else if (EqualFoldAscii(prefix, "target")) {
    scope = ast::ScopeTarget;
  } else if (EqualFoldAscii(prefix, "parent")) {
    scope = ast::ScopeParent;
  } else {
    return 0;
  }
  return dot + 1;
}

int yylex(Grammar::value_type* yylval, GrammarDriver& driver) {
  const int k = driver.Lex();
  switch (k) {
    case IDENTIFIER:
    case STRING_LITERAL:
      // The grammar value carries only the slot of the stored text; the string itself is moved out
      // of the driver.
      yylval->slot = driver.strings.Put(std::move(driver.value.str));
      break;
    case INTEGER_LITERAL:
      yylval->integer = driver.value.integer;
      break;
    case REAL_LITERAL:
      yylval->real = driver.value.real;
      break;
    case BOOLEAN_LITERAL:
      yylval->boolean = driver.value.boolean;
      break;
    default:
      break;
  }
  // Single-character kinds are their own character code and pass through unchanged. A negative
  // kind becomes 0, which a Bison-style grammar takes as the end of input.
  if (k >= kFirstNamedToken && k <= kLastNamedToken) return k + kGrammarOffset;
  return k < 0 ? 0 : k;
}

}  // namespace internal

namespace {

// One parser per thread and mode, reused from parse to parse; its stack, lexer and
// buffers keep their storage.
struct RecordParser {
  // adapter, driver and grammar are each built from members declared before them, so this order
  // must stay.
  StreamingLexer lex;
  Lexer adapter{lex};
  internal::GrammarDriver driver{&lex, &adapter};
  internal::Grammar grammar{driver};
  bool busy = false;

  void Cleanup() {
    driver.Clear();
    lex.Release();
    adapter.Release();
  }
};

struct ExprParser {
  StreamingLexer lex;
  internal::GrammarDriver driver{&lex, nullptr};
  internal::Grammar grammar{driver};
  bool busy = false;

  void Cleanup() {
    driver.Clear();
    lex.Release();
  }
};

// Hands out the thread's parser, or a fresh one when the thread's parser is already
// in use further up the stack. However the parse ends, the parser lets go of the
// input and of every node, so an idle parser keeps no caller data alive (and holds
// no tree to free when its thread exits).
template <typename P>
class Lease {
 public:
  explicit Lease(P& local) : p_(&local) {
    // busy is already set when a parse begins while another on the same thread is still running.
    // Resetting the shared lexer would then destroy the outer parse's state.
    if (p_->busy) {
      temp_ = std::make_unique<P>();
      p_ = temp_.get();
    }
    p_->busy = true;
  }
  // The body runs before temp_ is destroyed, so p_ is still valid here for a temporary parser too.
  ~Lease() {
    p_->Cleanup();
    p_->busy = false;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  P* operator->() const { return p_; }

 private:
  P* p_;
  std::unique_ptr<P> temp_;
};

RecordParser& LocalRecordParser() {
  static thread_local RecordParser parser;
  return parser;
}

ExprParser& LocalExprParser() {
  static thread_local ExprParser parser;
  return parser;
}

}  // namespace

base::Result<ast::NodePtr> parsePooled(std::string_view text, bool lenient) {
  Lease<RecordParser> p(LocalRecordParser());
  p->lex.ResetForExpr(text);
  // Set on every call, because the parser's last run may have used the other mode.
  p->lex.SetLenientEscapes(lenient);
  p->adapter.Reset(text);
  const int rc = p->grammar.parse();
  auto [node, err] = p->adapter.Result();
  // The grammar can fail with no error recorded; a more exact message that is already there is
  // kept.
  if (rc != 0 && !err) {
    p->adapter.Error("syntax error");
    err = p->lex.Err();
  }
  // The error decides, not rc: after an empty attribute name the parse goes on, with that error on
  // record.
  if (err) return std::unexpected(std::move(*err));
  return std::move(node);
}

ExprAt parseExprAt(std::string_view text, bool old) {
  Lease<ExprParser> p(LocalExprParser());
  StreamingLexer& lex = p->lex;
  lex.ResetForExpr(text);
  lex.SetLenientEscapes(old);
  lex.SetExprStart(true);
  lex.SetNoStringConcat(old);
  const int rc = p->grammar.parse();
  auto [node, err] = lex.Result();
  if (rc != 0 && !err) {
    lex.Error("syntax error");
    err = lex.Err();
  }
  ExprAt out;
  if (err) {
    out.err = std::move(err);
    out.errPos = lex.ErrAt();
  } else {
    // The cast is not checked at run time; it relies on expression mode yielding an expression
    // node.
    out.expr = std::static_pointer_cast<const ast::Expr>(std::move(node));
  }
  return out;
}

base::Result<ast::NodePtr> Parse(std::string_view text) { return parsePooled(text, false); }

base::Result<ast::RovelPtr> ParseRovel(std::string_view text) {
  auto node = parsePooled(text, false);
  if (!node) return std::unexpected(std::move(node).error());
  return std::static_pointer_cast<const ast::Rovel>(*std::move(node));
}

base::Result<ast::ExprPtr> ParseExpr(std::string_view text) {
  ExprAt r = parseExprAt(text, false);
  if (r.err) return std::unexpected(std::move(*r.err));
  return std::move(r.expr);
}

std::pair<std::string, ast::AttributeScope> ParseScopedIdentifier(std::string_view name) {
  ast::AttributeScope scope;
  const size_t prefix = internal::SplitScope(name, scope);
  return {std::string(name.substr(prefix)), scope};
}

}  // namespace rovel::parser
