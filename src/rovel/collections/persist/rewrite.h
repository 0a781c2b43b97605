// Crash-safe replacement of sealed segments of a shard by one new segment.
//
// A rewrite writes its output as "tmp-merge-<rest>" in the shard directory. Its
// commit writes a marker "tmp-merge-<rest>.merging" naming the source segment
// files, renames the output to "seg-<rest>", swaps it into the shard, deletes the
// sources and removes the marker; each step that creates, renames or removes a
// file is followed by a directory sync. The next load of the shard
// (finishPendingMerges) completes a rewrite whose marker it can verify and whose
// output exists, and otherwise keeps the sources and deletes the output.
//
// Marker file: the source base names, one per line, then a line
// "end <count> <crc32c of the names joined by newlines, 8 hex digits>". It is
// written whole through a temporary file; a marker that does not verify is
// treated as never written. Only names of segment files of the shard
// ("seg-<n>.d<id>.dat") are ever removed on a marker's word; any other line is
// refused and reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace rovel::collections {

inline constexpr std::string_view kRewriteTmpPrefix = "tmp-merge-";
inline constexpr std::string_view kRewriteMarkerSuffix = ".merging";

// "seg-" + tmpName without its "tmp-merge-" prefix (or "seg-" + tmpName).
[[nodiscard]] std::string rewriteFinalName(std::string_view tmpName);
[[nodiscard]] std::string encodeRewriteMarker(const std::vector<std::string>& sources);
// The source names of a marker, or nullopt when it is torn or does not verify.
[[nodiscard]] std::optional<std::vector<std::string>> decodeRewriteMarker(std::string_view data);
// Whether a marker may name this file: a plain segment file name.
[[nodiscard]] bool isShardSegmentName(std::string_view name);

// What the commit needs from the shard. Every hook may be left empty.
struct RewriteHooks {
  // Before any file work: make the output durable, raise the supersede horizon
  // to the sources' highest sequence, and check that the first source still
  // holds its place. False abandons.
  std::function<bool()> prepare;
  // Under the shard's write lock: checks the first source's place again, swaps
  // the output in and retires the sources; false abandons. The output's file is
  // already under its final name.
  std::function<bool(const std::string& finalPath)> swap;
  // Removes the output segment when the rewrite is abandoned (unmap, close, unlink
  // file and sidecar); when empty the file and its sidecar are unlinked.
  std::function<void(const std::string& path)> discardOutput;
  // Deletes the sources that no reader holds (the others go when unpinned);
  // when empty the named source files and sidecars are unlinked.
  std::function<void()> deleteSources;
};

// Commits the output tmpName of shardDir over the source files sources (base
// names). True when the swap happened; false when the rewrite was abandoned, in
// which case the output is gone and the sources untouched.
[[nodiscard]] bool commitRewriteFiles(base::Fs& fs, const std::string& shardDir,
                                      const std::string& tmpName,
                                      const std::vector<std::string>& sources,
                                      const RewriteHooks& hooks);

// What finishPendingMerges did, for the open's diagnostics.
struct MergeRecovery {
  std::vector<std::string> rolledForward;  // final names of completed rewrites
  std::vector<std::string> rolledBack;     // outputs removed, sources kept
  std::vector<std::string> refused;        // marker lines naming files that are not ours
  std::vector<std::string> badMarkers;     // markers that did not verify
};

// Completes or rolls back the interrupted rewrites of a shard directory and
// removes leftover temporary files. An unreadable directory is left alone.
MergeRecovery finishPendingMerges(base::Fs& fs, const std::string& shardDir);

}  // namespace rovel::collections
