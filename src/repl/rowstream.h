// Small helpers shared by the executor's reads: the constraint a read sends and the
// limit as the protocol carries it.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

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

}  // namespace repl
