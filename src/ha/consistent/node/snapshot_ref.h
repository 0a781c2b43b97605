// A snapshot as the engine sees it: not the data (a database may be bigger
// than memory) but a small descriptor naming a synced file under the node's
// snapshots/ directory. The state machine's snapshot writes and syncs such a
// file and returns Encode(path) in one raft_malloc'd buffer; its restore gets
// a descriptor, opens the file named by Decode and, on success, releases the
// buffer with raft_free (the engine hands its ownership over).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace consistent::snapshot_ref {

// The directory of the snapshot files of a raft directory.
[[nodiscard]] std::string Dir(std::string_view dataDir);

// A fresh file name in Dir(dataDir) for a snapshot being written (the file
// does not exist yet; the caller creates, writes and syncs it).
[[nodiscard]] std::string NewPath(std::string_view dataDir);

// The descriptor of an absolute path (refused: relative, empty, control
// characters, longer than 4096 bytes).
[[nodiscard]] base::Result<std::string> Encode(std::string_view path);

// The path a descriptor names; refuses anything Encode would not write.
[[nodiscard]] base::Result<std::string> Decode(std::span<const std::byte> buf);

}  // namespace consistent::snapshot_ref
