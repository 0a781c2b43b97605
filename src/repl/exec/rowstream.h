// Small helpers shared by the executor's reads: the constraint a read sends, the
// limit as the protocol carries it, and the parsing of returned record texts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/value.h"

namespace repl {

// The condition, or "true" when it is empty or only blanks.
inline std::string_view constraintOf(std::string_view where) {
  for (char ch : where)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') return where;
  return "true";
}

// A limit the protocol can carry: 0 (every match) for none and for one too large
// for it, in which case the caller's own cut applies.
inline int32_t protocolLimit(int64_t limit) {
  return limit > 0 && limit <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(limit) : 0;
}

// Record texts as records, in order: the old line syntax or the bracketed one. The
// first text that does not parse fails the whole list with what + ": " + the error.
[[nodiscard]] base::Result<std::vector<rovel::RovelPtr>> parseAdTexts(const std::vector<std::string>& texts,
                                                                      bool oldSyntax, std::string_view what);

}  // namespace repl
