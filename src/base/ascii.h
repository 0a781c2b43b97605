// ASCII-only case mapping and white-space trimming for keys, words and names
// of configuration files and protocols, where other bytes pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace base {

[[nodiscard]] std::string AsciiUpper(std::string_view s);
[[nodiscard]] std::string AsciiLower(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without case.
[[nodiscard]] bool AsciiEqualFold(std::string_view a, std::string_view b);
// s without leading and trailing blanks, tabs, line ends, \f and \v.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

}  // namespace base
