// Supersede horizons: per shard, the commit sequence up to which every
// superseded-by word is durable, so the word need not be synced at each commit.
// All shards' horizons live in one file, "supersede.horizon" in the store
// directory, little-endian:
//
//   "HOZZ" | u32 version 1 | u32 n | n x u64 horizon (all ones: none) | u32 crc32
//
// Lock order: a shard's slot lock, then the store's file lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "rovel/collections/shard/shard.h"

namespace rovel::collections {

inline constexpr std::uint32_t kHorizonMagic = 0x5a5a4f48;  // "HOZZ"
inline constexpr std::uint64_t kNoHorizon = ~std::uint64_t{0};
inline constexpr const char* kHorizonFile = "supersede.horizon";

// The file image of a list of horizons.
[[nodiscard]] std::string encodeHorizons(const std::vector<std::uint64_t>& horizons);
// The n stored horizons, or n times kNoHorizon when the file is missing or does not check.
[[nodiscard]] std::vector<std::uint64_t> readHorizons(base::Fs& fs, const std::string& dir,
                                                      std::size_t n);
// Writes the file through a ".tmp" file (sync, rename, directory sync); a failure
// leaves the previous file and no temporary file.
[[nodiscard]] base::Status writeHorizons(base::Fs& fs, const std::string& dir,
                                         const std::vector<std::uint64_t>& horizons);
// msyncs the superseded-by words of refs: one range per segment covering all of
// its references; every segment is tried and the first error returned.
[[nodiscard]] base::Status msyncSups(const std::vector<SupRef>& refs);

class Collection;
// At the end of an open: syncs every loaded segment's written bytes, then sets
// each shard's horizon to its commit sequence and rewrites the file when a
// horizon changed (a failed write keeps the old horizons). A shard marked in
// closedClean came from a clean close's directory snapshot, whose close synced
// all of it: its segments are not synced again. Fails only on a durability
// failure of a sync. Nothing for an append-only store.
[[nodiscard]] base::Status persistOpenHorizons(Collection& c, base::Fs& fs, const std::string& dir,
                                               const std::vector<bool>& closedClean = {});

// What raising a shard's horizon needs from the shard.
struct HorizonShardOps {
  bool skip = false;                                // append-only or in memory
  std::function<base::Status(std::uint64_t)> syncThrough;  // commits <= seq durable
  std::function<base::Status()> flushDeferredSups;
  std::function<std::optional<base::Error>()> stickyError;
  std::function<void(base::Error)> setStickyError;  // keeps the first one
};

// The horizons of a store's shards and the file that keeps them.
class Horizons {
 public:
  Horizons(base::Fs& fs, std::string dir, std::size_t shards);
  std::uint64_t get(std::size_t shard) const { return slots_[shard].h.load(); }
  void set(std::size_t shard, std::uint64_t h) { slots_[shard].h.store(h); }
  // Makes the shard's horizon at least seq; false when that could not be made
  // durable (the horizon then stays as it was).
  [[nodiscard]] bool raise(std::size_t shard, std::uint64_t seq, const HorizonShardOps& ops);
  // Sets every horizon to the given commit sequences and writes the file; on a
  // write failure the old horizons are put back (no error: open goes on).
  void persistAll(const std::vector<std::uint64_t>& commitSeqs);

 private:
  struct Slot {
    std::atomic<std::uint64_t> h{kNoHorizon};
    std::mutex mu;  // serialises raising this shard's horizon
  };
  base::Status writeLocked();
  base::Fs& fs_;
  const std::string dir_;
  std::unique_ptr<Slot[]> slots_;
  const std::size_t n_;
  // Held while the file is written.
  std::mutex fileMu_;
};

}  // namespace rovel::collections
