// Opening a directory-backed store: the store directory and its shard
// directories are created when missing, every shard's segments are loaded and
// its key directory rebuilt (shard_load.h), and each shard gets the allocator
// that names its new segment files after the highest number found. After a
// crash the store comes back with every write that was durable, and nothing a
// damaged or torn frame would have said.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/persist/open_pool.h"
#include "rovel/collections/shard/options.h"
#include "rovel/collections/persist/shard_load.h"

namespace rovel::collections {

// What an open found, shard by shard, and the diagnostics record it handed
// to the open observer.
struct OpenReport {
  std::vector<ShardLoadResult> shards;
  OpenIndexDiag diag;
  std::uint64_t damageStops() const;
  bool rebuiltAnything() const;  // some mark undone, delete replayed, frame set aside or cut
};

// Opens or creates the store of opts.Dir through fs; an empty Dir gives the
// memory store of New and touches no file. Order: the data key is checked
// (before any directory is made), the store and its "dicts" directory are
// made, every shard's directory snapshot is claimed, the shard directories
// are made, the shards are loaded side by side (each from its directory
// snapshot when one proves the state, else by walking) and each gets its
// segment allocator; the diagnostics go to the open observer last.
// Failures: a data key that is neither empty nor 32 bytes ("crypt: data key
// must be 32 bytes, got <n>"), a directory that cannot be made, or a shard
// that does not load ("recover shard <i>: <cause>"); no segment stays mapped
// then. fs must outlive the store: its segment allocators keep using it.
[[nodiscard]] base::Result<std::unique_ptr<Collection>> Open(Options opts, base::Fs& fs,
                                                             OpenReport* report = nullptr);
[[nodiscard]] inline base::Result<std::unique_ptr<Collection>> Open(Options opts) {
  return Open(std::move(opts), base::PosixFs());
}

}  // namespace rovel::collections
