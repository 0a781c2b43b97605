/*
 * Frees and prints syntax trees in loops, and turns operators, names and reals into the text that
 * printing and lookup use. A destructor of a node with children moves solely owned subtrees into a
 * queue kept per thread; the outermost destructor empties that queue, while nested ones return
 * after adding to it. AppendString keeps its own stack of pending pieces and draws their text from
 * the operator tables, the real formatter and the quoting functions. NewAttributeReference works
 * out a lower-case name once, and NormalizedName falls back to LowerName when none was kept.
 */
#include "rovel/ast/ast.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rovel::ast {

namespace {

constexpr std::array<std::string_view, kBinaryOperatorCount> kBinaryTexts = {
    "+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=",
    "&", "|", "^", "<<", ">>", ">>>", "&&", "||", "is", "isnt",
};
constexpr std::array<std::string_view, kUnaryOperatorCount> kUnaryTexts = {"-", "+", "!", "~"};

// Tells Defer which nodes can be freed on the spot because nothing hangs below them. A new kind
// falls into the default and is queued, which costs a leaf one push but keeps a deep chain from
// recursing.
bool HasChildren(NodeKind k) {
  switch (k) {
    case NodeKind::AttributeReference:
    case NodeKind::IntegerLiteral:
    case NodeKind::RealLiteral:
    case NodeKind::StringLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::UndefinedLiteral:
    case NodeKind::ErrorLiteral:
      return false;
    default:
      return true;
  }
}

// Set once this thread's releaser is destroyed; trivially destructible, so it
// stays readable for the rest of the thread's exit.
thread_local bool releaserGone = false;

// Nodes waiting to be released by the outermost release running on this thread.
struct Releaser {
  std::vector<NodePtr> pending;
  // True while a Drain loop runs on this thread; it makes the Drain calls of nested destructors
  // return at once.
  bool draining = false;
  ~Releaser() { releaserGone = true; }
};
thread_local Releaser releaser;
// Trees still released after the releaser is gone (by thread-local or static
// objects destroyed later, as at exit) use one of their own, freed when
// drained.
thread_local Releaser* lateReleaser = nullptr;

// The flag is read first because touching releaser after its destruction is undefined behaviour.
// The late one is made on demand and deleted by the Drain that empties it, so a later release may
// allocate another.
Releaser& current() {
  if (!releaserGone) return releaser;
  if (lateReleaser == nullptr) lateReleaser = new Releaser;
  return *lateReleaser;
}

// Leaves child null, so the member's own destructor finds nothing to free. A queued child is not
// released here; the caller has to run Drain afterwards.
template <typename P>
void Defer(P& child) {
  if (!child) return;
  // Only a sole owner may defer; a shared child just loses one reference here.
  if (child.use_count() == 1 && HasChildren(child->kind())) {
    current().pending.emplace_back(std::move(child));
  } else {
    child.reset();
  }
}

// Empties the queue from the back. With three nested UnaryOps the outer one queues the middle one
// and starts the loop; freeing that queues the inner one and its own Drain returns at once, so the
// call depth does not grow with the chain.
void Drain() {
  Releaser& r = current();
  if (r.draining) return;
  r.draining = true;
  while (!r.pending.empty()) {
    // The entry is moved out and popped before its node is freed, since the node's destructor
    // pushes to this same vector and could reallocate it.
    NodePtr p = std::move(r.pending.back());
    r.pending.pop_back();
    p.reset();  // may defer more children
  }
  r.draining = false;
  if (&r == lateReleaser) {
    lateReleaser = nullptr;
    delete &r;
  }
}

}  // namespace

namespace detail {
// These queue without draining: a solely owned subtree passed in from outside a node's destructor
// waits for the next Drain on this thread.
void ReleaseLater(ExprPtr& child) { Defer(child); }
void ReleaseLater(AssignmentPtr& child) { Defer(child); }
void ReleaseLater(RovelPtr& child) { Defer(child); }
}  // namespace detail

// The destructors from here on share one order: defer every child, then drain. The members are
// destroyed after the body, when they are already null.
Rovel::~Rovel() {
  for (auto& a : Attributes) Defer(a);
  Drain();
}
AttributeAssignment::~AttributeAssignment() {
  Defer(Value);
  Drain();
}
BinaryOp::~BinaryOp() {
  Defer(Left);
  Defer(Right);
  Drain();
}
UnaryOp::~UnaryOp() {
  Defer(Operand);
  Drain();
}
ListLiteral::~ListLiteral() {
  for (auto& e : Elements) Defer(e);
  Drain();
}
RecordLiteral::~RecordLiteral() {
  Defer(Record);
  Drain();
}
FunctionCall::~FunctionCall() {
  for (auto& e : Args) Defer(e);
  Drain();
}
ConditionalExpr::~ConditionalExpr() {
  Defer(Condition);
  Defer(TrueExpr);
  Defer(FalseExpr);
  Drain();
}
ElvisExpr::~ElvisExpr() {
  Defer(Left);
  Defer(Right);
  Drain();
}
SelectExpr::~SelectExpr() {
  Defer(Record);
  Drain();
}
SubscriptExpr::~SubscriptExpr() {
  Defer(Container);
  Defer(Index);
  Drain();
}
ParenExpr::~ParenExpr() {
  Defer(Inner);
  Drain();
}

std::string_view OpText(BinaryOperator op) {
  const auto i = static_cast<size_t>(op);
  return i < kBinaryTexts.size() ? kBinaryTexts[i] : std::string_view();
}
std::string_view OpText(UnaryOperator op) {
  const auto i = static_cast<size_t>(op);
  return i < kUnaryTexts.size() ? kUnaryTexts[i] : std::string_view();
}

BinaryOp::BinaryOp(std::string_view text, ExprPtr left, ExprPtr right)
    : Expr(NodeKind::BinaryOp), Op(BinaryOperator::Other), Left(std::move(left)), Right(std::move(right)) {
  // Op starts as Other and the lookup writes it only on a match: "<=" becomes Le with no kept
  // text, while "=?=" stays Other and gets its own copy of the text.
  if (!BinaryOperatorFromText(text, &Op)) otherText_ = std::make_shared<const std::string>(text);
}

UnaryOp::UnaryOp(std::string_view text, ExprPtr operand)
    : Expr(NodeKind::UnaryOp), Op(UnaryOperator::Other), Operand(std::move(operand)) {
  if (!UnaryOperatorFromText(text, &Op)) otherText_ = std::make_shared<const std::string>(text);
}

bool BinaryOperatorFromText(std::string_view text, BinaryOperator* op) {
  for (size_t i = 0; i < kBinaryTexts.size(); i++) {
    if (kBinaryTexts[i] == text) {
      *op = static_cast<BinaryOperator>(i);
      return true;
    }
  }
  return false;
}

bool UnaryOperatorFromText(std::string_view text, UnaryOperator* op) {
  for (size_t i = 0; i < kUnaryTexts.size(); i++) {
    if (kUnaryTexts[i] == text) {
      *op = static_cast<UnaryOperator>(i);
      return true;
    }
  }
  return false;
}

// Scans ASCII until the first byte of 0x80 or above; there it starts over from the beginning of
// the name and maps whole characters. A purely ASCII name never reaches utf8proc.
std::string LowerName(std::string_view name) {
  bool upper = false;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      std::string out;
      out.reserve(name.size());
      const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
      utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
      while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Malformed input gives a negative length; moving on by one byte lets the loop resume at
        // the next valid character and still end.
        if (n <= 0) {  // invalid byte: kept as it is
          out.push_back(static_cast<char>(*p));
          p++;
          left--;
          continue;
        }
        utf8proc_uint8_t enc[4];
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
        out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(m));
        p += n;
        left -= n;
      }
      return out;
    }
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  std::string out(name);
  if (upper) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return out;
}

std::string AttributeReference::NormalizedName() const {
  if (const std::string* n = CachedNormalizedName()) return *n;
  return LowerName(Name);
}

// The cache is filled only here, so changing Name on the returned object would leave it out of
// step. An empty name counts as plain and sets normIsName_, because an empty norm_ means that
// nothing is cached.
std::shared_ptr<AttributeReference> NewAttributeReference(std::string name, AttributeScope scope) {
  auto ref = std::make_shared<AttributeReference>(std::move(name), scope);
  // Most names are plain lower-case ASCII: those need no second copy.
  bool plain = true;
  for (unsigned char c : ref->Name) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) {
      plain = false;
      break;
    }
  }
  if (plain) {
    ref->normIsName_ = true;
    return ref;
  }
  std::string lower = LowerName(ref->Name);
  if (lower == ref->Name) {
    ref->normIsName_ = true;
  } else {
    ref->norm_ = std::move(lower);
  }
  return ref;
}

std::shared_ptr<ParenExpr> Parenthesize(ExprPtr e) { return std::make_shared<ParenExpr>(std::move(e)); }

const ExprPtr& Undefined() {
  static const ExprPtr instance = std::make_shared<UndefinedLiteral>();
  return instance;
}

const ExprPtr& Error() {
  static const ExprPtr instance = std::make_shared<ErrorLiteral>();
  return instance;
}

std::string& AppendRealLiteral(std::string& buf, double v) {
  if (std::isinf(v)) return buf.append(v > 0 ? "1e+999" : "-1e+999");
  if (std::isnan(v)) return buf.append("real(\"NaN\")");
  return AppendRealG(buf, v);
}

std::string& AppendRealG(std::string& buf, double v) {
  if (std::isnan(v)) return buf.append("NaN");
  if (std::isinf(v)) return buf.append(v > 0 ? "+Inf" : "-Inf");
  if (v == 0) return buf.append(std::signbit(v) ? "-0" : "0");
  // Shortest round-trip digits in exponent form: d[.ddd]e±XX.
  char tmp[32];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view s(tmp, static_cast<size_t>(res.ptr - tmp));
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus stays in and makes the
  // exponent negative.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (neg) buf.push_back('-');
  // Exponents from -4 to 5 are written as plain decimals, others in exponent form with at least
  // two exponent digits: 1234567 has exponent 6 and becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    buf.push_back(digits[0]);
    if (nd > 1) {
      buf.push_back('.');
      buf.append(digits + 1, nd - 1);
    }
    buf.push_back('e');
    buf.push_back(exp < 0 ? '-' : '+');
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) buf.push_back('0');
    buf.append(std::to_string(ae));
    return buf;
  }
  if (exp < 0) {
    buf.append("0.");
    buf.append(static_cast<size_t>(-exp - 1), '0');
    buf.append(digits, nd);
    return buf;
  }
  // exp in 0..5: integer part has exp+1 digits.
  size_t intDigits = static_cast<size_t>(exp) + 1;
  // Missing integer digits are filled with zeros: 100000 has the single digit 1 and exponent 5, so
  // five zeros follow it.
  if (nd <= intDigits) {
    buf.append(digits, nd);
    buf.append(intDigits - nd, '0');
  } else {
    buf.append(digits, intDigits);
    buf.push_back('.');
    buf.append(digits + intDigits, nd - intDigits);
  }
  return buf;
}

namespace {

// One step of the iterative printer: a node, a fixed text, a name to quote, or the
// text of an operator outside the language.
struct PrintItem {
  enum Kind : uint8_t { kNode, kText, kName, kOtherOp } kind;
  const Node* node = nullptr;
  // Only a view: it must point at a literal, an operator table or a string inside the tree being
  // printed.
  std::string_view text;
};

const char* ScopePrefix(AttributeScope s) {
  switch (s) {
    case ScopeMy: return "MY.";
    case ScopeTarget: return "TARGET.";
    case ScopeParent: return "PARENT.";
    case ScopeRoot: return ".";
    default: return "";
  }
}

}  // namespace

// Pieces come off the stack in reverse order of pushing, so each case pushes its last piece first,
// and what it appends to out directly precedes all it pushes. For (a + -2) it writes the opening
// parenthesis, then pushes the closing one, -2, the operator between spaces, and a, which is
// popped next.
void Node::AppendString(std::string& out) const {
  std::vector<PrintItem> stack;
  stack.push_back({PrintItem::kNode, this, {}});
  auto text = [&](std::string_view t) { stack.push_back({PrintItem::kText, nullptr, t}); };
  auto node = [&](const Node* n) { stack.push_back({PrintItem::kNode, n, {}}); };
  auto name = [&](std::string_view n) { stack.push_back({PrintItem::kName, nullptr, n}); };
  auto op = [&](BinaryOperator o, std::string_view t) {
    stack.push_back({o == BinaryOperator::Other ? PrintItem::kOtherOp : PrintItem::kText, nullptr, t});
  };
  // Pushes `items` to print in order, with `sep` between them.
  auto joined = [&](const auto& items, std::string_view sep) {
    // Counting down puts the first item on top, with no separator before it: items a and b are
    // pushed as b, separator, a.
    for (size_t i = items.size(); i-- > 0;) {
      node(items[i].get());
      if (i > 0) text(sep);
    }
  };

  while (!stack.empty()) {
    PrintItem it = stack.back();
    stack.pop_back();
    if (it.kind == PrintItem::kText) {
      out.append(it.text);
      continue;
    }
    if (it.kind == PrintItem::kName) {
      AppendQuoteAttributeName(out, it.text);
      continue;
    }
    if (it.kind == PrintItem::kOtherOp) {
      AppendOtherOperator(out, it.text);
      continue;
    }
    const Node* n = it.node;
    if (!n) {  // parsers never leave a child out; trees built by hand may
      out.append("error");
      continue;
    }
    switch (n->kind()) {
      case NodeKind::Rovel: {
        const auto& r = As<Rovel>(*n);
        out.push_back('[');
        text("]");
        joined(r.Attributes, "; ");
        break;
      }
      case NodeKind::AttributeAssignment: {
        const auto& a = As<AttributeAssignment>(*n);
        AppendQuoteAttributeName(out, a.Name);
        out.append(" = ");
        node(a.Value.get());
        break;
      }
      case NodeKind::AttributeReference: {
        const auto& r = As<AttributeReference>(*n);
        out.append(ScopePrefix(r.Scope));
        AppendQuoteAttributeName(out, r.Name);
        break;
      }
      case NodeKind::BinaryOp: {
        const auto& b = As<BinaryOp>(*n);
        out.push_back('(');
        text(")");
        node(b.Right.get());
        text(" ");
        op(b.Op, b.Text());
        text(" ");
        node(b.Left.get());
        break;
      }
      case NodeKind::UnaryOp: {
        const auto& u = As<UnaryOp>(*n);
        out.push_back('(');
        if (u.Op == UnaryOperator::Other) {
          AppendOtherOperator(out, u.Text());
        } else {
          out.append(OpText(u.Op));
        }
        text(")");
        node(u.Operand.get());
        break;
      }
      case NodeKind::IntegerLiteral: {
        char tmp[24];
        auto res = std::to_chars(tmp, tmp + sizeof tmp, As<IntegerLiteral>(*n).Value);
        out.append(tmp, static_cast<size_t>(res.ptr - tmp));
        break;
      }
      case NodeKind::RealLiteral:
        AppendRealLiteral(out, As<RealLiteral>(*n).Value);
        break;
      case NodeKind::StringLiteral:
        AppendQuoteStringBytes(out, As<StringLiteral>(*n).Value);
        break;
      case NodeKind::BooleanLiteral:
        out.append(As<BooleanLiteral>(*n).Value ? "true" : "false");
        break;
      case NodeKind::UndefinedLiteral:
        out.append("undefined");
        break;
      case NodeKind::ErrorLiteral:
        out.append("error");
        break;
      case NodeKind::ListLiteral: {
        out.push_back('{');
        text("}");
        joined(As<ListLiteral>(*n).Elements, ", ");
        break;
      }
      case NodeKind::RecordLiteral:
        node(As<RecordLiteral>(*n).Record.get());
        break;
      case NodeKind::FunctionCall: {
        const auto& f = As<FunctionCall>(*n);
        out.append(f.Name);
        out.push_back('(');
        text(")");
        joined(f.Args, ", ");
        break;
      }
      case NodeKind::ConditionalExpr: {
        const auto& c = As<ConditionalExpr>(*n);
        out.push_back('(');
        text(")");
        node(c.FalseExpr.get());
        text(" : ");
        node(c.TrueExpr.get());
        text(" ? ");
        node(c.Condition.get());
        break;
      }
      case NodeKind::ElvisExpr: {
        const auto& e = As<ElvisExpr>(*n);
        out.push_back('(');
        text(")");
        node(e.Right.get());
        text(" ?: ");
        node(e.Left.get());
        break;
      }
      case NodeKind::SelectExpr: {
        const auto& s = As<SelectExpr>(*n);
        NodeKind rk = s.Record ? s.Record->kind() : NodeKind::ErrorLiteral;
        name(s.Attr);
        // After a number literal the dot would otherwise touch the digits, so 1 with attribute x
        // prints as 1 .x and not 1.x.
        text(rk == NodeKind::IntegerLiteral || rk == NodeKind::RealLiteral ? " ." : ".");
        node(s.Record.get());
        break;
      }
      case NodeKind::SubscriptExpr: {
        const auto& s = As<SubscriptExpr>(*n);
        text("]");
        node(s.Index.get());
        text("[");
        node(s.Container.get());
        break;
      }
      case NodeKind::ParenExpr: {
        // Adds no parentheses of its own, since operators already print theirs: a reference a
        // wrapped in a ParenExpr prints as a.
        const auto& p = As<ParenExpr>(*n);
        if (p.Inner) {
          node(p.Inner.get());
        } else {
          out.append("()");
        }
        break;
      }
    }
  }
}

std::string Node::String() const {
  std::string out;
  AppendString(out);
  return out;
}

}  // namespace rovel::ast
