// A single file-backed shard for tests of loading and recovery: writes at
// consecutive commit sequences, reads, and reloading the directory through
// shard loading. Keys "a" and "b" share a hash, so bucket chains are tested.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/persist/dir_snapshot.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/shard.h"
#include "rovel/collections/persist/shard_load.h"
#include "rovel/collections/testing/test_dir.h"

namespace rovel::collections::testing {

// Keys "a" and "b" share a hash; every other key has its FNV-1a hash.
class CollidingHasher final : public Hasher {
 public:
  std::uint64_t Hash(std::string_view key) const override {
    return key == "a" || key == "b" ? 42 : FnvHash(key);
  }
};
inline const CollidingHasher kCollidingHasher;

// Segment files are named seg-<id + 100>.d0.dat in dir.
inline ShardConfig FileShardConfig(base::Fs& fs, const TempDir& dir, std::uint64_t segSize = 4096) {
  ShardConfig c;
  c.segSize = segSize;
  c.nowMillis = [] { return std::uint64_t{1700000000000}; };
  c.alloc = [&fs, &dir](std::uint32_t id, std::uint64_t size, const Codec* codec) {
    return Segment::NewMmap(fs, id, size, codec,
                            dir / ("seg-" + std::to_string(id + 100) + ".d0.dat"));
  };
  return c;
}

struct FileShard {
  FileShard(base::Fs& fs, const TempDir& dir) : fs(fs), dir(dir), shard(FileShardConfig(fs, dir)) {}
  std::uint64_t put(std::string_view key, std::string_view body) {
    std::unique_lock lock(shard.mu());
    const std::uint64_t seq = shard.commitSeq() + 1;
    EXPECT_TRUE(shard.put(kCollidingHasher.Hash(key), key, body, seq, IdentityCodec(), {}));
    shard.setCommitSeq(seq);
    return seq;
  }
  void del(std::string_view key) {
    std::unique_lock lock(shard.mu());
    const std::uint64_t seq = shard.commitSeq() + 1;
    EXPECT_TRUE(shard.del(kCollidingHasher.Hash(key), key, seq, IdentityCodec()).deleted);
    shard.setCommitSeq(seq);
  }
  std::optional<std::string> get(std::string_view key) {
    std::string out;
    if (!shard.get(kCollidingHasher.Hash(key), key, out, nullptr, true)) return std::nullopt;
    return out;
  }
  std::optional<Loc> current(std::string_view key) {
    std::shared_lock lock(shard.mu());
    return shard.currentLocked(kCollidingHasher.Hash(key), key);
  }
  char* frame(Loc l) { return shard.segs()[l.seg]->data() + l.off; }
  // Syncs and writes the directory snapshot, as a clean close does.
  void close() {
    ASSERT_TRUE(shard.sync());
    std::unique_lock lock(shard.mu());
    writeDirSnapshot(shard, fs, dir.path(), kCollidingHasher);
  }
  base::Fs& fs;
  const TempDir& dir;
  Shard shard;
};

// The shard of dir loaded again.
struct ReloadedShard {
  ReloadedShard(base::Fs& fs, const TempDir& dir, std::uint64_t horizon = kSupCurrent)
      : s(fs, dir) {
    s.shard.setHorizon(horizon);
    auto r = loadShard(s.shard, fs, dir.path(), kCollidingHasher,
                       [](std::uint32_t id) { return id == 0 ? IdentityCodec() : nullptr; });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) res = std::move(*r);
  }
  FileShard s;
  ShardLoadResult res;
};

}  // namespace rovel::collections::testing
