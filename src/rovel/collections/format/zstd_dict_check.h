// A cheap check that a zstd dictionary file is whole, for files that carry no
// recorded length and checksum of their own.
#pragma once

#include <string>
#include <string_view>

namespace rovel::collections {

// Why bytes, which start as a zstd dictionary does, cannot be a whole one:
// the header's dictionary id is missing or zero, or the library refuses its
// entropy tables. Empty when they pass, and for bytes that do not start with
// the dictionary magic (an empty file or raw content, which load as they are).
// A cut inside the content past the tables passes: only decoding finds that.
[[nodiscard]] std::string zstdDictHeaderFault(std::string_view bytes);

}  // namespace rovel::collections
