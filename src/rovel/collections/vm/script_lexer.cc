/*
 * Splits source text into logical lines and maps byte offsets to positions for error messages. The
 * scanner reads the untouched source and writes blanks into an equally long copy, so offsets fit
 * both. Its helpers return the next offset, or nullopt after storing the error in a shared member,
 * which the main loop then returns. The position index has to be built from the same text that is
 * scanned, or reported lines and columns would not match.
 */
#include "rovel/collections/vm/script_lexer.h"

#include <algorithm>
#include <optional>

namespace rovel::vm {

std::string ScriptSyntaxError::Error() const {
  std::string s = "line " + std::to_string(Line) + ", column " + std::to_string(Column) + ": " + Msg;
  if (!Source.empty()) {
    s += "\n" + Source + "\n";
    // Column 4 puts three spaces before the caret. Column 1 needs none, and the check also keeps
    // the default 0 from turning into a huge unsigned count.
    if (Column >= 2) s.append(static_cast<size_t>(Column - 1), ' ');
    s += "^";
  }
  return s;
}

posIndex::posIndex(std::string src) : src_(std::move(src)) {
  // Offset 0 is a line start even in an empty source, so the table has at least one entry and
  // lineCol can search it without a check.
  starts_.push_back(0);
  for (size_t i = 0; i < src_.size(); i++) {
    if (src_[i] == '\n') starts_.push_back(static_cast<int64_t>(i + 1));
  }
}

std::pair<int, int> posIndex::lineCol(int64_t offset) const {
  // An offset equal to the size is kept, so an error at end of input still gets a position.
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(src_.size()));
  size_t lo = 0, hi = starts_.size() - 1;
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (starts_[mid] > offset) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  int col = 0;
  for (int64_t i = starts_[lo]; i < offset;) {
    auto b = static_cast<unsigned char>(src_[static_cast<size_t>(i)]);
    int len = 1;
    if (b >= 0x80) {
      // The lead byte gives the UTF-8 length, and the sequence counts as one column only if its
      // continuation bytes are present. Otherwise the byte counts alone, so malformed text still
      // advances. A two-byte letter followed by "=" puts the "=" at column 2.
      int want = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
      // Bytes from 0xF8 up would otherwise land in the three-byte case above.
      if (b >= 0xF8) want = 1;
      bool valid = want > 1 && i + want <= static_cast<int64_t>(src_.size());
      for (int k = 1; valid && k < want; k++) {
        valid = (static_cast<unsigned char>(src_[static_cast<size_t>(i + k)]) & 0xC0) == 0x80;
      }
      len = valid ? want : 1;
    }
    i += len;
    col++;
  }
  return {static_cast<int>(lo) + 1, col + 1};
}

std::string posIndex::sourceLine(int line) const {
  if (line < 1 || static_cast<size_t>(line) > starts_.size()) return "";
  size_t b = static_cast<size_t>(starts_[static_cast<size_t>(line - 1)]);
  size_t e = static_cast<size_t>(line) < starts_.size() ? static_cast<size_t>(starts_[static_cast<size_t>(line)])
                                                        : src_.size();
  while (e > b && (src_[e - 1] == '\n' || src_[e - 1] == '\r')) e--;
  return src_.substr(b, e - b);
}

ScriptSyntaxError posIndex::errorAt(int64_t offset, std::string message) const {
  auto [line, col] = lineCol(offset);
  return {line, col, std::move(message), sourceLine(line)};
}

namespace {

class lineScanner {
 public:
  lineScanner(std::string_view src, const posIndex& pos) : src_(src), out_(src), pos_(pos) {}

  std::optional<ScriptSyntaxError> run(std::vector<scriptLine>& lines) {
    const int64_t n = size();
    int64_t at = 0;
    while (at < n) {
      const int64_t lineStart = at;
      int64_t i = skipBlanks(at);
      const int64_t content = i;
      bool ended = false;
      while (i < n && opensComment(i)) {
        auto r = blankComment(i);
        if (!r) return err_;
        i = skipBlanks(*r);
      }
      if (i >= n) {
        ended = true;
      }
      if (ended) break;
      if (src_[static_cast<size_t>(i)] == '\n' || src_[static_cast<size_t>(i)] == '\r') {
        at = afterBreak(i);
        continue;
      }
      // Checked only once the line is known to hold code, so tabs on blank or comment-only lines
      // are accepted.
      for (int64_t k = lineStart; k < content; k++) {
        if (src_[static_cast<size_t>(k)] == '\t') {
          return pos_.errorAt(k, "tab in indentation: Rovel Script indents with spaces only");
        }
      }
      auto next = consumeLogicalLine(i);
      if (!next) return err_;
      int64_t e = *next;
      // Trimming looks at the blanked copy, so a trailing comment goes too: "x = 1  # one" ends at
      // offset 5. Nothing may be left, as with a lone continuation backslash, and then no line is
      // added.
      while (e > i) {
        char c = out_[static_cast<size_t>(e - 1)];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        e--;
      }
      if (e > i) lines.push_back({content - lineStart, i, e});
      // Resumes after the consumed line break, not at the trimmed end.
      at = *next;
    }
    return std::nullopt;
  }

  std::string blanked() && { return std::move(out_); }

 private:
  int64_t size() const { return static_cast<int64_t>(src_.size()); }
  // Reading past the end yields a NUL, so the one-character lookaheads need no bounds check.
  char at(int64_t i) const { return i < size() ? src_[static_cast<size_t>(i)] : '\0'; }
  int64_t skipBlanks(int64_t i) const {
    while (i < size() && (at(i) == ' ' || at(i) == '\t')) i++;
    return i;
  }
  bool opensComment(int64_t i) const { return at(i) == '#' || (at(i) == '/' && (at(i + 1) == '/' || at(i + 1) == '*')); }
  int64_t afterBreak(int64_t i) const { return at(i) == '\r' && at(i + 1) == '\n' ? i + 2 : i + 1; }
  void blank(int64_t from, int64_t to) {
    for (int64_t k = from; k < to; k++) out_[static_cast<size_t>(k)] = ' ';
  }

  std::optional<int64_t> fail(int64_t off, std::string msg) {
    err_ = pos_.errorAt(off, std::move(msg));
    return std::nullopt;
  }

  // Requires opensComment(i). Returns the offset after the comment; a # or // comment leaves its
  // line break in place, because that break still ends the logical line.
  std::optional<int64_t> blankComment(int64_t i) {
    if (at(i) == '#' || at(i + 1) == '/') {
      int64_t e = i;
      while (e < size() && at(e) != '\n' && at(e) != '\r') e++;
      blank(i, e);
      return e;
    }
    for (int64_t k = i + 2; k < size(); k++) {
      if (at(k) == '\n' || at(k) == '\r') {
        return fail(i, "a /* */ comment may not span a line break in a script; use # or // instead");
      }
      if (at(k) == '*' && at(k + 1) == '/') {
        blank(i, k + 2);
        return k + 2;
      }
    }
    return fail(i, "unterminated /* comment");
  }

  std::optional<int64_t> scanQuoted(int64_t i) {
    const char q = at(i);
    for (int64_t k = i + 1; k < size(); k++) {
      char c = at(k);
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the literal.
        k++;
        continue;
      }
      if (c == q) return k + 1;
      if (c == '\n' || c == '\r') break;
    }
    return fail(i, q == '"' ? "unterminated string literal" : "unterminated quoted attribute name");
  }

  std::optional<int64_t> consumeLogicalLine(int64_t i) {
    brackets_.clear();
    while (i < size()) {
      char c = at(i);
      if (c == '"' || c == '\'') {
        auto r = scanQuoted(i);
        if (!r) return r;
        i = *r;
      } else if (opensComment(i)) {
        auto r = blankComment(i);
        if (!r) return r;
        i = *r;
      } else if (c == '\\' && (at(i + 1) == '\n' || at(i + 1) == '\r')) {
        // Only the backslash is blanked; the line break stays in the copy, as offsets must not
        // move.
        out_[static_cast<size_t>(i)] = ' ';
        i = afterBreak(i + 1);
      } else if (c == '(' || c == '[' || c == '{') {
        // Offsets are kept rather than a depth, so an unclosed bracket is reported where it
        // opened: "f([1" names the '[', the innermost one.
        brackets_.push_back(i);
        i++;
      } else if (c == ')' || c == ']' || c == '}') {
        if (!brackets_.empty()) brackets_.pop_back();
        i++;
      } else if (c == '\n' || c == '\r') {
        if (brackets_.empty()) return afterBreak(i);
        i++;
      } else {
        i++;
      }
    }
    if (!brackets_.empty()) {
      int64_t b = brackets_.back();
      return fail(b, std::string("unclosed '") + at(b) + "' at end of input");
    }
    return size();
  }

  std::string_view src_;
  std::string out_;
  const posIndex& pos_;
  std::vector<int64_t> brackets_;
  ScriptSyntaxError err_;
};

}  // namespace

// On an error neither the lines nor the copy are returned, only the first error met.
std::variant<scanResult, ScriptSyntaxError> scanLines(std::string_view src, const posIndex& pos) {
  lineScanner s(src, pos);
  scanResult r;
  if (auto e = s.run(r.lines)) return *e;
  r.blanked = std::move(s).blanked();
  return r;
}

}  // namespace rovel::vm
