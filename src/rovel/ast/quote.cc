/*
 * Turns attribute names, strings and operator texts into quoted source text, mostly by appending
 * to a caller's buffer. A name goes out bare when it has identifier shape and is not a reserved
 * word, and in single quotes otherwise. Strings share one escaping routine, which operator texts
 * reuse behind a '#'; a second string form escapes the double quote alone. The input must not be a
 * view of the buffer being appended to, since growing the buffer may move those bytes.
 */
#include <array>

#include "rovel/ast/ast.h"

namespace rovel::ast {

namespace {

// Ignores ASCII case, so Parent and TRUE are reserved as well. Only the input is folded, so
// entries of kReserved must be lower case.
bool IsReservedWord(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kReserved = {
      "is", "isnt", "true", "false", "error", "parent", "undefined"};
  for (std::string_view w : kReserved) {
    if (w.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.size() && same; i++) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      same = c == w[i];
    }
    if (same) return true;
  }
  return false;
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsBareAttributeName(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  if (!IsAsciiLetter(first) && first != '_') return false;
  for (size_t i = 1; i < name.size(); i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return !IsReservedWord(name);
}

// For example, a'b becomes 'a\'b', an empty name becomes '' and the reserved word Parent becomes
// 'Parent'.
std::string& AppendQuoteAttributeName(std::string& buf, std::string_view name) {
  if (IsBareAttributeName(name)) return buf.append(name);
  buf.push_back('\'');
  // A line feed is escaped too: the readers refuse a bare one in a quoted name.
  for (char c : name) {
    if (c == '\'' || c == '\\' || c == '\n') buf.push_back('\\');
    buf.push_back(c);
  }
  buf.push_back('\'');
  return buf;
}

std::string QuoteAttributeName(std::string_view name) {
  std::string out;
  AppendQuoteAttributeName(out, name);
  return out;
}

std::string& AppendQuoteStringBytes(std::string& buf, std::string_view s) {
  bool plain = true;
  // The bytes are read as unsigned because, with a signed char, those from 0x80 up would be
  // negative and pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  buf.reserve(buf.size() + s.size() + (plain ? 2 : 8));
  buf.push_back('"');
  if (plain) {
    buf.append(s);
    buf.push_back('"');
    return buf;
  }
  for (unsigned char c : s) {
    switch (c) {
      case 0x08: buf.append("\\b"); break;
      case 0x09: buf.append("\\t"); break;
      case 0x0A: buf.append("\\n"); break;
      case 0x0C: buf.append("\\f"); break;
      case 0x0D: buf.append("\\r"); break;
      case '"': buf.append("\\\""); break;
      case '\\': buf.append("\\\\"); break;
      default:
        if (c < 0x20) {
          // Always three octal digits, so a digit that follows in the string cannot be taken for
          // part of the escape: byte 0x1B gives \033 (0x1B >> 3 is 3, 0x1B & 7 is 3).
          buf.push_back('\\');
          buf.push_back('0');
          buf.push_back(static_cast<char>('0' + (c >> 3)));
          buf.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          buf.push_back(static_cast<char>(c));
        }
    }
  }
  buf.push_back('"');
  return buf;
}

std::string& AppendOtherOperator(std::string& buf, std::string_view text) {
  buf.push_back('#');
  return AppendQuoteStringBytes(buf, text);
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoteStringBytes(out, s);
  return out;
}

// Backslashes and control bytes pass through unchanged here, unlike in AppendQuoteStringBytes.
std::string& AppendQuoteStringOld(std::string& buf, std::string_view s) {
  buf.push_back('"');
  for (char c : s) {
    if (c == '"') buf.push_back('\\');
    buf.push_back(c);
  }
  buf.push_back('"');
  return buf;
}

std::string& AppendQuoteStringOldBytes(std::string& buf, std::string_view bytes) {
  return AppendQuoteStringOld(buf, bytes);
}

}  // namespace rovel::ast
