/*
 * Keeps decompressed streams in a sharded least-recently-used cache and holds the process-wide
 * slots that own such caches. cachedStream ties them to the codec: it asks the cache, decompresses
 * on a miss without holding a shard lock, and offers the result back. Each cache operation locks
 * one shard at a time. The growing id set at the end is independent of the cache and publishes
 * whole new sets to its readers.
 */
#include "rovel/collections/columnar/block_cache.h"

#include <algorithm>
#include <list>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "rovel/collections/format/codec.h"

namespace rovel::collections {

// lru and index hold the same keys, and cost is the sum of the value lengths. The index can store
// list iterators because they stay valid while other entries move or go.
struct BlockCache::shard {
  struct entry {
    std::uint64_t key;
    Bytes value;
  };
  std::mutex mu;  // guards lru, index and cost
  std::list<entry> lru;  // most recently used first
  absl::flat_hash_map<std::uint64_t, std::list<entry>::iterator> index;
  std::int64_t cost = 0;

  // The caller holds mu. A limit of -1 also removes zero-length entries, which a limit of 0 would
  // keep. Readers that still share an evicted value keep its bytes alive.
  void evictTo(std::int64_t limit) {
    while (cost > limit && !lru.empty()) {
      auto& e = lru.back();
      cost -= static_cast<std::int64_t>(e.value->size());
      index.erase(e.key);
      lru.pop_back();
    }
  }
};

BlockCache::BlockCache(std::int64_t limitBytes)
    : shards_(new shard[kShards]), limit_(limitBytes) {}
BlockCache::~BlockCache() = default;

base::Result<std::unique_ptr<BlockCache>> BlockCache::New(std::int64_t limitBytes) {
  if (limitBytes < 1) {
    return std::unexpected(base::Error::New("collections: block cache limit " + std::to_string(limitBytes) +
                     " is not positive"));
  }
  return std::unique_ptr<BlockCache>(new BlockCache(limitBytes));
}

BlockCache::shard& BlockCache::shardFor(std::uint64_t key) {
  // Stream keys of one block are neighbours; mix so they spread.
  std::uint64_t h = key * 0x9e3779b97f4a7c15ULL;
  // The top four bits give 0 to 15, one value per shard.
  return shards_[(h >> 60) % kShards];
}

// The division rounds down: a limit of 100 gives each shard 6 bytes, and a limit below 16 leaves
// room for empty values only.
std::int64_t BlockCache::partLimit() const {
  return limit_.load(std::memory_order_relaxed) / static_cast<std::int64_t>(kShards);
}

BlockCache::Bytes BlockCache::get(std::uint64_t key) {
  if (closed()) return nullptr;
  shard& s = shardFor(key);
  std::lock_guard l(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return nullptr;
  // A hit reorders the list, so even lookups need the exclusive lock.
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->value;
}

bool BlockCache::insert(std::uint64_t key, Bytes value) {
  if (!value || closed()) return false;
  const auto c = static_cast<std::int64_t>(value->size());
  shard& s = shardFor(key);
  std::lock_guard l(s.mu);
  const std::int64_t part = partLimit();
  // closed is asked again under the lock: close sets the flag before it drains the shards, so an
  // insert either sees the flag or is drained afterwards. A refused insert leaves an older value
  // of the key in place.
  if (c > part || closed()) return false;
  if (auto it = s.index.find(key); it != s.index.end()) {
    // The old value is taken out first, or its bytes would count against the room for the new one.
    s.cost -= static_cast<std::int64_t>(it->second->value->size());
    s.lru.erase(it->second);
    s.index.erase(it);
  }
  // Make room first, so the shard never holds more than its part.
  s.evictTo(part - c);
  s.lru.push_front(shard::entry{key, std::move(value)});
  s.index.emplace(key, s.lru.begin());
  s.cost += c;
  return true;
}

void BlockCache::setLimit(std::int64_t limitBytes) {
  if (limitBytes < 1) return;
  // Stored before the shards are visited, so an insert that locks a shard after its eviction
  // already uses the new part.
  limit_.store(limitBytes, std::memory_order_relaxed);
  const std::int64_t part = partLimit();
  for (std::size_t i = 0; i < kShards; i++) {
    std::lock_guard l(shards_[i].mu);
    shards_[i].evictTo(part);
  }
}

// Shards are summed one after another, so under concurrent writes the total is no snapshot of a
// single moment.
std::int64_t BlockCache::cost() const {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < kShards; i++) {
    std::lock_guard l(shards_[i].mu);
    n += shards_[i].cost;
  }
  return n;
}

std::size_t BlockCache::entries() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; i++) {
    std::lock_guard l(shards_[i].mu);
    n += shards_[i].index.size();
  }
  return n;
}

void BlockCache::close() {
  closed_.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < kShards; i++) {
    std::lock_guard l(shards_[i].mu);
    shards_[i].evictTo(-1);
  }
}

void sharedBlockCacheSlot::setBudget(std::int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard l(mu_);
  budget_ = bytes;
  if (cache_) cache_->setLimit(bytes);
}

BlockCache* sharedBlockCacheSlot::get(std::int64_t def) {
  std::lock_guard l(mu_);
  if (!made_) {
    // Set before the build, so a failure is not retried. The cache is never replaced, so the
    // returned pointer stays good as long as the slot.
    made_ = true;
    auto c = BlockCache::New(budget_ > 0 ? budget_ : def);
    if (c) cache_ = std::move(*c);
  }
  return cache_.get();
}

std::int64_t sharedBlockCacheSlot::budget() const {
  std::lock_guard l(mu_);
  return budget_;
}

sharedBlockCacheSlot& tableBlockCacheSlot() {
  static sharedBlockCacheSlot s;
  return s;
}

sharedBlockCacheSlot& archiveBlockCacheSlot() {
  static sharedBlockCacheSlot s;
  return s;
}

// With a base of 100 bytes, offset 120 reads the tail from 20. Offset 95 with length 10 gives
// nullopt, because a span never runs on from base into tail.
std::optional<std::string_view> spanBytes(std::string_view base, std::string_view tail,
                                          std::uint32_t off, std::uint32_t n) {
  std::string_view part = base;
  std::uint64_t at = off;
  if (at >= base.size()) {
    part = tail;
    at -= base.size();
  }
  if (at > part.size() || n > part.size() - at) return std::nullopt;
  return part.substr(at, n);
}

// Threads that miss the same key together each decompress it, and the last insert stays. A refused
// insert does not matter to the caller, who gets the bytes anyway.
base::Result<BlockCache::Bytes> cachedStream(BlockCache* cache, std::uint64_t blockID,
                                             std::uint32_t kind, std::string_view compressed,
                                             const Codec& codec) {
  // Keys stay distinct while kind is below 9: block 2 with kind 7 gives 25, block 3 with kind 0
  // gives 27.
  const std::uint64_t key = streamKey(blockID, kind);
  if (cache && !cache->closed()) {
    if (auto hit = cache->get(key)) return hit;
  }
  std::string buf;
  auto body = codec.Decompress(buf, compressed);
  if (!body) return std::unexpected(body.error());
  // The buffer is moved only when the result is exactly the whole of it; otherwise the view is
  // copied, since it may cover a part or lie elsewhere.
  auto out = std::make_shared<const std::string>(body->data() == buf.data() && body->size() == buf.size()
                                                     ? std::move(buf)
                                                     : std::string(*body));
  if (cache) (void)cache->insert(key, out);
  return out;
}

idGrowSet::idGrowSet() : ids_(std::make_shared<const std::vector<std::uint32_t>>()) {}

bool idGrowSet::contains(std::uint32_t id) const {
  if (empty()) return false;
  auto s = load();
  return std::binary_search(s->begin(), s->end(), id);
}

// Noting 7, 5, 5 on the set {3, 7} finds 5 twice as fresh and publishes {3, 5, 7}.
void idGrowSet::note(std::span<const std::uint32_t> ids) {
  // The common case brings nothing new and takes no lock.
  std::vector<std::uint32_t> fresh;
  {
    auto cur = load();
    for (auto id : ids) {
      if (!std::binary_search(cur->begin(), cur->end(), id)) fresh.push_back(id);
    }
  }
  if (fresh.empty()) return;
  std::lock_guard l(mu_);
  // Loaded again under the lock, since another call may have replaced the set; building on the
  // earlier copy would lose its ids.
  auto cur = load();
  auto next = std::make_shared<std::vector<std::uint32_t>>(*cur);
  next->insert(next->end(), fresh.begin(), fresh.end());
  std::sort(next->begin(), next->end());
  next->erase(std::unique(next->begin(), next->end()), next->end());
  ids_.store(std::move(next), std::memory_order_release);
  // Set after the ids, so a reader that sees the flag also finds a non-empty set.
  any_.store(true, std::memory_order_release);
}


}  // namespace rovel::collections
