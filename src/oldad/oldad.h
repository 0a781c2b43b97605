// Whether a record can travel through the old line syntax (one
// "Name = expression" per line) and read back as the very same record. The
// archive writer checks a record before it appends it as old-syntax text
// (Check) or in the binary form (CheckNames); a refusal wraps ErrInexact,
// which the importer and the restore count instead of failing.
//
// The check is conservative: it refuses every construct whose round trip it
// cannot vouch for, and names the first one it finds.
//
// Thread safety: both checks may run on many threads at once; the only
// shared state is the cache of name verdicts (at most kNameCacheSize names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/ast/ast.h"

namespace rovel {
class Rovel;
}

namespace oldad {

inline const base::Error ErrInexact = base::Error::Sentinel("old-Rovel text cannot carry this ad exactly");

inline constexpr std::size_t kNameCacheSize = 4096;

// Names and values of every attribute, in canonical order; private
// attributes are left out unless includePrivate. A null record passes.
[[nodiscard]] base::Status Check(const rovel::Rovel* record, bool includePrivate);
// Names only: each must read back alone and hold no control byte.
[[nodiscard]] base::Status CheckNames(const rovel::Rovel* record, bool includePrivate);

// Whether "name = 0" reads back as one attribute spelled exactly so.
[[nodiscard]] bool topNameExact(std::string_view name);
// The first problem of the expression tree ("" for none): a phrase that
// completes "attribute <name> ...".
[[nodiscard]] std::string exprProblem(const rovel::ast::Node* expr);
[[nodiscard]] std::string stringProblem(std::string_view text);
[[nodiscard]] std::string nameProblem(std::string_view name);

}  // namespace oldad
