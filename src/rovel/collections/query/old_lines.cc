/*
 * Turns an encoded record straight into text without building a tree, either as one "name = value"
 * line per attribute or as one bracketed text. Both entry points call appendListed, which walks
 * the entries once, lets oldWriter decode and write each value into a scratch buffer, then sorts
 * the finished pieces and copies them out. Writer and caller advance the same Decoder, so a value
 * must be consumed completely before the next name is read. A false return means no text was
 * produced and out is as it was.
 */
#include "rovel/collections/query/old_lines.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "rovel/ast/ast.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/internal/decoder.h"
#include "rovel/private_attrs.h"
#include "rovel/text.h"

namespace rovel::collections {

namespace {

using wire::internal::Decoder;

// The old form writes function names bare, so only ASCII letters, digits, underscores and points
// pass; an empty name fails.
bool plainFunctionName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

// A name inside a value that the old line reads back as written.
bool innerNameOK(std::string_view n) {
  return n.find('\n') == std::string_view::npos && n.find('\\') == std::string_view::npos;
}

// A root reference gets a leading point alone, as in ".Owner"; a scope not listed here gets no
// prefix.
const char* scopePrefix(std::uint8_t scope) {
  switch (scope) {
    case ast::ScopeMy: return "MY.";
    case ast::ScopeTarget: return "TARGET.";
    case ast::ScopeParent: return "PARENT.";
    case ast::ScopeRoot: return ".";
    default: return "";
  }
}

// One attribute value at a time, as the tree printer writes the decoded node.
class oldWriter {
 public:
  // compact: the bracketed text's form (Node::AppendString), else the old
  // syntax's (unparseExpr with its old forms).
  oldWriter(Decoder& dec, std::string& out, bool compact) : dec_(dec), out_(out), compact_(compact) {}

  // The value node at dec's position; backslashEnd() tells where a string ending
  // in a backslash closed (npos when none did).
  bool value() {
    backslashEnd_ = std::string::npos;
    return node(0);
  }
  std::size_t backslashEnd() const { return backslashEnd_; }

 private:
  // Looks at the next tag without moving pos, so the node call that follows still decodes it. At
  // the end of the input it gives 0xff instead of reading past the buffer.
  std::uint8_t peek() const {
    return dec_.pos < dec_.b.size() ? static_cast<std::uint8_t>(dec_.b[dec_.pos]) : 0xff;
  }

  bool name(bool byID, std::string_view what, std::string_view& n) {
    if (byID) {
      auto id = dec_.Uvarint();
      if (!id) return false;
      auto r = dec_.ResolveID(*id, what);
      if (!r) return false;
      n = *r;
    } else {
      auto r = dec_.StringBytes();
      if (!r) return false;
      n = *r;
    }
    return true;
  }

  // Whether keys are spelled out or given by id is settled once for the whole record, nested ones
  // included; references, calls and selections instead tell it by their own tag.
  bool key(std::string_view& n) { return name(!dec_.inlineKeys, "intern", n); }

  bool children(int d, std::string_view sep) {
    auto n = dec_.Count();
    if (!n) return false;
    for (std::uint64_t i = 0; i < *n; i++) {
      if (i) out_.append(sep);
      if (!node(d)) return false;
    }
    return true;
  }

  bool node(int depth) {
    // The outermost value has depth 0 and each level of nesting adds 1, which bounds the recursion
    // on deeply nested input.
    if (depth > wire::kMaxDepth) return false;
    auto tagR = dec_.Byte();
    if (!tagR) return false;
    const std::uint8_t tag = *tagR;
    const int d = depth + 1;
    switch (tag) {
      case wire::TagUndefined: out_.append("undefined"); return true;
      case wire::TagError: out_.append("error"); return true;
      case wire::TagFalse: out_.append("false"); return true;
      case wire::TagTrue: out_.append("true"); return true;
      case wire::TagInt: {
        auto v = dec_.Varint();
        if (!v) return false;
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars can't
        // run out of room here.
        char tmp[24];
        auto res = std::to_chars(tmp, tmp + sizeof tmp, *v);
        out_.append(tmp, static_cast<std::size_t>(res.ptr - tmp));
        return true;
      }
      case wire::TagReal: {
        auto v = dec_.Real();
        if (!v) return false;
        if (compact_) {
          ast::AppendRealLiteral(out_, *v);
        } else {
          appendRovelRealOld(out_, *v);
        }
        return true;
      }
      case wire::TagString: {
        auto s = dec_.StringBytes();
        if (!s) return false;
        if (compact_) {
          ast::AppendQuoteStringBytes(out_, *s);
          return true;
        }
        // Each attribute is one line in the old form, so a string holding a newline can't be
        // written and the whole record is refused.
        if (s->find('\n') != std::string_view::npos) return false;
        ast::AppendQuoteStringOld(out_, *s);
        if (s->ends_with('\\')) backslashEnd_ = out_.size();
        return true;
      }
      case wire::TagAttrRefID:
      case wire::TagAttrRefName: {
        auto scope = dec_.Byte();
        if (!scope || *scope > ast::ScopeRoot) return false;
        std::string_view n;
        if (!name(tag == wire::TagAttrRefID, "attr-ref", n) || !innerOK(n)) return false;
        out_.append(scopePrefix(*scope));
        ast::AppendQuoteAttributeName(out_, n);
        return true;
      }
      case wire::TagBinOp: {
        auto id = dec_.Byte();
        // The operator is a raw byte from the record, so its range is checked before it is cast
        // and looked up.
        if (!id || *id >= wire::kBinaryOpCount) return false;
        if (compact_) out_.push_back('(');
        if (!node(d)) return false;
        out_.push_back(' ');
        out_.append(ast::OpText(static_cast<ast::BinaryOperator>(*id)));
        out_.push_back(' ');
        if (!node(d)) return false;
        if (compact_) out_.push_back(')');
        return true;
      }
      case wire::TagUnOp: {
        auto id = dec_.Byte();
        if (!id || *id >= wire::kUnaryOpCount) return false;
        // The decoder folds a minus over a number into the number, and the
        // printer writes a minus over a number its own way.
        const std::uint8_t t = peek();
        if (t == wire::TagInt || t == wire::TagReal || t == wire::TagSealed) return false;
        if (compact_) {
          out_.push_back('(');
          out_.append(ast::OpText(static_cast<ast::UnaryOperator>(*id)));
          if (!node(d)) return false;
          out_.push_back(')');
          return true;
        }
        // Two unary operators directly in a row are refused in the old form. With stored
        // parentheses between them the next tag is TagParen, so the pair is written, each operator
        // after a space.
        if (t == wire::TagUnOp || t == wire::TagUnOpText) return false;
        out_.push_back(' ');
        out_.append(ast::OpText(static_cast<ast::UnaryOperator>(*id)));
        return node(d);
      }
      case wire::TagList:
        // The spacing differs by form: a list of 1 and 2 gives "{1, 2}" when compact and "{ 1,2 }"
        // otherwise. An empty list gives "{}" or, with both inner spaces kept, "{  }".
        out_.append(compact_ ? "{" : "{ ");
        if (!children(d, compact_ ? ", " : ",")) return false;
        out_.append(compact_ ? "}" : " }");
        return true;
      case wire::TagRecord: {
        // A record at the depth limit is refused even when empty, while an empty list there still
        // passes, because a list checks depth only through its elements.
        if (d > wire::kMaxDepth) return false;
        auto hot = dec_.Uvarint();
        if (!hot) return false;
        // The pairs ahead of the entries are read only to move past them; the entries below are
        // taken one after another.
        for (std::uint64_t i = 0; i < *hot; i++) {
          if (!dec_.Uvarint() || !dec_.Uvarint()) return false;
        }
        auto n = dec_.Count();
        if (!n) return false;
        out_.append(compact_ ? "[" : "[ ");
        // Nested entries keep their stored order; only the outermost record is sorted, in
        // appendListed.
        for (std::uint64_t i = 0; i < *n; i++) {
          if (i) out_.append("; ");
          std::string_view k;
          if (!key(k) || !innerOK(k)) return false;
          ast::AppendQuoteAttributeName(out_, k);
          out_.append(" = ");
          if (!node(d)) return false;
        }
        out_.append(compact_ ? "]" : " ]");
        return true;
      }
      case wire::TagCallID:
      case wire::TagCallName: {
        std::string_view n;
        if (!name(tag == wire::TagCallID, "func", n) || (!compact_ && !plainFunctionName(n))) return false;
        out_.append(n);
        out_.push_back('(');
        if (!children(d, compact_ ? ", " : ",")) return false;
        out_.push_back(')');
        return true;
      }
      case wire::TagCond:
        if (compact_) out_.push_back('(');
        if (!node(d)) return false;
        out_.append(" ? ");
        if (!node(d)) return false;
        out_.append(" : ");
        if (!node(d)) return false;
        if (compact_) out_.push_back(')');
        return true;
      case wire::TagElvis:
        if (compact_) out_.push_back('(');
        if (!node(d)) return false;
        out_.append(" ?: ");
        if (!node(d)) return false;
        if (compact_) out_.push_back(')');
        return true;
      case wire::TagSubscript:
        if (!node(d)) return false;
        out_.push_back('[');
        if (!node(d)) return false;
        out_.push_back(']');
        return true;
      case wire::TagParen:
        // Compact operators write their own parentheses, so stored ones are dropped; the old form
        // adds none and relies on the stored ones. A product of a parenthesized 1 + 2 and 3 gives
        // "((1 + 2) * 3)" when compact and "(1 + 2) * 3" in the old form.
        if (compact_) return node(d);
        out_.push_back('(');
        if (!node(d)) return false;
        out_.push_back(')');
        return true;
      case wire::TagSelectID:
      case wire::TagSelectName: {
        // A number (negated or not) followed by a point would read as a real.
        const std::uint8_t t = peek();
        if (t == wire::TagSealed) return false;
        // The old form also spaces a point after a unary operator; a minus
        // over a number was refused above.
        const bool numeric = t == wire::TagInt || t == wire::TagReal ||
                             (!compact_ && (t == wire::TagUnOp || t == wire::TagUnOpText));
        if (!node(d)) return false;
        std::string_view n;
        if (!name(tag == wire::TagSelectID, "select attr", n) || !innerOK(n)) return false;
        out_.append(numeric ? " ." : ".");
        ast::AppendQuoteAttributeName(out_, n);
        return true;
      }
      default:  // sealed values, operator texts, unknown tags
        return false;
    }
  }

  // Compact text takes any inner name, as only the old form is limited by innerNameOK.
  bool innerOK(std::string_view n) const { return compact_ || innerNameOK(n); }

  Decoder& dec_;
  std::string& out_;
  const bool compact_;
  std::size_t backslashEnd_ = std::string::npos;
};

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The record's listing order for ASCII names: folded bytes, then the bytes.
int foldCompareASCII(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; i++) {
    // Folding goes to lower case, which decides where an underscore sorts: '_' is 95 and 'a' is
    // 97, so "A_b" comes before "AAb". Folding to upper case would turn that round.
    const auto ca = static_cast<unsigned char>(foldASCII(a[i]));
    const auto cb = static_cast<unsigned char>(foldASCII(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// foldASCII changes only A to Z, so the listing order is defined here for ASCII names alone;
// appendListed refuses a record with another kind of top-level name.
bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text is marked by offsets, not by views, because the scratch buffer may move as it grows
// while later attributes are written.
struct line {
  std::string_view name;
  std::size_t from, to;  // the line "name = text" in the scratch buffer
};

}  // namespace

namespace {

// Both texts: the attributes in listing order, each "name = value", joined by
// sep between open and close.
bool appendListed(std::string& out, std::string_view rec, const wire::InternTable* table, bool withPrivate,
                  bool compact) {
  // Each failure below returns before out is touched, so the caller can go on using out after a
  // false result.
  auto flags = wire::internal::HeaderFlags(rec);
  if (!flags || (*flags & wire::FlagStandalone)) return false;
  const bool inlineNames = (*flags & wire::FlagInlineNames) != 0;
  // Names given by id can't be resolved without the table; a record with inline names needs none.
  if (!inlineNames && table == nullptr) return false;
  Decoder dec{rec, 3, inlineNames ? nullptr : &table->resolve(), inlineNames, nullptr, false, false, 0};

  auto hot = dec.Uvarint();
  if (!hot) return false;
  for (std::uint64_t i = 0; i < *hot; i++) {
    if (!dec.Uvarint() || !dec.Uvarint()) return false;
  }
  auto count = dec.Count();
  if (!count) return false;

  // Entries are written in stored order into a scratch buffer kept per
  // thread, then appended in listing order.
  thread_local std::string buf;
  thread_local std::vector<line> lines;
  // The swap gives back the memory of a buffer that an earlier call on this thread grew beyond 1
  // MiB; clear alone would keep its capacity.
  if (buf.capacity() > (std::size_t{1} << 20)) std::string().swap(buf);  // keep no huge record's room
  // Clearing belongs at the start, since a call that returned false midway leaves its partial text
  // and lines behind.
  buf.clear();
  lines.clear();
  oldWriter w(dec, buf, compact);
  for (std::uint64_t i = 0; i < *count; i++) {
    std::string_view name;
    if (inlineNames) {
      auto n = dec.StringBytes();
      if (!n) return false;
      name = *n;
    } else {
      auto id = dec.Uvarint();
      if (!id) return false;
      auto n = dec.ResolveID(*id, "intern");
      if (!n) return false;
      name = *n;
    }
    if (!asciiOnly(name) || (!compact && OldNameProblem(name) != nullptr)) return false;
    const std::size_t from = buf.size();
    if (compact) {
      ast::AppendQuoteAttributeName(buf, name);
    } else {
      buf.append(name);
    }
    buf.append(" = ");
    const std::size_t valueAt = buf.size();
    if (!w.value()) return false;
    if (compact) {
      rawNulInCompactText(buf, valueAt);
    } else if (w.backslashEnd() != std::string::npos && w.backslashEnd() != buf.size()) {
      return false;
    }
    // The value is decoded before this test because the decoder has to move past it. A private
    // attribute whose value can't be written therefore fails the record even when it would be left
    // out.
    if (!withPrivate && IsPrivateAttribute(name)) {
      buf.resize(from);
      continue;
    }
    lines.push_back({name, from, buf.size()});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const line& x, const line& y) {
    const int c = foldCompareASCII(x.name, y.name);
    return c != 0 ? c < 0 : x.name < y.name;
  });
  // Names equal but for case are neighbours after the sort, so comparing each with the one before
  // finds them all. A record with both "Owner" and "OWNER" is refused, whereas private attributes
  // dropped above no longer count.
  for (std::size_t i = 1; i < lines.size(); i++) {
    if (foldCompareASCII(lines[i - 1].name, lines[i].name) == 0) return false;
  }
  const std::string_view sep = compact ? "; " : "\n";
  // The 2 is for the brackets and is counted in both forms. "Cpus = 4" and "Memory = 16" are 8 and
  // 11 bytes, so compact text reserves 2 + 2 + 19 = 23 and uses them all; the old form reserves 22
  // and uses 20.
  std::size_t total = 2 + (lines.empty() ? 0 : (lines.size() - 1) * sep.size());
  for (const line& l : lines) total += l.to - l.from;
  out.reserve(out.size() + total);
  if (compact) out.push_back('[');
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) out.append(sep);
    out.append(buf, lines[i].from, lines[i].to - lines[i].from);
  }
  if (compact) out.push_back(']');
  return true;
}

}  // namespace

// Lines are joined by newlines with none after the last; a record with nothing to list appends
// nothing and still returns true.
bool AppendOldLinesWire(std::string& out, std::string_view rec, const wire::InternTable* table,
                        bool withPrivate) {
  return appendListed(out, rec, table, withPrivate, false);
}

// A record with nothing to list gives "[]" here.
bool AppendRecordTextWire(std::string& out, std::string_view rec, const wire::InternTable* table,
                          bool withPrivate) {
  return appendListed(out, rec, table, withPrivate, true);
}

}  // namespace rovel::collections
