// Duration texts of the plug-ins' stored configurations: one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m,
// h), with an optional leading sign ("1.5s", "2h45m", "-90s"); "0" alone is
// zero. Written as base::FormatDuration writes them ("10m0s", "500ms").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace plugins {

// Nanoseconds; errors "time: invalid duration %q", "time: missing unit in
// duration %q", "time: unknown unit %q in duration %q".
[[nodiscard]] base::Result<std::int64_t> parseDuration(std::string_view text);

}  // namespace plugins
