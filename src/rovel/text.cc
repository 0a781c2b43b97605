/*
 * Writes values, expression trees and records as text in a current and an old syntax, and wraps
 * the parser entry points that read text back. Expressions go through one iterative writer,
 * unparseExprImpl, with a flag choosing the syntax; value text recurses through evaluated lists
 * and hands lazy list elements and record attributes to that writer. Compact record text uses the
 * tree's own AppendString instead and then patches its NUL escapes. For old-syntax records the
 * writer also fills an OldHazards, which OldText turns into an error in place of the text. The
 * append functions add to the end of the caller's string, so a check on what they wrote starts
 * from an offset taken beforehand.
 */
#include "rovel/text.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "rovel/internal.h"
#include "rovel/limits.h"
#include "rovel/parser/old_syntax.h"
#include "rovel/parser/parser.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel {

// ---- Reals ----

namespace {

// NaN, infinities and zeros read the same in both syntaxes; false for other values.
bool AppendSpecialReal(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append("real(\"NaN\")");
  } else if (std::isinf(x)) {
    out.append(x > 0 ? "real(\"INF\")" : "real(\"-INF\")");
  } else if (x == 0) {
    // Minus zero compares equal to zero, so its sign has to come from signbit; a test with x < 0
    // would lose it.
    out.append(std::signbit(x) ? "-0.0" : "0.0");
  } else {
    return false;
  }
  return true;
}

// Copies the bytes from b up to e with the exponent mark in upper case. The special values have
// been handled before this runs, so its input is digits, signs, a point and perhaps one "e".
void AppendUpper(std::string& out, const char* b, const char* e) {
  for (; b != e; ++b) out.push_back(*b == 'e' ? 'E' : *b);
}

}  // namespace

// Writes 16 significant digits, one before the point and 15 after: 3 gives 3.000000000000000E+00
// and 0.5 gives 5.000000000000000E-01. The longest result, with a minus sign and a three-digit
// exponent, is 23 bytes, so buf has room to spare and the to_chars error code is not examined.
void appendRovelReal(std::string& out, double x) {
  if (AppendSpecialReal(out, x)) return;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 15);
  AppendUpper(out, buf, res.ptr);
}

std::string rovelReal(double x) {
  std::string out;
  appendRovelReal(out, x);
  return out;
}

// Uses the shorter general form with up to 16 significant digits, in which to_chars drops trailing
// zeros and a bare point: 2.5 stays 2.5 and 1e20 becomes 1E+20.
void appendRovelRealOld(std::string& out, double x) {
  if (AppendSpecialReal(out, x)) return;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 16);
  size_t start = out.size();
  AppendUpper(out, buf, res.ptr);
  // A whole number such as 3 comes out as "3", which would read back as an integer, so it gets
  // ".0". The search begins at start because a point or an "E" in text already in out must not
  // count.
  if (out.find_first_of(".E", start) == std::string::npos) out.append(".0");
}

std::string rovelRealOld(double x) {
  std::string out;
  appendRovelRealOld(out, x);
  return out;
}

// ---- Strings ----

void unparseString(std::string& buf, std::string_view s) {
  buf.push_back('"');
  // The bytes are taken as unsigned so that those from 0x80 up compare above 0x7E and shift
  // without a sign.
  for (unsigned char c : s) {
    switch (c) {
      case 0x07: buf.append("\\a"); break;
      case 0x08: buf.append("\\b"); break;
      case 0x09: buf.append("\\t"); break;
      case 0x0A: buf.append("\\n"); break;
      case 0x0B: buf.append("\\v"); break;
      case 0x0C: buf.append("\\f"); break;
      case 0x0D: buf.append("\\r"); break;
      case '"': buf.append("\\\""); break;
      case '\\': buf.append("\\\\"); break;
      default:
        // Writes three octal digits even for small bytes, so a digit that follows in the string
        // cannot join the escape: byte 1 and then "7" gives \0017. Byte 0xE9 is 351 in octal and
        // gives \351. A multi-byte UTF-8 character becomes one escape per byte.
        if (c < 0x20 || c > 0x7E) {
          buf.push_back('\\');
          buf.push_back(static_cast<char>('0' + (c >> 6)));
          buf.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          buf.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          buf.push_back(static_cast<char>(c));
        }
    }
  }
  buf.push_back('"');
}

// ---- Expression text ----

namespace {

// The operator's numeric value is the index, so the texts must stay in the order of the
// enumerators. The blanks around each text are part of it. A value outside the table gives an
// empty view instead of a read past the end.
std::string_view BinaryOpText(ast::BinaryOperator op) {
  static constexpr std::string_view kTexts[ast::kBinaryOperatorCount] = {
      " + ", " - ", " * ", " / ", " % ", " < ", " > ", " <= ", " >= ", " == ", " != ",
      " & ", " | ", " ^ ", " << ", " >> ", " >>> ", " && ", " || ", " is ", " isnt ",
  };
  auto i = static_cast<size_t>(op);
  return i < ast::kBinaryOperatorCount ? kTexts[i] : std::string_view();
}

// Indexed by enumerator like the binary table. The text carries a leading blank and no trailing
// one, so !x is written " !x".
std::string_view UnaryOpText(ast::UnaryOperator op) {
  static constexpr std::string_view kTexts[ast::kUnaryOperatorCount] = {" -", " +", " !", " ~"};
  auto i = static_cast<size_t>(op);
  return i < ast::kUnaryOperatorCount ? kTexts[i] : std::string_view();
}

const char* ScopePrefix(ast::AttributeScope s) {
  switch (s) {
    case ast::ScopeMy: return "MY.";
    case ast::ScopeTarget: return "TARGET.";
    case ast::ScopeParent: return "PARENT.";
    case ast::ScopeRoot: return ".";
    default: return "";
  }
}

// The longest int64_t, the minimum, takes 20 characters with its sign, so tmp is large enough.
void AppendInt(std::string& out, int64_t v) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, static_cast<size_t>(res.ptr - tmp));
}

void AppendReal(std::string& out, double v, bool old) {
  if (old) {
    appendRovelRealOld(out, v);
  } else {
    appendRovelReal(out, v);
  }
}

// One step of the iterative writer: a node, a fixed text, a name to quote, or the
// text of an operator outside the language.
struct Item {
  enum Kind : uint8_t { kNode, kText, kName, kOtherOp } kind;
  const ast::Node* node = nullptr;
  // A view, not a copy: what it points at must live until the item is popped.
  std::string_view text;
};

}  // namespace

namespace {

// What an old-syntax line cannot hold, found while its value is written: the line
// is split at every line feed, a quoted name reads a backslash back doubled, and a
// string ending in a backslash reads its closing quote as an escaped one unless
// the literal ends the line.
struct OldHazards {
  const char* problem = nullptr;
  size_t backslashStringEnd = std::string::npos;  // where such a literal ended

  // Looks for the two bytes that quoting cannot carry through an old-syntax line. Without a
  // problem it leaves the field as it is, so a clean name does not erase an earlier finding.
  void name(std::string_view n) {
    if (n.find('\n') != std::string_view::npos) {
      problem = "a name in its value holds a line feed";
    } else if (n.find('\\') != std::string_view::npos) {
      problem = "a name in its value holds a backslash";
    }
  }
};

// Function names are written raw, without the quoting that attribute names get, so a name with
// other bytes would change how the text reads. The ranges are plain ASCII and independent of the
// locale; a digit may come first.
bool IsPlainFunctionName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

// Keeps pending work on a heap vector instead of the call stack, so the height of the tree costs
// memory and not stack frames. Items pop last in, first out, so each case pushes its parts in
// reverse: for a + b it pushes b, " + ", a. Text may go straight to out only when it comes before
// everything the case pushes. hz may be null, and then nothing is checked; the text written is the
// same either way.
void unparseExprImpl(std::string& out, const ast::Expr* root, bool old, OldHazards* hz) {
  using ast::As;
  using ast::NodeKind;
  std::vector<Item> stack;
  stack.push_back({Item::kNode, root, {}});
  auto text = [&](std::string_view t) { stack.push_back({Item::kText, nullptr, t}); };
  auto node = [&](const ast::Node* n) { stack.push_back({Item::kNode, n, {}}); };
  auto name = [&](std::string_view n) { stack.push_back({Item::kName, nullptr, n}); };
  // Pushes the last item first, and each separator after the item it precedes: two items push the
  // second, the separator, the first. The caller must push its closing text before this and write
  // its opening text directly. An empty list pushes nothing.
  auto joined = [&](const auto& items, std::string_view sep) {
    for (size_t i = items.size(); i-- > 0;) {
      node(items[i].get());
      if (i > 0) text(sep);
    }
  };

  while (!stack.empty()) {
    // Copied before the pop, because the pop ends the element's life and later pushes may move the
    // vector's storage.
    Item it = stack.back();
    stack.pop_back();
    if (it.kind == Item::kText) {
      out.append(it.text);
      continue;
    }
    if (it.kind == Item::kName) {
      if (hz) hz->name(it.text);
      ast::AppendQuoteAttributeName(out, it.text);
      continue;
    }
    if (it.kind == Item::kOtherOp) {
      ast::AppendOtherOperator(out, it.text);
      continue;
    }
    const ast::Node* n = it.node;
    // A missing child is written as "error", so callers that want another text for a missing value
    // must substitute it themselves, as OldText does.
    if (!n) {
      out.append("error");
      continue;
    }
    switch (n->kind()) {
      case NodeKind::UndefinedLiteral:
        out.append("undefined");
        break;
      case NodeKind::ErrorLiteral:
        out.append("error");
        break;
      case NodeKind::BooleanLiteral:
        out.append(As<ast::BooleanLiteral>(*n).Value ? "true" : "false");
        break;
      case NodeKind::IntegerLiteral:
        AppendInt(out, As<ast::IntegerLiteral>(*n).Value);
        break;
      case NodeKind::RealLiteral:
        AppendReal(out, As<ast::RealLiteral>(*n).Value, old);
        break;
      case NodeKind::StringLiteral:
        if (old) {
          const std::string& v = As<ast::StringLiteral>(*n).Value;
          ast::AppendQuoteStringOld(out, v);
          if (hz) {
            if (v.find('\n') != std::string::npos) hz->problem = "a string in its value holds a line feed";
            // Records the offset just past the closing quote. OldText compares it with the end of
            // the finished line to see whether anything follows the literal.
            if (v.ends_with('\\')) hz->backslashStringEnd = out.size();
          }
        } else {
          unparseString(out, As<ast::StringLiteral>(*n).Value);
        }
        break;
      case NodeKind::AttributeReference: {
        const auto& r = As<ast::AttributeReference>(*n);
        out.append(ScopePrefix(r.Scope));
        if (hz) hz->name(r.Name);
        ast::AppendQuoteAttributeName(out, r.Name);
        break;
      }
      case NodeKind::BinaryOp: {
        const auto& b = As<ast::BinaryOp>(*n);
        node(b.Right.get());
        if (b.Op == ast::BinaryOperator::Other) {
          text(" ");
          stack.push_back({Item::kOtherOp, nullptr, b.Text()});
          text(" ");
        } else {
          text(BinaryOpText(b.Op));
        }
        node(b.Left.get());
        break;
      }
      case NodeKind::UnaryOp: {
        const auto& u = As<ast::UnaryOp>(*n);
        const ast::Expr* x = u.Operand.get();
        // Folds the minus into the literal, so negating 5 gives "-5" without the leading blank of
        // the general branch. The test for >= 0 keeps the minimum int64_t out, whose negation
        // overflows; a negative literal takes the general branch, and -5 negated is written "
        // --5".
        if (u.Op == ast::UnaryOperator::Neg && x && x->kind() == NodeKind::IntegerLiteral &&
            As<ast::IntegerLiteral>(*x).Value >= 0) {
          AppendInt(out, -As<ast::IntegerLiteral>(*x).Value);
        } else if (u.Op == ast::UnaryOperator::Neg && x && x->kind() == NodeKind::RealLiteral) {
          // Reals have no such overflow, so every real literal is folded: 0.0 turns into -0.0 and
          // -2.0 loses its sign.
          AppendReal(out, -As<ast::RealLiteral>(*x).Value, old);
        } else if (u.Op == ast::UnaryOperator::Other) {
          out.push_back(' ');
          ast::AppendOtherOperator(out, u.Text());
          node(x);
        } else {
          out.append(UnaryOpText(u.Op));
          node(x);
        }
        break;
      }
      case NodeKind::ConditionalExpr: {
        const auto& c = As<ast::ConditionalExpr>(*n);
        node(c.FalseExpr.get());
        text(" : ");
        node(c.TrueExpr.get());
        text(" ? ");
        node(c.Condition.get());
        break;
      }
      case NodeKind::ElvisExpr: {
        const auto& e = As<ast::ElvisExpr>(*n);
        node(e.Right.get());
        text(" ?: ");
        node(e.Left.get());
        break;
      }
      case NodeKind::ParenExpr:
        out.push_back('(');
        text(")");
        node(As<ast::ParenExpr>(*n).Inner.get());
        break;
      case NodeKind::SelectExpr: {
        const auto& s = As<ast::SelectExpr>(*n);
        // A missing record counts as an error literal, matching the "error" that will be written
        // for it, and so gets the plain point. All unary operators get the blank, not just negated
        // numbers, since the kind alone does not tell them apart.
        NodeKind rk = s.Record ? s.Record->kind() : NodeKind::ErrorLiteral;
        name(s.Attr);
        // A number (negated or not) followed by a point would read as a real.
        text(rk == NodeKind::IntegerLiteral || rk == NodeKind::RealLiteral || rk == NodeKind::UnaryOp ? " ." : ".");
        node(s.Record.get());
        break;
      }
      case NodeKind::SubscriptExpr: {
        const auto& s = As<ast::SubscriptExpr>(*n);
        text("]");
        node(s.Index.get());
        text("[");
        node(s.Container.get());
        break;
      }
      case NodeKind::ListLiteral:
        out.append("{ ");
        text(" }");
        joined(As<ast::ListLiteral>(*n).Elements, ",");
        break;
      case NodeKind::FunctionCall: {
        const auto& f = As<ast::FunctionCall>(*n);
        if (hz && !IsPlainFunctionName(f.Name)) hz->problem = "a function name in its value is not a plain name";
        out.append(f.Name);
        out.push_back('(');
        text(")");
        joined(f.Args, ",");
        break;
      }
      case NodeKind::RecordLiteral: {
        const auto& rec = As<ast::RecordLiteral>(*n).Record;
        out.append("[ ");
        text(" ]");
        if (rec) {
          const auto& attrs = rec->Attributes;
          // Goes backwards for the same reason as joined, and pushes value, " = ", name, then the
          // separator that precedes the name. Two attributes give "[ a = 1; b = 2 ]"; none give
          // the two brackets with two blanks between them.
          for (size_t i = attrs.size(); i-- > 0;) {
            node(attrs[i]->Value.get());
            text(" = ");
            name(attrs[i]->Name);
            if (i > 0) text("; ");
          }
        }
        break;
      }
      default:  // a bare tree record, an assignment
        out.append("error");
        break;
    }
  }
}

}  // namespace

void unparseExpr(std::string& out, const ast::Expr* root, bool old) { unparseExprImpl(out, root, old, nullptr); }

std::string unparseExprString(const ast::Expr* e) {
  std::string out;
  unparseExpr(out, e, false);
  return out;
}

std::string unparseExprStringOld(const ast::Expr* e) {
  std::string out;
  unparseExpr(out, e, true);
  return out;
}

// ---- Value text ----

namespace {

// Deeper lists than evaluation can make (host-built ones) have no text.
constexpr int kMaxValueTextNesting = 2 * 2000;

// Returns false when the value has no text: too deep, too large or of an unlisted type. What was
// appended by then stays in out, so the caller must drop it, as UnparseValue does. Reals use the
// current syntax.
bool AppendValueText(std::string& out, const Value& v, int level) {
  switch (v.valueType) {
    case ValueType::Undefined:
      out.append("undefined");
      return true;
    case ValueType::Error:
      out.append("error");
      return true;
    case ValueType::Boolean:
      out.append(v.intVal != 0 ? "true" : "false");
      return true;
    case ValueType::Integer:
      AppendInt(out, v.intVal);
      return true;
    case ValueType::Real:
      appendRovelReal(out, v.AsReal());
      return true;
    case ValueType::String:
      // The escaped text is at least as long as the string.
      if (out.size() + v.StringView().size() > static_cast<uint64_t>(MaxValueBytes())) return false;
      unparseString(out, v.StringView());
      return true;
    case ValueType::List: {
      // This function calls itself once per nested evaluated list, so the limit also bounds the
      // call stack. The outermost list is level 0; level 4000 is still written and level 4001
      // fails.
      if (level > kMaxValueTextNesting) return false;
      const ListData* d = v.listData();
      out.append("{ ");
      // A lazy list holds expressions, not values, so its elements are written as they stand,
      // without being evaluated.
      if (d->IsLazy()) {
        for (size_t i = 0; i < d->exprs->size(); i++) {
          if (i > 0) out.push_back(',');
          unparseExpr(out, (*d->exprs)[i].get(), false);
        }
      } else {
        for (size_t i = 0; i < d->vals.size(); i++) {
          if (i > 0) out.push_back(',');
          if (!AppendValueText(out, d->vals[i], level + 1)) return false;
          // Checked after each element, so a long list stops soon after passing the limit instead
          // of being written to its end.
          if (out.size() > static_cast<uint64_t>(MaxValueBytes())) return false;
        }
      }
      out.append(" }");
      return true;
    }
    case ValueType::Rovel: {
      const Rovel* r = v.rovel();
      out.append("[ ");
      // A null record and one without an attribute tree both leave the brackets empty.
      if (ast::RovelPtr l = r ? r->attrs() : nullptr) {
        for (size_t i = 0; i < l->Attributes.size(); i++) {
          if (i > 0) out.append("; ");
          ast::AppendQuoteAttributeName(out, l->Attributes[i]->Name);
          out.append(" = ");
          unparseExpr(out, l->Attributes[i]->Value.get(), false);
        }
      }
      out.append(" ]");
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> UnparseValue(const Value& v) {
  std::string out;
  if (!AppendValueText(out, v, 0)) return std::nullopt;
  return out;
}

// ---- Record text ----

namespace {

std::string RecordText(const Rovel& r, bool withPrivate) {
  std::string out = "[";
  if (ast::RovelPtr l = r.attrs()) {
    // A flag and not the index decides on the separator, because skipped private attributes must
    // not leave a stray "; " at the front.
    bool first = true;
    for (const auto& a : l->Attributes) {
      if (!withPrivate && IsPrivateAttribute(a->Name)) continue;
      if (!first) out.append("; ");
      first = false;
      ast::AppendQuoteAttributeName(out, a->Name);
      out.append(" = ");
      if (a->Value) {
        // Marks where this value begins, so the NUL rewriting leaves the names and the values
        // already done untouched.
        const size_t from = out.size();
        a->Value->AppendString(out);
        rawNulInCompactText(out, from);
      } else {
        out.append("undefined");  // trees from elsewhere may hold none
      }
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string Rovel::String() const { return RecordText(*this, false); }
std::string Rovel::StringWithPrivate() const { return RecordText(*this, true); }

// Replaces each \000 escape from offset from on with one raw NUL byte, in place. i reads and w
// writes; w never passes i because each replacement turns four bytes into one, and the final
// resize cuts off the leftover tail.
void rawNulInCompactText(std::string& out, size_t from) {
  size_t i = out.find('\\', from);
  if (i == std::string::npos) return;
  // Outside strings a backslash occurs only in quoted names, and every backslash
  // starts a two-byte escape, so walking escape by escape stays aligned.
  size_t w = i;
  while (i < out.size()) {
    if (out[i] != '\\') {
      out[w++] = out[i++];
      continue;
    }
    if (out.compare(i, 4, "\\000") == 0) {
      out[w++] = '\0';
      i += 4;
      continue;
    }
    // Copies the backslash together with the byte after it, so an escaped backslash is not taken
    // for the start of a new escape: in \\000 the pair is copied first and 000 then passes as
    // plain digits. The size test covers a backslash at the very end.
    out[w++] = out[i++];
    if (i < out.size()) out[w++] = out[i++];
  }
  out.resize(w);
}

// The reader takes the text before the first "=", trimmed, and scans the line for
// quotes and comments first.
const char* OldNameProblem(std::string_view name) {
  // Has to come first, since front and back must not be called on an empty name.
  if (name.empty()) return "its name is empty";
  if (parser::isCSpaceByte(static_cast<unsigned char>(name.front())) ||
      parser::isCSpaceByte(static_cast<unsigned char>(name.back()))) {
    return "its name begins or ends with a blank";
  }
  if (name.front() == '#') return "its name begins with \"#\"";
  for (size_t i = 0; i < name.size(); i++) {
    switch (name[i]) {
      case '\n': return "its name holds a line feed";
      case '=': return "its name holds \"=\"";
      case '"': case '\'': return "its name holds a quote";
      case '\\': return "its name holds a backslash";
      case '/':
        if (i + 1 < name.size() && (name[i + 1] == '/' || name[i + 1] == '*')) {
          return "its name holds a comment marker";
        }
        break;
      default: break;
    }
  }
  return nullptr;
}

namespace {

// Writes one "name = value" line per attribute, with no line feed after the last; a record without
// a tree gives an empty string. The first attribute that cannot be held ends the whole call with
// an error, and the partial text is dropped. Private attributes are skipped before any check, so
// without withPrivate they cannot cause a failure.
base::Result<std::string> OldText(const Rovel& r, bool withPrivate) {
  std::string out;
  ast::RovelPtr l = r.attrs();
  if (!l) return out;
  bool first = true;
  for (const auto& a : l->Attributes) {
    if (!withPrivate && IsPrivateAttribute(a->Name)) continue;
    if (!first) out.push_back('\n');
    first = false;
    const char* problem = OldNameProblem(a->Name);
    // The name goes out unquoted, which is why OldNameProblem is so strict about its bytes.
    out.append(a->Name);
    out.append(" = ");
    // Fresh for each attribute, so a finding belongs to the name that the error will report.
    OldHazards hz;
    unparseExprImpl(out, a->Value ? a->Value.get() : ast::Undefined().get(), true, &hz);
    // A problem with the name wins over one in the value.
    if (!problem) problem = hz.problem;
    // out ends exactly where this value ends, as the next line feed is not yet written. A value
    // that is just a string ending in a backslash has equal offsets and passes; as the argument of
    // a call, the ")" after it makes them differ and the attribute is refused.
    if (!problem && hz.backslashStringEnd != std::string::npos && hz.backslashStringEnd != out.size()) {
      problem = "a string in its value ends in a backslash before the end of the line";
    }
    if (problem) {
      // The value is not shown: it may be private.
      return std::unexpected(
          base::Errorf("old syntax cannot hold attribute {}: {}", base::Quote(a->Name), problem));
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> MarshalOld(const Rovel& r) { return OldText(r, false); }
base::Result<std::string> MarshalOldWithPrivate(const Rovel& r) { return OldText(r, true); }

// A parse error is passed on unchanged. On success the new tree is moved into the record.
base::Result<std::shared_ptr<Rovel>> Parse(std::string_view text) {
  auto tree = parser::ParseRovel(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  return Rovel::adopt(*std::move(tree));
}

base::Result<std::shared_ptr<Rovel>> ParseOld(std::string_view text) {
  auto tree = parser::ParseOldRovel(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  return Rovel::adopt(*std::move(tree));
}

base::Result<Expr> ParseExprOld(std::string_view text) {
  auto e = parser::ParseExprOld(text);
  if (!e) return std::unexpected(std::move(e).error());
  return Expr(*std::move(e));
}

std::string Quote(std::string_view text) { return base::Quote(text); }

}  // namespace rovel
