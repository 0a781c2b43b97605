// The script lexer: cuts Rovel Script source into logical lines (brackets and a
// trailing backslash continue a line), records each line's indentation, and makes a
// copy of the source with comments and continuation backslashes overwritten by
// spaces, so every offset in the copy is the offset of the same character in the
// source. A position index turns offsets into line and column; every syntax error
// of the script language is a ScriptSyntaxError built from it.
//
// Threads: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovel::vm {

struct ScriptSyntaxError {
  int Line = 0;
  int Column = 0;  // code points from the start of the line, 1-based
  std::string Msg;
  std::string Source;  // the source line, line breaks removed; empty when out of range

  // "line L, column C: MSG", then the source line and a caret line when known.
  std::string Error() const;
};

class posIndex {
 public:
  explicit posIndex(std::string src);
  const std::string& src() const { return src_; }
  std::pair<int, int> lineCol(int64_t offset) const;
  std::string sourceLine(int line) const;
  ScriptSyntaxError errorAt(int64_t offset, std::string message) const;

 private:
  std::string src_;
  std::vector<int64_t> starts_;
};

struct scriptLine {
  int64_t indent = 0;
  int64_t off = 0;
  int64_t end = 0;
};

struct scanResult {
  std::vector<scriptLine> lines;
  std::string blanked;
};

std::variant<scanResult, ScriptSyntaxError> scanLines(std::string_view src, const posIndex& pos);

}  // namespace rovel::vm
