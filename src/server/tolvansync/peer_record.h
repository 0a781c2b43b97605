// The checks a record from a peer's watch passes before a sink writes it:
// the same a client's write passes, so that a link that corrupts bytes
// cannot store what no client could. Attribute names (assigned, referred
// to, selected) and function names are identifiers of the record text
// (ASCII letters, digits and '_', not starting with a digit), string values
// are valid UTF-8 (a client's text turns a bad byte into U+FFFD), and no
// operator lies outside the language. The walk keeps its own stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rovel/ast/ast.h"

namespace tolvansync {

// Why a client could not have written the record; none when it could.
[[nodiscard]] std::optional<std::string> clientRefusal(const rovel::ast::Node& record);

[[nodiscard]] bool isIdentifier(std::string_view name);
[[nodiscard]] bool isUTF8(std::string_view s);

// A key a client may not write: the server's own bookkeeping (idempotency
// markers and the like) starts with a zero byte.
[[nodiscard]] inline bool isSystemKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

}  // namespace tolvansync
