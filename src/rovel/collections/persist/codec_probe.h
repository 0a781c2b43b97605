// Whether a table directory's segments were written compressed, read from
// the files alone: the table layer refuses to guess a missing base-codec file
// over compressed records, and the offline checker reports the same case.
#pragma once

#include <optional>
#include <string>

#include "base/fs.h"

namespace rovel::collections {

// Whether the first frames of a segment file show zstd-compressed bodies
// (true), identity ones (false), or neither (none). Reads at most 64 KiB.
[[nodiscard]] std::optional<bool> segmentCompressed(base::Fs& fs, const std::string& path);

// Whether the shard data of dir was written compressed: a segment written
// with a trained dictionary, or one whose first record bodies are zstd frames.
[[nodiscard]] bool shardDataCompressed(base::Fs& fs, const std::string& dir);

}  // namespace rovel::collections
