// Caches of decompressed column streams of sealed segments. Queries and record
// reassembly decompress the same streams again and again, so the process keeps
// two shared caches bounded by decompressed bytes: one for tables and one for
// append-only stores (archives). A store's options set their budgets; a budget
// set while a cache runs changes its limit at once.
//
// Also here: the per-store set of attribute ids that appear as computed fields
// of installed columnar payloads (the keyless reader asks it whether computed
// columns could reveal sealed values).
//
// Thread-safety: every call is safe from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rovel::collections {

class Codec;

// A byte-cost-bounded cache from a 64-bit key to immutable bytes, least
// recently used entries evicted first. The key space is split over shards,
// each with its own lock and an equal part of the limit, so the total cost of
// the entries never exceeds the limit, also while many threads insert.
class BlockCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  static constexpr std::size_t kShards = 16;

  // Fails for a limit below 1 byte.
  [[nodiscard]] static base::Result<std::unique_ptr<BlockCache>> New(std::int64_t limitBytes);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The cached bytes (shared: callers must not change them), or null.
  Bytes get(std::uint64_t key);
  // Inserts or replaces; the cost is the length. Refused (false) when the
  // entry alone exceeds a shard's part of the limit or the cache is closed.
  bool insert(std::uint64_t key, Bytes value);
  // Changes the total limit; entries beyond it are evicted before it returns.
  void setLimit(std::int64_t limitBytes);
  std::int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // The total cost of the entries held.
  std::int64_t cost() const;
  std::size_t entries() const;
  // Drops everything; later inserts are refused and lookups miss.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct shard;
  explicit BlockCache(std::int64_t limitBytes);
  shard& shardFor(std::uint64_t key);
  std::int64_t partLimit() const;
  std::unique_ptr<shard[]> shards_;
  std::atomic<std::int64_t> limit_;
  std::atomic<bool> closed_{false};
};

// A process-wide cache slot: a budget and the cache built on first use.
class sharedBlockCacheSlot {
 public:
  // Ignored when 0 or less; otherwise kept, and a running cache takes it as
  // its limit at once.
  void setBudget(std::int64_t bytes);
  // Builds the cache on the first call (with the budget, or def when none
  // was set); a failed build leaves the slot without a cache for good.
  BlockCache* get(std::int64_t def);
  std::int64_t budget() const;

 private:
  mutable std::mutex mu_;  // guards every field
  std::int64_t budget_ = 0;
  bool made_ = false;
  std::unique_ptr<BlockCache> cache_;
};

sharedBlockCacheSlot& tableBlockCacheSlot();
sharedBlockCacheSlot& archiveBlockCacheSlot();

inline constexpr std::int64_t kDefaultBlockCacheBytes = std::int64_t{512} << 20;

// Stream kinds of a columnar block, as numbered in cache keys.
enum StreamKind : std::uint32_t {
  kStreamColdNum = 0,
  kStreamStr = 1,
  kStreamCold = 2,
  kStreamStrDict = 3,
  kStreamStrCode = 4,
  kStreamComputed = 5,
  kStreamRemDict = 6,
  kStreamList = 7,
};
inline std::uint64_t streamKey(std::uint64_t blockID, std::uint32_t kind) { return blockID * 9 + kind; }

// The bytes a span names in a block's byte store of two parts: from base when
// off lies below base's length, else from tail at off minus that length.
// nullopt when the span does not lie wholly inside its part.
std::optional<std::string_view> spanBytes(std::string_view base, std::string_view tail,
                                          std::uint32_t off, std::uint32_t n);

// The decompressed stream kind of block blockID, whose compressed form is
// compressed: from cache when it holds it (cache may be null), else
// decompressed with codec and offered to the cache. A decompression error is
// returned and nothing is cached.
[[nodiscard]] base::Result<BlockCache::Bytes> cachedStream(BlockCache* cache, std::uint64_t blockID,
                                                           std::uint32_t kind,
                                                           std::string_view compressed,
                                                           const Codec& codec);

// A set of attribute ids that only grows (the computed fields or the list
// fields of a store's installed columnar payloads); readers see the old or
// the new set, without a lock.
class idGrowSet {
 public:
  using Set = std::shared_ptr<const std::vector<std::uint32_t>>;  // sorted, unique
  idGrowSet();
  Set load() const { return ids_.load(std::memory_order_acquire); }
  // Whether nothing was noted yet, without loading the set (a load of the
  // shared pointer takes a spin lock in libstdc++ 12): readers on every
  // query ask this first.
  bool empty() const { return !any_.load(std::memory_order_acquire); }
  bool contains(std::uint32_t id) const;
  // Adds ids not yet known; without anything new the set object stays.
  void note(std::span<const std::uint32_t> ids);

 private:
  std::atomic<Set> ids_;
  std::atomic<bool> any_{false};  // set after the first non-empty ids_
  std::mutex mu_;  // serialises replacements of ids_
};
using ComputedIDs = idGrowSet;

}  // namespace rovel::collections
