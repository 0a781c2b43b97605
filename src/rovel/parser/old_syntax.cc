/*
 * Turns old line-syntax records and single expressions into syntax trees. A record is first tried
 * as plain literals, whose nodes are built straight from the attributes read. When that yields
 * null, each line is scanned for comments and strings, rewritten into one bracketed text and
 * handed to the grammar. Single expressions take a separate path: a lone string is decoded by
 * hand, and the rest goes to the expression parser. The record path keeps its working buffers per
 * thread, so views into them last only until that thread's next use.
 */
#include "rovel/parser/old_syntax.h"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rovel/parser/internal/old_tree.h"
#include "rovel/parser/old_literals.h"
#include "rovel/parser/parser.h"

namespace rovel::parser {

bool onlyCSpace(std::string_view text) {
  for (char c : text) {
    if (!isCSpaceByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view trimCSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isCSpaceByte(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isCSpaceByte(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Walks the line once from left to right, stepping over quoted stretches whole so that comment
// markers inside them do not count. When the result views scratch, it holds only until scratch is
// next changed, so a caller must finish with one line before scanning the next.
ScannedOldLine scanOldLine(std::string_view line, std::string& scratch) {
  ScannedOldLine r;
  const size_t n = line.size();
  // The common line has nothing to take out: it is passed through without a copy.
  size_t i = 0;
  while (i < n && line[i] != '/' && line[i] != '"' && line[i] != '\'') ++i;
  if (i == n) {
    r.text = line;
    return r;
  }
  bool copied = false;  // scratch holds the result so far
  size_t from = 0;      // start of the part of `line` not yet copied
  auto finish = [&](size_t end) {
    if (!copied) {
      r.text = line.substr(0, end);
    } else {
      scratch.append(line.substr(from, end - from));
      r.text = scratch;
    }
  };
  while (i < n) {
    const char c = line[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        // A backslash matters only directly before the kind of quote that opened the string;
        // before anything else it is a plain byte. In `"a\\"` followed by more text, the second
        // backslash therefore escapes the quote.
        if (line[j] == '\\' && j + 1 < n && line[j + 1] == c) {
          // An escaped quote that is the last byte of the line is taken as the closing one, so `A
          // = "C:\"` holds a path ending in a backslash. One blank after it is enough to make it
          // an ordinary escaped quote again.
          if (j + 2 == n) {
            r.endsInEscapedQuote = true;
            closed = true;
            j = n;
            break;
          }
          j += 2;
          continue;
        }
        if (line[j] == c) {
          closed = true;
          ++j;
          break;
        }
        ++j;
      }
      if (!closed) {
        r.stringNotClosed = true;
        finish(n);
        return r;
      }
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < n && line[i + 1] == '/') {
      finish(i);
      return r;
    }
    if (c == '/' && i + 1 < n && line[i + 1] == '*') {
      const size_t close = line.find("*/", i + 2);
      if (close == std::string_view::npos) {
        r.commentNotClosed = true;
        finish(i);
        return r;
      }
      // Cleared at the first replaced comment only; later ones on the same line append to what is
      // already there.
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(line.substr(from, i - from));
      scratch.push_back(' ');
      i = close + 2;
      from = i;
      continue;
    }
    ++i;
  }
  finish(n);
  return r;
}

base::Result<std::string> convertOldToNewFormat(std::string_view text) {
  std::string out;
  std::string scratch;
  VELMAR_TRY(convertOldToNewFormatInto(text, out, scratch));
  return out;
}

base::Status convertOldToNewFormatInto(std::string_view text, std::string& out, std::string& scratch) {
  out.clear();
  // An estimate that leaves room for added separators and quotes: 80 bytes of text reserve 98. A
  // record of many short lines can still outgrow it.
  out.reserve(text.size() + text.size() / 8 + 8);
  out.append("[\n");
  bool inBlock = false;
  size_t pos = 0;
  int lineNo = 0;
  // The bound is inclusive so that empty text, or the end after a final newline, still gets one
  // pass with an empty line; pos then becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    // Must come before the scan, which recognises a closing backslash and quote only at the very
    // end of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (inBlock) {
      out.append(line);
      out.push_back('\n');
      if (line.find("*/") != std::string_view::npos) inBlock = false;
      continue;
    }
    const std::string_view t = trimCSpace(line);
    if (!t.empty() && t[0] == '#') continue;
    if (t.starts_with("/*") && t.substr(2).find("*/") == std::string_view::npos) {
      out.append(line);
      out.push_back('\n');
      inBlock = true;
      continue;
    }
    const ScannedOldLine s = scanOldLine(line, scratch);
    if (s.stringNotClosed) {
      return std::unexpected(base::Errorf(
          "line {}: a string literal is not closed by the end of the line", lineNo));
    }
    const std::string_view a = trimCSpace(s.text);
    if (a.empty()) {
      if (s.commentNotClosed) {
        return std::unexpected(
            base::Errorf("line {}: a comment is not closed by the end of the line", lineNo));
      }
      continue;
    }
    const size_t eq = a.find('=');
    // A line without `=` goes through with no separator added, which leaves the verdict and the
    // message to the grammar.
    if (eq == std::string_view::npos) {
      out.append(s.text);
      out.push_back('\n');
      continue;
    }
    // The first `=` ends the name, so `A = a == b` splits after A. With nothing before it, the
    // line goes on nameless and the grammar rejects it.
    if (eq > 0) {
      ast::AppendQuoteAttributeName(out, trimCSpace(a.substr(0, eq)));
      out.push_back(' ');
    }
    out.append(a.substr(eq));
    if (s.endsInEscapedQuote) {
      // The separator must not follow the quote on its line, or the lexer would
      // read the backslash and quote as an escaped quote.
      out.append("\n;\n");
    } else if (a.back() == ';') {
      out.push_back('\n');
    } else {
      out.append(";\n");
    }
  }
  out.push_back(']');
  return {};
}

namespace internal {

// Null means the text is not of the plain shape, not that it is wrong. The attributes view the
// text, so names and strings are copied into the nodes.
ast::RovelPtr OldLiteralTree(std::string_view text) {
  thread_local std::vector<OldLiteralAttr> attrs;
  if (!ReadOldLiterals(text, attrs)) return nullptr;
  std::vector<ast::AssignmentPtr> list;
  list.reserve(attrs.size());
  for (const OldLiteralAttr& a : attrs) {
    const OldLiteral& v = a.Value;
    ast::ExprPtr e;
    switch (v.Kind) {
      case 0: e = ast::Undefined(); break;
      case 1: e = ast::Error(); break;
      case 2: e = std::make_shared<const ast::BooleanLiteral>(v.Bool); break;
      case 5: e = std::make_shared<const ast::StringLiteral>(std::string(v.Str)); break;
      case 3:
      case 4: {
        // The grammar reads a minus before a number as negation over the
        // magnitude, except for the one magnitude only a negative integer has.
        const char* p = a.Name.data() + a.Name.size();
        while (*p != '=') ++p;
        ++p;
        while (isCSpaceByte(static_cast<unsigned char>(*p))) ++p;
        // The sign is taken from the text because the integer value loses it: `-0` reads as 0, yet
        // its tree is a negation over 0. The walk from the name stays inside the text, since an
        // accepted line has an `=` and a literal after it.
        const bool neg = *p == '-';
        if (v.Kind == 3) {
          // `-7` becomes a negation over 7. INT64_MIN stays a literal, as negating it would
          // overflow.
          if (!neg || v.Int == INT64_MIN) {
            e = std::make_shared<const ast::IntegerLiteral>(v.Int);
          } else {
            e = std::make_shared<const ast::UnaryOp>(ast::UnaryOperator::Neg,
                                                     std::make_shared<const ast::IntegerLiteral>(-v.Int));
          }
        } else if (!neg) {
          e = std::make_shared<const ast::RealLiteral>(v.Real);
        } else {
          e = std::make_shared<const ast::UnaryOp>(ast::UnaryOperator::Neg,
                                                   std::make_shared<const ast::RealLiteral>(-v.Real));
        }
        break;
      }
      default: return nullptr;
    }
    list.push_back(std::make_shared<const ast::AttributeAssignment>(std::string(a.Name), std::move(e)));
  }
  return std::make_shared<const ast::Rovel>(std::move(list));
}

base::Result<ast::RovelPtr> ParseOldRovelByGrammar(std::string_view text) {
  // The converted text is as long as the record; reusing the thread's buffers keeps
  // a large allocation and its release out of every parse.
  thread_local std::string converted;
  thread_local std::string scratch;
  auto ok = convertOldToNewFormatInto(text, converted, scratch);
  if (!ok) {
    return std::unexpected(base::Error::Wrap("error parsing old Rovel format", ok.error()));
  }
  auto node = parsePooled(converted, true);
  if (!node) {
    return std::unexpected(base::Error::Wrap("error parsing old Rovel format", node.error()));
  }
  return std::static_pointer_cast<const ast::Rovel>(*std::move(node));
}

}  // namespace internal

base::Result<ast::RovelPtr> ParseOldRovel(std::string_view text) {
  // Records of plain literals (most records a server returns) skip the rewriting
  // and the grammar, which would build the same tree.
  if (ast::RovelPtr t = internal::OldLiteralTree(text)) return t;
  // Declined text is judged here alone, so error messages come from one route.
  return internal::ParseOldRovelByGrammar(text);
}

std::optional<std::string> escapedOldStringLiteral(std::string_view text, size_t start,
                                                   size_t backslash) {
  const size_t n = text.size();
  std::string v;
  v.reserve(n - start);
  v.append(text.substr(start, backslash - start));
  size_t i = backslash;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      // Anything but blanks after the closing quote, as in `"a" + 1`, means this is not a lone
      // string; the caller then uses the expression parser.
      if (!onlyCSpace(text.substr(i + 1))) return std::nullopt;
      return v;
    }
    if (c == '\\' && i + 1 < n && text[i + 1] == '"') {
      // Old writers end a line's value in a backslash before its closing
      // quote; only when nothing but space follows is that the reading. A
      // quote escaped before a newline inside a longer value (a script
      // source) stays a quote.
      if (i + 2 < n && text[i + 2] == '\n' && onlyCSpace(text.substr(i + 3))) {
        v.push_back('\\');
        return v;
      }
      // The same reading at the very end of the text: `"C:\"` gives `C:\`.
      if (i + 2 == n) {
        v.push_back('\\');
        return v;
      }
      v.push_back('"');
      i += 2;
      continue;
    }
    // Other backslashes are kept as they are, so `a\b` stays three bytes.
    v.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// A value without backslashes is copied as one slice; the first backslash hands over to the slower
// byte-by-byte scan. An empty result means "not a lone string" and is no error.
std::optional<std::string> loneOldStringLiteral(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && isCSpaceByte(static_cast<unsigned char>(text[i]))) ++i;
  if (i == n || text[i] != '"') return std::nullopt;
  const size_t start = i + 1;
  for (size_t j = start; j < n; ++j) {
    if (text[j] == '"') {
      if (!onlyCSpace(text.substr(j + 1))) return std::nullopt;
      return std::string(text.substr(start, j - start));
    }
    if (text[j] == '\\') return escapedOldStringLiteral(text, start, j);
  }
  return std::nullopt;
}

base::Result<ast::ExprPtr> ParseExprOld(std::string_view text) {
  if (auto s = loneOldStringLiteral(text)) {
    return std::make_shared<const ast::StringLiteral>(*std::move(s));
  }
  ExprAt first = parseExprAt(text, true);
  if (!first.err) return std::move(first.expr);
  // A retry needs a non-empty prefix shorter than the text; an error at the start or the end
  // leaves nothing to cut.
  if (first.errPos < 1 || static_cast<uint64_t>(first.errPos) >= text.size()) {
    return std::unexpected(std::move(*first.err));
  }
  // Old writers append stray text after a conditional; the conditional alone stands.
  ExprAt prefix = parseExprAt(text.substr(0, static_cast<size_t>(first.errPos)), true);
  // `x ? 1 : 2 y` is cut before y and accepted. `x + 1 y` also has a valid prefix, but it is no
  // conditional, so the first error is returned.
  if (!prefix.err && prefix.expr && prefix.expr->kind() == ast::NodeKind::ConditionalExpr) {
    return std::move(prefix.expr);
  }
  return std::unexpected(std::move(*first.err));
}

}  // namespace rovel::parser
