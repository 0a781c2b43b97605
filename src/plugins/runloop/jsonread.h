// Reading the members of stored JSON configurations and states: keys match
// without regard to case (an exact match first), integers must be whole
// numbers in range, and number texts parse as decimal reals.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace plugins {

// The member of obj named key, or null.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);
// A whole JSON number that fits int64.
[[nodiscard]] base::Result<std::int64_t> jsonInt(const nlohmann::json& v, std::string_view key);
// A JSON number with any fraction cut off toward zero.
[[nodiscard]] base::Result<std::int64_t> jsonNumberTruncated(const nlohmann::json& v);
// A decimal real ("1.5", "2e3"); "strconv.ParseFloat: parsing %q: invalid syntax".
[[nodiscard]] base::Result<double> parseFloat(std::string_view text);

}  // namespace plugins
