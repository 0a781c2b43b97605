// Where the hub keeps each source table's replication cursor: one directory
// per federated jobqd under the cursor root, one file per table in it,
// replaced crash-safely so that a crash leaves the old or the new cursor.
// Also the durable removal of a source's directories at retirement, the
// clean-up of directories an earlier naming keyed by the jobqd name's own
// letter case, and the clearing of a cursor when a spoke resets a watch.
//
// The cursor bytes are opaque here. An empty cursor means "from the
// beginning"; an empty cursor root keeps cursors in memory only.
//
// Threads: a cursor file has one writer (its runner's sink) at a time; the
// hub starts at most one runner per source table.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/db/replicate/replicate.h"

namespace velmarkit::logging {
class Logger;
}

namespace federate {

inline constexpr std::string_view kCursorSuffix = ".cursor";
// Longest sanitised name part of a source directory, in bytes.
inline constexpr std::size_t kSanitisedMax = 48;

// The cursor of one source table in one file: the bytes exactly, no header.
// A missing file is an empty cursor. Save refuses a cursor longer than
// kMaxBytes, which Load would refuse to read back.
using fileCursorStore = rovel::replicate::FileCursorStore;

// <root>/<sanitised name>-<12 hex digits of SHA-256(name)>; empty without a
// root. The name is used as given (no case folding).
std::string cursorDirOf(std::string_view root, std::string_view name);
// The source directory of a jobqd: cursorDirOf of its lower-cased name.
std::string cursorDir(std::string_view root, std::string_view jobqd);
// Empty when the spelling is its own lower-case form, else cursorDirOf of
// the spelling itself.
std::string legacyCursorDir(std::string_view root, std::string_view spelling);
// The legacy directories of the display name and each spelling, in that
// order, empty ones skipped, each once.
std::vector<std::string> legacyCursorDirs(std::string_view root, std::string_view displayName,
                                          const std::vector<std::string>& spellings);

// The cursor store of one table of a source: in memory without a root;
// otherwise legacy directories are removed durably (with a warning), the
// source directory is made (0755, and made durable), and the file store of
// <source directory>/<table>.cursor is returned. fs null: the real one.
[[nodiscard]] base::Result<std::shared_ptr<rovel::replicate::CursorStore>> cursorStore(
    std::string_view root, std::string_view displayName, const std::vector<std::string>& spellings,
    std::string_view table, const std::shared_ptr<velmarkit::logging::Logger>& logger = nullptr,
    base::Fs* fs = nullptr);

// Saves an empty cursor, then (under mu) empties cur. On failure:
// "federate: clearing the cursor for a Reset: %w", cur unchanged.
[[nodiscard]] base::Status clearCursor(rovel::replicate::CursorStore& store, std::mutex& mu, std::string& cur);

// Removes dir and everything below it, then syncs its parent. A directory
// (or parent) that does not exist is no failure. fs null: the real one.
[[nodiscard]] base::Status removeDirDurably(const std::string& dir, base::Fs* fs = nullptr);

}  // namespace federate
