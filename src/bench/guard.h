// The scratch directory of benchmark mode. Benchmark mode serves its tables
// with anonymous reads, so it opens only a directory that it claimed itself:
// one that did not exist, was empty, or carries the marker it writes into every
// directory it claims.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bench {

inline constexpr std::string_view kScratchMarker = ".velmardb-benchmark-scratch";

// In every refusal that concerns the directory itself (not an I/O failure).
inline const base::Error ErrNotScratch = base::Error::Sentinel("bench: directory is not benchmark scratch");

// Accepts a missing directory (made with its parents, mode 0750), an empty one
// or a marked one; the first two get the marker. A symbolic link is refused
// as not a directory. A refusal leaves the path as it was.
[[nodiscard]] base::Status GuardScratchDir(const std::string& dir);

// The marker's text for a directory claimed at the given UTC time.
std::string scratchMarkerText(std::string_view createdRfc3339);

}  // namespace bench
