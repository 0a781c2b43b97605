// Loading one shard of a directory store at open: its segment files are found
// and mapped, each serves its sound prefix (frames past a torn or damaged frame
// are left in the file and never served), the segments are ordered by their
// first commit sequence, and the key directory is rebuilt from them
// (rebuild.h). Runs on the opening task before the shard is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/persist/rebuild.h"
#include "rovel/collections/persist/rewrite.h"
#include "rovel/collections/shard/time_index.h"

namespace rovel::collections {

class Codec;
class Hasher;
class Shard;
struct storeDictState;

// A parsed segment file name "seg-<n>.d<dictionary id>.dat".
struct segFile {
  std::uint64_t num = 0;
  std::uint32_t dictID = 0;
  std::string name;
};
[[nodiscard]] std::optional<segFile> parseSegFileName(std::string_view name);

struct ShardLoadResult {
  std::uint64_t highest = 0;            // highest segment number found
  std::vector<std::string> ignoredFiles;  // ".dat" files that are not segments (at most 32)
  RebuildReport rebuild;
  MergeRecovery merges;  // interrupted rewrites finished before listing
  bool dirRebuilt = true;  // false when the directory snapshot was installed
  // Segments the directory snapshot of the last clean close names that were
  // deleted or cut short since (paths in dir), in snapshot order.
  std::vector<LostSegment> lost;
  // Set by loadShardSegments when the directory is still to be rebuilt, with
  // what recovering the extents found so far.
  bool rebuildPending = false;
  RebuildReport extentReport;
  // The time markers of the segments whose recorded extent was verified
  // frame by frame, for the time index's rebuild; kept only when the
  // snapshot was installed (a rebuild may change what the segments serve).
  std::vector<SegTimeMarkers> timeMarkers;
};

// The codec of a dictionary id, or null when the registry lacks it.
using CodecLookup = std::function<const Codec*(std::uint32_t dictID)>;

// Loads the segments of dir into sh (which holds none), after finishing or
// rolling back interrupted rewrites there. Errors: the listing error,
// "collections: segment <name> references unknown dictionary <id>", or a file
// that cannot be opened, sized or mapped; then no segment stays mapped. With
// dicts, each segment's trailer fingerprint is checked against the pinned
// dictionary and mismatches are tallied there. claimedSnapshot: the directory
// snapshot's bytes when the opener already claimed (read and durably removed)
// it; otherwise the load claims it itself.
// loadShard in two steps, so that the opener can look at every shard's
// transaction marks before any directory is rebuilt: the segments are mapped,
// the snapshot installed or the extents recovered; then, when
// rebuildPending, rebuildLoadedShard rebuilds the directory leaving out the
// frames at dropSeqs (rebuild.h). holdSealedKeys: a snapshot's entries of
// sealed segments are held aside (loadDirSnapshot), for an opener that
// publishes the sidecars next and then releases what is left.
[[nodiscard]] base::Result<ShardLoadResult> loadShardSegments(
    Shard& sh, base::Fs& fs, const std::string& dir, const Hasher& hasher,
    const CodecLookup& codecs, storeDictState* dicts = nullptr,
    std::optional<std::string> claimedSnapshot = std::nullopt, bool holdSealedKeys = false);
void rebuildLoadedShard(Shard& sh, const Hasher& hasher, ShardLoadResult& res,
                        const std::vector<std::uint64_t>& dropSeqs);

[[nodiscard]] base::Result<ShardLoadResult> loadShard(
    Shard& sh, base::Fs& fs, const std::string& dir, const Hasher& hasher,
    const CodecLookup& codecs, storeDictState* dicts = nullptr,
    std::optional<std::string> claimedSnapshot = std::nullopt);

}  // namespace rovel::collections
