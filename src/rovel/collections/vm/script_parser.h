// The script parser: turns the logical lines of a Rovel Script module into a tree of
// statements whose expressions are record-language expression trees. Blocks are runs
// of more deeply indented lines; every error is a ScriptSyntaxError at the offset of
// the construct it names, except the two empty-module errors, which wrap
// ErrNoScriptFunctions.
//
// Threads: a parser is used by one thread; the statements it returns are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rovel/ast/ast.h"
#include "rovel/collections/vm/script_lexer.h"

namespace rovel::vm {

// The deepest nesting of blocks a script may have (the parser recurses per block).
inline constexpr size_t kMaxBlockDepth = 100;

inline const base::Error ErrNoScriptFunctions = base::Error::Sentinel("vm: script module defines no functions");

// A parse or compile failure of a script: positioned, or a plain error.
using scriptError = std::variant<ScriptSyntaxError, base::Error>;
std::string scriptErrorText(const scriptError& e);
base::Error toError(const scriptError& e);

struct stmt;
using stmtPtr = std::shared_ptr<const stmt>;
using stmtList = std::vector<stmtPtr>;

// One statement. The kinds share one record; `at()` is the offset of its first line.
struct stmt {
  enum Kind : uint8_t { Def, If, While, For, Let, Result, Return, Break, Continue } kind = Let;
  int64_t off = 0;
  std::string name;                 // def, for variable, let target
  std::vector<std::string> params;  // def
  ast::ExprPtr expr;                // if/while condition, for sequence, let/result/return value
  stmtList body;                    // def, while, for body; if then-part
  stmtList els;                     // if else-part (an elif is one nested if)
  int64_t at() const { return off; }
};

// Parses `lines` of the blanked copy as a module: only `def` statements at the top.
std::variant<stmtList, scriptError> parseModuleTop(const posIndex& pos, const std::string& blanked,
                                                   const std::vector<scriptLine>& lines);

// An error text with a leading "vm: " and then "script: " removed.
std::string detailOf(std::string_view text);

}  // namespace rovel::vm
