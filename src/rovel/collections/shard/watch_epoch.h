// The watch epoch file: "watch.epoch" in a store directory carries the watch
// epoch, every shard's commit sequence and the highest publication stamp from
// a clean close to the next open, so that watch cursors stay valid across a
// clean restart. The next open reads it and removes it at once; a store that
// was not closed cleanly finds none and draws a new epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace rovel::collections {

inline constexpr std::string_view kWatchEpochFile = "watch.epoch";

struct WatchEpochState {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> seqs;
  std::uint64_t stamp = 0;  // 0 in a version 1 file
};

// "EWCH", version 2, epoch, n, n sequences, stamp, CRC-32 of all before it.
std::string encodeWatchEpoch(std::uint64_t epoch, const std::vector<std::uint64_t>& seqs,
                             std::uint64_t stamp);
// None unless the checksum, magic, version (1 or 2), a non-zero epoch and the
// exact length for its count all hold.
std::optional<WatchEpochState> decodeWatchEpoch(std::string_view b);
// Reads and removes the file of dir, then syncs dir. None without error when
// the file is missing or its content is invalid (it is removed either way).
[[nodiscard]] base::Result<std::optional<WatchEpochState>> consumeWatchEpoch(base::Fs& fs,
                                                                            const std::string& dir);
// Writes the file durably (temporary file, sync, rename, directory sync).
[[nodiscard]] base::Status persistWatchEpochFile(base::Fs& fs, const std::string& dir,
                                                 const WatchEpochState& st);

}  // namespace rovel::collections
